#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted as .clang-format at
# the top of the repository says. Lists the files that are not and fails;
# succeeds silently otherwise. With --fix, rewrites those files in place.
#
#   scripts/check-format.sh [--fix]
#
# CLANG_FORMAT names the program (default clang-format, Debian's package:
# another release may lay code out differently).
set -euo pipefail

cd "$(git -C "$(dirname "$0")" rev-parse --show-toplevel)"
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check-format: $clang_format not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# Tracked files only; one deleted but not yet committed is left out.
files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp')
[ ${#files[@]} -gt 0 ] || exit 0

jobs=$(nproc 2>/dev/null || echo 2)
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 16 "$clang_format" -i
  exit 0
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--fix]" >&2
  exit 2
fi

# A file that clang-format cannot read counts as one to look at, too.
export clang_format
unformatted=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 16 sh -c '
  for f; do "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh | sort)
if [ -n "$unformatted" ]; then
  echo "check-format: these files are not formatted as .clang-format says (make format rewrites them):" >&2
  echo "$unformatted" | sed 's/^/  /' >&2
  exit 1
fi

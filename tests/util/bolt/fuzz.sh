#!/usr/bin/env bash
# Builds the bolt page fuzzer with clang (libFuzzer, ASan, UBSan) and runs it.
#   tests/util/bolt/fuzz.sh [seconds] [extra libFuzzer flags...]
# Needs clang and libclang-rt-14-dev (not part of the regular build or CI).
# Findings are written to build-fuzz/bolt/artifacts/; the growing corpus is
# kept in build-fuzz/bolt/corpus/.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${KX_FUZZ_DIR:-$root/build-fuzz/bolt}"
seconds="${1:-600}"
shift || true

mkdir -p "$out/corpus" "$out/artifacts"
CXX="${CXX:-clang++}"
"$CXX" -std=c++20 -g -O1 -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$here/fuzz/bolt_fuzz.cc" "$root/src/util/bolt/bolt_file.cc" "$root/src/util/bolt/page_writer.cc" \
  -lfmt -o "$out/bolt_fuzz"

# Seeds: the small fixtures (page sizes 512 and 4096, inline and nested
# buckets, overflow values, a file without a stored freelist).
for f in small512.db nomain.db nofreelist.db; do
  cp -n "$here/data/$f" "$out/corpus/seed-$f" 2>/dev/null || true
done

exec "$out/bolt_fuzz" "$out/corpus" -artifact_prefix="$out/artifacts/" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$@"

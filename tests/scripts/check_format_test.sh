#!/usr/bin/env bash
# scripts/check-format.sh in a scratch repository: it lists exactly the
# tracked C and C++ files that differ from .clang-format and fails, passes a
# formatted tree, and --fix leaves nothing to list.
#
#   check_format_test.sh <source dir>
set -uo pipefail

src=$1
command -v clang-format >/dev/null 2>&1 || { echo "clang-format not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cd "$work"
git init -q . && git config user.email test@example.invalid && git config user.name test
mkdir -p scripts src/sub
cp "$src/scripts/check-format.sh" scripts/
cp "$src/.clang-format" .
formatted='int Add(int a, int b) { return a + b; }
'
misformatted='int  Add( int a,int b ){return a+b;}
'
printf '%s' "$formatted" > src/good.cc
printf '%s' "$formatted" > src/good.h
printf '%s' "$misformatted" > src/bad.cc
printf '%s' "$misformatted" > src/sub/bad.h
printf '%s' "$misformatted" > src/bad.c
printf '%s' "$misformatted" > src/notes.txt     # not C or C++
git add . && git commit -qm files
printf '%s' "$misformatted" > src/untracked.cc  # not tracked

out=$(bash scripts/check-format.sh 2>&1); rc=$?
[ "$rc" -eq 1 ] || fail "misformatted files: exit $rc, want 1; output: $out"
listed=$(printf '%s\n' "$out" | sed -n 's/^  //p' | sort | tr '\n' ' ')
[ "$listed" = "src/bad.c src/bad.cc src/sub/bad.h " ] || fail "listed: '$listed'"

# Run from a subfolder, the whole repository is still checked.
(cd src/sub && bash ../../scripts/check-format.sh >/dev/null 2>&1)
[ $? -eq 1 ] || fail "from a subfolder the misformatted files went unseen"

bash scripts/check-format.sh --bogus >/dev/null 2>&1
[ $? -eq 2 ] || fail "an unknown argument was accepted"

bash scripts/check-format.sh --fix || fail "--fix: exit $?"
[ "$(cat src/bad.cc)" = "$(printf '%s' "$formatted")" ] || fail "--fix left: $(cat src/bad.cc)"
[ "$(cat src/notes.txt)" = "$(printf '%s' "$misformatted")" ] || fail "--fix touched a text file"
[ "$(cat src/untracked.cc)" = "$(printf '%s' "$misformatted")" ] || fail "--fix touched an untracked file"
out=$(bash scripts/check-format.sh 2>&1) || fail "after --fix: $out"
[ -z "$out" ] || fail "a formatted tree printed: $out"
echo "ok"

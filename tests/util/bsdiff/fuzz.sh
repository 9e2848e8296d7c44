#!/usr/bin/env bash
# Builds the bsdiff 4 applier fuzzer with clang (libFuzzer, ASan, UBSan) and
# runs it.
#   tests/util/bsdiff/fuzz.sh [seconds] [extra libFuzzer flags...]
# Needs clang, libclang-rt-14-dev and bsdiff (for the seeds); not part of the
# regular build or CI. Findings go to build-fuzz/bspatch/artifacts/, the
# growing corpus to build-fuzz/bspatch/corpus/.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${KX_FUZZ_DIR:-$root/build-fuzz/bspatch}"
seconds="${1:-600}"
shift || true

mkdir -p "$out/corpus" "$out/artifacts"
CXX="${CXX:-clang++}"
"$CXX" -std=c++20 -g -O1 -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$here/fuzz/bspatch_fuzz.cc" "$root/src/util/bsdiff/bspatch.cc" \
  -lbz2 -lfmt -o "$out/bspatch_fuzz"

# Seeds: real patches between variants of the fuzzer's own old file (the
# first byte 0xfe applies them, raw, to the whole of it), and one structured
# input (first byte 0xff) with a few control triples.
if command -v bsdiff >/dev/null && command -v python3 >/dev/null; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  python3 - "$tmp" <<'PY'
import sys, os
d = sys.argv[1]
old = bytes(((i * 131) ^ (i >> 3)) & 0xff for i in range(4096))
open(os.path.join(d, "old"), "wb").write(old)
variants = {
    "same": old,
    "edited": old[:1000] + b"changed!" + old[1008:3000] + b"inserted" + old[3000:],
    "shorter": old[500:2500],
    "longer": old + bytes(range(256)) * 4,
}
for name, data in variants.items():
    open(os.path.join(d, "new-" + name), "wb").write(data)
PY
  for f in "$tmp"/new-*; do
    name="${f##*/new-}"
    bsdiff "$tmp/old" "$f" "$tmp/patch-$name"
    { printf '\xfe'; cat "$tmp/patch-$name"; } > "$out/corpus/seed-$name"
  done
  python3 - "$out/corpus/seed-structured" <<'PY'
import struct, sys
def offt(v):
    m = -v | (1 << 63) if v < 0 else v
    return struct.pack('<Q', m)
ctrl = offt(10) + offt(3) + offt(100) + offt(0) + offt(2) + offt(-50) + offt(5) + offt(0) + offt(0)
diff = bytes(15)
extra = b'abcde'
open(sys.argv[1], 'wb').write(b'\xff' + struct.pack('<HHH', 20, len(ctrl), len(diff)) + ctrl + diff + extra)
PY
fi

exec "$out/bspatch_fuzz" "$out/corpus" -artifact_prefix="$out/artifacts/" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$@"

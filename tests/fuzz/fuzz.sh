#!/usr/bin/env bash
# Builds one libFuzzer target with clang (ASan, UBSan) and runs it.
#   tests/fuzz/fuzz.sh <zip|config|asp> [seconds] [extra libFuzzer flags...]
# Needs clang and libclang-rt-14-dev (not part of the regular build or CI).
# Findings go to build-fuzz/<target>/artifacts/, the growing corpus to
# build-fuzz/<target>/corpus/.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
target="${1:?usage: fuzz.sh <zip|config|asp> [seconds]}"
seconds="${2:-600}"
shift $(( $# >= 2 ? 2 : 1 ))
out="${KX_FUZZ_DIR:-$root/build-fuzz}/$target"
mkdir -p "$out/corpus" "$out/artifacts"

seeds=()
case "$target" in
  asp)
    sources=("$here/asp_decoder_fuzz.cc" "$root/src/decode/asp_decoder.cc")
    libs=(-lfmt)
    # A sample of the ASP pages of the shared corpus, when it is there.
    mapfile -t seeds < <(find "${KX_CORPUS_DIR:-$root/../shared/corpus}" -name '*.asp' -size -64k 2>/dev/null | sort | head -200)
    ;;
  config)
    sources=("$here/config_fuzz.cc" "$root/src/cli/config_text.cc")
    libs=(-lyaml-cpp -lfmt)
    ;;
  zip)
    sources=("$here/zip_fuzz.cc" "$root/src/util/zip_extract.cc" "$root/src/util/zip_entry_sink.cc"
             "$root/src/util/zip_second_reader.cc" "$root/src/util/paths.cc"
             "$root/src/base/fd_io.cc" "$root/src/base/log.cc")
    libs=(-lzip -larchive -lfmt)
    ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac

CXX="${CXX:-clang++}"
"$CXX" -std=c++20 -g -O1 -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "${sources[@]}" "${libs[@]}" -o "$out/${target}_fuzz"

for f in "${seeds[@]}"; do
  [ -f "$f" ] && cp -n "$f" "$out/corpus/seed-$(basename "$f")" 2>/dev/null || true
done
if [ "$target" = zip ] && command -v python3 >/dev/null; then
  # Small archives: deflated and stored entries, a folder, a run of zeros.
  python3 - "$out/corpus" <<'PY'
import sys, zipfile
d = sys.argv[1]
with zipfile.ZipFile(d + '/seed-a.jar', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('META-INF/MANIFEST.MF', 'Manifest-Version: 1.0\n')
    z.writestr('index.jsp', '<% out.print(request.getParameter("x")); %>')
    z.writestr('WEB-INF/', '')
with zipfile.ZipFile(d + '/seed-b.war', 'w', zipfile.ZIP_STORED) as z:
    z.writestr('a.txt', 'hello')
    z.writestr('b/c.class', b'\xca\xfe\xba\xbe' * 10)
with zipfile.ZipFile(d + '/seed-c.jar', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('zeros', b'\0' * 200000)
PY
fi
if [ "$target" = config ]; then
  printf 'exclude:\n- .css\n- .js\ninclude: []\ncustome_rule:\n  description: x\n  lr: [a, b]\n' \
    > "$out/corpus/seed-kx.yml"
fi

exec "$out/${target}_fuzz" "$out/corpus" -artifact_prefix="$out/artifacts/" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$@"

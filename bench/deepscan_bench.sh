#!/usr/bin/env bash
# What deep scanning costs. For two trees, benign PHP applications from
# Debian's packages (WordPress, phpMyAdmin, Roundcube) and the PHP samples of
# the shared corpus, it prints
#   - the deep-decode cost per PHP file (median and 95th percentile) and the
#     files per second with 1 and with 16 workers (kx_deep_bench: the client
#     and real children, every PHP file of the tree);
#   - the wall-clock time of "kx scan" and of "kx deepscan" with
#     KX_PHPDEEP_BATCH = 1, 16 and the number of cores over the same tree,
#     with the ratio deepscan / scan.
#
#   bench/deepscan_bench.sh [build-dir]      (default: build)
#
# Everything it makes lies under bench/work/ (git-ignored). Remote services
# are pointed at a closed port on 127.0.0.1. The corpus holds live webshells:
# they run only inside the confined deep-decode children.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
kx_bin="$build/kx"
deep_bench="$build/bench/kx_deep_bench"
corpus="${KX_CORPUS_DIR:-$root/../shared/corpus}"
work="$root/bench/work"
runs=${KX_BENCH_RUNS:-3}
cores=$(nproc)

for f in "$kx_bin" "$deep_bench"; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build $build)" >&2; exit 1; }
done

# Benign PHP applications unpacked from their Debian packages.
mkdir -p "$work/debs" "$work/deep-benign"
for pkg in wordpress phpmyadmin roundcube-core; do
  if [ ! -d "$work/deep-benign/$pkg" ]; then
    (cd "$work/debs" && ls ${pkg}_*.deb >/dev/null 2>&1 || apt-get download "$pkg" >/dev/null)
    mkdir -p "$work/deep-benign/$pkg"
    dpkg-deb -x "$(ls "$work/debs"/${pkg}_*.deb | head -n 1)" "$work/deep-benign/$pkg"
  fi
done

# The corpus PHP samples, as a tree of their own (webshells and benign).
if [ ! -d "$work/deep-corpus" ]; then
  mkdir -p "$work/deep-corpus"
  (cd "$corpus" && find . -name '*.php' -exec cp --parents -t "$work/deep-corpus" {} +)
fi

app="$work/deep-app"
rm -rf "$app" && mkdir -p "$app"
cp "$kx_bin" "$app/kx"
export LANG=C KX_LANG=en-US KX_CLOUD_DOMAIN=https://127.0.0.1:1 KX_COUNTRY_LOOKUP_URL=http://127.0.0.1:1
cd "$work"

best_of() {
  local best="" t start end
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN {exit !(t < b)}'; then best=$t; fi
  done
  echo "$best"
}

for name in deep-benign deep-corpus; do
  tree="$work/$name"
  files=$(find "$tree" -type f | wc -l)
  php=$(find "$tree" -type f -name '*.php' | wc -l)
  echo "== $name: $files files, $php .php (cores: $cores)"
  find "$tree" -type f -exec cat {} + >/dev/null  # warm the page cache
  for n in 1 16; do
    find "$tree" -type f -name '*.php' -size -256k | "$deep_bench" "$n" "$tree"
  done
  plain=$(best_of "$app/kx" scan "$tree")
  found=$(sqlite3 "$app/data.db" 'SELECT bcount + scount FROM tbl_summary' 2>/dev/null || echo "?")
  printf '  %-34s %8.2f s  %6d files/s                (%s flagged)\n' "kx scan" "$plain" \
    "$(awk -v n="$files" -v t="$plain" 'BEGIN {print int(n / t)}')" "$found"
  for n in 1 16 "$cores"; do
    deep=$(KX_PHPDEEP_BATCH=$n best_of "$app/kx" deepscan "$tree")
    found=$(sqlite3 "$app/data.db" 'SELECT bcount + scount FROM tbl_summary' 2>/dev/null || echo "?")
    printf '  %-34s %8.2f s  %6d files/s  %5.2fx scan  (%s flagged)\n' "kx deepscan KX_PHPDEEP_BATCH=$n" "$deep" \
      "$(awk -v n="$files" -v t="$deep" 'BEGIN {print int(n / t)}')" "$(awk -v d="$deep" -v p="$plain" 'BEGIN {print d / p}')" \
      "$found"
  done
done

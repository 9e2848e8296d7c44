#!/usr/bin/env bash
# Times "kx scan" against a single-threaded "yara -r -p 1" run with the same
# compiled rules over the same tree of real PHP applications (WordPress,
# phpMyAdmin and MediaWiki, taken from Debian's packages), and prints the
# ratio and the files per second of each.
#
#   bench/scan_bench.sh [build-dir]      (default: build)
#
# Everything it makes lies under bench/work/ (git-ignored). kx runs with an
# empty exclude list so that both programs read every file; a second kx run
# with the default configuration is shown for comparison. Remote services
# are pointed at a closed port on 127.0.0.1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
kx_bin="$build/kx"
rules="$build/resources/rules.yarc"
work="$root/bench/work"
runs=${KX_BENCH_RUNS:-3}

for f in "$kx_bin" "$rules"; do
  [ -f "$f" ] || { echo "missing $f: build first (cmake --build $build --target kx)" >&2; exit 1; }
done
command -v yara >/dev/null || { echo "yara is not installed (apt-get install yara)" >&2; exit 1; }
echo "yara $(yara --version), rules $rules"

# The tree: three PHP applications unpacked from their Debian packages.
mkdir -p "$work/debs" "$work/tree"
for pkg in wordpress phpmyadmin mediawiki; do
  if [ ! -d "$work/tree/$pkg" ]; then
    (cd "$work/debs" && ls ${pkg}_*.deb >/dev/null 2>&1 || apt-get download "$pkg" >/dev/null)
    mkdir -p "$work/tree/$pkg"
    dpkg-deb -x "$(ls "$work/debs"/${pkg}_*.deb | head -n 1)" "$work/tree/$pkg"
  fi
done
tree="$work/tree"
files=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
echo "tree: $files regular files, $((bytes / 1024 / 1024)) MiB ($(find "$tree" -name '*.php' | wc -l) .php)"

# kx beside its own configuration and result database.
app="$work/app"
rm -rf "$app" && mkdir -p "$app"
cp "$kx_bin" "$app/kx"
printf 'exclude: []\ninclude: []\n' > "$app/kx.yml"
export LANG=C KX_LANG=en-US KX_CLOUD_DOMAIN=http://127.0.0.1:1 KX_COUNTRY_LOOKUP_URL=http://127.0.0.1:1
cd "$work"

# Warm the page cache so that neither run pays for the disk.
find "$tree" -type f -exec cat {} + >/dev/null

# Best of $runs wall-clock seconds of a command.
best_of() {
  local best="" t
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN {exit !(t < b)}'; then best=$t; fi
  done
  echo "$best"
}

yara_s=$(best_of yara -r -N -w -p 1 -C "$rules" "$tree")
kx_s=$(best_of "$app/kx" scan "$tree")
scanned=$(sqlite3 "$app/data.db" 'SELECT fcount FROM tbl_summary')
found=$(sqlite3 "$app/data.db" 'SELECT bcount + scount FROM tbl_summary')
yara_hits=$(yara -r -N -w -p 1 -C "$rules" "$tree" 2>/dev/null | wc -l)

rm "$app/kx.yml"  # the default configuration, with its excluded extensions
kx_default_s=$(best_of "$app/kx" scan "$tree")

rate() { awk -v n="$files" -v t="$1" 'BEGIN {printf "%d", n / t}'; }
printf '%-28s %8.2f s  %7s files/s\n' "yara -r -N -p 1" "$yara_s" "$(rate "$yara_s")"
printf '%-28s %8.2f s  %7s files/s   (%s files counted, %s flagged; yara: %s rule hits)\n' \
  "kx scan (every file)" "$kx_s" "$(rate "$kx_s")" "$scanned" "$found" "$yara_hits"
printf '%-28s %8.2f s  %7s files/s\n' "kx scan (default config)" "$kx_default_s" "$(rate "$kx_default_s")"
awk -v k="$kx_s" -v y="$yara_s" 'BEGIN {printf "ratio kx / yara: %.2f (target <= 1.5)\n", k / y}'

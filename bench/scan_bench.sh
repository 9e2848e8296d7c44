#!/usr/bin/env bash
# Times "kx scan" against a single-threaded "yara -r -p 1" run with the same
# compiled rules over the same trees, and prints kx's peak memory beside it.
# The trees:
#   php-apps   PHP applications from Debian's packages (WordPress, phpMyAdmin,
#              MediaWiki, Roundcube, DokuWiki)
#   asp-jsp    the benign classic ASP, ASP.NET and JSP of the test corpus
#   mixed-100k 100,000 files: the two trees above and the webshell samples,
#              hard-linked over and over until the count is reached
#
#   bench/scan_bench.sh [build-dir]      (default: build)
#
# Each tree is timed in alternating pairs (yara, then kx), $KX_BENCH_RUNS of
# them (default 3); the medians and their ratio are printed. Everything it
# makes lies under bench/work/ (git-ignored). kx runs with an empty exclude
# list so that both programs read every file, and remote services are pointed
# at a closed port on 127.0.0.1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
kx_bin="$build/kx"
rules="$build/resources/rules.yarc"
work="$root/bench/work"
corpus=${KX_CORPUS_DIR:-$root/../shared/corpus}
runs=${KX_BENCH_RUNS:-3}

for f in "$kx_bin" "$rules"; do
  [ -f "$f" ] || { echo "missing $f: build first (cmake --build $build --target kx)" >&2; exit 1; }
done
command -v yara >/dev/null || { echo "yara is not installed (apt-get install yara)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (apt-get install time)" >&2; exit 1; }
echo "yara $(yara --version), rules $rules, $runs alternating pairs per tree"

# PHP applications unpacked from their Debian packages.
mkdir -p "$work/debs" "$work/trees/php-apps"
for pkg in wordpress phpmyadmin mediawiki roundcube-core dokuwiki; do
  if [ ! -d "$work/trees/php-apps/$pkg" ]; then
    (cd "$work/debs" && ls ${pkg}_*.deb >/dev/null 2>&1 || apt-get download "$pkg" >/dev/null 2>&1)
    mkdir -p "$work/trees/php-apps/$pkg"
    dpkg-deb -x "$(ls "$work/debs"/${pkg}_*.deb | head -n 1)" "$work/trees/php-apps/$pkg"
  fi
done

if [ ! -d "$work/trees/asp-jsp" ]; then
  mkdir -p "$work/trees/asp-jsp"
  for lang in asp aspx jsp; do cp -r "$corpus/benign/$lang" "$work/trees/asp-jsp/$lang"; done
fi

if [ ! -d "$work/trees/mixed-100k" ]; then
  mkdir -p "$work/trees/mixed-100k"
  n=0 copy=0
  while [ "$n" -lt 100000 ]; do
    copy=$((copy + 1))
    dst="$work/trees/mixed-100k/copy$copy"
    mkdir -p "$dst"
    cp -al "$work/trees/php-apps" "$dst/php-apps"
    cp -al "$work/trees/asp-jsp" "$dst/asp-jsp"
    cp -r "$corpus/webshells" "$dst/webshells"
    n=$(find "$work/trees/mixed-100k" -type f | wc -l)
  done
  # Trim to exactly 100,000 files.
  find "$work/trees/mixed-100k" -type f | sort | tail -n +100001 | tr "\n" "\0" | xargs -0 -r rm -f
fi

# kx beside its own configuration and result database.
app="$work/app"
rm -rf "$app" && mkdir -p "$app"
cp "$kx_bin" "$app/kx"
printf 'exclude: []\ninclude: []\n' > "$app/kx.yml"
export LANG=C KX_LANG=en-US KX_CLOUD_DOMAIN=https://127.0.0.1:1 KX_COUNTRY_LOOKUP_URL=http://127.0.0.1:1
cd "$work"

# Wall-clock seconds and peak resident KiB of one run: "seconds kib".
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" >/dev/null 2>&1 || true
  cat "$work/time.out"
}
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

printf '%-11s %8s %8s %8s %6s %9s %8s\n' tree files yara_s kx_s ratio kx_MiB flagged
for name in php-apps asp-jsp mixed-100k; do
  tree="$work/trees/$name"
  files=$(find "$tree" -type f | wc -l)
  find "$tree" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache
  : > "$work/yara.times"; : > "$work/kx.times"; : > "$work/kx.mem"
  for _ in $(seq "$runs"); do
    measure yara -r -N -w -p 1 -C "$rules" "$tree" | awk '{print $1}' >> "$work/yara.times"
    measure "$app/kx" scan "$tree" > "$work/kx.one"
    awk '{print $1}' "$work/kx.one" >> "$work/kx.times"
    awk '{print $2}' "$work/kx.one" >> "$work/kx.mem"
  done
  y=$(median < "$work/yara.times"); k=$(median < "$work/kx.times")
  mem=$(sort -g "$work/kx.mem" | tail -n 1)
  flagged=$(sqlite3 "$app/data.db" 'SELECT bcount + scount FROM tbl_summary' 2>/dev/null || echo "?")
  awk -v n="$name" -v f="$files" -v y="$y" -v k="$k" -v m="$mem" -v fl="$flagged" \
    'BEGIN {printf "%-11s %8d %8.2f %8.2f %6.2f %9.1f %8s\n", n, f, y, k, k / y, m / 1024, fl}'
done
echo "target: kx / yara at or below 1.00 on each tree"

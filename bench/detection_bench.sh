#!/usr/bin/env bash
# Detection figures of the embedded rules and signatures, measured with the
# real executable: "kx scan" over the webshell corpus and over benign code
# unpacked from Debian packages, the verdicts read from the result database
# (data.db) that the scan writes.
#
#   bench/detection_bench.sh [build-dir]     (default: build)
#
# Prints, per corpus language (the corpus's first folder level): samples,
# black, suspicious and missed, for the development part of the corpus (the
# part rules and signatures are written from), the hold-out part (only ever
# measured) and both; then, for the benign tree, the files scanned and those
# flagged black or suspicious, each flagged file by name; then the time kx
# and "yara -r -p 1" with the same compiled rules take over the benign tree.
#
# The split: a sample belongs to the hold-out part when the MD5 of its path
# relative to the corpus folder (e.g. "php/php/x.php"), read as a number, is
# 7, 8 or 9 modulo 10; otherwise to the development part.
#
# Corpus: $KX_CORPUS_DIR/webshells, by default ../shared/corpus/webshells
# beside the repository. Benign code: the packages below, fetched with
# "apt-get download" and unpacked with "dpkg-deb -x" under bench/work/
# (git-ignored). kx runs with its default configuration (so, as on a real
# server, style sheets, scripts and documents are not scanned); remote
# services point at a closed port on 127.0.0.1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
kx_bin="$build/kx"
rules="$build/resources/rules.yarc"
corpus="${KX_CORPUS_DIR:-$root/../shared/corpus}/webshells"
[ -d "$corpus" ] && corpus=$(cd "$corpus" && pwd -P)
work="$root/bench/work"

# Web applications and libraries packaged by Debian: the benign set.
benign_packages=(
  wordpress wordpress-theme-twentytwentythree phpmyadmin roundcube-core roundcube-plugins
  mediawiki dokuwiki php-symfony php-symfony-console adminer php-laravel-framework composer tt-rss
  cacti zabbix-frontend-php icingaweb2 icinga-php-library icinga-php-thirdparty postfixadmin
  phpldapadmin simplesamlphp smarty4 php-tcpdf php-sabre-dav php-sabre-vobject phpunit php-getid3
  php-phpseclib3 php-twig php-pear gosa asp.net-examples tomcat10-examples tomcat10-admin
  php-doctrine-orm php-nette-utils php-guzzlehttp-guzzle ganglia-webfrontend php-slim php-zend-code
)

for f in "$kx_bin" "$rules"; do
  [ -f "$f" ] || { echo "missing $f: build first (cmake --build $build --target kx)" >&2; exit 1; }
done
[ -d "$corpus" ] || { echo "missing corpus folder $corpus" >&2; exit 1; }
mkdir -p "$work" && work=$(cd "$work" && pwd -P)
for tool in sqlite3 md5sum; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

# --- benign tree -------------------------------------------------------------
mkdir -p "$work/debs" "$work/benign"
mapfile -t horde < <(apt-cache search --names-only '^php-horde' | awk '{print $1}' | grep -v -- '-dev$' || true)
for pkg in "${benign_packages[@]}" "${horde[@]}"; do
  [ -d "$work/benign/$pkg" ] && continue
  if ! ls "$work/debs/${pkg}"_*.deb >/dev/null 2>&1; then
    (cd "$work/debs" && apt-get download "$pkg" >/dev/null 2>&1) || { echo "skipped $pkg: cannot download" >&2; continue; }
  fi
  mkdir -p "$work/benign/$pkg"
  dpkg-deb -x "$(ls "$work/debs/${pkg}"_*.deb | head -n 1)" "$work/benign/$pkg"
done
benign="$work/benign"

# --- one kx run --------------------------------------------------------------
# run_kx NAME TARGET: scans TARGET with a fresh copy of kx (its own folder,
# configuration, cache and data.db) and leaves "<path>\t<b|s>" lines of the
# flagged files in $work/detect/NAME.flagged; prints the seconds it took.
export LANG=C KX_LANG=en-US KX_CLOUD_DOMAIN=http://127.0.0.1:9 KX_COUNTRY_LOOKUP_URL=http://127.0.0.1:9
run_kx() {
  local name=$1 target=$2 app="$work/detect/$1"
  rm -rf "$app" && mkdir -p "$app"
  cp "$kx_bin" "$app/kx"
  local start end
  start=$(date +%s.%N)
  (cd "$app" && ./kx scan "$target" >"$app/console.txt" 2>&1)
  end=$(date +%s.%N)
  sqlite3 -separator $'\t' "$app/data.db" \
    "SELECT filepath, 'b' FROM tbl_b UNION ALL SELECT filepath, 's' FROM tbl_s" >"$app/$name.flagged"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }'
}

# hold-out part? (the MD5 of the relative path, as a number, modulo 10 >= 7)
part_of() {
  local h
  h=$(printf '%s' "$1" | md5sum | cut -c1-32)
  awk -v h="$h" 'BEGIN { r = 0; for (i = 1; i <= length(h); i++) r = (r * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1) % 10; print (r >= 7 ? "hold-out" : "dev") }'
}

echo "rules: $(grep -c '^rule ' "$root"/resources/rules/*.yar | awk -F: '{s+=$2} END {print s}') YARA rules, $(grep -c . "$root/resources/ssdeep.rule") fuzzy-hash signatures"
echo

corpus_secs=$(run_kx corpus "$corpus")
declare -A verdict=()
while IFS=$'\t' read -r path v; do verdict["$path"]=$v; done <"$work/detect/corpus/corpus.flagged"

# Tally per part and language.
declare -A n=() b=() s=()
langs=()
while IFS= read -r -d '' file; do
  rel=${file#"$corpus"/}
  lang=${rel%%/*}
  part=$(part_of "$rel")
  [[ " ${langs[*]} " == *" $lang "* ]] || langs+=("$lang")
  for p in "$part" all; do
    key="$p|$lang"
    n[$key]=$(( ${n[$key]:-0} + 1 ))
    case "${verdict[$file]:-}" in
      b) b[$key]=$(( ${b[$key]:-0} + 1 )) ;;
      s) s[$key]=$(( ${s[$key]:-0} + 1 )) ;;
    esac
  done
done < <(find "$corpus" -type f -print0)
mapfile -t langs < <(printf '%s\n' "${langs[@]}" | sort)

echo "corpus $corpus (kx scan: ${corpus_secs}s)"
for p in dev hold-out all; do
  printf '\n%-9s %-13s %7s %7s %7s %7s %8s %8s\n' "$p" language samples black susp missed flagged black%
  tn=0; tb=0; ts=0
  for lang in "${langs[@]}"; do
    key="$p|$lang"
    nn=${n[$key]:-0}; bb=${b[$key]:-0}; ss=${s[$key]:-0}
    [ "$nn" -gt 0 ] || continue
    tn=$((tn + nn)); tb=$((tb + bb)); ts=$((ts + ss))
    awk -v l="$lang" -v n="$nn" -v b="$bb" -v s="$ss" \
      'BEGIN { printf "          %-13s %7d %7d %7d %7d %7.1f%% %7.1f%%\n", l, n, b, s, n-b-s, 100*(b+s)/n, 100*b/n }'
  done
  awk -v n="$tn" -v b="$tb" -v s="$ts" \
    'BEGIN { printf "          %-13s %7d %7d %7d %7d %7.1f%% %7.1f%%\n", "total", n, b, s, n-b-s, 100*(b+s)/n, 100*b/n }'
done

# Encoded ASP ("#@~^" script-encoder blocks) under asp/ and aspx/: flagged by
# the normal scan (".asp" files are decoded first) and by a scan of the same
# bytes copied with a ".txt" extension (no decoder runs on those).
enc_dir="$work/detect/encoded-asp-src"
rm -rf "$enc_dir" && mkdir -p "$enc_dir"
enc_n=0; enc_with=0
while IFS= read -r -d '' file; do
  enc_n=$((enc_n + 1))
  [ -n "${verdict[$file]:-}" ] && enc_with=$((enc_with + 1))
  cp "$file" "$enc_dir/$enc_n.txt"
done < <(find "$corpus/asp" "$corpus/aspx" -type f -exec grep -lZF '#@~^' {} + 2>/dev/null)
run_kx encoded-asp "$enc_dir" >/dev/null
enc_without=$(grep -c . "$work/detect/encoded-asp/encoded-asp.flagged" || true)
echo
echo "encoded ASP (#@~^) samples under asp/ and aspx/: $enc_n; flagged with decoding $enc_with, without decoding (copied as .txt) $enc_without"
# The same without the fuzzy-hash signatures (which match the encoded bytes
# of corpus samples whatever the extension): the rules alone.
if [ -x "$build/bench/kx_rule_eval" ]; then
  : >"$work/detect/no-signatures.rule"
  enc_rules_with=$(find "$corpus/asp" "$corpus/aspx" -type f -exec grep -lZF '#@~^' {} + 2>/dev/null |
    xargs -0 "$build/bench/kx_rule_eval" --rules "$rules" --ssdeep "$work/detect/no-signatures.rule" --no-exclude |
    awk -F'\t' '$1 != "white"' | wc -l)
  enc_rules_without=$("$build/bench/kx_rule_eval" --rules "$rules" --ssdeep "$work/detect/no-signatures.rule" --no-exclude "$enc_dir" |
    awk -F'\t' '$1 != "white"' | wc -l)
  echo "  rules only (no signatures): flagged with decoding $enc_rules_with, without decoding $enc_rules_without"
fi

# The signatures cover the whole corpus, so a hold-out sample of 4096 bytes
# or more may owe its verdict to its own signature. The rules alone, with
# the in-process classifier (same scans, no signature list):
if [ -x "$build/bench/kx_rule_eval" ]; then
  : >"$work/detect/no-signatures.rule"
  (cd "$corpus" && "$build/bench/kx_rule_eval" --rules "$rules" --ssdeep "$work/detect/no-signatures.rule" --no-exclude .) \
    >"$work/detect/rules-only.tsv"
  printf '\n%-9s %-13s %7s %7s %7s %7s %8s %8s\n' "hold-out" "(rules only)" samples black susp missed flagged black%
  awk -F'\t' '{ sub(/^\.\//, "", $3); print $1 "\t" $3 }' "$work/detect/rules-only.tsv" |
  while IFS=$'\t' read -r v rel; do
    if [ "$(part_of "$rel")" = hold-out ]; then printf '%s\t%s\n' "${rel%%/*}" "$v"; fi
  done | sort | awk -F'\t' '
    { n[$1]++; t++; if ($2 == "black") { b[$1]++; tb++ } else if ($2 == "suspicious") { s[$1]++; ts++ } }
    END {
      for (l in n) printf "          %-13s %7d %7d %7d %7d %7.1f%% %7.1f%%\n", l, n[l], b[l], s[l], n[l]-b[l]-s[l], 100*(b[l]+s[l])/n[l], 100*b[l]/n[l] | "sort"
      close("sort")
      printf "          %-13s %7d %7d %7d %7d %7.1f%% %7.1f%%\n", "total", t, tb, ts, t-tb-ts, 100*(tb+ts)/t, 100*tb/t
    }'
fi

# --- benign tree -------------------------------------------------------------
benign_secs=$(run_kx benign "$benign")
total=$(find "$benign" -type f | wc -l)
excluded=$(find "$benign" -type f \( -iname '*.css' -o -iname '*.js' -o -iname '*.woff' -o -iname '*.woff2' \
  -o -iname '*.ttf' -o -iname '*.eot' -o -iname '*.doc' -o -iname '*.docx' -o -iname '*.ppt' -o -iname '*.pptx' \
  -o -iname '*.csv' -o -iname '*.xls' -o -iname '*.xlsx' -o -iname '*.rpm' -o -iname '*.xml' -o -iname '*.map' \) | wc -l)
bb=$(awk -F'\t' '$2 == "b"' "$work/detect/benign/benign.flagged" | wc -l)
ss=$(awk -F'\t' '$2 == "s"' "$work/detect/benign/benign.flagged" | wc -l)
echo
echo "benign tree $benign: $total files, $((total - excluded)) scanned (default exclusions skip the rest)"
awk -v n="$((total - excluded))" -v b="$bb" -v s="$ss" \
  'BEGIN { printf "  black %d (%.3f%%), suspicious %d (%.3f%%)\n", b, 100*b/n, s, 100*s/n }'
sort "$work/detect/benign/benign.flagged" | sed "s|^$benign/|    |" | awk -F'\t' '{ print ($2 == "b" ? "  black      " : "  suspicious ") $1 }'

# --- time over the benign tree -----------------------------------------------
echo
echo "time over the benign tree (page cache warm):"
find "$benign" -type f -exec cat {} + >/dev/null
app="$work/detect/time"
rm -rf "$app" && mkdir -p "$app" && cp "$kx_bin" "$app/kx"
printf 'exclude: []\ninclude: []\n' >"$app/kx.yml"
t0=$(date +%s.%N)
(cd "$app" && ./kx scan "$benign" >/dev/null 2>&1)
t1=$(date +%s.%N)
if command -v yara >/dev/null; then
  yara -C -r -p 1 -f "$rules" "$benign" >/dev/null 2>&1 || true
  t2=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v c="$t2" -v n="$total" 'BEGIN {
    printf "  kx scan (nothing excluded)  %7.1f s  %8.0f files/s\n", b-a, n/(b-a)
    printf "  yara -C -r -p 1             %7.1f s  %8.0f files/s\n", c-b, n/(c-b)
    printf "  kx / yara                   %7.2f\n", (b-a)/(c-b) }'
else
  awk -v a="$t0" -v b="$t1" -v n="$total" 'BEGIN { printf "  kx scan (nothing excluded)  %7.1f s  %8.0f files/s (yara not installed)\n", b-a, n/(b-a) }'
fi
echo "  kx scan (default exclusions) ${benign_secs} s"

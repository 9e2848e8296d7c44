#!/usr/bin/env bash
# Detection figures of the embedded rules and signatures, measured with the
# real executable: "kx scan" (default configuration) over every webshell set
# and every benign set, the verdicts read from the result database (data.db)
# that each scan writes.
#
#   bench/detection_bench.sh [build-dir]     (default: build)
#
# Sets (one kx run each):
#   webshells       $KX_CORPUS_DIR/webshells         samples
#   webshells-more  $KX_CORPUS_DIR/webshells-more    samples
#   benign          $KX_CORPUS_DIR/benign            benign ASP, ASP.NET, JSP, short PHP pages
#   debian          PHP applications and libraries from Debian packages
#                   ("apt-get download", "dpkg-deb -x" under bench/work/)
#   system          this machine's /usr/share and /usr/lib (KX_BENCH_SYSTEM=0 skips it)
# KX_CORPUS_DIR defaults to ../shared/corpus beside the repository.
#
# Prints, per set and language (the corpus sets' first folder level; the
# file extension for the other two): files, black, suspicious, missed and
# the shares, for the tuning half, the hold-out half and both; for benign
# sets every flagged file with the rule that flagged it; per rule its hits
# on samples and on benign files, rules with benign hits first; the hold-out
# figures of the rules alone (no signatures); and the time "yara -r -p 1"
# takes over the Debian tree with these compiled rules and, when
# KX_BASELINE_RULES names an older compiled rule set, with that one (the two
# runs interleaved, three rounds, best of each), and their ratio.
#
# The split, fixed before any rule was tuned: a file belongs to the tuning
# half when the first hex digit of its MD5 is even, to the hold-out half
# when it is odd. Rules are written from tuning-half samples only; the
# hold-out half is only ever measured. The fuzzy-hash signatures are made
# from every webshell set (see resources/ssdeep-samples.txt), so a hold-out
# sample of 4096 bytes or more may owe its verdict to its own signature: the
# "rules only" table shows the hold-out half without them.
#
# Remote services point at a closed port on 127.0.0.1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
kx_bin="$build/kx"
rules="$build/resources/rules.yarc"
rule_eval="$build/bench/kx_rule_eval"
corpus_root="${KX_CORPUS_DIR:-$root/../shared/corpus}"
work="$root/bench/work"

for f in "$kx_bin" "$rules"; do
  [ -f "$f" ] || { echo "missing $f: build first (cmake --build $build)" >&2; exit 1; }
done
[ -d "$corpus_root/webshells" ] || { echo "missing corpus folder $corpus_root/webshells" >&2; exit 1; }
corpus_root=$(cd "$corpus_root" && pwd -P)
mkdir -p "$work" && work=$(cd "$work" && pwd -P)
for tool in sqlite3 md5sum awk; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

# --- Debian PHP applications and libraries --------------------------------------
benign_packages=(
  wordpress wordpress-theme-twentytwentythree phpmyadmin roundcube-core roundcube-plugins
  mediawiki dokuwiki php-symfony php-symfony-console adminer php-laravel-framework composer tt-rss
  cacti zabbix-frontend-php icingaweb2 icinga-php-library icinga-php-thirdparty postfixadmin
  phpldapadmin simplesamlphp smarty4 php-tcpdf php-sabre-dav php-sabre-vobject phpunit php-getid3
  php-phpseclib3 php-twig php-pear gosa asp.net-examples tomcat10-examples tomcat10-admin
  php-doctrine-orm php-nette-utils php-guzzlehttp-guzzle ganglia-webfrontend php-slim php-zend-code
  php-monolog php-league-commonmark php-htmlpurifier php-dompdf php-font-lib php-mdb2 php-net-smtp
  php-mail-mime php-codesniffer php-mockery php-text-template php-composer-semver
  php-symfony-http-foundation php-symfony-dependency-injection php-symfony-cache php-symfony-var-dumper
  php-symfony-yaml php-symfony-process php-symfony-filesystem php-symfony-finder php-symfony-routing
  php-symfony-http-kernel php-symfony-error-handler php-psr-log php-php-gettext php-opis-closure
)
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

# --- one kx run ---------------------------------------------------------------
# run_kx NAME TARGET: scans TARGET with a fresh copy of kx (its own folder,
# configuration, cache and data.db) and appends "<path>\t<b|s>\t<rule>"
# lines of the flagged files to $work/detect/NAME.flagged. The rule comes
# from the description the database keeps (each rule's description is its
# own) or, for a fuzzy-hash verdict, from the match the signature left.
export LANG=C KX_LANG=en-US KX_CLOUD_DOMAIN=https://127.0.0.1:9 KX_COUNTRY_LOOKUP_URL=http://127.0.0.1:9
mkdir -p "$work/detect"
# description -> rule name, from the rule sources
awk '/^rule / { name = $2 } /^ *description = "/ { d = $0; sub(/^ *description = "/, "", d); sub(/"$/, "", d); print d "\t" name }' \
  "$root"/resources/rules/*.yar >"$work/detect/descriptions.tsv"
run_kx() {
  local name=$1 target=$2 app="$work/detect/run-$1-$(basename "$2")"
  rm -rf "$app" && mkdir -p "$app"
  cp "$kx_bin" "$app/kx"
  (cd "$app" && ./kx scan "$target" >"$app/console.txt" 2>&1)
  sqlite3 -separator $'\t' "$app/data.db" \
    "SELECT filepath, 'b', description, malicious_data FROM tbl_b UNION ALL
     SELECT filepath, 's', description, malicious_data FROM tbl_s" |
  awk -F'\t' -v map="$work/detect/descriptions.tsv" '
    BEGIN { while ((getline line < map) > 0) { split(line, f, "\t"); rule[f[1]] = f[2] } }
    {
      r = ($3 in rule) ? rule[$3] : "?"
      if (match($4, /"Name":"rule_ssdeep_[0-9]+"/)) r = substr($4, RSTART + 8, RLENGTH - 9)
      print $1 "\t" $2 "\t" r
    }' >>"$work/detect/$name.flagged"
}

# list_files NAME KIND ROOT...: "<path>\t<language>\t<half>" for every file a
# default scan reads (the default exclusions left out), into NAME.files.
# KIND corpus: the language is the first folder level below ROOT; KIND tree:
# it comes from the extension.
excluded_ext='css|js|woff|woff2|ttf|eot|doc|docx|ppt|pptx|csv|xls|xlsx|rpm|xml|map'
list_files() {
  local name=$1 kind=$2; shift 2
  for top in "$@"; do
    (cd "$top" && find . -type f ! -name '*.md5' ! -name README.md -print0 | xargs -0 -r md5sum) |
    awk -v top="$top" -v kind="$kind" -v ex="$excluded_ext" '{
      h = $1; p = substr($0, 35); sub(/^\.\//, "", p)
      ext = tolower(p); if (!sub(/^.*\./, "", ext) || ext ~ /\//) ext = ""
      if (ext ~ ("^(" ex ")$")) next
      if (kind == "corpus") { lang = p; sub(/\/.*/, "", lang) }
      else if (ext ~ /^(php[0-9]?|phtml|inc)$/) lang = "php"
      else if (ext ~ /^(asp|asa|cer|cdx)$/) lang = "asp"
      else if (ext ~ /^(aspx|ascx|ashx|asmx|asax)$/) lang = "aspx"
      else if (ext ~ /^(jsp|jspx)$/) lang = "jsp"
      else if (ext ~ /^(pl|pm|cgi)$/) lang = "perl"
      else if (ext ~ /^(py|sh|rb|tcl|vim|md|txt|html|htm)$/) lang = ext
      else lang = "other"
      half = (index("02468ace", substr(h, 1, 1)) > 0) ? "tune" : "hold-out"
      print top "/" p "\t" lang "\t" half
    }'
  done >"$work/detect/$name.files"
}

# report NAME KIND(samples|benign): the per-language table of one set, and
# for benign sets the flagged files.
report() {
  local name=$1 kind=$2
  echo
  echo "== $name ($kind)"
  awk -F'\t' -v kind="$kind" '
    FNR == NR { v[$1] = $2; next }
    {
      for (i = 0; i < 2; i++) {
        k = (i ? "all" : $3) SUBSEP $2
        n[k]++; langs[$2] = 1
        if (v[$1] == "b") b[k]++; else if (v[$1] == "s") s[k]++
        t = (i ? "all" : $3) SUBSEP "(total)"; n[t]++
        if (v[$1] == "b") b[t]++; else if (v[$1] == "s") s[t]++
      }
    }
    END {
      printf "  %-9s %-12s %8s %7s %7s %8s %8s %8s\n", "half", "language", "files", "black", "susp", kind == "samples" ? "missed" : "white", "flagged", "black"
      nl = 0; for (l in langs) ls[++nl] = l
      for (i = 1; i <= nl; i++) for (j = i + 1; j <= nl; j++) if (ls[j] < ls[i]) { x = ls[i]; ls[i] = ls[j]; ls[j] = x }
      ls[++nl] = "(total)"
      split("tune hold-out all", hs, " ")
      for (hi = 1; hi <= 3; hi++) for (i = 1; i <= nl; i++) {
        k = hs[hi] SUBSEP ls[i]
        if (!(k in n)) continue
        printf "  %-9s %-12s %8d %7d %7d %8d %7.2f%% %7.2f%%\n", hs[hi], ls[i], n[k], b[k], s[k], n[k] - b[k] - s[k], 100 * (b[k] + s[k]) / n[k], 100 * b[k] / n[k]
      }
    }' "$work/detect/$name.flagged" "$work/detect/$name.files"
  if [ "$kind" = benign ]; then
    awk -F'\t' 'FNR == NR { scanned[$1] = 1; next } ($1 in scanned) { print "    " ($2 == "b" ? "black     " : "suspicious") "  " $3 "  " $1 }' \
      "$work/detect/$name.files" "$work/detect/$name.flagged" | sort -k2
  fi
}

echo "rules: $(grep -c '^rule ' "$root"/resources/rules/*.yar | awk -F: '{s+=$2} END {print s}') YARA rules (private language markers included), $(grep -c . "$root/resources/ssdeep.rule") fuzzy-hash signatures"

declare -A kinds=([webshells]=samples [webshells-more]=samples [benign]=benign [debian]=benign [system]=benign)
sets=(webshells webshells-more benign debian)
[ "${KX_BENCH_SYSTEM:-1}" = 0 ] || sets+=(system)
for set in "${sets[@]}"; do
  : >"$work/detect/$set.flagged"
  case $set in
    webshells|webshells-more|benign)
      list_files "$set" corpus "$corpus_root/$set"
      run_kx "$set" "$corpus_root/$set" ;;
    debian)
      list_files "$set" tree "$work/benign"
      run_kx "$set" "$work/benign" ;;
    system)
      list_files "$set" tree /usr/share /usr/lib
      run_kx "$set" /usr/share
      run_kx "$set" /usr/lib ;;
  esac
  report "$set" "${kinds[$set]}"
done

# --- per rule: hits on samples and on benign files -------------------------------
echo
echo "== hits per rule (first matching rule, or the fuzzy-hash signatures together; rules with benign hits first)"
for set in "${sets[@]}"; do
  awk -F'\t' -v kind="${kinds[$set]}" 'FNR == NR { scanned[$1] = 1; next } ($1 in scanned) { print kind "\t" $3 }' \
    "$work/detect/$set.files" "$work/detect/$set.flagged"
done | awk -F'\t' '
  { k = $2; if (k ~ /^rule_ssdeep_/) k = "rule_ssdeep_* (fuzzy-hash signatures)"
    if ($1 == "samples") s[k]++; else b[k]++; r[k] = 1 }
  END { for (k in r) printf "%d\t%d\t%s\n", b[k], s[k], k }' |
  sort -t$'\t' -k1,1nr -k2,2nr | awk -F'\t' 'BEGIN { printf "  %8s %8s  %s\n", "samples", "benign", "rule" } { printf "  %8d %8d  %s\n", $2, $1, $3 }'
rules_src=$(awk '/^rule / { print $2 }' "$root"/resources/rules/*.yar)
unused=$(for r in $rules_src; do grep -q -P "\t$r\$" "$work/detect/"*.flagged || echo "$r"; done | grep -v '^lang_\|^not_a_web_page$\|^binary_or_other_script$' | tr '\n' ' ')
echo "  rules without a first match anywhere: ${unused:-none}"

# --- hold-out half, rules alone ----------------------------------------------------
if [ -x "$rule_eval" ]; then
  : >"$work/detect/no-signatures.rule"
  echo
  echo "== hold-out half, rules only (no signatures; in-process classifier)"
  printf '  %-15s %-12s %8s %7s %7s %8s %8s %8s\n' set language files black susp missed flagged black
  for set in webshells webshells-more; do
    awk -F'\t' '$3 == "hold-out" { print $1 }' "$work/detect/$set.files" | tr '\n' '\0' |
      xargs -0 -r "$rule_eval" --rules "$rules" --ssdeep "$work/detect/no-signatures.rule" --no-exclude |
      awk -F'\t' -v set="$set" -v files="$work/detect/$set.files" '
        BEGIN { while ((getline line < files) > 0) { split(line, f, "\t"); lang[f[1]] = f[2] } }
        { l = lang[$3]; n[l]++; t++; if ($1 == "black") { b[l]++; tb++ } else if ($1 == "suspicious") { s[l]++; ts++ } }
        END {
          for (l in n) printf "  %-15s %-12s %8d %7d %7d %8d %7.2f%% %7.2f%%\n", set, l, n[l], b[l], s[l], n[l]-b[l]-s[l], 100*(b[l]+s[l])/n[l], 100*b[l]/n[l] | "sort"
          close("sort")
          printf "  %-15s %-12s %8d %7d %7d %8d %7.2f%% %7.2f%%\n", set, "(total)", t, tb, ts, t-tb-ts, 100*(tb+ts)/t, 100*tb/t
        }'
  done
fi

# --- rule cost -----------------------------------------------------------------------
if command -v yara >/dev/null; then
  echo
  echo "== rule cost: yara -C -r -p 1 over the Debian tree ($(find "$work/benign" -type f | wc -l) files, page cache warm; best of 3)"
  find "$work/benign" -type f -exec cat {} + >/dev/null
  time_yara() {
    local t0 t1
    t0=$(date +%s.%N)
    yara -C -r -p 1 -f "$1" "$work/benign" >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'
  }
  best_new=""; best_old=""
  for round in 1 2 3; do
    t=$(time_yara "$rules"); best_new=$(awk -v a="$t" -v b="${best_new:-$t}" 'BEGIN { print (a < b ? a : b) }')
    if [ -n "${KX_BASELINE_RULES:-}" ]; then
      t=$(time_yara "$KX_BASELINE_RULES"); best_old=$(awk -v a="$t" -v b="${best_old:-$t}" 'BEGIN { print (a < b ? a : b) }')
    fi
  done
  echo "  these rules      ${best_new} s"
  if [ -n "$best_old" ]; then
    echo "  baseline rules   ${best_old} s  ($KX_BASELINE_RULES)"
    awk -v a="$best_new" -v b="$best_old" 'BEGIN { printf "  ratio            %.2f\n", a / b }'
  fi
fi

# --- encoded ASP ---------------------------------------------------------------------
# "#@~^" script-encoder blocks under the ASP samples: flagged by the normal
# scan (".asp" files are decoded first) and by the rules alone on the same
# bytes copied with a ".txt" extension (no decoder runs on those).
if [ -x "$rule_eval" ]; then
  enc_dir="$work/detect/encoded-asp-src"
  rm -rf "$enc_dir" && mkdir -p "$enc_dir"
  mapfile -d '' -t enc < <(find "$corpus_root"/webshells*/asp "$corpus_root"/webshells*/aspx -type f -exec grep -lZF '#@~^' {} + 2>/dev/null || true)
  i=0; for f in "${enc[@]}"; do i=$((i + 1)); cp "$f" "$enc_dir/$i.txt"; done
  with=$(printf '%s\0' "${enc[@]}" | xargs -0 -r "$rule_eval" --rules "$rules" --ssdeep "$work/detect/no-signatures.rule" --no-exclude | awk -F'\t' '$1 != "white"' | wc -l)
  without=$("$rule_eval" --rules "$rules" --ssdeep "$work/detect/no-signatures.rule" --no-exclude "$enc_dir" | awk -F'\t' '$1 != "white"' | wc -l)
  echo
  echo "encoded ASP (#@~^) samples: ${#enc[@]}; rules only: flagged with decoding $with, without decoding (as .txt) $without"
fi

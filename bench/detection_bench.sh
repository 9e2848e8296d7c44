#!/usr/bin/env bash
# Detection figures of the embedded rules and signatures, measured with the
# real executable: "kx scan" (default configuration) over every webshell set
# and every benign set, the verdicts read from the result database (data.db)
# that each scan writes.
#
#   bench/detection_bench.sh [build-dir]     (default: build)
#
# Sources (one kx run per set; figures per source):
#   webshells/<lang>                    samples of the first collection
#   webshells-more/<lang>/<source>      samples of the other collections
#   benign/<lang>/<source>              benign pages by origin
#   debian          PHP applications and libraries from Debian packages
#                   ("apt-get download", "dpkg-deb -x" under bench/work/)
#   system          this machine's /usr/share and /usr/lib (KX_BENCH_SYSTEM=0 skips it)
# KX_CORPUS_DIR defaults to ../shared/corpus beside the repository.
# KX_BENCH_MODE=deepscan measures "kx deepscan" instead of "kx scan".
#
# Prints, per source: files, black, suspicious, missed (white for benign
# sources) and the shares; for benign sources every flagged file with the
# rule that flagged it; per rule its hits on every source (a rule written
# from one source shows here whether it generalises to the others, and
# whether any benign source trips it); and the rule cost: "yara -p 1" over
# the files of /usr/share and /usr/lib a scan reads (regular files up to
# kx's 2 MiB limit) with these compiled rules and, when KX_BASELINE_RULES
# names an older compiled rule set, with that one, the runs alternating
# (KX_BENCH_COST_ROUNDS rounds, default 2, best CPU time of each), and
# their ratio.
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
mode=${KX_BENCH_MODE:-scan}
case $mode in scan|deepscan) ;; *) echo "KX_BENCH_MODE must be scan or deepscan" >&2; exit 1 ;; esac
export LANG=C KX_LANG=en-US KX_CLOUD_DOMAIN=https://127.0.0.1:9 KX_COUNTRY_LOOKUP_URL=http://127.0.0.1:9
mkdir -p "$work/detect"
# description -> rule name, from the rule sources
awk '/^rule / { name = $2 } /^ *description = "/ { d = $0; sub(/^ *description = "/, "", d); sub(/"$/, "", d); print d "\t" name }' \
  "$root"/resources/rules/*.yar >"$work/detect/descriptions.tsv"
run_kx() {
  local name=$1 target=$2 app="$work/detect/run-$1-$(basename "$2")"
  rm -rf "$app" && mkdir -p "$app"
  cp "$kx_bin" "$app/kx"
  (cd "$app" && ./kx "$mode" "$target" >"$app/console.txt" 2>&1)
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

# list_files NAME KIND ROOT...: "<path>\t<source>" for every file a default
# scan reads (the default exclusions left out), into NAME.files. KIND
# corpus: the source is "<set>/<lang>" for the webshells set and
# "<set>/<lang>/<origin>" for the others (the folders below ROOT); KIND
# tree: the source is NAME.
excluded_ext='css|js|woff|woff2|ttf|eot|doc|docx|ppt|pptx|csv|xls|xlsx|rpm|xml|map'
list_files() {
  local name=$1 kind=$2; shift 2
  for top in "$@"; do
    (cd "$top" && find . -type f ! -name '*.md5' ! -name README.md) |
    awk -v top="$top" -v kind="$kind" -v name="$name" -v ex="$excluded_ext" '{
      p = $0; sub(/^\.\//, "", p)
      ext = tolower(p); if (!sub(/^.*\./, "", ext) || ext ~ /\//) ext = ""
      if (ext ~ ("^(" ex ")$")) next
      src = name
      if (kind == "corpus") {
        n = split(p, part, "/")
        src = name "/" part[1]
        if (name != "webshells" && n > 2) src = src "/" part[2]
      }
      print top "/" p "\t" src
    }'
  done >"$work/detect/$name.files"
}

# report NAME KIND(samples|benign): the per-source table of one set, and
# for benign sets the flagged files.
report() {
  local name=$1 kind=$2
  echo
  echo "== $name ($kind, kx $mode)"
  awk -F'\t' -v kind="$kind" '
    FNR == NR { v[$1] = $2; next }
    {
      n[$2]++; srcs[$2] = 1
      if (v[$1] == "b") b[$2]++; else if (v[$1] == "s") s[$2]++
    }
    END {
      printf "  %-40s %8s %7s %7s %8s %8s %8s\n", "source", "files", "black", "susp", kind == "samples" ? "missed" : "white", "flagged", "black"
      m = 0; for (k in srcs) ks[++m] = k
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (ks[j] < ks[i]) { x = ks[i]; ks[i] = ks[j]; ks[j] = x }
      for (i = 1; i <= m; i++) {
        k = ks[i]
        printf "  %-40s %8d %7d %7d %8d %7.3f%% %7.3f%%\n", k, n[k], b[k], s[k], n[k] - b[k] - s[k], 100 * (b[k] + s[k]) / n[k], 100 * b[k] / n[k]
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

# --- per rule: hits per source ------------------------------------------------------
# One line per rule: its first-match hits on sample sources and on benign
# sources, then every source it hit with the count. A rule is worth keeping
# when it hits more than the source it was written from and no benign one.
echo
echo "== hits per rule (first matching rule, or the fuzzy-hash signatures together; rules with benign hits first)"
for set in "${sets[@]}"; do
  awk -F'\t' -v kind="${kinds[$set]}" 'FNR == NR { src[$1] = $2; next } ($1 in src) { print kind "\t" src[$1] "\t" $3 }' \
    "$work/detect/$set.files" "$work/detect/$set.flagged"
done | awk -F'\t' '
  { k = $3; if (k ~ /^rule_ssdeep_/) k = "rule_ssdeep_*"
    if ($1 == "samples") s[k]++; else b[k]++
    r[k] = 1; hit[k, $2]++; if (!((k, $2) in seen)) { seen[k, $2] = 1; list[k] = list[k] " " $2 } }
  END {
    for (k in r) {
      line = ""; m = split(list[k], ss, " ")
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (ss[j] < ss[i]) { x = ss[i]; ss[i] = ss[j]; ss[j] = x }
      for (i = 1; i <= m; i++) line = line (i > 1 ? ", " : "") ss[i] " " hit[k, ss[i]]
      printf "%d\t%d\t%s\t%s\n", b[k], s[k], k, line
    }
  }' |
  sort -t$'\t' -k1,1nr -k2,2nr | awk -F'\t' 'BEGIN { printf "  %8s %8s  %s\n", "samples", "benign", "rule: hits per source" } { printf "  %8d %8d  %s: %s\n", $2, $1, $3, $4 }'
rules_src=$(awk '/^rule / { print $2 }' "$root"/resources/rules/*.yar)
unused=$(for r in $rules_src; do grep -q -P "\t$r\$" "$work/detect/"*.flagged || echo "$r"; done | grep -v '^lang_\|^not_a_web_page$\|^binary_or_other_script$' | tr '\n' ' ')
echo "  rules without a first match anywhere: ${unused:-none}"

# --- rule cost -----------------------------------------------------------------------
# Over the regular files of /usr/share and /usr/lib that a scan reads (up to
# 2 MiB, links not followed: a recursive yara walk follows links and takes
# far longer than any scan), one thread, the page cache warmed first.
if command -v yara >/dev/null; then
  find /usr/share /usr/lib -type f -size -2049k | sort >"$work/detect/cost-files.txt"
  echo
  echo "== rule cost: yara -C -p 1 over /usr/share and /usr/lib ($(wc -l <"$work/detect/cost-files.txt") files up to 2 MiB; CPU seconds, best of ${KX_BENCH_COST_ROUNDS:-2}, runs alternating)"
  tr '\n' '\0' <"$work/detect/cost-files.txt" | xargs -0 cat >/dev/null 2>&1 || true
  # CPU seconds (user + system) of one run: on a shared machine the wall
  # clock measures the neighbours as much as the rules.
  time_yara() {
    local TIMEFORMAT='%U %S' t
    t=$( { time yara -C -p 1 -f --scan-list "$1" "$work/detect/cost-files.txt" >/dev/null 2>&1; } 2>&1 ) || true
    awk -v t="$t" 'BEGIN { split(t, f, " "); printf "%.2f", f[1] + f[2] }'
  }
  best_new=""; best_old=""
  for ((round = 1; round <= ${KX_BENCH_COST_ROUNDS:-2}; round++)); do
    if [ -n "${KX_BASELINE_RULES:-}" ]; then
      t=$(time_yara "$KX_BASELINE_RULES"); best_old=$(awk -v a="$t" -v b="${best_old:-$t}" 'BEGIN { print (a < b ? a : b) }')
    fi
    t=$(time_yara "$rules"); best_new=$(awk -v a="$t" -v b="${best_new:-$t}" 'BEGIN { print (a < b ? a : b) }')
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
  : >"$work/detect/no-signatures.rule"
  enc_dir="$work/detect/encoded-asp-src"
  rm -rf "$enc_dir" && mkdir -p "$enc_dir"
  mapfile -d '' -t enc < <(find "$corpus_root"/webshells*/asp "$corpus_root"/webshells*/aspx -type f -exec grep -lZF '#@~^' {} + 2>/dev/null || true)
  i=0; for f in "${enc[@]}"; do i=$((i + 1)); cp "$f" "$enc_dir/$i.txt"; done
  with=$(printf '%s\0' "${enc[@]}" | xargs -0 -r "$rule_eval" --rules "$rules" --ssdeep "$work/detect/no-signatures.rule" --no-exclude | awk -F'\t' '$1 != "white"' | wc -l)
  without=$("$rule_eval" --rules "$rules" --ssdeep "$work/detect/no-signatures.rule" --no-exclude "$enc_dir" | awk -F'\t' '$1 != "white"' | wc -l)
  echo
  echo "encoded ASP (#@~^) samples: ${#enc[@]}; rules only: flagged with decoding $with, without decoding (as .txt) $without"
fi

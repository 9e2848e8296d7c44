#!/usr/bin/env bash
# What deep scanning adds to detection on PHP. For each PHP set of the shared
# corpus (webshells, webshells-more, and the benign PHP snippets) it runs
# "kx scan" and "kx deepscan" over the set's folder and prints, counting .php
# files only: samples, flagged and black by scan, flagged and black by
# deepscan (and its share flagged), flagged only by deepscan, and missed by
# both. Black files of the
# benign set are listed after the table. The files that only deepscan flags are
# written to bench/work/deep-detect/<set>.deep-only (one path a line): the
# candidates for tests/php/data/trace_only_samples.txt.
#
#   bench/deep_detection_bench.sh [build-dir]     (default: build)
#
# KX_PHPDEEP_BATCH (default 6) children decode in parallel. Remote services
# point at a closed port on 127.0.0.1. The webshells run only inside the
# confined deep-decode children.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
kx_bin="$build/kx"
corpus="${KX_CORPUS_DIR:-$root/../shared/corpus}"
work="$root/bench/work/deep-detect"
[ -x "$kx_bin" ] || { echo "missing $kx_bin: build first" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed" >&2; exit 1; }
mkdir -p "$work"
export LANG=C KX_LANG=en-US KX_CLOUD_DOMAIN=https://127.0.0.1:9 KX_COUNTRY_LOOKUP_URL=http://127.0.0.1:9
export KX_PHPDEEP_BATCH=${KX_PHPDEEP_BATCH:-6}

# flagged MODE SET TREE: .php files the mode flags, sorted, one a line; the
# black ones also go to $work/SET.MODE-black.
flagged() {
  local app="$work/$2-$1"
  rm -rf "$app" && mkdir -p "$app" && cp "$kx_bin" "$app/kx"
  (cd "$app" && ./kx "$1" "$3" >"$app/console.txt" 2>&1) || true
  sqlite3 "$app/data.db" "SELECT filepath FROM tbl_b" | { grep '\.php$' || true; } | sort >"$work/$2.$1-black"
  sqlite3 "$app/data.db" "SELECT filepath FROM tbl_b UNION SELECT filepath FROM tbl_s" | { grep '\.php$' || true; } | sort
}

printf '%-28s %8s %8s %6s %9s %6s %10s %8s %8s\n' set samples scan black deepscan black deep-only missed deep%
for set in webshells webshells-more/php/for-just-we benign/php; do
  tree=$(cd "$corpus/$set" && pwd -P)
  name=${set//\//-}
  total=$(find "$tree" -type f -name '*.php' | wc -l)
  flagged scan "$name" "$tree" >"$work/$name.scan"
  flagged deepscan "$name" "$tree" >"$work/$name.deep"
  comm -13 "$work/$name.scan" "$work/$name.deep" >"$work/$name.deep-only"
  s=$(wc -l <"$work/$name.scan"); d=$(wc -l <"$work/$name.deep"); u=$(sort -u "$work/$name.scan" "$work/$name.deep" | wc -l)
  sb=$(wc -l <"$work/$name.scan-black"); db=$(wc -l <"$work/$name.deepscan-black")
  awk -v n="$name" -v t="$total" -v s="$s" -v sb="$sb" -v d="$d" -v db="$db" -v u="$u" -v o="$(wc -l <"$work/$name.deep-only")" \
    'BEGIN { printf "%-28s %8d %8d %6d %9d %6d %10d %8d %7.1f%%\n", n, t, s, sb, d, db, o, t-u, (t ? 100*d/t : 0) }'
done
for mode in scan deepscan; do
  sed "s/^/black under $mode: /" "$work/benign-php.$mode-black"
done

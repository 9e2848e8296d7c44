#!/usr/bin/env bash
# Runs "kx scan" over hostile trees, one case at a time, and prints for each
# whether kx finished in time, its exit status, what it found (black and
# suspicious rows of data.db), how many files it said it could not read, the
# most disk space it held in its temporary folder during the run, and what
# was left in the temporary folders afterwards.
#
#   bench/hostile_tree.sh [build-dir]      (default: build)
#
# Cases: fifo-swap (files swapped for FIFOs while a slow PHP decoder runs),
# deep-5000 (a shell 5,000 folders down, ulimit -n 1024), zip-bomb (a 2 MiB
# .jar with a 2 GiB entry of zeros, then a shell entry), bad-entries (a .jar
# whose first entry has a bad checksum and whose declared sizes pass every
# limit, then a shell entry), unreadable (files and folders kx may not read;
# run as an unprivileged user), concurrent (two scans sharing one executable
# folder), sigint (SIGINT one second into a scan of a large archive),
# stale-report (a clean scan after one with findings: is the old result.csv
# gone?), plain-cloud (the cloud address is a plain http:// listener: does it
# get any connection?),
# kx-in-root (kx copied into the web root it scans, beside a shell and a
# planted file named data.db), system-root (targets under /media and /proc
# that kx never walks, beside a web root), count-int and count-term
# (the signal half a second into the file count of the whole machine),
# odd-archives (a .war whose first name holds a control character under the
# UTF-8 flag and a .jar behind a launcher script, both with a shell and both
# run by Java; a text .jar; a .war cut short), sparse-10g (a shell in the
# middle of a 10 GiB file of holes).
#
# Everything it makes lies under bench/work/hostile/ (git-ignored). Each case
# runs kx with a TMPDIR of its own there, which kx uses instead of /tmp: what
# is left in it is what kx would have left in /tmp (other programs' files in
# the shared /tmp cannot mix in).
# Remote services are pointed at a closed port on 127.0.0.1.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
kx_bin="$build/kx"
[ -x "$kx_bin" ] || { echo "missing $kx_bin: build first" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is not installed" >&2; exit 1; }

work="$root/bench/work/hostile"
limit=${KX_HOSTILE_SECONDS:-120}
rm -rf "$work" && mkdir -p "$work"
export LANG=C KX_LANG=en-US KX_CLOUD_DOMAIN=https://127.0.0.1:1 KX_COUNTRY_LOOKUP_URL=http://127.0.0.1:1

php_shell='<?php @eval($_POST["cmd"]); ?>'
jsp_shell='<% Runtime.getRuntime().exec(request.getParameter("cmd")); %>'

# kx in a folder of its own (its data.db and kx.yml live beside it).
new_app() {
  local app="$work/$1/app"
  mkdir -p "$app" "$work/$1/tmp"
  cp "$kx_bin" "$app/kx"
  printf 'exclude: []\ninclude: []\n' > "$app/kx.yml"
  echo "$app"
}

# Most disk space kx held in `dir` while process `pid` (timeout, whose child
# is kx) ran, in MiB: named files there plus unlinked files kx holds open
# there (they never show in a listing).
watch_growth() {
  local dir=$1 pid=$2 kx named held max=0
  while kill -0 "$pid" 2>/dev/null; do
    named=$(du -sk "$dir" 2>/dev/null | cut -f1)
    held=0
    kx=$(pgrep -P "$pid" | head -n 1)
    if [ -n "$kx" ]; then
      held=$(find "/proc/$kx/fd" -lname "$dir/* (deleted)" 2>/dev/null | xargs -r stat -L -c %s 2>/dev/null |
        awk '{s += $1} END {print int(s / 1024)}')
    fi
    [ $((named + held)) -gt "$max" ] && max=$((named + held))
    sleep 0.2
  done
  echo $((max / 1024))
}

# Runs kx (arguments: case, app, extra command prefix..., --, scan roots...)
# with the case's TMPDIR and the time limit; sets status, seconds, growth and
# ended (the time it ended). With interrupt_after set, sends SIGINT (or the
# signal named by interrupt_signal) that many seconds in and notes the time.
run_kx() {
  local name=$1 app=$2; shift 2
  local prefix=()
  while [ "$1" != "--" ]; do prefix+=("$1"); shift; done
  shift
  local start end
  start=$(date +%s.%N)
  TMPDIR="$work/$name/tmp" timeout -s KILL "$limit" "${prefix[@]}" "$app/kx" scan "$@" \
    > "$work/$name/out.txt" 2> "$work/$name/log.txt" &
  local pid=$!
  # The signal goes to kx itself: timeout would hand it on twice (to kx and
  # to its process group), and a second signal ends kx at once.
  if [ -n "${interrupt_after:-}" ]; then
    (sleep "$interrupt_after"; date +%s.%N > "$work/$name/signalled"
     kill -"${interrupt_signal:-INT}" "$(pgrep -P "$pid" | head -n 1)" 2>/dev/null) &
  fi
  growth=$(watch_growth "$work/$name/tmp" "$pid")
  wait "$pid"; status=$?
  end=$(date +%s.%N)
  ended=$end
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", b - a}')
}

found_in() {
  sqlite3 "$1/data.db" 'SELECT bcount + scount FROM tbl_summary' 2>/dev/null || echo "?"
}
unreadable_in() {
  grep -o '[0-9]* files or folders could not be read' "$1" 2>/dev/null | awk '{print $1}' | head -n 1
}
# The console's other counts of files not scanned whole.
not_scanned_in() {
  local not_zip part
  not_zip=$(grep -o '[0-9]* .jar/.war/.ear files are not zip archives' "$1" | awk '{print $1}' | head -n 1)
  part=$(grep -o '[0-9]* files over [0-9]* MiB were scanned in part' "$1" | awk '{print $1}' | head -n 1)
  echo "not zip archives: ${not_zip:-0}; scanned in part: ${part:-0}"
}

printf '%-12s %-8s %6s %7s %6s %10s %8s %s\n' case in_time status seconds found unreadable grew_MiB left_behind
report() {  # case app [found override]
  local name=$1 app=$2 found=${3:-}
  [ -n "$found" ] || found=$(found_in "$app")
  local in_time=yes; [ "$status" -eq 137 ] && in_time=NO
  local left
  left=$(ls -A "$work/$name/tmp" | wc -l)
  printf '%-12s %-8s %6s %7s %6s %10s %8s %s\n' "$name" "$in_time" "$status" "$seconds" "$found" \
    "$(unreadable_in "$work/$name/out.txt")" "$growth" "$left"
  [ "$left" -eq 0 ] || ls -A "$work/$name/tmp" | head -n 3 | sed 's/^/             left: /'
}

# --- fifo-swap: files replaced by FIFOs while kx decodes ---------------------
name=fifo-swap; app=$(new_app $name); tree="$work/$name/tree"; mkdir -p "$tree"
for i in $(seq 1 200); do printf '<?php echo %d; ?>\n' "$i" > "$tree/f$i.php"; done
echo "$php_shell" > "$tree/zz-shell.php"
decoder="$work/$name/decoder.sh"
printf '#!/bin/sh\nsleep 0.02\ncat "$1"\n' > "$decoder"; chmod +x "$decoder"
( for _ in $(seq 1 40); do
    for i in $(seq 1 200 | shuf -n 20); do rm -f "$tree/f$i.php"; mkfifo "$tree/f$i.php" 2>/dev/null; done
    sleep 0.05
  done ) &
swapper=$!
KXB_DECODER_PHP="$decoder" run_kx $name "$app" -- "$tree"
kill "$swapper" 2>/dev/null; wait "$swapper" 2>/dev/null
report $name "$app"

# --- deep-5000: a shell at the bottom of 5,000 folders ----------------------
name=deep-5000; app=$(new_app $name); tree="$work/$name/tree"; mkdir -p "$tree"
python3 - "$tree" "$php_shell" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
for _ in range(5000):
    os.mkdir("d123456789", dir_fd=fd)
    nfd = os.open("d123456789", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nfd
f = os.open("shell.php", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
os.write(f, sys.argv[2].encode())
os.close(f)
PY
run_kx $name "$app" bash -c 'ulimit -n 1024; exec "$@"' _ -- "$tree"
report $name "$app"
rm -rf "$tree"

# --- zip-bomb: 2 GiB of zeros in a small .jar, then a shell -----------------
name=zip-bomb; app=$(new_app $name); tree="$work/$name/tree"; mkdir -p "$tree"
python3 - "$tree/bomb.jar" "$jsp_shell" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    with z.open("zeros.bin", "w", force_zip64=True) as f:
        block = b"\0" * (1 << 24)
        for _ in range(128):
            f.write(block)
    z.writestr("shell.jsp", sys.argv[2])
PY
run_kx $name "$app" -- "$tree"
report $name "$app"

# --- bad-entries: a damaged entry and lying sizes before a shell ------------
name=bad-entries; app=$(new_app $name); tree="$work/$name/tree"; mkdir -p "$tree"
python3 - "$tree/bad.war" "$jsp_shell" <<'PY'
import struct, sys, zipfile
path, shell = sys.argv[1], sys.argv[2].encode()
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    z.writestr("a-damaged.txt", b"PAYLOAD" * 20)
    z.writestr("b-shell.jsp", shell)
data = bytearray(open(path, "rb").read())
at = data.find(b"PAYLOAD")
data[at + 3] ^= 0x20                      # checksum no longer matches
# Declare 4 GiB - 1 for the damaged entry in the central directory: the
# declared total passes every limit.
first_cd = data.find(b"PK\x01\x02")
struct.pack_into("<I", data, first_cd + 24, 0xFFFFFFFE)
open(path, "wb").write(bytes(data))
PY
run_kx $name "$app" -- "$tree"
report $name "$app"

# --- unreadable: files and folders kx may not read --------------------------
name=unreadable; app=$(new_app $name); tree="$work/$name/tree"; mkdir -p "$tree/closed"
echo "$php_shell" > "$tree/visible.php"
echo "$php_shell" > "$tree/locked.php"; chmod 000 "$tree/locked.php"
echo "$php_shell" > "$tree/closed/inside.php"; chmod 000 "$tree/closed"
if [ "$(id -u)" -eq 0 ]; then
  chown -R 65534:65534 "$app" "$work/$name/tmp"; chmod 755 "$work" "$work/$name" "$tree"
  run_kx $name "$app" setpriv --reuid=65534 --regid=65534 --clear-groups -- "$tree"
else
  run_kx $name "$app" -- "$tree"
fi
report $name "$app"
chmod 755 "$tree/closed"

# --- concurrent: two scans sharing one executable folder --------------------
name=concurrent; app=$(new_app $name); tree="$work/$name/tree"; mkdir -p "$tree"
for i in $(seq 1 3000); do printf '<?php echo %d; ?>\n' "$i" > "$tree/f$i.php"; done
echo "$php_shell" > "$tree/zz-shell.php"
TMPDIR="$work/$name/tmp" timeout -s KILL "$limit" "$app/kx" scan "$tree" > "$work/$name/out2.txt" 2>&1 &
second=$!
run_kx $name "$app" -- "$tree"
wait "$second"; second_status=$?
report $name "$app"
echo "             second scan: status $second_status; $(tail -n 3 "$work/$name/out2.txt" | tr '\n' ' ' | cut -c1-100)"

# --- sigint: SIGINT one second into a long scan ------------------------------
name=sigint; app=$(new_app $name); tree="$work/$name/tree"; mkdir -p "$tree"
python3 - "$tree/big.jar" "$jsp_shell" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for i in range(400):
        z.writestr("lib/blob%03d.bin" % i, os.urandom(1 << 20))
    z.writestr("zz/shell.jsp", sys.argv[2])
PY
for i in $(seq 1 3000); do printf '<?php echo %d; ?>\n' "$i" > "$tree/f$i.php"; done
interrupt_after=1 run_kx $name "$app" -- "$tree"
report $name "$app"
echo "             summary row: $(sqlite3 "$app/data.db" 'SELECT fcount || " files counted, " || bcount || " black" FROM tbl_summary' 2>/dev/null || echo none) (status 130 expected)"

# --- stale-report: a clean scan after one with findings ---------------------
name=stale-report; app=$(new_app $name); tree="$work/$name/tree"; mkdir -p "$tree"
echo "$php_shell" > "$tree/shell.php"
run_kx $name "$app" -- "$tree"
first=$([ -f "$app/result.csv" ] && echo written || echo none)
rm "$tree/shell.php"; echo '<?php echo 1; ?>' > "$tree/index.php"
run_kx $name "$app" -- "$tree"
report $name "$app"
echo "             result.csv: $first after the scan with findings, $([ -e "$app/result.csv" ] && echo LEFT || echo removed) after the clean one (removed expected)"

# --- plain-cloud: a cloud address of http:// ---------------------------------
name=plain-cloud; app=$(new_app $name); tree="$work/$name/tree"; mkdir -p "$tree"
echo "$php_shell" > "$tree/shell.php"
python3 - "$work/$name/port" "$work/$name/accepted" <<'PY' &
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
open(sys.argv[2], "w").write("0")
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
n = 0
while True:
    c, _ = s.accept()
    n += 1
    open(sys.argv[2], "w").write(str(n))
PY
listener=$!
while [ ! -s "$work/$name/port" ]; do sleep 0.05; done
KX_CLOUD_DOMAIN="http://127.0.0.1:$(cat "$work/$name/port")" run_kx $name "$app" -- "$tree"
kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null
report $name "$app"
echo "             connections to the plain listener: $(cat "$work/$name/accepted") (0 expected); told: $(grep -c 'is not an HTTPS address' "$work/$name/out.txt")"
# --- kx-in-root: kx copied into the web root it scans ------------------------
name=kx-in-root; app=$(new_app $name)
echo "$php_shell" > "$app/shell.php"
mkdir -p "$app/upload" && echo "$php_shell" > "$app/upload/data.db"
run_kx $name "$app" -- "$app"
report $name "$app"
echo "             expected 2 found (shell.php, upload/data.db); kx's own files left out:" \
  "$(grep -c 'a file this scan uses itself' "$work/$name/log.txt")"

# --- system-root: targets kx never walks, beside a web root ------------------
name=system-root; app=$(new_app $name); tree="$work/$name/tree"; mkdir -p "$tree"
echo "$php_shell" > "$tree/shell.php"
targets=("$tree" "/proc/$$/root$tree")
media="/media/kx-hostile-$$"
if mkdir -p "$media" 2>/dev/null; then echo "$php_shell" > "$media/shell.php"; targets+=("$media"); fi
run_kx $name "$app" -- "${targets[@]}"
report $name "$app"
echo "             status 1 and 1 found expected; named as not scanned: $(grep -c 'is not scanned' "$work/$name/out.txt")" \
  "of $((${#targets[@]} - 1))"
rm -rf "$media"

# --- count-int, count-term: a signal during the count of / ------------------
for sig in INT TERM; do
  name=count-$(echo $sig | tr "A-Z" "a-z"); app=$(new_app $name)
  interrupt_after=0.5 interrupt_signal=$sig run_kx $name "$app" -- /
  report $name "$app"
  stopped=$(awk -v a="$(cat "$work/$name/signalled" 2>/dev/null || echo 0)" -v b="$ended" 'BEGIN {printf "%.2f", b - a}')
  echo "             ended ${stopped}s after SIG$sig; $(grep -o 'interrupted[^,]*\|terminated[^,]*' "$work/$name/out.txt" |
    head -n 1); press again: $(grep -c 'press again' "$work/$name/out.txt"); congratulated:" \
    "$(grep -c congratulations "$work/$name/out.txt")"
done
# --- odd-archives: archives Java runs that libzip refuses, and non-archives --
name=odd-archives; app=$(new_app $name); tree="$work/$name/tree"; mkdir -p "$tree"
python3 - "$tree" "$jsp_shell" <<'PY'
import io, os, struct, sys, zipfile
tree, shell = sys.argv[1], sys.argv[2].encode()
def archive(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in entries:
            z.writestr(n, data)
    return bytearray(buf.getvalue())
# The UTF-8 flag on every header, and a control character in the first name.
data = archive([("a\x01.txt", b"x"), ("WEB-INF/cmd.jsp", shell)])
for sig, at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
    i = data.find(sig)
    while i >= 0:
        struct.pack_into("<H", data, i + at, struct.unpack_from("<H", data, i + at)[0] | 0x800)
        i = data.find(sig, i + 4)
open(os.path.join(tree, "control.war"), "wb").write(data)
launcher = b'#!/bin/sh\nexec java -jar "$0" "$@"\n'
open(os.path.join(tree, "launcher.jar"), "wb").write(launcher + archive([("cmd.jsp", shell)]))
open(os.path.join(tree, "text.jar"), "wb").write(shell)
whole = archive([("cmd.jsp", shell)])
open(os.path.join(tree, "cut.war"), "wb").write(whole[: len(whole) // 2])
PY
run_kx $name "$app" -- "$tree"
report $name "$app"
echo "             $(not_scanned_in "$work/$name/out.txt") (2 found, 1 unreadable, 1 not zip expected)"

# --- sparse-10g: a shell in the middle of 10 GiB of holes -------------------
name=sparse-10g; app=$(new_app $name); tree="$work/$name/tree"; mkdir -p "$tree"
truncate -s 10G "$tree/upload.bin"
printf '%s' "$php_shell" | dd of="$tree/upload.bin" bs=1 seek=$((5 << 30)) conv=notrunc status=none
run_kx $name "$app" -- "$tree"
report $name "$app"
echo "             $(not_scanned_in "$work/$name/out.txt") (1 found, 1 scanned in part expected)"
rm -f "$tree/upload.bin"

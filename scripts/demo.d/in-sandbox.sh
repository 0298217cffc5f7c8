#!/usr/bin/env bash
# The body of scripts/demo, which runs it inside scripts/sandbox: three
# pidwarden passes, then one pcapcycle run with its captures shortened, on
# the sandbox's stand-in host. The timeout beside this file goes first on
# the tree owner's PATH, in /usr/local/bin, to show each capture as it
# starts.
set -uo pipefail
if [[ $(findmnt -n -o SOURCE /home 2>/dev/null) != sandbox ]]; then
  echo "$0: runs inside scripts/sandbox only; run scripts/demo" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

alarm=/var/www/Tormic/gridFeed/csv/service_alarm.csv
export SERVICE_LOG=/run/service.log
if [[ -t 1 ]]; then bold=$(printf "\033[1m"); plain=$(printf "\033[0m"); else bold=; plain=; fi
say() { printf "\n%s== %s%s\n" "$bold" "$*" "$plain"; }
pass() {
  say "$1"
  echo "\$ pidwarden"
  pidwarden
  echo "(exit status $?)"
  echo "\$ cat $alarm"
  cat "$alarm"
}

pass "pass 1: nothing runs yet, so the stand-in service starts all five"
sleep 1
pass "pass 2: all five are up; nothing is printed or started"
say "mysql dies hard (kill -9) and leaves its pid file behind"
kill -9 "$(cat /var/run/mysqld/mysqld.pid)"
echo "/var/run/mysqld/mysqld.pid still says $(cat /var/run/mysqld/mysqld.pid)"
sleep 1
pass "pass 3: the stale pid file is seen for what it is, and mysql is started again"

captures=/home/dunak/diagnos/wireshark/pcap_files
archives=/home/dunak/diagnos/wireshark/tar_files
export CAPTURE_SECONDS=${CAPTURE_SECONDS:-2}
# Counted by the captures' own stand-in, which runs as the tree's owner.
: > /run/demo-captures; chown dunak /run/demo-captures
# The captures run with the tree owner's login environment, PATH included:
# the demo's stand-in goes where that PATH finds it first, before the
# sandbox's own, and the length of a capture into the sandbox's settings.
mv /usr/local/bin/timeout /usr/local/bin/sandbox-timeout
cp "$here/timeout" /usr/local/bin/timeout
echo "CAPTURE_SECONDS=$CAPTURE_SECONDS" > /run/standins.env
say "pcapcycle: twelve captures of the traffic on the loopback, shortened from an hour to $CAPTURE_SECONDS s each"
cat <<TEXT
This takes about $((12 * CAPTURE_SECONDS + 2)) seconds: twelve captures of $CAPTURE_SECONDS s, one after the
other, then the archive. The sandbox is laid out as the README's "Before
you install" says: dunak owns /home/dunak and everything below it, so every
command runs as dunak, and the captures and the archive are his. What the
run prints is what a real host's run prints (apart from the "capture K of 12
started" lines, from the demo's own stand-in timeout):
  on standard error (under cron, /var/log/pcapcycle.log): for each capture,
    tcpdump's "data link type" and "listening on any" lines as it starts and
    its three counts (captured, received by filter, dropped by kernel) as
    timeout stops it; then tar's "Removing leading \`/' from member names";
  on standard output (under cron, /dev/null): tar's list of what it packs.
TEXT
echo "an older archive" > "$archives/wireshark_1000000000.tar.gz"
touch -d "8 days ago" "$archives/wireshark_1000000000.tar.gz"
echo "\$ ls -l $archives"
ls -l "$archives"
(while :; do echo ping > /dev/udp/127.0.0.1/9; sleep 0.01; done) &
traffic=$!
echo "\$ pcapcycle"
start=$SECONDS
pcapcycle
echo "(exit status $? after $((SECONDS - start)) s)"
{ kill "$traffic"; wait "$traffic"; } 2>/dev/null

say "left in $captures"
ls -l "$captures"
say "left in $archives (the eight-day-old archive is pruned)"
ls -l "$archives"
made=("$archives"/wireshark_*.tar.gz)
archive=${made[-1]}
say "what the first capture in the archive holds"
mkdir /run/x && tar -xjf "$archive" -C /run/x 2>/dev/null
held=("/run/x$captures"/*.pcap)
first=${held[0]}
tcpdump -r "$first" 2>/dev/null | head -3
echo "... $(tcpdump -r "$first" 2>/dev/null | wc -l) packets in $(basename "$first")"

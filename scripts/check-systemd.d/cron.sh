#!/usr/bin/env bash
# The cron file under a real cron, run by scripts/check-systemd inside its
# cron container (never on the host): cron alone, without systemd, as on the
# hosts the file is for. The package is installed, the README's layout made
# and the cron file copied to /etc/cron.d as the README says. At first the
# host has none of the five services but mysql, whose init script's start
# fails: service(8) starts none, four are not on this host, and the first
# pass exits 69 for mysql. Then corvane's init script starts its daemon
# with a plain "&" and grafana-server's start hangs, and the copy's time
# limit for a pass is cut from ten minutes to five seconds: the second pass
# is ended, the daemon lives on, the hung start goes, and the third pass
# runs. Captures last six seconds: a run (about 75 s) then spans a full
# minute, whose try flock must turn away without a word. Last, logrotate
# rotates both logs while a run writes its own: no line is lost.
set -uo pipefail
# shellcheck source=scripts/check-systemd.d/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

pidwarden_log=/var/log/pidwarden.log
pcapcycle_log=/var/log/pcapcycle.log
# Each log whole: logrotate renames it, during the first run, to NAME.1.
pidwarden_lines() { cat "$pidwarden_log.1" "$pidwarden_log" 2> /dev/null; }
pcapcycle_lines() { cat "$pcapcycle_log.1" "$pcapcycle_log" 2> /dev/null; }
cron_file=/etc/cron.d/portal-maintenance

echo "== setup: the package, the README's layout, the cron file in /etc/cron.d"
# shellcheck disable=SC2119 # none of the five kept
replace_host_services
install_package
readme_layout
shorten_captures 6
traffic < /dev/null > /dev/null 2>&1 &
cp /usr/share/doc/portal-maintenance/examples/portal-maintenance /etc/cron.d/
sed "s/@NAME@/mysql/" "$here/init-script" > /etc/init.d/mysql
chmod 0755 /etc/init.d/mysql
mkdir -p /run/portal-test
touch /run/portal-test/fail-mysql

# epoch "2026-12-18 19:32:29": seconds since the epoch.
epoch() { date -d "$1" +%s; }
# A pass's last line in the log: the time and its exit status (every pass
# here ends other than 0).
status_line='^[0-9-]+ [0-9:]+ pidwarden: exit status '
passes_ended() { pidwarden_lines | grep -cE "$status_line" || true; }
# pass N: the Nth pass of the pidwarden log, up to its status line.
pass() {
  pidwarden_lines | awk -v n="$1" -v end="$status_line" 'pass == n - 1 { print } $0 ~ end { pass++ }'
}
# pass_stamp N: the time stamp of the Nth pass's first console line.
pass_stamp() {
  pass "$1" | sed -nE 's/^[A-Za-z-]+ service restart at -+ ([0-9]+) $/\1/p' | head -n 1
}
# pass_status_time N: the time in the Nth pass's status line.
pass_status_time() {
  pass "$1" | sed -nE 's/^([0-9-]+ [0-9:]+) pidwarden: exit status .*/\1/p'
}
at_least_passes() { [[ $(passes_ended) -ge $1 ]]; }
three_passes_and_a_run() { at_least_passes 3 && pcapcycle_lines | grep -q 'pcapcycle: run ended'; }
# console_line NAME: a pass's line for a start of NAME, as the log holds it.
console_line() {
  printf '%s service restart at %s T \n' "$1" "$(printf -- '-%.0s' $(seq $((54 - ${#1}))))"
}
waited_too_long() {
  not_ok "cron ran the file's lines: $1" \
    "pidwarden's log: $(pidwarden_lines | wc -l) lines, $(passes_ended) passes" \
    "pcapcycle's log: $(pcapcycle_lines | tail -n 3)"
  finish
}

echo "== waiting for cron: a pass at the next full minute (up to 75 s)"
wait_for 75 at_least_passes 1 || waited_too_long "a pass within 75 s"

# logrotate, as its daily run does once the week is over, while the first
# recording run, started with the first pass, writes its log: that run goes
# on writing into the renamed log to its end (the checks below read both
# names), the next pass writes a new one.
echo "== logrotate during the first recording run"
wait_for 60 grep -q 'pcapcycle: run started' "$pcapcycle_log" || waited_too_long "a recording run with the first pass"
logrotate -f -s /tmp/logrotate.state /etc/logrotate.d/portal-maintenance

echo "== corvane's init script starts its daemon with a plain &, grafana-server's start hangs, a pass may last 5 s"
for name in corvane grafana-server; do
  sed "s/@NAME@/$name/" "$here/init-script" > "/etc/init.d/$name"
  chmod 0755 "/etc/init.d/$name"
done
mkdir -p /run/portal-test
touch /run/portal-test/plain-corvane /run/portal-test/hang-grafana-server
# cron reads the file again at the next full minute, as it changed.
sed -i 's/timeout -k 1m 10m /timeout -k 1m 5s /' "$cron_file"
grep -q 'timeout -k 1m 5s ' "$cron_file" || not_ok "the cron file's pidwarden line has timeout -k 1m 10m"

echo "== the second pass, at the next full minute, ended after 5 s (up to 130 s)"
wait_for 130 at_least_passes 2 || waited_too_long "a second pass within 130 s"
corvane_pid=$(cat /run/corvane.pid 2> /dev/null)
hung_session=$(cat /run/portal-test/grafana-server.session 2> /dev/null)
left=$(if [[ -n $hung_session ]]; then pgrep -s "$hung_session" -a; fi)
expect "cron: a pass ended by its time limit in a hung start: the hung start's processes are gone, the daemon an earlier start left runs on" \
  "$(if [[ -n $corvane_pid ]] && kill -0 "$corvane_pid" 2> /dev/null; then
       echo "corvane's daemon, started with a plain & in this pass, runs"
     else
       echo "corvane's daemon (${corvane_pid:-no pid file}) is gone"
     fi
     if [[ -z $hung_session ]]; then
       echo "grafana-server's start did not run"
     elif [[ -z $left ]]; then
       echo "no process of grafana-server's hung start is left"
     else
       echo "left of grafana-server's hung start (session $hung_session):"
       echo "$left"
     fi
     pass 2 | grep -E 'service restart at|pidwarden: exit status' | stamps)" <<EOF
corvane's daemon, started with a plain & in this pass, runs
no process of grafana-server's hung start is left
$(for name in corvane corvaneFast influxdb grafana-server; do console_line "$name"; done)
D pidwarden: exit status 124
EOF
rm /run/portal-test/hang-grafana-server

echo "== waiting for the third pass and the whole recording run (up to 2 min)"
wait_for 120 three_passes_and_a_run || waited_too_long "three passes and a whole recording run"

# not_here NAME: what a pass logs for a service the host does not have.
not_here() {
  console_line "$1"
  echo "$1: unrecognized service"
  echo "pidwarden: service $1 start: exit status 1; no /etc/init.d/$1: not on this host, so no failed start"
}
mysql_fails="$(console_line mysql)
Starting mysql.
mysql failed!
pidwarden: service mysql start: exit status 1"
expect "cron: the first pass's output, its starts of services not on this host and mysql's failed one, then a line with the time and its exit status" \
  "$(pass 1 | stamps)" <<EOF
$(for name in corvane corvaneFast influxdb grafana-server; do not_here "$name"; done)
$mysql_fails
D pidwarden: exit status 69
EOF

expect "cron: the pass after the one ended runs: corvane's daemon up, grafana-server started now" \
  "$(pass 3 | stamps)" <<EOF
$(for name in corvaneFast influxdb; do not_here "$name"; done)
$(console_line grafana-server)
Starting grafana-server.
$mysql_fails
D pidwarden: exit status 69
EOF

# The times: each status line within seconds of its pass's console lines
# (the second pass's after its 5 s limit), the passes a minute apart.
timing=()
for n in 1 2 3; do
  stamp=$(pass_stamp "$n")
  status_time=$(pass_status_time "$n")
  [[ -n $stamp && -n $status_time ]] || continue
  gap=$(($(epoch "$status_time") - stamp))
  if [[ $n -eq 2 ]]; then
    [[ $gap -ge 5 && $gap -le 20 ]] && timing+=("pass 2: its line comes 5 to 20 s after the pass began")
  else
    [[ $gap -ge 0 && $gap -le 5 ]] && timing+=("pass $n: its line's time is the pass's")
  fi
done
for n in 1 2; do
  gap=$(($(pass_stamp $((n + 1))) - $(pass_stamp "$n")))
  # Each pass may start a few seconds late on a busy machine.
  [[ $gap -ge 55 && $gap -le 65 ]] && timing+=("passes $n and $((n + 1)) a minute apart")
done
expect "cron: the time in each status line is the pass's, and the passes come a minute apart" \
  "$(printf '%s\n' "${timing[@]}")" <<'EOF'
pass 1: its line's time is the pass's
pass 2: its line comes 5 to 20 s after the pass began
pass 3: its line's time is the pass's
passes 1 and 2 a minute apart
passes 2 and 3 a minute apart
EOF

expect "logrotate: the run in progress wrote into its renamed log to its end; the passes after it and the next run into new ones" \
  "$(echo "$pcapcycle_log.1: $(grep -c 'run started' "$pcapcycle_log.1") run started, $(grep -c 'run ended' "$pcapcycle_log.1") ended"
     echo "$pcapcycle_log: $(grep -c 'run started' "$pcapcycle_log") run started"
     echo "$pidwarden_log.1: $(grep -cE "$status_line" "$pidwarden_log.1") pass; $pidwarden_log: $(grep -cE "$status_line" "$pidwarden_log") passes")" <<EOF
$pcapcycle_log.1: 1 run started, 1 ended
$pcapcycle_log: 1 run started
$pidwarden_log.1: 1 pass; $pidwarden_log: 2 passes
EOF

# The first run, from its start to its end; by now the next one has
# started, at the first full minute after.
first_run=$(pcapcycle_lines | awk '{ print } /pcapcycle: run ended/ { exit }')
expect "cron: pcapcycle's log, from the run's start to its end, and nothing from the try turned away meanwhile" \
  "$(stamps <<< "$first_run" | sed -E 's/^[0-9]+ packets/N packets/')" <<EOF
D pcapcycle: run started
$(for _ in $(seq 12); do
  echo "tcpdump: data link type LINUX_SLL2"
  echo "tcpdump: listening on any, link-type LINUX_SLL2 (Linux cooked v2), snapshot length 262144 bytes"
  echo "N packets captured"
  echo "N packets received by filter"
  echo "N packets dropped by kernel"
done)
tar: Removing leading \`/' from member names
tar: Removing leading \`/' from hard link targets
D pcapcycle: run ended, exit status 0
EOF

started=$(sed -nE 's/^([0-9-]+ [0-9:]+) pcapcycle: run started$/\1/p' <<< "$first_run")
ended=$(sed -nE 's/^([0-9-]+ [0-9:]+) pcapcycle: run ended, .*/\1/p' <<< "$first_run")
next=$(pcapcycle_lines | sed -nE 's/^([0-9-]+ [0-9:]+) pcapcycle: run started$/\1/p' | sed -n 2p)
timing=()
[[ -n $started && $(date -d "$started" +%S) -le 5 ]] && timing+=("started at a full minute")
[[ -n $started && -n $ended && $(($(epoch "$ended") - $(epoch "$started"))) -ge 72 ]] &&
  timing+=("ended after its twelve 6-second captures, past the next full minute")
if [[ -n $ended && -n $next ]]; then
  gap=$(($(epoch "$next") - $(epoch "$ended")))
  [[ $(date -d "$next" +%S) -le 5 && $gap -ge 0 && $gap -le 65 ]] &&
    timing+=("the next run started at the first full minute after it ended")
fi
expect "cron: the run started at a full minute and lasted past the next one; the next run followed within a minute" \
  "$(printf '%s\n' "${timing[@]}")" <<'EOF'
started at a full minute
ended after its twelve 6-second captures, past the next full minute
the next run started at the first full minute after it ended
EOF

# Mode 0640 under cron too: the owner's commands get the umask 0027, not
# cron's 0022.
archive=$(compgen -G "$archives/*.tar.gz" | head -n 1)
mapfile -t archived < <(tar -tjf "$archive" | grep '\.pcap$')
left=0
for member in "${archived[@]}"; do
  [[ ! -e /$member ]] || left=$((left + 1))
done
expect "cron: the run's archive holds its twelve captures and belongs to the tree's owner; the captures are gone" \
  "$(owners_and_modes "$archive"
     echo "archived: ${#archived[@]} captures"
     echo "of those, left in $captures/: $left")" <<EOF
1 dunak 640
archived: 12 captures
of those, left in $captures/: 0
EOF

# The second rotation, a week later: the renamed log of the first run,
# whole, is compressed now, and no sooner.
echo "== logrotate again"
logrotate -f -s /tmp/logrotate.state /etc/logrotate.d/portal-maintenance
expect "logrotate: the first run's log, renamed as it ran, compressed whole at the next rotation" \
  "$(zcat "$pcapcycle_log.2.gz" | awk '{ print } /pcapcycle: run ended/ { exit }' | diff - <(echo "$first_run") > /dev/null &&
     echo "$pcapcycle_log.2.gz: the first run, whole"
   (cd /var/log && compgen -G 'pcapcycle.log*'; compgen -G 'pidwarden.log*') | sort)" <<'EOF'
/var/log/pcapcycle.log.2.gz: the first run, whole
pcapcycle.log
pcapcycle.log.1
pcapcycle.log.2.gz
pidwarden.log
pidwarden.log.1
pidwarden.log.2.gz
EOF

finish

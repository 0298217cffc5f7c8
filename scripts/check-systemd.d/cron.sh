#!/usr/bin/env bash
# The cron file under a real cron, run by scripts/check-systemd inside its
# cron container (never on the host): cron alone, without systemd, as on the
# hosts the file is for. The package is installed, the README's layout made
# and the cron file copied to /etc/cron.d as the README says. No init script
# of the five services is there, so service(8) starts none and every pass
# exits 69. Captures last six seconds: a run (about 75 s) then spans a full
# minute, whose try flock must turn away without a word.
set -uo pipefail
# shellcheck source=scripts/check-systemd.d/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

pidwarden_log=/var/log/pidwarden.log
pcapcycle_log=/var/log/pcapcycle.log

echo "== setup: the package, the README's layout, the cron file in /etc/cron.d"
install_package
readme_layout
shorten_captures 6
traffic < /dev/null > /dev/null 2>&1 &
cp /usr/share/doc/portal-maintenance/examples/portal-maintenance /etc/cron.d/

# epoch "2026-12-18 19:32:29": seconds since the epoch.
epoch() { date -d "$1" +%s; }
# passes N: the first N passes of the pidwarden log, each from its first
# console line on.
passes() {
  awk -v n="$1" '/^corvane service restart at/ { pass++ } pass >= 1 && pass <= n' "$pidwarden_log"
}
two_passes_and_a_run() {
  [[ $(grep -c '^corvane service restart at' "$pidwarden_log") -ge 2 ]] &&
    grep -q 'pcapcycle: run ended' "$pcapcycle_log"
}

echo "== waiting for cron: passes at two full minutes, and a whole recording run (up to 3 min)"
if ! wait_for 200 two_passes_and_a_run; then
  not_ok "cron ran the file's lines: two passes and a whole recording run within 200 s" \
    "pidwarden's log: $(wc -l < "$pidwarden_log" 2> /dev/null || echo none) lines" \
    "pcapcycle's log: $(tail -n 3 "$pcapcycle_log" 2> /dev/null || echo none)"
  finish
fi

expect "cron: each pass's output, its failed starts, then a line with the time and its exit status" \
  "$(passes 2 | stamps)" <<EOF
$(for _ in 1 2; do
  for name in corvane corvaneFast influxdb grafana-server mysql; do
    printf '%s service restart at %s T \n' "$name" "$(printf -- '-%.0s' $(seq $((54 - ${#name}))))"
    echo "$name: unrecognized service"
    echo "pidwarden: service $name start: exit status 1"
  done
  echo "D pidwarden: exit status 69"
done)
EOF

# The times: each status line within seconds of its pass's console lines,
# the two passes a minute apart.
mapfile -t pass_stamps < <(passes 2 | sed -nE 's/^corvane service restart at -+ ([0-9]+) $/\1/p')
mapfile -t status_times < <(passes 2 | sed -nE 's/^([0-9-]+ [0-9:]+) pidwarden: exit status .*/\1/p')
timing=()
for i in 0 1; do
  if [[ -n ${status_times[i]:-} ]]; then
    gap=$(($(epoch "${status_times[i]}") - pass_stamps[i]))
    [[ $gap -ge 0 && $gap -le 5 ]] && timing+=("pass $((i + 1)): its line's time is the pass's")
  fi
done
gap=$((pass_stamps[1] - pass_stamps[0]))
[[ $gap -ge 58 && $gap -le 62 ]] && timing+=("the passes a minute apart")
expect "cron: the time in each status line is the pass's, and the passes come a minute apart" \
  "$(printf '%s\n' "${timing[@]}")" <<'EOF'
pass 1: its line's time is the pass's
pass 2: its line's time is the pass's
the passes a minute apart
EOF

expect "cron: pcapcycle's log, from the run's start to its end, and nothing from the try turned away meanwhile" \
  "$(stamps < "$pcapcycle_log" | sed -E 's/^[0-9]+ packets/N packets/')" <<EOF
D pcapcycle: run started
$(for i in $(seq 12); do
  echo "tcpdump: data link type LINUX_SLL2"
  echo "tcpdump: listening on any, link-type LINUX_SLL2 (Linux cooked v2), snapshot length 262144 bytes"
  echo "N packets captured"
  echo "N packets received by filter"
  echo "N packets dropped by kernel"
done)
tar: Removing leading \`/' from member names
D pcapcycle: run ended, exit status 0
EOF

started=$(sed -nE 's/^([0-9-]+ [0-9:]+) pcapcycle: run started$/\1/p' "$pcapcycle_log")
ended=$(sed -nE 's/^([0-9-]+ [0-9:]+) pcapcycle: run ended, .*/\1/p' "$pcapcycle_log")
timing=()
[[ -n $started && $(date -d "$started" +%S) -le 5 ]] && timing+=("started at a full minute")
[[ -n $started && -n $ended && $(($(epoch "$ended") - $(epoch "$started"))) -ge 72 ]] &&
  timing+=("ended after its twelve 6-second captures, past the next full minute")
expect "cron: the run started at a full minute and lasted past the next one" \
  "$(printf '%s\n' "${timing[@]}")" <<'EOF'
started at a full minute
ended after its twelve 6-second captures, past the next full minute
EOF

archive=$(compgen -G "$archives/*.tar.gz" | head -n 1)
expect "cron: the run's archive holds its twelve captures and belongs to the tree's owner; the captures are gone" \
  "$(owners_and_modes "$archive"
     echo "archived: $(tar -tjf "$archive" | grep -c '\.pcap$') captures"
     echo "captures left: $(compgen -G "$captures/*.pcap" | wc -l)")" <<'EOF'
1 dunak 644
archived: 12 captures
captures left: 0
EOF

finish

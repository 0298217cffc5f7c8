#!/usr/bin/env bash
# The package's whole life under a real systemd, run by scripts/check-systemd
# inside its booted throwaway container (never on the host), with apt as an
# operator uses it: installed; the timer and the recorder enabled; a
# recording in progress through two upgrades (the same package installed
# again), once with the timer enabled and once with it disabled; removed,
# with the cron file copied to /etc/cron.d before; then purged. What the
# maintainer scripts that dh_installsystemd wrote do at each step, and what
# cron does with the copy once the package is gone. Of the five services
# only corvane is there, an init script whose start fails: every pass of
# the timer fails, as a failed start does on the portal host.
set -uo pipefail
# shellcheck source=scripts/check-systemd.d/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

deb=$(compgen -G "$here/portal-maintenance_*.deb" | head -n 1)
units=(pidwarden.timer pidwarden.service pcapcycle.service)

# apt_get ARG...: apt-get, its output kept for a failure to show.
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" > /tmp/apt-get.log 2>&1 && return 0
  echo "apt-get $* failed:"
  tail -n 5 /tmp/apt-get.log
  return 1
}
# states: each unit's load state, unit file state and active state, one a
# line ("not-found, no unit file, inactive" once the package is removed).
states() {
  local unit file_state
  for unit in "${units[@]}"; do
    file_state=$(systemctl show --value -p UnitFileState "$unit")
    echo "$unit: $(systemctl show --value -p LoadState "$unit"), ${file_state:-no unit file}, $(systemctl show --value -p ActiveState "$unit")"
  done
}
# failed_units: those of ours that systemctl --failed lists, or "none".
failed_units() {
  local found
  found=$(systemctl --failed --plain --no-legend | awk '$1 ~ /^(pidwarden|pcapcycle)\./ { print $1 }' | paste -sd ' ')
  echo "failed units of ours: ${found:-none}"
}
# links: the links and files of ours in /etc/systemd/system, and where each
# leads, or "no link".
links() {
  local found
  found=$(find /etc/systemd/system \( -name 'pidwarden*' -o -name 'pcapcycle*' \) -printf '%p -> %l\n' | sort)
  echo "${found:-no link}"
}
# recording: what tells one recording from another: the unit's run, its
# main process, its restarts, and the capture's tcpdump.
recording() {
  show pcapcycle.service ActiveState InvocationID MainPID NRestarts
  echo "tcpdump $(pgrep -x tcpdump | paste -sd ' ')"
}
same_recording() {
  if [[ $(recording) == "$1" ]]; then
    echo "the recording goes on: the same run, main process and capture, never restarted"
  else
    echo "the recording changed:"
    diff <(echo "$1") <(recording) | grep '^[<>]'
  fi
}

echo "== install: apt install ./$(basename "$deb")"
readme_layout
# A capture outlasts every step below, so that its tcpdump tells whether
# the recording went on.
shorten_captures 600
# shellcheck disable=SC2119 # none of the five kept
replace_host_services
sed "s/@NAME@/corvane/" "$here/init-script" > /etc/init.d/corvane
chmod 0755 /etc/init.d/corvane
mkdir -p /run/portal-test
touch /run/portal-test/fail-corvane
systemctl daemon-reload
systemd-run --quiet --unit=portal-test-traffic bash -c "$(declare -f traffic); traffic"
expect "install: nothing enabled, nothing started, no link made" \
  "$(apt_get install "$deb" && echo installed; states; links)" <<'EOF'
installed
pidwarden.timer: loaded, disabled, inactive
pidwarden.service: loaded, static, inactive
pcapcycle.service: loaded, disabled, inactive
no link
EOF

echo "== the operator enables both; a recording starts"
systemctl enable --now --quiet pidwarden.timer pcapcycle.service
wait_for 60 pgrep -x tcpdump || not_ok "lifecycle: a capture starts" "$(systemctl status --no-pager pcapcycle.service | tail -n 5)"
timer_run=$(systemctl show --value -p InvocationID pidwarden.timer)
before=$(recording)

echo "== upgrade: the same package installed again, the timer enabled"
expect "upgrade, the timer enabled: the recording goes on, both stay enabled and running, the timer's run too" \
  "$(apt_get install --reinstall "$deb" && echo upgraded
     states | grep -v '^pidwarden.service'
     same_recording "$before"
     [[ $(systemctl show --value -p InvocationID pidwarden.timer) == "$timer_run" ]] && echo "the timer's run is the same")" <<'EOF'
upgraded
pidwarden.timer: loaded, enabled, active
pcapcycle.service: loaded, enabled, active
the recording goes on: the same run, main process and capture, never restarted
the timer's run is the same
EOF

echo "== upgrade: the operator disables the timer, then the same package again"
systemctl disable --now --quiet pidwarden.timer
expect "upgrade, the timer disabled: it stays disabled and stopped; the recording goes on" \
  "$(apt_get install --reinstall "$deb" && echo upgraded
     states | grep -v '^pidwarden.service'
     same_recording "$before")" <<'EOF'
upgraded
pidwarden.timer: loaded, disabled, inactive
pcapcycle.service: loaded, enabled, active
the recording goes on: the same run, main process and capture, never restarted
EOF

echo "== remove: apt remove, with the timer enabled again, a pass failed, a recording in progress and the cron file in /etc/cron.d"
systemctl enable --now --quiet pidwarden.timer
# A pass whose start fails (corvane's: exit 69) leaves pidwarden.service
# failed, as a failed start does on the portal host.
systemctl start pidwarden.service 2> /dev/null
is_failed() { [[ $(systemctl show --value -p ActiveState pidwarden.service) == failed ]]; }
wait_for 60 is_failed || not_ok "lifecycle: a pass whose start fails leaves pidwarden.service failed"
cp /usr/share/doc/portal-maintenance/examples/portal-maintenance /etc/cron.d/
recorder_run=$(systemctl show --value -p InvocationID pcapcycle.service)
# Packets in the capture's file: tcpdump has written its first block.
holds_packets() { [[ $(stat -c %s "$(compgen -G "$captures/*.pcap" | head -n 1)") -gt 24 ]]; }
wait_for 60 holds_packets
kept_captures=$(compgen -G "$captures/*.pcap")
removed_at=$(date +%s)
removed=$(apt_get remove portal-maintenance && echo removed)
removal_done=$(date +%s)
expect "remove: both units stopped, the recording as systemctl stop ends it (captures kept), nothing left running" \
  "$(echo "$removed"
     echo "dpkg: $(dpkg-query -W -f='${db:Status-Abbrev}' portal-maintenance)"
     states
     failed_units
     # What the recorder said as it stopped: its unit, and so its run's id,
     # may be gone before the journal has read the line.
     journalctl --sync
     journalctl -q -o cat SYSLOG_IDENTIFIER=pcapcycle --since "@$removed_at" | grep '^pcapcycle:'
     journalctl -q -o cat _PID=1 INVOCATION_ID="$recorder_run" | tail -n 2
     [[ $(compgen -G "$captures/*.pcap") == "$kept_captures" ]] && echo "every capture kept"
     [[ $(packets "$(head -n 1 <<< "$kept_captures")") -gt 0 ]] && echo "the capture holds packets"
     echo "processes left: $(($(pgrep -cx pcapcycle) + $(pgrep -cx tcpdump) + $(pgrep -cx pidwarden)))")" <<EOF
removed
dpkg: rc 
pidwarden.timer: not-found, no unit file, inactive
pidwarden.service: not-found, no unit file, inactive
pcapcycle.service: not-found, no unit file, inactive
failed units of ours: none
pcapcycle: stopped by SIGTERM; $kept
pcapcycle.service: Deactivated successfully.
Stopped pcapcycle.service - Record the host's traffic in twelve-hour cycles (pcapcycle).
every capture kept
the capture holds packets
processes left: 0
EOF

# Cron, started now, reads the copy and runs its lines at the next full
# minute; it logs each job's start and end and any failure (-L 7), and
# that it discards a job's output, had there been any.
echo "== after the removal: cron runs the copy's lines at the next full minute (up to 65 s)"
# Its lines are matched by cron's name: a job's process may be gone before
# the journal has learned which unit it ran in.
cron_started=$(date +%s)
systemd-run --quiet --unit=portal-test-cron /usr/sbin/cron -f -L 7
cron_lines() { journalctl -q -o cat SYSLOG_IDENTIFIER=CRON SYSLOG_IDENTIFIER=cron --since "@$cron_started"; }
cron_ran() { [[ $(cron_lines | grep -c ' END (') -ge 2 ]]; }
wait_for 65 cron_ran
journalctl --sync
expect "after the removal: the copy's lines run, do nothing, write nothing and exit 0; no pass runs" \
  "$(cron_lines | grep -E '\((root|CRON)\)' |
       grep -vE '\(CRON\) INFO \((pidfile fd|Running @reboot jobs)' |
       sed -E 's/^.*\(root\) ([A-Z]+) \( *test -x ([^ ]+) .*/root \1 test -x \2 .../' | sort
     for file in /var/log/pidwarden.log /var/log/pcapcycle.log /run/pcapcycle-cron.lock; do
       [[ -e $file ]] && echo "$file written" || echo "no $file"
     done
     echo "passes since the removal: $(journalctl -q -o cat _PID=1 UNIT=pidwarden.service --since "@$((removal_done + 1))" | wc -l)"
     links)" <<'EOF'
root CMD test -x /usr/sbin/pcapcycle ...
root CMD test -x /usr/sbin/pidwarden ...
root END test -x /usr/sbin/pcapcycle ...
root END test -x /usr/sbin/pidwarden ...
no /var/log/pidwarden.log
no /var/log/pcapcycle.log
no /run/pcapcycle-cron.lock
passes since the removal: 0
/etc/systemd/system/multi-user.target.wants/pcapcycle.service -> /lib/systemd/system/pcapcycle.service
/etc/systemd/system/timers.target.wants/pidwarden.timer -> /lib/systemd/system/pidwarden.timer
EOF
systemctl stop portal-test-cron.service

echo "== purge: apt purge"
expect "purge: nothing of the package enabled, linked or recorded; the operator's cron copy and the recordings stay" \
  "$(apt_get purge portal-maintenance && echo purged
     links
     find /etc/systemd/system -xtype l -printf '%p dangles\n' | grep -E 'pidwarden|pcapcycle'
     find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
       \( -name '*pidwarden*' -o -name '*pcapcycle*' \) -printf '%p recorded\n' 2> /dev/null
     dpkg-query -W portal-maintenance > /dev/null 2>&1 || echo "dpkg: no portal-maintenance"
     failed_units
     [[ -f /etc/cron.d/portal-maintenance ]] && echo "the cron copy stays"
     [[ $(compgen -G "$captures/*.pcap") == "$kept_captures" ]] && echo "the captures stay")" <<'EOF'
purged
no link
dpkg: no portal-maintenance
failed units of ours: none
the cron copy stays
the captures stay
EOF

finish

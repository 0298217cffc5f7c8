#!/usr/bin/env bash
# The units under a real systemd, run by scripts/check-systemd inside its
# booted throwaway container (never on the host). The package is installed
# as an operator installs it, on the README's layout (user dunak owns the
# recorder's tree); stand-in init scripts play the five services, and a
# stand-in timeout shortens each capture to two seconds. Where the host has
# MariaDB (scripts/check-systemd writes "mariadb" into watched-mysql), the
# real one plays mysql, as on the portal host, on a data directory of the
# container's own. Time limits are shortened only by drop-ins in /run,
# named where they are used.
#   units.sh [all|recorder|pidwarden]   (default all; scripts/measure-sandbox
#                                        runs one unit's checks at a time)
set -uo pipefail
# shellcheck source=scripts/check-systemd.d/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

what=${1:-all}
watched_mysql=stand-in
[[ ! -f $here/watched-mysql ]] || watched_mysql=$(< "$here/watched-mysql")
stand_ins=("${services[@]}")
[[ $watched_mysql != mariadb ]] || stand_ins=(corvane corvaneFast influxdb grafana-server)

# journal UNIT [MATCH...]: what the last run of UNIT printed (its processes'
# standard output and error, not systemd's own lines about it), or the part
# of it that the journal MATCHes select. The journal keeps no blank at the
# end of a line: pidwarden's console lines lose theirs.
journal() {
  local unit=$1
  shift
  journalctl --sync
  journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$(systemctl show --value -p InvocationID "$unit")" "$@"
}
# drop_in UNIT TEXT: a drop-in for this test, in /run, then a reload.
drop_in() {
  mkdir -p "/run/systemd/system/$1.d"
  printf '%s\n' "$2" > "/run/systemd/system/$1.d/portal-test.conf"
  systemctl daemon-reload
}
no_drop_in() {
  rm -f "/run/systemd/system/$1.d/portal-test.conf"
  systemctl daemon-reload
}
# failed_units: what systemctl --failed lists of the package's units and
# the five services' (a unit of the host's own that failed as the
# container booted is none of these checks' business).
failed_units() {
  systemctl --failed --plain --no-legend | tr -s ' ' |
    grep -E "^(pidwarden|pcapcycle|mariadb|$(IFS='|'; echo "${services[*]}"))\." || true
}
# is UNIT PROPERTY VALUE: whether UNIT's PROPERTY is VALUE now.
is() { [[ $(systemctl show --value -p "$2" "$1") == "$3" ]]; }
# processes UNIT: the command names of the processes in UNIT's control
# group, one a line.
processes() {
  ps -e -o unit=,comm= | awk -v unit="$1" '$1 == unit { print $2 }'
}

# origin UNIT: where systemd loaded UNIT from, in one line: the file, what
# it was made from, and the unit it is when UNIT is another's alias.
origin() {
  local id fragment source where
  id=$(systemctl show --value -p Id "$1")
  fragment=$(systemctl show --value -p FragmentPath "$1")
  source=$(systemctl show --value -p SourcePath "$1")
  if [[ -n $source ]]; then
    where="$source (by way of $fragment)"
  elif [[ -n $fragment ]]; then
    where=$fragment
  else
    where="nowhere ($1 is $(systemctl show --value -p LoadState "$1"))"
  fi
  [[ $id == "$1" ]] || where+=", as $id"
  echo "$where"
}

# MariaDB as the watched mysql, as Debian installs it, with two changes
# for the container: a data directory of its own, made afresh (the host's
# may be large, or in use, and is never opened), and Restart=no, so that a
# mariadbd killed stays down until pidwarden starts it (stock Debian has
# systemd restart it at once).
mariadb_setup() {
  local data=/var/lib/portal-test-mysql
  mkdir -p /etc/mysql/mariadb.conf.d
  printf '[mariadbd]\ndatadir = %s\npid-file = /run/mysqld/mysqld.pid\nsocket = /run/mysqld/mysqld.sock\n' \
    "$data" > /etc/mysql/mariadb.conf.d/99-portal-test.cnf
  if ! mariadb-install-db --user=mysql --datadir="$data" --skip-test-db \
    --auth-root-authentication-method=socket > /tmp/mariadb-install-db.log 2>&1; then
    not_ok "setup: mariadb-install-db makes the container's data directory" "$(tail -n 5 /tmp/mariadb-install-db.log)"
  fi
  # Debian's package ships mysql.service as an alias; should this host
  # have none, the link its [Install] section names.
  [[ $(systemctl show --value -p Id mysql.service) == mariadb.service ]] ||
    ln -sf /lib/systemd/system/mariadb.service /etc/systemd/system/mysql.service
  mkdir -p /run/systemd/system/mariadb.service.d
  printf '[Service]\nRestart=no\n' > /run/systemd/system/mariadb.service.d/portal-test.conf
}

setup() {
  echo "== setup: the package, the README's layout, stand-ins for ${stand_ins[*]}; mysql: $watched_mysql"
  local name loaded_from
  if [[ $watched_mysql == mariadb ]]; then
    replace_host_services mysql
    mariadb_setup
  else
    # shellcheck disable=SC2119 # none of the five kept
    replace_host_services
  fi
  install_package
  readme_layout
  shorten_captures 2
  for name in "${stand_ins[@]}"; do
    sed "s/@NAME@/$name/" "$here/init-script" > "/etc/init.d/$name"
    chmod 0755 "/etc/init.d/$name"
  done
  systemctl daemon-reload
  # What service(8) starts must be what this run means it to be; whatever
  # else won is named, and nothing more is checked.
  for name in "${stand_ins[@]}"; do
    loaded_from=$(origin "$name.service")
    if [[ $loaded_from != "/etc/init.d/$name (by way of /run/systemd/generator.late/$name.service)" ]]; then
      not_ok "setup: $name.service is the stand-in, /etc/init.d/$name" "systemd loads it from $loaded_from"
    fi
  done
  if [[ $watched_mysql == mariadb ]]; then
    loaded_from=$(origin mysql.service)
    if [[ $(systemctl show --value -p Id mysql.service) != mariadb.service ||
      $(systemctl show --value -p Restart mariadb.service) != no ]]; then
      not_ok "setup: mysql.service is MariaDB's mariadb.service, with Restart=no" \
        "systemd loads it from $loaded_from" "Restart=$(systemctl show --value -p Restart mysql.service)"
    fi
  fi
  [[ ${#failed[@]} -eq 0 ]] || finish
  systemd-run --quiet --unit=portal-test-traffic bash -c "$(declare -f traffic); traffic"
  # An active target ordered after the units keeps them loaded once they
  # have stopped, so that their last result can still be read.
  mkdir -p /run/systemd/system
  printf '[Unit]\nAfter=pcapcycle.service pidwarden.service\n' > /run/systemd/system/portal-test.target
  systemctl daemon-reload
  systemctl start portal-test.target
}

exposure_checks() {
  echo "== exposure (systemd-analyze security)"
  local unit exposure
  for unit in pcapcycle.service pidwarden.service; do
    systemd-analyze security --no-pager "$unit" | grep -F 'Overall exposure level' | sed 's/^→ */    /'
  done
  exposure=$(systemd-analyze security --no-pager pcapcycle.service |
    sed -nE 's/.*Overall exposure level for pcapcycle.service: ([0-9.]+).*/\1/p')
  if [[ -n $exposure ]] && awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }'; then
    ok "pcapcycle.service: exposure $exposure, at most 4.0"
  else
    not_ok "pcapcycle.service: exposure ${exposure:-unknown}, at most 4.0"
  fi
}

# What the stop leaves, for the run after it: the captures it kept.
kept_captures=

recorder_stop_check() {
  echo "== pcapcycle.service: a run stopped by systemctl stop"
  systemctl start pcapcycle.service
  if ! wait_for 20 compgen -G "$captures/*.pcap"; then
    not_ok "pcapcycle.service: a capture starts" "$(journal pcapcycle.service | tail -n 5)"
    systemctl stop pcapcycle.service
    return
  fi
  expect "pcapcycle.service: the capture runs in the unit's control group" \
    "$(processes pcapcycle.service | sort -u)" <<'EOF'
pcapcycle
sh
tcpdump
timeout
EOF
  # A second recorder outside the unit must see the unit's lock.
  systemd-run --quiet --unit=portal-test-second-recorder -p SuccessExitStatus=143 /usr/sbin/pcapcycle
  second_waits() {
    journalctl -q -o cat _SYSTEMD_UNIT=portal-test-second-recorder.service | grep -q waiting
  }
  wait_for 10 second_waits
  systemctl stop portal-test-second-recorder.service
  second=$(journalctl -q -o cat _SYSTEMD_UNIT=portal-test-second-recorder.service)
  expect "pcapcycle.service: holds /run/pcapcycle.lock, 0600, which a recorder outside the unit waits for" \
    "$(stat -c '%a %U' /run/pcapcycle.lock; head -n 1 <<< "$second")" <<'EOF'
600 root
pcapcycle: waiting for the running recorder to finish
EOF
  expect "pcapcycle: a recorder stopped while it waits says the captures are kept" \
    "$(tail -n +2 <<< "$second")" <<EOF
pcapcycle: stopped by SIGTERM while waiting for the running recorder; $kept
EOF
  sleep 1.5 # packets on their way into the capture
  kept_captures=$(compgen -G "$captures/*.pcap")
  systemctl stop pcapcycle.service
  expect "pcapcycle.service: systemctl stop ends the capture, keeps the captures, and leaves the unit inactive" \
    "$(show pcapcycle.service ActiveState Result ExecMainStatus
       journal pcapcycle.service | grep '^pcapcycle:'
       [[ $(compgen -G "$captures/*.pcap") == "$kept_captures" ]] && echo "every capture kept"
       echo "archives: $(find "$archives" -type f | wc -l)"
       [[ $(packets "$(head -n 1 <<< "$kept_captures")") -gt 0 ]] && echo "the first capture holds packets"
       echo "processes left: $(processes pcapcycle.service | wc -l)")" <<EOF
ActiveState=inactive
Result=success
ExecMainStatus=143
pcapcycle: stopped by SIGTERM; $kept
every capture kept
archives: 0
the first capture holds packets
processes left: 0
EOF
}

recorder_run_check() {
  echo "== pcapcycle.service: a whole run, twelve 2-second captures (about 30 s)"
  systemctl start pcapcycle.service
  # The run is over once the unit waits to start the next (Restart=always).
  if ! wait_for 90 is pcapcycle.service SubState auto-restart; then
    not_ok "pcapcycle.service: a whole run ends within 90 s" "$(journal pcapcycle.service | tail -n 5)"
    systemctl stop pcapcycle.service
    return
  fi
  systemctl stop pcapcycle.service
  local archive unpacked kept_before empty=0 file
  archive=$(compgen -G "$archives/*.tar.gz" | head -n 1)
  mkdir -p /tmp/unpacked && tar -xjf "$archive" -C /tmp/unpacked
  unpacked=(/tmp/unpacked"$captures"/*.pcap)
  kept_before=$(grep -c . <<< "$kept_captures")
  for file in "${unpacked[@]}"; do
    [[ $(packets "$file") -gt 0 ]] || empty=$((empty + 1))
  done
  # The last capture the stop ended may have held no packet yet.
  expect "pcapcycle.service: a run archives its twelve captures and those kept, removes them, and exits 0" \
    "$(show pcapcycle.service Result ExecMainStatus
       journal pcapcycle.service | grep '^pcapcycle:'
       echo "captures left: $(compgen -G "$captures/*.pcap" | wc -l)"
       echo "archived: $((${#unpacked[@]} - kept_before)) captures and those kept"
       [[ $empty -le 1 ]] && echo "all hold packets but perhaps the last one stopped")" <<'EOF'
Result=success
ExecMainStatus=0
captures left: 0
archived: 12 captures and those kept
all hold packets but perhaps the last one stopped
EOF
  expect "pcapcycle.service: in the README's layout the captures and the archive belong to the tree's owner" \
    "$(owners_and_modes "$archive"; owners_and_modes "${unpacked[@]}" |
       sed 's/^/captures, as archived: /')" <<EOF
1 dunak 640
captures, as archived: $((12 + kept_before)) dunak 640
EOF
  rm -r /tmp/unpacked "$archive"
}

# The tree owner's link to a directory of his outside the home: the unit's
# ReadWritePaths= makes writable what the link leads to as each run starts.
recorder_owners_link_check() {
  echo "== pcapcycle.service: pcap_files, the owner's link to his directory in /var (about 30 s)"
  local elsewhere=/var/lib/portal-test-pcap
  install -d -o dunak -g dunak -m 0750 "$elsewhere"
  rm -rf "$captures" "${archives:?}"/*
  setpriv --reuid=dunak --regid=dunak --init-groups ln -s "$elsewhere" "$captures"
  # The checks before have started the unit five times within the hour, as
  # many as its start limit lets through.
  systemctl reset-failed pcapcycle.service
  systemctl start pcapcycle.service
  if wait_for 90 is pcapcycle.service SubState auto-restart; then
    systemctl stop pcapcycle.service
    expect "pcapcycle.service: the owner's link to his directory elsewhere is followed: twelve captures there, archived, removed" \
      "$(show pcapcycle.service Result ExecMainStatus
         journal pcapcycle.service | grep '^pcapcycle:'
         echo "captures left there: $(compgen -G "$elsewhere/*.pcap" | wc -l)"
         echo "archived: $(tar -tjf "$(compgen -G "$archives/*.tar.gz" | head -n 1)" | grep -c '\.pcap$')")" <<'EOF'
Result=success
ExecMainStatus=0
captures left there: 0
archived: 12
EOF
  else
    not_ok "pcapcycle.service: a run through the owner's link ends within 90 s" "$(journal pcapcycle.service | tail -n 5)"
    systemctl stop pcapcycle.service
  fi
  rm "$captures"
  install -d -o dunak -g dunak -m 0750 "$captures"
  rm -rf "$elsewhere" "${archives:?}"/*
}

# A tree that root alone owns: tcpdump runs as root, hands each capture to
# user tcpdump and drops to that user.
recorder_root_tree_check() {
  echo "== pcapcycle.service: a tree that root alone owns"
  chown -R root:root /home/dunak
  systemctl start pcapcycle.service
  local first
  # The first capture is whole once the second has begun.
  if wait_for 20 sh -c "[ \$(ls $captures | wc -l) -ge 2 ]"; then
    first=$(compgen -G "$captures/*.pcap" | head -n 1)
    expect "pcapcycle.service: with a tree of root's alone, tcpdump runs as root and hands its capture to user tcpdump" \
      "$(owners_and_modes "$first"; [[ $(packets "$first") -gt 0 ]] && echo "it holds packets")" <<'EOF'
1 tcpdump 640
it holds packets
EOF
  else
    not_ok "pcapcycle.service: with a tree of root's alone, captures begin" "$(journal pcapcycle.service | tail -n 5)"
  fi
  systemctl stop pcapcycle.service
  rm -f "$captures"/*.pcap
  chown -R dunak:dunak /home/dunak
}

# SIGTERM to pcapcycle alone, as `kill PID` sends it: pcapcycle itself must
# end the capture, whose processes run as the tree's owner (under
# `systemctl stop` systemd signals them all). Captures of 30 s here, so that
# one that pcapcycle could not end would still be running.
recorder_main_kill_check() {
  echo "== pcapcycle.service: SIGTERM to pcapcycle alone (systemctl kill --kill-who=main)"
  echo 30 > "$here/capture-seconds"
  systemctl start pcapcycle.service
  if wait_for 20 compgen -G "$captures/*.pcap"; then
    sleep 1
    systemctl kill --kill-who=main --signal=SIGTERM pcapcycle.service
    # The run is over once the unit waits to start the next (Restart=always).
    wait_for 5 is pcapcycle.service SubState auto-restart
    # tcpdump's count comes as it closes its file, which pcapcycle waits for
    # before it says it stopped; systemd would end a capture left behind,
    # but only once pcapcycle had gone.
    expect "pcapcycle.service: SIGTERM to pcapcycle alone ends its capture at once and waits for it, the captures kept" \
      "$(show pcapcycle.service SubState ExecMainStatus
         journal pcapcycle.service | grep -E '^pcapcycle:|packets captured$' | sed -E 's/^[0-9]+ /N /'
         echo "processes left: $(processes pcapcycle.service | wc -l)"
         echo "captures: $(compgen -G "$captures/*.pcap" | wc -l)")" <<EOF
SubState=auto-restart
ExecMainStatus=143
N packets captured
pcapcycle: stopped by SIGTERM; $kept
processes left: 0
captures: 1
EOF
  else
    not_ok "pcapcycle.service: a capture starts" "$(journal pcapcycle.service | tail -n 5)"
  fi
  systemctl stop pcapcycle.service
  rm -f "$captures"/*.pcap
  echo 2 > "$here/capture-seconds"
}

# An archive that fails after writing part of itself: pcapcycle removes it
# from the tree's owner's directory. The owner's commands get a PATH of
# pcapcycle's own, not the unit's, so the stand-ins go where that PATH looks
# first, the container's own /usr/local/bin, in place of the shortening
# timeout for this check: captures that write their file at once, a tar that
# writes a little and exits 2.
recorder_failed_archive_check() {
  echo "== pcapcycle.service: a failed archive"
  local tools=/usr/local/bin
  cat > "$tools/timeout" <<'EOF'
#!/bin/sh
for last; do :; done
echo capture > "$last"
EOF
  cat > "$tools/tar" <<'EOF'
#!/bin/sh
echo part > "$2"
exit 2
EOF
  chmod 0755 "$tools/timeout" "$tools/tar"
  systemctl start pcapcycle.service
  if wait_for 20 is pcapcycle.service SubState auto-restart; then
    systemctl stop pcapcycle.service
    expect "pcapcycle.service: a failed archive is removed from the owner's directory, the captures kept" \
      "$(show pcapcycle.service ExecMainStatus
         journal pcapcycle.service | grep -E '^pcapcycle: (archive|removed)' | stamps
         echo "archives: $(find "$archives" -type f | wc -l)"
         compgen -G "$captures/*.pcap" > /dev/null && echo "captures kept")" <<EOF
ExecMainStatus=2
pcapcycle: archive failed: exit status 2; $kept
pcapcycle: removed the incomplete archive $archives/wireshark_T.tar.gz
archives: 0
captures kept
EOF
  else
    not_ok "pcapcycle.service: a run with a failing archive ends within 20 s" "$(journal pcapcycle.service | tail -n 5)"
    systemctl stop pcapcycle.service
  fi
  rm -f "$tools/tar" "$captures"/*.pcap
  # The shortening stand-in back in its place.
  install -m 0755 "$here/timeout" "$tools/timeout"
}

recorder_start_limit_check() {
  echo "== pcapcycle.service: a recorder that cannot capture (no tcpdump), restarted a second after each run"
  local i
  # Found before the real one on pcapcycle's own PATH, and as missing; the
  # container's own /usr/local/bin.
  printf '#!/bin/sh\necho "tcpdump: not found" >&2\nexit 127\n' > /usr/local/bin/tcpdump
  chmod 0755 /usr/local/bin/tcpdump
  touch "$here/no-tcpdump"
  systemctl reset-failed pcapcycle.service
  systemctl start pcapcycle.service
  if wait_for 60 is pcapcycle.service ActiveState failed; then
    expect "pcapcycle.service: five runs that capture nothing reach the start limit and show in systemctl --failed" \
      "$(show pcapcycle.service ActiveState ExecMainStatus
         echo "runs: $(find "$archives" -type f -newer "$here/no-tcpdump" | wc -l)"
         journalctl -q -o cat _PID=1 UNIT=pcapcycle.service | grep -F 'repeated too quickly'
         failed_units)" <<'EOF'
ActiveState=failed
ExecMainStatus=69
runs: 5
pcapcycle.service: Start request repeated too quickly.
pcapcycle.service loaded failed failed Record the host's traffic in twelve-hour cycles (pcapcycle)
EOF
    # How long each took, a tenth of a second or so on a busy machine, as S.
    expect "pcapcycle.service: each run names its twelve failed captures in the journal" \
      "$(journal pcapcycle.service | grep '^pcapcycle:' | stamps | sed -E 's/ after [0-9.]+ s:/ after S s:/')" <<EOF
$(for i in $(seq 12); do
  echo "pcapcycle: capture $i of 12 ($captures/wireshark_T.pcap) failed after S s: exit status 127; no capture file"
done)
pcapcycle: no capture file to remove in $captures/
EOF
  else
    not_ok "pcapcycle.service: runs that capture nothing reach the start limit within 60 s" \
      "$(show pcapcycle.service ActiveState Result NRestarts)"
  fi
  rm -f /usr/local/bin/tcpdump
  systemctl reset-failed pcapcycle.service
}

# first_pass: the invocation id of pidwarden.service's first run.
first_pass() {
  journalctl -q -o export _PID=1 UNIT=pidwarden.service | sed -n 's/^INVOCATION_ID=//p' | head -n 1
}
first_pass_over() {
  journalctl -q -o cat _PID=1 INVOCATION_ID="$(first_pass)" | grep -qE '^(Finished|Failed to start) pidwarden'
}

# The unit that mysql's start runs in: the stand-in's own, or the one
# mysql.service is an alias of.
mysql_unit=mysql.service
[[ $watched_mysql != mariadb ]] || mysql_unit=mariadb.service
# start_cgroup NAME: the control group NAME's start ran in: the stand-in
# notes its own; MariaDB's is mariadbd's, as its pid file names it.
start_cgroup() {
  if [[ $1 == mysql && $watched_mysql == mariadb ]]; then
    grep -h '^0::' "/proc/$(< /run/mysqld/mysqld.pid)/cgroup"
  else
    grep -h '^0::' "/run/portal-test/$1.cgroup"
  fi
}

# first_pass_check SECONDS WHO: the first pass, by WHO, within SECONDS, finds
# the five down and starts them, each in a unit of its own.
first_pass_check() {
  local id output second name
  if ! wait_for "$1" first_pass_over; then
    not_ok "pidwarden.service: a first pass by $2 within $1 s" \
      "$(systemctl list-timers --all --no-pager pidwarden.timer)"
    return
  fi
  id=$(first_pass)
  output=$(journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$id")
  second=$(date -d "@$(sed -nE '1s/.* ([0-9]{10})$/\1/p' <<< "$output")" +%S)
  expect "pidwarden.service: the first pass, by $2, starts the five services that are down" \
    "$([[ $2 != pidwarden.timer || $second == 0[01] ]] && echo "at a full minute, or not by the timer"
       stamps <<< "$output"
       journalctl -q -o cat _PID=1 INVOCATION_ID="$id" | tail -n 1)" <<'EOF'
at a full minute, or not by the timer
corvane service restart at ----------------------------------------------- T
corvaneFast service restart at ------------------------------------------- T
influxdb service restart at ---------------------------------------------- T
grafana-server service restart at ---------------------------------------- T
mysql service restart at ------------------------------------------------- T
Finished pidwarden.service - Start the portal host's services that are down (one pidwarden pass).
EOF
  # The premise of pidwarden.service's sandbox: service(8) hands each start
  # to systemd, which runs the init script in a unit of its own.
  expect "pidwarden.service: each start runs in the service's own unit, not in pidwarden's" \
    "$(for name in "${services[@]}"; do start_cgroup "$name"; done)" <<EOF
0::/system.slice/corvane.service
0::/system.slice/corvaneFast.service
0::/system.slice/influxdb.service
0::/system.slice/grafana-server.service
0::/system.slice/$mysql_unit
EOF
}

pidwarden_up_check() {
  echo "== pidwarden.service: a pass with the five up"
  systemctl start pidwarden.service
  expect "pidwarden.service: all five up: five 0 rows the web user reads, nothing printed, success" \
    "$(show pidwarden.service Result ExecMainStatus; journal pidwarden.service
       cut -d, -f2 "$alarm" | tr -d '\n'; echo
       runuser -u www-data -- cat "$alarm" > /dev/null && echo "the web user reads it")" <<'EOF'
Result=success
ExecMainStatus=0
value00000
the web user reads it
EOF
}

# Pid files that a service account made links: the pass must see what the
# host has at their other end.
pidwarden_links_check() {
  echo "== pidwarden.service: pid files that are links, into /tmp and to a device"
  mv /run/corvane.pid /tmp/corvane.pid
  ln -s /tmp/corvane.pid /run/corvane.pid
  systemctl stop grafana-server.service
  ln -sf /dev/net/tun /run/grafana-server.pid
  systemctl start pidwarden.service
  expect "pidwarden.service: a link to a live pid file in /tmp, or to a device, counts as running" \
    "$(show pidwarden.service Result ExecMainStatus; journal pidwarden.service | stamps
       cut -d, -f2 "$alarm" | tr -d '\n')" <<'EOF'
Result=success
ExecMainStatus=0
value00000
EOF
  rm /run/corvane.pid /run/grafana-server.pid
  mv /tmp/corvane.pid /run/corvane.pid
  systemctl start grafana-server.service
}

pidwarden_hang_check() {
  echo "== pidwarden.service: a start that hangs, with TimeoutStartSec=3s"
  systemctl stop grafana-server.service
  touch /run/portal-test/hang-grafana-server
  drop_in pidwarden.service "[Service]
TimeoutStartSec=3s"
  systemctl start pidwarden.service 2> /dev/null
  expect "pidwarden.service: TimeoutStartSec ends the pass; it writes the remaining rows and exits 143" \
    "$(show pidwarden.service Result ExecMainStatus; journal pidwarden.service | stamps
       cut -d, -f2 "$alarm" | tr -d '\n')" <<'EOF'
Result=timeout
ExecMainStatus=143
grafana-server service restart at ---------------------------------------- T
pidwarden: service grafana-server start: killed by SIGTERM
pidwarden: stopped by SIGTERM; every service probed, none left to start
value00010
EOF
  rm /run/portal-test/hang-grafana-server
  wait_for 10 systemctl is-active grafana-server.service
  systemctl start pidwarden.service
  expect "pidwarden.service: the next pass runs (the lock is free) and finds all five up" \
    "$(show pidwarden.service Result ExecMainStatus; cut -d, -f2 "$alarm" | tr -d '\n')" <<'EOF'
Result=success
ExecMainStatus=0
value00000
EOF
  no_drop_in pidwarden.service
}

pidwarden_fail_check() {
  echo "== pidwarden.service: a pass whose starts fail"
  touch /run/portal-test/fail-corvane
  systemctl stop corvane.service influxdb.service
  rm /etc/init.d/influxdb
  systemctl daemon-reload
  systemctl start pidwarden.service 2> /dev/null
  # What the pass itself printed: systemctl, run by service(8), writes its
  # messages (the unit not found, "Job for corvane.service failed") to the
  # journal directly, and the journal tells them apart from another unit's
  # only when it reads them before systemctl has exited; not always.
  expect "pidwarden.service: a start that fails leaves the unit failed, each failure named in the journal" \
    "$(show pidwarden.service ActiveState Result ExecMainStatus
       journal pidwarden.service SYSLOG_IDENTIFIER=pidwarden | stamps
       cut -d, -f2 "$alarm" | tr -d '\n'; echo
       failed_units)" <<'EOF'
ActiveState=failed
Result=exit-code
ExecMainStatus=69
corvane service restart at ----------------------------------------------- T
pidwarden: service corvane start: exit status 1
influxdb service restart at ---------------------------------------------- T
pidwarden: service influxdb start: exit status 5
value10100
corvane.service loaded failed failed LSB: stand-in for the portal service corvane
pidwarden.service loaded failed failed Start the portal host's services that are down (one pidwarden pass)
EOF
}

# pass_after ID SECONDS: waits for a pass of pidwarden.service other than
# the one whose invocation id is ID to end, within SECONDS, and prints its
# invocation id.
pass_after() {
  local id deadline=$((SECONDS + $2))
  while [[ $SECONDS -lt $deadline ]]; do
    id=$(systemctl show --value -p InvocationID pidwarden.service)
    if [[ -n $id && $id != "$1" ]] && ! is pidwarden.service ActiveState activating; then
      echo "$id"
      return 0
    fi
    sleep 0.2
  done
  return 1
}
# pass_report ID: how the pass ID ended, what it printed, and the alarm
# file's values as it left them.
pass_report() {
  journalctl --sync
  echo "Result=$(systemctl show --value -p Result pidwarden.service)"
  journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$1" | stamps
  cut -d, -f2 "$alarm" | tr -d '\n'
  echo
}

# mysql killed hard, as the OOM killer or an operator's kill -9 would: its
# pid file stays behind, naming a process that is gone, and Restart=no
# keeps systemd from starting it again itself. The timer's next pass finds
# it down, writes 1 for it and starts it, in its own unit; the pass after
# finds it up and writes 0. The passes come every 15 s from here on (a
# drop-in), so that the two take half a minute, not two.
mysql_killed_check() {
  echo "== pidwarden.timer: mysql ($watched_mysql) killed with SIGKILL, then the timer's next two passes (every 15 s)"
  local before old_pid first second new_pid
  drop_in pidwarden.timer "[Timer]
OnCalendar=
OnCalendar=*:*:00/15"
  # The new schedule may have a time already past since the last pass: the
  # timer then starts a pass at once. The kill waits until no pass runs and
  # the next is 2 s away or more, so that no pass that looked at mysql
  # before its death is taken for the one after.
  settled() {
    local next
    next=$(systemctl show --value -p NextElapseUSecRealtime pidwarden.timer)
    [[ -n $next ]] && ! is pidwarden.service ActiveState activating &&
      [[ $(($(date -d "$next" +%s) - $(date +%s))) -ge 2 ]]
  }
  wait_for 30 settled
  old_pid=$(< /run/mysqld/mysqld.pid)
  kill -KILL "$old_pid"
  gone() { ! kill -0 "$old_pid" 2> /dev/null; }
  wait_for 10 gone
  before=$(systemctl show --value -p InvocationID pidwarden.service)
  if ! first=$(pass_after "$before" 30); then
    not_ok "pidwarden.timer: a pass within 30 s of mysql's death" \
      "$(systemctl list-timers --all --no-pager pidwarden.timer)"
    return
  fi
  new_pid=$(cat /run/mysqld/mysqld.pid 2> /dev/null)
  expect "pidwarden.timer: the pass after mysql's SIGKILL writes 1 for it and starts it, in $mysql_unit" \
    "$(pass_report "$first"
       if [[ -n $new_pid && $new_pid != "$old_pid" ]] && kill -0 "$new_pid" 2> /dev/null; then
         echo "mysql runs again, a new process, in $(grep -h '^0::' "/proc/$new_pid/cgroup")"
       else
         echo "mysql does not run: its pid file names ${new_pid:-nothing}"
       fi)" <<EOF
Result=success
mysql service restart at ------------------------------------------------- T
value00001
mysql runs again, a new process, in 0::/system.slice/$mysql_unit
EOF
  if second=$(pass_after "$first" 30); then
    expect "pidwarden.timer: the pass after that finds mysql up and writes 0" "$(pass_report "$second")" <<'EOF'
Result=success
value00000
EOF
  else
    not_ok "pidwarden.timer: a second pass within 30 s" "$(systemctl list-timers --all --no-pager pidwarden.timer)"
  fi
}

recorder_checks() {
  # The unit starts the next run a second after the last; the checks that
  # look at a run once it has ended hold the next back meanwhile.
  drop_in pcapcycle.service "[Service]
RestartSec=5min"
  recorder_stop_check
  recorder_run_check
  recorder_main_kill_check
  recorder_failed_archive_check
  recorder_root_tree_check
  recorder_owners_link_check
  no_drop_in pcapcycle.service
  recorder_start_limit_check
}
pidwarden_checks() {
  pidwarden_up_check
  pidwarden_links_check
  pidwarden_hang_check
  pidwarden_fail_check
}

setup
case $what in
  all)
    exposure_checks
    # The timer's first pass comes at the next full minute; the recorder's
    # checks run meanwhile, and the pass is looked at after them.
    echo "== pidwarden.timer enabled (its first pass comes at the next full minute)"
    systemctl enable --now --quiet pidwarden.timer
    timer_enabled=$SECONDS
    recorder_checks
    echo "== pidwarden.timer: its first pass (at most $((60 - (SECONDS - timer_enabled))) s more)"
    first_pass_check $((75 - (SECONDS - timer_enabled))) pidwarden.timer
    if [[ $watched_mysql == mariadb ]]; then
      mysql_killed_check
    else
      # systemd makes the stand-in's unit from its init script, as for any
      # init script: RemainAfterExit=yes and no main process, so once its
      # process is killed the unit still counts as active, and a start
      # (service mysql start) starts nothing. MariaDB's own unit follows
      # mariadbd.
      echo "== mysql killed with SIGKILL: checked with MariaDB only (the stand-in's unit stays active once its process is killed)"
    fi
    systemctl disable --now --quiet pidwarden.timer
    no_drop_in pidwarden.timer
    wait_for 30 is pidwarden.service ActiveState inactive
    pidwarden_checks
    ;;
  recorder)
    recorder_checks
    ;;
  pidwarden)
    echo "== pidwarden.service: a first pass"
    systemctl start pidwarden.service
    first_pass_check 10 "systemctl start"
    pidwarden_checks
    ;;
esac
finish

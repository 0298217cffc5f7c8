#!/usr/bin/env bash
# The units under a real systemd, run by scripts/check-systemd inside its
# booted throwaway container (never on the host). The package is installed
# as an operator installs it, on the README's layout (user dunak owns the
# recorder's tree), and the five services are as a portal host has them:
# corvane with only an init script, corvaneFast with one that has a
# "# pidfile:" header (stand-ins both, which start a sleeping daemon),
# Debian's influxdb (the host's, or the package scripts/check-systemd
# downloaded), a grafana-server unit of the shape Grafana's own package
# ships (a stand-in server), and mysql: where the host has MariaDB
# (scripts/check-systemd writes "mariadb" into watched-mysql) the real one,
# as on the portal host, else an init script with a header. The real
# servers run on data directories of the container's own. A stand-in
# timeout shortens each capture to two seconds. Time limits, and the
# services' own Restart=, are changed only by drop-ins in /run, named where
# they are used.
#   units.sh [all|recorder|pidwarden]   (default all; scripts/measure-sandbox
#                                        runs one unit's checks at a time)
set -uo pipefail
# shellcheck source=scripts/check-systemd.d/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

what=${1:-all}
watched_mysql=stand-in
[[ ! -f $here/watched-mysql ]] || watched_mysql=$(< "$here/watched-mysql")
# The services played by the stand-in init script, and those of them whose
# script has a "# pidfile:" header.
init_scripts=(corvane corvaneFast)
[[ $watched_mysql == mariadb ]] || init_scripts+=(mysql)
with_header=(corvaneFast mysql)
# Where each of the five keeps its pid, for the checks.
declare -A pid_file=([corvane]=/run/corvane.pid [corvaneFast]=/run/corvaneFast.pid
  [influxdb]=/run/influxdb/influxd.pid [grafana-server]=/run/grafana-server.pid
  [mysql]=/run/mysqld/mysqld.pid)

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

# Debian's influxdb as the watched influxdb: the host's, or the package
# scripts/check-systemd downloaded, installed here as an operator installs
# it but kept from starting (a policy-rc.d for the while), so that the
# passes start it. On a data directory of the container's own, made afresh:
# the host's is never opened.
influxdb_setup() {
  local debs
  debs=$(compgen -G "$here/influxdb_*.deb")
  if [[ -n $debs ]]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
    # shellcheck disable=SC2086 # one file
    dpkg -i $debs > /tmp/influxdb-install.log 2>&1 ||
      not_ok "setup: Debian's influxdb installs" "$(tail -n 5 /tmp/influxdb-install.log)"
    rm -f /usr/sbin/policy-rc.d
  fi
  if [[ ! -f /lib/systemd/system/influxdb.service ]] || ! id influxdb > /dev/null 2>&1; then
    not_ok "setup: Debian's influxdb is here (the host's, or the package scripts/check-systemd downloads)"
    return
  fi
  rm -rf /var/lib/influxdb
  install -d -o influxdb -g influxdb -m 0755 /var/lib/influxdb
}

# grafana-server as Grafana's own package installs it (its shape, a
# stand-in server).
grafana_setup() {
  adduser --quiet --system --group --no-create-home grafana
  install -m 0755 "$here/grafana-server" /usr/sbin/grafana-server
  install -m 0644 "$here/grafana-server.default" /etc/default/grafana-server
  install -m 0644 "$here/grafana-server.service" /lib/systemd/system/grafana-server.service
  mkdir -p /usr/share/grafana
}

# init_script NAME: the stand-in init script as /etc/init.d/NAME, with a
# "# pidfile:" header for the names in with_header.
init_script() {
  sed "s/@NAME@/$1/" "$here/init-script" > "/etc/init.d/$1"
  if [[ " ${with_header[*]} " == *" $1 "* ]]; then
    sed -i "1a # pidfile: /var/run/${pid_file[$1]#/run/}" "/etc/init.d/$1"
  fi
  chmod 0755 "/etc/init.d/$1"
}

setup() {
  echo "== setup: the package, the README's layout; init scripts for ${init_scripts[*]}; Debian's influxdb; grafana-server's unit; mysql: $watched_mysql"
  local name loaded_from
  if [[ $watched_mysql == mariadb ]]; then
    replace_host_services influxdb mysql
    mariadb_setup
  else
    replace_host_services influxdb
  fi
  influxdb_setup
  grafana_setup
  install_package
  readme_layout
  shorten_captures 2
  for name in "${init_scripts[@]}"; do
    init_script "$name"
  done
  # The services' own Restart=, off: a daemon killed stays down until a
  # pass starts it.
  for name in influxdb grafana-server; do
    mkdir -p "/run/systemd/system/$name.service.d"
    printf '[Service]\nRestart=no\n' > "/run/systemd/system/$name.service.d/portal-test.conf"
  done
  systemctl daemon-reload
  # What service(8) starts must be what this run means it to be; whatever
  # else won is named, and nothing more is checked.
  for name in "${init_scripts[@]}"; do
    loaded_from=$(origin "$name.service")
    if [[ $loaded_from != "/etc/init.d/$name (by way of /run/systemd/generator.late/$name.service)" ]]; then
      not_ok "setup: $name.service is the stand-in, /etc/init.d/$name" "systemd loads it from $loaded_from"
    fi
  done
  for name in influxdb grafana-server; do
    loaded_from=$(origin "$name.service")
    if [[ $loaded_from != "/lib/systemd/system/$name.service" && $loaded_from != "/usr/lib/systemd/system/$name.service" ]] ||
      ! is "$name.service" Restart no; then
      not_ok "setup: $name.service is its package's own unit, with Restart=no" "systemd loads it from $loaded_from"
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
  # By hand the passes come seconds apart, more often than the start limit
  # lets a unit start; the timer starts one a minute.
  mkdir -p /run/systemd/system/pidwarden.service.d
  printf '[Unit]\nStartLimitIntervalSec=0\n' > /run/systemd/system/pidwarden.service.d/portal-test-by-hand.conf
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

# until_ended CONDITION...: whether CONDITION holds, or pcapcycle.service's
# run has ended (a run that failed will do nothing more worth waiting for);
# for wait_for.
until_ended() { "$@" > /dev/null 2>&1 || ! is pcapcycle.service SubState running; }
captures_at_least() { [[ $(compgen -G "$captures/*.pcap" | wc -l) -ge $1 ]]; }

recorder_stop_check() {
  echo "== pcapcycle.service: a run stopped by systemctl stop"
  systemctl start pcapcycle.service
  wait_for 60 until_ended captures_at_least 1
  if ! captures_at_least 1; then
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
  wait_for 60 second_waits
  systemctl stop portal-test-second-recorder.service
  journalctl --sync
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
  # The first capture is whole, its packets written, once the second has
  # begun; a capture may begin as the stop comes.
  wait_for 60 until_ended captures_at_least 2
  local before
  before=$(compgen -G "$captures/*.pcap")
  systemctl stop pcapcycle.service
  kept_captures=$(compgen -G "$captures/*.pcap")
  expect "pcapcycle.service: systemctl stop ends the capture, keeps the captures, and leaves the unit inactive" \
    "$(show pcapcycle.service ActiveState Result ExecMainStatus
       journal pcapcycle.service | grep '^pcapcycle:'
       [[ -z $(comm -23 <(echo "$before") <(echo "$kept_captures")) ]] && echo "every capture kept"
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
  echo "== pcapcycle.service: a whole run, twelve 2-second captures and the archive"
  # A capture is named by the second it starts in: one of this run's in
  # the second of the last one kept would take its place.
  local last
  last=$(sed -nE 's/.*wireshark_([0-9]+)\.pcap$/\1/p' <<< "$kept_captures" | sort -n | tail -n 1)
  wait_for 5 sh -c "[ \$(date +%s) -gt ${last:-0} ]"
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
  wait_for 60 until_ended captures_at_least 2
  if captures_at_least 2; then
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
  # Once tcpdump listens, it has its handlers for the stop, which tell
  # how many packets it wrote.
  listening() { journal pcapcycle.service | grep -q '^tcpdump: listening on '; }
  wait_for 60 until_ended listening
  if listening; then
    systemctl kill --kill-who=main --signal=SIGTERM pcapcycle.service
    # The run is over once the unit waits to start the next (Restart=always).
    wait_for 60 is pcapcycle.service SubState auto-restart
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
    not_ok "pcapcycle.service: a capture starts, its tcpdump listening" "$(journal pcapcycle.service | tail -n 5)"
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
  if wait_for 60 is pcapcycle.service SubState auto-restart; then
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
    not_ok "pcapcycle.service: a run with a failing archive ends within 60 s" "$(journal pcapcycle.service | tail -n 5)"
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
# init script notes its own; the others' is that of the process their pid
# file names.
start_cgroup() {
  if [[ " ${init_scripts[*]} " == *" $1 "* ]]; then
    grep -h '^0::' "/run/portal-test/$1.cgroup"
  else
    grep -h '^0::' "/proc/$(cat "${pid_file[$1]}" 2> /dev/null)/cgroup" 2> /dev/null ||
      echo "$1: no process where ${pid_file[$1]} says"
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
    "$([[ $2 != pidwarden.timer || $second == 0[0-5] ]] && echo "at a full minute, or not by the timer"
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
  # An alarm file the operator gave the web user: each new version keeps
  # its owner, group and mode (CAP_CHOWN in the unit's sandbox).
  touch "$alarm"; chown www-data:www-data "$alarm"; chmod 0640 "$alarm"
  systemctl start pidwarden.service
  expect "pidwarden.service: all five up: five 0 rows the web user reads, nothing printed, success, the file still the web user's" \
    "$(show pidwarden.service Result ExecMainStatus; journal pidwarden.service
       cut -d, -f2 "$alarm" | tr -d '\n'; echo
       runuser -u www-data -- cat "$alarm" > /dev/null && echo "the web user reads it"
       stat -c "%U:%G %a" "$alarm")" <<'EOF'
Result=success
ExecMainStatus=0
value00000
the web user reads it
www-data:www-data 640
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

# pass: one pass by hand, in pidwarden.service as the timer starts it; then
# how it ended, what it printed and the values it left in the alarm file.
pass() {
  systemctl start pidwarden.service 2> /dev/null
  show pidwarden.service Result ExecMainStatus
  journal pidwarden.service | stamps
  cut -d, -f2 "$alarm" | tr -d '\n'
  echo
}
# main_pid NAME: the main process of NAME's unit, as systemd has it.
main_pid() { systemctl show --value -p MainPID "$1.service"; }
# pids: for each of the five, the process its pid file names and its unit's
# main process.
pids() {
  local name
  for name in "${services[@]}"; do
    echo "$name $(cat "${pid_file[$name]}" 2> /dev/null) $(main_pid "$name")"
  done
}
# pids_and_units: each of the five units' processes, one a line: what
# tells one run of a service from another, whether or not its pid file is
# kept.
pids_and_units() {
  local name
  for name in "${services[@]}"; do
    echo "$name $(main_pid "$name") $(systemctl show --value -p ControlGroup "$name.service" |
      xargs -I{} cat /sys/fs/cgroup/unified{}/cgroup.procs /sys/fs/cgroup{}/cgroup.procs 2> /dev/null | sort -n | paste -sd ' ')"
  done
}
# checked: what pidwarden --check says, every pid as N, and its status.
checked() {
  local status
  pidwarden --check > /tmp/check.out 2>&1
  status=$?
  sed -E 's/pid [0-9]+/pid N/g' /tmp/check.out
  echo "status=$status"
}
# mysql's unit, as --check names it.
if [[ $watched_mysql == mariadb ]]; then
  mysql_unit_said="mysql.service = mariadb.service"
else
  mysql_unit_said="mysql.service (from /etc/init.d/mysql)"
fi
# drop_ins: the drop-ins of each of the five units, as systemctl cat shows
# them, the test's own (portal-test.conf) left out.
drop_ins() {
  local name found
  for name in "${services[@]}"; do
    found=$(systemctl cat "$name.service" 2> /dev/null | sed -nE 's|^# (/[^ ]*\.d/[^ ]*\.conf)$|\1|p' |
      grep -v '/portal-test\.conf$' | sed -E 's|^/usr/lib/|/lib/|' | paste -sd ' ')
    echo "$name.service: ${found:-no drop-in}"
  done
}

# The five up, the first pass having started them: every row 0, pass after
# pass, and nothing stopped or restarted: the same processes, each its
# unit's main one. The package's drop-ins in four of the units; MariaDB's
# needs none.
pidwarden_steady_check() {
  echo "== pidwarden.service: two passes with the five up; pidwarden --check"
  local before
  before=$(pids)
  expect "pidwarden.service: two passes with the five up write 0 for each, start nothing and leave every process as it was" \
    "$(pass; pass
       if [[ $(pids) == "$before" ]]; then
         echo "every pid the same"
       else
         echo "the processes changed:"; diff <(echo "$before") <(pids) | grep '^[<>]'
       fi
       awk '$2 == "" || $2 != $3 { print $1 ": the pid file names " ($2 == "" ? "nothing" : $2) ", its unit main pid " $3 }' <<< "$before")" <<'EOF'
Result=success
ExecMainStatus=0
value00000
Result=success
ExecMainStatus=0
value00000
every pid the same
EOF
  expect "systemctl cat: the package's drop-in in corvane's, corvaneFast's, influxdb's and grafana-server's units, none in mysql's" \
    "$(drop_ins)" <<'EOF'
corvane.service: /lib/systemd/system/corvane.service.d/pidwarden.conf
corvaneFast.service: /lib/systemd/system/corvaneFast.service.d/pidwarden.conf
influxdb.service: /lib/systemd/system/influxdb.service.d/pidwarden.conf
grafana-server.service: /lib/systemd/system/grafana-server.service.d/pidwarden.conf
mysql.service: no drop-in
EOF
  expect "pidwarden --check: each pid file names its unit's main process; they agree, status 0" "$(checked)" <<EOF
corvane: /var/run/corvane.pid: pid N, running; corvane.service (from /etc/init.d/corvane): active (running), main pid N; agree
corvaneFast: /var/run/corvaneFast.pid: pid N, running; corvaneFast.service (from /etc/init.d/corvaneFast): active (running), main pid N; agree
influxdb: /var/run/influxdb/influxd.pid: pid N, running; influxdb.service: active (running), main pid N; agree
grafana-server: /var/run/grafana-server.pid: pid N, running; grafana-server.service: active (running), main pid N; agree
mysql: /var/run/mysqld/mysqld.pid: pid N, running; $mysql_unit_said: active (running), main pid N; agree
status=0
EOF
}

# Each main process killed hard, as the OOM killer or an operator's kill -9
# would, the units' own Restart= off: --check names each as down; the next
# pass writes 1 for each and starts each, which runs again in its own
# unit; the pass after writes 0 for each.
pidwarden_killed_check() {
  echo "== pidwarden.service: the main process of each of the five killed with SIGKILL"
  local name old=() stale_or_missing=missing
  for name in "${services[@]}"; do
    old+=("$(cat "${pid_file[$name]}")")
  done
  kill -KILL "${old[@]}"
  all_down() {
    local name state
    for name in "${services[@]}"; do
      state=$(systemctl show --value -p ActiveState "$name.service")
      [[ $state == failed || $state == inactive ]] || return 1
    done
  }
  wait_for 60 all_down || not_ok "pidwarden.service: the five units go down with their killed daemons" "$(pids)"
  # mariadbd's pid file stays behind; systemd removes those its units follow
  # by PIDFile=, and the package's drop-ins theirs.
  [[ $watched_mysql != mariadb ]] || stale_or_missing="pid N, stale (no such process)"
  expect "pidwarden --check: the five killed, each unit failed, each down, status 1" "$(checked)" <<EOF
corvane: /var/run/corvane.pid: missing; corvane.service (from /etc/init.d/corvane): failed (failed), no main pid; down: the next pass starts it
corvaneFast: /var/run/corvaneFast.pid: missing; corvaneFast.service (from /etc/init.d/corvaneFast): failed (failed), no main pid; down: the next pass starts it
influxdb: /var/run/influxdb/influxd.pid: missing; influxdb.service: failed (failed), no main pid; down: the next pass starts it
grafana-server: /var/run/grafana-server.pid: missing; grafana-server.service: failed (failed), no main pid; down: the next pass starts it
mysql: /var/run/mysqld/mysqld.pid: $stale_or_missing; $mysql_unit_said: failed (failed), no main pid; down: the next pass starts it
status=1
EOF
  again() {
    local i=0 name pid
    for name in "${services[@]}"; do
      pid=$(cat "${pid_file[$name]}" 2> /dev/null)
      if [[ -n $pid && $pid != "${old[i]}" ]] && kill -0 "$pid" 2> /dev/null &&
        [[ $(main_pid "$name") == "$pid" ]]; then
        echo "$name runs again, its unit's main process, in $(grep -h '^0::' "/proc/$pid/cgroup")"
      else
        echo "$name does not run: its pid file names ${pid:-nothing}, its unit's main process is $(main_pid "$name")"
      fi
      i=$((i + 1))
    done
  }
  expect "pidwarden.service: the next pass writes 1 for each and starts each; each runs again in its own unit" \
    "$(pass; again)" <<EOF
Result=success
ExecMainStatus=0
corvane service restart at ----------------------------------------------- T
corvaneFast service restart at ------------------------------------------- T
influxdb service restart at ---------------------------------------------- T
grafana-server service restart at ---------------------------------------- T
mysql service restart at ------------------------------------------------- T
value11111
corvane runs again, its unit's main process, in 0::/system.slice/corvane.service
corvaneFast runs again, its unit's main process, in 0::/system.slice/corvaneFast.service
influxdb runs again, its unit's main process, in 0::/system.slice/influxdb.service
grafana-server runs again, its unit's main process, in 0::/system.slice/grafana-server.service
mysql runs again, its unit's main process, in 0::/system.slice/$mysql_unit
EOF
  expect "pidwarden.service: the pass after writes 0 for each; pidwarden --check: status 0" \
    "$(pass; checked | tail -n 1)" <<'EOF'
Result=success
ExecMainStatus=0
value00000
status=0
EOF
}

pidwarden_hang_check() {
  echo "== pidwarden.service: a start that hangs, with TimeoutStartSec=3s"
  systemctl stop corvane.service
  touch /run/portal-test/hang-corvane
  drop_in pidwarden.service "[Service]
TimeoutStartSec=3s"
  systemctl start pidwarden.service 2> /dev/null
  expect "pidwarden.service: TimeoutStartSec ends the pass; it writes the remaining rows and exits 143" \
    "$(show pidwarden.service Result ExecMainStatus; journal pidwarden.service | stamps
       cut -d, -f2 "$alarm" | tr -d '\n')" <<'EOF'
Result=timeout
ExecMainStatus=143
corvane service restart at ----------------------------------------------- T
pidwarden: service corvane start: killed by SIGTERM
pidwarden: stopped by SIGTERM; every service probed, none left to start
value10000
EOF
  rm /run/portal-test/hang-corvane
  wait_for 60 systemctl is-active corvane.service
  systemctl start pidwarden.service
  expect "pidwarden.service: the next pass runs (the lock is free) and finds all five up" \
    "$(show pidwarden.service Result ExecMainStatus; cut -d, -f2 "$alarm" | tr -d '\n')" <<'EOF'
Result=success
ExecMainStatus=0
value00000
EOF
  no_drop_in pidwarden.service
}

# corvane ran before the package came, and its daemon died then: its unit,
# made from the init script with RemainAfterExit=yes, is held "active
# (exited)" with nothing left of it, and systemd ignores a start of it even
# once the package's drop-in is loaded. The pass stops that unit first,
# which stops nothing that runs, then starts it; from then on the unit
# follows the daemon.
pidwarden_held_check() {
  echo "== pidwarden.service: corvane.service held active (exited), its daemon dead since before the package's drop-in"
  local old new
  mkdir -p /run/systemd/system/corvane.service.d
  ln -sf /dev/null /run/systemd/system/corvane.service.d/pidwarden.conf
  systemctl daemon-reload
  systemctl restart corvane.service
  old=$(< /run/corvane.pid)
  kill -KILL "$old"
  wait_for 60 is corvane.service SubState exited
  rm /run/systemd/system/corvane.service.d/pidwarden.conf
  systemctl daemon-reload
  service corvane start
  expect "corvane.service held active (exited): service corvane start does nothing, the drop-in loaded or not; pidwarden --check says what the next pass does" \
    "$(show corvane.service ActiveState SubState
       kill -0 "$old" 2> /dev/null || echo "corvane does not run"
       checked | grep '^corvane:')" <<'EOF'
ActiveState=active
SubState=exited
corvane does not run
corvane: /var/run/corvane.pid: pid N, stale (no such process); corvane.service (from /etc/init.d/corvane): active (exited), no main pid; down: systemd holds corvane.service active with nothing left of it, so the next pass stops the unit, then starts it
EOF
  expect "pidwarden.service: the pass stops the held unit, then starts corvane, which runs again as its unit's main process" \
    "$(pass
       new=$(cat /run/corvane.pid 2> /dev/null)
       [[ -n $new && $new != "$old" && $(main_pid corvane) == "$new" ]] && kill -0 "$new" &&
         echo "corvane runs again, its unit's main process, in $(grep -h '^0::' "/proc/$new/cgroup")")" <<'EOF'
Result=success
ExecMainStatus=0
pidwarden: corvane.service, made from /etc/init.d/corvane, is held active with nothing left of it (active, exited), and systemd would ignore its start: systemctl stop corvane.service first
corvane service restart at ----------------------------------------------- T
value10000
corvane runs again, its unit's main process, in 0::/system.slice/corvane.service
EOF
}

# Grafana run elsewhere: the host has no grafana-server.service. The row
# says 1 and the start is tried every pass, as the format has it; the pass
# says so and exits 0, so that pidwarden.service is not left failed for
# good; and such a pass writes six lines to the journal.
pidwarden_absent_check() {
  echo "== pidwarden.service: a host without grafana-server"
  local since id
  systemctl stop grafana-server.service
  mv /lib/systemd/system/grafana-server.service /tmp/grafana-server.service
  systemctl daemon-reload
  since=$(date +%s)
  expect "pidwarden.service: no grafana-server.service: its row says 1, its start is named, the pass succeeds" \
    "$(pass | grep -v '^Failed to start grafana-server.service'; failed_units)" <<'EOF'
Result=success
ExecMainStatus=0
grafana-server service restart at ---------------------------------------- T
pidwarden: service grafana-server start: exit status 5; grafana-server.service not found: not on this host, so no failed start
value00010
EOF
  id=$(systemctl show --value -p InvocationID pidwarden.service)
  journalctl --sync
  # systemctl writes its line to the journal itself, which does not always
  # learn which unit it came from: it is matched by its name.
  expect "journal: such a pass is six lines: systemd's three, the console line, systemctl's and pidwarden's" \
    "$(journalctl -q -o cat _PID=1 INVOCATION_ID="$id"
       journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$id" | grep -v '^Failed to start' | stamps
       journalctl -q -o cat SYSLOG_IDENTIFIER=systemctl --since "@$since" | grep -F grafana-server)" <<'EOF'
Starting pidwarden.service - Start the portal host's services that are down (one pidwarden pass)...
pidwarden.service: Deactivated successfully.
Finished pidwarden.service - Start the portal host's services that are down (one pidwarden pass).
grafana-server service restart at ---------------------------------------- T
pidwarden: service grafana-server start: exit status 5; grafana-server.service not found: not on this host, so no failed start
Failed to start grafana-server.service: Unit grafana-server.service not found.
EOF
}

pidwarden_fail_check() {
  echo "== pidwarden.service: a pass whose start fails, grafana-server still missing"
  touch /run/portal-test/fail-corvane
  systemctl stop corvane.service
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
grafana-server service restart at ---------------------------------------- T
pidwarden: service grafana-server start: exit status 5; grafana-server.service not found: not on this host, so no failed start
value10010
corvane.service loaded failed failed LSB: stand-in for the portal service corvane
pidwarden.service loaded failed failed Start the portal host's services that are down (one pidwarden pass)
EOF
  # The host as it was: corvane starts, grafana-server is there.
  rm /run/portal-test/fail-corvane
  mv /tmp/grafana-server.service /lib/systemd/system/grafana-server.service
  systemctl daemon-reload
  systemctl reset-failed pidwarden.service corvane.service
  systemctl start corvane.service grafana-server.service
}

# What the package leaves of the five services' units once removed:
# nothing (dh_installsystemd's postrm reloads systemd). Then the host as it
# was before the package came, the services started without its drop-ins,
# and the package installed on it as they run: every row is 0 at once,
# nothing started or restarted. Then purged: nothing of it left.
removal_check() {
  echo "== the package removed; the services restarted without it; installed again as they run; purged"
  local before
  # dpkg_do ARG...: dpkg ARGs; "done", or what failed.
  dpkg_do() {
    if dpkg "$@" > /tmp/dpkg.log 2>&1; then echo "done"; else tail -n 5 /tmp/dpkg.log; fi
  }
  expect "the package removed: none of its drop-ins left in the five units; its logrotate file stays, a conffile" \
    "$(dpkg_do -r portal-maintenance
       drop_ins
       [[ -f /etc/logrotate.d/portal-maintenance ]] && echo "/etc/logrotate.d/portal-maintenance stays")" <<'EOF'
done
corvane.service: no drop-in
corvaneFast.service: no drop-in
influxdb.service: no drop-in
grafana-server.service: no drop-in
mysql.service: no drop-in
/etc/logrotate.d/portal-maintenance stays
EOF
  systemctl restart corvane.service corvaneFast.service influxdb.service grafana-server.service
  before=$(pids_and_units)
  expect "the package installed on the services as they run: every row 0 at once, --check agrees, nothing restarted" \
    "$(dpkg_do -i "$here"/portal-maintenance_*.deb
       pass
       checked | tail -n 1
       [[ $(pids_and_units) == "$before" ]] && echo "every service the same process")" <<'EOF'
done
Result=success
ExecMainStatus=0
value00000
status=0
every service the same process
EOF
  before=$(pids)
  expect "the package purged: none of its drop-ins left, nor its logrotate file; the five run on" \
    "$(dpkg_do -P portal-maintenance
       drop_ins
       [[ -e /etc/logrotate.d/portal-maintenance ]] || echo "no /etc/logrotate.d/portal-maintenance"
       [[ $(pids) == "$before" ]] && echo "the five run on, each the same process")" <<'EOF'
done
corvane.service: no drop-in
corvaneFast.service: no drop-in
influxdb.service: no drop-in
grafana-server.service: no drop-in
mysql.service: no drop-in
no /etc/logrotate.d/portal-maintenance
the five run on, each the same process
EOF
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
  pidwarden_steady_check
  pidwarden_killed_check
  pidwarden_links_check
  pidwarden_hang_check
  pidwarden_held_check
  pidwarden_absent_check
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
    recorder_checks
    # The timer's pass came at the minute while the recorder's checks ran; it
    # may still be starting the five (a first MariaDB takes a while on a busy
    # machine), and its stamp says whether it came at the full minute.
    echo "== pidwarden.timer: its first pass, due at the minute after it was enabled"
    first_pass_check 180 pidwarden.timer
    # From here on the passes are started by hand, in the same unit.
    systemctl disable --now --quiet pidwarden.timer
    wait_for 60 is pidwarden.service ActiveState inactive
    pidwarden_checks
    removal_check
    ;;
  recorder)
    recorder_checks
    ;;
  pidwarden)
    echo "== pidwarden.service: a first pass"
    systemctl start pidwarden.service
    first_pass_check 60 "systemctl start"
    pidwarden_checks
    ;;
esac
finish

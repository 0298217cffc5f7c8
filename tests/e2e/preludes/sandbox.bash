# shellcheck shell=bash
# shellcheck disable=SC2034 # used by the scripts that follow it
# What every sandboxed script starts with (tests/e2e/helpers.bash): the
# watched services' pid files and the alarm file as pidwarden has them, and
# helpers to lay out the services' state and to read the alarm file back.
set -uo pipefail
alarm=/var/www/Tormic/gridFeed/csv/service_alarm.csv
pid_files=(/var/run/corvane.pid /var/run/corvaneFast.pid /var/run/influxdb/influxd.pid
           /var/run/grafana-server.pid /var/run/mysqld/mysqld.pid)
export SERVICE_LOG=/run/service.log
: > "$SERVICE_LOG"
live_pid() { setsid sleep infinity </dev/null >/dev/null 2>&1 & echo $!; }
dead_pid() { sh -c "exit 0" & local pid=$!; wait "$pid"; echo "$pid"; }
mark_up() { live_pid > "${pid_files[$1-1]}"; }
all_up() { for id in 1 2 3 4 5; do mark_up "$id"; done; }
# The value column of the alarm rows, as one string such as "00010".
values() { tail -n +2 "$alarm" | cut -d, -f2 | tr -d "\n"; }
# Every time stamp (ten digits) as T, so that whole outputs can be compared.
stamps() { sed -E "s/[0-9]{10}/T/g"; }
# What a program that should have done nothing may still have left: the
# alarm file, a lock in /run, a start or a capture; "traces: none" when it
# left none.
traces() {
  local found=""
  [ -e "$alarm" ] && found="$found alarm-file"
  ls /run/*.lock > /dev/null 2>&1 && found="$found lock"
  [ -s "$SERVICE_LOG" ] && found="$found start"
  ls /home/dunak/diagnos/wireshark/pcap_files/* > /dev/null 2>&1 && found="$found capture"
  echo "traces:${found:- none}"
}
# hold_directory USER GROUP DIR NAME: USER lists DIR into a page of his own
# FUSE file that never comes and queues for DIR's lock (fuse_hold, through
# the /dev/fuse node /run/fuse), in the background; returns once a lookup of
# DIR/NAME waits behind him (such lookups are left waiting until he lets
# go), or says after a minute that none does. Every lookup in DIR of a name
# not in the kernel's cache waits from then on, even the start of the next
# holder (seen once in forty runs, in setpriv): so hold a directory below
# another one first. let_holders_go ends every holder and waits until no
# probe of the pass's is left.
holders=()
hold_directory() {
  setpriv --reuid="$1" --regid="$2" --clear-groups fuse_hold /run/fuse "$3" > "/run/t/held-$1" &
  holders+=($!)
  local looker
  for _ in $(seq 1200); do
    if [ -s "/run/t/held-$1" ]; then
      stat "$3/$4" > /dev/null 2>&1 & looker=$!
      for _ in $(seq 10); do
        [ "$(cut -d" " -f3 "/proc/$looker/stat" 2> /dev/null)" = D ] && return 0
        sleep 0.01
      done
    fi
    sleep 0.05
  done
  echo "$1 did not come to hold $3"
  return 1
}
let_holders_go() {
  kill "${holders[@]}"; wait "${holders[@]}"; holders=()
  for _ in $(seq 200); do pgrep -x pidwarden-probe > /dev/null || break; sleep 0.05; done
  pgrep -x pidwarden-probe > /dev/null && echo "a probe is still left"
}

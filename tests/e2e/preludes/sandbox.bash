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

#!/usr/bin/env bats
# shellcheck disable=SC2016 # every script here is expanded inside the sandbox
# pidwarden as shipped, with its real paths, on a sandboxed stand-in host.

load helpers

setup() {
  require_sandbox
}

@test "all services up: five zero rows, nothing printed, nothing started, exit 0" {
  run in_sandbox '
    all_up
    pidwarden > /run/out; echo "status=$?"
    echo "out=$(wc -c < /run/out) starts=$(wc -l < "$SERVICE_LOG") values=$(values)"
    head -1 "$alarm"
    tail -n +2 "$alarm" | cut -d, -f1,3,5- | tr "\n" " "'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=0" ]
  [ "${lines[1]}" = "out=0 starts=0 values=00000" ]
  [ "${lines[2]}" = "#id,value,fmt,ts,blockname,dev,chn" ]
  [ "${lines[3]}" = "1,1,PRI_SER,IO,CORVANE_RESTART 2,1,PRI_SER,IO,CORVANEFAST_RESTART 3,1,PRI_SER,IO,INFLUXDB_RESTART 4,1,PRI_SER,IO,GRAFANA_RESTART 5,1,PRI_SER,IO,MYSQL_RESTART " ]
}

@test "all services down: five console lines and five starts in table order" {
  run in_sandbox '
    pidwarden > /run/out; echo "status=$?"
    cat /run/out; cat "$SERVICE_LOG"; echo "values=$(values)"
    for f in "${pid_files[@]}"; do test -s "$f"; done; echo "all pid files made"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=0" ]
  # Each console line, then the stand-in's own output for that start.
  [[ ${lines[1]} =~ ^corvane\ service\ restart\ at\ -{47}\ [0-9]+\ $ ]]
  [ "${lines[2]}" = "started corvane" ]
  [[ ${lines[3]} =~ ^corvaneFast\ service\ restart\ at\ -{43}\ [0-9]+\ $ ]]
  [ "${lines[4]}" = "started corvaneFast" ]
  [[ ${lines[5]} =~ ^influxdb\ service\ restart\ at\ -{46}\ [0-9]+\ $ ]]
  [[ ${lines[7]} =~ ^grafana-server\ service\ restart\ at\ -{40}\ [0-9]+\ $ ]]
  [[ ${lines[9]} =~ ^mysql\ service\ restart\ at\ -{49}\ [0-9]+\ $ ]]
  [ "${lines[11]}" = "corvane start" ]
  [ "${lines[12]}" = "corvaneFast start" ]
  [ "${lines[13]}" = "influxdb start" ]
  [ "${lines[14]}" = "grafana-server start" ]
  [ "${lines[15]}" = "mysql start" ]
  [ "${lines[16]}" = "values=11111" ]
  [ "${lines[17]}" = "all pid files made" ]
}

@test "only grafana down: the documented file, and its time stamp in column 76 of the line" {
  run in_sandbox '
    all_up; rm "${pid_files[3]}"
    pidwarden --ignored arguments > /run/out; echo "status=$?"
    sed -E "s/,[0-9]+,PRI_SER/,T,PRI_SER/" "$alarm"
    ts=$(sed -n 5p "$alarm" | cut -d, -f4)
    line=$(cat /run/out | head -1)
    echo "column76=${line:75}|"
    [ "${line:75}" = "$ts " ] && echo "same time stamp"
    cat "$SERVICE_LOG"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=0" ]
  [ "${lines[1]}" = "#id,value,fmt,ts,blockname,dev,chn" ]
  [ "${lines[2]}" = "1,0,1,T,PRI_SER,IO,CORVANE_RESTART" ]
  [ "${lines[3]}" = "2,0,1,T,PRI_SER,IO,CORVANEFAST_RESTART" ]
  [ "${lines[4]}" = "3,0,1,T,PRI_SER,IO,INFLUXDB_RESTART" ]
  [ "${lines[5]}" = "4,1,1,T,PRI_SER,IO,GRAFANA_RESTART" ]
  [ "${lines[6]}" = "5,0,1,T,PRI_SER,IO,MYSQL_RESTART" ]
  [ "${lines[8]}" = "same time stamp" ]
  [ "${lines[9]}" = "grafana-server start" ]
  [ "${#lines[@]}" -eq 10 ]
}

@test "stale pid file of a dead process is restarted; unreadable content still counts as running" {
  run in_sandbox '
    all_up
    dead_pid > "${pid_files[1]}"
    echo "not a number" > "${pid_files[2]}"
    : > "${pid_files[4]}"
    pidwarden >/dev/null; echo "status=$?"
    echo "values=$(values)"; cat "$SERVICE_LOG"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=0" ]
  [ "${lines[1]}" = "values=01000" ]
  [ "${lines[2]}" = "corvaneFast start" ]
  [ "${#lines[@]}" -eq 3 ]
}

@test "pid files that cannot be opened mean down; a FIFO does not hang the pass" {
  run in_sandbox '
    all_up
    rm -r /run/mysqld; : > /run/mysqld          # its directory is a regular file
    rm "${pid_files[0]}"; mkfifo "${pid_files[0]}"
    timeout 20 pidwarden >/dev/null 2>&1; echo "status=$?"
    echo "values=$(values)"; cat "$SERVICE_LOG"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=0" ]
  [ "${lines[1]}" = "values=00001" ]
  [ "${lines[2]}" = "mysql start" ]
}

@test "alarm file that is a symbolic link: refused, target untouched, services still started, exit 1" {
  run in_sandbox '
    echo "portal config" > /var/www/Tormic/secret.conf
    ln -s /var/www/Tormic/secret.conf "$alarm"
    pidwarden >/dev/null 2>/run/err; echo "status=$?"
    cat /run/err; cat /var/www/Tormic/secret.conf; wc -l < "$SERVICE_LOG"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=1" ]
  [ "${lines[1]}" = "pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: Too many levels of symbolic links" ]
  [ "${lines[2]}" = "portal config" ]
  [ "${lines[3]}" = "5" ]
}

@test "missing csv directory: one line on stderr, services still started, exit 1" {
  run in_sandbox '
    rmdir /var/www/Tormic/gridFeed/csv
    pidwarden >/dev/null 2>/run/err; echo "status=$?"
    cat /run/err; wc -l < "$SERVICE_LOG"
    test ! -e /var/www/Tormic/gridFeed/csv && echo "no directory made"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=1" ]
  [ "${lines[1]}" = "pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: No such file or directory" ]
  [ "${lines[2]}" = "5" ]
  [ "${lines[3]}" = "no directory made" ]
}

@test "new alarm file gets 0666 less the umask" {
  run in_sandbox '
    all_up
    umask 027; pidwarden; stat -c %a "$alarm"
    umask 022; rm "$alarm"; pidwarden; stat -c %a "$alarm"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "640" ]
  [ "${lines[1]}" = "644" ]
}

@test "standard output on /dev/full, a closed pipe or closed: every start still runs, exit 255" {
  run in_sandbox '
    pidwarden > /dev/full 2>/dev/null; echo "full=$? starts=$(wc -l < "$SERVICE_LOG") values=$(values)"
    rm "${pid_files[@]}"; : > "$SERVICE_LOG"
    { sleep 0.3; pidwarden 2>/dev/null; echo "pipe=$? starts=$(wc -l < "$SERVICE_LOG")" > /run/pipe; } | true
    cat /run/pipe
    rm "${pid_files[0]}"
    pidwarden >&- 2>/dev/null; echo "closed=$? values=$(values) lines=$(wc -l < "$alarm")"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "full=255 starts=5 values=11111" ]
  [ "${lines[1]}" = "pipe=255 starts=5" ]
  [ "${lines[2]}" = "closed=255 values=10000 lines=6" ]
}

@test "a second pass while one is running exits 75 and touches nothing" {
  run in_sandbox '
    export SERVICE_HOLD=/run/release
    pidwarden >/dev/null &
    first=$!
    while [ ! -s "$SERVICE_LOG" ]; do sleep 0.05; done   # the first pass is starting corvane
    cp "$alarm" /run/before
    pidwarden > /run/out 2>/run/err; echo "second=$?"
    cat /run/err; echo "out=$(wc -c < /run/out) starts=$(wc -l < "$SERVICE_LOG")"
    cmp -s /run/before "$alarm" && echo "alarm file untouched"
    touch /run/release; wait "$first"; echo "first=$? values=$(values)"
    ls -l /run/pidwarden.lock | cut -c1-10'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "second=75" ]
  [ "${lines[1]}" = "pidwarden: another pass is running" ]
  [ "${lines[2]}" = "out=0 starts=1" ]
  [ "${lines[3]}" = "alarm file untouched" ]
  [ "${lines[4]}" = "first=0 values=11111" ]
  [ "${lines[5]}" = "-rw-------" ]
}

@test "a started service inherits no descriptor of ours and default signal dispositions" {
  run in_sandbox '
    all_up; rm "${pid_files[0]}" "${pid_files[3]}"
    export SERVICE_FD_LOG=/run/fds
    pidwarden | cat >/dev/null; echo "status=${PIPESTATUS[0]}"
    grep -E "service_alarm|pidwarden.lock|\.pid" /run/fds || echo "no descriptor leaked"
    sed -n "s/^SigIgn:[[:space:]]*//p" /run/fds | while read -r mask; do
      [ $(( 0x$mask & 0x7fffffff )) -eq 0 ] && echo "no signal ignored"
    done'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=0" ]
  [ "${lines[1]}" = "no descriptor leaked" ]
  [ "${lines[2]}" = "no signal ignored" ]
  [ "${lines[3]}" = "no signal ignored" ]
}

@test "the lock file is never followed through a symbolic link" {
  run in_sandbox '
    all_up
    ln -s /var/www/Tormic/elsewhere /run/pidwarden.lock
    pidwarden 2>/run/err; echo "status=$?"
    cat /run/err; test ! -e /var/www/Tormic/elsewhere && echo "target not made"; echo "values=$(values)"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status=0" ]
  [ "${lines[1]}" = "pidwarden: /run/pidwarden.lock: Too many levels of symbolic links (going on without the lock)" ]
  [ "${lines[2]}" = "target not made" ]
  [ "${lines[3]}" = "values=00000" ]
}

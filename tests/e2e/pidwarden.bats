#!/usr/bin/env bats
# shellcheck disable=SC2016 # every script here is expanded inside the sandbox
# pidwarden as shipped, with its real paths, on a sandboxed stand-in host.
# Each case compares the whole of what its script printed; time stamps are
# shown as T.

load helpers

setup() {
  require_sandbox
}

@test "all services up: five zero rows, nothing printed, nothing started, exit 0" {
  run in_sandbox '
    all_up
    echo "an older pass that was much longer" > "$alarm"
    pidwarden > /run/out; echo "status=$?"
    echo "out=$(wc -c < /run/out) starts=$(wc -l < "$SERVICE_LOG")"
    stamps < "$alarm"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0
out=0 starts=0
#id,value,fmt,ts,blockname,dev,chn
1,0,1,T,PRI_SER,IO,CORVANE_RESTART
2,0,1,T,PRI_SER,IO,CORVANEFAST_RESTART
3,0,1,T,PRI_SER,IO,INFLUXDB_RESTART
4,0,1,T,PRI_SER,IO,GRAFANA_RESTART
5,0,1,T,PRI_SER,IO,MYSQL_RESTART
EOF
}

@test "all services down: each console line, then its start, in table order" {
  run in_sandbox '
    pidwarden > /run/out; echo "status=$?"
    stamps < /run/out; cat "$SERVICE_LOG"; echo "values=$(values)"
    for f in "${pid_files[@]}"; do test -s "$f"; done; echo "all pid files made"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0
corvane service restart at ----------------------------------------------- T 
Starting corvane.
corvaneFast service restart at ------------------------------------------- T 
Starting corvaneFast.
influxdb service restart at ---------------------------------------------- T 
Starting influxdb.
grafana-server service restart at ---------------------------------------- T 
Starting grafana-server.
mysql service restart at ------------------------------------------------- T 
Starting mysql.
corvane start
corvaneFast start
influxdb start
grafana-server start
mysql start
values=11111
all pid files made
EOF
}

@test "only grafana down: the documented file, and its time stamp in column 76 of the line" {
  run in_sandbox '
    all_up; rm "${pid_files[3]}"
    pidwarden --ignored arguments > /run/out; echo "status=$?"
    stamps < "$alarm"
    ts=$(sed -n 5p "$alarm" | cut -d, -f4)
    line=$(head -1 /run/out)
    [ "${line:75}" = "$ts " ] && echo "the row'"'"'s time stamp in column 76"
    cat "$SERVICE_LOG"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0
#id,value,fmt,ts,blockname,dev,chn
1,0,1,T,PRI_SER,IO,CORVANE_RESTART
2,0,1,T,PRI_SER,IO,CORVANEFAST_RESTART
3,0,1,T,PRI_SER,IO,INFLUXDB_RESTART
4,1,1,T,PRI_SER,IO,GRAFANA_RESTART
5,0,1,T,PRI_SER,IO,MYSQL_RESTART
the row's time stamp in column 76
grafana-server start
EOF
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
  expect_output <<'EOF'
status=0
values=01000
corvaneFast start
EOF
}

@test "pid-file paths: links are followed to regular files, nothing else is opened" {
  run in_sandbox '
    all_up
    # mysql: its directory is a regular file, so there is no pid file.
    rm -r /run/mysqld; : > /run/mysqld
    # corvane: a link, made by the service account, to a stale pid file elsewhere.
    mkdir /run/elsewhere; dead_pid > /run/elsewhere/corvane.pid
    ln -sf /run/elsewhere/corvane.pid "${pid_files[0]}"
    # influxdb: a link to a "device" whose opening shows: a FIFO that a
    # writer waits on, until somebody opens it for reading.
    mkfifo /run/watchdog
    ( exec 3> /run/watchdog; echo "the device was opened" > /run/opened ) &
    writer=$!
    ln -sf /run/watchdog "${pid_files[2]}"
    timeout 20 pidwarden >/dev/null 2>&1; echo "status=$?"
    echo "values=$(values)"; cat "$SERVICE_LOG"
    sleep 0.2; cat /run/opened 2>/dev/null || echo "the device was never opened"
    exec 4<> /run/watchdog; wait "$writer"   # lets the writer go, if it still waits'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0
values=10001
corvane start
mysql start
the device was never opened
EOF
}

@test "alarm file that is a symbolic link: refused, target untouched, services still started, exit 1" {
  run in_sandbox '
    echo "portal config" > /var/www/Tormic/secret.conf
    ln -s /var/www/Tormic/secret.conf "$alarm"
    pidwarden >/dev/null 2>/run/err; echo "status=$?"
    cat /run/err; cat /var/www/Tormic/secret.conf; wc -l < "$SERVICE_LOG"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=1
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: a symbolic link, not a regular file; left as it is
portal config
5
EOF
}

@test "a FIFO or a hard link at the alarm path: no hang, left exactly as it was, every service started" {
  run in_sandbox '
    csv=/var/www/Tormic/gridFeed/csv
    mkfifo "$alarm"
    timeout 20 pidwarden >/dev/null 2>/run/err; echo "fifo: status=$?"
    cat /run/err; test -p "$alarm" && echo "still a FIFO"; wc -l < "$SERVICE_LOG"
    rm "$alarm" "${pid_files[@]}"; : > "$SERVICE_LOG"
    echo "the portal'"'"'s own data" > "$csv/portal.csv"
    ln "$csv/portal.csv" "$alarm"
    pidwarden >/dev/null 2>/run/err; echo "hard link: status=$?"
    cat /run/err; cat "$csv/portal.csv"; wc -l < "$SERVICE_LOG"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
fifo: status=1
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: a FIFO, not a regular file; left as it is
still a FIFO
5
hard link: status=1
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: a file with 2 hard links, not one; left as it is
the portal's own data
5
EOF
}

@test "missing csv directory or a full disk: one line on stderr, services still started, exit 1" {
  run in_sandbox '
    csv=/var/www/Tormic/gridFeed/csv
    rmdir "$csv"
    pidwarden >/dev/null 2>/run/err; echo "missing: status=$?"
    cat /run/err; wc -l < "$SERVICE_LOG"
    test ! -e "$csv" && echo "no directory made"
    rm "${pid_files[@]}"; : > "$SERVICE_LOG"
    mkdir "$csv"; mount -t tmpfs -o size=4k full "$csv"
    dd if=/dev/zero of="$csv/filler" bs=4k count=2 2>/dev/null
    pidwarden >/dev/null 2>/run/err; echo "full: status=$?"
    cat /run/err; wc -l < "$SERVICE_LOG"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
missing: status=1
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: No such file or directory
5
no directory made
full: status=1
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: No space left on device
5
EOF
}

@test "new alarm file gets 0666 less the umask" {
  run in_sandbox '
    all_up
    umask 027; pidwarden; stat -c %a "$alarm"
    umask 022; rm "$alarm"; pidwarden; stat -c %a "$alarm"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
640
644
EOF
}

@test "standard output on /dev/full, a closed pipe or closed: every service still comes up, exit 255" {
  run in_sandbox '
    pidwarden > /dev/full 2>/dev/null; echo "full=$? values=$(values)"
    ls "${pid_files[@]}" | wc -l
    rm "${pid_files[@]}"; : > "$SERVICE_LOG"
    # The reader is gone before the pass prints: the init scripts print too,
    # and would die of it before starting their daemons.
    { sleep 0.3; pidwarden 2>/dev/null; echo "pipe=$?" > /run/pipe; } | true
    cat /run/pipe; ls "${pid_files[@]}" | wc -l
    all_up; rm "${pid_files[0]}"
    pidwarden >&- 2>/dev/null; echo "closed=$? values=$(values) lines=$(wc -l < "$alarm")"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
full=255 values=11111
5
pipe=255
5
closed=255 values=10000 lines=6
EOF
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
    stat -c %A /run/pidwarden.lock'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
second=75
pidwarden: another pass is running
out=0 starts=1
alarm file untouched
first=0 values=11111
-rw-------
EOF
}

@test "a stuck start, ended by a time limit, holds no later pass" {
  run in_sandbox '
    all_up; rm "${pid_files[4]}"
    SERVICE_HOLD=/run/never timeout 1 pidwarden >/dev/null; echo "stuck pass: status=$?"
    pidwarden >/dev/null 2>/run/err; echo "next pass: status=$? values=$(values)"
    cat /run/err'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
stuck pass: status=124
next pass: status=0 values=00001
EOF
}

# bats itself leaves descriptor 3 open; `flock -n LOCK pidwarden` leaves its
# lock; env leaves every signal it can ignored and blocked, SIGCHLD too.
@test "a started service gets descriptors 0, 1 and 2 only, and every signal at its default" {
  run in_sandbox '
    export SERVICE_STATE_LOG=/run/state
    exec 7> /run/left-open
    pidwarden >/dev/null; echo "status=$?"
    rm "${pid_files[@]}"
    env --ignore-signal --block-signal flock -n /run/cron.lock pidwarden >/dev/null
    echo "under flock and env: status=$? values=$(values)"
    sort /run/state | uniq -c | sed -E "s/^ +//"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0
under flock and env: status=0 values=11111
10 SigBlk:	0000000000000000
10 SigIgn:	0000000000000000
10 descriptors: 0 1 2
EOF
}

@test "the lock file is never followed through a symbolic link" {
  run in_sandbox '
    all_up
    ln -s /var/www/Tormic/elsewhere /run/pidwarden.lock
    pidwarden 2>/run/err; echo "status=$?"
    cat /run/err; test ! -e /var/www/Tormic/elsewhere && echo "target not made"; echo "values=$(values)"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0
pidwarden: /run/pidwarden.lock: Too many levels of symbolic links (going on without the lock)
target not made
values=00000
EOF
}

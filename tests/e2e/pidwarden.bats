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
    pidwarden > /run/out; echo "status=$?"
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
    # mysql: its directory is a regular file, so there is no pid file (and
    # the stand-in cannot make one: its start fails).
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
status=69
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
pidwarden: /var/www/Tormic/gridFeed/csv: No such file or directory (the alarm file's directory, which is never made)
5
no directory made
full: status=1
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: cannot write its header: No space left on device; nothing more is written this pass
5
EOF
}

# A file size limit the caller left (a launcher's `ulimit -f`) that the
# header fits but not the version with the rows before grafana-server's
# start: that version's write fails, and is named, and the file keeps the
# version before it, the header alone; every service is still started.
# Standard error is a pipe, which the limit does not touch.
@test "a row the file size limit refuses: named in one line, services still started, exit 1" {
  run in_sandbox '
    all_up; rm "${pid_files[3]}"
    { prlimit --fsize=79 pidwarden > /dev/null; echo "status=$?" > /run/status; } 2>&1 | cat > /run/err
    cat /run/status /run/err "$SERVICE_LOG"; stamps < "$alarm"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=1
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: cannot write a row: File too large; the rows after it are not written
grafana-server start
#id,value,fmt,ts,blockname,dev,chn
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
    # A pipe whose reader is gone before the pass prints: the init scripts
    # print too, and would die of it before starting their daemons.
    mkfifo /run/gone; exec 5<> /run/gone 6> /run/gone 5<&-
    pidwarden 2>/dev/null >&6; echo "pipe=$?"; exec 6>&-
    ls "${pid_files[@]}" | wc -l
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
    stat -c "%A %U %n" /run/pidwarden /run/pidwarden/*'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
second=75
pidwarden: another pass is running
out=0 starts=1
alarm file untouched
first=0 values=11111
drwx------ root /run/pidwarden
-rw------- root /run/pidwarden/alarm.lock
-rw------- root /run/pidwarden/pidwarden.lock
-rw------- root /run/pidwarden/probe-1.lock
-rw------- root /run/pidwarden/probe-2.lock
-rw------- root /run/pidwarden/probe-3.lock
-rw------- root /run/pidwarden/probe-4.lock
-rw------- root /run/pidwarden/probe-5.lock
-rw------- root /run/pidwarden/systemd.lock
EOF
}

# timeout signals the pass's whole process group, but the start runs in a
# session of its own: the pass gives it its grace, then ends it, says what
# happened and stops. The next pass runs; within the 30 s that the ended start
# may still be bringing mysql up, it leaves mysql alone (its mark in
# /run/pidwarden, removed here for the time gone by), then starts it.
@test "a stuck start, ended by a time limit, holds no later pass" {
  run in_sandbox '
    all_up; rm "${pid_files[4]}"
    SERVICE_HOLD=/run/never timeout 1 pidwarden >/dev/null; echo "stuck pass: status=$?"
    pidwarden >/dev/null 2>/run/err; echo "next pass: status=$? values=$(values)"
    cat /run/err
    rm /run/pidwarden/start-5.mark
    pidwarden >/dev/null 2>/run/err; echo "30 s later: status=$? values=$(values)"
    cat /run/err'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
pidwarden: service mysql start: killed by SIGTERM, its session ended on a stop signal
pidwarden: stopped by SIGTERM; every service probed, none left to start
stuck pass: status=124
next pass: status=71 values=00000
pidwarden: /var/run/mysqld/mysqld.pid: not there, but the start of mysql that a stop ended less than 30 s ago may still write it (its daemon may have left that start's session first); mysql not judged, not started
30 s later: status=0 values=00001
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

# Without its lock a pass could run beside another: a link at the locks'
# directory, a directory others may enter, or a link at the lock itself
# means no pass, nothing followed and nothing touched.
@test "the locks' directory and the lock are never followed through a symbolic link" {
  run in_sandbox '
    all_up; rm "${pid_files[0]}"
    mkdir -m 0700 /var/www/Tormic/elsewhere
    for way in dir-link open-dir lock-link; do
      rm -rf /run/pidwarden; : > "$alarm"
      case $way in
        dir-link) ln -s /var/www/Tormic/elsewhere /run/pidwarden ;;
        open-dir) mkdir -m 0711 /run/pidwarden ;;
        lock-link) mkdir -m 0700 /run/pidwarden
                   ln -s /var/www/Tormic/elsewhere/lock /run/pidwarden/pidwarden.lock ;;
      esac
      pidwarden 2>/run/err; echo "$way: status=$? starts=$(wc -l < "$SERVICE_LOG") alarm=$(wc -c < "$alarm")"
      cat /run/err
    done
    ls -A /var/www/Tormic/elsewhere; echo "nothing made there"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
dir-link: status=75 starts=0 alarm=0
pidwarden: /run/pidwarden: Not a directory; no pass without its lock
open-dir: status=75 starts=0 alarm=0
pidwarden: /run/pidwarden: a directory of uid 0 with mode 0711, not a directory that only root can enter; no pass without its lock
lock-link: status=75 starts=0 alarm=0
pidwarden: /run/pidwarden/pidwarden.lock: Too many levels of symbolic links; no pass without its lock
nothing made there
EOF
}

@test "failed starts: each named with its status, every row written, every service tried, exit 69" {
  run in_sandbox '
    SERVICE_FAIL=all pidwarden > /run/out 2> /run/err; echo "all fail: status=$? values=$(values)"
    cat /run/err; wc -l < "$SERVICE_LOG"
    : > "$SERVICE_LOG"; all_up; rm "${pid_files[0]}" "${pid_files[4]}"
    SERVICE_FAIL=mysql pidwarden > /dev/null 2> /run/err; echo "one fails: status=$? values=$(values)"
    cat /run/err; cat "$SERVICE_LOG"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
all fail: status=69 values=11111
pidwarden: service corvane start: exit status 3
pidwarden: service corvaneFast start: exit status 3
pidwarden: service influxdb start: exit status 3
pidwarden: service grafana-server start: exit status 3
pidwarden: service mysql start: exit status 3
5
one fails: status=69 values=10001
pidwarden: service mysql start: exit status 3
corvane start
mysql start
EOF
}

# A container's seccomp profile or a process limit: the shell never starts,
# and neither does the alarm file's writer, so the file is not touched.
@test "a start that cannot even begin is named as such" {
  skip_under_sanitizers "new threads"
  run in_sandbox '
    all_up; rm "${pid_files[2]}"
    echo "the last pass'"'"'s rows" > "$alarm"
    refuse_syscall clone EAGAIN pidwarden > /run/out 2> /run/err; echo "status=$?"
    stamps < /run/out; cat /run/err; echo "starts: $(wc -l < "$SERVICE_LOG")"; cat "$alarm"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=1
influxdb service restart at ---------------------------------------------- T 
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: cannot start its writer: Resource temporarily unavailable; not written this pass
pidwarden: service influxdb start: cannot start /bin/sh: Resource temporarily unavailable
starts: 0
the last pass's rows
EOF
}

# The account that owns /run/influxdb links its pid file to a file it holds
# a write lease on, and ignores the kernel's request to give it up: a
# blocking open would wait 45 s, every pass.
@test "a pid file behind a link that cannot be opened at once: no wait, no start, exit 71" {
  run in_sandbox '
    all_up
    mv "${pid_files[2]}" /run/influxdb/real.pid; ln -s real.pid "${pid_files[2]}"
    hold_lease /run/influxdb/real.pid > /run/held & holder=$!
    until [ -s /run/held ]; do sleep 0.02; done
    start=$(date +%s%N)
    timeout 20 pidwarden > /dev/null 2> /run/err; echo "status=$? values=$(values)"
    [ $(( ($(date +%s%N) - start) / 1000000 )) -lt 1000 ] && echo "the pass took under a second"
    cat /run/err; echo "starts: $(wc -l < "$SERVICE_LOG")"
    kill "$holder"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=71 values=00000
the pass took under a second
pidwarden: /var/run/influxdb/influxd.pid: Resource temporarily unavailable; influxdb not judged, not started
starts: 0
EOF
}

# In a chroot or a small container without /proc: a linked pid file is
# followed through directory descriptors, which need no /proc, and a running
# service behind such a link never reads as down.
@test "without /proc a linked pid file of a running service still counts as running" {
  skip_under_sanitizers "/proc"
  run in_sandbox '
    all_up
    mkdir /run/elsewhere; mv "${pid_files[4]}" /run/elsewhere/mysqld.pid
    ln -s /run/elsewhere/mysqld.pid "${pid_files[4]}"
    ln -sf /run/elsewhere/gone.pid "${pid_files[3]}"
    mount -t tmpfs empty /proc
    pidwarden > /dev/null 2> /run/err; echo "status=$? values=$(values)"
    cat /run/err; cat "$SERVICE_LOG"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0 values=00010
grafana-server start
EOF
}

# `kill` of the pass while an init script runs: the start goes on within its
# grace, the lock stays held until it has ended, and nothing else is started.
@test "a stop signal during a start: that start finishes, a second pass stands aside, nothing more starts" {
  run in_sandbox '
    all_up; rm "${pid_files[0]}" "${pid_files[3]}"
    SERVICE_HOLD=/run/release pidwarden > /dev/null 2> /run/err.first &
    first=$!
    while [ ! -s "$SERVICE_LOG" ]; do sleep 0.05; done   # corvane is starting
    kill -TERM "$first"; sleep 0.2
    pidwarden > /dev/null 2> /run/err.second; echo "second pass: status=$?"
    touch /run/release; wait "$first"; echo "first pass: status=$?"
    cat /run/err.second /run/err.first; cat "$SERVICE_LOG"
    stamps < "$alarm"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
second pass: status=75
first pass: status=143
pidwarden: another pass is running
pidwarden: stopped by SIGTERM; every service probed, not started: grafana-server
corvane start
#id,value,fmt,ts,blockname,dev,chn
1,1,1,T,PRI_SER,IO,CORVANE_RESTART
2,0,1,T,PRI_SER,IO,CORVANEFAST_RESTART
3,0,1,T,PRI_SER,IO,INFLUXDB_RESTART
4,0,1,T,PRI_SER,IO,GRAFANA_RESTART
5,0,1,T,PRI_SER,IO,MYSQL_RESTART
EOF
}

# A caller that leaves every descriptor but one open: no pid file can be
# looked at (the lock takes the last one), and no running service may be
# taken for down. The alarm file's writer has descriptors of its own.
# The probes run in a process of their own, with descriptors of its own:
# a caller that leaves the pass a single descriptor still gets every
# service judged; the start of the one down, which needs more, is named.
@test "out of descriptors: every service still judged, the start that cannot begin named" {
  skip_under_sanitizers "spare descriptors"
  run in_sandbox '
    all_up; rm "${pid_files[2]}"
    ( ulimit -n 32
      for fd in $(seq 3 30); do eval "exec $fd</dev/null"; done
      pidwarden > /dev/null 2> /run/err; echo "status=$?" )
    sort /run/err; echo "starts: $(wc -l < "$SERVICE_LOG")"; echo "values=$(values)"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=69
pidwarden: service influxdb start: cannot start /bin/sh: Too many open files
starts: 0
values=00100
EOF
}

# Every version of the file is whole, so one removed during the pass is
# made again, header and all; one replaced is someone else's, and left.
@test "the alarm file removed during a start: made again whole, exit 0; replaced: left as it is, exit 1" {
  run in_sandbox '
    all_up; rm "${pid_files[1]}"
    SERVICE_HOLD=/run/release pidwarden > /dev/null 2> /run/err &
    pass=$!
    while [ ! -s "$SERVICE_LOG" ]; do sleep 0.05; done
    rm "$alarm"; touch /run/release
    wait "$pass"; echo "removed: status=$?"
    cat /run/err; stamps < "$alarm"
    rm -f "${pid_files[1]}" /run/release; : > "$SERVICE_LOG"
    SERVICE_HOLD=/run/release pidwarden > /dev/null 2> /run/err &
    pass=$!
    while [ ! -s "$SERVICE_LOG" ]; do sleep 0.05; done
    echo "the portal'"'"'s own" > /run/own; mv /run/own "$alarm"; touch /run/release
    wait "$pass"; echo "replaced: status=$?"
    cat /run/err "$alarm"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
removed: status=0
#id,value,fmt,ts,blockname,dev,chn
1,0,1,T,PRI_SER,IO,CORVANE_RESTART
2,1,1,T,PRI_SER,IO,CORVANEFAST_RESTART
3,0,1,T,PRI_SER,IO,INFLUXDB_RESTART
4,0,1,T,PRI_SER,IO,GRAFANA_RESTART
5,0,1,T,PRI_SER,IO,MYSQL_RESTART
replaced: status=1
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: replaced during the pass; the rows after it are not written
the portal's own
EOF
}

# A launcher's pipe, set non-blocking and full when the pass first prints.
@test "a non-blocking standard output that is full for a moment loses no line" {
  run in_sandbox '
    { head -c 65536 /dev/zero; nonblocking_stdout pidwarden 2> /run/err; echo "$?" > /run/status; } |
      { sleep 1; cat; } | tr -d "\0" > /run/out
    echo "status=$(cat /run/status) lines=$(grep -c "service restart at" /run/out) values=$(values)"
    cat /run/err'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0 lines=5 values=11111
EOF
}

# close_range refused (kernels before 5.9, older container profiles), and a
# descriptor left above the soft limit: still only 0, 1 and 2.
@test "without close_range a started service still gets descriptors 0, 1 and 2 only" {
  run in_sandbox '
    export SERVICE_STATE_LOG=/run/state
    exec 7> /run/left-open
    ulimit -n 8192; exec 4000>&7; ulimit -S -n 1024
    refuse_syscall close_range ENOSYS pidwarden > /dev/null; echo "status=$?"
    sort /run/state | uniq -c | sed -E "s/^ +//"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0
5 SigBlk:	0000000000000000
5 SigIgn:	0000000000000000
5 descriptors: 0 1 2
EOF
}

# The web tree's user puts a file of his own at the alarm name and write()s
# into it from a page of a FUSE file in his own user namespace, served by
# himself and never answered (fuse_hold): the write holds the file's inode
# lock, and every truncate or write of it waits in the kernel. No pass may
# wait for that: each probes and starts every service, names the file in
# one line and exits 1 within its writer's deadline (5 s). A writer the
# kernel keeps (Linux 6.1) holds its lock, and the next pass says so at
# once; one the kernel lets go when killed (later kernels) is held again.
@test "the web user holding the alarm file through his own FUSE file: every service started, one line, exit 1, in bounded time" {
  run in_sandbox '
    all_up; rm "${pid_files[0]}" "${pid_files[3]}"
    mknod -m 0666 /run/fuse c 10 229   # /dev/fuse as Debian ships it: open to all
    as_web="setpriv --reuid=www-data --regid=www-data --clear-groups"
    $as_web touch "$alarm"
    $as_web fuse_hold /run/fuse "$alarm" > /run/held & holder=$!
    until [ -s /run/held ]; do sleep 0.05; done
    for pass in first second; do
      start=$(date +%s%N)
      timeout 60 pidwarden > /dev/null 2> /run/err; status=$?
      ms=$(( ($(date +%s%N) - start) / 1000000 ))
      echo "$pass pass: status=$status, $([ "$ms" -lt 8000 ] && echo "in under 8 s" || echo "in $ms ms")"
      sed -E "s/csv: (held in the kernel for 5 s|the writer of an earlier pass is still held).*/csv: held/" /run/err
      cat "$SERVICE_LOG"; : > "$SERVICE_LOG"; rm "${pid_files[1]}"
    done
    kill "$holder"; wait "$holder"
    for _ in $(seq 600); do pgrep -x pidwarden-alarm > /dev/null || break; sleep 0.05; done
    pgrep -x pidwarden-alarm > /dev/null && echo "a writer is still left"
    pidwarden > /dev/null 2> /run/err; echo "once let go: status=$? values=$(values)"; cat /run/err
    sleep 0.2; if pgrep -x pidwarden-alarm > /dev/null; then echo "a writer outlives its pass"; fi'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
first pass: status=1, in under 8 s
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: held
corvane start
grafana-server start
second pass: status=1, in under 8 s
pidwarden: /var/www/Tormic/gridFeed/csv/service_alarm.csv: held
corvaneFast start
once let go: status=0 values=01000
EOF
}

# Any user may list /run into a page of his own FUSE file that never comes
# and then queue for /run's lock (fuse_hold), and a service account may do
# the same in its own /run/<name>: every lookup there of a name not in the
# kernel's cache then waits in the kernel, beyond SIGKILL. At boot, before
# the locks' directory is there, its making waits so: the pass says so and
# stands aside. Later, each probe of a pid file missing there waits so: the
# service is named, not judged, not started; the pass ends within two
# seconds for each held probe; the next pass is not refused, and says at
# once that the earlier probes are still held. Once let go, all is as
# before. (A start whose init script writes in a held /run waits there too,
# as the manual says: none is due here.)
@test "nobody holding /run and mysql its /run/mysqld through their own FUSE files: each held probe named, in bounded time, no later pass refused" {
  run in_sandbox '
    mkdir /run/t; export SERVICE_LOG=/run/t/service.log; : > "$SERVICE_LOG"
    all_up; rm "${pid_files[0]}" "${pid_files[4]}"
    chown mysql:mysql /run/mysqld
    mknod -m 0666 /run/fuse c 10 229   # /dev/fuse as Debian ships it: open to all
    timed_pass() {
      start=$(date +%s%N)
      /usr/bin/timeout 60 pidwarden > /dev/null 2> /run/t/err; status=$?
      ms=$(( ($(date +%s%N) - start) / 1000000 ))
      echo "$1: status=$status, $([ "$ms" -lt "$2" ] && echo "in under $2 ms" || echo "in $ms ms")"
      cat /run/t/err "$SERVICE_LOG"; : > "$SERVICE_LOG"
    }
    hold_directory nobody nogroup /run corvane.pid
    timed_pass "at boot" 5000
    let_holders_go
    timed_pass "let go" 60000
    rm "${pid_files[0]}" "${pid_files[4]}"
    hold_directory mysql mysql /run/mysqld mysqld.pid; hold_directory nobody nogroup /run corvane.pid
    timed_pass "first pass" 7000
    timed_pass "second pass" 1500
    let_holders_go
    timed_pass "let go" 60000
    echo "values=$(values)"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
at boot: status=75, in under 5000 ms
pidwarden: /run/pidwarden: held in the kernel for 2 s (another process may hold the directory above it); its helper is left to end when the kernel lets it go; no pass without its lock
let go: status=0, in under 60000 ms
corvane start
mysql start
first pass: status=71, in under 7000 ms
pidwarden: /var/run/corvane.pid: held in the kernel for 2 s (another process may hold a directory on the way); its probe is left to end when the kernel lets it go; corvane not judged, not started
pidwarden: /var/run/mysqld/mysqld.pid: held in the kernel for 2 s (another process may hold a directory on the way); its probe is left to end when the kernel lets it go; mysql not judged, not started
second pass: status=71, in under 1500 ms
pidwarden: /var/run/corvane.pid: the probe of an earlier pass is still held in the kernel there (another process holds a directory on the way); corvane not judged, not started
pidwarden: /var/run/mysqld/mysqld.pid: the probe of an earlier pass is still held in the kernel there (another process holds a directory on the way); mysql not judged, not started
let go: status=0, in under 60000 ms
corvane start
mysql start
values=10001
EOF
}

# A service account links its pid file through /proc/<pid>/root, into its
# process's own view of the files, where a file system it serves itself
# may never answer root's read. The link is never followed: the service
# is neither judged nor started (here the link leads to a stale pid file,
# which would have started it), and the pass says why.
@test "a pid file linked through /proc/<pid>/root: not followed, not started, named, exit 71" {
  run in_sandbox '
    all_up
    dead_pid > /run/influxdb/real.pid
    ln -sf "/proc/$(live_pid)/root/run/influxdb/real.pid" "${pid_files[2]}"
    pidwarden > /dev/null 2> /run/err; echo "status=$? values=$(values)"
    sed -E "s|/proc/[0-9]+/|/proc/PID/|" /run/err; echo "starts: $(wc -l < "$SERVICE_LOG")"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=71 values=00000
pidwarden: /var/run/influxdb/influxd.pid: /proc/PID/root: a link of the proc file system into a process's own view of the files, never followed; influxdb not judged, not started
starts: 0
EOF
}

# Where the web tree's user owns gridFeed/ (a common chown -R of the tree),
# it can swap csv/ with its own link into a directory of root's at any
# moment; root's writes must never land there.
@test "the web user swapping csv/ for a link into root's directory: nothing is ever written there" {
  run in_sandbox '
    all_up
    grid=/var/www/Tormic/gridFeed
    target=/run/root-only; mkdir -m 0700 "$target"
    as_web="setpriv --reuid=www-data --regid=www-data --clear-groups"
    chown www-data:www-data "$grid"
    $as_web ln -s "$target" "$grid/decoy"
    $as_web swap_names "$grid/csv" "$grid/decoy" > /run/swapping &
    swapper=$!
    until [ -s /run/swapping ]; do sleep 0.02; done
    for i in $(seq 50); do pidwarden > /dev/null 2>> /run/err; echo "$?" >> /run/statuses; done
    kill "$swapper"; wait "$swapper"
    echo "in the root-only directory: $(ls -A "$target" | wc -l)"
    sort -u /run/statuses | tr "\n" " "; echo
    grep -q "service_alarm.csv: on the way: $grid/csv: a symbolic link of www-data" /run/err &&
      echo "some passes refused the way"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
in the root-only directory: 0
0 1 
some passes refused the way
EOF
}

# Grafana run elsewhere: the format wants its row to say 1, and its start is
# tried every pass, but a service the host does not have is no failed start.
@test "a service the host does not have: its row says 1 every pass, its start is named, the pass exits 0" {
  run in_sandbox '
    all_up; rm "${pid_files[3]}" /etc/init.d/grafana-server
    for pass in 1 2; do
      pidwarden > /run/out 2> /run/err; echo "pass $pass: status=$? values=$(values)"
      stamps < /run/out; cat /run/err
    done'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
pass 1: status=0 values=00010
grafana-server service restart at ---------------------------------------- T 
grafana-server: unrecognized service
pidwarden: service grafana-server start: exit status 1; no /etc/init.d/grafana-server: not on this host, so no failed start
pass 2: status=0 values=00010
grafana-server service restart at ---------------------------------------- T 
grafana-server: unrecognized service
pidwarden: service grafana-server start: exit status 1; no /etc/init.d/grafana-server: not on this host, so no failed start
EOF
}

#!/usr/bin/env bats
# shellcheck disable=SC2016 # every script here is expanded inside the sandbox
# How both programs, as shipped, end early: on a stop signal, or under a
# scheduler's time limit that signals the whole process group. Each command
# they start runs in a session of its own, so that only the command in
# progress is ended, and that one whole.

load helpers

setup() {
  require_sandbox
}

# The cron line's `timeout` signals its whole process group. corvane's init
# script backgrounds its daemon with a plain `&`, as MariaDB's does, so the
# daemon stays in that start's session; grafana-server's start hangs. The
# hung start alone ends, after pidwarden's grace of 5 s, and the next pass
# runs; it starts grafana-server again once the 30 s that the ended start may
# still take are over (its mark removed here).
@test "under a time limit a hung start ends, and only it: the daemon an earlier start left lives on" {
  run in_sandbox '
    all_up; rm "${pid_files[0]}" "${pid_files[3]}"
    started=$SECONDS
    SERVICE_PLAIN_BACKGROUND=corvane SERVICE_HANG=grafana-server \
      timeout -k 50 1 pidwarden > /dev/null 2> /run/err; echo "stuck pass: status=$?"
    [ $((SECONDS - started)) -lt 15 ] && echo "it ended well inside the one-minute -k"
    cat /run/err
    kill -0 "$(cat "${pid_files[0]}")" && echo "corvane'"'"'s daemon lives"
    pgrep -f "[s]ervice grafana-server start" > /dev/null || echo "nothing of the hung start is left"
    pidwarden > /dev/null 2>&1; echo "next pass: status=$? values=$(values)"
    rm /run/pidwarden/start-4.mark
    pidwarden > /dev/null 2>&1; echo "30 s later: status=$? values=$(values)"
    cat "$SERVICE_LOG"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
stuck pass: status=124
it ended well inside the one-minute -k
pidwarden: service grafana-server start: killed by SIGTERM, its session ended on a stop signal
pidwarden: stopped by SIGTERM; every service probed, none left to start
corvane's daemon lives
nothing of the hung start is left
next pass: status=71 values=00000
30 s later: status=0 values=00010
corvane start
grafana-server start
grafana-server start
EOF
}

# An init script that ignores SIGTERM gets SIGKILL 5 s later (its shell has
# ended on the SIGTERM); the lock is held until then, so that no second pass
# starts the service beside it.
@test "a hung start that ignores SIGTERM is killed, and the lock held until it has gone" {
  run in_sandbox '
    all_up; rm "${pid_files[4]}"
    SERVICE_HANG=mysql SERVICE_HANG_IGNORES_TERM=1 pidwarden > /dev/null 2> /run/err &
    pass=$!
    while [ ! -s "$SERVICE_LOG" ]; do sleep 0.05; done
    # Past the grace, the session'"'"'s SIGTERM has ended the start'"'"'s shell;
    # the service itself ignores it, until the SIGKILL 5 s later.
    kill -TERM "$pass"
    while pgrep -f "^sh -c [s]ervice mysql start" > /dev/null; do sleep 0.05; done
    pidwarden > /dev/null 2>&1; echo "a pass meanwhile: status=$?"
    wait "$pass"; echo "stopped pass: status=$?"
    cat /run/err
    pgrep -f "[s]ervice mysql start" > /dev/null || echo "nothing of the hung start is left"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
a pass meanwhile: status=75
stopped pass: status=143
pidwarden: service mysql start: killed by SIGTERM, its session ended on a stop signal
pidwarden: stopped by SIGTERM; every service probed, none left to start
nothing of the hung start is left
EOF
}

# Every signal whose default would end the pass stops it the same way: the
# start in progress finishes within its grace, the lock is held until then,
# every row is written, nothing more starts, and the status is 128+N. (A
# background job of a script starts with SIGINT and SIGQUIT ignored, which
# would then stay so: env puts them back at their default, as at a prompt.)
@test "each signal that would end a pass stops it: the start finishes, nothing more starts, 128+N" {
  run in_sandbox '
    for signal in HUP INT QUIT TERM USR1 USR2 ALRM PROF RTMIN+3; do
      all_up; rm "${pid_files[0]}" "${pid_files[3]}"; rm -f /run/release; : > "$SERVICE_LOG"
      SERVICE_HOLD=/run/release env --default-signal=INT,QUIT pidwarden > /dev/null 2> /run/err &
      pass=$!
      while [ ! -s "$SERVICE_LOG" ]; do sleep 0.05; done   # corvane is starting
      kill -s "$signal" "$pass"; sleep 0.2
      touch /run/release; wait "$pass"
      echo "$signal: status=$? values=$(values) starts=$(wc -l < "$SERVICE_LOG") $(cat /run/err)"
    done'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
HUP: status=129 values=10000 starts=1 pidwarden: stopped by SIGHUP; every service probed, not started: grafana-server
INT: status=130 values=10000 starts=1 pidwarden: stopped by SIGINT; every service probed, not started: grafana-server
QUIT: status=131 values=10000 starts=1 pidwarden: stopped by SIGQUIT; every service probed, not started: grafana-server
TERM: status=143 values=10000 starts=1 pidwarden: stopped by SIGTERM; every service probed, not started: grafana-server
USR1: status=138 values=10000 starts=1 pidwarden: stopped by SIGUSR1; every service probed, not started: grafana-server
USR2: status=140 values=10000 starts=1 pidwarden: stopped by SIGUSR2; every service probed, not started: grafana-server
ALRM: status=142 values=10000 starts=1 pidwarden: stopped by SIGALRM; every service probed, not started: grafana-server
PROF: status=155 values=10000 starts=1 pidwarden: stopped by SIGPROF; every service probed, not started: grafana-server
RTMIN+3: status=165 values=10000 starts=1 pidwarden: stopped by SIGRTMIN+3; every service probed, not started: grafana-server
EOF
}

# With the real `sh -c "timeout 3600 tcpdump ..."` and an hour-long capture:
# dash does not exec `timeout`, which puts itself in a process group of its
# own, so only a sweep of the whole session reaches the capture.
@test "SIGTERM to pcapcycle ends an hour-long capture within seconds" {
  command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test installs it)"
  run in_sandbox '
    captures=/home/dunak/diagnos/wireshark/pcap_files
    # The commands get the login environment of the tree owner: the
    # stand-in timeout reads its settings from this file instead.
    echo CAPTURE_SECONDS=3600 > /run/standins.env
    pcapcycle > /dev/null 2> /run/err &
    run=$!
    until ls "$captures"/*.pcap > /dev/null 2>&1; do sleep 0.05; done
    sleep 0.5
    started=$SECONDS
    kill -TERM "$run"; wait "$run"; echo "status=$?"
    [ $((SECONDS - started)) -lt 5 ] && echo "it ended within seconds"
    pgrep -x "tcpdump|timeout" > /dev/null || echo "no capture process left"
    grep ^pcapcycle: /run/err'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=143
it ended within seconds
no capture process left
pcapcycle: stopped by SIGTERM; capture files kept in /home/dunak/diagnos/wireshark/pcap_files/
EOF
}

# Without /proc (a chroot, a small container) the stop still finds every
# process of the start's session, by asking each process number's session:
# a process group of timeout(1)'s own, a child that ignores SIGTERM until
# the SIGKILL 5 s later. The lock is held until all of them have gone. A
# daemon that left the start's session before writing its pid file is not
# the stop's to end: the next pass finds its service down, but does not
# start a second one beside it within the 30 s its start may still take.
@test "without /proc a stop ends every process of the start, and the next pass starts no second one" {
  skip_under_sanitizers "/proc"
  run in_sandbox '
    mount -t tmpfs empty /proc
    for how in under-timeout child-ignores-term late-daemon; do
      all_up; rm "${pid_files[0]}"; : > "$SERVICE_LOG"
      rm -f /run/release /run/hung.pids /run/pidwarden/start-*.mark
      SERVICE_HANG=corvane SERVICE_HANG_HOW=$how pidwarden > /dev/null 2> /run/err &
      pass=$!
      until [ -s /run/hung.pids ]; do sleep 0.05; done
      kill -TERM "$pass"; wait "$pass"; status=$?
      left=0
      for pid in $(cat /run/hung.pids); do kill -0 "$pid" 2> /dev/null && left=$((left + 1)); done
      echo "$how: stopped pass: status=$status, processes of the start left: $left"
      pidwarden > /dev/null 2> /run/err; status=$?
      echo "$how: next pass: status=$status values=$(values) starts=$(wc -l < "$SERVICE_LOG")"
      cat /run/err
    done
    touch /run/release
    until [ -s "${pid_files[0]}" ]; do sleep 0.05; done
    pidwarden > /dev/null 2>&1; status=$?
    echo "once the daemon wrote its pid file: status=$status values=$(values) starts=$(wc -l < "$SERVICE_LOG")"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
under-timeout: stopped pass: status=143, processes of the start left: 0
under-timeout: next pass: status=71 values=00000 starts=1
pidwarden: /var/run/corvane.pid: not there, but the start of corvane that a stop ended less than 30 s ago may still write it (its daemon may have left that start's session first); corvane not judged, not started
child-ignores-term: stopped pass: status=143, processes of the start left: 0
child-ignores-term: next pass: status=71 values=00000 starts=1
pidwarden: /var/run/corvane.pid: not there, but the start of corvane that a stop ended less than 30 s ago may still write it (its daemon may have left that start's session first); corvane not judged, not started
late-daemon: stopped pass: status=143, processes of the start left: 1
late-daemon: next pass: status=71 values=00000 starts=1
pidwarden: /var/run/corvane.pid: not there, but the start of corvane that a stop ended less than 30 s ago may still write it (its daemon may have left that start's session first); corvane not judged, not started
once the daemon wrote its pid file: status=0 values=00000 starts=1
EOF
}

#!/usr/bin/env bats
# shellcheck disable=SC2016 # every script here is expanded inside the sandbox
# pidwarden --check as shipped, on the sandboxed stand-in host, which has no
# systemd: what each pid file holds, next to the service's init script.
# Each case compares the whole of what its script printed.

load helpers

setup() {
  require_sandbox
}

@test "--check, all five up: a line each, they agree, exit 0, and nothing done" {
  run in_sandbox '
    all_up
    pidwarden --check > /run/out 2> /run/err; echo "status=$?"
    sed -E "s/pid [0-9]+/pid N/" /run/out; cat /run/err
    traces'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=0
corvane: /var/run/corvane.pid: pid N, running; /etc/init.d/corvane; agree
corvaneFast: /var/run/corvaneFast.pid: pid N, running; /etc/init.d/corvaneFast; agree
influxdb: /var/run/influxdb/influxd.pid: pid N, running; /etc/init.d/influxdb; agree
grafana-server: /var/run/grafana-server.pid: pid N, running; /etc/init.d/grafana-server; agree
mysql: /var/run/mysqld/mysqld.pid: pid N, running; /etc/init.d/mysql; agree
traces: none
EOF
}

@test "--check names what is down, a pid file that tells nothing and a service not on this host; exit 1, nothing done" {
  run in_sandbox '
    all_up
    dead_pid > "${pid_files[0]}"
    rm "${pid_files[1]}"
    rm "${pid_files[2]}"; mkfifo "${pid_files[2]}"
    rm "${pid_files[3]}" /etc/init.d/grafana-server
    pidwarden --check > /run/out 2> /run/err; echo "status=$?"
    sed -E "s/pid [0-9]+/pid N/" /run/out; cat /run/err
    traces'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
status=1
corvane: /var/run/corvane.pid: pid N, stale (no such process); /etc/init.d/corvane; down: the next pass starts it with service corvane start
corvaneFast: /var/run/corvaneFast.pid: missing; /etc/init.d/corvaneFast; down: the next pass starts it with service corvaneFast start
influxdb: /var/run/influxdb/influxd.pid: not a regular file (counts as running); /etc/init.d/influxdb; disagree: the pass counts it as running whatever the service does; fix: remove it; influxdb must keep its pid there, a number in a file
grafana-server: /var/run/grafana-server.pid: missing; no /etc/init.d/grafana-server; disagree: no such service on this host, so every pass writes 1 for it and its start fails (a start that counts as no failure); fix: install it, or its init script as /etc/init.d/grafana-server (a link, if it has another name); or read its row's 1 as "not on this host"
mysql: /var/run/mysqld/mysqld.pid: pid N, running; /etc/init.d/mysql; agree
traces: none
EOF
}

# A check takes no lock: it never turns a pass away, and a pass at work
# does not hold it up.
@test "--check answers while a pass holds its lock" {
  run in_sandbox '
    all_up
    mkdir -m 0700 /run/pidwarden
    flock /run/pidwarden/pidwarden.lock sleep infinity &
    holder=$!
    until ! flock -n /run/pidwarden/pidwarden.lock true; do sleep 0.05; done
    timeout 20 pidwarden --check > /dev/null; echo "check=$?"
    pidwarden; echo "pass=$?"
    kill "$holder"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
check=0
pidwarden: another pass is running
pass=75
EOF
}

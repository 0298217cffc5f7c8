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

# Any user may hold /run, and mysql his /run/mysqld (their own FUSE files,
# as in pidwarden.bats): a check looks at the pid files as a pass does,
# through a probe process of its own that it waits for no longer than 2 s,
# so a held probe is said on its line, the next service is still looked
# at, and the check ends in bounded time, exit 71. A check's probes keep
# locks of their own: the next check says at once that they are still
# held, and a pass beside it is never told so of a check's probe. At boot,
# before the locks' directory is there, its making is held: every line says
# so, at once after the first. Once let go, all is as before.
@test "--check with /run and /run/mysqld held: each held probe named, in bounded time, exit 71; the next check says so at once" {
  run in_sandbox '
    mkdir /run/t
    all_up; rm "${pid_files[0]}" "${pid_files[4]}"
    chown mysql:mysql /run/mysqld
    mknod -m 0666 /run/fuse c 10 229   # /dev/fuse as Debian ships it: open to all
    holders=()
    hold() {
      setpriv --reuid="$1" --regid="$2" --clear-groups fuse_hold /run/fuse "$3" > "/run/t/held-$1" &
      holders+=($!)
      until [ -s "/run/t/held-$1" ]; do sleep 0.05; done
    }
    timed() {
      local what=$1 bound=$2 start ms
      shift 2
      start=$(date +%s%N)
      /usr/bin/timeout 60 "$@" > /run/t/out 2> /run/t/err; status=$?
      ms=$(( ($(date +%s%N) - start) / 1000000 ))
      echo "$what: status=$status, $([ "$ms" -lt "$bound" ] && echo "in under $bound ms" || echo "in $ms ms")"
      sed -E "s/pid [0-9]+/pid N/" /run/t/out; cat /run/t/err
    }
    let_go() {
      kill "${holders[@]}"; wait "${holders[@]}"; holders=()
      for _ in $(seq 200); do pgrep -x pidwarden-probe > /dev/null || break; sleep 0.05; done
      pgrep -x pidwarden-probe > /dev/null && echo "a probe is still left"
    }
    hold nobody nogroup /run
    timed "at boot" 5000 pidwarden --check
    let_go
    mkdir -m 0700 /run/pidwarden
    hold nobody nogroup /run; hold mysql mysql /run/mysqld
    timed "first check" 10000 pidwarden --check
    timed "second check" 1500 pidwarden --check
    timed "a pass beside" 7000 pidwarden
    let_go
    timed "let go" 60000 pidwarden --check'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
at boot: status=71, in under 5000 ms
corvane: /var/run/corvane.pid: cannot be looked at: /run/pidwarden: held in the kernel for 2 s (another process may hold the directory above it); its helper is left to end when the kernel lets it go; /etc/init.d/corvane; cannot tell: the pass can neither judge nor start it; fix: whatever keeps root from reading it at once (named above)
corvaneFast: /var/run/corvaneFast.pid: cannot be looked at: /run/pidwarden: held in the kernel for 2 s (another process may hold the directory above it); its helper is left to end when the kernel lets it go; /etc/init.d/corvaneFast; cannot tell: the pass can neither judge nor start it; fix: whatever keeps root from reading it at once (named above)
influxdb: /var/run/influxdb/influxd.pid: cannot be looked at: /run/pidwarden: held in the kernel for 2 s (another process may hold the directory above it); its helper is left to end when the kernel lets it go; /etc/init.d/influxdb; cannot tell: the pass can neither judge nor start it; fix: whatever keeps root from reading it at once (named above)
grafana-server: /var/run/grafana-server.pid: cannot be looked at: /run/pidwarden: held in the kernel for 2 s (another process may hold the directory above it); its helper is left to end when the kernel lets it go; /etc/init.d/grafana-server; cannot tell: the pass can neither judge nor start it; fix: whatever keeps root from reading it at once (named above)
mysql: /var/run/mysqld/mysqld.pid: cannot be looked at: /run/pidwarden: held in the kernel for 2 s (another process may hold the directory above it); its helper is left to end when the kernel lets it go; /etc/init.d/mysql; cannot tell: the pass can neither judge nor start it; fix: whatever keeps root from reading it at once (named above)
first check: status=71, in under 10000 ms
corvane: /var/run/corvane.pid: cannot be looked at: held in the kernel for 2 s (another process may hold a directory on the way); its probe is left to end when the kernel lets it go; /etc/init.d/corvane; cannot tell: the pass can neither judge nor start it; fix: whatever keeps root from reading it at once (named above)
corvaneFast: /var/run/corvaneFast.pid: pid N, running; /etc/init.d/corvaneFast; agree
influxdb: /var/run/influxdb/influxd.pid: pid N, running; /etc/init.d/influxdb; agree
grafana-server: /var/run/grafana-server.pid: pid N, running; /etc/init.d/grafana-server; agree
mysql: /var/run/mysqld/mysqld.pid: cannot be looked at: held in the kernel for 2 s (another process may hold a directory on the way); its probe is left to end when the kernel lets it go; /etc/init.d/mysql; cannot tell: the pass can neither judge nor start it; fix: whatever keeps root from reading it at once (named above)
second check: status=71, in under 1500 ms
corvane: /var/run/corvane.pid: cannot be looked at: the probe of an earlier check is still held in the kernel there (another process holds a directory on the way); /etc/init.d/corvane; cannot tell: the pass can neither judge nor start it; fix: whatever keeps root from reading it at once (named above)
corvaneFast: /var/run/corvaneFast.pid: pid N, running; /etc/init.d/corvaneFast; agree
influxdb: /var/run/influxdb/influxd.pid: pid N, running; /etc/init.d/influxdb; agree
grafana-server: /var/run/grafana-server.pid: pid N, running; /etc/init.d/grafana-server; agree
mysql: /var/run/mysqld/mysqld.pid: cannot be looked at: the probe of an earlier check is still held in the kernel there (another process holds a directory on the way); /etc/init.d/mysql; cannot tell: the pass can neither judge nor start it; fix: whatever keeps root from reading it at once (named above)
a pass beside: status=71, in under 7000 ms
pidwarden: /var/run/corvane.pid: held in the kernel for 2 s (another process may hold a directory on the way); its probe is left to end when the kernel lets it go; corvane not judged, not started
pidwarden: /var/run/mysqld/mysqld.pid: held in the kernel for 2 s (another process may hold a directory on the way); its probe is left to end when the kernel lets it go; mysql not judged, not started
let go: status=1, in under 60000 ms
corvane: /var/run/corvane.pid: missing; /etc/init.d/corvane; down: the next pass starts it with service corvane start
corvaneFast: /var/run/corvaneFast.pid: pid N, running; /etc/init.d/corvaneFast; agree
influxdb: /var/run/influxdb/influxd.pid: pid N, running; /etc/init.d/influxdb; agree
grafana-server: /var/run/grafana-server.pid: pid N, running; /etc/init.d/grafana-server; agree
mysql: /var/run/mysqld/mysqld.pid: missing; /etc/init.d/mysql; down: the next pass starts it with service mysql start
EOF
}

#!/usr/bin/env bats
# shellcheck disable=SC2016 # every script here is expanded inside the sandbox
# Both programs as shipped where the kernel or a container's seccomp profile
# answers the newer system calls otherwise: openat2 (Linux 5.6), close_range
# (5.9) and clone3 (5.3) each refused with ENOSYS, as an older kernel or a
# profile that knows them answers, and with EPERM, as the runtimes'
# profiles answer every call they do not know; and, for a pass, prctl
# refused both ways, as an unusual profile may. Each pass and run must be
# the same as with every call allowed: the same rows, starts, messages and
# exit status, nothing of theirs handed to what they start, and nothing of
# theirs left once they have ended.

load helpers

setup() {
  require_sandbox
}

# The answers, as refuse_syscall's arguments; "" for every call allowed.
answers='"" "openat2 ENOSYS" "openat2 EPERM" "close_range ENOSYS" "close_range EPERM" "clone3 ENOSYS" "clone3 EPERM"'
# A pass's also where prctl is refused (an unusual profile): its helpers
# then cannot have the kernel end them with the pass (PR_SET_PDEATHSIG).
# (The recorder's capture needs prctl for its one capability.)
pass_answers="$answers"' "prctl ENOSYS" "prctl EPERM"'

# The pass: a service down, one behind a link to a stale pid file, one behind
# a link through /proc/<pid>/root and one whose directory is such a link
# (neither followed), and a descriptor the caller left open. While the
# first start runs, the alarm file's writer has a row open: what it holds
# is looked at then. Once the pass has ended, none of its helpers (the
# writer, the probes) is left, waited for within a bound only a hang
# reaches.
@test "a pass is the same whatever openat2, close_range, clone3 and prctl answer" {
  run in_sandbox '
    export SERVICE_STATE_LOG=/run/state
    exec 7> /run/left-open
    helpers() { pgrep -x pidwarden-alarm > /dev/null && echo pidwarden-alarm; pgrep -x pidwarden-probe > /dev/null && echo pidwarden-probe; }
    mkdir /run/elsewhere /run/influx-elsewhere
    for answer in '"$pass_answers"'; do
      all_up; rm "${pid_files[1]}"
      dead_pid > /run/elsewhere/grafana.pid; ln -sf /run/elsewhere/grafana.pid "${pid_files[3]}"
      live_pid > /run/elsewhere/mysqld.pid
      ln -sf "/proc/$(live_pid)/root/run/elsewhere/mysqld.pid" "${pid_files[4]}"
      live_pid > /run/influx-elsewhere/influxd.pid
      rm -rf /run/influxdb; ln -s "/proc/$(live_pid)/root/run/influx-elsewhere" /run/influxdb
      rm -f "$alarm" /run/release; : > "$SERVICE_LOG"; : > /run/state
      # shellcheck disable=SC2086 # the answer is two words, or none
      SERVICE_HOLD=/run/release ${answer:+refuse_syscall $answer} pidwarden > /dev/null 2> /run/err &
      pass=$!
      # Until the first start runs, or the pass has ended without one.
      while [ ! -s "$SERVICE_LOG" ] && kill -0 "$pass" 2> /dev/null; do sleep 0.02; done
      writer=$(pgrep -x -P "$pass" pidwarden-alarm)
      held=$(for fd in /proc/"$writer"/fd/*; do readlink "$fd"; done | sort | tr "\n" " ")
      touch /run/release; wait "$pass"; status=$?
      for _ in $(seq 200); do [ -n "$(helpers)" ] || break; sleep 0.05; done
      left=$(helpers | tr "\n" " ")
      echo "${answer:-all allowed}: status=$status values=$(values) mode=$(stat -c %a "$alarm")"
      echo "  left behind: ${left:-none}"
      echo "  started: $(tr "\n" "," < "$SERVICE_LOG")"
      echo "  the writer held: $held"
      echo "  the starts got: $(sort -u /run/state | tr "\n\t" "| ")"
      sed -E "s|/proc/[0-9]+/|/proc/PID/|; s/^/  /" /run/err
    done'
  [ "$status" -eq 0 ]
  local each
  each=$(cat <<'EOF'
: status=71 values=01010 mode=644
  left behind: none
  started: corvaneFast start,grafana-server start,
  the writer held: /run/pidwarden/alarm.lock /var/www/Tormic/gridFeed/csv 
  the starts got: SigBlk: 0000000000000000|SigIgn: 0000000000000000|descriptors: 0 1 2|
  pidwarden: /var/run/influxdb/influxd.pid: /proc/PID/root: a link of the proc file system into a process's own view of the files, never followed; influxdb not judged, not started
  pidwarden: /var/run/mysqld/mysqld.pid: /proc/PID/root: a link of the proc file system into a process's own view of the files, never followed; mysql not judged, not started
EOF
)
  expect_output <<EOF
all allowed$each
openat2 ENOSYS$each
openat2 EPERM$each
close_range ENOSYS$each
close_range EPERM$each
clone3 ENOSYS$each
clone3 EPERM$each
prctl ENOSYS$each
prctl EPERM$each
EOF
}

# A recording run with captures that end at once: the twelve captures, the
# archive, the removal and the prune, as the tree's owner; pcapcycle's own
# messages (none), not tar's.
@test "a recorder's run is the same whatever openat2, close_range and clone3 answer" {
  run in_sandbox "$(cat "$BATS_TEST_DIRNAME/preludes/recorder.bash")"'
    fake_capture
    for answer in '"$answers"'; do
      rm -f "$archives"/*
      # shellcheck disable=SC2086 # the answer is two words, or none
      ${answer:+refuse_syscall $answer} pcapcycle > /dev/null 2> /run/err; status=$?
      echo "${answer:-all allowed}: status=$status archives=$(ls "$archives" | wc -l)" \
        "owned by $(stat -c %U "$archives"/*) captures left=$(ls "$captures" | wc -l)"
      { ours /run/err || true; } | sed "s/^/  /"
    done'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
all allowed: status=0 archives=1 owned by dunak captures left=0
openat2 ENOSYS: status=0 archives=1 owned by dunak captures left=0
openat2 EPERM: status=0 archives=1 owned by dunak captures left=0
close_range ENOSYS: status=0 archives=1 owned by dunak captures left=0
close_range EPERM: status=0 archives=1 owned by dunak captures left=0
clone3 ENOSYS: status=0 archives=1 owned by dunak captures left=0
clone3 EPERM: status=0 archives=1 owned by dunak captures left=0
EOF
}

#!/usr/bin/env bats
# shellcheck disable=SC2016 # every script here is expanded inside the sandbox
# The cron file as `cmake --install` puts it, each line run as cron runs it:
# the command after the five time fields and the user, every "\%" turned into
# "%", handed to sh with the file's PATH and nothing else of this
# environment, inside the sandbox. The program it names is swapped for a
# stand-in that prints a line on each stream and exits with a chosen status.
# Each case compares the whole log, with every time the line wrote shown as
# D once it is checked to fall within that run. A program killed by a signal
# gets a word from sh too ("Killed", "Terminated"), written while the line's
# redirection to the log still holds.

load helpers

# cron_command PROGRAM: the command of the one line of $cron_file that runs
# PROGRAM, as cron hands it to the shell, with PROGRAM's installed path
# swapped for /run/standins/PROGRAM.
cron_command() {
  local program=$1 lines command
  mapfile -t lines < <(grep -vE '^[[:space:]]*(#|$)|^[A-Za-z_]+=' "$cron_file" |
    grep -E "$sbin/$program( |$)")
  if [[ ${#lines[@]} -ne 1 ]]; then
    echo "$cron_file: ${#lines[@]} lines run $sbin/$program, not one" >&2
    return 1
  fi
  command=$(sed -E 's/^([^[:space:]]+[[:space:]]+){6}//' <<< "${lines[0]}")
  # cron ends the command at a "%" not escaped, and feeds the rest to it as
  # its standard input.
  if [[ ${command//\\%/} == *%* ]]; then
    echo "$cron_file: a bare % in the $program line: $command" >&2
    return 1
  fi
  command=${command//\\%/%}
  echo "${command//$sbin\/$program//run/standins/$program}"
}

setup() {
  require_sandbox
  local root=$BATS_TEST_TMPDIR/root prefix
  # shellcheck disable=SC2154 # build: set by helpers.bash
  DESTDIR=$root cmake --install "$build" > /dev/null
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  sbin=$prefix/sbin
  cron_file=$root$prefix/share/doc/portal-maintenance/examples/portal-maintenance
  export LINES_DIR=$BATS_TEST_TMPDIR CRON_PATH
  cron_command pidwarden > "$LINES_DIR/pidwarden"
  cron_command pcapcycle > "$LINES_DIR/pcapcycle"
  CRON_PATH=$(sed -n 's/^PATH=//p' "$cron_file")
  [[ -n $CRON_PATH ]] || { echo "$cron_file sets no PATH" >&2; return 1; }
}

in_cron_sandbox() {
  in_sandbox "$(cat "$BATS_TEST_DIRNAME/preludes/cron.bash")
$1"
}

@test "pidwarden's line: the pass's output, and for a status other than 0 one line with the time and the status" {
  run in_cron_sandbox '
    for status in 0 1 69 75 255; do
      standin pidwarden "echo \"a console line\"; echo \"pidwarden: a message\" >&2; exit $status"
      rm -f /var/log/pidwarden.log
      run_line pidwarden
      echo "exit $status:"; log /var/log/pidwarden.log
    done
    standin pidwarden "kill -KILL \$\$"
    rm -f /var/log/pidwarden.log
    run_line pidwarden
    echo "killed:"; log /var/log/pidwarden.log'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
exit 0:
a console line
pidwarden: a message
exit 1:
a console line
pidwarden: a message
D pidwarden: exit status 1
exit 69:
a console line
pidwarden: a message
D pidwarden: exit status 69
exit 75:
a console line
pidwarden: a message
D pidwarden: exit status 75
exit 255:
a console line
pidwarden: a message
D pidwarden: exit status 255
killed:
Killed
D pidwarden: exit status 137
EOF
}

@test "pcapcycle's line: the time as the run starts, its standard error, the time and the status as it ends" {
  run in_cron_sandbox '
    for status in 0 2 69 78; do
      standin pcapcycle "echo \"tar: a file it packs\"; echo \"tcpdump: a message\" >&2; sleep 1.1; exit $status"
      rm -f /var/log/pcapcycle.log
      run_line pcapcycle
      echo "exit $status:"; log /var/log/pcapcycle.log
      [ $((last - first)) -ge 1 ] && echo "ended a second or more after it started"
    done
    standin pcapcycle "kill -TERM \$\$"
    rm -f /var/log/pcapcycle.log
    run_line pcapcycle
    echo "stopped:"; log /var/log/pcapcycle.log'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
exit 0:
D pcapcycle: run started
tcpdump: a message
D pcapcycle: run ended, exit status 0
ended a second or more after it started
exit 2:
D pcapcycle: run started
tcpdump: a message
D pcapcycle: run ended, exit status 2
ended a second or more after it started
exit 69:
D pcapcycle: run started
tcpdump: a message
D pcapcycle: run ended, exit status 69
ended a second or more after it started
exit 78:
D pcapcycle: run started
tcpdump: a message
D pcapcycle: run ended, exit status 78
ended a second or more after it started
stopped:
D pcapcycle: run started
Terminated
D pcapcycle: run ended, exit status 143
EOF
}

@test "pcapcycle's line: a try while a cycle holds the lock writes nothing and starts nothing; the next one runs" {
  run in_cron_sandbox '
    standin pcapcycle "echo ran >> /run/runs"
    flock -o /run/pcapcycle-cron.lock sleep 30 &
    holder=$!
    until ! flock -n /run/pcapcycle-cron.lock true; do sleep 0.05; done
    run_line pcapcycle
    echo "turned away: status $line_status, log $(wc -c < /var/log/pcapcycle.log) bytes, runs $(cat /run/runs 2>/dev/null | wc -l)"
    # At once: not after the 30 s the lock is held, however busy the machine.
    [ $((after - before)) -le 10 ] && echo "at once"
    kill "$holder"; wait "$holder" 2>/dev/null
    run_line pcapcycle
    echo "then: runs $(wc -l < /run/runs)"; log /var/log/pcapcycle.log'
  [ "$status" -eq 0 ]
  expect_output <<'EOF'
turned away: status 1, log 0 bytes, runs 0
at once
then: runs 1
D pcapcycle: run started
D pcapcycle: run ended, exit status 0
EOF
}

@test "each line, once its program is gone (the package removed, not purged), writes nothing and exits 0" {
  run in_cron_sandbox '
    for program in pidwarden pcapcycle; do
      run_line "$program"
      echo "$program: status $line_status"
    done
    ls /var/log /run | grep -E "pidwarden|pcapcycle" || echo "no log, no lock"'
  [ "$status" -eq 0 ]
  expect_output <<'EOF2'
pidwarden: status 0
pcapcycle: status 0
no log, no lock
EOF2
}

# Shared by the end-to-end tests: they run the built programs, as shipped,
# inside scripts/sandbox, never on the real host.

repo=$(cd "$BATS_TEST_DIRNAME/../.." && pwd)
build=${BUILD_DIR:-$repo/build}

require_sandbox() {
  if unshare --mount --pid --net --fork true 2>/dev/null; then
    return 0
  fi
  if [[ -n ${CI:-} ]]; then
    echo "private namespaces are not permitted, and CI must run the end-to-end tests" >&2
    return 1
  fi
  skip "private namespaces are not permitted here (run as root with unshare)"
}

# For a case that takes from the programs what the sanitizers' own runtime
# needs (/proc, spare descriptors, new threads): the plain build runs it.
skip_under_sanitizers() {
  if grep -q '^SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" 2> /dev/null; then
    skip "the sanitizers' runtime needs $1 itself; the plain build runs this case"
  fi
}

# What every sandboxed script starts with.
# shellcheck disable=SC2016 # expanded inside the sandbox
prelude='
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
'

# in_sandbox SCRIPT: runs SCRIPT with bash inside a fresh sandbox.
in_sandbox() {
  "$repo/scripts/sandbox" --build "$build" -- bash -c "$prelude$1"
}

# expect_output <<EOF ... EOF: the whole of $output (from `run`) must be the
# here-document; on a difference, shows both side by side as a diff.
expect_output() {
  local expected
  expected=$(cat)
  # shellcheck disable=SC2154 # set by bats' run
  if [[ $output != "$expected" ]]; then
    diff -u <(printf "%s\n" "$expected") <(printf "%s\n" "$output") >&2
    return 1
  fi
}

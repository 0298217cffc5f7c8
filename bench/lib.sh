# shellcheck shell=bash
# Shared by the bench's measurements, which run inside scripts/sandbox (see
# scripts/bench); sourced, not run.
set -euo pipefail

# They start the built programs, which know only the real host's paths:
# refuse anywhere but in the sandbox, whose /run is its own tmpfs.
if [[ -z ${SANDBOX_STAGE:-} ]] || ! grep -q '^sandbox /run tmpfs ' /proc/self/mounts; then
  echo "${0##*/}: runs only inside scripts/sandbox; use scripts/bench" >&2
  exit 2
fi

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Used by the scripts that source this:
# shellcheck disable=SC2034
{
  # The built programs and the bench's own tools, as the sandbox staged them.
  bin=$SANDBOX_STAGE/bin
  # Scratch files, on the sandbox's own /run.
  work=/run/bench
  pid_files=(/var/run/corvane.pid /var/run/corvaneFast.pid /var/run/influxdb/influxd.pid
             /var/run/grafana-server.pid /var/run/mysqld/mysqld.pid)
}
mkdir -p "$work"

# use_standins SET: puts bench/standins/SET first on PATH, ahead of the
# sandbox's default stand-ins, for what this measurement needs instead; and
# in /usr/local/bin, where the recorder's commands, which get the tree
# owner's login PATH, find them.
use_standins() {
  PATH=$bench_dir/standins/$1:$PATH
  cp "$bench_dir/standins/$1/"* /usr/local/bin/
}

# median: the middle one (the lower of two) of the numbers on standard input,
# one a line; a measured value, never an average of two.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}

# percentile SHARE: like median, at SHARE (0 to 1) of the sorted numbers.
percentile() {
  sort -g | awk -v share="$1" '{ v[NR] = $1 } END { if (NR) print v[1 + int(share * (NR - 1))] }'
}

# The machine's load as the kernel reports it: 1, 5 and 15 minute averages.
# The sandbox has its own pid namespace but not its own load.
load_average() {
  cut -d' ' -f1-3 /proc/loadavg
}

# A process that stays up for the whole measurement, for pid files to name.
start_live_process() {
  setsid sleep infinity < /dev/null > /dev/null 2>&1 &
  echo $!
}

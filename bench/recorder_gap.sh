#!/usr/bin/env bash
# pcapcycle's own gap between two capture commands; runs inside
# scripts/sandbox.
#   recorder_gap.sh RUNS
#
# strace logs the recorder's process calls; recorder_gap.awk takes the time
# from the return of the wait that reaps one capture command's shell to the
# next process-creating call. strace follows the children only so that its
# seccomp-bpf filter works: the calls it does not log then run without a
# stop, at their own cost, and only the logged ones (the wait that reaps,
# the fork) carry strace's. Every capture ends at once
# (bench/standins/gap/timeout: no tcpdump, no logging). One more run, with
# every call of the recorder's traced, counts what it does inside a gap.
# Measured twice: with captures that end at once, all twelve within a
# second or so, so that most share their name with the one before, whose
# file the recorder then looks at before the next capture starts; and
# with captures that each run into the next second, so that each has a
# name of its own, as hour-long ones do, and the look at the one before
# is done once the next has started (a quarter of the runs: each lasts
# twelve seconds).
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
runs=$1
use_standins gap

# trace_recorder STRACE_OPTION...: $work/trace, the recorder's own lines.
trace_recorder() {
  strace -f -o "$work/trace.all" -ttt -T -e signal=none "$@" "$bin/pcapcycle" > /dev/null 2>&1 || true
  awk 'NR == 1 { pid = $1 } $1 == pid { $1 = ""; sub(/^ /, ""); print }' "$work/trace.all" > "$work/trace"
}

# measure KIND RUNS: the gaps of RUNS runs, and what they say.
measure() {
  local kind=$1 runs=$2 run load calls gaps per_run
  : > "$work/gaps"
  load=$(load_average)
  for ((run = 1; run <= runs; run++)); do
    trace_recorder --seccomp-bpf -e trace=%process,rt_sigtimedwait
    awk -v run="$run" -f "$bench_dir/recorder_gap.awk" "$work/trace" >> "$work/gaps"
  done
  trace_recorder
  calls=$(awk -v run=0 -f "$bench_dir/recorder_gap.awk" "$work/trace" | cut -d' ' -f3 | median)
  gaps=$(wc -l < "$work/gaps")
  echo "  $kind: $runs runs, $gaps gaps; load average $load at the start"
  printf "    %-42s %8s us (p10 %s, p90 %s)\n" "median of all gaps" \
    "$(cut -d' ' -f2 "$work/gaps" | median)" \
    "$(cut -d' ' -f2 "$work/gaps" | percentile 0.1)" "$(cut -d' ' -f2 "$work/gaps" | percentile 0.9)"
  per_run=$(for ((run = 1; run <= runs; run++)); do
    awk -v run="$run" '$1 == run { print $2 }' "$work/gaps" | median
  done)
  printf "    %-42s %8s us (runs' medians from %s to %s)\n" "median of the runs' medians" \
    "$(median <<< "$per_run")" "$(sort -g <<< "$per_run" | head -1)" "$(sort -g <<< "$per_run" | tail -1)"
  printf "    %-42s %8s (median; every call traced once more)\n" "system calls inside a gap" "$calls"
}

echo "pcapcycle: its own gap from the end of one capture command to the start of the next"
echo "  strace -f --seccomp-bpf -ttt -T, its process calls alone logged, captures without tcpdump"
echo "  (a stand-in timeout with no logging): from the return of the wait4 that reaps a"
echo "  capture's shell to the next clone/clone3/vfork/fork. strace stops only at those two."
rm -f "$work/own-names"
measure "captures that end at once, most sharing the name of the one before" "$runs"
touch "$work/own-names"
measure "captures into the next second, each with a name of its own" $(((runs + 3) / 4))
rm -f "$work/own-names"

#!/usr/bin/env bash
# The whole-process cost of a pidwarden pass, next to a bare process start
# (/bin/true) measured in the same run. Runs inside scripts/sandbox.
#   pass_cost.sh RUNS ROUNDS [LABEL=PROGRAM ...]
#
# Without programs named: the staged pidwarden with all five services up,
# and with one down (a stand-in `service` that does nothing). With
# LABEL=PROGRAM pairs: each of those pidwarden builds with all five up, to
# compare how it is built and linked.
# Each round is one process_timer run of RUNS interleaved runs of every
# case, so that drift in the machine's load touches all cases alike; the
# table gives each round's medians as multiples of that round's /bin/true,
# then the median over the rounds.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
runs=$1
rounds=$2
shift 2

use_standins pass
live=$(start_live_process)
for f in "${pid_files[@]}"; do echo "$live" > "$f"; done
all_up="echo $live > /var/run/corvane.pid"

labels=(/bin/true)
cases=(true "" /bin/true)
if [[ $# -eq 0 ]]; then
  labels+=("all five up" "one down")
  cases+=(all_up "$all_up" "$bin/pidwarden" one_down "rm -f /var/run/corvane.pid" "$bin/pidwarden")
else
  for variant in "$@"; do
    labels+=("${variant%%=*}")
    cases+=("case${#labels[@]}" "$all_up" "${variant#*=}")
  done
fi

# Column r of row c: the median in microseconds of case c in round r.
declare -A micros
loads=()
for ((round = 1; round <= rounds; round++)); do
  loads+=("$(load_average)")
  "$bin/process_timer" "$runs" "${cases[@]}" > "$work/costs"
  c=0
  while read -r _ median _ _; do
    micros[$c,$round]=$median
    c=$((c + 1))
  done < "$work/costs"
done

ratio() { echo "scale=2; $1 / $2" | bc; }

echo "pidwarden pass: $rounds rounds of $runs interleaved runs of each case"
echo "  (medians in microseconds, and as multiples of /bin/true in the same round)"
printf "  %-30s" "load average at the start"
for load in "${loads[@]}"; do printf " %16s" "$load"; done
printf " %16s\n" "median of rounds"
for c in "${!labels[@]}"; do
  printf "  %-30s" "${labels[$c]}"
  ratios=() values=()
  for ((round = 1; round <= rounds; round++)); do
    value=${micros[$c,$round]}
    values+=("$value")
    if [[ $c -eq 0 ]]; then
      printf " %16s" "$value"
    else
      ratios+=("$(ratio "$value" "${micros[0,$round]}")")
      printf " %16s" "$value (${ratios[-1]}x)"
    fi
  done
  typical=$(printf "%s\n" "${values[@]}" | median)
  if [[ $c -eq 0 ]]; then
    printf " %16s\n" "$typical"
  else
    printf " %16s\n" "$typical ($(printf "%s\n" "${ratios[@]}" | median)x)"
  fi
done

if [[ $# -eq 0 ]]; then
  added=()
  for ((round = 1; round <= rounds; round++)); do
    added+=("$((micros[2,$round] - micros[1,$round]))")
  done
  echo "  what one service found down adds: $(printf "%s\n" "${added[@]}" | median) us" \
    "(median over rounds; its \`service\` starts nothing)"
fi

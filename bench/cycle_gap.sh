#!/usr/bin/env bash
# The time between two cycles with nothing recorded, per GB of real
# captures; runs inside scripts/sandbox.
#   cycle_gap.sh CAPTURE_MB ROUNDS RESTART_PAUSE
#
# First twelve real captures of about CAPTURE_MB together: tcpdump -i any,
# as the recorder runs it, of HTTP over the sandbox's loopback (MTU 1500):
# curl fetching, from Python's http.server, the files of /usr/share/doc,
# /usr/share/man/man1, /usr/share/icons and /usr/bin (text, compressed
# pages, images, programs) in a fixed shuffled order. Then the real
# recorder runs, each of its twelve captures a copy of one of those (the
# stand-in timeout of bench/standins/cycle), under strace -f, which logs
# only execs and ends (seccomp-bpf: the commands are not slowed by it), and
# cycle_gap.awk times each step from the last capture's end to the run's.
# Each round runs the recorder three ways, side by side: with bzip2, as
# where lbzip2 is not installed (the package's link to it leads nowhere);
# with lbzip2 on every core of the sandbox's affinity; and with lbzip2
# under taskset on four of them. Before each run the archive directory
# holds a week of archives, the oldest, as big as the last archive made,
# for the prune to delete. RESTART_PAUSE is the unit's RestartSec, in
# seconds: what systemd waits before the next run, not measured here.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
capture_mb=$1
rounds=$2
restart_pause=$3

captures=/home/dunak/diagnos/wireshark/pcap_files
archives=/home/dunak/diagnos/wireshark/tar_files
# The twelve captures, where the stand-in copies them from: readable by the
# tree's owner, who runs it.
keep=/home/bench-cycle
port=8080
use_standins cycle

# make_captures: twelve captures of about capture_mb/12 MB each in $keep.
make_captures() {
  local server client dumper size=$(((capture_mb + 11) / 12)) i
  ip link set lo mtu 1500
  rm -rf "$keep" && mkdir "$keep"
  python3 -m http.server "$port" --bind 127.0.0.1 --directory /usr > /dev/null 2>&1 &
  server=$!
  (cd /usr && find share/doc share/man/man1 share/icons bin -type f -size -4M | sort |
    shuf --random-source=<(yes)) |
    sed "s|^|url = http://127.0.0.1:$port/|; s|\$|\noutput = /dev/null|" > "$work/urls"
  until curl -s -o /dev/null "http://127.0.0.1:$port/"; do sleep 0.1; done
  tcpdump -Z root -i any -C "$size" -w "$work/capture" > /dev/null 2> "$work/capture.err" &
  dumper=$!
  until grep -q "listening on" "$work/capture.err"; do sleep 0.1; done
  # tcpdump starts a thirteenth file once the twelfth holds its share.
  while [[ ! -e $work/capture12 ]]; do
    curl -s --no-progress-meter --parallel --parallel-max 4 -K "$work/urls" > /dev/null 2>&1 &
    client=$!
    while kill -0 "$client" 2> /dev/null && [[ ! -e $work/capture12 ]]; do sleep 0.2; done
    kill "$client" 2> /dev/null || true
    wait "$client" || true
  done
  kill -INT "$dumper"
  wait "$dumper" || true
  kill "$server"
  wait "$server" || true
  mv "$work/capture" "$keep/1"
  for ((i = 1; i < 12; i++)); do mv "$work/capture$i" "$keep/$((i + 1))"; done
  rm -f "$work"/capture*[0-9]
  chown -R --reference="$captures" "$keep"
}

# week_of_archives SIZE: the archive directory as a week of runs leaves it,
# two a day, the oldest, of SIZE bytes, older than the prune keeps.
week_of_archives() {
  local day
  rm -rf "${archives:?}"/*
  for ((day = 1; day <= 13; day++)); do
    truncate -s "$1" "$archives/wireshark_$((1800000000 + day)).tar.gz"
    touch -d "$((day / 2)) days ago" "$archives/wireshark_$((1800000000 + day)).tar.gz"
  done
  fallocate -l "$1" "$archives/wireshark_1800000000.tar.gz"
  touch -d "8 days ago" "$archives/wireshark_1800000000.tar.gz"
  chown -R --reference="$captures" "$archives"
}

# run_recorder HOW: one run the HOW way (bzip2, lbzip2, lbzip2-4); appends
# "HOW START READ ARCHIVE FLUSH REMOVAL PRUNE END ARCHIVE_BYTES" to
# $work/steps.
run_recorder() {
  local how=$1 affinity=() status=0 archive
  rm -f "$captures"/* && echo 0 > "$keep/next"
  chown --reference="$captures" "$keep/next"
  week_of_archives "$old_archive_bytes"
  case $how in
    bzip2) ln -sfn /usr/bin/lbzip2-not-installed "$SANDBOX_BZIP2_DIR/bzip2" ;;
    lbzip2) ln -sfn /usr/bin/lbzip2 "$SANDBOX_BZIP2_DIR/bzip2" ;;
    lbzip2-4) ln -sfn /usr/bin/lbzip2 "$SANDBOX_BZIP2_DIR/bzip2"; affinity=(taskset -c "$four") ;;
  esac
  "${affinity[@]}" strace -f --seccomp-bpf -q -ttt -o "$work/trace" -e trace=execve -e signal=none \
    "$bin/pcapcycle" > /dev/null 2> "$work/recorder.err" || status=$?
  archive=$(find "$archives" -newer "$keep/next" -name "wireshark_*.tar.gz")
  if [[ $status -ne 0 || -z $archive ]] || ! bzip2 -t "$archive"; then
    echo "cycle: the recorder ($how) exited $status, or its archive is not whole" >&2
    cat "$work/recorder.err" >&2
    return 1
  fi
  old_archive_bytes=$(stat -c %s "$archive")
  echo "$how $(awk -f "$bench_dir/cycle_gap.awk" "$work/trace") $old_archive_bytes" >> "$work/steps"
}

# The first four cores of our affinity, for taskset.
four=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }' | head -4 | paste -sd,)
cores=$(nproc)
[[ $(command -v lbzip2) ]] || { echo "cycle: lbzip2 is not installed" >&2; exit 2; }

echo "pcapcycle: the time between two cycles with nothing recorded, per GB of real captures"
echo "  making twelve captures of about $capture_mb MB in all, HTTP on the loopback;" \
  "load average $(load_average)"
made_at=$(date +%s)
make_captures
bytes=$(cat "$keep"/[0-9]* | wc -c)
echo "  made in $(($(date +%s) - made_at)) s: $bytes bytes, $(grep -o '^[0-9]* packets captured' \
  "$work/capture.err"), $(grep -o '^[0-9]* packets dropped by kernel' "$work/capture.err")"
old_archive_bytes=$((bytes / 4))
# The stand-in's setting: the recorder's commands get the tree owner's login
# environment, not ours.
echo "CYCLE_CAPTURES=$keep" > /run/standins.env
: > "$work/steps"
for ((round = 1; round <= rounds; round++)); do
  echo "  round $round of $rounds: bzip2, lbzip2 on $cores cores, on 4 ($four); load average $(load_average)"
  for how in bzip2 lbzip2 lbzip2-4; do run_recorder "$how"; done
done
echo "  load average $(load_average) at the end"
echo
# Per GB of captures: each step's median over the rounds, for each way.
awk -v gb="$(echo "$bytes / 1000000000" | bc -l)" -v pause="$restart_pause" -v cores="$cores" '
  function median(how, field,   n, i, j, v, t) {
    n = 0
    for (i = 1; i <= rows; i++) if (way[i] == how) v[++n] = value[i, field]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return v[int((n + 1) / 2)]
  }
  function row(name, field, per,   h, v) {
    printf "  %-44s", name
    for (h = 1; h <= 3; h++) {
      v = median(hows[h], field) / per
      total[h] += v
      printf " %10.3f", v
    }
    printf "\n"
  }
  { rows++; way[rows] = $1; for (f = 2; f <= 9; f++) value[rows, f] = $f }
  END {
    split("bzip2 lbzip2 lbzip2-4", hows, " ")
    printf "  %-44s %10s %10s %10s\n", "seconds per GB of captures", "bzip2", "lbzip2 " cores, "lbzip2 4"
    row("the run'"'"'s end: each capture'"'"'s end read", 3, gb)
    row("the archive (tar -cjvf)", 4, gb)
    row("the archive put on disk (fsync)", 5, gb)
    row("the removal (rm)", 6, gb)
    row("the prune (find -delete)", 7, gb)
    printf "  %-44s %10.2f %10.2f %10.2f\n", "in all, per GB", total[1], total[2], total[3]
    printf "  %-44s %10.2f %10.2f %10.2f\n", "the archive'"'"'s size, per GB of captures", \
      median("bzip2", 9) / (gb * 1e9), median("lbzip2", 9) / (gb * 1e9), median("lbzip2-4", 9) / (gb * 1e9)
    printf "  %-44s\n", "seconds once a cycle, whatever its size"
    delete total
    row("the run'"'"'s own end", 8, 1)
    printf "  %-44s %10.3f %10.3f %10.3f\n", "the restart pause (RestartSec)", pause, pause, pause
    total[1] += pause; total[2] += pause; total[3] += pause
    row("the next run'"'"'s start: its lock and walk", 2, 1)
    printf "  %-44s %10.2f %10.2f %10.2f\n", "in all, once a cycle", total[1], total[2], total[3]
    printf "  the archive with lbzip2 took %.3f of bzip2'"'"'s time on %d cores, %.3f on 4\n", \
      median("lbzip2", 4) / median("bzip2", 4), cores, median("lbzip2-4", 4) / median("bzip2", 4)
  }' "$work/steps"
echo "  (medians of $rounds round(s) of each, on $(printf "%.2f" "$(echo "$bytes / 1000000000" | bc -l)") GB;"
echo "  captures and archives on the sandbox's tmpfs, where a disk would add its own writing"
echo "  and reading; under cron a new run starts up to a minute after the last)"
rm -rf "$keep" "$work/trace" "$work/urls"

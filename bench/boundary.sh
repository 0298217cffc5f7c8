#!/usr/bin/env bash
# pcapcycle's capture boundaries, by traffic rate; runs inside scripts/sandbox.
#   boundary.sh CAPTURE_SECONDS SAMPLE_MB RESTART_PAUSE RATE:BYTES...
#
# For each stream, RATE datagrams a second with BYTES of UDP payload sent
# by udp_pacer on the sandbox's loopback: one continuous reference tcpdump
# over the whole run, and one recorder run whose twelve captures the
# sandbox's stand-in `timeout` shortens to CAPTURE_SECONDS and logs.
# boundary_loss.awk then finds, from pcap_marks of all of them, what the
# captures miss at each boundary and when it was sent.
# Between two runs nothing records while the archive is made, and for the
# RESTART_PAUSE seconds before systemd starts the next run (RestartSec in
# pcapcycle.service). The archive's time comes from its throughput, timed
# here with tar -cj as the recorder runs it (lbzip2 on every core where it
# is installed) on up to SAMPLE_MB of each stream's own captures, times what
# twelve hours of that stream weigh.
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
capture_seconds=$1
sample_mb=$2
restart_pause=$3
shift 3

port=40000
twelve_hours=43200
captures=/home/dunak/diagnos/wireshark/pcap_files
# The recorder's "tar" keeps its captures here: it links them, so this has
# to be on the same file system.
keep=/home/bench-captures
use_standins boundary

# wait_for_line FILE TEXT: until FILE holds TEXT, for ten seconds at most.
wait_for_line() {
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    grep -q "$2" "$1" 2> /dev/null && return 0
    sleep 0.1
  done
  echo "boundary: no '$2' in $1" >&2
  return 1
}

# dropped_by_kernel FILE: what the tcpdumps that wrote FILE's lines lost
# before they could read it, summed.
dropped_by_kernel() {
  awk '/packets dropped by kernel/ { sum += $1 } END { print sum + 0 }' "$1"
}

# time_archive DIRECTORY: "BYTES SECONDS ARCHIVE_BYTES" for tar -cj of up to
# sample_mb of the captures in DIRECTORY, as the recorder's archive runs it:
# the package's directory first on PATH, its bzip2 lbzip2 on every core.
time_archive() {
  local sample=$work/archive-sample left=$((sample_mb << 20)) file start stop
  rm -rf "$sample" && mkdir "$sample"
  for file in "$1"/*.pcap; do
    head -c "$left" "$file" > "$sample/${file##*/}"
    left=$((left - $(stat -c %s "$sample/${file##*/}")))
    [[ $left -gt 0 ]] || break
  done
  start=$(date +%s.%N)
  # The real tar: the one first on PATH is the boundary runs' stand-in.
  PATH=$SANDBOX_BZIP2_DIR:$PATH LBZIP2="-n $(nproc)" /usr/bin/tar -cjf "$work/sample.tar.gz" -C "$sample" .
  stop=$(date +%s.%N)
  echo "$(cat "$sample"/*.pcap | wc -c) $(echo "$stop - $start" | bc)" \
    "$(stat -c %s "$work/sample.tar.gz")"
  rm -rf "$sample" "$work/sample.tar.gz"
}

# measure_stream RATE BYTES: appends the stream's line to $work/results.
measure_stream() {
  local rate=$1 bytes=$2 reference pacer status
  rm -rf "$keep" "$captures"/*.pcap && mkdir "$keep"
  : > "$work/timeouts"
  # The recorder's commands run as the owner of its tree, the stand-ins too.
  chown --reference="$captures" "$keep" "$work/timeouts"
  tcpdump -Z root -i any -s 128 -w "$work/reference.pcap" udp port "$port" 2> "$work/reference.err" &
  reference=$!
  wait_for_line "$work/reference.err" "listening on"
  # Bounded: the stream stops by itself if nobody stops it.
  udp_pacer "$rate" "$bytes" "$port" "$(echo "12 * ($capture_seconds + 2) + 20" | bc | cut -d. -f1)" \
    > "$work/pacer.out" &
  pacer=$!
  sleep 1

  status=0
  # The stand-ins' settings: the recorder's commands get the tree owner's
  # login environment, not ours.
  printf "%s\n" "CAPTURE_SECONDS=$capture_seconds" "TIMEOUT_LOG=$work/timeouts" \
    "KEEP_CAPTURES=$keep" > /run/standins.env
  pcapcycle > "$work/recorder.out" 2>&1 || status=$?
  # The reference hands over its packets a block at a time, at least once a
  # second: what was sent before the last capture ended has to be read
  # before it is stopped.
  sleep 2
  kill -TERM "$pacer"
  wait "$pacer"
  kill -INT "$reference"
  wait "$reference" || true
  if [[ $status -ne 0 ]]; then
    echo "  $rate/s of $bytes B: the recorder exited $status" >&2
    cat "$work/recorder.out" >&2
  fi

  local files=("$keep"/*.pcap)
  if [[ ${#files[@]} -ne 12 || $(wc -l < "$work/timeouts") -ne 12 ]]; then
    echo "  $rate/s of $bytes B: expected 12 captures and 12 logged commands," \
      "found ${#files[@]} and $(wc -l < "$work/timeouts")" >&2
    return 1
  fi
  pcap_marks "${files[@]}" > "$work/capture.marks"
  pcap_marks "$work/reference.pcap" > "$work/reference.marks"
  local loss captured_bytes capture_time archive
  loss=$(awk -v details="$work/details" -f "$bench_dir/figures.awk" -f "$bench_dir/boundary_loss.awk" \
    "$work/timeouts" "$work/capture.marks" "$work/reference.marks")
  {
    echo "$rate/s of $bytes B payload, $(cut -d' ' -f1 <<< "$loss")/s seen by the reference;" \
      "the sender $(cat "$work/pacer.out");" \
      "dropped by the kernel: reference $(dropped_by_kernel "$work/reference.err")," \
      "the recorder's tcpdumps $(dropped_by_kernel "$work/recorder.out");" \
      "missing inside the captures' own spans: $(cut -d' ' -f9 <<< "$loss")"
    cat "$work/details"
  } >> "$work/all-details"
  rm -f "$work/details"
  captured_bytes=$(cat "${files[@]}" | wc -c)
  capture_time=$(awk '{ sum += $2 - $1 } END { print sum }' "$work/timeouts")
  archive=$(time_archive "$keep")
  echo "$rate $bytes $loss $(echo "$captured_bytes / $capture_time" | bc) $archive" \
    "$(dropped_by_kernel "$work/recorder.out")" >> "$work/results"
  rm -rf "$keep" "$work"/*.pcap "$work"/*.marks
}

echo "pcapcycle: traffic lost at each capture boundary, by stream"
echo "  twelve ${capture_seconds}-second captures per stream against one continuous tcpdump;" \
  "load average $(load_average) at the start"
: > "$work/results"
: > "$work/all-details"
# A stream that cannot be measured ends the part: its figures would be wrong.
number=0
for stream in "$@"; do
  number=$((number + 1))
  echo "  stream $number of $#: ${stream%%:*} datagrams/s of ${stream#*:} B," \
    "about $((12 * capture_seconds + 5)) s and the bzip2 timing"
  measure_stream "${stream%%:*}" "${stream#*:}"
done
echo "  load average $(load_average) at the end"
echo
# The table's columns, from the results' fields:
#   1 rate, 2 payload bytes; 3-12 boundary_loss.awk's summary; 13 capture
#   bytes a second; 14-16 archive sample bytes, seconds, archive bytes;
#   17 datagrams the recorder's tcpdumps dropped.
# The tables' programs, after bench/figures.awk.
places=$(cat "$bench_dir/figures.awk")
awk -v hours="$twelve_hours" "$places"'
  BEGIN {
    printf "  %8s %6s  %-22s %6s %8s  %21s\n", "rate/s", "bytes", "lost per boundary, s", "at end", \
      "start-up", "over twelve 1 h captures"
    printf "  %8s %6s  %-22s %6s %8s  %10s %10s\n", "", "", "median (min-max)", "", "", "lost, s", \
      "coverage"
  }
  {
    step = 1 / $3
    lost = 11 * $4
    loss = figure($4, step) " (" figure($5, step) "-" figure($6, step) ")"
    printf "  %8d %6d  %-22s %5d%% %7d%%  %10s %9s%%\n", $1, $2, loss, $7, $8, \
      figure(lost, 11 * step), figure(100 * (1 - lost / hours), 100 * 11 * step / hours)
  }' "$work/results"
echo "  (median of the 11 boundaries in seconds of traffic, to the place one datagram resolves;"
echo "  the share lost before the stopped capture's command ended, and after, the end as the"
echo "  stand-in timeout logs it: one date start after timeout returned; twelve hours hold 11"
echo "  boundaries)"
echo
echo "pcapcycle: between two runs (archive of twelve hours, then the ${restart_pause} s restart pause)"
# The archive's throughput for each payload size: from the stream whose sample was
# largest, since timing a small one mostly times starting tar and bzip2.
awk -v hours="$twelve_hours" -v pause="$restart_pause" "$places"'
  NR == FNR { if ($14 > sample[$2]) { sample[$2] = $14; speed[$2] = $14 / $15 } next }
  FNR == 1 {
    printf "  %8s %6s %10s %10s %9s %10s %9s %10s %10s\n", "rate/s", "bytes", "12 h, GB", \
      "pack MB/s", "archive", "archive s", "run end", "lost, s", "coverage"
    printf "  %8s %6s %10s %10s %9s %10s %9s %10s %10s\n", "", "", "captured", "", "GB", "", \
      "+start s", "per cycle", "of cycle"
  }
  {
    weight = $13 * hours
    archive_s = weight / speed[$2]
    # Every boundary of the cycle: 11 inside the run, and the run end and
    # next start; then the archive and the pause, when nothing records.
    lost = 11 * $4 + $9 + $10 + archive_s + pause
    cycle = hours + archive_s + pause
    printf "  %8d %6d %10.2f %10.1f %9.2f %10.0f %9s", $1, $2, weight / 1e9, speed[$2] / 1e6, \
      weight * $16 / $14 / 1e9, archive_s, figure($9 + $10, 1 / $3)
    # Past that the recorder spends more time packing than recording, and
    # the figures of a cycle mean nothing more.
    if (archive_s >= hours)
      printf "  cannot keep up: packing twelve hours takes %.1f days\n", archive_s / 86400
    else
      printf " %10.0f %9.2f%%\n", lost, 100 * (1 - lost / cycle)
  }' "$work/results" "$work/results"
packer="lbzip2 on $(nproc) cores"
[[ -e $SANDBOX_BZIP2_DIR/bzip2 ]] || packer="bzip2, no lbzip2"
echo "  (captured bytes a second measured in the twelve captures; packing timed with tar -cj as"
echo "  the recorder runs it ($packer) on each payload size's largest sample, up to"
echo "  ${sample_mb} MB, of random-filled datagrams; run"
echo "  end+start: what the first capture missed after its command started and the last one"
echo "  before its command ended; a cycle lasts twelve hours plus the archive and the pause)"
echo
echo "pcapcycle: each stream's boundaries"
sed 's/^/  /' "$work/all-details"

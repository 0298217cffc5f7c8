# boundary_loss.awk: what the recorder's captures miss at their boundaries.
#   awk -v details=FILE -f figures.awk -f boundary_loss.awk TIMEOUT_LOG CAPTURE_MARKS REFERENCE_MARKS
#
# TIMEOUT_LOG      the stand-in timeout's log: "START END STATUS" for each
#                  capture command in turn, in seconds since the epoch
# CAPTURE_MARKS    pcap_marks of the recorder's captures in the same order,
#                  so that its file number is the capture's number
# REFERENCE_MARKS  pcap_marks of the continuous reference capture
#
# At the boundary after capture i, the datagrams the reference holds with
# sequence numbers between the last one of capture i and the first one of
# capture i+1 are lost. Those sent before capture i's command ended were
# lost at the end of the stopped capture (still in its kernel buffer); the
# rest while the next capture started. Lost packets count in seconds of
# traffic at the rate the reference saw. Writes a line for each boundary to
# `details` and prints one summary line:
#   RATE MEDIAN_S MIN_S MAX_S END_PERCENT START_PERCENT FIRST_START_S
#   LAST_END_S MISSING_INSIDE BOUNDARIES
# FIRST_START_S is what the first capture missed after its command started,
# LAST_END_S what the last one missed before its command ended: their sum
# is what the boundary between two runs costs besides the pause itself.
# MISSING_INSIDE counts datagrams lost within a capture's own span.

FNR == 1 { part++ }

part == 1 {
  start[FNR] = $1
  end[FNR] = $2
  captures = FNR
  next
}

part == 2 {
  c = $1
  seq = $3 + 0
  if (!(c in first) || seq < first[c]) first[c] = seq
  if (!(c in last) || seq > last[c]) last[c] = seq
  held[c, seq] = 1
  next
}

part == 3 {
  seq = $3 + 0
  if (seq in seen) next
  seen[seq] = 1
  sent = $4 + 0
  if (reference == 0 || sent < earliest) earliest = sent
  if (reference == 0 || sent > latest) latest = sent
  reference++

  if (seq < first[1]) {
    if (sent >= start[1]) first_start++
    next
  }
  if (seq > last[captures]) {
    if (sent < end[captures]) last_end++
    next
  }
  for (i = 1; i <= captures; i++) {
    if (seq >= first[i] && seq <= last[i]) {
      if (!((i, seq) in held)) missing_inside++
      next
    }
    if (i < captures && seq > last[i] && seq < first[i + 1]) {
      lost[i]++
      if (sent < end[i]) lost_at_end[i]++
      next
    }
  }
}

END {
  rate = reference > 1 ? (reference - 1) / (latest - earliest) : 0
  if (rate == 0 || captures < 2) {
    print "boundary_loss: no reference stream or fewer than two captures" > "/dev/stderr"
    exit 1
  }
  n = 0
  for (i = 1; i < captures; i++) {
    if (!(i in last) || !((i + 1) in first)) {
      printf "boundary %d: a capture holds no datagram, not counted\n", i > details
      continue
    }
    seconds = lost[i] / rate
    printf "boundary %2d: %6d lost (%s s), %6d before capture %d ended, %6d after\n", \
      i, lost[i], figure(seconds, 1 / rate), lost_at_end[i], i, lost[i] - lost_at_end[i] > details
    # Insertion sort: few boundaries, and mawk has no asort.
    for (j = n; j > 0 && sorted[j] > seconds; j--) sorted[j + 1] = sorted[j]
    sorted[j + 1] = seconds
    n++
    all_lost += lost[i]
    all_at_end += lost_at_end[i]
  }
  if (n == 0) {
    print "boundary_loss: no boundary between two captures that hold datagrams" > "/dev/stderr"
    exit 1
  }
  end_percent = all_lost ? 100 * all_at_end / all_lost : 0
  printf "%.1f %.3f %.3f %.3f %.0f %.0f %.3f %.3f %d %d\n", rate, sorted[int((n + 1) / 2)], \
    sorted[1], sorted[n], end_percent, all_lost ? 100 - end_percent : 0, \
    first_start / rate, last_end / rate, missing_inside, n
}

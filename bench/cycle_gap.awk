# cycle_gap.awk: the steps of one recorder run between its last capture and
# its end, and its own start, from `strace -f -ttt -e trace=execve` of the
# run (children followed, only their execs and ends logged):
#   awk -f cycle_gap.awk TRACE
#
# Each command is the shell the recorder starts for it, "sh -c LINE", known
# by its LINE, from that shell's exec to its end ("+++ exited"); what lies
# between two commands is the recorder's own work. Prints, in seconds:
#   START READ ARCHIVE FLUSH REMOVAL PRUNE END
# START: from the recorder's exec to its first capture's (the lock and the
# walk of the tree); READ: from the last capture's end to the archive (the
# recorder looks at the last capture and reads each one's end); ARCHIVE:
# tar -cjvf; FLUSH: from
# tar's end to the removal (the fsync of the archive and its directory);
# REMOVAL: rm; PRUNE: from rm's end to find's (find -delete); END: from
# find's end to the recorder's own.

function command_of(line) {
  if (line ~ /"sh", "-c", "timeout /) return "capture"
  if (line ~ /"sh", "-c", "tar /) return "archive"
  if (line ~ /"sh", "-c", "rm /) return "removal"
  if (line ~ /"sh", "-c", "find /) return "prune"
  return ""
}

NR == 1 { recorder = $1; started = $2 }

/ execve\(/ && / = 0$/ {
  what = command_of($0)
  if (what == "") next
  pid_of[$1] = what
  if (what == "capture" && first_capture == "") first_capture = $2
  began[what] = $2
  next
}

/\+\+\+ exited with / {
  if ($1 == recorder) { recorder_end = $2; next }
  if ($1 in pid_of) ended[pid_of[$1]] = $2
}

END {
  if (first_capture == "" || !("archive" in ended) || !("prune" in ended) || recorder_end == "") {
    print "cycle_gap: the trace lacks a capture, the archive, the prune or the recorder's end" > "/dev/stderr"
    exit 1
  }
  printf "%.4f %.4f %.4f %.4f %.4f %.4f %.4f\n", first_capture - started, \
    began["archive"] - ended["capture"], ended["archive"] - began["archive"], \
    began["removal"] - ended["archive"], ended["removal"] - began["removal"], \
    ended["prune"] - ended["removal"], recorder_end - ended["prune"]
}

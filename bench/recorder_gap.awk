# recorder_gap.awk: the recorder's own gaps between two capture commands,
# from `strace -ttt -T` of the recorder alone (children not followed).
#   awk -v run=N -f recorder_gap.awk TRACE
#
# A gap runs from the return of the wait4 that reaps one capture command's
# shell (entry time plus its duration) to the entry of the next call that
# creates a process. The reaping wait4 is the one whose result is a pid: a
# blocking wait4(pid, ...) in a runner that waits there, or the
# wait4(..., WNOHANG) after rt_sigtimedwait in one that waits for SIGCHLD
# first, whose earlier empty polls return 0. A process is created by clone
# (fork), clone3 or vfork (posix_spawn), or fork. Only the first eleven
# reaps count: the twelfth capture is followed by the archive, not by a
# capture. Prints for each gap
#   RUN MICROSECONDS CALLS
# with CALLS the system calls strace logged inside it (all of them only when
# it traces every call).

function seconds(stamp, parts) {
  split(stamp, parts, ".")
  return (parts[1] - base) + ("0." parts[2])
}

BEGIN { captures = 12 }

NR == 1 {
  split($1, first, ".")
  base = first[1]
}

{
  name = $2
  sub(/\(.*/, "", name)
}

name == "wait4" && reaps < captures - 1 {
  result = ""
  for (i = NF - 1; i > 2; i--) {
    if ($i == "=") {
      result = $(i + 1)
      break
    }
  }
  if (result + 0 > 0) {
    duration = $NF
    gsub(/[<>]/, "", duration)
    reaped = seconds($1) + duration
    reaps++
    waiting = 1
    calls = 0
    next
  }
}

waiting && (name == "clone" || name == "clone3" || name == "vfork" || name == "fork") {
  printf "%d %.0f %d\n", run, (seconds($1) - reaped) * 1e6, calls
  waiting = 0
  next
}

waiting { calls++ }

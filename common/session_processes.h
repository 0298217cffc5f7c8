#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <vector>

namespace common {

// The runner's view of a command's session (command.h runs every command in
// a session of its own, which only a process born into it can enter, so
// these are all descendants of its leader).
//
// Two ways to find them. Through /proc, when it is this pid namespace's own
// (its "self" names us): a listing of the few hundred processes there are.
// Without it (a chroot or a small container where /proc is not mounted, or
// one of another namespace's is), by asking the kernel the session of every
// process number (getsid(2), which needs no /proc) up to the kernel's
// pid_max, or, where that cannot be read either, up to the largest number
// the kernel ever hands out (4194304): most of a second of one core for
// those 4 million calls, so such a walk is made only where it must be (see
// SessionTracker).

using SteadyTime = std::chrono::steady_clock::time_point;

// What one look at a session found: its processes that have not ended
// (zombies left out), and whether the look got through before its deadline.
struct SessionLook {
  std::vector<pid_t> processes;
  bool complete = true;
};

// The processes of session `sid` that have not ended, found the way this
// host allows (above); a walk over the process numbers stops at `deadline`.
SessionLook look_at_session(pid_t sid, std::optional<SteadyTime> deadline = std::nullopt);
std::vector<pid_t> live_processes_of_session(pid_t sid);

// The same look, always by process number, from 1 to `last`: the way
// without /proc, which the tests take with /proc there.
SessionLook look_at_session_by_number(pid_t sid, pid_t last,
                                      std::optional<SteadyTime> deadline = std::nullopt);

// The highest process number to look at without /proc: pid_max, or the
// kernel's limit where it cannot be read.
pid_t last_process_number();

// Whether `pid` is still a process of session `sid` that has not ended:
// a few system calls, for the processes a look found.
bool is_live_process_of_session(pid_t pid, pid_t sid);

// Ends a command's session: signals every process of it, and tells when
// none is left, looking at the whole session no more often than it must.
// Between looks it keeps the processes the last look found: while one of
// them is there, the session is not empty, which a few system calls tell;
// only once none of them is left is the session looked at afresh, and
// never sooner after the last such look than it took, so that walks over
// the process numbers take at most half the time. A session is only ever
// entered by birth, so whoever is new in it was born to one of its own:
// each look also hands the signals of the last signal_all() to whoever in
// it has not had them.
class SessionTracker {
 public:
  explicit SessionTracker(pid_t sid) : sid_(sid) {}

  // Sends each of `signals`, in that order, to every process of the
  // session: the leader and its process group first (which covers at once
  // a child it is forking right now), then whoever a look finds. A process
  // may fork while the session is looked at (`timeout` puts itself in a
  // process group of its own, which the session still holds): through
  // /proc the session is looked at again at once until a look finds
  // nobody new, or until `deadline`; a walk over the process numbers is
  // made once, and whoever it missed is found by the next look.
  void signal_all(std::initializer_list<int> signals, SteadyTime deadline);

  // Whether nothing of the session is left, as far as can be told at
  // `now` (see above): false while a look is not yet due, or when it could
  // not get through by `deadline`.
  bool is_empty(SteadyTime now, SteadyTime deadline);

  // The processes of the last look still there now, without a new look.
  std::vector<pid_t> known_left();

 private:
  // A look that takes longer is not made again at once.
  static constexpr std::chrono::milliseconds kCheapLook{20};

  bool signal_once(pid_t pid);
  bool take(const SessionLook& found);

  pid_t sid_;
  std::vector<int> signals_;
  std::vector<pid_t> signalled_;
  std::vector<pid_t> known_;
  std::optional<SteadyTime> next_look_;
};

// This process's children, ended ones (zombies) too, as /proc shows them
// now: its own list of them where the kernel keeps one (CONFIG_PROC_CHILDREN,
// as Debian's has it), else every process whose parent it is. A process
// that is a subreaper (PR_SET_CHILD_SUBREAPER) becomes the parent of every
// descendant whose parent ends, whatever session it is in.
std::vector<pid_t> children_of_ours();

}  // namespace common

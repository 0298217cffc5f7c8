#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <span>

#include "common/unique_fd.h"

namespace common {

// The signals that stop a run early: every signal whose default would end
// the process, but for the faults the process causes itself (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT), SIGPIPE and SIGXFSZ,
// which the programs ignore (common/program.h): a write to a reader gone or
// past the file size limit then fails, and is said as a failed write. SIGTERM always counts; any
// other the caller left ignored (nohup, a background job of a script) stays ignored, since whoever
// started us meant it not to stop us (one such that comes is dropped). From construction on they
// are blocked, together with SIGCHLD, and taken only at the calls below, so that a stop never lands
// between a check and a wait, is never lost, and never ends the process with a start half done.
class StopSignals {
 public:
  // Blocks them (and SIGCHLD) from now on, for as long as the object lives.
  StopSignals();
  // Gives back the caller's signal mask.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Takes a stop signal that is waiting, if any; returns the first one
  // taken so far, or 0.
  int take_pending();

  // Waits up to `timeout` for a stop signal; true when one has come, now or
  // before.
  bool stop_within(std::chrono::milliseconds timeout);

  // Waits up to `timeout` (nullopt: for ever) for a stop signal or SIGCHLD;
  // returns it, or 0 when the time ran out. A stop is noted as by
  // take_pending.
  int take_stop_or_child(std::optional<std::chrono::milliseconds> timeout);

  // The same, but woken too when one of `fds` is ready as its `events`
  // ask (its `revents` then say so); returns 0 then as well. Waits through
  // a signalfd of these signals, made on the first call; where none can be
  // made, it looks for signals every 20 ms.
  int take_stop_child_or_ready(std::span<pollfd> fds,
                               std::optional<std::chrono::milliseconds> timeout);

  // Whether `signal` is one of the stop signals of this process.
  [[nodiscard]] bool stops_on(int signal) const;

 private:
  int take(const sigset_t& set, const timespec* timeout);
  int signal_fd();

  sigset_t stops_{};
  sigset_t stops_and_child_{};
  sigset_t previous_mask_{};
  int first_ = 0;
  UniqueFd signals_;
  bool signal_fd_tried_ = false;
};

}  // namespace common

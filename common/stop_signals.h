#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>

#include "common/command.h"

namespace common {

// The signals that stop a run early: SIGTERM always, SIGINT and SIGHUP
// unless the caller left them ignored (nohup, a background job of a script:
// whoever started us meant them not to stop us). From construction on they
// are blocked, together with SIGCHLD, and taken only at the calls below, so
// that a stop never lands between a check and a wait and is never lost.
// One object per program, made before the first command starts.
class StopSignals : public CommandWaiter {
 public:
  StopSignals();
  // Gives back the caller's signal mask.
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Takes a stop signal that is waiting, if any; returns the first one
  // taken so far, or 0.
  int take_pending();

  // Takes a stop signal arriving within `timeout`; returns it, or 0.
  int take_within(std::chrono::milliseconds timeout);

  // Waits up to `timeout` for a stop signal; true when one has come, now or
  // before.
  bool stop_within(std::chrono::milliseconds timeout);

  // Waits for `child`, handing every stop signal taken meanwhile to
  // `on_stop` (when given) and going on waiting. Returns the raw wait
  // status, or -1 when it cannot be waited for.
  int wait_for(pid_t child, const std::function<void()>& on_stop);

  // The command runs its course: a stop during it is only taken, for the
  // caller to act on once the command has ended.
  int wait_for(pid_t child) override { return wait_for(child, nullptr); }

 private:
  // Takes one of `set`, waiting up to `timeout` (nullptr: for ever); returns
  // it, or 0. Stop signals are noted.
  int take(const sigset_t& set, const timespec* timeout);

  sigset_t stops_{};
  sigset_t stops_and_child_{};
  sigset_t previous_mask_{};
  int first_ = 0;
};

}  // namespace common

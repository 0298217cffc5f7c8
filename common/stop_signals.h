#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>

#include "common/command.h"

namespace common {

// The signals that stop a run early: SIGTERM always, SIGINT and SIGHUP
// unless the caller left them ignored (nohup, a background job of a script:
// whoever started us meant them not to stop us). From construction on they
// are blocked, together with SIGCHLD, and taken only at the waits below, so
// that a stop never lands between a check and a wait and is never lost.
// One object per program, made before the first command starts.
class StopSignals : public SessionWaiter {
 public:
  StopSignals();
  // Gives back the caller's signal mask.
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first stop signal taken, or 0; takes one that is waiting first.
  int received();

  // Waits up to `timeout` for a stop signal; true when one has come, now or
  // before.
  bool stop_within(std::chrono::milliseconds timeout);

  // Waits for `leader`, a command started in a session of its own. A stop
  // signal taken meanwhile sends SIGTERM to every process of that session;
  // then it waits until the last of them has ended. Returns the leader's raw
  // wait status, or -1 when it cannot be waited for.
  int wait_for_session(pid_t leader) override;

 private:
  // Takes one stop signal, waiting up to `timeout`; returns it, or 0.
  int take(const timespec* timeout);
  // Keeps the first stop signal taken.
  void note(int signal);
  void end_session(pid_t leader);
  void wait_until_session_ends(pid_t leader);

  sigset_t stops_{};
  sigset_t stops_and_child_{};
  sigset_t previous_mask_{};
  int received_ = 0;
};

}  // namespace common

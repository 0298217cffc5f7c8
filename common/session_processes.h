#pragma once

#include <sys/types.h>

#include <vector>

#include "common/command.h"
#include "common/stop_signals.h"

namespace common {

// The processes of session `sid` that have not ended (zombies left out), as
// /proc shows them now. A session can only be entered by a process born
// into it, so these are all descendants of its leader.
std::vector<pid_t> live_processes_of_session(pid_t sid);

// Sends SIGTERM to every process of the session that `leader` leads.
void end_session(pid_t leader);

// Waits for a command started in a session of its own
// (ShellOptions::own_session). A stop signal, taken before or during the
// wait, ends the session (end_session); the wait then lasts until the last
// process of it has ended, so that a capture has closed its file before the
// caller goes on.
class SessionWaiter : public CommandWaiter {
 public:
  explicit SessionWaiter(StopSignals& stops) : stops_(stops) {}
  int wait_for(pid_t leader) override;

 private:
  void wait_until_session_ends(pid_t leader);

  StopSignals& stops_;
};

}  // namespace common

#pragma once

#include <sys/types.h>

#include <vector>

namespace common {

// The runner's view of a command's session (command.h runs every command in
// a session of its own, which only a process born into it can enter, so
// these are all descendants of its leader).

// The processes of session `sid` that have not ended (zombies left out), as
// /proc shows them now.
std::vector<pid_t> live_processes_of_session(pid_t sid);

// Sends `signal` to every process of the session that `leader` leads.
void signal_session(pid_t leader, int signal);

}  // namespace common

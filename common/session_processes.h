#pragma once

#include <sys/types.h>

#include <vector>

namespace common {

// The processes of session `sid` that have not ended (zombies left out), as
// /proc shows them now. A session can only be entered by a process born
// into it, so these are all descendants of its leader.
std::vector<pid_t> live_processes_of_session(pid_t sid);

}  // namespace common

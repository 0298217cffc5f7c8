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

// This process's children, ended ones (zombies) too, as /proc shows them
// now: its own list of them where the kernel keeps one (CONFIG_PROC_CHILDREN,
// as Debian's has it), else every process whose parent it is. A process
// that is a subreaper (PR_SET_CHILD_SUBREAPER) becomes the parent of every
// descendant whose parent ends, whatever session it is in.
std::vector<pid_t> children_of_ours();

}  // namespace common

#pragma once

#include <functional>
#include <string>

namespace common {

// Runs one command line through the system shell, waits for it and returns
// its decoded exit code (see decode_wait_status). Tests pass a recording one.
using CommandRunner = std::function<int(const std::string& line)>;

// What a command's exit code is when the shell itself could not be started.
inline constexpr int kShellNotStarted = 255;

// The exit code a shell would report for a child's raw wait status: the
// command's own exit status, or 128 plus the signal that killed it.
int decode_wait_status(int wait_status);

// The real runner: "/bin/sh -c <line>", as system() does, with the child's
// signal dispositions and mask reset to the defaults (whatever this program
// ignores, a started service must not) and every buffered stream flushed
// first, so that our own output keeps its place before the child's.
int run_through_shell(const std::string& line);

}  // namespace common

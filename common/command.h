#pragma once

#include <sys/types.h>

#include <string>

namespace common {

// What a command's exit code is when the shell itself could not be started.
inline constexpr int kShellNotStarted = 255;

// The exit code a shell would report for a child's raw wait status: the
// command's own exit status, or 128 plus the signal that killed it.
int decode_wait_status(int wait_status);

// Where a started command's standard output goes.
enum class CommandOutput {
  kInherited,  // ours
  kDevNull,    // /dev/null: ours has failed, and writing to it could kill the command
};

// Waits for a command started in a session of its own; StopSignals is the
// one that ends the session on a stop signal. Returns the raw wait status of
// the session's leader, or -1 when it cannot be waited for.
class SessionWaiter {
 public:
  virtual ~SessionWaiter() = default;
  virtual int wait_for_session(pid_t leader) = 0;
};

// How one command is started and waited for.
struct ShellOptions {
  CommandOutput output = CommandOutput::kInherited;
  // When set, the command runs in a session of its own, waited for by it.
  SessionWaiter* session = nullptr;
};

// The real runner: "/bin/sh -c <line>", as system() does, waited for; returns
// the decoded exit code (decode_wait_status). Every buffered stream is
// flushed first, so that our own output keeps its place before the child's.
// Whatever state our caller left us in, the child starts clean: descriptors
// 0, 1 and 2 and no other, every signal at its default disposition, and an
// empty signal mask.
int run_through_shell(const std::string& line, const ShellOptions& options = {});

// A caller may leave SIGCHLD ignored; the kernel then reaps our children
// itself and no wait can see how they ended. Called once at start.
void restore_default_sigchld();

}  // namespace common

#pragma once

#include <sys/types.h>

#include <string>

#include "common/identity.h"

namespace common {

// What a command's exit code is when the shell itself could not be started.
inline constexpr int kShellNotStarted = 255;

// How a command ended, as its runner saw it.
struct CommandResult {
  enum class Kind {
    kExited,      // value: its exit code
    kKilled,      // value: the signal that ended it
    kNotStarted,  // value: the errno of the step that failed, named in `failed_step`
  };
  Kind kind = Kind::kExited;
  int value = 0;
  std::string failed_step;  // "cannot start /bin/sh", "cannot run as dunak (uid 1000)"
  // Whether, and why, the runner ended the command's session itself.
  // (Stand-in until the reshaped runner is merged: never set here.)
  enum class Ended { kNot, kByStop, kAtTimeLimit };
  Ended ended = Ended::kNot;

  static CommandResult from_wait_status(int wait_status);
  static CommandResult not_started(std::string failed_step, int errno_value);

  [[nodiscard]] bool succeeded() const { return kind == Kind::kExited && value == 0; }
  // The exit code a shell would report: the command's own, 128 plus the
  // signal that killed it, or 255 when it could not be started.
  [[nodiscard]] int exit_code() const;
  // "exit status 1", "killed by SIGKILL",
  // "cannot start /bin/sh: Resource temporarily unavailable".
  [[nodiscard]] std::string describe() const;
};

// Where a started command's standard output goes.
enum class CommandOutput {
  kInherited,  // ours
  kDevNull,    // /dev/null: ours has failed, and writing to it could kill the command
};

// Waits for a started command: returns its raw wait status, or -1 when it
// cannot be waited for. The stop signals' waiters (stop_signals.h,
// session_processes.h) are the ones the programs use.
class CommandWaiter {
 public:
  virtual ~CommandWaiter() = default;
  virtual int wait_for(pid_t child) = 0;
};

// How one command is started and waited for.
struct ShellOptions {
  CommandOutput output = CommandOutput::kInherited;
  // A session of its own, so that every process of it can be found and
  // stopped together (session_processes.h).
  bool own_session = false;
  // Whose rights the command runs with; nullptr: ours. With one, the
  // command gets that user's ids and groups and none of root's
  // capabilities, and starts in "/" (the caller's working directory may be
  // one that user cannot read, such as /root under cron).
  const Identity* identity = nullptr;
  // With an identity: CAP_NET_RAW stays, as an ambient capability, so that
  // every program the shell starts inherits it (a capture needs it).
  bool keep_net_raw = false;
  // nullptr: a plain wait.
  CommandWaiter* waiter = nullptr;
};

// The real runner: "/bin/sh -c <line>", as system() does, waited for. Every
// buffered stream is flushed first, so that our own output keeps its place
// before the child's. Whatever state our caller left us in, the child starts
// clean: descriptors 0, 1 and 2 and no other, every signal at its default
// disposition, and an empty signal mask. A command that could not be
// started at all (no process, no shell, the ids not switched) says which
// step failed and why; it never runs with rights other than those asked for.
CommandResult run_through_shell(const std::string& line, const ShellOptions& options = {});

// A caller may leave SIGCHLD ignored; the kernel then reaps our children
// itself and no wait can see how they ended. Called once at start.
void restore_default_sigchld();

}  // namespace common

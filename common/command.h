#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_setup.h"
#include "common/identity.h"
#include "common/process_defaults.h"
#include "common/stop_signals.h"

namespace common {

// How a command ended, as its runner saw it.
struct CommandResult {
  enum class Kind {
    kExited,      // value: its exit code
    kKilled,      // value: the signal that ended it
    kNotStarted,  // value: the errno of the step that failed, named in `failed_step`
    kNotWaited,   // the shell ran, but how it ended is unknown; as kNotStarted
  };
  // Whether, and why, the runner ended the command's session itself.
  enum class Ended { kNot, kByStop, kAtTimeLimit };

  Kind kind = Kind::kExited;
  int value = 0;
  std::string failed_step;  // "cannot start /bin/sh", "cannot run as dunak (uid 1000)"
  Ended ended = Ended::kNot;
  // With `ended`: processes of the session still there when the runner
  // gave up waiting for them (they did not end even on SIGKILL).
  std::size_t left_running = 0;

  static CommandResult from_wait_status(int wait_status);
  static CommandResult not_started(std::string failed_step, int errno_value);
  static CommandResult not_waited(std::string failed_step, int errno_value);

  [[nodiscard]] bool succeeded() const { return kind == Kind::kExited && value == 0; }
  // The exit code a shell would report: the command's own, 128 plus the
  // signal that killed it, or 255 when it could not be started.
  [[nodiscard]] int exit_code() const;
  // "exit status 1", "killed by SIGKILL",
  // "cannot start /bin/sh: Resource temporarily unavailable",
  // "killed by SIGTERM, its session ended on a stop signal".
  [[nodiscard]] std::string describe() const;
};

// Where a started command's standard output goes.
enum class CommandOutput {
  kInherited,  // ours
  kDevNull,    // /dev/null: ours has failed, and writing to it could kill the command
};

// A command kept apart from us: one of another user's, who may do anything
// to its processes while they run (trace them, make them start others,
// make them leave their session). Nothing of ours reaches it and nothing of
// it outlives it:
// - its standard input is /dev/null, and its standard output and error are
//   pipes that the runner reads while it waits, handing what comes on to
//   `pass_out` and `pass_err` as it comes (each stream in its order);
// - it starts with `defaults` (process_defaults.h): the system's limits,
//   nice value, scheduling and personality, the umask 0027, and a session
//   keyring of its own;
// - once its shell has ended, however it ended, whatever the command left
//   is ended too: SIGTERM and SIGCONT, then SIGKILL after `kill_after`.
//   The caller is their subreaper (PR_SET_CHILD_SUBREAPER), so that every
//   process the command started and left becomes a child of the caller's,
//   in whatever session it has gone to: each child of the caller's then
//   but those in `not_commands` is of the command.
struct Apart {
  std::function<void(std::string_view)> pass_out;
  std::function<void(std::string_view)> pass_err;
  const ProcessDefaults* defaults = nullptr;
  std::span<const pid_t> not_commands;
};

// How one command is started, waited for and, when it must be, ended.
struct RunOptions {
  CommandOutput output = CommandOutput::kInherited;
  // When 0 or more: the descriptor the command's standard output goes to,
  // in place of `output`'s (common/command_output.h reads it back).
  int output_fd = -1;
  // Whose rights the command runs with; nullptr: ours. With one, the
  // command gets that user's ids and groups and none of root's
  // capabilities, and starts in "/" (the caller's working directory may be
  // one that user cannot read, such as /root under cron).
  const Identity* identity = nullptr;
  // With an identity: CAP_NET_RAW stays, as an ambient capability, so that
  // every program the shell starts inherits it (a capture needs it).
  bool keep_net_raw = false;
  // The shell's whole environment, "NAME=value" each; nullptr: ours.
  const std::vector<std::string>* environment = nullptr;
  // With `stops`: a stop signal, taken before or while the command runs,
  // leaves it `stop_grace` to end by itself; then its session is ended.
  // Without: the command runs its course.
  StopSignals* stops = nullptr;
  std::chrono::milliseconds stop_grace{0};
  // A command still running this long after it started has its session
  // ended. Needs `stops`, whose SIGCHLD the wait is woken by.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  // Ending a session: SIGTERM to every process of it, SIGKILL to those left
  // after `kill_after`, and after as long again the runner stops waiting
  // for any that even SIGKILL did not end.
  std::chrono::milliseconds kill_after{std::chrono::seconds(5)};
  // A command kept apart from us (see Apart); needs `stops`, and replaces
  // `output` and `output_fd`.
  const Apart* apart = nullptr;
  // Called once the shell has started, before it is waited for: work of
  // the caller's that may go on while the command runs.
  std::function<void()> once_started = nullptr;
};

// The one runner: "/bin/sh -c <line>", as system() does, in a session of
// its own, so that every process it starts can be found and ended with it
// and none of another command's. Every buffered stream is flushed first, so
// that our own output keeps its place before the child's. Whatever state
// our caller left us in, the child starts clean: descriptors 0, 1 and 2 and
// no other, every signal at its default disposition, and an empty signal
// mask. A command that could not be started at all (no process, no shell,
// the ids not switched) says which step failed and why; it never runs with
// rights other than those asked for. Returns once the shell has ended and,
// when the runner ended its session, once nothing of the session is left;
// a command kept apart, once nothing it left is left either.
CommandResult run_command(const std::string& line, const RunOptions& options = {});

}  // namespace common

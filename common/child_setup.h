#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/identity.h"
#include "common/process_defaults.h"

namespace common {

// What a command's exit code is when the shell itself could not be started
// or waited for: the child's own when a step of its set-up failed, and the
// runner's answer for such a command.
inline constexpr int kShellNotStarted = 255;

// The runner's child side (command.h): what the child is given, all of it
// made before fork, since between fork and exec the child may only make
// async-signal-safe calls.
struct ChildSetup {
  char* const* argv;
  char* const* envp;
  int stdout_fd;  // dup'ed onto descriptor 1 when >= 0
  int report_fd;  // the pipe's end for a failed step, close-on-exec
  const Identity* identity;
  bool keep_net_raw;
  bool close_range_works;
  // Without it: the descriptors open before the fork, or, when even /proc
  // could not tell (or close_range fails after all), nullptr and every
  // number below `descriptors_limit` (0: counted in the child, only should
  // close_range fail there after all).
  const std::vector<int>* open_descriptors;
  int descriptors_limit;
  // For a command kept apart from us (command.h): dup'ed onto descriptors
  // 0 and 2 when >= 0, and the process state it starts with.
  int stdin_fd = -1;
  int stderr_fd = -1;
  const ProcessDefaults* defaults = nullptr;
};

// The steps of a child's set-up that can fail, told to the parent through
// the report pipe: nothing comes through it when the shell has started.
enum class ChildStep : int {
  kSwitchIdentity = 1,
  kKeepNetRaw,
  kStartShell,
  kSetDefaults,
  kOwnKeyring
};
struct ChildFailure {
  // cppcheck-suppress unusedStructMember
  ChildStep step;
  // cppcheck-suppress unusedStructMember
  int error;
};

// In the child: a session of its own, the descriptors, the ids and the
// signals set up, then /bin/sh; a failed step is reported and the child
// exits without running anything.
[[noreturn]] void become_shell(const ChildSetup& setup);

// Whether close_range can mark every descriptor close-on-exec here.
bool close_range_works();
// The descriptors open now, as /proc lists them, or nothing without /proc.
bool list_open_descriptors(std::vector<int>& open);
// How many descriptor numbers to close when nothing can tell which are open.
int descriptors_to_close();

// "cannot run as dunak (uid 1000)", "cannot start /bin/sh".
std::string name_of(ChildStep step, const Identity* identity);

}  // namespace common

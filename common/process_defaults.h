#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <vector>

namespace common {

// What a command of another user's starts with, whatever state our caller
// left us in: a shell's ulimit, a nice or chrt before us, setarch -R, a
// umask of 0 or a session keyring of root's login would otherwise pass to
// that user's processes, and with them what only root may raise.
struct ProcessDefaults {
  struct Limit {
    int resource;  // RLIMIT_*
    rlimit value;
  };
  // The system's defaults for a new process: the kernel's, with the file
  // descriptors and locked memory as systemd gives its services on Debian 12
  // (1024:524288 and 8 MiB), and the processes and pending signals, which
  // the kernel sizes by the memory at boot, as process 1 has them.
  std::vector<Limit> limits;
  // Files made by the commands: readable by their owner's group, by no one
  // else, as under pcapcycle.service (UMask=0027).
  mode_t umask = 027;
};

// The defaults, with process 1's limits read from /proc/1/limits (without
// /proc: those two as they are for us).
ProcessDefaults process_defaults();

// In the child, before the ids change (only root may raise a hard limit or
// lower the nice value): every limit, nice value 0, the normal scheduling
// policy, the plain Linux personality (address space randomized), and the
// umask. Async-signal-safe. Returns 0, or the errno of what failed.
int apply_process_defaults(const ProcessDefaults& defaults);

// In the child, once it runs as the command's user: a new session keyring
// of that user's own, as su and runuser give a login, instead of ours. A
// process where the keyring calls are refused altogether (a system-call
// filter, such as pcapcycle.service's) can reach no keyring, ours neither,
// and goes on without one. Returns 0, or the errno of what failed.
int join_own_session_keyring();

}  // namespace common

#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace pidwarden {

enum class ProbeResult {
  kRunning,       // the pid file opened, and names no process known to be gone
  kNoPidFile,     // there is no pid file where the path leads: down
  kStalePid,      // the pid file names a process that no longer exists: down
  kCouldNotTell,  // the pid file could not be looked at (out of descriptors, say)
};

struct Probe {
  ProbeResult result = ProbeResult::kNoPidFile;
  std::string reason;  // with kCouldNotTell: why, such as the system's reason
  // With kRunning and kStalePid, what was found, for `pidwarden --check`:
  // whether it was a regular file that was read, and the process number in
  // it (0: none, such as an empty file).
  bool regular_file = false;
  pid_t pid = 0;
};

// Whether the process `pid` is known not to exist. The real one asks the
// kernel with kill(pid, 0); tests script the answer.
using ProcessGone = std::function<bool(pid_t pid)>;
bool process_is_gone(pid_t pid);

// Judges a service by its pid file. Only "no such file" means down: nothing
// at the path, a dangling link, a loop of links or a chain of more than 40,
// a path through a regular file, or a socket, which cannot be opened. Any
// other failure to look means that the pass could not tell, and so does a
// link of the proc file system on the way (/proc/<pid>/root: a process's
// own view of the files, which may be a file system its owner serves
// itself and never answers for): such a link is never followed. Nothing
// that is opened can make the pass wait: at the name itself the file is
// opened without blocking and without following a link. A symbolic link
// is followed through directory descriptors (common/path_walk.h), and what
// it leads to is looked at without being opened (O_PATH), and opened,
// without blocking, only when it is a regular file outside the kernel's own
// file systems (proc, sysfs, tracefs and the like, whose files can block,
// consume what they hand out, or act when opened), and only while it is
// still that very file: a device, a FIFO, a directory or such a file
// behind a link counts as running, as an open pid file would, and so does
// one swapped for another meanwhile. Only a regular file's first few dozen
// bytes are read; every descriptor is close-on-exec.
Probe probe_pid_file(const std::string& path, const ProcessGone& gone);

}  // namespace pidwarden

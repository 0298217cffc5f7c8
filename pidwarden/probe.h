#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "common/unique_fd.h"

namespace pidwarden {

enum class ProbeResult {
  kRunning,       // the pid file opened, and names no process known to be gone
  kNoPidFile,     // there is no pid file where the path leads: down
  kStalePid,      // the pid file names a process that no longer exists: down
  kCouldNotTell,  // the pid file could not be looked at (out of descriptors, say)
};

struct Probe {
  ProbeResult result = ProbeResult::kNoPidFile;
  std::string reason;  // with kCouldNotTell: the system's reason
};

// Whether the process `pid` is known not to exist. The real one asks the
// kernel with kill(pid, 0); tests script the answer.
using ProcessGone = std::function<bool(pid_t pid)>;
bool process_is_gone(pid_t pid);

// Judges a service by its pid file. Only "no such file" means down (nothing
// at the path, a dangling link or a loop of links, a path through a regular
// file, or a socket, which cannot be opened); any other failure to open
// means that the pass could not tell. Nothing that is opened can make the
// pass wait: at the name itself the file is opened without blocking and
// without following a link. What a symbolic link points to is looked at
// without being opened (O_PATH), and opened, without blocking, only when it
// is a regular file outside the kernel's own file systems (proc, sysfs,
// tracefs and the like, whose files can block, consume what they hand out,
// or act when opened): a device, a FIFO, a directory or such a file behind a
// link counts as running, as an open pid file would. Only a regular file's
// first few dozen bytes are read; every descriptor is close-on-exec.
Probe probe_pid_file(const std::string& path, const ProcessGone& gone);

// A pid file opened for reading, or, without a descriptor, what the path
// says of the service.
struct OpenedPidFile {
  common::UniqueFd fd;
  Probe otherwise;
};

// For a pid file behind a link where /proc cannot reopen what O_PATH found
// (a chroot, a small container): finds `path`'s final target again through
// directory descriptors, link by link, and opens it, without blocking and
// without following a link, only if it is the very file `seen` describes.
// Anything else gives no descriptor and "running": a running service behind
// a link must never read as down.
OpenedPidFile reopen_through_directories(const std::string& path, const struct stat& seen);

}  // namespace pidwarden

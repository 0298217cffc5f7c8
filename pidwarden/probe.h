#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pidwarden {

enum class ProbeResult {
  kRunning,    // the pid file opened, and names no process known to be gone
  kNoPidFile,  // there is no pid file, or it cannot be opened for reading: down
  kStalePid,   // the pid file names a process that no longer exists
};

// Whether the process `pid` is known not to exist. The real one asks the
// kernel with kill(pid, 0); tests script the answer.
using ProcessGone = std::function<bool(pid_t pid)>;
bool process_is_gone(pid_t pid);

// The process number in a pid file's text: decimal digits with optional white
// space around them, from 1 to the largest pid_t. Anything else is none.
std::optional<pid_t> parse_pid(std::string_view text);

// Judges a service by its pid file, following symbolic links. What a link
// points to is opened only when it is a regular file: a device, a FIFO or a
// directory behind a link is never opened and counts as running. At the
// name itself a FIFO or a directory opens at once, without blocking, and
// counts as running too; a socket, which cannot be opened for reading, means
// down. Only a regular file is read, and only its first few dozen bytes;
// every descriptor is close-on-exec.
ProbeResult probe_pid_file(const std::string& path, const ProcessGone& gone);

}  // namespace pidwarden

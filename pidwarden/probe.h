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

// Judges a service by its pid file, following symbolic links. Only a regular
// file is ever opened, and only its first few dozen bytes are read; a path
// that names anything else (a FIFO, a device, a socket, a directory) is not
// opened at all and counts as running. The descriptors are close-on-exec.
ProbeResult probe_pid_file(const std::string& path, const ProcessGone& gone);

}  // namespace pidwarden

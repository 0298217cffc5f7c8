#include "common/session_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace common {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<pid_t> to_pid(std::string_view text) {
  pid_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

struct ProcessState {
  char state;
  pid_t session;
};

// From /proc/PID/stat: "pid (comm) state ppid pgrp session ...". The command
// name may hold blanks and parentheses, so the fields are counted from the
// last ')'.
std::optional<ProcessState> read_state(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::nullopt;  // ended meanwhile
  }
  char buffer[512];
  const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
  if (got <= 0) {
    return std::nullopt;
  }
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  const auto name_end = text.rfind(')');
  if (name_end == std::string_view::npos || name_end + 2 >= text.size()) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(name_end + 2);  // "S ppid pgrp session ..."
  const char state = rest.front();
  for (int skipped = 0; skipped < 3; ++skipped) {  // state, ppid, pgrp
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(blank + 1);
  }
  const auto session = to_pid(rest.substr(0, rest.find(' ')));
  if (!session) {
    return std::nullopt;
  }
  return ProcessState{state, *session};
}

}  // namespace

std::vector<pid_t> live_processes_of_session(pid_t sid) {
  std::vector<pid_t> members;
  const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) {
    return members;
  }
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto pid = to_pid(entry->d_name);
    if (!pid) {
      continue;
    }
    const auto state = read_state(*pid);
    if (state && state->session == sid && state->state != 'Z' && state->state != 'X') {
      members.push_back(*pid);
    }
  }
  return members;
}

}  // namespace common

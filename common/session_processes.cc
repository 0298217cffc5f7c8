#include "common/session_processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/unique_fd.h"

namespace common {

namespace {

// The session of a process that has not ended, from /proc/PID/stat:
// "pid (comm) state ppid pgrp session ...". The command name may hold
// blanks and parentheses, so the fields are counted from the last ')'.
std::optional<pid_t> session_of_live_process(pid_t pid) {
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
  if (rest.front() == 'Z' || rest.front() == 'X') {
    return std::nullopt;  // a zombie, or dead
  }
  for (int skipped = 0; skipped < 3; ++skipped) {  // state, ppid, pgrp
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(blank + 1);
  }
  return parse_pid(rest.substr(0, rest.find(' ')));
}

}  // namespace

std::vector<pid_t> live_processes_of_session(pid_t sid) {
  std::vector<pid_t> members;
  std::error_code failure;
  std::filesystem::directory_iterator entry("/proc", failure);
  for (; !failure && entry != std::filesystem::directory_iterator(); entry.increment(failure)) {
    const auto pid = parse_pid(entry->path().filename().native());
    if (pid && session_of_live_process(*pid) == sid) {
      members.push_back(*pid);
    }
  }
  return members;
}

// The leader itself and its process group first: that covers at once a
// child it is forking right now. `timeout` puts itself in a process group of
// its own, which the session still holds, so the session is then swept until
// a look finds nobody new.
void signal_session(pid_t leader, int signal) {
  ::kill(leader, signal);
  ::kill(-leader, signal);
  std::vector<pid_t> signalled;
  for (bool found_new = true; found_new;) {
    found_new = false;
    for (const pid_t pid : live_processes_of_session(leader)) {
      if (std::find(signalled.begin(), signalled.end(), pid) == signalled.end()) {
        ::kill(pid, signal);
        signalled.push_back(pid);
        found_new = true;
      }
    }
  }
}

}  // namespace common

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

// The parent of a process, from /proc/PID/stat (the field after the state).
std::optional<pid_t> parent_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[512];
  const ssize_t got = fd.valid() ? ::read(fd.get(), buffer, sizeof(buffer)) : -1;
  if (got <= 0) {
    return std::nullopt;
  }
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  const auto name_end = text.rfind(')');
  if (name_end == std::string_view::npos || name_end + 4 >= text.size()) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(name_end + 4);  // "ppid pgrp ..."
  return parse_pid(rest.substr(0, rest.find(' ')));
}

std::vector<pid_t> parse_pids(std::string_view text) {
  std::vector<pid_t> pids;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    if (const auto pid = parse_pid(text.substr(0, blank))) {
      pids.push_back(*pid);
    }
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
  }
  return pids;
}

}  // namespace

std::vector<pid_t> children_of_ours() {
  // The calling thread's own list (a process's children are its threads'),
  // kept open and read afresh from its start each time, since a runner asks
  // after every command: by the process that opened it, not by one forked
  // from it, for which it would name another process's children.
  static pid_t opened_by = 0;
  static UniqueFd list;
  const pid_t self = ::getpid();
  if (opened_by != self) {
    list = UniqueFd(::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC));
    opened_by = self;
  }
  if (list.valid()) {
    std::string text;
    char buffer[4096];
    // The kernel hands the whole list to a read that has room for it.
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(list.get(), buffer, sizeof(buffer), at);
      if (got <= 0) {
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
      at += got;
      if (static_cast<std::size_t>(got) < sizeof(buffer)) {
        break;
      }
    }
    return parse_pids(text);
  }
  std::vector<pid_t> children;
  std::error_code failure;
  std::filesystem::directory_iterator entry("/proc", failure);
  for (; !failure && entry != std::filesystem::directory_iterator(); entry.increment(failure)) {
    const auto pid = parse_pid(entry->path().filename().native());
    if (pid && parent_of(*pid) == self) {
      children.push_back(*pid);
    }
  }
  return children;
}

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

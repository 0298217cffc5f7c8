#include "common/session_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/unique_fd.h"

namespace common {

namespace {

// The fields of /proc/PID/stat after the command name, "state ppid pgrp
// session ...", into `buffer`; nothing once the process has ended. The
// command name may hold blanks and parentheses, so the fields are counted
// from the last ')'.
std::optional<std::string_view> stat_fields(pid_t pid, std::span<char> buffer) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const ssize_t got = fd.valid() ? ::read(fd.get(), buffer.data(), buffer.size()) : -1;
  if (got <= 0) {
    return std::nullopt;
  }
  const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  const auto name_end = text.rfind(')');
  if (name_end == std::string_view::npos || name_end + 2 >= text.size()) {
    return std::nullopt;
  }
  return text.substr(name_end + 2);
}

// Field `index` of those fields (0: the state), as a number.
std::optional<pid_t> numeric_field(std::string_view fields, int index) {
  for (int skipped = 0; skipped < index; ++skipped) {
    const auto blank = fields.find(' ');
    if (blank == std::string_view::npos) {
      return std::nullopt;
    }
    fields.remove_prefix(blank + 1);
  }
  return parse_pid(fields.substr(0, fields.find(' ')));
}

// The session of a process that has not ended (a zombie has).
std::optional<pid_t> session_of_live_process(pid_t pid) {
  char buffer[512];
  const std::optional<std::string_view> fields = stat_fields(pid, buffer);
  if (!fields || fields->front() == 'Z' || fields->front() == 'X') {
    return std::nullopt;  // ended meanwhile, a zombie, or dead
  }
  return numeric_field(*fields, 3);  // after state, ppid, pgrp
}

// The parent of a process (the field after the state).
std::optional<pid_t> parent_of(pid_t pid) {
  char buffer[512];
  const std::optional<std::string_view> fields = stat_fields(pid, buffer);
  return fields ? numeric_field(*fields, 1) : std::nullopt;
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

namespace {

// Whether /proc is this pid namespace's own: its "self" names us. One of
// another namespace's names other processes under the same numbers, or
// not us at all.
bool proc_is_ours() {
  char target[32];
  const ssize_t got = ::readlink("/proc/self", target, sizeof(target) - 1);
  return got > 0 &&
         parse_pid(std::string_view(target, static_cast<std::size_t>(got))) == ::getpid();
}

SessionLook look_in_proc(pid_t sid) {
  SessionLook look;
  std::error_code failure;
  std::filesystem::directory_iterator entry("/proc", failure);
  for (; !failure && entry != std::filesystem::directory_iterator(); entry.increment(failure)) {
    const auto pid = parse_pid(entry->path().filename().native());
    if (pid && session_of_live_process(*pid) == sid) {
      look.processes.push_back(*pid);
    }
  }
  look.complete = !failure;
  return look;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

enum class Liveness { kLive, kEnded, kNoProcess };

// What a number whose session a look found is: a process that has not
// ended, one that has (a zombie, or gone since), or a thread of a process
// (pidfd_open(2) takes only a process's own number), which the look at its
// process covers. Where pidfd_open is refused (ENOSYS, a filter's EPERM, or
// no descriptor left), a zombie counts as a process that has not ended.
Liveness liveness_of(pid_t pid) {
  const UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd.valid()) {
    if (errno == EINVAL || errno == ESRCH) {
      return Liveness::kNoProcess;
    }
    return ::kill(pid, 0) == 0 ? Liveness::kLive : Liveness::kNoProcess;
  }
  // Readable once the whole process, every thread of it, has ended.
  pollfd ended{pidfd.get(), POLLIN, 0};
  return ::poll(&ended, 1, 0) == 1 ? Liveness::kEnded : Liveness::kLive;
}

// The largest number the kernel hands out to a process (PID_MAX_LIMIT).
constexpr pid_t kKernelPidLimit = sizeof(long) > 4 ? 4 * 1024 * 1024 : 32768;

// How many numbers are asked between two looks at the clock.
constexpr pid_t kNumbersPerClockLook = 4096;

}  // namespace

pid_t last_process_number() {
  const UniqueFd fd(::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  char buffer[32];
  const ssize_t got = fd.valid() ? ::read(fd.get(), buffer, sizeof(buffer)) : -1;
  const auto pid_max =
      got > 0 ? parse_pid(std::string_view(buffer, static_cast<std::size_t>(got))) : std::nullopt;
  // The kernel's numbers are below pid_max.
  return pid_max && *pid_max > 1 && *pid_max <= kKernelPidLimit ? *pid_max - 1 : kKernelPidLimit;
}

bool is_live_process_of_session(pid_t pid, pid_t sid) {
  return ::getsid(pid) == sid && liveness_of(pid) == Liveness::kLive;
}

SessionLook look_at_session_by_number(pid_t sid, pid_t last, std::optional<SteadyTime> deadline) {
  SessionLook look;
  for (pid_t pid = 1; pid > 0 && pid <= last; ++pid) {
    if (deadline && pid % kNumbersPerClockLook == 0 &&
        std::chrono::steady_clock::now() >= *deadline) {
      look.complete = false;
      break;
    }
    if (::getsid(pid) == sid && liveness_of(pid) == Liveness::kLive) {
      look.processes.push_back(pid);
    }
  }
  return look;
}

SessionLook look_at_session(pid_t sid, std::optional<SteadyTime> deadline) {
  if (proc_is_ours()) {
    return look_in_proc(sid);
  }
  return look_at_session_by_number(sid, last_process_number(), deadline);
}

std::vector<pid_t> live_processes_of_session(pid_t sid) { return look_at_session(sid).processes; }

namespace {

// Sends `signal` to `pid` if it is still a process of session `sid`:
// through a descriptor of the process itself where the kernel gives one,
// so that a number given meanwhile to another process is never signalled.
void signal_if_of_session(pid_t pid, pid_t sid, int signal) {
  const UniqueFd pidfd(open_pidfd(pid));
  if (::getsid(pid) != sid) {
    return;
  }
  if (!pidfd.valid() || ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) != 0) {
    ::kill(pid, signal);
  }
}

}  // namespace

// Sends this phase's signals to `pid` unless it has had them: whether it
// is new.
bool SessionTracker::signal_once(pid_t pid) {
  if (std::find(signalled_.begin(), signalled_.end(), pid) != signalled_.end()) {
    return false;
  }
  for (const int signal : signals_) {
    signal_if_of_session(pid, sid_, signal);
  }
  signalled_.push_back(pid);
  return true;
}

// Keeps what a look found, signalling whoever is new in it: whether anyone
// was, or the look did not get through.
bool SessionTracker::take(const SessionLook& found) {
  bool found_new = !found.complete;
  for (const pid_t pid : found.processes) {
    found_new = signal_once(pid) || found_new;
  }
  known_ = found.processes;
  return found_new;
}

void SessionTracker::signal_all(std::initializer_list<int> signals, SteadyTime deadline) {
  signals_.assign(signals);
  signalled_.clear();
  for (const int signal : signals_) {
    ::kill(sid_, signal);
    ::kill(-sid_, signal);
  }
  for (const pid_t pid : known_) {
    signal_once(pid);
  }
  for (;;) {
    const SteadyTime begun = std::chrono::steady_clock::now();
    const bool found_new = take(look_at_session(sid_, deadline));
    const SteadyTime done = std::chrono::steady_clock::now();
    if (!found_new || done - begun >= kCheapLook || done >= deadline) {
      return;
    }
  }
}

std::vector<pid_t> SessionTracker::known_left() {
  std::erase_if(known_, [this](pid_t pid) { return !is_live_process_of_session(pid, sid_); });
  return known_;
}

bool SessionTracker::is_empty(SteadyTime now, SteadyTime deadline) {
  if (!known_left().empty() || (next_look_ && now < *next_look_)) {
    return false;
  }
  const SteadyTime begun = std::chrono::steady_clock::now();
  const SessionLook found = look_at_session(sid_, deadline);
  const SteadyTime done = std::chrono::steady_clock::now();
  next_look_ = done + (done - begun);
  take(found);
  return found.complete && found.processes.empty();
}

}  // namespace common

#include "pidwarden/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <utility>

#include "common/unique_fd.h"

namespace pidwarden {

namespace {

// A pid file holds one number and a line feed; anything longer is no pid file
// of ours, and reading it could take long.
constexpr std::size_t kMaxPidFileBytes = 64;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// One read: a regular file's read returns less than asked only at its end.
std::optional<std::string> read_head(int fd) {
  std::string text(kMaxPidFileBytes + 1, '\0');
  ssize_t got = -1;
  do {
    got = ::read(fd, text.data(), text.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0 || static_cast<std::size_t>(got) > kMaxPidFileBytes) {
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(got));
  return text;
}

// A pid file opened for reading, or, without a descriptor, what the path
// says of the service.
struct OpenedPidFile {
  common::UniqueFd fd;
  ProbeResult otherwise = ProbeResult::kNoPidFile;
};

// The target of a symbolic link may be anything on the host, a device too,
// whose open or close can have effects of its own (a watchdog device reboots
// the host when closed carelessly). O_PATH finds out what it is without
// opening it; only a regular file is then opened, through the descriptor
// just looked at rather than through the path again, which the link's owner
// may have pointed elsewhere meanwhile.
OpenedPidFile open_link_target(const std::string& path) {
  const common::UniqueFd at_path(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat info {};
  if (!at_path.valid() || ::fstat(at_path.get(), &info) != 0) {
    return {};
  }
  if (S_ISSOCK(info.st_mode)) {
    return {};  // cannot be opened for reading, as at the name itself
  }
  if (!S_ISREG(info.st_mode)) {
    return {common::UniqueFd(), ProbeResult::kRunning};
  }
  const std::string same_file = "/proc/self/fd/" + std::to_string(at_path.get());
  return {common::UniqueFd(::open(same_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY))};
}

// What the service account can put at the name itself is a regular file, a
// FIFO, a socket, a directory or a symbolic link, but never a device: making
// a device node takes a right it lacks, and /run is mounted nodev. So the
// name is opened as it is, without blocking (a FIFO opens at once) and
// without following a link, which is the common case and costs one open; a
// link goes the careful way above.
OpenedPidFile open_pid_file(const std::string& path) {
  common::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.valid()) {
    return {std::move(fd)};
  }
  if (errno == ELOOP) {
    return open_link_target(path);
  }
  return {};
}

}  // namespace

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::optional<pid_t> parse_pid(std::string_view text) {
  text = trim(text);
  if (text.empty()) {
    return std::nullopt;
  }
  constexpr auto kMax = static_cast<long long>(std::numeric_limits<pid_t>::max());
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    if (value > kMax) {
      return std::nullopt;
    }
  }
  if (value == 0) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

ProbeResult probe_pid_file(const std::string& path, const ProcessGone& gone) {
  const OpenedPidFile opened = open_pid_file(path);
  if (!opened.fd.valid()) {
    return opened.otherwise;
  }
  struct stat info {};
  if (::fstat(opened.fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > static_cast<off_t>(kMaxPidFileBytes)) {
    return ProbeResult::kRunning;
  }
  const auto text = read_head(opened.fd.get());
  const auto pid = text ? parse_pid(*text) : std::nullopt;
  if (pid && gone(*pid)) {
    return ProbeResult::kStalePid;
  }
  return ProbeResult::kRunning;
}

}  // namespace pidwarden

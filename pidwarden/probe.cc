#include "pidwarden/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>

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

// Reads up to kMaxPidFileBytes + 1, so that an overlong file shows as such.
std::optional<std::string> read_head(int fd) {
  std::string text(kMaxPidFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxPidFileBytes) {
    return std::nullopt;
  }
  text.resize(filled);
  return text;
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
  // O_PATH finds out what the path names without opening it: a device's
  // open or close can have effects of its own (a watchdog device reboots the
  // host when closed carelessly), and a FIFO would wait for a writer.
  const common::UniqueFd at_path(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!at_path.valid()) {
    return ProbeResult::kNoPidFile;
  }
  struct stat info {};
  if (::fstat(at_path.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return ProbeResult::kRunning;
  }
  // Opened through the descriptor just looked at, not through the path
  // again: the path's owner may have pointed it elsewhere meanwhile.
  const std::string same_file = "/proc/self/fd/" + std::to_string(at_path.get());
  const common::UniqueFd fd(::open(same_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    return ProbeResult::kNoPidFile;
  }
  const auto text = read_head(fd.get());
  const auto pid = text ? parse_pid(*text) : std::nullopt;
  if (pid && gone(*pid)) {
    return ProbeResult::kStalePid;
  }
  return ProbeResult::kRunning;
}

}  // namespace pidwarden

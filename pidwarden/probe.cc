#include "pidwarden/probe.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>

#include "common/path_walk.h"
#include "common/text.h"

namespace pidwarden {

namespace {

// A pid file holds one number and a line feed; anything longer is no pid file
// of ours, and reading it could take long.
constexpr std::size_t kMaxPidFileBytes = 64;

// As the kernel counts them before giving up with ELOOP.
constexpr int kMaxLinks = 40;

// File systems whose "regular files" are the kernel's own, or a user
// process's (FUSE): opening or reading one can wait for ever (tracefs's
// trace_pipe), take what it hands out from everyone else (/proc/kmsg), or
// act on the host. A pid file behind a link there is never opened.
constexpr unsigned long kConfigfsMagic = 0x62656570;
constexpr unsigned long kFusectlMagic = 0x65735543;
constexpr std::array<unsigned long, 17> kKernelFileSystems{
    PROC_SUPER_MAGIC,   SYSFS_MAGIC,         TRACEFS_MAGIC,  DEBUGFS_MAGIC,  SECURITYFS_MAGIC,
    CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, kConfigfsMagic, BPF_FS_MAGIC,   PSTOREFS_MAGIC,
    EFIVARFS_MAGIC,     SELINUX_MAGIC,       SMACK_MAGIC,    BINFMTFS_MAGIC, DEVPTS_SUPER_MAGIC,
    FUSE_SUPER_MAGIC,   kFusectlMagic,
};

OpenedPidFile down() { return {}; }
OpenedPidFile running() { return {common::UniqueFd(), {ProbeResult::kRunning, ""}}; }
OpenedPidFile could_not_tell(int errno_value) {
  return {common::UniqueFd(), {ProbeResult::kCouldNotTell, std::strerror(errno_value)}};
}

// The only failures that mean there is no pid file where the path leads.
bool means_no_pid_file(int errno_value) {
  return errno_value == ENOENT || errno_value == ENOTDIR || errno_value == ELOOP;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<bool> on_kernel_file_system(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) {
    return std::nullopt;
  }
  const auto type = static_cast<unsigned long>(info.f_type);
  return std::find(kKernelFileSystems.begin(), kKernelFileSystems.end(), type) !=
         kKernelFileSystems.end();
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

std::string read_link_at(int dir_fd, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
  target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return target;
}

// The target of a symbolic link may be anything on the host, a device too,
// whose open or close can have effects of its own (a watchdog device reboots
// the host when closed carelessly). O_PATH finds out what it is without
// opening it; only a regular file is then opened, through the descriptor
// just looked at rather than through the path again, which the link's owner
// may have pointed elsewhere meanwhile. The open does not block either: a
// lease on the file would otherwise hold the pass until it is broken.
OpenedPidFile open_link_target(const std::string& path) {
  const common::UniqueFd at_path(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!at_path.valid()) {
    return means_no_pid_file(errno) ? down() : could_not_tell(errno);
  }
  struct stat info {};
  if (::fstat(at_path.get(), &info) != 0) {
    return could_not_tell(errno);
  }
  if (S_ISSOCK(info.st_mode)) {
    return down();  // cannot be opened for reading, as at the name itself
  }
  if (!S_ISREG(info.st_mode)) {
    return running();
  }
  const auto kernel_owned = on_kernel_file_system(at_path.get());
  if (!kernel_owned) {
    return could_not_tell(errno);
  }
  if (*kernel_owned) {
    return running();
  }
  const std::string same_file_again = "/proc/self/fd/" + std::to_string(at_path.get());
  common::UniqueFd fd(
      ::open(same_file_again.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.valid()) {
    return {std::move(fd), {}};
  }
  if (errno == ENOENT) {  // no /proc here
    return reopen_through_directories(path, info);
  }
  return could_not_tell(errno);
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
    return {std::move(fd), {}};
  }
  if (errno == ELOOP) {
    return open_link_target(path);
  }
  if (means_no_pid_file(errno) || errno == ENXIO) {  // ENXIO: a socket
    return down();
  }
  return could_not_tell(errno);
}

}  // namespace

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

OpenedPidFile reopen_through_directories(const std::string& path, const struct stat& seen) {
  std::string target = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    const auto slash = target.rfind('/');
    if (slash == std::string::npos || slash + 1 == target.size()) {
      return running();
    }
    const std::string name = target.substr(slash + 1);
    const common::PathWalk dir = common::walk_directory(target.substr(0, slash + 1));
    if (dir.outcome != common::PathWalk::Outcome::kPinned) {
      return running();
    }
    struct stat info {};
    if (::fstatat(dir.dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return running();
    }
    if (S_ISLNK(info.st_mode)) {
      const std::string next = read_link_at(dir.dir.get(), name);
      if (next.empty()) {
        return running();
      }
      target = next.front() == '/' ? next : dir.steps.back().path + "/" + next;
      continue;
    }
    // Only the file O_PATH found is opened: whoever owns its directory can
    // swap the name for another regular file, a FIFO or a link, but not for
    // a device, and a link is not followed.
    if (!same_file(info, seen)) {
      return running();
    }
    common::UniqueFd fd(::openat(dir.dir.get(), name.c_str(),
                                 O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
      return could_not_tell(errno);
    }
    if (::fstat(fd.get(), &info) != 0 || !same_file(info, seen)) {
      return running();
    }
    return {std::move(fd), {}};
  }
  return running();
}

Probe probe_pid_file(const std::string& path, const ProcessGone& gone) {
  OpenedPidFile opened = open_pid_file(path);
  if (!opened.fd.valid()) {
    return std::move(opened.otherwise);
  }
  struct stat info {};
  if (::fstat(opened.fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > static_cast<off_t>(kMaxPidFileBytes)) {
    return {ProbeResult::kRunning, ""};
  }
  const auto text = read_head(opened.fd.get());
  const auto pid = text ? common::parse_pid(*text) : std::nullopt;
  if (pid && gone(*pid)) {
    return {ProbeResult::kStalePid, ""};
  }
  return {ProbeResult::kRunning, ""};
}

}  // namespace pidwarden

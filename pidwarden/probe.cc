#include "pidwarden/probe.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>

#include "common/kernel_calls.h"
#include "common/path_walk.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace pidwarden {

namespace {

// A pid file holds one number and a line feed; anything longer is no pid file
// of ours, and reading it could take long.
constexpr std::size_t kMaxPidFileBytes = 64;

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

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

// A pid file opened for reading, or, without a descriptor, what the path
// says of the service.
struct Opened {
  common::UniqueFd fd;
  Probe otherwise;
};

Opened down() { return {}; }
Opened running() { return {common::UniqueFd(), {ProbeResult::kRunning, ""}}; }
Opened could_not_tell(std::string why) {
  return {common::UniqueFd(), {ProbeResult::kCouldNotTell, std::move(why)}};
}
Opened could_not_tell(int errno_value) { return could_not_tell(std::strerror(errno_value)); }

// The only failures that mean there is no pid file where the path leads.
bool means_no_pid_file(int errno_value) {
  return errno_value == ENOENT || errno_value == ENOTDIR || errno_value == ELOOP;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool on_kernel_file_system(const struct statfs& info) {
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

// The target of a symbolic link may be anything on the host, a device too,
// whose open or close can have effects of its own (a watchdog device reboots
// the host when closed carelessly). The walk finds it through directory
// descriptors and hands it over as an O_PATH descriptor, which tells what
// it is without opening it. Only a regular file is then opened, by its
// name in the directory the walk pinned, without blocking (a lease on the
// file would otherwise hold the pass until it is broken) and without
// following a link, and kept only when it is still the file looked at:
// whoever owns that directory can swap the name for another regular file,
// a FIFO or a link meanwhile, but not for a device.
Opened open_link_target(const std::string& path) {
  const common::PathWalk walk = common::walk_to_entry(path);
  switch (walk.outcome) {
    case common::PathWalk::Outcome::kPinned:
      break;
    case common::PathWalk::Outcome::kAbsent:
      return down();
    case common::PathWalk::Outcome::kRefused:
      if (means_no_pid_file(walk.error)) {
        return down();
      }
      return could_not_tell(walk.refusal);
  }
  struct stat seen {};
  if (::fstat(walk.entry.get(), &seen) != 0) {
    return could_not_tell(errno);
  }
  if (S_ISSOCK(seen.st_mode)) {
    return down();  // cannot be opened for reading, as at the name itself
  }
  if (!S_ISREG(seen.st_mode)) {
    return running();
  }
  struct statfs where {};
  if (::fstatfs(walk.entry.get(), &where) != 0) {
    return could_not_tell(errno);
  }
  if (on_kernel_file_system(where)) {
    return running();
  }
  const int fd = common::kernel::open_at(walk.dir.get(), walk.name.c_str(), kReadFlags);
  if (fd < 0) {
    // Gone or swapped for a link or a socket since it was looked at: not
    // the file looked at, which a running service must never read as down.
    return -fd == ENOENT || -fd == ELOOP || -fd == ENXIO ? running() : could_not_tell(-fd);
  }
  common::UniqueFd opened(fd);
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0 || !same_file(info, seen)) {
    return running();
  }
  return {std::move(opened), {}};
}

// What the service account can put at the name itself is a regular file, a
// FIFO, a socket, a directory or a symbolic link, but never a device: making
// a device node takes a right it lacks, and /run is mounted nodev. So the
// name is opened as it is, without blocking (a FIFO opens at once), without
// following a link and without the kernel following a link of /proc on the
// way there (openat2's RESOLVE_NO_MAGICLINKS: a directory on the way that
// is such a link fails with ELOOP), which is the common case and costs one
// open; a link, there or on the way, goes the careful way above. Where
// openat2 is refused (kernels before 5.6 lack it, container profiles refuse
// it with ENOSYS or EPERM) every path goes that way: a plain open would
// follow a link of /proc in the directories above.
Opened open_pid_file(const std::string& path) {
  const int fd = common::kernel::open_without_magic_links(AT_FDCWD, path.c_str(), kReadFlags);
  if (fd >= 0) {
    return {common::UniqueFd(fd), {}};
  }
  if (fd == -ELOOP || common::kernel::refused_openat2(fd)) {
    return open_link_target(path);
  }
  if (means_no_pid_file(-fd) || fd == -ENXIO) {  // ENXIO: a socket
    return down();
  }
  return could_not_tell(-fd);
}

}  // namespace

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

Probe probe_pid_file(const std::string& path, const ProcessGone& gone) {
  Opened opened = open_pid_file(path);
  if (!opened.fd.valid()) {
    return std::move(opened.otherwise);
  }
  struct stat info {};
  Probe probe{ProbeResult::kRunning, ""};
  probe.regular_file = ::fstat(opened.fd.get(), &info) == 0 && S_ISREG(info.st_mode);
  if (!probe.regular_file || info.st_size > static_cast<off_t>(kMaxPidFileBytes)) {
    return probe;
  }
  const auto text = read_head(opened.fd.get());
  const auto pid = text ? common::parse_pid(*text) : std::nullopt;
  probe.pid = pid.value_or(0);
  if (pid && gone(*pid)) {
    probe.result = ProbeResult::kStalePid;
  }
  return probe;
}

}  // namespace pidwarden

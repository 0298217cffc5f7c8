#include "pidwarden/probe_job.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstddef>

#include "common/kernel_calls.h"
#include "common/path_walker.h"

namespace pidwarden {

namespace {

namespace kernel = common::kernel;

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
constexpr int kLockFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
constexpr mode_t kDirectoryMode = 0700;

// File systems whose "regular files" are the kernel's own, or a user
// process's (FUSE): opening or reading one can wait for ever (tracefs's
// trace_pipe), take what it hands out from everyone else (/proc/kmsg), or
// act on the host. A pid file behind a link there is never opened.
bool on_kernel_file_system(const struct statfs& info) {
  constexpr unsigned long kConfigfsMagic = 0x62656570;
  constexpr unsigned long kFusectlMagic = 0x65735543;
  switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case TRACEFS_MAGIC:
    case DEBUGFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case kConfigfsMagic:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case kFusectlMagic:
      return true;
    default:
      return false;
  }
}

// The only failures that mean there is no pid file where the path leads.
bool means_no_pid_file(int errno_value) {
  return errno_value == ENOENT || errno_value == ENOTDIR || errno_value == ELOOP;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes what it holds when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      kernel::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) {
      kernel::close(fd_);
    }
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

class Finder {
 public:
  explicit Finder(PidFileFinding& finding) : finding_(finding) {}

  void find(const char* path, std::size_t length) {
    finding_.directory = false;
    const int fd = open_pid_file(path, length);
    if (fd < 0) {
      return;
    }
    const Fd opened(fd);
    struct stat info {};
    finding_.what = PidFileFinding::What::kOpened;
    const bool looked = kernel::fstat(opened.get(), &info) == 0;
    finding_.regular = looked && S_ISREG(info.st_mode);
    finding_.directory = looked && S_ISDIR(info.st_mode);
    finding_.have_head = false;
    finding_.head_size = 0;
    if (!finding_.regular || info.st_size > static_cast<off_t>(kMaxPidFileBytes)) {
      return;
    }
    // One read: a regular file's read returns less than asked only at its
    // end. One byte more than a pid file holds tells one that grew.
    char text[kMaxPidFileBytes + 1];
    const long got = kernel::read(opened.get(), text, sizeof(text));
    if (got < 0 || static_cast<std::size_t>(got) > kMaxPidFileBytes) {
      return;
    }
    for (long at = 0; at < got; ++at) {
      finding_.head[at] = text[at];
    }
    finding_.head_size = static_cast<std::size_t>(got);
    finding_.have_head = true;
  }

 private:
  void set(PidFileFinding::What what, int error = 0, const char* where = nullptr) {
    finding_.what = what;
    finding_.error = error;
    if (where != nullptr) {
      kernel::copy_text(finding_.where, sizeof(finding_.where), where);
    }
  }

  // What the service account can put at the name itself is a regular file,
  // a FIFO, a socket, a directory or a symbolic link, but never a device:
  // making a device node takes a right it lacks, and /run is mounted nodev.
  // So the name is opened as it is, without blocking (a FIFO opens at once),
  // without following a link and without the kernel following a link of
  // /proc on the way there (openat2's RESOLVE_NO_MAGICLINKS: a directory on
  // the way that is such a link fails with ELOOP), which is the common case
  // and costs one open; a link, there or on the way, goes the careful way
  // below. Where openat2 is refused (kernels before 5.6 lack it, container
  // profiles refuse it with ENOSYS or EPERM) every path goes that way: a
  // plain open would follow a link of /proc in the directories above.
  int open_pid_file(const char* path, std::size_t length) {
    const int fd = kernel::open_without_magic_links(AT_FDCWD, path, kReadFlags);
    if (fd >= 0) {
      return fd;
    }
    if (fd == -ELOOP || kernel::refused_openat2(fd)) {
      return open_link_target(path, length);
    }
    if (means_no_pid_file(-fd) || fd == -ENXIO) {  // ENXIO: a socket
      set(PidFileFinding::What::kNoPidFile);
    } else {
      set(PidFileFinding::What::kFailed, -fd);
    }
    return -1;
  }

  // The target of a symbolic link may be anything on the host, a device
  // too, whose open or close can have effects of its own (a watchdog device
  // reboots the host when closed carelessly). The walk finds it through
  // directory descriptors and hands it over as an O_PATH descriptor, which
  // tells what it is without opening it. Only a regular file is then
  // opened, by its name in the directory the walk pinned, without blocking
  // (a lease on the file would otherwise hold the probe until it is broken)
  // and without following a link, and kept only when it is still the file
  // looked at: whoever owns that directory can swap the name for another
  // regular file, a FIFO or a link meanwhile, but not for a device.
  int open_link_target(const char* path, std::size_t length) {
    common::PathWalker walker(nullptr, nullptr);
    using End = common::PathWalker::End;
    switch (walker.walk(path, length, common::PathWalker::Target::kEntry)) {
      case End::kFound:
        break;
      case End::kAbsent:
        set(PidFileFinding::What::kNoPidFile);
        return -1;
      case End::kNotAbsolute:
        set(PidFileFinding::What::kWayNotAbsolute, 0, path);
        return -1;
      case End::kProcLink:
        set(PidFileFinding::What::kWayProcLink, 0, walker.where());
        return -1;
      case End::kFailed:
      case End::kRefused:
      case End::kPinned:
        if (means_no_pid_file(walker.error())) {
          set(PidFileFinding::What::kNoPidFile);
        } else {
          set(PidFileFinding::What::kWayFailed, walker.error(), walker.where());
        }
        return -1;
    }
    const Fd dir(walker.take_dir());
    const Fd entry(walker.take_entry());
    struct stat seen {};
    if (const int looked = kernel::fstat(entry.get(), &seen); looked < 0) {
      set(PidFileFinding::What::kFailed, -looked);
      return -1;
    }
    if (S_ISSOCK(seen.st_mode)) {
      set(PidFileFinding::What::kNoPidFile);  // cannot be opened for reading, as at the name
      return -1;
    }
    if (!S_ISREG(seen.st_mode)) {
      set(PidFileFinding::What::kRunning);
      finding_.directory = S_ISDIR(seen.st_mode);
      return -1;
    }
    struct statfs where {};
    if (const int looked = kernel::fstatfs(entry.get(), &where); looked < 0) {
      set(PidFileFinding::What::kFailed, -looked);
      return -1;
    }
    if (on_kernel_file_system(where)) {
      set(PidFileFinding::What::kRunning);
      return -1;
    }
    Fd opened(kernel::open_at(dir.get(), walker.name(), kReadFlags));
    if (opened.get() < 0) {
      // Gone or swapped for a link or a socket since it was looked at: not
      // the file looked at, which a running service must never read as down.
      const int error = -opened.get();
      opened.release();
      if (error == ENOENT || error == ELOOP || error == ENXIO) {
        set(PidFileFinding::What::kRunning);
      } else {
        set(PidFileFinding::What::kFailed, error);
      }
      return -1;
    }
    struct stat info {};
    if (kernel::fstat(opened.get(), &info) != 0 || !same_file(info, seen)) {
      set(PidFileFinding::What::kRunning);
      return -1;
    }
    return opened.release();
  }

  PidFileFinding& finding_;
};

// The probes' job: the locks' directory, then one probe per command.
class Prober {
 public:
  explicit Prober(ProbeJob& job) : job_(job) {}

  // Opened as it is when it is there: making a directory takes the lock of
  // the one above (/run) even when the name exists, and anyone may hold
  // that; a lookup of a name that exists in /run's tmpfs is answered from
  // the kernel's cache.
  void ready_directory() {
    DirectoryFinding& found = job_.directory;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    Fd dir(kernel::open_at(AT_FDCWD, job_.dir_path, kFlags));
    if (dir.get() == -ENOENT) {
      const int made = kernel::make_directory_at(AT_FDCWD, job_.dir_path, kDirectoryMode);
      if (made < 0 && made != -EEXIST) {
        found = {DirectoryFinding::What::kFailed, -made, 0, 0};
        return;
      }
      dir.reset(kernel::open_at(AT_FDCWD, job_.dir_path, kFlags));
    }
    if (dir.get() < 0) {
      found = {DirectoryFinding::What::kFailed, -dir.get(), 0, 0};
      return;
    }
    struct stat info {};
    if (const int looked = kernel::fstat(dir.get(), &info); looked < 0) {
      found = {DirectoryFinding::What::kFailed, -looked, 0, 0};
      return;
    }
    // Nobody else may even enter it: whoever may look up a name in a
    // directory may also queue for its lock, and hold every lookup there.
    if (info.st_uid != kernel::effective_user() || (info.st_mode & 077) != 0) {
      found = {DirectoryFinding::What::kNotOurs, 0, info.st_mode, info.st_uid};
      return;
    }
    found = {DirectoryFinding::What::kReady, 0, info.st_mode, info.st_uid};
    if (job_.dir >= 0) {
      kernel::close(job_.dir);
    }
    job_.dir = dir.release();
  }

  // A probe left behind by an earlier pass keeps the service's lock for as
  // long as the kernel holds it: the next one says so at once instead of
  // waiting out its own deadline and leaving a second one behind. Without
  // the directory, or without room for the lock file, the probe goes on
  // without its lock.
  void probe(std::size_t index) {
    const LookRequest& look = job_.looks[index];
    PidFileFinding& finding = job_.findings[index];
    Fd lock(job_.dir >= 0 && look.lock_name[0] != '\0'
                ? kernel::open_at(job_.dir, look.lock_name, kLockFlags, 0600)
                : -1);
    if (lock.get() >= 0 && kernel::flock(lock.get(), LOCK_EX | LOCK_NB) == -EWOULDBLOCK) {
      finding.what = PidFileFinding::What::kBusy;
      finding.error = 0;
      return;
    }
    if (lock.get() < 0) {
      lock.release();
    }
    find_pid_file(look.path, look.path_size, finding);
  }

  void release() {
    if (job_.dir >= 0) {
      kernel::close(job_.dir);
      job_.dir = -1;
    }
  }

 private:
  ProbeJob& job_;
};

}  // namespace

void find_pid_file(const char* path, std::size_t length, PidFileFinding& finding) {
  Finder(finding).find(path, length);
}

bool carry_out_probe_command(void* job, int command, const char* text, std::size_t size) {
  Prober prober(*static_cast<ProbeJob*>(job));
  switch (command) {
    case kReadyDirectory:
      prober.ready_directory();
      break;
    case kProbePidFile:
      if (size == 1 && static_cast<unsigned char>(text[0]) < kMaxLooks) {
        prober.probe(static_cast<unsigned char>(text[0]));
      }
      break;
    default:
      break;
  }
  // Every answer is in the job's memory: a failed probe stops no other.
  return true;
}

void release_probe_job(void* job) { Prober(*static_cast<ProbeJob*>(job)).release(); }

}  // namespace pidwarden

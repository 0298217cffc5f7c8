#include "common/bounded_helper_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "common/kernel_calls.h"

namespace common::helper {

namespace {

// The number a /proc/self/fd entry names, or -1 ("." and "..").
int descriptor_named(const char* name) {
  int fd = 0;
  for (const char* digit = name; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') {
      return -1;
    }
    fd = fd * 10 + (*digit - '0');
  }
  return *name == '\0' ? -1 : fd;
}

class Helper {
 public:
  explicit Helper(Shared& shared) : shared_(shared) {}

  // Its signal mask is the one the parent made for the clone: every signal
  // blocked, so that no handler of the parent's ever runs here and no signal
  // but SIGKILL ends it.
  void run() {
    close_inherited_descriptors();
    // Dies with its parent; if the parent is gone already, there is nobody
    // to work for. Without PR_SET_PDEATHSIG it watches for that itself.
    watch_parent_ = kernel::call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0;
    if (kernel::call(SYS_getppid) != shared_.parent) {
      return;
    }
    name_itself();
    take_lock();
    note_begin();
    std::uint32_t done = 0;
    for (bool ending = false; !ending;) {
      const std::uint32_t posted = kernel::load_acquired(shared_.posted);
      if (posted == done) {
        wait_for_more(posted);
        if (parent_gone()) {
          return;
        }
        continue;
      }
      const Slot& slot = shared_.slots[done % kSlots];
      ending = slot.command == kEnd;
      if (ending) {
        release_all();
      } else if (shared_.answer == kWorking &&
                 !shared_.job.carry_out(shared_.job.memory, slot.command, slot.text, slot.size)) {
        shared_.answer = kFailed;
      }
      ++done;
      note_begin();
      kernel::store_released(shared_.progress, 1 + done);
      // The parent waits only for all it has posted: waking it for less
      // would only have it look and sleep again.
      if (ending || kernel::load_acquired(shared_.posted) == done) {
        kernel::futex_wake(shared_.progress);
      }
    }
    // Holding nothing now, it waits for its parent to end
    // (PR_SET_PDEATHSIG), so that the parent need not wait for its end
    // (bounded_helper.h); without PR_SET_PDEATHSIG it ends once the parent
    // has.
    for (;;) {
      const timespec a_while{0, kParentWatchMilliseconds * 1'000'000};
      kernel::call(SYS_ppoll, nullptr, 0, watch_parent_ ? &a_while : nullptr, nullptr, 0);
      if (parent_gone()) {
        return;
      }
    }
  }

 private:
  // Its name, for ps and pgrep; where prctl is refused, through /proc, if
  // it is there.
  void name_itself() const {
    if (kernel::call(SYS_prctl, PR_SET_NAME, shared_.name, 0, 0, 0) == 0) {
      return;
    }
    const int comm = kernel::open_at(AT_FDCWD, "/proc/thread-self/comm",
                                     O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (comm >= 0) {
      std::size_t size = 0;
      while (size < sizeof(shared_.name) && shared_.name[size] != '\0') {
        ++size;
      }
      kernel::write(comm, shared_.name, size);
      kernel::close(comm);
    }
  }

  // Whether the parent it watches has ended: it then has another parent
  // (init, or the nearest subreaper).
  [[nodiscard]] bool parent_gone() const {
    return watch_parent_ && kernel::call(SYS_getppid) != shared_.parent;
  }

  // Until a command is posted after `posted`; a while at most, when it
  // watches its parent.
  void wait_for_more(std::uint32_t posted) const {
    if (!watch_parent_) {
      kernel::futex_wait(shared_.posted, posted, nullptr);
      return;
    }
    const std::uint64_t until = kernel::monotonic_nanoseconds() +
                                static_cast<std::uint64_t>(kParentWatchMilliseconds) * 1'000'000U;
    const timespec deadline{static_cast<time_t>(until / 1'000'000'000U),
                            static_cast<long>(until % 1'000'000'000U)};
    kernel::futex_wait(shared_.posted, posted, &deadline);
  }

  // When the next command begins, for a parent that gives each its own
  // deadline.
  void note_begin() const {
    if (shared_.time_commands) {
      kernel::store_released(shared_.began, kernel::monotonic_nanoseconds());
    }
  }

  // Nothing of the parent's may outlive it here: its lock, a caller's flock
  // lock, standard output. close_range where it works (kernels before 5.9
  // lack it; container profiles refuse it with ENOSYS or EPERM); else what
  // /proc/self/fd lists; else every number a descriptor may have.
  void close_inherited_descriptors() const {
    if (kernel::call(SYS_close_range, 0, ~0U, 0) == 0) {
      return;
    }
    const int listing =
        kernel::open_at(AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
      for (int fd = 0; fd < shared_.close_below; ++fd) {
        kernel::close(fd);
      }
      return;
    }
    kernel::for_each_entry(listing, [listing](const dirent64& entry) {
      const int fd = descriptor_named(entry.d_name);
      if (fd >= 0 && fd != listing) {
        kernel::close(fd);
      }
    });
    kernel::close(listing);
  }

  // Held while the helper lives. One left behind, blocked in the kernel,
  // keeps it: the next one finds it taken and says so at once, instead of
  // waiting out its deadline and leaving a second one behind. Without its
  // lock file the helper goes on: the lock only keeps helpers from piling
  // up behind one the kernel holds.
  void take_lock() {
    if (shared_.lock_path[0] == '\0') {
      return;
    }
    lock_ = kernel::open_at(AT_FDCWD, shared_.lock_path,
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (lock_ >= 0 && kernel::flock(lock_, LOCK_EX | LOCK_NB) == -EWOULDBLOCK) {
      shared_.answer = kBusy;
    }
  }

  void release_all() {
    shared_.job.release(shared_.job.memory);
    if (lock_ >= 0) {
      kernel::close(lock_);
      lock_ = -1;
    }
  }

  Shared& shared_;
  int lock_ = -1;
  bool watch_parent_ = false;
};

}  // namespace

int helper_main(void* shared) {
  Helper(*static_cast<Shared*>(shared)).run();
  kernel::call(SYS_exit, 0);
  return 0;
}

}  // namespace common::helper

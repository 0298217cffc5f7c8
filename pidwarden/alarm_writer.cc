#include "pidwarden/alarm_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "common/child_setup.h"
#include "common/kernel_calls.h"
#include "common/path_walk.h"

namespace pidwarden {

namespace {

namespace kernel = common::kernel;

// What the pass hands the writer, one command a slot.
enum Command : int { kBegin = 1, kRow, kCloseRow, kEnd };

constexpr std::size_t kSlots = 16;
constexpr std::size_t kMaxText = 240;

constexpr std::size_t kStackBytes = std::size_t{256} << 10U;
constexpr std::size_t kGuardBytes = 4096;

// A new file gets 0666 less the umask (or as a default ACL of the directory
// says), as fopen gives it.
constexpr mode_t kNewFileMode = 0666;
constexpr int kOpenFlags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

struct Slot {
  int command;
  std::uint32_t size;
  char text[kMaxText];
};

}  // namespace

// The writer's own memory: what the pass tells it before it starts (read
// only from then on), the commands and the two counters through which they
// talk (each a futex the other waits on), and the writer's report. The
// stack comes before it, in the same mapping, above a guard page. Nothing
// is cleared that is not used, so that only the pages used are touched.
struct AlarmWriter::Block {
  // Set before the writer starts.
  pid_t pass = 0;
  // Without close_range and /proc, every number below this is closed.
  int close_below = 0;
  std::size_t dir_path_size = 0;
  const char* header = nullptr;  // the program's own constant
  std::size_t header_size = 0;

  // Commands posted by the pass; the writer waits on it.
  alignas(4) std::uint32_t posted = 0;
  // 1 + the commands the writer has done; the kernel makes it 0 when the
  // writer ends (CLONE_CHILD_CLEARTID). The pass waits on it.
  alignas(4) std::uint32_t progress = 1;

  // What a pass always uses first, then what only some do.
  char name[NAME_MAX + 1];
  Slot slots[kSlots];
  char dir_path[PATH_MAX + 1];
  char lock_path[PATH_MAX + 1];
  // Written by the writer before `progress` passes the command that failed.
  WriterReport report;
};

namespace {

using Block = AlarmWriter::Block;

constexpr std::size_t kMappedBytes =
    kGuardBytes + kStackBytes + (sizeof(Block) + 4095) / 4096 * 4096;

std::uint32_t load(const std::uint32_t& word) {
  return std::atomic_ref<const std::uint32_t>(word).load(std::memory_order_acquire);
}

void store(std::uint32_t& word, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(word).store(value, std::memory_order_release);
}

// Shared futexes, not private ones: the kernel's wake at the writer's end
// (CLONE_CHILD_CLEARTID) is a shared one.
long futex_wake(std::uint32_t& word) {
  return kernel::call(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Waits while `word` still holds `seen`, until `deadline` on the monotonic
// clock (nullptr: for ever). -ETIMEDOUT when the deadline passed.
long futex_wait(const std::uint32_t& word, std::uint32_t seen, const timespec* deadline) {
  const long waited = kernel::call6(SYS_futex, reinterpret_cast<long>(&word), FUTEX_WAIT_BITSET,
                                    static_cast<long>(seen), reinterpret_cast<long>(deadline), 0,
                                    static_cast<long>(FUTEX_BITSET_MATCH_ANY));
  return waited == -EINTR || waited == -EAGAIN ? 0 : waited;
}

// ---- the writer: kernel calls and its own block only ----

void copy_text(char* into, std::size_t capacity, const char* from) {
  std::size_t at = 0;
  for (; at + 1 < capacity && from[at] != '\0'; ++at) {
    into[at] = from[at];
  }
  into[at] = '\0';
}

class Job {
 public:
  explicit Job(Block& block) : block_(block), report_(block.report) {}

  void run() {
    // Only SIGKILL and SIGSTOP reach it: no handler of the pass may ever run
    // here, and no signal but the pass's SIGKILL ends it.
    const std::uint64_t every_signal = ~std::uint64_t{0};
    kernel::call(SYS_rt_sigprocmask, SIG_SETMASK, &every_signal, nullptr, sizeof(every_signal));
    close_inherited_descriptors();
    // Dies with the pass; if the pass is gone already, there is nobody to
    // write for.
    kernel::call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (kernel::call(SYS_getppid) != block_.pass) {
      return;
    }
    kernel::call(SYS_prctl, PR_SET_NAME, "pidwarden-alarm", 0, 0, 0);
    std::uint32_t done = 0;
    for (bool ending = false; !ending;) {
      const std::uint32_t posted = load(block_.posted);
      if (posted == done) {
        futex_wait(block_.posted, posted, nullptr);
        continue;
      }
      const Slot& slot = block_.slots[done % kSlots];
      ending = slot.command == kEnd;
      if (!failed()) {
        carry_out(slot);
      }
      if (ending) {
        release_all();
      }
      ++done;
      store(block_.progress, 1 + done);
      // The pass waits only for all it has posted: waking it for less would
      // only have it look and sleep again.
      if (ending || load(block_.posted) == done) {
        futex_wake(block_.progress);
      }
    }
    // Holding nothing now, it waits for the pass to end (PR_SET_PDEATHSIG),
    // so that the pass does not also have to take its shared memory down.
    for (;;) {
      kernel::call(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);
    }
  }

  // The owners' rule of common::refuse_step_out_of_users_own, as a check
  // that notes the refused step for the pass to word.
  static bool check_step(void* context, const common::PathWalker::StepView* from,
                         const common::PathWalker::StepView& to) {
    if (from == nullptr || from->owner == 0 || from->owner == to.owner) {
      return true;
    }
    WriterReport& report = static_cast<Job*>(context)->report_;
    report.from_kind = from->kind;
    report.from_owner = from->owner;
    report.to_owner = to.owner;
    copy_text(report.from, sizeof(report.from), from->path);
    return false;
  }

 private:
  [[nodiscard]] bool failed() const { return report_.what != WriterReport::What::kNone; }

  void fail(WriterReport::What what, int error = 0, const char* where = nullptr) {
    if (failed()) {
      return;
    }
    report_.error = error;
    if (where != nullptr) {
      copy_text(report_.where, sizeof(report_.where), where);
    }
    report_.what = what;
    close_row_fd();
  }

  // close_range where it works (kernels before 5.9 lack it, a container's
  // seccomp profile may refuse it); else what /proc/self/fd lists; else
  // every number a descriptor may have.
  void close_inherited_descriptors() const {
    if (kernel::call(SYS_close_range, 0, ~0U, 0) == 0) {
      return;
    }
    const int listing =
        kernel::open_at(AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
      for (int fd = 0; fd < block_.close_below; ++fd) {
        kernel::close(fd);
      }
      return;
    }
    // getdents64(2) fills it with the kernel's struct linux_dirent64, which
    // is the C library's dirent64.
    alignas(8) char entries[4096];
    for (;;) {
      const long got = kernel::call(SYS_getdents64, listing, entries, sizeof(entries));
      if (got <= 0) {
        break;
      }
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        const int fd = descriptor_named(entry->d_name);
        if (fd >= 0 && fd != listing) {
          kernel::close(fd);
        }
        at += entry->d_reclen;
      }
    }
    kernel::close(listing);
  }

  // The number a /proc/self/fd entry names, or -1 ("." and "..").
  static int descriptor_named(const char* name) {
    int fd = 0;
    for (const char* digit = name; *digit != '\0'; ++digit) {
      if (*digit < '0' || *digit > '9') {
        return -1;
      }
      fd = fd * 10 + (*digit - '0');
    }
    return *name == '\0' ? -1 : fd;
  }

  void carry_out(const Slot& slot) {
    switch (slot.command) {
      case kBegin:
        begin();
        break;
      case kRow:
        write_row(slot.text, slot.size);
        break;
      case kCloseRow:
        close_row();
        break;
      default:
        break;
    }
  }

  void begin() {
    lock_ = kernel::open_at(AT_FDCWD, block_.lock_path,
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    // Without its lock file the writer goes on: the lock only keeps writers
    // from piling up behind one the kernel holds.
    if (lock_ >= 0 && kernel::flock(lock_, LOCK_EX | LOCK_NB) == -EWOULDBLOCK) {
      fail(WriterReport::What::kBusy);
      return;
    }
    if (!pin_directory()) {
      return;
    }
    // Emptied only once it is known to be ours: a refused file keeps its text.
    const int fd = open_checked(kOpenFlags | O_CREAT);
    if (fd < 0) {
      return;
    }
    const int emptied = kernel::ftruncate(fd, 0);
    const int written = emptied < 0 ? emptied : write_all(fd, block_.header, block_.header_size);
    const int closed = kernel::close(fd);
    if (written < 0 || closed < 0) {
      fail(WriterReport::What::kSystem, written < 0 ? -written : -closed);
    }
  }

  bool pin_directory() {
    common::PathWalker walker(check_step, this);
    using End = common::PathWalker::End;
    switch (walker.walk(block_.dir_path, block_.dir_path_size,
                        common::PathWalker::Target::kDirectory)) {
      case End::kPinned:
        dir_ = walker.take_dir();
        return true;
      case End::kAbsent:
        fail(WriterReport::What::kMissing, ENOENT, walker.where());
        break;
      case End::kNotAbsolute:
        fail(WriterReport::What::kWayNotAbsolute, 0, walker.where());
        break;
      case End::kProcLink:
        fail(WriterReport::What::kWayProcLink, 0, walker.where());
        break;
      case End::kRefused:
        fail(WriterReport::What::kWayStepRefused, 0, walker.where());
        break;
      case End::kFailed:
      case End::kFound:
        fail(WriterReport::What::kWayFailed, walker.error(), walker.where());
        break;
    }
    return false;
  }

  // Opened without blocking (a FIFO nobody reads fails at once, one somebody
  // reads opens at once) and without following a symbolic link; then what
  // was opened is looked at before anything is written or emptied. The web
  // tree's user can make a FIFO or a link there, but not a device. Only a
  // regular file with a single link is ours: a hard link would carry our
  // rows into some other file.
  int open_checked(int flags) {
    const int fd = kernel::open_at(dir_, block_.name, flags, kNewFileMode);
    if (fd < 0) {
      if (fd == -ENOENT && (flags & O_CREAT) == 0) {
        fail(WriterReport::What::kRemoved);
        return -1;
      }
      struct stat at_name {};
      if (kernel::fstatat(dir_, block_.name, &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
          !ours(at_name)) {
        note_what(at_name);
        fail(WriterReport::What::kNotOurs);
        return -1;
      }
      fail(WriterReport::What::kOpenFailed, -fd);
      return -1;
    }
    struct stat info {};
    if (const int looked = kernel::fstat(fd, &info); looked < 0) {
      kernel::close(fd);
      fail(WriterReport::What::kSystem, -looked);
      return -1;
    }
    if (!ours(info)) {
      kernel::close(fd);
      note_what(info);
      fail(WriterReport::What::kNotOurs);
      return -1;
    }
    if (!begun_) {
      begun_ = true;
      device_ = info.st_dev;
      inode_ = info.st_ino;
    } else if (info.st_dev != device_ || info.st_ino != inode_) {
      kernel::close(fd);
      fail(WriterReport::What::kReplaced);
      return -1;
    }
    return fd;
  }

  static bool ours(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_nlink == 1; }

  void note_what(const struct stat& info) {
    report_.have_mode = true;
    report_.mode = info.st_mode;
    report_.links = info.st_nlink;
  }

  // Only the file the pass began gets rows: it is never created here.
  void write_row(const char* text, std::size_t size) {
    row_ = open_checked(kOpenFlags | O_APPEND);
    if (row_ < 0) {
      return;
    }
    // One write, so that a reader never sees half a row from us.
    if (const int written = write_all(row_, text, size); written < 0) {
      fail(WriterReport::What::kSystem, -written);
    }
  }

  void close_row() {
    if (row_ < 0) {
      return;
    }
    const int closed = kernel::close(row_);
    row_ = -1;
    if (closed < 0) {
      fail(WriterReport::What::kSystem, -closed);
    }
  }

  void close_row_fd() {
    if (row_ >= 0) {
      kernel::close(row_);
      row_ = -1;
    }
  }

  void release_all() {
    close_row();
    for (int* fd : {&dir_, &lock_}) {
      if (*fd >= 0) {
        kernel::close(*fd);
        *fd = -1;
      }
    }
  }

  static int write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const long written = kernel::write(fd, data, size);
      if (written < 0) {
        return static_cast<int>(written);
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return 0;
  }

  Block& block_;
  WriterReport& report_;
  int lock_ = -1;
  int dir_ = -1;
  int row_ = -1;
  bool begun_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

int writer_main(void* memory) {
  Job(*static_cast<Block*>(memory)).run();
  kernel::call(SYS_exit, 0);
  return 0;
}

// ---- the pass's side ----

timespec deadline_after(std::chrono::milliseconds wait) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto nanoseconds = std::chrono::nanoseconds(now.tv_nsec) +
                           std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(nanoseconds);
  return {now.tv_sec + static_cast<time_t>(seconds.count()),
          static_cast<long>((nanoseconds - seconds).count())};
}

}  // namespace

AlarmWriter::AlarmWriter(const Settings& settings, std::string_view header)
    : deadline_(settings.deadline) {
  if (settings.dir_path.size() > PATH_MAX || settings.name.size() > NAME_MAX ||
      settings.lock_path.size() > PATH_MAX) {
    state_ = State::kNotStarted;
    start_error_ = ENAMETOOLONG;
    return;
  }
  void* memory =
      ::mmap(nullptr, kMappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    state_ = State::kNotStarted;
    start_error_ = errno;
    return;
  }
  // Below the stack, a page that faults: an overflow ends the writer, and
  // never reaches another mapping of the pass.
  static_cast<void>(::mprotect(memory, kGuardBytes, PROT_NONE));
  char* stack_top = static_cast<char*>(memory) + kGuardBytes + kStackBytes;
  block_ = new (stack_top) Block;
  block_->pass = ::getpid();
  block_->close_below = common::descriptors_to_close();
  copy_text(block_->dir_path, sizeof(block_->dir_path), settings.dir_path.c_str());
  block_->dir_path_size = settings.dir_path.size();
  copy_text(block_->name, sizeof(block_->name), settings.name.c_str());
  copy_text(block_->lock_path, sizeof(block_->lock_path), settings.lock_path.c_str());
  block_->header = header.data();
  block_->header_size = header.size();
  post(kBegin, "");

  // No exit signal: its end is seen through `progress`, and a SIGCHLD of
  // its own would only wake whatever waits for a started command.
  writer_ = ::clone(writer_main, stack_top, CLONE_VM | CLONE_CHILD_CLEARTID, block_, nullptr,
                    nullptr, reinterpret_cast<pid_t*>(&block_->progress));
  if (writer_ < 0) {
    state_ = State::kNotStarted;
    start_error_ = errno;
    static_cast<void>(::munmap(memory, kMappedBytes));
    block_ = nullptr;
  }
}

AlarmWriter::~AlarmWriter() { end(); }

AlarmWriter::State AlarmWriter::end() {
  if (!ended_ && (state_ == State::kWorking || state_ == State::kFailed)) {
    ended_ = true;
    post(kEnd, "");
  }
  return wait();
}

// Puts a command in the next slot, once the writer is done with what was
// there. The writer is woken only when it is waited for (wait()): each wake
// costs the pass as much as a few system calls.
void AlarmWriter::post(int kind, std::string_view text) {
  if (writer_ > 0 && posted_ - (load(block_->progress) - 1) >= kSlots) {
    if (const State state = wait(); state != State::kWorking && state != State::kFailed) {
      return;
    }
  }
  Slot& slot = block_->slots[posted_ % kSlots];
  slot.command = kind;
  slot.size = static_cast<std::uint32_t>(std::min(text.size(), kMaxText));
  std::memcpy(slot.text, text.data(), slot.size);
  ++posted_;
  store(block_->posted, posted_);
}

void AlarmWriter::write_row(std::string_view text) {
  if (state_ == State::kWorking && !ended_) {
    post(kRow, text);
  }
}

void AlarmWriter::close_row() {
  if (state_ == State::kWorking && !ended_) {
    post(kCloseRow, "");
  }
}

AlarmWriter::State AlarmWriter::wait() {
  if (state_ != State::kWorking && state_ != State::kFailed) {
    return state_;
  }
  futex_wake(block_->posted);
  const timespec deadline = deadline_after(deadline_);
  for (;;) {
    const std::uint32_t progress = load(block_->progress);
    if (progress == 0) {
      // Ended before it was told to: killed by a signal, say.
      int status = 0;
      end_status_ = ::waitpid(writer_, &status, __WCLONE) == writer_ ? status : 0;
      state_ = State::kEnded;
      block_ = nullptr;
      return state_;
    }
    if (progress - 1 == posted_) {
      // Idle now: what it reported stays as it is.
      if (state_ == State::kWorking && block_->report.what != WriterReport::What::kNone) {
        report_ = block_->report;
        state_ = State::kFailed;
      }
      return state_;
    }
    if (futex_wait(block_->progress, progress, &deadline) == -ETIMEDOUT) {
      give_up();
      return state_;
    }
  }
}

// Left behind: killed, so that whatever the kernel lets it finish is its
// last act, and its memory never looked at again.
void AlarmWriter::give_up() {
  static_cast<void>(::kill(writer_, SIGKILL));
  state_ = State::kBlocked;
  block_ = nullptr;
}

const WriterReport& AlarmWriter::report() const { return report_; }

}  // namespace pidwarden

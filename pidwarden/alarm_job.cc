#include "pidwarden/alarm_job.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>

#include "common/kernel_calls.h"
#include "common/path_walker.h"

namespace pidwarden {

namespace {

namespace kernel = common::kernel;

// A new file gets 0666 less the umask (or as a default ACL of the directory
// says), as fopen gives it.
constexpr mode_t kNewFileMode = 0666;
constexpr int kOpenFlags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

// All of it, or the first error. A write that takes nothing of what it is
// given would be made again for ever: told as the I/O error it is.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const long written = kernel::write(fd, data, size);
    if (written <= 0) {
      return written < 0 ? static_cast<int>(written) : -EIO;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

class Writer {
 public:
  explicit Writer(AlarmJob& job) : job_(job), report_(job.report) {}

  bool carry_out(int command, const char* text, std::size_t size) {
    switch (command) {
      case kBeginFile:
        begin();
        break;
      case kWriteRow:
        write_row(text, size);
        break;
      case kCloseRow:
        close_row();
        break;
      default:
        break;
    }
    return !failed();
  }

  void release() {
    close_row();
    if (job_.dir >= 0) {
      kernel::close(job_.dir);
      job_.dir = -1;
    }
  }

  // The owners' rule of common::refuse_step_out_of_users_own, as a check
  // that notes the refused step for the pass to word.
  static bool check_step(void* context, const common::PathWalker::StepView* from,
                         const common::PathWalker::StepView& to) {
    if (from == nullptr || from->owner == 0 || from->owner == to.owner) {
      return true;
    }
    WriterReport& report = static_cast<Writer*>(context)->report_;
    report.from_kind = from->kind;
    report.from_owner = from->owner;
    report.to_owner = to.owner;
    kernel::copy_text(report.from, sizeof(report.from), from->path);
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
      kernel::copy_text(report_.where, sizeof(report_.where), where);
    }
    report_.what = what;
    if (job_.row >= 0) {
      kernel::close(job_.row);
      job_.row = -1;
    }
  }

  void begin() {
    if (!pin_directory()) {
      return;
    }
    // Emptied only once it is known to be ours: a refused file keeps its text.
    const int fd = open_checked(kOpenFlags | O_CREAT);
    if (fd < 0) {
      return;
    }
    if (const int emptied = kernel::ftruncate(fd, 0); emptied < 0) {
      kernel::close(fd);
      fail(WriterReport::What::kNotEmptied, -emptied);
      return;
    }
    if (const int written = write_all(fd, job_.header, job_.header_size); written < 0) {
      kernel::close(fd);
      fail(WriterReport::What::kHeaderNotWritten, -written);
      return;
    }
    if (const int closed = kernel::close(fd); closed < 0) {
      fail(WriterReport::What::kNotClosed, -closed);
    }
  }

  bool pin_directory() {
    common::PathWalker walker(check_step, this);
    using End = common::PathWalker::End;
    switch (
        walker.walk(job_.dir_path, job_.dir_path_size, common::PathWalker::Target::kDirectory)) {
      case End::kPinned:
        job_.dir = walker.take_dir();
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
    const int fd = kernel::open_at(job_.dir, job_.name, flags, kNewFileMode);
    if (fd < 0) {
      if (fd == -ENOENT && (flags & O_CREAT) == 0) {
        fail(WriterReport::What::kRemoved);
        return -1;
      }
      struct stat at_name {};
      if (kernel::fstatat(job_.dir, job_.name, &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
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
      fail(WriterReport::What::kNotLookedAt, -looked);
      return -1;
    }
    if (!ours(info)) {
      kernel::close(fd);
      note_what(info);
      fail(WriterReport::What::kNotOurs);
      return -1;
    }
    if (!job_.begun) {
      job_.begun = true;
      job_.device = info.st_dev;
      job_.inode = info.st_ino;
    } else if (info.st_dev != job_.device || info.st_ino != job_.inode) {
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
    job_.row = open_checked(kOpenFlags | O_APPEND);
    if (job_.row < 0) {
      return;
    }
    // One write, so that a reader never sees half a row from us.
    if (const int written = write_all(job_.row, text, size); written < 0) {
      fail(WriterReport::What::kRowNotWritten, -written);
    }
  }

  void close_row() {
    if (job_.row < 0) {
      return;
    }
    const int closed = kernel::close(job_.row);
    job_.row = -1;
    if (closed < 0) {
      fail(WriterReport::What::kNotClosed, -closed);
    }
  }

  AlarmJob& job_;
  WriterReport& report_;
};

}  // namespace

bool carry_out_alarm_command(void* job, int command, const char* text, std::size_t size) {
  return Writer(*static_cast<AlarmJob*>(job)).carry_out(command, text, size);
}

void release_alarm_job(void* job) { Writer(*static_cast<AlarmJob*>(job)).release(); }

}  // namespace pidwarden

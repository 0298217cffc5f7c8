#include "pidwarden/alarm_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <ctime>

#include "common/kernel_calls.h"
#include "common/path_walker.h"

namespace pidwarden {

namespace {

namespace kernel = common::kernel;

// The first file made at the name gets 0666 less the umask (or as a default
// ACL of the directory says), as fopen gives it; so does every later
// version of it. A new version of a file that was there is made root's
// alone until it has that file's owner, group and mode.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kOwnOnlyMode = 0600;
// The permission bits taken over: never set-user-ID, set-group-ID or
// sticky, whatever the file had.
constexpr mode_t kPermissionBits = 0777;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
// Names taken already (by someone who guessed, or listed the directory)
// are passed over; so many in a row means something else is wrong.
constexpr int kTriesForAName = 8;
constexpr unsigned kLettersAndDigits = 62;

int fdatasync(int fd) { return static_cast<int>(kernel::call(SYS_fdatasync, fd)); }

int fchown(int fd, uid_t owner, gid_t group) {
  return static_cast<int>(kernel::call(SYS_fchown, fd, owner, group));
}

int fchmod(int fd, mode_t mode) { return static_cast<int>(kernel::call(SYS_fchmod, fd, mode)); }

// Within one directory, never following a link: a link at `to` is replaced,
// not followed.
int rename_in(int dir, const char* from, const char* to) {
  return static_cast<int>(kernel::call(SYS_renameat2, dir, from, dir, to, 0));
}

int unlink_in(int dir, const char* name) {
  return static_cast<int>(kernel::call(SYS_unlinkat, dir, name, 0));
}

// Random bytes that never block: before the kernel's generator is fully
// seeded (early at boot) GRND_INSECURE still answers; kernels before 5.6
// lack it, and a container's profile may refuse the call altogether. The
// time then makes the name; O_EXCL keeps even a guessed name safe, and a
// name taken is passed over.
void random_bytes(unsigned char* into, std::size_t size) {
  long got = kernel::call(SYS_getrandom, into, size, GRND_INSECURE);
  if (got == -EINVAL) {
    got = kernel::call(SYS_getrandom, into, size, GRND_NONBLOCK);
  }
  if (got == static_cast<long>(size)) {
    return;
  }
  timespec now{};
  kernel::call(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  auto mixed =
      static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(now.tv_sec) << 20U);
  for (std::size_t at = 0; at < size; ++at) {
    mixed = mixed * 6364136223846793005UL + 1442695040888963407UL;
    into[at] = static_cast<unsigned char>(into[at] ^ (mixed >> 56U));
  }
}

char letter_or_digit(unsigned value) {
  value %= kLettersAndDigits;
  if (value < 10) {
    return static_cast<char>('0' + value);
  }
  if (value < 36) {
    return static_cast<char>('a' + (value - 10));
  }
  return static_cast<char>('A' + (value - 36));
}

bool is_letter_or_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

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
      case kAddRow:
        add(text, size);
        break;
      case kPublish:
        publish();
        break;
      default:
        break;
    }
    return !failed();
  }

  void release() {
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
    report_.at_row = job_.content_size > job_.header_size;
    if (where != nullptr) {
      kernel::copy_text(report_.where, sizeof(report_.where), where);
    }
    report_.what = what;
  }

  void begin() {
    if (!pin_directory()) {
      return;
    }
    remove_leftovers();
    if (!look_at_the_file()) {
      return;
    }
    job_.content_size = 0;
    add(job_.header, job_.header_size);
    publish();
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

  // What is at the name, looked at once without following anything, so
  // that what is said is what was there. Only a regular file with a single
  // link is replaced, and gives its owner, group and mode to every new
  // version: a link, a FIFO, a socket or a directory is someone's, and a
  // file with other links would lend another file's owner and mode (where
  // fs.protected_hardlinks is off); each is left exactly as it is.
  bool look_at_the_file() {
    struct stat info {};
    const int looked = kernel::fstatat(job_.dir, job_.name, &info, AT_SYMLINK_NOFOLLOW);
    if (looked == -ENOENT) {
      job_.had_file = false;
      return true;
    }
    if (looked < 0) {
      fail(WriterReport::What::kNotLookedAt, -looked);
      return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
      note_what(info);
      fail(WriterReport::What::kNotOurs);
      return false;
    }
    job_.had_file = true;
    job_.owner = info.st_uid;
    job_.group = info.st_gid;
    job_.mode = info.st_mode & kPermissionBits;
    return true;
  }

  void note_what(const struct stat& info) {
    report_.mode = info.st_mode;
    report_.links = info.st_nlink;
  }

  void add(const char* text, std::size_t size) {
    if (size > sizeof(job_.content) - job_.content_size) {
      // The rows before it are put in place first.
      publish();
      fail(WriterReport::What::kTooMuch);
      return;
    }
    for (std::size_t at = 0; at < size; ++at) {
      job_.content[job_.content_size + at] = text[at];
    }
    job_.content_size += size;
    job_.added = true;
  }

  // The next version, whole, in the file's place: written to a new file
  // made through the pinned directory, flushed (so that a crash leaves this
  // version or the one before, never an empty file), given the file's
  // owner, group and mode, and renamed over it. On any failure the new file
  // is removed and the version before stays as it was.
  void publish() {
    if (failed() || !job_.added || !still_ours_at_the_name()) {
      return;
    }
    const int fd = make_new_file();
    if (fd < 0) {
      return;
    }
    using What = WriterReport::What;
    What what = What::kNone;
    int error = write_all(fd, job_.content, job_.content_size);
    if (error < 0) {
      what = job_.content_size > job_.header_size ? What::kRowNotWritten : What::kHeaderNotWritten;
    } else if (error = fdatasync(fd); error < 0) {
      what = What::kNotFlushed;
    } else if (job_.had_file && (error = fchmod(fd, job_.mode)) < 0) {
      what = What::kNotOwned;
    }
    struct stat made {};
    if (error == 0 && (error = kernel::fstat(fd, &made)) < 0) {
      what = What::kNotLookedAt;
    }
    // The mode first, while the file is still root's; the owner only where
    // it differs (giving a file away takes CAP_CHOWN).
    if (error == 0 && job_.had_file && (made.st_uid != job_.owner || made.st_gid != job_.group) &&
        (error = fchown(fd, job_.owner, job_.group)) < 0) {
      what = What::kNotOwned;
    }
    if (const int closed = kernel::close(fd); error == 0 && closed < 0) {
      error = closed;
      what = What::kNotClosed;
    }
    if (error == 0 && (error = rename_in(job_.dir, job_.temp_name, job_.name)) < 0) {
      what = What::kNotRenamed;
    }
    if (error < 0) {
      unlink_in(job_.dir, job_.temp_name);
      if (what == What::kNotRenamed) {
        say_what_is_at_the_name(-error);
      } else {
        fail(what, -error);
      }
      return;
    }
    job_.placed = true;
    job_.device = made.st_dev;
    job_.inode = made.st_ino;
    job_.added = false;
  }

  // Whether the name still holds the version put there last, or nothing:
  // one removed is made again, whole. Another file there is someone
  // else's since, and is left as it is. (A FIFO or a directory made once
  // ours was removed may get its freed inode number: only a regular file
  // by that number is taken for ours.)
  bool still_ours_at_the_name() {
    if (!job_.placed) {
      return true;
    }
    struct stat info {};
    const int looked = kernel::fstatat(job_.dir, job_.name, &info, AT_SYMLINK_NOFOLLOW);
    if (looked == -ENOENT || (looked == 0 && S_ISREG(info.st_mode) && info.st_dev == job_.device &&
                              info.st_ino == job_.inode)) {
      return true;
    }
    if (looked < 0) {
      fail(WriterReport::What::kNotLookedAt, -looked);
    } else if (!S_ISREG(info.st_mode)) {
      note_what(info);
      fail(WriterReport::What::kNotOurs);
    } else {
      fail(WriterReport::What::kReplaced);
    }
    return false;
  }

  // A rename that failed (a directory put at the name meanwhile, say) is
  // told by what it found there, as the look before it would have told it:
  // a directory refuses it, and what is there by the time of a second look
  // may be something else again.
  void say_what_is_at_the_name(int error) {
    struct stat info {};
    if (error == EISDIR || error == ENOTEMPTY || error == EEXIST) {
      info.st_mode = S_IFDIR;
      info.st_nlink = 1;
    } else if (kernel::fstatat(job_.dir, job_.name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
               S_ISREG(info.st_mode)) {
      fail(WriterReport::What::kNotRenamed, error);
      return;
    }
    note_what(info);
    fail(WriterReport::What::kNotOurs);
  }

  int make_new_file() {
    int fd = -EEXIST;
    for (int tries = 0; tries < kTriesForAName && fd == -EEXIST; ++tries) {
      name_new_file();
      fd = kernel::open_at(job_.dir, job_.temp_name, kNewFileFlags,
                           job_.had_file ? kOwnOnlyMode : kNewFileMode);
    }
    if (fd < 0) {
      fail(WriterReport::What::kNotMade, -fd);
    }
    return fd;
  }

  // "." + name + "." + kTempNameRandom letters and digits.
  void name_new_file() {
    char* at = job_.temp_name;
    *at++ = '.';
    for (std::size_t i = 0; i < job_.name_size; ++i) {
      *at++ = job_.name[i];
    }
    *at++ = '.';
    unsigned char random[kTempNameRandom];
    random_bytes(random, sizeof(random));
    for (const unsigned char byte : random) {
      *at++ = letter_or_digit(byte);
    }
    *at = '\0';
  }

  [[nodiscard]] bool is_new_file_name(const char* name) const {
    if (*name++ != '.') {
      return false;
    }
    for (std::size_t i = 0; i < job_.name_size; ++i) {
      if (*name++ != job_.name[i]) {
        return false;
      }
    }
    if (*name++ != '.') {
      return false;
    }
    for (std::size_t i = 0; i < kTempNameRandom; ++i) {
      if (!is_letter_or_digit(*name++)) {
        return false;
      }
    }
    return *name == '\0';
  }

  // A writer killed between making its new file and the rename (its
  // deadline passed, the pass killed, the power cut) leaves that file
  // behind. Names of that form are the writer's own: every regular file
  // by such a name is removed, before anything else is written, so that
  // none outlives the next pass that gets this far. Done as well as it can
  // be: what cannot be listed or removed now is left for the next pass.
  void remove_leftovers() {
    const int listing = kernel::open_at(job_.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
      return;
    }
    kernel::for_each_entry(listing, [this](const dirent64& entry) {
      if ((entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN) ||
          !is_new_file_name(entry.d_name)) {
        return;
      }
      struct stat info {};
      if (kernel::fstatat(job_.dir, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(info.st_mode)) {
        unlink_in(job_.dir, entry.d_name);
      }
    });
    kernel::close(listing);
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

#include "pidwarden/alarm_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/path_walk.h"
#include "common/text.h"

namespace pidwarden {

namespace {

// The mode fopen gives a file it creates; the umask takes its share.
constexpr mode_t kNewFileMode = 0666;

constexpr int kOpenFlags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

const char* kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFDIR:
      return "a directory";
    default:
      return "an unknown kind of file";
  }
}

// Why the thing `info` describes is not ours to write, or "".
std::string why_not_ours(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) {
    return std::string(kind_of(info.st_mode)) + ", not a regular file; left as it is";
  }
  if (info.st_nlink != 1) {
    return "a file with " + std::to_string(info.st_nlink) + " hard links, not one; left as it is";
  }
  return "";
}

}  // namespace

std::string format_row(const AlarmRow& row) {
  std::string text = std::to_string(row.id);
  text += ',';
  text += std::to_string(row.value);
  text += ",1,";
  text += std::to_string(row.ts);
  text += ",PRI_SER,IO,";
  text += row.channel;
  text += '\n';
  return text;
}

AlarmFile::AlarmFile(std::string path, Report report)
    : path_(std::move(path)), report_(std::move(report)) {
  const auto slash = path_.rfind('/');
  dir_path_ = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

void AlarmFile::fail(const std::string& reason) {
  if (failed_) {
    return;
  }
  failed_ = true;
  row_.close();
  report_(common::describe(path_, reason));
}

void AlarmFile::fail_errno(int errno_value) { fail(std::strerror(errno_value)); }

bool AlarmFile::pin_directory() {
  common::PathWalk walk = common::walk_directory(dir_path_, common::refuse_step_out_of_users_own);
  switch (walk.outcome) {
    case common::PathWalk::Outcome::kPinned:
      dir_ = std::move(walk.dir);
      return true;
    case common::PathWalk::Outcome::kAbsent:
      fail_errno(ENOENT);
      return false;
    case common::PathWalk::Outcome::kRefused:
      break;
  }
  fail("on the way: " + walk.refusal);
  return false;
}

std::string AlarmFile::reason_open_failed(int errno_value) const {
  struct stat info {};
  if (::fstatat(dir_.get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (std::string why = why_not_ours(info); !why.empty()) {
      return why;
    }
  }
  return std::strerror(errno_value);
}

// Opened without blocking (a FIFO nobody reads fails at once, one somebody
// reads opens at once) and without following a symbolic link; then what was
// opened is looked at before anything is written or emptied. The web tree's
// user can make a FIFO or a link there, but not a device.
common::UniqueFd AlarmFile::open_checked(int flags) {
  common::UniqueFd fd(::openat(dir_.get(), name_.c_str(), flags, kNewFileMode));
  if (!fd.valid()) {
    fail(errno == ENOENT && (flags & O_CREAT) == 0
             ? "removed during the pass; the rows after it are not written"
             : reason_open_failed(errno));
    return {};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    fail_errno(errno);
    return {};
  }
  if (const std::string why = why_not_ours(info); !why.empty()) {
    fail(why);
    return {};
  }
  if (!begun_) {
    begun_ = true;
    device_ = info.st_dev;
    inode_ = info.st_ino;
  } else if (info.st_dev != device_ || info.st_ino != inode_) {
    fail("replaced during the pass; the rows after it are not written");
    return {};
  }
  return fd;
}

void AlarmFile::begin() {
  if (failed_ || !pin_directory()) {
    return;
  }
  // Emptied only once it is known to be ours: a refused file keeps its text.
  common::UniqueFd fd = open_checked(kOpenFlags | O_CREAT);
  if (!fd.valid()) {
    return;
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    fail_errno(errno);
    return;
  }
  if (const int failure = common::write_all(fd.get(), kAlarmHeader); failure != 0) {
    fail_errno(failure);
    return;
  }
  if (const int failure = fd.close(); failure != 0) {
    fail_errno(failure);
  }
}

void AlarmFile::write_row(const AlarmRow& row) {
  if (failed_) {
    return;
  }
  // Never created here: only the file the pass began gets rows.
  row_ = open_checked(kOpenFlags | O_APPEND);
  if (!row_.valid()) {
    return;
  }
  // One write, so that a reader never sees half a row from us.
  if (const int failure = common::write_all(row_.get(), format_row(row)); failure != 0) {
    fail_errno(failure);
  }
}

void AlarmFile::close_row() {
  if (const int failure = row_.close(); failure != 0) {
    fail_errno(failure);
  }
}

}  // namespace pidwarden

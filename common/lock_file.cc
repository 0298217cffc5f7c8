/*
 * Takes an exclusive flock on a file that it creates when absent, and keeps the descriptor open
 * for as long as the object should hold the lock; try_take makes the first attempt, wait the later
 * ones.
 */
#include "common/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/text.h"

namespace common {

namespace {

// Returns 0 or the errno; a call that a signal interrupted is simply made again.
int lock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

LockFile::LockFile(std::string path, State state, UniqueFd fd, std::string error)
    : path_(std::move(path)), state_(state), fd_(std::move(fd)), error_(std::move(error)) {}

LockFile LockFile::try_take(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) {
    const int failure = errno;
    return {path, State::kUnavailable, UniqueFd(), describe_error(path, failure)};
  }
  // kBusy until shown otherwise: try_lock leaves the state alone on EWOULDBLOCK.
  LockFile taken(path, State::kBusy, std::move(fd), "");
  taken.try_lock();
  return taken;
}

void LockFile::try_lock() {
  const int failure = lock(fd_.get(), LOCK_EX | LOCK_NB);
  if (failure == 0) {
    state_ = State::kHeld;
  } else if (failure != EWOULDBLOCK) {
    state_ = State::kUnavailable;
    error_ = describe_error(path_, failure);
    fd_.close();
  }
}

void LockFile::wait(const std::function<bool()>& pause) {
  while (state_ == State::kBusy && pause()) {
    try_lock();
  }
}

}  // namespace common

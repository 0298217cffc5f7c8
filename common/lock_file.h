#pragma once

#include <functional>
#include <string>

#include "common/unique_fd.h"

namespace common {

// An exclusive lock on a fixed path, held for as long as the object lives.
// The file is created with mode 0600, a symbolic link at the path is never
// followed, and the descriptor is close-on-exec so that no started command
// keeps the lock after this process has ended.
class LockFile {
 public:
  enum class State { kHeld, kBusy, kUnavailable };

  // Opens the lock file and tries to lock it without waiting.
  static LockFile try_take(const std::string& path);

  // After kBusy: tries again after each `pause` until the holder has let go
  // (kHeld), or until `pause` returns false (still kBusy). Polling, so that
  // whatever `pause` waits for (a stop signal) can end the wait at once.
  void wait(const std::function<bool()>& pause);

  [[nodiscard]] State state() const { return state_; }
  // With kUnavailable: "<path>: <the system's reason>".
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  LockFile(std::string path, State state, UniqueFd fd, std::string error);
  // One attempt without waiting, from kBusy: kHeld, kUnavailable, or kBusy still.
  void try_lock();

  std::string path_;
  State state_;
  UniqueFd fd_;
  std::string error_;
};

}  // namespace common

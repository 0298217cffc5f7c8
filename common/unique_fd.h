#pragma once

#include <string_view>

namespace common {

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release();

  // Closes now and reports the result: 0, or the errno of a failed close.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, going on after short writes and
// interruptions. A descriptor that our caller set non-blocking (a shared
// pipe) may be full for a moment: then it waits until it takes more. Returns
// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

}  // namespace common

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

// Writes all of `data`, going on after short writes and interruptions.
// Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

// Puts /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no
// file the program opens later lands on a standard descriptor and receives
// console text. Returns whether standard output was among them.
bool open_closed_standard_descriptors();

}  // namespace common

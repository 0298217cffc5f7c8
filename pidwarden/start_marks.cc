/*
 * Keeps one small file per service with the time, in milliseconds on the boot clock, until which
 * it counts as starting. mark() writes the file; starting() reads it back and removes it once it
 * no longer holds. Between the two nothing stays in memory, so another process can read the mark,
 * provided it uses the same directory and clock.
 */
#include "pidwarden/start_marks.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "common/text.h"
#include "common/unique_fd.h"

namespace pidwarden {

std::chrono::milliseconds boot_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::nanoseconds(now.tv_nsec));
}

std::string start_mark_name(const WatchedService& service) {
  return "start-" + std::to_string(service.id) + ".mark";
}

StartMarks::StartMarks(std::string lock_dir, BootClock clock, std::chrono::milliseconds settle)
    : lock_dir_(std::move(lock_dir)), clock_(std::move(clock)), settle_(settle) {}

std::string StartMarks::path_of(const WatchedService& service) const {
  return lock_dir_ + "/" + start_mark_name(service);
}

// One write of a few digits: a pass killed meanwhile leaves the whole
// number or none.
std::optional<std::string> StartMarks::mark(const WatchedService& service) const {
  const std::string path = path_of(service);
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, so O_TRUNC cannot empty the
  // file a link points to.
  const common::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  const std::string until = std::to_string((clock_() + settle_).count()) + "\n";
  int failure = fd.valid() ? common::write_all(fd.get(), until) : errno;
  if (failure != 0) {
    return common::describe_error(path, failure);
  }
  return std::nullopt;
}

bool StartMarks::starting(const WatchedService& service) const {
  const std::string path = path_of(service);
  // O_NONBLOCK keeps the open from waiting for a writer should the name be a FIFO.
  const common::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    return false;  // no mark: no start of a stopped pass's is pending
  }
  char buffer[32];
  ssize_t got = -1;
  do {
    got = ::read(fd.get(), buffer, sizeof(buffer));
  } while (got < 0 && errno == EINTR);
  std::int64_t until = 0;
  // A failed read gives an empty range, which from_chars rejects just as it does an empty file.
  const char* end = buffer + (got > 0 ? got : 0);
  const auto [rest, parsed] = std::from_chars(buffer, end, until);
  const std::chrono::milliseconds now = clock_();
  const bool readable = parsed == std::errc() && rest != buffer && (rest == end || *rest == '\n');
  // With a settle of 60000 and the clock at 5000, 65000 still holds, 65001 lies too far ahead and
  // 5000 has run out.
  if (readable && now.count() < until && until - now.count() <= settle_.count()) {
    return true;
  }
  ::unlink(path.c_str());
  return false;
}

}  // namespace pidwarden

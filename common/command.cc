#include "common/command.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace common {

namespace {

// Owns posix_spawnattr_t; the child gets every signal at its default
// disposition and an empty signal mask.
class DefaultSignalsAttr {
 public:
  DefaultSignalsAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  DefaultSignalsAttr(const DefaultSignalsAttr&) = delete;
  DefaultSignalsAttr& operator=(const DefaultSignalsAttr&) = delete;
  ~DefaultSignalsAttr() { posix_spawnattr_destroy(&attr_); }

  [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

}  // namespace

int decode_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  if (WIFSIGNALED(wait_status)) {
    return 128 + WTERMSIG(wait_status);
  }
  return kShellNotStarted;
}

int run_through_shell(const std::string& line) {
  // A failed flush shows where that stream is checked, not here.
  static_cast<void>(std::fflush(nullptr));

  const DefaultSignalsAttr attr;
  char sh[] = "sh";
  char dash_c[] = "-c";
  std::string command = line;
  char* argv[] = {sh, dash_c, command.data(), nullptr};

  pid_t child = 0;
  if (posix_spawn(&child, "/bin/sh", nullptr, attr.get(), argv, environ) != 0) {
    return kShellNotStarted;
  }
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      return kShellNotStarted;
    }
  }
  return decode_wait_status(wait_status);
}

}  // namespace common

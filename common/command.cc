#include "common/command.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "common/unique_fd.h"

namespace common {

namespace {

// What the child needs, all of it made before fork: between fork and exec
// the child may only make async-signal-safe calls.
struct ChildSetup {
  char* const* argv;
  bool own_session;
  int stdout_fd;          // dup'ed onto descriptor 1 when >= 0
  int descriptors_limit;  // for closing one by one without close_range
};

// The kernel's struct sigaction for rt_sigaction on x86-64 and arm64
// (handler, flags, restorer, mask), and its 64-bit signal set.
// Only ever zero (SIG_DFL, no flags) but for the mask's size.
struct KernelSigaction {
  // cppcheck-suppress unusedStructMember
  void (*handler)(int);
  // cppcheck-suppress unusedStructMember
  unsigned long flags;
  // cppcheck-suppress unusedStructMember
  void (*restorer)();
  std::uint64_t mask;
};
constexpr int kLastSignal = 64;

// Every signal back to its default disposition, and none blocked. glibc's
// sigaction() refuses the two real-time signals that the C library keeps for
// itself (32 and 33), and its posix_spawn() leaves them ignored in the child;
// an ignored signal stays ignored across exec, so a service started that way
// would never see them. The system call itself takes every signal.
void reset_every_signal() {
#if defined(__x86_64__) || defined(__aarch64__)
  const KernelSigaction by_default{};  // SIG_DFL is 0
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    // SIGKILL and SIGSTOP answer EINVAL; they cannot be changed anyway.
    ::syscall(SYS_rt_sigaction, signal, &by_default, nullptr, sizeof(by_default.mask));
  }
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(none));
#else
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    ::sigaction(signal, &by_default, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
#endif
}

// Whatever our caller left open without close-on-exec (a cron idiom's
// `flock` lock, a launcher's pipe) must not reach a service that may run
// for months.
void close_descriptors_above_standard(int limit) {
  if (::close_range(STDERR_FILENO + 1, ~0U, 0) == 0) {
    return;
  }
  // Kernels before 5.9 have no close_range.
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) {
    ::close(fd);
  }
}

[[noreturn]] void become_shell(const ChildSetup& setup) {
  if (setup.own_session) {
    static_cast<void>(::setsid());
  }
  if (setup.stdout_fd >= 0) {
    static_cast<void>(::dup2(setup.stdout_fd, STDOUT_FILENO));
  }
  close_descriptors_above_standard(setup.descriptors_limit);
  reset_every_signal();
  ::execve("/bin/sh", setup.argv, environ);
  ::_exit(kShellNotStarted);
}

int descriptors_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 1U << 20U) {
    return 1 << 20;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Returns the child's pid, or -1.
pid_t start_shell(const std::string& line, bool own_session, int stdout_fd) {
  char sh[] = "sh";
  char dash_c[] = "-c";
  std::string command = line;
  char* const argv[] = {sh, dash_c, command.data(), nullptr};
  const ChildSetup setup{argv, own_session, stdout_fd, descriptors_limit()};

  // Neither program installs a signal handler, so none can run in the child
  // before its dispositions are reset; a stop signal blocked here stays
  // blocked in the child until then, and is not pending there.
  const pid_t child = ::fork();
  if (child == 0) {
    become_shell(setup);
  }
  return child;
}

int wait_for(pid_t child) {
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return wait_status;
}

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

int run_through_shell(const std::string& line, const ShellOptions& options) {
  // A failed flush shows where that stream is checked, not here.
  static_cast<void>(std::fflush(nullptr));

  UniqueFd dev_null;
  if (options.output == CommandOutput::kDevNull) {
    // Without /dev/null the command gets ours, as it would have anyway.
    dev_null = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  }
  const pid_t child = start_shell(line, options.session != nullptr, dev_null.get());
  if (child < 0) {
    return kShellNotStarted;
  }
  const int wait_status =
      options.session != nullptr ? options.session->wait_for_session(child) : wait_for(child);
  return wait_status < 0 ? kShellNotStarted : decode_wait_status(wait_status);
}

void restore_default_sigchld() { static_cast<void>(std::signal(SIGCHLD, SIG_DFL)); }

}  // namespace common

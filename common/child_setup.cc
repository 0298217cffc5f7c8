#include "common/child_setup.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <filesystem>

#include "common/kernel_sigaction.h"

namespace common {

namespace {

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

}  // namespace

// Kernels before 5.11 lack the flag, before 5.9 the call, and a container's
// seccomp profile may refuse it. Asked once, on a range that holds no
// descriptor.
bool close_range_works() {
  static const bool works = ::close_range(~0U, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
  return works;
}

bool list_open_descriptors(std::vector<int>& open) {
  std::error_code failure;
  std::filesystem::directory_iterator entry("/proc/self/fd", failure);
  if (failure) {
    return false;
  }
  open.clear();
  for (; !failure && entry != std::filesystem::directory_iterator(); entry.increment(failure)) {
    const std::string name = entry->path().filename().native();
    int fd = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error == std::errc() && end == name.data() + name.size()) {
      open.push_back(fd);  // the listing's own descriptor too: closing it again does no harm
    }
  }
  return true;
}

// Every descriptor number a process may hold: below the hard limit, and
// below fs.nr_open's default of 2^20 too, since a caller may have lowered
// its hard limit after opening a descriptor above it. Closing 2^20 numbers
// one by one takes about 90 ms.
int descriptors_to_close() {
  constexpr rlim_t kDefaultNrOpen = 1U << 20U;
  constexpr rlim_t kMaxInt = 0x7fffffff;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < kDefaultNrOpen) {
    return static_cast<int>(kDefaultNrOpen);
  }
  return static_cast<int>(std::min(limit.rlim_max, kMaxInt));
}

namespace {

// Whatever our caller left open without close-on-exec (a cron idiom's
// `flock` lock, a launcher's pipe) must not reach a service that may run
// for months. Marked close-on-exec rather than closed, so that the report
// pipe stays until the shell starts.
void close_inherited_descriptors(const ChildSetup& setup) {
  if (setup.close_range_works && ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  if (setup.open_descriptors != nullptr) {
    for (const int fd : *setup.open_descriptors) {
      if (fd > STDERR_FILENO && fd != setup.report_fd) {
        ::close(fd);
      }
    }
    return;
  }
  // 0: not counted before the fork, where close_range was expected to work.
  const int limit = setup.descriptors_limit > 0 ? setup.descriptors_limit : descriptors_to_close();
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) {
    if (fd != setup.report_fd) {
      ::close(fd);
    }
  }
}

// Keeps CAP_NET_RAW alone, in every set, and raises it into the ambient set
// so that it survives exec into programs without file capabilities.
int keep_only_net_raw() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].effective = data[0].permitted = data[0].inheritable = 1U << CAP_NET_RAW;
  if (::syscall(SYS_capset, &header, data) != 0 ||
      ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0) != 0) {
    return errno;
  }
  return 0;
}

// Groups first: they can no longer be changed once the uid is not root's.
// Without PR_SET_KEEPCAPS the change of uid empties every capability set.
int switch_identity(const Identity& identity, bool keep_net_raw) {
  if (::setgroups(identity.groups.size(), identity.groups.data()) != 0 ||
      ::setresgid(identity.gid, identity.gid, identity.gid) != 0 ||
      (keep_net_raw && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) ||
      ::setresuid(identity.uid, identity.uid, identity.uid) != 0 || ::chdir("/") != 0) {
    return errno;
  }
  return 0;
}

[[noreturn]] void fail_in_child(int report_fd, ChildStep step, int error) {
  const ChildFailure failure{step, error};
  if (::write(report_fd, &failure, sizeof(failure)) < 0) {
    // Nothing more can be done: the parent sees the exit status alone.
  }
  ::_exit(kShellNotStarted);
}

}  // namespace

void become_shell(const ChildSetup& setup) {
  // Its own session: the runner can end every process of it, and a signal
  // to ours (Ctrl-C, a time limit on the whole group) never reaches it.
  static_cast<void>(::setsid());
  if (setup.stdin_fd >= 0) {
    static_cast<void>(::dup2(setup.stdin_fd, STDIN_FILENO));
  }
  if (setup.stdout_fd >= 0) {
    static_cast<void>(::dup2(setup.stdout_fd, STDOUT_FILENO));
  }
  if (setup.stderr_fd >= 0) {
    static_cast<void>(::dup2(setup.stderr_fd, STDERR_FILENO));
    // The runner's pipes are made non-blocking, for its own end; the
    // command's writes wait, as on any pipe.
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      const int flags = ::fcntl(fd, F_GETFL);
      static_cast<void>(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
    }
  }
  close_inherited_descriptors(setup);
  if (setup.defaults != nullptr) {
    if (const int error = apply_process_defaults(*setup.defaults); error != 0) {
      fail_in_child(setup.report_fd, ChildStep::kSetDefaults, error);
    }
  }
  if (setup.identity != nullptr) {
    if (const int error = switch_identity(*setup.identity, setup.keep_net_raw); error != 0) {
      fail_in_child(setup.report_fd, ChildStep::kSwitchIdentity, error);
    }
    if (setup.keep_net_raw) {
      if (const int error = keep_only_net_raw(); error != 0) {
        fail_in_child(setup.report_fd, ChildStep::kKeepNetRaw, error);
      }
    }
  }
  // As the command's user, so that the keyring is that user's.
  if (setup.defaults != nullptr) {
    if (const int error = join_own_session_keyring(); error != 0) {
      fail_in_child(setup.report_fd, ChildStep::kOwnKeyring, error);
    }
  }
  reset_every_signal();
  ::execve("/bin/sh", setup.argv, setup.envp);
  fail_in_child(setup.report_fd, ChildStep::kStartShell, errno);
}

std::string name_of(ChildStep step, const Identity* identity) {
  const std::string user = identity != nullptr ? identity->name : "";
  switch (step) {
    case ChildStep::kSwitchIdentity:
      return "cannot run as " + user;
    case ChildStep::kKeepNetRaw:
      return "cannot keep CAP_NET_RAW as " + user;
    case ChildStep::kSetDefaults:
      return "cannot give /bin/sh the system's default limits, nice value and personality";
    case ChildStep::kOwnKeyring:
      return "cannot give /bin/sh a session keyring of its own";
    case ChildStep::kStartShell:
      break;
  }
  return "cannot start /bin/sh";
}

}  // namespace common

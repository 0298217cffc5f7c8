#include "common/command.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/text.h"
#include "common/unique_fd.h"

namespace common {

namespace {

// The steps of a child's set-up that can fail, told to the parent through a
// close-on-exec pipe: nothing comes through it when the shell has started.
enum class ChildStep : int { kSwitchIdentity = 1, kKeepNetRaw, kStartShell };
struct ChildFailure {
  // cppcheck-suppress unusedStructMember
  ChildStep step;
  // cppcheck-suppress unusedStructMember
  int error;
};

// What the child needs, all of it made before fork: between fork and exec
// the child may only make async-signal-safe calls.
struct ChildSetup {
  char* const* argv;
  bool own_session;
  int stdout_fd;  // dup'ed onto descriptor 1 when >= 0
  int report_fd;  // the pipe's end for ChildFailure
  const Identity* identity;
  bool keep_net_raw;
  bool close_range_works;
  // Without it: the descriptors open before the fork, or, when even /proc
  // could not tell (or close_range fails after all), nullptr and every
  // number below `descriptors_limit`.
  const std::vector<int>* open_descriptors;
  int descriptors_limit;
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

// Whether close_range can mark every descriptor close-on-exec here: kernels
// before 5.11 lack the flag, before 5.9 the call, and a container's seccomp
// profile may refuse it. Asked once, on a range that holds no descriptor.
bool close_range_works() {
  static const bool works = ::close_range(~0U, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
  return works;
}

// The descriptors open now, as /proc lists them, or nothing without /proc.
std::optional<std::vector<int>> list_open_descriptors() {
  std::error_code failure;
  std::filesystem::directory_iterator entry("/proc/self/fd", failure);
  if (failure) {
    return std::nullopt;
  }
  std::vector<int> open;
  for (; !failure && entry != std::filesystem::directory_iterator(); entry.increment(failure)) {
    const std::string name = entry->path().filename().native();
    int fd = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error == std::errc() && end == name.data() + name.size()) {
      open.push_back(fd);  // the listing's own descriptor too: closing it again does no harm
    }
  }
  return open;
}

// Every descriptor number a process may hold, for when /proc cannot tell
// which are open: below the hard limit, and below fs.nr_open's default of
// 2^20 too, since a caller may have lowered its hard limit after opening a
// descriptor above it. Closing 2^20 numbers one by one takes about 90 ms.
int descriptors_to_close() {
  constexpr rlim_t kDefaultNrOpen = 1U << 20U;
  constexpr rlim_t kMaxInt = 0x7fffffff;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < kDefaultNrOpen) {
    return static_cast<int>(kDefaultNrOpen);
  }
  return static_cast<int>(std::min(limit.rlim_max, kMaxInt));
}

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
  for (int fd = STDERR_FILENO + 1; fd < setup.descriptors_limit; ++fd) {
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
  // Nothing more can be done if even this fails: the parent then sees the
  // shell's exit status alone.
  if (::write(report_fd, &failure, sizeof(failure)) < 0) {
    ::_exit(kShellNotStarted);
  }
  ::_exit(kShellNotStarted);
}

[[noreturn]] void become_shell(const ChildSetup& setup) {
  if (setup.own_session) {
    static_cast<void>(::setsid());
  }
  if (setup.stdout_fd >= 0) {
    static_cast<void>(::dup2(setup.stdout_fd, STDOUT_FILENO));
  }
  close_inherited_descriptors(setup);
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
  reset_every_signal();
  ::execve("/bin/sh", setup.argv, environ);
  fail_in_child(setup.report_fd, ChildStep::kStartShell, errno);
}

std::string name_of(ChildStep step, const Identity* identity) {
  const std::string user = identity != nullptr ? identity->name : "";
  switch (step) {
    case ChildStep::kSwitchIdentity:
      return "cannot run as " + user;
    case ChildStep::kKeepNetRaw:
      return "cannot keep CAP_NET_RAW as " + user;
    case ChildStep::kStartShell:
      break;
  }
  return "cannot start /bin/sh";
}

// What the child told through the pipe before it ended, if anything: read
// until the shell's exec closes the child's end.
std::optional<ChildFailure> read_child_failure(int fd) {
  ChildFailure failure{};
  ssize_t got = -1;
  do {
    got = ::read(fd, &failure, sizeof(failure));
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof(failure))) {
    return std::nullopt;
  }
  return failure;
}

int plain_wait(pid_t child) {
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return wait_status;
}

}  // namespace

CommandResult CommandResult::from_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return {Kind::kExited, WEXITSTATUS(wait_status), ""};
  }
  if (WIFSIGNALED(wait_status)) {
    return {Kind::kKilled, WTERMSIG(wait_status), ""};
  }
  return not_started("cannot wait for /bin/sh", ECHILD);
}

CommandResult CommandResult::not_started(std::string failed_step, int errno_value) {
  return {Kind::kNotStarted, errno_value, std::move(failed_step)};
}

int CommandResult::exit_code() const {
  switch (kind) {
    case Kind::kExited:
      return value;
    case Kind::kKilled:
      return 128 + value;
    case Kind::kNotStarted:
      break;
  }
  return kShellNotStarted;
}

std::string CommandResult::describe() const {
  switch (kind) {
    case Kind::kExited:
      return "exit status " + std::to_string(value);
    case Kind::kKilled:
      return "killed by " + signal_name(value);
    case Kind::kNotStarted:
      break;
  }
  return describe_error(failed_step, value);
}

CommandResult run_through_shell(const std::string& line, const ShellOptions& options) {
  // A failed flush shows where that stream is checked, not here.
  static_cast<void>(std::fflush(nullptr));

  UniqueFd dev_null;
  if (options.output == CommandOutput::kDevNull) {
    // Without /dev/null the command gets ours, as it would have anyway.
    dev_null = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return CommandResult::not_started("cannot start /bin/sh", errno);
  }
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  const bool use_close_range = close_range_works();
  std::optional<std::vector<int>> open_descriptors;
  if (!use_close_range) {
    open_descriptors = list_open_descriptors();
  }
  char sh[] = "sh";
  char dash_c[] = "-c";
  std::string command = line;
  char* const argv[] = {sh, dash_c, command.data(), nullptr};
  const ChildSetup setup{argv,
                         options.own_session,
                         dev_null.get(),
                         report_write.get(),
                         options.identity,
                         options.keep_net_raw,
                         use_close_range,
                         open_descriptors ? &*open_descriptors : nullptr,
                         descriptors_to_close()};

  // Neither program installs a signal handler, so none can run in the child
  // before its dispositions are reset; a stop signal blocked here stays
  // blocked in the child until then, and is not pending there.
  const pid_t child = ::fork();
  if (child < 0) {
    return CommandResult::not_started("cannot start /bin/sh", errno);
  }
  if (child == 0) {
    become_shell(setup);
  }
  report_write.close();
  if (const auto failure = read_child_failure(report_read.get())) {
    static_cast<void>(plain_wait(child));
    return CommandResult::not_started(name_of(failure->step, options.identity), failure->error);
  }
  const int wait_status =
      options.waiter != nullptr ? options.waiter->wait_for(child) : plain_wait(child);
  if (wait_status < 0) {
    return CommandResult::not_started("cannot wait for /bin/sh", errno);
  }
  return CommandResult::from_wait_status(wait_status);
}

void restore_default_sigchld() { static_cast<void>(std::signal(SIGCHLD, SIG_DFL)); }

}  // namespace common

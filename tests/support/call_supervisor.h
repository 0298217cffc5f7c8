#pragma once

// A system call answered one call at a time, as a failing or full disk
// answers some calls and not others: the fsync of a directory but not of
// the file before it, the write of a row but not of the header. For the
// unit tests, never the programs.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// One call put to the supervisor: who made it (its pid as we see it) and
// with what.
struct SupervisedCall {
  pid_t pid;
  std::uint64_t args[6];
};

// How a call is answered: nothing, to let it run as ever; a value of 0 or
// more, for the call to return without running; -errno, for it to fail
// with errno.
using CallDecision = std::function<std::optional<long>(const SupervisedCall& call)>;

namespace supervisor_detail {

inline void answer_calls(int listener, const CallDecision& decide) {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
    return;
  }
  std::vector<char> request(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> response(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* call = reinterpret_cast<seccomp_notif*>(request.data());
  auto* answer = reinterpret_cast<seccomp_notif_resp*>(response.data());
  for (;;) {
    std::memset(request.data(), 0, request.size());
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, call) != 0) {
      if (errno == EINTR || errno == ENOENT) {
        continue;  // ENOENT: the caller went away before we took its call
      }
      return;
    }
    SupervisedCall seen{static_cast<pid_t>(call->pid), {}};
    std::memcpy(seen.args, call->data.args, sizeof(seen.args));
    const std::optional<long> decided = decide(seen);
    std::memset(response.data(), 0, response.size());
    answer->id = call->id;
    if (!decided) {
      answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else if (*decided < 0) {
      answer->error = static_cast<std::int32_t>(*decided);
    } else {
      answer->val = *decided;
    }
    // ENOENT when the caller went away meanwhile (killed): nothing to answer.
    static_cast<void>(::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, answer));
  }
}

}  // namespace supervisor_detail

// From now on every `syscall_number` made by this thread, and by every
// thread and process it starts (the alarm file's writer too), waits for
// `decide`, which a thread of its own runs (started before the filter, so
// that its own calls are never put to it). For good: call it in a child
// process (in_child_process).
inline bool supervise_system_call(long syscall_number, CallDecision decide) {
  std::promise<int> listener_made;
  std::future<int> listener = listener_made.get_future();
  std::thread([decide = std::move(decide), listener = std::move(listener)]() mutable {
    const int fd = listener.get();
    if (fd >= 0) {
      supervisor_detail::answer_calls(fd, decide);
    }
  }).detach();
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(syscall_number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{sizeof(filter) / sizeof(filter[0]), filter};
  const int fd = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
                     ? -1
                     : static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                  SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  listener_made.set_value(fd);
  return fd >= 0;
}

// What descriptor `fd` of process `pid` stands for, as /proc/PID/fd shows it.
inline std::string path_of_descriptor(pid_t pid, std::uint64_t fd) {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd),
                                       ignored)
      .string();
}

inline bool is_directory_descriptor(pid_t pid, std::uint64_t fd) {
  struct stat info {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return ::stat(link.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace test_support

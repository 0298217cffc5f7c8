#pragma once

// A system call refused as a container's seccomp profile refuses it; for the
// unit tests and the end-to-end tests' refuse_syscall, not the programs.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

// From now on every `syscall_number` of this process and its children fails
// with `error`. For good: call it in a child process (in_child_process), or
// just before exec.
inline bool refuse_system_call(long syscall_number, int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(syscall_number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{sizeof(filter) / sizeof(filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// One answer a kernel or a container's profile gives a system call: the
// call itself (`error` 0), or a refusal with `error`.
struct KernelAnswer {
  std::string name;  // "close_range_allowed", "close_range_ENOSYS", ...
  long call;
  int error;
};

// Gives the call that answer from now on, for good (see refuse_system_call).
inline bool answer_so(const KernelAnswer& answer) {
  return answer.error == 0 || refuse_system_call(answer.call, answer.error);
}

// The three answers a newer call gets somewhere: the call allowed, ENOSYS
// (a kernel before it, a profile that says so), EPERM (a container
// runtime's profile that refuses every call it does not know).
inline std::vector<KernelAnswer> every_answer_to(const std::string& name, long call) {
  return {{name + "_allowed", call, 0},
          {name + "_ENOSYS", call, ENOSYS},
          {name + "_EPERM", call, EPERM}};
}

// The calls a kernel or a container profile may refuse that the programs
// meet, each refused with ENOSYS and with EPERM, and all of them allowed.
inline std::vector<KernelAnswer> every_answer_to_the_newer_calls() {
  return {{"all_allowed", 0, 0},
          {"openat2_ENOSYS", SYS_openat2, ENOSYS},
          {"openat2_EPERM", SYS_openat2, EPERM},
          {"close_range_ENOSYS", SYS_close_range, ENOSYS},
          {"close_range_EPERM", SYS_close_range, EPERM},
          {"clone3_ENOSYS", SYS_clone3, ENOSYS},
          {"clone3_EPERM", SYS_clone3, EPERM}};
}

}  // namespace test_support

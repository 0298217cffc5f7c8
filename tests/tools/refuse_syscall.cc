// refuse_syscall CALL ERRNO COMMAND [ARG...]: runs COMMAND with every CALL
// (close_range, clone) of it and its children failing with ERRNO (ENOSYS,
// EAGAIN, EPERM, EACCES), as under a container's seccomp profile or a
// process limit.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

struct Named {
  const char* name;
  long value;
};

constexpr Named kCalls[] = {{"close_range", SYS_close_range}, {"clone", SYS_clone}};
constexpr Named kErrors[] = {{"ENOSYS", ENOSYS}, {"EAGAIN", EAGAIN}, {"EPERM", EPERM},
                             {"EACCES", EACCES}};

template <std::size_t N>
long find(const Named (&table)[N], const char* name) {
  for (const Named& entry : table) {
    if (std::strcmp(entry.name, name) == 0) {
      return entry.value;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long call = argc > 3 ? find(kCalls, argv[1]) : -1;
  const long error = argc > 3 ? find(kErrors, argv[2]) : -1;
  if (call < 0 || error < 0) {
    std::fprintf(stderr, "usage: refuse_syscall close_range|clone ERRNO COMMAND...\n");
    return 2;
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{sizeof(filter) / sizeof(filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("seccomp");
    return 1;
  }
  ::execvp(argv[3], argv + 3);
  std::perror(argv[3]);
  return 127;
}

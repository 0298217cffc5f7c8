// refuse_syscall CALL ERRNO COMMAND [ARG...]: runs COMMAND with every CALL
// (openat2, close_range, clone3, clone, fsync, prctl) of it and its children
// failing with ERRNO (ENOSYS, EAGAIN, EPERM, EACCES, EIO), as under an older
// kernel, a container's seccomp profile, a process limit or a failing disk.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "seccomp_filter.h"

namespace {

struct Named {
  const char* name;
  long value;
};

constexpr Named kCalls[] = {
    {"openat2", SYS_openat2}, {"close_range", SYS_close_range},
    {"clone3", SYS_clone3},   {"clone", SYS_clone},
    {"fsync", SYS_fsync},     {"prctl", SYS_prctl},
};
constexpr Named kErrors[] = {
    {"ENOSYS", ENOSYS}, {"EAGAIN", EAGAIN}, {"EPERM", EPERM}, {"EACCES", EACCES}, {"EIO", EIO}};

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
    std::fprintf(
        stderr,
        "usage: refuse_syscall openat2|close_range|clone3|clone|fsync|prctl ERRNO COMMAND...\n");
    return 2;
  }
  if (!test_support::refuse_system_call(call, static_cast<int>(error))) {
    std::perror("seccomp");
    return 1;
  }
  ::execvp(argv[3], argv + 3);
  std::perror(argv[3]);
  return 127;
}

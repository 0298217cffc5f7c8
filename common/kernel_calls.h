#pragma once

// System calls made without the C library: each returns its result, or
// -errno, and touches no errno, no heap and no other state of the C library.
// That is what a process sharing our memory (clone with CLONE_VM, see
// pidwarden/alarm_writer.h) may run, since errno and the allocator's state
// are ours too; the path walk (common/path_walk.h) uses them for that reason
// wherever it runs. Interrupted calls are made again.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace common::kernel {

#if !defined(__x86_64__) && !defined(__aarch64__)
// cppcheck-suppress preprocessorErrorDirective
#error "common/kernel_calls.h: add this architecture's system call instruction"
#endif

#if !defined(__aarch64__)
inline long call6(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  long result = 0;
  register long r10 asm("r10") = a4;
  register long r8 asm("r8") = a5;
  register long r9 asm("r9") = a6;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}
#else
inline long call6(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a1;
  register long x1 asm("x1") = a2;
  register long x2 asm("x2") = a3;
  register long x3 asm("x3") = a4;
  register long x4 asm("x4") = a5;
  register long x5 asm("x5") = a6;
  asm volatile("svc 0"
               : "+r"(x0)
               : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
               : "memory", "cc");
  return x0;
}
#endif

// Any call, made again while it is interrupted.
template <typename... Args>
long call(long number, Args... args) {
  static_assert(sizeof...(Args) <= 6);
  long packed[6] = {(long)args...};
  long result = -EINTR;
  while (result == -EINTR) {
    result = call6(number, packed[0], packed[1], packed[2], packed[3], packed[4], packed[5]);
  }
  return result;
}

// openat2 with RESOLVE_NO_MAGICLINKS: the kernel never follows a link of
// /proc such as /proc/<pid>/root on the way. Kernels before 5.6 lack the
// call (ENOSYS): then openat, which the walk makes safe by opening one
// component at a time without following it.
inline int open_at(int dir, const char* name, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long opened = call(SYS_openat2, dir, name, &how, sizeof(how));
  if (opened != -ENOSYS) {
    return static_cast<int>(opened);
  }
  return static_cast<int>(call(SYS_openat, dir, name, flags, mode));
}

inline int close(int fd) { return static_cast<int>(call6(SYS_close, fd, 0, 0, 0, 0, 0)); }

inline int fstat(int fd, struct stat* info) {
  return static_cast<int>(call(SYS_newfstatat, fd, "", info, AT_EMPTY_PATH));
}

inline int fstatat(int dir, const char* name, struct stat* info, int flags) {
  return static_cast<int>(call(SYS_newfstatat, dir, name, info, flags));
}

inline int fstatfs(int fd, struct statfs* info) {
  return static_cast<int>(call(SYS_fstatfs, fd, info));
}

// The target of the link that `link_fd` (O_PATH|O_NOFOLLOW) stands for.
inline long read_link(int link_fd, char* buffer, std::size_t size) {
  return call(SYS_readlinkat, link_fd, "", buffer, size);
}

inline long write(int fd, const void* data, std::size_t size) {
  return call(SYS_write, fd, data, size);
}

inline int ftruncate(int fd, off_t length) {
  return static_cast<int>(call(SYS_ftruncate, fd, length));
}

inline int flock(int fd, int operation) { return static_cast<int>(call(SYS_flock, fd, operation)); }

}  // namespace common::kernel

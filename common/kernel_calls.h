#pragma once

// System calls made without the C library: each returns its result, or
// -errno, and touches no errno, no heap and no other state of the C library.
// That is what a process sharing our memory may run (a bounded helper made
// with clone(CLONE_VM), common/bounded_helper.h), since errno and the
// allocator's state are ours too; the path walk (common/path_walker.h) uses
// them for that reason wherever it runs. Interrupted calls are made again.
//
// Every function here is always inlined: each caller gets its own copy,
// built as the caller's file is, so that the helper's code (built without
// sanitizers or the stack protector, whose failure paths are the C
// library's) never runs a copy built for the rest of the program.

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace common::kernel {

#if !defined(__x86_64__) && !defined(__aarch64__)
// cppcheck-suppress preprocessorErrorDirective
#error "common/kernel_calls.h: add this architecture's system call instruction"
#endif

#if !defined(__aarch64__)
[[gnu::always_inline]] inline long call6(long number, long a1, long a2, long a3, long a4, long a5,
                                         long a6) {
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
[[gnu::always_inline]] inline long call6(long number, long a1, long a2, long a3, long a4, long a5,
                                         long a6) {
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
[[gnu::always_inline]] inline long call(long number, Args... args) {
  static_assert(sizeof...(Args) <= 6);
  long packed[6] = {(long)args...};
  long result = -EINTR;
  while (result == -EINTR) {
    result = call6(number, packed[0], packed[1], packed[2], packed[3], packed[4], packed[5]);
  }
  return result;
}

// openat: one name, or a path of root's own. The walk (common/path_walker.h)
// opens one component at a time with O_NOFOLLOW and looks at each link
// itself, a link of /proc included, so it needs nothing more of the kernel.
[[gnu::always_inline]] inline int open_at(int dir, const char* name, int flags, mode_t mode = 0) {
  return static_cast<int>(call(SYS_openat, dir, name, flags, mode));
}

// openat2 with RESOLVE_NO_MAGICLINKS: a whole path in one call, the kernel
// following no link of /proc on the way (/proc/<pid>/root and the like). A
// shortcut only: where the answer is refused_openat2(), walk the path
// instead.
[[gnu::always_inline]] inline int open_without_magic_links(int dir, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(call(SYS_openat2, dir, path, &how, sizeof(how)));
}

// Whether openat2's answer says nothing of the path: kernels before 5.6
// lack the call (ENOSYS), container runtimes' seccomp profiles refuse calls
// they do not know with EPERM (or ENOSYS), and the kernel answers EAGAIN
// where it would rather the lookup were made again (systemd's chase falls
// back on all three). EAGAIN is also a lease held on the file: the walk
// then meets it again, and says so.
[[gnu::always_inline]] inline bool refused_openat2(int answer) {
  return answer == -ENOSYS || answer == -EPERM || answer == -EAGAIN;
}

[[gnu::always_inline]] inline int close(int fd) {
  return static_cast<int>(call6(SYS_close, fd, 0, 0, 0, 0, 0));
}

[[gnu::always_inline]] inline int fstat(int fd, struct stat* info) {
  return static_cast<int>(call(SYS_newfstatat, fd, "", info, AT_EMPTY_PATH));
}

[[gnu::always_inline]] inline int fstatat(int dir, const char* name, struct stat* info, int flags) {
  return static_cast<int>(call(SYS_newfstatat, dir, name, info, flags));
}

[[gnu::always_inline]] inline int fstatfs(int fd, struct statfs* info) {
  return static_cast<int>(call(SYS_fstatfs, fd, info));
}

// The target of the link that `link_fd` (O_PATH|O_NOFOLLOW) stands for.
[[gnu::always_inline]] inline long read_link(int link_fd, char* buffer, std::size_t size) {
  return call(SYS_readlinkat, link_fd, "", buffer, size);
}

[[gnu::always_inline]] inline long read(int fd, void* data, std::size_t size) {
  return call(SYS_read, fd, data, size);
}

[[gnu::always_inline]] inline int make_directory_at(int dir, const char* name, mode_t mode) {
  return static_cast<int>(call(SYS_mkdirat, dir, name, mode));
}

[[gnu::always_inline]] inline uid_t effective_user() {
  return static_cast<uid_t>(call(SYS_geteuid));
}

[[gnu::always_inline]] inline long write(int fd, const void* data, std::size_t size) {
  return call(SYS_write, fd, data, size);
}

[[gnu::always_inline]] inline int ftruncate(int fd, off_t length) {
  return static_cast<int>(call(SYS_ftruncate, fd, length));
}

[[gnu::always_inline]] inline int flock(int fd, int operation) {
  return static_cast<int>(call(SYS_flock, fd, operation));
}

// The calling thread's signal mask, all 64 signals of it: the C library's
// own calls leave out the two it keeps for itself. `mask` nullptr: only
// read it.
[[gnu::always_inline]] inline int set_signal_mask(const std::uint64_t* mask, std::uint64_t* old) {
  return static_cast<int>(call(SYS_rt_sigprocmask, SIG_SETMASK, mask, old, sizeof(std::uint64_t)));
}

// Futexes shared between processes, not private ones: the kernel's wake at
// a helper's end (CLONE_CHILD_CLEARTID) is a shared one.
[[gnu::always_inline]] inline long futex_wake(std::uint32_t& word) {
  return call(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Waits while `word` still holds `seen`, until `deadline` on the monotonic
// clock (nullptr: for ever). -ETIMEDOUT once the deadline has passed; 0
// otherwise, woken or not (the caller looks again).
[[gnu::always_inline]] inline long futex_wait(const std::uint32_t& word, std::uint32_t seen,
                                              const timespec* deadline) {
  const long waited =
      call6(SYS_futex, reinterpret_cast<long>(&word), FUTEX_WAIT_BITSET, static_cast<long>(seen),
            reinterpret_cast<long>(deadline), 0, static_cast<long>(FUTEX_BITSET_MATCH_ANY));
  return waited == -EINTR || waited == -EAGAIN ? 0 : waited;
}

// A word two processes sharing memory hand each other: what one wrote
// before store_released() is seen by the other after load_acquired().
[[gnu::always_inline]] inline std::uint32_t load_acquired(const std::uint32_t& word) {
  return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

[[gnu::always_inline]] inline void store_released(std::uint32_t& word, std::uint32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

// The same for a 64-bit word, on the architectures above a plain load or
// store: no library call.
[[gnu::always_inline]] inline std::uint64_t load_acquired(const std::uint64_t& word) {
  return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

[[gnu::always_inline]] inline void store_released(std::uint64_t& word, std::uint64_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

// The monotonic clock in nanoseconds, as a system call (the vDSO's is the C
// library's way in).
[[gnu::always_inline]] inline std::uint64_t monotonic_nanoseconds() {
  timespec now{};
  call(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// Copies the NUL-terminated `from` into `into`, cut to fit `capacity` with
// its NUL; touches only the bytes it writes.
[[gnu::always_inline]] inline void copy_text(char* into, std::size_t capacity, const char* from) {
  std::size_t at = 0;
  for (; at + 1 < capacity && from[at] != '\0'; ++at) {
    into[at] = from[at];
  }
  into[at] = '\0';
}

// Hands `visit` each entry of the directory open at `listing`, as
// getdents64(2) reads them, until the end or the first error. It fills the
// buffer with the kernel's struct linux_dirent64, which is the C library's
// dirent64.
template <typename Visit>
[[gnu::always_inline]] inline void for_each_entry(int listing, Visit&& visit) {
  alignas(8) char entries[4096];
  for (;;) {
    const long got = call(SYS_getdents64, listing, entries, sizeof(entries));
    if (got <= 0) {
      return;
    }
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      visit(*entry);
    }
  }
}

}  // namespace common::kernel

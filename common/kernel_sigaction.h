#pragma once

#include <cstdint>

namespace common {

// The kernel's struct sigaction for rt_sigaction on x86-64 and arm64
// (handler, flags, restorer, mask), and its 64-bit signal set. Through the
// system call a process can change the two real-time signals that the C
// library keeps for itself (32 and 33) and refuses to touch.
struct KernelSigaction {
  // cppcheck-suppress unusedStructMember
  void (*handler)(int);
  // cppcheck-suppress unusedStructMember
  unsigned long flags;
  // cppcheck-suppress unusedStructMember
  void (*restorer)();
  std::uint64_t mask;
};
inline constexpr int kLastSignal = 64;

}  // namespace common

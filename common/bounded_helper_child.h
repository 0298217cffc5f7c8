#pragma once

// The helper's side of a bounded helper (common/bounded_helper.h), and the
// block the two sides share. Part of the helpers' raw layer: what runs in a
// process made with clone(CLONE_VM), which shares the parent's memory. Its
// code includes only this layer (common/kernel_calls.h and the headers of
// its other files), calls nothing of the C library but the memcpy and
// memset the compiler may emit, uses no heap, and writes only its stack and
// the block it is handed; scripts/check inspects the object it is built
// into (without sanitizers and the stack protector) for any symbol outside
// that list, and for any data of its own.

#include <linux/limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace common::helper {

// The commands a job is given are its own numbers, from 1; this one is the
// helper's: the job lets go of what it holds, the lock is given up, and
// the helper waits, holding nothing, for its parent to end.
inline constexpr int kEnd = 0;

// A helper ends with its parent through PR_SET_PDEATHSIG. Where that prctl
// is refused (a seccomp profile that refuses prctl), it looks this often,
// whenever it waits, whether its parent is still there, and ends by itself
// once it is not: nothing is left behind either way.
inline constexpr long kParentWatchMilliseconds = 200;

inline constexpr std::size_t kSlots = 16;
inline constexpr std::size_t kSlotText = 240;

// One command, posted by the parent.
struct Slot {
  int command;
  std::uint32_t size;
  char text[kSlotText];
};

// What the helper does: functions of the raw layer, given by the helper's
// user, and the job's own memory in the block.
struct Job {
  // Carries out `command`; false when it failed. The job's memory then says
  // how, and no command after it is carried out but kEnd.
  bool (*carry_out)(void* memory, int command, const char* text, std::size_t size);
  // Closes whatever the job holds, at kEnd.
  void (*release)(void* memory);
  void* memory;
};

// What the helper says of the commands it has taken, besides how many.
enum Answer : std::uint32_t {
  kWorking = 0,
  kFailed = 1,  // the job failed a command
  kBusy = 2,    // the lock is another helper's: no command was carried out
};

// The helper's block, after its stack in the same mapping. Nothing is
// cleared that is not used, so that only the pages used are touched: what
// every helper uses comes first.
struct Shared {
  // Set before the helper starts, read only from then on.
  pid_t parent = 0;
  // Without close_range and /proc, every descriptor number below this is
  // closed.
  int close_below = 0;
  Job job{};
  char name[16];  // its name in /proc/<pid>/comm, NUL-terminated

  // Commands posted by the parent; the helper waits on it.
  alignas(4) std::uint32_t posted = 0;
  // 1 + the commands the helper has taken (carried out, or passed over
  // after a failure); the kernel makes it 0 when the helper ends
  // (CLONE_CHILD_CLEARTID). The parent waits on it.
  alignas(4) std::uint32_t progress = 1;
  // An Answer, written before `progress` passes the command it concerns.
  std::uint32_t answer = kWorking;
  // Set before the helper starts: whether it notes in `began` when it
  // begins each command, for a parent that gives each command a deadline
  // of its own.
  bool time_commands = false;
  // With time_commands: the monotonic clock, in nanoseconds, when the
  // helper began the command it is on (or will begin the next one posted),
  // written before `progress` passes the one before it.
  alignas(8) std::uint64_t began = 0;
  Slot slots[kSlots];

  // The lock a helper holds while it lives, NUL-terminated; empty: none.
  char lock_path[PATH_MAX + 1];
};

// The helper's entry, for clone(): `shared` is its Shared.
int helper_main(void* shared);

}  // namespace common::helper

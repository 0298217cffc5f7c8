/*
 * Carries out one command per call on the Memory behind an untyped pointer, whose log builds up
 * from call to call. The commands append to that log, fail, block, sleep or end the process.
 * Releasing only sets a flag there, so the log stays readable.
 */
#include "common/bounded_helper_test_job.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>

#include "common/kernel_calls.h"

namespace common::test_job {

namespace {

// Text stops one byte short of the end to leave room for the ';'. With log_size at 8190, one
// character and the ';' fill the log, and later notes change nothing.
void note(Memory& memory, const char* text, std::size_t size) {
  for (std::size_t at = 0; at < size && memory.log_size + 1 < sizeof(memory.log); ++at) {
    memory.log[memory.log_size++] = text[at];
  }
  if (memory.log_size < sizeof(memory.log)) {
    memory.log[memory.log_size++] = ';';
  }
}

// 4 KiB a call, so that far fewer than the bound run off a helper's stack;
// `below` keeps each frame from being one the compiler could drop.
int run_off_the_stack(const volatile char* below, int depth) {
  if (depth > 1'000'000) {
    return 0;
  }
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth & 0x7f);
  frame[4095] = below != nullptr ? below[0] : '\0';
  // The addition after the call keeps this from being a tail call that could reuse the frame.
  return run_off_the_stack(frame, depth + 1) + frame[4095];
}

}  // namespace

bool carry_out(void* memory, int command, const char* text, std::size_t size) {
  auto& job = *static_cast<Memory*>(memory);
  switch (command) {
    case kBegin:
      note(job, "begin", 5);
      return true;
    case kNote:
      note(job, text, size);
      return true;
    case kFail:
      return false;
    case kOpenFifo: {
      char path[PATH_MAX + 1];
      std::size_t at = 0;
      for (; at < size && at < PATH_MAX; ++at) {
        path[at] = text[at];
      }
      // The text comes with a size, but the open needs a terminator; longer names are cut at
      // PATH_MAX.
      path[at] = '\0';
      const int fd = kernel::open_at(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        kernel::close(fd);
      }
      return true;
    }
    case kPause: {
      const timespec tenth{0, 100'000'000};
      kernel::call(SYS_nanosleep, &tenth, nullptr);
      return true;
    }
    case kKillItself:
      kernel::call(SYS_kill, kernel::call(SYS_getpid), SIGKILL);
      return true;
    case kOverflow:
      return run_off_the_stack(nullptr, 0) != 0;
    default:
      return false;
  }
}

void release(void* memory) { static_cast<Memory*>(memory)->released = true; }

}  // namespace common::test_job

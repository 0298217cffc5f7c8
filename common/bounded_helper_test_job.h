#pragma once

// A job for the bounded helper's tests, in the raw layer as every job must
// be (common/bounded_helper_child.h): it notes what it is told, fails, waits
// for ever or ends on command.

#include <cstddef>

namespace common::test_job {

enum Command : int {
  kBegin = 1,   // notes "begin;"
  kNote,        // notes the text and ";"
  kFail,        // fails
  kOpenFifo,    // opens the FIFO the text names for reading: waits for a writer that never comes
  kPause,       // sleeps a tenth of a second: a step slowed
  kKillItself,  // SIGKILL to itself
  kOverflow,    // runs off the end of its stack
};

struct Memory {
  char log[8192];
  std::size_t log_size = 0;
  bool released = false;
};

bool carry_out(void* memory, int command, const char* text, std::size_t size);
void release(void* memory);

}  // namespace common::test_job

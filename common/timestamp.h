#pragma once

#include <cstdint>
#include <functional>

namespace common {

// Whole seconds since the Unix epoch. Kept at 64 bits so that names and rows
// stay right after January 2038; until then the decimal text is the same as
// the 32-bit value's.
using Timestamp = std::int64_t;

// Where the programs read the time from; tests pass a scripted clock.
using Clock = std::function<Timestamp()>;

// The system clock, read afresh on every call.
Timestamp system_clock_seconds();

}  // namespace common

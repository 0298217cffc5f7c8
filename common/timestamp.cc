/*
 * Reads the system clock in whole seconds, widened to the 64-bit Timestamp.
 */
#include "common/timestamp.h"

#include <ctime>

namespace common {

Timestamp system_clock_seconds() { return static_cast<Timestamp>(std::time(nullptr)); }

}  // namespace common

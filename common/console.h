#pragma once

#include <functional>
#include <string_view>

namespace common {

// The programs' two text outputs. `out` returns false when the text could not
// be written; `err` is best effort.
struct Console {
  std::function<bool(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Writes straight to descriptors 1 and 2, unbuffered, so every line is out
// before the next command starts. With `stdout_usable` false, standard output
// was closed when the program started and every write to it counts as failed.
Console standard_console(bool stdout_usable = true);

}  // namespace common

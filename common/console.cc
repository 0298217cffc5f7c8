#include "common/console.h"

#include <unistd.h>

#include "common/unique_fd.h"

namespace common {

Console standard_console(bool stdout_usable) {
  Console console;
  console.out = [stdout_usable](std::string_view text) {
    return stdout_usable && write_all(STDOUT_FILENO, text) == 0;
  };
  console.err = [](std::string_view text) { write_all(STDERR_FILENO, text); };
  return console;
}

}  // namespace common

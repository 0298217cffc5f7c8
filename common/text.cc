#include "common/text.h"

#include <cstring>

namespace common {

std::string fill(std::string_view pattern, std::string_view placeholder, std::string_view value) {
  std::string text(pattern);
  const auto at = text.find(placeholder);
  if (at != std::string::npos) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

std::string describe_error(std::string_view what, int errno_value) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errno_value);
  return text;
}

}  // namespace common

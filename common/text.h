#pragma once

#include <string>
#include <string_view>

namespace common {

// The pattern with its first `placeholder` ("%d", "%s") replaced by `value`.
// The programs' patterns are constants, each with exactly one placeholder.
std::string fill(std::string_view pattern, std::string_view placeholder, std::string_view value);

// "<what>: <the system's reason for errno_value>", as in "/run/x.lock: Permission denied".
std::string describe_error(std::string_view what, int errno_value);

}  // namespace common

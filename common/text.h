#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// The pattern with its first `placeholder` ("%d", "%s") replaced by `value`.
// The programs' patterns are constants, each with exactly one placeholder.
std::string fill(std::string_view pattern, std::string_view placeholder, std::string_view value);

// "<what>: <why>": every message names what failed, then the reason.
std::string describe(std::string_view what, std::string_view why);

// "<what>: <the system's reason for errno_value>", as in "/run/x.lock: Permission denied".
std::string describe_error(std::string_view what, int errno_value);

// What kind of file a mode says it is: "a regular file", "a directory",
// "a symbolic link", "a FIFO", "a socket", "a character device", "a block
// device", else "an unknown kind of file".
std::string kind_of_file(mode_t mode);

// A time limit as messages give it, to the tenth: "5 s", "0.3 s", "2.5 s".
std::string seconds_text(std::chrono::milliseconds span);

// "SIGTERM", or "signal 70" for one without a name.
std::string signal_name(int signal);

// `text` with every byte that could start a new line, or move the cursor,
// in a log or on a terminal written out: the C0 controls and DEL as \xHH,
// the line breaks of Unicode (NEL, LS, PS) as \u0085, \u2028, \u2029,
// and the backslash itself as \\, so that a name of another user's in a
// message stays on its line and reads back as it was.
std::string printable(std::string_view text);

// A process number as pid files and /proc write it: decimal digits with
// optional white space around them, from 1 to the largest pid_t. Anything
// else is none.
std::optional<pid_t> parse_pid(std::string_view text);

}  // namespace common

/*
 * Turns values into the wording of messages and reads process numbers out of text. Most functions
 * build a new string from their arguments alone and share no state. printable() makes text fit for
 * one line of output, while parse_pid() goes the other way and answers nullopt for whatever is not
 * a positive pid.
 */
#include "common/text.h"

#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <limits>

namespace common {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// Replaces the first occurrence only, and does not search the inserted value again; a pattern
// without the placeholder comes back unchanged.
std::string fill(std::string_view pattern, std::string_view placeholder, std::string_view value) {
  std::string text(pattern);
  const auto at = text.find(placeholder);
  if (at != std::string::npos) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// Cuts down to tenths rather than rounding, and drops a zero tenth: 1990 ms gives "1.9 s", 2050 ms
// gives "2 s".
std::string seconds_text(std::chrono::milliseconds span) {
  std::string text = std::to_string(span.count() / 1000);
  if (const auto tenths = span.count() % 1000 / 100; tenths != 0) {
    text += '.';
    text += std::to_string(tenths);
  }
  return text + " s";
}

std::string kind_of_file(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    default:
      break;
  }
  return "an unknown kind of file";
}

std::string describe(std::string_view what, std::string_view why) {
  std::string text(what);
  text += ": ";
  text += why;
  return text;
}

std::string describe_error(std::string_view what, int errno_value) {
  return describe(what, std::strerror(errno_value));
}

// SIGRTMIN is subtracted at run time, so where it is 34, signal 37 reads "SIGRTMIN+3".
std::string signal_name(int signal) {
  // Named as kill(1) takes them; the C library has no name for these.
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal);
}

std::optional<pid_t> parse_pid(std::string_view text) {
  text = trim(text);
  if (text.empty()) {
    return std::nullopt;
  }
  constexpr auto kMax = static_cast<long long>(std::numeric_limits<pid_t>::max());
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    // Checked after each digit, so value is at most kMax before the next multiplication and long
    // long cannot overflow.
    if (value > kMax) {
      return std::nullopt;
    }
  }
  // Catches "0" and "000" alike; leading zeros before another digit pass, so "007" is 7.
  if (value == 0) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Unsigned, since a negative char from a UTF-8 sequence would pass the test for control bytes
    // below 0x20.
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::string_view rest = text.substr(at);
    // Doubled so that a backslash in the text cannot be mistaken for an escape written here.
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4U];
      out += kHex[byte & 0xfU];
    } else if (rest.starts_with("\xc2\x85")) {
      out += "\\u0085";
      // Skips the second byte of the sequence; the loop's own step covers the first.
      at += 1;
    } else if (rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9")) {
      out += rest[2] == '\xa8' ? "\\u2028" : "\\u2029";
      at += 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace common

/*
 * Puts a starting process into a known state, then decides from its arguments and user whether it
 * may go on. The set-up comes first because the answers are written through the console it makes.
 * An empty result from the answer lets the caller run, and only then does the chosen option mean
 * anything.
 */
#include "common/program.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>

namespace common {

Program set_up_process(std::string_view name) {
  // Kept from before the repair: afterwards descriptor 1 is open either way, and the console could
  // not tell that its lines go nowhere.
  const bool stdout_was_closed = open_closed_standard_descriptors();
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
  static_cast<void>(std::signal(SIGCHLD, SIG_DFL));
  return Program{console_on_standard_streams(name, !stdout_was_closed), {}};
}

namespace {

std::string usage(const About& about) {
  std::string text = "usage: ";
  text += about.name;
  text += " [--help | --version";
  // Grows in the same loop as the bracketed list: with --check as the one option it ends as "with
  // no argument or --check".
  std::string runs = "with no argument";
  for (const Option& option : about.options) {
    text += " | ";
    text += option.name;
    runs += " or ";
    runs += option.name;
  }
  text += "]\n";
  text += about.summary;
  text += "\n";
  for (const Option& option : about.options) {
    text += option.name;
    text += ": ";
    text += option.summary;
    text += "\n";
  }
  text += "Run as root, " + runs + "; see ";
  text += about.name;
  text += "(8).\n";
  return text;
}

bool is_own_option(const About& about, std::string_view argument) {
  return std::ranges::any_of(about.options,
                             [argument](const Option& option) { return argument == option.name; });
}

}  // namespace

std::optional<int> answer_command_line(const About& about, std::span<char* const> arguments,
                                       const Console& console, bool is_root) {
  // Answered before the root check, so any user may ask. A failed write turns the status into 1.
  if (arguments.size() == 1) {
    const std::string_view argument = arguments[0];
    if (argument == "--help") {
      return console.out(usage(about)) ? 0 : 1;
    }
    if (argument == "--version") {
      return console.out(std::string(about.name) + " " + std::string(about.version) + "\n") ? 0 : 1;
    }
  }
  // An own option counts only when alone: "--check now" is refused, and the message names the
  // first argument, '--check', not 'now'.
  if (!arguments.empty() && !(arguments.size() == 1 && is_own_option(about, arguments[0]))) {
    console.error("unexpected argument '" + std::string(arguments[0]) + "'");
    console.raw_error(usage(about));
    return kExitUsage;
  }
  if (!is_root) {
    console.error("must run as root; nothing done");
    return kExitNotRoot;
  }
  return std::nullopt;
}

std::optional<int> answer_command_line(const About& about, int argc, char** argv,
                                       const Console& console) {
  // With argc 0 the length must be 0, since argc - 1 cast to size_t would be huge.
  const std::span<char* const> arguments(argv + 1,
                                         static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  return answer_command_line(about, arguments, console, ::geteuid() == 0);
}

std::string_view chosen_option(int argc, char** argv) {
  return argc == 2 ? std::string_view(argv[1]) : std::string_view();
}

}  // namespace common

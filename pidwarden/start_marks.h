#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pidwarden/services.h"

namespace pidwarden {

// A start that a stop ended may still bring its service up. Its daemon may
// have left the start's session (a double fork and setsid, as daemons do)
// before it wrote its pid file: ending the session does not reach it, and
// it writes the file when it is ready. Until then its service looks down,
// and a next pass would start a second daemon beside it. So a start whose
// session the runner ended leaves a mark in the locks' directory
// ("start-<id>.mark", root's alone): the time until which that service
// counts as still starting, on the clock since boot, which no setting of
// the date moves. A pass that finds the service down before then does not
// start it, and says so as for a pid file it could not look at; a mark
// that has run out, is unreadable, or lies further ahead than a mark is
// ever made (one of an earlier boot, where /run outlived it) counts as
// none, and is removed.
//
// How long that is: 30 s from the end of the stop. The daemon was started
// at least the stop's grace before that, so it has had 35 s and more to
// write its pid file, ample for a daemon's own start. And it is over
// before the next minute's pass: a time limit (the cron line's, systemd's)
// ends a pass within 15 s of a full minute, so that pass runs as usual,
// and starts the service again if it is still down; only a pass run
// sooner (by hand, after a kill) leaves it alone.
inline constexpr std::chrono::seconds kStartSettle{30};

// Milliseconds since boot, suspend included (CLOCK_BOOTTIME); tests
// script it.
using BootClock = std::function<std::chrono::milliseconds()>;
std::chrono::milliseconds boot_clock();

std::string start_mark_name(const WatchedService& service);

class StartMarks {
 public:
  StartMarks(std::string lock_dir, BootClock clock, std::chrono::milliseconds settle);

  // Marks `service` as starting until `settle` from now: nothing, or what
  // failed ("<path>: <reason>").
  [[nodiscard]] std::optional<std::string> mark(const WatchedService& service) const;
  // Whether a mark says `service` is still starting.
  [[nodiscard]] bool starting(const WatchedService& service) const;
  [[nodiscard]] std::chrono::milliseconds settle() const { return settle_; }

 private:
  [[nodiscard]] std::string path_of(const WatchedService& service) const;

  std::string lock_dir_;
  BootClock clock_;
  std::chrono::milliseconds settle_;
};

}  // namespace pidwarden

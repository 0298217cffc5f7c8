#include "common/stop_signals.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace common {

namespace {

bool ignored_by_caller(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

timespec to_timespec(std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  return {static_cast<time_t>(seconds.count()),
          static_cast<long>((timeout - seconds).count() * 1'000'000)};
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&stops_);
  sigaddset(&stops_, SIGTERM);
  static_cast<void>(std::signal(SIGTERM, SIG_DFL));
  for (const int signal : {SIGINT, SIGHUP}) {
    if (!ignored_by_caller(signal)) {
      sigaddset(&stops_, signal);
    }
  }
  stops_and_child_ = stops_;
  sigaddset(&stops_and_child_, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &stops_and_child_, &previous_mask_);
}

StopSignals::~StopSignals() { ::sigprocmask(SIG_SETMASK, &previous_mask_, nullptr); }

int StopSignals::take(const sigset_t& set, const timespec* timeout) {
  int signal = -1;
  do {
    signal = ::sigtimedwait(&set, nullptr, timeout);
  } while (signal < 0 && errno == EINTR);
  if (signal <= 0) {
    return 0;
  }
  if (signal != SIGCHLD && first_ == 0) {
    first_ = signal;
  }
  return signal;
}

int StopSignals::take_pending() {
  const timespec now{0, 0};
  take(stops_, &now);
  return first_;
}

int StopSignals::take_within(std::chrono::milliseconds timeout) {
  const timespec wait = to_timespec(timeout);
  return take(stops_, &wait);
}

bool StopSignals::stop_within(std::chrono::milliseconds timeout) {
  return take_pending() != 0 || take_within(timeout) != 0;
}

int StopSignals::wait_for(pid_t child, const std::function<void()>& on_stop) {
  int wait_status = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(child, &wait_status, WNOHANG);
    if (reaped == child) {
      return wait_status;
    }
    if (reaped < 0 && errno != EINTR) {
      return -1;
    }
    // SIGCHLD only wakes us up; the waitpid above tells whose it was.
    const int signal = take(stops_and_child_, nullptr);
    if (signal != 0 && signal != SIGCHLD && on_stop) {
      on_stop();
    }
  }
}

}  // namespace common

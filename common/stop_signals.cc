#include "common/stop_signals.h"

#include <cerrno>
#include <csignal>

namespace common {

namespace {

// Every signal whose default action ends the process and that comes from
// outside it. The faults a process causes itself are left out: blocking
// them would not keep them from ending it. So is SIGXFSZ, which our own
// write past the file size limit raises: the programs ignore it, and the
// write fails with EFBIG, said as any failed write is.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM,  SIGTERM,
                                  SIGXCPU, SIGPROF, SIGIO,   SIGPWR,  SIGVTALRM, SIGSTKFLT};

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
  static_cast<void>(std::signal(SIGTERM, SIG_DFL));
  for (const int signal : kEndingSignals) {
    sigaddset(&stops_, signal);
  }
  // The real-time signals end a process too. The C library keeps the first
  // two for itself and leaves them out of any mask it is given.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    sigaddset(&stops_, signal);
  }
  stops_and_child_ = stops_;
  sigaddset(&stops_and_child_, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &stops_and_child_, &previous_mask_);
}

StopSignals::~StopSignals() { ::sigprocmask(SIG_SETMASK, &previous_mask_, nullptr); }

// Whether the caller left a signal ignored is asked only when one comes: a
// blocked signal is kept pending even while ignored, and asking for each of
// them at start would cost a pass more than all the rest of its set-up.
bool StopSignals::stops_on(int signal) const {
  return sigismember(&stops_, signal) == 1 && (signal == SIGTERM || !ignored_by_caller(signal));
}

int StopSignals::take(const sigset_t& set, const timespec* timeout) {
  for (;;) {
    const int signal = ::sigtimedwait(&set, nullptr, timeout);
    if (signal < 0 && errno == EINTR) {
      continue;
    }
    if (signal <= 0) {
      return 0;
    }
    if (signal == SIGCHLD) {
      return signal;
    }
    // One the caller left ignored would not have ended us: dropped, and the
    // wait goes on (afresh, which a wait for a stop can afford).
    if (stops_on(signal)) {
      if (first_ == 0) {
        first_ = signal;
      }
      return signal;
    }
  }
}

int StopSignals::take_pending() {
  const timespec now{0, 0};
  take(stops_, &now);
  return first_;
}

bool StopSignals::stop_within(std::chrono::milliseconds timeout) {
  if (take_pending() != 0) {
    return true;
  }
  const timespec wait = to_timespec(timeout);
  return take(stops_, &wait) != 0;
}

int StopSignals::take_stop_or_child(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) {
    return take(stops_and_child_, nullptr);
  }
  const timespec wait = to_timespec(*timeout);
  return take(stops_and_child_, &wait);
}

}  // namespace common

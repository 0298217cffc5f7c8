#include "common/stop_signals.h"

#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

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

using Clock = std::chrono::steady_clock;

// Where no signalfd can be had, how often a wait looks for a signal.
constexpr std::chrono::milliseconds kSignalPoll{20};

int poll_timeout(std::optional<Clock::time_point> deadline, Clock::time_point now) {
  if (!deadline) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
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

int StopSignals::signal_fd() {
  if (!signal_fd_tried_) {
    signal_fd_tried_ = true;
    signals_ = UniqueFd(::signalfd(-1, &stops_and_child_, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  return signals_.get();
}

int StopSignals::take_stop_child_or_ready(std::span<pollfd> fds,
                                          std::optional<std::chrono::milliseconds> timeout) {
  const timespec now{0, 0};
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    deadline = Clock::now() + *timeout;
  }
  const int signals = signal_fd();
  std::vector<pollfd> watched(fds.begin(), fds.end());
  watched.push_back({signals, POLLIN, 0});
  const auto hand_back = [&watched, fds](int signal) {
    std::copy(watched.begin(), watched.end() - 1, fds.begin());
    return signal;
  };
  for (;;) {
    for (pollfd& fd : watched) {
      fd.revents = 0;
    }
    if (const int signal = take(stops_and_child_, &now); signal != 0) {
      return hand_back(signal);
    }
    int wait = poll_timeout(deadline, Clock::now());
    if (signals < 0 && (wait < 0 || wait > kSignalPoll.count())) {
      wait = static_cast<int>(kSignalPoll.count());
    }
    if (::poll(watched.data(), watched.size(), wait) < 0 && errno != EINTR) {
      return hand_back(0);
    }
    if (std::any_of(watched.begin(), watched.end() - 1,
                    [](const pollfd& fd) { return fd.revents != 0; })) {
      return hand_back(0);
    }
    // A signal the signalfd showed is taken at the top of the next turn.
    if (watched.back().revents == 0 && deadline && Clock::now() >= *deadline) {
      return hand_back(0);
    }
  }
}

}  // namespace common

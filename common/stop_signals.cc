#include "common/stop_signals.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

#include "common/session_processes.h"

namespace common {

namespace {

bool ignored_by_caller(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// How often a stopped command's session is looked at until it has ended.
constexpr timespec kSessionPoll{0, 20'000'000};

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

int StopSignals::take(const timespec* timeout) {
  int signal = -1;
  do {
    signal = ::sigtimedwait(&stops_, nullptr, timeout);
  } while (signal < 0 && errno == EINTR);
  if (signal <= 0) {
    return 0;
  }
  note(signal);
  return signal;
}

void StopSignals::note(int signal) {
  if (received_ == 0) {
    received_ = signal;
  }
}

int StopSignals::received() {
  const timespec now{0, 0};
  take(&now);
  return received_;
}

bool StopSignals::stop_within(std::chrono::milliseconds timeout) {
  if (received() != 0) {
    return true;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>((timeout - seconds).count() * 1'000'000)};
  return take(&wait) != 0;
}

// The leader itself and its process group first: that covers at once a
// child it is forking right now. `timeout` puts itself in a process group of
// its own, which the session still holds, so the session is then swept until
// a look finds nobody new.
void StopSignals::end_session(pid_t leader) {
  ::kill(leader, SIGTERM);
  ::kill(-leader, SIGTERM);
  std::vector<pid_t> signalled;
  for (bool found_new = true; found_new;) {
    found_new = false;
    for (const pid_t pid : live_processes_of_session(leader)) {
      if (std::find(signalled.begin(), signalled.end(), pid) == signalled.end()) {
        ::kill(pid, SIGTERM);
        signalled.push_back(pid);
        found_new = true;
      }
    }
  }
}

// Its other processes are not our children, so they cannot be waited for:
// the session is looked at until it is empty. A further stop signal sends
// SIGTERM again to what is left.
void StopSignals::wait_until_session_ends(pid_t leader) {
  while (!live_processes_of_session(leader).empty()) {
    if (take(&kSessionPoll) != 0) {
      end_session(leader);
    }
  }
}

int StopSignals::wait_for_session(pid_t leader) {
  bool ended = false;
  if (received() != 0) {
    end_session(leader);
    ended = true;
  }
  int wait_status = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(leader, &wait_status, WNOHANG);
    if (reaped == leader) {
      break;
    }
    if (reaped < 0 && errno != EINTR) {
      return -1;
    }
    // SIGCHLD only wakes us up; the waitpid above tells whose it was.
    int signal = -1;
    do {
      signal = ::sigwaitinfo(&stops_and_child_, nullptr);
    } while (signal < 0 && errno == EINTR);
    if (signal > 0 && signal != SIGCHLD) {
      note(signal);
      end_session(leader);
      ended = true;
    }
  }
  if (ended) {
    wait_until_session_ends(leader);
  }
  return wait_status;
}

}  // namespace common

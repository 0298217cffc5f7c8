#include "common/command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "common/child_setup.h"
#include "common/session_processes.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace common {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a session being ended is looked at: its processes other than
// the leader are not our children, so no wait tells when they are gone.
// Most looks are a few system calls; a whole look at the session comes no
// more often than SessionTracker allows.
constexpr milliseconds kSessionPoll{20};

// What the child told through the pipe before it ended, if anything: read
// until the shell's exec closes the child's end.
std::optional<ChildFailure> read_child_failure(int fd) {
  ChildFailure failure{};
  ssize_t got = -1;
  do {
    got = ::read(fd, &failure, sizeof(failure));
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof(failure))) {
    return std::nullopt;
  }
  return failure;
}

// Reaps `child`, waiting for it; its wait status, or -1 with errno.
int reap(pid_t child) {
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return wait_status;
}

// Whether `child` has ended, without reaping it: while it is a zombie its
// pid, and so its session's id, cannot be taken by another process.
// nullopt with errno when it cannot be waited for.
std::optional<bool> has_ended(pid_t child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return info.si_pid == child;
}

milliseconds until(Clock::time_point when, Clock::time_point now) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(when - now));
}

// The read ends of a command's standard output and error, kept apart: what
// comes is handed on as it comes. Non-blocking, so that reading never waits
// for a writer.
class OutputPipes {
 public:
  OutputPipes(UniqueFd out, UniqueFd err, const Apart& apart)
      : out_(std::move(out)), err_(std::move(err)), apart_(apart) {}

  // What the wait should watch: the ends still open.
  std::vector<pollfd> watched() const {
    std::vector<pollfd> fds;
    for (const UniqueFd* end : {&out_, &err_}) {
      if (end->valid()) {
        fds.push_back({end->get(), POLLIN, 0});
      }
    }
    return fds;
  }

  // Hands on what is there now, up to a pipe's worth from each, so that a
  // command that writes without end never keeps the wait from its time
  // limit; an end whose writers have all gone is closed.
  void drain() {
    drain(out_, apart_.pass_out, kPipeful);
    drain(err_, apart_.pass_err, kPipeful);
  }

  // The last of it, once the command and all it left have ended: what is
  // in the pipes, then no reader for a writer still holding an end (a
  // process the command handed it to).
  void finish() {
    drain(out_, apart_.pass_out, kLastOfIt);
    drain(err_, apart_.pass_err, kLastOfIt);
    out_.close();
    err_.close();
  }

 private:
  static constexpr std::size_t kPipeful = 65536;
  static constexpr std::size_t kLastOfIt = 16 * kPipeful;

  static void drain(UniqueFd& end, const std::function<void(std::string_view)>& pass,
                    std::size_t most) {
    char buffer[16384];
    for (std::size_t taken = 0; end.valid() && taken < most;) {
      const ssize_t got = ::read(end.get(), buffer, sizeof(buffer));
      if (got > 0) {
        if (pass) {
          pass(std::string_view(buffer, static_cast<std::size_t>(got)));
        }
        taken += static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got == 0 || errno != EAGAIN) {
        end.close();
      }
      return;
    }
  }

  UniqueFd out_;
  UniqueFd err_;
  const Apart& apart_;
};

// /dev/null for reading, opened once: every command kept apart reads it.
int no_input() {
  static const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  return null.get();
}

bool is_one_of(pid_t pid, std::span<const pid_t> pids) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Reaps `child` if it has ended; whether it has.
bool reaped_if_ended(pid_t child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) {
      return errno == ECHILD;  // not ours to wait for any more
    }
  }
  return info.si_pid == child;
}

// Waits for a shell started in a session of its own, ending that session
// when a stop signal's grace or the time limit runs out: SIGTERM to all of
// it, SIGKILL after `kill_after` to whatever is left, and after as long
// again no more waiting.
class SessionWait {
 public:
  SessionWait(pid_t leader, const RunOptions& options, OutputPipes* pipes)
      : leader_(leader),
        options_(options),
        pipes_(pipes),
        started_(Clock::now()),
        session_(leader) {
    if (options.time_limit) {
      limit_at_ = started_ + *options.time_limit;
    }
  }

  // For a command kept apart: the shell's end, then whatever it left
  // ended, then the last of its output.
  CommandResult wait_apart() {
    CommandResult result = wait();
    result.left_running += end_leftovers();
    pipes_->finish();
    return result;
  }

  CommandResult wait() {
    for (;;) {
      const std::optional<bool> ended = has_ended(leader_);
      if (!ended) {
        return CommandResult::not_waited("cannot wait for /bin/sh", errno);
      }
      const Clock::time_point now = Clock::now();
      if (*ended && (ending_ == CommandResult::Ended::kNot || session_is_empty(now))) {
        return finish(reap(leader_), 0);
      }
      note_stop(now);
      if (ending_ == CommandResult::Ended::kNot) {
        if (stop_at_ && now >= *stop_at_) {
          begin_ending(CommandResult::Ended::kByStop, now);
        } else if (limit_at_ && now >= *limit_at_) {
          begin_ending(CommandResult::Ended::kAtTimeLimit, now);
        }
      }
      if (ending_ != CommandResult::Ended::kNot) {
        if (!killed_ && now >= kill_at_) {
          session_.signal_all({SIGKILL}, give_up_at_);
          killed_ = true;
        }
        if (killed_ && now >= give_up_at_) {
          return give_up(*ended);
        }
      }
      sleep_until_something_happens(now);
    }
  }

 private:
  // A stop taken before the command began counts from its start.
  void note_stop(Clock::time_point now) {
    if (options_.stops != nullptr && !stop_at_ && options_.stops->take_pending() != 0) {
      stop_at_ = now + options_.stop_grace;
    }
  }

  void begin_ending(CommandResult::Ended why, Clock::time_point now) {
    ending_ = why;
    kill_at_ = now + options_.kill_after;
    give_up_at_ = kill_at_ + options_.kill_after;
    // A stopped process would take the SIGTERM only once continued.
    session_.signal_all({SIGTERM, SIGCONT}, kill_at_);
  }

  bool session_is_empty(Clock::time_point now) {
    return session_.is_empty(now, killed_ ? give_up_at_ : kill_at_);
  }

  void sleep_until_something_happens(Clock::time_point now) {
    std::optional<milliseconds> timeout;
    const auto sooner = [&timeout, now](std::optional<Clock::time_point> when) {
      if (when) {
        const milliseconds left = until(*when, now);
        timeout = timeout ? std::min(*timeout, left) : left;
      }
    };
    if (ending_ != CommandResult::Ended::kNot) {
      sooner(killed_ ? give_up_at_ : kill_at_);
      sooner(now + kSessionPoll);
    } else {
      sooner(stop_at_);
      sooner(limit_at_);
    }
    if (pipes_ != nullptr) {
      std::vector<pollfd> fds = pipes_->watched();
      static_cast<void>(options_.stops->take_stop_child_or_ready(fds, timeout));
      pipes_->drain();
      return;
    }
    if (options_.stops != nullptr) {
      static_cast<void>(options_.stops->take_stop_or_child(timeout));
      return;
    }
    // No SIGCHLD to wait on: only a time limit brings us here.
    std::this_thread::sleep_for(std::min(timeout.value_or(kSessionPoll), kSessionPoll));
  }

  CommandResult finish(int wait_status, std::size_t left_running) {
    if (wait_status < 0) {
      return CommandResult::not_waited("cannot wait for /bin/sh", errno);
    }
    CommandResult result = CommandResult::from_wait_status(wait_status);
    result.ended = ending_;
    result.left_running = left_running;
    return result;
  }

  // Something of the session did not end even on SIGKILL (a process stuck
  // in the kernel): the caller goes on, told how many are left of those
  // the last look found (a new look could take most of a second).
  CommandResult give_up(bool leader_ended) {
    given_up_ = session_.known_left();
    const std::size_t left = given_up_.size();
    if (leader_ended) {
      return finish(reap(leader_), left);
    }
    CommandResult result = CommandResult::not_waited("/bin/sh did not end even on SIGKILL", 0);
    result.ended = ending_;
    result.left_running = left;
    return result;
  }

  // Every child of ours but those that are no command's, once the shell has
  // ended: the processes the command left, reparented to us, their subreaper,
  // wherever they went. SIGTERM and SIGCONT, SIGKILL after `kill_after`;
  // after as long again, those still there (held in the kernel) are left
  // and counted. Zombies among them are reaped; a stop meanwhile is noted.
  // Those of its session that even SIGKILL did not end are counted already,
  // and not waited for twice.
  std::size_t end_leftovers() {
    const Clock::time_point begun = Clock::now();
    const Clock::time_point kill_at = begun + options_.kill_after;
    const Clock::time_point give_up_at = kill_at + options_.kill_after;
    std::vector<pid_t> signalled;
    bool killed = false;
    for (;;) {
      const std::vector<pid_t> children = children_of_ours();
      std::vector<pid_t> left;
      std::copy_if(children.begin(), children.end(), std::back_inserter(left), [this](pid_t child) {
        return !is_one_of(child, options_.apart->not_commands) && !is_one_of(child, given_up_) &&
               !reaped_if_ended(child);
      });
      const Clock::time_point now = Clock::now();
      if (left.empty() || (killed && now >= give_up_at)) {
        return left.size();
      }
      if (!killed && now >= kill_at) {
        killed = true;
        signalled.clear();
      }
      for (const pid_t child : left) {
        if (!is_one_of(child, signalled)) {
          ::kill(child, killed ? SIGKILL : SIGTERM);
          ::kill(child, SIGCONT);
          signalled.push_back(child);
        }
      }
      std::vector<pollfd> fds = pipes_->watched();
      static_cast<void>(options_.stops->take_stop_child_or_ready(
          fds, std::min(kSessionPoll, until(killed ? give_up_at : kill_at, now))));
      pipes_->drain();
    }
  }

  pid_t leader_;
  const RunOptions& options_;
  OutputPipes* pipes_;
  Clock::time_point started_;
  std::optional<Clock::time_point> stop_at_;
  std::optional<Clock::time_point> limit_at_;
  CommandResult::Ended ending_ = CommandResult::Ended::kNot;
  bool killed_ = false;
  Clock::time_point kill_at_;
  Clock::time_point give_up_at_;
  std::vector<pid_t> given_up_;
  SessionTracker session_;
};

CommandResult wait_for_shell(pid_t leader, const RunOptions& options, OutputPipes* pipes) {
  if (pipes != nullptr) {
    return SessionWait(leader, options, pipes).wait_apart();
  }
  if (options.stops == nullptr && !options.time_limit) {
    const int wait_status = reap(leader);
    if (wait_status < 0) {
      return CommandResult::not_waited("cannot wait for /bin/sh", errno);
    }
    return CommandResult::from_wait_status(wait_status);
  }
  return SessionWait(leader, options, nullptr).wait();
}

// "NAME=value" strings as execve takes them.
std::vector<char*> as_envp(const std::vector<std::string>& environment) {
  std::vector<char*> envp(environment.size() + 1, nullptr);
  std::transform(environment.begin(), environment.end(), envp.begin(),
                 [](const std::string& entry) { return const_cast<char*>(entry.c_str()); });
  return envp;
}

}  // namespace

CommandResult CommandResult::from_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return {Kind::kExited, WEXITSTATUS(wait_status), ""};
  }
  if (WIFSIGNALED(wait_status)) {
    return {Kind::kKilled, WTERMSIG(wait_status), ""};
  }
  return not_waited("cannot wait for /bin/sh", ECHILD);
}

CommandResult CommandResult::not_started(std::string failed_step, int errno_value) {
  return {Kind::kNotStarted, errno_value, std::move(failed_step)};
}

CommandResult CommandResult::not_waited(std::string failed_step, int errno_value) {
  return {Kind::kNotWaited, errno_value, std::move(failed_step)};
}

int CommandResult::exit_code() const {
  switch (kind) {
    case Kind::kExited:
      return value;
    case Kind::kKilled:
      return 128 + value;
    case Kind::kNotStarted:
    case Kind::kNotWaited:
      break;
  }
  return kShellNotStarted;
}

std::string CommandResult::describe() const {
  std::string text;
  switch (kind) {
    case Kind::kExited:
      text = "exit status " + std::to_string(value);
      break;
    case Kind::kKilled:
      text = "killed by " + signal_name(value);
      break;
    case Kind::kNotStarted:
    case Kind::kNotWaited:
      text = value != 0 ? describe_error(failed_step, value) : failed_step;
      break;
  }
  switch (ended) {
    case Ended::kNot:
      break;
    case Ended::kByStop:
      text += ", its session ended on a stop signal";
      break;
    case Ended::kAtTimeLimit:
      text += ", its session ended at its time limit";
      break;
  }
  if (left_running != 0) {
    text += "; " + std::to_string(left_running) + " of its processes did not end even on SIGKILL";
  }
  return text;
}

CommandResult run_command(const std::string& line, const RunOptions& options) {
  // Kept apart, a command's output is read while it is waited for, which
  // the stop signals' wait does.
  if (options.apart != nullptr && options.stops == nullptr) {
    return CommandResult::not_started("cannot start /bin/sh", EINVAL);
  }
  // A failed flush shows where that stream is checked, not here.
  static_cast<void>(std::fflush(nullptr));

  UniqueFd dev_null;
  if (options.output == CommandOutput::kDevNull && options.output_fd < 0 &&
      options.apart == nullptr) {
    // Without /dev/null the command gets ours, as it would have anyway.
    dev_null = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  }
  // Kept apart: /dev/null in, pipes out, each made now or the command not
  // started, so that nothing of ours is handed to it instead.
  // Both ends non-blocking: the child makes its own blocking again.
  UniqueFd out_write;
  UniqueFd err_write;
  std::optional<OutputPipes> pipes;
  if (options.apart != nullptr) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (no_input() < 0 || ::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
      return CommandResult::not_started("cannot start /bin/sh", errno);
    }
    UniqueFd out_read(out[0]);
    out_write = UniqueFd(out[1]);
    if (::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
      return CommandResult::not_started("cannot start /bin/sh", errno);
    }
    pipes.emplace(std::move(out_read), UniqueFd(err[0]), *options.apart);
    err_write = UniqueFd(err[1]);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return CommandResult::not_started("cannot start /bin/sh", errno);
  }
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  const bool use_close_range = close_range_works();
  std::vector<int> open_descriptors;
  const bool listed = !use_close_range && list_open_descriptors(open_descriptors);
  char sh[] = "sh";
  char dash_c[] = "-c";
  std::string command = line;
  char* const argv[] = {sh, dash_c, command.data(), nullptr};
  std::vector<char*> envp;
  if (options.environment != nullptr) {
    envp = as_envp(*options.environment);
  }
  ChildSetup setup{argv,
                   options.environment != nullptr ? envp.data() : environ,
                   options.apart != nullptr ? out_write.get()
                   : options.output_fd >= 0 ? options.output_fd
                                            : dev_null.get(),
                   report_write.get(),
                   options.identity,
                   options.keep_net_raw,
                   use_close_range,
                   listed ? &open_descriptors : nullptr,
                   use_close_range ? 0 : descriptors_to_close()};
  if (options.apart != nullptr) {
    setup.stdin_fd = no_input();
    setup.stderr_fd = err_write.get();
    setup.defaults = options.apart->defaults;
  }

  // Neither program installs a signal handler, so none can run in the child
  // before its dispositions are reset; a stop signal blocked here stays
  // blocked in the child until then, and is not pending there.
  const pid_t child = ::fork();
  if (child < 0) {
    return CommandResult::not_started("cannot start /bin/sh", errno);
  }
  if (child == 0) {
    become_shell(setup);
  }
  report_write.close();
  out_write.close();
  err_write.close();
  if (const auto failure = read_child_failure(report_read.get())) {
    static_cast<void>(reap(child));
    return CommandResult::not_started(name_of(failure->step, options.identity), failure->error);
  }
  if (options.once_started) {
    options.once_started();
  }
  return wait_for_shell(child, options, pipes ? &*pipes : nullptr);
}

}  // namespace common

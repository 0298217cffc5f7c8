#include "pidwarden/probe.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/bounded_helper.h"
#include "common/kernel_calls.h"
#include "common/path_walk.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace pidwarden {

namespace {

std::string walk_refusal(const PidFileFinding& finding) {
  switch (finding.what) {
    case PidFileFinding::What::kWayFailed:
      return common::describe_error(finding.where, finding.error);
    case PidFileFinding::What::kWayNotAbsolute:
      return common::describe(finding.where, "not an absolute path");
    case PidFileFinding::What::kWayProcLink:
      return common::describe(finding.where, common::kProcLinkRefusal);
    default:
      return std::strerror(finding.error);
  }
}

}  // namespace

Probe judge_finding(const PidFileFinding& finding, const ProcessGone& gone) {
  switch (finding.what) {
    case PidFileFinding::What::kNoPidFile:
      return {ProbeResult::kNoPidFile, ""};
    case PidFileFinding::What::kRunning:
      return {ProbeResult::kRunning, ""};
    case PidFileFinding::What::kBusy:
      return {ProbeResult::kCouldNotTell, std::string(kProbeStillHeld)};
    case PidFileFinding::What::kFailed:
    case PidFileFinding::What::kWayFailed:
    case PidFileFinding::What::kWayNotAbsolute:
    case PidFileFinding::What::kWayProcLink:
      return {ProbeResult::kCouldNotTell, walk_refusal(finding)};
    case PidFileFinding::What::kOpened:
      break;
  }
  Probe probe{ProbeResult::kRunning, ""};
  probe.regular_file = finding.regular;
  if (!finding.have_head) {
    return probe;
  }
  const auto pid = common::parse_pid(std::string_view(finding.head, finding.head_size));
  probe.pid = pid.value_or(0);
  if (pid && gone(*pid)) {
    probe.result = ProbeResult::kStalePid;
  }
  return probe;
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

namespace {

std::string octal(mode_t mode) {
  std::string text;
  for (int shift = 9; shift >= 0; shift -= 3) {
    text += static_cast<char>('0' + ((mode >> static_cast<unsigned>(shift)) & 07U));
  }
  return text;
}

}  // namespace

PidFileProbes::PidFileProbes(Settings settings) : settings_(std::move(settings)) {}

// The helper holds nothing anyone needs (the locks' directory open, no
// lock between two probes): it is left to end with the pass, which spares
// the pass a round trip to it at its end.
PidFileProbes::~PidFileProbes() {
  if (here_ != nullptr) {
    release_probe_job(here_.get());
  }
  if (helper_ != nullptr) {
    helper_->leave();
  }
}

void PidFileProbes::set_up(ProbeJob& job) const {
  common::kernel::copy_text(job.dir_path, sizeof(job.dir_path), settings_.lock_dir.c_str());
  job.dir_path_size = settings_.lock_dir.size();
}

// Started on readying the locks' directory. Where none can be made (out of
// processes or memory), the pass does the job itself, as it did before
// helpers: then a hold can reach it.
bool PidFileProbes::start_helper() {
  helper_ = std::make_unique<common::BoundedHelper>(
      common::BoundedHelper::Settings{"pidwarden-probe", "", settings_.deadline}, sizeof(ProbeJob));
  if (helper_->job_memory() != nullptr) {
    job_ = new (helper_->job_memory()) ProbeJob;
    set_up(*job_);
    helper_->start({carry_out_probe_command, release_probe_job, job_}, kReadyDirectory);
    if (helper_->state() != common::BoundedHelper::State::kNotStarted) {
      return true;
    }
  }
  helper_.reset();
  job_ = nullptr;
  here_ = std::make_unique<ProbeJob>();
  set_up(*here_);
  carry_out_probe_command(here_.get(), kReadyDirectory, nullptr, 0);
  return false;
}

PidFileProbes::Answer PidFileProbes::ready() {
  if (directory_held_) {
    return Answer::kDirectoryHeld;
  }
  if (helper_ == nullptr && here_ == nullptr) {
    start_helper();
  } else if (here_ != nullptr) {
    carry_out_probe_command(here_.get(), kReadyDirectory, nullptr, 0);
  } else {
    helper_->post(kReadyDirectory);
  }
  if (here_ != nullptr) {
    return Answer::kAnswered;
  }
  switch (helper_->wait()) {
    case common::BoundedHelper::State::kWorking:
      return Answer::kAnswered;
    case common::BoundedHelper::State::kBlocked:
      directory_held_ = true;
      helper_.reset();
      job_ = nullptr;
      return Answer::kDirectoryHeld;
    default:
      helper_.reset();
      job_ = nullptr;
      return Answer::kEnded;
  }
}

namespace {

void copy_looks(std::span<const PidFileProbes::Look> looks, ProbeJob& job) {
  for (std::size_t i = 0; i < looks.size(); ++i) {
    LookRequest& request = job.looks[i];
    common::kernel::copy_text(request.lock_name, sizeof(request.lock_name),
                              looks[i].lock_name.c_str());
    common::kernel::copy_text(request.path, sizeof(request.path), looks[i].path.c_str());
    request.path_size = looks[i].path.size();
  }
}

}  // namespace

PidFileProbes::Round PidFileProbes::look_at(std::span<const Look> looks, const TakeFinding& take) {
  begin_round(looks);
  return end_round(take);
}

// The looks are posted at once and the helper woken for them; the pass
// then waits once: the helper wakes it only when it has answered them all,
// or the pass wakes at the deadline of the one it is on.
void PidFileProbes::begin_round(std::span<const Look> looks) {
  end_ahead();  // its answers first: the job's memory is the rounds' own
  begun_ = Begun{looks.size(), 0};
  if (directory_held_) {
    return;
  }
  const bool fresh = helper_ == nullptr && here_ == nullptr && start_helper();
  if (here_ != nullptr) {
    copy_looks(looks, *here_);
    for (std::size_t i = 0; i < looks.size(); ++i) {
      const char index = static_cast<char>(i);
      carry_out_probe_command(here_.get(), kProbePidFile, &index, 1);
    }
    return;
  }
  // The helper is idle, or on its first command, which reads none of these:
  // the looks are ours to write.
  copy_looks(looks, *job_);
  // The commands it takes before these looks: its first, when it is fresh.
  begun_->before = fresh ? 1 : helper_->taken();
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const char index = static_cast<char>(i);
    helper_->post(kProbePidFile, {&index, 1});
  }
  helper_->wake();
}

// What the helper found for the looks it answered before one that holds
// it is read even so: each look's finding is its own, and it never touches
// those again (probe_job.h).
PidFileProbes::Round PidFileProbes::end_round(const TakeFinding& take) {
  const Begun round = begun_.value_or(Begun{});
  begun_.reset();
  if (directory_held_) {
    return {0, Answer::kDirectoryHeld};
  }
  if (here_ != nullptr) {
    for (std::size_t i = 0; i < round.looks; ++i) {
      take(i, here_->findings[i]);
    }
    return {round.looks, Answer::kAnswered};
  }
  const common::BoundedHelper::State state = helper_->wait();
  const std::uint32_t taken = helper_->taken();
  const std::size_t answered =
      taken > round.before ? std::min<std::size_t>(taken - round.before, round.looks) : 0;
  for (std::size_t i = 0; i < answered; ++i) {
    take(i, job_->findings[i]);
  }
  if (state == common::BoundedHelper::State::kWorking && answered == round.looks) {
    return {answered, Answer::kAnswered};
  }
  const bool held = state == common::BoundedHelper::State::kBlocked;
  // Held before it had even readied the locks' directory: so would be any.
  directory_held_ = held && taken < round.before;
  helper_.reset();
  job_ = nullptr;
  if (directory_held_) {
    return {0, Answer::kDirectoryHeld};
  }
  return {answered, held ? Answer::kHeld : Answer::kEnded};
}

Probe PidFileProbes::judged(const PidFileFinding& finding, const ProcessGone& gone) const {
  Probe probe = judge_finding(finding, gone);
  if (finding.what == PidFileFinding::What::kBusy) {
    probe.reason = settings_.still_held;
  }
  return probe;
}

std::string PidFileProbes::held_directory() const {
  return common::describe(settings_.lock_dir,
                          "held in the kernel for " + common::seconds_text(settings_.deadline) +
                              " (another process may hold the directory above it); its helper is "
                              "left to end when the kernel lets it go");
}

Probe PidFileProbes::unanswered(Answer answer) const {
  switch (answer) {
    case Answer::kHeld:
      return {ProbeResult::kCouldNotTell,
              "held in the kernel for " + common::seconds_text(settings_.deadline) +
                  " (another process may hold a directory on the way); its probe is left to "
                  "end when the kernel lets it go"};
    case Answer::kDirectoryHeld:
      return {ProbeResult::kCouldNotTell, held_directory()};
    case Answer::kAnswered:
    case Answer::kEnded:
      break;
  }
  return {ProbeResult::kCouldNotTell, "its probe ended before it answered"};
}

// Where the kernel has the locks' directory in its cache (once made, a
// directory in /run's tmpfs is there for good), opening it needs no
// directory's lock, and no hold can reach it: RESOLVE_CACHED (Linux 5.12)
// has the kernel refuse at once (EAGAIN) any lookup it could not answer from
// its cache. Found so, and ours alone, the directory is ready without a
// round trip to the helper, which opens it again as its first command
// when it is made. Anything else (missing, not ours, a link, a kernel or a
// profile that refuses the call) goes the helper's way, which makes it or
// says why not.
bool PidFileProbes::ready_in_cache() const {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_CACHED | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const common::UniqueFd dir(static_cast<int>(
      common::kernel::call(SYS_openat2, AT_FDCWD, settings_.lock_dir.c_str(), &how, sizeof(how))));
  struct stat info {};
  return dir.get() >= 0 && ::fstat(dir.get(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::optional<std::string> PidFileProbes::ready_lock_dir() {
  const auto unready = [this](const std::string& why) {
    return common::describe(settings_.lock_dir, why);
  };
  if (settings_.lock_dir.size() > PATH_MAX) {
    return unready(std::strerror(ENAMETOOLONG));
  }
  if (!directory_held_ && ready_in_cache()) {
    return std::nullopt;
  }
  switch (ready()) {
    case Answer::kAnswered:
      break;
    case Answer::kHeld:
    case Answer::kDirectoryHeld:
      return held_directory();
    case Answer::kEnded:
      return unready("its helper ended before it answered");
  }
  const DirectoryFinding& found = here_ != nullptr ? here_->directory : job_->directory;
  switch (found.what) {
    case DirectoryFinding::What::kReady:
      return std::nullopt;
    case DirectoryFinding::What::kFailed:
      return unready(std::strerror(found.error));
    case DirectoryFinding::What::kNotOurs:
      return unready(common::kind_of_file(found.mode) + " of uid " + std::to_string(found.owner) +
                     " with mode " + octal(found.mode & 07777) +
                     ", not a directory that only root can enter");
    case DirectoryFinding::What::kNotAsked:
      break;
  }
  return unready("not looked at");
}

void PidFileProbes::look_ahead(std::vector<Look> looks, ProcessGone gone) {
  end_ahead();
  ahead_ = std::move(looks);
  gone_ = std::move(gone);
  answers_.assign(ahead_.size(), std::nullopt);
  unanswered_.assign(ahead_.size(), false);
  next_ = 0;
  begin_ahead(0);
}

// A look that went unanswered stays so: its probe is left behind with its
// lock, and a second would only find that taken.
void PidFileProbes::look_again() {
  end_ahead();
  for (std::size_t i = 0; i < answers_.size(); ++i) {
    if (!unanswered_[i]) {
      answers_[i].reset();
    }
  }
}

void PidFileProbes::begin_ahead(std::size_t first) {
  std::size_t count = 0;
  while (count < kMaxLooks && first + count < ahead_.size() && !answers_[first + count]) {
    ++count;
  }
  if (count == 0) {
    return;
  }
  begin_round(std::span(ahead_).subspan(first, count));
  ahead_round_ = {first, count};
}

// After one that was not answered, the rest are left for the next round,
// in a helper of its own.
void PidFileProbes::end_ahead() {
  if (!ahead_round_) {
    return;
  }
  const std::size_t first = ahead_round_->first;
  const std::size_t count = ahead_round_->second;
  ahead_round_.reset();
  const Round round = end_round([&](std::size_t index, const PidFileFinding& finding) {
    answers_[first + index] = judged(finding, gone_);
  });
  if (round.answered < count) {
    answers_[first + round.answered] = unanswered(round.end);
    unanswered_[first + round.answered] = true;
  }
}

Probe PidFileProbes::probe(const std::string& path, std::string_view lock_name,
                           const ProcessGone& gone) {
  if (path.size() > PATH_MAX || lock_name.size() > NAME_MAX ||
      settings_.lock_dir.size() > PATH_MAX) {
    return {ProbeResult::kCouldNotTell, std::strerror(ENAMETOOLONG)};
  }
  for (std::size_t i = next_; i < ahead_.size(); ++i) {
    if (ahead_[i].path == path && ahead_[i].lock_name == lock_name) {
      if (!answers_[i]) {
        end_ahead();
      }
      if (!answers_[i]) {
        begin_ahead(i);
        end_ahead();
      }
      next_ = i + 1;
      return *answers_[i];
    }
  }
  const Look look{path, std::string(lock_name)};
  std::optional<Probe> found;
  const Round round = look_at({&look, 1}, [&](std::size_t, const PidFileFinding& finding) {
    found = judged(finding, gone);
  });
  return found ? *found : unanswered(round.end);
}

std::optional<bool> PidFileProbes::is_directory(const std::string& path,
                                                std::string_view lock_name) {
  if (path.size() > PATH_MAX || lock_name.size() > NAME_MAX ||
      settings_.lock_dir.size() > PATH_MAX) {
    return std::nullopt;
  }
  const Look look{path, std::string(lock_name)};
  std::optional<bool> directory;
  look_at({&look, 1}, [&](std::size_t, const PidFileFinding& found) {
    switch (found.what) {
      case PidFileFinding::What::kOpened:
      case PidFileFinding::What::kRunning:
        directory = found.directory;
        break;
      case PidFileFinding::What::kNoPidFile:
        directory = false;
        break;
      default:
        break;
    }
  });
  return directory;
}

Probe probe_pid_file(const std::string& path, const ProcessGone& gone) {
  PidFileFinding finding;
  find_pid_file(path.c_str(), path.size(), finding);
  return judge_finding(finding, gone);
}

}  // namespace pidwarden

#include "pidwarden/probe.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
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

PidFileProbes::~PidFileProbes() {
  if (here_ != nullptr) {
    release_probe_job(here_.get());
  }
}

void PidFileProbes::set_up(ProbeJob& job) const {
  common::kernel::copy_text(job.dir_path, sizeof(job.dir_path), settings_.lock_dir.c_str());
  job.dir_path_size = settings_.lock_dir.size();
}

// A helper that readies the locks' directory as its first command; where
// none can be made (out of processes or memory), the pass does the job
// itself, as it did before helpers: then a hold can reach it.
PidFileProbes::Answer PidFileProbes::carry_out(int command) {
  bool fresh = false;
  if (helper_ == nullptr && here_ == nullptr) {
    fresh = true;
    helper_ = std::make_unique<common::BoundedHelper>(
        common::BoundedHelper::Settings{"pidwarden-probe", "", settings_.deadline},
        sizeof(ProbeJob));
    if (helper_->job_memory() != nullptr) {
      job_ = new (helper_->job_memory()) ProbeJob;
      set_up(*job_);
      copy_request(*job_);
      helper_->start({carry_out_probe_command, release_probe_job, job_}, kReadyDirectory);
    }
    if (helper_->state() == common::BoundedHelper::State::kNotStarted) {
      helper_.reset();
      job_ = nullptr;
      here_ = std::make_unique<ProbeJob>();
      set_up(*here_);
      carry_out_probe_command(here_.get(), kReadyDirectory, nullptr, 0);
    } else if (command == kReadyDirectory) {
      return wait_for_helper();
    }
  }
  if (here_ != nullptr) {
    copy_request(*here_);
    carry_out_probe_command(here_.get(), command, nullptr, 0);
    answered_ = here_.get();
    return Answer::kAnswered;
  }
  if (!fresh) {
    copy_request(*job_);  // the helper is idle: the job's memory is ours to write
  }
  helper_->post(command);
  return wait_for_helper();
}

PidFileProbes::Answer PidFileProbes::wait_for_helper() {
  switch (helper_->wait()) {
    case common::BoundedHelper::State::kWorking:
      answered_ = job_;
      return Answer::kAnswered;
    case common::BoundedHelper::State::kBlocked:
      helper_.reset();
      job_ = nullptr;
      return Answer::kHeld;
    default:
      helper_.reset();
      job_ = nullptr;
      return Answer::kEnded;
  }
}

void PidFileProbes::copy_request(ProbeJob& job) const {
  common::kernel::copy_text(job.lock_name, sizeof(job.lock_name), lock_name_.c_str());
  common::kernel::copy_text(job.path, sizeof(job.path), path_.c_str());
  job.path_size = path_.size();
}

std::optional<std::string> PidFileProbes::ready_lock_dir() {
  const auto unready = [this](const std::string& why) {
    return common::describe(settings_.lock_dir, why);
  };
  if (settings_.lock_dir.size() > PATH_MAX) {
    return unready(std::strerror(ENAMETOOLONG));
  }
  switch (carry_out(kReadyDirectory)) {
    case Answer::kAnswered:
      break;
    case Answer::kHeld:
      return unready("held in the kernel for " + common::seconds_text(settings_.deadline) +
                     " (another process may hold the directory above it); its helper is left "
                     "to end when the kernel lets it go");
    case Answer::kEnded:
      return unready("its helper ended before it answered");
  }
  const DirectoryFinding& found = answered_->directory;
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

Probe PidFileProbes::probe(const std::string& path, std::string_view lock_name,
                           const ProcessGone& gone) {
  if (path.size() > PATH_MAX || lock_name.size() > NAME_MAX ||
      settings_.lock_dir.size() > PATH_MAX) {
    return {ProbeResult::kCouldNotTell, std::strerror(ENAMETOOLONG)};
  }
  path_ = path;
  lock_name_ = lock_name;
  switch (carry_out(kProbePidFile)) {
    case Answer::kAnswered:
      return judge_finding(answered_->finding, gone);
    case Answer::kHeld:
      return {ProbeResult::kCouldNotTell,
              "held in the kernel for " + common::seconds_text(settings_.deadline) +
                  " (another process may hold a directory on the way); its probe is left to "
                  "end when the kernel lets it go"};
    case Answer::kEnded:
      break;
  }
  return {ProbeResult::kCouldNotTell, "its probe ended before it answered"};
}

std::optional<bool> PidFileProbes::is_directory(const std::string& path,
                                                std::string_view lock_name) {
  if (path.size() > PATH_MAX || lock_name.size() > NAME_MAX ||
      settings_.lock_dir.size() > PATH_MAX) {
    return std::nullopt;
  }
  path_ = path;
  lock_name_ = lock_name;
  if (carry_out(kProbePidFile) != Answer::kAnswered) {
    return std::nullopt;
  }
  const PidFileFinding& found = answered_->finding;
  switch (found.what) {
    case PidFileFinding::What::kOpened:
    case PidFileFinding::What::kRunning:
      return found.directory;
    case PidFileFinding::What::kNoPidFile:
      return false;
    default:
      return std::nullopt;
  }
}

Probe probe_pid_file(const std::string& path, const ProcessGone& gone) {
  PidFileFinding finding;
  find_pid_file(path.c_str(), path.size(), finding);
  return judge_finding(finding, gone);
}

}  // namespace pidwarden

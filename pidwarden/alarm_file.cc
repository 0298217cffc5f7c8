#include "pidwarden/alarm_file.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <optional>
#include <utility>

#include "common/path_walk.h"
#include "common/text.h"

namespace pidwarden {

namespace {

const char* kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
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
    case S_IFDIR:
      return "a directory";
    default:
      return "an unknown kind of file";
  }
}

// Why a file of this mode and count of links is not ours to write; nothing
// when it is.
std::optional<std::string> why_not_ours(mode_t mode, nlink_t links) {
  if (!S_ISREG(mode)) {
    return std::string(kind_of(mode)) + ", not a regular file; left as it is";
  }
  if (links != 1) {
    return "a file with " + std::to_string(links) + " hard links, not one; left as it is";
  }
  return std::nullopt;
}

// "5 s", "0.3 s".
std::string seconds(std::chrono::milliseconds span) {
  std::string text = std::to_string(span.count() / 1000);
  if (const auto tenths = span.count() % 1000 / 100; tenths != 0) {
    text += '.';
    text += std::to_string(tenths);
  }
  text += " s";
  return text;
}

std::string how_it_ended(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    return "killed by " + common::signal_name(WTERMSIG(wait_status));
  }
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

}  // namespace

std::string format_row(const AlarmRow& row) {
  std::string text = std::to_string(row.id);
  text += ',';
  text += std::to_string(row.value);
  text += ",1,";
  text += std::to_string(row.ts);
  text += ",PRI_SER,IO,";
  text += row.channel;
  text += '\n';
  return text;
}

AlarmFile::AlarmFile(Settings settings, Report report)
    : settings_(std::move(settings)), report_(std::move(report)) {
  const auto slash = settings_.path.rfind('/');
  // Without a slash there is no directory: its walk refuses the empty path.
  dir_path_ = slash == std::string::npos ? "" : settings_.path.substr(0, slash + 1);
  name_ = slash == std::string::npos ? settings_.path : settings_.path.substr(slash + 1);
}

AlarmFile::~AlarmFile() = default;

void AlarmFile::fail(const std::string& reason) {
  if (failed_) {
    return;
  }
  failed_ = true;
  report_(common::describe(settings_.path, reason));
}

std::string AlarmFile::reason(const WriterReport& report) const {
  using What = WriterReport::What;
  switch (report.what) {
    case What::kNone:
      break;
    case What::kBusy:
      return "the writer of an earlier pass is still held in the kernel on it; not written "
             "this pass";
    case What::kMissing:
      break;  // named as the directory, by fail_missing
    case What::kWayFailed:
      return "on the way: " + common::describe_error(report.where, report.error);
    case What::kWayNotAbsolute:
      return "not an absolute path";
    case What::kWayProcLink:
      return "on the way: " + common::describe(report.where,
                                               "a link of the proc file system into a process's "
                                               "own view of the files, never followed");
    case What::kWayStepRefused: {
      const common::WalkStep from{report.from_kind, report.from, report.from_owner, 0, 0};
      const common::WalkStep to{common::WalkStep::Kind::kDirectory, report.where, report.to_owner,
                                0, 0};
      return "on the way: " + common::refuse_step_out_of_users_own(from, to).value_or("");
    }
    case What::kOpenFailed:
    case What::kSystem:
      return std::strerror(report.error);
    case What::kNotOurs:
      return why_not_ours(report.mode, report.links).value_or("not ours");
    case What::kRemoved:
      return "removed during the pass; the rows after it are not written";
    case What::kReplaced:
      return "replaced during the pass; the rows after it are not written";
  }
  return "";
}

void AlarmFile::check(AlarmWriter::State state) {
  if (failed_) {
    return;
  }
  switch (state) {
    case AlarmWriter::State::kWorking:
      return;
    case AlarmWriter::State::kFailed:
      if (const WriterReport& report = writer_->report();
          report.what == WriterReport::What::kMissing) {
        // The directory is named, as what the operator has to make.
        failed_ = true;
        const bool is_the_directory = std::string(report.where) + "/" == dir_path_;
        report_(common::describe_error(report.where, ENOENT) +
                (is_the_directory ? " (the alarm file's directory, which is never made)"
                                  : " (on the way to the alarm file's directory, which is never "
                                    "made)"));
      } else {
        fail(reason(report));
      }
      return;
    case AlarmWriter::State::kBlocked:
      fail("held in the kernel for " + seconds(settings_.deadline) +
           " (another process may hold the file or its directory); its writer is left to end "
           "when the kernel lets it go, and nothing more is written this pass");
      return;
    case AlarmWriter::State::kEnded:
      fail("its writer ended before it was done (" + how_it_ended(writer_->end_status()) +
           "); nothing more is written this pass");
      return;
    case AlarmWriter::State::kNotStarted:
      fail("cannot start its writer: " + std::string(std::strerror(writer_->start_error())) +
           "; not written this pass");
      return;
  }
}

void AlarmFile::begin() {
  if (writer_ != nullptr) {
    return;
  }
  writer_ = std::make_unique<AlarmWriter>(
      AlarmWriter::Settings{dir_path_, name_, settings_.writer_lock_path, settings_.deadline},
      kAlarmHeader);
  check(writer_->state());
}

void AlarmFile::write_row(const AlarmRow& row) {
  if (!failed_ && writer_ != nullptr) {
    writer_->write_row(format_row(row));
  }
}

void AlarmFile::close_row() {
  if (!failed_ && writer_ != nullptr) {
    writer_->close_row();
  }
}

void AlarmFile::confirm() {
  if (!failed_ && writer_ != nullptr) {
    check(writer_->wait());
  }
}

void AlarmFile::finish() {
  if (writer_ != nullptr) {
    const AlarmWriter::State state = writer_->end();
    if (!failed_) {
      check(state);
    }
  }
}

}  // namespace pidwarden

#include "pidwarden/alarm_file.h"

#include <fcntl.h>

#include <cerrno>

#include "common/text.h"

namespace pidwarden {

namespace {

// The mode fopen gives a file it creates; the umask takes its share.
constexpr mode_t kNewFileMode = 0666;
constexpr int kNoLinkNoInherit = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

common::UniqueFd open_alarm_file(const std::string& path, int flags) {
  return common::UniqueFd(::open(path.c_str(), flags | kNoLinkNoInherit, kNewFileMode));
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

AlarmError begin_alarm_file(const std::string& path) {
  common::UniqueFd fd = open_alarm_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd.valid()) {
    return common::describe_error(path, errno);
  }
  if (const int failure = common::write_all(fd.get(), kAlarmHeader); failure != 0) {
    return common::describe_error(path, failure);
  }
  if (const int failure = fd.close(); failure != 0) {
    return common::describe_error(path, failure);
  }
  return {};
}

AlarmAppender::AlarmAppender(const std::string& path)
    : path_(path), fd_(open_alarm_file(path, O_WRONLY | O_CREAT | O_APPEND)) {
  if (!fd_.valid()) {
    error_ = common::describe_error(path_, errno);
  }
}

AlarmError AlarmAppender::write_row(const AlarmRow& row) {
  if (!fd_.valid()) {
    return {};
  }
  // One write, so that a reader never sees half a row from us.
  if (const int failure = common::write_all(fd_.get(), format_row(row)); failure != 0) {
    fd_.close();
    return common::describe_error(path_, failure);
  }
  return {};
}

AlarmError AlarmAppender::close() {
  if (const int failure = fd_.close(); failure != 0) {
    return common::describe_error(path_, failure);
  }
  return {};
}

}  // namespace pidwarden

#pragma once

#include <string>
#include <string_view>

#include "common/timestamp.h"
#include "common/unique_fd.h"

namespace pidwarden {

inline constexpr std::string_view kAlarmHeader = "#id,value,fmt,ts,blockname,dev,chn\n";

// One alarm row: `value` is 0 for a service found running, 1 for one started.
struct AlarmRow {
  int id;
  int value;
  common::Timestamp ts;
  std::string_view channel;
};

// "id,value,1,ts,PRI_SER,IO,channel\n"
std::string format_row(const AlarmRow& row);

// The result of an operation on the alarm file: empty, or
// "<path>: <the system's reason>".
using AlarmError = std::string;

// Creates the alarm file, or empties it, and writes the header. A symbolic
// link at the path is refused, its target left alone; a new file gets mode
// 0666 less the umask.
AlarmError begin_alarm_file(const std::string& path);

// The alarm file opened for appending, for one row. The descriptor is
// close-on-exec, so a service started while it is open does not inherit it;
// it is closed by close() or when the object goes.
class AlarmAppender {
 public:
  explicit AlarmAppender(const std::string& path);

  // open_error() tells whether the open failed; write_row() and close()
  // report their own failures. Once the descriptor is gone, they do nothing.
  AlarmError open_error() const { return error_; }
  AlarmError write_row(const AlarmRow& row);
  AlarmError close();

 private:
  std::string path_;
  common::UniqueFd fd_;
  AlarmError error_;
};

}  // namespace pidwarden

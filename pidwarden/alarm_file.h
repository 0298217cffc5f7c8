#pragma once

#include <functional>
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

// The alarm file of one pass: begun once, then opened, written and closed
// once per row. Only a regular file with a single link is written: whoever
// may write the csv directory can put anything at the path, and a FIFO would
// hang a blocking open, a hard link would carry our rows into some other
// file. A symbolic link, a FIFO, a socket, a directory or a file with other
// links is refused and left exactly as it is: never written, never emptied.
//
// The first failure is reported once, "<path>: <reason>"; from then on the
// file is no longer touched, so that no row lands after a missing header or
// a torn row. Every descriptor is close-on-exec, so a service started while
// a row is open does not inherit it.
class AlarmFile {
 public:
  using Report = std::function<void(const std::string& error)>;

  AlarmFile(std::string path, Report report);

  // Creates the file, or empties it, and writes the header. A new file gets
  // mode 0666 less the umask, as fopen gives it.
  void begin();
  // Opens the file for appending and writes the row; it stays open, so that
  // the row is on disk and the file still open while the service starts.
  void write_row(const AlarmRow& row);
  void close_row();

  [[nodiscard]] bool failed() const { return failed_; }

 private:
  common::UniqueFd open_checked(int flags);
  // Whether `fd` is a regular file with a single link; reports it if not.
  bool is_ours(int fd);
  // What a failed open means: what is at the path (a symbolic link, a FIFO
  // or a socket nobody reads, a directory), else the system's reason.
  std::string reason_open_failed(int errno_value) const;
  void fail(const std::string& reason);
  void fail_errno(int errno_value);

  std::string path_;
  Report report_;
  common::UniqueFd row_;
  bool failed_ = false;
};

}  // namespace pidwarden

#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/timestamp.h"
#include "common/unique_fd.h"

namespace pidwarden {

inline constexpr std::string_view kAlarmHeader = "#id,value,fmt,ts,blockname,dev,chn\n";

// One alarm row: `value` is 1 for a service found down whose start was
// tried, 0 for every other.
struct AlarmRow {
  int id;
  int value;
  common::Timestamp ts;
  std::string_view channel;
};

// "id,value,1,ts,PRI_SER,IO,channel\n"
std::string format_row(const AlarmRow& row);

// The alarm file of one pass: begun once, then opened, written and closed
// once per row.
//
// The web tree's user owns the csv directory, and maybe directories above
// it, and can rename or replace anything in them at any moment. So the
// directory is reached by a walk from "/" that refuses any step out of a
// non-root user's own directories and links (common/path_walk.h), and the
// file is only ever opened relative to the directory descriptor that walk
// pinned: nothing renamed later can send our writes elsewhere. Only a
// regular file with a single link is written: a FIFO would hang a blocking
// open, a hard link would carry our rows into some other file. A symbolic
// link, a FIFO, a socket, a directory or a file with other links is refused
// and left exactly as it is: never written, never emptied. The rows go only
// into the file the pass began: one removed or replaced meanwhile is not
// made again without its header.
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
  bool pin_directory();
  // Opens the file in the pinned directory, and checks what was opened.
  common::UniqueFd open_checked(int flags);
  // What a failed open means: what is at the path (a symbolic link, a FIFO
  // or a socket nobody reads, a directory), else the system's reason.
  [[nodiscard]] std::string reason_open_failed(int errno_value) const;
  void fail(const std::string& reason);
  void fail_errno(int errno_value);

  std::string path_;
  std::string dir_path_;
  std::string name_;
  Report report_;
  common::UniqueFd dir_;
  bool begun_ = false;  // and then the file begun is this one:
  dev_t device_ = 0;
  ino_t inode_ = 0;
  common::UniqueFd row_;
  bool failed_ = false;
};

}  // namespace pidwarden

#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/console.h"
#include "common/timestamp.h"
#include "pcapcycle/trusted_directory.h"

namespace pcapcycle {

// Everything a run touches, each written once; the command lines are made
// from it. "%d" in a name stands for a time stamp.
struct RecorderPlan {
  std::string_view capture_dir;
  std::string_view archive_dir;
  std::string_view capture_name;
  std::string_view archive_name;
  int captures;
  int capture_seconds;
  // Archives older than this many whole days, as find counts them, go.
  int archive_days_kept;
  // Held for the whole run, so that a run never removes the captures of
  // another one still recording.
  std::string_view lock_path;
};

inline constexpr RecorderPlan kRecorderPlan{
    .capture_dir = "/home/dunak/diagnos/wireshark/pcap_files/",
    .archive_dir = "/home/dunak/diagnos/wireshark/tar_files/",
    .capture_name = "wireshark_%d.pcap",
    .archive_name = "wireshark_%d.tar.gz",
    .captures = 12,
    .capture_seconds = 3600,
    .archive_days_kept = 6,
    .lock_path = "/run/pcapcycle.lock",
};

// "timeout 3600 tcpdump -i any -w <capture_dir>wireshark_<ts>.pcap"
std::string capture_command(const RecorderPlan& plan, common::Timestamp ts);
// "tar -cjvf <archive_dir>wireshark_<ts>.tar.gz <capture_dir>": bzip2,
// whatever the name says, with every packed file listed on standard output.
std::string archive_command(const RecorderPlan& plan, common::Timestamp ts);
// "rm <capture_dir>*pcap"
std::string removal_command(const RecorderPlan& plan);
// "find <archive_dir> -mtime +6 -type f -delete"
std::string prune_command(const RecorderPlan& plan);
// The archive's file name within archive_dir.
std::string archive_name(const RecorderPlan& plan, common::Timestamp ts);

// The file-system questions a run asks; see trusted_directory.h.
struct RecorderFiles {
  std::function<std::string(std::string_view dir)> distrust;
  std::function<bool(std::string_view dir)> is_directory;
  std::function<Removal(std::string_view dir, std::string_view name)> remove;
};
RecorderFiles real_files();

// The run's seam to the outside world.
struct RecorderWorld {
  common::Clock clock;
  // Runs a command line and waits for it; returns its exit code.
  std::function<int(const std::string& line)> run;
  common::Console console;
  RecorderFiles files;
  // The stop signal (SIGTERM, SIGINT, SIGHUP) taken so far, or 0.
  std::function<int()> stop_signal;
  // Waits a moment while another run holds the lock; false once a stop
  // signal has come.
  std::function<bool()> pause;
};

// The program's own exit statuses; otherwise a command's decides.
inline constexpr int kExitUntrustedDirectory = 78;  // EX_CONFIG: the host needs mending
inline constexpr int kExitStoppedBase = 128;        // plus the stop signal's number

// One run: the timed captures back to back, the archive, the removal of the
// captures (only once the archive exists) and the prune of old archives.
// A failed archive is removed and the captures kept. Before the archive, the
// removal and the prune, both directory paths are checked (trusted_directory.h);
// an untrusted one ends the run there with the captures kept. A stop signal
// ends the command in progress and the run with it: nothing more starts and
// the captures stay. Returns the exit status: 128 plus the stop signal; the
// archive's status when it failed; 78 for an untrusted directory; else the
// prune's status.
int run_recorder(const RecorderPlan& plan, const RecorderWorld& world);

}  // namespace pcapcycle

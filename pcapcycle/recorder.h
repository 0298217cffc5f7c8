#pragma once

#include <string>
#include <string_view>

#include "common/command.h"
#include "common/console.h"
#include "common/timestamp.h"

namespace pcapcycle {

// Everything a run touches. "%d" stands for a time stamp, "%s" for a path.
struct RecorderPlan {
  std::string_view capture_dir;
  std::string_view archive_dir;
  std::string_view capture_path_pattern;
  std::string_view capture_command_pattern;
  std::string_view archive_command_pattern;
  std::string_view removal_command;
  std::string_view prune_command;
  int captures;
  // Held for the whole run, so that a run never removes the captures of
  // another one still recording.
  std::string_view lock_path;
};

inline constexpr RecorderPlan kRecorderPlan{
    "/home/dunak/diagnos/wireshark/pcap_files/",
    "/home/dunak/diagnos/wireshark/tar_files/",
    "/home/dunak/diagnos/wireshark/pcap_files/wireshark_%d.pcap",
    "timeout 3600 tcpdump -i any -w %s",
    "tar -cjvf /home/dunak/diagnos/wireshark/tar_files/wireshark_%d.tar.gz "
    "/home/dunak/diagnos/wireshark/pcap_files/",
    "rm /home/dunak/diagnos/wireshark/pcap_files/*pcap",
    "find /home/dunak/diagnos/wireshark/tar_files/ -mtime +6 -type f -delete",
    12,
    "/run/pcapcycle.lock",
};

std::string capture_command(const RecorderPlan& plan, common::Timestamp ts);
std::string archive_command(const RecorderPlan& plan, common::Timestamp ts);

// The run's seam to the outside world.
struct RecorderWorld {
  common::Clock clock;
  common::CommandRunner run;
  common::Console console;
};

// One run: the timed captures back to back, the archive, the removal of the
// captures (only once the archive exists) and the prune of old archives.
// Returns the exit status: the archive's when it failed, else the prune's.
int run_recorder(const RecorderPlan& plan, const RecorderWorld& world);

}  // namespace pcapcycle

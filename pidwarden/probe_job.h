#pragma once

// What a probe looks at, as the probe helper carries it out
// (pidwarden/probe.h says the rules). Part of the helpers' raw layer
// (common/bounded_helper_child.h): it includes only that layer, calls
// nothing of the C library and uses no heap, since it runs in a process
// that shares the pass's memory; the same code also runs in the pass
// itself where no helper can be made, and in tests.

#include <linux/limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace pidwarden {

// A pid file holds one number and a line feed; anything longer is no pid
// file of ours, and reading it could take long.
inline constexpr std::size_t kMaxPidFileBytes = 64;

// What looking at a pid file's path found, as data, for the pass to judge
// and put into words.
struct PidFileFinding {
  enum class What : std::int32_t {
    kOpened,          // a file was opened there: `regular`, and with `have_head` its first bytes
    kNoPidFile,       // nothing there, as probe.h counts it: down
    kRunning,         // something that counts as running, not opened
    kFailed,          // looking failed with `error`
    kWayFailed,       // the walk through a link failed at `where` with `error`
    kWayNotAbsolute,  // a link's walk met a path that is not absolute (`where`)
    kWayProcLink,     // the walk met a link of /proc at `where`
    kBusy,            // the service's probe lock is taken: an earlier probe still waits
  };
  What what = What::kNoPidFile;
  int error = 0;
  bool regular = false;    // kOpened: a regular file
  bool directory = false;  // kOpened, kRunning: a directory
  bool have_head = false;  // kOpened: small enough, and read
  std::size_t head_size = 0;
  // Filled as they are used, never cleared, so that only the pages used are
  // touched.
  char head[kMaxPidFileBytes];
  char where[PATH_MAX + 1];
};

// Looks at the pid file at `path` (NUL-terminated, `length` bytes).
void find_pid_file(const char* path, std::size_t length, PidFileFinding& finding);

// The commands of the probes' job.
enum ProbeCommand : int {
  // Makes the locks' directory unless it is there, and keeps it open when it
  // is a directory of ours alone: `directory`.
  kReadyDirectory = 1,
  // Looks at one of the job's `looks`, the one whose index is the
  // command's one byte of text: takes its probe lock in that directory,
  // then find_pid_file into the `findings` of the same index; the lock is
  // let go of once the probe is done. Each look's finding is its own, so
  // that what the looks before a held one found stays as it was.
  kProbePidFile,
};

// The most looks one round trip of the helper takes.
inline constexpr std::size_t kMaxLooks = 8;

// One look, set by the pass while the helper is idle, before the
// kProbePidFile that names it. Filled as it is used, never cleared.
struct LookRequest {
  char lock_name[NAME_MAX + 1];
  std::size_t path_size;
  char path[PATH_MAX + 1];
};

// How the locks' directory was found.
struct DirectoryFinding {
  enum class What : std::int32_t {
    kReady,     // made or found, and ours alone
    kFailed,    // `error` making or opening it
    kNotOurs,   // not a directory of ours that only we can enter: `mode`, `owner`
    kNotAsked,  // not looked at yet
  };
  What what = What::kNotAsked;
  int error = 0;
  mode_t mode = 0;
  uid_t owner = 0;
};

// The job's memory, in the helper's block. Default-initialised in place:
// the buffers are filled as they are used, never cleared.
struct ProbeJob {
  // Set before the helper starts, read only from then on.
  std::size_t dir_path_size = 0;
  char dir_path[PATH_MAX + 1];
  // Set by the pass while the helper is idle, before the kProbePidFile
  // commands that name them.
  LookRequest looks[kMaxLooks];

  // The helper's own.
  int dir = -1;
  DirectoryFinding directory;
  PidFileFinding findings[kMaxLooks];  // findings[i]: what looks[i] found
};

// The job's functions, for common::helper::Job.
bool carry_out_probe_command(void* job, int command, const char* text, std::size_t size);
void release_probe_job(void* job);

}  // namespace pidwarden

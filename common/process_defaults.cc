#include "common/process_defaults.h"

#include <linux/keyctl.h>
#include <sched.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace common {

namespace {

constexpr rlim_t kInfinity = RLIM_INFINITY;
constexpr rlim_t kMiB = rlim_t{1024} * 1024;

// The kernel's own defaults for the first process, but the two systemd
// sets for every service on Debian 12.
const ProcessDefaults::Limit kDefaultLimits[] = {
    {RLIMIT_CPU, {kInfinity, kInfinity}},
    {RLIMIT_FSIZE, {kInfinity, kInfinity}},
    {RLIMIT_DATA, {kInfinity, kInfinity}},
    {RLIMIT_STACK, {8 * kMiB, kInfinity}},
    {RLIMIT_CORE, {0, kInfinity}},
    {RLIMIT_RSS, {kInfinity, kInfinity}},
    {RLIMIT_NOFILE, {1024, 524288}},
    {RLIMIT_AS, {kInfinity, kInfinity}},
    {RLIMIT_LOCKS, {kInfinity, kInfinity}},
    {RLIMIT_MEMLOCK, {8 * kMiB, 8 * kMiB}},
    {RLIMIT_MSGQUEUE, {819200, 819200}},
    {RLIMIT_NICE, {0, 0}},
    {RLIMIT_RTPRIO, {0, 0}},
    {RLIMIT_RTTIME, {kInfinity, kInfinity}},
};

// "Max processes   95524   95524   processes": the soft and hard value.
bool read_limit(std::string_view line, std::string_view name, rlimit& value) {
  if (!line.starts_with(name)) {
    return false;
  }
  std::string_view rest = line.substr(name.size());
  rlim_t parts[2] = {};
  for (rlim_t& part : parts) {
    while (rest.starts_with(' ')) {
      rest.remove_prefix(1);
    }
    if (rest.starts_with("unlimited")) {
      part = kInfinity;
      rest.remove_prefix(9);
      continue;
    }
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), part);
    if (error != std::errc() || end == rest.data()) {
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  value = {parts[0], parts[1]};
  return true;
}

}  // namespace

ProcessDefaults process_defaults() {
  ProcessDefaults defaults;
  defaults.limits.assign(std::begin(kDefaultLimits), std::end(kDefaultLimits));
  std::ifstream init("/proc/1/limits");
  std::string line;
  while (std::getline(init, line)) {
    rlimit value{};
    if (read_limit(line, "Max processes", value)) {
      defaults.limits.push_back({RLIMIT_NPROC, value});
    } else if (read_limit(line, "Max pending signals", value)) {
      defaults.limits.push_back({RLIMIT_SIGPENDING, value});
    }
  }
  return defaults;
}

namespace {

// A limit at its default, or, where ours is lower and may not be raised
// (no CAP_SYS_RESOURCE, as under pcapcycle.service), as near to it as
// lowering ours gets: a lower limit only holds the command back.
int set_limit(const ProcessDefaults::Limit& limit) {
  const auto resource = static_cast<__rlimit_resource>(limit.resource);
  if (::setrlimit(resource, &limit.value) == 0) {
    return 0;
  }
  rlimit ours{};
  if (errno != EPERM || ::getrlimit(resource, &ours) != 0) {
    return errno;
  }
  const rlimit lowered{std::min(limit.value.rlim_cur, ours.rlim_max),
                       std::min(limit.value.rlim_max, ours.rlim_max)};
  return ::setrlimit(resource, &lowered) == 0 ? 0 : errno;
}

}  // namespace

int apply_process_defaults(const ProcessDefaults& defaults) {
  for (const ProcessDefaults::Limit& limit : defaults.limits) {
    if (const int error = set_limit(limit); error != 0) {
      return error;
    }
  }
  // A nice value above 0 only holds the command back: where lowering it
  // is not permitted (no CAP_SYS_NICE), it stays.
  if (::setpriority(PRIO_PROCESS, 0, 0) != 0 && errno != EACCES && errno != EPERM) {
    return errno;
  }
  // A real-time policy would let the command take every core.
  const int policy = ::sched_getscheduler(0);
  const sched_param normal{};
  if (policy < 0 || ((policy & ~SCHED_RESET_ON_FORK) != SCHED_OTHER &&
                     ::sched_setscheduler(0, SCHED_OTHER, &normal) != 0)) {
    return errno;
  }
  // Asked first: where the personality is locked (LockPersonality=), only
  // the one in use may be set again.
  const int current = ::personality(0xffffffff);
  if (current != PER_LINUX && ::personality(PER_LINUX) < 0) {
    return errno;
  }
  ::umask(defaults.umask);
  return 0;
}

int join_own_session_keyring() {
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0) {
    return 0;
  }
  return errno == EPERM || errno == ENOSYS ? 0 : errno;
}

}  // namespace common

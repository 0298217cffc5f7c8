/*
 * Builds the environment for the archive's tar and bzip2, and probes what this process may use.
 * The two with_ functions take a list of "NAME=value" entries by value and return it changed, so
 * they can be chained; threads_can_start and usable_cores supply the facts for deciding on
 * parallel compression.
 */
#include "pcapcycle/archive_environment.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "common/identity.h"

namespace pcapcycle {

std::vector<std::string> with_tar_following_links(std::vector<std::string> environment) {
  // Removes duplicates as well, so that the entry added below is the only one.
  std::erase_if(environment,
                [](const std::string& entry) { return entry.starts_with("TAR_OPTIONS="); });
  environment.emplace_back("TAR_OPTIONS=--dereference");
  return environment;
}

std::vector<std::string> with_parallel_bzip2(std::vector<std::string> environment,
                                             std::string_view dir, std::optional<int> cores) {
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("LBZIP2="); });
  const auto path =
      std::find_if(environment.begin(), environment.end(),
                   [](const std::string& entry) { return entry.starts_with("PATH="); });
  // Skips the five characters of "PATH=".
  const std::string_view login_path = std::string_view(common::kLoginPath).substr(5);
  const std::string rest = path != environment.end() ? path->substr(5) : std::string(login_path);
  // No colon after `dir` when the rest is empty: an empty PATH element means the current
  // directory.
  std::string first = "PATH=" + std::string(dir) + (rest.empty() ? "" : ":" + rest);
  if (path != environment.end()) {
    *path = std::move(first);
  } else {
    environment.push_back(std::move(first));
  }
  if (cores) {
    environment.push_back("LBZIP2=-n " + std::to_string(*cores));
  }
  return environment;
}

// Finds out by trying: starts a thread that returns at once, and joins it.
bool threads_can_start() {
  pthread_t thread{};
  if (::pthread_create(
          &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) {
    return false;
  }
  ::pthread_join(thread, nullptr);
  return true;
}

std::optional<int> usable_cores() {
  // A host may have more cores than a cpu_set_t holds: the kernel answers
  // EINVAL to a set smaller than its own.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 22U); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                               [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) {
      return std::nullopt;
    }
    // The size in bytes, rounded up to whole words, which can cover more than `cpus`.
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      return CPU_COUNT_S(size, set.get());
    }
    // Only EINVAL can mean a set too small; a larger one would not cure another error.
    if (errno != EINVAL) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace pcapcycle

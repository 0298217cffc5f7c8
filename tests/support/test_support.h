#pragma once

// Helpers shared by the unit tests; not part of either program.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "seccomp_filter.h"

// In a test's body: skips the test unless it runs as root. A macro, since
// GTEST_SKIP leaves only the function it is written in.
#define SKIP_UNLESS_ROOT(why)                  \
  do {                                         \
    if (::geteuid() != 0) {                    \
      GTEST_SKIP() << "needs root, " << (why); \
    }                                          \
  } while (false)

namespace test_support {

// A fresh directory under /tmp named after the running test suite, such as
// /tmp/AlarmFileTest.Xa81Qz, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string suite = test != nullptr ? test->test_suite_name() : "unit_test";
    // Parameterised suites are named "Table/Suite": keep the name one component.
    std::replace(suite.begin(), suite.end(), '/', '_');
    std::string pattern = (std::filesystem::temp_directory_path() / (suite + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    }
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Whether this process has a descriptor open on `path`.
inline bool has_open_descriptor_on(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) {
      return true;
    }
  }
  return false;
}

// Runs `body` in a child process and tells whether it returned true, so that
// a test can spoil the process state (signals, descriptors, standard
// streams) as a careless launcher would, without touching the test
// runner's own. A child still running after a minute (what it tests hangs)
// is killed, and counts as false.
template <typename Body>
bool in_child_process(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(body() ? 0 : 1);
  }
  if (child < 0) {
    return false;
  }
  const auto kill_at = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool killed = false;
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 || (reaped < 0 && errno == EINTR)) {
    const auto now = std::chrono::steady_clock::now();
    if (!killed && now >= kill_at) {
      ::kill(child, SIGKILL);
      ADD_FAILURE() << "the child process did not end within a minute";
      killed = true;
    } else if (killed && now >= kill_at + std::chrono::seconds(10)) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !killed && reaped == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Leaves a Unix socket at `path`: bound, then closed, the name stays.
inline void make_socket_file(const std::string& path) {
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  static_cast<void>(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
  ::close(sock);
}

}  // namespace test_support

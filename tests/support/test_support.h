#pragma once

// Helpers shared by the unit tests; not part of either program.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// In a test's body: skips the test unless it runs as root. A macro, since
// GTEST_SKIP leaves only the function it is written in.
#define SKIP_UNLESS_ROOT(why)                            \
  do {                                                   \
    if (::geteuid() != 0) {                              \
      GTEST_SKIP() << "needs root, " << (why);           \
    }                                                    \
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
// runner's own.
template <typename Body>
bool in_child_process(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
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

// From now on every `syscall_number` of this process and its children fails
// with `error`, as under a container's seccomp profile. For good: call it in
// a child process (in_child_process).
inline bool refuse_system_call(int syscall_number, int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(syscall_number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{sizeof(filter) / sizeof(filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace test_support

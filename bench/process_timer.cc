// process_timer: the wall-clock cost of whole processes, side by side.
//
//   process_timer RUNS LABEL SETUP COMMAND [LABEL SETUP COMMAND ...]
//
// Runs every case RUNS times, round robin so that drift in the machine's
// load touches all cases alike. SETUP is a shell line run untimed before each
// timed run (empty for none); COMMAND is split on blanks and started
// directly, with standard output on /dev/null. Prints one line per case:
// label, median, 10th and 90th percentile in microseconds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Case {
  std::string label;
  std::string setup;
  std::vector<std::string> argv;
  std::vector<double> micros;
};

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

// Starts argv with stdout on /dev/null and waits; returns the wait status.
int spawn_and_wait(std::vector<std::string> argv) {
  std::vector<char*> raw(argv.size() + 1, nullptr);
  std::transform(argv.begin(), argv.end(), raw.begin(),
                 [](std::string& arg) { return arg.data(); });
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int failed = posix_spawnp(&child, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    return -1;
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 0;
  const char* runs_end = argv[1] == nullptr ? nullptr : argv[1] + std::strlen(argv[1]);
  if (argc < 5 || (argc - 2) % 3 != 0 || std::from_chars(argv[1], runs_end, runs).ptr != runs_end ||
      runs < 1) {
    std::cerr << "usage: process_timer RUNS LABEL SETUP COMMAND [LABEL SETUP COMMAND ...]\n";
    return 2;
  }
  std::vector<Case> cases;
  for (int i = 2; i + 2 < argc; i += 3) {
    cases.push_back({argv[i], argv[i + 1], split(argv[i + 2]), {}});
  }
  for (int run = 0; run < runs; ++run) {
    for (Case& c : cases) {
      if (!c.setup.empty() && spawn_and_wait({"/bin/sh", "-c", c.setup}) != 0) {
        std::cerr << "process_timer: setup of '" << c.label << "' failed\n";
        return 1;
      }
      const auto start = std::chrono::steady_clock::now();
      const int status = spawn_and_wait(c.argv);
      const auto end = std::chrono::steady_clock::now();
      if (status == -1) {
        std::cerr << "process_timer: cannot start '" << c.argv[0] << "'\n";
        return 1;
      }
      c.micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  for (const Case& c : cases) {
    std::cout << c.label << std::fixed << std::setprecision(0) << '\t' << percentile(c.micros, 0.5)
              << '\t' << percentile(c.micros, 0.1) << '\t' << percentile(c.micros, 0.9) << '\n';
  }
  return 0;
}

// pcapcycle: twelve hours of captures, archived, removed and pruned; see pcapcycle(8).
#include <unistd.h>

#include <chrono>
#include <span>

#include "common/command.h"
#include "common/program.h"
#include "common/timestamp.h"
#include "pcapcycle/recorder.h"
#include "pcapcycle/recorder_tree.h"

namespace {

constexpr common::About kAbout{
    .name = "pcapcycle",
    .version = PORTAL_MAINTENANCE_VERSION,
    .summary =
        "Twelve one-hour captures of all traffic, then one archive of them, their\n"
        "removal and the prune of old archives.",
};

}  // namespace

int main(int argc, char** argv) {
  common::Program program = common::set_up_process(kAbout.name);
  if (const auto status = common::answer_command_line(
          kAbout, std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)),
          program.console, ::geteuid() == 0)) {
    return *status;
  }
  pcapcycle::PinnedTree tree;

  const pcapcycle::RecorderWorld world{
      .clock = common::system_clock_seconds,
      .now = std::chrono::steady_clock::now,
      // A stop ends the command in progress at once, its session and all:
      // a capture's file is then closed, and nothing more starts.
      .run =
          [&program](const std::string& line, const pcapcycle::Rights& rights) {
            return common::run_command(
                line,
                {.identity = rights.user, .keep_net_raw = rights.capture, .stops = &program.stops});
          },
      .console = program.console,
      .files = tree,
      .stop_signal = [&program] { return program.stops.take_pending(); },
      .pause = [&program] { return !program.stops.stop_within(std::chrono::milliseconds(250)); },
  };
  return pcapcycle::run_recorder(pcapcycle::kRecorderPlan, world);
}

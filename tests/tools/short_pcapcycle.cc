// short_pcapcycle: pcapcycle as built, its paths and locks too, but with
// three captures of four seconds each ("timeout 4 tcpdump ...") and a margin
// of two seconds past them, the archive's time limit twelve seconds, the
// removal's and the prune's two, and two seconds for each of the run's own
// acts in the tree, so that the end-to-end tests can see a capture's own
// length, the run's deadlines and a held act within seconds.
// SHORT_CAPTURE_SECONDS, if set to a number of seconds (1 to 3600), is each
// capture's length instead: a case that ends each capture itself gives them
// one that only a hang reaches, so that none ends on its own first however
// busy the machine.
// Takes no arguments; not installed.
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/program.h"
#include "pcapcycle/host_world.h"
#include "pcapcycle/recorder.h"

namespace {

// The capture length SHORT_CAPTURE_SECONDS asks for, or four seconds.
int capture_seconds_asked() {
  const char* text = std::getenv("SHORT_CAPTURE_SECONDS");  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr) {
    return 4;
  }
  const std::string_view digits(text);
  int seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (error != std::errc() || end != digits.data() + digits.size() || seconds < 1 ||
      seconds > 3600) {
    return 4;
  }
  return seconds;
}

}  // namespace

int main() {
  const int capture_seconds = capture_seconds_asked();
  common::Program program = common::set_up_process("pcapcycle");
  pcapcycle::RecorderPlan plan = pcapcycle::kRecorderPlan;
  plan.captures = 3;
  plan.capture_seconds = capture_seconds;
  plan.capture_margin_seconds = 2;
  plan.archive_limit_seconds = 12;
  plan.removal_limit_seconds = 2;
  plan.prune_limit_seconds = 2;
  plan.tree_deadlines = {.walk_ms = 2000, .look_ms = 2000, .flush_ms = 2000, .remove_ms = 2000};
  return pcapcycle::record_on_host(plan, program.console, program.stops);
}

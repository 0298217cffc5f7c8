#include "pidwarden/services.h"

#include <gtest/gtest.h>

#include <string>

namespace pidwarden {
namespace {

struct ConsoleCase {
  int id;
  const char* name;
  std::size_t hyphens;
};

class ConsoleLine : public ::testing::TestWithParam<ConsoleCase> {};

// name, " service restart at ", hyphens up to 74 characters, a blank, the
// time stamp from column 76, a blank and a line feed.
TEST_P(ConsoleLine, LinesUpTheTimeStampInColumn76) {
  const ConsoleCase& c = GetParam();
  const WatchedService& service = kWatchedServices.at(static_cast<std::size_t>(c.id - 1));
  ASSERT_EQ(service.id, c.id);
  const std::string expected =
      std::string(c.name) + " service restart at " + std::string(c.hyphens, '-') + " 1700000000 \n";
  const std::string line = console_line(service, 1700000000);
  EXPECT_EQ(line, expected);
  EXPECT_EQ(line.find("1700000000"), 75U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleLine,
    ::testing::Values(ConsoleCase{1, "corvane", 47}, ConsoleCase{2, "corvaneFast", 43},
                      ConsoleCase{3, "influxdb", 46}, ConsoleCase{4, "grafana-server", 40},
                      ConsoleCase{5, "mysql", 49}),
    [](const auto& info) { return "service" + std::to_string(info.param.id); });

TEST(ConsoleLine, KeepsTheWholeTimeStampAfter2038) {
  EXPECT_EQ(console_line(kWatchedServices[4], 4102444800).substr(75), "4102444800 \n");
}

TEST(WatchedServices, GrafanaIsStartedAsGrafanaServerButReportedAsGrafana) {
  const WatchedService& grafana = kWatchedServices[3];
  EXPECT_EQ(grafana.channel, "GRAFANA_RESTART");
  EXPECT_EQ(grafana.start_command, "service grafana-server start");
  EXPECT_EQ(grafana.pid_file, "/var/run/grafana-server.pid");
}

}  // namespace
}  // namespace pidwarden

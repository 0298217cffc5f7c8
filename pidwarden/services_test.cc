/*
 * Checks the service table against console lines built from a bare name and the column rule, so a
 * pattern with one hyphen too many or too few fails. The parameterised cases reach their row by
 * id, while the plain tests take a row by index.
 */
#include "pidwarden/services.h"

#include <gtest/gtest.h>

#include <string>

namespace pidwarden {
namespace {

struct ConsoleCase {
  int id;
  const char* name;
};

class ConsoleLine : public ::testing::TestWithParam<ConsoleCase> {};

// The time stamp begins in column 76: the name, " service restart at ",
// then hyphens up to column 74, a blank in column 75; after the time stamp
// a blank and a line feed.
constexpr std::size_t kTimeStampColumn = 76;

TEST_P(ConsoleLine, LinesUpTheTimeStampInColumn76) {
  const ConsoleCase& c = GetParam();
  // Ids count from 1 and the array from 0; the assertion below stops the case if the table's order
  // and its ids part ways.
  const WatchedService& service = kWatchedServices.at(static_cast<std::size_t>(c.id - 1));
  ASSERT_EQ(service.id, c.id);
  const std::string lead = std::string(c.name) + " service restart at ";
  // For "corvane" the lead is 7 + 20 = 27 characters, which leaves 76 - 2 - 27 = 47 hyphens.
  const std::size_t hyphens = kTimeStampColumn - 2 - lead.size();
  const std::string expected = lead + std::string(hyphens, '-') + " 1700000000 \n";
  const std::string line = console_line(service, 1700000000);
  EXPECT_EQ(line, expected);
  EXPECT_EQ(line.find("1700000000") + 1, kTimeStampColumn);
}

INSTANTIATE_TEST_SUITE_P(Table, ConsoleLine,
                         ::testing::Values(ConsoleCase{1, "corvane"}, ConsoleCase{2, "corvaneFast"},
                                           ConsoleCase{3, "influxdb"},
                                           ConsoleCase{4, "grafana-server"},
                                           ConsoleCase{5, "mysql"}),
                         [](const auto& info) {
                           return "service" + std::to_string(info.param.id);
                         });

TEST(ConsoleLine, KeepsTheWholeTimeStampAfter2038) {
  // 4102444800 is above 2147483647, so a time stamp narrowed to a signed 32-bit integer would not
  // print these digits.
  EXPECT_EQ(console_line(kWatchedServices[4], 4102444800).substr(kTimeStampColumn - 1),
            "4102444800 \n");
}

TEST(WatchedServices, GrafanaIsStartedAsGrafanaServerButReportedAsGrafana) {
  const WatchedService& grafana = kWatchedServices[3];
  EXPECT_EQ(grafana.channel, "GRAFANA_RESTART");
  EXPECT_EQ(grafana.start_command, "service grafana-server start");
  EXPECT_EQ(grafana.pid_file, "/var/run/grafana-server.pid");
}

}  // namespace
}  // namespace pidwarden

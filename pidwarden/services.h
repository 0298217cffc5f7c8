#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/timestamp.h"

namespace pidwarden {

// One watched service. `console_pattern` is printed when the service is
// started, with "%d" standing for the time stamp.
struct WatchedService {
  int id;
  std::string_view name;  // as `service` and the console line know it
  std::string_view pid_file;
  std::string_view channel;
  std::string_view console_pattern;
  std::string_view start_command;
};

// The five watched services, in the order a pass handles them. The hyphens
// bring every console line to 74 characters, so the time stamps line up in
// column 76.
inline constexpr std::array<WatchedService, 5> kWatchedServices{{
    {1, "corvane", "/var/run/corvane.pid", "CORVANE_RESTART",
     "corvane service restart at ----------------------------------------------- %d \n",
     "service corvane start"},
    {2, "corvaneFast", "/var/run/corvaneFast.pid", "CORVANEFAST_RESTART",
     "corvaneFast service restart at ------------------------------------------- %d \n",
     "service corvaneFast start"},
    {3, "influxdb", "/var/run/influxdb/influxd.pid", "INFLUXDB_RESTART",
     "influxdb service restart at ---------------------------------------------- %d \n",
     "service influxdb start"},
    {4, "grafana-server", "/var/run/grafana-server.pid", "GRAFANA_RESTART",
     "grafana-server service restart at ---------------------------------------- %d \n",
     "service grafana-server start"},
    {5, "mysql", "/var/run/mysqld/mysqld.pid", "MYSQL_RESTART",
     "mysql service restart at ------------------------------------------------- %d \n",
     "service mysql start"},
}};

// The console line for a start of `service` at time `ts`.
std::string console_line(const WatchedService& service, common::Timestamp ts);

}  // namespace pidwarden

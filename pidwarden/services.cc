/*
 * Puts the time stamp, in decimal, where a service's console pattern has "%d".
 */
#include "pidwarden/services.h"

#include "common/text.h"

namespace pidwarden {

std::string console_line(const WatchedService& service, common::Timestamp ts) {
  return common::fill(service.console_pattern, "%d", std::to_string(ts));
}

}  // namespace pidwarden

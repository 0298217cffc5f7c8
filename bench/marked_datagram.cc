/*
 * Puts a mark at the start of a payload and finds it again in captured bytes. put_le64 and
 * get_le64 mirror each other and work by shifts, so the byte layout does not depend on the host's
 * own order.
 */
#include "bench/marked_datagram.h"

#include <algorithm>
#include <cstring>

namespace bench {

namespace {

void put_le64(unsigned char* out, std::uint64_t value) {
  for (int byte = 0; byte < 8; ++byte) {
    out[byte] = static_cast<unsigned char>(value >> (8 * byte));
  }
}

std::uint64_t get_le64(const unsigned char* in) {
  std::uint64_t value = 0;
  for (int byte = 7; byte >= 0; --byte) {
    value = (value << 8) | in[byte];
  }
  return value;
}

}  // namespace

void write_mark(std::span<unsigned char> payload, const Mark& mark) {
  std::memcpy(payload.data(), kMarker.data(), kMarker.size());
  put_le64(payload.data() + kMarker.size(), mark.seq);
  put_le64(payload.data() + kMarker.size() + 8, static_cast<std::uint64_t>(mark.sent_ns));
}

std::optional<Mark> find_mark(std::span<const unsigned char> packet) {
  const auto found = std::search(
      packet.begin(), packet.end(), kMarker.begin(), kMarker.end(),
      [](unsigned char byte, char marker) { return byte == static_cast<unsigned char>(marker); });
  // A marker too near the packet's end counts as no mark: with 31 of the 32 bytes there, reading
  // sent_ns would run one byte past the span.
  if (found == packet.end() ||
      static_cast<std::size_t>(packet.end() - found) < kMarkedHeaderBytes) {
    return std::nullopt;
  }
  const unsigned char* fields = &*found + kMarker.size();
  return Mark{get_le64(fields), static_cast<std::int64_t>(get_le64(fields + 8))};
}

}  // namespace bench

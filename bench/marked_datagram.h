#pragma once

// The payload that udp_pacer sends and pcap_marks looks for: a marker, the
// sequence number and the send time, then filler up to the datagram's size.
// Captures made with `-i any` put a link-layer header of their own in front
// of the IP header, so readers find the marker by searching the packet's
// bytes instead of counting header lengths.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bench {

inline constexpr std::string_view kMarker = "pcapcycle-bench:";
// Marker, sequence number, send time (both little-endian 64-bit).
inline constexpr std::size_t kMarkedHeaderBytes = kMarker.size() + 8 + 8;

struct Mark {
  std::uint64_t seq = 0;
  // CLOCK_REALTIME at the sender, in nanoseconds since the epoch, so that it
  // compares with the times `date +%s.%N` logs around each capture.
  std::int64_t sent_ns = 0;
};

// Writes the marker, seq and sent_ns to the start of payload, which must hold
// at least kMarkedHeaderBytes.
void write_mark(std::span<unsigned char> payload, const Mark& mark);

// The first mark in a captured packet's bytes, if a whole one is there.
std::optional<Mark> find_mark(std::span<const unsigned char> packet);

}  // namespace bench

#pragma once

// Reads classic pcap files, as tcpdump -w writes them: the 24-byte file
// header (microsecond or nanosecond time stamps, either byte order), then
// records of a 16-byte header and the captured bytes. pcapng is not read.

#include <cstdint>
#include <functional>
#include <istream>
#include <span>
#include <string>

namespace bench {

struct PcapPacket {
  std::int64_t ts_ns = 0;
  std::span<const unsigned char> bytes;
};

struct PcapReadResult {
  std::uint64_t packets = 0;
  // A record cut short at the end, as a capture stopped mid-write leaves:
  // the records before it are still good.
  bool truncated = false;
  // Not a classic pcap file, or a record that cannot be one; empty if fine.
  std::string error;
};

using PacketSink = std::function<void(const PcapPacket& packet)>;

// Hands every record of `in` to `sink`, in file order.
PcapReadResult read_pcap(std::istream& in, const PacketSink& sink);

}  // namespace bench

// pcap_marks: the marked datagrams in classic pcap files, one line each.
//
//   pcap_marks FILE...
//
// Prints, for every packet that holds udp_pacer's mark, a line
//   FILE_NUMBER  CAPTURE_TIME  SEQUENCE  SEND_TIME
// with FILE_NUMBER counting the arguments from 1 and both times in seconds
// since the epoch, to the nanosecond. Packets without a mark are skipped.
// Exits 1 if a file cannot be read as classic pcap; a record cut short at
// a file's end is reported on standard error and ends that file only.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/marked_datagram.h"
#include "bench/pcap_reader.h"

namespace {

// Seconds with nine decimals, from integers: a double would lose the last
// digits of a time near 1.8e9 seconds.
std::string seconds_text(std::int64_t ns) {
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  std::string fraction = std::to_string(ns % kNsPerSecond);
  fraction.insert(0, 9 - fraction.size(), '0');
  return std::to_string(ns / kNsPerSecond) + "." + fraction;
}

bool print_marks(int file_number, const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "pcap_marks: " << path << ": cannot open\n";
    return false;
  }
  const bench::PcapReadResult result = bench::read_pcap(in, [&](const bench::PcapPacket& packet) {
    if (const auto mark = bench::find_mark(packet.bytes)) {
      std::cout << file_number << ' ' << seconds_text(packet.ts_ns) << ' ' << mark->seq << ' '
                << seconds_text(mark->sent_ns) << '\n';
    }
  });
  if (!result.error.empty()) {
    std::cerr << "pcap_marks: " << path << ": " << result.error << '\n';
    return false;
  }
  if (result.truncated) {
    std::cerr << "pcap_marks: " << path << ": last record cut short after " << result.packets
              << " packets\n";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: pcap_marks FILE...\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  bool all_read = true;
  for (int i = 1; i < argc; ++i) {
    all_read = print_marks(i, argv[i]) && all_read;
  }
  std::cout.flush();
  return all_read && std::cout ? 0 : 1;
}

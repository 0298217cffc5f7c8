#pragma once

#include <sys/types.h>

#include <cstdint>

namespace pcapcycle {

// How a capture file ends. tcpdump writes its file through a buffer, a
// block at a time, and at its end (SIGTERM from timeout) writes out what is
// left: a capture that ran its course ends on a whole record. After a write
// that fails (a full disk, even for a moment) libpcap writes nothing more,
// so the file then stops where the last whole block did, part-way through a
// record but for chance.
struct PcapEnd {
  enum class Kind {
    kWhole,        // the header and whole records to the last byte
    kNoPacket,     // the header alone
    kCutInHeader,  // shorter than the file header
    kCutInRecord,  // the last record is not whole
    kNotPcap,      // the header is not pcap's
    kUnreadable,   // a read failed: `error`
  };
  Kind kind = Kind::kWhole;
  std::uint64_t records = 0;  // whole records before the end
  off_t cut_at = 0;           // with kCutInRecord: where the last record begins
  int error = 0;
};

// Reads the file at `fd` from its start to its end, record header by record
// header: each capture once, so a 300 MB hour costs about what reading it
// from the page cache does.
PcapEnd read_pcap_end(int fd);

}  // namespace pcapcycle

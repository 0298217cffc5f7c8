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
    kWhole,        // its last bytes are a whole record
    kNoPacket,     // the header alone
    kCutInHeader,  // shorter than the file header
    kCutInRecord,  // the last record is not whole
    kNotPcap,      // the header is not pcap's
    kUnreadable,   // a read failed: `error`
  };
  Kind kind = Kind::kWhole;
  int error = 0;
};

// When the packets of a capture can have been taken, in seconds since the
// epoch: what a record's time stamp must lie within.
struct CaptureTimes {
  std::int64_t earliest;
  std::int64_t latest;
};

// Tells from the file's header and its last bytes alone whether it ends on
// a whole record: whether, in the last 16 bytes and 256 KiB (the largest
// packet tcpdump takes, 262144 bytes, and its record header), a record
// header begins whose record ends exactly at the end of the file, with a
// time stamp within `times` and a length no packet exceeds. So a fixed
// amount is read, however large the file is (its owner may grow it into a
// hole of a petabyte). A record header that the end of a cut file happens
// to hold inside a packet's bytes, time stamp and length and all, would
// pass, as would a write that failed just where a record ended.
PcapEnd read_pcap_end(int fd, CaptureTimes times);

}  // namespace pcapcycle

/*
 * Checks read_pcap and find_mark with two tables of cases, each run through one parameterised
 * test. PcapBytes builds the input files in memory, including damaged ones, and an istringstream
 * feeds them to the reader. The mark cases build their packets with write_mark itself, so they
 * show that writing and finding agree with each other, not that the layout has particular bytes.
 */
#include "bench/pcap_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bench/marked_datagram.h"

namespace bench {
namespace {

constexpr std::uint32_t kMicroseconds = 0xa1b2c3d4;
constexpr std::uint32_t kNanoseconds = 0xa1b23c4d;

// Builds pcap files byte by byte, in either byte order.
class PcapBytes {
 public:
  // Writes the 24 bytes of a file header: 4 of magic, 16 of zeros and 4 of link type. The magic
  // goes out in the chosen byte order too, which is how the reader learns that order.
  PcapBytes(std::uint32_t magic, bool big_endian) : big_endian_(big_endian) {
    u32(magic);
    // Version, time zone, accuracy and snapshot length: the reader needs none.
    text_.append(16, '\0');
    u32(276);  // LINKTYPE_LINUX_SLL2
  }

  PcapBytes& record(std::uint32_t seconds, std::uint32_t fraction, const std::string& bytes) {
    return header(seconds, fraction, static_cast<std::uint32_t>(bytes.size())).raw(bytes);
  }
  // Takes the length apart from the data, so that a case can claim more than it then adds with
  // raw(). The value is written twice, as captured and as original length.
  PcapBytes& header(std::uint32_t seconds, std::uint32_t fraction, std::uint32_t length) {
    u32(seconds);
    u32(fraction);
    u32(length);
    u32(length);
    return *this;
  }
  PcapBytes& raw(const std::string& bytes) {
    text_ += bytes;
    return *this;
  }
  [[nodiscard]] std::string str() const { return text_; }

 private:
  void u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      // For 0xa1b2c3d4 the first byte out is a1 (shift 24) in big-endian order and d4 (shift 0) in
      // little-endian order.
      const int shift = 8 * (big_endian_ ? 3 - i : i);
      text_ += static_cast<char>((value >> static_cast<unsigned>(shift)) & 0xffU);
    }
  }

  bool big_endian_;
  std::string text_;
};

struct Seen {
  std::int64_t ts_ns;
  // A copy, because the span in PcapPacket points into a buffer that the reader overwrites with
  // the next record.
  std::string bytes;
  bool operator==(const Seen&) const = default;
};

struct ReadCase {
  const char* name;
  std::string file;
  std::vector<Seen> packets;
  bool truncated;
  bool error;
};

class ReadPcap : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadPcap, HandsOverEveryWholeRecordWithItsTimeInNanoseconds) {
  std::istringstream in(GetParam().file);
  std::vector<Seen> seen;
  const PcapReadResult result = read_pcap(in, [&](const PcapPacket& packet) {
    seen.push_back({packet.ts_ns, std::string(packet.bytes.begin(), packet.bytes.end())});
  });
  EXPECT_EQ(seen, GetParam().packets);
  EXPECT_EQ(result.packets, GetParam().packets.size());
  EXPECT_EQ(result.truncated, GetParam().truncated);
  // Only whether there is an error is compared; its text is printed when the check fails, so
  // rewording a message breaks no case.
  EXPECT_EQ(!result.error.empty(), GetParam().error) << result.error;
}

// Some cases rest on exact sizes. In record_cut_short the second header claims 10 bytes and 4
// follow; in record_header_cut_short 5 of 16 header bytes are there. Both set truncated and keep
// the first record. The pcapng magic reads the same in either byte order, so neither try matches.
// The four-byte file holds a valid magic but not the other 20 header bytes. The length 0x7fffffff
// is above the reader's 16 MiB limit, so it is an error and not a truncation.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadPcap,
    ::testing::Values(
        ReadCase{"microseconds_little_endian",
                 PcapBytes(kMicroseconds, false)
                     .record(1700000000, 250000, "ab")
                     .record(1700000001, 1, "c")
                     .str(),
                 {{1700000000'250000000, "ab"}, {1700000001'000001000, "c"}},
                 false,
                 false},
        ReadCase{"nanoseconds_big_endian",
                 PcapBytes(kNanoseconds, true).record(1700000000, 123456789, "xyz").str(),
                 {{1700000000'123456789, "xyz"}},
                 false,
                 false},
        ReadCase{"microseconds_big_endian",
                 PcapBytes(kMicroseconds, true).record(2, 999999, "").str(),
                 {{2'999999000, ""}},
                 false,
                 false},
        ReadCase{"header_only", PcapBytes(kMicroseconds, false).str(), {}, false, false},
        ReadCase{"record_cut_short",
                 PcapBytes(kMicroseconds, false)
                     .record(5, 0, "whole")
                     .header(6, 0, 10)
                     .raw("half")
                     .str(),
                 {{5'000000000, "whole"}},
                 true,
                 false},
        ReadCase{"record_header_cut_short",
                 PcapBytes(kNanoseconds, false).record(5, 7, "one").raw("12345").str(),
                 {{5'000000007, "one"}},
                 true,
                 false},
        ReadCase{"pcapng", PcapBytes(0x0a0d0d0a, false).str(), {}, false, true},
        ReadCase{"shorter_than_a_file_header", std::string("\xd4\xc3\xb2\xa1", 4), {}, false, true},
        ReadCase{"damaged_record_length",
                 PcapBytes(kMicroseconds, false).header(1, 0, 0x7fffffff).str(),
                 {},
                 false,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// A captured datagram: link-layer, IP and UDP headers (44 bytes with the
// cooked v2 header of `-i any`), then the payload.
std::string packet_with(const std::string& payload) { return std::string(44, '\x45') + payload; }

// The size must be at least kMarkedHeaderBytes, since write_mark does not check it. At 32 the mark
// fills the payload and no filler is left.
std::string marked_payload(const Mark& mark, std::size_t size) {
  std::string payload(size, '\x5a');
  write_mark(std::span(reinterpret_cast<unsigned char*>(payload.data()), payload.size()), mark);
  return payload;
}

struct MarkCase {
  const char* name;
  std::string packet;
  std::optional<Mark> mark;
};

class FindMark : public ::testing::TestWithParam<MarkCase> {};

TEST_P(FindMark, ReadsTheWholeFirstMarkWhereverItStarts) {
  const std::string& packet = GetParam().packet;
  const auto found =
      find_mark(std::span(reinterpret_cast<const unsigned char*>(packet.data()), packet.size()));
  // Has to be an ASSERT: if a mark were found where none is expected, going on would dereference
  // the empty optional of the case.
  ASSERT_EQ(found.has_value(), GetParam().mark.has_value());
  if (found) {
    EXPECT_EQ(found->seq, GetParam().mark->seq);
    EXPECT_EQ(found->sent_ns, GetParam().mark->sent_ns);
  }
}

// Every byte of seq differs, so a swapped or shifted byte changes the value that is read back.
const Mark kLate{0x0102030405060708ULL, 1797586806'123456789};

// The cut case keeps 31 bytes of the mark, one too few, and marker_only keeps just the 16 of the
// marker; both must give no mark, although the search itself succeeds.
INSTANTIATE_TEST_SUITE_P(
    Table, FindMark,
    ::testing::Values(MarkCase{"after_the_headers", packet_with(marked_payload(kLate, 32)), kLate},
                      MarkCase{"at_the_start", marked_payload({7, 42}, 60000), Mark{7, 42}},
                      MarkCase{"first_of_two",
                               marked_payload({1, 2}, 32) + marked_payload({3, 4}, 32), Mark{1, 2}},
                      MarkCase{"none", packet_with(std::string(32, 'p')), std::nullopt},
                      MarkCase{
                          "cut_by_the_snapshot_length",
                          packet_with(marked_payload(kLate, 32).substr(0, kMarkedHeaderBytes - 1)),
                          std::nullopt},
                      MarkCase{"marker_only", packet_with(std::string(kMarker)), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench

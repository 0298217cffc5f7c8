#include "pcapcycle/pcap_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/unique_fd.h"
#include "test_support.h"

namespace pcapcycle {
namespace {

// A pcap file as bytes, written by hand: the 24-byte header (magic,
// version 2.4, zone, accuracy, snap length, link type), then records of a
// 16-byte header (seconds, fraction, captured length, original length) and
// the captured bytes.
class PcapBytes {
 public:
  explicit PcapBytes(std::uint32_t magic = 0xa1b2c3d4, bool big_endian = false)
      : big_endian_(big_endian) {
    word(magic);
    half(2);
    half(4);
    word(0);
    word(0);
    word(262144);
    word(276);  // LINUX_SLL2
  }
  PcapBytes& record(std::uint32_t length) {
    word(1797586806);
    word(500000);
    word(length);
    word(length);
    bytes_.append(length, 'p');
    return *this;
  }
  PcapBytes& cut(std::size_t bytes) {
    bytes_.resize(bytes_.size() - bytes);
    return *this;
  }
  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  void word(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      const int shift = big_endian_ ? 24 - 8 * i : 8 * i;
      bytes_ += static_cast<char>((value >> shift) & 0xffU);
    }
  }
  void half(std::uint16_t value) {
    for (int i = 0; i < 2; ++i) {
      const int shift = big_endian_ ? 8 - 8 * i : 8 * i;
      bytes_ += static_cast<char>((value >> shift) & 0xffU);
    }
  }
  bool big_endian_;
  std::string bytes_;
};

constexpr std::uint32_t kChunk = 1U << 20U;

struct EndCase {
  const char* name;
  std::string bytes;
  PcapEnd::Kind kind;
  std::uint64_t records;
  off_t cut_at;
};

class PcapEndOf : public ::testing::TestWithParam<EndCase> {};

TEST_P(PcapEndOf, TellsWhetherTheFileEndsOnAWholeRecord) {
  test_support::TempDir temp;
  const std::string path = temp.file("capture.pcap");
  test_support::write_file(path, GetParam().bytes);
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const PcapEnd end = read_pcap_end(fd.get());
  EXPECT_EQ(end.kind, GetParam().kind);
  EXPECT_EQ(end.records, GetParam().records);
  EXPECT_EQ(end.cut_at, GetParam().cut_at);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PcapEndOf,
    ::testing::Values(
        EndCase{"whole", PcapBytes().record(60).record(1514).bytes(), PcapEnd::Kind::kWhole, 2, 0},
        EndCase{"a_record_of_no_bytes", PcapBytes().record(0).bytes(), PcapEnd::Kind::kWhole, 1, 0},
        EndCase{"the_header_alone", PcapBytes().bytes(), PcapEnd::Kind::kNoPacket, 0, 0},
        EndCase{"empty", "", PcapEnd::Kind::kCutInHeader, 0, 0},
        EndCase{"cut_in_the_file_header", PcapBytes().cut(14).bytes(), PcapEnd::Kind::kCutInHeader,
                0, 0},
        EndCase{"cut_in_a_records_bytes", PcapBytes().record(60).record(1514).cut(1).bytes(),
                PcapEnd::Kind::kCutInRecord, 1, 24 + 16 + 60},
        EndCase{"cut_in_a_records_header", PcapBytes().record(60).record(60).cut(60 + 5).bytes(),
                PcapEnd::Kind::kCutInRecord, 1, 24 + 16 + 60},
        EndCase{"nanosecond_stamps", PcapBytes(0xa1b23c4d).record(60).bytes(),
                PcapEnd::Kind::kWhole, 1, 0},
        EndCase{"written_big_endian", PcapBytes(0xa1b2c3d4, true).record(60).record(300).bytes(),
                PcapEnd::Kind::kWhole, 2, 0},
        EndCase{"written_big_endian_and_cut",
                PcapBytes(0xa1b2c3d4, true).record(60).record(300).cut(299).bytes(),
                PcapEnd::Kind::kCutInRecord, 1, 24 + 16 + 60},
        EndCase{"not_pcap", std::string(100, 'x'), PcapEnd::Kind::kNotPcap, 0, 0},
        // Records and headers across the reads of a megabyte each.
        EndCase{"a_header_across_two_reads",
                PcapBytes().record(kChunk - 24 - 16 - 8).record(100).bytes(), PcapEnd::Kind::kWhole,
                2, 0},
        EndCase{"a_record_longer_than_a_read",
                PcapBytes().record(3 * kChunk / 2).record(10).bytes(), PcapEnd::Kind::kWhole, 2, 0},
        EndCase{"cut_after_a_record_longer_than_a_read",
                PcapBytes().record(3 * kChunk / 2).record(10).cut(3).bytes(),
                PcapEnd::Kind::kCutInRecord, 1, 24 + 16 + 3 * kChunk / 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcapEnd, SaysWhyAFileCannotBeRead) {
  test_support::TempDir temp;
  const common::UniqueFd dir(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const PcapEnd end = read_pcap_end(dir.get());
  EXPECT_EQ(end.kind, PcapEnd::Kind::kUnreadable);
  EXPECT_EQ(end.error, EISDIR);
}

}  // namespace
}  // namespace pcapcycle

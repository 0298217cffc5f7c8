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
  PcapBytes& record(std::uint32_t length, std::uint32_t seconds = 1797586806) {
    word(seconds);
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

// The records' time stamp, and the hour around it they must lie within.
constexpr std::uint32_t kTaken = 1797586806;
constexpr CaptureTimes kTimes{kTaken - 3600, kTaken + 3600};
constexpr std::uint32_t kLongest = 262144;

struct EndCase {
  const char* name;
  std::string bytes;
  PcapEnd::Kind kind;
};

class PcapEndOf : public ::testing::TestWithParam<EndCase> {};

TEST_P(PcapEndOf, TellsWhetherTheFileEndsOnAWholeRecord) {
  test_support::TempDir temp;
  const std::string path = temp.file("capture.pcap");
  test_support::write_file(path, GetParam().bytes);
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(read_pcap_end(fd.get(), kTimes).kind, GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PcapEndOf,
    ::testing::Values(
        EndCase{"whole", PcapBytes().record(60).record(1514).bytes(), PcapEnd::Kind::kWhole},
        EndCase{"a_record_of_no_bytes", PcapBytes().record(0).bytes(), PcapEnd::Kind::kWhole},
        EndCase{"the_header_alone", PcapBytes().bytes(), PcapEnd::Kind::kNoPacket},
        EndCase{"empty", "", PcapEnd::Kind::kCutInHeader},
        EndCase{"cut_in_the_file_header", PcapBytes().cut(14).bytes(), PcapEnd::Kind::kCutInHeader},
        EndCase{"cut_in_a_records_bytes", PcapBytes().record(60).record(1514).cut(1).bytes(),
                PcapEnd::Kind::kCutInRecord},
        EndCase{"cut_in_a_records_header", PcapBytes().record(60).record(60).cut(60 + 5).bytes(),
                PcapEnd::Kind::kCutInRecord},
        EndCase{"cut_in_the_first_records_header", PcapBytes().record(60).cut(70).bytes(),
                PcapEnd::Kind::kCutInRecord},
        EndCase{"nanosecond_stamps", PcapBytes(0xa1b23c4d).record(60).bytes(),
                PcapEnd::Kind::kWhole},
        EndCase{"written_big_endian", PcapBytes(0xa1b2c3d4, true).record(60).record(300).bytes(),
                PcapEnd::Kind::kWhole},
        EndCase{"written_big_endian_and_cut",
                PcapBytes(0xa1b2c3d4, true).record(60).record(300).cut(299).bytes(),
                PcapEnd::Kind::kCutInRecord},
        EndCase{"not_pcap", std::string(100, 'x'), PcapEnd::Kind::kNotPcap},
        // The longest packet tcpdump takes, whole or cut, and after it one of
        // every length up to its end.
        EndCase{"the_longest_record", PcapBytes().record(10).record(kLongest).bytes(),
                PcapEnd::Kind::kWhole},
        EndCase{"the_longest_record_cut", PcapBytes().record(10).record(kLongest).cut(1).bytes(),
                PcapEnd::Kind::kCutInRecord},
        EndCase{"a_short_record_after_the_longest", PcapBytes().record(kLongest).record(10).bytes(),
                PcapEnd::Kind::kWhole},
        // Longer than tcpdump takes: not a record of its.
        EndCase{"longer_than_any_packet", PcapBytes().record(kLongest + 1).bytes(),
                PcapEnd::Kind::kCutInRecord},
        // The owner's own record, stamped long after the capture: no whole end.
        EndCase{"a_record_stamped_outside_the_capture",
                PcapBytes().record(60).record(60, kTaken + 86400).bytes(),
                PcapEnd::Kind::kCutInRecord}),
    [](const auto& info) { return std::string(info.param.name); });

// Grown by its owner into a hole far beyond what a capture holds: only
// its header and last bytes are read, which end on no record.
TEST(PcapEnd, AFileGrownIntoAHoleIsJudgedFromItsEndAlone) {
  test_support::TempDir temp;
  const std::string path = temp.file("capture.pcap");
  test_support::write_file(path, PcapBytes().record(60).bytes());
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);  // a terabyte
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(read_pcap_end(fd.get(), kTimes).kind, PcapEnd::Kind::kCutInRecord);
}

TEST(PcapEnd, SaysWhyAFileCannotBeRead) {
  test_support::TempDir temp;
  const common::UniqueFd dir(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const PcapEnd end = read_pcap_end(dir.get(), kTimes);
  EXPECT_EQ(end.kind, PcapEnd::Kind::kUnreadable);
  EXPECT_EQ(end.error, EISDIR);
}

}  // namespace
}  // namespace pcapcycle

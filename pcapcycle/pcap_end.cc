#include "pcapcycle/pcap_end.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pcapcycle {

namespace {

constexpr std::size_t kFileHeader = 24;
constexpr std::size_t kRecordHeader = 16;
constexpr std::size_t kSnapLengthAt = 16;  // within the file header
// tcpdump's largest snapshot length (MAXIMUM_SNAPLEN): no record is longer.
constexpr std::uint32_t kLongestRecord = 262144;

// pcap's magic numbers, for microsecond and nanosecond time stamps, as
// written by a host of either byte order.
constexpr std::uint32_t kMicro = 0xa1b2c3d4;
constexpr std::uint32_t kNano = 0xa1b23c4d;

std::uint32_t as_written(const unsigned char* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

std::uint32_t swapped(std::uint32_t value) { return __builtin_bswap32(value); }

// Reads `size` bytes at `offset`, fewer only at the end; -1 on an error.
ssize_t read_at(int fd, unsigned char* buffer, std::size_t size, off_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t part = ::pread(fd, buffer + got, size - got, offset + static_cast<off_t>(got));
    if (part < 0 && errno == EINTR) {
      continue;
    }
    if (part < 0) {
      return -1;
    }
    if (part == 0) {
      break;
    }
    got += static_cast<std::size_t>(part);
  }
  return static_cast<ssize_t>(got);
}

// How the file writes its record headers.
struct Format {
  bool swap;
  std::uint32_t fractions;  // a second's: 10^6, or 10^9 for nanosecond stamps
  std::uint32_t longest;    // the longest record its snapshot length allows
  [[nodiscard]] std::uint32_t word(const unsigned char* bytes) const {
    const std::uint32_t value = as_written(bytes);
    return swap ? swapped(value) : value;
  }
};

// Whether a record header at `at` in `tail` (the file's last bytes) begins
// a record that ends exactly where the file does.
bool ends_the_file(const Format& format, const std::vector<unsigned char>& tail, std::size_t at,
                   CaptureTimes times) {
  const unsigned char* header = tail.data() + at;
  const std::uint32_t seconds = format.word(header);
  const std::uint32_t fraction = format.word(header + 4);
  const std::uint32_t length = format.word(header + 8);
  const std::uint32_t original = format.word(header + 12);
  return length <= format.longest && length <= original &&
         at + kRecordHeader + length == tail.size() && fraction < format.fractions &&
         static_cast<std::int64_t>(seconds) >= times.earliest &&
         static_cast<std::int64_t>(seconds) <= times.latest;
}

}  // namespace

PcapEnd read_pcap_end(int fd, CaptureTimes times) {
  struct stat info {};
  std::array<unsigned char, kFileHeader> header{};
  const ssize_t got = ::fstat(fd, &info) != 0 ? -1 : read_at(fd, header.data(), header.size(), 0);
  if (got < 0) {
    return {PcapEnd::Kind::kUnreadable, errno};
  }
  if (static_cast<std::size_t>(got) < kFileHeader) {
    return {PcapEnd::Kind::kCutInHeader, 0};
  }
  const std::uint32_t magic = as_written(header.data());
  if (magic != kMicro && magic != kNano && swapped(magic) != kMicro && swapped(magic) != kNano) {
    return {PcapEnd::Kind::kNotPcap, 0};
  }
  Format format{magic != kMicro && magic != kNano, 1'000'000, kLongestRecord};
  if (magic == kNano || swapped(magic) == kNano) {
    format.fractions = 1'000'000'000;
  }
  const std::uint32_t snap_length = format.word(header.data() + kSnapLengthAt);
  if (snap_length != 0) {
    format.longest = std::min(snap_length, kLongestRecord);
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size <= kFileHeader) {
    return {PcapEnd::Kind::kNoPacket, 0};
  }
  const std::size_t tail_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(size - kFileHeader, kRecordHeader + format.longest));
  std::vector<unsigned char> tail(tail_size);
  const ssize_t read = read_at(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail_size));
  if (read < 0) {
    return {PcapEnd::Kind::kUnreadable, errno};
  }
  tail.resize(static_cast<std::size_t>(read));  // shorter now, should it have shrunk
  for (std::size_t at = tail.size() >= kRecordHeader ? tail.size() - kRecordHeader + 1 : 0;
       at-- > 0;) {
    if (ends_the_file(format, tail, at, times)) {
      return {PcapEnd::Kind::kWhole, 0};
    }
  }
  return {PcapEnd::Kind::kCutInRecord, 0};
}

}  // namespace pcapcycle

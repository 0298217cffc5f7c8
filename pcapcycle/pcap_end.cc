#include "pcapcycle/pcap_end.h"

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
constexpr std::size_t kLengthAt = 8;  // incl_len, within a record header
constexpr std::size_t kChunk = 1U << 20U;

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

// Follows the records through the bytes as they come.
class RecordWalk {
 public:
  explicit RecordWalk(bool swap) : swap_(swap) {}

  void feed(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      if (left_in_record_ > 0) {
        const std::size_t skip =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_in_record_, size));
        left_in_record_ -= skip;
        data += skip;
        size -= skip;
        offset_ += static_cast<off_t>(skip);
        if (left_in_record_ == 0) {
          ++records_;
        }
        continue;
      }
      const std::size_t take = std::min(kRecordHeader - header_bytes_, size);
      if (header_bytes_ == 0) {
        record_start_ = offset_;
      }
      std::memcpy(header_.data() + header_bytes_, data, take);
      header_bytes_ += take;
      data += take;
      size -= take;
      offset_ += static_cast<off_t>(take);
      if (header_bytes_ == kRecordHeader) {
        header_bytes_ = 0;
        const std::uint32_t length = as_written(header_.data() + kLengthAt);
        left_in_record_ = swap_ ? swapped(length) : length;
        if (left_in_record_ == 0) {
          ++records_;
        }
      }
    }
  }

  [[nodiscard]] PcapEnd at_end() const {
    if (header_bytes_ != 0 || left_in_record_ != 0) {
      return {PcapEnd::Kind::kCutInRecord, records_, record_start_, 0};
    }
    return {records_ == 0 ? PcapEnd::Kind::kNoPacket : PcapEnd::Kind::kWhole, records_, 0, 0};
  }

  void start_at(off_t offset) { offset_ = offset; }

 private:
  bool swap_;
  std::array<unsigned char, kRecordHeader> header_{};
  std::size_t header_bytes_ = 0;
  std::uint64_t left_in_record_ = 0;
  std::uint64_t records_ = 0;
  off_t offset_ = 0;
  off_t record_start_ = 0;
};

// Reads up to `size` bytes, fewer only at the end; -1 on an error.
ssize_t read_fully(int fd, unsigned char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t part = ::read(fd, buffer + got, size - got);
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

}  // namespace

PcapEnd read_pcap_end(int fd) {
  std::array<unsigned char, kFileHeader> header{};
  const ssize_t got = read_fully(fd, header.data(), header.size());
  if (got < 0) {
    return {PcapEnd::Kind::kUnreadable, 0, 0, errno};
  }
  if (static_cast<std::size_t>(got) < kFileHeader) {
    return {PcapEnd::Kind::kCutInHeader, 0, 0, 0};
  }
  const std::uint32_t magic = as_written(header.data());
  if (magic != kMicro && magic != kNano && swapped(magic) != kMicro && swapped(magic) != kNano) {
    return {PcapEnd::Kind::kNotPcap, 0, 0, 0};
  }
  RecordWalk walk(magic != kMicro && magic != kNano);
  walk.start_at(static_cast<off_t>(kFileHeader));
  std::vector<unsigned char> chunk(kChunk);
  for (;;) {
    const ssize_t part = read_fully(fd, chunk.data(), chunk.size());
    if (part < 0) {
      return {PcapEnd::Kind::kUnreadable, 0, 0, errno};
    }
    if (part == 0) {
      return walk.at_end();
    }
    walk.feed(chunk.data(), static_cast<std::size_t>(part));
  }
}

}  // namespace pcapcycle

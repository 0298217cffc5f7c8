/*
 * Reads a classic pcap stream once, front to back, and hands over each whole record as soon as it
 * is read. The file header comes first, because the byte order and time unit found there decode
 * every later field. After that the loop ends at a record boundary, at a cut record or at an
 * impossible length, and the packets handed over before that stay counted.
 */
#include "bench/pcap_reader.h"

#include <array>
#include <vector>

namespace bench {

namespace {

constexpr std::uint32_t kMicrosecondMagic = 0xa1b2c3d4;
constexpr std::uint32_t kNanosecondMagic = 0xa1b23c4d;
constexpr std::size_t kFileHeaderBytes = 24;
constexpr std::size_t kRecordHeaderBytes = 16;
// Far above any snapshot length tcpdump uses (262144): a larger record
// length means the file is damaged, not that the packet was huge.
constexpr std::uint32_t kMaxRecordBytes = 16U << 20U;

// The bytes d4 c3 b2 a1 give 0xa1b2c3d4 when big_endian is false, as index 3 is then taken first.
std::uint32_t get_u32(const unsigned char* in, bool big_endian) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int byte = big_endian ? i : 3 - i;
    value = (value << 8U) | in[byte];
  }
  return value;
}

// How many bytes `in` gave, up to size.
std::size_t read_up_to(std::istream& in, unsigned char* out, std::size_t size) {
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount());
}

struct Format {
  bool big_endian = false;
  std::int64_t ns_per_fraction = 0;
};

// The file's byte order and time stamp unit, from its magic number.
bool parse_magic(const unsigned char* header, Format& format) {
  for (const bool big_endian : {false, true}) {
    const std::uint32_t magic = get_u32(header, big_endian);
    if (magic == kMicrosecondMagic || magic == kNanosecondMagic) {
      format.big_endian = big_endian;
      format.ns_per_fraction = magic == kMicrosecondMagic ? 1000 : 1;
      return true;
    }
  }
  return false;
}

}  // namespace

PcapReadResult read_pcap(std::istream& in, const PacketSink& sink) {
  PcapReadResult result;
  std::array<unsigned char, kFileHeaderBytes> file_header{};
  Format format;
  if (read_up_to(in, file_header.data(), file_header.size()) != file_header.size() ||
      !parse_magic(file_header.data(), format)) {
    result.error = "not a classic pcap file";
    return result;
  }

  std::array<unsigned char, kRecordHeaderBytes> header{};
  std::vector<unsigned char> bytes;
  for (;;) {
    const std::size_t got = read_up_to(in, header.data(), header.size());
    if (got == 0) {
      return result;
    }
    if (got < header.size()) {
      result.truncated = true;
      return result;
    }
    const std::uint32_t seconds = get_u32(header.data(), format.big_endian);
    const std::uint32_t fraction = get_u32(header.data() + 4, format.big_endian);
    // The captured length, which says how many bytes follow. The original length at offset 12 is
    // not used.
    const std::uint32_t length = get_u32(header.data() + 8, format.big_endian);
    // Must come before the resize, or a damaged length could ask for almost 4 GiB.
    if (length > kMaxRecordBytes) {
      result.error = "record " + std::to_string(result.packets + 1) + " claims " +
                     std::to_string(length) + " bytes";
      return result;
    }
    // The buffer is reused for the next record, so a sink that keeps the bytes has to copy them.
    bytes.resize(length);
    if (read_up_to(in, bytes.data(), length) != length) {
      result.truncated = true;
      return result;
    }
    ++result.packets;
    sink({static_cast<std::int64_t>(seconds) * 1'000'000'000 +
              static_cast<std::int64_t>(fraction) * format.ns_per_fraction,
          bytes});
  }
}

}  // namespace bench

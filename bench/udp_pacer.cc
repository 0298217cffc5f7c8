// udp_pacer: a steady stream of marked UDP datagrams on the loopback.
//
//   udp_pacer RATE PAYLOAD_BYTES PORT SECONDS
//
// Sends RATE datagrams a second, each PAYLOAD_BYTES long (32 at least), to
// 127.0.0.1:PORT for SECONDS or until SIGTERM or SIGINT. Datagram n leaves at
// start + n/RATE on a fixed schedule, so a late wake-up does not lower the
// average rate. Each carries the mark of marked_datagram.h (sequence numbers
// from 0) and random filler: the portal host's traffic is mostly encrypted,
// which bzip2 cannot shrink either. Prints at the end:
//   sent N failed F late L
// where late counts datagrams sent more than a millisecond after their time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <vector>

#include "bench/marked_datagram.h"
#include "common/unique_fd.h"

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kLateNs = 1'000'000;
constexpr std::size_t kMaxPayloadBytes = 65507;  // the most one UDP datagram over IPv4 holds

struct Settings {
  std::int64_t rate = 0;
  std::size_t payload_bytes = 0;
  int port = 0;
  std::int64_t seconds = 0;
};

std::optional<std::int64_t> parse_number(const char* text, std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, error] = std::from_chars(text, end, value);
  if (error != std::errc() || ptr != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

std::optional<Settings> parse_settings(int argc, char** argv) {
  if (argc != 5) {
    return std::nullopt;
  }
  const auto rate = parse_number(argv[1], 1, 1'000'000);
  const auto bytes = parse_number(argv[2], static_cast<std::int64_t>(bench::kMarkedHeaderBytes),
                                  static_cast<std::int64_t>(kMaxPayloadBytes));
  const auto port = parse_number(argv[3], 1, 65535);
  const auto seconds = parse_number(argv[4], 1, 3600);
  if (!rate || !bytes || !port || !seconds) {
    return std::nullopt;
  }
  return Settings{*rate, static_cast<std::size_t>(*bytes), static_cast<int>(*port), *seconds};
}

std::int64_t now_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// xorshift64*: cheap enough to fill 60 MB a second, and bzip2 finds nothing
// to shrink in it.
class Filler {
 public:
  void fill(std::span<unsigned char> bytes) {
    for (unsigned char& byte : bytes) {
      if (left_ == 0) {
        state_ ^= state_ >> 12U;
        state_ ^= state_ << 25U;
        state_ ^= state_ >> 27U;
        word_ = state_ * 0x2545F4914F6CDD1DULL;
        left_ = 8;
      }
      byte = static_cast<unsigned char>(word_);
      word_ >>= 8U;
      --left_;
    }
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket bound to the port, so that the stream draws no ICMP
// port-unreachable replies into the captures. It is never read: what
// overflows its buffer is dropped after the capture has seen it.
common::UniqueFd bind_sink(const sockaddr_in& address) {
  common::UniqueFd sink(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sink.valid() &&
      ::bind(sink.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    sink.close();
  }
  return sink;
}

// Sleeps until the monotonic time `deadline_ns`; false if a stop signal came
// first. The signals are blocked, so waiting for them is the sleep.
bool sleep_until(std::int64_t deadline_ns, const sigset_t& stop_signals) {
  for (;;) {
    const std::int64_t left = deadline_ns - now_ns(CLOCK_MONOTONIC);
    if (left <= 0) {
      return true;
    }
    const timespec wait{static_cast<time_t>(left / kNsPerSecond),
                        static_cast<long>(left % kNsPerSecond)};
    if (::sigtimedwait(&stop_signals, nullptr, &wait) > 0) {
      return false;
    }
    if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Settings> settings = parse_settings(argc, argv);
  if (!settings) {
    std::cerr << "usage: udp_pacer RATE PAYLOAD_BYTES PORT SECONDS\n";
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  // The default slack of 50 us would blur a 100 us schedule.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  const sockaddr_in address = loopback(settings->port);
  const common::UniqueFd sink = bind_sink(address);
  const common::UniqueFd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sink.valid() || !out.valid() ||
      ::connect(out.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::cerr << "udp_pacer: cannot set up 127.0.0.1:" << settings->port << ": "
              << std::strerror(errno) << '\n';
    return 1;
  }

  std::vector<unsigned char> payload(settings->payload_bytes);
  Filler filler;
  const std::int64_t start = now_ns(CLOCK_MONOTONIC);
  const std::int64_t stop = start + settings->seconds * kNsPerSecond;
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::uint64_t late = 0;
  for (std::uint64_t seq = 0;; ++seq) {
    const auto n = static_cast<std::int64_t>(seq);
    const std::int64_t due = start + n / settings->rate * kNsPerSecond +
                             n % settings->rate * kNsPerSecond / settings->rate;
    if (due >= stop || !sleep_until(due, stop_signals)) {
      break;
    }
    filler.fill(std::span(payload).subspan(bench::kMarkedHeaderBytes));
    bench::write_mark(payload, {seq, now_ns(CLOCK_REALTIME)});
    if (::send(out.get(), payload.data(), payload.size(), 0) < 0) {
      ++failed;
    } else {
      ++sent;
    }
    if (now_ns(CLOCK_MONOTONIC) - due > kLateNs) {
      ++late;
    }
  }
  std::cout << "sent " << sent << " failed " << failed << " late " << late << '\n';
  return 0;
}

// Sends or receives one TCP stream of a known pseudo-random pattern and checks every byte on the
// receiving side: the byte-for-byte check of run_throughput.py. The congestion control is set on
// the socket and printed.
//
//   wireguard_bench_stream recv BIND_ADDRESS PORT BYTES   prints "ok BYTES ..." or "MISMATCH ..."
//   wireguard_bench_stream send ADDRESS PORT BYTES
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Whole chunks of one MiB are a multiple of 8 bytes, so every chunk but the last starts on a
// pattern word boundary, as pattern() requires.
constexpr std::size_t kChunk = 1 << 20;

// Maps a word index to a 64-bit value, so any byte of the stream can be recomputed from its offset
// alone without keeping state between chunks.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The pattern bytes of [offset, offset + out.size()); `offset` is a multiple of 8.
void pattern(std::uint64_t offset, std::vector<std::uint8_t>& out, std::size_t n) {
  // Each 8-byte word is the mixed value of its index, copied in host byte order; a tail shorter
  // than 8 takes only the first bytes, e.g. n = 13 copies 8 then 5.
  for (std::size_t i = 0; i < n; i += 8) {
    // With offset 1048576 and i = 0 the word index is 131072, so both ends agree on the word
    // wherever a chunk starts.
    const std::uint64_t v = mix((offset + i) / 8);
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
}

// The request's result is not checked; the algorithm read back afterwards is the one reported, or
// "?" when it cannot be read.
std::string set_cubic(int fd) {
  const char want[] = "cubic";
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, want, sizeof want - 1);
  char got[16] = {};
  // One byte is held back so the buffer always stays terminated, and strnlen drops any trailing
  // zero bytes the kernel returns.
  socklen_t len = sizeof got - 1;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, got, &len) != 0) return "?";
  return std::string(got, strnlen(got, len));
}

sockaddr_in address(const char* ip, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  // An address that does not parse ends the process with status 2, the same status as a usage
  // error.
  if (::inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", ip);
    std::exit(2);
  }
  return a;
}

int receive(const char* ip, const char* port, std::uint64_t bytes) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const std::string cc = set_cubic(ls);  // inherited by the accepted socket
  auto a = address(ip, port);
  // A backlog of 1 and closing the listener right after accept mean exactly one stream is checked.
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) {
    std::perror("listen");
    return 1;
  }
  std::puts("listening");
  std::fflush(stdout);
  const int s = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  if (s < 0) return 1;
  std::vector<std::uint8_t> got(kChunk), want(kChunk);
  std::uint64_t total = 0;
  // The clock starts after accept, so connection setup is not part of the reported rate.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const ssize_t n = ::recv(s, got.data(), kChunk, MSG_WAITALL);
    if (n < 0) {
      std::perror("recv");
      return 1;
    }
    if (n == 0) break;
    pattern(total, want, static_cast<std::size_t>(n));
    if (std::memcmp(got.data(), want.data(), static_cast<std::size_t>(n)) != 0) {
      std::size_t i = 0;
      while (got[i] == want[i]) ++i;
      std::printf("MISMATCH at byte %llu\n", static_cast<unsigned long long>(total + i));
      return 1;
    }
    total += static_cast<std::uint64_t>(n);
    // Full chunks keep total a multiple of 8; the one short chunk must be followed by end of
    // stream.
    if (static_cast<std::size_t>(n) < kChunk) {
      // MSG_WAITALL returns short only at the end of the stream.
      if (::recv(s, got.data(), 1, 0) != 0) {
        std::printf("MISMATCH: short read before the end\n");
        return 1;
      }
      break;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(s);
  // A stream that ends early or runs long fails even if every byte it carried matched.
  if (total != bytes) {
    std::printf("MISMATCH: %llu bytes of %llu\n", static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(bytes));
    return 1;
  }
  // Rate is bits over seconds in units of 10^9, e.g. 10^9 bytes in 2 s gives 4.00 Gbit/s.
  std::printf("ok %llu bytes in %.2f s (%.2f Gbit/s), congestion control %s\n", static_cast<unsigned long long>(total),
              secs, static_cast<double>(total) * 8 / secs / 1e9, cc.c_str());
  return 0;
}

int send_stream(const char* ip, const char* port, std::uint64_t bytes) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string cc = set_cubic(s);
  auto a = address(ip, port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  std::vector<std::uint8_t> buf(kChunk);
  for (std::uint64_t sent = 0; sent < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - sent));
    pattern(sent, buf, n);
    for (std::size_t off = 0; off < n;) {
      // send may take only part of the buffer, so the loop resends the rest; MSG_NOSIGNAL turns a
      // closed peer into an error instead of SIGPIPE.
      const ssize_t w = ::send(s, buf.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) {
        std::perror("send");
        return 1;
      }
      off += static_cast<std::size_t>(w);
    }
    sent += n;
  }
  ::shutdown(s, SHUT_WR);
  // Shutting down writing is what makes the receiver's recv return 0, ending its loop.
  char c;
  (void)::recv(s, &c, 1, 0);  // the receiver closes once it has checked everything
  ::close(s);
  std::printf("sent %llu bytes, congestion control %s\n", static_cast<unsigned long long>(bytes), cc.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5) {
    // An unparsable count reads as 0, which the receiver only accepts for an empty stream.
    const std::uint64_t bytes = std::strtoull(argv[4], nullptr, 10);
    if (std::strcmp(argv[1], "recv") == 0) return receive(argv[2], argv[3], bytes);
    if (std::strcmp(argv[1], "send") == 0) return send_stream(argv[2], argv[3], bytes);
  }
  std::fprintf(stderr, "usage: %s recv BIND_ADDRESS PORT BYTES | send ADDRESS PORT BYTES\n", argv[0]);
  return 2;
}

// Batched datagrams over a real loopback socket pair: every datagram arrives once, in order, with
// its own boundaries, with and without segmentation and receive offload; a datagram the kernel
// refuses is reported alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/net/udp_batch.hpp"

namespace tarvelo::core::net {
namespace {

struct SocketPair {
  int tx = -1, rx = -1;
  SocketPair() {
    rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 200'000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int size = 4 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~SocketPair() {
    ::close(tx);
    ::close(rx);
  }
};

std::vector<std::uint8_t> datagram(std::size_t size, std::size_t index) {
  std::vector<std::uint8_t> d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(index * 31 + i);
  return d;
}

TEST(UdpBatch, DatagramsArriveInOrderWithTheirBoundaries) {
  // Runs of equal sizes (one send each with segmentation), shorter ones that end a run, a run
  // longer than the 64 segments of one message.
  std::vector<std::size_t> sizes = {1000, 1000, 1000, 1000, 1000, 500, 1000, 1000, 1452, 148, 92};
  for (int i = 0; i < 70; ++i) sizes.push_back(1200);
  for (bool segmentation : {false, true}) {
    for (bool coalescing : {false, true}) {
      SCOPED_TRACE(testing::Message() << "segmentation " << segmentation << " coalescing " << coalescing);
      SocketPair s;
      if (coalescing) {
        ASSERT_TRUE(enable_udp_gro(s.rx));
      }
      std::vector<std::vector<std::uint8_t>> sent;
      for (std::size_t i = 0; i < sizes.size(); ++i) sent.push_back(datagram(sizes[i], i));
      UdpSendBatch batch(s.tx, 128, segmentation);
      for (const auto& d : sent) batch.add(d);
      EXPECT_EQ(batch.flush([](std::uint32_t, int error) { ADD_FAILURE() << "send failed: " << error; }), sent.size());
      EXPECT_EQ(batch.size(), 0u);

      UdpReceiveBatch rb(s.rx, 8, 65535, coalescing);
      std::vector<std::vector<std::uint8_t>> got;
      std::size_t messages = 0;
      while (got.size() < sent.size()) {
        const int n = rb.receive();
        ASSERT_GT(n, 0) << "only " << got.size() << " datagrams arrived";
        for (int i = 0; i < n; ++i) {
          const auto m = rb.message(static_cast<std::size_t>(i));
          ASSERT_FALSE(m.truncated);
          ++messages;
          for_each_datagram(m, [&](std::span<std::uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
        }
      }
      EXPECT_EQ(got, sent);
      // Offload on both sides moves the runs as whole messages.
      if (segmentation && coalescing) {
        EXPECT_LT(messages, sent.size() / 4);
      }
    }
  }
}

TEST(UdpBatch, ARefusedDatagramIsReportedAloneAndTheRestIsSent) {
  for (bool segmentation : {false, true}) {
    SocketPair s;
    const auto small = datagram(800, 1);
    const std::vector<std::uint8_t> huge(70000, 7);  // larger than any UDP payload
    UdpSendBatch batch(s.tx, 8, segmentation);
    batch.add(small, 1);
    batch.add(small, 2);
    batch.add(huge, 3);
    batch.add(small, 4);
    std::vector<std::pair<std::uint32_t, int>> failures;
    EXPECT_EQ(batch.flush([&](std::uint32_t tag, int error) { failures.emplace_back(tag, error); }), 3u);
    EXPECT_EQ(failures, (std::vector<std::pair<std::uint32_t, int>>{{3, EMSGSIZE}}));
    UdpReceiveBatch rb(s.rx, 8, 65535, false);
    std::size_t received = 0;
    while (received < 3) {
      const int n = rb.receive();
      ASSERT_GT(n, 0);
      received += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(received, 3u);
  }
}

}  // namespace
}  // namespace tarvelo::core::net

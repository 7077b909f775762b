// The local DNS server task on a real loopback socket: what it answers, what it ignores, and
// that it keeps serving.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "runtime.hpp"
#include "tun/dns_server.hpp"

namespace tarvelo::tun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Builds a standard DNS query: 12-byte header with the id in big-endian order (0x4242 gives bytes
// 0x42, 0x42), flags 1 (recursion desired) and one question, then a single label, the root
// terminator, type A and class IN.
Bytes a_query(std::uint16_t id, const std::string& label) {
  Bytes q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  q.push_back(static_cast<std::uint8_t>(label.size()));
  q.insert(q.end(), label.begin(), label.end());
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

class Client {
 public:
  // The socket is never bound, so the kernel gives it an ephemeral port on the first sendto, and
  // replies come back to that port.
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Client() { ::close(fd_); }
  void send(const Bytes& datagram) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  }
  // The next datagram that comes within `wait_ms`.
  std::optional<Bytes> receive(int wait_ms = 30000) {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 on timeout and a negative value on error; both give nullopt, so a missing
    // answer shows up as an empty result rather than a hang.
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    // 65536 bytes holds any UDP datagram, so a reply is never truncated.
    Bytes buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

class DnsServerTask : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<DnsServer>();
    DnsServerOptions options;
    // Port 0 lets the kernel choose; listening_port stays 0 until the bind succeeds, which SetUp
    // waits for.
    options.listen.port = 0;  // never a well-known port outside a namespace
    task_ = (*runtime_).spawn(run_local_dns_server(server_, options));
    ASSERT_TRUE(comptest::eventually([&] { return server_->listening_port() != 0; }));
  }
  void TearDown() override {
    // The task is aborted and then joined so that it has stopped before the fixture's server and
    // runtime are destroyed.
    task_.abort();
    runtime_.run(task_.join());
  }
  comptest::TestRuntime runtime_;
  std::shared_ptr<DnsServer> server_;
  rt::JoinHandle<void> task_;
};

TEST_F(DnsServerTask, MalformedDatagramsGetNoAnswerAndTheServerGoesOn) {
  Client client(server_->listening_port());
  Bytes answer_flag = a_query(1, "x");
  // Sets the QR bit in the high flags byte, making the datagram a response rather than a query.
  answer_flag[2] |= 0x80;
  Bytes cut = a_query(2, "example");
  // Dropping the last 3 bytes leaves the question ending inside its type field.
  cut.resize(cut.size() - 3);
  // The question name is a compression pointer to offset 12, which is the pointer itself, so
  // following it never ends.
  Bytes looped = {0, 3, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1};
  // A datagram far longer than 512 bytes that is not a query, and one that is.
  Bytes huge(60000, 0xaa);
  Bytes long_query = a_query(4, "padded");
  // The query is padded with zeros from its end up to 4000 bytes.
  long_query.resize(4000, 0);  // trailing bytes after the question are ignored
  const struct {
    const char* name;
    Bytes datagram;
    bool answered;
  } cases[] = {
      {"11 bytes", Bytes(11, 0), false},
      {"an answer (QR set)", answer_flag, false},
      {"question cut short", cut, false},
      {"pointer loop", looped, false},
      {"60000 bytes of noise", huge, false},
      {"4000-byte query", long_query, true},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    // The server takes datagrams one at a time, in order: a good query sent after each case is
    // answered after the case's answer, if it has one, and shows that the server goes on.
    client.send(c.datagram);
    client.send(a_query(0x4242, "still-there"));
    std::vector<Bytes> before;
    std::optional<Bytes> good;
    while (!good) {
      auto reply = client.receive();
      ASSERT_TRUE(reply) << "no answer to the good query after " << c.name;
      // The good query's replies are recognised by their id 0x4242 in the first two bytes.
      if (reply->size() >= 2 && (*reply)[0] == 0x42 && (*reply)[1] == 0x42) {
        good = std::move(reply);
      } else {
        before.push_back(std::move(*reply));
      }
    }
    EXPECT_EQ(before.size(), c.answered ? 1u : 0u) << c.name;
    // Byte 3 of the reply being 0x80 means recursion available with response code 0.
    EXPECT_EQ((*good)[3], 0x80);
  }
  EXPECT_FALSE(task_.is_finished());
}

TEST_F(DnsServerTask, AbortReleasesThePort) {
  const std::uint16_t port = server_->listening_port();
  task_.abort();
  runtime_.run(task_.join());
  // After abort the port reads 0 again, and binding the old port succeeds only if the server's
  // socket was closed.
  EXPECT_EQ(server_->listening_port(), 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(DnsServerBind, GivesUpAfterItsAttemptsWhenThePortIsTaken) {
  comptest::TestRuntime runtime;
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 takes a free port; getsockname then reads back which one, so the server is
  // pointed at a port already held.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  testing::LogCapture capture("tarvelo_tun=debug");
  DnsServerOptions options;
  options.listen.port = ntohs(a.sin_port);
  options.bind_attempts = 3;
  options.bind_retry = 10ms;
  // run returns only once the server task ends, here after it gives up binding.
  runtime.run(run_local_dns_server(std::make_shared<DnsServer>(), options));
  // Three attempts produce two retry lines and one final failure line.
  EXPECT_EQ(capture.matching("DNS bind attempt").size(), 2u);
  EXPECT_EQ(capture.matching("Failed to bind local DNS server on 127.0.0.1:" + std::to_string(options.listen.port) +
                             " after 3 attempts")
                .size(),
            1u);
  ::close(holder);
}

}  // namespace
}  // namespace tarvelo::tun

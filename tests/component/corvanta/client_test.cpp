// The Corvanta client and its encrypted stream against the test gateway on loopback.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio.hpp>

#include "corvanta/client.hpp"
#include "corvanta/encrypted_stream.hpp"
#include "corvanta_gateway/gateway.hpp"
#include "harness.hpp"
#include "rt/select.hpp"

namespace tarvelo::corvanta {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::gateway::CorvantaGateway;
using test::gateway::EchoServer;
using test::gateway::GatewayOptions;

// Exercises the client against an in-process gateway that relays to an EchoServer, against
// hand-driven loopback sockets, and against the gateway run as a child process. It then tests
// EncryptedStream alone against a raw socket that frames with the gateway's own codec. kUuid and
// kPassword feed both gateway_options and config_for, so gateway and client derive the same user
// keys; kKeyByte does the same for make_pair and raw_key. Each test drives one coroutine through
// rt.run, which yields the coroutine's value for plain EXPECT checks. Gateway records and the
// LogRecorder are read only after run returns.
constexpr std::string_view kUuid = "0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e";
constexpr std::string_view kPassword = "s3cret-pass";

// Gateway settings every gateway-backed test starts from; tests change fields like listen_address
// or response_status on the copy before start.
GatewayOptions gateway_options() {
  GatewayOptions o;
  o.uuid_text = std::string(kUuid);
  o.password = std::string(kPassword);
  return o;
}

// Client settings pointed at a given gateway port, IPv4 loopback by default; the 2000 ms connect
// timeout is lowered where a test wants a faster failure. parse_uuid is dereferenced unchecked, so
// kUuid must stay parseable.
CorvantaConfig config_for(std::uint16_t port, std::string address = "127.0.0.1") {
  CorvantaConfig c;
  c.server_address = std::move(address);
  c.server_port = port;
  c.password = std::string(kPassword);
  c.user_uuid = *parse_uuid(kUuid);
  c.connect_timeout_ms = 2000;
  return c;
}

// The span borrows s's storage without copying, so s must outlive every use of the span, including
// across co_await.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until `n` bytes or the end of the stream.
asio::awaitable<std::vector<std::uint8_t>> read_n(core::AsyncStream& s, std::size_t n) {
  // Appends each read's bytes; a failed or zero-byte read ends the loop, so the result can be
  // shorter than n, and since each read may bring up to 65536 bytes it can also run past n when
  // the peer sends more.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(65536);
  while (out.size() < n) {
    auto r = co_await s.read(buf);
    if (!r || *r == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return out;
}

// Each case breaks a rule only after meeting the earlier ones, so the texts show the order create
// checks them: address, then port, then password. The first case breaks all three yet reports only
// the address.
TEST(CorvantaClient, ValidationRulesInOrder) {
  struct Case {
    std::string address;
    std::uint16_t port;
    std::string password;
    const char* text;
  };
  const Case cases[] = {
      {"", 0, "", "Invalid data: Server address cannot be empty"},
      {"127.0.0.1", 0, "", "Invalid data: Port cannot be 0"},
      {"127.0.0.1", 443, "", "Invalid data: Password cannot be empty"},
  };
  for (const auto& c : cases) {
    CorvantaConfig cfg = config_for(c.port, c.address);
    // Set after config_for because that helper always fills in kPassword.
    cfg.password = c.password;
    auto client = CorvantaClient::create(cfg);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().to_string(), c.text);
  }
}

// One TCP connection through the gateway to the echo server, checking socket options, the echoed
// bytes, the log lines and what the gateway recorded.
TEST(CorvantaClient, TcpThroughGatewayWithSocketSettings) {
  auto& logs = test::LogRecorder::start();
  test::Runtime rt;
  auto echo = EchoServer::start();
  auto gw = CorvantaGateway::start(gateway_options());
  ASSERT_TRUE(gw);
  auto client = CorvantaClient::create(config_for(gw->port()));
  ASSERT_TRUE(client);

  auto result = rt.run([](const CorvantaClient& c, std::uint16_t echo_port) -> asio::awaitable<std::string> {
    auto stream = co_await c.connect(CorvantaAddress::ipv4({127, 0, 0, 1}), echo_port);
    if (!stream) co_return "connect: " + stream.error().to_string();
    // Socket settings of the client's own connections.
    asio::socket_base::keep_alive ka;
    tcp::no_delay nd;
    stream->socket().get_option(ka);
    stream->socket().get_option(nd);
    int idle = 0;
    socklen_t len = sizeof idle;
    ::getsockopt(stream->socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    // The expected values are keep-alive on, no-delay on and a keep-alive idle time of 30; any
    // mismatch becomes the returned text so the EXPECT below shows it.
    if (!ka.value() || !nd.value() || idle != 30) co_return "socket options not set";
    auto w = co_await core::write_all(*stream, bytes_of("ping through corvanta"));
    if (!w) co_return "write: " + w.error().to_string();
    // 21 is the length of "ping through corvanta", so read_n returns once the whole echo is back.
    auto back = co_await read_n(*stream, 21);
    co_return std::string(back.begin(), back.end());
  }(*client, echo->tcp_port()));
  EXPECT_EQ(result, "ping through corvanta");
  EXPECT_TRUE(logs.has(fmt::format("Connecting to server 127.0.0.1:{} for target IPv4(127.0.0.1):{}", gw->port(),
                                   echo->tcp_port())));
  EXPECT_TRUE(logs.has("INFO tarvelo_corvanta::client: Handshake completed successfully with forward secrecy"));
  EXPECT_TRUE(logs.has("Sent handshake request: 137 bytes"));
  // Exactly one handshake reached the gateway; command 1 is what a TCP connect sends, and its
  // recorded length matches the 137 bytes the client logs.
  ASSERT_EQ(gw->requests().size(), 1u);
  EXPECT_EQ(gw->requests()[0].command, 1);
  EXPECT_EQ(gw->requests()[0].length, 137u);
}

TEST(CorvantaClient, KeepAliveOffTouchesNothingAndIpv6Server) {
  test::Runtime rt;
  auto opts = gateway_options();
  // The gateway listens on IPv6 loopback and the client is given the literal "::1" as its server
  // address.
  opts.listen_address = "::1";
  auto gw = CorvantaGateway::start(opts);
  ASSERT_TRUE(gw);
  auto cfg = config_for(gw->port(), "::1");
  cfg.tcp_keepalive = false;
  auto client = CorvantaClient::create(cfg);
  ASSERT_TRUE(client);
  auto result = rt.run([](const CorvantaClient& c) -> asio::awaitable<std::string> {
    // connect_socket yields the bare TCP socket to the gateway, so its options and local endpoint
    // can be read directly.
    auto socket = co_await c.connect_socket();
    if (!socket) co_return socket.error().to_string();
    asio::socket_base::keep_alive ka;
    socket->get_option(ka);
    co_return fmt::format("v6={} keepalive={}", socket->local_endpoint().address().is_v6(), ka.value());
  }(*client));
  EXPECT_EQ(result, "v6=true keepalive=false");
}

TEST(CorvantaClient, UdpAssociationRelaysOneDatagramPerFrame) {
  test::Runtime rt;
  auto echo = EchoServer::start();
  auto gw = CorvantaGateway::start(gateway_options());
  auto client = CorvantaClient::create(config_for(gw->port()));
  ASSERT_TRUE(client);
  auto result = rt.run([](const CorvantaClient& c, std::uint16_t udp_port) -> asio::awaitable<std::string> {
    auto stream = co_await c.connect_udp();
    if (!stream) co_return stream.error().to_string();
    std::string out;
    // Sizes from one byte up to 9000; each must come back as a single datagram.
    for (std::size_t size : {1u, 100u, 1400u, 9000u}) {
      // IPv4 127.0.0.1, port, length, payload
      std::vector<std::uint8_t> d = {1, 127, 0, 0, 1, static_cast<std::uint8_t>(udp_port >> 8),
                                     static_cast<std::uint8_t>(udp_port), static_cast<std::uint8_t>(size >> 8),
                                     static_cast<std::uint8_t>(size)};
      // Seeding pattern_bytes with the size gives each round distinct content, so a datagram from
      // an earlier round cannot pass for this one.
      auto payload = test::pattern_bytes(size, static_cast<std::uint32_t>(size));
      d.insert(d.end(), payload.begin(), payload.end());
      // Port and length are big-endian: for size 1400 the length bytes are 0x05 0x78, for 9000
      // they are 0x23 0x28.
      auto w = co_await stream->write(d);
      // Any short write counts as failure: the whole header and payload must be accepted by one
      // write.
      if (!w || *w != d.size()) co_return "write failed";
      std::vector<std::uint8_t> buf(65535);
      auto r = co_await stream->read(buf);
      if (!r) co_return r.error().to_string();
      // Exactly one datagram per read: 9 header bytes + the payload.
      const bool same = *r == 9 + size && std::equal(payload.begin(), payload.end(), buf.begin() + 9) &&
                        buf[0] == 1 && (buf[5] << 8 | buf[6]) == udp_port;
      // The reply must carry type byte 1, the echo server's port in bytes 5 and 6 as its source,
      // and the same payload after the 9-byte header.
      out += same ? "ok " : fmt::format("bad({}) ", *r);
    }
    co_return out;
  }(*client, echo->udp_port()));
  EXPECT_EQ(result, "ok ok ok ok ");
  const auto requests = gw->requests();
  // All four datagrams rode one association: the gateway saw a single request, command 2, with the
  // all-zero IPv4 address and port 0 as its target.
  ASSERT_EQ(requests.size(), 1u);
  const auto& rec = requests[0];
  EXPECT_EQ(rec.command, 2);
  EXPECT_EQ(rec.target.host_text(), "0.0.0.0");
  EXPECT_EQ(rec.target.port, 0);
}

TEST(CorvantaClient, EachFlowsInfoLinesPassThroughALimitOfTheirKind) {
  // Flows opened as fast as they come, as a flood of datagrams from ever new sources makes them:
  // of each kind of line at most a burst per window is written, the others are counted.
  auto& logs = test::LogRecorder::start();
  test::Runtime rt;
  auto echo = EchoServer::start();
  auto gw = CorvantaGateway::start(gateway_options());
  ASSERT_TRUE(gw);
  auto client = CorvantaClient::create(config_for(gw->port()));
  ASSERT_TRUE(client);
  // Each of the 30 rounds opens two Corvanta connections, a UDP relay and a TCP flow, so
  // handshakes complete twice as often as either connect line is made.
  constexpr std::size_t kFlows = 30;
  {
    // Every line of the flows falls into one window of each limit, however slowly they are opened.
    log::hold_limits_clock(true);
    const std::string opened = rt.run([](const CorvantaClient& c, std::uint16_t port) -> asio::awaitable<std::string> {
      for (std::size_t i = 0; i < kFlows; ++i) {
        auto relay = co_await c.connect_udp();
        if (!relay) co_return relay.error().to_string();
        auto flow = co_await c.connect(CorvantaAddress::ipv4({127, 0, 0, 1}), port);
        if (!flow) co_return flow.error().to_string();
      }
      co_return "ok";
    }(*client, echo->tcp_port()));
    log::restart_limits();  // the window ends: the counts of the lines held back
    // The clock is released only after the summaries are out, so they all belong to the held
    // window.
    log::hold_limits_clock(false);
    ASSERT_EQ(opened, "ok");
  }
  // For each line kind: text its written lines contain, the phrase its summary lines contain, and
  // how many such lines the flows produced.
  const struct {
    const char* line;
    const char* about;
    std::size_t made;
  } kinds[] = {
      {"Establishing UDP relay via server", "about Corvanta connections opened for a UDP relay", kFlows},
      {"Connecting to server", "about Corvanta connections opened for a target", kFlows},
      {"Handshake completed successfully", "about Corvanta handshakes completed", 2 * kFlows},
  };
  // The count of the lines held back, from the summary lines of a kind.
  auto held_back = [&](std::string_view about) {
    // Sums the number that follows the first ": " in each line containing both the kind's phrase
    // and "were not logged"; other lines are skipped.
    std::size_t n = 0;
    for (const auto& line : logs.lines()) {
      if (line.find(about) == std::string::npos || line.find("were not logged") == std::string::npos) continue;
      n += std::stoul(line.substr(line.find(": ") + 2));
    }
    return n;
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.line);
    const std::size_t written = logs.count(kind.line);
    // Exactly a burst of each kind gets through, and written plus held back accounts for every
    // line made; for handshakes that is kDefaultBurst plus the summed counts equalling 60.
    EXPECT_EQ(written, log::LineLimit::kDefaultBurst);
    EXPECT_EQ(written + held_back(kind.about), kind.made) << "every line held back is counted";
  }
}

TEST(CorvantaClient, HandshakeFailuresOverTheWire) {
  struct Case {
    const char* name;
    std::function<void(GatewayOptions&)> tweak;
    std::string text;
  };
  // Each case starts its own gateway with one field changed; a gateway signing with another
  // password fails the client's signature check, and a reply of version 0x22 is accepted like the
  // default.
  const Case cases[] = {
      {"answer cut after 50 bytes", [](GatewayOptions& o) { o.close_after_response_bytes = 50; },
       "IO error: unexpected end of file"},
      {"status 5", [](GatewayOptions& o) { o.response_status = 5; }, "Invalid data: Handshake failed with status 5"},
      {"gateway with other keys", [](GatewayOptions& o) { o.sign_with_password = "not the user's"; },
       "Invalid data: Signature verification failed"},
      {"version 0x22 answer", [](GatewayOptions& o) { o.response_version = 0x22; }, "ok"},
  };
  auto& logs = test::LogRecorder::start();
  test::Runtime rt;
  for (const auto& c : cases) {
    auto opts = gateway_options();
    c.tweak(opts);
    auto gw = CorvantaGateway::start(opts);
    auto client = CorvantaClient::create(config_for(gw->port()));
    auto text = rt.run([](const CorvantaClient& cl) -> asio::awaitable<std::string> {
      auto s = co_await cl.connect(CorvantaAddress::domain("localhost"), 443);
      co_return s ? std::string("ok") : s.error().to_string();
    }(*client));
    EXPECT_EQ(text, c.text) << c.name;
  }
  // Of all four cases only the status 5 reply writes this ERROR line, and it writes it once.
  EXPECT_EQ(logs.count("ERROR tarvelo_corvanta::client: Handshake failed with status 5"), 1u);
}

TEST(CorvantaClient, ConnectTimeLimitAndRefusal) {
  test::Runtime rt;
  // A listener whose accept queue is full drops further connection attempts.
  asio::io_context io;
  tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Backlog 0 plus one connected filler socket that is never accepted leave no room, so the
  // client's connect gets no answer and runs into the 200 ms limit rather than being refused.
  full.listen(0);
  tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  auto cfg = config_for(full.local_endpoint().port());
  cfg.connect_timeout_ms = 200;
  auto client = CorvantaClient::create(cfg);
  auto text = rt.run([](const CorvantaClient& cl) -> asio::awaitable<std::string> {
    auto s = co_await cl.connect(CorvantaAddress::ipv4({127, 0, 0, 1}), 80);
    co_return s ? std::string("ok") : s.error().to_string();
  }(*client));
  EXPECT_EQ(text, "IO error: Connection timeout");

  // Binding and then closing the acceptor yields a port on which nothing listens, so connecting is
  // refused at once; connect_udp fails the same way because it too connects to the server first.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto refused = CorvantaClient::create(config_for(port));
  text = rt.run([](const CorvantaClient& cl) -> asio::awaitable<std::string> {
    auto s = co_await cl.connect_udp();
    co_return s ? std::string("ok") : s.error().to_string();
  }(*refused));
  EXPECT_EQ(text, "IO error: Connection refused");
}

TEST(CorvantaClient, AGatewayThatNeverAnswersTimesOutTheHandshake) {
  // Accepts, reads the request and stays silent; the connection stays open until the test ends.
  test::Runtime rt;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> held;
  // Accepts exactly two connections, the fresh connect and connect_socket, and keeps both sockets
  // in held so neither closes while the client waits; the join after run relies on both having
  // arrived.
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) held.push_back(acc.accept());
  });
  auto cfg = config_for(acc.local_endpoint().port());
  // Only the handshake limit is short; the connect itself succeeds against this listener, so the
  // 200 ms that runs out is the wait for the reply.
  cfg.handshake_timeout = std::chrono::milliseconds(200);
  auto client = CorvantaClient::create(cfg);
  ASSERT_TRUE(client);
  auto texts = rt.run([](const CorvantaClient& cl) -> asio::awaitable<std::string> {
    auto fresh = co_await cl.connect(CorvantaAddress::ipv4({127, 0, 0, 1}), 80);
    // A pooled connection whose gateway went quiet: the same limit.
    auto socket = co_await cl.connect_socket();
    if (!socket) co_return socket.error().to_string();
    // connect_udp_with_stream runs the handshake over an already connected socket, and the
    // expected text shows it keeps the same limit.
    auto pooled = co_await cl.connect_udp_with_stream(std::move(*socket));
    co_return (fresh ? std::string("ok") : fresh.error().to_string()) + " | " +
              (pooled ? std::string("ok") : pooled.error().to_string());
  }(*client));
  server.join();
  EXPECT_EQ(texts, "IO error: Handshake timed out after 200ms | IO error: Handshake timed out after 200ms");
  // Left unset, the handshake limit is ten seconds.
  EXPECT_EQ(CorvantaConfig{}.handshake_timeout, std::chrono::seconds(10));
}

TEST(CorvantaClient, BytesAfterTheAnswerAreTheFirstFrame) {
  // A hand-driven gateway that sends its answer and the first frame in one write.
  test::Runtime rt;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] {
    namespace gw = test::gateway;
    tcp::socket s = acc.accept();
    // Blocks until exactly 145 request bytes have arrived, the size this hand-driven gateway
    // parses.
    std::vector<std::uint8_t> req(145);
    asio::read(s, asio::buffer(req));
    auto parsed = std::get<gw::Request>(gw::parse_request(req));
    auto keys = *gw::derive_user_keys(kUuid, kPassword);
    // A fixed server private key with every byte 7; the session key comes from the exchange with
    // the client's public key, the user's psk and the request's timestamp and nonce.
    gw::Key secret{};
    secret.fill(7);
    auto pub = *gw::x25519_public(secret);
    auto key = *gw::session_key(*gw::x25519(secret, parsed.client_public), keys.psk, parsed.timestamp, parsed.nonce);
    // The answer is signed with the user's signing seed so the client's check passes; the sealed
    // frame is appended to the same buffer and both go out in one write.
    auto answer = *gw::build_response(0x21, 0, pub, keys.signing_seed);
    gw::Bytes out(answer.begin(), answer.end());
    gw::FrameCipher cipher(key);
    cipher.seal(bytes_of("first frame"), out);
    asio::write(s, asio::buffer(out));
    std::uint8_t drain[64];
    boost::system::error_code ec;
    s.read_some(asio::buffer(drain), ec);  // until the client goes away
  });
  auto client = CorvantaClient::create(config_for(acc.local_endpoint().port()));
  auto got = rt.run([](const CorvantaClient& c) -> asio::awaitable<std::string> {
    // The first read must return the frame that arrived together with the answer.
    auto stream = co_await c.connect(CorvantaAddress::domain("example.com"), 443);
    if (!stream) co_return stream.error().to_string();
    std::vector<std::uint8_t> buf(100);
    auto n = co_await stream->read(buf);
    if (!n) co_return n.error().to_string();
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }(*client));
  // Joined only after run: the server thread blocks in read_some until the client's stream is
  // destroyed and the connection closes.
  server.join();
  EXPECT_EQ(got, "first frame");
}

TEST(CorvantaGatewayProgram, StartsPrintsItsPortAndServes) {
  // The way other suites start the gateway: a child process with its password in the environment,
  // ended by closing its standard input.
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  ASSERT_EQ(::pipe(out_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child the pipes become stdin and stdout, the password is passed by variable name
  // through --password-env, and 127 is the exit code if execl fails.
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::setenv("GATEWAY_PASSWORD", std::string(kPassword).c_str(), 1);
    ::execl(CORVANTA_GATEWAY_EXE, CORVANTA_GATEWAY_EXE, "--uuid", std::string(kUuid).c_str(), "--password-env",
            "GATEWAY_PASSWORD", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  char line[128] = {};
  std::size_t got = 0;
  // One byte per read, so nothing past the first line is consumed; the loop stops on newline, end
  // of file or 127 characters, leaving the zero-filled last byte as terminator.
  while (got < sizeof line - 1) {
    const ssize_t n = ::read(out_pipe[0], line + got, 1);
    if (n <= 0 || line[got] == '\n') break;
    ++got;
  }
  unsigned port = 0;
  // The first line must name the port on IPv4 loopback; the line itself is printed on failure.
  ASSERT_EQ(std::sscanf(line, "listening 127.0.0.1:%u", &port), 1) << line;

  test::Runtime rt;
  auto client = CorvantaClient::create(config_for(static_cast<std::uint16_t>(port)));
  auto text = rt.run([](const CorvantaClient& cl) -> asio::awaitable<std::string> {
    // A UDP association needs a full handshake with the user's keys, so it shows the program
    // serves.
    auto s = co_await cl.connect_udp();
    co_return s ? std::string("ok") : s.error().to_string();
  }(*client));
  EXPECT_EQ(text, "ok");

  ::close(in_pipe[1]);  // the gateway ends when its input closes
  int status = 0;
  // Reaps the child; exit status 0 is expected once its stdin is closed.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out_pipe[0]);
}

// --- EncryptedStream against a raw peer that uses the gateway's frame codec -------------------

struct StreamPair {
  // The stream under test owns the client-side socket; peer is the plain accepted socket the test
  // writes and reads raw frames on.
  std::unique_ptr<EncryptedStream> stream;
  tcp::socket peer;
};

constexpr std::uint8_t kKeyByte = 0x42;

// A blocking connect to a fresh loopback listener completes before accept is called, since the
// connection waits in the backlog. Both ends share the 32-byte key of kKeyByte, given to
// EncryptedStream here and to FrameCipher through raw_key.
StreamPair make_pair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acc.local_endpoint());
  tcp::socket b = acc.accept();
  Key32 key;
  std::fill(key.data(), key.data() + 32, kKeyByte);
  return {std::make_unique<EncryptedStream>(std::move(a), SessionCipher(key)), std::move(b)};
}

test::gateway::Key raw_key() {
  test::gateway::Key k;
  k.fill(kKeyByte);
  return k;
}

// Blocks until exactly n bytes arrive; without an error_code, asio::read throws on error or early
// end.
std::vector<std::uint8_t> read_raw(tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  asio::read(s, asio::buffer(out));
  return out;
}

TEST(EncryptedStream, WritesOneFramePerCall) {
  test::Runtime rt;
  auto p = make_pair(rt.io());
  const auto data = test::pattern_bytes(100000, 1);
  auto taken = rt.run([](core::AsyncStream& s, std::span<const std::uint8_t> d) -> asio::awaitable<std::string> {
    auto a = co_await s.write(d);
    // The first write took 65519 bytes, the most one frame holds: 65519 plus the 16-byte tag is
    // 65535, the largest 2-byte length prefix. The rest, 100000 - 65519 = 34481, fits a second
    // frame, and an empty write still sends a frame.
    auto b = co_await s.write(d.subspan(65519));
    auto c = co_await s.write({});
    co_return fmt::format("{} {} {}", a.value_or(9), b.value_or(9), c.value_or(9));
  }(*p.stream, data));
  EXPECT_EQ(taken, "65519 34481 0");

  test::gateway::FrameCipher peer(raw_key());
  // Each frame is a big-endian length then ciphertext plus tag: 2 + 65535 bytes here, 2 + 34497
  // for the second, 2 + 16 for the empty one.
  auto f1 = read_raw(p.peer, 65537);
  EXPECT_EQ(f1[0] << 8 | f1[1], 65535);
  auto pt1 = peer.open(std::span(f1).subspan(2));
  ASSERT_TRUE(pt1);
  EXPECT_TRUE(std::equal(pt1->begin(), pt1->end(), data.begin()));
  auto f2 = read_raw(p.peer, 2 + 34497);
  EXPECT_EQ(f2[0] << 8 | f2[1], 34497);
  ASSERT_TRUE(peer.open(std::span(f2).subspan(2)));
  auto f3 = read_raw(p.peer, 18);
  EXPECT_EQ(f3[0] << 8 | f3[1], 16);
  auto pt3 = peer.open(std::span(f3).subspan(2));
  ASSERT_TRUE(pt3);
  EXPECT_TRUE(pt3->empty());
}

TEST(EncryptedStream, ReadsFramesAsTheyArrive) {
  test::Runtime rt;
  auto p = make_pair(rt.io());
  test::gateway::FrameCipher peer(raw_key());
  const auto big = test::pattern_bytes(10000, 2);
  test::gateway::Bytes wire;
  peer.seal(big, wire);
  peer.seal({}, wire);  // an empty frame reads as the end of the stream
  peer.seal(bytes_of("tail"), wire);
  peer.seal(bytes_of("x"), wire);
  // Split the first frame over several socket writes with pauses; the rest in one piece.
  auto writer = std::thread([&] {
    // The 1-byte first piece holds only half of the length prefix, so the reader must wait for
    // more before it knows the frame size.
    asio::write(p.peer, asio::buffer(wire.data(), 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asio::write(p.peer, asio::buffer(wire.data() + 1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asio::write(p.peer, asio::buffer(wire.data() + 5001, wire.size() - 5001));
  });
  auto sizes = rt.run([](core::AsyncStream& s) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    std::vector<std::uint8_t> buf(4096);
    // Six reads: the 10000-byte frame through a 4096-byte buffer gives 4096, 4096 and 10000 - 8192
    // = 1808, then the empty frame as 0, then "tail" and "x". Results under 10 bytes are kept as
    // text, longer ones as counts.
    for (int i = 0; i < 6; ++i) {
      auto r = co_await s.read(buf);
      if (!r) co_return out;
      out.push_back(*r == 0   ? std::string("end")
                    : *r < 10 ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r))
                              : std::to_string(*r));
    }
    co_return out;
  }(*p.stream));
  writer.join();
  // Reads after the end go on with the frames that follow it.
  EXPECT_EQ(sizes, (std::vector<std::string>{"4096", "4096", "1808", "end", "tail", "x"}));
}

// An idle stream holds no buffers: the reading side lets go of them while it waits for the
// socket, the writing side once its frame is out; bytes that come later still read whole.
TEST(EncryptedStream, IdleStreamHoldsNoBuffers) {
  test::Runtime rt;
  auto p = make_pair(rt.io());
  // A new stream holds no buffers before any read or write.
  EXPECT_FALSE(p.stream->holds_buffers());
  test::gateway::FrameCipher peer(raw_key());
  const auto first = test::pattern_bytes(10000, 3);
  const auto second = test::pattern_bytes(70000, 4);
  test::gateway::Bytes wire;
  peer.seal(first, wire);
  // Only the first frame is sent now; the 70000-byte payload is sealed as 65519- and 4481-byte
  // frames for the writer thread to send later.
  asio::write(p.peer, asio::buffer(wire));
  wire.clear();
  peer.seal(std::span(second).first(65519), wire);
  peer.seal(std::span(second).subspan(65519), wire);

  auto got = rt.run([](EncryptedStream& s, tcp::socket& raw,
                       std::span<const std::uint8_t> later) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    std::vector<std::uint8_t> buf(4096);
    std::vector<std::uint8_t> all;
    // The first frame, in pieces through the leftover buffer.
    while (all.size() < 10000) {
      auto r = co_await s.read(buf);
      if (!r || *r == 0) co_return out;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    // Right after the last piece of the first frame the stream still reports buffers held; the
    // next step checks that a read waiting on the socket lets them go.
    out.push_back(fmt::format("first {} busy {}", all == test::pattern_bytes(10000, 3), s.holds_buffers()));
    // Nothing more has come: the waiting read holds nothing.
    auto waited = co_await rt::timeout(std::chrono::milliseconds(50), s.read(buf));
    out.push_back(fmt::format("waited {} idle {}", !waited.has_value(), !s.holds_buffers()));
    // A frame cut across socket writes with pauses (the first piece shorter than its length
    // prefix), then another: read whole after the release.
    auto writer = std::thread([&raw, later] {
      // Pieces [0,1), [1,30000) and [30000,end): the first holds one byte of the two-byte prefix,
      // the second ends inside the 65519-byte frame.
      for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{30000}}) {
        const std::size_t end = at == 0 ? 1 : at == 1 ? 30000 : later.size();
        asio::write(raw, asio::buffer(later.data() + at, end - at));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    all.clear();
    // A 65519-byte buffer can take a whole full-size frame in one read.
    std::vector<std::uint8_t> big(65519);
    while (all.size() < 70000) {
      auto r = co_await s.read(big);
      if (!r || *r == 0) break;
      all.insert(all.end(), big.begin(), big.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    writer.join();
    out.push_back(fmt::format("second {}", all == test::pattern_bytes(70000, 4)));
    // A 1000-byte write followed by a short read that times out checks that the writing side holds
    // nothing once its frame is out.
    auto w = co_await s.write(std::span<const std::uint8_t>(all).first(1000));
    (void)co_await rt::timeout(std::chrono::milliseconds(20), s.read(buf));
    out.push_back(fmt::format("wrote {} idle {}", w.value_or(0), !s.holds_buffers()));
    co_return out;
  }(*p.stream, p.peer, wire));
  EXPECT_EQ(got, (std::vector<std::string>{"first true busy true", "waited true idle true", "second true",
                                           "wrote 1000 idle true"}));
}

TEST(EncryptedStream, EndOfStreamCleanAndMidFrame) {
  struct Case {
    const char* name;
    std::size_t cut;  // bytes of the second frame sent before closing
    std::string expected;
  };
  const Case cases[] = {
      {"clean close after a whole frame", 0, "hello|end"},
      {"close after half a frame", 10, "hello|error connection closed in the middle of a frame"},
  };
  for (const auto& c : cases) {
    test::Runtime rt;
    auto p = make_pair(rt.io());
    test::gateway::FrameCipher peer(raw_key());
    test::gateway::Bytes wire;
    peer.seal(bytes_of("hello"), wire);
    // first is the whole "hello" frame's size on the wire, so cut counts bytes of the second frame
    // only.
    const std::size_t first = wire.size();
    peer.seal(bytes_of("never complete"), wire);
    asio::write(p.peer, asio::buffer(wire.data(), first + c.cut));
    // Closing after the partial write makes the second read meet end of file either on a frame
    // boundary or inside the second frame.
    p.peer.close();
    auto got = rt.run([](core::AsyncStream& s) -> asio::awaitable<std::string> {
      std::string out;
      std::vector<std::uint8_t> buf(100);
      for (int i = 0; i < 2; ++i) {
        auto r = co_await s.read(buf);
        if (!r) {
          out += "error " + r.error().to_string();
          break;
        }
        // A zero read is the clean end and gets no separator, hence "hello|end".
        out += *r == 0 ? "end" : std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)) + "|";
      }
      co_return out;
    }(*p.stream));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(EncryptedStream, TamperedFrameFailsEveryRead) {
  test::Runtime rt;
  auto p = make_pair(rt.io());
  test::gateway::FrameCipher peer(raw_key());
  test::gateway::Bytes wire;
  peer.seal(bytes_of("authentic"), wire);
  // Flips the top bit of a ciphertext byte, index 5 being past the 2-byte length prefix, so the
  // frame length stays valid and only the tag check fails.
  wire[5] ^= 0x80;
  asio::write(p.peer, asio::buffer(wire));
  auto got = rt.run([](core::AsyncStream& s) -> asio::awaitable<std::string> {
    std::vector<std::uint8_t> buf(100);
    auto a = co_await s.read(buf);
    auto b = co_await s.read(buf);
    // The second read must fail too, with the same error: the stream does not skip past the bad
    // frame.
    if (a || b) co_return "read succeeded";
    co_return fmt::format("{}/{}|{}", static_cast<int>(a.error().kind()) == static_cast<int>(core::IoError::Kind::InvalidData),
                          a.error().to_string(), b.error().to_string());
  }(*p.stream));
  EXPECT_EQ(got,
            "true/Decryption error: Decryption error: authentication tag mismatch|"
            "Decryption error: Decryption error: authentication tag mismatch");
}

TEST(EncryptedStream, ShutdownEndsThePeersReadAndVectoredWriteTakesFirstSlice) {
  test::Runtime rt;
  auto p = make_pair(rt.io());
  auto taken = rt.run([](core::AsyncStream& s) -> asio::awaitable<std::size_t> {
    const std::string a = "first";
    const std::string b = "second";
    // The empty first slice is passed over and only the next one is written as one frame; "second"
    // is left for a later call.
    std::span<const std::uint8_t> slices[] = {{}, bytes_of(a), bytes_of(b)};
    auto n = co_await s.write_vectored(slices);
    co_await s.shutdown();
    co_return n.value_or(0);
  }(*p.stream));
  EXPECT_EQ(taken, 5u);
  EXPECT_FALSE(p.stream->is_write_vectored());
  test::gateway::FrameCipher peer(raw_key());
  // The 2-byte prefix, 5 bytes of "first" and the 16-byte tag.
  auto f = read_raw(p.peer, 2 + 5 + 16);
  auto pt = peer.open(std::span(f).subspan(2));
  ASSERT_TRUE(pt);
  EXPECT_EQ(std::string(pt->begin(), pt->end()), "first");
  boost::system::error_code ec;
  std::uint8_t one;
  // After shutdown the peer sees end of file, so no frame followed "first".
  asio::read(p.peer, asio::buffer(&one, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace tarvelo::corvanta

// The gateway probe against plain-HTTP listeners on 127.0.0.2 to 127.0.0.9, all on one port (the
// real probe port when it is free).

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "api/probe.hpp"
#include "api_test/api_test_support.hpp"

namespace tarvelo::api {
namespace {

using testing::Reply;
using testing::run_coro;
using testing::TestBackend;

// Body returned by every answering listener; the probe's result is compared to it byte for byte,
// so the probe must return the body unchanged.
constexpr const char* kPing =
    R"({"status":"ok","ping_tests":[{"target":"1.1.1.1","latency":12.5,"status":"ok","timestamp":1700000000}]})";

// Eight listeners on one port: 65080 when every address has it free, otherwise another.
std::vector<std::unique_ptr<TestBackend>> listeners(std::uint16_t& port) {
  // Up to eight tries. The first try uses the port passed in. After any failed bind, port is reset
  // to 0, so the next try lets its first listener pick a free port and the other seven must bind
  // that same one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Fresh for each try: a failed try unwinds and destroys the listeners it had already made
    // before the next try starts.
    std::vector<std::unique_ptr<TestBackend>> out;
    try {
      for (int i = 2; i <= 9; ++i) {
        out.push_back(std::make_unique<TestBackend>(testing::TestBackendOptions{
            .tls = false, .address = "127.0.0." + std::to_string(i), .port = port}));
        // Only the first listener of a try that started at 0 sees port == 0; its port then fixes
        // the port for the other seven.
        if (port == 0) port = out.back()->port();
      }
      return out;
    } catch (const std::exception&) {
      // After this, the caller's port becomes whatever a later try finds, so callers must read
      // port back and not assume the value they passed.
      port = 0;
    }
  }
  throw std::runtime_error("no common free port for the probe listeners");
}

TEST(Probe, EachGatewayAnswersOrIsAbsent) {
  // Passed by reference: after the call it holds the port shared by all eight listeners, and the
  // options below use it.
  std::uint16_t port = kProbePort;
  auto l = listeners(port);
  l[0]->on("GET", "/", Reply::json(200, kPing));                          // 127.0.0.2
  l[1]->on("GET", "/", Reply::stall());                                   // 127.0.0.3: never answers
  l[2]->on("GET", "/", Reply::json(404, kPing));                          // 127.0.0.4
  l[3]->on("GET", "/", Reply::empty(204));                                // 127.0.0.5
  // 70 KiB of spaces; the expected nullopt shows that the probe refuses a body this large.
  l[4]->on("GET", "/", Reply::json(200, std::string(70 * 1024, ' ')));    // 127.0.0.6: too big
  l[5]->on("GET", "/", Reply::close());                                   // 127.0.0.7
  l[6]->on("GET", "/", Reply::json(200, kPing).after(std::chrono::milliseconds(20)));  // 127.0.0.8
  l[7]->stop();                                                           // 127.0.0.9: closed port

  // Only the probe that never gets an answer waits for its time-out; the others end by themselves
  // and get a time-out a busy machine cannot reach.
  const ProbeOptions options{.port = port, .timeout = std::chrono::seconds(30)};
  const ProbeOptions short_options{.port = port, .timeout = std::chrono::milliseconds(400)};
  auto probe = [&](const char* host) { return run_coro(fetch_probe_body(host, options)); };
  EXPECT_EQ(probe("127.0.0.2"), std::optional<std::string>(kPing));
  // Only this call waits for its time-out, 400 ms, before yielding nullopt; with the 30 s options
  // it would hold the test that long.
  EXPECT_EQ(run_coro(fetch_probe_body("127.0.0.3", short_options)), std::nullopt);
  // A 404 yields nullopt even though its body is a valid ping reply: only a success answer returns
  // the body.
  EXPECT_EQ(probe("127.0.0.4"), std::nullopt);
  // A 204 with no body yields an empty string, not nullopt: the probe does not judge the content.
  EXPECT_EQ(probe("127.0.0.5"), std::optional<std::string>(""));  // the record reader refuses it
  EXPECT_EQ(probe("127.0.0.6"), std::nullopt);
  EXPECT_EQ(probe("127.0.0.7"), std::nullopt);
  // The answer comes 20 ms late but well within the time-out, so the body is still returned.
  EXPECT_EQ(probe("127.0.0.8"), std::optional<std::string>(kPing));
  EXPECT_EQ(probe("127.0.0.9"), std::nullopt);

  // So far only one probe has reached l[0]. The header checks show the probe sends a bare GET /
  // without a user agent, device key or token.
  const auto sent = l[0]->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/");
  EXPECT_FALSE(sent[0].has_header("User-Agent"));
  EXPECT_FALSE(sent[0].has_header("X-Device-API-Key"));
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  // No connection outlives its probe.
  EXPECT_EQ(probe("127.0.0.2"), std::optional<std::string>(kPing));
  // Two probes made two connections, so the second probe opened its own connection instead of
  // reusing the first.
  EXPECT_EQ(l[0]->connections(), 2u);
}

TEST(Probe, OnlyAddressesAndHostNamesAreProbed) {
  struct Case {
    const char* host;
    std::optional<std::string> url;
  };
  // A host either becomes a URL on port 65080 or is refused with nullopt. The refused ones carry a
  // path, query, fragment, port, user info, leading dash, space or zone id, are empty, or are a
  // bracketed IPv4 address.
  const std::vector<Case> cases = {
      {"10.0.0.1", "http://10.0.0.1:65080/"},
      {"gw-1.example.net", "http://gw-1.example.net:65080/"},
      {"2001:db8::1", std::nullopt},  // its colons would read as a port
      {"[2001:db8::1]", "http://[2001:db8::1]:65080/"},
      {"[10.0.0.1]", std::nullopt},
      {"[fe80::1%eth0]", std::nullopt},
      {"[2001:db8::1]:80", std::nullopt},
      {"", std::nullopt},
      {"10.0.0.1/x", std::nullopt},
      {"10.0.0.1?a", std::nullopt},
      {"10.0.0.1#a", std::nullopt},
      {"10.0.0.1:80", std::nullopt},
      {"user@10.0.0.1", std::nullopt},
      {"-bad.example", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT, so the trace names the host that failed.
    SCOPED_TRACE(c.host);
    EXPECT_EQ(probe_url(c.host), c.url);
  }
}

TEST(Probe, AnIpv6AddressIsProbedOnlyInBrackets) {
  std::unique_ptr<TestBackend> v6;
  try {
    // Port 0 lets the listener choose a port; a machine without ::1 throws here, and the test is
    // skipped rather than failed.
    v6 = std::make_unique<TestBackend>(testing::TestBackendOptions{.tls = false, .address = "::1", .port = 0});
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  v6->on("GET", "/", Reply::json(200, kPing));
  const ProbeOptions options{.port = v6->port(), .timeout = std::chrono::seconds(30)};
  // The bare literal is refused before any connection is made, as the zero connection count below
  // confirms.
  EXPECT_EQ(run_coro(fetch_probe_body("::1", options)), std::nullopt);
  EXPECT_EQ(v6->connections(), 0u);  // nothing was sent
  // The same address in brackets is probed normally and returns the body.
  EXPECT_EQ(run_coro(fetch_probe_body("[::1]", options)), std::optional<std::string>(kPing));
  EXPECT_EQ(v6->requests().size(), 1u);
}

}  // namespace
}  // namespace tarvelo::api

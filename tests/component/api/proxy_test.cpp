// The backend client behind an HTTPS proxy (https_proxy), against a CONNECT proxy of the test's
// own on loopback: the status of an answer is the backend's own, never the proxy's
// "200 Connection established", and a transfer that failed after the proxy said yes is an error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api_test/api_test_support.hpp"
#include "scoped_env.hpp"

namespace tarvelo::api {
namespace {

using testing::Reply;
using testing::run_coro;
using testing::ScopedEnv;
using testing::TestBackend;

// A CONNECT proxy on 127.0.0.1 that answers every tunnel request in one way.
class ConnectProxy {
 public:
  // Each mode fixes how handle() answers once it has read a complete request head.
  enum class Mode {
    Tunnel,         // "200 Connection established", then relays to the requested address
    SayYesAndClose, // "200 Connection established", then closes
    SayYesAndJunk,  // "200 Connection established", then plain text where TLS should be
    Refuse,         // "403 Forbidden"
  };

  // Binds to loopback on port 0 and reads the chosen port back through getsockname. The serving
  // thread starts last, after port_ is known.
  explicit ConnectProxy(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("proxy listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ and shutting the listener down makes a blocked accept4 fail, which ends serve().
  // A relay in progress sees stop_ within its 100 ms poll, so join() returns.
  ~ConnectProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts each connection whose request head was read completely, refused ones included.
  int tunnels() const { return tunnels_; }

 private:
  // Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed
  // peer into an error return instead of SIGPIPE. Returns false on an error or a zero-byte send.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Serves one client at a time on the proxy's thread; further connections wait in the backlog of
  // 8 until the current one is closed.
  void serve() {
    while (!stop_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the destructor has shut the listener down, and the thread ends.
      if (client < 0) return;
      handle(client);
      ::close(client);
    }
  }

  // Reads until the blank line that ends the request head. A peer that closes before that gets no
  // answer and is not counted.
  void handle(int client) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    ++tunnels_;
    if (mode_ == Mode::Refuse) {
      send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // The same success line serves three modes; what follows it tells them apart.
    if (!send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    if (mode_ == Mode::SayYesAndClose) return;
    if (mode_ == Mode::SayYesAndJunk) {
      // Plain HTTP is sent where the client expects a TLS handshake. The recv then waits for the
      // client's reaction before the connection is closed.
      send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
      ::recv(client, buf, sizeof buf, 0);
      return;
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    const auto colon = head.find(':', 8);
    const int port = std::stoi(head.substr(colon + 1));
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // If the upstream connect fails, the tunnel is closed without relaying anything.
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, upstream);
    ::close(upstream);
  }

  // Copies bytes in whichever direction is readable until either side closes or errors, or until
  // stop_ is set.
  void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    while (!stop_ && ::poll(fds, 2, 100) >= 0) {
      for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR also lead to a recv, and its 0 or negative result ends the relay.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
    }
  }

  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Both are atomic because the proxy thread writes them while the test thread reads them.
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  std::thread thread_;
};

// A one-field record for get<Named>. The backend's {"name":"n"} must decode into it for a success
// case to pass.
struct Named {
  std::string name;
  static constexpr auto describe() { return json::record("Named", json::required("name", &Named::name)); }
};

TEST(BehindAProxy, OnlyTheBackendsOwnAnswerCounts) {
  struct Case {
    const char* what;
    ConnectProxy::Mode mode;
    bool trust_backend;  // false: the tunnel ends at a server the client does not trust, as with a
                         // proxy that intercepts TLS with a certificate authority of its own
    std::uint16_t backend_status;
    std::string expected;  // "ok", or the start of the error's display text
  };
  // Only the trusted tunnel reaches the backend. Each other case breaks the path at a different
  // point: certificate, stream, protocol or refusal.
  const std::vector<Case> cases = {
      {"tunnel, 204", ConnectProxy::Mode::Tunnel, true, 204, "ok"},
      {"tunnel, 503", ConnectProxy::Mode::Tunnel, true, 503, "HTTP 503: down"},
      {"tunnel, untrusted server", ConnectProxy::Mode::Tunnel, false, 204, "network error: "},
      {"200, then closed", ConnectProxy::Mode::SayYesAndClose, true, 204, "network error: "},
      {"200, then no TLS", ConnectProxy::Mode::SayYesAndJunk, true, 204, "network error: "},
      {"CONNECT refused", ConnectProxy::Mode::Refuse, true, 204, "network error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectProxy proxy(c.mode);
    // Both spellings are set, and the no-proxy and catch-all variables are cleared, so the
    // loopback backend is reached through this proxy; the guards are restored at the end of each
    // iteration.
    ScopedEnv lower("https_proxy", proxy.url());
    ScopedEnv upper("HTTPS_PROXY", proxy.url());
    ScopedEnv no_lower("no_proxy", std::nullopt);
    ScopedEnv no_upper("NO_PROXY", std::nullopt);
    ScopedEnv all("ALL_PROXY", std::nullopt);

    TestBackend backend;
    auto settings = testing::settings_for(backend);
    settings.request_timeout = std::chrono::milliseconds(5000);
    // Without the test CA, the backend's certificate cannot be verified, so the TLS handshake
    // through the tunnel fails.
    if (!c.trust_backend) settings.extra_ca_pem.reset();
    auto client = testing::client_for(backend, settings);
    client->set_credentials_with_tokens("key", "fp", "access", "refresh");
    // The 204 cases answer with an empty success; the others send a JSON error whose message makes
    // the text "HTTP 503: down".
    const Reply answer =
        c.backend_status == 204 ? Reply::empty(204) : Reply::json(c.backend_status, R"({"message":"down"})");
    backend.on("DELETE", "/api/v1/client/rule-set-profiles/p1", answer);
    backend.on("POST", "/api/v1/client/rule-set-profiles/p1/activate", answer);
    backend.on("POST", "/api/v1/client/devices/logout", answer);
    // get<Named> needs a body to decode, so its success case gets a 200 with a record instead of
    // the empty 204.
    backend.on("GET", "/api/v1/x",
               c.backend_status == 204 ? Reply::json(200, R"({"name":"n"})") : answer);

    auto expect = [&](const ApiResult<void>& r, const char* call) {
      SCOPED_TRACE(call);
      if (c.expected == "ok") {
        EXPECT_TRUE(r) << r.error().to_string();
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().to_string().starts_with(c.expected)) << r.error().to_string();
      }
    };
    expect(run_coro(client->delete_rule_set_profile("p1")), "delete");
    expect(run_coro(client->activate_rule_set_profile("p1")), "activate");
    expect(run_coro(client->logout()), "logout");
    auto got = run_coro(client->get<Named>("x", record_reader<Named>()));
    // Folds the typed result into ApiResult<void> so that the same check covers all four calls.
    expect(got ? ApiResult<void>{} : ApiResult<void>(std::unexpected(got.error())), "get");

    EXPECT_GT(proxy.tunnels(), 0);  // the requests did go through the proxy
    if (c.expected.starts_with("network error")) {
      // When the path failed, the backend saw no request at all, so the error cannot have come
      // from a backend answer.
      EXPECT_TRUE(backend.requests().empty());
    }
  }
}

}  // namespace
}  // namespace tarvelo::api

#pragma once
// A local HTTP(S) server that stands in for the product's backend (and for the other small HTTP
// peers the service talks to: the public-IP echo service, rule-set file hosts, gateway probes).
//
//   TestBackend backend;                                        // HTTPS on 127.0.0.1, any port
//   backend.on("GET", "/api/v1/plans", Reply::json(200, R"({"plans":{}})"));
//   backend.once("GET", "/api/v1/profile", Reply::json(401, "{}"));   // used before the standing answer
//   backend.on("POST", "/api/v1/client/auth/otp/refresh", [](const RecordedRequest& r) { ... });
//   auto client = ApiClient::create({.base_url = backend.base_url(), .extra_ca_pem = backend.ca_pem()});
//   ... backend.requests("GET", "/api/v1/plans") ...
//
// Answers are chosen by method and path: first the one-shot answers queued with `once` (in order),
// then the standing answer set with `on`, then the fallback (404 {"error":"not_found"}). A key
// with a query ("/x?a=1") matches that exact target; a key without one matches any query.
// Handlers run on the server's own thread and must not block; delays are part of the `Reply`.
// Every request is logged (method, target, headers in order, body bytes, connection number).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelo::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // without the "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::size_t connection = 0;  // 1-based number of the connection it arrived on

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct Reply {
  enum class Mode : std::uint8_t {
    Normal,  // status line, headers, body
    Slow,    // headers, then the body in `chunk`-byte pieces, `delay` apart
    Stall,   // reads the request and never answers (until the server stops)
    Close,   // closes the connection without answering
    Cut,     // status line, headers (with the whole body's length), `chunk` bytes of the body, close
  };
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::Normal;
  std::chrono::milliseconds delay{0};  // Normal: before answering; Slow: between chunks
  std::size_t chunk = 1;
  bool omit_content_length = false;  // with Slow: body ends when the connection closes
  std::function<bool()> ready;       // when set: the answer waits until it holds

  static Reply json(std::uint16_t status, std::string body);
  static Reply text(std::uint16_t status, std::string body, std::string content_type = "text/plain");
  static Reply bytes(std::uint16_t status, std::string body, std::string content_type = "application/octet-stream");
  static Reply empty(std::uint16_t status);
  static Reply stall();
  static Reply close();
  // The same answer after `delay`.
  Reply after(std::chrono::milliseconds wait) &&;
  // The same answer, held back until `condition` holds (asked every few milliseconds on the
  // server's thread; it must not wait itself): a test lets an answer go once what it means to
  // happen meanwhile has happened.
  Reply once(std::function<bool()> condition) &&;
  // The same answer, its body sent `chunk` bytes at a time, `gap` apart.
  Reply slowly(std::size_t chunk_bytes, std::chrono::milliseconds gap) &&;
  // The same answer announced whole, but the connection is closed after `sent_bytes` of its body.
  Reply cut_after(std::size_t sent_bytes) &&;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct TestBackendOptions {
  bool tls = true;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
};

class TestBackend {
 public:
  explicit TestBackend(TestBackendOptions options = {});
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" (or http://); IPv6 addresses in brackets.
  std::string origin() const;
  // origin() + "/api/v1/"
  std::string base_url() const;
  // The CA certificate that signed the server certificate (PEM).
  static const std::string& ca_pem();

  void on(std::string method, std::string target, Reply reply);
  void on(std::string method, std::string target, Handler handler);
  void once(std::string method, std::string target, Reply reply);
  void set_fallback(Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_log();
  // TCP connections accepted so far.
  std::size_t connections() const;
  // TCP connections made to it so far, each one accepted and counted first: a client may have
  // connected and closed before the listener took its connection.
  std::size_t connections_made() const;

  // Stops accepting and closes every connection (also the stalled ones). Called by the destructor.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvelo::testing

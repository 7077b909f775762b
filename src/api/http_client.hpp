#pragma once
// A small asynchronous HTTP client over libcurl.
//
// One `HttpClient` is one connection pool: a curl multi handle driven by a dedicated I/O thread.
// `send` hands a request to that thread and suspends the calling coroutine until the answer (or
// the failure) is posted back to the coroutine's own executor. The thread only moves bytes; no
// caller code ever runs on it. Cancelling the awaiting operation (terminal cancellation) removes
// the transfer and completes it with an error.
//
// Why a thread and not curl's socket callbacks on the Asio reactor: the socket-callback form needs
// every curl socket mirrored as an Asio descriptor with careful ownership on close, plus a curl
// timer, for no gain at the request rates of a backend client; a single thread blocked in
// curl_multi_poll, woken by curl_multi_wakeup, is simple and obviously correct.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarvelo::api {

// A failure of the transport: connecting, TLS, the time-out, a body that could not be read.
struct HttpError {
  int code = 0;          // the libcurl result code; 0 for failures the client itself reports
  std::string message;   // the transport's own description

  bool timed_out() const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT or DELETE
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;  // sent as is; the caller names its content type
};

struct HttpResponse {
  std::uint16_t status = 0;  // the server's own (never a proxy's answer to CONNECT)
  std::string body;
  // Set when the server's status and headers arrived but the body could not be read whole
  // (time-out, connection lost, size limit); `body` is then empty. A caller that needs the body
  // treats this as a failure; one that judges the status alone need not.
  std::optional<HttpError> body_error;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

struct HttpClientOptions {
  // Whole request: connecting, sending, waiting and reading the body.
  std::chrono::milliseconds timeout{15000};
  std::string user_agent;                 // empty: no User-Agent header
  std::string allowed_protocols = "https";  // curl's protocol list, e.g. "https" or "http"
  std::size_t max_body_bytes = 16u * 1024u * 1024u;
  // PEM certificates trusted in addition to the system's root store (tests only).
  std::optional<std::string> extra_ca_pem;
  bool reuse_connections = true;
};

class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request. Completes on the awaiting coroutine's executor.
  boost::asio::awaitable<HttpResult> send(HttpRequest request);

  const HttpClientOptions& options() const;

  // Requests sent from now on open new connections instead of reusing those opened so far, which
  // are closed once their transfers have ended. For a change of the machine's routes: a connection
  // kept alive from before may no longer lead anywhere.
  void forget_connections();

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvelo::api

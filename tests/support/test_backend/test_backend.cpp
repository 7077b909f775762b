/*
 * Runs a small HTTP/1.1 server, plain or TLS, on one background thread with an Asio io_context,
 * for tests that need a scripted backend. Each accepted connection runs a coroutine that parses
 * requests, records them and asks State::answer for a Reply. One-shot replies from once() are
 * tried first, then the newest matching standing route from on(), then the fallback. A Reply's
 * mode and timing decide how it is written: whole, delayed, in slow chunks, cut short, never, or
 * by closing. Routes, log and counters are shared between the test thread and the server thread
 * under one mutex, and stop() halts the io_context and joins the thread.
 */
#include "test_backend/test_backend.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include "test_backend/test_ca.hpp"

namespace tarvelo::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// An ASCII comparison, byte by byte, that ignores case; different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Codes not listed get the generic phrase "Status"; the numeric code is written unchanged.
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Returns the first header with that name, ignoring case; later duplicates are not seen.
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::json(std::uint16_t status, std::string body) {
  return text(status, std::move(body), "application/json");
}
Reply Reply::text(std::uint16_t status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}
Reply Reply::bytes(std::uint16_t status, std::string body, std::string content_type) {
  return text(status, std::move(body), std::move(content_type));
}
// No Content-Type header and an empty body; serve still writes Content-Length: 0.
Reply Reply::empty(std::uint16_t status) {
  Reply r;
  r.status = status;
  return r;
}
Reply Reply::stall() {
  Reply r;
  r.mode = Mode::Stall;
  return r;
}
Reply Reply::close() {
  Reply r;
  r.mode = Mode::Close;
  return r;
}
// The builders take an rvalue so they chain on a temporary, as in Reply::json(200, b).after(50ms).
// This delay applies only in Normal mode; Slow mode reuses the field as its gap.
Reply Reply::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}
// The condition is polled every 2 ms on the server thread after the request is answered, before
// any mode applies.
Reply Reply::once(std::function<bool()> condition) && {
  ready = std::move(condition);
  return std::move(*this);
}
Reply Reply::cut_after(std::size_t sent_bytes) && {
  mode = Mode::Cut;
  // Example: with a 10-byte body, cut_after(4) sends headers announcing 10 bytes, then 4 body
  // bytes, then closes. cut_after(100) is clamped to the 10 bytes.
  chunk = std::min(sent_bytes, body.size());
  return std::move(*this);
}
Reply Reply::slowly(std::size_t chunk_bytes, std::chrono::milliseconds gap) && {
  mode = Mode::Slow;
  // A zero chunk becomes 1 so the writing loop always advances.
  chunk = chunk_bytes == 0 ? 1 : chunk_bytes;
  delay = gap;
  return std::move(*this);
}

struct TestBackend::State {
  TestBackendOptions options;
  // Declared before the io_context so that it outlives the connections' TLS streams.
  std::optional<asio::ssl::context> ssl;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Read and written only by stop(), outside the mutex.
  bool stopped = false;

  struct Route {
    std::string method;
    std::string target;
    Handler handler;
  };
  mutable std::mutex mutex;  // guards everything below
  std::vector<Route> standing;
  std::vector<std::pair<Route, Reply>> queued;
  Reply fallback = Reply::json(404, R"({"error":"not_found","message":"no such endpoint"})");
  std::vector<RecordedRequest> log;
  // Accepted connections, numbered from 1; each request carries its connection's number.
  std::size_t connections = 0;

  static bool matches(const Route& route, const RecordedRequest& r) {
    if (route.method != r.method) return false;
    // A route target with '?' must equal the full target, query included. Otherwise it is compared
    // with the path alone, so route /a matches GET /a?x=1.
    return route.target.find('?') != std::string::npos ? route.target == r.target : route.target == r.path;
  }

  Reply answer(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Every request is logged before matching. A queued reply is consumed by its first match, in
      // the order queued.
      log.push_back(request);
      for (auto it = queued.begin(); it != queued.end(); ++it) {
        if (matches(it->first, request)) {
          Reply reply = std::move(it->second);
          queued.erase(it);
          return reply;
        }
      }
      // Newest first, since both /a and /a?x=1 can match the same request.
      for (auto it = standing.rbegin(); it != standing.rend(); ++it) {
        if (matches(*it, request)) {
          handler = it->handler;
          break;
        }
      }
      if (!handler) return fallback;
    }
    // The handler is copied out and run after the lock is released, so it may call on() or
    // requests() without waiting on the non-recursive mutex.
    return handler(request);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t connection) {
    std::string buffer;
    char chunk[8192];
    for (;;) {
      std::size_t header_end;
      while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // A header block over 1 MiB without its blank line ends the connection.
        if (buffer.size() > (1u << 20)) co_return;
        const std::size_t n = co_await stream.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        buffer.append(chunk, n);
      }
      RecordedRequest request;
      request.connection = connection;
      std::string_view head(buffer.data(), header_end);
      const auto line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      const auto sp1 = line.find(' ');
      const auto sp2 = line.rfind(' ');
      // The request line needs a space after the method and another before the version; anything
      // else closes the connection.
      if (sp1 == std::string_view::npos || sp2 <= sp1) co_return;
      request.method = std::string(line.substr(0, sp1));
      request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      const auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      std::size_t content_length = 0;
      bool close_after = false;
      std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string_view::npos) next = head.size();
        std::string_view h = head.substr(pos, next - pos);
        pos = next + 2;
        const auto colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(h.substr(0, colon));
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // from_chars leaves content_length unchanged when the value does not parse, so a bad value
        // reads as 0 or as an earlier Content-Length.
        if (iequals(name, "content-length")) std::from_chars(value.data(), value.data() + value.size(), content_length);
        if (iequals(name, "connection") && iequals(value, "close")) close_after = true;
        request.headers.emplace_back(std::move(name), std::string(value));
      }
      const std::size_t body_start = header_end + 4;
      // Bytes past the body stay in buffer as the start of the next pipelined request.
      while (buffer.size() < body_start + content_length) {
        const std::size_t n = co_await stream.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        buffer.append(chunk, n);
      }
      request.body = buffer.substr(body_start, content_length);
      buffer.erase(0, body_start + content_length);

      Reply reply = answer(request);
      asio::steady_timer timer(io);
      if (reply.ready) {
        while (!reply.ready()) {
          timer.expires_after(std::chrono::milliseconds(2));
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      if (reply.mode == Reply::Mode::Close) co_return;
      if (reply.mode == Reply::Mode::Stall) {
        // A stalled reply waits an hour and then closes; stop() ends it sooner by halting the
        // io_context.
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        co_return;
      }
      if (reply.mode == Reply::Mode::Normal && reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
      for (const auto& [n, v] : reply.headers) out += fmt::format("{}: {}\r\n", n, v);
      // Without Content-Length the body ends at the close, so Connection: close is sent and the
      // loop ends after writing.
      if (reply.omit_content_length) {
        out += "Connection: close\r\n";
        close_after = true;
      } else {
        out += fmt::format("Content-Length: {}\r\n", reply.body.size());
      }
      out += "\r\n";
      if (reply.mode == Reply::Mode::Slow) {
        co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
        // Headers go at once, then one chunk per gap: a 10-byte body in chunks of 4 goes out as 4,
        // 4 and 2 with two waits.
        for (std::size_t off = 0; off < reply.body.size(); off += reply.chunk) {
          if (off > 0) {
            timer.expires_after(reply.delay);
            co_await timer.async_wait(asio::use_awaitable);
          }
          const std::size_t n = std::min(reply.chunk, reply.body.size() - off);
          co_await asio::async_write(stream, asio::buffer(reply.body.data() + off, n), asio::use_awaitable);
        }
      } else if (reply.mode == Reply::Mode::Cut) {
        out.append(reply.body, 0, reply.chunk);
        co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
        co_return;
      } else {
        out += reply.body;
        co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
      }
      // A request's Connection: close or an omitted length ends the connection; otherwise the next
      // request is read.
      if (close_after) co_return;
    }
  }

  // Read and write errors, including the peer closing, throw and end the coroutine quietly.
  asio::awaitable<void> serve_plain(tcp::socket socket, std::size_t connection) {
    try {
      co_await serve(socket, connection);
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t connection) {
    try {
      // A failed handshake throws and is swallowed like any other error on the connection.
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await serve(stream, connection);
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Closing the acceptor or stopping the io_context ends the loop; other accept errors are
        // retried.
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      std::size_t number;
      {
        std::lock_guard lock(mutex);
        // Counted under the mutex because connections() reads it from the test thread.
        number = ++connections;
      }
      if (ssl) {
        asio::co_spawn(io, serve_tls(std::move(socket), number), asio::detached);
      } else {
        asio::co_spawn(io, serve_plain(std::move(socket), number), asio::detached);
      }
    }
  }
};

// Setup errors such as a bad address or a port in use throw here, before the thread starts. Port 0
// gets a port from the system, which port() reads back.
TestBackend::TestBackend(TestBackendOptions options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  if (s.options.tls) {
    const TestCa& ca = TestCa::get();
    s.ssl.emplace(asio::ssl::context::tls_server);
    s.ssl->use_certificate_chain(asio::buffer(ca.cert_pem));
    s.ssl->use_private_key(asio::buffer(ca.key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address(s.options.address), s.options.port);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  // Captures State by reference; state_ keeps it alive, and stop() joins before it goes.
  s.thread = std::thread([&s] { s.io.run(); });
}

TestBackend::~TestBackend() { stop(); }

void TestBackend::stop() {
  State& s = *state_;
  if (s.stopped) return;
  s.stopped = true;
  // Halting the io_context abandons pending coroutines, stalls included.
  s.io.stop();
  if (s.thread.joinable()) s.thread.join();
}

std::uint16_t TestBackend::port() const { return state_->acceptor.local_endpoint().port(); }

std::string TestBackend::origin() const {
  const auto address = state_->acceptor.local_endpoint().address();
  // IPv6 addresses need brackets in a URL authority.
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return fmt::format("{}://{}:{}", state_->options.tls ? "https" : "http", host, port());
}

std::string TestBackend::base_url() const { return origin() + "/api/v1/"; }

const std::string& TestBackend::ca_pem() { return TestCa::get().ca_pem; }

void TestBackend::on(std::string method, std::string target, Reply reply) {
  // The captured reply is copied for each request, so one standing Reply answers every match.
  on(std::move(method), std::move(target), Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void TestBackend::on(std::string method, std::string target, Handler handler) {
  std::lock_guard lock(state_->mutex);
  auto& routes = state_->standing;
  // An existing route with the same method and target is replaced, so re-registering changes the
  // answer without growing the list.
  std::erase_if(routes, [&](const State::Route& r) { return r.method == method && r.target == target; });
  routes.push_back(State::Route{std::move(method), std::move(target), std::move(handler)});
}

void TestBackend::once(std::string method, std::string target, Reply reply) {
  std::lock_guard lock(state_->mutex);
  // Queued with an empty handler; answer() uses the stored Reply instead.
  state_->queued.emplace_back(State::Route{std::move(method), std::move(target), {}}, std::move(reply));
}

void TestBackend::set_fallback(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(reply);
}

std::vector<RecordedRequest> TestBackend::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<RecordedRequest> TestBackend::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->log) {
    // Filters by path alone, ignoring any query string.
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t TestBackend::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

void TestBackend::clear_log() {
  std::lock_guard lock(state_->mutex);
  // Leaves the connection count as it is.
  state_->log.clear();
}

std::size_t TestBackend::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t TestBackend::connections_made() const {
  // On the server's own thread: until the listener's queue of connections not yet accepted is
  // empty, then one more turn, behind the completions of the accepts made by then.
  struct Check {
    std::shared_ptr<State> state;
    std::shared_ptr<std::promise<std::size_t>> made;
    bool drained = false;
    // Each Check reposts itself, so handlers already queued on io run between checks. After the
    // queue reads empty, one more post lets accept completions ahead of it finish before the count
    // is read. A failed getsockopt counts as empty.
    void operator()() {
      if (drained) {
        std::lock_guard lock(state->mutex);
        made->set_value(state->connections);
        return;
      }
      tcp_info info{};
      socklen_t length = sizeof info;
      const bool queue_empty =
          ::getsockopt(state->acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
          info.tcpi_unacked == 0;  // a listener's queue length
      asio::post(state->io, Check{state, made, queue_empty});
    }
  };
  auto made = std::make_shared<std::promise<std::size_t>>();
  auto result = made->get_future();
  asio::post(state_->io, Check{state_, made});
  // Blocks until the server thread answers, so a call from the server thread itself would never
  // return.
  return result.get();
}

}  // namespace tarvelo::testing

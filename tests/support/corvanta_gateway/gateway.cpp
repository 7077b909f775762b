/*
 * A test gateway that accepts client connections, checks each signed handshake request, answers it
 * and then relays encrypted frames to a TCP target or to UDP destinations. Every connection runs
 * as a coroutine on its own strand of one shared io_context, driven by the gateway's threads. A
 * connection first registers in `awaiting` while its request arrives, then leaves it. It writes a
 * RequestRecord, checks the signature, derives the session key, writes the signed answer, and
 * finally hands its socket and any leftover bytes to relay_tcp or relay_udp. Counters are atomics
 * that tests read from other threads; `records` and `answered` are guarded by `mutex`, and
 * `awaiting` by `awaiting_mutex`. EchoServer is a single-threaded TCP and UDP echo target.
 */
#include "corvanta_gateway/gateway.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tarvelo::test::gateway {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
// Completion token that hands back errors as the first tuple element instead of throwing, so each
// `ec` is checked by hand below.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

namespace {

Key random_key() {
  Key k{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or -1 when interrupted, so the loop keeps asking
  // until all of the key is filled.
  while (got < k.size()) {
    const ssize_t n = ::getrandom(k.data() + got, k.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return k;
}

asio::ip::address to_address(const Target& t) {
  // Domain targets never come here: the callers resolve domains themselves and use this only for
  // literal addresses.
  if (t.type == Target::Type::Ipv4) return asio::ip::address_v4({t.ip[0], t.ip[1], t.ip[2], t.ip[3]});
  asio::ip::address_v6::bytes_type b;
  std::copy(t.ip.begin(), t.ip.end(), b.begin());
  return asio::ip::address_v6(b);
}

Target from_endpoint(const udp::endpoint& ep) {
  Target t;
  t.port = ep.port();
  auto a = ep.address();
  // A dual-stack socket reports IPv4 senders as v4-mapped IPv6; unmapping them makes the client
  // see an Ipv4 address, the same type it sent.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    t.type = Target::Type::Ipv4;
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), t.ip.begin());
  } else {
    t.type = Target::Type::Ipv6;
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), t.ip.begin());
  }
  return t;
}

// Reads one frame's ciphertext into `ct`; false at end of stream or on an error.
asio::awaitable<bool> read_frame(tcp::socket& s, Bytes& pending, Bytes& ct) {
  // `pending` keeps bytes read past the current frame, so the next call finds the start of the
  // next frame already buffered.
  auto fill = [&](std::size_t need) -> asio::awaitable<bool> {
    while (pending.size() < need) {
      std::uint8_t buf[65536];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
      if (ec || n == 0) co_return false;
      pending.insert(pending.end(), buf, buf + n);
    }
    co_return true;
  };
  if (!co_await fill(2)) co_return false;
  // The frame's length is two big-endian bytes; for example, 0x01 0x00 gives 256, so 258 bytes
  // must be buffered before the frame is taken.
  const std::size_t len = static_cast<std::size_t>(pending[0] << 8 | pending[1]);
  if (!co_await fill(2 + len)) co_return false;
  ct.assign(pending.begin() + 2, pending.begin() + 2 + static_cast<std::ptrdiff_t>(len));
  pending.erase(pending.begin(), pending.begin() + 2 + static_cast<std::ptrdiff_t>(len));
  co_return true;
}

// How long ago the connection's last data arrived, as the kernel counts it (to a few milliseconds).
std::chrono::milliseconds since_last_data(tcp::socket& s) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::chrono::milliseconds(0);
  // tcpi_last_data_recv counts milliseconds since data was last received; a failed getsockopt
  // reports 0.
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace

struct CorvantaGateway::Impl {
  GatewayOptions options;
  UserKeys keys;
  // Seed for the Ed25519 key that signs answers; it is normally the user's own and is swapped in
  // start() when sign_with_password is set.
  Key answer_seed{};
  // The user's UUID as 16 bytes, compared with the UUID in each request.
  std::array<std::uint8_t, 16> uuid{};
  // A connection awaiting its request, as close_connections_awaiting_request reaches it: on the
  // connection's own strand, `hang_up` is set and the wait for the request's bytes woken.
  struct AwaitingRequest {
    explicit AwaitingRequest(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}
    bool hang_up = false;
    asio::steady_timer wake;
  };
  // Declared before the io_context, which outlives them: the frames it destroys last let go of theirs.
  mutable std::mutex awaiting_mutex;
  // Holds connections still reading their request; close_awaiting takes the whole set, and each
  // connection erases itself once its request is whole or its coroutine ends.
  std::set<std::shared_ptr<AwaitingRequest>> awaiting;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::atomic<std::size_t> accepted{0}, handshakes{0}, active{0}, requests_seen{0}, ended_early{0}, udp_associations{0};
  mutable std::mutex mutex;
  std::vector<RequestRecord> records;
  std::vector<AnsweredConnection> answered;
  std::string address;

  // Applied after any domain resolution, so a name that resolves to a non-loopback address is
  // refused as well; v4-mapped loopback counts as loopback.
  bool target_allowed(const asio::ip::address& a) const {
    if (options.allow_non_loopback_targets) return true;
    if (a.is_loopback()) return true;
    return a.is_v6() && a.to_v6().is_v4_mapped() &&
           asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      // An error, such as the io_context stopping or the acceptor closing, ends the loop and so
      // ends accepting.
      auto [ec, socket] = co_await acceptor.async_accept(kTok);
      if (ec) co_return;
      ++accepted;
      // Each connection gets its own strand, so its coroutine and the close handler posted for it
      // never run at the same time, even with several threads.
      asio::co_spawn(asio::make_strand(io), serve(std::move(socket)), asio::detached);
    }
  }

  std::size_t close_awaiting() {
    std::set<std::shared_ptr<AwaitingRequest>> now;
    {
      std::lock_guard g(awaiting_mutex);
      // Swapping empties the shared set under the lock, so connections accepted afterwards
      // register into a fresh set and are not touched.
      now.swap(awaiting);
    }
    for (const auto& connection : now) {
      // Runs on the connection's own strand, so `hang_up` is written on the same strand that reads
      // it in serve.
      asio::post(connection->wake.get_executor(), [connection] {
        connection->hang_up = true;
        connection->wake.cancel();
      });
    }
    // Counts every connection taken, including one whose request becomes whole before the posted
    // handler runs; that one goes on, because `hang_up` is checked only while still reading.
    return now.size();
  }

  asio::awaitable<void> serve(tcp::socket client) {
    // A connection that ends before its request is closed before it is counted: whoever reads the
    // count may take the close as done.
    auto end_early = [&] {
      boost::system::error_code ignored;
      client.close(ignored);
      ++ended_early;
    };
    // 1. The request, read as it arrives (or the connection closed on the test's word).
    auto awaiting_this = std::make_shared<AwaitingRequest>(co_await asio::this_coro::executor);
    {
      std::lock_guard g(awaiting_mutex);
      awaiting.insert(awaiting_this);
    }
    struct NoLongerAwaiting {
      Impl& impl;
      std::shared_ptr<AwaitingRequest> connection;
      ~NoLongerAwaiting() {
        std::lock_guard g(impl.awaiting_mutex);
        impl.awaiting.erase(connection);
      }
    };
    // Held in an optional so it can be reset as soon as the request is whole; its destructor also
    // unregisters the connection on any early co_return.
    std::optional<NoLongerAwaiting> registered{std::in_place, *this, awaiting_this};
    Bytes buf;
    std::optional<Request> request;
    while (!request) {
      if (awaiting_this->hang_up) {
        end_early();
        co_return;
      }
      std::uint8_t chunk[4096];
      // Races the read against the wake timer; whichever finishes first cancels the other.
      auto woke = co_await (client.async_read_some(asio::buffer(chunk), kTok) || awaiting_this->wake.async_wait(kTok));
      if (woke.index() == 1) continue;  // woken: hung up on (checked above)
      auto [ec, n] = std::get<0>(woke);
      if (ec || n == 0) {
        end_early();
        co_return;
      }
      buf.insert(buf.end(), chunk, chunk + n);
      // The whole buffer is parsed again after each chunk; NeedMore simply keeps the loop reading.
      auto parsed = parse_request(buf);
      // A malformed request ends the coroutine, so the socket is closed when destroyed, without
      // end_early and so without counting in ended_early.
      if (std::holds_alternative<Malformed>(parsed)) co_return;
      if (auto* r = std::get_if<Request>(&parsed)) request = *r;
    }
    // Unregisters before any work on the request, so awaiting_request() no longer counts this
    // connection.
    registered.reset();

    // The request counts as validly signed only if its UUID matches the user's and the signature
    // checks out with the user's verify key.
    RequestRecord record{request->version, request->command, request->target, request->length,
                         request->uuid == uuid && request_signature_valid(*request, keys.verify_key)};
    {
      std::lock_guard g(mutex);
      records.push_back(record);
    }
    // The record was already kept, so dropped requests still appear in requests(). Post-increment:
    // with drop_first_requests 2, the counts 0 and 1 are dropped and the third request, at count
    // 2, goes on.
    if (requests_seen++ < options.drop_first_requests) co_return;
    // Only version 0x21 requests are answered; others are closed silently.
    if (!record.signature_valid || request->version != 0x21) co_return;

    // 2. The answer and the session key.
    const Key secret = random_key();
    auto server_public = x25519_public(secret);
    // Each step runs only if the one before succeeded, so any failure leaves `key` or `answer`
    // empty and the connection is closed without an answer.
    auto shared = server_public ? x25519(secret, request->client_public) : std::nullopt;
    auto key = shared ? session_key(*shared, keys.psk, request->timestamp, request->nonce) : std::nullopt;
    auto answer = server_public ? build_response(options.response_version, options.response_status, *server_public,
                                                 answer_seed)
                                : std::nullopt;
    if (!key || !answer) co_return;
    // 98 is the whole answer built by build_response (2 header bytes, 32-byte public key, 64-byte
    // signature); the option may only shorten it, and 98 is the upper limit.
    const std::size_t answer_len = std::min<std::size_t>(options.close_after_response_bytes.value_or(98), 98);
    // Measured before the write, so it reports how long the whole request sat with the gateway
    // before the answer.
    const std::chrono::milliseconds request_waited = since_last_data(client);
    auto [wec, wn] = co_await asio::async_write(client, asio::buffer(answer->data(), answer_len), kTok);
    // A shortened answer or a non-zero status ends the connection here, so neither is counted as a
    // handshake.
    if (wec || answer_len < 98 || options.response_status != 0) co_return;
    ++handshakes;
    // Drops only the request's own bytes; any frames the client sent in the same reads remain as
    // the relay's first pending bytes.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(request->length));

    ++active;
    std::size_t client_frames = 0;
    // Command 1 relays TCP and command 2 relays UDP; any other command relays nothing but is still
    // counted as active and recorded as answered.
    if (request->command == 1) {
      co_await relay_tcp(std::move(client), std::move(buf), *key, request->target, client_frames);
    } else if (request->command == 2) {
      const std::size_t begun = ++udp_associations;
      if (options.on_udp_association) options.on_udp_association(begun);
      co_await relay_udp(std::move(client), std::move(buf), *key, client_frames);
    }
    {
      std::lock_guard g(mutex);
      answered.push_back({client_frames, request_waited});
    }
    --active;
  }

  asio::awaitable<std::optional<tcp::endpoint>> resolve_tcp(const Target& t) {
    if (t.type != Target::Type::Domain)
      co_return tcp::endpoint(to_address(t), t.port);
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(t.domain, std::to_string(t.port), kTok);
    if (ec || results.empty()) co_return std::nullopt;
    // Only the first resolved endpoint is tried.
    co_return results.begin()->endpoint();
  }

  asio::awaitable<void> relay_tcp(tcp::socket client, Bytes pending, Key key, Target target, std::size_t& client_frames) {
    auto endpoint = co_await resolve_tcp(target);
    if (!endpoint || !target_allowed(endpoint->address())) co_return;
    tcp::socket upstream(client.get_executor());
    auto [cec] = co_await upstream.async_connect(*endpoint, kTok);
    if (cec) co_return;
    boost::system::error_code ignored;
    // No-delay on both sides, so each relayed chunk goes out at once and is not held back by
    // Nagle's algorithm.
    upstream.set_option(tcp::no_delay(true), ignored);
    client.set_option(tcp::no_delay(true), ignored);

    // Two ciphers, one per direction, because each keeps its own nonce counter, which must match
    // the peer's count for that direction.
    FrameCipher from_client(key);
    FrameCipher to_client(key);
    auto up = [&]() -> asio::awaitable<void> {
      Bytes ct;
      while (co_await read_frame(client, pending, ct)) {
        ++client_frames;
        auto pt = from_client.open(ct);
        // A frame that fails to decrypt ends the upstream direction; with the counters out of
        // step, no later frame could be opened.
        if (!pt) break;
        // Empty frames are accepted and skipped; writing nothing upstream would be pointless.
        if (pt->empty()) continue;
        auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(*pt), kTok);
        if (ec) break;
      }
      boost::system::error_code e;
      // Half-closes upstream, so the target sees end of stream while its replies can still flow
      // back.
      upstream.shutdown(tcp::socket::shutdown_send, e);
    };
    auto down = [&]() -> asio::awaitable<void> {
      // 65519 is the largest plaintext that seal accepts (65519 + 16-byte tag = 65535, the largest
      // 2-byte length), so each read fits in one frame.
      std::vector<std::uint8_t> chunk(65519);
      Bytes frame;
      while (true) {
        auto [ec, n] = co_await upstream.async_read_some(asio::buffer(chunk), kTok);
        if (ec || n == 0) break;
        frame.clear();
        if (!to_client.seal(std::span(chunk.data(), n), frame)) break;
        auto [wec, wn] = co_await asio::async_write(client, asio::buffer(frame), kTok);
        if (wec) break;
      }
      boost::system::error_code e;
      client.shutdown(tcp::socket::shutdown_send, e);
    };
    // Waits until both directions have finished.
    co_await (up() && down());
  }

  asio::awaitable<void> relay_udp(tcp::socket client, Bytes pending, Key key, std::size_t& client_frames) {
    auto ex = client.get_executor();
    // One dual-stack socket (IPv4 destinations as mapped addresses), so that one loop writes the
    // replies; a plain IPv4 socket where IPv6 is switched off.
    udp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(udp::v6(), ec);
    if (!ec) sock.set_option(asio::ip::v6_only(false), ec);
    // v6_only(false) lets this IPv6 socket send to and receive from IPv4 peers as v4-mapped
    // addresses.
    if (!ec) sock.bind(udp::endpoint(udp::v6(), 0), ec);
    const bool dual = !ec;
    if (!dual) {
      boost::system::error_code ignored;
      sock.close(ignored);
      sock.open(udp::v4(), ec);
      if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
      if (ec) co_return;
    }
    FrameCipher from_client(key);
    FrameCipher to_client(key);

    auto up = [&]() -> asio::awaitable<void> {
      Bytes ct;
      while (co_await read_frame(client, pending, ct)) {
        ++client_frames;
        auto pt = from_client.open(ct);
        if (!pt) break;
        if (pt->empty()) continue;
        auto d = parse_datagram(*pt);
        // Datagrams that cannot be parsed, cannot be resolved or are not allowed are skipped, and
        // the association goes on.
        if (!d) continue;
        udp::endpoint dest;
        if (d->address.type == Target::Type::Domain) {
          udp::resolver r(ex);
          auto [rec, res] = co_await r.async_resolve(d->address.domain, std::to_string(d->address.port), kTok);
          if (rec || res.empty()) continue;
          dest = res.begin()->endpoint();
        } else {
          dest = udp::endpoint(to_address(d->address), d->address.port);
        }
        if (!target_allowed(dest.address())) continue;
        if (dual && dest.address().is_v4())
          dest = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, dest.address().to_v4()), dest.port());
        // An IPv4-only socket cannot reach IPv6 destinations, so those datagrams are dropped.
        if (!dual && dest.address().is_v6()) continue;
        // The send's outcome is not checked; a failed send loses only that datagram.
        co_await sock.async_send_to(asio::buffer(d->payload), dest, kTok);
      }
      boost::system::error_code e;
      // Closing the socket makes the pending receive in `down` fail, which ends that direction so
      // the `&&` below can finish.
      sock.close(e);
    };
    auto down = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(65535);
      Bytes frame;
      while (true) {
        udp::endpoint from;
        auto [rec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kTok);
        if (rec) break;
        const Bytes dgram = encode_datagram(from_endpoint(from), std::span(buf.data(), n));
        // An oversized wrapped datagram is skipped, because seal would refuse it and that would
        // end the whole direction.
        if (dgram.size() > 65519) continue;
        frame.clear();
        if (!to_client.seal(dgram, frame)) break;
        auto [wec, wn] = co_await asio::async_write(client, asio::buffer(frame), kTok);
        if (wec) break;
      }
    };
    co_await (up() && down());
  }
};

std::unique_ptr<CorvantaGateway> CorvantaGateway::start(GatewayOptions options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  auto keys = derive_user_keys(options.uuid_text, options.password);
  if (!keys) {
    // derive_user_keys fails when the UUID text does not have 32 characters once dashes are
    // dropped, or when a pair of them cannot be read as hex.
    if (error) *error = "malformed UUID";
    return nullptr;
  }
  impl->keys = *keys;
  impl->answer_seed = keys->signing_seed;
  // The other password is combined with the same UUID text, so only the signing key changes; the
  // PSK and verify key stay the user's own.
  if (options.sign_with_password) impl->answer_seed = derive_user_keys(options.uuid_text, *options.sign_with_password)->signing_seed;
  std::string hex;
  for (char c : options.uuid_text)
    if (c != '-') hex.push_back(c);
  // derive_user_keys has already accepted this text, so once dashes are dropped it has 32
  // characters and every substr is in range.
  for (int i = 0; i < 16; ++i) impl->uuid[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));

  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(options.listen_address, ec);
  if (ec) {
    if (error) *error = ec.message();
    return nullptr;
  }
  const tcp::endpoint ep(addr, options.listen_port);
  impl->acceptor.open(ep.protocol(), ec);
  // reuse_address lets a test bind a fixed port again soon after an earlier gateway closed it.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = ec.message();
    return nullptr;
  }
  // Copied before `options` is moved out on the next line.
  impl->address = options.listen_address;
  impl->options = std::move(options);
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // Always at least one thread, even when the option is 0 or negative.
  for (int i = 0; i < std::max(1, impl->options.threads); ++i) impl->threads.emplace_back([io = &impl->io] { io->run(); });
  return std::unique_ptr<CorvantaGateway>(new CorvantaGateway(std::move(impl)));
}

CorvantaGateway::CorvantaGateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CorvantaGateway::~CorvantaGateway() {
  // Stops all handlers, then joins. Coroutines still suspended are destroyed with the io_context
  // when Impl is freed; no socket is closed gracefully.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

// Read from the bound socket, so with listen_port 0 it gives the port the kernel chose.
std::uint16_t CorvantaGateway::port() const { return impl_->acceptor.local_endpoint().port(); }
const std::string& CorvantaGateway::address() const { return impl_->address; }
std::size_t CorvantaGateway::accepted() const { return impl_->accepted.load(); }
std::size_t CorvantaGateway::handshakes() const { return impl_->handshakes.load(); }
std::size_t CorvantaGateway::active() const { return impl_->active.load(); }
std::size_t CorvantaGateway::ended_without_request() const { return impl_->ended_early.load(); }
std::size_t CorvantaGateway::awaiting_request() const {
  std::lock_guard g(impl_->awaiting_mutex);
  return impl_->awaiting.size();
}
std::size_t CorvantaGateway::close_connections_awaiting_request() { return impl_->close_awaiting(); }
std::size_t CorvantaGateway::udp_associations() const { return impl_->udp_associations.load(); }
std::vector<AnsweredConnection> CorvantaGateway::answered_connections() const {
  std::lock_guard g(impl_->mutex);
  return impl_->answered;
}
std::vector<RequestRecord> CorvantaGateway::requests() const {
  std::lock_guard g(impl_->mutex);
  return impl_->records;
}

struct EchoServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  udp::socket udp_socket{io};
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, s] = co_await acceptor.async_accept(kTok);
      if (ec) co_return;
      // A single thread runs this io_context, so echo coroutines need no strand.
      asio::co_spawn(io, echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket s) {
    std::vector<std::uint8_t> buf(65536);
    while (true) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
      if (ec || n == 0) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTok);
      if (wec) break;
    }
    boost::system::error_code e;
    // After the peer's end of stream, the echo half-closes so the peer also sees end of stream
    // once all echoed bytes are read.
    s.shutdown(tcp::socket::shutdown_send, e);
  }
  asio::awaitable<void> udp_loop() {
    std::vector<std::uint8_t> buf(65535);
    while (true) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_socket.async_receive_from(asio::buffer(buf), from, kTok);
      if (ec) co_return;
      // The send's result is ignored; a lost reply does not stop the loop.
      co_await udp_socket.async_send_to(asio::buffer(buf.data(), n), from, kTok);
    }
  }
};

std::unique_ptr<EchoServer> EchoServer::start(std::string address) {
  auto impl = std::make_unique<Impl>();
  // The overloads without an error_code throw on a bad address or a failed bind, unlike
  // CorvantaGateway::start.
  const auto addr = asio::ip::make_address(address);
  impl->acceptor.open(addr.is_v4() ? tcp::v4() : tcp::v6());
  impl->acceptor.bind(tcp::endpoint(addr, 0));
  impl->acceptor.listen();
  impl->udp_socket.open(addr.is_v4() ? udp::v4() : udp::v6());
  impl->udp_socket.bind(udp::endpoint(addr, 0));
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  asio::co_spawn(impl->io, impl->udp_loop(), asio::detached);
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<EchoServer>(new EchoServer(std::move(impl)));
}

EchoServer::EchoServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EchoServer::~EchoServer() {
  impl_->io.stop();
  impl_->thread.join();
}
std::uint16_t EchoServer::tcp_port() const { return impl_->acceptor.local_endpoint().port(); }
std::uint16_t EchoServer::udp_port() const { return impl_->udp_socket.local_endpoint().port(); }

}  // namespace tarvelo::test::gateway

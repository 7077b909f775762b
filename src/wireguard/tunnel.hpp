#pragma once
// The WireGuard protocol for one peer: the Noise_IKpsk2 handshake (as initiator and responder),
// cookie replies, transport data with its counter nonce, padding and replay window, and the
// protocol's timers. No I/O: every call takes bytes, writes at most one datagram or IP packet into
// the caller's buffer and returns a small result. Time and randomness come from outside.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "wireguard/crypto.hpp"

namespace tarvelo::wireguard {

// Wire sizes and message types.
inline constexpr std::uint8_t kHandshakeInitiation = 1;
inline constexpr std::uint8_t kHandshakeResponse = 2;
inline constexpr std::uint8_t kCookieReply = 3;
inline constexpr std::uint8_t kTransportData = 4;
inline constexpr std::size_t kHandshakeInitiationSize = 148;
inline constexpr std::size_t kHandshakeResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportOverhead = kTransportHeaderSize + kAeadTagSize;  // 32
inline constexpr std::size_t kMinTransportSize = kTransportOverhead;                    // a keep-alive

// Protocol constants, from the protocol's description.
inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
inline constexpr std::chrono::seconds kCookieRefreshTime{120};
inline constexpr std::chrono::milliseconds kMaxRetryJitter{333};
inline constexpr std::size_t kMaxQueuedPackets = 256;

enum class WireGuardError : std::uint8_t {
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  UnexpectedPacket,
  WrongPacketType,
  WrongIndex,
  WrongKey,
  InvalidTai64nTimestamp,
  WrongTai64nTimestamp,
  InvalidMac,
  InvalidAeadTag,
  InvalidCounter,
  DuplicateCounter,
  InvalidPacket,
  NoCurrentSession,
  ConnectionExpired,
  UnderLoad,
};

// The name of an error kind, as written in logs ("InvalidMac").
std::string_view error_name(WireGuardError error);

struct TunnResult {
  enum class Kind : std::uint8_t { Done, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6, Err };
  Kind kind = Kind::Done;
  std::size_t size = 0;  // bytes written at the start of the output buffer
  WireGuardError error = WireGuardError::InvalidPacket;

  static TunnResult done() { return {}; }
  static TunnResult network(std::size_t n) { return {Kind::WriteToNetwork, n, {}}; }
  static TunnResult err(WireGuardError e) { return {Kind::Err, 0, e}; }
};

// Monotonic time for the timers and wall time for TAI64N timestamps.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::nanoseconds monotonic() = 0;
  virtual std::chrono::system_clock::time_point wall() = 0;
};

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(MutBytes out) = 0;
};

// The process clocks and the system's random generator.
class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic() override;
  std::chrono::system_clock::time_point wall() override;
};
class SystemRandom final : public Random {
 public:
  void fill(MutBytes out) override;
};

// TAI64N label of a wall-clock time: 8 bytes of 2^62 + 10 + seconds, 4 bytes of nanoseconds, big-endian.
std::array<std::uint8_t, 12> tai64n(std::chrono::system_clock::time_point t);

struct TunnelConfig {
  Key private_key{};
  Key peer_public_key{};
  std::optional<Key> preshared_key;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds
};

// Anti-replay sliding window over transport counters (a bitmap in 64-bit words).
class ReplayWindow {
 public:
  static constexpr std::size_t kWords = 32;
  static constexpr std::uint64_t kWindowSize = kWords * 64 - 64;  // 1984 counters behind the newest
  // Whether a counter could still be accepted (checked before decryption).
  bool check(std::uint64_t counter) const;
  // Marks an authenticated counter; false for a replay or a counter too old.
  bool update(std::uint64_t counter);

 private:
  std::array<std::uint64_t, kWords> bits_{};
  std::uint64_t last_ = 0;
  bool any_ = false;
};

// The keys, send counter and replay window of one session, shared by the protocol state and the
// packet workers: they seal and open transport data with it outside the protocol's lock. Each
// thread seals and opens with a slot of its own (slot 0: calls made under the protocol's lock);
// the cipher context of a slot is made on its first use.
class SessionKeys {
 public:
  static constexpr std::size_t kSlots = 16;

  SessionKeys(std::uint32_t local_index, std::uint32_t remote_index, const Key& send, const Key& receive);
  ~SessionKeys();
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;

  std::uint32_t local_index() const { return local_index_; }
  std::uint32_t remote_index() const { return remote_index_; }
  // The next send counter (how many were claimed so far).
  std::uint64_t sent() const { return send_counter_.load(std::memory_order_relaxed); }
  // Claims `n` consecutive send counters at once; the first one.
  std::uint64_t claim(std::uint64_t n) { return send_counter_.fetch_add(n, std::memory_order_relaxed); }

  // Writes the transport datagram of the `size`-byte packet that lies at out[16...] into `out`:
  // header, padding (never beyond out) and tag. Returns the datagram's size.
  std::size_t seal(std::size_t slot, std::uint64_t counter, MutBytes out, std::size_t size);
  // Decrypts a datagram's body (ciphertext and tag) into `out` (which may be the body itself).
  bool open(std::size_t slot, std::uint64_t counter, Bytes body, MutBytes out);

  // The replay window, behind a small lock of its own.
  bool check_counter(std::uint64_t counter);
  bool update_counter(std::uint64_t counter);

 private:
  AeadContext& context(std::size_t slot, bool send);

  std::uint32_t local_index_;
  std::uint32_t remote_index_;
  SecretKey send_key_, receive_key_;
  std::atomic<std::uint64_t> send_counter_{0};
  std::mutex window_mutex_;
  ReplayWindow window_;
  std::array<std::unique_ptr<AeadContext>, kSlots> senders_, receivers_;
};

// Transport data that may be sealed outside the protocol's lock: `count` counters from `first`.
struct SendTicket {
  std::shared_ptr<SessionKeys> keys;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

// A transport datagram that may be opened outside the protocol's lock.
struct OpenTicket {
  std::shared_ptr<SessionKeys> keys;
  std::uint64_t counter = 0;
};

class Tunnel {
 public:
  Tunnel(const TunnelConfig& config, std::shared_ptr<Clock> clock, std::shared_ptr<Random> random);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // One outgoing IP packet: a transport datagram, or (without a usable session) the packet is
  // queued and a handshake initiation is written when none is in flight.
  TunnResult encapsulate(Bytes packet, MutBytes out);

  // One received datagram. `source` (address and port bytes) feeds the cookie of an
  // under-load responder; without it every sender shares one cookie.
  TunnResult decapsulate(Bytes source, Bytes datagram, MutBytes out);

  // Runs the timers: handshake retries, rekeying, keep-alives, expiry.
  TunnResult update_timers(MutBytes out);

  // After a handshake completes, the packets queued while waiting, one per call (Done when none).
  TunnResult take_queued(MutBytes out);

  // Starts a handshake now (unless one is in flight and `force` is false).
  TunnResult format_handshake_initiation(MutBytes out, bool force);

  // A responder under load answers initiations without a valid mac2 with a cookie reply.
  void set_under_load(bool under_load) { under_load_ = under_load; }

  bool has_session() const;
  std::size_t queued_packets() const { return queue_.size(); }
  // Time since the last completed handshake, when one completed.
  std::optional<std::chrono::nanoseconds> time_since_handshake() const;
  const Key& public_key() const { return static_public_; }

  // The largest output a packet of `packet_size` bytes needs (padding included).
  static std::size_t encapsulated_size(std::size_t packet_size);

  // ---- transport data outside the lock ----
  // The calls below split encapsulate and decapsulate of transport data so that the caller can
  // hold the protocol's lock only for the bookkeeping: prepare under the lock, seal or open on any
  // thread (with its own slot), report what was opened under the lock again.

  // Claims counters for `count` data packets of the current session and updates the timers as
  // sending them does. Nothing when no session may send (the packets then go to encapsulate).
  std::optional<SendTicket> prepare_send(std::size_t count);
  // Seals packet `i` of a ticket; see SessionKeys::seal.
  static std::size_t seal(const SendTicket& ticket, std::size_t slot, std::size_t i, MutBytes out, std::size_t size);

  // The session of a transport datagram, checked for expiry and against its replay window.
  std::expected<OpenTicket, WireGuardError> prepare_open(Bytes datagram);
  // Opens a transport datagram into `out` (which may be the datagram's body): an IPv4 or IPv6
  // packet, Done for a keep-alive, or an error. Updates the session's replay window.
  static TunnResult open(const OpenTicket& ticket, std::size_t slot, Bytes datagram, MutBytes out);
  // After datagrams of a session were opened (`data`: one of them was more than a keep-alive).
  void opened(const SessionKeys& keys, bool data);

 private:
  struct Session;
  struct Initiation;

  using Instant = std::chrono::nanoseconds;
  Instant now() const { return clock_->monotonic(); }
  std::uint32_t new_index();
  TunnResult write_initiation(MutBytes out, Instant now);
  TunnResult handle_initiation(Bytes source, Bytes msg, MutBytes out);
  TunnResult handle_response(Bytes source, Bytes msg, MutBytes out);
  TunnResult handle_cookie_reply(Bytes msg);
  TunnResult handle_transport(Bytes msg, MutBytes out);
  TunnResult seal_transport(Session& s, Bytes packet, MutBytes out, Instant now);
  void note_sent(const Session& s, bool data, Instant now);
  Session* session_of(const SessionKeys& keys);
  std::optional<TunnResult> check_macs(Bytes source, Bytes msg, std::uint32_t sender_index, MutBytes out);
  Session* usable_current(Instant now);
  void clear_sessions();
  void add_mac(MutBytes msg, Instant now);

  TunnelConfig config_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Random> random_;
  SecretKey static_private_;
  Key static_public_{};
  SecretKey static_static_;        // DH(own static, peer static), precomputed
  bool static_static_ok_ = false;  // false for a low-order peer key: no handshake is possible
  SecretKey psk_;
  Hash peer_mac1_key_{};    // HASH("mac1----" || peer public): for messages we send
  Hash own_mac1_key_{};     // HASH("mac1----" || own public): for messages we receive
  Hash peer_cookie_key_{};  // HASH("cookie--" || peer public): decrypts cookie replies from the peer
  Hash own_cookie_key_{};   // HASH("cookie--" || own public): encrypts our cookie replies

  std::unique_ptr<Session> current_, previous_, next_;
  std::unique_ptr<Initiation> initiation_;
  std::array<std::uint8_t, 12> last_peer_timestamp_{};

  // Cookie received from the peer (we add mac2 while it is fresh).
  std::optional<Mac> cookie_;
  Instant cookie_time_{};
  // Our own cookie secret, when acting as an under-load responder.
  bool under_load_ = false;
  SecretKey cookie_secret_;
  std::optional<Instant> cookie_secret_time_;

  // Timer state.
  std::optional<Instant> attempt_started_;     // a handshake attempt (with retries) is running
  std::optional<Instant> data_received_at_;    // data arrived and nothing was sent since
  std::optional<Instant> data_sent_unanswered_;  // data sent and nothing received since
  std::optional<Instant> last_sent_;           // any authenticated packet sent
  std::optional<Instant> last_handshake_;      // the newest session's start
  std::chrono::milliseconds jitter_{0};
  bool want_handshake_ = false;

  std::deque<std::vector<std::uint8_t>> queue_;
};

}  // namespace tarvelo::wireguard

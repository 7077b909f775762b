/*
 * Runs one WireGuard peer: the Noise IKpsk2 handshake in both roles, cookie replies while under
 * load, sealing and opening of transport data, and timer-driven rekeys and keep-alives. A Tunnel
 * keeps up to three Session slots: current_, next_ (answered by this side but not yet confirmed by
 * the initiator) and previous_. Each slot owns shared SessionKeys with a replay window and lazily
 * built AEAD contexts. Incoming datagrams enter through decapsulate, which dispatches on the type
 * word. Outgoing packets go through encapsulate, or through prepare_send and seal for batches, and
 * wait in a queue while no session can send. Retransmission, expiry and keep-alives happen only
 * inside update_timers, so it must be called periodically.
 */
#include "wireguard/tunnel.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tarvelo::wireguard {

namespace {

using Instant = std::chrono::nanoseconds;

// These strings are hashed in constants() to seed every handshake's chaining key and hash, so any
// change to a byte stops both peers from deriving the same keys.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// The labels prefix a public key when the constructor derives the MAC1 and cookie keys.
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// Views the characters without a terminator, so a hashed label contributes exactly s.size() bytes.
Bytes text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// All wire integers are little-endian; for example, put_u32(p, 1) writes 01 00 00 00.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Reads from the last byte down to the first, so the first byte ends up least significant: 01
// followed by seven zero bytes gives 1.
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// p must have 32 readable bytes. decapsulate checks each handshake message's exact length before
// any handler reads a key at a fixed offset.
Key key_at(const std::uint8_t* p) {
  Key k;
  std::memcpy(k.data(), p, k.size());
  return k;
}

struct Constants {
  Hash chaining_key;
  Hash hash;
};
// Both starting values depend only on fixed strings, so they are computed once on first use. The
// hash is chained over the chaining key and the identifier.
const Constants& constants() {
  static const Constants c = [] {
    Constants k;
    k.chaining_key = blake2s({text(kConstruction)});
    k.hash = blake2s({k.chaining_key, text(kIdentifier)});
    return k;
  }();
  return c;
}

// A hash-sized value that is cleared when it goes out of scope.
struct ScopedHash {
  Hash v{};
  ~ScopedHash() { secure_zero(v.data(), v.size()); }
  // Hash and Key are the same array type, so key() passes the buffer to functions that take a Key
  // without copying it.
  Key& key() { return v; }
};

}  // namespace

// A value outside the listed cases falls through to "Unknown".
std::string_view error_name(WireGuardError error) {
  switch (error) {
    case WireGuardError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case WireGuardError::IncorrectPacketLength: return "IncorrectPacketLength";
    case WireGuardError::UnexpectedPacket: return "UnexpectedPacket";
    case WireGuardError::WrongPacketType: return "WrongPacketType";
    case WireGuardError::WrongIndex: return "WrongIndex";
    case WireGuardError::WrongKey: return "WrongKey";
    case WireGuardError::InvalidTai64nTimestamp: return "InvalidTai64nTimestamp";
    case WireGuardError::WrongTai64nTimestamp: return "WrongTai64nTimestamp";
    case WireGuardError::InvalidMac: return "InvalidMac";
    case WireGuardError::InvalidAeadTag: return "InvalidAeadTag";
    case WireGuardError::InvalidCounter: return "InvalidCounter";
    case WireGuardError::DuplicateCounter: return "DuplicateCounter";
    case WireGuardError::InvalidPacket: return "InvalidPacket";
    case WireGuardError::NoCurrentSession: return "NoCurrentSession";
    case WireGuardError::ConnectionExpired: return "ConnectionExpired";
    case WireGuardError::UnderLoad: return "UnderLoad";
  }
  return "Unknown";
}

// Protocol timers use steady_clock so wall-clock adjustments cannot stretch or shrink them. Only
// the handshake timestamp uses wall().
std::chrono::nanoseconds SystemClock::monotonic() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}
std::chrono::system_clock::time_point SystemClock::wall() { return std::chrono::system_clock::now(); }

// RAND_bytes takes an int length. A failure throws rather than leaving out partly random.
void SystemRandom::fill(MutBytes out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("RAND_bytes failed");
}

// Builds a 12-byte timestamp: 8 big-endian bytes holding a fixed label offset plus the Unix
// seconds, then 4 big-endian bytes of nanoseconds. Because both fields are big-endian, a later
// time compares greater under memcmp, and handle_initiation relies on this to reject replayed
// initiations.
std::array<std::uint8_t, 12> tai64n(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
  const std::uint64_t label = 0x400000000000000aull + secs;
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

// ---- replay window -------------------------------------------------------------------------

bool ReplayWindow::check(std::uint64_t counter) const {
  // A counter at or beyond the message limit is always refused. Otherwise a counter above the
  // highest seen is accepted, one a window or more below it is refused, and one inside the window
  // passes only if its bit is still clear.
  if (counter >= kRejectAfterMessages) return false;
  if (!any_ || counter > last_) return true;
  if (last_ - counter >= kWindowSize) return false;
  // The bit for counter c lives in word (c / 64) mod kWords, at position c mod 64; for example,
  // counter 130 is bit 2 of word 2.
  return ((bits_[(counter >> 6) % kWords] >> (counter & 63)) & 1) == 0;
}

// Runs check first, so a refused counter leaves the window untouched. When the counter moves past
// last_, the words from the old top word up to the new one are cleared before reuse, at most
// kWords of them, so a large jump wipes the ring once. Example: last_ 70 (word 1) and counter 200
// (word 3) clear words 2 and 3, then set bit 8 of word 3.
bool ReplayWindow::update(std::uint64_t counter) {
  if (!check(counter)) return false;
  if (!any_ || counter > last_) {
    const std::uint64_t base = any_ ? (last_ >> 6) : 0;
    const std::uint64_t steps = any_ ? std::min<std::uint64_t>((counter >> 6) - base, kWords) : kWords;
    for (std::uint64_t i = 1; i <= steps; ++i) bits_[(base + i) % kWords] = 0;
    if (!any_) bits_.fill(0);
    last_ = counter;
    any_ = true;
  }
  bits_[(counter >> 6) % kWords] |= 1ull << (counter & 63);
  return true;
}

// ---- sessions ------------------------------------------------------------------------------

// ---- session keys --------------------------------------------------------------------------

SessionKeys::SessionKeys(std::uint32_t local_index, std::uint32_t remote_index, const Key& send, const Key& receive)
    : local_index_(local_index), remote_index_(remote_index), send_key_(send), receive_key_(receive) {}

SessionKeys::~SessionKeys() = default;

// Contexts are built on first use for each slot and direction, so a slot that is never used never
// pays for key setup. Callers using distinct slots never share an EVP context. A slot of kSlots or
// more throws.
AeadContext& SessionKeys::context(std::size_t slot, bool send) {
  if (slot >= kSlots) throw std::out_of_range("crypto slot out of range");
  auto& c = send ? senders_[slot] : receivers_[slot];
  if (!c) c = std::make_unique<AeadContext>(send ? send_key_.bytes : receive_key_.bytes);
  return *c;
}

// Writes the header (type, the peer's index, counter) and seals the payload in place. The caller
// must already have placed size plaintext bytes at the body offset. Example: size 45 with a large
// enough out pads to 48, seals 48 bytes plus the tag and returns kTransportOverhead + 48.
std::size_t SessionKeys::seal(std::size_t slot, std::uint64_t counter, MutBytes out, std::size_t size) {
  // Pad to a multiple of 16, but never beyond what the caller's buffer holds.
  const std::size_t padded = std::min(Tunnel::encapsulated_size(size), out.size()) - kTransportOverhead;
  std::uint8_t* m = out.data();
  put_u32(m, kTransportData);
  put_u32(m + 4, remote_index_);
  put_u64(m + 8, counter);
  std::uint8_t* body = m + kTransportHeaderSize;
  std::memset(body + size, 0, padded - size);
  context(slot, true).seal(counter, Bytes(body, padded), {}, MutBytes(body, padded + kAeadTagSize));
  return kTransportOverhead + padded;
}

// body is ciphertext plus tag, and out receives the plaintext. Replay handling is separate:
// callers check the counter before opening and record it only after the tag verifies.
bool SessionKeys::open(std::size_t slot, std::uint64_t counter, Bytes body, MutBytes out) {
  return context(slot, false).open(counter, body, {}, out);
}

// The mutex guards only the replay window; AEAD work in open does not take it.
bool SessionKeys::check_counter(std::uint64_t counter) {
  std::lock_guard lock(window_mutex_);
  return window_.check(counter);
}

// update re-checks under the lock, so when two datagrams with the same counter both pass
// check_counter, only the first to arrive here is recorded and the second is refused.
bool SessionKeys::update_counter(std::uint64_t counter) {
  std::lock_guard lock(window_mutex_);
  return window_.update(counter);
}

// ---- sessions ------------------------------------------------------------------------------

struct Tunnel::Session {
  // A Session pairs the keys with the instant they were created, which the rekey and reject timers
  // measure from, and with the role that produced them. Only initiator sessions request time- or
  // count-based rekeys.
  Session(std::uint32_t local, std::uint32_t remote, const Key& send, const Key& recv, Instant at, bool init)
      : keys(std::make_shared<SessionKeys>(local, remote, send, recv)), created(at), initiator(init) {}
  // Held through shared_ptr so send and open tickets keep the keys alive after the Tunnel replaces
  // or drops this session.
  std::shared_ptr<SessionKeys> keys;
  Instant created;
  bool initiator;
};

// Holds the state between sending an initiation and handling its response: the ephemeral secret,
// the chaining key and hash to resume from, and the mac1 that was sent, which a cookie reply must
// use as its AAD.
struct Tunnel::Initiation {
  std::uint32_t local_index = 0;
  SecretKey ephemeral;
  Key ephemeral_public{};
  Hash chaining_key{};
  Hash hash{};
  Mac mac1{};
  Instant sent_at{};
  // Wipes chaining_key and hash; ephemeral wipes itself because it is a SecretKey.
  ~Initiation() {
    secure_zero(chaining_key.data(), chaining_key.size());
    secure_zero(hash.data(), hash.size());
  }
};

// The private and preshared keys are copied into self-wiping members and then wiped from config_.
// The static-static DH is computed once, and if it fails both handshake directions return
// WrongKey. The own_ keys check incoming MAC1 and seal this side's cookie replies; the peer_ keys
// add MAC1 to outgoing messages and open the peer's cookie replies.
Tunnel::Tunnel(const TunnelConfig& config, std::shared_ptr<Clock> clock, std::shared_ptr<Random> random)
    : config_(config), clock_(std::move(clock)), random_(std::move(random)) {
  static_private_.bytes = config.private_key;
  static_public_ = x25519_public(config.private_key);
  static_static_ok_ = x25519(config.private_key, config.peer_public_key, static_static_.bytes);
  if (config.preshared_key) psk_.bytes = *config.preshared_key;
  secure_zero(config_.private_key.data(), config_.private_key.size());
  if (config_.preshared_key) secure_zero(config_.preshared_key->data(), config_.preshared_key->size());
  peer_mac1_key_ = blake2s({text(kLabelMac1), config.peer_public_key});
  own_mac1_key_ = blake2s({text(kLabelMac1), static_public_});
  peer_cookie_key_ = blake2s({text(kLabelCookie), config.peer_public_key});
  own_cookie_key_ = blake2s({text(kLabelCookie), static_public_});
}

Tunnel::~Tunnel() = default;

// Rounds up to a multiple of 16 and adds the fixed overhead: a payload of 1 becomes 16, 16 stays
// 16, 17 becomes 32, and 0 stays 0 for a keep-alive.
std::size_t Tunnel::encapsulated_size(std::size_t packet_size) {
  return kTransportOverhead + ((packet_size + 15) & ~std::size_t{15});
}

// Each index is four random bytes read little-endian.
std::uint32_t Tunnel::new_index() {
  std::uint8_t b[4];
  random_->fill(b);
  return get_u32(b);
}

bool Tunnel::has_session() const { return current_ != nullptr; }

std::optional<std::chrono::nanoseconds> Tunnel::time_since_handshake() const {
  if (!last_handshake_) return std::nullopt;
  return clock_->monotonic() - *last_handshake_;
}

void Tunnel::clear_sessions() {
  current_.reset();
  previous_.reset();
  next_.reset();
}

// A session stops being used for sending once it reaches the reject age or message count. It still
// stays in current_ until update_timers demotes it.
Tunnel::Session* Tunnel::usable_current(Instant now) {
  if (!current_) return nullptr;
  if (now - current_->created >= kRejectAfterTime || current_->keys->sent() >= kRejectAfterMessages) return nullptr;
  return current_.get();
}

// msg ends with mac1 and then mac2, 16 bytes each. mac1 covers everything before those 32 bytes,
// and mac2 covers everything before itself, including mac1, so mac1 must be written first. mac2 is
// sent only while the peer's cookie is younger than kCookieRefreshTime; otherwise it is zeros.
void Tunnel::add_mac(MutBytes msg, Instant now) {
  const std::size_t n = msg.size();
  const Mac mac1 = blake2s_mac(peer_mac1_key_, msg.first(n - 32));
  std::memcpy(msg.data() + n - 32, mac1.data(), kMacSize);
  if (cookie_ && now - cookie_time_ < kCookieRefreshTime) {
    const Mac mac2 = blake2s_mac(*cookie_, msg.first(n - 16));
    std::memcpy(msg.data() + n - 16, mac2.data(), kMacSize);
  } else {
    std::memset(msg.data() + n - 16, 0, kMacSize);
  }
}

// ---- handshake initiation (initiator) -------------------------------------------------------

TunnResult Tunnel::format_handshake_initiation(MutBytes out, bool force) {
  // Without force, an outstanding initiation suppresses a new one, because update_timers handles
  // retransmission.
  if (initiation_ && !force) return TunnResult::done();
  return write_initiation(out, now());
}

// The fields go in order: type, sender index, the ephemeral public key at 8, the sealed static key
// at 40 (32 bytes plus tag), the sealed timestamp at 88 (12 bytes plus tag), then the MACs. Each
// field is mixed into ck and h in the order the responder replays it. A failed DH returns before
// initiation_ is replaced, so any earlier attempt stays intact.
TunnResult Tunnel::write_initiation(MutBytes out, Instant now) {
  if (out.size() < kHandshakeInitiationSize) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  if (!static_static_ok_) return TunnResult::err(WireGuardError::WrongKey);
  auto init = std::make_unique<Initiation>();
  init->local_index = new_index();
  random_->fill(init->ephemeral.bytes);
  init->ephemeral_public = x25519_public(init->ephemeral.bytes);

  std::uint8_t* m = out.data();
  std::memset(m, 0, kHandshakeInitiationSize);
  put_u32(m, kHandshakeInitiation);
  put_u32(m + 4, init->local_index);

  Hash ck = constants().chaining_key;
  Hash h = blake2s({constants().hash, config_.peer_public_key});
  // ck serves as both key and output, mixing the ephemeral public key into the chaining key.
  kdf1(ck, init->ephemeral_public, ck);
  std::memcpy(m + 8, init->ephemeral_public.data(), 32);
  h = blake2s({h, init->ephemeral_public});

  ScopedHash dh, k;
  if (!x25519(init->ephemeral.bytes, config_.peer_public_key, dh.key()))
    return TunnResult::err(WireGuardError::WrongKey);
  kdf2(ck, dh.v, ck, k.v);
  // Each k is used once with nonce 0 and then replaced by the next kdf2, so the fixed counter
  // never repeats under one key.
  aead_seal(k.key(), 0, static_public_, h, MutBytes(m + 40, 48));
  h = blake2s({h, Bytes(m + 40, 48)});

  // The second key comes from the precomputed static-static DH, which ties both long-term keys
  // into the handshake.
  kdf2(ck, static_static_.bytes, ck, k.v);
  const auto ts = tai64n(clock_->wall());
  aead_seal(k.key(), 0, ts, h, MutBytes(m + 88, 28));
  h = blake2s({h, Bytes(m + 88, 28)});

  // add_mac covers every preceding byte, so it must run after both sealed fields are in place.
  add_mac(out.first(kHandshakeInitiationSize), now);
  // mac1 is kept because a cookie reply for this message uses it as AAD.
  std::memcpy(init->mac1.data(), m + 116, kMacSize);
  init->chaining_key = ck;
  init->hash = h;
  init->sent_at = now;
  secure_zero(ck.data(), ck.size());
  initiation_ = std::move(init);

  // Two random bytes give a jitter from 0 to kMaxRetryJitter milliseconds inclusive, which
  // update_timers adds to the retransmit interval. Example: bytes 10 01 give 0x0110 = 272, which
  // is then reduced modulo kMaxRetryJitter + 1.
  std::uint8_t j[2];
  random_->fill(j);
  jitter_ = std::chrono::milliseconds((j[0] | (j[1] << 8)) % (kMaxRetryJitter.count() + 1));
  // Only the first try of an attempt sets attempt_started_, so kRekeyAttemptTime is measured
  // across all of its retransmissions.
  if (!attempt_started_) attempt_started_ = now;
  last_sent_ = now;
  want_handshake_ = false;
  return TunnResult::network(kHandshakeInitiationSize);
}

// ---- macs and cookies -----------------------------------------------------------------------

std::optional<TunnResult> Tunnel::check_macs(Bytes source, Bytes msg, std::uint32_t sender_index, MutBytes out) {
  // Returns nullopt when the message may proceed; otherwise it returns what the caller should
  // return instead: InvalidMac for a bad mac1, or a cookie reply when under load and mac2 does not
  // match. mac1 is checked on every call, and mac2 only while under_load_ is set.
  const std::size_t n = msg.size();
  const Mac mac1 = blake2s_mac(own_mac1_key_, msg.first(n - 32));
  if (!equal_ct(mac1, msg.subspan(n - 32, kMacSize))) return TunnResult::err(WireGuardError::InvalidMac);
  if (!under_load_) return std::nullopt;

  const Instant t = now();
  // The secret rotates lazily, on the first check after kCookieRefreshTime has passed, and cookies
  // issued under the old secret stop matching.
  if (!cookie_secret_time_ || t - *cookie_secret_time_ >= kCookieRefreshTime) {
    random_->fill(cookie_secret_.bytes);
    cookie_secret_time_ = t;
  }
  // The cookie is a MAC of the source bytes under the secret, so a sender can produce a matching
  // mac2 only after receiving a cookie for that source.
  const Mac cookie = blake2s_mac(cookie_secret_.bytes, source);
  const Mac mac2 = blake2s_mac(cookie, msg.first(n - 16));
  if (equal_ct(mac2, msg.subspan(n - 16, kMacSize))) return std::nullopt;

  // The reply holds the type, the checked message's sender index, a random 24-byte nonce at 8, and
  // the sealed 16-byte cookie plus tag at 32. The checked message's mac1 is the AAD, which binds
  // the reply to that message.
  if (out.size() < kCookieReplySize) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  std::uint8_t* m = out.data();
  put_u32(m, kCookieReply);
  put_u32(m + 4, sender_index);
  std::array<std::uint8_t, kXNonceSize> nonce{};
  random_->fill(nonce);
  std::memcpy(m + 8, nonce.data(), nonce.size());
  xaead_seal(own_cookie_key_, nonce, cookie, msg.subspan(n - 32, kMacSize), MutBytes(m + 32, 32));
  return TunnResult::network(kCookieReplySize);
}

TunnResult Tunnel::handle_cookie_reply(Bytes msg) {
  // A cookie reply is accepted only for the initiation in flight. Its AAD is that initiation's
  // mac1, so a reply made for any other message fails the tag.
  if (!initiation_ || get_u32(msg.data() + 4) != initiation_->local_index)
    return TunnResult::err(WireGuardError::WrongIndex);
  std::array<std::uint8_t, kXNonceSize> nonce{};
  std::memcpy(nonce.data(), msg.data() + 8, nonce.size());
  Mac cookie{};
  if (!xaead_open(peer_cookie_key_, nonce, msg.subspan(32, 32), initiation_->mac1, cookie))
    return TunnResult::err(WireGuardError::InvalidAeadTag);
  cookie_ = cookie;
  // This starts the freshness window that add_mac checks before sending mac2.
  cookie_time_ = now();
  return TunnResult::done();
}

// ---- handshake initiation (responder) -------------------------------------------------------

TunnResult Tunnel::handle_initiation(Bytes source, Bytes msg, MutBytes out) {
  // sender is the peer's index; it is echoed in the response and becomes the remote index of the
  // new session.
  const std::uint32_t sender = get_u32(msg.data() + 4);
  if (auto r = check_macs(source, msg, sender, out)) return *r;
  if (out.size() < kHandshakeResponseSize) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  if (!static_static_ok_) return TunnResult::err(WireGuardError::WrongKey);

  // Replays the initiator's steps, with this side's static public key standing where the initiator
  // used the peer key.
  Hash ck = constants().chaining_key;
  Hash h = blake2s({constants().hash, static_public_});
  const Key e_i = key_at(msg.data() + 8);
  kdf1(ck, e_i, ck);
  h = blake2s({h, e_i});

  ScopedHash dh, k;
  if (!x25519(static_private_.bytes, e_i, dh.key())) return TunnResult::err(WireGuardError::WrongKey);
  kdf2(ck, dh.v, ck, k.v);
  Key peer_static{};
  if (!aead_open(k.key(), 0, msg.subspan(40, 48), h, peer_static)) return TunnResult::err(WireGuardError::InvalidAeadTag);
  // The decrypted static key must equal the configured peer key, compared in constant time, or the
  // result is WrongKey.
  if (!equal_ct(peer_static, config_.peer_public_key)) return TunnResult::err(WireGuardError::WrongKey);
  h = blake2s({h, msg.subspan(40, 48)});

  kdf2(ck, static_static_.bytes, ck, k.v);
  std::array<std::uint8_t, 12> ts{};
  if (!aead_open(k.key(), 0, msg.subspan(88, 28), h, ts)) return TunnResult::err(WireGuardError::InvalidAeadTag);
  h = blake2s({h, msg.subspan(88, 28)});
  // Timestamps must strictly increase bytewise, so an equal or older one is refused as a replay.
  // last_peer_timestamp_ changes only after the response has been built.
  if (std::memcmp(ts.data(), last_peer_timestamp_.data(), ts.size()) <= 0)
    return TunnResult::err(WireGuardError::WrongTai64nTimestamp);

  // Response.
  const Instant t = now();
  // The response holds the type, a new local index, the initiator's index, the ephemeral key at
  // 12, an empty sealed payload (tag only) at 44, and the MACs.
  const std::uint32_t local = new_index();
  SecretKey e_r;
  random_->fill(e_r.bytes);
  const Key e_r_pub = x25519_public(e_r.bytes);
  std::uint8_t* m = out.data();
  std::memset(m, 0, kHandshakeResponseSize);
  put_u32(m, kHandshakeResponse);
  put_u32(m + 4, local);
  put_u32(m + 8, sender);
  std::memcpy(m + 12, e_r_pub.data(), 32);
  kdf1(ck, e_r_pub, ck);
  h = blake2s({h, e_r_pub});
  if (!x25519(e_r.bytes, e_i, dh.key())) return TunnResult::err(WireGuardError::WrongKey);
  kdf1(ck, dh.v, ck);
  if (!x25519(e_r.bytes, config_.peer_public_key, dh.key())) return TunnResult::err(WireGuardError::WrongKey);
  kdf1(ck, dh.v, ck);
  ScopedHash tau;
  // The preshared key is mixed in last. tau enters the hash and k seals an empty payload, so the
  // tag alone shows that the responder derived the same keys.
  kdf3(ck, psk_.bytes, ck, tau.v, k.v);
  h = blake2s({h, tau.v});
  aead_seal(k.key(), 0, {}, h, MutBytes(m + 44, 16));
  h = blake2s({h, Bytes(m + 44, 16)});
  add_mac(out.first(kHandshakeResponseSize), t);

  ScopedHash t1, t2;
  // kdf2 over empty input gives the transport keys: t1 for initiator-to-responder traffic and t2
  // for the reverse, so the responder sends with t2 and receives with t1.
  kdf2(ck, {}, t1.v, t2.v);
  secure_zero(ck.data(), ck.size());
  // The new session waits in next_, replacing any pending one, and becomes current only once
  // opened() sees a packet under it.
  next_ = std::make_unique<Session>(local, sender, t2.key(), t1.key(), t, false);
  last_peer_timestamp_ = ts;
  last_sent_ = t;
  return TunnResult::network(kHandshakeResponseSize);
}

// ---- handshake response (initiator) ---------------------------------------------------------

TunnResult Tunnel::handle_response(Bytes source, Bytes msg, MutBytes out) {
  const std::uint32_t sender = get_u32(msg.data() + 4);
  const std::uint32_t receiver = get_u32(msg.data() + 8);
  // The receiver field must name the initiation in flight, and this is checked before the MACs, so
  // a response to an unknown index is rejected without any MAC work.
  if (!initiation_ || receiver != initiation_->local_index) return TunnResult::err(WireGuardError::WrongIndex);
  if (auto r = check_macs(source, msg, sender, out)) return *r;

  // Resumes from the chaining key and hash that write_initiation saved.
  Hash ck = initiation_->chaining_key;
  Hash h = initiation_->hash;
  const Key e_r = key_at(msg.data() + 12);
  kdf1(ck, e_r, ck);
  h = blake2s({h, e_r});
  ScopedHash dh, k, tau;
  if (!x25519(initiation_->ephemeral.bytes, e_r, dh.key())) return TunnResult::err(WireGuardError::WrongKey);
  kdf1(ck, dh.v, ck);
  if (!x25519(static_private_.bytes, e_r, dh.key())) return TunnResult::err(WireGuardError::WrongKey);
  kdf1(ck, dh.v, ck);
  kdf3(ck, psk_.bytes, ck, tau.v, k.v);
  h = blake2s({h, tau.v});
  std::uint8_t empty[1];
  // The payload is empty, so out is a zero-length span and open only verifies the tag.
  if (!aead_open(k.key(), 0, msg.subspan(44, 16), h, MutBytes(empty, 0)))
    return TunnResult::err(WireGuardError::InvalidAeadTag);

  ScopedHash t1, t2;
  kdf2(ck, {}, t1.v, t2.v);
  secure_zero(ck.data(), ck.size());
  const Instant t = now();
  // The old current session becomes previous_, so packets still in flight under it can be opened.
  previous_ = std::move(current_);
  current_ = std::make_unique<Session>(initiation_->local_index, sender, t1.key(), t2.key(), t, true);
  // Clearing initiation_ and the attempt and unanswered-data timers ends the retry loop in
  // update_timers.
  initiation_.reset();
  attempt_started_.reset();
  data_sent_unanswered_.reset();
  last_handshake_ = t;
  want_handshake_ = false;

  // Confirm the session at once: with the first queued packet, or else with a keep-alive.
  if (!queue_.empty()) {
    // take_queued returns Done when nothing could be sent, and that case falls through to the
    // keep-alive.
    auto r = take_queued(out);
    if (r.kind != TunnResult::Kind::Done) return r;
  }
  return seal_transport(*current_, {}, out, t);
}

// ---- transport data -------------------------------------------------------------------------

void Tunnel::note_sent(const Session& s, bool data, Instant now) {
  // Any send resets data_received_at_, so received data needs no separate keep-alive. Sent data
  // starts the unanswered-data timer if it is not running. An initiator requests a rekey once its
  // session is old or has sent enough messages, unless an initiation is already outstanding.
  last_sent_ = now;
  data_received_at_.reset();
  if (data && !data_sent_unanswered_) data_sent_unanswered_ = now;
  if (s.initiator && !initiation_ && (now - s.created >= kRekeyAfterTime || s.keys->sent() >= kRekeyAfterMessages))
    want_handshake_ = true;
}

TunnResult Tunnel::seal_transport(Session& s, Bytes packet, MutBytes out, Instant now) {
  if (out.size() < kTransportOverhead + packet.size()) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  std::uint8_t* body = out.data() + kTransportHeaderSize;
  // The plaintext may already sit at the body offset of out, in which case the copy is skipped;
  // memmove handles any other overlap.
  if (!packet.empty() && packet.data() != body) std::memmove(body, packet.data(), packet.size());
  // claim(1) yields the counter for this one packet, which is sealed with the contexts in slot 0.
  const std::size_t size = s.keys->seal(0, s.keys->claim(1), out, packet.size());
  note_sent(s, !packet.empty(), now);
  return TunnResult::network(size);
}

// Claims count consecutive counters at once, so each packet can be sealed independently with
// seal(ticket, slot, i, ...). The ticket holds the keys through shared_ptr and stays valid if the
// session is replaced. The timers are updated once for the whole batch.
std::optional<SendTicket> Tunnel::prepare_send(std::size_t count) {
  const Instant t = now();
  Session* s = usable_current(t);
  if (!s || count == 0) return std::nullopt;
  SendTicket ticket{s->keys, s->keys->claim(count), count};
  note_sent(*s, true, t);
  return ticket;
}

std::size_t Tunnel::seal(const SendTicket& ticket, std::size_t slot, std::size_t i, MutBytes out, std::size_t size) {
  // Returns 0 when i is outside the ticket or out is too small; otherwise it returns the datagram
  // length. The payload must already sit at the body offset of out.
  if (i >= ticket.count || out.size() < kTransportOverhead + size) return 0;
  return ticket.keys->seal(slot, ticket.first + i, out, size);
}

TunnResult Tunnel::take_queued(MutBytes out) {
  const Instant t = now();
  Session* s = usable_current(t);
  // Done means there is no usable session or nothing is queued.
  if (!s || queue_.empty()) return TunnResult::done();
  auto packet = std::move(queue_.front());
  queue_.pop_front();
  return seal_transport(*s, packet, out, t);
}

// With no usable session, the packet is queued unless kMaxQueuedPackets are already waiting, and a
// handshake is started unless one is in flight, in which case nothing is output.
TunnResult Tunnel::encapsulate(Bytes packet, MutBytes out) {
  const Instant t = now();
  if (Session* s = usable_current(t)) return seal_transport(*s, packet, out, t);
  if (queue_.size() < kMaxQueuedPackets) queue_.emplace_back(packet.begin(), packet.end());
  if (initiation_) return TunnResult::done();
  return write_initiation(out, t);
}

// Matches by the identity of the SessionKeys object, which a ticket may outlive; returns null once
// that session has been dropped.
Tunnel::Session* Tunnel::session_of(const SessionKeys& keys) {
  for (auto* slot : {&current_, &next_, &previous_})
    if (*slot && (*slot)->keys.get() == &keys) return slot->get();
  return nullptr;
}

std::expected<OpenTicket, WireGuardError> Tunnel::prepare_open(Bytes datagram) {
  if (datagram.size() < kMinTransportSize) return std::unexpected(WireGuardError::IncorrectPacketLength);
  const std::uint32_t receiver = get_u32(datagram.data() + 4);
  const std::uint64_t counter = get_u64(datagram.data() + 8);
  Session* s = nullptr;
  // The loop does not stop at a match, so if several slots share a receiver index, the last one in
  // the order current, next, previous wins.
  for (auto* slot : {&current_, &next_, &previous_})
    if (*slot && (*slot)->keys->local_index() == receiver) s = slot->get();
  if (!s) return std::unexpected(WireGuardError::WrongIndex);
  if (now() - s->created >= kRejectAfterTime) return std::unexpected(WireGuardError::ConnectionExpired);
  // This is only a check; the window is updated after the tag verifies, so unauthenticated
  // datagrams cannot move it.
  if (!s->keys->check_counter(counter)) return std::unexpected(WireGuardError::DuplicateCounter);
  return OpenTicket{s->keys, counter};
}

TunnResult Tunnel::open(const OpenTicket& ticket, std::size_t slot, Bytes datagram, MutBytes out) {
  // Relies on the minimum length checked in prepare_open, so body holds at least the tag.
  const Bytes body = datagram.subspan(kTransportHeaderSize);
  const std::size_t plain = body.size() - kAeadTagSize;
  if (out.size() < plain) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  if (!ticket.keys->open(slot, ticket.counter, body, out)) return TunnResult::err(WireGuardError::InvalidAeadTag);
  if (!ticket.keys->update_counter(ticket.counter)) return TunnResult::err(WireGuardError::DuplicateCounter);
  if (plain == 0) return TunnResult::done();  // keep-alive
  const std::uint8_t version = out[0] >> 4;
  if (version == 4 && plain >= 20) {
    // The IPv4 total length in bytes 2 and 3 includes the header, and returning total trims the
    // padding. Example: plain 48 with a total of 45 yields 45.
    const std::size_t total = (static_cast<std::size_t>(out[2]) << 8) | out[3];
    if (total < 20 || total > plain) return TunnResult::err(WireGuardError::InvalidPacket);
    return {TunnResult::Kind::WriteToTunnelV4, total, {}};
  }
  if (version == 6 && plain >= 40) {
    // The IPv6 payload length in bytes 4 and 5 leaves out the 40-byte header, which is added here.
    const std::size_t total = 40 + ((static_cast<std::size_t>(out[4]) << 8) | out[5]);
    if (total > plain) return TunnResult::err(WireGuardError::InvalidPacket);
    return {TunnResult::Kind::WriteToTunnelV6, total, {}};
  }
  return TunnResult::err(WireGuardError::InvalidPacket);
}

// Runs after every authentic packet. A packet under next_ confirms the session this side answered,
// so it becomes current and the old current becomes previous. An old initiator session requests a
// rekey before it reaches the reject age, and data starts the keep-alive timer.
void Tunnel::opened(const SessionKeys& keys, bool data) {
  const Instant t = now();
  Session* s = session_of(keys);
  if (s && next_ && s == next_.get()) {  // the initiator confirmed the session we answered
    previous_ = std::move(current_);
    current_ = std::move(next_);
    last_handshake_ = current_->created;
  }
  data_sent_unanswered_.reset();
  if (s && s->initiator && t - s->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout && !initiation_)
    want_handshake_ = true;
  if (data && !data_received_at_) data_received_at_ = t;
}

TunnResult Tunnel::handle_transport(Bytes msg, MutBytes out) {
  auto ticket = prepare_open(msg);
  if (!ticket) return TunnResult::err(ticket.error());
  const TunnResult r = open(*ticket, 0, msg, out);
  // An authentic datagram counts for the timers even when its content is no IP packet.
  const bool authentic = r.kind != TunnResult::Kind::Err || r.error == WireGuardError::InvalidPacket;
  // A datagram longer than the minimum carries a payload, so only data, and never keep-alives,
  // starts the keep-alive timer.
  if (authentic) opened(*ticket->keys, msg.size() > kMinTransportSize);
  return r;
}

TunnResult Tunnel::decapsulate(Bytes source, Bytes datagram, MutBytes out) {
  // Handshake and cookie messages must match their exact lengths, which lets the handlers read
  // fixed offsets without further checks; transport data needs only the minimum length.
  if (datagram.size() < 4) return TunnResult::err(WireGuardError::IncorrectPacketLength);
  const std::uint32_t type = get_u32(datagram.data());
  switch (type) {
    case kHandshakeInitiation:
      if (datagram.size() != kHandshakeInitiationSize) return TunnResult::err(WireGuardError::IncorrectPacketLength);
      return handle_initiation(source, datagram, out);
    case kHandshakeResponse:
      if (datagram.size() != kHandshakeResponseSize) return TunnResult::err(WireGuardError::IncorrectPacketLength);
      return handle_response(source, datagram, out);
    case kCookieReply:
      if (datagram.size() != kCookieReplySize) return TunnResult::err(WireGuardError::IncorrectPacketLength);
      return handle_cookie_reply(datagram);
    case kTransportData:
      if (datagram.size() < kMinTransportSize) return TunnResult::err(WireGuardError::IncorrectPacketLength);
      return handle_transport(datagram, out);
    default:
      return TunnResult::err(WireGuardError::WrongPacketType);
  }
}

// ---- timers ---------------------------------------------------------------------------------

TunnResult Tunnel::update_timers(MutBytes out) {
  // Produces at most one output per call, trying in order: retry or expiry of an initiation, a
  // requested rekey, a handshake for unanswered data, a keep-alive for received data, and finally
  // the persistent keep-alive.
  const Instant t = now();

  // No new handshake for three times the reject time: every key is dropped.
  if (last_handshake_ && t - *last_handshake_ >= 3 * kRejectAfterTime && (current_ || previous_ || next_)) {
    clear_sessions();
    queue_.clear();
  }
  // An expired current session moves to previous_, which stops sending on it; prepare_open's age
  // check then refuses its packets.
  if (current_ && t - current_->created >= kRejectAfterTime) {
    previous_ = std::move(current_);
  }

  if (initiation_) {
    // After kRekeyAttemptTime the attempt is abandoned: the queue is dropped and ConnectionExpired
    // is reported once, so the next send starts afresh.
    if (attempt_started_ && t - *attempt_started_ >= kRekeyAttemptTime) {
      initiation_.reset();
      attempt_started_.reset();
      data_sent_unanswered_.reset();
      want_handshake_ = false;
      queue_.clear();
      return TunnResult::err(WireGuardError::ConnectionExpired);
    }
    // Retransmits after kRekeyTimeout plus the jitter chosen when the last initiation was written.
    if (t - initiation_->sent_at >= kRekeyTimeout + jitter_) return write_initiation(out, t);
  } else {
    if (want_handshake_) return write_initiation(out, t);
    // Data sent with no authenticated reply for keep-alive plus rekey timeout starts a new
    // handshake. attempt_started_ is reset so that handshake gets a full kRekeyAttemptTime.
    if (data_sent_unanswered_ && t - *data_sent_unanswered_ >= kKeepaliveTimeout + kRekeyTimeout) {
      data_sent_unanswered_.reset();
      attempt_started_.reset();
      return write_initiation(out, t);
    }
  }

  // Received data not followed by any send within kKeepaliveTimeout is answered with an empty
  // keep-alive.
  if (data_received_at_ && t - *data_received_at_ >= kKeepaliveTimeout) {
    data_received_at_.reset();
    if (Session* s = usable_current(t)) return seal_transport(*s, {}, out, t);
  }

  // The persistent keep-alive counts from the last send of any kind; with no usable session it
  // starts a handshake instead.
  if (config_.persistent_keepalive && *config_.persistent_keepalive > 0) {
    const std::chrono::seconds every(*config_.persistent_keepalive);
    if (!last_sent_ || t - *last_sent_ >= every) {
      if (Session* s = usable_current(t)) return seal_transport(*s, {}, out, t);
      if (!initiation_) return write_initiation(out, t);
    }
  }
  return TunnResult::done();
}

}  // namespace tarvelo::wireguard

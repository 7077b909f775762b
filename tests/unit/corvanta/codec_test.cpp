// Known-answer tests of the Corvanta key derivations, handshake records and frames. The vectors
// come from b3sum, openssl and python3-cryptography (vectors/make_vectors.sh); both our client and
// the test gateway must reproduce them.

#include <gtest/gtest.h>

#include "corvanta/frame.hpp"
#include "corvanta/handshake.hpp"
#include "corvanta/keys.hpp"
#include "corvanta_gateway/gateway_codec.hpp"
#include "hex.hpp"
#include "kat_vectors.hpp"

namespace tarvelo::corvanta {
namespace {

using test::hex;
using test::unhex;
using test::unhex_array;
namespace kat = test::kat;

// Rebuilt from kUuidText on each call; the same text round-trips in UuidTextRoundTrip.
Uuid kat_uuid() { return *parse_uuid(kat::kUuidText); }
// Builds a Key32 from 64 hex digits; unhex_array zero-pads shorter text and drops anything past 32
// bytes.
Key32 key_from_hex(std::string_view h) {
  auto a = unhex_array<32>(h);
  return Key32(std::span<const std::uint8_t, 32>(a));
}

// With the defaults every input is fixed (ephemeral secret, kTimestamp, kNonce), so the request
// equals kRequest; callers vary only the target, port, command or password.
ClientHandshake kat_handshake(CorvantaAddress target = CorvantaAddress::domain("example.com"), std::uint16_t port = 443,
                              CorvantaCommand command = CorvantaCommand::TcpConnect,
                              std::string_view password = kat::kPassword) {
  auto hs = ClientHandshake::start(kat_uuid(), password, command, target, port,
                                   key_from_hex(kat::kClientEphemeralSecret), kat::kTimestamp,
                                   unhex_array<12>(kat::kNonce));
  EXPECT_TRUE(hs.has_value());
  return std::move(*hs);
}

// An answer is 98 bytes: version, status, the 32-byte server key and the 64-byte signature that
// starts at offset 34, the layout AllZeroSharedSecretIsRefused builds by hand.
std::array<std::uint8_t, 98> response_bytes(std::string_view h) { return unhex_array<98>(h); }

TEST(CorvantaKeys, DerivationsMatchIndependentTools) {
  EXPECT_EQ(uuid_text(kat_uuid()), kat::kUuidText);
  // The PSK and the signing seed derive from the UUID and password alone; the public key is what
  // the gateway verifies requests against (verify_key below).
  EXPECT_EQ(hex(derive_psk(kat_uuid(), kat::kPassword).bytes()), kat::kPsk);
  const auto pair = derive_signing_key(kat_uuid(), kat::kPassword);
  EXPECT_EQ(hex(pair.seed.bytes()), kat::kSigningSeed);
  EXPECT_EQ(hex(pair.public_key), kat::kEd25519Public);

  const auto client_public = x25519_public_key(key_from_hex(kat::kClientEphemeralSecret));
  ASSERT_TRUE(client_public);
  EXPECT_EQ(hex(*client_public), kat::kClientEphemeralPublic);
  // The client secret with the server public key must give the same value the gateway computes
  // from its own secret and the client public key; GatewayCodec checks this through the session
  // key.
  const auto shared = x25519_shared_secret(key_from_hex(kat::kClientEphemeralSecret),
                                           unhex_array<32>(kat::kServerEphemeralPublic));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex(shared->bytes()), kat::kSharedSecret);

  // The salt is the timestamp as four big-endian bytes followed by the 12-byte nonce: 0x65a1b2c3
  // becomes 65a1b2c3, giving 16 bytes in all.
  const auto salt = handshake_salt(kat::kTimestamp, unhex_array<12>(kat::kNonce));
  EXPECT_EQ(hex(salt), "65a1b2c3" + std::string(kat::kNonce));
  // The key mixes the X25519 secret, the PSK and the salt under kSessionKeyInfo; no response field
  // enters it, which is why both answer versions finish to the same key.
  const auto session = derive_session_key(*shared, derive_psk(kat_uuid(), kat::kPassword), salt, kSessionKeyInfo);
  ASSERT_TRUE(session);
  EXPECT_EQ(hex(session->bytes()), kat::kSessionKey);
}

TEST(CorvantaKeys, SameCredentialsSameKeysOtherPasswordOtherKeys) {
  // Equal inputs must give equal keys, so no random or time-dependent input enters these
  // derivations; changing the password by one character must change the signing key.
  EXPECT_EQ(hex(derive_psk(kat_uuid(), "pw").bytes()), hex(derive_psk(kat_uuid(), "pw").bytes()));
  EXPECT_EQ(derive_signing_key(kat_uuid(), "pw").public_key, derive_signing_key(kat_uuid(), "pw").public_key);
  EXPECT_NE(derive_signing_key(kat_uuid(), "pw").public_key, derive_signing_key(kat_uuid(), "pw2").public_key);
}

TEST(CorvantaKeys, UuidTextRoundTrip) {
  // Upper-case input is accepted and printed back in lower case.
  EXPECT_EQ(uuid_text(*parse_uuid("5F0C3A1E-7B2D-4C8E-9A61-3D4E5F607182")), kat::kUuidText);
  // Rejected in turn: empty text, the 32 digits without hyphens, a non-hex digit in the last
  // group, and a wrong separator.
  for (std::string_view bad : {"", "5f0c3a1e7b2d4c8e9a613d4e5f607182", "5f0c3a1e-7b2d-4c8e-9a61-3d4e5f60718g",
                               "5f0c3a1e-7b2d-4c8e-9a61+3d4e5f607182"})
    EXPECT_FALSE(parse_uuid(bad)) << bad;
}

TEST(CorvantaHandshake, RequestMatchesIndependentVector) {
  auto hs = kat_handshake();
  // The whole request is compared byte for byte with the independent vector, not just its length
  // and offsets.
  EXPECT_EQ(hex(hs.request()), kat::kRequest);
  EXPECT_EQ(hs.request().size(), 145u);
  EXPECT_EQ(hs.request()[34], 3);   // domain type
  EXPECT_EQ(hs.request()[35], 11);  // its length
}

TEST(CorvantaHandshake, RequestLengthsAndUdpAssociation) {
  struct Case {
    CorvantaAddress address;
    std::size_t length;
  };
  // The lengths trace to 132 fixed bytes plus the address. IPv4 adds a type byte and 4 bytes,
  // giving 137, and IPv6 adds 1+16, giving 149. A domain adds a type byte and a length byte, so 11
  // characters give 145 and an empty domain gives 134.
  const Case cases[] = {
      {CorvantaAddress::ipv4({10, 1, 2, 3}), 137},
      {CorvantaAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 149},
      {CorvantaAddress::domain("example.com"), 145},
      {CorvantaAddress::domain(""), 134},
  };
  for (const auto& c : cases) EXPECT_EQ(kat_handshake(c.address).request().size(), c.length) << c.address.debug_string();

  const auto udp = kat_handshake(CorvantaAddress::ipv4({0, 0, 0, 0}), 0, CorvantaCommand::UdpAssociate).request();
  EXPECT_EQ(udp[33], 2);
  // Offset 34 is the address type, as in the TCP vector, so these seven bytes are type 1, the four
  // zero address bytes and the two-byte zero port.
  EXPECT_EQ(hex(std::span(udp).subspan(34, 7)), "01000000000000");

  // A 256-character domain does not fit the single length byte seen at offset 35, so start must
  // fail; the key, timestamp and nonce are left zero.
  auto too_long = ClientHandshake::start(kat_uuid(), kat::kPassword, CorvantaCommand::TcpConnect,
                                         CorvantaAddress::domain(std::string(256, 'a')), 80, Key32(), 0, {});
  EXPECT_FALSE(too_long);
}

TEST(CorvantaHandshake, ResponseGivesIndependentSessionKey) {
  // Both protocol versions, 0x21 and 0x22, are accepted, and each yields the same session key
  // because the version does not enter the derivation.
  for (auto vector : {kat::kResponse, kat::kResponseV22}) {
    auto hs = kat_handshake();
    auto key = hs.finish(response_bytes(vector));
    ASSERT_TRUE(key) << vector;
    EXPECT_EQ(hex(key->bytes()), kat::kSessionKey);
  }
}

TEST(CorvantaHandshake, EachHandshakeHasItsOwnSessionKey) {
  // The answer does not depend on the request, so one answer can finish two handshakes: their keys
  // still differ through the salt (timestamp and nonce).
  auto a = ClientHandshake::start(kat_uuid(), kat::kPassword, CorvantaCommand::TcpConnect,
                                  CorvantaAddress::domain("example.com"), 443, key_from_hex(kat::kClientEphemeralSecret),
                                  kat::kTimestamp, unhex_array<12>(kat::kNonce));
  // Identical to a except for the nonce, so only the salt differs.
  auto b = ClientHandshake::start(kat_uuid(), kat::kPassword, CorvantaCommand::TcpConnect,
                                  CorvantaAddress::domain("example.com"), 443, key_from_hex(kat::kClientEphemeralSecret),
                                  kat::kTimestamp, unhex_array<12>("000000000000000000000001"));
  ASSERT_TRUE(a && b);
  auto ka = a->finish(response_bytes(kat::kResponse));
  auto kb = b->finish(response_bytes(kat::kResponse));
  ASSERT_TRUE(ka && kb);
  EXPECT_NE(hex(ka->bytes()), hex(kb->bytes()));
}

TEST(CorvantaHandshake, FailureTable) {
  // Copies a valid answer and overwrites one byte, so each case disturbs a single field.
  auto with_byte = [](std::string_view vector, std::size_t at, std::uint8_t value) {
    auto r = response_bytes(vector);
    r[at] = value;
    return r;
  };
  struct Case {
    const char* name;
    std::array<std::uint8_t, 98> response;
    std::string_view password;
    std::string text;
  };
  // Relabelling the 0x22 answer shows that the signature covers the version byte. Byte 2 is the
  // first byte of the signed server key. Another password yields another verifying key, so even an
  // untouched answer fails.
  const Case cases[] = {
      // version is checked before the status, the status before the signature
      {"version 0x20", with_byte(kat::kResponse, 0, 0x20), kat::kPassword, "Invalid data: Unknown protocol version: 0x20"},
      {"version 0xff", with_byte(kat::kResponse, 0, 0xff), kat::kPassword, "Invalid data: Unknown protocol version: 0xff"},
      {"status 5", with_byte(kat::kResponse, 1, 5), kat::kPassword, "Invalid data: Handshake failed with status 5"},
      {"0x22 answer relabelled 0x21", with_byte(kat::kResponseV22, 0, 0x21), kat::kPassword,
       "Invalid data: Signature verification failed"},
      {"server key changed", with_byte(kat::kResponse, 2, 0x00), kat::kPassword,
       "Invalid data: Signature verification failed"},
      {"other password", response_bytes(kat::kResponse), "another password",
       "Invalid data: Signature verification failed"},
  };
  for (const auto& c : cases) {
    auto hs = kat_handshake(CorvantaAddress::domain("example.com"), 443, CorvantaCommand::TcpConnect, c.password);
    auto key = hs.finish(c.response);
    ASSERT_FALSE(key) << c.name;
    // A rejection of the answer itself arrives as the ResponseRejection alternative. It converts
    // to an InvalidData CorvantaError whose text shows the version in hex.
    const auto& rejection = std::get<ResponseRejection>(key.error());
    EXPECT_EQ(rejection.to_error().to_string(), c.text) << c.name;
    EXPECT_EQ(rejection.to_error().kind(), CorvantaError::Kind::InvalidData);
  }
}

// This answer is correctly signed and passes every check FailureTable exercises. Only the all-zero
// secret check stops it, and that failure arrives as the CorvantaError alternative rather than
// ResponseRejection.
TEST(CorvantaHandshake, AllZeroSharedSecretIsRefused) {
  // A low-order server key (here the zero point) makes X25519 give all zeros.
  const PublicKey zero_point{};
  const auto pair = derive_signing_key(kat_uuid(), kat::kPassword);
  // Builds the 34 signed bytes for version 0x21, status 0 and the zero key, signs them with the
  // KAT seed, and places the 64-byte signature at offset 34.
  const auto msg = response_message(0x21, 0, zero_point);
  const auto sig = ed25519_sign(pair.seed, msg);
  ASSERT_TRUE(sig);
  std::array<std::uint8_t, 98> response{};
  std::copy(msg.begin(), msg.end(), response.begin());
  std::copy(sig->begin(), sig->end(), response.begin() + 34);
  auto hs = kat_handshake();
  auto key = hs.finish(response);
  ASSERT_FALSE(key);
  EXPECT_EQ(std::get<CorvantaError>(key.error()).kind(), CorvantaError::Kind::InvalidData);
}

TEST(CorvantaFrames, SealMatchesIndependentVectors) {
  // One cipher seals three frames into the same buffer; each seal appends to it and advances the
  // send counter, so the frames use counters 0, 1 and 2.
  SessionCipher cipher(key_from_hex(kat::kSessionKey));
  std::vector<std::uint8_t> wire;
  const std::string first = "GET / HTTP/1.1\r\n";
  const std::string second = "second frame";
  ASSERT_TRUE(cipher.seal_frame(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()), wire));
  ASSERT_TRUE(cipher.seal_frame(std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size()), wire));
  // An empty plaintext still produces a frame and uses up a counter.
  ASSERT_TRUE(cipher.seal_frame({}, wire));
  EXPECT_EQ(hex(wire), std::string(kat::kFrameClient0) + std::string(kat::kFrameClient1) +
                           std::string(kat::kFrameClient2Empty));
  EXPECT_EQ(cipher.send_counter(), 3u);
  // The 12-byte frame nonce holds the counter in little-endian order: 0x0102 gives 02 01 followed
  // by ten zero bytes.
  EXPECT_EQ(hex(frame_nonce(0)), "000000000000000000000000");
  EXPECT_EQ(hex(frame_nonce(0x0102)), "020100000000000000000000");
}

TEST(CorvantaFrames, DecodeFrameCases) {
  const auto server0 = unhex(kat::kFrameServer0);
  std::vector<std::uint8_t> pt;

  {  // byte by byte: more bytes needed until the last one arrives
    SessionCipher cipher(key_from_hex(kat::kSessionKey));
    // Every strict prefix, from empty through the bare length header, gives NeedMore. NeedMore
    // must also leave the counter alone, otherwise the complete frame would not open afterwards on
    // the same cipher.
    for (std::size_t n = 0; n < server0.size(); ++n)
      EXPECT_EQ(decode_frame(std::span(server0).first(n), cipher, pt).status, FrameDecode::Status::NeedMore) << n;
    auto r = decode_frame(server0, cipher, pt);
    ASSERT_EQ(r.status, FrameDecode::Status::Frame);
    EXPECT_EQ(r.consumed, server0.size());
    EXPECT_EQ(std::string(pt.begin(), pt.end()), "hello from the gateway");
  }
  {  // a flipped bit fails, stays in the buffer, and the next attempt fails again
    SessionCipher cipher(key_from_hex(kat::kSessionKey));
    auto bad = server0;
    // Byte 10 lies in the sealed body after the two-byte length, so the tag check fails.
    bad[10] ^= 0x01;
    auto r1 = decode_frame(bad, cipher, pt);
    ASSERT_EQ(r1.status, FrameDecode::Status::Error);
    // Consuming nothing leaves the bad bytes in the caller's buffer.
    EXPECT_EQ(r1.consumed, 0u);
    EXPECT_EQ(r1.error.kind(), core::IoError::Kind::InvalidData);
    EXPECT_EQ(r1.error.to_string(), "Decryption error: Decryption error: authentication tag mismatch");
    EXPECT_EQ(decode_frame(server0, cipher, pt).status, FrameDecode::Status::Error);  // counter moved on
  }
  {  // shorter than its tag
    SessionCipher cipher(key_from_hex(kat::kSessionKey));
    // A big-endian length of 3 followed by three bytes is complete but shorter than the tag, so
    // the result is Error rather than NeedMore.
    const std::vector<std::uint8_t> tiny = {0x00, 0x03, 1, 2, 3};
    EXPECT_EQ(decode_frame(tiny, cipher, pt).status, FrameDecode::Status::Error);
  }
  {  // the client's own frames open under the receive counters 0, 1, 2
    // Both directions use one key with counters starting at 0, so a fresh cipher opens the
    // client's own frames. Each step drops r.consumed bytes, the length prefix included.
    SessionCipher cipher(key_from_hex(kat::kSessionKey));
    auto wire = unhex(std::string(kat::kFrameClient0) + std::string(kat::kFrameClient1) +
                      std::string(kat::kFrameClient2Empty));
    std::span<const std::uint8_t> rest(wire);
    std::vector<std::string> got;
    while (!rest.empty()) {
      auto r = decode_frame(rest, cipher, pt);
      ASSERT_EQ(r.status, FrameDecode::Status::Frame);
      got.emplace_back(pt.begin(), pt.end());
      rest = rest.subspan(r.consumed);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"GET / HTTP/1.1\r\n", "second frame", ""}));
  }
}

TEST(CorvantaFrames, LargestFrame) {
  // Cipher a seals and cipher b opens; both start at counter 0.
  SessionCipher a(key_from_hex(kat::kSessionKey));
  SessionCipher b(key_from_hex(kat::kSessionKey));
  std::vector<std::uint8_t> big(kMaxFramePlaintext, 0x5a), wire, pt;
  ASSERT_TRUE(a.seal_frame(big, wire));
  // The largest plaintext plus its tag fills the 16-bit length 0xffff = 65535, and the two header
  // bytes bring the wire size to 65537.
  EXPECT_EQ(wire.size(), 65537u);
  EXPECT_EQ(hex(std::span(wire).first(2)), "ffff");
  auto r = decode_frame(wire, b, pt);
  ASSERT_EQ(r.status, FrameDecode::Status::Frame);
  EXPECT_EQ(pt, big);
  // One more byte no longer fits the length field, so seal_frame fails.
  big.push_back(0);
  EXPECT_FALSE(a.seal_frame(big, wire));
}

// invalid_version prints its number in decimal (33), unlike the hex version in ResponseRejection
// texts, and io() appends only the IoError's own text.
TEST(CorvantaErrors, DisplayTexts) {
  using K = CorvantaError::Kind;
  struct Case {
    CorvantaError error;
    const char* text;
  };
  const Case cases[] = {
      {CorvantaError::invalid_version(33), "Invalid protocol version: 33"},
      {CorvantaError::of(K::AuthenticationFailed), "Authentication failed"},
      {CorvantaError::of(K::ConnectionRefused), "Connection refused"},
      {CorvantaError::of(K::AddressNotSupported), "Address not supported"},
      {CorvantaError::command_not_supported(CorvantaCommand::Bind), "Command not supported: Bind"},
      {CorvantaError::of(K::ReplayDetected), "Replay detected"},
      {CorvantaError::of(K::TimestampOutOfWindow), "Timestamp out of window"},
      {CorvantaError::packet_too_large(70000), "Packet too large: 70000 bytes"},
      {CorvantaError::encryption("x"), "Encryption error: x"},
      {CorvantaError::decryption("x"), "Decryption error: x"},
      {CorvantaError::io(core::IoError::custom(core::IoError::Kind::TimedOut, "Connection timeout")),
       "IO error: Connection timeout"},
      {CorvantaError::io(core::IoError::of(core::IoError::Kind::UnexpectedEof)), "IO error: unexpected end of file"},
      {CorvantaError::invalid_data("x"), "Invalid data: x"},
      {CorvantaError::invalid_packet("x"), "Invalid packet: x"},
      {CorvantaError::of(K::UdpNotEnabled), "UDP not enabled"},
      {CorvantaError::of(K::InvalidSession), "Invalid session"},
      {CorvantaError::of(K::InvalidClientAddress), "Invalid client address"},
      {CorvantaError::of(K::InvalidPacketSize), "Invalid packet size"},
      {CorvantaError::of(K::EncryptionFailed), "Encryption failed"},
      {CorvantaError::of(K::DecryptionFailed), "Decryption failed"},
      {CorvantaError::of(K::WebSocketHandshakeFailed), "WebSocket handshake failed"},
      {CorvantaError::of(K::InvalidWebSocketFrame), "Invalid WebSocket frame"},
      {CorvantaError::of(K::ConnectionClosed), "Connection closed"},
      {CorvantaError::invalid_config("x"), "Invalid configuration: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // debug_string names the address family, prints IPv6 in compressed form (::1) and quotes
  // domains.
  EXPECT_EQ(CorvantaAddress::ipv4({1, 2, 3, 4}).debug_string(), "IPv4(1.2.3.4)");
  EXPECT_EQ(CorvantaAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}).debug_string(), "IPv6(::1)");
  EXPECT_EQ(CorvantaAddress::domain("example.com").debug_string(), "Domain(\"example.com\")");
}

// The gateway's independent codec reproduces the same vectors.
TEST(GatewayCodec, MatchesIndependentVectors) {
  namespace gw = test::gateway;
  // The gateway derives its keys from the UUID text rather than a parsed Uuid, and must match the
  // client's PSK, seed and public key.
  auto keys = gw::derive_user_keys(kat::kUuidText, kat::kPassword);
  ASSERT_TRUE(keys);
  EXPECT_EQ(hex(keys->psk), kat::kPsk);
  EXPECT_EQ(hex(keys->signing_seed), kat::kSigningSeed);
  EXPECT_EQ(hex(keys->verify_key), kat::kEd25519Public);

  const auto request = unhex(kat::kRequest);
  // parse_request returns a variant: Request once the whole record is present, NeedMore for a
  // prefix; length reports how many bytes the request used.
  auto parsed = gw::parse_request(request);
  ASSERT_TRUE(std::holds_alternative<gw::Request>(parsed));
  const auto& r = std::get<gw::Request>(parsed);
  EXPECT_EQ(r.length, request.size());
  EXPECT_EQ(r.target.domain, "example.com");
  EXPECT_EQ(r.target.port, 443);
  // The request's signature verifies under the key derived from the password, so the client signs
  // requests with its derived seed.
  EXPECT_TRUE(gw::request_signature_valid(r, keys->verify_key));
  // 100 of the 145 bytes is only a prefix, so the result is NeedMore.
  EXPECT_TRUE(std::holds_alternative<gw::NeedMore>(gw::parse_request(std::span(request).first(100))));

  const auto server_secret = unhex_array<32>(kat::kServerEphemeralSecret);
  auto server_public = gw::x25519_public(server_secret);
  ASSERT_TRUE(server_public);
  // With the fixed server secret, build_response reproduces kResponse exactly, so both sides agree
  // on the 98-byte layout and its signature.
  auto response = gw::build_response(0x21, 0, *server_public, keys->signing_seed);
  ASSERT_TRUE(response);
  EXPECT_EQ(hex(*response), kat::kResponse);
  // The gateway takes the client public key, timestamp and nonce from the parsed request and must
  // reach the same key that finish() gives.
  auto shared = gw::x25519(server_secret, r.client_public);
  auto key = gw::session_key(*shared, keys->psk, r.timestamp, r.nonce);
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(*key), kat::kSessionKey);

  // seal emits the length prefix too (compare kFrameServer0, which decode_frame consumes whole),
  // while open takes only the body, hence subspan(2).
  gw::FrameCipher to_client(*key);
  gw::Bytes frame;
  const std::string hello = "hello from the gateway";
  ASSERT_TRUE(to_client.seal(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()), frame));
  EXPECT_EQ(hex(frame), kat::kFrameServer0);
  gw::FrameCipher from_client(*key);
  auto c0 = unhex(kat::kFrameClient0);
  auto pt = from_client.open(std::span(c0).subspan(2));
  ASSERT_TRUE(pt);
  EXPECT_EQ(std::string(pt->begin(), pt->end()), "GET / HTTP/1.1\r\n");
}

}  // namespace
}  // namespace tarvelo::corvanta

/*
 * Builds and checks the client side of the Corvanta handshake. ClientHandshake::start signs an
 * ephemeral X25519 public key with a key derived from the user's UUID and password, then encodes
 * the request. finish checks the server's fixed-length response against that derived public key.
 * It then combines the X25519 shared secret with a password-derived pre-shared key into the
 * session key. start must come first, since finish uses the ephemeral secret, signer, timestamp
 * and nonce that start stores.
 */
#include "corvanta/handshake.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace tarvelo::corvanta {

std::string CorvantaAddress::debug_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = as_ipv4()) {
    ::inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
    return fmt::format("IPv4({})", buf);
  }
  if (const auto* v6 = as_ipv6()) {
    ::inet_ntop(AF_INET6, v6->data(), buf, sizeof buf);
    return fmt::format("IPv6({})", buf);
  }
  // In domain names, quotes and backslashes are preceded by a backslash, so the output stays one
  // quoted string.
  std::string out = "Domain(\"";
  for (char c : *as_domain()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

// Matches what encode_address writes: a type byte plus 4 or 16 address bytes, or a type byte, a
// length byte and the name.
std::size_t CorvantaAddress::encoded_size() const {
  if (as_ipv4()) return 5;
  if (as_ipv6()) return 17;
  return 2 + as_domain()->size();
}

bool encode_address(const CorvantaAddress& address, std::vector<std::uint8_t>& out) {
  if (const auto* v4 = address.as_ipv4()) {
    out.push_back(kAddressTypeIpv4);
    out.insert(out.end(), v4->begin(), v4->end());
  } else if (const auto* v6 = address.as_ipv6()) {
    out.push_back(kAddressTypeIpv6);
    out.insert(out.end(), v6->begin(), v6->end());
  } else {
    const auto& host = *address.as_domain();
    // Checked before anything is appended, so a rejected name leaves out unchanged; 255 is the
    // most the single length byte can state.
    if (host.size() > 255) return false;
    out.push_back(kAddressTypeDomain);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  return true;
}

// The fields go in this order: version, UUID, timestamp as 4 big-endian bytes, nonce, command
// byte, address, port as 2 big-endian bytes, public key, then signature. An address that cannot be
// encoded yields an empty vector, and start reports that as an error.
std::vector<std::uint8_t> HandshakeRequest::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(68 + address.encoded_size() + 64);
  out.push_back(version);
  out.insert(out.end(), user_uuid.begin(), user_uuid.end());
  out.push_back(static_cast<std::uint8_t>(timestamp >> 24));
  out.push_back(static_cast<std::uint8_t>(timestamp >> 16));
  out.push_back(static_cast<std::uint8_t>(timestamp >> 8));
  out.push_back(static_cast<std::uint8_t>(timestamp));
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.push_back(static_cast<std::uint8_t>(command));
  if (!encode_address(address, out)) return {};
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  out.insert(out.end(), public_key.begin(), public_key.end());
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

// Bytes 0 and 1 are the version and status, bytes 2 to 33 the server's public key, and bytes 34 to
// 97 its signature.
HandshakeResponse HandshakeResponse::parse(std::span<const std::uint8_t, kResponseLength> bytes) {
  HandshakeResponse r;
  r.version = bytes[0];
  r.status = bytes[1];
  std::memcpy(r.server_public_key.data(), &bytes[2], 32);
  std::memcpy(r.signature.data(), &bytes[34], 64);
  return r;
}

std::string ResponseRejection::message() const {
  switch (reason) {
    case Reason::UnknownVersion: return fmt::format("Unknown protocol version: 0x{:02x}", value);
    case Reason::BadStatus: return fmt::format("Handshake failed with status {}", value);
    case Reason::BadSignature: return "Signature verification failed";
  }
  return {};
}

// The checks run in the order version, status, signature, so a response that fails several of them
// reports the first failure.
std::expected<HandshakeResponse, ResponseRejection> check_response(std::span<const std::uint8_t, kResponseLength> bytes,
                                                                   const PublicKey& signer) {
  auto r = HandshakeResponse::parse(bytes);
  if (r.version != kResponseVersionA && r.version != kResponseVersionB)
    return std::unexpected(ResponseRejection{ResponseRejection::Reason::UnknownVersion, r.version});
  if (r.status != kStatusSuccess)
    return std::unexpected(ResponseRejection{ResponseRejection::Reason::BadStatus, r.status});
  if (!verify_handshake(signer, r.version, r.status, r.server_public_key, r.signature))
    return std::unexpected(ResponseRejection{ResponseRejection::Reason::BadSignature, 0});
  return r;
}

std::expected<ClientHandshake, CorvantaError> ClientHandshake::start(const Uuid& uuid, std::string_view password,
                                                                     CorvantaCommand command,
                                                                     const CorvantaAddress& address, std::uint16_t port,
                                                                     Key32 ephemeral_secret, std::uint32_t timestamp,
                                                                     const HandshakeNonce& nonce) {
  ClientHandshake hs;
  hs.uuid_ = uuid;
  hs.password_ = std::string(password);
  hs.ephemeral_secret_ = std::move(ephemeral_secret);
  hs.timestamp_ = timestamp;
  hs.nonce_ = nonce;

  auto ephemeral_public = x25519_public_key(hs.ephemeral_secret_);
  if (!ephemeral_public) return std::unexpected(CorvantaError::invalid_data("X25519 key generation failed"));
  Ed25519KeyPair pair = derive_signing_key(uuid, password);
  // Only the public half is kept, so finish can verify the response against the same derived key.
  hs.signer_ = pair.public_key;

  HandshakeRequest req;
  req.user_uuid = uuid;
  req.timestamp = timestamp;
  req.nonce = nonce;
  req.command = command;
  req.address = address;
  req.port = port;
  req.public_key = *ephemeral_public;
  // sign_handshake receives the version, UUID, timestamp, nonce and ephemeral public key; the
  // command, address and port are not passed to it.
  auto sig = sign_handshake(pair, kRequestVersion, uuid, timestamp, nonce, *ephemeral_public);
  if (!sig) return std::unexpected(CorvantaError::invalid_data("Ed25519 signing failed"));
  req.signature = *sig;
  hs.request_ = req.encode();
  if (hs.request_.empty()) return std::unexpected(CorvantaError::invalid_data("Domain name longer than 255 bytes"));
  return hs;
}

std::expected<Key32, std::variant<ResponseRejection, CorvantaError>> ClientHandshake::finish(
    std::span<const std::uint8_t, kResponseLength> response) {
  auto checked = check_response(response, signer_);
  if (!checked) return std::unexpected(checked.error());
  // The peer never produces a low-order key; an all-zero secret would make the session key
  // depend on the pre-shared key alone.
  auto shared = x25519_shared_secret(ephemeral_secret_, checked->server_public_key);
  // Wiped straight after use and before the result is checked, so the ephemeral secret is cleared
  // whether or not the exchange succeeded.
  ephemeral_secret_.wipe();
  if (!shared) return std::unexpected(CorvantaError::invalid_data("Key exchange failed: all-zero shared secret"));
  Key32 psk = derive_psk(uuid_, password_);
  // The derivation takes the shared secret, the password-derived pre-shared key and a salt built
  // from the timestamp and nonce stored by start.
  auto key = derive_session_key(*shared, psk, handshake_salt(timestamp_, nonce_), kSessionKeyInfo);
  if (!key) return std::unexpected(CorvantaError::invalid_data("Session key derivation failed"));
  return std::move(*key);
}

ClientHandshake::~ClientHandshake() {
  // Clears the stored copy of the password; an empty one has nothing to wipe.
  if (!password_.empty()) secure_wipe(password_.data(), password_.size());
}

}  // namespace tarvelo::corvanta

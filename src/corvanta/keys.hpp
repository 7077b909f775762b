#pragma once
// Corvanta key material and derivations. Every key is derived at run time from the user's UUID and
// password; secrets live in SecretBytes, which overwrites them with zeros when released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvelo::corvanta {

using Uuid = std::array<std::uint8_t, 16>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using HandshakeNonce = std::array<std::uint8_t, 12>;
using Salt = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kPskContext = "qzxzeeng-y6-ebh";
inline constexpr std::string_view kSigningKeyContext = "hxvkedij-d7.2-kgmfqcy-nlm";
inline constexpr std::string_view kSessionKeyInfo = "kuijcggt-o3.4-gandacy-gkn";

// Fixed-size secret bytes, wiped on destruction and on being moved from.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> bytes() const { return std::span<const std::uint8_t, N>(bytes_); }
  std::span<std::uint8_t, N> mutable_bytes() { return std::span<std::uint8_t, N>(bytes_); }
  void wipe();

 private:
  std::array<std::uint8_t, N> bytes_{};
};

void secure_wipe(void* data, std::size_t size);

template <std::size_t N>
void SecretBytes<N>::wipe() {
  secure_wipe(bytes_.data(), N);
}

using Key32 = SecretBytes<32>;

// The Ed25519 key pair both sides derive from the user's credentials.
struct Ed25519KeyPair {
  Key32 seed;  // the RFC 8032 secret key
  PublicKey public_key{};
};

// Fills `out` from the operating system's cryptographic random source; false on failure.
bool random_bytes(std::span<std::uint8_t> out);

// The 36-character lower-case text form (8-4-4-4-12) of a UUID.
std::string uuid_text(const Uuid& uuid);
// Parses the 36-character text form (either case).
std::optional<Uuid> parse_uuid(std::string_view text);

// BLAKE3 derive-key with `context` over `material`.
Key32 blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material);

// BLAKE3 derive-key "qzxzeeng-y6-ebh" over the 16 UUID bytes followed by the password's bytes.
Key32 derive_psk(const Uuid& uuid, std::string_view password);
// The signing key seed (two BLAKE3 derivations over the UUID's text and the password) and its key pair.
Ed25519KeyPair derive_signing_key(const Uuid& uuid, std::string_view password);

// Ed25519 public key of a seed; nullopt if the library fails.
std::optional<PublicKey> ed25519_public_key(const Key32& seed);
std::optional<Signature> ed25519_sign(const Key32& seed, std::span<const std::uint8_t> message);
bool ed25519_verify(const PublicKey& public_key, std::span<const std::uint8_t> message, const Signature& signature);

// The 65-byte signed request message: version, UUID, timestamp (big-endian), nonce, ephemeral key.
std::array<std::uint8_t, 65> request_message(std::uint8_t version, const Uuid& uuid, std::uint32_t timestamp,
                                             const HandshakeNonce& nonce, const PublicKey& ephemeral_public);
// The 34-byte signed response message: version, status, server key.
std::array<std::uint8_t, 34> response_message(std::uint8_t version, std::uint8_t status, const PublicKey& server_public);

std::optional<Signature> sign_handshake(const Ed25519KeyPair& key_pair, std::uint8_t version, const Uuid& uuid,
                                        std::uint32_t timestamp, const HandshakeNonce& nonce,
                                        const PublicKey& ephemeral_public);
bool verify_handshake(const PublicKey& public_key, std::uint8_t version, std::uint8_t status,
                      const PublicKey& server_public, const Signature& signature);

// Timestamp (4 bytes big-endian) followed by the nonce.
Salt handshake_salt(std::uint32_t timestamp, const HandshakeNonce& nonce);
// HKDF-SHA256(salt, shared secret || psk, info) to 32 bytes; nullopt if the library fails.
std::optional<Key32> derive_session_key(const Key32& shared_secret, const Key32& psk, const Salt& salt,
                                        std::string_view info);

std::optional<PublicKey> x25519_public_key(const Key32& secret);
// X25519 of our secret and the peer's public key; nullopt when the result would be all zeros (a
// low-order peer key) or the library fails.
std::optional<Key32> x25519_shared_secret(const Key32& secret, const PublicKey& peer_public);

}  // namespace tarvelo::corvanta

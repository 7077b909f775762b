#pragma once
// The primitives of the WireGuard handshake and transport: X25519, BLAKE2s (hash, keyed MAC, HMAC),
// the HKDF-style KDF of the protocol, ChaCha20-Poly1305 with the 64-bit counter nonce and
// XChaCha20-Poly1305 for cookie replies. Thin wrappers over OpenSSL 3 and libsodium.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarvelo::wireguard {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

using Key = std::array<std::uint8_t, kKeySize>;
using Hash = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

// Overwrites key material before its memory is released.
void secure_zero(void* data, std::size_t size);

// Zeroes itself on destruction; used for every private or derived key.
struct SecretKey {
  Key bytes{};
  SecretKey() = default;
  explicit SecretKey(const Key& k) : bytes(k) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { secure_zero(bytes.data(), bytes.size()); }
  const std::uint8_t* data() const { return bytes.data(); }
};

// X25519. `x25519_public` clamps as the function defines. `x25519` returns false for an all-zero
// shared secret (a low-order peer point), which the protocol must refuse.
Key x25519_public(const Key& private_key);
bool x25519(const Key& private_key, const Key& public_key, Key& shared_out);

// BLAKE2s-256 of the concatenation of the parts.
Hash blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (the protocol's MAC).
Mac blake2s_mac(Bytes key, Bytes data);
// HMAC over BLAKE2s-256.
Hash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts);

// The protocol's KDF_n over HMAC-BLAKE2s: n outputs derived from a chaining key and input.
void kdf1(const Hash& key, Bytes input, Hash& t1);
void kdf2(const Hash& key, Bytes input, Hash& t1, Hash& t2);
void kdf3(const Hash& key, Bytes input, Hash& t1, Hash& t2, Hash& t3);

// ChaCha20-Poly1305 with the nonce 32 zero bits followed by the 64-bit little-endian counter.
// `seal` writes plaintext.size() + 16 bytes; `open` returns false on a bad tag.
void aead_seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes aad, MutBytes out);
bool aead_open(const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes aad, MutBytes out);

// A ChaCha20-Poly1305 context bound to one key, reused for every transport packet of a session.
class AeadContext {
 public:
  explicit AeadContext(const Key& key);
  ~AeadContext();
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;
  void seal(std::uint64_t counter, Bytes plaintext, Bytes aad, MutBytes out);
  bool open(std::uint64_t counter, Bytes ciphertext, Bytes aad, MutBytes out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// XChaCha20-Poly1305 (libsodium), used for the cookie reply.
void xaead_seal(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes plaintext, Bytes aad,
                MutBytes out);
bool xaead_open(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes ciphertext, Bytes aad,
                MutBytes out);

// Constant-time comparison.
bool equal_ct(Bytes a, Bytes b);

}  // namespace tarvelo::wireguard

/*
 * Implements the Corvanta key derivations and primitives on top of BLAKE3 and OpenSSL:
 * credential-derived keys (the PSK and the Ed25519 signing seed), the fixed-layout signed request
 * and response messages, X25519 key agreement and the HKDF session key. Each OpenSSL object is
 * held in a unique_ptr with a deleter, so every early return frees it. Library failures come back
 * as nullopt or false, not as exceptions. Secret intermediates live in Key32 or SecretBytes, and
 * BLAKE3 hasher state is wiped after use.
 */
#include "corvanta/keys.hpp"

#include <sys/random.h>

#include <cstring>
#include <memory>

#include <blake3.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace tarvelo::corvanta {

namespace {
// Deleters for the OpenSSL handles below; each calls the matching free function when its
// unique_ptr leaves scope, including on the early-return failure paths.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Writes v most significant byte first, so 0x01020304 becomes 01 02 03 04; used for the timestamp
// in the signed request message and in the salt.
void put_be32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}
}  // namespace

// OPENSSL_cleanse is used in place of a plain memset so the compiler cannot drop the store as
// dead; SecretBytes::wipe relies on this.
void secure_wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

// getrandom may return fewer bytes than asked, so it is called until out is full; an EINTR
// interruption is retried, and any other error gives false with out only partly filled. An empty
// span returns true without a call.
bool random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes, that is
    // 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 0xf]);
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid out{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    // Dashes must sit at text positions 8, 13, 18 and 23, and every other position starts a
    // two-digit byte. With the length fixed at 36, exactly 32 digits are read as 16 bytes, so byte
    // never passes 15 and i + 1 stays in range.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high nibble moves into the top four bits: "A7" gives 10 << 4 | 7 = 0xa7.
    out[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

Key32 blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  std::string ctx(context);  // the C API wants a terminated string
  blake3_hasher hasher;
  blake3_hasher_init_derive_key(&hasher, ctx.c_str());
  blake3_hasher_update(&hasher, material.data(), material.size());
  Key32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  // The hasher state holds data derived from the secret material, so it is wiped before the
  // function returns.
  secure_wipe(&hasher, sizeof hasher);
  return out;
}

namespace {
// Works like blake3_derive_key but feeds head and then the password into one hasher, so the two
// inputs hash as their concatenation without a joined buffer that would hold the password.
Key32 derive_over(std::string_view context, std::span<const std::uint8_t> head, std::string_view password) {
  std::string ctx(context);
  blake3_hasher hasher;
  blake3_hasher_init_derive_key(&hasher, ctx.c_str());
  blake3_hasher_update(&hasher, head.data(), head.size());
  blake3_hasher_update(&hasher, password.data(), password.size());
  Key32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  secure_wipe(&hasher, sizeof hasher);
  return out;
}
}  // namespace

// The PSK input is the 16 raw UUID bytes followed by the password.
Key32 derive_psk(const Uuid& uuid, std::string_view password) { return derive_over(kPskContext, uuid, password); }

Ed25519KeyPair derive_signing_key(const Uuid& uuid, std::string_view password) {
  const std::string text = uuid_text(uuid);
  // The first derivation uses the PSK context over the 36-character UUID text, not the raw bytes,
  // so its output differs from derive_psk; the second derivation turns that result into the
  // Ed25519 seed. The intermediate Key32 is wiped when it leaves scope.
  Key32 first = derive_over(kPskContext, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                            password);
  Ed25519KeyPair pair;
  pair.seed = blake3_derive_key(kSigningKeyContext, first.bytes());
  if (auto pub = ed25519_public_key(pair.seed)) pair.public_key = *pub;
  return pair;
}

std::optional<PublicKey> ed25519_public_key(const Key32& seed) {
  // The 32-byte seed is the RFC 8032 private key; the raw public key is read back with a length
  // check, so a short write counts as failure.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::nullopt;
  PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

std::optional<Signature> ed25519_sign(const Key32& seed, std::span<const std::uint8_t> message) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // Ed25519 signs the message in one pass, so no digest is named in EVP_DigestSignInit and the
  // whole message goes to a single EVP_DigestSign call.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  Signature sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
    return std::nullopt;
  return sig;
}

bool ed25519_verify(const PublicKey& public_key, std::span<const std::uint8_t> message, const Signature& signature) {
  // OpenSSL rejects a signature whose scalar half is not canonical (S >= L).
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only a return of 1 counts as valid; 0 for a bad signature and a negative value for an error
  // both give false.
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::array<std::uint8_t, 65> request_message(std::uint8_t version, const Uuid& uuid, std::uint32_t timestamp,
                                             const HandshakeNonce& nonce, const PublicKey& ephemeral_public) {
  // Layout: version at 0, UUID at 1..16, big-endian timestamp at 17..20, nonce at 21..32,
  // ephemeral public key at 33..64, so 1 + 16 + 4 + 12 + 32 = 65 bytes.
  std::array<std::uint8_t, 65> m{};
  m[0] = version;
  std::memcpy(&m[1], uuid.data(), 16);
  put_be32(&m[17], timestamp);
  std::memcpy(&m[21], nonce.data(), 12);
  std::memcpy(&m[33], ephemeral_public.data(), 32);
  return m;
}

std::array<std::uint8_t, 34> response_message(std::uint8_t version, std::uint8_t status, const PublicKey& server_public) {
  // Version at 0, status at 1, server public key at 2..33, 34 bytes in all; the status byte is
  // part of the signed message, so changing it breaks the signature.
  std::array<std::uint8_t, 34> m{};
  m[0] = version;
  m[1] = status;
  std::memcpy(&m[2], server_public.data(), 32);
  return m;
}

std::optional<Signature> sign_handshake(const Ed25519KeyPair& key_pair, std::uint8_t version, const Uuid& uuid,
                                        std::uint32_t timestamp, const HandshakeNonce& nonce,
                                        const PublicKey& ephemeral_public) {
  // Only the seed of the pair is used for signing; its public_key field is not consulted.
  const auto m = request_message(version, uuid, timestamp, nonce, ephemeral_public);
  return ed25519_sign(key_pair.seed, m);
}

bool verify_handshake(const PublicKey& public_key, std::uint8_t version, std::uint8_t status,
                      const PublicKey& server_public, const Signature& signature) {
  const auto m = response_message(version, status, server_public);
  return ed25519_verify(public_key, m, signature);
}

// Bytes 0..3 hold the big-endian timestamp and 4..15 the nonce, 4 + 12 = 16 bytes; both values are
// also part of the signed request message.
Salt handshake_salt(std::uint32_t timestamp, const HandshakeNonce& nonce) {
  Salt s{};
  put_be32(s.data(), timestamp);
  std::memcpy(&s[4], nonce.data(), 12);
  return s;
}

std::optional<Key32> derive_session_key(const Key32& shared_secret, const Key32& psk, const Salt& salt,
                                        std::string_view info) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // The HKDF input key material is the shared secret followed by the PSK, 32 + 32 = 64 bytes, held
  // in SecretBytes so it is wiped on every return.
  SecretBytes<64> ikm;
  std::memcpy(ikm.data(), shared_secret.data(), 32);
  std::memcpy(ikm.data() + 32, psk.data(), 32);
  Key32 out;
  std::size_t len = out.size();
  // The || chain stops at the first failing call, so a null context or any rejected parameter
  // returns nullopt before derive runs; an output length other than 32 is failure too.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<PublicKey> x25519_public_key(const Key32& secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return std::nullopt;
  PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

std::optional<Key32> x25519_shared_secret(const Key32& secret, const PublicKey& peer_public) {
  Pkey ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!ours || !theirs) return std::nullopt;
  // The derive context is built from our key, and the peer's key is attached with set_peer before
  // derive.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  Key32 out;
  std::size_t len = out.size();
  // OpenSSL itself refuses an all-zero result; the check below keeps that promise explicit.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  static constexpr std::uint8_t kZero[32] = {};
  // CRYPTO_memcmp compares in constant time, so the check does not reveal how many leading bytes
  // of the secret are zero.
  if (CRYPTO_memcmp(out.data(), kZero, 32) == 0) return std::nullopt;
  return out;
}

}  // namespace tarvelo::corvanta

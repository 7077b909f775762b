/*
 * Wraps OpenSSL 3 and libsodium in fixed-size helpers for X25519, BLAKE2s hashing, keyed BLAKE2s,
 * HMAC-BLAKE2s, a chained KDF and ChaCha20-Poly1305 sealing. Each OpenSSL algorithm is fetched on
 * first use into a function-local static, so the first call to a primitive pays for the fetch, and
 * an algorithm the library lacks surfaces as std::runtime_error. The kdf functions are built from
 * hmac_blake2s. AeadContext keys its encrypt and decrypt contexts once, and each seal or open then
 * sets only the nonce; the one-shot aead_seal and aead_open build a temporary context per call.
 * Hashing and sealing failures throw, while failures caused by peer input return false.
 */
#include "wireguard/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace tarvelo::wireguard {

namespace {

// Algorithms are fetched once; the fetched objects are immutable and shared by all threads.
const EVP_MD* blake2s_md() {
  // A function-local static is initialised once, even under concurrent first calls. If the fetch
  // yields null, that null stays cached, so every later call throws again and none retries the
  // fetch.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) throw std::runtime_error("OpenSSL lacks BLAKE2S-256");
  return md;
}
EVP_MAC* hmac_alg() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw std::runtime_error("OpenSSL lacks HMAC");
  return mac;
}
EVP_MAC* blake2smac_alg() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (mac == nullptr) throw std::runtime_error("OpenSSL lacks BLAKE2SMAC");
  return mac;
}
const EVP_CIPHER* chacha_alg() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (c == nullptr) throw std::runtime_error("OpenSSL lacks ChaCha20-Poly1305");
  return c;
}
bool sodium_ready() {
  // sodium_init returns 0 on first success, 1 if already initialised and -1 on failure, so >= 0
  // accepts both success cases; the outcome is computed once and reused.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Builds the 12-byte nonce from four zero bytes and then the counter, least significant byte
// first. Example: counter 0x0102 gives 00 00 00 00 02 01 00 00 00 00 00 00.
void make_nonce(std::uint64_t counter, unsigned char nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
}

// These deleters let unique_ptr release OpenSSL objects on every return and throw path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

}  // namespace

// OPENSSL_cleanse is used instead of memset so the compiler cannot drop the write as dead just
// before the memory is released.
void secure_zero(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

// Loads the 32-byte scalar as a raw X25519 private key and reads back its public point. A failure
// or a short output throws, because the input is local key material rather than peer data.
Key x25519_public(const Key& private_key) {
  Key out{};
  std::unique_ptr<EVP_PKEY, PkeyFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  std::size_t len = out.size();
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("X25519 public key derivation failed");
  return out;
}

// Returns false instead of throwing because public_key comes from the peer. shared_out is written
// only by the derive step, and a failed derive zeroes it so callers never see a partial secret.
bool x25519(const Key& private_key, const Key& public_key, Key& shared_out) {
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!priv || !pub) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), pub.get(), 0) != 1)
    return false;
  std::size_t len = shared_out.size();
  // OpenSSL refuses an all-zero result itself; treat every failure as an invalid peer point.
  if (EVP_PKEY_derive(ctx.get(), shared_out.data(), &len) != 1 || len != shared_out.size()) {
    shared_out.fill(0);
    return false;
  }
  // OR-ing every byte without an early exit detects an all-zero secret in time that does not
  // depend on where a nonzero byte sits. This repeats OpenSSL's own refusal for the case where
  // derive succeeds.
  unsigned char acc = 0;
  for (auto b : shared_out) acc |= b;
  return acc != 0;
}

// Each part is fed in order into one digest, so the result equals the hash of their concatenation.
// The context is freed before the error check, so the throw path does not leak it.
Hash blake2s(std::initializer_list<Bytes> parts) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, blake2s_md(), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != out.size()) throw std::runtime_error("BLAKE2s failed");
  return out;
}

// The size parameter asks BLAKE2SMAC for a 16-byte output. The returned length must match exactly,
// or the call throws.
Mac blake2s_mac(Bytes key, Bytes data) {
  Mac out{};
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(blake2smac_alg()));
  std::size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size())
    throw std::runtime_error("keyed BLAKE2s failed");
  return out;
}

// HMAC takes its digest by name through a parameter. The name sits in a mutable array because
// OSSL_PARAM_construct_utf8_string takes a non-const pointer, and a size of 0 makes OpenSSL
// measure the string itself.
Hash hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts) {
  Hash out{};
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac_alg()));
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1;
  for (auto p : parts) ok = ok && EVP_MAC_update(ctx.get(), p.data(), p.size()) == 1;
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  if (!ok) throw std::runtime_error("HMAC-BLAKE2s failed");
  return out;
}

// t0 = HMAC(key, input) and t1 = HMAC(t0, 0x01). Callers pass the same Hash as key and t1; this
// works because key is read only by the first HMAC, before t1 is written.
void kdf1(const Hash& key, Bytes input, Hash& t1) {
  Hash t0 = hmac_blake2s(key, {input});
  const std::uint8_t one = 1;
  t1 = hmac_blake2s(t0, {Bytes(&one, 1)});
  secure_zero(t0.data(), t0.size());
}

// t2 = HMAC(t0, t1 || 0x02) reads t1 after it is written, so t1 and t2 must be distinct objects.
// key may still alias t1, as it does at the call sites.
void kdf2(const Hash& key, Bytes input, Hash& t1, Hash& t2) {
  Hash t0 = hmac_blake2s(key, {input});
  const std::uint8_t one = 1, two = 2;
  t1 = hmac_blake2s(t0, {Bytes(&one, 1)});
  t2 = hmac_blake2s(t0, {t1, Bytes(&two, 1)});
  secure_zero(t0.data(), t0.size());
}

// Each output chains on the previous one, with t3 = HMAC(t0, t2 || 0x03). t0 is wiped once all
// outputs exist, because it would let anyone recompute them.
void kdf3(const Hash& key, Bytes input, Hash& t1, Hash& t2, Hash& t3) {
  Hash t0 = hmac_blake2s(key, {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  t1 = hmac_blake2s(t0, {Bytes(&one, 1)});
  t2 = hmac_blake2s(t0, {t1, Bytes(&two, 1)});
  t3 = hmac_blake2s(t0, {t2, Bytes(&three, 1)});
  secure_zero(t0.data(), t0.size());
}

// Separate encrypt and decrypt contexts let one AeadContext both seal and open without re-keying
// between directions.
struct AeadContext::Impl {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
};

// Both contexts are keyed here without a nonce, and seal and open later set only the IV. On
// failure the constructor frees both contexts itself because a throwing constructor never runs the
// destructor; EVP_CIPHER_CTX_free accepts null.
AeadContext::AeadContext(const Key& key) : impl_(std::make_unique<Impl>()) {
  impl_->enc = EVP_CIPHER_CTX_new();
  impl_->dec = EVP_CIPHER_CTX_new();
  if (!impl_->enc || !impl_->dec || EVP_EncryptInit_ex2(impl_->enc, chacha_alg(), key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(impl_->dec, chacha_alg(), key.data(), nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(impl_->enc);
    EVP_CIPHER_CTX_free(impl_->dec);
    throw std::runtime_error("ChaCha20-Poly1305 context creation failed");
  }
}

AeadContext::~AeadContext() {
  EVP_CIPHER_CTX_free(impl_->enc);  // frees and cleanses the key schedule
  EVP_CIPHER_CTX_free(impl_->dec);
}

// Writes plaintext.size() ciphertext bytes to out, followed by the 16-byte tag, so out must hold
// both. The AAD is fed with a null output pointer before the plaintext, and an empty input skips
// its update call. Example: a 32-byte plaintext fills out[0..31] and the tag lands in out[32..47].
void AeadContext::seal(std::uint64_t counter, Bytes plaintext, Bytes aad, MutBytes out) {
  unsigned char nonce[12];
  make_nonce(counter, nonce);
  int len = 0;
  bool ok = EVP_EncryptInit_ex2(impl_->enc, nullptr, nullptr, nonce, nullptr) == 1;
  if (ok && !aad.empty()) ok = EVP_EncryptUpdate(impl_->enc, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !plaintext.empty())
    ok = EVP_EncryptUpdate(impl_->enc, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(impl_->enc, out.data() + plaintext.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(impl_->enc, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) == 1;
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305 seal failed");
}

// Splits ciphertext into n body bytes and a trailing 16-byte tag. The tag must be set before
// EVP_DecryptFinal_ex, which is the step that verifies it. On failure the n bytes already written
// to out are wiped, so unverified plaintext is not left behind.
bool AeadContext::open(std::uint64_t counter, Bytes ciphertext, Bytes aad, MutBytes out) {
  if (ciphertext.size() < kAeadTagSize) return false;
  const std::size_t n = ciphertext.size() - kAeadTagSize;
  unsigned char nonce[12];
  make_nonce(counter, nonce);
  int len = 0;
  bool ok = EVP_DecryptInit_ex2(impl_->dec, nullptr, nullptr, nonce, nullptr) == 1;
  if (ok && !aad.empty()) ok = EVP_DecryptUpdate(impl_->dec, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && n > 0) ok = EVP_DecryptUpdate(impl_->dec, out.data(), &len, ciphertext.data(), static_cast<int>(n)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(impl_->dec, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                                 const_cast<std::uint8_t*>(ciphertext.data() + n)) == 1;
  ok = ok && EVP_DecryptFinal_ex(impl_->dec, out.data() + n, &len) == 1;
  if (!ok && n > 0) secure_zero(out.data(), n);
  return ok;
}

// The one-shot forms create and destroy a context on every call; the handshake uses them, and each
// of its keys seals or opens one message.
void aead_seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes aad, MutBytes out) {
  AeadContext(key).seal(counter, plaintext, aad, out);
}

bool aead_open(const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes aad, MutBytes out) {
  return AeadContext(key).open(counter, ciphertext, aad, out);
}

// out must hold plaintext.size() plus the 16-byte tag. A libsodium initialisation failure throws
// here rather than sealing.
void xaead_seal(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes plaintext, Bytes aad,
                MutBytes out) {
  if (!sodium_ready()) throw std::runtime_error("libsodium initialisation failed");
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
}

// Returns false both when libsodium cannot be initialised and when the tag fails, since the
// decrypt call returns 0 only on success.
bool xaead_open(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes ciphertext, Bytes aad,
                MutBytes out) {
  if (!sodium_ready()) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                    aad.data(), aad.size(), nonce.data(), key.data()) == 0;
}

// Spans of different lengths return false at once. Equal lengths go to CRYPTO_memcmp, whose
// running time does not depend on where the bytes differ.
bool equal_ct(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace tarvelo::wireguard

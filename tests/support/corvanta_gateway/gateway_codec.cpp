/*
 * Wire format and cryptography for the test gateway. User keys come from the UUID and password
 * through BLAKE3 key derivation and Ed25519. Requests are parsed and their signatures checked, and
 * answers are signed. A session key comes from X25519 plus HKDF-SHA256, and FrameCipher seals and
 * opens length-prefixed ChaCha20-Poly1305 frames under a per-direction counter nonce. UDP
 * datagrams inside frames are encoded with an address header and decoded the same way.
 */
#include "corvanta_gateway/gateway_codec.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include <blake3.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace tarvelo::test::gateway {

namespace {

// BLAKE3 in derive-key mode: the context string selects the key, and the parts are hashed as one
// concatenated input.
Key blake3_kdf(const char* context, std::initializer_list<std::span<const std::uint8_t>> parts) {
  blake3_hasher h;
  blake3_hasher_init_derive_key(&h, context);
  for (auto p : parts) blake3_hasher_update(&h, p.data(), p.size());
  Key out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::array<std::uint8_t, 16>> uuid_bytes(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::string hex;
  for (char c : text)
    if (c != '-') hex.push_back(c);
  // Dashes are dropped wherever they appear, so only the count of the remaining characters is
  // checked, not the dash layout.
  if (hex.size() != 32) return std::nullopt;
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

// Lets unique_ptr free OpenSSL objects with their own free functions.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

std::string Target::host_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  // For an IP target, the returned text is the one inet_ntop wrote into `buf`; for a domain
  // target, the stored name is returned.
  if (type == Type::Ipv4) return inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  if (type == Type::Ipv6) return inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return domain;
}

std::optional<UserKeys> derive_user_keys(std::string_view uuid_text, std::string_view password) {
  auto uuid = uuid_bytes(uuid_text);
  if (!uuid) return std::nullopt;
  std::string lower(uuid_text);
  // Lowercasing makes the signing seed ignore the case of the UUID text; the PSK is built from
  // parsed bytes, so it ignores case too.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  UserKeys k;
  k.psk = blake3_kdf("qzxzeeng-y6-ebh", {*uuid, as_bytes(password)});
  const Key first = blake3_kdf("qzxzeeng-y6-ebh", {as_bytes(lower), as_bytes(password)});
  // The signing seed takes two steps: first from the lowercased UUID text (dashes kept) and
  // password, then a second derivation of that result.
  k.signing_seed = blake3_kdf("hxvkedij-d7.2-kgmfqcy-nlm", {first});
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.signing_seed.data(), 32));
  std::size_t len = 32;
  // The verify key is the Ed25519 public key of the signing seed, so a gateway signing with it can
  // be checked by anyone holding the verify key.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), k.verify_key.data(), &len) != 1) return std::nullopt;
  return k;
}

std::variant<Request, NeedMore, Malformed> parse_request(std::span<const std::uint8_t> b) {
  // version(1) uuid(16) timestamp(4) nonce(12) command(1) type(1) ...
  constexpr std::size_t kFixedHead = 35;
  // NeedMore carries the total size needed so far; it may rise once the address type and domain
  // length are known.
  if (b.size() < kFixedHead) return NeedMore{kFixedHead};
  Request r;
  r.version = b[0];
  std::memcpy(r.uuid.data(), &b[1], 16);
  r.timestamp = be32(&b[17]);
  std::memcpy(r.nonce.data(), &b[21], 12);
  r.command = b[33];
  std::size_t pos = 34;
  const std::uint8_t type = b[pos++];
  std::size_t addr_len = 0;
  if (type == 1) {
    addr_len = 4;
  } else if (type == 4) {
    addr_len = 16;
  } else if (type == 3) {
    if (b.size() < pos + 1) return NeedMore{pos + 1};
    // A domain address is one length byte followed by that many bytes.
    addr_len = 1 + b[pos];
  } else {
    return Malformed{"unknown address type " + std::to_string(type)};
  }
  // The total covers the address, then port (2), client public key (32) and signature (64). For
  // example, an IPv4 request needs 35 + 4 + 2 + 32 + 64 = 137 bytes.
  const std::size_t total = pos + addr_len + 2 + 32 + 64;
  if (b.size() < total) return NeedMore{total};
  // The wire type byte is cast directly, so Target::Type's values must equal the wire codes 1, 3
  // and 4.
  r.target.type = static_cast<Target::Type>(type);
  if (type == 3) {
    r.target.domain.assign(reinterpret_cast<const char*>(&b[pos + 1]), b[pos]);
  } else {
    std::memcpy(r.target.ip.data(), &b[pos], addr_len);
  }
  pos += addr_len;
  r.target.port = static_cast<std::uint16_t>(b[pos] << 8 | b[pos + 1]);
  pos += 2;
  std::memcpy(r.client_public.data(), &b[pos], 32);
  pos += 32;
  std::memcpy(r.signature.data(), &b[pos], 64);
  // The request's length in the buffer, used by the caller to strip it and keep any bytes that
  // follow.
  r.length = total;
  return r;
}

bool request_signature_valid(const Request& r, const Key& verify_key) {
  // The signed message is version, UUID, big-endian timestamp, nonce and client public key: 1 + 16
  // + 4 + 12 + 32 = 65 bytes.
  std::array<std::uint8_t, 65> msg{};
  msg[0] = r.version;
  std::memcpy(&msg[1], r.uuid.data(), 16);
  msg[17] = static_cast<std::uint8_t>(r.timestamp >> 24);
  msg[18] = static_cast<std::uint8_t>(r.timestamp >> 16);
  msg[19] = static_cast<std::uint8_t>(r.timestamp >> 8);
  msg[20] = static_cast<std::uint8_t>(r.timestamp);
  std::memcpy(&msg[21], r.nonce.data(), 12);
  std::memcpy(&msg[33], r.client_public.data(), 32);
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, verify_key.data(), 32));
  MdCtxPtr md(EVP_MD_CTX_new());
  // Ed25519 is one-shot in OpenSSL, so no digest is given and EVP_DigestVerify checks the whole
  // message in one call.
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), r.signature.data(), 64, msg.data(), msg.size()) == 1;
}

std::optional<std::array<std::uint8_t, 98>> build_response(std::uint8_t version, std::uint8_t status,
                                                          const Key& server_public, const Key& signing_seed) {
  std::array<std::uint8_t, 98> out{};
  out[0] = version;
  out[1] = status;
  std::memcpy(&out[2], server_public.data(), 32);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, signing_seed.data(), 32));
  MdCtxPtr md(EVP_MD_CTX_new());
  std::size_t sig_len = 64;
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), &out[34], &sig_len, out.data(), 34) != 1)
    return std::nullopt;
  return out;
}

std::optional<Key> x25519_public(const Key& secret) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32));
  Key pub{};
  std::size_t len = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1) return std::nullopt;
  return pub;
}

std::optional<Key> x25519(const Key& secret, const Key& peer_public) {
  PkeyPtr ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32));
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!ours || !theirs) return std::nullopt;
  PctxPtr ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  Key out{};
  std::size_t len = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1)
    return std::nullopt;
  return out;
}

std::optional<Key> session_key(const Key& shared, const Key& psk, std::uint32_t timestamp,
                               const std::array<std::uint8_t, 12>& nonce) {
  // The EVP_KDF interface here (the client uses EVP_PKEY's HKDF): two routes into the library.
  std::array<std::uint8_t, 64> ikm{};
  // Input key material is the X25519 shared secret followed by the PSK, so both are needed to
  // reach the same session key.
  std::memcpy(ikm.data(), shared.data(), 32);
  std::memcpy(ikm.data() + 32, psk.data(), 32);
  std::array<std::uint8_t, 16> salt{};
  salt[0] = static_cast<std::uint8_t>(timestamp >> 24);
  salt[1] = static_cast<std::uint8_t>(timestamp >> 16);
  salt[2] = static_cast<std::uint8_t>(timestamp >> 8);
  salt[3] = static_cast<std::uint8_t>(timestamp);
  // Salt is the request's big-endian timestamp followed by its 12-byte nonce, so each request
  // yields a different key even with the same secrets.
  std::memcpy(&salt[4], nonce.data(), 12);
  char info[] = "kuijcggt-o3.4-gandacy-gkn";
  char digest[] = "SHA256";
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return std::nullopt;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!kctx) return std::nullopt;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
      OSSL_PARAM_construct_end(),
  };
  Key out{};
  const bool ok = EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);
  if (!ok) return std::nullopt;
  return out;
}

FrameCipher::FrameCipher(const Key& key) : key_(key), ctx_(EVP_CIPHER_CTX_new()) {}
FrameCipher::~FrameCipher() { EVP_CIPHER_CTX_free(ctx_); }

bool FrameCipher::seal(std::span<const std::uint8_t> plaintext, Bytes& out) {
  if (plaintext.size() > 65519) return false;
  std::array<std::uint8_t, 12> iv{};
  // The counter fills the first 8 IV bytes little-endian and the last 4 stay zero; it advances
  // once per sealed frame, whether or not sealing succeeds.
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
  ++counter_;
  const std::size_t ct = plaintext.size() + 16;
  const std::size_t at = out.size();
  // Appends to `out` and leaves existing bytes in place; the frame is a 2-byte big-endian length,
  // then ciphertext, then a 16-byte tag. For example, 100 plaintext bytes give length 116, header
  // 0x00 0x74.
  out.resize(at + 2 + ct);
  out[at] = static_cast<std::uint8_t>(ct >> 8);
  out[at + 1] = static_cast<std::uint8_t>(ct & 0xff);
  int n = 0;
  if (EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key_.data(), iv.data()) != 1) return false;
  // An empty plaintext skips the update and still yields a 16-byte frame holding only the tag.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx_, &out[at + 2], &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return false;
  int f = 0;
  if (EVP_EncryptFinal_ex(ctx_, &out[at + 2 + n], &f) != 1) return false;
  // The tag follows the ciphertext, whose length equals the plaintext's.
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, &out[at + 2 + plaintext.size()]) == 1;
}

std::optional<Bytes> FrameCipher::open(std::span<const std::uint8_t> ciphertext) {
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
  // The counter advances before any check, so even a frame that is rejected uses up its nonce, the
  // same as seal does on the peer's side.
  ++counter_;
  if (ciphertext.size() < 16) return std::nullopt;
  Bytes out(ciphertext.size() - 16);
  int n = 0;
  int f = 0;
  if (EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key_.data(), iv.data()) != 1) return std::nullopt;
  if (!out.empty() &&
      EVP_DecryptUpdate(ctx_, out.data(), &n, ciphertext.data(), static_cast<int>(out.size())) != 1)
    return std::nullopt;
  Bytes tag(ciphertext.end() - 16, ciphertext.end());
  // The expected tag must be set before Final, which fails if the tag does not match the
  // ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1) return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx_, out.data() + n, &f) != 1) return std::nullopt;
  return out;
}

std::optional<Datagram> parse_datagram(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  Datagram d;
  std::size_t pos = 1;
  // Layout: type byte, address, port (2, big-endian), payload length (2, big-endian), payload; the
  // size checks cover the header up to the length field.
  switch (b[0]) {
    case 1:
      if (b.size() < 9) return std::nullopt;
      d.address.type = Target::Type::Ipv4;
      std::memcpy(d.address.ip.data(), &b[1], 4);
      pos = 5;
      break;
    case 4:
      if (b.size() < 21) return std::nullopt;
      d.address.type = Target::Type::Ipv6;
      std::memcpy(d.address.ip.data(), &b[1], 16);
      pos = 17;
      break;
    case 3: {
      // For a domain: type, length byte, name, then 4 bytes of port and length. For example, a
      // 9-byte name needs at least 2 + 9 + 4 = 15 bytes.
      if (b.size() < 2 || b.size() < 2u + b[1] + 4u) return std::nullopt;
      d.address.type = Target::Type::Domain;
      d.address.domain.assign(reinterpret_cast<const char*>(&b[2]), b[1]);
      pos = 2 + b[1];
      break;
    }
    default: return std::nullopt;
  }
  d.address.port = static_cast<std::uint16_t>(b[pos] << 8 | b[pos + 1]);
  const std::size_t len = static_cast<std::size_t>(b[pos + 2] << 8 | b[pos + 3]);
  pos += 4;
  // Bytes beyond the stated payload length are ignored; a short payload rejects the datagram.
  if (b.size() < pos + len) return std::nullopt;
  d.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + len));
  return d;
}

Bytes encode_datagram(const Target& a, std::span<const std::uint8_t> payload) {
  Bytes out;
  // Reserves for the longest header (type, length byte, 255-byte name, port and length) plus the
  // payload.
  out.reserve(2 + 255 + 4 + payload.size());
  // The enum value is written as the wire type byte, matching the codes parse_datagram accepts.
  out.push_back(static_cast<std::uint8_t>(a.type));
  if (a.type != Target::Type::Domain) {
    const std::size_t n = a.type == Target::Type::Ipv4 ? 4 : 16;
    for (std::size_t i = 0; i < n; ++i) out.push_back(a.ip[i]);
  } else {
    out.push_back(static_cast<std::uint8_t>(a.domain.size()));
    for (char c : a.domain) out.push_back(static_cast<std::uint8_t>(c));
  }
  out.push_back(static_cast<std::uint8_t>(a.port >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port & 0xff));
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  // Payload length goes into 2 bytes, the same field parse_datagram reads.
  out.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace tarvelo::test::gateway

#pragma once
// The gateway's side of the Corvanta wire format, written from the protocol description on its
// own (it shares no code with the client), so that a misreading on one side shows up as a failed
// handshake or frame instead of passing silently.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarvelo::test::gateway {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

struct UserKeys {
  Key psk{};           // BLAKE3 derive-key over uuid bytes || password
  Key signing_seed{};  // BLAKE3 derive-key (twice) over uuid text || password
  Key verify_key{};    // Ed25519 public key of the seed
};

// Derives the keys of a user from the UUID text (36 characters) and the password.
std::optional<UserKeys> derive_user_keys(std::string_view uuid_text, std::string_view password);

struct Target {
  enum class Type : std::uint8_t { Ipv4 = 1, Domain = 3, Ipv6 = 4 } type = Type::Ipv4;
  std::array<std::uint8_t, 16> ip{};  // 4 or 16 bytes used
  std::string domain;
  std::uint16_t port = 0;
  std::string host_text() const;  // dotted / IPv6 text / the domain
};

struct Request {
  std::uint8_t version = 0;
  std::array<std::uint8_t, 16> uuid{};
  std::uint32_t timestamp = 0;
  std::array<std::uint8_t, 12> nonce{};
  std::uint8_t command = 0;
  Target target;
  Key client_public{};
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = 0;  // bytes the request occupied
};

struct NeedMore {
  std::size_t total;  // the request is at least this long
};
struct Malformed {
  std::string why;
};

// Parses the request at the start of `bytes`.
std::variant<Request, NeedMore, Malformed> parse_request(std::span<const std::uint8_t> bytes);

// Whether the request's signature is valid under `verify_key`.
bool request_signature_valid(const Request& request, const Key& verify_key);

// 98 bytes: version, status, server public key, signature by `signing_seed` over the first 34.
std::optional<std::array<std::uint8_t, 98>> build_response(std::uint8_t version, std::uint8_t status,
                                                          const Key& server_public, const Key& signing_seed);

// X25519 key pair from 32 secret bytes, and the shared secret.
std::optional<Key> x25519_public(const Key& secret);
std::optional<Key> x25519(const Key& secret, const Key& peer_public);

// HKDF-SHA256 with salt timestamp||nonce over shared||psk.
std::optional<Key> session_key(const Key& shared, const Key& psk, std::uint32_t timestamp,
                               const std::array<std::uint8_t, 12>& nonce);

// One direction of frames.
class FrameCipher {
 public:
  explicit FrameCipher(const Key& key);
  ~FrameCipher();
  FrameCipher(const FrameCipher&) = delete;
  FrameCipher& operator=(const FrameCipher&) = delete;

  // Appends one frame (length prefix + ciphertext + tag) sealing `plaintext` (at most 65,519 bytes).
  bool seal(std::span<const std::uint8_t> plaintext, Bytes& out);
  // Opens the ciphertext of one frame (after its length prefix).
  std::optional<Bytes> open(std::span<const std::uint8_t> ciphertext);
  std::uint64_t counter() const { return counter_; }

 private:
  Key key_;
  std::uint64_t counter_ = 0;
  EVP_CIPHER_CTX* ctx_;
};

// A UDP relay datagram: address type, address, port, payload length, payload.
struct Datagram {
  Target address;
  Bytes payload;
};
std::optional<Datagram> parse_datagram(std::span<const std::uint8_t> bytes);
Bytes encode_datagram(const Target& address, std::span<const std::uint8_t> payload);

}  // namespace tarvelo::test::gateway

#pragma once
// The Corvanta handshake records and the client's side of the handshake, as pure functions: bytes
// and inputs in, bytes and keys out. The caller supplies the randomness and the clock.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "corvanta/error.hpp"
#include "corvanta/keys.hpp"

namespace tarvelo::corvanta {

inline constexpr std::uint8_t kRequestVersion = 0x21;
inline constexpr std::uint8_t kResponseVersionA = 0x21;
inline constexpr std::uint8_t kResponseVersionB = 0x22;
inline constexpr std::size_t kResponseLength = 98;
inline constexpr std::uint8_t kStatusSuccess = 0;

inline constexpr std::uint8_t kAddressTypeIpv4 = 1;
inline constexpr std::uint8_t kAddressTypeDomain = 3;
inline constexpr std::uint8_t kAddressTypeIpv6 = 4;

// The target of a request.
class CorvantaAddress {
 public:
  static CorvantaAddress ipv4(std::array<std::uint8_t, 4> bytes) { return CorvantaAddress(bytes); }
  static CorvantaAddress ipv6(std::array<std::uint8_t, 16> bytes) { return CorvantaAddress(bytes); }
  static CorvantaAddress domain(std::string host) { return CorvantaAddress(std::move(host)); }

  const std::array<std::uint8_t, 4>* as_ipv4() const { return std::get_if<0>(&value_); }
  const std::array<std::uint8_t, 16>* as_ipv6() const { return std::get_if<1>(&value_); }
  const std::string* as_domain() const { return std::get_if<2>(&value_); }

  // IPv4(1.2.3.4), IPv6(::1), Domain("example.com")
  std::string debug_string() const;
  // Bytes that encode_address appends.
  std::size_t encoded_size() const;

  friend bool operator==(const CorvantaAddress&, const CorvantaAddress&) = default;

 private:
  template <class T>
  explicit CorvantaAddress(T v) : value_(std::move(v)) {}
  std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>, std::string> value_;
};

// Appends the type byte and address bytes. A domain longer than 255 bytes cannot be encoded; its
// length byte would wrap, so the encoder refuses it (false, nothing appended).
bool encode_address(const CorvantaAddress& address, std::vector<std::uint8_t>& out);

struct HandshakeRequest {
  std::uint8_t version = kRequestVersion;
  Uuid user_uuid{};
  std::uint32_t timestamp = 0;
  HandshakeNonce nonce{};
  CorvantaCommand command = CorvantaCommand::TcpConnect;
  CorvantaAddress address = CorvantaAddress::ipv4({0, 0, 0, 0});
  std::uint16_t port = 0;
  PublicKey public_key{};
  Signature signature{};

  // The wire bytes; empty if the address cannot be encoded.
  std::vector<std::uint8_t> encode() const;
};

struct HandshakeResponse {
  std::uint8_t version = 0;
  std::uint8_t status = 0;
  PublicKey server_public_key{};
  Signature signature{};

  static HandshakeResponse parse(std::span<const std::uint8_t, kResponseLength> bytes);
};

// Why a response was refused, in the order the checks run.
struct ResponseRejection {
  enum class Reason { UnknownVersion, BadStatus, BadSignature } reason;
  std::uint8_t value = 0;  // the version or status byte

  // "Unknown protocol version: 0x20", "Handshake failed with status 5", "Signature verification failed"
  std::string message() const;
  CorvantaError to_error() const { return CorvantaError::invalid_data(message()); }
};

// Checks version, status and signature of a response, in that order.
std::expected<HandshakeResponse, ResponseRejection> check_response(std::span<const std::uint8_t, kResponseLength> bytes,
                                                                   const PublicKey& signer);

// The client's side of one handshake. Holds the ephemeral secret until finish() or destruction.
class ClientHandshake {
 public:
  // Builds and signs the request. `ephemeral_secret`, `timestamp` and `nonce` come from the caller's
  // random source and clock. Fails only if the crypto library fails or the address cannot be encoded.
  static std::expected<ClientHandshake, CorvantaError> start(const Uuid& uuid, std::string_view password,
                                                             CorvantaCommand command, const CorvantaAddress& address,
                                                             std::uint16_t port, Key32 ephemeral_secret,
                                                             std::uint32_t timestamp, const HandshakeNonce& nonce);

  const std::vector<std::uint8_t>& request() const { return request_; }

  // Checks the 98-byte response and derives the session key. A rejected response yields the
  // rejection; a key exchange that gives the all-zero secret yields InvalidData.
  std::expected<Key32, std::variant<ResponseRejection, CorvantaError>> finish(
      std::span<const std::uint8_t, kResponseLength> response);

 private:
  ClientHandshake() = default;
  Uuid uuid_{};
  std::string password_;
  Key32 ephemeral_secret_;
  PublicKey signer_{};
  std::uint32_t timestamp_ = 0;
  HandshakeNonce nonce_{};
  std::vector<std::uint8_t> request_;

 public:
  ~ClientHandshake();
  ClientHandshake(ClientHandshake&&) noexcept = default;
  ClientHandshake& operator=(ClientHandshake&&) noexcept = default;
};

}  // namespace tarvelo::corvanta

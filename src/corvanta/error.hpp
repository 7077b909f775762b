/*
 * Declares CorvantaError, one error type whose Kind selects which payload is meaningful: a number
 * for the version, command and size kinds, a text for the text kinds, or an I/O error for Io.
 * Instances come only from the static factories, because the constructor is private. They convert
 * implicitly to the generic tarvelo::Error through their message.
 */
#pragma once
// The error of the Corvanta client.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/io_error.hpp"

namespace tarvelo::corvanta {

// The enumerator values are the command bytes that HandshakeRequest::encode puts into the request.
enum class CorvantaCommand : std::uint8_t { TcpConnect = 1, UdpAssociate = 2, Bind = 3 };

std::string_view command_name(CorvantaCommand command);

class CorvantaError {
 public:
  enum class Kind : std::uint8_t {
    InvalidVersion,
    AuthenticationFailed,
    ConnectionRefused,
    AddressNotSupported,
    CommandNotSupported,
    ReplayDetected,
    TimestampOutOfWindow,
    PacketTooLarge,
    Encryption,
    Decryption,
    Io,
    InvalidData,
    InvalidPacket,
    UdpNotEnabled,
    InvalidSession,
    InvalidClientAddress,
    InvalidPacketSize,
    EncryptionFailed,
    DecryptionFailed,
    WebSocketHandshakeFailed,
    InvalidWebSocketFrame,
    ConnectionClosed,
    InvalidConfig,
  };

  // Variants without a payload.
  static CorvantaError of(Kind kind) { return CorvantaError(kind); }
  static CorvantaError invalid_version(std::uint8_t version);
  static CorvantaError command_not_supported(CorvantaCommand command);
  static CorvantaError packet_too_large(std::size_t size);
  static CorvantaError encryption(std::string text) { return with_text(Kind::Encryption, std::move(text)); }
  static CorvantaError decryption(std::string text) { return with_text(Kind::Decryption, std::move(text)); }
  static CorvantaError io(core::IoError error);
  static CorvantaError invalid_data(std::string text) { return with_text(Kind::InvalidData, std::move(text)); }
  static CorvantaError invalid_packet(std::string text) { return with_text(Kind::InvalidPacket, std::move(text)); }
  static CorvantaError invalid_config(std::string text) { return with_text(Kind::InvalidConfig, std::move(text)); }

  Kind kind() const { return kind_; }
  // The text payload (InvalidData, Encryption, ...), empty otherwise.
  const std::string& text() const { return text_; }
  // The I/O error of the Io variant.
  const core::IoError& io_error() const { return io_; }
  std::string to_string() const;
  // The implicit conversion keeps only the rendered message, so the kind and payload are lost once
  // this becomes a tarvelo::Error.
  operator tarvelo::Error() const { return tarvelo::Error(to_string()); }

 private:
  explicit CorvantaError(Kind kind) : kind_(kind) {}
  static CorvantaError with_text(Kind kind, std::string text) {
    CorvantaError e(kind);
    e.text_ = std::move(text);
    return e;
  }
  Kind kind_;
  std::string text_;
  // 64 bits wide so packet_too_large can hold a std::size_t frame size alongside the one-byte
  // version and command values.
  std::uint64_t number_ = 0;  // version byte, command or size
  // Default-constructed for every kind other than Io, so io_error() only means something when
  // kind() is Io.
  core::IoError io_;
};

}  // namespace tarvelo::corvanta

/*
 * Builds and renders the Corvanta client's error values. Each factory makes a CorvantaError of one
 * kind and stores its single payload: a number, a text or an I/O error. to_string turns the kind
 * and that payload into a readable message, and command_name supplies the label it prints for
 * CommandNotSupported.
 */
#include "corvanta/error.hpp"

#include <fmt/format.h>

namespace tarvelo::corvanta {

// Also reached for byte values outside the three enumerators, such as a command cast back from
// number_; those fall through the switch to "Unknown".
std::string_view command_name(CorvantaCommand command) {
  switch (command) {
    case CorvantaCommand::TcpConnect: return "TcpConnect";
    case CorvantaCommand::UdpAssociate: return "UdpAssociate";
    case CorvantaCommand::Bind: return "Bind";
  }
  return "Unknown";
}

CorvantaError CorvantaError::invalid_version(std::uint8_t version) {
  CorvantaError e(Kind::InvalidVersion);
  e.number_ = version;
  return e;
}

CorvantaError CorvantaError::command_not_supported(CorvantaCommand command) {
  CorvantaError e(Kind::CommandNotSupported);
  // Stored as its byte value in number_; to_string casts it back to a CorvantaCommand to print its
  // name.
  e.number_ = static_cast<std::uint8_t>(command);
  return e;
}

CorvantaError CorvantaError::packet_too_large(std::size_t size) {
  CorvantaError e(Kind::PacketTooLarge);
  e.number_ = size;
  return e;
}

CorvantaError CorvantaError::io(core::IoError error) {
  CorvantaError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

// Kinds made through of() carry no payload, so their messages are fixed. Text kinds append text_,
// which is empty if the kind was made without one. A value that matches no case falls out of the
// switch and gives an empty string.
std::string CorvantaError::to_string() const {
  switch (kind_) {
    case Kind::InvalidVersion: return fmt::format("Invalid protocol version: {}", number_);
    case Kind::AuthenticationFailed: return "Authentication failed";
    case Kind::ConnectionRefused: return "Connection refused";
    case Kind::AddressNotSupported: return "Address not supported";
    case Kind::CommandNotSupported:
      return fmt::format("Command not supported: {}", command_name(static_cast<CorvantaCommand>(number_)));
    case Kind::ReplayDetected: return "Replay detected";
    case Kind::TimestampOutOfWindow: return "Timestamp out of window";
    case Kind::PacketTooLarge: return fmt::format("Packet too large: {} bytes", number_);
    case Kind::Encryption: return fmt::format("Encryption error: {}", text_);
    case Kind::Decryption: return fmt::format("Decryption error: {}", text_);
    case Kind::Io: return fmt::format("IO error: {}", io_.to_string());
    case Kind::InvalidData: return fmt::format("Invalid data: {}", text_);
    case Kind::InvalidPacket: return fmt::format("Invalid packet: {}", text_);
    case Kind::UdpNotEnabled: return "UDP not enabled";
    case Kind::InvalidSession: return "Invalid session";
    case Kind::InvalidClientAddress: return "Invalid client address";
    case Kind::InvalidPacketSize: return "Invalid packet size";
    case Kind::EncryptionFailed: return "Encryption failed";
    case Kind::DecryptionFailed: return "Decryption failed";
    case Kind::WebSocketHandshakeFailed: return "WebSocket handshake failed";
    case Kind::InvalidWebSocketFrame: return "Invalid WebSocket frame";
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::InvalidConfig: return fmt::format("Invalid configuration: {}", text_);
  }
  return {};
}

}  // namespace tarvelo::corvanta

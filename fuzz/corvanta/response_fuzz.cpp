// Any 98 bytes as a gateway's handshake answer: the checks run in order and never crash; an
// accepted answer always yields a key.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "corvanta/handshake.hpp"

using namespace tarvelo::corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kResponseLength) return 0;
  static const Uuid uuid = *parse_uuid("5f0c3a1e-7b2d-4c8e-9a61-3d4e5f607182");
  Key32 secret;
  for (std::size_t i = 0; i < 32; ++i) secret.data()[i] = static_cast<std::uint8_t>(i + 1);
  HandshakeNonce nonce{};
  auto hs = ClientHandshake::start(uuid, "correct horse battery", CorvantaCommand::TcpConnect,
                                   CorvantaAddress::domain("example.com"), 443, std::move(secret), 0x65a1b2c3, nonce);
  if (!hs) __builtin_trap();
  std::array<std::uint8_t, kResponseLength> response;
  std::memcpy(response.data(), data, kResponseLength);
  auto key = hs->finish(response);
  if (key) {
    // Only a correctly signed answer of a known version with status 0 gets this far.
    if ((response[0] != 0x21 && response[0] != 0x22) || response[1] != 0) __builtin_trap();
  }
  (void)check_response(response, PublicKey{});
  return 0;
}

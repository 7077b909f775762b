/*
 * Fixed inputs and expected outputs for the codec tests, written as lower-case hex text so they
 * compare directly with hex() output or turn into bytes with unhex. The inputs are the UUID, the
 * password, both ephemeral secrets, the timestamp and the nonce. Everything else is a result that
 * the client codec and the gateway codec must each reproduce from those inputs: the derived keys,
 * the X25519 secret, the handshake records, the session key and the sealed frames.
 */
#pragma once
// Output of vectors/make_vectors.sh (b3sum, openssl, python3-cryptography).
#include <string_view>

namespace tarvelo::test::kat {
inline constexpr std::string_view kUuidText = "5f0c3a1e-7b2d-4c8e-9a61-3d4e5f607182";
inline constexpr std::string_view kPassword = "correct horse battery";
inline constexpr std::string_view kPsk = "2a437d9988779b97082eae25813f0b0891210eaf8cd1f849367dc8501263ef72";
inline constexpr std::string_view kSigningSeed = "e7938d6ea71dee1087e9be6c20754633d03e8c0df01dc14b1d64a59d860b6ffc";
inline constexpr std::string_view kEd25519Public = "5f55e330ef33de12886c5fc14a2743d0fa7cfbef948f2a8e9efec280b70135d5";
// A fixed ephemeral secret, together with kTimestamp and kNonce, makes the client handshake
// deterministic, so its request can be compared byte for byte.
inline constexpr std::string_view kClientEphemeralSecret = "010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392";
inline constexpr std::string_view kClientEphemeralPublic = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
inline constexpr std::string_view kServerEphemeralSecret = "40430e5dc3fb9c6910ede88eff891576d53863a0c6c2fd65c6d3fb1d9638ce8a";
inline constexpr std::string_view kServerEphemeralPublic = "79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a";
inline constexpr std::string_view kSharedSecret = "ae4fa93853be978152ebc6f863143ce7398862dfd7e9b5f71be887eade96263e";
// Kept as a number because it enters the salt as four big-endian bytes, giving 65a1b2c3 at the
// front of the salt.
inline constexpr std::uint32_t kTimestamp = 0x65a1b2c3;
// Twelve bytes written as 24 hex digits; it follows the timestamp in the 16-byte salt.
inline constexpr std::string_view kNonce = "a0a1a2a3a4a5a6a7a8a9aaab";
// TcpConnect to Domain("example.com") port 443.
inline constexpr std::string_view kRequest =
    "215f0c3a1e7b2d4c8e9a613d4e5f60718265a1b2c3a0a1a2a3a4a5a6a7a8a9aaab01030b6578616d706c652e636f6d01bb07a37cbc1420"
    "93c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c816ca35f8e6627a1eb683a863932cbd89f11b00aa8d7cccc2e5bca3c08"
    "30ab2d8cca482d3a804c2c943eb97e52bd0bb32cab2696b1c63e4a7afd7aa586d98501";
// The 98-byte version 0x21 answer with status 0, which the gateway's build_response reproduces
// from kServerEphemeralSecret and the signing seed.
inline constexpr std::string_view kResponse =
    "210079a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a33ba8128e59ecced2d61998578935e168867dd8516"
    "0bcc82d9dc414e9fea3618c5d2ea045e27438fab5d2388454e8385a10e52deed5b4325d9cd0d338862c009";
// The version 0x22 counterpart of kResponse; finishing with it gives the same kSessionKey.
inline constexpr std::string_view kResponseV22 =
    "220079a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a18c365f2d09227985a08560d3044d53075c62ab97d"
    "2524214e9ecc1b806ed7264a33d938fbd9b513e1aa6b81b5af78870a1ac6b698084667d08c43717f8c5c00";
// Expected from both the client's finish() and the gateway's session_key().
inline constexpr std::string_view kSessionKey = "1acb49dec2c39478108d93dec18aca54551467dc324fd88a49a5038f8204b841";
// Frames under the session key: client counter 0 "GET / HTTP/1.1\r\n", counter 1 "second frame",
// counter 2 empty; gateway counter 0 "hello from the gateway".
inline constexpr std::string_view kFrameClient0 = "0020da885af4e4d6a7e0c543f48d14207a36ef722dacfd79591f9719c7cdc4425142";
inline constexpr std::string_view kFrameClient1 = "001c153358653a96091500381e1634cdb2b8eccc602717fa18cc46df2afb";
inline constexpr std::string_view kFrameClient2Empty = "00106a74ebcf52c1ea15a6c8eeade6f37c79";
// Like the client frames, this string includes the two-byte length prefix, so decode_frame
// consumes all of it.
inline constexpr std::string_view kFrameServer0 =
    "0026f5a862b8a4d689c6fe7efbc85274575b25764afdc30a1c4318d78085218c0d53855d4c35d331";
}  // namespace tarvelo::test::kat

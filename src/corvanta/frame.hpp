#pragma once
// Corvanta frames: a 2-byte big-endian length, then a ChaCha20-Poly1305 ciphertext with its 16-byte
// tag, no associated data. The nonce of a frame is its direction's counter as 8 bytes little-endian
// followed by 4 zero bytes. Pure functions over byte buffers; no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/io_error.hpp"
#include "corvanta/error.hpp"
#include "corvanta/keys.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarvelo::corvanta {

inline constexpr std::size_t kFrameLengthPrefix = 2;
inline constexpr std::size_t kFrameTag = 16;
inline constexpr std::size_t kMaxFramePlaintext = 65519;
inline constexpr std::size_t kMaxFrameCiphertext = kMaxFramePlaintext + kFrameTag;  // 65,535
inline constexpr std::size_t kFrameOverhead = kFrameLengthPrefix + kFrameTag;       // 18

using FrameNonce = std::array<std::uint8_t, 12>;
FrameNonce frame_nonce(std::uint64_t counter);

// The cipher state of one side of a stream: the session key and the two frame counters.
class SessionCipher {
 public:
  explicit SessionCipher(const Key32& key);
  SessionCipher(const SessionCipher& other);
  SessionCipher& operator=(const SessionCipher& other);
  SessionCipher(SessionCipher&& other) noexcept;
  SessionCipher& operator=(SessionCipher&& other) noexcept;
  ~SessionCipher();

  // A copy with the same key and both counters at 0.
  SessionCipher restarted() const { return SessionCipher(key_); }

  std::uint64_t send_counter() const { return send_counter_; }
  std::uint64_t receive_counter() const { return receive_counter_; }

  // ChaCha20-Poly1305 seal/open with empty associated data.
  std::expected<std::vector<std::uint8_t>, CorvantaError> encrypt(std::span<const std::uint8_t> plaintext,
                                                                  const FrameNonce& nonce);
  std::expected<std::vector<std::uint8_t>, CorvantaError> decrypt(std::span<const std::uint8_t> ciphertext,
                                                                  const FrameNonce& nonce);

  // Seals `plaintext` (at most kMaxFramePlaintext bytes) as one frame with the next send counter
  // into `out`, which holds at least plaintext.size() + kFrameOverhead bytes: the length prefix,
  // then the ciphertext with its tag. Gives the frame's size. Nothing else is written or kept.
  std::expected<std::size_t, CorvantaError> seal_frame(std::span<const std::uint8_t> plaintext,
                                                       std::span<std::uint8_t> out);
  // The same, appending the frame to `out`.
  std::expected<void, CorvantaError> seal_frame(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  // Opens `ciphertext` (the bytes after the length prefix) with the next receive counter (which
  // advances even when opening fails) into `plaintext`, which holds at least ciphertext.size() -
  // kFrameTag bytes. Gives the plaintext's size; on failure nothing of it is left in `plaintext`.
  std::expected<std::size_t, CorvantaError> open_frame(std::span<const std::uint8_t> ciphertext,
                                                       std::span<std::uint8_t> plaintext);
  // The same into a vector (replaced).
  std::expected<void, CorvantaError> open_frame(std::span<const std::uint8_t> ciphertext,
                                                std::vector<std::uint8_t>& plaintext);

 private:
  bool seal_into(std::span<const std::uint8_t> plaintext, const FrameNonce& nonce, std::uint8_t* out);
  bool open_into(std::span<const std::uint8_t> ciphertext, const FrameNonce& nonce, std::uint8_t* out);

  Key32 key_;
  std::uint64_t send_counter_ = 0;
  std::uint64_t receive_counter_ = 0;
  // Keyed once, on first use; each frame then only sets its nonce.
  EVP_CIPHER_CTX* seal_ctx_ = nullptr;
  EVP_CIPHER_CTX* open_ctx_ = nullptr;
};

// Result of taking one frame off the front of a receive buffer.
struct FrameDecode {
  enum class Status { NeedMore, Frame, Error } status = Status::NeedMore;
  std::size_t consumed = 0;        // for Frame: 2 + L bytes to drop from the buffer
  std::size_t plaintext_size = 0;  // for Frame: L - 16
  core::IoError error;             // for Error: kind InvalidData, "Decryption error: {}"
};

// The plaintext size of the first frame of `buffer` once its length prefix is there.
std::optional<std::size_t> next_frame_plaintext_size(std::span<const std::uint8_t> buffer);

// Opens the first whole frame of `buffer` into `plaintext`, which holds at least the frame's
// plaintext size. On an error the frame is not consumed (and the receive counter has moved on, so
// the stream cannot recover).
FrameDecode decode_frame(std::span<const std::uint8_t> buffer, SessionCipher& cipher, std::span<std::uint8_t> plaintext);
// The same into a vector (replaced).
FrameDecode decode_frame(std::span<const std::uint8_t> buffer, SessionCipher& cipher, std::vector<std::uint8_t>& plaintext);

}  // namespace tarvelo::corvanta

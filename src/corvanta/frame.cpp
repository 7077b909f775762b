/*
 * Implements the Corvanta frame codec on OpenSSL's ChaCha20-Poly1305. SessionCipher holds the key,
 * one counter per direction and two lazily keyed EVP contexts. seal_into and open_into do the raw
 * AEAD work, and seal_frame and open_frame wrap them with the length prefix and the
 * counter-derived nonce. decode_frame takes a frame off the front of a receive buffer and turns
 * open failures into InvalidData I/O errors.
 */
#include "corvanta/frame.hpp"

#include <cstring>

#include <openssl/evp.h>

namespace tarvelo::corvanta {

namespace {
constexpr const char* kOpenText = "authentication tag mismatch";
constexpr const char* kShortText = "ciphertext shorter than its tag";
constexpr const char* kSealText = "sealing failed";
}  // namespace

// Writes the counter little-endian into the first 8 bytes; the last 4 stay zero from
// value-initialisation. For example, counter 0x0102 gives 02 01 followed by ten zero bytes.
FrameNonce frame_nonce(std::uint64_t counter) {
  FrameNonce n{};
  for (int i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

SessionCipher::SessionCipher(const Key32& key) : key_(key) {}

// Copies the key and both counters but not the EVP contexts. The copy's pointers stay null and it
// keys new contexts on first use, so the two objects never share a context.
SessionCipher::SessionCipher(const SessionCipher& other)
    : key_(other.key_), send_counter_(other.send_counter_), receive_counter_(other.receive_counter_) {}

// Going through a temporary lets the move assignment free this object's contexts and take over the
// copy's null ones.
SessionCipher& SessionCipher::operator=(const SessionCipher& other) {
  if (this != &other) {
    SessionCipher copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SessionCipher::SessionCipher(SessionCipher&& other) noexcept
    : key_(std::move(other.key_)),
      send_counter_(other.send_counter_),
      receive_counter_(other.receive_counter_),
      seal_ctx_(std::exchange(other.seal_ctx_, nullptr)),
      open_ctx_(std::exchange(other.open_ctx_, nullptr)) {}

// This object's contexts are freed before the other's are taken. The other object is left with
// null pointers, so its destructor frees nothing.
SessionCipher& SessionCipher::operator=(SessionCipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(seal_ctx_);
    EVP_CIPHER_CTX_free(open_ctx_);
    key_ = std::move(other.key_);
    send_counter_ = other.send_counter_;
    receive_counter_ = other.receive_counter_;
    seal_ctx_ = std::exchange(other.seal_ctx_, nullptr);
    open_ctx_ = std::exchange(other.open_ctx_, nullptr);
  }
  return *this;
}

SessionCipher::~SessionCipher() {
  // EVP_CIPHER_CTX_free clears the key schedule; key_ wipes itself.
  EVP_CIPHER_CTX_free(seal_ctx_);
  EVP_CIPHER_CTX_free(open_ctx_);
}

// The first call creates the context and keys it without a nonce; after that each call sets only
// the nonce. The ciphertext is as long as the plaintext and the tag goes right after it, so out
// must hold plaintext.size() + kFrameTag bytes.
bool SessionCipher::seal_into(std::span<const std::uint8_t> plaintext, const FrameNonce& nonce, std::uint8_t* out) {
  if (!seal_ctx_) {
    seal_ctx_ = EVP_CIPHER_CTX_new();
    if (!seal_ctx_ || EVP_EncryptInit_ex(seal_ctx_, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr) != 1)
      return false;
  }
  int len = 0;
  int final_len = 0;
  if (EVP_EncryptInit_ex(seal_ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  // An empty plaintext skips the update and leaves len at 0, so the output is the 16-byte tag
  // alone.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(seal_ctx_, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(seal_ctx_, out + len, &final_len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(seal_ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kFrameTag), out + plaintext.size()) == 1;
}

// Decrypts the body into out before the final step checks the tag. When this returns false, out
// therefore holds unauthenticated bytes, and decrypt and open_frame wipe them.
bool SessionCipher::open_into(std::span<const std::uint8_t> ciphertext, const FrameNonce& nonce, std::uint8_t* out) {
  if (ciphertext.size() < kFrameTag) return false;
  if (!open_ctx_) {
    open_ctx_ = EVP_CIPHER_CTX_new();
    if (!open_ctx_ || EVP_DecryptInit_ex(open_ctx_, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr) != 1)
      return false;
  }
  const std::size_t body = ciphertext.size() - kFrameTag;
  int len = 0;
  int final_len = 0;
  if (EVP_DecryptInit_ex(open_ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (body > 0 && EVP_DecryptUpdate(open_ctx_, out, &len, ciphertext.data(), static_cast<int>(body)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(open_ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kFrameTag),
                          const_cast<std::uint8_t*>(ciphertext.data() + body)) != 1)
    return false;
  return EVP_DecryptFinal_ex(open_ctx_, out + len, &final_len) == 1;
}

std::expected<std::vector<std::uint8_t>, CorvantaError> SessionCipher::encrypt(std::span<const std::uint8_t> plaintext,
                                                                               const FrameNonce& nonce) {
  std::vector<std::uint8_t> out(plaintext.size() + kFrameTag);
  if (!seal_into(plaintext, nonce, out.data())) return std::unexpected(CorvantaError::encryption(kSealText));
  return out;
}

std::expected<std::vector<std::uint8_t>, CorvantaError> SessionCipher::decrypt(std::span<const std::uint8_t> ciphertext,
                                                                               const FrameNonce& nonce) {
  if (ciphertext.size() < kFrameTag) return std::unexpected(CorvantaError::decryption(kShortText));
  std::vector<std::uint8_t> out(ciphertext.size() - kFrameTag);
  if (!open_into(ciphertext, nonce, out.data())) {
    secure_wipe(out.data(), out.size());
    return std::unexpected(CorvantaError::decryption(kOpenText));
  }
  return out;
}

// The largest plaintext, 65,519 bytes, gives a 65,535-byte ciphertext, the most the 2-byte prefix
// can state. For a 100-byte plaintext, ct_len is 116, the prefix is 0x00 0x74 and the call returns
// 118. Both size checks run before the counter increments, so a rejected call leaves the counter
// unchanged. Past those checks the counter is used up even if sealing fails.
std::expected<std::size_t, CorvantaError> SessionCipher::seal_frame(std::span<const std::uint8_t> plaintext,
                                                                    std::span<std::uint8_t> out) {
  if (plaintext.size() > kMaxFramePlaintext) return std::unexpected(CorvantaError::packet_too_large(plaintext.size()));
  const std::size_t ct_len = plaintext.size() + kFrameTag;
  if (out.size() < kFrameLengthPrefix + ct_len) return std::unexpected(CorvantaError::encryption(kSealText));
  const FrameNonce nonce = frame_nonce(send_counter_++);
  out[0] = static_cast<std::uint8_t>(ct_len >> 8);
  out[1] = static_cast<std::uint8_t>(ct_len);
  if (!seal_into(plaintext, nonce, out.data() + kFrameLengthPrefix)) return std::unexpected(CorvantaError::encryption(kSealText));
  return kFrameLengthPrefix + ct_len;
}

std::expected<void, CorvantaError> SessionCipher::seal_frame(std::span<const std::uint8_t> plaintext,
                                                             std::vector<std::uint8_t>& out) {
  if (plaintext.size() > kMaxFramePlaintext) return std::unexpected(CorvantaError::packet_too_large(plaintext.size()));
  const std::size_t start = out.size();
  // Grows out by the frame's full size. On failure it is cut back to start, so earlier contents
  // remain and nothing partial is appended.
  out.resize(start + plaintext.size() + kFrameOverhead);
  auto sealed = seal_frame(plaintext, std::span(out).subspan(start));
  if (!sealed) {
    out.resize(start);
    return std::unexpected(std::move(sealed.error()));
  }
  return {};
}

std::expected<std::size_t, CorvantaError> SessionCipher::open_frame(std::span<const std::uint8_t> ciphertext,
                                                                    std::span<std::uint8_t> plaintext) {
  // The counter advances before any check, so every call, whether it fails or not, uses up one
  // receive nonce.
  const FrameNonce nonce = frame_nonce(receive_counter_++);
  if (ciphertext.size() < kFrameTag) return std::unexpected(CorvantaError::decryption(kShortText));
  const std::size_t size = ciphertext.size() - kFrameTag;
  if (plaintext.size() < size) return std::unexpected(CorvantaError::decryption(kOpenText));
  if (!open_into(ciphertext, nonce, plaintext.data())) {
    secure_wipe(plaintext.data(), size);
    return std::unexpected(CorvantaError::decryption(kOpenText));
  }
  return size;
}

std::expected<void, CorvantaError> SessionCipher::open_frame(std::span<const std::uint8_t> ciphertext,
                                                             std::vector<std::uint8_t>& plaintext) {
  // A ciphertext shorter than the tag gets an empty vector, and the span overload then reports it
  // as too short.
  plaintext.resize(ciphertext.size() < kFrameTag ? 0 : ciphertext.size() - kFrameTag);
  auto opened = open_frame(ciphertext, std::span(plaintext));
  if (!opened) {
    plaintext.clear();
    return std::unexpected(std::move(opened.error()));
  }
  return {};
}

std::optional<std::size_t> next_frame_plaintext_size(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < kFrameLengthPrefix) return std::nullopt;
  // The prefix is big-endian: 0x00 0x74 is 116, which gives 100. A stated length below the tag
  // size reports 0 rather than wrapping around.
  const std::size_t len = static_cast<std::size_t>(buffer[0]) << 8 | buffer[1];
  return len < kFrameTag ? 0 : len - kFrameTag;
}

// Returns NeedMore, with the counter untouched, until both the prefix and all 2 + len bytes are in
// buffer. Only then is open_frame called, which advances the counter.
FrameDecode decode_frame(std::span<const std::uint8_t> buffer, SessionCipher& cipher,
                         std::span<std::uint8_t> plaintext) {
  FrameDecode result;
  if (buffer.size() < kFrameLengthPrefix) return result;
  const std::size_t len = static_cast<std::size_t>(buffer[0]) << 8 | buffer[1];
  if (buffer.size() < kFrameLengthPrefix + len) return result;
  auto opened = cipher.open_frame(buffer.subspan(kFrameLengthPrefix, len), plaintext);
  if (!opened) {
    result.status = FrameDecode::Status::Error;
    // The I/O error's message wraps the Decryption error's own text, as every layer does.
    result.error = core::IoError::custom(core::IoError::Kind::InvalidData,
                                         "Decryption error: " + opened.error().to_string());
    return result;
  }
  result.status = FrameDecode::Status::Frame;
  result.consumed = kFrameLengthPrefix + len;
  result.plaintext_size = *opened;
  return result;
}

FrameDecode decode_frame(std::span<const std::uint8_t> buffer, SessionCipher& cipher,
                         std::vector<std::uint8_t>& plaintext) {
  const auto size = next_frame_plaintext_size(buffer);
  // Sized from the prefix, or 0 when the prefix is missing. After decoding it is trimmed to the
  // opened size, or emptied for NeedMore and Error.
  plaintext.resize(size.value_or(0));
  FrameDecode result = decode_frame(buffer, cipher, std::span(plaintext));
  plaintext.resize(result.status == FrameDecode::Status::Frame ? result.plaintext_size : 0);
  return result;
}

}  // namespace tarvelo::corvanta

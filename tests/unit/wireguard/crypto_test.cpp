// Primitive checks against published and independently computed values (see make_vectors.py).
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "wireguard/crypto.hpp"

namespace tarvelo::wireguard {
namespace {
using testing::from_hex;
using testing::key_hex;
using testing::to_hex;

// Reinterprets the characters of s as unsigned bytes of the same length, so text literals and
// std::string can be passed straight to the primitives that take Bytes.
Bytes str(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(WireGuardCrypto, HashesAndMacsMatchReferenceValues) {
  // blake2s takes a list of byte pieces rather than a single buffer.
  EXPECT_EQ(to_hex(blake2s({str("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The pieces are hashed as one continuous input, so splitting "abc" into "a" and "bc" must give
  // the digest of "abc" unchanged.
  EXPECT_EQ(to_hex(blake2s({str("a"), str("bc")})), to_hex(blake2s({str("abc")})));
  const std::string k(32, 'k');
  // The keyed MAC yields 16 bytes, which is 32 hex characters, while the plain hash and the HMAC
  // both yield 32 bytes.
  EXPECT_EQ(to_hex(blake2s_mac(str(k), str("data"))), "4369f34699c43fd4a50d2f291971554a");
  EXPECT_EQ(to_hex(hmac_blake2s(str("key"), {str("msg")})),
            "7732085652cb630ef3c124b68f2470f5f6209189c913dabc862b2b062f0242c8");
}

TEST(WireGuardCrypto, X25519MatchesRfc7748AndRefusesLowOrderPoints) {
  const Key alice = key_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob_pub = key_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // x25519_public derives the public key from the private scalar alone.
  EXPECT_EQ(to_hex(x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key shared{};
  // x25519 reports success by returning true and writes the secret into its third argument.
  ASSERT_TRUE(x25519(alice, bob_pub, shared));
  EXPECT_EQ(to_hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  Key zero{};  // the identity point gives an all-zero secret
  // A refused exchange returns false; what it leaves in shared is not checked.
  EXPECT_FALSE(x25519(alice, zero, shared));
}

TEST(WireGuardCrypto, AeadUsesCounterNonceAndDetectsTampering) {
  Key key{};
  // Key bytes count up 0, 1, ..., 31.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // The sealed output is the plaintext length plus a 16-byte tag: 5 + 16 = 21 bytes.
  std::vector<std::uint8_t> out(5 + 16);
  // The counter 7 supplies the nonce, so opening only succeeds with the same counter.
  aead_seal(key, 7, str("hello"), str("ad"), out);
  EXPECT_EQ(to_hex(out), "996ae8244d093c7f4f2089037a941aad78f372dba4");
  std::vector<std::uint8_t> plain(5);
  EXPECT_TRUE(aead_open(key, 7, out, str("ad"), plain));
  // Counter 8 gives a different nonce, so the tag check fails even though the key and data are
  // right.
  EXPECT_FALSE(aead_open(key, 8, out, str("ad"), plain));
  // Flipping one bit of the first byte is enough for the open to fail.
  out[0] ^= 1;
  EXPECT_FALSE(aead_open(key, 7, out, str("ad"), plain));

  // The extended variant takes a full kXNonceSize-byte nonce instead of a counter; only one byte
  // is set here.
  std::array<std::uint8_t, kXNonceSize> nonce{};
  nonce[3] = 9;
  std::vector<std::uint8_t> xout(16 + 16), xplain(16);
  xaead_seal(key, nonce, str("0123456789abcdef"), str("m"), xout);
  EXPECT_TRUE(xaead_open(key, nonce, xout, str("m"), xplain));
  // The associated data is covered by the tag, so "n" in place of "m" makes the open fail.
  EXPECT_FALSE(xaead_open(key, nonce, xout, str("n"), xplain));
}

}  // namespace
}  // namespace tarvelo::wireguard

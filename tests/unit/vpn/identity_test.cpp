// The user's UUID in its text forms, and the built-in node's ids and deployment settings.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "corvanta/keys.hpp"
#include "log_capture.hpp"
#include "service/vpn/builtin_node.hpp"
#include "service/vpn/corvanta_uuid.hpp"
#include "temp_dir.hpp"

namespace tarvelo::service {
namespace {

// The canonical lower-case form that every accepted spelling must reduce to. The node settings
// further down reuse it as well.
constexpr std::string_view kCanonical = "0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e";

TEST(CorvantaUuid, EveryFormGivesTheSameBytesAndKeys) {
  // Dereferencing assumes the canonical text parses. Every spelling is compared against these
  // bytes and against the key derived from them with the password "pw".
  const auto reference = *corvanta::parse_uuid(kCanonical);
  const auto reference_key = corvanta::derive_signing_key(reference, "pw").public_key;
  // The spellings are canonical, upper case, unhyphenated in both cases, braced and prefixed with
  // urn:uuid:. Mixed case inside one text shows that case is folded per character.
  for (const std::string_view text : {
           "0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e",
           "0B6E3C1D-2F4A-4B5C-8D9E-0F1A2B3C4D5E",
           "0b6e3c1d2f4a4b5c8d9e0f1a2b3c4d5e",
           "0B6E3C1D2F4A4B5C8D9E0F1A2B3C4D5E",
           "{0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e}",
           "{0B6E3C1D-2F4A-4B5C-8D9E-0f1a2b3c4d5e}",
           "urn:uuid:0b6e3c1d-2f4a-4b5c-8d9e-0F1A2B3C4D5E",
           "URN:UUID:0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e",
       }) {
    SCOPED_TRACE(text);
    auto uuid = parse_uuid_text(text);
    // ASSERT ends this iteration on a failed parse, so the dereferences below never touch an error
    // value. The streamed error says why the parse failed.
    ASSERT_TRUE(uuid.has_value()) << uuid.error();
    EXPECT_EQ(*uuid, reference);
    // The key derivation works on the canonical lower-case text of the bytes.
    EXPECT_EQ(corvanta::uuid_text(*uuid), kCanonical);
    // Comparing keys as well as bytes checks that the derived key carries no trace of the spelling
    // it came from.
    EXPECT_EQ(corvanta::derive_signing_key(*uuid, "pw").public_key, reference_key);
  }
}

// Builds the shared invalid-character wording, so each case only names the offending character and
// its position.
std::string bad_character(std::string_view found) {
  return fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found {}", found);
}

TEST(CorvantaUuid, MalformedTextsAreDescribed) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  // Lengths count the whole text against the 32-character simple form. Group indexes start at 0,
  // so the fifth group is group 4. Character positions start at 1: in "0b6e3c1g…" the g is the
  // eighth character, hence "at 8". The urn:uuid: prefix on an unhyphenated text is read as one
  // group. A valid two-byte UTF-8 character is shown as its escaped bytes at one position. A lone
  // \xff byte gets only the generic message.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"0b6e3c1d2f4a", "invalid length: expected length 32 for simple format, found 12"},
      {"0b6e3c1d2f4a4b5c8d9e0f1a2b3c4d5e0", "invalid length: expected length 32 for simple format, found 33"},
      {"0b6e3c1d-2f4a-4b5c-8d9e", "invalid group count: expected 5, found 4"},
      {"0b6e3c1d-2f4a-4b5c-8d9e-0f1a-2b3c4d5e", "invalid group count: expected 5, found 6"},
      {"urn:uuid:0b6e3c1d2f4a4b5c8d9e0f1a2b3c4d5e", "invalid group count: expected 5, found 1"},
      {"0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5", "invalid group length in group 4: expected 12, found 11"},
      {"0b6e3c1d2-f4a-4b5c-8d9e-0f1a2b3c4d5e", "invalid group length in group 0: expected 8, found 9"},
      {"{0b6e3c1d-2f4a-4b5cc-8d9e-0f1a2b3c4d5e}", "invalid group length in group 2: expected 4, found 5"},
      {"0b6e3c1g-2f4a-4b5c-8d9e-0f1a2b3c4d5e", bad_character("`g` at 8")},
      {"{0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5e", bad_character("`{` at 1")},
      {"{0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5x}", bad_character("`x` at 37")},
      {"0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5\xc3\xa9", bad_character("`\\xc3\\xa9` at 36")},
      {"0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d\n5", bad_character("`\\x0a` at 35")},
      {"0b6e3c1d-2f4a-4b5c-8d9e-0f1a2b3c4d5\xff", "failed to parse a UUID"},
  };
  // ASSERT_FALSE ends the iteration before error() is read, so a text that wrongly parses is
  // reported rather than an absent error being read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uuid = parse_uuid_text(c.text);
    ASSERT_FALSE(uuid.has_value());
    EXPECT_EQ(uuid.error(), c.error);
  }
}

// These values must come through unchanged. The address is in the documentation range.
const BuiltinNodeSettings kSettings{"192.0.2.10", std::string(kCanonical), "Secret-Password-0123456"};

TEST(BuiltinNode, OnlyItsTwoIdsExactlyMatch) {
  const auto by_guid = builtin_node_config(kBuiltinNodeGuid, kSettings);
  const auto by_name = builtin_node_config(kBuiltinNodeName, kSettings);
  ASSERT_TRUE(by_guid && by_name);
  for (const auto* c : {&*by_guid, &*by_name}) {
    EXPECT_EQ(c->server_address, "192.0.2.10");
    EXPECT_EQ(c->uuid, kCanonical);
    EXPECT_EQ(c->password, "Secret-Password-0123456");
    // DNS servers, port and MTU are fixed by the node, not taken from the settings.
    EXPECT_EQ(c->dns_servers, (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
    EXPECT_EQ(c->server_port, 64001);
    EXPECT_EQ(c->mtu, 1420);
  }
  // Matching is exact and case-sensitive. The upper-cased GUID, the name with a leading or
  // trailing space, the upper-cased name, empty text and "auto" are each refused by both the
  // predicate and the lookup.
  for (const std::string_view other : {"2B50F283-E966-1193-BD6E-AADFBA923E10", " ygkrq-ijqzhlhz", "ygkrq-ijqzhlhz ",
                                       "YGKRQ-IJQZHLHZ", "", "auto"}) {
    EXPECT_FALSE(is_builtin_node_id(other)) << other;
    EXPECT_FALSE(builtin_node_config(other, kSettings)) << other;
  }
  // Without deployment settings the node does not exist, whatever the id.
  EXPECT_FALSE(builtin_node_config(kBuiltinNodeGuid, std::nullopt));
  // Each match is a record of its own.
  auto first = builtin_node_config(kBuiltinNodeName, kSettings);
  // Clearing the returned record's DNS list and asking again shows that no state is shared between
  // lookups.
  first->dns_servers.clear();
  EXPECT_EQ(builtin_node_config(kBuiltinNodeName, kSettings)->dns_servers.size(), 2u);
}

class BuiltinNodeFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir / std::string(kBuiltinNodeFile); }
  // Removing first makes the stream create a new file rather than truncate an old one or write
  // through a link left at that path. chmod then sets the mode under test; the default 0600 means
  // owner read and write only.
  void write(std::string_view text, mode_t mode = 0600) const {
    std::filesystem::remove(file());
    std::ofstream(file()) << text;
    ::chmod(file().c_str(), mode);
  }
  testing::TempDir dir;
};

TEST_F(BuiltinNodeFile, AbsentWithoutTheFileAndReadFromAPrivateOne) {
  // Captures warnings so the test can show that a missing file is a silent absence.
  testing::LogCapture log("warn");
  EXPECT_FALSE(load_builtin_node_settings(dir.path()));
  EXPECT_TRUE(log.lines().empty());

  // The UUID is braced and upper case. The loader accepts it but keeps the text as written.
  write("server_address = \"192.0.2.10\"\nuuid = \"{0B6E3C1D-2F4A-4B5C-8D9E-0F1A2B3C4D5E}\"\npassword = \"pw\"\n");
  auto s = load_builtin_node_settings(dir.path());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->server_address, "192.0.2.10");
  EXPECT_EQ(s->uuid, "{0B6E3C1D-2F4A-4B5C-8D9E-0F1A2B3C4D5E}");
  EXPECT_EQ(s->password, "pw");
}

TEST_F(BuiltinNodeFile, UnsafeOrUnusableFilesAreRefusedWithAWarning) {
  const std::string good = "server_address = \"192.0.2.10\"\nuuid = \"" + std::string(kCanonical) + "\"\npassword = \"pw\"\n";
  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    std::string warning;
  };
  // Each case must be refused with exactly one warning that contains its reason. Group-readable
  // (0640) and world-readable (0644) files are both refused. A bad UUID's parse error is prefixed
  // with "uuid: ".
  const std::vector<Case> cases = {
      {"readable by the group", good, 0640, "no other user can read or write"},
      {"readable by anyone", good, 0644, "no other user can read or write"},
      {"not TOML", "server_address = ", 0600, "not valid TOML"},
      {"no password", "server_address = \"192.0.2.10\"\nuuid = \"" + std::string(kCanonical) + "\"\n", 0600,
       "server_address, uuid and password are required texts"},
      {"a host name", "server_address = \"gw.example\"\nuuid = \"" + std::string(kCanonical) + "\"\npassword = \"pw\"\n",
       0600, "server_address is not an IP address"},
      {"a bad UUID", "server_address = \"192.0.2.10\"\nuuid = \"0b6e\"\npassword = \"pw\"\n", 0600,
       "uuid: invalid length: expected length 32 for simple format, found 4"},
      {"an empty password", "server_address = \"192.0.2.10\"\nuuid = \"" + std::string(kCanonical) + "\"\npassword = \"\"\n",
       0600, "password is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("warn");
    write(c.text, c.mode);
    EXPECT_FALSE(load_builtin_node_settings(dir.path()));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(c.warning), std::string::npos) << log.lines()[0];
    // In the file the password is followed by a closing quote, so finding pw" in a warning would
    // mean the file's text reached the log.
    EXPECT_EQ(log.lines()[0].find("pw\""), std::string::npos);  // the password is never written
  }

  // A symbolic link is not followed, even to a private file.
  write(good);
  // Moves the private file aside and links to it from the expected path, so only the link differs
  // from the accepted setup.
  std::filesystem::rename(file(), dir / "real.toml");
  std::filesystem::create_symlink(dir / "real.toml", file());
  testing::LogCapture log("warn");
  EXPECT_FALSE(load_builtin_node_settings(dir.path()));
  // A link is refused with one warning, like the other refusals.
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace tarvelo::service

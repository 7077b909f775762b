#include <sys/statfs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/credential_vault.hpp"
#include "platform/registry.hpp"
#include "platform/volume.hpp"
#include "store_fixture.hpp"

namespace tarvelo::testing {
namespace {

using namespace platform;

// Key paths and value names match without regard to case: the key is created with one spelling,
// then reopened and queried with another.
TEST(FileRegistry, KeysAndValuesRoundTripWithoutRegardToCase) {
  TempDir tmp;
  auto reg = make_file_registry(tmp / "reg", tmp / "none");
  auto key = reg->create_key(RegistryHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\X", kKeyAllAccess);
  ASSERT_TRUE(key);
  ASSERT_TRUE(reg->set_value(*key, "Name", RegistryValue::string("v\xC3\xA4l\xF0\x9F\x98\x80")));
  ASSERT_TRUE(reg->set_value(*key, "Count", RegistryValue::dword(5)));

  auto again = reg->open_key(RegistryHive::LocalMachine, "system\\currentcontrolset\\services\\x", 0, kKeyRead);
  ASSERT_TRUE(again);
  auto value = reg->query_value(*again, "NAME");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, kRegSz);
  EXPECT_EQ(value->as_string(), "v\xC3\xA4l\xF0\x9F\x98\x80");
  // A DWORD is stored as its four bytes, least significant first, so 5 reads back as 05 00 00 00.
  EXPECT_EQ(reg->query_value(*again, "Count")->data, std::string("\x05\0\0\0", 4));
  EXPECT_EQ(reg->query_value(*again, "Missing").error().code, kErrorFileNotFound);
  EXPECT_EQ(reg->set_value(*again, "Name", RegistryValue::dword(1)).error().code, kErrorAccessDenied);  // read access only
  reg->close_key(*again);
  EXPECT_FALSE(again->open);

  // Deleting a parent removes the keys below it. Deleting it again reports kErrorFileNotFound.
  EXPECT_TRUE(reg->delete_tree(RegistryHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services"));
  EXPECT_EQ(reg->open_key(RegistryHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\X", 0, kKeyRead).error().code,
            kErrorFileNotFound);
  EXPECT_EQ(reg->delete_tree(RegistryHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services").error().code, kErrorFileNotFound);
  // A path with a .. component is refused rather than resolved.
  EXPECT_EQ(reg->create_key(RegistryHive::LocalMachine, "A\\..\\B", kKeyAllAccess).error().code, kErrorInvalidParameter);
}

// The Cryptography key exists only while the machine-id file does. Its MachineGuid is the file's
// 32 hex digits regrouped 8-4-4-4-12 with hyphens, with letter case kept and the newline dropped.
TEST(FileRegistry, MachineGuidComesFromTheMachineIdFile) {
  TempDir tmp;
  auto reg = make_file_registry(tmp / "reg", tmp / "machine-id");
  EXPECT_EQ(reg->open_key(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", 0, kKeyRead).error().code,
            kErrorFileNotFound);
  write_bytes(tmp / "machine-id", "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
  auto key = reg->open_key(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", 0, kKeyRead);
  ASSERT_TRUE(key);
  EXPECT_EQ(reg->query_value(*key, "MachineGuid")->as_string(), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
  // Other names under that key are not found.
  EXPECT_EQ(reg->query_value(*key, "Other").error().code, kErrorFileNotFound);
  EXPECT_EQ(Win32Error{kErrorFileNotFound}.message(), "The system cannot find the file specified. (0x80070002)");
}

TEST(Volumes, SystemDriveSerialIsTheRootFilesystemId) {
  // After nullptr is installed, volumes() answers with the statfs-backed lookup checked here.
  install_volumes(nullptr);
  struct statfs st {};
  ASSERT_EQ(::statfs("/", &st), 0);
  EXPECT_EQ(volumes()->volume_serial_number("C:\\"), static_cast<std::uint32_t>(st.f_fsid.__val[0]));
  EXPECT_EQ(volumes()->volume_serial_number("D:\\").error().code, kErrorPathNotFound);
}

TEST(FileVault, KeepsGenericCredentialsPrivately) {
  TempDir tmp;
  auto vault = make_file_credential_vault(tmp / "vault");
  Credential c;
  c.target_name = "tarvelo/tarvelo/api_key";
  // The length 14 keeps the embedded NUL and the bytes after it, so the round trip shows the blob
  // is not treated as a C string.
  c.blob = std::string("bytes\0with nul", 14);
  c.user_name = "tarvelo";
  ASSERT_TRUE(vault->write(c, 0));
  auto back = vault->read("TARVELO/tarvelo/API_KEY", kCredTypeGeneric, 0);  // names compare without case
  ASSERT_TRUE(back);
  EXPECT_EQ(back->blob, c.blob);
  EXPECT_EQ(back->user_name, "tarvelo");
  // Fields the writer left unset come back filled in: persist as local machine, and a nonzero
  // last_written.
  EXPECT_EQ(back->persist, kCredPersistLocalMachine);
  EXPECT_NE(back->last_written, 0u);
  // The vault folder is owner-only (0700), and every file in it is owner read-write (0600).
  EXPECT_EQ(mode_of(tmp / "vault"), 0700u);
  for (const auto& e : std::filesystem::directory_iterator(tmp / "vault")) EXPECT_EQ(mode_of(e.path()), 0600u);

  // One byte over kCredMaxCredentialBlobSize is refused. A read with flags 1 reports
  // kErrorInvalidFlags rather than kErrorNotFound for the absent target "x".
  c.blob = std::string(kCredMaxCredentialBlobSize + 1, 'x');
  EXPECT_EQ(vault->write(c, 0).error().code, kErrorInvalidParameter);
  EXPECT_EQ(vault->read("x", kCredTypeGeneric, 1).error().code, kErrorInvalidFlags);
  ASSERT_TRUE(vault->remove("tarvelo/tarvelo/api_key", kCredTypeGeneric, 0));
  EXPECT_EQ(vault->read("tarvelo/tarvelo/api_key", kCredTypeGeneric, 0).error().code, kErrorNotFound);
  EXPECT_EQ(vault->remove("tarvelo/tarvelo/api_key", kCredTypeGeneric, 0).error().code, kErrorNotFound);
}

}  // namespace
}  // namespace tarvelo::testing

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "platform/volume.hpp"
#include "service/auth/fingerprint.hpp"
#include "store_fixture.hpp"

namespace tarvelo::testing {
namespace {

namespace fingerprint = service::fingerprint;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers every volume query with the test's serial, or with kErrorNotReady while serial is empty.
// It records each root asked for, so a test can check which drive the fingerprint reads.
class FixedVolumes final : public platform::Volumes {
 public:
  std::expected<std::uint32_t, platform::Win32Error> volume_serial_number(std::string_view root) override {
    roots.push_back(std::string(root));
    if (!serial) return std::unexpected(platform::Win32Error{platform::kErrorNotReady});
    return *serial;
  }
  std::optional<std::uint32_t> serial;
  std::vector<std::string> roots;
};

// The SHA-256 of `text` as the system's sha256sum prints it.
std::string sha256sum(const std::string& text) {
  // The name carries the process ID so test processes running at the same time do not overwrite
  // each other's input file.
  const auto file = std::filesystem::temp_directory_path() / ("tarvelo-fp-" + std::to_string(::getpid()));
  write_bytes(file, text);
  std::string out;
  if (FILE* p = ::popen(("sha256sum " + file.string()).c_str(), "r")) {
    std::array<char, 128> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  std::filesystem::remove(file);
  // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are just the
  // digest. If popen fails, out stays empty and the empty result fails the comparison.
  return out.substr(0, 64);
}

class FingerprintTest : public ::testing::Test {
 protected:
  // tmp_ is declared before appdata_env_, so it is already constructed when this initializer reads
  // it. APPDATA points at tmp_/app, which is where device_id looks.
  FingerprintTest() : appdata_env_("APPDATA", (tmp_ / "app").string()) {
    // Registry data lives under tmp_/registry and MachineGuid comes from tmp_/machine-id. Until a
    // test writes that file, no hardware GUID exists.
    previous_registry_ = platform::install_registry(platform::make_file_registry(tmp_ / "registry", tmp_ / "machine-id"));
    previous_volumes_ = platform::install_volumes(volumes_);
  }
  ~FingerprintTest() override {
    platform::install_registry(previous_registry_);
    platform::install_volumes(previous_volumes_);
  }

  // ASSERT inside a void helper returns only from the helper, so the calling test keeps running
  // after a failure here.
  void set_machine_guid(const platform::RegistryValue& value) {
    auto reg = platform::registry();
    auto key = reg->create_key(platform::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", platform::kKeyAllAccess);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(reg->set_value(*key, "MachineGuid", value).has_value());
  }
  std::filesystem::path device_id() const { return tmp_ / "app" / "tarvelo" / "device.id"; }

  TempDir tmp_;
  ScopedEnv appdata_env_;
  // It starts with no serial, so volume queries fail with kErrorNotReady unless a test sets one.
  std::shared_ptr<FixedVolumes> volumes_ = std::make_shared<FixedVolumes>();
  std::shared_ptr<platform::Registry> previous_registry_;
  std::shared_ptr<platform::Volumes> previous_volumes_;
};

// Trace: machine-id holds 32 hex digits. The expected source regroups them 8-4-4-4-12 with
// hyphens, adds a colon, and then writes serial 0xabc as eight lowercase hex digits, 00000abc.
TEST_F(FingerprintTest, HardwareFormIsTheSha256OfGuidAndSerial) {
  write_bytes(tmp_ / "machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  volumes_->serial = 0x00000abcu;
  LogCapture logs("tarvelo_service=trace");
  const auto fp = fingerprint::get_device_fingerprint();
  EXPECT_EQ(fp, sha256sum("3d1219c7-c4c5-404a-aa1f-6d2a48adfda4:00000abc"));
  EXPECT_THAT(volumes_->roots, ElementsAre("C:\\"));
  // The log shows only the first 8 characters of the fingerprint, followed by an ellipsis.
  EXPECT_THAT(logs.lines(), ElementsAre("INFO tarvelo_service::fingerprint: hardware fingerprint: " + fp.substr(0, 8) + "…"));
  EXPECT_EQ(fingerprint::get_device_fingerprint(), fp);  // stable, nothing stored
  EXPECT_FALSE(std::filesystem::exists(device_id()));
}

// No machine-id file is written here, so the GUID comes from the MachineGuid value that each case
// overwrites. 0xdeadbeef renders as deadbeef.
TEST_F(FingerprintTest, GuidIsTrimmedAndLowerCased) {
  volumes_->serial = 0xdeadbeefu;
  const std::pair<std::string, std::string> cases[] = {
      {"ABCDEF01-2345-6789-ABCD-EF0123456789 ", "abcdef01-2345-6789-abcd-ef0123456789:deadbeef"},
      {"\xC2\xA0\xC3\x84" "bc\xE2\x80\x83", "\xC3\xA4" "bc:deadbeef"},  // NBSP, Ä, EM SPACE
      {"", ":deadbeef"},                                               // an empty GUID is no failure
  };
  for (const auto& [guid, source] : cases) {
    set_machine_guid(platform::RegistryValue::string(guid));
    EXPECT_EQ(fingerprint::get_device_fingerprint(), sha256sum(source)) << guid;
  }
  // An unreadable serial leaves the colon alone at the end.
  volumes_->serial.reset();
  set_machine_guid(platform::RegistryValue::string("G"));
  EXPECT_EQ(fingerprint::get_device_fingerprint(), sha256sum("g:"));
}

// With neither machine-id nor MachineGuid, the first call writes the fallback file and logs a
// warning and a creation line. The second call reads the file back, so only the warning appears.
TEST_F(FingerprintTest, FallbackIdIsCreatedOnceAndReused) {
  LogCapture logs("tarvelo_service=trace");
  const auto id = fingerprint::get_device_fingerprint();  // no machine-id, no MachineGuid value
  // The file must hold exactly the identifier, with no trailing newline, since read_bytes returns
  // the raw content.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(read_bytes(device_id()), id);
  EXPECT_THAT(logs.lines(),
              ElementsAre("WARN tarvelo_service::fingerprint: hardware fingerprint unavailable (VM or restricted env), falling back to file-based ID",
                          "INFO tarvelo_service::fingerprint: fallback device ID created: " + id.substr(0, 8) + "…"));
  // Clearing the capture means the next check sees only the second call's lines.
  logs.clear();
  EXPECT_EQ(fingerprint::get_device_fingerprint(), id);
  EXPECT_THAT(logs.lines(),
              ElementsAre("WARN tarvelo_service::fingerprint: hardware fingerprint unavailable (VM or restricted env), falling back to file-based ID"));
}

// A DWORD MachineGuid is not used as a GUID string. The result has the fallback's 36-character
// length, not a 64-digit hash.
TEST_F(FingerprintTest, AGuidOfAnotherTypeFallsBack) {
  set_machine_guid(platform::RegistryValue::dword(7));
  EXPECT_EQ(fingerprint::get_device_fingerprint().size(), 36u);
}

TEST_F(FingerprintTest, FallbackFileAcceptance) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string content;
    std::optional<std::string> accepted;  // none: replaced by a new identifier
  };
  // Content is trimmed and then accepted at 36 characters, and the file is left byte for byte as
  // written. The first case shows that 35 letters plus one trailing hyphen passes, while 36
  // letters, an extra character or an empty file make the code write a new identifier.
  const Case cases[] = {
      {std::string(35, 'a') + "-", std::string(35, 'a') + "-"},
      {uuid + "\n", uuid},
      {"  " + uuid + "\r\n", uuid},
      {uuid + "x", std::nullopt},
      {std::string(36, 'a'), std::nullopt},
      {"", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own APPDATA folder, so no case sees a file from an earlier one. The
    // ScopedEnv ends with the iteration and restores the fixture's value.
    ScopedEnv env("APPDATA", (tmp_ / ("case" + std::to_string(n++))).string());
    // fallback_file_path is called after the ScopedEnv, so it follows this case's APPDATA.
    const auto file = fingerprint::fallback_file_path();
    write_bytes(file, c.content);
    const auto id = fingerprint::get_device_fingerprint();
    if (c.accepted) {
      EXPECT_EQ(id, *c.accepted);
      EXPECT_EQ(read_bytes(file), c.content);
    } else {
      EXPECT_EQ(id.size(), 36u);
      // A replacement must differ from uuid, which shows that the uuid+"x" case was not accepted
      // by cutting off the extra character.
      EXPECT_NE(id, uuid);
      EXPECT_EQ(read_bytes(file), id);
    }
  }
}

TEST_F(FingerprintTest, UnsetAppDataUsesTheCurrentFolder) {
  // With APPDATA unset, the path is relative to the process's current folder.
  ScopedEnv env("APPDATA", std::nullopt);
  EXPECT_EQ(fingerprint::fallback_file_path(), std::filesystem::path(".") / "tarvelo" / "device.id");
}

// When the file cannot be written the identity still stays the same for the whole process.
TEST_F(FingerprintTest, UnwritableFallbackKeepsOneIdentityPerProcess) {
  // A regular file at the APPDATA path makes creating the tarvelo folder below it fail with
  // ENOTDIR.
  write_bytes(tmp_ / "blocker", "a file where a folder should be");
  ScopedEnv env("APPDATA", (tmp_ / "blocker").string());
  LogCapture logs("tarvelo_service=trace");
  const auto first = fingerprint::get_device_fingerprint();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(logs.matching("WARN tarvelo_service::fingerprint: cannot persist fallback device ID: Not a directory (os error 20)").size(), 1u);
  // The same identifier comes back and no second persist warning is logged, so the process keeps
  // its first identifier rather than making a new one.
  EXPECT_EQ(fingerprint::get_device_fingerprint(), first);
  EXPECT_EQ(logs.matching("cannot persist").size(), 1u);
}

TEST_F(FingerprintTest, ConcurrentFirstCallsAgree) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so ids needs no lock, and join makes the writes visible
  // before the checks.
  for (std::size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&, i] { ids[i] = fingerprint::get_device_fingerprint(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(read_bytes(device_id()), ids[0]);
}

// Processes that start together settle on one identifier; a later process reads it.
TEST_F(FingerprintTest, ProcessesShareTheFallbackId) {
  // Each child is paired with the read end of its own pipe. The parent closes its write end, so a
  // child that dies without writing gives a read of 0.
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 4; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The parent has not called get_device_fingerprint yet, so fork copies no identifier computed
    // in this process. _exit skips the parent's gtest teardown and static destructors, and the
    // status reports whether the whole identifier reached the pipe.
    if (pid == 0) {
      ::close(fds[0]);
      const auto id = fingerprint::get_device_fingerprint();
      const auto w = ::write(fds[1], id.data(), id.size());
      ::_exit(w == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  std::set<std::string> ids;
  for (auto [pid, fd] : children) {
    // A 36-byte write is below PIPE_BUF, so it reaches the pipe in one piece. A failed or empty
    // read leaves an empty string, which breaks the checks below.
    std::string id(64, '\0');
    const auto n = ::read(fd, id.data(), id.size());
    ::close(fd);
    id.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ids.insert(id);
  }
  // All four children agree, and the parent, which calls last, reads the same identifier from the
  // file they left.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.begin()->size(), 36u);
  EXPECT_EQ(fingerprint::get_device_fingerprint(), *ids.begin());
}

// reset_fingerprint only logs a warning, and the fingerprint derived from machine-id stays the
// same afterwards.
TEST_F(FingerprintTest, ResetOnlyLogs) {
  write_bytes(tmp_ / "machine-id", "00112233445566778899aabbccddeeff\n");
  const auto before = fingerprint::get_device_fingerprint();
  // Capture starts after the first call, so only the reset's line is recorded.
  LogCapture logs("tarvelo_service=trace");
  fingerprint::reset_fingerprint();
  EXPECT_THAT(logs.lines(), ElementsAre("WARN tarvelo_service::fingerprint: fingerprint reset requested (409 conflict) — hardware "
                                        "fingerprint cannot be reset client-side; server must handle duplicate registration"));
  EXPECT_EQ(fingerprint::get_device_fingerprint(), before);
}

}  // namespace
}  // namespace tarvelo::testing

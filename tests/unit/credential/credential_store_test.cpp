#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/auth/credential_platform.hpp"
#include "store_fixture.hpp"

namespace tarvelo::testing {
namespace {

namespace store = service::credential::platform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kApiKey = "tarvelo/tarvelo/api_key";

std::vector<std::string> leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

// Makes writes of more than `bytes` bytes fail with EFBIG for as long as it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(StoreTest, StoreWritesPrivateFileAndGenericCredential) {
  LogCapture logs("tarvelo_service=trace");
  const mode_t old_umask = ::umask(0);  // the modes must not depend on the umask
  store::store(kApiKey, " key with spaces\n");
  ::umask(old_umask);

  EXPECT_EQ(store::file_path(kApiKey), file_of("api_key"));
  EXPECT_EQ(read_bytes(file_of("api_key")), " key with spaces\n");
  EXPECT_EQ(mode_of(file_of("api_key")), 0600u);
  EXPECT_EQ(mode_of(creds()), 0700u);
  EXPECT_EQ(mode_of(creds().parent_path()), 0700u);
  EXPECT_THAT(leftovers(creds()), ElementsAre("tarvelo_tarvelo_api_key"));  // no temporary file stays

  const auto calls = vault_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "write");
  EXPECT_EQ(calls[0].flags, 0u);
  const auto& c = *calls[0].credential;
  EXPECT_EQ(c.flags, 0u);
  EXPECT_EQ(c.type, platform::kCredTypeGeneric);
  EXPECT_EQ(c.target_name, kApiKey);
  EXPECT_EQ(c.comment, std::nullopt);
  EXPECT_EQ(c.last_written, 0u);
  EXPECT_EQ(c.blob, " key with spaces\n");
  EXPECT_EQ(c.persist, platform::kCredPersistLocalMachine);
  EXPECT_EQ(c.target_alias, std::nullopt);
  EXPECT_EQ(c.user_name, "tarvelo");

  const std::string quoted_path = "\"" + file_of("api_key").string() + "\"";
  EXPECT_THAT(logs.lines(),
              ElementsAre("DEBUG tarvelo_service::credential::platform: credential stored in CredMan: tarvelo/tarvelo/api_key",
                          "TRACE tarvelo_service::credential::platform: file write+verify OK: " + quoted_path + " (len=17)"));

  EXPECT_EQ(store::load(kApiKey), " key with spaces\n");
}

TEST_F(StoreTest, FileNamesReplaceReservedCharacters) {
  EXPECT_EQ(store::file_path("a*b:c/d?e\\f").filename(), "a_b_c_d_e_f");
}

TEST_F(StoreTest, LoadPrefersTheFileAndMigratesValuesOnlyInTheVault) {
  LogCapture logs("tarvelo_service=trace");
  // File present: the vault is not consulted even when it holds something else.
  write_bytes(file_of("api_key"), "from-file");
  vault_->put(kApiKey, "from-vault");
  EXPECT_EQ(store::load(kApiKey), "from-file");
  EXPECT_THAT(vault_->ops(), IsEmpty());

  // Empty file: present and empty, not absent.
  write_bytes(file_of("vpn_mode"), "");
  EXPECT_EQ(store::load("tarvelo/tarvelo/vpn_mode"), "");

  // Only in the vault: returned, migrated once, then read from the file.
  std::filesystem::remove(file_of("api_key"));
  logs.clear();
  EXPECT_EQ(store::load(kApiKey), "from-vault");
  EXPECT_EQ(read_bytes(file_of("api_key")), "from-vault");
  EXPECT_EQ(mode_of(file_of("api_key")), 0600u);
  EXPECT_EQ(logs.matching("migrating CredMan-only value to file: tarvelo/tarvelo/api_key").size(), 1u);
  EXPECT_EQ(logs.matching("file not found: \"" + file_of("api_key").string() + "\"").size(), 1u);
  logs.clear();
  vault_->clear_calls();
  EXPECT_EQ(store::load(kApiKey), "from-vault");
  EXPECT_FALSE(logs.contains("migrating"));
  EXPECT_THAT(vault_->ops(), IsEmpty());

  // Neither: absent, after one vault read.
  EXPECT_EQ(store::load("tarvelo/tarvelo/refresh_token"), std::nullopt);
}

TEST_F(StoreTest, UnreadableFileFallsBackToTheVaultWithAWarning) {
  LogCapture logs("tarvelo_service=trace");
  write_bytes(file_of("api_key"), std::string("\xff\xfe bad", 6));
  vault_->put(kApiKey, "good");
  EXPECT_EQ(store::load(kApiKey), "good");
  EXPECT_EQ(read_bytes(file_of("api_key")), "good");
  EXPECT_TRUE(logs.contains("WARN tarvelo_service::credential::platform: file read FAILED: \"" +
                            file_of("api_key").string() + "\": stream did not contain valid UTF-8"));

  // A blob that is not UTF-8 is decoded lossily.
  std::filesystem::remove(file_of("api_key"));
  vault_->put(kApiKey, std::string("a\xff" "b", 3));
  EXPECT_EQ(store::load(kApiKey), "a\xEF\xBF\xBD" "b");
}

TEST_F(StoreTest, VaultWriteFailuresNeverStopTheFileWrite) {
  struct Case {
    std::uint32_t code;
    std::string line;
  };
  const Case cases[] = {
      {platform::kErrorNoSuchLogonSession, "DEBUG tarvelo_service::credential::platform: CredMan unavailable: tarvelo/tarvelo/api_key"},
      {platform::kErrorAccessDenied,
       "WARN tarvelo_service::credential::platform: CredWriteW failed for tarvelo/tarvelo/api_key: Access is denied. (0x80070005)"},
  };
  for (const auto& c : cases) {
    LogCapture logs("tarvelo_service=debug");
    vault_->fail_write = platform::Win32Error{c.code};
    store::store(kApiKey, "v-" + std::to_string(c.code));
    EXPECT_THAT(logs.lines(), ElementsAre(c.line));
    EXPECT_EQ(store::load(kApiKey), "v-" + std::to_string(c.code));
  }
}

TEST_F(StoreTest, FailedFileWriteAfterVaultWriteRemovesTheStaleFile) {
  store::store(kApiKey, "old");
  LogCapture logs("tarvelo_service=debug");
  {
    FileSizeLimit limit(8);
    store::store(kApiKey, "a new value longer than the limit");
  }
  const std::string path = "\"" + file_of("api_key").string() + "\"";
  EXPECT_TRUE(logs.contains("ERROR tarvelo_service::credential::platform: file write FAILED: " + path +
                            ": File too large (os error 27)"));
  EXPECT_TRUE(logs.contains("WARN tarvelo_service::credential::platform: stale file removed, CredMan holds the new value: " + path));
  EXPECT_FALSE(std::filesystem::exists(file_of("api_key")));
  EXPECT_THAT(leftovers(creds()), IsEmpty());
  // The next load finds the new value in the vault and writes the file again.
  EXPECT_EQ(store::load(kApiKey), "a new value longer than the limit");
  EXPECT_EQ(read_bytes(file_of("api_key")), "a new value longer than the limit");

  // With the vault write failing too, the older file is all there is: it stays.
  vault_->fail_write = platform::Win32Error{platform::kErrorAccessDenied};
  {
    FileSizeLimit limit(8);
    store::store(kApiKey, "yet another long value");
  }
  EXPECT_EQ(read_bytes(file_of("api_key")), "a new value longer than the limit");
}

TEST_F(StoreTest, SymbolicLinksBelowProgramDataAreNeverFollowed) {
  LogCapture logs("tarvelo_service=debug");
  const auto outside = tmp_ / "outside";
  std::filesystem::create_directories(outside);
  write_bytes(outside / "secret", "do not touch");

  // A link in place of the key file: a load does not read through it, a store replaces the link.
  std::filesystem::create_directories(creds());
  std::filesystem::create_symlink(outside / "secret", file_of("api_key"));
  vault_->put(kApiKey, "vault value");
  EXPECT_EQ(store::load(kApiKey), "vault value");
  EXPECT_TRUE(logs.contains("file read FAILED"));
  EXPECT_EQ(read_bytes(outside / "secret"), "do not touch");
  EXPECT_FALSE(std::filesystem::is_symlink(file_of("api_key")));
  EXPECT_EQ(read_bytes(file_of("api_key")), "vault value");

  // A link in place of the "creds" folder: nothing is written into its target.
  std::filesystem::remove_all(creds());
  std::filesystem::create_directory_symlink(outside, creds());
  logs.clear();
  store::store(kApiKey, "new");
  EXPECT_FALSE(std::filesystem::exists(outside / "tarvelo_tarvelo_api_key"));
  EXPECT_TRUE(logs.contains("WARN tarvelo_service::credential::platform: file mkdir FAILED: \"" + creds().string() + "\""));
  EXPECT_TRUE(logs.contains("ERROR tarvelo_service::credential::platform: file write FAILED"));
  EXPECT_EQ(store::load(kApiKey), "new");  // from the vault
}

TEST_F(StoreTest, RemoveDeletesBothCopiesAndIgnoresFailures) {
  LogCapture logs("tarvelo_service=trace");
  store::remove("tarvelo/tarvelo/nothing");  // in neither place: no effect, no line
  EXPECT_THAT(logs.lines(), IsEmpty());

  store::store(kApiKey, "v");
  store::remove(kApiKey);
  EXPECT_FALSE(std::filesystem::exists(file_of("api_key")));
  EXPECT_EQ(vault_->blob(kApiKey), std::nullopt);
  EXPECT_EQ(store::load(kApiKey), std::nullopt);

  // The vault delete fails while the file goes: the next load restores the file from the vault.
  store::store(kApiKey, "kept");
  vault_->fail_remove = platform::Win32Error{platform::kErrorAccessDenied};
  store::remove(kApiKey);
  EXPECT_FALSE(std::filesystem::exists(file_of("api_key")));
  EXPECT_EQ(store::load(kApiKey), "kept");
  EXPECT_TRUE(std::filesystem::exists(file_of("api_key")));
}

TEST_F(StoreTest, EmptyOrUnsetProgramDataUsesTheDefaultFolder) {
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("PROGRAMDATA", value);
    EXPECT_EQ(store::file_path(kApiKey), tmp_ / "state" / "PROGRAMDATA" / "tarvelo" / "creds" / "tarvelo_tarvelo_api_key");
    store::store(kApiKey, "x");
    EXPECT_EQ(read_bytes(tmp_ / "state" / "PROGRAMDATA" / "tarvelo" / "creds" / "tarvelo_tarvelo_api_key"), "x");
  }
}

// Eight threads store and load one key; a reader sees one of the stored values, never an empty or
// partial one, and the read-back check never trips.
TEST_F(StoreTest, EightThreadsNeverSeeEmptyOrTornValues) {
  LogCapture logs("tarvelo_service=warn");
  std::vector<std::string> values;
  for (int i = 0; i < 8; ++i) values.push_back(std::string(100 + 37 * i, static_cast<char>('a' + i)));
  store::store(kApiKey, values[0]);
  const std::set<std::string> allowed(values.begin(), values.end());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        if ((i + t) % 2 == 0) {
          store::store(kApiKey, values[static_cast<std::size_t>((t + i) % 8)]);
        } else {
          auto v = store::load(kApiKey);
          if (!v || !allowed.contains(*v)) bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_THAT(logs.lines(), IsEmpty());
  EXPECT_THAT(leftovers(creds()), ElementsAre("tarvelo_tarvelo_api_key"));
}

// One process stores while another loads; with the file-backed vault of the platform.
TEST_F(StoreTest, TwoProcessesShareTheStore) {
  platform::install_credential_vault(nullptr);  // the real vault under the state root
  const std::string a(300, 'A');
  const std::string b(700, 'B');
  store::store(kApiKey, a);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 300; ++i) store::store(kApiKey, i % 2 ? a : b);
    store::store(kApiKey, "final value from the child");
    ::_exit(0);
  }
  int bad = 0;
  for (int i = 0; i < 300; ++i) {
    auto v = store::load(kApiKey);
    if (!v || (*v != a && *v != b && *v != "final value from the child")) ++bad;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(store::load(kApiKey), "final value from the child");
  EXPECT_EQ(read_bytes(file_of("api_key")), "final value from the child");
  EXPECT_EQ(mode_of(file_of("api_key")), 0600u);

  // The vault copy is there too, private: removing the file makes the load migrate it back.
  const auto vault_dir = tmp_ / "state" / "credvault";
  EXPECT_EQ(mode_of(vault_dir), 0700u);
  for (const auto& e : std::filesystem::directory_iterator(vault_dir)) EXPECT_EQ(mode_of(e.path()), 0600u);
  std::filesystem::remove(file_of("api_key"));
  EXPECT_EQ(store::load(kApiKey), "final value from the child");
}

}  // namespace
}  // namespace tarvelo::testing

// Ownership of the pipe: the lock beside its socket that instances contend for before they touch
// anything, in a pipe folder of the test's own.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/pipe.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tarvelo::platform {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPipe = "\\\\.\\pipe\\tarvelo-test";

TEST(PipeOwnership, OneHolderAtATimeAndTheLockFileStays) {
  testing::TempDir tmp;
  // The "run" folder does not exist yet, so this claim has to create it before it can make the
  // lock file checked below.
  testing::ScopedEnv dir{"TARVELO_PIPE_DIR", (tmp / "run").string()};
  const fs::path lock = tmp / "run" / "tarvelo-test.lock";
  {
    auto first = claim_pipe(kPipe);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_TRUE(first->held());
    struct stat st {};
    // lstat, unlike stat, does not follow a link, so the lock itself must be a regular file with
    // mode 0600.
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Every further claim is refused while it is held, without waiting.
    for (int i = 0; i < 3; ++i) {
      auto second = claim_pipe(kPipe);
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().message(), kPipeServedMessage);
    }
    // Another pipe's ownership is its own.
    EXPECT_TRUE(claim_pipe("\\\\.\\pipe\\tarvelo-other").has_value());
    // Moved, it is still held.
    PipeOwnership moved = std::move(*first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(first->held());
    EXPECT_FALSE(claim_pipe(kPipe).has_value());
  }
  // Released with its holder; the file stays for the next one.
  EXPECT_TRUE(fs::exists(lock));
  auto next = claim_pipe(kPipe);
  ASSERT_TRUE(next.has_value()) << next.error().message();
}

TEST(PipeOwnership, SomethingElseUnderTheLockNameIsRefusedAndLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& lock, const fs::path& outside)> plant;
  };
  // Each case plants something other than a regular file at the lock's path: a link to a path that
  // does not exist, a folder, or a FIFO that no process reads.
  const std::vector<Case> cases = {
      {"a link to a file elsewhere", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); }},
      {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
      {"a FIFO nobody reads", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    testing::ScopedEnv dir{"TARVELO_PIPE_DIR", (tmp / "run").string()};
    fs::create_directory(tmp / "run");
    // The folder gets mode 0755, so only the planted object can make the claim fail.
    fs::permissions(tmp / "run", fs::perms(0755));
    const fs::path lock = tmp / "run" / "tarvelo-test.lock";
    const fs::path outside = tmp / "elsewhere";
    c.plant(lock, outside);
    auto claimed = claim_pipe(kPipe);
    EXPECT_FALSE(claimed.has_value());
    // The link's target does not exist yet, so it would exist now if the claim had followed the
    // link and created a file there.
    EXPECT_FALSE(fs::exists(outside)) << "the link was followed";
    // symlink_status checks the planted object itself, not its target, so a link still counts as
    // present here.
    EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));
  }
}

TEST(PipeOwnership, AFolderOthersMayWriteIsRefused) {
  testing::TempDir tmp;
  testing::ScopedEnv dir{"TARVELO_PIPE_DIR", (tmp / "run").string()};
  fs::create_directory(tmp / "run");
  // With mode 0777 other users may write in the pipe folder, so the claim fails with a message
  // naming that and creates no lock file.
  fs::permissions(tmp / "run", fs::perms(0777));
  auto claimed = claim_pipe(kPipe);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_NE(claimed.error().message().find("writable by other users"), std::string::npos) << claimed.error().message();
  EXPECT_FALSE(fs::exists(tmp / "run" / "tarvelo-test.lock"));
}

}  // namespace
}  // namespace tarvelo::platform

// The service's one atomic file write (platform/safe_file.hpp), which the credential files, the
// active selection and the rule-set cache all go through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/safe_file.hpp"
#include "service/profiles/active_state.hpp"
#include "temp_dir.hpp"

namespace tarvelo::platform {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorted, so comparisons do not depend on the order of directory iteration.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the umask for one scope and restores the earlier one on destruction, even when an assertion
// ends the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicWrite, TheContentGoesToAFreshPrivateTemporaryFileFirst) {
  testing::TempDir dir;
  const auto target = dir / "made" / "state.json";  // the folder does not exist yet
  // A umask of 077 would clear the group and other bits. The 0644 check below shows the mode is
  // set on the file directly, not left to the umask.
  UmaskGuard umask(077);
  std::string temp_name;
  auto r = write_file_atomic(
      target,
      [&](int fd) {
        struct stat st {};
        EXPECT_EQ(::fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);  // exactly the mode asked for, whatever the umask
        const auto names = names_in(target.parent_path());
        EXPECT_EQ(names.size(), 1u);
        if (!names.empty()) temp_name = names[0];
        // The callback's result decides whether the temporary file is renamed over the target.
        return ::write(fd, "new", 3) == 3;
      },
      0644);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(temp_name.starts_with(".state.json.tmp.")) << temp_name;
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, AFailedWriteLeavesThePreviousFileAndNoTemporary) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "old", 0600));
  auto r = write_file_atomic(
      target, [](int fd) { return ::write(fd, "partial", 7) == 7 && false; }, 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::operation_canceled));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, ALinkStandingAtTheNameIsReplacedNotFollowed) {
  testing::TempDir dir;
  const auto elsewhere = dir / "elsewhere.txt";
  { std::ofstream(elsewhere) << "keep me"; }
  std::filesystem::create_directories(dir / "Tarvelo");
  const auto state = dir / "Tarvelo" / "active_state.json";
  // The record's name is a symlink to another file. The save must put a regular file at the name
  // and leave the link's target untouched.
  std::filesystem::create_symlink(elsewhere, state);
  ASSERT_TRUE(service::save_active_profile(state, "p1"));
  EXPECT_FALSE(std::filesystem::is_symlink(state));
  EXPECT_EQ(service::read_active_state(state), (service::ActiveState{"profile", "p1"}));
  EXPECT_EQ(slurp(elsewhere), "keep me");
}

}  // namespace
}  // namespace tarvelo::platform

/*
 * Checks the record of which profile or template is active. parse_active_state is run against
 * strict and malformed JSON text. save_active_profile and save_active_template must write an
 * indented form through a temporary file that is renamed into place, and read_active_state must
 * read it back. A missing file reads as nothing active, a failed save keeps the earlier record and
 * reports an OS error, and active_state_path is built from LOCALAPPDATA. Each test works inside
 * its own TempDir.
 */
#include "service/profiles/active_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace tarvelo::service {
namespace {

// Reads the file in binary mode, so the test compares the exact bytes written, with UTF-8 and
// newlines as they are.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates and writes, which leaves a plain file where a later path needs a folder.
void put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(ActiveStateTest, ReaderAcceptsOnlyTheStrictForm) {
  struct Case {
    std::string text;
    ActiveState want;
  };
  const ActiveState none = ActiveState::default_state();
  // A missing type or id, or a non-string value for either, gives default_state. A duplicate key,
  // trailing text, a trailing comma, a non-object or the invalid byte 0xff also give it. A missing
  // id alone gives an empty id. Unknown type strings are kept as they are. Extra members are
  // skipped even when they hold nested values, and escapes are decoded.
  const Case cases[] = {
      {R"({"type":"profile","id":"p1"})", {"profile", "p1"}},
      {"{\n  \"type\": \"template\",\n  \"id\": \"t\"\n}\n", {"template", "t"}},
      {R"({"type":"profile"})", {"profile", ""}},
      {R"({"id":"p1"})", none},
      {R"({"type":"profile","id":"p1","extra":[1,{"a":null}]})", {"profile", "p1"}},
      {R"({"type":"profile","id":"p1"} x)", none},
      {"", none},
      {R"({"type":5,"id":"p1"})", none},
      {R"({"type":"profile","id":7})", none},
      {R"({"type":"profile","type":"template"})", none},
      {R"({"type":"none","id":""})", {"none", ""}},
      {R"({"type":"whatever","id":"x"})", {"whatever", "x"}},
      {R"(["profile","p1"])", none},
      {R"({"type":"profile","id":"p1",})", none},
      {"{\"type\":\"profile\",\"id\":\"\xff\"}", none},
      {R"({"type":"profile","id":"a\"b\\c"})", {"profile", "a\"b\\c"}},
  };
  // The failing input is printed with the message, because the cases have no names.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_active_state(c.text), c.want) << c.text;
  }
}

TEST(ActiveStateTest, WritesTheIndentedFormAndReadsItBack) {
  testing::TempDir dir;
  const auto path = dir / "Tarvelo" / "active_state.json";  // the folder does not exist yet
  ASSERT_TRUE(save_active_profile(path, "p\"1\\é"));
  // Two-space indent, quote and backslash escaped, the é kept as raw UTF-8, and no trailing
  // newline.
  EXPECT_EQ(slurp(path), "{\n  \"type\": \"profile\",\n  \"id\": \"p\\\"1\\\\é\"\n}");
  EXPECT_EQ(read_active_state(path), (ActiveState{"profile", "p\"1\\é"}));

  ASSERT_TRUE(save_active_template(path, "t9"));
  EXPECT_EQ(slurp(path), "{\n  \"type\": \"template\",\n  \"id\": \"t9\"\n}");
  // Only the file itself is left in the folder: the temporary file went with the rename.
  std::size_t entries = 0;
  // One entry means no temporary file was left beside the record.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ActiveStateTest, MissingFileReadsAsNothingActive) {
  testing::TempDir dir;
  EXPECT_EQ(read_active_state(dir / "nope.json"), ActiveState::default_state());
}

TEST(ActiveStateTest, FailedSaveKeepsThePreviousRecordAndSaysWhy) {
  testing::TempDir dir;
  const auto path = dir / "Tarvelo" / "active_state.json";
  ASSERT_TRUE(save_active_profile(path, "old"));
  // A root user is not stopped by mode 0555, so this branch puts a directory where the file should
  // be.
  if (::geteuid() == 0) {
    // root writes into read-only folders; a folder in the way of the file fails for everyone.
    const auto blocked = dir / "Tarvelo2" / "active_state.json";
    std::filesystem::create_directories(blocked);
    auto r = save_active_profile(blocked, "new");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("(os error "), std::string::npos) << r.error().message();
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
  } else {
    ::chmod(path.parent_path().c_str(), 0555);
    auto r = save_active_profile(path, "new");
    ::chmod(path.parent_path().c_str(), 0755);
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(read_active_state(path), (ActiveState{"profile", "old"}));
  // A folder that cannot be made (a file stands where it should be).
  put(dir / "file", "x");
  auto r = save_active_profile(dir / "file" / "Tarvelo" / "active_state.json", "p");
  ASSERT_FALSE(r);
  // The message is the system's error text followed by the errno value in parentheses.
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
}

TEST(ActiveStateTest, PathFollowsLocalAppData) {
  const char* old = std::getenv("LOCALAPPDATA");
  // The value is copied before setenv, which may invalidate the pointer getenv returned, so it can
  // be restored at the end.
  std::string saved = old ? old : "";
  ::setenv("LOCALAPPDATA", "/x/y", 1);
  EXPECT_EQ(active_state_path(), std::filesystem::path("/x/y/Tarvelo/active_state.json"));
  ::unsetenv("LOCALAPPDATA");
  // Without the variable the path falls back to the relative folder ".".
  EXPECT_EQ(active_state_path(), std::filesystem::path("./Tarvelo/active_state.json"));
  if (old) ::setenv("LOCALAPPDATA", saved.c_str(), 1);
}

}  // namespace
}  // namespace tarvelo::service

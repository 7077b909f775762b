/*
 * Checks how a folder's tuning.toml becomes a MemoryTuning through load_tuning_from and
 * parse_tuning. Each test writes the file into a temporary folder and captures the log. It then
 * checks the returned values and the log line that reports the outcome. Any rejected value in a
 * file throws away the whole file, and every field falls back to its default.
 */
#include "service/tuning.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace tarvelo::service {
namespace {

namespace fs = std::filesystem;
using tarvelo::testing::LogCapture;
using tarvelo::testing::TempDir;

// The defaults, as the cases show: tcp_proxy_channel_size 4096, tcp_read_buffer_size 65536,
// stack_output_channel_size 1024.
constexpr MemoryTuning kDefaults{};

TEST(Tuning, FilesAndTheOneLineEachGives) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file at all
    MemoryTuning expected;
    std::string line;  // the expected outcome line (prefix)
  };
  const std::string loaded = "INFO tarvelo_service::tuning: Loaded tuning.toml path=";
  const std::string parse_failed = "WARN tarvelo_service::tuning: Failed to parse tuning.toml, using defaults path=";
  const std::string read_failed = "WARN tarvelo_service::tuning: Failed to read tuning.toml, using defaults path=";
  // The array form fills the three fields in order and ignores extra elements, while missing ones
  // keep their defaults: "memory = [8192]" gives {8192, 65536, 1024}. Bad bytes in the text count
  // as a read failure, not a parse failure.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, kDefaults, "INFO tarvelo_service::tuning: tuning.toml not found (using defaults)"},
      {"empty", "", kDefaults, loaded},
      {"comments and other keys", "# hi\nother = 1\n[net]\nx = \"y\"\n[[list]]\na = 1\n", kDefaults, loaded},
      {"one value", "[memory]\ntcp_read_buffer_size = 131072\n", {4096, 131072, 1024}, loaded},
      {"all values", "[memory]\ntcp_proxy_channel_size = 8\ntcp_read_buffer_size = 4096\nstack_output_channel_size = 16\n",
       {8, 4096, 16}, loaded},
      {"inline table", "memory = { stack_output_channel_size = 2048 }\n", {4096, 65536, 2048}, loaded},
      {"dotted keys", "memory.tcp_proxy_channel_size = 100\n", {100, 65536, 1024}, loaded},
      {"hexadecimal", "[memory]\ntcp_read_buffer_size = 0x20000\n", {4096, 131072, 1024}, loaded},
      {"underscores", "[memory]\ntcp_read_buffer_size = 131_072\n", {4096, 131072, 1024}, loaded},
      {"capital M is another table", "[Memory]\ntcp_read_buffer_size = 1\n", kDefaults, loaded},
      {"key without _size is skipped", "[memory]\ntcp_read_buffer = 1\n", kDefaults, loaded},
      {"array form", "memory = [8192]\n", {8192, 65536, 1024}, loaded},
      {"array form, extra elements ignored", "memory = [1, 2048, 3, 4, 5]\n", {1, 2048, 3}, loaded},
      {"negative beside a valid value", "[memory]\ntcp_proxy_channel_size = 8192\nstack_output_channel_size = -1\n",
       kDefaults, parse_failed},
      {"float", "[memory]\ntcp_proxy_channel_size = 4096.0\n", kDefaults, parse_failed},
      {"string", "[memory]\ntcp_proxy_channel_size = \"4096\"\n", kDefaults, parse_failed},
      {"boolean", "[memory]\ntcp_proxy_channel_size = true\n", kDefaults, parse_failed},
      {"date-time", "[memory]\ntcp_proxy_channel_size = 1979-05-27\n", kDefaults, parse_failed},
      {"memory as a string", "memory = \"big\"\n", kDefaults, parse_failed},
      {"array with a wrong element", "memory = [1, \"x\"]\n", kDefaults, parse_failed},
      {"syntax error", "[memory\n", kDefaults, parse_failed},
      {"key defined twice", "[memory]\ntcp_read_buffer_size = 1\ntcp_read_buffer_size = 2\n", kDefaults, parse_failed},
      {"invalid UTF-8", std::string("# \xff\xfe\n"), kDefaults, read_failed},
  };
  // A fresh folder and capture for each case, so no file or line from an earlier case is seen.
  for (const auto& c : cases) {
    TempDir dir;
    if (c.text) {
      // Binary mode writes the bytes as given, including the invalid UTF-8 case.
      std::ofstream(dir / "tuning.toml", std::ios::binary) << *c.text;
    }
    LogCapture capture;
    const auto tuning = load_tuning_from(dir.path());
    EXPECT_EQ(tuning, c.expected) << c.name;
    const auto lines = capture.matching("tuning.toml");
    // Exactly one line names tuning.toml, so each outcome is reported once.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // A prefix match, because the path and the loaded values follow.
    EXPECT_TRUE(lines[0].starts_with(c.line)) << c.name << ": " << lines[0];
  }
}

TEST(Tuning, LoadedLineCarriesPathAndTheThreeValues) {
  TempDir dir;
  std::ofstream(dir / "tuning.toml") << "[memory]\ntcp_proxy_channel_size = 10\n";
  LogCapture capture;
  load_tuning_from(dir.path());
  // Fields the file does not set appear with their defaults, here 65536 and 1024.
  EXPECT_EQ(capture.lines().back(),
            "INFO tarvelo_service::tuning: Loaded tuning.toml path=" + (dir / "tuning.toml").string() +
                " tcp_proxy_channel=10 tcp_read_buffer=65536 stack_output_channel=1024");
}

TEST(Tuning, ParseErrorsNameWhatWasExpected) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"memory = \"x\"", "invalid type: string \"x\", expected struct MemoryTuning for key `memory`"},
      {"memory.stack_output_channel_size = -1",
       "invalid value: integer `-1`, expected u64 for key `memory.stack_output_channel_size`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_tuning(c.text);
    // The error names the expected type and the full dotted key, whether the key came from a table
    // or from a dotted name.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

TEST(Tuning, ReadFailureForAFolderNamedTuningToml) {
  TempDir dir;
  // A folder with the file's name counts as a failed read, not as a missing file.
  fs::create_directory(dir / "tuning.toml");
  LogCapture capture;
  EXPECT_EQ(load_tuning_from(dir.path()), kDefaults);
  EXPECT_TRUE(capture.contains("Failed to read tuning.toml, using defaults"));
}

TEST(Tuning, ZeroAndHugeSizesAreClampedWithAWarning) {
  TempDir dir;
  // 0 and the largest signed 64-bit value both parse as valid integers, and only the bounds reject
  // them.
  std::ofstream(dir / "tuning.toml")
      << "[memory]\ntcp_proxy_channel_size = 0\ntcp_read_buffer_size = 9223372036854775807\n";
  LogCapture capture;
  const auto tuning = load_tuning_from(dir.path());
  // Out-of-range values are clamped to the nearest bound rather than replaced by defaults, and the
  // untouched field keeps 1024.
  EXPECT_EQ(tuning.tcp_proxy_channel_size, kChannelBounds.min);
  EXPECT_EQ(tuning.tcp_read_buffer_size, kReadBufferBounds.max);
  EXPECT_EQ(tuning.stack_output_channel_size, 1024u);
  // Each clamped value writes its own warning, and the file is still reported as loaded.
  EXPECT_EQ(capture.matching("value out of range, clamped").size(), 2u);
  EXPECT_TRUE(capture.contains("Loaded tuning.toml"));
}

}  // namespace
}  // namespace tarvelo::service

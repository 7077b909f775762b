/*
 * Reads the optional tuning file and turns it into a MemoryTuning. parse_tuning only checks types
 * and signs, mapping each accepted key through kFields onto a MemoryTuning member.
 * load_tuning_from wraps it with the file checks, then clamps each value to its field's bounds.
 * Every failure there falls back to defaults with one log line. load_tuning only finds the folder.
 */
#include "service/tuning.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"

namespace tarvelo::service {

namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "tarvelo_service::tuning";

// One tunable: its key in the memory table, the MemoryTuning member it sets (a pointer to member)
// and the bounds load_tuning_from clamps it to.
struct FieldSpec {
  const char* key;
  std::uint64_t MemoryTuning::*member;
  TuningBounds bounds;
};
// The order matters: a memory array sets these fields by position, so element 0 is
// tcp_proxy_channel_size, 1 is tcp_read_buffer_size and 2 is stack_output_channel_size.
constexpr FieldSpec kFields[] = {
    {"tcp_proxy_channel_size", &MemoryTuning::tcp_proxy_channel_size, kChannelBounds},
    {"tcp_read_buffer_size", &MemoryTuning::tcp_read_buffer_size, kReadBufferBounds},
    {"stack_output_channel_size", &MemoryTuning::stack_output_channel_size, kChannelBounds},
};

// Names a value's kind and value for error texts, for example integer `-5` or string "big". Date,
// time and date-time nodes all fall to the default case.
std::string describe(const toml::node& node) {
  std::ostringstream out;
  switch (node.type()) {
    case toml::node_type::string: out << "string \"" << *node.value<std::string>() << '"'; break;
    case toml::node_type::integer: out << "integer `" << *node.value<std::int64_t>() << '`'; break;
    case toml::node_type::floating_point: out << "floating point `" << *node.value<double>() << '`'; break;
    case toml::node_type::boolean: out << "boolean `" << (*node.value<bool>() ? "true" : "false") << '`'; break;
    case toml::node_type::array: out << "sequence"; break;
    case toml::node_type::table: out << "map"; break;
    default: out << "date-time"; break;
  }
  return out.str();
}

// Only an exact TOML integer passes: 3.0 or "3" fails as an invalid type, and -5 as an invalid
// value. Zero passes here and is raised to the minimum only by the clamp in load_tuning_from.
Result<std::uint64_t> read_size(const toml::node& node, std::string_view key) {
  if (auto v = node.value_exact<std::int64_t>()) {
    if (*v < 0) return fail("invalid value: {}, expected u64 for key `memory.{}`", describe(node), key);
    return static_cast<std::uint64_t>(*v);
  }
  return fail("invalid type: {}, expected u64 for key `memory.{}`", describe(node), key);
}

}  // namespace

Result<MemoryTuning> parse_tuning(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& pos = e.source().begin;
    // The position comes from the start of the region the parser reports.
    return fail("TOML parse error at line {}, column {}: {}", pos.line, pos.column, e.description());
  }
  MemoryTuning tuning;
  const toml::node* memory = doc.get("memory");
  // A file without a memory table yields all defaults; keys outside kFields are ignored.
  if (memory == nullptr) return tuning;
  if (const auto* table = memory->as_table()) {
    for (const auto& f : kFields) {
      if (const auto* node = table->get(f.key)) {
        auto value = read_size(*node, f.key);
        if (!value) return std::unexpected(value.error());
        tuning.*f.member = *value;
      }
    }
  } else if (const auto* array = memory->as_array()) {
    // A short array leaves the remaining fields at their defaults, and elements past the third are
    // ignored.
    for (std::size_t i = 0; i < std::size(kFields) && i < array->size(); ++i) {
      auto value = read_size(*array->get(i), kFields[i].key);
      if (!value) return std::unexpected(value.error());
      tuning.*kFields[i].member = *value;
    }
  } else {
    return fail("invalid type: {}, expected struct MemoryTuning for key `memory`", describe(*memory));
  }
  return tuning;
}

MemoryTuning load_tuning_from(const fs::path& folder) {
  const fs::path path = folder / "tuning.toml";
  std::error_code ec;
  (void)fs::status(path, ec);
  // A status that cannot be read counts as a missing file: one INFO line, then defaults.
  if (ec || !fs::exists(fs::status(path, ec))) {
    TLOG_INFO(kTarget, "tuning.toml not found (using defaults)");
    return {};
  }

  auto read_failure = [&](const std::string& error) {
    TLOG_WARN(kTarget, "Failed to read tuning.toml, using defaults", log::display("path", path.string()),
              log::display("error", error));
    return MemoryTuning{};
  };
  // A directory is refused before the open, with a fixed error text.
  if (fs::is_directory(path, ec)) return read_failure("Is a directory (os error 21)");
  std::ifstream in(path, std::ios::binary);
  if (!in) return read_failure(std::error_code(errno, std::generic_category()).message());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return read_failure("read error");
  // The UTF-8 check runs before the TOML parser sees the text.
  if (!is_valid_utf8(text)) return read_failure("stream did not contain valid UTF-8");

  auto parsed = parse_tuning(text);
  if (!parsed) {
    TLOG_WARN(kTarget, "Failed to parse tuning.toml, using defaults", log::display("path", path.string()),
              log::display("error", parsed.error().message()));
    return {};
  }
  MemoryTuning tuning = *parsed;
  for (const auto& f : kFields) {
    auto& value = tuning.*f.member;
    // A tcp_read_buffer_size of 100 becomes 1024 and a channel size of 0 becomes 1, each with a
    // WARN line naming the key.
    const auto clamped = std::clamp(value, f.bounds.min, f.bounds.max);
    if (clamped != value) {
      TLOG_WARN(kTarget, "tuning.toml value out of range, clamped", log::display("key", f.key),
                log::kv("value", value), log::kv("clamped_to", clamped));
      value = clamped;
    }
  }
  TLOG_INFO(kTarget, "Loaded tuning.toml", log::display("path", path.string()),
            log::kv("tcp_proxy_channel", tuning.tcp_proxy_channel_size),
            log::kv("tcp_read_buffer", tuning.tcp_read_buffer_size),
            log::kv("stack_output_channel", tuning.stack_output_channel_size));
  return tuning;
}

MemoryTuning load_tuning() {
  auto exe = platform::current_exe();
  // No executable path or no parent folder yields defaults without a log line.
  if (!exe || !exe->has_parent_path()) return {};
  return load_tuning_from(exe->parent_path());
}

}  // namespace tarvelo::service

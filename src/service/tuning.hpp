#pragma once
// The optional "tuning.toml" beside the executable: memory sizes of the smart-mode packet path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/memory_tuning.hpp"

namespace tarvelo::service {

using ::tarvelo::MemoryTuning;

// Bounds a value is clamped to (with a warning line): a channel of capacity 0 or a 0-byte buffer
// cannot work, and huge values would reserve gigabytes per connection.
struct TuningBounds {
  std::uint64_t min;
  std::uint64_t max;
};
inline constexpr TuningBounds kChannelBounds{1, 1u << 20};
inline constexpr TuningBounds kReadBufferBounds{1024, 16u << 20};

// Parses the text of a tuning file. The error text is the reader's own.
Result<MemoryTuning> parse_tuning(std::string_view text);

// Reads "tuning.toml" in `folder`, logging one line for the outcome; never fails.
MemoryTuning load_tuning_from(const std::filesystem::path& folder);

// Reads "tuning.toml" beside the running executable; defaults (without a log line) when the
// executable's folder cannot be determined.
MemoryTuning load_tuning();

}  // namespace tarvelo::service

#pragma once
// Logging of the service process: the level filter, the console and daily-file outputs, log
// retention and the crash log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/log_file.hpp"

namespace tarvelo::service {

// The environment variable with extra filter directives ("target=level" or a bare level, comma-separated).
inline constexpr const char* kLogFilterVariable = "TARVELO_LOG";
inline constexpr std::uint64_t kLogRetentionLimit = 209'715'200;
inline constexpr std::chrono::seconds kLogRetentionInterval{600};
inline constexpr const char* kDailyLogPrefix = "service.log";
inline constexpr const char* kCrashLogName = "crash.log";
// Once the day's log file holds this many bytes, lines caused by outside input (packets, datagrams,
// flows, pipe clients: the lines let through a log::LineLimit, and every line under "tarvelo_ipc")
// are no longer written to it that day; the console still shows them.
inline constexpr std::uint64_t kDailyLogOutsideLineCap = 32ull << 20;
// Once the day's log file holds this many bytes, no line at all is written to it that day (one
// notice says so); the next day's file starts afresh. Under a third of the retention budget: the
// file of a flooded day leaves 136 MiB to the earlier days' files and the crash log, which the
// retention then keeps (two more flooded days fit), where an unbounded file would have made it
// delete every one of them.
inline constexpr std::uint64_t kDailyLogCeiling = 64ull << 20;
static_assert(kDailyLogOutsideLineCap < kDailyLogCeiling && 3 * kDailyLogCeiling < kLogRetentionLimit);
// In service mode standard output goes to a file nobody reads (the service manager's output file).
// Once that file holds this many bytes, log lines are no longer written to it: the day's log file
// has them. Without a log file it is the only record, and then only lines caused by outside input
// are left out.
inline constexpr std::uint64_t kServiceConsoleCap = 16ull << 20;

// The filter: directives from `env_value` (unparsable ones noted in `bad`), errors-only when none is
// valid, then the six fixed directives of the service, which win over the same targets.
log::Filter build_filter(const std::optional<std::string>& env_value, std::vector<std::string>* bad = nullptr);

// Colour on the console unless NO_COLOR is set to a non-empty value.
bool console_colour(const std::optional<std::string>& no_color);

// APPDATA joined with "Tarvelo" and "logs", or none when APPDATA is not set (or not text).
std::optional<std::filesystem::path> log_dir();

// Builds the filter and outputs from the environment and installs them for the process.
// Fails (with "initializing rolling file appender failed" and the cause) when the daily file
// cannot be opened.
Result<void> init_logging(log::WallClock clock = std::chrono::system_clock::now);

// Service mode, from the service main on: standard output is capped (kServiceConsoleCap, counted
// from what its file already holds) and the console lines of the packet path are not written.
void log_as_service();

// The daily file in use, when logging writes one.
std::optional<std::filesystem::path> active_log_file();

// One retention pass over `folder`: while the counted files hold more than `limit` bytes, deletes
// the oldest. Counted: files named *.log and the daily files "service.log.<date>"; `keep` (the file
// being written) counts but is never deleted. Logs nothing.
// `remove_file` deletes one file and says whether it did (tests pass one that refuses some).
using RemoveFile = bool (*)(const std::filesystem::path&);
bool remove_file(const std::filesystem::path& path);
void cleanup_logs_in(const std::filesystem::path& folder, std::uint64_t limit,
                     const std::optional<std::filesystem::path>& keep, RemoveFile remove = remove_file);

// The retention pass over the service's log folder.
void cleanup_old_logs();

// Sleeps 600 s, runs a retention pass, forever. The body of the retention thread.
[[noreturn]] void log_retention_loop();
// Starts the retention thread, detached.
Result<void> start_log_retention();

// Records every crash: an exception that escapes (std::terminate) and fatal signals are logged at
// ERROR as "PANIC at {}: {}", appended to "crash.log" in the log folder and then passed on to the
// previous handler (which reports and ends the process). A panic that ends only one task (a pipe
// connection, for instance: common/panic.hpp) gets the same line and record and the process goes
// on. Fatal signals run on the thread's alternate signal stack, which every thread of the service
// has (common/thread.hpp), so a stack overflow is recorded too.
void install_panic_hook();

// Whether a line of `target` is about pipe clients (and so falls under kDailyLogOutsideLineCap
// whichever way it was logged).
bool is_client_line(std::string_view target);

// The crash record "[%Y-%m-%d %H:%M:%S] PANIC at {location}: {message}\n" in local time.
std::string crash_record(std::chrono::system_clock::time_point time, std::string_view location,
                         std::string_view message);

}  // namespace tarvelo::service

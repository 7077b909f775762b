#pragma once
// Panics: a fault that ends a thread's or a task's work by an exception nobody handles. Each one is
// reported once through the process's panic reporter, which the service sets up at start-up to log
// "PANIC at {}: {}" at ERROR and to append the record to "crash.log". Until then (and in tests) the
// reporter only logs the line.

#include <string>
#include <string_view>

namespace tarvelo {

using PanicReporter = void (*)(std::string_view location, std::string_view message);

// Replaces the process's reporter; returns the previous one.
PanicReporter set_panic_reporter(PanicReporter reporter);

// Reports one panic through the current reporter.
void report_panic(std::string_view location, std::string_view message);

// The text of the exception being handled, for the message of a panic: its what() for a standard
// exception or a text thrown as it is, "unknown panic" for anything else.
std::string current_exception_text();

// "thread '<name>'" for the calling thread ("unnamed" when it has no name), for the location.
std::string current_thread_location();

}  // namespace tarvelo

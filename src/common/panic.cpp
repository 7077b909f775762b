/*
 * Keeps the process-wide panic reporter as an atomic function pointer that starts at a logging
 * default and can be swapped from any thread. It also builds the location and message texts that a
 * caller passes to report_panic, typically from inside a catch handler.
 */
#include "common/panic.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>

#include "common/log.hpp"

namespace tarvelo {

namespace {

void log_panic(std::string_view location, std::string_view message) {
  TLOG_ERROR("tarvelo_service", fmt::format("PANIC at {}: {}", location, message));
}

std::atomic<PanicReporter> g_reporter{&log_panic};

}  // namespace

PanicReporter set_panic_reporter(PanicReporter reporter) {
  // A null reporter puts the default back. The stored pointer is therefore never null, so
  // report_panic calls it without a check.
  return g_reporter.exchange(reporter != nullptr ? reporter : &log_panic);
}

void report_panic(std::string_view location, std::string_view message) { g_reporter.load()(location, message); }

std::string current_exception_text() {
  const auto error = std::current_exception();
  // Outside a catch handler there is no current exception, which gives the same fallback text as
  // an unrecognised thrown type.
  if (!error) return "unknown panic";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown panic";
  }
}

std::string current_thread_location() {
  // Zeroed first, so if pthread_getname_np fails the buffer still holds an empty name, which is
  // then shown as "unnamed".
  char name[32] = {0};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return fmt::format("thread '{}'", name[0] != '\0' ? name : "unnamed");
}

}  // namespace tarvelo

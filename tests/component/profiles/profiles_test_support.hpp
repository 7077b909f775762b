/*
 * Every helper returns its result directly, so the tests stay synchronous: run drives a coroutine
 * to its end on one runtime that is made on first use and kept for the whole process, and files_in
 * builds a rule-set file manager whose folder and extra CA always override whatever the caller's
 * options held.
 */
#pragma once
// Helpers of the profile tests: a runtime to run the service's coroutines on, rule-set files
// served by the local test backend, and a reader of whole files.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.hpp"
#include "service/profiles/ruleset_file_manager.hpp"
#include "temp_dir.hpp"
#include "test_backend/test_backend.hpp"

namespace tarvelo::testing {

inline rt::Runtime& test_runtime() {
  static std::unique_ptr<rt::Runtime> runtime = [] {
    auto r = rt::Runtime::create();
    // A failed creation throws, and because the static is then left uninitialised, the next call
    // tries again.
    if (!r) throw std::runtime_error("runtime");
    return std::move(*r);
  }();
  return *runtime;
}

template <class T>
T run(boost::asio::awaitable<T> op) {
  return test_runtime().block_on(std::move(op));
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The error-code overload means a missing or unreadable folder yields an empty set rather than
  // an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

inline std::shared_ptr<service::RuleSetFileManager> files_in(const std::filesystem::path& dir,
                                                             service::RuleSetFileManagerOptions options = {}) {
  options.dir = dir;
  options.extra_ca_pem = TestBackend::ca_pem();
  auto files = service::RuleSetFileManager::create(std::move(options));
  if (!files) throw std::runtime_error(files.error().message());
  return std::move(*files);
}

}  // namespace tarvelo::testing

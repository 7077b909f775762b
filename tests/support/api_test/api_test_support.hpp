#pragma once
// Helpers for tests of the backend client: running a coroutine to completion and a client aimed
// at a local test backend.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "api/client.hpp"
#include "log_capture.hpp"
#include "test_backend/test_backend.hpp"

namespace tarvelo::testing {

// Runs one coroutine on a fresh io_context and returns its result.
template <class T>
T run_coro(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return done.get();
}

inline api::ApiSettings settings_for(const TestBackend& backend) {
  api::ApiSettings s;
  s.base_url = backend.base_url();
  s.public_ip_url = backend.origin() + "/ip";
  s.extra_ca_pem = TestBackend::ca_pem();
  return s;
}

inline std::shared_ptr<api::ApiClient> client_for(const TestBackend&, api::ApiSettings s) {
  auto client = api::ApiClient::create(std::move(s));
  if (!client) throw std::runtime_error(client.error().report());
  return std::move(*client);
}

inline std::shared_ptr<api::ApiClient> client_for(const TestBackend& backend) {
  return client_for(backend, settings_for(backend));
}

}  // namespace tarvelo::testing

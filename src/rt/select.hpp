#pragma once
// select of two operations, and timeout built on it.
//
//   auto r = co_await rt::select(rx.recv(), rt::sleep(1s));
//   if (r.index() == 0) { auto& value = std::get<0>(r); ... }
//
// Both operations start at once (on the calling task's strand); the first to complete decides: its
// result is returned (or its exception rethrown) and the other is cancelled (terminal) and awaited
// before select returns, so nothing of it runs afterwards. A `void` operation gives
// std::monostate. The loser of a select over a channel receive gives up its place without taking
// a value. (Only when both complete in the same instant, without either having to wait, is the
// loser's result dropped.) An operation that ignores cancellation is still awaited: select returns
// when it ends. Aborting the calling task cancels both.

#include <array>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/error.hpp"
#include "rt/time.hpp"

namespace tarvelo::rt {

// The value of an awaitable<T> as a select alternative: T, or std::monostate for void.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// co_spawn with `deferred` wants a default-constructible value (it makes one when the coroutine
// throws): carry the value in an optional.
template <class T>
boost::asio::awaitable<std::optional<Outcome<T>>> as_optional(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace detail

template <class A, class B>
boost::asio::awaitable<std::variant<Outcome<A>, Outcome<B>>> select(boost::asio::awaitable<A> a,
                                                                   boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, error_a, value_a, error_b, value_b] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_optional(std::move(a)), asio::deferred),
          asio::co_spawn(ex, detail::as_optional(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  using Result = std::variant<Outcome<A>, Outcome<B>>;
  if (order[0] == 0) {
    if (error_a) std::rethrow_exception(error_a);
    co_return Result(std::in_place_index<0>, std::move(*value_a));
  }
  if (error_b) std::rethrow_exception(error_b);
  co_return Result(std::in_place_index<1>, std::move(*value_b));
}

// Runs `op` for at most `limit`: its value, or Elapsed when the deadline came first (then `op` has
// been cancelled). An exception from `op` is rethrown.
template <class T>
boost::asio::awaitable<std::expected<T, Elapsed>> timeout(Duration limit, boost::asio::awaitable<T> op) {
  auto result = co_await select(std::move(op), sleep(limit));
  if (result.index() == 1) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::move(std::get<0>(result));
  }
}

}  // namespace tarvelo::rt

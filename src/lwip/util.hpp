#pragma once
// Small value types of the lwIP binding: socket addresses, I/O errors, the binding's error, and
// the one global lock under which every call into lwIP is made.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "common/error.hpp"

struct ip_addr;  // lwIP's ip_addr_t

namespace tarvelo::lwip {

// An IPv4 or IPv6 address with a port (IPv6 zone, flow information and scope are not carried).
struct SocketAddr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  std::string to_string() const;  // "1.2.3.4:80", "[2001:db8::1]:443"
};

struct SocketAddrHash {
  std::size_t operator()(const SocketAddr& a) const noexcept;
};

// An lwIP address with its port (host order) as a socket address.
SocketAddr socket_addr_from_lwip(const ip_addr* addr, std::uint16_t port);

// The process-wide lock that serialises all work on lwIP's state (LWIP_MUTEX). Never held across a
// suspension point; lwIP's callbacks run while it is held and never take it again.
std::mutex& lwip_mutex();

// Moves lwIP's millisecond clock forward, so that its timers run as if the time had passed (tests
// and fuzzing).
void advance_clock_for_testing(std::uint32_t ms);

// Stops lwIP's millisecond clock where it stands (true), so that no timer of lwIP's runs until it
// is advanced or let go (false), when it reads the real time again (tests).
void hold_clock_for_testing(bool hold);

// While set, lwIP's random source returns `value` every time, instead of random bytes (tests that
// make lwIP start from a given state); nullopt lets it go.
void fix_random_for_testing(std::optional<std::uint32_t> value);

// The error of the binding's constructors.
class LwipError {
 public:
  enum class Kind { LwIP, AtomicMutexErr };
  static LwipError lwip(std::int8_t code) { return LwipError(Kind::LwIP, code); }
  static LwipError atomic_mutex_err() { return LwipError(Kind::AtomicMutexErr, 0); }
  Kind kind() const { return kind_; }
  std::int8_t code() const { return code_; }
  // The variant with its payload: "LwIP(-8)", "AtomicMutexErr(AtomicMutexErr)".
  std::string debug() const;
  std::string message() const { return debug(); }
  operator Error() const { return Error(debug()); }  // NOLINT: convertible by design

 private:
  LwipError(Kind kind, std::int8_t code) : kind_(kind), code_(code) {}
  Kind kind_;
  std::int8_t code_;
};

// An I/O error of the sink or of a stream: a kind and a text.
struct IoError {
  enum class Kind { Interrupted, BrokenPipe };
  Kind kind;
  std::string text;
  static IoError broken_pipe() { return {Kind::BrokenPipe, "broken pipe"}; }
};

}  // namespace tarvelo::lwip

template <>
struct fmt::formatter<tarvelo::lwip::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const tarvelo::lwip::SocketAddr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};

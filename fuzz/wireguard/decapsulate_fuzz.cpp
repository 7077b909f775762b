// Arbitrary datagrams into `decapsulate` of peers in every interesting state: a responder, an
// initiator waiting for its response (so responses and cookie replies reach their parsers) and
// both sides of an established session (so transport data reaches decryption and the IP checks).
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "wireguard/tunnel.hpp"

namespace {
using namespace tarvelo::wireguard;

class FixedClock final : public Clock {
 public:
  std::chrono::nanoseconds monotonic() override { return std::chrono::seconds(1000); }
  std::chrono::system_clock::time_point wall() override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  }
};
class CounterRandom final : public Random {
 public:
  void fill(MutBytes out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(++n_ * 131);
  }

 private:
  std::uint64_t n_ = 0;
};

Key key(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

struct Peers {
  std::shared_ptr<Clock> clock = std::make_shared<FixedClock>();
  std::unique_ptr<Tunnel> initiator, responder, waiting;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65567);
  Peers() {
    const Key a = key(3), b = key(5);
    initiator = std::make_unique<Tunnel>(TunnelConfig{a, x25519_public(b), key(9), std::nullopt}, clock,
                                         std::make_shared<CounterRandom>());
    responder = std::make_unique<Tunnel>(TunnelConfig{b, x25519_public(a), key(9), std::nullopt}, clock,
                                         std::make_shared<CounterRandom>());
    waiting = std::make_unique<Tunnel>(TunnelConfig{a, x25519_public(b), key(9), std::nullopt}, clock,
                                       std::make_shared<CounterRandom>());
    std::vector<std::uint8_t> tmp(65567);
    auto r = initiator->format_handshake_initiation(out, false);
    r = responder->decapsulate({}, Bytes(out.data(), r.size), tmp);
    r = initiator->decapsulate({}, Bytes(tmp.data(), r.size), out);
    (void)responder->decapsulate({}, Bytes(out.data(), r.size), tmp);
    (void)waiting->format_handshake_initiation(out, false);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Peers peers;
  const Bytes in(data, size);
  if (size > 0 && data[0] == 0xff) {
    // Authentic transport data around arbitrary plaintext: reaches the IP header checks.
    std::vector<std::uint8_t> tmp(65567);
    auto r = peers.initiator->encapsulate(in.subspan(1), tmp);
    if (r.kind == TunnResult::Kind::WriteToNetwork) {
      auto d = peers.responder->decapsulate({}, Bytes(tmp.data(), r.size), peers.out);
      if (d.kind != TunnResult::Kind::Err && d.size > r.size - kTransportOverhead) __builtin_trap();
    }
    return 0;
  }
  for (Tunnel* t : {peers.responder.get(), peers.initiator.get(), peers.waiting.get()}) {
    auto r = t->decapsulate(in.first(std::min<std::size_t>(size, 6)), in, peers.out);
    if (r.kind != TunnResult::Kind::Err && r.size > peers.out.size()) __builtin_trap();
  }
  // A short output buffer must be refused, never overrun.
  std::vector<std::uint8_t> small(size / 2);
  (void)peers.initiator->decapsulate({}, in, small);
  return 0;
}

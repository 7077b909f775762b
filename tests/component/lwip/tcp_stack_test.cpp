// TunTcpStack driven as the packet loop drives it, with hand-built IPv4 packets on the TUN side and
// an in-process proxy on the other.

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "ippacket/ippacket.hpp"
#include "lwip_test/held_clock.hpp"
#include "lwip/net_stack.hpp"
#include "lwip/opt.h"
#include "lwip/timeouts.h"
#include "lwip/tcp_stream.hpp"
#include "lwip/util.hpp"
#include "rt/channel.hpp"
#include "tun/tcp_nat.hpp"
#include "rt/runtime.hpp"
#include "tun/tcp_stack.hpp"

namespace tarvelo::tun {
namespace {

using namespace std::chrono_literals;
using testing::ACK;
using testing::Bytes;
using testing::FIN;
using testing::HeldClock;
using testing::Ip;
using testing::Parsed;
using testing::PSH;
using testing::RST;
using testing::SYN;


// The client side of one flow on the TUN adapter.
struct Flow {
  Ip src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t snd_nxt = 5000;
  std::uint32_t rcv_nxt = 0;
  bool established = false;
  bool fin_received = false;
  bool reset = false;
  bool silent = false;  // answers nothing (a client that vanished after its SYN)
  std::uint16_t window = 65535;  // the window field of its segments
  Bytes syn_options;     // options of its SYN (none: lwIP sends 536-byte segments, no scaling)
  int window_shift = 0;  // how lwIP's window field is scaled (with a window scale in the SYN)
  std::uint32_t right_edge = 0;  // highest sequence number lwIP's window allows so far
  std::uint32_t acked = 0;       // highest acknowledgement from lwIP
  int resent = 0;                // data segments that came again (their bytes were taken before)
  Bytes received;
  std::vector<Parsed> segments;

  testing::TcpSpec seg(std::uint8_t flags, Bytes payload = {}) const {
    return {src, dst, sport, dport, snd_nxt, rcv_nxt, flags, window,
            (flags & SYN) ? syn_options : Bytes{}, std::move(payload)};
  }
  SocketAddr source() const { return {boost::asio::ip::make_address(src.str()), sport}; }
  SocketAddr destination() const { return {boost::asio::ip::make_address(dst.str()), dport}; }
};

class TcpStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_pcbs_ = lwip::pcb_counts();
    baseline_tasks_ = TunTcpStack::live_tasks();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    make_stack();
  }
  void TearDown() override {
    end_proxies();
    wait_until([&] { return live_proxies_.load() == 0; });
    stack_.reset();
    wait_until([&] { return TunTcpStack::live_tasks() == baseline_tasks_; });
    EXPECT_EQ(TunTcpStack::live_tasks(), baseline_tasks_);
    EXPECT_EQ(lwip::pcb_counts(), baseline_pcbs_);
    // Every connection's share of the send budget went back with its pcb.
    EXPECT_EQ(lwip::send_budget().queued, 0u);
    EXPECT_EQ(lwip::send_budget().segments, 0u);
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // As the packet loop's teardown does: the connections still open are closed, which ends their
  // proxies.
  void end_proxies() {
    for (auto& [id, tx] : senders_) stack_->close_connection(id);
    senders_.clear();
    receivers_.clear();
  }

  void make_stack(std::size_t read_buffer_size = 0, bool large_segments = false) {
    TunTcpStack::Options options;
    options.mtu = 1500;
    options.read_buffer_size = read_buffer_size;
    options.large_segments = large_segments;
    large_segments_ = large_segments;
    auto s = TunTcpStack::create(io_.get_executor(), boost::asio::ip::make_address("198.18.0.1"), options);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    stack_ = *s;
    stack_->set_clock([this] { return now_; });
  }

  template <class P>
  bool wait_until(P pred, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pump();
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

  // What the packet loop does with one TUN packet.
  void inbound(Flow& f, std::uint8_t flags, Bytes payload = {}) {
    auto packet = testing::build_tcp(f.seg(flags, payload));
    ASSERT_TRUE(stack_->accept_connection(f.source(), f.destination()).has_value());
    stack_->process_inbound(packet);
    f.snd_nxt += static_cast<std::uint32_t>(payload.size()) + ((flags & (SYN | FIN)) ? 1 : 0);
  }

  // A segment of the client's that carries no data, with the acknowledgement, window and options
  // given (its sequence number is the flow's next).
  void inbound_ack(Flow& f, std::uint32_t ack, std::uint16_t window, Bytes options = {}) {
    auto spec = f.seg(ACK);
    spec.ack = ack;
    spec.window = window;
    spec.options = std::move(options);
    stack_->process_inbound(testing::build_tcp(spec));
  }

  // `ticks` runs of lwIP's TCP timer, each after 250 ms of its time (every second run is also its
  // slow timer: retransmission time-outs, the persist timer), with the clock held (HeldClock).
  void pass_time(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      lwip::advance_clock_for_testing(TCP_TMR_INTERVAL);
      {
        std::lock_guard lock(lwip::lwip_mutex());
        sys_check_timeouts();
      }
      pump();
    }
  }

  // Runs lwIP's TCP timer as pass_time does until lwIP sends `f` again bytes it has taken before (a
  // retransmission, or a window probe that carries one of them), at most 30 s of lwIP's time; false
  // if none came.
  bool pass_time_until_resent(Flow& f) {
    const int before = f.resent;
    for (int tick = 0; tick < 120 && f.resent == before; ++tick) pass_time(1);
    return f.resent != before;
  }

  // The proxy's send of `data`, waited for, and what lwIP sent of it delivered.
  void proxy_send(std::uint32_t id, const Bytes& data) {
    auto sent = boost::asio::co_spawn(io_, stack_->send(id, data), boost::asio::use_future);
    ASSERT_TRUE(wait_until([&] { return sent.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(sent.get().has_value());
    pump();
  }

  // One pass of the packet loop: events, output, sweep.
  void pump() {
    if (!stack_) return;
    for (auto& e : stack_->take_events()) {
      if (auto* nc = std::get_if<TcpStackEvent::NewConnection>(&e.value)) {
        new_connections_.push_back(*nc);
        if (auto_proxy_) start_proxy(nc->conn_id);
      } else if (auto* dr = std::get_if<TcpStackEvent::DataReceived>(&e.value)) {
        data_events_ += dr->data.size();
      } else if (auto* c = std::get_if<TcpStackEvent::Closed>(&e.value)) {
        closed_.push_back(c->conn_id);
        // The packet loop forgets its own sender here; the proxy's writer ends once the channel
        // is drained.
        senders_.erase(c->conn_id);
      }
    }
    if (!large_segments_) {
      for (auto& packet : stack_->get_outbound_packets()) deliver(packet);
    } else {
      // As the writer and the system do: lwIP left the checksum, and a segment marked for cutting
      // arrives as the client's own would (the system's receive path takes it whole).
      std::vector<TunTcpStack::OutboundPacket> out;
      stack_->take_outbound_packets(out);
      for (auto& packet : out) {
        auto view = parse_ipv4_tcp(packet.bytes);
        ASSERT_TRUE(view);
        Bytes& b = packet.bytes;
        b[view->header_len + 16] = b[view->header_len + 17] = 0;
        const std::uint16_t check = tcp_checksum_ipv4(view->src, view->dst,
                                                      std::span<const std::uint8_t>(b).subspan(view->header_len));
        b[view->header_len + 16] = static_cast<std::uint8_t>(check >> 8);
        b[view->header_len + 17] = static_cast<std::uint8_t>(check);
        const std::size_t payload = b.size() - view->header_len - static_cast<std::size_t>(b[view->header_len + 12] >> 4) * 4;
        written_.push_back({payload, packet.segment_size});
        deliver(b);
      }
    }
    stack_->sweep_deferred_nat();
  }

  void deliver(const Bytes& packet) {
    auto p = testing::parse(packet);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->ip_checksum_ok);
    EXPECT_TRUE(p->l4_checksum_ok);
    Flow* f = find_flow(*p);
    ASSERT_NE(f, nullptr) << "output for no flow: " << p->src.str() << ":" << p->sport << " -> " << p->dst.str()
                          << ":" << p->dport;
    f->segments.push_back(*p);
    if (p->flags & RST) {
      f->reset = true;
      return;
    }
    if (!p->payload.empty() && static_cast<std::int32_t>(p->seq - f->rcv_nxt) < 0) ++f->resent;
    bool ack = false;
    if (p->flags & ACK) {
      // The window of a SYN-ACK is never scaled.
      const std::uint32_t window = std::uint32_t(p->window) << ((p->flags & SYN) ? 0 : f->window_shift);
      if (static_cast<std::int32_t>(p->ack - f->acked) > 0 || f->acked == 0) f->acked = p->ack;
      if (static_cast<std::int32_t>(p->ack + window - f->right_edge) > 0 || f->right_edge == 0) {
        f->right_edge = p->ack + window;
      }
    }
    if ((p->flags & SYN) && (p->flags & ACK)) {
      f->rcv_nxt = p->seq + 1;
      f->established = true;
      ack = true;
    } else if (p->seq == f->rcv_nxt) {
      f->received.insert(f->received.end(), p->payload.begin(), p->payload.end());
      f->rcv_nxt += static_cast<std::uint32_t>(p->payload.size());
      if (p->flags & FIN) {
        f->rcv_nxt += 1;
        f->fin_received = true;
      }
      ack = !p->payload.empty() || (p->flags & FIN);
    }
    if (ack && auto_ack_ && !f->silent) inbound(*f, ACK);
  }

  Flow* find_flow(const Parsed& p) {
    for (auto& f : flows_) {
      if (f->src == p.dst && f->dst == p.src && f->sport == p.dport && f->dport == p.sport) return f.get();
    }
    return nullptr;
  }

  Flow& add_flow(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport) {
    flows_.push_back(std::make_unique<Flow>(Flow{Ip::parse(src), Ip::parse(dst), sport, dport}));
    return *flows_.back();
  }

  // SYN, SYN-ACK, ACK; returns the connection id from the NewConnection event.
  std::uint32_t connect(Flow& f) {
    const std::size_t before = new_connections_.size();
    inbound(f, SYN);
    EXPECT_TRUE(wait_until([&] { return f.established; }));
    EXPECT_TRUE(wait_until([&] { return new_connections_.size() > before; }));
    if (new_connections_.size() <= before) return 0;
    const auto& nc = new_connections_.back();
    EXPECT_EQ(nc.source, f.source());
    EXPECT_EQ(nc.destination, f.destination());
    return nc.conn_id;
  }

  // Sends as much as lwIP's window allows, in segments of up to `segment` bytes, until the window
  // is closed (or `limit` bytes are sent in all) and lwIP has acknowledged everything; `log`
  // collects the bytes sent.
  void fill_window(Flow& f, Bytes& log, std::size_t segment, std::size_t limit) {
    for (;;) {
      while (log.size() < limit) {
        const auto room = static_cast<std::int32_t>(f.right_edge - f.snd_nxt);
        if (room <= 0) break;
        Bytes payload(std::min({static_cast<std::size_t>(room), segment, limit - log.size()}));
        for (std::size_t i = 0; i < payload.size(); ++i) {
          payload[i] = static_cast<std::uint8_t>((log.size() + i) * 7 + 3);
        }
        log.insert(log.end(), payload.begin(), payload.end());
        inbound(f, ACK | PSH, payload);
      }
      if (!wait_until([&] { return f.acked == f.snd_nxt; })) return;
      const auto edge = f.right_edge;
      wait_until([&] { return f.right_edge != edge; }, 30ms);
      if (static_cast<std::int32_t>(f.right_edge - f.snd_nxt) <= 0 || log.size() >= limit) return;
    }
  }

  // The proxy of a connection: an echo that closes when the client's side ends.
  void start_proxy(std::uint32_t id) {
    auto [tx, rx] = rt::channel<Bytes>(4096);
    stack_->register_direct_sender(id, tx);
    senders_[id] = tx;
    if (!echo_) {
      receivers_[id] = std::move(rx);
      return;
    }
    live_proxies_.fetch_add(1);
    boost::asio::co_spawn(
        io_,
        [](std::shared_ptr<TunTcpStack> stack, rt::Receiver<Bytes> rx, std::uint32_t id,
           std::atomic<int>* live) -> boost::asio::awaitable<void> {
          while (auto data = co_await rx.recv()) {
            if (!(co_await stack->send(id, *data))) break;
          }
          stack->close_connection(id);
          stack.reset();
          live->fetch_sub(1);
        }(stack_, std::move(rx), id, &live_proxies_),
        boost::asio::detached);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<TunTcpStack> stack_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Flow>> flows_;
  std::vector<TcpStackEvent::NewConnection> new_connections_;
  std::vector<std::uint32_t> closed_;
  std::map<std::uint32_t, ProxyDataSender> senders_;
  std::map<std::uint32_t, rt::Receiver<Bytes>> receivers_;
  std::size_t data_events_ = 0;
  std::atomic<int> live_proxies_{0};
  bool auto_proxy_ = true;
  bool large_segments_ = false;
  std::vector<std::pair<std::size_t, std::uint16_t>> written_;  // payload, segment size (large segments)
  bool auto_ack_ = true;
  bool echo_ = false;
  lwip::PcbCounts baseline_pcbs_;
  int baseline_tasks_ = 0;
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(TcpStackTest, FlowIsTerminatedWithItsRealAddressesAndBytesFlowBothWaysInOrder) {
  auto_proxy_ = false;
  Flow& f = add_flow("10.0.0.2", 40000, "203.0.113.10", 443);
  const auto id = connect(f);
  ASSERT_NE(id, 0u);
  auto m = stack_->nat_mapping(f.source(), f.destination());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->conn_id, id);
  EXPECT_EQ(*stack_->accept_connection(f.source(), f.destination()), id) << "one identity per flow";

  // Bytes sent before the proxy's channel is registered keep their place in front of later ones.
  inbound(f, ACK | PSH, text("first "));
  wait_until([] { return false; }, 30ms);
  start_proxy(id);
  inbound(f, ACK | PSH, text("second"));
  Bytes got;
  auto& rx = receivers_[id];
  ASSERT_TRUE(wait_until([&] {
    if (auto b = rx.try_recv()) got.insert(got.end(), b->begin(), b->end());
    return got.size() >= 12;
  }));
  EXPECT_EQ(got, text("first second"));
  EXPECT_EQ(data_events_, 0u);

  // The answer goes back from the flow's real destination.
  const Bytes answer = text("answer");
  auto sent = std::async(std::launch::async, [&] {
    return boost::asio::co_spawn(io_, stack_->send(id, answer), boost::asio::use_future).get();
  });
  ASSERT_TRUE(wait_until([&] { return f.received.size() >= 6; }));
  EXPECT_TRUE(sent.get().has_value());
  EXPECT_EQ(f.received, text("answer"));
  EXPECT_EQ(f.segments.back().src.str(), "203.0.113.10");
  EXPECT_EQ(f.segments.back().sport, 443);

  // The client's FIN ends the reader: Closed event; the stack still takes the answer.
  inbound(f, ACK | FIN);
  ASSERT_TRUE(wait_until([&] { return !closed_.empty(); }));
  EXPECT_EQ(closed_[0], id);
  const Bytes bang = text("!");
  auto more = boost::asio::co_spawn(io_, stack_->send(id, bang), boost::asio::use_future);
  ASSERT_TRUE(wait_until([&] { return f.received.size() >= 7; }));
  EXPECT_TRUE(more.get().has_value());
  stack_->close_connection(id);
  ASSERT_TRUE(wait_until([&] { return f.fin_received; }));
  EXPECT_FALSE(f.reset);
  const Bytes x = text("x");
  auto after = boost::asio::co_spawn(io_, stack_->send(id, x), boost::asio::use_future).get();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), TcpStackError::ConnectionNotFound);
  EXPECT_EQ(after.error().message(), "Connection not found");
}

// Behind an offloading adapter lwIP sends segments larger than the client's MSS; each such
// segment is marked with that MSS for the system to cut it at, never with more than the adapter's
// MTU carries (1,460 bytes here; an MSS of 0 sets no limit of the client's). A client that
// announces no MSS gets lwIP's small default segments, none marked.
TEST_F(TcpStackTest, LargeSegmentsGoOutMarkedWithTheClientsMss) {
  stack_.reset();
  make_stack(0, true);
  auto_proxy_ = false;
  struct Case {
    const char* name;
    const char* src;
    std::uint16_t sport;
    Bytes syn_options;
    std::uint16_t mss;  // what the segments are cut at; 0: none announced
  };
  const Case cases[] = {
      {"MSS 1400 announced", "10.0.0.2", 40001, testing::syn_options(1400, 7), 1400},
      {"no MSS announced", "10.0.0.3", 40002, {}, 0},
      {"MSS 9000 beyond the adapter's", "10.0.0.4", 40003, testing::syn_options(9000, 7), 1460},
      {"MSS 0 announced", "10.0.0.5", 40004, testing::syn_options(0, 7), 1460},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow& f = add_flow(c.src, c.sport, "203.0.113.10", 443);
    f.syn_options = c.syn_options;
    f.window_shift = c.syn_options.empty() ? 0 : 7;
    const auto id = connect(f);
    ASSERT_NE(id, 0u);
    start_proxy(id);
    written_.clear();
    Bytes data(300000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
    auto sent = boost::asio::co_spawn(io_, stack_->send(id, data), boost::asio::use_future);
    ASSERT_TRUE(wait_until([&] { return f.received.size() >= data.size(); }));
    EXPECT_TRUE(sent.get().has_value());
    EXPECT_EQ(f.received, data);
    std::size_t largest = 0;
    for (const auto& [payload, size] : written_) {
      largest = std::max(largest, payload);
      // Marked exactly when the segment carries more than the client's MSS.
      EXPECT_EQ(size, c.mss != 0 && payload > c.mss ? c.mss : 0) << payload;
    }
    if (c.mss != 0) {
      EXPECT_GT(largest, 16u * c.mss);
    } else {
      EXPECT_LE(largest, 536u);
    }
  }
}

TEST_F(TcpStackTest, NatSourcesAndPortsFollowTheirSequence) {
  struct Want {
    const char* ip;
    std::uint16_t port;
  } want[] = {{"198.18.0.244", 30000}, {"198.18.0.245", 30001}, {"198.18.0.246", 30002}, {"198.18.0.247", 30003},
              {"198.18.0.248", 30004}, {"198.18.0.249", 30005}, {"198.18.0.250", 30006}, {"198.18.0.251", 30007},
              {"198.18.0.252", 30008}, {"198.18.0.253", 30009}, {"198.18.0.254", 30010}, {"198.18.0.244", 30011},
              {"198.18.0.244", 30012}, {"198.18.0.245", 30013}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    Flow& f = add_flow("10.0.0.3", static_cast<std::uint16_t>(41000 + i), "198.51.100.5", 80);
    inbound(f, SYN);
    auto m = stack_->nat_mapping(f.source(), f.destination());
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->nat_source_ip.to_string(), want[i].ip) << i;
    EXPECT_EQ(m->nat_port, want[i].port) << i;
    EXPECT_EQ(m->conn_id, i + 1);
  }
  // A second packet of a known flow reuses its mapping.
  inbound(*flows_[0], SYN);
  EXPECT_EQ(stack_->nat_mapping(flows_[0]->source(), flows_[0]->destination())->nat_port, 30000);
  EXPECT_EQ(stack_->stats().nat_forward, std::size(want));
}

TEST_F(TcpStackTest, StrayPacketsMakeNoMappingAndNonTcpIsIgnored) {
  for (std::uint8_t flags : {std::uint8_t(ACK), std::uint8_t(RST), std::uint8_t(ACK | FIN), std::uint8_t(ACK | PSH),
                             std::uint8_t(SYN | ACK)}) {
    Flow& f = add_flow("10.0.0.4", 42000, "203.0.113.77", 22);
    inbound(f, flags, flags & PSH ? text("junk") : Bytes{});
  }
  stack_->process_inbound(testing::build_udp(Ip::parse("10.0.0.4"), Ip::parse("203.0.113.77"), 1, 2, Bytes(4, 0)));
  stack_->process_inbound(Bytes(19, 0x45));
  pump();
  const auto st = stack_->stats();
  EXPECT_EQ(st.nat_forward, 0u);
  EXPECT_EQ(st.nat_reverse, 0u);
  for (auto& f : flows_) EXPECT_TRUE(f->segments.empty());
}

TEST_F(TcpStackTest, NatPortsWrapAndSkipPortsStillHeld) {
  stack_->set_next_nat_port(60000);
  const std::uint16_t expect[] = {60000, 60001, 30000, 30001};
  for (std::size_t i = 0; i < std::size(expect); ++i) {
    Flow& f = add_flow("10.0.0.5", static_cast<std::uint16_t>(43000 + i), "203.0.113.1", 443);
    inbound(f, SYN);
    EXPECT_EQ(stack_->nat_mapping(f.source(), f.destination())->nat_port, expect[i]);
  }
  // Coming round again: 30000 and 30001 are still held, so the next flows get 30002 and 30003.
  stack_->set_next_nat_port(30000);
  for (std::uint16_t want : {30002, 30003}) {
    Flow& f = add_flow("10.0.0.6", static_cast<std::uint16_t>(44000 + want), "203.0.113.1", 443);
    inbound(f, SYN);
    EXPECT_EQ(stack_->nat_mapping(f.source(), f.destination())->nat_port, want);
  }
}

TEST_F(TcpStackTest, CloseDeliversEverythingThenFinAndTouchesOnlyItsOwnFlow) {
  Flow& pending = add_flow("10.0.0.7", 45000, "203.0.113.2", 80);
  pending.silent = true;
  inbound(pending, SYN);  // never completes its handshake
  Flow& f = add_flow("10.0.0.7", 45001, "203.0.113.3", 80);
  const auto id = connect(f);
  ASSERT_NE(id, 0u);
  EXPECT_NE(id, stack_->nat_mapping(pending.source(), pending.destination())->conn_id);

  // A download that the server ends right after its last byte.
  Bytes body(150000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  auto sent = boost::asio::co_spawn(io_, stack_->send(id, body), boost::asio::use_future);
  ASSERT_TRUE(wait_until([&] { return sent.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(sent.get().has_value());
  stack_->close_connection(id);
  ASSERT_TRUE(wait_until([&] { return f.fin_received; }));
  EXPECT_EQ(f.received, body);
  EXPECT_FALSE(f.reset);

  EXPECT_TRUE(stack_->nat_mapping(f.source(), f.destination())->closing);
  EXPECT_FALSE(stack_->nat_mapping(pending.source(), pending.destination())->closing);
  // Closing an unknown id, or the same id again, changes nothing.
  stack_->close_connection(9999);
  stack_->close_connection(id);
  EXPECT_EQ(stack_->stats().deferred, 1u);

  // The client's FIN: lwIP goes to TIME-WAIT and keeps the port, so the grace is extended.
  inbound(f, ACK | FIN);
  pump();
  now_ += 31s;
  pump();
  EXPECT_TRUE(stack_->nat_mapping(f.source(), f.destination()));
  // The unaccepted flow's mapping expires; the closed one goes once lwIP is done or at the latest
  // after ten minutes.
  now_ += 11min;
  pump();
  EXPECT_FALSE(stack_->nat_mapping(f.source(), f.destination()));
  EXPECT_FALSE(stack_->nat_mapping(pending.source(), pending.destination()));
  EXPECT_EQ(stack_->stats().nat_reverse, 0u);
}

TEST_F(TcpStackTest, OutputComesInBatchesOfAtMost256) {
  // lwIP's clock stands still meanwhile: no retransmission adds SYN-ACKs, however slowly this runs.
  HeldClock held;
  for (int i = 0; i < 300; ++i) {
    Flow& f = add_flow("10.0.1.1", static_cast<std::uint16_t>(20000 + i), "203.0.113.4", 443);
    inbound(f, SYN);
  }
  auto first = stack_->get_outbound_packets();
  auto second = stack_->get_outbound_packets();
  EXPECT_EQ(first.size(), 256u);
  EXPECT_EQ(second.size(), 44u);
  EXPECT_TRUE(stack_->get_outbound_packets().empty());
}

TEST_F(TcpStackTest, ShortConnectionsAndStackCyclesLeaveNothingBehind) {
  echo_ = true;
  for (int i = 0; i < 1000; ++i) {
    Flow& f = add_flow("10.0.2.1", static_cast<std::uint16_t>(10000 + i), "198.51.100.200",
                       static_cast<std::uint16_t>(1 + i % 50));
    ASSERT_NE(connect(f), 0u);
    const Bytes msg = text("hello " + std::to_string(i));
    inbound(f, ACK | PSH, msg);
    ASSERT_TRUE(wait_until([&] { return f.received.size() >= msg.size(); }));
    EXPECT_EQ(f.received, msg);
    inbound(f, ACK | FIN);  // the client ends; the echo proxy closes, lwIP sends its FIN
    ASSERT_TRUE(wait_until([&] { return f.fin_received; }));
    EXPECT_FALSE(f.reset);
  }
  pump();
  now_ += 31s;
  ASSERT_TRUE(wait_until([&] {
    const auto st = stack_->stats();
    return st.nat_forward == 0 && st.nat_reverse == 0 && st.conn_handles == 0 && st.direct_senders == 0;
  }));
  EXPECT_EQ(lwip::pcb_counts().active, baseline_pcbs_.active);

  for (int cycle = 0; cycle < 20; ++cycle) {
    end_proxies();
    ASSERT_TRUE(wait_until([&] { return live_proxies_.load() == 0; }));
    stack_.reset();
    make_stack();
    Flow& f = add_flow("10.0.3.1", static_cast<std::uint16_t>(30000 + cycle), "203.0.113.90", 443);
    ASSERT_NE(connect(f), 0u);  // leave it open: the drop must clean it up
  }
}


TEST_F(TcpStackTest, SynOnAFlowWhoseConnectionIsGoneStartsANewFlowWithItsOwnMapping) {
  auto_proxy_ = false;
  Flow& f = add_flow("10.0.0.8", 46000, "203.0.113.50", 443);
  const auto first = connect(f);
  ASSERT_NE(first, 0u);
  start_proxy(first);
  const auto old_port = stack_->nat_mapping(f.source(), f.destination())->nat_port;

  // The client resets the connection and at once opens a new one on the same addresses and ports,
  // before the old proxy has called close_connection.
  inbound(f, RST | ACK);
  pump();
  f.snd_nxt = 900000;
  f.rcv_nxt = 0;
  f.established = false;
  const auto second = connect(f);  // checks that it is announced with the flow's real addresses
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);
  const auto m = stack_->nat_mapping(f.source(), f.destination());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->conn_id, second);
  EXPECT_NE(m->nat_port, old_port);

  // The old proxy ends: the new flow keeps its mapping and carries data both ways.
  stack_->close_connection(first);
  senders_.erase(first);
  receivers_.erase(first);
  EXPECT_FALSE(stack_->nat_mapping(f.source(), f.destination())->closing);
  start_proxy(second);
  inbound(f, ACK | PSH, text("again"));
  Bytes got;
  ASSERT_TRUE(wait_until([&] {
    if (auto b = receivers_[second].try_recv()) got.insert(got.end(), b->begin(), b->end());
    return got.size() >= 5;
  }));
  EXPECT_EQ(got, text("again"));
  const Bytes answer = text("ok");
  auto sent = boost::asio::co_spawn(io_, stack_->send(second, answer), boost::asio::use_future);
  ASSERT_TRUE(wait_until([&] { return f.received.size() >= 2; }));
  EXPECT_TRUE(sent.get().has_value());
  EXPECT_EQ(f.received, answer);
  EXPECT_FALSE(f.reset);
}

TEST_F(TcpStackTest, AnAbortedSendLeavesTheConnectionWritable) {
  Flow& f = add_flow("10.0.0.9", 46100, "203.0.113.51", 80);
  const auto id = connect(f);
  ASSERT_NE(id, 0u);
  auto_ack_ = false;  // the client takes nothing: the first send waits for room
  auto strand = boost::asio::make_strand(io_);
  boost::asio::cancellation_signal cancel;
  const Bytes big(2 * TCP_SND_BUF, 'b');
  auto first = boost::asio::co_spawn(strand, stack_->send(id, big),
                                     boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  wait_until([] { return false; }, 50ms);
  ASSERT_EQ(first.wait_for(0s), std::future_status::timeout);
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_ANY_THROW(first.get());

  // The client starts taking data again: a later send goes through.
  auto_ack_ = true;
  const Bytes more = text("after the abort");
  auto second = boost::asio::co_spawn(io_, stack_->send(id, more), boost::asio::use_future);
  std::uint32_t acknowledged = 0;
  ASSERT_TRUE(wait_until([&] {
    if (f.rcv_nxt != acknowledged) {
      acknowledged = f.rcv_nxt;
      inbound(f, ACK);
    }
    return second.wait_for(0s) == std::future_status::ready;
  }, 60s));
  EXPECT_TRUE(second.get().has_value());
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// lwIP fills up the last segment it has queued and not sent when more is written, which holds only
// while no queued segment is larger than the size it cuts new ones at: half the largest window the
// client announced, at most the MSS. Neither an MSS option after the SYN nor a small first window
// after a write lowers that size below a segment already queued (either ended the process on one
// of lwIP's assertions at the next write); the connection goes on.
TEST_F(TcpStackTest, NoLaterSegmentShrinksTheSizeQueuedSegmentsWereCutAt) {
  HeldClock held;
  stack_.reset();
  make_stack(0, true);
  struct Case {
    const char* name;
    const char* src;
    std::uint16_t first_window;  // of the client's SYN and ACK
    Bytes options;               // of the client's segment after the first write
    std::uint16_t window;        // of that segment
    bool time_out;               // the first write's segment is sent again before the second write
  };
  const Case cases[] = {
      // The option would lower the MSS to 536, and a retransmission time-out puts the first write's
      // segment back among the unsent ones.
      {"an MSS option after the SYN", "10.0.0.12", 65535, testing::syn_options(536), 65535, true},
      // The first write's segment waits for room, cut at the MSS for want of a window; the first
      // window announced is 128 bytes.
      {"a small first window", "10.0.0.13", 0, {}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow& f = add_flow(c.src, 46400, "203.0.113.54", 443);
    f.syn_options = testing::syn_options(1460, 7);
    f.window_shift = TCP_RCV_SCALE;
    f.window = c.first_window;
    const auto id = connect(f);
    ASSERT_NE(id, 0u);
    auto_ack_ = false;  // the client acknowledges only what the test has it acknowledge
    const Bytes first = pattern(4096, 1);
    const Bytes second = pattern(4096, 2);
    const std::uint32_t acked = f.rcv_nxt;
    proxy_send(id, first);
    inbound_ack(f, acked, c.window, c.options);
    if (c.time_out) {
      // What the case is about needs the time-out: without it, the rest passes whatever lwIP does.
      EXPECT_TRUE(pass_time_until_resent(f)) << "the first write was not sent again within 30 s of lwIP's time";
    } else {
      pass_time(8);
    }
    proxy_send(id, second);

    // The client opens its window and takes everything.
    auto_ack_ = true;
    f.window = 65535;
    inbound(f, ACK);
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    ASSERT_TRUE(wait_until([&] { return f.received.size() >= all.size(); })) << f.received.size();
    EXPECT_EQ(f.received, all);
    EXPECT_FALSE(f.reset);
  }
}

// lwIP's persist timer runs while what it has to send does not fit the client's window and nothing
// is in flight. An acknowledgement that leaves nothing to send stops it, whether the segment it
// held back had been sent before a retransmission time-out or its probe carried it whole (it
// ticked on, and ended the process on one of lwIP's assertions); the connection goes on.
TEST_F(TcpStackTest, ThePersistTimerStopsWhenAnAcknowledgementLeavesNothingToSend) {
  HeldClock held;
  stack_.reset();
  make_stack(0, true);
  struct Case {
    const char* name;
    const char* src;
    std::size_t first;          // the first write, sent at once
    std::uint32_t unacknowledged;  // of it, when the client closes its window
    std::size_t held;           // the write after that, held back
    bool time_out;              // the first write's segment is sent again (a probe carries its first byte)
  };
  const Case cases[] = {
      // A retransmission time-out puts the first write's segment back among the unsent ones.
      {"sent before a time-out", "10.0.0.14", 4096, 1, 0, true},
      // The persist timer's probe carries the one byte held back.
      {"carried by a probe", "10.0.0.15", 1, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow& f = add_flow(c.src, 46500, "203.0.113.55", 443);
    f.syn_options = testing::syn_options(1460, 7);
    f.window_shift = TCP_RCV_SCALE;
    const auto id = connect(f);
    ASSERT_NE(id, 0u);
    auto_ack_ = false;  // the client acknowledges only what the test has it acknowledge
    Bytes all = pattern(c.first, 3);
    proxy_send(id, all);
    inbound_ack(f, f.rcv_nxt - c.unacknowledged, 0);
    const Bytes held_back = pattern(c.held, 4);
    if (!held_back.empty()) proxy_send(id, held_back);
    all.insert(all.end(), held_back.begin(), held_back.end());
    if (c.time_out) {
      // What the case is about needs the time-out: without it, the rest passes whatever lwIP does.
      EXPECT_TRUE(pass_time_until_resent(f)) << "the first write was not sent again within 30 s of lwIP's time";
    } else {
      pass_time(8);
    }
    ASSERT_EQ(f.received, all);
    // Everything is acknowledged, the window still closed; time passes.
    inbound_ack(f, f.rcv_nxt, 0);
    pass_time(8);

    // A later write, and the client opens its window.
    const Bytes later = pattern(4096, 5);
    proxy_send(id, later);
    all.insert(all.end(), later.begin(), later.end());
    auto_ack_ = true;
    inbound(f, ACK);
    ASSERT_TRUE(wait_until([&] { return f.received.size() >= all.size(); })) << f.received.size();
    EXPECT_EQ(f.received, all);
    EXPECT_FALSE(f.reset);
  }
}

TEST_F(TcpStackTest, BytesReachTheProxyInOrderAndTheWindowStaysClosedWhileItsChannelIsFull) {
  auto_proxy_ = false;
  constexpr std::size_t kMessage = 16384;
  stack_.reset();
  make_stack(kMessage);
  Flow& f = add_flow("10.0.0.10", 46200, "203.0.113.52", 443);
  f.syn_options = testing::syn_options(1460, 0);
  f.window_shift = TCP_RCV_SCALE;
  const auto id = connect(f);
  ASSERT_NE(id, 0u);
  auto [tx, rx] = rt::channel<Bytes>(2);  // the proxy takes nothing for now
  stack_->register_direct_sender(id, tx);
  senders_[id] = tx;

  // The client fills the window: lwIP takes no more than its window beyond what the channel took
  // (two messages); the buffer that waits for room in the channel keeps the window closed.
  Bytes sent;
  fill_window(f, sent, kMessage, 4 * TCP_WND);
  const std::size_t accepted = sent.size();
  EXPECT_GE(accepted, static_cast<std::size_t>(TCP_WND));

  // The proxy takes one buffer: the window reopens by the buffer that was waiting for room, and
  // the client hears of it without having to probe.
  const auto closed_edge = f.right_edge;
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(wait_until([&] { return f.right_edge != closed_edge; }));

  // The proxy now takes everything while the client sends the rest.
  std::vector<Bytes> messages{*first};
  Bytes got = *first;
  auto take = [&] {
    while (auto b = rx.try_recv()) {
      got.insert(got.end(), b->begin(), b->end());
      messages.push_back(std::move(*b));
    }
  };
  constexpr std::size_t kTotal = 600000;
  ASSERT_TRUE(wait_until([&] {
    take();
    if (sent.size() < kTotal) fill_window(f, sent, kMessage, kTotal);
    take();
    return got.size() >= kTotal;
  }, 60s));
  ASSERT_GE(messages.size(), 2u);
  EXPECT_LE(accepted, messages[0].size() + messages[1].size() + TCP_WND);
  EXPECT_EQ(got, sent);
  for (const auto& m : messages) EXPECT_LE(m.size(), kMessage);
}

// Whether the stack's wait handle is readable now.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST_F(TcpStackTest, TheWaitHandleWakesTheLoopForOutputAndEventsMadeElsewhere) {
  auto_proxy_ = false;
  const int handle = stack_->wait_handle();
  Flow& f = add_flow("10.0.0.11", 46300, "203.0.113.53", 443);
  inbound(f, SYN);
  ASSERT_TRUE(wait_until([&] { return f.established && !new_connections_.empty(); }));
  const auto id = new_connections_.back().conn_id;
  start_proxy(id);
  pump();
  EXPECT_FALSE(readable(handle)) << "nothing left to take";

  // A proxy's send on a worker thread: the handle wakes the loop for its segments.
  const Bytes answer = text("from a worker");
  auto sent = boost::asio::co_spawn(io_, stack_->send(id, answer), boost::asio::use_future);
  pollfd p{handle, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  ASSERT_TRUE(wait_until([&] { return f.received.size() >= answer.size(); }));
  EXPECT_EQ(f.received, answer);
  EXPECT_TRUE(sent.get().has_value());

  // A loop that writes the output from a thread of its own: packets handed in on the reading
  // thread do not keep the writer from being woken.
  std::thread([&] { pump(); }).join();
  EXPECT_FALSE(readable(handle));
  inbound(f, ACK);  // a duplicate acknowledgement: no output
  const Bytes second = text(" and again");
  auto resent = boost::asio::co_spawn(io_, stack_->send(id, second), boost::asio::use_future);
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  EXPECT_TRUE(resent.get().has_value());
  std::thread([&] { pump(); }).join();
  ASSERT_TRUE(wait_until([&] { return f.received.size() >= answer.size() + second.size(); }));

  // The client's FIN: the connection's reader ends on a worker and queues its Closed event.
  inbound(f, ACK | FIN);
  for (auto& packet : stack_->get_outbound_packets()) deliver(packet);
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  ASSERT_TRUE(wait_until([&] { return !closed_.empty(); }));
  pump();
  EXPECT_FALSE(readable(handle));
}

TEST_F(TcpStackTest, DownloadsGoOnWhileManyClientsStopReading) {
  // More stalled connections, each with a full send buffer, than the shared budget holds even with
  // every connection's guaranteed share.
  const int stalled = static_cast<int>(lwip::send_budget().ceiling / TCP_SND_BUF) + 3;
  std::vector<std::uint32_t> ids;
  std::vector<std::future<std::expected<void, TcpStackError>>> stuck;
  const Bytes block(TCP_SND_BUF, 's');
  for (int i = 0; i < stalled; ++i) {
    Flow& f = add_flow("10.0.4.1", static_cast<std::uint16_t>(47000 + i), "198.51.100.60", 443);
    // Small segments: lwIP's pool of queued segments runs out before the bytes do.
    f.syn_options = testing::syn_options(536);
    const auto id = connect(f);
    ASSERT_NE(id, 0u);
    f.silent = true;  // its app stopped reading: nothing is acknowledged any more
    ids.push_back(id);
    stuck.push_back(boost::asio::co_spawn(io_, stack_->send(id, block), boost::asio::use_future));
  }
  // The stalled connections take what the shared budget gives them (the download below must go
  // through however much of it they have taken: this only gives them the time to take it).
  wait_until([&] {
    const auto b = lwip::send_budget();
    return b.queued >= b.limit || b.segments >= b.segment_limit;
  }, 5s);
  const auto budget = lwip::send_budget();
  EXPECT_LE(budget.queued, budget.ceiling);
  EXPECT_LE(budget.segments, budget.segment_ceiling);

  // Another client's download still goes through.
  Flow& h = add_flow("10.0.4.2", 48000, "198.51.100.61", 80);
  h.syn_options = testing::syn_options(1460);
  const auto id = connect(h);
  ASSERT_NE(id, 0u);
  Bytes body(1 << 20);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 13 + 5);
  auto download = boost::asio::co_spawn(io_, stack_->send(id, body), boost::asio::use_future);
  ASSERT_TRUE(wait_until([&] { return h.received.size() >= body.size(); }, 60s)) << h.received.size();
  EXPECT_EQ(h.received, body);
  ASSERT_EQ(download.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(download.get().has_value());
  EXPECT_LE(lwip::send_budget().queued, budget.ceiling);

  // Closing the stalled connections ends their waiting sends.
  for (auto i : ids) stack_->close_connection(i);
  for (auto& s : stuck) ASSERT_EQ(s.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace tarvelo::tun

namespace tarvelo::tun {
namespace {

TEST(TcpStackOnRuntime, CreatedOnTheCallingThreadsRuntimeOnly) {
  EXPECT_FALSE(TunTcpStack::create(boost::asio::ip::make_address("198.18.0.1"), 1500, 0, 0).has_value());
  auto runtime = rt::Runtime::create({.worker_threads = 2}).value();
  const bool ok = runtime->block_on([]() -> boost::asio::awaitable<bool> {
    auto stack = TunTcpStack::create(boost::asio::ip::make_address("198.18.0.1"), 1500, 0, 0);
    co_return stack.has_value();
  });
  EXPECT_TRUE(ok);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (TunTcpStack::live_tasks() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(TunTcpStack::live_tasks(), 0);
}

}  // namespace
}  // namespace tarvelo::tun

// Throughput of TCP flows from a network namespace through a real TUN device and the stack adapter
// to a local sink, against the same transfer over a plain veth pair, measured in the same run.
// Reports each path's rate, the ratio, and CPU time (user + system, whole process) per gigabyte.
//
//   lwip_tun_throughput [megabytes per run, default 512]      (root)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netns/netns.hpp"
#include "tun/tcp_nat.hpp"
#include "rt/channel.hpp"
#include "tun/tcp_stack.hpp"

namespace {

using namespace std::chrono_literals;
using tarvelo::testing::Netns;
using tarvelo::testing::sh;
using Bytes = std::vector<std::uint8_t>;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double seconds = 0;
  double cpu = 0;
  std::size_t bytes = 0;
  bool ok = true;
};

// `flows` clients in `ns`, each sending its share of `total` bytes to ip:port and waiting for the
// sink's end of stream.
// With `port_per_flow` each flow goes to its own port (port + flow number).
Result run_clients(const Netns& ns, const char* ip, std::uint16_t port, int flows, std::size_t total,
                   bool port_per_flow) {
  const std::size_t share = total / static_cast<std::size_t>(flows);
  std::atomic<bool> ok{true};
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < flows; ++i) {
    threads.emplace_back([&, i] {
      if (!ns.enter()) return void(ok = false);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port + (port_per_flow ? i : 0)));
      inet_pton(AF_INET, ip, &a.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return void(ok = false);
      }
      std::vector<char> buf(256 * 1024, 'x');
      std::size_t left = share;
      while (left > 0) {
        const ssize_t n = send(fd, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
        if (n <= 0) {
          ok = false;
          break;
        }
        left -= static_cast<std::size_t>(n);
      }
      shutdown(fd, SHUT_WR);
      char c;
      while (recv(fd, &c, 1, 0) > 0) {
      }
      close(fd);
    });
  }
  for (auto& t : threads) t.join();
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpu_seconds() - cpu0;
  r.bytes = share * static_cast<std::size_t>(flows);
  r.ok = ok;
  return r;
}

// The plain path: clients in one namespace, a discarding server in another, a veth pair between.
Result run_veth(int flows, std::size_t total) {
  Netns a("tvl-bench-a"), b("tvl-bench-b");
  const std::string na = "ip -n " + a.name() + " ", nb = "ip -n " + b.name() + " ";
  sh(na + "link add vb0 type veth peer name vb1 netns " + b.name());
  sh(na + "addr add 10.200.0.1/24 dev vb0");
  sh(nb + "addr add 10.200.0.2/24 dev vb1");
  sh(na + "link set vb0 up");
  sh(nb + "link set vb1 up");
  for (const auto* n : {&a, &b}) {
    sh("ip netns exec " + n->name() + " sh -c 'echo cubic > /proc/sys/net/ipv4/tcp_congestion_control'");
  }
  std::atomic<int> listen_fd{-1};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    if (!b.enter()) return;
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5001);
    inet_pton(AF_INET, "10.200.0.2", &addr.sin_addr);
    bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(lfd, 128);
    listen_fd = lfd;
    std::vector<std::thread> conns;
    while (!stop) {
      pollfd p{lfd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      conns.emplace_back([fd] {
        std::vector<char> buf(256 * 1024);
        while (recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
        close(fd);
      });
    }
    for (auto& t : conns) t.join();
    close(lfd);
  });
  while (listen_fd < 0) std::this_thread::sleep_for(1ms);
  Result r = run_clients(a, "10.200.0.2", 5001, flows, total, false);
  stop = true;
  server.join();
  return r;
}

// The stack path: clients in a namespace whose routes lead into a TUN device read by a packet loop
// that drives the stack adapter; every flow's bytes go to a discarding proxy.
Result run_tun(int flows, std::size_t total) {
  Netns ns("tvl-bench-tun");
  const int tun = ns.open_tun("tvl0");
  const std::string n = "ip -n " + ns.name() + " ";
  sh(n + "link set tvl0 up mtu 1500");
  if (const char* q = std::getenv("TVL_BENCH_TXQUEUELEN")) sh(n + "link set tvl0 txqueuelen " + q);
  sh(n + "addr add 198.18.0.1/15 dev tvl0");
  sh(n + "route add 203.0.113.0/24 dev tvl0");
  sh("ip netns exec " + ns.name() + " sh -c 'echo cubic > /proc/sys/net/ipv4/tcp_congestion_control'");

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  auto stack = *tarvelo::tun::TunTcpStack::create(io.get_executor(), boost::asio::ip::make_address("198.18.0.1"),
                                                   1500, 0, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> live{0};
  std::thread loop([&] {
    std::map<std::uint32_t, tarvelo::tun::ProxyDataSender> senders;
    Bytes buf(2048);
    auto flush = [&] {
      for (auto& p : stack->get_outbound_packets()) (void)!write(tun, p.data(), p.size());
    };
    while (!stop) {
      for (auto& e : stack->take_events()) {
        if (auto* nc = std::get_if<tarvelo::tun::TcpStackEvent::NewConnection>(&e.value)) {
          auto [tx, rx] = tarvelo::rt::channel<Bytes>(4096);
          stack->register_direct_sender(nc->conn_id, tx);
          senders[nc->conn_id] = tx;
          live++;
          boost::asio::co_spawn(
              io,
              [](std::shared_ptr<tarvelo::tun::TunTcpStack> st, tarvelo::rt::Receiver<Bytes> rx, std::uint32_t id,
                 std::atomic<int>* live) -> boost::asio::awaitable<void> {
                while (co_await rx.recv()) {
                }
                st->close_connection(id);
                st.reset();
                (*live)--;
              }(stack, std::move(rx), nc->conn_id, &live),
              boost::asio::detached);
        } else if (auto* c = std::get_if<tarvelo::tun::TcpStackEvent::Closed>(&e.value)) {
          senders.erase(c->conn_id);
        }
      }
      flush();
      stack->sweep_deferred_nat();
      pollfd p{tun, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      for (int i = 0; i < 256; ++i) {
        const ssize_t got = read(tun, buf.data(), buf.size());
        if (got <= 0) break;
        const std::span<const std::uint8_t> packet(buf.data(), static_cast<std::size_t>(got));
        auto v = tarvelo::tun::parse_ipv4_tcp(packet);
        if (!v || (buf[0] >> 4) != 4) continue;
        tarvelo::tun::SocketAddr src{boost::asio::ip::address_v4(v->src), v->sport};
        tarvelo::tun::SocketAddr dst{boost::asio::ip::address_v4(v->dst), v->dport};
        if (stack->accept_connection(src, dst)) stack->process_inbound(packet);
      }
      flush();
    }
  });
  Result r = run_clients(ns, "203.0.113.10", 443, flows, total, true);
  if (std::getenv("TVL_BENCH_VERBOSE") != nullptr) {
    std::system(("ip -n " + ns.name() + " -s link show tvl0 >&2; ip netns exec " + ns.name() +
                 " nstat -az TcpRetransSegs TcpExtTCPTimeouts >&2").c_str());
  }
  while (live > 0) std::this_thread::sleep_for(1ms);
  stop = true;
  loop.join();
  stack.reset();
  work.reset();
  for (auto& t : workers) t.join();
  close(tun);
  return r;
}

void report(const char* name, const Result& tun, const Result& veth) {
  auto gbps = [](const Result& r) { return r.bytes * 8 / r.seconds / 1e9; };
  auto cpu_per_gb = [](const Result& r) { return r.cpu / (r.bytes / 1e9); };
  std::printf("%-10s  tun+stack %7.3f Gbit/s  %6.2f CPU s/GB%s | veth %7.3f Gbit/s  %6.2f CPU s/GB | ratio %.3f\n",
              name, gbps(tun), cpu_per_gb(tun), tun.ok ? "" : " (errors)", gbps(veth), cpu_per_gb(veth),
              gbps(tun) / gbps(veth));
}

}  // namespace

int main(int argc, char** argv) {
  if (getuid() != 0) {
    std::fprintf(stderr, "needs root (network namespaces, TUN)\n");
    return 1;
  }
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const std::size_t total = megabytes * 1024 * 1024;
  for (int flows : {1, 64}) {
    const Result veth = run_veth(flows, total);
    const Result tun = run_tun(flows, total);
    report(flows == 1 ? "1 flow" : "64 flows", tun, veth);
  }
  return 0;
}

// Throughput of TCP flows between a network namespace and the stack adapter behind a real TUN
// device, against the same transfers over a plain veth pair between two namespaces, measured in the
// same run. Uploads go from clients in the namespace to a discarding proxy; downloads from a proxy
// that sends through the stack to clients that read until the end of stream.
//
// Each line reports the rate of both paths and their ratio, CPU time (user + system, whole process)
// per gigabyte, the slowest flow's rate against the median flow's, the kernel's retransmitted
// segments and retransmission time-outs of the sending namespace, and packets the TUN device
// dropped. The kernel's congestion control is set on every socket (TCP_CONGESTION) and read back;
// the line names the algorithm that was in force. lwIP sends with its own congestion control.
//
//   lwip_tun_throughput [--mb N] [--runs N] [--flows 1,16,64] [--dir up,down] [--mtu N]
//                       [--txqueuelen N] [--cc NAME] [--workers N]                    (root)
//   lwip_tun_throughput --idle N [--mtu N]   CPU of an idle stack, without and with N idle flows,
//                                            and the memory each idle flow holds

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netns/netns.hpp"
#include "rt/channel.hpp"
#include "tun/tcp_nat.hpp"
#include "tun/tcp_stack.hpp"

namespace {

using namespace std::chrono_literals;
using tarvelo::testing::Netns;
using tarvelo::testing::sh;
using Bytes = std::vector<std::uint8_t>;

struct Options {
  std::size_t megabytes = 512;
  int runs = 3;
  std::vector<int> flows{1, 16, 64};
  std::vector<std::string> dirs{"up", "down"};
  unsigned mtu = 1500;
  unsigned txqueuelen = 0;  // 0: the device's default
  std::string cc = "cubic";
  int workers = 2;
  int idle_flows = 0;  // > 0: measure an idle stack instead
  bool writer = false;  // the adapter's output written by a thread of its own
};

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// A counter of /proc/net/snmp ("Tcp", "RetransSegs") or /proc/net/netstat ("TcpExt", "TCPTimeouts")
// inside a namespace: the header line names the fields, the next line holds the values.
long proc_counter(const Netns& ns, const char* file, const std::string& group, const std::string& field) {
  std::istringstream in(capture("ip netns exec " + ns.name() + " cat " + file));
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind(group + ":", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == field) return std::atol(value.c_str());
    }
  }
  return 0;
}

struct KernelCounters {
  long retrans = 0;
  long timeouts = 0;
  long tun_drops = 0;
};

KernelCounters counters(const Netns& ns, const char* tun) {
  KernelCounters c;
  c.retrans = proc_counter(ns, "/proc/net/snmp", "Tcp", "RetransSegs");
  c.timeouts = proc_counter(ns, "/proc/net/netstat", "TcpExt", "TCPTimeouts");
  if (tun != nullptr) {
    c.tun_drops = std::atol(
        capture("ip netns exec " + ns.name() + " cat /sys/class/net/" + tun + "/statistics/tx_dropped").c_str());
  }
  return c;
}

// Sets the congestion control on a socket and returns the one in force.
std::string set_cc(int fd, const std::string& want) {
  (void)setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, want.data(), static_cast<socklen_t>(want.size()));
  char name[32] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

struct Result {
  double seconds = 0;
  double cpu = 0;
  std::size_t bytes = 0;
  std::vector<double> flow_seconds;
  std::set<std::string> cc;
  KernelCounters kernel;
  bool ok = true;
  double gbps() const { return seconds > 0 ? bytes * 8 / seconds / 1e9 : 0; }
};

// `flows` clients in `ns`, each moving `share` bytes with ip:port (port + flow number with
// `port_per_flow`): uploads send and then wait for the peer's end of stream; downloads read until
// it.
Result run_clients(const Netns& ns, const char* ip, std::uint16_t port, int flows, std::size_t share, bool upload,
                   bool port_per_flow, const std::string& cc) {
  std::atomic<bool> ok{true};
  std::mutex mu;
  Result r;
  r.flow_seconds.resize(static_cast<std::size_t>(flows));
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < flows; ++i) {
    threads.emplace_back([&, i] {
      if (!ns.enter()) return void(ok = false);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      const std::string used = set_cc(fd, cc);
      {
        std::lock_guard lock(mu);
        r.cc.insert(used);
      }
      timeval tv{60, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port + (port_per_flow ? i : 0)));
      inet_pton(AF_INET, ip, &a.sin_addr);
      const auto f0 = std::chrono::steady_clock::now();
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return void(ok = false);
      }
      std::vector<char> buf(256 * 1024, 'x');
      if (upload) {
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
        while (recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
      } else {
        std::size_t got = 0;
        for (;;) {
          const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        if (got != share) ok = false;
      }
      r.flow_seconds[static_cast<std::size_t>(i)] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
      close(fd);
    });
  }
  for (auto& t : threads) t.join();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpu_seconds() - cpu0;
  r.bytes = share * static_cast<std::size_t>(flows);
  r.ok = ok;
  return r;
}

// The plain path: clients in one namespace, a server in another (discarding uploads, sending
// `share` bytes and closing on downloads), a veth pair between.
Result run_veth(const Options& o, int flows, std::size_t share, bool upload) {
  Netns a("tvl-bench-a"), b("tvl-bench-b");
  const std::string na = "ip -n " + a.name() + " ", nb = "ip -n " + b.name() + " ";
  sh(na + "link add vb0 type veth peer name vb1 netns " + b.name());
  sh(na + "addr add 10.200.0.1/24 dev vb0");
  sh(nb + "addr add 10.200.0.2/24 dev vb1");
  sh(na + "link set vb0 up");
  sh(nb + "link set vb1 up");
  std::atomic<int> listen_fd{-1};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<std::string> server_cc;
  std::thread server([&] {
    if (!b.enter()) return void(listen_fd = -2);
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5001);
    inet_pton(AF_INET, "10.200.0.2", &addr.sin_addr);
    bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(lfd, 256);
    listen_fd = lfd;
    std::vector<std::thread> conns;
    while (!stop) {
      pollfd p{lfd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      const std::string used = set_cc(fd, o.cc);
      {
        std::lock_guard lock(mu);
        server_cc.insert(used);
      }
      conns.emplace_back([fd, upload, share] {
        std::vector<char> buf(256 * 1024, 'y');
        if (upload) {
          while (recv(fd, buf.data(), buf.size(), 0) > 0) {
          }
        } else {
          std::size_t left = share;
          while (left > 0) {
            const ssize_t n = send(fd, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= static_cast<std::size_t>(n);
          }
        }
        close(fd);
      });
    }
    for (auto& t : conns) t.join();
    close(lfd);
  });
  while (listen_fd == -1) std::this_thread::sleep_for(1ms);
  const Netns& sender = upload ? a : b;
  const KernelCounters k0 = counters(sender, nullptr);
  Result r = run_clients(a, "10.200.0.2", 5001, flows, share, upload, false, o.cc);
  const KernelCounters k1 = counters(sender, nullptr);
  stop = true;
  server.join();
  if (!upload) r.cc = server_cc;
  r.kernel = {k1.retrans - k0.retrans, k1.timeouts - k0.timeouts, 0};
  return r;
}

// A namespace whose routes lead into a TUN device at the adapter's settings, worker threads, and
// the stack adapter on them; torn down in that order's reverse.
struct TunSetup {
  TunSetup(const Options& o, const char* name) : ns(name), tun(ns.open_tun("tvl0")) {
    const std::string n = "ip -n " + ns.name() + " ";
    sh(n + "link set tvl0 up mtu " + std::to_string(o.mtu));
    if (o.txqueuelen != 0) sh(n + "link set tvl0 txqueuelen " + std::to_string(o.txqueuelen));
    sh(n + "addr add 198.18.0.1/15 dev tvl0");
    sh(n + "route add 203.0.113.0/24 dev tvl0");
    for (int i = 0; i < o.workers; ++i) workers.emplace_back([this] { io.run(); });
    stack = *tarvelo::tun::TunTcpStack::create(io.get_executor(), boost::asio::ip::make_address("198.18.0.1"), o.mtu,
                                                0, 0);
  }
  ~TunSetup() {
    stack.reset();
    work.reset();
    for (auto& t : workers) t.join();
    close(tun);
  }
  Netns ns;
  int tun;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  std::shared_ptr<tarvelo::tun::TunTcpStack> stack;
};

// Reads what waits on the TUN device (up to 256 packets) and hands every IPv4 TCP packet to the
// stack, as the packet loop does.
void feed_from_tun(int tun, Bytes& buf, tarvelo::tun::TunTcpStack& stack) {
  for (int i = 0; i < 256; ++i) {
    const ssize_t got = read(tun, buf.data(), buf.size());
    if (got <= 0) break;
    const std::span<const std::uint8_t> packet(buf.data(), static_cast<std::size_t>(got));
    auto v = tarvelo::tun::parse_ipv4_tcp(packet);
    if (!v || (buf[0] >> 4) != 4) continue;
    const tarvelo::tun::SocketAddr src{boost::asio::ip::address_v4(v->src), v->sport};
    const tarvelo::tun::SocketAddr dst{boost::asio::ip::address_v4(v->dst), v->dport};
    if (stack.accept_connection(src, dst)) stack.process_inbound(packet);
  }
}

// The stack path: clients in a namespace whose routes lead into a TUN device read by a packet loop
// that drives the stack adapter; each flow's proxy discards (uploads) or sends `share` bytes
// through the stack and closes (downloads).
Result run_tun(const Options& o, int flows, std::size_t share, bool upload) {
  TunSetup setup(o, "tvl-bench-tun");
  const Netns& ns = setup.ns;
  const int tun = setup.tun;
  boost::asio::io_context& io = setup.io;
  auto& stack = setup.stack;
  const Bytes payload(64 * 1024, 'z');
  std::atomic<bool> stop{false};
  std::atomic<int> live{0};
  std::mutex events_mu;  // with a writer thread, events and output are taken there
  std::thread writer;
  std::thread loop([&] {
    std::map<std::uint32_t, tarvelo::tun::ProxyDataSender> senders;
    Bytes buf(65536);
    auto flush = [&] {
      for (;;) {
        auto batch = stack->get_outbound_packets();
        for (auto& p : batch) (void)!write(tun, p.data(), p.size());
        if (batch.size() < tarvelo::tun::TunTcpStack::kMaxOutboundBatch) break;
      }
    };
    auto events = [&] {
      for (auto& e : stack->take_events()) {
        if (auto* nc = std::get_if<tarvelo::tun::TcpStackEvent::NewConnection>(&e.value)) {
          auto [tx, rx] = tarvelo::rt::channel<Bytes>(4096);
          stack->register_direct_sender(nc->conn_id, tx);
          senders[nc->conn_id] = tx;
          live++;
          boost::asio::co_spawn(
              io,
              [](std::shared_ptr<tarvelo::tun::TunTcpStack> st, tarvelo::rt::Receiver<Bytes> rx, std::uint32_t id,
                 std::atomic<int>* live, bool upload, std::size_t share,
                 const Bytes* payload) -> boost::asio::awaitable<void> {
                if (upload) {
                  while (co_await rx.recv()) {
                  }
                } else {
                  std::size_t left = share;
                  while (left > 0) {
                    const std::size_t k = std::min(left, payload->size());
                    if (!co_await st->send(id, std::span(payload->data(), k))) break;
                    left -= k;
                  }
                }
                st->close_connection(id);
                st.reset();
                (*live)--;
              }(stack, std::move(rx), nc->conn_id, &live, upload, share, &payload),
              boost::asio::detached);
        } else if (auto* c = std::get_if<tarvelo::tun::TcpStackEvent::Closed>(&e.value)) {
          senders.erase(c->conn_id);
        }
      }
    };
    if (o.writer) {
      writer = std::thread([&] {
        while (!stop) {
          events();
          flush();
          pollfd p{stack->wait_handle(), POLLIN, 0};
          poll(&p, 1, 100);
        }
      });
    }
    while (!stop) {
      if (!o.writer) {
        events();
        flush();
      }
      stack->sweep_deferred_nat();
      // Wait for the TUN device or for output and events made on other threads.
      pollfd p[2] = {{tun, POLLIN, 0}, {o.writer ? -1 : stack->wait_handle(), POLLIN, 0}};
      if (poll(p, 2, 100) <= 0 || !(p[0].revents & POLLIN)) continue;
      feed_from_tun(tun, buf, *stack);
      if (!o.writer) flush();
    }
    if (writer.joinable()) writer.join();
  });
  const KernelCounters k0 = counters(ns, "tvl0");
  Result r = run_clients(ns, "203.0.113.10", 443, flows, share, upload, true, o.cc);
  const KernelCounters k1 = counters(ns, "tvl0");
  r.kernel = {k1.retrans - k0.retrans, k1.timeouts - k0.timeouts, k1.tun_drops - k0.tun_drops};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (live > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  stop = true;
  loop.join();
  if (!upload) r.cc = {"lwip"};
  return r;
}

long rss_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// An idle stack: CPU time of the whole process over `seconds` with no flow and with `flows` open
// but idle connections, and the memory each idle connection holds (growth of the resident set).
void run_idle(const Options& o, int flows, int seconds) {
  TunSetup setup(o, "tvl-bench-idle");
  const Netns& ns = setup.ns;
  const int tun = setup.tun;
  auto& stack = setup.stack;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread loop([&] {
    std::map<std::uint32_t, tarvelo::tun::ProxyDataSender> senders;
    std::map<std::uint32_t, tarvelo::rt::Receiver<Bytes>> receivers;
    Bytes buf(65536);
    while (!stop) {
      for (auto& e : stack->take_events()) {
        if (auto* nc = std::get_if<tarvelo::tun::TcpStackEvent::NewConnection>(&e.value)) {
          auto [tx, rx] = tarvelo::rt::channel<Bytes>(4);
          stack->register_direct_sender(nc->conn_id, tx);
          senders[nc->conn_id] = tx;
          receivers[nc->conn_id] = std::move(rx);
          accepted++;
        }
      }
      for (auto& p : stack->get_outbound_packets()) (void)!write(tun, p.data(), p.size());
      stack->sweep_deferred_nat();
      pollfd p[2] = {{tun, POLLIN, 0}, {stack->wait_handle(), POLLIN, 0}};
      if (poll(p, 2, 1000) <= 0 || !(p[0].revents & POLLIN)) continue;
      feed_from_tun(tun, buf, *stack);
    }
    for (auto& [id, tx] : senders) stack->close_connection(id);
  });
  auto idle_cpu_ms = [&] {
    const double c0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return (cpu_seconds() - c0) * 1000;
  };
  std::this_thread::sleep_for(200ms);
  const double cpu_empty = idle_cpu_ms();
  const long rss0 = rss_kib();
  std::vector<int> fds;
  std::thread opener([&] {
    if (!ns.enter()) return;
    for (int i = 0; i < flows; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(1000 + i));
      inet_pton(AF_INET, "203.0.113.10", &a.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fds.push_back(fd);
    }
  });
  opener.join();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (accepted < static_cast<int>(fds.size()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(500ms);
  const long rss1 = rss_kib();
  const double cpu_flows = idle_cpu_ms();
  std::printf("idle, adapter MTU %u: no flow %.1f ms CPU in %d s; %zu idle flows %.1f ms CPU in %d s, %.1f KiB "
              "resident each\n",
              o.mtu, cpu_empty, seconds, fds.size(), cpu_flows, seconds,
              fds.empty() ? 0.0 : static_cast<double>(rss1 - rss0) / static_cast<double>(fds.size()));
  for (int fd : fds) close(fd);
  stop = true;
  loop.join();
}

std::string join(const std::set<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : "+") + x;
  return out;
}

// The slowest flow's rate against the median flow's rate (every flow moves the same share, so a
// rate is the share over the flow's time); 1 when all flows are alike, near 0 when one starves.
double slowest_to_median(const Result& r) {
  if (r.flow_seconds.empty()) return 0;
  std::vector<double> t = r.flow_seconds;
  std::sort(t.begin(), t.end());
  return t.back() > 0 ? t[t.size() / 2] / t.back() : 0;
}

void report(const std::string& dir, int flows, int run, const Result& tun, const Result& veth) {
  auto cpu_per_gb = [](const Result& r) { return r.cpu / (r.bytes / 1e9); };
  std::printf(
      "%-4s %3d flows run %d | tun+stack %7.3f Gbit/s %6.2f CPU s/GB slowest %.2f retx %ld rto %ld drops %ld "
      "cc %s%s | veth %7.3f Gbit/s %5.2f CPU s/GB retx %ld cc %s | ratio %.3f\n",
      dir.c_str(), flows, run, tun.gbps(), cpu_per_gb(tun), slowest_to_median(tun), tun.kernel.retrans, tun.kernel.timeouts,
      tun.kernel.tun_drops, join(tun.cc).c_str(), tun.ok ? "" : " (errors)", veth.gbps(), cpu_per_gb(veth),
      veth.kernel.retrans, join(veth.cc).c_str(), tun.gbps() / veth.gbps());
  std::fflush(stdout);
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (getuid() != 0) {
    std::fprintf(stderr, "needs root (network namespaces, TUN)\n");
    return 1;
  }
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--mb") {
      o.megabytes = std::strtoul(v.c_str(), nullptr, 10);
    } else if (k == "--runs") {
      o.runs = std::atoi(v.c_str());
    } else if (k == "--flows") {
      o.flows.clear();
      for (const auto& f : split(v)) o.flows.push_back(std::atoi(f.c_str()));
    } else if (k == "--dir") {
      o.dirs = split(v);
    } else if (k == "--mtu") {
      o.mtu = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (k == "--txqueuelen") {
      o.txqueuelen = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (k == "--cc") {
      o.cc = v;
    } else if (k == "--writer") {
      o.writer = v == "1";
    } else if (k == "--idle") {
      o.idle_flows = std::atoi(v.c_str());
    } else if (k == "--workers") {
      o.workers = std::max(1, std::atoi(v.c_str()));
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.idle_flows > 0) {
    run_idle(o, o.idle_flows, 10);
    return 0;
  }
  std::printf("%zu MB per run, adapter MTU %u, txqueuelen %s, %d worker threads, congestion control asked: %s\n",
              o.megabytes, o.mtu, o.txqueuelen ? std::to_string(o.txqueuelen).c_str() : "default", o.workers,
              o.cc.c_str());
  std::map<std::pair<std::string, int>, std::vector<double>> ratios;
  for (int run = 1; run <= o.runs; ++run) {
    for (const auto& dir : o.dirs) {
      const bool upload = dir == "up";
      for (int flows : o.flows) {
        const std::size_t share = o.megabytes * 1024 * 1024 / static_cast<std::size_t>(flows);
        const Result veth = run_veth(o, flows, share, upload);
        const Result tun = run_tun(o, flows, share, upload);
        report(dir, flows, run, tun, veth);
        ratios[{dir, flows}].push_back(tun.gbps() / veth.gbps());
      }
    }
  }
  std::printf("median ratio tun+stack / veth:\n");
  for (auto& [key, v] : ratios) {
    std::sort(v.begin(), v.end());
    std::printf("  %-4s %3d flows  %.3f  (runs: %zu, range %.3f-%.3f)\n", key.first.c_str(), key.second,
                v[v.size() / 2], v.size(), v.front(), v.back());
  }
  return 0;
}

// End-to-end figures of the TUN inbound, each against a baseline measured in the same run:
//
//   tcp      one flow and 64 flows: client -> adapter -> stack -> TCP proxy -> server (a plain TCP
//            outbound over a veth pair), against the same transfers straight over the veth pair
//   smart    one flow: client -> adapter -> stack -> Corvanta outbound -> Corvanta test gateway
//            (another namespace) -> server, against wireguard-go <-> wireguard-go over that veth
//   idle     CPU of a started inbound without traffic (and with idle flows open), and its loop's
//            wake-ups per second
//   memory   bytes per idle TCP flow (resident set growth / flows), with the plain and the Corvanta
//            outbound
//
//   tun_inbound_bench [--mb N] [--repeat R] [--only tcp|smart|idle|memory]
//                     [--adapter-mtu N] [--queue N] [--offload 0|1]
//                     [--flows 1|64] [--dir up|down] [--read-buffer BYTES] [--large 0|1]            (root)
//
// Every TCP socket the benchmark owns is set to the congestion control "cubic" (TCP_CONGESTION),
// checked, and the algorithm in use is printed. Figures are noisy while the machine is busy: each
// measurement is repeated and interleaved with its baseline; ratios are taken per pair.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/outbound/manager.hpp"
#include "core/router/router_impl.hpp"
#include "corvanta/keys.hpp"
#include "corvanta/outbound.hpp"
#include "netns/netns.hpp"
#include "rt/runtime.hpp"
#include "subprocess.hpp"
#include "tun/inbound.hpp"
#include "tun/tcp_stack.hpp"
#include "tun_test/sockets.hpp"
#include "tun_test/tun_test.hpp"

namespace {

using namespace std::chrono_literals;
using tarvelo::testing::Netns;
using tarvelo::testing::sh;
namespace tun = tarvelo::tun;
namespace core = tarvelo::core;
using tarvelo::test::send_all;
using tarvelo::test::v4;

constexpr const char* kUuid = "0b7d8f7e-2c41-4f0a-8a3b-5d9e6c1f2a44";
constexpr const char* kPassword = "tun-inbound-benchmark";
constexpr const char* kClientIp = "10.88.0.1";
constexpr const char* kServerIp = "10.88.0.2";
constexpr std::uint16_t kSinkPort = 5001;
constexpr std::uint16_t kSourcePort = 5002;
constexpr std::uint16_t kIdlePort = 5003;
constexpr const char* kCongestion = "cubic";

// --- small helpers -----------------------------------------------------------------------------

// A command's output without its trailing line end.
std::string run_out(const std::string& command) {
  // Strips every trailing newline and space, so a command that prints only a line end yields an
  // empty string, which callers such as resolve treat as no answer.
  std::string out = tarvelo::test::run_out(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Whole-process CPU time, user plus system, in seconds; it covers every thread, including the
// benchmark's own client and server threads.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the runtime's and the packet loop's threads (named "tarvelo-..."), without the
// benchmark's own clients and servers.
double inbound_cpu_seconds() {
  // Unlike cpu_seconds, this sums only threads whose comm starts with "tarvelo-", reading each
  // thread's /proc stat line.
  double total = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("tarvelo-", 0) != 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name in stat sits in parentheses and may itself contain spaces, so parsing
    // restarts after the last ')' plus a space; the first token there is field 3 (state), which is
    // why i starts at 3.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 14 and 15 are utime and stime in clock ticks; they are divided by _SC_CLK_TCK below,
    // so 250 ticks at 100 ticks per second add 2.5 s.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

std::size_t rss_bytes() {
  // statm lists sizes in pages: total size, then resident pages, which are multiplied by the page
  // size to give bytes.
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Sets cubic on a TCP socket and returns the algorithm the socket then uses.
std::string set_congestion(int fd) {
  ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kCongestion, std::strlen(kCongestion));
  // 16 bytes holds the longest congestion-control name the kernel reports; if getsockopt fails the
  // buffer stays zeroed and an empty name is returned.
  char name[16] = {};
  socklen_t len = sizeof name;
  ::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len);
  return name;
}

// Guards g_cc_seen, which is updated from every client flow thread and every server connection
// thread at once.
std::mutex g_cc_mutex;
std::map<std::string, std::size_t> g_cc_seen;  // algorithm -> sockets
void note_congestion(const std::string& algorithm) {
  std::lock_guard lock(g_cc_mutex);
  ++g_cc_seen[algorithm];
}

// Segments retransmitted by the TCP sockets of the calling thread's namespace so far.
std::uint64_t retransmitted_segments() {
  // /proc/thread-self reflects the namespace of the calling thread, so callers read this from a
  // thread that has entered the namespace they want counted.
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string header, values;
  // The snmp file comes in header/value line pairs per protocol; the "Tcp:" pair is matched column
  // by column, and 0 is returned if RetransSegs never appears.
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Tcp:", 0) != 0) continue;
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value) {
      if (name == "RetransSegs") return std::stoull(value);
    }
  }
  return 0;
}

// --- servers (in the server namespace, plain threads) -----------------------------------------

class Servers {
 public:
  // Starts the sink and source listeners, each of which blocks until bound, then the idle-flow
  // holder; all threads enter the server namespace first, since namespace membership is per
  // thread.
  explicit Servers(const Netns& ns) : ns_(ns) {
    listen(kSinkPort, [](int fd) {
      // Sink: reads and discards until the peer shuts down or an error occurs, then the wrapper
      // closes the socket, which ends the client's drain loop in transfer.
      std::vector<char> buf(1 << 18);
      while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
    });
    listen(kSourcePort, [](int fd) {
      std::uint64_t size = 0;
      // Source: the first 8 bytes are the byte count as a raw native-order uint64; client and
      // server run on the same host, so the order matches.
      if (::recv(fd, &size, 8, MSG_WAITALL) != 8) return;
      std::vector<char> buf(1 << 18, 'y');
      while (size > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buf.size()));
        if (!send_all(fd, buf.data(), n)) return;
        size -= n;
      }
    });
    // Idle flows: accepted and held by one thread, no thread per connection.
    threads_.emplace_back([this] {
      if (!ns_.enter()) return;
      const int lfd = make_listener(kIdlePort);
      std::vector<int> held;
      while (!stop_) {
        pollfd p{lfd, POLLIN, 0};
        // A 20 ms poll timeout lets the loop see stop_ within about 20 ms even when no connection
        // arrives.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) held.push_back(fd);
      }
      for (int fd : held) ::close(fd);
      ::close(lfd);
    });
  }
  // Setting stop_ ends each accept loop; each listener thread then joins its connection threads,
  // so a sink connection whose peer never closes keeps this join waiting.
  ~Servers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  // SO_REUSEADDR lets a rerun bind right away; the 4096 backlog absorbs the burst of 400 idle
  // connections that bench_memory opens back to back.
  int make_listener(std::uint16_t port) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = v4("0.0.0.0", port);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 4096);
    return lfd;
  }

  // Runs an accept loop on `port` in the server namespace, with one thread per accepted connection
  // running `serve`, after which the connection is closed.
  void listen(std::uint16_t port, std::function<void(int)> serve) {
    std::atomic<bool> ready{false};
    // `ready` lives on this function's stack; the spin-wait at the end keeps it alive until the
    // thread has set it.
    threads_.emplace_back([this, port, serve, &ready] {
      if (!ns_.enter()) return;
      const int lfd = make_listener(port);
      ready = true;
      std::vector<std::thread> conns;
      while (!stop_) {
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The server side of every proxied or direct flow is set to cubic too, and its actual
        // algorithm is counted for the final report.
        note_congestion(set_congestion(fd));
        conns.emplace_back([serve, fd] {
          serve(fd);
          ::close(fd);
        });
      }
      for (auto& c : conns) c.join();
      ::close(lfd);
    });
    while (!ready) std::this_thread::sleep_for(1ms);
  }

  // Held by reference: the Netns is owned by Bed, which destroys Servers before the namespaces.
  const Netns& ns_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// --- clients (in the client namespace) ---------------------------------------------------------

struct Transfer {
  // Wall time from the common start until the last flow finished.
  double seconds = 0;
  // Whole-process CPU from cpu_seconds over the transfer, so it includes client and server threads
  // as well as the inbound.
  double cpu = 0;
  // share × flows, which can be a little less than the requested total when it does not divide
  // evenly.
  std::uint64_t bytes = 0;
  // For each flow, the time from the shared start until that flow finished, not its own duration.
  std::vector<double> flow_seconds;
  std::uint64_t retransmits = 0;
  // Cleared by any failed namespace entry, connect, send, or short download.
  bool ok = true;
  double gbps() const { return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e9 : 0; }
};

// `flows` connections to ip:port, each moving `total / flows` bytes: up (to the sink) or down
// (from the source).
Transfer transfer(const Netns& ns, const std::string& ip, bool up, int flows, std::uint64_t total) {
  // Any remainder is dropped: with flows of 64, a 1 MiB + 10 byte total gives each flow 16384
  // bytes. Every caller passes 1 or 64 flows.
  const std::uint64_t share = total / static_cast<std::uint64_t>(flows);
  Transfer r;
  r.flow_seconds.assign(static_cast<std::size_t>(flows), 0);
  std::atomic<bool> ok{true};
  std::uint64_t retrans_before = 0;
  // Runs in a short-lived thread because entering the namespace would otherwise move the caller's
  // own thread.
  std::thread([&] {
    if (ns.enter()) retrans_before = retransmitted_segments();
  }).join();
  const double cpu0 = cpu_seconds();
  // The clock starts before the threads are created, so thread start, namespace entry, and connect
  // count toward the measured time.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < flows; ++i) {
    threads.emplace_back([&, i] {
      if (!ns.enter()) return void(ok = false);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      note_congestion(set_congestion(fd));
      // 60 s send and receive timeouts keep a stalled flow from blocking the join forever; a
      // timed-out call shows up as a failure or a short count.
      timeval tv{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      auto a = v4(ip, up ? kSinkPort : kSourcePort);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return void(ok = false);
      }
      std::vector<char> buf(1 << 18, 'x');
      if (up) {
        for (std::uint64_t left = share; left > 0;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
          if (!send_all(fd, buf.data(), n)) {
            ok = false;
            break;
          }
          left -= n;
        }
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
      } else {
        // Download: sends the requested size in the source's 8-byte format, then reads until EOF;
        // any count other than share marks the run as failed.
        if (!send_all(fd, &share, 8)) ok = false;
        std::uint64_t got = 0;
        for (;;) {
          const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          got += static_cast<std::uint64_t>(n);
        }
        if (got != share) ok = false;
      }
      ::close(fd);
      r.flow_seconds[static_cast<std::size_t>(i)] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
  }
  for (auto& t : threads) t.join();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpu_seconds() - cpu0;
  r.bytes = share * static_cast<std::uint64_t>(flows);
  r.ok = ok;
  // Retransmissions are read again from the client namespace, and only the difference over this
  // transfer is kept.
  std::thread([&] {
    if (ns.enter()) r.retransmits = retransmitted_segments() - retrans_before;
  }).join();
  return r;
}

// --- the test bed ------------------------------------------------------------------------------

class Bed {
 public:
  Bed(std::uint16_t adapter_mtu, std::uint32_t queue, bool offload, std::uint64_t read_buffer)
      : adapter_mtu_(adapter_mtu), queue_(queue), offload_(offload), read_buffer_(read_buffer) {
    client_ = std::make_unique<Netns>("tvl-bic");
    server_ = std::make_unique<Netns>("tvl-bis");
    const std::string c = "ip -n " + client_->name() + " ", s = "ip -n " + server_->name() + " ";
    sh(c + "link add vbc0 type veth peer name vbs0 netns " + server_->name());
    sh(c + "addr add " + std::string(kClientIp) + "/24 dev vbc0");
    sh(s + "addr add " + std::string(kServerIp) + "/24 dev vbs0");
    sh(c + "link set vbc0 up");
    sh(s + "link set vbs0 up");
    etc_server_ = "/etc/netns/" + server_->name();
    std::filesystem::create_directories(etc_server_);
    // ip netns exec mounts files from /etc/netns/<name> over /etc, so processes started that way
    // in the server namespace resolve sink.bench to the server address.
    std::ofstream(etc_server_ + "/hosts") << "127.0.0.1 localhost\n" << kServerIp << " sink.bench\n";
    servers_ = std::make_unique<Servers>(*server_);
    // The runtime is created on a thread that has entered the client namespace, so sockets it
    // opens at creation belong there; the thread then exits, leaving the benchmark's main thread
    // in its own namespace.
    std::thread([this] {
      if (!client_->enter()) return;
      tarvelo::rt::RuntimeOptions options;
      options.shutdown_grace = 3s;
      runtime_ = tarvelo::rt::Runtime::create(options).value();
    }).join();
  }

  // The inbound is stopped first, while the runtime that runs its stop coroutine still exists; the
  // runtime is destroyed before the servers and namespaces go away.
  ~Bed() {
    stop_inbound();
    stop_wireguard();
    gateway_.reset();
    if (gateway_stdin_ >= 0) ::close(gateway_stdin_);
    if (!fifo_.empty()) ::unlink(fifo_.c_str());
    runtime_.reset();
    servers_.reset();
    std::error_code ec;
    std::filesystem::remove_all(etc_server_, ec);
  }

  const Netns& client() const { return *client_; }
  tarvelo::rt::Runtime& runtime() { return *runtime_; }

  // mtu, adapter MTU, queue length, and offload come from the command line, where 0 selects the
  // inbound's defaults; read_buffer 0 leaves the tuning default in place.
  tun::TunInboundConfig config() const {
    tun::TunInboundConfig c;
    c.tag = "tarvelo-smart";
    c.interface_name = "tvlbench0";
    c.addresses = {core::IpAddress::v4(198, 18, 0, 1)};
    c.routes = {*core::IpNetwork::parse("198.18.0.0/15")};
    c.udp_timeout = 30s;
    c.mtu = 1420;
    c.adapter_mtu = adapter_mtu_;
    c.adapter_queue_length = queue_;
    c.adapter_offload = offload_;
    if (read_buffer_ != 0) c.memory.tcp_read_buffer_size = read_buffer_;
    // With automatic routing off, the benchmark adds the adapter address and /15 route itself in
    // start_inbound, inside the client namespace only.
    c.auto_route = false;
    return c;
  }

  // Starts an inbound over `router`; the adapter gets the fake range.
  bool start_inbound(std::shared_ptr<core::Router> router) {
    // Only one inbound runs at a time: any previous one is stopped before the next is created with
    // the same interface name.
    stop_inbound();
    tun::TunInboundOptions options;
    options.large_segments = large_segments;
    inbound_ = tun::TunInbound::create(config(), nullptr, options);
    auto body = [](std::shared_ptr<tun::TunInbound> in,
                   std::shared_ptr<core::Router> r) -> boost::asio::awaitable<std::optional<std::string>> {
      auto started = co_await in->start(std::move(r));
      if (!started) co_return started.error().to_string();
      co_return std::nullopt;
    };
    // Blocks the calling thread until start completes; a start error is printed and reported as
    // false.
    if (auto error = runtime_->block_on(body(inbound_, std::move(router)))) {
      std::fprintf(stderr, "inbound start failed: %s\n", error->c_str());
      return false;
    }
    return sh("ip -n " + client_->name() + " addr add 198.18.0.1/15 dev tvlbench0");
  }

  void stop_inbound() {
    if (!inbound_) return;
    auto body = [](std::shared_ptr<tun::TunInbound> in) -> boost::asio::awaitable<int> {
      (void)co_await in->stop();
      co_return 0;
    };
    runtime_->block_on(body(inbound_));
    inbound_.reset();
  }

  const std::shared_ptr<tun::TunInbound>& inbound() const { return inbound_; }
  // Passed as TunInboundOptions::large_segments each time start_inbound creates an inbound; main
  // sets it from --large before any benchmark runs.
  bool large_segments = true;

  // The fake address the inbound's DNS server gives `name`.
  std::string resolve(const std::string& name) {
    std::string out;
    // Allows up to 50 queries, each with a 1 s timeout and one try plus 20 ms between empty
    // answers, so about 51 s at worst before an empty string is returned.
    for (int i = 0; i < 50 && out.empty(); ++i) {
      out = run_out("ip netns exec " + client_->name() + " dig +short +time=1 +tries=1 @127.0.0.1 " + name);
      if (out.empty()) std::this_thread::sleep_for(20ms);
    }
    return out;
  }

  // The router has no rules, and its default is the outbound's tag, so every flow the inbound
  // accepts goes to that single outbound.
  std::shared_ptr<core::Router> router_for(std::shared_ptr<core::Outbound> outbound) {
    auto body = [](std::shared_ptr<core::Outbound> o) -> boost::asio::awaitable<std::shared_ptr<core::Router>> {
      auto manager = std::make_shared<core::OutboundManager>();
      (void)co_await manager->register_outbound(o);
      co_return std::make_shared<core::RouterImpl>(std::vector<core::Rule>{}, std::string(o->tag()), manager);
    };
    return runtime_->block_on(body(std::move(outbound)));
  }

  std::shared_ptr<tarvelo::test::DirectTcpOutbound> plain_outbound() {
    auto o = std::make_shared<tarvelo::test::DirectTcpOutbound>("tcp");
    // Maps sink.bench to the server address inside the outbound, so the fake address handed to the
    // client maps back to a real destination on the veth pair.
    o->add_host("sink.bench", *core::IpAddress::parse(kServerIp));
    // The proxy's own connection to the server uses cubic as well, so both legs of a proxied flow
    // match the baseline.
    o->congestion = kCongestion;
    return o;
  }

  // The Corvanta test gateway in the server namespace; its port (0 on failure).
  std::uint16_t start_gateway() {
    // The FIFO path includes the pid so concurrent runs do not share a gateway stdin.
    fifo_ = "/tmp/tvl-bench-gw-" + std::to_string(::getpid()) + ".fifo";
    ::unlink(fifo_.c_str());
    ::mkfifo(fifo_.c_str(), 0600);
    // Opening the FIFO read-write does not block and keeps a writer present, so the shell's `<
    // fifo` redirection can open it and the gateway never sees end of input while this descriptor
    // is open.
    gateway_stdin_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    // exec replaces the shell, and the password goes through an environment variable rather than
    // the argument list.
    const std::string command = std::string("exec /usr/sbin/ip netns exec ") + server_->name() + " " +
                                CORVANTA_GATEWAY_EXE + " --uuid " + kUuid +
                                " --password-env TVL_GW_PASSWORD --listen " + kServerIp +
                                " --allow-any-target < " + fifo_;
    gateway_ = std::make_unique<tarvelo::testing::Subprocess>(
        std::vector<std::string>{"/bin/sh", "-c", command},
        std::map<std::string, std::optional<std::string>>{{"TVL_GW_PASSWORD", std::string(kPassword)}});
    // The port is taken from the first output line as the digits after its last colon, so a line
    // ending in ":40123" gives 40123; no line within 10 s gives 0.
    if (!gateway_->wait_for_output("\n", 10s)) return 0;
    const auto colon = gateway_->out().rfind(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(gateway_->out().substr(colon + 1)));
  }

  std::shared_ptr<core::Outbound> corvanta_outbound(std::uint16_t port) {
    auto body = [](std::uint16_t p) -> boost::asio::awaitable<std::shared_ptr<core::Outbound>> {
      co_return std::make_shared<tarvelo::corvanta::CorvantaOutbound>(
          "corvanta", core::SocketAddress{*core::IpAddress::parse(kServerIp), p}, *tarvelo::corvanta::parse_uuid(kUuid),
          std::string(kPassword));
    };
    // The outbound object is built inside a coroutine on the runtime, and block_on returns it to
    // the caller.
    return runtime_->block_on(body(port));
  }

  // wireguard-go on both ends of the veth pair; the server's tunnel address, or empty.
  std::string start_wireguard() {
    // The pid suffix is at most five digits, so "wgbs" plus the suffix stays within the
    // 15-character interface name limit and runs with different pids get distinct names.
    const std::string suffix = std::to_string(::getpid() % 100000);
    wg_client_ = "wgbc" + suffix;
    wg_server_ = "wgbs" + suffix;
    keys_ = "/tmp/tvl-bench-wg-" + suffix;
    std::filesystem::create_directories(keys_);
    // Keys are created with umask 077 so the private key files are readable only by the owner.
    sh("(umask 077; wg genkey > " + keys_ + "/c; wg pubkey < " + keys_ + "/c > " + keys_ + "/c.pub; wg genkey > " +
       keys_ + "/s; wg pubkey < " + keys_ + "/s > " + keys_ + "/s.pub)");
    const std::string cpub = run_out("cat " + keys_ + "/c.pub"), spub = run_out("cat " + keys_ + "/s.pub");
    for (const auto& [ns, name] : {std::pair{client_.get(), wg_client_}, std::pair{server_.get(), wg_server_}}) {
      wg_processes_.push_back(std::make_unique<tarvelo::testing::Subprocess>(
          std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns->name(), "wireguard-go", "-f", name}));
    }
    for (const auto& name : {wg_client_, wg_server_}) {
      // Waits up to 2 s (200 × 10 ms) per interface for wireguard-go's control socket; the wg set
      // steps below need it, and a missing socket makes them fail.
      for (int i = 0; i < 200 && !std::filesystem::exists("/run/wireguard/" + name + ".sock"); ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    const std::string c = "ip netns exec " + client_->name() + " ", s = "ip netns exec " + server_->name() + " ";
    const std::vector<std::string> steps = {
        s + "wg set " + wg_server_ + " private-key " + keys_ + "/s listen-port 51820 peer " + cpub +
            " allowed-ips 10.99.0.1/32",
        c + "wg set " + wg_client_ + " private-key " + keys_ + "/c peer " + spub + " endpoint " + kServerIp +
            ":51820 allowed-ips 10.99.0.2/32",
        "ip -n " + server_->name() + " addr add 10.99.0.2/24 dev " + wg_server_,
        "ip -n " + client_->name() + " addr add 10.99.0.1/24 dev " + wg_client_,
        "ip -n " + server_->name() + " link set " + wg_server_ + " up",
        "ip -n " + client_->name() + " link set " + wg_client_ + " up"};
    bool ok = true;
    for (const auto& step : steps) {
      if (!sh(step)) {
        std::fprintf(stderr, "failed: %s\n", step.c_str());
        ok = false;
        break;
      }
    }
    return ok ? "10.99.0.2" : "";
  }

  void stop_wireguard() {
    // Destroying the Subprocess objects ends the wireguard-go processes and with them their
    // interfaces.
    wg_processes_.clear();  // killed by pid
    // keys_ is set only by start_wireguard, so this cleanup is skipped when it never ran or has
    // already run.
    if (!keys_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(keys_, ec);
      for (const auto& name : {wg_client_, wg_server_}) std::filesystem::remove("/run/wireguard/" + name + ".sock", ec);
      keys_.clear();
    }
  }

 private:
  std::uint16_t adapter_mtu_;
  std::uint32_t queue_;
  bool offload_;
  std::uint64_t read_buffer_;
  std::unique_ptr<Netns> client_;
  std::unique_ptr<Netns> server_;
  std::string etc_server_;
  std::unique_ptr<Servers> servers_;
  std::unique_ptr<tarvelo::rt::Runtime> runtime_;
  std::shared_ptr<tun::TunInbound> inbound_;
  std::unique_ptr<tarvelo::testing::Subprocess> gateway_;
  std::string fifo_;
  int gateway_stdin_ = -1;
  std::string wg_client_, wg_server_, keys_;
  std::vector<std::unique_ptr<tarvelo::testing::Subprocess>> wg_processes_;
};

// --- reports -----------------------------------------------------------------------------------

double median(std::vector<double> v) {
  // For an even count this returns the upper middle element: ratios {0.2, 0.3, 0.4, 0.5} give 0.4.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_pair(const char* what, const Transfer& subject, const char* subject_name, const Transfer& base,
                const char* base_name) {
  // Scales a total by bytes moved: 2.4 CPU seconds over 1.2 GB prints 2.00 s/GB.
  auto per_gb = [](const Transfer& t, double v) { return t.bytes > 0 ? v / (static_cast<double>(t.bytes) / 1e9) : 0; };
  std::printf("  %-16s %-9s %7.3f Gbit/s  cpu %5.2f s/GB  retrans %7.0f/GB%s | %-9s %7.3f Gbit/s  retrans %5.0f/GB | "
              "ratio %.3f\n",
              what, subject_name, subject.gbps(), per_gb(subject, subject.cpu),
              per_gb(subject, static_cast<double>(subject.retransmits)), subject.ok ? "" : " (ERRORS)", base_name,
              base.gbps(), per_gb(base, static_cast<double>(base.retransmits)),
              base.gbps() > 0 ? subject.gbps() / base.gbps() : 0);
  if (subject.flow_seconds.size() > 1) {
    const auto [lo, hi] = std::minmax_element(subject.flow_seconds.begin(), subject.flow_seconds.end());
    // The final figure reduces to mean finish time divided by the slowest finish time: a mean of 2
    // s and a slowest flow at 4 s prints 0.50.
    std::printf("  %-16s %-9s flows done between %.2f s and %.2f s (slowest flow at %.2f of the mean rate)\n", "",
                subject_name, *lo, *hi,
                (static_cast<double>(subject.bytes) / static_cast<double>(subject.flow_seconds.size()) / *hi) /
                    (static_cast<double>(subject.bytes) / static_cast<double>(subject.flow_seconds.size()) /
                     (std::accumulate(subject.flow_seconds.begin(), subject.flow_seconds.end(), 0.0) /
                      static_cast<double>(subject.flow_seconds.size()))));
  }
}

struct Options {
  std::uint64_t megabytes = 512;
  int repeat = 3;
  std::string only;
  std::uint16_t adapter_mtu = 0;
  std::uint32_t queue = 0;
  bool offload = true;
  // Only 1 or 64 match the flow loop in bench_tcp; any other value skips every TCP transfer.
  int flows = 0;        // 0: 1 and 64
  std::uint64_t read_buffer = 0;  // 0: the tuning default
  // Only "up" restricts the run to uploads; any other non-empty value restricts it to downloads.
  std::string dir;      // "up", "down" or both
  bool large_segments = true;
};

void bench_tcp(Bed& bed, const Options& o) {
  std::printf("tcp: client -> adapter -> stack -> TCP proxy -> server, against the same veth pair directly\n");
  if (!bed.start_inbound(bed.router_for(bed.plain_outbound()))) return;
  const std::string fake = bed.resolve("sink.bench");
  std::printf("  sink.bench = %s\n", fake.c_str());
  // Megabytes means MiB: the default 512 gives 536870912 bytes, split across the flows.
  const std::uint64_t bytes = o.megabytes << 20;
  for (int flows : {1, 64}) {
    if (o.flows != 0 && flows != o.flows) continue;
    for (bool up : {true, false}) {
      if (!o.dir.empty() && (o.dir == "up") != up) continue;
      std::vector<double> ratios;
      // Each pair runs the direct veth transfer first and the inbound transfer right after, so
      // both see similar machine load; the ratio is taken per pair.
      for (int i = 0; i < o.repeat; ++i) {
        const Transfer base = transfer(bed.client(), kServerIp, up, flows, bytes);
        const Transfer subject = transfer(bed.client(), fake, up, flows, bytes);
        const std::string what = std::to_string(flows) + (flows == 1 ? " flow " : " flows ") + (up ? "up" : "down");
        print_pair(what.c_str(), subject, "inbound", base, "veth");
        if (base.gbps() > 0) ratios.push_back(subject.gbps() / base.gbps());
      }
      std::printf("  => %d %s %s: median ratio %.3f (goal >= 0.25)\n", flows, flows == 1 ? "flow" : "flows",
                  up ? "up" : "down", median(ratios));
      // The loop counters are cumulative since this inbound started, so each printout includes all
      // earlier directions and flow counts.
      auto stats = bed.inbound()->loop_stats();
      std::printf("     loop so far: %llu packets in, %llu writes out, %llu segments joined, %llu large segments, "
                  "%llu sleeps\n",
                  static_cast<unsigned long long>(stats->packets_in.load()),
                  static_cast<unsigned long long>(stats->packets_out.load()),
                  static_cast<unsigned long long>(stats->segments_joined.load()),
                  static_cast<unsigned long long>(stats->large_segments.load()),
                  static_cast<unsigned long long>(stats->waits.load()));
    }
  }
  bed.stop_inbound();
}

void bench_smart(Bed& bed, const Options& o) {
  std::printf("smart: adapter -> stack -> Corvanta outbound -> test gateway -> server, against wireguard-go <-> "
              "wireguard-go\n");
  // Both the gateway and wireguard-go are started before the check, so the message can name each
  // one that failed.
  const std::uint16_t port = bed.start_gateway();
  const std::string wg = bed.start_wireguard();
  if (port == 0 || wg.empty()) {
    std::printf("  did not start:%s%s\n", port == 0 ? " the Corvanta test gateway" : "",
                wg.empty() ? " wireguard-go" : "");
    return;
  }
  if (!bed.start_inbound(bed.router_for(bed.corvanta_outbound(port)))) return;
  const std::string fake = bed.resolve("sink.bench");
  // Half the TCP size, with a floor of 64 MiB: the default 512 gives 256 MiB, and --mb 100 gives
  // 64 MiB.
  const std::uint64_t bytes = std::max<std::uint64_t>(64, o.megabytes / 2) << 20;
  for (bool up : {true, false}) {
    std::vector<double> ratios;
    for (int i = 0; i < o.repeat; ++i) {
      const Transfer base = transfer(bed.client(), wg, up, 1, bytes);
      const Transfer subject = transfer(bed.client(), fake, up, 1, bytes);
      print_pair(up ? "1 flow up" : "1 flow down", subject, "smart", base, "wg-go");
      if (base.gbps() > 0) ratios.push_back(subject.gbps() / base.gbps());
    }
    std::printf("  => smart mode %s: median ratio %.3f to wireguard-go (goal >= 3)\n", up ? "up" : "down",
                median(ratios));
  }
  bed.stop_inbound();
  // The gateway is left running here and is torn down with the Bed.
  bed.stop_wireguard();
}

// Opens `n` idle flows through the inbound and returns their descriptors.
std::vector<int> open_idle_flows(Bed& bed, const std::string& ip, int n) {
  // Fewer than n descriptors come back when connects fail; failed sockets are closed and skipped.
  std::vector<int> fds;
  // The thread enters the client namespace so the connects go through the inbound; joining it
  // before returning makes the captured fds safe to read.
  std::thread([&] {
    if (!bed.client().enter()) return;
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect()
      auto a = v4(ip, kIdlePort);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        continue;
      }
      fds.push_back(fd);
    }
  }).join();
  return fds;
}

// Both measurements use one inbound: first with no flows, then with 100 connections held open to
// the idle port.
void bench_idle(Bed& bed, const Options&) {
  std::printf("idle: CPU of a started inbound without traffic\n");
  if (!bed.start_inbound(bed.router_for(bed.plain_outbound()))) return;
  const std::string fake = bed.resolve("sink.bench");
  auto measure = [&](const char* what) {
    auto stats = bed.inbound()->loop_stats();
    // The 500 ms pause lets the loop settle before the counters are sampled; the 10 s window below
    // is the measured interval.
    std::this_thread::sleep_for(500ms);
    const auto waits0 = stats->waits.load();
    const double cpu0 = inbound_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Percent of one core is CPU time divided by wall time: 0.05 s over 10 s prints 0.500 %.
    std::printf("  %-22s inbound threads' CPU %.3f %% of one core, loop wake-ups %.1f/s\n", what,
                (inbound_cpu_seconds() - cpu0) / seconds * 100,
                static_cast<double>(stats->waits.load() - waits0) / seconds);
  };
  measure("no flows");
  auto fds = open_idle_flows(bed, fake, 100);
  measure("100 idle flows");
  for (int fd : fds) ::close(fd);
  bed.stop_inbound();
}

// Each outbound gets a fresh inbound and the same procedure: warm up, sample RSS, open 400 idle
// flows, wait until the inbound reports them, then sample again.
void bench_memory(Bed& bed, const Options&) {
  std::printf("memory: resident set growth per idle TCP flow through the inbound\n");
  auto measure = [&](const char* what, std::shared_ptr<core::Outbound> outbound) {
    if (!bed.start_inbound(bed.router_for(std::move(outbound)))) return;
    const std::string fake = bed.resolve("sink.bench");
    auto stats = bed.inbound()->loop_stats();
    // Warm up allocator and tables with a few flows first.
    for (int fd : open_idle_flows(bed, fake, 20)) ::close(fd);
    std::this_thread::sleep_for(1s);
    // lwIP holds at most MEMP_NUM_TCP_PCB (512) connections.
    constexpr int kFlows = 400;
    // The wait below compares against this starting count plus the flows actually opened, so
    // earlier or failed flows do not skew the target.
    const int before_open = stats->open_proxies.load();
    const std::size_t rss0 = rss_bytes();
    auto fds = open_idle_flows(bed, fake, kFlows);
    // Polls open_proxies for up to 30 s; if the deadline passes, the figure is taken with whatever
    // number of proxies exists by then.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (stats->open_proxies.load() < before_open + static_cast<int>(fds.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1s);
    const std::size_t rss1 = rss_bytes();
    // Growth is divided by the number of flows opened, with a floor of 1 to avoid dividing by
    // zero: 8 MiB over 400 flows prints 20.5 KiB.
    std::printf("  %-18s %zu flows: %.1f KiB per idle flow (goal < 64 KiB)\n", what, fds.size(),
                static_cast<double>(rss1 - rss0) / static_cast<double>(std::max<std::size_t>(fds.size(), 1)) / 1024);
    for (int fd : fds) ::close(fd);
    bed.stop_inbound();
  };
  measure("plain outbound", bed.plain_outbound());
  const std::uint16_t port = bed.start_gateway();
  // Without a gateway port, only the plain outbound figure is printed.
  if (port != 0) measure("Corvanta outbound", bed.corvanta_outbound(port));
}

}  // namespace

int main(int argc, char** argv) {
  // Namespaces, veth pairs, and TUN devices all need root, so the check runs before any setup.
  if (::getuid() != 0) {
    std::fprintf(stderr, "needs root (network namespaces, TUN)\n");
    return 1;
  }
  // Line buffering makes each result line appear as soon as it is printed, even when stdout is a
  // pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  // Arguments are read as flag/value pairs; an unknown flag is ignored with its value, and a
  // trailing flag without a value is dropped.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "--mb") o.megabytes = std::stoull(v);
    else if (a == "--repeat") o.repeat = std::stoi(v);
    else if (a == "--only") o.only = v;
    else if (a == "--adapter-mtu") o.adapter_mtu = static_cast<std::uint16_t>(std::stoul(v));
    else if (a == "--queue") o.queue = static_cast<std::uint32_t>(std::stoul(v));
    else if (a == "--offload") o.offload = v == "1";
    else if (a == "--flows") o.flows = std::stoi(v);
    else if (a == "--read-buffer") o.read_buffer = std::stoull(v);
    else if (a == "--dir") o.dir = v;
    else if (a == "--large") o.large_segments = v == "1";
  }
  // Construction builds the whole test bed, including namespaces, servers, and runtime, once for
  // all benchmarks.
  Bed bed(o.adapter_mtu, o.queue, o.offload, o.read_buffer);
  bed.large_segments = o.large_segments;
  const auto cfg = bed.config();
  // Prints the configured values; 0 for the adapter MTU or queue means the inbound uses the listed
  // default.
  std::printf("adapter MTU %u (0: default %u), queue %u (0: default %u), segmentation offload %s, large segments %s\n",
              cfg.adapter_mtu, tun::kDefaultAdapterMtu, cfg.adapter_queue_length, tun::kDefaultAdapterQueueLength,
              cfg.adapter_offload ? "on" : "off", o.large_segments ? "on" : "off");
  // The benchmarks run in this fixed order, and an --only value that matches none of the four runs
  // none.
  if (o.only.empty() || o.only == "tcp") bench_tcp(bed, o);
  if (o.only.empty() || o.only == "smart") bench_smart(bed, o);
  if (o.only.empty() || o.only == "idle") bench_idle(bed, o);
  if (o.only.empty() || o.only == "memory") bench_memory(bed, o);
  std::printf("congestion control of the benchmark's sockets:");
  // Lists every algorithm read back from the benchmark's sockets, sorted by name, so any socket
  // that is not on cubic shows up as a separate entry.
  for (const auto& [name, count] : g_cc_seen) std::printf(" %s (%zu sockets)", name.c_str(), count);
  std::printf("\n");
  return 0;
}

/*
 * Builds a two-namespace test network and runs helper processes inside it. VpnWorld's constructor
 * checks for root and the needed tools. build then makes the client and gateway namespaces, a
 * temporary folder in memory when /dev/shm exists, a veth link with addresses and routes, and
 * resolver and hosts files under /etc/netns. The destructor undoes all of this: first the helper
 * processes and their socket and fifo, then the /etc/netns folders, then the namespaces, and last
 * the folder. Commands for the client namespace go through "ip netns exec ... sh -c" with
 * single-quote escaping, and popen captures their output. PeerHttpServer binds its socket inside a
 * namespace from a short-lived thread, then answers one request per connection on a thread of its
 * own.
 */
#include "vpn_world/vpn_world.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tarvelo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the command through sh and returns all of its standard output; a failed popen gives an
// empty string, and the exit status is never looked at.
std::string run_out(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Only trailing newlines, spaces and carriage returns go; leading whitespace stays.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Single quotes for sh.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot appear inside single quotes, so it closes the quote, adds an escaped
      // quote and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Polls every 20 ms, then checks once more after the deadline, so a condition met during the last
// sleep still counts and a zero limit still checks once.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Starts argv[0] as a full path, because posix_spawn does no PATH search. Standard output is
// appended to `log` and standard input optionally comes from stdin_fd; returns -1 when the spawn
// fails.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, int stdin_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error is duplicated from the already opened standard output, so both share one file
  // description and append to the same log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn reports failure by its return value, not through pid, so -1 is set by hand.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Gives the process about 2 seconds (100 polls of 20 ms) to exit after `sig`, then kills and reaps
// it. pid ends at -1 on both paths, so a second call does nothing.
void end_process(pid_t& pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// The whole file as bytes; a missing file gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// ---- PeerHttpServer --------------------------------------------------------------------------

PeerHttpServer::PeerHttpServer(const Netns& ns, std::string ip, std::uint16_t port) {
  // The socket belongs to the namespace of the thread that makes it.
  std::thread([&] {
    // The thread captures by reference and is joined at once, so ns, ip and port outlive it and
    // listen_fd_ is set before the check below. If entering fails, listen_fd_ stays -1 and ok() is
    // false.
    if (!ns.enter()) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // On a failed bind or listen the descriptor is closed and listen_fd_ stays -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return;
    }
    listen_fd_ = fd;
  }).join();
  // Without a listening socket no serving thread starts, so the destructor has nothing to join.
  if (listen_fd_ < 0) return;
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms poll time-out lets the loop notice stop_ within about 20 ms; connections are
      // served one at a time on this single thread.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  });
}

// The thread is joined before the listening socket is closed, so it never polls a closed
// descriptor.
PeerHttpServer::~PeerHttpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void PeerHttpServer::serve(int fd) {
  // 5-second receive and send time-outs bound how long a stalled client can hold the only serving
  // thread.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string request;
  char buf[4096];
  // Reads until the end of the headers or 64 KiB. A client that closes or times out first gets no
  // reply and is not counted in served_.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string body;
  std::string status = "200 OK";
  // The trailing space makes only the exact path /peer match. getpeername gives the address the
  // connection came from, as seen inside this namespace.
  if (request.starts_with("GET /peer ")) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    body = std::string(text) + "\n";
  } else if (request.starts_with("GET /bytes/")) {
    // 11 is the length of "GET /bytes/". strtoul reads the digits up to the space, so "GET
    // /bytes/1500 HTTP/1.0" gives 1500 'x' bytes; no digits gives an empty body.
    body.assign(std::strtoul(request.c_str() + 11, nullptr, 10), 'x');
  } else {
    status = "404 Not Found";
  }
  const std::string head =
      "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  const std::string reply = head + body;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL turns a client that went away into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  // Counts only replies that were sent in full.
  ++served_;
}

// ---- VpnWorld --------------------------------------------------------------------------------

VpnWorld::VpnWorld() {
  // ok_ stays false and build is not tried; why_ tells the test why it skips.
  if (::geteuid() != 0) {
    why_ = "needs root (network namespaces, TUN devices)";
    return;
  }
  // command -v checks that each tool is on PATH; the && chain fails on the first one missing.
  if (!sh("command -v ip >/dev/null && command -v curl >/dev/null && command -v dig")) {
    why_ = "ip, curl or dig missing";
    return;
  }
  ok_ = build();
}

bool VpnWorld::build() {
  client_ = std::make_unique<Netns>("tvw-c");
  gateway_ = std::make_unique<Netns>("tvw-g");
  if (!client_->ok() || !gateway_->ok()) {
    why_ = "cannot make the namespaces";
    return false;
  }
  // State roots and logs go to memory where the machine has it: the service writes its state
  // durably (fsync), which costs more on a busy disk than anything the tests look at.
  std::error_code shm_error;
  // /dev/shm is used when it is a directory; otherwise the system temporary directory.
  const fs::path base = fs::is_directory("/dev/shm", shm_error) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "tarvelo-world-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, hence the writable pattern.data().
  if (::mkdtemp(pattern.data()) == nullptr) {
    why_ = "cannot make a temporary folder";
    return false;
  }
  dir_ = pattern;
  const std::string c = "ip -n " + client_->name() + " ", g = "ip -n " + gateway_->name() + " ";
  // The order matters: the veth pair must exist before it gets addresses, and the default route
  // needs vc0 up with the router in its /24. Web and direct addresses sit on the gateway's lo as
  // /32, so the client reaches them only by routing through 10.78.0.2. The first failing command
  // stops the build and is named in why_.
  for (const std::string& command : {
           c + "link add vc0 type veth peer name vg0 netns " + gateway_->name(),
           c + "addr add " + std::string(kClientIp) + "/24 dev vc0",
           g + "addr add " + std::string(kRouterIp) + "/24 dev vg0",
           g + "addr add " + std::string(kNodeAIp) + "/24 dev vg0",
           g + "addr add " + std::string(kNodeBIp) + "/24 dev vg0",
           g + "addr add " + std::string(kWebIp) + "/32 dev lo",
           g + "addr add " + std::string(kDirectIp) + "/32 dev lo",
           c + "link set vc0 up",
           g + "link set vg0 up",
           c + "route add default via " + std::string(kRouterIp),
           "ip netns exec " + client_->name() +
               " sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'",
       }) {
    if (!sh(command)) {
      why_ = "failed: " + command;
      return false;
    }
  }
  // ip netns exec bind-mounts the files in /etc/netns/<name>/ over /etc for the programs it
  // starts, so these folders give each namespace its own resolv.conf and hosts.
  etc_client_ = fs::path("/etc/netns") / client_->name();
  etc_gateway_ = fs::path("/etc/netns") / gateway_->name();
  // Errors in making the folders are ignored here.
  std::error_code ec;
  fs::create_directories(etc_client_, ec);
  fs::create_directories(etc_gateway_, ec);
  resolv_ = etc_client_ / "resolv.conf";
  // The resolver file starts as kOriginalResolv, so a test can compare resolv_text() with it to
  // see whether it was changed and restored.
  std::ofstream(resolv_, std::ios::binary) << kOriginalResolv;
  // Gives programs run in the gateway namespace a name for the web address.
  std::ofstream(etc_gateway_ / "hosts") << "127.0.0.1 localhost\n" << kWebIp << " " << kWebName << "\n";
  return true;
}

VpnWorld::~VpnWorld() {
  if (corvanta_stdin_ >= 0) ::close(corvanta_stdin_);  // the gateway ends when its input closes
  // SIGTERM with the 2-second grace of end_process, then SIGKILL.
  end_process(corvanta_pid_, SIGTERM);
  end_process(wg_pid_, SIGTERM);
  // wireguard-go's control socket file is removed in case it is left behind.
  if (!wg_if_.empty()) fs::remove("/run/wireguard/" + wg_if_ + ".sock");
  if (!fifo_.empty()) ::unlink(fifo_.c_str());
  std::error_code ec;
  if (!etc_client_.empty()) fs::remove_all(etc_client_, ec);
  if (!etc_gateway_.empty()) fs::remove_all(etc_gateway_, ec);
  gateway_.reset();
  client_.reset();
  // The temporary folder goes last, after the processes that wrote their logs into it have ended.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string VpnWorld::resolv_text() const { return slurp(resolv_); }

bool VpnWorld::start_corvanta() {
  // The first start makes a fifo and opens it read-write, so open does not wait for a writer and
  // the gateway's input never reaches end of file while this descriptor is open. Later starts
  // reuse it.
  if (corvanta_stdin_ < 0) {
    fifo_ = dir_ / "corvanta.stdin";
    if (::mkfifo(fifo_.c_str(), 0600) != 0) return false;
    corvanta_stdin_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  }
  const fs::path log = dir_ / "corvanta.log";
  // The log is appended to across restarts; only the text after `before` is searched for this
  // run's "listening" line.
  const auto before = slurp(log).size();
  ::setenv("TVW_CORVANTA_PASSWORD", kCorvantaPassword, 1);
  // On the first start corvanta_port_ is still 0; a restart passes the port read from the log
  // before, which keeps the port.
  corvanta_pid_ = spawn({"/usr/sbin/ip", "netns", "exec", gateway_->name(), CORVANTA_GATEWAY_EXE, "--uuid", kCorvantaUuid,
                         "--password-env", "TVW_CORVANTA_PASSWORD", "--listen", "0.0.0.0", "--port",
                         std::to_string(corvanta_port_), "--allow-any-target"},
                        log, corvanta_stdin_);
  if (corvanta_pid_ <= 0) return false;
  std::string line;
  // Waits up to 10 seconds for a complete line containing "listening " in the new log text.
  const bool up = wait_until(
      [&] {
        const auto text = slurp(log).substr(before);
        const auto at = text.find("listening ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        line = text.substr(at, text.find('\n', at) - at);
        return true;
      },
      10s);
  if (!up) return false;
  corvanta_port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  return corvanta_port_ != 0;
}

// SIGKILL without grace; the fifo stays open, so start_corvanta can start the gateway again on the
// same input.
void VpnWorld::kill_corvanta() { end_process(corvanta_pid_, SIGKILL); }

std::string VpnWorld::client_out(const std::string& command) const {
  // quoted keeps the whole command one sh argument; standard error is discarded, so only standard
  // output is returned.
  return run_out("ip netns exec " + client_->name() + " sh -c " + quoted(command) + " 2>/dev/null");
}

bool VpnWorld::client_ok(const std::string& command) const {
  // True when the command exits 0; its standard error is not redirected.
  return sh("ip netns exec " + client_->name() + " sh -c " + quoted(command));
}

std::string VpnWorld::fetch(const std::string& url, int max_seconds) const {
  // -f makes an HTTP error fail with no output and -s drops the progress meter, so a failure of
  // any kind yields an empty string.
  return client_out("curl -sf --max-time " + std::to_string(max_seconds) + " " + url);
}

std::string VpnWorld::lookup(const std::string& name) const {
  // +short prints one answer per line; only the first line is kept and trimmed, and no answer
  // gives an empty string.
  const auto out = client_out("dig +short +time=2 +tries=2 A " + name);
  return trimmed(out.substr(0, out.find('\n')));
}

std::string VpnWorld::routes() const {
  // Both ip commands run in one shell and their outputs are concatenated.
  return run_out("ip -n " + client_->name() + " -4 route show table all; ip -n " + client_->name() + " -4 rule show");
}

int VpnWorld::tun_devices() const {
  // -o prints each link on one line, so counting newlines counts the TUN devices.
  const auto out = run_out("ip -n " + client_->name() + " -o link show type tun");
  int n = 0;
  for (char c : out) n += c == '\n';
  return n;
}

void VpnWorld::in_client(const std::function<void()>& body) const {
  // A fresh thread enters the namespace so the caller's thread keeps its own. The join keeps
  // body's captures valid; if entering fails, body is silently not run.
  std::thread([&] {
    if (client_->enter()) body();
  }).join();
}

void VpnWorld::in_gateway(const std::function<void()>& body) const {
  std::thread([&] {
    if (gateway_->enter()) body();
  }).join();
}

bool VpnWorld::start_wireguard(WireGuardPeer& keys) {
  // Each key pair comes from wg: genkey for the private key, which is then piped through wg
  // pubkey.
  auto key_pair = [](std::string& priv, std::string& pub) {
    priv = trimmed(run_out("wg genkey"));
    pub = trimmed(run_out("echo " + priv + " | wg pubkey"));
  };
  key_pair(keys.private_key, keys.public_key);
  key_pair(keys.client_private_key, keys.client_public_key);
  // The process id modulo 1,000,000 keeps the name to at most 9 characters (e.g. pid 1234567 gives
  // "wgw234567"), within the 15-character limit of Linux interface names.
  wg_if_ = "wgw" + std::to_string(::getpid() % 1000000);
  wg_log_ = (dir_ / "wireguard-go.log").string();
  const fs::path key_file = dir_ / "wg.key";
  {
    // The inner scope closes the file before its permissions are set and before wg reads it.
    std::ofstream(key_file) << keys.private_key << "\n";
  }
  fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
  // -f keeps wireguard-go in the foreground, so wg_pid_ is the process the destructor later ends.
  wg_pid_ = spawn({"/usr/sbin/ip", "netns", "exec", gateway_->name(), "env", "LOG_LEVEL=verbose", "wireguard-go", "-f",
                   wg_if_},
                  wg_log_);
  const std::string sock = "/run/wireguard/" + wg_if_ + ".sock";
  // The control socket under /run/wireguard appears once wireguard-go is ready to be configured;
  // the wait is up to 5 seconds.
  if (wg_pid_ <= 0 || !wait_until([&] { return fs::exists(sock); }, 5s)) return false;
  const std::string g = "ip -n " + gateway_->name() + " ";
  return sh("ip netns exec " + gateway_->name() + " wg set " + wg_if_ + " private-key " + key_file.string() +
            " listen-port 51820 peer " + keys.client_public_key + " allowed-ips 10.66.0.2/32") &&
         sh(g + "addr add 10.66.0.1/24 dev " + wg_if_) && sh(g + "link set " + wg_if_ + " up");
}

ProcessFigures process_figures(pid_t pid) {
  // pid 0 or below reads /proc/self, any other the given process; a directory that cannot be read
  // leaves its counts at 0.
  const fs::path proc = pid > 0 ? fs::path("/proc") / std::to_string(pid) : fs::path("/proc/self");
  ProcessFigures f;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++f.threads;
    const std::string name = slurp(it->path() / "comm");
    // Threads are classified by their comm name prefix; the rest count only in threads, which
    // own_threads() leaves after subtracting these.
    if (name.starts_with("tarvelo-block") || name.starts_with("tarvelo-comp")) ++f.pool_threads;
    if (name.starts_with("nud-flush")) ++f.flush_threads;
  }
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++f.fds;
  return f;
}

}  // namespace tarvelo::testing

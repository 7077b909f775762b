// The pipe server over its real socket, with a stand-in payload handler that accepts exactly one
// JSON value per frame and answers {"echo": <value>}.

#include "ipc/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "eventually.hpp"
#include "common/panic.hpp"
#include "ipc/frame.hpp"
#include "ipc/frame_client.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "eventually.hpp"

namespace tarvelo::ipc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr std::string_view kPipe = "\\\\.\\pipe\\tarvelo-test";

class RecordingLog : public log::Destination {
 public:
  void write(log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<log::Field> fields) override {
    std::lock_guard lock(mutex_);
    std::string line = fmt::format("{} {} {}", log::level_name(level), target, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
    lines_.push_back(std::move(line));
  }
  bool contains(std::string_view text) { return !matching(text).empty(); }
  std::vector<std::string> matching(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (contains(text)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return contains(text);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Echoes one JSON value; {"throw":1} throws, {"sleep_ms":n} waits n ms (without holding up the
// connection's loop).
boost::asio::awaitable<Result<std::string>> echo_handler(std::string payload) {
  auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) co_return std::unexpected(Error("deserialize IpcCommand", Error("not JSON")));
  if (value.is_object() && value.contains("throw")) throw std::runtime_error("handler fault");
  if (value.is_object() && value.contains("sleep_ms")) co_await rt::sleep(std::chrono::milliseconds(value["sleep_ms"].get<int>()));
  co_return nlohmann::json{{"echo", value}}.dump();
}

// How a server's accept loop ended, once it has.
struct Ending {
  std::mutex mutex;
  std::optional<Error> error;
};

boost::asio::awaitable<void> serve(std::shared_ptr<IpcServer> server, SharedPayloadHandler handler,
                                   std::shared_ptr<Ending> ended) {
  Error error = co_await server->run(std::move(handler));
  std::lock_guard lock(ended->mutex);
  ended->error = std::move(error);
}

std::mutex g_panic_mutex;
std::vector<std::string> g_panics;
void record_panic(std::string_view location, std::string_view message) {
  std::lock_guard lock(g_panic_mutex);
  g_panics.push_back(fmt::format("{}: {}", location, message));
}

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvelo-pipe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("TARVELO_PIPE_DIR", (root_ / "run").c_str(), 1);
    log::install(log::Filter::parse("trace"), &log_);
  }
  void TearDown() override {
    stop();
    log::install(log::Filter::parse("off"), nullptr);
    ::unsetenv("TARVELO_PIPE_DIR");
    fs::remove_all(root_);
  }
  std::shared_ptr<IpcServer> start(IpcServerOptions options = {}) {
    if (!runtime_) runtime_ = rt::Runtime::create({.worker_threads = 2, .pinned_loops = 2}).value();
    auto server = std::make_shared<IpcServer>(std::string(kPipe), options);
    auto handler = std::make_shared<const PayloadHandler>([](std::string_view p) { return echo_handler(std::string(p)); });
    auto ended = std::make_shared<Ending>();
    tasks_.push_back(runtime_->block_on([server, handler, ended]() -> boost::asio::awaitable<rt::JoinHandle<void>> {
      co_return rt::spawn(serve(server, handler, ended));
    }));
    ended_.push_back(ended);
    if (!server_) server_ = server;
    return server;
  }
  // The servers go before the runtime whose I/O their listeners use.
  void stop() {
    tasks_.clear();
    server_.reset();
    runtime_.reset();
  }
  // The error the first server's accept loop ended with, once it has.
  std::optional<Error> ended(std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(ended_.front()->mutex);
        if (ended_.front()->error || std::chrono::steady_clock::now() >= end) return ended_.front()->error;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  FrameClient connect(std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto c = FrameClient::connect(kPipe);
      if (c) return std::move(*c);
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << c.error().message();
        std::abort();
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  static std::string frame(std::string_view payload) { return encode_ipc_frame(payload).value(); }

  fs::path root_;
  RecordingLog log_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::vector<rt::JoinHandle<void>> tasks_;
  std::vector<std::shared_ptr<Ending>> ended_;
  std::shared_ptr<IpcServer> server_;
};

TEST_F(PipeServerTest, SocketIsOpenToAllInAPrivateDirectory) {
  start();
  auto client = connect();
  struct stat dir {}, sock {};
  ASSERT_EQ(::stat((root_ / "run").c_str(), &dir), 0);
  ASSERT_EQ(::stat((root_ / "run" / "tarvelo-test").c_str(), &sock), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  EXPECT_EQ(dir.st_uid, ::geteuid());
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 0777, 0666u);
  ASSERT_TRUE(client.call(R"({"a":1})", 30s));
  EXPECT_TRUE(log_.wait_for(fmt::format("TRACE tarvelo_ipc::server IPC client connected pid={} uid={}", ::getpid(), ::geteuid())));
}

TEST_F(PipeServerTest, FrameSentByteByByteIsAssembled) {
  start();
  auto client = connect();
  const std::string bytes = frame(R"({"seq":1,"text":"h\u00e9"})");
  for (char c : bytes) {
    ASSERT_TRUE(client.send_raw(std::string_view(&c, 1)));
    std::this_thread::sleep_for(1ms);
  }
  auto reply = client.receive(30s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, R"({"echo":{"seq":1,"text":"hé"}})");
}

TEST_F(PipeServerTest, ThreeFramesInOneWriteGetThreeRepliesInOrder) {
  start();
  auto client = connect();
  ASSERT_TRUE(client.send_raw(frame("1") + frame(R"({"sleep_ms":30})") + frame("3")));
  EXPECT_EQ(client.receive(30s).value_or("?"), R"({"echo":1})");
  EXPECT_EQ(client.receive(30s).value_or("?"), R"({"echo":{"sleep_ms":30}})");
  EXPECT_EQ(client.receive(30s).value_or("?"), R"({"echo":3})");
}

std::string padded_json(std::size_t payload_size) {
  const std::string head = R"({"pad":")", tail = "\"}";
  return head + std::string(payload_size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(PipeServerTest, FrameOfOneMebibyteIsServedAndOneByteMoreDropsOnlyThatConnection) {
  start();
  auto bystander = connect();
  ASSERT_TRUE(bystander.call("0", 30s));

  auto big = connect();
  const std::string payload = padded_json(kMaxReceiveBuffer - 4);
  ASSERT_TRUE(big.send(payload));
  auto reply = big.receive(10s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->size(), payload.size() + 9);  // {"echo":...}

  auto too_big = connect();
  (void)too_big.send(padded_json(kMaxReceiveBuffer - 3));  // the server may close before all is sent
  EXPECT_TRUE(too_big.wait_closed(10s));
  EXPECT_TRUE(log_.wait_for("IPC client error on \\\\.\\pipe\\tarvelo-test: IPC buffer exceeded 1048576 bytes, dropping connection"));

  EXPECT_EQ(bystander.call("2", 30s).value_or("?"), R"({"echo":2})");
  EXPECT_EQ(big.call("3", 30s).value_or("?"), R"({"echo":3})");
}

// Each connection that ends with an error logs one line: the label, then its cause once.
TEST_F(PipeServerTest, UndecodableFramesCloseOnlyTheirConnection) {
  struct Case {
    const char* name;
    std::string frame;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"zero length", frame(""), "IPC client error on \\\\.\\pipe\\tarvelo-test: deserialize IpcCommand cause=\"not JSON\""},
      {"invalid utf-8", frame("{\"a\":\"\xff\"}"),
       "IPC client error on \\\\.\\pipe\\tarvelo-test: decode frame cause=\"invalid utf-8 sequence at byte 6 of the payload\""},
      {"trailing json", frame(R"({"a":1} {"b":2})"), "IPC client error on \\\\.\\pipe\\tarvelo-test: deserialize IpcCommand"},
      {"trailing text", frame(R"({"a":1}x)"), "IPC client error on \\\\.\\pipe\\tarvelo-test: deserialize IpcCommand"},
  };
  start();
  auto bystander = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    ASSERT_TRUE(client.call("1", 30s));
    ASSERT_TRUE(client.send_raw(c.frame));
    EXPECT_TRUE(client.wait_closed(30s));
    EXPECT_TRUE(log_.wait_for("WARN tarvelo_ipc::server " + c.line));
    EXPECT_EQ(bystander.call("2", 30s).value_or("?"), R"({"echo":2})");
  }
}

// An exception escaping the handler is a panic: reported once through the panic reporter, its
// connection closed without a reply, the others served on.
TEST_F(PipeServerTest, HandlerFaultIsAPanicOfItsConnectionOnly) {
  {
    std::lock_guard lock(g_panic_mutex);
    g_panics.clear();
  }
  const auto previous = set_panic_reporter(record_panic);
  start();
  auto bystander = connect();
  ASSERT_TRUE(bystander.call("0", 30s));
  auto client = connect();
  ASSERT_TRUE(client.send(R"({"throw":1})"));
  EXPECT_TRUE(client.wait_closed(30s));
  EXPECT_EQ(bystander.call("2", 30s).value_or("?"), R"({"echo":2})");
  ASSERT_TRUE(testing::eventually([&] { return server_->active_connections() <= 1; }, 30s));
  EXPECT_EQ(server_->active_connections(), 1u);  // its place was given back
  stop();
  set_panic_reporter(previous);
  std::lock_guard lock(g_panic_mutex);
  ASSERT_EQ(g_panics.size(), 1u);
  EXPECT_TRUE(g_panics[0].ends_with(": handler fault")) << g_panics[0];
  EXPECT_FALSE(log_.contains("IPC client error"));
}

// Whatever clients do, the lines about them stay few: five a window, the rest counted once.
TEST_F(PipeServerTest, LinesAboutClientsAreRateLimited) {
  start({.max_connections = 1});
  auto holder = connect();
  ASSERT_TRUE(holder.call("1", 30s));
  constexpr std::size_t kRefused = 40;
  // Every refusal falls into one window of the limit, however long the refusals take; each is
  // logged before its connection is closed.
  log::hold_limits_clock(true);
  for (std::size_t i = 0; i < kRefused; ++i) {
    auto refused = connect();
    EXPECT_TRUE(refused.wait_closed(30s));
  }
  log::restart_limits();  // the window ends: the count of the lines held back
  log::hold_limits_clock(false);
  const std::size_t lines = log_.matching("IPC client refused: too many connections").size();
  std::size_t counted = 0;
  const auto summaries = log_.matching("more lines about refused IPC clients were not logged");
  for (const auto& l : summaries) counted += std::stoul(l.substr(l.find("::server ") + 9));
  EXPECT_EQ(lines, log::LineLimit::kDefaultBurst);
  EXPECT_EQ(lines + counted, kRefused) << "every refusal is written or counted";
  EXPECT_EQ(summaries.size(), 1u);
}

TEST_F(PipeServerTest, ClientClosingBetweenCommandsLogsNothing) {
  start();
  {
    auto client = connect();
    ASSERT_TRUE(client.call("1", 30s));
  }
  auto other = connect();
  ASSERT_TRUE(other.call("1", 30s));
  EXPECT_FALSE(log_.contains("IPC client error"));
}

TEST_F(PipeServerTest, ClientGoneBeforeItsReplyEndsOnlyThatConnection) {
  start();
  {
    auto client = connect();
    ASSERT_TRUE(client.send(R"({"sleep_ms":100})"));
    ::shutdown(client.native_handle(), SHUT_RDWR);
  }
  EXPECT_TRUE(log_.wait_for("IPC client error on \\\\.\\pipe\\tarvelo-test: write response"));
  auto other = connect();
  EXPECT_EQ(other.call("1", 30s).value_or("?"), R"({"echo":1})");
}

TEST_F(PipeServerTest, ConnectionsBeyondTheCapAreRefusedUntilOneEnds) {
  start({.max_connections = 3});
  std::vector<FrameClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back().call("1", 30s));
  }
  auto refused = connect();
  EXPECT_TRUE(refused.wait_closed(30s));
  EXPECT_TRUE(log_.wait_for("WARN tarvelo_ipc::server IPC client refused: too many connections limit=3"));

  clients.pop_back();
  ASSERT_TRUE(testing::eventually([&] { return server_->active_connections() <= 2; }, 30s));
  auto next = connect();
  EXPECT_EQ(next.call("4", 30s).value_or("?"), R"({"echo":4})");
}

// Every local user may open the pipe: one user holding more connections than the whole cap gets a
// quarter of the places, and another user's client is still served. The places come back when
// the first user's connections close.
TEST_F(PipeServerTest, OneUserHoldsOnlyItsShareAndAnotherUserGetsIn) {
  constexpr int kHeld = 70;
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::geteuid(), 0u) << "needs root to act as a second user";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // the other user must reach the socket
  start();
  {
    auto first = connect();
    ASSERT_TRUE(first.call("0", 3s));  // the pipe is up
  }
  ASSERT_TRUE(tarvelo::testing::eventually([&] { return server_->active_connections() == 0; }));
  const auto path = (root_ / "run" / "tarvelo-test").native();

  // A child process of another user opens the connections and holds them, idle, until the test
  // closes `hold`.
  int hold[2], report[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    ::close(report[0]);
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int connected = 0;
    for (int i = 0; i < kHeld; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) ++connected;
    }
    (void)!::write(report[1], &connected, sizeof(connected));
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(report[1]);
  int connected = 0;
  ASSERT_EQ(::read(report[0], &connected, sizeof(connected)), static_cast<ssize_t>(sizeof(connected)));
  ::close(report[0]);
  EXPECT_EQ(connected, kHeld);  // the kernel queued them all; the server decides

  EXPECT_TRUE(log_.wait_for(
      fmt::format("WARN tarvelo_ipc::server IPC client refused: too many connections from its user limit=16 pid={} uid={}",
                  child, kNobody),
      10s));
  EXPECT_TRUE(tarvelo::testing::eventually([&] { return server_->active_connections() == 16; }, 10s))
      << server_->active_connections();

  auto other_user = connect();
  EXPECT_EQ(other_user.call(R"({"type":"get_status"})", 5s).value_or("?"), R"({"echo":{"type":"get_status"}})");
  EXPECT_EQ(server_->active_connections(), 17u);

  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(tarvelo::testing::eventually([&] { return server_->active_connections() == 1; }, 10s))
      << server_->active_connections();
  EXPECT_EQ(other_user.call("2", 3s).value_or("?"), R"({"echo":2})");
}

// A connection that has begun a frame must complete it within the frame time limit, counted from
// its first bytes; a connection idle between commands stays open however long it waits.
TEST_F(PipeServerTest, UnfinishedFrameIsDroppedAfterItsTimeLimitAndIdleConnectionsStay) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> first_reply;
  };
  const std::string two = frame(R"({"seq":2})");
  const std::vector<Case> cases = {
      {"part of the header", two.substr(0, 3), std::nullopt},
      {"header and part of the payload", two.substr(0, 7), std::nullopt},
      {"a whole frame and the start of the next", frame("1") + two.substr(0, 5), R"({"echo":1})"},
  };
  start({.frame_time_limit = 300ms});
  auto idle = connect();
  ASSERT_EQ(idle.call("0", 3s).value_or("?"), R"({"echo":0})");
  auto silent = connect();  // never sends anything
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    ASSERT_TRUE(client.send_raw(c.bytes));
    if (c.first_reply) {
      EXPECT_EQ(client.receive(5s).value_or("?"), *c.first_reply);
    }
    EXPECT_TRUE(client.wait_closed(10s));
  }
  EXPECT_TRUE(log_.wait_for(
      "WARN tarvelo_ipc::server IPC client error on \\\\.\\pipe\\tarvelo-test: frame not completed within 300 ms, dropping connection"));
  EXPECT_EQ(log_.matching("frame not completed within").size(), cases.size());
  // Both were idle for longer than the limit: they are served on.
  EXPECT_EQ(idle.call("3", 3s).value_or("?"), R"({"echo":3})");
  EXPECT_EQ(silent.call("4", 3s).value_or("?"), R"({"echo":4})");
  EXPECT_TRUE(tarvelo::testing::eventually([&] { return server_->active_connections() == 2; }));
}

// A reply that its client does not read within the write time limit ends that connection, with
// one line; its place comes back and the other clients are served on.
TEST_F(PipeServerTest, ReplyNotReadWithinItsTimeLimitEndsOnlyThatConnection) {
  start({.write_time_limit = 300ms});
  auto bystander = connect();
  ASSERT_TRUE(bystander.call("0", 3s));
  auto never_reads = connect();
  // Far more than the socket buffers hold.
  ASSERT_TRUE(never_reads.send(padded_json(900 * 1024)));
  EXPECT_TRUE(log_.wait_for(
      "WARN tarvelo_ipc::server IPC client error on \\\\.\\pipe\\tarvelo-test: reply not read within 300 ms, dropping connection",
      10s));
  EXPECT_TRUE(tarvelo::testing::eventually([&] { return server_->active_connections() == 1; }));
  EXPECT_EQ(bystander.call("2", 3s).value_or("?"), R"({"echo":2})");
  EXPECT_EQ(log_.matching("reply not read within").size(), 1u);
  EXPECT_EQ(log_.matching("IPC client error").size(), 1u);
}

// A listener that cannot be created ends the accept loop with "create named pipe" (its owner logs
// it once); nothing is left behind.
TEST_F(PipeServerTest, ListenerThatCannotBeCreatedEndsTheServer) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string cause;
  };
  const Case cases[] = {
      {"missing parent", [&] { ::setenv("TARVELO_PIPE_DIR", (root_ / "later" / "run").c_str(), 1); }, "create pipe directory"},
      {"directory writable by others",
       [&] {
         fs::create_directory(root_ / "run");
         ::chmod((root_ / "run").c_str(), 0777);
       },
       "is writable by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    ended_.clear();
    server_.reset();
    c.prepare();
    start({.min_backoff = 10ms, .max_backoff = 20ms});
    const auto error = ended();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), "create named pipe");
    ASSERT_NE(error->cause(), nullptr);
    EXPECT_NE(error->cause()->message().find(c.cause), std::string::npos) << error->cause()->message();
    EXPECT_FALSE(fs::exists(root_ / "run" / "tarvelo-test"));
    ::setenv("TARVELO_PIPE_DIR", (root_ / "run").c_str(), 1);
  }
}

// A second server never takes the pipe from one that serves it, and its failure leaves the first's
// socket file in place.
TEST_F(PipeServerTest, SecondServerIsRefusedAndTheFirstKeepsThePipe) {
  start();
  auto client = connect();
  ASSERT_TRUE(client.call("1", 30s));
  IpcServer second{std::string(kPipe)};
  const auto listened = runtime_->block_on([&second]() -> boost::asio::awaitable<std::expected<void, ListenError>> {
    co_return second.listen();
  });
  ASSERT_FALSE(listened);
  EXPECT_TRUE(listened.error().served_elsewhere);
  EXPECT_EQ(listened.error().error.message(), "another instance is serving the pipe");
  EXPECT_TRUE(fs::exists(root_ / "run" / "tarvelo-test"));
  EXPECT_EQ(connect().call("2", 30s).value_or("?"), R"({"echo":2})");
  EXPECT_EQ(client.call("3", 30s).value_or("?"), R"({"echo":3})");
}

#if defined(TARVELO_SANITIZE_ADDRESS)
#define UNDER_SANITIZER 1
#endif

TEST_F(PipeServerTest, FailedAcceptBacksOffAndGoesOn) {
#if defined(UNDER_SANITIZER)
  // The sanitizers' runtime needs spare descriptors of its own (it probes memory through a pipe),
  // so a process left without any reports false errors.
  GTEST_SKIP() << "needs a process without spare descriptors, which the sanitizer runtime cannot bear";
#endif
  start({.min_backoff = 20ms, .max_backoff = 40ms});
  // A client on each of the two pinned loops: both loops have made their descriptors (their
  // reactors are made with their first socket) before the process is left with none.
  auto first = connect();
  ASSERT_TRUE(first.call("1", 30s));
  auto second = connect();
  ASSERT_TRUE(second.call("1", 30s));

  // Create the client's socket, then leave the process no descriptor to spare: the kernel still
  // queues the connection, but the server's accept fails for want of a descriptor.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The kernel hands out the lowest free number: a limit at that number leaves none to spare.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = (root_ / "run" / "tarvelo-test").native();
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  const bool saw_failure = log_.wait_for("IPC server cannot accept clients for now");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(saw_failure);

  // The server recovers on its own and serves the queued client and new ones.
  const std::string seven = frame("7");
  ASSERT_EQ(::send(fd, seven.data(), seven.size(), MSG_NOSIGNAL), static_cast<ssize_t>(seven.size()));
  char buf[64];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), std::string("\x0a\0\0\0{\"echo\":7}", 14));
  ::close(fd);
  auto later = connect();
  EXPECT_EQ(later.call("8", 30s).value_or("?"), R"({"echo":8})");
  // One line for the whole stretch of failures, not one per back-off.
  EXPECT_EQ(log_.matching("IPC server cannot accept clients for now").size(), 1u);
}

}  // namespace
}  // namespace tarvelo::ipc

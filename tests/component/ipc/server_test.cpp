// The pipe server over its real socket, with a stand-in payload handler that accepts exactly one
// JSON value per frame and answers {"echo": <value>}.

#include "ipc/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "ipc/frame.hpp"
#include "ipc/frame_client.hpp"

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
  bool contains(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) if (l.find(text) != std::string::npos) return true;
    return false;
  }
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = 3s) {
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

Result<std::string> echo_handler(std::string_view payload) {
  auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) return std::unexpected(Error("deserialize IpcCommand"));
  if (value.is_object() && value.contains("throw")) throw std::runtime_error("handler fault");
  if (value.is_object() && value.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(value["sleep_ms"].get<int>()));
  }
  return nlohmann::json{{"echo", value}}.dump();
}

class PipeServerTest : public testing::Test {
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
  void start(IpcServerOptions options = {}) {
    server_ = std::make_shared<IpcServer>(std::string(kPipe), options);
    auto handler = std::make_shared<const PayloadHandler>(echo_handler);
    boost::asio::co_spawn(io_, server_->run(handler), boost::asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  FrameClient connect(std::chrono::milliseconds timeout = 3s) {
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

  fs::path root_;
  RecordingLog log_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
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
  ASSERT_TRUE(client.call(R"({"a":1})", 3s));
  EXPECT_TRUE(log_.wait_for(fmt::format("IPC client connected pid={} uid={}", ::getpid(), ::geteuid())));
}

TEST_F(PipeServerTest, FrameSentByteByByteIsAssembled) {
  start();
  auto client = connect();
  const std::string frame = encode_ipc_frame(R"({"seq":1,"text":"h\u00e9"})");
  for (char c : frame) {
    ASSERT_TRUE(client.send_raw(std::string_view(&c, 1)));
    std::this_thread::sleep_for(1ms);
  }
  auto reply = client.receive(3s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, R"({"echo":{"seq":1,"text":"hé"}})");
}

TEST_F(PipeServerTest, ThreeFramesInOneWriteGetThreeRepliesInOrder) {
  start();
  auto client = connect();
  ASSERT_TRUE(client.send_raw(encode_ipc_frame("1") + encode_ipc_frame(R"({"sleep_ms":30})") +
                              encode_ipc_frame("3")));
  EXPECT_EQ(client.receive(3s).value_or("?"), R"({"echo":1})");
  EXPECT_EQ(client.receive(3s).value_or("?"), R"({"echo":{"sleep_ms":30}})");
  EXPECT_EQ(client.receive(3s).value_or("?"), R"({"echo":3})");
}

std::string padded_json(std::size_t payload_size) {
  const std::string head = R"({"pad":")", tail = "\"}";
  return head + std::string(payload_size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(PipeServerTest, FrameOfOneMebibyteIsServedAndOneByteMoreDropsOnlyThatConnection) {
  start();
  auto bystander = connect();
  ASSERT_TRUE(bystander.call("0", 3s));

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

  EXPECT_EQ(bystander.call("2", 3s).value_or("?"), R"({"echo":2})");
  EXPECT_EQ(big.call("3", 3s).value_or("?"), R"({"echo":3})");
}

TEST_F(PipeServerTest, UndecodableFramesCloseOnlyTheirConnection) {
  struct Case {
    const char* name;
    std::string frame;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"zero length", encode_ipc_frame(""), "deserialize IpcCommand"},
      {"invalid utf-8", encode_ipc_frame("{\"a\":\"\xff\"}"), "decode frame"},
      {"trailing json", encode_ipc_frame(R"({"a":1} {"b":2})"), "deserialize IpcCommand"},
      {"trailing text", encode_ipc_frame(R"({"a":1}x)"), "deserialize IpcCommand"},
      {"handler fault", encode_ipc_frame(R"({"throw":1})"), "handle command"},
  };
  start();
  auto bystander = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    ASSERT_TRUE(client.call("1", 3s));
    ASSERT_TRUE(client.send_raw(c.frame));
    EXPECT_TRUE(client.wait_closed(3s));
    EXPECT_TRUE(log_.wait_for(fmt::format("WARN tarvelo_ipc::server IPC client error on {}: {}", kPipe, c.label)));
    EXPECT_EQ(bystander.call("2", 3s).value_or("?"), R"({"echo":2})");
  }
}

TEST_F(PipeServerTest, ClientClosingBetweenCommandsLogsNothing) {
  start();
  {
    auto client = connect();
    ASSERT_TRUE(client.call("1", 3s));
  }
  auto other = connect();
  ASSERT_TRUE(other.call("1", 3s));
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
  EXPECT_EQ(other.call("1", 3s).value_or("?"), R"({"echo":1})");
}

TEST_F(PipeServerTest, ConnectionsBeyondTheCapAreRefusedUntilOneEnds) {
  start({.max_connections = 3});
  std::vector<FrameClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back().call("1", 3s));
  }
  auto refused = connect();
  EXPECT_TRUE(refused.wait_closed(3s));
  EXPECT_TRUE(log_.wait_for("WARN tarvelo_ipc::server IPC client refused: too many connections limit=3"));

  clients.pop_back();
  for (int i = 0; i < 200 && server_->active_connections() > 2; ++i) std::this_thread::sleep_for(5ms);
  auto next = connect();
  EXPECT_EQ(next.call("4", 3s).value_or("?"), R"({"echo":4})");
}

TEST_F(PipeServerTest, ListenerThatCannotBeCreatedIsRetried) {
  // The pipe directory's parent does not exist yet: creation fails until it does.
  ::setenv("TARVELO_PIPE_DIR", (root_ / "later" / "run").c_str(), 1);
  start({.min_backoff = 10ms, .max_backoff = 40ms});
  ASSERT_TRUE(log_.wait_for("ERROR tarvelo_ipc::server IPC server error: create named pipe"));
  fs::create_directory(root_ / "later");
  auto client = connect();
  EXPECT_EQ(client.call("5", 3s).value_or("?"), R"({"echo":5})");
}

TEST_F(PipeServerTest, DirectoryWritableByOthersIsRefused) {
  fs::create_directory(root_ / "run");
  ::chmod((root_ / "run").c_str(), 0777);
  start({.min_backoff = 10ms, .max_backoff = 20ms});
  ASSERT_TRUE(log_.wait_for("IPC server error: create named pipe"));
  EXPECT_FALSE(fs::exists(root_ / "run" / "tarvelo-test"));
  ::chmod((root_ / "run").c_str(), 0755);
  auto client = connect();
  EXPECT_TRUE(client.call("1", 3s));
}

TEST_F(PipeServerTest, FailedAcceptBacksOffAndGoesOn) {
  start({.min_backoff = 20ms, .max_backoff = 40ms});
  auto first = connect();
  ASSERT_TRUE(first.call("1", 3s));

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
  const bool saw_failure = log_.wait_for("IPC server error: wait for client", 2s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(saw_failure);

  // The server recovers on its own and serves the queued client and new ones.
  const std::string frame = encode_ipc_frame("7");
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  char buf[64];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), std::string("\x0a\0\0\0{\"echo\":7}", 14));
  ::close(fd);
  auto later = connect();
  EXPECT_EQ(later.call("8", 3s).value_or("?"), R"({"echo":8})");
}

}  // namespace
}  // namespace tarvelo::ipc

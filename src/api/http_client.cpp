/*
 * Runs HTTP requests on one dedicated thread driving a libcurl multi handle, and hands each result
 * to an Asio completion handler, exposed as an awaitable by HttpClient::send. Callers never touch
 * curl: submit, cancel, forget_connections and stop record a transfer, an id or a flag under the
 * mutex and wake the thread with curl_multi_wakeup. Each pass of run takes those, configures and
 * adds new transfers, applies cancels, drives curl and finishes completed transfers, whose
 * complete callback posts the result to the handler's executor.
 */
#include "api/http_client.hpp"

#include <strings.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "api/extra_ca.hpp"

#include "common/thread.hpp"

namespace tarvelo::api {

namespace asio = boost::asio;

// code holds a CURLcode for curl failures; the client's own failures use 0 or a fixed curl code,
// so only a curl time-out counts here.
bool HttpError::timed_out() const { return code == CURLE_OPERATION_TIMEDOUT; }

namespace {

void global_init() {
  static std::once_flag once;
  // curl_global_init is not thread-safe and must run before other libcurl use, so concurrent
  // create calls run it exactly once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError curl_error(CURLcode code, const char* detail) {
  // The error buffer holds curl's detailed message when it wrote one; otherwise the generic text
  // for the code is used.
  std::string message = (detail != nullptr && detail[0] != '\0') ? detail : curl_easy_strerror(code);
  return HttpError{static_cast<int>(code), std::move(message)};
}

}  // namespace

// A connection cache of its own: transfers share connections only with the transfers of the same
// pool, and those started after HttpClient::forget_connections get a new one. The old pool is
// closed once its last transfer has gone.
struct ConnectionPool {
  CURLSH* share = nullptr;
  ConnectionPool() {
    share = curl_share_init();
    if (share != nullptr && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      curl_share_cleanup(share);
      share = nullptr;
    }
  }
  ~ConnectionPool() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
};

struct Transfer {
  std::shared_ptr<ConnectionPool> pool;  // released after the handle, below
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  std::size_t max_body = 0;
  std::uint16_t status = 0;
  // Set by the blank line that ends a final header block and cleared by each status line, so the
  // header block of a 100 Continue does not count.
  bool headers_done = false;
  bool too_large = false;
  std::string body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::function<void(HttpResult)> complete;  // posts the result to the waiting operation

  // The destructor body runs before the members are destroyed, so the easy handle is cleaned up
  // while pool still keeps its share handle alive.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Status line of a (possibly interim) response: "HTTP/1.1 200 OK", "HTTP/2 401".
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      unsigned value = 0;
      const char* begin = line.data() + space + 1;
      const auto [ptr, ec] = std::from_chars(begin, line.data() + line.size(), value);
      // Only three digits are taken: "HTTP/1.1 200 OK" gives 200 from the text after the first
      // space, "HTTP/2 401" gives 401.
      if (ec == std::errc() && ptr - begin == 3) t->status = static_cast<std::uint16_t>(value);
    }
    t->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->headers_done = true;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Returning a count other than n makes curl abort the transfer; too_large lets finish report the
  // cap. With max_body 1000, 900 bytes held and a 200-byte chunk, 1100 exceeds it and the transfer
  // stops.
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  HttpClientOptions options;
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex mutex;  // guards the three members below
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancelled;
  bool stopping = false;
  bool forget = false;

  std::atomic<std::uint64_t> next_id{1};
  // Owned by the I/O thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;
  // Replaced only on the I/O thread; transfers already using the old pool keep it alive through
  // Transfer::pool.
  std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();

  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      // Once stopping is set the thread may have drained incoming for the last time, so a late
      // transfer is completed here, outside the lock, with the shut-down error.
      if (!stopping) {
        incoming.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      t->complete(std::unexpected(HttpError{0, "HTTP client is shut down"}));
      return;
    }
    curl_multi_wakeup(multi);
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      cancelled.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  void forget_connections() {
    {
      std::lock_guard lock(mutex);
      forget = true;
    }
    curl_multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    // Joining waits until run has completed every outstanding transfer with the shut-down error.
    if (thread.joinable()) thread.join();
  }

  std::optional<HttpError> configure(Transfer& t) {
    CURL* e = curl_easy_init();
    if (e == nullptr) return HttpError{CURLE_FAILED_INIT, "cannot create a transfer"};
    t.easy = e;
    const HttpRequest& r = t.request;
    // CURLOPT_PRIVATE lets run map a finished easy handle back to its Transfer; NOSIGNAL stops
    // curl from using signals, as libcurl requires when used from several threads.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.allowed_protocols.c_str());
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, options.allowed_protocols.c_str());
    // Redirects are not followed, so a 3xx comes back as the response, and the protocol list
    // limits both the first request and any redirect.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (!options.reuse_connections) {
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    } else if (pool->share != nullptr) {
      curl_easy_setopt(e, CURLOPT_SHARE, pool->share);
      // The transfer holds the pool it was given, so a later forget_connections cannot close this
      // share while the handle uses it.
      t.pool = pool;
    } else {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);  // no pool of its own: never an old connection
    }
    if (options.extra_ca_pem) trust_extra_ca(e, *options.extra_ca_pem);
    // Through a proxy, its answer to CONNECT ("200 Connection established") is not the server's:
    // keep it away from the header callback, which takes the status of the answer from there.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    bool has_content_type = false;
    for (const auto& [name, value] : r.headers) {
      std::string line = name;
      line += value.empty() ? ";" : ": ";  // "Name;" sends a header with an empty value
      line += value;
      if (curl_slist* next = curl_slist_append(t.header_list, line.c_str())) {
        t.header_list = next;
      } else {
        return HttpError{CURLE_OUT_OF_MEMORY, "cannot build the request headers"};
      }
      if (name.size() == 12 && strncasecmp(name.c_str(), "content-type", 12) == 0) has_content_type = true;
    }
    // curl would otherwise add its own form content type to bodies and an Expect header to
    // larger ones.
    for (const char* extra : {"Expect:", has_content_type ? nullptr : "Content-Type:"}) {
      if (extra == nullptr) continue;
      if (curl_slist* next = curl_slist_append(t.header_list, extra)) t.header_list = next;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST" || r.method == "PUT" || r.method == "DELETE") {
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      // POST always sends a body, empty when none is given; PUT and DELETE send one only when
      // given, with CUSTOMREQUEST setting the method word.
      if (r.body || r.method == "POST") {
        const std::string& body = r.body ? *r.body : std::string();
        // The size is set first so COPYPOSTFIELDS copies that many bytes, including any NUL; the
        // copy lets the temporary body go.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
      }
    } else {
      return HttpError{0, "unsupported request method " + r.method};
    }
    return std::nullopt;
  }

  void finish(Transfer& t, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) {
      // On success the status curl reports wins when it is in range; otherwise the one parsed from
      // the header lines is kept.
      if (status > 0 && status <= 0xffff) t.status = static_cast<std::uint16_t>(status);
      t.complete(HttpResponse{t.status, std::move(t.body), std::nullopt});
      return;
    }
    HttpError error = t.too_large
                          ? HttpError{static_cast<int>(code),
                                      "response body exceeds " + std::to_string(t.max_body) + " bytes"}
                          : curl_error(code, t.error_buffer);
    // The server's own status line and headers arrived and then the body could not be read (cut
    // short, the time-out, the size cap): the answer keeps its status with the body marked
    // unreadable. Every other failure is no answer at all, whatever a proxy said before it.
    if (t.headers_done && t.status >= 200 && status == t.status) {
      t.complete(HttpResponse{t.status, std::string(), std::move(error)});
    } else {
      t.complete(std::unexpected(std::move(error)));
    }
  }

  void run() {
    AltSignalStack alt_stack;  // a crash record even after a stack overflow
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> added;
      std::vector<std::uint64_t> cancels;
      bool stop_now = false;
      bool forget_now = false;
      {
        std::lock_guard lock(mutex);
        added.swap(incoming);
        cancels.swap(cancelled);
        stop_now = stopping;
        forget_now = std::exchange(forget, false);
      }
      if (forget_now) pool = std::make_shared<ConnectionPool>();
      // New transfers are added before cancels are applied, so a cancel taken in the same pass as
      // its transfer still finds it in active.
      for (auto& t : added) {
        if (auto err = configure(*t)) {
          t->complete(std::unexpected(std::move(*err)));
          continue;
        }
        if (CURLMcode mc = curl_multi_add_handle(multi, t->easy); mc != CURLM_OK) {
          t->complete(std::unexpected(HttpError{0, curl_multi_strerror(mc)}));
          continue;
        }
        const std::uint64_t id = t->id;
        active.emplace(id, std::move(t));
      }
      for (std::uint64_t id : cancels) {
        if (auto it = active.find(id); it != active.end()) {
          curl_multi_remove_handle(multi, it->second->easy);
          it->second->complete(std::unexpected(HttpError{CURLE_ABORTED_BY_CALLBACK, "request cancelled"}));
          active.erase(it);
        }
      }
      // Stop is checked after the queues are handled, so transfers taken in this pass are
      // completed by the shut-down loop below.
      if (stop_now) break;

      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        const CURLcode code = msg->data.result;
        // The handle leaves the multi before erase destroys the Transfer, whose destructor cleans
        // up the easy handle.
        curl_multi_remove_handle(multi, msg->easy_handle);
        finish(*t, code);
        active.erase(t->id);
      }
      // Sleeps up to one second or until socket activity or a curl_multi_wakeup from another
      // thread.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [id, t] : active) {
      curl_multi_remove_handle(multi, t->easy);
      t->complete(std::unexpected(HttpError{0, "HTTP client is shut down"}));
    }
    active.clear();
    std::vector<std::unique_ptr<Transfer>> left;
    {
      std::lock_guard lock(mutex);
      left.swap(incoming);
    }
    for (auto& t : left) t->complete(std::unexpected(HttpError{0, "HTTP client is shut down"}));
  }
};

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
  global_init();
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return std::unexpected(HttpError{CURLE_FAILED_INIT, "cannot create the HTTP client"});
  try {
    // The thread uses a raw pointer: the HttpClient destructor joins it through stop while it
    // still owns impl.
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(HttpError{0, std::string("cannot start the HTTP client thread: ") + e.what()});
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

void HttpClient::forget_connections() { impl_->forget_connections(); }

HttpClient::~HttpClient() { impl_->stop(); }

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

namespace {

struct SendInitiation {
  std::shared_ptr<HttpClient::Impl> impl;

  template <class Handler>
  void operator()(Handler&& handler, HttpRequest request) const {
    auto t = std::make_unique<Transfer>();
    t->id = impl->next_id.fetch_add(1, std::memory_order_relaxed);
    t->request = std::move(request);
    t->max_body = impl->options.max_body_bytes;

    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Only terminal cancellation cancels the request; the weak pointer makes a slot that fires
      // after the client is gone do nothing.
      slot.assign([weak = std::weak_ptr<HttpClient::Impl>(impl), id = t->id](asio::cancellation_type type) {
        if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
        if (auto strong = weak.lock()) strong->cancel(id);
      });
    }
    // Tracked work keeps the handler's execution context from running out of work while the
    // request is outstanding.
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // std::function needs a copyable target: the handler moves into shared state, taken once.
    auto state = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    // Runs on the I/O thread. Once the handler runs, the caller may go on to destroy its runtime,
    // so this thread must hold no executor by then: the handler waits (for the few instructions
    // post needs to return) until this thread has dropped its copies.
    t->complete = [state, work](HttpResult result) mutable {
      auto released = std::make_shared<std::atomic<bool>>(false);
      {
        // Moving work into this block destroys the thread's copy at the closing brace, before
        // released is set.
        auto executor = std::move(work);
        asio::post(executor, [state = std::move(state), keep = executor, released, result = std::move(result)]() mutable {
          while (!released->load(std::memory_order_acquire)) std::this_thread::yield();
          // The slot is cleared before the handler runs so its cancellation handler is not invoked
          // once the operation is complete.
          asio::get_associated_cancellation_slot(*state).clear();
          std::move (*state)(std::move(result));
        });
      }
      released->store(true, std::memory_order_release);
    };
    impl->submit(std::move(t));
  }
};

}  // namespace

// Not a coroutine itself: the operation's awaitable is returned as is.
asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  // The initiation runs only when the awaitable is awaited, carrying the request until then.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(SendInitiation{impl_},
                                                                                asio::use_awaitable, std::move(request));
}

}  // namespace tarvelo::api

#pragma once
// The demo's world of network namespaces (scripts/lib/road.sh) for C++ system tests: builds it,
// starts and stops the service program in it, and runs what the tests look at from its client
// namespace. Root only. Everything it makes goes when the object goes (road.sh down).
//
//   testing::RoadWorld world({{"ROAD_FILE_MB", "1"}});
//   if (!world.up()) FAIL() << world.failure();
//   world.start_service();
//   world.env("ROAD_CV_ID") ... world.in_client("curl ...") ... world.service_log()

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarvelo::testing {

// A shell command line's standard output (and its exit status when asked for).
std::string run_command(const std::string& command, int* status = nullptr);

class RoadWorld {
 public:
  // Builds the world in a new folder; `settings` are passed to road.sh as environment variables
  // (ROAD_FILE_MB, ROAD_SERVICE_LOG, ROAD_RECONNECT_GRACE_MS, ...).
  explicit RoadWorld(std::map<std::string, std::string> settings = {});
  ~RoadWorld();
  RoadWorld(const RoadWorld&) = delete;
  RoadWorld& operator=(const RoadWorld&) = delete;

  bool up() const { return up_; }
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& dir() const { return dir_; }
  // A variable of the world's road.env (names, addresses, ids); empty when unknown.
  std::string env(const std::string& key) const;
  // Changes a setting for the road.sh commands from now on (one that road.sh reads at each command,
  // such as ROAD_SERVICE_CPUS); an empty value removes it.
  void set(const std::string& key, const std::string& value);

  // road.sh COMMAND DIR [ARGS]; its output, standard error included.
  std::string road(const std::string& command, const std::string& args = "", int* status = nullptr) const;

  // The service in console mode in the client namespace; the test process's pipe setting follows it.
  bool start_service();
  // Ctrl+C, then waits for the end; false when it had to be killed.
  bool stop_service();
  // Service mode (ROAD_SERVICE_MODE): the manager's `stop` and at once its `start`, then as
  // start_service. False when the manager refused the start (its error is in logs/verbs.log) or the
  // new process does not answer.
  bool restart_service();
  // The running service's process id, or -1.
  pid_t service_pid() const { return pid_of("service"); }
  // More console instances of the service, all started at once, each under its own name.
  bool spawn_services(const std::vector<std::string>& names) const;
  // The process id of the program last started under `name` while it runs, or -1.
  pid_t pid_of(const std::string& name) const;
  // What the program started under `name` wrote to its console (its latest start).
  std::string console_of(const std::string& name) const;
  // The service program with `args` (a verb, or none: console mode) in the client namespace, in
  // the foreground and with the service's environment; its output, and its exit status when asked.
  // Ended with Ctrl+C when it runs longer than `limit_seconds`.
  std::string run_service(const std::string& args, int* status = nullptr, int limit_seconds = 120) const;
  // The service's log files (what it records, each line once).
  std::string service_log() const;
  // Everything the service wrote: its log files and its console output (of every start so far).
  std::string service_output() const;
  // The secrets of the run that appear whole in `text` (the first characters of each): what the
  // backend issued or holds (device keys, tokens, one-time codes, gateway passwords and keys), the
  // Corvanta user id and the WireGuard gateway's own key. A six-digit code counts only standing
  // alone (not inside a longer number or a time stamp).
  std::vector<std::string> leaked_secrets(const std::string& text) const;
  // One request to the backend's control endpoint.
  std::string control(const std::string& path) const;

  // A shell command line run in the client namespace: its output, and whether it exited with 0.
  std::string in_client(const std::string& command, int* status = nullptr) const;
  bool client_ok(const std::string& command) const;
  // Moves the calling thread into the client namespace.
  bool enter_client() const;
  // Runs `body` on a thread inside the client namespace (the threads it starts stay there).
  void on_client_thread(const std::function<void()>& body) const;

  // What the tests compare: the client namespace's IPv4 routes of every table and its policy rules,
  // its TUN devices, its resolver file.
  std::string routes() const;
  int tun_devices() const;
  std::string resolv_text() const;
  // The values held in the service's registry stand-in (its DNS policy rule while a session is up).
  int registry_values() const;
  // Connection-tracking entries of the client namespace that are not closing (TIME_WAIT and the
  // like left out); -1 when the system keeps none there.
  long live_conntrack_entries() const;

 private:
  std::string programs() const;
  // A road.sh command that starts the service (start-service, restart-service).
  bool started_by(const std::string& command);
  std::map<std::string, std::string> settings_;
  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  bool up_ = false;
  std::string failure_;
  std::string console_before_;  // the console output of earlier starts
};

// Counts of what a process holds: threads and open descriptors. Counted apart: the runtime's pool
// threads (for blocking work and for callers blocked in the synchronous bridge), which start on
// demand and stay, up to a bound; the neighbour-cache flush threads of the smart-mode network
// set-up, which end at their next wake-up after their session has gone; and the writer of the log's
// summary lines, which runs only while the count of lines held back is due (for seconds after a
// flood).
struct ProcessFigures {
  int threads = 0;
  int pool_threads = 0;
  int flush_threads = 0;
  int summary_threads = 0;
  int fds = 0;
  long rss_kib = 0;  // resident memory
  int own_threads() const { return threads - pool_threads - flush_threads - summary_threads; }
};
// Threads are counted as each one's name is read: one that ends meanwhile is not counted.
ProcessFigures process_figures(pid_t pid);  // 0: this process

// What a process and the world's client namespace hold, compared before and after many sessions.
struct LeakFigures {
  ProcessFigures process;
  std::string routes;
  int devices = 0;
  long tasks = -1;  // the runtime's tasks besides a session's own (-1: unknown)
  long conntrack = -1;  // live connection-tracking entries of the client namespace (-1: none kept)
};
// Prints one line of figures ("start: 12 threads (...), ...").
void print_figures(const char* when, const LeakFigures& figures);
// Whether `end` holds no more than `start` held: threads of its own and descriptors; as many tasks, the
// same routes, no TUN device, no flush thread still ending and no more live conntrack entries.
bool holds_the_same(const LeakFigures& start, const LeakFigures& end);

}  // namespace tarvelo::testing

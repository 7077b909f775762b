/*
 * Drives a bash script (ROAD_SCRIPT) that builds and tears down a set of network namespaces inside
 * a private temporary folder, and gives tests ways to start the service there, read what it wrote
 * and inspect the client namespace. The constructor makes the folder, runs the script's `up` and
 * loads the KEY=VALUE lines it leaves in road.env. Later queries read that map, so they only work
 * once up() is true. Every script call is prefixed by programs() with environment assignments and
 * run through run_command. Free functions at the end sample a process's threads, descriptors and
 * memory, and compare two samples.
 */
#include "road_world/road_world.hpp"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvelo::testing {

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes. A missing or unreadable file yields an empty string, and callers
// treat empty as absent, as process_figures does for ended threads.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Single quotes for sh.
std::string quoted(const std::string& s) {
  std::string out = "'";
  // An embedded single quote closes the quoting, adds an escaped quote and reopens it: it's
  // becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Runs the line through sh via popen and collects standard output until EOF. Standard error passes
// through unless the command redirects it, which is why road() appends 2>&1.
std::string run_command(const std::string& command, int* status) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    // pclose returns a wait status: a normal exit gives its code, and death by a signal gives -1,
    // as does a failed popen. The output read so far is returned in every case.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  } else if (status) {
    *status = -1;
  }
  return out;
}

RoadWorld::RoadWorld(std::map<std::string, std::string> settings) : settings_(std::move(settings)) {
  // Without root the object stays down and dir_ stays empty, so the destructor runs nothing.
  if (::geteuid() != 0) {
    failure_ = "needs root (network namespaces, TUN devices)";
    return;
  }
  // In memory where the machine has it: the service writes its state durably (fsync), which on a
  // busy disk costs more than anything the tests look at.
  std::error_code ec;
  // mkdtemp replaces the X's in place, so the template must be a writable string.
  std::string tmpl = fs::is_directory("/dev/shm", ec) ? "/dev/shm/tarvelo-road-XXXXXX" : "/tmp/tarvelo-road-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    failure_ = "cannot make a temporary folder";
    return;
  }
  // dir_ is set before `up` runs, so the destructor still runs `down` on whatever a failed `up`
  // left behind.
  dir_ = tmpl;
  int status = -1;
  const std::string out = road("up", "", &status);
  if (status != 0) {
    failure_ = "road.sh up: " + out;
    return;
  }
  std::ifstream in(dir_ / "road.env");
  // Lines are split at their first '=', so values may contain '='. Lines without one are skipped,
  // and a later duplicate key overwrites an earlier one.
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  up_ = true;
}

RoadWorld::~RoadWorld() {
  // Runs for every object whose folder was made, whether up or not. Its exit status is ignored.
  if (!dir_.empty()) road("down");
}

std::string RoadWorld::env(const std::string& key) const {
  const auto it = env_.find(key);
  return it == env_.end() ? std::string() : it->second;
}

// Removing the key rather than storing an empty value means programs() no longer passes that
// variable at all.
void RoadWorld::set(const std::string& key, const std::string& value) {
  if (value.empty()) {
    settings_.erase(key);
  } else {
    settings_[key] = value;
  }
}

// Example: settings {ROAD_FILE_MB: 1} add ROAD_FILE_MB='1' after the four program paths. The map
// is ordered, so settings appear sorted by name, and ROAD_OWNER comes last.
std::string RoadWorld::programs() const {
  std::string out = "ROAD_SERVICE_EXE=" + quoted(TARVELO_SERVICE_EXE) + " ROAD_IPC_CLIENT=" + quoted(TARVELO_IPC_CLIENT_EXE) +
                    " ROAD_GATEWAY_EXE=" + quoted(CORVANTA_GATEWAY_EXE) + " ROAD_BACKEND_EXE=" + quoted(DEMO_BACKEND_EXE) + " ";
  for (const auto& [name, value] : settings_) out += name + "=" + quoted(value) + " ";
  // The world belongs to this process: should it end without taking the world down (killed at its
  // time limit), the next world built takes this one down.
  out += "ROAD_OWNER=" + std::to_string(::getpid()) + " ";
  return out;
}

std::string RoadWorld::road(const std::string& command, const std::string& args, int* status) const {
  // args is inserted unquoted, so callers quote each word themselves, as spawn_services does. The
  // folder is always the script's second argument.
  return run_command(programs() + "bash " ROAD_SCRIPT " " + command + " " + quoted(dir_.string()) + " " + args + " 2>&1",
                     status);
}

bool RoadWorld::start_service() { return started_by("start-service"); }

bool RoadWorld::restart_service() { return started_by("restart-service"); }

bool RoadWorld::started_by(const std::string& command) {
  // road.sh starts each run with an empty console file.
  console_before_ += slurp(dir_ / "logs" / "service.log");
  int status = -1;
  const std::string out = road(command, "", &status);
  if (status != 0) {
    failure_ = "road.sh " + command + ": " + out;
    return false;
  }
  ::setenv("TARVELO_PIPE_DIR", env("ROAD_PIPE_DIR").c_str(), 1);
  return true;
}

bool RoadWorld::stop_service() {
  const pid_t pid = service_pid();
  // A service that is not running counts as stopped. Otherwise the result is whether pid_of still
  // finds it; the script's exit status is not consulted.
  if (pid <= 0) return true;
  road("stop-service");
  return service_pid() <= 0;
}

bool RoadWorld::spawn_services(const std::vector<std::string>& names) const {
  std::string args;
  for (const auto& name : names) args += quoted(name) + " ";
  int status = -1;
  // Output is discarded; only the exit status decides the result.
  road("spawn-services", args, &status);
  return status == 0;
}

std::string RoadWorld::console_of(const std::string& name) const { return slurp(dir_ / "logs" / (name + ".log")); }

std::string RoadWorld::run_service(const std::string& args, int* status, int limit_seconds) const {
  // The time limit wraps the whole script, not only the service, and the exit status reported is
  // the one from timeout.
  return run_command(programs() + "timeout -s INT " + std::to_string(limit_seconds) + " bash " ROAD_SCRIPT " run-service " +
                         quoted(dir_.string()) + " " + args + " 2>&1",
                     status);
}

pid_t RoadWorld::pid_of(const std::string& wanted) const {
  // "NAME PID START" lines; the last one under that name, while that process runs. A process that
  // had ended (and was reaped) before it was recorded has no START: its line names no running one.
  std::ifstream in(dir_ / "pids");
  std::string line, found_start;
  pid_t found = -1;
  while (std::getline(in, line)) {
    std::istringstream record(line);
    std::string name, start;
    pid_t pid = -1;
    // Lines without both a name and a number are skipped. The last matching line wins, so a newer
    // start replaces an older record.
    if (!(record >> name >> pid) || name != wanted) continue;
    record >> start;
    found = pid;
    found_start = start;
  }
  // No record, a non-positive pid or a missing START all mean not running.
  if (found <= 0 || found_start.empty()) return -1;
  const std::string stat = slurp(fs::path("/proc") / std::to_string(found) / "stat");
  // The command name in stat is in parentheses and may itself contain spaces or ')'. Searching
  // from the end finds the real closing one, so the fields after it can be counted.
  const auto close = stat.rfind(") ");
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::string state, started;
  // Counting from the field after the name, field 1 is the state and field 20 the start time since
  // boot (stat's 3rd and 22nd fields).
  for (int i = 1; fields >> field; ++i) {
    if (i == 1) state = field;
    if (i == 20) started = field;
  }
  // Matching the recorded start time rejects a pid that another process has reused. A zombie
  // counts as ended.
  return state != "Z" && started == found_start ? found : -1;
}

std::string RoadWorld::service_log() const {
  std::string all;
  const fs::path logs = dir_ / "service" / "appdata" / "Tarvelo" / "logs";
  std::error_code ec;
  // A missing folder sets ec and ends the loop, giving an empty string. Files are joined in
  // directory order, which is unspecified.
  for (auto it = fs::directory_iterator(logs, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    all += slurp(it->path());
  }
  return all;
}

std::string RoadWorld::service_output() const {
  // Log files first, then the console output of earlier starts, then that of the current one.
  return service_log() + console_before_ + slurp(dir_ / "logs" / "service.log");
}

std::vector<std::string> RoadWorld::leaked_secrets(const std::string& text) const {
  const std::string issued = control("issued");
  // When the control request yields nothing usable, a single placeholder entry is returned, so a
  // test expecting an empty list does not pass.
  if (issued.size() < 2 || issued.front() != '[') return {"(the backend's list of secrets is unavailable)"};
  std::vector<std::string> secrets;
  // A JSON array of plain strings (hex, digits and letters: nothing to unescape).
  for (std::size_t at = issued.find('"'); at != std::string::npos; at = issued.find('"', at + 1)) {
    const std::size_t end = issued.find('"', at + 1);
    if (end == std::string::npos) break;
    secrets.push_back(issued.substr(at + 1, end - at - 1));
    at = end;
  }
  secrets.push_back(env("ROAD_CV_UUID"));
  std::string gateway_key = slurp(dir_ / "keys" / "wg-gateway.key");
  while (!gateway_key.empty() && std::isspace(static_cast<unsigned char>(gateway_key.back()))) gateway_key.pop_back();
  secrets.push_back(gateway_key);

  std::vector<std::string> leaked;
  for (const std::string& secret : secrets) {
    // Strings under six characters are skipped, including an unknown env value or a missing key
    // file.
    if (secret.size() < 6) continue;
    const bool code = secret.size() == 6 && secret.find_first_not_of("0123456789") == std::string::npos;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
      const char before = at > 0 ? text[at - 1] : ' ';
      const char after = at + secret.size() < text.size() ? text[at + secret.size()] : ' ';
      // For a six-digit code, a digit on either side, or a '.' or ':' before it, marks it as part
      // of a number or time stamp, and the search moves on. In 12:345678 the code 345678 follows
      // ':' and is skipped.
      if (code && (std::isdigit(static_cast<unsigned char>(before)) || before == '.' || before == ':' ||
                   std::isdigit(static_cast<unsigned char>(after))))
        continue;
      // Only the first four characters are reported, once per secret, so the report itself does
      // not repeat the secret.
      leaked.push_back(secret.substr(0, 4) + "...");
      break;
    }
  }
  return leaked;
}

std::string RoadWorld::control(const std::string& path) const {
  // curl -f prints nothing on an HTTP error and -m 5 caps the request at five seconds. No status
  // is collected, so a failure shows only as empty output.
  return run_command("ip netns exec " + env("ROAD_NS_I") + " curl -sf -m 5 http://127.0.0.1:" + env("ROAD_CONTROL_PORT") +
                     "/" + path);
}

std::string RoadWorld::in_client(const std::string& command, int* status) const {
  // Quoting the whole line as one sh -c argument keeps its pipes and redirections inside the
  // namespace. Standard error is discarded.
  return run_command("ip netns exec " + env("ROAD_NS_C") + " sh -c " + quoted(command) + " 2>/dev/null", status);
}

bool RoadWorld::client_ok(const std::string& command) const {
  int status = -1;
  in_client(command + " >/dev/null", &status);
  return status == 0;
}

bool RoadWorld::enter_client() const {
  const int fd = ::open(("/run/netns/" + env("ROAD_NS_C")).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns changes only the calling thread's network namespace, not the whole process.
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

void RoadWorld::on_client_thread(const std::function<void()>& body) const {
  // The by-reference capture holds because the thread is joined before returning. When the
  // namespace cannot be entered, body does not run.
  std::thread([&] {
    if (enter_client()) body();
  }).join();
}

std::string RoadWorld::routes() const {
  const std::string ns = env("ROAD_NS_C");
  // Two commands joined with ';', so their outputs follow one another.
  return run_command("ip -n " + ns + " -4 route show table all; ip -n " + ns + " -4 rule show");
}

int RoadWorld::tun_devices() const {
  // -o prints one line per device, so counting newlines counts TUN devices.
  const std::string out = run_command("ip -n " + env("ROAD_NS_C") + " -o link show type tun");
  int n = 0;
  for (char c : out) n += c == '\n';
  return n;
}

std::string RoadWorld::resolv_text() const { return slurp(env("ROAD_RESOLV")); }

int RoadWorld::registry_values() const {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir_ / "service" / "state" / "registry", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Each regular file under the registry folder counts as one value; a missing folder gives 0.
    if (it->is_regular_file()) ++n;
  }
  return n;
}

long RoadWorld::live_conntrack_entries() const {
  int status = -1;
  const std::string table = in_client("cat /proc/net/nf_conntrack", &status);
  // A failing cat, for example with no conntrack file in that namespace, gives -1.
  if (status != 0) return -1;
  long n = 0;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    bool closing = false;
    // A line counts unless it contains one of these states as a space-delimited word. Entries of
    // protocols without such a state always count.
    for (const char* state : {" TIME_WAIT ", " CLOSE ", " CLOSE_WAIT ", " FIN_WAIT ", " LAST_ACK "}) {
      closing = closing || line.find(state) != std::string::npos;
    }
    n += closing ? 0 : 1;
  }
  return n;
}

ProcessFigures process_figures(pid_t pid) {
  // A pid of 0 or below reads this process through /proc/self.
  const fs::path proc = pid > 0 ? fs::path("/proc") / std::to_string(pid) : fs::path("/proc/self");
  ProcessFigures f;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A thread listed that has ended before its name is read has no name to read (a live one
    // always has one): it is not there, and counted it would pass for one of the process's own.
    const std::string name = slurp(it->path() / "comm");
    // comm ends with a newline, which starts_with ignores.
    if (name.empty()) continue;
    ++f.threads;
    if (name.starts_with("tarvelo-block") || name.starts_with("tarvelo-comp")) ++f.pool_threads;
    if (name.starts_with("nud-flush")) ++f.flush_threads;
    if (name.starts_with("log-summaries")) ++f.summary_threads;
  }
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++f.fds;
  std::istringstream status(slurp(proc / "status"));
  for (std::string line; std::getline(status, line);) {
    // VmRSS is given in kB; atol skips the spaces after the label and stops at the unit. A status
    // file without that line leaves 0.
    if (line.starts_with("VmRSS:")) f.rss_kib = std::atol(line.c_str() + 6);
  }
  return f;
}

void print_figures(const char* when, const LeakFigures& f) {
  int route_lines = 0;
  // Route lines are counted by the newlines of the captured text. Summary threads are not printed.
  for (char c : f.routes) route_lines += c == '\n';
  std::printf("%s: %d threads (%d of the runtime's pools, %d flush threads ending), %d descriptors, %ld KiB resident, "
              "%d route lines, %d TUN devices, %ld tasks, %ld live conntrack entries\n",
              when, f.process.threads, f.process.pool_threads, f.process.flush_threads, f.process.fds, f.process.rss_kib,
              route_lines, f.devices, f.tasks, f.conntrack);
  std::fflush(stdout);
}

bool holds_the_same(const LeakFigures& start, const LeakFigures& end) {
  // Nothing more than at the start (a thread or descriptor on its way out when the start was taken
  // may be gone by now).
  return end.process.own_threads() <= start.process.own_threads() && end.process.flush_threads == 0 &&
         end.process.fds <= start.process.fds && end.routes == start.routes && end.devices == 0 &&
         end.tasks == start.tasks && end.conntrack <= start.conntrack;
}

}  // namespace tarvelo::testing

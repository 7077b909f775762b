// Decoding a large rule-set list (about 10 MB) and encoding typical IPC events.
//
// Linked with mimalloc, the allocator of the service itself (it replaces malloc and free for the
// whole process, so the counting operator new below allocates through it too); the first line of
// the output names the allocator in use. With glibc's allocator the decoders rank differently.
//
// Each decoding benchmark reports MB/s ("bytes_per_second") and the peak of live heap bytes during
// one decode ("peak_heap_MB", counted by the allocation hooks below), plus the process's peak
// resident size so far ("maxrss_MB", from getrusage). nlohmann-json parses the same text into its
// generic value for comparison.
#include <sys/resource.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mimalloc.h>
#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "ipc/records.hpp"

// ---- live heap accounting (global operator new/delete)
namespace {
// Bytes live through the global operator new, counted as malloc_usable_size rather than the
// requested size, so a request may count for more than it asked; memory taken with plain malloc is
// not counted.
std::atomic<std::size_t> g_live{0};
// Highest value of g_live since the last reset; each decoding benchmark stores the current live
// count here before a decode, so the peak it reads back is relative to that base.
std::atomic<std::size_t> g_peak{0};

// A zero-byte request becomes one byte, so that a null from malloc can only mean failure and is
// turned into std::bad_alloc.
void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // fetch_add returns the old total, so adding the size again gives the total that includes this
  // block.
  const std::size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // Raises the peak only while this total is above it; a failed compare_exchange_weak reloads
  // peak, so the loop also ends when another thread has stored a higher value. Relaxed order is
  // enough because only the counts are shared.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
void counted_free(void* p) {
  if (!p) return;
  // Subtracts the same usable size that counted_alloc added, read before the block is freed, so
  // each allocation and its release cancel exactly.
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

// Replacing the global operators routes every new and delete in the process through the counters,
// including those inside nlohmann-json and the benchmark library.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The sized forms ignore the size argument, because the count uses the usable size rather than the
// requested one.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace tarvelo;

// On Linux ru_maxrss is in kibibytes, so dividing by 1024 gives mebibytes.
double maxrss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A rule-set list answer of about `target` bytes: rule sets with domain rules and remote sources.
const std::string& rule_set_list(std::size_t target = 10 * 1024 * 1024) {
  // Built once on the first call; any later call gets the same text whatever `target` it passes.
  // Rule sets are appended until the text reaches the target, so it ends up to one rule set plus
  // the closing brackets past it. The doubled braces are fmt escapes for literal braces, and
  // outbound is "direct" when i is a multiple of 3 (i = 0, 3, ...) and "tunnel" otherwise.
  static const std::string text = [target] {
    std::string s = R"({"rule_sets":[)";
    for (int i = 0; s.size() < target; ++i) {
      if (i) s += ',';
      s += fmt::format(R"({{"id":"rs-{0}","name":"Rule set {0} \u00e9","outbound":"{1}","display_order":{0},)"
                       R"("sing_box_version":4,"rules_json":{{"version":4,"rules":[)",
                       i, i % 3 ? "tunnel" : "direct");
      for (int r = 0; r < 8; ++r) {
        if (r) s += ',';
        s += fmt::format(R"({{"type":"domain","domain_suffix":["example{0}.com","cdn{0}.example.net",)"
                         R"("api.{0}.test"],"action":"route","priority":{1},"weight":{2:.3f},)"
                         R"("source":["https://rules.example.org/sets/geosite-{0}.srs"],"invert":false}})",
                         i * 8 + r, r, r * 0.125);
      }
      // Closes the rules array, the rules_json object and the rule set object.
      s += "]}}";
    }
    s += "]}";
    return s;
  }();
  return text;
}

void BM_DecodeRuleSetList(benchmark::State& state) {
  const std::string& text = rule_set_list();
  std::size_t peak = 0;
  for (auto _ : state) {
    // The previous iteration's decoded value has been destroyed at the end of its iteration, so
    // the base holds only what stays live, and g_peak - base is the growth during this decode;
    // `peak` keeps the largest over all iterations.
    const std::size_t base = g_live.load();
    g_peak.store(base);
    auto v = json::from_text<api::RuleSetsResponse>(text);
    if (!v) state.SkipWithError(v.error().to_string().c_str());
    peak = std::max(peak, g_peak.load() - base);
    benchmark::DoNotOptimize(v);
  }
  // The product is formed in std::size_t before the cast.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["maxrss_MB"] = maxrss_mb();
}
BENCHMARK(BM_DecodeRuleSetList)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseRuleSetList(benchmark::State& state) {
  const std::string& text = rule_set_list();
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    auto v = nlohmann::json::parse(text);
    peak = std::max(peak, g_peak.load() - base);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["maxrss_MB"] = maxrss_mb();
}
BENCHMARK(BM_NlohmannParseRuleSetList)->Unit(benchmark::kMillisecond);

void BM_ParseGenericValue(benchmark::State& state) {
  const std::string& text = rule_set_list();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseGenericValue)->Unit(benchmark::kMillisecond);

// The list is decoded once, outside the timed loop; `bytes` sums the rendered text over all
// iterations, so the rate is one of output text.
void BM_RulesDisplayText(benchmark::State& state) {
  auto list = json::from_text<api::RuleSetsResponse>(rule_set_list());
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& rs : list->rule_sets) {
      auto t = rs.rules_text();
      bytes += t->size();
      benchmark::DoNotOptimize(t);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RulesDisplayText)->Unit(benchmark::kMillisecond);

// Only odd-numbered nodes get the two ping tests, so n = 10 gives 5 nodes with tests and 5
// without.
ipc::IpcEvent nodes_event(int n) {
  ipc::IpcEvent::NodesUpdated ev;
  for (int i = 0; i < n; ++i) {
    ipc::NodeInfo node{fmt::format("gw-{}", i), fmt::format("Node \"{}\"", i), "Germany", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
                       "DE", static_cast<std::uint32_t>(i), "combo", static_cast<std::uint32_t>(i), std::nullopt};
    if (i % 2) node.ping_tests = std::vector<ipc::PingTestInfo>{{"google", 20, "ok"}, {"cf", -1, "timeout"}};
    ev.nodes.push_back(std::move(node));
  }
  return ev;
}

// clear keeps the string's capacity, so after the first iteration serialize writes into the buffer
// already grown; event_bytes reads the size left by the last iteration, that of one event.
void encode(benchmark::State& state, const ipc::IpcEvent& ev) {
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    ev.serialize(out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["event_bytes"] = static_cast<double>(out.size());
}

void BM_EncodeStatusChanged(benchmark::State& state) {
  encode(state, ipc::IpcEvent::StatusChanged{ipc::VpnStatus::Connected, "smart", std::string("gw-12")});
}
BENCHMARK(BM_EncodeStatusChanged);

void BM_EncodeNodesUpdated(benchmark::State& state) { encode(state, nodes_event(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_EncodeNodesUpdated)->Arg(10)->Arg(100);

void BM_EncodeRuleSetsUpdated(benchmark::State& state) {
  auto list = json::from_text<api::RuleSetsResponse>(rule_set_list());
  // Takes the first 50 rule sets, or all of them when the list holds fewer.
  ipc::IpcEvent::RuleSetsUpdated ev{"p", {}};
  for (std::size_t i = 0; i < 50 && i < list->rule_sets.size(); ++i)
    ev.rule_sets.push_back(ipc::rule_set_info_from(list->rule_sets[i]));
  encode(state, ev);
}
BENCHMARK(BM_EncodeRuleSetsUpdated);

void BM_DecodeCommand(benchmark::State& state) {
  // rules_json is a JSON string holding an escaped JSON document, so the decoder has to unescape
  // the nested text.
  const std::string frame =
      R"({"type":"update_rule_set","profile_id":"p-1","rule_set_id":"rs-9","name":"Streaming","outbound":"tunnel",)"
      R"("rules_json":"{\"version\":4,\"rules\":[{\"domain_suffix\":[\"a.com\"]}]}"})";
  for (auto _ : state) {
    auto c = ipc::IpcCommand::deserialize(frame);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeCommand);

}  // namespace

int main(int argc, char** argv) {
  // The allocator in use: mimalloc when it serves malloc (as in the service), glibc's otherwise.
  void* probe = std::malloc(64);
  if (probe != nullptr) std::memset(probe, 0, 64);
  const bool mimalloc_serves = probe != nullptr && mi_is_in_heap_region(probe);
  std::free(probe);
  // The version comes as one number with a digit per part, so 212 prints as 2.1.2 through v / 100,
  // (v / 10) % 10 and v % 10.
  const int v = mi_version();
  if (mimalloc_serves) {
    std::fprintf(stderr, "allocator: mimalloc %d.%d.%d (as linked by the service)\n", v / 100, (v / 10) % 10, v % 10);
  } else {
    std::fprintf(stderr, "allocator: glibc malloc (mimalloc %d.%d.%d linked but not serving malloc)\n", v / 100,
                 (v / 10) % 10, v % 10);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Adds the allocator to the context printed with the results, alongside the line written to
  // stderr above.
  benchmark::AddCustomContext("allocator", mimalloc_serves ? "mimalloc" : "glibc");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

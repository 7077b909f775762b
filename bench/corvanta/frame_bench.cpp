// Sealing and opening Corvanta frames of 1,420 and 16,384 bytes. Besides bytes per second each run
// reports `vs_openssl`: its throughput as a fraction of `openssl speed -evp chacha20-poly1305` at
// the same size, measured at start-up in the same run (the cipher's own limit on this machine).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "corvanta/frame.hpp"

using namespace tarvelo::corvanta;

namespace {

std::map<std::size_t, double> g_openssl_bytes_per_second;

// Runs the openssl speed test for one size; 0 when it cannot be run or read.
double openssl_speed(std::size_t bytes) {
  const std::string cmd =
      "openssl speed -evp chacha20-poly1305 -seconds 1 -bytes " + std::to_string(bytes) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double kbps = 0;
  while (std::fgets(line, sizeof line, p)) {
    double v = 0;
    if (std::sscanf(line, "ChaCha20-Poly1305 %lfk", &v) == 1) kbps = v;
  }
  ::pclose(p);
  return kbps * 1000.0;
}

Key32 bench_key() {
  Key32 k;
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

void report(benchmark::State& state, std::size_t size) {
  const auto bytes = static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size);
  state.SetBytesProcessed(bytes);
  const double base = g_openssl_bytes_per_second[size];
  if (base > 0)
    state.counters["vs_openssl"] = benchmark::Counter(static_cast<double>(bytes) / base, benchmark::Counter::kIsRate);
}

void BM_SealFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  SessionCipher cipher(bench_key());
  std::vector<std::uint8_t> plaintext(size, 0x61), wire;
  wire.reserve(size + kFrameOverhead);
  for (auto _ : state) {
    wire.clear();
    if (!cipher.seal_frame(plaintext, wire)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(wire.data());
  }
  report(state, size);
}

void BM_OpenFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kBatch = 512;  // frames sealed in advance; the receiver restarts after each batch
  SessionCipher sealer(bench_key());
  std::vector<std::vector<std::uint8_t>> frames(kBatch);
  std::vector<std::uint8_t> plaintext(size, 0x62);
  for (auto& f : frames) (void)sealer.seal_frame(plaintext, f);
  SessionCipher opener(bench_key());
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      opener = SessionCipher(bench_key());
      i = 0;
      state.ResumeTiming();
    }
    auto r = decode_frame(frames[i++], opener, out);
    if (r.status != FrameDecode::Status::Frame) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, size);
}

BENCHMARK(BM_SealFrame)->Arg(1420)->Arg(16384);
BENCHMARK(BM_OpenFrame)->Arg(1420)->Arg(16384);

}  // namespace

int main(int argc, char** argv) {
  for (std::size_t size : {1420u, 16384u}) {
    g_openssl_bytes_per_second[size] = openssl_speed(size);
    std::fprintf(stderr, "openssl speed chacha20-poly1305 %zu bytes: %.0f MB/s\n", size,
                 g_openssl_bytes_per_second[size] / 1e6);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Sealing and opening Corvanta frames of 1,420 and 16,384 bytes. Besides bytes per second each run
// reports `vs_openssl`: its throughput as a fraction of `openssl speed -evp chacha20-poly1305` at
// the same size, measured at start-up in the same run (the cipher's own limit on this machine).
//
// That figure streams one long message through the cipher: it never starts a message, so it pays
// neither the Poly1305 key (a ChaCha20 block) nor the Poly1305 set-up and tag of each frame. A
// frame is one message with a nonce of its own (the wire format), so BM_OpenSslOneMessage seals
// one message per iteration with OpenSSL alone (nonce, data, tag): the limit for any frame code
// built on the library, measured in the same run and reported the same way.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>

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
  std::vector<std::uint8_t> plaintext(size, 0x61), wire(size + kFrameOverhead);
  for (auto _ : state) {
    // As the stream does it: into its one frame buffer.
    if (!cipher.seal_frame(plaintext, std::span(wire))) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(wire.data());
  }
  report(state, size);
}

void BM_OpenFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // Frames sealed in advance, the receiver restarted after each batch. The batch stays within
  // 512 KiB, so that the frames come from the cache as a just-received frame does (and as the
  // cipher's own figure is measured), not from main memory.
  const std::size_t kBatch = std::max<std::size_t>(16, (512u << 10) / (size + kFrameOverhead));
  SessionCipher sealer(bench_key());
  std::vector<std::vector<std::uint8_t>> frames(kBatch);
  std::vector<std::uint8_t> plaintext(size, 0x62);
  for (auto& f : frames) (void)sealer.seal_frame(plaintext, f);
  SessionCipher opener(bench_key());
  std::vector<std::uint8_t> out(size);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      opener = SessionCipher(bench_key());
      i = 0;
      state.ResumeTiming();
    }
    // As the stream does it: straight into the reader's buffer.
    auto r = decode_frame(frames[i++], opener, std::span(out));
    if (r.status != FrameDecode::Status::Frame) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, size);
}

void BM_OpenSslOneMessage(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Key32 key = bench_key();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  std::vector<std::uint8_t> plaintext(size, 0x61), out(size + kFrameTag);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const FrameNonce nonce = frame_nonce(counter++);
    int len = 0, final_len = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(size)) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kFrameTag), out.data() + size) != 1)
      state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  report(state, size);
}

BENCHMARK(BM_OpenSslOneMessage)->Arg(1420)->Arg(16384);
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

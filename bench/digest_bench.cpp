// The digest facility over one buffer of 1 GiB, for comparison with sha256sum of the same
// bytes. The buffer is filled by the same generator as bench.py's digest input file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/digest.h"

namespace {

constexpr size_t kBytes = size_t{1} << 30;

// A 64-bit linear congruential sequence, little-endian: cheap, and it defeats any shortcut
// a constant buffer might allow.
const std::string& input() {
  static const std::string bytes = [] {
    std::string b(kBytes, '\0');
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<char>(x >> (8 * k));
    }
    return b;
  }();
  return bytes;
}

void BM_sha256_1GiB(benchmark::State& state) {
  const std::string& bytes = input();
  std::string digest;
  for (auto _ : state) {
    digest = kestrix::platform::sha256_hex(bytes);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  state.SetLabel(digest);
}
BENCHMARK(BM_sha256_1GiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // With --write-input=<file>, writes the buffer for sha256sum and does nothing else.
  const std::string flag = "--write-input=";
  if (argc == 2 && std::string(argv[1]).rfind(flag, 0) == 0) {
    std::FILE* f = std::fopen(argv[1] + flag.size(), "wb");
    if (!f) return 1;
    const std::string& bytes = input();
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// CRC engine throughput over 4 KiB buffers: CRC-16/XMODEM in both forms (the
// link's CRC) and table-driven CRC-32, each printed as a ratio to zlib's crc32
// measured in the same run. Medians over repetitions when --benchmark_repetitions
// is given (default here: 5).
#include "util/crc.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <unistd.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kBufLen = 4096;

// Built once on first use from a fixed seed, so all four benchmarks read the same bytes, in every
// run of the program too.
const std::vector<uint8_t> &buffer() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kBufLen);
    std::mt19937 rng(1);
    for (auto &x : b) {
      x = static_cast<uint8_t>(rng());
    }
    return b;
  }();
  return buf;
}

void BM_ZlibCrc32(benchmark::State &state) {
  const auto &buf = buffer();
  for (auto _ : state) {
    // The result is unused, so without DoNotOptimize the compiler could drop the call and time an
    // empty loop.
    benchmark::DoNotOptimize(crc32(0L, buf.data(), kBufLen));
  }
  state.SetBytesProcessed(state.iterations() * kBufLen);
}

void BM_CrcFast_Crc32(benchmark::State &state) {
  const auto &buf = buffer();
  static uint32_t table[256];
  // The table is filled before the timed loop, so the figure covers only the table lookups, not
  // the cost of building it.
  Crc_Table_Get(kCrc32, table);
  if (Crc_Fast(kCrc32, buf.data(), kBufLen, table) != crc32(0L, buf.data(), kBufLen)) {
    // No return is needed: after SkipWithError the loop below runs no iterations.
    state.SkipWithError("Crc_Fast disagrees with zlib");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc_Fast(kCrc32, buf.data(), kBufLen, table));
  }
  state.SetBytesProcessed(state.iterations() * kBufLen);
}

void BM_CrcFast_Xmodem(benchmark::State &state) {
  const auto &buf = buffer();
  static uint16_t table[256];
  Crc_Table_Get(kCrc16Xmodem, table);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc_Fast(kCrc16Xmodem, buf.data(), kBufLen, table));
  }
  state.SetBytesProcessed(state.iterations() * kBufLen);
}

void BM_CrcSlow_Xmodem(benchmark::State &state) {
  const auto &buf = buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc_Slow(kCrc16Xmodem, buf.data(), kBufLen));
  }
  state.SetBytesProcessed(state.iterations() * kBufLen);
}

BENCHMARK(BM_ZlibCrc32);
BENCHMARK(BM_CrcFast_Crc32);
BENCHMARK(BM_CrcFast_Xmodem);
BENCHMARK(BM_CrcSlow_Xmodem);

// Console output as usual, plus each benchmark's median MB/s and its ratio to
// zlib's crc32 at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  // Called by the library as results come in; it prints them as usual, then keeps the throughput
  // that printRatios needs once everything has run.
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      // With repetitions, only the median aggregate is kept and the individual runs are passed
      // over; with a single repetition there is no aggregate, so the run itself counts.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const auto it = r.counters.find("bytes_per_second");
      if ((median || single) && it != r.counters.end()) {
        // The counter comes from SetBytesProcessed. MB here means 10^6 bytes: 2.5e9 bytes per
        // second is stored as 2500.
        mbps_[r.run_name.function_name] = it->second.value / 1e6;
      }
    }
  }

  void printRatios() const {
    const auto anchor = mbps_.find("BM_ZlibCrc32");
    // A filter on the command line can leave the zlib benchmark out; there is then nothing to
    // divide by and no table is printed.
    if (anchor == mbps_.end() || anchor->second <= 0) {
      return;
    }
    std::printf("\n%-20s %12s %18s\n", "benchmark", "MB/s", "ratio to zlib");
    for (const auto &[name, v] : mbps_) {
      std::printf("%-20s %12.1f %18.3f\n", name.c_str(), v, v / anchor->second);
    }
    const auto fast = mbps_.find("BM_CrcFast_Xmodem");
    const auto slow = mbps_.find("BM_CrcSlow_Xmodem");
    if (fast != mbps_.end() && slow != mbps_.end() && fast->second > 0) {
      // Below 1 when the table wins: 300 MB/s bit by bit against 1200 MB/s with the table prints
      // 0.250.
      std::printf("XMODEM bit-by-bit / table-driven: %.3f\n", slow->second / fast->second);
    }
  }

 private:
  std::map<std::string, double> mbps_;
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args(argv, argv + argc);
  // args keeps a pointer into this string, so it must outlive the Initialize call.
  std::string reps = "--benchmark_repetitions=5";
  bool hasReps = false;
  for (int i = 1; i < argc; ++i) {
    // A prefix match, so a count given by the user in any form suppresses the default.
    hasReps |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  }
  if (!hasReps) {
    args.push_back(reps.data());
  }
  int n = static_cast<int>(args.size());
  // Initialize removes the flags it knows and lowers n, so whatever remains after the program name
  // is unrecognized.
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

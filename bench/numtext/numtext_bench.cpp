// Decimal and hexadecimal integer writers over fixed value sets, each against
// std::to_chars (the anchor) and snprintf on the same values in the same run.
// The closing table gives ns per value (median of the repetitions, default 5)
// and each contender's time as a ratio to std::to_chars: below 1 is faster.
//
// Value sets: "mixed" draws the digit count uniformly, so every text length
// is equally common (what log lines and client descriptions see); "full" is
// uniform over the type's range (mostly the longest texts); "small" is below
// 100.
#include "util/numtext.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kValues = 1024;
constexpr size_t kBuf = 32;

template <typename T>
std::vector<T> makeValues(const std::string &set) {
  std::mt19937_64 rng(42);
  std::vector<T> v(kValues);
  constexpr int bits = sizeof(T) * 8;
  for (auto &x : v) {
    uint64_t r = rng();
    if (set == "small") {
      r %= 100;
    } else if (set == "mixed") {
      // Uniform bit length, hence near-uniform text length.
      const int len = static_cast<int>(rng() % bits) + 1;
      r = len == 64 ? r | (uint64_t{1} << 63) : (r & ((uint64_t{1} << len) - 1)) | (uint64_t{1} << (len - 1));
    }
    x = static_cast<T>(r);
  }
  return v;
}

template <typename T, typename Write>
void run(benchmark::State &state, const std::vector<T> &vals, Write write) {
  char buf[kBuf];
  for (auto _ : state) {
    for (T v : vals) {
      write(v, buf);
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(vals.size()));
}

template <typename T>
void toChars(T v, char *buf, int base) {
  auto r = std::to_chars(buf, buf + kBuf - 1, v, base);
  *r.ptr = '\0';
}

// Checks a writer against a reference on every value before it is timed.
template <typename T, typename Write, typename Ref>
bool agrees(const std::vector<T> &vals, Write write, Ref ref) {
  char a[kBuf], b[kBuf];
  for (T v : vals) {
    write(v, a);
    ref(v, b);
    if (strcmp(a, b) != 0) return false;
  }
  return true;
}

// Reference for the hex writers: minimal upper-case digits, with a 0 ahead
// of a lone leading letter digit, and eight low digits behind a non-zero high
// half of a 64-bit value.
void hexRef32(uint32_t v, char *buf) {
  char s[12];
  snprintf(s, sizeof s, "%" PRIX32, v);
  const bool pad = strlen(s) % 2 == 1 && s[0] >= 'A';
  snprintf(buf, kBuf, "%s%s", pad ? "0" : "", s);
}

void hexRef64(uint64_t v, char *buf) {
  if ((v >> 32) == 0) {
    hexRef32(static_cast<uint32_t>(v), buf);
    return;
  }
  hexRef32(static_cast<uint32_t>(v >> 32), buf);
  snprintf(buf + strlen(buf), kBuf - strlen(buf), "%08" PRIX32, static_cast<uint32_t>(v));
}

template <typename T>
void registerDecimal(const std::string &kind, const std::string &set, int (*ours)(T, char *), const char *fmt) {
  auto vals = makeValues<T>(set);
  const std::string base = kind + "/" + set + "/";
  benchmark::RegisterBenchmark((base + "branchlut").c_str(), [vals, ours](benchmark::State &st) {
    if (!agrees(vals, ours, [](T v, char *b) { toChars(v, b, 10); }))
      st.SkipWithError("output differs from std::to_chars");
    run(st, vals, ours);
  });
  benchmark::RegisterBenchmark((base + "to_chars").c_str(), [vals](benchmark::State &st) {
    run(st, vals, [](T v, char *b) { toChars(v, b, 10); });
  });
  benchmark::RegisterBenchmark((base + "snprintf").c_str(), [vals, fmt](benchmark::State &st) {
    run(st, vals, [fmt](T v, char *b) { snprintf(b, kBuf, fmt, v); });
  });
}

template <typename T>
void registerHex(const std::string &kind, const std::string &set, int (*ours)(T, char *), void (*ref)(T, char *),
                 const char *fmt) {
  auto vals = makeValues<T>(set);
  const std::string base = kind + "/" + set + "/";
  benchmark::RegisterBenchmark((base + "branchlut").c_str(), [vals, ours, ref](benchmark::State &st) {
    if (!agrees(vals, ours, ref)) st.SkipWithError("output differs from the reference");
    run(st, vals, ours);
  });
  benchmark::RegisterBenchmark((base + "to_chars").c_str(), [vals](benchmark::State &st) {
    run(st, vals, [](T v, char *b) { toChars(v, b, 16); });
  });
  benchmark::RegisterBenchmark((base + "snprintf").c_str(), [vals, fmt](benchmark::State &st) {
    run(st, vals, [fmt](T v, char *b) { snprintf(b, kBuf, fmt, v); });
  });
}

void registerAll() {
  for (const char *set : {"mixed", "full", "small"})
    registerDecimal<uint32_t>("dec_u32", set, Branchlut_u32ToStr, "%" PRIu32);
  for (const char *set : {"mixed", "full"}) {
    registerDecimal<int32_t>("dec_i32", set, Branchlut_i32ToStr, "%" PRId32);
    registerDecimal<uint64_t>("dec_u64", set, Branchlut_u64ToStr, "%" PRIu64);
    registerDecimal<int64_t>("dec_i64", set, Branchlut_i64ToStr, "%" PRId64);
    registerHex<uint32_t>("hex_u32", set, Branchlut16_u32ToStr, hexRef32, "%" PRIX32);
    registerHex<uint64_t>("hex_u64", set, Branchlut16_u64ToStr, hexRef64, "%" PRIX64);
  }
}

// Console output as usual, then per kind and value set the median ns per
// value of each contender and its ratio to std::to_chars.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const auto it = r.counters.find("items_per_second");
      if ((median || single) && it != r.counters.end() && it->second.value > 0) {
        const std::string name = r.run_name.function_name;
        const size_t cut = name.rfind('/');
        ns_[name.substr(0, cut)][name.substr(cut + 1)] = 1e9 / it->second.value;
      }
    }
  }

  void printRatios() const {
    std::printf("\n%-16s %11s %11s %11s %16s %16s\n", "kind/values", "branchlut", "to_chars", "snprintf",
                "branchlut/to_ch", "snprintf/to_ch");
    for (const auto &[group, m] : ns_) {
      const auto get = [&m](const char *k) {
        const auto it = m.find(k);
        return it == m.end() ? 0.0 : it->second;
      };
      const double ours = get("branchlut"), anchor = get("to_chars"), libc = get("snprintf");
      if (anchor <= 0) continue;
      std::printf("%-16s %9.2fns %9.2fns %9.2fns %16.3f %16.3f\n", group.c_str(), ours, anchor, libc, ours / anchor,
                  libc / anchor);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> ns_;
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  bool hasReps = false;
  for (int i = 1; i < argc; ++i) hasReps |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!hasReps) args.push_back(reps.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  registerAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

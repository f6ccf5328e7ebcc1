// The services' log library, standard error sent to /dev/null:
//  - a line printed at an enabled level, with a short text and with a 1.5 KiB body
//    (the size of a service's "report body" line), against the least such a line
//    can cost: one snprintf of the same text behind a fixed stamp and one write;
//  - a line at a level that is off (no formatting, no system call).
// The closing lines give ns per line (medians of 5 repetitions) and the ratios.
#include "morbex_log.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

std::string body(size_t n) {
  std::string s;
  while (s.size() < n) s += "{\"subDeviceId\":\"00124b0012345678\",\"temperature\":2150},";
  s.resize(n);
  return s;
}

const std::string kShort = "iot_msgq: text queue 9 joined the bus";
const std::string kLong = body(1536);

void BM_Log(benchmark::State &state, const std::string *text, int level) {
  for (auto _ : state) morbex_print(level, "report body: \r\n %.*s", static_cast<int>(text->size()), text->c_str());
}

void BM_Bare(benchmark::State &state, const std::string *text) {
  char line[MORBEX_LINE_MAX + 96];
  for (auto _ : state) {
    int n = snprintf(line, sizeof line, "2027-01-01 00:00:00.000 bench <6> report body: %.*s\n",
                     static_cast<int>(text->size()), text->c_str());
    ssize_t w = write(STDERR_FILENO, line, static_cast<size_t>(n));
    benchmark::DoNotOptimize(w);
  }
}

BENCHMARK_CAPTURE(BM_Log, short_on, &kShort, 6);
BENCHMARK_CAPTURE(BM_Bare, short_on, &kShort);
BENCHMARK_CAPTURE(BM_Log, long_on, &kLong, 6);
BENCHMARK_CAPTURE(BM_Bare, long_on, &kLong);
BENCHMARK_CAPTURE(BM_Log, long_off, &kLong, 7);

// Keeps the medians for the closing lines.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs)
      if (r.aggregate_name == "median") ns[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
};

double find(const Collect &c, const std::string &prefix) {
  for (const auto &[name, v] : c.ns)
    if (name.rfind(prefix, 0) == 0) return v;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDERR_FILENO);
  morbex_print_init("bench", 6);
  std::vector<char *> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  bool given = false;
  for (int i = 1; i < argc; ++i) given |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!given) args.push_back(reps.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Collect c;
  benchmark::RunSpecifiedBenchmarks(&c);
  for (const char *kind : {"short_on", "long_on"}) {
    double log = find(c, std::string("BM_Log/") + kind), bare = find(c, std::string("BM_Bare/") + kind);
    printf("line %s: log library %.0f ns | snprintf + write %.0f ns | ratio %.2f\n", kind, log, bare,
           bare > 0 ? log / bare : 0.0);
  }
  double off = find(c, "BM_Log/long_off"), bare = find(c, "BM_Bare/long_on");
  printf("line whose level is off: %.1f ns | a printed line's snprintf + write %.0f ns | ratio %.4f\n", off, bare,
         bare > 0 ? off / bare : 0.0);
  return 0;
}

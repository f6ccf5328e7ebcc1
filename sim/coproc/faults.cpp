// Fault table, counters, seeded draws and event lines: what every module of
// coprocsim shares.
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "coprocsim.h"
#include "hub_time_scale.h"

namespace coprocsim {

namespace {

// Gives the simulator one random sequence and one set of fault settings, so a run with the same
// seed and the same order of events meets the same faults. Callers ask faultHits at the point
// where a fault could strike; it uses up a forced hit first and otherwise draws through chance.
// Counters gather in stats until statsJson prints them.
std::mt19937 generator(1);

}  // namespace

// Entry k describes fault kind k, so the order must match FaultKind: faultByName returns this
// index and callers use it on the rate and next arrays.
const FaultNames FAULT_NAMES[FAULT_COUNT] = {
    {"drop", "up frames not sent"},
    {"corrupt", "up frames with their checksum or a payload byte altered"},
    {"corrupt-header", "up frames with a header byte altered (framing may break)"},
    {"garbage", "up frames preceded by 1 to 16 stray bytes"},
    {"dl-late", "download answers sent after the late pause"},
    {"dl-drop", "download requests left unanswered"},
    {"dl-short", "download answers with fewer bytes than asked"},
    {"dl-badseq", "download answers with the next sequence number"},
};

Faults faults;
Stats stats;

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t scaledMs(int64_t hubMs) { return hub_scale_ms(hubMs); }

void logEvent(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The lock spans all the writes, so lines from two threads cannot mix; stdio locks are
  // recursive, so the calls inside still work.
  flockfile(stdout);
  fputs("coprocsim: ", stdout);
  vprintf(fmt, ap);
  fputc('\n', stdout);
  fflush(stdout);
  funlockfile(stdout);
  va_end(ap);
}

std::mt19937 &rng() { return generator; }

bool chance(double rate) {
  // A rate of zero takes no draw, so faults that are off leave the seeded sequence unchanged.
  if (rate <= 0) {
    return false;
  }
  return std::uniform_real_distribution<double>(0, 1)(generator) < rate;
}

int faultByName(const std::string &name) {
  for (int k = 0; k < FAULT_COUNT; ++k) {
    if (name == FAULT_NAMES[k].name) {
      return k;
    }
  }
  return -1;
}

bool faultHits(FaultKind kind) {
  // With next at 2 and rate 0, the next two calls hit and the third does not. Forced hits take no
  // draw either.
  if (faults.next[kind] > 0) {
    --faults.next[kind];
    return true;
  }
  return chance(faults.rate[kind]);
}

std::string statsJson() {
  char b[1024];
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  // 23 counters of up to 20 digits take 460 characters, which leaves room for the keys in the 1024
  // bytes.
  snprintf(b, sizeof b,
           "{\"jsonUp\":%llu,\"answersUp\":%llu,\"otherUp\":%llu,\"framesDown\":%llu,\"jsonDown\":%llu,"
           "\"requestsDown\":%llu,\"otherDown\":%llu,\"badDown\":%llu,\"skippedDownBytes\":%llu,"
           "\"dropped\":%llu,\"corrupted\":%llu,\"garbage\":%llu,\"silenced\":%llu,\"lost\":%llu,"
           "\"dlLate\":%llu,\"dlDropped\":%llu,\"dlShort\":%llu,\"dlBadSeq\":%llu,\"dlErrors\":%llu,"
           "\"cloudUp\":%llu,\"cloudDown\":%llu,\"refused\":%llu,\"vanishes\":%llu,\"silent\":%s,"
           "\"pty\":%s}",
           u(stats.framesUp[0]), u(stats.framesUp[1]), u(stats.framesUp[2]), u(stats.framesDown), u(stats.jsonDown),
           u(stats.requestsDown), u(stats.otherDown), u(stats.badDown), u(stats.skippedDownBytes), u(stats.dropped),
           u(stats.corrupted), u(stats.garbage), u(stats.silenced), u(stats.lost), u(stats.dlLate), u(stats.dlDropped),
           u(stats.dlShort), u(stats.dlBadSeq), u(stats.dlErrors), u(stats.cloudUp), u(stats.cloudDown),
           u(stats.refused), u(stats.vanishes), lineSilent() ? "true" : "false", lineIsOpen() ? "true" : "false");
  return b;
}

}  // namespace coprocsim

// The MCU application: what it answers to each command from the hub.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mcusim.h"

namespace mcusim {

namespace {

// bytes starts with the command byte and is never empty, since reply drops empty answers.
struct Pending {
  int64_t due;
  int cid;
  Bytes bytes;
};

AppConfig config;
std::deque<Pending> pending;
int64_t gpioDue = -1;

void reply(int cid, Bytes bytes) {
  if (bytes.empty()) return;
  // Even without a delay an answer queues behind those still waiting, which keeps the order.
  if (config.replyDelayMs <= 0 && pending.empty()) {
    linkSendData(cid, bytes[0], bytes.data() + 1, bytes.size() - 1);
    return;
  }
  pending.push_back({nowMs() + config.replyDelayMs, cid, std::move(bytes)});
}

}  // namespace

void appInit(const AppConfig &cfg) { config = cfg; }

uint8_t currentVersion() { return config.version; }

void rebootApplication(bool updated) {
  if (updated && config.updatedVersion != 0) config.version = config.updatedVersion;
  linkRestart();
}

// Takes the version from a line such as "SIMVER 1.2b3": major 1, minor 2, suffix index 1 for "b"
// and build 3, stored as 3, 1, 2, 1 for command 0x20. The newline must lie within the first 64
// bytes, and config is left alone unless the whole line fits.
bool appTakeImageVersion(const uint8_t *image, size_t n) {
  // The simulators' convention: the first line names the version the image carries.
  static constexpr std::array<const char *, 4> kSuffix = {"a", "b", "rc", "."};  // upver's b3 table
  static_assert(kSuffix.size() == 4);
  constexpr size_t kHeadMax = 64;
  std::string head(reinterpret_cast<const char *>(image), n < kHeadMax ? n : kHeadMax);
  if (head.rfind("SIMVER ", 0) != 0) return false;
  size_t nl = head.find('\n');
  if (nl == std::string::npos) return false;
  std::string v = head.substr(7, nl - 7);
  unsigned major = 0, minor = 0, build = 0;
  int used = 0;
  // %n is not counted in sscanf's result, so 2 means both numbers were read; used then marks where
  // the suffix starts.
  if (sscanf(v.c_str(), "%u.%u%n", &major, &minor, &used) != 2 || major > 255 || minor > 255) return false;
  std::string rest = v.substr(static_cast<size_t>(used));
  for (size_t i = 0; i < kSuffix.size(); ++i) {
    const size_t k = std::strlen(kSuffix[i]);
    if (rest.compare(0, k, kSuffix[i]) != 0) continue;
    char *end = nullptr;
    unsigned long b = std::strtoul(rest.c_str() + k, &end, 10);
    if (end == rest.c_str() + k || *end != '\0' || b > 255) continue;
    build = static_cast<unsigned>(b);
    config.versionReply = {static_cast<uint8_t>(build), static_cast<uint8_t>(i), static_cast<uint8_t>(minor),
                           static_cast<uint8_t>(major)};
    logEvent("version %s from the image", v.c_str());
    return true;
  }
  return false;
}

// The fixed cases come first, so a configured reply for 0x04, 0x06 or 0x20 is not reached, and one
// for 0x24 only when the payload is not 00 01.
void appCommand(int cid, uint8_t cmd, const uint8_t *payload, size_t n) {
  if (!quietEvents) logEvent("cmd C%02X %s", cid, (hexOf(&cmd, 1) + (n ? " " + hexOf(payload, n) : "")).c_str());
  switch (cmd) {
    case 0x06: {  // version request from the hub itself
      reply(0, Bytes{0x06, currentVersion()});
      return;
    }
    case 0x04:
      logEvent("gpio pulse answered");
      return;
    case 0x24:
      if (n == 2 && payload[0] == 0x00 && payload[1] == 0x01) {
        bootEnter("reset command");
        return;
      }
      break;
    case 0x20: {
      Bytes r{0x20, n > 0 ? payload[0] : uint8_t{0x80}};
      r.insert(r.end(), config.versionReply.begin(), config.versionReply.end());
      reply(cid, std::move(r));
      return;
    }
    default:
      break;
  }
  for (const Reply &r : config.replies) {
    if (r.cmd != cmd) continue;
    // The first match ends the search, and a silent one also suppresses the echo.
    if (!r.silent) reply(cid, r.bytes);
    return;
  }
  if (config.echo) {
    Bytes r{cmd};
    r.insert(r.end(), payload, payload + n);
    reply(cid, std::move(r));
  }
}

void appOnSync() {
  int64_t now = nowMs();
  if (config.gpioAfterMs >= 0) gpioDue = now + config.gpioAfterMs;
  // The first report is due one full period after the sync, not at once.
  for (Report &r : config.reports) r.due = now + r.periodMs;
}

void appRequestGpio() {
  logEvent("gpio pulse requested");
  linkSendData(0, 0x04, nullptr, 0);
}

void appTick() {
  // Queued replies stay in place while the bootloader runs and go out, overdue, on a later tick.
  if (bootActive()) return;
  int64_t now = nowMs();
  while (!pending.empty() && pending.front().due <= now) {
    const Pending &p = pending.front();
    linkSendData(p.cid, p.bytes[0], p.bytes.data() + 1, p.bytes.size() - 1);
    pending.pop_front();
  }
  if (gpioDue >= 0 && now >= gpioDue && linkSynced()) {
    // Cleared first, so one sync gives at most one pulse request.
    gpioDue = -1;
    appRequestGpio();
  }
  if (!linkSynced()) return;
  for (Report &r : config.reports) {
    if (now < r.due) continue;
    linkSendData(r.cid, r.bytes[0], r.bytes.data() + 1, r.bytes.size() - 1);
    // Counted from now, not from the missed time: with a period of 100 and due at 1000, a tick at
    // 1250 sends one report and sets 1350.
    r.due = now + r.periodMs;
  }
}

// Gives the wait until the earliest timed step: 0 when it is already due, -1 when there is none.
int appNextDueMs() {
  int64_t now = nowMs();
  int64_t due = -1;
  auto take = [&](int64_t d) {
    if (d >= 0 && (due < 0 || d < due)) due = d;
  };
  if (!pending.empty()) take(pending.front().due);
  take(gpioDue);
  if (linkSynced())
    for (const Report &r : config.reports) take(r.due);
  if (due < 0) return -1;
  return due <= now ? 0 : static_cast<int>(due - now);
}

}  // namespace mcusim

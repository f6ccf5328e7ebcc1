// coprocsim entry: options, the control topics, the heartbeat clock and the poll
// loop.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <array>
#include <sstream>
#include <string>

#include "coprocsim.h"
#include "hub_time_scale.h"
#include "sim_cli.h"

namespace coprocsim {

namespace {

// Runs one poll loop between a pseudo-terminal that carries frames to and from the hub, a cloud
// client and a signal descriptor. main fills cfg and faults from the options, opens the fetcher,
// the cloud and the line, arms the deadlines and enters runLoop. Cloud messages pass through
// onCloud, which turns them into JSON frames or hands them to control; lineRead brings the hub's
// frames to onFrameDown, which publishes, answers or logs them. The deadlines are file-wide
// variables that control commands change between two polls, so the loop works out its timeout
// afresh on each pass.
const char *CLOUD_URL_DEFAULT = "unix:/run/hub/cloud.sock";

// Start-up settings; heartbeatMs, wifiVersion and echo can also change at run time through
// applySetting. The periods are hub ms and pass through dueIn or scaledMs before they meet the
// clock; -1 in the two "after" fields means the event does not happen.
struct Config {
  LineConfig line;
  CloudConfig cloud;
  int heartbeatMs = 5000;  // hub time; 0: none
  int silentAfterMs = -1;
  int vanishAfterMs = -1;
  int vanishForMs = 10000;
  std::string wifiVersion = "1.0.0";
  bool verbose = false;
  bool echo = false;  // JSON frames from the hub also go straight back up
};

Config cfg;
// Deadlines are absolute times on the nowMs clock, and -1 means not armed. A new deadline must
// also enter the earliest() chain in runLoop, or the poll may sleep past it.
int64_t nextHeartbeat = -1;
int64_t silentAt = -1, vanishAt = -1, returnAt = -1;

// This text is a printf format with two %s, the program name and then the block of fault options,
// in the order usage passes them. A literal percent sign added here must be doubled.
const char USAGE[] =
    "Usage: %s [options]\n"
    "Plays the Wi-Fi co-processor and the cloud behind it on a pseudo-terminal for\n"
    "cobridge. The pty's slave path is written to the link file; the bring-up\n"
    "stand-ins (sim/coproc/bin/tf_card.sh, debug_esp32.sh) point /dev/esps0 at it.\n"
    "\n"
    "Link and cloud:\n"
    "  --link-file F      where the slave's path goes (default /tmp/esps0.link)\n"
    "  --hub ID           cloud topics cloud/ID/up and cloud/ID/down (default hub)\n"
    "  --cloud URL        cloud broker, unix:PATH or mqtt://HOST:PORT (default:\n"
    "                     HUB_CLOUD_URL, else unix:/run/hub/cloud.sock)\n"
    "  --heartbeat MS     heartbeat period in hub ms (default 5000; 0: none)\n"
    "  --wifi-version V   swVersion in the answer to reqWifiInfo (default 1.0.0)\n"
    "  --echo             send every JSON text from the hub straight back up too\n"
    "  -v                 an event line per message and download request\n"
    "Faults (seeded; rates are fractions 0..1 of the events):\n"
    "  --seed N           random seed (default 1)\n"
    "%s"
    "  --garbage-a5       garbage may hold the start byte 0xA5\n"
    "  --dl-late-ms MS    pause of a late answer in hub ms (default 2500)\n"
    "  --dl-short-bytes N data bytes of a short answer (default: half)\n"
    "  --silent-after MS  send nothing from MS hub ms after start on\n"
    "  --vanish-after MS  close the pty MS hub ms after start...\n"
    "  --vanish-for MS    ...and open a new one MS hub ms later (default 10000)\n"
    "Run-time control: messages on the cloud broker (see sim/coproc/README.md):\n"
    "  sim/coproc/set     \"KEY=VALUE ...\"  a fault rate, dl-late-ms, dl-short-bytes,\n"
    "                                     garbage-a5, heartbeat, seed, wifi-version, echo\n"
    "  sim/coproc/next    \"FAULT=N ...\"    the next N events of a fault kind hit\n"
    "  sim/coproc/silent  \"1\" | \"0\"\n"
    "  sim/coproc/vanish  \"MS\"             close the pty, a new one after MS hub ms\n"
    "  sim/coproc/send    \"TYPE HEX\"       one frame up (type in hex), through the faults\n"
    "  sim/coproc/raw     \"HEX\"            bytes on the line as they are\n"
    "  sim/coproc/stats   (any)            counters as JSON on sim/coproc/state\n"
    "HUB_TIME_SCALE divides every hub-time period. Event lines on stdout start with\n"
    "\"coprocsim: \". Exit status: 0 after SIGTERM or SIGINT, 2 for a usage error,\n"
    "1 when the pty or the cloud client cannot be set up.\n";

void usage(FILE *to, const char *prog) {
  std::string rates;
  char line[160];
  for (int k = 0; k < FAULT_COUNT; ++k) {
    // The option name and its " F" are padded as one string so the help column lines up. snprintf
    // cuts a line longer than 159 characters, its newline included.
    snprintf(line, sizeof line, "  --%-16s %s\n", (std::string(FAULT_NAMES[k].name) + " F").c_str(),
             FAULT_NAMES[k].help);
    rates += line;
  }
  fprintf(to, USAGE, prog, rates.c_str());
}

bool parseRate(const char *text, double *out) {
  char *end = nullptr;
  double v = strtod(text, &end);
  // The range test is written in the negative so that NaN, which fails both comparisons, is
  // refused too. "0.25" passes; "", "0.25x" and "1.5" return false and leave *out as it was.
  if (end == text || *end != '\0' || !(v >= 0 && v <= 1)) {
    return false;
  }
  *out = v;
  return true;
}

// Base 0 lets strtol take hex and octal: "0x10" gives 16 and "010" gives 8. Text too large for a
// long comes back as LONG_MAX or LONG_MIN and fails the range test. -1 is let through as the value
// for "off", so callers that cannot use it check the sign themselves.
bool parseInt(const char *text, int *out) {
  char *end = nullptr;
  long v = strtol(text, &end, 0);
  if (end == text || *end != '\0' || v < -1 || v > 1000000000L) {
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// A negative period gives -1, the mark of an unarmed deadline, while 0 gives a deadline that is
// due at once.
int64_t dueIn(int ms) { return ms < 0 ? -1 : nowMs() + scaledMs(ms); }

// One setting by its option name; false when the name or value is not one.
bool applySetting(const std::string &key, const std::string &value) {
  const char *v = value.c_str();
  int fault = faultByName(key);
  // Fault names are tried before the other settings, so a fault named like one of the keys below
  // would hide that key.
  if (fault >= 0) {
    return parseRate(v, &faults.rate[fault]);
  }
  int n = 0;
  if (key == "dl-late-ms") {
    return parseInt(v, &faults.lateMs) && faults.lateMs >= 0;
  }
  if (key == "dl-short-bytes") {
    return parseInt(v, &faults.shortBytes);
  }
  if (key == "garbage-a5") {
    // Whatever is not "0" or "false" switches the flag on, the empty value included, so the bare
    // word "garbage-a5" in a set message is enough. The echo key works the same way.
    faults.garbageStarts = value != "0" && value != "false";
    return true;
  }
  // A bad number makes the whole condition false, matches no later key and so reaches the final
  // return false.
  if (key == "heartbeat" && parseInt(v, &n) && n >= 0) {
    cfg.heartbeatMs = n;
    // The new period counts from now and replaces the deadline already armed; 0 disarms the
    // heartbeat.
    nextHeartbeat = n > 0 ? dueIn(n) : -1;
    return true;
  }
  if (key == "seed" && parseInt(v, &n)) {
    // Reseeding restarts the shared random sequence, so the same seed followed by the same events
    // draws the same numbers again.
    rng().seed(static_cast<uint32_t>(n));
    return true;
  }
  if (key == "echo") {
    cfg.echo = value != "0" && value != "false";
    return true;
  }
  if (key == "wifi-version") {
    cfg.wifiVersion = value;
    return true;
  }
  return false;
}

// "KEY=VALUE ..." words; each bad word is logged, the good ones hold.
void applyWords(const std::string &text, bool oneShot) {
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    size_t eq = w.find('=');
    // The first '=' splits the word: "a=b=c" gives key "a" and value "b=c". Without one, substr(0,
    // npos) takes the whole word as the key and the value is empty. Words end at white space, so a
    // value cannot hold a space.
    std::string key = w.substr(0, eq), value = eq == std::string::npos ? "" : w.substr(eq + 1);
    bool ok;
    if (oneShot) {
      int fault = faultByName(key);
      int n = 0;
      ok = fault >= 0 && parseInt(value.c_str(), &n) && n >= 0;
      if (ok) {
        // The count replaces one still pending instead of adding to it, so FAULT=0 cancels it.
        faults.next[fault] = n;
      }
    } else {
      ok = applySetting(key, value);
    }
    if (!ok) {
      logEvent("control: \"%s\" is not a %s", w.c_str(), oneShot ? "FAULT=N" : "KEY=VALUE setting");
    }
  }
}

// Does nothing while the pty is already closed, so a second request does not move the return time.
// lineClose discards the bytes waiting both ways, the late answers and the link file; lineOpen
// then makes a fresh pty when returnAt comes due in runLoop.
void vanish(int forMs) {
  if (!lineIsOpen()) {
    return;
  }
  lineClose();
  ++stats.vanishes;
  returnAt = dueIn(forMs);
  logEvent("vanished for %d ms", forMs);
}

void sendHeartbeat() {
  // With the pty closed, lineSendFrame would count the heartbeat in stats.lost; the test keeps
  // these out of the counter.
  if (lineIsOpen()) {
    // The codec refuses an empty payload: one zero byte rides along.
    static const uint8_t nothing[1] = {0};
    lineSendFrame(TYPE_HEARTBEAT, nothing, sizeof nothing);
  }
}

void sendJsonUp(const std::string &text) {
  // The terminating zero travels in the frame and counts towards the limit, so the longest text is
  // UP_PAYLOAD_MAX - 1 bytes. The size() + 1 bytes sent below are valid because c_str() ends in
  // that zero.
  if (text.size() + 1 > static_cast<size_t>(UP_PAYLOAD_MAX)) {
    ++stats.refused;
    logEvent("cloud message of %zu bytes is too long for one frame (%d at most), dropped", text.size(),
             UP_PAYLOAD_MAX - 1);
    return;
  }
  lineSendFrame(TYPE_JSON, reinterpret_cast<const uint8_t *>(text.c_str()), text.size() + 1);
}

void control(const std::string &what, const std::string &payload) {
  logEvent("control %s %s", what.c_str(), payload.c_str());
  Bytes b;
  if (what == "set") {
    applyWords(payload, false);
  } else if (what == "next") {
    applyWords(payload, true);
  } else if (what == "silent") {
    lineSetSilent(payload != "0" && payload != "false");
  } else if (what == "vanish") {
    // An empty payload keeps the --vanish-for period; otherwise parseInt must overwrite it with a
    // value of 0 or more.
    int ms = cfg.vanishForMs;
    if (!payload.empty() && (!parseInt(payload.c_str(), &ms) || ms < 0)) {
      logEvent("control: vanish wants hub ms, not \"%s\"", payload.c_str());
      return;
    }
    vanish(ms);
  } else if (what == "send") {
    unsigned type = 0;
    int used = 0;
    // %n stores how many characters the type took and does not add to sscanf's result, hence the
    // comparison with 1. For "10 A5" the type is 0x10, used is 2 and " A5" goes to parseHex. A
    // type above 0xFFFF is refused because the cast to uint16_t below would cut it to another
    // type.
    if (sscanf(payload.c_str(), "%x%n", &type, &used) != 1 || type > 0xFFFF ||
        !parseHex(payload.substr(static_cast<size_t>(used)), &b)) {
      logEvent("control: send wants \"TYPE HEX\", not \"%s\"", payload.c_str());
      return;
    }
    lineSendFrame(static_cast<uint16_t>(type), b.data(), b.size());
  } else if (what == "raw") {
    if (!parseHex(payload, &b)) {
      logEvent("control: raw wants hex bytes, not \"%s\"", payload.c_str());
      return;
    }
    // Raw bytes skip the codec and the fault draws, and lineSendRaw does not look at the silent
    // flag, so they go out even while the line is silent.
    lineSendRaw(b.data(), b.size());
  } else if (what == "stats") {
    cloudPublish("sim/coproc/state", statsJson());
  } else {
    logEvent("control: unknown topic sim/coproc/%s", what.c_str());
  }
}

void onCloud(const CloudMessage &m) {
  // A message with an empty topic is the cloud client's notice that it has connected, and carries
  // nothing to pass on.
  if (m.topic.empty()) {
    logEvent("cloud connected");
    return;
  }
  if (m.topic == cloudDownTopic()) {
    ++stats.cloudDown;
    if (cfg.verbose) {
      logEvent("cloud down %s", m.payload.c_str());
    }
    sendJsonUp(m.payload);
    return;
  }
  static const std::string prefix = "sim/coproc/";
  // The state topic shares the prefix but carries our own stats answer; taken as a command, it
  // would only be logged as unknown.
  if (m.topic.rfind(prefix, 0) == 0 && m.topic != "sim/coproc/state") {
    control(m.topic.substr(prefix.size()), m.payload);
  }
}

// What the co-processor itself answers, beside passing everything to the cloud:
// the Wi-Fi information request, and the hub's version answer, noted.
void inspectJson(const std::string &text) {
  // Text that is not JSON is simply left alone here; onFrameDown has already tried to publish it.
  cJSON *tree = cJSON_Parse(text.c_str());
  if (tree == nullptr) {
    return;
  }
  const cJSON *method = cJSON_GetObjectItem(tree, "method");
  const cJSON *data = cJSON_GetObjectItem(tree, "data");
  // Both cases need a data member, even reqWifiInfo, which does not use its content.
  if (cJSON_IsString(method) && data != nullptr) {
    if (strcmp(method->valuestring, "versionReq") == 0) {
      char *d = cJSON_PrintUnformatted(data);
      logEvent("version answer %s", d != nullptr ? d : "");
      cJSON_free(d);
    } else if (strcmp(method->valuestring, "reqWifiInfo") == 0) {
      cJSON *reply = cJSON_CreateObject();
      cJSON_AddStringToObject(reply, "method", "reqWifiInfo");
      // The request's traceId is copied into the answer only when it is a string; otherwise the
      // answer has none.
      const cJSON *trace = cJSON_GetObjectItem(tree, "traceId");
      if (cJSON_IsString(trace)) {
        cJSON_AddStringToObject(reply, "traceId", trace->valuestring);
      }
      // result belongs to reply, so the one cJSON_Delete(reply) frees both. The printed text r is
      // a separate allocation with its own cJSON_free.
      cJSON *result = cJSON_AddObjectToObject(reply, "result");
      cJSON_AddStringToObject(result, "swVersion", cfg.wifiVersion.c_str());
      char *r = cJSON_PrintUnformatted(reply);
      if (r != nullptr) {
        logEvent("wifi info answer %s", r);
        sendJsonUp(r);
        cJSON_free(r);
      }
      cJSON_Delete(reply);
    }
  }
  // method, data and trace point into tree, so it is freed only after their last use.
  cJSON_Delete(tree);
}

}  // namespace

// Called by lineRead through the frame cutter, with payload pointing into the line's input buffer.
// Nothing reached from here may close or read the line, since that would change the buffer during
// the cut; a vanish is therefore left to the loop.
void onFrameDown(uint16_t type, const uint8_t *payload, size_t length) {
  if (type == TYPE_JSON) {
    ++stats.jsonDown;
    const void *nul = memchr(payload, 0, length);
    // The text ends at the first zero and bytes behind it are ignored: a 5-byte payload of "{}", a
    // zero and two more bytes gives n = 2.
    size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - payload) : length;
    if (nul == nullptr) {
      logEvent("JSON frame without its terminating zero, sent on as it is");
    }
    std::string text(reinterpret_cast<const char *>(payload), n);
    if (cfg.verbose) {
      logEvent("cloud up %s", text.c_str());
    }
    // The echo first: a benchmark's round trip through the bridge then does not
    // hold the cloud publish as well.
    if (cfg.echo) {
      sendJsonUp(text);
    }
    if (cloudPublish(cloudUpTopic(), text) == 0) {
      ++stats.cloudUp;
    }
    // With echo on, the hub gets its own text back and no Wi-Fi information answer beside it.
    if (!cfg.echo) {
      inspectJson(text);
    }
  } else if (type == TYPE_DOWNLOAD) {
    fetchAnswer(payload, length);
  } else {
    ++stats.otherDown;
    logEvent("raw frame down type 0x%04X: %s", type, hexOf(payload, length).c_str());
  }
}

}  // namespace coprocsim

using namespace coprocsim;

namespace {

// A negative time means none: (-1, 500) gives 500, (300, 500) gives 300, and two negatives give a
// negative, which runLoop takes as no deadline.
int64_t earliest(int64_t a, int64_t b) { return a < 0 ? b : b < 0 ? a : a < b ? a : b; }

// Returns 0 on SIGTERM or SIGINT, and 1 when poll or reading the pty fails. Each pass handles
// signals, cloud messages and hub bytes first, then whatever has come due.
int runLoop(int sigFd) {
  while (true) {
    int64_t next = earliest(earliest(nextHeartbeat, silentAt), earliest(vanishAt, returnAt));
    int timeout = -1;
    if (next >= 0) {
      int64_t d = next - nowMs();
      // The cap keeps the value within an int; waking early is harmless because the wait is worked
      // out again. A deadline 90000 ms away sleeps 60000 and then about 30000.
      timeout = d < 0 ? 0 : static_cast<int>(d > 60000 ? 60000 : d);
    }
    int due = lineNextDueMs();
    if (due >= 0 && (timeout < 0 || due < timeout)) {
      timeout = due;
    }
    pollfd fds[3] = {{sigFd, POLLIN, 0}, {cloudWakeFd(), POLLIN, 0}, {lineFd(), POLLIN, 0}};
    // POLLOUT is asked for only while bytes wait; a pty with room would otherwise end every poll
    // at once.
    if (lineWantsWrite()) {
      fds[2].events |= POLLOUT;
    }
    // While the pty is closed lineFd() is -1, and the count of 2 leaves its entry out of the poll.
    int nfds = lineIsOpen() ? 3 : 2;
    if (poll(fds, static_cast<nfds_t>(nfds), timeout) < 0 && errno != EINTR) {
      logEvent("poll: %s", strerror(errno));
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (read(sigFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGUSR1) {
          logEvent("stats %s", statsJson().c_str());
        } else {
          return 0;
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      for (const CloudMessage &m : cloudTake()) {
        onCloud(m);
      }
    }
    // POLLHUP and POLLERR are reported without being asked for. A vanish command handled just
    // above may have closed the pty since the poll; lineRead then reads nothing and cuts an empty
    // buffer.
    if (nfds == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!lineRead()) {
        return 1;
      }
    }
    lineRunDue();
    // Tried on each pass whether or not POLLOUT was reported; the pty is non-blocking, so a full
    // one just keeps the rest waiting.
    lineFlush();
    const int64_t now = nowMs();
    if (nextHeartbeat >= 0 && now >= nextHeartbeat) {
      sendHeartbeat();
      // The next beat counts from now and not from the missed deadline, so a delay causes no
      // burst: with a period of 500, a beat due at 1000 but sent at 1700 is followed by one at
      // 2200.
      nextHeartbeat = cfg.heartbeatMs > 0 ? now + scaledMs(cfg.heartbeatMs) : -1;
    }
    // Each of these one-time deadlines is disarmed before its action runs, or it would fire again
    // on every pass.
    if (silentAt >= 0 && now >= silentAt) {
      silentAt = -1;
      lineSetSilent(true);
      logEvent("silent");
    }
    if (vanishAt >= 0 && now >= vanishAt) {
      vanishAt = -1;
      vanish(cfg.vanishForMs);
    }
    if (returnAt >= 0 && now >= returnAt) {
      returnAt = -1;
      if (lineOpen(cfg.line) == 0) {
        logEvent("returned");
      } else {
        // A failed open leaves the line closed, so the loop goes on serving the cloud and signals
        // until the next try.
        returnAt = dueIn(1000);  // try again shortly
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *env = getenv("HUB_CLOUD_URL");
  // An empty HUB_CLOUD_URL counts as unset. A --cloud option is parsed later and overrides both.
  cfg.cloud.url = env != nullptr && *env != '\0' ? env : CLOUD_URL_DEFAULT;

  enum {
    // Starting at 1000 keeps these values clear of the character codes getopt_long returns, such
    // as 'v', 'h', '?' and ':'. OPT_FAULT must stay last, because fault k uses OPT_FAULT + k.
    OPT_LINK = 1000,
    OPT_HUB,
    OPT_CLOUD,
    OPT_HEARTBEAT,
    OPT_WIFI,
    OPT_SEED,
    OPT_SILENT,
    OPT_VANISH_AFTER,
    OPT_VANISH_FOR,
    OPT_GARBAGE_A5,
    OPT_LATE_MS,
    OPT_SHORT_BYTES,
    OPT_ECHO,
    OPT_FAULT
  };
  // 15 is the 14 fixed options plus the zero entry that ends the table for getopt_long; the faults
  // add one entry each. A new fixed option needs a larger number, which the static_assert below
  // enforces.
  std::array<option, 15 + static_cast<int>(FAULT_COUNT)> longOpts{};
  const option fixed[] = {{"link-file", required_argument, nullptr, OPT_LINK},
                          {"hub", required_argument, nullptr, OPT_HUB},
                          {"cloud", required_argument, nullptr, OPT_CLOUD},
                          {"heartbeat", required_argument, nullptr, OPT_HEARTBEAT},
                          {"wifi-version", required_argument, nullptr, OPT_WIFI},
                          {"seed", required_argument, nullptr, OPT_SEED},
                          {"silent-after", required_argument, nullptr, OPT_SILENT},
                          {"vanish-after", required_argument, nullptr, OPT_VANISH_AFTER},
                          {"vanish-for", required_argument, nullptr, OPT_VANISH_FOR},
                          {"garbage-a5", no_argument, nullptr, OPT_GARBAGE_A5},
                          {"dl-late-ms", required_argument, nullptr, OPT_LATE_MS},
                          {"dl-short-bytes", required_argument, nullptr, OPT_SHORT_BYTES},
                          {"echo", no_argument, nullptr, OPT_ECHO},
                          {"help", no_argument, nullptr, 'h'}};
  size_t n = 0;
  for (const option &o : fixed) {
    longOpts[n++] = o;
  }
  for (int k = 0; k < FAULT_COUNT; ++k) {
    longOpts[n++] = {FAULT_NAMES[k].name, required_argument, nullptr, static_cast<int>(OPT_FAULT) + k};
  }
  longOpts[n] = {nullptr, 0, nullptr, 0};
  static_assert(sizeof fixed / sizeof fixed[0] + 1 <= 15, "room for the fixed options");

  int opt;
  bool bad = false;
  int seed = 1;
  // getopt's own messages are off. The leading ':' in the option string makes a missing argument
  // return ':' instead of '?'; both reach the default case and are marked bad.
  opterr = 0;
  while ((opt = getopt_long(argc, argv, ":vh", longOpts.data(), nullptr)) != -1) {
    const char *a = optarg;
    switch (opt) {
      case OPT_LINK:
        cfg.line.linkFile = a;
        break;
      case OPT_HUB:
        cfg.cloud.hub = a;
        break;
      case OPT_CLOUD:
        cfg.cloud.url = a;
        break;
      case OPT_HEARTBEAT:
        bad |= !parseInt(a, &cfg.heartbeatMs) || cfg.heartbeatMs < 0;
        break;
      case OPT_WIFI:
        cfg.wifiVersion = a;
        break;
      case OPT_SEED:
        bad |= !parseInt(a, &seed);
        break;
      case OPT_SILENT:
        bad |= !parseInt(a, &cfg.silentAfterMs);
        break;
      case OPT_VANISH_AFTER:
        bad |= !parseInt(a, &cfg.vanishAfterMs);
        break;
      case OPT_VANISH_FOR:
        bad |= !parseInt(a, &cfg.vanishForMs) || cfg.vanishForMs < 0;
        break;
      case OPT_GARBAGE_A5:
        faults.garbageStarts = true;
        break;
      case OPT_LATE_MS:
        bad |= !parseInt(a, &faults.lateMs) || faults.lateMs < 0;
        break;
      case OPT_SHORT_BYTES:
        bad |= !parseInt(a, &faults.shortBytes);
        break;
      case OPT_ECHO:
        cfg.echo = true;
        break;
      case 'v':
        cfg.verbose = verboseFetch = true;
        break;
      case 'h':
        usage(stdout, argv[0]);
        return 0;
      default:
        if (opt >= OPT_FAULT && opt < OPT_FAULT + static_cast<int>(FAULT_COUNT)) {
          bad |= !parseRate(a, &faults.rate[opt - OPT_FAULT]);
        } else {
          bad = true;
        }
        break;
    }
    if (bad) return simcli::badOption(argv[0], opt, argv);
  }
  // The hub id becomes one level of the cloud topics, where '/' separates levels and '+' and '#'
  // are MQTT wildcards.
  if (optind < argc || cfg.cloud.hub.empty() || cfg.cloud.hub.find_first_of("/+#") != std::string::npos) {
    fprintf(stderr, "%s: unexpected argument or bad hub id (try -h)\n", argv[0]);
    return 2;
  }
  rng().seed(static_cast<uint32_t>(seed));

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGUSR1);
  // signalfd delivers only signals that are blocked, otherwise their default action would end the
  // process. Blocking comes before fetchInit and cloudOpen so that a thread started there inherits
  // the mask.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  // Writing to a closed socket then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  int sigFd = signalfd(-1, &mask, SFD_CLOEXEC);

  // The tests stop at the first failure. lineOpen comes last because it writes the link file,
  // which therefore appears only once the fetcher and the cloud client are set up.
  if (sigFd < 0 || fetchInit() != 0 || cloudOpen(cfg.cloud) != 0 || lineOpen(cfg.line) != 0) {
    logEvent("start-up failed");
    return 1;
  }
  nextHeartbeat = cfg.heartbeatMs > 0 ? dueIn(cfg.heartbeatMs) : -1;
  // Armed after the set-up, so the periods count from readiness; the default of -1 stays -1 and
  // the event never comes due.
  silentAt = dueIn(cfg.silentAfterMs);
  vanishAt = dueIn(cfg.vanishAfterMs);
  logEvent("ready: hub %s, cloud %s, heartbeat %d ms, time scale %g", cfg.cloud.hub.c_str(), cfg.cloud.url.c_str(),
           cfg.heartbeatMs, hub_time_scale());

  int rc = runLoop(sigFd);
  logEvent("stats %s", statsJson().c_str());
  // Also removes the link file, so the scripts find no path to a pty that is gone.
  lineClose();
  cloudClose();
  fetchClose();
  return rc;
}

/*
 * Starts a simulated hub for a test, talks to it over a private broker and collects what it did.
 * startHub goes in a fixed order: broker, probe, platform files, then the namespace process, which
 * needs the broker's URL and whose messages the probe must not miss. Tests then publish JSON to
 * queue 7 and read queue 11 through that one probe, while partitions, logs and reboots are read as
 * files below Hub::root. A Coproc runs a thread with its own probes on the same broker, so it has
 * to be declared after its Hub and thus be destroyed before it.
 */
#include "imgkeeper_rig.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace ikrig {

namespace {

// The environment variable wins over the path compiled in under the same name.
std::string sourceDir() {
  const char *s = std::getenv("HUB_SOURCE_DIR");
  return s != nullptr ? s : HUB_SOURCE_DIR;
}

std::string buildDir() { return hubtest::binaryDir(); }

// Keeps the last 6000 bytes, where a failure usually shows; the cut may fall in the middle of a
// line.
void printTail(const char *who, const std::string &text) {
  const std::string tail = text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  std::fprintf(stderr, "---- last output of %s ----\n%s\n", who, tail.c_str());
}

// Each byte goes through uint8_t first: where char is signed, 0xB0 would otherwise widen to
// 0xFFFFFFB0 and overwrite the higher bytes. Bytes 00 20 00 00 give 8192. The caller must make
// sure that at + 4 does not pass the end.
uint32_t le32(const std::string &s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}

// The inverse of le32, lowest byte first: 8192 is appended as 00 20 00 00.
void putLe32(std::string &s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

// With n = 4096 and version 1.0b69 the marker line takes 14 bytes and 4082 pattern bytes follow. A
// marker that does not fit is cut to n, so the length holds in both cases. The odd multiplier
// wraps modulo 2^32 and spreads neighbouring seeds far apart.
std::string imageBytes(size_t n, unsigned seed, const std::string &simver) {
  std::string s = simver.empty() ? "" : "SIMVER " + simver + "\n";
  if (s.size() < n) return s + hubtest::patternBytes(n - s.size(), seed * 2654435761u + 1);
  s.resize(n);
  return s;
}

hubtest::TempDir *KeySuite::keys = nullptr;

// A derived suite that declares its own SetUpTestSuite hides this one and must call it first,
// since key(), pub() and further keys all need the folder made here.
void KeySuite::SetUpTestSuite() {
  keys = new hubtest::TempDir;
  ASSERT_TRUE(makeKey(keys->path, "ota"));
}

void KeySuite::TearDownTestSuite() {
  delete keys;
  keys = nullptr;
}

// True for a folder as well; a symbolic link counts only if its target exists.
bool fileExists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Reads the whole file again every 20 ms, so text written in parts is found once it is complete. A
// match tells that the text has arrived, not that the writer has finished.
bool waitFileHas(const std::string &path, const std::string &text, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (readFile(path).find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

// -1 stands for a failed start, a timeout and an end by signal alike. On the first two *out is
// left untouched.
int run(const std::vector<std::string> &argv, std::string *out, int timeoutMs) {
  auto p = hubtest::spawnProcess(argv);
  if (!p) return -1;
  if (!hubtest::waitExit(*p, timeoutMs)) {
    hubtest::stopProcess(*p);
    return -1;
  }
  // Must come before outputOf, so that the output is read in full.
  hubtest::stopProcess(*p);  // reaps the reader
  if (out != nullptr) *out = hubtest::outputOf(*p);
  return WIFEXITED(p->status) ? WEXITSTATUS(p->status) : -1;
}

// The private key is made first because the public half is derived from it; && skips the second
// step if the first failed.
bool makeKey(const std::string &dir, const std::string &name) {
  const std::string key = dir + "/" + name + "-key.pem";
  const std::string pub = dir + "/" + name + "-pub.pem";
  return run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key}) == 0 &&
         run({"/usr/bin/openssl", "pkey", "-in", key, "-pubout", "-out", pub}) == 0;
}

// Images keep their order in the package. The running number keeps their files apart: the first
// KERNEL 1.1.06 of a.pkg is passed as KERNEL:1.1.06:a.pkg.img0, with the folder in front.
bool makePackage(const std::string &key, const std::string &out, const std::vector<Image> &images) {
  std::vector<std::string> argv{hubtest::programPath("hubpkg"), "create", "--key", key, "--out", out};
  int i = 0;
  for (const Image &im : images) {
    const std::string file = out + ".img" + std::to_string(i++);
    if (!writeFile(file, im.bytes)) return false;
    argv.push_back(im.name + ":" + im.version + ":" + file);
  }
  std::string text;
  const int rc = run(argv, &text);
  if (rc != 0) std::fprintf(stderr, "hubpkg: %s\n", text.c_str());
  return rc == 0;
}

// The process is stopped first, so the logs are read after it ended and the bus goes away last.
// Probe closes before broker. Each step checks its own member, so a Hub that startHub left half
// built is cleaned up too. The folder still exists here, as members are destroyed after this body.
Hub::~Hub() {
  if (ns) {
    hubtest::stopProcess(*ns);
    if (::testing::Test::HasFailure()) {
      printTail("hub namespace (imgkeeper)", hubtest::outputOf(*ns));
      printTail("uplinkd", readFile(root + "/uplinkd.log"));
      printTail("mcusim", readFile(root + "/mcusim.log"));
      printTail("zbsim", readFile(root + "/zbsim.log"));
      if (fileExists(root + "/cobridge.log")) {
        printTail("coprocsim", readFile(root + "/coprocsim.log"));
        printTail("cobridge", readFile(root + "/cobridge.log"));
      }
      printTail("platform.log", readFile(root + "/platform.log"));
    }
  }
  if (probe != nullptr) hub_bus_probe_close(probe);
  if (brokerUp) hub_broker_destroy(&broker);
}

// On a false return the Hub keeps what was already started, and its destructor takes that down.
bool startHub(Hub &h, const std::string &uboot, const std::string &bootcmd, const std::string &pub,
              const char *timeScale, const char *coproc) {
  h.root = h.dir.path;
  // The namespace sees the host's /tmp only through the root folder.
  h.pub = h.root + "/ota-pub.pem";
  if (!writeFile(h.pub, readFile(pub))) return false;
  if (hub_broker_start(&h.broker, nullptr) != 0) return false;
  h.brokerUp = true;
  // Opened before the namespace starts, so messages from the hub's very first moments are in the
  // list too.
  h.probe = hub_bus_probe_open(&h.broker, "hub/q/11/#");
  if (h.probe == nullptr) return false;
  // 256K per partition leaves room for the largest test image, 150 * 1024 + 3 = 153603 bytes.
  std::vector<std::string> mk{sourceDir() + "/sim/platform/mkplatform.sh",
                              "--uboot",
                              uboot,
                              "--kernel-size",
                              "256K",
                              "--rootfs-size",
                              "256K",
                              "--app-size",
                              "256K"};
  if (!bootcmd.empty()) {
    mk.push_back("--bootcmd");
    mk.push_back(bootcmd);
  }
  mk.push_back(h.root);
  if (run(mk) != 0) return false;
  std::vector<std::string> argv{sourceDir() + "/sim/ns/hubns.sh", "--root", h.root};
  if (!h.firstBin.empty()) {
    argv.push_back("--bin");
    argv.push_back(h.firstBin);
  }
  argv.insert(argv.end(),
              {"--bin", sourceDir() + "/sim/platform/bin", "--bin", sourceDir() + "/sim/coproc/bin", "--bin",
               buildDir() + "/bin", "--", sourceDir() + "/tests/imgkeeper/imgkeeper_hub.sh", buildDir(), sourceDir()});
  hubtest::SpawnOptions opt;
  opt.env = {std::string("HUB_TIME_SCALE=") + timeScale, "HUB_OTA_PUBKEY=" + h.pub,
             "HUB_STATE_DIR=" + h.root + "/state",       "HUB_LOG_LEVEL=6",
             "ASAN_OPTIONS=verify_asan_link_order=0",    "HUB_CLOUD_URL=" + std::string(h.broker.url)};
  if (coproc != nullptr) opt.env.push_back(std::string("IK_COPROC=") + coproc);
  if (!h.mcusim.empty()) opt.env.push_back("IK_MCUSIM=" + h.mcusim);
  h.ns = hubtest::spawnProcess(argv, opt);
  if (!h.ns) return false;
  // What is sent to a queue before its member subscribed is not kept: ask for the
  // version until an answer shows the text queue is served.
  if (!hubtest::waitOutput(*h.ns, "record queue 12 joined the bus", kWaitMs)) return false;
  // Asks again every half second, as earlier requests may have been lost. The trace id "ready"
  // keeps these answers, which stay in the probe's list, apart from those a test waits for. A hub
  // that ended stops the loop early.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < until && hubtest::isRunning(*h.ns)) {
    if (!sendText(h, "{\"method\":\"versionReq\",\"traceId\":\"ready\",\"data\":{}}")) return false;
    if (waitText(h, "\"method\":\"versionReq\",\"traceId\":\"ready\"", 500)) return true;
  }
  return false;
}

// True means the text was published, not that the hub has acted on it.
bool sendText(Hub &h, const std::string &json) { return hub_bus_probe_publish(h.probe, "hub/q/7/json/11", json) == 0; }

// The values go into the JSON unescaped, so they must not contain quotes or backslashes.
bool sendUpgrade(Hub &h, const std::string &url, const std::string &version, const std::string &traceId) {
  return sendText(h, "{\"method\":\"upgradeDevice\",\"traceId\":\"" + traceId + "\",\"data\":{\"upgradeUrl\":\"" + url +
                         "\",\"firmVersion\":\"" + version + "\"}}");
}

std::vector<std::string> textsSent(Hub &h) {
  std::vector<std::string> out;
  // Asking for 0 messages within 0 ms returns at once with all heard so far. Nothing is consumed,
  // so later calls see the same messages again.
  for (const hub_bus_message_t &m : hub_bus_probe_wait(h.probe, 0, 0)) {
    if (m.topic.rfind("hub/q/11/json/", 0) == 0) out.push_back(m.payload);
  }
  return out;
}

// Looks through everything since the probe was opened, so a text that came before the call counts
// as well; the needle must be specific enough not to match an older one. Topics are not checked.
bool waitText(Hub &h, const std::string &needle, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t count = 0;
  while (std::chrono::steady_clock::now() < until) {
    // Asking for one more than last time returns on a new message, or after 200 ms to check the
    // clock and the process.
    const auto all = hub_bus_probe_wait(h.probe, count + 1, 200);
    for (const hub_bus_message_t &m : all) {
      if (m.payload.find(needle) != std::string::npos) return true;
    }
    count = all.size();
    if (h.ns && !hubtest::isRunning(*h.ns)) {
      // A last look, since a message may have come in between the previous wait and the end of the
      // process.
      for (const hub_bus_message_t &m : hub_bus_probe_wait(h.probe, 0, 0))
        if (m.payload.find(needle) != std::string::npos) return true;
      return false;
    }
  }
  return false;
}

std::vector<Report> reports(Hub &h) {
  std::vector<Report> out;
  for (const std::string &t : textsSent(h)) {
    cJSON *root = cJSON_Parse(t.c_str());
    const cJSON *method = cJSON_GetObjectItem(root, "method");
    // Compares the parsed method exactly; texts that do not parse yield a null item and are
    // skipped.
    if (cJSON_IsString(method) && std::strcmp(method->valuestring, "reportFirmUpV2") == 0) {
      const cJSON *st = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "upgradeStatus");
      Report r;
      if (const cJSON *s = cJSON_GetObjectItem(st, "status")) r.status = s->valueint;
      if (const cJSON *p = cJSON_GetObjectItem(st, "percent")) r.percent = p->valueint;
      out.push_back(r);
    }
    cJSON_Delete(root);
  }
  return out;
}

// *status is set only on a true return. Exit codes lie in 0 to 255, so -1 for an end by signal
// cannot be confused with one.
bool waitHubExit(Hub &h, int timeoutMs, int *status) {
  if (!hubtest::waitExit(*h.ns, timeoutMs)) return false;
  *status = WIFEXITED(h.ns->status) ? WEXITSTATUS(h.ns->status) : -1;
  return true;
}

// Needs a probe of its own, as the Hub's hears queue 11 alone. The state is retained, so the
// broker hands over the last one even if it was set before this call.
bool waitZigbeeState(Hub &h, const std::string &text, int timeoutMs) {
  hub_bus_probe_t *p = hub_bus_probe_open(&h.broker, "sim/zigbee/state");
  if (p == nullptr) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t count = 0;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < until) {
    const auto all = hub_bus_probe_wait(p, count + 1, 200);
    for (const hub_bus_message_t &m : all) seen = seen || m.payload.find(text) != std::string::npos;
    count = all.size();
  }
  hub_bus_probe_close(p);
  return seen;
}

std::vector<std::string> platformLog(const Hub &h) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(h.root + "/platform.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives the whole partition, including the 0xff bytes behind an image, so callers compare a
// prefix.
std::string partition(const Hub &h, int n) { return readFile(h.root + "/mtd/mtd" + std::to_string(n)); }

// The result of mkdir is ignored so that several tools can share a folder; a folder that could not
// be made shows up when the file is written. $HUBNS_ROOT is expanded when the tool runs, not here.
bool makeFailingTool(const std::string &dir, const std::string &name) {
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  if (!writeFile(path, "#!/bin/sh\necho \"" + name + " $*\" >>\"$HUBNS_ROOT/failed.log\"\nexit 1\n")) return false;
  return chmod(path.c_str(), 0755) == 0;
}

// An empty result with *status untouched means that the tool did not start or did not end within
// 20 seconds.
std::string realEnv(const Hub &h, const std::string &config, const std::vector<std::string> &args, int *status) {
  std::vector<std::string> argv{"/usr/bin/fw_printenv", "-c", h.root + "/" + config};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = hubtest::spawnProcess(argv);
  if (!p || !hubtest::waitExit(*p, 20000)) {
    return "";
  }
  if (status != nullptr) {
    *status = WIFEXITED(p->status) ? WEXITSTATUS(p->status) : -1;
  }
  return hubtest::outputOf(*p);
}

// The thread uses both probes, so it is joined before they close. It checks stop at least every
// 100 ms while idle.
Coproc::~Coproc() {
  stop = true;
  if (thread.joinable()) thread.join();
  if (requests != nullptr) hub_bus_probe_close(requests);
  if (answers != nullptr) hub_bus_probe_close(answers);
}

// Call this before sending the upgrade, so that no request is missed. The package is read once;
// later changes to the file have no effect. The thread holds a reference to c, which must stay in
// place until its destructor has joined.
bool startCoproc(Hub &h, Coproc &c, const std::string &packagePath) {
  c.package = readFile(packagePath);
  c.requests = hub_bus_probe_open(&h.broker, "hub/q/11/raw/+");
  c.answers = hub_bus_probe_open(&h.broker, nullptr);
  if (c.requests == nullptr || c.answers == nullptr) return false;
  c.thread = std::thread([&c] {
    size_t handled = 0;
    while (!c.stop) {
      const auto all = hub_bus_probe_wait(c.requests, handled + 1, 100);
      for (; handled < all.size(); ++handled) {
        const std::string &req = all[handled].payload;
        // Counted before any check, so short and unanswered requests use up a number too and the
        // fault settings refer to what really arrived.
        const int n = ++c.seen;
        if (req.size() < 26) continue;
        {
          std::lock_guard<std::mutex> hold(c.logLock);
          if (c.requestLog.size() < 64)
            c.requestLog.push_back(hubtest::toHex(std::vector<uint8_t>(req.begin(), req.begin() + 26)));
        }
        // dropEvery = 3 leaves 3, 6, 9 unanswered; muteAfter = 20 answers 20 requests and ignores
        // the rest. The > 0 test also keeps the remainder from dividing by zero.
        if (c.mute || (c.muteAfter > 0 && n > c.muteAfter) || (c.dropEvery > 0 && n % c.dropEvery == 0)) continue;
        const uint32_t offset = le32(req, 12);
        const uint32_t seq = le32(req, 16);
        const uint16_t length =
            static_cast<uint16_t>(static_cast<uint8_t>(req[22]) | (static_cast<uint8_t>(req[23]) << 8));
        // substr throws if the offset lies past the end, hence the test; a length reaching past
        // the end is clipped. Of 9000 bytes, offset 8192 with length 2048 yields 808.
        std::string data = offset < c.package.size() ? c.package.substr(offset, length) : std::string();
        if (n == c.shortAt && data.size() > 1) data.resize(data.size() / 2);
        const uint32_t status = n == c.errorAt ? 404 : 0;
        if (status != 0) data.clear();
        // Builds a 24-byte head, four fixed bytes and five little-endian numbers, and then the
        // data. The explicit length 4 is needed because the fixed part ends in a zero byte that
        // would otherwise be dropped.
        auto answer = [&](uint32_t s, uint32_t at, const std::string &bytes) {
          std::string a("\x01\x28\xB0\x00", 4);
          putLe32(a, status);
          putLe32(a, at);
          putLe32(a, static_cast<uint32_t>(c.package.size()));
          putLe32(a, s);
          putLe32(a, static_cast<uint32_t>(bytes.size()));
          a += bytes;
          hub_bus_probe_publish(c.answers, "hub/q/12/raw/11", a);
        };
        // Both faulty answers go out ahead of the right one, so the hub has to reject them by
        // sequence number or by offset and still accept the last.
        if (n == c.wrongSeqAt) answer(seq + 1000, offset, data);
        if (n == c.staleAt) answer(seq, offset + 1, std::string(data.size(), '\x5a'));
        answer(seq, offset, data);
      }
    }
  });
  return true;
}

}  // namespace ikrig

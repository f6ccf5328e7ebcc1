// Test rig for imgkeeper end to end: a private broker, a bus probe in the place of
// the co-processor bridge, and the simulated hub in its own namespace (hubns.sh):
// platform stand-ins, partition files, the MCU simulator behind uplinkd on
// /tmp/uplinkd, and imgkeeper itself. Packages are made with hubpkg and keys with
// openssl, as a person would.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub_broker_fixture.h"
#include "hub_bus_probe.h"
#include "testsupport.h"

namespace ikrig {

inline constexpr int kWaitMs = 30000;
inline constexpr const char *kTimeScale = "20";

struct Image {
  std::string name;
  std::string version;
  std::string bytes;
};

// Deterministic bytes of n with a seed; starts with "SIMVER <version>\n" when given.
std::string imageBytes(size_t n, unsigned seed, const std::string &simver = "");

using hubtest::readFile;
using hubtest::writeFile;
bool fileExists(const std::string &path);
// Waits until path exists and holds text.
bool waitFileHas(const std::string &path, const std::string &text, int timeoutMs);

// Runs argv to its end; its exit status (-1 when it could not run), output in *out.
int run(const std::vector<std::string> &argv, std::string *out = nullptr, int timeoutMs = kWaitMs);

// A key pair made with openssl in dir: dir/NAME-key.pem and dir/NAME-pub.pem.
bool makeKey(const std::string &dir, const std::string &name);
// A package made with hubpkg from images (written to files beside it).
bool makePackage(const std::string &key, const std::string &out, const std::vector<Image> &images);

// A suite whose tests sign with one key pair "ota", made once for the suite.
class KeySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static std::string key() { return keys->path + "/ota-key.pem"; }
  static std::string pub() { return keys->path + "/ota-pub.pem"; }
  static hubtest::TempDir *keys;
};

struct Report {
  int status = -1;   // "status" of reportFirmUpV2, -1 when absent
  int percent = -1;  // "percent", -1 when absent
};

struct Hub {
  hubtest::TempDir dir;
  std::string root;  // the namespace's HUBNS_ROOT (dir.path)
  hub_broker_t broker{};
  bool brokerUp = false;
  hub_bus_probe_t *probe = nullptr;  // hears everything for queue 11
  std::unique_ptr<hubtest::Process> ns;
  std::string pub;       // trusted key
  std::string mcusim;    // options of the MCU simulator instead of its version 1.0b67
  std::string firstBin;  // a folder of tools ahead of every stand-in on PATH (a failing one)

  ~Hub();
  // The package at /tmp/NAME inside is tmp(NAME) outside.
  std::string tmp(const std::string &name) const { return root + "/tmp/" + name; }
};

// Broker, probe, platform (uboot "v1"/"v2", bootcmd or empty for the default) and the
// hub in its namespace with HUB_TIME_SCALE = timeScale; returns once imgkeeper has
// joined the bus with both queues.
// coproc: options of the co-processor simulator, which then runs with cobridge in the
// namespace (null: neither runs).
bool startHub(Hub &h, const std::string &uboot, const std::string &bootcmd, const std::string &pub,
              const char *timeScale = kTimeScale, const char *coproc = nullptr);

// "upgradeDevice" as the bridge passes it on to queue 7.
bool sendUpgrade(Hub &h, const std::string &url, const std::string &version, const std::string &traceId = "77");
bool sendText(Hub &h, const std::string &json);

// Texts imgkeeper sent towards queue 11 so far.
std::vector<std::string> textsSent(Hub &h);
// Waits until a text towards queue 11 contains needle; true when seen.
bool waitText(Hub &h, const std::string &needle, int timeoutMs = kWaitMs);
// The reportFirmUpV2 messages so far, in order.
std::vector<Report> reports(Hub &h);
// True when the hub ended by itself within timeoutMs; its status in *status.
bool waitHubExit(Hub &h, int timeoutMs, int *status);

// Waits until the Zigbee simulator's retained state holds text.
bool waitZigbeeState(Hub &h, const std::string &text, int timeoutMs = kWaitMs);

// Lines of the platform log (fw_setenv, fw_setenv2, reboot in the order they ran).
std::vector<std::string> platformLog(const Hub &h);
// Bytes of partition mtdN.
std::string partition(const Hub &h, int n);
// A tool in dir that logs "NAME ARGS" to ROOT/failed.log and exits 1.
bool makeFailingTool(const std::string &dir, const std::string &name);
// Debian's environment tool itself, over the first (config "fw_env.config") or the
// second ("fw_env2.config") environment: `fw_printenv -c CONFIG ARGS...`, its
// standard output; exit status in *status when given.
std::string realEnv(const Hub &h, const std::string &config, const std::vector<std::string> &args,
                    int *status = nullptr);

// Plays the co-processor's download side on the bus: answers each request of queue
// 11 from the bytes of one package, with faults on chosen requests.
struct Coproc {
  std::string package;
  hub_bus_probe_t *requests = nullptr;
  hub_bus_probe_t *answers = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  // Faults by request number (counted from 1): every dropEvery-th goes unanswered,
  // request shortAt gets half its bytes, request wrongSeqAt is first answered under
  // another sequence number (then rightly); mute answers nothing at all.
  int dropEvery = 0;
  int shortAt = 0;
  int wrongSeqAt = 0;
  int staleAt = 0;  // request staleAt is first answered with its number but another offset's bytes
  int errorAt = 0;  // request errorAt is answered with status 404 and no data
  std::atomic<bool> mute{false};
  int muteAfter = 0;  // nonzero: requests after this many go unanswered
  // Hex of the first requests' 26-byte heads (the answering thread appends: read
  // them through requestHeads()).
  std::vector<std::string> requestLog;
  std::mutex logLock;
  std::vector<std::string> requestHeads() {
    std::lock_guard<std::mutex> hold(logLock);
    return requestLog;
  }
  ~Coproc();
};
bool startCoproc(Hub &h, Coproc &c, const std::string &packagePath);

}  // namespace ikrig

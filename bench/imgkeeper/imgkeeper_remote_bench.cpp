// imgkeeper_remote_bench: a remote 1 MiB package installed by imgkeeper through the
// co-processor channel (imgkeeper -> bus -> cobridge -> pty -> coprocsim -> lighttpd
// and back), all real processes, each figure beside an anchor of the same run:
//   1. "upgradeDevice" to the last image written ("down file ok"), less imgkeeper's
//      own 1 s start pause (time-scaled). Anchor: the same pieces (the head, then the
//      image in 2 KiB pieces) fetched one at a time straight from the same server
//      with Range requests (libcurl, one connection).
//   2. "upgradeDevice" to the recorded reboot, at the time scale given (the rest is
//      imgkeeper's own pauses, divided by the scale).
//   3. imgkeeper's peak resident memory after the download (anchor: /bin/sleep).
//
// Figures are medians of several updates (-n), each from a URL of its own.
// Run from a release build: build/<b>/bin/imgkeeper_remote_bench [-m KiB] [-s scale] [-n updates]
#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_env.h"

using namespace bridgetest;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int WAIT = 60000;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using hubtest::readFile;
using hubtest::writeFile;

int runQuiet(const std::vector<std::string> &argv) {
  auto p = hubtest::spawnProcess(argv);
  if (!p || !hubtest::waitExit(*p, WAIT)) {
    return -1;
  }
  if (p->status != 0) {
    std::fprintf(stderr, "%s failed:\n%s\n", argv[0].c_str(), hubtest::outputOf(*p).c_str());
  }
  return p->status;
}

size_t onBody(char *p, size_t size, size_t n, void *user) {
  static_cast<std::string *>(user)->append(p, size * n);
  return size * n;
}

// Seconds for the pieces [offset, offset + length) straight from the server, or -1.
double directFetch(const std::string &url, const std::vector<std::pair<size_t, size_t>> &pieces, std::string *got) {
  CURL *easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, got);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  auto t0 = Clock::now();
  bool ok = true;
  for (size_t i = 0; ok && i < pieces.size(); ++i) {
    char range[64];
    std::snprintf(range, sizeof range, "%zu-%zu", pieces[i].first, pieces[i].first + pieces[i].second - 1);
    curl_easy_setopt(easy, CURLOPT_RANGE, range);
    ok = curl_easy_perform(easy) == CURLE_OK;
  }
  double s = secondsSince(t0);
  curl_easy_cleanup(easy);
  return ok ? s : -1;
}

pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  int ppid = 0;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) {
    return 0;
  }
  return ppid;
}

// The process named comm among the descendants of root.
pid_t findDescendant(pid_t root, const char *comm) {
  DIR *d = opendir("/proc");
  pid_t found = -1;
  for (dirent *e; d != nullptr && found < 0 && (e = readdir(d)) != nullptr;) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) {
      continue;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    for (pid_t p = pid; name == comm && p > 1; p = parentOf(p)) {
      if (p == root) {
        found = pid;
        break;
      }
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  return found;
}

long highWater(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::atol(line.c_str() + 6);
    }
  }
  return -1;
}

bool cloudSaw(Env &env, const std::string &a, const std::string &b) {
  for (const auto &m : messagesNow(env.cloud)) {
    if (m.payload.find(a) != std::string::npos && m.payload.find(b) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  size_t kib = 1024;
  int scale = 10;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
      kib = static_cast<size_t>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      scale = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::printf("usage: imgkeeper_remote_bench [-m KiB] [-s time-scale] [-n updates]\n");
      return std::strcmp(argv[i], "-h") == 0 ? 0 : 2;
    }
  }
  if (kib == 0 || scale <= 0 || rounds <= 0) {
    return 2;
  }
  const std::string src = HUB_SOURCE_DIR;
  EnvOptions opt;
  opt.timeScale = scale;
  auto env = startEnv(opt);
  if (!env) {
    std::fprintf(stderr, "cannot start broker, server, coprocsim and cobridge\n");
    return 1;
  }
  // The package, made as a person would.
  const std::string www = env->www.path;
  const std::string image = hubtest::patternBytes(kib * 1024, 777);
  hubtest::TempDir keys;
  if (!writeFile(keys.file("kernel.bin"), image) ||
      runQuiet({"/bin/sh", "-c",
                "cd '" + keys.path +
                    "' && openssl genpkey -algorithm ed25519 -out k.pem && "
                    "openssl pkey -in k.pem -pubout -out p.pem"}) != 0 ||
      runQuiet({hubtest::programPath("hubpkg"), "create", "--key", keys.file("k.pem"), "--out", www + "/pkg.bin",
                "KERNEL:1.1.06:" + keys.file("kernel.bin")}) != 0) {
    return 1;
  }
  const std::string pkg = readFile(www + "/pkg.bin");
  const size_t headLen = pkg.find("\nsig ") + 4 + 128 + 2;

  // imgkeeper in a namespace of its own: the platform stand-ins, partition files,
  // the trusted key; the bus is the bridge's broker.
  hubtest::TempDir root;
  std::string part = std::to_string((kib + 1023) / 1024 * 1024 + 1024) + "K";
  if (runQuiet({src + "/sim/platform/mkplatform.sh", "--uboot", "v2", "--kernel-size", part, "--rootfs-size", "64K",
                "--app-size", "64K", root.path}) != 0) {
    return 1;
  }
  hubtest::SpawnOptions so;
  so.env = {"HUB_BUS_URL=" + std::string(env->broker.url), "HUB_TIME_SCALE=" + std::to_string(scale),
            "HUB_OTA_PUBKEY=" + keys.file("p.pem"), "HUB_STATE_DIR=" + root.path + "/state", "HUB_LOG_LEVEL=6"};
  const std::string inner = "mkplatform.sh --link && LD_PRELOAD='" + hubtest::binaryDir() +
                            "/lib/libmtdioctl.so' exec '" + hubtest::programPath("imgkeeper") + "'";
  auto ik = hubtest::spawnProcess({src + "/sim/ns/hubns.sh", "--root", root.path, "--bin", src + "/sim/platform/bin",
                                   "--keep", keys.path, "--", "/bin/sh", "-c", inner},
                                  so);
  // On the bus once it answers a version request sent the cloud's way.
  bool up = false;
  for (int i = 0; ik && i < 200 && !up; ++i) {
    publish(*env, TOPIC_CLOUD_DOWN, "{\"method\":\"versionReq\",\"traceId\":\"ready\",\"data\":{}}");
    for (int k = 0; k < 10 && !up; ++k) {
      up = cloudSaw(*env, "\"versionReq\"", "\"traceId\":\"ready\"");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  if (!up) {
    std::fprintf(stderr, "imgkeeper did not join:\n%s\n", ik ? hubtest::outputOf(*ik).c_str() : "");
    return 1;
  }
  // Rounds: each a package of its own URL (the same URL again is ignored).
  std::vector<std::pair<size_t, size_t>> pieces{{0, std::min<size_t>(1023, pkg.size())}};
  for (size_t at = headLen; at < headLen + image.size(); at += 2048) {
    pieces.push_back({at, std::min<size_t>(2048, headLen + image.size() - at)});
  }
  std::vector<double> channels, directs, reboots;
  long ikRss = -1;
  for (int r = 1; r <= rounds; ++r) {
    const std::string name = "pkg" + std::to_string(r) + ".bin";
    if (!writeFile(www + "/" + name, pkg)) {
      return 1;
    }
    const std::string url = env->http->url(name);
    // Erased again, so every round writes into an erased partition it checks.
    writeFile(root.file("mtd/mtd6"), std::string(readFile(root.file("mtd/mtd6")).size(), '\0'));
    auto t0 = Clock::now();
    publish(*env, TOPIC_CLOUD_DOWN,
            "{\"method\":\"upgradeDevice\",\"traceId\":\"bench\",\"data\":{\"upgradeUrl\":\"" + url +
                "\",\"firmVersion\":\"1.1.06\"}}");
    bool written = waitOutputCount(*ik, "down file ok", r, WAIT);
    double toWritten = secondsSince(t0);
    pid_t ikPid = findDescendant(ik->pid, "imgkeeper");
    ikRss = std::max(ikRss, ikPid > 0 ? highWater(ikPid) : -1);
    bool rebooted = false;
    while (written && !rebooted && secondsSince(t0) < WAIT / 1000.0) {
      std::string log = readFile(root.file("reboot.log"));
      rebooted = static_cast<int>(std::count(log.begin(), log.end(), '\n')) >= r;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double toReboot = secondsSince(t0);
    std::string slot = readFile(root.file("mtd/mtd6"));
    bool exact = slot.compare(0, image.size(), image) == 0;
    if (!written || !rebooted || !exact) {
      std::fprintf(stderr, "update %d failed (written %d, rebooted %d, byte-exact %d):\n%s\n", r, written, rebooted,
                   exact, hubtest::outputOf(*ik).c_str());
      return 1;
    }
    std::string got;
    double direct = directFetch(url, pieces, &got);
    channels.push_back(toWritten - 1.0 / scale);
    reboots.push_back(toReboot);
    directs.push_back(direct);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double channel = median(channels);
  const double direct = median(directs);
  const double toReboot = median(reboots);
  auto sleeper = hubtest::spawnProcess({"/bin/sleep", "5"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long sleepRss = sleeper ? highWater(sleeper->pid) : -1;

  const double startPause = 1.0 / scale;
  std::printf("remote package of %zu KiB (%zu pieces), time scale %d, median of %d updates\n", kib, pieces.size(),
              scale, rounds);
  std::printf(
      "  upgradeDevice -> image written, less the %.0f ms start pause: %.3f s | same pieces straight "
      "from lighttpd: %.3f s | ratio %.2f\n",
      startPause * 1e3, channel, direct, direct > 0 ? channel / direct : 0);
  std::printf("  upgradeDevice -> reboot recorded: %.3f s (imgkeeper's own pauses divided by %d)\n", toReboot, scale);
  std::printf("  imgkeeper peak RSS after the download: %ld KiB | /bin/sleep %ld KiB | ratio %.1f\n", ikRss, sleepRss,
              sleepRss > 0 ? static_cast<double>(ikRss) / static_cast<double>(sleepRss) : 0);
  hubtest::stopProcess(*ik);
  stopHub(*env);
  return 0;
}

// imgkeeper_install_bench: CPU cost of installing a 4 MiB local package through the
// download library (signature of the head, write into a file slot, flush, read back,
// SHA-256), each figure printed beside anchors measured in the same run:
//   A. cp of the same image into a file, sync, sha256sum of the copy;
//   B. SWUpdate (Debian's swupdate) installing the same bytes as a raw image into a
//      file from a CMS-signed .swu (skipped when swupdate is not installed).
// CPU = user + system time of the process and every process it started (the bench is
// their subreaper, so helpers that outlive their parent count too), median of the
// rounds. Also: peak resident memory of the install (anchor: the same program idle),
// and the size (text + data +
// bss, no symbols) of the library part for the hub's CPU when an armel release build
// is found (build/armel-release*/platform/ota).
//
// Run from a release build: build/<b>/bin/imgkeeper_install_bench [-n rounds] [-m MiB]
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ota_http.h"
#include "testsupport.h"

namespace {

using hubtest::readFile;
using hubtest::writeFile;

struct cost_t {
  double cpu_s;
  double wall_s;
  long maxrss_kib;
  int status;
};

double seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// VmHWM of a running process in KiB, 0 when gone.
long highWater(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::atol(line.c_str() + 6);
    }
  }
  return 0;
}

// Runs argv to its end and reaps whatever it left behind; CPU of the whole tree.
cost_t run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  auto t0 = std::chrono::steady_clock::now();
  // posix_spawn, not fork: a forked copy of this process would count in the
  // child's peak memory.
  std::vector<char *> args;
  for (const auto &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char *> envp;
  for (char **e = environ; *e != nullptr; ++e) {
    envp.push_back(*e);
  }
  for (const auto &e : env) {
    envp.push_back(const_cast<char *>(e.c_str()));
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    return {0, 0, 0, 127};
  }
  cost_t c{};
  int status = 0;
  // Peak memory from the process's own high-water mark, read until it ends (the
  // kernel's ru_maxrss would count the parent's memory at exec).
  for (;;) {
    long hwm = highWater(pid);
    c.maxrss_kib = std::max(c.maxrss_kib, hwm);
    if (waitpid(pid, &status, WNOHANG) == pid) {
      break;
    }
    usleep(500);
  }
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (waitpid(-1, &status, 0) > 0) {}
  c.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &after);
  c.cpu_s = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  return c;
}

std::string capture(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  pclose(p);
  return out;
}

// The install as the update manager drives it, in a process of its own.
int install(const char *package, const char *slot) {
  ota_http_register_down(nullptr, nullptr);
  static char head[OTA_HTTP_HEAD_MAX];
  ota_head_info_t info;
  ota_image_entry_t entry{};
  std::snprintf(entry.path, sizeof entry.path, "%s", slot);
  if (ota_http_down_head(package, head, sizeof head) != 0 || ota_http_head_parse(head, "APP", &info) != 0 ||
      ota_http_set_complete_info(&entry, &info) != 0 || ota_http_down_file(&info) != 0) {
    return 1;
  }
  if (const char *hwm = std::getenv("OTA_BENCH_HWM")) {
    writeFile(hwm, std::to_string(highWater(getpid())));
  }
  return 0;
}

// A cpio archive in the "newc with checksum" form that .swu files are.
void cpioEntry(std::string *out, const std::string &name, const std::string &data, unsigned ino) {
  unsigned sum = 0;
  for (unsigned char c : data) {
    sum += c;
  }
  char head[111];
  std::snprintf(head, sizeof head, "070702%08x%08x%08x%08x%08x%08x%08zx%08x%08x%08x%08x%08zx%08x", ino,
                name.empty() ? 0u : 0100644u, 0u, 0u, 1u, 0u, data.size(), 0u, 0u, 0u, 0u, name.size() + 1, sum);
  *out += head;
  *out += name;
  *out += '\0';
  out->append((4 - out->size() % 4) % 4, '\0');
  *out += data;
  out->append((4 - out->size() % 4) % 4, '\0');
}

bool makeSwu(const std::string &dir, const std::string &image_path, const std::string &sha) {
  std::string desc =
      "software =\n{\n\tversion = \"1.2.83\";\n\thardware-compatibility = [ \"1.0\" ];\n"
      "\timages: (\n\t\t{\n\t\t\tfilename = \"app.bin\";\n\t\t\ttype = \"raw\";\n"
      "\t\t\tdevice = \"" +
      dir + "/swu-slot.bin\";\n\t\t\tsha256 = \"" + sha + "\";\n\t\t}\n\t);\n}\n";
  if (!writeFile(dir + "/sw-description", desc)) {
    return false;
  }
  std::string q = "cd '" + dir + "' && ";
  if (std::system((q + "openssl req -x509 -newkey rsa:2048 -nodes -keyout swu-key.pem -out swu-cert.pem "
                       "-days 30 -subj /CN=bench -addext extendedKeyUsage=emailProtection >/dev/null 2>&1 && "
                       "openssl cms -sign -in sw-description -out sw-description.sig -signer swu-cert.pem "
                       "-inkey swu-key.pem -outform DER -nosmimecap -binary")
                      .c_str()) != 0) {
    return false;
  }
  std::string swu;
  cpioEntry(&swu, "sw-description", desc, 1);
  cpioEntry(&swu, "sw-description.sig", readFile(dir + "/sw-description.sig"), 2);
  cpioEntry(&swu, "app.bin", readFile(image_path), 3);
  cpioEntry(&swu, "TRAILER!!!", "", 0);
  return writeFile(dir + "/update.swu", swu);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void librarySize() {
  for (const char *b : {"build/armel-release", "build/armel-release-ota", "build/armel", "build/armel-ota"}) {
    std::string dir = std::string(HUB_SOURCE_DIR) + "/" + b + "/platform/ota";
    std::string a = dir + "/libota_pkg.a";
    std::string h = dir + "/libota_http.a";
    struct stat st;
    if (stat(a.c_str(), &st) != 0 || stat(h.c_str(), &st) != 0) {
      continue;
    }
    std::string out = capture("arm-linux-gnueabi-size -t '" + a + "' '" + h + "' | tail -1");
    unsigned long text = 0, data = 0, bss = 0;
    if (std::sscanf(out.c_str(), "%lu %lu %lu", &text, &data, &bss) == 3) {
      std::printf(
          "library part for the hub's CPU (%s, ota_pkg + ota_http): text %lu + data %lu + bss %lu = %lu bytes\n", b,
          text, data, bss, text + data + bss);
      std::string hp = std::string(HUB_SOURCE_DIR) + "/" + b + "/bin/hubpkg";
      if (stat(hp.c_str(), &st) == 0) {
        std::printf("  hubpkg for the hub's CPU, stripped: %lld bytes\n", static_cast<long long>(st.st_size));
      }
    }
    return;
  }
  std::printf("library part for the hub's CPU: no armel release build found (cmake --preset armel-release)\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--install") == 0) {
    return install(argv[2], argv[3]);
  }
  if (argc == 2 && std::strcmp(argv[1], "--idle") == 0) {
    // The memory anchor: the same program and libraries, nothing installed.
    ota_http_register_down(nullptr, nullptr);
    if (const char *hwm = std::getenv("OTA_BENCH_HWM")) {
      writeFile(hwm, std::to_string(highWater(getpid())));
    }
    return 0;
  }
  int rounds = 7;
  int mib = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-n") == 0) {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "-m") == 0) {
      mib = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || argc % 2 == 0)) {
    std::printf("usage: imgkeeper_install_bench [-n rounds] [-m MiB]\n");
    return argc % 2 == 0 && std::strcmp(argv[1], "-h") != 0 ? 2 : 0;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  char tmpl[] = "/var/tmp/otabench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string image = dir + "/app.bin";
  const std::string bytes = hubtest::patternBytes(static_cast<size_t>(mib) << 20, 12345);
  writeFile(image, bytes);
  const std::string hubpkg = std::string(HUB_BINARY_DIR) + "/bin/hubpkg";
  const std::string q = "cd '" + dir + "' && ";
  if (std::system((q +
                   "openssl genpkey -algorithm ed25519 -out ota-key.pem && "
                   "openssl pkey -in ota-key.pem -pubout -out ota-pub.pem && '" +
                   hubpkg + "' create --key ota-key.pem --out update.pkg APP:1.2.83:app.bin")
                      .c_str()) != 0) {
    std::fprintf(stderr, "cannot make the package\n");
    return 1;
  }
  std::string sha = capture("sha256sum '" + image + "' | cut -d ' ' -f 1");
  sha.erase(sha.find_last_not_of("\n") + 1);
  bool swu = capture("command -v swupdate").size() > 0 && makeSwu(dir, image, sha);

  const std::string pkg = dir + "/update.pkg";
  const std::string slot = dir + "/slot.bin";
  std::vector<double> ours, anchor, swupdate, ours_wall, swu_wall;
  long rss = 0, swu_rss = 0;
  const std::string pub = "HUB_OTA_PUBKEY=" + dir + "/ota-pub.pem";
  for (int r = 0; r < rounds; ++r) {
    unlink(slot.c_str());
    cost_t c = run({self(), "--install", pkg, slot}, {pub, "OTA_BENCH_HWM=" + dir + "/hwm"});
    c.maxrss_kib = std::atol(readFile(dir + "/hwm").c_str());
    if (c.status != 0 || readFile(slot) != bytes) {
      std::fprintf(stderr, "install failed (status %d)\n", c.status);
      return 1;
    }
    ours.push_back(c.cpu_s);
    ours_wall.push_back(c.wall_s);
    rss = std::max(rss, c.maxrss_kib);
    unlink((dir + "/copy.bin").c_str());
    c = run({"/bin/sh", "-c", "cp '" + image + "' '" + dir + "/copy.bin' && sync && sha256sum '" + dir + "/copy.bin'"});
    anchor.push_back(c.cpu_s);
    if (swu) {
      writeFile(dir + "/swu-slot.bin", "");
      c = run({"swupdate", "-i", dir + "/update.swu", "-k", dir + "/swu-cert.pem", "-H", "bench:1.0", "-M", "-m", "-l",
               "1"});
      if (c.status != 0 || readFile(dir + "/swu-slot.bin") != bytes) {
        std::fprintf(stderr, "swupdate failed (status %d): figure skipped\n", c.status);
        swu = false;
      } else {
        swupdate.push_back(c.cpu_s);
        swu_wall.push_back(c.wall_s);
        swu_rss = std::max(swu_rss, c.maxrss_kib);
      }
    }
  }
  run({self(), "--idle"}, {"OTA_BENCH_HWM=" + dir + "/hwm"});
  long idle_rss = std::atol(readFile(dir + "/hwm").c_str());
  double o = median(ours);
  double a = median(anchor);
  std::printf("install of a %d MiB local package (verify, write, flush, read back, digest), median of %d rounds\n", mib,
              rounds);
  std::printf(
      "  libota_http:              CPU %7.2f ms  (wall %.1f ms)  peak RSS %ld KiB"
      " (the same program idle: %ld KiB, so %+ld KiB for the install)\n",
      o * 1e3, median(ours_wall) * 1e3, rss, idle_rss, rss - idle_rss);
  std::printf("  cp + sync + sha256sum:    CPU %7.2f ms   ratio libota_http / it = %.2f\n", a * 1e3, a > 0 ? o / a : 0);
  if (!swupdate.empty()) {
    double s = median(swupdate);
    std::printf(
        "  swupdate (signed raw):    CPU %7.2f ms  (wall %.1f ms)  peak RSS %ld KiB   ratio libota_http / it = %.2f"
        "   (it / cp+sync+sha256sum = %.2f)\n",
        s * 1e3, median(swu_wall) * 1e3, swu_rss, s > 0 ? o / s : 0, a > 0 ? s / a : 0);
  } else {
    std::printf("  swupdate: not installed or failed (apt-get install swupdate), figure skipped\n");
  }
  librarySize();
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}

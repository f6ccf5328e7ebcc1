// The hub's start-up script (packaging/S90hub) with the real broker and stand-ins for
// the bus members and uplinkd, all in a temporary folder its settings file points at
// (run by /bin/sh, and by BusyBox's ash with its tools where BusyBox is installed):
// start order and command lines, settings reaching the programs, restart of a program
// that died (its stale socket removed), slower restarts of one that keeps failing,
// the supervisor killing a program that hangs and the watchdog daemon's check of the
// supervisor, warnings about what the hub lacks, stop and status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

constexpr int kWaitMs = 30000;

std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

bool isSocket(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Polls a file until it holds text (the stand-ins append to it from other processes,
// so there is no descriptor to wait on).
bool waitFileHas(const std::string &path, const std::string &text, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (readFile(path).find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

int countOf(const std::string &haystack, const std::string &needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Whether an executable of that name is in one of PATH's folders.
bool onPath(const std::string &path, const std::string &name) {
  std::stringstream dirs(path);
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

pid_t pidIn(const std::string &path) {
  std::ifstream in(path);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

class InitScript : public ::testing::Test {
 protected:
  hubtest::TempDir dir;
  std::string bin = dir.file("bin");
  std::string log = dir.file("programs.log");
  std::string bus = dir.file("run/bus.sock");
  std::string uplinkdSocket = dir.file("uplinkd");

  void SetUp() override {
    // The broker, dropped to its own user when started as root, must reach its folders.
    chmod(dir.path.c_str(), 0711);
    mkdir(bin.c_str(), 0755);
    // A stand-in logs its name, arguments and settings, whether the bus was up and
    // whether a socket was left at its -P path, then keeps running, renewing its sign
    // of life like the services' loops. "uplinkd" binds that socket (and leaves it
    // behind when killed) and answers each alive query with 00 01; "cobridge" fails
    // at once when the file "cobridge.fails" exists. upalive is the real one.
    writeFile(bin + "/standin",
              "#!/bin/sh\n"
              "name=$(basename \"$0\")\n"
              "bus=down; [ -S \"" +
                  bus +
                  "\" ] && bus=up\n"
                  "left=no; [ \"$1\" = -P ] && [ -e \"$2\" ] && left=yes\n"
                  "echo \"start $name [$*] bus=$bus socket-left=$left url=$HUB_BUS_URL level=$HUB_LOG_LEVEL"
                  " state=$HUB_STATE_DIR key=$HUB_OTA_PUBKEY\" >>\"" +
                  log +
                  "\"\n"
                  "case $name in\n"
                  "uplinkd) exec socat UNIX-LISTEN:\"$2\",fork,type=5 EXEC:" +
                  bin +
                  "/answer ;;\n"
                  "cobridge) [ -e \"" +
                  dir.file("cobridge.fails") +
                  "\" ] && exit 7 ;;\n"
                  "esac\n"
                  "while :; do [ -z \"$HUB_ALIVE_FILE\" ] || touch \"$HUB_ALIVE_FILE\"; sleep 1; done\n",
              0755);
    writeFile(bin + "/answer", "#!/bin/sh\nhead -c1 >/dev/null\nprintf '\\000\\001'\n", 0755);
    ASSERT_EQ(symlink(hubtest::programPath("upalive").c_str(), (bin + "/upalive").c_str()), 0);
    for (const char *name : {"uplinkd", "cobridge", "zonekeeper", "imgkeeper"}) {
      ASSERT_EQ(symlink("standin", (bin + "/" + name).c_str()), 0);
    }
    // The real broker on a socket of the test's own; as root it drops to its user,
    // for whom the script makes the folders.
    writeFile(dir.file("broker.conf"), "listener 0 " + bus +
                                           "\n"
                                           "persistence true\n"
                                           "persistence_location " +
                                           dir.file("state/bus/") +
                                           "\n"
                                           "log_dest stderr\n");
    writeFile(dir.file("hub.conf"),
              "HUB_MCU_UART=/dev/ttyTEST\n"
              "UPLINKD_OPTIONS=\"-B 57600 --dLog=TX|RX\"\n"
              "HUB_BUS_URL=unix:" +
                  bus +
                  "\n"
                  "HUB_LOG_LEVEL=4\n"
                  "HUB_LOG=stdout\n"
                  "HUB_STATE_DIR=" +
                  dir.file("state") +
                  "\n"
                  "HUB_OTA_PUBKEY=" +
                  dir.file("ota-pub.pem") +
                  "\n"
                  "HUB_RESPAWN_DELAY=1\n"
                  "HUB_BIN_DIR=" +
                  bin +
                  "\n"
                  "HUB_BROKER=/usr/sbin/mosquitto\n"
                  "HUB_BROKER_CONF=" +
                  dir.file("broker.conf") +
                  "\n"
                  "HUB_PID_DIR=" +
                  dir.file("pid") +
                  "\n"
                  "HUB_UPLINKD_SOCKET=" +
                  uplinkdSocket +
                  "\n"
                  "HUB_BUILTIN_DIR=" +
                  dir.file("back") + "\n");
  }

  void TearDown() override {
    // Whatever a failed test left running goes too.
    auto stop = script("stop");
    hubtest::waitExit(*stop, kWaitMs);
    for (auto &p : loops) hubtest::stopProcess(*p, 1000);
  }

  // Runs the script with an action; the loops it starts inherit its output, so the
  // returned process collects their lines too. extraEnv: further "NAME=value".
  std::unique_ptr<hubtest::Process> script(const std::string &action, std::vector<std::string> extraEnv = {}) {
    hubtest::SpawnOptions opt;
    opt.env = {"HUB_CONF=" + dir.file("hub.conf")};
    opt.env.insert(opt.env.end(), extraEnv.begin(), extraEnv.end());
    // HUB_INIT_SHELL: the shell to run it with (the BusyBox run sets its ash).
    const char *shell = getenv("HUB_INIT_SHELL");
    return hubtest::spawnProcess({shell != nullptr && *shell != '\0' ? shell : "/bin/sh", HUB_INIT_SCRIPT, action},
                                 opt);
  }

  std::unique_ptr<hubtest::Process> &start() {
    loops.push_back(script("start"));
    return loops.back();
  }

  int statusCode(std::string *out = nullptr) {
    auto p = script("status");
    EXPECT_TRUE(hubtest::waitExit(*p, kWaitMs));
    if (out != nullptr) *out = hubtest::outputOf(*p);
    return WIFEXITED(p->status) ? WEXITSTATUS(p->status) : -1;
  }

  std::string pidFile(const std::string &name) { return dir.file("pid/" + name + ".pid"); }

  std::vector<std::unique_ptr<hubtest::Process>> loops;
};

TEST_F(InitScript, starts_the_broker_first_then_each_member_with_its_settings) {
  auto &run = start();
  ASSERT_TRUE(hubtest::waitOutput(*run, "imgkeeper: started", kWaitMs)) << hubtest::outputOf(*run);
  ASSERT_TRUE(waitFileHas(log, "start imgkeeper", kWaitMs)) << readFile(log);
  EXPECT_TRUE(isSocket(bus)) << "the real broker listens on its socket";

  const std::string text = readFile(log);
  const std::string settings =
      " url=unix:" + bus + " level=4 state=" + dir.file("state") + " key=" + dir.file("ota-pub.pem");
  EXPECT_NE(text.find("start uplinkd [-P " + uplinkdSocket + " -D /dev/ttyTEST -B 57600 --dLog=TX|RX] bus=up" +
                      " socket-left=no" + settings),
            std::string::npos)
      << text;
  for (const char *name : {"cobridge", "zonekeeper", "imgkeeper"}) {
    EXPECT_NE(text.find(std::string("start ") + name + " [] bus=up socket-left=no" + settings), std::string::npos)
        << text;
  }
  // Members in order, each once.
  const size_t up = text.find("start uplinkd"), cb = text.find("start cobridge"), zk = text.find("start zonekeeper"),
               ik = text.find("start imgkeeper");
  EXPECT_LT(up, cb);
  EXPECT_LT(cb, zk);
  EXPECT_LT(zk, ik);
  EXPECT_EQ(countOf(text, "start "), 4) << text;

  std::string status;
  EXPECT_EQ(statusCode(&status), 0) << status;
  for (const char *name : {"broker", "uplinkd", "cobridge", "zonekeeper", "imgkeeper", "supervisor"}) {
    EXPECT_NE(status.find(std::string(name) + ": running (pid " + std::to_string(pidIn(pidFile(name))) + ", loop "),
              std::string::npos)
        << status;
  }
  EXPECT_EQ(countOf(status, "), restarts 0\n"), 6) << status;
  // The state folder is owner-only (but for the broker's group, when run as root).
  struct stat st;
  ASSERT_EQ(stat(dir.file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, getuid() == 0 ? 0010u : 0u) << std::oct << (st.st_mode & 0777);

  // A second start leaves the running programs alone.
  auto again = script("start");
  ASSERT_TRUE(hubtest::waitExit(*again, kWaitMs));
  EXPECT_NE(hubtest::outputOf(*again).find("uplinkd: already running"), std::string::npos);
  EXPECT_EQ(countOf(readFile(log), "start "), 4);
}

TEST_F(InitScript, a_program_that_dies_is_started_again_without_its_stale_socket) {
  auto &run = start();
  ASSERT_TRUE(waitFileHas(log, "start imgkeeper", kWaitMs)) << hubtest::outputOf(*run);
  ASSERT_TRUE(hubtest::waitForSocket(uplinkdSocket, kWaitMs));
  const pid_t first = pidIn(pidFile("uplinkd"));
  ASSERT_GT(first, 0);

  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(hubtest::waitOutput(*run, "uplinkd: ended with status 137", kWaitMs)) << hubtest::outputOf(*run);
  ASSERT_TRUE(waitFileHas(log, "start uplinkd", kWaitMs));
  for (int waited = 0; countOf(readFile(log), "start uplinkd") < 2 && waited < kWaitMs; waited += 20) usleep(20000);

  const std::string text = readFile(log);
  ASSERT_EQ(countOf(text, "start uplinkd"), 2) << text;
  EXPECT_EQ(countOf(text, "socket-left=yes"), 0) << "the killed program's socket is removed first: " << text;
  EXPECT_EQ(countOf(text, "start cobridge"), 1) << "the others run on";
  const pid_t second = pidIn(pidFile("uplinkd"));
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
}

TEST_F(InitScript, a_program_that_keeps_failing_is_started_ever_more_slowly) {
  writeFile(dir.file("cobridge.fails"), "");
  auto &run = start();
  // Only cobridge ends, so every restart line is its own.
  ASSERT_TRUE(hubtest::waitOutput(*run, "s, starting it again in 4s", kWaitMs)) << hubtest::outputOf(*run);
  const std::string out = hubtest::outputOf(*run);
  EXPECT_EQ(countOf(out, "cobridge: ended with status 7 after "), countOf(out, ": ended with status")) << out;
  const size_t one = out.find("s, starting it again in 1s");
  const size_t two = out.find("s, starting it again in 2s");
  const size_t four = out.find("s, starting it again in 4s");
  ASSERT_NE(one, std::string::npos) << out;
  ASSERT_NE(two, std::string::npos) << out;
  EXPECT_LT(one, two);
  EXPECT_LT(two, four);

  std::string status;
  statusCode(&status);
  EXPECT_NE(status.find("zonekeeper: running"), std::string::npos) << "a failing member holds up no other: " << status;
}

TEST_F(InitScript, syslog_output_goes_through_logger_tagged_with_the_program) {
  // A stand-in logger first on PATH: "-t TAG [MESSAGE]", else lines from standard input.
  const std::string syslog = dir.file("syslog");
  writeFile(bin + "/logger",
            "#!/bin/sh\n"
            "tag=$2; shift 2\n"
            "if [ $# -gt 0 ]; then echo \"$tag: $*\" >>\"" +
                syslog +
                "\"; exit 0; fi\n"
                "while IFS= read -r line; do echo \"$tag: $line\" >>\"" +
                syslog + "\"; done\n",
            0755);
  writeFile(dir.file("hub.conf"), readFile(dir.file("hub.conf")) + "HUB_LOG=syslog\n");
  const char *path = getenv("PATH");
  loops.push_back(script("start", {"PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")}));
  ASSERT_TRUE(waitFileHas(log, "start imgkeeper", kWaitMs)) << hubtest::outputOf(*loops.back());
  ASSERT_TRUE(hubtest::waitForSocket(uplinkdSocket, kWaitMs));

  ASSERT_EQ(kill(pidIn(pidFile("uplinkd")), SIGKILL), 0);
  ASSERT_TRUE(waitFileHas(syslog, "uplinkd: uplinkd: ended with status 137", kWaitMs)) << readFile(syslog);
  EXPECT_TRUE(waitFileHas(syslog, "broker: ", kWaitMs)) << "the broker's own lines: " << readFile(syslog);
}

TEST_F(InitScript, stop_ends_every_program_and_loop) {
  auto &run = start();
  ASSERT_TRUE(waitFileHas(log, "start imgkeeper", kWaitMs)) << hubtest::outputOf(*run);
  std::vector<pid_t> pids;
  for (const char *name : {"broker", "uplinkd", "cobridge", "zonekeeper", "imgkeeper"}) {
    pids.push_back(pidIn(pidFile(name)));
    pids.push_back(pidIn(dir.file(std::string("pid/") + name + ".loop")));
  }

  auto stop = script("stop");
  ASSERT_TRUE(hubtest::waitExit(*stop, kWaitMs));
  const std::string out = hubtest::outputOf(*stop);
  EXPECT_NE(out.find("imgkeeper: stopped"), std::string::npos) << out;
  EXPECT_LT(out.find("imgkeeper: stopped"), out.find("broker: stopped")) << "the broker goes last: " << out;
  EXPECT_EQ(out.find("killed"), std::string::npos) << "each ended on SIGTERM: " << out;
  // Ended means gone or, until init reaps it, a zombie.
  for (pid_t pid : pids) {
    ASSERT_GT(pid, 0);
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << "pid " << pid << " still runs: " << stat;
  }
  std::string status;
  EXPECT_EQ(statusCode(&status), 3) << status;
  EXPECT_NE(status.find("uplinkd: not running"), std::string::npos) << status;
  // A hub stopped on purpose is no case for the watchdog.
  auto check = script("watchdog-test");
  ASSERT_TRUE(hubtest::waitExit(*check, kWaitMs));
  EXPECT_EQ(check->status, 0) << hubtest::outputOf(*check);
}

TEST_F(InitScript, a_hung_program_is_killed_and_started_again_the_others_run_on) {
  writeFile(dir.file("hub.conf"),
            readFile(dir.file("hub.conf")) + "HUB_WATCH_PERIOD=1\nHUB_HANG_TIMEOUT=5\nHUB_ANSWER_TIMEOUT=1\n");
  auto &run = start();
  ASSERT_TRUE(waitFileHas(log, "start imgkeeper", kWaitMs)) << hubtest::outputOf(*run);
  ASSERT_TRUE(hubtest::waitForSocket(uplinkdSocket, kWaitMs));
  // Stopped, each looks like a hung program: there, but no progress and no answer.
  const pid_t zonekeeper = pidIn(pidFile("zonekeeper"));
  const pid_t uplinkd = pidIn(pidFile("uplinkd"));
  ASSERT_EQ(kill(zonekeeper, SIGSTOP), 0);
  ASSERT_EQ(kill(uplinkd, SIGSTOP), 0);
  EXPECT_TRUE(hubtest::waitOutput(*run, "zonekeeper: no sign of life for ", kWaitMs)) << hubtest::outputOf(*run);
  EXPECT_TRUE(hubtest::waitOutput(
      *run, "uplinkd: no answer to its alive query within 1s, killed (pid " + std::to_string(uplinkd) + ")", kWaitMs))
      << hubtest::outputOf(*run);
  for (int waited = 0; waited < kWaitMs; waited += 20) {
    const std::string text = readFile(log);
    if (countOf(text, "start zonekeeper") == 2 && countOf(text, "start uplinkd") == 2) break;
    usleep(20000);
  }
  const std::string text = readFile(log);
  EXPECT_EQ(countOf(text, "start zonekeeper"), 2) << text;
  EXPECT_EQ(countOf(text, "start uplinkd"), 2) << text;
  EXPECT_EQ(countOf(text, "start cobridge"), 1) << "the others run on: " << text;
  EXPECT_EQ(countOf(text, "start imgkeeper"), 1) << "the others run on: " << text;

  std::string status;
  EXPECT_EQ(statusCode(&status), 0) << status;
  EXPECT_NE(status.find("zonekeeper: running (pid " + std::to_string(pidIn(pidFile("zonekeeper"))) + ", loop "),
            std::string::npos)
      << status;
  EXPECT_NE(pidIn(pidFile("zonekeeper")), zonekeeper);
  for (const char *name : {"zonekeeper", "uplinkd"}) {
    const size_t line = status.find(std::string(name) + ": running");
    ASSERT_NE(line, std::string::npos) << status;
    EXPECT_NE(status.find("), restarts 1, last exit status 137 at 20", line), std::string::npos) << status;
  }
  EXPECT_NE(status.find("cobridge: running"), std::string::npos) << status;
  auto check = script("watchdog-test");
  ASSERT_TRUE(hubtest::waitExit(*check, kWaitMs));
  EXPECT_EQ(check->status, 0) << "the supervisor runs: " << hubtest::outputOf(*check);
}

TEST_F(InitScript, the_watchdog_daemon_resets_the_hub_once_the_supervisor_stops) {
  if (std::string(HUB_WATCHDOG_DAEMON).empty() || getuid() != 0) {
    GTEST_SKIP() << "needs the watchdog daemon and root";
  }
  // The daemon runs its checks with /bin/sh whatever shell runs the script: the
  // BusyBox run leaves it out.
  const char *shell = getenv("HUB_INIT_SHELL");
  if (shell != nullptr && *shell != '\0') {
    GTEST_SKIP() << "the run with /bin/sh has it";
  }
  writeFile(dir.file("hub.conf"), readFile(dir.file("hub.conf")) + "HUB_WATCH_PERIOD=1\nHUB_ANSWER_TIMEOUT=1\n");
  auto &run = start();
  ASSERT_TRUE(hubtest::waitOutput(*run, "supervisor: started", kWaitMs)) << hubtest::outputOf(*run);
  // The daemon as the hub runs it, but with no device and no action (-q): a failed
  // check and repair show as the shutdown it would do.
  mkdir(dir.file("watchdog.d").c_str(), 0755);
  ASSERT_EQ(symlink(HUB_WATCHDOG_CHECK, dir.file("watchdog.d/thermostat-hub").c_str()), 0);
  mkdir(dir.file("watchdog-log").c_str(), 0755);
  writeFile(dir.file("watchdog.conf"), "test-directory = " + dir.file("watchdog.d") +
                                           "\n"
                                           "interval = 1\n"
                                           "retry-timeout = 0\n"
                                           "log-dir = " +
                                           dir.file("watchdog-log") + "\n");
  hubtest::SpawnOptions opt;
  opt.env = {"HUB_CONF=" + dir.file("hub.conf"), "HUB_INIT_SCRIPT=" HUB_INIT_SCRIPT};
  // Its pid file is /run/watchdog.pid: a /run of its own, so no other daemon (or a
  // stale file whose pid came round again) is in the way.
  mkdir(dir.file("run").c_str(), 0755);
  auto daemon = hubtest::spawnProcess({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                       "mount --bind \"$0\" /run && exec \"$@\"", dir.file("run"), HUB_WATCHDOG_DAEMON,
                                       "-F", "-q", "-v", "-c", dir.file("watchdog.conf")},
                                      opt);
  ASSERT_TRUE(hubtest::waitOutput(*daemon, "thermostat-hub returned 0", kWaitMs)) << hubtest::outputOf(*daemon);
  ASSERT_TRUE(hubtest::waitOutput(*daemon, "still alive after 3 interval", kWaitMs)) << hubtest::outputOf(*daemon);
  EXPECT_EQ(hubtest::outputOf(*daemon).find("Shutdown blocked"), std::string::npos) << hubtest::outputOf(*daemon);

  const pid_t supervisor = pidIn(pidFile("supervisor"));
  ASSERT_GT(supervisor, 0);
  ASSERT_EQ(kill(supervisor, SIGSTOP), 0);
  EXPECT_TRUE(hubtest::waitOutput(*daemon, "Shutdown blocked by --no-action", kWaitMs)) << hubtest::outputOf(*daemon);
  kill(supervisor, SIGCONT);
  hubtest::stopProcess(*daemon);
}

TEST_F(InitScript, start_says_once_each_thing_the_hub_lacks) {
  const char *path = getenv("PATH");
  const std::string inherited = path != nullptr ? path : "/usr/bin:/bin";
  const char *tools[] = {"fw_printenv", "fw_setenv", "fw_setenv2", "tf_card.sh", "debug_esp32.sh"};
  {
    auto &run = start();
    ASSERT_TRUE(hubtest::waitOutput(*run, "imgkeeper: started", kWaitMs)) << hubtest::outputOf(*run);
    const std::string out = hubtest::outputOf(*run);
    EXPECT_EQ(countOf(out, "hub: warning: imgkeeper: no trusted key at " + dir.file("ota-pub.pem") +
                               ": every update package will be refused\n"),
              1)
        << out;
    for (const char *image : {"QRPX305_encrypted.bin", "ncp_hw.gbl"}) {
      EXPECT_EQ(countOf(out, "hub: warning: imgkeeper: no built-in image " + dir.file("back/") + image + ": "), 1)
          << out;
    }
    for (const char *tool : tools) {
      EXPECT_EQ(countOf(out, std::string(": ") + tool + " not found on PATH: "), onPath(inherited, tool) ? 0 : 1)
          << tool << "\n"
          << out;
    }
    auto stop = script("stop");
    ASSERT_TRUE(hubtest::waitExit(*stop, kWaitMs));
  }
  // With all of them: not a word.
  writeFile(dir.file("ota-pub.pem"), "-----BEGIN PUBLIC KEY-----\n");
  mkdir(dir.file("back").c_str(), 0755);
  writeFile(dir.file("back/QRPX305_encrypted.bin"), "mcu");
  writeFile(dir.file("back/ncp_hw.gbl"), "ncp");
  const std::string toolDir = dir.file("tools");
  mkdir(toolDir.c_str(), 0755);
  for (const char *tool : tools) writeFile(toolDir + "/" + tool, "#!/bin/sh\n", 0755);
  writeFile(toolDir + "/reboot", "#!/bin/sh\n", 0755);
  loops.push_back(script("start", {"PATH=" + toolDir + ":" + inherited}));
  ASSERT_TRUE(hubtest::waitOutput(*loops.back(), "imgkeeper: started", kWaitMs)) << hubtest::outputOf(*loops.back());
  EXPECT_EQ(hubtest::outputOf(*loops.back()).find("warning"), std::string::npos) << hubtest::outputOf(*loops.back());
}

// imgkeeper's own line at start, at level 1, for a key that is not there (and for
// built-in images this machine does not have).
TEST(Lacks, imgkeeper_says_at_start_that_it_has_no_trusted_key) {
  hubtest::TempDir dir;
  hubtest::SpawnOptions opt;
  opt.env = {"HUB_OTA_PUBKEY=" + dir.file("none.pem"), "HUB_STATE_DIR=" + dir.file("state"),
             "HUB_BUS_URL=unix:" + dir.file("no-bus.sock"), "HUB_LOG_LEVEL=1"};
  auto imgkeeper = hubtest::spawnProcess({hubtest::programPath("imgkeeper")}, opt);
  EXPECT_TRUE(hubtest::waitOutput(*imgkeeper, " imgkeeper <1> main---", kWaitMs)) << hubtest::outputOf(*imgkeeper);
  EXPECT_TRUE(hubtest::waitOutput(
      *imgkeeper, "--- no trusted key " + dir.file("none.pem") + ": every update package will be refused", kWaitMs))
      << hubtest::outputOf(*imgkeeper);
  for (const char *image : {"/usr/back/QRPX305_encrypted.bin", "/usr/back/ncp_hw.gbl"}) {
    if (access(image, R_OK) != 0) {
      EXPECT_TRUE(hubtest::waitOutput(*imgkeeper, std::string("--- no built-in image ") + image + ": ", kWaitMs))
          << hubtest::outputOf(*imgkeeper);
    }
  }
  hubtest::stopProcess(*imgkeeper);
}

}  // namespace

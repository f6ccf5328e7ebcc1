// uplinkd's command line, start-up checks and line settings, seen from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "linkrig.h"

using namespace linkrig;

namespace {

struct Finished {
  std::unique_ptr<hubtest::Process> p;
  bool exited = false;
};

// Runs uplinkd to its end (it ends by itself only on help or a failed check).
Finished runToEnd(const std::vector<std::string>& args, bool preload = true) {
  std::vector<std::string> argv{hubtest::programPath("uplinkd")};
  argv.insert(argv.end(), args.begin(), args.end());
  hubtest::SpawnOptions opt;
  opt.preloadPty = preload;
  Finished r;
  r.p = hubtest::spawnProcess(argv, opt);
  r.exited = r.p && hubtest::waitExit(*r.p, kWaitMs);
  return r;
}

bool aborted(const Finished& r) { return r.exited && WIFSIGNALED(r.p->status) && WTERMSIG(r.p->status) == SIGABRT; }

struct CheckCase {
  const char* name;
  std::vector<std::string> args;  // "PTY" stands for the pty's slave path
  const char* expression;         // the failed check, quoted in the message
};

class LinkStartupCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LinkStartupCheck, failed_check_aborts_with_its_expression) {
  auto pty = hubtest::openPtyPair();
  ASSERT_TRUE(pty);
  hubtest::TempDir dir;
  std::vector<std::string> args;
  for (std::string a : GetParam().args) {
    if (a == "PTY") a = pty->slavePath;
    if (a == "SOCK") a = dir.file("s");
    args.push_back(a);
  }
  Finished r = runToEnd(args, std::string(GetParam().name) != "pty_without_serial_ioctls");
  EXPECT_TRUE(aborted(r)) << hubtest::outputOf(*r.p);
  EXPECT_NE(hubtest::outputOf(*r.p).find(GetParam().expression), std::string::npos) << hubtest::outputOf(*r.p);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkStartupCheck,
    ::testing::Values(CheckCase{"no_socket", {"-D", "PTY"}, "socketPath || socketAddr"},
                      CheckCase{"no_serial", {"-P", "SOCK"}, "serialPath"},
                      CheckCase{"tcp_without_port", {"-A", "127.0.0.1", "-D", "PTY"}, "colonPtr"},
                      CheckCase{"missing_serial_device", {"-P", "SOCK", "-D", "/nonexistent/tty"}, "serialFd != -1"},
                      // Without the preload a pty refuses TIOCGSERIAL, as a UART without it would.
                      CheckCase{"pty_without_serial_ioctls", {"-P", "SOCK", "-D", "PTY"}, "setSerial("}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

TEST(LinkStartup, help_lists_every_option_and_exits_0) {
  for (const char* flag : {"-h", "--HELP"}) {
    Finished r = runToEnd({flag});
    ASSERT_TRUE(r.exited);
    EXPECT_TRUE(WIFEXITED(r.p->status) && WEXITSTATUS(r.p->status) == 0) << flag;
    std::string out = hubtest::outputOf(*r.p);
    EXPECT_EQ(out.find(hubtest::programPath("uplinkd") + " :\r\n"), 0u) << out;
    EXPECT_NE(out.find(" -P [/path/to/unix/socket]      Set Path of UNIX Domain Socket\r\n"), std::string::npos);
    EXPECT_NE(out.find(" -s [size]                      Set FIFO Size of Serial (Default : 1024)\r\n"), std::string::npos);
    EXPECT_NE(out.find(" -t [1/0]                       Set Timestamp (Default : 0)\r\n"), std::string::npos);
  }
}

TEST(LinkStartup, configuration_is_printed_and_log_names_in_table_order) {
  Rig r;
  ASSERT_TRUE(openMcuPty(r));
  ASSERT_TRUE(startDaemon(r, {"--dLog=rx|tack", "--serialFifoSize", "512"}));
  auto& d = *r.daemon;
  EXPECT_TRUE(hubtest::waitOutput(d, "logEnabled = TACK|RX\r\n", kWaitMs));
  std::string out = hubtest::outputOf(d);
  EXPECT_NE(out.find("socketPath = " + r.sock + "\r\n"), std::string::npos);
  EXPECT_NE(out.find("serialSpeed = 115200\r\n"), std::string::npos);
  EXPECT_NE(out.find("serialParity = N\r\n"), std::string::npos);
  EXPECT_NE(out.find("serialFifoSize = 512\r\n"), std::string::npos);
  EXPECT_NE(out.find("cLogEnabled = 0\r\n"), std::string::npos);
}

TEST(LinkStartup, a_stale_file_at_the_socket_path_is_replaced) {
  Rig r;
  ASSERT_TRUE(openMcuPty(r));
  ASSERT_TRUE(writeFile(r.dir.file("uplinkd"), {1, 2, 3}));
  ASSERT_TRUE(startDaemon(r));
  int c = connectClient(r);
  EXPECT_EQ(askClientId(c), 1);
  close(c);
}

struct LineCase {
  const char* name;
  std::vector<std::string> args;
  speed_t speed;
  tcflag_t size;
  bool parity, odd, twoStop, rtscts;
};

class LinkLineSettings : public ::testing::TestWithParam<LineCase> {};

TEST_P(LinkLineSettings, options_reach_the_terminal) {
  const LineCase& c = GetParam();
  Rig r;
  ASSERT_TRUE(openMcuPty(r));
  ASSERT_TRUE(startDaemon(r, c.args));
  Bytes f;
  ASSERT_TRUE(readFrame(r, &f));  // the hello: the line is configured by now
  termios t;
  ASSERT_EQ(tcgetattr(r.pty->slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), c.speed);
  EXPECT_EQ(cfgetispeed(&t), c.speed);
  // A pty keeps CS8 and clears PARENB whatever it is told; the other bits of
  // the character format stay as set.
  (void)c.size;
  EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
  EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity);
  EXPECT_EQ((t.c_iflag & ISTRIP) != 0, c.parity);
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
  EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkLineSettings,
    ::testing::Values(LineCase{"defaults", {}, B115200, CS8, false, false, false, false},
                      LineCase{"short_speed", {"-B", "9600"}, B9600, CS8, false, false, false, false},
                      LineCase{"long_speed", {"--serialSpeed", "9600"}, B9600, CS8, false, false, false, false},
                      LineCase{"unknown_speed", {"-B", "100"}, B0, CS8, false, false, false, false},
                      LineCase{"seven_bits_even", {"-b", "7", "-p", "e"}, B115200, CS7, true, false, false, false},
                      LineCase{"nine_bits_odd", {"-b", "9", "-p", "O"}, B115200, CS8, true, true, false, false},
                      LineCase{"parity_x_is_none", {"-p", "x"}, B115200, CS8, false, false, false, false},
                      LineCase{"two_stop_bits", {"-s", "2"}, B115200, CS8, false, false, true, false},
                      LineCase{"three_is_one_stop_bit", {"-s", "3"}, B115200, CS8, false, false, false, false},
                      LineCase{"flow_control", {"-f", "1"}, B115200, CS8, false, false, false, true}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

}  // namespace

// uplinkd's command line, start-up checks and line settings, seen from outside:
// checks that abort with the condition's text, help, the configuration print, the
// socket path bound, the serial line settings it applies, and the hello it sends
// first. The one home of these behaviours.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

#include "linkrig.h"

using namespace linkrig;

namespace {

// The status inside p means something only once exited is true. When exited is false, p may be
// null because the program could not be started, so tests look at exited first.
struct Finished {
  std::unique_ptr<hubtest::Process> p;
  bool exited = false;
};

// Runs uplinkd to its end (it ends by itself only on help or a failed check).
Finished runToEnd(const std::vector<std::string> &args, bool preload = true) {
  std::vector<std::string> argv{hubtest::programPath("uplinkd")};
  argv.insert(argv.end(), args.begin(), args.end());
  hubtest::SpawnOptions opt;
  opt.preloadPty = preload;
  Finished r;
  r.p = hubtest::spawnProcess(argv, opt);
  // A failed start and a process still running after kWaitMs both leave exited false.
  r.exited = r.p && hubtest::waitExit(*r.p, kWaitMs);
  return r;
}

// A failed assert calls abort, which ends the process by SIGABRT rather than with an exit status.
// Testing exited first also keeps a null p from being followed.
bool aborted(const Finished &r) { return r.exited && WIFSIGNALED(r.p->status) && WTERMSIG(r.p->status) == SIGABRT; }

// One command line and the check it must trip. The name becomes part of the test's name, so it may
// hold only letters, digits and underscores and must be unique in the suite.
struct CheckCase {
  const char *name;
  std::vector<std::string> args;  // "PTY" stands for the pty's slave path
  const char *expression;         // the failed check, quoted in the message
};

// Starts at the function name and leaves out the source file and line that the C library prints
// ahead of it, so moving a check within main does not break the tests. The expression itself must
// match the daemon's source text, spaces included.
std::string assertion(const std::string &text) { return "main: Assertion `" + text + "' failed."; }

// Shared by the two cases in which the device opens but its line settings cannot be applied.
constexpr const char *kSetSerialCheck =
    "setSerial( serialFd, serialSpeed, serialDataBits, serialParity, serialStopBits, serialFlowCtrl, "
    "serialLowLatency, serialFifoSize) == 0";

class LinkStartupCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LinkStartupCheck, failed_check_aborts_with_its_expression) {
  auto pty = hubtest::openPtyPair();
  ASSERT_TRUE(pty);
  hubtest::TempDir dir;
  std::vector<std::string> args;
  // Each argument is taken by copy because the parameter is const and its placeholders can be
  // filled in only now, when the pty and the folder exist. The folder "missing" is not created,
  // which is what makes the NODIR path impossible to bind.
  for (std::string a : GetParam().args) {
    if (a == "PTY") a = pty->slavePath;
    if (a == "SOCK") a = dir.file("s");
    if (a == "NODIR") a = dir.file("missing/sock");
    args.push_back(a);
  }
  // The case name also selects the run without the preload; renaming that case here or in the
  // table alone would turn the preload back on for it.
  Finished r = runToEnd(args, std::string(GetParam().name) != "pty_without_serial_ioctls");
  EXPECT_TRUE(aborted(r)) << hubtest::outputOf(*r.p);
  EXPECT_NE(hubtest::outputOf(*r.p).find(assertion(GetParam().expression)), std::string::npos)
      << hubtest::outputOf(*r.p);
}

// Each row satisfies the checks that come before the one it targets, since the first failure ends
// the program. For example, /dev/null can be opened, so that row gets past "serialFd != -1" and
// fails in setSerial because it is no terminal, while /nonexistent/tty already fails at the open.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkStartupCheck,
    ::testing::Values(CheckCase{"no_socket", {"-D", "PTY"}, "socketPath || socketAddr"},
                      CheckCase{"no_serial", {"-P", "SOCK"}, "serialPath"},
                      CheckCase{"tcp_without_port", {"-A", "127.0.0.1", "-D", "PTY"}, "colonPtr"},
                      CheckCase{"unbindable_unix_path",
                                {"-P", "NODIR", "-D", "PTY"},
                                "bind(unixFd, (struct sockaddr* ) sockaddrUn, sizeof(struct sockaddr_un)) == 0"},
                      CheckCase{"missing_serial_device", {"-P", "SOCK", "-D", "/nonexistent/tty"}, "serialFd != -1"},
                      CheckCase{"not_a_serial_device", {"-P", "SOCK", "-D", "/dev/null"}, kSetSerialCheck},
                      // Without the preload a pty refuses TIOCGSERIAL, as a UART without it would.
                      CheckCase{"pty_without_serial_ioctls", {"-P", "SOCK", "-D", "PTY"}, kSetSerialCheck}),
    [](const ::testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

TEST(LinkStartup, checks_before_config_print_leave_nothing_printed) {
  // No socket option is given, so the check on socketPath and socketAddr fails. Its message names
  // socketPath as well, which is why the search below includes the equals sign used by the
  // configuration print.
  Finished r = runToEnd({"-D", "/dev/null"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(hubtest::outputOf(*r.p).find("socketPath ="), std::string::npos);
}

TEST(LinkStartup, help_lists_every_option_and_exits_0_before_checks) {
  const std::string listing =
      " -P [/path/to/unix/socket]      Set Path of UNIX Domain Socket\r\n"
      " -A [addr.to.tcp.socket:port]   Set Addr of TCP Socket\r\n"
      " -D [path]                      Set Path of Serial\r\n"
      " -B [speed]                     Set Speed of Serial (Default : 115200)\r\n"
      " -b [dataBits]                  Set DataBits of Serial (Default : 8)\r\n"
      " -p [o/e/n]                     Set Parity of Serial (Default : N)\r\n"
      " -s [1/2]                       Set StopBits of Serial (Default : 1)\r\n"
      " -f [1/0]                       Set FlowCtrl of Serial (Default : 0)\r\n"
      " -l [1/0]                       Set Low Latency of Serial (Default : 0)\r\n"
      " -s [size]                      Set FIFO Size of Serial (Default : 1024)\r\n"
      " -c [1/0]                       Set Client Log (Default : 0)\r\n"
      " -t [1/0]                       Set Timestamp (Default : 0)\r\n";
  // The flag stands alone, without socket or serial path. Had the checks run first, the program
  // would have aborted instead of exiting with 0.
  for (const char *flag : {"-h", "--HELP", "--help"}) {
    SCOPED_TRACE(flag);
    Finished r = runToEnd({flag});
    ASSERT_TRUE(r.exited);
    EXPECT_TRUE(WIFEXITED(r.p->status) && WEXITSTATUS(r.p->status) == 0);
    // The whole output is compared, so an added, missing or reordered option line fails here and
    // the listing has to change with it.
    EXPECT_EQ(hubtest::outputOf(*r.p), hubtest::programPath("uplinkd") + " :\r\n" + listing);
  }
}

TEST(LinkStartup, socket_path_longer_than_address_field_is_refused) {
  hubtest::TempDir dir;
  // The path field of a UNIX socket address holds 108 bytes on Linux. The file name alone fills
  // it, so the path is too long however short the temporary folder's name is.
  Finished r = runToEnd({"-P", dir.path + "/" + std::string(108, 's'), "-D", "/dev/null"});
  ASSERT_TRUE(r.exited);
  EXPECT_TRUE(WIFEXITED(r.p->status) && WEXITSTATUS(r.p->status) != 0);
  EXPECT_NE(hubtest::outputOf(*r.p).find("socket path too long"), std::string::npos) << hubtest::outputOf(*r.p);
}

// The values cover text, an empty port, trailing letters, a negative number and both edges of the
// range, 0 and 65536. The empty one still has its colon, so it gets past the check that
// "tcp_without_port" trips and must be refused as a number.
TEST(LinkStartup, tcp_port_that_is_not_1_to_65535_is_refused_with_status_1) {
  for (const char *port : {"abc", "99999", "0", "", "80x", "-5", "65536"}) {
    Finished r = runToEnd({"-A", std::string("127.0.0.1:") + port, "-D", "/dev/null"});
    ASSERT_TRUE(r.exited);
    std::string out = hubtest::outputOf(*r.p);
    EXPECT_TRUE(WIFEXITED(r.p->status) && WEXITSTATUS(r.p->status) == 1) << port << ": " << out;
    EXPECT_NE(out.find(std::string("bad TCP port (a number from 1 to 65535): ") + port), std::string::npos) << out;
  }
}

TEST(LinkStartup, configuration_is_printed_whole_and_log_names_in_table_order) {
  Rig r;
  ASSERT_TRUE(openMcuPty(r));
  // The names are given in lower case with rx first, yet TACK|RX is expected: case does not
  // matter, and the print follows the daemon's own order. The client log and the FIFO size differ
  // from their defaults of 0 and 1024, so the print must show the values in use.
  ASSERT_TRUE(startDaemon(r, {"--dLog=rx|tack", "-c", "1", "--serialFifoSize", "512"}));
  auto &d = *r.daemon;
  // This is the last line of the print, so once it is there the comparison below sees the whole
  // block.
  EXPECT_TRUE(hubtest::waitOutput(d, "logEnabled = TACK|RX\r\n", kWaitMs));
  const std::string expected = "socketPath = " + r.sock + "\r\nsocketAddr = 127.0.0.1:" + std::to_string(r.tcpPort) +
                               "\r\nserialPath = " + r.serialPath +
                               "\r\nserialSpeed = 115200\r\nserialDataBits = 8\r\nserialParity = N\r\n"
                               "serialStopBits = 1\r\nserialFlowCtrl = 0\r\nserialLowLatency = 0\r\n"
                               "serialFifoSize = 512\r\ncLogEnabled = 1\r\ntimestampEnabled = 0\r\n"
                               "logEnabled = TACK|RX\r\n";
  // Comparing from position 0 allows later output but nothing ahead of the configuration.
  EXPECT_EQ(hubtest::outputOf(d).substr(0, expected.size()), expected);
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkStartup, first_bytes_on_the_line_are_the_hello) {
  Rig r;
  ASSERT_TRUE(openMcuPty(r));
  ASSERT_TRUE(startDaemon(r));
  // Read raw rather than through readFrame, which discards bytes before an 0xAA and would hide
  // stray ones. The length is 7 because the third byte is 1 and a data frame adds 6.
  std::vector<uint8_t> hello(7);
  ASSERT_TRUE(hubtest::readExact(r.pty->master, hello.data(), hello.size(), kWaitMs));
  EXPECT_EQ(hubtest::toHex(hello), "AA 00 01 00 01 DB 4B");
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkStartup, hung_up_line_is_dropped_not_spun_on) {
  Rig r;
  ASSERT_TRUE(openMcuPty(r));
  ASSERT_TRUE(startDaemon(r));
  // The sockets come up before the line is opened: hang up only once the loop serves.
  int c = connectClient(r);
  ASSERT_EQ(askClientId(c), 1);
  close(r.pty->master);
  // The number is no longer ours once closed and the system may hand it out again, so the pair
  // must not keep it.
  r.pty->master = -1;
  EXPECT_TRUE(hubtest::waitOutput(*r.daemon, "Serial line hung up: no longer read\r\n", kWaitMs));
  close(c);
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkStartup, tcp_and_unix_clients_are_served_together) {
  Rig r;
  ASSERT_TRUE(openMcuPty(r));
  ASSERT_TRUE(startDaemon(r));
  int tcp = connectClient(r, true);
  int unixClient = connectClient(r);
  ASSERT_GE(tcp, 0);
  ASSERT_GE(unixClient, 0);
  // Both sockets draw from one numbering: the TCP client connected first and holds 1, the UNIX
  // client follows with 2.
  EXPECT_EQ(askClientId(tcp), 1);
  EXPECT_EQ(askClientId(unixClient), 2);
  close(tcp);
  close(unixClient);
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkStartup, a_stale_file_at_the_socket_path_is_replaced) {
  Rig r;
  ASSERT_TRUE(openMcuPty(r));
  // The name has to be the one startDaemon uses for its socket, or nothing would be in the way.
  // Binding a UNIX socket fails when the path exists, so the daemon can come up only if it removes
  // this file first.
  ASSERT_TRUE(writeFile(r.dir.file("uplinkd"), {1, 2, 3}));
  ASSERT_TRUE(startDaemon(r));
  struct stat st {};
  ASSERT_EQ(stat(r.dir.file("uplinkd").c_str(), &st), 0);
  // The file type shows that the plain file is gone, and the id query below shows that the new
  // socket is served.
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  int c = connectClient(r);
  EXPECT_EQ(askClientId(c), 1);
  close(c);
}

// Options added to the usual command line and the settings expected from them. The four flags are
// filled by position in the table, so their order here matters.
struct LineCase {
  const char *name;
  std::vector<std::string> args;
  speed_t speed;
  tcflag_t size;
  bool parity, odd, twoStop, rtscts;
};

// Holds no state; it ties LineCase to the parameterised test, which builds a new rig for each row.
class LinkLineSettings : public ::testing::TestWithParam<LineCase> {};

TEST_P(LinkLineSettings, options_reach_the_terminal) {
  const LineCase &c = GetParam();
  Rig r;
  ASSERT_TRUE(openMcuPty(r));
  ASSERT_TRUE(startDaemon(r, c.args));
  Bytes f;
  ASSERT_TRUE(readFrame(r, &f));  // the hello: the line is configured by now
  termios t;
  // The test's own slave descriptor refers to the same terminal the daemon opened, so the daemon's
  // settings can be read through it.
  ASSERT_EQ(tcgetattr(r.pty->slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), c.speed);
  EXPECT_EQ(cfgetispeed(&t), c.speed);
  // A pty keeps CS8 and clears PARENB whatever it is told; the other bits of
  // the character format stay as set.
  (void)c.size;
  EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
  // These two input flags stand in for PARENB, which a pty does not keep: both are expected with
  // even or odd parity and neither without.
  EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity);
  EXPECT_EQ((t.c_iflag & ISTRIP) != 0, c.parity);
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
  EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
  // Raw mode: no line editing, echo or signal characters, and no output processing below, so frame
  // bytes of any value pass unchanged.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  // With both values at 0 a read returns at once with whatever is there, even nothing, so the
  // daemon cannot block on the line.
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

// Several rows pin down what happens to values outside the known ones: speed 100 becomes B0,
// parity x means none, and 3 stop bits mean one. The parity letter is accepted in either case, as
// "e" and "O" show. The last row combines options to show that setting one does not undo another.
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
                      LineCase{"flow_control", {"-f", "1"}, B115200, CS8, false, false, false, true},
                      LineCase{"all_at_once",
                               {"-B", "9600", "-b", "7", "-p", "e", "-s", "2", "-f", "1"},
                               B9600,
                               CS7,
                               true,
                               false,
                               true,
                               true}),
    [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

}  // namespace

// The daemon as a process: start-up checks that abort with the condition's text,
// help, the configuration print, the socket path bound, the serial line settings
// it applies, and the hello it sends first.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

#include "testsupport.h"

namespace {

using namespace hubtest;

// Upper limit handed to the waits for exit, socket, output and answers; generous, so that a slow
// machine does not fail a test.
constexpr int kWaitMs = 10000;

// The program's path goes in front as the first argument. With `preload` on, a pseudo-terminal
// gets through the daemon's serial set-up; with it off the set-up is refused, which
// pty_without_serial_ioctls_is_refused relies on.
std::unique_ptr<Process> start(std::vector<std::string> args, bool preload = true) {
  args.insert(args.begin(), programPath("uplinkd"));
  SpawnOptions opt;
  opt.preloadPty = preload;
  return spawnProcess(args, opt);
}

// Runs to its end; returns the output.
std::string finish(Process &p) {
  EXPECT_TRUE(waitExit(p, kWaitMs));
  return outputOf(p);
}

// The condition is searched for character by character, odd spacing included, so rewording or
// reformatting a start-up check in the daemon means changing the matching row here as well.
std::string assertion(const std::string &text) { return "main: Assertion `" + text + "' failed."; }

struct AbortCase {
  const char *name;
  std::vector<std::string> args;
  std::string condition;
};

// Each row supplies just enough to pass the earlier checks and fail the one it names. The last
// three get as far as real resources: a socket path in a missing directory, a device that does not
// exist, and /dev/null, which opens but is no serial line.
TEST(ProcessTest, failed_start_up_checks_abort_with_their_condition) {
  TempDir dir;
  const AbortCase rows[] = {
      {"no socket", {"-D", "/dev/null"}, "socketPath || socketAddr"},
      {"no serial", {"-P", dir.file("sock")}, "serialPath"},
      {"tcp without port", {"-A", "127.0.0.1", "-D", "/dev/null"}, "colonPtr"},
      {"unbindable unix path", {"-P", dir.file("missing/sock"), "-D", "/dev/null"},
       "bind(unixFd, (struct sockaddr* ) sockaddrUn, sizeof(struct sockaddr_un)) == 0"},
      {"missing serial device", {"-P", dir.file("sock"), "-D", dir.file("tty")}, "serialFd != -1"},
      {"not a serial device", {"-P", dir.file("sock"), "-D", "/dev/null"},
       "setSerial( serialFd, serialSpeed, serialDataBits, serialParity, serialStopBits, serialFlowCtrl, "
       "serialLowLatency, serialFifoSize) == 0"},
  };
  for (const AbortCase &row : rows) {
    SCOPED_TRACE(row.name);
    auto p = start(row.args);
    // Has to come before the status is looked at, because finish() waits for the process to end.
    std::string out = finish(*p);
    EXPECT_TRUE(WIFSIGNALED(p->status) && WTERMSIG(p->status) == SIGABRT);
    EXPECT_NE(out.find(assertion(row.condition)), std::string::npos) << out;
  }
}

// Without a socket option the daemon aborts before it prints its configuration, so the order of
// check and print is fixed by this test.
TEST(ProcessTest, checks_before_config_print_leave_nothing_printed) {
  auto p = start({"-D", "/dev/null"});
  EXPECT_EQ(finish(*p).find("socketPath ="), std::string::npos);
}

TEST(ProcessTest, pty_without_serial_ioctls_is_refused) {
  TempDir dir;
  auto pty = openPtyPair();
  ASSERT_TRUE(pty);
  // The arguments are otherwise complete and the device opens; only the missing preload makes the
  // set-up fail.
  auto p = start({"-P", dir.file("sock"), "-D", pty->slavePath}, false);
  EXPECT_NE(finish(*p).find(assertion("setSerial( serialFd, serialSpeed, serialDataBits, serialParity, "
                                      "serialStopBits, serialFlowCtrl, serialLowLatency, serialFifoSize) == 0")),
            std::string::npos);
}

TEST(ProcessTest, help_lists_options_and_exits_zero_before_checks) {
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
  // No socket or serial device is given, which would abort a normal start, so exit status 0 proves
  // that help is handled first. The output is compared whole, down to the line ends, so an added
  // option needs a new line in the listing.
  for (const char *help : {"-h", "--HELP", "--help"}) {
    SCOPED_TRACE(help);
    auto p = start({help});
    std::string out = finish(*p);
    EXPECT_TRUE(WIFEXITED(p->status) && WEXITSTATUS(p->status) == 0);
    EXPECT_EQ(out, programPath("uplinkd") + " :\r\n" + listing);
  }
}

TEST(ProcessTest, socket_path_longer_than_address_field_is_refused) {
  TempDir dir;
  // Linux leaves 108 bytes for a Unix socket path, terminator included. The file name alone has
  // 108 characters, so the path is too long wherever the temporary directory lies.
  std::string path = dir.path + "/" + std::string(108, 's');
  auto p = start({"-P", path, "-D", "/dev/null"});
  std::string out = finish(*p);
  // A normal exit with a message, unlike the assertion aborts above.
  EXPECT_TRUE(WIFEXITED(p->status) && WEXITSTATUS(p->status) != 0);
  EXPECT_NE(out.find("socket path too long"), std::string::npos) << out;
}

TEST(ProcessTest, tcp_port_that_is_not_1_to_65535_is_refused_with_status_1) {
  // 0 and 65536 lie just outside the range on either side, and 80x shows that digits followed by
  // other characters are refused rather than cut short. A bad port ends with status 1, while an
  // address without a colon aborts.
  for (const char *port : {"abc", "99999", "0", "", "80x", "-5", "65536"}) {
    auto p = start({"-A", std::string("127.0.0.1:") + port, "-D", "/dev/null"});
    std::string out = finish(*p);
    EXPECT_TRUE(WIFEXITED(p->status) && WEXITSTATUS(p->status) == 1) << port << ": " << out;
    EXPECT_NE(out.find(std::string("bad TCP port (a number from 1 to 65535): ") + port), std::string::npos) << out;
  }
}

class RunningDaemon : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need it. The pseudo-terminal is opened first since its
  // slave path is one of the daemon's arguments; waiting for the socket means that a client can
  // connect as soon as run() is done.
  void run(std::vector<std::string> extra) {
    pty = openPtyPair();
    ASSERT_TRUE(pty);
    std::vector<std::string> args = {"-P", dir.file("sock"), "-D", pty->slavePath};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon = start(args);
    ASSERT_TRUE(waitForSocket(dir.file("sock"), kWaitMs)) << outputOf(*daemon);
  }
  void TearDown() override {
    // `daemon` is still null when run() failed before the start. The process is stopped before its
    // output is searched for sanitizer reports, so that those written at exit are included.
    if (daemon) {
      stopProcess(*daemon);
      EXPECT_TRUE(sanitizerClean(*daemon)) << outputOf(*daemon);
    }
  }
  // Members are destroyed in reverse order: the process first, then the pseudo-terminal, then the
  // directory that holds its socket. Keep the directory first and the process last.
  TempDir dir;
  std::unique_ptr<PtyPair> pty;
  std::unique_ptr<Process> daemon;
};

TEST_F(RunningDaemon, first_bytes_on_the_line_are_the_hello) {
  run({});
  std::vector<uint8_t> hello(7);
  // The hello is read from the master end, so this covers the whole way from start-up through the
  // serial set-up to the line.
  ASSERT_TRUE(readExact(pty->master, hello.data(), hello.size(), kWaitMs));
  EXPECT_EQ(hubtest::toHex(hello), "AA 00 01 00 01 DB 4B");
}

TEST_F(RunningDaemon, config_print_ends_with_log_types_in_table_order) {
  // The types are given as rx|tack but printed as TACK|RX: names are accepted in lower case, and
  // the print does not follow the order on the command line.
  run({"--dLog=rx|tack", "-c", "1"});
  ASSERT_TRUE(waitOutput(*daemon, "logEnabled", kWaitMs));
  std::string out = outputOf(*daemon);
  const std::string expected = "socketPath = " + dir.file("sock") + "\r\nsocketAddr = (null)\r\nserialPath = " +
                               pty->slavePath +
                               "\r\nserialSpeed = 115200\r\nserialDataBits = 8\r\nserialParity = N\r\n"
                               "serialStopBits = 1\r\nserialFlowCtrl = 0\r\nserialLowLatency = 0\r\n"
                               "serialFifoSize = 1024\r\ncLogEnabled = 1\r\ntimestampEnabled = 0\r\n"
                               "logEnabled = TACK|RX\r\n";
  // Only the beginning is compared, because the running daemon may log more after its
  // configuration.
  EXPECT_EQ(out.substr(0, expected.size()), expected);
}

TEST_F(RunningDaemon, stale_socket_file_is_replaced) {
  { std::ofstream(dir.file("sock")) << "stale"; }
  // The plain file must be in place before the start. A bind to an existing path fails, so the
  // daemon has to remove the file first.
  run({});
  struct stat st {};
  ASSERT_EQ(stat(dir.file("sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(RunningDaemon, line_settings_reach_the_terminal) {
  // Each value differs from the default shown in the configuration print, so no check below can
  // pass on settings that were never applied.
  run({"-B", "9600", "-b", "7", "-p", "e", "-s", "2", "-f", "1"});
  std::vector<uint8_t> hello(7);
  ASSERT_TRUE(readExact(pty->master, hello.data(), hello.size(), kWaitMs));  // set up by now
  termios tio{};
  // Read through the test's own slave descriptor; terminal settings belong to the device, not to
  // the descriptor that set them.
  ASSERT_EQ(tcgetattr(pty->slave, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  // A pseudo-terminal keeps eight bits without parity whatever it is told; the
  // input checks that come with even parity still show.
  EXPECT_TRUE(tio.c_iflag & INPCK);
  EXPECT_TRUE(tio.c_iflag & ISTRIP);
  EXPECT_TRUE(tio.c_cflag & CSTOPB);
  EXPECT_TRUE(tio.c_cflag & CRTSCTS);
  EXPECT_FALSE(tio.c_lflag & ICANON);
  EXPECT_FALSE(tio.c_oflag & OPOST);
}

TEST_F(RunningDaemon, hung_up_line_is_dropped_not_spun_on) {
  run({});
  // Closing the master is what a hang-up looks like to the slave side. The -1 afterwards marks the
  // descriptor as gone.
  close(pty->master);
  pty->master = -1;
  EXPECT_TRUE(waitOutput(*daemon, "Serial line hung up: no longer read\r\n", kWaitMs));
  // Losing the line must not end the process.
  EXPECT_TRUE(isRunning(*daemon));
}

TEST_F(RunningDaemon, tcp_and_unix_clients_are_served_together) {
  int port = freeTcpPort();
  run({"-A", "127.0.0.1:" + std::to_string(port)});
  // Both clients are connected before either asks, so they hold their places at the same time. The
  // second byte of the answer tells them apart: 01 for the TCP client, which connected first, and
  // 02 for the Unix one.
  int tcp = connectTcp(port);
  int unixClient = connectUnix(dir.file("sock"));
  ASSERT_GE(tcp, 0);
  ASSERT_GE(unixClient, 0);
  std::vector<uint8_t> answer;
  ASSERT_TRUE(sendMessage(tcp, {0x01}));
  ASSERT_TRUE(recvMessage(tcp, &answer, kWaitMs));
  EXPECT_EQ(hubtest::toHex(answer), "01 01");
  ASSERT_TRUE(sendMessage(unixClient, {0x01}));
  ASSERT_TRUE(recvMessage(unixClient, &answer, kWaitMs));
  EXPECT_EQ(hubtest::toHex(answer), "01 02");
  close(tcp);
  close(unixClient);
}

}  // namespace

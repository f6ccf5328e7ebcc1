// The clients against the real uplinkd, which runs on the pseudo-terminal of
// the MCU simulator (with the serial ioctl preload library).
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// In milliseconds, 20 s. It stays above kLinkWaitUs (15 s), so an upver that gives up on the link
// still ends by itself, with its own status, before the test stops it.
constexpr int kWaitMs = 20000;
// upver's wait for liveness where the test only needs the link up: generous,
// so a loaded 2-core machine does not turn a slow link restart into a failure.
constexpr const char *kLinkWaitUs = "15000000";

// Owns the processes and files of one test. Members are destroyed in reverse order, so dir,
// declared first, outlives the processes that use the socket and files in it. A rig has either mcu
// or deadLine; the other stays null.
struct Rig {
  hubtest::TempDir dir;
  std::string socketPath;
  int tcpPort = -1;
  std::string receivedPath;
  std::unique_ptr<hubtest::Process> mcu;
  std::unique_ptr<hubtest::PtyPair> deadLine;  // a terminal nobody answers on
  std::unique_ptr<hubtest::Process> daemon;

  // The daemon stops before the simulator, so its terminal does not vanish while it still runs.
  // The sanitizer check follows the stop because leak reports are only written at exit; a report
  // fails the test even when its own checks passed.
  ~Rig() {
    if (daemon) {
      hubtest::stopProcess(*daemon);
      EXPECT_TRUE(hubtest::sanitizerClean(*daemon)) << hubtest::outputOf(*daemon);
    }
    if (mcu) {
      hubtest::stopProcess(*mcu);
    }
    // This comes last so that a failed sanitizer check above also prints both logs.
    if (::testing::Test::HasFailure()) {
      std::cerr << "--- uplinkd\n"
                << (daemon ? hubtest::outputOf(*daemon) : "") << "--- mcusim\n"
                << (mcu ? hubtest::outputOf(*mcu) : "");
    }
  }
};

std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True once the socket shows up in time. That says nothing about an MCU on the line, which is why
// startDeadRig can use it as well.
bool startDaemon(Rig &rig, const std::string &serialPath) {
  rig.socketPath = rig.dir.file("uplinkd");
  rig.tcpPort = hubtest::freeTcpPort();
  hubtest::SpawnOptions options;
  options.preloadPty = true;
  rig.daemon = hubtest::spawnProcess({hubtest::programPath("uplinkd"), "-P", rig.socketPath, "-A",
                                      "127.0.0.1:" + std::to_string(rig.tcpPort), "-D", serialPath},
                                     options);
  return rig.daemon && hubtest::waitForSocket(rig.socketPath, kWaitMs);
}

// The simulated MCU with the given options, and uplinkd on its terminal.
std::unique_ptr<Rig> startRig(const std::vector<std::string> &mcuOptions = {}) {
  auto rig = std::make_unique<Rig>();
  rig->receivedPath = rig->dir.file("received.bin");
  std::string ptyFile = rig->dir.file("pty");
  std::vector<std::string> argv = {hubtest::programPath("mcusim"), "-L", ptyFile, "-o", rig->receivedPath};
  argv.insert(argv.end(), mcuOptions.begin(), mcuOptions.end());
  rig->mcu = hubtest::spawnProcess(argv);
  // The pty line must show before ptyFile is read, because the file is read just once.
  if (!rig->mcu || !hubtest::waitOutput(*rig->mcu, "mcusim: pty ", kWaitMs)) {
    return nullptr;
  }
  std::string ptyPath = readText(ptyFile);
  // A trailing newline would become part of the path given to -D. An empty file leaves an empty
  // path, which fails the rig below.
  while (!ptyPath.empty() && ptyPath.back() == '\n') {
    ptyPath.pop_back();
  }
  if (ptyPath.empty() || !startDaemon(*rig, ptyPath)) {
    return nullptr;
  }
  // The daemon resets the MCU into its bootloader only once it knows the
  // MCU's version from its hello: wait for the link as the update manager does.
  auto ver = hubtest::spawnProcess({hubtest::programPath("upver"), "-P", rig->socketPath, "-t", kLinkWaitUs});
  // status is read only after waitExit has succeeded, and the exit code only after a normal exit;
  // a signal, a timeout or a nonzero status all mean that the link is not up.
  if (!hubtest::waitExit(*ver, kWaitMs) || !WIFEXITED(ver->status) || WEXITSTATUS(ver->status) != 0) {
    return nullptr;
  }
  return rig;
}

// uplinkd on a terminal where no MCU ever answers.
std::unique_ptr<Rig> startDeadRig() {
  // Unlike startRig this does not run upver first: the link never comes up here, so that wait
  // could only fail.
  auto rig = std::make_unique<Rig>();
  rig->deadLine = hubtest::openPtyPair();
  if (!rig->deadLine || !startDaemon(*rig, rig->deadLine->slavePath)) {
    return nullptr;
  }
  return rig;
}

struct ClientRun {
  int exitStatus;  // as the shell sees it; -1 when it did not end by itself
  std::string output;
};

std::unique_ptr<hubtest::Process> startClient(const Rig &rig, const std::string &program,
                                              const std::vector<std::string> &options) {
  std::vector<std::string> argv = {hubtest::programPath(program), "-P", rig.socketPath};
  argv.insert(argv.end(), options.begin(), options.end());
  return hubtest::spawnProcess(argv);
}

ClientRun finish(hubtest::Process &client) {
  // WEXITSTATUS yields 0 to 255, so -1 cannot be confused with a status the client returned.
  ClientRun run{-1, {}};
  if (hubtest::waitExit(client, kWaitMs) && WIFEXITED(client.status)) {
    run.exitStatus = WEXITSTATUS(client.status);
  } else {
    // A client that hangs is stopped before its output is collected, so it does not run on beside
    // the next one and the caller still gets what it printed.
    hubtest::stopProcess(client);
  }
  run.output = hubtest::outputOf(client);
  return run;
}

ClientRun runClient(const Rig &rig, const std::string &program, const std::vector<std::string> &options) {
  auto client = startClient(rig, program, options);
  return finish(*client);
}

std::string writeImage(const Rig &rig, size_t size) {
  std::string image(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Without i / 256 the pattern would repeat every 256 bytes, and blocks 1 and 3 of 128 bytes
    // would be equal, hiding a swapped or repeated block. With it byte 0 is 0 and byte 256 is
    // (1792 + 1) & 0xFF = 1.
    image[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  }
  std::string path = rig.dir.file("image.bin");
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // client opens it. A second call on the same rig overwrites the image.
  std::ofstream(path, std::ios::binary) << image;
  return path;
}

// The bootloader stores whole blocks: the image, then 0xFF up to 128 bytes.
std::string asReceived(const std::string &image) {
  std::string blocks = image;
  // The outer % 128 keeps a whole number of blocks unpadded. 300 bytes leave 44 in the last block
  // and get 84 more, 384 in all; 1000 bytes get 24, making 1024.
  blocks.append((128 - image.size() % 128) % 128, '\xFF');
  return blocks;
}

// The reply holds the version backwards: b5 and b4 are the first two numbers, b2 the last, and b3
// picks what stands between. In these tests b3 is 3 for a dot, 2 for rc, 1 for b and 0 for a, so
// 07 02 00 03 reads 3.0rc7.
struct VersionCase {
  const char *reply;  // b2..b5
  const char *line;
};

TEST(McuClientsDaemon, upver_prints_the_mcu_version) {
  const VersionCase cases[] = {
      {"05030201", "1.2.5\r\n"},
      {"07020003", "3.0rc7\r\n"},
      {"00000402", "2.4a0\r\n"},
  };
  for (const VersionCase &c : cases) {
    auto rig = startRig({"-V", c.reply});
    ASSERT_TRUE(rig);
    ClientRun run = runClient(*rig, "upver", {"-t", kLinkWaitUs});
    EXPECT_EQ(run.exitStatus, 0) << c.line;
    EXPECT_EQ(run.output, c.line);
  }
}

TEST(McuClientsDaemon, upver_ignores_unsolicited_mcu_reports) {
  // Reports to every client, 21 01 and a 20 81 look-alike, every 10 ms.
  auto rig = startRig({"-u", "10:0:2101", "-u", "10:0:2081050302", "-V", "09010402"});
  ASSERT_TRUE(rig);
  ClientRun run = runClient(*rig, "upver", {"-t", kLinkWaitUs});
  EXPECT_EQ(run.exitStatus, 0);
  // The version set with -V differs from the simulator's usual 1.2.5, and the look-alike carries
  // 05 03 02, so a version taken from the wrong message cannot pass.
  EXPECT_EQ(run.output, "2.4b9\r\n");
}

TEST(McuClientsDaemon, clients_speak_the_same_over_tcp) {
  auto rig = startRig();
  ASSERT_TRUE(rig);
  std::string address = "127.0.0.1:" + std::to_string(rig->tcpPort);
  // Spawned directly, because startClient would add -P and the Unix socket. The link is already up
  // from startRig, which used that socket.
  auto ver = hubtest::spawnProcess({hubtest::programPath("upver"), "-A", address, "-t", kLinkWaitUs});
  ClientRun version = finish(*ver);
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.output, "1.2.5\r\n");
  auto cmd = hubtest::spawnProcess({hubtest::programPath("upcmd"), "-A", address, "-i", "21 6f 6b", "-O", "1"});
  ClientRun command = finish(*cmd);
  // An answered upcmd ends with 1, not 0; the timeouts further down end with 255.
  EXPECT_EQ(command.exitStatus, 1);
  EXPECT_EQ(command.output, "21 : ok\r\n");
}

struct CommandCase {
  std::vector<std::string> options;
  int exitStatus;
  const char *line;
};

// Without -O 1 the reply is printed as hex with a space after each byte; with it, the first byte
// is hex and the rest raw. With -I 1 the input after the first byte is text, so " 22 23" goes out
// as 20 32 32 20 32 33. The last case times out after 1 s because the MCU answers 30 while -o
// waits for 30 01.
TEST(McuClientsDaemon, upcmd_prints_the_mcu_reply) {
  auto rig = startRig({"-r", "30=30", "-r", "31=314F4B"});
  ASSERT_TRUE(rig);
  const CommandCase cases[] = {
      {{"-i", "20 80"}, 1, "20 80 05 03 02 01 \r\n"},
      {{"-i", "20 80", "-o", "20", "-O", "1"}, 1, "20 : \x80\x05\x03\x02\x01\r\n"},
      {{"-i", "21 68 75 62", "-O", "1"}, 1, "21 : hub\r\n"},
      {{"-i", "face"}, 1, "CE \r\n"},
      {{"-i", "21 22 23", "-I", "1"}, 1, "21 20 32 32 20 32 33 \r\n"},
      {{"-i", "31", "-O", "1"}, 1, "31 : OK\r\n"},
      {{"-i", "30", "-o", "30 01", "-t", "1000000"}, 255, "timeout ... \r\n"},
  };
  for (const CommandCase &c : cases) {
    ClientRun run = runClient(*rig, "upcmd", c.options);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << c.line;
    EXPECT_EQ(run.output, c.line);
  }
}

TEST(McuClientsDaemon, clients_time_out_while_the_mcu_is_never_alive) {
  auto rig = startDeadRig();
  ASSERT_TRUE(rig);
  ClientRun cmd = runClient(*rig, "upcmd", {"-i", "20 80", "-t", "1000000"});
  EXPECT_EQ(cmd.exitStatus, 255);
  EXPECT_EQ(cmd.output, "timeout ... \r\n");
  // The values are microseconds. Even 0 has to end as a timeout, not as a wait without end.
  for (const char *timeoutUs : {"0", "1", "100000"}) {
    ClientRun ver = runClient(*rig, "upver", {"-t", timeoutUs});
    EXPECT_EQ(ver.exitStatus, 255) << "-t " << timeoutUs;
    EXPECT_EQ(ver.output, "timeout\r\n");
  }
}

TEST(McuClientsDaemon, upflash_updates_the_mcu_byte_exact) {
  auto rig = startRig();
  ASSERT_TRUE(rig);
  std::string imagePath = writeImage(*rig, 300);
  ClientRun run = runClient(*rig, "upflash", {"-v", "0", "-o", imagePath, "-r", "3"});
  EXPECT_EQ(run.exitStatus, 0);
  // One progress line per block, giving the bytes before it as a share of the image: 0, 128 / 300
  // = 42.67 % and 256 / 300 = 85.33 %. The last block holds only 44 image bytes, so no line
  // reaches 100 %.
  EXPECT_EQ(run.output, "Start.\r\n0.00 % ...\r\n42.67 % ...\r\n85.33 % ...\r\nDone.\r\n");
  EXPECT_EQ(readText(rig->receivedPath), asReceived(readText(imagePath)));
  // The link restarts: the MCU answers again.
  ClientRun ver = runClient(*rig, "upver", {"-t", kLinkWaitUs});
  EXPECT_EQ(ver.output, "1.2.5\r\n");
}

TEST(McuClientsDaemon, upflash_refusals_end_with_their_status) {
  auto rig = startRig();
  ASSERT_TRUE(rig);
  std::string imagePath = writeImage(*rig, 300);
  // The daemon knows the MCU's version (17) from its hello.
  ClientRun same = runClient(*rig, "upflash", {"-v", "17", "-o", imagePath, "-r", "3"});
  EXPECT_EQ(same.exitStatus, 250);
  EXPECT_EQ(same.output, "Same version.\r\n");
  // Version 0 keeps the same-version refusal out of the way, so the missing file is what ends this
  // run.
  ClientRun missing = runClient(*rig, "upflash", {"-v", "0", "-o", rig->dir.file("missing.bin"), "-r", "3"});
  EXPECT_EQ(missing.exitStatus, 249);
  EXPECT_EQ(missing.output, "Cant open file.\r\n");
}

TEST(McuClientsDaemon, upflash_gives_up_after_three_handshake_failures) {
  auto rig = startRig({"-F", "nohandshake"});
  ASSERT_TRUE(rig);
  std::string imagePath = writeImage(*rig, 300);
  ClientRun run = runClient(*rig, "upflash", {"-v", "0", "-o", imagePath, "-r", "3"});
  EXPECT_EQ(run.exitStatus, 255);
  // No Start. line appears, since no transfer begins. The fault leaves the version reply working,
  // or startRig would have failed before this.
  EXPECT_EQ(run.output, "Hand Shake fail.\r\nHand Shake fail.\r\nHand Shake fail.\r\n");
}

TEST(McuClientsDaemon, upflash_sigint_aborts_the_transfer_and_the_link_restarts) {
  // Block 2 goes unanswered for a while, so the transfer is surely running.
  auto rig = startRig({"-F", "mute=2:6"});
  ASSERT_TRUE(rig);
  std::string imagePath = writeImage(*rig, 1000);
  auto flash = startClient(*rig, "upflash", {"-v", "0", "-o", imagePath, "-r", "3"});
  // The signal must not go out before the first progress line, or the expected output would lack
  // it. The muted block in turn keeps the next line, 12.80 % (128 of 1000 bytes), from appearing
  // before the abort.
  ASSERT_TRUE(hubtest::waitOutput(*flash, "0.00 % ...\r\n", kWaitMs));
  kill(flash->pid, SIGINT);
  ClientRun run = finish(*flash);
  EXPECT_EQ(run.exitStatus, 248);
  EXPECT_EQ(run.output, "Start.\r\n0.00 % ...\r\nAbort.\r\n");
  ClientRun ver = runClient(*rig, "upver", {"-t", kLinkWaitUs});
  EXPECT_EQ(ver.exitStatus, 0);
  EXPECT_EQ(ver.output, "1.2.5\r\n");
}

TEST(McuClientsDaemon, upflash_follows_an_update_started_by_another_client) {
  auto rig = startRig({"-F", "mute=3:6"});
  ASSERT_TRUE(rig);
  std::string imagePath = writeImage(*rig, 1000);
  int requester = hubtest::connectUnix(rig->socketPath);
  ASSERT_GE(requester, 0);
  // The path follows three leading bytes and ends with a zero byte, added below.
  Bytes request = {0x03, 0x00, 0x01};
  request.insert(request.end(), imagePath.begin(), imagePath.end());
  request.push_back(0x00);
  ASSERT_TRUE(hubtest::sendMessage(requester, request));
  Bytes message;
  ASSERT_TRUE(hubtest::recvMessage(requester, &message, kWaitMs));
  // Other messages may come first, so they are skipped until 03 00 arrives; only then is upflash
  // started. The timeout applies to each message, not to the whole loop.
  while (message != Bytes{0x03, 0x00}) {
    ASSERT_TRUE(hubtest::recvMessage(requester, &message, kWaitMs));
  }
  // Its own request is dropped while the other update runs; it shows that one.
  ClientRun run = runClient(*rig, "upflash", {"-v", "0", "-o", rig->dir.file("other.bin"), "-r", "3"});
  std::string seen;
  // Drains what the requester got until 200 ms pass in silence. It only serves the failure text
  // below.
  while (hubtest::recvMessage(requester, &message, 200)) {
    seen += hubtest::toHex(message) + " | ";
  }
  close(requester);
  // other.bin is never written, so a request of upflash's own could not end with 0.
  EXPECT_EQ(run.exitStatus, 0) << "the requester saw " << seen;
  EXPECT_NE(run.output.find("% ...\r\n"), std::string::npos) << run.output;
  // upflash joins midway, so only the end of its output is fixed: the last of 8 blocks starts at
  // 896 of 1000 bytes, 89.60 %.
  EXPECT_TRUE(run.output.ends_with("89.60 % ...\r\nDone.\r\n")) << run.output;
  EXPECT_EQ(readText(rig->receivedPath), asReceived(readText(imagePath)));
}

}  // namespace

/*
 * Runs the upflash client as a process against a fake daemon and checks both sides of the
 * exchange: the request bytes the client sends, and the text and exit status it ends with. Tests
 * of a running transfer go through startFlash, which opens the socket, starts the client and takes
 * its request. The test then plays the daemon with two-byte status messages {0x03, status} and
 * nine-byte progress messages. The exit status is asked for before the whole output is compared,
 * so that the comparison covers the full run.
 */
#include "fake_daemon.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>

namespace {

using fakedaemon::Bytes;
using fakedaemon::exitStatus;
using fakedaemon::startClient;

// Builds a progress message: 0x03, then offset and total as 32-bit values, low byte first. For
// progress(128, 300) the bytes are 03, 80 00 00 00, 2C 01 00 00. The length of nine sets it apart
// from a two-byte status that starts with the same 0x03.
Bytes progress(uint32_t offset, uint32_t total) {
  Bytes message = {0x03};
  for (uint32_t value : {offset, total}) {
    for (int i = 0; i < 4; ++i) {
      message.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  }
  return message;
}

// Owns both ends of one run. Members are destroyed in reverse order, so the client object goes
// before the daemon it talks to. An empty request means the client did not connect or sent
// nothing.
struct FlashRun {
  std::unique_ptr<fakedaemon::FakeDaemon> daemon;
  std::unique_ptr<hubtest::Process> client;
  Bytes request;
};

// Starts upflash with -P and the given options and takes its request.
FlashRun startFlash(const std::vector<std::string> &options) {
  FlashRun run;
  // The daemon has to exist first, because the client's -P option takes its socketPath.
  run.daemon = fakedaemon::listenUnix();
  std::vector<std::string> args = {"-P", run.daemon->socketPath};
  args.insert(args.end(), options.begin(), options.end());
  run.client = startClient("upflash", args);
  if (run.daemon->accept()) {
    run.request = run.daemon->receive();
  }
  return run;
}

TEST(UpflashFakeDaemon, request_carries_version_attempts_and_path) {
  FlashRun run = startFlash({"-v", "300", "-r", "3", "-o", "/tmp/QRPX305.bin"});
  // The version travels as a single byte: 300 is 0x12C, so 0x2C is left. The next byte holds the
  // attempts, and the path follows with a closing NUL.
  Bytes expected = {0x03, 0x2C, 0x03};
  for (char c : std::string("/tmp/QRPX305.bin")) {
    expected.push_back(static_cast<uint8_t>(c));
  }
  expected.push_back(0x00);
  EXPECT_EQ(run.request, expected);
  run.daemon->send({0x03, 0x01});
  EXPECT_EQ(exitStatus(*run.client), 0);
}

TEST(UpflashFakeDaemon, prints_start_progress_and_done) {
  FlashRun run = startFlash({"-v", "0", "-r", "3", "-o", "/tmp/image.bin"});
  ASSERT_FALSE(run.request.empty());
  // The ignored messages sit between valid ones, so a client that stopped at one or printed
  // something for it would fail the exact output check below.
  const Bytes messages[] = {
      {0x00, 0x01},                            // alive broadcast: ignored
      {0x03, 0x00},                            // transfer begins
      progress(0, 300),   {0x21, 0x03, 0x00},  // forwarded MCU traffic: ignored
      progress(128, 300), {0x03, 0x00, 0x00},  // neither status nor progress: ignored
      progress(256, 300), {0x03, 0x7E},        // unknown status: ignored
      {0x03, 0x01},
  };
  for (const Bytes &message : messages) {
    run.daemon->send(message);
  }
  EXPECT_EQ(exitStatus(*run.client), 0);
  // The percentages are offset / total with two decimals: 128 / 300 gives 42.67 and 256 / 300
  // gives 85.33. No 100 % line is made up when the transfer ends early in the count.
  EXPECT_EQ(hubtest::outputOf(*run.client), "Start.\r\n0.00 % ...\r\n42.67 % ...\r\n85.33 % ...\r\nDone.\r\n");
}

// One status byte with the line it prints and the exit status it leads to. Exit statuses keep
// eight bits, so 250 is also what -6 would turn into.
struct StatusCase {
  uint8_t status;
  const char *line;
  int exitStatus;
};

TEST(UpflashFakeDaemon, final_statuses_end_with_their_result) {
  const StatusCase cases[] = {
      {0x10, "Same version.\r\n", 250},
      {0x11, "Cant open file.\r\n", 249},
      {0x12, "Abort.\r\n", 248},
  };
  for (const StatusCase &c : cases) {
    FlashRun run = startFlash({"-v", "7", "-o", "/tmp/image.bin"});
    // One message is enough here: these statuses finish the run at once, unlike the failures in
    // the next test, which use up attempts.
    run.daemon->send({0x03, c.status});
    EXPECT_EQ(exitStatus(*run.client), c.exitStatus) << c.line;
    EXPECT_EQ(hubtest::outputOf(*run.client), c.line);
  }
}

TEST(UpflashFakeDaemon, failed_attempts_count_down_to_the_last) {
  const StatusCase cases[] = {
      {0x20, "Hand Shake fail.\r\n", 255}, {0x21, "Xmodem Probe fail.\r\n", 254}, {0x22, "Xmodem 10 NACK.\r\n", 253},
      {0x23, "Xmodem timeout.\r\n", 252},  {0x24, "Signature Fail.\r\n", 251},
  };
  for (const StatusCase &c : cases) {
    FlashRun run = startFlash({"-v", "1", "-r", "3", "-o", "/tmp/image.bin"});
    // With -r 3 each failure prints its line, but the client may exit only after the third one.
    for (int attempt = 0; attempt < 3; ++attempt) {
      run.daemon->send({0x03, c.status});
    }
    EXPECT_EQ(exitStatus(*run.client), c.exitStatus) << c.line;
    EXPECT_EQ(hubtest::outputOf(*run.client), std::string(c.line) + c.line + c.line);
  }
}

TEST(UpflashFakeDaemon, counts_the_attempts_the_daemon_was_given) {
  // -r 257 reaches the daemon as one attempt.
  FlashRun run = startFlash({"-v", "1", "-r", "257", "-o", "/tmp/image.bin"});
  // Guards the index below, since a failed accept leaves the request empty.
  ASSERT_GE(run.request.size(), 3u);
  EXPECT_EQ(run.request[2], 0x01);
  // 257 is 0x101 and its low byte is 1. The client must count with that same byte, so a single
  // failure already ends it.
  run.daemon->send({0x03, 0x21});
  EXPECT_EQ(exitStatus(*run.client), 254);
  EXPECT_EQ(hubtest::outputOf(*run.client), "Xmodem Probe fail.\r\n");
}

TEST(UpflashFakeDaemon, success_after_a_failed_attempt_ends_with_0) {
  FlashRun run = startFlash({"-v", "1", "-r", "3", "-o", "/tmp/image.bin"});
  run.daemon->send({0x03, 0x20});
  run.daemon->send({0x03, 0x00});
  run.daemon->send(progress(0, 100));
  run.daemon->send({0x03, 0x01});
  // The earlier failure would have given 255 had it been the last attempt; a later success
  // replaces it.
  EXPECT_EQ(exitStatus(*run.client), 0);
  EXPECT_EQ(hubtest::outputOf(*run.client), "Hand Shake fail.\r\nStart.\r\n0.00 % ...\r\nDone.\r\n");
}

TEST(UpflashFakeDaemon, unlimited_attempts_end_only_when_the_daemon_closes) {
  FlashRun run = startFlash({"-v", "1", "-r", "0", "-o", "/tmp/image.bin"});
  for (int attempt = 0; attempt < 5; ++attempt) {
    run.daemon->send({0x03, 0x23});
  }
  // Five lines of 17 bytes are expected, and 4 * 17 = 68 is the offset where the fifth begins. Its
  // arrival shows that all five failures were handled before the client is checked for still
  // running.
  ASSERT_TRUE(hubtest::waitOutput(*run.client, "Xmodem timeout.\r\n", fakedaemon::kWaitMs,
                                  4 * std::string("Xmodem timeout.\r\n").size()));
  EXPECT_TRUE(hubtest::isRunning(*run.client));
  close(run.daemon->clientFd);
  // The descriptor is closed already, so its number must not stay in the daemon object. The exit
  // status then comes from the last failure, 0x23, which gives 252.
  run.daemon->clientFd = -1;
  EXPECT_EQ(exitStatus(*run.client), 252);
}

TEST(UpflashFakeDaemon, empty_image_progress_shows_100) {
  FlashRun run = startFlash({"-v", "1", "-o", "/tmp/empty.bin"});
  // A total of 0 would make the percentage 0 / 0, so the client has to treat it apart and show
  // 100.
  run.daemon->send(progress(0, 0));
  run.daemon->send({0x03, 0x01});
  EXPECT_EQ(exitStatus(*run.client), 0);
  EXPECT_EQ(hubtest::outputOf(*run.client), "100.00 % ...\r\nDone.\r\n");
}

TEST(UpflashFakeDaemon, sigint_sends_the_abort_request_and_waits_for_abort) {
  FlashRun run = startFlash({"-v", "1", "-r", "3", "-o", "/tmp/image.bin"});
  run.daemon->send({0x03, 0x00});
  run.daemon->send(progress(0, 1024));
  // The signal goes out only once the client has shown progress, so it lands in the middle of a
  // transfer.
  ASSERT_TRUE(hubtest::waitOutput(*run.client, "0.00 % ...\r\n", fakedaemon::kWaitMs));
  kill(run.client->pid, SIGINT);
  // The abort request is a lone 0x03. The client must not exit on its own afterwards: status 0x12
  // from the daemon is what ends it.
  EXPECT_EQ(run.daemon->receive(), Bytes{0x03});
  EXPECT_TRUE(hubtest::isRunning(*run.client));
  run.daemon->send({0x03, 0x12});
  EXPECT_EQ(exitStatus(*run.client), 248);
  EXPECT_EQ(hubtest::outputOf(*run.client), "Start.\r\n0.00 % ...\r\nAbort.\r\n");
}

TEST(UpflashFakeDaemon, refuses_a_path_that_does_not_fit_the_request) {
  auto daemon = fakedaemon::listenUnix();
  // The request holds three bytes, the path and a NUL. This path has 253 characters, which makes
  // 257 bytes; the one below has 252 and makes exactly 256, the largest that is accepted.
  auto client = startClient("upflash", {"-P", daemon->socketPath, "-v", "1", "-o", "/" + std::string(252, 'p')});
  EXPECT_EQ(exitStatus(*client), 2);
  EXPECT_NE(hubtest::outputOf(*client).find("image path too long"), std::string::npos);

  auto fits = startClient("upflash", {"-P", daemon->socketPath, "-v", "1", "-o", "/" + std::string(251, 'p')});
  ASSERT_TRUE(daemon->accept());
  EXPECT_EQ(daemon->receive().size(), 256u);
  daemon->send({0x03, 0x11});
  EXPECT_EQ(exitStatus(*fits), 249);
}

TEST(UpflashFakeDaemon, start_up_checks_abort_naming_the_expression) {
  // Leaving out -v and passing -1 must fail the same check, so -1 cannot be used as a real
  // version.
  const std::pair<std::vector<std::string>, const char *> cases[] = {
      {{"-v", "1", "-o", "/tmp/image.bin"}, "socketPath || socketAddr"},
      {{"-P", "/nonexistent/uplinkd", "-o", "/tmp/image.bin"}, "version != -1 && otaPath"},
      {{"-P", "/nonexistent/uplinkd", "-v", "-1", "-o", "/tmp/image.bin"}, "version != -1 && otaPath"},
      {{"-P", "/nonexistent/uplinkd", "-v", "1"}, "version != -1 && otaPath"},
  };
  for (const auto &[args, expression] : cases) {
    fakedaemon::expectCheckFails("upflash", args, expression);
  }
}

}  // namespace

// Firmware update: XMODEM blocks, image loading, and whole transfers against a
// scripted bootloader on the other end of the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "capture.h"
#include "clients.h"
#include "config.h"
#include "eventloop.h"
#include "fake_gpio.h"
#include "fake_line.h"
#include "link.h"
#include "update.h"

namespace {

TEST(XmodemTest, last_block_is_padded_with_ff_and_crc_is_high_byte_first) {
  Bytes image(300);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  uint8_t block[kXmodemBlock];
  // The block starts at offset 256 of 300 bytes, so 44 image bytes are left; the return value
  // counts those and not the 84 bytes of padding.
  EXPECT_EQ(buildXmodemBlock(block, 3, image.data(), 300, 256), 44);
  EXPECT_EQ(block[0], kSoh);
  EXPECT_EQ(block[1], 3);
  EXPECT_EQ(block[2], 0xFC);
  EXPECT_EQ(0, memcmp(block + 3, image.data() + 256, 44));
  for (int i = 44; i < kXmodemData; ++i) ASSERT_EQ(block[3 + i], 0xFF) << i;
  uint16_t crc = referenceCrc(Bytes(block + 3, block + 3 + kXmodemData));
  // Three header bytes and 128 data bytes come first, so the CRC sits at 131 and 132; it covers
  // the data with its padding but not the header.
  EXPECT_EQ(block[131], crc >> 8);
  EXPECT_EQ(block[132], crc & 0xFF);
  EXPECT_EQ(buildXmodemBlock(block, 0, image.data(), 300, 0), 128);
  EXPECT_EQ(block[2], 0xFF);
}

TEST(XmodemTest, crc_check_value) {
  const uint8_t digits[] = "123456789";
  // The end pointer stops before the string's terminating NUL, which would change the CRC; 0x31C3
  // is the well-known check value of CRC-16/XMODEM for these nine digits.
  EXPECT_EQ(getXmodemCrc(digits, digits + 9), 0x31C3);
}

// Makes a uniquely named file holding content and returns its path; the caller has to unlink it.
// The path is a local array because mkstemp writes the chosen name over the X characters.
std::string tempFile(const Bytes &content) {
  char path[] = "/tmp/uplinkd_image_XXXXXX";
  int fd = mkstemp(path);
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) perror("tempFile");
  close(fd);
  return path;
}

TEST(ImageTest, reads_whole_file_and_refuses_empty_missing_and_directories) {
  std::string full = tempFile(Bytes(1000, 0x5A));
  std::string empty = tempFile({});
  EXPECT_EQ(readPlainFile(testUpdate, full.c_str()), 1);
  EXPECT_EQ(binaryLen, 1000);
  EXPECT_EQ(binary[999], 0x5A);
  EXPECT_EQ(readPlainFile(testUpdate, empty.c_str()), 0);
  EXPECT_EQ(readPlainFile(testUpdate, "/nonexistent/image.bin"), 0);
  EXPECT_EQ(readPlainFile(testUpdate, "/tmp"), 0);
  unlink(full.c_str());
  unlink(empty.c_str());
}

// The MCU's bootloader, scripted: handshake, CRC requests, then one answer per
// block as the script says, and the answer to EOT.
struct Bootloader {
  int fd;
  int naksBeforeAck = 0;  // per block; 10 or more ends the attempt
  uint8_t eotAnswer = 0x06;
  int abortAfterBlocks = -1;            // the requester sends 03 after this many blocks
  std::string preamble;                 // what the line carries before the handshake
  // Runs on the bootloader's thread while the daemon is inside updateFirmware, so it can hold back
  // the answer by sleeping.
  std::function<void(size_t)> onBlock;  // called with the count of blocks seen, before the answer
  int requesterPeer = -1;
  std::vector<Bytes> blocks;  // every block received, repeats included
  bool sawEot = false;
  bool sawCan = false;

  // A read may return part of a block, so the loop gathers until len bytes are in. Each wait is
  // limited to 5 s, and a timeout, a closed line or an error gives false, which makes run() return
  // and lets update() join the thread.
  bool readExact(uint8_t *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = read(fd, buf + got, len - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  void say(const std::string &text) {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) perror("bootloader");
  }
  void run() {
    std::string hello = preamble;
    for (int i = 0; i < 32; ++i) hello += "xmodem";
    say(hello);
    say("CC");
    int naks = 0;
    for (;;) {
      uint8_t b;
      if (!readExact(&b, 1)) return;
      if (b == kCan) {
        sawCan = true;
        return;
      }
      if (b == kEot) {
        sawEot = true;
        say(std::string(1, static_cast<char>(eotAnswer)));
        return;
      }
      if (b != kSoh) continue;
      Bytes block(kXmodemBlock);
      block[0] = b;
      if (!readExact(block.data() + 1, kXmodemBlock - 1)) return;
      blocks.push_back(block);
      if (onBlock) onBlock(blocks.size());
      // The count already includes the current block: with abortAfterBlocks = 1 the first block is
      // acknowledged and the second one triggers the abort. The equality holds for a single count,
      // so the abort goes out once.
      if (abortAfterBlocks >= 0 && static_cast<int>(blocks.size()) == abortAfterBlocks + 1) {
        const uint8_t abort = 0x03;
        if (send(requesterPeer, &abort, 1, 0) != 1) perror("abort");
        continue;  // no answer: the abort ends the wait
      }
      // naks spans repeats of the same block and goes back to 0 with the ACK, so naksBeforeAck = 9
      // makes each block arrive ten times.
      if (naks < naksBeforeAck) {
        ++naks;
        say(std::string(1, static_cast<char>(kNak)));
      } else {
        naks = 0;
        say(std::string(1, static_cast<char>(kAck)));
      }
    }
  }
};

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetDaemonState();
    gpioHighCount = gpioLowCount = 0;
    alive = 1;  // the update begins by declaring the MCU not alive
    registerLink();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
    loopAdd(fds[0], EPOLLIN, readClient, &testClients);
    addClient(testClients, fds[0], "[test]");
    requester = fds[0];
    peer = fds[1];
  }
  void TearDown() override {
    close(peer);
    if (!image.empty()) unlink(image.c_str());
  }

  // Runs a request for an image of `size` bytes against the bootloader script.
  void update(Bootloader &boot, size_t size, uint8_t tries) {
    Bytes content(size);
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 7);
    image = tempFile(content);
    Bytes request = {0x03, 0x09, tries};
    request.insert(request.end(), image.begin(), image.end());
    request.push_back(0);
    boot.fd = line.mcu;
    boot.requesterPeer = peer;
    std::thread mcu([&] { boot.run(); });
    updateFirmware(testUpdate, requester, request.data(), static_cast<int>(request.size()));
    mcu.join();
  }
  std::vector<std::string> heard() {
    std::vector<std::string> out;
    uint8_t buf[300];
    for (ssize_t n; (n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.push_back(toHex(Bytes(buf, buf + n)));
    return out;
  }

  FakeLine line;
  int requester = -1, peer = -1;
  std::string image;
};

TEST_F(UpdateTest, image_of_300_bytes_goes_in_three_blocks_with_progress) {
  Bootloader boot;
  update(boot, 300, 1);
  ASSERT_EQ(boot.blocks.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(boot.blocks[i][1], i + 1);
  EXPECT_EQ(boot.blocks[2][3 + 44], 0xFF);
  EXPECT_TRUE(boot.sawEot);
  // A progress message is 03, the start of the block just acknowledged and the image size, both
  // 32-bit with the low byte first: 80 00 00 00 is 128, 00 01 00 00 is 256 and 2C 01 00 00 is 300.
  EXPECT_EQ(heard(), (std::vector<std::string>{"00 00", "03 00", "03 00 00 00 00 2C 01 00 00",
                                               "03 80 00 00 00 2C 01 00 00", "03 00 01 00 00 2C 01 00 00", "03 01"}));
  EXPECT_EQ(gpioHighCount, 1);
  EXPECT_EQ(gpioLowCount, 1);
  // The link starts over with a hello.
  EXPECT_EQ(ready, 0);
  // The bootloader thread has ended and taken its blocks and the EOT, so what drain() finds was
  // sent after the transfer.
  Bytes rest = line.drain();
  EXPECT_EQ(toHex(rest), "AA 00 01 00 01 DB 4B");
}

TEST_F(UpdateTest, bytes_before_handshake_do_not_hide_it) {
  Bootloader boot;
  boot.preamble = "\xAA\x81\x1C";  // the tail of the application's last frame
  update(boot, 10, 1);
  EXPECT_TRUE(boot.sawEot);
  EXPECT_EQ(heard().back(), "03 01");
}

TEST_F(UpdateTest, block_number_wraps_from_255_to_0) {
  Bootloader boot;
  // 257 blocks of 128 bytes: the 256th has number 256 & 0xFF = 0 with complement 0xFF, and the
  // 257th has 1 again.
  update(boot, 257 * kXmodemData, 1);
  ASSERT_EQ(boot.blocks.size(), 257u);
  EXPECT_EQ(boot.blocks[254][1], 255);
  EXPECT_EQ(boot.blocks[255][1], 0);
  EXPECT_EQ(boot.blocks[255][2], 0xFF);
  EXPECT_EQ(boot.blocks[256][1], 1);
  EXPECT_EQ(heard().back(), "03 01");
}

TEST_F(UpdateTest, other_clients_get_reduced_service_during_transfer) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
  loopAdd(fds[0], EPOLLIN, readClient, &testClients);
  addClient(testClients, fds[0], "[other]");
  int other = fds[1];
  editSettings().cLogEnabled = 1;
  Bootloader boot;
  boot.onBlock = [&](size_t blocks) {
    if (blocks != 1) return;
    const uint8_t command[2] = {0x20, 0x80}, query[1] = {0x00};
    if (send(other, command, 2, 0) != 2 || send(other, query, 1, 0) != 1) perror("other client");
    usleep(100000);  // let the daemon take both before the answer
  };
  std::string log = captureStdout([&] { update(boot, 300, 1); });
  editSettings().cLogEnabled = 0;
  EXPECT_NE(log.find("From   C02  [other]             20 80\x1b[0m \x1b[0;1;7m(Not Handled during OTA)"),
            std::string::npos)
      << log;
  std::vector<std::string> answers;
  uint8_t buf[64];
  for (ssize_t n; (n = recv(other, buf, sizeof buf, MSG_DONTWAIT)) > 0;) answers.push_back(toHex(Bytes(buf, buf + n)));
  EXPECT_NE(std::find(answers.begin(), answers.end(), "00 00"), answers.end());
  EXPECT_EQ(heard().back(), "03 01");
  close(other);
}

// A second link in the process, on the same loop, while the first one updates:
// the update's waits run its handlers with its own context, and its clients keep
// the full service (their commands reach their MCU, its frames reach them).
TEST_F(UpdateTest, a_second_link_is_served_in_full_while_the_first_updates) {
  auto other = std::make_unique<DaemonRig>();
  FakeLine otherLine(other->link);
  attachRig(*other, other->link.line.fd);
  ASSERT_EQ(loopAdd(other->link.line.fd, EPOLLIN, onSerialEvent, &other->link), 0);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
  ASSERT_EQ(addClient(other->clients, fds[0], "[other link]"), 1);
  ASSERT_EQ(loopAdd(fds[0], EPOLLIN, readClient, &other->clients), 0);
  const int otherPeer = fds[1];
  receive(otherLine, controlFrame(0x90));  // the other link is ready
  otherLine.drain();

  Bootloader boot;
  boot.onBlock = [&](size_t blocks) {
    if (blocks != 1) return;
    otherLine.feed(dataFrame(0x10, 0x21, {0x05}));  // the other MCU to its client 1
    const uint8_t command[2] = {0x20, 0x80};
    if (send(otherPeer, command, 2, 0) != 2) perror("other link's client");
    usleep(100000);  // let the daemon take both before the answer
  };
  update(boot, 300, 1);

  EXPECT_EQ(heard(), (std::vector<std::string>{"00 00", "03 00", "03 00 00 00 00 2C 01 00 00",
                                               "03 80 00 00 00 2C 01 00 00", "03 00 01 00 00 2C 01 00 00", "03 01"}));
  EXPECT_EQ(toHex(line.drain()), "AA 00 01 00 01 DB 4B");
  std::vector<std::string> otherHeard;
  uint8_t buf[64];
  for (ssize_t n; (n = recv(otherPeer, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    otherHeard.push_back(toHex(Bytes(buf, buf + n)));
  EXPECT_EQ(otherHeard, (std::vector<std::string>{"21 05", "00 01"}));
  // The acknowledgement and the client's command, in the order the loop took them.
  const std::string otherOut = toHex(otherLine.drain());
  const std::string ack = toHex(controlFrame(0x81)), command = toHex(dataFrame(0x10, 0x20, {0x80}));
  EXPECT_TRUE(otherOut == ack + " " + command || otherOut == command + " " + ack) << otherOut;

  loopRemove(other->link.line.fd);
  dropClient(other->clients, fds[0]);
  close(otherPeer);
  for (int fd : {other->link.probeFd, other->link.retransFd, other->link.timeoutFd}) close(fd);
}

TEST_F(UpdateTest, nine_naks_then_ack_go_on_with_fresh_count) {
  Bootloader boot;
  boot.naksBeforeAck = 9;
  // 200 bytes make two blocks, and nine NAKs plus one ACK mean ten sendings of each, 20 in all.
  update(boot, 200, 1);
  // A block answered later than 500 ms (a loaded machine) is sent once more.
  EXPECT_GE(boot.blocks.size(), 20u);
  EXPECT_TRUE(boot.sawEot);
  EXPECT_EQ(heard().back(), "03 01");
}

TEST_F(UpdateTest, ten_naks_end_attempt_with_can) {
  Bootloader boot;
  boot.naksBeforeAck = 10;
  update(boot, 200, 1);
  EXPECT_GE(boot.blocks.size(), 10u);
  EXPECT_TRUE(boot.sawCan);
  // No progress message appears between 03 00 and 03 22 because progress is reported after a block
  // is acknowledged, and here none is.
  EXPECT_EQ(heard(), (std::vector<std::string>{"00 00", "03 00", "03 22"}));
}

TEST_F(UpdateTest, eot_answered_with_nak_fails) {
  Bootloader boot;
  boot.eotAnswer = kNak;
  update(boot, 10, 1);
  EXPECT_EQ(heard().back(), "03 24");
}

TEST_F(UpdateTest, requester_abort_sends_can_and_stops_all_attempts) {
  Bootloader boot;
  boot.abortAfterBlocks = 1;
  update(boot, 1000, 0);  // unlimited attempts: only the abort can end it
  EXPECT_TRUE(boot.sawCan);
  std::vector<std::string> statuses = heard();
  EXPECT_EQ(statuses.back(), "03 12");
  EXPECT_EQ(toHex(line.drain()), "AA 00 01 00 01 DB 4B");
}

}  // namespace

namespace {

TEST_F(UpdateTest, an_application_that_keeps_talking_fails_the_reset_after_the_handshake_time) {
  version = 17;
  std::atomic<bool> stop{false};
  const std::string first(4096, 'a');  // talking already when the reset begins
  ASSERT_EQ(write(line.mcu, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  Bytes heardFromHub;
  std::thread app([&] {
    std::string talk;  // never the bootloader's text, and always more than a read takes
    while (talk.size() < 1024) talk += "temperature 21.5C ";
    uint8_t buf[512];
    while (!stop) {
      if (write(line.mcu, talk.data(), talk.size()) < 0) usleep(100);
      for (ssize_t n; (n = read(line.mcu, buf, sizeof buf)) > 0;) heardFromHub.insert(heardFromHub.end(), buf, buf + n);
    }
  });
  EXPECT_EQ(resetDevice(testUpdate), 0);
  stop = true;
  app.join();
  ASSERT_GE(heardFromHub.size(), 8u);
  EXPECT_EQ(toHex(Bytes(heardFromHub.begin() + 2, heardFromHub.begin() + 6)), "02 24 00 01")
      << "reset frames were sent";
}

}  // namespace

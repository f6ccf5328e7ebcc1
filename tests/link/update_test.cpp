// MCU firmware update through uplinkd end to end: mcusim's bootloader takes
// the image over XMODEM-CRC, or hands the transfer to lrzsz's receiver.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <unistd.h>

#include "linkrig.h"

using namespace linkrig;
using hubtest::toHex;

namespace {

Bytes fwRequest(uint8_t version, uint8_t tries, const std::string &path) {
  Bytes m{0x03, version, tries};
  m.insert(m.end(), path.begin(), path.end());
  m.push_back(0);
  return m;
}

Bytes padded(const Bytes &image) {
  Bytes p = image;
  while (p.size() % 128 != 0) p.push_back(0xFF);
  return p;
}

struct Outcome {
  std::vector<int> statuses;      // the 2-byte 03 messages, in order
  std::vector<uint32_t> offsets;  // progress offsets
  std::vector<uint32_t> totals;
  bool restarted = false;  // alive again after the update
};

// Reads everything the update sends to one client, up to the link's return
// (or the single answer of a request that changes nothing).
Outcome followUpdate(int fd, int timeoutMs = 20000) {
  Outcome o;
  Bytes m;
  bool started = false;
  while (recvMsg(fd, &m, timeoutMs)) {
    if (m.size() == 2 && m[0] == 0x03) {
      started = true;
      o.statuses.push_back(m[1]);
      if (m[1] == 0x10 || m[1] == 0x11) return o;
    } else if (m.size() == 9 && m[0] == 0x03) {
      started = true;
      o.offsets.push_back(static_cast<uint32_t>(m[1] | m[2] << 8 | m[3] << 16 | static_cast<uint32_t>(m[4]) << 24));
      o.totals.push_back(static_cast<uint32_t>(m[5] | m[6] << 8 | m[7] << 16 | static_cast<uint32_t>(m[8]) << 24));
    } else if (started && m.size() == 2 && m[0] == 0x00 && m[1] == 0x01) {
      o.restarted = true;
      return o;
    }
  }
  return o;
}

struct UpdateRig : Rig {
  int client = -1;
  std::string image, received;
  bool start(std::vector<std::string> simArgs, const Bytes &img, const std::vector<std::string> &daemonArgs = {}) {
    image = dir.file("image.bin");
    received = dir.file("received.bin");
    simArgs.push_back("-o");
    simArgs.push_back(received);
    if (!writeFile(image, img) || !startSim(*this, simArgs) || !startDaemon(*this, daemonArgs)) return false;
    client = connectClient(*this);
    return client >= 0 && waitAlive(client);
  }
  // The link is back and serves commands again.
  bool serves() {
    Bytes m;
    if (!sendMsg(client, {0x21, 0x42})) return false;
    while (recvMsg(client, &m, kWaitMs, true))
      if (toHex(m) == "21 42") return true;
    return false;
  }
  ~UpdateRig() {
    if (client >= 0) close(client);
  }
};

struct UpdateCase {
  const char *name;
  std::vector<std::string> simArgs;
  uint8_t version;
  uint8_t tries;
  size_t imageSize;
  std::vector<int> statuses;
  bool stored;     // the bootloader holds the padded image afterwards
  bool cancelled;  // a CAN reached the bootloader (failures during the blocks)
};

class LinkUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(LinkUpdate, reports_the_statuses_of_each_attempt) {
  const UpdateCase &c = GetParam();
  UpdateRig r;
  Bytes img = pattern(c.imageSize, 77);
  ASSERT_TRUE(r.start(c.simArgs, img));
  std::string path = c.imageSize == 0 ? r.dir.file("missing.bin") : r.image;
  ASSERT_TRUE(sendMsg(r.client, fwRequest(c.version, c.tries, path)));
  Outcome o = followUpdate(r.client);
  EXPECT_EQ(o.statuses, c.statuses);
  bool changesNothing = c.statuses.size() == 1 && (c.statuses[0] == 0x10 || c.statuses[0] == 0x11);
  if (!changesNothing) {
    EXPECT_TRUE(o.restarted) << "the link restarts after the update";
    EXPECT_TRUE(
        hubtest::waitOutput(*r.sim, "hub hello", kWaitMs, hubtest::findOutput(*r.sim, "boot: bootloader entered")));
    // Everything the daemon sent before its hello has been read by now.
    bool can = hubtest::outputOf(*r.sim).find("boot: transfer cancelled") != std::string::npos;
    EXPECT_EQ(can, c.cancelled);
  }
  if (c.stored) {
    Bytes got;
    ASSERT_TRUE(readFile(r.received, &got));
    EXPECT_EQ(got, padded(img));
    size_t blocks = (c.imageSize + 127) / 128;
    ASSERT_EQ(o.offsets.size(), blocks);
    for (size_t i = 0; i < blocks; ++i) {
      EXPECT_EQ(o.offsets[i], i * 128);
      EXPECT_EQ(o.totals[i], c.imageSize);
    }
  }
  EXPECT_TRUE(r.serves());
  EXPECT_TRUE(daemonHealthy(r));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkUpdate,
    ::testing::Values(
        UpdateCase{"done", {}, 0, 1, 300, {0x00, 0x01}, true, false},
        UpdateCase{"more_than_255_blocks", {}, 0, 1, 40000, {0x00, 0x01}, true, false},
        UpdateCase{"same_version", {}, 17, 1, 300, {0x10}, false, false},
        UpdateCase{"unreadable_image", {}, 0, 1, 0, {0x11}, false, false},
        UpdateCase{"no_handshake_three_attempts", {"-F", "nohandshake"}, 0, 3, 300, {0x20, 0x20, 0x20}, false, false},
        UpdateCase{"no_probe", {"-F", "noprobe"}, 0, 1, 300, {0x21}, false, false},
        UpdateCase{"ten_naks", {"-F", "nak=2:10"}, 0, 1, 300, {0x00, 0x22}, false, true},
        UpdateCase{"nine_naks_then_ack", {"-F", "nak=2:9"}, 0, 1, 300, {0x00, 0x01}, true, false},
        UpdateCase{"eleven_timeouts", {"-F", "mute=2:11"}, 0, 1, 300, {0x00, 0x23}, false, true},
        UpdateCase{"ten_timeouts_then_ack", {"-F", "mute=2:10"}, 0, 1, 300, {0x00, 0x01}, true, false},
        UpdateCase{"eot_refused", {"-F", "eot=nak"}, 0, 1, 300, {0x00, 0x24}, false, false},
        UpdateCase{"eot_unanswered", {"-F", "eot=none"}, 0, 1, 300, {0x00, 0x23}, false, false},
        UpdateCase{"two_attempts_both_refused", {"-F", "nak=1:10"}, 0, 2, 300, {0x00, 0x22, 0x00, 0x22}, false, true},
        // Answers after the 500 ms time-out: each copy of a block is answered once,
        // and a NAK some blocks later still gets the block it names.
        UpdateCase{"late_answers_then_a_nak",
                   {"-F", "late=3:700", "-F", "late=6:1200", "-F", "nak=12:1"},
                   0,
                   1,
                   3000,
                   {0x00, 0x01},
                   true,
                   false},
        UpdateCase{"late_answers_then_a_nak_lenient_bootloader",
                   {"-F", "lenient", "-F", "late=3:700", "-F", "late=6:1200", "-F", "nak=12:1"},
                   0,
                   1,
                   3000,
                   {0x00, 0x01},
                   true,
                   false}),
    [](const ::testing::TestParamInfo<UpdateCase> &i) { return std::string(i.param.name); });

TEST(LinkUpdateAbort, requester_abort_cancels_the_transfer_and_restarts_the_link) {
  UpdateRig r;
  Bytes img = pattern(2000, 3);
  // Block 3 goes unanswered for a while, so the abort meets a running transfer.
  ASSERT_TRUE(r.start({"-F", "mute=3:8"}, img, {"-c", "1"}));
  int other = connectClient(r);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(sendMsg(r.client, fwRequest(0, 5, r.image)));
  Bytes m;
  bool progressed = false;
  while (!progressed && recvMsg(r.client, &m, kWaitMs)) progressed = m.size() == 9 && m[0] == 0x03 && m[1] == 128;
  ASSERT_TRUE(progressed);
  // Another client is served in part meanwhile: its alive query is answered,
  // its command is dropped.
  ASSERT_TRUE(sendMsg(other, {0x20, 0x80}));
  ASSERT_TRUE(sendMsg(other, {0x00}));
  ASSERT_TRUE(sendMsg(r.client, {0x03}));
  Outcome o = followUpdate(r.client);
  EXPECT_EQ(o.statuses, std::vector<int>{0x12});
  EXPECT_TRUE(o.restarted);
  EXPECT_TRUE(hubtest::waitOutput(*r.sim, "boot: transfer cancelled", kWaitMs));
  bool answered = false, dropped = true;
  while (recvMsg(other, &m, 2000)) {
    if (toHex(m) == "00 00") answered = true;
    if (m.size() > 0 && m[0] == 0x20) dropped = false;
  }
  EXPECT_TRUE(answered) << "the alive query is answered during the update";
  EXPECT_TRUE(dropped) << "a command during the update is not sent";
  EXPECT_TRUE(hubtest::waitOutput(*r.daemon, "20 80\x1b[0m \x1b[0;1;7m(Not Handled during OTA)", kWaitMs))
      << "the dropped command is logged";
  EXPECT_TRUE(r.serves());
  close(other);
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkUpdateAbort, requester_that_vanishes_aborts_the_update) {
  UpdateRig r;
  Bytes img = pattern(2000, 4);
  ASSERT_TRUE(r.start({"-F", "mute=3:8"}, img));
  int requester = connectClient(r);
  ASSERT_TRUE(sendMsg(requester, fwRequest(0, 0, r.image)));
  Bytes m;
  bool progressed = false;
  while (!progressed && recvMsg(requester, &m, kWaitMs)) progressed = m.size() == 9 && m[1] == 128;
  ASSERT_TRUE(progressed);
  close(requester);
  Outcome o = followUpdate(r.client);
  EXPECT_EQ(o.statuses, (std::vector<int>{0x00, 0x12}));
  EXPECT_TRUE(o.restarted);
  EXPECT_TRUE(r.serves());
  EXPECT_TRUE(daemonHealthy(r));
}

// lrzsz's receiver as the bootloader's XMODEM side, on a pty of its own.
TEST(LinkUpdateLrzsz, receiver_gets_the_image_padded_with_ff) {
  UpdateRig r;
  Bytes img = pattern(5000, 9);
  std::string out = r.dir.file("rx.bin");
  // lrzsz refuses paths outside its working folder, so it runs in the test's.
  ASSERT_TRUE(r.start({"-x", "cd '" + r.dir.path + "' && exec rx -c -b -y -q rx.bin"}, img));
  ASSERT_TRUE(sendMsg(r.client, fwRequest(0, 1, r.image)));
  Outcome o = followUpdate(r.client);
  // The receiver flushes its terminal after its last ACK, which a pty may lose:
  // the file tells whether the transfer worked.
  ASSERT_FALSE(o.statuses.empty());
  EXPECT_EQ(o.statuses.front(), 0x00);
  EXPECT_TRUE(hubtest::waitOutput(*r.sim, "boot: receiver exited", kWaitMs));
  Bytes got;
  ASSERT_TRUE(readFile(out, &got));
  EXPECT_EQ(got.size(), padded(img).size());
  EXPECT_TRUE(got == padded(img));
  EXPECT_TRUE(o.restarted);
  EXPECT_TRUE(r.serves());
}

// The receiver's answers reach the hub late (a relay holds them back): block 3's
// after 0.7 s, block 6's after 1.2 s, and one later answer turns into a NAK.
TEST(LinkUpdateLrzsz, late_answers_then_a_nak_still_give_the_image_byte_exact) {
  UpdateRig r;
  Bytes img = pattern(3000, 21);
  std::string out = r.dir.file("rx.bin");
  ASSERT_TRUE(r.start({"-x", "cd '" + r.dir.path + "' && exec rx -c -b -y -q rx.bin", "-F", "late=3:700", "-F",
                       "late=6:1200", "-F", "answernak=14"},
                      img));
  ASSERT_TRUE(sendMsg(r.client, fwRequest(0, 1, r.image)));
  Outcome o = followUpdate(r.client, 40000);
  EXPECT_TRUE(hubtest::waitOutput(*r.sim, "boot: receiver exited, status 0", kWaitMs));
  ASSERT_FALSE(o.statuses.empty());
  EXPECT_EQ(o.statuses.front(), 0x00);
  EXPECT_EQ(std::count(o.statuses.begin(), o.statuses.end(), 0x22), 0);
  Bytes got;
  ASSERT_TRUE(readFile(out, &got));
  EXPECT_TRUE(got == padded(img)) << got.size() << " bytes received";
  EXPECT_TRUE(o.restarted);
  EXPECT_TRUE(r.serves());
}

// A relay whose receiver is slow to answer waits on its descriptors: the
// handshake's deadline, long past by then, must not make it poll without rest.
TEST(LinkUpdateLrzsz, relay_waiting_on_its_receiver_rests) {
  UpdateRig r;
  Bytes img = pattern(4000, 5);
  ASSERT_TRUE(r.start({"-x", "exec cat >/dev/null"}, img));
  ASSERT_TRUE(sendMsg(r.client, fwRequest(0, 1, r.image)));
  ASSERT_TRUE(hubtest::waitOutput(*r.sim, "boot: transfer relayed", kWaitMs));
  sleep(4);  // past the 3.5 s the bootloader waits for a block after its "CC"
  double before = hubtest::cpuSeconds(r.sim->pid);
  sleep(2);
  double used = hubtest::cpuSeconds(r.sim->pid) - before;
  ASSERT_GE(before, 0);
  // At rest it wakes every 50 ms to look for the receiver's exit: milliseconds.
  EXPECT_LT(used, 0.2) << "the simulator used " << used << " s of CPU in 2 s";
}

}  // namespace

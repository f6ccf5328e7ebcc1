// uplinkd's link layer end to end: window, acknowledgements, resends, repeats,
// liveness and restarts; the test plays the MCU where bytes must be exact and
// mcusim where a whole MCU is needed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "linkrig.h"

using namespace linkrig;
using hubtest::fromHex;
using hubtest::toHex;

namespace {

bool isData(const Bytes &f) {
  int k = f[1] >> 4;
  return k != kAck && k != kSync && k != kProbe;
}

// Next data frame from the daemon (probes and acknowledgements skipped).
bool readData(Rig &r, Bytes *f) {
  while (readFrame(r, f))
    if (isData(*f)) return true;
  return false;
}

struct McuRig : Rig {
  int client = -1;
  bool start(const std::vector<std::string> &extra = {}) {
    if (!openMcuPty(*this) || !startDaemon(*this, extra)) return false;
    client = connectClient(*this);
    return client >= 0 && askClientId(client) == 1 && mcuSync(*this);
  }
  ~McuRig() {
    if (client >= 0) close(client);
  }
};

struct SimRig : Rig {
  bool start(const std::vector<std::string> &simArgs = {}) { return startSim(*this, simArgs) && startDaemon(*this); }
};

TEST(LinkBehaviour, three_frames_on_the_wire_and_the_fourth_waits) {
  McuRig r;
  ASSERT_TRUE(r.start());
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(sendMsg(r.client, {0x21, i}));
  std::vector<Bytes> first;
  Bytes f;
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(readData(r, &f));
    first.push_back(f);
    EXPECT_EQ(f, dataFrame(1, n, 0x21, {static_cast<uint8_t>(n)}));
  }
  // Unacknowledged, the same three come again, byte for byte, and nothing else.
  for (int n = 0; n < 6; ++n) {
    ASSERT_TRUE(readData(r, &f));
    EXPECT_EQ(toHex(f), toHex(first[static_cast<size_t>(n % 3)])) << "resend " << n;
  }
  // Acknowledging frames 0 and 1 opens the window for frames 3 and 4.
  ASSERT_TRUE(mcuWrite(r, controlFrame(kAck, 2)));
  bool saw3 = false, saw4 = false;
  while (!(saw3 && saw4)) {
    ASSERT_TRUE(readData(r, &f));
    int s = f[1] & 0x0F;
    EXPECT_TRUE(s >= 2 && s <= 4) << toHex(f);
    saw3 |= f == dataFrame(1, 3, 0x21, {3});
    saw4 |= f == dataFrame(1, 4, 0x21, {4});
  }
}

TEST(LinkBehaviour, cumulative_acknowledgements_match_across_the_15_16_wrap) {
  McuRig r;
  ASSERT_TRUE(r.start());
  constexpr int kFrames = 21;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(sendMsg(r.client, {0x21, static_cast<uint8_t>(i)}));
  int next = 0;  // first frame not yet seen
  Bytes f;
  while (next < kFrames) {
    ASSERT_TRUE(readData(r, &f));
    if (f[4] != next) continue;  // a resend of an older frame
    EXPECT_EQ(f[1], 0x10 | (next & 0x0F)) << "frame " << next;
    ++next;
    // One acknowledgement for every three frames: it covers all three.
    if (next % 3 == 0 || next == kFrames) {
      ASSERT_TRUE(mcuWrite(r, controlFrame(kAck, next)));
    }
  }
  // Everything acknowledged: the next command goes out as frame 21 (nibble 5).
  ASSERT_TRUE(sendMsg(r.client, {0x22}));
  do {
    ASSERT_TRUE(readData(r, &f));
  } while (f[3] != 0x22);
  EXPECT_EQ(toHex(f), toHex(dataFrame(1, kFrames, 0x22, {})));
}

TEST(LinkBehaviour, a_repeated_mcu_frame_is_acknowledged_again_and_delivered_once) {
  McuRig r;
  ASSERT_TRUE(r.start());
  const Bytes one = dataFrame(0, 0, 0x21, {0x01});
  ASSERT_TRUE(mcuWrite(r, one));
  ASSERT_TRUE(mcuWrite(r, one));
  Bytes f;
  ASSERT_TRUE(readFrameNoProbe(r, &f));
  EXPECT_EQ(toHex(f), "AA 81 1C 73");
  ASSERT_TRUE(readFrameNoProbe(r, &f));
  EXPECT_EQ(toHex(f), "AA 81 1C 73");
  ASSERT_TRUE(mcuWrite(r, dataFrame(0, 1, 0x21, {0x02})));
  Bytes m;
  ASSERT_TRUE(recvMsg(r.client, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 01");
  ASSERT_TRUE(recvMsg(r.client, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 02");
}

TEST(LinkBehaviour, a_frame_out_of_order_is_dropped_and_the_expected_number_repeated) {
  McuRig r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(mcuWrite(r, dataFrame(0, 1, 0x21, {0x07})));
  Bytes f;
  ASSERT_TRUE(readFrameNoProbe(r, &f));
  EXPECT_EQ(toHex(f), toHex(controlFrame(kAck, 0)));
  ASSERT_TRUE(mcuWrite(r, dataFrame(0, 0, 0x21, {0x08})));
  Bytes m;
  ASSERT_TRUE(recvMsg(r.client, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 08");
}

TEST(LinkBehaviour, before_synchronisation_only_the_hello_counts) {
  Rig r;
  ASSERT_TRUE(openMcuPty(r));
  ASSERT_TRUE(startDaemon(r));
  int c = connectClient(r);
  ASSERT_GE(c, 0);
  ASSERT_EQ(askClientId(c), 1);
  Bytes f;
  ASSERT_TRUE(readFrame(r, &f));
  ASSERT_TRUE(mcuWrite(r, dataFrame(0, 0, 0x21, {0x01})));
  ASSERT_TRUE(mcuWrite(r, controlFrame(kAck, 1)));
  // Neither is answered: the daemon keeps sending its hello.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(readFrame(r, &f));
    EXPECT_EQ(toHex(f), "AA 00 01 00 01 DB 4B");
  }
  ASSERT_TRUE(mcuWrite(r, controlFrame(kSync, 0)));
  ASSERT_TRUE(mcuWrite(r, dataFrame(0, 0, 0x21, {0x02})));
  Bytes m;
  ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 02") << "the frame before synchronisation was never delivered";
  close(c);
}

TEST(LinkBehaviour, garbage_between_frames_is_skipped) {
  McuRig r;
  ASSERT_TRUE(r.start());
  Bytes stream = fromHex("00 11 55 FF 00");
  Bytes a = dataFrame(0, 0, 0x21, {0x0A});
  Bytes b = dataFrame(0, 1, 0x21, {0x0B});
  stream.insert(stream.end(), a.begin(), a.end());
  for (uint8_t g : fromHex("12 34 56 78 9A")) stream.push_back(g);
  stream.insert(stream.end(), b.begin(), b.end());
  // A frame with a bad CRC is dropped without harm to the next.
  Bytes bad = fromHex("AA 81 1C 74");
  stream.insert(stream.end(), bad.begin(), bad.end());
  ASSERT_TRUE(mcuWrite(r, stream));
  Bytes m;
  ASSERT_TRUE(recvMsg(r.client, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 0A");
  ASSERT_TRUE(recvMsg(r.client, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 0B");
  ASSERT_TRUE(mcuWrite(r, dataFrame(0, 2, 0x21, {0x0C})));
  ASSERT_TRUE(recvMsg(r.client, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 0C");
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkBehaviour, one_byte_at_a_time_assembles_the_same_frame) {
  McuRig r;
  ASSERT_TRUE(r.start());
  Bytes a = dataFrame(0, 0, 0x21, {0x01, 0xAA, 0x02});
  for (uint8_t x : a) {
    ASSERT_TRUE(mcuWrite(r, {x}));
    usleep(2000);  // separate reads on the daemon's side
  }
  Bytes m;
  ASSERT_TRUE(recvMsg(r.client, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 01 AA 02");
}

TEST(LinkBehaviour, liveness_changes_are_broadcast) {
  SimRig r;
  ASSERT_TRUE(r.start());
  int a = connectClient(r), b = connectClient(r);
  ASSERT_TRUE(waitAlive(a));
  ASSERT_TRUE(waitAlive(b));
  ASSERT_TRUE(simControl(r, "silent 1"));
  EXPECT_TRUE(waitAliveValue(a, 0));
  EXPECT_TRUE(waitAliveValue(b, 0));
  ASSERT_TRUE(simControl(r, "silent 0"));
  EXPECT_TRUE(waitAliveValue(a, 1));
  EXPECT_TRUE(waitAliveValue(b, 1));
  close(a);
  close(b);
}

TEST(LinkBehaviour, mcu_restart_mid_stream_resynchronises_and_service_resumes) {
  SimRig r;
  ASSERT_TRUE(r.start());
  int c = connectClient(r);
  ASSERT_TRUE(waitAlive(c));
  Bytes m;
  for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(sendMsg(c, {0x21, i}));
  ASSERT_TRUE(simControl(r, "hello"));
  for (uint8_t i = 10; i < 20; ++i) ASSERT_TRUE(sendMsg(c, {0x21, i}));
  // The restart drops what was queued; the link comes back by itself.
  EXPECT_TRUE(hubtest::waitOutput(*r.sim, "sync ack received (hello answered)", kWaitMs));
  ASSERT_TRUE(waitAlive(c));
  ASSERT_TRUE(sendMsg(c, {0x22, 0x5A}));
  bool got = false;
  while (!got && recvMsg(c, &m, kWaitMs, true)) got = toHex(m) == "22 5A";
  EXPECT_TRUE(got);
  // The daemon asked the restarted MCU for its version.
  EXPECT_TRUE(hubtest::waitOutput(*r.sim, "cmd C00 06 01", kWaitMs));
  close(c);
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkBehaviour, gpio_pulse_request_is_answered) {
  SimRig r;
  ASSERT_TRUE(r.start());
  int c = connectClient(r);
  ASSERT_TRUE(waitAlive(c));
  ASSERT_TRUE(simControl(r, "gpio"));
  EXPECT_TRUE(hubtest::waitOutput(*r.sim, "gpio pulse answered", kWaitMs));
  // The request is the daemon's own business: clients see nothing of it.
  ASSERT_TRUE(sendMsg(c, {0x21, 0x01}));
  Bytes m;
  ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), "21 01");
  close(c);
}

TEST(LinkBehaviour, a_burst_past_the_window_reaches_an_mcu_that_acknowledges_late) {
  SimRig r;
  ASSERT_TRUE(r.start({"--ack-every", "3"}));
  int c = connectClient(r);
  ASSERT_TRUE(waitAlive(c));
  for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(sendMsg(c, {0x21, i}));
  for (uint8_t i = 0; i < 10; ++i) {
    Bytes m;
    ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true)) << i;
    EXPECT_EQ(toHex(m), toHex(Bytes{0x21, i}));
  }
  close(c);
  EXPECT_TRUE(daemonHealthy(r));
}

// The pulse's hold is the shell's sleep: one found first on the daemon's PATH holds
// the pulse until the test lets it go, however long the link must keep running.
TEST(LinkBehaviour, the_link_keeps_serving_while_a_gpio_pulse_runs) {
  SimRig r;
  const std::string started = r.dir.file("pulse-started"), release = r.dir.file("pulse-release");
  {
    std::string script =
        "#!/bin/sh\n: > '" + started + "'\nwhile [ ! -e '" + release + "' ]; do /bin/sleep 0.01; done\n";
    ASSERT_TRUE(writeFile(r.dir.file("sleep"), Bytes(script.begin(), script.end())));
    ASSERT_EQ(chmod(r.dir.file("sleep").c_str(), 0755), 0);
  }
  const char *path = getenv("PATH");
  ASSERT_TRUE(startSim(r, {}));
  ASSERT_TRUE(startDaemon(r, {}, {"PATH=" + r.dir.path + ":" + (path != nullptr ? path : "/usr/bin:/bin")}));
  int c = connectClient(r);
  ASSERT_TRUE(waitAlive(c));
  ASSERT_TRUE(simControl(r, "gpio"));
  bool holding = false;
  for (int i = 0; i < 1000 && !holding; ++i) {
    holding = access(started.c_str(), F_OK) == 0;
    if (!holding) usleep(10000);
  }
  ASSERT_TRUE(holding) << "the pulse's commands did not run";
  // Held: commands and the alive query are served, well past the liveness time-out
  // (the daemon's probes keep the MCU's answers coming).
  for (uint8_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(sendMsg(c, {0x21, i}));
    Bytes m;
    ASSERT_TRUE(recvMsg(c, &m, kWaitMs)) << i;
    EXPECT_EQ(toHex(m), toHex(Bytes{0x21, i})) << "the link went down during the pulse";
    usleep(50000);
  }
  ASSERT_TRUE(sendMsg(c, {0x00}));
  Bytes m;
  ASSERT_TRUE(recvMsg(c, &m, kWaitMs));
  EXPECT_EQ(toHex(m), "00 01");
  EXPECT_EQ(hubtest::findOutput(*r.sim, "gpio pulse answered"), std::string::npos) << "answered before the pulse ended";
  ASSERT_TRUE(writeFile(release, Bytes()));
  EXPECT_TRUE(hubtest::waitOutput(*r.sim, "gpio pulse answered", kWaitMs));
  close(c);
  EXPECT_TRUE(daemonHealthy(r));
}

TEST(LinkBehaviour, longest_payload_travels_both_ways) {
  SimRig r;
  ASSERT_TRUE(r.start());
  int c = connectClient(r);
  ASSERT_TRUE(waitAlive(c));
  Bytes cmd{0x21};
  Bytes p = pattern(255, 5);
  cmd.insert(cmd.end(), p.begin(), p.end());
  ASSERT_TRUE(sendMsg(c, cmd));
  Bytes m;
  ASSERT_TRUE(recvMsg(c, &m, kWaitMs, true));
  EXPECT_EQ(toHex(m), toHex(cmd));
  close(c);
}

}  // namespace

// Link layer: window of three, cumulative acknowledgements, synchronisation, the
// MCU's hello and the frames the daemon consumes itself.
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>
#include <sys/timerfd.h>
#include <unistd.h>

#include "config.h"
#include "eventloop.h"
#include "fake_line.h"
#include "frame.h"
#include "link.h"

namespace {

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { resetDaemonState(); }

  // The MCU's synchronisation acknowledgement: the link becomes ready.
  void synchronise() {
    receive(line, controlFrame(0x90));
    line.drain();
  }
  int send(uint8_t command, const Bytes &payload, int clientId = 1) {
    return encodeCmd(testLink, nextTxSeq, clientId, command, payload.data(), static_cast<int>(payload.size()));
  }
  std::string frameOut(int32_t seq, uint8_t command, const Bytes &payload, int clientId = 1) {
    return toHex(dataFrame(static_cast<uint8_t>(clientId << 4 | (seq & 0x0F)), command, payload));
  }

  FakeLine line;
};

// The hello goes out although the link is not ready yet. The acknowledgement then starts numbering
// afresh: the record leaves the ring, nextTxSeq returns to 0 and the probe carries number 0.
TEST_F(LinkTest, sync_ack_makes_link_ready_and_probes_with_zero) {
  send(0x00, {0x01}, 0);
  EXPECT_EQ(toHex(line.drain()), "AA 00 01 00 01 DB 4B");
  receive(line, hex("AA 90 0C 71"));
  EXPECT_TRUE(ready);
  EXPECT_EQ(toHex(line.drain()), "AA A0 5F 47");
  EXPECT_EQ(ringUsed(cbRetrans), 0u);  // the pending hello is dropped
  EXPECT_EQ(nextTxSeq, 0);
}

// The acknowledgement and window cases, one row each: after synchronisation the
// steps run in order, each with the frames the daemon writes for it ("Fn": client
// 1's command 20 with payload n under sequence number n; anything else is hex),
// and the counters are checked at the end.
struct WindowStep {
  const char *act;  // "cmd" (the next command 20), "mcu XX" (a control frame), "retransmit"
  const char *out;
};
// The three counters bound the queue: records from ackTxSeq up to nackTxSeq are in flight, those
// from nackTxSeq up to nextTxSeq still wait. A one-byte payload takes 3 bytes in the ring, so
// ringUsed is 3 times nextTxSeq minus ackTxSeq.
struct WindowCase {
  const char *name;
  std::vector<WindowStep> steps;
  int32_t ackTxSeq, nackTxSeq, nextTxSeq;
  uint32_t ringUsed;
  int alive;         // -1: not checked
  int retransTimer;  // -1: not checked
};

class LinkWindowTest : public LinkTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(LinkWindowTest, frames_out_and_counters_after) {
  const WindowCase &c = GetParam();
  synchronise();
  uint8_t next = 0;
  for (const WindowStep &step : c.steps) {
    SCOPED_TRACE(step.act);
    std::string act = step.act;
    if (act == "cmd") {
      send(0x20, {next});
      ++next;
    } else if (act == "retransmit") {
      retransmit(testLink, ackTxSeq);
    } else {
      receive(line, controlFrame(static_cast<uint8_t>(std::stoi(act.substr(4), nullptr, 16))));
    }
    std::string expected;
    std::istringstream tokens(step.out);
    for (std::string t; tokens >> t;) {
      if (!expected.empty()) expected += " ";
      if (t[0] == 'F') {
        int n = std::stoi(t.substr(1));
        expected += frameOut(n, 0x20, {static_cast<uint8_t>(n)});
      } else {
        expected += t;
      }
    }
    EXPECT_EQ(toHex(line.drain()), expected);
  }
  EXPECT_EQ(ackTxSeq, c.ackTxSeq);
  EXPECT_EQ(nackTxSeq, c.nackTxSeq);
  EXPECT_EQ(nextTxSeq, c.nextTxSeq);
  EXPECT_EQ(ringUsed(cbRetrans), c.ringUsed);
  if (c.alive >= 0) {
    EXPECT_EQ(alive, c.alive);
  }
  if (c.retransTimer >= 0) {
    EXPECT_EQ(isTimerActive(retransFd), c.retransTimer == 1);
  }
}

// The numbers in a row are ackTxSeq, nackTxSeq, nextTxSeq, ring bytes, alive and timer. After four
// commands and "mcu 82", frames 0 and 1 leave the ring and frame 3 enters the window, which gives
// 2, 4, 4 and 2 records of 3 bytes. Case names become test names, so they must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkWindowTest,
    ::testing::Values(
        WindowCase{"a_fourth_frame_waits_for_the_window",
                   {{"cmd", "F0"}, {"cmd", "F1"}, {"cmd", "F2"}, {"cmd", ""}},
                   0,
                   3,
                   4,
                   4u * 3u,
                   -1,
                   1},
        // s = 2: frames 0 and 1 are through, frame 3 goes out.
        WindowCase{"an_ack_of_two_lets_the_fourth_out",
                   {{"cmd", "F0"}, {"cmd", "F1"}, {"cmd", "F2"}, {"cmd", ""}, {"mcu 82", "F3"}},
                   2,
                   4,
                   4,
                   2u * 3u,
                   1,
                   1},
        // The MCU acknowledges all three in flight with one number: 3, 4 and 5 go
        // out before any timer has run, then 6 once those are through.
        WindowCase{"an_ack_of_the_whole_window_sends_the_queued_frames_at_once",
                   {{"cmd", "F0"},
                    {"cmd", "F1"},
                    {"cmd", "F2"},
                    {"cmd", ""},
                    {"cmd", ""},
                    {"cmd", ""},
                    {"cmd", ""},
                    {"mcu 83", "F3 F4 F5"}},
                   3,
                   6,
                   7,
                   4u * 3u,
                   1,
                   1},
        WindowCase{"the_queue_drains_through_the_window",
                   {{"cmd", "F0"},
                    {"cmd", "F1"},
                    {"cmd", "F2"},
                    {"cmd", ""},
                    {"cmd", ""},
                    {"cmd", ""},
                    {"cmd", ""},
                    {"mcu 83", "F3 F4 F5"},
                    {"mcu 86", "F6"},
                    {"mcu 87", ""}},
                   7,
                   7,
                   7,
                   0u,
                   1,
                   0},
        WindowCase{"an_ack_of_the_oldest_number_frees_nothing_but_marks_alive",
                   {{"cmd", "F0"}, {"mcu 80", ""}},
                   0,
                   1,
                   1,
                   3u,
                   1,
                   -1},
        // Only frame 0 exists: 3 names nothing.
        WindowCase{
            "an_ack_beyond_the_queued_frames_moves_nothing", {{"cmd", "F0"}, {"mcu 83", ""}}, 0, 1, 1, 3u, -1, -1},
        WindowCase{"after_one_beyond_a_good_ack_still_counts",
                   {{"cmd", "F0"}, {"mcu 83", ""}, {"mcu 81", ""}},
                   1,
                   1,
                   1,
                   0u,
                   1,
                   0},
        // Peeking only: the ring keeps all four.
        WindowCase{"retransmission_resends_the_window_from_the_oldest",
                   {{"cmd", "F0"}, {"cmd", "F1"}, {"cmd", "F2"}, {"cmd", ""}, {"retransmit", "F0 F1 F2"}},
                   0,
                   3,
                   4,
                   4u * 3u,
                   -1,
                   1},
        WindowCase{"a_sync_ack_with_queued_frames_drops_them_and_probes",
                   {{"cmd", "F0"}, {"cmd", "F1"}, {"cmd", "F2"}, {"cmd", ""}, {"cmd", ""}, {"mcu 90", "AA A0 5F 47"}},
                   0,
                   0,
                   0,
                   0u,
                   0,
                   -1}),
    [](const ::testing::TestParamInfo<WindowCase> &i) { return std::string(i.param.name); });

// Frame 15 is acknowledged with nibble 0 and frame 16 with nibble 1. The nibble therefore has to
// be read relative to the oldest unacknowledged number: 0 means 16 here, not a step back.
TEST_F(LinkTest, sequence_numbers_match_across_the_wrap) {
  synchronise();
  for (int i = 0; i < 17; ++i) {
    send(0x20, {static_cast<uint8_t>(i)});
    receive(line, controlFrame(static_cast<uint8_t>(0x80 | ((i + 1) & 0x0F))));
  }
  EXPECT_EQ(ackTxSeq, 17);
  EXPECT_EQ(ringUsed(cbRetrans), 0u);
}

TEST_F(LinkTest, counters_wrap_at_32_bits_without_losing_the_window) {
  synchronise();
  // All three are moved together because the ring is empty: equal counters mean that nothing is
  // queued or in flight.
  ackTxSeq = nackTxSeq = nextTxSeq = INT32_MAX;  // 0x7FFFFFFF: nibble F
  nextRxSeq = INT32_MAX;
  send(0x20, {1});
  send(0x20, {2});
  EXPECT_EQ(toHex(line.drain()), frameOut(0xF, 0x20, {1}) + " " + frameOut(0x0, 0x20, {2}));
  // The two frames took INT32_MAX and INT32_MIN, so the next expected number is INT32_MIN + 1,
  // whose low nibble is 1.
  receive(line, controlFrame(0x81));  // both through
  EXPECT_EQ(ackTxSeq, INT32_MIN + 1);
  EXPECT_EQ(ringUsed(cbRetrans), 0u);
  // The receiving side wraps too: nibble F matches INT32_MAX, and the expected number moves on to
  // INT32_MIN.
  receive(line, dataFrame(0x0F, 0x21, {}));
  EXPECT_EQ(nextRxSeq, INT32_MIN);
}

// A record has a 2-byte header up to 14 payload bytes and a 3-byte one from 15 on: 14 takes 16
// bytes, 15 takes 18 and 255 takes 258. Code that walks the ring must use the right size for each
// record.
TEST_F(LinkTest, record_header_grows_at_fifteen_bytes) {
  synchronise();
  send(0x20, Bytes(14, 0x11));
  EXPECT_EQ(ringUsed(cbRetrans), 16u);
  send(0x20, Bytes(15, 0x22));
  EXPECT_EQ(ringUsed(cbRetrans), 16u + 18u);
  send(0x20, Bytes(255, 0x33));
  EXPECT_EQ(ringUsed(cbRetrans), 16u + 18u + 258u);
}

// Each record takes 258 bytes, and no acknowledgement frees any. A refused frame uses up no
// sequence number, so nextTxSeq ends as the count of stored records. The 200 attempts must stay at
// or above what the ring can hold, or it would not fill.
TEST_F(LinkTest, full_ring_refuses_new_frame) {
  synchronise();
  Bytes big(255, 0x44);
  for (int i = 0; i < 200; ++i) send(0x20, big);
  EXPECT_EQ(nextTxSeq, static_cast<int32_t>(kRetransRingSize / 258));
  EXPECT_LT(ringFree(cbRetrans), 258u);
}

// The link's line takes its budget from the settings when it is attached.
TEST_F(LinkTest, the_write_budget_is_the_fifo_size_of_the_settings) {
  editSettings().serialFifoSize = 5;  // a control frame fits, a data frame does not
  linkAttach(testLink, serialFd, probeFd, retransFd, timeoutFd);
  synchronise();
  EXPECT_EQ(send(0x20, {0x01}), 0);
  EXPECT_EQ(toHex(line.drain()), "");
  EXPECT_EQ(nextTxSeq, 1);  // queued for the retransmission all the same
}

// The acknowledgement names the number expected next, not the one received: frame 0 is answered
// with 0x81.
TEST_F(LinkTest, data_frame_in_order_is_acked_with_next_number) {
  synchronise();
  receive(line, dataFrame(0x10, 0x21, {0x55}));
  EXPECT_EQ(nextRxSeq, 1);
  EXPECT_EQ(toHex(line.drain()), "AA 81 1C 73");
}

TEST_F(LinkTest, repeated_data_frame_is_dropped_and_acked_again) {
  synchronise();
  receive(line, dataFrame(0x10, 0x21, {0x55}));
  // The first acknowledgement is removed so that the second can be seen. A repeat has to be
  // answered, since the MCU may be resending because the first answer was lost.
  line.drain();
  receive(line, dataFrame(0x10, 0x21, {0x55}));
  EXPECT_EQ(nextRxSeq, 1);
  EXPECT_EQ(toHex(line.drain()), "AA 81 1C 73");
}

// Neither frame gets an answer or moves a counter, so traffic left over from an earlier session
// cannot disturb the numbering before synchronisation.
TEST_F(LinkTest, before_sync_only_hello_counts) {
  receive(line, controlFrame(0x81));
  receive(line, dataFrame(0x10, 0x21, {0x55}));
  EXPECT_EQ(toHex(line.drain()), "");
  EXPECT_FALSE(alive);
  EXPECT_EQ(nextRxSeq, 0);
}

// The hello carries number 5 while 0 is expected and is accepted all the same, as it opens a new
// session. The answer is a synchronisation acknowledgement followed by command 06 from client 0.
// Payload 0x11 gives version 17; a hello without payload sets -1.
TEST_F(LinkTest, mcu_hello_sets_version_and_asks_for_it) {
  receive(line, dataFrame(0x05, 0x00, {0x11}));
  EXPECT_EQ(version, 17);
  EXPECT_EQ(toHex(line.drain()), "AA 90 0C 71 " + frameOut(0, 0x06, {0x01}, 0));
  receive(line, dataFrame(0x00, 0x00, {}));
  EXPECT_EQ(version, -1);
}

// Client 0 with command 06 is the reply to the daemon's own query, so it updates `version`. It
// still counts as a data frame in sequence and has to be acknowledged.
TEST_F(LinkTest, version_report_is_consumed) {
  synchronise();
  receive(line, dataFrame(0x00, 0x06, {0x2A}));
  EXPECT_EQ(version, 0x2A);
  EXPECT_EQ(toHex(line.drain()), "AA 81 1C 73");
}

TEST(TimerTest, one_shot_timer_arms_and_zero_disarms) {
  int fd = createTimer();
  ASSERT_NE(fd, -1);
  EXPECT_FALSE(isTimerActive(fd));
  EXPECT_EQ(startTimer(fd, 1500), 0);
  itimerspec its{};
  timerfd_gettime(fd, &its);
  // A zero interval makes a timerfd fire once; a handler that wants another round must start it
  // again.
  EXPECT_EQ(its.it_interval.tv_sec, 0);
  EXPECT_EQ(its.it_interval.tv_nsec, 0);
  EXPECT_TRUE(isTimerActive(fd));
  EXPECT_EQ(startTimer(fd, 0), 0);
  EXPECT_FALSE(isTimerActive(fd));
  // Armed again first, so that stopTimer is tried on a running timer and not on one already
  // disarmed.
  startTimer(fd, 200);
  EXPECT_EQ(stopTimer(fd), 0);
  EXPECT_FALSE(isTimerActive(fd));
  close(fd);
}

}  // namespace

// Link layer: window of three, cumulative acknowledgements, synchronisation, the
// MCU's hello and the frames the daemon consumes itself.
#include <gtest/gtest.h>

#include <climits>
#include <sys/timerfd.h>
#include <unistd.h>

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
    return encodeCmd(nextTxSeq, clientId, command, payload.data(), static_cast<int>(payload.size()));
  }
  std::string frameOut(int32_t seq, uint8_t command, const Bytes &payload, int clientId = 1) {
    return toHex(dataFrame(static_cast<uint8_t>(clientId << 4 | (seq & 0x0F)), command, payload));
  }

  FakeLine line;
};

TEST_F(LinkTest, sync_ack_makes_link_ready_and_probes_with_zero) {
  send(0x00, {0x01}, 0);
  EXPECT_EQ(toHex(line.drain()), "AA 00 01 00 01 DB 4B");
  receive(line, hex("AA 90 0C 71"));
  EXPECT_TRUE(ready);
  EXPECT_EQ(toHex(line.drain()), "AA A0 5F 47");
  EXPECT_EQ(ringUsed(cbRetrans), 0u);  // the pending hello is dropped
  EXPECT_EQ(nextTxSeq, 0);
}

TEST_F(LinkTest, fourth_frame_waits_for_window) {
  synchronise();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(0x20, {static_cast<uint8_t>(i)}), 7);
  EXPECT_EQ(send(0x20, {3}), 0);
  EXPECT_EQ(toHex(line.drain()), frameOut(0, 0x20, {0}) + " " + frameOut(1, 0x20, {1}) + " " + frameOut(2, 0x20, {2}));
  EXPECT_EQ(nextTxSeq, 4);
  EXPECT_EQ(nackTxSeq, 3);

  // s = 2: frames 0 and 1 are through, frame 3 goes out.
  receive(line, controlFrame(0x82));
  EXPECT_EQ(ackTxSeq, 2);
  EXPECT_EQ(ringUsed(cbRetrans), 2u * 3u);
  Bytes out = line.drain();
  EXPECT_EQ(toHex(out).substr(0, 20), frameOut(3, 0x20, {3}).substr(0, 20));
  EXPECT_TRUE(alive);
}

TEST_F(LinkTest, an_ack_of_the_whole_window_sends_the_queued_frames_at_once) {
  synchronise();
  for (int i = 0; i < 7; ++i) send(0x20, {static_cast<uint8_t>(i)});
  line.drain();
  // The MCU acknowledges all three in flight with one number: 3, 4 and 5 go out
  // before any timer has run, then 6 once those are through.
  receive(line, controlFrame(0x83));
  EXPECT_EQ(toHex(line.drain()), frameOut(3, 0x20, {3}) + " " + frameOut(4, 0x20, {4}) + " " + frameOut(5, 0x20, {5}));
  EXPECT_EQ(nackTxSeq, 6);
  EXPECT_TRUE(isTimerActive(retransFd));
  receive(line, controlFrame(0x86));
  EXPECT_EQ(toHex(line.drain()), frameOut(6, 0x20, {6}));
  receive(line, controlFrame(0x87));
  EXPECT_EQ(toHex(line.drain()), "");
  EXPECT_EQ(ringUsed(cbRetrans), 0u);
  EXPECT_FALSE(isTimerActive(retransFd));
}

TEST_F(LinkTest, ack_of_oldest_number_frees_nothing_but_marks_alive) {
  synchronise();
  send(0x20, {0});
  line.drain();
  receive(line, controlFrame(0x80));
  EXPECT_EQ(ackTxSeq, 0);
  EXPECT_EQ(ringUsed(cbRetrans), 3u);
  EXPECT_TRUE(alive);
}

TEST_F(LinkTest, ack_beyond_queued_frames_moves_nothing) {
  synchronise();
  send(0x20, {0});
  line.drain();
  receive(line, controlFrame(0x83));  // only frame 0 exists
  EXPECT_EQ(ackTxSeq, 0);
  receive(line, controlFrame(0x81));
  EXPECT_EQ(ackTxSeq, 1);
  EXPECT_EQ(ringUsed(cbRetrans), 0u);
  EXPECT_FALSE(isTimerActive(retransFd));
}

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
  ackTxSeq = nackTxSeq = nextTxSeq = INT32_MAX;  // 0x7FFFFFFF: nibble F
  nextRxSeq = INT32_MAX;
  send(0x20, {1});
  send(0x20, {2});
  EXPECT_EQ(toHex(line.drain()), frameOut(0xF, 0x20, {1}) + " " + frameOut(0x0, 0x20, {2}));
  receive(line, controlFrame(0x81));  // both through
  EXPECT_EQ(ackTxSeq, INT32_MIN + 1);
  EXPECT_EQ(ringUsed(cbRetrans), 0u);
  receive(line, dataFrame(0x0F, 0x21, {}));
  EXPECT_EQ(nextRxSeq, INT32_MIN);
}

TEST_F(LinkTest, record_header_grows_at_fifteen_bytes) {
  synchronise();
  send(0x20, Bytes(14, 0x11));
  EXPECT_EQ(ringUsed(cbRetrans), 16u);
  send(0x20, Bytes(15, 0x22));
  EXPECT_EQ(ringUsed(cbRetrans), 16u + 18u);
  send(0x20, Bytes(255, 0x33));
  EXPECT_EQ(ringUsed(cbRetrans), 16u + 18u + 258u);
}

TEST_F(LinkTest, retransmission_resends_window_from_oldest) {
  synchronise();
  for (int i = 0; i < 4; ++i) send(0x20, {static_cast<uint8_t>(i)});
  line.drain();
  retransmit(ackTxSeq);
  EXPECT_EQ(toHex(line.drain()), frameOut(0, 0x20, {0}) + " " + frameOut(1, 0x20, {1}) + " " + frameOut(2, 0x20, {2}));
  EXPECT_EQ(ringUsed(cbRetrans), 4u * 3u);  // peeking only
}

TEST_F(LinkTest, full_ring_refuses_new_frame) {
  synchronise();
  Bytes big(255, 0x44);
  for (int i = 0; i < 200; ++i) send(0x20, big);
  EXPECT_EQ(nextTxSeq, static_cast<int32_t>(kRetransRingSize / 258));
  EXPECT_LT(ringFree(cbRetrans), 258u);
}

TEST_F(LinkTest, sync_ack_with_queued_frames_drops_them) {
  synchronise();
  for (int i = 0; i < 5; ++i) send(0x20, {static_cast<uint8_t>(i)});
  line.drain();
  receive(line, controlFrame(0x90));
  EXPECT_EQ(ringUsed(cbRetrans), 0u);
  EXPECT_EQ(toHex(line.drain()), "AA A0 5F 47");
}

TEST_F(LinkTest, data_frame_in_order_is_acked_with_next_number) {
  synchronise();
  receive(line, dataFrame(0x10, 0x21, {0x55}));
  EXPECT_EQ(nextRxSeq, 1);
  EXPECT_EQ(toHex(line.drain()), "AA 81 1C 73");
}

TEST_F(LinkTest, repeated_data_frame_is_dropped_and_acked_again) {
  synchronise();
  receive(line, dataFrame(0x10, 0x21, {0x55}));
  line.drain();
  receive(line, dataFrame(0x10, 0x21, {0x55}));
  EXPECT_EQ(nextRxSeq, 1);
  EXPECT_EQ(toHex(line.drain()), "AA 81 1C 73");
}

TEST_F(LinkTest, before_sync_only_hello_counts) {
  receive(line, controlFrame(0x81));
  receive(line, dataFrame(0x10, 0x21, {0x55}));
  EXPECT_EQ(toHex(line.drain()), "");
  EXPECT_FALSE(alive);
  EXPECT_EQ(nextRxSeq, 0);
}

TEST_F(LinkTest, mcu_hello_sets_version_and_asks_for_it) {
  receive(line, dataFrame(0x05, 0x00, {0x11}));
  EXPECT_EQ(version, 17);
  EXPECT_EQ(toHex(line.drain()), "AA 90 0C 71 " + frameOut(0, 0x06, {0x01}, 0));
  receive(line, dataFrame(0x00, 0x00, {}));
  EXPECT_EQ(version, -1);
}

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
  EXPECT_EQ(its.it_interval.tv_sec, 0);
  EXPECT_EQ(its.it_interval.tv_nsec, 0);
  EXPECT_TRUE(isTimerActive(fd));
  EXPECT_EQ(startTimer(fd, 0), 0);
  EXPECT_FALSE(isTimerActive(fd));
  startTimer(fd, 200);
  EXPECT_EQ(stopTimer(fd), 0);
  EXPECT_FALSE(isTimerActive(fd));
  close(fd);
}

}  // namespace

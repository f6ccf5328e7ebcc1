// Serial primitives: the speed table, the all-or-nothing write budget, reads that
// never wait, and a driver without serial ioctls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "eventloop.h"
#include "fake_line.h"
#include "serial.h"

namespace {

// Speeds without a termios code, zero and negative values all give B0, so callers must treat B0 as
// unsupported and not as a speed.
TEST(SerialTest, speeds_map_to_codes_of_same_value) {
  struct Row {
    int32_t speed;
    speed_t code;
  } rows[] = {{115200, B115200}, {9600, B9600}, {4000000, B4000000}, {100, B0}, {0, B0}, {-1, B0}};
  for (const Row &row : rows) EXPECT_EQ(speedCode(row.speed), row.code) << row.speed;
}

// Pending output and the new block together may reach the limit but not pass it: 1020 + 4 = 1024
// fits, 1020 + 6 = 1026 does not.
TEST(SerialTest, budget_counts_pending_output_against_fifo_size) {
  EXPECT_FALSE(fitsBudget(1024, 1020, 6));
  EXPECT_TRUE(fitsBudget(1024, 1020, 4));
  EXPECT_TRUE(fitsBudget(1024, 0, 1024));
  EXPECT_FALSE(fitsBudget(1024, 0, 1025));
}

// The first four numbers are the settings handed to makeRaw, the rest the flags expected
// afterwards. `odd` is looked at only in rows with parity on.
struct RawCase {
  const char *name;
  int32_t dataBits, parity, stopBits, flowCtrl;
  tcflag_t size;
  bool parityOn, odd, twoStops, rtscts;
};

TEST(SerialTest, raw_mode_takes_character_format_from_settings) {
  // Values outside the known ones fall back instead of failing: 9 data bits become 8, parity x
  // becomes none and 3 stop bits become one. Parity letters work in either case.
  const RawCase rows[] = {
      {"8N1 default", 8, 'N', 1, 0, CS8, false, false, false, false},
      {"9 bits fall back to 8", 9, 'N', 1, 0, CS8, false, false, false, false},
      {"7 bits", 7, 'n', 1, 0, CS7, false, false, false, false},
      {"6 bits", 6, 'x', 1, 0, CS6, false, false, false, false},
      {"5 bits", 5, 'N', 1, 0, CS5, false, false, false, false},
      {"even", 8, 'e', 1, 0, CS8, true, false, false, false},
      {"EVEN", 8, 'E', 1, 0, CS8, true, false, false, false},
      {"odd", 8, 'o', 1, 0, CS8, true, true, false, false},
      {"two stop bits", 8, 'N', 2, 0, CS8, false, false, true, false},
      {"three is one stop bit", 8, 'N', 3, 0, CS8, false, false, false, false},
      {"hardware flow control", 8, 'N', 1, 1, CS8, false, false, false, true},
  };
  for (const RawCase &row : rows) {
    SCOPED_TRACE(row.name);
    termios tio{};
    // Start from a cooked line with everything set that raw mode must clear.
    tio.c_cflag = CS8 | PARENB | PARODD | CSTOPB | CRTSCTS;
    tio.c_lflag = ICANON | ECHO | ECHOE | ECHONL | ISIG;
    tio.c_iflag = IXON | IXOFF | IXANY | INLCR | IGNCR | ICRNL | ISTRIP | PARMRK | IGNBRK | BRKINT;
    tio.c_oflag = OPOST;
    // Both start nonzero so that makeRaw has to write them. With both at 0 a read returns at once
    // with whatever is there, which the event loop needs.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 5;
    makeRaw(tio, row.dataBits, row.parity, row.stopBits, row.flowCtrl);
    EXPECT_EQ(tio.c_cflag & CSIZE, row.size);
    EXPECT_EQ((tio.c_cflag & PARENB) != 0, row.parityOn);
    if (row.parityOn) {
      EXPECT_EQ((tio.c_cflag & PARODD) != 0, row.odd);
    }
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, row.parityOn);
    // ISTRIP is set beforehand, so a row without parity also proves that it gets cleared. That is
    // why it is absent from the mask of flags that must always be off.
    EXPECT_EQ((tio.c_iflag & ISTRIP) != 0, row.parityOn);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, row.twoStops);
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, row.rtscts);
    // The starting flags lack these two, so makeRaw must add them: the receiver is switched on and
    // modem control lines are ignored.
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | INLCR | IGNCR | ICRNL | PARMRK | IGNBRK | BRKINT), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
  }
}

TEST(SerialTest, write_goes_out_whole_or_not_at_all) {
  FakeLine line;
  const uint8_t frame[6] = {1, 2, 3, 4, 5, 6};
  SerialLine_t small = serialLine(serialFd, 5);  // less budget than the frame needs
  EXPECT_EQ(writeSerial(small, frame, 6), 0);
  EXPECT_EQ(toHex(line.drain()), "");
  SerialLine_t ample = serialLine(serialFd, 1 << 20);
  EXPECT_EQ(writeSerial(ample, frame, 6), 6);
  EXPECT_EQ(toHex(line.drain()), "01 02 03 04 05 06");
}

TEST(SerialTest, a_block_taken_in_parts_goes_out_once_from_where_it_stopped) {
  FakeLine line;
  SerialLine_t out = serialLine(serialFd, 1 << 20);
  int small = 4096;  // the socket takes the block in many parts
  setsockopt(serialFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Bytes block(300000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31 + i / 251);
  Bytes got;
  std::thread mcu([&] {
    uint8_t buf[4096];
    while (got.size() < block.size()) {
      pollfd p = {line.mcu, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      ssize_t n = read(line.mcu, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
  });
  writeSerialAll(out, block.data(), static_cast<int>(block.size()));
  mcu.join();
  EXPECT_EQ(got.size(), block.size());
  EXPECT_TRUE(got == block);
  EXPECT_EQ(toHex(line.drain()), "") << "nothing sent twice";
}

TEST(SerialTest, read_of_empty_line_returns_zero_at_once) {
  FakeLine line;
  uint8_t buf[4];
  EXPECT_EQ(readSerial(serialFd, buf, 4), 0);
  line.feed({7});
  // Asking for 4 bytes with 1 waiting returns 1: the read does not hold out for a full buffer.
  EXPECT_EQ(readSerial(serialFd, buf, 4), 1);
}

TEST(SerialTest, driver_without_serial_ioctls_is_refused) {
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminals here";
  // A pseudo-terminal has termios but no TIOCGSERIAL.
  EXPECT_EQ(setSerial(slave, 115200, 8, 'N', 1, 0, 0, 1024), -1);
  close(master);
  close(slave);
}

}  // namespace

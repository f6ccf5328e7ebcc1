// Serial primitives: the speed table, the all-or-nothing write budget, reads that
// never wait, and a driver without serial ioctls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "config.h"
#include "eventloop.h"
#include "fake_line.h"
#include "serial.h"

namespace {

TEST(SerialTest, speeds_map_to_codes_of_same_value) {
  struct Row {
    int32_t speed;
    speed_t code;
  } rows[] = {{115200, B115200}, {9600, B9600}, {4000000, B4000000}, {100, B0}, {0, B0}, {-1, B0}};
  for (const Row &row : rows) EXPECT_EQ(speedCode(row.speed), row.code) << row.speed;
}

TEST(SerialTest, write_goes_out_whole_or_not_at_all) {
  FakeLine line;
  settings = kDefaultSettings;
  const uint8_t frame[6] = {1, 2, 3, 4, 5, 6};
  settings.serialFifoSize = 5;  // less budget than the frame needs
  EXPECT_EQ(writeSerial(serialFd, frame, 6), 0);
  EXPECT_EQ(toHex(line.drain()), "");
  settings.serialFifoSize = 1 << 20;
  EXPECT_EQ(writeSerial(serialFd, frame, 6), 6);
  EXPECT_EQ(toHex(line.drain()), "01 02 03 04 05 06");
  settings = kDefaultSettings;
}

TEST(SerialTest, read_of_empty_line_returns_zero_at_once) {
  FakeLine line;
  uint8_t buf[4];
  EXPECT_EQ(readSerial(serialFd, buf, 4), 0);
  line.feed({7});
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

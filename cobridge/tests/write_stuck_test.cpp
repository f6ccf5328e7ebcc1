// A device that stopped reading: a write to it blocks, and sdio_serial_write_stuck
// tells the main loop so (it then withholds the supervisor's sign of life). A pipe
// filled to the brim stands in for the device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "sdio_serial.h"

namespace {

TEST(WriteStuck, a_write_that_blocks_counts_as_stuck_once_its_bound_passed_and_not_after) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  char fill[4096] = {};
  while (write(fds[1], fill, sizeof fill) > 0) {}
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
  sdio_serial_config.fd.store(fds[1]);
  sdio_serial_config.state.store(SDIO_SERIAL_STATE_UP);
  EXPECT_FALSE(sdio_serial_write_stuck(0)) << "no write runs";

  int result = 1;
  std::thread sender([&] { result = sdio_serial_send("{\"method\":\"x\"}"); });
  // Bounded for liveness only: the write cannot end while nobody reads.
  for (int i = 0; i < 3000 && !sdio_serial_write_stuck(0); ++i) usleep(10000);
  EXPECT_TRUE(sdio_serial_write_stuck(0));
  EXPECT_FALSE(sdio_serial_write_stuck(3600)) << "within its bound a write is no hang";

  // The device reads again: the write ends, and nothing counts as stuck.
  ssize_t drained = 0;
  while (drained < static_cast<ssize_t>(sizeof fill)) drained += read(fds[0], fill, sizeof fill);
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(sdio_serial_write_stuck(0));
  sdio_serial_config.state.store(SDIO_SERIAL_STATE_DOWN);
  sdio_serial_config.fd.store(-1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

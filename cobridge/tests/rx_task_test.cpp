// The link's receive thread on a pty, as the simulator presents the device: good
// frames reach the callback once each, in order, from offset 6 on; altered frames
// and stray bytes between frames reach nothing. The bring-up is not run here (it
// needs the simulator's namespace); the test opens the pty and marks the link up.
#include <gtest/gtest.h>

#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "esp_hosted_driver.h"
#include "frame_support.h"
#include "sdio_frame.h"
#include "sdio_serial.h"

namespace {

using cbtest::bytes;

bytes from_offset_6(const bytes &f) { return bytes(f.begin() + 6, f.end()); }

TEST(SdioRxTask, good_frames_reach_the_callback_in_order_and_nothing_else) {
  const int master = cbtest::pty_master();
  ASSERT_GE(master, 0);
  esp_hosted_handle_t *h = esp_hosted_driver_open(ptsname(master));
  ASSERT_NE(h, nullptr);
  sdio_serial_config.callback = cbtest::sink_frame;
  sdio_serial_config.fd.store(h->fd);
  sdio_serial_config.state.store(SDIO_SERIAL_STATE_UP);
  pthread_t rx;
  ASSERT_EQ(pthread_create(&rx, nullptr, sdio_serial_rx_task, nullptr), 0);
  pthread_detach(rx);

  std::vector<bytes> expect;
  bytes stream;
  for (int i = 0; i < 40; ++i) {
    const bytes good = cbtest::wire_frame(
        SDIO_TYPE_JSON, cbtest::text_bytes("{\"method\":\"m" + std::to_string(i) + "\"}"), static_cast<uint8_t>(i));
    if (i % 5 == 1) {
      stream = cbtest::cat(stream, cbtest::wire_frame(SDIO_TYPE_JSON, cbtest::text_bytes("{\"x\":1}"), 0, false));
    }
    if (i % 7 == 3) {
      stream = cbtest::cat(stream, {0x00, 0x13, 0x37, 0xA5, 0x00});  // garbage with a false start
    }
    if (i % 9 == 4) {
      stream = cbtest::cat(stream, cbtest::wire_frame(SDIO_TYPE_HEARTBEAT, {}));
      expect.push_back(from_offset_6(cbtest::wire_frame(SDIO_TYPE_HEARTBEAT, {})));
    }
    stream = cbtest::cat(stream, good);
    expect.push_back(from_offset_6(good));
  }
  // A trailing heartbeat flushes the reader past the last garbage.
  stream = cbtest::cat(stream, cbtest::wire_frame(SDIO_TYPE_HEARTBEAT, {}));
  expect.push_back(from_offset_6(cbtest::wire_frame(SDIO_TYPE_HEARTBEAT, {})));
  ASSERT_EQ(write(master, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));

  const std::vector<bytes> got = cbtest::sunk_frames(expect.size());
  sdio_serial_config.state.store(SDIO_SERIAL_STATE_DOWN);  // the thread idles from here
  ASSERT_EQ(got.size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(got[i], expect[i]) << "frame " << i;
  }
  sdio_serial_config.fd.store(-1);
  EXPECT_EQ(esp_hosted_driver_close(&h), 0);
  close(master);
}

}  // namespace

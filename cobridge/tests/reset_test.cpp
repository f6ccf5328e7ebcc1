// A reset while the receive thread is inside a frame read: a socket that another
// thread opens during the bring-up (the bus library reconnecting, say) keeps every
// byte sent to it, and the reopened device reaches the receive thread again. The
// bring-up here is a stand-in (no shell commands): it opens the socket, lets the
// receive thread's pending read run out, counts what the socket's owner gets, and
// returns a fresh pty as the reopened device.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "esp_hosted_driver.h"
#include "frame_support.h"
#include "sdio_frame.h"
#include "sdio_serial.h"

namespace {

using cbtest::bytes;

constexpr size_t SOCKET_BYTES = 48;
// Longer than the receive thread's read time-out, so its read on the old number
// has ended and a new one has begun while the socket holds its bytes.
constexpr int READ_OUTLAST_MS = (SDIO_RX_TIMEOUT_S + 2) * 1000;

int g_new_master = -1;
size_t g_socket_got = 0;
int g_socket_fd = -1;

// Reads what the socket holds now, without waiting.
size_t drain(int fd) {
  size_t got = 0;
  uint8_t buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) {
      return got;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      return got;
    }
    got += static_cast<size_t>(n);
  }
}

esp_hosted_handle_t *bring_up_with_a_socket_opened_meanwhile() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return nullptr;
  }
  g_socket_fd = pair[0];
  const std::string bytes48(SOCKET_BYTES, 'x');  // no 0xA5: nothing a frame reader keeps
  if (write(pair[1], bytes48.data(), bytes48.size()) != static_cast<ssize_t>(bytes48.size())) {
    return nullptr;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(READ_OUTLAST_MS));
  g_socket_got = drain(pair[0]);
  close(pair[1]);
  g_new_master = cbtest::pty_master();
  return g_new_master < 0 ? nullptr : esp_hosted_driver_open(ptsname(g_new_master));
}

TEST(SdioReset, socket_opened_during_a_reset_keeps_its_bytes_and_the_new_device_is_read) {
  const int master = cbtest::pty_master();
  ASSERT_GE(master, 0);
  esp_hosted_handle_t *h = esp_hosted_driver_open(ptsname(master));
  ASSERT_NE(h, nullptr);
  const int number = h->fd;
  sdio_serial_config.callback = cbtest::sink_frame;
  sdio_serial_config.handle = h;
  sdio_serial_config.fd.store(h->fd);
  sdio_serial_config.state.store(SDIO_SERIAL_STATE_UP);
  pthread_t rx;
  ASSERT_EQ(pthread_create(&rx, nullptr, sdio_serial_rx_task, nullptr), 0);
  pthread_detach(rx);

  const bytes before = cbtest::wire_frame(SDIO_TYPE_HEARTBEAT, {0});
  ASSERT_EQ(write(master, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  ASSERT_EQ(cbtest::sunk_frames(1).size(), 1u);
  // The receive thread now waits in its next read on the device.

  ASSERT_EQ(sdio_serial_reset_with(bring_up_with_a_socket_opened_meanwhile), 0);
  EXPECT_EQ(g_socket_got, SOCKET_BYTES) << "the receive thread read the socket's bytes";
  EXPECT_NE(g_socket_fd, number) << "the link's number was free during the bring-up";
  EXPECT_EQ(sdio_serial_config.fd.load(), number) << "the reopened device is on the link's number";

  const bytes after = cbtest::wire_frame(SDIO_TYPE_JSON, cbtest::text_bytes("{\"method\":\"after\"}"));
  ASSERT_EQ(write(g_new_master, after.data(), after.size()), static_cast<ssize_t>(after.size()));
  const std::vector<bytes> got = cbtest::sunk_frames(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], bytes(after.begin() + 6, after.end()));
  sdio_serial_config.state.store(SDIO_SERIAL_STATE_DOWN);
  close(master);
}

}  // namespace

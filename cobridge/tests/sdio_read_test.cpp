// Header and body reads with their four tries, and whole frame reads, against real
// descriptors: a sequenced-packet socket pair makes each read take exactly one
// written packet, so the tries are counted without timing; a pty carries frames
// the way the simulator's device does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "esp_hosted_driver.h"
#include "frame_support.h"
#include "sdio_frame.h"
#include "sdio_serial.h"

namespace {

using cbtest::bytes;

// One read per packet; closing the writer turns later reads into end-of-stream.
struct Packets {
  // Both ends stay -1 when no pair could be made, and the destructor then closes nothing.
  int rd = -1;
  int wr = -1;
  Packets() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0) {
      rd = sv[0];
      wr = sv[1];
    }
  }
  ~Packets() {
    close_writer();
    if (rd >= 0) {
      close(rd);
    }
  }
  // A failed ASSERT returns from send only, so the calling test runs on with the failure recorded.
  void send(const bytes &b) const { ASSERT_EQ(write(wr, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  void close_writer() {
    if (wr >= 0) {
      close(wr);
      // Marks the end as closed, so that the destructor doesn't close the same descriptor number
      // again after a test has closed it early.
      wr = -1;
    }
  }
};

bytes header_of(const bytes &frame) { return bytes(frame.begin(), frame.begin() + 10); }

TEST(SdioRead, header_after_stray_bytes_is_found_by_shifting) {
  Packets p;
  const bytes frame = cbtest::wire_frame(0xB030, cbtest::text_bytes("{}"));
  // Three stray bytes and seven header bytes, then the header's last three.
  p.send(cbtest::cat({0x01, 0x02, 0x03}, bytes(frame.begin(), frame.begin() + 7)));
  // The first ten bytes hold the start at index 3. The seven bytes from there move to the front,
  // which leaves room for exactly these three.
  p.send(bytes(frame.begin() + 7, frame.begin() + 10));
  uint8_t buf[10];
  // The filler differs from the zeros in the header, so a byte that was never written can't pass
  // as a correct one.
  std::memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(sdio_tl_read_header(p.rd, buf, 1), 0);
  EXPECT_EQ(bytes(buf, buf + 10), header_of(frame));
}

TEST(SdioRead, ten_bytes_without_start_are_discarded_whole) {
  Packets p;
  const bytes frame = cbtest::wire_frame(0x0042, {7, 8});
  // With no 0xA5 in the full buffer there is nothing to shift, so all ten bytes go and the next
  // read can take a whole header.
  p.send({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  p.send(header_of(frame));
  uint8_t buf[10] = {};
  ASSERT_EQ(sdio_tl_read_header(p.rd, buf, 1), 0);
  EXPECT_EQ(bytes(buf, buf + 10), header_of(frame));
}

TEST(SdioRead, header_takes_at_most_four_reads) {
  const bytes frame = cbtest::wire_frame(0x0042, {7});
  const bytes h = header_of(frame);
  {
    Packets p;  // the header in four pieces: found on the fourth read
    // The pieces are 2 + 3 + 3 + 2 = 10 bytes, complete on the last permitted read.
    p.send({h[0], h[1]});
    p.send({h[2], h[3], h[4]});
    p.send({h[5], h[6], h[7]});
    p.send({h[8], h[9]});
    uint8_t buf[10] = {};
    EXPECT_EQ(sdio_tl_read_header(p.rd, buf, 1), 0);
  }
  {
    Packets p;  // a stray packet first: the fourth read still lacks a byte
    // Four reads bring 1 + 2 + 3 + 3 = 9 bytes. The fifth packet is already waiting, so it is the
    // limit on reads and not a lack of data that ends the call.
    p.send({0x00});
    p.send({h[0], h[1]});
    p.send({h[2], h[3], h[4]});
    p.send({h[5], h[6], h[7]});
    p.send({h[8], h[9]});
    uint8_t buf[10] = {};
    EXPECT_EQ(sdio_tl_read_header(p.rd, buf, 1), -1);
  }
}

TEST(SdioRead, end_of_stream_uses_up_the_tries) {
  Packets p;
  p.send({0xA5, 0x22, 0});
  // Once the queued packet is taken, reads return 0 at once. The call must give up then and not
  // loop on a header that can't be completed.
  p.close_writer();
  uint8_t buf[10] = {};
  EXPECT_EQ(sdio_tl_read_header(p.rd, buf, 1), -1);
}

TEST(SdioRead, read_error_ends_at_once) {
  uint8_t buf[10] = {};
  // Descriptor -1 can't be read, so both calls meet a read error without any packet being set up.
  EXPECT_EQ(sdio_tl_read_header(-1, buf, 1), -1);
  EXPECT_EQ(sdio_tl_read_body(-1, buf, 4, 1), -1);
}

TEST(SdioRead, body_takes_at_most_four_reads) {
  {
    Packets p;
    // Body bytes are appended across packets: 1 + 2 + 1 + 2 = 6, complete on the fourth read.
    p.send({1});
    p.send({2, 3});
    p.send({4});
    p.send({5, 6});
    uint8_t buf[6] = {};
    ASSERT_EQ(sdio_tl_read_body(p.rd, buf, 6, 1), 0);
    EXPECT_EQ(bytes(buf, buf + 6), (bytes{1, 2, 3, 4, 5, 6}));
  }
  {
    Packets p;
    // Five one-byte packets would need a fifth read, so the body stays one byte short.
    for (uint8_t b = 1; b <= 5; ++b) {
      p.send({b});
    }
    uint8_t buf[5] = {};
    EXPECT_EQ(sdio_tl_read_body(p.rd, buf, 5, 1), -1);
  }
  uint8_t none[1] = {0xEE};
  // The same bad descriptor fails above with length 4, so success here shows that length 0 returns
  // before any read.
  EXPECT_EQ(sdio_tl_read_body(-1, none, 0, 1), 0) << "an empty body needs no read";
}

// Frame reads through the link's reader on a pipe holding the whole stream.
struct Stream {
  int rd = -1;
  // Refers to the descriptor that Stream owns and closes. It stays -1 if the pipe could not be
  // made, and reads are then refused.
  esp_hosted_handle_t handle{-1};
  explicit Stream(const bytes &b) {
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    // Nobody reads yet, so the stream must fit in the pipe's own buffer or this write would block.
    EXPECT_EQ(write(fds[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
    // With the write end closed, a reader that runs past the data gets end-of-stream instead of
    // waiting for its time-out.
    close(fds[1]);
    rd = fds[0];
    handle.fd = rd;
  }
  ~Stream() {
    if (rd >= 0) {
      close(rd);
    }
  }
  int read(std::vector<uint8_t> &buf) {
    // Clears what an earlier read left, so an old frame can't be mistaken for a new one. The
    // vector's size is the capacity given to the reader.
    std::fill(buf.begin(), buf.end(), 0);
    return sdio_serial_read(&handle, buf.data(), static_cast<int>(buf.size()), 1);
  }
};

TEST(SdioRead, frame_with_length_field_four_reads_as_ten_bytes) {
  const bytes hb = cbtest::wire_frame(0xFFFF, {});
  // Length 4 covers header bytes 6 to 9 only, so the frame ends with its header and no body
  // follows.
  ASSERT_EQ(hb[3], 4);
  Stream s(hb);
  std::vector<uint8_t> buf(SDIO_TL_RX_FRAME_MAX);
  ASSERT_EQ(s.read(buf), 10);
  EXPECT_EQ(sdio_tl_decode(buf.data(), 10), 0);
}

TEST(SdioRead, oversize_length_is_refused_and_the_next_frame_found) {
  // A header claiming 3000 bytes, twenty bytes of its "body" without 0xA5, then a frame.
  bytes bad = {0xA5, 0x22, 0, 0xB8, 0x0B, 0, 1, 0x30, 0xB0, 0};
  const bytes good = cbtest::wire_frame(0xB030, cbtest::text_bytes("{\"method\":\"a\"}"));
  Stream s(cbtest::cat(cbtest::cat(bad, bytes(20, 0x11)), good));
  std::vector<uint8_t> buf(SDIO_TL_RX_FRAME_MAX);
  // 0x0BB8 is 3000, which makes a frame of 3006 bytes. The refusal must take only the header from
  // the pipe, because skipping the claimed body would swallow the good frame too.
  EXPECT_EQ(s.read(buf), -1);
  // The twenty 0x11 bytes go as two blocks of ten without a start byte. The third read then gets
  // the good header, within the four tries.
  ASSERT_EQ(s.read(buf), static_cast<int>(good.size()));
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + static_cast<long>(good.size())), good);
}

TEST(SdioRead, length_field_below_four_is_refused) {
  // Length 3 would mean a frame of 9 bytes, less than the ten-byte header already read.
  Stream s({0xA5, 0x22, 0, 3, 0, 0, 1, 0x30, 0xB0, 0});
  std::vector<uint8_t> buf(SDIO_TL_RX_FRAME_MAX);
  EXPECT_EQ(s.read(buf), -1);
}

TEST(SdioRead, largest_frame_fills_the_buffer_exactly) {
  // The payload leaves out the ten header bytes, so the frame is exactly as long as the buffer.
  const bytes big = cbtest::wire_frame(0x0007, bytes(SDIO_TL_RX_FRAME_MAX - 10, 0x5A));
  Stream s(big);
  std::vector<uint8_t> buf(SDIO_TL_RX_FRAME_MAX);
  ASSERT_EQ(s.read(buf), SDIO_TL_RX_FRAME_MAX);
  EXPECT_EQ(sdio_tl_decode(buf.data(), SDIO_TL_RX_FRAME_MAX), 0);
  const bytes over = cbtest::wire_frame(0x0007, bytes(SDIO_TL_RX_FRAME_MAX - 9, 0x5A));
  Stream s2(over);
  EXPECT_EQ(s2.read(buf), -1) << "one byte more than the buffer is refused";
}

TEST(SdioRead, bad_arguments_read_nothing) {
  uint8_t buf[16];
  esp_hosted_handle_t closed{-1};
  // Descriptor 0 is standard input. Each call that uses it has another bad argument, which must be
  // caught before any read.
  esp_hosted_handle_t some{0};
  EXPECT_EQ(sdio_serial_read(nullptr, buf, 16, 1), -1);
  EXPECT_EQ(sdio_serial_read(&closed, buf, 16, 1), -1);
  EXPECT_EQ(sdio_serial_read(&some, nullptr, 16, 1), -1);
  EXPECT_EQ(sdio_serial_read(&some, buf, 0, 1), -1);
  EXPECT_EQ(sdio_serial_read(&some, buf, 16, 0), -1);
}

TEST(SdioRead, idle_device_ends_a_frame_read_after_four_time_outs) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  esp_hosted_handle_t h{fds[0]};
  uint8_t buf[SDIO_TL_RX_FRAME_MAX];
  // The write end is still open, so the reads time out instead of seeing end-of-stream. Closing it
  // earlier would test a different path.
  EXPECT_EQ(sdio_serial_read(&h, buf, sizeof buf, 1), -1);
  close(fds[0]);
  close(fds[1]);
}

// The device layer on a pty, as the simulator presents the co-processor.
TEST(SdioDriver, frames_cross_a_pty_both_ways_in_raw_mode) {
  const int master = cbtest::pty_master();
  ASSERT_GE(master, 0);
  esp_hosted_handle_t *h = esp_hosted_driver_open(ptsname(master));
  ASSERT_NE(h, nullptr);
  // Bytes a line discipline would eat or change: CR, LF, ^C, ^D, 0x7F.
  const bytes frame = cbtest::wire_frame(0x0099, {'\r', '\n', 0x03, 0x04, 0x7F, 0x11, 0x13});
  // The device has to be open before this write: the terminal layer handles bytes as they arrive,
  // so raw mode must already be set. 0x11 and 0x13 are the XON and XOFF flow control characters.
  ASSERT_EQ(write(master, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  uint8_t buf[SDIO_TL_RX_FRAME_MAX] = {};
  ASSERT_EQ(sdio_serial_read(h, buf, sizeof buf, 2), static_cast<int>(frame.size()));
  EXPECT_EQ(bytes(buf, buf + frame.size()), frame);

  ASSERT_EQ(esp_hosted_driver_write(h, frame.data(), static_cast<int>(frame.size())), 0);
  uint8_t back[64] = {};
  size_t got = 0;
  // A terminal may hand over the frame in pieces. The buffer is larger than the frame, so extra
  // bytes in the last piece would make the comparison fail.
  while (got < frame.size()) {
    const int n = sdio_hal_read(master, back + got, static_cast<int>(sizeof back - got), 2);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(bytes(back, back + got), frame) << "no echo, no translation";

  EXPECT_EQ(esp_hosted_driver_close(&h), 0);
  EXPECT_EQ(h, nullptr);
  // The first close set the handle to null, so a second close is refused and doesn't touch a freed
  // handle.
  EXPECT_EQ(esp_hosted_driver_close(&h), -1);
  close(master);
}

TEST(SdioDriver, bad_arguments) {
  EXPECT_EQ(esp_hosted_driver_open(nullptr), nullptr);
  EXPECT_EQ(esp_hosted_driver_open("no/such/device"), nullptr);
  esp_hosted_handle_t closed{-1};
  const uint8_t b[1] = {1};
  EXPECT_EQ(esp_hosted_driver_write(nullptr, b, 1), -1);
  EXPECT_EQ(esp_hosted_driver_write(&closed, b, 1), -1);
  // Descriptor 1 is standard output, so the null buffer and the zero length must be refused before
  // anything is written.
  esp_hosted_handle_t some{1};
  EXPECT_EQ(esp_hosted_driver_write(&some, nullptr, 1), -1);
  EXPECT_EQ(esp_hosted_driver_write(&some, b, 0), -1);
  EXPECT_EQ(esp_hosted_driver_close(nullptr), -1);
}

}  // namespace

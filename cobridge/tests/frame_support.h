// Frames for the tests, built byte by byte from the wire layout (not through the
// encoder under test), and the pseudo-terminal the device layer is tried on.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace cbtest {

using bytes = std::vector<uint8_t>;

// The master of a fresh pseudo-terminal, its slave ready to be opened by name
// (ptsname); -1 on failure.
inline int pty_master() {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd >= 0 && (grantpt(fd) != 0 || unlockpt(fd) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A frame of type with payload; checksum right unless told otherwise.
inline bytes wire_frame(uint16_t type, const bytes &payload, uint8_t seq = 0, bool good_sum = true) {
  const int field = static_cast<int>(payload.size()) + 4;
  bytes f = {0xA5,
             0x22,
             seq,
             static_cast<uint8_t>(field & 0xFF),
             static_cast<uint8_t>(field >> 8),
             0,
             1,
             static_cast<uint8_t>(type & 0xFF),
             static_cast<uint8_t>(type >> 8),
             0};
  f.insert(f.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  for (uint8_t b : f) {
    sum += b;
  }
  f[5] = static_cast<uint8_t>(~sum);
  if (!good_sum) {
    f[5] ^= 0x01;
  }
  return f;
}

inline bytes text_bytes(const std::string &s, bool with_nul = true) {
  bytes b(s.begin(), s.end());
  if (with_nul) {
    b.push_back(0);
  }
  return b;
}

inline bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Frames the link's receive thread hands to its callback, kept for the test.
struct frame_sink_t {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<bytes> frames;
};
inline frame_sink_t &frame_sink() {
  static frame_sink_t sink;
  return sink;
}
// The link's frame callback.
inline void sink_frame(const uint8_t *b, int count) {
  frame_sink_t &s = frame_sink();
  std::lock_guard<std::mutex> l(s.lock);
  s.frames.emplace_back(b, b + count);
  s.changed.notify_all();
}
// Waits (30 s at most) until n frames came; the frames so far.
inline std::vector<bytes> sunk_frames(size_t n) {
  frame_sink_t &s = frame_sink();
  std::unique_lock<std::mutex> l(s.lock);
  s.changed.wait_for(l, std::chrono::seconds(30), [&] { return s.frames.size() >= n; });
  return s.frames;
}

}  // namespace cbtest

/*
 * Connects the daemon's real modules to a socket pair in place of the UART and offers helpers to
 * build, feed and read frames. A FakeLine puts one end into the link and keeps the other as the
 * MCU's. resetDaemonState then attaches fresh state to that same descriptor, so the line is built
 * before the reset. Tests push bytes in with receive, which steps the state machine itself, and
 * read the daemon's output with drain.
 */
#include "fake_line.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clients.h"
#include "config.h"
#include "link_frames.h"
#include "eventloop.h"
#include "frame.h"
#include "link.h"
#include "update.h"
#include "util/alloc.h"

Bytes hex(const std::string &text) {
  Bytes out;
  unsigned value;
  int used;
  // %n stores the characters used but is not counted in sscanf's result, so 1 means one byte was
  // read. The end of the text or a non-hex character stops the loop.
  for (const char *p = text.c_str(); sscanf(p, " %2x%n", &value, &used) == 1; p += used)
    out.push_back(static_cast<uint8_t>(value));
  return out;
}

std::string toHex(const Bytes &bytes) {
  std::string out;
  char piece[4];
  for (uint8_t b : bytes) {
    snprintf(piece, sizeof piece, out.empty() ? "%02X" : " %02X", b);
    out += piece;
  }
  return out;
}

FakeLine::FakeLine(Link_t &onLink) : link(&onLink) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  // Neither end may block: drain relies on read failing once the line is empty.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  link->line.fd = fds[0];
  mcu = fds[1];
}

FakeLine::~FakeLine() {
  close(link->line.fd);
  close(mcu);
  link->line.fd = -1;
}

void FakeLine::feed(const Bytes &bytes) const {
  if (!bytes.empty() && write(mcu, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) perror("feed");
}

Bytes FakeLine::drain() const {
  Bytes out;
  uint8_t buf[512];
  for (ssize_t n; (n = read(mcu, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

void receive(const FakeLine &line, const Bytes &bytes) {
  line.feed(bytes);
  int pending = 1;
  // A few extra steps let a completed stage finish without new bytes.
  for (int idle = 0; idle < 4;) {
    // Stops after four steps in all that leave the line empty; a failing ioctl counts as empty, so
    // the loop still ends.
    serialStateMachine(*line.link);
    if (ioctl(line.link->line.fd, FIONREAD, &pending) != 0 || pending == 0) ++idle;
  }
}

void resetDaemonState() {
  editSettings() = kDefaultSettings;
  // A socket pair's output count is in buffer units, not bytes: no budget here.
  editSettings().serialFifoSize = 1 << 20;
  // theRig starts all zero: nothing of it is open before its first attachment.
  static bool attached = false;
  Link_t &link = theRig.link;
  if (attached) {
    for (int fd : {link.probeFd, link.retransFd, link.timeoutFd})
      if (fd != -1) close(fd);
    // Here 0 marks a free slot, while an unused timer is -1.
    for (int fd : theRig.clients.clientFds)
      if (fd != 0) close(fd);
    FreeEx(theRig.update.binary);
  }
  attached = true;
  loopInit();
  attachRig(theRig, link.line.fd);
  buildCrcTable();
}

void attachRig(DaemonRig &rig, int lineFd) {
  linkAttach(rig.link, lineFd, createTimer(), createTimer(), createTimer());
  clientsInit(rig.clients, rig.link);
  updateInit(rig.update, rig.link, rig.clients);
}

void registerLink(Link_t &link) {
  loopAdd(link.line.fd, EPOLLIN, onSerialEvent, &link);
  loopAdd(link.probeFd, EPOLLIN, onProbeTimer, &link);
  loopAdd(link.retransFd, EPOLLIN, onRetransTimer, &link);
  loopAdd(link.timeoutFd, EPOLLIN, onTimeoutTimer, &link);
}

uint16_t referenceCrc(const Bytes &bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    // For the single byte 0x01 the register starts at 0x0100, reaches 0x8000 after seven shifts,
    // and the eighth leaves 0x1021.
    crc = static_cast<uint16_t>(crc ^ b << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The tests' one frame builder, with the control byte given whole.
Bytes dataFrame(uint8_t control, uint8_t command, const Bytes &payload) {
  // Control byte 0x53, for example, is split into client id 5 and sequence 3.
  return hubtest::dataFrame(control >> 4, control & 0x0F, command, payload);
}

Bytes controlFrame(uint8_t control) { return hubtest::controlFrame(control >> 4, control & 0x0F); }

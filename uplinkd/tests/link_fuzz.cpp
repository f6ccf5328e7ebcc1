// Fuzz entry for the daemon's two doors to outside bytes: one client message and
// then a stream of serial bytes from the MCU, through the real receiver, link
// layer and session code. Built for libFuzzer with clang, and as a replay of the
// kept corpus in every build.
//
// Input: byte 0 flags (bit 0: link ready, bit 1: logging on), byte 1 the client
// message length (capped at 256), the message, then the serial stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "clients.h"
#include "config.h"
#include "eventloop.h"
#include "fake_line.h"
#include "link.h"
#include "uplink/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FakeLine line;
  if (size < 2) return 0;
  resetDaemonState();
  ready = data[0] & 1;
  editSettings().cLogEnabled = (data[0] >> 1) & 1;
  editSettings().logEnabled = editSettings().cLogEnabled ? 0x3F : 0;
  size_t msgLen = data[1] < size - 2 ? data[1] : size - 2;
  const uint8_t *msg = data + 2;
  const uint8_t *serial = msg + msgLen;
  size_t serialLen = size - 2 - msgLen;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  loopAdd(fds[0], EPOLLIN, readClient, &testClients);
  addClient(testClients, fds[0], "[fuzz]");
  // A firmware request with a path would start a real update and wait for a
  // bootloader; that road has its own tests.
  if (msgLen > 0 && !(msg[0] == uplink::MsgFirmware && msgLen > 3)) {
    if (send(fds[1], msg, msgLen, 0) >= 0) {
      readClient(&testClients, fds[0], EPOLLIN);
    }
  }
  for (size_t at = 0; at < serialLen; at += 1024) {
    receive(line, Bytes(serial + at, serial + (serialLen - at < 1024 ? serialLen : at + 1024)));
    line.drain();
  }
  close(fds[1]);
  return 0;
}

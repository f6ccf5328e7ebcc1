// MCU firmware update over XMODEM-CRC, run inside the handling of the request
// message with nested waits of the daemon's one event loop.
//
// GPIO 58 is held high while the MCU is brought into its bootloader; the
// bootloader's "xmodem" text handshake and two 'C' requests open the transfer of
// 128-byte blocks. Status and progress go to every client as type 03 messages.
// While it runs the link layer rests (linkPause): serial bytes go to the update
// only, link timer expiries are discarded, and clients get only the alive and id
// answers, log control, and (the requester) the abort. The link restarts after.
//
// This module owns the image of the last request (Update_t); it stays loaded
// until the next one.
#pragma once

#include <cstdint>

#include "xmodem.h"

struct Update_t {
  uint8_t *binary;
  int32_t binaryLen;
};

// The update's state, for the daemon's unit tests.
Update_t &updateState();

// The request message from client fd (type 03, at least 2 bytes). The rest of the
// batch that held it is handled first, with the update's handlers.
void updateFirmware(int fd, const uint8_t *request, int len);

// 1 when the whole file is in binary, else 0. An empty file counts as unreadable.
int readPlainFile(const char *path);
// One attempt: 1 when finished (done or aborted), 0 when it failed and may repeat.
int startOta(int requester, const uint8_t *request);
// Asks a running MCU application (version 17) to restart into its bootloader.
// 1 when the bootloader is taken to be on its way (or there is nothing to ask);
// 0 when the application kept talking for the handshake's whole time-out.
int resetDevice();

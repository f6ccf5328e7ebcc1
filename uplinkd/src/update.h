// MCU firmware update over XMODEM-CRC, run inside the handling of the request
// message with nested waits on the daemon's epoll instance.
//
// GPIO 58 is held high while the MCU is brought into its bootloader; the
// bootloader's "xmodem" text handshake and two 'C' requests open the transfer of
// 128-byte blocks. Status and progress go to every client as type 03 messages.
// While it runs the link layer rests: serial bytes go to the update only, link
// timer expiries are discarded, and clients get only the alive and id answers,
// log control, and (the requester) the abort.
#pragma once

#include <cstdint>
#include <sys/epoll.h>

#include "xmodem.h"

// The image of the last request; it stays loaded until the next one.
extern uint8_t *binary;
extern int32_t binaryLen;

// The request message from client fd (type 03, at least 2 bytes); events, pos and
// count are the outer loop's batch, which the update consumes.
void updateFirmware(int fd, const uint8_t *request, int len, epoll_event *events, int &pos, int &count);

// 1 when the whole file is in binary, else 0. An empty file counts as unreadable.
int readPlainFile(const char *path);
// One attempt: 1 when finished (done or aborted), 0 when it failed and may repeat.
int startOta(int requester, const uint8_t *request, epoll_event *events, int &pos, int &count);
// A readable client during the update: 0 to abort, 1 to go on.
int readOtaClient(int fd, int requester, uint8_t *buffer);
// Asks a running MCU application (version 17) to restart into its bootloader.
// 1 when the bootloader is taken to be on its way (or there is nothing to ask);
// 0 when the application kept talking for the handshake's whole time-out.
int resetDevice();

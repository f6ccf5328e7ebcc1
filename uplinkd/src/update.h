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
// This module owns the image of the last request and the attempt running
// (Update_t); the image stays loaded until the next request.
#pragma once

#include <cstdint>

#include "clients.h"
#include "link.h"
#include "xmodem.h"

// One attempt's state and the phase it waits in; update.cpp's own.
struct OtaState_t;
struct PhaseOps;

struct Update_t {
  Link_t *link;        // the link whose line the update borrows
  Clients_t *clients;  // its clients: status and progress, the reduced service
  uint8_t *binary;
  int32_t binaryLen;
  // The attempt running and the phase it waits in, for the loop's handlers; null
  // between waits (events then only take their turn, as the rest of a batch does).
  OtaState_t *attempt;
  const PhaseOps *waitingIn;
};

// Every function below takes the update it works on; its loop handlers and hooks
// get it as their context.

// No image; firmware requests of clients come to updateFirmware (it gives clients
// their firmware handler).
void updateInit(Update_t &update, Link_t &link, Clients_t &clients);

// The request message from client fd (type 03, at least 2 bytes). The rest of the
// batch that held it is handled first, with the update's handlers.
void updateFirmware(Update_t &update, int fd, const uint8_t *request, int len);

// 1 when the whole file is in binary, else 0. An empty file counts as unreadable.
int readPlainFile(Update_t &update, const char *path);
// One attempt: 1 when finished (done or aborted), 0 when it failed and may repeat.
int startOta(Update_t &update, int requester, const uint8_t *request);
// Asks a running MCU application (version 17) to restart into its bootloader.
// 1 when the bootloader is taken to be on its way (or there is nothing to ask);
// 0 when the application kept talking for the handshake's whole time-out.
int resetDevice(Update_t &update);

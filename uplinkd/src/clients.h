// Client sessions: the local programs connected to the daemon's UNIX-domain and
// TCP sockets, their ids, and the client protocol of uplink/protocol.h.
//
// Ids 1..7 and 11..15 (8..10 would read as control frames on the UART), lowest
// free first, twelve clients at most. A client message that is not one of the
// daemon's own types goes to the MCU stamped with the sender's id; MCU frames come
// back to the id they carry, or to everyone for id 0. Client sockets are
// non-blocking: a message that does not fit a client's socket buffer is lost for
// that client only, whole (a TCP socket that takes a part gets the rest later).
//
// This module owns the clients' table (Clients_t). It sits above the link: it
// sends to the link it is given, gives that link its delivery call, and hands
// firmware requests up to the handler the update module gives it. While an update runs, clients get the
// reduced service: alive and id answers, log control, and the requester's abort.
#pragma once

#include <cstdint>

#include "link.h"
#include "uplink/protocol.h"

inline constexpr int kClientSlots = 16;
inline constexpr int kDescSize = 256;
// Bytes of messages a stream socket took only in part, kept per client.
inline constexpr int kPendingMax = 4 * uplink::kMessageMax;

inline constexpr bool isClientId(int id) { return (id >= 1 && id <= 7) || (id >= 11 && id <= 15); }

// A firmware request (type 03, at least 2 bytes) from client fd; ctx is the one
// given with the handler.
using FirmwareHandler = void (*)(void *ctx, int fd, const uint8_t *request, int len);
// During an update: the requester asked to stop, or left.
using AbortHandler = void (*)(void *ctx);

// What a stream (TCP) socket did not take of a message, sent on as the socket
// drains, so the client's stream never holds half a message followed by another.
struct Pending_t {
  int len;
  uint8_t data[kPendingMax];
};

struct Clients_t {
  Link_t *link;                 // the link these clients' commands go to
  int clientFds[kClientSlots];  // 0 marks a free slot
  char descs[kClientSlots][kDescSize];
  Pending_t pending[kClientSlots];
  uint8_t msgBuf[uplink::kMessageMax];
  // The reduced service's own buffer: the request that started the update may
  // still be read from msgBuf.
  uint8_t otaBuf[uplink::kMessageMax];
  FirmwareHandler onFirmware;
  void *firmwareCtx;
  int requester;         // during an update: the requester's descriptor, else 0
  AbortHandler onAbort;  // during an update
  void *abortCtx;
};

// Every function below takes the clients it works on; the loop handlers get them
// as their context.

// No client, no firmware handler, the full service; the clients' commands go to
// link, and the link's frames and liveness come back through sendClient.
// Descriptors still in the table are not closed.
void clientsInit(Clients_t &clients, Link_t &link);
void clientsSetFirmware(Clients_t &clients, FirmwareHandler onFirmware, void *ctx);

// Event handlers for the loop (ctx is the Clients_t): a readable listening socket
// (UNIX or TCP), and a client socket (readable, or writable with a kept rest).
void onUnixListen(void *ctx, int fd, uint32_t events);
void onTcpListen(void *ctx, int fd, uint32_t events);
void readClient(void *ctx, int fd, uint32_t events);

// Accepts one client on a listening socket.
void acceptClient(Clients_t &clients, int listenFd, bool tcp);
// One message to client id, or to every client for id 0; logged per client. A
// stream socket that takes a message only in part keeps the rest (bounded) and is
// watched for EPOLLOUT until flushClient has sent it.
void sendClient(Clients_t &clients, int id, const uint8_t *data, int len);
// For a client socket reported writable: sends what is kept, then watches only
// EPOLLIN again. A socket that fails meanwhile drops the client.
void flushClient(Clients_t &clients, int fd);
// Bytes kept for client id.
int pendingBytes(const Clients_t &clients, int id);
// The id whose slot holds fd, or -1; clientToCid(clients, 0) is the lowest free id.
int clientToCid(const Clients_t &clients, int fd);
// Takes fd into the table (or rejects and closes it); the caller registers it with
// the loop (readClient, with the clients as context) when taken.
int addClient(Clients_t &clients, int fd, const char *description);
// Closes and forgets fd; the caller unregisters it from the loop first.
int removeClient(Clients_t &clients, int fd);
// After a receive of 0 bytes: true when the peer has gone, false when that was an
// empty packet on the sequenced-packet socket.
bool peerClosed(int fd);
// loopRemove and removeClient together.
int dropClient(Clients_t &clients, int fd);

// Answers alive and id queries and applies log control (types 00, 01, 05);
// returns 0 for any other type. Shared with the update's reduced service.
int serveDaemonMessage(Clients_t &clients, int id, const uint8_t *msg, int len);

// The reduced service for the update from client requesterFd; onAbort(ctx) is
// called when that client asks to stop or leaves. clientsFullService ends it.
void clientsReduce(Clients_t &clients, int requesterFd, AbortHandler onAbort, void *ctx);
void clientsFullService(Clients_t &clients);

// Client log lines, shown only with cLogEnabled.
void logFrom(const Clients_t &clients, int id, const uint8_t *msg, int len, const char *note);
void logFromFail(const Clients_t &clients, int id, int err);

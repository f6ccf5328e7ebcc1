// Client sessions: the local programs connected to the daemon's UNIX-domain and
// TCP sockets, their ids, and the client protocol of uplink/protocol.h.
//
// Ids 1..7 and 11..15 (8..10 would read as control frames on the UART), lowest
// free first, twelve clients at most. A client message that is not one of the
// daemon's own types goes to the MCU stamped with the sender's id; MCU frames come
// back to the id they carry, or to everyone for id 0. Client sockets are
// non-blocking: a message that does not fit a client's socket buffer is lost for
// that client only, whole (a TCP socket that takes a part gets the rest later).
#pragma once

#include <cstdint>
#include <sys/epoll.h>

#include "uplink/protocol.h"

inline constexpr int kClientSlots = 16;
inline constexpr int kDescSize = 256;
// Bytes of messages a stream socket took only in part, kept per client.
inline constexpr int kPendingMax = 4 * uplink::kMessageMax;

extern int clientFds[kClientSlots];  // 0 marks a free slot
extern char descs[kClientSlots][kDescSize];

inline constexpr bool isClientId(int id) { return (id >= 1 && id <= 7) || (id >= 11 && id <= 15); }

// For a readable listening socket.
void acceptClient(int listenFd);
// For a readable client socket; the loop's batch goes on to a firmware update.
void readClient(int fd, epoll_event *events, int &pos, int &count);
// One message to client id, or to every client for id 0; logged per client. A
// stream socket that takes a message only in part keeps the rest (bounded) and is
// watched for EPOLLOUT until flushClient has sent it.
void sendClient(int id, const uint8_t *data, int len);
// For a client socket reported writable: sends what is kept, then watches only
// EPOLLIN again. A socket that fails meanwhile drops the client.
void flushClient(int fd);
// Bytes kept for client id.
int pendingBytes(int id);
// The id whose slot holds fd, or -1; clientToCid(0) is the lowest free id.
int clientToCid(int fd);
int addClient(int fd, const char *description);
// Closes and forgets fd; the caller unregisters it from epoll first.
int removeClient(int fd);
// After a receive of 0 bytes: true when the peer has gone, false when that was an
// empty packet on the sequenced-packet socket.
bool peerClosed(int fd);
// removeEvent and removeClient together.
int dropClient(int fd);

// Answers alive and id queries and applies log control (types 00, 01, 05);
// returns 0 for any other type. Shared with the update's reduced service.
int serveDaemonMessage(int id, const uint8_t *msg, int len);
void applyLogControl(const uint8_t *msg, int len);

// Client log lines, shown only with cLogEnabled.
void logFrom(int id, const uint8_t *msg, int len, const char *note);
void logFromFail(int id, int err);

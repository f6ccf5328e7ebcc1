#include "clients.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "config.h"
#include "eventloop.h"
#include "link.h"
#include "util/log.h"
#include "util/numtext.h"

namespace {

constexpr uint32_t kStyleClient = LOG_BOLD | LOG_REVERSE;

void keepPending(Clients_t &clients, int id, const uint8_t *data, int len) {
  memcpy(clients.pending[id].data + clients.pending[id].len, data, static_cast<size_t>(len));
  clients.pending[id].len += len;
}

// Later messages queue behind a kept rest whole, or are lost whole when they do
// not fit. One message to client i: what the socket took (the whole message when
// queued behind a rest), or -1 with errno.
ssize_t sendOne(Clients_t &clients, int i, const uint8_t *data, int len) {
  if (clients.pending[i].len > 0) {
    if (clients.pending[i].len + len > kPendingMax) {
      errno = EAGAIN;
      return -1;
    }
    keepPending(clients, i, data, len);
    return len;
  }
  ssize_t sent = send(clients.clientFds[i], data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent > 0 && sent < len) {
    keepPending(clients, i, data + sent, len - static_cast<int>(sent));
    loopModify(clients.clientFds[i], EPOLLIN | EPOLLOUT);
  }
  return sent;
}

// Bounded append into a description buffer.
void append(char *desc, const char *text) {
  size_t used = strnlen(desc, kDescSize - 1);
  snprintf(desc + used, kDescSize - used, "%s", text);
}

void describeTcp(char *desc, const sockaddr_in &peer) {
  char addr[INET_ADDRSTRLEN] = "";
  char port[NUMTEXT_DEC32_SIZE];
  inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
  Branchlut_i32ToStr(ntohs(peer.sin_port), port);
  append(desc, addr);
  append(desc, ":");
  append(desc, port);
}

void describeUnix(char *desc, int fd) {
  sockaddr_un local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 || len <= offsetof(sockaddr_un, sun_path)) {
    append(desc, "???");
    return;
  }
  char path[sizeof local.sun_path + 1];
  size_t n = strnlen(local.sun_path, len - offsetof(sockaddr_un, sun_path));
  memcpy(path, local.sun_path, n);
  path[n] = 0;
  append(desc, path);
}

// Slot 0 of clientFds means free, so a client must never sit on descriptor 0
// (possible when the daemon was started with standard input closed).
int awayFromZero(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  close(fd);
  return moved;
}

// The reduced service during an update: 0 when the requester asked to stop or
// left, else 1.
int readOtaClient(Clients_t &clients, int fd) {
  using namespace uplink;
  int id = clientToCid(clients, fd);
  if (id < 0) {  // left earlier in this batch
    loopRemove(fd);
    return 1;
  }
  ssize_t n = recv(fd, clients.otaBuf, kMessageMax, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
  if (n == 0 && !peerClosed(fd)) return 1;  // an empty packet, not a close
  if (n < 0) logFromFail(clients, id, errno);
  if (n <= 0) {
    dropClient(clients, fd);
    return fd == clients.requester ? 0 : 1;
  }
  int len = static_cast<int>(n);
  if (clients.otaBuf[0] == MsgAlive || clients.otaBuf[0] == MsgClientId || clients.otaBuf[0] == MsgLogControl) {
    logFrom(clients, id, clients.otaBuf, len, nullptr);
    serveDaemonMessage(clients, id, clients.otaBuf, len);
    return 1;
  }
  if (fd == clients.requester && len == 1 && clients.otaBuf[0] == MsgFirmware) {
    logFrom(clients, id, clients.otaBuf, len, nullptr);
    return 0;
  }
  logFrom(clients, id, clients.otaBuf, len, "(Not Handled during OTA)");
  return 1;
}

// The full service: a message to the daemon, a firmware request, or a command
// for the MCU.
void serveClient(Clients_t &clients, int fd) {
  uint8_t *msgBuf = clients.msgBuf;
  int id = clientToCid(clients, fd);
  if (id < 0) {  // left earlier in this batch
    loopRemove(fd);
    return;
  }
  ssize_t n = recv(fd, msgBuf, uplink::kMessageMax, 0);
  if (n == 0) {
    if (peerClosed(fd)) dropClient(clients, fd);
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    logFromFail(clients, id, errno);
    dropClient(clients, fd);
    return;
  }
  int len = static_cast<int>(n);
  logFrom(clients, id, msgBuf, len, nullptr);
  if (serveDaemonMessage(clients, id, msgBuf, len)) return;
  if (msgBuf[0] == uplink::MsgFirmware) {
    if (len >= uplink::kFirmwareRequestMin && clients.onFirmware != nullptr)
      clients.onFirmware(clients.firmwareCtx, fd, msgBuf, len);
    return;
  }
  // A frame refused by a full ring is lost without notice; the client times out.
  sendToMcu(*clients.link, id, msgBuf[0], msgBuf + 1, len - 1);
}

// The link's delivery call: ctx is the Clients_t it was given with.
void deliver(void *ctx, int id, const uint8_t *msg, int len) {
  sendClient(*static_cast<Clients_t *>(ctx), id, msg, len);
}

}  // namespace

void clientsInit(Clients_t &clients, Link_t &link) {
  clients.link = &link;
  for (int id = 0; id < kClientSlots; ++id) {
    clients.clientFds[id] = 0;
    clients.descs[id][0] = 0;
    clients.pending[id].len = 0;
  }
  clients.onFirmware = nullptr;
  clients.firmwareCtx = nullptr;
  clientsFullService(clients);
  linkSetDelivery(link, deliver, &clients);
}

void clientsSetFirmware(Clients_t &clients, FirmwareHandler onFirmware, void *ctx) {
  clients.onFirmware = onFirmware;
  clients.firmwareCtx = ctx;
}

void clientsReduce(Clients_t &clients, int requesterFd, AbortHandler onAbort, void *ctx) {
  clients.requester = requesterFd;
  clients.onAbort = onAbort;
  clients.abortCtx = ctx;
}

void clientsFullService(Clients_t &clients) {
  clients.requester = 0;
  clients.onAbort = nullptr;
  clients.abortCtx = nullptr;
}

void logFrom(const Clients_t &clients, int id, const uint8_t *msg, int len, const char *note) {
  if (!settings().cLogEnabled) return;
  Log_Write(kStyleClient, "From   C%02X  %-20s", id, isClientId(id) ? clients.descs[id] : "");
  Log_WriteHex(kStyleClient, msg, static_cast<uint32_t>(len));
  if (note != nullptr) Log_Write(kStyleClient, "%s", note);
  Log_Write(0, "\r\n");
}

void logFromFail(const Clients_t &clients, int id, int err) {
  if (!settings().cLogEnabled) return;
  Log_Write(kStyleClient, "From   C%02X  %-20s", id, isClientId(id) ? clients.descs[id] : "");
  Log_Write(kStyleClient, "Fail (%d, %s)", err, strerror(err));
  Log_Write(0, "\r\n");
}

int clientToCid(const Clients_t &clients, int fd) {
  for (int id = 1; id < kClientSlots; ++id)
    if (isClientId(id) && clients.clientFds[id] == fd) return id;
  return -1;
}

int addClient(Clients_t &clients, int fd, const char *description) {
  int id = clientToCid(clients, 0);
  if (id < 0) {
    close(fd);
    if (settings().cLogEnabled) {
      Log_Write(kStyleClient, "Reject C??  %-20s", description);
      Log_Write(0, "\r\n");
    }
    return 0;
  }
  clients.clientFds[id] = fd;
  snprintf(clients.descs[id], kDescSize, "%s", description);
  if (settings().cLogEnabled) {
    Log_Write(kStyleClient, "Hi     C%02X  %-20s", id, clients.descs[id]);
    Log_Write(0, "\r\n");
  }
  return 1;
}

int removeClient(Clients_t &clients, int fd) {
  int id = clientToCid(clients, fd);
  if (id < 0 || fd == 0) return 0;
  if (settings().cLogEnabled) {
    Log_Write(kStyleClient, "Bye    C%02X  %-20s", id, clients.descs[id]);
    Log_Write(0, "\r\n");
  }
  clients.clientFds[id] = 0;
  clients.descs[id][0] = 0;
  clients.pending[id].len = 0;
  close(fd);
  return 1;
}

bool peerClosed(int fd) {
  char probe;
  if (recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) != 0) return false;
  // A further empty packet peeks as 0 too: only a hung-up peer has ended.
  pollfd p = {fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

int dropClient(Clients_t &clients, int fd) {
  loopRemove(fd);
  return removeClient(clients, fd);
}

void onUnixListen(void *ctx, int fd, uint32_t) { acceptClient(*static_cast<Clients_t *>(ctx), fd, false); }
void onTcpListen(void *ctx, int fd, uint32_t) { acceptClient(*static_cast<Clients_t *>(ctx), fd, true); }

void acceptClient(Clients_t &clients, int listenFd, bool tcp) {
  char desc[kDescSize] = "[";
  int fd;
  if (tcp) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    describeTcp(desc, peer);
  } else {
    fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    describeUnix(desc, fd);
  }
  append(desc, "]");
  if (fd < 0) return;
  fd = awayFromZero(fd);
  if (fd < 0) return;
  if (addClient(clients, fd, desc) != 0 && loopAdd(fd, EPOLLIN, readClient, &clients) != 0) dropClient(clients, fd);
}

int serveDaemonMessage(Clients_t &clients, int id, const uint8_t *msg, int len) {
  switch (msg[0]) {
    case uplink::MsgAlive: {
      const uint8_t answer[uplink::kAliveMessageLen] = {uplink::MsgAlive, linkAlive(*clients.link)};
      sendClient(clients, id, answer, sizeof answer);
      return 1;
    }
    case uplink::MsgClientId: {
      const uint8_t answer[uplink::kClientIdMessageLen] = {uplink::MsgClientId, static_cast<uint8_t>(id)};
      sendClient(clients, id, answer, sizeof answer);
      return 1;
    }
    case uplink::MsgLogControl:
      applyLogControl(msg, len);
      return 1;
    default:
      return 0;
  }
}

void readClient(void *ctx, int fd, uint32_t events) {
  Clients_t &clients = *static_cast<Clients_t *>(ctx);
  if (events & EPOLLOUT) flushClient(clients, fd);
  if ((events & ~static_cast<uint32_t>(EPOLLOUT)) == 0) return;
  if (clients.requester == 0) {
    serveClient(clients, fd);
  } else if (readOtaClient(clients, fd) == 0 && clients.onAbort != nullptr) {
    clients.onAbort(clients.abortCtx);
  }
}

void flushClient(Clients_t &clients, int fd) {
  int id = clientToCid(clients, fd);
  if (id < 0) return;
  Pending_t &p = clients.pending[id];
  while (p.len > 0) {
    ssize_t n = send(fd, p.data, static_cast<size_t>(p.len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // later, on the next EPOLLOUT
    if (n <= 0) {
      logFromFail(clients, id, errno);
      dropClient(clients, fd);
      return;
    }
    p.len -= static_cast<int>(n);
    memmove(p.data, p.data + n, static_cast<size_t>(p.len));
  }
  loopModify(fd, EPOLLIN);
}

int pendingBytes(const Clients_t &clients, int id) { return isClientId(id) ? clients.pending[id].len : 0; }

void sendClient(Clients_t &clients, int id, const uint8_t *data, int len) {
  for (int i = 1; i < kClientSlots; ++i) {
    if (!isClientId(i) || clients.clientFds[i] == 0 || (id != 0 && id != i)) continue;
    ssize_t sent = sendOne(clients, i, data, len);
    int err = errno;
    if (!settings().cLogEnabled) continue;
    Log_Write(kStyleClient, "To     C%02X  %-20s", i, clients.descs[i]);
    if (sent > 0)
      Log_WriteHex(kStyleClient, data, static_cast<uint32_t>(len));
    else
      Log_Write(kStyleClient, "Fail (%d, %s)", err, strerror(err));
    Log_Write(0, "\r\n");
  }
}

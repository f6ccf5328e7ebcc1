// Connection of an MCU command-line client to uplinkd.
//
// A client reaches the daemon over its UNIX-domain sequenced-packet socket
// (-P path) or its TCP socket (-A address:port); one message is one send.
// Failures to create or connect the socket end the program through the
// start-up checks of util/startup_check.h.
#pragma once

#include <cstddef>
#include <cstdint>

// Exit status of a client that refuses its command line before it connects
// (an argument that cannot be sent as given).
constexpr int kExitRefused = 2;

// Byte 1 of the daemon's alive status when the MCU is alive.
constexpr uint8_t kAliveYes = 1;

// Pause between two alive queries while the daemon reports the MCU not alive.
constexpr unsigned kAlivePauseUs = 50000;

// Size of the clients' receive buffers: a message of up to 257 bytes and the
// 0 byte the clients put behind it.
constexpr size_t kRecvLimit = 257;
constexpr size_t kRecvBufferSize = kRecvLimit + 1;

// Connects to the daemon. With both options the TCP connection is the one
// kept (the UNIX one is closed again). Returns the connected descriptor, or -1
// after a message on stderr when the UNIX socket path does not fit the
// address record.
int connectDaemon(const char *socketPath, const char *socketAddr);

// Sends one message with MSG_NOSIGNAL (a vanished daemon raises no signal).
// Returns the result of send.
long sendMessage(int socketFd, const uint8_t *data, size_t len);

// Sends the alive query, the single byte 00.
long sendAliveQuery(int socketFd);

// The blocking 50 ms pause between alive queries.
void pauseAliveQuery();

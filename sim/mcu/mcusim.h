// mcusim: the thermostat MCU and its bootloader, played on a pseudo-terminal.
//
// The program speaks the MCU's side of the UART link to uplinkd: it answers the
// hub's hello with a synchronisation acknowledgement, announces itself with its
// own hello, acknowledges the hub's data frames in order, sends its own frames
// in a window of three and resends them until acknowledged, answers commands
// (version, echo, scripted replies, periodic reports), asks for the GPIO pulse,
// and on the reset command 24 00 01 turns into a bootloader that prints the
// "xmodem" handshake and takes an image with XMODEM-CRC, itself or through an
// external receiver. Seeded fault injection drops, corrupts or delays bytes in
// either direction. Event lines on stdout let tests follow what happened.
// With SIM_WIRE_LOG set, every packet on the line goes to that file as bytes
// (sim/capture/wire_log.h), for the pcapng capture.
//
// Modules, each calling only those before it: events.cpp (clock, event lines),
// trace.cpp (frame trace), line.cpp (byte path with faults), frame.cpp (frame
// bytes), link.cpp (link layer), boot.cpp (bootloader), app.cpp (commands,
// version), main.cpp (options, loop, control). The link and the bootloader reach
// the layers above them only through the hooks main hands them (LinkHooks,
// BootHooks). Everything runs on one thread around one poll.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "hex_text.h"

namespace mcusim {

using Bytes = std::vector<uint8_t>;
using simhex::hexOf;
using simhex::parseHex;

// ---- events.cpp: the clock and the event lines on stdout ----

int64_t nowMs();
extern bool quietEvents;  // no event line per command
void logEvent(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- trace.cpp: every frame on the line as a JSON line (--trace FILE) ----

bool traceOpen(const std::string &path);
void traceFrame(bool fromHub, const uint8_t *f, size_t n);
void traceEvent(const char *text);

// ---- line.cpp: the byte path to and from the pty, with fault injection ----

struct FaultRates {
  double drop = 0;     // fraction of bytes lost
  double corrupt = 0;  // fraction of bytes with flipped bits
  double delay = 0;    // fraction of bytes before which the stream stalls
};

struct LineConfig {
  FaultRates in, out;
  int delayMs = 20;
  uint32_t seed = 1;
};

struct LineStats {
  uint64_t bytesIn = 0, bytesOut = 0;
  uint64_t droppedIn = 0, droppedOut = 0, corruptedIn = 0, corruptedOut = 0;
  uint64_t delayedIn = 0, delayedOut = 0;
};

void lineInit(int fd, const LineConfig &cfg);
int lineFd();
// Queues bytes for the hub; faults and silence apply here. raw skips faults.
// delayMs holds them back that long; what is queued later waits behind them.
void lineSend(const uint8_t *p, size_t n, bool raw = false, int delayMs = 0);
inline void lineSend(const Bytes &b, bool raw = false) { lineSend(b.data(), b.size(), raw); }
// Moves queued bytes to the pty as far as it accepts them and their time has come.
void lineFlush();
bool lineWantsWrite();
// Reads what the pty holds into the input queue (faults applied); false on EOF.
bool lineRead();
// Takes input bytes whose time has come.
size_t lineTake(uint8_t *buf, size_t size);
// Milliseconds until queued bytes fall due (-1: nothing waits on time).
int lineNextDueMs();
void lineSetSilent(bool on);
// Line noise at run time: the fraction of bytes corrupted, both directions.
void lineSetNoise(double fraction);
bool lineSilent();
// Hands the pty to someone else for a while: input is no longer read.
void linePause(bool on);
bool linePaused();
const LineStats &lineStats();

// ---- frame.cpp: the link's frames as bytes ----

constexpr uint8_t kStart = 0xAA;
constexpr int kKindAck = 8, kKindSync = 9, kKindProbe = 0xA;

uint16_t frameCrc(const uint8_t *p, size_t n);
Bytes dataFrame(int cid, int seq, uint8_t cmd, const uint8_t *payload, size_t n);
Bytes controlFrame(int kind, int seq);
// Checks one complete frame for being the hub's hello (used by the bootloader).
bool isHubHello(const uint8_t *p, size_t n);

// ---- link.cpp: the MCU's side of the link layer ----

constexpr int kWindow = 3;

struct LinkConfig {
  int retransMs = 50;  // resend unacknowledged frames
  int helloMs = 250;   // resend the hello until the hub synchronises
  int probeMs = 0;     // send own probes when quiet this long (0: never)
  int ackEvery = 1;    // acknowledge every Nth data frame only (late, cumulative)
};

struct LinkStats {
  uint64_t framesIn = 0, crcErrors = 0, dataIn = 0, repeatsIn = 0, outOfOrderIn = 0;
  uint64_t acksIn = 0, probesIn = 0, syncsIn = 0, strayedSyncs = 0, hubHellos = 0;
  uint64_t dataOut = 0, retransOut = 0, acksOut = 0, hellosOut = 0;
};

// What the link hands up, set by main (every hook is set).
struct LinkHooks {
  void (*command)(int cid, uint8_t cmd, const uint8_t *payload, size_t n);  // a data frame, in order
  void (*synced)();                               // sequence numbers agreed with the hub (again)
  uint8_t (*version)();                           // the version byte of the hello
  bool (*lineTaken)();                            // after a frame: the bootloader has the line now
  void (*takenFeed)(const uint8_t *p, size_t n);  // the bytes behind that frame, for it
};

void linkInit(const LinkConfig &cfg, const LinkHooks &up);
// MCU boot: forget all link state and announce itself with a hello.
void linkRestart();
// Queues a data frame to the hub (client id cid, command byte, payload).
void linkSendData(int cid, uint8_t cmd, const uint8_t *payload, size_t n);
// Feeds bytes from the hub into the frame cutter.
void linkFeed(const uint8_t *p, size_t n);
// Timers: resends, hello repeats, own probes.
void linkTick();
int linkNextDueMs();
bool linkSynced();
const LinkStats &linkStats();

// ---- app.cpp: the application's command handling ----

struct Reply {
  uint8_t cmd;
  bool silent;  // no reply at all
  Bytes bytes;  // full reply: command byte then payload
};

struct Report {
  int periodMs;
  int cid;
  Bytes bytes;
  int64_t due;
};

struct AppConfig {
  bool echo = true;                            // unknown commands are echoed back
  Bytes versionReply{0x05, 0x03, 0x02, 0x01};  // b2..b5 of the 20 80 reply
  std::vector<Reply> replies;
  std::vector<Report> reports;
  int gpioAfterMs = -1;        // ask for the GPIO pulse this long after sync
  int replyDelayMs = 0;        // wait before answering a command
  uint8_t version = 17;        // in the hello and version report; 17's application takes the reset command
  uint8_t updatedVersion = 0;  // the version after a good update (0: unchanged)
};

void appInit(const AppConfig &cfg);
uint8_t currentVersion();  // the application's version byte
// The application starts again after the bootloader (updated: a new image).
void rebootApplication(bool updated);
// A data frame from the hub, accepted in order by the link.
void appCommand(int cid, uint8_t cmd, const uint8_t *payload, size_t n);
void appOnSync();
void appTick();
int appNextDueMs();
void appRequestGpio();
// An image that starts with "SIMVER <version>\n" (version as upver prints it,
// e.g. 1.0b68) gives the application that version reply: true when it did.
bool appTakeImageVersion(const uint8_t *image, size_t n);

// ---- boot.cpp: the bootloader ----

struct BootConfig {
  std::string imagePath;                  // where the built-in receiver stores the image
  std::string receiver;                   // external receiver command line (relay mode)
  bool noHandshake = false;               // never print the handshake
  bool noProbe = false;                   // print the handshake, never ask for CRC mode
  int nakBlock = -1, nakCount = 0;        // NAK block nakBlock this many times
  int muteBlock = -1, muteCount = 0;      // ignore block muteBlock this many times
  int eotAnswer = 0x06;                   // answer to EOT; -1: none
  int rounds = 12;                        // handshake rounds before giving up
  std::vector<std::pair<int, int>> late;  // (Nth block answer from 1, ms late)
  std::vector<int> nakAnswers;            // Nth block answers sent as NAK instead
  bool lenient = false;                   // block numbers not checked but for a repeat
};

// What the bootloader hands up, set by main (every hook is set).
struct BootHooks {
  bool (*image)(const uint8_t *image, size_t n);  // an image was received whole
  void (*restart)(bool updated);                  // the application starts again
};

void bootInit(const BootConfig &cfg, const BootHooks &up);
void bootEnter(const char *why);
bool bootActive();
void bootFeed(const uint8_t *p, size_t n);
void bootTick();
int bootNextDueMs();
// Extra descriptor to poll while relaying (-1 if none), and its handler.
int bootRelayFd();
void bootRelayReadable();

}  // namespace mcusim

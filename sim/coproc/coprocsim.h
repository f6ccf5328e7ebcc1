// coprocsim: the Wi-Fi co-processor and the cloud behind it, played on a
// pseudo-terminal for cobridge.
//
// The program holds the master of a pty and speaks the SDIO link's frames on it
// (the frame codec is cobridge's own, linked as a library): JSON frames that the
// hub sends down are published to the cloud on "cloud/<hub>/up", what the cloud
// publishes on "cloud/<hub>/down" goes up as JSON frames; each download request
// (type 0xB028) is answered with the asked piece of the package fetched from an
// HTTP server by a Range request; heartbeats (type 0xFFFF) go up on its own clock,
// which HUB_TIME_SCALE speeds up. Seeded faults: silence, dropped or corrupted
// frames, garbage between frames, a pty that vanishes and comes back, and late,
// dropped, short or misnumbered download answers. Faults are set by options at
// start and by messages on "sim/coproc/..." topics of the cloud broker at run time.
// Event lines on stdout ("coprocsim: ...") let tests follow what happened.
// With SIM_WIRE_LOG set, every frame on the link goes to that file as bytes
// (sim/capture/wire_log.h), for the pcapng capture.
//
// Modules: wire.cpp (frames and download layouts, pure: wire.h), faults.cpp (the
// fault table, counters, seeded draws, event lines), line.cpp (the pty, the link
// file, frames out with their faults, frames in), cloud.cpp (the MQTT side), fetch.cpp (download answers over HTTP), main.cpp
// (options, control topics, the poll loop). Everything but libmosquitto's network
// thread runs on one thread around one poll; that thread only queues messages.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hex_text.h"
#include "sdio_frame.h"
#include "wire.h"

namespace coprocsim {

inline constexpr uint16_t TYPE_DOWNLOAD = SDIO_TYPE_DOWNLOAD;
inline constexpr uint16_t TYPE_JSON = SDIO_TYPE_JSON;
inline constexpr uint16_t TYPE_HEARTBEAT = SDIO_TYPE_HEARTBEAT;
// The hub reads frames into 2560 bytes: 10 of header, at most 2550 of payload.
inline constexpr int UP_FRAME_MAX = SDIO_TL_RX_FRAME_MAX;
inline constexpr int UP_PAYLOAD_MAX = UP_FRAME_MAX - SDIO_TL_HEADER_LEN;
// Frames the hub sends are built in 2048 bytes; a longer length field is no frame
// of the hub's and is skipped byte by byte.
inline constexpr int DOWN_FRAME_MAX = SDIO_TL_TX_FRAME_MAX;
// Download answers carry at most this many data bytes (longer asks are cut).
inline constexpr int DOWNLOAD_PIECE_MAX = 2048;

int64_t nowMs();
// Hub milliseconds in real ones (HUB_TIME_SCALE).
int64_t scaledMs(int64_t hubMs);
void logEvent(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Event lines show at most 64 bytes of a frame.
inline std::string hexOf(const uint8_t *p, size_t n, size_t max = 64) { return simhex::hexOf(p, n, max); }
using simhex::parseHex;
std::mt19937 &rng();
// True with probability rate (seeded generator).
bool chance(double rate);

// ---- faults: rates (fractions of events) and one-shot counts ("the next N") ----

enum FaultKind : int {
  FAULT_DROP,       // an up frame is not sent
  FAULT_CORRUPT,    // one byte of an up frame's checksum or payload is altered
  FAULT_HEADER,     // one byte of an up frame's header is altered (framing may break)
  FAULT_GARBAGE,    // stray bytes go out before an up frame
  FAULT_DL_LATE,    // a download answer leaves after the late pause
  FAULT_DL_DROP,    // a download request gets no answer
  FAULT_DL_SHORT,   // a download answer carries fewer bytes than asked
  FAULT_DL_BADSEQ,  // a download answer carries another sequence number
  FAULT_COUNT
};

struct FaultNames {
  const char *name;  // option and control key
  const char *help;
};
extern const FaultNames FAULT_NAMES[FAULT_COUNT];

struct Faults {
  double rate[FAULT_COUNT] = {};
  int next[FAULT_COUNT] = {};  // one-shot: the next N events of the kind
  int lateMs = 2500;           // hub time
  int shortBytes = -1;         // -1: half of what was asked
  bool garbageStarts = false;  // garbage may hold the start byte 0xA5
};
extern Faults faults;
// Decides one event of a kind: a pending one-shot first, then the rate.
bool faultHits(FaultKind kind);
int faultByName(const std::string &name);

struct Stats {
  uint64_t framesUp[3] = {};  // JSON, download answers, heartbeats + others
  uint64_t framesDown = 0, jsonDown = 0, requestsDown = 0, otherDown = 0;
  uint64_t badDown = 0, skippedDownBytes = 0;
  uint64_t dropped = 0, corrupted = 0, garbage = 0, silenced = 0, lost = 0;
  uint64_t dlLate = 0, dlDropped = 0, dlShort = 0, dlBadSeq = 0, dlErrors = 0;
  uint64_t cloudUp = 0, cloudDown = 0, refused = 0;
  uint64_t vanishes = 0;
};
extern Stats stats;
std::string statsJson();

// ---- line.cpp: the pty and the frames on it ----

struct LineConfig {
  std::string linkFile = "/tmp/esps0.link";
};

// Opens a new pty (raw, its slave held open here too so the master never sees a
// hang-up while cobridge reopens the device) and writes the slave's path to the
// link file. 0, or -1 (logged).
int lineOpen(const LineConfig &cfg);
// Closes the pty and removes the link file: the device is gone.
void lineClose();
bool lineIsOpen();
int lineFd();
// Sends one frame up, through the faults (and the silence). false when it did not
// leave (silenced, dropped, too long, no pty).
bool lineSendFrame(uint16_t type, const uint8_t *payload, size_t length);
// Bytes on the line as they are, no faults; they wait if the pty is full.
void lineSendRaw(const uint8_t *p, size_t n);
// Frame bytes due later (a late answer): they join the line at dueMs.
void lineSendLater(int64_t dueMs, const Bytes &frame);
void lineSetSilent(bool on);
bool lineSilent();
bool lineWantsWrite();
void lineFlush();
// Reads what the pty holds; false on an unrecoverable error.
bool lineRead();
// Milliseconds until a later frame falls due, or -1.
int lineNextDueMs();
void lineRunDue();

// Called for every good frame the hub sent: the type and the payload.
void onFrameDown(uint16_t type, const uint8_t *payload, size_t length);

// ---- cloud.cpp: the MQTT side ----

struct CloudConfig {
  std::string url;  // "unix:PATH" or "mqtt://HOST:PORT"
  std::string hub = "hub";
};

struct CloudMessage {
  std::string topic;
  std::string payload;
};

// Starts the client (its own network thread, reconnecting for ever) with the
// subscriptions "cloud/<hub>/down" and "sim/coproc/#". 0, or -1 (logged).
int cloudOpen(const CloudConfig &cfg);
// Readable when messages wait; cloudTake empties the queue.
int cloudWakeFd();
std::vector<CloudMessage> cloudTake();
int cloudPublish(const std::string &topic, const std::string &payload, bool retain = false);
void cloudClose();
const std::string &cloudUpTopic();
const std::string &cloudDownTopic();

// ---- fetch.cpp: download answers ----

extern bool verboseFetch;  // a line per request, not only per failure
int fetchInit();
void fetchClose();
// Answers one download request (the frame payload: the request from its byte 4 on).
void fetchAnswer(const uint8_t *payload, size_t length);

}  // namespace coprocsim

// Request and reply pairing for every wire, apart from how events are shown or
// sent (the page, a capture file): it only reads and marks wire_event_t.
//  - Envelope messages (bus, cloud, the co-processor's message lines): a message
//    with a method and a trace id stays open on its wire and direction; the first
//    message the other way on the same wire with the same method and trace id is
//    its reply. Reports nobody answers age out of a bounded table.
//  - The MCU link: a data frame stays open until an acknowledgement from the other
//    side settles it (cumulative, on the low four bits of the sequence numbers);
//    a frame sent again with an open number is a retry of the first. A sync frame
//    starts both sides again.
//  - Idle probes, and the acknowledgements that answer only a probe, are folded:
//    pair_event says so, and counts them for the next event kept.
// Not thread-safe: one caller at a time (intake holds its lock).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "wire_event.h"

inline constexpr int PAIR_OPEN_MAX = 256;      // open envelope requests remembered
inline constexpr int LINK_SEQ_COUNT = 16;      // sequence numbers travel in four bits
inline constexpr int LINK_ACK_REACH = 8;       // an ack settles frames this far behind it
inline constexpr double PAIR_AGE_MAX_S = 600;  // an open request older than this is dropped

struct pair_open_t {
  uint64_t seq = 0;  // 0: free
  double t = 0;
  wire_t wire = WIRE_HUB;
  dir_t dir = DIR_NONE;
  std::string method;
  std::string trace;
};

struct link_open_t {
  uint64_t seq = 0;  // 0: nothing open with this number
  double t = 0;
};

struct pair_table_t {
  std::array<pair_open_t, PAIR_OPEN_MAX> open;
  int nextSlot = 0;
  std::array<std::array<link_open_t, LINK_SEQ_COUNT>, DIR_COUNT> link;  // by direction of the frame
  std::array<bool, DIR_COUNT> probePending = {};                        // by direction of the probe
  uint32_t folded = 0;                                                  // folded since the last event kept
  uint64_t foldedTotal = 0;
  uint64_t paired = 0;
};

enum pair_verdict_t : int { PAIR_KEEP, PAIR_FOLD };

void pair_init(pair_table_t *p);
// Marks e (pairedWith, pairMs, retryOf, acked, folded). e.seq must already be the
// number the event will carry. PAIR_FOLD: an idle probe or its ack, not to be kept.
pair_verdict_t pair_event(pair_table_t *p, wire_event_t *e);

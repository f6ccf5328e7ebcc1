/*
 * Matches each event against what earlier events left open in a pair_table_t and writes the result
 * into the event itself. pair_event picks the path by wire: UART events go to pair_link, bus,
 * cloud and SDIO ones to pair_message, others pass unmarked. Events must come in wire order with a
 * nonzero seq, because later events name their partner by it and 0 marks a free place.
 */
#include "pairing.h"

namespace {

dir_t other(dir_t d) { return d == DIR_UP ? DIR_DOWN : d == DIR_DOWN ? DIR_UP : DIR_NONE; }

void pair_message(pair_table_t *p, wire_event_t *e) {
  if (e->method.empty() || e->trace.empty() || e->dir == DIR_NONE) return;
  const dir_t want = other(e->dir);
  pair_open_t *best = nullptr;
  for (auto &o : p->open) {
    if (o.seq == 0) continue;
    if (e->t - o.t > PAIR_AGE_MAX_S) {
      o.seq = 0;
      continue;
    }
    if (o.wire != e->wire || o.dir != want || o.method != e->method || o.trace != e->trace) continue;
    if (best == nullptr || o.seq < best->seq) best = &o;
  }
  if (best != nullptr) {
    e->pairedWith = best->seq;
    e->pairMs = (e->t - best->t) * 1000.0;
    best->seq = 0;
    ++p->paired;
    return;
  }
  // The cursor moves round the table whether or not the slot is free, so an unanswered request is
  // overwritten once 256 more have been stored.
  pair_open_t &slot = p->open[p->nextSlot];
  p->nextSlot = (p->nextSlot + 1) % PAIR_OPEN_MAX;
  slot.seq = e->seq;
  slot.t = e->t;
  slot.wire = e->wire;
  slot.dir = e->dir;
  slot.method = e->method;
  slot.trace = e->trace;
}

void clear_link(pair_table_t *p) {
  for (auto &dir : p->link) dir.fill(link_open_t{});
  p->probePending.fill(false);
}

pair_verdict_t pair_link(pair_table_t *p, wire_event_t *e) {
  if (e->dir == DIR_NONE) return PAIR_KEEP;
  if (e->kind == "sync") {
    clear_link(p);
    return PAIR_KEEP;
  }
  if (e->kind == "probe") {
    p->probePending[e->dir] = true;
    return PAIR_FOLD;
  }
  if (e->linkSeq < 0) return PAIR_KEEP;
  const int s = e->linkSeq % LINK_SEQ_COUNT;
  if (e->kind == "data") {
    link_open_t &o = p->link[e->dir][s];
    // A retry leaves the first frame's seq and time in place, so pairMs later counts from the
    // first sending.
    if (o.seq != 0) {
      e->retryOf = o.seq;
    } else {
      o.seq = e->seq;
      o.t = e->t;
    }
    return PAIR_KEEP;
  }
  if (e->kind != "ack") return PAIR_KEEP;
  // An ack names the next number its sender expects: it settles the other side's
  // open frames just before it.
  auto &frames = p->link[other(e->dir)];
  // For s = 2 the slots visited are 10 to 15, then 0 and 1; adding LINK_SEQ_COUNT keeps the index
  // from going negative.
  for (int back = LINK_ACK_REACH; back >= 1; --back) {
    link_open_t &o = frames[(s - back + LINK_SEQ_COUNT) % LINK_SEQ_COUNT];
    if (o.seq == 0) continue;
    ++e->acked;
    e->pairedWith = o.seq;  // ends as the newest frame settled
    e->pairMs = (e->t - o.t) * 1000.0;
    o = link_open_t{};
  }
  if (e->acked > 0) {
    ++p->paired;
    return PAIR_KEEP;
  }
  if (p->probePending[other(e->dir)]) {
    p->probePending[other(e->dir)] = false;
    return PAIR_FOLD;
  }
  return PAIR_KEEP;
}

}  // namespace

void pair_init(pair_table_t *p) { *p = pair_table_t{}; }

pair_verdict_t pair_event(pair_table_t *p, wire_event_t *e) {
  pair_verdict_t v = PAIR_KEEP;
  if (e->wire == WIRE_UART) {
    v = pair_link(p, e);
  } else if (e->wire == WIRE_BUS || e->wire == WIRE_CLOUD || e->wire == WIRE_SDIO) {
    pair_message(p, e);
  }
  if (v == PAIR_FOLD) {
    ++p->folded;
    ++p->foldedTotal;
    return v;
  }
  // Only link events carry the count away; a bus or cloud event in between leaves it standing.
  if (e->wire == WIRE_UART) {
    e->folded = p->folded;
    p->folded = 0;
  }
  return v;
}

// The MCU's side of the link: frame cutter, acknowledgements, window, resends.
#include <string.h>

#include "mcusim.h"

namespace mcusim {

namespace {

// Frame bytes that stop arriving this long are taken as a broken frame: the
// cutter drops the start byte and hunts again.
constexpr int kFrameGapMs = 30;
// How long after our last hello a synchronisation acknowledgement still answers it.
constexpr int kSyncAnswerMs = 2000;

struct OutFrame {
  int cid;
  uint8_t cmd;
  Bytes payload;
};

LinkConfig config;
LinkHooks hooks;
LinkStats stats;

Bytes acc;  // bytes from the hub not yet cut into frames
int64_t lastByteAt = 0;

bool synced = false;        // sequence numbers agreed with the hub
bool helloPending = false;  // own hello not yet answered by a sync ack
int64_t helloDue = 0;
int rxNext = 0;  // next sequence number expected from the hub
int txAck = 0;   // oldest own frame not acknowledged
int onWire = 0;  // frames at the queue's front sent at least once
std::deque<OutFrame> txQueue;
int64_t retransDue = -1;
int64_t lastSentAt = 0;
int64_t lastHelloAt = -kSyncAnswerMs - 1;
int unacked = 0;  // in-order frames taken since the last acknowledgement

void sendRaw(const Bytes &b) {
  lastSentAt = nowMs();
  traceFrame(false, b.data(), b.size());
  lineSend(b);
}

void sendControl(int kind, int seq) {
  if (kind == kKindAck) {
    ++stats.acksOut;
    unacked = 0;  // every acknowledgement is cumulative
  }
  sendRaw(controlFrame(kind, seq));
}

void sendWindow() {
  if (!synced || helloPending) return;
  int limit = static_cast<int>(txQueue.size()) < kWindow ? static_cast<int>(txQueue.size()) : kWindow;
  while (onWire < limit) {
    const OutFrame &f = txQueue[static_cast<size_t>(onWire)];
    sendRaw(dataFrame(f.cid, txAck + onWire, f.cmd, f.payload.data(), f.payload.size()));
    ++stats.dataOut;
    ++onWire;
  }
  if (onWire > 0 && retransDue < 0) retransDue = nowMs() + config.retransMs;
}

void resetSequences() {
  rxNext = 0;
  unacked = 0;
  txAck = 0;
  onWire = 0;  // queued frames are renumbered from 0 and sent again
  retransDue = -1;
}

void onAck(int s) {
  for (int i = 1; i <= onWire; ++i) {
    if (((txAck + i) & 0x0F) == s) {
      txAck += i;
      onWire -= i;
      txQueue.erase(txQueue.begin(), txQueue.begin() + i);
      retransDue = onWire > 0 ? nowMs() + config.retransMs : -1;
      break;
    }
  }
  sendWindow();
}

void onControl(int kind, int s) {
  if (kind == kKindSync) {
    ++stats.syncsIn;
    // A sync ack answers a hello of ours, or a repeat of it still on its way.
    // Any other is a damaged frame that passed the CRC by chance: taking it
    // would restart our numbering behind the hub's back.
    if (!helloPending && nowMs() - lastHelloAt > kSyncAnswerMs) {
      ++stats.strayedSyncs;
      return;
    }
    bool wasPending = helloPending;
    helloPending = false;
    synced = true;
    resetSequences();
    logEvent("sync ack received%s", wasPending ? " (hello answered)" : "");
    hooks.synced();
    sendWindow();
    return;
  }
  if (kind == kKindProbe)
    ++stats.probesIn;
  else
    ++stats.acksIn;
  if (!synced) return;
  onAck(s);
  // A probe asks whether the MCU is there: answer with the next expected number.
  if (kind == kKindProbe) sendControl(kKindAck, rxNext);
}

void onData(const uint8_t *f, size_t n) {
  int cid = f[1] >> 4;
  int s = f[1] & 0x0F;
  uint8_t cmd = f[3];
  const uint8_t *payload = f + 4;
  size_t len = f[2];
  (void)n;
  if (cid == 0 && cmd == 0x00) {
    ++stats.hubHellos;
    synced = true;
    resetSequences();
    logEvent("hub hello %s", hexOf(f, n).c_str());
    sendControl(kKindSync, 0);
    // Synchronised by the hub: the own hello is no longer needed, and the
    // version it carried goes out as a version report instead.
    if (helloPending) {
      helloPending = false;
      uint8_t v = hooks.version();
      txQueue.push_front({0, 0x06, Bytes{v}});
    }
    hooks.synced();
    sendWindow();
    return;
  }
  if (!synced) return;
  ++stats.dataIn;
  if (s != (rxNext & 0x0F)) {
    // A repeat means our acknowledgement was lost: say it again. A frame from
    // ahead (one before it was lost) is dropped quietly; the hub resends it.
    if (((rxNext - s) & 0x0F) <= kWindow) {
      ++stats.repeatsIn;
      sendControl(kKindAck, rxNext);
    } else {
      ++stats.outOfOrderIn;
    }
    return;
  }
  ++rxNext;
  // The reset into the bootloader is not acknowledged: the MCU restarts at once.
  bool reset = cmd == 0x24 && len == 2 && payload[0] == 0x00 && payload[1] == 0x01;
  // A late MCU acknowledges several frames with one number; a repeat or the
  // hub's probe still gets the number at once.
  if (!reset && ++unacked >= config.ackEvery) sendControl(kKindAck, rxNext);
  hooks.command(cid, cmd, payload, len);
}

// Cuts frames out of acc; a bad CRC drops only the start byte so that a frame
// hidden behind garbage is still found.
void cutFrames() {
  size_t pos = 0;
  for (;;) {
    while (pos < acc.size() && acc[pos] != kStart) ++pos;
    if (acc.size() - pos < 4) break;
    const uint8_t *f = acc.data() + pos;
    int kind = f[1] >> 4;
    bool control = kind == kKindAck || kind == kKindSync || kind == kKindProbe;
    size_t len = control ? 4 : static_cast<size_t>(f[2]) + 6;
    if (acc.size() - pos < len) break;
    uint16_t want = static_cast<uint16_t>(f[len - 2] | f[len - 1] << 8);
    if (frameCrc(f, len - 2) != want) {
      ++stats.crcErrors;
      ++pos;
      continue;
    }
    ++stats.framesIn;
    traceFrame(true, f, len);
    Bytes frame(f, f + len);
    pos += len;
    if (control)
      onControl(kind, frame[1] & 0x0F);
    else
      onData(frame.data(), frame.size());
    if (hooks.lineTaken()) {  // the rest belongs to the bootloader
      Bytes rest(acc.begin() + static_cast<long>(pos), acc.end());
      acc.clear();
      if (!rest.empty()) hooks.takenFeed(rest.data(), rest.size());
      return;
    }
  }
  acc.erase(acc.begin(), acc.begin() + static_cast<long>(pos));
}

}  // namespace

void linkInit(const LinkConfig &cfg, const LinkHooks &up) {
  config = cfg;
  hooks = up;
}

void linkRestart() {
  synced = false;
  resetSequences();
  txQueue.clear();
  acc.clear();
  helloPending = true;
  helloDue = 0;
  logEvent("boot: application, version %u", hooks.version());
  linkTick();
}

void linkSendData(int cid, uint8_t cmd, const uint8_t *payload, size_t n) {
  if (n > 255) n = 255;
  txQueue.push_back({cid, cmd, Bytes(payload, payload + n)});
  sendWindow();
}

void linkFeed(const uint8_t *p, size_t n) {
  if (n == 0) return;
  lastByteAt = nowMs();
  acc.insert(acc.end(), p, p + n);
  cutFrames();
}

void linkTick() {
  int64_t now = nowMs();
  if (helloPending && now >= helloDue) {
    uint8_t v = hooks.version();
    sendRaw(dataFrame(0, 0, 0x00, &v, 1));
    ++stats.hellosOut;
    lastHelloAt = now;
    helloDue = now + config.helloMs;
  }
  if (retransDue >= 0 && now >= retransDue) {
    for (int i = 0; i < onWire; ++i) {
      const OutFrame &f = txQueue[static_cast<size_t>(i)];
      sendRaw(dataFrame(f.cid, txAck + i, f.cmd, f.payload.data(), f.payload.size()));
      ++stats.retransOut;
    }
    retransDue = onWire > 0 ? now + config.retransMs : -1;
  }
  if (!acc.empty() && now - lastByteAt >= kFrameGapMs) {
    acc.erase(acc.begin());
    ++stats.crcErrors;
    cutFrames();
  }
  if (config.probeMs > 0 && synced && now - lastSentAt >= config.probeMs) sendControl(kKindProbe, rxNext);
}

int linkNextDueMs() {
  int64_t now = nowMs();
  int64_t due = -1;
  auto take = [&](int64_t d) {
    if (d >= 0 && (due < 0 || d < due)) due = d;
  };
  if (helloPending) take(helloDue);
  take(retransDue);
  if (!acc.empty()) take(lastByteAt + kFrameGapMs);
  if (config.probeMs > 0 && synced) take(lastSentAt + config.probeMs);
  if (due < 0) return -1;
  return due <= now ? 0 : static_cast<int>(due - now);
}

bool linkSynced() { return synced && !helloPending; }
const LinkStats &linkStats() { return stats; }

}  // namespace mcusim

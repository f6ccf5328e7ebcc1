// The MCU bootloader: "xmodem" handshake, XMODEM-CRC receiver, or a relay of
// the transfer to an external receiver on a pty of its own.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "mcusim.h"
#include "util/crc.h"

namespace mcusim {

namespace {

constexpr uint8_t kSoh = 0x01, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
constexpr size_t kBlockSize = 133;    // SOH, number, complement, 128 data, CRC
constexpr int kQuietMs = 50;          // the hub's reset frames settle first
constexpr int kTokenGapMs = 1;        // one "xmodem" per write, paced
constexpr int kTokensPerRound = 34;   // the hub wants 32 in a row
constexpr int kBlockWaitMs = 3500;    // after "CC": beyond the hub's own 3 s wait
constexpr int kBlockGapMs = 200;      // a block whose bytes stop is discarded
constexpr int kIdleGiveUpMs = 20000;  // back to the application without blocks
constexpr int kRebootMs = 20;

enum class State { Off, Quiet, Handshake, WaitBlock, Idle, Receive, Relay };

BootConfig config;
BootHooks hooks;
State state = State::Off;
State beforeBlock = State::Idle;  // where a false start of a block returns to
int64_t stateAt = 0;              // when the state was entered
int64_t lastInAt = 0;             // last byte from the hub
int64_t nextAt = -1;              // next timed step
int round = 0, tokens = 0;
Bytes block;  // block being collected
Bytes image;
int expectBlock = 1;  // block number expected next (8 bits)
int blocksTaken = 0;  // sequential index of accepted blocks
int nakLeft = 0, muteLeft = 0;
int answersSent = 0;  // block answers of this transfer, the receiver's in a relay too
uint8_t tail[8];      // last bytes, to spot link frames
size_t tailLen = 0;
int64_t rebootAt = -1;
bool updated = false;

int relayFd = -1;
pid_t relayPid = -1;
bool relayLive = false;  // first block seen: bytes pass straight through

void setState(State s) {
  state = s;
  stateAt = nowMs();
}

void send1(uint8_t b) { lineSend(&b, 1); }

// The late=N:MS and answernak=N faults on the next block answer: how late it goes
// out, and whether it turns into a NAK.
int shapeAnswer(uint8_t *b) {
  ++answersSent;
  for (int n : config.nakAnswers)
    if (n == answersSent) {
      logEvent("boot: answer %d turned into NAK", n);
      *b = kNak;
    }
  for (const auto &[n, ms] : config.late)
    if (n == answersSent) {
      logEvent("boot: answer %d goes out %d ms late", n, ms);
      return ms;
    }
  return 0;
}

void sendAnswer(uint8_t b) {
  const int delay = shapeAnswer(&b);
  lineSend(&b, 1, false, delay);
}

void startHandshake() {
  // Every attempt meets the same scripted faults.
  nakLeft = config.nakCount;
  muteLeft = config.muteCount;
  block.clear();
  image.clear();
  expectBlock = 1;
  blocksTaken = 0;
  answersSent = 0;
  round = 0;
  tailLen = 0;
  setState(State::Quiet);
  nextAt = nowMs() + kQuietMs;
}

void leave(const char *why) {
  logEvent("boot: leaving bootloader (%s)", why);
  if (relayPid > 0) {
    kill(relayPid, SIGTERM);
    waitpid(relayPid, nullptr, 0);
    relayPid = -1;
  }
  if (relayFd >= 0) close(relayFd);
  relayFd = -1;
  relayLive = false;
  setState(State::Off);
  nextAt = -1;
  rebootAt = nowMs() + kRebootMs;
}

void storeImage() {
  if (config.imagePath.empty()) return;
  std::string tmp = config.imagePath + ".part";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    logEvent("boot: cannot write %s", tmp.c_str());
    return;
  }
  size_t done = 0;
  while (done < image.size()) {
    ssize_t w = write(fd, image.data() + done, image.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fd);
  rename(tmp.c_str(), config.imagePath.c_str());
}

bool startRelay() {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    close(master);
    return false;
  }
  termios t;
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(slave, 0);
    dup2(slave, 1);
    execl("/bin/sh", "sh", "-c", config.receiver.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(slave);
  if (pid < 0) {
    close(master);
    return false;
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  relayFd = master;
  relayPid = pid;
  relayLive = false;
  logEvent("boot: receiver started: %s", config.receiver.c_str());
  return true;
}

void relayToReceiver(const uint8_t *p, size_t n) {
  size_t done = 0;
  while (done < n && relayFd >= 0) {
    ssize_t w = write(relayFd, p + done, n - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
}

void answerBlock() {
  const uint8_t *b = block.data();
  int number = b[1];
  bool framed = (b[1] ^ b[2]) == 0xFF;
  uint16_t want = static_cast<uint16_t>(b[131] << 8 | b[132]);
  bool crcOk = Crc_Slow(kCrc16Xmodem, b + 3, 128) == want;
  block.clear();
  if (framed && crcOk && number == ((expectBlock - 1) & 0xFF)) {
    sendAnswer(kAck);  // a repeat of the last block: its ACK was lost or late
    return;
  }
  // A lenient bootloader takes any other good block as the next one.
  if (!framed || !crcOk || (!config.lenient && number != (expectBlock & 0xFF))) {
    sendAnswer(kNak);
    return;
  }
  int index = blocksTaken + 1;
  if (index == config.muteBlock && muteLeft > 0) {
    --muteLeft;
    return;
  }
  if (index == config.nakBlock && nakLeft > 0) {
    --nakLeft;
    sendAnswer(kNak);
    return;
  }
  image.insert(image.end(), b + 3, b + 131);
  ++blocksTaken;
  expectBlock = (expectBlock + 1) & 0xFF;
  nakLeft = config.nakCount;
  muteLeft = config.muteCount;
  sendAnswer(kAck);
}

// Between blocks: the next SOH, EOT or CAN is awaited without a timed step.
void awaitNext() {
  setState(State::Idle);
  nextAt = -1;
}

// Link frames still reach a bootloader: the hub's hello means the update is
// over, its reset command that another attempt begins.
bool spotLinkFrame(uint8_t byte) {
  if (tailLen == sizeof tail) {
    memmove(tail, tail + 1, sizeof tail - 1);
    --tailLen;
  }
  tail[tailLen++] = byte;
  if (tailLen >= 7 && isHubHello(tail + tailLen - 7, 7)) {
    tailLen = 0;
    leave("hub hello");
    return true;
  }
  if (tailLen == 8 && tail[0] == kStart && (tail[1] >> 4) == 0 && tail[2] == 2 && tail[3] == 0x24 && tail[4] == 0 &&
      tail[5] == 1 && frameCrc(tail, 6) == static_cast<uint16_t>(tail[6] | tail[7] << 8)) {
    tailLen = 0;
    logEvent("boot: reset command, handshake again");
    startHandshake();
    return true;
  }
  return false;
}

}  // namespace

void bootInit(const BootConfig &cfg, const BootHooks &up) {
  config = cfg;
  hooks = up;
  nakLeft = cfg.nakCount;
  muteLeft = cfg.muteCount;
}

void bootEnter(const char *why) {
  logEvent("boot: bootloader entered (%s)", why);
  nakLeft = config.nakCount;
  muteLeft = config.muteCount;
  updated = false;
  if (!config.receiver.empty() && !startRelay()) logEvent("boot: receiver could not start");
  startHandshake();
}

bool bootActive() { return state != State::Off; }

void bootFeed(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n && state != State::Off; ++i) {
    uint8_t c = p[i];
    lastInAt = nowMs();
    if (state == State::Relay) {
      relayToReceiver(p + i, n - i);  // the rest of this read in one write
      break;
    }
    if (state == State::Receive) {
      block.push_back(c);
      if (block.size() == 3 && (block[1] ^ block[2]) != 0xFF) {
        // Not a block: a 01 inside a link frame, such as the hub's hello.
        Bytes seen(block.begin() + 1, block.end());
        block.clear();
        setState(beforeBlock);
        for (uint8_t x : seen)
          if (spotLinkFrame(x)) break;
        continue;
      }
      if (block.size() == kBlockSize) {
        answerBlock();
        awaitNext();
      }
      continue;
    }
    if (state == State::Quiet) nextAt = nowMs() + kQuietMs;
    if (spotLinkFrame(c)) continue;
    if (state != State::WaitBlock && state != State::Idle && state != State::Handshake) continue;
    if (c == kSoh) {
      if (relayFd >= 0) {
        relayLive = true;
        setState(State::Relay);
        nextAt = -1;  // the handshake's deadline would make every tick due at once
        logEvent("boot: transfer relayed");
        relayToReceiver(&c, 1);
        continue;
      }
      if (blocksTaken == 0) logEvent("boot: transfer begins");
      block.assign(1, c);
      beforeBlock = state;
      setState(State::Receive);
    } else if (c == kEot && blocksTaken > 0) {
      if (config.eotAnswer >= 0) send1(static_cast<uint8_t>(config.eotAnswer));
      if (config.eotAnswer == kAck) {
        storeImage();
        logEvent("boot: image received, %zu bytes", image.size());
        traceEvent("bootloader: image received");
        hooks.image(image.data(), image.size());
        updated = true;
        leave("update done");
      }
    } else if (c == kCan) {
      logEvent("boot: transfer cancelled");
      startHandshake();
    }
  }
}

void bootTick() {
  int64_t now = nowMs();
  if (rebootAt >= 0 && now >= rebootAt) {
    rebootAt = -1;
    hooks.restart(updated);
    return;
  }
  if (state == State::Receive) {
    if (now - lastInAt >= kBlockGapMs) {
      block.clear();
      sendAnswer(kNak);
      awaitNext();
    }
    return;
  }
  if (state == State::Relay) {
    if (relayPid > 0) {
      int st = 0;
      if (waitpid(relayPid, &st, WNOHANG) == relayPid) {
        relayPid = -1;
        logEvent("boot: receiver exited, status %d", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        updated = WIFEXITED(st) && WEXITSTATUS(st) == 0;
        leave("receiver done");
      }
    }
    return;
  }
  if (state == State::Off || nextAt < 0 || now < nextAt) {
    if (state == State::Idle && now - stateAt >= kIdleGiveUpMs) leave("no transfer");
    return;
  }
  switch (state) {
    case State::Quiet:
      if (config.noHandshake) {
        setState(State::Idle);
        nextAt = -1;
        return;
      }
      setState(State::Handshake);
      tokens = 0;
      nextAt = now;
      [[fallthrough]];
    case State::Handshake:
      lineSend(reinterpret_cast<const uint8_t *>("xmodem"), 6);
      if (++tokens < kTokensPerRound) {
        nextAt = now + kTokenGapMs;
        return;
      }
      if (!config.noProbe) lineSend(reinterpret_cast<const uint8_t *>("CC"), 2);
      setState(State::WaitBlock);
      nextAt = now + kBlockWaitMs;
      return;
    case State::WaitBlock:
      if (++round >= config.rounds || blocksTaken > 0) {
        setState(State::Idle);
        nextAt = -1;
        return;
      }
      setState(State::Handshake);
      tokens = 0;
      nextAt = now;
      return;
    default:
      return;
  }
}

int bootNextDueMs() {
  int64_t now = nowMs();
  int64_t due = -1;
  auto take = [&](int64_t d) {
    if (d >= 0 && (due < 0 || d < due)) due = d;
  };
  take(rebootAt);
  take(nextAt);
  if (state == State::Receive) take(lastInAt + kBlockGapMs);
  if (state == State::Relay) take(now + 50);  // receiver exit is noticed by polling
  if (state == State::Idle) take(stateAt + kIdleGiveUpMs);
  if (due < 0) return -1;
  return due <= now ? 0 : static_cast<int>(due - now);
}

int bootRelayFd() { return relayFd; }

void bootRelayReadable() {
  uint8_t buf[1024];
  ssize_t n = read(relayFd, buf, sizeof buf);
  if (n <= 0) return;
  // Before the first block the receiver's own requests are swallowed: the
  // bootloader has asked for CRC mode itself, twice in a row as the hub wants.
  if (!relayLive) return;
  for (ssize_t i = 0; i < n; ++i) {
    uint8_t b = buf[i];
    const bool answer = b == kAck || b == kNak || b == kCan;
    const int delay = answer ? shapeAnswer(&b) : 0;
    lineSend(&b, 1, true, delay);
  }
}

}  // namespace mcusim

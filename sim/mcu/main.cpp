// mcusim entry: options, the poll loop and the control commands on stdin.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "mcusim.h"
#include "sim_cli.h"

namespace mcusim {

namespace {

// Parses the options into one config struct per layer, opens the terminal and then drives the
// whole simulator from a single poll loop. Each pass runs the timers, flushes output, sleeps until
// the nearest deadline or input, and hands received bytes to either the bootloader or the link
// layer. Signals and stdin commands enter through the same poll, so nothing here needs locking.
// The four init calls must come before the first hello or bootloader entry, because the layers
// call each other through hooks. Leaving the loop by quit, by signal or by a closed line prints
// the statistics.
int silentAfterMs = -1;
// Both intervals come from the options in milliseconds, and -1 means the option was not given.
int restartEveryMs = -1;
// Absolute deadlines on the nowMs() clock, set only once the layers are running; -1 means
// disarmed.
int64_t silentAt = -1, restartAt = -1;

// This text is the printf format itself and its single %s takes the program name, so a literal
// percent sign added here must be written as %%.
const char kUsage[] =
    "Usage: %s [options]\n"
    "Plays the thermostat MCU on a pseudo-terminal for uplinkd.\n"
    "\n"
    "Line:\n"
    "  -D PATH        use this terminal instead of creating a pty\n"
    "  -L FILE        write the pty's slave path to FILE (it is also printed)\n"
    "Application:\n"
    "  -v N           version byte in the hello and version report (default 17)\n"
    "  -V HEX         bytes b2..b5 of the 20 80 version reply (default 05030201)\n"
    "  -E             do not echo unknown commands (echo is the default)\n"
    "  -r CC=HEX      answer command CC (hex) with HEX (command byte first);\n"
    "                 CC= alone: no answer. Repeatable\n"
    "  -u MS:ID:HEX   send HEX to client ID every MS ms (ID 0: all). Repeatable\n"
    "  -g MS          ask for the GPIO pulse MS ms after synchronisation\n"
    "  -w MS          wait MS ms before each answer\n"
    "  -q             no event line per command\n"
    "  --retrans MS   resend own unacknowledged frames every MS ms (default 50)\n"
    "  --probe MS     send own probes after MS ms without sending (default: never)\n"
    "  --ack-every N  acknowledge only every Nth frame from the hub, cumulatively\n"
    "                 (repeats and probes still at once; default 1)\n"
    "Bootloader (entered on 24 00 01, with -b, SIGUSR1 or 'boot'):\n"
    "  -b             start in the bootloader\n"
    "  -o FILE        store a received image in FILE\n"
    "  -x CMD         relay the transfer to receiver CMD (run by sh, on a pty of\n"
    "                 its own as stdin/stdout), e.g.\n"
    "                 \"cd DIR && exec rx -c -b -y out.bin\" (lrzsz's rx writes only\n"
    "                 relative names, in its working folder)\n"
    "  -n N           version byte after a good update (default: unchanged)\n"
    "  -F FAULT       nohandshake | noprobe | nak=BLOCK:COUNT | mute=BLOCK:COUNT |\n"
    "                 eot=nak | eot=none  (BLOCK counts from 1) |\n"
    "                 late=N:MS (the Nth block answer, the receiver's too, goes out\n"
    "                 MS ms late; what follows waits behind it) | answernak=N (the\n"
    "                 Nth block answer goes out as NAK) |\n"
    "                 lenient (only a repeat of the last block is told apart: any\n"
    "                 other good block is taken as the next). Repeatable\n"
    "Faults (seeded):\n"
    "  -s SEED        random seed (default 1)\n"
    "  --drop F, --corrupt F, --delay F       fraction of bytes, both directions\n"
    "  --drop-in F, --drop-out F, --corrupt-in F, --corrupt-out F,\n"
    "  --delay-in F, --delay-out F            one direction (in: from the hub)\n"
    "  --delay-ms MS  stall per delayed byte (default 20)\n"
    "  --silent-after MS   stop sending MS ms after start\n"
    "  --restart-every MS  restart the application (new hello) every MS ms\n"
    "Control:\n"
    "  -c             read commands from stdin, one per line:\n"
    "                 send ID HEX | raw HEX | hello | silent 0|1 | gpio | boot |\n"
    "                 noise F | stats | quit   (noise: fraction of bytes corrupted)\n"
    "  --trace FILE   append every frame on the line, decoded, as a JSON line\n"
    "  -h             this help\n"
    "Event lines on stdout start with \"mcusim: \".\n";

// Writes one line of key=value pairs, both for the stats command and once when the loop ends. The
// link's acksIn, probesIn and syncsIn counters are not part of it.
void printStats() {
  const LinkStats &l = linkStats();
  const LineStats &s = lineStats();
  // Names and values are paired by position alone. Every argument has the same type, so the format
  // check cannot notice two swapped counters. The casts make uint64_t match %llu on platforms
  // where it is unsigned long.
  logEvent(
      "stats framesIn=%llu dataIn=%llu repeatsIn=%llu outOfOrderIn=%llu crcErrors=%llu hubHellos=%llu "
      "strayedSyncs=%llu "
      "dataOut=%llu retransOut=%llu acksOut=%llu hellosOut=%llu bytesIn=%llu bytesOut=%llu "
      "droppedIn=%llu droppedOut=%llu corruptedIn=%llu corruptedOut=%llu delayedIn=%llu delayedOut=%llu",
      (unsigned long long)l.framesIn, (unsigned long long)l.dataIn, (unsigned long long)l.repeatsIn,
      (unsigned long long)l.outOfOrderIn, (unsigned long long)l.crcErrors, (unsigned long long)l.hubHellos,
      (unsigned long long)l.strayedSyncs, (unsigned long long)l.dataOut, (unsigned long long)l.retransOut,
      (unsigned long long)l.acksOut, (unsigned long long)l.hellosOut, (unsigned long long)s.bytesIn,
      (unsigned long long)s.bytesOut, (unsigned long long)s.droppedIn, (unsigned long long)s.droppedOut,
      (unsigned long long)s.corruptedIn, (unsigned long long)s.corruptedOut, (unsigned long long)s.delayedIn,
      (unsigned long long)s.delayedOut);
}

// Accepts text only if all of it is a number: an empty string fails because strtod consumes
// nothing, and 0.1x fails on the leftover x. Values below 0 or above 1 are refused, both ends are
// allowed, and *out keeps its old value on failure.
bool parseFraction(const char *text, double *out) {
  char *end = nullptr;
  double v = strtod(text, &end);
  if (end == text || *end != '\0' || v < 0 || v > 1) return false;
  *out = v;
  return true;
}

// Base 0 lets the prefix choose the notation: 17 and 0x11 both give 17, while 010 gives 8. Range
// checks are left to the callers, since the limits differ per option.
bool parseInt(const char *text, int *out) {
  char *end = nullptr;
  long v = strtol(text, &end, 0);
  if (end == text || *end != '\0') return false;
  *out = static_cast<int>(v);
  return true;
}

// Turns one -F argument into settings. Each call touches only the fields of its own fault, so
// repeated options add up: late= and answernak= append to lists, while a second nak= or mute=
// replaces the first. For example, late=3:500 appends the pair {3, 500}, and mute=2:4 sets
// muteBlock 2 and muteCount 4.
bool parseBootFault(const std::string &f, BootConfig *b) {
  int x = 0, y = 0;
  if (f == "nohandshake")
    b->noHandshake = true;
  else if (f == "noprobe")
    b->noProbe = true;
  else if (f == "eot=nak")
    b->eotAnswer = 0x15;
  else if (f == "eot=none")
    b->eotAnswer = -1;
  else if (sscanf(f.c_str(), "nak=%d:%d", &x, &y) == 2)
    b->nakBlock = x, b->nakCount = y;
  else if (sscanf(f.c_str(), "mute=%d:%d", &x, &y) == 2)
    b->muteBlock = x, b->muteCount = y;
  else if (sscanf(f.c_str(), "late=%d:%d", &x, &y) == 2 && x > 0 && y >= 0)
    b->late.push_back({x, y});
  else if (sscanf(f.c_str(), "answernak=%d", &x) == 1 && x > 0)
    b->nakAnswers.push_back(x);
  else if (f == "lenient")
    b->lenient = true;
  else
    return false;
  return true;
}

// Returns the descriptor, -1 with the reason in errno, or -2 when the message has already been
// printed. *keepSlave is written only when a pty is created here, yet it is read in both cases, so
// the caller must preset it to -1.
int openLine(const std::string &given, const std::string &pathFile, int *keepSlave) {
  int fd = -1;
  std::string slavePath;
  if (!given.empty()) {
    // O_NONBLOCK keeps the single thread from getting stuck in a read or write on the line, and
    // O_NOCTTY stops the terminal from becoming this process's controlling one.
    fd = open(given.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    slavePath = given;
  } else {
    fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return -1;
    // ptsname() returns a static buffer that a later call may overwrite, hence the copy into a
    // string.
    slavePath = ptsname(fd);
    // Held open so the master never reads a hang-up while uplinkd reopens it.
    *keepSlave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  // The settings are made through the slave when there is one; a terminal given with -D is set
  // through its own descriptor.
  int rawFd = *keepSlave >= 0 ? *keepSlave : fd;
  termios t;
  // Raw mode is needed for binary frames: otherwise the terminal layer would echo bytes, translate
  // line ends and act on control characters. If the attributes cannot be read, the path is used as
  // it is.
  if (tcgetattr(rawFd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(rawFd, TCSANOW, &t);
  }
  // Replaced in one step, so a reader never sees half a path; without it nobody
  // finds the line, so a failure ends the start.
  if (!pathFile.empty()) {
    std::string tmp = pathFile + ".part";
    FILE *f = fopen(tmp.c_str(), "w");
    bool ok = f != nullptr && fprintf(f, "%s\n", slavePath.c_str()) > 0;
    // Buffered data may reach the disk only at fclose(), so its result counts too. It runs even
    // after a failed fprintf so that the stream is released.
    if (f != nullptr && fclose(f) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), pathFile.c_str()) != 0) {
      // unlink(), fprintf() and close() may change errno, so the cause is kept for the message and
      // restored for the caller.
      const int saved = errno;
      unlink(tmp.c_str());
      fprintf(stderr, "mcusim: cannot write the path file %s: %s\n", pathFile.c_str(), strerror(saved));
      if (*keepSlave >= 0) close(*keepSlave);
      close(fd);
      errno = saved;
      return -2;
    }
  }
  // Logged only after the path file is in place, so a test that waits for this line can open the
  // file at once.
  logEvent("pty %s", slavePath.c_str());
  return fd;
}

// One control line; false asks the loop to end.
bool control(const std::string &line) {
  char word[16] = {0};
  int id = 0, used = 0;
  double f = 0;
  // %n stores how many characters were consumed, leading blanks included, and does not count
  // towards sscanf's result. A blank line yields no word and is skipped quietly.
  if (sscanf(line.c_str(), "%15s%n", word, &used) != 1) return true;
  std::string w = word;
  std::string rest = line.substr(static_cast<size_t>(used));
  Bytes b;
  // Here used is measured again, now within rest. With "send 2 2080", rest is " 2 2080", id
  // becomes 2 and used 2, which leaves the hex part: command byte 20 with payload 80. The empty
  // check protects b[0] and b.size() - 1. A known word with bad arguments falls through to the
  // unknown-line message.
  if (w == "send" && sscanf(rest.c_str(), "%i%n", &id, &used) == 1 &&
      parseHex(rest.substr(static_cast<size_t>(used)), &b) && !b.empty()) {
    linkSendData(id, b[0], b.data() + 1, b.size() - 1);
  } else if (w == "raw" && parseHex(rest, &b)) {
    lineSend(b, true);
  } else if (w == "hello") {
    linkRestart();
  } else if (w == "silent" && sscanf(rest.c_str(), "%i", &id) == 1) {
    lineSetSilent(id != 0);
    logEvent("silent %d", id != 0);
  } else if (w == "noise" && sscanf(rest.c_str(), "%lf", &f) == 1 && f >= 0 && f <= 1) {
    lineSetNoise(f);
    logEvent("noise %g", f);
    char text[48];
    // traceEvent puts the text into JSON without escaping, so only fixed words and a number go in.
    snprintf(text, sizeof text, "line noise %g", f);
    traceEvent(text);
  } else if (w == "gpio") {
    appRequestGpio();
  } else if (w == "boot") {
    bootEnter("control");
  } else if (w == "stats") {
    printStats();
  } else if (w == "quit") {
    return false;
  } else {
    logEvent("unknown control line: %s", line.c_str());
  }
  return true;
}

}  // namespace

}  // namespace mcusim

using namespace mcusim;

// Exit status is 0 after a normal run or -h, 1 when the line could not be set up, and 2 for a
// stray argument or a trace file that cannot be opened.
int main(int argc, char **argv) {
  LineConfig line;
  LinkConfig link;
  AppConfig app;
  BootConfig boot;
  std::string givenPath, pathFile;
  bool startInBoot = false, controlIn = false;

  // Values from 1000 up lie above every character code, so options with only a long name can share
  // the switch with the single letters.
  enum {
    kDrop = 1000,
    kCorrupt,
    kDelay,
    kDropIn,
    kDropOut,
    kCorruptIn,
    kCorruptOut,
    kDelayIn,
    kDelayOut,
    kDelayMs,
    kSilentAfter,
    kRestartEvery,
    kRetrans,
    kProbe,
    kAckEvery,
    kTrace
  };
  // With a null flag pointer in the third column, getopt_long returns the fourth, so --help
  // arrives as 'h'. The all-zero row ends the table and must stay last.
  static const option longOpts[] = {{"drop", required_argument, nullptr, kDrop},
                                    {"corrupt", required_argument, nullptr, kCorrupt},
                                    {"delay", required_argument, nullptr, kDelay},
                                    {"drop-in", required_argument, nullptr, kDropIn},
                                    {"drop-out", required_argument, nullptr, kDropOut},
                                    {"corrupt-in", required_argument, nullptr, kCorruptIn},
                                    {"corrupt-out", required_argument, nullptr, kCorruptOut},
                                    {"delay-in", required_argument, nullptr, kDelayIn},
                                    {"delay-out", required_argument, nullptr, kDelayOut},
                                    {"delay-ms", required_argument, nullptr, kDelayMs},
                                    {"trace", required_argument, nullptr, kTrace},
                                    {"silent-after", required_argument, nullptr, kSilentAfter},
                                    {"restart-every", required_argument, nullptr, kRestartEvery},
                                    {"retrans", required_argument, nullptr, kRetrans},
                                    {"probe", required_argument, nullptr, kProbe},
                                    {"ack-every", required_argument, nullptr, kAckEvery},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};

  int opt;
  bool bad = false;
  // With opterr at 0 and the leading colon in the option string, getopt_long prints nothing
  // itself. It returns ':' for a missing argument and '?' for an unknown option; both reach the
  // default case and are reported by badOption.
  opterr = 0;
  while ((opt = getopt_long(argc, argv, ":D:L:v:V:Er:u:g:w:qbo:x:n:F:s:ch", longOpts, nullptr)) != -1) {
    int n = 0;
    double f = 0;
    // Options without an argument leave optarg null, from which a std::string must not be built.
    std::string a = optarg != nullptr ? optarg : "";
    switch (opt) {
      case 'D':
        givenPath = a;
        break;
      case 'L':
        pathFile = a;
        break;
      case 'v':
        bad |= !parseInt(optarg, &n) || n < 0 || n > 255;
        // The value is stored even when it was refused; that does no harm because the check after
        // the switch ends the program before it is used.
        app.version = static_cast<uint8_t>(n);
        break;
      case 'V':
        bad |= !parseHex(a, &app.versionReply);
        break;
      case 'E':
        app.echo = false;
        break;
      case 'r': {
        size_t eq = a.find('=');
        Bytes cc, reply;
        // The npos test has to come first: eq + 1 would wrap to 0 and the whole argument would be
        // taken as the reply. With 20=208005, command 0x20 is answered by the bytes 20 80 05; an
        // empty reply sets the silent flag instead.
        if (eq == std::string::npos || !parseHex(a.substr(0, eq), &cc) || cc.size() != 1 ||
            !parseHex(a.substr(eq + 1), &reply)) {
          bad = true;
          break;
        }
        app.replies.push_back({cc[0], reply.empty(), reply});
        break;
      }
      case 'u': {
        int ms = 0, id = 0;
        char hex[600] = {0};
        Bytes bytes;
        // The width 599 leaves room for the terminating zero in hex[600]. For 1000:0:2080 this
        // gives ms 1000, id 0 and the bytes 20 80. A period of 0 or less is refused.
        if (sscanf(a.c_str(), "%d:%d:%599s", &ms, &id, hex) != 3 || ms <= 0 || !parseHex(hex, &bytes) ||
            bytes.empty()) {
          bad = true;
          break;
        }
        app.reports.push_back({ms, id, bytes, 0});
        break;
      }
      case 'g':
        bad |= !parseInt(optarg, &app.gpioAfterMs) || app.gpioAfterMs < 0;
        break;
      case 'w':
        bad |= !parseInt(optarg, &app.replyDelayMs) || app.replyDelayMs < 0;
        break;
      case 'q':
        quietEvents = true;
        break;
      case 'b':
        startInBoot = true;
        break;
      case 'o':
        boot.imagePath = a;
        break;
      case 'x':
        boot.receiver = a;
        break;
      case 'n':
        bad |= !parseInt(optarg, &n) || n < 0 || n > 255;
        app.updatedVersion = static_cast<uint8_t>(n);
        break;
      case 'F':
        bad |= !parseBootFault(a, &boot);
        break;
      case 's':
        bad |= !parseInt(optarg, &n);
        line.seed = static_cast<uint32_t>(n);
        break;
      case 'c':
        controlIn = true;
        break;
      case 'h':
        printf(kUsage, argv[0]);
        return 0;
      case kDrop:
        bad |= !parseFraction(optarg, &f);
        // Options apply in the order given, so --drop 0.1 --drop-in 0 loses bytes only towards the
        // hub, whereas the reverse order sets 0.1 both ways.
        line.in.drop = line.out.drop = f;
        break;
      case kCorrupt:
        bad |= !parseFraction(optarg, &f);
        line.in.corrupt = line.out.corrupt = f;
        break;
      case kDelay:
        bad |= !parseFraction(optarg, &f);
        line.in.delay = line.out.delay = f;
        break;
      case kDropIn:
        bad |= !parseFraction(optarg, &line.in.drop);
        break;
      case kDropOut:
        bad |= !parseFraction(optarg, &line.out.drop);
        break;
      case kCorruptIn:
        bad |= !parseFraction(optarg, &line.in.corrupt);
        break;
      case kCorruptOut:
        bad |= !parseFraction(optarg, &line.out.corrupt);
        break;
      case kDelayIn:
        bad |= !parseFraction(optarg, &line.in.delay);
        break;
      case kDelayOut:
        bad |= !parseFraction(optarg, &line.out.delay);
        break;
      case kDelayMs:
        bad |= !parseInt(optarg, &line.delayMs) || line.delayMs < 0;
        break;
      case kSilentAfter:
        bad |= !parseInt(optarg, &silentAfterMs) || silentAfterMs < 0;
        break;
      case kRestartEvery:
        bad |= !parseInt(optarg, &restartEveryMs) || restartEveryMs <= 0;
        break;
      case kRetrans:
        bad |= !parseInt(optarg, &link.retransMs) || link.retransMs <= 0;
        break;
      case kProbe:
        bad |= !parseInt(optarg, &link.probeMs) || link.probeMs < 0;
        break;
      case kTrace:
        // Opened while the options are still being read, so a bad path ends the program before any
        // pty or path file exists.
        if (!traceOpen(a)) {
          fprintf(stderr, "%s: cannot open the trace file %s: %s\n", argv[0], a.c_str(), strerror(errno));
          return 2;
        }
        break;
      case kAckEvery:
        bad |= !parseInt(optarg, &link.ackEvery) || link.ackEvery < 1;
        break;
      default:
        bad = true;
        break;
    }
    // Checked after every option, so the first bad one stops the parsing while opt and argv still
    // point at it.
    if (bad) return simcli::badOption(argv[0], opt, argv);
  }
  if (optind < argc) {
    fprintf(stderr, "%s: unexpected argument %s (try -h)\n", argv[0], argv[optind]);
    return 2;
  }

  // Line buffering makes each event line reach a pipe or file when it ends instead of when a block
  // fills. It has to be set before openLine, which logs the first one.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int keepSlave = -1;
  int fd = openLine(givenPath, pathFile, &keepSlave);
  if (fd == -2) return 1;  // said why
  if (fd < 0) {
    fprintf(stderr, "%s: cannot open the line %s: %s\n", argv[0], givenPath.empty() ? "(a new pty)" : givenPath.c_str(),
            strerror(errno));
    return 1;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGUSR1);
  // The signals must be blocked before they are read through signalfd, or their default action
  // would end the process.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sigFd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  // A write to a peer that has gone then fails with EPIPE instead of killing the simulator.
  signal(SIGPIPE, SIG_IGN);

  // The layers below are handed what they need of the ones above.
  lineInit(fd, line);
  // The hooks are plain function pointers, so they can be handed over before appInit and bootInit
  // have run. The hello carries currentVersion(), which is why linkRestart waits until all four
  // layers are set up.
  linkInit(link, {appCommand, appOnSync, currentVersion, bootActive, bootFeed});
  appInit(app);
  bootInit(boot, {appTakeImageVersion, rebootApplication});
  if (startInBoot)
    bootEnter("start");
  else
    linkRestart();
  int64_t start = nowMs();
  // 0 is a valid delay here and falls due on the first pass, whereas a restart interval must be
  // above 0.
  if (silentAfterMs >= 0) silentAt = start + silentAfterMs;
  if (restartEveryMs > 0) restartAt = start + restartEveryMs;

  std::string ctl;
  bool running = true;
  while (running) {
    int64_t now = nowMs();
    if (silentAt >= 0 && now >= silentAt) {
      // Disarmed after firing, so a later "silent 0" command stays in force.
      silentAt = -1;
      lineSetSilent(true);
      logEvent("silent 1");
    }
    if (restartAt >= 0 && now >= restartAt) {
      // Counted from now instead of from the old deadline, so a late pass does not cause a burst
      // of catch-up restarts. The deadline also moves on while the bootloader is active, and that
      // restart is simply skipped.
      restartAt = now + restartEveryMs;
      if (!bootActive()) linkRestart();
    }
    // The bootloader owns the line: the application's timers rest meanwhile.
    if (!bootActive()) linkTick();
    appTick();
    bootTick();
    // Flushing after the ticks sends what the timers have just queued in the same pass, and leaves
    // lineWantsWrite() to report only what is still waiting.
    lineFlush();

    // Picks the smallest deadline that is not negative; -1 means none, and if all are -1 poll
    // waits without limit. For 50, -1 and 20 the timeout becomes 50, stays 50, then drops to 20.
    // Link deadlines are left out while the bootloader is active: linkTick() does not run then, so
    // an overdue one would keep the timeout at 0 and spin the loop.
    int timeout = -1;
    for (int t : {lineNextDueMs(), bootActive() ? -1 : linkNextDueMs(), appNextDueMs(), bootNextDueMs(),
                  silentAt >= 0 ? static_cast<int>(std::max<int64_t>(0, silentAt - now)) : -1,
                  restartAt >= 0 ? static_cast<int>(std::max<int64_t>(0, restartAt - now)) : -1})
      if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;

    pollfd pf[4];
    nfds_t n = 0;
    // POLLOUT is requested only when output is waiting, since a writable line would otherwise wake
    // poll at once on every pass.
    pf[n++] = {fd, static_cast<short>(POLLIN | (lineWantsWrite() ? POLLOUT : 0)), 0};
    pf[n++] = {sigFd, POLLIN, 0};
    // The first two slots are fixed, but the relay sits at 2 or 3 depending on whether stdin is
    // polled, so the positions are remembered.
    int ctlAt = -1, relayAt = -1;
    if (controlIn) {
      ctlAt = static_cast<int>(n);
      pf[n++] = {0, POLLIN, 0};
    }
    if (bootRelayFd() >= 0) {
      relayAt = static_cast<int>(n);
      pf[n++] = {bootRelayFd(), POLLIN, 0};
    }
    // After a failure, such as an interrupted call, revents hold nothing usable; the next pass
    // works out the timeout afresh.
    if (poll(pf, n, timeout) < 0) continue;

    if (pf[0].revents & POLLIN) {
      if (!lineRead()) {
        logEvent("line closed");
        break;
      }
    }
    uint8_t buf[4096];
    size_t got;
    // Runs even when poll reported no input, because delayed bytes can fall due by time alone. The
    // receiver is chosen anew for each chunk, since a frame in one chunk may start the bootloader;
    // the link passes on the rest of that chunk through its takenFeed hook.
    while ((got = lineTake(buf, sizeof buf)) > 0) {
      if (bootActive())
        bootFeed(buf, got);
      else
        linkFeed(buf, got);
    }
    if (pf[1].revents & POLLIN) {
      signalfd_siginfo si;
      // The descriptor is non-blocking, so the loop empties it and ends when read() finds no
      // further signal.
      while (read(sigFd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGUSR1)
          bootEnter("signal");
        else
          running = false;
      }
    }
    // A closed pipe can report POLLHUP without POLLIN. The read then returns 0 and stdin is
    // dropped from later polls, which would otherwise return at once forever; the simulator itself
    // keeps running.
    if (ctlAt >= 0 && (pf[ctlAt].revents & (POLLIN | POLLHUP))) {
      char cbuf[4096];
      ssize_t r = read(0, cbuf, sizeof cbuf);
      if (r <= 0) {
        controlIn = false;
      } else {
        ctl.append(cbuf, static_cast<size_t>(r));
        size_t nl;
        // An unfinished line stays in ctl until its newline arrives: "gpio\nsta" runs gpio and
        // keeps "sta". Once quit has cleared running, further lines from the same read are not
        // executed.
        while (running && (nl = ctl.find('\n')) != std::string::npos) {
          running = control(ctl.substr(0, nl));
          ctl.erase(0, nl + 1);
        }
      }
    }
    // A hang-up counts as readable here too, so the handler also gets called when the receiver's
    // side of its pty has closed.
    if (relayAt >= 0 && (pf[relayAt].revents & (POLLIN | POLLHUP))) bootRelayReadable();
  }
  printStats();
  if (keepSlave >= 0) close(keepSlave);
  return 0;
}

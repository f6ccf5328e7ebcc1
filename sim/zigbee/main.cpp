// zbsim entry: options, the sensors, and the loop that serves the bus, the
// report clock and the retained state on one thread.
#include <getopt.h>
#include <signal.h>

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim_cli.h"
#include "task_loop.h"
#include "zbsim.h"

namespace {

using namespace zbsim;

constexpr int STATE_EVERY_MS = 200;  // the retained state at most this often
// Cap on one wait in busRun, so that g_stop, the clock and the retained state are looked at again
// even when nothing is due.
constexpr int IDLE_WAIT_MS = 1000;
constexpr int PERIOD_DEFAULT_S = 60;

// The signal handler does nothing but set this. volatile sig_atomic_t is the type the language
// lets a handler write, and the main loop reads it once per pass.
volatile sig_atomic_t g_stop = 0;

// This text is a printf format whose single %s takes the program name. A literal percent sign
// added here must be doubled.
const char USAGE[] =
    "Usage: %s [options]\n"
    "Plays the hub's Zigbee network service with simulated sensors on the hub's bus\n"
    "(HUB_BUS_URL, default unix:/run/hub/bus.sock).\n"
    "\n"
    "Sensors:\n"
    "  -n N             N Zigbee sensors: ids zb-sensor-01.., MACs 00158d0000000001..\n"
    "  -f FILE          sensors from a JSON file: {\"sensors\": [{\"id\", \"mac\", \"name\",\n"
    "                   \"model\" (sensor|thermostat), \"tempInF\", \"humidity\", \"battery\",\n"
    "                   \"rssi\", \"version\", \"silentAfter\"}, ...]}\n"
    "  --resume FILE    sensors, network and NCP version from a state as published on\n"
    "                   sim/zigbee/state (after the hub's reboot: the network stays)\n"
    "  -t ID            the thermostat's own sensor, known to the hub as ID (also the\n"
    "                   device id its messages carry)\n"
    "  -p SECONDS       report period in hub time (default 60; HUB_TIME_SCALE divides it)\n"
    "  --drain N        battery points a sensor loses per report (default 0); empty, it\n"
    "                   falls silent\n"
    "Network:\n"
    "  --open           admit every sensor (default: closed until a syncDevice list)\n"
    "  --ncp-version V  the NCP's firmware version at start (default 1.0.03)\n"
    "  --client-id ID   MQTT client id (default zbsim)\n"
    "  -q               no event line per periodic report\n"
    "  -h               this help\n"
    "\n"
    "Bus: takes delDevice and callService (CloseNet, setZbTempUnit, produceZigbee,\n"
    "syncDevice, otaNcp, getNcpVersion) from hub/q/11/json/+; sends addDeviceNotify,\n"
    "propertyNotify, zbReportHistory, reportLocalSensorData and restartNotify to\n"
    "hub/q/2/json/3, reportZigbeeVersion to hub/q/7/json/3. An otaNcp image starting\n"
    "with the line \"SIMVER <version>\" gives the NCP that version.\n"
    "Steering (JSON payloads, a sensor named by \"mac\" or \"id\"):\n"
    "  sim/zigbee/join     {\"mac\"}: join (an unknown mac makes a new sensor)\n"
    "  sim/zigbee/leave    {\"mac\"}: leave the network and say so\n"
    "  sim/zigbee/set      {\"mac\", \"tempInF\", \"humidity\", \"battery\", \"rssi\",\n"
    "                      \"version\", \"report\": true}: new readings, reported\n"
    "  sim/zigbee/silent   {\"mac\", \"on\": true|false}: stop or resume reporting\n"
    "  sim/zigbee/report   {\"mac\" (default all), \"count\": N, \"history\": false}\n"
    "  sim/zigbee/restart  {}: the NCP restarts (restartNotify)\n"
    "State, retained: sim/zigbee/state. Event lines on stdout start with \"zbsim: \".\n"
    "Exit status: 0 after SIGTERM or SIGINT, 2 on bad options or a bad sensor file.\n";

void onSignal(int) { g_stop = 1; }

// Takes a decimal number that fills the text to its end and lies in lo..hi. "12x" stops strtol at
// the x and is refused, "" leaves end at the start and is refused too. *out is written only on
// success, so a default in it survives a failure.
bool parseInt(const char *text, int lo, int hi, int *out) {
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left from an
  // earlier call would refuse a good number.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < lo || v > hi) {
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// The result is the exit status for bad options, so main can return this call directly.
int usageError(const char *prog, const char *what) {
  std::fprintf(stderr, "%s: %s (-h for help)\n", prog, what);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  // Numbering starts at 256, above the character codes, so a long option cannot be taken for a
  // short one in the switch.
  enum { OPT_DRAIN = 256, OPT_OPEN, OPT_NCP, OPT_CLIENT, OPT_RESUME };
  static const option LONG_OPTIONS[] = {
      {"drain", required_argument, nullptr, OPT_DRAIN},
      {"open", no_argument, nullptr, OPT_OPEN},
      {"ncp-version", required_argument, nullptr, OPT_NCP},
      {"client-id", required_argument, nullptr, OPT_CLIENT},
      {"resume", required_argument, nullptr, OPT_RESUME},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Must come before the options are read: --open and --ncp-version write straight into the
  // network, and a later reset would wipe them.
  resetTable();
  int generate = 0;
  int periodS = PERIOD_DEFAULT_S;
  int drain = 0;
  const char *file = nullptr;
  const char *resume = nullptr;
  const char *thermostat = nullptr;
  const char *clientId = "zbsim";
  Network_t &net = network();
  opterr = 0;  // one line of our own for a bad option
  // The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
  // option; both end in the default case. c is an int so that the end mark -1 compares correctly.
  for (int c; (c = getopt_long(argc, argv, ":n:f:t:p:qh", LONG_OPTIONS, nullptr)) != -1;) {
    switch (c) {
      case 'n':
        if (!parseInt(optarg, 0, SENSORS_MAX, &generate)) {
          return usageError(argv[0], "-n takes 0 to 64");
        }
        break;
      case 'f':
        file = optarg;
        break;
      case 't':
        thermostat = optarg;
        break;
      case 'p':
        if (!parseInt(optarg, 1, 86400, &periodS)) {
          return usageError(argv[0], "-p takes 1 to 86400 seconds");
        }
        break;
      case 'q':
        quietReports = true;
        break;
      case OPT_DRAIN:
        if (!parseInt(optarg, 0, 100, &drain)) {
          return usageError(argv[0], "--drain takes 0 to 100");
        }
        break;
      case OPT_OPEN:
        net.admitAll = true;
        break;
      case OPT_NCP:
        // copyText refuses a text that does not fit with its terminator but accepts an empty one,
        // hence the separate test of *optarg.
        if (!copyText(net.ncpVersion, sizeof net.ncpVersion, optarg) || !*optarg) {
          return usageError(argv[0], "--ncp-version takes 1 to 29 characters");
        }
        break;
      case OPT_CLIENT:
        if (!*optarg) {
          return usageError(argv[0], "--client-id takes a non-empty id");
        }
        clientId = optarg;
        break;
      case OPT_RESUME:
        // Only remembered here. The file is loaded after all options are read, so resumeState sees
        // admitAll wherever --open stands on the command line.
        resume = optarg;
        break;
      case 'h':
        std::printf(USAGE, argv[0]);
        return 0;
      default:
        return simcli::badOption(argv[0], c, argv);
    }
  }
  if (optind < argc) {
    return usageError(argv[0], "no arguments are taken besides the options");
  }
  std::string err;
  // The sources are loaded in a fixed order: resumed state, sensor file, generated sensors,
  // thermostat. They share one table and addSensor refuses a taken id or mac, so a state that
  // already holds zb-sensor-01 together with -n 1 ends with status 2. A version in the state
  // replaces the one from --ncp-version.
  if (resume && !resumeState(resume, &err)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
    return 2;
  }
  if (file && !loadSensorFile(file, &err)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
    return 2;
  }
  for (int i = 1; i <= generate; ++i) {
    if (!addSensor(generatedSensor(i), &err)) {
      std::fprintf(stderr, "%s: sensor %d: %s\n", argv[0], i, err.c_str());
      return 2;
    }
  }
  if (thermostat) {
    // Number 0 only supplies the starting readings, 68.0 F and 40 %; id, mac and name are replaced
    // below.
    Sensor_t t = generatedSensor(0);
    t.kind = Kind::Thermostat;
    // The given ID serves as both id and mac. When a copy fails err is still empty, which is how
    // the message below knows to say "too long".
    if (!copyText(t.id, sizeof t.id, thermostat) || !copyText(t.mac, sizeof t.mac, thermostat) ||
        !copyText(t.name, sizeof t.name, "localSensor") || !addSensor(t, &err)) {
      std::fprintf(stderr, "%s: -t %s: %s\n", argv[0], thermostat, err.empty() ? "too long" : err.c_str());
      return 2;
    }
  }

  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a socket the broker has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  if (!busOpen(clientId, &err)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
    return 2;
  }
  // Set before the loop starts, because send in messages.cpp hands a message on only when a sender
  // is there.
  setSender(busSend);
  const double scale = zonekeeper_time_scale();
  clockInit(periodS, drain, scale);
  logEvent("%d sensors, report every %lld ms, NCP %s, network %s", sensorCount(),
           static_cast<long long>(clockPeriodMs()), net.ncpVersion, net.admitAll ? "open to all" : "closed");

  // admitWaiting runs once, on the first pass that finds the bus ready, and is not repeated if the
  // bus drops and comes back.
  bool admitted = false;
  int64_t lastState = 0;
  while (!g_stop) {
    const int64_t now = monoMs();
    // The report clock stands still while the bus is not ready, so no report falls due with
    // nowhere to go. A negative wait means no deadline and is replaced by IDLE_WAIT_MS below.
    int wait = busReady() ? clockRun(now) : IDLE_WAIT_MS;
    if (busReady() && !admitted) {
      admitted = true;
      admitWaiting();
    }
    if (busReady() && stateDirty()) {
      // Changes that come close together share one publication. If the last one was at 1000 ms and
      // now is 1150, nothing is sent yet and the wait is cut to at most 50 ms, so the change goes
      // out when the 200 ms are over.
      if (now - lastState >= STATE_EVERY_MS) {
        busPublishState(stateJson());
        stateClean();
        lastState = now;
      } else {
        wait = std::min<int>(wait < 0 ? IDLE_WAIT_MS : wait, static_cast<int>(STATE_EVERY_MS - (now - lastState)));
      }
    }
    busRun(wait < 0 ? IDLE_WAIT_MS : std::clamp(wait, 0, IDLE_WAIT_MS));
  }
  logEvent("stopping after %llu messages", static_cast<unsigned long long>(sentCount()));
  busClose();
  return 0;
}

// hubconsole: a live web page of a running hub. Joins the hub's bus and the
// cloud broker, follows the simulator's timeline when given one, and serves the
// page with a live event stream. See hubconsole/README.md.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "broker_tap.h"
#include "bus_url.h"
#include "console.h"
#include "timeline_follow.h"
#include "web_server.h"

namespace {

constexpr const char *CHART_JS_DEFAULT = "/usr/share/javascript/chart.js/chart.min.js";

// The values after the text fill its %s and %zu places in order: bus URL, ring, text size,
// Chart.js. A new default in the text needs its value at the same place in that list.
void usage(FILE *to) {
  std::fprintf(to,
               "usage: hubconsole [OPTIONS]\n"
               "  --bus URL        the hub's bus broker, unix:PATH or mqtt://HOST:PORT\n"
               "                   (default $HUB_BUS_URL, else %s)\n"
               "  --cloud URL      the cloud broker (default $HUB_CLOUD_URL; none: no cloud)\n"
               "  --timeline FILE  follow the simulator's timeline (JSON lines)\n"
               "  --sim DIR        the simulator's folder: its timeline, boot selection, and the\n"
               "                   controls of its peers (sensors, MCU line, co-processor, broker)\n"
               "  --listen ADDR    address to serve on (default 127.0.0.1)\n"
               "  --port N         port to serve on (default 8086)\n"
               "  --ring N         events kept for the page (default %zu)\n"
               "  --max-text N     payload bytes shown per event (default %zu)\n"
               "  --control        allow the page's controls (read-only without)\n"
               "  --hub-id ID      the hub's name on the cloud broker (default hub)\n"
               "  --package-base URL  where the simulator's packages are (for the update form)\n"
               "  --wait SECONDS   how long to try each broker at start (default 5)\n"
               "  --chart-js FILE  Chart.js (default %s)\n"
               "  -h, --help       this help\n"
               "Exit status: 0 after SIGTERM or SIGINT, 1 a broker that cannot be reached or an\n"
               "address that cannot be bound, 2 a bad command line.\n",
               BUS_URL_DEFAULT, RING_DEFAULT, TEXT_DEFAULT, CHART_JS_DEFAULT);
}

bool number_in(const char *text, long lo, long hi, long *out) {
  char *end = nullptr;
  // strtol reports overflow through errno alone and doesn't clear it on success, so an old error
  // must be removed first.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // The whole text has to be the number: "80x" fails on what follows and "" on having no digits.
  // *out is then left as it was.
  if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Returns the exit status for a bad command line, so that parse can report and leave in one
// statement.
int bad(const char *what, const char *value) {
  std::fprintf(stderr, "hubconsole: %s: '%s' (try -h)\n", what, value);
  return 2;
}

// A variable that is set but empty counts as not set.
const char *env_or(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// 0 to run, else the exit status.
int parse(int argc, char **argv, console_settings_t *s) {
  // The codes run from 1 to 13, well below the characters 'h', ':' and '?' that getopt_long can
  // also return, so they can't be mixed up in the switch.
  enum {
    O_BUS = 1,
    O_CLOUD,
    O_TIMELINE,
    O_SIM,
    O_LISTEN,
    O_PORT,
    O_RING,
    O_TEXT,
    O_CONTROL,
    O_HUB,
    O_PKG,
    O_WAIT,
    O_CHART
  };
  static const option LONG_OPTIONS[] = {{"bus", required_argument, nullptr, O_BUS},
                                        {"cloud", required_argument, nullptr, O_CLOUD},
                                        {"timeline", required_argument, nullptr, O_TIMELINE},
                                        {"sim", required_argument, nullptr, O_SIM},
                                        {"listen", required_argument, nullptr, O_LISTEN},
                                        {"port", required_argument, nullptr, O_PORT},
                                        {"ring", required_argument, nullptr, O_RING},
                                        {"max-text", required_argument, nullptr, O_TEXT},
                                        {"control", no_argument, nullptr, O_CONTROL},
                                        {"hub-id", required_argument, nullptr, O_HUB},
                                        {"package-base", required_argument, nullptr, O_PKG},
                                        {"wait", required_argument, nullptr, O_WAIT},
                                        {"chart-js", required_argument, nullptr, O_CHART},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  // The environment is read before the options, so an option on the command line overrides it.
  s->busUrl = env_or("HUB_BUS_URL", BUS_URL_DEFAULT);
  s->cloudUrl = env_or("HUB_CLOUD_URL", "");
  s->chartJs = CHART_JS_DEFAULT;
  long n = 0;
  // Turns off getopt's own messages, as bad() prints them. The ':' that opens the option string
  // makes a missing value come back as ':' and not as '?'.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr)) != -1;) {
    switch (c) {
      case O_BUS:
        s->busUrl = optarg;
        break;
      case O_CLOUD:
        // "none" becomes the empty URL that means no cloud, which also overrides a HUB_CLOUD_URL
        // from the environment.
        s->cloudUrl = std::strcmp(optarg, "none") == 0 ? "" : optarg;
        break;
      case O_TIMELINE:
        s->timeline = optarg;
        break;
      case O_SIM:
        s->simRoot = optarg;
        break;
      case O_LISTEN:
        s->listen = optarg;
        break;
      case O_PORT:
        if (!number_in(optarg, 1, 65535, &n)) return bad("--port takes 1 to 65535", optarg);
        s->port = static_cast<int>(n);
        break;
      case O_RING:
        if (!number_in(optarg, 16, static_cast<long>(RING_MAX), &n)) return bad("--ring takes 16 to 1048576", optarg);
        s->ring = static_cast<size_t>(n);
        break;
      case O_TEXT:
        if (!number_in(optarg, 64, static_cast<long>(TEXT_MAX), &n)) return bad("--max-text takes 64 to 65536", optarg);
        s->maxText = static_cast<size_t>(n);
        break;
      case O_CONTROL:
        s->control = true;
        break;
      case O_HUB:
        // '/' would split the name into more topic levels, and '+' and '#' are MQTT wildcards.
        if (*optarg == '\0' || std::strpbrk(optarg, "/+#") != nullptr)
          return bad("--hub-id is one topic level", optarg);
        s->hubId = optarg;
        break;
      case O_PKG:
        s->packageBase = optarg;
        break;
      case O_WAIT:
        if (!number_in(optarg, 0, 3600, &n)) return bad("--wait takes 0 to 3600 seconds", optarg);
        // The upper limit of 3600 seconds makes 3600000 ms, which fits an int.
        s->waitMs = static_cast<int>(n * 1000);
        break;
      case O_CHART:
        s->chartJs = optarg;
        break;
      case 'h':
        usage(stdout);
        // Negative tells main to end with status 0: help was asked for and nothing failed.
        return -1;
      case ':':
        return bad("option needs a value", argv[optind - 1]);
      default:
        return bad("unknown option", argv[optind - 1]);
    }
  }
  if (optind < argc) return bad("unexpected argument", argv[optind]);
  // Done after the loop so that the order of --sim and --timeline doesn't matter; a timeline that
  // was named wins over the one in the folder.
  if (!s->simRoot.empty() && s->timeline.empty()) s->timeline = s->simRoot + "/timeline.jsonl";
  // The URLs are parsed here just to refuse a bad one with status 2 before anything starts. The
  // parsed result is dropped, and values from the environment are checked as well.
  bus_url_t u;
  if (bus_url_parse(s->busUrl.c_str(), &u) != 0)
    return bad("bad --bus URL (unix:PATH or mqtt://HOST:PORT)", s->busUrl.c_str());
  if (!s->cloudUrl.empty() && bus_url_parse(s->cloudUrl.c_str(), &u) != 0) {
    return bad("bad --cloud URL (unix:PATH, mqtt://HOST:PORT or none)", s->cloudUrl.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Static, so it outlives main's stack frame; the taps, the follower and the server are all
  // handed its address.
  static console_t c;
  const int rc = parse(argc, argv, &c.set);
  if (rc != 0) return rc < 0 ? 0 : rc;
  // Signals go to one thread that stops the server; every other thread has them blocked.
  sigset_t sigs;
  // The mask must be set before the first thread starts, since threads inherit it. A thread
  // without it could take the signal itself and end the process with no orderly stop.
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a connection the other end has closed then fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  c.startedAt = console_now();
  // The ring and the pairs are made ready before a tap is given the console.
  event_ring_init(&c.ring, c.set.ring);
  pair_init(&c.pairs);
  static broker_tap_t bus, cloud;
  if (broker_tap_open(&bus, &c, BROKER_BUS, c.set.busUrl) != 0) return 1;
  // The bus tap is open by now and has to be closed before leaving.
  if (!c.set.cloudUrl.empty() && broker_tap_open(&cloud, &c, BROKER_CLOUD, c.set.cloudUrl) != 0) {
    broker_tap_close(&bus);
    return 1;
  }
  timeline_follow_t follower;
  if (!c.set.timeline.empty() || !c.set.simRoot.empty())
    timeline_follow_start(&follower, &c, c.set.timeline, c.set.simRoot);
  // Sleeps until one of the three signals arrives, then sets the stop flag, wakes the ring's
  // readers and stops the server, in that order. It uses sigs by reference, which holds because
  // main joins it before returning.
  std::thread waiter([&sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    c.stop.store(true);
    event_ring_close(&c.ring);
    web_server_stop();
  });
  control_links_t links{&bus, &cloud};
  // Blocks while the page is served, so what follows is the shutdown.
  const int served = web_server_run(&c, links);
  // When serving failed, no signal has come and the waiter still sleeps, so the join below would
  // hang. A SIGTERM sent to that thread ends its sigwait; being blocked, it stays pending if the
  // thread hasn't got that far yet.
  if (served != 0) {
    c.stop.store(true);
    event_ring_close(&c.ring);
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  timeline_follow_join(&follower);
  // The taps are closed after the server has returned, because links gave it pointers to them.
  broker_tap_close(&cloud);
  broker_tap_close(&bus);
  return served == 0 ? 0 : 1;
}

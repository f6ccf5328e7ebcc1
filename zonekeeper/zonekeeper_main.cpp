// zonekeeper: the hub's sub-device manager, a service on the message bus.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "device_store.h"
#include "hub_build_time.h"
#include "models.h"
#include "morbex_log.h"
#include "service_notify.h"
#include "service_runtime.h"
#include "sv.h"
#include "task_loop.h"
#include "zonekeeper_version.h"

namespace {

constexpr int ZK_TEXT_QUEUE = 2;

void usage(FILE *out) {
  std::fprintf(out,
               "Usage: zonekeeper [-h]\n"
               "The hub's sub-device manager: keeps the table of sensors and the hub's own devices,\n"
               "answers the cloud's and the app's methods about sensors, turns the Zigbee network\n"
               "service's messages into cloud reports and synchronises the sensor list with the cloud.\n"
               "Joins the message bus as text queue %d and runs until SIGTERM or SIGINT, which\n"
               "write the store's held readings before it exits (0; 1 if they could not be written).\n"
               "\n"
               "Settings from the environment:\n"
               "  HUB_BUS_URL     bus broker, unix:PATH or mqtt://HOST:PORT (default unix:/run/hub/bus.sock)\n"
               "  HUB_STATE_DIR   device store folder (default %s); documents in <dir>/zonekeeper/\n"
               "  HUB_TIME_SCALE  divides every timer period, e.g. 60 makes a minute take a second (default 1)\n"
               "  HUB_LOG_LEVEL   log threshold 1 (failures) to 6 (every message) (default 6)\n",
               ZK_TEXT_QUEUE, ZK_STATE_DIR_DEFAULT);
}

// SIGTERM and SIGINT are taken by a thread of their own (blocked everywhere else), so
// stopping is ordinary code: the task loop ends after its current callback and the
// store's held readings are written before the process goes.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

int stop_signal = 0;

void wait_for_stop() {
  const sigset_t set = stop_signals();
  int sig = 0;
  if (sigwait(&set, &sig) == 0) {
    stop_signal = sig;
    zonekeeper_task_stop();
  }
}

// What the runtime runs: zonekeeper's queue, models, dispatcher, notifications and
// senders. The path of a bus text through them is in README.md.
constexpr service_desc_t zonekeeper_service = {.text_queue = ZK_TEXT_QUEUE,
                                               .register_models = register_object_models,
                                               .dispatch = morbex_pro_downstream_dispatch_process,
                                               .other_task_message = nullptr,
                                               .notify = service_msg_notify,
                                               .ack = service_bus_send_ack,
                                               .report = service_bus_send_report,
                                               .zbnet = service_bus_send_zbnet,
                                               .ready = nullptr};

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    }
    std::fprintf(stderr, "zonekeeper: unknown argument \"%s\"\n", argv[i]);
    usage(stderr);
    return 2;
  }
  std::printf("Built time :%s \r\n", hub_build_time);
  std::printf("Version :%s \r\n", ZK_VERSION);
  std::fflush(stdout);
  // Before any thread exists, so that every thread inherits the mask.
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread(wait_for_stop).detach();
  morbex_print_init("zonekeeper", 6);
  const char *state = std::getenv("HUB_STATE_DIR");
  morbex_print(6, "store in %s/zonekeeper, time scale %g",
               state != nullptr && state[0] != '\0' ? state : ZK_STATE_DIR_DEFAULT, zonekeeper_time_scale());
  if (service_run(&zonekeeper_service) != 0) {
    return 1;
  }
  const int written = zonekeeper_uci_flush();
  morbex_print(written == 0 ? 6 : 1, "stopped by signal %d, store %s", stop_signal,
               written == 0 ? "written" : "NOT fully written");
  // The bus thread still runs: leave without tearing down what it may use.
  std::fflush(stdout);
  _exit(written == 0 ? 0 : 1);
}

// cobridge: joins the message bus and the Wi-Fi co-processor's SDIO link.
#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "hub_alive.h"
#include "hub_build_time.h"
#include "hub_time_scale.h"
#include "morbex_log.h"
#include "sdio_serial.h"

namespace {

constexpr const char *USAGE =
    "Usage: cobridge\n"
    "Carries JSON and raw messages between the hub's message bus (record queue 11)\n"
    "and the Wi-Fi co-processor on /dev/esps0, paging the schedule and routine\n"
    "lists, and rebuilds the link after 33 s without a frame.\n"
    "Environment: HUB_BUS_URL (bus address), HUB_LOG_LEVEL (log threshold, default 6),\n"
    "HUB_TIME_SCALE (divides the watchdog's times; simulation only).\n"
    "The bring-up runs tf_card.sh and debug_esp32.sh from PATH.\n";

// Seconds a device write may take before the bridge counts as hung (a frame of at
// most 2 KiB takes milliseconds on a device that reads).
constexpr int WRITE_STUCK_S = 10;

// Supplies the frame callback, since the init slot of the ops table takes no arguments.
int link_init() { return sdio_serial_init(sdio_recv_cb); }

constexpr bridge_link_ops_t LINK_OPS = {link_init, sdio_serial_reset, sdio_version_sync};

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
    std::fputs(USAGE, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // Line by line even into a pipe, so the console and the tests see each line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("Built time :%s \r\n", hub_build_time);
  std::printf("Version :%s \r\n", BRIDGE_VERSION);
  morbex_print_init("cobridge", 6);
  if (iot_original_msgq_init(BRIDGE_QUEUE_SELF, msgq_recv_cb) != 0) {
    morbex_print(1, "\n%s---%d--- cannot join the bus as queue %d (check HUB_BUS_URL), exiting", __func__, __LINE__,
                 BRIDGE_QUEUE_SELF);
    return 1;
  }
  bridge_watchdog_t wd;
  wd.init_result = sdio_serial_init(sdio_recv_cb);
  if (wd.init_result != 0) {
    morbex_print(1, "\ncobridge init fail\n");
  }
  for (;;) {
    // The supervisor's sign of life, withheld while a write to the device hangs.
    if (!sdio_serial_write_stuck(WRITE_STUCK_S)) {
      hub_alive_beat();
    }
    hub_sleep_ms(BRIDGE_TICK_MS);
    bridge_watchdog_tick(&wd, &LINK_OPS);
  }
}

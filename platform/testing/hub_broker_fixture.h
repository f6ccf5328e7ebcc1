// Test fixture: a private mosquitto broker for tests and benchmarks that need the
// real bus. It runs the configuration we ship (platform/msgq/broker) with its
// listener, store and user replaced: a UNIX socket (or a free loopback TCP port)
// and the store in a fresh temporary folder, so tests run side by side without
// touching the host's broker. Starting it points HUB_BUS_URL at it, so every bus
// member made afterwards in this process or its children joins it.
//
// Stop and restart keep the folder, port and store: messages queued for absent
// members survive a restart as on the hub. Under qemu-arm the test binary is
// ARM and the broker the host's own /usr/sbin/mosquitto (HUB_MOSQUITTO overrides).
#pragma once

#include <sys/types.h>

// Room for the folder name: a UNIX socket path inside it holds at most 107 bytes.
inline constexpr int HUB_BROKER_DIR_MAX = 80;
inline constexpr int HUB_BROKER_PATH_MAX = 128;

enum hub_broker_transport { HUB_BROKER_UNIX, HUB_BROKER_TCP };

struct hub_broker_options_t {
  hub_broker_transport transport = HUB_BROKER_UNIX;
  int max_queued_messages = 0;  // 0: as shipped
  bool persistence = true;
};

struct hub_broker_t {
  hub_broker_options_t options;
  char dir[HUB_BROKER_DIR_MAX];  // temporary folder: config, socket, store, log
  char conf[HUB_BROKER_PATH_MAX];
  char log[HUB_BROKER_PATH_MAX];  // the broker's standard error, across restarts
  char url[HUB_BROKER_PATH_MAX];  // the HUB_BUS_URL of this broker
  char host[108];                 // for raw MQTT clients: socket path or "127.0.0.1"
  int port;                       // 0 for the UNIX socket
  pid_t pid;                      // -1 while stopped
};

// Make the folder and config, start the broker, wait until it accepts
// connections and set HUB_BUS_URL. options null means the defaults. 0, or -1
// with the reason on standard error (and the broker's log).
int hub_broker_start(hub_broker_t *b, const hub_broker_options_t *options);

// Stop the broker cleanly (SIGTERM: it saves its store) and reap it. 0, or -1.
int hub_broker_stop(hub_broker_t *b);

// Kill the broker without a chance to save (SIGKILL). 0, or -1.
int hub_broker_kill(hub_broker_t *b);

// Start again a stopped broker on the same folder, address and store. 0, or -1.
int hub_broker_restart(hub_broker_t *b);

// Stop the broker if it runs and remove its folder.
void hub_broker_destroy(hub_broker_t *b);

// A tap on one broker: a libmosquitto client with a clean session (the console
// only watches; a broker should keep nothing for it while it is away) that
// subscribes its filters on every connection, hands every message to intake,
// and tells the view and the log when the broker goes and comes back. The first
// connection must succeed within the console's wait, so a wrong URL is an error
// at start; afterwards libmosquitto's own thread reconnects for as long as it takes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bus_url.h"
#include "console.h"

struct mosquitto;

struct broker_tap_t {
  console_t *c = nullptr;
  broker_t which = BROKER_BUS;
  std::string name;  // "bus" or "cloud", for messages
  std::string url;
  bus_url_t addr = {};
  std::vector<std::string> filters;
  mosquitto *mosq = nullptr;
  bool everConnected = false;
};

// 0, or -1 with the reason on standard error.
int broker_tap_open(broker_tap_t *t, console_t *c, broker_t which, const std::string &url);
// Publishes one message (QoS 1). 0, or -1.
int broker_tap_publish(broker_tap_t *t, const std::string &topic, const std::string &payload);
bool broker_tap_is_open(const broker_tap_t *t);
void broker_tap_close(broker_tap_t *t);

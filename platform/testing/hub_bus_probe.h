// Test peer on the bus: a plain libmosquitto client, independent of the bus
// library, that records what arrives on a topic filter and publishes raw MQTT
// messages. Lets a test check the exact topics and payloads a member sends, and
// inject what a member receives.
#pragma once

#include <string>
#include <vector>

struct hub_broker_t;
struct hub_bus_probe_t;

struct hub_bus_message_t {
  std::string topic;
  std::string payload;
};

// Connect to the broker as a clean-session client and subscribe filter (QoS 1)
// when it is not null; returns once the subscription is acknowledged, or null.
hub_bus_probe_t *hub_bus_probe_open(const hub_broker_t *b, const char *filter);
void hub_bus_probe_close(hub_bus_probe_t *p);

// Publish payload on topic with QoS 1 and wait for the broker's acknowledgement.
// 0, or -1.
int hub_bus_probe_publish(hub_bus_probe_t *p, const std::string &topic, const std::string &payload);

// Wait until at least count messages arrived (or timeout_ms passed) and return
// all received so far.
std::vector<hub_bus_message_t> hub_bus_probe_wait(hub_bus_probe_t *p, size_t count, int timeout_ms);

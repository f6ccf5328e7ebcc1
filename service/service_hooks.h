// Outgoing hooks of a bus service: ack (replies to requests), report (requests the
// service makes, reports and notifications it publishes) and zbnet (requests to the
// Zigbee network service). Each hook is a function taking (text, length), unset until
// start-up registers it; the send side prints a JSON tree and hands the text to the
// hook. The bus functions below are what the services register: each logs the text at
// level 6 and queues it on the bus (iot_msgq_send).
// Hooks may be called from any thread (imgkeeper reports from its download thread).
#pragma once

#include <cjson/cJSON.h>

using service_hook_fn = int (*)(const char *text, int length);

void set_ack_report_hooks(service_hook_fn ack, service_hook_fn report);
void set_zbnet_hook(service_hook_fn zbnet);

// Print tree without formatting and pass the text to the hook (zbnet: length + 1, the
// terminating zero counted). A null tree, a tree that does not print or an unset hook
// drops the message silently (result -1). The caller keeps the tree. 0 when handed over.
int send_ack_msg(const cJSON *tree);
int send_report_msg(const cJSON *tree);
int send_zbnet_msg(const cJSON *tree);

// Bus senders to register: queue the text for the bus, then log "ack body:\r\n %s ",
// "report body: \r\n %s" and "send body: \r\n %s" at level 6; length is not used.
// The bus's result (0 queued, -1 refused) is returned.
int service_bus_send_ack(const char *text, int length);
int service_bus_send_report(const char *text, int length);
int service_bus_send_zbnet(const char *text, int length);

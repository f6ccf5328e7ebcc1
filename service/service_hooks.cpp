// Outgoing hooks and their bus senders.
#include "service_hooks.h"

#include <atomic>
#include <cstring>

#include "iot_msgq.h"
#include "morbex_log.h"

namespace {

std::atomic<service_hook_fn> ack_hook{nullptr};
std::atomic<service_hook_fn> report_hook{nullptr};
std::atomic<service_hook_fn> zbnet_hook{nullptr};

int send_through(const std::atomic<service_hook_fn> &hook, const cJSON *tree, int extra) {
  const service_hook_fn fn = hook.load();
  if (tree == nullptr || fn == nullptr) {
    return -1;
  }
  char *text = cJSON_PrintUnformatted(tree);
  if (text == nullptr) {
    return -1;
  }
  const int length = static_cast<int>(std::strlen(text));
  fn(text, length + extra);
  cJSON_free(text);
  return 0;
}

// Each sender queues the text first and logs it after: writing the line (2 kB to a
// terminal for a 30-sensor list) is then off the answer's way out.
// A log line holds at most MORBEX_LINE_MAX bytes and marks a longer one as cut, so
// only that much of a long text is handed to the formatter: the line is the same,
// without formatting kilobytes that are dropped (a 30-sensor list is 6.7 kB).
int log_bound(const char *text) { return static_cast<int>(strnlen(text, MORBEX_LINE_MAX)); }

}  // namespace

void set_ack_report_hooks(service_hook_fn ack, service_hook_fn report) {
  ack_hook.store(ack);
  report_hook.store(report);
}

void set_zbnet_hook(service_hook_fn zbnet) { zbnet_hook.store(zbnet); }

int send_ack_msg(const cJSON *tree) { return send_through(ack_hook, tree, 0); }
int send_report_msg(const cJSON *tree) { return send_through(report_hook, tree, 0); }
int send_zbnet_msg(const cJSON *tree) { return send_through(zbnet_hook, tree, 1); }

int service_bus_send_ack(const char *text, int /*length*/) {
  const int ret = iot_msgq_send(text);
  if (text == nullptr) {
    morbex_print(6, "ack body:\r\n %s ", "(null)");  // as printf shows a null text
  } else {
    morbex_print(6, "ack body:\r\n %.*s ", log_bound(text), text);
  }
  return ret;
}

int service_bus_send_report(const char *text, int /*length*/) {
  const int ret = iot_msgq_send(text);
  if (text == nullptr) {
    morbex_print(6, "report body: \r\n %s", "(null)");
  } else {
    morbex_print(6, "report body: \r\n %.*s", log_bound(text), text);
  }
  return ret;
}

int service_bus_send_zbnet(const char *text, int /*length*/) {
  const int ret = iot_msgq_send(text);
  if (text == nullptr) {
    morbex_print(6, "send body: \r\n %s", "(null)");
  } else {
    morbex_print(6, "send body: \r\n %.*s", log_bound(text), text);
  }
  return ret;
}

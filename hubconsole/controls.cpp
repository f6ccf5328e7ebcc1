#include "controls.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "json_out.h"

namespace {

constexpr std::string_view SENSOR_MODEL = "ZK_BT_SNR_QRN-BD307E-XNA_NA";
constexpr double SILENT_MAX_S = 600;

constexpr std::array<control_t, 14> CONTROLS = {{
    {"list", "cloud", "List the devices", TARGET_CLOUD, "getSubdevData", {}},
    {"add",
     "cloud",
     "Add a sensor",
     TARGET_CLOUD,
     "addSensorNotify",
     {{{"deviceId", FIELD_TEXT, true, "zb-sensor-01"},
       {"configModel", FIELD_TEXT, true, SENSOR_MODEL},
       {"zigbeeMac", FIELD_TEXT, false, "00158d0000000001"},
       {"deviceName", FIELD_TEXT, false, ""}}}},
    {"delete", "cloud", "Delete a sensor", TARGET_CLOUD, "deleteSensorNotify", {{{"deviceId", FIELD_TEXT, true, ""}}}},
    {"unit",
     "cloud",
     "Temperature unit",
     TARGET_CLOUD,
     "adjustTempUnit",
     {{{"deviceId", FIELD_TEXT, true, ""}, {"tempUnit", FIELD_NUMBER, true, "1"}}}},
    {"account", "cloud", "Account", TARGET_CLOUD, "syncAccountInfo", {{{"accountId", FIELD_TEXT, true, "account-1"}}}},
    {"update",
     "cloud",
     "Start an update",
     TARGET_CLOUD,
     "upgradeDevice",
     {{{"upgradeUrl", FIELD_TEXT, true, "{pkg}"}, {"firmVersion", FIELD_TEXT, true, "1.2.83"}}}},
    {"reading",
     "sensor",
     "Set a reading",
     TARGET_ZIGBEE,
     "set",
     {{{"mac", FIELD_TEXT, true, "00158d0000000001"},
       {"tempInF", FIELD_NUMBER, false, "75"},
       {"humidity", FIELD_NUMBER, false, ""},
       {"battery", FIELD_NUMBER, false, ""}}}},
    {"silence",
     "sensor",
     "Silence",
     TARGET_ZIGBEE,
     "silent",
     {{{"mac", FIELD_TEXT, true, "00158d0000000001"}, {"on", FIELD_BOOL, true, "true"}}}},
    {"leave", "sensor", "Leave", TARGET_ZIGBEE, "leave", {{{"mac", FIELD_TEXT, true, "00158d0000000001"}}}},
    {"join", "sensor", "Join", TARGET_ZIGBEE, "join", {{{"mac", FIELD_TEXT, true, "00158d0000000001"}}}},
    {"noise", "fault", "MCU line noise", TARGET_MCU_PIPE, "noise", {{{"fraction", FIELD_NUMBER, true, "0.02"}}}},
    {"mcu-silent", "fault", "MCU silent", TARGET_MCU_PIPE, "silent", {{{"on", FIELD_NUMBER, true, "1"}}}},
    {"coproc-silent",
     "fault",
     "Co-processor silence",
     TARGET_COPROC_SILENT,
     "",
     {{{"seconds", FIELD_NUMBER, true, "3"}}}},
    {"broker-restart", "fault", "Broker restart", TARGET_BROKER_RESTART, "", {}},
}};

struct json_free_t {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_free_t>;

bool sim_only(const control_t &k) { return k.group != "cloud"; }

std::string initial_of(const console_t *c, std::string_view v) {
  if (v == "{pkg}") return c->set.packageBase.empty() ? "" : c->set.packageBase + "demo.pkg";
  return std::string(v);
}

int fail(std::string &answer, int status, const std::string &why) {
  answer.clear();
  answer += '{';
  json_put_bool(answer, "ok", false);
  json_put_member(answer, "error", why);
  answer += '}';
  return status;
}

// The field's value from the page's object, checked; false with the reason.
bool take_field(const control_field_t &f, const cJSON *given, cJSON *into, std::string *why) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(given, std::string(f.name).c_str());
  const char *text = cJSON_IsString(v) ? v->valuestring : nullptr;
  if (text == nullptr || *text == '\0') {
    if (f.required) *why = std::string(f.name) + " is needed";
    return !f.required;
  }
  if (std::strlen(text) > CONTROL_VALUE_MAX) {
    *why = std::string(f.name) + " is longer than " + std::to_string(CONTROL_VALUE_MAX) + " characters";
    return false;
  }
  const std::string name(f.name);
  switch (f.kind) {
    case FIELD_TEXT:
      cJSON_AddItemToObject(into, name.c_str(), cJSON_CreateString(text));
      return true;
    case FIELD_NUMBER: {
      char *end = nullptr;
      errno = 0;
      const double x = std::strtod(text, &end);
      if (end == text || *end != '\0' || errno != 0 || !std::isfinite(x)) {
        *why = std::string(f.name) + " is no number: " + text;
        return false;
      }
      cJSON_AddItemToObject(into, name.c_str(), cJSON_CreateNumber(x));
      return true;
    }
    case FIELD_BOOL:
      if (std::strcmp(text, "true") != 0 && std::strcmp(text, "false") != 0) {
        *why = std::string(f.name) + " is true or false";
        return false;
      }
      cJSON_AddItemToObject(into, name.c_str(), cJSON_CreateBool(std::strcmp(text, "true") == 0));
      return true;
  }
  return false;
}

std::string printed(const cJSON *j) {
  char *t = cJSON_PrintUnformatted(j);
  std::string s = t != nullptr ? t : "";
  cJSON_free(t);
  return s;
}

int ok(console_t *c, std::string &answer, const char *wire, const std::string &topic, const std::string &sent,
       const std::string &trace) {
  console_note(c, "control", std::string("sent on ") + wire + " " + topic + ": " + sent);
  answer.clear();
  answer += '{';
  json_put_bool(answer, "ok", true);
  json_put_member(answer, "wire", wire);
  json_put_member(answer, "topic", topic);
  json_put_member(answer, "sent", sent);
  json_put_member(answer, "traceId", trace);
  answer += '}';
  return 200;
}

int write_pipe(const std::string &path, const std::string &line, std::string *why) {
  // Non-blocking: a simulator that is gone must not hang the server.
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  const ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    *why = "cannot write " + path;
    return -1;
  }
  return 0;
}

int restart_broker(const console_t *c, uint64_t n, std::string *why) {
  // The simulator's first process takes whole files named ctl.* from its run folder.
  const std::string base = c->set.simRoot + "/run/ctl.console-" + std::to_string(getpid()) + "-" + std::to_string(n);
  FILE *f = std::fopen((base + ".part").c_str(), "w");
  if (f == nullptr) {
    *why = "cannot write " + base + ".part: " + std::strerror(errno);
    return -1;
  }
  std::fputs("restart bus\n", f);
  std::fclose(f);
  if (std::rename((base + ".part").c_str(), base.c_str()) != 0) {
    *why = "cannot rename " + base + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace

void controls_json(const console_t *c, std::string &out) {
  out += '[';
  for (const auto &k : CONTROLS) {
    if (sim_only(k) && c->set.simRoot.empty()) continue;
    if (out.back() != '[') out += ',';
    out += '{';
    json_put_member(out, "id", k.id);
    json_put_member(out, "group", k.group);
    json_put_member(out, "label", k.label);
    json_put_member(out, "what", k.what);
    json_put_key(out, "fields");
    out += '[';
    for (const auto &f : k.fields) {
      if (f.name.empty()) continue;
      if (out.back() != '[') out += ',';
      out += '{';
      json_put_member(out, "name", f.name);
      json_put_member(out, "kind", f.kind == FIELD_TEXT ? "text" : f.kind == FIELD_NUMBER ? "number" : "bool");
      json_put_bool(out, "required", f.required);
      json_put_member(out, "initial", initial_of(c, f.initial));
      out += '}';
    }
    out += "]}";
  }
  out += ']';
}

int control_run(console_t *c, const control_links_t &links, const std::string &request, std::string &answer) {
  if (!c->set.control) return fail(answer, 403, "this console is read-only (start it with --control)");
  json_ptr req(cJSON_ParseWithLength(request.data(), request.size()));
  const char *id = cJSON_IsObject(req.get()) ? cJSON_GetStringValue(cJSON_GetObjectItem(req.get(), "id")) : nullptr;
  if (id == nullptr) return fail(answer, 400, "the request names no control");
  const control_t *k = nullptr;
  for (const auto &row : CONTROLS) {
    if (row.id == id) k = &row;
  }
  if (k == nullptr || (sim_only(*k) && c->set.simRoot.empty())) return fail(answer, 404, "no such control here");
  const cJSON *given = cJSON_GetObjectItem(req.get(), "fields");
  json_ptr data(cJSON_CreateObject());
  std::string why;
  for (const auto &f : k->fields) {
    if (f.name.empty()) continue;
    if (!take_field(f, given, data.get(), &why)) return fail(answer, 400, why);
  }
  const uint64_t n = ++c->controlCount;
  switch (k->target) {
    case TARGET_CLOUD: {
      const std::string trace = "console-" + std::to_string(n);
      json_ptr msg(cJSON_CreateObject());
      cJSON_AddItemToObject(msg.get(), "method", cJSON_CreateString(std::string(k->what).c_str()));
      cJSON_AddItemToObject(msg.get(), "traceId", cJSON_CreateString(trace.c_str()));
      cJSON_AddItemToObject(msg.get(), "data", data.release());
      const std::string text = printed(msg.get());
      // Without a cloud broker the message enters the bus where the bridge would put it.
      if (links.cloud != nullptr && broker_tap_is_open(links.cloud)) {
        const std::string topic = "cloud/" + c->set.hubId + "/down";
        if (broker_tap_publish(links.cloud, topic, text) != 0) return fail(answer, 502, "the cloud broker refused it");
        return ok(c, answer, "cloud", topic, text, trace);
      }
      if (broker_tap_publish(links.bus, "hub/q/9/json/11", text) != 0) return fail(answer, 502, "the bus refused it");
      return ok(c, answer, "bus", "hub/q/9/json/11", text, trace);
    }
    case TARGET_ZIGBEE: {
      const std::string topic = "sim/zigbee/" + std::string(k->what);
      const std::string text = printed(data.get());
      if (broker_tap_publish(links.bus, topic, text) != 0) return fail(answer, 502, "the bus refused it");
      return ok(c, answer, "bus", topic, text, "");
    }
    case TARGET_MCU_PIPE: {
      const cJSON *v = data.get()->child;
      char line[64];
      std::snprintf(line, sizeof line, "%s %g\n", std::string(k->what).c_str(), v != nullptr ? v->valuedouble : 0.0);
      const std::string path = c->set.simRoot + "/run/mcu.ctl";
      if (write_pipe(path, line, &why) != 0) return fail(answer, 502, why);
      return ok(c, answer, "uart", path, std::string(line, std::strlen(line) - 1), "");
    }
    case TARGET_COPROC_SILENT: {
      if (links.cloud == nullptr || !broker_tap_is_open(links.cloud)) return fail(answer, 502, "no cloud broker");
      double s = data.get()->child != nullptr ? data.get()->child->valuedouble : 0;
      if (s <= 0 || s > SILENT_MAX_S) return fail(answer, 400, "seconds lie between 0 and 600");
      if (broker_tap_publish(links.cloud, "sim/coproc/silent", "1") != 0) return fail(answer, 502, "refused");
      broker_tap_t *cloud = links.cloud;
      console_t *con = c;
      std::thread([cloud, con, s] {
        for (double left = s; left > 0 && !con->stop.load(); left -= 0.1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!con->stop.load()) broker_tap_publish(cloud, "sim/coproc/silent", "0");
      }).detach();
      return ok(c, answer, "cloud", "sim/coproc/silent", "1 (0 after " + std::to_string(s) + " s)", "");
    }
    case TARGET_BROKER_RESTART:
      if (restart_broker(c, n, &why) != 0) return fail(answer, 502, why);
      return ok(c, answer, "hub", "restart bus", "restart bus", "");
  }
  return fail(answer, 400, "unknown control");
}

// Steering: JSON messages on sim/zigbee/<verb>, so a test or a person with
// mosquitto_pub drives the simulator while it runs. A sensor is named by "mac"
// or "id"; see the verbs' table for what each takes.
#include <cjson/cJSON.h>

#include <array>
#include <cstring>

#include "zbsim.h"

namespace zbsim {

namespace {

constexpr int BURST_MAX = 10000;

// The sensor p names by its "mac", else by its "id"; null when none.
Sensor_t *lookup(const cJSON *p) {
  const cJSON *mac = cJSON_GetObjectItemCaseSensitive(p, "mac");
  const cJSON *id = cJSON_GetObjectItemCaseSensitive(p, "id");
  if (cJSON_IsString(mac)) {
    return findByMac(mac->valuestring);
  }
  return cJSON_IsString(id) ? findById(id->valuestring) : nullptr;
}

Sensor_t *named(const cJSON *p, const char *verb) {
  Sensor_t *s = lookup(p);
  if (!s) {
    logEvent("%s: no sensor named by \"mac\" or \"id\"", verb);
  }
  return s;
}

bool flag(const cJSON *p, const char *key, bool otherwise) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(p, key);
  if (cJSON_IsBool(v)) {
    return cJSON_IsTrue(v);
  }
  return cJSON_IsNumber(v) ? v->valuedouble != 0 : otherwise;
}

// join {"mac"} or {"id"}: that sensor tries to join. With a "mac" that no
// sensor has, a new sensor is made from the message (sensor file members).
void steerJoin(const cJSON *p) {
  const cJSON *mac = cJSON_GetObjectItemCaseSensitive(p, "mac");
  const cJSON *id = cJSON_GetObjectItemCaseSensitive(p, "id");
  Sensor_t *s = lookup(p);
  if (!s && cJSON_IsString(mac)) {
    Sensor_t fresh = generatedSensor(sensorCount() + 1);
    std::string err;
    if (!copyText(fresh.id, sizeof fresh.id, cJSON_IsString(id) ? id->valuestring : mac->valuestring)) {
      err = "id too long";
    }
    if (!err.empty() || !sensorFromJson(p, &fresh, &err) || !(s = addSensor(fresh, &err))) {
      logEvent("join: refused new sensor: %s", err.c_str());
      return;
    }
    s->nextReportMs = 0;  // the clock schedules it
    logEvent("join: new sensor %s mac %s", s->id, label(*s));
    markDirty();
  }
  if (!s) {
    logEvent("join: no sensor named by \"mac\" or \"id\"");
    return;
  }
  tryJoin(*s);
}

// leave {"mac"}: the sensor leaves the network by itself and says so.
void steerLeave(const cJSON *p) {
  if (Sensor_t *s = named(p, "leave")) {
    s->wantsJoin = false;
    if (s->joined) {
      logEvent("leave %s: sensor %s left", label(*s), s->id);
    }
    leave(*s, true);
  }
}

// set {"mac", "tempInF", "humidity", "battery", "rssi", "version", "name",
// "report": true}: new readings, reported at once unless "report" is false.
void steerSet(const cJSON *p) {
  Sensor_t *s = named(p, "set");
  if (!s) {
    return;
  }
  Sensor_t changed = *s;
  std::string err;
  // Ids are not changed by set.
  cJSON *copy = cJSON_Duplicate(p, 1);
  cJSON_DeleteItemFromObjectCaseSensitive(copy, "id");
  cJSON_DeleteItemFromObjectCaseSensitive(copy, "mac");
  cJSON_DeleteItemFromObjectCaseSensitive(copy, "model");
  const bool ok = sensorFromJson(copy, &changed, &err);
  cJSON_Delete(copy);
  if (!ok) {
    logEvent("set %s: refused: %s", label(*s), err.c_str());
    return;
  }
  *s = changed;
  logEvent("set %s: %.1f F %d %% battery %d", label(*s), s->tempInF, s->humidity, s->battery);
  markDirty();
  if (flag(p, "report", true)) {
    reportNow(*s);
  }
}

// silent {"mac", "on": true}: the sensor stops (or with false resumes) reporting
// while it stays in the network.
void steerSilent(const cJSON *p) {
  if (Sensor_t *s = named(p, "silent")) {
    s->silent = flag(p, "on", true);
    logEvent("silent %s: %s", label(*s), s->silent ? "on" : "off");
    markDirty();
  }
}

// report {"mac"} (or no sensor named: every sensor), "count": N, "history":
// true: N reports at once; each alternates the temperature by 0.5 F so that
// every one is a change for the hub. With "history" a history record instead.
void steerReport(const cJSON *p) {
  const bool one = cJSON_GetObjectItemCaseSensitive(p, "mac") || cJSON_GetObjectItemCaseSensitive(p, "id");
  Sensor_t *target = one ? named(p, "report") : nullptr;
  if (one && !target) {
    return;
  }
  int count = 1;
  const cJSON *c = cJSON_GetObjectItemCaseSensitive(p, "count");
  if (cJSON_IsNumber(c) && c->valuedouble >= 1 && c->valuedouble <= BURST_MAX) {
    count = static_cast<int>(c->valuedouble);
  }
  const bool history = flag(p, "history", false);
  for (int k = 0; k < count; ++k) {
    for (int i = 0; i < sensorCount(); ++i) {
      Sensor_t &s = *sensorAt(i);
      if ((target && &s != target) || (!s.joined && s.kind == Kind::Zigbee) || s.silent) {
        continue;
      }
      if (history) {
        sendHistory(s);
        continue;
      }
      if (count > 1) {
        s.tempInF += (k % 2) ? -0.5 : 0.5;
      }
      sendReport(s);
      ++s.reports;
    }
  }
  logEvent("report: %d round(s) sent", count);
  markDirty();
}

// restart {}: the NCP starts again (as after an update) and tells the hub.
void steerRestart(const cJSON *) {
  logEvent("restart: NCP restarted, version %s", network().ncpVersion);
  sendRestart();
}

struct Verb {
  const char *name;
  void (*run)(const cJSON *payload);
};
constexpr std::array<Verb, 6> VERBS = {{
    {"join", steerJoin},
    {"leave", steerLeave},
    {"set", steerSet},
    {"silent", steerSilent},
    {"report", steerReport},
    {"restart", steerRestart},
}};
constexpr std::array<const char *, VERBS.size()> VERB_NAMES = {VERBS[0].name, VERBS[1].name, VERBS[2].name,
                                                               VERBS[3].name, VERBS[4].name, VERBS[5].name};

}  // namespace

const char *const *steeringVerbs(int *count) {
  *count = static_cast<int>(VERB_NAMES.size());
  return VERB_NAMES.data();
}

void handleSteering(std::string_view verb, const char *payload, int length) {
  for (const Verb &v : VERBS) {
    if (verb != v.name) {
      continue;
    }
    cJSON *p = length > 0 && length <= REQUEST_MAX ? cJSON_ParseWithLength(payload, static_cast<size_t>(length))
                                                   : cJSON_CreateObject();
    if (!cJSON_IsObject(p)) {
      logEvent("%s: refused, the payload is not a JSON object", v.name);
    } else {
      v.run(p);
    }
    cJSON_Delete(p);
    return;
  }
  logEvent("steering: unknown verb \"%.*s\"", static_cast<int>(std::min<size_t>(verb.size(), 40)), verb.data());
}

}  // namespace zbsim

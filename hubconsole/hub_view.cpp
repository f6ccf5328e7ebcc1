/*
 * Folds wire events, one at a time, into the hub_view_t that view_json later prints. view_apply
 * picks a handler by the event's wire; a bus event can pass through several handlers, which tell
 * by topic and method whether it concerns them. view_broker, view_selection and view_tick bring in
 * what no event carries: broker links, boot letters and the passing of time. Changes the page
 * should see raise v->version, while bare last-heard times and the probe count move without it.
 * The handlers share the view with no lock of their own, so the caller must hold one.
 */
#include "hub_view.h"

#include <cmath>
#include <cstring>

#include "chunk_record.h"

namespace {

// Package images and the slot each goes to.
struct image_slot_t {
  std::string_view image;
  int slot;
};
// Two names can lead to one slot: ROOTFS and ROOTFS_ZIP both fill slot 1. The slot number also
// indexes SLOT_NAMES, v->slots and the letters of v->booted, so these must keep one order.
constexpr std::array<image_slot_t, 5> IMAGE_SLOTS = {{
    {"KERNEL", 0},
    {"ROOTFS", 1},
    {"ROOTFS_ZIP", 1},
    {"APP", 2},
    {"APP_ZIP", 2},
}};
// The version answer's members for each slot.
constexpr std::array<std::string_view, 3> REPORTED_SLOT_VERSION = {"default_soc_kernel_version",
                                                                   "default_soc_rfs_version", "socVersion"};

// The result points into the cJSON tree and dies with it, so callers copy it. A null object gives
// null, which lets callers look inside members that may be absent.
const char *str_of(const cJSON *o, const char *name) {
  const cJSON *i = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(i) ? i->valuestring : nullptr;
}

// Leaves *out as it was when the member is missing or no number; callers preset it, often to -1,
// to tell absent from 0.
bool num_of(const cJSON *o, const char *name, double *out) {
  const cJSON *i = cJSON_GetObjectItemCaseSensitive(o, name);
  if (!cJSON_IsNumber(i)) return false;
  *out = i->valuedouble;
  return true;
}

// Queue 11 carries what the hub's programs send towards the co-processor and the cloud.
bool to_cloud(const wire_event_t &e) { return e.wire == WIRE_BUS && e.topic.rfind("hub/q/11/json/", 0) == 0; }

// reading: whether the message carries a measurement (an addition report carries
// the empty record the sensor starts from).
void sensor_from(hub_view_t *v, const cJSON *d, double t, bool measured) {
  const char *id = str_of(d, "deviceId");
  if (id == nullptr || *id == '\0') return;
  auto it = v->sensors.find(id);
  if (it == v->sensors.end()) {
    // A full table turns away new ids, while sensors already in it go on being updated.
    if (static_cast<int>(v->sensors.size()) >= VIEW_SENSORS_MAX) return;
    it = v->sensors.emplace(id, view_sensor_t{}).first;
  }
  view_sensor_t &s = it->second;
  if (const char *m = str_of(d, "deviceModel")) s.model = m;
  // configModel is looked up second, so it wins when a message has both.
  if (const char *m = str_of(d, "configModel")) s.model = m;
  if (const char *n = str_of(d, "deviceName")) s.name = n;
  if (const char *mac = str_of(d, "zigbeeMac")) s.mac = mac;
  if (const char *r = str_of(d, "rssi")) s.rssi = r;
  double x;
  if (num_of(d, "battery", &x)) s.battery = static_cast<int>(x);
  double virt = -1, online = -1;
  num_of(d, "virtual", &virt);
  num_of(d, "onlineStatus", &online);
  // The text form overrides the numeric onlineStatus; a text other than "online" counts as
  // offline.
  if (const char *c = str_of(d, "connectionStatus")) online = std::strcmp(c, "online") == 0 ? 1 : 0;
  // Offline is tested first: a virtual sensor with onlineStatus 0 shows as offline. With virtual 0
  // and no online member it shows as online, and with none of the members the earlier state stays.
  if (online == 0) {
    s.state = "offline";
  } else if (virt == 1) {
    s.state = "virtual";
  } else if (online == 1 || virt == 0) {
    s.state = "online";
  }
  bool reading = false;
  if (num_of(d, "tempInF", &x)) {
    s.temp = x;
    reading = true;
  }
  if (num_of(d, "humidity", &x)) {
    s.humidity = x;
    reading = true;
  }
  s.at = t;
  if (reading && measured) {
    // A reading holds both values even if the message brought one: after 70 and 40, a message with
    // only tempInF 71 adds 71 and 40. A value not reported so far goes in as NAN.
    s.history.push_back({t, s.temp, s.humidity});
    while (static_cast<int>(s.history.size()) > VIEW_HISTORY_MAX) s.history.pop_front();
  }
  ++v->version;
}

void hub_reports(hub_view_t *v, const wire_event_t &e, const cJSON *json) {
  const cJSON *data = cJSON_GetObjectItemCaseSensitive(json, "data");
  const cJSON *result = cJSON_GetObjectItemCaseSensitive(json, "result");
  const std::string &m = e.method;
  if (m == "reportSubdevData" || m == "reportSensorStatus" || m == "notifyAddSubdeviceSuccess") {
    if (cJSON_IsObject(data)) sensor_from(v, data, e.t, m != "notifyAddSubdeviceSuccess");
  } else if (m == "getSubdevData" && cJSON_IsObject(result)) {
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(result, "deviceList");
    const cJSON *d;
    // A missing deviceList is a null list, over which this loop does nothing.
    cJSON_ArrayForEach(d, list) sensor_from(v, d, e.t, true);
  } else if (m == "notifySubdevDel" && cJSON_IsObject(data)) {
    if (const char *id = str_of(data, "deviceId")) {
      // The history goes with the sensor, so the same id reported later starts with an empty one.
      v->sensors.erase(id);
      ++v->version;
    }
  } else if (m == "versionReq" && cJSON_IsObject(data)) {
    // cJSON allocates this text and it must go back through cJSON_free. On a failed allocation the
    // previous answer stays.
    char *text = cJSON_PrintUnformatted(data);
    if (text != nullptr) {
      v->reported = text;
      cJSON_free(text);
    }
    // A slot's version is the hub's word until an update wrote something else there.
    const int booted = v->booted.size() == 3 ? 0 : -1;
    // Without three known boot letters there is no telling which slot the reported versions belong
    // to, so the loop doesn't run. With booted "aba" the rootfs version goes to slot b, the other
    // two to slot a, and only where no version is noted yet.
    for (size_t i = 0; i < SLOT_NAMES.size() && booted == 0; ++i) {
      const char *ver = str_of(data, std::string(REPORTED_SLOT_VERSION[i]).c_str());
      const int letter = v->booted[i] == 'b' ? 1 : 0;
      if (ver != nullptr && v->slots[i].version[letter].empty()) v->slots[i].version[letter] = ver;
    }
    ++v->version;
  } else if (m == "reportFirmUpV2" && cJSON_IsObject(data)) {
    const cJSON *st = cJSON_GetObjectItemCaseSensitive(data, "upgradeStatus");
    // -1 stands for a value the report left out, and it is passed on to update_report as such.
    double p = -1, s = -1;
    num_of(st, "percent", &p);
    num_of(st, "status", &s);
    // During an active update the url and version it already has are kept; otherwise the report
    // supplies them.
    if (!v->update.active) {
      if (const char *url = str_of(st, "fwUrl")) v->update.url = url;
      if (const char *ver = str_of(st, "latestVersion")) v->update.version = ver;
    }
    update_report(&v->update, static_cast<int>(p), static_cast<int>(s));
    // A finished update has written the slots that were not running. With booted "aab", a complete
    // APP image sets the version of app slot a, as b is the one booted. Images not fully
    // downloaded are passed over.
    if (v->update.result == "done" && v->booted.size() == 3) {
      for (const auto &img : v->update.images) {
        for (const auto &is : IMAGE_SLOTS) {
          if (img.name != is.image || img.done < img.length) continue;
          const int letter = v->booted[is.slot] == 'b' ? 0 : 1;  // the slot not booted
          v->slots[is.slot].version[letter] = img.version;
        }
      }
    }
    ++v->version;
  }
}

void cloud_requests(hub_view_t *v, const wire_event_t &e, const cJSON *json) {
  // The request reaches imgkeeper on its text queue (9 or 7) however it came.
  if (e.method != "upgradeDevice" || e.wire != WIRE_BUS || e.dir != DIR_DOWN) return;
  const cJSON *data = cJSON_GetObjectItemCaseSensitive(json, "data");
  const char *url = str_of(data, "upgradeUrl");
  const char *ver = str_of(data, "firmVersion");
  // Without an upgradeUrl the request starts nothing, whereas a missing version is merely passed
  // on as empty text.
  if (url == nullptr) return;
  update_start(&v->update, e.t, url, ver != nullptr ? ver : "");
  ++v->version;
}

void download_answer(hub_view_t *v, const wire_event_t &e, const unsigned char *raw, size_t n) {
  if (e.topic.rfind("hub/q/12/raw/", 0) != 0) return;
  chunk_answer_t a;
  // Answers that don't parse or that carry a non-zero status add nothing to the download.
  if (chunk_answer_parse(raw, static_cast<int32_t>(n), &a) != CHUNK_ANSWER_OK || a.status != 0) return;
  uint32_t count = chunk_get_le32(raw + 20);
  // The count the record claims is cut to the bytes that follow the head: a claim of 4096 with
  // 1000 bytes there passes on 1000.
  if (count > n - CHUNK_ANSWER_HEAD) count = static_cast<uint32_t>(n - CHUNK_ANSWER_HEAD);
  update_answer(&v->update, a.offset, raw + CHUNK_ANSWER_HEAD, count);
  ++v->version;
}

void program_event(hub_view_t *v, const wire_event_t &e, const cJSON *json) {
  // Handled before the program lookup, since a reboot line needs no program member.
  if (e.kind == "reboot") {
    ++v->reboots;
    const auto at = e.text.find("bootcmd_");
    // The three boot letters follow the 8 characters of "bootcmd_", so the text must reach at +
    // 11. Otherwise the letters known so far stay.
    if (at != std::string::npos && e.text.size() >= at + 11) v->booted = e.text.substr(at + 8, 3);
    // Lets link_event take the next sync as a new ready moment with its own time.
    v->mcuReady = false;
    ++v->version;
    return;
  }
  const char *name = str_of(json, "program");
  if (name == nullptr || e.kind != "process") return;
  // These helpers get no row in the program table.
  if (std::strncmp(name, "capture-", 8) == 0 || std::strcmp(name, "timeline-text") == 0) return;
  auto it = v->programs.find(name);
  if (it == v->programs.end()) {
    if (static_cast<int>(v->programs.size()) >= VIEW_PROGRAMS_MAX) return;
    it = v->programs.emplace(name, view_program_t{}).first;
  }
  view_program_t &p = it->second;
  double pid = 0;
  double status = 0;
  // The start of the text tells what happened. since is the time of the last change either way, so
  // for a program that is down it equals exitAt. pid keeps its last value after a stop.
  if (e.text.rfind("start ", 0) == 0) {
    p.up = true;
    p.since = e.t;
    ++p.starts;
    if (num_of(json, "pid", &pid)) p.pid = static_cast<int>(pid);
  } else if (e.text.rfind("stop ", 0) == 0) {
    p.up = false;
    p.lastExit = "stopped";
    p.exitAt = e.t;
    p.since = e.t;
  } else if (e.text.rfind("exit ", 0) == 0 && num_of(json, "status", &status)) {
    p.up = false;
    p.lastExit = "status " + std::to_string(static_cast<int>(status));
    p.exitAt = e.t;
    p.since = e.t;
  }
  ++v->version;
}

void link_event(hub_view_t *v, const wire_event_t &e) {
  // Only the first sync after a reboot, or after the console's start, sets the ready time; later
  // ones leave it.
  if (e.kind == "sync" && !v->mcuReady) {
    v->mcuReady = true;
    v->mcuReadySince = e.t;
    ++v->version;
  }
  if (e.kind == "probe") ++v->probes;
  // Proof that the MCU lives is a frame from it; lines of kind "event" don't count. view_tick
  // measures the silence from this time.
  if (e.dir == DIR_UP && e.kind != "event") v->mcuLast = e.t;
}

}  // namespace

// json and raw may be null, and the bus handlers that need them are then skipped. Both are used
// only during the call; what the view keeps is copied.
void view_apply(hub_view_t *v, const wire_event_t &e, const cJSON *json, const unsigned char *raw, size_t rawLen) {
  switch (e.wire) {
    case WIRE_UART:
      link_event(v, e);
      break;
    case WIRE_HUB:
      program_event(v, e, json);
      break;
    case WIRE_SDIO:
      v->coprocLast = e.t;
      break;
    case WIRE_BUS:
      // The closing slash is part of the test, so that a queue such as 91 isn't taken for 9.
      if (e.topic.rfind("hub/q/9/", 0) == 0 || e.topic.rfind("hub/q/12/", 0) == 0) v->coprocLast = e.t;
      // The bridge asks for the versions each time its link comes up.
      if (e.method == "versionReq" && e.topic.rfind("hub/q/9/json/11", 0) == 0) {
        v->coprocUpSince = e.t;
        ++v->coprocBringUps;
        ++v->version;
      }
      if (json != nullptr && to_cloud(e)) hub_reports(v, e, json);
      if (json != nullptr) cloud_requests(v, e, json);
      if (raw != nullptr) download_answer(v, e, raw, rawLen);
      break;
    case WIRE_CLOUD:
    case WIRE_CONSOLE:
    case WIRE_COUNT:
      break;
  }
}

// Repeating the present state is harmless: it returns early and since stays. Down at 100 and up
// again at 107.5 gives a lastGapS of 7.5. A first report has no gap to measure, but counts as a
// loss if it is down.
void view_broker(hub_view_t *v, broker_t b, bool up, double t) {
  view_broker_t &k = v->brokers[b];
  if (k.known && k.up == up) return;
  if (up && k.known) k.lastGapS = t - k.since;
  if (!up) ++k.losses;
  k.known = true;
  k.up = up;
  k.since = t;
  ++v->version;
}

// An empty string means not known and leaves the letters as they are.
void view_selection(hub_view_t *v, const std::string &selected, const std::string &booted) {
  if (!selected.empty() && selected != v->selected) {
    v->selected = selected;
    ++v->version;
  }
  if (!booted.empty() && booted != v->booted) {
    v->booted = booted;
    ++v->version;
  }
}

// Must be called regularly, because silence brings no event. With the last frame at 10.0 the MCU
// is alive at 10.9 and no longer at 11.0. mcuLast of 0 means nothing was heard yet.
void view_tick(hub_view_t *v, double now) {
  const bool alive = v->mcuLast > 0 && now - v->mcuLast < MCU_ALIVE_S;
  if (alive != v->mcuAlive) {
    v->mcuAlive = alive;
    v->mcuAliveSince = now;
    ++v->version;
  }
}

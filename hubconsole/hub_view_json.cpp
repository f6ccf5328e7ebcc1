// The view as the page reads it: one JSON object, every text through json_out.
#include <cmath>
#include <cstdio>

#include "hub_view.h"
#include "json_out.h"

namespace {

// A time of 0 means it hasn't happened; the member is then left out, so the page can tell by its
// absence.
void put_time(std::string &out, std::string_view name, double t) {
  if (t > 0) json_put_number(out, name, t);
}

}  // namespace

// Builds the text front to back in out, whose old content is dropped. Commas between array
// elements are written here, while those between members are left to the json_put functions. The
// caller must keep the view from changing meanwhile.
void view_json(const hub_view_t &v, double now, std::string &out) {
  out.clear();
  out += '{';
  json_put_number(out, "now", now);
  json_put_key(out, "programs");
  out += '[';
  // The map is walked in name order, so rows keep their places from one view to the next.
  for (const auto &[name, p] : v.programs) {
    // Right after '[' comes the first element, which takes no comma. The same test serves the
    // other arrays, so nothing may be written between the bracket and the loop.
    if (out.back() != '[') out += ',';
    out += '{';
    json_put_member(out, "name", name);
    json_put_bool(out, "up", p.up);
    json_put_int(out, "pid", p.pid);
    put_time(out, "since", p.since);
    // The first start is no restart: 3 starts give 2. A program known only from its exit has 0
    // starts and must not give -1.
    json_put_int(out, "restarts", p.starts > 0 ? p.starts - 1 : 0);
    if (!p.lastExit.empty()) json_put_member(out, "lastExit", p.lastExit);
    put_time(out, "exitAt", p.exitAt);
    out += '}';
  }
  out += ']';
  json_put_key(out, "mcu");
  out += '{';
  json_put_bool(out, "ready", v.mcuReady);
  put_time(out, "readySince", v.mcuReadySince);
  json_put_bool(out, "alive", v.mcuAlive);
  put_time(out, "aliveSince", v.mcuAliveSince);
  put_time(out, "last", v.mcuLast);
  json_put_int(out, "probes", static_cast<int64_t>(v.probes));
  out += '}';
  json_put_key(out, "coproc");
  out += '{';
  put_time(out, "upSince", v.coprocUpSince);
  put_time(out, "last", v.coprocLast);
  json_put_int(out, "bringUps", v.coprocBringUps);
  out += '}';
  json_put_key(out, "brokers");
  out += '[';
  for (size_t i = 0; i < v.brokers.size(); ++i) {
    const view_broker_t &b = v.brokers[i];
    if (out.back() != '[') out += ',';
    out += '{';
    // The index is the broker_t value that view_broker stored under.
    json_put_member(out, "name", i == BROKER_BUS ? "bus" : "cloud");
    json_put_bool(out, "known", b.known);
    json_put_bool(out, "up", b.up);
    put_time(out, "since", b.since);
    json_put_int(out, "losses", b.losses);
    json_put_number(out, "lastGap", b.lastGapS);
    out += '}';
  }
  out += ']';
  json_put_key(out, "sensors");
  out += '[';
  for (const auto &[id, s] : v.sensors) {
    if (out.back() != '[') out += ',';
    out += '{';
    json_put_member(out, "id", id);
    json_put_member(out, "name", s.name);
    json_put_member(out, "model", s.model);
    json_put_member(out, "mac", s.mac);
    json_put_member(out, "state", s.state);
    json_put_number(out, "temp", s.temp);
    json_put_number(out, "humidity", s.humidity);
    json_put_int(out, "battery", s.battery);
    json_put_member(out, "rssi", s.rssi);
    put_time(out, "at", s.at);
    json_put_key(out, "hist");
    out += '[';
    for (const auto &r : s.history) {
      if (out.back() != '[') out += ',';
      char buf[80];
      // NAN would print as text that is not JSON, so a reading without a temperature, as when a
      // sensor has sent only humidity so far, is written as 0. An entry looks like [12.500,71.25];
      // humidity is not part of it.
      std::snprintf(buf, sizeof buf, "[%.3f,%.2f]", r.t, std::isfinite(r.temp) ? r.temp : 0.0);
      out += buf;
    }
    out += "]}";
  }
  out += ']';
  json_put_key(out, "boot");
  out += '{';
  json_put_member(out, "selected", v.selected);
  json_put_member(out, "booted", v.booted);
  json_put_int(out, "reboots", v.reboots);
  json_put_key(out, "slots");
  out += '[';
  for (size_t i = 0; i < v.slots.size(); ++i) {
    if (out.back() != '[') out += ',';
    out += '{';
    json_put_member(out, "name", SLOT_NAMES[i]);
    // One letter for each slot: "aba" gives "b" for rootfs. A selection that isn't exactly three
    // letters long gives empty text, which also keeps the index within the string.
    json_put_member(out, "selected", v.selected.size() == 3 ? std::string(1, v.selected[i]) : "");
    json_put_member(out, "booted", v.booted.size() == 3 ? std::string(1, v.booted[i]) : "");
    json_put_member(out, "a", v.slots[i].version[0]);
    json_put_member(out, "b", v.slots[i].version[1]);
    out += '}';
  }
  out += ']';
  json_put_key(out, "reported");
  // Goes in as a nested object, without quotes or escaping, so reported must hold complete JSON or
  // the whole view becomes unreadable. It is null until a versionReq has been seen.
  out += v.reported.empty() ? "null" : v.reported;  // printed by cJSON from a parsed object
  out += '}';
  const update_track_t &u = v.update;
  json_put_key(out, "update");
  out += '{';
  json_put_bool(out, "active", u.active);
  json_put_number(out, "started", u.startedAt);
  json_put_member(out, "url", u.url);
  json_put_member(out, "version", u.version);
  json_put_int(out, "percent", u.percent);
  json_put_member(out, "result", u.result);
  json_put_key(out, "images");
  out += '[';
  for (const auto &img : u.images) {
    if (out.back() != '[') out += ',';
    out += '{';
    json_put_member(out, "name", img.name);
    json_put_member(out, "version", img.version);
    json_put_int(out, "length", static_cast<int64_t>(img.length));
    // Worked out at the time of printing, not stored with the image.
    json_put_int(out, "percent", update_image_percent(img));
    out += '}';
  }
  // Closes the images, the update and the whole view.
  out += "]}}";
}

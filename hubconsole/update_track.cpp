#include "update_track.h"

#include <algorithm>

void update_start(update_track_t *u, double t, const std::string &url, const std::string &version) {
  *u = update_track_t{};
  u->active = true;
  u->startedAt = t;
  u->url = url;
  u->version = version;
  u->result = "running";
}

void update_answer(update_track_t *u, uint32_t offset, const unsigned char *data, size_t n) {
  if (!u->active) return;
  if (!u->headParsed && offset == u->head.size() && u->head.size() < OTA_PKG_HEAD_MAX) {
    const size_t take = std::min(n, static_cast<size_t>(OTA_PKG_HEAD_MAX) - u->head.size());
    u->head.append(reinterpret_cast<const char *>(data), take);
    ota_pkg_head_t head;
    if (ota_pkg_head_parse(u->head.data(), u->head.size(), &head) == OTA_PKG_OK) {
      u->headParsed = true;
      for (int i = 0; i < head.count; ++i) {
        update_image_t img;
        img.name = head.images[i].name;
        img.version = head.images[i].version;
        img.offset = head.images[i].offset;
        img.length = head.images[i].length;
        u->images.push_back(img);
      }
    }
  }
  const uint64_t from = offset;
  const uint64_t to = from + n;
  for (auto &img : u->images) {
    const uint64_t have = img.offset + img.done;  // next byte the image lacks
    if (from <= have && to > have) img.done = std::min(to, img.offset + img.length) - img.offset;
  }
}

void update_report(update_track_t *u, int percent, int status) {
  if (!u->active) {
    u->active = true;
    u->result = "running";
  }
  if (percent >= 0) u->percent = percent;
  if (status == 0) {
    u->result = "done";
    u->percent = 100;
  } else if (status == 1) {
    u->result = "failed";
  }
}

int update_image_percent(const update_image_t &img) {
  if (img.length == 0) return 0;
  return static_cast<int>(img.done * 100 / img.length);
}

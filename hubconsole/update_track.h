// An update as the wires show it: the cloud's "upgradeDevice", the package head
// and each image's bytes from the download answers on the bus (queue 12), the
// hub's overall progress reports, and the result. Pure: fed decoded pieces by the
// view, never touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ota_pkg.h"

struct update_image_t {
  std::string name;
  std::string version;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t done = 0;  // bytes from the image's start received without a hole
};

struct update_track_t {
  bool active = false;  // an update was asked for since the console started
  double startedAt = 0;
  std::string url;
  std::string version;
  int percent = -1;    // the hub's last reported percent
  std::string result;  // "", "running", "done", "failed"
  std::vector<update_image_t> images;
  std::string head;  // package bytes from offset 0 until the head parses
  bool headParsed = false;
};

void update_start(update_track_t *u, double t, const std::string &url, const std::string &version);
// One download answer's data (status 0) for `offset` of the package.
void update_answer(update_track_t *u, uint32_t offset, const unsigned char *data, size_t n);
// The hub's "reportFirmUpV2" status object: percent (-1 absent) and status (-1 absent).
void update_report(update_track_t *u, int percent, int status);
// Percent of one image's bytes received.
int update_image_percent(const update_image_t &img);

// Fuzz entry for what reaches zonekeeper from the bus: whole bus texts through the
// downstream dispatcher (SV1, SV2 and every handler behind them) and JSON payloads
// through the property parser of each model.
// Input: the first byte picks the target ('p': property parser, anything else: dispatch);
// the rest is the text. The real models run on a store in a fresh temporary folder; the
// outgoing hooks drop what they get. A "reboot" on PATH is a stand-in that does
// nothing; the log stays at level 0, so nothing is written per input.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "cloud_sync.h"
#include "device_store.h"
#include "device_table.h"
#include "devices.h"
#include "models.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "peer_json.h"
#include "service_hooks.h"
#include "service_msg.h"
#include "sv.h"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

int drop(const char *text, int) { return text != nullptr ? 0 : -1; }

void init_once() {
  static bool done = false;
  if (done) {
    return;
  }
  done = true;
  // Nothing logged, in the replay too; HUB_LOG_LEVEL raises it to follow one input.
  morbex_print_init("zonekeeper", 0);
  static char dir[] = "/tmp/zk-fuzz-XXXXXX";
  check(mkdtemp(dir) != nullptr);
  std::atexit([] { std::filesystem::remove_all(dir); });
  setenv("HUB_STATE_DIR", dir, 1);
  setenv("HUB_TIME_SCALE", "100000", 1);  // the 3 s before a reboot pass at once
  // The only program on PATH: a "reboot" that does nothing and says nothing.
  const std::string bin = std::string(dir) + "/bin";
  check(mkdir(bin.c_str(), 0700) == 0);
  const std::string reboot = bin + "/reboot";
  FILE *f = std::fopen(reboot.c_str(), "w");
  check(f != nullptr && std::fputs("#!/bin/sh\nexit 0\n", f) >= 0 && std::fclose(f) == 0);
  check(chmod(reboot.c_str(), 0700) == 0);
  setenv("PATH", bin.c_str(), 1);
  zonekeeper_uci_set_program("zonekeeper");
  set_ack_report_hooks(drop, drop);
  set_zbnet_hook(drop);
  check(zonekeeper_init_device_table(register_object_models) == 0);
}

bool ids_bounded(const char *model) {
  for (device_node_t *d = zonekeeper_get_first_node(model); d != nullptr; d = zonekeeper_get_next_node_by_node(d)) {
    if (strnlen(d->subDeviceId, OBJ_ID_LEN) >= OBJ_ID_LEN ||
        strnlen(d->another_subDeviceId, OBJ_ID_LEN) >= OBJ_ID_LEN || d->subDeviceId[0] == '\0') {
      return false;
    }
  }
  return true;
}

void fuzz_dispatch(const std::string &text) {
  morbex_pro_downstream_dispatch_process(text.c_str(), static_cast<int>(text.size()));
  check(service_gw_node() != nullptr);
  check(zk_subdevice_count() <= ZK_SUBDEVICE_MAX);
  check(zk_pending_count() <= ZK_PENDING_MAX);
  check(ids_bounded(ZK_MODEL_HUB) && ids_bounded(ZK_MODEL_SENSOR) && ids_bounded(ZK_MODEL_THERMOSTAT));
  check(zonekeeper_get_next_node_by_node(zonekeeper_get_first_node(ZK_MODEL_HUB)) == nullptr);
}

void fuzz_properties(const std::string &text) {
  cJSON *json = cJSON_Parse(text.c_str());
  if (json == nullptr) {
    return;
  }
  for (const char *model : {ZK_MODEL_HUB, ZK_MODEL_SENSOR, ZK_MODEL_THERMOSTAT}) {
    device_node_t *current = obj_model_gen_node(model);
    device_node_t *out = obj_model_gen_node(model);
    check(current != nullptr && out != nullptr);
    std::strcpy(current->subDeviceId, "fuzz");
    zk_apply_peer_json(current, json, out);
    cJSON *back = nullptr;
    check(obj_model_gen_device_info_playload(current->head, out, &back) == 0);
    char *printed = cJSON_PrintUnformatted(back);
    check(printed != nullptr);
    cJSON_free(printed);
    cJSON_Delete(back);
    if (const sensor_priv_t *p = zk_sensor_priv(out)) {
      check(strnlen(p->deviceName, sizeof p->deviceName) < sizeof p->deviceName);
      check(strnlen(p->version, sizeof p->version) < sizeof p->version);
    }
    obj_model_free_node(current);
    obj_model_free_node(out);
  }
  cJSON_Delete(json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  init_once();
  // A bus text ends at its NUL, as the bus hands it over.
  const std::string text = std::string(reinterpret_cast<const char *>(data) + 1, size - 1).c_str();
  if (data[0] == 'p') {
    fuzz_properties(text);
  } else {
    fuzz_dispatch(text);
  }
  return 0;
}

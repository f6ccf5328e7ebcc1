// Fuzz entry: JSON from peers applied to a node and read back, and store documents
// loaded. The first byte picks the path, the rest is the text.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "device_store.h"
#include "device_table.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "test_models.h"

namespace {

// Drives the object code with arbitrary input inside one process. The first call creates a
// temporary state folder and the device table, and this flag keeps later calls from repeating
// that. An odd first byte sends the remaining text through the store loader, an even one through
// JSON parsing, change and payload building.
bool ready = false;

void set_up() {
  if (ready) {
    return;
  }
  // mkdtemp writes the final name into this array, so it must be writable.
  static char dir[] = "/tmp/objfuzz.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::abort();
  }
  setenv("HUB_STATE_DIR", dir, 1);
  zonekeeper_uci_set_program("fuzz");
  zonekeeper_init_device_table(test_models::register_models);
  ready = true;
}

void apply(const std::string &text) {
  // Malformed text gives null here, and it is passed on deliberately: the property functions must
  // cope with it.
  cJSON *json = cJSON_Parse(text.c_str());
  device_node_t *cur = obj_model_gen_node("test_sensor");
  device_node_t *out = obj_model_gen_node("test_sensor");
  obj_model_get_chang_device_property(cur, json, nullptr, out);
  obj_model_parse_device_property("test_hub", json, cur);
  cJSON *payload = nullptr;
  obj_model_gen_device_info_playload(&test_models::sensor_head, out, &payload);
  char *printed = cJSON_PrintUnformatted(payload);
  cJSON_free(printed);
  cJSON_Delete(payload);
  cJSON_Delete(json);
  obj_model_free_node(cur);
  obj_model_free_node(out);
}

int keep(const char *model, device_node_t *node) { return zonekeeper_add_device(model, node); }

void load(const std::string &text) {
  char path[256];
  zonekeeper_uci_path("test_sensor", path, sizeof path);
  zonekeeper_uci_forget();
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  zonekeeper_uci_load_device(&test_models::sensor_head, keep);
  zonekeeper_factory();  // table and store empty for the next input
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  set_up();
  if (size == 0) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (data[0] & 1) {
    load(text);
  } else {
    apply(text);
  }
  return 0;
}

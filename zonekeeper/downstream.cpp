// The entry of every bus text: one parse, then the face by the message's address.
// Above the faces (sv1.cpp, sv2.cpp), which are above the shared steps (sv_core.cpp).
#include "sv.h"
#include "zk_json.h"

int morbex_pro_downstream_dispatch_process(const char *text, int /*length*/) {
  if (text == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  zk_json_ptr root(cJSON_Parse(text));
  // A text that parses to anything but an object is not a message either.
  if (root != nullptr && !cJSON_IsObject(root.get())) {
    root.reset();
  }
  if (root != nullptr && cJSON_GetObjectItemCaseSensitive(root.get(), "deviceModel") != nullptr) {
    return Morbex_SV2_downstream_dispatch_process(root.get());
  }
  return Morbex_SV1_downstream_dispatch_process(root.get());
}

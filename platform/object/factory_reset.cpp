// Factory reset and teardown of the runtime: the one place above the device table,
// the store, the busy marks and the timers that empties them together.
#include "device_store.h"
#include "device_table.h"
#include "device_table_internal.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "obj_model_registry.h"
#include "task_loop.h"
#include "task_loop_internal.h"

void zonekeeper_factory() {
  zk_table_erase();
  zonekeeper_uci_erase();
  obj_model_clear_busy();
  morbex_print(6, "device table and store erased");
}

void zonekeeper_task_factory() {
  zk_task::del_all_timers();
  obj_model_clear_busy();
  zonekeeper_uci_erase();
  morbex_print(6, "task timers and store erased");
}

void zonekeeper_deinit_device_table() {
  zk_table_erase();
  obj_registry_clear();
  zonekeeper_uci_forget();
  obj_model_clear_busy();
}

// Cloud sensor synchronisation and polling: the cloud is the authority on which
// sensors belong to the account and the source of the readings of sensors that do not
// reach the hub over Zigbee (virtual). The account's sensor ids are fetched, then their
// details in small batches, then their latest readings; devices the cloud no longer
// lists are deleted; every 20 s virtual sensors are polled and silent ones declared
// offline. Task thread only.
#pragma once

#include <cjson/cJSON.h>

#include "obj_model_decl.h"

// Pending-id list (filled from a getSensorIdList answer, drained by getSensorInfoList).
inline constexpr int ZK_PENDING_MAX = 30;
// Ids per getSensorInfoList request.
inline constexpr int ZK_INFO_BATCH = 3;
// Ids per getSensorBizData poll of the management tick.
inline constexpr int ZK_POLL_BATCH = 4;
// Items of one list answer acted on; the rest are logged and skipped.
inline constexpr int ZK_LIST_ITEMS_MAX = 30;

// Request rows of the hub model (and the two subscriptions of the same names).
int morbex_cloud_get_sensor_list_id(device_node_t *node, int event, void *record);
int morbex_cloud_get_sensor_list_info(device_node_t *node, int event, void *record);
int morbex_cloud_get_sensor_biz_data_list(device_node_t *node, int event, void *record);
int morbex_cloud_get_sensor_list(device_node_t *node, int event, void *record);

// Sends the next getSensorInfoList batch from the pending list. 0, or -59999999.
int cloud_gw_get_sensor_info_list();
// Subscription "reportRoutinesSensorList".
int routines_sensor_fast_pull(device_node_t *node, int event, void *record);
// Hub timer "manage subdevice", every 20 s.
int manage_subdevice_tick(int event, void *context);

struct zk_id_list_t {
  const char *const *ids;
  int count;
};
void drop_unlisted_sensor(obj_model_head_t *head, device_node_t *node, void *list);
void clear_fast_pull(obj_model_head_t *head, device_node_t *node, void *arg);

// The pending ids in order (for tests).
int zk_pending_count();
const char *zk_pending_id(int index);
void zk_pending_clear();

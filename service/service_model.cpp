// Model registration.
#include "service_model.h"

#include "device_store.h"
#include "service_msg.h"

// Fills in the model head completely before linking it and loads the stored devices last; a null
// list or head is refused before anything is written.
int service_register_model(obj_list_t *list, obj_model_head_t *head, const service_model_counts_t &counts,
                           zonekeeper_store_fn store) {
  if (list == nullptr || head == nullptr) {
    service_log_fail(__func__, SERVICE_LOG_NULL_PARAM);
    return SERVICE_ERR_PARAM;
  }
  head->property_count = counts.property;
  head->server_count = counts.server;
  head->notify_count = counts.notify;
  head->request_count = counts.request;
  head->subscription_count = counts.subscription;
  // Made valid before the head becomes reachable through the list.
  obj_list_init(&head->devices);
  obj_list_add(&head->link, list);
  return store != nullptr ? zonekeeper_uci_load_device(head, store) : 0;
}

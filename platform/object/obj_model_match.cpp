// Method lookup in the registered models' rows.
#include <cstring>

#include "obj_model.h"
#include "obj_text.h"
#include "obj_model_registry.h"

namespace {

// Finds a row by method name, either in one named model or in the first registered model that has
// it. Small adapters pair each row table with its count, and two templates take an adapter as a
// function pointer, so one linear scan serves every row kind. The returned pointer refers to the
// model's own table, not to a copy.
template <typename Row>
const Row *find_row(const Row *rows, int count, const char *method) {
  if (rows == nullptr || method == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    // The bound lets a name fill all 40 bytes without a terminator. With duplicate names the first
    // row wins.
    if (std::strncmp(rows[i].name, method, OBJ_ID_LEN) == 0) {
      return &rows[i];
    }
  }
  return nullptr;
}

const obj_model_server_t *server_of(const obj_model_head_t *h, const char *m) {
  return find_row(h->server, h->server_count, m);
}
const obj_model_request_t *request_of(const obj_model_head_t *h, const char *m) {
  return find_row(h->request, h->request_count, m);
}
const obj_model_notify_t *notify_of(const obj_model_head_t *h, const char *m) {
  return find_row(h->notify, h->notify_count, m);
}
const obj_model_subscription_t *subscription_of(const obj_model_head_t *h, const char *m) {
  return find_row(h->subscription, h->subscription_count, m);
}

// An unknown model and an unknown method both give null, so the caller cannot tell them apart.
template <typename Row>
const Row *match_in(const char *model, const char *method, const Row *(*of)(const obj_model_head_t *, const char *)) {
  const obj_model_head_t *head = obj_registry_find(model);
  return head != nullptr ? of(head, method) : nullptr;
}

// When two models declare the same method, the one earlier in registry order is returned. A null
// model_out is accepted when the owner's name is not needed. A null method matches no row, so the
// walk runs to the end and gives null.
template <typename Row>
const Row *match_any(char *model_out, int size, const char *method,
                     const Row *(*of)(const obj_model_head_t *, const char *)) {
  for (obj_model_head_t *head = obj_registry_first(); head != nullptr; head = obj_registry_next(head)) {
    if (const Row *row = of(head, method)) {
      if (model_out != nullptr) {
        obj_copy_text(model_out, head->name, size);
      }
      return row;
    }
  }
  return nullptr;
}

}  // namespace

const obj_model_server_t *obj_model_match_server(const char *model, const char *method) {
  return match_in(model, method, server_of);
}

const obj_model_request_t *obj_model_match_request(const char *model, const char *method) {
  return match_in(model, method, request_of);
}

const obj_model_notify_t *obj_model_match_notify(const char *model, const char *method) {
  return match_in(model, method, notify_of);
}

const obj_model_subscription_t *obj_model_match_subscrption(const char *model, const char *method) {
  return match_in(model, method, subscription_of);
}

const obj_model_server_t *obj_model_match_server_trave(char *model_out, int size, const char *method) {
  return match_any(model_out, size, method, server_of);
}

const obj_model_request_t *obj_model_match_request_trave(char *model_out, int size, const char *method) {
  return match_any(model_out, size, method, request_of);
}

const obj_model_subscription_t *obj_model_match_subscrption_trave(char *model_out, int size, const char *method) {
  return match_any(model_out, size, method, subscription_of);
}

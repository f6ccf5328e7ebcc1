// Device store: one JSON document per program and model, cached in memory.
#include "device_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <deque>

#include <cjson/cJSON.h>

#include "morbex_log.h"
#include "obj_model.h"
#include "obj_model_property.h"
#include "obj_text.h"
#include "store_file.h"
#include "task_loop.h"

namespace {

struct json_deleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// What is known of one model's document: the devices array as on disk (or as it will
// be once written) and the text last written or read, to skip equal rewrites.
struct model_doc_t {
  std::string model;
  json_ptr devices;
  std::string stored;
  bool dirty = false;  // devices holds changes not yet written
};

std::recursive_mutex store_lock;  // a load's store callback re-enters add/del
std::deque<model_doc_t> docs;     // stable addresses while callers hold one
std::string program_name;
bool commit_armed = false;  // the commit timer is (being) added

bool model_name_ok(const char *model) {
  return model != nullptr && model[0] != '\0' && model[0] != '.' && std::strchr(model, '/') == nullptr &&
         std::strlen(model) < 200;
}

std::string program_dir() {
  const char *env = std::getenv("HUB_STATE_DIR");
  std::string dir = env != nullptr && env[0] != '\0' ? env : ZK_STATE_DIR_DEFAULT;
  std::string prog = program_name.empty() ? program_invocation_short_name : program_name;
  if (prog.empty() || prog[0] == '.' || prog.find('/') != std::string::npos) {
    prog = "program";
  }
  return dir + "/" + prog;
}

std::string doc_path(const std::string &model) { return program_dir() + "/" + model + ".json"; }

bool entry_ok(const cJSON *e) {
  const cJSON *id = cJSON_GetObjectItemCaseSensitive(e, "subDeviceId");
  const cJSON *other = cJSON_GetObjectItemCaseSensitive(e, "another_subDeviceId");
  const cJSON *props = cJSON_GetObjectItemCaseSensitive(e, "properties");
  return cJSON_IsObject(e) && cJSON_IsString(id) && id->valuestring[0] != '\0' &&
         std::strlen(id->valuestring) < OBJ_ID_LEN && (other == nullptr || cJSON_IsString(other)) &&
         (props == nullptr || cJSON_IsObject(props));
}

// True when the document is out of the way (renamed), so a commit cannot overwrite it.
bool set_aside(const std::string &path, const char *why) {
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".damaged-%lld", static_cast<long long>(std::time(nullptr)));
  const std::string aside = path + suffix;
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    morbex_print(1, "\n%s---%d--- store %s is damaged (%s) and cannot be set aside: %s", __func__, __LINE__,
                 path.c_str(), why, std::strerror(errno));
    return false;
  }
  morbex_print(1, "\n%s---%d--- store %s is damaged (%s), kept as %s", __func__, __LINE__, path.c_str(), why,
               aside.c_str());
  return true;
}

// Reads a document into an array of valid entries; sets a damaged document aside.
// Null when a document that cannot be read cannot be set aside either: that model
// is then not written at all, as writing it would lose the devices it may hold.
json_ptr read_doc(const std::string &model, std::string &stored, bool &rewrite) {
  const std::string path = doc_path(model);
  std::string text;
  json_ptr devices(cJSON_CreateArray());
  const int got = store_read_file(path, text);
  if (got == 1) {
    return devices;  // no document yet
  }
  if (got != 0) {  // an I/O or permission error (logged), not an absent file
    if (!set_aside(path, "unreadable")) {
      morbex_print(1, "\n%s---%d--- store %s left as it is: model %s is not stored", __func__, __LINE__, path.c_str(),
                   model.c_str());
      return nullptr;
    }
    return devices;
  }
  json_ptr root(cJSON_Parse(text.c_str()));
  if (root == nullptr) {
    return set_aside(path, "not JSON") ? std::move(devices) : nullptr;
  }
  const cJSON *name = cJSON_GetObjectItemCaseSensitive(root.get(), "model");
  cJSON *list = cJSON_GetObjectItemCaseSensitive(root.get(), "devices");
  if (!cJSON_IsString(name) || model != name->valuestring || !cJSON_IsArray(list)) {
    return set_aside(path, "not a device document of this model") ? std::move(devices) : nullptr;
  }
  bool damaged = false;
  for (cJSON *e = list->child; e != nullptr; e = e->next) {
    if (entry_ok(e)) {
      cJSON_AddItemToArray(devices.get(), cJSON_Duplicate(e, 1));
    } else {
      damaged = true;
    }
  }
  if (damaged) {
    if (!set_aside(path, "entries without a valid subDeviceId")) {
      return nullptr;
    }
    rewrite = true;  // the valid entries go back to disk at once
  } else {
    stored = text;
  }
  return devices;
}

int commit(model_doc_t &d);

model_doc_t *doc_of(const char *model) {
  if (!model_name_ok(model)) {
    morbex_print(1, "\n%s---%d--- model name \"%.60s\" cannot name a store document", __func__, __LINE__,
                 model != nullptr ? model : "(null)");
    return nullptr;
  }
  for (model_doc_t &d : docs) {
    if (d.model == model) {
      return &d;
    }
  }
  model_doc_t d;
  d.model = model;
  bool rewrite = false;
  d.devices = read_doc(d.model, d.stored, rewrite);
  if (d.devices == nullptr) {
    return nullptr;
  }
  docs.push_back(std::move(d));
  if (rewrite) {
    commit(docs.back());
  }
  return &docs.back();
}

cJSON *find_entry(cJSON *devices, const char *deviceId, int *index) {
  int i = 0;
  for (cJSON *e = devices->child; e != nullptr; e = e->next, ++i) {
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(e, "subDeviceId");
    if (cJSON_IsString(id) && std::strncmp(id->valuestring, deviceId, OBJ_ID_LEN) == 0) {
      *index = i;
      return e;
    }
  }
  return nullptr;
}

int commit(model_doc_t &d) {
  json_ptr root(cJSON_CreateObject());
  if (root == nullptr || cJSON_AddStringToObject(root.get(), "model", d.model.c_str()) == nullptr) {
    return -1;
  }
  // The array stays ours: it is lent to the root for printing only.
  cJSON_AddItemReferenceToObject(root.get(), "devices", d.devices.get());
  char *printed = cJSON_Print(root.get());
  if (printed == nullptr) {
    return -1;
  }
  std::string text(printed);
  cJSON_free(printed);
  text += '\n';
  if (text == d.stored) {
    d.dirty = false;
    return 0;
  }
  // The folder is made once per path; erase and a changed HUB_STATE_DIR make it again.
  static std::string made_dir;
  const std::string dir = program_dir();
  if (dir != made_dir) {
    if (store_make_dirs(dir) != 0) {
      return -1;
    }
    made_dir = dir;
  }
  if (store_write_atomic(doc_path(d.model), text) != 0) {
    // Perhaps the folder went away under us: make it again and retry once.
    made_dir.clear();
    if (store_make_dirs(dir) != 0 || store_write_atomic(doc_path(d.model), text) != 0) {
      return -1;
    }
    made_dir = dir;
  }
  d.stored = std::move(text);
  d.dirty = false;
  return 0;
}

// Under store_lock.
int flush_locked() {
  int ret = 0;
  for (model_doc_t &d : docs) {
    if (d.dirty && commit(d) != 0) {
      ret = -1;
    }
  }
  return ret;
}

void arm_commit();

// Expiry writes the held changes; so does a deletion (factory state, which then
// erases the store anyway), so no change is ever left without a timer to write it.
// A write that failed (logged) is tried again one delay later.
int commit_tick(int event, void * /*context*/) {
  bool failed = false;
  {
    std::lock_guard<std::recursive_mutex> g(store_lock);
    commit_armed = false;
    failed = flush_locked() != 0;
  }
  if (failed && event == ZK_TIMER_EXPIRED) {
    arm_commit();
  }
  return 0;
}

// Arms the commit timer outside store_lock: adding a timer may wait for a running
// expiry callback, which itself takes store_lock.
void arm_commit() {
  {
    std::lock_guard<std::recursive_mutex> g(store_lock);
    if (commit_armed) {
      return;
    }
    commit_armed = true;
  }
  if (zonekeeper_task_add_timer(ZK_STORE_COMMIT_TIMER, ZK_STORE_COMMIT_DELAY_MS, 0, nullptr, commit_tick, nullptr) ==
      0) {
    // No timer to be had (full table): write now rather than hold a change unowned.
    std::lock_guard<std::recursive_mutex> g(store_lock);
    commit_armed = false;
    flush_locked();
  }
}

cJSON *make_entry(const obj_model_head_t *head, const device_node_t *node) {
  json_ptr e(cJSON_CreateObject());
  char id[OBJ_ID_LEN];
  char other[OBJ_ID_LEN];
  obj_copy_text(id, node->subDeviceId, OBJ_ID_LEN);
  obj_copy_text(other, node->another_subDeviceId, OBJ_ID_LEN);
  cJSON *props = cJSON_CreateObject();
  if (e == nullptr || props == nullptr || cJSON_AddStringToObject(e.get(), "subDeviceId", id) == nullptr ||
      cJSON_AddStringToObject(e.get(), "another_subDeviceId", other) == nullptr) {
    cJSON_Delete(props);
    return nullptr;
  }
  cJSON_AddItemToObject(e.get(), "properties", props);
  obj_model_gen_device_all_property(head, node, props);
  return e.release();
}

}  // namespace

int zonekeeper_uci_load_device(obj_model_head_t *head, zonekeeper_store_fn store) {
  if (head == nullptr || store == nullptr) {
    morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "null param");
    return -1;
  }
  json_ptr snapshot;
  {
    std::lock_guard<std::recursive_mutex> g(store_lock);
    model_doc_t *d = doc_of(head->name);
    if (d == nullptr) {
      return 0;
    }
    snapshot.reset(cJSON_Duplicate(d->devices.get(), 1));
  }
  int count = 0;
  for (const cJSON *e = snapshot != nullptr ? snapshot->child : nullptr; e != nullptr; e = e->next) {
    device_node_t *node = obj_model_gen_node_of(head);
    if (node == nullptr) {
      continue;
    }
    const cJSON *other = cJSON_GetObjectItemCaseSensitive(e, "another_subDeviceId");
    obj_copy_text(node->subDeviceId, cJSON_GetObjectItemCaseSensitive(e, "subDeviceId")->valuestring, OBJ_ID_LEN);
    obj_copy_text(node->another_subDeviceId, cJSON_IsString(other) ? other->valuestring : "", OBJ_ID_LEN);
    obj_model_parse_property_of(head, cJSON_GetObjectItemCaseSensitive(e, "properties"), node);
    store(head->name, node);
    obj_model_free_node(node);
    ++count;
  }
  return count;
}

int zonekeeper_uci_add_device(obj_model_head_t *head, const device_node_t *node) {
  if (head == nullptr || node == nullptr || node->subDeviceId[0] == '\0' || node->priv == nullptr) {
    morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "null param");
    return -1;
  }
  std::lock_guard<std::recursive_mutex> g(store_lock);
  model_doc_t *d = doc_of(head->name);
  cJSON *entry = d != nullptr ? make_entry(head, node) : nullptr;
  if (entry == nullptr) {
    return -1;
  }
  int index = 0;
  if (find_entry(d->devices.get(), node->subDeviceId, &index) != nullptr) {
    cJSON_ReplaceItemInArray(d->devices.get(), index, entry);
  } else {
    cJSON_AddItemToArray(d->devices.get(), entry);
  }
  return commit(*d);
}

int zonekeeper_uci_update_device(obj_model_head_t *head, const device_node_t *node) {
  if (head == nullptr || node == nullptr || node->subDeviceId[0] == '\0' || node->priv == nullptr) {
    morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "null param");
    return -1;
  }
  {
    std::lock_guard<std::recursive_mutex> g(store_lock);
    model_doc_t *d = doc_of(head->name);
    json_ptr entry(d != nullptr ? make_entry(head, node) : nullptr);
    if (entry == nullptr) {
      return -1;
    }
    int index = 0;
    const cJSON *old = find_entry(d->devices.get(), node->subDeviceId, &index);
    if (old == nullptr) {
      cJSON_AddItemToArray(d->devices.get(), entry.release());
      return commit(*d);  // a new device is never held back
    }
    if (cJSON_Compare(old, entry.get(), true)) {
      return 0;
    }
    cJSON_ReplaceItemInArray(d->devices.get(), index, entry.release());
    d->dirty = true;
  }
  arm_commit();
  return 0;
}

int zonekeeper_uci_flush() {
  std::lock_guard<std::recursive_mutex> g(store_lock);
  return flush_locked();
}

int zonekeeper_uci_del_device(obj_model_head_t *head, const char *deviceId) {
  if (head == nullptr || deviceId == nullptr) {
    morbex_print(1, "\n%s---%d--- %s", __func__, __LINE__, "null param");
    return -1;
  }
  std::lock_guard<std::recursive_mutex> g(store_lock);
  model_doc_t *d = doc_of(head->name);
  if (d == nullptr) {
    return -1;
  }
  int index = 0;
  if (find_entry(d->devices.get(), deviceId, &index) != nullptr) {
    cJSON_DeleteItemFromArray(d->devices.get(), index);
  }
  return commit(*d);
}

void zonekeeper_uci_erase() {
  std::lock_guard<std::recursive_mutex> g(store_lock);
  store_clear_dir(program_dir());
  for (model_doc_t &d : docs) {
    d.devices.reset(cJSON_CreateArray());
    d.stored.clear();
    d.dirty = false;
  }
}

void zonekeeper_uci_forget() {
  std::lock_guard<std::recursive_mutex> g(store_lock);
  flush_locked();
  docs.clear();
}

void zonekeeper_uci_set_program(const char *name) {
  std::lock_guard<std::recursive_mutex> g(store_lock);
  flush_locked();
  program_name = name != nullptr ? name : "";
  docs.clear();
}

const char *zonekeeper_uci_path(const char *model, char *buf, int size) {
  if (buf == nullptr || size <= 0) {
    return "";
  }
  buf[0] = '\0';
  if (model_name_ok(model)) {
    std::lock_guard<std::recursive_mutex> g(store_lock);
    obj_copy_text(buf, doc_path(model).c_str(), size);
  }
  return buf;
}

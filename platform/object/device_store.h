// Device store: the persisted devices of each model, one JSON document per program
// and model, "$HUB_STATE_DIR/<program>/<model>.json" (HUB_STATE_DIR defaults to
// /var/lib/hub, the program is the process's short name). Each device is kept as its
// ids and its properties by name, so a person can read and edit the file:
//   {"model": "...", "devices": [{"subDeviceId": "...", "another_subDeviceId": "...",
//                                 "properties": {"name": value, ...}}, ...]}
// Files are the owner's only (0600, folders 0700): they hold account and Wi-Fi details.
// A change is written to "<model>.json.tmp", flushed to the medium and renamed over the
// document, so a crash at any moment leaves either the old or the new document. A write
// whose text equals what is stored is skipped (flash wear). A document that does not
// parse or is not of this form is renamed to "<model>.json.damaged-<epoch seconds>",
// logged, and what could be read of it is kept (nothing if it did not parse).
// Readings that change on every report go through zonekeeper_uci_update_device: the
// change is kept in memory and the document written once, ZK_STORE_COMMIT_DELAY_MS
// (hub time) after the first held change, by a task timer; zonekeeper_uci_flush
// writes it at once (exit, reboot). Adding or removing a device is always written at once.
// Safe from any thread; the store callback of a load may itself add and delete.
#pragma once

#include "device_table.h"
#include "obj_model_decl.h"

// store(model name, node) for each stored device of head, in stored order: the node is
// a blank node of the model with the stored ids and properties; it is released after
// the call (the callback copies what it keeps, e.g. with zonekeeper_add_device).
// Returns the number of devices handed over, -1 on a null argument.
int zonekeeper_uci_load_device(obj_model_head_t *head, zonekeeper_store_fn store);
// Persists node (all its properties) under its subDeviceId, replacing a stored device
// of the same id in place. 0 when stored (or already stored as is), -1 otherwise.
int zonekeeper_uci_add_device(obj_model_head_t *head, const device_node_t *node);
// As zonekeeper_uci_add_device for a device already stored, but the write may be held
// back up to ZK_STORE_COMMIT_DELAY_MS together with the other held changes (one write
// per model for a burst of reports). A device not yet stored is written at once, so a
// crash never loses a device; a node equal to the stored one writes nothing.
// 0 when stored or held, -1 otherwise.
int zonekeeper_uci_update_device(obj_model_head_t *head, const device_node_t *node);
// Writes every held-back change now. 0 when nothing is left unwritten.
int zonekeeper_uci_flush();
// Removes the stored device. 0 when it is not stored any more, -1 when the write failed.
int zonekeeper_uci_del_device(obj_model_head_t *head, const char *deviceId);

// Factory state of the store: every document of this program is removed.
void zonekeeper_uci_erase();
// Forgets what was read (held changes are written first; the files stay); HUB_STATE_DIR is read again at next use.
void zonekeeper_uci_forget();
// Program part of the path; defaults to the process's short name.
void zonekeeper_uci_set_program(const char *name);
// Path of head's document (for tools and tests); empty when it cannot be formed.
const char *zonekeeper_uci_path(const char *model, char *buf, int size);

inline constexpr const char *ZK_STATE_DIR_DEFAULT = "/var/lib/hub";
// Longest time a held change waits for its write (hub time, divided by HUB_TIME_SCALE).
// Only readings are held: every sensor sends them again each minute and stored sensors
// come up offline until they report, so a crash that loses the last 10 s of readings
// loses nothing the next report does not bring back. 10 s keeps the sensors' document
// to at most 360 writes an hour, whatever the number of sensors.
inline constexpr int ZK_STORE_COMMIT_DELAY_MS = 10000;
// Name of the task timer that writes the held changes.
inline constexpr const char *ZK_STORE_COMMIT_TIMER = "store commit";

// Helpers of the bus tests: what the library's callbacks delivered, child
// processes that are bus members, standard error capture and mosquitto_pub.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "iot_msgq.h"

inline constexpr int WAIT_MS = 10000;

// A delivered record, kept by value.
struct got_record_t {
  int32_t dest;
  int32_t src;
  int32_t reserved;
  int32_t length;
  int32_t kind;
  std::string data;  // the record's first `length` data bytes
};

// Callbacks for iot_msgq_init / iot_original_msgq_init that keep what arrives.
void collect_text(const char *text);
void collect_record(const iot_msgq_record_t *record);
void collect_reset();
// Wait for at least count deliveries (or WAIT_MS), then return all so far.
std::vector<std::string> collected_texts(size_t count);
std::vector<got_record_t> collected_records(size_t count);

// A bus member in a child process: joins text queue `id` and reports each text
// it receives over a pipe. Fork it while this process runs no other thread: no
// bus channel or probe open (a child must not inherit live channels, and forking
// a threaded process fails under qemu-user).
struct child_member_t {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;             // bytes read but not yet a whole line
  std::vector<std::string> early;  // texts that arrived before it reported joined
};
// Start it and wait until its subscriptions are in place. true when it joined.
bool child_member_start(child_member_t *c, int id);
// Read texts until count have arrived (or WAIT_MS).
std::vector<std::string> child_member_texts(child_member_t *c, size_t count);
void child_member_kill(child_member_t *c);

// Run fn with standard error redirected and return what was written meanwhile
// (from any thread).
int capture_stderr_begin();
std::string capture_stderr_end(int token);
template <typename Fn>
std::string capture_stderr(Fn fn) {
  int token = capture_stderr_begin();
  fn();
  return capture_stderr_end(token);
}

// Publish a payload with the real mosquitto_pub client (QoS 1) to the broker at
// HUB_BUS_URL, retained when asked. Its exit status.
int mosquitto_pub(const std::string &topic, const std::string &payload, bool retain = false);

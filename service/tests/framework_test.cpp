// Service framework on a running task: local requests with their time-outs, local
// notifications, the outgoing hooks and the receive path. Runs with HUB_TIME_SCALE=100,
// so a request's one-second time-out passes in 10 ms.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "device_store.h"
#include "device_table.h"
#include "morbex_log.h"
#include "obj_model.h"
#include "service_hooks.h"
#include "service_model.h"
#include "service_msg.h"
#include "service_notify.h"
#include "service_request.h"
#include "service_runtime.h"
#include "task_test_util.h"

namespace {

using namespace task_test;

// A null pointer and a JSON null both come out as "null", so the two look alike in an expected
// event line. The text is copied into a string first, because cJSON allocated it and it has to go
// back through cJSON_free.
std::string print(const cJSON *j) {
  if (j == nullptr) {
    return "null";
  }
  char *t = cJSON_PrintUnformatted(j);
  std::string s = t;
  cJSON_free(t);
  return s;
}

// This copy is shallow. The text arrays stay readable after the request has ended, but data and
// result still point at trees that belong to others, so a test may compare these pointers and must
// not follow them. notify_entry overwrites the copy as well.
service_msg_t last_record;  // copy of the record the last event 1 saw

// Request entry: logs "<method> <event> <data>"; returns refuse_with on event 1.
int request_entry(device_node_t *node, int event, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  std::string e = std::string(node != nullptr ? node->subDeviceId : "no-node") + " " + std::to_string(event);
  // Events 5 and 6 come without a record, so their line stops after the number, as in "hub-0001
  // 5".
  if (record != nullptr) {
    e += std::string(" ") + record->service + " data=" + print(record->data) + " result=" + print(record->result);
  }
  // The qualified name is needed, since the local variable record hides the function of the same
  // name.
  task_test::record(e);
  if (event == SERVICE_EVENT_EXECUTE && record != nullptr) {
    last_record = *record;
    // The refusal comes after the event has been logged, so a refused request still shows up in
    // events.
    if (std::strcmp(record->service, "reqRefused") == 0) {
      return -1;
    }
  }
  return 0;
}

// The return value 7 turns up again in the notification test, where it shows that the handler's
// own result reaches whoever raised the notification. Both node and arg are used without a null
// check, so the caller has to supply them.
int notify_entry(device_node_t *node, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  last_record = *record;
  task_test::record(std::string("notify ") + node->subDeviceId + " " + record->service + " " + print(record->result));
  return 7;
}

// The number in a row is the time-out in seconds, and 0 means that no timer is started. With the
// time scale of 100, the 1 becomes 10 ms, the 2 becomes 20 ms and the 3600 becomes 36 s. One test
// calls requests[1] by index, so the order of the rows matters.
const std::array<obj_model_request_t, 5> requests = {{
    {"getSensorIdList", request_entry, 1},
    {"getSensorListOfHome", request_entry, 3600},  // outlives any answer step of a test
    {"getSensorBizData", request_entry, 2},
    {"reqNoTimeout", request_entry, 0},
    {"reqRefused", request_entry, 1},
}};
const std::array<obj_model_notify_t, 1> notifies = {{{"syncSubDevice", notify_entry}}};

obj_model_head_t hub_head = {
    .priv_size = 16,
    .name = "hub_ds",
    .notify = notifies.data(),
    .request = requests.data(),
};

// The head holds just the row pointers, so the row counts travel with this call: here 1
// notification and 5 requests. The zeros go with tables that hub_head leaves unset.
void register_hub(obj_list_t *list) {
  service_register_model(list, &hub_head, {0, 0, notifies.size(), requests.size(), 0}, nullptr);
}

// Gives a test a task and a device table that holds one hub, hub-0001. The task is a member, so it
// is built before SetUp and destroyed after TearDown, and is still there while the table is filled
// and emptied.
class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zonekeeper_init_device_table(register_hub), 0);
    device_node_t *n = obj_model_gen_node("hub_ds");
    std::strcpy(n->subDeviceId, "hub-0001");
    zonekeeper_add_device("hub_ds", n);
    // The node is freed straight after it has been added, so p_gw_node has to be fetched from the
    // table and cannot simply be set to n.
    obj_model_free_node(n);
    p_gw_node = zonekeeper_get_first_node("hub_ds");
  }
  void TearDown() override {
    // Cleared before the table is torn down, so the global does not outlast the node it points at.
    p_gw_node = nullptr;
    zonekeeper_deinit_device_table();
  }
  running_task task;

  // The lambda borrows the arguments by reference and tests look at last_record right after the
  // call, so run_on_task has to finish the lambda before it returns. The expected 0 holds for
  // reqRefused too, whose entry returns -1: a refusal is not passed back to the caller.
  static void request(const char *method, const char *data_text) {
    run_on_task([&] {
      cJSON *data = data_text != nullptr ? cJSON_Parse(data_text) : nullptr;
      EXPECT_EQ(morbex_exec_request_callback("hub_ds", "hub-0001", method, data), 0);
      cJSON_Delete(data);  // the record holds its own copy
    });
  }
};

TEST_F(Framework, request_record_is_filled_from_the_hub_node) {
  request("reqNoTimeout", R"({"accountId":"a1"})");
  EXPECT_STREQ(last_record.service, "reqNoTimeout");
  EXPECT_STREQ(last_record.method, "reqNoTimeout");
  EXPECT_STREQ(last_record.deviceModel, "hub_ds");
  EXPECT_STREQ(last_record.subDeviceId, "hub-0001");
  EXPECT_STREQ(last_record.srcModel, "hub_ds");
  EXPECT_STREQ(last_record.srcDeviceId, "hub-0001");
  EXPECT_EQ(last_record.traceId, std::to_string(last_record.timeMs));
  // 1600000000000 ms after 1970 falls in September 2020, so a time counted in seconds or from
  // system start would fail here.
  EXPECT_GT(last_record.timeMs, 1600000000000LL);
  EXPECT_EQ(last_record.result, nullptr);
}

TEST_F(Framework, an_answer_before_the_time_out_ends_with_events_2_and_5) {
  request("getSensorListOfHome", R"({"accountId":"a1"})");
  const service_timer_name_t name = service_timer_name("hub_ds", "hub-0001", "getSensorListOfHome");
  EXPECT_STREQ(name.text, "hub_ds/hub-0001/getSensorListOfHome");
  // What the dispatcher's tracking step does with an answer.
  run_on_task([&] {
    // The timer's context is the request record itself, so looking up the timer by name is how an
    // answer gets to its request.
    auto *pending = static_cast<service_msg_t *>(zonekeeper_task_find_timer(name.text));
    ASSERT_NE(pending, nullptr);
    cJSON *answer = cJSON_Parse(R"({"deviceIdList":["s1"]})");
    // The record just borrows the answer, which the test deletes at the end, after the timer and
    // its record have gone.
    pending->result = answer;
    device_node_t *node = zonekeeper_get_first_node("hub_ds");
    requests[1].handler(node, SERVICE_EVENT_ANSWER, pending);
    EXPECT_EQ(zonekeeper_task_del_timer(name.text), 0);  // releases the record, no event
    // Event 5 comes after the deletion and without a record, because deleting the timer has just
    // released it.
    requests[1].handler(node, SERVICE_EVENT_DONE_ANSWER, nullptr);
    cJSON_Delete(answer);
  });
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(hub-0001 1 getSensorListOfHome data={"accountId":"a1"} result=null)",
                        R"(hub-0001 2 getSensorListOfHome data={"accountId":"a1"} result={"deviceIdList":["s1"]})",
                        "hub-0001 5",
                    }));
}

TEST_F(Framework, a_time_out_gives_event_3_with_the_record_then_6_without) {
  request("getSensorIdList", nullptr);
  ASSERT_TRUE(wait_for([](const auto &ev) { return ev.size() >= 3; }));
  run_on_task([] { EXPECT_EQ(zonekeeper_task_find_timer("hub_ds/hub-0001/getSensorIdList"), nullptr); });
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "hub-0001 1 getSensorIdList data=null result=null",
                        "hub-0001 3 getSensorIdList data=null result=null",
                        "hub-0001 6",
                    }));
}

TEST_F(Framework, the_time_out_after_a_refused_answer_does_not_hand_on_the_freed_answer) {
  run_on_task([] {  // one task turn: the time-out cannot come before the answer
    EXPECT_EQ(morbex_exec_request_callback("hub_ds", "hub-0001", "getSensorIdList", nullptr), 0);
    // A tracking step whose entry refused the answer: the timer stays, the tree goes.
    auto *pending = static_cast<service_msg_t *>(zonekeeper_task_find_timer("hub_ds/hub-0001/getSensorIdList"));
    ASSERT_NE(pending, nullptr);
    cJSON *answer = cJSON_Parse(R"({"deviceIdList":[]})");
    // From the next line on, the pending record points at a freed tree. The expected event 3 has
    // result=null, so the time-out must clear the field before it calls the entry, which would
    // otherwise print freed memory.
    pending->result = answer;
    cJSON_Delete(answer);
  });
  ASSERT_TRUE(wait_for([](const auto &ev) { return count(ev, "hub-0001 6") == 1; }));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "hub-0001 1 getSensorIdList data=null result=null",
                        "hub-0001 3 getSensorIdList data=null result=null",
                        "hub-0001 6",
                    }));
}

TEST_F(Framework, a_second_identical_request_cancels_the_first) {
  run_on_task([] {  // both on one task turn: the first cannot time out in between
    cJSON *one = cJSON_Parse(R"({"n":1})");
    cJSON *two = cJSON_Parse(R"({"n":2})");
    morbex_exec_request_callback("hub_ds", "hub-0001", "getSensorBizData", one);
    morbex_exec_request_callback("hub_ds", "hub-0001", "getSensorBizData", two);
    cJSON_Delete(one);
    cJSON_Delete(two);
  });
  // The single event 6 belongs to the second request. The expected list has no event 3 for
  // {"n":1}: the first record goes without its entry being told.
  ASSERT_TRUE(wait_for([](const auto &ev) { return count(ev, "hub-0001 6") == 1; }));
  request("reqNoTimeout", nullptr);  // a fence: anything still pending would have run by now
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(hub-0001 1 getSensorBizData data={"n":1} result=null)",
                        R"(hub-0001 1 getSensorBizData data={"n":2} result=null)",
                        R"(hub-0001 3 getSensorBizData data={"n":2} result=null)",
                        "hub-0001 6",
                        "hub-0001 1 reqNoTimeout data=null result=null",
                    }));
}

TEST_F(Framework, no_timer_without_a_send_or_a_time_out) {
  request("reqRefused", nullptr);
  request("reqNoTimeout", nullptr);
  run_on_task([] {
    // reqRefused has a time-out of one second but its entry returned -1; reqNoTimeout was sent but
    // has a time-out of 0. Either condition alone leaves no timer.
    EXPECT_EQ(zonekeeper_task_find_timer("hub_ds/hub-0001/reqRefused"), nullptr);
    EXPECT_EQ(zonekeeper_task_find_timer("hub_ds/hub-0001/reqNoTimeout"), nullptr);
  });
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(Framework, a_request_without_entry_or_device_is_dropped) {
  run_on_task([] {
    // An unknown method or device is no error for a local request: the call returns 0 and runs no
    // entry. A null model, in contrast, gives SERVICE_ERR_PARAM.
    EXPECT_EQ(morbex_exec_request_callback("hub_ds", "hub-0001", "unknownMethod", nullptr), 0);
    EXPECT_EQ(morbex_exec_request_callback("hub_ds", "no-such-hub", "getSensorIdList", nullptr), 0);
    EXPECT_EQ(morbex_exec_request_callback(nullptr, "hub-0001", "getSensorIdList", nullptr), SERVICE_ERR_PARAM);
    EXPECT_EQ(morbex_request_pre_time_out_half(ZK_TIMER_EXPIRED, nullptr), SERVICE_ERR_PARAM);
  });
  EXPECT_TRUE(events.empty());
}

TEST_F(Framework, a_request_after_a_factory_reset_has_no_stale_source) {
  run_on_task([] {
    zonekeeper_factory();  // frees the hub node that p_gw_node still points at
    EXPECT_EQ(service_gw_node(), nullptr);
    service_msg_t record{};
    service_msg_stamp_local(&record);
    EXPECT_STREQ(record.srcModel, "");
    EXPECT_EQ(morbex_exec_request_callback("hub_ds", "hub-0001", "getSensorIdList", nullptr), 0);
  });
  EXPECT_TRUE(events.empty()) << "no device, no request";
}

TEST_F(Framework, the_hub_is_held_by_its_id_across_a_factory_reset) {
  run_on_task([] {
    ASSERT_EQ(service_gw_node(), p_gw_node);
    zonekeeper_factory();
    // Another device may now sit where the hub node was: it must not pass for the hub.
    device_node_t *n = obj_model_gen_node("hub_ds");
    std::strcpy(n->subDeviceId, "other-0002");
    zonekeeper_add_device("hub_ds", n);
    EXPECT_EQ(service_gw_node(), nullptr);
    // The same n is added again, now under the hub's id. From here service_gw_node finds the hub
    // by that id and also moves p_gw_node to the new node.
    std::strcpy(n->subDeviceId, "hub-0001");
    zonekeeper_add_device("hub_ds", n);
    obj_model_free_node(n);
    device_node_t *hub = service_gw_node();
    ASSERT_NE(hub, nullptr);
    EXPECT_STREQ(hub->subDeviceId, "hub-0001");
    EXPECT_EQ(hub, zonekeeper_find_device_safe("hub_ds", "hub-0001"));
    EXPECT_EQ(p_gw_node, hub);
  });
}

TEST_F(Framework, a_notification_reaches_the_device_handler_with_the_payload) {
  cJSON *payload = cJSON_Parse(R"({"connectionStatus":"offline"})");
  EXPECT_EQ(morbex_exec_notify_callback("hub_ds", "hub-0001", "syncSubDevice", payload), 7);
  EXPECT_EQ(last_record.result, payload) << "the payload is lent, not copied";
  EXPECT_STREQ(last_record.srcModel, "hub_ds");
  // A notification carries its payload in result and leaves data null, while a request carries its
  // input in data.
  EXPECT_EQ(last_record.data, nullptr);
  EXPECT_EQ(events.back(), R"(notify hub-0001 syncSubDevice {"connectionStatus":"offline"})");
  // An unknown device or entry gives SERVICE_ERR_OTHER here, whereas a local request with the same
  // mistake returns 0.
  EXPECT_EQ(morbex_exec_notify_callback("hub_ds", "absent", "syncSubDevice", payload), SERVICE_ERR_OTHER);
  EXPECT_EQ(morbex_exec_notify_callback("hub_ds", "hub-0001", "noSuchNotify", payload), SERVICE_ERR_OTHER);
  EXPECT_EQ(events.size(), 1u) << "no handler ran for the missing device or entry";
  cJSON_Delete(payload);
}

std::vector<std::string> sent;
int capture(const char *text, int length) {
  sent.push_back(std::string(text) + "|" + std::to_string(length));
  return 0;
}

TEST_F(Framework, hooks_send_the_unformatted_text_and_keep_the_tree) {
  sent.clear();
  cJSON *tree = cJSON_Parse(R"({ "method" : "reportSubdevData", "data" : { "a" : 1 } })");
  EXPECT_EQ(send_ack_msg(tree), -1) << "no hook yet";
  set_ack_report_hooks(capture, capture);
  set_zbnet_hook(capture);
  EXPECT_EQ(send_ack_msg(tree), 0);
  EXPECT_EQ(send_report_msg(tree), 0);
  EXPECT_EQ(send_zbnet_msg(tree), 0);
  EXPECT_EQ(send_report_msg(nullptr), -1);
  const std::string text = R"({"method":"reportSubdevData","data":{"a":1}})";
  // The text has 44 characters. The ack and report hooks are given exactly that length, the zbnet
  // hook one more, 45.
  EXPECT_EQ(sent, (std::vector<std::string>{text + "|44", text + "|44", text + "|45"}));
  EXPECT_EQ(print(tree), text) << "the caller's tree is untouched";
  // The hooks are global, so they are taken out again; a later run of this test expects -1 while
  // none is set.
  set_ack_report_hooks(nullptr, nullptr);
  set_zbnet_hook(nullptr);
  cJSON_Delete(tree);
}

// The test's dispatcher: texts that are not JSON are "not disposed".
int test_dispatch(const char *text, int length) {
  task_test::record("dispatch " + std::to_string(length) + " " + text);
  return text[0] == '{' ? 0 : -1;
}

TEST_F(Framework, a_bus_text_is_dispatched_on_the_task_thread) {
  const service_desc_t desc{.dispatch = test_dispatch};
  // desc lives on this test's stack, so service_use(nullptr) has to take it back before the test
  // returns.
  service_use(&desc);
  zonekeeper_task_init(on_task_message, 1);
  on_bus_message("{\"method\":\"x\"}");
  on_bus_message("not json");
  ASSERT_TRUE(wait_for([](const auto &ev) { return ev.size() >= 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"dispatch 14 {\"method\":\"x\"}", "dispatch 8 not json"}));
  zonekeeper_task_init(handler, 1);
  service_use(nullptr);
}

// The failure line carries the caller's own line number by default (the fuzz build's
// clang has no std::source_location, so the default must not need it).
TEST(ServiceLog, failure_line_names_the_calling_line) {
  testing::internal::CaptureStderr();
  // The call must stay on the very next line, or the + 1 no longer names it.
  const int line = __LINE__ + 1;
  service_log_fail("probe_fn", SERVICE_LOG_NULL_PARAM);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("probe_fn---" + std::to_string(line) + "--- null param"), std::string::npos) << out;
}

// What fn writes to standard error (the log), read back from a temporary file.
std::string logged_by(const std::function<void()> &fn) {
  char path[] = "/tmp/svclog.XXXXXX";
  const int fd = mkstemp(path);
  // A duplicate of the real standard error is kept, because dup2 closes the original descriptor
  // when it puts the file in its place.
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  // Writing through standard error moved the offset that fd shares with it to the end of the file,
  // so reading without this step would return nothing.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  unlink(path);
  return out;
}

// The part of a log line after its time stamp.
std::string without_time(const std::string &line) { return line.substr(std::min(line.size(), size_t{24})); }

// The line of out that holds text, with its end of line.
std::string line_with(const std::string &out, const std::string &text) {
  const size_t at = out.find(text);
  if (at == std::string::npos) {
    return "";
  }
  // Without a line break before the match, the match is in the first line and the start falls back
  // to 0.
  const size_t start = out.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return out.substr(from, out.find('\n', at) + 1 - from);
}

}  // namespace

// A text longer than a log line gives the same cut line as formatting all of it.
TEST(BusSendLog, a_long_text_logs_the_line_formatting_it_whole_gives) {
  morbex_print_init("zonekeeper", 6);
  for (const size_t size : {size_t{10}, size_t{2030}, size_t{2048}, size_t{6715}}) {
    const std::string text(size, 'x');
    // The length is passed as 0 for texts of 10 to 6715 characters, and the logged line must still
    // match the one for the whole text.
    const std::string ack = logged_by([&] { service_bus_send_ack(text.c_str(), 0); });
    const std::string whole = logged_by([&] { morbex_print(6, "ack body:\r\n %s ", text.c_str()); });
    EXPECT_EQ(without_time(line_with(ack, "ack body:")), without_time(whole)) << size;
    const std::string report = logged_by([&] { service_bus_send_report(text.c_str(), 0); });
    const std::string whole_report = logged_by([&] { morbex_print(6, "report body: \r\n %s", text.c_str()); });
    EXPECT_EQ(without_time(line_with(report, "report body:")), without_time(whole_report)) << size;
    const std::string zb = logged_by([&] { service_bus_send_zbnet(text.c_str(), 0); });
    const std::string whole_zb = logged_by([&] { morbex_print(6, "send body: \r\n %s", text.c_str()); });
    EXPECT_EQ(without_time(line_with(zb, "send body:")), without_time(whole_zb)) << size;
  }
}

// The two dispatchers: which step sees a message, the records handlers get, the
// error acknowledgements, the busy rule and the time-out reply, answers to requests.
#include "sv.h"
#include "zk_fixture.h"

namespace {

using namespace zk_test;

// A model of the test's own with a server that has a time-out, which none of
// zonekeeper's servers has: the busy rule and the time-out reply run through it.
std::vector<std::string> slow_events;
// Writes down event, device and trace id, with "-" for a missing device or record, as in "1 slow-1
// one". In the tests below event 1 is an arriving message and event 3 a time-out.
int slow_handler(device_node_t *node, int event, void *arg) {
  auto *record = static_cast<service_msg_t *>(arg);
  slow_events.push_back(std::to_string(event) + " " + (node != nullptr ? node->subDeviceId : "-") + " " +
                        (record != nullptr ? record->traceId : "-"));
  return 0;
}
// The code -7 is this handler's own, so finding it in an acknowledgement shows where it came from.
int failing_handler(device_node_t *, int, void *) { return -7; }

// slowOp has a time-out of 1 and no acknowledge flag; failOp has no time-out but has the flag.
// Each test below needs one of the two properties without the other.
constexpr std::array<obj_model_server_t, 2> slow_servers = {{
    {"slowOp", slow_handler, 1, 0},
    {"failOp", failing_handler, 0, 1},
}};
// failOp is a server and a subscription at once, so one message can show whether a failing server
// keeps the subscription from seeing it.
constexpr std::array<obj_model_subscription_t, 1> slow_subs = {{{"failOp", slow_handler}}};
// Points into the two arrays above. They have static storage, so they stay valid for as long as
// the model is registered.
obj_model_head_t slow_head = {
    .priv_size = 8,
    .name = "zk_test_slow",
    .server = slow_servers.data(),
    .subscription = slow_subs.data(),
};

// Takes the place of the normal registration. The model has to be registered before its device
// slow-1 is added, since the device is added by the model's name.
void register_with_slow(obj_list_t *list) {
  register_object_models(list);
  // The arrays have no end mark, so their lengths go along here: two servers and one subscription.
  service_register_model(list, &slow_head, {0, slow_servers.size(), 0, 0, slow_subs.size()}, nullptr);
  device_node_t n{};
  std::strcpy(n.subDeviceId, "slow-1");
  std::strcpy(n.another_subDeviceId, "zb-slow");
  zonekeeper_add_device("zk_test_slow", static_cast<const device_node_t *>(&n));
}

class Dispatch : public Zonekeeper {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which uses it to register the models. TearDown puts the normal
    // one back after the base has finished, so that later fixtures do not get the slow model.
    registration = register_with_slow;
    slow_events.clear();
    Zonekeeper::SetUp();
    clear();
  }
  void TearDown() override {
    Zonekeeper::TearDown();
    registration = register_object_models;
  }
};

TEST_F(Dispatch, text_that_is_not_json_or_not_an_object_is_refused_by_sv1) {
  // Three rows are valid JSON, namely the array, the number and the text, and are still refused
  // because a message has to be an object.
  for (const char *text : {"not json", "", "[1,2]", "42", "\"method\"", "{\"method\":"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(send(text), SERVICE_ERR_PARSE);
  }
  // A missing buffer gets a different code from text that does not parse.
  EXPECT_EQ(morbex_pro_downstream_dispatch_process(nullptr, 0), SERVICE_ERR_PARAM);
  EXPECT_TRUE(acks.empty() && reports.empty() && zbnets.empty());
}

// A method that is named but unknown gives SERVICE_ERR_NO_METHOD; a method that is absent or no
// text gives SERVICE_ERR_PARSE. Neither is acknowledged.
TEST_F(Dispatch, unknown_method_reaches_neither_server_nor_subscription) {
  EXPECT_EQ(send(R"({"method":"noSuchMethod","traceId":"t","data":{}})"), SERVICE_ERR_NO_METHOD);
  EXPECT_EQ(send(R"({"method":"noSuchMethod","traceId":"t","result":{}})"), SERVICE_ERR_NO_METHOD);
  EXPECT_EQ(send(R"({"traceId":"t","data":{}})"), SERVICE_ERR_PARSE);
  EXPECT_EQ(send(R"({"method":7,"data":{}})"), SERVICE_ERR_PARSE);  // a method that is no text is missing
  EXPECT_EQ(send(R"({"method":"addSensorNotify"})"), SERVICE_OK);   // neither data nor result
  EXPECT_TRUE(acks.empty() && reports.empty() && zbnets.empty());
}

TEST_F(Dispatch, acknowledge_flag_answers_success_too_and_the_trace_id_rules_hold) {
  struct ack_row {
    const char *trace;  // member text, "" for an empty id, null for none
    const char *want;
  };
  // An empty trace id leaves the member out of the reply, while an absent one or a number gives
  // the fixed text. The last id has 40 characters and comes back with its first 35.
  const ack_row rows[] = {
      {R"("traceId":"t-1",)", R"({"method":"addSensorNotify","code":0,"traceId":"t-1","result":{}})"},
      {R"("traceId":"",)", R"({"method":"addSensorNotify","code":0,"result":{}})"},
      {"", R"({"method":"addSensorNotify","code":0,"traceId":"NOT TRACEID","result":{}})"},
      {R"("traceId":12,)", R"({"method":"addSensorNotify","code":0,"traceId":"NOT TRACEID","result":{}})"},
      {R"("traceId":"0123456789012345678901234567890123456789",)",
       R"({"method":"addSensorNotify","code":0,"traceId":"01234567890123456789012345678901234","result":{}})"},
  };
  // The rows use the same sensor: the first adds it and the later ones refresh it, and both count
  // as success with code 0.
  for (const ack_row &row : rows) {
    SCOPED_TRACE(row.want);
    clear();
    EXPECT_EQ(send(std::string(R"({"method":"addSensorNotify",)") + row.trace +
                   R"("data":{"deviceId":"s-1","configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})"),
              0);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0], row.want);
  }
}

TEST_F(Dispatch, a_failing_server_with_the_flag_acknowledges_its_code_and_the_subscription_sees_it_too) {
  // The server's own code is also the result of the whole dispatch.
  EXPECT_EQ(send(R"({"method":"failOp","traceId":"f","data":{"x":1}})"), -7);
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"method":"failOp","code":-7,"traceId":"f","result":{}})"}));
  // One entry, with event 1: the subscription ran once for the message although the server had
  // failed.
  EXPECT_EQ(slow_events, (std::vector<std::string>{"1 slow-1 f"}));
  clear();
  EXPECT_EQ(send(R"({"method":"deleteSensorNotify","traceId":"d","data":{"deviceId":"nobody"}})"), SERVICE_ERR_OTHER);
  EXPECT_EQ(
      acks,
      (std::vector<std::string>{R"({"method":"deleteSensorNotify","code":-59999999,"traceId":"d","result":{}})"}));
}

// Uses deleteSensorNotify, which the other dispatcher acknowledges on success too, so the missing
// reply below comes from the way the message was addressed and not from the method.
TEST_F(Dispatch, sv2_acknowledges_failures_only) {
  const std::string hub = R"("deviceModel":"hub_ds","subDeviceId":")" + hub_id() + R"(")";
  add_sensor("s-1", "zb-1");
  clear();
  EXPECT_EQ(send("{" + hub + R"(,"method":"deleteSensorNotify","traceId":"a","data":{"deviceId":"nobody"}})"),
            SERVICE_ERR_OTHER);
  EXPECT_EQ(
      acks,
      (std::vector<std::string>{R"({"method":"deleteSensorNotify","code":-59999999,"traceId":"a","result":{}})"}));
  clear();
  EXPECT_EQ(send("{" + hub + R"(,"method":"deleteSensorNotify","traceId":"b","data":{"deviceId":"s-1"}})"), 0);
  EXPECT_TRUE(acks.empty());
  // With no acknowledgement to go by, the missing sensor is the proof that the request was carried
  // out.
  EXPECT_EQ(zonekeeper_find_device_safe(SENSOR, "s-1"), nullptr);
}

TEST_F(Dispatch, a_device_model_member_sends_the_message_to_sv2) {
  add_sensor("s-1", "zb-1");
  clear();
  // getSubdevData is the hub's; addressed to a sensor it finds no server there.
  EXPECT_EQ(send(R"({"method":"getSubdevData","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-1",)"
                 R"("traceId":"g","data":{}})"),
            SERVICE_ERR_NO_METHOD);
  EXPECT_TRUE(acks.empty());
  // Missing or mistyped address members.
  EXPECT_EQ(send(R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","data":{}})"),
            SERVICE_ERR_PARSE);
  EXPECT_EQ(send(R"({"method":"propertyNotify","deviceModel":5,"subDeviceId":"zb-1","data":{}})"), SERVICE_ERR_PARSE);
  // The address is well formed but names no device, which has its own code. These refusals come
  // before a server is found, and no acknowledgement is sent for them.
  EXPECT_EQ(send(R"({"method":"getSubdevData","deviceModel":"hub_ds","subDeviceId":"nobody","data":{}})"),
            SERVICE_ERR_NO_DEVICE);
  EXPECT_TRUE(acks.empty() && reports.empty());
}

TEST_F(Dispatch, sv2_subscription_gets_the_device_own_id) {
  add_sensor("s-1", "zb-1");
  clear();
  // Addressed by the Zigbee id zb-1, while the report further down must carry s-1, the id the
  // cloud knows.
  send(R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-1",)"
       R"("data":{"online":1,"temp":68.0,"hum":45,"battery":77}})");
  const sensor_priv_t *p = sensor("s-1");
  EXPECT_DOUBLE_EQ(p->tempInF, 68.0);
  EXPECT_EQ(p->battery, 77);
  // Data from the Zigbee side ends the virtual state that a newly added sensor starts in.
  EXPECT_EQ(p->isVirtual, 0);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find(R"("deviceId":"s-1")"), std::string::npos);
  // An unknown Zigbee id is logged (the id is the log text) and changes nothing.
  const std::string before = store_snapshot();
  clear();
  send(
      R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-9","data":{"temp":1}})");
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(store_snapshot(), before);
}

// slowOp stays pending because its server has a time-out and nothing has answered yet. The second
// message is turned away with its own trace id, and the handler does not see it.
TEST_F(Dispatch, busy_while_pending_then_time_out_reply_and_free_again) {
  stop_hub_ticks();
  EXPECT_EQ(send(R"({"method":"slowOp","traceId":"one","data":{}})"), 0);
  EXPECT_EQ(send(R"({"method":"slowOp","traceId":"two","data":{}})"), SERVICE_ERR_BUSY);
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"method":"slowOp","code":-53002009,"traceId":"two","result":{}})"}));
  expire_due(1000);
  // Event 3 comes with the record of the first message, which was kept for this; "two" does not
  // appear.
  EXPECT_EQ(slow_events, (std::vector<std::string>{"1 slow-1 one", "3 slow-1 one"}));
  ASSERT_EQ(acks.size(), 2u);
  // The reply to a time-out names the trace id but not the method, and its code is -1.
  EXPECT_EQ(acks[1], R"({"traceId":"one","code":-1,"msg":"请求超时","result":{}})");
  // The time-out ended the pending state, so a new message is taken. The number of
  // acknowledgements stays at 2, as slowOp has no flag for success.
  EXPECT_EQ(send(R"({"method":"slowOp","traceId":"three","data":{}})"), 0);
  EXPECT_EQ(acks.size(), 2u);
}

TEST_F(Dispatch, an_answer_ends_the_request_and_a_second_one_finds_no_timer) {
  ASSERT_EQ(send(R"({"method":"getSubdevData","traceId":"g","data":{}})"), 0);  // asks for the id list
  // Timers are found by name: model, device id and method, joined with slashes.
  const std::string timer = "hub_ds/" + hub_id() + "/getSensorIdList";
  ASSERT_NE(zonekeeper_task_find_timer(timer.c_str()), nullptr);
  EXPECT_EQ(answer("getSensorIdList", R"({"deviceIdList":[]})"), 0);
  EXPECT_EQ(zonekeeper_task_find_timer(timer.c_str()), nullptr);
  EXPECT_EQ(answer("getSensorIdList", R"({"deviceIdList":[]})"), SERVICE_ERR_NO_TIMER);
  // An answer without its result, or with a result that is no object.
  ASSERT_EQ(send(R"({"method":"getSubdevData","traceId":"g","data":{}})"), 0);
  // The trace id is that of the open request, so the refusal is due to the result being an array.
  // The timer check below shows that the request stays open.
  EXPECT_EQ(
      send(R"({"method":"getSensorIdList","traceId":")" + pending_trace("getSensorIdList") + R"(","result":[1]})"),
      SERVICE_ERR_OTHER);
  EXPECT_NE(zonekeeper_task_find_timer(timer.c_str()), nullptr);
}

TEST_F(Dispatch, a_refused_answer_leaves_the_timer_so_the_request_ends_by_its_time_out) {
  stop_hub_ticks();
  ASSERT_EQ(send(R"({"method":"getSubdevData","traceId":"g","data":{}})"), 0);
  const std::string timer = "hub_ds/" + hub_id() + "/getSensorIdList";
  // The result is an object this time but lacks the id list. A refused answer does not close the
  // request, so it lasts until its time runs out.
  EXPECT_EQ(answer("getSensorIdList", R"({"noList":1})"), SERVICE_ERR_OTHER);
  EXPECT_NE(zonekeeper_task_find_timer(timer.c_str()), nullptr);
  expire_due(10000);
  EXPECT_EQ(zonekeeper_task_find_timer(timer.c_str()), nullptr);
}

TEST_F(Dispatch, replies_to_requests_never_sent_change_nothing) {
  add_sensor("s-1", "zb-1");
  stop_hub_ticks();
  // With the start-up request gone, none of the four replies below has a request to belong to.
  expire_due(3000);  // the start-up reqWifiInfo timed out
  const std::string before = store_snapshot();
  clear();
  for (
      const char *text : {
          R"({"method":"reqWifiInfo","traceId":"x","result":{"cid":"c-1","configModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA"}})",
          R"({"method":"getSensorIdList","traceId":"x","result":{"deviceIdList":["other"]}})",
          R"({"method":"getSensorListOfHome","traceId":"x","result":{"sensorInfoList":[]}})",
          R"({"method":"addSensorNotify","traceId":"x","result":{}})",
      }) {
    SCOPED_TRACE(text);
    // The codes may differ from reply to reply; what matters here is that none counts as success.
    EXPECT_NE(send(text), 0);
  }
  EXPECT_EQ(store_snapshot(), before);
  EXPECT_NE(zonekeeper_find_device_safe(SENSOR, "s-1"), nullptr);
  EXPECT_EQ(zonekeeper_find_device_safe(THERMOSTAT, "c-1"), nullptr);
  EXPECT_TRUE(acks.empty() && reports.empty() && zbnets.empty());
}

// Calls the two reply builders directly with a record that has just its method name and trace id
// filled in.
TEST_F(Dispatch, record_builders_of_the_replies) {
  service_msg_t r{};
  std::strcpy(r.service, "m");
  std::strcpy(r.traceId, "t");
  cJSON *j = zk_build_err_ack(-50382000, &r);
  // The printed text and the tree are separate allocations, so both are freed below.
  char *t = cJSON_PrintUnformatted(j);
  EXPECT_STREQ(t, R"({"method":"m","code":-50382000,"traceId":"t","result":{}})");
  cJSON_free(t);
  cJSON_Delete(j);
  // An empty trace id stays in the time-out reply as an empty text, whereas an acknowledgement
  // leaves the member out.
  r.traceId[0] = '\0';
  j = zk_build_time_out_reply(&r);
  t = cJSON_PrintUnformatted(j);
  EXPECT_STREQ(t, R"({"traceId":"","code":-1,"msg":"请求超时","result":{}})");
  cJSON_free(t);
  cJSON_Delete(j);
}

}  // namespace

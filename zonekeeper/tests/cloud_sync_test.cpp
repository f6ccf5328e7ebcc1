// Cloud synchronisation: the id list and its pending list, the info batches, the
// readings, the 20 s management tick with its poll batches and offline counters,
// fast pull.
#include "devices.h"
#include "zk_fixture.h"

namespace {

using namespace zk_test;

// Takes from but not to: ids_json(3, 5) gives ["c-3","c-4"]. The comma test compares with from,
// not 0, because a batch may start anywhere; from equal to to gives [].
std::string ids_json(int from, int to, const char *prefix = "c-") {
  std::string s = "[";
  for (int i = from; i < to; ++i) {
    s += (i > from ? ",\"" : "\"") + std::string(prefix) + std::to_string(i) + "\"";
  }
  return s + "]";
}

// The id arrays of the requests of one method among the reports, in order.
std::vector<std::string> requests_of(const std::string &method) {
  std::vector<std::string> out;
  // Matches the printed text, so it relies on method being the first member of a request and on
  // another member following it.
  const std::string head = R"({"method":")" + method + R"(",)";
  for (const std::string &r : reports) {
    // With position 0, rfind looks at the start of the text alone, which makes this a "starts
    // with" test.
    if (r.rfind(head, 0) == 0) {
      const size_t at = r.find(R"("deviceIdList":)");
      // 15 is the length of "deviceIdList": with its quotes and colon. Taking size - at - 17
      // characters from there stops two before the end, which drops the closing }} and leaves the
      // bare array. This holds while the id list is the last member of data; a request without the
      // list is returned whole.
      out.push_back(at == std::string::npos ? r : r.substr(at + 15, r.size() - at - 17));
    }
  }
  return out;
}

// Turns an id array into the items of an info answer, so a test can answer a batch with just the
// ids it asked for. The argument must be a valid JSON array of texts, as its items are read
// unchecked. The id c-4 gets the Zigbee id zb-c-4.
std::string info_items(const std::string &ids_array) {
  cJSON *ids = cJSON_Parse(ids_array.c_str());
  std::string s = "[";
  for (cJSON *id = ids->child; id != nullptr; id = id->next) {
    s += (id == ids->child ? "" : ",") + std::string(R"({"deviceId":")") + id->valuestring +
         R"(","configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","zigbeeMac":"zb-)" + id->valuestring +
         R"(","deviceName":"n"})";
  }
  // The texts were copied into s, so the parsed tree can go before the return.
  cJSON_Delete(ids);
  return s + "]";
}

// Fixture for a hub that already has an account and whose own ticks are stopped, so the captured
// requests are those a test sets off. The account is put into the record directly, because
// syncAccountInfo would itself ask for the id list.
class CloudSync : public Zonekeeper {
 protected:
  void SetUp() override {
    Zonekeeper::SetUp();
    stop_hub_ticks();
    std::strcpy(hub()->accountId, "acc-1");
    clear();
  }
  // The cloud asks for the list (getSubdevData) and answers the id request.
  static void id_list(const std::string &ids) {
    // This has to come first: it opens the getSensorIdList request that the next line answers.
    // Without an open request the answer is refused with SERVICE_ERR_NO_TIMER. A failed ASSERT
    // here leaves this helper but not the test that called it.
    ASSERT_EQ(send(R"({"method":"getSubdevData","traceId":"g","data":{}})"), 0);
    ASSERT_EQ(answer("getSensorIdList", R"({"deviceIdList":)" + ids + "}"), 0);
  }
};

// The id list answer starts a chain: it sends the first info request, and the answer to that
// brings both the biz data request for the same ids and the info request for the next three.
TEST_F(CloudSync, nine_ids_go_out_in_batches_of_three_each_followed_by_one_biz_data_request) {
  add_sensor("old", "zb-old");
  clear();
  id_list(ids_json(0, 9));
  EXPECT_EQ(zonekeeper_find_device_safe(SENSOR, "old"), nullptr);  // not listed: gone everywhere
  EXPECT_EQ(store_text(SENSOR).find("\"old\""), std::string::npos);
  EXPECT_NE(
      std::find(
          zbnets.begin(), zbnets.end(),
          R"({"deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-old","method":"delDevice","data":{}})"),
      zbnets.end());
  // norm puts T in the place of the generated trace id, so whole messages can be compared.
  const std::vector<std::string> said = norm(reports);
  EXPECT_NE(
      std::find(said.begin(), said.end(), R"({"method":"notifySubdevDel","traceId":"T","data":{"deviceId":"old"}})"),
      said.end());
  for (int batch = 0; batch < 3; ++batch) {
    SCOPED_TRACE(batch);
    const std::vector<std::string> info = requests_of("getSensorInfoList");
    // Has to be an ASSERT, because info.back() below needs at least one request.
    ASSERT_EQ(info.size(), static_cast<size_t>(batch + 1));
    EXPECT_EQ(info.back(), ids_json(3 * batch, 3 * batch + 3));
    // Ids leave the pending list when their request goes out, not when it is answered: with nine
    // ids, 6, 3 and then 0 are left.
    EXPECT_EQ(zk_pending_count(), 6 - 3 * batch);
    ASSERT_EQ(answer("getSensorInfoList", R"({"sensorInfoList":)" + info_items(info.back()) + "}"), 0);
    const std::vector<std::string> biz = requests_of("getSensorBizData");
    ASSERT_EQ(biz.size(), static_cast<size_t>(batch + 1));
    EXPECT_EQ(biz.back(), info.back());
  }
  // The third answer finds the pending list empty and sends no fourth request.
  EXPECT_EQ(requests_of("getSensorInfoList").size(), 3u);
  EXPECT_EQ(zk_pending_count(), 0);
  // The nine listed sensors; "old" would have made it ten.
  EXPECT_EQ(zk_subdevice_count(), 9);
  EXPECT_STREQ(zonekeeper_find_device_safe(SENSOR, "c-4")->another_subDeviceId, "zb-c-4");
}

TEST_F(CloudSync, a_lost_batch_answer_still_sends_the_next_batch) {
  id_list(ids_json(0, 5));
  ASSERT_EQ(requests_of("getSensorInfoList").size(), 1u);
  // Runs out the time of the unanswered request. Its time-out sends the next batch just as an
  // answer would.
  expire_due(10000);
  ASSERT_EQ(requests_of("getSensorInfoList").size(), 2u);
  // The second request goes on with c-3 and c-4; the lost ids c-0 to c-2 are not asked for again.
  EXPECT_EQ(requests_of("getSensorInfoList")[1], ids_json(3, 5));
  EXPECT_EQ(zk_pending_count(), 0);
}

TEST_F(CloudSync, a_list_longer_than_the_pending_list_fetches_thirty_once_each_and_deletes_none_listed) {
  add_sensor("c-35", "zb-35");  // listed past the 30th place
  add_sensor("gone", "zb-g");
  clear();
  std::string ids = ids_json(0, 40);
  // Inserts before the closing bracket, which is the last character of the text.
  ids.insert(ids.size() - 1,
             R"(,"c-3","c-0",7,"",")" + std::string(45, 'x') + "\"");  // repeats, no text, empty, too long
  id_list(ids);
  // c-35 is not among the thirty ids that are fetched, yet it is kept: whether a sensor is still
  // listed is decided on the full list.
  EXPECT_NE(zonekeeper_find_device_safe(SENSOR, "c-35"), nullptr);
  EXPECT_EQ(zonekeeper_find_device_safe(SENSOR, "gone"), nullptr);
  // Thirty ids were taken and three went out at once with the first request, so 27 wait.
  EXPECT_EQ(zk_pending_count(), 27);
  for (int i = 0; i < 27; ++i) {
    // The waiting ids keep the order of the list and start at c-3, as c-0 to c-2 have gone out.
    EXPECT_EQ(std::string(zk_pending_id(i)), "c-" + std::to_string(i + 3));
  }
  // Index 27 is one past the last waiting id, and that gives null.
  EXPECT_EQ(zk_pending_id(27), nullptr);
  // Every batch is answered: ten requests hold the first thirty ids, each once.
  for (int guard = 0; guard < 20 && zk_pending_count() > 0; ++guard) {
    // An info answer without items still moves the chain on. Nine answers use up the 27 waiting
    // ids; the guard ends the loop after 20 rounds, so a count that does not fall fails the test
    // instead of hanging it.
    answer("getSensorInfoList", R"({"sensorInfoList":[]})");
  }
  std::string all;
  for (const std::string &batch : requests_of("getSensorInfoList")) {
    all += batch;
  }
  std::string want;
  for (int b = 0; b < 10; ++b) {
    want += ids_json(3 * b, 3 * b + 3);
  }
  // Joined in order, the batches must equal ten groups of three, which shows a repeat, a gap or a
  // swap at once.
  EXPECT_EQ(all, want);
}

// An empty list is not read as "no sensors are left", which would delete s-1.
TEST_F(CloudSync, an_empty_id_list_changes_nothing) {
  add_sensor("s-1", "zb-1");
  clear();
  id_list("[]");
  EXPECT_NE(zonekeeper_find_device_safe(SENSOR, "s-1"), nullptr);
  EXPECT_TRUE(requests_of("getSensorInfoList").empty());
  // The empty list still counted as the answer and closed the request, so a second one finds no
  // timer.
  EXPECT_EQ(answer("getSensorIdList", R"({"deviceIdList":[]})"), SERVICE_ERR_NO_TIMER);
}

TEST_F(CloudSync, readings_answer_clears_the_poll_count_and_updates_the_sensor) {
  add_sensor("s-1", "zb-1");
  // Set by hand to two unanswered polls, so that the reset to 0 by the answer can be seen.
  sensor("s-1")->pendingPolls = 2;
  // The request is started directly, as the tick would do. The temporary pointer keeps the array
  // alive until the call is over and then frees it, so the array stays the caller's.
  ASSERT_EQ(morbex_exec_request_callback("hub_ds", hub_id().c_str(), "getSensorBizData",
                                         zk_json_ptr(cJSON_Parse(R"(["s-1"])")).get()),
            0);
  EXPECT_EQ(requests_of("getSensorBizData"), (std::vector<std::string>{R"(["s-1"])"}));
  clear();
  // Four items and one that counts: s-1 is updated, while an unknown device, the hub's own id and
  // an item without deviceId are passed over.
  ASSERT_EQ(answer("getSensorBizData", R"({"bizDataList":[{"deviceId":"s-1","temp":64.5,"hum":51,"battery":70,)"
                                       R"("connectionStatus":"online"},{"deviceId":"nobody"},{"deviceId":")" +
                                           hub_id() + R"(","accountId":"x"},{"nodeviceId":1}]})"),
            0);
  const sensor_priv_t *p = sensor("s-1");
  EXPECT_EQ(p->pendingPolls, 0);
  EXPECT_DOUBLE_EQ(p->tempInF, 64.5);
  EXPECT_EQ(p->onlineStatus, 1);
  // The item with the hub's id carried an accountId; it must not be written to the hub as if it
  // were a reading.
  EXPECT_STREQ(hub()->accountId, "acc-1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("method":"reportSubdevData")"), std::string::npos);
}

TEST_F(CloudSync, an_empty_id_array_is_not_requested) {
  zk_json_ptr empty(cJSON_CreateArray());
  // An empty array is no error, so the call gives 0, but it sends no request and leaves no timer
  // waiting for an answer.
  EXPECT_EQ(morbex_exec_request_callback("hub_ds", hub_id().c_str(), "getSensorBizData", empty.get()), 0);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(zonekeeper_task_find_timer(("hub_ds/" + hub_id() + "/getSensorBizData").c_str()), nullptr);
}

TEST_F(CloudSync, home_list_answer_adds_drops_counts_and_pushes) {
  add_sensor("s-old", "zb-old");
  ASSERT_EQ(morbex_exec_request_callback("hub_ds", hub_id().c_str(), "getSensorListOfHome", nullptr), 0);
  EXPECT_EQ(norm(reports.back()), R"({"method":"getSensorListOfHome","traceId":"T","data":{"accountId":"acc-1"}})");
  clear();
  // This list is the full truth for the home: h-1 and h-2 are added and s-old, which it leaves
  // out, is dropped.
  ASSERT_EQ(answer("getSensorListOfHome", R"({"sensorInfoList":)" + info_items(R"(["h-1","h-2"])") + "}"), 0);
  EXPECT_NE(zonekeeper_find_device_safe(SENSOR, "h-1"), nullptr);
  EXPECT_NE(zonekeeper_find_device_safe(SENSOR, "h-2"), nullptr);
  EXPECT_EQ(zonekeeper_find_device_safe(SENSOR, "s-old"), nullptr);
  EXPECT_EQ(hub()->subDeviceNumber, 2);
  // The store holds formatted JSON, where cJSON puts a tab after the colon; the raw string
  // contains that tab.
  EXPECT_NE(store_text("hub_ds").find(R"("subDeviceNumber":	2)"), std::string::npos);
  ASSERT_FALSE(zbnets.empty());
  // The network is told the Zigbee ids, not the cloud's ids. It is the last message, sent when the
  // table is already up to date.
  EXPECT_NE(zbnets.back().find(R"("deviceIdList":["zb-h-1","zb-h-2"])"), std::string::npos);
}

TEST_F(CloudSync, a_home_list_past_the_handled_bound_keeps_the_sensors_it_lists) {
  add_sensor("c-33", "zb-33");
  add_sensor("gone", "zb-g");
  ASSERT_EQ(morbex_exec_request_callback("hub_ds", hub_id().c_str(), "getSensorListOfHome", nullptr), 0);
  // Of 35 listed sensors, c-29 is added and c-31 is not. c-33 lies past the bound as well but was
  // there before, and being listed is enough to keep it.
  ASSERT_EQ(answer("getSensorListOfHome", R"({"sensorInfoList":)" + info_items(ids_json(0, 35)) + "}"), 0);
  EXPECT_NE(zonekeeper_find_device_safe(SENSOR, "c-33"), nullptr);
  EXPECT_EQ(zonekeeper_find_device_safe(SENSOR, "gone"), nullptr);
  EXPECT_EQ(zonekeeper_find_device_safe(SENSOR, "c-31"), nullptr);  // past the bound: not added
  EXPECT_NE(zonekeeper_find_device_safe(SENSOR, "c-29"), nullptr);
  // This number is the length of the cloud's list, not the number of sensors in the table.
  EXPECT_EQ(hub()->subDeviceNumber, 35);
}

// Calls the tick handler directly and sets the counters by hand, so the tests need no real time to
// pass.
class ManageTick : public CloudSync {
 protected:
  static void tick() { manage_subdevice_tick(ZK_TIMER_EXPIRED, nullptr); }
  static void virtual_sensors(int n) {
    for (int i = 0; i < n; ++i) {
      // An empty Zigbee id leaves the sensor virtual: its readings come from cloud polls. The
      // counter is set to 0 so that the test alone decides when a poll is due.
      add_sensor("v-" + std::to_string(i), "");
      sensor("v-" + std::to_string(i))->ticksSincePoll = 0;
    }
    clear();
  }
};

TEST_F(ManageTick, virtual_sensors_are_polled_after_ten_report_ticks_in_batches_of_four) {
  virtual_sensors(9);
  tick();
  EXPECT_TRUE(requests_of("getSensorBizData").empty());
  for (int i = 0; i < 9; ++i) {
    // Seven sensors reach 10 and two stay at 9. Seven due sensors make one request of four and one
    // of three.
    sensor("v-" + std::to_string(i))->ticksSincePoll = i < 7 ? 10 : 9;  // v-7, v-8 not yet due
  }
  tick();
  EXPECT_EQ(requests_of("getSensorBizData"),
            (std::vector<std::string>{R"(["v-0","v-1","v-2","v-3"])", R"(["v-4","v-5","v-6"])"}));
  // A poll counts as unanswered from the moment it is sent, and it starts the wait for the next
  // one again.
  EXPECT_EQ(sensor("v-0")->pendingPolls, 1);
  EXPECT_EQ(sensor("v-0")->ticksSincePoll, 0);
  EXPECT_EQ(sensor("v-7")->pendingPolls, 0);
}

TEST_F(ManageTick, fast_pull_sensors_are_polled_at_the_first_tick_after_each_report_tick) {
  virtual_sensors(2);
  clear();
  // The code says no server has this method; the subscription still handled the message, as the
  // next checks show. The unknown id and the number 5 are skipped.
  EXPECT_EQ(send(R"({"method":"reportRoutinesSensorList","data":{"deviceList":["v-1","unknown",5]}})"),
            SERVICE_ERR_NO_METHOD);
  EXPECT_EQ(sensor("v-1")->inFastPull, 1);
  EXPECT_EQ(sensor("v-0")->inFastPull, 0);
  tick();
  EXPECT_TRUE(requests_of("getSensorBizData").empty());
  // For a sensor in fast pull, one report tick is enough instead of ten. The first tick polls and
  // sets the counter back, so the second finds nothing due and just one request goes out.
  sensor("v-1")->ticksSincePoll = 1;  // one report tick
  tick();
  tick();
  EXPECT_EQ(requests_of("getSensorBizData"), (std::vector<std::string>{R"(["v-1"])"}));
  // A new list replaces the old one; a list that is not there is refused.
  send(R"({"method":"reportRoutinesSensorList","data":{"deviceList":["v-0"]}})");
  EXPECT_EQ(sensor("v-1")->inFastPull, 0);
  EXPECT_EQ(sensor("v-0")->inFastPull, 1);
  // A text in the place of the array is not taken as an empty list, so v-0 keeps its fast pull.
  send(R"({"method":"reportRoutinesSensorList","data":{"deviceList":"v-1"}})");
  EXPECT_EQ(sensor("v-0")->inFastPull, 1);
}

TEST_F(ManageTick, three_unanswered_polls_make_a_virtual_sensor_offline_and_the_count_starts_again) {
  virtual_sensors(1);
  sensor_priv_t *p = sensor("v-0");
  p->onlineStatus = 1;  // the cloud said online
  for (int poll = 1; poll <= 3; ++poll) {
    // Makes the sensor due again, so that this tick sends another poll. The sensor is still online
    // after the third.
    p->ticksSincePoll = 10;
    tick();
    EXPECT_EQ(p->pendingPolls, poll);
    EXPECT_EQ(p->onlineStatus, 1);
  }
  clear();
  // The fourth tick finds three polls without an answer: it marks the sensor offline, reports that
  // once and sets the count back to 0.
  tick();
  EXPECT_EQ(p->pendingPolls, 0);
  EXPECT_EQ(p->onlineStatus, 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("virtual":1,"onlineStatus":0)"), std::string::npos);
}

TEST_F(ManageTick, a_zigbee_sensor_silent_for_twelve_report_ticks_is_offline) {
  add_sensor("z-1", "zb-1");
  send(
      R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-1","data":{"online":true}})");
  sensor_priv_t *p = sensor("z-1");
  // The timer that was made with the sensor also holds the context its handler expects, so the
  // test looks it up and passes it on.
  void *ctx = zonekeeper_task_find_timer((std::string(SENSOR) + "/z-1/testreport").c_str());
  // Eleven silent report ticks are still allowed; the twelfth, further down, is the one that makes
  // the sensor offline.
  for (int i = 0; i < 11; ++i) {
    testreport_tick(ZK_TIMER_EXPIRED, ctx);
  }
  clear();
  tick();
  EXPECT_EQ(p->onlineStatus, 1);
  testreport_tick(ZK_TIMER_EXPIRED, ctx);
  tick();
  EXPECT_EQ(p->missedReports, 0);
  EXPECT_EQ(p->onlineStatus, 0);
  // From now on it counts as virtual, so later readings would come from cloud polls. The tick that
  // made the change does not send such a poll yet.
  EXPECT_EQ(p->isVirtual, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(R"("method":"reportSubdevData")"), std::string::npos);
  EXPECT_TRUE(requests_of("getSensorBizData").empty());
}

TEST_F(ManageTick, with_the_wifi_down_nothing_is_polled_and_virtual_sensors_are_offline) {
  virtual_sensors(2);
  sensor("v-0")->ticksSincePoll = 10;
  sensor("v-0")->onlineStatus = 1;
  // A status of 1 means the link is down. v-0 was due, but a poll that cannot be answered is
  // neither sent nor counted, and the sensor goes offline at once.
  hub()->wifiStatus = 1;
  tick();
  EXPECT_TRUE(requests_of("getSensorBizData").empty());
  EXPECT_EQ(sensor("v-0")->onlineStatus, 0);
  EXPECT_EQ(sensor("v-0")->pendingPolls, 0);
}

}  // namespace

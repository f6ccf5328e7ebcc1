// The three models row by row, their registration, the hub device's set-up and the
// report timers of stored sensors.
#include <string_view>

#include "devices.h"
#include "zk_fixture.h"

namespace {

using namespace zk_test;

// Holds the thermostat, sensor and hub models to literal tables: where a property sits in the
// private record, which function serves a name, and how the models are registered. The plain tests
// read the model tables directly, while those on the ModelRegistration fixture work with device
// nodes, the store, timers and sent reports. The latter build a node or restart over stored ones,
// then look at the record through a typed pointer. Row order counts, because expected and real
// tables are walked with one index, so a moved row fails just as a changed one does.
struct prop_row {
  std::string_view name;
  const char *alias;
  uint16_t type;
  uint16_t report;
  uint16_t offset;
  uint16_t size;
};

// N and M are deduced from the two arguments, and their comparison has to come first: with a
// longer real table the shared index would run past want. An ASSERT in here returns from this
// helper only, and the calling test goes on.
template <size_t N, size_t M>
void expect_rows(const std::array<obj_model_property_t, N> &table, const prop_row (&want)[M]) {
  ASSERT_EQ(N, M);
  for (size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(std::string_view(table[i].name), want[i].name);
    // A null alias marks a row without a second name. If an alias is expected but the table holds
    // null, ASSERT_NE ends the helper at that row, and the rows after it stay unchecked.
    if (want[i].alias == nullptr) {
      EXPECT_EQ(table[i].alias, nullptr);
    } else {
      ASSERT_NE(table[i].alias, nullptr);
      EXPECT_STREQ(table[i].alias, want[i].alias);
    }
    EXPECT_EQ(table[i].type, want[i].type);
    EXPECT_EQ(table[i].report, want[i].report);
    EXPECT_EQ(table[i].offset, want[i].offset);
    EXPECT_EQ(table[i].size, want[i].size);
  }
}

TEST(Models, thermostat_properties_row_by_row) {
  // Offsets count bytes from the start of the private record, so offset plus size must not run
  // into the next field: tempInF takes bytes 8 to 15 and humidity starts at 16. Rows stand in
  // table order, not offset order; connectionStatus comes last but lies at 21, well before
  // deviceName at 81. The rows with report 1 are the ones that appear in the device info payload.
  const prop_row want[] = {
      {"virtual", nullptr, 0x20, 1, 4, 1},
      {"using", nullptr, 0x20, 0, 3, 1},
      {"onlineStatus", nullptr, 0x20, 1, 5, 1},
      {"masterSensor", nullptr, 0x21, 0, 6, 2},
      {"tempInF", "temp", 0x3a, 1, 8, 8},
      {"humidity", "hum", 0x21, 1, 16, 4},
      {"battery", nullptr, 0x20, 1, 20, 1},
      {"deviceName", nullptr, 0x44, 1, 81, 50},
      {"connectionStatus", nullptr, 0x44, 0, 21, 30},
  };
  expect_rows(zk_thermostat_properties, want);
}

TEST(Models, sensor_properties_row_by_row) {
  // Rows shared with the thermostat have the same offsets there, which lets both models be read
  // through one sensor_priv_t. The text fields are packed: version at 51 with 30 bytes ends where
  // deviceName begins at 81, and 81 + 50 gives zigbeeMac at 131. The last row ends at 232 + 4 =
  // 236, inside the 240 bytes registered for the record.
  const prop_row want[] = {
      {"virtual", nullptr, 0x20, 1, 4, 1},      {"using", nullptr, 0x20, 0, 3, 1},
      {"onlineStatus", nullptr, 0x20, 1, 5, 1}, {"masterSensor", nullptr, 0x21, 0, 6, 2},
      {"tempInF", "temp", 0x3a, 1, 8, 8},       {"humidity", "hum", 0x21, 1, 16, 4},
      {"battery", nullptr, 0x20, 1, 20, 1},     {"version", "ZigbeeVersion", 0x44, 1, 51, 30},
      {"deviceName", nullptr, 0x44, 1, 81, 50}, {"zigbeeMac", nullptr, 0x44, 1, 131, 50},
      {"BTMac", nullptr, 0x44, 0, 181, 50},     {"GW_RX_RSSI", nullptr, 0x20, 0, 231, 1},
      {"tempUnit", nullptr, 0x42, 1, 232, 4},
  };
  expect_rows(zk_sensor_properties, want);
}

TEST(Models, hub_properties_row_by_row) {
  // The hub has a record layout of its own. Its last field ends at 384 + 4 = 388, exactly the
  // registered record size, so lengthening a field shifts the offsets behind it and the size as
  // well. Table order differs from memory order here too: wifiSSID at 169 is listed after
  // wifiSwVersion at 269.
  const prop_row want[] = {
      {"firmVersion", nullptr, 0x44, 0, 6, 30},
      {"subDeviceNumber", nullptr, 0x20, 0, 36, 2},
      {"accountId", nullptr, 0x44, 0, 39, 30},
      {"userName", nullptr, 0x44, 0, 69, 50},
      {"nickName", nullptr, 0x44, 0, 119, 50},
      {"wifiHwVersion", "hwVersion", 0x44, 0, 219, 50},
      {"wifiSwVersion", "swVersion", 0x44, 0, 269, 50},
      {"wifiSSID", "ssid", 0x44, 0, 169, 50},
      {"wifiMac", "mac", 0x44, 0, 319, 32},
      {"wifiStatus", "status", 0x20, 0, 38, 1},
      {"zigbeeVersion", nullptr, 0x44, 0, 351, 32},
      {"zigbeeChannel", nullptr, 0x20, 0, 383, 1},
      {"zigbeePanID", nullptr, 0x23, 0, 384, 4},
  };
  expect_rows(zk_hub_properties, want);
}

// The handler is held as a plain address, so one row type serves servers, requests and
// subscriptions whatever their function types. Members left out of an initializer are zero, as
// timeout and ack are in the subscription rows, where neither is compared.
struct handler_row {
  std::string_view name;
  const void *handler;
  uint32_t timeout;
  uint32_t ack;
};

TEST(Models, hub_servers_requests_notifies_and_subscriptions) {
  // Two names, adjustTempUnit and adjustSensorTempUnit, lead to gw_adjust_temp_unit, so a change
  // to that function reaches both. Only the two sensor notifications carry ack 1.
  const handler_row servers[] = {
      {"deleteSensorNotify", reinterpret_cast<const void *>(zb_zbnet_del_device), 0, 1},
      {"getSubdevData", reinterpret_cast<const void *>(zb_zbnet_get_device_info), 0, 0},
      {"resetDevice", reinterpret_cast<const void *>(zb_zbnet_reset), 0, 0},
      {"addSensorNotify", reinterpret_cast<const void *>(zb_zbnet_add_device), 0, 1},
      {"adjustTempUnit", reinterpret_cast<const void *>(gw_adjust_temp_unit), 0, 0},
      {"adjustSensorTempUnit", reinterpret_cast<const void *>(gw_adjust_temp_unit), 0, 0},
  };
  // The count must match before the loop, which takes its bound from the expected rows: a shorter
  // real table would be read past its end, and extra real rows would go unseen.
  ASSERT_EQ(zk_hub_servers.size(), std::size(servers));
  for (size_t i = 0; i < std::size(servers); ++i) {
    SCOPED_TRACE(servers[i].name);
    EXPECT_EQ(std::string_view(zk_hub_servers[i].name), servers[i].name);
    EXPECT_EQ(reinterpret_cast<const void *>(zk_hub_servers[i].handler), servers[i].handler);
    EXPECT_EQ(zk_hub_servers[i].timeout, servers[i].timeout);
    EXPECT_EQ(zk_hub_servers[i].ack, servers[i].ack);
  }
  // getSensorInfoList and getSensorBizData appear here and again among the subscriptions with the
  // same handlers, so those two functions are reached through either table.
  const handler_row requests[] = {
      {"getSensorListOfHome", reinterpret_cast<const void *>(morbex_cloud_get_sensor_list), 10, 0},
      {"getSensorIdList", reinterpret_cast<const void *>(morbex_cloud_get_sensor_list_id), 10, 0},
      {"getSensorInfoList", reinterpret_cast<const void *>(morbex_cloud_get_sensor_list_info), 10, 0},
      {"getSensorBizData", reinterpret_cast<const void *>(morbex_cloud_get_sensor_biz_data_list), 20, 0},
      {"reqWifiInfo", reinterpret_cast<const void *>(morbex_wifi_get_Cid), 3, 0},
  };
  ASSERT_EQ(zk_hub_requests.size(), std::size(requests));
  for (size_t i = 0; i < std::size(requests); ++i) {
    SCOPED_TRACE(requests[i].name);
    EXPECT_EQ(std::string_view(zk_hub_requests[i].name), requests[i].name);
    EXPECT_EQ(reinterpret_cast<const void *>(zk_hub_requests[i].handler), requests[i].handler);
    EXPECT_EQ(zk_hub_requests[i].timeout, requests[i].timeout);
  }
  const handler_row subs[] = {
      {"syncWifiInfo", reinterpret_cast<const void *>(syc_account_info)},
      {"syncAccountInfo", reinterpret_cast<const void *>(syc_account_info)},
      {"getUserInfoSimple", reinterpret_cast<const void *>(syc_account_info)},
      {"setProductTestStatus", reinterpret_cast<const void *>(product_test_status)},
      {"restartNotify", reinterpret_cast<const void *>(ncp_restart)},
      {"reportRoutinesSensorList", reinterpret_cast<const void *>(routines_sensor_fast_pull)},
      {"getSensorBizData", reinterpret_cast<const void *>(morbex_cloud_get_sensor_biz_data_list)},
      {"getSensorInfoList", reinterpret_cast<const void *>(morbex_cloud_get_sensor_list_info)},
  };
  ASSERT_EQ(zk_hub_subscriptions.size(), std::size(subs));
  for (size_t i = 0; i < std::size(subs); ++i) {
    SCOPED_TRACE(subs[i].name);
    EXPECT_EQ(std::string_view(zk_hub_subscriptions[i].name), subs[i].name);
    EXPECT_EQ(reinterpret_cast<const void *>(zk_hub_subscriptions[i].handler), subs[i].handler);
  }
  ASSERT_EQ(zk_hub_notifies.size(), 2u);
  EXPECT_STREQ(zk_hub_notifies[0].name, "syncSubDevice");
  EXPECT_EQ(zk_hub_notifies[0].handler, notify_sync_zigbee_device);
  EXPECT_STREQ(zk_hub_notifies[1].name, "reportProductInfo");
  EXPECT_EQ(zk_hub_notifies[1].handler, notify_product_info);
}

TEST(Models, sensor_and_thermostat_notifies_and_subscriptions) {
  // Both models use the same notify names in the same order, so one row holds the name once and a
  // handler for each model. Only notifySubdevStatusChangeFormCloude differs between them; a change
  // to one of the other handlers affects thermostats and sensors alike.
  struct notify_row {
    std::string_view name;
    obj_model_notify_fn sensor;
    obj_model_notify_fn thermostat;
  };
  const notify_row notifies[] = {
      {"notifySubdevStatusChange", temp_hum_state_change_notify, temp_hum_state_change_notify},
      {"notifySubdevStatusChangeFormCloude", temp_hum_change_notify_2, ts_temp_hum_change_notify},
      {"notifySubdevDel", zb_temp_hum_del_notify, zb_temp_hum_del_notify},
      {"notifyAddSubdeviceSuccess", zb_temp_hum_add_notify, zb_temp_hum_add_notify},
      {"test_statusChange", temp_hum_state_change_notify_test, temp_hum_state_change_notify_test},
  };
  for (size_t i = 0; i < std::size(notifies); ++i) {
    SCOPED_TRACE(notifies[i].name);
    EXPECT_EQ(std::string_view(zk_sensor_notifies[i].name), notifies[i].name);
    EXPECT_EQ(zk_sensor_notifies[i].handler, notifies[i].sensor);
    EXPECT_EQ(std::string_view(zk_thermostat_notifies[i].name), notifies[i].name);
    EXPECT_EQ(zk_thermostat_notifies[i].handler, notifies[i].thermostat);
  }
  // propertyNotify and addDeviceNotify share one handler, so a property update and an added device
  // take the same path.
  EXPECT_STREQ(zk_sensor_subscriptions[0].name, "propertyNotify");
  EXPECT_EQ(zk_sensor_subscriptions[0].handler, syc_zb_temp_device_info_add_device);
  EXPECT_STREQ(zk_sensor_subscriptions[1].name, "addDeviceNotify");
  EXPECT_EQ(zk_sensor_subscriptions[1].handler, syc_zb_temp_device_info_add_device);
  EXPECT_STREQ(zk_sensor_subscriptions[2].name, "zbReportHistory");
  EXPECT_EQ(zk_sensor_subscriptions[2].handler, zb_temp_device_report_history);
  EXPECT_STREQ(zk_thermostat_subscriptions[0].name, "reportLocalSensorData");
  EXPECT_EQ(zk_thermostat_subscriptions[0].handler, syc_master_ts_temp_device_info);
}

using ModelRegistration = Zonekeeper;

TEST_F(ModelRegistration, counts_order_and_record_sizes) {
  struct count_row {
    const char *model;
    uint16_t priv;
    uint8_t p, s, n, r, sub;
  };
  const count_row rows[] = {
      {THERMOSTAT, 240, 9, 0, 5, 0, 1},
      {SENSOR, 240, 13, 0, 5, 0, 3},
      {"hub_ds", 388, 13, 6, 2, 5, 8},
  };
  // The list is followed link by link, and each head must match the row at its place. The null
  // check after the loop catches a fourth model, which the rows alone would not show.
  obj_model_head_t *head = zonekeeper_get_first_model_head();
  for (const count_row &row : rows) {  // the runtime's list reads thermostat, sensor, hub
    SCOPED_TRACE(row.model);
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->name, row.model);
    EXPECT_EQ(head->priv_size, row.priv);
    EXPECT_EQ(head->property_count, row.p);
    EXPECT_EQ(head->server_count, row.s);
    EXPECT_EQ(head->notify_count, row.n);
    EXPECT_EQ(head->request_count, row.r);
    EXPECT_EQ(head->subscription_count, row.sub);
    head = zonekeeper_get_next_model_head_by_head(head);
  }
  EXPECT_EQ(head, nullptr);
  // Only the hub among the three has a hook_a. It is called here after the null check, and 0 is
  // the expected result.
  EXPECT_NE(zk_hub_head.hook_a, nullptr);
  EXPECT_EQ(zk_hub_head.hook_a(), 0);
  EXPECT_EQ(zk_hub_head.hook_b(), 0);
  EXPECT_EQ(zk_sensor_head.hook_a, nullptr);
  EXPECT_EQ(zk_sensor_head.hook_b(), 0);
  EXPECT_EQ(zk_thermostat_head.hook_a, nullptr);
}

TEST_F(ModelRegistration, constructors_set_the_initial_values) {
  struct ctor_row {
    const char *model;
    uint8_t ticks, isVirtual, battery;
  };
  // A thermostat starts with battery 100 and a sensor with 0; the other checked values are the
  // same for both. These are the values of a fresh node; a sensor restored from the store comes up
  // with ticksSincePoll at 10 instead of 1.
  for (const ctor_row &row : {ctor_row{THERMOSTAT, 1, 1, 100}, ctor_row{SENSOR, 1, 1, 0}}) {
    SCOPED_TRACE(row.model);
    device_node_t *n = obj_model_gen_node(row.model);
    const sensor_priv_t *p = zk_sensor_priv(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ticksSincePoll, row.ticks);
    EXPECT_EQ(p->isVirtual, row.isVirtual);
    EXPECT_EQ(p->battery, row.battery);
    EXPECT_EQ(p->missedReports, 0);
    EXPECT_EQ(p->onlineStatus, 0);
    obj_model_free_node(n);
  }
  device_node_t *h = obj_model_gen_node("hub_ds");
  // Byte 5 is read raw because no hub property row covers it: the first field in the table starts
  // at offset 6.
  EXPECT_EQ(static_cast<const unsigned char *>(h->priv)[5], 1);
  obj_model_free_node(h);
}

TEST_F(ModelRegistration, an_empty_store_gives_the_default_hub_persisted_and_asks_for_wifi_info) {
  EXPECT_STREQ(p_gw_node->subDeviceId, ZK_DEFAULT_HUB_ID);
  EXPECT_STREQ(p_gw_node->another_subDeviceId, ZK_DEFAULT_HUB_ID);
  EXPECT_EQ(std::strlen(ZK_DEFAULT_HUB_ID), 34u);
  EXPECT_STREQ(hub()->firmVersion, "1.1.71");
  EXPECT_NE(store_text("hub_ds").find(ZK_DEFAULT_HUB_ID), std::string::npos);
  // norm puts T in place of the generated trace id, so the whole message can be compared. The list
  // has one element, which also proves that nothing else was sent.
  EXPECT_EQ(norm(reports), (std::vector<std::string>{R"({"method":"reqWifiInfo","traceId":"T","data":{}})"}));
  const std::string id = hub_id();
  // Timer names are built as model/device id/purpose, and the lookup needs the exact string. For a
  // request the last part is the method name.
  EXPECT_NE(zonekeeper_task_find_timer(("hub_ds/" + id + "/reqWifiInfo").c_str()), nullptr);
  // The two hub timers have no context: present, but find gives null; adding them again replaces them.
  EXPECT_EQ(zonekeeper_task_del_timer(("hub_ds/" + id + "/manage subdevice").c_str()), 0);
  EXPECT_EQ(zonekeeper_task_del_timer(("hub_ds/" + id + "/manage NonSenseNet").c_str()), 0);
}

TEST_F(ModelRegistration, stored_sensors_come_up_offline_and_virtual_each_with_a_report_timer) {
  add_sensor("s-1", "zb-1");
  add_sensor("s-2", "zb-2");
  // The message names the sensor by its zigbee id zb-1, while the lookups below use s-1. It must
  // be online before the restart, or the offline state found afterwards would prove nothing.
  ASSERT_EQ(send(R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"zb-1",)"
                 R"("data":{"online":true,"temp":70.0}})"),
            SERVICE_ERR_NO_METHOD);  // handled by the subscription; the server step's result is returned
  ASSERT_EQ(sensor("s-1")->onlineStatus, 1);
  restart();
  for (const char *id : {"s-1", "s-2"}) {
    SCOPED_TRACE(id);
    const sensor_priv_t *p = sensor(id);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->connectionStatus, "offline");
    EXPECT_EQ(p->onlineStatus, 0);
    EXPECT_EQ(p->isVirtual, 1);
    // 10 is the ceiling of this counter, as the tick test below shows, so a restored sensor starts
    // with it already full.
    EXPECT_EQ(p->ticksSincePoll, 10);
    EXPECT_NE(zonekeeper_task_find_timer((std::string(SENSOR) + "/" + id + "/testreport").c_str()), nullptr);
  }
  EXPECT_DOUBLE_EQ(sensor("s-1")->tempInF, 70.0);  // the readings survive
  EXPECT_STREQ(zonekeeper_find_device_safe(SENSOR, "s-2")->another_subDeviceId, "zb-2");
}

TEST_F(ModelRegistration, the_report_tick_counts_up_to_its_bounds) {
  add_sensor("s-1", "zb-1");
  // The timer's context is what the callback needs, so the test fetches it by name and calls
  // testreport_tick itself instead of waiting for real expiries.
  void *ctx = zonekeeper_task_find_timer((std::string(SENSOR) + "/s-1/testreport").c_str());
  ASSERT_NE(ctx, nullptr);
  sensor_priv_t *p = sensor("s-1");
  p->ticksSincePoll = 0;
  p->missedReports = 0;
  struct tick_row {
    int ticks;
    uint8_t since_poll, missed;
  };
  int done = 0;
  for (const tick_row &row :
       {tick_row{1, 1, 1}, tick_row{9, 9, 9}, tick_row{10, 10, 10}, tick_row{12, 10, 12}, tick_row{40, 10, 12}}) {
    // The tick counts in the rows are running totals, and done carries over between rows: the row
    // for 12 adds two ticks to the earlier ten, and the row for 40 adds 28. At 12 ticks
    // ticksSincePoll has stopped at 10 while missedReports has reached its own bound of 12.
    for (; done < row.ticks; ++done) {
      testreport_tick(ZK_TIMER_EXPIRED, ctx);
    }
    EXPECT_EQ(p->ticksSincePoll, row.since_poll) << row.ticks;
    EXPECT_EQ(p->missedReports, row.missed) << row.ticks;
  }
}

TEST_F(ModelRegistration, a_hub_whose_ids_differ_is_mended_not_doubled) {
  std::strcpy(p_gw_node->another_subDeviceId, "other");
  // The altered node has to be written to the store first, because the restart is meant to find
  // the mismatch there.
  zonekeeper_uci_add_device(&zk_hub_head, p_gw_node);
  restart();
  EXPECT_STREQ(p_gw_node->another_subDeviceId, p_gw_node->subDeviceId);
  EXPECT_EQ(zonekeeper_get_next_node_by_node(p_gw_node), nullptr);
  // The quotes in the search text limit it to a whole JSON string. Its absence shows that
  // subDeviceId won and that the mended record was written back, not just corrected in memory.
  EXPECT_EQ(store_text("hub_ds").find("\"other\""), std::string::npos) << store_text("hub_ds");
}

TEST_F(ModelRegistration, aliases_set_the_named_fields) {
  device_node_t *n = obj_model_gen_node("hub_ds");
  cJSON *j = cJSON_Parse(R"({"status":3,"ssid":"home","mac":"aa:bb","hwVersion":"h1","swVersion":"s1"})");
  ASSERT_EQ(obj_model_parse_device_property("hub_ds", j, n), 0);
  const hub_priv_t *h = zk_hub_priv(n);
  EXPECT_EQ(h->wifiStatus, 3);
  EXPECT_STREQ(h->wifiSSID, "home");
  EXPECT_STREQ(h->wifiMac, "aa:bb");
  EXPECT_STREQ(h->wifiHwVersion, "h1");
  EXPECT_STREQ(h->wifiSwVersion, "s1");
  cJSON_Delete(j);
  obj_model_free_node(n);
  device_node_t *s = obj_model_gen_node(SENSOR);
  j = cJSON_Parse(R"({"temp":72.5,"hum":-3,"ZigbeeVersion":"2.1"})");
  ASSERT_EQ(obj_model_parse_device_property(SENSOR, j, s), 0);
  EXPECT_DOUBLE_EQ(zk_sensor_priv(s)->tempInF, 72.5);
  // Property parsing keeps the negative humidity as it came. The limit of 0 to 100 belongs to the
  // handling of sensor reports, so code that fills a record this way gets unclamped values.
  EXPECT_EQ(zk_sensor_priv(s)->humidity, -3);
  EXPECT_STREQ(zk_sensor_priv(s)->version, "2.1");
  cJSON_Delete(j);
  obj_model_free_node(s);
}

}  // namespace

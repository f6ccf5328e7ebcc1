// zbsim's core without a broker: the requests of the hub's services and the
// steering verbs, checked by the messages the simulator sends back.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zbsim.h"

namespace {

using namespace zbsim;

// One message as the simulator handed it to the send hook. The text is copied into a std::string,
// so a test can look at it after the sender's buffer is gone.
struct Sent {
  int32_t dest;
  std::string text;
};
// Shared by all tests because the hook is a plain function pointer and cannot carry state. SetUp
// empties it, and tests clear it again midway when only the later messages matter.
std::vector<Sent> g_sent;

void capture(int32_t dest, const char *text) { g_sent.push_back({dest, text}); }

// These must stay the MACs that generatedSensor(1) and generatedSensor(2) give: the tests look
// sensors up by them and dereference the result at once.
const char *const MAC1 = "00158d0000000001";
const char *const MAC2 = "00158d0000000002";

// A null service builds a delDevice request and ignores intPara; otherwise the result is a
// callService request with the fixed trace id 42, which the version test expects back. Nothing is
// escaped, and intPara is pasted in as JSON, so the caller must pass a complete JSON value such as
// {}.
std::string request(const char *model, const char *id, const char *service, const std::string &intPara) {
  if (!service) {
    return std::string(R"({"deviceModel":")") + model + R"(","subDeviceId":")" + id +
           R"(","method":"delDevice","data":{}})";
  }
  return std::string(R"({"deviceModel":")") + model + R"(","subDeviceId":")" + id +
         R"(","method":"callService","traceId":"42","data":{"service":")" + service + R"(","intPara":)" + intPara +
         "}}";
}

void feed(const std::string &text) { handleRequest(text.data(), static_cast<int>(text.size())); }

void steer(const char *verb, const std::string &payload) {
  handleSteering(verb, payload.data(), static_cast<int>(payload.size()));
}

// Feeding this admits both sensors that SetUp creates. The MACs are spelled out because a raw
// string literal cannot take in MAC1 and MAC2.
const std::string SYNC_BOTH = request(HUB_MODEL, COORDINATOR_ID, "syncDevice",
                                      R"({"deviceIdList":["00158d0000000001","00158d0000000002"],"accountId":"a1"})");

// Starts each test from two sensors that have not joined and a network that admits nobody. The
// simulator's table is global, so it is emptied before the sensors are added; otherwise those of
// the previous test would still hold the same ids and MACs and addSensor would refuse. The message
// list is cleared last.
class ZbsimCore : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTable();
    std::string err;
    ASSERT_TRUE(addSensor(generatedSensor(1), &err));
    ASSERT_TRUE(addSensor(generatedSensor(2), &err));
    setSender(capture);
    quietReports = true;
    g_sent.clear();
  }
  // Gives an empty string when the text is not JSON or has no string "method": the cJSON calls
  // used here accept the null that a failed parse returns.
  static std::string method(const Sent &s) {
    cJSON *root = cJSON_Parse(s.text.c_str());
    const cJSON *m = cJSON_GetObjectItem(root, "method");
    // The value has to be copied before cJSON_Delete, which frees valuestring along with the tree.
    std::string out = cJSON_IsString(m) ? m->valuestring : "";
    cJSON_Delete(root);
    return out;
  }
};

TEST_F(ZbsimCore, closed_network_admits_no_one) {
  EXPECT_FALSE(tryJoin(*findByMac(MAC1)));
  EXPECT_TRUE(g_sent.empty());
  EXPECT_FALSE(findByMac(MAC1)->joined);
}

TEST_F(ZbsimCore, sync_list_admits_the_listed_sensors_with_their_readings) {
  feed(request(HUB_MODEL, COORDINATOR_ID, "syncDevice", R"({"deviceIdList":["00158d0000000001"],"accountId":"a1"})"));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].dest, ZONEKEEPER_QUEUE);
  // Member order as sent; the trace id is the clock's, so compare around it.
  const std::string &t = g_sent[0].text;
  // Searching backwards from position 0 can only match at index 0, so this checks a prefix.
  EXPECT_EQ(t.rfind(R"({"method":"addDeviceNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA",)"
                    R"("subDeviceId":"00158d0000000001","traceId":")",
                    0),
            0u)
      << t;
  EXPECT_NE(t.find(R"("data":{"tempInF":68.5,"humidity":41,"battery":100,"GW_RX_RSSI":-51,)"
                   R"("version":"1.0.0","zigbeeMac":"00158d0000000001","online":true}})"),
            std::string::npos)
      << t;
  EXPECT_TRUE(findByMac(MAC1)->joined);
  EXPECT_FALSE(findByMac(MAC2)->joined);
}

TEST_F(ZbsimCore, close_net_refuses_later_joins_until_the_next_list) {
  feed(SYNC_BOTH);
  steer("leave", R"({"mac":"00158d0000000002"})");
  feed(request(HUB_MODEL, COORDINATOR_ID, "CloseNet", "{}"));
  // Drops the two join messages and the offline report of the sensor that left, so that the next
  // check sees only what the refused join sends.
  g_sent.clear();
  steer("join", R"({"mac":"00158d0000000002"})");
  EXPECT_TRUE(g_sent.empty());
  feed(SYNC_BOTH);
  // One message and not two: the first sensor never left, so the new list brings back only the
  // second.
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(method(g_sent[0]), "addDeviceNotify");
}

TEST_F(ZbsimCore, deleted_sensor_leaves_silently_and_stays_out) {
  feed(SYNC_BOTH);
  g_sent.clear();
  feed(request(SENSOR_MODEL, MAC1, nullptr, ""));
  EXPECT_FALSE(findByMac(MAC1)->joined);
  EXPECT_TRUE(g_sent.empty());
  // The network is still open here; the join fails because the delete also took the MAC off the
  // allowed list, which goes from two entries to one.
  EXPECT_FALSE(tryJoin(*findByMac(MAC1)));
  EXPECT_EQ(network().allowedCount, 1);
}

TEST_F(ZbsimCore, coordinator_delete_drops_every_sensor) {
  feed(SYNC_BOTH);
  // The same delDevice request as for a sensor, but addressed to the coordinator, so it clears the
  // joined sensors and the whole allowed list.
  feed(request(HUB_MODEL, COORDINATOR_ID, nullptr, ""));
  EXPECT_FALSE(findByMac(MAC1)->joined);
  EXPECT_FALSE(findByMac(MAC2)->joined);
  EXPECT_EQ(network().allowedCount, 0);
}

TEST_F(ZbsimCore, temperature_unit_is_carried_as_given_in_later_reports) {
  feed(SYNC_BOTH);
  g_sent.clear();
  feed(request(SENSOR_MODEL, MAC1, "setZbTempUnit", R"({"tempUnit":1})"));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(method(g_sent[0]), "propertyNotify");
  EXPECT_NE(g_sent[0].text.find(R"("tempUnit":1,"online":true)"), std::string::npos) << g_sent[0].text;
  // A unit set on one sensor must not spread to the other, whereas the same service addressed to
  // the coordinator reaches it too.
  EXPECT_STREQ(findByMac(MAC2)->tempUnit, "");
  feed(request(HUB_MODEL, COORDINATOR_ID, "setZbTempUnit", R"({"tempUnit":"C"})"));
  // The unit is kept as JSON text, so a string keeps its quotes while the number 1 above is stored
  // as a bare 1.
  EXPECT_STREQ(findByMac(MAC2)->tempUnit, "\"C\"");
}

TEST_F(ZbsimCore, ncp_image_with_a_version_line_sets_the_reported_version) {
  struct Row {
    const char *content;
    const char *version;
  };
  // A version counts only when text follows "SIMVER " and a line end closes it. In the other rows
  // the default 1.0.03 stays.
  const Row rows[] = {
      {"SIMVER 1.2.3\nrest of the image", "1.2.3"},
      {"SIMVER 1.2.3", "1.0.03"},  // no line end: not the convention
      {"\x01\x02 binary image", "1.0.03"},
      {"SIMVER \n", "1.0.03"},
  };
  char path[] = "/tmp/zbsim-ncp-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.content);
    // Brings back the default version; without it the 1.2.3 of the first row would still be there
    // in the later ones.
    resetTable();
    g_sent.clear();
    FILE *f = std::fopen(path, "wb");
    std::fputs(row.content, f);
    std::fclose(f);
    feed(request(HUB_MODEL, COORDINATOR_ID, "otaNcp",
                 std::string(R"({"tty":"/dev/ttySAK1","filePath":")") + path + R"(","version":"0"})"));
    EXPECT_STREQ(network().ncpVersion, row.version);
    // The restart is announced for every row, whether or not the image named a version.
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(method(g_sent[0]), "restartNotify");
    feed(request(HUB_MODEL, COORDINATOR_ID, "getNcpVersion", "{}"));
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].dest, IMGKEEPER_QUEUE);
    EXPECT_EQ(g_sent[1].text, std::string(R"({"method":"reportZigbeeVersion","traceId":"42","data":{"ncpVersion":")") +
                                  row.version + "\"}}");
  }
  unlink(path);
}

TEST_F(ZbsimCore, other_traffic_and_bad_requests_send_nothing) {
  // Besides broken JSON, these rows cover missing or mistyped addressing, a list that is not an
  // object, an image file that cannot be opened and an unknown service. The last unit prints as
  // 102 characters with its quotes, over UNIT_MAX (32), and must be dropped whole and not cut
  // short.
  const std::string rows[] = {
      "",
      "not json",
      R"({"method":"reportSubdevData","data":{}})",
      R"({"method":"delDevice","data":{}})",
      R"({"deviceModel":5,"subDeviceId":"x","method":"delDevice"})",
      R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"callService","data":{"service":"syncDevice","intPara":[]}})",
      R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"callService","data":{"service":"otaNcp","intPara":{"filePath":"/nonexistent/ncp.gbl"}}})",
      R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"callService","data":{"service":"nothing","intPara":{}}})",
      request(SENSOR_MODEL, MAC1, "setZbTempUnit", R"({"tempUnit":")" + std::string(100, 'x') + "\"}"),
  };
  for (const std::string &row : rows) {
    SCOPED_TRACE(row);
    feed(row);
  }
  EXPECT_TRUE(g_sent.empty());
  EXPECT_STREQ(findByMac(MAC1)->tempUnit, "");
}

TEST_F(ZbsimCore, steering_sets_readings_and_reports_them) {
  feed(SYNC_BOTH);
  g_sent.clear();
  steer("set", R"({"mac":"00158d0000000001","tempInF":75.5,"humidity":50,"battery":15})");
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_NE(g_sent[0].text.find(R"("data":{"tempInF":75.5,"humidity":50,"battery":15,)"), std::string::npos);
  steer("set", R"({"mac":"00158d0000000001","humidity":"wet"})");
  steer("set", R"({"mac":"00158d0000000001","battery":101})");
  // Still the one report from the first set: a humidity of the wrong type and a battery above 100
  // are refused without a report, and humidity stays at 50.
  EXPECT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(findByMac(MAC1)->humidity, 50);
  // Without an "on" member the verb turns silence on, so the report asked for next is not sent.
  steer("silent", R"({"mac":"00158d0000000001"})");
  reportNow(*findByMac(MAC1));
  EXPECT_EQ(g_sent.size(), 1u);
  steer("leave", R"({"id":"zb-sensor-02"})");
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_NE(g_sent[1].text.find(R"("data":{"online":false})"), std::string::npos);
}

TEST_F(ZbsimCore, a_join_with_an_unknown_mac_makes_a_sensor) {
  network().admitAll = true;
  steer("join", R"({"mac":"00158d00000000aa","id":"new-1","tempInF":60})");
  Sensor_t *s = findByMac("00158d00000000aa");
  ASSERT_TRUE(s);
  EXPECT_STREQ(s->id, "new-1");
  EXPECT_TRUE(s->joined);
  // A MAC of 60 characters does not fit TEXT_MAX (40), so no sensor is made and the count stays at
  // the two from SetUp plus new-1.
  steer("join", R"({"mac":")" + std::string(60, 'a') + "\"}");
  EXPECT_EQ(sensorCount(), 3);
}

TEST_F(ZbsimCore, draining_battery_falls_silent_when_empty) {
  network().admitAll = true;
  admitWaiting();
  // The second argument is the battery drain per report. From 100 the first report leaves 40; the
  // second would give -20, which is held at 0, and the sensor falls silent without sending it.
  clockInit(60, 60, 1.0);
  g_sent.clear();
  Sensor_t &s = *findByMac(MAC1);
  reportNow(s);
  EXPECT_EQ(s.battery, 40);
  EXPECT_EQ(g_sent.size(), 1u);
  reportNow(s);
  EXPECT_EQ(s.battery, 0);
  EXPECT_TRUE(s.silent);
  EXPECT_EQ(g_sent.size(), 1u);
}

// After the hub's reboot zbsim starts again from its last state: the network, the
// joined sensors and their readings stay, and nobody joins again.
TEST_F(ZbsimCore, resumed_state_keeps_the_network_and_joins_no_one_again) {
  feed(request(HUB_MODEL, COORDINATOR_ID, "syncDevice", R"({"deviceIdList":["00158d0000000001"],"accountId":"a1"})"));
  feed(request(SENSOR_MODEL, MAC1, "setZbTempUnit", R"({"tempUnit":1})"));
  steer("set", R"({"mac":"00158d0000000001","tempInF":74.5,"humidity":38})");
  steer("silent", R"({"mac":"00158d0000000002","on":true})");
  // Differs from NCP_VERSION_DEFAULT, so a resume that skipped the version would show up in the
  // final comparison.
  std::snprintf(network().ncpVersion, VERSION_MAX, "1.0.04");
  const std::string before = stateJson();

  char path[] = "/tmp/zbsim-state.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  close(fd);
  // Removes the generated sensors as well, so whatever the final comparison finds must have come
  // from the file.
  resetTable();
  g_sent.clear();
  std::string err;
  const bool ok = resumeState(path, &err);
  // Done before the assertion, because a failing ASSERT returns from the test and would leave the
  // file behind.
  unlink(path);
  ASSERT_TRUE(ok) << err;
  admitWaiting();
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(stateJson(), before);
}

TEST_F(ZbsimCore, resume_refuses_what_is_no_state) {
  // Each row must fail with an error that contains the given text. Sensors are numbered from 1 in
  // these messages, and the last row has both id and mac so that it gets as far as the humidity
  // range.
  const struct {
    const char *text;
    const char *error;
  } rows[] = {
      {"", "not a state"},
      {"{\"sensors\":{}}", "not a state"},
      {"{\"sensors\":[],\"ncpVersion\":7}", "\"ncpVersion\""},
      {"{\"sensors\":[{\"id\":\"a\"}]}", "sensor 1: a sensor needs an id and a mac"},
      {"{\"sensors\":[{\"id\":\"a\",\"mac\":\"m\",\"readings\":{\"humidity\":400}}]}", "sensor 1: \"humidity\""},
  };
  for (const auto &row : rows) {
    char path[] = "/tmp/zbsim-state.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, row.text, std::strlen(row.text)), static_cast<ssize_t>(std::strlen(row.text)));
    close(fd);
    resetTable();
    std::string err;
    EXPECT_FALSE(resumeState(path, &err)) << row.text;
    EXPECT_NE(err.find(row.error), std::string::npos) << row.text << ": " << err;
    unlink(path);
  }
  std::string err;
  // A directory can be opened for reading on Linux but not read, so this reaches the read error
  // and not a failed open.
  EXPECT_FALSE(resumeState("/", &err));
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
}

}  // namespace

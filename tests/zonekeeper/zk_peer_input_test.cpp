// What malformed peers can do to the sensor table through the real zonekeeper: tables
// of id-list answers from the cloud, reports that name no sensor, and readings out of
// range, each followed by a list request. zonekeeper handles one message at a time,
// so everything a row caused was sent before that list's answer: the messages between
// are what the row made the hub say, and the list shows every sensor after it.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "zk_fixture.h"
#include "zkrig.h"

using namespace zkrig;

namespace {

// A zbsim report period no test outlasts: no reading changes but the rows' own.
Options quietSensors(int n) {
  Options o;
  o.sensors = n;
  o.zbsimArgs = {"-p", "86400"};
  return o;
}

// "result"."deviceList" of a getSubdevData answer, printed.
std::string deviceListOf(const std::string &answer) {
  // A null passes through these cJSON calls, so an answer that does not parse or has no list comes
  // back as "".
  cJSON *root = cJSON_Parse(answer.c_str());
  char *text = cJSON_PrintUnformatted(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "result"), "deviceList"));
  std::string out = text != nullptr ? text : "";
  // The text comes from cJSON's allocator and must go back to it, after the copy into out.
  cJSON_free(text);
  cJSON_Delete(root);
  return out;
}

// The entry of device id in a printed device list ("" when none).
std::string entryOf(const std::string &list, const std::string &id) {
  cJSON *root = cJSON_Parse(list.c_str());
  std::string out;
  // The children of the root are the array's entries. If an id were listed twice, the last entry
  // would be returned.
  for (const cJSON *e = root != nullptr ? root->child : nullptr; e != nullptr; e = e->next) {
    const cJSON *d = cJSON_GetObjectItem(e, "deviceId");
    // The type is checked first, because valuestring is null for an item that is no string.
    if (cJSON_IsString(d) && id == d->valuestring) {
      char *text = cJSON_PrintUnformatted(e);
      out = text != nullptr ? text : "";
      cJSON_free(text);
    }
  }
  cJSON_Delete(root);
  return out;
}

// Replaces each occurrence and goes on searching behind the inserted value, so a value that
// contains the key is not expanded again. The key must not be empty, as that matches everywhere.
std::string replaced(std::string text, const std::string &key, const std::string &value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// The tests here share one pattern: send a row, then call listAfter. It leaves the cursor behind
// both the list answer and the id-list request that follows it, so the next call's *between starts
// with what the next row causes.
class ZkPeerInput : public ZkHubTest {
 protected:
  // Asks for the list; *between gets what zonekeeper sent from the cursor on before
  // the answer (normalised), and the answer's device list is returned. The id-list
  // request that follows every list answer is taken too (into *request).
  std::string listAfter(const std::string &tag, std::vector<std::string> *between = nullptr,
                        std::string *request = nullptr) {
    // Noted before the request goes out, so what the row before it caused falls into the range.
    const size_t from = hub.cursor;
    // EXPECT, not ASSERT: gtest's fatal assertions return without a value and do not compile in a
    // function that returns a string.
    EXPECT_TRUE(cloudSend(hub, R"({"method":"getSubdevData","traceId":")" + tag + R"(","data":{}})"));
    const std::string answer = next(hub, "getSubdevData");
    EXPECT_FALSE(answer.empty()) << tag;
    if (between != nullptr) {
      // Collected before the next call below moves the cursor past the id-list request.
      const std::vector<std::string> all = sent(hub);
      between->clear();
      // The last entry before the cursor is the answer itself and is left out: with from at 4 and
      // the cursor at 7, entries 4 and 5 are taken.
      for (size_t i = from; i + 1 < hub.cursor && i < all.size(); ++i) {
        // Trace ids differ from message to message; normalised, they read "T" as in the expected
        // texts.
        between->push_back(normalized(all[i]));
      }
    }
    // Taken even when the caller has no use for it. Left in place, it would turn up in the next
    // *between and break the checks that a row made the hub say nothing.
    const std::string asked = next(hub, "getSensorIdList");
    EXPECT_FALSE(asked.empty()) << tag;
    if (request != nullptr) {
      *request = asked;
    }
    return deviceListOf(answer);
  }
};

// --- the cloud's answer to getSensorIdList -------------------------------------

struct IdAnswer {
  // Also goes into the trace ids of the row's two list requests.
  const char *what;
  std::string text;  // "{trace}": the pending request's trace id
  bool dropsSecond;  // the answer lists only sensor 1: sensor 2 goes
};

TEST_F(ZkPeerInput, an_id_list_answer_without_a_usable_id_or_not_the_requests_changes_no_sensor) {
  ASSERT_TRUE(start(hub, quietSensors(2)));
  ASSERT_TRUE(addAndJoin(hub, 1));
  ASSERT_TRUE(addAndJoin(hub, 2));
  const std::string one = R"({"method":"getSensorIdList","traceId":"{trace}","code":0,"result":)";
  const std::string id41 = std::string(41, '7');
  // The rows share one hub and run in order. "valid" has to stay last: it removes sensor 2, after
  // which no list equals both. Except for the last three, each row before it carries the pending
  // trace id and code 0, so its result alone is the reason to refuse it.
  const IdAnswer rows[] = {
      {"items of the wrong type", one + R"({"deviceIdList":[{"deviceId":"zb-sensor-01"}]}})", false},
      {"numbers, flags, null", one + R"({"deviceIdList":[1,true,null]}})", false},
      {"ids that fit no device id", one + R"({"deviceIdList":["",")" + id41 + R"("]}})", false},
      {"not a list", one + R"({"deviceIdList":"zb-sensor-01"}})", false},
      {"an object for the list", one + R"({"deviceIdList":{"a":"zb-sensor-01"}}})", false},
      {"member absent", one + R"({}})", false},
      {"result no object", one + R"(["zb-sensor-01"]})", false},
      {"empty", one + R"({"deviceIdList":[]}})", false},
      {"nonzero code",
       R"({"method":"getSensorIdList","traceId":"{trace}","code":-1,"msg":"failed","result":{"deviceIdList":["zb-sensor-01"]}})",
       false},
      {"foreign trace id",
       R"({"method":"getSensorIdList","traceId":"not-the-request","code":0,"result":{"deviceIdList":["zb-sensor-01"]}})",
       false},
      {"no trace id", R"({"method":"getSensorIdList","code":0,"result":{"deviceIdList":["zb-sensor-01"]}})", false},
      {"valid", one + R"({"deviceIdList":["zb-sensor-01"]}})", true},
  };
  const std::string both = listAfter("both");
  // Without sensor 2 in the list to begin with, an unchanged list would prove nothing about
  // keeping it.
  ASSERT_NE(both.find(sensorId(2)), std::string::npos) << both;
  for (const IdAnswer &row : rows) {
    SCOPED_TRACE(row.what);
    skipAll(hub);
    std::string request;
    // Brings out a fresh id-list request for this row to answer, and shows that the row before
    // left the table as it was.
    ASSERT_EQ(listAfter(std::string("ask ") + row.what, nullptr, &request), both);
    // Rows without "{trace}" go out as written; that is how the foreign and the absent trace id
    // get through.
    ASSERT_TRUE(cloudSend(hub, replaced(row.text, "{trace}", traceOf(request))));
    std::vector<std::string> said;
    const std::string after = listAfter(std::string("check ") + row.what, &said);
    if (!row.dropsSecond) {
      EXPECT_EQ(after, both);
      // The streamed part is evaluated only when the check fails, so front() is not called on an
      // empty vector.
      EXPECT_TRUE(said.empty()) << said.front();
      continue;
    }
    EXPECT_EQ(after.find(sensorId(2)), std::string::npos) << after;
    EXPECT_NE(after.find(sensorId(1)), std::string::npos) << after;
    // Fatal, because the next checks index said[0] to said[2]. More messages may follow; these
    // three must come first and in this order: the deletion notice, the delDevice command for the
    // sensor's MAC, then the info request for the sensor that is left.
    ASSERT_GE(said.size(), 3u);
    EXPECT_EQ(said[0], R"({"method":"notifySubdevDel","traceId":"T","data":{"deviceId":"zb-sensor-02"}})");
    EXPECT_EQ(said[1], R"({"deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"00158d0000000002",)"
                       R"("method":"delDevice","data":{}})");
    EXPECT_EQ(said[2], R"({"method":"getSensorInfoList","traceId":"T","data":{"deviceIdList":["zb-sensor-01"]}})");
  }
  // The 3 belongs to the row with 1, true and null; the other refused lists have fewer items.
  EXPECT_TRUE(zonekeeperSaid(hub, "none of the 3 listed items is a device id, nothing changed"));
  EXPECT_TRUE(zonekeeperSaid(hub, R"(answer with trace id "not-the-request" is not the pending request's)"));
  EXPECT_TRUE(zonekeeperSaid(hub, R"("getSensorIdList" answer with code -1: its result is not applied)"));
}

// --- reports of the Zigbee network service that name no sensor -------------------

TEST_F(ZkPeerInput, a_sensor_report_that_names_no_sensor_applies_to_none) {
  ASSERT_TRUE(start(hub, quietSensors(2)));
  ASSERT_TRUE(addAndJoin(hub, 1));
  ASSERT_TRUE(addAndJoin(hub, 2));
  // Shared tail of the reports. Its readings differ from those the sensors joined with, so a
  // report applied to either sensor would change the list.
  const std::string data =
      R"("traceId":"1700000000123","data":{"deviceName":"Hacked","tempInF":99.5,"humidity":99,"battery":1,)"
      R"("zigbeeMac":"ff","online":true}})";
  // None of the forms has a "deviceModel". Each method comes with and without a "subDeviceId",
  // which shows that the MAC of a real sensor is not enough to name it.
  const std::string forms[] = {
      R"({"method":"propertyNotify",)" + data,
      R"({"method":"propertyNotify","subDeviceId":"00158d0000000001",)" + data,
      R"({"method":"addDeviceNotify",)" + data,
      R"({"method":"addDeviceNotify","subDeviceId":"00158d0000000001",)" + data,
      R"({"method":"zbReportHistory","traceId":"1700000000123","data":{"tempInF":70,"humidity":40}})",
      R"({"method":"zbReportHistory","subDeviceId":"00158d0000000001","traceId":"1","data":{"tempInF":70}})",
  };
  skipAll(hub);
  const std::string before = listAfter("before");
  for (const std::string &form : forms) {
    SCOPED_TRACE(form);
    ASSERT_TRUE(zbnetSend(hub, form));
    std::vector<std::string> said;
    // before is taken once for all rows, so a change made by any form would also show in the rows
    // after it.
    EXPECT_EQ(listAfter("after", &said), before);
    EXPECT_TRUE(said.empty()) << said.front();
  }
  EXPECT_TRUE(zonekeeperSaid(hub, R"("propertyNotify" names no sensor (no "deviceModel"), nothing applied)"));
  // Named, the same report changes that sensor alone.
  ASSERT_TRUE(zbnetSend(hub, R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA",)"
                             R"("subDeviceId":"00158d0000000002",)" +
                                 data));
  // The counter-check: the tail refused above is accepted once the model is given, so the missing
  // name was the reason and not the data.
  std::vector<std::string> said;
  const std::string after = listAfter("named", &said);
  // Looks in sensor 2's entry alone; a search of the whole list would also be satisfied by the
  // text in sensor 1's.
  EXPECT_NE(entryOf(after, sensorId(2)).find(R"("battery":1,"version":"1.0.0","deviceName":"Hacked","zigbeeMac":"ff")"),
            std::string::npos)
      << after;
  EXPECT_EQ(entryOf(after, sensorId(1)), entryOf(before, sensorId(1)));
  // Needed because the loop below would pass without checking anything if nothing had been sent.
  ASSERT_FALSE(said.empty());
  for (const std::string &s : said) {
    EXPECT_NE(s.find(sensorId(2)), std::string::npos) << s;
  }
}

// --- readings out of range, and history ----------------------------------------

struct Reading {
  const char *data;      // propertyNotify data for sensor 1
  const char *status;    // what reportSensorStatus then says ("" = nothing is sent)
  const char *readings;  // in the sensor's list entry afterwards
};

TEST_F(ZkPeerInput, readings_out_of_range_are_refused_and_never_reach_the_cloud) {
  ASSERT_TRUE(start(hub, quietSensors(1)));
  ASSERT_TRUE(addAndJoin(hub, 1));
  // zbsim's sensor 1 joined with 68.5 F, 41 %, battery 100, -51 dBm.
  const char *joined = R"("tempInF":68.5,"humidity":41,"battery":100)";
  // The rows build on each other, as the sensor keeps its values. The -128 dBm accepted in the
  // last row but one is still reported in the last, where battery goes from 0 back to 100. Battery
  // and signal values out of range are skipped and the old ones stay, while humidity and
  // temperature are clipped: -3 becomes 0 and 120.5 becomes 105. A status is expected just for the
  // rows with "online":true.
  const Reading rows[] = {
      {R"({"battery":-5})", "", joined},
      {R"({"battery":-1})", "", joined},
      {R"({"battery":-200})", "", joined},
      {R"({"battery":101})", "", joined},
      {R"({"battery":255})", "", joined},
      {R"({"battery":1e9})", "", joined},
      {R"({"virtual":7})", "", joined},
      {R"({"battery":-5,"online":true})", R"("rssi":"-51 dBm")", joined},
      {R"({"GW_RX_RSSI":-300,"online":true})", R"("rssi":"-51 dBm")", joined},
      {R"({"GW_RX_RSSI":128,"online":true})", R"("rssi":"-51 dBm")", joined},
      {R"({"GW_RX_RSSI":-128,"battery":0,"online":true})", R"("rssi":"-128 dBm")",
       R"("tempInF":68.5,"humidity":41,"battery":0)"},
      {R"({"battery":100,"humidity":-3,"tempInF":120.5,"online":true})", R"("rssi":"-128 dBm")",
       R"("tempInF":105,"humidity":0,"battery":100)"},
  };
  skipAll(hub);
  for (const Reading &row : rows) {
    SCOPED_TRACE(row.data);
    ASSERT_TRUE(zbnetSend(hub, R"({"method":"propertyNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA",)"
                               R"("subDeviceId":"00158d0000000001","traceId":"1700000000123","data":)" +
                                   std::string(row.data) + "}"));
    std::vector<std::string> said;
    const std::string after = listAfter("check", &said);
    EXPECT_NE(after.find(row.readings), std::string::npos) << after;
    std::string status;
    for (const std::string &s : said) {
      // Keeps the last status message. If none came, status stays empty and the searches below
      // fail.
      status = methodOf(s) == "reportSensorStatus" ? s : status;
    }
    // For these rows silence means no message of any method, not merely no status.
    if (row.status[0] == '\0') {
      EXPECT_TRUE(said.empty()) << said.front();
      continue;
    }
    EXPECT_NE(status.find(row.status), std::string::npos) << status;
    // The same text is looked for in the list and in the status, so both must show the same
    // readings.
    EXPECT_NE(status.find(row.readings), std::string::npos) << status;
  }
  EXPECT_TRUE(
      zonekeeperSaid(hub, R"(property "battery" of ZK_BT_SNR_QRN-BD307E-XNA_NA: -5 is outside 0 to 100, skipped)"));
}

struct History {
  // A std::string, unlike the literal in Reading, because two rows are built around longText.
  std::string data;   // zbReportHistory data for sensor 1
  const char *entry;  // the historyData entry the cloud gets ("" = nothing is sent)
};

TEST_F(ZkPeerInput, a_history_record_carries_only_the_declared_readings) {
  ASSERT_TRUE(start(hub, quietSensors(1)));
  ASSERT_TRUE(addAndJoin(hub, 1));
  const std::string longText(8000, 'x');
  // What the rows pin down: members that are no readings are left out, even 8000 characters long,
  // and the humidity behind them still arrives. 150 and 140 are clipped to 105 and 100, but
  // battery -5 is dropped. 45.7 becomes 45. Of a repeated key the first value counts, and a
  // serialNumber that is absent or no number reads 0. A record left with no reading is not sent at
  // all.
  const History rows[] = {
      {R"({"tempInF":70.5,"humidity":40})", R"({"tempInF":70.5,"humidity":40,"serialNumber":0})"},
      {R"({"tempInF":70.5,"note":")" + longText + R"(","humidity":40})",
       R"({"tempInF":70.5,"humidity":40,"serialNumber":0})"},
      {R"({"temp":71,"hum":45.7,"battery":80,"serialNumber":"x"})",
       R"({"temp":71,"hum":45,"battery":80,"serialNumber":0})"},
      {R"({"tempInF":150,"humidity":140,"battery":-5})", R"({"tempInF":105,"humidity":100,"serialNumber":0})"},
      {R"({"tempInF":70.5,"tempInF":80})", R"({"tempInF":70.5,"serialNumber":0})"},
      {R"({"tempInF":"hot","humidity":[40],"battery":{"v":1},"deviceName":"Hall"})", ""},
      {R"({"deviceName":")" + longText + R"("})", ""},
      {R"({})", ""},
  };
  skipAll(hub);
  const std::string before = listAfter("before");
  for (const History &row : rows) {
    // Cut to 80 characters, since a row can hold more than 8000 and would swamp the failure
    // message.
    SCOPED_TRACE(row.data.substr(0, 80));
    ASSERT_TRUE(zbnetSend(hub, R"({"method":"zbReportHistory","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA",)"
                               R"("subDeviceId":"00158d0000000001","traceId":"1700000000123","data":)" +
                                   row.data + "}"));
    std::vector<std::string> said;
    EXPECT_EQ(listAfter("check", &said), before);  // history changes no reading
    if (row.entry[0] == '\0') {
      EXPECT_TRUE(said.empty()) << said.front();
      continue;
    }
    // Fatal, as said[0] is read next; exactly one message means the record is neither split nor
    // sent twice.
    ASSERT_EQ(said.size(), 1u);
    // The whole message is compared, so an extra member in the entry fails the test as much as a
    // missing one.
    EXPECT_EQ(said[0], R"({"method":"reportHistoryTempAndHumidity","traceId":"T","data":{"deviceId":"zb-sensor-01",)"
                       R"("configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","historyData":[)" +
                           std::string(row.entry) + "]}}");
  }
}

}  // namespace

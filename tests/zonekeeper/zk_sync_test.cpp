// The cloud's sensor list through zonekeeper: the id list, its details in
// batches with one readings request per batch, and devices the cloud no longer
// lists removed everywhere.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <set>

#include "zk_fixture.h"
#include "zkrig.h"

using namespace zkrig;

namespace {

// Plays the cloud's side of the sensor list and checks how zonekeeper fetches it in batches, drops
// devices that are not listed and gets past an unanswered request. SetUp starts the hub; a test
// then calls answerIdList, which provokes the id request and answers it, and after that
// answerBatches, which serves the detail requests that follow. Both move the hub's shared cursor,
// so a test that looks for other messages in between has to put it back. The ids are numbered from
// cloud-01, so the expected order is that of the list.
std::string cloudId(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "cloud-%02d", n);
  return buf;
}

// Text that is no JSON, or has no list, gives an empty vector, since the cJSON calls accept null.
// An item that is not a string becomes "?", so it still counts and spoils a comparison.
std::vector<std::string> idsOf(const std::string &request) {
  std::vector<std::string> out;
  cJSON *root = cJSON_Parse(request.c_str());
  const cJSON *list = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "deviceIdList");
  for (const cJSON *id = list ? list->child : nullptr; id; id = id->next) {
    out.push_back(cJSON_IsString(id) ? id->valuestring : "?");
  }
  cJSON_Delete(root);
  return out;
}

// Two ids a and b give ["a","b"], none gives []. Nothing is escaped, so ids must hold no quotes or
// backslashes.
std::string jsonList(const std::vector<std::string> &ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    out += (i ? ",\"" : "\"") + ids[i] + "\"";
  }
  return out + "]";
}

class ZkSync : public ZkHubTest {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on a running
  // hub.
  void SetUp() override { ASSERT_TRUE(start(hub)); }
  // Asks for the list (getSubdevData does) and answers it with ids.
  void answerIdList(const std::vector<std::string> &ids) {
    ASSERT_TRUE(cloudSend(hub, R"({"method":"getSubdevData","traceId":"l","data":{}})"));
    const std::string req = next(hub, "getSensorIdList");
    ASSERT_FALSE(req.empty());
    // The answer repeats the trace id of the request, which ties the two together.
    ASSERT_TRUE(cloudSend(hub, R"({"method":"getSensorIdList","traceId":")" + traceOf(req) +
                                   R"(","code":0,"result":{"deviceIdList":)" + jsonList(ids) + "}}"));
  }
  // Answers every getSensorInfoList batch until none follows; each batch must
  // be followed by one getSensorBizData with exactly its ids.
  std::vector<std::vector<std::string>> answerBatches() {
    std::vector<std::vector<std::string>> batches;
    for (;;) {
      // The first batch may take the full wait. Later on silence is the normal end of the list, so
      // a shorter wait decides it.
      const std::string req = next(hub, "getSensorInfoList", batches.empty() ? WAIT_MS : QUIET_MS * 2);
      if (req.empty()) {
        return batches;
      }
      const std::vector<std::string> ids = idsOf(req);
      batches.push_back(ids);
      std::string items;
      for (const std::string &id : ids) {
        // Address and name are built from the id, so later checks can expect "mac-cloud-09" or
        // "Room cloud-02".
        items += std::string(items.empty() ? "" : ",") + R"({"deviceId":")" + id +
                 R"(","configModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","zigbeeMac":"mac-)" + id +
                 R"(","deviceName":"Room )" + id + R"("})";
      }
      // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
      EXPECT_TRUE(cloudSend(hub, R"({"method":"getSensorInfoList","traceId":")" + traceOf(req) +
                                     R"(","code":0,"result":{"sensorInfoList":[)" + items + "]}}"));
      // This moves the cursor past the readings request, and the next round looks for a batch from
      // there. Without such a request next returns "", idsOf gives no ids and the comparison
      // fails.
      const std::string biz = next(hub, "getSensorBizData");
      EXPECT_EQ(idsOf(biz), ids) << biz;
    }
  }
};

TEST_F(ZkSync, nine_ids_come_in_batches_each_with_one_readings_request) {
  // Gives zonekeeper one device that the list below does not name.
  ASSERT_TRUE(addAndJoin(hub, 1));
  std::vector<std::string> ids;
  for (int i = 1; i <= 9; ++i) {
    ids.push_back(cloudId(i));
  }
  answerIdList(ids);
  // The joined sensor is not in the cloud's list any more.
  const size_t mark = hub.cursor;
  EXPECT_EQ(normalized(nextFor(hub, "notifySubdevDel", sensorId(1))),
            R"({"method":"notifySubdevDel","traceId":"T","data":{"deviceId":"zb-sensor-01"}})");
  // The search goes on after notifySubdevDel, so delDevice has to follow it. It names the sensor
  // by its Zigbee address, not by its cloud id.
  EXPECT_EQ(
      next(hub, "delDevice"),
      R"({"deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA","subDeviceId":"00158d0000000001","method":"delDevice","data":{}})");
  EXPECT_TRUE(zbsimSaid(hub, "delDevice 00158d0000000001: sensor zb-sensor-01 leaves"));
  // The search for the removal messages may have run past the first getSensorInfoList, which
  // answerBatches still has to find.
  hub.cursor = mark;

  const auto batches = answerBatches();
  std::multiset<std::string> asked;
  for (const auto &b : batches) {
    // With sizes of 3 or 4, nine ids can only split as 3, 3 and 3; a split of 4, 4 and 1 fails.
    EXPECT_GE(b.size(), 3u);
    EXPECT_LE(b.size(), 4u);
    asked.insert(b.begin(), b.end());
  }
  // A multiset keeps repeats, so an id fetched twice fails as well as one left out.
  EXPECT_EQ(asked, std::multiset<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(idsOf(R"({"data":{"deviceIdList":)" + jsonList(batches.at(0)) + "}}"),
            std::vector<std::string>(ids.begin(), ids.begin() + static_cast<long>(batches.at(0).size())));
  EXPECT_EQ(storeOf(hub, SENSOR_MODEL).find("zb-sensor-01"), std::string::npos);
  // Waits for the ninth id's address, which shows that the details of the last batch were stored.
  EXPECT_TRUE(storeHas(hub, SENSOR_MODEL, R"("another_subDeviceId":"mac-cloud-09")"));

  // The readings of a batch come back: the sensor is online, still virtual.
  skipAll(hub);
  ASSERT_TRUE(cloudSend(
      hub, R"({"method":"getSensorBizData","traceId":"b","code":0,"result":{"bizDataList":[)"
           R"({"deviceId":"cloud-02","tempInF":71.5,"humidity":33,"battery":90,"connectionStatus":"online"}]}})"));
  EXPECT_EQ(normalized(nextFor(hub, "reportSubdevData", "cloud-02")),
            R"({"method":"reportSubdevData","traceId":"T","data":{"virtual":1,"onlineStatus":1,"tempInF":71.5,)"
            R"("humidity":33,"battery":90,"version":"","deviceName":"Room cloud-02","zigbeeMac":"mac-cloud-02",)"
            R"("tempUnit":0,"deviceId":"cloud-02","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})");
  ASSERT_TRUE(cloudSend(hub, R"({"method":"getSubdevData","traceId":"all","data":{}})"));
  const std::string all = next(hub, "getSubdevData");
  cJSON *root = cJSON_Parse(all.c_str());
  // Nine means that the removed sensor is gone from the table; with it there would be ten.
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "result"), "deviceList")), 9) << all;
  cJSON_Delete(root);
}

TEST_F(ZkSync, a_list_longer_than_the_pending_list_fetches_thirty_ids_once) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 35; ++i) {
    ids.push_back(cloudId(i));
  }
  const size_t logFrom = hubtest::outputOf(*hub.zk).size();
  answerIdList(ids);
  const auto batches = answerBatches();
  std::multiset<std::string> asked;
  for (const auto &b : batches) {
    // Thirty ids in fours would leave a last batch of two, so the lower bound is looser than for
    // nine ids.
    EXPECT_GE(b.size(), 1u);
    EXPECT_LE(b.size(), 4u);
    asked.insert(b.begin(), b.end());
  }
  // The first thirty in list order, cloud-01 to cloud-30, once each; the other five show up in the
  // log line below.
  EXPECT_EQ(asked, std::multiset<std::string>(ids.begin(), ids.begin() + 30));
  EXPECT_TRUE(zonekeeperSaid(hub, "5 listed ids past the 30", WAIT_MS, logFrom));
}

TEST_F(ZkSync, a_lost_batch_answer_does_not_stall_the_list) {
  std::vector<std::string> ids;
  // Five ids are more than the four that the other tests allow in one batch, so a second request
  // is needed.
  for (int i = 1; i <= 5; ++i) {
    ids.push_back(cloudId(i));
  }
  answerIdList(ids);
  // The first batch is never answered: its time-out (10 s) sends the next one.
  const std::string first = next(hub, "getSensorInfoList");
  ASSERT_FALSE(first.empty());
  // WAIT_MS has to outlast the time-out, or the second request is missed.
  const std::string second = next(hub, "getSensorInfoList", WAIT_MS);
  ASSERT_FALSE(second.empty());
  std::multiset<std::string> asked;
  for (const auto &b : {idsOf(first), idsOf(second)}) {
    asked.insert(b.begin(), b.end());
  }
  // The second request must bring the ids still open and not repeat the first batch.
  EXPECT_EQ(asked, std::multiset<std::string>(ids.begin(), ids.end()));
}

}  // namespace

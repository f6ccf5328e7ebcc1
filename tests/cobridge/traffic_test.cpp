// cobridge with coprocsim on a pty and the real broker: JSON both ways between the
// bus and the cloud, download requests and answers between queue 11 and queue 12,
// heartbeats that reach no queue, and what the bridge drops on the way up.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bridge_env.h"

using namespace bridgetest;

namespace {

constexpr size_t PACKAGE_SIZE = 10000;

std::string packageBytes() { return hubtest::patternBytes(PACKAGE_SIZE, 12345); }

class Traffic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = startEnv({{"--heartbeat", "3000"}}).release();
    ASSERT_NE(env_, nullptr);
    std::ofstream(env_->www.file("pkg.bin"), std::ios::binary) << packageBytes();
  }
  static void TearDownTestSuite() {
    if (env_ != nullptr) {
      EXPECT_TRUE(stopHub(*env_)) << hubtest::outputOf(*env_->hub);
      delete env_;
      env_ = nullptr;
    }
  }
  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    upSeen_ = messagesNow(env_->up).size();
    rawSeen_ = messagesNow(env_->raw).size();
    cloudSeen_ = messagesNow(env_->cloud).size();
  }
  // Messages on a probe since the test began.
  static std::vector<hub_bus_message_t> since(hub_bus_probe_t *p, size_t seen, size_t count) {
    auto all = waitMessages(p, seen + count);
    return {all.begin() + static_cast<long>(seen), all.end()};
  }
  static Env *env_;
  size_t upSeen_ = 0, rawSeen_ = 0, cloudSeen_ = 0;
};
Env *Traffic::env_ = nullptr;

TEST_F(Traffic, json_from_the_bus_reaches_the_cloud_as_sent) {
  const std::vector<std::string> texts = {
      R"({"method":"reportSubdevStatus","traceId":"17","data":{"temperature":2150}})",
      R"x({"method":"getTsVersion","traceId":"18","result":{"version":"(1.1.00)"},"code":0})x",
      std::string(R"x({"method":"long","data":{"pad":")x") + std::string(1900, 'x') + "\"}}",
  };
  for (const auto &t : texts) {
    ASSERT_TRUE(publish(*env_, TOPIC_DOWN_JSON, t));
  }
  auto got = since(env_->cloud, cloudSeen_, texts.size());
  ASSERT_EQ(got.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(got[i].payload, texts[i]) << "text " << i;
  }
}

TEST_F(Traffic, json_from_the_cloud_reaches_queue_9_as_sent) {
  const std::vector<std::string> texts = {
      R"({"method":"getSubdevList","traceId":"a1","data":{}})",
      R"({"method":"setTempUnit","traceId":"a2","data":{"unit":"F"}})",
  };
  for (const auto &t : texts) {
    ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, t));
  }
  auto got = since(env_->up, upSeen_, texts.size());
  ASSERT_EQ(got.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(got[i].topic, TOPIC_UP_JSON);
    EXPECT_EQ(got[i].payload, texts[i]) << "text " << i;
  }
}

// The index asked for by the cloud's request pages the service's reply on its way
// back: the whole path, request up and reply down.
TEST_F(Traffic, schedule_reply_is_paged_by_the_index_the_cloud_asked_for) {
  ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, R"({"method":"getTsScheduleList","traceId":"p1","data":{"index":3}})"));
  ASSERT_EQ(since(env_->up, upSeen_, 1).size(), 1u);
  ASSERT_TRUE(publish(*env_, TOPIC_DOWN_JSON,
                      R"({"method":"getTsScheduleList","traceId":"p1","result":{"total":9,)"
                      R"("scheduleList":[0,1,2,3,4,5,6,7,8]},"code":0})"));
  auto got = since(env_->cloud, cloudSeen_, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, R"({"method":"getTsScheduleList","traceId":"p1","result":{"total":9,)"
                            R"("scheduleList":[3,4,5,6,7,8]},"code":0})");
}

// What the co-processor answers itself: the update manager's Wi-Fi information
// request; and the version answer to cobridge's request is taken in (and, like all
// JSON, passed to the cloud).
TEST_F(Traffic, coprocessor_answers_the_wifi_info_request_and_takes_the_version_answer) {
  ASSERT_TRUE(publish(*env_, "hub/q/11/json/7", R"({"method":"reqWifiInfo","traceId":"w1","data":{}})"));
  auto got = since(env_->up, upSeen_, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, R"({"method":"reqWifiInfo","traceId":"w1","result":{"swVersion":"1.0.0"}})");

  const std::string answer =
      R"({"method":"versionReq","traceId":"1234546785","data":{"upver":"17","socVersion":"1.1.00"}})";
  ASSERT_TRUE(publish(*env_, "hub/q/11/json/7", answer));
  EXPECT_TRUE(
      hubtest::waitOutput(*env_->hub, R"(coprocsim: version answer {"upver":"17","socVersion":"1.1.00"})", WAIT_MS));
  auto cloud = since(env_->cloud, cloudSeen_, 2);
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud[1].payload, answer);
}

struct DownloadRow {
  const char *name;
  uint32_t offset;
  uint16_t length;
  const char *file;
  uint32_t status;
  uint32_t count;
};

TEST_F(Traffic, download_requests_are_answered_with_the_asked_piece) {
  const DownloadRow rows[] = {
      {"first piece", 0, 2048, "pkg.bin", 0, 2048},
      {"middle piece", 4096, 2048, "pkg.bin", 0, 2048},
      {"last piece, shorter", 8192, 2048, "pkg.bin", 0, static_cast<uint32_t>(PACKAGE_SIZE - 8192)},
      {"small piece", 100, 7, "pkg.bin", 0, 7},
      {"past the end", 20000, 2048, "pkg.bin", 416, 0},
      {"no such file", 0, 2048, "missing.bin", 404, 0},
  };
  const std::string pkg = packageBytes();
  uint32_t seq = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = messagesNow(env_->raw).size();
    ASSERT_TRUE(
        publishBytes(*env_, TOPIC_DOWN_RAW,
                     downloadRequest(row.offset, seq, seq == 0 ? 1 : 2, row.length, env_->http->url(row.file))));
    auto got = waitMessages(env_->raw, before + 1);
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().topic, TOPIC_UP_RAW);
    Answer a = parseAnswer(got.back().payload);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.offset, row.offset);
    EXPECT_EQ(a.seq, seq);
    EXPECT_EQ(a.count, row.count);
    ASSERT_EQ(a.data.size(), row.count);
    if (row.status == 0) {
      EXPECT_EQ(a.total, PACKAGE_SIZE);
      EXPECT_EQ(a.data, pkg.substr(row.offset, row.count));
    }
    ++seq;
  }
}

TEST_F(Traffic, download_answers_carry_the_seeded_faults) {
  const std::string url = env_->http->url("pkg.bin");
  // Misnumbered, short, then dropped (nothing comes), then late: each fault hits
  // the next answer only.
  ASSERT_TRUE(control(*env_, "next", "dl-badseq=1"));
  ASSERT_TRUE(publishBytes(*env_, TOPIC_DOWN_RAW, downloadRequest(0, 40, 1, 2048, url)));
  Answer a = parseAnswer(since(env_->raw, rawSeen_, 1).back().payload);
  EXPECT_EQ(a.seq, 41u);
  EXPECT_EQ(a.count, 2048u);

  ASSERT_TRUE(control(*env_, "next", "dl-short=1"));
  ASSERT_TRUE(publishBytes(*env_, TOPIC_DOWN_RAW, downloadRequest(2048, 41, 2, 2048, url)));
  a = parseAnswer(since(env_->raw, rawSeen_, 2).back().payload);
  EXPECT_EQ(a.seq, 41u);
  EXPECT_EQ(a.count, 1024u);
  EXPECT_EQ(a.data, packageBytes().substr(2048, 1024));

  ASSERT_TRUE(control(*env_, "next", "dl-drop=1"));
  ASSERT_TRUE(publishBytes(*env_, TOPIC_DOWN_RAW, downloadRequest(4096, 42, 2, 2048, url)));
  ASSERT_TRUE(hubtest::waitOutput(*env_->hub, "coprocsim: download answer seq 42 dropped", WAIT_MS));
  ASSERT_TRUE(control(*env_, "next", "dl-late=1"));
  ASSERT_TRUE(publishBytes(*env_, TOPIC_DOWN_RAW, downloadRequest(4096, 42, 2, 2048, url)));
  ASSERT_TRUE(publishBytes(*env_, TOPIC_DOWN_RAW, downloadRequest(6144, 43, 2, 2048, url)));
  // The late answer leaves after the one asked later.
  auto got = since(env_->raw, rawSeen_, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(parseAnswer(got[2].payload).seq, 43u);
  EXPECT_EQ(parseAnswer(got[3].payload).seq, 42u);
  EXPECT_EQ(parseAnswer(got[3].payload).data, packageBytes().substr(4096, 2048));
}

TEST_F(Traffic, other_raw_types_go_up_to_queue_12_whole) {
  ASSERT_TRUE(control(*env_, "send", "B031 01 02 03"));
  auto got = since(env_->raw, rawSeen_, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hubtest::toHex(std::vector<uint8_t>(got[0].payload.begin(), got[0].payload.end())), "01 31 B0 00 01 02 03");
}

TEST_F(Traffic, heartbeats_reach_no_queue) {
  hub_bus_probe_t *all = hub_bus_probe_open(&env_->broker, "hub/#");
  ASSERT_NE(all, nullptr);
  const int before = countOutput(*env_->hub, "coprocsim: control send FFFF");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(control(*env_, "send", "FFFF 00"));
  }
  EXPECT_EQ(countOutput(*env_->hub, "coprocsim: control send FFFF"), before + 20);
  // A JSON frame behind them marks the end: it arrives, nothing before it.
  ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, R"({"method":"marker","traceId":"hb"})"));
  auto got = waitMessages(all, 1);
  hub_bus_probe_close(all);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, R"({"method":"marker","traceId":"hb"})");
  // The suite's own probe sees the marker too before the next test counts from it.
  auto up = since(env_->up, upSeen_, 1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].payload, R"({"method":"marker","traceId":"hb"})");
}

// Garbage between frames, a frame that fails its checksum, JSON without "method",
// text that is no JSON and a length too large for the hub's buffer: only the good
// frames behind them arrive, in order (a text without its zero is good: it ends
// where its frame does).
TEST_F(Traffic, bad_frames_and_garbage_are_dropped_and_good_ones_kept) {
  const std::string good1 = R"({"method":"g1"})", good2 = R"({"method":"g2"})", good3 = R"({"method":"g3"})";
  const std::string nonul = R"({"method":"nonul"})";
  ASSERT_TRUE(control(*env_, "raw", "00 11 22 33 44 55 66 77 88 99 AA BB CC"));  // no start byte
  ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, good1));
  ASSERT_TRUE(control(*env_, "raw", "A5 00 A5 22"));  // stray start bytes
  ASSERT_TRUE(control(*env_, "next", "corrupt=1"));
  ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, R"({"method":"corrupted"})"));
  ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, R"({"nomethod":1})"));
  ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, "not json at all"));
  ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, good2));
  // A text without its zero ends where the frame does.
  ASSERT_TRUE(control(*env_, "send", "B030 " + hubtest::toHex(std::vector<uint8_t>(nonul.begin(), nonul.end()))));
  // A header whose length claims more than the hub's 2560-byte buffer.
  ASSERT_TRUE(control(*env_, "raw", "A5 22 00 FF 0F 00 01 30 B0 00"));
  ASSERT_TRUE(control(*env_, "next", "garbage=3"));
  ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, good3));

  auto got = since(env_->up, upSeen_, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].payload, good1);
  EXPECT_EQ(got[1].payload, good2);
  EXPECT_EQ(got[2].payload, nonul);
  EXPECT_EQ(got[3].payload, good3);
  // Nothing else follows: a last marker is the next text.
  ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, R"({"method":"end"})"));
  got = since(env_->up, upSeen_, 5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].payload, R"({"method":"end"})");
}

TEST_F(Traffic, a_dropped_frame_is_missed_and_the_next_arrives) {
  ASSERT_TRUE(control(*env_, "next", "drop=1"));
  ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, R"({"method":"lost"})"));
  ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, R"({"method":"kept"})"));
  auto got = since(env_->up, upSeen_, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, R"({"method":"kept"})");
}

// A header byte altered (its length, say) can cost the reader the framing: the
// frames behind it may go with it, and then the reader finds its way back.
TEST_F(Traffic, reader_finds_the_frames_again_after_a_broken_header) {
  ASSERT_TRUE(control(*env_, "next", "corrupt-header=1"));
  ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, R"({"method":"broken"})"));
  // Markers until one arrives: each one is also bytes for a reader that waits
  // for the body a wrong length promised.
  std::vector<hub_bus_message_t> got;
  for (int i = 0; i < 60 && got.empty(); ++i) {
    ASSERT_TRUE(publish(*env_, TOPIC_CLOUD_DOWN, R"({"method":"marker","n":)" + std::to_string(i) + "}"));
    got = waitMessages(env_->up, upSeen_ + 1, 500);
    got.erase(got.begin(), got.begin() + static_cast<long>(upSeen_));
  }
  ASSERT_FALSE(got.empty());
  for (const auto &m : got) {
    EXPECT_EQ(m.payload.find("broken"), std::string::npos) << m.payload;
    EXPECT_NE(m.payload.find("marker"), std::string::npos) << m.payload;
  }
}

}  // namespace

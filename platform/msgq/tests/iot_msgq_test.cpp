// The bus library against a real mosquitto broker (the shipped configuration,
// run by the broker fixture), with plain MQTT peers, mosquitto_pub and member
// processes as the other side.
#include "iot_msgq.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>
#include <atomic>
#include <iterator>

#include "bus_test_support.h"
#include "hub_broker_fixture.h"
#include "hub_bus_probe.h"

namespace {

// Runs the bus library in this process against a real broker and checks what crosses between them.
// Each test gets a broker of its own from SetUp, over the transport the suite is instantiated
// with, and usually opens a probe as the plain MQTT peer, joins one or both channels, waits for
// them to be joined, and then sends. The library's callbacks store deliveries in collectors shared
// by the whole process, and the tests read these back with a count to wait for. Member processes
// are forked before this process opens a channel or a probe, because a child must not inherit
// their threads.
class Bus : public ::testing::TestWithParam<hub_broker_transport> {
 protected:
  // The collectors outlive a test, so they are emptied before the new broker can lead to a
  // delivery. When the broker does not start, the fatal assertion makes googletest skip the test
  // body, but TearDown still runs.
  void SetUp() override {
    collect_reset();
    hub_broker_options_t o;
    o.transport = GetParam();
    ASSERT_EQ(hub_broker_start(&broker, &o), 0);
  }
  // Leaving the bus comes first: iot_msgq_exit lingers for acknowledgements, which need a running
  // broker, and once it returns the channel threads are stopped, so no late callback reaches the
  // next test's collectors. It also works for tests that joined one channel or none, since closing
  // a closed channel is allowed.
  void TearDown() override {
    iot_msgq_exit();
    for (hub_bus_probe_t *p : probes) {
      hub_bus_probe_close(p);
    }
    hub_broker_destroy(&broker);
  }
  // Open a probe that stays open until TearDown. Tests that start a child member later on call
  // hub_bus_probe_open themselves instead, so that they can close the probe before the fork. Tests
  // that just publish pass a null filter.
  hub_bus_probe_t *probe(const char *filter) {
    hub_bus_probe_t *p = hub_bus_probe_open(&broker, filter);
    EXPECT_NE(p, nullptr);
    probes.push_back(p);
    return p;
  }
  hub_broker_t broker;
  std::vector<hub_bus_probe_t *> probes;
};

// Broker restarts: the store, reconnection and what senders hold meanwhile.
class BusRestart : public Bus {};

// Build a record whose length is set independently of data, so a test can state a wrong length or
// leave the NUL uncounted. data itself must fit in IOT_MSGQ_DATA_MAX bytes, as it is copied
// unchecked.
iot_msgq_record_t makeRecord(int32_t dest, int32_t src, int32_t kind, const std::string &data, int32_t length) {
  iot_msgq_record_t r;
  // The non-zero fill means nothing after the data looks like a terminator. For "{}" with length 2
  // the next byte is 0xA5, so the payload is right only if the sender stops at length.
  std::memset(&r, 0xA5, sizeof r);
  r.dest = dest;
  r.src = src;
  r.reserved = 0;
  r.kind = kind;
  r.length = length;
  std::memcpy(r.data, data.data(), data.size());
  return r;
}

// A text record as the bus defines it: adding '\0' to the string puts a real NUL into the data,
// and length counts it, so "{}" gives length 3.
iot_msgq_record_t textRecord(int32_t dest, int32_t src, const std::string &text) {
  return makeRecord(dest, src, IOT_MSGQ_KIND_JSON, text + '\0', static_cast<int32_t>(text.size() + 1));
}

// Distinct texts such as {"n":0}, {"n":1} and so on: comparing the whole vector with what arrived
// shows a loss, a duplicate or a swap at once.
std::vector<std::string> numbered(const char *prefix, int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    texts.push_back(std::string("{\"") + prefix + "\":" + std::to_string(i) + "}");
  }
  return texts;
}

// The explicit 7 keeps the zero bytes; built from the bare literal, the string would end at the
// first of them and hold 3 bytes.
const std::string RAW_BYTES("\x01\x28\xb0\x00\x00\xff\x10", 7);

}  // namespace

TEST_P(Bus, text_send_goes_to_bridge_queue_from_own_text_queue) {
  // The watcher subscribes before the send, because a broker does not keep an ordinary message for
  // someone who subscribes later.
  hub_bus_probe_t *watch = probe("hub/#");
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  const std::string text = R"({"method":"reportSubdevStatus","traceId":"1673395971000","data":{}})";
  ASSERT_EQ(iot_msgq_send(text.c_str()), 0);

  auto got = hub_bus_probe_wait(watch, 1, WAIT_MS);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "hub/q/11/json/2");
  EXPECT_EQ(got[0].payload, text);  // without the NUL
}

// Both ends are in this process: the text leaves through the text channel's client, and the broker
// hands it to the record channel's client, whose filter hub/q/11/+/+ takes json as well as raw.
// The source 7 in the rebuilt record comes from the last level of the topic.
TEST_P(Bus, service_text_reaches_bridge_as_text_record) {
  ASSERT_EQ(iot_msgq_init(7, collect_text), 0);
  ASSERT_EQ(iot_original_msgq_init(11, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  const std::string reply = R"({"method":"versionReq","traceId":"1234546785","code":0,"result":{}})";
  ASSERT_EQ(iot_msgq_send(reply.c_str()), 0);

  auto got = collected_records(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dest, 11);
  EXPECT_EQ(got[0].src, 7);
  EXPECT_EQ(got[0].reserved, 0);
  EXPECT_EQ(got[0].kind, IOT_MSGQ_KIND_JSON);
  EXPECT_EQ(got[0].length, static_cast<int32_t>(reply.size() + 1));
  EXPECT_EQ(got[0].data, reply + '\0');
}

struct record_send_case_t {
  const char *name;
  iot_msgq_record_t record;
  const char *topic;
  std::string payload;
};

// The records leave on one channel, which keeps their order, so arrival i can be compared with
// case i. Text payloads arrive without the NUL whether or not the record counted it.
TEST_P(Bus, record_send_topic_and_payload) {
  const record_send_case_t cases[] = {
      {"text record, NUL counted", textRecord(9, 11, R"({"method":"versionReq"})"), "hub/q/9/json/11",
       R"({"method":"versionReq"})"},
      {"text record, NUL not counted", makeRecord(2, 11, 0, "{}", 2), "hub/q/2/json/11", "{}"},
      {"raw record keeps zero bytes", makeRecord(12, 11, 1, RAW_BYTES, 7), "hub/q/12/raw/11", RAW_BYTES},
      {"empty raw record", makeRecord(12, 11, 1, "", 0), "hub/q/12/raw/11", ""},
  };
  hub_bus_probe_t *watch = probe("hub/#");
  ASSERT_EQ(iot_original_msgq_init(11, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  for (const auto &c : cases) {
    ASSERT_EQ(iot_original_msgq_send(&c.record), 0) << c.name;
  }
  auto got = hub_bus_probe_wait(watch, std::size(cases), WAIT_MS);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i].topic, cases[i].topic) << cases[i].name;
    EXPECT_EQ(got[i].payload, cases[i].payload) << cases[i].name;
  }
}

// With both channels joined, each send must pick its own: the raw bytes carry source 12 from the
// record queue and the text carries source 7 from the text queue. The other channel serves a send
// only when the preferred one is not open.
TEST_P(Bus, hex_send_is_raw_record_to_bridge_from_own_record_queue) {
  hub_bus_probe_t *watch = probe("hub/#");
  ASSERT_EQ(iot_original_msgq_init(12, collect_record), 0);
  ASSERT_EQ(iot_msgq_init(7, collect_text), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  ASSERT_EQ(iot_original_msgq_send_hex(RAW_BYTES.data(), static_cast<int>(RAW_BYTES.size())), 0);
  ASSERT_EQ(iot_msgq_send("{\"method\":\"otaProgress\"}"), 0);

  auto got = hub_bus_probe_wait(watch, 2, WAIT_MS);
  ASSERT_EQ(got.size(), 2u);
  // Two channels may interleave; each message on its own topic.
  for (const auto &m : got) {
    if (m.topic == "hub/q/11/raw/12") {
      EXPECT_EQ(m.payload, RAW_BYTES);
    } else {
      EXPECT_EQ(m.topic, "hub/q/11/json/7");
      EXPECT_EQ(m.payload, "{\"method\":\"otaProgress\"}");
    }
  }
}

// The member subscribes hub/q/2/json/+ and hub/q/9/json/+. The message for queue 3 and the raw one
// match neither, and they are published between wanted ones, so if one were delivered it would
// displace an expected text in the comparison.
TEST_P(Bus, text_member_gets_own_queue_and_broadcast_only) {
  hub_bus_probe_t *peer = probe(nullptr);
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/2/json/7", "{\"to\":2}"), 0);
  ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/3/json/7", "{\"to\":3}"), 0);
  ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/2/raw/12", "raw"), 0);
  ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/9/json/11", "{\"to\":9}"), 0);
  // The real client, as a person would inject by hand.
  ASSERT_EQ(mosquitto_pub("hub/q/2/json/11", "{\"by\":\"mosquitto_pub\"}"), 0);

  auto got = collected_texts(3);
  EXPECT_EQ(got, (std::vector<std::string>{"{\"to\":2}", "{\"to\":9}", "{\"by\":\"mosquitto_pub\"}"}));
}

// A plain MQTT subscription is sent the retained message as soon as it is made. The live message
// marks the end of the wait: collected_texts returns everything so far, so a delivered retained
// text would stand before {"live":1} and fail the comparison.
TEST_P(Bus, retained_message_left_by_hand_is_not_redelivered) {
  ASSERT_EQ(mosquitto_pub("hub/q/2/json/11", "{\"left\":\"retained\"}", true), 0);
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  ASSERT_EQ(mosquitto_pub("hub/q/2/json/11", "{\"live\":1}"), 0);
  EXPECT_EQ(collected_texts(1), std::vector<std::string>{"{\"live\":1}"});
}

// Five messages go out and three records are expected. Queue 13 is outside the subscription; "011"
// does match the filter's wildcard, but it is not a canonical decimal, so the topic is refused
// after it arrives. The empty raw message comes last, so the wait for three ends after both
// unwanted ones were published.
TEST_P(Bus, record_member_gets_rebuilt_records) {
  hub_bus_probe_t *peer = probe(nullptr);
  ASSERT_EQ(iot_original_msgq_init(12, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/12/raw/11", RAW_BYTES), 0);
  ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/12/json/7", "{\"a\":1}"), 0);
  ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/13/raw/11", "elsewhere"), 0);
  ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/12/raw/011", "not a queue id"), 0);
  ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/12/raw/11", ""), 0);

  auto got = collected_records(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].dest, 12);
  EXPECT_EQ(got[0].src, 11);
  EXPECT_EQ(got[0].reserved, 0);
  EXPECT_EQ(got[0].kind, IOT_MSGQ_KIND_RAW);
  EXPECT_EQ(got[0].length, 7);
  EXPECT_EQ(got[0].data, RAW_BYTES);

  EXPECT_EQ(got[1].dest, 12);
  EXPECT_EQ(got[1].src, 7);
  EXPECT_EQ(got[1].kind, IOT_MSGQ_KIND_JSON);
  EXPECT_EQ(got[1].length, 8);  // the text and its NUL
  // The explicit 8 takes in the NUL written in the literal: 7 characters of text and the
  // terminator that the record adds to the payload.
  EXPECT_EQ(got[1].data, std::string("{\"a\":1}\0", 8));

  EXPECT_EQ(got[2].kind, IOT_MSGQ_KIND_RAW);
  EXPECT_EQ(got[2].length, 0);
}

// Json records sent from record queue 11 to this process's own text queue 2 pass through one
// sending channel, and for one sender the broker keeps the order.
TEST_P(Bus, order_kept_per_sender) {
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_original_msgq_init(11, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  const auto texts = numbered("n", 300);
  for (const auto &t : texts) {
    iot_msgq_record_t r = textRecord(2, 11, t);
    ASSERT_EQ(iot_original_msgq_send(&r), 0);
  }
  EXPECT_EQ(collected_texts(texts.size()), texts);
}

TEST_P(Bus, broadcast_reaches_every_text_member) {
  child_member_t a;
  child_member_t b;
  // The children are forked before this process joins, while it has no channel threads for them to
  // inherit.
  ASSERT_TRUE(child_member_start(&a, 2));
  ASSERT_TRUE(child_member_start(&b, 7));
  ASSERT_EQ(iot_original_msgq_init(11, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  const std::string up = R"({"method":"getRoutineList","traceId":"42","data":{"index":0}})";
  iot_msgq_record_t r = textRecord(9, 11, up);
  ASSERT_EQ(iot_original_msgq_send(&r), 0);
  // Sent on the same channel after the broadcast, so member 7 must see the broadcast first and its
  // own text second, while member 2 gets just the broadcast.
  r = textRecord(7, 11, "{\"only\":7}");
  ASSERT_EQ(iot_original_msgq_send(&r), 0);

  EXPECT_EQ(child_member_texts(&a, 1), std::vector<std::string>{up});
  EXPECT_EQ(child_member_texts(&b, 2), (std::vector<std::string>{up, "{\"only\":7}"}));
  child_member_kill(&a);
  child_member_kill(&b);
}

TEST_P(Bus, restarted_member_gets_what_waited_for_it) {
  child_member_t m;
  // This first run makes queue 5 known to the broker. Its persistent session remains after the
  // process is killed, and it is what collects the messages; without an earlier join they would
  // not be kept.
  ASSERT_TRUE(child_member_start(&m, 5));
  child_member_kill(&m);

  hub_bus_probe_t *peer = hub_bus_probe_open(&broker, nullptr);
  ASSERT_NE(peer, nullptr);
  const auto texts = numbered("waiting", 50);
  for (const auto &t : texts) {
    ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/5/json/11", t), 0);
  }
  // Closed before the next fork, since a child must not be started while a probe is open here.
  hub_bus_probe_close(peer);
  ASSERT_TRUE(child_member_start(&m, 5));
  EXPECT_EQ(child_member_texts(&m, texts.size()), texts);
  child_member_kill(&m);
}

TEST_P(Bus, absent_member_gets_more_than_mosquittos_default_queue) {
  // The shipped broker keeps more than the 1000 messages mosquitto keeps by default.
  child_member_t m;
  ASSERT_TRUE(child_member_start(&m, 5));
  child_member_kill(&m);
  hub_bus_probe_t *peer = hub_bus_probe_open(&broker, nullptr);
  ASSERT_NE(peer, nullptr);
  const auto texts = numbered("q", 1500);
  for (const auto &t : texts) {
    ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/5/json/11", t), 0);
  }
  hub_bus_probe_close(peer);
  ASSERT_TRUE(child_member_start(&m, 5));
  EXPECT_EQ(child_member_texts(&m, texts.size()), texts);
  child_member_kill(&m);
}

TEST_P(Bus, oversize_send_refused_and_logged) {
  hub_bus_probe_t *watch = probe("hub/#");
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_original_msgq_init(11, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);

  // The limits as used here: 8191 characters and their NUL fill the 8192 data bytes exactly, while
  // 8192 characters need 8193 and are refused. The log counts the NUL, which is why it says 8193
  // for a text of 8192.
  const std::string longest(IOT_MSGQ_DATA_MAX - 1, 'x');  // its NUL fills the record
  const std::string tooLong(IOT_MSGQ_DATA_MAX, 'x');
  const std::string bytes(IOT_MSGQ_DATA_MAX + 1, '\x5a');
  iot_msgq_record_t over = makeRecord(12, 11, 1, "", IOT_MSGQ_DATA_MAX + 1);
  iot_msgq_record_t negative = makeRecord(12, 11, 1, "", -1);
  iot_msgq_record_t badKind = makeRecord(12, 11, 2, "x", 1);
  // This one has a valid size and kind, so it passes the record check and is refused further on,
  // when it is published to a negative queue id.
  iot_msgq_record_t badDest = textRecord(-1, 11, "{}");

  std::string log = capture_stderr([&] {
    EXPECT_EQ(iot_msgq_send(tooLong.c_str()), -1);
    EXPECT_EQ(iot_original_msgq_send(&over), -1);
    EXPECT_EQ(iot_original_msgq_send(&negative), -1);
    EXPECT_EQ(iot_original_msgq_send(&badKind), -1);
    EXPECT_EQ(iot_original_msgq_send(&badDest), -1);
    EXPECT_EQ(iot_original_msgq_send_hex(bytes.data(), IOT_MSGQ_DATA_MAX + 1), -1);
    EXPECT_EQ(iot_msgq_send(nullptr), -1);
    EXPECT_EQ(iot_original_msgq_send(nullptr), -1);
  });
  EXPECT_NE(log.find("refused send of 8193 data bytes to queue 11"), std::string::npos) << log;
  EXPECT_NE(log.find("refused send of 8193 data bytes to queue 12"), std::string::npos) << log;

  // The largest that fit still go, and nothing refused went out before them.
  ASSERT_EQ(iot_msgq_send(longest.c_str()), 0);
  ASSERT_EQ(iot_original_msgq_send_hex(bytes.data(), IOT_MSGQ_DATA_MAX), 0);
  auto got = hub_bus_probe_wait(watch, 2, WAIT_MS);
  ASSERT_EQ(got.size(), 2u);
  for (const auto &m : got) {
    if (m.topic == "hub/q/11/json/2") {
      EXPECT_EQ(m.payload, longest);
    } else {
      EXPECT_EQ(m.topic, "hub/q/11/raw/11");
      EXPECT_EQ(m.payload, bytes.substr(0, IOT_MSGQ_DATA_MAX));
    }
  }
}

TEST_P(Bus, oversize_arrival_dropped_and_logged) {
  hub_bus_probe_t *peer = probe(nullptr);
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_original_msgq_init(12, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  const std::string fullRaw(IOT_MSGQ_DATA_MAX, 'r');
  const std::string fullText(IOT_MSGQ_DATA_MAX - 1, 't');

  std::string log = capture_stderr([&] {
    // Two bytes over rather than one, so that this drop logs 8194 and can be told from the json
    // drop on the same queue, which logs 8193 (8192 characters and the NUL).
    ASSERT_EQ(mosquitto_pub("hub/q/12/raw/11", fullRaw + "!!"), 0);
    ASSERT_EQ(mosquitto_pub("hub/q/12/json/11", fullText + "!"), 0);
    ASSERT_EQ(mosquitto_pub("hub/q/2/json/11", fullText + "!"), 0);
    ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/12/raw/11", fullRaw), 0);
    ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/12/json/11", fullText), 0);
    ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/2/json/11", fullText), 0);
    // Drops are logged by the channels' threads, so the wait belongs inside the capture. On each
    // queue the messages that fit were published after the oversize ones; once they have been
    // delivered, the drops before them have been logged.
    collected_records(2);
    collected_texts(1);
  });
  auto records = collected_records(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].length, IOT_MSGQ_DATA_MAX);
  EXPECT_EQ(records[0].data, fullRaw);
  EXPECT_EQ(records[1].length, IOT_MSGQ_DATA_MAX);
  EXPECT_EQ(records[1].data, fullText + '\0');
  auto texts = collected_texts(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], fullText);
  EXPECT_NE(log.find("record queue 12 dropped 8193 data bytes from queue 11"), std::string::npos) << log;
  EXPECT_NE(log.find("record queue 12 dropped 8194 data bytes from queue 11"), std::string::npos) << log;
  EXPECT_NE(log.find("text queue 2 dropped 8193 data bytes from queue 11"), std::string::npos) << log;
}

// A null callback leaves the filter list empty, so a record the member addresses to its own queue
// 11 reaches the broker, as the watcher shows, but does not come back as a delivery.
TEST_P(Bus, send_only_member_subscribes_nothing) {
  hub_bus_probe_t *watch = probe("hub/#");
  ASSERT_EQ(iot_original_msgq_init(11, nullptr), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  iot_msgq_record_t r = textRecord(11, 11, "{\"self\":1}");
  ASSERT_EQ(iot_original_msgq_send(&r), 0);
  EXPECT_EQ(hub_bus_probe_wait(watch, 1, WAIT_MS).size(), 1u);
  EXPECT_TRUE(collected_records(0).empty());
}

namespace {
// Callbacks that touch nothing a program's exit destroys.
void ignoreText(const char *) {}
void ignoreRecord(const iot_msgq_record_t *) {}
}  // namespace

TEST_P(Bus, program_may_exit_with_channels_open) {
  pid_t pid = fork();
  if (pid == 0) {
    // The text goes to queue 11, so the record channel is busy while the program exits.
    bool ok = iot_msgq_init(2, ignoreText) == 0 && iot_original_msgq_init(11, ignoreRecord) == 0 &&
              iot_msgq_wait_joined(WAIT_MS) == 0 && iot_msgq_send("{\"bye\":1}") == 0;
    std::exit(ok ? 0 : 1);  // static destructors run with the channel threads alive
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child that crashes during exit ends by a signal and fails here; a child whose join or send
  // failed exits normally with 1 and fails on the next line.
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The first join leaves its subscriptions in the session the broker keeps for hub-text-2. The
// second join has the same client id and resumes that session, so the text for queue 2 can still
// arrive, and deliverText discards it because there is no callback. The watcher listens on queue
// 11 alone, so its one message is the library's send.
TEST_P(Bus, send_only_member_ignores_what_an_old_session_subscribed) {
  hub_bus_probe_t *watch = probe("hub/q/11/#");
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  iot_msgq_exit();
  ASSERT_EQ(iot_msgq_init(2, nullptr), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  ASSERT_EQ(hub_bus_probe_publish(watch, "hub/q/2/json/11", "{\"to\":2}"), 0);
  ASSERT_EQ(iot_msgq_send("{\"still\":\"sending\"}"), 0);
  auto got = hub_bus_probe_wait(watch, 1, WAIT_MS);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "hub/q/11/json/2");
  EXPECT_TRUE(collected_texts(0).empty());
}

namespace {
// Installed by a join that must be refused. iot_msgq_init may store the callback only after
// joinable has accepted the join; stored earlier, it would replace the one of the channel already
// running.
void wrongCallback(const char *) { ADD_FAILURE() << "a refused join replaced the callback"; }
}  // namespace

TEST_P(Bus, second_join_of_a_channel_refused_first_kept) {
  hub_bus_probe_t *peer = probe(nullptr);
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  EXPECT_EQ(iot_msgq_init(7, wrongCallback), -1);
  // Refused for its negative id before anything is opened, so the record channel stays closed and
  // the wait below is for the text channel alone.
  EXPECT_EQ(iot_original_msgq_init(-1, collect_record), -1);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/7/json/11", "{\"to\":7}"), 0);
  ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/2/json/11", "{\"to\":2}"), 0);
  EXPECT_EQ(collected_texts(1), std::vector<std::string>{"{\"to\":2}"});
}

// The member is gone and the sender has closed before the broker stops, so the broker's own store
// is the one place the 100 texts can come back from.
TEST_P(BusRestart, queued_messages_survive_broker_restart) {
  child_member_t m;
  ASSERT_TRUE(child_member_start(&m, 5));
  child_member_kill(&m);
  hub_bus_probe_t *peer = hub_bus_probe_open(&broker, nullptr);
  ASSERT_NE(peer, nullptr);
  const auto texts = numbered("stored", 100);
  for (const auto &t : texts) {
    ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/5/json/11", t), 0);
  }
  hub_bus_probe_close(peer);

  ASSERT_EQ(hub_broker_stop(&broker), 0);
  ASSERT_EQ(hub_broker_restart(&broker), 0);
  ASSERT_TRUE(child_member_start(&m, 5));
  EXPECT_EQ(child_member_texts(&m, texts.size()), texts);
  child_member_kill(&m);
}

TEST_P(BusRestart, member_rides_out_broker_restart) {
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_original_msgq_init(11, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  ASSERT_EQ(hub_broker_stop(&broker), 0);

  // Sent while the broker is away: held by the sender until it is back.
  const auto texts = numbered("held", 20);
  for (const auto &t : texts) {
    iot_msgq_record_t r = textRecord(2, 11, t);
    // Accepted although nobody is listening: 20 short texts are far below the pending bound. After
    // the restart the record channel may reconnect before the text channel does; the texts then
    // wait in the session the broker kept for queue 2.
    ASSERT_EQ(iot_original_msgq_send(&r), 0);
  }
  ASSERT_EQ(hub_broker_restart(&broker), 0);
  EXPECT_EQ(collected_texts(texts.size()), texts);

  // And the member hears new traffic on its rebuilt connection.
  hub_bus_probe_t *peer = probe(nullptr);
  ASSERT_EQ(hub_bus_probe_publish(peer, "hub/q/11/raw/12", RAW_BYTES), 0);
  auto records = collected_records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data, RAW_BYTES);
}

namespace {

// A report of exactly `size` characters, numbered.
std::string report(int n, size_t size) {
  std::string t = R"({"method":"reportSubdevData","n":)" + std::to_string(n) + R"(,"pad":")";
  // The 2 is for the closing quote and brace. For n = 0 and size 300 the text so far has 42
  // characters, so 256 are added and the result is 42 + 256 + 2 = 300. size must be at least the
  // length so far plus 2, or the unsigned subtraction wraps.
  t.append(size - t.size() - 2, 'r');
  return t + "\"}";
}

// Texts collected so far, waiting while they still come in until count are there.
std::vector<std::string> collectedWhileComing(size_t count) {
  std::vector<std::string> got = collected_texts(count);
  // Goes on as long as the last round brought something new, so a slow delivery has no fixed limit
  // but a stalled one ends. With count 10000 and rounds giving 4000, 9000 and 9000, the third adds
  // nothing and 9000 are returned. If the first round is empty there is no second.
  for (size_t before = 0; got.size() < count && got.size() > before;) {
    before = got.size();
    got = collected_texts(count);
  }
  return got;
}

}  // namespace

TEST_P(Bus, burst_the_broker_takes_loses_nothing) {
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_original_msgq_init(11, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  // The counter runs since the process started, so earlier tests may have raised it; just the
  // difference says something about this test.
  const uint64_t droppedBefore = iot_msgq_dropped();
  // Far more than the pending bound holds at once, as fast as one thread sends.
  constexpr int BURST = 10000;
  std::vector<std::string> texts;
  for (int i = 0; i < BURST; ++i) {
    texts.push_back(report(i, 300));
    iot_msgq_record_t r = textRecord(2, 11, texts.back());
    ASSERT_EQ(iot_original_msgq_send(&r), 0) << "send " << i;
  }
  EXPECT_EQ(iot_msgq_dropped(), droppedBefore);
  const auto got = collectedWhileComing(texts.size());
  ASSERT_EQ(got.size(), texts.size());
  EXPECT_TRUE(got == texts) << "order";
}

// Threads sending on one channel at once, in sizes from a few bytes to the
// largest: whether a send goes out from its own thread or through the channel's
// thread, each thread's sends arrive whole and in its order, and none is lost.
TEST_P(Bus, senders_on_several_threads_each_keep_their_order) {
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_original_msgq_init(11, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  const uint64_t droppedBefore = iot_msgq_dropped();
  constexpr int THREADS = 4;
  constexpr int SENDS = 400;
  constexpr size_t SIZES[] = {60, 300, 2000, IOT_MSGQ_DATA_MAX - 1};
  auto text = [&](int thread, int n) {
    std::string t = "{\"t\":" + std::to_string(thread) + ",\"n\":" + std::to_string(n) + ",\"pad\":\"";
    // Each thread pads with its own letter, so bytes of one send mixed into another would show.
    // The sizes rotate with thread + n: thread 1 takes SIZES[3] for n = 2, which is 8191
    // characters, the longest text a record holds.
    t.append(SIZES[(thread + n) % std::size(SIZES)] - t.size() - 2, static_cast<char>('a' + thread));
    return t + "\"}";
  };
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int k = 0; k < THREADS; ++k) {
    // k is copied because the loop changes it while the threads run; the rest is captured by
    // reference and lives until the joins below. Failures are counted in an atomic, as a fatal
    // assertion would merely leave the lambda of its own thread.
    senders.emplace_back([&, k] {
      for (int n = 0; n < SENDS; ++n) {
        iot_msgq_record_t r = textRecord(2, 11, text(k, n));
        if (iot_original_msgq_send(&r) != 0) {
          ++refused;
        }
      }
    });
  }
  for (auto &t : senders) {
    t.join();
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(iot_msgq_dropped(), droppedBefore);
  const auto got = collectedWhileComing(THREADS * SENDS);
  ASSERT_EQ(got.size(), static_cast<size_t>(THREADS * SENDS));
  // The number expected next from each thread. Threads may interleave freely, but within one of
  // them a lost, repeated or swapped text differs from the one rebuilt here.
  int next[THREADS] = {};
  for (const auto &t : got) {
    // The sender's digit follows the five characters {"t": and is a single one, so THREADS must
    // not exceed 10.
    const int k = t[5] - '0';
    ASSERT_TRUE(k >= 0 && k < THREADS) << t.substr(0, 40);
    ASSERT_EQ(t, text(k, next[k])) << "thread " << k;
    ++next[k];
  }
}

// The broker is gone for 10 s while a sender goes on at 2 ms a report: what the
// pending bound holds arrives once it is back, in order; every other send said -1
// and is counted.
TEST_P(BusRestart, broker_away_10_s_loses_nothing_the_bound_holds_and_reports_the_rest) {
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_original_msgq_init(11, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  ASSERT_EQ(hub_broker_stop(&broker), 0);
  const uint64_t droppedBefore = iot_msgq_dropped();

  constexpr size_t SIZE = 1000;
  // What one send takes from the bound: 1000 + 15 = 1015 bytes. 1048576 / 1015 gives 1033 accepted
  // sends and leaves 3967 of the 5000 refused. The count is exact because no acknowledgement can
  // free room while the broker is away, and 1033 stays below the message bound.
  const size_t perSend = SIZE + std::strlen("hub/q/2/json/11");  // payload and topic
  std::vector<std::string> accepted;
  int refused = 0;
  std::string log = capture_stderr([&] {
    for (int i = 0; i < 5000; ++i) {
      const std::string t = report(i, SIZE);
      iot_msgq_record_t r = textRecord(2, 11, t);
      if (iot_original_msgq_send(&r) == 0) {
        accepted.push_back(t);
      } else {
        ++refused;
      }
      usleep(2000);
    }
  });
  EXPECT_EQ(accepted.size(), IOT_MSGQ_PENDING_BYTES / perSend) << "the bound is used, and no more";
  EXPECT_EQ(refused, 5000 - static_cast<int>(accepted.size()));
  EXPECT_EQ(iot_msgq_dropped() - droppedBefore, static_cast<uint64_t>(refused));
  const std::string dropping = "iot_msgq: dropping sends to the broker from record queue 11";
  const auto first = log.find(dropping);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("dropping sends", first + dropping.size()), std::string::npos) << "logged once";

  ASSERT_EQ(hub_broker_restart(&broker), 0);
  const auto got = collectedWhileComing(accepted.size());
  ASSERT_EQ(got.size(), accepted.size());
  EXPECT_TRUE(got == accepted) << "order";
  // Sending resumes, and the run of drops is summed up once.
  iot_msgq_record_t after = textRecord(2, 11, "{\"after\":1}");
  // The first accepted send ends the run of drops and logs its total, so the capture has to
  // surround this very send.
  log = capture_stderr([&] { EXPECT_EQ(iot_original_msgq_send(&after), 0); });
  EXPECT_NE(log.find("record queue 11 dropped " + std::to_string(refused) + " sends until now"), std::string::npos)
      << log;
  // The collector still holds the earlier texts, hence the count of one more than was accepted;
  // the new text must be the last.
  EXPECT_EQ(collected_texts(accepted.size() + 1).back(), "{\"after\":1}");
}

// A broker that is there but takes nothing (stopped with SIGSTOP): the send that
// finds the bound full waits, bounded, then it and the following ones are dropped
// at once until the broker takes messages again; nothing accepted is lost.
TEST_P(BusRestart, stuck_broker_makes_one_send_wait_then_drops_until_it_takes_again) {
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_original_msgq_init(11, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  // A stopped process keeps its sockets open, so the channel still counts as connected and a send
  // that finds the bound full waits, unlike with a broker that has gone away.
  ASSERT_EQ(kill(broker.pid, SIGSTOP), 0);
  const uint64_t droppedBefore = iot_msgq_dropped();
  std::vector<std::string> accepted;
  int refused = 0;
  capture_stderr([&] {
    // 3000 sends of 1015 bytes are about three times the bound. Were each of the nearly 2000 drops
    // to wait the full 5 s, the loop would run for more than two and a half hours; after the first
    // wait runs out, the later sends return at once.
    for (int i = 0; i < 3000; ++i) {
      const std::string t = report(i, 1000);
      iot_msgq_record_t r = textRecord(2, 11, t);
      if (iot_original_msgq_send(&r) == 0) {
        accepted.push_back(t);
      } else {
        ++refused;
      }
    }
  });
  // Resumed before the results are checked, because the accepted texts can arrive only once the
  // broker runs again.
  ASSERT_EQ(kill(broker.pid, SIGCONT), 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(iot_msgq_dropped() - droppedBefore, static_cast<uint64_t>(refused));
  const auto got = collectedWhileComing(accepted.size());
  ASSERT_EQ(got.size(), accepted.size());
  EXPECT_TRUE(got == accepted) << "order";
}

TEST_P(BusRestart, broker_down_at_start_is_waited_for) {
  // Known to the broker from an earlier run, as on every start after the first.
  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_original_msgq_init(11, collect_record), 0);
  ASSERT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  iot_msgq_exit();
  ASSERT_EQ(hub_broker_stop(&broker), 0);

  ASSERT_EQ(iot_msgq_init(2, collect_text), 0);
  ASSERT_EQ(iot_original_msgq_init(11, collect_record), 0);
  // Joining succeeds without a broker, since the connecting is left to the channel threads; an
  // open channel that is not ready keeps this wait going until its 200 ms are over.
  EXPECT_EQ(iot_msgq_wait_joined(200), -1);
  iot_msgq_record_t r = textRecord(2, 11, "{\"early\":1}");
  ASSERT_EQ(iot_original_msgq_send(&r), 0);
  ASSERT_EQ(hub_broker_restart(&broker), 0);
  EXPECT_EQ(iot_msgq_wait_joined(WAIT_MS), 0);
  EXPECT_EQ(collected_texts(1), std::vector<std::string>{"{\"early\":1}"});
}

namespace {
// Googletest adds this to the test name, so it must be made of letters, digits or underscores and
// differ between the two transports.
std::string transportName(const ::testing::TestParamInfo<hub_broker_transport> &p) {
  return p.param == HUB_BROKER_TCP ? "tcp" : "unix";
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(Transports, Bus, ::testing::Values(HUB_BROKER_UNIX, HUB_BROKER_TCP), transportName);
// BusRestart is a suite of its own although it derives from Bus, so it needs its own instantiation
// for its tests to run.
INSTANTIATE_TEST_SUITE_P(Transports, BusRestart, ::testing::Values(HUB_BROKER_UNIX, HUB_BROKER_TCP), transportName);

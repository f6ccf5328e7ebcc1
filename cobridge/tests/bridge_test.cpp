// The bridge's routing both ways, its sends through the link onto a pipe standing in
// for the device, and the watchdog's ticks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bridge.h"
#include "frame_support.h"
#include "paging.h"
#include "sdio_frame.h"
#include "sdio_serial.h"

namespace {

using cbtest::bytes;

// Builds a whole wire frame and cuts off its first six bytes, the same cut sdio_serial_rx_task
// makes before it calls the bridge. What stays is 1, the type's low and high byte, 0, then the
// payload, so an empty payload still gives four bytes.
bytes up_bytes(uint16_t type, const bytes &payload) {
  const bytes f = cbtest::wire_frame(type, payload);
  return bytes(f.begin() + 6, f.end());
}

struct UpRow {
  const char *name;
  uint16_t type;
  bytes payload;
  bridge_up_route_t route;
  // Compared only in rows routed as BRIDGE_UP_JSON; the other rows leave it empty.
  std::string text;  // for JSON: what reaches queue 9
};

TEST(BridgeUp, routes) {
  const std::string ok = "{\"method\":\"setMode\",\"data\":{\"mode\":1}}";
  const UpRow rows[] = {
      {"JSON with a method goes to queue 9", SDIO_TYPE_JSON, cbtest::text_bytes(ok), BRIDGE_UP_JSON, ok},
      {"JSON without its NUL ends at the payload's end", SDIO_TYPE_JSON, cbtest::text_bytes(ok, false), BRIDGE_UP_JSON,
       ok},
      {"a NUL inside ends the text", SDIO_TYPE_JSON, cbtest::cat(cbtest::text_bytes(ok), {'x', 'y'}), BRIDGE_UP_JSON,
       ok},
      {"empty method still is a method", SDIO_TYPE_JSON, cbtest::text_bytes("{\"method\":\"\"}"), BRIDGE_UP_JSON,
       "{\"method\":\"\"}"},
      {"no method", SDIO_TYPE_JSON, cbtest::text_bytes("{\"traceId\":\"1\"}"), BRIDGE_UP_DROP, ""},
      {"method not a text", SDIO_TYPE_JSON, cbtest::text_bytes("{\"method\":5}"), BRIDGE_UP_DROP, ""},
      {"not JSON", SDIO_TYPE_JSON, cbtest::text_bytes("garbage{"), BRIDGE_UP_DROP, ""},
      {"empty JSON payload", SDIO_TYPE_JSON, {}, BRIDGE_UP_DROP, ""},
      {"lone NUL", SDIO_TYPE_JSON, {0}, BRIDGE_UP_DROP, ""},
      {"heartbeat", SDIO_TYPE_HEARTBEAT, {}, BRIDGE_UP_HEARTBEAT, ""},
      {"heartbeat with bytes", SDIO_TYPE_HEARTBEAT, {1, 2, 3}, BRIDGE_UP_HEARTBEAT, ""},
      {"download answer", SDIO_TYPE_DOWNLOAD, bytes(30, 0x42), BRIDGE_UP_RAW, ""},
      {"other type without payload", 0x0001, {}, BRIDGE_UP_RAW, ""},
  };
  for (const UpRow &r : rows) {
    SCOPED_TRACE(r.name);
    const bytes in = up_bytes(r.type, r.payload);
    static iot_msgq_record_t rec;
    // The record is static and keeps the previous row's bytes, so each row refills it. A route
    // that writes nothing then leaves dest as four 0x7E bytes, which the last branch checks.
    std::memset(&rec, 0x7E, sizeof rec);
    ASSERT_EQ(bridge_up_route(in.data(), static_cast<int>(in.size()), &rec), r.route);
    if (r.route == BRIDGE_UP_JSON) {
      EXPECT_EQ(rec.dest, 9);
      EXPECT_EQ(rec.src, 11);
      EXPECT_EQ(rec.kind, IOT_MSGQ_KIND_JSON);
      EXPECT_EQ(rec.reserved, 0);
      // The length counts the terminating NUL: the 13 characters of the empty-method row give 14.
      // It is the same for a payload without a NUL or with bytes after it, so it follows the text
      // and not the payload's size.
      EXPECT_EQ(rec.length, static_cast<int>(r.text.size()) + 1);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data)), r.text);
    } else if (r.route == BRIDGE_UP_RAW) {
      EXPECT_EQ(rec.dest, 12);
      EXPECT_EQ(rec.src, 11);
      EXPECT_EQ(rec.kind, IOT_MSGQ_KIND_RAW);
      // ASSERT, because the next check builds a range from rec.length and must not run with a
      // wrong one. The row without payload gives 4 here.
      ASSERT_EQ(rec.length, static_cast<int>(in.size()));
      EXPECT_EQ(bytes(rec.data, rec.data + rec.length), in) << "1, type, 0, payload";
      EXPECT_EQ(rec.data[0], 1);
    } else {
      EXPECT_EQ(rec.dest, 0x7E7E7E7E) << "record untouched";
    }
  }
}

TEST(BridgeUp, too_short_to_carry_a_type_is_dropped) {
  static iot_msgq_record_t rec;
  // Three bytes hold the leading 1 and the type but lack the 0 after them. The second call passes
  // a sufficient count with a null pointer, so the two conditions are tested apart.
  const uint8_t b[3] = {1, 0x30, 0xB0};
  EXPECT_EQ(bridge_up_route(b, 3, &rec), BRIDGE_UP_DROP);
  EXPECT_EQ(bridge_up_route(nullptr, 4, &rec), BRIDGE_UP_DROP);
}

TEST(BridgeUp, list_request_going_up_sets_the_index_used_going_down) {
  const bytes in =
      up_bytes(SDIO_TYPE_JSON, cbtest::text_bytes("{\"method\":\"getRoutineList\",\"data\":{\"index\":10}}"));
  static iot_msgq_record_t rec;
  ASSERT_EQ(bridge_up_route(in.data(), static_cast<int>(in.size()), &rec), BRIDGE_UP_JSON);
  EXPECT_EQ(routine_index.load(), 10);
  // The paging indexes are globals of the process; a leftover 10 would move the window of a
  // routine reply in a later test.
  routine_index.store(0);
}

// Wraps b as the data of a raw record, with the other fields zero. The copy has no bound of its
// own, so b must fit into r.data.
iot_msgq_record_t raw_record(const bytes &b) {
  iot_msgq_record_t r{};
  r.kind = IOT_MSGQ_KIND_RAW;
  r.length = static_cast<int>(b.size());
  std::copy(b.begin(), b.end(), r.data);
  return r;
}

TEST(BridgeDown, raw_records_without_payload_are_dropped) {
  uint16_t type = 0;
  const uint8_t *payload = nullptr;
  int length = -1;
  // Four is the edge: the bytes 1, type, 0 are complete, but no payload follows them.
  for (int n : {0, 1, 3, 4}) {
    iot_msgq_record_t r = raw_record(bytes(static_cast<size_t>(n), 0xA5));
    EXPECT_EQ(bridge_down_raw(&r, &type, &payload, &length), -1) << n << " bytes";
  }
  iot_msgq_record_t neg = raw_record({});
  neg.length = -7;
  EXPECT_EQ(bridge_down_raw(&neg, &type, &payload, &length), -1);
  // One past the capacity of data, the smallest length that is too large; the negative one above
  // covers the other end.
  neg.length = IOT_MSGQ_DATA_MAX + 1;
  EXPECT_EQ(bridge_down_raw(&neg, &type, &payload, &length), -1);
  // Five bytes are the shortest record accepted: 0x28 and 0xB0 read low byte first give 0xB028,
  // and 5 - 4 leaves one payload byte. The payload pointer aims into r, so it is good only as long
  // as the record is.
  iot_msgq_record_t r = raw_record({1, 0x28, 0xB0, 0, 9});
  ASSERT_EQ(bridge_down_raw(&r, &type, &payload, &length), 0);
  EXPECT_EQ(type, 0xB028);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(payload, r.data + 4);
}

TEST(BridgeDown, text_without_nul_in_its_length_or_not_json_is_dropped) {
  iot_msgq_record_t r{};
  r.kind = IOT_MSGQ_KIND_JSON;
  // The record starts zeroed, so a NUL does follow the ten letters, but at offset 10, outside the
  // stated length. It must not count as the text's end.
  std::memset(r.data, 'x', 10);
  r.length = 10;
  bridge_down_text_t down;
  EXPECT_EQ(bridge_down_json(&r, &down), -1);
  r.length = 0;
  EXPECT_EQ(bridge_down_json(&r, &down), -1);
  std::strcpy(reinterpret_cast<char *>(r.data), "{not json");
  // Nine characters and the NUL, so the length is right and only the JSON parse can refuse this
  // text.
  r.length = 10;
  EXPECT_EQ(bridge_down_json(&r, &down), -1);
  std::strcpy(reinterpret_cast<char *>(r.data), "{\"method\":\"x\"}");
  r.length = 15;
  ASSERT_EQ(bridge_down_json(&r, &down), 0);
  // Compares addresses, not contents: a text that needs no paging is passed on from the record
  // itself without a copy.
  EXPECT_EQ(down.text, reinterpret_cast<const char *>(r.data)) << "unchanged text goes down as received";
  bridge_down_release(&down);
}

// The link's sends onto a pipe: the test reads the frames the device would get.
struct FakeDevice {
  int rd = -1;
  int wr = -1;
  // Non-blocking, so that take() on an empty pipe returns at once instead of hanging the test. The
  // descriptor is stored before the state goes up, since a send checks the state first and then
  // loads the descriptor.
  FakeDevice() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) == 0) {
      rd = fds[0];
      wr = fds[1];
    }
    sdio_serial_config.fd.store(wr);
    sdio_serial_config.state.store(SDIO_SERIAL_STATE_UP);
  }
  ~FakeDevice() {
    // The state leaves UP before the pipe is closed, so a later send ends with SDIO_SEND_NOT_UP
    // and does not write to a number that may have been reused.
    sdio_serial_config.state.store(SDIO_SERIAL_STATE_START);
    sdio_serial_config.fd.store(-1);
    close(rd);
    close(wr);
  }
  // Drains what has been written since the last call with one read. Two frames would come back
  // joined, so a size check on the result also shows that just one frame was sent.
  bytes take() {
    static uint8_t buf[1 << 16];
    const ssize_t n = read(rd, buf, sizeof buf);
    return n > 0 ? bytes(buf, buf + n) : bytes();
  }
};

iot_msgq_record_t json_record(const std::string &text) {
  iot_msgq_record_t r{};
  r.kind = IOT_MSGQ_KIND_JSON;
  r.dest = 11;
  r.src = 2;
  // The length includes the NUL, which the copy below takes along from c_str(). Text and NUL
  // together must fit into r.data.
  r.length = static_cast<int>(text.size()) + 1;
  std::memcpy(r.data, text.c_str(), text.size() + 1);
  return r;
}

TEST(BridgeDown, json_goes_down_as_one_frame_with_its_nul) {
  FakeDevice dev;
  const std::string text = "{\"method\":\"reportX\",\"data\":{}}";
  iot_msgq_record_t r = json_record(text);
  msgq_recv_cb(&r);
  const bytes f = dev.take();
  // 30 characters, the NUL and the 10 header bytes make 41.
  ASSERT_EQ(f.size(), text.size() + 1 + 10);
  EXPECT_EQ(sdio_tl_decode(f.data(), static_cast<int>(f.size())), 0);
  EXPECT_EQ(f[7] | (f[8] << 8), SDIO_TYPE_JSON);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data() + 10)), text);
  EXPECT_EQ(f.back(), 0);
}

TEST(BridgeDown, raw_goes_down_with_type_from_bytes_one_and_two) {
  FakeDevice dev;
  bytes req = {1, 0x28, 0xB0, 0};
  const bytes payload = {0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 8, 4, 0, 'h', ':', '/', 0};
  req.insert(req.end(), payload.begin(), payload.end());
  iot_msgq_record_t r = raw_record(req);
  msgq_recv_cb(&r);
  const bytes f = dev.take();
  // The record's four leading bytes do not travel as payload: the type moves into the frame header
  // and the 0 is dropped. A record of 30 bytes thus becomes a frame of 26 + 10 = 36.
  ASSERT_EQ(f.size(), payload.size() + 10);
  EXPECT_EQ(sdio_tl_decode(f.data(), static_cast<int>(f.size())), 0);
  EXPECT_EQ(f[7], 0x28);
  EXPECT_EQ(f[8], 0xB0);
  EXPECT_EQ(bytes(f.begin() + 10, f.end()), payload);

  iot_msgq_record_t four = raw_record({1, 0x28, 0xB0, 0});
  msgq_recv_cb(&four);
  EXPECT_TRUE(dev.take().empty()) << "four bytes carry no payload: nothing sent";
}

TEST(BridgeDown, payload_above_2038_bytes_is_refused_whole) {
  FakeDevice dev;
  // The text and its NUL: 2038 bytes fit, 2039 do not.
  const auto text_of = [](size_t n) {  // a JSON text of n characters
    const std::string head = "{\"method\":\"m\",\"d\":\"";
    // The head has 19 characters and the tail 2, so n = 2037 is filled with 2016 letters. n must
    // be at least 21, or the unsigned subtraction wraps.
    return head + std::string(n - head.size() - 2, 'a') + "\"}";
  };
  const std::string fits = text_of(2037);
  ASSERT_EQ(fits.size() + 1, 2038u);
  EXPECT_EQ(sdio_serial_send(fits.c_str()), 0);
  EXPECT_EQ(dev.take().size(), 2048u);
  const std::string over = text_of(2038);
  ASSERT_EQ(over.size() + 1, 2039u);
  // strnlen stops at 2038 here, so sdio_serial_send passes on 2039 and the encoder refuses it. The
  // 8000 characters below end as the same 2039.
  EXPECT_EQ(sdio_serial_send(over.c_str()), SDIO_SEND_REFUSED);
  iot_msgq_record_t r = json_record(over);
  msgq_recv_cb(&r);
  const std::string huge(8000, 'x');
  EXPECT_EQ(sdio_serial_send(huge.c_str()), SDIO_SEND_REFUSED);
  static uint8_t raw[IOT_MSGQ_DATA_MAX];
  EXPECT_EQ(sdio_serial_send_ascii(0xB028, raw, 2039), SDIO_SEND_REFUSED);
  EXPECT_EQ(sdio_serial_send_ascii(0xB028, raw, 2038), 0);
  // The pipe was last drained after the first send, so a single byte from one of the refused sends
  // would raise this size above 2048.
  EXPECT_EQ(dev.take().size(), 2048u) << "only the fitting frame was written";
  EXPECT_EQ(sdio_serial_config.state.load(), SDIO_SERIAL_STATE_UP) << "a refusal does not take the link down";
}

struct AckRow {
  const char *name;
  std::string text;  // the text not sent
  std::string ack;   // the acknowledgement for queue 9, "" for none
};

TEST(BridgeDown, text_not_sent_is_answered_with_an_error_acknowledgement) {
  // The acknowledgements are compared as exact text, which also fixes the key order: method, code,
  // traceId, result. A trace id is copied only when it is a text that is not empty.
  const AckRow rows[] = {
      {"request with trace id", R"({"method":"getSensorIdList","traceId":"1673395971000","data":{"accountId":"a"}})",
       R"({"method":"getSensorIdList","code":-59999999,"traceId":"1673395971000","result":{}})"},
      {"reply", R"({"traceId":"g1","code":0,"method":"getSubdevData","result":{"deviceList":[]}})",
       R"({"method":"getSubdevData","code":-59999999,"traceId":"g1","result":{}})"},
      {"empty trace id is left out", R"({"method":"reportSubdevData","traceId":"","data":{}})",
       R"({"method":"reportSubdevData","code":-59999999,"result":{}})"},
      {"no trace id", R"({"method":"m","data":{}})", R"({"method":"m","code":-59999999,"result":{}})"},
      {"trace id not a text", R"({"method":"m","traceId":7})", R"({"method":"m","code":-59999999,"result":{}})"},
      {"escapes kept", R"({"method":"a\"b","traceId":"t\n"})",
       R"({"method":"a\"b","code":-59999999,"traceId":"t\n","result":{}})"},
      {"no method: nobody to answer", R"({"traceId":"1","data":{}})", ""},
      {"method not a text", R"({"method":5,"traceId":"1"})", ""},
      {"not JSON", "{\"method\":\"m\"", ""},
  };
  for (const AckRow &r : rows) {
    SCOPED_TRACE(r.name);
    static iot_msgq_record_t ack;
    // Refilled for each row, so that the rows without an acknowledgement can show that the record
    // was left alone.
    std::memset(&ack, 0x7E, sizeof ack);
    if (r.ack.empty()) {
      EXPECT_EQ(bridge_not_sent_ack(r.text.c_str(), &ack), -1);
      EXPECT_EQ(ack.dest, 0x7E7E7E7E) << "untouched";
      continue;
    }
    ASSERT_EQ(bridge_not_sent_ack(r.text.c_str(), &ack), 0);
    EXPECT_EQ(ack.dest, 9);
    EXPECT_EQ(ack.src, 11);
    EXPECT_EQ(ack.kind, IOT_MSGQ_KIND_JSON);
    EXPECT_EQ(ack.length, static_cast<int>(r.ack.size()) + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ack.data)), r.ack);
  }
}

TEST(BridgeDown, sends_need_the_link_up_and_a_failed_write_takes_it_down) {
  const uint8_t b[1] = {1};
  sdio_serial_config.state.store(SDIO_SERIAL_STATE_DOWN);
  EXPECT_EQ(sdio_serial_send("{}"), SDIO_SEND_NOT_UP);
  EXPECT_EQ(sdio_serial_send_ascii(7, b, 1), SDIO_SEND_NOT_UP);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A write to the read end fails with EBADF, so the frame is built and the device write itself
  // returns the error. That is the path that marks the link down.
  sdio_serial_config.fd.store(fds[0]);  // the read end refuses writes
  sdio_serial_config.state.store(SDIO_SERIAL_STATE_UP);
  EXPECT_EQ(sdio_serial_send("{}"), SDIO_SEND_FAILED);
  EXPECT_EQ(sdio_serial_config.state.load(), SDIO_SERIAL_STATE_DOWN);
  // Clears the shared descriptor before the pipe is closed, so the global configuration does not
  // keep a number that is no longer open.
  sdio_serial_config.fd.store(-1);
  sdio_serial_config.state.store(SDIO_SERIAL_STATE_START);
  close(fds[0]);
  close(fds[1]);
}

TEST(BridgeDown, schedule_reply_is_paged_on_the_wire) {
  FakeDevice dev;
  schedule_index.store(3);
  std::string list;
  // Each element equals its own position, so the numbers left in the reply show which positions
  // were kept.
  for (int i = 0; i < 9; ++i) {
    list += (i ? "," : "") + std::to_string(i);
  }
  iot_msgq_record_t r = json_record(
      "{\"method\":\"getTsScheduleList\",\"traceId\":\"5\",\"result\":{\"total\":9,\"scheduleList\":[" + list + "]}}");
  msgq_recv_cb(&r);
  const bytes f = dev.take();
  ASSERT_GT(f.size(), 10u);
  // With index 3 the window runs from 3 to 3 + 6 - 1 = 8, and elements 0 to 2 are deleted. "total"
  // stays 9, the size of the whole list.
  EXPECT_EQ(
      std::string(reinterpret_cast<const char *>(f.data() + 10)),
      "{\"method\":\"getTsScheduleList\",\"traceId\":\"5\",\"result\":{\"total\":9,\"scheduleList\":[3,4,5,6,7,8]}}");
  schedule_index.store(0);
}

// Watchdog ticks against counting stand-ins for the link.
int g_init_calls, g_reset_calls, g_sync_calls;
int g_init_result, g_reset_result;
int fake_init() {
  ++g_init_calls;
  return g_init_result;
}
int fake_reset() {
  ++g_reset_calls;
  return g_reset_result;
}
void fake_sync() { ++g_sync_calls; }
constexpr bridge_link_ops_t FAKE_OPS = {fake_init, fake_reset, fake_sync};

struct WatchdogTest : ::testing::Test {
  bridge_watchdog_t wd;
  void SetUp() override {
    g_init_calls = g_reset_calls = g_sync_calls = 0;
    g_init_result = g_reset_result = 0;
    // heartbeat_lost belongs to the bridge and outlives a test, unlike wd, which is new with each
    // fixture object.
    heartbeat_lost.store(0);
    wd.init_result = 0;  // init at start-up succeeded
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      bridge_watchdog_tick(&wd, &FAKE_OPS);
    }
  }
};

TEST_F(WatchdogTest, version_request_once_after_start_and_rebuild_after_eleven_silent_ticks) {
  ticks(1);
  EXPECT_EQ(g_sync_calls, 1);
  // Ticks 2 to 10: the count reaches 10 without a rebuild, which fixes the threshold from below.
  ticks(9);
  EXPECT_EQ(g_sync_calls, 1);
  EXPECT_EQ(g_reset_calls, 0);
  EXPECT_EQ(heartbeat_lost.load(), 10);
  ticks(1);
  EXPECT_EQ(g_reset_calls, 1) << "the eleventh silent tick rebuilds";
  EXPECT_EQ(heartbeat_lost.load(), 0);
  EXPECT_EQ(g_sync_calls, 1);
  ticks(1);
  EXPECT_EQ(g_sync_calls, 2) << "exactly one version request after the reset";
  ticks(5);
  EXPECT_EQ(g_sync_calls, 2);
}

TEST_F(WatchdogTest, frames_keep_the_link) {
  for (int i = 0; i < 50; ++i) {
    ticks(1);
    // Stands for a frame after every tick: four bytes, 1, 0xFF, 0xFF, 0. Each one clears the
    // count, so 50 ticks never add up to eleven silent ones. The temporary lives until the call
    // returns.
    sdio_recv_cb(up_bytes(SDIO_TYPE_HEARTBEAT, {}).data(), 4);
  }
  EXPECT_EQ(g_reset_calls, 0);
  EXPECT_EQ(g_sync_calls, 1);
}

TEST_F(WatchdogTest, failed_init_is_retried_every_tick_then_version_request) {
  wd.init_result = -1;
  g_init_result = -1;
  // Starts above zero to show that a tick with a failed init clears the count, so no reset can
  // fall due while the link has never been up.
  heartbeat_lost.store(5);
  ticks(3);
  EXPECT_EQ(g_init_calls, 3);
  EXPECT_EQ(heartbeat_lost.load(), 0);
  EXPECT_EQ(g_sync_calls, 0);
  g_init_result = 0;
  ticks(1);
  EXPECT_EQ(g_init_calls, 4);
  EXPECT_EQ(g_sync_calls, 0) << "the tick that inits ends there";
  ticks(1);
  EXPECT_EQ(g_sync_calls, 1);
  EXPECT_EQ(heartbeat_lost.load(), 1);
}

TEST_F(WatchdogTest, failed_reset_is_retried_every_tick_then_version_request) {
  ticks(1);
  g_reset_result = -1;
  // The first tick already counted one, so the tenth of these is the eleventh silent tick and
  // makes the failing reset call.
  ticks(10);
  EXPECT_EQ(g_reset_calls, 1);
  // After a failed reset the next try does not wait for eleven more ticks: four ticks make four
  // more calls, 1 + 4 = 5.
  ticks(4);
  EXPECT_EQ(g_reset_calls, 5);
  EXPECT_EQ(heartbeat_lost.load(), 0);
  EXPECT_EQ(g_sync_calls, 1);
  g_reset_result = 0;
  ticks(1);
  EXPECT_EQ(g_reset_calls, 6);
  // The tick whose reset succeeds sends no version request; the request comes with the following
  // one, and the three after that do not repeat it.
  ticks(1);
  EXPECT_EQ(g_sync_calls, 2);
  ticks(3);
  EXPECT_EQ(g_sync_calls, 2);
}

}  // namespace

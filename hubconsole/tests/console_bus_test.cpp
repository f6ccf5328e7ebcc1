// hubconsole as a program: its command line, an unreachable broker, and a bare
// broker given by URL (TCP, as a development board's would be) with a member
// that sends the hub's reports; the state the page reads, a broker restart, the
// read-only refusal of controls, and the refusal of a foreign Host.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hub_broker_fixture.h"
#include "hub_bus_probe.h"
#include "testsupport.h"

namespace {

std::string console() { return hubtest::programPath("hubconsole"); }

// One HTTP exchange; the answer's whole text ("" when nothing came).
std::string http(int port, const std::string &request) {
  const int fd = hubtest::connectTcp(port);
  if (fd < 0) return "";
  size_t off = 0;
  // write may take only part of the request, so the rest is sent from off. An error ends the
  // sending, but whatever was answered is still read below.
  while (off < request.size()) {
    const ssize_t n = write(fd, request.data() + off, request.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  // Collects until a read brings nothing, normally because the console closed the connection as
  // the request asked. Headers and body stay in one text, so tests can search both.
  for (ssize_t n; (n = hubtest::readFor(fd, buf, sizeof buf, 5000)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// An empty host gives the console's own address; another value sends a Host header that differs
// from where the connection really goes.
std::string get(int port, const std::string &path, const std::string &host = "") {
  const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
  return http(port, "GET " + path + " HTTP/1.1\r\nHost: " + h + "\r\nConnection: close\r\n\r\n");
}

// Polls every 100 ms and tries once more after the last sleep, so a change in that interval still
// counts. Time spent inside test is not counted, so the real wait can exceed ms.
bool eventually(const std::function<bool()> &test, int ms) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (test()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return test();
}

// Runs the real program once for each row and demands both exit status 2 and the text that tells
// the user why.
TEST(HubConsoleCommandLine, bad_lines_exit_2_with_a_reason) {
  struct {
    std::vector<std::string> args;
    const char *says;
  } rows[] = {
      {{"--port", "0"}, "--port takes 1 to 65535"},
      {{"--port", "80x"}, "--port takes 1 to 65535"},
      {{"--ring", "3"}, "--ring takes 16"},
      {{"--max-text", "99999999"}, "--max-text takes"},
      {{"--bus", "http://hub"}, "bad --bus URL"},
      {{"--cloud", "tcp:x"}, "bad --cloud URL"},
      {{"--hub-id", "a/b"}, "--hub-id is one topic level"},
      {{"--wait"}, "option needs a value"},
      {{"--frobnicate"}, "unknown option"},
      {{"extra"}, "unexpected argument"},
  };
  for (const auto &r : rows) {
    std::vector<std::string> argv{console()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    auto p = hubtest::spawnProcess(argv);
    ASSERT_TRUE(p);
    ASSERT_TRUE(hubtest::waitExit(*p, 10000)) << r.args[0];
    // WIFEXITED comes first because WEXITSTATUS means something only after a normal exit; a death
    // by signal must not pass as a refusal.
    EXPECT_TRUE(WIFEXITED(p->status) && WEXITSTATUS(p->status) == 2) << r.args[0] << ": " << hubtest::outputOf(*p);
    EXPECT_NE(hubtest::outputOf(*p).find(r.says), std::string::npos) << hubtest::outputOf(*p);
  }
  auto help = hubtest::spawnProcess({console(), "-h"});
  ASSERT_TRUE(hubtest::waitExit(*help, 10000));
  EXPECT_TRUE(WIFEXITED(help->status) && WEXITSTATUS(help->status) == 0);
  EXPECT_NE(hubtest::outputOf(*help).find("usage: hubconsole"), std::string::npos);
}

// The socket path lies in a fresh temporary directory where nothing listens, so connecting must
// fail. With --cloud none the bus is the only broker left to blame, and the message must name its
// URL.
TEST(HubConsoleCommandLine, unreachable_broker_exits_1_and_says_which) {
  hubtest::TempDir dir;
  auto p = hubtest::spawnProcess({console(), "--bus", "unix:" + dir.file("none.sock"), "--cloud", "none", "--wait", "0",
                                  "--port", std::to_string(hubtest::freeTcpPort())});
  ASSERT_TRUE(p);
  ASSERT_TRUE(hubtest::waitExit(*p, 20000));
  EXPECT_TRUE(WIFEXITED(p->status) && WEXITSTATUS(p->status) == 1) << hubtest::outputOf(*p);
  EXPECT_NE(hubtest::outputOf(*p).find("cannot reach the bus broker at unix:" + dir.file("none.sock")),
            std::string::npos)
      << hubtest::outputOf(*p);
}

// An empty origin leaves the Origin header out altogether, which is how a test sends a request
// without one instead of with a foreign one.
std::string post(int port, const std::string &type, const std::string &body, const std::string &origin = "") {
  return http(port, "POST /api/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                        (origin.empty() ? "" : "\r\nOrigin: " + origin) + "\r\nConnection: close\r\n\r\n" + body);
}

// Gives each test its own TCP broker and a hubconsole process attached to it, without a cloud
// broker. Tests reach the console over HTTP on port and the broker through a bus probe; TearDown
// also judges how the process ended.
class BareBroker : public ::testing::Test {
 protected:
  hub_broker_t broker{};
  std::unique_ptr<hubtest::Process> con;
  int port = 0;
  // SetUp asks this after construction is complete, so a derived fixture's override takes effect
  // and can add --control.
  virtual bool control() const { return false; }
  void SetUp() override {
    hub_broker_options_t o;
    o.transport = HUB_BROKER_TCP;
    ASSERT_EQ(hub_broker_start(&broker, &o), 0);
    port = hubtest::freeTcpPort();
    std::vector<std::string> argv{console(), "--bus", broker.url, "--cloud", "none", "--port", std::to_string(port)};
    if (control()) argv.push_back("--control");
    con = hubtest::spawnProcess(argv);
    ASSERT_TRUE(con);
    // Tests connect at once, so SetUp must not return before the console says it is serving.
    ASSERT_TRUE(hubtest::waitOutput(*con, "hubconsole: serving", 20000)) << hubtest::outputOf(*con);
  }
  void TearDown() override {
    // con is still null when SetUp failed before spawning. The console is stopped before its
    // broker is destroyed, and must exit with 0 without a sanitizer report.
    if (con) {
      const int st = hubtest::stopProcess(*con, 5000);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << hubtest::outputOf(*con);
      EXPECT_TRUE(hubtest::sanitizerClean(*con)) << hubtest::outputOf(*con);
    }
    hub_broker_destroy(&broker);
  }
};

// Publishes one report as a bus member and follows it to /api/state, with markup as the device
// name to show that it arrives unchanged. The same console, started without --control, must then
// refuse a control and a foreign Host.
TEST_F(BareBroker, reports_on_the_bus_become_the_sensor_table_as_text) {
  hub_bus_probe_t *member = hub_bus_probe_open(&broker, "hub/#");
  ASSERT_NE(member, nullptr);
  const std::string report =
      R"({"method":"reportSubdevData","traceId":"7","data":{"virtual":0,"onlineStatus":1,"tempInF":71.5,)"
      R"("deviceName":"<img src=x onerror=alert(1)>","deviceId":"zb-sensor-07","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}})";
  ASSERT_EQ(hub_bus_probe_publish(member, "hub/q/11/json/2", report), 0);
  std::string state;
  ASSERT_TRUE(eventually(
      [&] {
        // The report passes through the broker to another process, so the state is asked for
        // repeatedly; the last answer is kept for the failure text.
        state = get(port, "/api/state");
        return state.find("\"id\":\"zb-sensor-07\"") != std::string::npos;
      },
      10000))
      << state;
  // The name travels as a JSON string; the page puts it in as text (browser test).
  EXPECT_NE(state.find("\"name\":\"<img src=x onerror=alert(1)>\""), std::string::npos);
  EXPECT_NE(state.find("Content-Security-Policy: default-src 'none'; script-src 'self'"), std::string::npos);
  EXPECT_NE(state.find("\"control\":false"), std::string::npos);

  // Read-only without --control.
  const std::string body = R"({"id":"list","fields":{}})";
  // This local name hides the post helper above, so the request is put together here and sent
  // through http.
  const std::string post =
      http(port, "POST /api/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_NE(post.find("HTTP/1.1 403"), std::string::npos) << post;
  EXPECT_NE(post.find("read-only"), std::string::npos) << post;
  // A name that is not this console's.
  EXPECT_NE(get(port, "/api/state", "rebound.example:" + std::to_string(port)).find("HTTP/1.1 421"), std::string::npos);
  hub_bus_probe_close(member);
}

// Stops the broker under a running console, waits for the loss to be reported, starts it again and
// sends a report, which proves that messages arrive again and not just that the state says so.
TEST_F(BareBroker, broker_restart_is_shown_and_survived) {
  ASSERT_EQ(hub_broker_stop(&broker), 0);
  std::string state;
  ASSERT_TRUE(eventually(
      [&] {
        state = get(port, "/api/state");
        return state.find("bus broker lost") != std::string::npos;
      },
      15000))
      << state;
  // Restarted only after the loss has shown in the state, since the next check counts on losses
  // being 1.
  ASSERT_EQ(hub_broker_restart(&broker), 0);
  ASSERT_TRUE(eventually(
      [&] {
        state = get(port, "/api/state");
        // Both parts must be in the same answer: up tells that the connection is back, losses that
        // it had been gone.
        return state.find("\"name\":\"bus\",\"known\":true,\"up\":true,\"since\"") != std::string::npos &&
               state.find("\"losses\":1") != std::string::npos;
      },
      15000))
      << state;
  hub_bus_probe_t *member = hub_bus_probe_open(&broker, "hub/#");
  ASSERT_NE(member, nullptr);
  ASSERT_EQ(hub_bus_probe_publish(member, "hub/q/11/json/2",
                                  R"({"method":"reportSubdevData","data":{"deviceId":"after-restart","tempInF":70}})"),
            0);
  EXPECT_TRUE(
      eventually([&] { return get(port, "/api/state").find("\"id\":\"after-restart\"") != std::string::npos; }, 10000));
  hub_bus_probe_close(member);
}

// The same fixture with --control given, so that controls are carried out instead of answered with
// 403.
class BareBrokerControl : public BareBroker {
  bool control() const override { return true; }
};

// Follows one good control to the bus, then tries requests that must be refused. The deviceId
// contains escaped quotes that would form a second method member if its value were pasted in as
// raw text.
TEST_F(BareBrokerControl, a_control_sends_its_values_as_json_values_and_refuses_the_rest) {
  hub_bus_probe_t *bridge = hub_bus_probe_open(&broker, "hub/q/9/json/+");
  ASSERT_NE(bridge, nullptr);
  // Without a cloud broker the cloud's message enters the bus where the bridge puts it.
  const std::string sent =
      post(port, "application/json", R"({"id":"delete","fields":{"deviceId":"x\",\"method\":\"resetDevice"}})");
  EXPECT_NE(sent.find("HTTP/1.1 200"), std::string::npos) << sent;
  auto got = hub_bus_probe_wait(bridge, 1, 10000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "hub/q/9/json/11");
  // The quotes are still escaped, so the whole text remains one deviceId value.
  EXPECT_EQ(
      got[0].payload,
      R"({"method":"deleteSensorNotify","traceId":"console-1","data":{"deviceId":"x\",\"method\":\"resetDevice"}})");
  // Each row gives a request and the status it must get: wrong content type, foreign origin,
  // unacceptable unit, missing field, a deviceId of 128 characters, an id not offered here, and a
  // body that is not JSON.
  struct {
    std::string type, body, origin, status;
  } rows[] = {
      {"text/plain", R"({"id":"list","fields":{}})", "", "HTTP/1.1 415"},
      {"application/json", R"({"id":"list","fields":{}})", "http://elsewhere.example", "HTTP/1.1 403"},
      {"application/json", R"({"id":"unit","fields":{"deviceId":"a","tempUnit":"1; reboot"}})", "", "HTTP/1.1 400"},
      {"application/json", R"({"id":"delete","fields":{}})", "", "HTTP/1.1 400"},
      {"application/json", R"({"id":"delete","fields":{"deviceId":")" + std::string(128, 'x') + R"("}})", "",
       "HTTP/1.1 400"},
      {"application/json", R"({"id":"broker-restart","fields":{}})", "", "HTTP/1.1 404"},  // the simulator's only
      {"application/json", "not json", "", "HTTP/1.1 400"},
  };
  for (const auto &r : rows) {
    const std::string answer = post(port, r.type, r.body, r.origin);
    EXPECT_NE(answer.find(r.status), std::string::npos) << r.body << "\n" << answer;
  }
  // Asks for a second message that must not come; the one counted is the delete sent at the start,
  // and the wait gives a stray one time to arrive.
  EXPECT_EQ(hub_bus_probe_wait(bridge, 2, 500).size(), 1u);  // none of them sent anything
  hub_bus_probe_close(bridge);
}

}  // namespace

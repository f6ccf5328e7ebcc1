// zbsim as a process on a real broker: its command line, the sensor file, the
// retained state, the NCP requests and answers, steering through the broker.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <string>

#include "hub_broker_fixture.h"
#include "hub_bus_probe.h"
#include "testsupport.h"

namespace {

// Longest time to wait for something expected, not a fixed pause: the helpers return as soon as it
// arrives, so only a failing test takes this long.
constexpr int WAIT_MS = 20000;

// Holds on to the process after it ended, because its status and output are read later. ended
// tells a real exit from a timeout or a failed start.
struct Finished {
  std::unique_ptr<hubtest::Process> p;
  bool ended = false;
};

Finished runToEnd(const std::vector<std::string> &args) {
  std::vector<std::string> argv{hubtest::programPath("zbsim")};
  argv.insert(argv.end(), args.begin(), args.end());
  Finished r;
  r.p = hubtest::spawnProcess(argv);
  r.ended = r.p && hubtest::waitExit(*r.p, WAIT_MS);
  return r;
}

// Gives -1 when the program did not start, ran past WAIT_MS or was killed by a signal. No test
// expects -1, so these cases fail the comparison. ended is tested first, as p may be null without
// it.
int exitCode(const Finished &r) { return r.ended && WIFEXITED(r.p->status) ? WEXITSTATUS(r.p->status) : -1; }

// says is a piece of text that must occur somewhere in the output, so the wording around it may
// change.
struct CommandLine {
  std::vector<std::string> args;
  int code;
  const char *says;
};

class ZbsimCommandLine : public ::testing::TestWithParam<CommandLine> {};

TEST_P(ZbsimCommandLine, ends_with_a_meaningful_status) {
  const Finished r = runToEnd(GetParam().args);
  EXPECT_EQ(exitCode(r), GetParam().code);
  EXPECT_NE(hubtest::outputOf(*r.p).find(GetParam().says), std::string::npos) << hubtest::outputOf(*r.p);
}

// Each row ends in main before busOpen, so no broker is needed. 65 and 0 lie just outside the
// accepted ranges of -n and -p.
INSTANTIATE_TEST_SUITE_P(Rows, ZbsimCommandLine,
                         ::testing::Values(CommandLine{{"-h"}, 0, "sim/zigbee/silent"},
                                           CommandLine{{"-n", "65"}, 2, "-n takes 0 to 64"},
                                           CommandLine{{"-p", "0"}, 2, "-p takes"},
                                           CommandLine{{"--bogus"}, 2, "unknown option"},
                                           CommandLine{{"extra"}, 2, "no arguments"},
                                           CommandLine{{"-f", "/nonexistent/sensors.json"}, 2, "cannot read"}));

TEST(ZbsimSensorFile, a_folder_given_as_the_file_is_one_error_line_and_status_2) {
  hubtest::TempDir dir;
  const Finished r = runToEnd({"-f", dir.path});
  EXPECT_EQ(exitCode(r), 2);
  // The whole output is compared, so a second line or a crash report would fail the test as well.
  EXPECT_EQ(hubtest::outputOf(*r.p),
            hubtest::programPath("zbsim") + ": cannot read " + dir.path + ": Is a directory\n");
}

class ZbsimBus : public ::testing::Test {
 protected:
  hub_broker_t broker = {};
  hubtest::TempDir dir;
  std::unique_ptr<hubtest::Process> zb;
  hub_bus_probe_t *out = nullptr;  // what zbsim sends to the services
  hub_bus_probe_t *state = nullptr;

  // The probes subscribe before zbsim is started, so what it sends when it first joins its sensors
  // is not missed.
  void SetUp() override {
    ASSERT_EQ(hub_broker_start(&broker, nullptr), 0);
    // The plus covers one topic level, so one probe sees both the messages to queue 2 and the
    // version answers on queue 7, in one sequence.
    out = hub_bus_probe_open(&broker, "hub/q/+/json/3");
    state = hub_bus_probe_open(&broker, "sim/zigbee/state");
    ASSERT_TRUE(out && state);
  }
  void TearDown() override {
    // zb is still null if the test failed before the start. The process is stopped while the
    // broker still runs, and its sanitizer result is read after that.
    if (zb) {
      hubtest::stopProcess(*zb);
      EXPECT_TRUE(hubtest::sanitizerClean(*zb));
    }
    hub_bus_probe_close(out);
    hub_bus_probe_close(state);
    hub_broker_destroy(&broker);
  }
  void startWith(const std::string &sensors, std::vector<std::string> args = {}) {
    const std::string file = dir.file("sensors.json");
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the process reads it.
    std::ofstream(file) << sensors;
    std::vector<std::string> argv{hubtest::programPath("zbsim"), "-f", file};
    argv.insert(argv.end(), args.begin(), args.end());
    zb = hubtest::spawnProcess(argv);
    ASSERT_TRUE(zb && hubtest::waitOutput(*zb, "zbsim: ready on the bus", WAIT_MS)) << hubtest::outputOf(*zb);
  }
  // Looks only at the newest state received, since an older one may describe sensors before a
  // change. Returns an empty text when none with the wanted piece came in time.
  std::string lastState(const std::string &contains) {
    for (int waited = 0; waited < WAIT_MS; waited += 100) {
      auto all = hub_bus_probe_wait(state, 1, 100);
      if (!all.empty() && all.back().payload.find(contains) != std::string::npos) {
        return all.back().payload;
      }
    }
    return "";
  }
  // seen is a cursor into everything the probe has collected, carried from call to call. Messages
  // on other topics are passed over for good: with one on queue 7 followed by one on queue 2,
  // asking for queue 2 moves seen from 0 to 2, and the first can no longer be found. Calls must
  // therefore follow the order of sending.
  std::string nextOn(const std::string &topic, size_t *seen) {
    for (int waited = 0; waited < WAIT_MS; waited += 100) {
      auto all = hub_bus_probe_wait(out, *seen + 1, 100);
      for (; *seen < all.size(); ++*seen) {
        if (all[*seen].topic == topic) {
          return all[(*seen)++].payload;
        }
      }
    }
    return "";
  }
};

// The first sensor sets all its readings so that no default hides a lost member. The thermostat
// has no mac, which exercises the rule that takes it from the id.
const char *const FILE_SENSORS = R"({"sensors":[
  {"id":"kitchen","mac":"00158d00aabbccdd","name":"Kitchen","tempInF":70.5,"humidity":45,"battery":90,"rssi":-60,"version":"1.0.2"},
  {"id":"th-local","model":"thermostat","tempInF":69,"humidity":40}]})";

TEST_F(ZbsimBus, file_sensors_join_an_open_network_and_show_in_the_retained_state) {
  startWith(FILE_SENSORS, {"--open"});
  size_t seen = 0;
  // Position 1 is right behind the opening brace, so this also checks that the message begins with
  // these members in this order.
  EXPECT_EQ(nextOn("hub/q/2/json/3", &seen)
                .find(R"("method":"addDeviceNotify","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA",)"
                      R"("subDeviceId":"00158d00aabbccdd")"),
            1u);
  // Waiting for a joined sensor skips a state published before the join, which would fail the
  // comparison below.
  const std::string s = lastState(R"("joined":true)");
  EXPECT_NE(s.find(R"({"id":"kitchen","mac":"00158d00aabbccdd","model":"sensor","name":"Kitchen","joined":true,)"
                   R"("silent":false,"readings":{"tempInF":70.5,"humidity":45,"battery":90,"GW_RX_RSSI":-60,)"
                   R"("version":"1.0.2","zigbeeMac":"00158d00aabbccdd"})"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"({"id":"th-local","mac":"th-local","model":"thermostat")"), std::string::npos) << s;
  // A late subscriber gets the state at once: it is retained.
  hub_bus_probe_t *late = hub_bus_probe_open(&broker, "sim/zigbee/state");
  EXPECT_FALSE(hub_bus_probe_wait(late, 1, WAIT_MS).empty());
  hub_bus_probe_close(late);
}

// Runs without --open, so no sensor is admitted and the first message to queue 2 is the restart,
// not a join.
TEST_F(ZbsimBus, ncp_update_changes_the_version_it_reports) {
  startWith(FILE_SENSORS, {"--ncp-version", "0.9.1"});
  const std::string image = dir.file("ncp.gbl");
  // Only the first line carries the version; the bytes after it must not end up in the reported
  // text.
  std::ofstream(image) << "SIMVER 1.0.03\n" << std::string(1000, '\xA5');
  // The fixed trace id comes back in the answer, which can therefore be compared whole. Without
  // one, sendData would put in the wall clock.
  const std::string ask = R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"callService","traceId":"v1",)"
                          R"("data":{"service":"getNcpVersion","intPara":{}}})";
  size_t seen = 0;
  ASSERT_EQ(hub_bus_probe_publish(out, "hub/q/11/json/7", ask), 0);
  EXPECT_EQ(nextOn("hub/q/7/json/3", &seen),
            R"({"method":"reportZigbeeVersion","traceId":"v1","data":{"ncpVersion":"0.9.1"}})");
  ASSERT_EQ(hub_bus_probe_publish(
                out, "hub/q/11/json/7",
                R"({"deviceModel":"hub_ds","subDeviceId":"first","method":"callService","data":{"service":"otaNcp",)"
                R"("intPara":{"tty":"/dev/ttySAK1","filePath":")" +
                    image + R"(","version":"1.0.03"}}})"),
            0);
  const std::string restart = nextOn("hub/q/2/json/3", &seen);
  // The restart carries the wall clock as its trace id, so only the parts that do not vary are
  // checked.
  EXPECT_NE(restart.find(R"("method":"restartNotify")"), std::string::npos) << restart;
  EXPECT_NE(restart.find(R"("data":{"zigbeeVersion":"1.0.03"})"), std::string::npos) << restart;
  // The same question again shows that the new version was kept and not merely announced once.
  ASSERT_EQ(hub_bus_probe_publish(out, "hub/q/11/json/7", ask), 0);
  EXPECT_EQ(nextOn("hub/q/7/json/3", &seen),
            R"({"method":"reportZigbeeVersion","traceId":"v1","data":{"ncpVersion":"1.0.03"}})");
}

TEST_F(ZbsimBus, steering_through_the_broker_sets_and_reports_readings) {
  startWith(FILE_SENSORS, {"--open"});
  size_t seen = 0;
  // Takes the join message out of the way, so that the next one on this topic is the answer to the
  // set below.
  ASSERT_FALSE(nextOn("hub/q/2/json/3", &seen).empty());
  ASSERT_EQ(hub_bus_probe_publish(out, "sim/zigbee/set", R"({"id":"kitchen","tempInF":72,"battery":15})"), 0);
  const std::string r = nextOn("hub/q/2/json/3", &seen);
  EXPECT_NE(r.find(R"("method":"propertyNotify")"), std::string::npos) << r;
  // The set did not name the humidity; 45 from the file shows that members left out keep their
  // values.
  EXPECT_NE(r.find(R"("data":{"tempInF":72,"humidity":45,"battery":15,)"), std::string::npos) << r;
  ASSERT_EQ(hub_bus_probe_publish(out, "sim/zigbee/set", "not json"), 0);
  // A refused request changes no sensor and sends nothing to the services, so the event line is
  // where it shows.
  EXPECT_TRUE(hubtest::waitOutput(*zb, "set: refused, the payload is not a JSON object", WAIT_MS));
  // The thermostat reports although it has not joined, because steerReport asks for joined only
  // from Zigbee sensors, and it uses its own method name.
  ASSERT_EQ(hub_bus_probe_publish(out, "sim/zigbee/report", R"({"id":"th-local"})"), 0);
  const std::string own = nextOn("hub/q/2/json/3", &seen);
  EXPECT_NE(
      own.find(
          R"({"method":"reportLocalSensorData","deviceModel":"ZK_HUBX_THC_QRN-B807D-XNA_NA","subDeviceId":"th-local",)"),
      std::string::npos)
      << own;
}

}  // namespace

// A burst of 10,000 sensor reports through zonekeeper, at every log level: each
// one reaches the bus towards the cloud, in order, and zonekeeper's bus library
// drops nothing (its senders wait for the broker instead).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "zkrig.h"

using namespace zkrig;

namespace {

constexpr int BURST = 10000;  // the simulator's largest burst
constexpr int PROGRESS_MS = 30000;

// The temperatures of the reportSubdevData messages zonekeeper sent, waiting
// while more come in until count are there.
std::vector<double> reportedTemperatures(Hub &hub, size_t count) {
  static const std::regex TEMP(R"("tempInF":(-?[0-9.]+))");
  std::vector<double> temps;
  size_t seen = 0;
  for (auto last = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - last < std::chrono::milliseconds(PROGRESS_MS);) {
    const std::vector<std::string> all = sent(hub);
    if (all.size() > seen) {
      for (size_t i = seen; i < all.size(); ++i) {
        std::smatch m;
        if (methodOf(all[i]) == "reportSubdevData" && std::regex_search(all[i], m, TEMP)) {
          temps.push_back(std::stod(m[1]));
        }
      }
      seen = all.size();
      last = std::chrono::steady_clock::now();
    }
    if (temps.size() >= count) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return temps;
}

TEST(ZkBurst, ten_thousand_reports_arrive_whole_and_in_order_at_every_log_level) {
  for (int level = 0; level <= 6; ++level) {
    SCOPED_TRACE("log level " + std::to_string(level));
    Hub hub;
    Options o;
    o.sensors = 1;
    o.logLevel = level;
    ASSERT_TRUE(start(hub, o));
    ASSERT_TRUE(addAndJoin(hub, 1));
    // What came before the burst is not part of it.
    size_t earlyReports = 0;
    for (const std::string &m : sent(hub)) {
      earlyReports += methodOf(m) == "reportSubdevData" ? 1 : 0;
    }
    ASSERT_TRUE(steer(hub, "report", R"({"mac":")" + sensorMac(1) + R"(","count":)" + std::to_string(BURST) + "}"));
    std::vector<double> temps = reportedTemperatures(hub, earlyReports + BURST);
    ASSERT_GE(temps.size(), earlyReports);
    temps.erase(temps.begin(), temps.begin() + static_cast<long>(earlyReports));
    if (temps.size() != static_cast<size_t>(BURST)) {
      dump(hub);
    }
    ASSERT_EQ(temps.size(), static_cast<size_t>(BURST)) << "broker log: " << hubtest::readFile(hub.broker.log);
    // Each report of the burst moves the reading by 0.5 F, up and down in turn.
    for (size_t i = 1; i < temps.size(); ++i) {
      ASSERT_DOUBLE_EQ(temps[i] - temps[i - 1], i % 2 == 1 ? -0.5 : 0.5) << "report " << i;
    }
    EXPECT_EQ(hubtest::outputOf(*hub.zk).find("dropping sends"), std::string::npos);
    EXPECT_TRUE(stopZonekeeper(hub));
  }
}

}  // namespace

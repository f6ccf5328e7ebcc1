// The fixture of the zonekeeper end-to-end tests: one hub per test, both programs'
// output shown after a failure, zonekeeper stopped cleanly (its store written) at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zkrig.h"

namespace zkrig {

class ZkHubTest : public ::testing::Test {
 protected:
  Hub hub;
  void TearDown() override {
    if (HasFailure()) {
      dump(hub);
    }
    EXPECT_TRUE(stopZonekeeper(hub));
  }
  // The getSubdevData answer to a request with this traceId ("" when none came).
  std::string list(const std::string &traceId) {
    skipAll(hub);
    if (!cloudSend(hub, R"({"method":"getSubdevData","traceId":")" + traceId + R"(","data":{}})")) {
      return "";
    }
    return next(hub, "getSubdevData");
  }
};

}  // namespace zkrig

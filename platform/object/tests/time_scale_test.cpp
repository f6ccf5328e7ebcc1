// HUB_TIME_SCALE divides timer periods (this test runs with HUB_TIME_SCALE=1000).
#include <gtest/gtest.h>

#include "task_loop.h"
#include "task_test_util.h"

namespace {

using namespace task_test;

int on_tick(int event, void *) {
  record(event == ZK_TIMER_EXPIRED ? "expired" : "deleted");
  return 0;
}

TEST(TimeScale, periods_are_divided_by_the_scale) {
  ASSERT_EQ(zonekeeper_time_scale(), 1000.0);
  EXPECT_EQ(zonekeeper_scale_ms(60000), 60);
  EXPECT_EQ(zonekeeper_scale_ms(180000), 180);
  EXPECT_EQ(zonekeeper_scale_ms(1), 1) << "a positive time stays positive";
  EXPECT_EQ(zonekeeper_scale_ms(0), 0);
}

TEST(TimeScale, ten_minutes_of_hub_time_pass_in_under_a_minute) {
  running_task task;
  // Unscaled, the first expiry would come after ten minutes, far beyond the wait.
  ASSERT_NE(zonekeeper_task_add_timer("ten minutes", 600000, 600000, nullptr, on_tick, nullptr), 0);
  EXPECT_TRUE(wait_for([](const auto &ev) { return count(ev, "expired") >= 2; }, 60));
  run_on_task([] { zonekeeper_task_del_timer("ten minutes"); });
}

}  // namespace

// Service task: queued messages and named timers on the task thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "task_loop.h"
#include "task_test_util.h"

namespace {

using namespace task_test;

// Timer context: a heap-allocated label, freed on the deletion event (or on a one-shot's expiry).
struct ctx_t {
  // Starts each logged event. delete_self also uses it as the timer's name, so there the two must
  // match.
  std::string label;
  // Must be true for a timer that is left to expire with period 0, as no deletion event follows to
  // free the context. On a periodic timer it would free a context still in use.
  bool one_shot;
};

int on_timer(int event, void *context) {
  auto *c = static_cast<ctx_t *>(context);
  // Logged before the delete below, since the label lives in the context.
  record(c->label + (event == ZK_TIMER_EXPIRED ? " expired" : " deleted:" + std::to_string(event)));
  if (event != ZK_TIMER_EXPIRED || c->one_shot) {
    delete c;
  }
  return 0;
}

// The timer takes over the context once the add succeeds. After a refused add it still belongs to
// the caller.
ctx_t *ctx(const char *label, bool one_shot = false) { return new ctx_t{label, one_shot}; }

TEST(Task, messages_from_other_threads_arrive_in_order_as_copies) {
  running_task task;
  char text[] = "{\"method\":\"a\"}";
  std::thread sender([&] {
    EXPECT_EQ(zonekeeper_task_send_msg(ZK_TASK_MSG_BUS, text, static_cast<int>(std::strlen(text))), 0);
    // Changed after the send returned; the first event must still show the original text.
    text[2] = 'X';  // the queue holds its own copy
    EXPECT_EQ(zonekeeper_task_send_msg(5, "abc", 2), 0);
  });
  sender.join();
  ASSERT_TRUE(wait_for([](const auto &ev) { return ev.size() >= 2; }));
  EXPECT_EQ(events[0], "msg 17 14 {\"method\":\"a\"}");
  // Only the two bytes announced by the length arrive, and they arrive terminated, since the
  // handler logs the text as a C string.
  EXPECT_EQ(events[1], "msg 5 2 ab");
  // A null text with a length above zero is refused.
  EXPECT_EQ(zonekeeper_task_send_msg(1, nullptr, 3), -1);
}

TEST(Task, one_shot_fires_once_and_ends_without_a_deletion_event) {
  running_task task;
  ASSERT_NE(zonekeeper_task_add_timer("once", 5, 0, nullptr, on_timer, ctx("once", true)), 0);
  ASSERT_TRUE(wait_for([](const auto &ev) { return count(ev, "once expired") == 1; }));
  // The expiry is logged from inside the callback, so the timer may not be gone yet at that
  // moment. A job on the task thread runs only after the callback has returned.
  run_on_task([] {
    EXPECT_EQ(zonekeeper_task_find_timer("once"), nullptr);
    EXPECT_EQ(zonekeeper_task_del_timer("once"), -1);
  });
  EXPECT_EQ(events, (std::vector<std::string>{"once expired"}));
}

TEST(Task, periodic_repeats_until_deleted_and_deletion_hands_back_the_context) {
  running_task task;
  ctx_t *c = ctx("tick");
  ASSERT_NE(zonekeeper_task_add_timer("hub_ds/x/manage", 1, 2, nullptr, on_timer, c), 0);
  // At least three, not exactly three: the timer goes on firing until the job below deletes it.
  ASSERT_TRUE(wait_for([](const auto &ev) { return count(ev, "tick expired") >= 3; }));
  run_on_task([&] {
    // A lookup gives back the context pointer itself. It has to be compared before the deletion,
    // which frees it.
    EXPECT_EQ(zonekeeper_task_find_timer("hub_ds/x/manage"), c);
    EXPECT_EQ(zonekeeper_task_del_timer("hub_ds/x/manage"), 0);
    EXPECT_EQ(zonekeeper_task_find_timer("hub_ds/x/manage"), nullptr);
  });
  // Declared after task, so the lock is released before the task's destructor joins the thread,
  // whose callbacks need the same mutex to log.
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(events.back(), "tick deleted:" + std::to_string(ZK_TIMER_DELETED));
  EXPECT_EQ(count(events, events.back()), 1u);
}

int delete_self(int event, void *context) {
  auto *c = static_cast<ctx_t *>(context);
  record(c->label + (event == ZK_TIMER_EXPIRED ? " expired" : " deleted"));
  if (event == ZK_TIMER_EXPIRED) {
    // Comes back into this function with the deletion event, so c must not be used after this
    // call.
    zonekeeper_task_del_timer(c->label.c_str());  // frees c through the deletion event
  } else {
    delete c;
  }
  return 0;
}

TEST(Task, a_periodic_callback_may_delete_its_own_timer) {
  running_task task;
  ASSERT_NE(zonekeeper_task_add_timer("self", 1, 1, nullptr, delete_self, ctx("self")), 0);
  ASSERT_TRUE(wait_for([](const auto &ev) { return count(ev, "self deleted") == 1; }));
  run_on_task([] { EXPECT_EQ(zonekeeper_task_find_timer("self"), nullptr); });
  // One expiry only, although the period is 1: a timer deleted in its own callback is not armed
  // again.
  EXPECT_EQ(events, (std::vector<std::string>{"self expired", "self deleted"}));
}

// The expiry holds on until the deletion event has come (or a bounded wait ends):
// had the deletion not waited for it, the expiry would have seen its context freed.
int slow_expiry(int event, void *context) {
  auto *c = static_cast<ctx_t *>(context);
  if (event == ZK_TIMER_EXPIRED) {
    record("slow entered");
    // Running out of the one second is the good outcome. wait_for gives up the mutex while it
    // waits, so a deletion that did not wait could log its event and be noticed here.
    const bool freed = wait_for([](const auto &ev) { return count(ev, "slow deleted") == 1; }, 1);
    record(freed ? "slow expiry saw its context freed" : "slow left");
    return 0;
  }
  record("slow deleted");
  delete c;
  return 0;
}

TEST(Task, a_deletion_from_another_thread_waits_for_the_running_expiry) {
  running_task task;
  // The long period keeps a second expiry out of the log.
  ASSERT_NE(zonekeeper_task_add_timer("slow", 1, 3600000, nullptr, slow_expiry, ctx("slow")), 0);
  ASSERT_TRUE(wait_for([](const auto &ev) { return count(ev, "slow entered") == 1; }));
  EXPECT_EQ(zonekeeper_task_del_timer("slow"), 0);  // this thread is not the task's
  std::lock_guard<std::mutex> g(mu);
  // No waiting is needed before this check: the deletion returns only after the expiry has left
  // and the deletion event has run.
  EXPECT_EQ(events, (std::vector<std::string>{"slow entered", "slow left", "slow deleted"}));
}

TEST(Task, same_name_replaces_the_older_timer_which_frees_its_context) {
  running_task task;
  run_on_task([] {
    ctx_t *b = ctx("new", true);
    ASSERT_NE(zonekeeper_task_add_timer("req/dev/getSensorIdList", 3600000, 0, nullptr, on_timer, ctx("old")), 0);
    // Adding under a name in use deletes the older timer first, so "old deleted:0" is logged here,
    // and the lookup then finds b.
    ASSERT_NE(zonekeeper_task_add_timer("req/dev/getSensorIdList", 3600000, 0, nullptr, on_timer, b), 0);
    EXPECT_EQ(zonekeeper_task_find_timer("req/dev/getSensorIdList"), b);
    EXPECT_EQ(zonekeeper_task_del_timer("req/dev/getSensorIdList"), 0);
  });
  EXPECT_EQ(events, (std::vector<std::string>{"old deleted:0", "new deleted:0"}));
}

TEST(Task, timer_names_hold_eighty_characters) {
  running_task task;
  const std::string name80(80, 'n');
  const std::string name81(81, 'n');
  run_on_task([&] {
    ctx_t *c = ctx("long");
    EXPECT_NE(zonekeeper_task_add_timer(name80.c_str(), 3600000, 0, nullptr, on_timer, c), 0);
    EXPECT_EQ(zonekeeper_task_find_timer(name80.c_str()), c);
    // One character too many. A refused add returns 0 and calls no callback, which is why a null
    // context will do here and below.
    EXPECT_EQ(zonekeeper_task_add_timer(name81.c_str(), 1, 0, nullptr, on_timer, nullptr), 0);
    EXPECT_EQ(zonekeeper_task_find_timer(name81.c_str()), nullptr);
    EXPECT_EQ(zonekeeper_task_add_timer("no-callback", 1, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(zonekeeper_task_add_timer("negative", -1, 0, nullptr, on_timer, nullptr), 0);
    EXPECT_EQ(zonekeeper_task_del_timer(name80.c_str()), 0);
  });
  // The three refused adds leave no trace; the one event comes from the 80-character timer.
  EXPECT_EQ(events, (std::vector<std::string>{"long deleted:0"}));
}

TEST(Task, the_table_refuses_timers_beyond_its_bound) {
  running_task task;
  run_on_task([] {
    for (int i = 0; i < ZK_TIMER_MAX; ++i) {
      ASSERT_NE(zonekeeper_task_add_timer(("t" + std::to_string(i)).c_str(), 3600000, 0, nullptr, on_timer, ctx("t")),
                0);
    }
    ctx_t *extra = ctx("extra");
    EXPECT_EQ(zonekeeper_task_add_timer("extra", 3600000, 0, nullptr, on_timer, extra), 0);
    // The refused add did not take the context, so it is freed here.
    delete extra;
    for (int i = 0; i < ZK_TIMER_MAX; ++i) {
      // Each deletion frees one context and logs one event, so the count below must equal
      // ZK_TIMER_MAX.
      zonekeeper_task_del_timer(("t" + std::to_string(i)).c_str());
    }
  });
  EXPECT_EQ(count(events, "t deleted:0"), static_cast<size_t>(ZK_TIMER_MAX));
}

TEST(Task, factory_deletes_every_timer_and_each_frees_its_context) {
  running_task task;
  run_on_task([] {
    ASSERT_NE(zonekeeper_task_add_timer("hub_ds/h/manage subdevice", 20000, 20000, nullptr, on_timer, ctx("a")), 0);
    ASSERT_NE(zonekeeper_task_add_timer("m/s1/testreport", 60000, 60000, nullptr, on_timer, ctx("b")), 0);
    zonekeeper_task_factory();
    EXPECT_EQ(zonekeeper_task_find_timer("m/s1/testreport"), nullptr);
  });
  // The counts are added up because the order in which the timers are deleted is not part of the
  // check.
  EXPECT_EQ(count(events, "a deleted:0") + count(events, "b deleted:0"), 2u);
}

int add_from_callback(int event, void *) {
  if (event == ZK_TIMER_EXPIRED) {
    record("first expired");
    // Runs on the task thread while the loop is still handling the first timer, so the timer table
    // must bear a change in the middle of a callback. The new context is marked one-shot and frees
    // itself on expiry.
    zonekeeper_task_add_timer("second", 1, 0, nullptr, on_timer, ctx("second", true));
  }
  return 0;
}

TEST(Task, a_callback_may_add_a_timer) {
  running_task task;
  ASSERT_NE(zonekeeper_task_add_timer("first", 1, 0, nullptr, add_from_callback, nullptr), 0);
  ASSERT_TRUE(wait_for([](const auto &ev) { return count(ev, "second expired") == 1; }));
  EXPECT_EQ(events, (std::vector<std::string>{"first expired", "second expired"}));
}

TEST(Task, a_stop_before_the_loop_runs_is_not_lost) {
  zonekeeper_task_init(handler, 1);
  // The stop comes after the init but before the loop. If the loop forgot it on entry, the call
  // below would not return and the test would hang.
  zonekeeper_task_stop();
  EXPECT_EQ(zonekeeper_task_main_loop(0), 0);
}

}  // namespace

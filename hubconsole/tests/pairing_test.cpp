// Pairing of requests and replies on each wire, and the folding of idle probes,
// as rows of events in the order the wires carry them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pairing.h"

namespace {

// One event and what pair_event must make of it. linkSeq is -1 off the link, and rows count from 1
// because 0 means no partner.
struct row_t {
  wire_t wire;
  dir_t dir;
  const char *kind;
  const char *method;
  const char *trace;
  int linkSeq;
  // Expected: the row (1-based) it pairs with (0: none), folded, retry of.
  int pairs;
  bool folded;
  int retryOf;
};

// Feeds the rows through one table in order, so each row meets what the earlier ones left open.
void run(const char *name, const std::vector<row_t> &rows) {
  pair_table_t p;
  pair_init(&p);
  uint64_t seq = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const row_t &r = rows[i];
    wire_event_t e;
    e.seq = ++seq;  // row number
    // One second per row, far below PAIR_AGE_MAX_S, so age drops nothing in these tests.
    e.t = static_cast<double>(i);
    e.wire = r.wire;
    e.dir = r.dir;
    e.kind = r.kind;
    e.method = r.method;
    e.trace = r.trace;
    e.linkSeq = r.linkSeq;
    const pair_verdict_t v = pair_event(&p, &e);
    SCOPED_TRACE(std::string(name) + " row " + std::to_string(i + 1));
    EXPECT_EQ(v == PAIR_FOLD, r.folded);
    EXPECT_EQ(e.pairedWith, static_cast<uint64_t>(r.pairs));
    EXPECT_EQ(e.retryOf, static_cast<uint64_t>(r.retryOf));
  }
}

// Row 1 stays open while rows 2 to 4 each miss it in one respect. Row 5 matches in all and closes
// it, so the same message again in row 6 finds nothing.
TEST(Pairing, cloud_request_pairs_with_the_reply_of_its_method_and_trace) {
  run("cloud", {
                   {WIRE_CLOUD, DIR_DOWN, "json", "deleteSensorNotify", "t1", -1, 0, false, 0},
                   {WIRE_CLOUD, DIR_UP, "json", "reportSubdevData", "t1", -1, 0, false, 0},    // other method
                   {WIRE_BUS, DIR_UP, "json", "deleteSensorNotify", "t1", -1, 0, false, 0},    // other wire
                   {WIRE_CLOUD, DIR_UP, "json", "deleteSensorNotify", "t2", -1, 0, false, 0},  // other trace
                   {WIRE_CLOUD, DIR_UP, "json", "deleteSensorNotify", "t1", -1, 1, false, 0},
                   {WIRE_CLOUD, DIR_UP, "json", "deleteSensorNotify", "t1", -1, 0, false, 0},  // once only
               });
}

// Rows 1 and 2 both stay open, and the answer in row 3 takes the lower seq. Rows 4 and 5 agree in
// method but have an empty trace, so pair_message returns before searching or storing.
TEST(Pairing, same_direction_never_pairs_and_no_trace_never_opens) {
  run("dir", {
                 {WIRE_BUS, DIR_DOWN, "json", "versionReq", "1234546785", -1, 0, false, 0},
                 {WIRE_BUS, DIR_DOWN, "json", "versionReq", "1234546785", -1, 0, false, 0},
                 {WIRE_BUS, DIR_UP, "json", "versionReq", "1234546785", -1, 1, false, 0},  // the oldest first
                 {WIRE_BUS, DIR_UP, "json", "callService", "", -1, 0, false, 0},
                 {WIRE_BUS, DIR_DOWN, "json", "callService", "", -1, 0, false, 0},
             });
}

// The repeat in row 3 does not replace row 2 in slot 1, so ack 2 in row 4 names 2 and not 3. In
// row 8, one step back from ack 0 is (0 - 1 + 16) % 16 = 15, where row 7 waits.
TEST(Pairing, link_frames_pair_with_the_acknowledgement_that_settles_them) {
  run("link", {
                  {WIRE_UART, DIR_DOWN, "data", "", "", 0, 0, false, 0},
                  {WIRE_UART, DIR_DOWN, "data", "", "", 1, 0, false, 0},
                  {WIRE_UART, DIR_DOWN, "data", "", "", 1, 0, false, 2},  // sent again
                  {WIRE_UART, DIR_UP, "ack", "", "", 2, 2, false, 0},     // settles 0 and 1, names the newest
                  {WIRE_UART, DIR_UP, "data", "", "", 0, 0, false, 0},
                  {WIRE_UART, DIR_DOWN, "ack", "", "", 1, 5, false, 0},
                  {WIRE_UART, DIR_DOWN, "data", "", "", 15, 0, false, 0},
                  {WIRE_UART, DIR_UP, "ack", "", "", 0, 7, false, 0},  // across the wrap of four bits
              });
}

// Ack 1 in row 2 finds no open data frame, so it uses up the pending probe and folds. In row 8 the
// data frame of row 6 lies in slot 1, one behind ack 2, and settling data is tried before the
// probe check.
TEST(Pairing, idle_probes_and_their_acks_fold_and_a_real_ack_stays) {
  run("probe", {
                   {WIRE_UART, DIR_DOWN, "probe", "", "", 2, 0, true, 0},
                   {WIRE_UART, DIR_UP, "ack", "", "", 1, 0, true, 0},
                   {WIRE_UART, DIR_DOWN, "probe", "", "", 2, 0, true, 0},
                   {WIRE_UART, DIR_UP, "ack", "", "", 1, 0, true, 0},
                   {WIRE_UART, DIR_UP, "ack", "", "", 1, 0, false, 0},  // no probe waits: kept
                   {WIRE_UART, DIR_DOWN, "data", "", "", 1, 0, false, 0},
                   {WIRE_UART, DIR_DOWN, "probe", "", "", 2, 0, true, 0},
                   {WIRE_UART, DIR_UP, "ack", "", "", 2, 6, false, 0},  // settles data: kept, paired
               });
}

TEST(Pairing, folded_count_goes_to_the_next_link_event_kept) {
  pair_table_t p;
  pair_init(&p);
  uint64_t seq = 0;
  // Returns the event by value after pairing, so the marks can be read from the call itself.
  auto ev = [&](wire_t w, dir_t d, const char *kind, int s) {
    wire_event_t e;
    e.seq = ++seq;
    e.wire = w;
    e.dir = d;
    e.kind = kind;
    e.linkSeq = s;
    pair_event(&p, &e);
    return e;
  };
  for (int i = 0; i < 5; ++i) {
    ev(WIRE_UART, DIR_DOWN, "probe", 2);
    ev(WIRE_UART, DIR_UP, "ack", 1);
  }
  // Five rounds of probe and ack make ten folds. The bus event leaves them waiting, the data frame
  // takes all ten, and the ack after it starts from 0 again, while foldedTotal is never reset by
  // this.
  EXPECT_EQ(ev(WIRE_BUS, DIR_UP, "json", -1).folded, 0u);
  EXPECT_EQ(ev(WIRE_UART, DIR_DOWN, "data", 2).folded, 10u);
  EXPECT_EQ(ev(WIRE_UART, DIR_UP, "ack", 3).folded, 0u);
  EXPECT_EQ(p.foldedTotal, 10u);
}

// The sync in row 2 comes from the other side yet clears both directions. Without that, row 3
// would be marked a retry of row 1, and row 4 would pair with 1.
TEST(Pairing, sync_forgets_open_frames) {
  run("sync", {
                  {WIRE_UART, DIR_DOWN, "data", "", "", 0, 0, false, 0},
                  {WIRE_UART, DIR_UP, "sync", "", "", 0, 0, false, 0},
                  {WIRE_UART, DIR_DOWN, "data", "", "", 0, 0, false, 0},  // not a retry: numbers began again
                  {WIRE_UART, DIR_UP, "ack", "", "", 1, 3, false, 0},
              });
}

// Requests 1 to 256 fill slots 0 to 255, and the 257th goes into slot 0 over trace "0". The late
// reply to "0" therefore matches nothing and is itself stored in slot 1, leaving "2" as the oldest
// request still open, with seq 3.
TEST(Pairing, open_table_is_bounded_and_forgets_the_oldest) {
  pair_table_t p;
  pair_init(&p);
  for (int i = 0; i < PAIR_OPEN_MAX + 1; ++i) {
    wire_event_t e;
    e.seq = static_cast<uint64_t>(i + 1);
    e.wire = WIRE_CLOUD;
    e.dir = DIR_UP;
    e.method = "reportSubdevData";
    e.trace = std::to_string(i);
    pair_event(&p, &e);
  }
  wire_event_t first;
  first.seq = 1000;
  first.wire = WIRE_CLOUD;
  first.dir = DIR_DOWN;
  first.method = "reportSubdevData";
  first.trace = "0";
  pair_event(&p, &first);
  EXPECT_EQ(first.pairedWith, 0u);  // overwritten by the newest
  wire_event_t second = first;
  second.seq = 1001;
  second.trace = "2";  // "1" gave its place to the unanswered "0" just now
  pair_event(&p, &second);
  EXPECT_EQ(second.pairedWith, 3u);
}

}  // namespace

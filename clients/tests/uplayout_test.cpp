/*
 * Checks the text that layoutReport writes about the sizes and member offsets of the MCU records.
 * The golden text fixes the complete report, so a changed record layout, a renamed member or a
 * shifted column shows up as a difference. The other two tests look at the same report from
 * different sides: the line structure, and what happens when the buffer is too short. Both
 * full-size tests get their text through report(), which also checks the returned length.
 */
#include "mcu_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The report as the hub prints it, byte for byte.
constexpr char kGolden[] =
    "sizeof(Sensor_t)                                                120\r\n"
    "MEMBER_PTR(Sensor_t, deviceId)                                  1\r\n"
    "MEMBER_PTR(Sensor_t, deviceModel)                               34\r\n"
    "MEMBER_PTR(Sensor_t, name)                                      55\r\n"
    "MEMBER_PTR(Sensor_t, version)                                   108\r\n"
    "MEMBER_PTR(Sensor_t, battery)                                   113\r\n"
    "MEMBER_PTR(Sensor_t, temp)                                      114\r\n"
    "MEMBER_PTR(Sensor_t, humi)                                      116\r\n"
    "\r\n"
    "sizeof(Scene_t)                                                 36\r\n"
    "MEMBER_PTR(Scene_t, name)                                       1\r\n"
    "MEMBER_PTR(Scene_t, heatSetPoint)                               24\r\n"
    "MEMBER_PTR(Scene_t, coolSetPoint)                               26\r\n"
    "MEMBER_PTR(Scene_t, sensorMask)                                 28\r\n"
    "\r\n"
    "sizeof(Schedule_t)                                              8\r\n"
    "MEMBER_PTR(Schedule_t, scheduleId)                              4\r\n"
    "\r\n"
    "sizeof(Vacation_t)                                              40\r\n"
    "MEMBER_PTR(Vacation_t, heatSetPoint)                            4\r\n"
    "MEMBER_PTR(Vacation_t, coolSetPoint)                            6\r\n"
    "MEMBER_PTR(Vacation_t, sensorMask)                              8\r\n"
    "MEMBER_PTR(Vacation_t, departTime)                              16\r\n"
    "MEMBER_PTR(Vacation_t, returnTime)                              24\r\n"
    "MEMBER_PTR(Vacation_t, vacationId)                              32\r\n"
    "\r\n"
    "sizeof(Alert_Schedule_t)                                        16\r\n"
    "MEMBER_PTR(Alert_Schedule_t, timeThrd)                          4\r\n"
    "MEMBER_PTR(Alert_Schedule_t, timestamp)                         8\r\n"
    "\r\n"
    "sizeof(Alert_PropertyThrd_t)                                    16\r\n"
    "MEMBER_PTR(Alert_PropertyThrd_t, thrd)                          4\r\n"
    "MEMBER_PTR(Alert_PropertyThrd_t, hyst)                          8\r\n"
    "MEMBER_PTR(Alert_PropertyThrd_t, timeThrd)                      12\r\n"
    "\r\n"
    "sizeof(Alert_RelayOnTime_t)                                     16\r\n"
    "MEMBER_PTR(Alert_RelayOnTime_t, relayMaskY)                     2\r\n"
    "MEMBER_PTR(Alert_RelayOnTime_t, relayMaskN)                     4\r\n"
    "MEMBER_PTR(Alert_RelayOnTime_t, systemConfig)                   8\r\n"
    "MEMBER_PTR(Alert_RelayOnTime_t, timeThrd)                       12\r\n"
    "\r\n"
    "sizeof(EnergyStar_t)                                            32\r\n"
    "MEMBER_PTR(EnergyStar_t, systemConfig)                          0\r\n"
    "MEMBER_PTR(EnergyStar_t, roomTemp)                              4\r\n"
    "MEMBER_PTR(EnergyStar_t, heatSetPoint)                          8\r\n"
    "MEMBER_PTR(EnergyStar_t, coolSetPoint)                          12\r\n"
    "MEMBER_PTR(EnergyStar_t, heatTime)                              16\r\n"
    "MEMBER_PTR(EnergyStar_t, coolTime)                              20\r\n"
    "MEMBER_PTR(EnergyStar_t, auxHeatTime)                           24\r\n"
    "MEMBER_PTR(EnergyStar_t, emerHeatTime)                          28\r\n"
    "\r\n"
    "sizeof(Morbex_reportTsStatus_t)                                 48\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, supportMode)                0\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, workMode)                   1\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, workStatus)                 2\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, fanMode)                    3\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, fanStatus)                  4\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, routineRunningId)           5\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, tempUnit)                   6\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, temperature)                8\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, humidity)                   10\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, heatToTemp)                 12\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, coolToTemp)                 14\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, scheduleOrHold)             16\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, holdOption)                 17\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, holdEndTime)                20\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, deadband)                   24\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, safetyTempLow)              26\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, safetyTempHigh)             28\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, ecoType)                    30\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, alertStatus)                31\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, drSrtTime)                  32\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, drEndTime)                  36\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, vacationEndTime)            40\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, vacationId)                 44\r\n"
    "MEMBER_PTR(Morbex_reportTsStatus_t, drActive)                   45\r\n"
    "\r\n"
    "sizeof(Morbex_reportTsMinorInfo_t)                              36\r\n"
    "MEMBER_PTR(Morbex_reportTsMinorInfo_t, mcuVersion)              0\r\n"
    "MEMBER_PTR(Morbex_reportTsMinorInfo_t, hvacCapcity)             4\r\n"
    "MEMBER_PTR(Morbex_reportTsMinorInfo_t, timestamp)               8\r\n"
    "MEMBER_PTR(Morbex_reportTsMinorInfo_t, fanDelayTime)            12\r\n"
    "MEMBER_PTR(Morbex_reportTsMinorInfo_t, fanCirTime)              16\r\n"
    "MEMBER_PTR(Morbex_reportTsMinorInfo_t, hvacProtecTime)          20\r\n"
    "MEMBER_PTR(Morbex_reportTsMinorInfo_t, hvacMinOnTime)           24\r\n"
    "MEMBER_PTR(Morbex_reportTsMinorInfo_t, auxMinOnTime)            28\r\n"
    "MEMBER_PTR(Morbex_reportTsMinorInfo_t, auxLowBalanceTemp)       32\r\n"
    "MEMBER_PTR(Morbex_reportTsMinorInfo_t, auxHighBalanceTemp)      34\r\n"
    "\r\n"
    "sizeof(DResponse_t)                                             24\r\n"
    "MEMBER_PTR(DResponse_t, heatSetPoint)                           2\r\n"
    "MEMBER_PTR(DResponse_t, coolSetPoint)                           4\r\n"
    "MEMBER_PTR(DResponse_t, timeSrt)                                8\r\n"
    "MEMBER_PTR(DResponse_t, timeEnd)                                16\r\n"
    "\r\n";

// Returns the report as a string cut to the length that layoutReport returned, not to the first
// NUL. A wrong length therefore shows in the result: too small loses the tail, too large brings in
// the NUL or fill bytes. When the call returns 0 or less, the result is empty and the EXPECT has
// already marked the test as failed.
std::string report() {
  char buf[8192];
  // 0x55 is the letter U, so bytes the call did not write are visible in a failing comparison
  // instead of passing for a terminator.
  std::memset(buf, 0x55, sizeof buf);
  const int32_t n = layoutReport(buf, sizeof buf);
  EXPECT_GT(n, 0);
  // Strictly less, because the returned length leaves out the NUL, which needs a place of its own
  // in the buffer.
  EXPECT_LT(n, static_cast<int32_t>(sizeof buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The string is compared with the golden text up to its NUL, length included, so missing or extra
// text at the end fails too.
TEST(Uplayout, report_matches_golden_text_byte_for_byte) { EXPECT_EQ(report(), kGolden); }

// The counts follow from the records: each of the 11 has one sizeof line and a closing empty line,
// and the 84 figure lines are those 11 plus 73 member lines. Adding a member to the report raises
// the first count by one; adding a record raises both.
TEST(Uplayout, report_has_84_figure_lines_and_11_lone_carriage_returns) {
  const std::string text = report();
  int figures = 0;
  int lone = 0;
  size_t start = 0;
  // Walks from one line feed to the next. The step sets start behind the line feed just found, and
  // it is not run when the search fails, so start then marks the first byte after the last
  // complete line.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    // The line feed is left out but the carriage return stays, so an empty line of the report
    // arrives here as a single "\r".
    const std::string line = text.substr(start, nl - start);
    if (line == "\r") {
      ++lone;
    } else {
      ++figures;
      // The shortest figure line is 64 characters of padded label, one digit and the carriage
      // return, 66 in all. The check must come first and stop the test, because the next lines
      // index 63 and 64.
      ASSERT_GE(line.size(), 66u) << line;
      // Index 63 is column 64, the last of the padding. Together with the digit at index 64 this
      // pins the start of the value, whatever the length of the label.
      EXPECT_EQ(line[63], ' ') << "value must start in column 65: " << line;
      EXPECT_TRUE(line[64] >= '0' && line[64] <= '9') << line;
      EXPECT_EQ(line.back(), '\r') << line;
    }
  }
  // Holds only if the report ends with a line feed; an unfinished last line would not have been
  // counted by the loop.
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(figures, 84);
  EXPECT_EQ(lone, 11);
}

// layoutReport follows the convention of snprintf: it writes what fits, always closes with a NUL
// when there is room for one, and returns the length the whole text would have had. A caller can
// so detect a cut by comparing the result with the buffer size.
TEST(Uplayout, short_buffer_is_cut_and_terminated_and_full_length_reported) {
  const int32_t full = static_cast<int32_t>(std::strlen(kGolden));
  char buf[100];
  // No NUL is in the buffer before the call, so the one that strlen finds below was put there by
  // layoutReport.
  std::memset(buf, 0x55, sizeof buf);
  EXPECT_EQ(layoutReport(buf, sizeof buf), full);
  // 100 bytes hold 99 characters and the NUL. The first line takes 69 (64 of label, "120",
  // carriage return, line feed), which leaves 30 for the second: the cut falls just behind
  // "MEMBER_PTR(Sensor_t, deviceId)".
  EXPECT_EQ(std::strlen(buf), sizeof buf - 1);
  EXPECT_EQ(std::string(buf), std::string(kGolden, sizeof buf - 1));
  // With size 0 nothing may be written, so a null buffer is allowed and the call only measures.
  EXPECT_EQ(layoutReport(nullptr, 0), full);
}

}  // namespace

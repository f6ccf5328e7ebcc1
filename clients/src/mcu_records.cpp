/*
 * Prints the sizes and member offsets of the record types as this build lays them out. The figures
 * are worked out at compile time into one constant table, whose order is the order of the report,
 * and layoutReport walks it once, turning each row into one line. It keeps counting after the
 * buffer is full, so a caller can measure the report first and fetch it afterwards.
 */
#include "mcu_records.h"

#include <array>
#include <cstdio>

namespace {

// One report line: a figure, or (label null) the lone carriage return that closes a record.
struct LayoutRow {
  // Points to a string literal, so rows own nothing and can be compile-time constants.
  const char *label;
  // Held as long to match the %ld that prints it; not read when label is null.
  long value;
};

// The label quotes the type name as written here, so renaming a type also changes the report's
// text.
#define SIZE_ROW(T) \
  LayoutRow { "sizeof(" #T ")", static_cast<long>(sizeof(T)) }
// Despite the MEMBER_PTR in its label, the figure is the member's byte offset from the start of
// the record, not an address.
#define MEMBER_ROW(T, m) \
  LayoutRow { "MEMBER_PTR(" #T ", " #m ")", static_cast<long>(offsetof(T, m)) }
#define END_ROW \
  LayoutRow { nullptr, 0 }

// The array's size is deduced from the rows, so a row added or dropped here trips the count check
// below until that is adjusted too. Each record's rows must stay together, its size first and
// END_ROW last, because the report has no other grouping.
constexpr std::array kRows{
    SIZE_ROW(Sensor_t),
    MEMBER_ROW(Sensor_t, deviceId),
    MEMBER_ROW(Sensor_t, deviceModel),
    MEMBER_ROW(Sensor_t, name),
    MEMBER_ROW(Sensor_t, version),
    MEMBER_ROW(Sensor_t, battery),
    MEMBER_ROW(Sensor_t, temp),
    MEMBER_ROW(Sensor_t, humi),
    END_ROW,
    SIZE_ROW(Scene_t),
    MEMBER_ROW(Scene_t, name),
    MEMBER_ROW(Scene_t, heatSetPoint),
    MEMBER_ROW(Scene_t, coolSetPoint),
    MEMBER_ROW(Scene_t, sensorMask),
    END_ROW,
    SIZE_ROW(Schedule_t),
    MEMBER_ROW(Schedule_t, scheduleId),
    END_ROW,
    SIZE_ROW(Vacation_t),
    MEMBER_ROW(Vacation_t, heatSetPoint),
    MEMBER_ROW(Vacation_t, coolSetPoint),
    MEMBER_ROW(Vacation_t, sensorMask),
    MEMBER_ROW(Vacation_t, departTime),
    MEMBER_ROW(Vacation_t, returnTime),
    MEMBER_ROW(Vacation_t, vacationId),
    END_ROW,
    SIZE_ROW(Alert_Schedule_t),
    MEMBER_ROW(Alert_Schedule_t, timeThrd),
    MEMBER_ROW(Alert_Schedule_t, timestamp),
    END_ROW,
    SIZE_ROW(Alert_PropertyThrd_t),
    MEMBER_ROW(Alert_PropertyThrd_t, thrd),
    MEMBER_ROW(Alert_PropertyThrd_t, hyst),
    MEMBER_ROW(Alert_PropertyThrd_t, timeThrd),
    END_ROW,
    SIZE_ROW(Alert_RelayOnTime_t),
    MEMBER_ROW(Alert_RelayOnTime_t, relayMaskY),
    MEMBER_ROW(Alert_RelayOnTime_t, relayMaskN),
    MEMBER_ROW(Alert_RelayOnTime_t, systemConfig),
    MEMBER_ROW(Alert_RelayOnTime_t, timeThrd),
    END_ROW,
    SIZE_ROW(EnergyStar_t),
    MEMBER_ROW(EnergyStar_t, systemConfig),
    MEMBER_ROW(EnergyStar_t, roomTemp),
    MEMBER_ROW(EnergyStar_t, heatSetPoint),
    MEMBER_ROW(EnergyStar_t, coolSetPoint),
    MEMBER_ROW(EnergyStar_t, heatTime),
    MEMBER_ROW(EnergyStar_t, coolTime),
    MEMBER_ROW(EnergyStar_t, auxHeatTime),
    MEMBER_ROW(EnergyStar_t, emerHeatTime),
    END_ROW,
    SIZE_ROW(Morbex_reportTsStatus_t),
    MEMBER_ROW(Morbex_reportTsStatus_t, supportMode),
    MEMBER_ROW(Morbex_reportTsStatus_t, workMode),
    MEMBER_ROW(Morbex_reportTsStatus_t, workStatus),
    MEMBER_ROW(Morbex_reportTsStatus_t, fanMode),
    MEMBER_ROW(Morbex_reportTsStatus_t, fanStatus),
    MEMBER_ROW(Morbex_reportTsStatus_t, routineRunningId),
    MEMBER_ROW(Morbex_reportTsStatus_t, tempUnit),
    MEMBER_ROW(Morbex_reportTsStatus_t, temperature),
    MEMBER_ROW(Morbex_reportTsStatus_t, humidity),
    MEMBER_ROW(Morbex_reportTsStatus_t, heatToTemp),
    MEMBER_ROW(Morbex_reportTsStatus_t, coolToTemp),
    MEMBER_ROW(Morbex_reportTsStatus_t, scheduleOrHold),
    MEMBER_ROW(Morbex_reportTsStatus_t, holdOption),
    MEMBER_ROW(Morbex_reportTsStatus_t, holdEndTime),
    MEMBER_ROW(Morbex_reportTsStatus_t, deadband),
    MEMBER_ROW(Morbex_reportTsStatus_t, safetyTempLow),
    MEMBER_ROW(Morbex_reportTsStatus_t, safetyTempHigh),
    MEMBER_ROW(Morbex_reportTsStatus_t, ecoType),
    MEMBER_ROW(Morbex_reportTsStatus_t, alertStatus),
    MEMBER_ROW(Morbex_reportTsStatus_t, drSrtTime),
    MEMBER_ROW(Morbex_reportTsStatus_t, drEndTime),
    MEMBER_ROW(Morbex_reportTsStatus_t, vacationEndTime),
    MEMBER_ROW(Morbex_reportTsStatus_t, vacationId),
    MEMBER_ROW(Morbex_reportTsStatus_t, drActive),
    END_ROW,
    SIZE_ROW(Morbex_reportTsMinorInfo_t),
    MEMBER_ROW(Morbex_reportTsMinorInfo_t, mcuVersion),
    MEMBER_ROW(Morbex_reportTsMinorInfo_t, hvacCapcity),
    MEMBER_ROW(Morbex_reportTsMinorInfo_t, timestamp),
    MEMBER_ROW(Morbex_reportTsMinorInfo_t, fanDelayTime),
    MEMBER_ROW(Morbex_reportTsMinorInfo_t, fanCirTime),
    MEMBER_ROW(Morbex_reportTsMinorInfo_t, hvacProtecTime),
    MEMBER_ROW(Morbex_reportTsMinorInfo_t, hvacMinOnTime),
    MEMBER_ROW(Morbex_reportTsMinorInfo_t, auxMinOnTime),
    MEMBER_ROW(Morbex_reportTsMinorInfo_t, auxLowBalanceTemp),
    MEMBER_ROW(Morbex_reportTsMinorInfo_t, auxHighBalanceTemp),
    END_ROW,
    SIZE_ROW(DResponse_t),
    MEMBER_ROW(DResponse_t, heatSetPoint),
    MEMBER_ROW(DResponse_t, coolSetPoint),
    MEMBER_ROW(DResponse_t, timeSrt),
    MEMBER_ROW(DResponse_t, timeEnd),
    END_ROW,
};

#undef SIZE_ROW
#undef MEMBER_ROW
#undef END_ROW

// Eleven records: their size lines, 73 member lines and eleven closing lines.
static_assert(kRows.size() == 95);

}  // namespace

// Calling it with a null buf and cap 0 returns the length L; a second call with L + 1 bytes then
// gets the whole text.
int32_t layoutReport(char *buf, int32_t cap) {
  // A null buffer or negative cap becomes a pure measuring run in which nothing is written.
  if (buf == nullptr || cap < 0) {
    cap = 0;
  }
  int32_t total = 0;
  for (const LayoutRow &row : kRows) {
    // With cap 100, the first line takes 64 + 3 + 2 = 69 bytes and leaves room for 31. The second
    // needs 67, so it is cut, total becomes 136 and room stays 0 from then on.
    const int32_t room = total < cap ? cap - total : 0;
    // snprintf accepts a null pointer when the size is 0, so no address beyond the buffer is ever
    // formed.
    char *at = room > 0 ? buf + total : nullptr;
    // Both forms end in a carriage return and newline; the closing row is just those two bytes.
    // Labels are padded to 64 columns so that the figures line up.
    const int n = row.label != nullptr
                      ? std::snprintf(at, static_cast<size_t>(room), "%-64s%ld\r\n", row.label, row.value)
                      : std::snprintf(at, static_cast<size_t>(room), "%s\n", "\r");
    // A negative result is a formatting error, not a lack of room; lines already written stay in
    // buf.
    if (n < 0) {
      return -1;
    }
    // n is the line's full length even when it was cut, and it leaves out the terminating 0, so
    // the next line starts on that 0 and overwrites it.
    total += n;
  }
  return total;
}

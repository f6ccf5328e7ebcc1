// Record types of the thermostat's data model, as the hub lays them out.
//
// The hub and the MCU exchange and store these records byte for byte, so their
// sizes and member offsets are fixed. Members are fixed-width types in natural
// alignment without packing; the static_asserts below stop the build when a
// layout drifts on any target (the hub's 32-bit ARM and the 64-bit PC alike).
// Members that the layout report does not name are called reservedN.
//
// uplayout prints these figures; layoutReport() below builds that report.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sensor_t {
  uint8_t reserved0;
  char deviceId[33];
  char deviceModel[21];
  char name[53];
  char version[5];
  uint8_t battery;
  int16_t temp;
  int32_t humi;
};

struct Scene_t {
  uint8_t reserved0;
  char name[23];
  int16_t heatSetPoint;
  int16_t coolSetPoint;
  uint32_t sensorMask[2];  // 64 sensor bits as two words: 4-byte aligned at 28
};

struct Schedule_t {
  uint32_t reserved0;
  uint32_t scheduleId;
};

struct Vacation_t {
  uint32_t reserved0;
  int16_t heatSetPoint;
  int16_t coolSetPoint;
  uint32_t sensorMask[2];
  int64_t departTime;
  int64_t returnTime;
  uint64_t vacationId;
};

struct Alert_Schedule_t {
  uint32_t reserved0;
  uint32_t timeThrd;
  int64_t timestamp;
};

struct Alert_PropertyThrd_t {
  uint32_t reserved0;
  int32_t thrd;
  int32_t hyst;
  uint32_t timeThrd;
};

struct Alert_RelayOnTime_t {
  uint16_t reserved0;
  uint16_t relayMaskY;
  uint32_t relayMaskN;
  uint32_t systemConfig;
  uint32_t timeThrd;
};

struct EnergyStar_t {
  uint32_t systemConfig;
  int32_t roomTemp;
  int32_t heatSetPoint;
  int32_t coolSetPoint;
  uint32_t heatTime;
  uint32_t coolTime;
  uint32_t auxHeatTime;
  uint32_t emerHeatTime;
};

struct Morbex_reportTsStatus_t {
  uint8_t supportMode;
  uint8_t workMode;
  uint8_t workStatus;
  uint8_t fanMode;
  uint8_t fanStatus;
  uint8_t routineRunningId;
  uint16_t tempUnit;
  int16_t temperature;
  int16_t humidity;
  int16_t heatToTemp;
  int16_t coolToTemp;
  uint8_t scheduleOrHold;
  uint8_t holdOption;
  uint8_t reserved0[2];
  uint32_t holdEndTime;
  int16_t deadband;
  int16_t safetyTempLow;
  int16_t safetyTempHigh;
  uint8_t ecoType;
  uint8_t alertStatus;
  uint32_t drSrtTime;
  uint32_t drEndTime;
  uint32_t vacationEndTime;
  uint8_t vacationId;
  uint8_t drActive;
  uint8_t reserved1[2];
};

struct Morbex_reportTsMinorInfo_t {
  uint32_t mcuVersion;
  uint32_t hvacCapcity;
  uint32_t timestamp;
  uint32_t fanDelayTime;
  uint32_t fanCirTime;
  uint32_t hvacProtecTime;
  uint32_t hvacMinOnTime;
  uint32_t auxMinOnTime;
  int16_t auxLowBalanceTemp;
  int16_t auxHighBalanceTemp;
};

struct DResponse_t {
  uint16_t reserved0;
  int16_t heatSetPoint;
  int16_t coolSetPoint;
  uint8_t reserved1[2];
  int64_t timeSrt;
  int64_t timeEnd;
};

// The fixed figures: a drift here breaks the MCU's view of the records.
#define MCU_RECORD_SIZE(T, n) static_assert(sizeof(T) == (n), "size of " #T)
#define MCU_RECORD_AT(T, m, off) static_assert(offsetof(T, m) == (off), "offset of " #T "::" #m)

MCU_RECORD_SIZE(Sensor_t, 120);
MCU_RECORD_AT(Sensor_t, deviceId, 1);
MCU_RECORD_AT(Sensor_t, deviceModel, 34);
MCU_RECORD_AT(Sensor_t, name, 55);
MCU_RECORD_AT(Sensor_t, version, 108);
MCU_RECORD_AT(Sensor_t, battery, 113);
MCU_RECORD_AT(Sensor_t, temp, 114);
MCU_RECORD_AT(Sensor_t, humi, 116);

MCU_RECORD_SIZE(Scene_t, 36);
MCU_RECORD_AT(Scene_t, name, 1);
MCU_RECORD_AT(Scene_t, heatSetPoint, 24);
MCU_RECORD_AT(Scene_t, coolSetPoint, 26);
MCU_RECORD_AT(Scene_t, sensorMask, 28);

MCU_RECORD_SIZE(Schedule_t, 8);
MCU_RECORD_AT(Schedule_t, scheduleId, 4);

MCU_RECORD_SIZE(Vacation_t, 40);
MCU_RECORD_AT(Vacation_t, heatSetPoint, 4);
MCU_RECORD_AT(Vacation_t, coolSetPoint, 6);
MCU_RECORD_AT(Vacation_t, sensorMask, 8);
MCU_RECORD_AT(Vacation_t, departTime, 16);
MCU_RECORD_AT(Vacation_t, returnTime, 24);
MCU_RECORD_AT(Vacation_t, vacationId, 32);

MCU_RECORD_SIZE(Alert_Schedule_t, 16);
MCU_RECORD_AT(Alert_Schedule_t, timeThrd, 4);
MCU_RECORD_AT(Alert_Schedule_t, timestamp, 8);

MCU_RECORD_SIZE(Alert_PropertyThrd_t, 16);
MCU_RECORD_AT(Alert_PropertyThrd_t, thrd, 4);
MCU_RECORD_AT(Alert_PropertyThrd_t, hyst, 8);
MCU_RECORD_AT(Alert_PropertyThrd_t, timeThrd, 12);

MCU_RECORD_SIZE(Alert_RelayOnTime_t, 16);
MCU_RECORD_AT(Alert_RelayOnTime_t, relayMaskY, 2);
MCU_RECORD_AT(Alert_RelayOnTime_t, relayMaskN, 4);
MCU_RECORD_AT(Alert_RelayOnTime_t, systemConfig, 8);
MCU_RECORD_AT(Alert_RelayOnTime_t, timeThrd, 12);

MCU_RECORD_SIZE(EnergyStar_t, 32);
MCU_RECORD_AT(EnergyStar_t, systemConfig, 0);
MCU_RECORD_AT(EnergyStar_t, roomTemp, 4);
MCU_RECORD_AT(EnergyStar_t, heatSetPoint, 8);
MCU_RECORD_AT(EnergyStar_t, coolSetPoint, 12);
MCU_RECORD_AT(EnergyStar_t, heatTime, 16);
MCU_RECORD_AT(EnergyStar_t, coolTime, 20);
MCU_RECORD_AT(EnergyStar_t, auxHeatTime, 24);
MCU_RECORD_AT(EnergyStar_t, emerHeatTime, 28);

MCU_RECORD_SIZE(Morbex_reportTsStatus_t, 48);
MCU_RECORD_AT(Morbex_reportTsStatus_t, supportMode, 0);
MCU_RECORD_AT(Morbex_reportTsStatus_t, workMode, 1);
MCU_RECORD_AT(Morbex_reportTsStatus_t, workStatus, 2);
MCU_RECORD_AT(Morbex_reportTsStatus_t, fanMode, 3);
MCU_RECORD_AT(Morbex_reportTsStatus_t, fanStatus, 4);
MCU_RECORD_AT(Morbex_reportTsStatus_t, routineRunningId, 5);
MCU_RECORD_AT(Morbex_reportTsStatus_t, tempUnit, 6);
MCU_RECORD_AT(Morbex_reportTsStatus_t, temperature, 8);
MCU_RECORD_AT(Morbex_reportTsStatus_t, humidity, 10);
MCU_RECORD_AT(Morbex_reportTsStatus_t, heatToTemp, 12);
MCU_RECORD_AT(Morbex_reportTsStatus_t, coolToTemp, 14);
MCU_RECORD_AT(Morbex_reportTsStatus_t, scheduleOrHold, 16);
MCU_RECORD_AT(Morbex_reportTsStatus_t, holdOption, 17);
MCU_RECORD_AT(Morbex_reportTsStatus_t, holdEndTime, 20);
MCU_RECORD_AT(Morbex_reportTsStatus_t, deadband, 24);
MCU_RECORD_AT(Morbex_reportTsStatus_t, safetyTempLow, 26);
MCU_RECORD_AT(Morbex_reportTsStatus_t, safetyTempHigh, 28);
MCU_RECORD_AT(Morbex_reportTsStatus_t, ecoType, 30);
MCU_RECORD_AT(Morbex_reportTsStatus_t, alertStatus, 31);
MCU_RECORD_AT(Morbex_reportTsStatus_t, drSrtTime, 32);
MCU_RECORD_AT(Morbex_reportTsStatus_t, drEndTime, 36);
MCU_RECORD_AT(Morbex_reportTsStatus_t, vacationEndTime, 40);
MCU_RECORD_AT(Morbex_reportTsStatus_t, vacationId, 44);
MCU_RECORD_AT(Morbex_reportTsStatus_t, drActive, 45);

MCU_RECORD_SIZE(Morbex_reportTsMinorInfo_t, 36);
MCU_RECORD_AT(Morbex_reportTsMinorInfo_t, mcuVersion, 0);
MCU_RECORD_AT(Morbex_reportTsMinorInfo_t, hvacCapcity, 4);
MCU_RECORD_AT(Morbex_reportTsMinorInfo_t, timestamp, 8);
MCU_RECORD_AT(Morbex_reportTsMinorInfo_t, fanDelayTime, 12);
MCU_RECORD_AT(Morbex_reportTsMinorInfo_t, fanCirTime, 16);
MCU_RECORD_AT(Morbex_reportTsMinorInfo_t, hvacProtecTime, 20);
MCU_RECORD_AT(Morbex_reportTsMinorInfo_t, hvacMinOnTime, 24);
MCU_RECORD_AT(Morbex_reportTsMinorInfo_t, auxMinOnTime, 28);
MCU_RECORD_AT(Morbex_reportTsMinorInfo_t, auxLowBalanceTemp, 32);
MCU_RECORD_AT(Morbex_reportTsMinorInfo_t, auxHighBalanceTemp, 34);

MCU_RECORD_SIZE(DResponse_t, 24);
MCU_RECORD_AT(DResponse_t, heatSetPoint, 2);
MCU_RECORD_AT(DResponse_t, coolSetPoint, 4);
MCU_RECORD_AT(DResponse_t, timeSrt, 8);
MCU_RECORD_AT(DResponse_t, timeEnd, 16);

#undef MCU_RECORD_SIZE
#undef MCU_RECORD_AT

// Writes the layout report into buf (at most cap bytes, always NUL-terminated when
// cap > 0): per record its size line, one line per listed member offset, then a
// line holding a lone carriage return. Returns the report's full length, which
// may exceed cap - 1 (then the text is cut), like snprintf.
int32_t layoutReport(char *buf, int32_t cap);

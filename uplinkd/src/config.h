// Daemon settings: the command line of uplinkd read into one process-wide set, the
// help listing and the configuration print. This module owns them: others read
// them through settings(); the clients' log control changes the log settings
// through applyLogControl.
//
// Text settings point into argv (not copied). parseOptions may end the process
// with status 0 when help is asked for; everything else it does not know it
// ignores silently, as the start-up scripts rely on.
#pragma once

#include <cstdint>

#include "util/enum.h"
#include "util/option.h"

struct Settings_t {
  const char *socketPath;
  const char *socketAddr;
  const char *serialPath;
  int32_t serialSpeed;
  int32_t serialDataBits;
  int32_t serialParity;
  int32_t serialStopBits;
  int32_t serialFlowCtrl;
  int32_t serialLowLatency;
  int32_t serialFifoSize;
  uint8_t cLogEnabled;
  uint8_t timestampEnabled;
  uint32_t logEnabled;
};

inline constexpr Settings_t kDefaultSettings = {nullptr, nullptr, nullptr, 115200, 8, 'N', 1, 0, 0, 1024, 0, 0, 0};

// The settings in force.
const Settings_t &settings();
// For start-up code and the tests that set the daemon up.
Settings_t &editSettings();
// A log control message (type 05): client log, timestamps, and the frame log mask
// when the guard bytes are there.
void applyLogControl(const uint8_t *msg, int len);

// Frame kinds of logEnabled, in print order; ended by a null name.
extern const EnumItem_t Enum_LogType_Items[];
// Option rows in listing order; ended by a row whose help is null.
extern const OptionItem_t options[];

// Reads argv into settings. Help (-h, --help in any case) prints the listing and
// exits 0 before anything else happens.
void parseOptions(char **argv);
void printHelp(const char *programName);
void printConfig();

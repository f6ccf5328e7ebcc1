/*
 * Fills one static settings record from the command line and lets a log control message change its
 * logging part later. parseOptions drives the table parser: rowOf turns each matched row of
 * options into an index, and the setter at the same index in kSetters writes the field, so the two
 * tables must stay in step. What the parser reports as unknown is tried as a help request, then as
 * a dLog= mask, before it is passed over. printHelp walks the same rows, and printConfig writes
 * out the values that result.
 */
#include "config.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "uplink/protocol.h"
#include "util/log.h"

namespace {

// Starts from the defaults, so an option that is not given keeps its default value.
Settings_t current = kDefaultSettings;

}  // namespace

const Settings_t &settings() { return current; }
Settings_t &editSettings() { return current; }

// A message states all the log settings at once: a part it is too short to hold is switched off,
// not left as it was. A message of two bytes can turn the client log on but always turns
// timestamps off.
void applyLogControl(const uint8_t *msg, int len) {
  using namespace uplink;
  current.cLogEnabled = len >= 2 && msg[kLogControlClientLogAt] != 0;
  current.timestampEnabled = len >= 3 && msg[kLogControlTimestampAt] != 0;
  Log_Timestamp_Set(current.timestampEnabled);
  // The length is tested first, so the guard bytes are not read past the end of a short message.
  // Without both guard bytes the mask becomes 0, which ends frame logging.
  bool guarded = len >= kLogControlLen && msg[kLogControlGuardAt] == kLogControlGuard[0] &&
                 msg[kLogControlGuardAt + 1] == kLogControlGuard[1];
  current.logEnabled = guarded ? msg[kLogControlMaskAt] : 0;
}

// Used in both directions: parseOptions turns names into mask bits with it, printConfig turns bits
// back into names.
const EnumItem_t Enum_LogType_Items[] = {
    {"TX", uplink::LogTx},   {"TACK", uplink::LogTack},   {"RX", uplink::LogRx}, {"RACK", uplink::LogRack},
    {"RET", uplink::LogRet}, {"PROBE", uplink::LogProbe}, {nullptr, 0},
};

// A new row needs its setter at the same position in kSetters.
const OptionItem_t options[] = {
    {'P', OPTION_ARG_REQUIRED, "socketPath", "[/path/to/unix/socket]", "Set Path of UNIX Domain Socket"},
    {'A', OPTION_ARG_REQUIRED, "socketAddr", "[addr.to.tcp.socket:port]", "Set Addr of TCP Socket"},
    {'D', OPTION_ARG_REQUIRED, "serialPath", "[path]", "Set Path of Serial"},
    {'B', OPTION_ARG_REQUIRED, "serialSpeed", "[speed]", "Set Speed of Serial (Default : 115200)"},
    {'b', OPTION_ARG_REQUIRED, "serialDataBits", "[dataBits]", "Set DataBits of Serial (Default : 8)"},
    {'p', OPTION_ARG_REQUIRED, "serialParity", "[o/e/n]", "Set Parity of Serial (Default : N)"},
    {'s', OPTION_ARG_REQUIRED, "serialStopBits", "[1/2]", "Set StopBits of Serial (Default : 1)"},
    {'f', OPTION_ARG_REQUIRED, "serialFlowCtrl", "[1/0]", "Set FlowCtrl of Serial (Default : 0)"},
    {'l', OPTION_ARG_REQUIRED, "serialLowLatency", "[1/0]", "Set Low Latency of Serial (Default : 0)"},
    {'s', OPTION_ARG_REQUIRED, "serialFifoSize", "[size]", "Set FIFO Size of Serial (Default : 1024)"},
    {'c', OPTION_ARG_REQUIRED, "cLogEnabled", "[1/0]", "Set Client Log (Default : 0)"},
    {'t', OPTION_ARG_REQUIRED, "timestampEnabled", "[1/0]", "Set Timestamp (Default : 0)"},
    {0, 0, nullptr, nullptr, nullptr},
};

namespace {

// strtol stops at the first character that is not a digit: "8x" gives 8 and "abc" gives 0.
int32_t decimal(const char *arg) { return static_cast<int32_t>(strtol(arg, nullptr, 10)); }

using Setter = void (*)(const char *arg);

// One setter per row of options, in the same order.
constexpr std::array<Setter, 12> kSetters = {
    [](const char *a) { current.socketPath = a; },
    [](const char *a) { current.socketAddr = a; },
    [](const char *a) { current.serialPath = a; },
    [](const char *a) { current.serialSpeed = decimal(a); },
    [](const char *a) { current.serialDataBits = decimal(a); },
    [](const char *a) { current.serialParity = static_cast<unsigned char>(a[0]); },
    [](const char *a) { current.serialStopBits = decimal(a); },
    [](const char *a) { current.serialFlowCtrl = decimal(a); },
    [](const char *a) { current.serialLowLatency = decimal(a); },
    [](const char *a) { current.serialFifoSize = decimal(a); },
    [](const char *a) { current.cLogEnabled = decimal(a) != 0; },
    [](const char *a) { current.timestampEnabled = decimal(a) != 0; },
};
// The one extra row is the end mark, so 13 rows go with 12 setters. This catches a missing setter,
// not two in the wrong order.
static_assert(std::size(options) == kSetters.size() + 1);

constexpr char kDebugLogPrefix[] = "dLog=";
// sizeof counts the closing null byte too: 6 - 1 leaves the five characters to compare.
constexpr size_t kDebugLogPrefixLen = sizeof(kDebugLogPrefix) - 1;

// -s stands on two rows and the parser reports the first by its letter, so the
// matched row is found by the long name it reports.
int rowOf(const char *longName) {
  if (longName == nullptr) return -1;
  // The bound leaves out the end row, whose null name must not reach strcmp.
  for (size_t i = 0; i < kSetters.size(); ++i)
    if (strcmp(options[i].longName, longName) == 0) return static_cast<int>(i);
  return -1;
}

// The letter counts only when no long name was reported.
bool isHelp(const OptionState_t &state) {
  if (state.longName == nullptr) return state.opt == 'h';
  return strcasecmp(state.longName, "help") == 0;
}

}  // namespace

void printHelp(const char *programName) {
  Log_Write(0, "%s :\r\n", programName);
  for (const OptionItem_t *o = options; o->help != nullptr; ++o)
    Log_Write(0, " -%c %-28s%s\r\n", o->shortName, o->argHint, o->help);
}

void parseOptions(char **argv) {
  OptionState_t state;
  Option_Init(&state, argv, 1);
  for (int r = Option_Long(&state, options); r != OPTION_END; r = Option_Long(&state, options)) {
    if (r == OPTION_UNKNOWN) {
      if (isHelp(state)) {
        printHelp(argv[0]);
        exit(0);
      }
      if (state.longName != nullptr && strncasecmp(state.longName, kDebugLogPrefix, kDebugLogPrefixLen) == 0)
        current.logEnabled = Enum_FmMaskCase_H(Enum_LogType_Items, state.longName + kDebugLogPrefixLen);
      continue;
    }
    int row = rowOf(state.longName);
    // The setters use their argument unchecked, so a null one is stopped here.
    if (row >= 0 && state.arg != nullptr) kSetters[static_cast<size_t>(row)](state.arg);
  }
}

// Passing null for %s is undefined, and the text settings are null until an option sets them.
static const char *orNull(const char *text) { return text != nullptr ? text : "(null)"; }

void printConfig() {
  Log_Write(0, "socketPath = %s\r\n", orNull(current.socketPath));
  Log_Write(0, "socketAddr = %s\r\n", orNull(current.socketAddr));
  Log_Write(0, "serialPath = %s\r\n", orNull(current.serialPath));
  Log_Write(0, "serialSpeed = %d\r\n", current.serialSpeed);
  Log_Write(0, "serialDataBits = %d\r\n", current.serialDataBits);
  // Parity is held as a character code, hence %c: the default prints as N.
  Log_Write(0, "serialParity = %c\r\n", current.serialParity);
  Log_Write(0, "serialStopBits = %d\r\n", current.serialStopBits);
  Log_Write(0, "serialFlowCtrl = %d\r\n", current.serialFlowCtrl);
  Log_Write(0, "serialLowLatency = %d\r\n", current.serialLowLatency);
  Log_Write(0, "serialFifoSize = %d\r\n", current.serialFifoSize);
  Log_Write(0, "cLogEnabled = %d\r\n", current.cLogEnabled);
  Log_Write(0, "timestampEnabled = %d\r\n", current.timestampEnabled);
  if (current.logEnabled == 0) return;
  Log_Write(0, "logEnabled = ");
  const char **names = Enum_ToMaskArr_H(Enum_LogType_Items, current.logEnabled);
  // The separator goes in front of each name but the first, so none is left at the end.
  for (int i = 0; names[i] != nullptr; ++i) Log_Write(0, i == 0 ? "%s" : "|%s", names[i]);
  Log_Write(0, "\r\n");
}

#include "config.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "uplink/protocol.h"
#include "util/log.h"

Settings_t settings = kDefaultSettings;

const EnumItem_t Enum_LogType_Items[] = {
    {"TX", uplink::LogTx},     {"TACK", uplink::LogTack}, {"RX", uplink::LogRx},
    {"RACK", uplink::LogRack}, {"RET", uplink::LogRet},   {"PROBE", uplink::LogProbe},
    {nullptr, 0},
};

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

int32_t decimal(const char *arg) { return static_cast<int32_t>(strtol(arg, nullptr, 10)); }

using Setter = void (*)(const char *arg);

// One setter per row of options, in the same order.
constexpr std::array<Setter, 12> kSetters = {
    [](const char *a) { settings.socketPath = a; },
    [](const char *a) { settings.socketAddr = a; },
    [](const char *a) { settings.serialPath = a; },
    [](const char *a) { settings.serialSpeed = decimal(a); },
    [](const char *a) { settings.serialDataBits = decimal(a); },
    [](const char *a) { settings.serialParity = static_cast<unsigned char>(a[0]); },
    [](const char *a) { settings.serialStopBits = decimal(a); },
    [](const char *a) { settings.serialFlowCtrl = decimal(a); },
    [](const char *a) { settings.serialLowLatency = decimal(a); },
    [](const char *a) { settings.serialFifoSize = decimal(a); },
    [](const char *a) { settings.cLogEnabled = decimal(a) != 0; },
    [](const char *a) { settings.timestampEnabled = decimal(a) != 0; },
};
static_assert(std::size(options) == kSetters.size() + 1);

constexpr char kDebugLogPrefix[] = "dLog=";
constexpr size_t kDebugLogPrefixLen = sizeof(kDebugLogPrefix) - 1;

// -s stands on two rows and the parser reports the first by its letter, so the
// matched row is found by the long name it reports.
int rowOf(const char *longName) {
  if (longName == nullptr) return -1;
  for (size_t i = 0; i < kSetters.size(); ++i)
    if (strcmp(options[i].longName, longName) == 0) return static_cast<int>(i);
  return -1;
}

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
        settings.logEnabled = Enum_FmMaskCase_H(Enum_LogType_Items, state.longName + kDebugLogPrefixLen);
      continue;
    }
    int row = rowOf(state.longName);
    if (row >= 0 && state.arg != nullptr) kSetters[static_cast<size_t>(row)](state.arg);
  }
}

static const char *orNull(const char *text) { return text != nullptr ? text : "(null)"; }

void printConfig() {
  Log_Write(0, "socketPath = %s\r\n", orNull(settings.socketPath));
  Log_Write(0, "socketAddr = %s\r\n", orNull(settings.socketAddr));
  Log_Write(0, "serialPath = %s\r\n", orNull(settings.serialPath));
  Log_Write(0, "serialSpeed = %d\r\n", settings.serialSpeed);
  Log_Write(0, "serialDataBits = %d\r\n", settings.serialDataBits);
  Log_Write(0, "serialParity = %c\r\n", settings.serialParity);
  Log_Write(0, "serialStopBits = %d\r\n", settings.serialStopBits);
  Log_Write(0, "serialFlowCtrl = %d\r\n", settings.serialFlowCtrl);
  Log_Write(0, "serialLowLatency = %d\r\n", settings.serialLowLatency);
  Log_Write(0, "serialFifoSize = %d\r\n", settings.serialFifoSize);
  Log_Write(0, "cLogEnabled = %d\r\n", settings.cLogEnabled);
  Log_Write(0, "timestampEnabled = %d\r\n", settings.timestampEnabled);
  if (settings.logEnabled == 0) return;
  Log_Write(0, "logEnabled = ");
  const char **names = Enum_ToMaskArr_H(Enum_LogType_Items, settings.logEnabled);
  for (int i = 0; names[i] != nullptr; ++i) Log_Write(0, i == 0 ? "%s" : "|%s", names[i]);
  Log_Write(0, "\r\n");
}

// Command line: each row sets its own setting, by letter or long name; --dLog,
// help, and the configuration print.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "config.h"

namespace {

void parse(std::vector<std::string> args) {
  settings = kDefaultSettings;
  args.insert(args.begin(), "uplinkd");
  std::vector<char *> argv;
  static std::vector<std::string> keep;  // settings point into argv
  keep = args;
  for (std::string &a : keep) argv.push_back(a.data());
  argv.push_back(nullptr);
  parseOptions(argv.data());
}

struct OptionCase {
  std::vector<std::string> args;
  std::function<bool()> holds;
  const char *name;
};

TEST(ConfigTest, options_set_what_they_name) {
  const OptionCase rows[] = {
      {{"--serialSpeed", "9600"}, [] { return settings.serialSpeed == 9600; }, "long speed"},
      {{"-B", "9600"}, [] { return settings.serialSpeed == 9600; }, "short speed"},
      {{"-b", "7"}, [] { return settings.serialDataBits == 7; }, "data bits"},
      {{"-s", "2"}, [] { return settings.serialStopBits == 2 && settings.serialFifoSize == 1024; }, "-s is stop bits"},
      {{"--serialFifoSize", "512"}, [] { return settings.serialFifoSize == 512 && settings.serialStopBits == 1; }, "fifo by long name"},
      {{"--serialFifoSize=256"}, [] { return settings.serialFifoSize == 256; }, "fifo attached"},
      {{"-pe"}, [] { return settings.serialParity == 'e'; }, "parity first character"},
      {{"-P", "/tmp/x", "-A", "1.2.3.4:5", "-D", "/dev/ttyS1"},
       [] { return std::string(settings.socketPath) == "/tmp/x" && std::string(settings.socketAddr) == "1.2.3.4:5" &&
                   std::string(settings.serialPath) == "/dev/ttyS1"; },
       "texts"},
      {{"-c", "7", "-t", "0"}, [] { return settings.cLogEnabled == 1 && settings.timestampEnabled == 0; }, "booleans"},
      {{"-B", "12abc"}, [] { return settings.serialSpeed == 12; }, "trailing text ignored"},
      {{"-B", "abc"}, [] { return settings.serialSpeed == 0; }, "no digits gives 0"},
      {{"--dLog=rx|tack"}, [] { return settings.logEnabled == 0x06; }, "dLog any case"},
      {{"--DLOG=tx|Probe"}, [] { return settings.logEnabled == 0x21; }, "dLog prefix any case"},
      {{"--bogus", "-x", "plain", "-B"}, [] { return settings.serialSpeed == 115200; }, "unknown and missing ignored"},
      {{"plain", "-f", "1", "-l", "1"}, [] { return settings.serialFlowCtrl == 1 && settings.serialLowLatency == 1; }, "plain argument first"},
  };
  for (const OptionCase &row : rows) {
    parse(row.args);
    EXPECT_TRUE(row.holds()) << row.name;
  }
}

TEST(ConfigTest, help_lists_rows_and_exits_zero) {
  EXPECT_EXIT(parse({"-D", "/x", "-h"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(parse({"--HELP"}), ::testing::ExitedWithCode(0), "");
  std::string text = captureStdout([] { printHelp("uplinkd"); });
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
            "uplinkd :\r\n -P [/path/to/unix/socket]      Set Path of UNIX Domain Socket\r\n");
  EXPECT_NE(text.find(" -s [size]                      Set FIFO Size of Serial (Default : 1024)\r\n"), std::string::npos);
}

TEST(ConfigTest, config_print_lists_settings_and_log_mask_in_table_order) {
  parse({"-P", "/tmp/uplinkd", "-D", "/dev/ttyS1", "--dLog=rx|tack"});
  std::string text = captureStdout(printConfig);
  EXPECT_EQ(text,
            "socketPath = /tmp/uplinkd\r\n"
            "socketAddr = (null)\r\n"
            "serialPath = /dev/ttyS1\r\n"
            "serialSpeed = 115200\r\n"
            "serialDataBits = 8\r\n"
            "serialParity = N\r\n"
            "serialStopBits = 1\r\n"
            "serialFlowCtrl = 0\r\n"
            "serialLowLatency = 0\r\n"
            "serialFifoSize = 1024\r\n"
            "cLogEnabled = 0\r\n"
            "timestampEnabled = 0\r\n"
            "logEnabled = TACK|RX\r\n");
}

}  // namespace

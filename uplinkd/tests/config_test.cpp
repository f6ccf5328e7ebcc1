// Command line: each row sets its own setting, by letter or long name; --dLog,
// help, and the configuration print.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "config.h"

namespace {

// Parses one command line from fresh defaults. The strings live in keep, as the text settings hold
// pointers into them, so those settings are valid only until the next parse.
void parse(std::vector<std::string> args) {
  editSettings() = kDefaultSettings;
  args.insert(args.begin(), "uplinkd");
  std::vector<char *> argv;
  static std::vector<std::string> keep;  // settings point into argv
  keep = args;
  for (std::string &a : keep) argv.push_back(a.data());
  // No count is passed to parseOptions, so this null is what marks the end of the list.
  argv.push_back(nullptr);
  parseOptions(argv.data());
}

// holds runs after the row is parsed and reads the global settings; name is what a failure prints.
struct OptionCase {
  std::vector<std::string> args;
  std::function<bool()> holds;
  const char *name;
};

TEST(ConfigTest, options_set_what_they_name) {
  // Every row starts from the defaults, so it can also show what stayed untouched: -s 2 leaves the
  // FIFO size at 1024. A -B without a value keeps 115200, while -B abc gives 0. The flag -c 7 is
  // stored as 1, and log names combine by OR: rx with tack is 0x06, tx with probe 0x21.
  const OptionCase rows[] = {
      {{"--serialSpeed", "9600"}, [] { return editSettings().serialSpeed == 9600; }, "long speed"},
      {{"-B", "9600"}, [] { return editSettings().serialSpeed == 9600; }, "short speed"},
      {{"-b", "7"}, [] { return editSettings().serialDataBits == 7; }, "data bits"},
      {{"-s", "2"},
       [] { return editSettings().serialStopBits == 2 && editSettings().serialFifoSize == 1024; },
       "-s is stop bits"},
      {{"--serialFifoSize", "512"},
       [] { return editSettings().serialFifoSize == 512 && editSettings().serialStopBits == 1; },
       "fifo by long name"},
      {{"--serialFifoSize=256"}, [] { return editSettings().serialFifoSize == 256; }, "fifo attached"},
      {{"-pe"}, [] { return editSettings().serialParity == 'e'; }, "parity first character"},
      {{"-P", "/tmp/x", "-A", "1.2.3.4:5", "-D", "/dev/ttyS1"},
       [] {
         return std::string(editSettings().socketPath) == "/tmp/x" &&
                std::string(editSettings().socketAddr) == "1.2.3.4:5" &&
                std::string(editSettings().serialPath) == "/dev/ttyS1";
       },
       "texts"},
      {{"-c", "7", "-t", "0"},
       [] { return editSettings().cLogEnabled == 1 && editSettings().timestampEnabled == 0; },
       "booleans"},
      {{"-B", "12abc"}, [] { return editSettings().serialSpeed == 12; }, "trailing text ignored"},
      {{"-B", "abc"}, [] { return editSettings().serialSpeed == 0; }, "no digits gives 0"},
      {{"--dLog=rx|tack"}, [] { return editSettings().logEnabled == 0x06; }, "dLog any case"},
      {{"--DLOG=tx|Probe"}, [] { return editSettings().logEnabled == 0x21; }, "dLog prefix any case"},
      {{"--bogus", "-x", "plain", "-B"},
       [] { return editSettings().serialSpeed == 115200; },
       "unknown and missing ignored"},
      {{"plain", "-f", "1", "-l", "1"},
       [] { return editSettings().serialFlowCtrl == 1 && editSettings().serialLowLatency == 1; },
       "plain argument first"},
  };
  for (const OptionCase &row : rows) {
    parse(row.args);
    EXPECT_TRUE(row.holds()) << row.name;
  }
}

TEST(ConfigTest, help_lists_rows_and_exits_zero) {
  // EXPECT_EXIT runs the parse in a child process, so the exit does not end the test program. It
  // matches only the child's stderr, and the help goes to stdout, hence the separate capture
  // below.
  EXPECT_EXIT(parse({"-D", "/x", "-h"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(parse({"--HELP"}), ::testing::ExitedWithCode(0), "");
  std::string text = captureStdout([] { printHelp("uplinkd"); });
  // The inner find gives the end of the first line and the outer one the end of the second, so
  // exactly two lines are compared.
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
            "uplinkd :\r\n -P [/path/to/unix/socket]      Set Path of UNIX Domain Socket\r\n");
  EXPECT_NE(text.find(" -s [size]                      Set FIFO Size of Serial (Default : 1024)\r\n"),
            std::string::npos);
}

TEST(ConfigTest, config_print_lists_settings_and_log_mask_in_table_order) {
  // The names are given as rx then tack but expected back as TACK|RX: the print follows the table,
  // not the command line.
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

#include "sim_cli.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace simcli {

namespace {

// The option as typed. A short one by its letter: in a cluster ("-qx") the word
// does not name it.
std::string optionWord(char **argv, int letter) {
  if (letter > 0 && letter < 256 && letter != ':' && letter != '?') {
    return std::string("-") + static_cast<char>(letter);
  }
  std::string w = optind > 0 ? argv[optind - 1] : "";
  // A value in its own word: the option is the word before.
  if (optarg != nullptr && optind > 1 && argv[optind - 1] == optarg) w = argv[optind - 2];
  const size_t eq = w.find('=');
  return w.rfind("--", 0) == 0 && eq != std::string::npos ? w.substr(0, eq) : w;
}

}  // namespace

int badOption(const char *prog, int opt, char **argv) {
  if (opt == ':') {
    std::fprintf(stderr, "%s: %s needs a value (try -h)\n", prog, optionWord(argv, optopt).c_str());
  } else if (opt == '?') {
    std::fprintf(stderr, "%s: unknown option %s (try -h)\n", prog, optionWord(argv, optopt).c_str());
  } else {
    std::fprintf(stderr, "%s: %s: bad value '%s' (try -h)\n", prog, optionWord(argv, opt).c_str(),
                 optarg != nullptr ? optarg : "");
  }
  return 2;
}

}  // namespace simcli

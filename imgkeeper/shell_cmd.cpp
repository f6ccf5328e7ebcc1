// Shell commands, waited for, with their exit status.
#include "shell_cmd.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kLineMax = 1024;

}  // namespace

int run_cmd_capture(const char *command, char *output, int size) {
  if (command == nullptr || output == nullptr || size <= 0) {
    std::printf("valid para error\r\n");
    return -1;
  }
  output[0] = '\0';
  FILE *pipe = popen(command, "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "execute command failed: %s", std::strerror(errno));
    return -1;
  }
  char line[kLineMax];
  size_t used = 0;
  int ret = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    if (used >= static_cast<size_t>(size - 1)) {
      std::printf("outpull size is over,error\r\n");
      ret = -1;
      break;
    }
    const size_t n = std::strlen(line);
    const size_t room = static_cast<size_t>(size - 1) - used;
    const size_t take = n < room ? n : room;
    std::memcpy(output + used, line, take);
    used += take;
    output[used] = '\0';
  }
  // Drain what is left so the command runs to its end before the pipe closes.
  while (ret != 0 && std::fgets(line, sizeof line, pipe) != nullptr) {}
  // The command's own verdict counts: one that ran and failed is a failure.
  const int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ret = -1;
  }
  return ret;
}

int run_cmd_status(const char *command) {
  if (command == nullptr) {
    return -1;
  }
  FILE *pipe = popen(command, "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "execute command failed: %s", std::strerror(errno));
    return -1;
  }
  char line[kLineMax];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {}
  const int status = pclose(pipe);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

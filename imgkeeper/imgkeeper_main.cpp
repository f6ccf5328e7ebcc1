// imgkeeper: the firmware update manager, a service on the hub's message bus.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "coproc_update.h"
#include "dispatch.h"
#include "hub_build_time.h"
#include "morbex_log.h"
#include "ota_http.h"
#include "ota_model.h"
#include "service_runtime.h"

namespace {

void usage() {
  std::printf(
      "usage: imgkeeper\n"
      "The hub's firmware update manager: serves \"upgradeDevice\", \"versionReq\" and\n"
      "\"getTsVersion\" on bus queue 7 and takes download answers on queue 12.\n"
      "Environment: HUB_BUS_URL (bus), HUB_STATE_DIR (device store), HUB_TIME_SCALE\n"
      "(divides waits and sleeps), HUB_LOG_LEVEL, %s (trusted package key, default %s).\n",
      OTA_HTTP_PUBKEY_ENV, OTA_HTTP_PUBKEY_DEFAULT);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    usage();
    return std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  // Children are the shell commands, each waited for by pclose, which reads their
  // exit status (a failed fw_setenv or upflash fails the update): an ignored
  // child-exit signal would reap them first and hide every status.
  std::signal(SIGCHLD, SIG_DFL);
  std::printf("Built time :%s \r\n", hub_build_time);
  std::printf("Version :%s \r\n", OTA_SOC_VERSION);
  std::fflush(stdout);
  morbex_print_init("imgkeeper", 6);
  // Said at start, not at the first update: what the hub lacks for one.
  const char *key = std::getenv(OTA_HTTP_PUBKEY_ENV);
  key = key != nullptr && key[0] != '\0' ? key : OTA_HTTP_PUBKEY_DEFAULT;
  if (access(key, R_OK) != 0) {
    morbex_print(1, "\n%s---%d--- no trusted key %s: every update package will be refused", __func__, __LINE__, key);
  }
  for (const char *image : {OTA_MCU_BUILTIN, OTA_NCP_BUILTIN}) {
    if (access(image, R_OK) != 0) {
      morbex_print(1, "\n%s---%d--- no built-in image %s: the start-up check cannot restore from it", __func__,
                   __LINE__, image);
    }
  }
  const int ret = service_run(&imgkeeper_service);
  std::fflush(nullptr);
  _exit(ret);
}

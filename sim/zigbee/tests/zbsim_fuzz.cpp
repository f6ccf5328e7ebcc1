// Fuzz entry for what reaches zbsim from the bus: the first byte picks the
// target (even: a request on queue 11, odd: a steering verb, the verb running up
// to the first '\n'); the rest is the payload.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zbsim.h"

namespace {

void discard(int32_t, const char *text) {
  if (!text) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    zbsim::quietReports = true;
    zbsim::setSender(discard);
    return true;
  }();
  (void)once;
  if (size == 0) {
    return 0;
  }
  zbsim::resetTable();
  std::string err;
  zbsim::addSensor(zbsim::generatedSensor(1), &err);
  zbsim::network().admitAll = true;
  const std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    zbsim::handleRequest(in.data(), static_cast<int>(in.size()));
    return 0;
  }
  const size_t nl = in.find('\n');
  const std::string verb = in.substr(0, nl);
  const std::string payload = nl == std::string::npos ? std::string() : in.substr(nl + 1);
  zbsim::handleSteering(verb, payload.data(), static_cast<int>(payload.size()));
  return 0;
}

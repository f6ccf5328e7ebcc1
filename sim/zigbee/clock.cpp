// Periodic reports on the simulator's own clock: every joined sensor reports its
// readings once per period of hub time (HUB_TIME_SCALE divides it), the sensors
// spread evenly over the period so thirty of them do not arrive in one burst.
// A draining battery loses points per report and falls silent when empty.
#include <algorithm>

#include "zbsim.h"

namespace zbsim {

namespace {

int64_t g_periodMs = 60000;
int g_drain = 0;

bool reports(const Sensor_t &s) { return (s.kind == Kind::Thermostat || s.joined) && !s.silent; }

}  // namespace

void clockInit(int periodS, int drain, double timeScale) {
  const double ms = periodS * 1000.0 / (timeScale > 0 ? timeScale : 1.0);
  g_periodMs = std::max<int64_t>(1, static_cast<int64_t>(ms));
  g_drain = drain;
  const int64_t now = monoMs();
  const int n = sensorCount();
  for (int i = 0; i < n; ++i) {
    sensorAt(i)->nextReportMs = now + g_periodMs * (i + 1) / n;
  }
}

int64_t clockPeriodMs() { return g_periodMs; }

void reportNow(Sensor_t &s) {
  if (!reports(s)) {
    return;
  }
  if (s.kind == Kind::Zigbee && g_drain > 0) {
    s.battery = std::max(0, s.battery - g_drain);
    if (s.battery == 0) {
      s.silent = true;
      logEvent("sensor %s: battery empty, falls silent", label(s));
      markDirty();
      return;
    }
  }
  sendReport(s);
  ++s.reports;
  if (!quietReports) {
    logEvent("report %s: %.1f F %d %% battery %d", label(s), s.tempInF, s.humidity, s.battery);
  }
  if (s.silentAfter >= 0 && s.reports >= static_cast<uint32_t>(s.silentAfter)) {
    s.silent = true;
    logEvent("sensor %s: falls silent after %u reports", label(s), s.reports);
  }
  markDirty();
}

int clockRun(int64_t now) {
  int64_t next = -1;
  for (int i = 0; i < sensorCount(); ++i) {
    Sensor_t &s = *sensorAt(i);
    if (s.nextReportMs == 0) {
      s.nextReportMs = now + g_periodMs;
    }
    if (s.nextReportMs <= now) {
      reportNow(s);
      s.nextReportMs += g_periodMs;
      // Fallen far behind (a stopped process): start again from now.
      if (s.nextReportMs <= now) {
        s.nextReportMs = now + g_periodMs;
      }
    }
    if (next < 0 || s.nextReportMs < next) {
      next = s.nextReportMs;
    }
  }
  return next < 0 ? -1 : static_cast<int>(std::min<int64_t>(next - now, 1 << 30));
}

}  // namespace zbsim

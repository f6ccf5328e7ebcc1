// When this build was made, as the services print it at start: year-month-day-
// hours:minutes:seconds, UTC (SOURCE_DATE_EPOCH's time when the build set it).
#pragma once

extern const char hub_build_time[];

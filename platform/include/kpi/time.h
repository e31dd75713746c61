// Kernel time: wall clock and uptime. The test controls can freeze or set the clocks.
#pragma once

#include "kpi/types.h"
#include <ctime>
#include <sys/time.h> // struct timeval, whose layout the kernel shares

// Wall-clock time (UTC), nanosecond resolution.
void nanotime(struct timespec *ts);
void microtime(struct timeval *tv);
// Time since boot, monotonic.
void nanouptime(struct timespec *ts);
void microuptime(struct timeval *tv);

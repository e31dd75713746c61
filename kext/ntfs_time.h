// NTFS time: signed 64-bit counts of 100-nanosecond units since 1601-01-01 UTC, stored
// little-endian. Conversions to and from the kernel's timespec (seconds and nanoseconds since
// 1970), and the current time at NTFS resolution.
#pragma once

#include "kpi/time.h"
#include "ntfs_endian.h"

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr s64 NTFS_TIME_OFFSET = 116444736000000000ll;
constexpr s64 NTFS_TIME_UNITS_PER_SEC = 10000000ll;

// seconds x 10^7 + nanoseconds / 100 + NTFS_TIME_OFFSET, the division truncating toward zero.
// A time beyond what NTFS can hold (about 29000 years either side) is clamped to the nearest
// representable value instead of wrapping into a wrong date.
constexpr sle64 utc2ntfs(const struct timespec ts)
{
	__int128 t = (__int128)ts.tv_sec * NTFS_TIME_UNITS_PER_SEC + (__int128)(ts.tv_nsec / 100) +
		     NTFS_TIME_OFFSET;
	if (t > (__int128)INT64_MAX)
		t = INT64_MAX;
	else if (t < (__int128)INT64_MIN)
		t = INT64_MIN;
	return cpu_to_sle64((s64)t);
}

// The inverse: the signed difference from NTFS_TIME_OFFSET split into seconds and nanoseconds,
// both divisions truncating toward zero (so a time before 1970 that is not a whole second has
// negative nanoseconds). Every stored value converts without overflow.
constexpr struct timespec ntfs2utc(const sle64 time)
{
	__int128 d = (__int128)sle64_to_cpu(time) - NTFS_TIME_OFFSET;
	struct timespec ts{};
	ts.tv_sec = (time_t)(d / NTFS_TIME_UNITS_PER_SEC);
	ts.tv_nsec = (long)(d % NTFS_TIME_UNITS_PER_SEC) * 100;
	return ts;
}

// The kernel's current time with its nanoseconds rounded down to a multiple of 100.
inline struct timespec ntfs_utc_current_time(void)
{
	struct timespec ts;
	nanotime(&ts);
	ts.tv_nsec -= ts.tv_nsec % 100;
	return ts;
}

// The current time as NTFS time.
inline sle64 ntfs_current_time(void)
{
	return utc2ntfs(ntfs_utc_current_time());
}

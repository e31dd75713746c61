// $Quota: the layout of its quota control entries and the marking a read-write mount does so
// that Windows recomputes quota usage that went stale while the volume was mounted here (the
// system does not keep quota usage).
#pragma once

#include "kpi/kernel.h"
#include "ntfs_types.h"

struct ntfs_volume;

// The data of a $Quota/$Q entry; only version and flags are interpreted.
struct NTFS_PACKED QUOTA_CONTROL_ENTRY {
	le32 version; // QUOTA_VERSION
	le32 flags;   // QUOTA_FLAG_*
	u8 rest[40];  // usage, limits, times: not interpreted
};
static_assert(sizeof(QUOTA_CONTROL_ENTRY) == 48);

constexpr u32 QUOTA_VERSION = 2;
// The key of the defaults entry (collated as COLLATION_NTOFS_ULONG).
constexpr u32 QUOTA_DEFAULTS_ID = 1;
constexpr u32 QUOTA_FLAG_OUT_OF_DATE = 0x00000200;
// Tracking, enforcement or pending changes: quotas are in use.
constexpr u32 QUOTA_FLAGS_ACTIVE = 0x00000850;
// The fewest data bytes of the defaults entry.
constexpr u32 QUOTA_DEFAULTS_MIN_SIZE = 48;

// Sets QUOTA_FLAG_OUT_OF_DATE in the quota defaults entry when quotas are active and it is not
// set yet (the entry and $Quota's times reach the disk through their dirty marks), then sets
// NVolQuotaOutOfDate. Nothing (0) when that bit is already set. EINVAL without $Quota and $Q
// loaded; the look-up's error (ENOENT without a defaults entry); EIO for an entry that is too
// short or of another version. Every failure is reported and leaves the bit clear. Mount thread
// only.
errno_t ntfs_quotas_mark_out_of_date(ntfs_volume *vol);

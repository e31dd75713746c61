// $UsnJrnl: the layout of its $Max header and the stamping a read-write mount does so that
// Windows takes every change-journal record written before it as invalid (the system writes no
// journal records of its own).
#pragma once

#include "kpi/kernel.h"
#include "ntfs_types.h"

struct ntfs_volume;

// The value of $UsnJrnl/$DATA/$Max (at least this long; the loader requires it).
struct NTFS_PACKED USN_HEADER {
	sle64 maximum_size;     // target size of the journal (never changed)
	sle64 allocation_delta; // growth step (never changed)
	le64 journal_id;        // identity of the journal instance: set to the current NTFS time
	sle64 lowest_valid_usn; // set to the data size of $UsnJrnl/$DATA/$J
};
static_assert(sizeof(USN_HEADER) == 32);

// Stamps the journal: lowest_valid_usn = the data size of $J, journal_id = the current time,
// written through $Max's page cache; then sets NVolUsnJrnlStamped. Nothing (0) when that bit is
// already set. 0 or the error, reported; the bit stays clear on failure. Mount thread only, with
// vol->usnjrnl_max_ni and vol->usnjrnl_j_ni loaded.
errno_t ntfs_usnjrnl_stamp(ntfs_volume *vol);

// Collation of index keys: the order in which every NTFS index keeps its entries, chosen by the
// collation rule stored in the index root. The index look-up asks whether a rule is supported
// before it searches, then compares keys with ntfs_collate.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_layout.h"
#include "ntfs_index_layout.h"

struct ntfs_volume;

// Whether ntfs_collate can compare keys under the rule as stored: binary, file name, and the
// four NTOFS rules; COLLATION_UNICODE_STRING and unknown rules are not.
bool ntfs_is_collation_rule_supported(le32 cr);

// -1, 0 or 1: the order of the first key (data1_len bytes) against the second under the rule
// as stored (little-endian, as in the index root). The caller guarantees a supported rule,
// file-name keys holding at least a whole FILENAME_ATTR fixed part and u32-array keys of a
// multiple of 4 bytes; anything else is a broken invariant and stops the kernel. A file name
// whose stored length runs past its key is compared only as far as the key goes.
int ntfs_collate(ntfs_volume *vol, le32 cr, const void *data1, const int data1_len,
		 const void *data2, const int data2_len);

// Attribute search: the cursor over an inode's attribute records in its base and extent MFT
// records. The search routines join this header with the attribute module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kpi/kernel.h"
#include "ntfs_layout.h"
#include "ntfs_types.h"

struct ntfs_inode;

// The search cursor, allocated or living in the caller's frame, for one search or a series of
// searches on one inode.
struct ntfs_attr_search_ctx {
	union {
		MFT_RECORD *m; // the record being searched (mapped, in the clear)
		s32 error;     // with is_error: why the context is unusable
	};
	ATTR_RECORD *a; // after a match the match, after ENOENT the insertion point
	union {
		struct {
			u8 is_first : 1;      // the next search starts at a itself
			u8 is_iteration : 1;  // return every attribute of the type (of any, for 0)
			u8 is_error : 1;      // error holds the reason
			u8 is_mft_locked : 1; // the caller holds the $MFT lock
		};
		u8 flags;
	};
	ntfs_inode *ni;            // the inode (base or extent) whose record is m
	ATTR_LIST_ENTRY *al_entry; // current attribute list entry; NULL before the list is read
	ntfs_inode *base_ni;       // the base inode when searching through a list; else NULL
	MFT_RECORD *base_m;        // the base inode's mapped record
	ATTR_RECORD *base_a;       // insertion point in the base record after a failed list search
};

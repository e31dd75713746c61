// Attribute lists: the $ATTRIBUTE_LIST of a base inode whose attributes spread over extent
// records. Creating a list for an inode that has none, the test whether a list is still needed,
// its deletion, the removal of entries from the in-memory copy, and the two write-back paths
// that bring the on-disk attribute in step with that copy after it shrank or grew. Reading the
// list is part of reading an inode; searching through it is part of the attribute search.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_layout.h"
#include "ntfs_types.h"

struct ntfs_inode;
struct ntfs_attr_search_ctx;

// All of these run with the base inode's lock held exclusive by the caller.

// Bytes of the list entry for an attribute with a name of name_len units: its 26-byte head and
// the name, rounded up to a multiple of 8.
constexpr u32 ntfs_attr_list_entry_size(const u32 name_len)
{
	return (u32)((sizeof(ATTR_LIST_ENTRY) + 2u * name_len + 7) & ~7u);
}

// Sets *attr_list_is_needed when an entry of base_ni's in-memory list other than skip_entry
// (may be NULL) names another record than the base record (reference and sequence number).
// 0, or EIO with "Attribute list attribute of mft_no 0x%llx is corrupt.  Unmount and run
// chkdsk." and NVolErrors when an entry is not whole inside the list (its head or its length
// passing the end, a length below its head or not a multiple of 8, a name outside it).
errno_t ntfs_attr_list_is_needed(ntfs_inode *base_ni, ATTR_LIST_ENTRY *skip_entry,
		bool *attr_list_is_needed);

// Creates the $ATTRIBUTE_LIST of base_ni, which has none, from the attribute records of its
// mapped base record m, moving records out to new extent records until the list fits (resident
// when it can, else non-resident in the data zone; $INDEX_ROOT and $STANDARD_INFORMATION move
// last). ctx (NULL or a context positioned in m) stays valid: its al_entry is the new entry of
// its attribute, its a follows the record moves, an attribute of it moved to an extent record
// is followed there, and base_ni, base_m and base_a are set. Takes attr_list_rl.lock itself.
// 0, ENOMEM, ENOSPC, EIO or the error of record allocation, cluster allocation or writing; on
// failure everything is undone (what cannot be is reported with "Leaving corrupt metadata" and
// NVolErrors).
errno_t ntfs_attr_list_add(ntfs_inode *base_ni, MFT_RECORD *m, ntfs_attr_search_ctx *ctx);

// Deletes base_ni's $ATTRIBUTE_LIST: its record in the base record (found through ctx, rewound
// to the base record), its clusters (a failure to free them is a warning with NVolErrors) and
// the in-memory list, and clears NInoAttrList. 0, or EIO when the record cannot be found
// (NVolErrors).
errno_t ntfs_attr_list_delete(ntfs_inode *base_ni, ntfs_attr_search_ctx *ctx);

// Removes the bytes from start_entry up to end_entry (both inside base_ni's in-memory list,
// start before end) from the in-memory list, shrinking its buffer in 1024-byte steps when it
// can. Writes nothing to disk; the caller writes back with ntfs_attr_list_sync_shrink.
void ntfs_attr_list_entries_delete(ntfs_inode *base_ni, ATTR_LIST_ENTRY *start_entry,
		ATTR_LIST_ENTRY *end_entry);

// Removes the one entry target from base_ni's in-memory list.
inline void ntfs_attr_list_entry_delete(ntfs_inode *base_ni, ATTR_LIST_ENTRY *target)
{
	ntfs_attr_list_entries_delete(base_ni, target,
			(ATTR_LIST_ENTRY *)((u8 *)target + le16_to_cpu(target->length)));
}

// Inserts the entry of the attribute record ctx->a (in ctx->m of ctx->ni, base or extent record
// of base_ni) into base_ni's in-memory list at ctx->al_entry, the insertion point a failed
// ntfs_attr_lookup left, and writes the list back (ntfs_attr_list_sync_extend with base_m, the
// mapped base record, and ctx). *entry is the new entry once it is in the in-memory list (NULL
// before); on failure after that the caller removes it again. 0, EIO (a position outside the
// list, or an attribute list unknown to the volume; NVolErrors), ENOSPC (the list would grow past
// its size limit), ENOMEM or the error of the write-back; every failure is reported.
errno_t ntfs_attr_list_entry_insert(ntfs_inode *base_ni, MFT_RECORD *base_m,
		ntfs_attr_search_ctx *ctx, ATTR_LIST_ENTRY **entry);

// Takes back a failed insertion of an attribute record of the given type into base_ni (mapped
// base record base_m): with record_placed the record at ctx->a goes again (an extent record it
// had alone is freed; a record whose extent could not be mapped again stays, reported with
// NVolErrors), then, with an attribute list, the list is deleted when no longer needed, or the
// entry (when not NULL) is removed again and the list written back. ctx ends on the base record.
void ntfs_attr_list_record_insert_undo(ntfs_inode *base_ni, MFT_RECORD *base_m,
		ntfs_attr_search_ctx *ctx, ATTR_TYPE type, bool record_placed, ATTR_LIST_ENTRY *entry);

// Writes base_ni's in-memory list, which shrank or kept its size, to the on-disk attribute from
// byte start_ofs on; ctx is rewound to the base record. A non-resident list gives back the
// clusters it no longer needs. 0, EIO (NVolErrors; "Leaving inconsistent metadata" once the
// record had changed) or the error of the look-up.
errno_t ntfs_attr_list_sync_shrink(ntfs_inode *base_ni, const u32 start_ofs,
		ntfs_attr_search_ctx *ctx);
inline errno_t ntfs_attr_list_sync(ntfs_inode *base_ni, const u32 start_ofs,
		ntfs_attr_search_ctx *ctx)
{
	return ntfs_attr_list_sync_shrink(base_ni, start_ofs, ctx);
}

// Writes base_ni's in-memory list, which grew, to the on-disk attribute from byte al_ofs on,
// making room in the mapped base record base_m by moving records to new extent records and
// turning a resident list non-resident as needed. ctx (the caller's, may be NULL) stays valid:
// its a follows moves inside the base record, an extent record it held is unmapped before
// records move and mapped again at the end. 0, ENOSPC (the runlist does not fit the base
// record), EIO or the error of allocation, look-up or writing.
errno_t ntfs_attr_list_sync_extend(ntfs_inode *base_ni, MFT_RECORD *base_m, u32 al_ofs,
		ntfs_attr_search_ctx *ctx);

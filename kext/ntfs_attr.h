// Attribute records and attribute search: the cursor over an inode's attribute records in its
// base and extent MFT records, the look-up through the base record and the attribute list, the
// runlist fragments mapped on demand and vcn translation, the initialized size, resident
// attribute data and the byte-range fill.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kpi/kernel.h"
#include "ntfs_layout.h"
#include "ntfs_runlist.h"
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
static_assert(sizeof(ntfs_attr_search_ctx) == 64);

// ---------------------------------------------------------------------------------------------
// Record checks

// Whether the attribute record at a, inside the record m whose header passed
// ntfs_mft_record_is_sane, is whole: at an 8-byte aligned place with its common header inside
// bytes_in_use; unless it is the AT_END marker, a length that is a multiple of 8, at least the
// header of its form (24 resident, 64 non-resident) and ending inside bytes_in_use; its name
// (even name_offset) inside its length; a resident value inside its length; a non-resident
// mapping pairs array starting inside it, after the header. Reports nothing.
bool ntfs_attr_record_is_sane(const MFT_RECORD *m, const ATTR_RECORD *a);

// Whether the attribute list entry at al, inside a list of size bytes starting at al_start, is
// whole: at an 8-byte aligned place, its 26-byte head inside the list, a length of at least its
// head that is a multiple of 8 ending inside the list, and its name (even name_offset) inside its
// length.
bool ntfs_attr_list_entry_is_sane(const u8 *al_start, u32 size, const ATTR_LIST_ENTRY *al);

// ---------------------------------------------------------------------------------------------
// Search contexts

// Sets up ctx (caller's storage) on the mapped record m of ni: every field zero, then m, a on
// the first attribute, ni, and is_first. Returns ctx.
inline ntfs_attr_search_ctx *ntfs_attr_search_ctx_init(ntfs_attr_search_ctx *ctx, ntfs_inode *ni,
		MFT_RECORD *m)
{
	*ctx = ntfs_attr_search_ctx{};
	ctx->m = m;
	ctx->a = (ATTR_RECORD *)((u8 *)m + le16_to_cpu(m->attrs_offset));
	ctx->ni = ni;
	ctx->is_first = 1;
	return ctx;
}

// A context allocated with the extension's memory tag and set up as by ntfs_attr_search_ctx_init;
// NULL when memory is short (callers answer ENOMEM).
ntfs_attr_search_ctx *ntfs_attr_search_ctx_get(ntfs_inode *ni, MFT_RECORD *m);
// Rewinds ctx to the first attribute of the base record, unmapping an extent record it holds;
// is_mft_locked is kept.
void ntfs_attr_search_ctx_reinit(ntfs_attr_search_ctx *ctx);
// Unmaps the extent record ctx holds, if any, and frees ctx (one from ntfs_attr_search_ctx_get).
// The base record stays mapped.
void ntfs_attr_search_ctx_put(ntfs_attr_search_ctx *ctx);

// ---------------------------------------------------------------------------------------------
// Look-up

// Finds the attribute of type (CPU order) with the name (name_len units; AT_UNNAMED: the
// unnamed one only; NULL: any name) and, when val is given, exactly that resident value of
// val_len bytes; lowest_vcn steers the walk of an attribute list to the extent holding that vcn.
// Through the attribute list of the base inode (ctx->base_ni, else ctx->ni) unless type is
// AT_ATTRIBUTE_LIST. 0: ctx->a is the match in ctx->m of ctx->ni, and a repeated call continues
// after it. ENOENT: ctx->a (and ctx->al_entry, ctx->base_a through a list) is the insertion
// point. EIO: corruption ("Run chkdsk.", NVolErrors). ENOMEM, or the error of mapping an extent
// record. The context stays usable on every result.
errno_t ntfs_attr_lookup(const ATTR_TYPE type, const ntfschar *name, const u32 name_len,
		const VCN lowest_vcn, const void *val, const u32 val_len, ntfs_attr_search_ctx *ctx);

// The same search over the one record ctx->m only (lowest_vcn is not used); with is_iteration
// every attribute of type (of any type for 0) is returned in turn. 0, ENOENT (ctx->a on the
// insertion point or AT_END) or EIO.
errno_t ntfs_attr_find_in_mft_record(const ATTR_TYPE type, const ntfschar *name,
		const u32 name_len, const void *val, const u32 val_len, ntfs_attr_search_ctx *ctx);

// ---------------------------------------------------------------------------------------------
// Runlists on demand

// Reads the whole runlist of the non-resident attribute inode ni, extent after extent, into
// ni->rl (which must be empty); takes ni->rl.lock exclusive itself. 0 at once for a resident
// attribute; ENOMEM; EIO for a broken extent chain ("Run chkdsk.", NVolErrors); or the look-up's
// or decoder's error. What was merged before a failure stays.
errno_t ntfs_attr_map_runlist(ntfs_inode *ni);

// Decodes the runlist fragment holding vcn and merges it into ni->rl; caller holds ni->rl.lock
// exclusive. ctx is NULL or the caller's context on a non-resident record of the same inode,
// used if it is on the right record and else handed back as it was (marked is_error only when
// its extent record cannot be mapped again for another reason than lack of memory). 0, ENOENT
// (vcn beyond the attribute), EIO (also for a resident record reached through the attribute
// list: corruption, NVolErrors), ENOMEM or the decoder's error. Reports nothing else.
errno_t ntfs_map_runlist_nolock(ntfs_inode *ni, VCN vcn, ntfs_attr_search_ctx *ctx);

// The lcn of vcn in the non-resident ni, mapping a missing fragment itself: a cluster number,
// LCN_HOLE, LCN_ENOENT (beyond the allocation), LCN_ENOMEM, LCN_EIO, or LCN_NOT_MAPPED when the
// fragment was still missing after mapping it. The caller holds ni->rl.lock shared (exclusive
// when write_locked) and has it back in the same mode. clusters, when given, receives the
// clusters from vcn to the end of its run.
LCN ntfs_attr_vcn_to_lcn_nolock(ntfs_inode *ni, const VCN vcn, const bool write_locked,
		s64 *clusters);

// Stores in *run the element of ni->rl holding vcn whose lcn is a cluster number or LCN_HOLE,
// mapping the fragment once if needed; caller holds ni->rl.lock exclusive; ctx as for
// ntfs_map_runlist_nolock. 0, ENOENT (beyond the attribute), EIO, ENOMEM or the decoder's error.
errno_t ntfs_attr_find_vcn_nolock(ntfs_inode *ni, const VCN vcn, ntfs_rl_element **run,
		ntfs_attr_search_ctx *ctx);

// ---------------------------------------------------------------------------------------------
// Initialized size (caller holds ni's lock exclusive)

// Records new_init_size (>= the current initialized size) as ni's initialized size in memory and
// in the attribute record, growing the data size with it when it passes it (the vnode's cache
// size then follows); a negative new_init_size writes the in-memory value to the non-resident
// record unchanged. A directory's $I30 index inode mirrors its sizes into the directory inode.
// 0, EIO, ENOMEM or the error of record mapping, look-up or the cache resize.
errno_t ntfs_attr_set_initialized_size(ntfs_inode *ni, s64 new_init_size);

// Raises ni's initialized size to new_init_size (above it, at most allocated_size), first
// zeroing the bytes in between through the page cache page by page (a resident value is zeroed
// in its record; a data size below new_init_size grows first), then recording it. 0, EIO,
// ENOMEM or a page or record error; on a page or record failure the initialized size is back at
// its old value.
errno_t ntfs_attr_extend_initialized(ntfs_inode *ni, const s64 new_init_size);

// Turning holes of a sparse attribute into allocated clusters is not done: ENOTSUP, always. ni
// must be a sparse non-resident $DATA inode and [start, end) cluster aligned and not empty
// (panics otherwise); new_end and atomic are ignored.
errno_t ntfs_attr_instantiate_holes(ntfs_inode *ni, s64 start, s64 end, s64 *new_end,
		bool atomic);

// ---------------------------------------------------------------------------------------------
// Resident data and byte-range fill (caller holds ni's lock)

// Copies cnt bytes at ofs of the resident attribute ni into buf; bytes past the initialized
// data (the smallest of value_length, data_size, the cache size and initialized_size) read as
// zeroes. 0, EAGAIN (ni has become non-resident: retry the non-resident way), EIO (the attribute
// is missing), ENOMEM, or the record mapping's or look-up's error.
errno_t ntfs_resident_attr_read(ntfs_inode *ni, const s64 ofs, const u32 cnt, u8 *buf);

// Copies cnt bytes of buf into the resident attribute ni's value at ofs, never past the value's
// end (the write is cut there with "Truncating resident write."), and marks the record for
// write-back. Raises initialized_size to the end of the write, never past data_size. 0, EAGAIN
// (now non-resident), EINVAL (ofs past the value), EIO, ENOMEM, or a mapping or look-up error.
errno_t ntfs_resident_attr_write(ntfs_inode *ni, u8 *buf, u32 cnt, const s64 ofs);

// Fills [ofs, ofs + cnt) of the uncompressed, unencrypted attribute ni with the byte val through
// its page cache, pages released dirty (whole pages are not read first). 0, ESPIPE (the range
// passes data_size; nothing changed) or the page access error (pages filled so far stay).
errno_t ntfs_attr_set(ntfs_inode *ni, s64 ofs, const s64 cnt, const u8 val);

// ---------------------------------------------------------------------------------------------
// Attribute definitions and record editing
//
// The in-record editors work on a mapped record m (in the clear) whose header passed
// ntfs_mft_record_is_sane; positions are pointers into it at 8-byte aligned offsets between
// attrs_offset and the AT_END marker. They keep bytes_in_use (header, records and the 8-byte
// marker), the 8-byte alignment of every record and the attribute order intact, and a refusal
// (ENOSPC, EINVAL) leaves the record untouched.

struct ntfs_volume;

// The $AttrDef entry of type (CPU order) in vol's table, or NULL when the table has none (only
// entries lying wholly inside attrdef_size are read). Panics without a table or for type 0.
ATTR_DEF *ntfs_attr_find_in_attrdef(const ntfs_volume *vol, const ATTR_TYPE type);

// Whether size bytes is within the $AttrDef bounds of type: 0, ERANGE (outside; an attribute
// list above NTFS_MAX_ATTR_LIST_SIZE whatever the table says), ENOENT (type not in the table).
// Panics for a negative size.
errno_t ntfs_attr_size_bounds_check(const ntfs_volume *vol, const ATTR_TYPE type, const s64 size);

// 0 when type may be non-resident, EPERM when $AttrDef says ATTR_DEF_RESIDENT, ENOENT when the
// type is not in the table.
errno_t ntfs_attr_can_be_non_resident(const ntfs_volume *vol, const ATTR_TYPE type);

// EPERM for AT_INDEX_ALLOCATION, 0 for every other type (the table is not consulted).
errno_t ntfs_attr_can_be_resident(const ntfs_volume *vol, const ATTR_TYPE type);

// True when a is the first attribute of m and the record after it is the AT_END marker.
bool ntfs_attr_record_is_only_one(MFT_RECORD *m, ATTR_RECORD *a);

// Opens a zeroed gap of size rounded up to 8 bytes at a (an attribute start or the AT_END
// marker), moving everything from a to the end of bytes_in_use up; bytes_in_use grows by the
// rounded size and the gap's length field holds it. 0; ENOSPC when bytes_in_use would pass
// bytes_allocated; EINVAL for a position outside the record's attributes.
errno_t ntfs_attr_record_make_space(MFT_RECORD *m, ATTR_RECORD *a, u32 size);

// Resizes the attribute record a to new_size rounded up to 8, moving the records after it.
// 0 at once when that is its length; a size of 0 removes the record's bytes (no length is
// written: the bytes at a are the next record's). 0, ENOSPC (no room), EINVAL (a is not a whole
// record of m).
errno_t ntfs_attr_record_resize(MFT_RECORD *m, ATTR_RECORD *a, u32 new_size);

// Removes the attribute record a (its length bytes) from m, moving the rest of the record down
// and lowering bytes_in_use; nothing else is touched. A record that is not whole (or the
// AT_END marker) is left alone.
void ntfs_attr_record_delete_internal(MFT_RECORD *m, ATTR_RECORD *a);

// Resizes the resident attribute record a of m to hold a value of new_size bytes (the record
// becomes value_offset + new_size rounded up to 8), zeroing the bytes from the old to the new
// value length when the value grows, and stores value_length. 0, ENOSPC (no room), EINVAL (not
// a whole resident record, or a value offset the record cannot hold).
errno_t ntfs_resident_attr_value_resize(MFT_RECORD *m, ATTR_RECORD *a, const u32 new_size);

// Inserts a bare resident attribute record at a in m: type, the name (name_len units) at offset
// 24, the value of val_len zero bytes at 24 + 2 x name_len rounded up to 8, instance taken from
// m's next_attr_instance (which then grows, wrapping at 16 bits), RESIDENT_ATTR_IS_INDEXED for
// AT_FILENAME. No attribute list work; the caller fills the value and marks the record for
// write-back. 0, ENOSPC or EINVAL as for ntfs_attr_record_make_space.
errno_t ntfs_resident_attr_record_insert_internal(MFT_RECORD *m, ATTR_RECORD *a,
		const ATTR_TYPE type, const ntfschar *name, const u8 name_len, const u32 val_len);

// Inserts a resident attribute (type, name of name_len units, the value val of val_len bytes or
// zeroes when val is NULL) into the base inode ni at the insertion point that a failed
// ntfs_attr_lookup (ENOENT) left in ctx, creating an attribute list and a new extent record when
// the base record is full, and keeping the list in step. On success ctx->a is the new record in
// ctx->m of ctx->ni; marking the base record for write-back is the caller's business. On error
// everything done is undone as far as possible and the first error is returned (ENOSPC, ENOMEM,
// EIO, ...).
errno_t ntfs_resident_attr_record_insert(ntfs_inode *ni, ntfs_attr_search_ctx *ctx,
		const ATTR_TYPE type, const ntfschar *name, const u8 name_len, const void *val,
		const u32 val_len);

// Deletes the attribute record ctx points at (base or extent record of base_ni), frees an extent
// record it leaves empty and removes its attribute list entry (the whole list when no longer
// needed), writing the list back. 0 or an error (the list entry is never left behind for a
// deleted record: a failed list write is reported with NVolErrors). With an attribute list ctx
// is rewound on the way: search again before using it.
errno_t ntfs_attr_record_delete(ntfs_inode *base_ni, ntfs_attr_search_ctx *ctx);

// (end of attribute definitions and record editing)

// ---------------------------------------------------------------------------------------------
// Making an attribute non-resident

// Turns the resident attribute of the attribute inode ni (caller holds ni's lock exclusive; not
// compressed, not encrypted, empty runlist: panics otherwise) into a non-resident one: clusters
// for its data size are allocated in the data zone, the value moves to page 0 of ni's cache
// (released dirty, so page-out writes it into the clusters) and the record is rewritten with a
// non-resident header and mapping pairs, making room with an attribute list and moves to extent
// records when the base record is full. 0; EPERM or ENOENT (the type may not be non-resident)
// before anything changes; ENOSPC (no clusters, no room); EIO (corruption, attribute missing);
// ENOMEM. On failure the attribute is resident and intact and everything allocated is given
// back; attributes moved to extent records stay there, with the list in step.
errno_t ntfs_attr_make_non_resident(ntfs_inode *ni);

// (end of making an attribute non-resident)

// ---------------------------------------------------------------------------------------------
// Moving attribute records to extent records (caller holds the base inode's lock exclusive)

// Moves the attribute record ctx points at (its list entry in ctx->al_entry) whole into a new
// extent record of the base inode, which must have an attribute list, and points the entry at
// it (new reference and instance), writing the changed entry to the on-disk list. The caller
// holds the base inode's attr_list_rl.lock at least shared. On success ctx refers to the record
// in the new extent record, which stays mapped through it; an extent record it came from is
// unmapped. ENOMEM, or the error of the list look-up or the record allocation (the record is
// then back where it was), or of writing the list (the move stays done, "Leaving inconsistent
// metadata").
errno_t ntfs_attr_record_move(ntfs_attr_search_ctx *ctx);

// Moves the attribute record ctx points at (in the record of ctx->ni) into a new extent record
// of ctx->ni while its attribute list is being built and is not on disk yet; al_entry, the
// entry of the list being built, is pointed at the new home. ctx stays at the record's old
// position, marked is_first, so the next search step returns the record now there. other_ctx
// (may be NULL), a second context on the same record, follows: lowered when it pointed after the
// moved record, moved to the new inode, record and position when it pointed at it (then *moved,
// when given, is set; the new extent record is unmapped again and the caller maps it). 0, or the
// error of the record allocation (nothing changed).
errno_t ntfs_attr_record_move_for_attr_list_attribute(ntfs_attr_search_ctx *ctx,
		ATTR_LIST_ENTRY *al_entry, ntfs_attr_search_ctx *other_ctx, bool *moved);

// (end of moving attribute records)

// ---------------------------------------------------------------------------------------------
// Extending an attribute's allocation (caller holds ni's lock exclusive)

struct ntfs_index_context;
// Makes the allocation of the attribute ni (any type but AT_ATTRIBUTE_LIST) at least
// new_alloc_size bytes (rounded up to the cluster size when non-resident) and, when
// new_data_size is not negative (never above new_alloc_size), raises the data size to it (the
// vnode's cache size follows). A resident attribute grows in its record or is made
// non-resident; a non-resident one gets clusters and a longer mapping pairs array, making room
// by moving an index root out of the record (with ictx, the insertion context of the index
// whose $INDEX_ALLOCATION or $BITMAP ni is; never for a resident attribute), adding an
// attribute list, moving the record to an extent record, or continuing the array in new extent
// records. data_start (negative: none) only decides which failures are logged: a caller whose
// data starts inside the existing allocation gets the error without a message. Takes ni's
// runlist lock itself. dst_alloc_size (optional) receives the new allocated size. 0, EFBIG
// (type limits), ENOSPC, ENOMEM or EIO; a failure after clusters were allocated gives them
// back as far as it can (what cannot be undone is reported, NVolErrors).
errno_t ntfs_attr_extend_allocation(ntfs_inode *ni, s64 new_alloc_size, const s64 new_data_size,
		const s64 data_start, ntfs_index_context *ictx, s64 *dst_alloc_size);

// (end of extending an attribute's allocation)

// ---------------------------------------------------------------------------------------------
// Resizing (caller holds ni's lock exclusive)

// Sets the data size of the attribute ni (never a directory inode) to new_size bytes, growing
// or shrinking its allocation (clusters freed, later extents and their attribute list entries
// removed, a sparse attribute left without holes made plain); ictx is the context of the index
// whose $BITMAP ni is, or NULL. Takes ni's runlist lock itself. Updates the base inode's change
// times and archive bit. 0, EFBIG, ENOTSUP (compressed or encrypted), ENOMEM, ENOSPC or EIO;
// on failure before the new data size reached the record the vnode's cache size is what it
// was; after it, the cache size follows the data size in the record, and the error is reported
// with NVolErrors.
errno_t ntfs_attr_resize(ntfs_inode *ni, s64 new_size, ntfs_index_context *ictx);

// Turns the sparse non-resident $DATA attribute ni, whose first extent ctx points at (in the
// record of base_ni or an extent of it), back into a plain one when no hole is left: the
// compressed size field leaves the record unless the attribute is also compressed, the sparse
// flags are cleared in the record, the inode and (for the base inode) its file attributes.
// Panics for another kind of attribute.
void ntfs_attr_sparse_clear(ntfs_inode *base_ni, ntfs_inode *ni, ntfs_attr_search_ctx *ctx);

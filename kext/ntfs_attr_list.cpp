// Attribute lists: creating a base inode's $ATTRIBUTE_LIST, testing whether it is still needed,
// deleting it, removing entries from the in-memory copy and writing that copy back after it
// shrank or grew. Every walk of the entries checks each entry against the list before it reads
// or writes it.
#include "ntfs_attr_list.h"

#include "kpi/kernel.h"
#include "ntfs_attr.h"
#include "ntfs_debug.h"
#include "ntfs_inode.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_mft.h"
#include "ntfs_runlist.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

// The size of the resident and of the non-resident header of the $ATTRIBUTE_LIST record.
static constexpr u32 NTFS_AL_RESIDENT_HDR = ATTR_RECORD_RESIDENT_SIZE;
static constexpr u32 NTFS_AL_NON_RESIDENT_HDR = ATTR_RECORD_NON_RESIDENT_SIZE;

// Rounds up to the next multiple of 8, the granularity of attribute record lengths: 13 gives 20 &
// ~7 = 16, while 16 stays 16.
static inline u32 ntfs_round8(u32 n) { return (n + 7) & ~7u; }

// An entry is whole inside the list and at least as long as its head (a shorter one would let
// the next entry overlap it).
static inline bool ntfs_al_entry_ok(const u8 *al, u32 size, const ATTR_LIST_ENTRY *e)
{
	// The order of the two tests matters: the length is read only once the first test has accepted
	// the entry. The minimum length also keeps it above zero, so a walk that steps by e->length
	// advances each time and ends.
	return ntfs_attr_list_entry_is_sane(al, size, e) &&
			le16_to_cpu(e->length) >= sizeof(ATTR_LIST_ENTRY);
}

static inline ATTR_RECORD *ntfs_al_first_attr(MFT_RECORD *m)
{
	return (ATTR_RECORD *)((u8 *)m + le16_to_cpu(m->attrs_offset));
}

// Puts ctx back on the base record of base_ni after the record it held went away.
static inline void ntfs_al_ctx_to_base(ntfs_attr_search_ctx *ctx, ntfs_inode *base_ni,
		MFT_RECORD *base_m)
{
	// The three fields have to change together, since ctx->a is only meaningful as a pointer into
	// ctx->m. Nothing is unmapped here, so a caller holding an extent record must unmap or free it
	// first. The error state is left alone as well.
	ctx->ni = base_ni;
	ctx->m = base_m;
	ctx->a = ntfs_al_first_attr(base_m);
}

static inline const ntfschar *ntfs_al_attr_name(const ATTR_RECORD *a)
{
	return (const ntfschar *)((const u8 *)a + le16_to_cpu(a->name_offset));
}

// Whether the entry e describes the attribute record a by type and name (exactly).
static inline bool ntfs_al_entry_matches(const ATTR_LIST_ENTRY *e, const ATTR_RECORD *a)
{
	// memcmp makes the name comparison exact, so names differing only in case do not match.
	// name_length counts 16-bit characters, hence the factor 2: a name of 4 characters compares 8
	// bytes. For two unnamed attributes zero bytes are compared and the type alone decides.
	return e->type == a->type && e->name_length == a->name_length &&
			!memcmp((const u8 *)e + e->name_offset, ntfs_al_attr_name(a),
				2u * a->name_length);
}

// How looking up the entry of a record ended.
enum ntfs_al_find_result { NTFS_AL_FOUND, NTFS_AL_MISSING, NTFS_AL_CORRUPT };

// The entry of the list al (size bytes) that names the record a held in the record mref: the
// entry with that reference and a's instance. NTFS_AL_CORRUPT when an entry is not whole or the
// found one disagrees with a in type or name.
static ntfs_al_find_result ntfs_al_entry_find(u8 *al, u32 size, leMFT_REF mref,
		const ATTR_RECORD *a, ATTR_LIST_ENTRY **entry)
{
	// The list is walked from its start and each entry is checked before its fields are used.
	// Damage behind the wanted entry goes unnoticed, because the walk stops at the first hit.
	u32 ofs = 0;
	while (ofs < size) {
		ATTR_LIST_ENTRY *e = (ATTR_LIST_ENTRY *)(al + ofs);
		if (!ntfs_al_entry_ok(al, size, e))
			return NTFS_AL_CORRUPT;
		// Both values are needed: an instance number is unique only inside one mft record, so
		// records in two different extents may share it.
		if (e->mft_reference == mref && e->instance == a->instance) {
			*entry = e;
			// *entry is set before the type and name are compared. A caller that preset it to NULL
			// can therefore tell the two corrupt cases apart: still NULL means a broken entry,
			// non-NULL means an entry that disagrees with the record.
			return ntfs_al_entry_matches(e, a) ? NTFS_AL_FOUND : NTFS_AL_CORRUPT;
		}
		ofs += le16_to_cpu(e->length);
	}
	return NTFS_AL_MISSING;
}

// The caller's context follows a change of length delta of the record at changed in the base
// record: a record after it moved by delta.
static inline void ntfs_al_ctx_follow_resize(ntfs_attr_search_ctx *ctx, ntfs_inode *base_ni,
		MFT_RECORD *base_m, ATTR_RECORD *changed, s32 delta)
{
	// The comparison is strict because the resized record keeps its own start. If the list record
	// grows from 80 to 104 bytes, a context on a later record moves up by 24, and one on the list
	// record or before it stays. A context in its error state or on an extent record has no
	// pointer into base_m and is skipped.
	if (ctx && !ctx->is_error && ctx->ni == base_ni && ctx->m == base_m && ctx->a > changed)
		ctx->a = (ATTR_RECORD *)((u8 *)ctx->a + delta);
}

// Maps the extent record of ctx->ni (attached to base_ni, not mapped) into ctx again, keeping the
// offset of ctx->a in it. Lack of memory is waited out; another failure puts ctx into its error
// state (its inode then the base inode, so that releasing it unmaps nothing).
static void ntfs_al_ctx_remap(ntfs_inode *base_ni, ntfs_attr_search_ctx *ctx)
{
	ntfs_inode *eni = ctx->ni;
	// Taken before ctx->m is overwritten. Both pointers belong to the old mapping and serve only
	// for the subtraction; the record may be mapped at another address next time, but the offset
	// inside it holds.
	const size_t ofs = (size_t)((u8 *)ctx->a - (u8 *)ctx->m);
	errno_t err;
	for (;;) {
		ntfs_inode *ni;
		MFT_RECORD *m;
		err = ntfs_extent_mft_record_map_ext(base_ni, MK_MREF(eni->mft_no, eni->seq_no), &ni,
				&m, ctx->is_mft_locked);
		if (!err) {
			ctx->ni = ni;
			ctx->m = m;
			ctx->a = (ATTR_RECORD *)((u8 *)m + ofs);
			return;
		}
		// Only ENOMEM is retried, after giving up the processor. The caller's change is already
		// made at this point, so failing for a passing shortage would lose its position for
		// nothing.
		if (err != ENOMEM)
			break;
		(void)thread_block(THREAD_CONTINUE_NULL);
	}
	// ctx->m and ctx->a keep their old values here, so whoever uses the context afterwards must
	// look at is_error before following them.
	ctx->ni = base_ni;
	ctx->is_error = 1;
	ctx->error = err;
}

// Frees the clusters and the array of runlist rl and empties it; the error of freeing the
// clusters (the array is freed and the runlist emptied in any case).
static errno_t ntfs_al_rl_release(ntfs_volume *vol, ntfs_runlist *rl)
{
	// The clusters are freed before the array because the array is what says where they are. No
	// lock is taken: callers passing the inode's runlist hold its lock exclusively, and a runlist
	// local to a function needs none.
	errno_t err = 0;
	if (rl->elements)
		err = ntfs_cluster_free_from_rl(vol, rl->rl, 0, -1, NULL);
	if (rl->alloc)
		OSFree(rl->rl, rl->alloc, ntfs_malloc_tag);
	rl->rl = NULL;
	rl->elements = 0;
	rl->alloc = 0;
	return err;
}

// ntfs_al_rl_release in an error path: a failure is reported, the clusters are lost.
static void ntfs_al_rl_release_in_error_path(ntfs_volume *vol, ntfs_runlist *rl)
{
	// The original error of the caller is what counts in an error path, so this one is turned into
	// a warning and the volume's error flag instead of being returned.
	errno_t err = ntfs_al_rl_release(vol, rl);
	if (err) {
		ntfs_warning(vol->mp, "Failed to release allocated cluster(s) in error code path "
				"(error %d).  Run chkdsk to recover the lost cluster(s).", err);
		NVolSetErrors(vol);
	}
}

// ---------------------------------------------------------------------------------------------
// Whether the list is needed

errno_t ntfs_attr_list_is_needed(ntfs_inode *base_ni, ATTR_LIST_ENTRY *skip_entry,
		bool *attr_list_is_needed)
{
	ntfs_volume *vol = base_ni->vol;
	const u8 *al = base_ni->attr_list;
	const u32 size = base_ni->attr_list_size;
	// The reference includes the sequence number, so an entry with the base record's number but
	// another sequence number counts as lying outside the base record.
	const leMFT_REF mref = MK_LE_MREF(base_ni->mft_no, base_ni->seq_no);
	*attr_list_is_needed = false;
	for (u32 ofs = 0; ofs < size;) {
		const ATTR_LIST_ENTRY *e = (const ATTR_LIST_ENTRY *)(al + ofs);
		if (!ntfs_al_entry_ok(al, size, e)) {
			ntfs_error(vol->mp, "Attribute list attribute of mft_no 0x%llx is corrupt.  "
					"Unmount and run chkdsk.", (unsigned long long)base_ni->mft_no);
			NVolSetErrors(vol);
			// The result is already false at this point, so a caller must test the return value
			// first and not take the flag as "not needed"; ntfs_attr_list_record_insert_undo sets
			// it back to true for this reason.
			return EIO;
		}
		// skip_entry is compared by address, so it must point into this very list; NULL skips
		// nothing. One other entry that refers outside the base record settles the answer. An
		// empty list, or one naming only the base record, leaves it at false.
		if (e != skip_entry && e->mft_reference != mref) {
			*attr_list_is_needed = true;
			return 0;
		}
		ofs += le16_to_cpu(e->length);
	}
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Removing entries from the in-memory list

void ntfs_attr_list_entries_delete(ntfs_inode *ni, ATTR_LIST_ENTRY *start_entry,
		ATTR_LIST_ENTRY *end_entry)
{
	// Removes the bytes from start_entry up to but not including end_entry. Only the copy in
	// memory changes: the caller still has to write it back, and pointers into the old list must
	// not be used afterwards because the buffer may be replaced.
	u8 *al = ni->attr_list;
	const u32 size = ni->attr_list_size;
	u8 *start = (u8 *)start_entry;
	u8 *end = (u8 *)end_entry;
	if (start < al || end < start || end > al + size)
		panic("%s(): entries outside the attribute list\n", __FUNCTION__);
	const u32 start_ofs = (u32)(start - al);
	const u32 end_ofs = (u32)(end - al);
	const u32 new_size = size - (end_ofs - start_ofs);
	// The buffer is sized in steps of 1024 bytes. Removing bytes 32 to 63 of a 1040-byte list
	// leaves 1008, and (1008 + 1023) & ~1023 = 1024, so a 2048-byte buffer can be halved.
	const u32 new_alloc = (new_size + 1023) & ~1023u;
	// Zero means that the whole list was to be removed. A list without entries is not allowed
	// here; ntfs_attr_list_delete is the way to drop it.
	if (!new_alloc)
		panic("%s(): !new_alloc\n", __FUNCTION__);
	if (new_alloc > ni->attr_list_alloc)
		panic("%s(): (new_alloc > ni->attr_list_alloc\n", __FUNCTION__);
	if (new_alloc < ni->attr_list_alloc) {
		// Failure to get the smaller buffer is no error: the code falls through and closes the gap
		// in the old one. attr_list_alloc then keeps the old value, which OSFree needs later as
		// the size of the buffer.
		u8 *new_al = (u8 *)OSMalloc(new_alloc, ntfs_malloc_tag);
		if (new_al) {
			// The part before the gap and the part after it are copied separately, so the new
			// buffer is compact at once. The old one is freed only after both copies.
			memcpy(new_al, al, start_ofs);
			memcpy(new_al + start_ofs, al + end_ofs, size - end_ofs);
			OSFree(al, ni->attr_list_alloc, ntfs_malloc_tag);
			ni->attr_list = new_al;
			ni->attr_list_alloc = new_alloc;
			ni->attr_list_size = new_size;
			return;
		}
	}
	// Source and destination overlap whenever the tail is longer than the gap, hence memmove.
	// Removing the last entries makes this a move of zero bytes.
	memmove(al + start_ofs, al + end_ofs, size - end_ofs);
	ni->attr_list_size = new_size;
}

// ---------------------------------------------------------------------------------------------
// Deleting the list

errno_t ntfs_attr_list_delete(ntfs_inode *ni, ntfs_attr_search_ctx *ctx)
{
	// Removes the list record, its clusters and the copy in memory. Whether the list can go is not
	// tested here: the caller must know that no attribute which stays lies in an extent record,
	// since without the list it could no longer be found.
	ntfs_volume *vol = ni->vol;
	ntfs_attr_search_ctx_reinit(ctx);
	errno_t err = ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	if (err) {
		ntfs_error(vol->mp, "Failed to find attribute list attribute in base mft_no 0x%llx "
				"(error %d).  Unmount and run chkdsk.",
				(unsigned long long)ni->mft_no, err);
		NVolSetErrors(vol);
		// This is the only failure the function returns, and it comes before anything was changed,
		// so the caller can still fall back on another way of recovery.
		return EIO;
	}
	ATTR_RECORD *a = ctx->a;
	if (a->non_resident) {
		lck_rw_lock_exclusive(&ni->attr_list_rl.lock);
		err = ntfs_al_rl_release(vol, &ni->attr_list_rl);
		// Clusters that could not be freed are merely lost space, so the deletion goes on.
		// Stopping here would leave a record describing clusters whose runlist has just been
		// emptied.
		if (err) {
			ntfs_warning(vol->mp, "Failed to free some allocated clusters belonging to the "
					"attribute list attribute of mft_no 0x%llx (error %d).  "
					"Continuing regardless.  Unmount and run chkdsk to recover the "
					"lost space.", (unsigned long long)ni->mft_no, err);
			NVolSetErrors(vol);
		}
		lck_rw_unlock_exclusive(&ni->attr_list_rl.lock);
	}
	ntfs_attr_record_delete_internal(ctx->m, a);
	NInoSetMrecNeedsDirtying(ni);
	// A zero attr_list_alloc means that there is no buffer to free. Pointer, size and allocation
	// are reset together, as ntfs_attr_list_add panics if it finds attr_list_alloc set when it
	// builds a new list.
	if (ni->attr_list_alloc)
		OSFree(ni->attr_list, ni->attr_list_alloc, ntfs_malloc_tag);
	ni->attr_list = NULL;
	ni->attr_list_size = 0;
	ni->attr_list_alloc = 0;
	NInoClearAttrList(ni);
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Writing back a list that shrank or kept its size

errno_t ntfs_attr_list_sync_shrink(ntfs_inode *ni, const u32 start_ofs, ntfs_attr_search_ctx *ctx)
{
	static const char es[] = "  Leaving inconsistent metadata.  Unmount and run chkdsk.";
	// Brings the on-disk list in line with the shorter or equally long copy in memory. start_ofs
	// is the first byte that may differ; what lies before it is taken to be on disk already. A
	// resident list is patched inside the mft record, a non-resident one first gives back clusters
	// and is then written through its runlist.
	ntfs_volume *vol = ni->vol;
	mount_t mp = vol->mp;
	if (!NInoAttrList(ni))
		panic("%s(): !NInoAttrList(ni)\n", __FUNCTION__);
	// Equality is allowed: it occurs when the last entries were removed, and then there are sizes
	// to adjust but no bytes to copy.
	if (start_ofs > ni->attr_list_size)
		panic("%s(): start_ofs > ni->attr_list_size\n", __FUNCTION__);
	if (ni->attr_list_size > NTFS_MAX_ATTR_LIST_SIZE)
		panic("%s(): ni->attr_list_size > NTFS_MAX_ATTR_LIST_SIZE\n", __FUNCTION__);
	ntfs_attr_search_ctx_reinit(ctx);
	errno_t err = ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	if (err) {
		ntfs_error(mp, "Failed to find attribute list attribute in base mft_no 0x%llx "
				"(error %d).  Unmount and run chkdsk.",
				(unsigned long long)ni->mft_no, err);
		NVolSetErrors(vol);
		return EIO;
	}
	MFT_RECORD *m = ctx->m;
	ATTR_RECORD *a = ctx->a;
	const u32 new_size = ni->attr_list_size;
	// The size according to the record on disk, which still has the length from before the change
	// and so tells how far the list shrank.
	const s64 size = a->non_resident ? sle64_to_cpu(a->data_size) :
			(s64)le32_to_cpu(a->value_length);
	// A longer list may need room in the base record or more clusters, which
	// ntfs_attr_list_sync_extend provides and this function does not.
	if ((s64)new_size > size)
		panic("%s(): ni->attr_list_size > size\n", __FUNCTION__);
	if (!a->non_resident) {
		if ((s64)new_size < size) {
			// Cutting a value needs no extra room, so a failure can only mean a broken invariant.
			// The record is resized before the copy, and the value offset is read from the record
			// afterwards.
			err = ntfs_resident_attr_value_resize(m, a, new_size);
			if (err)
				panic("%s(): err (resident)\n", __FUNCTION__);
		}
		memcpy((u8 *)a + le16_to_cpu(a->value_offset) + start_ofs, ni->attr_list + start_ofs,
				new_size - start_ofs);
		NInoSetMrecNeedsDirtying(ni);
		return 0;
	}
	bool changed = false;
	lck_rw_lock_exclusive(&ni->attr_list_rl.lock);
	if ((s64)new_size < size) {
		// initialized_size must not exceed data_size, so it is lowered along with it, but left
		// alone if it is already smaller.
		if (sle64_to_cpu(a->initialized_size) > (s64)new_size)
			a->initialized_size = cpu_to_sle64(new_size);
		a->data_size = cpu_to_sle64(new_size);
		changed = true;
	}
	// Rounds up to whole clusters: with 4096-byte clusters a list of 5000 bytes needs (5000 +
	// 4095) & ~4095 = 8192 bytes.
	const s64 alloc_size = ((s64)new_size + vol->cluster_size_mask) & ~(s64)vol->cluster_size_mask;
	if (alloc_size > sle64_to_cpu(a->allocated_size))
		panic("%s(): alloc_size > sle64_to_cpu(a->allocated_size)\n", __FUNCTION__);
	if (alloc_size < sle64_to_cpu(a->allocated_size)) {
		const VCN new_clusters = alloc_size >> vol->cluster_size_shift;
		// Frees everything from VCN new_clusters to the end. A list cut from 5000 to 4000 bytes
		// goes from two clusters to one, so VCN 1 is freed. This must precede the truncation,
		// which removes the runs that tell where those clusters are. A failure costs only space
		// and does not stop the shrinking.
		err = ntfs_cluster_free_from_rl(vol, ni->attr_list_rl.rl, new_clusters, -1, NULL);
		if (err) {
			ntfs_warning(mp, "Failed to free some allocated clusters belonging to the "
					"attribute list attribute of mft_no 0x%llx (error %d).  Unmount "
					"and run chkdsk to recover the lost space.",
					(unsigned long long)ni->mft_no, err);
			NVolSetErrors(vol);
		}
		err = ntfs_rl_truncate_nolock(vol, &ni->attr_list_rl, new_clusters);
		if (err) {
			ntfs_warning(mp, "Failed to truncate attribute list attribute runlist of mft_no "
					"0x%llx (error %d).%s", (unsigned long long)ni->mft_no, err, es);
			goto eio;
		}
		const u16 mpo = le16_to_cpu(a->mapping_pairs_offset);
		unsigned mp_size;
		err = ntfs_get_size_for_mapping_pairs(vol, ni->attr_list_rl.rl, 0, -1, &mp_size);
		if (err) {
			ntfs_error(mp, "Cannot shrink attribute list attribute of mft_no 0x%llx because "
					"determining the size for the mapping pairs failed (error %d).%s",
					(unsigned long long)ni->mft_no, err, es);
			goto eio;
		}
		// The mapping pairs are rebuilt while the record still has its old length, so the room
		// given is everything behind mpo. Only then is the record cut to the size they need; the
		// other way round, the cut would work on pairs that still describe the freed clusters.
		err = ntfs_mapping_pairs_build(vol, (s8 *)a + mpo, le32_to_cpu(a->length) - mpo,
				ni->attr_list_rl.rl, 0, -1, NULL);
		if (err) {
			ntfs_error(mp, "Cannot shrink attribute list attribute of mft_no 0x%llx because "
					"building the mapping pairs failed (error %d).%s",
					(unsigned long long)ni->mft_no, err, es);
			goto eio;
		}
		a->allocated_size = cpu_to_sle64(alloc_size);
		// highest_vcn is the last VCN and not a count: one remaining cluster gives 0.
		a->highest_vcn = cpu_to_sle64(new_clusters - 1);
		// The record can only get shorter here, so lack of room is impossible and an error is
		// fatal.
		err = ntfs_attr_record_resize(m, a, mpo + mp_size);
		if (err)
			panic("%s(): err (non-resident)\n", __FUNCTION__);
		changed = true;
	}
	// Writes from start_ofs to the end of the list, with the runlist lock still held so that the
	// runs cannot change during the write.
	err = ntfs_rl_write(vol, ni->attr_list, new_size, &ni->attr_list_rl, start_ofs, 0);
	if (err) {
		ntfs_error(mp, "Failed to update attribute list attribute of mft_no 0x%llx (error "
				"%d).%s", (unsigned long long)ni->mft_no, err, es);
		goto eio;
	}
	lck_rw_unlock_exclusive(&ni->attr_list_rl.lock);
	// If neither size nor allocation changed, only the clusters were written and the base record
	// stays as it is.
	if (changed)
		NInoSetMrecNeedsDirtying(ni);
	return 0;
// Sizes in the record may already be changed when a step fails, so the record is marked dirty here
// too, and the volume is flagged for checking.
eio:
	lck_rw_unlock_exclusive(&ni->attr_list_rl.lock);
	NVolSetErrors(vol);
	NInoSetMrecNeedsDirtying(ni);
	return EIO;
}

// ---------------------------------------------------------------------------------------------
// Writing back a list that grew

namespace {

// The state of one write-back of a grown list.
struct ntfs_al_extend {
	ntfs_inode *base_ni;
	// The mapped base record. Records inside it shift whenever one is moved out or resized, so
	// pointers into it have to be looked up again after a move.
	MFT_RECORD *base_m;
	ntfs_attr_search_ctx *ctx; // the caller's, or NULL
	// Starts as the caller's offset and only ever goes down: to the entry of a moved record if
	// that lies earlier, or to 0 when the list is converted to non-resident.
	u32 al_ofs;                // first byte of the list to write
	// Also decides how an error is reported: once something was changed, the message asks for
	// chkdsk and the volume is flagged.
	bool changed;              // the base record changed
	bool ctx_detached;         // ctx's extent record was unmapped (or ctx followed a move)
};

} // namespace

// Unmaps the extent record the caller's context holds before records move.
static void ntfs_al_extend_detach_ctx(ntfs_al_extend *x)
{
	// A context on the base record needs no detaching, and a second call does nothing because of
	// ctx_detached. ctx->m and ctx->a are kept although the mapping is gone; ntfs_al_ctx_remap
	// derives the offset from them.
	ntfs_attr_search_ctx *ctx = x->ctx;
	if (!ctx || x->ctx_detached || ctx->is_error || ctx->ni == x->base_ni)
		return;
	// Marked before the unmapping, so that changes the caller made to the extent record are
	// written out and not dropped with the mapping.
	NInoSetMrecNeedsDirtying(ctx->ni);
	ntfs_extent_mft_record_unmap(ctx->ni);
	x->ctx_detached = true;
}

// Moves the record ictx points at (in the base record) to a new extent record and points its
// entry there.
static errno_t ntfs_al_extend_move(ntfs_al_extend *x, ntfs_attr_search_ctx *ictx)
{
	ntfs_inode *base_ni = x->base_ni;
	ntfs_volume *vol = base_ni->vol;
	ATTR_RECORD *a = ictx->a;
	const ATTR_TYPE type = le32_to_cpu(a->type);
	ATTR_LIST_ENTRY *e = NULL;
	// The record still lies in the base record, so its entry must carry the base reference. Both
	// failures are reported as corruption, as a record without a proper entry could not be found
	// again once moved.
	switch (ntfs_al_entry_find(base_ni->attr_list, base_ni->attr_list_size,
			MK_LE_MREF(base_ni->mft_no, base_ni->seq_no), a, &e)) {
	case NTFS_AL_FOUND:
		break;
	case NTFS_AL_MISSING:
		ntfs_error(vol->mp, "Attribute type 0x%x not found in attribute list attribute of "
				"base mft record 0x%llx.  Run chkdsk.", type,
				(unsigned long long)base_ni->mft_no);
		NVolSetErrors(vol);
		return EIO;
	case NTFS_AL_CORRUPT:
		ntfs_error(vol->mp, "Found corrupt attribute list attribute when looking for "
				"attribute type 0x%x in attribute list attribute of base mft record "
				"0x%llx.  Run chkdsk.", type, (unsigned long long)base_ni->mft_no);
		NVolSetErrors(vol);
		return EIO;
	}
	bool moved = false;
	errno_t err = ntfs_attr_record_move_for_attr_list_attribute(ictx, e, x->ctx, &moved);
	if (err) {
		ntfs_error(vol->mp, "Failed to move attribute type 0x%x out of base mft record "
				"0x%llx and into an extent mft record (error %d).%s", type,
				(unsigned long long)base_ni->mft_no, err,
				x->changed ? "  Run chkdsk." : "");
		if (x->changed)
			NVolSetErrors(vol);
		return err;
	}
	// The caller's own record was the one moved. Its context now names the extent inode without a
	// mapping, and setting the flag makes the end of ntfs_attr_list_sync_extend map it again.
	if (moved)
		x->ctx_detached = true;
	const u32 ofs = (u32)((u8 *)e - base_ni->attr_list);
	// The entry now refers to another mft record, so it has to be written as well. With al_ofs at
	// 96 and the moved record's entry at 32, writing must start at 32.
	if (ofs < x->al_ofs)
		x->al_ofs = ofs;
	x->changed = true;
	return 0;
}

// The runlist of the list cannot be made to fit the base record: ENOSPC, reported.
static errno_t ntfs_al_extend_too_large(const ntfs_al_extend *x)
{
	// Even with everything movable gone the record cannot hold the mapping pairs. Fewer, longer
	// runs would need fewer pairs, which is why the message suggests defragmenting.
	ntfs_volume *vol = x->base_ni->vol;
	ntfs_error(vol->mp, "The runlist of the attribute list attribute of mft_no 0x%llx is too "
			"large to fit in the base mft record.  You need to defragment your volume "
			"and then try again.%s", (unsigned long long)x->base_ni->mft_no,
			x->changed ? "  Run chkdsk." : "");
	if (x->changed)
		NVolSetErrors(vol);
	return ENOSPC;
}

// Walking the base record failed with err.
static void ntfs_al_extend_iterate_failed(const ntfs_al_extend *x, errno_t err)
{
	ntfs_volume *vol = x->base_ni->vol;
	ntfs_error(vol->mp, "Failed to iterate over attribute records in base mft record 0x%llx "
			"(error %d).%s", (unsigned long long)x->base_ni->mft_no, err,
			x->changed ? "  Run chkdsk." : "");
	if (x->changed)
		NVolSetErrors(vol);
}

// Finds the list record in the base record again after records moved.
static ATTR_RECORD *ntfs_al_extend_refind(ntfs_al_extend *x, const char *what)
{
	// Taking a record out shifts those behind it, so an earlier pointer to the list record may be
	// stale. The list record itself is never moved out, hence failing to find it is fatal.
	ntfs_attr_search_ctx actx;
	ntfs_attr_search_ctx_init(&actx, x->base_ni, x->base_m);
	if (ntfs_attr_find_in_mft_record(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, NULL, 0, &actx))
		panic("%s(): err (%s)\n", __FUNCTION__, what);
	return actx.a;
}

static inline u32 ntfs_al_free_space(const MFT_RECORD *m)
{
	// bytes_in_use covers the header and all records, so the difference is the gap at the end:
	// 1024 allocated and 936 in use leave 88 bytes.
	return le32_to_cpu(m->bytes_allocated) - le32_to_cpu(m->bytes_in_use);
}

// Whether the record a of the base record stays there in every pass: the list itself, and the
// first extent of $MFT's own unnamed $DATA, which the volume's bootstrap reads from record 0.
static inline bool ntfs_al_never_moves(const ntfs_al_extend *x, const ATTR_RECORD *a)
{
	const ATTR_TYPE t = le32_to_cpu(a->type);
	if (t == AT_ATTRIBUTE_LIST)
		return true;
	// Only the first extent, with lowest_vcn 0, or a resident value is pinned. Later extents of
	// $MFT's $DATA may move, and so may its named streams.
	return x->base_ni == x->base_ni->vol->mft_ni && t == AT_DATA && !a->name_length &&
			(!a->non_resident || !sle64_to_cpu(a->lowest_vcn));
}

// Writes back a list that grew or kept its size, from al_ofs on. A resident list is enlarged in
// place, then with records moved out of the base record, and failing that is converted to
// non-resident. A non-resident list gets more clusters if needed and is written through its
// runlist. Afterwards the caller must check ctx->is_error as well as the result: mapping its
// extent record again can fail without changing the returned error.
errno_t ntfs_attr_list_sync_extend(ntfs_inode *base_ni, MFT_RECORD *base_m, u32 al_ofs,
		ntfs_attr_search_ctx *ctx)
{
	ntfs_volume *vol = base_ni->vol;
	mount_t mp = vol->mp;
	ntfs_runlist *rl = &base_ni->attr_list_rl;
	ntfs_al_extend x{base_ni, base_m, ctx, al_ofs, false, false};
	bool locked = false;
	errno_t err;

	if (!NInoAttrList(base_ni))
		panic("%s(): !NInoAttrList(base_ni)\n", __FUNCTION__);
	if (al_ofs > base_ni->attr_list_size)
		panic("%s(): al_ofs > base_ni->attr_list_size\n", __FUNCTION__);
	if (base_ni->attr_list_size > NTFS_MAX_ATTR_LIST_SIZE)
		panic("%s(): base_ni->attr_list_size > NTFS_MAX_ATTR_LIST_SIZE\n", __FUNCTION__);
	const u32 new_size = base_ni->attr_list_size;
	ntfs_attr_search_ctx actx;
	ntfs_attr_search_ctx_init(&actx, base_ni, base_m);
	err = ntfs_attr_find_in_mft_record(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, NULL, 0, &actx);
	if (err) {
		ntfs_error(mp, "Failed to look up attribute list attribute in base mft_no 0x%llx "
				"(error %d).", (unsigned long long)base_ni->mft_no, err);
		return err;
	}
	ATTR_RECORD *al_a = actx.a;
	// Size of the list as the record on disk still describes it, for comparison with the copy in
	// memory.
	const s64 arec_size = al_a->non_resident ? sle64_to_cpu(al_a->data_size) :
			(s64)le32_to_cpu(al_a->value_length);
	if ((s64)new_size < arec_size)
		panic("%s(): base_ni->attr_list_size < arec_size\n", __FUNCTION__);
	s64 clusters = 0;

	if (!al_a->non_resident) {
		const u32 old_vlen = le32_to_cpu(al_a->value_length);
		if ((s64)new_size > arec_size) {
			const u32 old_len = le32_to_cpu(al_a->length);
			err = ntfs_resident_attr_value_resize(base_m, al_a, new_size);
			if (err && err != ENOSPC)
				panic("%s(): err != ENOSPC\n", __FUNCTION__);
			// The missing room is the difference of the rounded value lengths: growing from 100 to
			// 136 bytes takes 136 - 104 = 32 bytes, not 36.
			if (err) {
				// Make room by moving records out, unless even a record with nothing
				// else could not hold the grown value.
				const u32 growth = ntfs_round8(new_size) - ntfs_round8(old_vlen);
				// An upper limit on what moving can gain. It starts as the whole attribute area
				// and loses the length of each record met that has to stay in this attempt; once
				// growth exceeds it, further moves would be wasted.
				u32 space = le32_to_cpu(base_m->bytes_allocated) -
						le16_to_cpu(base_m->attrs_offset);
				bool room = false;
				if (growth <= space) {
					// The caller's extent record has to be released before the first move, and is
					// mapped again at the end.
					ntfs_al_extend_detach_ctx(&x);
					ntfs_attr_search_ctx ictx;
					ntfs_attr_search_ctx_init(&ictx, base_ni, base_m);
					ictx.is_iteration = 1;
					// Free space is tested before each step, so no more records leave the base
					// record than necessary.
					while (ntfs_al_free_space(base_m) < growth) {
						err = ntfs_attr_find_in_mft_record(0, NULL, 0, NULL, 0,
								&ictx);
						if (err == ENOENT)
							break;
						if (err) {
							ntfs_al_extend_iterate_failed(&x, err);
							goto out;
						}
						const ATTR_TYPE t = le32_to_cpu(ictx.a->type);
						if (ntfs_al_never_moves(&x, ictx.a))
							continue;
						// These two stay in the base record as long as there is an alternative;
						// making the list non-resident is preferred to moving them.
						if (t == AT_STANDARD_INFORMATION || t == AT_INDEX_ROOT) {
							space -= le32_to_cpu(ictx.a->length);
							if (growth > space)
								break;
							continue;
						}
						err = ntfs_al_extend_move(&x, &ictx);
						if (err)
							goto out;
					}
					// The loop also ends when the records run out or moving has become pointless,
					// so the result is measured once more.
					room = ntfs_al_free_space(base_m) >= growth;
				}
				if (room) {
					al_a = ntfs_al_extend_refind(&x,
							"attribute list attribute not found");
					// Read again after the moves, so that the shift passed on to the caller's
					// context is the real change in length.
					const u32 len = le32_to_cpu(al_a->length);
					err = ntfs_resident_attr_value_resize(base_m, al_a, new_size);
					if (!err)
						ntfs_al_ctx_follow_resize(ctx, base_ni, base_m, al_a,
								(s32)(le32_to_cpu(al_a->length) - len));
					else if (err != ENOSPC)
						panic("%s(): err != ENOSPC\n", __FUNCTION__);
				} else
					err = ENOSPC;
				// Reached with ENOSPC only: either no room could be made, or the second resize
				// still failed. The list record is resident and unchanged in size at this point.
				if (err)
					goto make_non_resident;
			} else
				ntfs_al_ctx_follow_resize(ctx, base_ni, base_m, al_a,
						(s32)(le32_to_cpu(al_a->length) - old_len));
		}
		// x.al_ofs may be lower than the caller's offset by now, so the entries of moved records
		// are copied along with the new ones. A list of unchanged size comes straight here.
		memcpy((u8 *)al_a + le16_to_cpu(al_a->value_offset) + x.al_ofs,
				base_ni->attr_list + x.al_ofs, new_size - x.al_ofs);
		x.changed = true;
		err = 0;
		goto out;
make_non_resident: {
		// The list no longer fits the base record as a value: its clusters hold it, and the
		// record keeps only the header and the mapping pairs.
		const s64 alloc_size = ((s64)new_size + vol->cluster_size_mask) &
				~(s64)vol->cluster_size_mask;
		if (!alloc_size)
			panic("%s(): !alloc_size\n", __FUNCTION__);
		// Looked up again because the attempt to make room may have moved records that lay before
		// it.
		al_a = ntfs_al_extend_refind(&x, "attribute list attribute not found");
		lck_rw_lock_exclusive(&rl->lock);
		locked = true;
		if (al_a->non_resident)
			panic("%s(): al_a->non_resident\n", __FUNCTION__);
		if (rl->rl)
			panic("%s(): base_ni->attr_list_rl.rl\n", __FUNCTION__);
		clusters = alloc_size >> vol->cluster_size_shift;
		// The new clusters start at VCN 0 and -1 gives no preferred place. The runlist is filled
		// directly, since a resident list has none, as the check above makes sure.
		err = ntfs_cluster_alloc(vol, 0, clusters, -1, DATA_ZONE, true, rl);
		if (err) {
			ntfs_error(mp, "Failed to allocate cluster%s for non-resident attribute list "
					"attribute in base mft record 0x%llx (error %d).",
					clusters > 1 ? "s" : "", (unsigned long long)base_ni->mft_no,
					err);
			goto out;
		}
		unsigned mp_size;
		err = ntfs_get_size_for_mapping_pairs(vol, rl->rl, 0, -1, &mp_size);
		if (err)
			panic("%s(): err (ntfs_get_size_for_mapping_pairs(), resident)\n",
					__FUNCTION__);
		const u32 old_len = le32_to_cpu(al_a->length);
		// The list has no name, so the mapping pairs follow the header directly. With a 64-byte
		// header and 5 bytes of pairs, 69 is rounded up to 72.
		const u32 new_len = ntfs_round8(NTFS_AL_NON_RESIDENT_HDR + mp_size);
		err = ntfs_attr_record_resize(base_m, al_a, new_len);
		if (err) {
			// Only a list smaller than its non-resident header gets here, which the
			// moves above would have found room for; give the clusters back.
			ntfs_al_rl_release_in_error_path(vol, rl);
			err = ntfs_al_extend_too_large(&x);
			goto out;
		}
		ntfs_al_ctx_follow_resize(ctx, base_ni, base_m, al_a, (s32)new_len - (s32)old_len);
		// Saved because the memset below wipes it, while entries and lookups identify the record
		// by this number.
		const le16 instance = al_a->instance;
		// Type and length occupy the first 8 bytes and are kept. The rest still holds the resident
		// header and the old value, which must not show through in the new layout;
		// initialized_size becomes 0 until the list is written.
		memset((u8 *)al_a + 8, 0, new_len - 8);
		al_a->non_resident = 1;
		al_a->name_length = 0;
		al_a->name_offset = cpu_to_le16(NTFS_AL_NON_RESIDENT_HDR);
		al_a->flags = 0;
		al_a->instance = instance;
		al_a->lowest_vcn = 0;
		al_a->mapping_pairs_offset = cpu_to_le16(NTFS_AL_NON_RESIDENT_HDR);
		al_a->compression_unit = 0;
		// The clusters are new and hold nothing of the list yet, so it must be written from its
		// beginning and not just from the changed entry.
		x.al_ofs = 0;
		x.changed = true;
		goto finish_non_resident;
	}
	}

	// A non-resident list.
	lck_rw_lock_exclusive(&rl->lock);
	// Tells the common exit to release the lock. The resident path that needs no clusters gets
	// there without having taken it.
	locked = true;
	// Only the contents changed, for instance a reference: no size or mapping has to be touched.
	if ((s64)new_size == arec_size)
		goto write;
	if (!al_a->non_resident)
		panic("%s(): !al_a->non_resident\n", __FUNCTION__);
	{
		const s64 old_alloc = sle64_to_cpu(al_a->allocated_size);
		// The clusters already held are enough. With 4096 bytes allocated, a list growing from
		// 1000 to 1032 bytes only needs a new data_size; initialized_size follows after the write.
		if (old_alloc >= (s64)new_size) {
			al_a->data_size = cpu_to_sle64(new_size);
			x.changed = true;
			goto write;
		}
		const s64 alloc_size = ((s64)new_size + vol->cluster_size_mask) &
				~(s64)vol->cluster_size_mask;
		if (!alloc_size)
			panic("%s(): !alloc_size\n", __FUNCTION__);
		// The old count is also the first VCN to allocate. With 4096-byte clusters, growing from
		// 4096 to 4120 bytes gives old_clusters 1 and clusters 2, so one cluster is added at VCN
		// 1.
		const VCN old_clusters = old_alloc >> vol->cluster_size_shift;
		clusters = alloc_size >> vol->cluster_size_shift;
		if (old_alloc && !rl->elements)
			panic("%s(): !base_ni->attr_list_rl.elements\n", __FUNCTION__);
		LCN hint = -1;
		// Searches backwards for the last run with a real location, skipping entries with a
		// negative LCN or no length. A last run of 2 clusters at LCN 1000 gives the hint 1002; a
		// cluster there continues that run and keeps the mapping pairs short.
		for (u32 i = rl->elements; i-- > 0;)
			if (rl->rl[i].lcn >= 0 && rl->rl[i].length) {
				hint = rl->rl[i].lcn + rl->rl[i].length;
				break;
			}
		// The new clusters go into a runlist of their own, so that a failed allocation or merge
		// leaves the list's runlist as it was and only the addition has to be released.
		ntfs_runlist more{};
		err = ntfs_cluster_alloc(vol, old_clusters, clusters - old_clusters, hint, DATA_ZONE,
				true, &more);
		if (err) {
			ntfs_error(mp, "Failed to allocate cluster%s to extend non-resident attribute "
					"list attribute in base mft record 0x%llx (error %d).",
					clusters - old_clusters > 1 ? "s" : "",
					(unsigned long long)base_ni->mft_no, err);
			goto out;
		}
		err = ntfs_rl_merge(rl, &more);
		if (err) {
			ntfs_error(mp, "Failed to extend attribute list attribute in base mft record "
					"0x%llx because the runlist merge failed (error %d).",
					(unsigned long long)base_ni->mft_no, err);
			ntfs_al_rl_release_in_error_path(vol, &more);
			goto out;
		}
		unsigned mp_size;
		err = ntfs_get_size_for_mapping_pairs(vol, rl->rl, 0, -1, &mp_size);
		if (err)
			panic("%s(): err (ntfs_get_size_for_mapping_pairs())\n", __FUNCTION__);
		const u32 mpo = le16_to_cpu(al_a->mapping_pairs_offset);
		const u32 old_len = le32_to_cpu(al_a->length);
		err = ntfs_attr_record_resize(base_m, al_a, mpo + mp_size);
		if (err && err != ENOSPC)
			panic("%s(): err != ENOSPC\n", __FUNCTION__);
		if (err) {
			// With mpo 64, 9 bytes of mapping pairs and an old length of 72, the record must grow
			// to 80 and 8 more bytes are needed.
			const u32 growth = ntfs_round8(mpo + mp_size) - old_len;
			ntfs_al_extend_detach_ctx(&x);
			// Up to four rounds over the base record, each willing to move what the previous ones
			// spared. Both loops stop as soon as there is enough room, so the records best kept in
			// the base record are touched last.
			for (int pass = 0; pass < 4 && ntfs_al_free_space(base_m) < growth; pass++) {
				ntfs_attr_search_ctx ictx;
				// Each pass needs a fresh context, as the previous one ended behind the last
				// record.
				ntfs_attr_search_ctx_init(&ictx, base_ni, base_m);
				ictx.is_iteration = 1;
				while (ntfs_al_free_space(base_m) < growth) {
					err = ntfs_attr_find_in_mft_record(0, NULL, 0, NULL, 0, &ictx);
					if (err == ENOENT)
						break;
					if (err) {
						ntfs_al_extend_iterate_failed(&x, err);
						goto undo_growth;
					}
					const ATTR_TYPE t = le32_to_cpu(ictx.a->type);
					if (ntfs_al_never_moves(&x, ictx.a))
						continue;
					bool take;
					// Pass 0 takes everything but $STANDARD_INFORMATION, $INDEX_ROOT and unnamed
					// $DATA; pass 1 takes $DATA, pass 2 $INDEX_ROOT and the last one
					// $STANDARD_INFORMATION. What ntfs_al_never_moves pins was sorted out before.
					switch (pass) {
					case 0:
						take = t != AT_STANDARD_INFORMATION &&
								t != AT_INDEX_ROOT &&
								!(t == AT_DATA && !ictx.a->name_length);
						break;
					case 1:
						take = t == AT_DATA;
						break;
					case 2:
						take = t == AT_INDEX_ROOT;
						break;
					default:
						take = t == AT_STANDARD_INFORMATION;
						break;
					}
					if (!take)
						continue;
					err = ntfs_al_extend_move(&x, &ictx);
					if (err)
						goto undo_growth;
				}
			}
			if (ntfs_al_free_space(base_m) < growth) {
				err = ntfs_al_extend_too_large(&x);
				goto undo_growth;
			}
			al_a = ntfs_al_extend_refind(&x, "attribute list attribute not found 2");
			const u32 len = le32_to_cpu(al_a->length);
			// The free space was measured just before, so this resize has to succeed.
			err = ntfs_attr_record_resize(base_m, al_a, mpo + mp_size);
			if (err)
				panic("%s(): err (ntfs_attr_record_resize())\n", __FUNCTION__);
			ntfs_al_ctx_follow_resize(ctx, base_ni, base_m, al_a,
					(s32)le32_to_cpu(al_a->length) - (s32)len);
		} else
			ntfs_al_ctx_follow_resize(ctx, base_ni, base_m, al_a,
					(s32)le32_to_cpu(al_a->length) - (s32)old_len);
		x.changed = true;
		goto finish_non_resident;
// Only the clusters are taken back here. Records already moved stay in their extent records, and
// x.changed makes sure that the base record is written.
undo_growth:
		// The record still describes the old clusters: give the new ones back.
		{
			// Starts at old_clusters, so the clusters the list had before are kept. The result
			// goes into err2 because err holds the reason for getting here and is returned.
			const errno_t err2 = ntfs_cluster_free_from_rl(vol, rl->rl, old_clusters, -1,
					NULL);
			if (err2) {
				ntfs_warning(mp, "Failed to release allocated cluster(s) in error code "
						"path (error %d).  Run chkdsk to recover the lost "
						"cluster(s).", err2);
				NVolSetErrors(vol);
			}
		}
		// Follows the freeing, which still needed the runs that are cut off here.
		if (ntfs_rl_truncate_nolock(vol, rl, old_clusters))
			NVolSetErrors(vol);
		goto out;
	}
// Shared by conversion and growth. In both cases the record already has its final length and the
// runlist describes all clusters, so the mapping pairs must fit and an error is fatal.
finish_non_resident: {
		const u32 mpo = le16_to_cpu(al_a->mapping_pairs_offset);
		err = ntfs_mapping_pairs_build(vol, (s8 *)al_a + mpo, le32_to_cpu(al_a->length) - mpo,
				rl->rl, 0, -1, NULL);
		if (err)
			panic("%s(): err (ntfs_mapping_pairs_build())\n", __FUNCTION__);
		// With 2 clusters of 4096 bytes, highest_vcn becomes 1 and allocated_size 8192, while
		// data_size is the exact length of the list.
		al_a->highest_vcn = cpu_to_sle64(clusters - 1);
		al_a->allocated_size = cpu_to_sle64(clusters << vol->cluster_size_shift);
		al_a->data_size = cpu_to_sle64(new_size);
	}
write:
	// The contents are written last, when runlist and record cover the whole list, and under the
	// runlist lock. The result of this write is what the function returns.
	err = ntfs_rl_write(vol, base_ni->attr_list, new_size, rl, x.al_ofs, 0);
	if (err)
		ntfs_error(mp, "Failed to update on-disk attribute list attribute of mft_no 0x%llx "
				"(error %d).", (unsigned long long)base_ni->mft_no, err);
	if (al_a->initialized_size != al_a->data_size) {
		al_a->initialized_size = al_a->data_size;
		x.changed = true;
	}
out:
	// The lock is released before the caller's context is mapped again.
	if (locked)
		lck_rw_unlock_exclusive(&rl->lock);
	if (x.changed)
		NInoSetMrecNeedsDirtying(base_ni);
	// Only a context that belongs to an extent record and lost its mapping is restored. One on the
	// base record has been kept up to date by ntfs_al_ctx_follow_resize during the resizes.
	if (ctx && x.ctx_detached && !ctx->is_error && ctx->ni != base_ni)
		ntfs_al_ctx_remap(base_ni, ctx);
	return err;
}

// ---------------------------------------------------------------------------------------------
// Creating the list

// Puts back into the base record m every attribute that the list al (size bytes) names in
// another record, freeing the extent records they emptied. False when one could not be.
static bool ntfs_al_add_undo_moves(ntfs_inode *base_ni, MFT_RECORD *m, u8 *al, u32 size)
{
	// The inverse of the moves made by ntfs_attr_list_add, driven by the entries: a reference
	// other than the base record's marks a moved attribute. It must run before the list is freed
	// and with the list record absent from the base record, or the returning records would lack
	// their room.
	ntfs_volume *vol = base_ni->vol;
	const leMFT_REF mref = MK_LE_MREF(base_ni->mft_no, le16_to_cpu(m->sequence_number));
	bool complete = true;
	for (u32 ofs = 0; ofs < size; ofs += le16_to_cpu(((ATTR_LIST_ENTRY *)(al + ofs))->length)) {
		ATTR_LIST_ENTRY *e = (ATTR_LIST_ENTRY *)(al + ofs);
		if (e->mft_reference == mref)
			continue;
		ntfs_inode *eni;
		MFT_RECORD *em;
		errno_t err;
		// Giving up for lack of memory would strand the attribute in an extent record that no list
		// names, so the mapping is tried until it succeeds or fails for another reason.
		for (;;) {
			err = ntfs_extent_mft_record_map(base_ni, le64_to_cpu(e->mft_reference), &eni,
					&em);
			if (err != ENOMEM)
				break;
			(void)thread_block(THREAD_CONTINUE_NULL);
		}
		if (err) {
			ntfs_error(vol->mp, "Failed to undo move of attribute type 0x%x in mft_no "
					"0x%llx in error code path because mapping the extent mft record "
					"0x%llx faled (error %d).  Leaving corrupt metadata.  Run chkdsk.",
					le32_to_cpu(e->type), (unsigned long long)base_ni->mft_no,
					(unsigned long long)MREF_LE(e->mft_reference), err);
			NVolSetErrors(vol);
			// The remaining entries are still worked through, so that as many attributes as
			// possible return; the caller learns that its saved position is no longer reliable.
			complete = false;
			continue;
		}
		ATTR_RECORD *ea = ntfs_al_first_attr(em);
		// Searches the extent record by instance number. Running into the end marker means that
		// the entry names a record that is not there, which is fatal, as this list was built and
		// updated in the same call.
		for (;; ea = (ATTR_RECORD *)((u8 *)ea + le32_to_cpu(ea->length))) {
			if (!ntfs_attr_record_is_sane(em, ea) || le32_to_cpu(ea->type) == AT_END)
				panic("%s(): a->type == AT_END\n", __FUNCTION__);
			if (ea->instance == e->instance)
				break;
		}
		if (e->type != ea->type)
			panic("%s(): al_entry->type != a->type\n", __FUNCTION__);
		if (!ntfs_al_entry_matches(e, ea))
			panic("%s(): !ntfs_are_names_equal()\n", __FUNCTION__);
		ntfs_attr_search_ctx bctx;
		ntfs_attr_search_ctx_init(&bctx, base_ni, m);
		// A file may have several $FILE_NAME attributes, all of the same type and without a name.
		// Only with the value in the search is the right place found; otherwise another one
		// already in the base record would match and trigger the panic below.
		const bool fn = le32_to_cpu(ea->type) == AT_FILENAME && !ea->non_resident;
		err = ntfs_attr_find_in_mft_record(le32_to_cpu(ea->type), ntfs_al_attr_name(ea),
				ea->name_length, fn ? (u8 *)ea + le16_to_cpu(ea->value_offset) : NULL,
				fn ? le32_to_cpu(ea->value_length) : 0, &bctx);
		// The attribute must be absent: the wanted outcome is ENOENT, which leaves bctx.a at the
		// place where the record belongs.
		if (!err)
			panic("%s(): !err2\n", __FUNCTION__);
		if (err != ENOENT)
			panic("%s(): err2 != ENOENT\n", __FUNCTION__);
		const u32 len = le32_to_cpu(ea->length);
		if (ntfs_attr_record_make_space(m, bctx.a, len))
			panic("%s(): err2\n", __FUNCTION__);
		memcpy(bctx.a, ea, len);
		// Instance numbers belong to one mft record, so the one copied from the extent could clash
		// here and is replaced by the next free one of the base record. The entry's own number is
		// not updated, since the list is about to be discarded.
		bctx.a->instance = m->next_attr_instance;
		m->next_attr_instance = cpu_to_le16((u16)(le16_to_cpu(m->next_attr_instance) + 1));
		// If nothing else is left in the extent record, the whole record is freed; otherwise only
		// the attribute is taken out and the record is marked dirty and unmapped.
		if (ntfs_attr_record_is_only_one(em, ea)) {
			err = ntfs_extent_mft_record_free(base_ni, eni, em);
			if (err) {
				ntfs_error(vol->mp, "Failed to free extent mft record 0x%llx after "
						"moving back attribute type 0x%x in mft_no 0x%llx in "
						"error code path (error %d).  Leaving corrupt metadata.  "
						"Run chkdsk.", (unsigned long long)eni->mft_no,
						le32_to_cpu(e->type),
						(unsigned long long)base_ni->mft_no, err);
				NVolSetErrors(vol);
				complete = false;
			}
		} else {
			ntfs_attr_record_delete_internal(em, ea);
			NInoSetMrecNeedsDirtying(eni);
			ntfs_extent_mft_record_unmap(eni);
		}
		// Marks the entry as being back home.
		e->mft_reference = mref;
	}
	return complete;
}

// Gives an inode its first list. Two passes over the base record size and fill a buffer, then
// records are moved out until the list record fits, resident if possible. The inode's list fields
// are set only once everything has succeeded, so up to then an error is handled by moving the
// records back and dropping the buffer. A context passed in must be on the base record m;
// afterwards it is adjusted to its record's new place.
errno_t ntfs_attr_list_add(ntfs_inode *base_ni, MFT_RECORD *m, ntfs_attr_search_ctx *ctx)
{
	ntfs_volume *vol = base_ni->vol;
	mount_t mp = vol->mp;
	ntfs_runlist *rl = &base_ni->attr_list_rl;
	errno_t err;

	if (ctx && m != ctx->m)
		panic("%s(): ctx && m != ctx->m\n", __FUNCTION__);
	// Held until the list is installed or the undo is finished; each exit in between has to
	// release it.
	lck_rw_lock_exclusive(&rl->lock);
	if (NInoAttrList(base_ni))
		panic("%s(): NInoAttrList(base_ni)\n", __FUNCTION__);
	if (!m)
		panic("%s(): !m\n", __FUNCTION__);
	if (base_ni->attr_list_alloc)
		panic("%s(): base_ni->attr_list_alloc\n", __FUNCTION__);
	if (base_ni->attr_list_rl.alloc)
		panic("%s(): base_ni->attr_list_rl.alloc\n", __FUNCTION__);
	if (base_ni->attr_list_rl.elements)
		panic("%s(): base_ni->attr_list_rl.elements\n", __FUNCTION__);
	const bool is_mft = base_ni == vol->mft_ni;
	const leMFT_REF mref = MK_LE_MREF(base_ni->mft_no, le16_to_cpu(m->sequence_number));

	// A first pass sizes the buffer: one entry per record, whatever the record size and the
	// number of named attributes.
	u32 al_size = 0;
	ntfs_attr_search_ctx ictx;
	ntfs_attr_search_ctx_init(&ictx, base_ni, m);
	ictx.is_iteration = 1;
	while (!(err = ntfs_attr_find_in_mft_record(0, NULL, 0, NULL, 0, &ictx))) {
		const ATTR_RECORD *a = ictx.a;
		if (le32_to_cpu(a->type) == AT_ATTRIBUTE_LIST) {
			ntfs_error(mp, "Failed to add attribute list attribute as it already exists.");
			lck_rw_unlock_exclusive(&rl->lock);
			return EIO;
		}
		if (a->non_resident && sle64_to_cpu(a->lowest_vcn)) {
			// Without a list every attribute is whole in the base record.
			ntfs_error(mp, "Mft_no 0x%llx is corrupt.  Run chkdsk.",
					(unsigned long long)base_ni->mft_no);
			NVolSetErrors(vol);
			lck_rw_unlock_exclusive(&rl->lock);
			return EIO;
		}
		// Must be the same formula as in the filling pass, which panics if an entry would go
		// beyond this total.
		al_size += ntfs_attr_list_entry_size(a->name_length);
	}
	if (err != ENOENT) {
		ntfs_error(mp, "Failed to iterate over attribute records in base mft record (error "
				"%d).", err);
		lck_rw_unlock_exclusive(&rl->lock);
		return err;
	}
	// Rounded to 1024-byte steps: 200 bytes give 1024 and 1100 give 2048. The rounded size is kept
	// because OSFree needs it and later changes to the list compare against it.
	const u32 al_alloc = al_size ? (al_size + 1023) & ~1023u : 1024;
	u8 *al = (u8 *)OSMalloc(al_alloc, ntfs_malloc_tag);
	if (!al) {
		ntfs_error(mp, "Not enough memory to allocate buffer for attribute list attribute.");
		lck_rw_unlock_exclusive(&rl->lock);
		return ENOMEM;
	}
	// Entries are padded to their rounded length. Clearing the buffer keeps old memory contents
	// out of that padding, which goes to disk with the list.
	memset(al, 0, al_alloc);

	// The entries, and the room the list can count on: the record's attribute space less the
	// records that never move in the first attempt.
	const ntfs_attr_search_ctx saved_ctx = ctx ? *ctx : ntfs_attr_search_ctx{};
	// Will be the entry of the record the caller's context is on, and is handed back as
	// ctx->al_entry. It is recorded during the filling because a later move changes ctx->a.
	ATTR_LIST_ENTRY *ctx_entry = NULL;
	// Signed and 64 bits wide, as lengths are subtracted from it below and it is then compared
	// with a sum.
	s64 room = (s64)le32_to_cpu(m->bytes_allocated) - le16_to_cpu(m->attrs_offset);
	u8 *al_end = al + al_size;
	u8 *p = al;
	ntfs_attr_search_ctx_init(&ictx, base_ni, m);
	ictx.is_iteration = 1;
	while (!(err = ntfs_attr_find_in_mft_record(0, NULL, 0, NULL, 0, &ictx))) {
		const ATTR_RECORD *a = ictx.a;
		const ATTR_TYPE t = le32_to_cpu(a->type);
		const u32 len = ntfs_attr_list_entry_size(a->name_length);
		if (p + len > al_end)
			panic("%s(): (u8*)al_entry + al_entry_len > al_end\n", __FUNCTION__);
		ATTR_LIST_ENTRY *e = (ATTR_LIST_ENTRY *)p;
		e->type = a->type;
		e->length = cpu_to_le16((u16)len);
		e->name_length = a->name_length;
		e->name_offset = (u8)sizeof(ATTR_LIST_ENTRY);
		e->lowest_vcn = 0;
		// Every record is still in the base record at this point. A move changes the reference in
		// the entry, and that is what the undo goes by.
		e->mft_reference = mref;
		e->instance = a->instance;
		memcpy(p + sizeof(ATTR_LIST_ENTRY), ntfs_al_attr_name(a), 2u * a->name_length);
		if (ctx && ctx->a == a)
			ctx_entry = e;
		// The same three cases are skipped in the move loop further down. The two tests must
		// agree, or the estimate would count on room that is never made.
		if (t == AT_STANDARD_INFORMATION || t == AT_INDEX_ROOT ||
				(is_mft && t == AT_DATA && !a->name_length))
			room -= le32_to_cpu(a->length);
		p += len;
	}
	if (err != ENOENT) {
		ntfs_error(mp, "Failed to iterate over attribute records in base mft record (error "
				"%d).", err);
		OSFree(al, al_alloc, ntfs_malloc_tag);
		lck_rw_unlock_exclusive(&rl->lock);
		return err;
	}
	// A context at the end marker (an insertion point past every record) is at the end of
	// the list.
	if (ctx && !ctx_entry)
		ctx_entry = (ATTR_LIST_ENTRY *)al_end;
	bool ctx_moved = false;
	// For example, 1024 bytes with attributes starting at 56 leave 968; if 296 are taken by
	// records that stay, 672 remain. A 200-byte list with a 24-byte header needs 224 and can be
	// resident.
	bool resident = (s64)al_size + NTFS_AL_RESIDENT_HDR <= room;
	ATTR_RECORD *al_a = NULL;
	unsigned mp_size = 0;
	s64 clusters = 0;

	// Move records out in record order until a resident list fits.
	if (resident) {
		ntfs_attr_search_ctx_init(&ictx, base_ni, m);
		ictx.is_iteration = 1;
		while (ntfs_al_free_space(m) < al_size + NTFS_AL_RESIDENT_HDR) {
			err = ntfs_attr_find_in_mft_record(0, NULL, 0, NULL, 0, &ictx);
			if (err == ENOENT) {
				// All movable records are out and there is still not enough space, so the list
				// goes into clusters.
				resident = false;
				break;
			}
			if (err) {
				ntfs_error(mp, "Failed to iterate over attribute records in base mft "
						"record (error %d).", err);
				goto undo;
			}
			ATTR_RECORD *a = ictx.a;
			const ATTR_TYPE t = le32_to_cpu(a->type);
			if (t == AT_STANDARD_INFORMATION || t == AT_INDEX_ROOT ||
					(is_mft && t == AT_DATA && !a->name_length))
				continue;
			ATTR_LIST_ENTRY *e = NULL;
			// The entry was made from this very record a moment ago, so anything but a hit is an
			// internal error and not a damaged volume.
			if (ntfs_al_entry_find(al, al_size, mref, a, &e) != NTFS_AL_FOUND)
				panic("%s(): (u8*)al_entry >= al_end || !al_entry->length\n",
						__FUNCTION__);
			bool moved = false;
			err = ntfs_attr_record_move_for_attr_list_attribute(&ictx, e, ctx, &moved);
			if (err) {
				ntfs_error(mp, "Failed to move attribute type 0x%x out of base mft record "
						"0x%llx and into an extent mft record (error %d).", t,
						(unsigned long long)base_ni->mft_no, err);
				goto undo;
			}
			// Accumulated over all moves: once the caller's record has left the base record, the
			// context must be mapped again at the end.
			ctx_moved |= moved;
		}
	}

	// Insert the list record, resident or non-resident, moving $INDEX_ROOT and then
	// $STANDARD_INFORMATION out while even the non-resident record does not fit.
	for (;;) {
		// Searched anew in each round, because a move shifts the records. The lookup is meant to
		// fail with ENOENT, which leaves ictx.a at the insertion point.
		ntfs_attr_search_ctx_init(&ictx, base_ni, m);
		err = ntfs_attr_find_in_mft_record(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, NULL, 0, &ictx);
		if (!err)
			panic("%s(): !err\n", __FUNCTION__);
		if (err != ENOENT) {
			ntfs_error(mp, "Failed to find location at which to insert attribute list "
					"attribute (error %d).", err);
			goto undo;
		}
		ATTR_RECORD *a = ictx.a;
		if (resident) {
			// Lack of space is not final here: the same round goes on with the non-resident form.
			// After a move the resident form is tried again, as the freed space may now be enough.
			err = ntfs_resident_attr_record_insert_internal(m, a, AT_ATTRIBUTE_LIST, NULL,
					0, al_size);
			if (!err) {
				memcpy((u8 *)a + le16_to_cpu(a->value_offset), al, al_size);
				// An earlier round may have allocated clusters before a move made the resident
				// form fit. They are no longer needed, and a resident list must not have a
				// runlist.
				if (rl->elements || rl->alloc) {
					err = ntfs_al_rl_release(vol, rl);
					if (err) {
						ntfs_warning(mp, "Failed to release no longer needed "
								"allocated cluster(s) (error %d).  Run "
								"chkdsk to recover the lost cluster(s).",
								err);
						NVolSetErrors(vol);
						err = 0;
					}
				}
				al_a = a;
				break;
			}
			if (err != ENOSPC)
				panic("%s(): err != ENOSPC\n", __FUNCTION__);
		}
		// Allocated once and kept over further rounds, since moving records changes neither the
		// size of the list nor its runs. 5000 bytes with 4096-byte clusters take 2.
		if (!rl->elements) {
			clusters = ((s64)al_size + vol->cluster_size_mask) >> vol->cluster_size_shift;
			err = ntfs_cluster_alloc(vol, 0, clusters, -1, DATA_ZONE, true, rl);
			if (err) {
				ntfs_error(mp, "Failed to allocate clusters for the non-resident "
						"attribute list attribute (error %d).", err);
				goto undo;
			}
			if (ntfs_get_size_for_mapping_pairs(vol, rl->rl, 0, -1, &mp_size))
				panic("%s(): err (ntfs_get_size_for_mapping_pairs())\n",
						__FUNCTION__);
		}
		err = ntfs_attr_record_make_space(m, a, NTFS_AL_NON_RESIDENT_HDR + mp_size);
		if (!err) {
			a->type = cpu_to_le32(AT_ATTRIBUTE_LIST);
			a->non_resident = 1;
			a->name_length = 0;
			a->name_offset = cpu_to_le16(NTFS_AL_NON_RESIDENT_HDR);
			a->flags = 0;
			// The new record takes the next instance number of the base record, and the counter is
			// advanced so that no later record gets the same one.
			a->instance = m->next_attr_instance;
			m->next_attr_instance =
					cpu_to_le16((u16)(le16_to_cpu(m->next_attr_instance) + 1));
			a->lowest_vcn = 0;
			a->highest_vcn = cpu_to_sle64(clusters - 1);
			a->mapping_pairs_offset = cpu_to_le16(NTFS_AL_NON_RESIDENT_HDR);
			a->compression_unit = 0;
			a->allocated_size = cpu_to_sle64(clusters << vol->cluster_size_shift);
			a->data_size = cpu_to_sle64(al_size);
			a->initialized_size = cpu_to_sle64(al_size);
			if (ntfs_mapping_pairs_build(vol, (s8 *)a + NTFS_AL_NON_RESIDENT_HDR,
					le32_to_cpu(a->length) - NTFS_AL_NON_RESIDENT_HDR, rl->rl, 0,
					-1, NULL))
				panic("%s(): err (ntfs_mapping_pairs_build())\n", __FUNCTION__);
			al_a = a;
			break;
		}
		if (err != ENOSPC)
			panic("%s(): err != ENOSPC\n", __FUNCTION__);
		ntfs_attr_search_ctx_init(&ictx, base_ni, m);
		// $INDEX_ROOT goes first and $STANDARD_INFORMATION only when no $INDEX_ROOT is left. One
		// record is moved per round and then the insertion is tried again; with both gone, there
		// is nothing more to gain.
		err = ntfs_attr_find_in_mft_record(AT_INDEX_ROOT, NULL, 0, NULL, 0, &ictx);
		if (err == ENOENT) {
			ntfs_attr_search_ctx_init(&ictx, base_ni, m);
			err = ntfs_attr_find_in_mft_record(AT_STANDARD_INFORMATION, NULL, 0, NULL, 0,
					&ictx);
		}
		if (err == ENOENT) {
			ntfs_error(mp, "The runlist of the attribute list attribute is too large to "
					"fit in the base mft record.  You need to defragment your volume "
					"and then try again.");
			err = ENOSPC;
			goto undo;
		}
		if (err) {
			ntfs_error(mp, "Failed to iterate over attribute records in base mft record "
					"(error %d).", err);
			goto undo;
		}
		ATTR_LIST_ENTRY *e = NULL;
		switch (ntfs_al_entry_find(al, al_size, mref, ictx.a, &e)) {
		case NTFS_AL_FOUND:
			break;
		case NTFS_AL_MISSING:
			panic("%s(): (u8*)al_entry >= al_end || !al_entry->length\n", __FUNCTION__);
		case NTFS_AL_CORRUPT:
			// A non-NULL e means that the entry was found but disagrees with the record; this
			// tells a wrong type from a wrong name.
			if (e && e->type != ictx.a->type)
				panic("%s(): al_entry->type != a->type\n", __FUNCTION__);
			panic("%s(): !ntfs_are_named_equal()\n", __FUNCTION__);
		}
		bool moved = false;
		const ATTR_TYPE t = le32_to_cpu(ictx.a->type);
		err = ntfs_attr_record_move_for_attr_list_attribute(&ictx, e, ctx, &moved);
		if (err) {
			ntfs_error(mp, "Failed to move attribute type 0x%x out of base mft record "
					"0x%llx and into an extent mft record (error %d).", t,
					(unsigned long long)base_ni->mft_no, err);
			goto undo;
		}
		ctx_moved |= moved;
	}

	NInoSetMrecNeedsDirtying(base_ni);
	if (al_a->non_resident) {
		err = ntfs_rl_write(vol, al, al_size, rl, 0, 0);
		if (err) {
			ntfs_error(mp, "Failed to write non-resident attribute list attribute value to "
					"disk (error %d).", err);
			// The record would describe clusters that the undo frees, and the attributes moving
			// back need its space.
			ntfs_attr_record_delete_internal(m, al_a);
			goto undo;
		}
	}
	// From here on the inode owns the buffer. The fields are filled before the flag is set, and
	// all of it under the lock.
	base_ni->attr_list = al;
	base_ni->attr_list_size = al_size;
	base_ni->attr_list_alloc = al_alloc;
	NInoSetAttrList(base_ni);
	lck_rw_unlock_exclusive(&rl->lock);
	if (ctx) {
		ctx->al_entry = ctx_entry;
		// A moved record is reached through its extent. Otherwise the inserted list record pushed
		// everything from its position on towards the end, so a context there moves by the list
		// record's length; equality counts, because a record at the insertion point was pushed
		// too.
		if (ctx_moved)
			ntfs_al_ctx_remap(base_ni, ctx);
		else if (ctx->a >= al_a)
			ctx->a = (ATTR_RECORD *)((u8 *)ctx->a + le32_to_cpu(al_a->length));
		// Lookups through the list also need the way back to the base record, which a context
		// created before the list existed does not have.
		ctx->base_ni = base_ni;
		ctx->base_m = m;
		ctx->base_a = ntfs_al_first_attr(m);
	}
	return 0;
undo:
	// Only clusters and the runlist go here. The buffer has to survive a little longer, since its
	// entries tell which attributes must be moved back.
	ntfs_al_rl_release_in_error_path(vol, rl);
	{
		const bool complete = ntfs_al_add_undo_moves(base_ni, m, al, al_size);
		NInoSetMrecNeedsDirtying(base_ni);
		lck_rw_unlock_exclusive(&rl->lock);
		OSFree(al, al_alloc, ntfs_malloc_tag);
		if (ctx) {
			// Every record is back at its old place (when the undo was complete).
			*ctx = saved_ctx;
			// With an attribute missing, the saved pointer may no longer be at the start of a
			// record, so the context begins again at the first one.
			if (!complete) {
				ctx->a = ntfs_al_first_attr(m);
				ctx->is_first = 1;
			}
		}
	}
	return err;
}

// Adds an entry for the record at ctx->a, which must already be in place, in front of
// ctx->al_entry, and writes the list back. If an error leaves *entry NULL, the list is unchanged.
// If *entry is set, the entry is in the copy in memory and has to be undone, which
// ntfs_attr_list_record_insert_undo does when given that pointer.
errno_t ntfs_attr_list_entry_insert(ntfs_inode *base_ni, MFT_RECORD *base_m,
		ntfs_attr_search_ctx *ctx, ATTR_LIST_ENTRY **entry)
{
	ntfs_volume *vol = base_ni->vol;
	mount_t mp = vol->mp;
	const unsigned long long mft_no = (unsigned long long)base_ni->mft_no;
	const ATTR_RECORD *a = ctx->a;
	const u8 name_len = a->name_length;
	const u32 al_entry_len = ntfs_attr_list_entry_size(name_len);
	const u32 al_size = base_ni->attr_list_size;
	// Computed in 64 bits so that the sum cannot wrap before it is checked against the limits.
	const u64 new_al_size = (u64)al_size + al_entry_len;
	const u8 *start = base_ni->attr_list;
	ATTR_LIST_ENTRY *al_entry = ctx->al_entry;

	*entry = nullptr;
	// The position must be an entry of the list or its end.
	const u8 *p = (const u8 *)al_entry;
	// The pointer is tested for range and 8-byte alignment before the entry behind it is read. At
	// the end of the list there is no entry to check, and the new one is appended.
	if (!al_entry || !start || p < start || (size_t)(p - start) > al_size ||
			((size_t)(p - start) & 7) || ((size_t)(p - start) < al_size &&
			!ntfs_al_entry_ok(start, al_size, al_entry))) {
		ntfs_error(mp, "Mft_no 0x%llx is corrupt.  Run chkdsk.", mft_no);
		NVolSetErrors(vol);
		return EIO;
	}
	const u32 al_ofs = (u32)(p - start);
	errno_t err = ntfs_attr_size_bounds_check(vol, AT_ATTRIBUTE_LIST, (s64)new_al_size);
	if (err) {
		if (err == ERANGE) {
			ntfs_error(mp, "Cannot insert attribute into mft_no 0x%llx because the "
					"attribute list attribute would become too large.  You need to "
					"defragment your volume and then try again.", mft_no);
			return ENOSPC;
		}
		ntfs_error(mp, "Attribute list attribute is unknown on the volume.  The volume is "
				"corrupt.  Run chkdsk.");
		NVolSetErrors(vol);
		return EIO;
	}
	// Rounds up to whole allocation blocks. A new buffer is needed only if the result exceeds the
	// present one, so most small additions can go into the spare room.
	const u32 new_alloc = ((u32)new_al_size + NTFS_RL_ALLOC_BLOCK - 1) &
			~(NTFS_RL_ALLOC_BLOCK - 1);
	if (new_alloc > base_ni->attr_list_alloc) {
		u8 *al = (u8 *)OSMalloc(new_alloc, ntfs_malloc_tag);
		if (!al) {
			ntfs_error(mp, "Not enough memory to extend attribute list attribute of mft_no "
					"0x%llx.", mft_no);
			return ENOMEM;
		}
		// Leaves a gap for the new entry while copying: with 96 bytes and 32 new ones at offset
		// 32, bytes 0 to 31 stay and 32 to 95 go to 64 to 127.
		memcpy(al, base_ni->attr_list, al_ofs);
		memcpy(al + al_ofs + al_entry_len, base_ni->attr_list + al_ofs, al_size - al_ofs);
		OSFree(base_ni->attr_list, base_ni->attr_list_alloc, ntfs_malloc_tag);
		base_ni->attr_list = al;
		base_ni->attr_list_alloc = new_alloc;
		al_entry = (ATTR_LIST_ENTRY *)(al + al_ofs);
		// The context pointed into the buffer that was just freed.
		ctx->al_entry = al_entry;
	} else
		memmove((u8 *)al_entry + al_entry_len, al_entry, al_size - al_ofs);
	base_ni->attr_list_size = (u32)new_al_size;
	*entry = al_entry;
	// Clears the padding behind the name and, when the tail was moved within the same buffer, the
	// remains of the entry that was here.
	memset(al_entry, 0, al_entry_len);
	al_entry->type = a->type;
	al_entry->length = cpu_to_le16((u16)al_entry_len);
	al_entry->name_length = name_len;
	al_entry->name_offset = (u8)offsetof(ATTR_LIST_ENTRY, name);
	al_entry->lowest_vcn = 0;
	// Taken from ctx->ni and not from base_ni, since the record may have been placed in an extent
	// record.
	al_entry->mft_reference = MK_LE_MREF(ctx->ni->mft_no, ctx->ni->seq_no);
	al_entry->instance = a->instance;
	if (name_len)
		memcpy((u8 *)al_entry + offsetof(ATTR_LIST_ENTRY, name), ntfs_al_attr_name(a),
				2u * name_len);
	// Everything from the new entry on has shifted, so writing starts at its offset. This call may
	// move records, so a, which was read before, must not be used afterwards.
	err = ntfs_attr_list_sync_extend(base_ni, base_m, al_ofs, ctx);
	if (err)
		ntfs_error(mp, "Failed to extend attribute list attribute of mft_no 0x%llx (error "
				"%d).", mft_no, err);
	return err;
}

// Takes back an attribute insertion: first the record, if it was placed, then its entry or the
// whole list. entry may be NULL if none was added. Nothing is returned, because the caller is
// already handling an error; failures here are reported and the volume is flagged.
void ntfs_attr_list_record_insert_undo(ntfs_inode *base_ni, MFT_RECORD *base_m,
		ntfs_attr_search_ctx *ctx, ATTR_TYPE type, bool record_placed, ATTR_LIST_ENTRY *entry)
{
	ntfs_volume *vol = base_ni->vol;
	mount_t mp = vol->mp;
	const unsigned long long mft_no = (unsigned long long)base_ni->mft_no;
	errno_t err2;

	if (record_placed) {
		if (ctx->is_error) {
			// The record's extent could not be mapped again: the record stays.
			ntfs_error(mp, "Failed to remove attribute type 0x%x from mft_no 0x%llx (error "
					"%d).  Leaving inconsistent metadata.  Unmount and run chkdsk.",
					type, mft_no, ctx->error);
			NVolSetErrors(vol);
			// Cleared and put back on the base record, so that the lookups below start from a
			// usable context.
			ctx->is_error = 0;
			ntfs_al_ctx_to_base(ctx, base_ni, base_m);
		} else if (ctx->ni == base_ni || !ntfs_attr_record_is_only_one(ctx->m, ctx->a)) {
			// In an extent record other attributes remain, so it is marked dirty and unmapped and
			// the context returns to the base record. In the base record the context can stay
			// where it is.
			ntfs_attr_record_delete_internal(ctx->m, ctx->a);
			if (ctx->ni != base_ni) {
				NInoSetMrecNeedsDirtying(ctx->ni);
				ntfs_extent_mft_record_unmap(ctx->ni);
				ntfs_al_ctx_to_base(ctx, base_ni, base_m);
			}
		} else {
			// The attribute was alone in its extent record, so the record itself is freed instead
			// of being left empty.
			err2 = ntfs_extent_mft_record_free(base_ni, ctx->ni, ctx->m);
			if (err2) {
				ntfs_error(mp, "Failed to free extent mft_no 0x%llx (error %d).  Unmount "
						"and run chkdsk to recover the lost inode.",
						(unsigned long long)ctx->ni->mft_no, err2);
				NVolSetErrors(vol);
				// The record was not freed and is still mapped, so it is written and unmapped like
				// an extent that stays.
				NInoSetMrecNeedsDirtying(ctx->ni);
				ntfs_extent_mft_record_unmap(ctx->ni);
			}
			ntfs_al_ctx_to_base(ctx, base_ni, base_m);
		}
	}
	if (NInoAttrList(base_ni)) {
		bool needed = true;
		// The entry being undone is skipped, as it alone must not keep the list alive: the record
		// it names has just been removed.
		err2 = ntfs_attr_list_is_needed(base_ni, entry, &needed);
		if (err2) {
			ntfs_warning(mp, "Failed to determine if attribute list attribute of mft_no "
					"0x%llx if still needed (error %d).  Assuming it is still needed "
					"and continuing.", mft_no, err2);
			needed = true;
		}
		if (!needed) {
			ntfs_attr_search_ctx_reinit(ctx);
			err2 = ntfs_attr_list_delete(base_ni, ctx);
			if (!err2) {
				NInoSetMrecNeedsDirtying(base_ni);
				// The entry vanished together with the list, so nothing is left to shrink.
				return;
			}
			ntfs_warning(mp, "Failed to delete attribute list attribute of mft_no 0x%llx "
					"(error %d).  Continuing using alternative error recovery "
					"method.", mft_no, err2);
		}
		if (entry) {
			ntfs_attr_list_entry_delete(base_ni, entry);
			ntfs_attr_search_ctx_reinit(ctx);
			// Written from offset 0 and not from the removed entry, because the failed extension
			// may have moved records and so changed references anywhere in the list.
			err2 = ntfs_attr_list_sync_shrink(base_ni, 0, ctx);
			if (err2) {
				ntfs_error(mp, "Failed to restore attribute list attribute in base "
						"mft_no 0x%llx (error %d).  Leaving inconsistent metadata.  "
						"Unmount and run chkdsk.", mft_no, err2);
				NVolSetErrors(vol);
			}
		}
	}
	NInoSetMrecNeedsDirtying(base_ni);
}

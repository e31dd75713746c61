// Attribute records and attribute search: record checks, search contexts, the look-up through
// MFT records and attribute lists, runlist fragments mapped on demand and vcn translation, the
// initialized size, resident attribute data and the byte-range fill.
#include "ntfs_attr.h"

#include "kpi/kernel.h"
#include "ntfs_attr_list.h"
#include "ntfs_debug.h"
#include "ntfs_index.h"
#include "ntfs_inode.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_mft.h"
#include "ntfs_volume.h"
#include "ntfs_page.h"
#include "ntfs_runlist.h"
#include "ntfs_time.h"
#include "ntfs_unistr.h"
#include "ntfs_vfsops.h"

// The page size of the page access layer.
static constexpr s64 NTFS_PAGE = 4096;

// ---------------------------------------------------------------------------------------------
// Record checks

bool ntfs_attr_record_is_sane(const MFT_RECORD *m, const ATTR_RECORD *a)
{
	const u8 *base = (const u8 *)m;
	const u8 *p = (const u8 *)a;
	if (p < base)
		return false;
	const size_t ofs = (size_t)(p - base);
	const u32 in_use = le32_to_cpu(m->bytes_in_use);
	if ((ofs & 7) || ofs < le16_to_cpu(m->attrs_offset) || ofs + 8 > in_use)
		return false;
	if (le32_to_cpu(a->type) == AT_END)
		return true;
	if (ofs + ATTR_RECORD_HEADER_SIZE > in_use)
		return false;
	const u32 len = le32_to_cpu(a->length);
	const u32 hdr = a->non_resident ? ATTR_RECORD_NON_RESIDENT_SIZE : ATTR_RECORD_RESIDENT_SIZE;
	if ((len & 7) || len < hdr || ofs + len > in_use)
		return false;
	if (a->name_length) {
		const u32 name_ofs = le16_to_cpu(a->name_offset);
		if ((name_ofs & 1) || name_ofs + 2u * a->name_length > len)
			return false;
	}
	if (!a->non_resident) {
		const u32 vofs = le16_to_cpu(a->value_offset);
		if ((vofs & 7) || (u64)vofs + le32_to_cpu(a->value_length) > len)
			return false;
	} else {
		const u32 mpo = le16_to_cpu(a->mapping_pairs_offset);
		if (mpo < ATTR_RECORD_NON_RESIDENT_SIZE || mpo >= len)
			return false;
	}
	return true;
}

bool ntfs_attr_list_entry_is_sane(const u8 *al_start, u32 size, const ATTR_LIST_ENTRY *al)
{
	const u8 *p = (const u8 *)al;
	if (p < al_start)
		return false;
	const size_t ofs = (size_t)(p - al_start);
	if ((ofs & 7) || ofs + sizeof(ATTR_LIST_ENTRY) > size)
		return false;
	// A length below the head would let the next entry overlap this one.
	const u32 len = le16_to_cpu(al->length);
	if (len < sizeof(ATTR_LIST_ENTRY) || (len & 7) || ofs + len > size)
		return false;
	if (al->name_length) {
		const u32 name_ofs = al->name_offset;
		if ((name_ofs & 1) || name_ofs + 2u * al->name_length > len)
			return false;
	}
	return true;
}

// ---------------------------------------------------------------------------------------------
// Search contexts

ntfs_attr_search_ctx *ntfs_attr_search_ctx_get(ntfs_inode *ni, MFT_RECORD *m)
{
	ntfs_attr_search_ctx *ctx =
			(ntfs_attr_search_ctx *)OSMalloc(sizeof(ntfs_attr_search_ctx), ntfs_malloc_tag);
	if (ctx)
		ntfs_attr_search_ctx_init(ctx, ni, m);
	return ctx;
}

void ntfs_attr_search_ctx_reinit(ntfs_attr_search_ctx *ctx)
{
	if (!ctx->base_ni) {
		ctx->is_first = 1;
		ctx->is_iteration = 0;
		ctx->a = (ATTR_RECORD *)((u8 *)ctx->m + le16_to_cpu(ctx->m->attrs_offset));
		ctx->al_entry = nullptr;
		return;
	}
	if (ctx->ni != ctx->base_ni)
		ntfs_extent_mft_record_unmap(ctx->ni);
	const bool mft_is_locked = ctx->is_mft_locked;
	ntfs_attr_search_ctx_init(ctx, ctx->base_ni, ctx->base_m);
	if (mft_is_locked)
		ctx->is_mft_locked = 1;
}

void ntfs_attr_search_ctx_put(ntfs_attr_search_ctx *ctx)
{
	if (ctx->base_ni && ctx->ni != ctx->base_ni)
		ntfs_extent_mft_record_unmap(ctx->ni);
	OSFree(ctx, sizeof(ntfs_attr_search_ctx), ntfs_malloc_tag);
}

// ---------------------------------------------------------------------------------------------
// Look-up

static inline ATTR_RECORD *ntfs_attr_first(MFT_RECORD *m)
{
	return (ATTR_RECORD *)((u8 *)m + le16_to_cpu(m->attrs_offset));
}

// How a stored name compares with the sought one: 0 equal, -1 the sought name sorts before it
// (it cannot come later), 1 it sorts after (go on).
static int ntfs_attr_name_order(const ntfs_volume *vol, const ntfschar *name, const u32 name_len,
		const ntfschar *stored, const u32 stored_len)
{
	const bool cs = NVolCaseSensitive(vol);
	if (ntfs_are_names_equal(name, name_len, stored, stored_len, cs, vol->upcase,
			vol->upcase_len))
		return 0;
	int rc = ntfs_collate_names(name, name_len, stored, stored_len, 1, false, vol->upcase,
			vol->upcase_len);
	if (rc)
		return rc == -1 ? -1 : 1;
	rc = ntfs_collate_names(name, name_len, stored, stored_len, 1, true, vol->upcase,
			vol->upcase_len);
	if (rc)
		return rc == -1 ? -1 : 1;
	return 0;
}

static errno_t ntfs_attr_record_corrupt(ntfs_volume *vol)
{
	ntfs_error(vol->mp, "Inode is corrupt.  Run chkdsk.");
	NVolSetErrors(vol);
	return EIO;
}

errno_t ntfs_attr_find_in_mft_record(const ATTR_TYPE type, const ntfschar *name,
		const u32 name_len, const void *val, const u32 val_len, ntfs_attr_search_ctx *ctx)
{
	ntfs_volume *vol = ctx->ni->vol;
	MFT_RECORD *m = ctx->m;
	const u8 *base = (const u8 *)m;
	const u32 in_use = le32_to_cpu(m->bytes_in_use);
	size_t ofs;

	if ((const u8 *)ctx->a < base)
		return ntfs_attr_record_corrupt(vol);
	ofs = (size_t)((const u8 *)ctx->a - base);
	if (ctx->is_first)
		ctx->is_first = 0;
	else {
		// The record before was checked when the context moved onto it; nothing follows the
		// end marker.
		if (ofs + 8 > in_use)
			return ntfs_attr_record_corrupt(vol);
		if (le32_to_cpu(ctx->a->type) == AT_END)
			return ENOENT;
		if (ofs + ATTR_RECORD_HEADER_SIZE > in_use)
			return ntfs_attr_record_corrupt(vol);
		ofs += le32_to_cpu(ctx->a->length);
	}
	for (;;) {
		if (ofs + 8 > in_use)
			return ntfs_attr_record_corrupt(vol);
		ATTR_RECORD *a = (ATTR_RECORD *)(base + ofs);
		if (!ntfs_attr_record_is_sane(m, a))
			return ntfs_attr_record_corrupt(vol);
		ctx->a = a;
		const ATTR_TYPE t = le32_to_cpu(a->type);
		if (t == AT_END)
			return ENOENT;
		if (!(ctx->is_iteration && !type) && t > type)
			return ENOENT;
		ofs += le32_to_cpu(a->length);
		if (ctx->is_iteration) {
			if (!type || t == type)
				return 0;
			continue;
		}
		if (t != type)
			continue;
		if (name == AT_UNNAMED) {
			if (a->name_length)
				return ENOENT;
		} else if (name) {
			const int rc = ntfs_attr_name_order(vol, name, name_len,
					(const ntfschar *)((u8 *)a + le16_to_cpu(a->name_offset)),
					a->name_length);
			if (rc < 0)
				return ENOENT;
			if (rc)
				continue;
		}
		if (!val)
			return 0;
		if (a->non_resident)
			continue;
		const u32 vl = le32_to_cpu(a->value_length);
		const int rc = memcmp(val, (u8 *)a + le16_to_cpu(a->value_offset),
				val_len < vl ? val_len : vl);
		if (!rc) {
			if (val_len == vl)
				return 0;
			if (val_len < vl)
				return ENOENT;
			continue;
		}
		if (rc < 0)
			return ENOENT;
	}
}

// The walk of the base inode's attribute list, mapping the record of each entry that matches.
static errno_t ntfs_attr_find_in_attribute_list(const ATTR_TYPE type, const ntfschar *name,
		const u32 name_len, const VCN lowest_vcn, const void *val, const u32 val_len,
		ntfs_attr_search_ctx *ctx)
{
	static const char es[] = " Unmount and run chkdsk.";
	errno_t err = 0;

	if (!ctx->base_ni) {
		ctx->base_ni = ctx->ni;
		ctx->base_m = ctx->m;
	}
	ntfs_inode *base_ni = ctx->base_ni;
	ntfs_volume *vol = base_ni->vol;
	if (ctx->ni == base_ni)
		ctx->base_a = ctx->a;
	if (type == AT_END)
		goto not_found;
	{
		const u8 *al_start = base_ni->attr_list;
		const u32 al_size = base_ni->attr_list_size;
		const u8 *al_end = al_start + al_size;
		const ATTR_LIST_ENTRY *al_entry;
		size_t al_ofs;

		if (!ctx->al_entry)
			ctx->al_entry = (ATTR_LIST_ENTRY *)al_start;
		if ((const u8 *)ctx->al_entry < al_start || (const u8 *)ctx->al_entry > al_end)
			goto corrupt;
		al_ofs = (size_t)((const u8 *)ctx->al_entry - al_start);
		if (ctx->is_first)
			ctx->is_first = 0;
		else if (al_ofs < al_size) {
			if (!ntfs_attr_list_entry_is_sane(al_start, al_size, ctx->al_entry))
				goto corrupt;
			al_ofs += le16_to_cpu(ctx->al_entry->length);
		}
		for (;; ) {
			if (al_ofs > al_size)
				goto corrupt;
			al_entry = (const ATTR_LIST_ENTRY *)(al_start + al_ofs);
			ctx->al_entry = (ATTR_LIST_ENTRY *)al_entry;
			if (al_ofs == al_size)
				goto not_found;
			if (!ntfs_attr_list_entry_is_sane(al_start, al_size, al_entry))
				goto corrupt;
			const size_t next_ofs = al_ofs + le16_to_cpu(al_entry->length);
			al_ofs = next_ofs;
			const ATTR_TYPE t = le32_to_cpu(al_entry->type);
			if (t < type)
				continue;
			if (t > type)
				goto not_found;
			const ntfschar *al_name =
					(const ntfschar *)((const u8 *)al_entry + al_entry->name_offset);
			if (name == AT_UNNAMED) {
				if (al_entry->name_length)
					goto not_found;
			} else if (name) {
				const int rc = ntfs_attr_name_order(vol, name, name_len, al_name,
						al_entry->name_length);
				if (rc < 0)
					goto not_found;
				if (rc)
					continue;
			}
			// A later extent of the same attribute also starts at or before the sought vcn.
			if (lowest_vcn && next_ofs < al_size) {
				const ATTR_LIST_ENTRY *next =
						(const ATTR_LIST_ENTRY *)(al_start + next_ofs);
				if (ntfs_attr_list_entry_is_sane(al_start, al_size, next) &&
						sle64_to_cpu(next->lowest_vcn) <= lowest_vcn &&
						next->type == al_entry->type &&
						next->name_length == al_entry->name_length &&
						!memcmp((const u8 *)next + next->name_offset, al_name,
							2u * al_entry->name_length))
					continue;
			}
			const MFT_REF mref = le64_to_cpu(al_entry->mft_reference);
			if (MREF(mref) == ctx->ni->mft_no) {
				if (MSEQNO(mref) && MSEQNO(mref) != ctx->ni->seq_no) {
					ntfs_error(vol->mp, "Found stale mft reference in attribute "
							"list of base inode 0x%llx.%s",
							(unsigned long long)base_ni->mft_no, es);
					err = EIO;
					goto corrupt;
				}
			} else {
				if (ctx->ni != base_ni)
					ntfs_extent_mft_record_unmap(ctx->ni);
				ctx->ni = base_ni;
				ctx->m = ctx->base_m;
				ctx->a = ctx->base_a ? ctx->base_a : ntfs_attr_first(ctx->base_m);
				if (MREF(mref) != base_ni->mft_no) {
					ntfs_inode *ext_ni;
					MFT_RECORD *ext_m;
					err = ntfs_extent_mft_record_map_ext(base_ni, mref, &ext_ni,
							&ext_m, ctx->is_mft_locked);
					if (err) {
						ntfs_error(vol->mp, "Failed to map extent mft record "
								"0x%llx of base inode 0x%llx.%s",
								(unsigned long long)MREF(mref),
								(unsigned long long)base_ni->mft_no, es);
						if (err == ENOENT)
							err = EIO;
						goto corrupt;
					}
					ctx->ni = ext_ni;
					ctx->m = ext_m;
				}
			}
			// The record with the entry's instance.
			MFT_RECORD *m = ctx->m;
			const u32 in_use = le32_to_cpu(m->bytes_in_use);
			size_t ofs = le16_to_cpu(m->attrs_offset);
			for (;;) {
				if (ofs + 8 > in_use)
					goto corrupt;
				ATTR_RECORD *a = (ATTR_RECORD *)((u8 *)m + ofs);
				if (!ntfs_attr_record_is_sane(m, a))
					goto corrupt;
				if (le32_to_cpu(a->type) == AT_END)
					break;
				ofs += le32_to_cpu(a->length);
				if (a->instance != al_entry->instance)
					continue;
				if (a->type != al_entry->type ||
						a->name_length != al_entry->name_length ||
						memcmp((u8 *)a + le16_to_cpu(a->name_offset), al_name,
							2u * al_entry->name_length))
					goto corrupt;
				ctx->a = a;
				if (!val)
					return 0;
				if (a->non_resident || le32_to_cpu(a->value_length) != val_len ||
						memcmp((u8 *)a + le16_to_cpu(a->value_offset), val,
							val_len))
					continue;
				return 0;
			}
		}
	}
not_found:
	if (type == AT_END) {
		ntfs_attr_search_ctx_reinit(ctx);
		return ntfs_attr_find_in_mft_record(AT_END, nullptr, 0, nullptr, 0, ctx);
	}
	if (ctx->ni != base_ni)
		ntfs_extent_mft_record_unmap(ctx->ni);
	ctx->m = ctx->base_m;
	ctx->ni = base_ni;
	ctx->a = ntfs_attr_first(ctx->m);
	ctx->is_first = 1;
	do {
		err = ntfs_attr_find_in_mft_record(type, name, name_len, val, val_len, ctx);
	} while (!err);
	ctx->base_a = ctx->a;
	return err;
corrupt:
	if (!err) {
		ntfs_error(vol->mp, "Base inode 0x%llx contains corrupt attribute list attribute.%s",
				(unsigned long long)base_ni->mft_no, es);
		err = EIO;
	}
	if (ctx->ni != base_ni) {
		ntfs_extent_mft_record_unmap(ctx->ni);
		ctx->ni = base_ni;
		ctx->m = ctx->base_m;
		ctx->a = ctx->base_a ? ctx->base_a : ntfs_attr_first(ctx->base_m);
	}
	if (err != ENOMEM)
		NVolSetErrors(vol);
	return err;
}

errno_t ntfs_attr_lookup(const ATTR_TYPE type, const ntfschar *name, const u32 name_len,
		const VCN lowest_vcn, const void *val, const u32 val_len, ntfs_attr_search_ctx *ctx)
{
	ntfs_inode *base_ni = ctx->base_ni ? ctx->base_ni : ctx->ni;
	if (!base_ni)
		panic("%s(): !base_ni\n", __FUNCTION__);
	if (!NInoAttrList(base_ni) || type == AT_ATTRIBUTE_LIST)
		return ntfs_attr_find_in_mft_record(type, name, name_len, val, val_len, ctx);
	if (ctx->is_iteration)
		panic("%s(): ctx->is_iteration\n", __FUNCTION__);
	return ntfs_attr_find_in_attribute_list(type, name, name_len, lowest_vcn, val, val_len, ctx);
}

// ---------------------------------------------------------------------------------------------
// Runlists on demand

static inline ntfs_inode *ntfs_attr_base_inode(ntfs_inode *ni)
{
	return NInoAttr(ni) ? ni->base_ni : ni;
}

static inline s64 ntfs_attr_allocated_size(ntfs_inode *ni)
{
	lck_spin_lock(&ni->size_lock);
	const s64 allocated = ni->allocated_size;
	lck_spin_unlock(&ni->size_lock);
	return allocated;
}

static inline VCN ntfs_attr_allocated_vcns(ntfs_inode *ni)
{
	return ntfs_attr_allocated_size(ni) >> ni->vol->cluster_size_shift;
}

errno_t ntfs_attr_map_runlist(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	ntfs_inode *base_ni;
	ntfs_attr_search_ctx *ctx;
	MFT_RECORD *m;
	VCN next_vcn, end_vcn;
	errno_t err;

	if (!NInoNonResident(ni))
		return 0;
	lck_rw_lock_exclusive(&ni->rl.lock);
	if (ni->rl.alloc && ni->rl.elements)
		panic("%s(): ni->rl.alloc && ni->rl.elements\n", __FUNCTION__);
	base_ni = ntfs_attr_base_inode(ni);
	err = ntfs_mft_record_map(base_ni, &m);
	if (err)
		goto unl;
	ctx = ntfs_attr_search_ctx_get(base_ni, m);
	if (!ctx) {
		err = ENOMEM;
		goto unm;
	}
	end_vcn = ntfs_attr_allocated_vcns(ni);
	next_vcn = 0;
	do {
		err = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, next_vcn, nullptr, 0, ctx);
		if (err) {
			if (err == ENOENT)
				err = EIO;
			break;
		}
		const ATTR_RECORD *a = ctx->a;
		const VCN lowest = a->non_resident ? sle64_to_cpu(a->lowest_vcn) : 0;
		const VCN highest = a->non_resident ? sle64_to_cpu(a->highest_vcn) : 0;
		// Each extent continues the one before and describes at least one cluster, so the
		// walk always advances (an empty attribute has one record ending at vcn -1).
		if (!a->non_resident || lowest != next_vcn ||
				(highest < next_vcn && (next_vcn || highest != -1))) {
			ntfs_error(vol->mp, "Inode 0x%llx contains corrupt attribute extent, run "
					"chkdsk.", (unsigned long long)base_ni->mft_no);
			NVolSetErrors(vol);
			err = EIO;
			break;
		}
		if (!next_vcn && sle64_to_cpu(a->allocated_size) != ni->allocated_size)
			panic("%s(): sle64_to_cpu(a->allocated_size) != ni->allocated_size\n",
					__FUNCTION__);
		err = ntfs_mapping_pairs_decompress(vol, a, &ni->rl);
		if (err)
			break;
		if (highest + 1 <= next_vcn)
			break;
		next_vcn = highest + 1;
	} while (next_vcn < end_vcn);
	ntfs_attr_search_ctx_put(ctx);
unm:
	ntfs_mft_record_unmap(base_ni);
unl:
	lck_rw_unlock_exclusive(&ni->rl.lock);
	if (err)
		ntfs_error(vol->mp, "Failed (error %d).", err);
	return err;
}

errno_t ntfs_map_runlist_nolock(ntfs_inode *ni, VCN vcn, ntfs_attr_search_ctx *ctx)
{
	ntfs_volume *vol = ni->vol;
	ntfs_inode *base_ni = ntfs_attr_base_inode(ni);
	ntfs_attr_search_ctx old_ctx;
	bool temp = false, restore = false;
	MFT_RECORD *m;
	ATTR_RECORD *a;
	errno_t err;

	if (!ctx) {
		err = ntfs_mft_record_map(base_ni, &m);
		if (err)
			return err;
		ctx = ntfs_attr_search_ctx_get(base_ni, m);
		if (!ctx) {
			ntfs_mft_record_unmap(base_ni);
			return ENOMEM;
		}
		temp = true;
	} else {
		if (ctx->is_error)
			panic("%s(): ctx->is_error\n", __FUNCTION__);
		a = ctx->a;
		if (!a->non_resident)
			panic("%s(): !a->non_resident\n", __FUNCTION__);
		const VCN end_vcn = ntfs_attr_allocated_vcns(ni);
		if (vcn >= end_vcn ||
				(le32_to_cpu(a->type) == ni->type && a->name_length == ni->name_len &&
				 !memcmp((u8 *)a + le16_to_cpu(a->name_offset), ni->name,
					 2u * ni->name_len) &&
				 sle64_to_cpu(a->lowest_vcn) <= vcn &&
				 vcn <= sle64_to_cpu(a->highest_vcn)))
			goto decode;
		old_ctx = *ctx;
		restore = true;
		ntfs_attr_search_ctx_reinit(ctx);
	}
	err = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, vcn, nullptr, 0, ctx);
	if (err) {
		if (err == ENOENT)
			err = EIO;
		goto out;
	}
	a = ctx->a;
	if (!a->non_resident) {
		// Through an attribute list the record is one of its extents, which are all
		// non-resident: a resident one is damage on disk.
		if (NInoAttrList(base_ni)) {
			ntfs_error(vol->mp, "Attribute list of base inode 0x%llx leads to a resident "
					"record of a non-resident attribute.  Run chkdsk.",
					(unsigned long long)base_ni->mft_no);
			NVolSetErrors(vol);
			err = EIO;
			goto out;
		}
		panic("%s(): !a->non_resident!\n", __FUNCTION__);
	}
decode:
	if (vcn && vcn > sle64_to_cpu(a->highest_vcn))
		err = ENOENT;
	else
		err = ntfs_mapping_pairs_decompress(vol, a, &ni->rl);
out:
	if (temp) {
		ntfs_attr_search_ctx_put(ctx);
		ntfs_mft_record_unmap(base_ni);
	} else if (restore) {
		// Give the caller's context back where it was.
		ntfs_inode *search_ni = ctx->ni;
		MFT_RECORD *search_m = ctx->m;
		const bool moved = search_ni != old_ctx.ni;
		if (moved && ctx->base_ni && search_ni != ctx->base_ni)
			ntfs_extent_mft_record_unmap(search_ni);
		*ctx = old_ctx;
		ntfs_inode *old_base = old_ctx.base_ni ? old_ctx.base_ni : base_ni;
		if (old_ctx.ni != old_base) {
			// The caller's extent record was unmapped by the rewind: map it again.
			MFT_RECORD *new_m = search_m;
			if (moved) {
				errno_t err2;
				while ((err2 = ntfs_mft_record_map_ext(old_ctx.ni, &new_m,
						old_ctx.is_mft_locked)) == ENOMEM)
					(void)thread_block(THREAD_CONTINUE_NULL);
				if (err2) {
					ctx->is_error = 1;
					ctx->error = err2;
					ctx->ni = old_base;
					return err;
				}
			}
			if (!new_m)
				panic("%s(): !ctx->m\n", __FUNCTION__);
			ctx->a = (ATTR_RECORD *)((u8 *)new_m + ((uintptr_t)old_ctx.a -
					(uintptr_t)old_ctx.m));
			ctx->m = new_m;
		}
	}
	return err;
}

LCN ntfs_attr_vcn_to_lcn_nolock(ntfs_inode *ni, const VCN vcn, const bool write_locked,
		s64 *clusters)
{
	bool is_retry = false, upgraded = false;
	LCN lcn;
	errno_t err;

	if (!NInoNonResident(ni))
		panic("%s(): !NInoNonResident(ni)\n", __FUNCTION__);
	if (vcn < 0)
		panic("%s(): vcn < 0\n", __FUNCTION__);
retry:
	if (!ni->rl.elements) {
		if (!ntfs_attr_allocated_size(ni)) {
			lcn = LCN_ENOENT;
			goto out;
		}
		if (is_retry) {
			lcn = LCN_EIO;
			goto out;
		}
	} else {
		lcn = ntfs_rl_vcn_to_lcn(ni->rl.rl, vcn, clusters);
		if (lcn >= LCN_HOLE || lcn == LCN_ENOENT)
			goto out;
		if (lcn != LCN_NOT_MAPPED) {
			lcn = LCN_EIO;
			goto out;
		}
		if (is_retry)
			goto out;
	}
	if (!write_locked && !upgraded) {
		upgraded = true;
		if (!lck_rw_lock_shared_to_exclusive(&ni->rl.lock)) {
			// The shared hold was dropped: the runlist may have changed meanwhile.
			lck_rw_lock_exclusive(&ni->rl.lock);
			goto retry;
		}
	}
	err = ntfs_map_runlist_nolock(ni, vcn, nullptr);
	if (!err) {
		is_retry = true;
		goto retry;
	}
	lcn = err == ENOENT ? LCN_ENOENT : err == ENOMEM ? LCN_ENOMEM : LCN_EIO;
out:
	if (upgraded)
		lck_rw_lock_exclusive_to_shared(&ni->rl.lock);
	if (lcn < LCN_HOLE && lcn != LCN_ENOENT)
		ntfs_error(ni->vol->mp, "Failed (error %lld).", (long long)lcn);
	return lcn;
}

errno_t ntfs_attr_find_vcn_nolock(ntfs_inode *ni, const VCN vcn, ntfs_rl_element **run,
		ntfs_attr_search_ctx *ctx)
{
	bool is_retry = false;
	errno_t err;

	if (!NInoNonResident(ni))
		panic("%s(): !NInoNonResident(ni)\n", __FUNCTION__);
	if (vcn < 0)
		panic("%s(): vcn < 0\n", __FUNCTION__);
retry:
	if (!ni->rl.elements) {
		if (!ntfs_attr_allocated_size(ni))
			return ENOENT;
	} else {
		ntfs_rl_element *rl = ni->rl.rl;
		if (vcn >= rl[0].vcn) {
			while (rl->length) {
				if (vcn < rl[1].vcn) {
					if (rl->lcn >= LCN_HOLE) {
						*run = rl;
						return 0;
					}
					break;
				}
				rl++;
			}
			if (rl->lcn == LCN_ENOENT) {
				err = ENOENT;
				goto out;
			}
			if (rl->lcn != LCN_NOT_MAPPED) {
				err = EIO;
				goto out;
			}
		}
	}
	if (is_retry) {
		err = EIO;
		goto out;
	}
	if (ctx && ctx->is_error)
		err = ctx->error;
	else {
		err = ntfs_map_runlist_nolock(ni, vcn, ctx);
		if (!err) {
			is_retry = true;
			goto retry;
		}
	}
out:
	if (err == EINVAL)
		err = EIO;
	if (err && err != ENOENT)
		ntfs_error(ni->vol->mp, "Failed (error %d).", err);
	return err;
}

// ---------------------------------------------------------------------------------------------
// Initialized size

// Maps the record holding ni's attribute and finds its first record; on success the caller
// owns *ctx and the base inode's mapping. ENOENT from the look-up is EIO: the attribute of an
// open inode must exist. With resident_only, EAGAIN when ni has become non-resident.
static errno_t ntfs_attr_map_and_find(ntfs_inode *ni, ntfs_inode **base, ntfs_attr_search_ctx **ctx,
		bool resident_only = false)
{
	ntfs_inode *base_ni = ntfs_attr_base_inode(ni);
	MFT_RECORD *m;
	errno_t err = ntfs_mft_record_map(base_ni, &m);
	if (err)
		return err;
	if (resident_only && NInoNonResident(ni)) {
		ntfs_mft_record_unmap(base_ni);
		return EAGAIN;
	}
	ntfs_attr_search_ctx *c = ntfs_attr_search_ctx_get(base_ni, m);
	if (!c) {
		ntfs_mft_record_unmap(base_ni);
		return ENOMEM;
	}
	err = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, 0, nullptr, 0, c);
	if (err) {
		ntfs_attr_search_ctx_put(c);
		ntfs_mft_record_unmap(base_ni);
		return err == ENOENT ? EIO : err;
	}
	*base = base_ni;
	*ctx = c;
	return 0;
}

static void ntfs_attr_put_and_unmap(ntfs_inode *base_ni, ntfs_attr_search_ctx *ctx, bool dirty)
{
	if (dirty)
		NInoSetMrecNeedsDirtying(ctx->ni);
	ntfs_attr_search_ctx_put(ctx);
	ntfs_mft_record_unmap(base_ni);
}

// The cache size of ni's vnode follows a grown data size. A vnode without a cache (or no vnode
// at all) has nothing to follow; a refusal is a failure of the caller's operation, not a panic.
static errno_t ntfs_attr_ubc_grow(ntfs_inode *ni, s64 size)
{
	if (!ni->vn || ubc_setsize(ni->vn, size))
		return 0;
	ntfs_error(ni->vol->mp, "ubc_setsize() failed for mft_no 0x%llx (size 0x%llx).",
			(unsigned long long)ni->mft_no, (unsigned long long)size);
	return EIO;
}

static inline bool ntfs_attr_is_i30(const ntfs_inode *ni)
{
	return ni->type == AT_INDEX_ALLOCATION && ni->name_len == I30_LEN &&
			(ni->name == I30 || !memcmp(ni->name, I30, I30_LEN * sizeof(ntfschar)));
}

errno_t ntfs_attr_set_initialized_size(ntfs_inode *ni, s64 new_init_size)
{
	ntfs_inode *base_ni;
	ntfs_attr_search_ctx *ctx;
	bool data_size_changed = false;
	s64 data_size;
	errno_t err;

	err = ntfs_attr_map_and_find(ni, &base_ni, &ctx);
	if (err)
		goto err;
	{
		ATTR_RECORD *a = ctx->a;
		lck_spin_lock(&ni->size_lock);
		if (new_init_size >= 0) {
			if (new_init_size < ni->initialized_size)
				panic("%s(): new_init_size < ni->initialized_size\n", __FUNCTION__);
			if (new_init_size > ni->data_size) {
				if (a->non_resident)
					a->data_size = cpu_to_sle64(new_init_size);
				else {
					if (new_init_size >> 32)
						panic("%s(): new_init_size >> 32\n", __FUNCTION__);
					if (new_init_size > (s64)le32_to_cpu(a->length) -
							le16_to_cpu(a->value_offset))
						panic("%s(): new_init_size > le32_to_cpu(a->length) - "
								"le16_to_cpu(a->value_offset)\n",
								__FUNCTION__);
					a->value_length = cpu_to_le32((u32)new_init_size);
				}
				ni->data_size = new_init_size;
				data_size_changed = true;
			}
			ni->initialized_size = new_init_size;
		} else {
			if (!a->non_resident)
				panic("%s(): !a->non_resident\n", __FUNCTION__);
			if (ni->initialized_size > ni->data_size)
				panic("%s(): ni->initialized_size > ni->data_size\n", __FUNCTION__);
			new_init_size = ni->initialized_size;
		}
		if (a->non_resident)
			a->initialized_size = cpu_to_sle64(new_init_size);
		data_size = ni->data_size;
		lck_spin_unlock(&ni->size_lock);
	}
	if (data_size_changed && ni == base_ni && !S_ISDIR(ni->mode))
		NInoSetDirtySizes(ni);
	if (ntfs_attr_is_i30(ni) && base_ni != ni) {
		lck_spin_lock(&base_ni->size_lock);
		base_ni->initialized_size = new_init_size;
		if (data_size_changed)
			base_ni->data_size = data_size;
		lck_spin_unlock(&base_ni->size_lock);
	}
	ntfs_attr_put_and_unmap(base_ni, ctx, true);
	if (data_size_changed)
		err = ntfs_attr_ubc_grow(ni, data_size);
err:
	if (err)
		ntfs_error(ni->vol->mp, "Failed (error %d).", err);
	return err;
}

errno_t ntfs_attr_extend_initialized(ntfs_inode *ni, const s64 new_init_size)
{
	ntfs_inode *base_ni;
	ntfs_attr_search_ctx *ctx;
	bool size_changed = false;
	s64 old_init_size, size;
	errno_t err;

	lck_spin_lock(&ni->size_lock);
	old_init_size = ni->initialized_size;
	size = ni->data_size;
	const s64 allocated = ni->allocated_size;
	lck_spin_unlock(&ni->size_lock);
	if (new_init_size > allocated)
		panic("%s(): new_init_size > ni->allocated_size\n", __FUNCTION__);
	if (new_init_size <= old_init_size)
		panic("%s(): new_init_size <= old_init_size\n", __FUNCTION__);
	if (!NInoNonResident(ni)) {
		if (old_init_size != size)
			panic("%s(): old_init_size != size\n", __FUNCTION__);
		err = ntfs_attr_map_and_find(ni, &base_ni, &ctx);
		if (err)
			return err;
		ATTR_RECORD *a = ctx->a;
		if (a->non_resident)
			panic("%s(): a->non_resident\n", __FUNCTION__);
		const u32 attr_len = le32_to_cpu(a->value_length);
		if (size != attr_len)
			panic("%s(): size != attr_len\n", __FUNCTION__);
		if (new_init_size > (s64)le32_to_cpu(a->length) - le16_to_cpu(a->value_offset))
			panic("%s(): new_init_size > le32_to_cpu(a->length) - "
					"le16_to_cpu(a->value_offset)\n", __FUNCTION__);
		memset((u8 *)a + le16_to_cpu(a->value_offset) + attr_len, 0,
				(size_t)(new_init_size - attr_len));
		a->value_length = cpu_to_le32((u32)new_init_size);
		lck_spin_lock(&ni->size_lock);
		ni->data_size = ni->initialized_size = new_init_size;
		lck_spin_unlock(&ni->size_lock);
		ntfs_attr_put_and_unmap(base_ni, ctx, true);
		err = ntfs_attr_ubc_grow(ni, new_init_size);
		if (err)
			return err;
		size_changed = true;
		goto done;
	}
	if (new_init_size > size) {
		err = ntfs_attr_map_and_find(ni, &base_ni, &ctx);
		if (err)
			return err;
		ATTR_RECORD *a = ctx->a;
		if (!a->non_resident)
			panic("%s(): !a->non_resident\n", __FUNCTION__);
		if (size != sle64_to_cpu(a->data_size))
			panic("%s(): size != sle64_to_cpu(a->data_size)\n", __FUNCTION__);
		lck_spin_lock(&ni->size_lock);
		ni->data_size = new_init_size;
		lck_spin_unlock(&ni->size_lock);
		a->data_size = cpu_to_sle64(new_init_size);
		ntfs_attr_put_and_unmap(base_ni, ctx, true);
		size_changed = true;
		err = ntfs_attr_ubc_grow(ni, new_init_size);
		if (err)
			goto init_err;
	}
	// Page by page, the bytes past the old initialized size are zeroes that the page-in
	// supplied; releasing each page dirty writes them.
	for (s64 ofs = old_init_size & ~(NTFS_PAGE - 1); ofs < new_init_size; ofs += NTFS_PAGE) {
		upl_t upl;
		upl_page_info_t *pl;
		u8 *kaddr;

		err = ntfs_page_map(ni, ofs, &upl, &pl, &kaddr, true);
		if (err) {
			ntfs_error(ni->vol->mp, "Failed to map page of mft_no 0x%llx at offset "
					"0x%llx (error %d).", (unsigned long long)ni->mft_no,
					(unsigned long long)ofs, err);
			goto init_err;
		}
		const s64 end = ofs + NTFS_PAGE < new_init_size ? ofs + NTFS_PAGE : new_init_size;
		lck_spin_lock(&ni->size_lock);
		ni->initialized_size = end;
		lck_spin_unlock(&ni->size_lock);
		ntfs_page_unmap(ni, upl, pl, true);
	}
	lck_spin_lock(&ni->size_lock);
	if (ni->initialized_size != new_init_size)
		panic("%s(): ni->initialized_size != new_init_size\n", __FUNCTION__);
	lck_spin_unlock(&ni->size_lock);
	err = ntfs_attr_set_initialized_size(ni, -1);
	if (err)
		goto init_err;
done:
	if (size_changed && !NInoAttr(ni) && !S_ISDIR(ni->mode))
		NInoSetDirtySizes(ni);
	return 0;
init_err:
	lck_spin_lock(&ni->size_lock);
	ni->initialized_size = old_init_size;
	lck_spin_unlock(&ni->size_lock);
	if (size_changed && !NInoAttr(ni) && !S_ISDIR(ni->mode))
		NInoSetDirtySizes(ni);
	return err;
}

errno_t ntfs_attr_instantiate_holes(ntfs_inode *ni, s64 start, s64 end, s64 *, bool)
{
	if (!NInoNonResident(ni))
		panic("%s(): !NInoNonResident(ni)\n", __FUNCTION__);
	if (!NInoSparse(ni))
		panic("%s(): !NInoSparse(ni)\n", __FUNCTION__);
	if (ni->type != AT_DATA)
		panic("%s(): ni->type != AT_DATA\n", __FUNCTION__);
	if ((start | end) & ni->vol->cluster_size_mask)
		panic("%s(): (start | end) & vol->cluster_size_mask\n", __FUNCTION__);
	if (start >= end)
		panic("%s(): start >= end\n", __FUNCTION__);
	return ENOTSUP;
}

// ---------------------------------------------------------------------------------------------
// Resident data and byte-range fill

errno_t ntfs_resident_attr_read(ntfs_inode *ni, const s64 ofs, const u32 cnt, u8 *buf)
{
	ntfs_inode *base_ni;
	ntfs_attr_search_ctx *ctx;
	errno_t err = ntfs_attr_map_and_find(ni, &base_ni, &ctx, true);
	if (err)
		return err;
	const ATTR_RECORD *a = ctx->a;
	if (a->non_resident) {
		// The inode says resident: its record says otherwise.
		ntfs_error(ni->vol->mp, "Attribute of mft_no 0x%llx is non-resident in its record "
				"but not in memory.  Run chkdsk.", (unsigned long long)ni->mft_no);
		NVolSetErrors(ni->vol);
		ntfs_attr_put_and_unmap(base_ni, ctx, false);
		return EIO;
	}
	const u32 attr_len = le32_to_cpu(a->value_length);
	lck_spin_lock(&ni->size_lock);
	s64 len = attr_len;
	if (ni->data_size < len)
		len = ni->data_size;
	if (ni->vn) {
		const s64 ubc = (s64)ubc_getsize(ni->vn);
		if (ubc < len)
			len = ubc;
	}
	s64 init_len = len < ni->initialized_size ? len : ni->initialized_size;
	lck_spin_unlock(&ni->size_lock);
	u32 copied = 0;
	if (ofs >= 0 && ofs < init_len) {
		const s64 avail = init_len - ofs;
		copied = (s64)cnt < avail ? cnt : (u32)avail;
		memcpy(buf, (const u8 *)a + le16_to_cpu(a->value_offset) + ofs, copied);
	}
	memset(buf + copied, 0, cnt - copied);
	ntfs_attr_put_and_unmap(base_ni, ctx, false);
	return 0;
}

errno_t ntfs_resident_attr_write(ntfs_inode *ni, u8 *buf, u32 cnt, const s64 ofs)
{
	ntfs_inode *base_ni;
	ntfs_attr_search_ctx *ctx;
	errno_t err = ntfs_attr_map_and_find(ni, &base_ni, &ctx, true);
	if (err)
		return err;
	ATTR_RECORD *a = ctx->a;
	if (a->non_resident)
		panic("%s(): a->non_resident\n", __FUNCTION__);
	const u32 attr_len = le32_to_cpu(a->value_length);
	if (ofs < 0 || ofs > attr_len) {
		ntfs_error(ni->vol->mp, "Cannot write past end of resident attribute.");
		ntfs_attr_put_and_unmap(base_ni, ctx, false);
		return EINVAL;
	}
	if (ofs + cnt > attr_len) {
		ntfs_error(ni->vol->mp, "Truncating resident write.");
		cnt = (u32)(attr_len - ofs);
	}
	lck_spin_lock(&ni->size_lock);
	// The write fills bytes of the value; what lies past the data size stays past it.
	s64 end = ofs + cnt;
	if (end > ni->data_size)
		end = ni->data_size;
	if (end > ni->initialized_size)
		ni->initialized_size = end;
	lck_spin_unlock(&ni->size_lock);
	memcpy((u8 *)a + le16_to_cpu(a->value_offset) + ofs, buf, cnt);
	ntfs_attr_put_and_unmap(base_ni, ctx, true);
	return 0;
}

errno_t ntfs_attr_set(ntfs_inode *ni, s64 ofs, const s64 cnt, const u8 val)
{
	ntfs_volume *vol = ni->vol;
	upl_t upl;
	upl_page_info_t *pl;
	u8 *kaddr;
	errno_t err;

	if (ofs < 0)
		panic("%s(): ofs < 0\n", __FUNCTION__);
	if (cnt < 0)
		panic("%s(): cnt < 0\n", __FUNCTION__);
	if (NInoCompressed(ni))
		panic("%s(): Inode is compressed.\n", __FUNCTION__);
	if (NInoEncrypted(ni))
		panic("%s(): Inode is encrypted.\n", __FUNCTION__);
	if (!cnt)
		return 0;
	lck_spin_lock(&ni->size_lock);
	const s64 size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	const s64 end = ofs + cnt;
	if (end > size) {
		ntfs_error(vol->mp, "Request exceeds end of attribute.");
		return ESPIPE;
	}
	s64 page = ofs & ~(NTFS_PAGE - 1);
	if (ofs & (NTFS_PAGE - 1)) {
		err = ntfs_page_map(ni, page, &upl, &pl, &kaddr, true);
		if (err) {
			ntfs_error(vol->mp, "Failed to read first partial page (ofs 0x%llx).",
					(unsigned long long)page);
			return err;
		}
		const s64 stop = end < page + NTFS_PAGE ? end : page + NTFS_PAGE;
		memset(kaddr + (ofs - page), val, (size_t)(stop - ofs));
		ntfs_page_unmap(ni, upl, pl, true);
		page += NTFS_PAGE;
		if (page >= end)
			return 0;
	}
	const s64 end_page = end & ~(NTFS_PAGE - 1);
	for (; page < end_page; page += NTFS_PAGE) {
		err = ntfs_page_grab(ni, page, &upl, &pl, &kaddr, true);
		if (err) {
			ntfs_error(vol->mp, "Failed to grab page (ofs 0x%llx).",
					(unsigned long long)page);
			return err;
		}
		memset(kaddr, val, NTFS_PAGE);
		ntfs_page_unmap(ni, upl, pl, true);
	}
	if (end & (NTFS_PAGE - 1)) {
		err = ntfs_page_map(ni, page, &upl, &pl, &kaddr, true);
		if (err) {
			ntfs_error(vol->mp, "Failed to read last partial page (ofs 0x%llx).",
					(unsigned long long)page);
			return err;
		}
		memset(kaddr, val, (size_t)(end - page));
		ntfs_page_unmap(ni, upl, pl, true);
	}
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Attribute definitions and record editing

ATTR_DEF *ntfs_attr_find_in_attrdef(const ntfs_volume *vol, const ATTR_TYPE type)
{
	if (!vol->attrdef)
		panic("%s(): !vol->attrdef\n", __FUNCTION__);
	if (!type)
		panic("%s(): !type\n", __FUNCTION__);
	const size_t size = vol->attrdef_size > 0 ? (size_t)vol->attrdef_size : 0;
	for (size_t ofs = 0; ofs + sizeof(ATTR_DEF) <= size; ofs += sizeof(ATTR_DEF)) {
		ATTR_DEF *ad = (ATTR_DEF *)((u8 *)vol->attrdef + ofs);
		const ATTR_TYPE t = le32_to_cpu(ad->type);
		if (!t)
			break;
		if (t < type)
			continue;
		return t == type ? ad : nullptr;
	}
	return nullptr;
}

errno_t ntfs_attr_size_bounds_check(const ntfs_volume *vol, const ATTR_TYPE type, const s64 size)
{
	if (size < 0)
		panic("%s(): size < 0\n", __FUNCTION__);
	if (type == AT_ATTRIBUTE_LIST && size > (s64)NTFS_MAX_ATTR_LIST_SIZE)
		return ERANGE;
	const ATTR_DEF *ad = ntfs_attr_find_in_attrdef(vol, type);
	if (!ad)
		return ENOENT;
	const s64 min_size = sle64_to_cpu(ad->min_size);
	const s64 max_size = sle64_to_cpu(ad->max_size);
	if ((min_size > 0 && size < min_size) || (max_size > 0 && size > max_size))
		return ERANGE;
	return 0;
}

errno_t ntfs_attr_can_be_non_resident(const ntfs_volume *vol, const ATTR_TYPE type)
{
	const ATTR_DEF *ad = ntfs_attr_find_in_attrdef(vol, type);
	if (!ad)
		return ENOENT;
	if (le32_to_cpu(ad->flags) & ATTR_DEF_RESIDENT)
		return EPERM;
	return 0;
}

errno_t ntfs_attr_can_be_resident(const ntfs_volume *, const ATTR_TYPE type)
{
	return type == AT_INDEX_ALLOCATION ? EPERM : 0;
}

// The byte offset of a in m when a is a place where a record starts or may be opened: 8-byte
// aligned, at or after attrs_offset, with room for the end marker's 8 bytes before bytes_in_use.
// 0 (never such a place: attrs_offset is past the header) otherwise.
static size_t ntfs_attr_record_pos(const MFT_RECORD *m, const ATTR_RECORD *a)
{
	const u8 *base = (const u8 *)m;
	const u8 *p = (const u8 *)a;
	if (p < base)
		return 0;
	const size_t ofs = (size_t)(p - base);
	const u32 in_use = le32_to_cpu(m->bytes_in_use);
	if ((ofs & 7) || ofs < le16_to_cpu(m->attrs_offset) || ofs < sizeof(MFT_RECORD) ||
			ofs + 8 > in_use || in_use > le32_to_cpu(m->bytes_allocated))
		return 0;
	return ofs;
}

// Whether a is a whole attribute record of m (not the end marker).
static bool ntfs_attr_record_is_whole(const MFT_RECORD *m, const ATTR_RECORD *a)
{
	return ntfs_attr_record_pos(m, a) && ntfs_attr_record_is_sane(m, a) &&
			le32_to_cpu(a->type) != AT_END;
}

bool ntfs_attr_record_is_only_one(MFT_RECORD *m, ATTR_RECORD *a)
{
	if ((u8 *)a != (u8 *)m + le16_to_cpu(m->attrs_offset) || !ntfs_attr_record_is_whole(m, a))
		return false;
	const size_t next = (size_t)((u8 *)a - (u8 *)m) + le32_to_cpu(a->length);
	if (next + 8 > le32_to_cpu(m->bytes_in_use))
		return false;
	return le32_to_cpu(((ATTR_RECORD *)((u8 *)m + next))->type) == AT_END;
}

errno_t ntfs_attr_record_make_space(MFT_RECORD *m, ATTR_RECORD *a, u32 size)
{
	const size_t ofs = ntfs_attr_record_pos(m, a);
	if (!ofs || !size)
		return EINVAL;
	const u64 gap = ((u64)size + 7) & ~(u64)7;
	const u32 in_use = le32_to_cpu(m->bytes_in_use);
	if ((u64)in_use + gap > le32_to_cpu(m->bytes_allocated))
		return ENOSPC;
	u8 *p = (u8 *)a;
	memmove(p + gap, p, in_use - ofs);
	memset(p, 0, (size_t)gap);
	m->bytes_in_use = cpu_to_le32(in_use + (u32)gap);
	a->length = cpu_to_le32((u32)gap);
	return 0;
}

errno_t ntfs_attr_record_resize(MFT_RECORD *m, ATTR_RECORD *a, u32 new_size)
{
	if (!ntfs_attr_record_is_whole(m, a))
		return EINVAL;
	const u64 new_len = ((u64)new_size + 7) & ~(u64)7;
	const u32 old_len = le32_to_cpu(a->length);
	if (new_len == old_len)
		return 0;
	if (new_len && new_len < (a->non_resident ? ATTR_RECORD_NON_RESIDENT_SIZE :
			ATTR_RECORD_RESIDENT_SIZE))
		return EINVAL;
	const u32 in_use = le32_to_cpu(m->bytes_in_use);
	const u64 new_in_use = (u64)in_use - old_len + new_len;
	if (new_in_use > le32_to_cpu(m->bytes_allocated))
		return ENOSPC;
	const size_t ofs = (size_t)((u8 *)a - (u8 *)m);
	u8 *p = (u8 *)a;
	memmove(p + new_len, p + old_len, in_use - ofs - old_len);
	// Bytes a grown record gains hold what the move left there; they start zeroed.
	if (new_len > old_len)
		memset(p + old_len, 0, (size_t)(new_len - old_len));
	m->bytes_in_use = cpu_to_le32((u32)new_in_use);
	if (new_len)
		a->length = cpu_to_le32((u32)new_len);
	return 0;
}

void ntfs_attr_record_delete_internal(MFT_RECORD *m, ATTR_RECORD *a)
{
	if (!ntfs_attr_record_is_whole(m, a))
		return;
	const u32 len = le32_to_cpu(a->length);
	const u32 in_use = le32_to_cpu(m->bytes_in_use);
	const size_t ofs = (size_t)((u8 *)a - (u8 *)m);
	memmove(a, (u8 *)a + len, in_use - ofs - len);
	m->bytes_in_use = cpu_to_le32(in_use - len);
}

errno_t ntfs_resident_attr_value_resize(MFT_RECORD *m, ATTR_RECORD *a, const u32 new_size)
{
	if (!ntfs_attr_record_is_whole(m, a) || a->non_resident)
		return EINVAL;
	const u32 vofs = le16_to_cpu(a->value_offset);
	const u32 old_size = le32_to_cpu(a->value_length);
	if (vofs < ATTR_RECORD_RESIDENT_SIZE)
		return EINVAL;
	const u64 rec_len = (u64)vofs + new_size;
	if (rec_len > le32_to_cpu(m->bytes_allocated))
		return ENOSPC;
	const errno_t err = ntfs_attr_record_resize(m, a, (u32)rec_len);
	if (err)
		return err;
	// Grown value bytes read as zero; a shrunk value leaves no old bytes in its padding.
	const u32 from = new_size > old_size ? old_size : new_size;
	memset((u8 *)a + vofs + from, 0, le32_to_cpu(a->length) - vofs - from);
	a->value_length = cpu_to_le32(new_size);
	return 0;
}

// Fills the bare resident record opened at a: header, name and instance; the value stays zero.
static void ntfs_resident_attr_record_fill(MFT_RECORD *m, ATTR_RECORD *a, const ATTR_TYPE type,
		const ntfschar *name, const u8 name_len, const u32 val_len)
{
	a->type = cpu_to_le32(type);
	a->non_resident = 0;
	a->name_length = name_len;
	a->name_offset = cpu_to_le16(ATTR_RECORD_RESIDENT_SIZE);
	a->flags = 0;
	const u16 instance = le16_to_cpu(m->next_attr_instance);
	a->instance = cpu_to_le16(instance);
	m->next_attr_instance = cpu_to_le16((u16)(instance + 1));
	a->value_length = cpu_to_le32(val_len);
	a->value_offset = cpu_to_le16((u16)(ATTR_RECORD_RESIDENT_SIZE +
			((2u * name_len + 7) & ~7u)));
	a->resident_flags = type == AT_FILENAME ? RESIDENT_ATTR_IS_INDEXED : 0;
	a->reservedR = 0;
	if (name_len)
		memcpy((u8 *)a + ATTR_RECORD_RESIDENT_SIZE, name, 2u * name_len);
}

// Bytes of a resident record with a name of name_len units and a value of val_len bytes,
// rounded up to 8; more than any record can hold when val_len is huge.
static inline u64 ntfs_resident_attr_record_size(const u8 name_len, const u32 val_len)
{
	return ((u64)ATTR_RECORD_RESIDENT_SIZE + ((2u * name_len + 7) & ~7u) + val_len + 7) &
			~(u64)7;
}

errno_t ntfs_resident_attr_record_insert_internal(MFT_RECORD *m, ATTR_RECORD *a,
		const ATTR_TYPE type, const ntfschar *name, const u8 name_len, const u32 val_len)
{
	const u64 size = ntfs_resident_attr_record_size(name_len, val_len);
	if (size > le32_to_cpu(m->bytes_allocated)) {
		if (!ntfs_attr_record_pos(m, a))
			return EINVAL;
		return ENOSPC;
	}
	const errno_t err = ntfs_attr_record_make_space(m, a, (u32)size);
	if (err)
		return err;
	ntfs_resident_attr_record_fill(m, a, type, name, name_len, val_len);
	return 0;
}

// The attrs_offset of a freshly laid-out record of vol: where an extent record's attribute
// space starts.
static inline u32 ntfs_attr_fresh_attrs_offset(const ntfs_volume *vol)
{
	return (sizeof(MFT_RECORD) + 2u * (vol->mft_record_size / NTFS_BLOCK_SIZE + 1) + 7) & ~7u;
}

// Whether the attribute list entry al is one of base_ni's in-memory list, 8-byte aligned, or
// the list's end (the insertion point after the last entry).
static bool ntfs_attr_list_pos_is_sane(const ntfs_inode *base_ni, const ATTR_LIST_ENTRY *al)
{
	const u8 *start = base_ni->attr_list;
	const u8 *p = (const u8 *)al;
	if (!start || p < start)
		return false;
	const size_t ofs = (size_t)(p - start);
	if (ofs & 7)
		return false;
	return ofs == base_ni->attr_list_size ||
			(ntfs_attr_list_entry_is_sane(start, base_ni->attr_list_size, al) &&
			le16_to_cpu(al->length) >= sizeof(ATTR_LIST_ENTRY));
}

// Puts ctx back on the base record of base_ni after the record it held went away.
static inline void ntfs_attr_ctx_to_base(ntfs_attr_search_ctx *ctx, ntfs_inode *base_ni,
		MFT_RECORD *base_m)
{
	ctx->ni = base_ni;
	ctx->m = base_m;
	ctx->a = (ATTR_RECORD *)((u8 *)base_m + le16_to_cpu(base_m->attrs_offset));
}

errno_t ntfs_resident_attr_record_insert(ntfs_inode *ni, ntfs_attr_search_ctx *ctx,
		const ATTR_TYPE type, const ntfschar *name, const u8 name_len, const void *val,
		const u32 val_len)
{
	ntfs_volume *vol = ni->vol;
	mount_t mp = vol->mp;
	const unsigned long long mft_no = (unsigned long long)ni->mft_no;
	ATTR_LIST_ENTRY *al_entry = nullptr;
	bool record_placed = false, entry_inserted = false;
	errno_t err;

	if (ni != ctx->ni)
		panic("%s(): ni != ctx->ni\n", __FUNCTION__);
	MFT_RECORD *base_m = ctx->m;
	const u32 vofs = ATTR_RECORD_RESIDENT_SIZE + ((2u * name_len + 7) & ~7u);
	const u64 arec_size = ntfs_resident_attr_record_size(name_len, val_len);
	// An attribute that not even an empty extent record could hold is refused before anything
	// moves (making room would only end with nowhere to put it).
	if (arec_size + ntfs_attr_fresh_attrs_offset(vol) + 8 > vol->mft_record_size)
		return ENOSPC;
	for (;;) {
		err = ntfs_attr_record_make_space(ctx->m, ctx->a, (u32)arec_size);
		if (!err)
			break;
		if (err != ENOSPC)
			panic("%s(): err != ENOSPC\n", __FUNCTION__);
		if (ntfs_attr_record_is_only_one(ctx->m, ctx->a))
			panic("%s(): ntfs_attr_record_is_only_one(m, a)\n", __FUNCTION__);
		if (!NInoAttrList(ni)) {
			err = ntfs_attr_list_add(ni, base_m, nullptr);
			if (err) {
				ntfs_error(mp, "Failed to add attribute list attribute to mft_no 0x%llx "
						"(error %d).", mft_no, err);
				return err;
			}
			ntfs_attr_search_ctx_reinit(ctx);
			err = ntfs_attr_lookup(type, name, name_len, 0, val, val_len, ctx);
			if (!err)
				panic("%s(): !err\n", __FUNCTION__);
			if (err != ENOENT) {
				ntfs_error(mp, "Failed to add attribute type 0x%x to mft_no 0x%llx because "
						"looking up the attribute failed (error %d).", type, mft_no,
						err);
				return err;
			}
			if (ctx->m != base_m)
				panic("%s(): m != ctx->m\n", __FUNCTION__);
			continue;
		}
		// An existing extent record is never used: the new attribute gets one of its own.
		ntfs_inode *ext_ni;
		MFT_RECORD *ext_m;
		ATTR_RECORD *ext_a;
		err = ntfs_mft_record_alloc(vol, nullptr, nullptr, ni, &ext_ni, &ext_m, &ext_a);
		if (err) {
			ntfs_error(mp, "Failed to add attribute type 0x%x to mft_no 0x%llx because "
					"allocating a new extent mft record failed (error %d).", type,
					mft_no, err);
			goto undo;
		}
		if (!ctx->base_ni) {
			ctx->base_ni = ni;
			ctx->base_m = base_m;
		}
		ctx->ni = ext_ni;
		ctx->m = ext_m;
		ctx->a = ext_a;
		err = ntfs_attr_record_make_space(ext_m, ext_a, (u32)arec_size);
		if (err)
			panic("%s(): err (ntfs_attr_record_make_space())\n", __FUNCTION__);
		break;
	}
	record_placed = true;
	ntfs_resident_attr_record_fill(ctx->m, ctx->a, type, name, name_len, val_len);
	if (val && val_len)
		memcpy((u8 *)ctx->a + vofs, val, val_len);
	if (ctx->ni != ni)
		NInoSetMrecNeedsDirtying(ctx->ni);
	if (!NInoAttrList(ni))
		return 0;
	// The list entry goes where the failed look-up left the list's insertion point.
	err = ntfs_attr_list_entry_insert(ni, base_m, ctx, &al_entry);
	entry_inserted = al_entry != nullptr;
	if (!err)
		return 0;
undo:
	ntfs_attr_list_record_insert_undo(ni, base_m, ctx, type, record_placed,
			entry_inserted ? al_entry : nullptr);
	return err;
}

errno_t ntfs_attr_record_delete(ntfs_inode *base_ni, ntfs_attr_search_ctx *ctx)
{
	ntfs_inode *ni = ctx->ni;
	ntfs_volume *vol = ni->vol;
	mount_t mp = vol->mp;
	errno_t err;

	if (!ntfs_attr_record_is_whole(ctx->m, ctx->a))
		return ntfs_attr_record_corrupt(vol);
	if (!NInoAttrList(base_ni)) {
		ntfs_attr_record_delete_internal(ctx->m, ctx->a);
		NInoSetMrecNeedsDirtying(base_ni);
		return 0;
	}
	if (le32_to_cpu(ctx->a->type) == AT_ATTRIBUTE_LIST)
		panic("%s(): a->type == AT_ATTRIBUTE_LIST\n", __FUNCTION__);
	ATTR_LIST_ENTRY *al_entry = ctx->al_entry;
	if (!al_entry)
		panic("%s(): !al_entry\n", __FUNCTION__);
	if (!ntfs_attr_list_pos_is_sane(base_ni, al_entry) ||
			(u8 *)al_entry == base_ni->attr_list + base_ni->attr_list_size) {
		ntfs_error(mp, "Mft_no 0x%llx is corrupt.  Run chkdsk.",
				(unsigned long long)base_ni->mft_no);
		NVolSetErrors(vol);
		return EIO;
	}
	const u32 al_ofs = (u32)((u8 *)al_entry - base_ni->attr_list);
	MFT_RECORD *base_m = ctx->base_m ? ctx->base_m : ctx->m;
	if (ni != base_ni && ntfs_attr_record_is_only_one(ctx->m, ctx->a)) {
		err = ntfs_extent_mft_record_free(base_ni, ni, ctx->m);
		if (err) {
			ntfs_error(mp, "Failed to free extent mft_no 0x%llx (error %d).  Unmount and "
					"run chkdsk to recover the lost inode.",
					(unsigned long long)ni->mft_no, err);
			NVolSetErrors(vol);
			NInoSetMrecNeedsDirtying(ni);
			ntfs_extent_mft_record_unmap(ni);
		}
		ntfs_attr_ctx_to_base(ctx, base_ni, base_m);
		bool needed = true;
		err = ntfs_attr_list_is_needed(base_ni, al_entry, &needed);
		if (err) {
			ntfs_warning(mp, "Failed to determine if attribute list attribute of mft_no "
					"0x%llx if still needed (error %d).  Assuming it is still needed "
					"and continuing.", (unsigned long long)base_ni->mft_no, err);
			needed = true;
		}
		if (!needed) {
			ntfs_attr_search_ctx_reinit(ctx);
			err = ntfs_attr_list_delete(base_ni, ctx);
			if (!err)
				return 0;
			ntfs_warning(mp, "Failed to delete attribute list attribute of mft_no 0x%llx "
					"(error %d).  Continuing by trying to delete the attribute list "
					"entry of the deleted attribute instead.",
					(unsigned long long)base_ni->mft_no, err);
		}
	} else {
		ntfs_attr_record_delete_internal(ctx->m, ctx->a);
		NInoSetMrecNeedsDirtying(ni);
		if (ni != base_ni) {
			ntfs_extent_mft_record_unmap(ni);
			ntfs_attr_ctx_to_base(ctx, base_ni, base_m);
		}
	}
	ntfs_attr_list_entry_delete(base_ni, (ATTR_LIST_ENTRY *)(base_ni->attr_list + al_ofs));
	ntfs_attr_search_ctx_reinit(ctx);
	err = ntfs_attr_list_sync_shrink(base_ni, al_ofs, ctx);
	if (!err)
		return 0;
	NInoSetMrecNeedsDirtying(base_ni);
	ntfs_error(mp, "Failed to delete attribute list attribute entry in base mft_no 0x%llx "
			"(error %d).  Leaving inconsistent metadata.  Unmount and run chkdsk.",
			(unsigned long long)base_ni->mft_no, err);
	NVolSetErrors(vol);
	return err;
}

// (end of attribute definitions and record editing)

// ---------------------------------------------------------------------------------------------
// Making an attribute non-resident

// The entry of base_ni's in-memory list that names the record a of the base record (the base
// record's reference and a's instance), checked against a's type and name. NULL with *err EIO
// (reported, NVolErrors) when there is none, it disagrees, or the list is damaged.
static ATTR_LIST_ENTRY *ntfs_attr_list_entry_of(ntfs_inode *base_ni, const ATTR_RECORD *a,
		errno_t *err)
{
	ntfs_volume *vol = base_ni->vol;
	const u8 *start = base_ni->attr_list;
	const u32 size = base_ni->attr_list_size;
	const leMFT_REF ref = MK_LE_MREF(base_ni->mft_no, base_ni->seq_no);
	const ATTR_TYPE type = le32_to_cpu(a->type);
	for (u32 ofs = 0; start && ofs < size; ) {
		ATTR_LIST_ENTRY *al = (ATTR_LIST_ENTRY *)(start + ofs);
		if (!ntfs_attr_list_entry_is_sane(start, size, al) ||
				le16_to_cpu(al->length) < sizeof(ATTR_LIST_ENTRY))
			break;
		ofs += le16_to_cpu(al->length);
		if (al->mft_reference != ref || al->instance != a->instance)
			continue;
		if (al->type != a->type || al->name_length != a->name_length ||
				memcmp((const u8 *)al + al->name_offset,
					(const u8 *)a + le16_to_cpu(a->name_offset),
					2u * a->name_length)) {
			ntfs_error(vol->mp, "Found corrupt attribute list attribute when looking for "
					"attribute type 0x%x in attribute list attribute of base mft "
					"record 0x%llx.  Run chkdsk.", type,
					(unsigned long long)base_ni->mft_no);
			NVolSetErrors(vol);
			*err = EIO;
			return nullptr;
		}
		return al;
	}
	ntfs_error(vol->mp, "Attribute type 0x%x not found in attribute list attribute of base mft "
			"record 0x%llx.  Run chkdsk.", type, (unsigned long long)base_ni->mft_no);
	NVolSetErrors(vol);
	*err = EIO;
	return nullptr;
}

// Whether the base record's record a is of the kind the given pass of the room-making ladder
// moves out: 0 everything but the list, $STANDARD_INFORMATION, $INDEX_ROOT and the unnamed
// $DATA; 1 $DATA; 2 $INDEX_ROOT; 3 $STANDARD_INFORMATION.
static bool ntfs_attr_moves_in_pass(const ATTR_RECORD *a, int pass)
{
	const ATTR_TYPE t = le32_to_cpu(a->type);
	switch (pass) {
	case 0:
		return t != AT_ATTRIBUTE_LIST && t != AT_STANDARD_INFORMATION && t != AT_INDEX_ROOT &&
				!(t == AT_DATA && !a->name_length);
	case 1:
		return t == AT_DATA;
	case 2:
		return t == AT_INDEX_ROOT;
	default:
		return t == AT_STANDARD_INFORMATION;
	}
}

errno_t ntfs_attr_make_non_resident(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	mount_t mp = vol->mp;
	ntfs_inode *base_ni = ntfs_attr_base_inode(ni);
	const unsigned long long base_no = (unsigned long long)base_ni->mft_no;
	ntfs_attr_search_ctx ctx;
	MFT_RECORD *m = nullptr;
	ATTR_RECORD *a;
	upl_t upl = nullptr;
	upl_page_info_t *pl = nullptr;
	u8 *kaddr = nullptr;
	ntfschar name[255];
	unsigned mp_size = 0;
	u32 al_lowest_ofs = ~0u;
	bool list_dirty = false;
	s64 data_size, new_size;
	u32 name_ofs, mp_ofs, arec_size, attr_size;
	u8 name_len;
	errno_t err, err2;

	if (NInoCompressed(ni))
		panic("%s(): NInoCompressed(ni)\n", __FUNCTION__);
	if (NInoEncrypted(ni))
		panic("%s(): NInoEncrypted(ni)\n", __FUNCTION__);
	if (NInoNonResident(ni))
		panic("%s(): NINonResident(ni)\n", __FUNCTION__);
	err = ntfs_attr_can_be_non_resident(vol, ni->type);
	if (err)
		return err;
	lck_spin_lock(&ni->size_lock);
	data_size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	new_size = (data_size + vol->cluster_size_mask) & ~(s64)vol->cluster_size_mask;
	lck_rw_lock_exclusive(&ni->rl.lock);
	if (ni->rl.elements)
		panic("%s(): ni->rl.elements\n", __FUNCTION__);
	if (new_size) {
		const s64 clusters = new_size >> vol->cluster_size_shift;
		err = ntfs_cluster_alloc(vol, 0, clusters, -1, DATA_ZONE, true, &ni->rl);
		if (err) {
			if (err != ENOSPC)
				ntfs_error(mp, "Failed to allocate cluster%s, error code %d.",
						clusters > 1 ? "s" : "", err);
			lck_rw_unlock_exclusive(&ni->rl.lock);
			return err == EINVAL ? EIO : err;
		}
		err = ntfs_page_grab(ni, 0, &upl, &pl, &kaddr, true);
		if (err) {
			upl = nullptr;
			goto free_clusters;
		}
	}
	err = ntfs_get_size_for_mapping_pairs(vol, ni->rl.elements ? ni->rl.rl : nullptr, 0, -1,
			&mp_size);
	if (err) {
		ntfs_error(mp, "Failed to get size for mapping pairs array (error %d).", err);
		goto release_page;
	}
	err = ntfs_mft_record_map(base_ni, &m);
	if (err)
		goto release_page;
	ntfs_attr_search_ctx_init(&ctx, base_ni, m);
	err = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, 0, nullptr, 0, &ctx);
	if (err) {
		if (err == ENOENT)
			err = EIO;
		goto undo;
	}
	a = ctx.a;
	// The record holding the attribute: an extent record when the base has an attribute list.
	m = ctx.m;
	if (a->non_resident)
		panic("%s(): a->non_resident\n", __FUNCTION__);
	name_len = a->name_length;
	name_ofs = NInoSparse(ni) ? ATTR_RECORD_COMPRESSED_SIZE : ATTR_RECORD_NON_RESIDENT_SIZE;
	mp_ofs = (name_ofs + 2u * name_len + 7) & ~7u;
	if ((u64)mp_ofs + mp_size > le32_to_cpu(m->bytes_allocated)) {
		err = ENOSPC;
		goto undo;
	}
	arec_size = (mp_ofs + mp_size + 7) & ~7u;
	attr_size = le32_to_cpu(a->value_length);
	if ((s64)attr_size != data_size)
		panic("%s(): attr_size != data_size\n", __FUNCTION__);
	// The name is kept aside: shrinking the record to its new size may cut where it lies.
	memcpy(name, (u8 *)a + le16_to_cpu(a->name_offset), 2u * name_len);
	if (upl && !upl_valid_page(pl, 0)) {
		memcpy(kaddr, (u8 *)a + le16_to_cpu(a->value_offset), attr_size);
		memset(kaddr + attr_size, 0, NTFS_PAGE_SIZE - attr_size);
	}
	for (;;) {
		err = ntfs_attr_record_resize(m, a, arec_size);
		if (!err)
			break;
		if (err != ENOSPC)
			panic("%s(): err != ENOSPC\n", __FUNCTION__);
		// No record could hold the non-resident form: nothing to make room for.
		if (arec_size > le32_to_cpu(m->bytes_allocated) - ntfs_attr_fresh_attrs_offset(vol) - 8)
			goto undo;
		if (!NInoAttrList(base_ni)) {
			err = ntfs_attr_list_add(base_ni, m, &ctx);
			if (err || ctx.is_error) {
				if (!err) {
					err = ctx.error;
					ctx.is_error = 0;
					ntfs_attr_ctx_to_base(&ctx, base_ni, ctx.base_m ? ctx.base_m : m);
				}
				ntfs_error(mp, "Failed to %s mft_no 0x%llx (error %d).",
						ctx.is_error ? "remap extent mft record of" :
						"add attribute list attribute to", base_no, err);
				goto undo;
			}
			m = ctx.m;
			a = ctx.a;
			if (a->non_resident)
				panic("%s(): a->non_resident\n", __FUNCTION__);
			continue;
		}
		if (ctx.ni != base_ni)
			panic("%s(): ctx.ni != base_ni\n", __FUNCTION__);
		if (ntfs_attr_record_is_only_one(m, a))
			panic("%s(): ntfs_attr_record_is_only_one(m, a)\n", __FUNCTION__);
		if (ni->type != AT_STANDARD_INFORMATION && ni->type != AT_INDEX_ROOT &&
				!(ni->type == AT_DATA && !name_len)) {
			lck_rw_lock_shared(&base_ni->attr_list_rl.lock);
			err = ntfs_attr_record_move(&ctx);
			lck_rw_unlock_shared(&base_ni->attr_list_rl.lock);
			if (err) {
				ntfs_error(mp, "Failed to move attribute type 0x%x out of base mft_no "
						"0x%llx into an extent mft record (error %d).", ni->type,
						base_no, err);
				goto undo;
			}
			m = ctx.m;
			a = ctx.a;
			continue;
		}
		// The attribute stays in the base record: other records move out until the growth
		// fits, the attribute itself when a pass reaches it.
		const u32 growth = arec_size - le32_to_cpu(a->length);
		bool retry = false;
		for (int pass = 0; pass < 4 && !retry; pass++) {
			ntfs_attr_search_ctx actx;
			ntfs_attr_search_ctx_init(&actx, base_ni, m);
			actx.is_iteration = 1;
			for (;;) {
				err = ntfs_attr_find_in_mft_record(0, nullptr, 0, nullptr, 0, &actx);
				if (err == ENOENT)
					break;
				if (err) {
					ntfs_error(mp, "Failed to iterate over attribute records in base "
							"mft record 0x%llx (error %d).", base_no, err);
					goto undo;
				}
				if (!ntfs_attr_moves_in_pass(actx.a, pass))
					continue;
				ATTR_LIST_ENTRY *al = ntfs_attr_list_entry_of(base_ni, actx.a, &err);
				if (!al)
					goto undo;
				const ATTR_TYPE moved_type = le32_to_cpu(actx.a->type);
				const u32 al_ofs = (u32)((u8 *)al - base_ni->attr_list);
				bool moved = false;
				err = ntfs_attr_record_move_for_attr_list_attribute(&actx, al, &ctx, &moved);
				if (err) {
					ntfs_error(mp, "Failed to move attribute type 0x%x out of base mft "
							"record 0x%llx and into an extent mft record (error "
							"%d).  Run chkdsk.", moved_type, base_no, err);
					NVolSetErrors(vol);
					goto undo;
				}
				list_dirty = true;
				if (al_ofs < al_lowest_ofs)
					al_lowest_ofs = al_ofs;
				if (moved) {
					// The attribute itself went: map its new record into ctx again.
					const size_t a_ofs = (size_t)((u8 *)ctx.a - (u8 *)ctx.m);
					const MFT_REF mref = MK_MREF(ctx.ni->mft_no, ctx.ni->seq_no);
					ntfs_inode *ext_ni;
					MFT_RECORD *ext_m;
					for (;;) {
						err = ntfs_extent_mft_record_map(base_ni, mref, &ext_ni,
								&ext_m);
						if (err != ENOMEM)
							break;
						(void)thread_block(THREAD_CONTINUE_NULL);
					}
					if (err) {
						ntfs_error(mp, "Failed to map extent mft record 0x%llx of "
								"base mft record 0x%llx (error %d).",
								(unsigned long long)MREF(mref), base_no, err);
						ntfs_attr_ctx_to_base(&ctx, base_ni, m);
						goto undo;
					}
					ctx.ni = ext_ni;
					ctx.m = ext_m;
					ctx.a = (ATTR_RECORD *)((u8 *)ext_m + a_ofs);
					m = ext_m;
					a = ctx.a;
					retry = true;
					break;
				}
				a = ctx.a;
				if (le32_to_cpu(m->bytes_allocated) - le32_to_cpu(m->bytes_in_use) >=
						growth) {
					retry = true;
					break;
				}
			}
		}
		if (!retry) {
			ntfs_error(mp, "Standard information attribute is missing from mft_no 0x%llx.  "
					"Run chkdsk.", base_no);
			NVolSetErrors(vol);
			err = EIO;
			goto undo;
		}
	}
	// The record is arec_size bytes now: write the non-resident form over it.
	memset((u8 *)a + ATTR_RECORD_HEADER_SIZE, 0, arec_size - ATTR_RECORD_HEADER_SIZE);
	a->non_resident = 1;
	a->name_offset = cpu_to_le16((u16)name_ofs);
	if (name_len)
		memcpy((u8 *)a + name_ofs, name, 2u * name_len);
	a->lowest_vcn = 0;
	a->highest_vcn = cpu_to_sle64((new_size >> vol->cluster_size_shift) - 1);
	a->mapping_pairs_offset = cpu_to_le16((u16)mp_ofs);
	a->compression_unit = (NInoSparse(ni) && vol->major_ver <= 1) ? 4 : 0;
	a->allocated_size = cpu_to_sle64(new_size);
	a->data_size = cpu_to_sle64(data_size);
	a->initialized_size = cpu_to_sle64(data_size);
	if (NInoSparse(ni))
		a->compressed_size = cpu_to_sle64(new_size);
	err = ntfs_mapping_pairs_build(vol, (s8 *)a + mp_ofs, arec_size - mp_ofs,
			ni->rl.elements ? ni->rl.rl : nullptr, 0, -1, nullptr);
	if (err)
		panic("%s(): err\n", __FUNCTION__);
	lck_spin_lock(&ni->size_lock);
	ni->allocated_size = new_size;
	if (NInoSparse(ni)) {
		ni->compressed_size = new_size;
		if (a->compression_unit) {
			ni->compression_block_size = 1u << (a->compression_unit +
					vol->cluster_size_shift);
			ni->compression_block_size_shift =
					(u8)(a->compression_unit + vol->cluster_size_shift);
			ni->compression_block_clusters = (u8)(1u << a->compression_unit);
		} else {
			ni->compression_block_size = 0;
			ni->compression_block_size_shift = 0;
			ni->compression_block_clusters = 0;
		}
	}
	lck_spin_unlock(&ni->size_lock);
	NInoSetNonResident(ni);
	NInoSetMrecNeedsDirtying(ctx.ni);
	if (ctx.ni != base_ni) {
		ntfs_extent_mft_record_unmap(ctx.ni);
		ntfs_attr_ctx_to_base(&ctx, base_ni, ctx.base_m ? ctx.base_m : m);
	}
	if (list_dirty) {
		ntfs_attr_search_ctx_init(&ctx, base_ni, ctx.m);
		err2 = ntfs_attr_list_sync(base_ni, 0, &ctx);
		if (err2) {
			ntfs_error(mp, "Failed to write attribute list attribute of mft_no 0x%llx "
					"(error %d).  Leaving corrupt metadata.  Run chkdsk.", base_no,
					err2);
			NVolSetErrors(vol);
		}
	}
	NInoSetMrecNeedsDirtying(base_ni);
	ntfs_mft_record_unmap(base_ni);
	lck_rw_unlock_exclusive(&ni->rl.lock);
	if (ni == base_ni && !S_ISDIR(ni->mode))
		NInoSetDirtySizes(ni);
	if (upl)
		ntfs_page_unmap(ni, upl, pl, true);
	return 0;
undo:
	if (ctx.ni != base_ni) {
		NInoSetMrecNeedsDirtying(ctx.ni);
		ntfs_extent_mft_record_unmap(ctx.ni);
		ntfs_attr_ctx_to_base(&ctx, base_ni, ctx.base_m ? ctx.base_m : m);
	}
	if (list_dirty) {
		ntfs_attr_search_ctx_init(&ctx, base_ni, ctx.m);
		err2 = ntfs_attr_list_sync(base_ni, al_lowest_ofs, &ctx);
		if (err2) {
			ntfs_error(mp, "Failed to write attribute list attribute in error code path "
					"(error %d).  Leaving corrupt metadata.  Run chkdsk.", err2);
			NVolSetErrors(vol);
		}
	}
	NInoSetMrecNeedsDirtying(base_ni);
	ntfs_mft_record_unmap(base_ni);
release_page:
	if (upl) {
		if (upl_valid_page(pl, 0))
			ntfs_page_unmap(ni, upl, pl, false);
		else
			ntfs_page_dump(ni, upl, pl);
	}
free_clusters:
	if (new_size) {
		err2 = ntfs_cluster_free_from_rl(vol, ni->rl.rl, 0, -1, nullptr);
		if (err2) {
			ntfs_error(mp, "Failed to undo cluster allocation (error %d).  Run chkdsk to "
					"recover the lost space.", err2);
			NVolSetErrors(vol);
		}
		err2 = ntfs_rl_truncate_nolock(vol, &ni->rl, 0);
		if (err2)
			panic("%s(): err2\n", __FUNCTION__);
	}
	lck_rw_unlock_exclusive(&ni->rl.lock);
	return err == EINVAL ? EIO : err;
}

// (end of making an attribute non-resident)

// ---------------------------------------------------------------------------------------------
// Moving attribute records to extent records

static const char ntfs_move_es[] = "  Leaving inconsistent metadata.  Unmount and run chkdsk.";

// Gives the moved record a its new home's next instance number and points the entry at it.
static void ntfs_attr_record_move_set_home(ntfs_inode *ni, MFT_RECORD *m, ATTR_RECORD *a,
		ATTR_LIST_ENTRY *al_entry)
{
	al_entry->mft_reference = MK_LE_MREF(ni->mft_no, le16_to_cpu(m->sequence_number));
	al_entry->instance = m->next_attr_instance;
	a->instance = m->next_attr_instance;
	m->next_attr_instance = cpu_to_le16((u16)(le16_to_cpu(m->next_attr_instance) + 1));
	NInoSetMrecNeedsDirtying(ni);
}

errno_t ntfs_attr_record_move(ntfs_attr_search_ctx *ctx)
{
	ntfs_inode *base_ni = ctx->base_ni;
	if (!base_ni || !NInoAttrList(base_ni))
		panic("%s(): !base_ni || !NInoAttrList(base_ni)\n", __FUNCTION__);
	ntfs_volume *vol = base_ni->vol;
	mount_t mp = vol->mp;
	ATTR_LIST_ENTRY *al_entry = ctx->al_entry;
	const u8 *al = base_ni->attr_list;
	const u32 al_size = base_ni->attr_list_size;
	// The entry is rewritten in place below: it must be a whole entry of the list.
	if (!al_entry || !ntfs_attr_list_entry_is_sane(al, al_size, al_entry) ||
			le16_to_cpu(al_entry->length) < sizeof(ATTR_LIST_ENTRY)) {
		ntfs_error(mp, "Attribute list attribute of mft_no 0x%llx is corrupt.  Unmount and "
				"run chkdsk.", (unsigned long long)base_ni->mft_no);
		NVolSetErrors(vol);
		return EIO;
	}
	ntfs_inode *old_ni = ctx->ni;
	MFT_RECORD *old_m = ctx->m;
	ATTR_RECORD *a = ctx->a;
	const u32 a_ofs = (u32)((u8 *)a - (u8 *)old_m);
	const u32 len = le32_to_cpu(a->length);
	u8 *buf = (u8 *)OSMalloc(len, ntfs_malloc_tag);
	if (!buf) {
		ntfs_error(mp, "Not enough memory to allocate temporary attribute buffer.");
		return ENOMEM;
	}
	memcpy(buf, a, len);
	if (ntfs_attr_record_is_only_one(old_m, a))
		panic("%s(): Is only attribute in mft record!\n", __FUNCTION__);
	ntfs_attr_record_delete_internal(old_m, a);
	NInoSetMrecNeedsDirtying(old_ni);
	if (old_ni != base_ni)
		ntfs_extent_mft_record_unmap(old_ni);

	ntfs_attr_search_ctx actx;
	ntfs_attr_search_ctx_init(&actx, base_ni, ctx->base_m);
	ntfs_inode *ni;
	MFT_RECORD *m;
	ATTR_RECORD *new_a;
	errno_t err = ntfs_attr_find_in_mft_record(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, NULL, 0, &actx);
	if (err) {
		ntfs_error(mp, "Failed to move attribute to a new mft record because looking up the "
				"attribute list attribute in the base inode failed (error %d).", err);
		goto restore;
	}
	err = ntfs_mft_record_alloc(vol, NULL, NULL, base_ni, &ni, &m, &new_a);
	if (err) {
		ntfs_error(mp, "Failed to move attribute to a new mft record because allocation of "
				"the new mft record failed (error %d).", err);
		goto restore;
	}
	ctx->ni = ni;
	ctx->m = m;
	ctx->a = new_a;
	if (ntfs_attr_record_make_space(m, new_a, len))
		panic("%s(): err (ntfs_attr_record_make_space())\n", __FUNCTION__);
	memcpy(new_a, buf, len);
	OSFree(buf, len, ntfs_malloc_tag);
	ntfs_attr_record_move_set_home(ni, m, new_a, al_entry);
	{
		const u32 e_ofs = (u32)((u8 *)al_entry - al);
		const u32 e_len = le16_to_cpu(al_entry->length);
		ATTR_RECORD *al_a = actx.a;
		if (al_a->non_resident) {
			err = ntfs_rl_write(vol, al, al_size, &base_ni->attr_list_rl, e_ofs, e_len);
			if (err) {
				ntfs_error(mp, "Failed to update on-disk attribute list attribute of "
						"mft_no 0x%llx (error %d).%s",
						(unsigned long long)base_ni->mft_no, err, ntfs_move_es);
				return err;
			}
		} else {
			const u32 vlen = le32_to_cpu(al_a->value_length);
			if ((u64)e_ofs + e_len > vlen) {
				ntfs_error(mp, "Attribute list attribute of mft_no 0x%llx is corrupt.  "
						"Unmount and run chkdsk.",
						(unsigned long long)base_ni->mft_no);
				NVolSetErrors(vol);
				return EIO;
			}
			ATTR_LIST_ENTRY *de = (ATTR_LIST_ENTRY *)((u8 *)al_a +
					le16_to_cpu(al_a->value_offset) + e_ofs);
			de->mft_reference = al_entry->mft_reference;
			de->instance = al_entry->instance;
			NInoSetMrecNeedsDirtying(base_ni);
		}
	}
	return 0;
restore:
	// Put the record back where it was.
	if (old_ni != base_ni) {
		MFT_RECORD *rm;
		errno_t err2;
		for (;;) {
			ntfs_inode *eni;
			err2 = ntfs_extent_mft_record_map_ext(base_ni, MK_MREF(old_ni->mft_no,
					old_ni->seq_no), &eni, &rm, ctx->is_mft_locked);
			if (err2 != ENOMEM)
				break;
			(void)thread_block(THREAD_CONTINUE_NULL);
		}
		if (err2) {
			ntfs_error(mp, "Failed to restore attribute in mft_no 0x%llx after allocation "
					"failure (error %d).%s", (unsigned long long)base_ni->mft_no,
					err2, ntfs_move_es);
			NVolSetErrors(vol);
			OSFree(buf, len, ntfs_malloc_tag);
			ctx->ni = base_ni;
			ctx->m = ctx->base_m;
			ctx->a = (ATTR_RECORD *)((u8 *)ctx->base_m +
					le16_to_cpu(ctx->base_m->attrs_offset));
			ctx->is_first = 1;
			return err;
		}
		old_m = rm;
		ctx->m = rm;
		a = (ATTR_RECORD *)((u8 *)rm + a_ofs);
		ctx->a = a;
	}
	if (ntfs_attr_record_make_space(old_m, a, len))
		panic("%s(): err\n", __FUNCTION__);
	memcpy(a, buf, len);
	NInoSetMrecNeedsDirtying(old_ni);
	OSFree(buf, len, ntfs_malloc_tag);
	return err;
}

errno_t ntfs_attr_record_move_for_attr_list_attribute(ntfs_attr_search_ctx *ctx,
		ATTR_LIST_ENTRY *al_entry, ntfs_attr_search_ctx *other_ctx, bool *moved)
{
	ntfs_volume *vol = ctx->ni->vol;
	ntfs_inode *ni;
	MFT_RECORD *m;
	ATTR_RECORD *new_a;
	errno_t err = ntfs_mft_record_alloc(vol, NULL, NULL, ctx->ni, &ni, &m, &new_a);
	if (err) {
		ntfs_error(vol->mp, "Failed to move attribute to a new mft record because allocation "
				"of the new mft record failed (error %d).", err);
		return err;
	}
	ATTR_RECORD *a = ctx->a;
	const u32 len = le32_to_cpu(a->length);
	if (ntfs_attr_record_make_space(m, new_a, len))
		panic("%s(): err (ntfs_attr_record_make_space())\n", __FUNCTION__);
	memcpy(new_a, a, len);
	ntfs_attr_record_delete_internal(ctx->m, a);
	ctx->is_first = 1;
	ntfs_attr_record_move_set_home(ni, m, new_a, al_entry);
	if (other_ctx && !other_ctx->is_error && other_ctx->m == ctx->m) {
		if (other_ctx->a > a)
			other_ctx->a = (ATTR_RECORD *)((u8 *)other_ctx->a - len);
		else if (other_ctx->a == a) {
			other_ctx->ni = ni;
			other_ctx->m = m;
			other_ctx->a = new_a;
			if (moved)
				*moved = true;
		}
	}
	ntfs_extent_mft_record_unmap(ni);
	return 0;
}

// (end of moving attribute records)

// ---------------------------------------------------------------------------------------------
// Extending an attribute's allocation

// A failure is logged only when the caller's data does not start inside the allocation known at
// that point: a write into the existing allocation that runs out of space fails silently.
static inline bool ntfs_attr_extend_logs(const s64 data_start, const s64 known_end)
{
	return data_start < 0 || data_start >= known_end;
}

// Whether the attribute is the unnamed $DATA of a file or an attribute of a directory named
// $I30: their first extent stays in the base record.
static bool ntfs_attr_first_extent_stays(ntfs_inode *base_ni, ntfs_inode *ni)
{
	if (S_ISDIR(base_ni->mode))
		return ni->name_len == I30_LEN && (ni->name == I30 ||
				!memcmp(ni->name, I30, I30_LEN * sizeof(ntfschar)));
	return ni->type == AT_DATA && !ni->name_len;
}

// Looks in the record actx is on for the $INDEX_ROOT of the index whose $INDEX_ALLOCATION or
// $BITMAP ni is. *root_a is that record when its root holds entries besides the end entry, else
// NULL. actx is handed back where it was. 0, ENOENT (no root there) or the search's error.
static errno_t ntfs_attr_index_root_find(ntfs_inode *ni, ntfs_attr_search_ctx *actx,
		ATTR_RECORD **root_a)
{
	ntfs_attr_search_ctx saved = *actx;
	actx->a = (ATTR_RECORD *)((u8 *)actx->m + le16_to_cpu(actx->m->attrs_offset));
	actx->is_first = 1;
	errno_t err = ntfs_attr_find_in_mft_record(AT_INDEX_ROOT, ni->name, ni->name_len, NULL, 0,
			actx);
	*root_a = NULL;
	if (!err && ntfs_attr_record_is_sane(actx->m, actx->a)) {
		ATTR_RECORD *a = actx->a;
		const u32 vofs = le16_to_cpu(a->value_offset);
		const u32 vlen = le32_to_cpu(a->value_length);
		INDEX_ROOT *ir = (INDEX_ROOT *)((u8 *)a + vofs);
		const u32 eofs = vlen >= sizeof(INDEX_ROOT) ?
				le32_to_cpu(ir->index.entries_offset) : 0;
		// A root whose first entry is the end entry holds nothing to move.
		if (!a->non_resident && vlen >= sizeof(INDEX_ROOT) &&
				offsetof(INDEX_ROOT, index) + (u64)eofs + sizeof(INDEX_ENTRY) <= vlen) {
			INDEX_ENTRY *ie = (INDEX_ENTRY *)((u8 *)&ir->index + eofs);
			if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_END))
				*root_a = a;
		}
	}
	*actx = saved;
	return err;
}

// Moves the index root found by ntfs_attr_index_root_find (root_a, in actx's record) into an
// index block through the root context of ictx's path, which takes over actx and the mapped base
// record (released when the root context is unlocked). The caller has dropped ni's runlist lock.
static errno_t ntfs_attr_index_root_move(ntfs_inode *ni, ntfs_index_context *ictx,
		ntfs_attr_search_ctx *actx, ATTR_RECORD *root_a)
{
	ntfs_index_context *root_ictx;
	errno_t err;

	if (ni->type != AT_INDEX_ALLOCATION && ni->type != AT_BITMAP)
		panic("%s(): ni->type != AT_INDEX_ALLOCATION && ni->type != AT_BITMAP\n",
				__FUNCTION__);
	if (ictx->is_locked)
		panic("%s(): ictx->is_locked\n", __FUNCTION__);
	if (ictx->is_root)
		panic("%s(): ictx->is_root\n", __FUNCTION__);
	root_ictx = ictx->up;
	while (!root_ictx->is_root) {
		if (root_ictx == ictx)
			panic("%s(): root_ictx == ictx\n", __FUNCTION__);
		root_ictx = root_ictx->up;
	}
	if (root_ictx->is_locked)
		panic("%s(): root_ictx->is_locked\n", __FUNCTION__);
	actx->a = root_a;
	actx->al_entry = NULL;
	root_ictx->actx = actx;
	root_ictx->bytes_free = le32_to_cpu(actx->m->bytes_allocated) -
			le32_to_cpu(actx->m->bytes_in_use);
	root_ictx->ir = (INDEX_ROOT *)((u8 *)root_a + le16_to_cpu(root_a->value_offset));
	const intptr_t delta = (intptr_t)((uintptr_t)&root_ictx->ir->index -
			(uintptr_t)root_ictx->index);
	root_ictx->index = &root_ictx->ir->index;
	if (delta) {
		if (root_ictx->entry)
			root_ictx->entry = (INDEX_ENTRY *)((u8 *)root_ictx->entry + delta);
		for (u32 i = 0; i < root_ictx->nr_entries; i++)
			root_ictx->entries[i] = (INDEX_ENTRY *)((u8 *)root_ictx->entries[i] + delta);
	}
	root_ictx->is_locked = 1;
	root_ictx->bmp_is_locked = ictx->bmp_is_locked;
	ntfs_index_context *moved_ictx = root_ictx;
	err = ntfs_index_move_root_to_allocation_block(moved_ictx);
	if (moved_ictx != ictx)
		moved_ictx->bmp_is_locked = 0;
	if (err) {
		ntfs_error(ni->vol->mp, "Failed to move index root to index allocation block "
				"(error %d).", err);
		if (moved_ictx->is_locked)
			ntfs_index_ctx_unlock(moved_ictx);
		return err;
	}
	if (moved_ictx->is_root)
		panic("%s(): root_ictx->is_root\n", __FUNCTION__);
	if (!moved_ictx->is_locked)
		panic("%s(): !root_ictx->is_locked\n", __FUNCTION__);
	ntfs_index_ctx_unlock(moved_ictx);
	return 0;
}

// Rollback of an extension: frees the clusters from byte aew (the allocation end the records
// describe) to the end of the runlist and cuts the runlist there. *nr_freed gets the clusters
// freed (those still allocated when freeing fails count as freed: they are lost, reported).
// False when the runlist or the search context could not be restored (reported, NVolErrors).
static bool ntfs_attr_extend_undo_clusters(ntfs_inode *ni, const s64 aew,
		ntfs_attr_search_ctx *actx, s64 *nr_freed)
{
	ntfs_volume *vol = ni->vol;
	const VCN vcn = aew >> vol->cluster_size_shift;
	errno_t err = ntfs_cluster_free(ni, vcn, -1, actx, nr_freed);
	if (err) {
		ntfs_error(vol->mp, "Failed to release allocated cluster(s) in error code path.  "
				"Run chkdsk to recover the lost cluster(s).");
		NVolSetErrors(vol);
		*nr_freed = ntfs_rl_get_nr_real_clusters(&ni->rl, vcn, -1);
	}
	err = ntfs_rl_truncate_nolock(vol, &ni->rl, vcn);
	if (err || actx->is_error) {
		ntfs_error(vol->mp, "Failed to %s in error code path.  Run chkdsk.",
				err ? "truncate attribute runlist" : "restore attribute search context");
		NVolSetErrors(vol);
		return false;
	}
	return true;
}

// The search context rewound to the base record, whatever state it is in.
static void ntfs_attr_ctx_rewind(ntfs_attr_search_ctx *actx, ntfs_inode *base_ni,
		MFT_RECORD *base_m)
{
	if (actx->is_error || !actx->base_ni) {
		const bool mft_is_locked = actx->is_mft_locked;
		ntfs_attr_search_ctx_init(actx, base_ni, base_m);
		if (mft_is_locked)
			actx->is_mft_locked = 1;
	} else
		ntfs_attr_search_ctx_reinit(actx);
}

errno_t ntfs_attr_extend_allocation(ntfs_inode *ni, s64 new_alloc_size, const s64 new_data_size,
		const s64 data_start_in, ntfs_index_context *ictx, s64 *dst_alloc_size)
{
	ntfs_volume *vol = ni->vol;
	ntfs_inode *base_ni, *new_ni = NULL;
	MFT_RECORD *base_m, *m, *new_m = NULL;
	ATTR_RECORD *a, *new_a = NULL;
	ntfs_attr_search_ctx *actx;
	ntfs_runlist runlist;
	s64 allocated_size, data_start, nr_allocated = 0, aew, nr_freed = 0;
	VCN vcn, lowest_vcn = 0, stop_vcn = 0;
	u32 restore_len = 0, mp_ofs;
	unsigned mp_size;
	bool pairs_written = false, new_extent = false, new_extent_created = false;
	bool abandoned = false;
	errno_t err, err2;

	if (ni->type == AT_ATTRIBUTE_LIST)
		panic("%s(): ni->type == AT_ATTRIBUTE_LIST\n", __FUNCTION__);
	if (new_data_size > new_alloc_size)
		panic("%s(): new_data_size > new_alloc_size\n", __FUNCTION__);
restart:
	base_ni = ntfs_attr_base_inode(ni);
	data_start = data_start_in;
	if (NInoNonResident(ni)) {
		if (data_start > 0)
			data_start &= ~(s64)vol->cluster_size_mask;
		new_alloc_size = (new_alloc_size + vol->cluster_size_mask) &
				~(s64)vol->cluster_size_mask;
	}
	err = ntfs_attr_size_bounds_check(vol, ni->type, new_alloc_size);
	if (err) {
		if (err == ERANGE) {
			ntfs_error(vol->mp, "Cannot extend allocation of mft_no 0x%llx, attribute type "
					"0x%x, because the new allocation would exceed the maximum "
					"allowed size for this attribute type.",
					(unsigned long long)base_ni->mft_no, ni->type);
			return EFBIG;
		}
		ntfs_error(vol->mp, "Cannot extend allocation of mft_no 0x%llx, attribute type 0x%x, "
				"because this attribute type is not defined on the NTFS volume.  "
				"Possible corruption!  You should run chkdsk!",
				(unsigned long long)base_ni->mft_no, ni->type);
		return EIO;
	}
	lck_rw_lock_exclusive(&ni->rl.lock);
	err = ntfs_mft_record_map(base_ni, &base_m);
	if (err)
		goto unl;
	actx = ntfs_attr_search_ctx_get(base_ni, base_m);
	if (!actx) {
		err = ENOMEM;
		goto unm;
	}
	allocated_size = ntfs_attr_allocated_size(ni);
	vcn = 0;
	if (new_alloc_size <= allocated_size) {
		new_alloc_size = allocated_size;
		if (new_data_size < 0)
			goto done;
	} else if (allocated_size)
		vcn = (allocated_size - 1) >> vol->cluster_size_shift;
	err = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, vcn, NULL, 0, actx);
	if (err) {
		if (err == ENOENT)
			err = EIO;
		goto put;
	}
	m = actx->m;
	a = actx->a;
	if (!a->non_resident) {
		if (NInoNonResident(ni))
			panic("%s(): NInoNonResident(ni)\n", __FUNCTION__);
		if (ictx)
			panic("%s(): ictx\n", __FUNCTION__);
		const u32 vofs = le16_to_cpu(a->value_offset);
		const s64 new_len = (vofs + new_alloc_size + 7) & ~(s64)7;
		const u32 free_bytes = le32_to_cpu(m->bytes_allocated) - le32_to_cpu(m->bytes_in_use);
		if (new_len < free_bytes && !ntfs_attr_record_resize(m, a, (u32)new_len)) {
			const u32 vlen = le32_to_cpu(a->value_length);
			if (new_data_size > vlen) {
				if (ni->vn && !ubc_setsize(ni->vn, new_data_size)) {
					ntfs_error(vol->mp, "Failed to set size in UBC.");
					err = ntfs_attr_record_resize(m, a, vofs +
							(u32)ntfs_attr_allocated_size(ni));
					if (err)
						panic("%s(): Failed to shrink resident attribute record "
								"(error %d)\n", __FUNCTION__, err);
					err = EIO;
					goto put;
				}
				memset((u8 *)a + vofs + vlen, 0, (size_t)(new_data_size - vlen));
				lck_spin_lock(&ni->size_lock);
				ni->data_size = ni->initialized_size = new_data_size;
				lck_spin_unlock(&ni->size_lock);
				a->value_length = cpu_to_le32((u32)new_data_size);
			}
			lck_spin_lock(&ni->size_lock);
			ni->allocated_size = le32_to_cpu(a->length) - vofs;
			new_alloc_size = ni->allocated_size;
			lck_spin_unlock(&ni->size_lock);
			goto dirty_done;
		}
		ntfs_attr_search_ctx_put(actx);
		ntfs_mft_record_unmap(base_ni);
		lck_rw_unlock_exclusive(&ni->rl.lock);
		err = ntfs_attr_make_non_resident(ni);
		if (!err)
			goto restart;
		if (err == EPERM) {
			if (new_len > (s64)vol->mft_record_size - 48) {
				ntfs_error(vol->mp, "Cannot extend allocation of mft_no 0x%llx, "
						"attribute type 0x%x, because the attribute may not be "
						"non-resident and the requested size exceeds the "
						"maximum possible resident attribute record size.",
						(unsigned long long)base_ni->mft_no, ni->type);
				return EFBIG;
			}
			// Only an unusual $AttrDef keeps a type resident that would still fit a
			// record: the record has no room for it now.
			ntfs_error(vol->mp, "Cannot extend allocation of mft_no 0x%llx, attribute "
					"type 0x%x, because the attribute may not be non-resident and "
					"its mft record has no room for it to grow.",
					(unsigned long long)base_ni->mft_no, ni->type);
			return ENOSPC;
		}
		if (err == ENOSPC)
			return err;
		ntfs_error(vol->mp, "Cannot extend allocation of mft_no 0x%llx, attribute type 0x%x, "
				"because the conversion from resident to non-resident attribute "
				"failed (error %d).", (unsigned long long)base_ni->mft_no, ni->type,
				err);
		if (err != ENOMEM) {
			NVolSetErrors(vol);
			err = EIO;
		}
		return err;
	}
	if (!NInoNonResident(ni))
		panic("%s(): !NInoNonResident(ni)\n", __FUNCTION__);
	if (new_alloc_size == allocated_size) {
		if (vcn)
			panic("%s(): vcn\n", __FUNCTION__);
		goto finish_sizes;
	}
	// The last fragment must be in memory for the new runs to join it.
	if (allocated_size) {
		const ntfs_rl_element *rl = ni->rl.rl;
		const u32 n = ni->rl.elements;
		if (!n || rl[n - 1].lcn == LCN_NOT_MAPPED || (rl[n - 1].lcn == LCN_ENOENT &&
				n > 1 && rl[n - 2].lcn == LCN_NOT_MAPPED)) {
			err = ntfs_mapping_pairs_decompress(vol, a, &ni->rl);
			if (!err && !ni->rl.elements)
				err = EIO;
			if (err) {
				if (ntfs_attr_extend_logs(data_start, allocated_size))
					ntfs_error(vol->mp, "Cannot extend allocation of mft_no 0x%llx, "
							"attribute type 0x%x, because the mapping of "
							"a runlist fragment failed (error %d).",
							(unsigned long long)base_ni->mft_no,
							ni->type, err);
				if (err != ENOMEM)
					err = EIO;
				goto put;
			}
		}
	}
	{
		LCN hint = -1;
		for (u32 i = ni->rl.elements; i-- > 0;) {
			if (ni->rl.rl[i].lcn >= 0) {
				hint = ni->rl.rl[i].lcn + ni->rl.rl[i].length;
				break;
			}
		}
		runlist = ntfs_runlist{};
		nr_allocated = (new_alloc_size - allocated_size) >> vol->cluster_size_shift;
		err = ntfs_cluster_alloc(vol, allocated_size >> vol->cluster_size_shift,
				nr_allocated, hint, DATA_ZONE, true, &runlist);
		if (err) {
			if (ntfs_attr_extend_logs(data_start, allocated_size))
				ntfs_error(vol->mp, "Cannot extend allocation of mft_no 0x%llx, "
						"attribute type 0x%x, because the allocation of "
						"clusters failed (error %d).",
						(unsigned long long)base_ni->mft_no, ni->type, err);
			if (err != ENOMEM && err != ENOSPC)
				err = EIO;
			goto put;
		}
		err = ntfs_rl_merge(&ni->rl, &runlist);
		if (err) {
			if (ntfs_attr_extend_logs(data_start, allocated_size))
				ntfs_error(vol->mp, "Cannot extend allocation of mft_no 0x%llx, "
						"attribute type 0x%x, because the runlist merge "
						"failed (error %d).",
						(unsigned long long)base_ni->mft_no, ni->type, err);
			err2 = ntfs_cluster_free_from_rl(vol, runlist.rl, allocated_size >>
					vol->cluster_size_shift, -1, NULL);
			if (err2) {
				ntfs_error(vol->mp, "Failed to release allocated cluster(s) in error "
						"code path (error %d).  Run chkdsk to recover the "
						"lost space.", err2);
				NVolSetErrors(vol);
			}
			if (runlist.rl)
				OSFree(runlist.rl, runlist.alloc, ntfs_malloc_tag);
			if (err != ENOMEM)
				err = EIO;
			goto put;
		}
	}
	aew = allocated_size;
	// From here every failure is rolled back.
	lowest_vcn = sle64_to_cpu(a->lowest_vcn);
	restore_len = le32_to_cpu(a->length);
	{
		ntfs_rl_element *rl = ntfs_rl_find_vcn_nolock(ni->rl.rl, lowest_vcn);
		if (!rl || !rl->length || rl->lcn < LCN_HOLE)
			panic("%s(): !rl || !rl->length || rl->lcn < LCN_HOLE\n", __FUNCTION__);
		err = ntfs_get_size_for_mapping_pairs(vol, rl, lowest_vcn, -1, &mp_size);
		if (err) {
			if (ntfs_attr_extend_logs(data_start, aew))
				ntfs_error(vol->mp, "Cannot extend allocation of mft_no 0x%llx, "
						"attribute type 0x%x, because determining the size "
						"for the mapping pairs failed (error %d).",
						(unsigned long long)base_ni->mft_no, ni->type, err);
			err = EIO;
			goto rollback;
		}
	}
resize:
	mp_ofs = le16_to_cpu(a->mapping_pairs_offset);
	err = ntfs_attr_record_resize(m, a, mp_ofs + mp_size);
	if (!err)
		goto write_pairs;
	if (err != ENOSPC)
		panic("%s(): err != ENOSPC\n", __FUNCTION__);
	// Rung 1: an index root that shares the record goes into an index block.
	if (ictx) {
		ATTR_RECORD *root_a;
		err = ntfs_attr_index_root_find(ni, actx, &root_a);
		if (err && err != ENOENT) {
			ntfs_error(vol->mp, "Failed to find index root attribute in mft_no 0x%llx "
					"(error %d).  Inode is corrupt.  Run chkdsk.",
					(unsigned long long)base_ni->mft_no, err);
			NVolSetErrors(vol);
		}
		if (root_a) {
			// Undo the allocation first: the move changes the record.
			err = ntfs_cluster_free(ni, allocated_size >> vol->cluster_size_shift, -1,
					actx, NULL);
			if (err) {
				ntfs_error(vol->mp, "Failed to release allocated cluster(s) (error "
						"%d).  Run chkdsk to recover the lost cluster(s).", err);
				NVolSetErrors(vol);
			}
			err = ntfs_rl_truncate_nolock(vol, &ni->rl, allocated_size >>
					vol->cluster_size_shift);
			if (err || actx->is_error) {
				if (!err)
					err = actx->error;
				ntfs_error(vol->mp, "Failed to %s (error %d).  Run chkdsk.",
						actx->is_error ? "restore attribute search context" :
						"truncate attribute runlist", err);
				NVolSetErrors(vol);
				goto put;
			}
			lck_rw_unlock_exclusive(&ni->rl.lock);
			err = ntfs_attr_index_root_move(ni, ictx, actx, root_a);
			if (err)
				return err;
			ictx = NULL;
			goto restart;
		}
		ictx = NULL;
	}
	// Rung 2: an attribute list lets records move out.
	if (!NInoAttrList(base_ni)) {
		err = ntfs_attr_list_add(base_ni, base_m, actx);
		if (err) {
			ntfs_error(vol->mp, "Failed to %s mft_no 0x%llx (error %d).",
					actx->is_error ? "remap extent mft record of" :
					"add attribute list attribute to",
					(unsigned long long)base_ni->mft_no, err);
			goto rollback;
		}
		m = actx->m;
		a = actx->a;
		goto resize;
	}
	if (actx->ni != base_ni || !ntfs_attr_first_extent_stays(base_ni, ni) || lowest_vcn) {
		u32 grow;
		if (actx->ni == base_ni) {
			// Rung 4 for records that may leave the base record.
			goto move;
		}
		// Rung 3: the extent lies in an extent record.
		if (!ntfs_attr_record_is_only_one(m, a))
			goto move;
		grow = (le32_to_cpu(m->bytes_allocated) - le32_to_cpu(m->bytes_in_use)) & ~7u;
		if (!grow) {
			stop_vcn = sle64_to_cpu(a->highest_vcn) + 1;
			goto next_extent;
		}
		err = ntfs_attr_record_resize(m, a, le32_to_cpu(a->length) + grow);
		if (err)
			panic("%s(): err\n", __FUNCTION__);
		goto write_pairs;
	}
	{
		// Rung 4: the first extent of a file's $DATA or a directory's $I30 attribute stays
		// in the base record while room for the attribute list to grow is left there.
		const u32 free_bytes = (le32_to_cpu(m->bytes_allocated) -
				le32_to_cpu(m->bytes_in_use)) & ~7u;
		const u32 l = le16_to_cpu(actx->al_entry->length);
		u32 grow;
		if (!*((u8 *)a + mp_ofs)) {
			if (free_bytes < l + 24)
				goto move;
			grow = free_bytes < 4 * l + 24 ? 24 : free_bytes - 4 * l;
		} else {
			if (free_bytes < 4 * l + 24) {
				stop_vcn = sle64_to_cpu(a->highest_vcn) + 1;
				goto next_extent;
			}
			grow = free_bytes - 4 * l;
		}
		err = ntfs_attr_record_resize(m, a, le32_to_cpu(a->length) + grow);
		if (err)
			panic("%s(): err\n", __FUNCTION__);
		goto write_pairs;
	}
move:
	{
		const u64 old_mft_no = actx->ni->mft_no;
		lck_rw_lock_shared(&base_ni->attr_list_rl.lock);
		err = ntfs_attr_record_move(actx);
		lck_rw_unlock_shared(&base_ni->attr_list_rl.lock);
		if (err) {
			if (ntfs_attr_extend_logs(data_start, aew))
				ntfs_error(vol->mp, "Failed to move attribute extent from mft record "
						"0x%llx to an extent mft record (error %d).",
						(unsigned long long)old_mft_no, err);
			goto rollback;
		}
		m = actx->m;
		a = actx->a;
		goto resize;
	}
write_pairs:
	mp_ofs = le16_to_cpu(a->mapping_pairs_offset);
	err = ntfs_mapping_pairs_build(vol, (s8 *)a + mp_ofs, le32_to_cpu(a->length) - mp_ofs,
			ni->rl.rl, lowest_vcn, -1, &stop_vcn);
	if (err && err != ENOSPC) {
		if (ntfs_attr_extend_logs(data_start, aew))
			ntfs_error(vol->mp, "Cannot extend allocation of mft_no 0x%llx, attribute "
					"type 0x%x, because building the mapping pairs array failed "
					"(error %d).", (unsigned long long)base_ni->mft_no, ni->type,
					err);
		if (new_extent)
			a->highest_vcn = cpu_to_sle64(lowest_vcn - 1);
		err = EIO;
		goto rollback;
	}
	a->highest_vcn = cpu_to_sle64(stop_vcn - 1);
	aew = stop_vcn << vol->cluster_size_shift;
	pairs_written = true;
	if (!err)
		goto finish;
	// What did not fit continues in a new extent record.
	restore_len = le32_to_cpu(a->length);
	NInoSetMrecNeedsDirtying(actx->ni);
next_extent:
	{
		ntfs_rl_element *rl = ntfs_rl_find_vcn_nolock(ni->rl.rl, stop_vcn);
		err = rl ? ntfs_get_size_for_mapping_pairs(vol, rl, stop_vcn, -1, &mp_size) : EIO;
		if (err) {
			if (ntfs_attr_extend_logs(data_start, aew))
				ntfs_error(vol->mp, "Cannot complete extension of allocation of mft_no "
						"0x%llx, attribute type 0x%x, because determining "
						"the size for the mapping pairs failed (error %d).",
						(unsigned long long)base_ni->mft_no, ni->type, err);
			err = EIO;
			goto rollback;
		}
	}
	{
		ATTR_LIST_ENTRY *al_entry = actx->al_entry;
		if (actx->ni != base_ni) {
			NInoSetMrecNeedsDirtying(actx->ni);
			ntfs_extent_mft_record_unmap(actx->ni);
			actx->ni = base_ni;
			actx->m = base_m;
			actx->a = (ATTR_RECORD *)((u8 *)base_m + le16_to_cpu(base_m->attrs_offset));
		}
		err = ntfs_mft_record_alloc(vol, NULL, NULL, base_ni, &new_ni, &new_m, &new_a);
		if (err) {
			if (ntfs_attr_extend_logs(data_start, aew))
				ntfs_error(vol->mp, "Cannot extend allocation of mft_no 0x%llx, "
						"attribute type 0x%x, because allocating a new "
						"extent mft record failed (error %d),",
						(unsigned long long)base_ni->mft_no, ni->type, err);
			goto rollback;
		}
		new_extent_created = true;
		const u32 name_size = (2 * ni->name_len + 7) & ~7u;
		const u32 new_mp_ofs = ATTR_RECORD_NON_RESIDENT_SIZE + name_size;
		u32 rec_size = new_mp_ofs + mp_size;
		err = ntfs_attr_record_make_space(new_m, new_a, rec_size);
		if (err) {
			rec_size = (le32_to_cpu(new_m->bytes_allocated) -
					le32_to_cpu(new_m->bytes_in_use)) & ~7u;
			if (rec_size < new_mp_ofs)
				panic("%s(): size < mp_ofs\n", __FUNCTION__);
			err = ntfs_attr_record_make_space(new_m, new_a, rec_size);
			if (err)
				panic("%s(): err\n", __FUNCTION__);
		}
		// The list entry of the new extent goes right after the current one.
		const u32 entry_len = ntfs_attr_list_entry_size(ni->name_len);
		const u32 al_ofs = (u32)((u8 *)al_entry - base_ni->attr_list) +
				le16_to_cpu(al_entry->length);
		const u32 new_al_size = base_ni->attr_list_size + entry_len;
		if (al_ofs > base_ni->attr_list_size) {
			ntfs_error(vol->mp, "Cannot complete extension of allocation of mft_no 0x%llx, "
					"attribute type 0x%x, because the inode is corrupt.  Run "
					"chkdsk.", (unsigned long long)base_ni->mft_no, ni->type);
			NVolSetErrors(vol);
			err = EIO;
			goto rollback_unlisted;
		}
		err = ntfs_attr_size_bounds_check(vol, AT_ATTRIBUTE_LIST, new_al_size);
		if (err) {
			if (err == ERANGE) {
				if (ntfs_attr_extend_logs(data_start, aew))
					ntfs_error(vol->mp, "Cannot complete extension of allocation "
							"of mft_no 0x%llx, attribute type 0x%x, "
							"because the attribute list attribute would "
							"become to large.  You need to defragment your "
							"volume and then try again.",
							(unsigned long long)base_ni->mft_no,
							ni->type);
				err = ENOSPC;
			} else {
				ntfs_error(vol->mp, "Cannot complete extension of allocation of mft_no "
						"0x%llx, attribute type 0x%x, because the "
						"attribute list attribute is unknown on the volume.  "
						"The volume is corrupt.  Run chkdsk.",
						(unsigned long long)base_ni->mft_no, ni->type);
				NVolSetErrors(vol);
				err = EIO;
			}
			goto rollback_unlisted;
		}
		if (new_al_size > base_ni->attr_list_alloc) {
			const u32 new_alloc = (new_al_size + NTFS_RL_ALLOC_BLOCK - 1) &
					~(NTFS_RL_ALLOC_BLOCK - 1);
			u8 *al = (u8 *)OSMalloc(new_alloc, ntfs_malloc_tag);
			if (!al) {
				if (ntfs_attr_extend_logs(data_start, aew))
					ntfs_error(vol->mp, "Cannot complete extension of allocation "
							"of mft_no 0x%llx, attribute type 0x%x, "
							"because there is not enough memory to extend "
							"the attribute list attribute.",
							(unsigned long long)base_ni->mft_no,
							ni->type);
				err = ENOMEM;
				goto rollback_unlisted;
			}
			memcpy(al, base_ni->attr_list, base_ni->attr_list_size);
			OSFree(base_ni->attr_list, base_ni->attr_list_alloc, ntfs_malloc_tag);
			base_ni->attr_list = al;
			base_ni->attr_list_alloc = new_alloc;
		}
		u8 *al_pos = base_ni->attr_list + al_ofs;
		memmove(al_pos + entry_len, al_pos, base_ni->attr_list_size - al_ofs);
		base_ni->attr_list_size = new_al_size;
		// The new record and its entry.
		ATTR_RECORD *na = new_a;
		na->type = cpu_to_le32(ni->type);
		na->non_resident = 1;
		na->name_length = (u8)ni->name_len;
		na->name_offset = cpu_to_le16(ATTR_RECORD_NON_RESIDENT_SIZE);
		if (ni->name_len)
			memcpy((u8 *)na + ATTR_RECORD_NON_RESIDENT_SIZE, ni->name,
					2 * ni->name_len);
		na->instance = new_m->next_attr_instance;
		new_m->next_attr_instance = cpu_to_le16((u16)(le16_to_cpu(
				new_m->next_attr_instance) + 1));
		na->lowest_vcn = cpu_to_sle64(stop_vcn);
		na->highest_vcn = cpu_to_sle64(stop_vcn - 1);
		na->mapping_pairs_offset = cpu_to_le16((u16)new_mp_ofs);
		ATTR_LIST_ENTRY *ne = (ATTR_LIST_ENTRY *)al_pos;
		memset(ne, 0, entry_len);
		ne->type = cpu_to_le32(ni->type);
		ne->length = cpu_to_le16((u16)entry_len);
		ne->name_length = (u8)ni->name_len;
		ne->name_offset = (u8)offsetof(ATTR_LIST_ENTRY, name);
		ne->lowest_vcn = cpu_to_sle64(stop_vcn);
		ne->mft_reference = cpu_to_le64(MK_MREF(new_ni->mft_no,
				le16_to_cpu(new_m->sequence_number)));
		ne->instance = na->instance;
		if (ni->name_len)
			memcpy((u8 *)ne + offsetof(ATTR_LIST_ENTRY, name), ni->name,
					2 * ni->name_len);
		NInoSetMrecNeedsDirtying(new_ni);
		actx->ni = new_ni;
		actx->m = new_m;
		actx->a = na;
		actx->al_entry = ne;
		actx->base_ni = base_ni;
		actx->base_m = base_m;
		new_extent = true;
		lowest_vcn = stop_vcn;
		restore_len = le32_to_cpu(na->length);
		err = ntfs_attr_list_sync_extend(base_ni, base_m, al_ofs, actx);
		if (err) {
			ntfs_error(vol->mp, "Failed to %s mft_no 0x%llx (error %d).",
					actx->is_error ? "remap extent mft record of" :
					"extend and sync attribute list attribute to",
					(unsigned long long)base_ni->mft_no, err);
			goto rollback;
		}
		m = actx->m;
		a = actx->a;
		goto write_pairs;
	}
finish:
	if (lowest_vcn) {
		NInoSetMrecNeedsDirtying(actx->ni);
		ntfs_attr_search_ctx_reinit(actx);
		err = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, 0, NULL, 0, actx);
		if (err) {
			ntfs_error(vol->mp, "Cannot complete extension of allocation of mft_no 0x%llx, "
					"attribute type 0x%x, because lookup of first attribute "
					"extent failed (error %d).", (unsigned long long)base_ni->mft_no,
					ni->type, err);
			if (err == ENOENT)
				err = EIO;
			goto rollback_sizes;
		}
		a = actx->a;
	}
	lck_spin_lock(&ni->size_lock);
	ni->allocated_size = new_alloc_size;
	a->allocated_size = cpu_to_sle64(new_alloc_size);
	if (NInoSparse(ni) || (NInoCompressed(ni) && ni->type != AT_INDEX_ALLOCATION)) {
		ni->compressed_size += nr_allocated << vol->cluster_size_shift;
		a->compressed_size = cpu_to_sle64(ni->compressed_size);
	}
	lck_spin_unlock(&ni->size_lock);
	if (ntfs_attr_is_i30(ni) && base_ni != ni) {
		lck_spin_lock(&base_ni->size_lock);
		base_ni->allocated_size = new_alloc_size;
		lck_spin_unlock(&base_ni->size_lock);
	}
finish_sizes:
	a = actx->a;
	if (new_data_size > sle64_to_cpu(a->data_size)) {
		if (ni->vn && !ubc_setsize(ni->vn, new_data_size)) {
			ntfs_error(vol->mp, "Failed to set size in UBC.");
			err = EIO;
		}
		lck_spin_lock(&ni->size_lock);
		ni->data_size = new_data_size;
		lck_spin_unlock(&ni->size_lock);
		a->data_size = cpu_to_sle64(new_data_size);
		if (ntfs_attr_is_i30(ni) && base_ni != ni) {
			lck_spin_lock(&base_ni->size_lock);
			base_ni->data_size = new_data_size;
			lck_spin_unlock(&base_ni->size_lock);
		}
	}
dirty_done:
	NInoSetMrecNeedsDirtying(actx->ni);
	if (ni == base_ni && !S_ISDIR(ni->mode))
		NInoSetDirtySizes(ni);
done:
	ntfs_attr_search_ctx_put(actx);
	ntfs_mft_record_unmap(base_ni);
	lck_rw_unlock_exclusive(&ni->rl.lock);
	if (dst_alloc_size)
		*dst_alloc_size = new_alloc_size;
	return err;
put:
	ntfs_attr_search_ctx_put(actx);
unm:
	ntfs_mft_record_unmap(base_ni);
unl:
	lck_rw_unlock_exclusive(&ni->rl.lock);
	return err;
rollback_unlisted:
	// The new extent record holds an opened but unlisted attribute record: free it whole.
	ntfs_attr_extend_undo_clusters(ni, aew, actx, &nr_freed);
	ntfs_extent_mft_record_free(base_ni, new_ni, new_m);
	goto rollback_sizes;
rollback:
	if (pairs_written || new_extent) {
		ntfs_attr_ctx_rewind(actx, base_ni, base_m);
		err2 = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, lowest_vcn, NULL, 0, actx);
		if (err2) {
			ntfs_error(vol->mp, "Failed to find current attribute extent in error code "
					"path.  Leaving inconsistent metadata.  Run chkdsk.");
			NVolSetErrors(vol);
			abandoned = true;
			goto rollback_release;
		}
		a = actx->a;
		m = actx->m;
		if (!new_extent)
			a->highest_vcn = cpu_to_sle64((aew >> vol->cluster_size_shift) - 1);
	}
	if (!ntfs_attr_extend_undo_clusters(ni, aew, actx, &nr_freed))
		goto rollback_sizes;
	if (!new_extent && pairs_written) {
		if (ntfs_attr_record_resize(m, a, restore_len)) {
			ntfs_error(vol->mp, "Failed to restore attribute record in error code path.  "
					"Run chkdsk.");
			NVolSetErrors(vol);
		} else {
			mp_ofs = le16_to_cpu(a->mapping_pairs_offset);
			if (ntfs_mapping_pairs_build(vol, (s8 *)a + mp_ofs, le32_to_cpu(a->length) -
					mp_ofs, ni->rl.rl, lowest_vcn, -1, NULL)) {
				ntfs_error(vol->mp, "Failed to restore mapping pairs array in error "
						"code path.  Run chkdsk.");
				NVolSetErrors(vol);
			}
			if (actx->ni != base_ni)
				NInoSetMrecNeedsDirtying(actx->ni);
		}
	} else if (new_extent && sle64_to_cpu(a->highest_vcn) == lowest_vcn - 1) {
		ATTR_LIST_ENTRY *al_entry = actx->al_entry;
		const u32 al_ofs = (u32)((u8 *)al_entry - base_ni->attr_list);
		if (ntfs_attr_record_is_only_one(m, a)) {
			ntfs_inode *eni = actx->ni;
			ntfs_attr_search_ctx_init(actx, base_ni, base_m);
			ntfs_extent_mft_record_free(base_ni, eni, m);
		} else {
			ntfs_attr_record_delete_internal(m, a);
			NInoSetMrecNeedsDirtying(actx->ni);
		}
		ntfs_attr_list_entry_delete(base_ni, al_entry);
		ntfs_attr_ctx_rewind(actx, base_ni, base_m);
		if (ntfs_attr_list_sync_shrink(base_ni, al_ofs, actx)) {
			ntfs_error(vol->mp, "Failed to restore attribute list attribute in base inode "
					"0x%llx.  Leaving inconsistent metadata.  Run chkdsk.",
					(unsigned long long)base_ni->mft_no);
			NVolSetErrors(vol);
		}
	}
rollback_sizes:
	if (aew != ntfs_attr_allocated_size(ni)) {
		ntfs_attr_ctx_rewind(actx, base_ni, base_m);
		err2 = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, 0, NULL, 0, actx);
		if (err2) {
			ntfs_error(vol->mp, "Failed to find first attribute extent in error code path.  "
					"Leaving inconsistent metadata.  Run chkdsk.");
			NVolSetErrors(vol);
			abandoned = true;
			goto rollback_release;
		}
		a = actx->a;
		lck_spin_lock(&ni->size_lock);
		ni->allocated_size = aew;
		a->allocated_size = cpu_to_sle64(aew);
		if (NInoSparse(ni) || (NInoCompressed(ni) && ni->type != AT_INDEX_ALLOCATION)) {
			ni->compressed_size += (nr_allocated - nr_freed) << vol->cluster_size_shift;
			a->compressed_size = cpu_to_sle64(ni->compressed_size);
		}
		lck_spin_unlock(&ni->size_lock);
		if (ntfs_attr_is_i30(ni) && base_ni != ni) {
			lck_spin_lock(&base_ni->size_lock);
			base_ni->allocated_size = aew;
			lck_spin_unlock(&base_ni->size_lock);
		}
		if (actx->ni != base_ni)
			NInoSetMrecNeedsDirtying(actx->ni);
		if (ni == base_ni && !S_ISDIR(ni->mode))
			NInoSetDirtySizes(ni);
	}
rollback_release:
	ntfs_attr_search_ctx_put(actx);
	NInoSetMrecNeedsDirtying(base_ni);
	ntfs_mft_record_unmap(base_ni);
	lck_rw_unlock_exclusive(&ni->rl.lock);
	if (new_extent_created && !abandoned) {
		lck_spin_lock(&ni->size_lock);
		const s64 data_size = ni->data_size;
		lck_spin_unlock(&ni->size_lock);
		err2 = ntfs_attr_resize(ni, data_size, ictx);
		if (err2) {
			ntfs_error(vol->mp, "Failed to undo partial allocation in inode 0x%llx in "
					"error code path.", (unsigned long long)base_ni->mft_no);
			NVolSetErrors(vol);
		}
	}
	return err;
}

// (end of extending an attribute's allocation)

// ---------------------------------------------------------------------------------------------
// Resizing

// The cache size of ni's vnode; a vnode without a cache (or no vnode) takes any size.
static inline bool ntfs_attr_ubc_setsize(ntfs_inode *ni, s64 size)
{
	return !ni->vn || ubc_setsize(ni->vn, size);
}

static inline int ntfs_sign(s64 v) { return v < 0 ? -1 : v > 0; }

// Deletes the extents of ni after the kept one, following base_ni's attribute list from the entry
// al on for as long as the extents met end before old_end_vcn, and brings the list in step
// (deleted, or written back). actx is rewound to the base record (base_m) and the caller's. EIO
// for damage met on the way (reported), or the error of the list routines.
static errno_t ntfs_attr_resize_delete_extents(ntfs_inode *base_ni, ntfs_inode *ni,
		MFT_RECORD *base_m, ntfs_attr_search_ctx *actx, ATTR_LIST_ENTRY *al, VCN next_vcn,
		const VCN old_end_vcn)
{
	ntfs_volume *vol = ni->vol;
	u8 *al_start = base_ni->attr_list;
	const u32 al_size = base_ni->attr_list_size;
	ATTR_LIST_ENTRY *first = al;
	errno_t err = 0;

	while (next_vcn < old_end_vcn) {
		ntfs_inode *eni;
		MFT_RECORD *em;
		if ((u8 *)al < al_start || (u8 *)al >= al_start + al_size ||
				!ntfs_attr_list_entry_is_sane(al_start, al_size, al)) {
			ntfs_error(vol->mp, "Attribute list attribute is corrupt in mft_no 0x%llx.  "
					"Run chkdsk.", (unsigned long long)base_ni->mft_no);
			err = EIO;
			break;
		}
		const MFT_REF mref = le64_to_cpu(al->mft_reference);
		if (MREF(mref) == base_ni->mft_no) {
			if (MSEQNO(mref) != base_ni->seq_no) {
				ntfs_error(vol->mp, "Found stale mft reference in attribute list "
						"attribute of mft_no 0x%llx.  Inode is corrupt.  Run "
						"chkdsk.", (unsigned long long)base_ni->mft_no);
				err = EIO;
				break;
			}
			eni = base_ni;
			em = base_m;
		} else {
			err = ntfs_extent_mft_record_map(base_ni, mref, &eni, &em);
			if (err) {
				ntfs_error(vol->mp, "Failed to map extent mft record 0x%llx of mft_no "
						"0x%llx.  Inode is corrupt.  Run chkdsk.",
						(unsigned long long)MREF(mref),
						(unsigned long long)base_ni->mft_no);
				err = EIO;
				break;
			}
		}
		// The record of the entry, found by its instance; every step checked against the
		// record's bytes in use.
		ATTR_RECORD *a = (ATTR_RECORD *)((u8 *)em + le16_to_cpu(em->attrs_offset));
		bool found = false;
		for (;;) {
			if (!ntfs_attr_record_is_sane(em, a) || a->type == AT_END || !a->length)
				break;
			if (a->instance == al->instance) {
				found = true;
				break;
			}
			a = (ATTR_RECORD *)((u8 *)a + le32_to_cpu(a->length));
		}
		if (found && (le32_to_cpu(a->type) != ni->type || !a->non_resident ||
				!ntfs_are_names_equal((ntfschar *)((u8 *)a +
				le16_to_cpu(a->name_offset)), a->name_length, ni->name, ni->name_len,
				NVolCaseSensitive(vol), vol->upcase, vol->upcase_len) ||
				al->type != a->type))
			found = false;
		if (!found) {
			ntfs_error(vol->mp, "Mft record 0x%llx of mft_no 0x%llx is corrupt.  Unmount "
					"and run chkdsk.", (unsigned long long)MREF(mref),
					(unsigned long long)base_ni->mft_no);
			if (eni != base_ni)
				ntfs_extent_mft_record_unmap(eni);
			err = EIO;
			break;
		}
		next_vcn = sle64_to_cpu(a->highest_vcn) + 1;
		if (eni != base_ni && ntfs_attr_record_is_only_one(em, a)) {
			err = ntfs_extent_mft_record_free(base_ni, eni, em);
			if (err) {
				ntfs_error(vol->mp, "Failed to free extent mft_no 0x%llx (error %d).  "
						"Unmount and run chkdsk to recover the lost inode.",
						(unsigned long long)MREF(mref), err);
				NVolSetErrors(vol);
				err = 0;
			}
		} else {
			ntfs_attr_record_delete_internal(em, a);
			NInoSetMrecNeedsDirtying(eni);
			if (eni != base_ni)
				ntfs_extent_mft_record_unmap(eni);
		}
		al = (ATTR_LIST_ENTRY *)((u8 *)al + le16_to_cpu(al->length));
		// An extent that does not advance would loop for ever.
		if (next_vcn <= 0)
			break;
	}
	if (first == al)
		return err;
	const u32 start_ofs = (u32)((u8 *)first - al_start);
	ntfs_attr_list_entries_delete(base_ni, first, al);
	ntfs_attr_ctx_rewind(actx, base_ni, base_m);
	if (err) {
		// What was removed before the damage is recorded all the same.
		(void)ntfs_attr_list_sync_shrink(base_ni, start_ofs, actx);
		return err;
	}
	bool needed = true;
	err = ntfs_attr_list_is_needed(base_ni, NULL, &needed);
	if (err)
		return err;
	if (!needed)
		return ntfs_attr_list_delete(base_ni, actx);
	return ntfs_attr_list_sync_shrink(base_ni, start_ofs, actx);
}

errno_t ntfs_attr_resize(ntfs_inode *ni, s64 new_size, ntfs_index_context *ictx)
{
	ntfs_volume *vol = ni->vol;
	ntfs_inode *base_ni;
	MFT_RECORD *base_m, *m;
	ATTR_RECORD *a;
	ntfs_attr_search_ctx *actx = NULL;
	s64 old_size, attr_len, new_alloc_size, alloc_size, compressed_size, nr_freed = 0;
	int size_change = 0, alloc_change = 0;
	bool need_ubc_setsize = true, committed = false;
	const char *suffix = "  Leaving inconsistent metadata.  Unmount and run chkdsk.";
	errno_t err;

	if (!NInoAttr(ni) && S_ISDIR(ni->mode))
		panic("%s(): Called for directory inode.\n", __FUNCTION__);
	if (new_size < 0)
		panic("%s(): new_size < 0\n", __FUNCTION__);
	base_ni = ntfs_attr_base_inode(ni);
	if (ni->vn)
		old_size = ubc_getsize(ni->vn);
	else {
		lck_spin_lock(&ni->size_lock);
		old_size = ni->data_size;
		lck_spin_unlock(&ni->size_lock);
	}
	if (new_size < old_size) {
		if (!ntfs_attr_ubc_setsize(ni, new_size)) {
			ntfs_error(vol->mp, "Failed to shrink size in UBC.");
			return EIO;
		}
		need_ubc_setsize = false;
	}
retry:
	lck_rw_lock_exclusive(&ni->rl.lock);
	err = ntfs_mft_record_map(base_ni, &base_m);
	if (err) {
		ntfs_error(vol->mp, "Failed to map mft record for mft_no 0x%llx (error %d).",
				(unsigned long long)base_ni->mft_no, err);
		lck_rw_unlock_exclusive(&ni->rl.lock);
		goto err;
	}
	actx = ntfs_attr_search_ctx_get(base_ni, base_m);
	if (!actx) {
		ntfs_error(vol->mp, "Failed to allocate a search context (not enough memory).");
		err = ENOMEM;
		goto unm_err;
	}
	err = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, 0, NULL, 0, actx);
	if (err) {
		if (err == ENOENT) {
			ntfs_error(vol->mp, "Open attribute is missing from mft record.  Inode 0x%llx "
					"is corrupt.  Run chkdsk.", (unsigned long long)base_ni->mft_no);
			err = EIO;
		} else
			ntfs_error(vol->mp, "Failed to lookup attribute (error %d).", err);
		goto put_err;
	}
	m = actx->m;
	a = actx->a;
	attr_len = a->non_resident ? sle64_to_cpu(a->data_size) : le32_to_cpu(a->value_length);
	if (attr_len != old_size)
		old_size = attr_len;
	if (a->non_resident)
		new_alloc_size = (new_size + vol->cluster_size_mask) & ~(s64)vol->cluster_size_mask;
	else
		new_alloc_size = (new_size + 7) & ~(s64)7;
	lck_spin_lock(&ni->size_lock);
	alloc_size = ni->allocated_size;
	compressed_size = ni->compressed_size;
	lck_spin_unlock(&ni->size_lock);
	size_change = ntfs_sign(new_size - old_size);
	alloc_change = ntfs_sign(new_alloc_size - alloc_size);
	if (size_change < 0 && need_ubc_setsize) {
		if (!ntfs_attr_ubc_setsize(ni, new_size)) {
			ntfs_error(vol->mp, "Failed to shrink size in UBC.");
			err = EIO;
			goto put_err;
		}
		need_ubc_setsize = false;
	}
	if (!size_change && !alloc_change)
		goto unm_done;
	if (size_change) {
		err = ntfs_attr_size_bounds_check(vol, ni->type, new_size);
		if (err) {
			if (err == ERANGE) {
				ntfs_error(vol->mp, "Resize would cause the mft_no 0x%llx to %simum size "
						"for its attribute type (0x%x).  Aborting resize.",
						(unsigned long long)base_ni->mft_no,
						size_change > 0 ? "exceed the max" : "go under the min",
						ni->type);
				err = EFBIG;
			} else {
				ntfs_error(vol->mp, "Mft_no 0x%llx has unknown attribute type 0x%x.  "
						"Aborting resize.", (unsigned long long)base_ni->mft_no,
						ni->type);
				err = EIO;
			}
			goto put_err;
		}
	}
	if ((NInoCompressed(ni) || NInoEncrypted(ni)) && ni->type != AT_INDEX_ALLOCATION) {
		ntfs_warning(vol->mp, "Changes in inode size are not supported yet for %s "
				"attributes, ignoring.", NInoCompressed(ni) ? "compressed" :
				"encrypted");
		err = ENOTSUP;
		goto put_err;
	}
	if (!a->non_resident) {
		if (NInoNonResident(ni))
			panic("%s(): NInoNonResident(ni)\n", __FUNCTION__);
		if (new_size < vol->mft_record_size &&
				!ntfs_resident_attr_value_resize(m, a, (u32)new_size)) {
			NInoSetMrecNeedsDirtying(actx->ni);
			lck_spin_lock(&ni->size_lock);
			ni->allocated_size = le32_to_cpu(a->length) - le16_to_cpu(a->value_offset);
			ni->data_size = le32_to_cpu(a->value_length);
			ni->initialized_size = new_size;
			lck_spin_unlock(&ni->size_lock);
			goto unm_done;
		}
		if (size_change < 0)
			panic("%s(): size_change < 0\n", __FUNCTION__);
		if (ictx) {
			ATTR_RECORD *root_a;
			if (ni->type != AT_BITMAP)
				panic("%s(): ni->type != AT_BITMAP\n", __FUNCTION__);
			err = ntfs_attr_index_root_find(ni, actx, &root_a);
			if (root_a) {
				lck_rw_unlock_exclusive(&ni->rl.lock);
				err = ntfs_attr_index_root_move(ni, ictx, actx, root_a);
				actx = NULL;
				if (err)
					goto err;
				ictx = NULL;
				goto retry;
			}
			if (err && err != ENOENT) {
				ntfs_error(vol->mp, "Failed to find index root attribute in mft_no "
						"0x%llx (error %d).  Inode is corrupt.  Run chkdsk.",
						(unsigned long long)base_ni->mft_no, err);
				NVolSetErrors(vol);
			}
			ictx = NULL;
		}
		ntfs_attr_search_ctx_put(actx);
		actx = NULL;
		ntfs_mft_record_unmap(base_ni);
		lck_rw_unlock_exclusive(&ni->rl.lock);
		err = ntfs_attr_make_non_resident(ni);
		if (!err)
			goto retry;
		if (err == EPERM) {
			if (((le16_to_cpu(a->value_offset) + new_size + 7) & ~(s64)7) >
					(s64)vol->mft_record_size - 48) {
				ntfs_error(vol->mp, "Cannot truncate mft_no 0x%llx, attribute type "
						"0x%x, because the attribute may not be non-resident "
						"and the requested size exceeds the maximum possible "
						"resident attribute record size.",
						(unsigned long long)base_ni->mft_no, ni->type);
				err = EFBIG;
			} else {
				// Only an unusual $AttrDef keeps a type resident that would still
				// fit a record: the record has no room for it now.
				ntfs_error(vol->mp, "Cannot truncate mft_no 0x%llx, attribute type "
						"0x%x, because the attribute may not be non-resident "
						"and its mft record has no room for it to grow.",
						(unsigned long long)base_ni->mft_no, ni->type);
				err = ENOSPC;
			}
		} else if (err != ENOSPC) {
			ntfs_error(vol->mp, "Cannot truncate mft_no 0x%llx, attribute type 0x%x, "
					"because the conversion from resident to non-resident "
					"attribute failed (error %d).",
					(unsigned long long)base_ni->mft_no, ni->type, err);
			if (err != ENOMEM) {
				NVolSetErrors(vol);
				err = EIO;
			}
		}
		goto err;
	}
	if (!NInoNonResident(ni))
		panic("%s(): !NInoNonResident(ni)\n", __FUNCTION__);
	if (size_change < 0) {
		if (alloc_change > 0)
			panic("%s(): alloc_change > 0\n", __FUNCTION__);
		lck_spin_lock(&ni->size_lock);
		if (ni->initialized_size > new_size) {
			ni->initialized_size = new_size;
			a->initialized_size = cpu_to_sle64(new_size);
		}
		lck_spin_unlock(&ni->size_lock);
		if (ntfs_attr_is_i30(ni) && base_ni != ni) {
			lck_spin_lock(&base_ni->size_lock);
			if (base_ni->initialized_size > new_size)
				base_ni->initialized_size = new_size;
			lck_spin_unlock(&base_ni->size_lock);
		}
	}
	if (alloc_change > 0) {
		ntfs_attr_search_ctx_put(actx);
		actx = NULL;
		ntfs_mft_record_unmap(base_ni);
		lck_rw_unlock_exclusive(&ni->rl.lock);
		err = ntfs_attr_extend_allocation(ni, new_size, size_change > 0 ? new_size : -1, -1,
				ictx, NULL);
		if (err)
			goto err;
		goto done;
	}
	if (size_change) {
		lck_spin_lock(&ni->size_lock);
		ni->data_size = new_size;
		a->data_size = cpu_to_sle64(new_size);
		lck_spin_unlock(&ni->size_lock);
		if (ntfs_attr_is_i30(ni) && base_ni != ni) {
			lck_spin_lock(&base_ni->size_lock);
			base_ni->data_size = new_size;
			lck_spin_unlock(&base_ni->size_lock);
		}
		committed = true;
	}
	NInoSetMrecNeedsDirtying(actx->ni);
	if (!alloc_change)
		goto unm_done;
	{
		// The allocation shrinks: clusters, runlist, sizes, the extent holding the new
		// end and the extents after it.
		const VCN last_vcn = new_alloc_size >> vol->cluster_size_shift;
		const VCN old_end_vcn = alloc_size >> vol->cluster_size_shift;
		const VCN first_highest_vcn = sle64_to_cpu(a->highest_vcn);
		err = ntfs_cluster_free(ni, last_vcn, -1, actx, &nr_freed);
		if (err) {
			ntfs_error(vol->mp, "Failed to release cluster(s) (error %d).  Unmount and run "
					"chkdsk to recover the lost cluster(s).", err);
			NVolSetErrors(vol);
		} else
			err = ntfs_rl_truncate_nolock(vol, &ni->rl, last_vcn);
		if (err || actx->is_error) {
			const bool ctx_bad = !err;
			if (ctx_bad)
				err = actx->error;
			ntfs_error(vol->mp, "Failed to %s (error %d).%s", ctx_bad ?
					"restore attribute search context" :
					"truncate attribute runlist", err, suffix);
			err = EIO;
			goto put_err;
		}
		a = actx->a;
		m = actx->m;
		compressed_size -= nr_freed << vol->cluster_size_shift;
		if (NInoSparse(ni) && ni->type == AT_DATA && compressed_size >= new_alloc_size) {
			if (compressed_size > new_alloc_size)
				panic("%s(): compressed_size > new_alloc_size\n", __FUNCTION__);
			ntfs_attr_sparse_clear(base_ni, ni, actx);
		}
		lck_spin_lock(&ni->size_lock);
		ni->allocated_size = new_alloc_size;
		a->allocated_size = cpu_to_sle64(new_alloc_size);
		if ((NInoSparse(ni) || (NInoCompressed(ni) && ni->type != AT_INDEX_ALLOCATION)) &&
				nr_freed) {
			if (compressed_size < 0)
				panic("%s(): compressed_size < 0\n", __FUNCTION__);
			ni->compressed_size = compressed_size;
			a->compressed_size = cpu_to_sle64(compressed_size);
		}
		lck_spin_unlock(&ni->size_lock);
		if (ntfs_attr_is_i30(ni) && base_ni != ni) {
			lck_spin_lock(&base_ni->size_lock);
			base_ni->allocated_size = new_alloc_size;
			lck_spin_unlock(&base_ni->size_lock);
		}
		VCN kept_end = first_highest_vcn + 1;
		if (last_vcn >= first_highest_vcn + 1) {
			NInoSetMrecNeedsDirtying(actx->ni);
			err = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, last_vcn, NULL, 0,
					actx);
			if (err) {
				if (err == ENOENT)
					ntfs_error(vol->mp, "Attribute extent is missing from mft_no "
							"0x%llx.  Run chkdsk.",
							(unsigned long long)base_ni->mft_no);
				else
					ntfs_error(vol->mp, "Failed to lookup attribute extent in mft_no "
							"0x%llx (error %d).%s",
							(unsigned long long)base_ni->mft_no, err, suffix);
				err = EIO;
				goto put_err;
			}
			a = actx->a;
			m = actx->m;
			kept_end = sle64_to_cpu(a->highest_vcn) + 1;
		}
		const VCN lowest_vcn = sle64_to_cpu(a->lowest_vcn);
		const bool keeps_runs = !lowest_vcn || lowest_vcn != last_vcn;
		if (keeps_runs) {
			unsigned mp_size;
			const u32 mp_ofs = le16_to_cpu(a->mapping_pairs_offset);
			err = ntfs_get_size_for_mapping_pairs(vol, ni->rl.rl, lowest_vcn, -1, &mp_size);
			if (err) {
				ntfs_error(vol->mp, "Cannot shrink allocation of mft_no 0x%llx, attribute "
						"type 0x%x, because determining the size for the "
						"mapping pairs failed (error %d).%s",
						(unsigned long long)base_ni->mft_no, ni->type, err,
						suffix);
				NInoSetMrecNeedsDirtying(actx->ni);
				err = EIO;
				goto put_err;
			}
			err = ntfs_mapping_pairs_build(vol, (s8 *)a + mp_ofs, le32_to_cpu(a->length) -
					mp_ofs, ni->rl.rl, lowest_vcn, -1, NULL);
			if (err) {
				ntfs_error(vol->mp, "Cannot shrink allocation of mft_no 0x%llx, attribute "
						"type 0x%x, because building the mapping pairs "
						"failed (error %d).%s",
						(unsigned long long)base_ni->mft_no, ni->type, err,
						suffix);
				NInoSetMrecNeedsDirtying(actx->ni);
				err = EIO;
				goto put_err;
			}
			a->highest_vcn = cpu_to_sle64(last_vcn - 1);
			if (ntfs_attr_record_resize(m, a, mp_ofs + mp_size))
				panic("%s(): err\n", __FUNCTION__);
			NInoSetMrecNeedsDirtying(actx->ni);
		}
		if (!NInoAttrList(base_ni)) {
			NInoSetMrecNeedsDirtying(base_ni);
			goto unm_done;
		}
		ATTR_LIST_ENTRY *al = actx->al_entry;
		VCN next_vcn = kept_end;
		if (!keeps_runs)
			next_vcn = lowest_vcn;
		else
			al = (ATTR_LIST_ENTRY *)((u8 *)al + le16_to_cpu(al->length));
		if (actx->ni != base_ni)
			NInoSetMrecNeedsDirtying(actx->ni);
		ntfs_attr_ctx_rewind(actx, base_ni, base_m);
		err = ntfs_attr_resize_delete_extents(base_ni, ni, base_m, actx, al, next_vcn,
				old_end_vcn);
		NInoSetMrecNeedsDirtying(base_ni);
		if (err) {
			if (err != ENOMEM && err != ENOTSUP)
				NVolSetErrors(vol);
			goto put_err;
		}
	}
unm_done:
	ntfs_attr_search_ctx_put(actx);
	ntfs_mft_record_unmap(base_ni);
	lck_rw_unlock_exclusive(&ni->rl.lock);
	if (need_ubc_setsize && !ntfs_attr_ubc_setsize(ni, new_size)) {
		ntfs_error(vol->mp, "Failed to set the size in UBC.");
		err = EIO;
		committed = committed || size_change;
		goto err;
	}
done:
	if (ni == base_ni && !S_ISDIR(ni->mode) && (size_change || alloc_change))
		NInoSetDirtySizes(ni);
	{
		const struct timespec now = ntfs_utc_current_time();
		base_ni->last_mft_change_time = now;
		if (ni == base_ni)
			base_ni->last_data_change_time = now;
		NInoSetDirtyTimes(base_ni);
	}
	ntfs_inode_set_archive(base_ni);
	return 0;
put_err:
	if (actx)
		ntfs_attr_search_ctx_put(actx);
unm_err:
	ntfs_mft_record_unmap(base_ni);
	lck_rw_unlock_exclusive(&ni->rl.lock);
err:
	if (committed) {
		// The record holds the new data size: the cache follows it, never the old size over
		// clusters that may be gone.
		lck_spin_lock(&ni->size_lock);
		const s64 size = ni->data_size;
		lck_spin_unlock(&ni->size_lock);
		ntfs_error(vol->mp, "Failed to complete the resize of mft_no 0x%llx, attribute type "
				"0x%x (error %d).  Its data size is 0x%llx now.  Run chkdsk.",
				(unsigned long long)base_ni->mft_no, ni->type, err,
				(unsigned long long)size);
		NVolSetErrors(vol);
		if (ni == base_ni && !S_ISDIR(ni->mode))
			NInoSetDirtySizes(ni);
		if (!ntfs_attr_ubc_setsize(ni, size))
			ntfs_error(vol->mp, "Failed to restore UBC size.  Leaving UBC size out of "
					"sync with attribute data size.");
	} else if (!ntfs_attr_ubc_setsize(ni, old_size))
		ntfs_error(vol->mp, "Failed to restore UBC size.  Leaving UBC size out of sync "
				"with attribute data size.");
	return err;
}

void ntfs_attr_sparse_clear(ntfs_inode *base_ni, ntfs_inode *ni, ntfs_attr_search_ctx *ctx)
{
	ATTR_RECORD *a = ctx->a;

	if (ni->type != AT_DATA)
		panic("%s(): ni->type != AT_DATA\n", __FUNCTION__);
	if (!NInoNonResident(ni) || !a->non_resident)
		panic("%s(): !NInoNonResident(ni) || !a->non_resident\n", __FUNCTION__);
	if (!NInoSparse(ni))
		panic("%s(): !NInoSparse(ni)\n", __FUNCTION__);
	if (!(a->flags & cpu_to_le16(ATTR_IS_SPARSE)))
		panic("%s(): !(a->flags & ATTR_IS_SPARSE)\n", __FUNCTION__);
	if (!NInoCompressed(ni)) {
		if (a->flags & cpu_to_le16(ATTR_IS_COMPRESSED))
			panic("%s(): a->flags & ATTR_IS_COMPRESSED\n", __FUNCTION__);
		// The 8-byte compressed size field goes: the name and the mapping pairs move down.
		const u32 len = le32_to_cpu(a->length);
		const u16 name_ofs = le16_to_cpu(a->name_offset);
		const u16 mp_ofs = le16_to_cpu(a->mapping_pairs_offset);
		if (mp_ofs < ATTR_RECORD_COMPRESSED_SIZE || mp_ofs > len ||
				(a->name_length && name_ofs < ATTR_RECORD_COMPRESSED_SIZE))
			panic("%s(): compressed size field missing\n", __FUNCTION__);
		const u32 from = a->name_length ? name_ofs : mp_ofs;
		memmove((u8 *)a + from - 8, (u8 *)a + from, len - from);
		a->name_offset = cpu_to_le16(a->name_length ? (u16)(name_ofs - 8) :
				(u16)ATTR_RECORD_NON_RESIDENT_SIZE);
		a->mapping_pairs_offset = cpu_to_le16((u16)(mp_ofs - 8));
		a->compression_unit = 0;
		lck_spin_lock(&ni->size_lock);
		ni->compressed_size = 0;
		lck_spin_unlock(&ni->size_lock);
		ni->compression_block_size = 0;
		ni->compression_block_size_shift = 0;
		ni->compression_block_clusters = 0;
		if (ntfs_attr_record_resize(ctx->m, a, len - 8))
			panic("%s(): Failed to shrink attribute record.\n", __FUNCTION__);
	}
	a->flags &= ~cpu_to_le16(ATTR_IS_SPARSE);
	NInoClearSparse(ni);
	if (ni == base_ni) {
		base_ni->file_attributes &= ~FILE_ATTR_SPARSE;
		NInoSetDirtyFileAttributes(base_ni);
	}
	NInoSetMrecNeedsDirtying(ctx->ni);
}

// (end of resizing)

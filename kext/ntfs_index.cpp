// Index B+trees: the contexts that hold one node each along a descent path (set-up, linking,
// locking, relocking and release), the loading and validation of a node's entries, and the
// look-up and iteration that position a context in collation order.
#include "ntfs_index.h"

#include "ntfs_attr.h"
#include "ntfs_attr_list.h"
#include "ntfs_bitmap.h"
#include "ntfs_collate.h"
#include "ntfs_debug.h"
#include "ntfs_inode.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_mft.h"
#include "ntfs_runlist.h"
#include "ntfs_page.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

// Index blocks are read through 4096-byte pages of the index inode.
constexpr u32 NTFS_INDEX_PAGE_SIZE = 4096;
constexpr s64 NTFS_INDEX_PAGE_MASK = NTFS_INDEX_PAGE_SIZE - 1;

// Entry lengths and offsets are multiples of 8, so every field lies at its natural alignment.
constexpr u32 NTFS_INDEX_ALIGN = 8;

// Pointers into a node that moved in memory are rebased by one signed distance.
template <typename T> static inline T *ntfs_rebase(T *p, intptr_t delta)
{
	return (T *)((uintptr_t)p + (uintptr_t)delta);
}

static inline bool ntfs_index_is_i30(const ntfs_inode *idx_ni) { return idx_ni->name == I30; }

// ---------------------------------------------------------------------------------------------
// Set-up and release

ntfs_index_context *ntfs_index_ctx_alloc(void)
{
	return (ntfs_index_context *)OSMalloc(sizeof(ntfs_index_context), ntfs_malloc_tag);
}

void ntfs_index_ctx_init(ntfs_index_context *ictx, ntfs_inode *idx_ni)
{
	*ictx = ntfs_index_context{};
	ictx->up = ictx;
	ictx->down = ictx;
	ictx->idx_ni = idx_ni;
	ictx->base_ni = NInoAttr(idx_ni) ? idx_ni->base_ni : idx_ni;
}

ntfs_index_context *ntfs_index_ctx_get(ntfs_inode *idx_ni)
{
	ntfs_index_context *ictx = ntfs_index_ctx_alloc();
	if (ictx)
		ntfs_index_ctx_init(ictx, idx_ni);
	return ictx;
}

void ntfs_index_ctx_free(ntfs_index_context *ictx)
{
	OSFree(ictx, sizeof(ntfs_index_context), ntfs_malloc_tag);
}

void ntfs_index_ctx_disconnect(ntfs_index_context *ictx)
{
	ictx->up->down = ictx->down;
	ictx->down->up = ictx->up;
}

void ntfs_index_ctx_disconnect_reinit(ntfs_index_context *ictx)
{
	ntfs_index_ctx_disconnect(ictx);
	ictx->up = ictx;
	ictx->down = ictx;
}

void ntfs_index_ctx_move(ntfs_index_context *ictx, ntfs_index_context *dest)
{
	ntfs_index_ctx_disconnect(ictx);
	ictx->up = dest;
	ictx->down = dest->down;
	dest->down->up = ictx;
	dest->down = ictx;
}

void ntfs_index_ctx_put_reuse_single(ntfs_index_context *ictx)
{
	// A locked node is unmapped even before an entry was chosen in it: nothing may stay mapped.
	if (ictx->is_locked)
		ntfs_index_ctx_unlock(ictx);
	if (ictx->entries) {
		OSFree(ictx->entries, ictx->max_entries * (u32)sizeof(INDEX_ENTRY *),
		       ntfs_malloc_tag);
		ictx->entries = NULL;
	}
}

void ntfs_index_ctx_put_single(ntfs_index_context *ictx)
{
	ntfs_index_ctx_disconnect(ictx);
	ntfs_index_ctx_put_reuse_single(ictx);
	ntfs_index_ctx_free(ictx);
}

void ntfs_index_ctx_put_reuse(ntfs_index_context *ictx)
{
	ntfs_index_context *c, *next;

	for (c = ictx->up; c != ictx; c = next) {
		next = c->up;
		ntfs_index_ctx_put_single(c);
	}
	ntfs_index_ctx_put_reuse_single(ictx);
}

void ntfs_index_ctx_reinit(ntfs_index_context *ictx, ntfs_inode *idx_ni)
{
	ntfs_index_ctx_put_reuse(ictx);
	ntfs_index_ctx_init(ictx, idx_ni);
}

void ntfs_index_ctx_put(ntfs_index_context *ictx)
{
	ntfs_index_ctx_put_reuse(ictx);
	ntfs_index_ctx_free(ictx);
}

// ---------------------------------------------------------------------------------------------
// Locking

void ntfs_index_ctx_unlock(ntfs_index_context *ictx)
{
	if (!ictx)
		panic("%s(): !ictx\n", __FUNCTION__);
	if (!ictx->is_locked)
		panic("%s(): !ictx->is_locked\n", __FUNCTION__);
	if (ictx->is_root) {
		if (!ictx->base_ni)
			panic("%s(): !ictx->base_ni\n", __FUNCTION__);
		if (ictx->actx) {
			ntfs_attr_search_ctx_put(ictx->actx);
			ntfs_mft_record_unmap(ictx->base_ni);
			ictx->actx = NULL;
		}
	} else if (ictx->upl) {
		ntfs_page_unmap(ictx->idx_ni, ictx->upl, ictx->pl, ictx->is_dirty);
		ictx->upl = NULL;
		ictx->is_dirty = 0;
	}
	ictx->is_locked = 0;
}

// Adds delta to entry and to every stored entry pointer of the context.
static void ntfs_index_ctx_rebase_entries(ntfs_index_context *ictx, intptr_t delta)
{
	if (!delta)
		return;
	if (ictx->entry)
		ictx->entry = ntfs_rebase(ictx->entry, delta);
	for (u32 i = 0; i < ictx->nr_entries; i++)
		ictx->entries[i] = ntfs_rebase(ictx->entries[i], delta);
}

errno_t ntfs_index_ctx_relock(ntfs_index_context *ictx)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	intptr_t delta;
	errno_t err;

	if (ictx->is_locked)
		panic("%s(): ictx->is_locked\n", __FUNCTION__);
	if (ictx->is_root) {
		MFT_RECORD *m;
		ntfs_attr_search_ctx *actx;

		if (ictx->actx)
			panic("%s(): ictx->actx\n", __FUNCTION__);
		if (!ictx->base_ni)
			panic("%s(): !ictx->base_ni\n", __FUNCTION__);
		err = ntfs_mft_record_map(ictx->base_ni, &m);
		if (err) {
			ntfs_error(idx_ni->vol->mp, "Failed to lock index root because "
				   "ntfs_mft_record_map() failed (error %d).", err);
			return err;
		}
		actx = ntfs_attr_search_ctx_get(ictx->base_ni, m);
		if (!actx) {
			ntfs_error(idx_ni->vol->mp, "Failed to allocate attribute search context.");
			ntfs_mft_record_unmap(ictx->base_ni);
			return ENOMEM;
		}
		err = ntfs_attr_lookup(AT_INDEX_ROOT, idx_ni->name, idx_ni->name_len, 0, NULL, 0,
				       actx);
		if (err) {
			if (err == ENOENT)
				panic("%s(): err == ENOENT\n", __FUNCTION__);
			ntfs_error(idx_ni->vol->mp, "Failed to look up index root attribute "
				   "(error %d).", err);
			ntfs_attr_search_ctx_put(actx);
			ntfs_mft_record_unmap(ictx->base_ni);
			return err;
		}
		ictx->actx = actx;
		ictx->bytes_free = le32_to_cpu(actx->m->bytes_allocated) -
				   le32_to_cpu(actx->m->bytes_in_use);
		ictx->ir = (INDEX_ROOT *)((u8 *)actx->a + le16_to_cpu(actx->a->value_offset));
		delta = (intptr_t)((uintptr_t)&ictx->ir->index - (uintptr_t)ictx->index);
		ictx->index = &ictx->ir->index;
	} else {
		upl_t upl;
		upl_page_info_t *pl;
		u8 *kaddr;

		if (ictx->upl)
			panic("%s(): ictx->upl\n", __FUNCTION__);
		if (ictx->is_dirty)
			panic("%s(): ictx->is_dirty\n", __FUNCTION__);
		err = ntfs_page_map(idx_ni, ictx->upl_ofs, &upl, &pl, &kaddr, true);
		if (err) {
			ntfs_error(idx_ni->vol->mp, "Failed to map index page (error %d).", err);
			ictx->upl = NULL;
			return err;
		}
		ictx->upl = upl;
		ictx->pl = pl;
		delta = (intptr_t)((uintptr_t)kaddr - (uintptr_t)ictx->kaddr);
		if (delta) {
			ictx->kaddr = kaddr;
			ictx->ia = ntfs_rebase(ictx->ia, delta);
			ictx->index = &ictx->ia->index;
		}
	}
	ntfs_index_ctx_rebase_entries(ictx, delta);
	ictx->is_locked = 1;
	return 0;
}

void ntfs_index_ctx_revalidate(ntfs_index_context *new_ictx, ntfs_index_context *old)
{
	if (!new_ictx->is_locked)
		panic("%s(): !new->is_locked\n", __FUNCTION__);
	if (new_ictx->is_root)
		panic("%s(): new->is_root\n", __FUNCTION__);
	if (old->is_locked)
		panic("%s(): old->is_locked\n", __FUNCTION__);
	if (old->is_root)
		panic("%s(): old->is_root\n", __FUNCTION__);
	const intptr_t delta = (intptr_t)((uintptr_t)new_ictx->kaddr - (uintptr_t)old->kaddr);
	if (!delta)
		return;
	ntfs_index_ctx_rebase_entries(old, delta);
	old->ia = ntfs_rebase(old->ia, delta);
	old->index = &old->ia->index;
	old->kaddr = new_ictx->kaddr;
}

errno_t ntfs_index_ctx_lock_two(ntfs_index_context *a, ntfs_index_context *b)
{
	errno_t err;

	if (b->is_locked)
		panic("%s(): b->is_locked\n", __FUNCTION__);
	if (a->is_root) {
		// The MFT record comes last: the page of b first.
		if (a->is_locked)
			ntfs_index_ctx_unlock(a);
		err = ntfs_index_ctx_relock(b);
		if (!err)
			err = ntfs_index_ctx_relock(a);
		return err;
	}
	if (b->is_root) {
		if (!a->is_locked) {
			err = ntfs_index_ctx_relock(a);
			if (err)
				return err;
		}
		return ntfs_index_ctx_relock(b);
	}
	if (a->upl_ofs == b->upl_ofs) {
		// One page, one mapping: b reads a's memory and stays marked unlocked.
		if (!a->is_locked) {
			err = ntfs_index_ctx_relock(a);
			if (err)
				return err;
		}
		ntfs_index_ctx_revalidate(a, b);
		return 0;
	}
	if (a->is_locked) {
		if (b->upl_ofs < a->upl_ofs) {
			ntfs_index_ctx_unlock(a);
			err = ntfs_index_ctx_relock(b);
			if (!err)
				err = ntfs_index_ctx_relock(a);
			return err;
		}
		return ntfs_index_ctx_relock(b);
	}
	ntfs_index_context *lo = a->upl_ofs < b->upl_ofs ? a : b;
	ntfs_index_context *hi = lo == a ? b : a;
	err = ntfs_index_ctx_relock(lo);
	if (!err)
		err = ntfs_index_ctx_relock(hi);
	return err;
}

void ntfs_index_ctx_path_unlock(ntfs_index_context *ictx)
{
	ntfs_index_context *c = ictx;

	do {
		if (c->is_locked)
			ntfs_index_ctx_unlock(c);
		c = c->up;
	} while (c != ictx);
}

void ntfs_index_entry_mark_dirty(ntfs_index_context *ictx)
{
	if (!ictx->is_locked)
		panic("%s(): Index context is not locked.\n", __FUNCTION__);
	if (ictx->is_root) {
		if (!ictx->actx)
			panic("%s(): Attribute context is missing from index context.\n",
			      __FUNCTION__);
		NInoSetMrecNeedsDirtying(ictx->actx->ni);
	} else {
		if (!ictx->upl)
			panic("%s(): Page list is missing from index context.\n", __FUNCTION__);
		ictx->is_dirty = 1;
	}
}

// ---------------------------------------------------------------------------------------------
// Validation

bool ntfs_is_index_entry_valid(const INDEX_ENTRY *ie, const INDEX_HEADER *ih, const u8 *end)
{
	const u8 *p = (const u8 *)ie;

	if (p < (const u8 *)ih || p > end)
		return false;
	// The entry's fixed part must be readable before any of its fields is used.
	if ((size_t)(end - p) < sizeof(INDEX_ENTRY))
		return false;
	if ((uintptr_t)(p - (const u8 *)ih) & (NTFS_INDEX_ALIGN - 1))
		return false;
	const u32 length = le16_to_cpu(ie->length);
	if (length < sizeof(INDEX_ENTRY) || (length & (NTFS_INDEX_ALIGN - 1)))
		return false;
	if (length > (size_t)(end - p))
		return false;
	return (u32)le16_to_cpu(ie->key_length) + sizeof(INDEX_ENTRY) <= length;
}

bool ntfs_index_header_is_valid(const INDEX_HEADER *ih, u32 size, bool is_root)
{
	if (size < sizeof(INDEX_HEADER))
		return false;
	const u32 ofs = le32_to_cpu(ih->entries_offset);
	const u32 len = le32_to_cpu(ih->index_length);
	if (ofs < sizeof(INDEX_HEADER) || (ofs & (NTFS_INDEX_ALIGN - 1)))
		return false;
	if (len > size || ofs > len || len - ofs < sizeof(INDEX_ENTRY))
		return false;
	if (!is_root && (le32_to_cpu(ih->allocated_size) > size ||
			 len > le32_to_cpu(ih->allocated_size)))
		return false;
	return true;
}

// The key rules of one entry that is not the END entry of its node, beyond its bounds: a child
// VCN needs 8 bytes after the key, file-name keys hold a whole FILENAME_ATTR with its name,
// keys compared as u32 arrays are a multiple of 4, and view data lies inside the entry.
static bool ntfs_index_entry_key_is_valid(const INDEX_ENTRY *ie, bool is_i30, u32 cr)
{
	const u32 length = le16_to_cpu(ie->length);
	const u32 key_len = le16_to_cpu(ie->key_length);

	if ((le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE) &&
	    key_len + sizeof(INDEX_ENTRY) + sizeof(leVCN) > length)
		return false;
	if (is_i30 || cr == COLLATION_FILENAME) {
		if (key_len < sizeof(FILENAME_ATTR))
			return false;
		const FILENAME_ATTR *fn = ntfs_ie_filename(ie);
		if (sizeof(FILENAME_ATTR) + 2u * fn->file_name_length > key_len)
			return false;
	}
	if ((cr == COLLATION_NTOFS_ULONG || cr == COLLATION_NTOFS_SECURITY_HASH ||
	     cr == COLLATION_NTOFS_ULONGS) && (key_len & 3))
		return false;
	if (!is_i30) {
		const u32 data_ofs = le16_to_cpu(ie->data_offset);
		if (data_ofs < key_len + sizeof(INDEX_ENTRY) ||
		    data_ofs + le16_to_cpu(ie->data_length) > length)
			return false;
	}
	return true;
}

bool ntfs_index_entry_is_sound(const INDEX_ENTRY *ie, bool is_i30, u32 collation_rule)
{
	if (le16_to_cpu(ie->flags) & INDEX_ENTRY_END) {
		// No key; a child VCN still needs its 8 bytes.
		return !(le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE) ||
		       le16_to_cpu(ie->length) >= sizeof(INDEX_ENTRY) + sizeof(leVCN);
	}
	return ntfs_index_entry_key_is_valid(ie, is_i30, collation_rule);
}

errno_t ntfs_index_get_entries(ntfs_index_context *ictx)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	ntfs_volume *vol = idx_ni->vol;
	INDEX_HEADER *ih = ictx->index;
	const bool is_i30 = ntfs_index_is_i30(idx_ni);
	const bool is_node = ih->flags & INDEX_NODE;
	INDEX_ENTRY **entries;
	INDEX_ENTRY *ie;
	u8 *end;
	u32 nr = 0;

	if (!ictx->is_locked)
		panic("%s(): !ictx->is_locked\n", __FUNCTION__);
	entries = (INDEX_ENTRY **)OSMalloc(ictx->max_entries * (u32)sizeof(INDEX_ENTRY *),
					   ntfs_malloc_tag);
	if (!entries) {
		ntfs_error(vol->mp, "Failed to allocate index entry pointer array.");
		return ENOMEM;
	}
	end = (u8 *)ih + le32_to_cpu(ih->index_length);
	ie = (INDEX_ENTRY *)((u8 *)ih + le32_to_cpu(ih->entries_offset));
	while (ntfs_is_index_entry_valid(ie, ih, end)) {
		// More entries than any node can hold: the lengths lie.
		if (nr >= ictx->max_entries)
			break;
		// In an internal node every entry, END included, has a child.
		if (is_node && !(le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE))
			break;
		if (!ntfs_index_entry_is_sound(ie, is_i30, idx_ni->collation_rule))
			break;
		entries[nr++] = ie;
		if (le16_to_cpu(ie->flags) & INDEX_ENTRY_END) {
			if (nr > 1 || ictx->is_root || is_node) {
				ictx->entries = entries;
				ictx->nr_entries = nr;
				return 0;
			}
			ntfs_error(vol->mp, "Illegal empty leaf node found in index.");
			break;
		}
		ie = (INDEX_ENTRY *)((u8 *)ie + le16_to_cpu(ie->length));
	}
	OSFree(entries, ictx->max_entries * (u32)sizeof(INDEX_ENTRY *), ntfs_malloc_tag);
	ntfs_error(vol->mp, "Corrupt index in inode 0x%llx.  Run chkdsk.",
		   (unsigned long long)idx_ni->mft_no);
	NVolSetErrors(vol);
	return EIO;
}

u32 ntfs_index_max_entries(ntfs_inode *idx_ni, u32 attrs_offset, int key_len)
{
	const ntfs_volume *vol = idx_ni->vol;
	u32 m, n;

	if (idx_ni->collation_rule == COLLATION_FILENAME)
		m = sizeof(INDEX_ENTRY) + sizeof(FILENAME_ATTR);
	else if (idx_ni->collation_rule == COLLATION_NTOFS_SID)
		m = 28;
	else
		m = (u32)(key_len > 0 ? key_len : 0) + sizeof(INDEX_ENTRY);
	n = idx_ni->block_size > 56 ? (idx_ni->block_size - 40 - 16) / m + 1 : 1;
	if (vol->mft_record_size > idx_ni->block_size &&
	    vol->mft_record_size > attrs_offset + 24 + 32 + 16) {
		const u32 r = (vol->mft_record_size - attrs_offset - 24 - 32 - 16) / m + 1;
		if (r > n)
			n = r;
	}
	return n;
}

// ---------------------------------------------------------------------------------------------
// Look-up

// Reports damage found while descending and marks the volume.
static errno_t ntfs_index_corrupt(const char *function, ntfs_inode *idx_ni, const char *what)
{
	__ntfs_error(function, idx_ni->vol->mp, "%s.  Inode 0x%llx is corrupt.  Run chkdsk.", what,
		     (unsigned long long)idx_ni->mft_no);
	NVolSetErrors(idx_ni->vol);
	return EIO;
}

errno_t ntfs_index_lookup_init(ntfs_index_context *ictx, const int key_len)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	ntfs_inode *base_ni = ictx->base_ni;
	ntfs_volume *vol = idx_ni->vol;
	ntfs_attr_search_ctx *actx;
	MFT_RECORD *m;
	ATTR_RECORD *a;
	errno_t err;

	if (!base_ni)
		panic("%s(): !ictx->base_ni\n", __FUNCTION__);
	if (idx_ni->type != AT_INDEX_ALLOCATION)
		panic("%s(): idx_ni->type != AT_INDEX_ALLOCATION\n", __FUNCTION__);
	if (ictx->up != ictx || ictx->max_entries)
		panic("%s(): Called for already used index context.\n", __FUNCTION__);
	if (!ntfs_is_collation_rule_supported(cpu_to_le32(idx_ni->collation_rule))) {
		ntfs_error(vol->mp, "Index uses unsupported collation rule 0x%x.  Aborting.",
			   idx_ni->collation_rule);
		return EOPNOTSUPP;
	}
	err = ntfs_mft_record_map(base_ni, &m);
	if (err) {
		ntfs_error(vol->mp, "Failed to map mft record (error %d.", err);
		return err;
	}
	actx = ntfs_attr_search_ctx_get(base_ni, m);
	if (!actx) {
		err = ENOMEM;
		goto err;
	}
	err = ntfs_attr_lookup(AT_INDEX_ROOT, idx_ni->name, idx_ni->name_len, 0, NULL, 0, actx);
	if (err) {
		if (err == ENOENT) {
			ntfs_error(vol->mp, "Index root attribute missing in inode 0x%llx.  Inode "
				   "is corrupt.  Run chkdsk.", (unsigned long long)idx_ni->mft_no);
			NVolSetErrors(vol);
			err = EIO;
		}
		goto err;
	}
	a = actx->a;
	// The root value and its header are checked against the attribute before use.
	{
		const u32 vofs = le16_to_cpu(a->value_offset);
		const u32 vlen = le32_to_cpu(a->value_length);
		if (a->non_resident || (vofs & (NTFS_INDEX_ALIGN - 1)) ||
		    vlen < sizeof(INDEX_ROOT) || vofs > le32_to_cpu(a->length) ||
		    vlen > le32_to_cpu(a->length) - vofs ||
		    !ntfs_index_header_is_valid(
			    &((INDEX_ROOT *)((u8 *)a + vofs))->index,
			    vlen - (u32)offsetof(INDEX_ROOT, index), true)) {
			ntfs_error(vol->mp, "Corrupt index root attribute in inode 0x%llx.  Run "
				   "chkdsk.", (unsigned long long)idx_ni->mft_no);
			NVolSetErrors(vol);
			err = EIO;
			goto err;
		}
		ictx->ir = (INDEX_ROOT *)((u8 *)a + vofs);
	}
	ictx->max_entries = ntfs_index_max_entries(idx_ni, le16_to_cpu(actx->m->attrs_offset),
						   key_len);
	ictx->index = &ictx->ir->index;
	ictx->is_root = 1;
	ictx->is_locked = 1;
	err = ntfs_index_get_entries(ictx);
	if (err) {
		ictx->is_locked = 0;
		goto err;
	}
	ictx->actx = actx;
	ictx->bytes_free = le32_to_cpu(actx->m->bytes_allocated) -
			   le32_to_cpu(actx->m->bytes_in_use);
	return 0;
err:
	if (actx)
		ntfs_attr_search_ctx_put(actx);
	ntfs_mft_record_unmap(base_ni);
	ntfs_error(vol->mp, "Failed (error %d).", err);
	return err;
}

// The part of a key that decides an exact match: the name of a FILENAME_ATTR, or the whole
// view key.
static inline const u8 *ntfs_index_exact_key(bool is_i30, const void *key, u32 key_len,
					     u32 *exact_len)
{
	if (is_i30) {
		const FILENAME_ATTR *fn = (const FILENAME_ATTR *)key;
		u32 len = 2u * fn->file_name_length;
		if (key_len < sizeof(FILENAME_ATTR))
			len = 0;
		else if (len > key_len - sizeof(FILENAME_ATTR))
			len = key_len - (u32)sizeof(FILENAME_ATTR);
		*exact_len = len;
		return (const u8 *)key + sizeof(FILENAME_ATTR);
	}
	*exact_len = key_len;
	return (const u8 *)key;
}

errno_t ntfs_index_lookup_in_node(ntfs_index_context *ictx, const void *exact_key,
				  const u32 exact_len, const void *key, const int key_len)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	const bool is_i30 = ntfs_index_is_i30(idx_ni);
	u32 lo, hi, cur;

	if (ictx->nr_entries <= 1) {
		cur = 0;
		goto not_found;
	}
	lo = 0;
	hi = ictx->nr_entries - 2;
	cur = hi / 2;
	for (;;) {
		INDEX_ENTRY *ie = ictx->entries[cur];
		const u32 ie_key_len = le16_to_cpu(ie->key_length);
		u32 ie_exact_len;
		const u8 *ie_exact = ntfs_index_exact_key(is_i30, ntfs_ie_key(ie), ie_key_len,
							  &ie_exact_len);
		if (ie_exact_len == exact_len && !memcmp(ie_exact, exact_key, exact_len))
			break;
		const int rc = ntfs_collate(idx_ni->vol, cpu_to_le32(idx_ni->collation_rule), key,
					    key_len, ntfs_ie_key(ie), (int)ie_key_len);
		if (rc == -1) {
			if (cur == lo)
				goto not_found;
			hi = cur - 1;
		} else if (rc == 0) {
			break;
		} else {
			if (cur == hi) {
				cur++;
				goto not_found;
			}
			lo = cur + 1;
		}
		cur = (lo + hi) / 2;
	}
	ictx->entry = ictx->entries[cur];
	ictx->entry_nr = cur;
	ictx->is_match = 1;
	return 0;
not_found:
	ictx->entry = ictx->entries[cur];
	ictx->entry_nr = cur;
	return ENOENT;
}

// Whether the block vcn is already a node of the path above ictx (a child pointer that leads
// back up would make the descent endless).
static bool ntfs_index_vcn_on_path(ntfs_index_context *ictx, VCN vcn)
{
	ntfs_index_context *c = ictx;

	for (;;) {
		if (!c->is_root && c->vcn == vcn)
			return true;
		if (c->is_root)
			return false;
		c = c->up;
		if (c == ictx)
			return false;
	}
}

errno_t ntfs_index_block_check(ntfs_inode *idx_ni, const INDEX_BLOCK *ia, const VCN vcn,
			       const u32 bofs)
{
	ntfs_volume *vol = idx_ni->vol;

	if (bofs + sizeof(INDEX_BLOCK) > NTFS_INDEX_PAGE_SIZE)
		return ntfs_index_corrupt(__FUNCTION__, idx_ni, "Out of bounds check failed");
	if (!ntfs_is_indx_record(ia->magic)) {
		ntfs_error(vol->mp, "Index record with VCN 0x%llx is corrupt.  Inode 0x%llx is "
			   "corrupt.  Run chkdsk.", (unsigned long long)vcn,
			   (unsigned long long)idx_ni->mft_no);
		NVolSetErrors(vol);
		return EIO;
	}
	if (sle64_to_cpu(ia->index_block_vcn) != vcn) {
		ntfs_error(vol->mp, "Actual VCN (0x%llx) of index buffer is different from "
			   "expected VCN (0x%llx).  Inode 0x%llx is corrupt.  Run chkdsk.",
			   (unsigned long long)sle64_to_cpu(ia->index_block_vcn),
			   (unsigned long long)vcn, (unsigned long long)idx_ni->mft_no);
		NVolSetErrors(vol);
		return EIO;
	}
	if (le32_to_cpu(ia->index.allocated_size) + offsetof(INDEX_BLOCK, index) !=
	    idx_ni->block_size) {
		ntfs_error(vol->mp, "Index buffer (VCN 0x%llx) of inode 0x%llx has a size (%u) "
			   "differing from the index specified size (%u).  Inode is corrupt.  Run "
			   "chkdsk.", (unsigned long long)vcn, (unsigned long long)idx_ni->mft_no,
			   (unsigned)(le32_to_cpu(ia->index.allocated_size) +
				      offsetof(INDEX_BLOCK, index)),
			   (unsigned)idx_ni->block_size);
		NVolSetErrors(vol);
		return EIO;
	}
	if (bofs + idx_ni->block_size > NTFS_INDEX_PAGE_SIZE) {
		ntfs_error(vol->mp, "Index buffer (VCN 0x%llx) of inode 0x%llx crosses the page "
			   "boundary.  Inode is corrupt.  Run chkdsk.", (unsigned long long)vcn,
			   (unsigned long long)idx_ni->mft_no);
		NVolSetErrors(vol);
		return EIO;
	}
	if (le32_to_cpu(ia->index.index_length) + offsetof(INDEX_BLOCK, index) >
	    idx_ni->block_size) {
		ntfs_error(vol->mp, "Size of index buffer (VCN 0x%llx) of inode 0x%llx exceeds "
			   "maximum size.", (unsigned long long)vcn,
			   (unsigned long long)idx_ni->mft_no);
		NVolSetErrors(vol);
		return EIO;
	}
	if (!ntfs_index_header_is_valid(&ia->index,
					idx_ni->block_size - (u32)offsetof(INDEX_BLOCK, index),
					false))
		return ntfs_index_corrupt(__FUNCTION__, idx_ni, "Corrupt index block header");
	return 0;
}

errno_t ntfs_index_descend_into_child_node(ntfs_index_context **index_ctx)
{
	ntfs_index_context *ictx, *new_ictx;
	ntfs_inode *idx_ni;
	ntfs_volume *vol;
	INDEX_BLOCK *ia;
	upl_t upl = NULL;
	upl_page_info_t *pl = NULL;
	u8 *kaddr = NULL;
	s64 ofs, upl_ofs;
	VCN vcn;
	u32 bofs;
	bool is_dirty = false;
	errno_t err;

	if (!index_ctx)
		panic("%s(): !index_ctx\n", __FUNCTION__);
	ictx = *index_ctx;
	if (!ictx)
		panic("%s(): !ictx\n", __FUNCTION__);
	if (!ictx->is_locked)
		panic("%s(): !ictx->is_locked\n", __FUNCTION__);
	if (!(le16_to_cpu(ictx->entry->flags) & INDEX_ENTRY_NODE))
		panic("%s(): !(ictx->entry->flags & INDEX_ENTRY_NODE)\n", __FUNCTION__);
	idx_ni = ictx->idx_ni;
	vol = idx_ni->vol;
	if (!(ictx->index->flags & INDEX_NODE)) {
		err = ntfs_index_corrupt(__FUNCTION__, idx_ni,
					 "Index entry with child node found in a leaf node");
		goto corrupt;
	}
	vcn = ntfs_ie_sub_node_vcn(ictx->entry);
	if (vcn < 0) {
		err = ntfs_index_corrupt(__FUNCTION__, idx_ni, "Negative child node VCN");
		goto corrupt;
	}
	// A VCN whose byte position does not fit lies outside any index.
	if (vcn > (INT64_MAX >> idx_ni->vcn_size_shift) || ntfs_index_vcn_on_path(ictx, vcn)) {
		err = ntfs_index_corrupt(__FUNCTION__, idx_ni, "Out of bounds check failed");
		goto corrupt;
	}
	ofs = vcn << idx_ni->vcn_size_shift;
	upl_ofs = ofs & ~NTFS_INDEX_PAGE_MASK;
	if (ictx->is_root) {
		if (!NInoIndexAllocPresent(idx_ni)) {
			ntfs_error(vol->mp, "No index allocation attribute but index root entry "
				   "requires one.  Inode 0x%llx is corrupt.  Run chkdsk.",
				   (unsigned long long)idx_ni->mft_no);
			NVolSetErrors(vol);
			err = EIO;
			goto corrupt;
		}
		ntfs_index_ctx_unlock(ictx);
	} else {
		// The parent's mapping is taken over; the parent is left unlocked without a page.
		upl = ictx->upl;
		pl = ictx->pl;
		kaddr = ictx->kaddr;
		is_dirty = ictx->is_dirty;
		ictx->upl = NULL;
		ictx->is_dirty = 0;
		ictx->is_locked = 0;
		if (upl_ofs != ictx->upl_ofs) {
			ntfs_page_unmap(idx_ni, upl, pl, is_dirty);
			upl = NULL;
			is_dirty = false;
		}
	}
	if (!upl) {
		err = ntfs_page_map(idx_ni, upl_ofs, &upl, &pl, &kaddr, true);
		if (err) {
			ntfs_error(vol->mp, "Failed to map index page (error %d).", err);
			return err;
		}
	}
	bofs = (u32)(ofs & NTFS_INDEX_PAGE_MASK);
	ia = (INDEX_BLOCK *)(kaddr + bofs);
	err = ntfs_index_block_check(idx_ni, ia, vcn, bofs);
	if (err)
		goto corrupt;
	new_ictx = ntfs_index_ctx_alloc();
	if (!new_ictx) {
		ntfs_error(vol->mp, "Failed to allocate index context.");
		ntfs_page_unmap(idx_ni, upl, pl, is_dirty);
		return ENOMEM;
	}
	*new_ictx = ntfs_index_context{};
	new_ictx->up = ictx;
	new_ictx->down = ictx->down;
	ictx->down->up = new_ictx;
	ictx->down = new_ictx;
	new_ictx->idx_ni = idx_ni;
	new_ictx->base_ni = ictx->base_ni;
	new_ictx->ia = ia;
	new_ictx->vcn = vcn;
	new_ictx->index = &ia->index;
	new_ictx->upl_ofs = upl_ofs;
	new_ictx->upl = upl;
	new_ictx->pl = pl;
	new_ictx->kaddr = kaddr;
	new_ictx->bytes_free = le32_to_cpu(ia->index.allocated_size) -
			       le32_to_cpu(ia->index.index_length);
	new_ictx->max_entries = ictx->max_entries;
	new_ictx->is_locked = 1;
	new_ictx->is_dirty = is_dirty;
	err = ntfs_index_get_entries(new_ictx);
	if (err) {
		ntfs_page_unmap(idx_ni, upl, pl, new_ictx->is_dirty);
		new_ictx->upl = NULL;
		new_ictx->is_dirty = 0;
		new_ictx->is_locked = 0;
		return err;
	}
	*index_ctx = new_ictx;
	return 0;
corrupt:
	if (upl)
		ntfs_page_unmap(idx_ni, upl, pl, is_dirty);
	return err;
}

errno_t ntfs_index_lookup(const void *key, const int key_len, ntfs_index_context **index_ctx)
{
	ntfs_index_context *ictx = *index_ctx;
	ntfs_inode *idx_ni = ictx->idx_ni;
	const u8 *exact_key;
	u32 exact_len;
	errno_t err;

	if (!key)
		panic("%s(): !key\n", __FUNCTION__);
	if (key_len <= 0)
		panic("%s(): key_len <= 0\n", __FUNCTION__);
	exact_key = ntfs_index_exact_key(ntfs_index_is_i30(idx_ni), key, (u32)key_len,
					 &exact_len);
	err = ntfs_index_lookup_init(ictx, key_len);
	if (err)
		goto err;
	for (;;) {
		err = ntfs_index_lookup_in_node(ictx, exact_key, exact_len, key, key_len);
		if (err && err != ENOENT)
			panic("%s(): err && err != ENOENT\n", __FUNCTION__);
		if (!err || !(le16_to_cpu(ictx->entry->flags) & INDEX_ENTRY_NODE))
			return err;
		err = ntfs_index_descend_into_child_node(&ictx);
		*index_ctx = ictx;
		if (err)
			goto err;
	}
err:
	ntfs_error(idx_ni->vol->mp, "Failed (error %d).", err);
	return err;
}

// Climbs from a finished node to the first ancestor whose current entry is not its END entry,
// releasing each finished context; ENOENT when the root is reached with nothing left, the
// pointer then on the root. Otherwise the ancestor is relocked.
static errno_t ntfs_index_climb(ntfs_index_context **index_ctx)
{
	ntfs_index_context *ictx = *index_ctx;

	do {
		if (ictx->is_root) {
			*index_ctx = ictx;
			return ENOENT;
		}
		ntfs_index_context *parent = ictx->up;
		ntfs_index_ctx_put_single(ictx);
		ictx = parent;
		// The parent is unlocked: its page (or mft record) may have been evicted and its
		// memory reused, so whether it stands on its END entry (always the last one) is
		// read from the entry number, not from the entry.
	} while (ictx->entry_nr == ictx->nr_entries - 1);
	*index_ctx = ictx;
	return ntfs_index_ctx_relock(ictx);
}

errno_t ntfs_index_lookup_by_position(const s64 pos, const int key_len,
				      ntfs_index_context **index_ctx)
{
	ntfs_index_context *ictx = *index_ctx;
	s64 counted = 0;
	errno_t err;

	if (pos < 0)
		panic("%s(): pos < 0\n", __FUNCTION__);
	err = ntfs_index_lookup_init(ictx, key_len);
	if (err)
		goto err;
	ictx->entry = ictx->entries[0];
	ictx->entry_nr = 0;
	for (;;) {
		while (le16_to_cpu(ictx->entry->flags) & INDEX_ENTRY_NODE) {
			err = ntfs_index_descend_into_child_node(&ictx);
			if (err)
				goto err;
			ictx->entry = ictx->entries[0];
			ictx->entry_nr = 0;
		}
		const s64 keyed = (s64)ictx->nr_entries - 1;
		if (counted + keyed > pos) {
			if (counted < pos) {
				const s64 nr = (s64)ictx->entry_nr + (pos - counted);
				if (nr >= (s64)ictx->nr_entries - 1)
					panic("%s(): nr >= ictx->nr_entries - 1\n", __FUNCTION__);
				ictx->entry_nr = (u32)nr;
				ictx->entry = ictx->entries[nr];
			} else if (counted > pos) {
				panic("%s(): current_pos > pos\n", __FUNCTION__);
			}
			break;
		}
		counted += keyed;
		err = ntfs_index_climb(&ictx);
		if (err == ENOENT) {
			*index_ctx = ictx;
			return ENOENT;
		}
		if (err)
			goto err;
		if (counted == pos)
			break;
		counted++;
		ictx->entry_nr++;
		ictx->entry = ictx->entries[ictx->entry_nr];
	}
	ictx->is_match = 1;
	*index_ctx = ictx;
	return 0;
err:
	*index_ctx = ictx;
	ntfs_error(ictx->idx_ni->vol->mp, "Failed (error %d).", err);
	return err;
}

errno_t ntfs_index_lookup_next(ntfs_index_context **index_ctx)
{
	ntfs_index_context *ictx = *index_ctx;
	errno_t err;

	if (!ictx->base_ni)
		panic("%s(): !ictx->base_ni\n", __FUNCTION__);
	if (!ictx->max_entries)
		panic("%s(): Called for uninitialized index context.\n", __FUNCTION__);
	if (ictx->nr_entries < 2)
		panic("%s(): ictx->nr_entries < 2\n", __FUNCTION__);
	const u16 flags = le16_to_cpu(ictx->entry->flags);
	if ((flags & INDEX_ENTRY_NODE) && !(flags & INDEX_ENTRY_END)) {
		// The next entry is the first of the subtree of the following entry.
		ictx->is_match = 0;
		ictx->entry_nr++;
		ictx->entry = ictx->entries[ictx->entry_nr];
		do {
			err = ntfs_index_descend_into_child_node(&ictx);
			if (err)
				goto err;
			ictx->entry = ictx->entries[0];
			ictx->entry_nr = 0;
		} while (le16_to_cpu(ictx->entry->flags) & INDEX_ENTRY_NODE);
	} else if (!(flags & INDEX_ENTRY_END) && ictx->entry_nr < ictx->nr_entries - 2) {
		ictx->entry_nr++;
		ictx->entry = ictx->entries[ictx->entry_nr];
		return 0;
	} else {
		// The node is finished (the context on its last keyed entry, or on its END entry).
		err = ntfs_index_climb(&ictx);
		if (err == ENOENT) {
			*index_ctx = ictx;
			return ENOENT;
		}
		if (err)
			goto err;
	}
	ictx->is_match = 1;
	*index_ctx = ictx;
	return 0;
err:
	*index_ctx = ictx;
	ntfs_error(ictx->idx_ni->vol->mp, "Failed (error %d).", err);
	return err;
}

errno_t ntfs_index_lookup_predecessor(ntfs_index_context *ictx, ntfs_index_context **pred_ictx)
{
	errno_t err;

	if (!pred_ictx)
		panic("%s(): !pred_ictx\n", __FUNCTION__);
	if (!(le16_to_cpu(ictx->entry->flags) & INDEX_ENTRY_NODE))
		panic("%s(): !(ictx->entry->flags & INDEX_ENTRY_NODE)\n", __FUNCTION__);
	if (!ictx->down->is_root)
		panic("%s(): !ictx->down->is_root\n", __FUNCTION__);
	err = ntfs_index_descend_into_child_node(&ictx);
	if (err) {
		ntfs_error(ictx->idx_ni->vol->mp, "Failed to descend into child node (error %d).",
			   err);
		return err;
	}
	while (ictx->index->flags & INDEX_NODE) {
		ictx->entry_nr = ictx->nr_entries - 1;
		ictx->entry = ictx->entries[ictx->entry_nr];
		err = ntfs_index_descend_into_child_node(&ictx);
		if (err) {
			ntfs_error(ictx->idx_ni->vol->mp, "Failed to descend into child node "
				   "(error %d).", err);
			return err;
		}
	}
	if (ictx->nr_entries < 2)
		panic("%s(): ictx->nr_entries < 2\n", __FUNCTION__);
	ictx->entry_nr = ictx->nr_entries - 2;
	ictx->entry = ictx->entries[ictx->entry_nr];
	ictx->is_match = 1;
	*pred_ictx = ictx;
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Index block geometry

// Offset of the first entry from an index block's header: (2 x usa_count + 23) rounded down to
// 8, so that the update sequence array fits before it.
static inline u32 ntfs_index_block_entries_offset(u32 block_size)
{
	const u32 usa_count = block_size / NTFS_BLOCK_SIZE + 1;
	return (2 * usa_count + 23) & ~(NTFS_INDEX_ALIGN - 1);
}

// Bytes an index block offers to its entries, the END entry included.
static inline u32 ntfs_index_block_room(u32 block_size)
{
	return block_size - (u32)offsetof(INDEX_BLOCK, index) -
	       ntfs_index_block_entries_offset(block_size);
}

void ntfs_index_block_lay_out(ntfs_inode *idx_ni, VCN vcn, INDEX_BLOCK *ia)
{
	const u32 bsize = idx_ni->block_size;
	const u32 eo = ntfs_index_block_entries_offset(bsize);

	memset(ia, 0, bsize);
	ia->magic = cpu_to_le32(MAGIC_INDX);
	ia->usa_ofs = cpu_to_le16(INDEX_BLOCK_USA_OFS);
	ia->usa_count = cpu_to_le16((u16)(bsize / NTFS_BLOCK_SIZE + 1));
	cpu_to_le16p((u8 *)ia + INDEX_BLOCK_USA_OFS, 1);
	ia->index_block_vcn = cpu_to_sle64(vcn);
	ia->index.entries_offset = cpu_to_le32(eo);
	ia->index.index_length = cpu_to_le32(eo + (u32)sizeof(INDEX_ENTRY));
	ia->index.allocated_size = cpu_to_le32(bsize - (u32)offsetof(INDEX_BLOCK, index));
	ia->index.flags = 0;
	INDEX_ENTRY *ie = (INDEX_ENTRY *)((u8 *)&ia->index + eo);
	ie->length = cpu_to_le16(sizeof(INDEX_ENTRY));
	ie->flags = cpu_to_le16(INDEX_ENTRY_END);
}

// ---------------------------------------------------------------------------------------------
// Making room in a node

// Whether ie is an entry position inside the used part of the node under ih (an entry start,
// the END entry included, with its fixed part inside).
static bool ntfs_index_entry_in_node(const INDEX_HEADER *ih, const INDEX_ENTRY *ie)
{
	const u8 *first = (const u8 *)ih + le32_to_cpu(ih->entries_offset);
	const u8 *end = (const u8 *)ih + le32_to_cpu(ih->index_length);
	const u8 *p = (const u8 *)ie;
	return p >= first && p + sizeof(INDEX_ENTRY) <= end &&
	       !((uintptr_t)(p - first) & (NTFS_INDEX_ALIGN - 1));
}

errno_t ntfs_index_root_make_space(ntfs_index_context *ictx, const u32 size)
{
	MFT_RECORD *m = ictx->actx->m;
	ATTR_RECORD *a = ictx->actx->a;
	INDEX_HEADER *ih = ictx->index;
	const u32 in_use = le32_to_cpu(m->bytes_in_use);

	if (!ntfs_index_entry_in_node(ih, ictx->entry) || (size & (NTFS_INDEX_ALIGN - 1)))
		return EINVAL;
	if ((u64)in_use + size > le32_to_cpu(m->bytes_allocated))
		return ENOSPC;
	u8 *from = (u8 *)ictx->entry;
	memmove(from + size, from, (size_t)((u8 *)m + in_use - from));
	m->bytes_in_use = cpu_to_le32(in_use + size);
	a->length = cpu_to_le32(le32_to_cpu(a->length) + size);
	a->value_length = cpu_to_le32(le32_to_cpu(a->value_length) + size);
	ih->index_length = cpu_to_le32(le32_to_cpu(ih->index_length) + size);
	ih->allocated_size = ih->index_length;
	return 0;
}

errno_t ntfs_index_block_make_space(ntfs_index_context *ictx, const u32 size)
{
	INDEX_HEADER *ih = ictx->index;
	const u32 len = le32_to_cpu(ih->index_length);

	if (!ntfs_index_entry_in_node(ih, ictx->entry) || (size & (NTFS_INDEX_ALIGN - 1)))
		return EINVAL;
	if ((u64)len + size > le32_to_cpu(ih->allocated_size))
		return ENOSPC;
	u8 *from = (u8 *)ictx->entry;
	memmove(from + size, from, (size_t)((u8 *)ih + len - from));
	ih->index_length = cpu_to_le32(len + size);
	return 0;
}

errno_t ntfs_index_node_make_space(ntfs_index_context *ictx, const u32 size)
{
	if (ictx->is_root)
		return ntfs_index_root_make_space(ictx, size);
	return ntfs_index_block_make_space(ictx, size);
}

// ---------------------------------------------------------------------------------------------
// Index bitmap

// The index's $BITMAP attribute inode, locked as asked (0: not locked, an outer allocation of
// the same operation holds it). Reports its failure.
static errno_t ntfs_index_bitmap_get(ntfs_index_context *ictx, lck_rw_type_t lock,
				     ntfs_inode **bmp_ni)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	errno_t err = ntfs_attr_inode_get(ictx->base_ni, AT_BITMAP, idx_ni->name, idx_ni->name_len,
					  false, lock, bmp_ni);
	if (err)
		ntfs_error(idx_ni->vol->mp, "Failed to get index bitmap inode (error %d).", err);
	return err;
}

static void ntfs_index_bitmap_put(ntfs_inode *bmp_ni, lck_rw_type_t lock)
{
	if (lock == LCK_RW_TYPE_EXCLUSIVE)
		lck_rw_unlock_exclusive(&bmp_ni->lock);
	else if (lock == LCK_RW_TYPE_SHARED)
		lck_rw_unlock_shared(&bmp_ni->lock);
	vnode_put(bmp_ni->vn);
}

static inline s64 ntfs_inode_get_data_size(ntfs_inode *ni)
{
	lck_spin_lock(&ni->size_lock);
	const s64 s = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	return s;
}

static inline s64 ntfs_inode_get_initialized_size(ntfs_inode *ni)
{
	lck_spin_lock(&ni->size_lock);
	const s64 s = ni->initialized_size;
	lck_spin_unlock(&ni->size_lock);
	return s;
}

static inline s64 ntfs_inode_get_allocated_size(ntfs_inode *ni)
{
	lck_spin_lock(&ni->size_lock);
	const s64 s = ni->allocated_size;
	lck_spin_unlock(&ni->size_lock);
	return s;
}

errno_t ntfs_index_block_alloc(ntfs_index_context *ictx, VCN *dst_vcn, INDEX_BLOCK **dst_ia,
			       s64 *dst_upl_ofs, upl_t *dst_upl, upl_page_info_t **dst_pl,
			       u8 **dst_addr)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	ntfs_volume *vol = idx_ni->vol;
	ntfs_inode *bmp_ni;
	upl_t upl = NULL;
	upl_page_info_t *pl = NULL;
	u8 *kaddr = NULL;
	lck_rw_type_t lock = (lck_rw_type_t)0;
	s64 init_size, data_size, pos = -1, b = -1, ofs;
	unsigned bit = 0;
	bool grown = false;
	errno_t err;

	if (!ictx->bmp_is_locked) {
		lock = LCK_RW_TYPE_EXCLUSIVE;
		err = ntfs_index_bitmap_get(ictx, lock, &bmp_ni);
		if (err)
			goto failed;
		ictx->bmp_is_locked = 1;
	} else {
		err = ntfs_index_bitmap_get(ictx, (lck_rw_type_t)0, &bmp_ni);
		if (err)
			goto failed;
	}
	// First fit over the initialised part of the bitmap.
	init_size = ntfs_inode_get_initialized_size(bmp_ni);
	for (ofs = 0; ofs < init_size && pos < 0; ofs += NTFS_INDEX_PAGE_SIZE) {
		err = ntfs_page_map(bmp_ni, ofs, &upl, &pl, &kaddr, true);
		if (err) {
			ntfs_error(vol->mp, "Failed to read index bitmap (error %d).", err);
			goto put;
		}
		const s64 n = init_size - ofs < NTFS_INDEX_PAGE_SIZE ? init_size - ofs :
								      NTFS_INDEX_PAGE_SIZE;
		for (s64 i = 0; i < n; i++) {
			if (kaddr[i] != 0xFF) {
				pos = ofs + i;
				while (kaddr[i] & (1u << bit))
					bit++;
				break;
			}
		}
		if (pos < 0) {
			ntfs_page_unmap(bmp_ni, upl, pl, false);
			upl = NULL;
		}
	}
	if (pos < 0) {
		// Every initialised bit is taken: use the next 8 bytes, growing the bitmap first
		// when they lie past its end.
		pos = init_size;
		data_size = ntfs_inode_get_data_size(bmp_ni);
		if (pos + 8 > data_size) {
			err = ntfs_attr_resize(bmp_ni, data_size + 8, ictx);
			if (err) {
				ntfs_error(vol->mp, "Failed to extend index bitmap (error %d).", err);
				goto put;
			}
			grown = true;
		}
		err = ntfs_page_map(bmp_ni, pos & ~NTFS_INDEX_PAGE_MASK, &upl, &pl, &kaddr, true);
		if (err) {
			ntfs_error(vol->mp, "Failed to read index bitmap (error %d).", err);
			goto put;
		}
		if (NInoNonResident(bmp_ni)) {
			err = ntfs_attr_set_initialized_size(bmp_ni, pos + 8);
			if (err) {
				ntfs_error(vol->mp, "Failed to update initialized size of index "
					   "bitmap (error %d).", err);
				ntfs_page_unmap(bmp_ni, upl, pl, false);
				upl = NULL;
				goto put;
			}
		}
		bit = 0;
		// A root move caused by the growth may have taken bit 0 meanwhile.
		if (grown && (kaddr[pos & NTFS_INDEX_PAGE_MASK] & 1)) {
			if (kaddr[pos & NTFS_INDEX_PAGE_MASK] & 2)
				panic("%s(): *bmp & 2\n", __FUNCTION__);
			bit = 1;
		}
	}
	kaddr[pos & NTFS_INDEX_PAGE_MASK] |= (u8)(1u << bit);
	ntfs_page_unmap(bmp_ni, upl, pl, true);
	upl = NULL;
	b = pos * 8 + bit;
	if (idx_ni->highest_set_bit >= 0 && idx_ni->highest_set_bit < b)
		idx_ni->highest_set_bit = b;
	ofs = b << idx_ni->block_size_shift;
	if (b >= ntfs_inode_get_data_size(idx_ni) >> idx_ni->block_size_shift) {
		err = ntfs_attr_resize(idx_ni, ofs + idx_ni->block_size, ictx);
		if (err) {
			ntfs_error(vol->mp, "Failed to extend index allocation (error %d).", err);
			goto undo;
		}
	}
	err = ntfs_page_map(idx_ni, ofs & ~NTFS_INDEX_PAGE_MASK, &upl, &pl, &kaddr, true);
	if (err) {
		ntfs_error(vol->mp, "Failed to read index allocation block (error %d).", err);
		goto undo;
	}
	if (b >= ntfs_inode_get_initialized_size(idx_ni) >> idx_ni->block_size_shift) {
		err = ntfs_attr_set_initialized_size(idx_ni, ofs + idx_ni->block_size);
		if (err) {
			ntfs_error(vol->mp, "Failed to update initialized size of index allocation "
				   "(error %d).", err);
			ntfs_page_unmap(idx_ni, upl, pl, false);
			upl = NULL;
			goto undo;
		}
	}
	ntfs_index_bitmap_put(bmp_ni, lock);
	if (lock)
		ictx->bmp_is_locked = 0;
	{
		INDEX_BLOCK *ia = (INDEX_BLOCK *)(kaddr + (ofs & NTFS_INDEX_PAGE_MASK));
		u16 usn = 0;
		// Keep counting the old block's update sequence number on.
		const u16 usa_ofs = le16_to_cpu(ia->usa_ofs);
		if (usa_ofs < 510)
			usn = le16_to_cpup((u8 *)ia + usa_ofs);
		const VCN vcn = ofs >> idx_ni->vcn_size_shift;
		ntfs_index_block_lay_out(idx_ni, vcn, ia);
		if (usn && usn != 0xFFFF)
			cpu_to_le16p((u8 *)ia + INDEX_BLOCK_USA_OFS, usn);
		*dst_vcn = vcn;
		*dst_ia = ia;
		*dst_upl_ofs = ofs & ~NTFS_INDEX_PAGE_MASK;
		*dst_upl = upl;
		*dst_pl = pl;
		*dst_addr = kaddr;
	}
	return 0;
undo:
	{
		errno_t err2 = ntfs_bitmap_clear_bit(bmp_ni, b);
		if (err2) {
			ntfs_error(vol->mp, "Failed to undo index block allocation in index bitmap "
				   "(error %d).  Leaving inconsistent metadata.  Run chkdsk.", err2);
			NVolSetErrors(vol);
		}
	}
put:
	ntfs_index_bitmap_put(bmp_ni, lock);
	if (lock)
		ictx->bmp_is_locked = 0;
failed:
	ntfs_error(vol->mp, "Failed (error %d).", err);
	return err;
}

// The highest set bit of the bitmap at or below byte from (-1 when none); *complete is false
// when a page could not be read, and the answer then means nothing.
static s64 ntfs_index_bitmap_highest_set(ntfs_inode *bmp_ni, s64 from, bool *complete)
{
	s64 ofs = from & ~NTFS_INDEX_PAGE_MASK;

	*complete = true;
	for (; ofs >= 0; ofs -= NTFS_INDEX_PAGE_SIZE) {
		upl_t upl;
		upl_page_info_t *pl;
		u8 *kaddr;
		if (ntfs_page_map(bmp_ni, ofs, &upl, &pl, &kaddr, false)) {
			*complete = false;
			return -1;
		}
		for (s64 i = from - ofs; i >= 0; i--) {
			u8 v = kaddr[i];
			if (!v)
				continue;
			unsigned bit = 0;
			if (v & 0xF0) {
				bit += 4;
				v >>= 4;
			}
			if (v & 0xC) {
				bit += 2;
				v >>= 2;
			}
			if (v & 2)
				bit++;
			ntfs_page_unmap(bmp_ni, upl, pl, false);
			return (ofs + i) * 8 + bit;
		}
		ntfs_page_unmap(bmp_ni, upl, pl, false);
		from = ofs - 1;
	}
	return -1;
}

errno_t ntfs_index_block_free(ntfs_index_context *ictx)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	ntfs_volume *vol = idx_ni->vol;
	ntfs_inode *bmp_ni;
	errno_t err;

	if (ictx->is_locked)
		panic("%s(): ictx->is_locked\n", __FUNCTION__);
	err = ntfs_index_bitmap_get(ictx, LCK_RW_TYPE_EXCLUSIVE, &bmp_ni);
	if (err)
		return err;
	const s64 b = (ictx->vcn << idx_ni->vcn_size_shift) >> idx_ni->block_size_shift;
	err = ntfs_bitmap_clear_bit(bmp_ni, b);
	if (err) {
		ntfs_error(vol->mp, "Failed to deallocate index block in index bitmap (error %d).",
			   err);
		goto out;
	}
	if (b >= idx_ni->highest_set_bit) {
		const s64 init = ntfs_inode_get_initialized_size(bmp_ni);
		s64 from = idx_ni->highest_set_bit >= 0 ? idx_ni->highest_set_bit >> 3 : init - 1;
		if (from > init - 1)
			from = init - 1;
		bool complete = true;
		const s64 h = from >= 0 ? ntfs_index_bitmap_highest_set(bmp_ni, from, &complete) : -1;
		idx_ni->highest_set_bit = h;
		// Only a whole scan may shrink the allocation: an unread page may hold blocks in
		// use.
		if (complete && h <= b) {
			const s64 csize = vol->cluster_size;
			const s64 new_alloc = (((h + 1) << idx_ni->block_size_shift) + csize - 1) &
					      ~(csize - 1);
			if (new_alloc < ntfs_inode_get_allocated_size(idx_ni) &&
			    !ntfs_attr_resize(idx_ni, new_alloc, NULL) && NInoNonResident(bmp_ni)) {
				s64 bmp_size = (((new_alloc >> idx_ni->block_size_shift) + 7) >> 3);
				bmp_size = (bmp_size + csize - 1) & ~(csize - 1);
				if (bmp_size < ntfs_inode_get_allocated_size(bmp_ni))
					(void)ntfs_attr_resize(bmp_ni, bmp_size, NULL);
			}
		}
	}
out:
	ntfs_index_bitmap_put(bmp_ni, LCK_RW_TYPE_EXCLUSIVE);
	return err;
}

// ---------------------------------------------------------------------------------------------
// Root move

// Sets the three sizes of the index inode (and of the directory for $I30) and the cache size.
static void ntfs_index_set_sizes(ntfs_inode *idx_ni, s64 alloc, s64 size)
{
	lck_spin_lock(&idx_ni->size_lock);
	idx_ni->allocated_size = alloc;
	idx_ni->data_size = size;
	idx_ni->initialized_size = size;
	lck_spin_unlock(&idx_ni->size_lock);
	if (ntfs_index_is_i30(idx_ni)) {
		ntfs_inode *dir_ni = idx_ni->base_ni;
		lck_spin_lock(&dir_ni->size_lock);
		dir_ni->allocated_size = alloc;
		dir_ni->data_size = size;
		dir_ni->initialized_size = size;
		lck_spin_unlock(&dir_ni->size_lock);
	}
	if (idx_ni->vn && !ubc_setsize(idx_ni->vn, size))
		panic("%s(): ubc_setsize() failed.\n", __FUNCTION__);
}

// Puts the entries (ent_bytes at src) back into the root value that actx is on, as they were
// before a root move started; reports and marks the volume when the value cannot be resized.
static errno_t ntfs_index_root_put_back(ntfs_inode *idx_ni, ntfs_attr_search_ctx *actx,
					u32 root_eo, const u8 *src, u32 ent_bytes, bool was_node)
{
	ntfs_volume *vol = idx_ni->vol;
	errno_t err = ntfs_resident_attr_value_resize(actx->m, actx->a,
			(u32)offsetof(INDEX_ROOT, index) + root_eo + ent_bytes);
	if (err) {
		ntfs_error(vol->mp, "Cannot rollback partial index upgrade because resizing the "
			   "index root attribute failed (error %d).  Leaving inconsistent metadata.  "
			   "Run chkdsk.", err);
		NVolSetErrors(vol);
		return err;
	}
	INDEX_ROOT *ir = (INDEX_ROOT *)((u8 *)actx->a + le16_to_cpu(actx->a->value_offset));
	memcpy((u8 *)&ir->index + root_eo, src, ent_bytes);
	ir->index.index_length = cpu_to_le32(root_eo + ent_bytes);
	ir->index.allocated_size = ir->index.index_length;
	if (!was_node)
		ir->index.flags &= (u8)~INDEX_NODE;
	NInoSetMrecNeedsDirtying(actx->ni);
	return 0;
}

// Makes ictx the locked root context on the root value actx is on again; old_first is where the
// root's first entry was when the context's pointers were last valid.
static void ntfs_index_ctx_make_root(ntfs_index_context *ictx, ntfs_attr_search_ctx *actx,
				     u32 root_eo, u8 *old_first, u32 entry_ofs)
{
	ictx->is_root = 1;
	ictx->is_dirty = 0;
	ictx->vcn = 0;
	ictx->actx = actx;
	ictx->upl = NULL;
	ictx->pl = NULL;
	ictx->kaddr = NULL;
	ictx->ir = (INDEX_ROOT *)((u8 *)actx->a + le16_to_cpu(actx->a->value_offset));
	ictx->index = &ictx->ir->index;
	u8 *first = (u8 *)ictx->index + root_eo;
	const intptr_t delta = (intptr_t)((uintptr_t)first - (uintptr_t)old_first);
	for (u32 i = 0; i < ictx->nr_entries; i++)
		ictx->entries[i] = ntfs_rebase(ictx->entries[i], delta);
	ictx->entry = (INDEX_ENTRY *)(first + entry_ofs);
	ictx->bytes_free = le32_to_cpu(actx->m->bytes_allocated) -
			   le32_to_cpu(actx->m->bytes_in_use);
	ictx->is_locked = 1;
}

// Inserts the $BITMAP of a new index (8 zero bytes, block 0 in use) at the insertion point
// found in actx.
static errno_t ntfs_index_bitmap_insert(ntfs_inode *base_ni, ntfs_attr_search_ctx *actx,
					ntfs_inode *idx_ni)
{
	ntfs_volume *vol = idx_ni->vol;
	errno_t err;

	ntfs_attr_search_ctx_reinit(actx);
	err = ntfs_attr_lookup(AT_BITMAP, idx_ni->name, idx_ni->name_len, 0, NULL, 0, actx);
	if (!err) {
		ntfs_error(vol->mp, "Index bitmap attribute attribute already present when it should "
			   "not be.  Corrupt index or driver bug.  Run chkdsk.");
		NVolSetErrors(vol);
		return EIO;
	}
	if (err != ENOENT) {
		ntfs_error(vol->mp, "Failed to look up position at which to insert the index bitmap "
			   "attribute (error %d).", err);
		return err;
	}
	const u32 bmp_len = (u32)((((ntfs_inode_get_allocated_size(idx_ni) >>
				     idx_ni->block_size_shift) + 63) >> 3) & ~(s64)7);
	err = ntfs_resident_attr_record_insert(base_ni, actx, AT_BITMAP, idx_ni->name,
					       (u8)idx_ni->name_len, NULL, bmp_len);
	if (err || actx->is_error) {
		if (!err)
			err = actx->error;
		ntfs_error(vol->mp, "Failed to %s mft_no 0x%llx (error %d).",
			   actx->is_error ? "remap extent mft record of" :
					    "insert index bitmap attribute in",
			   (unsigned long long)base_ni->mft_no, err);
		return err;
	}
	*((u8 *)actx->a + le16_to_cpu(actx->a->value_offset)) = 1;
	NInoSetMrecNeedsDirtying(actx->ni);
	return 0;
}

// Removes the $INDEX_ALLOCATION record just inserted (a failed $BITMAP insertion).
static errno_t ntfs_index_allocation_remove(ntfs_inode *base_ni, ntfs_attr_search_ctx *actx,
					    ntfs_inode *idx_ni)
{
	ntfs_volume *vol = idx_ni->vol;

	ntfs_attr_search_ctx_reinit(actx);
	errno_t err = ntfs_attr_lookup(AT_INDEX_ALLOCATION, idx_ni->name, idx_ni->name_len, 0,
				       NULL, 0, actx);
	if (err) {
		ntfs_error(vol->mp, "Cannot rollback partial index upgrade because looking up the "
			   "index allocation attribute failed (error %d).  Leaving inconsistent "
			   "metadata.  Run chkdsk.", err);
		NVolSetErrors(vol);
		return err;
	}
	err = ntfs_attr_record_delete(base_ni, actx);
	if (err) {
		ntfs_error(vol->mp, "Cannot rollback partial index upgrade because deleting the "
			   "index allocation attribute failed (error %d).  Leaving inconsistent "
			   "metadata.  Run chkdsk.", err);
		NVolSetErrors(vol);
	}
	return err;
}

// Puts actx back on the index root of idx_ni: a context left in error goes back to the base
// record first. 0 or the error of the look-up.
static errno_t ntfs_index_root_refind(ntfs_inode *base_ni, ntfs_inode *idx_ni,
				      ntfs_attr_search_ctx *actx)
{
	if (actx->is_error) {
		actx->is_error = 0;
		MFT_RECORD *bm = actx->base_m;
		actx->ni = base_ni;
		actx->m = bm;
		actx->a = (ATTR_RECORD *)((u8 *)bm + le16_to_cpu(bm->attrs_offset));
	}
	ntfs_attr_search_ctx_reinit(actx);
	errno_t err = ntfs_attr_lookup(AT_INDEX_ROOT, idx_ni->name, idx_ni->name_len, 0, NULL, 0,
				       actx);
	if (err == ENOENT)
		err = EIO;
	return err;
}

// The entry of base_ni's attribute list that names record a of the base record (reference and
// instance), checked against a's type and name; NULL with *err EIO when there is none or it
// disagrees.
static ATTR_LIST_ENTRY *ntfs_index_attr_list_entry_of(ntfs_inode *base_ni, const ATTR_RECORD *a,
						      errno_t *err)
{
	ntfs_volume *vol = base_ni->vol;
	u8 *start = base_ni->attr_list;
	const u32 size = base_ni->attr_list_size;
	const leMFT_REF ref = MK_LE_MREF(base_ni->mft_no, base_ni->seq_no);
	for (u32 ofs = 0; start && ofs < size;) {
		ATTR_LIST_ENTRY *al = (ATTR_LIST_ENTRY *)(start + ofs);
		if (!ntfs_attr_list_entry_is_sane(start, size, al) ||
		    le16_to_cpu(al->length) < sizeof(ATTR_LIST_ENTRY))
			break;
		ofs += le16_to_cpu(al->length);
		if (al->mft_reference != ref || al->instance != a->instance)
			continue;
		if (al->type != a->type || al->name_length != a->name_length ||
		    memcmp((const u8 *)al + al->name_offset, (const u8 *)a + le16_to_cpu(a->name_offset),
			   2u * a->name_length)) {
			ntfs_error(vol->mp, "Found corrupt attribute list attribute when looking for "
				   "attribute type 0x%x in attribute list attribute of base mft record "
				   "0x%llx.  Run chkdsk.", le32_to_cpu(a->type),
				   (unsigned long long)base_ni->mft_no);
			NVolSetErrors(vol);
			*err = EIO;
			return NULL;
		}
		return al;
	}
	ntfs_error(vol->mp, "Attribute list attribute in mft_no 0x%llx is corrupt.  Run chkdsk.",
		   (unsigned long long)base_ni->mft_no);
	NVolSetErrors(vol);
	*err = EIO;
	return NULL;
}

// Makes room in the record that holds the index root actx is on, when the root value cannot
// grow there: adds an attribute list when there is none; else moves the first attribute of the
// base record other than $STANDARD_INFORMATION, the list and the root to an extent record; else
// (nothing else to move, or the root in an extent record already) moves the root itself to a new
// extent record. actx is on the root afterwards (the caller finds its value again) unless it is
// left in error (*lost then set: the root cannot be found again). 0 or an error.
static errno_t ntfs_index_root_make_room(ntfs_inode *base_ni, ntfs_inode *idx_ni,
					 ntfs_attr_search_ctx *actx, bool *lost)
{
	ntfs_volume *vol = base_ni->vol;
	const unsigned long long mft_no = (unsigned long long)base_ni->mft_no;
	errno_t err;

	*lost = false;
	if (!NInoAttrList(base_ni)) {
		err = ntfs_attr_list_add(base_ni, actx->m, actx);
		if (err || actx->is_error) {
			if (!err)
				err = actx->error;
			ntfs_error(vol->mp, "Failed to add attribute list attribute to mft_no 0x%llx "
				   "(error %d).", mft_no, err);
			goto refind;
		}
		return 0;
	}
	if (ntfs_attr_record_is_only_one(actx->m, actx->a))
		panic("%s(): ntfs_attr_record_is_only_one()\n", __FUNCTION__);
	if (!actx->base_ni) {
		actx->base_ni = base_ni;
		actx->base_m = actx->m;
	}
	if (actx->ni == base_ni) {
		MFT_RECORD *m = actx->m;
		ntfs_attr_search_ctx pctx;
		ntfs_attr_search_ctx_init(&pctx, base_ni, m);
		pctx.is_iteration = 1;
		for (;;) {
			err = ntfs_attr_find_in_mft_record(0, NULL, 0, NULL, 0, &pctx);
			if (err)
				break;
			const ATTR_TYPE t = le32_to_cpu(pctx.a->type);
			if (t == AT_STANDARD_INFORMATION || t == AT_ATTRIBUTE_LIST ||
			    t == AT_INDEX_ROOT)
				continue;
			ATTR_LIST_ENTRY *al = ntfs_index_attr_list_entry_of(base_ni, pctx.a, &err);
			if (!al)
				return err;
			const u32 al_ofs = (u32)((u8 *)al - base_ni->attr_list);
			err = ntfs_attr_record_move_for_attr_list_attribute(&pctx, al, actx, NULL);
			if (err) {
				ntfs_error(vol->mp, "Failed to move attribute type 0x%x out of base mft "
					   "record 0x%llx and into an extent mft record (error %d).  "
					   "Run chkdsk.", t, mft_no, err);
				NVolSetErrors(vol);
				return err;
			}
			ntfs_attr_search_ctx_init(&pctx, base_ni, m);
			err = ntfs_attr_list_sync(base_ni, al_ofs, &pctx);
			if (err) {
				ntfs_error(vol->mp, "Failed to sync attribute list attribute in mft_no "
					   "0x%llx (error %d).  Leaving corrupt metadata.  Run chkdsk.",
					   mft_no, err);
				NVolSetErrors(vol);
				return err;
			}
			return 0;
		}
		if (err != ENOENT) {
			ntfs_error(vol->mp, "Failed to iterate over attribute records in base mft "
				   "record 0x%llx (error %d).", mft_no, err);
			return err;
		}
	}
	{
		const unsigned long long from = (unsigned long long)actx->ni->mft_no;
		lck_rw_lock_shared(&base_ni->attr_list_rl.lock);
		err = ntfs_attr_record_move(actx);
		lck_rw_unlock_shared(&base_ni->attr_list_rl.lock);
		if (err) {
			ntfs_error(vol->mp, "Failed to move index root attribute from mft record "
				   "0x%llx to an extent mft record (error %d).", from, err);
			goto refind;
		}
	}
	return 0;
refind:
	if (ntfs_index_root_refind(base_ni, idx_ni, actx)) {
		*lost = true;
		actx->is_error = 0;
	}
	return err;
}

errno_t ntfs_index_move_root_to_allocation_block(ntfs_index_context *ictx)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	ntfs_inode *base_ni = ictx->base_ni;
	ntfs_volume *vol = idx_ni->vol;
	const u32 bsize = idx_ni->block_size;
	const u32 blk_eo = ntfs_index_block_entries_offset(bsize);
	const bool first_block = !NInoIndexAllocPresent(idx_ni);
	ntfs_index_context *r_ictx;
	ntfs_attr_search_ctx *actx;
	INDEX_HEADER *rih;
	INDEX_BLOCK *ia;
	INDEX_ENTRY *ie;
	u8 *buf = NULL, *root_first, *blk_first;
	upl_t upl = NULL;
	upl_page_info_t *pl = NULL;
	u8 *kaddr = NULL;
	s64 nr_clusters = 0;
	u32 root_eo, ent_bytes, entry_ofs, end_size;
	bool was_node, sizes_set = false, alloc_inserted = false;
	errno_t err, err2;

	if (!ictx->is_locked)
		panic("%s(): !ictx->is_locked\n", __FUNCTION__);
	if (!ictx->is_root)
		panic("%s(): !ictx->is_root\n", __FUNCTION__);
	actx = ictx->actx;
	rih = ictx->index;
	root_eo = le32_to_cpu(rih->entries_offset);
	ent_bytes = le32_to_cpu(rih->index_length) - root_eo;
	root_first = (u8 *)rih + root_eo;
	entry_ofs = (u32)((u8 *)ictx->entry - root_first);
	was_node = rih->flags & INDEX_NODE;
	// With index blocks smaller than what the root can hold, the root's entries may not fit
	// one block: refuse before anything changes.
	if (blk_eo + ent_bytes > bsize - (u32)offsetof(INDEX_BLOCK, index)) {
		ntfs_error(vol->mp, "The entries of the index root of inode 0x%llx do not fit in "
			   "one index block of %u bytes.", (unsigned long long)idx_ni->mft_no, bsize);
		return ENOSPC;
	}
	r_ictx = ntfs_index_ctx_get(idx_ni);
	if (!r_ictx)
		return ENOMEM;
	r_ictx->max_entries = ictx->max_entries;
	r_ictx->entries = (INDEX_ENTRY **)OSMalloc(ictx->max_entries *
						   (u32)sizeof(INDEX_ENTRY *), ntfs_malloc_tag);
	if (!r_ictx->entries) {
		err = ENOMEM;
		goto put_ctx;
	}
	if (!first_block) {
		buf = (u8 *)OSMalloc(bsize, ntfs_malloc_tag);
		if (!buf) {
			err = ENOMEM;
			goto put_ctx;
		}
		memset(buf, 0, bsize);
		ia = (INDEX_BLOCK *)buf;
	} else {
		nr_clusters = bsize >> vol->cluster_size_shift;
		if (!nr_clusters)
			nr_clusters = 1;
		lck_rw_lock_exclusive(&idx_ni->rl.lock);
		err = ntfs_cluster_alloc(vol, 0, nr_clusters, -1, DATA_ZONE, true, &idx_ni->rl);
		lck_rw_unlock_exclusive(&idx_ni->rl.lock);
		if (err) {
			ntfs_error(vol->mp, "Failed to allocate %u clusters for the index allocation "
				   "block (error %d).", (unsigned)nr_clusters, err);
			goto put_ctx;
		}
		// The page of a new index can only be had once the index has its size.
		ntfs_index_set_sizes(idx_ni, nr_clusters << vol->cluster_size_shift, bsize);
		sizes_set = true;
		err = ntfs_page_grab(idx_ni, 0, &upl, &pl, &kaddr, true);
		if (err) {
			ntfs_error(vol->mp, "Failed to grab first page.");
			upl = NULL;
			goto free_block;
		}
		memset(kaddr, 0, NTFS_INDEX_PAGE_SIZE);
		ia = (INDEX_BLOCK *)kaddr;
	}
	ntfs_index_block_lay_out(idx_ni, 0, ia);
	blk_first = (u8 *)&ia->index + blk_eo;
	memcpy(blk_first, root_first, ent_bytes);
	ia->index.index_length = cpu_to_le32(blk_eo + ent_bytes);
	if (was_node)
		ia->index.flags |= INDEX_NODE;
	// ictx becomes the block's context; its entries array follows at the end.
	ictx->entry = (INDEX_ENTRY *)(blk_first + entry_ofs);
	ictx->is_root = 0;
	ictx->ia = ia;
	ictx->vcn = 0;
	ictx->index = &ia->index;
	ictx->upl_ofs = 0;
	ictx->upl = upl;
	ictx->pl = pl;
	ictx->kaddr = first_block ? kaddr : buf;
	ictx->bytes_free = le32_to_cpu(ia->index.allocated_size) -
			   le32_to_cpu(ia->index.index_length);
	// Shrink the root to its END entry, checking each entry before it is read.
	{
		u8 *end = (u8 *)rih + le32_to_cpu(rih->index_length);
		ie = (INDEX_ENTRY *)root_first;
		for (;;) {
			if ((u8 *)ie < root_first || (size_t)(end - (u8 *)ie) < sizeof(INDEX_ENTRY) ||
			    le16_to_cpu(ie->length) > (size_t)(end - (u8 *)ie) ||
			    le16_to_cpu(ie->length) < sizeof(INDEX_ENTRY) ||
			    (u32)le16_to_cpu(ie->key_length) + sizeof(INDEX_ENTRY) >
				    le16_to_cpu(ie->length)) {
				ntfs_error(vol->mp, "Corrupt index.  Run chkdsk.");
				NVolSetErrors(vol);
				err = EIO;
				goto restore_ctx;
			}
			if (le16_to_cpu(ie->flags) & INDEX_ENTRY_END)
				break;
			ie = (INDEX_ENTRY *)((u8 *)ie + le16_to_cpu(ie->length));
		}
		end_size = le16_to_cpu(ie->length);
		if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE))
			end_size += sizeof(leVCN);
		// With keyed entries the END entry moves to the front first, then the value
		// shrinks (a shrink cuts off where the END entry was). The resize can only fail
		// when it grows the value, that is when the END entry is the root's only entry:
		// then room is made in the record and the resize tried again.
		const bool end_moved = (u8 *)ie != root_first;
		if (end_moved)
			memmove(root_first, ie, le16_to_cpu(ie->length));
		for (;;) {
			err = ntfs_resident_attr_value_resize(actx->m, actx->a,
					(u32)offsetof(INDEX_ROOT, index) + root_eo + end_size);
			if (!err)
				break;
			if (err == ENOSPC && !end_moved) {
				bool lost;
				err = ntfs_index_root_make_room(base_ni, idx_ni, actx, &lost);
				if (!err)
					continue;
				if (!lost)
					goto restore_ctx;
				goto lost_root;
			}
			ntfs_error(vol->mp, "Failed to make room for the index root of mft_no 0x%llx "
				   "(error %d).", (unsigned long long)base_ni->mft_no, err);
			if (end_moved)
				goto undo_root;
			goto restore_ctx;
		}
		ictx->ir = NULL;
		INDEX_ROOT *ir = (INDEX_ROOT *)((u8 *)actx->a + le16_to_cpu(actx->a->value_offset));
		rih = &ir->index;
		ie = (INDEX_ENTRY *)((u8 *)rih + root_eo);
		ie->length = cpu_to_le16((u16)end_size);
		ie->flags = cpu_to_le16(INDEX_ENTRY_END | INDEX_ENTRY_NODE);
		ie->key_length = 0;
		rih->index_length = cpu_to_le32(root_eo + end_size);
		rih->allocated_size = rih->index_length;
		rih->flags |= INDEX_NODE;
		ntfs_ie_set_sub_node_vcn(ie, 0);
		r_ictx->ir = ir;
		r_ictx->index = rih;
	}
	r_ictx->entry = ie;
	r_ictx->entries[0] = ie;
	r_ictx->entry_nr = 0;
	r_ictx->nr_entries = 1;
	r_ictx->is_root = 1;
	r_ictx->is_locked = 1;
	r_ictx->actx = actx;
	r_ictx->bytes_free = le32_to_cpu(actx->m->bytes_allocated) -
			     le32_to_cpu(actx->m->bytes_in_use);
	ntfs_index_entry_mark_dirty(r_ictx);
	{
		ntfs_index_context *old_up = ictx->up;
		r_ictx->up = old_up;
		r_ictx->down = ictx;
		old_up->down = r_ictx;
		ictx->up = r_ictx;
	}
	if (first_block) {
		ictx->is_locked = 1;
		ntfs_index_entry_mark_dirty(ictx);
		NInoSetIndexAllocPresent(idx_ni);
		ntfs_attr_search_ctx_reinit(actx);
		err = ntfs_attr_lookup(AT_INDEX_ALLOCATION, idx_ni->name, idx_ni->name_len, 0, NULL,
				       0, actx);
		if (!err) {
			ntfs_error(vol->mp, "Index allocation attribute already present when it "
				   "should not be.  Corrupt index or driver bug.  Run chkdsk.");
			NVolSetErrors(vol);
			err = EIO;
		} else if (err != ENOENT) {
			ntfs_error(vol->mp, "Failed to look up position at which to insert the index "
				   "allocation attribute (error %d).", err);
		} else {
			err = ntfs_insert_index_allocation_attribute(base_ni, actx, idx_ni);
			if (err || actx->is_error) {
				if (!err)
					err = actx->error;
				ntfs_error(vol->mp, "Failed to %s mft_no 0x%llx (error %d).",
					   actx->is_error ? "remap extent mft record of" :
							    "insert index allocation attribute in ",
					   (unsigned long long)base_ni->mft_no, err);
			} else {
				alloc_inserted = true;
				NInoSetMrecNeedsDirtying(actx->ni);
				err = ntfs_index_bitmap_insert(base_ni, actx, idx_ni);
			}
		}
		if (err) {
			// Without its $BITMAP the new allocation cannot stay: the whole move is
			// undone.
			if (alloc_inserted && !actx->is_error)
				(void)ntfs_index_allocation_remove(base_ni, actx, idx_ni);
			NInoClearIndexAllocPresent(idx_ni);
			ictx->is_locked = 0;
			// The insertions may have moved the root: find it again to put it back.
			err2 = ntfs_index_root_refind(base_ni, idx_ni, actx);
			if (err2) {
				ntfs_error(vol->mp, "Cannot rollback partial index upgrade because "
					   "looking up the index root attribute failed (error %d).  "
					   "Leaving inconsistent metadata.  Run chkdsk.", err2);
				goto lost_root;
			}
			goto undo_root;
		}
		idx_ni->highest_set_bit = 0;
	}
	// The new root is released before any block is allocated.
	ntfs_index_ctx_unlock(r_ictx);
	if (!first_block) {
		VCN vcn;
		INDEX_BLOCK *nia;
		s64 upl_ofs;
		ictx->is_locked = 0;
		err = ntfs_index_block_alloc(ictx, &vcn, &nia, &upl_ofs, &upl, &pl, &kaddr);
		if (err) {
			ntfs_error(vol->mp, "Failed to allocate index allocation block (error %d).",
				   err);
			goto remap_root;
		}
		// The new block's update sequence number goes on counting.
		cpu_to_le16p(buf + INDEX_BLOCK_USA_OFS, le16_to_cpup((u8 *)nia + INDEX_BLOCK_USA_OFS));
		memcpy(nia, buf, bsize);
		ictx->entry = ntfs_rebase(ictx->entry, (intptr_t)((uintptr_t)nia - (uintptr_t)buf));
		OSFree(buf, bsize, ntfs_malloc_tag);
		buf = NULL;
		ictx->ia = nia;
		ictx->index = &nia->index;
		ictx->upl_ofs = upl_ofs;
		ictx->upl = upl;
		ictx->pl = pl;
		ictx->kaddr = kaddr;
		ictx->is_locked = 1;
		if (vcn) {
			MFT_RECORD *m;
			ictx->vcn = vcn;
			nia->index_block_vcn = cpu_to_sle64(vcn);
			err = ntfs_mft_record_map(base_ni, &m);
			if (err) {
				ntfs_error(vol->mp, "Cannot rollback partial index upgrade because "
					   "ntfs_mft_record_map() failed (error %d).  Leaving "
					   "inconsistent metadata.  Run chkdsk.", err);
				NVolSetErrors(vol);
				goto dirty_out;
			}
			actx = ntfs_attr_search_ctx_get(base_ni, m);
			if (!actx) {
				ntfs_error(vol->mp, "Cannot rollback partial index upgrade because there "
					   "was not enough memory to obtain an attribute search "
					   "context.  Leaving inconsistent metadata.  Run chkdsk.");
				NVolSetErrors(vol);
				ntfs_mft_record_unmap(base_ni);
				err = ENOMEM;
				goto dirty_out;
			}
			err = ntfs_attr_lookup(AT_INDEX_ROOT, idx_ni->name, idx_ni->name_len, 0, NULL,
					       0, actx);
			if (err) {
				ntfs_error(vol->mp, "Cannot rollback partial index upgrade because we "
					   "failed to look up the index root attribute (error %d).  "
					   "Leaving inconsistent metadata.  Run chkdsk.", err);
				NVolSetErrors(vol);
				if (err == ENOENT)
					err = EIO;
				ntfs_attr_search_ctx_put(actx);
				ntfs_mft_record_unmap(base_ni);
				goto dirty_out;
			}
			INDEX_ROOT *ir = (INDEX_ROOT *)((u8 *)actx->a +
							le16_to_cpu(actx->a->value_offset));
			ie = (INDEX_ENTRY *)((u8 *)&ir->index + le32_to_cpu(ir->index.entries_offset));
			if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_END))
				panic("%s(): !(ie->flags & INDEX_ENTRY_END)\n", __FUNCTION__);
			if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE))
				panic("%s(): !(ie->flags & INDEX_ENTRY_NODE)\n", __FUNCTION__);
			ntfs_ie_set_sub_node_vcn(ie, vcn);
			NInoSetMrecNeedsDirtying(base_ni);
			ntfs_attr_search_ctx_put(actx);
			ntfs_mft_record_unmap(base_ni);
		}
		ntfs_index_entry_mark_dirty(ictx);
	}
	{
		const intptr_t delta = (intptr_t)((uintptr_t)ictx->entry -
						  (uintptr_t)(root_first + entry_ofs));
		for (u32 i = 0; i < ictx->nr_entries; i++)
			ictx->entries[i] = ntfs_rebase(ictx->entries[i], delta);
		if (ictx->entry != ictx->entries[ictx->entry_nr])
			panic("%s(): ictx->entry != entries[ictx->entry_nr]\n", __FUNCTION__);
	}
	return 0;
dirty_out:
	// The block holds the entries and the root may still lead to VCN 0: keep what there is.
	ntfs_index_entry_mark_dirty(ictx);
	{
		const intptr_t delta = (intptr_t)((uintptr_t)ictx->entry -
						  (uintptr_t)(root_first + entry_ofs));
		for (u32 i = 0; i < ictx->nr_entries; i++)
			ictx->entries[i] = ntfs_rebase(ictx->entries[i], delta);
	}
	ntfs_error(vol->mp, "Failed (error %d).", err);
	return err;
remap_root:
	{
		MFT_RECORD *m;
		err2 = ntfs_mft_record_map(base_ni, &m);
		if (err2) {
			ntfs_error(vol->mp, "Cannot rollback partial index upgrade because "
				   "ntfs_mft_record_map() failed (error %d).  Leaving inconsistent "
				   "metadata.  Run chkdsk.", err2);
			NVolSetErrors(vol);
			ictx->entry = NULL;
			goto free_block;
		}
		actx = ntfs_attr_search_ctx_get(base_ni, m);
		if (!actx) {
			ntfs_error(vol->mp, "Cannot rollback partial index upgrade because there was "
				   "not enough memory to obtain an attribute search context.  Leaving "
				   "inconsistent metadata.  Run chkdsk.");
			NVolSetErrors(vol);
			ntfs_mft_record_unmap(base_ni);
			ictx->entry = NULL;
			goto free_block;
		}
		err2 = ntfs_attr_lookup(AT_INDEX_ROOT, idx_ni->name, idx_ni->name_len, 0, NULL, 0,
					actx);
		if (err2) {
			ntfs_error(vol->mp, "Cannot rollback partial index upgrade because looking up "
				   "the index root attribute failed (error %d).  Leaving inconsistent "
				   "metadata.  Run chkdsk.", err2);
			NVolSetErrors(vol);
			ntfs_attr_search_ctx_put(actx);
			ntfs_mft_record_unmap(base_ni);
			ictx->entry = NULL;
			goto free_block;
		}
	}
lost_root:
	// The root cannot be found again: the context keeps no node, the record is released.
	NVolSetErrors(vol);
	if (r_ictx->up != r_ictx)
		ntfs_index_ctx_disconnect_reinit(r_ictx);
	r_ictx->is_locked = 0;
	r_ictx->actx = NULL;
	ntfs_attr_search_ctx_put(actx);
	ntfs_mft_record_unmap(base_ni);
	ictx->is_root = 1;
	ictx->is_locked = 0;
	ictx->is_dirty = 0;
	ictx->actx = NULL;
	ictx->upl = NULL;
	ictx->pl = NULL;
	ictx->kaddr = NULL;
	ictx->ia = NULL;
	ictx->entry = NULL;
	goto free_block;
undo_root:
	(void)ntfs_index_root_put_back(idx_ni, actx, root_eo, blk_first, ent_bytes, was_node);
restore_ctx:
	ntfs_index_ctx_make_root(ictx, actx, root_eo, root_first, entry_ofs);
	// A new root context linked in the path goes out of it again.
	if (r_ictx->up != r_ictx)
		ntfs_index_ctx_disconnect_reinit(r_ictx);
	r_ictx->is_locked = 0;
	r_ictx->actx = NULL;
free_block:
	if (buf) {
		OSFree(buf, bsize, ntfs_malloc_tag);
		buf = NULL;
	}
	if (first_block) {
		if (upl)
			ntfs_page_dump(idx_ni, upl, pl);
		if (sizes_set)
			ntfs_index_set_sizes(idx_ni, 0, 0);
		lck_rw_lock_exclusive(&idx_ni->rl.lock);
		err2 = ntfs_cluster_free_from_rl(vol, idx_ni->rl.rl, 0, -1, NULL);
		if (err2) {
			ntfs_error(vol->mp, "Failed to rollback cluster allocation (error %d).  Run "
				   "chkdsk to recover the lost space.", err2);
			NVolSetErrors(vol);
		}
		err2 = ntfs_rl_truncate_nolock(vol, &idx_ni->rl, 0);
		if (err2)
			panic("%s(): err2\n", __FUNCTION__);
		lck_rw_unlock_exclusive(&idx_ni->rl.lock);
	}
put_ctx:
	if (r_ictx->up != r_ictx)
		ntfs_index_ctx_disconnect_reinit(r_ictx);
	ntfs_index_ctx_put(r_ictx);
	ntfs_error(vol->mp, "Failed (error %d).", err);
	return err;
}

errno_t ntfs_insert_index_allocation_attribute(ntfs_inode *base_ni, ntfs_attr_search_ctx *actx,
		ntfs_inode *idx_ni)
{
	ntfs_volume *vol = idx_ni->vol;
	mount_t mp = vol->mp;
	const unsigned long long mft_no = (unsigned long long)base_ni->mft_no;
	ATTR_LIST_ENTRY *al_entry = NULL;
	bool entry_inserted = false;
	unsigned mp_size;
	errno_t err;

	lck_rw_lock_shared(&idx_ni->rl.lock);
	err = ntfs_get_size_for_mapping_pairs(vol, idx_ni->rl.rl, 0, -1, &mp_size);
	if (err)
		panic("%s(): err (ntfs_get_size_for_mapping_pairs())\n", __FUNCTION__);
	const u32 name_size = (2 * idx_ni->name_len + 7) & ~7u;
	const u32 mp_ofs = ATTR_RECORD_NON_RESIDENT_SIZE + name_size;
	const u32 rec_len = (mp_ofs + mp_size + 7) & ~7u;
	MFT_RECORD *base_m = actx->m;
	for (;;) {
		if (base_ni != actx->ni)
			panic("%s(): ni != ctx->ni\n", __FUNCTION__);
		err = ntfs_attr_record_make_space(actx->m, actx->a, rec_len);
		if (!err)
			break;
		if (err != ENOSPC)
			panic("%s(): err != ENOSPC\n", __FUNCTION__);
		if (ntfs_attr_record_is_only_one(actx->m, actx->a))
			panic("%s(): ntfs_attr_record_is_only_one()\n", __FUNCTION__);
		if (NInoAttrList(base_ni)) {
			// The new attribute gets an extent record of its own.
			ntfs_inode *ext_ni;
			MFT_RECORD *ext_m;
			ATTR_RECORD *ext_a;
			err = ntfs_mft_record_alloc(vol, NULL, NULL, base_ni, &ext_ni, &ext_m, &ext_a);
			if (err) {
				ntfs_error(mp, "Failed to add index allocation attribute to mft_no 0x%llx "
					   "because allocating a new extent mft record failed (error %d).",
					   mft_no, err);
				lck_rw_unlock_shared(&idx_ni->rl.lock);
				return err;
			}
			if (!actx->base_ni) {
				actx->base_ni = base_ni;
				actx->base_m = base_m;
			}
			actx->ni = ext_ni;
			actx->m = ext_m;
			actx->a = ext_a;
			if (ntfs_attr_record_make_space(ext_m, ext_a, rec_len))
				panic("%s(): err (ntfs_attr_record_make_space())\n", __FUNCTION__);
			break;
		}
		// Adding the list may move records to extent records: the runlist lock is not
		// held across it (the index inode's own lock keeps the runlist as it is).
		lck_rw_unlock_shared(&idx_ni->rl.lock);
		err = ntfs_attr_list_add(base_ni, base_m, NULL);
		if (err) {
			ntfs_error(mp, "Failed to add attribute list attribute to mft_no 0x%llx "
				   "(error %d).", mft_no, err);
			return err;
		}
		ntfs_attr_search_ctx_reinit(actx);
		err = ntfs_attr_lookup(AT_INDEX_ALLOCATION, idx_ni->name, idx_ni->name_len, 0, NULL, 0,
				       actx);
		if (!err)
			panic("%s() !err\n", __FUNCTION__);
		if (err != ENOENT) {
			ntfs_error(mp, "Failed to add index allocation attribute to mft_no 0x%llx "
				   "because looking up the attribute failed (error %d).", mft_no, err);
			return err;
		}
		if (actx->m != base_m)
			panic("%s(): m != ctx->m\n", __FUNCTION__);
		lck_rw_lock_shared(&idx_ni->rl.lock);
	}
	MFT_RECORD *m = actx->m;
	ATTR_RECORD *a = actx->a;
	const s64 alloc = ntfs_inode_get_allocated_size(idx_ni);
	a->type = cpu_to_le32(AT_INDEX_ALLOCATION);
	a->length = cpu_to_le32(rec_len);
	a->non_resident = 1;
	a->name_length = (u8)idx_ni->name_len;
	a->name_offset = cpu_to_le16(ATTR_RECORD_NON_RESIDENT_SIZE);
	a->flags = 0;
	a->instance = m->next_attr_instance;
	m->next_attr_instance = cpu_to_le16((u16)(le16_to_cpu(m->next_attr_instance) + 1));
	a->lowest_vcn = 0;
	a->highest_vcn = cpu_to_sle64((alloc >> vol->cluster_size_shift) - 1);
	a->mapping_pairs_offset = cpu_to_le16((u16)mp_ofs);
	a->compression_unit = 0;
	lck_spin_lock(&idx_ni->size_lock);
	a->allocated_size = cpu_to_sle64(idx_ni->allocated_size);
	a->data_size = cpu_to_sle64(idx_ni->data_size);
	a->initialized_size = cpu_to_sle64(idx_ni->initialized_size);
	lck_spin_unlock(&idx_ni->size_lock);
	memcpy((u8 *)a + ATTR_RECORD_NON_RESIDENT_SIZE, idx_ni->name, 2 * idx_ni->name_len);
	err = ntfs_mapping_pairs_build(vol, (s8 *)a + mp_ofs, rec_len - mp_ofs, idx_ni->rl.rl, 0,
				       -1, NULL);
	lck_rw_unlock_shared(&idx_ni->rl.lock);
	if (err)
		panic("%s(): err (ntfs_mapping_pairs_build())\n", __FUNCTION__);
	NInoSetMrecNeedsDirtying(actx->ni);
	if (!NInoAttrList(base_ni))
		return 0;
	// The list entry goes where the failed look-up left the list's insertion point.
	err = ntfs_attr_list_entry_insert(base_ni, base_m, actx, &al_entry);
	entry_inserted = al_entry != NULL;
	if (!err)
		return 0;
	ntfs_attr_list_record_insert_undo(base_ni, base_m, actx, AT_INDEX_ALLOCATION, true,
					  entry_inserted ? al_entry : NULL);
	return err;
}

// ---------------------------------------------------------------------------------------------
// Insertion and node split

// The size of a new entry built from a key of key_len bytes and data_len data bytes, without
// the child VCN an internal node adds.
static u32 ntfs_index_new_entry_size(ntfs_inode *idx_ni, u32 key_len, u32 data_len)
{
	u32 size;

	if (ntfs_index_is_i30(idx_ni)) {
		size = (u32)sizeof(INDEX_ENTRY) + key_len;
	} else {
		size = ((key_len + 20) & ~4u) + data_len;
		if (idx_ni == idx_ni->vol->secure_sdh_ni)
			size += 4;
	}
	return (size + NTFS_INDEX_ALIGN - 1) & ~(NTFS_INDEX_ALIGN - 1);
}

// Whether splitting the block of cur around its median p leaves both halves with a keyed entry
// and inside a block, the entry that cur receives (of insert_entry_size bytes at entry_nr, when
// it is not the median itself) included. Only blocks much smaller than their entries can fail.
static bool ntfs_index_split_fits(ntfs_index_context *cur, u32 p, bool promote_inserted,
				  bool inserts)
{
	ntfs_inode *idx_ni = cur->idx_ni;
	const u32 n = cur->nr_entries - 1; // keyed entries
	const u32 q = cur->entry_nr;
	INDEX_ENTRY *end_ie = cur->entries[n];
	const u32 end_len = le16_to_cpu(end_ie->length);
	const u32 first_right = promote_inserted ? p : p + 1;
	u32 left_keyed = p, right_keyed = n - first_right;
	u64 left_bytes = (u64)((u8 *)cur->entries[p] - (u8 *)cur->entries[0]) + end_len;
	u64 right_bytes = first_right <= n ? (u64)((u8 *)end_ie - (u8 *)cur->entries[first_right]) +
						     end_len : end_len;
	if (inserts && !promote_inserted) {
		if (q <= p) {
			left_keyed++;
			left_bytes += cur->insert_entry_size;
		} else {
			right_keyed++;
			right_bytes += cur->insert_entry_size;
		}
	}
	const u32 room = ntfs_index_block_room(idx_ni->block_size);
	const u32 left_room = le32_to_cpu(cur->index->allocated_size) -
			      le32_to_cpu(cur->index->entries_offset);
	// An internal node may be left holding only its END entry; a leaf block may not.
	const bool is_node = cur->index->flags & INDEX_NODE;
	if (!is_node && (!left_keyed || !right_keyed))
		return false;
	return left_bytes <= left_room && right_bytes <= room;
}

// Phase 1 undo: every right block allocated from cur down to ictx is given back.
static void ntfs_index_split_undo(ntfs_index_context *ictx, ntfs_index_context *cur)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	ntfs_volume *vol = idx_ni->vol;
	ntfs_inode *bmp_ni;
	errno_t err;

	if (!NInoIndexAllocPresent(idx_ni))
		return;
	ntfs_index_ctx_path_unlock(ictx);
	err = ntfs_attr_inode_get(ictx->base_ni, AT_BITMAP, idx_ni->name, idx_ni->name_len, false,
				  LCK_RW_TYPE_SHARED, &bmp_ni);
	if (err) {
		ntfs_error(vol->mp, "Failed to get index bitmap inode (error %d).  Cannot undo index "
			   "block allocation.  Leaving inconsistent metadata.  Run chkdsk.", err);
		NVolSetErrors(vol);
		return;
	}
	for (ntfs_index_context *c = cur;; c = c->down) {
		if (c->right_kaddr) {
			if (!c->right_ia)
				panic("%s(): !cur_ictx->right_ia\n", __FUNCTION__);
			if (c->right_vcn < 0)
				panic("%s(): cur_ictx->right_vcn < 0\n", __FUNCTION__);
			const s64 b = (c->right_vcn << idx_ni->vcn_size_shift) >>
				      idx_ni->block_size_shift;
			err = ntfs_bitmap_clear_bit(bmp_ni, b);
			if (err) {
				ntfs_error(vol->mp, "Failed to undo index block allocation in "
					   "(error %d).  Leaving inconsistent metadata.  Run chkdsk.",
					   err);
				NVolSetErrors(vol);
			}
			c->right_kaddr = NULL;
		}
		if (c == ictx || c->down->is_root)
			break;
	}
	lck_rw_unlock_shared(&bmp_ni->lock);
	vnode_put(bmp_ni->vn);
}

// Reports a node that could not be mapped again half way through an insertion.
static errno_t ntfs_index_split_relock_failed(ntfs_volume *vol, errno_t err)
{
	ntfs_error(vol->mp, "Failed to relock index context (error %d).  Leaving corrupt index.  "
		   "Run chkdsk.", err);
	NVolSetErrors(vol);
	return err;
}

errno_t ntfs_index_entry_add_or_node_split(ntfs_index_context *ictx, const bool split_only,
		u32 size, const void *key, const u32 key_len, const void *data, const u32 data_len)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	ntfs_volume *vol = idx_ni->vol;
	ntfs_index_context *cur, *child;
	const bool is_i30 = ntfs_index_is_i30(idx_ni);
	errno_t err;

	if (!ictx->is_locked)
		panic("%s(): !ictx->is_locked\n", __FUNCTION__);
	if (!split_only) {
		size = ntfs_index_new_entry_size(idx_ni, key_len, data_len);
		// The entry must fit an empty internal block (with its child VCN and a 24-byte
		// END entry), or no split could ever make room for it.
		if (size + sizeof(leVCN) + sizeof(INDEX_ENTRY) + sizeof(leVCN) >
		    ntfs_index_block_room(idx_ni->block_size)) {
			ntfs_error(vol->mp, "Index entry of %u bytes does not fit in an index block "
				   "of %u bytes.", size, (unsigned)idx_ni->block_size);
			return is_i30 ? ENAMETOOLONG : ENOSPC;
		}
		if (ictx->index->flags & INDEX_NODE)
			size += sizeof(leVCN);
	}
	ictx->promote_inserted = 0;
	ictx->insert_from_key = 1;
	ictx->insert_entry_size = size;
	cur = ictx;
	// Phase 1: up the path, splitting (by allocating right blocks) every node without room.
	while (cur->bytes_free < cur->insert_entry_size) {
		if (!cur->is_locked)
			panic("%s(): !cur_ictx->is_locked\n", __FUNCTION__);
		if (cur->is_root) {
			if (cur->insert_ictx && cur->insert_ictx->is_locked) {
				if (cur->insert_ictx->is_root)
					panic("%s(): insert_ictx->is_root\n", __FUNCTION__);
				ntfs_index_ctx_unlock(cur->insert_ictx);
			}
			err = ntfs_index_move_root_to_allocation_block(cur);
			if (err) {
				ntfs_error(vol->mp, "Failed to move index root to index allocation "
					   "block (error %d).", err);
				goto undo;
			}
			continue;
		}
		ntfs_index_context *parent = cur->up;
		u32 p = (cur->nr_entries - 1) / 2;
		const u32 q = cur->entry_nr;
		bool promote = false;
		cur->split_node = 1;
		if (q == p && (!split_only || cur != ictx)) {
			promote = true;
		} else if (q < p) {
			p--;
		} else if (q == p) {
			if (cur->nr_entries < 2)
				panic("%s(): cur_ictx->nr_entries < 2\n", __FUNCTION__);
			p = (cur->nr_entries - 2) / 2;
		}
		// Refuse a split that cannot work (blocks too small for their entries) while
		// nothing has changed yet.
		if (!ntfs_index_split_fits(cur, p, promote, !split_only || cur != ictx)) {
			ntfs_error(vol->mp, "Index block of inode 0x%llx cannot be split to make room "
				   "for an entry of %u bytes.", (unsigned long long)idx_ni->mft_no,
				   cur->insert_entry_size);
			err = is_i30 && !split_only ? ENAMETOOLONG : ENOSPC;
			goto undo;
		}
		if (promote) {
			cur->promote_inserted = 1;
			parent->insert_from_key = cur->insert_from_key;
			parent->insert_entry_nr = cur->insert_entry_nr;
			parent->insert_entry_size = cur->insert_entry_size;
			parent->insert_ictx = cur->insert_ictx;
		} else {
			parent->insert_from_key = 0;
			parent->insert_entry_nr = p;
			parent->insert_entry_size = le16_to_cpu(cur->entries[p]->length);
			parent->insert_ictx = cur;
		}
		parent->promote_inserted = 0;
		if (cur == ictx && !(cur->index->flags & INDEX_NODE))
			parent->insert_entry_size += sizeof(leVCN);
		cur->promote_entry_nr = p;
		ntfs_index_ctx_unlock(cur);
		err = ntfs_index_block_alloc(cur, &cur->right_vcn, &cur->right_ia,
					     &cur->right_upl_ofs, &cur->right_upl, &cur->right_pl,
					     &cur->right_kaddr);
		if (err) {
			ntfs_error(vol->mp, "Failed to allocate index allocation block (error %d).",
				   err);
			cur->right_kaddr = NULL;
			goto undo;
		}
		ntfs_page_unmap(idx_ni, cur->right_upl, cur->right_pl, true);
		cur->right_upl = NULL;
		cur = parent;
		if (cur->is_locked)
			panic("%s(): cur_ictx->is_locked\n", __FUNCTION__);
		if (cur->is_root && cur->insert_ictx) {
			ntfs_index_context *ins = cur->insert_ictx;
			if (ins->is_root)
				panic("%s(): insert_ictx->is_root\n", __FUNCTION__);
			if (ins->is_locked)
				panic("%s(): insert_ictx->is_locked\n", __FUNCTION__);
			err = ntfs_index_ctx_relock(ins);
			if (err)
				goto undo;
		}
		err = ntfs_index_ctx_relock(cur);
		if (err)
			goto undo;
	}
	// Phase 2: down the path, inserting each median into its parent before the child is cut.
	child = NULL;
	if (cur != ictx) {
		child = cur->down;
		if (child->is_root)
			panic("%s(): child_ictx->is_root\n", __FUNCTION__);
	} else if (split_only) {
		return 0;
	}
	for (;;) {
		if (!cur->is_locked)
			panic("%s(): !cur_ictx->is_locked\n", __FUNCTION__);
		if (!cur->promote_inserted) {
			ntfs_index_context *ins = NULL;
			INDEX_ENTRY *ie;
			if (!cur->insert_from_key) {
				ins = cur->insert_ictx;
				if (!ins)
					panic("%s(): !insert_ictx\n", __FUNCTION__);
				if (!cur->is_root) {
					err = ntfs_index_ctx_lock_two(cur, ins);
					if (err)
						return ntfs_index_split_relock_failed(vol, err);
				} else if (!ins->is_locked) {
					panic("%s(): !insert_ictx->is_locked\n", __FUNCTION__);
				}
			}
			err = ntfs_index_node_make_space(cur, cur->insert_entry_size);
			if (err) {
				// Cannot happen after the splits were checked; never write past the
				// node if it does.
				ntfs_error(vol->mp, "No room for index entry of %u bytes after node "
					   "split (error %d).  Leaving corrupt index.  Run chkdsk.",
					   cur->insert_entry_size, err);
				NVolSetErrors(vol);
				return EIO;
			}
			ntfs_index_entry_mark_dirty(cur);
			ie = cur->entry;
			if (ins) {
				INDEX_ENTRY *src = ins->entries[cur->insert_entry_nr];
				memcpy(ie, src, le16_to_cpu(src->length));
			} else {
				if (split_only)
					panic("%s(): split_only\n", __FUNCTION__);
				memset(ie, 0, cur->insert_entry_size);
				if (is_i30) {
					memcpy(&ie->indexed_file, data, sizeof(ie->indexed_file));
				} else {
					const u16 dofs = (u16)((key_len + 20) & ~4u);
					ie->data_offset = cpu_to_le16(dofs);
					ie->data_length = cpu_to_le16((u16)data_len);
					memcpy((u8 *)ie + dofs, data, data_len);
				}
				ie->key_length = cpu_to_le16((u16)key_len);
				memcpy(ntfs_ie_key(ie), key, key_len);
			}
			ie->length = cpu_to_le16((u16)cur->insert_entry_size);
			if (cur->index->flags & INDEX_NODE) {
				if (!child)
					panic("%s(): !child_ictx\n", __FUNCTION__);
				if (le16_to_cpu(ie->flags) & INDEX_ENTRY_END)
					panic("%s(): entry->flags & INDEX_ENTRY_END\n", __FUNCTION__);
				ie->flags = cpu_to_le16(le16_to_cpu(ie->flags) | INDEX_ENTRY_NODE);
				ntfs_ie_set_sub_node_vcn(ie, child->vcn);
				INDEX_ENTRY *next = (INDEX_ENTRY *)((u8 *)ie + le16_to_cpu(ie->length));
				if (!(le16_to_cpu(next->flags) & INDEX_ENTRY_NODE))
					panic("%s(): !(entry->flags & INDEX_ENTRY_NODE)\n", __FUNCTION__);
				ntfs_ie_set_sub_node_vcn(next, child->right_vcn);
			}
		}
		if (!child)
			return 0;
		// Cut the child in two.
		if (!child->split_node)
			panic("%s(): !child_ictx->split_node\n", __FUNCTION__);
		if (cur->insert_ictx && cur->insert_ictx != cur && cur->insert_ictx->is_locked &&
		    !cur->insert_from_key)
			ntfs_index_ctx_unlock(cur->insert_ictx);
		if (cur->is_locked)
			ntfs_index_ctx_unlock(cur);
		cur = child;
		if (cur->is_locked)
			ntfs_index_ctx_unlock(cur);
		if (cur->right_is_locked)
			panic("%s(): cur_ictx->right_is_locked\n", __FUNCTION__);
		if (cur->upl_ofs <= cur->right_upl_ofs) {
			err = ntfs_index_ctx_relock(cur);
			if (err)
				return ntfs_index_split_relock_failed(vol, err);
		}
		if (cur->upl_ofs == cur->right_upl_ofs) {
			cur->right_ia = ntfs_rebase(cur->right_ia,
					(intptr_t)((uintptr_t)cur->kaddr - (uintptr_t)cur->right_kaddr));
			cur->right_kaddr = cur->kaddr;
		} else {
			upl_t upl;
			upl_page_info_t *pl;
			u8 *kaddr;
			err = ntfs_page_map(idx_ni, cur->right_upl_ofs, &upl, &pl, &kaddr, true);
			if (err) {
				ntfs_error(vol->mp, "Failed to map index page (error %d).", err);
				return ntfs_index_split_relock_failed(vol, err);
			}
			cur->right_upl = upl;
			cur->right_pl = pl;
			cur->right_ia = ntfs_rebase(cur->right_ia,
					(intptr_t)((uintptr_t)kaddr - (uintptr_t)cur->right_kaddr));
			cur->right_kaddr = kaddr;
			cur->right_is_locked = 1;
			if (cur->upl_ofs > cur->right_upl_ofs) {
				err = ntfs_index_ctx_relock(cur);
				if (err) {
					ntfs_page_unmap(idx_ni, upl, pl, false);
					cur->right_upl = NULL;
					cur->right_is_locked = 0;
					return ntfs_index_split_relock_failed(vol, err);
				}
			}
		}
		{
			const u32 p = cur->promote_entry_nr;
			INDEX_HEADER *ih = cur->index;
			INDEX_HEADER *rih = &cur->right_ia->index;
			INDEX_ENTRY *median = cur->entries[p];
			INDEX_ENTRY *first = cur->promote_inserted ? median : cur->entries[p + 1];
			INDEX_ENTRY *end_ie = cur->entries[cur->nr_entries - 1];
			const bool is_node = ih->flags & INDEX_NODE;
			VCN median_vcn = 0;
			if (!cur->promote_inserted &&
			    (le16_to_cpu(median->flags) & INDEX_ENTRY_NODE)) {
				if (!is_node)
					panic("%s(): !(cur_ictx->index->flags & INDEX_NODE)\n",
					      __FUNCTION__);
				median_vcn = ntfs_ie_sub_node_vcn(median);
			}
			if (!(le16_to_cpu(end_ie->flags) & INDEX_ENTRY_END))
				panic("%s(): !(end_entry->flags & INDEX_ENTRY_END)\n", __FUNCTION__);
			const u32 end_len = le16_to_cpu(end_ie->length);
			const u32 to_copy = (u32)((u8 *)end_ie + end_len - (u8 *)first);
			const u32 reo = le32_to_cpu(rih->entries_offset);
			if (reo + to_copy > le32_to_cpu(rih->allocated_size)) {
				ntfs_error(vol->mp, "Right half of split index node does not fit its "
					   "block.  Leaving corrupt index.  Run chkdsk.");
				NVolSetErrors(vol);
				return EIO;
			}
			u8 *rfirst = (u8 *)rih + reo;
			// Where the insertion position lands in the right block, if it goes there.
			const u32 entry_ofs = (u32)((u8 *)cur->entry - (u8 *)first);
			memcpy(rfirst, first, to_copy);
			rih->index_length = cpu_to_le32(reo + to_copy);
			rih->flags = ih->flags;
			if (end_ie != median)
				memmove(median, end_ie, end_len);
			ih->index_length = cpu_to_le32((u32)((u8 *)median + end_len - (u8 *)ih));
			if (le16_to_cpu(median->flags) & INDEX_ENTRY_NODE) {
				if (cur->promote_inserted) {
					ntfs_index_context *gc = cur->down;
					if (cur == ictx || gc->is_root)
						panic("%s(): !grandchild\n", __FUNCTION__);
					ntfs_ie_set_sub_node_vcn(median, gc->vcn);
					ntfs_ie_set_sub_node_vcn((INDEX_ENTRY *)rfirst, gc->right_vcn);
				} else {
					ntfs_ie_set_sub_node_vcn(median, median_vcn);
				}
			}
			if (!cur->promote_inserted && p < cur->entry_nr) {
				VCN v = cur->vcn;
				cur->vcn = cur->right_vcn;
				cur->right_vcn = v;
				INDEX_BLOCK *b = cur->ia;
				cur->ia = cur->right_ia;
				cur->right_ia = b;
				cur->index = &cur->ia->index;
				if (cur->right_is_locked) {
					s64 o = cur->upl_ofs;
					cur->upl_ofs = cur->right_upl_ofs;
					cur->right_upl_ofs = o;
					upl_t u = cur->upl;
					cur->upl = cur->right_upl;
					cur->right_upl = u;
					upl_page_info_t *l = cur->pl;
					cur->pl = cur->right_pl;
					cur->right_pl = l;
					u8 *k = cur->kaddr;
					cur->kaddr = cur->right_kaddr;
					cur->right_kaddr = k;
				}
				cur->entry = (INDEX_ENTRY *)(rfirst + entry_ofs);
			}
			if (cur->right_is_locked) {
				ntfs_page_unmap(idx_ni, cur->right_upl, cur->right_pl, true);
				cur->right_upl = NULL;
				cur->right_is_locked = 0;
			}
			ntfs_index_entry_mark_dirty(cur);
			child = (is_node && cur != ictx) ? cur->down : NULL;
			if (child && child->is_root)
				child = NULL;
		}
		if (!child && split_only)
			return 0;
	}
undo:
	ntfs_index_split_undo(ictx, cur);
	ntfs_error(vol->mp, "Failed (error %d).", err);
	return err;
}

// ---------------------------------------------------------------------------------------------
// Deletion

// Removes the entry ie (checked against the node when the node was loaded) from the locked
// node of ictx, the root's attribute and record shrinking with it, and marks the node dirty.
static void ntfs_index_entry_remove(ntfs_index_context *ictx, INDEX_ENTRY *ie)
{
	INDEX_HEADER *ih = ictx->index;
	const u32 len = le16_to_cpu(ie->length);
	u8 *from = (u8 *)ie + len;

	if (ictx->is_root) {
		MFT_RECORD *m = ictx->actx->m;
		ATTR_RECORD *a = ictx->actx->a;
		const u32 in_use = le32_to_cpu(m->bytes_in_use);
		memmove(ie, from, (size_t)((u8 *)m + in_use - from));
		m->bytes_in_use = cpu_to_le32(in_use - len);
		a->length = cpu_to_le32(le32_to_cpu(a->length) - len);
		a->value_length = cpu_to_le32(le32_to_cpu(a->value_length) - len);
		ih->index_length = cpu_to_le32(le32_to_cpu(ih->index_length) - len);
		ih->allocated_size = ih->index_length;
	} else {
		const u32 ilen = le32_to_cpu(ih->index_length);
		memmove(ie, from, (size_t)((u8 *)ih + ilen - from));
		ih->index_length = cpu_to_le32(ilen - len);
	}
	ntfs_index_entry_mark_dirty(ictx);
}

// Gives back the blocks of the freed list headed by freed (none of them the root).
static void ntfs_index_free_list_blocks(ntfs_index_context *freed)
{
	ntfs_index_context *c = freed;

	do {
		if (c->is_root)
			panic("%s(): ictx->is_root\n", __FUNCTION__);
		if (c->is_locked)
			ntfs_index_ctx_unlock(c);
		errno_t err = ntfs_index_block_free(c);
		if (err) {
			ntfs_error(c->idx_ni->vol->mp, "Failed to deallocate no longer used index "
				   "block VCN 0x%llx (error %d).  Run chkdsk to recover the lost "
				   "index block.", (unsigned long long)c->vcn, err);
			NVolSetErrors(c->idx_ni->vol);
		}
		c = c->down;
	} while (c != freed);
}

// Descends from ictx (on entry nr) to the leftmost (leftmost true) or rightmost leaf of the
// subtree of that entry; the leaf's context is returned through leaf, on its first entry or on
// its END entry.
static errno_t ntfs_index_descend_to_leaf(ntfs_index_context *ictx, u32 nr, bool leftmost,
					  ntfs_index_context **leaf)
{
	ntfs_index_context *c = ictx;
	errno_t err;

	c->entry_nr = nr;
	c->entry = c->entries[nr];
	do {
		err = ntfs_index_descend_into_child_node(&c);
		if (err)
			return err;
		c->entry_nr = leftmost ? 0 : c->nr_entries - 1;
		c->entry = c->entries[c->entry_nr];
	} while (le16_to_cpu(c->entry->flags) & INDEX_ENTRY_NODE);
	*leaf = c;
	return 0;
}

// After ntfs_index_ctx_lock_two (leaf, p): when p was not locked (its block shares the leaf's
// page), p takes the page over; otherwise the leaf is unlocked.
static void ntfs_index_hand_over(ntfs_index_context *leaf, ntfs_index_context *p)
{
	if (!p->is_locked) {
		if (p->is_root)
			panic("%s(): parent_ictx->is_root\n", __FUNCTION__);
		if (p->upl_ofs != leaf->upl_ofs)
			panic("%s(): parent_ictx->upl_ofs != suc_ictx->upl_ofs\n", __FUNCTION__);
		p->upl = leaf->upl;
		p->pl = leaf->pl;
		p->kaddr = leaf->kaddr;
		p->is_dirty = leaf->is_dirty;
		p->is_locked = 1;
		leaf->upl = NULL;
		leaf->is_dirty = 0;
		leaf->is_locked = 0;
	} else if (leaf->is_locked) {
		ntfs_index_ctx_unlock(leaf);
	}
}

// Copies the first n bytes of the internal entry src into the gap just opened at dst as a leaf
// entry of n bytes.
static void ntfs_index_copy_as_leaf(INDEX_ENTRY *dst, const INDEX_ENTRY *src, u32 n)
{
	memcpy(dst, src, n);
	dst->length = cpu_to_le16((u16)n);
	dst->flags = cpu_to_le16(le16_to_cpu(dst->flags) & ~INDEX_ENTRY_NODE);
}

errno_t ntfs_index_root_prepare_replace(ntfs_index_context *ictx, const u32 new_ie_size)
{
	MFT_RECORD *m = ictx->actx->m;
	ATTR_RECORD *a = ictx->actx->a;
	INDEX_HEADER *ih = ictx->index;
	INDEX_ENTRY *ie = ictx->entry;
	const u32 old = le16_to_cpu(ie->length);
	const s64 delta = (s64)new_ie_size - old;
	const u32 in_use = le32_to_cpu(m->bytes_in_use);

	if (old < sizeof(INDEX_ENTRY) + sizeof(leVCN) || new_ie_size < 24 ||
	    (new_ie_size & 7))
		return EINVAL;
	if ((s64)in_use + delta > (s64)le32_to_cpu(m->bytes_allocated))
		return ENOSPC;
	u8 *src = (u8 *)ie + old - sizeof(leVCN);
	memmove((u8 *)ie + new_ie_size - sizeof(leVCN), src, (size_t)((u8 *)m + in_use - src));
	m->bytes_in_use = cpu_to_le32((u32)(in_use + delta));
	a->length = cpu_to_le32((u32)(le32_to_cpu(a->length) + delta));
	a->value_length = cpu_to_le32((u32)(le32_to_cpu(a->value_length) + delta));
	ih->index_length = cpu_to_le32((u32)(le32_to_cpu(ih->index_length) + delta));
	ih->allocated_size = ih->index_length;
	return 0;
}

errno_t ntfs_index_block_prepare_replace(ntfs_index_context *ictx, const u32 new_ie_size)
{
	INDEX_HEADER *ih = ictx->index;
	INDEX_ENTRY *ie = ictx->entry;
	const u32 old = le16_to_cpu(ie->length);
	const s64 delta = (s64)new_ie_size - old;
	const u32 ilen = le32_to_cpu(ih->index_length);

	if (old < sizeof(INDEX_ENTRY) + sizeof(leVCN) || new_ie_size < 24 || (new_ie_size & 7))
		return EINVAL;
	if ((s64)ilen + delta > (s64)le32_to_cpu(ih->allocated_size))
		return ENOSPC;
	u8 *src = (u8 *)ie + old - sizeof(leVCN);
	memmove((u8 *)ie + new_ie_size - sizeof(leVCN), src, (size_t)((u8 *)ih + ilen - src));
	ih->index_length = cpu_to_le32((u32)(ilen + delta));
	return 0;
}

errno_t ntfs_index_entry_replace(ntfs_index_context *ictx, ntfs_index_context *new_ictx)
{
	if (!ictx->is_match || !new_ictx->is_match)
		panic("%s(): !ictx->is_match || !new_ictx->is_match\n", __FUNCTION__);
	if (!(le16_to_cpu(ictx->entry->flags) & INDEX_ENTRY_NODE))
		panic("%s(): !(ictx->entry->flags & INDEX_ENTRY_NODE)\n", __FUNCTION__);
	if (le16_to_cpu(new_ictx->entry->flags) & INDEX_ENTRY_NODE)
		panic("%s(): new_ictx->entry->flags & INDEX_ENTRY_NODE\n", __FUNCTION__);
	const u32 s = le16_to_cpu(new_ictx->entry->length) + (u32)sizeof(leVCN);
	errno_t err = ictx->is_root ? ntfs_index_root_prepare_replace(ictx, s) :
				      ntfs_index_block_prepare_replace(ictx, s);
	if (err)
		return err;
	memcpy(ictx->entry, new_ictx->entry, s - sizeof(leVCN));
	ictx->entry->length = cpu_to_le16((u16)s);
	ictx->entry->flags = cpu_to_le16(le16_to_cpu(ictx->entry->flags) | INDEX_ENTRY_NODE);
	// A block that shares its page with new_ictx's is written with that page.
	if (ictx->is_locked)
		ntfs_index_entry_mark_dirty(ictx);
	return 0;
}

errno_t ntfs_index_make_empty(ntfs_index_context *ictx)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	ntfs_inode *base_ni = ictx->base_ni;
	ntfs_volume *vol = idx_ni->vol;
	ntfs_inode *bmp_ni;
	ntfs_attr_search_ctx *actx;
	MFT_RECORD *m;
	errno_t err;

	if (ictx->is_locked)
		panic("%s(): ictx->is_locked\n", __FUNCTION__);
	err = ntfs_attr_inode_get(base_ni, AT_BITMAP, idx_ni->name, idx_ni->name_len, false,
				  LCK_RW_TYPE_EXCLUSIVE, &bmp_ni);
	if (err) {
		ntfs_error(vol->mp, "Failed to get index bitmap inode (error %d).", err);
		return err;
	}
	err = ntfs_attr_set(bmp_ni, 0, ntfs_inode_get_data_size(bmp_ni), 0);
	if (err) {
		ntfs_error(vol->mp, "Failed to deallocate index block(s) in index bitmap.");
		goto undo;
	}
	err = ntfs_mft_record_map(base_ni, &m);
	if (err) {
		ntfs_error(vol->mp, "ntfs_mft_record_map() failed (error %d).", err);
		goto undo;
	}
	actx = ntfs_attr_search_ctx_get(base_ni, m);
	if (!actx) {
		err = ENOMEM;
		ntfs_mft_record_unmap(base_ni);
		goto undo;
	}
	err = ntfs_attr_lookup(AT_INDEX_ROOT, idx_ni->name, idx_ni->name_len, 0, NULL, 0, actx);
	if (err) {
		if (err == ENOENT) {
			ntfs_error(vol->mp, "Index root attribute missing in inode 0x%llx.  Run "
				   "chkdsk.", (unsigned long long)idx_ni->mft_no);
			NVolSetErrors(vol);
			err = EIO;
		}
		ntfs_attr_search_ctx_put(actx);
		ntfs_mft_record_unmap(base_ni);
		goto undo;
	}
	{
		ATTR_RECORD *a = actx->a;
		INDEX_ROOT *ir = (INDEX_ROOT *)((u8 *)a + le16_to_cpu(a->value_offset));
		INDEX_HEADER *ih = &ir->index;
		const u32 vlen = le32_to_cpu(a->value_length);
		INDEX_ENTRY *ie = (INDEX_ENTRY *)((u8 *)ih + le32_to_cpu(ih->entries_offset));
		if (a->non_resident || vlen < sizeof(INDEX_ROOT) ||
		    !ntfs_index_header_is_valid(ih, vlen - (u32)offsetof(INDEX_ROOT, index), true) ||
		    !ntfs_is_index_entry_valid(ie, ih, (u8 *)ih + le32_to_cpu(ih->index_length))) {
			ntfs_error(vol->mp, "Corrupt index root in inode 0x%llx.  Run chkdsk.",
				   (unsigned long long)idx_ni->mft_no);
			NVolSetErrors(vol);
			ntfs_attr_search_ctx_put(actx);
			ntfs_mft_record_unmap(base_ni);
			err = EIO;
			goto undo;
		}
		if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_END))
			panic("%s(): !(ie->flags & INDEX_ENTRY_END)\n", __FUNCTION__);
		if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE))
			panic("%s(): !(ie->flags & INDEX_ENTRY_NODE)\n", __FUNCTION__);
		ie->length = cpu_to_le16((u16)(le16_to_cpu(ie->length) - sizeof(leVCN)));
		ie->flags = cpu_to_le16(le16_to_cpu(ie->flags) & ~INDEX_ENTRY_NODE);
		ih->index_length = cpu_to_le32(le32_to_cpu(ih->index_length) - (u32)sizeof(leVCN));
		ih->allocated_size = ih->index_length;
		ih->flags &= (u8)~INDEX_NODE;
		if (ntfs_resident_attr_value_resize(actx->m, a, (u32)offsetof(INDEX_ROOT, index) +
						    le32_to_cpu(ih->index_length)))
			panic("%s(): err\n", __FUNCTION__);
		NInoSetMrecNeedsDirtying(actx->ni);
		ntfs_attr_search_ctx_put(actx);
		ntfs_mft_record_unmap(base_ni);
	}
	// The allocation shrinks to nothing but stays; a failure only keeps unused space.
	if (!ntfs_attr_resize(idx_ni, 0, ictx) && NInoNonResident(bmp_ni))
		(void)ntfs_attr_resize(bmp_ni, 0, ictx);
	lck_rw_unlock_exclusive(&bmp_ni->lock);
	vnode_put(bmp_ni->vn);
	idx_ni->highest_set_bit = -1;
	return 0;
undo:
	{
		ntfs_index_context *c = ictx;
		do {
			if (!c->is_root) {
				const s64 b = (c->vcn << idx_ni->vcn_size_shift) >>
					      idx_ni->block_size_shift;
				errno_t err2 = ntfs_bitmap_set_bit(bmp_ni, b);
				if (err2) {
					ntfs_error(vol->mp, "Failed to undo deallocation of index "
						   "block in index bitmap (error %d) of inode 0x%llx.  "
						   "Leaving inconsistent metadata.  Run chkdsk.", err2,
						   (unsigned long long)idx_ni->mft_no);
					NVolSetErrors(vol);
				}
			}
			c = c->down;
		} while (c != ictx);
	}
	lck_rw_unlock_exclusive(&bmp_ni->lock);
	vnode_put(bmp_ni->vn);
	ntfs_error(vol->mp, "Failed (error %d).", err);
	return err;
}

// Climbs from the context c, just taken out of the path into the freed list headed by freed,
// over every ancestor left holding only its END entry, moving each into the freed list. The
// first ancestor with a keyed entry is returned (the root when the whole path empties).
static ntfs_index_context *ntfs_index_climb_freeing(ntfs_index_context *parent,
						    ntfs_index_context *freed, bool *emptied)
{
	*emptied = false;
	while (parent->nr_entries < 2) {
		if (parent->nr_entries != 1)
			panic("%s(): parent_ictx->nr_entries != 1\n", __FUNCTION__);
		if (parent->is_root) {
			*emptied = true;
			return parent;
		}
		ntfs_index_context *up = parent->up;
		if (parent->is_locked)
			ntfs_index_ctx_unlock(parent);
		ntfs_index_ctx_move(parent, freed);
		parent = up;
	}
	return parent;
}

// Splits the node of ictx so that need bytes fit and answers -EAGAIN (the caller looks up
// again), or the split's error.
static errno_t ntfs_index_delete_split(ntfs_index_context *ictx, u32 need)
{
	errno_t err = ntfs_index_node_split(ictx, need);
	return err ? err : -EAGAIN;
}

errno_t ntfs_index_entry_delete(ntfs_index_context *ictx)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	ntfs_volume *vol = idx_ni->vol;
	ntfs_index_context *freed = NULL, *release = NULL, *p_ictx, *leaf;
	INDEX_ENTRY *ie;
	bool emptied;
	errno_t err;

	if (!ictx->is_locked)
		panic("%s(): !ictx->is_locked\n", __FUNCTION__);
	ie = ictx->entry;
	if (le16_to_cpu(ie->flags) & INDEX_ENTRY_END)
		panic("%s(): ie->flags & INDEX_ENTRY_END\n", __FUNCTION__);
	if (!(le16_to_cpu(ie->flags) & INDEX_ENTRY_NODE)) {
		// A leaf entry.
		if (ictx->nr_entries > 2 || ictx->is_root) {
			ntfs_index_entry_remove(ictx, ie);
			return 0;
		}
		// The leaf block empties: it goes with every ancestor it leaves empty.
		if (!ictx->down->is_root)
			panic("%s(): !ictx->down->is_root\n", __FUNCTION__);
		release = ictx->down;
		ntfs_index_context *parent = ictx->up;
		ntfs_index_ctx_unlock(ictx);
		ntfs_index_ctx_disconnect_reinit(ictx);
		freed = ictx;
		p_ictx = ntfs_index_climb_freeing(parent, freed, &emptied);
		if (emptied) {
			// The root joins the freed list right above ictx: the index is empty.
			if (p_ictx->is_locked)
				ntfs_index_ctx_unlock(p_ictx);
			ntfs_index_ctx_move(p_ictx, ictx->up);
			return ntfs_index_make_empty(ictx);
		}
		if (p_ictx->is_locked)
			panic("%s(): parent_ictx->is_locked\n", __FUNCTION__);
		err = ntfs_index_ctx_relock(p_ictx);
		if (err) {
			ntfs_error(vol->mp, "Failed to relock the parent index node (error %d).", err);
			goto out;
		}
		INDEX_ENTRY *pe = p_ictx->entry;
		const u32 k = p_ictx->entry_nr;
		if (!(le16_to_cpu(pe->flags) & INDEX_ENTRY_NODE) ||
		    !(p_ictx->index->flags & INDEX_NODE))
			panic("%s(): !(parent_ictx->follow_entry->flags & INDEX_ENTRY_NODE) || "
			      "!(parent_ictx->index->flags & INDEX_NODE)\n", __FUNCTION__);
		u32 need;
		if (!(le16_to_cpu(pe->flags) & INDEX_ENTRY_END)) {
			// The separator moves down to the front of its right neighbour subtree.
			const u32 n = le16_to_cpu(pe->length) - (u32)sizeof(leVCN);
			need = n;
			err = ntfs_index_descend_to_leaf(p_ictx, k + 1, true, &leaf);
			if (err) {
				ntfs_error(vol->mp, "Failed to descend to node containing successor "
					   "entry (error %d).", err);
				goto out;
			}
			if (le16_to_cpu(leaf->entry->flags) & INDEX_ENTRY_NODE)
				panic("%s(): suc_ictx->follow_entry->flags & INDEX_ENTRY_NODE\n",
				      __FUNCTION__);
			if (n > leaf->bytes_free)
				goto split_leaf;
			err = ntfs_index_ctx_lock_two(leaf, p_ictx);
			if (err)
				goto out;
			if (n > leaf->bytes_free)
				goto split_leaf;
			if (ntfs_index_node_make_space(leaf, n))
				panic("%s(): err\n", __FUNCTION__);
			ntfs_index_copy_as_leaf(leaf->entry, p_ictx->entries[k], n);
			ntfs_index_entry_mark_dirty(leaf);
			ntfs_index_hand_over(leaf, p_ictx);
			p_ictx->entry_nr = k;
			p_ictx->entry = p_ictx->entries[k];
			ntfs_index_entry_remove(p_ictx, p_ictx->entry);
		} else {
			// The emptied subtree was the last child: the left sibling's separator moves
			// down to the end of the previous leaf and the END entry takes its child.
			if (!k)
				panic("%s(): parent_ictx->entry_nr == 0\n", __FUNCTION__);
			INDEX_ENTRY *ls = p_ictx->entries[k - 1];
			const u32 n = le16_to_cpu(ls->length) - (u32)sizeof(leVCN);
			need = n;
			err = ntfs_index_descend_to_leaf(p_ictx, k - 1, false, &leaf);
			if (err) {
				ntfs_error(vol->mp, "Failed to descend to node containing predecessor "
					   "entry of left-hand sibling entry (error %d).", err);
				goto out;
			}
			if (n > leaf->bytes_free)
				goto split_leaf;
			err = ntfs_index_ctx_lock_two(leaf, p_ictx);
			if (err)
				goto out;
			if (n > leaf->bytes_free)
				goto split_leaf;
			if (ntfs_index_node_make_space(leaf, n))
				panic("%s(): err\n", __FUNCTION__);
			ls = p_ictx->entries[k - 1];
			ntfs_index_copy_as_leaf(leaf->entry, ls, n);
			ntfs_index_entry_mark_dirty(leaf);
			ntfs_index_hand_over(leaf, p_ictx);
			ntfs_ie_set_sub_node_vcn(p_ictx->entries[k], ntfs_ie_sub_node_vcn(ls));
			p_ictx->entry_nr = k - 1;
			p_ictx->entry = ls;
			ntfs_index_entry_remove(p_ictx, ls);
		}
		if (p_ictx->is_locked)
			ntfs_index_ctx_unlock(p_ictx);
		ntfs_index_free_list_blocks(freed);
		err = 0;
		goto out;
split_leaf:
		if (p_ictx->is_locked)
			ntfs_index_ctx_unlock(p_ictx);
		if (!leaf->is_locked) {
			err = ntfs_index_ctx_relock(leaf);
			if (err)
				goto out;
		}
		err = ntfs_index_delete_split(leaf, need);
		goto out;
	}
	// An internal entry: its in-order predecessor takes its place.
	{
		ntfs_index_context *pred;
		const u32 k = ictx->entry_nr;
		err = ntfs_index_lookup_predecessor(ictx, &pred);
		if (err) {
			ntfs_error(vol->mp, "Failed to look up predecessor of index node entry to be "
				   "deleted (error %d).", err);
			return err;
		}
		if (pred->nr_entries <= 2) {
			if (pred->nr_entries < 2)
				panic("%s(): pred_ictx->nr_entries < 2\n", __FUNCTION__);
			if (!pred->down->is_root)
				panic("%s(): !pred_ictx->down->is_root\n", __FUNCTION__);
			const u32 pl = le16_to_cpu(pred->entry->length);
			ntfs_index_context *parent = pred->up;
			if (pred->is_locked)
				ntfs_index_ctx_unlock(pred);
			ntfs_index_ctx_disconnect_reinit(pred);
			freed = pred;
			release = pred;
			p_ictx = ntfs_index_climb_freeing(parent, freed, &emptied);
			if (emptied)
				panic("%s(): emptied past the entry to delete\n", __FUNCTION__);
			if (p_ictx == ictx) {
				// PR goes to the front of E's right neighbour subtree.
				if (ictx->is_locked)
					ntfs_index_ctx_unlock(ictx);
				err = ntfs_index_ctx_relock(ictx);
				if (err) {
					ntfs_error(vol->mp, "Failed to relock the parent index node "
						   "(error %d).", err);
					goto out;
				}
				err = ntfs_index_descend_to_leaf(ictx, k + 1, true, &leaf);
				if (err) {
					ntfs_error(vol->mp, "Failed to descend to node containing "
						   "successor entry (error %d).", err);
					goto out;
				}
				if (pl > leaf->bytes_free) {
					err = ntfs_index_delete_split(leaf, pl);
					goto out;
				}
				if (pred->is_locked)
					panic("%s(): deallocate_ictx->is_locked\n", __FUNCTION__);
				err = ntfs_index_ctx_lock_two(leaf, pred);
				if (err)
					goto out;
				if (ntfs_index_node_make_space(leaf, pl))
					panic("%s(): err\n", __FUNCTION__);
				memcpy(leaf->entry, pred->entry, pl);
				ntfs_index_entry_mark_dirty(leaf);
				if (pred->is_locked)
					ntfs_index_ctx_unlock(pred);
				ntfs_index_ctx_unlock(leaf);
				err = ntfs_index_ctx_relock(ictx);
				if (err) {
					ntfs_error(vol->mp, "Failed to relock the parent index node "
						   "(error %d).", err);
					errno_t err2 = ntfs_index_ctx_relock(leaf);
					if (err2) {
						ntfs_error(vol->mp, "Failed to relock index context (error "
							   "%d).  Leaving corrupt index.  Run chkdsk.",
							   err2);
						NVolSetErrors(vol);
						err = err2;
						goto out;
					}
					ntfs_index_entry_remove(leaf, leaf->entry);
					ntfs_index_ctx_unlock(leaf);
					goto out;
				}
				ictx->entry_nr = k;
				ictx->entry = ictx->entries[k];
				ntfs_index_entry_remove(ictx, ictx->entry);
				ntfs_index_ctx_unlock(ictx);
				ntfs_index_free_list_blocks(freed);
				err = 0;
				goto out;
			}
			// The chain hangs below P inside E's left subtree: P's last separator moves
			// down to the rightmost leaf, PR after it, and that leaf gives the
			// predecessor.
			if (p_ictx->is_locked)
				panic("%s(): parent_ictx->is_locked\n", __FUNCTION__);
			if (p_ictx->is_root)
				panic("%s(): parent_ictx->is_root\n", __FUNCTION__);
			err = ntfs_index_ctx_relock(p_ictx);
			if (err) {
				ntfs_error(vol->mp, "Failed to relock the parent index node (error %d).",
					   err);
				goto out;
			}
			const u32 kp = p_ictx->entry_nr;
			if (!kp)
				panic("%s(): parent_ictx->entry_nr == 0\n", __FUNCTION__);
			INDEX_ENTRY *ls = p_ictx->entries[kp - 1];
			const u32 n = le16_to_cpu(ls->length) - (u32)sizeof(leVCN);
			err = ntfs_index_descend_to_leaf(p_ictx, kp - 1, false, &leaf);
			if (err) {
				ntfs_error(vol->mp, "Failed to descend to node containing leaf "
					   "predecessor entry of non-leaf predecessor entry of leaf "
					   "predecessor entry of entry to be deleted (error %d).", err);
				goto out;
			}
			if (n + pl > leaf->bytes_free) {
				err = ntfs_index_delete_split(leaf, n + pl);
				goto out;
			}
			err = ntfs_index_ctx_lock_two(leaf, p_ictx);
			if (err)
				goto out;
			{
				// Relocks may move the leaf's mapping: the gap is kept as an offset.
				const u32 end_nr = leaf->entry_nr;
				const size_t gap_ofs = (size_t)((u8 *)leaf->entry - (u8 *)leaf->index);
				INDEX_ENTRY *gap = leaf->entry;
				if (ntfs_index_node_make_space(leaf, n + pl))
					panic("%s(): err\n", __FUNCTION__);
				ls = p_ictx->entries[kp - 1];
				ntfs_index_copy_as_leaf(gap, ls, n);
				// LS leaves P; its child goes to P's END entry.
				const VCN ls_vcn = ntfs_ie_sub_node_vcn(ls);
				const u32 ls_len = le16_to_cpu(ls->length);
				INDEX_HEADER *pih = p_ictx->index;
				const u32 pilen = le32_to_cpu(pih->index_length);
				memmove(ls, (u8 *)ls + ls_len, (size_t)((u8 *)pih + pilen -
									  ((u8 *)ls + ls_len)));
				ntfs_ie_set_sub_node_vcn(ls, ls_vcn);
				pih->index_length = cpu_to_le32(pilen - ls_len);
				p_ictx->bytes_free += ls_len;
				p_ictx->nr_entries--;
				if (p_ictx->is_locked) {
					ntfs_index_entry_mark_dirty(p_ictx);
					ntfs_index_ctx_unlock(p_ictx);
				}
				ntfs_index_entry_mark_dirty(leaf);
				if (pred->is_locked)
					panic("%s(): deallocate_ictx->is_locked\n", __FUNCTION__);
				err = ntfs_index_ctx_lock_two(leaf, pred);
				if (err)
					goto out;
				gap = (INDEX_ENTRY *)((u8 *)leaf->index + gap_ofs);
				memcpy((u8 *)gap + n, pred->entry, pl);
				ntfs_index_entry_mark_dirty(leaf);
				if (pred->is_locked)
					ntfs_index_ctx_unlock(pred);
				ntfs_index_ctx_unlock(leaf);
				ntfs_index_free_list_blocks(freed);
				ntfs_index_ctx_put(freed);
				freed = release = NULL;
				err = ntfs_index_ctx_lock_two(leaf, ictx);
				if (err)
					return err;
				if (leaf->nr_entries + 2 > leaf->max_entries)
					panic("%s(): pred_ictx->nr_entries > pred_ictx->max_entries\n",
					      __FUNCTION__);
				// The leaf's pointers were rebased by the relock; find the gap again.
				gap = leaf->entries[end_nr];
				leaf->entry_nr = end_nr + 1;
				leaf->entry = (INDEX_ENTRY *)((u8 *)gap + n);
				leaf->is_match = 1;
				leaf->bytes_free -= n + pl;
				leaf->nr_entries += 2;
				leaf->entries[end_nr + 1] = leaf->entry;
				leaf->entries[end_nr + 2] = (INDEX_ENTRY *)((u8 *)gap + n + pl);
				pred = leaf;
			}
		}
		// Replace E by PR.
		if (!pred->is_locked)
			panic("%s(): !pred_ictx->is_locked\n", __FUNCTION__);
		if (!ictx->is_locked) {
			err = ntfs_index_ctx_lock_two(pred, ictx);
			if (err)
				goto out;
		}
		const s64 d = (s64)le16_to_cpu(pred->entry->length) -
			      ((s64)le16_to_cpu(ictx->entry->length) - (s64)sizeof(leVCN));
		if (d <= (s64)ictx->bytes_free) {
			err = ntfs_index_entry_replace(ictx, pred);
			if (err) {
				ntfs_error(vol->mp, "Failed to replace index entry by its predecessor "
					   "(error %d).", err);
				goto out;
			}
			if (ictx->is_locked)
				ntfs_index_ctx_unlock(ictx);
			ntfs_index_entry_remove(pred, pred->entry);
			err = 0;
			goto out;
		}
		// No room for PR in E's node: split that node first.
		if (!ictx->is_locked) {
			if (ictx->is_root)
				panic("%s(): ictx->is_root\n", __FUNCTION__);
			if (ictx->upl_ofs != pred->upl_ofs)
				panic("%s(): ictx->upl_ofs != pred_ictx->upl_ofs\n", __FUNCTION__);
			ntfs_index_hand_over(pred, ictx);
		} else if (pred->is_locked) {
			ntfs_index_ctx_unlock(pred);
		}
		if (!ictx->is_locked)
			panic("%s(): !ictx->is_locked\n", __FUNCTION__);
		err = ntfs_index_delete_split(ictx, (u32)d);
	}
out:
	if (release && release != ictx)
		ntfs_index_ctx_put(release);
	return err;
}

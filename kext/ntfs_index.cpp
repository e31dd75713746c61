// Index B+trees: the contexts that hold one node each along a descent path (set-up, linking,
// locking, relocking and release), the loading and validation of a node's entries, and the
// look-up and iteration that position a context in collation order.
#include "ntfs_index.h"

#include "ntfs_attr.h"
#include "ntfs_collate.h"
#include "ntfs_debug.h"
#include "ntfs_inode.h"
#include "ntfs_mft.h"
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
	} while (le16_to_cpu(ictx->entry->flags) & INDEX_ENTRY_END);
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

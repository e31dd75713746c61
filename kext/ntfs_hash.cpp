// The inode cache: the hash table of live inodes under one mutex, look-up with the waits for
// inodes being created or reclaimed, get-or-insert with its race against a concurrent insert of
// the same key, and the set-up of a new inode from its key.
#include "ntfs_hash.h"

#include "ntfs_debug.h"
#include "ntfs_sfm.h"
#include "ntfs_unistr.h"
#include "ntfs_vfsops.h"

ntfs_list_head<ntfs_inode> *ntfs_inode_hash_table;
u_long ntfs_inode_hash_mask;
lck_mtx_t ntfs_inode_hash_lock;

// hashinit makes an array of one pointer per bucket.
static_assert(sizeof(ntfs_list_head<ntfs_inode>) == sizeof(void *));

errno_t ntfs_inode_hash_init(void)
{
	ntfs_inode_hash_table = (ntfs_list_head<ntfs_inode> *)hashinit(desiredvnodes, M_TEMP,
			&ntfs_inode_hash_mask);
	if (!ntfs_inode_hash_table) {
		ntfs_error(NULL, "Failed to allocate ntfs inode hash table.");
		return ENOMEM;
	}
	lck_mtx_init(&ntfs_inode_hash_lock, ntfs_lock_grp, ntfs_lock_attr);
	return 0;
}

void ntfs_inode_hash_deinit(void)
{
	lck_mtx_destroy(&ntfs_inode_hash_lock, ntfs_lock_grp);
	hashdestroy(ntfs_inode_hash_table, M_TEMP, ntfs_inode_hash_mask);
	ntfs_inode_hash_table = NULL;
	ntfs_inode_hash_mask = 0;
}

bool ntfs_inode_test(ntfs_inode *ni, const ntfs_inode_key *key)
{
	if (ni->mft_no != key->mft_no)
		return false;
	if (NInoAttr(ni)) {
		ntfs_volume *vol = ni->vol;

		if (ni->type != key->type)
			return false;
		if (!ntfs_are_names_equal(ni->name, ni->name_len, key->name, key->name_len,
				NVolCaseSensitive(vol), vol->upcase, vol->upcase_len))
			return false;
	} else if (key->type)
		return false;
	return NInoRaw(ni) == (key->raw != 0);
}

ntfs_inode *ntfs_inode_hash_list_find_nolock(ntfs_volume *vol, ntfs_list_head<ntfs_inode> *list,
		const ntfs_inode_key *key)
{
	ntfs_inode *ni;

retry:
	for (ni = list->lh_first; ni; ni = ni->hash_link.le_next) {
		if (ni->vol != vol || !ntfs_inode_test(ni, key))
			continue;
		if (NInoReclaim(ni) || NInoAlloc(ni)) {
			// Wait until it is published or gone; it may be freed meanwhile, so only
			// its address is used, as the wait channel.
			(void)msleep(ni, &ntfs_inode_hash_lock, PINOD | PDROP, __FUNCTION__, NULL);
			lck_mtx_lock(&ntfs_inode_hash_lock);
			goto retry;
		}
		return ni;
	}
	return NULL;
}

bool ntfs_inode_is_extent(const ntfs_inode *ni)
{
	// nr_extents of a base inode changes under its extent_lock but never becomes -1; that of
	// an extent inode is -1 from before it is published.
	return !NInoAttr(ni) && __atomic_load_n(&ni->nr_extents, __ATOMIC_RELAXED) == -1;
}

// Whether the match ni of key is of the kind the caller asks for. Only record keys (type 0)
// have two kinds: base inodes and extent inodes share their key space, so one record can have
// only one inode, and meeting the other kind means two files claim the record. Called under the
// hash mutex, which keeps ni from being freed.
static bool ntfs_inode_kind_matches(const ntfs_inode *ni, const ntfs_inode_key *key,
		const ntfs_inode_kind kind, const ntfs_inode *extent_base)
{
	if (key->type || kind == NTFS_INODE_ANY)
		return true;
	if (kind == NTFS_INODE_BASE)
		return !ntfs_inode_is_extent(ni);
	return ntfs_inode_is_extent(ni) && ni->base_ni == extent_base;
}

// The search with references behind ntfs_inode_hash_list_find; a match of the wrong kind is
// left alone (no reference taken) and answered with *wrong_kind set and NULL.
static ntfs_inode *ntfs_inode_hash_list_find_kind(ntfs_volume *vol,
		ntfs_list_head<ntfs_inode> *list, const ntfs_inode_key *key,
		const ntfs_inode_kind kind, const ntfs_inode *extent_base, bool *wrong_kind)
{
	*wrong_kind = false;
	for (;;) {
		ntfs_inode *ni;
		vnode_t vn;
		uint32_t vid = 0;

		lck_mtx_lock(&ntfs_inode_hash_lock);
		ni = ntfs_inode_hash_list_find_nolock(vol, list, key);
		if (!ni) {
			lck_mtx_unlock(&ntfs_inode_hash_lock);
			return NULL;
		}
		if (!ntfs_inode_kind_matches(ni, key, kind, extent_base)) {
			lck_mtx_unlock(&ntfs_inode_hash_lock);
			*wrong_kind = true;
			return NULL;
		}
		vn = ni->vn;
		if (vn)
			vid = vnode_vid(vn);
		lck_mtx_unlock(&ntfs_inode_hash_lock);
		// The identity number read under the mutex keeps a vnode that was recycled and
		// reused meanwhile from being taken for this inode's.
		if (!vn || !vnode_getwithvid(vn, vid))
			return ni;
	}
}

ntfs_inode *ntfs_inode_hash_list_find(ntfs_volume *vol, ntfs_list_head<ntfs_inode> *list,
		const ntfs_inode_key *key)
{
	bool wrong_kind;

	return ntfs_inode_hash_list_find_kind(vol, list, key, NTFS_INODE_ANY, NULL, &wrong_kind);
}

ntfs_inode *ntfs_inode_hash_lookup(ntfs_volume *vol, const ntfs_inode_key *key)
{
	return ntfs_inode_hash_list_find(vol, ntfs_inode_hash_list(vol, key->mft_no), key);
}

bool ntfs_inode_name_is_private(const ntfs_inode *ni)
{
	return ni->name_len && ni->name && ni->name != I30 &&
			ni->name != NTFS_SFM_RESOURCEFORK_NAME && ni->name != NTFS_SFM_AFPINFO_NAME;
}

void ntfs_inode_discard(ntfs_inode *ni)
{
	if (ntfs_inode_name_is_private(ni))
		OSFree(ni->name, (ni->name_len + 1) * (u32)sizeof(ntfschar), ntfs_malloc_tag);
	lck_rw_destroy(&ni->lock, ntfs_lock_grp);
	lck_spin_destroy(&ni->size_lock, ntfs_lock_grp);
	ntfs_rl_deinit(&ni->rl);
	lck_mtx_destroy(&ni->mrec_lock, ntfs_lock_grp);
	ntfs_rl_deinit(&ni->attr_list_rl);
	lck_mtx_destroy(&ni->extent_lock, ntfs_lock_grp);
	lck_mtx_destroy(&ni->attr_nis_lock, ntfs_lock_grp);
	OSFree(ni, sizeof(ntfs_inode), ntfs_malloc_tag);
}

errno_t ntfs_inode_hash_get_kind(ntfs_volume *vol, const ntfs_inode_key *key,
		const ntfs_inode_kind kind, const ntfs_inode *extent_base, ntfs_inode **nni)
{
	ntfs_list_head<ntfs_inode> *list = ntfs_inode_hash_list(vol, key->mft_no);
	ntfs_inode *ni, *new_ni;
	bool wrong_kind;

	*nni = NULL;
	ni = ntfs_inode_hash_list_find_kind(vol, list, key, kind, extent_base, &wrong_kind);
	if (wrong_kind)
		return EIO;
	if (ni) {
		*nni = ni;
		return 0;
	}
	new_ni = (ntfs_inode *)OSMalloc(sizeof(ntfs_inode), ntfs_malloc_tag);
	if (!new_ni) {
		// Reported as the cache's get, whichever form was called.
		__ntfs_error("ntfs_inode_hash_get", vol->mp, "Failed to allocate new ntfs_inode.");
		return ENOMEM;
	}
	if (ntfs_inode_init(vol, new_ni, key)) {
		ntfs_inode_discard(new_ni);
		__ntfs_error("ntfs_inode_hash_get", vol->mp, "Failed to initialize new ntfs_inode.");
		return ENOMEM;
	}
	// Another thread may have inserted the same key while the mutex was not held.
	for (;;) {
		vnode_t vn;
		uint32_t vid = 0;

		lck_mtx_lock(&ntfs_inode_hash_lock);
		ni = ntfs_inode_hash_list_find_nolock(vol, list, key);
		if (!ni)
			break;
		if (NInoLocked(ni)) {
			// Not yet published: wait, then look again (what was noted may be stale).
			(void)msleep(ni, &ntfs_inode_hash_lock, PINOD | PDROP, __FUNCTION__, NULL);
			continue;
		}
		if (!ntfs_inode_kind_matches(ni, key, kind, extent_base)) {
			lck_mtx_unlock(&ntfs_inode_hash_lock);
			ntfs_inode_discard(new_ni);
			return EIO;
		}
		vn = ni->vn;
		if (vn)
			vid = vnode_vid(vn);
		lck_mtx_unlock(&ntfs_inode_hash_lock);
		if (!vn || !vnode_getwithvid(vn, vid)) {
			ntfs_inode_discard(new_ni);
			*nni = ni;
			return 0;
		}
	}
	ntfs_list_insert_head(list, new_ni, &ntfs_inode::hash_link);
	lck_mtx_unlock(&ntfs_inode_hash_lock);
	// The hash mutex is never held together with the volume's inodes_lock.
	lck_mtx_lock(&vol->inodes_lock);
	ntfs_list_insert_head(&vol->inodes, new_ni, &ntfs_inode::inodes_link);
	lck_mtx_unlock(&vol->inodes_lock);
	*nni = new_ni;
	return 0;
}

ntfs_inode *ntfs_inode_hash_get(ntfs_volume *vol, const ntfs_inode_key *key)
{
	ntfs_inode *ni;

	(void)ntfs_inode_hash_get_kind(vol, key, NTFS_INODE_ANY, NULL, &ni);
	return ni;
}

void ntfs_inode_hash_rm_nolock(ntfs_inode *ni)
{
	if (ni->hash_link.le_prev)
		ntfs_list_remove(ni, &ntfs_inode::hash_link);
}

void __ntfs_inode_init(ntfs_volume *vol, ntfs_inode *ni)
{
	ni->vol = vol;
	ni->vn = NULL;
	ni->nr_refs = 0;
	ni->nr_opens = 0;
	lck_rw_init(&ni->lock, ntfs_lock_grp, ntfs_lock_attr);
	ni->block_size = vol->sector_size;
	ni->block_size_shift = vol->sector_size_shift;
	lck_spin_init(&ni->size_lock, ntfs_lock_grp, ntfs_lock_attr);
	ni->allocated_size = ni->data_size = ni->initialized_size = 0;
	ni->seq_no = 0;
	ni->link_count = 0;
	ni->uid = vol->uid;
	ni->gid = vol->gid;
	ni->mode = 0;
	ni->rdev = 0;
	ni->file_attributes = 0;
	ni->creation_time = {};
	ni->last_data_change_time = {};
	ni->last_mft_change_time = {};
	ni->last_access_time = {};
	ntfs_rl_init(&ni->rl);
	ni->mrec_mft_ni = NULL;
	lck_mtx_init(&ni->mrec_lock, ntfs_lock_grp, ntfs_lock_attr);
	ni->mrec_buf = NULL;
	ni->mrec_dbuf = NULL;
	ni->mrec = NULL;
	ni->attr_list_size = 0;
	ni->attr_list_alloc = 0;
	ni->attr_list = NULL;
	ntfs_rl_init(&ni->attr_list_rl);
	ni->compressed_size = -1;
	ni->compression_block_size = 0;
	ni->collation_rule = 0;
	ni->vcn_size_shift = 0;
	ni->nr_dirhints = 0;
	ni->dirhint_tag = 0;
	ntfs_tailq_init(&ni->dirhints);
	lck_mtx_init(&ni->extent_lock, ntfs_lock_grp, ntfs_lock_attr);
	ni->nr_extents = 0;
	ni->extent_alloc = 0;
	lck_mtx_init(&ni->attr_nis_lock, ntfs_lock_grp, ntfs_lock_attr);
	ni->nr_attr_nis = 0;
	ni->attr_nis_alloc = 0;
	ni->extent_nis = NULL;
	ni->attr_nis = NULL;
}

errno_t ntfs_inode_init(ntfs_volume *vol, ntfs_inode *ni, const ntfs_inode_key *key)
{
	// Nothing of a new record is trusted: links, Valid caches and padding all start at 0.
	bzero(ni, sizeof(*ni));
	ni->state = (1u << NI_Locked) | (1u << NI_Alloc);
	ni->mft_no = key->mft_no;
	ni->type = key->type;
	if (key->type == AT_INDEX_ALLOCATION)
		NInoSetMstProtected(ni);
	ni->name = key->name;
	ni->name_len = key->name_len;
	if (key->raw)
		NInoSetRaw(ni);
	__ntfs_inode_init(vol, ni);
	if (!key->type)
		return 0;
	NInoSetAttr(ni);
	if (ntfs_inode_name_is_private(ni)) {
		u32 size = (ni->name_len + 1) * (u32)sizeof(ntfschar);
		ntfschar *name = (ntfschar *)OSMalloc(size, ntfs_malloc_tag);

		if (!name) {
			// Nothing was copied: the caller must not free the key's name.
			ni->name = NULL;
			ni->name_len = 0;
			return ENOMEM;
		}
		memcpy(name, key->name, ni->name_len * sizeof(ntfschar));
		name[ni->name_len] = 0;
		ni->name = name;
	}
	return 0;
}

void ntfs_inode_unlock_alloc(ntfs_inode *ni)
{
	// Under the mutex: a look-up that saw Alloc set is either not yet asleep, and will see
	// the bit clear, or asleep, and is woken.
	lck_mtx_lock(&ntfs_inode_hash_lock);
	NInoClearAllocLocked(ni);
	lck_mtx_unlock(&ntfs_inode_hash_lock);
	wakeup(ni);
}

void ntfs_inode_wakeup(ntfs_inode *ni)
{
	wakeup(ni);
}

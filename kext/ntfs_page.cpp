// Page access: one page of an inode's cached data mapped through a one-page page list of the
// unified buffer cache, filled from disk when asked, and given back clean, dirty or thrown away;
// and ntfs_pagein, the one routine that fills page lists from disk for every kind of inode
// (through the cluster layer for non-resident data, from the MFT record for resident data).
#include "ntfs_page.h"

#include "ntfs_compress.h"

#include "ntfs_attr.h"
#include "ntfs_debug.h"
#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_vfsops.h"
#include "ntfs_vnops.h"
#include "ntfs_volume.h"

// Succeeds with the one-page list still held and its page mapped, so the caller has to end with
// exactly one of ntfs_page_unmap and ntfs_page_dump. A failure after the alignment check gives
// back whatever was obtained and sets *upl to NULL.
errno_t ntfs_page_map_ext(ntfs_inode *ni, s64 ofs, upl_t *upl, upl_page_info_t **pl, u8 **kaddr,
			  const bool uptodate, const bool rw)
{
	ntfs_volume *vol = ni->vol;
	vnode_t vn = ni->vn;
	if (ofs & NTFS_PAGE_MASK)
		panic("%s() called with non page aligned offset (0x%llx).", __FUNCTION__,
				(unsigned long long)ofs);
	lck_spin_lock(&ni->size_lock);
	// The smaller of the cached size and data_size bounds the offset. With sizes 8192 and 5000 and
	// 4096-byte pages, offset 4096 is accepted, as the page holds the last 904 bytes, while 8192
	// is refused.
	s64 size = ubc_getsize(vn);
	if (size > ni->data_size)
		size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	// Page 0 of an empty regular file may be mapped so that a first write can fill it.
	if (ofs >= size && !(!ofs && !size && vnode_isreg(vn))) {
		ntfs_error(vol->mp, "Offset 0x%llx is outside the end of the attribute (0x%llx).",
				(unsigned long long)ofs, (unsigned long long)size);
		*upl = NULL;
		return EINVAL;
	}
	kern_return_t kerr = ubc_create_upl(vn, ofs, NTFS_PAGE_SIZE, upl, pl,
			UPL_SET_LITE | (rw ? UPL_WILL_MODIFY : 0));
	if (kerr != KERN_SUCCESS) {
		// No page to be had: a resource failure the caller reports, never a stop.
		ntfs_error(vol->mp, "Failed to get page (error %d).", (int)kerr);
		*upl = NULL;
		return kerr == KERN_RESOURCE_SHORTAGE ? ENOMEM : EIO;
	}
	errno_t err;
	// A page already valid in the cache is never read again. Without uptodate an invalid page is
	// handed out unfilled, and its contents mean nothing until the caller writes them.
	if (uptodate && !upl_valid_page(*pl, 0)) {
		// NTFS_UPL_LOCKED stops ntfs_pagein from taking ni->lock, so the caller must hold it
		// already. UPL_NOCOMMIT leaves the page list with this function, which still has to map or
		// abort it.
		err = ntfs_pagein(ni, ofs, NTFS_PAGE_SIZE, *upl, 0,
				UPL_IOSYNC | UPL_NOCOMMIT | NTFS_UPL_LOCKED);
		if (err) {
			ntfs_error(vol->mp, "Failed to read page (error %d).", err);
			goto fail;
		}
	}
	{
		vm_offset_t addr;
		kerr = ubc_upl_map(*upl, &addr);
		if (kerr == KERN_SUCCESS) {
			*kaddr = (u8 *)addr;
			return 0;
		}
	}
	ntfs_error(vol->mp, "Failed to map page (error %d).", (int)kerr);
	err = EIO;
fail:
	{
		// A valid page stays cached after a failed mapping, unless the vnode is uncached and the
		// page clean. An invalid one is dumped so that nobody finds its contents later.
		int abort_flags = UPL_ABORT_FREE_ON_EMPTY;
		if (!upl_valid_page(*pl, 0) || (vnode_isnocache(vn) && !upl_dirty_page(*pl, 0)))
			abort_flags |= UPL_ABORT_DUMP_PAGES;
		(void)ubc_upl_abort_range(*upl, 0, NTFS_PAGE_SIZE, abort_flags);
	}
	*upl = NULL;
	return err;
}

void ntfs_page_unmap(ntfs_inode *ni, upl_t upl, upl_page_info_t *pl, const bool mark_dirty)
{
	// Both states are sampled first, because the commit or abort below gives up the page list that
	// pl describes.
	const bool was_valid = upl_valid_page(pl, 0);
	const bool was_dirty = was_valid && upl_dirty_page(pl, 0);
	kern_return_t kerr = ubc_upl_unmap(upl);
	if (kerr != KERN_SUCCESS)
		ntfs_warning(ni->vol->mp, "ubc_upl_unmap() failed (error %d).", (int)kerr);
	if (!was_dirty && !mark_dirty && vnode_isnocache(ni->vn)) {
		(void)ubc_upl_abort_range(upl, 0, NTFS_PAGE_SIZE,
				UPL_ABORT_FREE_ON_EMPTY | UPL_ABORT_DUMP_PAGES);
		return;
	}
	// A page that was dirty on entry stays dirty even when mark_dirty is false, so an earlier
	// change still reaches the disk.
	int flags = UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_INACTIVATE;
	if (!was_valid && !mark_dirty)
		flags |= UPL_COMMIT_CLEAR_DIRTY;
	else if (was_dirty || mark_dirty)
		flags |= UPL_COMMIT_SET_DIRTY;
	(void)ubc_upl_commit_range(upl, 0, NTFS_PAGE_SIZE, flags);
}

// Drops the page without looking at its dirty state: changes not yet written are lost, and the
// next access has to read from disk again.
void ntfs_page_dump(ntfs_inode *ni, upl_t upl, upl_page_info_t *)
{
	kern_return_t kerr = ubc_upl_unmap(upl);
	if (kerr != KERN_SUCCESS)
		ntfs_warning(ni->vol->mp, "ubc_upl_unmap() failed (error %d).", (int)kerr);
	(void)ubc_upl_abort_range(upl, 0, NTFS_PAGE_SIZE,
			UPL_ABORT_FREE_ON_EMPTY | UPL_ABORT_DUMP_PAGES);
}

errno_t ntfs_pagein(ntfs_inode *ni, s64 ofs, u32 size, upl_t upl, u32 upl_ofs, int flags)
{
	ntfs_volume *vol = ni->vol;
	vnode_t vn = ni->vn;
	// Returns directly, since the fail path would abort a page list that does not exist.
	if (!upl) {
		ntfs_error(vol->mp, "NULL page list passed in (error EINVAL).");
		return EINVAL;
	}
	bool locked = false;
	errno_t err;
	s64 cache_size;
	if (S_ISDIR(ni->mode)) {
		ntfs_error(vol->mp, "Called for directory vnode.");
		err = EISDIR;
		goto fail;
	}
	// The flag is private to this driver and is stripped before flags reach the cluster layer.
	// locked remembers whether the lock was taken here, so that each exit releases only its own.
	if (flags & NTFS_UPL_LOCKED)
		flags &= ~NTFS_UPL_LOCKED;
	else {
		lck_rw_lock_shared(&ni->lock);
		locked = true;
	}
	if (NInoDeleted(ni)) {
		cache_purge(vn);
		err = ENOENT;
		goto fail;
	}
// Reached again after EAGAIN, with the page list unmapped: size and residency are judged afresh.
retry:
	cache_size = ubc_getsize(vn);
	if (ni->type != AT_INDEX_ALLOCATION) {
		if (NInoEncrypted(ni)) {
			if (ni->type != AT_DATA)
				panic("%s(): Encrypted non-data attribute.\n", __FUNCTION__);
			ntfs_warning(vol->mp, "Denying access to encrypted attribute (EACCES).");
			err = EACCES;
			goto fail;
		}
		if (NInoNonResident(ni) && NInoCompressed(ni) && !NInoRaw(ni)) {
			if (ni->type != AT_DATA)
				panic("%s(): Compressed non-data attribute.\n", __FUNCTION__);
			goto copy;
		}
	}
	if (NInoNonResident(ni)) {
		// Protected records must lose their fixups before anyone sees the page, hence the
		// completion callback.
		const bool protect = NInoMstProtected(ni) || NInoEncrypted(ni);
		err = cluster_pagein_ext(vn, upl, upl_ofs, ofs, (int)size, cache_size, flags,
				protect ? ntfs_cluster_iodone : NULL, NULL);
		if (err)
			ntfs_error(vol->mp, "Failed (cluster_pagein_ext(), error %d).", err);
		// The cluster layer has already committed or aborted the pages as flags ask, so this path
		// must not run through fail.
		if (locked)
			lck_rw_unlock_shared(&ni->lock);
		return err;
	}
copy:
	{
		if (ofs < 0 || ofs >= cache_size || (ofs & NTFS_PAGE_MASK) ||
				(size & NTFS_PAGE_MASK) || (upl_ofs & NTFS_PAGE_MASK)) {
			err = EINVAL;
			goto fail;
		}
		s64 n = cache_size - ofs;
		if ((s64)size < n)
			n = size;
		// Rounds up to whole pages. With 4096-byte pages, cache_size 10000, ofs 8192 and size
		// 16384, n goes from 1808 to 4096; the other 12288 bytes are aborted and size shrinks, so
		// later commits and aborts don't touch them twice.
		n = (n + NTFS_PAGE_MASK) & ~(s64)NTFS_PAGE_MASK;
		if ((s64)size > n) {
			if (!(flags & UPL_NOCOMMIT))
				(void)ubc_upl_abort_range(upl, upl_ofs + (u32)n, size - (u32)n,
						UPL_ABORT_ERROR | UPL_ABORT_FREE_ON_EMPTY);
			size = (u32)n;
		}
		vm_offset_t kaddr;
		kern_return_t kerr = ubc_upl_map(upl, &kaddr);
		if (kerr != KERN_SUCCESS) {
			ntfs_error(vol->mp, "ubc_upl_map() failed (error %d).", (int)kerr);
			err = EIO;
			goto fail;
		}
		if (!NInoNonResident(ni)) {
			// EAGAIN is not logged as an error: it leads to the retry below.
			err = ntfs_resident_attr_read(ni, ofs, size, (u8 *)kaddr + upl_ofs);
			if (err && err != EAGAIN)
				ntfs_error(vol->mp, "ntfs_resident_attr_read() failed (error %d).",
						err);
		} else {
			// Compressed: decompressed through the raw view of the same attribute.
			ntfs_inode *raw_ni;
			err = ntfs_raw_inode_get(ni, LCK_RW_TYPE_SHARED, &raw_ni);
			if (err)
				ntfs_error(vol->mp, "Failed to get raw inode (error %d).", err);
			else {
				if (!NInoRaw(raw_ni))
					panic("%s(): Requested raw inode but got non-raw one.\n",
							__FUNCTION__);
				int ioflags = 0;
				if (vnode_isnocache(vn) || vnode_isnocache(raw_ni->vn))
					ioflags |= IO_NOCACHE;
				if (vnode_isnoreadahead(vn) || vnode_isnoreadahead(raw_ni->vn))
					ioflags |= IO_RAOFF;
				err = ntfs_read_compressed(ni, raw_ni, ofs, (int)size,
						(u8 *)kaddr + upl_ofs, NULL, ioflags);
				if (err)
					ntfs_error(vol->mp, "ntfs_read_compressed() failed (error %d).",
							err);
				// The raw inode came back locked and with an iocount. The lock goes first, because
				// the inode may be reclaimed once the iocount is dropped.
				lck_rw_unlock_shared(&raw_ni->lock);
				vnode_put(raw_ni->vn);
			}
		}
		// Must precede the commit, the abort and the retry alike, as the retry may map the same
		// list again.
		kerr = ubc_upl_unmap(upl);
		if (kerr != KERN_SUCCESS) {
			ntfs_error(vol->mp, "ubc_upl_unmap() failed (error %d).", (int)kerr);
			if (!err)
				err = EIO;
		}
		if (!err) {
			if (!(flags & UPL_NOCOMMIT))
				(void)ubc_upl_commit_range(upl, upl_ofs, size,
						UPL_COMMIT_FREE_ON_EMPTY);
			if (locked)
				lck_rw_unlock_shared(&ni->lock);
			return 0;
		}
		if (err == EAGAIN)
			goto retry; // made non-resident meanwhile: read the non-resident way
	}
fail:
	// A memory shortage is transient, so ENOMEM aborts the pages without marking them in error.
	// Under UPL_NOCOMMIT the caller disposes of the list.
	if (!(flags & UPL_NOCOMMIT))
		(void)ubc_upl_abort_range(upl, upl_ofs, size,
				UPL_ABORT_FREE_ON_EMPTY | (err != ENOMEM ? UPL_ABORT_ERROR : 0));
	ntfs_error(vol->mp, "Failed (error %d).", err);
	if (locked)
		lck_rw_unlock_shared(&ni->lock);
	return err;
}

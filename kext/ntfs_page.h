// Page access: one 4096-byte page of an inode's cached data mapped into kernel memory through
// the unified buffer cache (read in first when asked), released clean or dirty, or thrown away;
// and ntfs_pagein, which fills a range of a page list from disk for any inode.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_types.h"

struct ntfs_inode;

// The page size of the system: every offset mapped here is a multiple of it.
constexpr u32 NTFS_PAGE_SIZE = 4096;
constexpr u32 NTFS_PAGE_SHIFT = 12;
constexpr u32 NTFS_PAGE_MASK = NTFS_PAGE_SIZE - 1;

// Flag bits of ntfs_pagein beyond the kernel's UPL_IOSYNC and UPL_NOCOMMIT: the caller already
// holds the inode's lock (never passed on to the kernel).
constexpr int NTFS_UPL_LOCKED = 0x80;

// Maps the page of ni's cached data at byte ofs (a multiple of 4096; panics otherwise). With
// uptodate, a page not valid in the cache is read first (ntfs_pagein under the caller's inode
// lock); rw says the caller will change it. The caller holds ni's lock (shared or exclusive)
// from map to unmap. 0 with *upl, *pl and *kaddr describing the page; otherwise *upl is NULL,
// nothing is held and the error is EINVAL (ofs at or past the readable size, except page 0 of
// an empty regular file), ENOMEM (no page list could be had), EIO (the page could not be
// mapped) or the read's error.
errno_t ntfs_page_map_ext(ntfs_inode *ni, s64 ofs, upl_t *upl, upl_page_info_t **pl, u8 **kaddr,
			  const bool uptodate, const bool rw);

// ntfs_page_map_ext reading the page in when needed: for readers and partial writers.
inline errno_t ntfs_page_map(ntfs_inode *ni, s64 ofs, upl_t *upl, upl_page_info_t **pl,
			     u8 **kaddr, const bool rw)
{
	return ntfs_page_map_ext(ni, ofs, upl, pl, kaddr, true, rw);
}

// ntfs_page_map_ext without reading: for writers that fill all 4096 bytes (or dump the page).
// The contents of a page that was not valid are undefined.
inline errno_t ntfs_page_grab(ntfs_inode *ni, s64 ofs, upl_t *upl, upl_page_info_t **pl,
			      u8 **kaddr, const bool rw)
{
	return ntfs_page_map_ext(ni, ofs, upl, pl, kaddr, false, rw);
}

// Unmaps a page of ntfs_page_map_ext and gives it back: committed dirty when mark_dirty or
// when the cache held it dirty, committed clean otherwise, or dropped when it is clean on a
// no-cache vnode. Never fails (an unmap failure is only reported).
void ntfs_page_unmap(ntfs_inode *ni, upl_t upl, upl_page_info_t *pl, const bool mark_dirty);

// Unmaps a page of ntfs_page_map_ext and throws its contents away (a grabbed page that the
// caller failed to fill).
void ntfs_page_dump(ntfs_inode *ni, upl_t upl, upl_page_info_t *pl);

// Fills size bytes of page list upl from byte upl_ofs of the list with ni's data from byte ofs.
// flags: UPL_IOSYNC, UPL_NOCOMMIT (the caller commits or aborts the list), NTFS_UPL_LOCKED (the
// caller holds ni's lock; otherwise it is taken shared here). Non-resident data goes through
// the cluster layer (MST-protected blocks with their fixups removed), resident data is copied
// from the MFT record, compressed data is decompressed; bytes past the initialized size read
// as zeroes. Without UPL_NOCOMMIT the range is committed on success and aborted on failure (as
// in error, except on ENOMEM). Errors: EINVAL (NULL list, bad offsets), EISDIR (a directory),
// ENOENT (a deleted inode), EACCES (encrypted data), ENOMEM, EIO or the read's error.
errno_t ntfs_pagein(ntfs_inode *ni, s64 ofs, u32 size, upl_t upl, u32 upl_ofs, int flags);

// The vnode operations of the extension: the table the kernel builds the operation vector from,
// the simple handlers (open, close, access, fsync, pathconf, the unsupported operations), name
// look-up, reading and writing, creating, removing, linking and renaming names, file and
// extended attributes, named streams, block I/O (strategy and the completion routines that keep
// multi-sector protection on the I/O path only), paging, block mapping, inactive (with the
// deferred deletion of unlinked inodes) and reclaim. readdirattr answers ENOTSUP.
#include "ntfs_vnops.h"

#include "kpi/utf8.h"

#include "buf_setfilter.h"
#include "ntfs_attr.h"
#include "ntfs_compress.h"
#include "ntfs_debug.h"
#include "ntfs_hash.h"
#include "ntfs_index.h"
#include "ntfs_bitmap.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_dir.h"
#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_mft.h"
#include "ntfs_mst.h"
#include "ntfs_page.h"
#include "ntfs_runlist.h"
#include "ntfs_sfm.h"
#include "ntfs_time.h"
#include "ntfs_unistr.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

// Answers the kernel's vnode operations for a mounted NTFS volume: the kernel fills ntfs_vnodeop_p
// from the table at the end and calls the handlers through it. A typical handler turns the vnode
// into its ntfs_inode, takes that inode's lock, rejects a deleted inode and then works on MFT
// records, the directory index or the page cache. Where two inodes are locked, a directory comes
// before the inode it names and a base inode before its stream. Writes change cached pages plus
// the sizes and times in memory, and page-out, strategy and inode sync carry these to disk.
// Unlinking removes names and lowers the link count; clusters and MFT records are released later,
// when the vnode goes inactive with no link left.
int (**ntfs_vnodeop_p)(void *);

// The names pathconf answers (the kernel's values).
constexpr int NTFS_PC_LINK_MAX = 1;
constexpr int NTFS_PC_NAME_MAX = 4;
constexpr int NTFS_PC_PATH_MAX = 5;
constexpr int NTFS_PC_PIPE_BUF = 6;
constexpr int NTFS_PC_CHOWN_RESTRICTED = 7;
constexpr int NTFS_PC_NO_TRUNC = 8;
constexpr int NTFS_PC_NAME_CHARS_MAX = 10;
constexpr int NTFS_PC_CASE_SENSITIVE = 11;
constexpr int NTFS_PC_CASE_PRESERVING = 12;
constexpr int NTFS_PC_FILESIZEBITS = 18;

// The inode an operation on an attribute inode counts on: its base inode.
static inline ntfs_inode *ntfs_base_inode(ntfs_inode *ni)
{
	// The result equals ni itself for a base inode, so callers compare the two to see whether a
	// second lock is involved.
	return NInoAttr(ni) ? ni->base_ni : ni;
}

// A system file for the times and the archive bit: a base inode of record 11 or below (10 or
// below on volumes of NTFS major version 1 or less).
static inline bool ntfs_is_system_file(const ntfs_inode *base_ni)
{
	// The test goes by record number alone, so the root directory counts as a system file too.
	// Callers that still want the root's times stamped exempt vol->root_ni themselves.
	return base_ni->mft_no <= (base_ni->vol->major_ver <= 1 ? SYSFILE_UPCASE : SYSFILE_EXTEND);
}

// ---------------------------------------------------------------------------------------------
// Simple handlers.

int ntfs_vnop_open(struct vnop_open_args *a)
{
	vnode_t vn = a->a_vp;
	ntfs_inode *ni = NTFS_I(vn);
	// A vnode can be without an NTFS inode; open refuses it because there is nothing to check or
	// to count against.
	if (!ni)
		return EINVAL;
	ntfs_volume *vol = ni->vol;
	// System files are never visible to name look-up; one reached anyway (a directory entry
	// naming it through a parent reference) means the volume is damaged.
	if (ni->mft_no < SYSFILE_RESERVED_COUNT && ni != vol->root_ni) {
		ntfs_error(vol->mp, "Refusing to open system mft_no 0x%llx, which a directory entry "
				"must not name.  Run chkdsk.", (unsigned long long)ni->mft_no);
		NVolSetErrors(vol);
		return EIO;
	}
	// Deleted and Encrypted are read under the shared lock. A deleted inode is also purged from
	// the name cache, otherwise the next look-up of the same path would find the dead vnode again.
	lck_rw_lock_shared(&ni->lock);
	if (NInoDeleted(ni)) {
		lck_rw_unlock_shared(&ni->lock);
		cache_purge(vn);
		return ENOENT;
	}
	if (NInoEncrypted(ni)) {
		lck_rw_unlock_shared(&ni->lock);
		return EACCES;
	}
	// The open count is changed after the lock is gone, so it has to be atomic. It is kept in the
	// base inode: opening a stream makes the whole file count as open, which ntfs_unlink reads for
	// VNODE_REMOVE_NODELETEBUSY.
	lck_rw_unlock_shared(&ni->lock);
	(void)OSIncrementAtomic(&ntfs_base_inode(ni)->nr_opens);
	return 0;
}

int ntfs_vnop_close(struct vnop_close_args *a)
{
	// Takes back the increment of ntfs_vnop_open on the same base inode. Without an inode nothing
	// was counted, so that case is a success and not an error.
	ntfs_inode *ni = NTFS_I(a->a_vp);
	if (!ni)
		return 0;
	(void)OSDecrementAtomic(&ntfs_base_inode(ni)->nr_opens);
	// Directory hints of an index vnode: the stale ones while the vnode is still in use,
	// all of them otherwise.
	if (NInoAttr(ni) && ni->type == AT_INDEX_ALLOCATION) {
		// Dropping hints changes state hanging off the index inode, hence the exclusive hold,
		// although nothing else in close needs a lock.
		lck_rw_lock_exclusive(&ni->lock);
		ntfs_dirhints_put(ni, vnode_isinuse(a->a_vp, 0) != 0);
		lck_rw_unlock_exclusive(&ni->lock);
	}
	return 0;
}

int ntfs_vnop_access(struct vnop_access_args *) { return ENOTSUP; }
int ntfs_vnop_ioctl(struct vnop_ioctl_args *) { return ENOTSUP; }
int ntfs_vnop_select(struct vnop_select_args *) { return ENOTSUP; }
int ntfs_vnop_exchange(struct vnop_exchange_args *) { return ENOTSUP; }
// Mapping a file needs no preparation here, so both calls simply succeed; the mapped data then
// moves through ntfs_vnop_pagein and ntfs_vnop_pageout.
int ntfs_vnop_mmap(struct vnop_mmap_args *) { return 0; }
int ntfs_vnop_mnomap(struct vnop_mnomap_args *) { return 0; }

int ntfs_vnop_fsync(struct vnop_fsync_args *a)
{
	ntfs_inode *ni = NTFS_I(a->a_vp);
	// A read-only volume has nothing to write, so fsync succeeds at once there.
	if (!ni || NVolReadOnly(ni->vol))
		return 0;
	// IO_SYNC is passed on only when the caller waits for the result. Without MNT_WAIT the
	// volume-wide metadata further down is left out as well.
	const int ioflags = a->a_waitfor == MNT_WAIT ? IO_SYNC : 0;
	errno_t err = ntfs_inode_sync(ni, ioflags, false);
	// A directory's names live in its index too, beyond the index root in its record: write
	// the index blocks as well, so that what fsync of a directory says is on disk is.
	if (!err && !NInoAttr(ni) && S_ISDIR(ni->mode)) {
		ntfs_inode *idx_ni;
		// The index inode comes with a reference that has to be put back whether or not its sync
		// succeeded.
		err = ntfs_index_inode_get(ni, I30, I30_LEN, false, &idx_ni);
		if (!err) {
			err = ntfs_inode_sync(idx_ni, ioflags, true);
			(void)vnode_put(idx_ni->vn);
		}
	}
	// Deleted meanwhile: nothing is left to write.
	if (err == ENOENT)
		err = 0;
	// What makes the file reachable and its space its own: its record may lie in the part of
	// $MFT that grew since the last sync, and the bitmaps hold its record and clusters.
	ntfs_volume *vol = ni->vol;
	// The steps form a chain: one that fails stops the rest and its error becomes the result of
	// fsync. $MFT goes before $MFTMirr because writing its records is what queues the mirrored
	// ones. When ni is $MFT itself this whole part is skipped, as it has just been synced above.
	if (!err && a->a_waitfor == MNT_WAIT && vol->mft_ni && ni != vol->mft_ni) {
		err = ntfs_inode_sync(vol->mft_ni, IO_SYNC, false);
		// The mirrored records were queued by the writes of $MFT's.
		if (!err && vol->mftmirr_ni)
			err = ntfs_inode_sync(vol->mftmirr_ni, IO_SYNC, false);
		if (!err && vol->mftbmp_ni)
			err = ntfs_inode_sync(vol->mftbmp_ni, IO_SYNC, true);
		if (!err && vol->lcnbmp_ni)
			err = ntfs_inode_sync(vol->lcnbmp_ni, IO_SYNC, true);
	}
	return err;
}

int ntfs_vnop_pathconf(struct vnop_pathconf_args *a)
{
	vnode_t vn = a->a_vp;
	// A vnode without an inode still gets an answer for the constant limits; of the names handled,
	// only the link limit reads the inode itself. That is why the lock is taken, and later
	// released, only if ni exists.
	ntfs_inode *ni = NTFS_I(vn);
	if (ni) {
		lck_rw_lock_shared(&ni->lock);
		if (NInoDeleted(ni)) {
			cache_purge(vn);
			lck_rw_unlock_shared(&ni->lock);
			return ENOENT;
		}
	}
	int err = 0;
	int32_t *v = a->a_retval;
	switch (a->a_name) {
	case NTFS_PC_LINK_MAX:
		// Directories take no second hard link and a stream has no links of its own, so both
		// report 1. For the rest 65535 is the largest value the 16-bit link count of an MFT record
		// can hold, the same bound as NTFS_MAX_LINKS.
		if (!ni)
			err = EINVAL;
		else if (S_ISDIR(ni->mode) || NInoAttr(ni))
			*v = 1;
		else
			*v = 65535;
		break;
	// Both names get 255, the largest length that fits the one-byte name length field of a
	// $FILE_NAME value.
	case NTFS_PC_NAME_MAX:
	case NTFS_PC_NAME_CHARS_MAX:
		*v = 255;
		break;
	case NTFS_PC_PATH_MAX:
		*v = 1024;
		break;
	case NTFS_PC_PIPE_BUF:
		*v = 512;
		break;
	case NTFS_PC_CHOWN_RESTRICTED:
	case NTFS_PC_NO_TRUNC:
		*v = 200112;
		break;
	case NTFS_PC_CASE_SENSITIVE: {
		// Case sensitivity belongs to the mount, so it is read from the volume behind the vnode
		// and not from ni, which may be NULL here.
		ntfs_volume *vol = NTFS_MP(vnode_mount(vn));
		if (!vol)
			err = EINVAL;
		else
			*v = NVolCaseSensitive(vol) ? 1 : 0;
		break;
	}
	case NTFS_PC_CASE_PRESERVING:
		*v = 1;
		break;
	// File sizes are signed 64-bit numbers throughout, which leaves 63 bits for the magnitude.
	case NTFS_PC_FILESIZEBITS:
		*v = 63;
		break;
	default:
		err = EINVAL;
		break;
	}
	if (ni)
		lck_rw_unlock_shared(&ni->lock);
	return err;
}

// The kernel's no-op handler is called for what it does to the arguments; its own result is
// dropped and the caller is told ENOTSUP.
int ntfs_vnop_allocate(struct vnop_allocate_args *a)
{
	(void)nop_allocate(a);
	return ENOTSUP;
}

int ntfs_vnop_searchfs(struct vnop_searchfs_args *a) { return err_searchfs(a); }

// ---------------------------------------------------------------------------------------------
// Name look-up.

// Not found: EJUSTRETURN for a last component about to be created or renamed onto, else ENOENT
// with a negative cache entry when the caller asked for one.
// Finds the name cn in dir_ni, given uname/*ulen, its conversion under the Services for Macintosh
// rules. Another system may have stored a name with a character those rules stand in for (a
// final period or space, '"', '*', ':', '<', '>', '?', '\\', '|', a control character); listings
// show such a name as stored, so when the stand-in spelling is not there the name is looked up as
// typed, and on a match uname/*ulen become that spelling (uname holds NTFS_MAX_NAME_LEN).
static errno_t ntfs_lookup_name_as_listed(ntfs_inode *dir_ni, const struct componentname *cn,
		ntfschar *uname, int *ulen, MFT_REF *mref, ntfs_found_name **found)
{
	// Any answer but ENOENT is final, success and hard errors alike. The length passed is a count
	// of 16-bit units, not of bytes.
	errno_t err = ntfs_lookup_inode_by_name(dir_ni, uname, (u32)*ulen, mref, found);
	if (err != ENOENT)
		return err;
	ntfschar plain[NTFS_MAX_NAME_LEN];
	size_t plain_size = 0;
	if (utf8_decodestr((const u8 *)cn->cn_nameptr, (size_t)cn->cn_namelen, (u16 *)plain,
			&plain_size, sizeof(plain), 0, UTF_PRECOMPOSED) != 0 ||
			(plain_size == 2u * (size_t)*ulen && !memcmp(plain, uname, plain_size)))
		return err;
	err = ntfs_lookup_inode_by_name(dir_ni, plain, (u32)(plain_size / 2), mref, found);
	if (!err) {
		// The caller goes on to compare or store the name it holds, so it must get the spelling
		// that matched. The copy fits because both buffers hold NTFS_MAX_NAME_LEN units.
		memcpy(uname, plain, plain_size);
		*ulen = (int)(plain_size / 2);
	}
	return err;
}

static int ntfs_lookup_not_found(vnode_t dvp, struct componentname *cn)
{
	// EJUSTRETURN tells the kernel that the parent exists and the last name is free, which is the
	// good case for a create or for the target of a rename.
	if ((cn->cn_flags & ISLASTCN) &&
			(cn->cn_nameiop == CREATE || cn->cn_nameiop == RENAME))
		return EJUSTRETURN;
	// A create below a missing intermediate directory gets no negative entry. MAKEENTRY is cleared
	// in either case, so the entry is not made a second time further up.
	if ((cn->cn_flags & MAKEENTRY) && cn->cn_nameiop != CREATE)
		cache_enter(dvp, NULL, cn);
	cn->cn_flags &= ~MAKEENTRY;
	return ENOENT;
}

// ".." of dir_ni (locked shared; unlocked here): the parent the kernel knows, else the one its
// $FILE_NAME names.
static int ntfs_lookup_dotdot(ntfs_inode *dir_ni, vnode_t dvp, vnode_t *vpp)
{
	ntfs_volume *vol = dir_ni->vol;
	// vnode_getparent returns the parent with a reference held, and that reference is handed to
	// the caller as it is.
	vnode_t pvp = vnode_getparent(dvp);
	if (pvp) {
		lck_rw_unlock_shared(&dir_ni->lock);
		*vpp = pvp;
		return 0;
	}
	MFT_REF mref = 0;
	errno_t err = ntfs_inode_get_name_and_parent_mref(dir_ni, false, &mref, NULL);
	// The child's lock has to go before the parent inode is fetched and locked: elsewhere a
	// directory is locked before what it contains, and holding both in the opposite order could
	// deadlock.
	lck_rw_unlock_shared(&dir_ni->lock);
	if (err) {
		ntfs_error(vol->mp, "Failed to obtain parent mft reference for directory 0x%llx "
				"(error %d).", (unsigned long long)dir_ni->mft_no, err);
		return err;
	}
	ntfs_inode *ni;
	err = ntfs_inode_get(vol, MREF(mref), false, LCK_RW_TYPE_SHARED, &ni, NULL, NULL);
	if (err) {
		ntfs_error(vol->mp, "Failed to obtain parent inode 0x%llx for directory 0x%llx "
				"(error %d).", (unsigned long long)MREF(mref),
				(unsigned long long)dir_ni->mft_no, err);
		return err;
	}
	// An MFT reference carries a record number and a sequence number. If the record was freed and
	// used again its sequence number has moved on, and the reference no longer means the inode now
	// living there.
	if (ni->seq_no != MSEQNO(mref)) {
		ntfs_error(vol->mp, "Found stale parent mft reference in filename of directory "
				"0x%llx.  Volume is corrupt.  Run chkdsk.",
				(unsigned long long)dir_ni->mft_no);
		err = EIO;
	} else if (!S_ISDIR(ni->mode)) {
		ntfs_error(vol->mp, "Found non-directory parent for filename of directory 0x%llx.  "
				"Volume is corrupt.  Run chkdsk.", (unsigned long long)dir_ni->mft_no);
		err = EIO;
	}
	lck_rw_unlock_shared(&ni->lock);
	if (err) {
		// Nothing is returned on this path, so the reference from ntfs_inode_get is given back.
		vnode_put(ni->vn);
		return err;
	}
	*vpp = ni->vn;
	return 0;
}

// After a hit on a DOS name: gives the vnode of ni (locked shared, unlocked here) the inode's
// WIN32 name and enters that name into the name cache.
static int ntfs_lookup_dos_match(ntfs_inode *ni, vnode_t dvp, struct componentname *cn,
		vnode_t *vpp)
{
	ntfs_volume *vol = ni->vol;
	MFT_RECORD *m;
	u8 *utf8 = NULL;
	size_t utf8_size = 0;
	int len = 0;
	// The WIN32 name is not in the directory entry that matched, so it is searched for among the
	// $FILE_NAME attributes of the inode's own record.
	errno_t err = ntfs_mft_record_map(ni, &m);
	if (err) {
		ntfs_error(vol->mp, "Failed to map mft record (error %d).", err);
		goto fail;
	}
	{
		ntfs_attr_search_ctx *ctx = ntfs_attr_search_ctx_get(ni, m);
		if (!ctx) {
			ntfs_error(vol->mp, "Failed to allocate search context.");
			ntfs_mft_record_unmap(ni);
			err = ENOMEM;
			goto fail;
		}
		// Each look-up goes on from where the context stands, so continue moves to the next
		// $FILE_NAME attribute. Running out of them without a WIN32 name means damage, because a
		// DOS name is one half of a pair.
		for (;;) {
			err = ntfs_attr_lookup(AT_FILENAME, AT_UNNAMED, 0, 0, NULL, 0, ctx);
			if (err) {
				if (err == ENOENT) {
					ntfs_error(vol->mp, "WIN32 namespace name is missing from "
							"inode.  Run chkdsk.");
					err = EIO;
				} else
					ntfs_error(vol->mp, "Failed to find WIN32 namespace name in "
							"inode (error %d).", err);
				break;
			}
			ATTR_RECORD *a = ctx->a;
			const u32 alen = le32_to_cpu(a->length);
			const u32 vofs = le16_to_cpu(a->value_offset);
			const u32 vlen = le32_to_cpu(a->value_length);
			// The sum is made in 64 bits so that large on-disk values cannot wrap. An attribute of
			// length 0x70 with its value at 0x18 and 0x60 bytes long would end at 0x78 and is
			// rejected.
			if (a->non_resident || a->flags || (u64)vofs + vlen > alen ||
					vlen < sizeof(FILENAME_ATTR)) {
				ntfs_error(vol->mp, "Filename attribute is corrupt.  Run chkdsk.");
				err = EIO;
				break;
			}
			const FILENAME_ATTR *fn = (const FILENAME_ATTR *)((u8 *)a + vofs);
			// The first test made the fixed part readable, file_name_length included; only now can
			// the variable part be checked. A name of 8 units needs 16 bytes behind the fixed
			// part.
			if (vlen < sizeof(FILENAME_ATTR) + 2u * fn->file_name_length) {
				ntfs_error(vol->mp, "Filename attribute is corrupt.  Run chkdsk.");
				err = EIO;
				break;
			}
			if (fn->filename_type != FILENAME_WIN32)
				continue;
			len = ntfs_to_utf8(vol, fn->file_name, 2u * fn->file_name_length, &utf8,
					&utf8_size);
			// A negative length is an error code with its sign turned. The loop ends either way,
			// and err decides below whether a name was obtained.
			if (len < 0) {
				err = -len;
				ntfs_error(vol->mp, "Failed to convert inode name to decomposed UTF-8 "
						"(error %d).", err);
			}
			break;
		}
		// The name is by now a separate UTF-8 copy, so the context and the mapped record can be
		// let go before the name cache is touched.
		ntfs_attr_search_ctx_put(ctx);
		ntfs_mft_record_unmap(ni);
		if (err)
			goto fail;
	}
	{
		vnode_t vn = ni->vn;
		const char *cur = vnode_getname(vn);
		// With a single link any name the vnode already has is kept. With two or more links it may
		// belong to another link, so it is compared byte by byte and replaced if it differs from
		// this WIN32 name.
		if (!cur || (ni->link_count >= 2 &&
				(strlen(cur) != (size_t)len || memcmp(cur, utf8, (size_t)len))))
			vnode_update_identity(vn, NULL, (const char *)utf8, len, 0,
					VNODE_UPDATE_NAME | VNODE_UPDATE_CACHE);
		if (cur)
			vnode_putname(cur);
		// The cache entry is made under the WIN32 name and not under the short name the caller
		// typed. Clearing MAKEENTRY on the caller's component keeps the short name from being
		// entered afterwards.
		struct componentname wcn = {};
		wcn.cn_nameiop = cn->cn_nameiop;
		wcn.cn_flags = cn->cn_flags;
		wcn.cn_context = cn->cn_context;
		wcn.cn_nameptr = (char *)utf8;
		wcn.cn_namelen = len;
		cache_enter(dvp, vn, &wcn);
		cn->cn_flags &= ~MAKEENTRY;
		OSFree(utf8, utf8_size, ntfs_malloc_tag);
		lck_rw_unlock_shared(&ni->lock);
		*vpp = vn;
		return 0;
	}
fail:
	if (utf8)
		OSFree(utf8, utf8_size, ntfs_malloc_tag);
	// On failure both the shared lock and the reference taken by the look-up end here, because the
	// caller gives up control of ni when it calls this function.
	lck_rw_unlock_shared(&ni->lock);
	vnode_put(ni->vn);
	return err;
}

// Resolves one path component, trying "." and "..", then the name cache, then the directory index.
// The directory stays locked shared until the inode is in hand, so no unlink or rename, which need
// it exclusive, can take the entry away between finding the name and getting its inode. On success
// the vnode is returned with a reference and no lock held.
int ntfs_vnop_lookup(struct vnop_lookup_args *a)
{
	vnode_t dvp = a->a_dvp;
	struct componentname *cn = a->a_cnp;
	ntfs_inode *dir_ni = NTFS_I(dvp);
	if (!dir_ni)
		return EINVAL;
	ntfs_volume *vol = dir_ni->vol;
	if (!S_ISDIR(dir_ni->mode)) {
		ntfs_error(vol->mp, "Not a directory.");
		return ENOTDIR;
	}
	lck_rw_lock_shared(&dir_ni->lock);
	if (NInoDeleted(dir_ni)) {
		cache_purge(dvp);
		lck_rw_unlock_shared(&dir_ni->lock);
		return ENOENT;
	}
	// "." and ".." are never in the name cache: answered before it is asked.
	if (cn->cn_namelen == 1 && cn->cn_nameptr[0] == '.') {
		// The directory itself is the answer, but the caller needs a reference of its own, hence
		// vnode_get. A rename of "." is refused before one is taken.
		cn->cn_flags &= ~MAKEENTRY;
		if (cn->cn_nameiop == RENAME) {
			lck_rw_unlock_shared(&dir_ni->lock);
			return EISDIR;
		}
		errno_t err = vnode_get(dvp);
		lck_rw_unlock_shared(&dir_ni->lock);
		if (err) {
			ntfs_error(vol->mp, "Failed to get iocount reference on current directory "
					"(error %d).", err);
			return err;
		}
		*a->a_vpp = dvp;
		return 0;
	}
	if (cn->cn_flags & ISDOTDOT) {
		cn->cn_flags &= ~MAKEENTRY;
		// The helper takes over the shared lock on dir_ni and releases it on all its paths.
		return ntfs_lookup_dotdot(dir_ni, dvp, a->a_vpp);
	}
	{
		vnode_t vp = NULL;
		int res = cache_lookup(dvp, &vp, cn);
		// cache_lookup answers -1 for a hit with a reference on vp, ENOENT for a negative entry
		// and 0 when it knows nothing. A hit on an inode deleted in the meantime is purged, its
		// reference dropped, and the search goes on in the index as if there had been no entry.
		if (res == -1) {
			ntfs_inode *ni = NTFS_I(vp);
			lck_rw_lock_shared(&ni->lock);
			if (!NInoDeleted(ni)) {
				lck_rw_unlock_shared(&ni->lock);
				lck_rw_unlock_shared(&dir_ni->lock);
				*a->a_vpp = vp;
				return 0;
			}
			lck_rw_unlock_shared(&ni->lock);
			cache_purge(vp);
			vnode_put(vp);
			ntfs_warning(vol->mp, "Cached but deleted vnode found, purged from cache and "
					"doing real lookup.");
		} else if (res == ENOENT) {
			lck_rw_unlock_shared(&dir_ni->lock);
			return ENOENT;
		} else if (res) {
			lck_rw_unlock_shared(&dir_ni->lock);
			ntfs_error(vol->mp, "cache_lookup() failed (error %d).", res);
			return res;
		}
	}
	ntfschar uname_buf[NTFS_MAX_NAME_LEN] = {};
	ntfschar *uname = uname_buf;
	size_t uname_size = sizeof(uname_buf);
	// The name is converted into the buffer on the stack. A name that is too long is the caller's
	// affair and is returned without a log message.
	int ulen = utf8_to_ntfs(vol, (const u8 *)cn->cn_nameptr, (size_t)cn->cn_namelen, &uname,
			&uname_size);
	if (ulen < 0) {
		lck_rw_unlock_shared(&dir_ni->lock);
		if (-ulen != ENAMETOOLONG)
			ntfs_error(vol->mp, "Failed to convert name to Unicode (error %d).", -ulen);
		return -ulen;
	}
	MFT_REF mref;
	ntfs_found_name *fname = NULL;
	// A filled fname carries the spelling stored in the directory, which may differ from the typed
	// one in letter case or may be a short DOS name.
	errno_t err = ntfs_lookup_name_as_listed(dir_ni, cn, uname, &ulen, &mref, &fname);
	if (err) {
		lck_rw_unlock_shared(&dir_ni->lock);
		if (err != ENOENT) {
			ntfs_error(vol->mp, "Failed to find name in directory (error %d).", err);
			return err;
		}
		return ntfs_lookup_not_found(dvp, cn);
	}
	// The system files are never reachable by name.
	if (MREF(mref) < SYSFILE_RESERVED_COUNT) {
		// Answered just like a missing name. A create that follows then fails with EEXIST on the
		// index entry, which ntfs_create checks against its list of core system names.
		lck_rw_unlock_shared(&dir_ni->lock);
		if (fname)
			OSFree(fname, sizeof(*fname), ntfs_malloc_tag);
		return ntfs_lookup_not_found(dvp, cn);
	}
	// A name about to be removed or renamed would be stale as soon as it was cached, so no entry
	// is made for it.
	if ((cn->cn_flags & ISLASTCN) && (cn->cn_nameiop == DELETE || cn->cn_nameiop == RENAME))
		cn->cn_flags &= ~MAKEENTRY;
	struct componentname *use_cn = cn;
	struct componentname pcn = {};
	u8 *utf8 = NULL;
	size_t utf8_size = 0;
	bool dos_match = false;
	// Decides under which name the vnode gets known. Without fname the typed name is used as it
	// is; with a DOS match no name is passed and ntfs_lookup_dos_match supplies one later;
	// otherwise the stored spelling is used, so typing "readme.txt" for a stored "ReadMe.TXT"
	// gives the vnode the latter.
	if (fname) {
		if (fname->filename_type == FILENAME_DOS) {
			dos_match = true;
			use_cn = NULL;
		} else {
			int len = ntfs_to_utf8(vol, fname->name, 2u * fname->name_len, &utf8,
					&utf8_size);
			if (len < 0) {
				OSFree(fname, sizeof(*fname), ntfs_malloc_tag);
				lck_rw_unlock_shared(&dir_ni->lock);
				ntfs_error(vol->mp, "Failed to convert inode name to decomposed UTF-8 "
						"(error %d).", -len);
				return -len;
			}
			pcn.cn_nameiop = cn->cn_nameiop;
			pcn.cn_flags = cn->cn_flags;
			pcn.cn_context = cn->cn_context;
			pcn.cn_nameptr = (char *)utf8;
			pcn.cn_namelen = len;
			use_cn = &pcn;
		}
		OSFree(fname, sizeof(*fname), ntfs_malloc_tag);
	}
	ntfs_inode *ni;
	// Hands back the inode locked shared and referenced. The directory's lock is not needed from
	// here on.
	err = ntfs_inode_get(vol, MREF(mref), false, LCK_RW_TYPE_SHARED, &ni, dvp,
			use_cn);
	lck_rw_unlock_shared(&dir_ni->lock);
	if (use_cn == &pcn) {
		// The flags of the private component are copied back, so that a change made to them while
		// getting the inode is not lost on the caller.
		cn->cn_flags = pcn.cn_flags;
		OSFree(utf8, utf8_size, ntfs_malloc_tag);
	}
	if (err) {
		// The inode can be gone although the entry was there, and that counts as a name not found,
		// not as a failure.
		if (err == ENOENT)
			return ntfs_lookup_not_found(dvp, cn);
		ntfs_error(vol->mp, "Failed to get inode 0x%llx (error %d).",
				(unsigned long long)MREF(mref), err);
		return err;
	}
	// The entry refers to an earlier use of this MFT record. The inode found is a different file,
	// so it is released and the name reported as missing.
	if (ni->seq_no != MSEQNO(mref)) {
		lck_rw_unlock_shared(&ni->lock);
		vnode_put(ni->vn);
		return ntfs_lookup_not_found(dvp, cn);
	}
	// A component in the middle of a path must lead on, which only a directory or a symbolic link
	// can do.
	if (!(cn->cn_flags & ISLASTCN) && !S_ISDIR(ni->mode) && !S_ISLNK(ni->mode)) {
		lck_rw_unlock_shared(&ni->lock);
		vnode_put(ni->vn);
		return ENOTDIR;
	}
	if (dos_match)
		return ntfs_lookup_dos_match(ni, dvp, cn, a->a_vpp);
	lck_rw_unlock_shared(&ni->lock);
	*a->a_vpp = ni->vn;
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Reading file data.

// The largest piece the compressed read handles in one page-list round.
constexpr s64 NTFS_COMPRESSED_READ_MAX = 0x10000000;

// Releases the pages of a page list of npages after a successful compressed read: in runs of
// equal state, the newly filled pages committed clean, the cached ones keeping their state
// (with no caching, clean ones dumped).
static void ntfs_compressed_upl_release(upl_t upl, upl_page_info_t *pl, int npages, bool nocache)
{
	int i = 0;
	while (i < npages) {
		// Dirty is asked only of a valid page, since the flag says nothing about a page that held
		// no data before. With pages cached-clean, cached-clean, cached-dirty, new, the loop forms
		// the runs 0 to 1, 2 and 3.
		const bool valid = upl_valid_page(pl, i);
		const bool dirty = valid && upl_dirty_page(pl, i);
		int j = i + 1;
		while (j < npages && (bool)upl_valid_page(pl, j) == valid &&
				(valid && upl_dirty_page(pl, j)) == dirty)
			j++;
		const upl_offset_t ofs = (upl_offset_t)i * NTFS_PAGE_SIZE;
		const upl_size_t size = (upl_size_t)(j - i) * NTFS_PAGE_SIZE;
		// Without caching even freshly filled pages are thrown away, but a dirty page is committed
		// and kept dirty, because it holds data that is not on disk yet.
		if (nocache && !dirty)
			(void)ubc_upl_abort_range(upl, ofs, size,
					UPL_ABORT_FREE_ON_EMPTY | UPL_ABORT_DUMP_PAGES);
		else
			(void)ubc_upl_commit_range(upl, ofs, size,
					UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_INACTIVATE |
					(!valid ? UPL_COMMIT_CLEAR_DIRTY : 0) |
					(dirty ? UPL_COMMIT_SET_DIRTY : 0));
		i = j;
	}
}

// Throws the pages of a failed compressed read away, page by page (cached ones are kept).
static void ntfs_compressed_upl_abort(upl_t upl, upl_page_info_t *pl, int npages, bool nocache)
{
	for (int i = 0; i < npages; i++) {
		// A page that was not valid before may be half filled by the failed read, so it must not
		// stay in the cache.
		const bool valid = upl_valid_page(pl, i);
		int flags = UPL_ABORT_FREE_ON_EMPTY;
		if (!valid || (nocache && !upl_dirty_page(pl, i)))
			flags |= UPL_ABORT_DUMP_PAGES;
		(void)ubc_upl_abort_range(upl, (upl_offset_t)i * NTFS_PAGE_SIZE, NTFS_PAGE_SIZE, flags);
	}
}

// Reads decompressed data piece by piece: bytes already cached are copied first, then a page list
// is laid over whole compression blocks, filled by decompressing from the raw inode, copied out
// and released. The raw inode is locked shared for the whole call; the lock on ni is the caller's
// business. size is the end of the data as the caller determined it.
errno_t ntfs_vnop_read_compressed(ntfs_inode *ni, uio_t uio, s64 size, int ioflags)
{
	ntfs_volume *vol = ni->vol;
	if (ni->type != AT_DATA || !NInoNonResident(ni) || !NInoCompressed(ni) ||
			NInoEncrypted(ni) || NInoRaw(ni))
		panic("%s(): Called for inappropriate inode.\n", __FUNCTION__);
	ntfs_inode *raw_ni;
	errno_t err = ntfs_raw_inode_get(ni, LCK_RW_TYPE_SHARED, &raw_ni);
	if (err) {
		ntfs_error(vol->mp, "Failed to get raw inode (error %d).", err);
		return err;
	}
	if (!NInoRaw(raw_ni))
		panic("%s(): Requested raw inode but got non-raw one.\n", __FUNCTION__);
	lck_spin_lock(&raw_ni->size_lock);
	if (ubc_getsize(raw_ni->vn) != raw_ni->data_size)
		panic("%s(): size != raw_ni->data_size\n", __FUNCTION__);
	lck_spin_unlock(&raw_ni->size_lock);
	vnode_t vn = ni->vn;
	// Reading at or behind the end is a success that moves nothing. A negative offset gets past
	// this test and is refused by the next one.
	if (!uio_resid(uio) || uio_offset(uio) >= size) {
		err = 0;
		goto out;
	}
	if (uio_offset(uio) < 0) {
		err = EINVAL;
		goto out;
	}
	{
		// The caller's flags are widened by the settings of either vnode, since the same bytes can
		// be cached through ni and through the raw inode.
		if (vnode_isnocache(vn) || vnode_isnocache(raw_ni->vn))
			ioflags |= IO_NOCACHE;
		if (vnode_isnoreadahead(vn) || vnode_isnoreadahead(raw_ni->vn))
			ioflags |= IO_RAOFF;
		const bool nocache = ioflags & IO_NOCACHE;
		// Pieces are aligned to the larger of compression block and page: a block of 0x10000 bytes
		// gives the mask 0xFFFF, and a block smaller than a page gives the page mask.
		s64 mask = (s64)raw_ni->compression_block_size - 1;
		if (mask < NTFS_PAGE_MASK)
			mask = NTFS_PAGE_MASK;
		const s64 upl_max = ubc_upl_maxbufsize();
		do {
			s64 ofs = uio_offset(uio);
			s64 n = size - ofs;
			if (uio_resid(uio) < n)
				n = uio_resid(uio);
			if (n > NTFS_COMPRESSED_READ_MAX)
				n = NTFS_COMPRESSED_READ_MAX;
			// left comes back as the number of bytes that were not in the cache. The copy has
			// already advanced the uio, so the offset is read again before the rest is laid out.
			if (!nocache) {
				int left = (int)n;
				err = cluster_copy_ubc_data(vn, uio, &left, 0);
				if (err) {
					ntfs_error(vol->mp, "cluster_copy_ubc_data() failed (error %d).",
							err);
					goto out;
				}
				if (!left)
					goto next;
				n = left;
				ofs = uio_offset(uio);
			}
			{
				// Widens the request to whole blocks. With mask 0xFFFF, ofs 0x12345 and n 0x100,
				// delta is 0x2345, start 0x10000 and len 0x10000.
				const s64 delta = ofs & mask;
				const s64 start = ofs - delta;
				s64 len = (delta + n + mask) & ~mask;
				if (len > upl_max)
					len = upl_max;
				// No page behind the one holding the last byte is asked for: with size 0x13000 and
				// start 0x10000, rest is 0x3000 and cuts len down to that.
				const s64 rest = (size - start + NTFS_PAGE_MASK) & ~(s64)NTFS_PAGE_MASK;
				if (len > rest)
					len = rest;
				upl_t upl;
				upl_page_info_t *pl;
				kern_return_t kerr = ubc_create_upl(vn, start, (int)len, &upl, &pl,
						UPL_SET_LITE);
				if (kerr != KERN_SUCCESS)
					panic("%s(): Failed to get page list (error %d).\n", __FUNCTION__,
							(int)kerr);
				const int npages = (int)(len / NTFS_PAGE_SIZE);
				vm_offset_t kaddr;
				kerr = ubc_upl_map(upl, &kaddr);
				if (kerr != KERN_SUCCESS) {
					ntfs_error(vol->mp, "Failed to map page list (error %d).",
							(int)kerr);
					err = EIO;
					ntfs_compressed_upl_abort(upl, pl, npages, nocache);
					goto out;
				}
				// pl is passed along with the mapped address so that the decompressor can tell
				// pages that already hold data from those it has to fill.
				err = ntfs_read_compressed(ni, raw_ni, start, (int)len, (u8 *)kaddr, pl,
						ioflags);
				if (err)
					ntfs_error(vol->mp, "Failed to decompress data (error %d).", err);
				else {
					// The wanted bytes begin delta bytes into the list. If the list was cut to
					// upl_max it may end before the request does; then only what it holds is
					// copied and the outer loop fetches the next piece.
					s64 m = len - delta;
					if (m > n)
						m = n;
					if (m > size - ofs)
						m = size - ofs;
					err = uiomove((const char *)kaddr + delta, (int)m, uio);
					if (err)
						ntfs_error(vol->mp, "uiomove() failed (error %d).", err);
				}
				// The mapping is removed before the pages are committed or aborted, since
				// releasing them gives up the page list behind kaddr.
				kerr = ubc_upl_unmap(upl);
				if (kerr != KERN_SUCCESS) {
					ntfs_error(vol->mp, "ubc_upl_unmap() failed (error %d).",
							(int)kerr);
					if (!err)
						err = EIO;
				}
				if (err) {
					ntfs_compressed_upl_abort(upl, pl, npages, nocache);
					goto out;
				}
				ntfs_compressed_upl_release(upl, pl, npages, nocache);
			}
next:;
		} while (uio_resid(uio) > 0 && uio_offset(uio) < size);
	}
out:
	// Only what this function took is released; ni stays locked the way the caller had it.
	lck_rw_unlock_shared(&raw_ni->lock);
	vnode_put(raw_ni->vn);
	return err;
}

// Reads from one of three sources: compressed data through ntfs_vnop_read_compressed, other
// non-resident data through the cluster layer, and resident data from page 0 of the cache. With
// locked set the caller holds ni->lock, and the lock is neither taken nor dropped here. That is
// how the stream and symbolic link handlers call it.
errno_t ntfs_read(ntfs_inode *ni, uio_t uio, int ioflags, bool locked)
{
	ntfs_volume *vol = ni->vol;
	vnode_t vn = ni->vn;
	ntfs_inode *base_ni = ntfs_base_inode(ni);
	const s64 start_ofs = uio_offset(uio);
	const user_ssize_t start_count = uio_resid(uio);
	errno_t err = 0;
	s64 size;
	if (!locked)
		lck_rw_lock_shared(&ni->lock);
	if (NInoDeleted(ni)) {
		if (!locked)
			lck_rw_unlock_shared(&ni->lock);
		cache_purge(vn);
		return ENOENT;
	}
	// Cache size and data size do not change at the same instant during a resize. The smaller of
	// the two bounds the read, so it runs past neither.
	lck_spin_lock(&ni->size_lock);
	size = ubc_getsize(vn);
	if (size > ni->data_size)
		size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	// Nothing asked for or nothing there is a success. The jump still passes the access time test,
	// which finds no bytes moved.
	if (!start_count || start_ofs >= size)
		goto done;
	if (start_ofs < 0) {
		err = EINVAL;
		goto done;
	}
	if (NInoEncrypted(ni)) {
		ntfs_warning(vol->mp, "Denying access to encrypted attribute (EACCES).");
		err = EACCES;
		goto done;
	}
	if (NInoNonResident(ni)) {
		if (NInoCompressed(ni) && !NInoRaw(ni)) {
			err = ntfs_vnop_read_compressed(ni, uio, size, ioflags);
			if (err)
				ntfs_error(vol->mp, "Failed (ntfs_vnop_read_compressed(), error %d).",
						err);
		} else {
			// For protected data the completion routine takes the fixups off the blocks as they
			// arrive from disk, before a reader sees the pages.
			const bool protect = NInoMstProtected(ni) || NInoEncrypted(ni);
			err = cluster_read_ext(vn, uio, size, ioflags,
					protect ? ntfs_cluster_iodone : NULL, NULL);
			if (err)
				ntfs_error(vol->mp, "Failed for file inode 0x%llx, start offset 0x%llx, "
						"start count 0x%llx, now offset 0x%llx, now count 0x%llx, "
						"ioflags 0x%x (cluster_read_ext(), error %d).",
						(unsigned long long)ni->mft_no,
						(unsigned long long)start_ofs,
						(unsigned long long)start_count,
						(unsigned long long)uio_offset(uio),
						(unsigned long long)uio_resid(uio), ioflags, err);
		}
		goto done;
	}
	{
		// Resident: the whole value lies in page 0 of the cache.
		s64 n = size - start_ofs;
		if (start_count < n)
			n = start_count;
		if (n > NTFS_PAGE_SIZE) {
			ntfs_warning(vol->mp, "Unexpected count 0x%llx > PAGE_SIZE 0x%x, overriding it "
					"to PAGE_SIZE.", (unsigned long long)n, NTFS_PAGE_SIZE);
			n = NTFS_PAGE_SIZE;
		}
		int left = (int)n;
		// Tries the cached page first. On return left holds the bytes still to move, and zero
		// means that the page was valid and the read is done.
		err = cluster_copy_ubc_data(vn, uio, &left, 0);
		if (err) {
			ntfs_error(vol->mp, "cluster_copy_ubc_data() failed (error %d).", err);
			goto done;
		}
		if (!left)
			goto done;
		s64 ofs = start_ofs;
		if (left != n) {
			ntfs_warning(vol->mp, "Unexpected partial transfer from cached page (size "
					"0x%llx, count 0x%x).", (unsigned long long)n, left);
			// Part of the range was moved, so the remaining bytes start where the uio stands now
			// and no longer at start_ofs.
			ofs = uio_offset(uio);
		}
		// Only page 0 exists for a resident value; a range that ends behind it cannot be served
		// from the page mapped below.
		if (ofs + left > NTFS_PAGE_SIZE) {
			err = EIO;
			goto done;
		}
		upl_t upl;
		upl_page_info_t *pl;
		u8 *kaddr;
		// Mapping the page brings the value in from the MFT record if it was not cached. It is
		// given back unmodified after the copy.
		err = ntfs_page_map(ni, 0, &upl, &pl, &kaddr, false);
		if (err) {
			ntfs_error(vol->mp, "Failed to map page (error %d).", err);
			goto done;
		}
		err = uiomove((const char *)kaddr + ofs, left, uio);
		ntfs_page_unmap(ni, upl, pl, false);
		if (err)
			ntfs_error(vol->mp, "uiomove() failed (error %d).", err);
	}
done:
	// The access time, when anything was transferred.
	if (uio_resid(uio) < start_count && !NVolReadOnly(vol) &&
			!(vfs_flags(vol->mp) & MNT_NOATIME) && !S_ISLNK(base_ni->mode) &&
			(ni == base_ni || ni->type == AT_DATA) &&
			!(ntfs_is_system_file(base_ni) && base_ni != vol->root_ni)) {
		// Reached also when a read failed after moving some bytes, since data was handed out. The
		// time is changed in memory and flagged dirty, and a later inode sync writes it.
		base_ni->last_access_time = ntfs_utc_current_time();
		NInoSetDirtyTimes(base_ni);
	}
	if (!locked)
		lck_rw_unlock_shared(&ni->lock);
	return err;
}

// read(2) and write(2) reach only regular files and named $DATA streams: EISDIR for a directory,
// EPERM for system vnodes, MST-protected and other attributes, 0 otherwise.
static errno_t ntfs_data_io_refusal(vnode_t vn, ntfs_inode *ni)
{
	// A symbolic link passes neither test and gets EPERM. Handlers that have to read such inodes
	// themselves call ntfs_read or ntfs_write directly and do not come through here.
	if (!vnode_issystem(vn) && !NInoMstProtected(ni) &&
			(S_ISREG(ni->mode) || (NInoAttr(ni) && ni->type == AT_DATA)))
		return 0;
	return S_ISDIR(ni->mode) ? EISDIR : EPERM;
}

int ntfs_vnop_read(struct vnop_read_args *a)
{
	vnode_t vn = a->a_vp;
	ntfs_inode *ni = NTFS_I(vn);
	if (!ni)
		return EINVAL;
	const errno_t err = ntfs_data_io_refusal(vn, ni);
	return err ? err : ntfs_read(ni, a->a_uio, a->a_ioflag, false);
}

// ---------------------------------------------------------------------------------------------
// Writing file data

namespace {

// Cuts a write that went wrong or stopped short back to size bytes. write_failed: the write
// itself failed, so a failed cut-back leaves data past what the caller was told.
void ntfs_write_cut_back(ntfs_inode *ni, s64 size, bool write_failed)
{
	errno_t err = ntfs_attr_resize(ni, size, NULL);
	if (!err)
		return;
	bool inconsistent = false;
	if (write_failed) {
		lck_spin_lock(&ni->size_lock);
		// The resize can report an error although the size did arrive at the wanted value. Only a
		// size that is still different means that bytes of the failed write remain visible.
		inconsistent = ni->data_size != size;
		lck_spin_unlock(&ni->size_lock);
	}
	ntfs_error(ni->vol->mp, "Truncate failed (error %d).%s", err,
			inconsistent ? "  Leaving inconsistent data on disk.  Unmount and run chkdsk." :
				       "");
	if (inconsistent)
		NVolSetErrors(ni->vol);
}

// The resident part of a write: the whole value lies in page 0 of the cache. count is what is
// left to write at ofs.
errno_t ntfs_write_resident(ntfs_inode *ni, uio_t uio, s64 ofs, s64 count, int ioflags)
{
	ntfs_volume *vol = ni->vol;
	vnode_t vn = ni->vn;
	// A resident value never reaches beyond page 0, so a larger offset means the caller picked the
	// wrong path.
	if (ofs > NTFS_PAGE_SIZE)
		panic("%s(): ofs > PAGE_SIZE\n", __FUNCTION__);
	s64 n = count;
	// The count is cut to the end of the page, which also keeps the conversion to int below within
	// range.
	if (n > NTFS_PAGE_SIZE - ofs) {
		ntfs_warning(vol->mp, "Unexpected count (0x%llx) > PAGE_SIZE - ofs (0x%x), overriding "
				"it to PAGE_SIZE - ofs.", (unsigned long long)n,
				(unsigned)(NTFS_PAGE_SIZE - ofs));
		n = NTFS_PAGE_SIZE - ofs;
	}
	int left = (int)n;
	// The last argument makes the copy mark the cached pages dirty. If the page was in the cache
	// nothing remains to do.
	errno_t err = cluster_copy_ubc_data(vn, uio, &left, 1);
	if (err) {
		ntfs_error(vol->mp, "cluster_copy_ubc_data() failed (error %d).", err);
		return err;
	}
	if (!left)
		return 0;
	if (left != n) {
		// The rest goes through the mapped page, after what the copy moved.
		ntfs_warning(vol->mp, "Unexpected partial transfer to cached page (count 0x%llx, cnt "
				"0x%x).", (unsigned long long)n, left);
	}
	// The copy may have moved some bytes, so the position is taken from the uio again.
	const s64 cur = uio_offset(uio);
	lck_spin_lock(&ni->size_lock);
	// Decides whether the old contents are needed first. With an initialized size of 100, a write
	// of 50 bytes at 0 or one starting at 20 needs the page read in, while a write of 100 bytes at
	// 0 replaces all that counts.
	const s64 init_size = ni->initialized_size;
	lck_spin_unlock(&ni->size_lock);
	// Only a write from byte 0 up to at least the initialized size needs nothing of the page.
	const bool uptodate = cur > 0 || cur + left < init_size;
	upl_t upl;
	upl_page_info_t *pl;
	u8 *kaddr;
	err = ntfs_page_map_ext(ni, 0, &upl, &pl, &kaddr, uptodate, true);
	if (err) {
		ntfs_error(vol->mp, "Failed to map page (error %d).", err);
		return err;
	}
	// The validity is noted before the copy, because it decides both what to do with the page on
	// failure and whether its tail must be cleared.
	const bool was_valid = upl_valid_page(pl, 0);
	const bool read_in = uptodate && !was_valid;
	err = uiomove((const char *)kaddr + cur, left, uio);
	if (err) {
		// After a failed copy a page with real contents behind it is given back unmodified. A page
		// that held nothing, or one read in while caching is off, is dumped, so that its leftovers
		// are not taken for file data.
		if (was_valid || (read_in && !vnode_isnocache(vn) && !(ioflags & IO_NOCACHE)))
			ntfs_page_unmap(ni, upl, pl, false);
		else
			ntfs_page_dump(ni, upl, pl);
		ntfs_error(vol->mp, "uiomove() failed (error %d).", err);
		return err;
	}
	if (!read_in && !was_valid) {
		const s64 end = uio_offset(uio);
		if (end > NTFS_PAGE_SIZE)
			panic("%s(): cur_ofs > PAGE_SIZE\n", __FUNCTION__);
		// The page was neither cached nor read in, so behind the written bytes it holds whatever
		// was in memory. After a write of bytes 0 to 99 everything from byte 100 to the end of the
		// page is cleared.
		memset(kaddr + end, 0, (size_t)(NTFS_PAGE_SIZE - end));
	}
	ntfs_page_unmap(ni, upl, pl, true);
	return 0;
}

} // namespace

// Takes the lock the write needs, grows the allocation, zeroes any gap up to ofs, moves the data,
// records the new initialized size and stamps the times. Under IO_UNIT the write happens as a
// whole or is undone; otherwise a part may stay and the uio tells how much was left. A caller
// passing locked holds ni->lock exclusive and keeps it.
errno_t ntfs_write(ntfs_inode *ni, uio_t uio, int ioflags, bool locked)
{
	ntfs_volume *vol = ni->vol;
	vnode_t vn = ni->vn;
	s64 start_ofs = uio_offset(uio);
	const user_ssize_t start_count = uio_resid(uio);
	if (NVolReadOnly(vol))
		return EROFS;
	// An empty write succeeds without taking a lock or touching a time.
	if (!start_count)
		return 0;
	if (start_ofs < 0)
		return EINVAL;
	if (NInoEncrypted(ni)) {
		ntfs_warning(vol->mp, "Denying write to encrypted attribute (EACCES).");
		return EACCES;
	}
	if (NInoCompressed(ni)) {
		ntfs_error(vol->mp, "Writing to compressed files is not implemented yet.  Sorry.");
		return ENOTSUP;
	}
	if (NInoSparse(ni))
		return ENOTSUP;
	ntfs_inode *base_ni = NInoAttr(ni) ? ni->base_ni : ni;
	s64 count = start_count;
	s64 ofs = start_ofs, end;
	s64 trimmed = 0;
	s64 old_size, alloc_size, init_size;
	errno_t err = 0;
	// With locked the caller's exclusive hold counts as ours.
	bool write_locked = locked;
	bool shared_locked = false;
	if (ioflags & IO_APPEND) {
		if (!locked) {
			lck_rw_lock_exclusive(&ni->lock);
			write_locked = true;
		}
		if (NInoDeleted(ni)) {
			if (!locked)
				lck_rw_unlock_exclusive(&ni->lock);
			cache_purge(vn);
			return ENOENT;
		}
		lck_spin_lock(&ni->size_lock);
		// The end of the file is read under the exclusive lock, which is held until the write is
		// finished, so two appending writers cannot both start at the same offset.
		ofs = ni->data_size;
		lck_spin_unlock(&ni->size_lock);
		start_ofs = ofs;
		uio_setoffset(uio, ofs);
	} else {
		if (!locked) {
			lck_rw_lock_shared(&ni->lock);
			shared_locked = true;
		}
		for (;;) {
			if (NInoDeleted(ni)) {
				if (shared_locked)
					lck_rw_unlock_shared(&ni->lock);
				else if (!locked)
					lck_rw_unlock_exclusive(&ni->lock);
				cache_purge(vn);
				return ENOENT;
			}
			// A write that ends inside the initialized size changes no size and can run beside
			// others under the shared lock. With an initialized size of 4096, writing bytes 0 to
			// 999 stays shared, while 4000 to 4999 goes round once more with the lock exclusive.
			// The second round repeats the Deleted test, since the lock may have been let go in
			// between.
			lck_spin_lock(&ni->size_lock);
			init_size = ni->initialized_size;
			lck_spin_unlock(&ni->size_lock);
			if (write_locked || ofs + count <= init_size)
				break;
			// Growing a size needs the lock exclusive; a failed upgrade dropped it.
			if (!lck_rw_lock_shared_to_exclusive(&ni->lock))
				lck_rw_lock_exclusive(&ni->lock);
			shared_locked = false;
			write_locked = true;
		}
	}
	end = ofs + count;
	// Zeroing at the head and tail is switched off because the gap before ofs is dealt with below
	// by extending the initialized size. The two flags added keep the cluster layer from zeroing
	// pages that are valid or dirty.
	ioflags &= ~(IO_TAILZEROFILL | IO_HEADZEROFILL);
	ioflags |= IO_NOZEROVALID | IO_NOZERODIRTY;
	lck_spin_lock(&ni->size_lock);
	old_size = ni->data_size;
	alloc_size = ni->allocated_size;
	lck_spin_unlock(&ni->size_lock);
	if (end > alloc_size) {
		// Passing the allocated size implies passing the initialized size, and the locking above
		// goes exclusive for that, so a shared hold here would be a logic error.
		if (!write_locked)
			panic("%s(): !write_locked\n", __FUNCTION__);
		err = ntfs_attr_extend_allocation(ni, end, -1, ofs, NULL, &alloc_size);
		if (!err) {
			if (ofs >= alloc_size)
				panic("%s(): ofs >= size\n", __FUNCTION__);
		} else {
			// The extension may have succeeded in part before it failed. The size is read again,
			// and the write goes on if at least the first byte has room and a partial write is
			// allowed.
			lck_spin_lock(&ni->size_lock);
			alloc_size = ni->allocated_size;
			lck_spin_unlock(&ni->size_lock);
			if (ofs >= alloc_size || (ioflags & IO_UNIT)) {
				ntfs_error(vol->mp, "Cannot perform write to mft_no 0x%llx because "
						"extending the allocation failed (error %d).",
						(unsigned long long)ni->mft_no, err);
				goto err;
			}
			// What fits is written; the rest is reported as not written.
			err = 0;
		}
		if (end > alloc_size) {
			if (ioflags & IO_UNIT)
				panic("%s(): end > size && ioflags & IO_UNIT\n", __FUNCTION__);
			// With ofs 1000, count 5000 and an allocation that reached only 4096, new_count is
			// 3096 and trimmed 1904. The residual count of the uio is lowered so that the copying
			// stops there; trimmed is added back at the end.
			const s64 new_count = alloc_size - ofs;
			if (new_count >= count)
				panic("%s(): new_count >= count\n", __FUNCTION__);
			trimmed += count - new_count;
			count = new_count;
			end = alloc_size;
			uio_setresid(uio, count);
		}
	}
	lck_spin_lock(&ni->size_lock);
	init_size = ni->initialized_size;
	lck_spin_unlock(&ni->size_lock);
	// Bytes between the initialized size and ofs were never written. They have to become zeroes
	// before a later initialized size covers them, or old disk contents would show up as file
	// data.
	if (ofs > init_size) {
		if (!write_locked)
			panic("%s(): !write_locked 2\n", __FUNCTION__);
		err = ntfs_attr_extend_initialized(ni, ofs);
		if (err) {
			ntfs_error(vol->mp, "Cannot perform write to mft_no 0x%llx because extending "
					"the initialized size failed (error %d).",
					(unsigned long long)ni->mft_no, err);
			goto err;
		}
	}
	if (NInoNonResident(ni)) {
		if (NInoCompressed(ni) && !NInoRaw(ni))
			panic("%s(): NInoCompressed(ni) && !NInoRaw(ni)\n", __FUNCTION__);
		if (NInoEncrypted(ni))
			panic("%s(): NInoEncrypted(ni)\n", __FUNCTION__);
		// The cluster layer gets the old end of the file and the new one. The larger of end and
		// cached size is passed as the new one, so overwriting the middle of a file does not
		// shorten it.
		const off_t cache_size = ubc_getsize(vn);
		err = cluster_write_ext(vn, uio, cache_size, end > cache_size ? end : cache_size, 0, 0,
				ioflags, NULL, NULL);
		if (err) {
			ntfs_error(vol->mp, "Failed (cluster_write_ext(), error %d).", err);
			goto err;
		}
	} else {
		err = ntfs_write_resident(ni, uio, ofs, count, ioflags);
		if (err)
			goto err;
	}
	lck_spin_lock(&ni->size_lock);
	init_size = ni->initialized_size;
	lck_spin_unlock(&ni->size_lock);
	// The initialized size moves only after the data is in the cache. Moving it earlier would
	// expose bytes that a failing copy never delivered.
	if (uio_offset(uio) > init_size) {
		if (!write_locked)
			panic("%s(): !write_locked 3\n", __FUNCTION__);
		err = ntfs_attr_set_initialized_size(ni, uio_offset(uio));
		if (err) {
			ntfs_error(vol->mp, "Failed to update the initialized size of mft_no 0x%llx "
					"(error %d).", (unsigned long long)ni->mft_no, err);
			lck_spin_lock(&ni->size_lock);
			init_size = ni->initialized_size;
			lck_spin_unlock(&ni->size_lock);
			if ((ioflags & IO_UNIT) || start_ofs >= init_size ||
					uio_resid(uio) == start_count)
				goto err;
			// The write counts up to the size that was recorded.
			uio_setoffset(uio, init_size);
			uio_setresid(uio, start_count - (init_size - start_ofs));
			err = 0;
		}
	}
	{
		// Times and the archive bit, in memory; the inode sync writes them out.
		const struct timespec now = ntfs_utc_current_time();
		// Writing a stream changes the metadata time of the file but not its modification time,
		// which stands for the unnamed data.
		base_ni->last_mft_change_time = now;
		if (ni == base_ni)
			base_ni->last_data_change_time = now;
		NInoSetDirtyTimes(base_ni);
		ntfs_inode_set_archive(base_ni);
	}
	if (trimmed > 0) {
		if (ioflags & IO_UNIT)
			panic("%s(): ioflags & IO_UNIT\n", __FUNCTION__);
		// The part that found no room is reported as not written: with 3096 of 5000 bytes stored,
		// the caller sees 1904 left.
		uio_setresid(uio, uio_resid(uio) + trimmed);
	}
	// More is left than was trimmed, so the copying itself stopped short. Under IO_UNIT, or when
	// not one byte was moved, everything is undone with err still 0, and the caller sees a write
	// of nothing. Otherwise the file ends at the last byte written or at its old end, whichever is
	// further.
	if (write_locked && uio_resid(uio) > trimmed) {
		if (uio_resid(uio) > start_count)
			panic("%s(): size > old_count\n", __FUNCTION__);
		if ((ioflags & IO_UNIT) || uio_resid(uio) == start_count)
			goto err;
		ntfs_write_cut_back(ni, uio_offset(uio) > old_size ? uio_offset(uio) : old_size,
				false);
	}
	goto out;
err:
	// The uio is put back as it was on entry. A size can have changed only under the exclusive
	// lock, so with a shared hold there is nothing to cut back and the way here must have been an
	// error.
	uio_setoffset(uio, start_ofs);
	uio_setresid(uio, start_count);
	if (write_locked)
		ntfs_write_cut_back(ni, old_size, err != 0);
	else if (!err)
		panic("%s(): !err\n", __FUNCTION__);
out:
	if (shared_locked)
		lck_rw_unlock_shared(&ni->lock);
	else if (!locked)
		lck_rw_unlock_exclusive(&ni->lock);
	// The flags that belong to this one write are taken out before the rest is handed to the sync.
	if (!err && (ioflags & IO_SYNC))
		err = ntfs_inode_sync(ni, ioflags & ~(IO_UNIT | IO_APPEND | IO_DEFWRITE), false);
	return err;
}

int ntfs_vnop_write(struct vnop_write_args *a)
{
	vnode_t vn = a->a_vp;
	ntfs_inode *ni = NTFS_I(vn);
	if (!ni)
		return EINVAL;
	const errno_t err = ntfs_data_io_refusal(vn, ni);
	return err ? err : ntfs_write(ni, a->a_uio, a->a_ioflag, false);
}

// ---------------------------------------------------------------------------------------------
// Creating files, directories, devices, FIFOs, sockets and symbolic links

namespace {

constexpr u32 NTFS_CREATE_FN_SIZE = NTFS_FILENAME_ATTR_MAX_SIZE;
// The longest symbolic link target a link file holds.
constexpr size_t NTFS_MAX_SYMLINK_LEN = 1024;

// Names of the core system files the root directory keeps for itself (and ".").
bool ntfs_is_core_system_name(const char *name, int len)
{
	// Name look-up hides these files, while their entries in the root's index still make a create
	// collide. The list lets ntfs_create answer EEXIST at once, without looking for a file that
	// look-up will not show and then blaming the index.
	static const char *const names[] = {".", "$MFT", "$Boot", "$Quota", "$Volume", "$Bitmap",
		"$Secure", "$UpCase", "$Extend", "$MFTMirr", "$LogFile", "$AttrDef", "$BadClus"};
	for (const char *n : names)
		if ((size_t)len == strlen(n) && !memcmp(name, n, (size_t)len))
			return true;
	return false;
}

// How many times a create starts again after the name it collided with vanished before it could
// be looked up. A name that keeps colliding and vanishing means a damaged index.
constexpr int NTFS_CREATE_MAX_RETRIES = 2;

} // namespace

// Builds the $FILE_NAME value once and then, in a loop, allocates an MFT record, stores the name
// in it and adds the directory entry last, so that the name appears only when the inode behind it
// is complete. On success *vpp holds a referenced vnode. With is_symlink the new inode is returned
// locked exclusive, and the caller has to unlock it.
errno_t ntfs_create(vnode_t dir_vn, vnode_t *vpp, struct componentname *cn,
		struct vnode_attr *va, const bool is_symlink)
{
	ntfs_inode *dir_ni = NTFS_I(dir_vn);
	if (!dir_ni)
		return EINVAL;
	ntfs_volume *vol = dir_ni->vol;
	if (!S_ISDIR(dir_ni->mode))
		return ENOTDIR;
	// Entries added to a reparse point would go into an index whose meaning is defined by the
	// reparse data, so creating there is refused.
	if (dir_ni->file_attributes & FILE_ATTR_REPARSE_POINT) {
		ntfs_error(vol->mp, "Parent inode is a reparse point and not a regular directory, "
				"returning ENOTSUP.");
		return ENOTSUP;
	}
	FILENAME_ATTR *fn = (FILENAME_ATTR *)OSMalloc(NTFS_CREATE_FN_SIZE, ntfs_malloc_tag);
	if (!fn) {
		ntfs_error(vol->mp, "Failed to allocate memory for temporary filename attribute.");
		return ENOMEM;
	}
	memset(fn, 0, NTFS_CREATE_FN_SIZE);
	errno_t err = 0;
	int retries = 0;
	u32 fn_len;
	{
		fn->parent_directory = MK_LE_MREF(dir_ni->mft_no, dir_ni->seq_no);
		// The name is converted straight into the value being built. The limit is the room behind
		// the fixed part, NTFS_MAX_NAME_LEN units.
		ntfschar *uname = fn->file_name;
		size_t uname_size = NTFS_MAX_NAME_LEN * sizeof(ntfschar);
		const int res = utf8_to_ntfs(vol, (const u8 *)cn->cn_nameptr, (size_t)cn->cn_namelen,
				&uname, &uname_size);
		if (res < 0) {
			err = -res;
			if (err != ENAMETOOLONG)
				ntfs_error(vol->mp, "Failed to convert name to Unicode (error %d).", err);
			goto out;
		}
		// New names go into the POSIX name space, so they have no DOS partner to keep in step. The
		// value is as long as the fixed part plus the units used: "a.txt" adds 10 bytes.
		fn->file_name_length = (u8)res;
		fn->filename_type = FILENAME_POSIX;
		fn_len = (u32)sizeof(FILENAME_ATTR) + (u32)res * sizeof(ntfschar);
	}
	switch (va->va_type) {
	// No type given means a regular file. Devices cannot do without a device number, and types not
	// listed here are refused before anything is allocated.
	case VNON:
		va->va_type = VREG;
		break;
	case VREG:
	case VDIR:
	case VLNK:
	case VSOCK:
	case VFIFO:
		break;
	case VBLK:
	case VCHR:
		if (!VATTR_IS_ACTIVE(va, va_rdev)) {
			ntfs_error(vol->mp, "va_type is %s but va_rdev is not specified!",
					va->va_type == VBLK ? "VBLK" : "VCHR");
			err = EINVAL;
			goto out;
		}
		break;
	default:
		ntfs_error(vol->mp, "Tried to create inode of type 0x%x which is not supported at "
				"present.", (unsigned)va->va_type);
		err = ENOTSUP;
		goto out;
	}
	va->va_mode |= (mode_t)VTTOIF(va->va_type);
	{
		struct timespec ts;
		if (VATTR_IS_ACTIVE(va, va_create_time))
			ts = va->va_create_time;
		else
			nanotime(&ts);
		// NTFS keeps 100 ns units.
		ts.tv_nsec -= ts.tv_nsec % 100;
		// The rounded time is written back to va, so that the inode made from va and the name
		// value carry the same time: 123456789 ns become 123456700 in both.
		va->va_create_time = ts;
		const sle64 t = utc2ntfs(ts);
		fn->creation_time = fn->last_data_change_time = fn->last_mft_change_time =
				fn->last_access_time = t;
	}
	// Tells the kernel which requested attributes the create takes care of itself.
	va->va_supported |= VNODE_ATTR_va_type | VNODE_ATTR_va_mode | VNODE_ATTR_va_flags |
			VNODE_ATTR_va_create_time;
	for (;;) {
		lck_rw_lock_exclusive(&dir_ni->lock);
		// The directory may have been removed while this thread waited for its lock; a new entry
		// in it could never be reached.
		if (!dir_ni->link_count) {
			cache_purge(dir_vn);
			lck_rw_unlock_exclusive(&dir_ni->lock);
			err = ENOENT;
			goto out;
		}
		ntfs_inode *ni;
		MFT_RECORD *m;
		ATTR_RECORD *a;
		// Returns the new inode not yet published, its record mapped in m and the place for the
		// next attribute in a. Other threads have to wait for the inode until
		// ntfs_inode_unlock_alloc.
		err = ntfs_mft_record_alloc(vol, va, cn, dir_ni, &ni, &m, &a);
		if (err) {
			lck_rw_unlock_exclusive(&dir_ni->lock);
			if (err != ENOSPC)
				ntfs_error(vol->mp, "Failed to allocate a new on-disk inode (error %d).",
						err);
			goto out;
		}
		bool ni_locked = is_symlink || S_ISLNK(ni->mode);
		bool adding = false;
		// A link is locked before its entry becomes visible. For ntfs_vnop_symlink the lock stays
		// held, so nobody can read the link before its target has been written.
		if (ni_locked)
			lck_rw_lock_exclusive(&ni->lock);
		// The record is fresh and has room for the largest name, so running out of space here
		// cannot be an ordinary failure.
		err = ntfs_resident_attr_record_insert_internal(m, a, AT_FILENAME, NULL, 0, fn_len);
		if (err)
			panic("%s(): err\n", __FUNCTION__);
		// These fields depend on the inode and are filled in on every round. The index-present
		// flag is added only in the name's copy of the attributes, not in the inode's own.
		fn->file_attributes = cpu_to_le32(ni->file_attributes |
				(S_ISDIR(ni->mode) ? FILE_ATTR_I30_INDEX_PRESENT : 0));
		fn->data_size = cpu_to_sle64(ni->data_size);
		memcpy((u8 *)a + le16_to_cpu(a->value_offset), fn, fn_len);
		// Record and inode must agree on the number of links; ntfs_unlink_internal panics if they
		// do not.
		m->link_count = cpu_to_le16(1);
		ni->link_count = 1;
		NInoSetMrecNeedsDirtying(ni);
		ntfs_mft_record_unmap(ni);
		if (S_ISLNK(ni->mode)) {
			// Written before the directory entry, so a failure here can still be undone without
			// touching the directory.
			err = ntfs_inode_afpinfo_write(ni);
			if (err) {
				ntfs_error(vol->mp, "Failed to create AFP_AfpInfo attribute in allocated "
						"inode 0x%llx (error %d).", (unsigned long long)ni->mft_no,
						err);
				goto rollback;
			}
			if (!is_symlink) {
				lck_rw_unlock_exclusive(&ni->lock);
				ni_locked = false;
			}
		}
		// From here on a failure comes from the directory index. The flag lets the code after the
		// rollback tell an existing name from a problem in the earlier steps.
		adding = true;
		// The entry refers to the record together with its sequence number, so it goes stale by
		// itself if the record is ever reused.
		err = ntfs_dir_entry_add(dir_ni, fn, fn_len, MK_LE_MREF(ni->mft_no, ni->seq_no));
		if (!err) {
			// Negative entries of the directory may include this very name. They go before the
			// positive entry is made, and the inode is opened to waiting threads last.
			cache_purge_negatives(dir_vn);
			cache_enter(dir_vn, ni->vn, cn);
			lck_rw_unlock_exclusive(&dir_ni->lock);
			ntfs_inode_unlock_alloc(ni);
			*vpp = ni->vn;
			goto out;
		}
rollback:
		// The new inode is unlocked whenever it is still locked here, whichever step failed.
		if (ni_locked)
			lck_rw_unlock_exclusive(&ni->lock);
		{
			// Undoes the allocation by turning the inode into an unlinked one: the record is no
			// longer in use and the link count is zero.
			MFT_RECORD *rm;
			errno_t err2 = ntfs_mft_record_map(ni, &rm);
			if (!err2) {
				rm->flags &= ~cpu_to_le16(MFT_RECORD_IN_USE);
				NInoSetMrecNeedsDirtying(ni);
				ntfs_mft_record_unmap(ni);
			} else {
				ntfs_error(vol->mp, "Failed to map mft record in error code path (error "
						"%d).  Run chkdsk to recover the lost mft record.", err2);
				NVolSetErrors(vol);
			}
		}
		// With no links and the Alloc state ended, the vnode_put below may let the inactive
		// handler run, and that releases the record and clusters just like those of any deleted
		// file.
		ni->link_count = 0;
		lck_rw_unlock_exclusive(&dir_ni->lock);
		ntfs_inode_unlock_alloc(ni);
		cache_purge(ni->vn);
		vnode_put(ni->vn);
		if (!adding)
			goto out;
		if (err != EEXIST) {
			ntfs_error(vol->mp, "Failed to add directory entry (error %d).", err);
			goto out;
		}
		if (dir_ni == vol->root_ni &&
				ntfs_is_core_system_name(cn->cn_nameptr, cn->cn_namelen)) {
			ntfs_error(vol->mp, "Cannot create inode with name %.*s in the volume root "
					"directory as the name clashes with the name of a core system "
					"file.  Returning EEXIST.", cn->cn_namelen, cn->cn_nameptr);
			*vpp = NULL;
			goto out;
		}
		// Only an ordinary create of a regular file may end up with an existing one. Directories,
		// links, devices and exclusive creates report EEXIST.
		if (va->va_type != VREG || (va->va_vaflags & VA_EXCLUSIVE))
			goto out;
		// A non-exclusive create of an existing regular file opens that file.
		{
			struct vnop_lookup_args la = {};
			la.a_dvp = dir_vn;
			la.a_vpp = vpp;
			la.a_cnp = cn;
			la.a_context = NULL;
			// The component still says create; it is switched to a plain look-up for this call and
			// restored afterwards, since the caller owns it.
			const u32 op = cn->cn_nameiop;
			cn->cn_nameiop = LOOKUP;
			err = ntfs_vnop_lookup(&la);
			cn->cn_nameiop = op;
		}
		// The colliding name vanished between the two steps, so the create starts over. The first
		// and second time this happens lead to a new try, the third ends in EIO.
		if (err == ENOENT || err == EJUSTRETURN) {
			*vpp = NULL;
			if (++retries > NTFS_CREATE_MAX_RETRIES) {
				ntfs_error(vol->mp, "The name %.*s exists in the index of directory "
						"mft_no 0x%llx but cannot be looked up.  Run chkdsk.",
						cn->cn_namelen, cn->cn_nameptr,
						(unsigned long long)dir_ni->mft_no);
				NVolSetErrors(vol);
				err = EIO;
				goto out;
			}
			continue;
		}
		// What exists is not a regular file and cannot stand in for one; the reference the look-up
		// took is dropped.
		if (!err && vnode_vtype(*vpp) != VREG) {
			vnode_put(*vpp);
			*vpp = NULL;
			err = EEXIST;
		}
		goto out;
	}
out:
	OSFree(fn, NTFS_CREATE_FN_SIZE, ntfs_malloc_tag);
	return err;
}

// The kind of object comes from va_type alone, so create, mknod and mkdir share one
// implementation.
int ntfs_vnop_create(struct vnop_create_args *a)
{
	return ntfs_create(a->a_dvp, a->a_vpp, a->a_cnp, a->a_vap, false);
}

int ntfs_vnop_mknod(struct vnop_mknod_args *a)
{
	return ntfs_create(a->a_dvp, a->a_vpp, a->a_cnp, a->a_vap, false);
}

int ntfs_vnop_mkdir(struct vnop_mkdir_args *a)
{
	return ntfs_create(a->a_dvp, a->a_vpp, a->a_cnp, a->a_vap, false);
}

// Creates the link inode and keeps it locked, writes the target through the raw inode, copies the
// resulting sizes to the link inode and only then unlocks it. If the write fails the new name is
// unlinked again, so no link with an empty target stays behind.
int ntfs_vnop_symlink(struct vnop_symlink_args *a)
{
	ntfs_inode *dir_ni = NTFS_I(a->a_dvp);
	if (!dir_ni)
		return EINVAL;
	ntfs_volume *vol = dir_ni->vol;
	struct componentname *cn = a->a_cnp;
	const char *target = a->a_target;
	const size_t len = strlen(target);
	// An empty target is invalid, one longer than 1024 bytes is too long. Both are found before
	// anything is created.
	if (len < 1 || len > NTFS_MAX_SYMLINK_LEN) {
		ntfs_error(vol->mp, "Invalid symbolic link target length %d, returning %s.", (int)len,
				len ? "ENAMETOOLONG" : "EINVAL");
		return len ? ENAMETOOLONG : EINVAL;
	}
	ntfs_inode *ni;
	errno_t err;
	for (;;) {
		err = ntfs_create(a->a_dvp, a->a_vpp, cn, a->a_vap, true);
		if (err) {
			if (err != EEXIST)
				ntfs_error(vol->mp, "Failed to create symbolic link named %.*s in "
						"directory mft_no 0x%llx and pointing to path \"%s\" "
						"(error %d).", cn->cn_namelen, cn->cn_nameptr,
						(unsigned long long)dir_ni->mft_no, target, err);
			return err;
		}
		// The inode is locked by ntfs_create, but it may already have been deleted by the time
		// this thread looks at it. Then lock and reference are dropped and another one is made.
		ni = NTFS_I(*a->a_vpp);
		if (!NInoDeleted(ni))
			break;
		cache_purge(ni->vn);
		lck_rw_unlock_exclusive(&ni->lock);
		vnode_put(ni->vn);
	}
	uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
	if (!uio) {
		ntfs_error(vol->mp, "Failed to allocate UIO.");
		err = ENOMEM;
		goto undo;
	}
	err = uio_addiov(uio, CAST_USER_ADDR_T(target), len);
	if (err)
		panic("%s(): Failed to attach target path buffer to UIO (error %d).", __FUNCTION__,
				err);
	{
		ntfs_inode *raw_ni;
		err = ntfs_raw_inode_get(ni, LCK_RW_TYPE_EXCLUSIVE, &raw_ni);
		if (err) {
			ntfs_error(vol->mp, "Failed to get raw inode (error %d).", err);
		} else {
			if (!NInoRaw(raw_ni))
				panic("%s(): Requested raw inode but got non-raw one.\n", __FUNCTION__);
			// IO_UNIT forbids a partly written target, and true says that the raw inode is already
			// locked exclusive.
			err = ntfs_write(raw_ni, uio, IO_UNIT, true);
			// Link inode and raw inode describe the same $DATA attribute but keep separate sizes.
			// The write changed only the raw one, so the sizes and the non-resident state are
			// carried over, also after a failure.
			lck_spin_lock(&ni->size_lock);
			ni->initialized_size = raw_ni->initialized_size;
			ni->data_size = raw_ni->data_size;
			ni->allocated_size = raw_ni->allocated_size;
			ni->compressed_size = raw_ni->compressed_size;
			lck_spin_unlock(&ni->size_lock);
			if (NInoNonResident(raw_ni))
				NInoSetNonResident(ni);
			lck_rw_unlock_exclusive(&raw_ni->lock);
			vnode_put(raw_ni->vn);
			if (!err && uio_resid(uio))
				err = EIO;
			if (err)
				ntfs_error(vol->mp, "Failed to write target path to symbolic link inode "
						"(error %d).", err);
		}
		uio_free(uio);
	}
	if (!err) {
		lck_rw_unlock_exclusive(&ni->lock);
		return 0;
	}
undo:
	// ntfs_unlink locks the directory first and the inode second, so the lock held since the
	// create must be dropped before it is called.
	lck_rw_unlock_exclusive(&ni->lock);
	{
		errno_t err2 = ntfs_unlink(dir_ni, ni, cn, 0, false);
		if (err2) {
			ntfs_error(vol->mp, "Failed to unlink symbolic link inode in error code path "
					"(error %d).  Run chkdsk.", err2);
			NVolSetErrors(vol);
		}
	}
	// The unlink removed the last name; once this reference goes, the inactive handler can release
	// the record.
	vnode_put(ni->vn);
	*a->a_vpp = NULL;
	return err;
}

// ---------------------------------------------------------------------------------------------
// Unlink and rmdir

namespace {

// The $FILE_NAME value of the resident attribute a, or NULL when the record does not hold one
// whole (the value inside the attribute, the name inside the value).
const FILENAME_ATTR *ntfs_unlink_fn_of(const ATTR_RECORD *a)
{
	if (a->non_resident)
		return NULL;
	const u32 len = le32_to_cpu(a->length), vofs = le16_to_cpu(a->value_offset),
		  vlen = le32_to_cpu(a->value_length);
	// vofs is compared with len first, so len - vofs cannot wrap below zero when vlen is tested
	// against it.
	if (vofs > len || vlen > len - vofs || vlen < sizeof(FILENAME_ATTR))
		return NULL;
	const FILENAME_ATTR *fn = (const FILENAME_ATTR *)((const u8 *)a + vofs);
	if (sizeof(FILENAME_ATTR) + (u32)fn->file_name_length * sizeof(ntfschar) > vlen)
		return NULL;
	return fn;
}

// Removes the object id of ni (whose record m is mapped, ctx a fresh context over it) from the
// $ObjId/$O index and its $OBJECT_ID attribute. On return *ctxp is a fresh context over the
// re-mapped record, or NULL (the record unmapped) after an error.
errno_t ntfs_unlink_object_id(ntfs_inode *ni, MFT_RECORD **mp, ntfs_attr_search_ctx **ctxp)
{
	ntfs_volume *vol = ni->vol;
	ntfs_attr_search_ctx *ctx = *ctxp;
	errno_t err = ntfs_attr_lookup(AT_OBJECT_ID, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	// Having no object id is normal. The context is set back to the start because the caller scans
	// the names with it next.
	if (err == ENOENT) {
		ntfs_attr_search_ctx_reinit(ctx);
		return 0;
	}
	if (err) {
		ntfs_error(vol->mp, "Failed to look up object id in mft_no 0x%llx (error %d).",
				(unsigned long long)ni->mft_no, err);
		return err;
	}
	u8 key[16];
	{
		const ATTR_RECORD *a = ctx->a;
		const u32 vofs = le16_to_cpu(a->value_offset);
		if (a->non_resident || le32_to_cpu(a->value_length) < sizeof(key) ||
				vofs > le32_to_cpu(a->length) ||
				le32_to_cpu(a->length) - vofs < sizeof(key)) {
			ntfs_error(vol->mp, "Corrupt object id attribute in mft_no 0x%llx.  Run chkdsk.",
					(unsigned long long)ni->mft_no);
			NVolSetErrors(vol);
			return EIO;
		}
		// The key is copied out since the record is unmapped before the index is searched.
		memcpy(key, (const u8 *)a + vofs, sizeof(key));
	}
	// An error before this point leaves context and mapping with the caller, who frees them. From
	// here on *ctxp is NULL until both have been set up again, which tells the caller that neither
	// exists any more.
	ntfs_attr_search_ctx_put(ctx);
	*ctxp = NULL;
	ntfs_mft_record_unmap(ni);
	ntfs_inode *idx_ni = vol->objid_o_ni;
	// The index inode is shared by the whole volume. A reference keeps its vnode alive and the
	// exclusive lock keeps its tree stable during look-up and deletion.
	err = vnode_get(idx_ni->vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get index vnode for $ObjId/$O.");
		return err;
	}
	lck_rw_lock_exclusive(&idx_ni->lock);
	ntfs_index_context *ictx = ntfs_index_ctx_get(idx_ni);
	if (!ictx) {
		ntfs_error(vol->mp, "Failed to get index context.");
		err = ENOMEM;
	} else {
		for (;;) {
			err = ntfs_index_lookup(key, sizeof(key), &ictx);
			if (err) {
				if (err == ENOENT) {
					ntfs_error(vol->mp, "Failed to delete object id of target inode "
							"0x%llx from object id index because the object id "
							"was not found in the object id index.  Volume is "
							"corrupt.  Run chkdsk.",
							(unsigned long long)ni->mft_no);
					NVolSetErrors(vol);
					err = EIO;
				} else {
					ntfs_error(vol->mp, "Failed to delete object id of target inode "
							"0x%llx from object id index because looking up "
							"the object id in the object id index failed (error "
							"%d).", (unsigned long long)ni->mft_no, err);
				}
				break;
			}
			err = ntfs_index_entry_delete(ictx);
			// The result -35 does not end the loop: the context is set up afresh and the key is
			// looked up again before another deletion is tried. Any other result, success
			// included, is final.
			if (err != -35)
				break;
			ntfs_index_ctx_reinit(ictx, idx_ni);
		}
		if (err && err != EIO)
			ntfs_error(vol->mp, "Failed to delete object id of target inode 0x%llx from "
					"object id index (error %d).", (unsigned long long)ni->mft_no,
					err);
		ntfs_index_ctx_put(ictx);
	}
	lck_rw_unlock_exclusive(&idx_ni->lock);
	vnode_put(idx_ni->vn);
	if (err)
		return err;
	// The index entry is gone by now, so from here a failure leaves the attribute without its
	// entry. The volume is therefore marked as having errors on each of the following failure
	// paths.
	err = ntfs_mft_record_map(ni, mp);
	if (err) {
		ntfs_error(vol->mp, "Failed to re-map mft record 0x%llx (error %d).  Leaving "
				"inconstent metadata.  Run chkdsk.", (unsigned long long)ni->mft_no, err);
		NVolSetErrors(vol);
		return err;
	}
	ctx = ntfs_attr_search_ctx_get(ni, *mp);
	if (!ctx) {
		ntfs_error(vol->mp, "Failed to re-get attribute search context for mft record "
				"0x%llx (error %d).  Leaving inconstent metadata.  Run chkdsk.",
				(unsigned long long)ni->mft_no, ENOMEM);
		NVolSetErrors(vol);
		ntfs_mft_record_unmap(ni);
		return ENOMEM;
	}
	// The earlier position died with the old mapping, so the attribute has to be found once more
	// in the newly mapped record.
	err = ntfs_attr_lookup(AT_OBJECT_ID, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	if (err) {
		ntfs_error(vol->mp, "Failed to re-look up object id in mft_no 0x%llx (error %d).  "
				"Leaving inconsistent metadata.  Run chkdsk.",
				(unsigned long long)ni->mft_no, err);
		NVolSetErrors(vol);
		ntfs_attr_search_ctx_put(ctx);
		ntfs_mft_record_unmap(ni);
		return EIO;
	}
	err = ntfs_attr_record_delete(ni, ctx);
	if (err) {
		ntfs_error(vol->mp, "Failed to delete object id in mft_no 0x%llx (error %d).  "
				"Leaving inconsistent metadata.  Run chkdsk.",
				(unsigned long long)ni->mft_no, err);
		NVolSetErrors(vol);
		ntfs_attr_search_ctx_put(ctx);
		ntfs_mft_record_unmap(ni);
		return err;
	}
	ntfs_attr_search_ctx_reinit(ctx);
	*ctxp = ctx;
	return 0;
}

} // namespace

// Removes one name: finds its $FILE_NAME attribute, deletes the matching directory entry, then
// deletes the attribute or, for the last name, marks the record as not in use. A WIN32 name and
// its DOS partner go in two rounds, DOS first, by way of the label again. Both inodes are locked
// exclusive by the callers. In a rename the caller has raised ni->link_count by one beforehand.
errno_t ntfs_unlink_internal(ntfs_inode *dir_ni, ntfs_inode *ni, const ntfschar *name,
		const u8 name_len, const u8 name_type, const bool is_rename)
{
	ntfs_volume *vol = ni->vol;
	if (NInoAttr(ni))
		panic("%s(): Target inode is an attribute inode.\n", __FUNCTION__);
	cache_purge(ni->vn);
	// A POSIX name is found by comparing its spelling. A DOS or WIN32 name comes as one pair per
	// inode, so the name space alone identifies the attribute; a request for the WIN32 name begins
	// with the DOS one.
	bool by_name = name_type == FILENAME_POSIX;
	u8 seek_type = name_type == FILENAME_WIN32 ? FILENAME_DOS : name_type;
	MFT_RECORD *m;
	ntfs_attr_search_ctx *ctx;
	errno_t err;
again:
	err = ntfs_mft_record_map(ni, &m);
	if (err) {
		ntfs_error(vol->mp, "Failed to map mft record 0x%llx (error %d).",
				(unsigned long long)ni->mft_no, err);
		return err;
	}
	// The record does not know about the extra link of a rename. A file with one name that is
	// being renamed has 2 in the inode and 1 in the record.
	if (ni->link_count != (u32)le16_to_cpu(m->link_count) + (is_rename ? 1 : 0))
		panic("%s(): ni->link_count != le16_to_cpu(m->link_count)\n", __FUNCTION__);
	ctx = ntfs_attr_search_ctx_get(ni, m);
	if (!ctx) {
		ntfs_mft_record_unmap(ni);
		return ENOMEM;
	}
	// The object id goes only with the last name. For a WIN32 and DOS pair the count is 2 in the
	// first round and 1 in the second, so it is removed in the second. The raised count of a
	// rename keeps it in place.
	if (vol->objid_o_ni && ni->link_count < 2) {
		err = ntfs_unlink_object_id(ni, &m, &ctx);
		if (err) {
			// A context that is still set means the helper failed before it unmapped the record;
			// otherwise there is nothing left to release.
			if (ctx) {
				ntfs_attr_search_ctx_put(ctx);
				ntfs_mft_record_unmap(ni);
			}
			return err;
		}
	}
	{
		// The name scan: the unnamed $FILE_NAME attributes in record order.
		unsigned lookups = 0;
		// lookups counts the steps from the start of the record to the attribute chosen, which
		// allows the same position to be found again after the record has been unmapped.
		// dos_passed remembers that a DOS name already lies behind the scan.
		bool dos_passed = false;
		u8 fn_type;
		const FILENAME_ATTR *fn;
		for (;;) {
			err = ntfs_attr_lookup(AT_FILENAME, AT_UNNAMED, 0, 0, NULL, 0, ctx);
			if (err) {
				if (err == ENOENT) {
					ntfs_error(vol->mp, "The target filename was not found in the mft "
							"record 0x%llx.  This is not possible.  This is "
							"either due to corruption or due to a driver bug.  "
							"Run chkdsk.", (unsigned long long)ni->mft_no);
					NVolSetErrors(vol);
					err = EIO;
				} else {
					ntfs_error(vol->mp, "Failed to look up target filename in the mft "
							"record 0x%llx (error %d).",
							(unsigned long long)ni->mft_no, err);
				}
				goto put;
			}
			lookups++;
			fn = ntfs_unlink_fn_of(ctx->a);
			if (!fn) {
				ntfs_error(vol->mp, "Corrupt filename attribute in mft_no 0x%llx.  Run "
						"chkdsk.", (unsigned long long)ni->mft_no);
				NVolSetErrors(vol);
				err = EIO;
				goto put;
			}
			fn_type = fn->filename_type;
			if (!by_name) {
				if (fn_type != seek_type)
					continue;
				if (fn_type == FILENAME_WIN32) {
					// Its DOS partner is gone: what is left is a plain POSIX name.
					((FILENAME_ATTR *)fn)->filename_type = FILENAME_POSIX;
					fn_type = FILENAME_POSIX;
					NInoSetMrecNeedsDirtying(ni);
				}
				break;
			}
			if (fn_type == FILENAME_DOS)
				dos_passed = true;
			// The comparison is exact, letter case included, so callers have to pass the spelling
			// stored on disk. The parent is compared too, since a file may have the same name in
			// two directories.
			if (fn->file_name_length != name_len ||
					MREF_LE(fn->parent_directory) != dir_ni->mft_no ||
					memcmp(fn->file_name, name, name_len * sizeof(ntfschar)))
				continue;
			if (fn_type == FILENAME_WIN32) {
				// The DOS partner goes first.
				by_name = false;
				seek_type = FILENAME_DOS;
				// With the order DOS, WIN32 the partner lies behind and the scan must begin anew,
				// counting from zero. With WIN32, DOS it is still ahead and the scan just goes on.
				if (dos_passed) {
					ntfs_attr_search_ctx_reinit(ctx);
					lookups = 0;
				}
				continue;
			}
			if (fn_type == FILENAME_DOS) {
				ntfs_error(vol->mp, "Filename is in DOS namespace.  This is not possible.  "
						"This is either due to corruption or due to a driver bug.  "
						"Run chkdsk.");
				NVolSetErrors(vol);
				err = EIO;
				goto put;
			}
			break;
		}
		// The value is copied because the record is unmapped before the directory index is
		// changed, and the index needs the whole value to find the entry.
		const u32 fn_len = le32_to_cpu(ctx->a->value_length);
		FILENAME_ATTR *copy = (FILENAME_ATTR *)OSMalloc(fn_len, ntfs_malloc_tag);
		if (!copy) {
			ntfs_error(vol->mp, "Failed to allocate memory for temporary filename attribute.  "
					"Leaving inconsistent metadata.  Run chkdsk.");
			NVolSetErrors(vol);
			err = EIO;
			goto put;
		}
		memcpy(copy, fn, fn_len);
		ntfs_attr_search_ctx_put(ctx);
		ntfs_mft_record_unmap(ni);
		// The directory entry goes before the attribute. If this fails the name attribute and the
		// link count are still as they were.
		err = ntfs_dir_entry_delete(dir_ni, ni, copy, fn_len);
		OSFree(copy, fn_len, ntfs_malloc_tag);
		if (err) {
			ntfs_error(vol->mp, "Failed to delete directory index entry (error %d).", err);
			return err;
		}
		err = ntfs_mft_record_map(ni, &m);
		if (err) {
			ntfs_error(vol->mp, "Failed to re-map mft record 0x%llx (error %d).  Leaving "
					"inconsistent metadata.  Run chkdsk.",
					(unsigned long long)ni->mft_no, err);
			NVolSetErrors(vol);
			return err;
		}
		ctx = ntfs_attr_search_ctx_get(ni, m);
		if (!ctx) {
			ntfs_error(vol->mp, "Failed to re-get attribute search context for mft record "
					"0x%llx (error %d).  Leaving inconsitent metadata.  Run chkdsk.",
					(unsigned long long)ni->mft_no, ENOMEM);
			NVolSetErrors(vol);
			ntfs_mft_record_unmap(ni);
			return EIO;
		}
		// A name is deleted from the record if others remain. A DOS name takes this way in any
		// case, because its WIN32 partner is still there.
		if (fn_type == FILENAME_DOS || ni->link_count > 1) {
			// Repeats the counted number of look-ups to arrive at the same attribute. The
			// directory's entry is already gone, so failing here leaves record and index in
			// disagreement.
			for (unsigned i = 0; i < lookups; i++) {
				err = ntfs_attr_lookup(AT_FILENAME, AT_UNNAMED, 0, 0, NULL, 0, ctx);
				if (err) {
					ntfs_error(vol->mp, "Failed to re-look up target filename in "
							"mft_no 0x%llx (error %d).",
							(unsigned long long)ni->mft_no, err);
					NVolSetErrors(vol);
					err = EIO;
					goto put;
				}
			}
			if (ctx->a->type != AT_FILENAME)
				panic("%s(): a->type (0x%x) != AT_FILENAME (0x30)\n", __FUNCTION__,
						le32_to_cpu(ctx->a->type));
			// Checks that the replay ended at a name of the expected kind before it is deleted for
			// good.
			fn = ntfs_unlink_fn_of(ctx->a);
			if (!fn || fn_type != fn->filename_type)
				panic("%s(): fn_type != fn->filename_type\n", __FUNCTION__);
			err = ntfs_attr_record_delete(ni, ctx);
			if (err) {
				ntfs_error(vol->mp, "Failed to delete filename attribute from mft_no "
						"0x%llx (error %d).", (unsigned long long)ni->mft_no, err);
				NVolSetErrors(vol);
				err = EIO;
				goto put;
			}
			// Unlinking one of two names leaves 1 in both places. Renaming a file with one name
			// starts with 2 in the inode, so the record gets 0 and the inode 1 until
			// ntfs_link_internal adds the new name.
			m->link_count = cpu_to_le16((u16)(ni->link_count - 1 - (is_rename ? 1 : 0)));
		} else {
			// The last name stays in the record; the record is no longer in use.
			m->flags &= ~cpu_to_le16(MFT_RECORD_IN_USE);
		}
		NInoSetMrecNeedsDirtying(ni);
		ni->link_count--;
		// The inode takes over the change time of the directory, so both show the same moment for
		// the removal.
		ni->last_mft_change_time = dir_ni->last_mft_change_time;
		NInoSetDirtyTimes(ni);
		if (fn_type == FILENAME_DOS) {
			// Now the WIN32 partner, with the object id test run again.
			ntfs_attr_search_ctx_put(ctx);
			ntfs_mft_record_unmap(ni);
			by_name = false;
			seek_type = FILENAME_WIN32;
			goto again;
		}
		// Other names remain, but the vnode may still carry the name and parent just removed, so
		// both are cleared. A rename sets the new identity itself.
		if (ni->link_count && !is_rename)
			vnode_update_identity(ni->vn, NULL, NULL, 0, 0,
					VNODE_UPDATE_PARENT | VNODE_UPDATE_NAME);
	}
put:
	ntfs_attr_search_ctx_put(ctx);
	ntfs_mft_record_unmap(ni);
	return err;
}

// Checks under both exclusive locks, directory first, whether the name may go, looks it up again
// to make sure it still means ni, and leaves the removal to ntfs_unlink_internal. The caller keeps
// its reference on ni; the inode's storage is released when the vnode goes inactive.
errno_t ntfs_unlink(ntfs_inode *dir_ni, ntfs_inode *ni, struct componentname *cn, const int flags,
		const bool is_rmdir)
{
	ntfs_volume *vol = ni->vol;
	if (NInoAttr(ni))
		return EPERM;
	if (!S_ISDIR(dir_ni->mode))
		return ENOTDIR;
	// A directory cannot remove itself through its "." entry, and locking the same inode twice
	// below would hang.
	if (ni == dir_ni)
		return EINVAL;
	lck_rw_lock_exclusive(&dir_ni->lock);
	lck_rw_lock_exclusive(&ni->lock);
	errno_t err = 0;
	ntfs_found_name *found = NULL;
	ntfschar uname[NTFS_MAX_NAME_LEN];
	// Either inode may have been removed by another thread before the locks were obtained, so both
	// link counts are tested first.
	if (!dir_ni->link_count) {
		cache_purge(dir_ni->vn);
		err = ENOENT;
		goto unlock;
	}
	if (!ni->link_count) {
		cache_purge(ni->vn);
		err = ENOENT;
		goto unlock;
	}
	if (is_rmdir) {
		// The answer stays valid, as new entries need the lock on ni that is held here.
		err = ntfs_dir_is_empty(ni);
		if (err) {
			if (err != ENOTEMPTY)
				ntfs_error(vol->mp, "Failed to determine if target directory %.*s, mft_no "
						"0x%llx is empty (error %d).", cn->cn_namelen,
						cn->cn_nameptr, (unsigned long long)ni->mft_no, err);
			goto unlock;
		}
	} else if (S_ISDIR(ni->mode)) {
		err = EPERM;
		goto unlock;
	}
	// The SYSTEM attribute alone does not protect a file. It has to be one of the core records or
	// one of the two known files in $Extend; other files carrying the attribute can be removed.
	if (ni->file_attributes & FILE_ATTR_SYSTEM) {
		const bool core = vol->major_ver > 1 ? ni->mft_no <= 11 : ni->mft_no <= 10;
		const bool extend_file = vol->major_ver > 1 && dir_ni == vol->extend_ni &&
				(ni == vol->objid_ni || ni == vol->quota_ni);
		if (core || extend_file) {
			err = EPERM;
			goto unlock;
		}
	}
	// On a directory the read-only attribute does not stand for write protection, so it blocks
	// only the removal of files.
	if (!S_ISDIR(ni->mode) && (ni->file_attributes & FILE_ATTR_READONLY)) {
		err = EPERM;
		goto unlock;
	}
	if (ni->file_attributes & (FILE_ATTR_REPARSE_POINT | FILE_ATTR_OFFLINE)) {
		ntfs_error(vol->mp, "Target %.*s, mft_no 0x%llx is %s.  Deleting names from such "
				"inodes is not supported yet, returning ENOTSUP.", cn->cn_namelen,
				cn->cn_nameptr, (unsigned long long)ni->mft_no,
				ni->file_attributes & FILE_ATTR_REPARSE_POINT ? "a reparse point" :
										  "offline");
		err = ENOTSUP;
		goto unlock;
	}
	// nr_opens counts the opens of the file and of its streams together, so an open stream keeps
	// the file from being removed as well.
	if ((flags & VNODE_REMOVE_NODELETEBUSY) && ni->nr_opens) {
		err = EBUSY;
		goto unlock;
	}
	{
		ntfschar *un = uname;
		size_t un_size = sizeof(uname);
		const int res = utf8_to_ntfs(vol, (const u8 *)cn->cn_nameptr, (size_t)cn->cn_namelen,
				&un, &un_size);
		if (res < 0) {
			err = -res;
			if (err != ENAMETOOLONG)
				ntfs_error(vol->mp, "Failed to convert name to Unicode (error %d).", err);
			goto unlock;
		}
		MFT_REF mref;
		int ulen = res;
		// Repeats the kernel's look-up under the locks and obtains the spelling on disk, which the
		// search in the MFT record depends on.
		err = ntfs_lookup_name_as_listed(dir_ni, cn, uname, &ulen, &mref, &found);
		if (err) {
			if (err == ENOENT)
				cache_purge(ni->vn);
			else
				ntfs_error(vol->mp, "Failed to find name in directory (error %d).", err);
			goto unlock;
		}
		// Both parts of the reference must match. An equal record number with another sequence
		// number would be a newer file in the same record.
		if (MREF(mref) != ni->mft_no || MSEQNO(mref) != ni->seq_no) {
			// The name belongs to another inode now.
			cache_purge(ni->vn);
			err = ENOENT;
			goto unlock;
		}
		// A found record brings the stored spelling and its name space, so a WIN32 or DOS name is
		// removed together with its partner. Without one the name matched exactly as converted and
		// is treated as a POSIX name.
		if (found)
			err = ntfs_unlink_internal(dir_ni, ni, found->name, found->name_len,
					found->filename_type, false);
		else
			err = ntfs_unlink_internal(dir_ni, ni, uname, (u8)ulen, FILENAME_POSIX, false);
		if (err)
			ntfs_error(vol->mp, "Failed to unlink %.*s with mft_no 0x%llx from directory "
					"mft_no 0x%llx (error %d).", cn->cn_namelen, cn->cn_nameptr,
					(unsigned long long)ni->mft_no, (unsigned long long)dir_ni->mft_no,
					err);
	}
unlock:
	if (found)
		OSFree(found, sizeof(ntfs_found_name), ntfs_malloc_tag);
	lck_rw_unlock_exclusive(&ni->lock);
	lck_rw_unlock_exclusive(&dir_ni->lock);
	return err;
}

int ntfs_vnop_remove(struct vnop_remove_args *a)
{
	ntfs_inode *dir_ni = NTFS_I(a->a_dvp), *ni = NTFS_I(a->a_vp);
	if (!dir_ni || !ni)
		return EINVAL;
	return ntfs_unlink(dir_ni, ni, a->a_cnp, a->a_flags, false);
}

int ntfs_vnop_rmdir(struct vnop_rmdir_args *a)
{
	ntfs_inode *dir_ni = NTFS_I(a->a_dvp), *ni = NTFS_I(a->a_vp);
	if (!dir_ni || !ni)
		return EINVAL;
	return ntfs_unlink(dir_ni, ni, a->a_cnp, 0, true);
}

// ---------------------------------------------------------------------------------------------
// Hard links

namespace {

// The most names an inode can have: its record counts them in 16 bits.
constexpr u32 NTFS_MAX_LINKS = 0xFFFF;

// Whether ni is a file of the volume's own that never gets another name or loses one: the core
// records, and $ObjId, $Quota and $UsnJrnl of $Extend.
bool ntfs_link_is_system_file(const ntfs_inode *ni)
{
	const ntfs_volume *vol = ni->vol;
	if (!(ni->file_attributes & FILE_ATTR_SYSTEM))
		return false;
	if (vol->major_ver <= 1)
		return ni->mft_no <= 10;
	return ni->mft_no <= 11 || ni == vol->objid_ni || ni == vol->quota_ni ||
	       ni == vol->usnjrnl_ni;
}

} // namespace

// Adds one name to ni: builds the $FILE_NAME value from the inode, enters it into the directory
// index and then into the MFT record, taking the index entry back if the record cannot be changed.
// The index goes first because it refuses a name that exists before the record is touched. In a
// rename the name comes already converted in uname, and ni->link_count includes one extra link.
errno_t ntfs_link_internal(ntfs_inode *ni, ntfs_inode *dir_ni, struct componentname *cn,
		const bool is_rename, const ntfschar *uname, const u8 uname_len)
{
	ntfs_volume *vol = ni->vol;
	if (NInoAttr(ni) || NInoRaw(ni))
		panic("%s(): Inode to link to is an attribute/raw inode.\n", __FUNCTION__);
	FILENAME_ATTR *fn = (FILENAME_ATTR *)OSMalloc(NTFS_FILENAME_ATTR_MAX_SIZE, ntfs_malloc_tag);
	if (!fn) {
		ntfs_error(vol->mp, "Failed to allocate memory for temporary filename attribute.");
		return ENOMEM;
	}
	memset(fn, 0, NTFS_FILENAME_ATTR_MAX_SIZE);
	errno_t err = 0;
	u32 fn_len;
	fn->parent_directory = MK_LE_MREF(dir_ni->mft_no, dir_ni->seq_no);
	fn->creation_time = utc2ntfs(ni->creation_time);
	fn->last_data_change_time = utc2ntfs(ni->last_data_change_time);
	fn->last_mft_change_time = utc2ntfs(ni->last_mft_change_time);
	fn->last_access_time = utc2ntfs(ni->last_access_time);
	if (!S_ISDIR(ni->mode)) {
		// The sizes are copied under the spin lock so that they belong together. Sparse and
		// compressed data report what they really occupy on disk; directories leave both fields
		// zero.
		lck_spin_lock(&ni->size_lock);
		fn->allocated_size = cpu_to_sle64(NInoNonResident(ni) &&
				(NInoSparse(ni) || NInoCompressed(ni)) ? ni->compressed_size :
									 ni->allocated_size);
		fn->data_size = cpu_to_sle64(ni->data_size);
		lck_spin_unlock(&ni->size_lock);
	}
	if (is_rename) {
		memcpy(fn->file_name, uname, (size_t)uname_len * sizeof(ntfschar));
		fn->file_name_length = uname_len;
	} else {
		ntfschar *un = fn->file_name;
		size_t un_size = NTFS_MAX_NAME_LEN * sizeof(ntfschar);
		const int res = utf8_to_ntfs(vol, (const u8 *)cn->cn_nameptr, (size_t)cn->cn_namelen,
				&un, &un_size);
		if (res < 0) {
			err = -res;
			if (err != ENAMETOOLONG)
				ntfs_error(vol->mp, "Failed to convert name to Unicode (error %d).", err);
			goto out;
		}
		fn->file_name_length = (u8)res;
	}
	fn->filename_type = FILENAME_POSIX;
	fn_len = (u32)sizeof(FILENAME_ATTR) + (u32)fn->file_name_length * sizeof(ntfschar);
	// The archive bit is set before the attributes are copied, so the new entry shows it as well.
	ntfs_inode_set_archive(ni);
	fn->file_attributes = cpu_to_le32(ni->file_attributes |
			(S_ISDIR(ni->mode) ? FILE_ATTR_I30_INDEX_PRESENT : 0));
	err = ntfs_dir_entry_add(dir_ni, fn, fn_len, MK_LE_MREF(ni->mft_no, ni->seq_no));
	if (err)
		goto out;
	{
		MFT_RECORD *m;
		err = ntfs_mft_record_map(ni, &m);
		if (err) {
			ntfs_error(vol->mp, "Failed to map mft record 0x%llx (error %d).",
					(unsigned long long)ni->mft_no, err);
			goto undo;
		}
		ntfs_attr_search_ctx *ctx = ntfs_attr_search_ctx_get(ni, m);
		if (!ctx) {
			ntfs_mft_record_unmap(ni);
			err = ENOMEM;
			goto undo;
		}
		// Searches for an attribute with exactly this value. ENOENT is the result hoped for: it
		// also leaves the context at the place where the new attribute belongs.
		err = ntfs_attr_lookup(AT_FILENAME, AT_UNNAMED, 0, 0, fn, fn_len, ctx);
		if (!err) {
			err = EEXIST;
		} else if (err != ENOENT) {
			ntfs_error(vol->mp, "Failed to add filename to mft_no 0x%llx because looking up "
					"the filename in the mft record failed (error %d).",
					(unsigned long long)ni->mft_no, err);
		} else {
			// The new attribute and the link count change must land in the same record, so a
			// context that moved to another one is a logic error.
			if (ctx->ni != ni)
				panic("%s(): ni != ctx->ni\n", __FUNCTION__);
			if (ctx->m != m)
				panic("%s(): m != ctx->m\n", __FUNCTION__);
			err = ntfs_resident_attr_record_insert(ni, ctx, AT_FILENAME, NULL, 0, fn, fn_len);
			if (err) {
				ntfs_error(vol->mp, "Failed to add filename to mft_no 0x%llx because "
						"inserting the filename attribute failed (error %d).",
						(unsigned long long)ni->mft_no, err);
			} else {
				// During a rename the inode stands at 1 after the old name went; it rises to 2 and
				// the record gets 1. The caller then drops the extra link and both agree again.
				ni->link_count++;
				m->link_count = cpu_to_le16((u16)(ni->link_count - (is_rename ? 1 : 0)));
				ni->last_mft_change_time = dir_ni->last_mft_change_time;
				NInoSetDirtyTimes(ni);
				// A negative cache entry for the new name would hide it from look-ups.
				cache_purge_negatives(dir_ni->vn);
				if (is_rename) {
					// A rename moves the vnode to its new parent and name and caches that at once.
					// A further hard link leaves the vnode under the name it already had.
					vnode_update_identity(ni->vn, dir_ni->vn, cn->cn_nameptr,
							cn->cn_namelen, cn->cn_hash,
							VNODE_UPDATE_PARENT | VNODE_UPDATE_NAME);
					cache_enter(dir_ni->vn, ni->vn, cn);
					cn->cn_flags &= ~MAKEENTRY;
				}
				NInoSetMrecNeedsDirtying(ni);
			}
		}
		ntfs_attr_search_ctx_put(ctx);
		ntfs_mft_record_unmap(ni);
		if (!err)
			goto out;
	}
undo:
	{
		// The record could not take the name, so the entry made above is removed. If that fails
		// too, the index names an inode that does not know the name, and the volume is marked as
		// having errors.
		errno_t err2 = ntfs_dir_entry_delete(dir_ni, ni, fn, fn_len);
		if (err2) {
			ntfs_error(vol->mp, "Failed to rollback index entry creation in error handling "
					"code path (error %d).  Leaving inconsistent metadata.  Run "
					"chkdsk.", err2);
			NVolSetErrors(vol);
		}
	}
out:
	OSFree(fn, NTFS_FILENAME_ATTR_MAX_SIZE, ntfs_malloc_tag);
	if (err && err != EEXIST)
		ntfs_error(vol->mp, "Failed (error %d).", err);
	return err;
}

// Hard links are made to files only. The directory is locked before the file, both are tested for
// links left, and the work is done by ntfs_link_internal.
int ntfs_vnop_link(struct vnop_link_args *a)
{
	ntfs_inode *ni = NTFS_I(a->a_vp), *dir_ni = NTFS_I(a->a_tdvp);
	if (!ni || !dir_ni)
		return EINVAL;
	if (NInoAttr(ni))
		return EPERM;
	if (!S_ISDIR(dir_ni->mode))
		return ENOTDIR;
	ntfs_volume *vol = ni->vol;
	struct componentname *cn = a->a_cnp;
	errno_t err = 0;
	lck_rw_lock_exclusive(&dir_ni->lock);
	if (S_ISDIR(ni->mode)) {
		lck_rw_unlock_exclusive(&dir_ni->lock);
		return EPERM;
	}
	lck_rw_lock_exclusive(&ni->lock);
	if (!dir_ni->link_count) {
		cache_purge(dir_ni->vn);
		err = ENOENT;
	} else if (!ni->link_count) {
		cache_purge(ni->vn);
		err = ENOENT;
	} else if (ntfs_link_is_system_file(ni) ||
			(ni->file_attributes & (FILE_ATTR_READONLY | FILE_ATTR_REPARSE_POINT |
					FILE_ATTR_OFFLINE))) {
		err = EPERM;
	} else if (ni->link_count >= NTFS_MAX_LINKS) {
		// One more link would overflow the 16-bit count in the MFT record.
		err = EMLINK;
	} else {
		err = ntfs_link_internal(ni, dir_ni, cn, false, NULL, 0);
		if (err && err != EEXIST)
			ntfs_error(vol->mp, "Failed to create hard link to mft_no 0x%llx, named %.*s, in "
					"directory mft_no 0x%llx (error %d).",
					(unsigned long long)ni->mft_no, cn->cn_namelen, cn->cn_nameptr,
					(unsigned long long)dir_ni->mft_no, err);
	}
	lck_rw_unlock_exclusive(&ni->lock);
	lck_rw_unlock_exclusive(&dir_ni->lock);
	return err;
}

// ---------------------------------------------------------------------------------------------
// Rename

namespace {

// Whether ni is a file of the volume's own that keeps its name: the core records, and $ObjId,
// $Quota and $UsnJrnl in $Extend (dir_ni is the directory the name is in).
bool ntfs_rename_is_system_file(const ntfs_inode *ni, const ntfs_inode *dir_ni)
{
	const ntfs_volume *vol = ni->vol;
	if (!(ni->file_attributes & FILE_ATTR_SYSTEM))
		return false;
	if (vol->major_ver <= 1)
		return ni->mft_no <= 10;
	return ni->mft_no <= 11 || (dir_ni == vol->extend_ni && (ni == vol->objid_ni ||
			ni == vol->quota_ni || ni == vol->usnjrnl_ni));
}

// A name as stored on disk: the found-name record's spelling when the look-up gave one, else the
// converted name in the POSIX name space.
struct ntfs_rename_name {
	// Borrowed, not owned: the pointer leads into the found record or the converted name, and both
	// have to outlive this value.
	const ntfschar *name;
	u8 len;
	u8 type;
};

// found may be NULL, which means that the converted name already is the stored spelling.
ntfs_rename_name ntfs_rename_spelling(const ntfs_found_name *found, const ntfschar *uname, u8 len)
{
	if (found)
		return {found->name, found->name_len, found->filename_type};
	return {uname, len, FILENAME_POSIX};
}

} // namespace

// Moves a name in three steps under locks: an existing target is unlinked, the source's old name
// is removed, and the new name is linked. Locks are taken in the order rename lock (two
// directories only), directories with a parent before its child, target, then source once the
// target is let go. fni->link_count is one too high between the last two steps, so the inode does
// not look deleted while it has no name.
int ntfs_vnop_rename(struct vnop_rename_args *a)
{
	ntfs_inode *fdir_ni = NTFS_I(a->a_fdvp), *fni = NTFS_I(a->a_fvp);
	ntfs_inode *tdir_ni = NTFS_I(a->a_tdvp), *tni = a->a_tvp ? NTFS_I(a->a_tvp) : NULL;
	if (!fdir_ni || !fni || !tdir_ni || (a->a_tvp && !tni))
		return EINVAL;
	ntfs_volume *vol = fni->vol;
	// On a case-sensitive volume source and target being the same inode means the same name or two
	// links to one file, and neither needs any change.
	if (tni == fni && NVolCaseSensitive(vol))
		return 0;
	if (!S_ISDIR(fdir_ni->mode) || !S_ISDIR(tdir_ni->mode))
		return ENOTDIR;
	struct componentname *fcn = a->a_fcnp, *tcn = a->a_tcnp;
	const bool two_dirs = fdir_ni != tdir_ni;
	bool tni_locked = false, fni_locked = false, target_removed = false;
	ntfschar *funame = NULL, *tuname = NULL;
	ntfs_found_name *ffound = NULL, *tfound = NULL;
	int fulen = 0, tulen = 0;
	errno_t err = 0;
	if (two_dirs) {
		// Keeps other renames between directories from rearranging the tree while the relation of
		// the two directories is determined and their locks are taken in the order derived from
		// it.
		lck_mtx_lock(&vol->rename_lock);
		bool is_parent = false;
		err = ntfs_inode_is_parent(fdir_ni, tdir_ni, &is_parent, fni);
		if (err) {
			if (err != EINVAL)
				ntfs_error(vol->mp, "Failed to determine whether source directory mft_no "
						"0x%llx is a parent of destination directory mft_no 0x%llx "
						"(error %d).", (unsigned long long)fdir_ni->mft_no,
						(unsigned long long)tdir_ni->mft_no, err);
			lck_mtx_unlock(&vol->rename_lock);
			return err;
		}
		// The parent is locked before the child, matching the other handlers. If fdir_ni is no
		// parent of tdir_ni, the target directory goes first.
		if (is_parent) {
			lck_rw_lock_exclusive(&fdir_ni->lock);
			lck_rw_lock_exclusive(&tdir_ni->lock);
		} else {
			lck_rw_lock_exclusive(&tdir_ni->lock);
			lck_rw_lock_exclusive(&fdir_ni->lock);
		}
	} else {
		lck_rw_lock_exclusive(&fdir_ni->lock);
	}
	// Renaming a/b/c to a/b names the source's own directory as the target, and that cannot be
	// empty since it holds the source.
	if (tni == fdir_ni) {
		err = ENOTEMPTY;
		goto unlock;
	}
	// One of the names stands for the directory it is looked up in.
	if (fni == fdir_ni || tni == tdir_ni) {
		err = EINVAL;
		goto unlock;
	}
	// Only a separate target is locked here. When source and target are one inode its lock is
	// taken later as the source's, because it must not be taken twice.
	if (tni && tni != fni) {
		lck_rw_lock_exclusive(&tni->lock);
		tni_locked = true;
	}
	if (!fdir_ni->link_count || !tdir_ni->link_count) {
		cache_purge(fdir_ni->link_count ? tdir_ni->vn : fdir_ni->vn);
		err = ENOENT;
		goto unlock;
	}
	if (NInoAttr(fni) || (tni && NInoAttr(tni))) {
		err = EPERM;
		goto unlock;
	}
	if (!fni->link_count) {
		cache_purge(fni->vn);
		err = ENOENT;
		goto unlock;
	}
	// The target was deleted in the meantime; its lock is released and the rename goes on as if
	// there had been none.
	if (tni && tni != fni && !tni->link_count) {
		cache_purge(tni->vn);
		lck_rw_unlock_exclusive(&tni->lock);
		tni_locked = false;
		tni = NULL;
	}
	if (tni && tni != fni) {
		// A directory replaces only an empty directory, and a file replaces only something that is
		// not a directory.
		if (S_ISDIR(fni->mode)) {
			if (!S_ISDIR(tni->mode)) {
				err = ENOTDIR;
				goto unlock;
			}
			err = ntfs_dir_is_empty(tni);
			if (err) {
				if (err != ENOTEMPTY) {
					ntfs_error(vol->mp, "Failed to determine if target directory %.*s, "
							"mft_no 0x%llx is empty (error %d).",
							tcn->cn_namelen, tcn->cn_nameptr,
							(unsigned long long)tni->mft_no, err);
					err = EIO;
				}
				goto unlock;
			}
		} else if (S_ISDIR(tni->mode)) {
			err = EISDIR;
			goto unlock;
		}
	}
	// Replacing a file removes it, so a read-only target blocks the rename just as a read-only
	// source does. Directories are exempt on both sides.
	if ((!S_ISDIR(fni->mode) && (fni->file_attributes & FILE_ATTR_READONLY)) ||
			(tni && !S_ISDIR(tni->mode) && (tni->file_attributes & FILE_ATTR_READONLY))) {
		err = EPERM;
		goto unlock;
	}
	if (ntfs_rename_is_system_file(fni, fdir_ni) ||
			(tni && ntfs_rename_is_system_file(tni, tdir_ni))) {
		err = EPERM;
		goto unlock;
	}
	if (((fni->file_attributes | (tni ? tni->file_attributes : 0)) &
			(FILE_ATTR_REPARSE_POINT | FILE_ATTR_OFFLINE))) {
		ntfs_error(vol->mp, "Source or target inode is a reparse point or offline, renaming "
				"such indoes is notsupported yet, returning ENOTSUP.");
		err = ENOTSUP;
		goto unlock;
	}
	{
		size_t fsize = NTFS_MAX_NAME_LEN * sizeof(ntfschar), tsize = fsize;
		// Both names are converted into buffers made by the conversion, which are freed at the end
		// of the function. After an error the pointer is set to NULL so that the clean-up leaves
		// it alone.
		fulen = utf8_to_ntfs(vol, (const u8 *)fcn->cn_nameptr, (size_t)fcn->cn_namelen,
				&funame, &fsize);
		if (fulen < 0) {
			err = -fulen;
			funame = NULL;
			if (err != ENAMETOOLONG)
				ntfs_error(vol->mp, "Failed to convert name to Unicode (error %d).", err);
			goto unlock;
		}
		tulen = utf8_to_ntfs(vol, (const u8 *)tcn->cn_nameptr, (size_t)tcn->cn_namelen,
				&tuname, &tsize);
		if (tulen < 0) {
			err = -tulen;
			tuname = NULL;
			if (err != ENAMETOOLONG)
				ntfs_error(vol->mp, "Failed to convert target name to Unicode (error %d).",
						err);
			goto unlock;
		}
	}
	{
		MFT_REF mref;
		// Looks the source up again now that the directories are locked. If the name is gone or
		// means another inode, the vnode is purged from the name cache and ENOENT returned.
		err = ntfs_lookup_name_as_listed(fdir_ni, fcn, funame, &fulen, &mref, &ffound);
		if (err) {
			if (err == ENOENT)
				cache_purge(fni->vn);
			else
				ntfs_error(vol->mp, "Failed to find source name in directory (error %d).",
						err);
			goto unlock;
		}
		if (MREF(mref) != fni->mft_no || MSEQNO(mref) != fni->seq_no) {
			cache_purge(fni->vn);
			err = ENOENT;
			goto unlock;
		}
		// The index, not the vnode passed in, decides whether there is a target. No entry means no
		// target, even if tni was given, and an entry for some other inode than tni is reported as
		// EEXIST.
		err = ntfs_lookup_name_as_listed(tdir_ni, tcn, tuname, &tulen, &mref, &tfound);
		if (err == ENOENT) {
			err = 0;
			if (tni_locked)
				lck_rw_unlock_exclusive(&tni->lock);
			tni_locked = false;
			tni = NULL;
		} else if (err) {
			ntfs_error(vol->mp, "Failed to find target name in directory (error %d).", err);
			goto unlock;
		} else if (!tni || MREF(mref) != tni->mft_no || MSEQNO(mref) != tni->seq_no) {
			err = EEXIST;
			goto unlock;
		} else if (tni == fni) {
			// Source and target are one inode on a volume that ignores case. Two different stored
			// names are two links and stay. With one stored name "Foo", typing "Foo" again changes
			// nothing, while typing "foo" goes on without a target and rewrites the entry in the
			// new case.
			const ntfs_rename_name fs = ntfs_rename_spelling(ffound, funame, (u8)fulen);
			const ntfs_rename_name ts = ntfs_rename_spelling(tfound, tuname, (u8)tulen);
			const bool same_spelling = fs.len == ts.len && fs.type == ts.type &&
					!memcmp(fs.name, ts.name, fs.len * sizeof(ntfschar));
			if (!same_spelling || fdir_ni != tdir_ni)
				goto unlock; // two distinct links of one file: nothing to do
			if (fs.len == tulen && !memcmp(fs.name, tuname, fs.len * sizeof(ntfschar)))
				goto unlock; // exactly itself
			// The same name in another letter case: renamed over itself.
			tni = NULL;
		} else {
			const ntfs_rename_name ts = ntfs_rename_spelling(tfound, tuname, (u8)tulen);
			// The old target goes first, because the index takes no second entry of the same name.
			err = ntfs_unlink_internal(tdir_ni, tni, ts.name, ts.len, ts.type, false);
			if (err) {
				ntfs_error(vol->mp, "Rename failed because the target mft_no 0x%llx could "
						"not be removed from directory mft_no 0x%llx (error %d).",
						(unsigned long long)tni->mft_no,
						(unsigned long long)tdir_ni->mft_no, err);
				goto unlock;
			}
			// The target cannot be brought back from here on; the flag turns any later failure
			// into EIO at the end.
			target_removed = true;
			lck_rw_unlock_exclusive(&tni->lock);
			tni_locked = false;
			tni = NULL;
		}
	}
	if (tni_locked)
		panic("%s(): dst_ni\n", __FUNCTION__);
	// No target lock is held any more, so taking the source's lock here cannot cross with another
	// thread that holds the two in the other order.
	lck_rw_lock_exclusive(&fni->lock);
	fni_locked = true;
	// The extra link keeps the inode alive while it has no name. Without it, removing the only
	// name would mark the record as not in use and delete the object id, and other threads would
	// take the file for deleted.
	fni->link_count++;
	{
		const ntfs_rename_name fs = ntfs_rename_spelling(ffound, funame, (u8)fulen);
		err = ntfs_unlink_internal(fdir_ni, fni, fs.name, fs.len, fs.type, true);
	}
	if (err) {
		ntfs_error(vol->mp, "Rename failed because the source name, %.*s mft_no 0x%llx could "
				"not be removed from directory mft_no 0x%llx (error %d).",
				fcn->cn_namelen, fcn->cn_nameptr, (unsigned long long)fni->mft_no,
				(unsigned long long)fdir_ni->mft_no, err);
		// The old name could not be removed, so only the extra link is taken back.
		fni->link_count--;
		goto unlock;
	}
	err = ntfs_link_internal(fni, tdir_ni, tcn, true, tuname, (u8)tulen);
	if (err) {
		ntfs_error(vol->mp, "Rename failed because the destination name %.*s, mft_ni 0x%llx "
				"could not be added to directory mft_no 0x%llx (error %d).",
				tcn->cn_namelen, tcn->cn_nameptr, (unsigned long long)fni->mft_no,
				(unsigned long long)tdir_ni->mft_no, err);
		// Tries to give the source its old name again. funame holds the spelling found on disk
		// where the look-up as typed changed it, and the name returns in the POSIX name space. If
		// this fails as well the inode is left without a proper name, hence EIO and the error
		// mark.
		const errno_t err2 = ntfs_link_internal(fni, fdir_ni, fcn, true, funame, (u8)fulen);
		if (err2) {
			ntfs_error(vol->mp, "Failed to roll back partially completed rename (error %d).  "
					"Leaving corrupt metadata and returning EIO.  Unmount and run "
					"chkdsk.", err2);
			NVolSetErrors(vol);
			err = EIO;
		}
	}
	// The extra link ends here, after success and after a rolled back attempt alike.
	fni->link_count--;
unlock:
	// A plain error code would suggest that nothing changed, but the old target is gone.
	if (err && target_removed)
		err = EIO;
	if (tfound)
		OSFree(tfound, sizeof(ntfs_found_name), ntfs_malloc_tag);
	if (ffound)
		OSFree(ffound, sizeof(ntfs_found_name), ntfs_malloc_tag);
	if (tuname)
		OSFree(tuname, NTFS_MAX_NAME_LEN * sizeof(ntfschar), ntfs_malloc_tag);
	if (funame)
		OSFree(funame, NTFS_MAX_NAME_LEN * sizeof(ntfschar), ntfs_malloc_tag);
	if (fni_locked)
		lck_rw_unlock_exclusive(&fni->lock);
	if (tni_locked)
		lck_rw_unlock_exclusive(&tni->lock);
	lck_rw_unlock_exclusive(&fdir_ni->lock);
	if (two_dirs) {
		lck_rw_unlock_exclusive(&tdir_ni->lock);
		lck_mtx_unlock(&vol->rename_lock);
	}
	return err;
}

// ---------------------------------------------------------------------------------------------
// readdirattr: as the kernel's no-op handler leaves the arguments (no entries, not at the end),
// then refused; callers fall back to readdir and getattr.
int ntfs_vnop_readdirattr(struct vnop_readdirattr_args *a)
{
	(void)nop_readdirattr(a);
	return ENOTSUP;
}
// ---------------------------------------------------------------------------------------------
// Extended attributes and named streams (reading). "com.apple.FinderInfo" is the cached Finder
// information of the AFP_AfpInfo stream, "com.apple.ResourceFork" the AFP_Resource stream, and
// every other attribute the named $DATA stream of the same name; the other Services for
// Macintosh streams are never shown.

namespace {

// Being arrays, these names have a sizeof that includes the final NUL, 21 and 23 bytes.
// ntfs_vnop_listxattr relies on that when it counts and copies them.
constexpr char NTFS_XATTR_FINDERINFO[] = "com.apple.FinderInfo";
constexpr char NTFS_XATTR_RESOURCEFORK[] = "com.apple.ResourceFork";
constexpr u32 NTFS_XATTR_NAME_BUF_SIZE = 1021; // UTF-8 form of one stream name, NUL included

// The Finder information as reported: the root's invisible flag cleared, a link's type and
// creator hidden.
void ntfs_finder_info_presented(ntfs_inode *ni, u8 fi[32])
{
	// Works on a copy, so the cached information keeps its hidden bits. Callers take an all-zero
	// result for an absent attribute; a link that carries nothing but type and creator therefore
	// shows none.
	memcpy(fi, ni->finder_info, 32);
	if (ni == ni->vol->root_ni)
		fi[8] &= (u8)~0x40; // 0x4000 of the big-endian Finder flags
	if (S_ISLNK(ni->mode))
		memset(fi, 0, 8);
}

// The entry checks shared by the attribute operations: EINVAL without an inode or a name.
errno_t ntfs_xattr_args_check(vnode_t vn, const char *name, bool has_name, ntfs_inode **nip)
{
	ntfs_inode *ni = NTFS_I(vn);
	if (!ni)
		return EINVAL;
	if (has_name && (!name || !*name))
		return EINVAL;
	*nip = ni;
	return 0;
}

// With ni->lock held shared: refuses a deleted inode or an attribute inode and makes the Finder
// information valid, upgrading the lock for the read. On failure the lock is released.
errno_t ntfs_xattr_lock_checked(ntfs_inode *ni, bool need_finder_info)
{
	ntfs_volume *vol = ni->vol;
	if (NInoDeleted(ni)) {
		lck_rw_unlock_shared(&ni->lock);
		cache_purge(ni->vn);
		return ENOENT;
	}
	if (NInoAttr(ni)) {
		lck_rw_unlock_shared(&ni->lock);
		return EPERM;
	}
	if (!need_finder_info || NInoValidFinderInfo(ni))
		return 0;
	// A failed upgrade has already dropped the shared lock. The inode may have been deleted, or
	// its Finder information read, before the lock is obtained again, so both are tested once
	// more.
	if (!lck_rw_lock_shared_to_exclusive(&ni->lock)) {
		lck_rw_lock_exclusive(&ni->lock);
		if (NInoDeleted(ni)) {
			lck_rw_unlock_exclusive(&ni->lock);
			cache_purge(ni->vn);
			return ENOENT;
		}
	}
	if (!NInoValidFinderInfo(ni)) {
		errno_t err = ntfs_inode_afpinfo_read(ni);
		if (err) {
			ntfs_error(vol->mp, "Failed to obtain AfpInfo for mft_no 0x%llx (error %d).",
					(unsigned long long)ni->mft_no, err);
			lck_rw_unlock_exclusive(&ni->lock);
			return err;
		}
	}
	// Goes back to shared so that the caller finds the same kind of hold whether or not a read was
	// needed.
	lck_rw_lock_exclusive_to_shared(&ni->lock);
	return 0;
}

} // namespace

// Serves the Finder information from the copy in the inode and every other attribute from a $DATA
// stream read through the page cache. Without a uio only the size is returned. The base inode
// stays locked shared throughout, and the stream is locked inside that hold.
int ntfs_vnop_getxattr(struct vnop_getxattr_args *a)
{
	ntfs_inode *ni, *sni;
	errno_t err = ntfs_xattr_args_check(a->a_vp, a->a_name, true, &ni);
	if (err)
		return err;
	ntfs_volume *vol = ni->vol;
	const char *name = a->a_name;
	uio_t uio = a->a_uio;
	const bool is_fi = !strcmp(name, NTFS_XATTR_FINDERINFO);
	lck_rw_lock_shared(&ni->lock);
	err = ntfs_xattr_lock_checked(ni, is_fi);
	if (err)
		return err;
	ntfschar *uname = NULL;
	size_t uname_size = 0;
	ntfschar *sname;
	u32 sname_len;
	bool is_rsrc = false;
	if (is_fi) {
		u8 fi[32];
		ntfs_finder_info_presented(ni, fi);
		// Absence is tested before the arguments, so a missing attribute gives ENOATTR even with a
		// wrong offset or a small buffer. The 32 bytes are returned whole or not at all.
		if (!memcmp(fi, ntfs_empty_finder_info, 32))
			err = ENOATTR;
		else if (!uio)
			*a->a_size = 32;
		else if (uio_offset(uio))
			err = EINVAL;
		else if (uio_resid(uio) < 32)
			err = ERANGE;
		else {
			err = uiomove((const char *)fi, 32, uio);
			if (err)
				ntfs_error(vol->mp, "uiomove() failed (error %d).", err);
		}
		goto unlock;
	}
	if (!strcmp(name, NTFS_XATTR_RESOURCEFORK)) {
		// The resource fork can be large and is read in pieces, so unlike other attributes it may
		// be read from an offset and into a short buffer.
		is_rsrc = true;
		sname = NTFS_SFM_RESOURCEFORK_NAME;
		sname_len = NTFS_SFM_RESOURCEFORK_NAME_LEN;
	} else {
		if (uio && uio_offset(uio)) {
			err = EINVAL;
			goto unlock;
		}
		int len = utf8_to_ntfs(vol, (const u8 *)name, strlen(name), &uname, &uname_size);
		if (len < 0) {
			err = -len;
			if (err != ENAMETOOLONG)
				ntfs_error(vol->mp, "Failed to convert name to Unicode (error %d).",
						err);
			goto unlock;
		}
		sname = uname;
		sname_len = (u32)len;
		// Streams the driver uses for Macintosh metadata are not offered under their own names.
		if (ntfs_is_sfm_name(vol, sname, sname_len)) {
			err = EINVAL;
			goto unlock;
		}
	}
	err = ntfs_attr_inode_get(ni, AT_DATA, sname, sname_len, false, LCK_RW_TYPE_SHARED, &sni);
	if (err) {
		// For the caller a missing stream is a missing attribute.
		if (err == ENOENT)
			err = ENOATTR;
		else if (err != ENOATTR)
			ntfs_error(vol->mp, "Failed to get $DATA/%s attribute inode mft_no 0x%llx "
					"(error %d).", name, (unsigned long long)ni->mft_no, err);
		goto unlock;
	}
	{
		lck_spin_lock(&sni->size_lock);
		// As in ntfs_read, the smaller of cache size and data size is taken for the length.
		s64 size = ubc_getsize(sni->vn);
		if (size > sni->data_size)
			size = sni->data_size;
		lck_spin_unlock(&sni->size_lock);
		if (!uio) {
			*a->a_size = (size_t)size;
		} else if (!is_rsrc && uio_resid(uio) < size) {
			// An ordinary attribute is delivered whole: a buffer of 10 bytes for a value of 20 is
			// refused, not filled in part.
			err = ERANGE;
		} else {
			const off_t start_ofs = uio_offset(uio);
			const user_ssize_t start_count = uio_resid(uio);
			err = ntfs_read(sni, uio, 0x1, true);
			// A read that stopped early with room left in the buffer is turned into an error, and
			// the uio is set back. With size 100 and offset 40 the full amount is 60 bytes.
			const user_ssize_t moved = start_count - uio_resid(uio);
			const s64 want = size > start_ofs ? size - start_ofs : 0;
			if (uio_resid(uio) > 0 && moved != want) {
				if (!err)
					err = EIO;
				uio_setoffset(uio, start_ofs);
				uio_setresid(uio, start_count);
			}
		}
		lck_rw_unlock_shared(&sni->lock);
		vnode_put(sni->vn);
	}
unlock:
	if (uname)
		OSFree(uname, (u32)uname_size, ntfs_malloc_tag);
	lck_rw_unlock_shared(&ni->lock);
	return err;
}

namespace {

// Marks the stream sni of ni for removal (its $DATA goes when sni's vnode goes inactive) and
// stamps ni's change time and archive bit. Both locked exclusive.
void ntfs_xattr_stream_mark_removed(ntfs_inode *ni, ntfs_inode *sni)
{
	// The zero link count is what the inactive handler later recognises as a stream to delete. The
	// file itself lives on, so its change time and archive bit are updated.
	sni->link_count = 0;
	ni->last_mft_change_time = ntfs_utc_current_time();
	NInoSetDirtyTimes(ni);
	ntfs_inode_set_archive(ni);
}

// Drops the caller's I/O reference on the stream sni. A stream marked for removal keeps a use
// reference instead, which the caller drops (vnode_rele) once it has let go of the base inode's
// lock: the last drop runs the vnode's inactive, which deletes the stream under that lock.
void ntfs_xattr_stream_put(ntfs_inode *sni, bool removed)
{
	if (removed)
		(void)vnode_ref(sni->vn);
	(void)vnode_put(sni->vn);
}

// Sets "com.apple.FinderInfo" from the 32 bytes of uio (ni locked exclusive).
errno_t ntfs_xattr_set_finder_info(ntfs_inode *ni, uio_t uio, int options)
{
	ntfs_volume *vol = ni->vol;
	if (uio_resid(uio) != 32)
		return ERANGE;
	errno_t err;
	// Only a conditional set has to know what is there. A plain set replaces all 32 bytes, so the
	// old information is not read for it.
	if ((options & (XATTR_CREATE | XATTR_REPLACE)) && !NInoValidFinderInfo(ni)) {
		err = ntfs_inode_afpinfo_read(ni);
		if (err) {
			ntfs_error(vol->mp, "Failed to obtain AfpInfo for mft_no 0x%llx (error %d).",
					(unsigned long long)ni->mft_no, err);
			return err;
		}
	}
	if (options & (XATTR_CREATE | XATTR_REPLACE)) {
		u8 cur[32];
		// Existence is judged by what getxattr would show, so an information that is hidden from
		// callers counts as missing here too.
		ntfs_finder_info_presented(ni, cur);
		const bool exists = memcmp(cur, ntfs_empty_finder_info, 32) != 0;
		if ((options & XATTR_CREATE) && exists)
			return EEXIST;
		if ((options & XATTR_REPLACE) && !exists)
			return ENOATTR;
	}
	u8 fi[32];
	// The bytes go to a local buffer first, so a failing copy leaves the inode's information
	// untouched.
	err = uiomove((const char *)fi, 32, uio);
	if (err) {
		ntfs_error(vol->mp, "uiomove() failed (error %d).", err);
		return err;
	}
	// The root directory cannot be made invisible, and a symbolic link keeps its fixed type and
	// creator, whatever the caller passed for them.
	if (ni == vol->root_ni)
		fi[8] &= (u8)~0x40;
	if (S_ISLNK(ni->mode))
		memcpy(fi, "slnkrhap", 8);
	memcpy(ni->finder_info, fi, 32);
	NInoSetValidFinderInfo(ni);
	NInoSetDirtyFinderInfo(ni);
	// Setting the Finder's invisible flag also sets the NTFS hidden attribute, so other systems
	// hide the file too.
	if ((fi[8] & 0x40) && !(ni->file_attributes & FILE_ATTR_HIDDEN)) {
		ni->file_attributes |= FILE_ATTR_HIDDEN;
		NInoSetDirtyFileAttributes(ni);
	}
	ni->last_data_change_time = ni->last_mft_change_time = ntfs_utc_current_time();
	NInoSetDirtyTimes(ni);
	// Written through right away, so that a failure reaches the caller of setxattr.
	err = ntfs_inode_afpinfo_write(ni);
	if (err)
		ntfs_error(vol->mp, "Failed to write/create AFP_AfpInfo attribute in inode 0x%llx "
				"(error %d).", (unsigned long long)ni->mft_no, err);
	return err;
}

// The stream name of an attribute name: AFP_Resource for the resource fork, else the converted
// name (in *uname, freed by the caller with *uname_size), never a reserved stream name.
errno_t ntfs_xattr_stream_name(ntfs_inode *ni, const char *name, ntfschar **uname,
		size_t *uname_size, ntfschar **sname, u32 *sname_len, bool *is_rsrc)
{
	ntfs_volume *vol = ni->vol;
	*is_rsrc = !strcmp(name, NTFS_XATTR_RESOURCEFORK);
	if (*is_rsrc) {
		*sname = NTFS_SFM_RESOURCEFORK_NAME;
		*sname_len = NTFS_SFM_RESOURCEFORK_NAME_LEN;
		return 0;
	}
	const int len = utf8_to_ntfs(vol, (const u8 *)name, strlen(name), uname, uname_size);
	if (len < 0) {
		if (-len != ENAMETOOLONG)
			ntfs_error(vol->mp, "Failed to convert name to Unicode (error %d).", -len);
		return -len;
	}
	*sname = *uname;
	*sname_len = (u32)len;
	// The reserved names are tested after *uname is set, so the caller has the buffer to free on
	// this error as well.
	if (ntfs_is_sfm_name(vol, *sname, *sname_len))
		return EINVAL;
	return 0;
}

// Locks ni exclusive and refuses a deleted inode or an attribute inode (the lock released); a
// read-only volume takes no change (EROFS, no lock).
errno_t ntfs_xattr_lock_exclusive_checked(ntfs_inode *ni)
{
	// The read-only test comes before the lock. Whatever error is returned, the caller therefore
	// holds no lock and has nothing to undo.
	if (NVolReadOnly(ni->vol))
		return EROFS;
	lck_rw_lock_exclusive(&ni->lock);
	if (NInoDeleted(ni)) {
		lck_rw_unlock_exclusive(&ni->lock);
		cache_purge(ni->vn);
		return ENOENT;
	}
	if (NInoAttr(ni)) {
		lck_rw_unlock_exclusive(&ni->lock);
		return EPERM;
	}
	return 0;
}

} // namespace

// Writes the Finder information into the inode, or any other attribute into a $DATA stream made on
// demand. The base inode stays locked exclusive, so no other change to its attributes mixes in. If
// writing fails, a stream made by this call is removed and an older one is returned to its former
// size.
int ntfs_vnop_setxattr(struct vnop_setxattr_args *a)
{
	ntfs_inode *ni, *sni;
	errno_t err = ntfs_xattr_args_check(a->a_vp, a->a_name, true, &ni);
	if (err)
		return err;
	ntfs_volume *vol = ni->vol;
	const char *name = a->a_name;
	uio_t uio = a->a_uio;
	const int options = a->a_options;
	err = ntfs_xattr_lock_exclusive_checked(ni);
	if (err)
		return err;
	ntfschar *uname = NULL, *sname;
	size_t uname_size = 0;
	u32 sname_len;
	bool is_rsrc, created = false, removed = false;
	const off_t start_ofs = uio_offset(uio);
	const user_ssize_t start_count = uio_resid(uio);
	s64 old_size;
	if ((options & XATTR_CREATE) && (options & XATTR_REPLACE)) {
		err = EINVAL;
		goto unlock;
	}
	if (!strcmp(name, NTFS_XATTR_FINDERINFO)) {
		err = ntfs_xattr_set_finder_info(ni, uio, options);
		goto unlock;
	}
	err = ntfs_xattr_stream_name(ni, name, &uname, &uname_size, &sname, &sname_len, &is_rsrc);
	if (err)
		goto unlock;
	// Only the resource fork may be written from an offset; other attributes are replaced from
	// their start.
	if (!is_rsrc && start_ofs) {
		err = EINVAL;
		goto unlock;
	}
	// Whether this call creates the stream decides what a failure undoes.
	err = ntfs_attr_inode_get_or_create(ni, AT_DATA, sname, sname_len, false, false,
			options ? options : XATTR_REPLACE, LCK_RW_TYPE_EXCLUSIVE, &sni);
	// Success with XATTR_CREATE means that the stream is new. Without options an existing stream
	// is tried first and one is created only after ENOENT, so created is exact in that case too.
	if (!err) {
		created = options & XATTR_CREATE;
	} else if (err == ENOENT && !options) {
		err = ntfs_attr_inode_get_or_create(ni, AT_DATA, sname, sname_len, false, false,
				XATTR_CREATE, LCK_RW_TYPE_EXCLUSIVE, &sni);
		created = !err;
	}
	if (err) {
		if (err == ENOENT)
			err = ENOATTR;
		else if (err != EEXIST)
			ntfs_error(vol->mp, "Failed to get or create $DATA/%s attribute inode mft_no "
					"0x%llx (error %d).", name, (unsigned long long)ni->mft_no, err);
		goto unlock;
	}
	lck_spin_lock(&sni->size_lock);
	// Remembered for two purposes: to see whether the new value is shorter and to undo growth
	// after a failure.
	old_size = ubc_getsize(sni->vn);
	if (old_size > sni->data_size)
		old_size = sni->data_size;
	lck_spin_unlock(&sni->size_lock);
	err = ntfs_write(sni, uio, IO_UNIT, true);
	// The write is asked for as a whole; bytes left over without an error are made one.
	if (!err && uio_resid(uio))
		err = EIO;
	// Writing 30 bytes over a value of 100 leaves the last 70 in place, so the stream is cut to
	// 30. The resource fork is exempt since it may be written piece by piece.
	if (!err && !is_rsrc && old_size > start_count) {
		err = ntfs_attr_resize(sni, start_count, NULL);
		if (err)
			ntfs_error(vol->mp, "Failed to resize extended attribute to its new size (error "
					"%d).", err);
	}
	if (err) {
		// The caller sees an unused uio after a failure, whatever part of it was consumed.
		uio_setoffset(uio, start_ofs);
		uio_setresid(uio, start_count);
		if (created) {
			// Only a stream this call made goes.
			ntfs_xattr_stream_mark_removed(ni, sni);
			removed = true;
		} else {
			// An existing stream (a resource fork too) keeps what it had: cut back to its old
			// size.
			lck_spin_lock(&sni->size_lock);
			const s64 now_size = sni->data_size;
			lck_spin_unlock(&sni->size_lock);
			if (now_size != old_size) {
				errno_t err2 = ntfs_attr_resize(sni, old_size, NULL);
				if (err2) {
					ntfs_error(vol->mp, "Failed to cut extended attribute back to its "
							"old size (error %d).  Leaving inconsistent "
							"metadata.  Run chkdsk.", err2);
					NVolSetErrors(vol);
				}
			}
		}
	}
	// The stream's lock goes before its reference, and both before the base inode's lock.
	lck_rw_unlock_exclusive(&sni->lock);
	ntfs_xattr_stream_put(sni, removed);
unlock:
	if (uname)
		OSFree(uname, (u32)uname_size, ntfs_malloc_tag);
	// The use reference must not be dropped under this lock: the inactive handler it can trigger
	// takes the base inode's lock itself. sni is still valid on the next line because that
	// reference holds its vnode.
	lck_rw_unlock_exclusive(&ni->lock);
	if (removed)
		vnode_rele(sni->vn);
	return err;
}

// The Finder information is cleared in the inode and written back. Other attributes lose their
// stream: it is marked removed here, and its $DATA goes when the stream's vnode turns inactive.
int ntfs_vnop_removexattr(struct vnop_removexattr_args *a)
{
	ntfs_inode *ni, *sni;
	errno_t err = ntfs_xattr_args_check(a->a_vp, a->a_name, true, &ni);
	if (err)
		return err;
	ntfs_volume *vol = ni->vol;
	const char *name = a->a_name;
	err = ntfs_xattr_lock_exclusive_checked(ni);
	if (err)
		return err;
	ntfschar *uname = NULL, *sname;
	size_t uname_size = 0;
	u32 sname_len;
	bool is_rsrc;
	if (!strcmp(name, NTFS_XATTR_FINDERINFO)) {
		if (!NInoValidFinderInfo(ni)) {
			err = ntfs_inode_afpinfo_read(ni);
			if (err) {
				ntfs_error(vol->mp, "Failed to obtain AfpInfo for mft_no 0x%llx (error "
						"%d).", (unsigned long long)ni->mft_no, err);
				goto unlock;
			}
		}
		u8 cur[32];
		// An information that getxattr would not show cannot be removed either.
		ntfs_finder_info_presented(ni, cur);
		if (!memcmp(cur, ntfs_empty_finder_info, 32)) {
			err = ENOATTR;
			goto unlock;
		}
		memset(ni->finder_info, 0, 32);
		// The bits that mirror other state are put back after the clearing: the invisible flag
		// follows the hidden attribute, and a link keeps its type and creator.
		if (ni->file_attributes & FILE_ATTR_HIDDEN)
			ni->finder_info[8] |= 0x40;
		if (S_ISLNK(ni->mode))
			memcpy(ni->finder_info, "slnkrhap", 8);
		NInoSetValidFinderInfo(ni);
		NInoSetDirtyFinderInfo(ni);
		ni->last_data_change_time = ni->last_mft_change_time = ntfs_utc_current_time();
		NInoSetDirtyTimes(ni);
		err = ntfs_inode_afpinfo_write(ni);
		if (err)
			ntfs_error(vol->mp, "Failed to write/delete AFP_AfpInfo attribute in inode "
					"0x%llx (error %d).", (unsigned long long)ni->mft_no, err);
		goto unlock;
	}
	err = ntfs_xattr_stream_name(ni, name, &uname, &uname_size, &sname, &sname_len, &is_rsrc);
	if (err)
		goto unlock;
	err = ntfs_attr_inode_get(ni, AT_DATA, sname, sname_len, false, LCK_RW_TYPE_EXCLUSIVE, &sni);
	if (err) {
		if (err == ENOENT)
			err = ENOATTR;
		else if (err != ENOATTR)
			ntfs_error(vol->mp, "Failed to get $DATA/%s attribute inode mft_no 0x%llx "
					"(error %d).", name, (unsigned long long)ni->mft_no, err);
		goto unlock;
	}
	ntfs_xattr_stream_mark_removed(ni, sni);
	lck_rw_unlock_exclusive(&sni->lock);
	// The I/O reference is exchanged for a use reference, which is dropped below after the base
	// inode is unlocked.
	ntfs_xattr_stream_put(sni, true);
	lck_rw_unlock_exclusive(&ni->lock);
	if (uname)
		OSFree(uname, (u32)uname_size, ntfs_malloc_tag);
	vnode_rele(sni->vn);
	return 0;
unlock:
	if (uname)
		OSFree(uname, (u32)uname_size, ntfs_malloc_tag);
	lck_rw_unlock_exclusive(&ni->lock);
	return err;
}

// Lists the Finder information first and then the named $DATA attributes in record order. With a
// uio the names are copied out, each with its NUL; without one their lengths are only added up in
// total.
int ntfs_vnop_listxattr(struct vnop_listxattr_args *a)
{
	ntfs_inode *ni;
	errno_t err = ntfs_xattr_args_check(a->a_vp, NULL, false, &ni);
	if (err)
		return err;
	ntfs_volume *vol = ni->vol;
	uio_t uio = a->a_uio;
	size_t total = 0;
	lck_rw_lock_shared(&ni->lock);
	err = ntfs_xattr_lock_checked(ni, true);
	if (err)
		return err;
	MFT_RECORD *m;
	ntfs_attr_search_ctx *ctx = NULL;
	u8 *buf = NULL;
	{
		u8 fi[32];
		ntfs_finder_info_presented(ni, fi);
		if (memcmp(fi, ntfs_empty_finder_info, 32)) {
			if (!uio) {
				total += sizeof(NTFS_XATTR_FINDERINFO);
			} else if (uio_resid(uio) < (user_ssize_t)sizeof(NTFS_XATTR_FINDERINFO)) {
				err = ERANGE;
				goto unlock;
			} else {
				err = uiomove(NTFS_XATTR_FINDERINFO, sizeof(NTFS_XATTR_FINDERINFO),
						uio);
				if (err) {
					ntfs_error(vol->mp, "uiomove() failed (error %d).", err);
					goto unlock;
				}
			}
		}
	}
	// The mapped record belongs to ni, which stays locked shared until the end, so the attribute
	// list does not change during the walk.
	err = ntfs_mft_record_map(ni, &m);
	if (err) {
		ntfs_error(vol->mp, "Failed to map mft record (error %d).", err);
		goto unlock;
	}
	ctx = ntfs_attr_search_ctx_get(ni, m);
	if (!ctx) {
		ntfs_error(vol->mp, "Failed to allocate search context.");
		err = ENOMEM;
		goto unmap;
	}
	buf = (u8 *)OSMalloc(NTFS_XATTR_NAME_BUF_SIZE, ntfs_malloc_tag);
	if (!buf) {
		ntfs_error(vol->mp, "Failed to allocate name buffer.");
		err = ENOMEM;
		goto put;
	}
	for (;;) {
		// A NULL name matches every $DATA attribute, the unnamed one included, which is the file's
		// own data and is skipped below.
		err = ntfs_attr_lookup(AT_DATA, NULL, 0, 0, NULL, 0, ctx);
		if (err) {
			if (err == ENOENT) {
				err = 0;
				if (!uio)
					*a->a_size = total;
			} else
				ntfs_error(vol->mp, "Failed to iterate over named $DATA attributes "
						"(error %d).", err);
			break;
		}
		ATTR_RECORD *ar = ctx->a;
		if (!ar->name_length)
			continue;
		const u32 name_ofs = le16_to_cpu(ar->name_offset);
		const u32 rec_len = le32_to_cpu(ar->length);
		// The name must lie inside its attribute before it is compared or converted.
		if (name_ofs + 2u * ar->name_length > rec_len) {
			ntfs_error(vol->mp, "Found corrupt named $DATA attribute.  Run chkdsk.");
			NVolSetErrors(vol);
			err = EIO;
			break;
		}
		ntfschar *aname = (ntfschar *)((u8 *)ar + name_ofs);
		const u32 aname_len = ar->name_length;
		const bool is_rsrc = ntfs_are_names_equal(aname, aname_len,
				NTFS_SFM_RESOURCEFORK_NAME, NTFS_SFM_RESOURCEFORK_NAME_LEN,
				NVolCaseSensitive(vol), vol->upcase, vol->upcase_len);
		ntfs_inode *sni;
		// A stream may have an inode in memory that is ahead of the record: marked for removal or,
		// for the resource fork, already emptied. What the inode says decides then. ENOENT only
		// means that no such inode is in memory.
		errno_t lerr = ntfs_attr_inode_lookup(ni, AT_DATA, aname, aname_len, false, &sni);
		if (!lerr) {
			bool skip = NInoDeleted(sni) || !sni->link_count ||
					(is_rsrc && !ubc_getsize(sni->vn));
			vnode_put(sni->vn);
			if (skip)
				continue;
		} else if (lerr != ENOENT)
			panic("%s() inode lookup failed (error %d).\n", __func__, lerr);
		const char *out;
		size_t out_len;
		if (is_rsrc) {
			// An empty resource fork counts as absent. The size comes from a different field
			// depending on whether the data lies inside the record.
			const s64 asize = ar->non_resident ? sle64_to_cpu(ar->data_size)
					: (s64)le32_to_cpu(ar->value_length);
			if (!asize)
				continue;
			out = NTFS_XATTR_RESOURCEFORK;
			out_len = sizeof(NTFS_XATTR_RESOURCEFORK) - 1;
		} else {
			if (ntfs_is_sfm_name(vol, aname, aname_len))
				continue;
			// The size is both input and output of the conversion, so it is set anew for each
			// name.
			size_t bsize = NTFS_XATTR_NAME_BUF_SIZE;
			int len = ntfs_to_utf8(vol, aname, 2u * aname_len, &buf, &bsize);
			if (len < 0) {
				// One name that has no UTF-8 form does not keep the others from being listed.
				ntfs_warning(vol->mp, "Skipping unrepresentable name in mft_no 0x%llx "
						"(error %d).", (unsigned long long)ni->mft_no, -len);
				continue;
			}
			// Names the kernel keeps for itself ("com.apple.system.") are listed here
			// and taken out by the kernel's listxattr.
			out = (const char *)buf;
			out_len = (size_t)len;
		}
		if (!uio) {
			total += out_len + 1;
			continue;
		}
		// The names delivered so far stay in the buffer, but the call ends with ERANGE.
		if (uio_resid(uio) < (user_ssize_t)(out_len + 1)) {
			err = ERANGE;
			break;
		}
		err = uiomove(out, (int)(out_len + 1), uio);
		if (err) {
			ntfs_error(vol->mp, "uiomove() failed (error %d).", err);
			break;
		}
	}
	OSFree(buf, NTFS_XATTR_NAME_BUF_SIZE, ntfs_malloc_tag);
put:
	ntfs_attr_search_ctx_put(ctx);
unmap:
	ntfs_mft_record_unmap(ni);
unlock:
	lck_rw_unlock_shared(&ni->lock);
	return err;
}

int ntfs_vnop_getnamedstream(struct vnop_getnamedstream_args *a)
{
	ntfs_inode *ni = NTFS_I(a->a_vp);
	if (!ni)
		return EINVAL;
	ntfs_volume *vol = ni->vol;
	if (!a->a_name || strcmp(a->a_name, NTFS_XATTR_RESOURCEFORK)) {
		ntfs_warning(vol->mp, "Unsupported named stream %s specified, only the resource "
				"fork named stream (%s) is supported at present.  Returning ENOATTR.",
				a->a_name ? a->a_name : "(null)", NTFS_XATTR_RESOURCEFORK);
		return ENOATTR;
	}
	if (!S_ISREG(ni->mode)) {
		ntfs_warning(vol->mp, "The resource fork may only be attached to regular files and "
				"mft_no 0x%llx is not a regular file.  Returning EPERM.",
				(unsigned long long)ni->mft_no);
		return EPERM;
	}
	// Opening creates an empty fork, which needs the changing half: until it lands an
	// open finds only an existing fork.
	const bool excl = a->a_operation == NS_OPEN;
	if (excl)
		lck_rw_lock_exclusive(&ni->lock);
	else
		lck_rw_lock_shared(&ni->lock);
	errno_t err;
	if (NInoDeleted(ni)) {
		cache_purge(ni->vn);
		err = ENOENT;
	} else {
		ntfs_inode *sni;
		err = ntfs_attr_inode_get(ni, AT_DATA, NTFS_SFM_RESOURCEFORK_NAME,
				NTFS_SFM_RESOURCEFORK_NAME_LEN, false, LCK_RW_TYPE_SHARED, &sni);
		if (!err) {
			*a->a_svpp = sni->vn;
			// The lock is released while the reference from ntfs_attr_inode_get stays with the
			// vnode returned; the caller has to drop it.
			lck_rw_unlock_shared(&sni->lock);
		} else if (err == ENOENT)
			err = ENOATTR;
		else
			ntfs_error(vol->mp, "Failed to get named stream %s, mft_no 0x%llx (error %d).",
					a->a_name, (unsigned long long)ni->mft_no, err);
	}
	if (excl)
		lck_rw_unlock_exclusive(&ni->lock);
	else
		lck_rw_unlock_shared(&ni->lock);
	return err;
}

namespace {

// The checks of the named-stream operations: only the resource fork, only of a regular file.
errno_t ntfs_namedstream_check(ntfs_inode *ni, const char *name)
{
	ntfs_volume *vol = ni->vol;
	if (!name || strcmp(name, NTFS_XATTR_RESOURCEFORK)) {
		ntfs_warning(vol->mp, "Unsupported named stream %s specified, only the resource fork "
				"named stream (%s) is supported at present.  Returning ENOATTR.",
				name ? name : "(null)", NTFS_XATTR_RESOURCEFORK);
		return ENOATTR;
	}
	if (!S_ISREG(ni->mode)) {
		ntfs_warning(vol->mp, "The resource fork may only be attached to regular files and "
				"mft_no 0x%llx is not a regular file.  Returning EPERM.",
				(unsigned long long)ni->mft_no);
		return EPERM;
	}
	return 0;
}

} // namespace

int ntfs_vnop_makenamedstream(struct vnop_makenamedstream_args *a)
{
	ntfs_inode *ni = NTFS_I(a->a_vp), *sni;
	if (!ni)
		return EINVAL;
	if (NVolReadOnly(ni->vol))
		return EROFS;
	errno_t err = ntfs_namedstream_check(ni, a->a_name);
	if (err)
		return err;
	lck_rw_lock_exclusive(&ni->lock);
	// Tested under the exclusive lock, since the file may have gone while the name was being
	// checked.
	if (NInoDeleted(ni)) {
		lck_rw_unlock_exclusive(&ni->lock);
		cache_purge(ni->vn);
		return ENOENT;
	}
	err = ntfs_attr_inode_get_or_create(ni, AT_DATA, NTFS_SFM_RESOURCEFORK_NAME,
			NTFS_SFM_RESOURCEFORK_NAME_LEN, false, false, 0, LCK_RW_TYPE_SHARED, &sni);
	if (!err) {
		*a->a_svpp = sni->vn;
		// As in getnamedstream, the stream is returned unlocked and with its reference.
		lck_rw_unlock_shared(&sni->lock);
	} else if (err != EEXIST) {
		ntfs_error(ni->vol->mp, "Failed to create named stream %s in mft_no 0x%llx (error %d).",
				a->a_name, (unsigned long long)ni->mft_no, err);
	}
	lck_rw_unlock_exclusive(&ni->lock);
	return err;
}

// Marks the fork's stream for removal without deleting it. The caller still holds a reference on
// the stream vnode; its $DATA goes when that vnode becomes inactive.
int ntfs_vnop_removenamedstream(struct vnop_removenamedstream_args *a)
{
	ntfs_inode *ni = NTFS_I(a->a_vp), *sni = NTFS_I(a->a_svp);
	if (!ni || !sni)
		return EINVAL;
	if (NVolReadOnly(ni->vol))
		return EROFS;
	errno_t err = ntfs_namedstream_check(ni, a->a_name);
	if (err)
		return err;
	lck_rw_lock_exclusive(&ni->lock);
	if (NInoDeleted(ni)) {
		lck_rw_unlock_exclusive(&ni->lock);
		cache_purge(ni->vn);
		// Without the file there is no fork to remove, so the answer is the one for a missing
		// attribute.
		return ENOATTR;
	}
	lck_rw_lock_exclusive(&sni->lock);
	if (NInoDeleted(sni)) {
		lck_rw_unlock_exclusive(&sni->lock);
		lck_rw_unlock_exclusive(&ni->lock);
		cache_purge(sni->vn);
		return ENOATTR;
	}
	// Both vnodes come from the caller; marking a stream that belongs to another file would stamp
	// the wrong base inode.
	if (!NInoAttr(sni) || sni->base_ni != ni)
		panic("%s(): !NInoAttr(sni) || sni->base_ni != ni\n", __FUNCTION__);
	// A stream already marked by an earlier removal is left alone, so the file's change time is
	// not moved a second time.
	if (sni->link_count)
		ntfs_xattr_stream_mark_removed(ni, sni);
	lck_rw_unlock_exclusive(&sni->lock);
	lck_rw_unlock_exclusive(&ni->lock);
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Directory listing, symbolic links, attributes and extended attributes (reading).

int ntfs_vnop_readdir(struct vnop_readdir_args *a)
{
	vnode_t vn = a->a_vp;
	ntfs_inode *ni = NTFS_I(vn);
	if (!ni)
		return EINVAL;
	ntfs_volume *vol = ni->vol;
	if (!S_ISDIR(ni->mode))
		return ENOTDIR;
	if (a->a_flags & (VNODE_READDIR_EXTENDED | VNODE_READDIR_REQSEEKOFF |
			  VNODE_READDIR_SEEKOFF32 | VNODE_READDIR_NAMEMAX)) {
		ntfs_error(vol->mp, "None of the VNODE_READDIR_* flags are supported yet, sorry.");
		return ENOTSUP;
	}
	lck_rw_lock_shared(&ni->lock);
	if (NInoDeleted(ni)) {
		lck_rw_unlock_shared(&ni->lock);
		cache_purge(vn);
		return ENOENT;
	}
	// The count before the listing tells afterwards whether any entry was handed out. Only then
	// does the access time change, even if ntfs_readdir ended with an error.
	const user_ssize_t resid = uio_resid(a->a_uio);
	errno_t err = ntfs_readdir(ni, a->a_uio, a->a_eofflag, a->a_numdirent);
	if (uio_resid(a->a_uio) < resid && !NVolReadOnly(vol) &&
	    !(vfs_flags(vol->mp) & MNT_NOATIME)) {
		ni->last_access_time = ntfs_utc_current_time();
		NInoSetDirtyTimes(ni);
	}
	lck_rw_unlock_shared(&ni->lock);
	return err;
}

// The BSD flags of a file from its NTFS file attributes.
static u32 ntfs_bsd_flags(ntfs_inode *ni, ntfs_inode *base_ni)
{
	// Starts from the attributes of the base inode, so a stream shows the flags of its file. The
	// read-only attribute is ignored on directories, where it does not mean immutable, and the
	// root is never shown as hidden.
	u32 fa = base_ni->file_attributes;
	const bool is_dir = S_ISDIR(base_ni->mode);
	if (is_dir)
		fa &= ~FILE_ATTR_READONLY;
	if (base_ni == base_ni->vol->root_ni)
		fa &= ~(FILE_ATTR_READONLY | FILE_ATTR_HIDDEN);
	u32 flags = 0;
	if (fa & FILE_ATTR_READONLY)
		flags |= UF_IMMUTABLE;
	if (fa & FILE_ATTR_HIDDEN)
		flags |= UF_HIDDEN;
	// The two archive flags are opposites: FILE_ATTR_ARCHIVE means changed since the last backup,
	// SF_ARCHIVED means backed up. A directory without the bit is reported as archived only if it
	// is encrypted.
	if (!(fa & FILE_ATTR_ARCHIVE) && (!is_dir || (fa & FILE_ATTR_ENCRYPTED)))
		flags |= SF_ARCHIVED;
	(void)ni;
	return flags;
}

int ntfs_vnop_getattr(struct vnop_getattr_args *a)
{
	vnode_t vn = a->a_vp;
	struct vnode_attr *va = a->a_vap;
	ntfs_inode *ni = NTFS_I(vn);
	if (!ni)
		return 0;
	ntfs_volume *vol = ni->vol;
	ntfs_inode *base_ni = ntfs_base_inode(ni);
	bool base_excl = false;
	errno_t err = 0;

	// The base inode is locked first and the stream second. The times and flags come from the
	// base, the sizes from ni, and both must hold still while they are copied.
	lck_rw_lock_shared(&base_ni->lock);
	if (ni != base_ni)
		lck_rw_lock_shared(&ni->lock);
	if (NInoDeleted(ni)) {
		cache_purge(vn);
		if (ni != base_ni)
			lck_rw_unlock_shared(&ni->lock);
		lck_rw_unlock_shared(&base_ni->lock);
		return ENOENT;
	}
	const mode_t type = ni->mode & S_IFMT;
	const bool special = type == S_IFIFO || type == S_IFSOCK || type == S_IFCHR ||
			     type == S_IFBLK;
	va->va_rdev = (type == S_IFCHR || type == S_IFBLK) ? (dev_t)ni->rdev : 0;
	// Directories report one link whatever their record counts.
	va->va_nlink = S_ISDIR(ni->mode) ? 1 : ni->link_count;
	s64 size, alloc;
	lck_spin_lock(&ni->size_lock);
	size = ni->data_size;
	// Resident data lies inside the MFT record and occupies no clusters of its own. Compressed or
	// sparse data reports the space really used, not the range set aside for it.
	if (!NInoNonResident(ni))
		alloc = 0;
	else if (ni->type == AT_DATA && (NInoCompressed(ni) || NInoSparse(ni)))
		alloc = ni->compressed_size;
	else
		alloc = ni->allocated_size;
	lck_spin_unlock(&ni->size_lock);
	// Devices, FIFOs and sockets have no data for a caller to read, whatever their $DATA attribute
	// holds.
	if (special)
		size = alloc = 0;
	va->va_total_size = va->va_data_size = (u64)size;
	va->va_total_alloc = va->va_data_alloc = (u64)alloc;
	va->va_iosize = ubc_upl_maxbufsize();
	va->va_uid = ni->uid;
	va->va_gid = ni->gid;
	va->va_mode = ni->mode;
	va->va_flags = ntfs_bsd_flags(ni, base_ni);
	va->va_create_time = base_ni->creation_time;
	va->va_access_time = base_ni->last_access_time;
	va->va_modify_time = base_ni->last_data_change_time;
	va->va_change_time = base_ni->last_mft_change_time;
	// The root directory is shown as file id 2, its parent as 1.
	va->va_fileid = ni == vol->root_ni ? 2 : ni->mft_no;
	va->va_fsid = (u32)vol->dev;
	va->va_filerev = base_ni->seq_no;
	va->va_gen = base_ni->seq_no;
	va->va_encoding = 0x7E;
	va->va_supported |= 0xF2F7FFULL;

	bool have_parent = false;
	if (VATTR_IS_ACTIVE(va, va_parentid)) {
		u64 pno = 0;
		if (ni == vol->root_ni)
			pno = 1;
		else {
			// The parent known to the kernel is preferred. Without one, a base inode asks its
			// $FILE_NAME and a stream takes the number of its file.
			vnode_t pvn = vnode_getparent(vn);
			if (pvn) {
				ntfs_inode *pni = NTFS_I(pvn);
				if (pni) {
					pno = pni->mft_no;
					have_parent = true;
				}
				vnode_put(pvn);
			}
			if (!have_parent && ni == base_ni) {
				MFT_REF mref = 0;
				// If the name is wanted too it is fetched in the same pass, which saves a second
				// search of the record further down.
				const bool want_name = VATTR_IS_ACTIVE(va, va_name) && va->va_name;
				err = ntfs_inode_get_name_and_parent_mref(base_ni, false, &mref,
						want_name ? va->va_name : NULL);
				if (err) {
					ntfs_error(vol->mp, "Failed to obtain parent mft reference for "
						   "mft_no 0x%llx (error %d).",
						   (unsigned long long)ni->mft_no, err);
					goto unlock;
				}
				pno = MREF(mref);
				if (want_name)
					VATTR_SET_SUPPORTED(va, va_name);
			} else if (!have_parent)
				pno = base_ni->mft_no;
		}
		// Record 5 is the root directory, so as a parent it has to appear under the same id 2 that
		// the root reports for itself.
		va->va_parentid = pno == 5 ? 2 : pno;
		VATTR_SET_SUPPORTED(va, va_parentid);
	}
	// Runs only if the name is still missing. Streams are left out, as they have no $FILE_NAME of
	// their own.
	if (VATTR_IS_ACTIVE(va, va_name) && va->va_name && !VATTR_IS_SUPPORTED(va, va_name) &&
	    ni == base_ni) {
		const char *name = vnode_getname(vn);
		if (name) {
			strlcpy(va->va_name, name, NTFS_INODE_NAME_SIZE);
			vnode_putname(name);
		} else {
			MFT_REF mref = 0;
			err = ntfs_inode_get_name_and_parent_mref(base_ni, have_parent, &mref,
								  va->va_name);
			if (err) {
				ntfs_error(vol->mp, "Failed to obtain parent mft reference for mft_no "
					   "0x%llx (error %d).", (unsigned long long)ni->mft_no, err);
				goto unlock;
			}
			const u64 pno = MREF(mref);
			// The name and the parent come from the same attribute here, so the parent id is
			// replaced to match the name.
			va->va_parentid = pno == 5 ? 2 : pno;
			VATTR_SET_SUPPORTED(va, va_parentid);
		}
		VATTR_SET_SUPPORTED(va, va_name);
	}
	// The rest concerns the base inode alone, whose lock may have to be upgraded below.
	if (ni != base_ni)
		lck_rw_unlock_shared(&ni->lock);
	if (VATTR_IS_ACTIVE(va, va_backup_time)) {
		if (!NInoValidBackupTime(base_ni)) {
			// The backup time is stored in the AFP_AfpInfo stream and read on demand. If the
			// upgrade fails the lock was dropped on the way, so the Deleted test is repeated.
			if (!lck_rw_lock_shared_to_exclusive(&base_ni->lock)) {
				lck_rw_lock_exclusive(&base_ni->lock);
				if (NInoDeleted(base_ni)) {
					cache_purge(vn);
					lck_rw_unlock_exclusive(&base_ni->lock);
					return ENOENT;
				}
			}
			// Remembers the kind of hold, since the lock is not turned back to shared and has to
			// be released as exclusive.
			base_excl = true;
			err = ntfs_inode_afpinfo_read(base_ni);
			if (err) {
				ntfs_error(vol->mp, "Failed to read AFP_AfpInfo attribute from inode "
					   "0x%llx (error %d).", (unsigned long long)base_ni->mft_no,
					   err);
				lck_rw_unlock_exclusive(&base_ni->lock);
				return err;
			}
			if (!NInoValidBackupTime(base_ni))
				panic("%s(): !NInoValidBackupTime(base_ni)\n", __FUNCTION__);
		}
		va->va_backup_time = base_ni->backup_time;
		VATTR_SET_SUPPORTED(va, va_backup_time);
	}
	if (base_excl)
		lck_rw_unlock_exclusive(&base_ni->lock);
	else
		lck_rw_unlock_shared(&base_ni->lock);
	return 0;
unlock:
	if (ni != base_ni)
		lck_rw_unlock_shared(&ni->lock);
	lck_rw_unlock_shared(&base_ni->lock);
	return err;
}

// BSD flags that map onto file attributes; every other flag is refused.
static constexpr u32 NTFS_SETTABLE_FLAGS = UF_IMMUTABLE | UF_HIDDEN | SF_ARCHIVED | SF_IMMUTABLE;

// Applies the BSD flags of a chflags(2) to the base inode ni (its lock held exclusive).
static errno_t ntfs_setattr_flags(ntfs_inode *ni, u32 flags)
{
	ntfs_volume *vol = ni->vol;
	// The whole set is checked before anything is changed, so an unsupported flag leaves the inode
	// as it was.
	if (flags & ~NTFS_SETTABLE_FLAGS) {
		ntfs_error(vol->mp, "Cannot set unsupported flags 0x%x.", flags & ~NTFS_SETTABLE_FLAGS);
		return EINVAL;
	}
	if (ni->mft_no < SYSFILE_RESERVED_COUNT && ni != vol->root_ni) {
		ntfs_error(vol->mp, "Refusing to change flags on core NTFS system file (mft_no "
				"0x%llx).", (unsigned long long)ni->mft_no);
		return EPERM;
	}
	const u32 old = ni->file_attributes;
	u32 fa = old;
	bool changed = false;
	// flags is the complete new set, so a flag that is missing from it clears its attribute.
	// Passing only UF_HIDDEN for a file sets HIDDEN, clears READONLY and, as SF_ARCHIVED is
	// absent, sets ARCHIVE.
	if (ni != vol->root_ni) {
		const bool hidden = flags & UF_HIDDEN;
		fa = hidden ? fa | FILE_ATTR_HIDDEN : fa & ~FILE_ATTR_HIDDEN;
		if (NInoValidFinderInfo(ni)) {
			// The Finder's invisible flag, 0x4000 of the big-endian flags at bytes 8 and 9.
			const u8 b = hidden ? (u8)(ni->finder_info[8] | 0x40) :
					      (u8)(ni->finder_info[8] & ~0x40);
			// The Finder's flag may differ although the NTFS attribute is already right. Then the
			// inode still has to be marked dirty.
			changed |= b != ni->finder_info[8];
			ni->finder_info[8] = b;
		}
	}
	if (!S_ISDIR(ni->mode)) {
		fa = flags & (UF_IMMUTABLE | SF_IMMUTABLE) ? fa | FILE_ATTR_READONLY :
							      fa & ~FILE_ATTR_READONLY;
		fa = flags & SF_ARCHIVED ? fa & ~FILE_ATTR_ARCHIVE : fa | FILE_ATTR_ARCHIVE;
	}
	if (fa != old || changed) {
		ni->file_attributes = fa;
		NInoSetDirtyFileAttributes(ni);
	}
	return 0;
}

// Whether time a is before time b.
static inline bool ntfs_time_before(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Applies the size to ni itself and everything else to the base inode. Each attribute is marked
// supported after it took effect, which tells the kernel what was done. An error ends the call at
// once, but what was applied before it stays.
int ntfs_vnop_setattr(struct vnop_setattr_args *a)
{
	vnode_t vn = a->a_vp;
	struct vnode_attr *va = a->a_vap;
	ntfs_inode *ni = NTFS_I(vn);
	if (!ni)
		return EINVAL;
	ntfs_volume *vol = ni->vol;
	ntfs_inode *base_ni = ntfs_base_inode(ni);
	errno_t err = 0;
	// A stream needs both locks, base inode first. For a base inode the two are the same and one
	// lock is taken.
	if (base_ni != ni)
		lck_rw_lock_exclusive(&base_ni->lock);
	lck_rw_lock_exclusive(&ni->lock);
	bool ni_locked = true;
	if (NInoDeleted(ni)) {
		cache_purge(vn);
		err = ENOENT;
		goto unlock;
	}
	if (VATTR_IS_ACTIVE(va, va_data_size)) {
		if (NInoSparse(ni)) {
			err = ENOTSUP;
			goto unlock;
		}
		// Only regular files and streams can be resized here, and the unnamed data of record 0,
		// $MFT itself, is kept out.
		if (vnode_isreg(vn) && (ni->mft_no || NInoAttr(ni)))
			err = ntfs_attr_resize(ni, (s64)va->va_data_size, NULL);
		else
			err = EPERM;
		if (err) {
			ntfs_error(vol->mp, "Failed to set inode size (error %d).", err);
			goto unlock;
		}
		VATTR_SET_SUPPORTED(va, va_data_size);
	}
	if (ni != base_ni) {
		// The size was the only thing that belongs to the stream, so its lock goes early.
		// ni_locked keeps the exit path from releasing it again.
		lck_rw_unlock_exclusive(&ni->lock);
		ni_locked = false;
	}
	if (VATTR_IS_ACTIVE(va, va_flags)) {
		err = ntfs_setattr_flags(base_ni, va->va_flags);
		if (err)
			goto unlock;
		VATTR_SET_SUPPORTED(va, va_flags);
	}
	{
		bool times = false;
		if (VATTR_IS_ACTIVE(va, va_create_time)) {
			base_ni->creation_time = va->va_create_time;
			VATTR_SET_SUPPORTED(va, va_create_time);
			times = true;
		}
		if (VATTR_IS_ACTIVE(va, va_modify_time)) {
			// Example: creation in 2010 and a new modification time in 2005 move the creation to
			// 2005 as well, unless the same call sets a creation time of its own.
			base_ni->last_data_change_time = va->va_modify_time;
			// A modification before the creation moves the creation back with it.
			if (!VATTR_IS_ACTIVE(va, va_create_time) &&
					ntfs_time_before(va->va_modify_time, base_ni->creation_time))
				base_ni->creation_time = va->va_modify_time;
			VATTR_SET_SUPPORTED(va, va_modify_time);
			times = true;
		}
		if (VATTR_IS_ACTIVE(va, va_change_time)) {
			base_ni->last_mft_change_time = va->va_change_time;
			VATTR_SET_SUPPORTED(va, va_change_time);
			times = true;
		}
		if (VATTR_IS_ACTIVE(va, va_access_time)) {
			base_ni->last_access_time = va->va_access_time;
			VATTR_SET_SUPPORTED(va, va_access_time);
			times = true;
		}
		if (times)
			NInoSetDirtyTimes(base_ni);
	}
	if (VATTR_IS_ACTIVE(va, va_backup_time)) {
		base_ni->backup_time = va->va_backup_time;
		NInoSetValidBackupTime(base_ni);
		NInoSetDirtyBackupTime(base_ni);
		// The backup time is part of the AFP_AfpInfo stream and not of the times in the record, so
		// it is written out here. It counts as supported only if that worked.
		err = ntfs_inode_afpinfo_write(base_ni);
		if (err)
			ntfs_error(vol->mp, "Failed to write/create AFP_AfpInfo attribute in inode "
					"0x%llx (error %d).", (unsigned long long)base_ni->mft_no, err);
		else
			VATTR_SET_SUPPORTED(va, va_backup_time);
	}
unlock:
	// For a base inode ni_locked is still true, but the lock is released just once, by the next
	// statement.
	if (ni_locked && ni != base_ni)
		lck_rw_unlock_exclusive(&ni->lock);
	lck_rw_unlock_exclusive(&base_ni->lock);
	return err;
}

// Reads the target through the raw inode of the link, whose page cache holds it. The target has to
// be taken from its start; a buffer that is too short gets the first part of it and no error.
int ntfs_vnop_readlink(struct vnop_readlink_args *a)
{
	vnode_t vn = a->a_vp;
	uio_t uio = a->a_uio;
	ntfs_inode *ni = NTFS_I(vn);
	if (!ni)
		return EINVAL;
	ntfs_volume *vol = ni->vol;
	errno_t err;

	lck_rw_lock_shared(&ni->lock);
	if (!ni->link_count || NInoDeleted(ni)) {
		cache_purge(vn);
		err = ENOENT;
		goto out;
	}
	if (!S_ISLNK(ni->mode)) {
		err = EINVAL;
		goto out;
	}
	if (uio_offset(uio)) {
		ntfs_error(vol->mp, "uio_offset(uio) is not zero, returning EINVAL.");
		err = EINVAL;
		goto out;
	}
	{
		lck_spin_lock(&ni->size_lock);
		const s64 size = ni->data_size;
		lck_spin_unlock(&ni->size_lock);
		// Guards against a damaged or foreign link: an empty or oversized target is refused before
		// the raw inode is opened.
		if (size <= 0 || size > NTFS_MAX_SYMLINK_SIZE) {
			ntfs_error(vol->mp, "Invalid symbolic link size %lld in mft_no 0x%llx, "
				   "returning EINVAL.", (long long)size,
				   (unsigned long long)ni->mft_no);
			err = EINVAL;
			goto out;
		}
		const user_ssize_t resid = uio_resid(uio);
		ntfs_inode *raw_ni = NULL;
		err = ntfs_raw_inode_get(ni, LCK_RW_TYPE_SHARED, &raw_ni);
		if (err) {
			ntfs_error(vol->mp, "Failed to get raw inode (error %d).", err);
			goto out;
		}
		if (!NInoRaw(raw_ni))
			panic("%s(): Requested raw inode but got non-raw one.\n", __FUNCTION__);
		lck_spin_lock(&raw_ni->size_lock);
		// Link inode and raw inode keep separate sizes of the same attribute, and
		// ntfs_vnop_symlink copies them over. A difference here means that the two have come
		// apart.
		if (size > ubc_getsize(raw_ni->vn) || size != raw_ni->data_size)
			panic("%s(): size (0x%llx) > ubc_getsize(raw_ni->vn, 0x%llx) || size != "
			      "raw_ni->data_size (0x%llx)\n", __FUNCTION__, (unsigned long long)size,
			      (unsigned long long)ubc_getsize(raw_ni->vn),
			      (unsigned long long)raw_ni->data_size);
		lck_spin_unlock(&raw_ni->size_lock);
		// true, because ntfs_raw_inode_get returned the raw inode already locked shared.
		err = ntfs_read(raw_ni, uio, 0, true);
		lck_rw_unlock_shared(&raw_ni->lock);
		vnode_put(raw_ni->vn);
		const user_ssize_t moved = resid - uio_resid(uio);
		// Room left in the buffer means that the whole target should have arrived; fewer bytes
		// than size are then an error.
		if (!err && uio_resid(uio) && moved != size)
			err = EIO;
		if (err) {
			uio_setoffset(uio, 0);
			uio_setresid(uio, resid);
			ntfs_error(vol->mp, "Failed to read symbolic link data (error %d).", err);
		}
	}
out:
	lck_rw_unlock_shared(&ni->lock);
	return err;
}

// ---------------------------------------------------------------------------------------------
// Inactive and reclaim.

// ---------------------------------------------------------------------------------------------
// Deferred deletion: what an unlinked inode owns is released when its vnode goes inactive.

void ntfs_mft_record_free_all(ntfs_inode *base_ni, ntfs_inode *ni, MFT_RECORD *m)
{
	// Releases what one MFT record of a deleted file holds: walks its attributes, frees the
	// clusters of the non-resident ones, then clears the in-use flag and raises the sequence
	// number. It serves the base record and extent records alike; ni is the inode of the record
	// and base_ni the file. Failures are logged and mark the volume, but do not stop the work on
	// the record.
	ntfs_volume *vol = ni->vol;
	const u32 bytes_in_use = le32_to_cpu(m->bytes_in_use);
	u8 *const rec_end = (u8 *)m + bytes_in_use;
	bool corrupt = bytes_in_use > le32_to_cpu(m->bytes_allocated);
	u8 *p = (u8 *)m + le16_to_cpu(m->attrs_offset);
	while (!corrupt) {
		// Each attribute's type and length are read only inside the record in use.
		if (p < (u8 *)m || p + 8 > rec_end) {
			corrupt = true;
			break;
		}
		ATTR_RECORD *a = (ATTR_RECORD *)p;
		// The end marker is tested before the length is used, as it has no attribute behind it.
		if (a->type == AT_END)
			break;
		const u32 len = le32_to_cpu(a->length);
		// A zero length would keep the loop in place for ever, and one beyond the used part would
		// lead outside the record. Either ends the walk as corrupt, and clusters of later
		// attributes stay allocated.
		if (!len || len > (u32)(rec_end - p) || len < ATTR_RECORD_HEADER_SIZE + 8) {
			corrupt = true;
			break;
		}
		if (!a->non_resident) {
			if (a->type == AT_STANDARD_INFORMATION && ni == base_ni) {
				const u32 vofs = le16_to_cpu(a->value_offset);
				const u32 vlen = le32_to_cpu(a->value_length);
				// Times at 8, 16 and 24, the file attributes at 32: 36 bytes at least,
				// all inside the attribute.
				if (vofs > len || vlen > len - vofs || vlen < 36) {
					corrupt = true;
					break;
				}
				STANDARD_INFORMATION *si = (STANDARD_INFORMATION *)(p + vofs);
				// The last times and attributes are stored in the dying record itself, since no
				// inode sync will run for a deleted inode any more.
				si->last_data_change_time = utc2ntfs(base_ni->last_data_change_time);
				si->last_mft_change_time = utc2ntfs(base_ni->last_mft_change_time);
				si->last_access_time = utc2ntfs(base_ni->last_access_time);
				si->file_attributes = cpu_to_le32(base_ni->file_attributes);
			}
		} else if (len >= 64 && (a->lowest_vcn || a->allocated_size)) {
			// Reached for an attribute long enough for a non-resident header and with something
			// allocated. A continuation with lowest_vcn above zero counts too, because the total
			// size is kept in the first piece only.
			ntfs_runlist rl = {};
			errno_t err = ntfs_mapping_pairs_decompress(vol, a, &rl);
			if (err) {
				ntfs_error(vol->mp, "Cannot free some allocated space belonging to mft_no "
						"0x%llx because the decompression of the mapping pairs "
						"array failed (error %d).  Run chkdsk to recover the lost "
						"space.", (unsigned long long)ni->mft_no, err);
				NVolSetErrors(vol);
			} else {
				const VCN lowest = sle64_to_cpu(a->lowest_vcn);
				const VCN highest = sle64_to_cpu(a->highest_vcn);
				// An empty range has highest one below lowest and is skipped. The range 0 to 9
				// frees 10 clusters.
				if (highest >= lowest) {
					err = ntfs_cluster_free_from_rl(vol, rl.rl, lowest,
							highest - lowest + 1, NULL);
					if (err) {
						ntfs_warning(vol->mp, "Failed to free some allocated "
								"clusters belonging to mft_no 0x%llx (error "
								"%d).  Run chkdsk to recover the lost space.",
								(unsigned long long)ni->mft_no, err);
						NVolSetErrors(vol);
					}
				}
				if (rl.alloc)
					OSFree(rl.rl, rl.alloc, ntfs_malloc_tag);
			}
		}
		p += len;
	}
	if (corrupt) {
		ntfs_warning(vol->mp, "Found corrupt attribute whilst releasing deleted mft_no 0x%llx.  "
				"Run chkdsk to recover lost space and fix any other inconsistencies.",
				(unsigned long long)ni->mft_no);
		NVolSetErrors(vol);
	}
	m->flags &= ~cpu_to_le16(MFT_RECORD_IN_USE);
	// Raising the number makes every old reference to this record stale. Zero is left out: 7
	// becomes 8, but 0xFFFF becomes 1.
	u16 seq = le16_to_cpu(m->sequence_number);
	seq = seq == 0xFFFF ? 1 : (u16)(seq + 1);
	if (!seq)
		seq = 1;
	m->sequence_number = cpu_to_le16(seq);
	ni->seq_no = seq;
	NInoSetMrecNeedsDirtying(ni);
}

namespace {

// Releases the records, clusters and bitmap bits of the deleted base inode ni (its lock
// dropped: it is unhashed and marked Deleted, so nothing else reaches it).
void ntfs_inode_release_deleted(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	MFT_RECORD *m;
	errno_t err = ntfs_mft_record_map(ni, &m);
	if (err) {
		ntfs_warning(vol->mp, "Cannot release deleted mft_no 0x%llx because the mapping of the "
				"base mft record failed (error %d).  Run chkdsk to recover lost "
				"resources.", (unsigned long long)ni->mft_no, err);
		NVolSetErrors(vol);
		return;
	}
	// The unlink of the last name has cleared the flag, so a record still in use here would belong
	// to a living file.
	if (m->flags & cpu_to_le16(MFT_RECORD_IN_USE))
		panic("%s(): m->flags & MFT_RECORD_IN_USE\n", __FUNCTION__);
	// The records to free, base first, each once. With an attribute list the references are
	// written over the list itself: an entry (26 bytes or more) is read whole before its slot
	// of 8 bytes can be written, and at most one reference is added per entry.
	leMFT_REF one;
	leMFT_REF *refs = &one;
	u32 nr_refs = 0;
	const leMFT_REF base_ref = MK_LE_MREF(ni->mft_no, ni->seq_no);
	// The base record is released last: releasing it bumps the sequence number that the
	// extent records name their base by, and they could no longer be mapped after that.
	if (!NInoAttrList(ni)) {
		refs[nr_refs++] = base_ref;
	} else {
		if (!ni->attr_list || !ni->attr_list_size || !ni->attr_list_alloc)
			panic("%s(): !ni->attr_list || !ni->attr_list_size || !ni->attr_list_alloc\n",
					__FUNCTION__);
		refs = (leMFT_REF *)ni->attr_list;
		const u32 size = ni->attr_list_size;
		bool base_written = false;
		for (u32 ofs = 0; ofs + sizeof(ATTR_LIST_ENTRY) <= size;) {
			const ATTR_LIST_ENTRY *al = (const ATTR_LIST_ENTRY *)(ni->attr_list + ofs);
			const u32 len = le16_to_cpu(al->length);
			const MFT_REF mref = le64_to_cpu(al->mft_reference);
			if (len < sizeof(ATTR_LIST_ENTRY) || len > size - ofs) {
				ntfs_warning(vol->mp, "Found corrupt attribute whilst releasing deleted "
						"mft_no 0x%llx.  Run chkdsk to recover lost space and "
						"fix any other inconsistencies.",
						(unsigned long long)ni->mft_no);
				NVolSetErrors(vol);
				// The list cannot be followed past a damaged entry. The records gathered up to
				// here are still released.
				break;
			}
			ofs += len;
			// The entry is read: its reference may now be overwritten.
			if (!base_written) {
				refs[nr_refs++] = base_ref;
				base_written = true;
			}
			// One extent record may hold several attributes and then appears in the list several
			// times. As the base record stands first in refs, entries for it are skipped as well.
			bool seen = false;
			for (u32 i = 0; i < nr_refs && !seen; i++)
				seen = MREF_LE(refs[i]) == MREF(mref);
			if (seen)
				continue;
			// Noted before the extent is mapped: if mapping fails its clusters stay allocated, but
			// the record's bit in the bitmap is still cleared below.
			refs[nr_refs++] = cpu_to_le64(mref);
			ntfs_inode *eni;
			MFT_RECORD *em;
			err = ntfs_extent_mft_record_map(ni, mref, &eni, &em);
			if (err) {
				ntfs_warning(vol->mp, "Failed to release allocated clusters because mapping "
						"extent mft_no 0x%llx, base mft_no 0x%llx failed (error "
						"%d).  Unmount and run chkdsk to recover the lost clusters.",
						(unsigned long long)MREF(mref),
						(unsigned long long)ni->mft_no, err);
				NVolSetErrors(vol);
				continue;
			}
			if (em->flags & cpu_to_le16(MFT_RECORD_IN_USE)) {
				// With base_ni and the extent inode different, the walk frees clusters and retires
				// the record without looking for the standard information.
				ntfs_mft_record_free_all(ni, eni, em);
			} else {
				ntfs_warning(vol->mp, "Extent mft_no 0x%llx, base mft_no 0x%llx is marked as "
						"not in use.  Cannot release allocated clusters.  Unmount "
						"and run chkdsk to recover the lost clusters.",
						(unsigned long long)MREF(mref),
						(unsigned long long)ni->mft_no);
				NVolSetErrors(vol);
			}
			ntfs_extent_mft_record_unmap(eni);
		}
		if (!base_written)
			refs[nr_refs++] = base_ref;
	}
	ntfs_mft_record_free_all(ni, ni, m);
	ntfs_mft_record_unmap(ni);
	// Held over the whole loop so that no new record is allocated while bits and the free count
	// are out of step.
	lck_rw_lock_exclusive(&vol->mftbmp_lock);
	ntfs_inode *bmp_ni = vol->mftbmp_ni;
	err = vnode_get(bmp_ni->vn);
	if (err) {
		ntfs_warning(vol->mp, "Failed to get vnode for $MFT/$BITMAP (error %d) thus cannot "
				"release mft record(s).  Run chkdsk to recover the lost mft record(s).",
				err);
		NVolSetErrors(vol);
		lck_rw_unlock_exclusive(&vol->mftbmp_lock);
		return;
	}
	lck_rw_lock_shared(&bmp_ni->lock);
	while (nr_refs) {
		// Runs from the end of refs, so the base record's bit, stored first, is the last one
		// cleared.
		const s64 mft_no = (s64)MREF_LE(refs[--nr_refs]);
		err = ntfs_bitmap_clear_bit(bmp_ni, mft_no);
		if (err) {
			ntfs_error(vol->mp, "Failed to free mft_no 0x%llx (error %d).  Run chkdsk to "
					"recover the lost mft record.", (unsigned long long)mft_no, err);
			NVolSetErrors(vol);
			continue;
		}
		// Counted only after the bit was really cleared. More free records than records in all
		// would mean that a bit was cleared twice.
		vol->nr_free_mft_records++;
		if (vol->nr_free_mft_records > vol->nr_mft_records)
			panic("%s(): vol->nr_free_mft_records > vol->nr_mft_records\n", __FUNCTION__);
	}
	lck_rw_unlock_shared(&bmp_ni->lock);
	vnode_put(bmp_ni->vn);
	lck_rw_unlock_exclusive(&vol->mftbmp_lock);
}

// Deletes the named stream ni of base_ni (base_ni locked exclusive; ni marked Deleted, its lock
// dropped): truncated to nothing when non-resident, then its $DATA record deleted.
errno_t ntfs_stream_release_deleted(ntfs_inode *base_ni, ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	if (ni->type != AT_DATA || !ni->name_len)
		panic("%s(): ni != base_ni && (ni->type != AT_DATA || !ni->name_len)\n", __FUNCTION__);
	errno_t err = 0;
	MFT_RECORD *m;
	ntfs_attr_search_ctx *ctx;
	// Cutting the stream to zero frees its clusters. If the attribute were deleted first, nothing
	// would be left that says which clusters those were.
	if (NInoNonResident(ni)) {
		// The caller dropped this lock when the inode was marked deleted; the resize needs it
		// again for a moment.
		lck_rw_lock_exclusive(&ni->lock);
		err = ntfs_attr_resize(ni, 0, NULL);
		lck_rw_unlock_exclusive(&ni->lock);
		if (err) {
			ntfs_error(vol->mp, "Cannot delete named stream from mft_no 0x%llx because "
					"truncating the stream inode to zero size failed (error %d).",
					(unsigned long long)base_ni->mft_no, err);
			goto unlock;
		}
	}
	err = ntfs_mft_record_map(base_ni, &m);
	if (err) {
		ntfs_error(vol->mp, "Failed to delete named stream because mapping the mft record "
				"0x%llx failed (error %d).", (unsigned long long)base_ni->mft_no, err);
		goto unlock;
	}
	ctx = ntfs_attr_search_ctx_get(base_ni, m);
	if (!ctx) {
		ntfs_error(vol->mp, "Failed to delete named stream because allocating an attribute "
				"search context failed.");
		err = ENOMEM;
		goto unmap;
	}
	// The unnamed $DATA attribute is the file itself, so the stream is looked up by its name. The
	// panic above makes sure there is one.
	err = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, 0, NULL, 0, ctx);
	if (err) {
		ntfs_error(vol->mp, "Failed to delete named stream because looking up the named $DATA "
				"attribute in the mft record 0x%llx failed (error %d).",
				(unsigned long long)base_ni->mft_no, err);
	} else {
		err = ntfs_attr_record_delete(base_ni, ctx);
		if (err)
			ntfs_error(vol->mp, "Failed to delete named stream because deleting the named "
					"$DATA attribute from its mft record 0x%llx failed (error %d).",
					(unsigned long long)base_ni->mft_no, err);
	}
	ntfs_attr_search_ctx_put(ctx);
unmap:
	ntfs_mft_record_unmap(base_ni);
unlock:
	return err;
}

// Marks the unlinked inode ni (locked exclusive) Deleted and takes it out of the inode cache,
// drops its cached buffers and pages and has its vnode recycled; ni's lock is released.
void ntfs_inode_mark_deleted(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	vnode_t vn = ni->vn;
	// The flag and the removal from the hash happen under one hold of the hash lock, so another
	// thread finds either a living inode or none, not a dead one still in the hash.
	lck_mtx_lock(&ntfs_inode_hash_lock);
	NInoSetDeleted(ni);
	ntfs_inode_hash_rm_nolock(ni);
	lck_mtx_unlock(&ntfs_inode_hash_lock);
	cache_purge(vn);
	lck_rw_unlock_exclusive(&ni->lock);
	// Wakes threads that wait for this inode, after the lock is free, so that they can see the
	// Deleted flag and go on.
	ntfs_inode_wakeup(ni);
	// Cached buffers and pages are thrown away, not written: the clusters behind them are about to
	// be freed and may soon belong to another file.
	errno_t err = buf_invalidateblks(vn, 0, 0, 0);
	if (err)
		ntfs_error(vol->mp, "Failed to invalidate cached buffers (error %d).", err);
	if (vnode_isreg(vn)) {
		err = ubc_msync(vn, 0, ubc_getsize(vn), NULL, UBC_INVALIDATE);
		if (err)
			ntfs_error(vol->mp, "Failed to invalidate cached pages (error %d).", err);
	}
	(void)vnode_recycle(vn);
}

} // namespace

// Deletes a stream at once. The caller holds both inodes exclusive; the stream's lock is released
// on the way, the base inode's only if unlock_base is set. It has to be held during the release,
// because the $DATA attribute lies in the base inode's records.
errno_t ntfs_stream_delete(ntfs_inode *base_ni, ntfs_inode *sni, bool unlock_base)
{
	ntfs_inode_mark_deleted(sni);
	errno_t err = ntfs_stream_release_deleted(base_ni, sni);
	if (unlock_base)
		lck_rw_unlock_exclusive(&base_ni->lock);
	return err;
}

// Called when nobody uses the vnode any more. An unlinked inode gets its space released here; a
// living one with dirty metadata is synced. Raw inodes and inodes still being set up are left to
// the reclaim.
int ntfs_vnop_inactive(struct vnop_inactive_args *a)
{
	vnode_t vn = a->a_vp;
	ntfs_inode *ni = NTFS_I(vn);
	if (!ni)
		return 0;
	ntfs_volume *vol = ni->vol;
	// Read without a lock, so it only tells whether taking the locks is worthwhile. The count is
	// tested again below once they are held.
	const bool deleted = !ni->link_count;
	// No open is left that could continue a listing, so all directory hints are dropped.
	if (ni->nr_dirhints) {
		lck_rw_lock_exclusive(&ni->lock);
		ntfs_dirhints_put(ni, false);
		lck_rw_unlock_exclusive(&ni->lock);
	}
	// An inode that was never published (being set up or torn down) has no link either and is
	// left to the reclaim; Alloc tells it apart from an unlinked one.
	// A stream deleted at once by its remover (under its base's lock) has nothing left here.
	if (NInoDeleted(ni)) {
		cache_purge(vn);
		return 0;
	}
	if (deleted && !NInoRaw(ni) && !NInoAlloc(ni) && !NVolReadOnly(vol)) {
		ntfs_inode *base_ni = NInoAttr(ni) ? ni->base_ni : ni;
		if (base_ni != ni)
			lck_rw_lock_exclusive(&base_ni->lock);
		lck_rw_lock_exclusive(&ni->lock);
		// Another thread may have deleted the inode while this one waited for the locks; a second
		// release would free clusters that are no longer the file's.
		if (NInoDeleted(ni)) {
			cache_purge(vn);
			lck_rw_unlock_exclusive(&ni->lock);
			if (base_ni != ni)
				lck_rw_unlock_exclusive(&base_ni->lock);
			return 0;
		}
		if (!ni->link_count) {
			// The stream path gives up both locks itself, the base inode's through the last
			// argument.
			if (base_ni != ni)
				return ntfs_stream_delete(base_ni, ni, true);
			// Marking comes first: it makes the inode unreachable and drops its lock, and only
			// then are its records and clusters released.
			ntfs_inode_mark_deleted(ni);
			ntfs_inode_release_deleted(ni);
			return 0;
		}
		lck_rw_unlock_exclusive(&ni->lock);
		if (base_ni != ni)
			lck_rw_unlock_exclusive(&base_ni->lock);
	}
	if (!ni->link_count || NInoRaw(ni) || NInoDeleted(ni) || NVolReadOnly(vol))
		return 0;
	// Only a base inode with dirty metadata is written back here. Its cached data needs no
	// push now (dirty pages go through page-out when the vnode is reclaimed or the volume
	// synced, delayed buffers are written then too), and an inode without dirty metadata has
	// nothing else to write; a sync of those would take locks that the thread dropping the
	// last reference may hold (an index inode is let go under its directory's lock).
	if (NInoAttr(ni) || !NInoDirty(ni))
		return 0;
	errno_t err = ntfs_inode_sync(ni, IO_SYNC | IO_CLOSE, false);
	// The inode was deleted between the tests and the sync, so nothing is left to write.
	if (err == ENOENT)
		return 0;
	if (err)
		ntfs_error(vol->mp, "Failed to sync mft_no 0x%llx, type 0x%x, name_len 0x%x "
				"(error %d).", (unsigned long long)ni->mft_no, ni->type, ni->name_len,
				err);
	return err;
}

int ntfs_vnop_reclaim(struct vnop_reclaim_args *a)
{
	vnode_t vn = a->a_vp;
	// First the tie between vnode and file system is cut, then the inode is handed to
	// ntfs_inode_reclaim, whose result goes to the kernel.
	ntfs_inode *ni = NTFS_I(vn);
	(void)vnode_removefsref(vn);
	return ntfs_inode_reclaim(ni);
}

// ---------------------------------------------------------------------------------------------
// Block I/O.

// Fails a buffer without I/O.
static int ntfs_buf_fail(buf_t buf, errno_t err)
{
	// The error has to be set before buf_biodone, which completes the buffer and may let others
	// take it.
	buf_seterror(buf, err);
	buf_biodone(buf);
	return err;
}

// Passes block I/O on to the device. Only buffers of $MFT's own data need work here: records are
// protected before a write and a filter is installed that takes the protection off when the
// transfer ends. A buffer that is not passed on must be completed here, or whoever waits for it
// would hang.
int ntfs_vnop_strategy(struct vnop_strategy_args *a)
{
	buf_t buf = a->a_bp;
	vnode_t vn = buf_vnode(buf);
	if (!vn || vnode_ischr(vn) || vnode_isblk(vn))
		panic("%s(): !vn || vnode_ischr(vn) || vnode_isblk(vn)\n", __FUNCTION__);
	ntfs_inode *ni = NTFS_I(vn);
	if (!ni)
		return ntfs_buf_fail(buf, EIO);
	if (S_ISDIR(ni->mode))
		panic("%s(): Called for directory vnode.\n", __FUNCTION__);
	ntfs_volume *vol = ni->vol;
	const int32_t flags = buf_flags(buf);
	// Cluster I/O has completion routines of its own, and the mirror's buffers are written as they
	// come, so neither is touched.
	if ((flags & B_CLUSTER) || (ni->mft_no == SYSFILE_MFTMIRR && !NInoAttr(ni)))
		return buf_strategy(vol->dev_vn, a);
	if (ni->mft_no != SYSFILE_MFT || NInoAttr(ni))
		panic("%s(): Called for non-cluster i/o buffer.\n", __FUNCTION__);
	const bool is_read = flags & B_READ;
	// Logical blocks of $MFT are records: with 1024-byte records block 5 begins at byte 5120.
	const s64 ofs = (s64)buf_lblkno(buf) << ni->block_size_shift;
	s64 limit;
	bool need_filter = false;
	lck_spin_lock(&ni->size_lock);
	const s64 init_size = ni->initialized_size;
	const s64 data_size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	if (is_read) {
		// The initialized size splits the data into records that were written and space that was
		// not. It cannot lie beyond the end of the data.
		if (init_size > data_size)
			panic("%s() initialized_size > data_size\n", __FUNCTION__);
		if (ofs >= init_size && ofs < data_size) {
			// Never written: reads as zeroes.
			buf_clear(buf);
			buf_biodone(buf);
			return 0;
		}
		// Every read gets the filter, since the records arriving from disk are protected. A write
		// gets it only if at least one record was protected below.
		limit = data_size;
		need_filter = true;
	} else
		limit = init_size;
	// Writes may not go past the initialized size; it has to be raised before records behind it
	// are written.
	if (ofs < 0 || ofs >= limit) {
		ntfs_error(vol->mp, "Trying to %s buffer for $MFT/$DATA which is out of range, "
				"aborting.", is_read ? "read" : "write");
		return ntfs_buf_fail(buf, EIO);
	}
	if (!is_read) {
		caddr_t kaddr;
		errno_t err = buf_map(buf, &kaddr);
		if (err) {
			ntfs_error(vol->mp, "Failed to map buffer (error %d).", err);
			return ntfs_buf_fail(buf, err);
		}
		if (!kaddr)
			panic("%s(): buf_map() returned NULL.\n", __FUNCTION__);
		// One buffer may hold several records. Each is protected by itself, and a block that does
		// not carry the file record magic is written as it is.
		const u32 rec_size = ni->block_size;
		const u32 nr_recs = buf_count(buf) >> ni->block_size_shift;
		const s64 first_rec = buf_lblkno(buf);
		for (u32 i = 0; i < nr_recs; i++) {
			NTFS_RECORD *rec = (NTFS_RECORD *)(kaddr + (size_t)i * rec_size);
			if (ntfs_is_file_record(rec->magic)) {
				err = ntfs_mst_fixup_pre_write(rec, rec_size);
				if (err) {
					ntfs_error(vol->mp, "Failed to apply mst fixups (mft_no 0x%llx, "
							"type 0x%x, offset 0x%llx).",
							(unsigned long long)ni->mft_no, ni->type,
							(unsigned long long)ofs);
					// Back in the clear before the buffer is handed back.
					while (i-- > 0) {
						rec = (NTFS_RECORD *)(kaddr + (size_t)i * rec_size);
						if (ntfs_is_file_record(rec->magic))
							ntfs_mst_fixup_post_write(rec);
					}
					err = buf_unmap(buf);
					if (err)
						ntfs_error(vol->mp, "Failed to unmap buffer in error "
								"code path (error %d).", err);
					return ntfs_buf_fail(buf, EIO);
				}
				need_filter = true;
			}
			const s64 rec_no = first_rec + i;
			if (rec_no < (s64)vol->mftmirr_size) {
				// The copy for the mirror is taken here, while the record is in its protected
				// form. A mirror that cannot be updated marks the volume but does not fail the
				// write of $MFT itself.
				err = ntfs_mft_mirror_sync(vol, rec_no, (const MFT_RECORD *)rec,
						!(flags & B_ASYNC));
				if (err) {
					ntfs_error(vol->mp, "Failed to sync mft mirror (error %d).  Run "
							"chkdsk.", err);
					NVolSetErrors(vol);
				}
			}
		}
		err = buf_unmap(buf);
		if (err)
			ntfs_error(vol->mp, "Failed to unmap buffer (error %d).", err);
	}
	if (need_filter) {
		buf_iodone_t old_iodone = NULL;
		void *old_transact = NULL;
		// Installed before the buffer is handed on, because the transfer may be finished before
		// buf_strategy returns.
		buf_setfilter_new(buf, ntfs_buf_iodone, NULL, &old_iodone, &old_transact);
		if (old_iodone || old_transact)
			printf("%s(): Buffer for $MFT/$DATA already had an i/o completion handler "
					"assigned!\n", __FUNCTION__);
	}
	return buf_strategy(vol->dev_vn, a);
}

// Completion filter for $MFT buffers set by ntfs_vnop_strategy. After a read it checks each record
// and removes the fixups; after a write it restores the cached records to their plain form.
// Problems are reported through the buffer's error.
void ntfs_buf_iodone(buf_t buf, void *)
{
	vnode_t vn = buf_vnode(buf);
	if (!vn || !vnode_mount(vn))
		return;
	ntfs_inode *ni = NTFS_I(vn);
	if (!ni)
		return;
	if (!NInoMstProtected(ni) || ni->mft_no != SYSFILE_MFT || NInoAttr(ni))
		panic("%s(): Called not for $MFT!\n", __FUNCTION__);
	ntfs_volume *vol = ni->vol;
	const u32 rec_size = ni->block_size;
	const u32 nr_recs = buf_count(buf) >> ni->block_size_shift;
	if (!nr_recs)
		panic("%s(): !recs_per_block\n", __FUNCTION__);
	const bool is_read = buf_flags(buf) & B_READ;
	const s64 ofs = (s64)buf_lblkno(buf) << ni->block_size_shift;
	errno_t err = 0;
	lck_spin_lock(&ni->size_lock);
	const s64 data_size = ni->data_size;
	const s64 init_size = ni->initialized_size;
	lck_spin_unlock(&ni->size_lock);
	// The sizes can have changed while the transfer was under way, so the range is tested again on
	// completion.
	if (ofs + (s64)buf_count(buf) > init_size) {
		if (ofs > data_size) {
			ntfs_error(vol->mp, "Buffer begins past the end of the data of the attribute "
					"(mft_no 0x%llx).", (unsigned long long)ni->mft_no);
			err = EINVAL;
		} else if (ofs > init_size) {
			ntfs_error(vol->mp, "Buffer begins past the end of the initialized data of "
					"the attribute (mft_no 0x%llx).",
					(unsigned long long)ni->mft_no);
			err = EINVAL;
		}
	}
	// A failed write may never be repeated (a buffer whose vnode goes is dropped): what is on
	// the disk is no longer what the volume holds.
	if (!is_read && buf_error(buf)) {
		ntfs_error(vol->mp, "Failed to write mft records at offset 0x%llx (error %d).  Run "
				"chkdsk.", (unsigned long long)ofs, buf_error(buf));
		NVolSetErrors(vol);
	}
	// A write's records are put back in the clear whatever else is wrong: the buffer stays
	// cached and every cached record must be in the clear.
	if (is_read && (err || buf_error(buf)))
		goto fail;
	caddr_t kaddr;
	{
		errno_t map_err = buf_map(buf, &kaddr);
		if (map_err) {
			ntfs_error(vol->mp, "Failed to map buffer (error %d).", map_err);
			err = map_err;
			goto fail;
		}
	}
	for (u32 i = 0; i < nr_recs; i++) {
		NTFS_RECORD *rec = (NTFS_RECORD *)(kaddr + (size_t)i * rec_size);
		if (is_read) {
			// A damaged record does not stop the loop, so the other records in the buffer still
			// get their plain form. The first error is kept for the buffer.
			errno_t rec_err = ntfs_mst_fixup_post_read(rec, rec_size);
			if (rec_err) {
				ntfs_error(vol->mp, "Multi sector transfer error detected in mft_no "
						"0x%llx (error %d).  Run chkdsk",
						(unsigned long long)(buf_lblkno(buf) + i), rec_err);
				if (!err)
					err = rec_err;
			}
		} else if (ntfs_is_file_record(rec->magic))
			ntfs_mst_fixup_post_write(rec);
	}
	{
		errno_t unmap_err = buf_unmap(buf);
		if (unmap_err) {
			ntfs_error(vol->mp, "Failed to unmap buffer (error %d).", unmap_err);
			if (!err)
				err = unmap_err;
		}
	}
fail:
	// An error the transfer itself reported is not overwritten.
	if (err && !buf_error(buf))
		buf_seterror(buf, err);
}

// Completion routine the cluster layer calls for index blocks. After a read it removes the fixups,
// after a write it restores the cached blocks, and it works in place on the mapped buffer.
int ntfs_cluster_iodone(buf_t buf, void *)
{
	const bool is_read = buf_flags(buf) & B_READ;
	ntfs_inode *ni = NTFS_I(buf_vnode(buf));
	ntfs_volume *vol = ni->vol;
	const u32 block_size = ni->block_size;
	const u32 count = buf_count(buf);
	// Block sizes are powers of two, so the mask gives the remainder of the division.
	if (count & (block_size - 1)) {
		// The index block is larger than the transfer: it cannot be checked or restored.
		ntfs_error(vol->mp, "Called with size not a multiple of the inode block size.");
		return EIO;
	}
	caddr_t kaddr;
	errno_t err = buf_map(buf, &kaddr);
	if (err) {
		ntfs_error(vol->mp, "Failed to map buffer (error %d).", err);
		return err;
	}
	if (!NInoMstProtected(ni)) {
		if (NInoEncrypted(ni))
			panic("%s(): Called for encrypted vnode.\n", __FUNCTION__);
		panic("%s(): Called for normal vnode.\n", __FUNCTION__);
	}
	// Index allocations are the one kind of protected attribute that is read and written through
	// the cluster layer; $MFT goes through ntfs_buf_iodone.
	if (ni->type != AT_INDEX_ALLOCATION)
		panic("%s(): Unknown mst protected inode 0x%llx, type 0x%x, name_len 0x%x.",
				__FUNCTION__, (unsigned long long)ni->mft_no, ni->type, ni->name_len);
	// The block number counts pages here, unlike in the $MFT filter, where it counts records.
	const s64 ofs = (s64)buf_lblkno(buf) << NTFS_PAGE_SHIFT;
	lck_spin_lock(&ni->size_lock);
	const s64 data_size = ni->data_size;
	const s64 init_size = ni->initialized_size;
	lck_spin_unlock(&ni->size_lock);
	// Blocks behind the initialized size were never protected and must be left alone. With ofs
	// 0x2000, count 0x4000 and an initialized size of 0x3000, len becomes 0x1000.
	s64 len = count;
	if (ofs + len > init_size) {
		if (ofs > data_size) {
			ntfs_error(vol->mp, "Buffer begins past the end of the data of the attribute "
					"(mft_no 0x%llx).", (unsigned long long)ni->mft_no);
			err = EINVAL;
			len = 0;
		} else if (ofs > init_size)
			len = 0;
		else
			len = init_size - ofs;
	}
	for (s64 pos = 0; pos + block_size <= len; pos += block_size) {
		NTFS_RECORD *rec = (NTFS_RECORD *)(kaddr + pos);
		if (is_read)
			(void)ntfs_mst_fixup_post_read(rec, block_size);
		else if (ntfs_is_indx_record(rec->magic))
			ntfs_mst_fixup_post_write(rec);
	}
	errno_t unmap_err = buf_unmap(buf);
	if (unmap_err) {
		ntfs_error(vol->mp, "Failed to unmap buffer (error %d).", unmap_err);
		if (!err)
			err = unmap_err;
	}
	return err;
}

// ---------------------------------------------------------------------------------------------
// Paging.

// Sets the base inode's access time after a page-in, under the conditions of a read.
static void ntfs_pagein_set_atime(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	ntfs_inode *base_ni = ntfs_base_inode(ni);
	// Unlike ntfs_read there is no uio to look at: a successful page-in counts as an access.
	if (NVolReadOnly(vol) || (vfs_flags(vol->mp) & MNT_NOATIME) || S_ISLNK(base_ni->mode))
		return;
	if (ni != base_ni && ni->type != AT_DATA)
		return;
	if (ntfs_is_system_file(base_ni) && base_ni != vol->root_ni)
		return;
	base_ni->last_access_time = ntfs_utc_current_time();
	NInoSetDirtyTimes(base_ni);
}

int ntfs_vnop_pagein(struct vnop_pagein_args *a)
{
	ntfs_inode *ni = NTFS_I(a->a_vp);
	if (!ni) {
		// The page list must be given back even if nothing can be read, unless UPL_NOCOMMIT leaves
		// that to the caller.
		if (!(a->a_flags & UPL_NOCOMMIT) && a->a_pl)
			(void)ubc_upl_abort_range(a->a_pl, a->a_pl_offset, (upl_size_t)a->a_size,
					UPL_ABORT_ERROR | UPL_ABORT_FREE_ON_EMPTY);
		return EINVAL;
	}
	// Dealing with the page list on errors is left to ntfs_pagein; this handler adds only the
	// access time.
	errno_t err = ntfs_pagein(ni, a->a_f_offset, (u32)a->a_size, a->a_pl, a->a_pl_offset,
			a->a_flags);
	if (err)
		return err;
	ntfs_pagein_set_atime(ni);
	return 0;
}

// After a successful page-out: the archive bit and the modification and change times of the
// base inode, as a write sets them.
static void ntfs_pageout_set_times(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	ntfs_inode *base_ni = ntfs_base_inode(ni);
	// Data written through a mapping passes no write call, so the page-out is where such a change
	// can be noticed and stamped.
	const bool system = ntfs_is_system_file(base_ni);
	// System files get no archive bit, and directories only if they are encrypted.
	if ((!S_ISDIR(base_ni->mode) || NInoEncrypted(base_ni)) && !system) {
		base_ni->file_attributes |= FILE_ATTR_ARCHIVE;
		NInoSetDirtyFileAttributes(base_ni);
	}
	// Symbolic links keep their times. Of the system files only the root directory has its times
	// moved.
	if (!S_ISLNK(base_ni->mode) && (!system || base_ni == vol->root_ni)) {
		const struct timespec now = ntfs_utc_current_time();
		base_ni->last_data_change_time = now;
		base_ni->last_mft_change_time = now;
		NInoSetDirtyTimes(base_ni);
	}
}

// The range [ofs, ofs + size) of a page-out passes the initialized size of ni, which is below
// the data size. The pages there came from the cache (zeroes past the initialized size, then
// what was written through a mapping), so they can be written as they are once the bytes
// between the initialized size and ofs are real zeroes on disk: those are zeroed through the
// page cache (pages below ofs, never the ones this page-out holds), and the initialized size is
// raised to the end of the range after the pages are on disk. That needs ni's lock exclusive,
// which is only tried (the page-out never waits): *locked says which hold the page-out has
// afterwards. 0 when the page-out may go on (*raise_to: the initialized size to record after
// the write, or -1); ENXIO when the lock is busy (the pages stay dirty and are offered again).
static errno_t ntfs_pageout_prepare_init(ntfs_inode *ni, s64 ofs, s64 end, bool *locked,
		s64 *raise_to)
{
	*raise_to = -1;
	if (*locked) {
		// Taken shared by this page-out: trade it for an exclusive hold without waiting.
		lck_rw_unlock_shared(&ni->lock);
		*locked = false;
		if (!lck_rw_try_lock(&ni->lock, LCK_RW_TYPE_EXCLUSIVE))
			return ENXIO;
		*locked = true;
	} else {
		// The caller's own hold may be shared; the pages stay dirty for a page-out of the
		// kernel's that can take the lock itself.
		return ENXIO;
	}
	if (NInoDeleted(ni))
		return ENOENT;
	// The sizes seen by the caller are out of date, as the lock was let go in between. If another
	// thread has raised the initialized size far enough, nothing remains to prepare.
	lck_spin_lock(&ni->size_lock);
	const s64 init_size = ni->initialized_size;
	const s64 data_size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	if (end <= init_size || init_size == data_size)
		return 0;
	// With an initialized size of 0x1800, a data size of 0x5000 and pages 0x3000 to 0x4000, the
	// bytes 0x1800 to 0x3000 are zeroed and raise_to becomes 0x4000. For a range ending at 0x6000
	// it would be 0x5000, the end of the data.
	if (ofs > init_size) {
		errno_t err = ntfs_attr_extend_initialized(ni, ofs);
		if (err) {
			ntfs_error(ni->vol->mp, "Cannot write pages of mft_no 0x%llx because "
					"extending the initialized size failed (error %d).",
					(unsigned long long)ni->mft_no, err);
			return err;
		}
	}
	*raise_to = end < data_size ? end : data_size;
	return 0;
}

// Writes dirty pages to disk, or into the MFT record for resident data. On each way out the page
// list is committed, aborted or, under UPL_NOCOMMIT, left to the caller. Aborted pages stay dirty
// and are offered again later. The inode's lock is only tried: a page-out may be started by a
// thread that already holds locks the owner is waiting for.
int ntfs_vnop_pageout(struct vnop_pageout_args *a)
{
	vnode_t vn = a->a_vp;
	upl_t upl = a->a_pl;
	upl_offset_t upl_ofs = a->a_pl_offset;
	s64 ofs = a->a_f_offset;
	size_t size = a->a_size;
	int flags = a->a_flags;
	const bool commit = !(flags & UPL_NOCOMMIT);
	ntfs_inode *ni = NTFS_I(vn);
	if (!ni) {
		if (commit && upl)
			(void)ubc_upl_abort_range(upl, upl_ofs, (upl_size_t)size,
					UPL_ABORT_FREE_ON_EMPTY);
		return EINVAL;
	}
	ntfs_volume *vol = ni->vol;
	// Without a list or a size there are no pages to give back, so this returns directly and does
	// not go through fail.
	if (!upl || !size) {
		ntfs_error(vol->mp, "NULL page list passed in or request size is below zero "
				"(error EINVAL).");
		return EINVAL;
	}
	bool locked = false;
	errno_t err;
	s64 raise_to = -1;
	s64 size_limit = 0;
	if (S_ISDIR(ni->mode)) {
		ntfs_error(vol->mp, "Called for directory vnode.");
		err = EISDIR;
		goto fail;
	}
	if (NVolReadOnly(vol)) {
		err = EROFS;
		goto fail;
	}
	if (NInoSparse(ni)) {
		err = ((s64)size > INT64_MAX - ofs) ? EFBIG : ENOTSUP;
		goto fail;
	}
	// With NTFS_UPL_LOCKED the caller already holds the lock. locked then stays false, so the hold
	// is not released here.
	if (!(flags & NTFS_UPL_LOCKED)) {
		if (!lck_rw_try_lock(&ni->lock, LCK_RW_TYPE_SHARED)) {
			if (commit)
				(void)ubc_upl_abort_range(upl, upl_ofs, (upl_size_t)size,
						UPL_ABORT_FREE_ON_EMPTY);
			return ENXIO;
		}
		locked = true;
	}
	// The flag is private to this driver and is taken out before the flags go to the cluster
	// layer.
	flags &= ~NTFS_UPL_LOCKED;
	if (NInoDeleted(ni)) {
		cache_purge(vn);
		err = ENOENT;
		goto fail;
	}
retry:
	{
		lck_spin_lock(&ni->size_lock);
		const s64 cache_size = ubc_getsize(vn);
		// Pages that begin behind the smaller of cache size and data size have no place on disk,
		// for example after a truncation.
		size_limit = cache_size < ni->data_size ? cache_size : ni->data_size;
		const s64 init_size = ni->initialized_size;
		const s64 data_size = ni->data_size;
		lck_spin_unlock(&ni->size_lock);
		if (ofs < 0 || ofs >= size_limit || (ofs & NTFS_PAGE_MASK) || (size & NTFS_PAGE_MASK) ||
				(upl_ofs & NTFS_PAGE_MASK)) {
			err = EINVAL;
			goto fail;
		}
		// Applies only to non-resident data whose range passes the initialized size. raise_to is
		// set once the preparation is done, which keeps the retry from preparing a second time.
		if (NInoNonResident(ni) && ofs + (s64)size > init_size && init_size != data_size &&
				raise_to < 0) {
			if (ni->type != AT_INDEX_ALLOCATION && NInoEncrypted(ni))
				goto encrypted;
			if (NInoNonResident(ni) && NInoCompressed(ni) && !NInoRaw(ni))
				goto compressed;
			// Noted before the call, which may trade the shared hold for an exclusive one or lose
			// the lock altogether.
			const bool was_locked = locked;
			err = ntfs_pageout_prepare_init(ni, ofs, ofs + (s64)size, &locked, &raise_to);
			if (err == ENXIO) {
				if (commit)
					(void)ubc_upl_abort_range(upl, upl_ofs, (upl_size_t)size,
							UPL_ABORT_FREE_ON_EMPTY);
				// lck_rw_done releases either kind of hold, which suits this function because the
				// hold may have become exclusive.
				if (locked)
					lck_rw_done(&ni->lock);
				return ENXIO;
			}
			if (err)
				goto fail;
			if (was_locked)
				goto retry; // the lock was let go: the sizes may have moved
		}
	}
	if (ni->type != AT_INDEX_ALLOCATION) {
		if (NInoEncrypted(ni)) {
encrypted:
			if (ni->type != AT_DATA)
				panic("%s(): Encrypted non-data attribute.\n", __FUNCTION__);
			ntfs_warning(vol->mp, "Denying write to encrypted attribute (EACCES).");
			err = EACCES;
			goto fail;
		}
		if (NInoNonResident(ni) && NInoCompressed(ni) && !NInoRaw(ni)) {
compressed:
			if (ni->type != AT_DATA)
				panic("%s(): Compressed non-data attribute.\n", __FUNCTION__);
			ntfs_error(vol->mp, "Writing to compressed files is not implemented yet, "
					"sorry.");
			err = ENOTSUP;
			goto fail;
		}
	}
	if (NInoNonResident(ni)) {
		// Pages written past the old initialized size are given back clean only once the
		// new size is recorded: until then they are the only copy that counts.
		const int io_flags = raise_to >= 0 ? (flags | UPL_NOCOMMIT) : flags;
		// Protected index blocks need their fixups applied around the write; other data goes
		// straight to the cluster layer.
		if (NInoMstProtected(ni))
			err = ntfs_mst_pageout(ni, upl, upl_ofs, (u32)size, ofs, size_limit, io_flags);
		else {
			err = cluster_pageout_ext(vn, upl, upl_ofs, ofs, (int)size, size_limit,
					io_flags, NULL, NULL);
			if (err) {
				// Pages whose write failed are lost when their vnode goes.
				ntfs_error(vol->mp, "Failed (cluster_pageout_ext(), error %d).", err);
				NVolSetErrors(vol);
			}
		}
		if (raise_to >= 0) {
			// The data may have been shortened since raise_to was determined, and the initialized
			// size must not pass its end.
			if (raise_to > size_limit)
				raise_to = size_limit;
			// The size is recorded after the pages are on disk. The other order would let a crash
			// expose clusters that were never written.
			if (!err) {
				err = ntfs_attr_set_initialized_size(ni, raise_to);
				if (err)
					ntfs_error(vol->mp, "Failed to update the initialized size of "
							"mft_no 0x%llx (error %d).",
							(unsigned long long)ni->mft_no, err);
			}
			if (commit) {
				// The write covered only the pages up to the end of the data. With 0x1234 bytes
				// left, 0x2000 are committed as clean and the pages behind that are given up
				// without being counted as written.
				const s64 avail = size_limit - ofs;
				size_t written = (size_t)((avail + NTFS_PAGE_MASK) & ~(s64)NTFS_PAGE_MASK);
				if (written > size)
					written = size;
				if (err)
					(void)ubc_upl_abort_range(upl, upl_ofs, (upl_size_t)size,
							UPL_ABORT_FREE_ON_EMPTY); // kept dirty
				else {
					(void)ubc_upl_commit_range(upl, upl_ofs, (upl_size_t)written,
							UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_CLEAR_DIRTY);
					if (written < size)
						(void)ubc_upl_abort_range(upl, upl_ofs + (upl_offset_t)written,
								(upl_size_t)(size - written),
								UPL_ABORT_FREE_ON_EMPTY);
				}
			}
		}
		goto done;
	}
	{
		// Resident data: written into the MFT record.
		s64 n = size_limit - ofs;
		if ((s64)size < n)
			n = size;
		// Pages entirely behind the value are released first, so that the remaining steps deal
		// only with pages that hold data.
		const size_t rounded = ((size_t)n + NTFS_PAGE_MASK) & ~(size_t)NTFS_PAGE_MASK;
		if (rounded < size) {
			if (commit)
				(void)ubc_upl_abort_range(upl, upl_ofs + (upl_offset_t)rounded,
						(upl_size_t)(size - rounded), UPL_ABORT_FREE_ON_EMPTY);
			size = rounded;
		}
		vm_offset_t kaddr;
		kern_return_t kerr = ubc_upl_map(upl, &kaddr);
		if (kerr != KERN_SUCCESS) {
			ntfs_error(vol->mp, "ubc_upl_map() failed (error %d).", (int)kerr);
			err = EIO;
			goto fail;
		}
		// Mapping covers the whole list, so the offset of the first page is added to the address.
		err = ntfs_resident_attr_write(ni, (u8 *)kaddr + upl_ofs, (u32)n, ofs);
		if (err && err != EAGAIN)
			ntfs_error(vol->mp, "ntfs_resident_attr_write() failed (error %d).", err);
		kerr = ubc_upl_unmap(upl);
		if (kerr != KERN_SUCCESS) {
			ntfs_error(vol->mp, "ubc_upl_unmap() failed (error %d).", (int)kerr);
			if (!err)
				err = EIO;
		}
		// The attribute became non-resident after the test above. The list is unmapped by now, so
		// the whole decision can be made again and ends in the cluster path.
		if (err == EAGAIN)
			goto retry; // made non-resident meanwhile
		if (err)
			goto fail;
		// The record holds the data now: the pages are clean.
		if (commit)
			(void)ubc_upl_commit_range(upl, upl_ofs, (upl_size_t)size,
					UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_CLEAR_DIRTY);
	}
done:
	// The times follow only a page-out that succeeded; a failed one has changed nothing on disk
	// that they should tell of.
	if (!err)
		ntfs_pageout_set_times(ni);
	if (locked)
		lck_rw_done(&ni->lock);
	return err;
fail:
	// Aborting without dumping keeps the pages in the cache and dirty.
	if (commit)
		(void)ubc_upl_abort_range(upl, upl_ofs, (upl_size_t)size, UPL_ABORT_FREE_ON_EMPTY);
	ntfs_error(vol->mp, "Failed (error %d).", err);
	if (locked)
		lck_rw_done(&ni->lock);
	return err;
}

// Writes index blocks in three steps: each is protected in memory, the pages are written
// synchronously, and the blocks are put back in the clear by ntfs_cluster_iodone or, after an
// error, by the loop at restore. While they are protected the cached blocks cannot be used as they
// are, so no path may leave them that way if the list can still be mapped.
errno_t ntfs_mst_pageout(ntfs_inode *ni, upl_t upl, upl_offset_t upl_ofs, u32 size, s64 ofs,
		s64 size_limit, int flags)
{
	ntfs_volume *vol = ni->vol;
	const bool commit = !(flags & UPL_NOCOMMIT);
	if (ni->type != AT_INDEX_ALLOCATION)
		panic("%s(): Unknown mst protected inode 0x%llx, type 0x%x, name_len 0x%x.",
				__FUNCTION__, (unsigned long long)ni->mft_no, ni->type, ni->name_len);
	const u32 magic = MAGIC_INDX;
	errno_t err;
	if (ofs < 0 || ofs >= size_limit || (ofs & NTFS_PAGE_MASK) || (size & NTFS_PAGE_MASK) ||
			(upl_ofs & NTFS_PAGE_MASK)) {
		err = EINVAL;
		goto fail;
	}
	if (!NInoMstProtected(ni))
		panic("%s(): Called for non-mst protected attribute.\n", __FUNCTION__);
	if (!NInoNonResident(ni))
		panic("%s(): Resident mst protected attribute.\n", __FUNCTION__);
	{
		const u32 block_size = ni->block_size;
		// A fixup covers a whole block, so a range that cuts one in two cannot be protected.
		if ((ofs & (block_size - 1)) || (size & (block_size - 1)))
			panic("%s(): Write not aligned to NTFS record boundary.\n", __FUNCTION__);
		u32 nr_recs = size >> ni->block_size_shift;
		if (ofs + (s64)size > size_limit) {
			// Only whole blocks before the end of the data are protected, while the write is
			// rounded up to pages. With 0x1800 bytes left and 0x1000-byte blocks and pages, one
			// block is protected and 0x2000 bytes are written.
			const s64 avail = size_limit - ofs;
			nr_recs = (u32)(avail >> ni->block_size_shift);
			const u32 to_write = (u32)((avail + NTFS_PAGE_MASK) & ~(s64)NTFS_PAGE_MASK);
			if (to_write > size)
				panic("%s(): size less than to_write.\n", __FUNCTION__);
			if (to_write < size) {
				if (commit)
					(void)ubc_upl_abort_range(upl, upl_ofs + to_write,
							size - to_write, UPL_ABORT_FREE_ON_EMPTY);
				size = to_write;
			}
		}
		if (!nr_recs)
			panic("%s(): NTFS record size greater than write size.\n", __FUNCTION__);
		vm_offset_t kaddr;
		kern_return_t kerr = ubc_upl_map(upl, &kaddr);
		if (kerr != KERN_SUCCESS) {
			ntfs_error(vol->mp, "ubc_upl_map() failed (error %d).", (int)kerr);
			err = EIO;
			goto fail;
		}
		u8 *base = (u8 *)kaddr + upl_ofs;
		u32 i;
		for (i = 0; i < nr_recs; i++) {
			NTFS_RECORD *rec = (NTFS_RECORD *)(base + (size_t)i * block_size);
			// A block without the index magic was never filled in; it is written unchanged and
			// skipped again when the blocks are restored.
			if (!__ntfs_is_magic(rec->magic, magic))
				continue;
			err = ntfs_mst_fixup_pre_write(rec, block_size);
			if (err) {
				ntfs_error(vol->mp, "Failed to apply mst fixups (mft_no 0x%llx, type "
						"0x%x, offset 0x%llx).", (unsigned long long)ni->mft_no,
						ni->type, (unsigned long long)(ofs + (s64)i * block_size));
				// i still names the block that failed, so the loop at restore undoes just the ones
				// before it.
				goto restore;
			}
		}
		kerr = ubc_upl_unmap(upl);
		if (kerr != KERN_SUCCESS) {
			ntfs_error(vol->mp, "ubc_upl_unmap() failed (error %d).", (int)kerr);
			err = EIO;
			// Still mapped: put the records back in the clear.
			goto restore;
		}
		// UPL_IOSYNC makes the call wait for the transfer, so its outcome is known before the
		// pages are released. UPL_NOCOMMIT keeps the list in this function's hands for the
		// restore.
		err = cluster_pageout_ext(ni->vn, upl, upl_ofs, ofs, (int)size, size_limit,
				flags | UPL_IOSYNC | UPL_NOCOMMIT, ntfs_cluster_iodone, NULL);
		if (!err) {
			if (commit)
				(void)ubc_upl_commit_range(upl, upl_ofs, size,
						UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_CLEAR_DIRTY);
			return 0;
		}
		ntfs_error(vol->mp, "Failed (cluster_pageout_ext() returned error %d).", err);
		NVolSetErrors(vol);
		kerr = ubc_upl_map(upl, &kaddr);
		if (kerr != KERN_SUCCESS) {
			ntfs_error(vol->mp, "ubc_upl_map() failed (error %d), cannot remove mst "
					"fixups.  Unmount and run chkdsk.", (int)kerr);
			NVolSetErrors(vol);
			goto fail;
		}
		// The completion callback restored what it saw written; what it did not see is
		// still protected (a record is protected exactly while its stamp is in place).
		base = (u8 *)kaddr + upl_ofs;
		// All blocks are looked at after a failed write, since it is not known how far the
		// transfer got.
		i = nr_recs;
restore:
		// Counts down from i, so the same loop serves a failure in the middle of protecting and
		// one after the write.
		while (i-- > 0) {
			NTFS_RECORD *rec = (NTFS_RECORD *)(base + (size_t)i * block_size);
			if (__ntfs_is_magic(rec->magic, magic))
				ntfs_mst_fixup_post_write(rec);
		}
		kerr = ubc_upl_unmap(upl);
		if (kerr != KERN_SUCCESS)
			ntfs_error(vol->mp, "ubc_upl_unmap() failed (error %d).", (int)kerr);
	}
fail:
	if (commit)
		(void)ubc_upl_abort_range(upl, upl_ofs, size, UPL_ABORT_FREE_ON_EMPTY);
	return err;
}

// ---------------------------------------------------------------------------------------------
// Block mapping.

// The shift between logical blocks and bytes: MFT records for $MFT and $MFTMirr, pages else.
static inline u8 ntfs_lblk_shift(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	// The strategy routine and the two record files address their buffers by record number. Other
	// vnodes go through the page cache and use pages.
	if (ni == vol->mft_ni || ni == vol->mftmirr_ni)
		return ni->block_size_shift;
	return NTFS_PAGE_SHIFT;
}

// The inode whose logical blocks a conversion of fn works on; NULL, reported, for a NULL vnode
// (null_msg) or a directory, and NULL for a vnode without an inode.
static ntfs_inode *ntfs_lblk_inode(const char *fn, vnode_t vn, const char *null_msg)
{
	if (!vn) {
		__ntfs_warning(fn, NULL, "%s", null_msg);
		return NULL;
	}
	ntfs_inode *ni = NTFS_I(vn);
	if (ni && S_ISDIR(ni->mode)) {
		__ntfs_error(fn, ni->vol->mp, "Called for directory vnode.");
		return NULL;
	}
	return ni;
}

// With 1024-byte records block 5 of $MFT is byte 5120; for an ordinary file with 4096-byte pages
// it is byte 20480.
int ntfs_vnop_blktooff(struct vnop_blktooff_args *a)
{
	ntfs_inode *ni = ntfs_lblk_inode(__FUNCTION__, a->a_vp, "Called with NULL vnode!");
	if (!ni)
		return EINVAL;
	*a->a_offset = (off_t)((u64)a->a_lblkno << ntfs_lblk_shift(ni));
	return 0;
}

// The inverse of ntfs_vnop_blktooff. An offset inside a block gives the number of the block that
// contains it, as the shift drops the remainder.
int ntfs_vnop_offtoblk(struct vnop_offtoblk_args *a)
{
	ntfs_inode *ni = ntfs_lblk_inode(__FUNCTION__, a->a_vp, "Called with NULL vnode.");
	if (!ni)
		return EINVAL;
	*a->a_lblkno = (daddr64_t)(a->a_offset >> ntfs_lblk_shift(ni));
	return 0;
}

// Translates a byte offset into a device block and tells how many bytes follow it contiguously.
// Block number -1 stands for a hole, which the caller reads as zeroes. The answer comes from the
// runlist for data stored in plain clusters.
int ntfs_vnop_blockmap(struct vnop_blockmap_args *a)
{
	const s64 ofs = a->a_foffset;
	const s64 size = (s64)a->a_size;
	const int flags = a->a_flags;
	const bool is_write = flags & VNODE_WRITE;
	ntfs_inode *ni = NTFS_I(a->a_vp);
	if (!ni)
		return EINVAL;
	ntfs_volume *vol = ni->vol;
	if (S_ISDIR(ni->mode)) {
		ntfs_error(vol->mp, "Called for directory vnode.");
		return EINVAL;
	}
	if (is_write && NVolReadOnly(vol)) {
		ntfs_warning(vol->mp, "Called for VNODE_WRITE but mount is read-only.");
		return EROFS;
	}
	// Without a place for the block number there is nothing to answer.
	if (!a->a_bpn)
		return 0;
	if (NInoDeleted(ni)) {
		cache_purge(ni->vn);
		return ENOENT;
	}
	lck_spin_lock(&ni->size_lock);
	// A write may be mapped anywhere in the allocation, because the data size can still be behind
	// it. A read ends at the data size.
	const s64 max_size = is_write ? ni->allocated_size : ni->data_size;
	const s64 data_size = ni->data_size;
	const s64 init_size = ni->initialized_size;
	lck_spin_unlock(&ni->size_lock);
	if (ofs < 0 || ofs >= max_size) {
		ntfs_error(vol->mp, "Called for inode 0x%llx, size 0x%llx, byte offset 0x%llx, for %s "
				"operation, which is beyond the end of the inode %s size 0x%llx.  "
				"Returning error: ERANGE.", (unsigned long long)ni->mft_no,
				(unsigned long long)size, (unsigned long long)ofs,
				is_write ? "write" : (flags ? "read" : "unspecified"),
				is_write ? "allocated" : "data", (unsigned long long)max_size);
		return ERANGE;
	}
	// A device block starts on a sector boundary. The one odd offset allowed is the initialized
	// size itself, where a read begins the zero part and needs no block.
	if ((ofs & vol->sector_size_mask) && ofs != init_size) {
		ntfs_error(vol->mp, "Called for inode 0x%llx, byte offset 0x%llx.  This is not a "
				"multiple of the physical block size %u thus the mapping cannot be "
				"performed.  Returning error: EINVAL.", (unsigned long long)ni->mft_no,
				(unsigned long long)ofs, vol->sector_size);
		return EINVAL;
	}
	daddr64_t bpn;
	s64 run;
	if (!is_write && ofs >= init_size) {
		// Never written: zeroes up to the end of the data.
		bpn = -1;
		run = data_size - ofs;
	} else if (NInoNonResident(ni) && (ni->type == AT_INDEX_ALLOCATION ||
			!(NInoCompressed(ni) || NInoEncrypted(ni)) || NInoRaw(ni))) {
		// Splits the offset into cluster and remainder: with 4096-byte clusters, 0x5200 is cluster
		// 5 and 0x200 bytes into it.
		const VCN vcn = ofs >> vol->cluster_size_shift;
		const s64 vcn_ofs = ofs & vol->cluster_size_mask;
		s64 clusters = 0;
		// The runlist has a lock of its own, so the mapping does not need ni->lock, which a thread
		// that pages or writes may hold already.
		lck_rw_lock_shared(&ni->rl.lock);
		const LCN lcn = ntfs_attr_vcn_to_lcn_nolock(ni, vcn, false,
				a->a_run ? &clusters : NULL);
		lck_rw_unlock_shared(&ni->rl.lock);
		// Values below LCN_HOLE are errors and not places on disk, so they are sorted out before
		// any arithmetic is done with lcn.
		if (lcn < LCN_HOLE) {
			switch (lcn) {
			case LCN_ENOENT:
				ntfs_error(vol->mp, "Called for inode 0x%llx, size 0x%llx, byte offset "
						"0x%llx, for %s operation, which is beyond the end of "
						"the inode %s size 0x%llx.  Returning error: ERANGE.",
						(unsigned long long)ni->mft_no,
						(unsigned long long)size, (unsigned long long)ofs,
						is_write ? "write" : (flags ? "read" : "unspecified"),
						is_write ? "allocated" : "data",
						(unsigned long long)max_size);
				return ERANGE;
			case LCN_ENOMEM:
				ntfs_error(vol->mp, "Not enough memory to complete mapping for inode "
						"0x%llx.  Returning error: ENOMEM.",
						(unsigned long long)ni->mft_no);
				return ENOMEM;
			default:
				ntfs_error(vol->mp, "Failed to complete mapping for inode 0x%llx.  "
						"Run chkdsk.  Returning error: EIO.",
						(unsigned long long)ni->mft_no);
				return EIO;
			}
		}
		// The contiguous stretch is counted from ofs and not from the start of its cluster: three
		// clusters of 4096 bytes with a remainder of 0x200 give 11776 bytes.
		run = (clusters << vol->cluster_size_shift) - vcn_ofs;
		if (lcn == LCN_HOLE) {
			if (is_write)
				ntfs_warning(vol->mp, "Returning hole but flags specify VNODE_WRITE.  "
						"This causes very inefficient allocation and I/O "
						"patterns.");
			bpn = -1;
			// A hole that reaches the initialized size is followed by data that reads as zeroes
			// anyway, so both are reported as one stretch up to the end of the data.
			if (!is_write && ofs + run > init_size)
				run = data_size - ofs;
		} else {
			// Cluster 100 with 4096-byte clusters, remainder 0x200 and 512-byte sectors is device
			// block (409600 + 512) / 512 = 801.
			bpn = ((lcn << vol->cluster_size_shift) + vcn_ofs) >> vol->sector_size_shift;
			// For a read the stretch stops at the initialized size. What lies on disk behind it
			// was never written, and the next call reports it as a hole.
			if (!is_write && ofs + run > init_size && init_size < data_size)
				run = init_size - ofs;
		}
	} else if (flags && !is_write) {
		// Resident, compressed or encrypted data is not stored where a block number could
		// name it: a read mapping is a hole, so nothing but zeroes can come of it.
		bpn = -1;
		run = data_size - ofs;
	} else {
		ntfs_error(vol->mp, "Called for inode 0x%llx, which is resident, compressed, or "
				"encrypted and VNOP_BLOCKMAP() does not make sense for such inodes.  "
				"Returning error: EINVAL.", (unsigned long long)ni->mft_no);
		return EINVAL;
	}
	*a->a_bpn = bpn;
	// The run is cut to what the caller asked for; the block number itself does not depend on it.
	if (a->a_run) {
		if (run > size)
			run = size;
		*a->a_run = (size_t)run;
	}
	if (a->a_poff)
		*(int *)a->a_poff = 0;
	return 0;
}

// ---------------------------------------------------------------------------------------------
// The table.

// Handlers are stored as VOPFUNC; the detour through void (*)(void) marks the cast as meant.
#define NTFS_VOP(fn) ((VOPFUNC)(void (*)(void))(fn))

// The order of the pairs does not matter, as the kernel finds the slot through the descriptor.
// Operations that are not listed fall to the first handler, vn_default_error, and the NULL pair
// ends the list.
struct vnodeopv_entry_desc ntfs_vnodeop_entries[] = {
	{&vnop_default_desc, NTFS_VOP(vn_default_error)},
	{&vnop_strategy_desc, NTFS_VOP(ntfs_vnop_strategy)},
	{&vnop_bwrite_desc, NTFS_VOP(vn_bwrite)},
	{&vnop_lookup_desc, NTFS_VOP(ntfs_vnop_lookup)},
	{&vnop_create_desc, NTFS_VOP(ntfs_vnop_create)},
	{&vnop_mknod_desc, NTFS_VOP(ntfs_vnop_mknod)},
	{&vnop_open_desc, NTFS_VOP(ntfs_vnop_open)},
	{&vnop_close_desc, NTFS_VOP(ntfs_vnop_close)},
	{&vnop_access_desc, NTFS_VOP(ntfs_vnop_access)},
	{&vnop_getattr_desc, NTFS_VOP(ntfs_vnop_getattr)},
	{&vnop_setattr_desc, NTFS_VOP(ntfs_vnop_setattr)},
	{&vnop_read_desc, NTFS_VOP(ntfs_vnop_read)},
	{&vnop_write_desc, NTFS_VOP(ntfs_vnop_write)},
	{&vnop_ioctl_desc, NTFS_VOP(ntfs_vnop_ioctl)},
	{&vnop_select_desc, NTFS_VOP(ntfs_vnop_select)},
	{&vnop_exchange_desc, NTFS_VOP(ntfs_vnop_exchange)},
	{&vnop_revoke_desc, NTFS_VOP(nop_revoke)},
	{&vnop_mmap_desc, NTFS_VOP(ntfs_vnop_mmap)},
	{&vnop_mnomap_desc, NTFS_VOP(ntfs_vnop_mnomap)},
	{&vnop_fsync_desc, NTFS_VOP(ntfs_vnop_fsync)},
	{&vnop_remove_desc, NTFS_VOP(ntfs_vnop_remove)},
	{&vnop_link_desc, NTFS_VOP(ntfs_vnop_link)},
	{&vnop_rename_desc, NTFS_VOP(ntfs_vnop_rename)},
	{&vnop_mkdir_desc, NTFS_VOP(ntfs_vnop_mkdir)},
	{&vnop_rmdir_desc, NTFS_VOP(ntfs_vnop_rmdir)},
	{&vnop_symlink_desc, NTFS_VOP(ntfs_vnop_symlink)},
	{&vnop_readdir_desc, NTFS_VOP(ntfs_vnop_readdir)},
	{&vnop_readdirattr_desc, NTFS_VOP(ntfs_vnop_readdirattr)},
	{&vnop_readlink_desc, NTFS_VOP(ntfs_vnop_readlink)},
	{&vnop_inactive_desc, NTFS_VOP(ntfs_vnop_inactive)},
	{&vnop_reclaim_desc, NTFS_VOP(ntfs_vnop_reclaim)},
	{&vnop_pathconf_desc, NTFS_VOP(ntfs_vnop_pathconf)},
	{&vnop_advlock_desc, NTFS_VOP(err_advlock)},
	{&vnop_allocate_desc, NTFS_VOP(ntfs_vnop_allocate)},
	{&vnop_pagein_desc, NTFS_VOP(ntfs_vnop_pagein)},
	{&vnop_pageout_desc, NTFS_VOP(ntfs_vnop_pageout)},
	{&vnop_searchfs_desc, NTFS_VOP(ntfs_vnop_searchfs)},
	{&vnop_copyfile_desc, NTFS_VOP(err_copyfile)},
	{&vnop_getxattr_desc, NTFS_VOP(ntfs_vnop_getxattr)},
	{&vnop_setxattr_desc, NTFS_VOP(ntfs_vnop_setxattr)},
	{&vnop_removexattr_desc, NTFS_VOP(ntfs_vnop_removexattr)},
	{&vnop_listxattr_desc, NTFS_VOP(ntfs_vnop_listxattr)},
	{&vnop_blktooff_desc, NTFS_VOP(ntfs_vnop_blktooff)},
	{&vnop_offtoblk_desc, NTFS_VOP(ntfs_vnop_offtoblk)},
	{&vnop_blockmap_desc, NTFS_VOP(ntfs_vnop_blockmap)},
	{&vnop_getnamedstream_desc, NTFS_VOP(ntfs_vnop_getnamedstream)},
	{&vnop_makenamedstream_desc, NTFS_VOP(ntfs_vnop_makenamedstream)},
	{&vnop_removenamedstream_desc, NTFS_VOP(ntfs_vnop_removenamedstream)},
	{NULL, NULL},
};
// 48 operations and the closing pair. Adding or dropping an entry has to be matched here, so the
// table cannot change size unnoticed.
static_assert(sizeof(ntfs_vnodeop_entries) / sizeof(ntfs_vnodeop_entries[0]) == 49);

// Ties the table to the vector the kernel allocates: the address of ntfs_vnodeop_p is where the
// kernel stores the finished array of handlers.
struct vnodeopv_desc ntfs_vnodeopv_desc = {&ntfs_vnodeop_p, ntfs_vnodeop_entries};

// The list form lets a file system register several tables; this one has a single table for all
// its vnodes.
struct vnodeopv_desc *ntfs_vnodeopv_desc_list[1] = {&ntfs_vnodeopv_desc};

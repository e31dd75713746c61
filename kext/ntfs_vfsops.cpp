// Module-wide state of the extension and its registration with the kernel: the lock group,
// lock attributes and memory tag, the global mutex and the shared tables it guards, the volume
// operation table and the registration entry, module start and stop, the extension's module
// record, the template values and locks of a new volume record, and the boot sector with the
// volume geometry and allocator zones derived from it.
#include "ntfs_vfsops.h"

#include "ntfs_debug.h"
#include "ntfs_hash.h"
#include "ntfs_layout.h"
#include "ntfs_secure.h"
#include "ntfs_vnops.h"
#include "ntfs_volume.h"
// The system-file loaders' own needs.
#include "ntfs_attr.h"
#include "ntfs_dir.h"
#include "ntfs_inode.h"
#include "ntfs_mft.h"
#include "ntfs_mst.h"
#include "ntfs_page.h"
#include "ntfs_unistr.h"
#include "ntfs_usnjrnl.h"

// Takes an NTFS volume from a raw device to a mounted file system and back. ntfs_module_start
// makes the lock group and memory tag used throughout, then registers the operations that make
// ntfs_mount reachable. Mount reads the boot sector, derives the geometry, builds $MFT's inode
// from record 0, loads the other system files through it and counts free space last, since that
// reads the two bitmaps. Once the volume record hangs on the mount, a failure goes through
// ntfs_unmount, which copes with a half-loaded volume. ntfs_lock guards the default upcase table
// and the compression buffer that volumes share.
lck_grp_attr_t *ntfs_lock_grp_attr;
lck_grp_t *ntfs_lock_grp;
lck_attr_t *ntfs_lock_attr;
// Handed to OSMalloc and again to OSFree, which also wants the size that was allocated; that is
// why sizes such as attr_list_alloc and vol_name_size are kept beside their pointers.
OSMallocTag ntfs_malloc_tag;

// Guards the four variables below. Initialised before the file system is registered, so a mount
// can rely on it.
lck_mtx_t ntfs_lock;
// Generated by the first mount that finds it NULL and freed when ntfs_default_upcase_users drops
// to 0. A volume whose vol->upcase equals this pointer holds one count and must not free the table
// itself.
ntfschar *ntfs_default_upcase;
// One for each volume using the default table, plus one that a mount holds while it loads the
// system files, so that the table cannot vanish under ntfs_upcase_load.
s64 ntfs_default_upcase_users;
// A single buffer for all volumes with clusters of at most 4096 bytes: allocated by the first such
// mount, freed with the last such volume.
u8 *ntfs_compression_buffer;
// Goes up together with the volume's CompressionEnabled bit; ntfs_do_postponed_release reads that
// bit to know whether it has a count to give back.
s64 ntfs_compression_users;

// Filled in by vfs_fsadd; vfs_fsremove needs it to find the registration again.
vfstable_t ntfs_vfstable;

// The maintainers' support address, a setting of the build.
#ifndef NTFS_DEV_EMAIL
#define NTFS_DEV_EMAIL "kelvra-devel@tevrin.example"
#endif
const char ntfs_dev_email[] = NTFS_DEV_EMAIL;
const char ntfs_please_email[] = "Please email " NTFS_DEV_EMAIL
		" and say that you saw this message.  Thank you.";

// The volume operations, in the kernel's slot order; an empty slot is an operation the kernel
// does not get from this file system.
struct vfsops ntfs_vfsops = {
	/* .vfs_mount = */ ntfs_mount,
	/* .vfs_start = */ NULL,
	/* .vfs_unmount = */ ntfs_unmount,
	/* .vfs_root = */ ntfs_root,
	/* .vfs_quotactl = */ NULL,
	/* .vfs_getattr = */ ntfs_getattr,
	/* .vfs_sync = */ ntfs_sync,
	/* .vfs_vget = */ ntfs_vget,
	/* .vfs_fhtovp = */ NULL,
	/* .vfs_vptofh = */ NULL,
	/* .vfs_init = */ NULL,
	/* .vfs_sysctl = */ NULL,
	/* .vfs_setattr = */ ntfs_setattr,
	/* .vfs_reserved = */ {},
};

// The registration entry: a thread-safe local volume that locks its own nodes, takes a type
// number from the kernel, is 64-bit ready and stores extended attributes natively.
static struct vfs_fsentry ntfs_vfsentry = {
	&ntfs_vfsops,
	1,
	ntfs_vnodeopv_desc_list,
	0,
	NTFS_FS_NAME,
	VFS_TBLTHREADSAFE | VFS_TBLFSNODELOCK | VFS_TBLNOTYPENUM | VFS_TBLLOCALVOL |
			VFS_TBL64BITREADY | VFS_TBLNATIVEXATTR,
	{NULL, NULL},
};
// Stops the build if the kernel header's flag bits ever combine to a value other than the one the
// entry above stands for.
static_assert((VFS_TBLTHREADSAFE | VFS_TBLFSNODELOCK | VFS_TBLNOTYPENUM | VFS_TBLLOCALVOL |
		VFS_TBL64BITREADY | VFS_TBLNATIVEXATTR) == 0x7B);

// ---------------------------------------------------------------------------------------------
// $MFTMirr, the hibernation check, $Secure and the files of $Extend

// Names looked up or attached by the loaders below (UTF-16, not terminated).
#define NTFS_U(c) cpu_to_le16(c)
// None of these names has a terminator, so every use passes the length by hand: the 12 here must
// match the one given to the lookup.
static ntfschar ntfs_hiberfil_name[12] = {NTFS_U('h'), NTFS_U('i'), NTFS_U('b'), NTFS_U('e'),
					  NTFS_U('r'), NTFS_U('f'), NTFS_U('i'), NTFS_U('l'),
					  NTFS_U('.'), NTFS_U('s'), NTFS_U('y'), NTFS_U('s')};
// Compared rather than looked up: ntfs_secure_load checks that the file name stored in the record
// is this one.
static ntfschar ntfs_secure_name[7] = {NTFS_U('$'), NTFS_U('S'), NTFS_U('e'), NTFS_U('c'),
				       NTFS_U('u'), NTFS_U('r'), NTFS_U('e')};
// Names a $DATA stream of $Secure; the two names after it belong to indexes of the same file.
static ntfschar ntfs_sds_name[4] = {NTFS_U('$'), NTFS_U('S'), NTFS_U('D'), NTFS_U('S')};
static ntfschar ntfs_sdh_name[4] = {NTFS_U('$'), NTFS_U('S'), NTFS_U('D'), NTFS_U('H')};
static ntfschar ntfs_sii_name[4] = {NTFS_U('$'), NTFS_U('S'), NTFS_U('I'), NTFS_U('I')};
static ntfschar ntfs_objid_name[6] = {NTFS_U('$'), NTFS_U('O'), NTFS_U('b'),
				      NTFS_U('j'), NTFS_U('I'), NTFS_U('d')};
static ntfschar ntfs_quota_name[6] = {NTFS_U('$'), NTFS_U('Q'), NTFS_U('u'),
				      NTFS_U('o'), NTFS_U('t'), NTFS_U('a')};
static ntfschar ntfs_usnjrnl_name[8] = {NTFS_U('$'), NTFS_U('U'), NTFS_U('s'), NTFS_U('n'),
					NTFS_U('J'), NTFS_U('r'), NTFS_U('n'), NTFS_U('l')};
// $O is an index of $ObjId and $Q one of $Quota, while $Max and $J below are named $DATA streams
// of $UsnJrnl.
static ntfschar ntfs_o_name[2] = {NTFS_U('$'), NTFS_U('O')};
static ntfschar ntfs_q_name[2] = {NTFS_U('$'), NTFS_U('Q')};
static ntfschar ntfs_max_name[4] = {NTFS_U('$'), NTFS_U('M'), NTFS_U('a'), NTFS_U('x')};
static ntfschar ntfs_j_name[2] = {NTFS_U('$'), NTFS_U('J')};
#undef NTFS_U

// The signature at the start of a hibernation file: "hibr".
constexpr u32 NTFS_HIBERFIL_MAGIC = 0x72626968;
// The largest copy of $MFTMirr the check makes; a mirror claiming more is corrupt.
constexpr u64 NTFS_MFTMIRR_MAX_BYTES = 64ull << 20;

// Takes size_lock for the read, so that a size being changed by another thread is not seen half
// updated.
static s64 ntfs_loader_data_size(ntfs_inode *ni)
{
	s64 size;

	lck_spin_lock(&ni->size_lock);
	size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	return size;
}

// Loads $MFTMirr, works out how many records it mirrors and keeps it attached in vol->mftmirr_ni.
// The count goes to vol->mftmirr_size, replacing the value set from the boot sector. On failure
// mftmirr_ni stays NULL, which ntfs_system_inodes_get uses to tell a failed load from a failed
// comparison.
errno_t ntfs_mft_mirror_load(ntfs_volume *vol)
{
	vnode_t root_vn = vol->root_ni ? vol->root_ni->vn : NULL;
	ntfs_inode *ni;
	s64 alloc_size, data_size, init_size, mft_init_size;
	u64 nr;
	errno_t err;

	// Returns with the inode locked shared and an iocount on its vnode; both ways out below drop
	// the two by hand.
	err = ntfs_inode_get(vol, SYSFILE_MFTMIRR, true, LCK_RW_TYPE_SHARED, &ni, root_vn, NULL);
	if (err) {
		ntfs_error(vol->mp, "Failed to load inode 0x%llx.", (unsigned long long)SYSFILE_MFTMIRR);
		return err;
	}
	// Whatever the record says, the file appears as root's, with no permission bits.
	ni->uid = 0;
	ni->gid = 0;
	ni->mode = S_IFREG;
	NInoSetSparseDisabled(ni);
	// With the record size as block size, block i of this vnode is record i; ntfs_mft_mirror_check
	// passes record numbers as block numbers on the strength of this.
	ni->block_size = vol->mft_record_size;
	ni->block_size_shift = vol->mft_record_size_shift;
	// All three sizes are read in one hold of the lock, so that they belong together.
	lck_spin_lock(&ni->size_lock);
	alloc_size = ni->allocated_size;
	data_size = ni->data_size;
	init_size = ni->initialized_size;
	lck_spin_unlock(&ni->size_lock);
	lck_spin_lock(&vol->mft_ni->size_lock);
	mft_init_size = vol->mft_ni->initialized_size;
	lck_spin_unlock(&vol->mft_ni->size_lock);
	// Formatters give the mirror a whole cluster and fill it: every record it holds is kept
	// in step with $MFT (never fewer than the boot sector's four), and never more than $MFT
	// has.
	nr = (u64)init_size >> vol->mft_record_size_shift;
	// With 1024-byte records a mirror of 65536 initialized bytes gives 64; if $MFT itself has only
	// 40 initialized records, nr becomes 40.
	if ((u64)mft_init_size >> vol->mft_record_size_shift < nr)
		nr = (u64)mft_init_size >> vol->mft_record_size_shift;
	// A floor for an empty or short mirror: at least NTFS_MFTMIRR_SIZE records are read and
	// compared, whatever the sizes claim.
	if (nr < NTFS_MFTMIRR_SIZE)
		nr = NTFS_MFTMIRR_SIZE;
	// Refuses sizes that split a cluster or a record. The last term bounds the buffer
	// ntfs_mft_mirror_check allocates, and so keeps its 32-bit n << shift from overflowing.
	if (alloc_size & vol->cluster_size_mask || data_size & vol->mft_record_size_mask ||
	    init_size & vol->mft_record_size_mask ||
	    nr << vol->mft_record_size_shift > NTFS_MFTMIRR_MAX_BYTES) {
		ntfs_error(vol->mp, "$DATA attribute contains invalid size.  $MFTMirr is corrupt.  "
				    "Run chkdsk.");
		lck_rw_unlock_shared(&ni->lock);
		(void)vnode_recycle(ni->vn);
		// The recycle above takes effect when this last reference goes, so a refused mirror does
		// not stay cached.
		vnode_put(ni->vn);
		return EIO;
	}
	vol->mftmirr_size = (u32)nr;
	// The root is held as the parent of the mirror's vnode. nr_refs counts the driver's own holds,
	// which ntfs_unmount allows for when it judges whether the root is busy.
	if (vol->root_ni)
		OSIncrementAtomic(&vol->root_ni->nr_refs);
	// The lasting reference has to be taken while the one from ntfs_inode_get is still held; after
	// the vnode_put below nothing else would keep the vnode.
	if (vnode_ref(ni->vn))
		ntfs_error(vol->mp, "vnode_ref() failed!");
	OSIncrementAtomic(&ni->nr_refs);
	lck_rw_unlock_shared(&ni->lock);
	vnode_put(ni->vn);
	// Set last: on the failures above there is nothing here for ntfs_unmount to detach.
	vol->mftmirr_ni = ni;
	return 0;
}

// The bytes of a record the mirror check compares: its bytes in use when they are plausible.
static bool ntfs_mirror_bytes_in_use(const MFT_RECORD *m, u32 rec_size, u32 *len)
{
	const u32 biu = le32_to_cpu(m->bytes_in_use);

	// A record marked baad, a count shorter than the record header or one longer than the record
	// gives false and leaves *len alone.
	if (ntfs_is_baad_record(m->magic) || biu < sizeof(MFT_RECORD) || biu > rec_size)
		return false;
	*len = biu;
	return true;
}

// Copies the mirrored records out of $MFTMirr, checks that its first run lies where the boot
// sector says, then compares each copy with the same record of $MFT. Needs both inodes attached.
// Any difference, torn record in use or misplaced mirror gives EIO; the caller decides what that
// means for the mount.
errno_t ntfs_mft_mirror_check(ntfs_volume *vol)
{
	mount_t mp = vol->mp;
	const u32 n = vol->mftmirr_size;
	const u32 rec_size = vol->mft_record_size;
	const u8 shift = vol->mft_record_size_shift;
	ntfs_inode *ni;
	u32 buf_size, recs_per_buf, i = 0, k = 0;
	buf_t buf = NULL;
	caddr_t addr = NULL;
	u8 *mirr;
	errno_t err, err2;

	// Cannot happen after a parsed boot sector: that sets NTFS_MFTMIRR_SIZE, and
	// ntfs_mft_mirror_load does not go below it.
	if (!n)
		panic("%s(): !vol->mftmirr_size\n", __FUNCTION__);
	// A read covers at least one sector. 1024-byte records on 4096-byte sectors come four to a
	// buffer; on 512-byte sectors each buffer holds one record.
	if (rec_size < vol->sector_size) {
		buf_size = vol->sector_size;
		recs_per_buf = vol->sector_size >> shift;
	} else {
		buf_size = rec_size;
		recs_per_buf = 1;
	}
	// A private copy of all mirrored records lets the mirror be unlocked before $MFT is locked,
	// and lets the fixups be undone without touching the cached blocks.
	mirr = (u8 *)OSMalloc(n << shift, ntfs_malloc_tag);
	if (!mirr) {
		ntfs_error(mp, "Failed to allocate temporary mft mirror buffer.");
		return ENOMEM;
	}
	ni = vol->mftmirr_ni;
	// The lasting reference keeps the vnode but does not cover I/O on it; an iocount is taken for
	// the length of the reads.
	err = vnode_getwithref(ni->vn);
	if (err) {
		ntfs_error(mp, "Failed to get vnode for $MFTMirr.");
		goto free;
	}
	lck_rw_lock_shared(&ni->lock);
	for (i = 0; i < n; i += recs_per_buf) {
		// The last buffer may hold fewer records than fit: n = 6 with four to a buffer gives k =
		// 4, then 2.
		k = n - i < recs_per_buf ? n - i : recs_per_buf;
		err = buf_meta_bread(ni->vn, i, (int)buf_size, NULL, &buf);
		if (err) {
			ntfs_error(mp, "Failed to read $MFTMirr records %d-%d (error %d).", i,
				   i + k - 1, err);
			goto release;
		}
		err = buf_map(buf, &addr);
		if (err) {
			ntfs_error(mp, "Failed to map buffer of $MFTMirr records %d-%d (error %d).", i,
				   i + k - 1, err);
			goto release;
		}
		for (u32 j = 0; j < k; j++) {
			MFT_RECORD *m = (MFT_RECORD *)(mirr + ((size_t)(i + j) << shift));

			memcpy(m, addr + ((size_t)j << shift), rec_size);
			err = ntfs_mst_fixup_post_read((NTFS_RECORD *)m, rec_size);
			// An unused record may hold anything, so a failed fixup there is passed over; its err
			// is overwritten by the next record or by buf_unmap.
			if ((err || ntfs_is_baad_record(m->magic)) &&
			    le16_to_cpu(m->flags) & MFT_RECORD_IN_USE) {
				ntfs_error(mp, "Incomplete multi sector transfer detected in mft "
					       "mirror record %d.", i + j);
				// A record already marked baad can get here with err still 0.
				if (!err)
					err = EIO;
				goto unmap;
			}
		}
		err = buf_unmap(buf);
		addr = NULL;
		if (err)
			ntfs_error(mp, "Failed to unmap buffer of $MFTMirr records %d-%d (error %d).",
				   i, i + k - 1, err);
		// A failed unmap is only reported: the records have been copied by now.
		err = 0;
		buf_brelse(buf);
		buf = NULL;
	}
	// The first run must start at the boot sector's mftmirr_lcn and hold all n records in one
	// piece. Four 1024-byte records need (4096 + 4095) >> 12 = 1 cluster of 4096 bytes.
	lck_rw_lock_shared(&ni->rl.lock);
	if (!ni->rl.rl || !ni->rl.elements) {
		ntfs_error(mp, "$MFTMirr run list is NULL.");
		err = EIO;
	} else if (ni->rl.rl[0].lcn != vol->mftmirr_lcn ||
		   ni->rl.rl[0].length < (s64)((((u64)n << shift) + vol->cluster_size_mask) >>
					       vol->cluster_size_shift)) {
		ntfs_error(mp, "$MFTMirr location mismatch.  Run chkdsk.");
		err = EIO;
	}
	lck_rw_unlock_shared(&ni->rl.lock);
	lck_rw_unlock_shared(&ni->lock);
	vnode_put(ni->vn);
	if (err)
		goto free;
	ni = vol->mft_ni;
	err = vnode_getwithref(ni->vn);
	if (err) {
		ntfs_error(mp, "Failed to get vnode for $MFT.");
		goto free;
	}
	lck_rw_lock_shared(&ni->lock);
	for (i = 0; i < n; i += recs_per_buf) {
		k = n - i < recs_per_buf ? n - i : recs_per_buf;
		err = buf_meta_bread(ni->vn, i, (int)buf_size, NULL, &buf);
		if (err) {
			ntfs_error(mp, "Failed to read $MFT records %d (error %d).", i, err);
			goto release;
		}
		err = buf_map(buf, &addr);
		if (err) {
			ntfs_error(mp, "Failed to map buffer of $MFT records %d-%d (error %d).", i,
				   i + k - 1, err);
			goto release;
		}
		for (u32 j = 0; j < k; j++) {
			// No fixup is done here, unlike for the mirror: ntfs_mft_inode_get marks $MFT's inode
			// as MST protected, so its buffers are taken as already fixed up.
			const MFT_RECORD *m = (const MFT_RECORD *)(addr + ((size_t)j << shift));
			const MFT_RECORD *mm = (const MFT_RECORD *)(mirr + ((size_t)(i + j) << shift));
			u32 len;

			if (le16_to_cpu(m->flags) & MFT_RECORD_IN_USE &&
			    ntfs_is_baad_record(m->magic)) {
				ntfs_error(mp, "Incomplete multi sector transfer detected in mft "
					       "record %d.", i + j);
				err = EIO;
				goto unmap;
			}
			// Only bytes in use are compared, as the slack behind them may differ: a 1024-byte
			// record with 416 in use is compared over 416 bytes. $MFT's count is tried first, then
			// the mirror's; if neither is plausible, the whole record is compared.
			if (!ntfs_mirror_bytes_in_use(m, rec_size, &len) &&
			    !ntfs_mirror_bytes_in_use(mm, rec_size, &len))
				len = rec_size;
			if (memcmp(m, mm, len)) {
				ntfs_error(mp, "$MFT and $MFTMirr (record %d) do not match.  Run chkdsk.",
					   i + j);
				err = EIO;
				goto unmap;
			}
		}
		err = buf_unmap(buf);
		addr = NULL;
		if (err)
			ntfs_error(mp, "Failed to unmap buffer of $MFT records %d-%d (error %d).", i,
				   i + k - 1, err);
		err = 0;
		buf_brelse(buf);
		buf = NULL;
	}
	lck_rw_unlock_shared(&ni->lock);
	vnode_put(ni->vn);
	// Success leaves through the same label with err 0; by now only the copy is left to free.
	goto free;
unmap:
	// The labels give up what is held step by step: mapping, buffer, lock and iocount, then the
	// copy. ni names whichever inode was being read, and err2 keeps the first error from being
	// lost.
	err2 = buf_unmap(buf);
	if (err2)
		ntfs_error(mp, "Failed to unmap buffer of mft record %d in error code path (error %d).",
			   i, err2);
release:
	if (buf)
		buf_brelse(buf);
	lck_rw_unlock_shared(&ni->lock);
	vnode_put(ni->vn);
free:
	OSFree(mirr, n << shift, ntfs_malloc_tag);
	return err;
}

// Judges by the first 4096 bytes of hiberfil.sys in the root directory. No such file, or an
// all-zero page, gives 0; a file too short for the page or any non-zero word in it gives 1. The
// answer counts only when the function returns 0. Needs vol->root_ni.
errno_t ntfs_windows_hibernation_status_check(ntfs_volume *vol, int *is_hibernated)
{
	ntfs_inode *root_ni = vol->root_ni, *ni;
	ntfs_found_name *name = NULL;
	MFT_REF mref;
	upl_t upl;
	upl_page_info_t *pl;
	u8 *kaddr;
	errno_t err;

	*is_hibernated = 0;
	lck_rw_lock_shared(&root_ni->lock);
	err = ntfs_lookup_inode_by_name(root_ni, ntfs_hiberfil_name, 12, &mref, &name);
	lck_rw_unlock_shared(&root_ni->lock);
	if (err) {
		if (err == ENOENT)
			return 0;
		ntfs_error(vol->mp, "Failed to find inode number for hiberfil.sys.");
		return err;
	}
	// The lookup may hand back a found name in allocated memory, which is this function's to free;
	// only the record number is wanted.
	if (name)
		OSFree(name, sizeof(*name), ntfs_malloc_tag);
	// MREF strips the sequence number from the reference, leaving the record number.
	err = ntfs_inode_get(vol, MREF(mref), false, LCK_RW_TYPE_SHARED, &ni, root_ni->vn, NULL);
	if (err) {
		ntfs_error(vol->mp, "Failed to load hiberfil.sys.");
		return err;
	}
	// Too short to hold the page tested below, so the file gives no proof of a finished resume and
	// counts as hibernated.
	if (ntfs_loader_data_size(ni) < 4096) {
		*is_hibernated = 1;
		goto out;
	}
	err = ntfs_page_map(ni, 0, &upl, &pl, &kaddr, false);
	if (err) {
		ntfs_error(vol->mp, "Failed to read from hiberfil.sys.");
		goto out;
	}
	// Windows wipes the file's first page when it resumes: only an all-zero page means
	// that it is not hibernated.
	if (le32_to_cpup(kaddr) == NTFS_HIBERFIL_MAGIC) {
		*is_hibernated = 1;
	} else {
		// The signature test above is a shortcut; this scan of 1024 words decides for pages that
		// begin with anything else, and stops at the first word that is not zero.
		for (u32 i = 0; i < 4096; i += 4) {
			if (le32_to_cpup(kaddr + i)) {
				*is_hibernated = 1;
				break;
			}
		}
	}
	ntfs_page_unmap(ni, upl, pl, false);
// Also reached with err 0: only a page that could not be mapped brings an error here.
out:
	lck_rw_unlock_shared(&ni->lock);
	(void)vnode_recycle(ni->vn);
	vnode_put(ni->vn);
	return err;
}

// Attaches $Secure, its $SDS stream and its two indexes, then finds the next security id. Two
// cases return 0 with only vol->secure_ni attached: the record is not in use, or the file in it
// has another name. Every return of 0 sets the UseSDAttr bit. After an error, what was attached
// stays for ntfs_unmount to give back.
errno_t ntfs_secure_load(ntfs_volume *vol)
{
	mount_t mp = vol->mp;
	ntfs_inode *ni;
	MFT_RECORD *m;
	ntfs_attr_search_ctx *actx;
	const ATTR_RECORD *a;
	const FILENAME_ATTR *fn;
	u32 value_len, value_ofs;
	bool is_secure;
	errno_t err;

	err = ntfs_inode_attach(vol, SYSFILE_SECURE, &vol->secure_ni, vol->root_ni->vn);
	if (err) {
		ntfs_error(mp, "Failed to load $Secure.");
		return err;
	}
	ni = vol->secure_ni;
	err = ntfs_mft_record_map(ni, &m);
	if (err) {
		ntfs_error(mp, "Failed to map mft record for $Secure.");
		return err;
	}
	// The record number is reserved, but no file lives there: the volume goes on without the
	// stream and the indexes.
	if (!(le16_to_cpu(m->flags) & MFT_RECORD_IN_USE)) {
		ntfs_mft_record_unmap(ni);
		NVolSetUseSDAttr(vol);
		return 0;
	}
	actx = ntfs_attr_search_ctx_get(ni, m);
	if (!actx) {
		ntfs_error(mp, "Failed to allocate search context for $Secure.");
		ntfs_mft_record_unmap(ni);
		return ENOMEM;
	}
	// The record number alone does not prove which file this is; the file name stored in the
	// record does.
	err = ntfs_attr_lookup(AT_FILENAME, AT_UNNAMED, 0, 0, NULL, 0, actx);
	if (!err) {
		// The name is read only once the value is known to hold it.
		a = actx->a;
		value_len = le32_to_cpu(a->value_length);
		value_ofs = le16_to_cpu(a->value_offset);
		fn = (const FILENAME_ATTR *)((const u8 *)a + value_ofs);
		// Each test leans on the ones before it. The offset is bounded first so that length -
		// value_ofs cannot wrap, and file_name_length is read only once the fixed part is known to
		// be there. A name of 7 characters needs 14 bytes behind that part.
		if (a->non_resident || value_ofs > le32_to_cpu(a->length) ||
		    value_len > le32_to_cpu(a->length) - value_ofs ||
		    value_len < sizeof(FILENAME_ATTR) ||
		    sizeof(FILENAME_ATTR) + 2 * (u32)fn->file_name_length > value_len)
			err = EIO;
	}
	if (err) {
		ntfs_error(mp, "Failed to look up filename attribute in $Secure (error %d).", err);
		ntfs_attr_search_ctx_put(actx);
		ntfs_mft_record_unmap(ni);
		return err;
	}
	is_secure = ntfs_are_names_equal(fn->file_name, fn->file_name_length, ntfs_secure_name, 7,
					 NVolCaseSensitive(vol), vol->upcase, vol->upcase_len);
	// fn points into the mapped record, so the comparison had to come before the context and the
	// mapping are given up.
	ntfs_attr_search_ctx_put(actx);
	ntfs_mft_record_unmap(ni);
	if (!is_secure) {
		NVolSetUseSDAttr(vol);
		return 0;
	}
	err = ntfs_attr_inode_attach(ni, AT_DATA, ntfs_sds_name, 4, &vol->secure_sds_ni);
	if (err) {
		ntfs_error(mp, "Failed to load $Secure/$SDS data attribute (error %d).", err);
		return err;
	}
	err = ntfs_index_inode_attach(ni, ntfs_sdh_name, 4, &vol->secure_sdh_ni);
	if (err) {
		ntfs_error(mp, "Failed to load $Secure/$SDH index (error %d).", err);
		return err;
	}
	err = ntfs_index_inode_attach(ni, ntfs_sii_name, 4, &vol->secure_sii_ni);
	if (err) {
		ntfs_error(mp, "Failed to load $Secure/$SII index (error %d).", err);
		return err;
	}
	err = ntfs_next_security_id_init(vol, &vol->next_security_id);
	if (err) {
		ntfs_error(mp, "Failed to determine next security_id (error %d).", err);
		return err;
	}
	NVolSetUseSDAttr(vol);
	return 0;
}

// Looks name up in $Extend. 0 with *mft_no the record found, ENOENT when absent, or the error
// with "Failed to find inode number for <what>." reported.
static errno_t ntfs_extend_lookup(ntfs_volume *vol, ntfschar *name, u32 name_len,
				  const char *what, u64 *mft_no)
{
	ntfs_inode *extend_ni = vol->extend_ni;
	ntfs_found_name *res_name = NULL;
	MFT_REF mref;
	errno_t err;

	lck_rw_lock_shared(&extend_ni->lock);
	err = ntfs_lookup_inode_by_name(extend_ni, name, name_len, &mref, &res_name);
	lck_rw_unlock_shared(&extend_ni->lock);
	if (err) {
		if (err != ENOENT)
			ntfs_error(vol->mp, "Failed to find inode number for %s.", what);
		return err;
	}
	if (res_name)
		OSFree(res_name, sizeof(*res_name), ntfs_malloc_tag);
	*mft_no = MREF(mref);
	return 0;
}

// A volume without $ObjId is in order: 0 is returned and both pointers stay NULL, which later
// users have to test for. The file is attached before its index because it is the index inode's
// base.
errno_t ntfs_objid_load(ntfs_volume *vol)
{
	u64 mft_no;
	errno_t err;

	err = ntfs_extend_lookup(vol, ntfs_objid_name, 6, "$ObjId", &mft_no);
	if (err)
		return err == ENOENT ? 0 : err;
	err = ntfs_inode_attach(vol, mft_no, &vol->objid_ni, vol->extend_ni->vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to load $ObjId.");
		return err;
	}
	err = ntfs_index_inode_attach(vol->objid_ni, ntfs_o_name, 2, &vol->objid_o_ni);
	if (err)
		ntfs_error(vol->mp, "Failed to load $ObjId/$O index (error %d).", err);
	return err;
}

// As for $ObjId, an absent file is no error, but here the QuotaOutOfDate bit is set as well, so
// the volume counts as already marked.
errno_t ntfs_quota_load(ntfs_volume *vol)
{
	u64 mft_no;
	errno_t err;

	err = ntfs_extend_lookup(vol, ntfs_quota_name, 6, "$Quota", &mft_no);
	if (err) {
		if (err != ENOENT)
			return err;
		NVolSetQuotaOutOfDate(vol);
		return 0;
	}
	err = ntfs_inode_attach(vol, mft_no, &vol->quota_ni, vol->extend_ni->vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to load $Quota.");
		return err;
	}
	err = ntfs_index_inode_attach(vol->quota_ni, ntfs_q_name, 2, &vol->quota_q_ni);
	if (err)
		ntfs_error(vol->mp, "Failed to load $Quota/$Q index (error %d).", err);
	return err;
}

// $Max is loaded before $J because its header is needed to judge $J. The UsnJrnlStamped bit is
// set, and ntfs_usnjrnl_stamp then does nothing, when there is no journal, when its deletion is
// under way, or when $Max already records the end of $J. A return of 0 with the bit clear means
// both streams are attached and a stamp is due.
errno_t ntfs_usnjrnl_load(ntfs_volume *vol)
{
	mount_t mp = vol->mp;
	ntfs_inode *max_ni, *j_ni;
	upl_t upl;
	upl_page_info_t *pl;
	u8 *kaddr;
	USN_HEADER uh;
	s64 size;
	u64 mft_no;
	errno_t err;

	err = ntfs_extend_lookup(vol, ntfs_usnjrnl_name, 8, "$UsnJrnl", &mft_no);
	if (err) {
		if (err != ENOENT)
			return err;
		NVolSetUsnJrnlStamped(vol);
		return 0;
	}
	err = ntfs_inode_attach(vol, mft_no, &vol->usnjrnl_ni, vol->extend_ni->vn);
	if (err) {
		ntfs_error(mp, "Failed to load $UsnJrnl.");
		return err;
	}
	// While the journal is being deleted its streams are left alone. vol_flags is filled in by
	// ntfs_volume_load, which therefore has to run earlier.
	if (vol->vol_flags & VOLUME_DELETE_USN_UNDERWAY) {
		NVolSetUsnJrnlStamped(vol);
		return 0;
	}
	err = ntfs_attr_inode_attach(vol->usnjrnl_ni, AT_DATA, ntfs_max_name, 4,
				     &vol->usnjrnl_max_ni);
	if (err) {
		ntfs_error(mp, "Failed to load $UsnJrnl/$DATA/$Max attribute.");
		return err;
	}
	max_ni = vol->usnjrnl_max_ni;
	size = ntfs_loader_data_size(max_ni);
	// Checked before the page is mapped, as the copy below takes 32 bytes from its start.
	if (size < (s64)sizeof(USN_HEADER)) {
		ntfs_error(mp, "Found corrupt $UsnJrnl/$DATA/$Max attribute (size is 0x%llx but should "
			       "be at least 0x%x bytes).",
			   (unsigned long long)size, (unsigned)sizeof(USN_HEADER));
		return EIO;
	}
	err = vnode_getwithref(max_ni->vn);
	if (err) {
		ntfs_error(mp, "Failed to get vnode for $UsnJrnl/$DATA/$Max.");
		return err;
	}
	lck_rw_lock_shared(&max_ni->lock);
	err = ntfs_page_map(max_ni, 0, &upl, &pl, &kaddr, false);
	if (!err) {
		memcpy(&uh, kaddr, sizeof(uh));
		ntfs_page_unmap(max_ni, upl, pl, false);
	}
	lck_rw_unlock_shared(&max_ni->lock);
	vnode_put(max_ni->vn);
	if (err) {
		ntfs_error(mp, "Failed to read from $UsnJrnl/$DATA/$Max attribute.");
		return err;
	}
	// Both values are signed. A growth step of 0x800000 with a maximum of 0x400000 is refused;
	// equal values pass.
	if (sle64_to_cpu(uh.maximum_size) < sle64_to_cpu(uh.allocation_delta)) {
		ntfs_error(mp, "Allocation delta (0x%llx) exceeds maximum size (0x%llx).  $UsnJrnl is "
			       "corrupt.",
			   (unsigned long long)sle64_to_cpu(uh.allocation_delta),
			   (unsigned long long)sle64_to_cpu(uh.maximum_size));
		return EIO;
	}
	err = ntfs_attr_inode_attach(vol->usnjrnl_ni, AT_DATA, ntfs_j_name, 2, &vol->usnjrnl_j_ni);
	if (err) {
		ntfs_error(mp, "Failed to load $UsnJrnl/$DATA/$J attribute.");
		return err;
	}
	j_ni = vol->usnjrnl_j_ni;
	// A journal drops old records from its front while its offsets go on growing, which takes a
	// sparse, non-resident stream.
	if (!NInoNonResident(j_ni) || !NInoSparse(j_ni)) {
		ntfs_error(mp, "$UsnJrnl/$DATA/$J attribute is resident and/or not sparse.");
		return EIO;
	}
	size = ntfs_loader_data_size(j_ni);
	// Take a $J of 0x5000 bytes. A lowest valid usn of 0x5000 leaves no valid record, so no stamp
	// is needed; 0x3000 leaves the records from there on to be made invalid by the stamp; 0x6000
	// lies past the end and is corrupt.
	if (sle64_to_cpu(uh.lowest_valid_usn) == size) {
		// Nothing was logged since the last stamp.
		NVolSetUsnJrnlStamped(vol);
	} else if (sle64_to_cpu(uh.lowest_valid_usn) > size) {
		ntfs_error(mp, "$UsnJrnl has lowest valid usn (0x%llx) which is out of bounds (0x%llx).  "
			       "$UsnJrnl is corrupt.",
			   (unsigned long long)sle64_to_cpu(uh.lowest_valid_usn),
			   (unsigned long long)size);
		return EIO;
	}
	return 0;
}

// Frees whichever of the memory tag, lock attributes, lock group and lock group attributes
// exist, in that order, clearing each global.
static void ntfs_module_globals_free(void)
{
	if (ntfs_malloc_tag) {
		OSMalloc_Tagfree(ntfs_malloc_tag);
		ntfs_malloc_tag = NULL;
	}
	if (ntfs_lock_attr) {
		lck_attr_free(ntfs_lock_attr);
		ntfs_lock_attr = NULL;
	}
	if (ntfs_lock_grp) {
		lck_grp_free(ntfs_lock_grp);
		ntfs_lock_grp = NULL;
	}
	if (ntfs_lock_grp_attr) {
		lck_grp_attr_free(ntfs_lock_grp_attr);
		ntfs_lock_grp_attr = NULL;
	}
}

// Builds the module's state in order of dependence and registers the file system last, because a
// mount can arrive as soon as vfs_fsadd succeeds. A failing step undoes the earlier ones in
// reverse through the labels, down to globals that are NULL again, which the test on entry relies
// on.
kern_return_t ntfs_module_start(kmod_info_t *ki __unused, void *data __unused)
{
	errno_t err;

	printf("NTFS driver " NTFS_VERSION " [Flags: R/W].\n");
	if (ntfs_lock_grp_attr || ntfs_lock_grp || ntfs_lock_attr || ntfs_malloc_tag)
		panic("%s(): Lock(s) and/or malloc tag already initialized.\n", __FUNCTION__);
	ntfs_lock_grp_attr = lck_grp_attr_alloc_init();
	if (ntfs_lock_grp_attr)
		ntfs_lock_grp = lck_grp_alloc_init(NTFS_LOCK_NAME, ntfs_lock_grp_attr);
	if (ntfs_lock_grp)
		ntfs_lock_attr = lck_attr_alloc_init();
	// The three are allocated in a chain, each only if the one before it succeeded, so this test
	// on the last catches a failure of any of them.
	if (!ntfs_lock_attr) {
		printf("NTFS: Failed to allocate a lock element.\n");
		goto dealloc;
	}
	ntfs_malloc_tag = OSMalloc_Tagalloc(NTFS_LOCK_NAME, OSMT_DEFAULT);
	if (!ntfs_malloc_tag) {
		printf("NTFS: OSMalloc_Tagalloc() failed.\n");
		goto dealloc;
	}
	lck_mtx_init(&ntfs_lock, ntfs_lock_grp, ntfs_lock_attr);
	ntfs_debug_init();
	err = ntfs_default_sds_entries_init();
	if (err)
		goto debug_deinit;
	err = ntfs_inode_hash_init();
	if (err)
		goto sds_deinit;
	err = vfs_fsadd(&ntfs_vfsentry, &ntfs_vfstable);
	if (err) {
		ntfs_error(NULL, "vfs_fsadd() failed (error %d).", (int)err);
		goto hash_deinit;
	}
	return KERN_SUCCESS;
// Each label undoes the step before the one that failed and falls through to the next.
hash_deinit:
	ntfs_inode_hash_deinit();
sds_deinit:
	ntfs_default_sds_entries_deinit();
debug_deinit:
	ntfs_debug_deinit();
	lck_mtx_destroy(&ntfs_lock, ntfs_lock_grp);
dealloc:
	ntfs_module_globals_free();
	printf("NTFS: Failed to register the NTFS driver.\n");
	return KERN_FAILURE;
}

// Unregisters first: while volumes are mounted vfs_fsremove refuses with EBUSY, and the module
// must then keep everything it has and go on working. Only after that succeeds is the state torn
// down, in the reverse order of ntfs_module_start.
kern_return_t ntfs_module_stop(kmod_info_t *ki __unused, void *data __unused)
{
	errno_t err;

	if (!ntfs_lock_grp_attr || !ntfs_lock_grp || !ntfs_lock_attr || !ntfs_malloc_tag)
		panic("%s(): Lock(s) and/or malloc tag not yet initialized.\n", __FUNCTION__);
	err = vfs_fsremove(ntfs_vfstable);
	if (err) {
		if (err == EBUSY)
			printf("NTFS: Failed to unregister the NTFS driver because there are "
					"mounted NTFS volumes.\n");
		else
			printf("NTFS: Failed to unregister the NTFS driver because "
					"vfs_fsremove() failed (error %d).\n", (int)err);
		return KERN_FAILURE;
	}
	ntfs_vfstable = NULL;
	ntfs_inode_hash_deinit();
	ntfs_default_sds_entries_deinit();
	ntfs_debug_deinit();
	lck_mtx_destroy(&ntfs_lock, ntfs_lock_grp);
	ntfs_module_globals_free();
	return KERN_SUCCESS;
}

// The extension's module record: the loader finds it under its well-known symbol.
KMOD_EXPLICIT_DECL(NTFS_KEXT_ID, NTFS_VERSION, ntfs_module_start, ntfs_module_stop);

// Zeroing the record first makes every pointer, count and flag not set here start as NULL, 0 or
// clear; ntfs_unmount depends on that to see how far a failed mount came. The six locks made here
// are undone by ntfs_volume_locks_destroy.
void ntfs_volume_template_init(ntfs_volume *vol, mount_t mp, s32 dev, vnode_t dev_vn)
{
	bzero(vol, sizeof(*vol));
	vol->mp = mp;
	vol->dev = dev;
	vol->dev_vn = dev_vn;
	vol->fmask = NTFS_DEFAULT_FMASK;
	vol->dmask = NTFS_DEFAULT_DMASK;
	vol->mft_zone_multiplier = NTFS_DEFAULT_MFT_ZONE_MULTIPLIER;
	vol->on_errors = NTFS_DEFAULT_ON_ERRORS;
	// ntfs_getattr takes this lock before lcnbmp_lock; code that needs both has to keep to that
	// order or risk a deadlock.
	lck_rw_init(&vol->mftbmp_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_rw_init(&vol->lcnbmp_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_mtx_init(&vol->rename_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_rw_init(&vol->secure_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_spin_init(&vol->security_id_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_mtx_init(&vol->inodes_lock, ntfs_lock_grp, ntfs_lock_attr);
}

// Counterpart of the lock part of ntfs_volume_template_init: a lock added there has to be added
// here. None may be held, and the record is freed only afterwards.
void ntfs_volume_locks_destroy(ntfs_volume *vol)
{
	lck_rw_destroy(&vol->mftbmp_lock, ntfs_lock_grp);
	lck_rw_destroy(&vol->lcnbmp_lock, ntfs_lock_grp);
	lck_mtx_destroy(&vol->rename_lock, ntfs_lock_grp);
	lck_rw_destroy(&vol->secure_lock, ntfs_lock_grp);
	lck_spin_destroy(&vol->security_id_lock, ntfs_lock_grp);
	lck_mtx_destroy(&vol->inodes_lock, ntfs_lock_grp);
}

// The NTFS boot sector at mount: reading block 0 of the device through the device vnode's buffer
// cache, checking that it is an NTFS boot sector this driver can use, deriving the volume's
// geometry from it, and setting up the starting positions of the cluster allocator's zones. The
// driver only ever reads the boot sector; it never writes one.

// The largest MFT record the driver handles: one page of the system.
static constexpr u32 NTFS_BOOT_PAGE_SIZE = 4096;

// Index of the lowest set bit of a non-zero value: log2 of a power of two.
static inline u8 ntfs_boot_lowest_bit(u32 v)
{
	// Zero is caught first because __builtin_ctz(0) is undefined. 4096 gives 12.
	return v ? (u8)__builtin_ctz(v) : 0;
}

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8. Zero does not count
// as a power of two.
static inline bool ntfs_boot_is_power_of_2(u32 v)
{
	return v && !(v & (v - 1));
}

// A clusters-per-record byte (MFT records or index blocks) read as unsigned: 0xE1 to 0xF7 give
// 2^31 down to 2^9 bytes, or a power of two of clusters from 1 to 64.
static bool ntfs_boot_record_size_is_valid(u8 v)
{
	// For example 0xF6, read as signed, is -10 and stands for records of 2^10 = 1024 bytes.
	if (v >= 0xE1 && v <= 0xF7)
		return true;
	return v >= 1 && v <= 64 && ntfs_boot_is_power_of_2(v);
}

// Returns 1 for a usable sector and 0 otherwise. A wrong checksum or end marker only draws a
// warning. The sector size is merely bounded here; ntfs_boot_sector_parse is the one to insist on
// a power of two. Other fields are held to ranges that its shifts rely on.
int ntfs_boot_sector_is_valid(mount_t mp, const NTFS_BOOT_SECTOR *b)
{
	u32 sum, i;
	u16 bps;
	u8 spc;

	// The checksum covers the 20 little-endian words before it; 0 means it was never set.
	if (le32_to_cpu(b->checksum)) {
		const u8 *p = (const u8 *)b;

		for (sum = 0, i = 0; i < offsetof(NTFS_BOOT_SECTOR, checksum); i += 4)
			sum += le32_to_cpup(p + i);
		if (sum != le32_to_cpu(b->checksum))
			ntfs_warning(mp, "Invalid boot sector checksum.");
	}
	if (le64_to_cpu(b->oem_id) != NTFS_SB_MAGIC)
		return 0;
	bps = le16_to_cpu(b->bytes_per_sector);
	if (bps < 0x100 || bps > 0x1000)
		return 0;
	spc = b->sectors_per_cluster;
	if (!ntfs_boot_is_power_of_2(spc) || spc > 128)
		return 0;
	// A cluster is at most 65536 bytes: 512 * 128 just passes, 4096 * 32 does not.
	if ((u32)bps * spc > 0x10000)
		return 0;
	// These fields describe a FAT volume and are zero on NTFS.
	if (le16_to_cpu(b->reserved_sectors) || le16_to_cpu(b->root_entries) ||
			le16_to_cpu(b->sectors) || le16_to_cpu(b->sectors_per_fat) ||
			le32_to_cpu(b->large_sectors) || b->fats)
		return 0;
	if (!ntfs_boot_record_size_is_valid((u8)b->clusters_per_mft_record) ||
			!ntfs_boot_record_size_is_valid((u8)b->clusters_per_index_block))
		return 0;
	if (le16_to_cpu(b->end_of_sector_marker) != NTFS_BOOT_SECTOR_END_MARKER)
		ntfs_warning(mp, "Invalid end of sector marker.");
	return 1;
}

// On success the buffer is still mapped and held, and *bs points into it: the caller has to unmap
// and release *buf once it has parsed the sector. On failure both outputs are left alone and
// everything is given back here.
int ntfs_boot_sector_read(ntfs_volume *vol, kauth_cred_t cred, buf_t *buf,
		NTFS_BOOT_SECTOR **bs)
{
	mount_t mp = vol->mp;
	buf_t bp = NULL;
	caddr_t data = NULL;
	u32 blocksize;
	int err, err2;
	bool mapped = false;

	// One device block holds the whole boot sector: mount never leaves the device block size
	// below 512 bytes, and a smaller one would still be read in one 512-byte transfer.
	blocksize = (u32)vfs_devblocksize(mp);
	if (blocksize < sizeof(NTFS_BOOT_SECTOR))
		blocksize = sizeof(NTFS_BOOT_SECTOR);
	err = buf_meta_bread(vol->dev_vn, 0, (int)blocksize, cred, &bp);
	// Flagged before the error is looked at, since a failed read can return a buffer too. The
	// block is then dropped on release instead of staying cached; ntfs_mount may change the
	// device's block size soon afterwards.
	if (bp)
		buf_setflags(bp, B_NOCACHE);
	if (err) {
		ntfs_error(mp, "Unable to read %s boot sector (error %d).", "primary", err);
		goto fail;
	}
	err = buf_map(bp, &data);
	if (err) {
		ntfs_error(mp, "Failed to map buffer of primary boot sector (error %d).", err);
		goto fail;
	}
	mapped = true;
	if (!ntfs_boot_sector_is_valid(mp, (const NTFS_BOOT_SECTOR *)data)) {
		ntfs_error(mp, "Primary boot sector is invalid.");
		err = EIO;
		goto fail;
	}
	*buf = bp;
	*bs = (NTFS_BOOT_SECTOR *)data;
	return 0;
fail:
	// The backup boot sectors are never consulted.
	ntfs_error(mp, "Mount option errors=recover not used.  Aborting without trying to "
			"recover.");
	if (mapped) {
		err2 = buf_unmap(bp);
		if (err2)
			ntfs_error(mp, "Failed to unmap buffer of primary boot sector (error %d).",
					err2);
	}
	if (bp)
		buf_brelse(bp);
	return err;
}

// Whether the first cluster of $MFT or $MFTMirr (what names it) lies inside the volume; reports
// it for the calling function when not. The comparison is unsigned: a negative cluster number
// lies outside the volume as surely as one past its end, and would send the MFT reads and the
// allocator's zones there.
static bool ntfs_boot_lcn_is_inside(const char *function, ntfs_volume *vol, const char *what,
		LCN lcn)
{
	// An lcn of -1 becomes 0xFFFFFFFFFFFFFFFF and fails. So does one equal to nr_clusters, the
	// first cluster past the end.
	if ((u64)lcn < (u64)vol->nr_clusters)
		return true;
	__ntfs_error(function, vol->mp, "%s LCN (%lld, 0x%llx) is beyond end of volume.  Weird.",
			what, (long long)lcn, (unsigned long long)lcn);
	return false;
}

// Derives sizes, masks and shifts from a sector that has passed ntfs_boot_sector_is_valid. ENOTSUP
// stands for a geometry this driver cannot handle and EINVAL for values that contradict each
// other; ntfs_mount words its message accordingly. After an error the volume record is partly
// filled and must not be used for I/O.
int ntfs_boot_sector_parse(ntfs_volume *vol, const NTFS_BOOT_SECTOR *b)
{
	mount_t mp = vol->mp;
	s64 ll;
	u32 devblocksize;
	u8 sectors_per_cluster_shift;
	s8 clusters_per_mft_record, clusters_per_index_block;

	vol->sector_size = le16_to_cpu(b->bytes_per_sector);
	vol->sector_size_mask = vol->sector_size - 1;
	vol->sector_size_shift = ntfs_boot_lowest_bit(vol->sector_size);
	devblocksize = (u32)vfs_devblocksize(mp);
	// The device cannot be read in pieces smaller than its block, so a volume with 512-byte
	// sectors on a device with 4096-byte blocks is refused.
	if (vol->sector_size < devblocksize) {
		ntfs_error(mp, "Sector size (%u) is smaller than the device block size (%d).  This "
				"is not supported.  Sorry.", vol->sector_size, (int)devblocksize);
		return ENOTSUP;
	}
	// Sectors, clusters, records and index blocks are all addressed by shifts and masks, which
	// a sector size that is not a power of two would silently get wrong.
	if (!ntfs_boot_is_power_of_2(vol->sector_size)) {
		ntfs_error(mp, "Sector size (%u) is not a power of two.  This is not supported.  "
				"Sorry.", vol->sector_size);
		return ENOTSUP;
	}
	sectors_per_cluster_shift = ntfs_boot_lowest_bit(b->sectors_per_cluster);
	// 512-byte sectors with 8 to a cluster give a shift of 3, so the cluster size is 4096, its
	// mask 0xFFF and its shift 12.
	vol->cluster_size = vol->sector_size << sectors_per_cluster_shift;
	vol->cluster_size_mask = vol->cluster_size - 1;
	vol->cluster_size_shift = ntfs_boot_lowest_bit(vol->cluster_size);
	if (vol->cluster_size < vol->sector_size) {
		ntfs_error(mp, "Cluster size (%u) is smaller than the sector size (%u).  This is not "
				"supported.  Sorry.", vol->cluster_size, vol->sector_size);
		return ENOTSUP;
	}
	clusters_per_mft_record = b->clusters_per_mft_record;
	// A positive value counts clusters, a negative one is minus the log2 of the size in bytes:
	// with 4096-byte clusters, 1 gives 4096 and -10 gives 1024.
	if (clusters_per_mft_record > 0)
		vol->mft_record_size = (u32)clusters_per_mft_record * vol->cluster_size;
	else
		vol->mft_record_size = 1u << -clusters_per_mft_record;
	vol->mft_record_size_mask = vol->mft_record_size - 1;
	vol->mft_record_size_shift = ntfs_boot_lowest_bit(vol->mft_record_size);
	// The mask picks a record's place within its sector: 1024-byte records in 4096-byte sectors
	// give (1 << (12 - 10)) - 1 = 3. It is 0 when a record fills one or more whole sectors.
	if (vol->mft_record_size < vol->sector_size)
		vol->mft_recs_per_sector_mask = ((u64)1 << (vol->sector_size_shift -
				vol->mft_record_size_shift)) - 1;
	else
		vol->mft_recs_per_sector_mask = 0;
	// The largest size the validity check lets through, 2^31 bytes, still fits the 32-bit field
	// and is turned away here.
	if (vol->mft_record_size > NTFS_BOOT_PAGE_SIZE) {
		ntfs_error(mp, "Mft record size (%u) exceeds the PAGE_SIZE on your system (%u).  "
				"This is not supported.  Sorry.", vol->mft_record_size,
				NTFS_BOOT_PAGE_SIZE);
		return ENOTSUP;
	}
	clusters_per_index_block = b->clusters_per_index_block;
	if (clusters_per_index_block > 0) {
		vol->index_block_size = (u32)clusters_per_index_block * vol->cluster_size;
		vol->clusters_per_index_block = (u8)clusters_per_index_block;
	} else {
		// Index roots count blocks of a cluster or more in clusters, and smaller ones in
		// 512-byte units whatever the sector size, as the formatters write them; the volume's
		// count goes into the index roots of new directories.
		vol->index_block_size = 1u << -clusters_per_index_block;
		// A 4096-byte block counts as 1 on 4096-byte clusters, but as 4096 >> 9 = 8 on clusters of
		// 8192 bytes.
		if (vol->index_block_size >= vol->cluster_size)
			vol->clusters_per_index_block =
					(u8)(vol->index_block_size >> vol->cluster_size_shift);
		else
			vol->clusters_per_index_block =
					(u8)(vol->index_block_size >> NTFS_BLOCK_SIZE_SHIFT);
	}
	vol->index_block_size_mask = vol->index_block_size - 1;
	vol->index_block_size_shift = ntfs_boot_lowest_bit(vol->index_block_size);
	if (vol->index_block_size < vol->sector_size) {
		ntfs_error(mp, "Index block size (%u) is smaller than the sector size (%u).  This is "
				"not supported.  Sorry.", vol->index_block_size, vol->sector_size);
		return ENOTSUP;
	}
	// Sectors behind the last whole cluster are dropped: 1000007 sectors at 8 to a cluster make
	// 125000 clusters.
	ll = sle64_to_cpu(b->number_of_sectors) >> sectors_per_cluster_shift;
	// Compared as unsigned, which turns away a negative sector count as well.
	if ((u64)ll >= (u64)1 << 32) {
		ntfs_error(mp, "Volume specifies 64-bit clusters but only 32-bit clusters are allowed "
				"by Microsoft Windows.  Weird.");
		return EINVAL;
	}
	vol->nr_clusters = ll;
	if (!ntfs_boot_lcn_is_inside(__FUNCTION__, vol, "MFT", sle64_to_cpu(b->mft_lcn)) ||
			!ntfs_boot_lcn_is_inside(__FUNCTION__, vol, "MFTMirr",
				sle64_to_cpu(b->mftmirr_lcn)))
		return EINVAL;
	// Stored only after the test above: the loop in ntfs_setup_allocators ends because mft_lcn is
	// below nr_clusters. That test also refuses a volume of no clusters at all.
	vol->mft_lcn = sle64_to_cpu(b->mft_lcn);
	vol->mftmirr_lcn = sle64_to_cpu(b->mftmirr_lcn);
	// Provisional, until ntfs_mft_mirror_load has seen how much the mirror really holds.
	vol->mftmirr_size = NTFS_MFTMIRR_SIZE;
	vol->serial_no = le64_to_cpu(b->volume_serial_number);
	return 0;
}

// Sets aside a stretch behind the start of $MFT as its zone and places the starting positions of
// the data zones around it. Needs cluster_size, nr_clusters and mft_lcn from
// ntfs_boot_sector_parse and the zone multiplier from the template.
void ntfs_setup_allocators(ntfs_volume *vol)
{
	s64 mft_zone_size, fresh_mft_lcn;
	u32 cs = vol->cluster_size;

	// Of 1000000 clusters the zone gets 250000 for multiplier 2, 375000 for 3, 500000 for 4 and
	// 125000 for any other value.
	switch (vol->mft_zone_multiplier) {
	case 2:
		mft_zone_size = vol->nr_clusters >> 2;
		break;
	case 3:
		mft_zone_size = (vol->nr_clusters + (vol->nr_clusters >> 1)) >> 2;
		break;
	case 4:
		mft_zone_size = vol->nr_clusters >> 1;
		break;
	default:
		mft_zone_size = vol->nr_clusters >> 3;
		break;
	}
	vol->mft_zone_start = vol->mft_zone_pos = vol->mft_lcn;
	// Where a freshly formatted volume puts $MFT: a zone starting there also takes in the start
	// of the volume, which holds nothing but the boot area.
	fresh_mft_lcn = (8192 + 2 * cs - 1) / cs;
	// With 4096-byte clusters the formula above gives 3, whose 12288 bytes fall short of 16384, so
	// the result becomes 4. With 65536-byte clusters it gives 2 and stays.
	if (fresh_mft_lcn * cs < 16384)
		fresh_mft_lcn = (16384 + cs - 1) / cs;
	if (vol->mft_zone_start <= fresh_mft_lcn)
		vol->mft_zone_start = 0;
	// The zone must end inside the volume; this terminates because mft_lcn < nr_clusters.
	vol->mft_zone_end = vol->mft_lcn + mft_zone_size;
	// In a volume of 1000 clusters with $MFT at 900, a zone of 125 would end at 1025; halved to 62
	// it ends at 962.
	while (vol->mft_zone_end >= vol->nr_clusters) {
		mft_zone_size >>= 1;
		vol->mft_zone_end = vol->mft_lcn + mft_zone_size;
	}
	// Data allocation starts right behind the MFT zone, with a second zone from the start of the
	// volume.
	vol->data1_zone_pos = vol->mft_zone_end;
	vol->data2_zone_pos = 0;
	vol->mft_data_pos = 24;
}

// ---------------------------------------------------------------------------------------------
// The $MFT bootstrap and the system files: $MFT's inode built by hand from record 0 (every later
// record is read through its vnode), then the other system files loaded and checked in a fixed
// order, each kept attached to the volume record with long-term references until unmount.

#include "ntfs_attr.h"
#include "ntfs_inode.h"
#include "ntfs_logfile.h"
#include "ntfs_mft.h"
#include "ntfs_mst.h"
#include "ntfs_page.h"
#include "ntfs_quota.h"
#include "ntfs_time.h"
#include "ntfs_unistr.h"
#include "ntfs_usnjrnl.h"

// Completes a message about damage to $MFT.
static const char ntfs_mft_is_corrupt[] = "  $MFT is corrupt.  Run chkdsk.";
// The largest $AttrDef accepted: the table of a volume holds a few dozen 160-byte entries, so
// anything near this is damage, and a size taken from a damaged record must not decide how much
// kernel memory the mount allocates.
static constexpr s64 NTFS_MAX_ATTRDEF_SIZE = 0x10000;
// The file type bits of a regular file.
static constexpr u16 NTFS_S_IFREG = 0100000;

// Whether the resident value of a, inside the MFT record m, lies inside a and a inside m's bytes
// in use.
static bool ntfs_resident_value_is_inside(const MFT_RECORD *m, const ATTR_RECORD *a)
{
	const u8 *rec = (const u8 *)m;
	const u8 *ap = (const u8 *)a;
	u64 a_len = le32_to_cpu(a->length);
	u64 v_ofs = le16_to_cpu(a->value_offset);
	u64 v_len = le32_to_cpu(a->value_length);

	// The sums are made in 64 bits, so lengths taken from a damaged record cannot wrap round and
	// pass.
	if (ap < rec || (u64)(ap - rec) + a_len > le32_to_cpu(m->bytes_in_use))
		return false;
	if (a_len < ATTR_RECORD_RESIDENT_SIZE)
		return false;
	// The value may not begin inside the attribute's own header. An empty value passes if its
	// offset lies within the attribute.
	return v_ofs + v_len <= a_len && v_ofs >= ATTR_RECORD_RESIDENT_SIZE;
}

// Builds $MFT's inode by hand, because the ordinary loader would need $MFT to read the record.
// Record 0 comes straight from the device; its standard information, its attribute list if there
// is one, and its $DATA extents fill the inode. vol->mft_ni is set as soon as the first extent is
// mapped. Needs the geometry and the device block size to be settled.
int ntfs_mft_inode_get(ntfs_volume *vol)
{
	mount_t mp = vol->mp;
	ntfs_inode_key key = {SYSFILE_MFT, NULL, 0, 0, 0};
	ntfs_inode *ni;
	MFT_RECORD *m = NULL;
	ntfs_attr_search_ctx *ctx = NULL;
	ATTR_RECORD *a;
	u8 *al = NULL;
	daddr64_t block;
	u32 nr_blocks, i, copy;
	VCN next_vcn, last_vcn, highest_vcn;
	int err;
	bool stored = false;

	ni = ntfs_inode_hash_get(vol, &key);
	if (!ni) {
		ntfs_error(mp, "Failed to allocate new inode.");
		return ENOMEM;
	}
	// An inode just made still carries the Alloc bit. One without it was in the cache already, and
	// there must not be one for $MFT before this function has built it.
	if (!NInoAlloc(ni)) {
		ntfs_error(mp, "Failed (found stale inode in cache).");
		if (ni->vn)
			vnode_put(ni->vn);
		return ESTALE;
	}
	// What the ordinary loader would take from the record is set by hand. The block size makes
	// block n of the vnode MFT record n.
	NInoSetNonResident(ni);
	NInoSetMstProtected(ni);
	NInoSetSparseDisabled(ni);
	ni->type = AT_DATA;
	ni->block_size = vol->mft_record_size;
	ni->block_size_shift = vol->mft_record_size_shift;
	ni->uid = 0;
	ni->gid = 0;
	ni->mode = NTFS_S_IFREG;
	m = (MFT_RECORD *)OSMalloc(vol->mft_record_size, ntfs_malloc_tag);
	if (!m) {
		ntfs_error(mp, "Failed to allocate buffer for $MFT record 0.");
		err = ENOMEM;
		goto err;
	}
	// Record 0 straight from the device: whole sectors, or one sector holding the record.
	block = (daddr64_t)vol->mft_lcn << (vol->cluster_size_shift - vol->sector_size_shift);
	// With mft_lcn 4, 4096-byte clusters and 512-byte sectors, block is 4 << 3 = 32 and a
	// 1024-byte record takes two reads. With 4096-byte sectors it takes one read, of which the
	// first 1024 bytes are kept.
	if (vol->mft_record_size >= vol->sector_size) {
		nr_blocks = vol->mft_record_size >> vol->sector_size_shift;
		copy = vol->sector_size;
	} else {
		nr_blocks = 1;
		copy = vol->mft_record_size;
	}
	for (i = 0; i < nr_blocks; i++) {
		buf_t bp = NULL;
		caddr_t data;
		int err2;

		// ntfs_mount has matched the device's block size to the volume's sector size by now, so
		// device block numbers count sectors.
		err = buf_meta_bread(vol->dev_vn, block + i, (int)vol->sector_size, NULL, &bp);
		if (bp)
			buf_setflags(bp, B_NOCACHE);
		if (err) {
			ntfs_error(mp, "Failed to read $MFT record 0 (block %u, physical block 0x%llx, "
					"physical block size %d).", i,
					(unsigned long long)(block + i), (int)vol->sector_size);
			if (bp)
				buf_brelse(bp);
			goto err;
		}
		err = buf_map(bp, &data);
		if (err) {
			ntfs_error(mp, "Failed to map buffer of mft record 0 (block %u, physical block "
					"0x%llx, physical block size %d).", i,
					(unsigned long long)(block + i), (int)vol->sector_size);
			buf_brelse(bp);
			goto err;
		}
		memcpy((u8 *)m + i * copy, data, copy);
		// Kept apart from err: the bytes are already copied, so a failed unmap is reported and the
		// load goes on.
		err2 = buf_unmap(bp);
		if (err2)
			ntfs_error(mp, "Failed to unmap buffer of mft record 0 (error %d).", err2);
		buf_brelse(bp);
	}
	// Until the fixups are undone, the last two bytes of each 512-byte stretch are not the
	// record's own, so no field of m is used before this.
	if (ntfs_mst_fixup_post_read((NTFS_RECORD *)m, vol->mft_record_size) ||
			!ntfs_mft_record_is_sane(m, vol->mft_record_size)) {
		ntfs_error(mp, "MST fixup failed.%s", ntfs_mft_is_corrupt);
		err = EIO;
		goto err;
	}
	ni->seq_no = le16_to_cpu(m->sequence_number);
	ni->link_count = le16_to_cpu(m->link_count);
	ctx = ntfs_attr_search_ctx_get(ni, m);
	if (!ctx) {
		err = ENOMEM;
		goto err;
	}
	err = ntfs_attr_lookup(AT_STANDARD_INFORMATION, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	if (err) {
		if (err == ENOENT)
			ntfs_error(mp, "Standard information attribute is missing.");
		else
			ntfs_error(mp, "Failed to lookup standard information attribute.");
		goto err;
	}
	a = ctx->a;
	// The 32 bytes asked for are the four 8-byte times copied below.
	if (a->non_resident || a->flags || !ntfs_resident_value_is_inside(ctx->m, a) ||
			le32_to_cpu(a->value_length) < 32) {
		ntfs_error(mp, "Standard information attribute is corrupt.");
		err = EIO;
		goto err;
	}
	{
		const STANDARD_INFORMATION *si = (const STANDARD_INFORMATION *)((const u8 *)a +
				le16_to_cpu(a->value_offset));
		// The file attributes (system, hidden) follow the times when the value holds them.
		if (le32_to_cpu(a->value_length) >= offsetof(STANDARD_INFORMATION, file_attributes) + 4)
			ni->file_attributes = le32_to_cpu(si->file_attributes);
		ni->creation_time = ntfs2utc(si->creation_time);
		ni->last_data_change_time = ntfs2utc(si->last_data_change_time);
		ni->last_mft_change_time = ntfs2utc(si->last_mft_change_time);
		ni->last_access_time = ntfs2utc(si->last_access_time);
	}
	// The lookup goes on from where the context stands; reinit takes it back to the start of the
	// base record.
	ntfs_attr_search_ctx_reinit(ctx);
	// The list has to be in memory before the $DATA walk, because it tells which records hold the
	// further extents. ENOENT is the ordinary case of a record without one.
	err = ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	if (err && err != ENOENT) {
		ntfs_error(mp, "Failed to lookup attribute list attribute.%s", ntfs_mft_is_corrupt);
		goto err;
	}
	if (!err) {
		ATTR_LIST_ENTRY *al_entry, *next_al_entry;
		u8 *al_end;
		u16 flags;
		s64 size;

		a = ctx->a;
		NInoSetAttrList(ni);
		flags = le16_to_cpu(a->flags);
		if (flags & ATTR_COMPRESSION_MASK) {
			ntfs_error(mp, "Attribute list attribute is compressed.  Not allowed.%s",
					ntfs_mft_is_corrupt);
			err = EIO;
			goto err;
		}
		if (flags & (ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
			if (a->non_resident) {
				ntfs_error(mp, "Non-resident attribute list attribute is "
						"encrypted/sparse.  Not allowed.%s",
						ntfs_mft_is_corrupt);
				err = EIO;
				goto err;
			}
			ntfs_warning(mp, "Resident attribute list attribute is marked "
					"encrypted/sparse which is not true.  However, Windows "
					"allows this and chkdsk does not detect or correct it so we "
					"will just ignore the invalid flags and pretend they are not "
					"set.");
		}
		size = a->non_resident ? sle64_to_cpu(a->data_size) : le32_to_cpu(a->value_length);
		// A list size from a damaged record must not decide the allocation.
		if (size <= 0 || size > NTFS_MAX_ATTR_LIST_SIZE || (a->non_resident &&
				(sle64_to_cpu(a->initialized_size) > size ||
				 sle64_to_cpu(a->initialized_size) < 0))) {
			ntfs_error(mp, "Corrupt attribute list attribute.%s", ntfs_mft_is_corrupt);
			err = EIO;
			goto err;
		}
		ni->attr_list_size = (u32)size;
		// Rounded up to a multiple of 1024: a list of 1500 bytes gets 2048. The buffer has to be
		// freed with this size, not with attr_list_size.
		ni->attr_list_alloc = (ni->attr_list_size + 1023) & ~1023u;
		ni->attr_list = (u8 *)OSMalloc(ni->attr_list_alloc, ntfs_malloc_tag);
		if (!ni->attr_list) {
			// Keeps the recorded size in step with the missing buffer for whoever tears the inode
			// down.
			ni->attr_list_alloc = 0;
			ntfs_error(mp, "Not enough memory to allocate buffer for attribute list.");
			err = ENOMEM;
			goto err;
		}
		if (a->non_resident) {
			NInoSetAttrListNonResident(ni);
			// Only this one extent is decompressed, so it must be the one that starts the list.
			if (sle64_to_cpu(a->lowest_vcn)) {
				ntfs_error(mp, "Attribute list has non-zero lowest_vcn.%s",
						ntfs_mft_is_corrupt);
				err = EIO;
				goto err;
			}
			err = ntfs_mapping_pairs_decompress(vol, a, &ni->attr_list_rl);
			if (err) {
				ntfs_error(mp, "Mapping pairs decompression failed with error code "
						"%d.%s", err, ntfs_mft_is_corrupt);
				goto err;
			}
			// Read through its runs straight from the device, as no vnode exists yet to read
			// through. Bytes past initialized_size lie within size but have no data on disk, which
			// is why both are passed.
			err = ntfs_rl_read(vol, &ni->attr_list_rl, ni->attr_list, size,
					sle64_to_cpu(a->initialized_size));
			if (err) {
				ntfs_error(mp, "Failed to load attribute list attribute with error "
						"code %d.", err);
				goto err;
			}
		} else {
			if (!ntfs_resident_value_is_inside(ctx->m, a)) {
				ntfs_error(mp, "Corrupt attribute list attribute.%s",
						ntfs_mft_is_corrupt);
				err = EIO;
				goto err;
			}
			memcpy(ni->attr_list, (u8 *)a + le16_to_cpu(a->value_offset), (size_t)size);
		}
		// The first $DATA extent must be in the base record. Every entry looked at is whole:
		// its 26-byte head and its name inside the list.
		al = ni->attr_list;
		al_end = al + ni->attr_list_size;
		// Entries are sorted by type: smaller types are stepped over, and meeting a larger one, or
		// the end of the list, before $DATA means the entry is missing. The walk stops at the
		// first $DATA entry.
		for (al_entry = (ATTR_LIST_ENTRY *)al;; al_entry = next_al_entry) {
			if ((u8 *)al_entry >= al_end || !ntfs_attr_list_entry_is_sane(al,
					ni->attr_list_size, al_entry) ||
					le16_to_cpu(al_entry->length) < sizeof(ATTR_LIST_ENTRY))
				goto em_err;
			next_al_entry = (ATTR_LIST_ENTRY *)((u8 *)al_entry +
					le16_to_cpu(al_entry->length));
			if (le32_to_cpu(al_entry->type) < AT_DATA)
				continue;
			if (le32_to_cpu(al_entry->type) > AT_DATA)
				goto em_err;
			// The first entry has to be the unnamed stream's extent at vcn 0.
			if (al_entry->name_length || sle64_to_cpu(al_entry->lowest_vcn))
				goto em_err;
			// Other records can be read only through the runs of this first extent, so an extent
			// stored outside record 0 could not be reached.
			if (MREF(le64_to_cpu(al_entry->mft_reference)) != SYSFILE_MFT) {
				ntfs_error(mp, "BUG: The first $DATA extent of $MFT is not in the base "
						"mft record.  Please report you saw this message to "
						"%s.", ntfs_dev_email);
				err = EIO;
				goto err;
			}
			if (MSEQNO(le64_to_cpu(al_entry->mft_reference)) != ni->seq_no)
				goto em_err;
			break;
		}
		al = NULL;
	}
	// Map every extent of $MFT/$DATA; the first one makes the vnode through which the records
	// holding the others are read.
	ntfs_attr_search_ctx_reinit(ctx);
	// next_vcn is where the next extent has to start, last_vcn the number of clusters allocated
	// and highest_vcn the last one mapped. Take 100 clusters in extents 0-59 and 60-99: next_vcn
	// goes from 0 to 60, and after the second extent highest_vcn + 1 equals last_vcn and the walk
	// ends.
	next_vcn = last_vcn = highest_vcn = 0;
	a = NULL;
	while (!(err = ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, next_vcn, NULL, 0, ctx))) {
		VCN lowest_vcn;

		a = ctx->a;
		if (!a->non_resident) {
			ntfs_error(mp, "$MFT must be non-resident but a resident extent was found.%s",
					ntfs_mft_is_corrupt);
			err = EIO;
			goto err;
		}
		if (le16_to_cpu(a->flags) & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED |
				ATTR_IS_SPARSE)) {
			ntfs_error(mp, "$MFT must be uncompressed, non-sparse, and unencrypted but a "
					"compressed/sparse/encrypted extent was found.%s",
					ntfs_mft_is_corrupt);
			err = EIO;
			goto err;
		}
		lowest_vcn = sle64_to_cpu(a->lowest_vcn);
		// Extents follow each other: one found for the next vcn that starts before it is the
		// walk coming back to an extent it has mapped, and it would do so for ever.
		if (next_vcn && lowest_vcn < next_vcn) {
			ntfs_error(mp, "Corrupt attribute extent would cause endless loop, "
					"aborting.%s", ntfs_mft_is_corrupt);
			err = EIO;
			goto err;
		}
		// The lock is needed although the inode is still being built: from the second extent on,
		// its vnode is already in use for reading the records that hold the others.
		lck_rw_lock_exclusive(&ni->rl.lock);
		err = ntfs_mapping_pairs_decompress(vol, a, &ni->rl);
		lck_rw_unlock_exclusive(&ni->rl.lock);
		if (err) {
			ntfs_error(mp, "Mapping pairs decompression failed with error code %d.%s", err,
					ntfs_mft_is_corrupt);
			goto err;
		}
		highest_vcn = sle64_to_cpu(a->highest_vcn);
		// Holds on the first round only, as the tests at the end of the loop let next_vcn move
		// only upwards from 0.
		if (!next_vcn) {
			vnode_t vn;

			if (lowest_vcn) {
				ntfs_error(mp, "First extent of $DATA attribute has non zero "
						"lowest_vcn.%s", ntfs_mft_is_corrupt);
				err = EIO;
				goto err;
			}
			// Only the extent that starts at vcn 0 carries the sizes of the whole attribute.
			lck_spin_lock(&ni->size_lock);
			ni->allocated_size = sle64_to_cpu(a->allocated_size);
			ni->data_size = sle64_to_cpu(a->data_size);
			ni->initialized_size = sle64_to_cpu(a->initialized_size);
			lck_spin_unlock(&ni->size_lock);
			last_vcn = ni->allocated_size >> vol->cluster_size_shift;
			// Demands whole clusters and whole records, with initialized <= data <= allocated and
			// at least one record.
			if ((ni->allocated_size & vol->cluster_size_mask) ||
					(ni->data_size & vol->mft_record_size_mask) ||
					(ni->initialized_size & vol->mft_record_size_mask) ||
					ni->initialized_size < 0 ||
					ni->initialized_size > ni->data_size ||
					ni->data_size > ni->allocated_size || ni->data_size <= 0) {
				ntfs_error(mp, "$DATA attribute contains invalid size.%s",
						ntfs_mft_is_corrupt);
				err = EIO;
				goto err;
			}
			if ((u64)ni->data_size >> vol->mft_record_size_shift >= (u64)1 << 32) {
				ntfs_error(mp, "$MFT is too big.  Aborting.");
				err = EIO;
				goto err;
			}
			// Needs the first runs and the sizes in place. From here on, MFT records can be read
			// through the vnode, which the lookup of the next extent may have to do.
			err = ntfs_inode_add_vnode_attr(ni, true, NULL, NULL, true);
			if (err) {
				ntfs_error(mp, "Failed to create a system vnode for $MFT (error %d).",
						err);
				goto err;
			}
			vn = ni->vn;
			if (vnode_ref(vn))
				ntfs_error(mp, "vnode_ref() failed!");
			OSIncrementAtomic(&ni->nr_refs);
			vol->mft_ni = ni;
			// The volume record owns the inode now: an error further on leaves it alone, and
			// ntfs_unmount detaches it when the mount fails.
			stored = true;
			ntfs_inode_unlock_alloc(ni);
			vnode_put(vn);
		}
		if (last_vcn == highest_vcn + 1)
			break;
		// Catches a negative highest_vcn, with which next_vcn would be 0 or less and the walk
		// could take a later extent for the first one.
		if (highest_vcn + 1 <= 0) {
			ntfs_error(mp, "Invalid highest vcn in attribute extent.%s",
					ntfs_mft_is_corrupt);
			err = EIO;
			goto err;
		}
		// Each extent must take the walk forward: one that ends before it starts, or where
		// the previous one ended, would be found again for ever.
		if (highest_vcn + 1 <= lowest_vcn || highest_vcn + 1 <= next_vcn) {
			ntfs_error(mp, "Corrupt attribute extent would cause endless loop, "
					"aborting.%s", ntfs_mft_is_corrupt);
			err = EIO;
			goto err;
		}
		next_vcn = highest_vcn + 1;
	}
	// The loop ends either by the break, with err 0, or by running out of extents with ENOENT. The
	// second case can still leave a gap at the end, which the comparison with last_vcn finds.
	if (err && err != ENOENT) {
		ntfs_error(mp, "Failed to lookup $MFT/$DATA attribute extent.%s",
				ntfs_mft_is_corrupt);
		goto err;
	}
	// a is set by the first extent found, so NULL means there was none.
	if (!a) {
		ntfs_error(mp, "$MFT/$DATA attribute not found.%s", ntfs_mft_is_corrupt);
		err = ENOENT;
		goto err;
	}
	if (last_vcn != highest_vcn + 1) {
		ntfs_error(mp, "Failed to load the complete runlist for $MFT/$DATA.  Driver bug or "
				"corrupt $MFT.  Run chkdsk.");
		err = EIO;
		goto err;
	}
	// The context refers to m, so it goes before the buffer.
	ntfs_attr_search_ctx_put(ctx);
	OSFree(m, vol->mft_record_size, ntfs_malloc_tag);
	return 0;
em_err:
	ntfs_error(mp, "Could not find first extent of $DATA attribute in attribute list.%s",
			ntfs_mft_is_corrupt);
	err = EIO;
err:
	if (ctx)
		ntfs_attr_search_ctx_put(ctx);
	if (m)
		OSFree(m, vol->mft_record_size, ntfs_malloc_tag);
	if (!stored) {
		// Never published: wake anyone who found it, then end it.
		ntfs_inode_reclaim(ni);
	}
	return err;
}

// Loads a file by record number and holds it for the life of the mount: a vnode reference and an
// nr_refs count on the file, and a count on the parent if there is one. *ni is NULL after a
// failure, so ntfs_unmount can pass over it. The counterpart is ntfs_unmount_inode_detach, called
// with the same parent.
int ntfs_inode_attach(ntfs_volume *vol, u64 mft_no, ntfs_inode **ni, vnode_t parent_vn)
{
	ntfs_inode *nni;
	vnode_t vn;
	int err;

	err = ntfs_inode_get(vol, mft_no, true, LCK_RW_TYPE_SHARED, &nni, parent_vn, NULL);
	if (err) {
		ntfs_error(vol->mp, "Failed to load inode 0x%llx.", (unsigned long long)mft_no);
		*ni = NULL;
		return err;
	}
	if (parent_vn)
		OSIncrementAtomic(&NTFS_I(parent_vn)->nr_refs);
	vn = nni->vn;
	if (vnode_ref(vn))
		ntfs_error(vol->mp, "vnode_ref() failed!");
	OSIncrementAtomic(&nni->nr_refs);
	lck_rw_unlock_shared(&nni->lock);
	vnode_put(vn);
	*ni = nni;
	return 0;
}

// The same long-term hold for a single attribute, with base_ni in the parent's place.
// ntfs_unmount_attr_inode_detach undoes it and finds the base through ni->base_ni, so the base has
// to be detached after the attribute.
int ntfs_attr_inode_attach(ntfs_inode *base_ni, ATTR_TYPE type, ntfschar *name, u32 name_len,
		ntfs_inode **ni)
{
	ntfs_inode *nni;
	vnode_t vn;
	int err;

	err = ntfs_attr_inode_get(base_ni, type, name, name_len, true, LCK_RW_TYPE_SHARED, &nni);
	if (err) {
		ntfs_error(base_ni->vol->mp, "Failed to load attribute inode 0x%llx, attribute type "
				"0x%x, name length 0x%x.", (unsigned long long)base_ni->mft_no,
				(unsigned)type, (unsigned)name_len);
		*ni = NULL;
		return err;
	}
	OSIncrementAtomic(&base_ni->nr_refs);
	vn = nni->vn;
	if (vnode_ref(vn))
		ntfs_error(base_ni->vol->mp, "vnode_ref() failed!");
	OSIncrementAtomic(&nni->nr_refs);
	lck_rw_unlock_shared(&nni->lock);
	vnode_put(vn);
	*ni = nni;
	return 0;
}

// Like ntfs_attr_inode_attach, but ntfs_index_inode_get is asked for no lock, so there is none to
// drop. Also undone by ntfs_unmount_attr_inode_detach.
int ntfs_index_inode_attach(ntfs_inode *base_ni, ntfschar *name, u32 name_len, ntfs_inode **ni)
{
	ntfs_inode *nni;
	vnode_t vn;
	int err;

	err = ntfs_index_inode_get(base_ni, name, name_len, true, &nni);
	if (err) {
		ntfs_error(base_ni->vol->mp, "Failed to load index inode 0x%llx, name length 0x%x.",
				(unsigned long long)base_ni->mft_no, (unsigned)name_len);
		*ni = NULL;
		return err;
	}
	OSIncrementAtomic(&base_ni->nr_refs);
	vn = nni->vn;
	if (vnode_ref(vn))
		ntfs_error(base_ni->vol->mp, "vnode_ref() failed!");
	OSIncrementAtomic(&nni->nr_refs);
	vnode_put(vn);
	*ni = nni;
	return 0;
}

// Gets a system file for a moment (upcase and attribute definitions): shared lock, root parent.
static int ntfs_sysfile_get(ntfs_volume *vol, u64 mft_no, ntfs_inode **ni)
{
	return ntfs_inode_get(vol, mft_no, true, LCK_RW_TYPE_SHARED, ni,
			vol->root_ni ? vol->root_ni->vn : NULL, NULL);
}

// Ends the moment: unlock, recycle the vnode so the file takes no cache space, put it.
static void ntfs_sysfile_put(ntfs_inode *ni)
{
	// Taken first, because ni is not touched again once its lock is dropped.
	vnode_t vn = ni->vn;

	lck_rw_unlock_shared(&ni->lock);
	vnode_recycle(vn);
	vnode_put(vn);
}

// Copies size bytes of ni's data into dst, one page at a time.
static int ntfs_sysfile_read(ntfs_inode *ni, u8 *dst, s64 size)
{
	s64 ofs;
	int err;

	for (ofs = 0; ofs < size; ofs += NTFS_BOOT_PAGE_SIZE) {
		upl_t upl;
		upl_page_info_t *pl;
		u8 *kaddr;
		// The last piece may be short: 10000 bytes go as 4096, 4096 and 1808. dst must have room
		// for all of size.
		s64 n = size - ofs < NTFS_BOOT_PAGE_SIZE ? size - ofs : NTFS_BOOT_PAGE_SIZE;

		err = ntfs_page_map(ni, ofs, &upl, &pl, &kaddr, false);
		if (err)
			return err;
		memcpy(dst + ofs, kaddr, (size_t)n);
		ntfs_page_unmap(ni, upl, pl, false);
	}
	return 0;
}

// Gives the volume an upcase table in every case: its own, or the default one if the two agree or
// if anything goes wrong, so the result is 0 either way. ntfs_default_upcase must exist, which
// ntfs_mount ensures by holding a user count over the call. Whether vol->upcase equals the default
// pointer later decides how it is given back.
int ntfs_upcase_load(ntfs_volume *vol)
{
	ntfs_inode *ni = NULL;
	ntfschar *uc = NULL;
	s64 size = 0;
	u32 i, n;
	int err;

	err = ntfs_sysfile_get(vol, SYSFILE_UPCASE, &ni);
	if (err) {
		ni = NULL;
		goto err;
	}
	lck_spin_lock(&ni->size_lock);
	size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	// Entries are two bytes wide, so an odd size is refused, as are an empty table and one larger
	// than the default.
	if (size <= 0 || (size & 1) || size > NTFS_DEFAULT_UPCASE_SIZE) {
		err = EINVAL;
		goto err;
	}
	uc = (ntfschar *)OSMalloc((u32)size, ntfs_malloc_tag);
	if (!uc) {
		err = ENOMEM;
		goto err;
	}
	err = ntfs_sysfile_read(ni, (u8 *)uc, size);
	if (err)
		goto err;
	ntfs_sysfile_put(ni);
	ni = NULL;
	vol->upcase = uc;
	vol->upcase_len = (u32)(size >> 1);
	// Held over the comparison as well, since the user count has to change together with the
	// decision to share.
	lck_mtx_lock(&ntfs_lock);
	n = vol->upcase_len < 65536 ? vol->upcase_len : 65536;
	for (i = 0; i < n; i++)
		if (uc[i] != ntfs_default_upcase[i])
			break;
	if (i == n) {
		// The table is the default one (or a prefix of it): share the full default table.
		OSFree(uc, (u32)size, ntfs_malloc_tag);
		vol->upcase = ntfs_default_upcase;
		vol->upcase_len = 65536;
		// This count belongs to the volume until ntfs_do_postponed_release gives it back.
		ntfs_default_upcase_users++;
	}
	lck_mtx_unlock(&ntfs_lock);
	return 0;
err:
	if (uc)
		OSFree(uc, (u32)size, ntfs_malloc_tag);
	if (ni)
		ntfs_sysfile_put(ni);
	lck_mtx_lock(&ntfs_lock);
	vol->upcase = ntfs_default_upcase;
	vol->upcase_len = 65536;
	ntfs_default_upcase_users++;
	lck_mtx_unlock(&ntfs_lock);
	ntfs_error(vol->mp, "Failed to load $UpCase from the volume (error %d).  Using NTFS "
			"driver default upcase table instead.", err);
	return 0;
}

// Reads the attribute definitions into memory owned by the volume record. Unlike the upcase table
// it has no built-in substitute, so a failure ends the mount. attrdef_size is also the size the
// buffer is freed with.
int ntfs_attrdef_load(ntfs_volume *vol)
{
	ntfs_inode *ni = NULL;
	u8 *ad = NULL;
	s64 size = 0;
	int err;

	err = ntfs_sysfile_get(vol, SYSFILE_ATTRDEF, &ni);
	if (err) {
		ni = NULL;
		goto err;
	}
	lck_spin_lock(&ni->size_lock);
	size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	if (size <= 0 || size > NTFS_MAX_ATTRDEF_SIZE) {
		err = EINVAL;
		goto err;
	}
	ad = (u8 *)OSMalloc((u32)size, ntfs_malloc_tag);
	if (!ad) {
		err = ENOMEM;
		goto err;
	}
	err = ntfs_sysfile_read(ni, ad, size);
	if (err)
		goto err;
	ntfs_sysfile_put(ni);
	vol->attrdef = (ATTR_DEF *)ad;
	vol->attrdef_size = (s32)size;
	return 0;
err:
	if (ad)
		OSFree(ad, (u32)size, ntfs_malloc_tag);
	if (ni)
		ntfs_sysfile_put(ni);
	ntfs_error(vol->mp, "Failed to initialize attribute definitions table.");
	return err;
}

// Attaches $Volume and copies out its flags, version, name and GUID. The volume information is
// required; a missing name becomes an empty string and a missing GUID just leaves the HasGUID bit
// clear. It has to run before anything that tests vol_flags or major_ver.
int ntfs_volume_load(ntfs_volume *vol)
{
	mount_t mp = vol->mp;
	ntfs_inode *ni;
	vnode_t vn;
	MFT_RECORD *m;
	ntfs_attr_search_ctx *ctx = NULL;
	ATTR_RECORD *a;
	int err;

	err = ntfs_inode_attach(vol, SYSFILE_VOLUME, &vol->vol_ni, vol->root_ni->vn);
	if (err) {
		ntfs_error(mp, "Failed to load $Volume.");
		return err;
	}
	ni = vol->vol_ni;
	vn = ni->vn;
	err = vnode_getwithref(vn);
	if (err) {
		ntfs_error(mp, "Failed to get vnode for $Volume.");
		return err;
	}
	err = ntfs_mft_record_map(ni, &m);
	if (err) {
		ntfs_error(mp, "Failed to map mft record for $Volume.");
		goto put;
	}
	ctx = ntfs_attr_search_ctx_get(ni, m);
	if (!ctx) {
		ntfs_error(mp, "Failed to get attribute search context for $Volume.");
		err = ENOMEM;
		goto unm;
	}
	err = ntfs_attr_lookup(AT_VOLUME_INFORMATION, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	if (err) {
		ntfs_error(mp, "Failed to lookup volume information attribute in $Volume.");
		goto err;
	}
	a = ctx->a;
	if (a->non_resident || a->flags || !ntfs_resident_value_is_inside(ctx->m, a) ||
			le32_to_cpu(a->value_length) < sizeof(VOLUME_INFORMATION)) {
		ntfs_error(mp, "Volume information attribute in $Volume is corrupt.  Run chkdsk.");
		err = EIO;
		goto err;
	}
	{
		const VOLUME_INFORMATION *vi = (const VOLUME_INFORMATION *)((const u8 *)a +
				le16_to_cpu(a->value_offset));
		// The copy in memory that ntfs_volume_flags_write compares with and updates.
		vol->vol_flags = le16_to_cpu(vi->flags);
		vol->major_ver = vi->major_ver;
		vol->minor_ver = vi->minor_ver;
	}
	ntfs_attr_search_ctx_reinit(ctx);
	err = ntfs_attr_lookup(AT_VOLUME_NAME, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	if (err && err != ENOENT) {
		ntfs_error(mp, "Failed to lookup volume name attribute in $Volume.");
		goto err;
	}
	a = ctx->a;
	// After ENOENT a does not point to a name, so the order of the two tests matters. Missing and
	// empty names both end as a one-byte allocation, and vol_name is not NULL after success.
	if (err == ENOENT || (!a->non_resident && !a->value_length)) {
		vol->vol_name = (char *)OSMalloc(1, ntfs_malloc_tag);
		if (!vol->vol_name) {
			ntfs_error(mp, "Failed to allocate memory for volume name.");
			err = ENOMEM;
			goto err;
		}
		vol->vol_name[0] = '\0';
		vol->vol_name_size = 1;
	} else {
		u8 *name = NULL;
		size_t name_size = 0;
		int len;

		if (a->non_resident || a->flags || !ntfs_resident_value_is_inside(ctx->m, a)) {
			ntfs_error(mp, "Volume name attribute in $Volume is corrupt.  Run chkdsk.");
			err = EIO;
			goto err;
		}
		// Names are made of 16-bit units, so an odd last byte is dropped: a value of 11 bytes is
		// read as 10.
		len = ntfs_to_utf8(vol, (const ntfschar *)((const u8 *)a +
				le16_to_cpu(a->value_offset)),
				le32_to_cpu(a->value_length) & ~1u, &name, &name_size);
		// A negative result is an error number with its sign turned. Otherwise name is a buffer
		// the volume keeps, and name_size the size to free it with.
		if (len < 0) {
			ntfs_error(mp, "Failed to convert volume name to decomposed UTF-8 (error %d).",
					-len);
			err = -len;
			goto err;
		}
		vol->vol_name = (char *)name;
		vol->vol_name_size = (u32)name_size;
	}
	ntfs_attr_search_ctx_reinit(ctx);
	// The volume GUID: only a whole resident value counts.
	if (!ntfs_attr_lookup(AT_OBJECT_ID, AT_UNNAMED, 0, 0, NULL, 0, ctx)) {
		a = ctx->a;
		if (!a->non_resident && ntfs_resident_value_is_inside(ctx->m, a) &&
				le32_to_cpu(a->value_length) >= 16) {
			// The first three fields of a GUID are little-endian on disk, while the uuid wants
			// them big-endian. 33 22 11 00 55 44 77 66 becomes 00 11 22 33 44 55 66 77; the last
			// eight bytes keep their order.
			const u8 *g = (const u8 *)a + le16_to_cpu(a->value_offset);

			vol->uuid[0] = g[3];
			vol->uuid[1] = g[2];
			vol->uuid[2] = g[1];
			vol->uuid[3] = g[0];
			vol->uuid[4] = g[5];
			vol->uuid[5] = g[4];
			vol->uuid[6] = g[7];
			vol->uuid[7] = g[6];
			memcpy(vol->uuid + 8, g + 8, 8);
			NVolSetHasGUID(vol);
		}
	}
	// err may still be ENOENT from a volume without a name, which is no failure.
	err = 0;
err:
	ntfs_attr_search_ctx_put(ctx);
unm:
	ntfs_mft_record_unmap(ni);
put:
	vnode_put(vn);
	if (err == 0 && !vol->vol_name)
		err = EIO;
	return err;
}

// The policy of the system-file checks: a read-only mount warns, marks the volume as having
// errors (unless told not to) and goes on (0); a read-write mount fails with err.
static int ntfs_system_file_policy(ntfs_volume *vol, const char *first, const char *second,
		int err, bool set_errors = true)
{
	if (NVolReadOnly(vol)) {
		ntfs_warning(vol->mp, "%s.  Will not be able to remount read-write%s", first,
				second);
		if (set_errors)
			NVolSetErrors(vol);
		return 0;
	}
	ntfs_error(vol->mp, "%s%s", first, second);
	return err;
}

// Loads and checks the system files in an order the steps depend on. The root comes first, as
// parent of the others; upcase table and $Volume come before the code that uses names, flags or
// the version. A read-write mount writes only after the checks down to hibernation have passed. On
// an error the files already attached stay in the volume record, and ntfs_unmount detaches them.
int ntfs_system_inodes_get(ntfs_volume *vol)
{
	mount_t mp = vol->mp;
	ntfs_inode *root_ni;
	int err, is_hibernated;

	err = ntfs_inode_attach(vol, SYSFILE_ROOT, &vol->root_ni, NULL);
	if (err) {
		ntfs_error(mp, "Failed to load root directory.");
		return err;
	}
	root_ni = vol->root_ni;
	// $MFT's vnode was made before there was a root to name as its parent, so the link is filled
	// in now.
	if (!vnode_getwithref(vol->mft_ni->vn)) {
		vnode_update_identity(vol->mft_ni->vn, root_ni->vn, NULL, 0, 0, VNODE_UPDATE_PARENT);
		vnode_put(vol->mft_ni->vn);
	}
	// The count for that parent link; ntfs_unmount_root_link_drop gives it back.
	OSIncrementAtomic(&root_ni->nr_refs);
	// $MFTMirr.
	err = ntfs_mft_mirror_load(vol);
	if (!err)
		err = ntfs_mft_mirror_check(vol);
	// Whatever the loader or the check returned, the policy gets EIO. A NULL mftmirr_ni means it
	// was the load that failed.
	if (err) {
		err = ntfs_system_file_policy(vol, vol->mftmirr_ni ? "$MFTMirr does not match $MFT" :
				"Failed to load $MFTMirr", ".  Run ntfsfix and/or chkdsk.", EIO);
		if (err)
			return err;
	}
	// $MFT/$BITMAP.
	err = ntfs_attr_inode_attach(vol->mft_ni, AT_BITMAP, NULL, 0, &vol->mftbmp_ni);
	if (err) {
		ntfs_error(mp, "Failed to load $MFT/$BITMAP attribute.");
		return err;
	}
	NInoSetSparseDisabled(vol->mftbmp_ni);
	err = ntfs_attr_map_runlist(vol->mftbmp_ni);
	if (err) {
		ntfs_error(mp, "Failed to map runlist of $MFT/$BITMAP attribute.");
		return err;
	}
	// Has to precede the loaders that compare names, such as ntfs_secure_load, which passes
	// vol->upcase on.
	err = ntfs_upcase_load(vol);
	if (err)
		return err;
	err = ntfs_attrdef_load(vol);
	if (err)
		return err;
	// $Bitmap.
	err = ntfs_inode_attach(vol, SYSFILE_BITMAP, &vol->lcnbmp_ni, root_ni->vn);
	if (err) {
		ntfs_error(mp, "Failed to load $Bitmap.");
		return err;
	}
	NInoSetSparseDisabled(vol->lcnbmp_ni);
	{
		// One bit for each cluster, rounded up to whole bytes: 1000 clusters need 125 bytes and
		// 1001 need 126. A longer $Bitmap is accepted.
		s64 size, need = (vol->nr_clusters + 7) >> 3;

		lck_spin_lock(&vol->lcnbmp_ni->size_lock);
		size = vol->lcnbmp_ni->data_size;
		lck_spin_unlock(&vol->lcnbmp_ni->size_lock);
		if (size < need) {
			ntfs_error(mp, "$Bitmap (%lld) is shorter than required length of volume "
					"(%lld) as specified in the boot sector.  Run chkdsk.",
					(long long)size, (long long)need);
			return EIO;
		}
	}
	err = ntfs_attr_map_runlist(vol->lcnbmp_ni);
	if (err) {
		ntfs_error(mp, "Failed to map runlist of $Bitmap/$DATA attribute.");
		return err;
	}
	err = ntfs_volume_load(vol);
	if (err)
		return err;
	printf("NTFS volume name %s, version %u.%u.\n", vol->vol_name, (unsigned)vol->major_ver,
			(unsigned)vol->minor_ver);
	if (vol->vol_flags & VOLUME_IS_DIRTY) {
		ntfs_warning(mp, "NTFS volume is dirty.  You should unmount it and run chkdsk.");
		// Keeps the dirty bit on disk: ntfs_unmount and ntfs_remount clear it only when the volume
		// has no errors noted.
		NVolSetErrors(vol);
	}
	if (vol->vol_flags & VOLUME_FLAGS_UNSUPPORTED) {
		ntfs_warning(mp, "Unsupported volume flags 0x%x encountered.",
				(unsigned)vol->vol_flags);
		// The last argument keeps this from counting as an error of the volume: the flags are
		// merely not supported.
		err = ntfs_system_file_policy(vol, "Volume has unsupported flags set",
				".  To fix this problem boot into Windows, run chkdsk c: /f /v /x from "
				"the command prompt (replace c: with the drive letter of this volume), "
				"then reboot into Mac OS X and mount the volume again.", EINVAL,
				false);
		if (err)
			return err;
	}
	// $LogFile.
	err = ntfs_inode_attach(vol, SYSFILE_LOGFILE, &vol->logfile_ni, root_ni->vn);
	if (!err) {
		RESTART_PAGE_HEADER *rp = NULL;

		NInoSetSparseDisabled(vol->logfile_ni);
		err = ntfs_logfile_check(vol->logfile_ni, &rp);
		// This value only leads into the policy below, where a read-write mount fails with EROFS
		// whatever went wrong with the log.
		if (!err && !ntfs_logfile_is_clean(vol->logfile_ni, rp))
			err = EINVAL;
		// rp is a buffer allocated by ntfs_logfile_check, and its own header gives the size to
		// free.
		if (rp)
			OSFree(rp, le32_to_cpu(rp->system_page_size), ntfs_malloc_tag);
	}
	if (err) {
		err = ntfs_system_file_policy(vol, vol->logfile_ni ? "$LogFile is not clean" :
				"Failed to load $LogFile", ".  Mount in Windows.", EROFS);
		if (err)
			return err;
	}
	// Hibernation.
	is_hibernated = 0;
	// Has to come before the first write below: a hibernated Windows still holds the volume's
	// state in memory.
	err = ntfs_windows_hibernation_status_check(vol, &is_hibernated);
	if (err) {
		err = ntfs_system_file_policy(vol, "Failed to determine if Windows is hibernated",
				".  Run chkdsk.", EROFS);
		if (err)
			return err;
	} else if (is_hibernated) {
		// Windows would carry on from its remembered state after resuming and damage a volume
		// changed in the meantime, so only a read-only mount goes on.
		err = ntfs_system_file_policy(vol, "Windows is hibernated", ".  Run chkdsk.", EROFS);
		if (err)
			return err;
	}
	// The first writes of the mount. Standing behind the checks above, they leave a volume refused
	// by those checks as it was found.
	if (!NVolReadOnly(vol)) {
		err = ntfs_volume_flags_set(vol, VOLUME_IS_DIRTY);
		// On disk before anything else changes: a volume left behind by a crash must say
		// that it was in use.
		if (!err)
			err = ntfs_mft_record_sync(vol->vol_ni);
		if (err) {
			ntfs_error(mp, "%s%s", "Failed to set dirty bit in volume information flags",
					".  Run chkdsk.");
			return EIO;
		}
		// Emptied only once the dirty bit is on disk. Old log records must not be replayed over
		// changes made during this mount.
		err = ntfs_logfile_empty(vol->logfile_ni);
		if (err) {
			ntfs_error(mp, "%s%s", "Failed to empty journal $LogFile",
					".  Mount in Windows.");
			return EIO;
		}
	}
	// $Secure and $Extend belong to version 3 and later. Older volumes keep security descriptors
	// in an attribute of each file.
	if (vol->major_ver < 3) {
		NVolSetUseSDAttr(vol);
		return 0;
	}
	err = ntfs_secure_load(vol);
	if (err)
		return err;
	// Parent directory of the three files loaded below, which are looked up in it by name.
	err = ntfs_inode_attach(vol, SYSFILE_EXTEND, &vol->extend_ni, root_ni->vn);
	if (err) {
		ntfs_error(mp, "Failed to load $Extend directory.");
		return err;
	}
	err = ntfs_objid_load(vol);
	if (err) {
		err = ntfs_system_file_policy(vol, "Failed to load $ObjId", ".  Run chkdsk.", EIO);
		if (err)
			return err;
	}
	err = ntfs_quota_load(vol);
	if (err) {
		err = ntfs_system_file_policy(vol, "Failed to load $Quota", ".  Run chkdsk.", EIO);
		if (err)
			return err;
	}
	if (!NVolReadOnly(vol)) {
		err = ntfs_quotas_mark_out_of_date(vol);
		if (err) {
			ntfs_error(mp, "%s%s", "Failed to mark quotas out of date", ".  Run chkdsk.");
			return EIO;
		}
	}
	err = ntfs_usnjrnl_load(vol);
	if (err) {
		err = ntfs_system_file_policy(vol, "Failed to load $UsnJrnl", ".  Run chkdsk.", EIO);
		if (err)
			return err;
	}
	if (!NVolReadOnly(vol)) {
		// The load above has either attached both journal streams or set the bit that makes this
		// do nothing; on a read-write mount any other outcome has already returned.
		err = ntfs_usnjrnl_stamp(vol);
		if (err) {
			ntfs_error(mp, "%s%s", "Failed to stamp transaction log ($UsnJrnl)",
					".  Run chkdsk.");
			return EIO;
		}
	}
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Volume-level operations: the root vnode, vnodes by number, syncing the volume, the volume
// attributes and name, the volume flags in $Volume, and the free counts of clusters and MFT
// records with the statfs record filled from them.

#include "ntfs_hash.h"

// Returns the root vnode with an iocount, which the caller has to give back with vnode_put. On
// failure *vpp is NULL.
int ntfs_root(mount_t mp, vnode_t *vpp, vfs_context_t context __unused)
{
	ntfs_volume *vol = NTFS_MP(mp);
	int err;

	if (!vol || !vol->root_ni || !vol->root_ni->vn)
		panic("%s(): Mount and/or root inode and/or vnode is not loaded.\n", __FUNCTION__);
	err = vnode_get(vol->root_ni->vn);
	if (err) {
		ntfs_error(mp, "Cannot return root vnode because vnode_get() failed (error %d).",
				err);
		*vpp = NULL;
		return err;
	}
	*vpp = vol->root_ni->vn;
	return 0;
}

// Finds a vnode by file number. 2 stands for the root; the other numbers below
// SYSFILE_RESERVED_COUNT, apart from the root's own, give ENOENT, which keeps the system files out
// of reach. The vnode comes back with an iocount for the caller to drop.
int ntfs_vget(mount_t mp, u64 ino, vnode_t *vpp, vfs_context_t context __unused)
{
	ntfs_volume *vol = NTFS_MP(mp);
	ntfs_inode *ni;
	int err;

	*vpp = NULL;
	if (ino == 2) {
		// The kernel's number of the root.
		if (vol->root_ni && vol->root_ni->vn && !vnode_get(vol->root_ni->vn)) {
			*vpp = vol->root_ni->vn;
			return 0;
		}
		// Reached when the loaded root could not be taken directly; the inode cache is then asked
		// for its record number.
		ino = SYSFILE_ROOT;
	}
	// Record 5 is the root itself, which the inode cache hands out like any other inode.
	if (ino < SYSFILE_RESERVED_COUNT && ino != SYSFILE_ROOT)
		return ENOENT;
	err = ntfs_inode_get(vol, ino, false, LCK_RW_TYPE_SHARED, &ni, NULL, NULL);
	if (err) {
		if (err != ENOENT)
			ntfs_error(mp, "Failed to get mft_no 0x%llx (error %d).",
					(unsigned long long)ino, err);
		return err;
	}
	// Only the lock goes; the iocount taken by ntfs_inode_get passes to the caller.
	lck_rw_unlock_shared(&ni->lock);
	*vpp = ni->vn;
	return 0;
}

// The arguments of the sync callback.
struct ntfs_sync_args {
	int sync_flags;
	int err;
};

// Keeps err as the first error: the first one, or one after an ENOTSUP.
static void ntfs_sync_keep_error(ntfs_sync_args *args, int err)
{
	// ENOENT is passed over. ENOTSUP gives way to a later error: ENOTSUP followed by EIO ends as
	// EIO, while EIO followed by ENOSPC stays EIO.
	if (err && err != ENOENT && (!args->err || args->err == ENOTSUP))
		args->err = err;
}

// Syncs one vnode of the mount without its MFT record. $MFT and $MFTMirr are left out because
// ntfs_sync handles them after all the others. VNODE_RETURNED tells vnode_iterate to drop its
// iocount and go on.
static int ntfs_sync_callback(vnode_t vn, void *arg)
{
	ntfs_sync_args *args = (ntfs_sync_args *)arg;
	ntfs_inode *ni = NTFS_I(vn);

	if (ni && ni != ni->vol->mft_ni && ni != ni->vol->mftmirr_ni)
		ntfs_sync_keep_error(args, ntfs_inode_sync(ni, args->sync_flags, true));
	return VNODE_RETURNED;
}

// Syncs $MFT or $MFTMirr, noting an error in args instead of returning it, so that the remaining
// steps of ntfs_sync still run. A NULL inode is allowed: a volume can lack the mirror.
static void ntfs_sync_helper(ntfs_inode *ni, ntfs_sync_args *args, bool skip_mft_record_sync)
{
	ntfs_volume *vol;
	const char *which;
	int err;

	if (!ni)
		return;
	vol = ni->vol;
	which = ni == vol->mftmirr_ni ? "Mirr" : "";
	err = vnode_getwithref(ni->vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for $MFT%s (error %d).", which, err);
		ntfs_sync_keep_error(args, err);
		return;
	}
	err = ntfs_inode_sync(ni, args->sync_flags, skip_mft_record_sync);
	vnode_put(ni->vn);
	if (err && err != ENOENT) {
		ntfs_error(vol->mp, "Failed to sync $MFT%s (error %d).", which, err);
		ntfs_sync_keep_error(args, err);
	}
}

// Writes the files first, because that changes their MFT records, and $MFT and its mirror
// afterwards. A read-only volume has nothing to write and gives 0. All steps run even after an
// error, and the error noted by ntfs_sync_keep_error is returned. Only MNT_WAIT makes the writes
// synchronous.
int ntfs_sync(mount_t mp, int waitfor, vfs_context_t context __unused)
{
	ntfs_volume *vol = NTFS_MP(mp);
	ntfs_sync_args args;

	if (NVolReadOnly(vol))
		return 0;
	args.sync_flags = waitfor == MNT_WAIT ? IO_SYNC : 0;
	args.err = 0;
	(void)vnode_iterate(mp, 0, ntfs_sync_callback, &args);
	// The first pass writes the contents of both files, which are the records of the others. The
	// second also syncs their own MFT records, which the first may have changed.
	ntfs_sync_helper(vol->mftmirr_ni, &args, true);
	ntfs_sync_helper(vol->mft_ni, &args, true);
	ntfs_sync_helper(vol->mftmirr_ni, &args, false);
	ntfs_sync_helper(vol->mft_ni, &args, false);
	if (args.err)
		ntfs_error(mp, "Failed to sync volume (error %d).", args.err);
	return args.err;
}

// Answers from counts kept in the volume record and times kept in the root inode. Plain values are
// filled in whether asked for or not; the bulky ones, the backup time, the name and the uuid only
// on request. Reading the backup time is the one step that can fail.
int ntfs_getattr(mount_t mp, struct vfs_attr *fsa, vfs_context_t context __unused)
{
	ntfs_volume *vol = NTFS_MP(mp);
	struct vfsstatfs *sfs = vfs_statfs(mp);
	ntfs_inode *ni = vol->root_ni;
	s64 nr_clusters, nr_free_clusters, nr_mft_records, nr_free_mft_records;
	u64 used, free_files;

	// The counts are copied while both locks are held, so they belong to the same moment; the
	// arithmetic below works on the copies.
	lck_rw_lock_shared(&vol->mftbmp_lock);
	lck_rw_lock_shared(&vol->lcnbmp_lock);
	nr_clusters = vol->nr_clusters;
	nr_free_clusters = vol->nr_free_clusters;
	lck_rw_unlock_shared(&vol->lcnbmp_lock);
	nr_mft_records = vol->nr_mft_records;
	nr_free_mft_records = vol->nr_free_mft_records;
	lck_rw_unlock_shared(&vol->mftbmp_lock);
	used = (u64)(nr_mft_records - nr_free_mft_records);
	VFSATTR_RETURN(fsa, f_objcount, used);
	// Files and directories are not counted apart, so a quarter is reported as directories: 1000
	// used records give 750 files and 250 directories, which still add up to f_objcount.
	VFSATTR_RETURN(fsa, f_filecount, used - used / 4);
	VFSATTR_RETURN(fsa, f_dircount, used / 4);
	VFSATTR_RETURN(fsa, f_maxobjcount, (u64)1 << 32);
	VFSATTR_RETURN(fsa, f_bsize, vol->cluster_size);
	VFSATTR_RETURN(fsa, f_iosize, (size_t)ubc_upl_maxbufsize());
	VFSATTR_RETURN(fsa, f_blocks, (u64)nr_clusters);
	VFSATTR_RETURN(fsa, f_bfree, (u64)nr_free_clusters);
	VFSATTR_RETURN(fsa, f_bavail, (u64)nr_free_clusters);
	VFSATTR_RETURN(fsa, f_bused, (u64)(nr_clusters - nr_free_clusters));
	// Free clusters can become MFT records as well. 100 free records and 10 free clusters of 4096
	// bytes give 100 + (40960 >> 10) = 140 with 1024-byte records.
	free_files = (u64)nr_free_mft_records + (((u64)nr_free_clusters << vol->cluster_size_shift)
			>> vol->mft_record_size_shift);
	// Capped so that used and free files together stay within the 2^32 reported as f_maxobjcount.
	if (free_files > ((u64)1 << 32) - used)
		free_files = ((u64)1 << 32) - used;
	VFSATTR_RETURN(fsa, f_ffree, free_files);
	VFSATTR_RETURN(fsa, f_files, used + free_files);
	VFSATTR_RETURN(fsa, f_fsid, sfs->f_fsid);
	VFSATTR_RETURN(fsa, f_owner, sfs->f_owner);
	if (VFSATTR_IS_ACTIVE(fsa, f_capabilities)) {
		vol_capabilities_attr_t *ca = &fsa->f_capabilities;

		// Only the case-sensitivity bit depends on how the volume was mounted; the others are
		// fixed.
		ca->capabilities[VOL_CAPABILITIES_FORMAT] = 0x2ECF |
				(NVolCaseSensitive(vol) ? VOL_CAP_FMT_CASE_SENSITIVE : 0);
		ca->capabilities[VOL_CAPABILITIES_INTERFACES] = 0x6382;
		ca->capabilities[VOL_CAPABILITIES_RESERVED1] = 0;
		ca->capabilities[VOL_CAPABILITIES_RESERVED2] = 0;
		// The valid masks tell which capability bits carry an answer: a bit set here but clear
		// above means the capability is known to be absent.
		ca->valid[VOL_CAPABILITIES_FORMAT] = 0x7FFF;
		ca->valid[VOL_CAPABILITIES_INTERFACES] = 0x7FFF;
		ca->valid[VOL_CAPABILITIES_RESERVED1] = 0;
		ca->valid[VOL_CAPABILITIES_RESERVED2] = 0;
		VFSATTR_SET_SUPPORTED(fsa, f_capabilities);
	}
	if (VFSATTR_IS_ACTIVE(fsa, f_attributes)) {
		vol_attributes_attr_t *aa = &fsa->f_attributes;

		aa->validattr.commonattr = 0x627FFFF;
		aa->validattr.volattr = 0x4003FFFF;
		aa->validattr.dirattr = 0x4;
		aa->validattr.fileattr = 0x363F;
		aa->validattr.forkattr = 0;
		aa->nativeattr.commonattr = 0x7FFFFFF;
		aa->nativeattr.volattr = 0x4003F9FF;
		aa->nativeattr.dirattr = 0x4;
		aa->nativeattr.fileattr = 0x3639;
		aa->nativeattr.forkattr = 0;
		VFSATTR_SET_SUPPORTED(fsa, f_attributes);
	}
	lck_rw_lock_shared(&ni->lock);
	// The root directory's times stand in for those of the volume.
	VFSATTR_RETURN(fsa, f_create_time, ni->creation_time);
	VFSATTR_RETURN(fsa, f_modify_time, ni->last_mft_change_time);
	VFSATTR_RETURN(fsa, f_access_time, ni->last_access_time);
	// The backup time may have to be read from disk under the exclusive lock, so a call that does
	// not ask for it ends its use of the inode here.
	if (!VFSATTR_IS_ACTIVE(fsa, f_backup_time))
		lck_rw_unlock_shared(&ni->lock);
	else {
		if (!NInoValidBackupTime(ni)) {
			int err;

			// A failed upgrade has already dropped the shared lock, so the exclusive one is taken
			// afresh. Another thread may have read the time in between, hence the second look at
			// the bit before reading.
			if (!lck_rw_lock_shared_to_exclusive(&ni->lock))
				lck_rw_lock_exclusive(&ni->lock);
			err = NInoValidBackupTime(ni) ? 0 : ntfs_inode_afpinfo_read(ni);
			if (err) {
				ntfs_error(mp, "Failed to obtain AfpInfo for mft_no 0x%llx (error %d).",
						(unsigned long long)ni->mft_no, err);
				lck_rw_unlock_exclusive(&ni->lock);
				return err;
			}
			if (!NInoValidBackupTime(ni))
				panic("%s(): !NInoValidBackupTime(base_ni)\n", __FUNCTION__);
			VFSATTR_RETURN(fsa, f_backup_time, ni->backup_time);
			lck_rw_unlock_exclusive(&ni->lock);
		} else {
			VFSATTR_RETURN(fsa, f_backup_time, ni->backup_time);
			lck_rw_unlock_shared(&ni->lock);
		}
	}
	// Version 3.1 is returned as 0x0301.
	VFSATTR_RETURN(fsa, f_fssubtype, (u32)vol->major_ver << 8 | vol->minor_ver);
	if (VFSATTR_IS_ACTIVE(fsa, f_vol_name) && fsa->f_vol_name) {
		kern_strlcpy(fsa->f_vol_name, vol->vol_name ? vol->vol_name : "", 1023);
		VFSATTR_SET_SUPPORTED(fsa, f_vol_name);
	}
	VFSATTR_RETURN(fsa, f_signature, 0x4E54);
	VFSATTR_RETURN(fsa, f_carbon_fsid, 0);
	// Without a GUID on the volume the attribute stays unmarked, which tells the caller it was not
	// supplied.
	if (VFSATTR_IS_ACTIVE(fsa, f_uuid) && NVolHasGUID(vol)) {
		memcpy(fsa->f_uuid, vol->uuid, 16);
		VFSATTR_SET_SUPPORTED(fsa, f_uuid);
	}
	return 0;
}

// Only the superuser or the owner of the mount may change anything, and the name is the only
// attribute looked at. A request without a name gives 0 and marks nothing as supported.
int ntfs_setattr(mount_t mp, struct vfs_attr *fsa, vfs_context_t context)
{
	ntfs_volume *vol = NTFS_MP(mp);
	kauth_cred_t cred = vfs_context_ucred(context);
	int err;

	if (!kauth_cred_issuser(cred) && kauth_cred_getuid(cred) != vfs_statfs(mp)->f_owner)
		return EACCES;
	if (!VFSATTR_IS_ACTIVE(fsa, f_vol_name))
		return 0;
	if (!fsa->f_vol_name)
		panic("%s(): !fsa->f_vol_name\n", __FUNCTION__);
	err = ntfs_volume_rename(vol, fsa->f_vol_name);
	if (err) {
		ntfs_error(mp, "Failed to set the name of the volume to %s (error %d).",
				fsa->f_vol_name, err);
		return err;
	}
	VFSATTR_SET_SUPPORTED(fsa, f_vol_name);
	return 0;
}

int ntfs_volume_rename(ntfs_volume *vol, const char *name)
{
	size_t n = strlen(name) + 1;

	// vol_name_size counts the terminator, and so does n. Giving the volume the name it already
	// has succeeds without touching the disk.
	if (n == vol->vol_name_size && !memcmp(name, vol->vol_name, n))
		return 0;
	// Changing $VOLUME_NAME needs resident attribute insertion, resizing and deletion, which
	// this build does not have yet: refuse rather than pretend.
	ntfs_error(vol->mp, "Renaming the volume is not supported yet.  %s", ntfs_please_email);
	return ENOTSUP;
}

// Puts flags into the volume information value and into vol->vol_flags, so that the two stay
// equal, and marks the MFT record dirty. Nothing reaches the disk here: a caller that needs it
// there has to follow with ntfs_mft_record_sync or ntfs_sync. On an error both copies keep their
// old value.
int ntfs_volume_flags_write(ntfs_volume *vol, u16 flags)
{
	ntfs_inode *ni = vol->vol_ni;
	MFT_RECORD *m;
	ntfs_attr_search_ctx *ctx;
	ATTR_RECORD *a;
	int err;

	if (flags == vol->vol_flags)
		return 0;
	if (!ni)
		panic("%s(): Volume inode is not loaded.\n", __FUNCTION__);
	err = ntfs_mft_record_map(ni, &m);
	if (err)
		goto err;
	ctx = ntfs_attr_search_ctx_get(ni, m);
	if (!ctx) {
		err = ENOMEM;
		goto unm;
	}
	err = ntfs_attr_lookup(AT_VOLUME_INFORMATION, AT_UNNAMED, 0, 0, NULL, 0, ctx);
	if (err)
		goto put;
	a = ctx->a;
	if (a->non_resident || !ntfs_resident_value_is_inside(ctx->m, a) ||
			le32_to_cpu(a->value_length) < sizeof(VOLUME_INFORMATION)) {
		err = EIO;
		goto put;
	}
	((VOLUME_INFORMATION *)((u8 *)a + le16_to_cpu(a->value_offset)))->flags =
			cpu_to_le16(flags);
	vol->vol_flags = flags;
	// The context's inode is marked, not ni, since it is the one whose record holds the attribute
	// found.
	NInoSetMrecNeedsDirtying(ctx->ni);
put:
	ntfs_attr_search_ctx_put(ctx);
unm:
	ntfs_mft_record_unmap(ni);
	if (!err)
		return 0;
err:
	ntfs_error(vol->mp, "Failed with error code %d.", err);
	return err;
}

// Adds flags to those already set. Bits outside VOLUME_FLAGS_MASK are dropped from the request, so
// a caller cannot set them.
int ntfs_volume_flags_set(ntfs_volume *vol, u16 flags)
{
	return ntfs_volume_flags_write(vol, vol->vol_flags | (flags & VOLUME_FLAGS_MASK));
}

// The same mask applies, so bits outside it stay on the volume even if a caller asks for them to
// be cleared.
int ntfs_volume_flags_clear(ntfs_volume *vol, u16 flags)
{
	return ntfs_volume_flags_write(vol, vol->vol_flags & ~(flags & VOLUME_FLAGS_MASK));
}

// Counts the set bits of a bitmap file in whole pages: for nr_bits 40000, end is 5000 and two
// pages, 65536 bits, are counted. Takes its own iocount and inode lock; the two callers hold the
// bitmap's volume lock around it. *res stays 0 unless the whole count succeeds.
int ntfs_get_nr_set_bits(vnode_t vn, s64 nr_bits, s64 *res)
{
	ntfs_inode *ni = NTFS_I(vn);
	s64 ofs, end, count = 0;
	int err;

	*res = 0;
	err = vnode_getwithref(vn);
	if (err)
		return err;
	lck_rw_lock_shared(&ni->lock);
	end = (nr_bits + 7) >> 3;
	for (ofs = 0; ofs < end; ofs += NTFS_BOOT_PAGE_SIZE) {
		upl_t upl;
		upl_page_info_t *pl;
		u8 *kaddr;
		const u64 *w;
		u32 i;

		err = ntfs_page_map(ni, ofs, &upl, &pl, &kaddr, false);
		if (err == EIO) {
			// A page that cannot be read counts as in use.
			count += NTFS_BOOT_PAGE_SIZE * 8;
			err = 0;
			continue;
		}
		if (err)
			break;
		// Whole pages are counted (the bits past nr_bits are the caller's business), 64
		// bits at a time; empty and full words, most of a bitmap, cost one compare.
		w = (const u64 *)kaddr;
		for (i = 0; i < NTFS_BOOT_PAGE_SIZE / 8; i++) {
			u64 v = w[i];

			if (!v)
				continue;
			if (v == ~(u64)0) {
				count += 64;
				continue;
			}
			count += ntfs_popcount32((u32)v) + ntfs_popcount32((u32)(v >> 32));
		}
		ntfs_page_unmap(ni, upl, pl, false);
	}
	lck_rw_unlock_shared(&ni->lock);
	vnode_put(vn);
	if (!err)
		*res = count;
	return err;
}

// Fills vol->nr_free_clusters by counting $Bitmap. The lock is held exclusively throughout, so no
// cluster changes hands between the count and the store.
int ntfs_set_nr_free_clusters(ntfs_volume *vol)
{
	s64 set, nr_free;
	int err;

	lck_rw_lock_exclusive(&vol->lcnbmp_lock);
	err = ntfs_get_nr_set_bits(vol->lcnbmp_ni->vn, vol->nr_clusters, &set);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for $Bitmap.");
		lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
		return err;
	}
	nr_free = vol->nr_clusters - set;
	// The bits of the last 64-bit word past the volume's end are set on disk and were counted.
	if (vol->nr_clusters & 63)
		nr_free += 64 - (vol->nr_clusters & 63);
	// 1000 clusters fill 1000 & 63 = 40 bits of the last word, so 24 bits are added back: with 600
	// set bits counted, 1000 - 600 + 24 = 424 are free. Unreadable pages count as fully used and
	// can push the sum below zero, which becomes 0.
	vol->nr_free_clusters = nr_free < 0 ? 0 : nr_free;
	lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
	return 0;
}

// The total comes from $MFT's data size, but the bitmap is counted only over the pages for the
// initialized records. Records behind those have never been written and are taken as free.
int ntfs_set_nr_mft_records(ntfs_volume *vol)
{
	ntfs_inode *mft_ni = vol->mft_ni;
	s64 data_size, init_size, set, nr_free;
	int err;

	lck_rw_lock_exclusive(&vol->mftbmp_lock);
	lck_spin_lock(&mft_ni->size_lock);
	data_size = mft_ni->data_size;
	init_size = mft_ni->initialized_size;
	lck_spin_unlock(&mft_ni->size_lock);
	vol->nr_mft_records = data_size >> vol->mft_record_size_shift;
	err = ntfs_get_nr_set_bits(vol->mftbmp_ni->vn, init_size >> vol->mft_record_size_shift,
			&set);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for $MFT/$BITMAP.");
		lck_rw_unlock_exclusive(&vol->mftbmp_lock);
		return err;
	}
	nr_free = vol->nr_mft_records - set;
	// Pages counted as fully used after a read error can make set larger than the number of
	// records, so a negative result becomes 0.
	vol->nr_free_mft_records = nr_free < 0 ? 0 : nr_free;
	lck_rw_unlock_exclusive(&vol->mftbmp_lock);
	return 0;
}

// Copies the counts without taking the bitmap locks; ntfs_mount calls it as its last step. f_files
// is the number of records $MFT has now, whereas ntfs_getattr adds the files that free space would
// allow.
void ntfs_statfs(ntfs_volume *vol, struct vfsstatfs *sfs)
{
	sfs->f_bsize = vol->cluster_size;
	sfs->f_iosize = (size_t)ubc_upl_maxbufsize();
	sfs->f_blocks = (u64)vol->nr_clusters;
	sfs->f_bfree = (u64)vol->nr_free_clusters;
	sfs->f_bavail = (u64)vol->nr_free_clusters;
	sfs->f_bused = (u64)(vol->nr_clusters - vol->nr_free_clusters);
	sfs->f_files = (u64)vol->nr_mft_records;
	sfs->f_ffree = (u64)vol->nr_free_mft_records;
	sfs->f_fssubtype = (u32)vol->major_ver << 8 | vol->minor_ver;
}

// ---------------------------------------------------------------------------------------------
// Mount, remount and unmount, and the release of the volume record.

// The extension's own retain, held by every volume record and by each mount call while it runs.
static void ntfs_kext_retain(void)
{
	(void)OSKextRetainKextWithLoadTag(KMOD_INFO_NAME.id);
}

// Gives back one retain. A successful first mount passes its retain on to the volume record;
// failed mounts, remounts and the release of the record each end with this call.
static void ntfs_kext_release(void)
{
	(void)OSKextReleaseKextWithLoadTag(KMOD_INFO_NAME.id);
}

// Changes the block size in the three places that have to agree: the device, the mount's I/O
// attributes and the device vnode. If the device refuses, the other two are left alone and ENXIO
// is returned.
int ntfs_blocksize_set(mount_t mp, vnode_t dev_vn, u32 blocksize, vfs_context_t context)
{
	struct vfsioattr ia;
	u32 bs = blocksize;
	int err;

	err = VNOP_IOCTL(dev_vn, DKIOCSETBLOCKSIZE, (caddr_t)&bs, FWRITE, context);
	if (err)
		return ENXIO;
	vfs_ioattr(mp, &ia);
	ia.io_devblocksize = blocksize;
	vfs_setioattr(mp, &ia);
	set_fsblocksize(dev_vn);
	return 0;
}

// Carries out just one change, from read-write to read-only. A different case sensitivity is
// refused with EINVAL and an upgrade to read-write with EROFS. Every way out gives back the retain
// this mount call took; the volume record keeps its own.
int ntfs_remount(mount_t mp, u32 opts)
{
	ntfs_volume *vol = NTFS_MP(mp);
	int err = 0;

	if (!!(opts & NTFS_MOUNT_CASE_SENSITIVE) != NVolCaseSensitive(vol)) {
		ntfs_error(mp, "Cannot change case sensitivity semantics via remount.  You need to "
				"unmount and then mount again with the desired options.");
		err = EINVAL;
		goto out;
	}
	// A read-only mount has not set the dirty bit, emptied $LogFile or stamped the journal, all of
	// which ntfs_system_inodes_get does before a volume is written.
	if (vfs_iswriteupgrade(mp)) {
		ntfs_error(mp, "Remounting read/write is not supported");
		err = EROFS;
		goto out;
	}
	// Data first, then the flag: the dirty bit is cleared only once everything is on disk, and the
	// second sync writes the cleared bit. If that sync fails, the bit is set again, because the
	// volume stays read-write.
	if (!NVolReadOnly(vol) && vfs_isrdonly(mp)) {
		err = ntfs_sync(mp, MNT_WAIT, NULL);
		if (err) {
			ntfs_error(mp, "Failed to sync volume (error %d).  Cannot remount read-only.",
					err);
			goto out;
		}
		if (NVolErrors(vol))
			ntfs_warning(mp, "Volume has errors.  Leaving volume marked dirty.  Run "
					"chkdsk.");
		else {
			if (ntfs_volume_flags_clear(vol, VOLUME_IS_DIRTY))
				ntfs_warning(mp, "Failed to clear dirty bit in volume information "
						"flags.  Run chkdsk.");
			err = ntfs_sync(mp, MNT_WAIT, NULL);
			if (err) {
				ntfs_error(mp, "Failed to sync volume (error %d).  Cannot remount "
						"read-only.", err);
				(void)ntfs_volume_flags_set(vol, VOLUME_IS_DIRTY);
				goto out;
			}
		}
		// Set last, since ntfs_sync does nothing on a volume marked read-only.
		NVolSetReadOnly(vol);
	}
	if (!vfs_isrdonly(mp))
		vfs_setflags(mp, MNT_DONTBROWSE);
out:
	ntfs_kext_release();
	return err;
}

// The option word of the argument record at data: 0 with *opts, or the copy-in error. Reports
// for the mount (fn).
static int ntfs_mount_options_get(const char *fn, mount_t mp, user_addr_t data, u32 *opts)
{
	u8 hdr[2];
	int err;

	*opts = 0;
	err = copyin(data, hdr, sizeof(hdr));
	if (err) {
		__ntfs_error(fn, mp, "Failed to copy mount options header from user space (error %d).",
				err);
		return err;
	}
	// The first byte decides the layout: 0 has no option word, 1 has one, and any other value
	// draws a warning and mounts with no options. With 1, a second byte other than 0 only warns.
	if (hdr[0] == 0)
		return 0;
	if (hdr[0] == 1) {
		if (hdr[1] != 0)
			__ntfs_warning(fn, mp, "Your version of /sbin/mount_kelvra is newer than this driver, "
					"ignoring any new options.");
		// The option word sits at the first 8-byte boundary after the header.
		err = copyin((data + 2 + 7) & ~(user_addr_t)7, opts, sizeof(*opts));
		// For a record at 0x1000 the word is read from 0x1009 & ~7 = 0x1008. If the copy fails,
		// *opts is cleared again in case part of it arrived.
		if (err) {
			__ntfs_error(fn, mp, "Failed to copy NTFS mount options from user space (error %d).",
					err);
			*opts = 0;
		}
		return err;
	}
	__ntfs_warning(fn, mp, "Your version of /sbin/mount_kelvra is not compatible with this driver, "
			"ignoring NTFS specific mount options.");
	return 0;
}

// Handles first mounts and updates. The block size is settled before the size of the device is
// asked, the boot sector parsed before $MFT is built, and $MFT built before any system file. Until
// the volume record is attached to the mount a failure only gives back the retain; after that it
// runs a forced ntfs_unmount. A successful first mount leaves the retain to the volume record.
int ntfs_mount(mount_t mp, vnode_t dev_vn, user_addr_t data, vfs_context_t context)
{
	ntfs_volume *vol = NULL;
	kauth_cred_t cred = NULL;
	struct vfsstatfs *sfs;
	buf_t bp = NULL;
	NTFS_BOOT_SECTOR *bs = NULL;
	u64 nr_blocks = 0;
	u32 opts, blocksize;
	s32 dev;
	int err, err2;

	ntfs_kext_retain();
	if (context && vfs_context_proc(context))
		cred = vfs_context_ucred(context);
	err = ntfs_mount_options_get(__FUNCTION__, mp, data, &opts);
	if (err)
		goto early_fail;
	// A first mount is read-write only when MNT_DONTBROWSE was asked for. This has to come before
	// the volume's ReadOnly bit is derived from vfs_isrdonly below.
	if (!vfs_isupdate(mp) && !(vfs_flags(mp) & MNT_DONTBROWSE))
		vfs_setflags(mp, MNT_RDONLY);
	vfs_setflags(mp, MNT_IGNORE_OWNERSHIP);
	if (vfs_isupdate(mp)) {
		if (vfs_isreload(mp)) {
			ntfs_error(mp, "MNT_RELOAD is not supported yet.");
			err = ENOTSUP;
			goto early_fail;
		}
		// ntfs_remount gives back the retain itself, so the result is returned directly.
		return ntfs_remount(mp, opts);
	}
	dev = (s32)vnode_specrdev(dev_vn);
	vfs_setlocklocal(mp);
	sfs = vfs_statfs(mp);
	sfs->f_fsid.val[0] = dev;
	sfs->f_fsid.val[1] = vfs_typenum(mp);
	vol = (ntfs_volume *)OSMalloc(sizeof(ntfs_volume), ntfs_malloc_tag);
	if (!vol) {
		ntfs_error(mp, "Failed to allocate ntfs volume buffer.");
		err = ENOMEM;
		goto early_fail;
	}
	ntfs_volume_template_init(vol, mp, dev, dev_vn);
	// From here on NTFS_MP(mp) finds the record, and ntfs_unmount can take it down.
	vfs_setfsprivate(mp, vol);
	if (vfs_isrdonly(mp))
		NVolSetReadOnly(vol);
	if (opts & NTFS_MOUNT_CASE_SENSITIVE)
		NVolSetCaseSensitive(vol);
	blocksize = (u32)vfs_devblocksize(mp);
	if (blocksize > 4096) {
		ntfs_error(mp, "Device has unsupported sector size (%u).  The maximum supported "
				"sector size on this system is %u bytes.", blocksize, 4096u);
		err = ENOTSUP;
		goto fail;
	}
	if (blocksize < NTFS_BLOCK_SIZE) {
		err = ntfs_blocksize_set(mp, dev_vn, NTFS_BLOCK_SIZE, context);
		if (err) {
			ntfs_error(mp, "Failed to set device block size to NTFS_BLOCK_SIZE (512 bytes) "
					"because the DKIOCSETBLOCKSIZE ioctl returned error %d).", err);
			err = ENXIO;
			goto fail;
		}
		blocksize = NTFS_BLOCK_SIZE;
	}
	// Asked only after the block size is settled, as the device counts in blocks of its current
	// size.
	err = VNOP_IOCTL(dev_vn, DKIOCGETBLOCKCOUNT, (caddr_t)&nr_blocks, 0, context);
	if (err) {
		ntfs_error(mp, "Failed to determine the size of the device (DKIOCGETBLOCKCOUNT ioctl "
				"returned error %d).", err);
		err = ENXIO;
		goto fail;
	}
	vol->nr_blocks = nr_blocks;
	err = ntfs_boot_sector_read(vol, cred, &bp, &bs);
	if (err) {
		ntfs_error(mp, "Not an NTFS volume.");
		goto fail;
	}
	err = ntfs_boot_sector_parse(vol, bs);
	// bs points into this buffer, so it is let go right after the parse and before the result is
	// looked at.
	err2 = buf_unmap(bp);
	if (err2)
		ntfs_error(mp, "Failed to unmap buffer of boot sector (error %d).", err2);
	buf_brelse(bp);
	if (err) {
		ntfs_error(mp, "%s NTFS file system.", err == ENOTSUP ? "Unsupported" : "Invalid");
		goto fail;
	}
	// A volume that reaches past the end of its device would lose whatever is written there:
	// it is mounted read-only (and reads past the end fail).
	if ((u64)vol->nr_clusters << vol->cluster_size_shift > nr_blocks * blocksize) {
		ntfs_warning(mp, "Volume (%llu bytes) is larger than its device (%llu bytes).  "
				"Mounting read-only.  Run chkdsk.",
				(unsigned long long)((u64)vol->nr_clusters <<
					vol->cluster_size_shift),
				(unsigned long long)(nr_blocks * blocksize));
		// Both are set: the flag tells the kernel, and the volume's own bit is what the code here
		// tests.
		vfs_setflags(mp, MNT_RDONLY);
		NVolSetReadOnly(vol);
	}
	// For example a volume with 4096-byte sectors on a device with 512-byte blocks.
	// ntfs_mft_inode_get reads the device in blocks of a sector, so this has to happen first.
	if (vol->sector_size > blocksize) {
		err = ntfs_blocksize_set(mp, dev_vn, vol->sector_size, context);
		if (err) {
			ntfs_error(mp, "Failed to set device block size to sector size (%u bytes) "
					"because the DKIOCSETBLOCKSIZE ioctl returned error %d).",
					vol->sector_size, err);
			err = ENXIO;
			goto fail;
		}
	}
	ntfs_setup_allocators(vol);
	err = ntfs_mft_inode_get(vol);
	if (err)
		goto fail;
	lck_mtx_lock(&ntfs_lock);
	// NTFS compresses files only on volumes with clusters of up to 4096 bytes, so larger ones need
	// no buffer.
	if (vol->cluster_size <= 4096) {
		if (!ntfs_compression_buffer) {
			ntfs_compression_buffer = (u8 *)OSMalloc(NTFS_COMPRESSION_BUFFER_SIZE,
					ntfs_malloc_tag);
			if (!ntfs_compression_buffer) {
				ntfs_error(mp, "Failed to allocate buffer for compression engine.");
				lck_mtx_unlock(&ntfs_lock);
				err = ENOMEM;
				goto fail;
			}
		}
		ntfs_compression_users++;
		NVolSetCompressionEnabled(vol);
	}
	if (!ntfs_default_upcase) {
		ntfs_default_upcase = (ntfschar *)OSMalloc(NTFS_DEFAULT_UPCASE_SIZE, ntfs_malloc_tag);
		if (!ntfs_default_upcase) {
			ntfs_error(mp, "Failed to allocate memory for default upcase table.");
			lck_mtx_unlock(&ntfs_lock);
			err = ENOMEM;
			goto fail;
		}
		ntfs_upcase_table_generate(ntfs_default_upcase, (int)NTFS_DEFAULT_UPCASE_SIZE);
	}
	// A temporary count for the time the system files load; ntfs_upcase_load adds the volume's own
	// if it shares the table. It is dropped right afterwards, which frees the table if nobody else
	// uses it.
	ntfs_default_upcase_users++;
	lck_mtx_unlock(&ntfs_lock);
	err = ntfs_system_inodes_get(vol);
	lck_mtx_lock(&ntfs_lock);
	if (!--ntfs_default_upcase_users) {
		OSFree(ntfs_default_upcase, NTFS_DEFAULT_UPCASE_SIZE, ntfs_malloc_tag);
		ntfs_default_upcase = NULL;
	}
	lck_mtx_unlock(&ntfs_lock);
	if (err) {
		ntfs_error(mp, "Failed to load system files (error %d).", err);
		goto fail;
	}
	// Both counts read bitmap files that ntfs_system_inodes_get has attached, so they come last.
	err = ntfs_set_nr_free_clusters(vol);
	if (!err)
		err = ntfs_set_nr_mft_records(vol);
	if (err)
		goto fail;
	ntfs_statfs(vol, vfs_statfs(mp));
	return 0;
fail:
	// The forced unmount below also releases the volume record, and with it the retain, which is
	// why this path has no ntfs_kext_release of its own.
	ntfs_error(mp, "Mount failed (error %d).", err);
	(void)ntfs_unmount(mp, MNT_FORCE, context);
	return err;
early_fail:
	ntfs_error(mp, "Mount failed (error %d).", err);
	ntfs_kext_release();
	return err;
}

// Has vnode_iterate offer each cached vnode for recycling, so that inodes no longer in use go
// before the system files are detached.
int ntfs_unmount_callback_recycle(vnode_t vn, void *arg __unused)
{
	(void)vnode_recycle(vn);
	return VNODE_RETURNED;
}

// Undoes an attach: the count on the parent, the count on the inode and the vnode reference.
// parent_ni must be the parent given at attach, or NULL if it had none or the link is already
// gone. A NULL *pni is skipped, so a half-loaded volume can be taken down by the same calls. An
// inode that never got a vnode is reclaimed directly.
void ntfs_unmount_inode_detach(ntfs_inode **pni, ntfs_inode *parent_ni)
{
	ntfs_inode *ni = *pni;

	if (!ni)
		return;
	if (parent_ni)
		OSDecrementAtomic(&parent_ni->nr_refs);
	OSDecrementAtomic(&ni->nr_refs);
	*pni = NULL;
	if (ni->vn) {
		// Kept in a local variable, because dropping the reference can end the inode; ni must not
		// be used after that.
		vnode_t vn = ni->vn;

		(void)vnode_recycle(vn);
		vnode_rele(vn);
	} else
		(void)ntfs_inode_reclaim(ni);
}

void ntfs_unmount_attr_inode_detach(ntfs_inode **pni)
{
	ntfs_inode *ni = *pni;

	if (!ni)
		return;
	// The base is read before anything is dropped, since ni may not outlive the call. The base
	// itself must still be attached.
	ntfs_unmount_inode_detach(pni, ni->base_ni);
}

// Gives back the reference a system file's vnode holds on the root and clears the parent link.
static void ntfs_unmount_root_link_drop(ntfs_volume *vol, ntfs_inode *ni)
{
	if (!ni || !ni->vn)
		return;
	// Touches the root inode, so this has to run before the root is detached.
	OSDecrementAtomic(&vol->root_ni->nr_refs);
	if (!vnode_getwithref(ni->vn)) {
		vnode_update_identity(ni->vn, NULL, NULL, 0, 0, VNODE_UPDATE_PARENT);
		vnode_put(ni->vn);
	}
}

// Takes down whatever has been loaded, for an ordinary unmount as well as a failed mount: no
// record at all, a record without $MFT, or any set of system files. Without MNT_FORCE, open files
// or a busy root return an error before anything is detached. The volume record is freed at the
// end, or left to a later release if inodes still hang on it.
int ntfs_unmount(mount_t mp, int mntflags, vfs_context_t context)
{
	ntfs_volume *vol = NTFS_MP(mp);
	int vflags, err;
	bool postponed;

	if (!vol) {
		ntfs_kext_release();
		return 0;
	}
	// Without $MFT no other file can have been loaded, so the record goes at once.
	if (!vol->mft_ni) {
		vfs_setfsprivate(mp, NULL);
		ntfs_volume_locks_destroy(vol);
		OSFree(vol, sizeof(*vol), ntfs_malloc_tag);
		ntfs_kext_release();
		return 0;
	}
	vflags = (mntflags & MNT_FORCE) ? FORCECLOSE : 0;
	if (vol->root_ni) {
		ntfs_inode *root_ni = vol->root_ni;

		// Leaves out the root and the system vnodes, which the driver itself still holds.
		err = vflush(mp, NULL, vflags | SKIPROOT | SKIPSYSTEM);
		if (err) {
			ntfs_warning(mp, "Cannot unmount (vflush() returned error %d).  Are there open "
					"files keeping the volume busy?\n", err);
			return err;
		}
		// nr_refs is the number of holds the driver itself has on the root; references beyond
		// those and one more mean somebody else is using it.
		if (!(mntflags & MNT_FORCE) && root_ni->vn &&
				vnode_isinuse(root_ni->vn, root_ni->nr_refs + 1)) {
			ntfs_warning(mp, "root vnode is busy\n");
			return EBUSY;
		}
		(void)vnode_iterate(mp, 0, ntfs_unmount_callback_recycle, NULL);
		if (!NVolReadOnly(vol) && vol->vol_ni) {
			// Everything is on the disk before the volume is marked clean, and the clean
			// flag is written last and at once: a write failing after it would leave
			// damage behind a clean flag.
			if (!NVolErrors(vol) && ntfs_sync(mp, MNT_WAIT, context))
				NVolSetErrors(vol);
			if (NVolErrors(vol))
				ntfs_warning(mp, "Volume has errors.  Leaving volume marked dirty.  Run "
						"chkdsk.");
			else if (ntfs_volume_flags_clear(vol, VOLUME_IS_DIRTY) ||
					ntfs_mft_record_sync(vol->vol_ni)) {
				ntfs_warning(mp, "Failed to clear dirty bit in volume information "
						"flags.  Run chkdsk.");
				(void)ntfs_volume_flags_set(vol, VOLUME_IS_DIRTY);
			}
		}
		// The order runs from child to parent: streams and indexes before their file, files of
		// $Extend before $Extend, and all of them before the root. If $Volume was not attached,
		// the version is unknown and none of these were loaded.
		if (vol->vol_ni && vol->major_ver >= 3) {
			ntfs_unmount_attr_inode_detach(&vol->usnjrnl_j_ni);
			ntfs_unmount_attr_inode_detach(&vol->usnjrnl_max_ni);
			ntfs_unmount_inode_detach(&vol->usnjrnl_ni, vol->extend_ni);
			ntfs_unmount_attr_inode_detach(&vol->quota_q_ni);
			ntfs_unmount_inode_detach(&vol->quota_ni, vol->extend_ni);
			ntfs_unmount_attr_inode_detach(&vol->objid_o_ni);
			ntfs_unmount_inode_detach(&vol->objid_ni, vol->extend_ni);
			ntfs_unmount_inode_detach(&vol->extend_ni, root_ni);
			ntfs_unmount_attr_inode_detach(&vol->secure_sds_ni);
			ntfs_unmount_attr_inode_detach(&vol->secure_sdh_ni);
			ntfs_unmount_attr_inode_detach(&vol->secure_sii_ni);
			ntfs_unmount_inode_detach(&vol->secure_ni, root_ni);
		}
		ntfs_unmount_inode_detach(&vol->vol_ni, root_ni);
		ntfs_unmount_inode_detach(&vol->lcnbmp_ni, root_ni);
		ntfs_unmount_attr_inode_detach(&vol->mftbmp_ni);
		ntfs_unmount_inode_detach(&vol->logfile_ni, root_ni);
		// The mirror and $MFT outlive the root, so their parent link is cut now and both are
		// detached without a parent further down.
		ntfs_unmount_root_link_drop(vol, vol->mftmirr_ni);
		ntfs_unmount_root_link_drop(vol, vol->mft_ni);
		ntfs_unmount_inode_detach(&vol->root_ni, NULL);
		(void)vflush(mp, NULL, 0);
		// $MFT's delayed records are written while $MFTMirr is still there to receive the
		// mirrored ones: written later, at $MFT's reclaim, the mirror would miss them.
		if (vol->mft_ni && vol->mft_ni->vn)
			buf_flushdirtyblks(vol->mft_ni->vn, 1, 0, "ntfs_unmount");
		ntfs_unmount_inode_detach(&vol->mftmirr_ni, NULL);
	}
	// The last inode to go, because the records of the others are read and written through it.
	ntfs_unmount_inode_detach(&vol->mft_ni, NULL);
	err = vflush(mp, NULL, vflags);
	if (err && !(mntflags & MNT_FORCE)) {
		ntfs_error(mp, "There are busy vnodes after unmounting!  Forcibly closing and "
				"reclaiming them.");
		(void)vflush(mp, NULL, FORCECLOSE);
	}
	// Inodes that outlive this call still point to the record, and must not reach a mount that is
	// gone.
	vol->mp = NULL;
	vfs_setfsprivate(mp, NULL);
	// The look at the list and the setting of the bit belong under one hold of the lock. Otherwise
	// the last inode could leave in between without seeing the bit, and nobody would free the
	// record.
	lck_mtx_lock(&vol->inodes_lock);
	postponed = vol->inodes.lh_first != NULL;
	if (postponed)
		NVolSetPostponedRelease(vol);
	lck_mtx_unlock(&vol->inodes_lock);
	// Called after the unlock, as the release destroys inodes_lock along with the record.
	if (!postponed)
		ntfs_do_postponed_release(vol);
	return 0;
}

// Frees the volume record with all it owns, once no inode refers to it any more; vol is invalid
// afterwards. inodes_lock must not be held. The retain is given back last, since the extension may
// be unloaded as soon as it is gone.
void ntfs_do_postponed_release(ntfs_volume *vol)
{
	lck_mtx_lock(&ntfs_lock);
	// An equal pointer means the table is the shared one: its count is given back, and vol->upcase
	// is cleared so that the OSFree below frees only a table of the volume's own.
	if (vol->upcase && vol->upcase == ntfs_default_upcase) {
		vol->upcase = NULL;
		if (!--ntfs_default_upcase_users) {
			OSFree(ntfs_default_upcase, NTFS_DEFAULT_UPCASE_SIZE, ntfs_malloc_tag);
			ntfs_default_upcase = NULL;
		}
	}
	if (NVolCompressionEnabled(vol)) {
		if (!--ntfs_compression_users) {
			OSFree(ntfs_compression_buffer, NTFS_COMPRESSION_BUFFER_SIZE, ntfs_malloc_tag);
			ntfs_compression_buffer = NULL;
		}
	}
	lck_mtx_unlock(&ntfs_lock);
	if (vol->attrdef)
		OSFree(vol->attrdef, (u32)vol->attrdef_size, ntfs_malloc_tag);
	if (vol->upcase)
		OSFree(vol->upcase, vol->upcase_len * sizeof(ntfschar), ntfs_malloc_tag);
	if (vol->vol_name)
		OSFree(vol->vol_name, vol->vol_name_size, ntfs_malloc_tag);
	ntfs_volume_locks_destroy(vol);
	OSFree(vol, sizeof(*vol), ntfs_malloc_tag);
	ntfs_kext_release();
}

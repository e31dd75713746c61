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

lck_grp_attr_t *ntfs_lock_grp_attr;
lck_grp_t *ntfs_lock_grp;
lck_attr_t *ntfs_lock_attr;
OSMallocTag ntfs_malloc_tag;

lck_mtx_t ntfs_lock;
ntfschar *ntfs_default_upcase;
s64 ntfs_default_upcase_users;
u8 *ntfs_compression_buffer;
s64 ntfs_compression_users;

vfstable_t ntfs_vfstable;

// The maintainers' support address, a setting of the build.
#ifndef NTFS_DEV_EMAIL
#define NTFS_DEV_EMAIL "kelvra-devel@tevrin.example"
#endif
const char ntfs_dev_email[] = NTFS_DEV_EMAIL;
const char ntfs_please_email[] = "Please email " NTFS_DEV_EMAIL
		" and say that you saw this message.  Thank you.";

// The volume operations, in the kernel's slot order. The volume handlers join as they are
// written; an empty slot is an operation the kernel does not get from this file system.
struct vfsops ntfs_vfsops = {
	/* .vfs_mount = */ NULL,
	/* .vfs_start = */ NULL,
	/* .vfs_unmount = */ NULL,
	/* .vfs_root = */ NULL,
	/* .vfs_quotactl = */ NULL,
	/* .vfs_getattr = */ NULL,
	/* .vfs_sync = */ NULL,
	/* .vfs_vget = */ NULL,
	/* .vfs_fhtovp = */ NULL,
	/* .vfs_vptofh = */ NULL,
	/* .vfs_init = */ NULL,
	/* .vfs_sysctl = */ NULL,
	/* .vfs_setattr = */ NULL,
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
static_assert((VFS_TBLTHREADSAFE | VFS_TBLFSNODELOCK | VFS_TBLNOTYPENUM | VFS_TBLLOCALVOL |
		VFS_TBL64BITREADY | VFS_TBLNATIVEXATTR) == 0x7B);

// ---------------------------------------------------------------------------------------------
// $MFTMirr, the hibernation check, $Secure and the files of $Extend

// Names looked up or attached by the loaders below (UTF-16, not terminated).
#define NTFS_U(c) cpu_to_le16(c)
static ntfschar ntfs_hiberfil_name[12] = {NTFS_U('h'), NTFS_U('i'), NTFS_U('b'), NTFS_U('e'),
					  NTFS_U('r'), NTFS_U('f'), NTFS_U('i'), NTFS_U('l'),
					  NTFS_U('.'), NTFS_U('s'), NTFS_U('y'), NTFS_U('s')};
static ntfschar ntfs_secure_name[7] = {NTFS_U('$'), NTFS_U('S'), NTFS_U('e'), NTFS_U('c'),
				       NTFS_U('u'), NTFS_U('r'), NTFS_U('e')};
static ntfschar ntfs_sds_name[4] = {NTFS_U('$'), NTFS_U('S'), NTFS_U('D'), NTFS_U('S')};
static ntfschar ntfs_sdh_name[4] = {NTFS_U('$'), NTFS_U('S'), NTFS_U('D'), NTFS_U('H')};
static ntfschar ntfs_sii_name[4] = {NTFS_U('$'), NTFS_U('S'), NTFS_U('I'), NTFS_U('I')};
static ntfschar ntfs_objid_name[6] = {NTFS_U('$'), NTFS_U('O'), NTFS_U('b'),
				      NTFS_U('j'), NTFS_U('I'), NTFS_U('d')};
static ntfschar ntfs_quota_name[6] = {NTFS_U('$'), NTFS_U('Q'), NTFS_U('u'),
				      NTFS_U('o'), NTFS_U('t'), NTFS_U('a')};
static ntfschar ntfs_usnjrnl_name[8] = {NTFS_U('$'), NTFS_U('U'), NTFS_U('s'), NTFS_U('n'),
					NTFS_U('J'), NTFS_U('r'), NTFS_U('n'), NTFS_U('l')};
static ntfschar ntfs_o_name[2] = {NTFS_U('$'), NTFS_U('O')};
static ntfschar ntfs_q_name[2] = {NTFS_U('$'), NTFS_U('Q')};
static ntfschar ntfs_max_name[4] = {NTFS_U('$'), NTFS_U('M'), NTFS_U('a'), NTFS_U('x')};
static ntfschar ntfs_j_name[2] = {NTFS_U('$'), NTFS_U('J')};
#undef NTFS_U

// The signature at the start of a hibernation file: "hibr".
constexpr u32 NTFS_HIBERFIL_MAGIC = 0x72626968;
// The largest copy of $MFTMirr the check makes; a mirror claiming more is corrupt.
constexpr u64 NTFS_MFTMIRR_MAX_BYTES = 64ull << 20;

static s64 ntfs_loader_data_size(ntfs_inode *ni)
{
	s64 size;

	lck_spin_lock(&ni->size_lock);
	size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	return size;
}

errno_t ntfs_mft_mirror_load(ntfs_volume *vol)
{
	vnode_t root_vn = vol->root_ni ? vol->root_ni->vn : NULL;
	ntfs_inode *ni;
	s64 alloc_size, data_size, init_size, mft_init_size;
	u64 nr;
	errno_t err;

	err = ntfs_inode_get(vol, SYSFILE_MFTMIRR, true, LCK_RW_TYPE_SHARED, &ni, root_vn, NULL);
	if (err) {
		ntfs_error(vol->mp, "Failed to load inode 0x%llx.", (unsigned long long)SYSFILE_MFTMIRR);
		return err;
	}
	ni->uid = 0;
	ni->gid = 0;
	ni->mode = S_IFREG;
	NInoSetSparseDisabled(ni);
	ni->block_size = vol->mft_record_size;
	ni->block_size_shift = vol->mft_record_size_shift;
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
	if ((u64)mft_init_size >> vol->mft_record_size_shift < nr)
		nr = (u64)mft_init_size >> vol->mft_record_size_shift;
	if (nr < NTFS_MFTMIRR_SIZE)
		nr = NTFS_MFTMIRR_SIZE;
	if (alloc_size & vol->cluster_size_mask || data_size & vol->mft_record_size_mask ||
	    init_size & vol->mft_record_size_mask ||
	    nr << vol->mft_record_size_shift > NTFS_MFTMIRR_MAX_BYTES) {
		ntfs_error(vol->mp, "$DATA attribute contains invalid size.  $MFTMirr is corrupt.  "
				    "Run chkdsk.");
		lck_rw_unlock_shared(&ni->lock);
		(void)vnode_recycle(ni->vn);
		vnode_put(ni->vn);
		return EIO;
	}
	vol->mftmirr_size = (u32)nr;
	if (vol->root_ni)
		OSIncrementAtomic(&vol->root_ni->nr_refs);
	if (vnode_ref(ni->vn))
		ntfs_error(vol->mp, "vnode_ref() failed!");
	OSIncrementAtomic(&ni->nr_refs);
	lck_rw_unlock_shared(&ni->lock);
	vnode_put(ni->vn);
	vol->mftmirr_ni = ni;
	return 0;
}

// The bytes of a record the mirror check compares: its bytes in use when they are plausible.
static bool ntfs_mirror_bytes_in_use(const MFT_RECORD *m, u32 rec_size, u32 *len)
{
	const u32 biu = le32_to_cpu(m->bytes_in_use);

	if (ntfs_is_baad_record(m->magic) || biu < sizeof(MFT_RECORD) || biu > rec_size)
		return false;
	*len = biu;
	return true;
}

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

	if (!n)
		panic("%s(): !vol->mftmirr_size\n", __FUNCTION__);
	if (rec_size < vol->sector_size) {
		buf_size = vol->sector_size;
		recs_per_buf = vol->sector_size >> shift;
	} else {
		buf_size = rec_size;
		recs_per_buf = 1;
	}
	mirr = (u8 *)OSMalloc(n << shift, ntfs_malloc_tag);
	if (!mirr) {
		ntfs_error(mp, "Failed to allocate temporary mft mirror buffer.");
		return ENOMEM;
	}
	ni = vol->mftmirr_ni;
	err = vnode_getwithref(ni->vn);
	if (err) {
		ntfs_error(mp, "Failed to get vnode for $MFTMirr.");
		goto free;
	}
	lck_rw_lock_shared(&ni->lock);
	for (i = 0; i < n; i += recs_per_buf) {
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
			if ((err || ntfs_is_baad_record(m->magic)) &&
			    le16_to_cpu(m->flags) & MFT_RECORD_IN_USE) {
				ntfs_error(mp, "Incomplete multi sector transfer detected in mft "
					       "mirror record %d.", i + j);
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
		err = 0;
		buf_brelse(buf);
		buf = NULL;
	}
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
	goto free;
unmap:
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
	if (name)
		OSFree(name, sizeof(*name), ntfs_malloc_tag);
	err = ntfs_inode_get(vol, MREF(mref), false, LCK_RW_TYPE_SHARED, &ni, root_ni->vn, NULL);
	if (err) {
		ntfs_error(vol->mp, "Failed to load hiberfil.sys.");
		return err;
	}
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
		for (u32 i = 0; i < 4096; i += 4) {
			if (le32_to_cpup(kaddr + i)) {
				*is_hibernated = 1;
				break;
			}
		}
	}
	ntfs_page_unmap(ni, upl, pl, false);
out:
	lck_rw_unlock_shared(&ni->lock);
	(void)vnode_recycle(ni->vn);
	vnode_put(ni->vn);
	return err;
}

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
	err = ntfs_attr_lookup(AT_FILENAME, AT_UNNAMED, 0, 0, NULL, 0, actx);
	if (!err) {
		// The name is read only once the value is known to hold it.
		a = actx->a;
		value_len = le32_to_cpu(a->value_length);
		value_ofs = le16_to_cpu(a->value_offset);
		fn = (const FILENAME_ATTR *)((const u8 *)a + value_ofs);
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
	if (!NInoNonResident(j_ni) || !NInoSparse(j_ni)) {
		ntfs_error(mp, "$UsnJrnl/$DATA/$J attribute is resident and/or not sparse.");
		return EIO;
	}
	size = ntfs_loader_data_size(j_ni);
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
	lck_rw_init(&vol->mftbmp_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_rw_init(&vol->lcnbmp_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_mtx_init(&vol->rename_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_rw_init(&vol->secure_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_spin_init(&vol->security_id_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_mtx_init(&vol->inodes_lock, ntfs_lock_grp, ntfs_lock_attr);
}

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
	return v ? (u8)__builtin_ctz(v) : 0;
}

static inline bool ntfs_boot_is_power_of_2(u32 v)
{
	return v && !(v & (v - 1));
}

// A clusters-per-record byte (MFT records or index blocks) read as unsigned: 0xE1 to 0xF7 give
// 2^31 down to 2^9 bytes, or a power of two of clusters from 1 to 64.
static bool ntfs_boot_record_size_is_valid(u8 v)
{
	if (v >= 0xE1 && v <= 0xF7)
		return true;
	return v >= 1 && v <= 64 && ntfs_boot_is_power_of_2(v);
}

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
	if ((u32)bps * spc > 0x10000)
		return 0;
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
	if ((u64)lcn < (u64)vol->nr_clusters)
		return true;
	__ntfs_error(function, vol->mp, "%s LCN (%lld, 0x%llx) is beyond end of volume.  Weird.",
			what, (long long)lcn, (unsigned long long)lcn);
	return false;
}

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
	vol->cluster_size = vol->sector_size << sectors_per_cluster_shift;
	vol->cluster_size_mask = vol->cluster_size - 1;
	vol->cluster_size_shift = ntfs_boot_lowest_bit(vol->cluster_size);
	if (vol->cluster_size < vol->sector_size) {
		ntfs_error(mp, "Cluster size (%u) is smaller than the sector size (%u).  This is not "
				"supported.  Sorry.", vol->cluster_size, vol->sector_size);
		return ENOTSUP;
	}
	clusters_per_mft_record = b->clusters_per_mft_record;
	if (clusters_per_mft_record > 0)
		vol->mft_record_size = (u32)clusters_per_mft_record * vol->cluster_size;
	else
		vol->mft_record_size = 1u << -clusters_per_mft_record;
	vol->mft_record_size_mask = vol->mft_record_size - 1;
	vol->mft_record_size_shift = ntfs_boot_lowest_bit(vol->mft_record_size);
	if (vol->mft_record_size < vol->sector_size)
		vol->mft_recs_per_sector_mask = ((u64)1 << (vol->sector_size_shift -
				vol->mft_record_size_shift)) - 1;
	else
		vol->mft_recs_per_sector_mask = 0;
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
	ll = sle64_to_cpu(b->number_of_sectors) >> sectors_per_cluster_shift;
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
	vol->mft_lcn = sle64_to_cpu(b->mft_lcn);
	vol->mftmirr_lcn = sle64_to_cpu(b->mftmirr_lcn);
	vol->mftmirr_size = NTFS_MFTMIRR_SIZE;
	vol->serial_no = le64_to_cpu(b->volume_serial_number);
	return 0;
}

void ntfs_setup_allocators(ntfs_volume *vol)
{
	s64 mft_zone_size, fresh_mft_lcn;
	u32 cs = vol->cluster_size;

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
	if (fresh_mft_lcn * cs < 16384)
		fresh_mft_lcn = (16384 + cs - 1) / cs;
	if (vol->mft_zone_start <= fresh_mft_lcn)
		vol->mft_zone_start = 0;
	// The zone must end inside the volume; this terminates because mft_lcn < nr_clusters.
	vol->mft_zone_end = vol->mft_lcn + mft_zone_size;
	while (vol->mft_zone_end >= vol->nr_clusters) {
		mft_zone_size >>= 1;
		vol->mft_zone_end = vol->mft_lcn + mft_zone_size;
	}
	vol->data1_zone_pos = vol->mft_zone_end;
	vol->data2_zone_pos = 0;
	vol->mft_data_pos = 24;
}

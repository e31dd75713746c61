// MFT record access: mapping and unmapping base and extent records through the $MFT vnode's
// buffer cache, the record sanity check, synchronous record write-back and the $MFTMirr copy.
#include "ntfs_mft.h"

#include "kpi/kernel.h"
#include "ntfs_attr.h"
#include "ntfs_debug.h"
#include "ntfs_inode.h"
#include "ntfs_volume.h"
#include "ntfs_vfsops.h"

// Where record mft_no lives in $MFT's (or $MFTMirr's) buffer cache: the logical block, the
// buffer size and the record's offset in that buffer. Records smaller than a sector share a
// sector-sized buffer.
static void ntfs_mft_record_location(const ntfs_volume *vol, const u64 mft_no, daddr64_t *blkno,
		u32 *size, u32 *ofs)
{
	if (vol->mft_record_size >= vol->sector_size) {
		*blkno = (daddr64_t)mft_no;
		*size = vol->mft_record_size;
		*ofs = 0;
	} else {
		*blkno = (daddr64_t)(mft_no & ~vol->mft_recs_per_sector_mask);
		*size = vol->sector_size;
		*ofs = (u32)((mft_no & vol->mft_recs_per_sector_mask) << vol->mft_record_size_shift);
	}
}

bool ntfs_mft_record_is_sane(const MFT_RECORD *m, u32 size)
{
	if (!m || size < sizeof(MFT_RECORD) + 8 || !ntfs_is_file_record(m->magic))
		return false;
	const u32 allocated = le32_to_cpu(m->bytes_allocated);
	const u32 in_use = le32_to_cpu(m->bytes_in_use);
	const u32 usa_ofs = le16_to_cpu(m->usa_ofs);
	const u32 usa_count = le16_to_cpu(m->usa_count);
	const u32 attrs_offset = le16_to_cpu(m->attrs_offset);
	if (allocated > size || in_use > allocated)
		return false;
	// The update sequence array: one entry per 512-byte block plus the sequence number, after
	// the fixed part of the header and before the first attribute. Without a whole array the
	// read filter left the record's block ends unrestored.
	if ((usa_ofs & 1) || usa_ofs < sizeof(NTFS_RECORD) ||
			usa_count != size / NTFS_BLOCK_SIZE + 1 ||
			usa_ofs + 2 * usa_count > attrs_offset)
		return false;
	// The first attribute record starts aligned and an end marker at least fits in use.
	if ((attrs_offset & 7) || attrs_offset + 8 > in_use)
		return false;
	return true;
}

errno_t ntfs_mft_record_map_ext(ntfs_inode *ni, MFT_RECORD **mrec, const bool mft_is_locked)
{
	ntfs_volume *vol = ni->vol;
	const u64 mft_no = ni->mft_no;
	buf_t buf = nullptr;
	u8 *dbuf = nullptr;
	caddr_t data = nullptr;
	daddr64_t blkno;
	u32 size, ofs;
	errno_t err;

	if (NInoAttr(ni))
		panic("%s(): Called for attribute inode.\n", __FUNCTION__);
	ntfs_inode *mft_ni = vol->mft_ni;
	if (!mft_ni) {
		ntfs_error(vol->mp, "The volume is being unmounted, bailing out (you can ignore any "
				"errors following this one).");
		return EINVAL;
	}
	vnode_t mft_vn = mft_ni->vn;
	err = vnode_get(mft_vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for $MFT.");
		return err;
	}
	if (!mft_is_locked)
		lck_rw_lock_shared(&mft_ni->lock);
	lck_spin_lock(&mft_ni->size_lock);
	const u64 nr_records = (u64)mft_ni->data_size >> vol->mft_record_size_shift;
	lck_spin_unlock(&mft_ni->size_lock);
	if (mft_no >= nr_records) {
		ntfs_error(vol->mp, "Attempt to read mft record 0x%llx, which is beyond the end of "
				"the mft.", (unsigned long long)mft_no);
		err = ENOENT;
		goto err;
	}
	ntfs_mft_record_location(vol, mft_no, &blkno, &size, &ofs);
	if (size != vol->mft_record_size) {
		dbuf = (u8 *)OSMalloc(vol->mft_record_size, ntfs_malloc_tag);
		if (!dbuf) {
			ntfs_error(vol->mp, "Error while allocating %lu bytes for mft record double "
					"buffer.", (unsigned long)vol->mft_record_size);
			err = ENOMEM;
			goto err;
		}
		lck_mtx_lock(&ni->mrec_lock);
	}
	err = buf_meta_bread(mft_vn, blkno, (int)size, nullptr, &buf);
	if (err) {
		ntfs_error(vol->mp, "Failed to read buffer of mft record 0x%llx (error %d).",
				(unsigned long long)mft_no, err);
		goto err;
	}
	err = buf_map(buf, &data);
	if (err) {
		ntfs_error(vol->mp, "Failed to map buffer of mft record 0x%llx (error %d).",
				(unsigned long long)mft_no, err);
		goto err;
	}
	if (!data)
		panic("%s(): buf_map() returned NULL.\n", __FUNCTION__);
	if (ni->mrec_buf || ni->mrec_dbuf || ni->mrec)
		panic("%s(): Mft record 0x%llx is already mapped.\n", __FUNCTION__,
				(unsigned long long)mft_no);
	MFT_RECORD *m;
	if (dbuf) {
		memcpy(dbuf, data + ofs, vol->mft_record_size);
		m = (MFT_RECORD *)dbuf;
	} else
		m = (MFT_RECORD *)(data + ofs);
	if (!ntfs_mft_record_is_sane(m, vol->mft_record_size)) {
		ntfs_error(vol->mp, "Mft record 0x%llx is corrupt.  Run chkdsk.",
				(unsigned long long)mft_no);
		NVolSetErrors(vol);
		err = EIO;
		goto unm_err;
	}
	if (dbuf) {
		err = buf_unmap(buf);
		buf_brelse(buf);
		buf = nullptr;
		if (err) {
			ntfs_error(vol->mp, "Failed to unmap buffer of mft record 0x%llx (error %d).",
					(unsigned long long)mft_no, err);
			goto err;
		}
	}
	if (!mft_is_locked)
		lck_rw_unlock_shared(&mft_ni->lock);
	ni->mrec_mft_ni = mft_ni;
	ni->mrec_buf = buf;
	ni->mrec_dbuf = dbuf;
	ni->mrec = m;
	*mrec = m;
	return 0;
unm_err:
	(void)buf_unmap(buf);
err:
	if (buf)
		buf_brelse(buf);
	if (dbuf) {
		lck_mtx_unlock(&ni->mrec_lock);
		OSFree(dbuf, vol->mft_record_size, ntfs_malloc_tag);
	}
	if (!mft_is_locked)
		lck_rw_unlock_shared(&mft_ni->lock);
	(void)vnode_put(mft_vn);
	return err;
}

void ntfs_mft_record_unmap(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	const u64 mft_no = ni->mft_no;
	ntfs_inode *mft_ni = ni->mrec_mft_ni;
	buf_t buf = ni->mrec_buf;
	u8 *dbuf = ni->mrec_dbuf;
	errno_t err;

	if (!mft_ni || !buf == !dbuf || !ni->mrec)
		panic("%s(): Mft record 0x%llx is not mapped.\n", __FUNCTION__,
				(unsigned long long)mft_no);
	vnode_t mft_vn = mft_ni->vn;
	if (dbuf) {
		daddr64_t blkno;
		u32 size, ofs;
		caddr_t data = nullptr;

		// The private copy goes back into its place in the sector buffer; other records of
		// the sector may have changed meanwhile, so the sector is read again.
		ntfs_mft_record_location(vol, mft_no, &blkno, &size, &ofs);
		err = buf_meta_bread(mft_vn, blkno, (int)size, nullptr, &buf);
		if (err) {
			ntfs_error(vol->mp, "Failed to read buffer of mft record 0x%llx (error %d, "
					"buf=%p).  Run chkdsk.", (unsigned long long)mft_no, err,
					(void *)buf);
			if (buf)
				buf_brelse(buf);
			buf = nullptr;
		} else {
			err = buf_map(buf, &data);
			if (err || !data) {
				ntfs_error(vol->mp, "Failed to map buffer of mft record 0x%llx (error "
						"%d).  Run chkdsk.", (unsigned long long)mft_no,
						err);
				buf_brelse(buf);
				buf = nullptr;
			} else
				memcpy(data + ofs, dbuf, vol->mft_record_size);
		}
		if (!buf) {
			// The changes of the private copy are lost.
			NVolSetErrors(vol);
			(void)NInoTestClearMrecNeedsDirtying(ni);
		}
	}
	ni->mrec_mft_ni = nullptr;
	ni->mrec_buf = nullptr;
	ni->mrec_dbuf = nullptr;
	ni->mrec = nullptr;
	if (buf) {
		err = buf_unmap(buf);
		if (err)
			ntfs_error(vol->mp, "Failed to unmap buffer of mft record 0x%llx (error %d).",
					(unsigned long long)mft_no, err);
		if (NInoTestClearMrecNeedsDirtying(ni)) {
			err = buf_bdwrite(buf);
			if (err) {
				ntfs_error(vol->mp, "Failed to write buffer of mft record 0x%llx "
						"(error %d).  Run chkdsk.",
						(unsigned long long)mft_no, err);
				NVolSetErrors(vol);
			}
		} else
			buf_brelse(buf);
	}
	if (dbuf) {
		OSFree(dbuf, vol->mft_record_size, ntfs_malloc_tag);
		lck_mtx_unlock(&ni->mrec_lock);
	}
	(void)vnode_put(mft_vn);
}

// Whether the extent record m of ext_no names base_ni as its base (the sequence number is
// compared when both carry one). A record that belongs to another file, or to a base record
// that has since been reused, must never be attached as base_ni's extent.
static bool ntfs_extent_mft_record_belongs(const ntfs_inode *base_ni, const MFT_RECORD *m)
{
	const MFT_REF base = le64_to_cpu(m->base_mft_record);
	if (MREF(base) != base_ni->mft_no)
		return false;
	return !MSEQNO(base) || !base_ni->seq_no || MSEQNO(base) == base_ni->seq_no;
}

static void ntfs_extent_mft_record_foreign(ntfs_inode *base_ni, const u64 ext_no,
		const MFT_RECORD *m)
{
	ntfs_error(base_ni->vol->mp, "Extent mft record 0x%llx names base mft record 0x%llx, not "
			"0x%llx.  Run chkdsk.", (unsigned long long)ext_no,
			(unsigned long long)MREF_LE(m->base_mft_record),
			(unsigned long long)base_ni->mft_no);
	NVolSetErrors(base_ni->vol);
}

errno_t ntfs_extent_mft_record_map_ext(ntfs_inode *base_ni, MFT_REF mref, ntfs_inode **ext_ni,
		MFT_RECORD **ext_m, const bool mft_is_locked)
{
	ntfs_volume *vol = base_ni->vol;
	const u64 mft_no = MREF(mref);
	const u16 seq_no = MSEQNO(mref);
	ntfs_inode *ni = nullptr;
	MFT_RECORD *m;
	errno_t err;

	lck_mtx_lock(&base_ni->extent_lock);
	if (base_ni->nr_extents > 0) {
		ntfs_inode **extent_nis = base_ni->extent_nis;
		for (s32 i = 0; i < base_ni->nr_extents; i++) {
			if (extent_nis[i]->mft_no == mft_no) {
				ni = extent_nis[i];
				break;
			}
		}
	}
	if (ni) {
		lck_mtx_unlock(&base_ni->extent_lock);
		err = ntfs_mft_record_map_ext(ni, &m, mft_is_locked);
		if (err) {
			ntfs_error(vol->mp, "Failed to map extent mft record (error %d).", err);
			return err;
		}
		if (seq_no && le16_to_cpu(m->sequence_number) != seq_no) {
			ntfs_mft_record_unmap(ni);
			ntfs_error(vol->mp, "Found stale extent mft reference!  Corrupt file system.  "
					"Run chkdsk.");
			return EIO;
		}
		if (!ntfs_extent_mft_record_belongs(base_ni, m)) {
			ntfs_extent_mft_record_foreign(base_ni, mft_no, m);
			ntfs_mft_record_unmap(ni);
			return EIO;
		}
		*ext_ni = ni;
		*ext_m = m;
		return 0;
	}
	err = ntfs_extent_inode_get(base_ni, mref, &ni);
	if (err) {
		lck_mtx_unlock(&base_ni->extent_lock);
		return err;
	}
	err = ntfs_mft_record_map_ext(ni, &m, mft_is_locked);
	if (err) {
		lck_mtx_unlock(&base_ni->extent_lock);
		(void)ntfs_inode_reclaim(ni);
		ntfs_error(vol->mp, "Failed to map extent mft record (error %d).", err);
		return err;
	}
	if (!seq_no)
		ni->seq_no = le16_to_cpu(m->sequence_number);
	else if (le16_to_cpu(m->sequence_number) != seq_no) {
		ntfs_error(vol->mp, "Found stale extent mft reference!  Corrupt file system.  Run "
				"chkdsk.");
		err = EIO;
		goto unm_err;
	}
	if (!ntfs_extent_mft_record_belongs(base_ni, m)) {
		ntfs_extent_mft_record_foreign(base_ni, mft_no, m);
		err = EIO;
		goto unm_err;
	}
	{
		const s32 nr = base_ni->nr_extents > 0 ? base_ni->nr_extents : 0;
		if (base_ni->extent_alloc < (u32)(nr + 1) * sizeof(ntfs_inode *)) {
			const u32 new_alloc = base_ni->extent_alloc + 4 * sizeof(ntfs_inode *);
			ntfs_inode **nis = (ntfs_inode **)OSMalloc(new_alloc, ntfs_malloc_tag);
			if (!nis) {
				ntfs_error(vol->mp, "Failed to allocate internal buffer.");
				err = ENOMEM;
				goto unm_err;
			}
			if (base_ni->extent_alloc) {
				memcpy(nis, base_ni->extent_nis, (size_t)nr * sizeof(ntfs_inode *));
				OSFree(base_ni->extent_nis, base_ni->extent_alloc, ntfs_malloc_tag);
			}
			base_ni->extent_nis = nis;
			base_ni->extent_alloc = new_alloc;
		}
		base_ni->extent_nis[nr] = ni;
		base_ni->nr_extents = nr + 1;
	}
	lck_mtx_unlock(&base_ni->extent_lock);
	*ext_ni = ni;
	*ext_m = m;
	return 0;
unm_err:
	ntfs_mft_record_unmap(ni);
	lck_mtx_unlock(&base_ni->extent_lock);
	(void)ntfs_inode_reclaim(ni);
	return err;
}

errno_t ntfs_mft_record_sync(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	const u64 mft_no = ni->mft_no;
	daddr64_t blkno;
	u32 size, ofs;
	errno_t err;

	if (NInoAttr(ni))
		panic("%s(): Called for attribute inode.\n", __FUNCTION__);
	ntfs_inode *mft_ni = vol->mft_ni;
	if (!mft_ni) {
		ntfs_warning(vol->mp, "$MFT inode is missing from volume.");
		return ENOTSUP;
	}
	vnode_t mft_vn = mft_ni->vn;
	err = vnode_get(mft_vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for $MFT.");
		return err;
	}
	ntfs_mft_record_location(vol, mft_no, &blkno, &size, &ofs);
	lck_rw_lock_shared(&mft_ni->lock);
	buf_t buf = buf_getblk(mft_vn, blkno, (int)size, 0, 0, BLK_META | BLK_ONLYVALID);
	lck_rw_unlock_shared(&mft_ni->lock);
	(void)vnode_put(mft_vn);
	if (!buf)
		return 0;
	if (buf_size(buf) != size)
		panic("%s(): Buffer containing mft record 0x%llx has wrong size (0x%x instead of "
				"0x%x).", __FUNCTION__, (unsigned long long)mft_no, buf_size(buf),
				size);
	// A record mapped through a private copy is not copied into the buffer here: its holder
	// may be changing it at this moment (and holds mrec_lock, which cannot be waited for while
	// this thread holds the sector buffer its unmap needs). Its unmap puts it back and queues
	// the delayed write; what is written now is the record as last unmapped.
	if (buf_flags(buf) & B_DELWRI) {
		err = buf_bwrite(buf);
		if (err) {
			ntfs_error(vol->mp, "Failed to write mft record 0x%llx (error %d).",
					(unsigned long long)mft_no, err);
			return err;
		}
	} else
		buf_brelse(buf);
	return 0;
}

errno_t ntfs_mft_mirror_sync(ntfs_volume *vol, const s64 rec_no, const MFT_RECORD *m,
		const bool sync)
{
	daddr64_t blkno;
	u32 size, ofs;
	caddr_t data = nullptr;
	errno_t err;

	ntfs_inode *mirr_ni = vol->mftmirr_ni;
	if (!mirr_ni) {
		ntfs_error(vol->mp, "Umount time mft mirror syncing is not implemented yet.  %s",
				ntfs_please_email);
		return ENOTSUP;
	}
	lck_rw_lock_shared(&mirr_ni->lock);
	if (rec_no < 0 || (u64)rec_no >= vol->mftmirr_size)
		panic("%s(): rec_no >= vol->mftmirr_size\n", __FUNCTION__);
	vnode_t mirr_vn = mirr_ni->vn;
	err = vnode_get(mirr_vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for mft mirror.");
		goto unl;
	}
	{
		lck_spin_lock(&mirr_ni->size_lock);
		const s64 init_size = mirr_ni->initialized_size;
		lck_spin_unlock(&mirr_ni->size_lock);
		if ((rec_no << vol->mft_record_size_shift) + vol->mft_record_size > init_size) {
			ntfs_error(vol->mp, "Write past the initialized size of mft mirror.");
			err = EIO;
			goto put;
		}
	}
	ntfs_mft_record_location(vol, (u64)rec_no, &blkno, &size, &ofs);
	{
		// No buffer at all is a shortage of memory, not a broken invariant.
		buf_t buf = buf_getblk(mirr_vn, blkno, (int)size, 0, 0, BLK_META);
		if (!buf) {
			ntfs_error(vol->mp, "Failed to get buffer of mft mirror record %lld.",
					(long long)rec_no);
			err = ENOMEM;
			goto put;
		}
		err = buf_map(buf, &data);
		if (err || !data) {
			if (!err)
				err = EIO;
			ntfs_error(vol->mp, "Failed to map buffer of mft mirror record %lld (error "
					"%d).", (long long)rec_no, err);
			buf_brelse(buf);
			goto put;
		}
		memcpy(data + ofs, m, vol->mft_record_size);
		errno_t err2 = buf_unmap(buf);
		if (err2)
			ntfs_error(vol->mp, "Failed to unmap buffer of mft mirror record %lld (error "
					"%d).", (long long)rec_no, err2);
		err = sync ? buf_bwrite(buf) : buf_bawrite(buf);
		if (err)
			ntfs_error(vol->mp, "Failed to write buffer of mft mirror record %lld (error "
					"%d).", (long long)rec_no, err);
	}
put:
	(void)vnode_put(mirr_vn);
unl:
	lck_rw_unlock_shared(&mirr_ni->lock);
	if (err) {
		ntfs_error(vol->mp, "Failed to synchronize mft mirror (error code %d).  Volume will "
				"be left marked dirty on unmount.  Run chkdsk.", err);
		NVolSetErrors(vol);
	}
	return err;
}

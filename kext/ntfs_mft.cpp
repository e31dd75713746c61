// MFT record access: mapping and unmapping base and extent records through the $MFT vnode's
// buffer cache, the record sanity check, synchronous record write-back and the $MFTMirr copy;
// MFT record allocation (new base records with their first attributes, extent records) and
// freeing of extent records; and the MFT's growth (its bitmap's allocation and initialized
// size, $MFT/$DATA's allocation, formatting new records).
#include "ntfs_mft.h"

#include "kpi/kernel.h"
#include "ntfs_attr.h"
#include "ntfs_bitmap.h"
#include "ntfs_debug.h"
#include "ntfs_hash.h"
#include "ntfs_index_layout.h"
#include "ntfs_inode.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_page.h"
#include "ntfs_runlist.h"
#include "ntfs_secure.h"
#include "ntfs_time.h"
#include "ntfs_volume.h"
#include "ntfs_vfsops.h"

// Where record mft_no lives in $MFT's (or $MFTMirr's) buffer cache: the logical block, the
// buffer size and the record's offset in that buffer. Records smaller than a sector share a
// sector-sized buffer.
static void ntfs_mft_record_location(const ntfs_volume *vol, const u64 mft_no, daddr64_t *blkno,
		u32 *size, u32 *ofs)
{
	// The block number counts records even when several share a sector, so a shared buffer goes by
	// the number of its first record. With 1024-byte records in 4096-byte sectors the mask is 3:
	// record 6 gives block 4, size 4096 and offset 2 << 10 = 2048, while record 4 gives the same
	// buffer at offset 0.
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

// Checks the record header alone, so that later code can walk from attrs_offset to bytes_in_use
// without leaving the buffer of size bytes. The attribute records are not looked at here;
// ntfs_attr_record_is_sane() judges those one at a time.
bool ntfs_mft_record_is_sane(const MFT_RECORD *m, u32 size)
{
	// The size test comes before any field is read: a fixed header plus the 8 bytes of an end
	// marker must fit, or even the header fields could lie outside the buffer.
	if (!m || size < sizeof(MFT_RECORD) + 8 || !ntfs_is_file_record(m->magic))
		return false;
	const u32 allocated = le32_to_cpu(m->bytes_allocated);
	const u32 in_use = le32_to_cpu(m->bytes_in_use);
	// The 16-bit fields are widened to 32 bits, so the sums below cannot wrap. For a 1024-byte
	// record usa_count must be 3, and an array at offset 48 then ends at 54, which passes with a
	// first attribute at 56.
	const u32 usa_ofs = le16_to_cpu(m->usa_ofs);
	const u32 usa_count = le16_to_cpu(m->usa_count);
	const u32 attrs_offset = le16_to_cpu(m->attrs_offset);
	// Together these give in_use <= allocated <= size, so the later test of attrs_offset against
	// in_use also keeps it inside the buffer.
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

// Maps the record of ni and records the mapping in ni itself. On success the caller holds an
// iocount on the $MFT vnode plus either the busy buffer or a private copy under mrec_lock, until
// ntfs_mft_record_unmap(); the $MFT lock is back as the caller had it. On failure nothing is held.
// mft_is_locked must be true when the caller already holds the $MFT lock, or it would be taken a
// second time here.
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
	// This iocount lasts as long as the mapping; ntfs_mft_record_unmap() drops it. It keeps the
	// vnode, and with it the buffer, from going away under the mapped record.
	err = vnode_get(mft_vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for $MFT.");
		return err;
	}
	// The growth of $MFT changes its sizes under this lock held exclusive, so the bound checked
	// below still holds when the buffer is read.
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
	// A record that shares its sector with others is handed out as a private copy. A buffer is
	// busy for its one holder, so a thread that mapped a base record and then an extent record of
	// the same sector would otherwise wait for itself.
	if (size != vol->mft_record_size) {
		dbuf = (u8 *)OSMalloc(vol->mft_record_size, ntfs_malloc_tag);
		if (!dbuf) {
			ntfs_error(vol->mp, "Error while allocating %lu bytes for mft record double "
					"buffer.", (unsigned long)vol->mft_record_size);
			err = ENOMEM;
			goto err;
		}
		// With a private copy the buffer is given up early and cannot keep a second mapper of this
		// inode out, so mrec_lock does that until the unmap. From here on a non-null dbuf means
		// that the mutex is held, which is what the error path goes by.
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
	// Whoever gets here has the busy buffer or mrec_lock, so a mapping still recorded in the inode
	// means that an earlier one was not ended or was ended in the wrong order.
	if (ni->mrec_buf || ni->mrec_dbuf || ni->mrec)
		panic("%s(): Mft record 0x%llx is already mapped.\n", __FUNCTION__,
				(unsigned long long)mft_no);
	MFT_RECORD *m;
	if (dbuf) {
		memcpy(dbuf, data + ofs, vol->mft_record_size);
		m = (MFT_RECORD *)dbuf;
	} else
		m = (MFT_RECORD *)(data + ofs);
	// The check runs before anything is stored in ni, so a corrupt record is never visible as
	// mapped.
	if (!ntfs_mft_record_is_sane(m, vol->mft_record_size)) {
		ntfs_error(vol->mp, "Mft record 0x%llx is corrupt.  Run chkdsk.",
				(unsigned long long)mft_no);
		NVolSetErrors(vol);
		err = EIO;
		goto unm_err;
	}
	// The copy is complete, so the sector goes back at once for the users of its other records.
	// Clearing buf keeps the error path from releasing it again and makes ni record the copy
	// alone.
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
	// The unmap takes the $MFT inode from here and not from the volume, so it ends the mapping on
	// the same inode it was made on. Exactly one of mrec_buf and mrec_dbuf is set.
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
	// Reached with dbuf set only after mrec_lock was taken; a failed allocation arrives here with
	// dbuf null and the mutex free.
	if (dbuf) {
		lck_mtx_unlock(&ni->mrec_lock);
		OSFree(dbuf, vol->mft_record_size, ntfs_malloc_tag);
	}
	if (!mft_is_locked)
		lck_rw_unlock_shared(&mft_ni->lock);
	(void)vnode_put(mft_vn);
	return err;
}

// Ends a mapping made by ntfs_mft_record_map_ext(). A private copy is first put back into its
// sector buffer; then the needs-dirtying bit decides whether the buffer is queued for a delayed
// write or just released. Pointers into the record are invalid afterwards. Write failures are
// reported and marked on the volume, since there is no return value.
void ntfs_mft_record_unmap(ntfs_inode *ni)
{
	ntfs_volume *vol = ni->vol;
	const u64 mft_no = ni->mft_no;
	ntfs_inode *mft_ni = ni->mrec_mft_ni;
	buf_t buf = ni->mrec_buf;
	u8 *dbuf = ni->mrec_dbuf;
	errno_t err;

	// The comparison of the two negations is true when both or neither of buffer and copy are set,
	// so this insists on exactly one.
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
	// The fields are cleared while the buffer or mrec_lock is still held. Once that is given up
	// another thread may map the record at once, and it panics on fields left over from this
	// mapping.
	ni->mrec_mft_ni = nullptr;
	ni->mrec_buf = nullptr;
	ni->mrec_dbuf = nullptr;
	ni->mrec = nullptr;
	if (buf) {
		err = buf_unmap(buf);
		if (err)
			ntfs_error(vol->mp, "Failed to unmap buffer of mft record 0x%llx (error %d).",
					(unsigned long long)mft_no, err);
		// Testing and clearing in one step makes each request to dirty the record count for one
		// unmap. buf_bdwrite() only queues the buffer; ntfs_mft_record_sync() is what forces it
		// out. Both branches give the buffer up.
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
		// The mutex goes last, after the sector buffer has taken the copy and been released, so
		// the next mapper of this inode reads the changed record.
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
	// A sequence number of 0 on either side matches anything. For base record 0x40 with sequence
	// number 3, a record naming 0x40 with 3 or 0 belongs to it, and one naming 0x40 with 2 or
	// naming 0x41 does not.
	const MFT_REF base = le64_to_cpu(m->base_mft_record);
	if (MREF(base) != base_ni->mft_no)
		return false;
	return !MSEQNO(base) || !base_ni->seq_no || MSEQNO(base) == base_ni->seq_no;
}

// Reports the mismatch and marks the volume as having errors; the caller returns EIO. It reads the
// base reference from m, so it has to be called before the record is unmapped.
static void ntfs_extent_mft_record_foreign(ntfs_inode *base_ni, const u64 ext_no,
		const MFT_RECORD *m)
{
	ntfs_error(base_ni->vol->mp, "Extent mft record 0x%llx names base mft record 0x%llx, not "
			"0x%llx.  Run chkdsk.", (unsigned long long)ext_no,
			(unsigned long long)MREF_LE(m->base_mft_record),
			(unsigned long long)base_ni->mft_no);
	NVolSetErrors(base_ni->vol);
}

// Finds or creates the extent inode for mref, maps its record and checks that it really belongs to
// base_ni. A known extent is taken from the base inode's array; a new one is appended to it only
// after all checks have passed. extent_lock is held throughout the second path, so two threads
// cannot attach the same record twice. On success the caller unmaps *ext_ni; on failure nothing
// stays mapped.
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
		// A reference with sequence number 0 asks for whatever the record holds now. Otherwise a
		// difference means that the record was reused since the reference was written.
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
	// Not attached yet: the inode made here is in no array until the end of this path, so each
	// failure below has to reclaim it.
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
	// With no number in the reference, the inode takes over the one found in the record.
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
		// extent_alloc is in bytes and grows by four pointers at a time. With 8-byte pointers and
		// four extents in 32 bytes, a fifth needs 40, so 64 bytes are allocated, the four pointers
		// copied and the old array freed with its exact old size.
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
		// Attaching is the last step and nothing after it can fail, so no error path has to take
		// an entry out again.
		base_ni->extent_nis[nr] = ni;
		base_ni->nr_extents = nr + 1;
	}
	lck_mtx_unlock(&base_ni->extent_lock);
	*ext_ni = ni;
	*ext_m = m;
	return 0;
unm_err:
	// The unmap has to precede the reclaim, because the mapping is recorded in the inode that is
	// about to go.
	ntfs_mft_record_unmap(ni);
	lck_mtx_unlock(&base_ni->extent_lock);
	(void)ntfs_inode_reclaim(ni);
	return err;
}

// Writes the record to disk synchronously when its cached buffer is waiting for a delayed write,
// and does nothing otherwise. It does not map the record, so it needs neither mrec_lock nor a
// sanity check, and changes not yet unmapped are not covered by it.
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
	// BLK_ONLYVALID returns a buffer only if the cache holds valid data for it and never starts a
	// read.
	buf_t buf = buf_getblk(mft_vn, blkno, (int)size, 0, 0, BLK_META | BLK_ONLYVALID);
	lck_rw_unlock_shared(&mft_ni->lock);
	(void)vnode_put(mft_vn);
	// No cached buffer means that no change is pending, which counts as success.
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
		// buf_bwrite() waits for the write and releases the buffer itself, so only the clean case
		// below needs a release.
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

// Copies the record m to the same position in $MFTMirr and writes it, waiting for the write if
// sync is set. Once the mirror inode is locked, every failure leaves through the common exit,
// which marks the volume as having errors.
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
	// mftmirr_size counts records, not bytes. Callers have to leave out records beyond the mirror
	// themselves; passing one is treated as a programming error.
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
		// The end of the record must not pass the initialized size: with 1024-byte records and
		// 4096 initialized bytes, record 3 ends at 3072 + 1024 = 4096 and passes, record 4 does
		// not.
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
		// A failed unmap is only reported. The data is already in the buffer, so the write goes on
		// and its result is the one returned.
		errno_t err2 = buf_unmap(buf);
		if (err2)
			ntfs_error(vol->mp, "Failed to unmap buffer of mft mirror record %lld (error "
					"%d).", (long long)rec_no, err2);
		// Both calls take the buffer over. With buf_bawrite() the write is merely started, so a
		// later I/O error is not in this result.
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

// ---------------------------------------------------------------------------------------------
// Growing the MFT

// The trailing text of a rollback that failed.
static const char ntfs_es[] = "  Leaving inconsistent metadata.  Unmount and run chkdsk.";

// The clusters of one MFT record, at least one.
static s64 ntfs_mft_record_clusters(const ntfs_volume *vol)
{
	// With 4096-byte records and 512-byte clusters this is 8; with 1024-byte records and 4096-byte
	// clusters the shift gives 0 and the result is 1.
	const s64 nr = (s64)vol->mft_record_size >> vol->cluster_size_shift;
	return nr ? nr : 1;
}

// Whether the non-resident extent a of the record m can be edited: a whole record whose mapping
// pairs start inside it.
static bool ntfs_mft_extent_is_editable(const MFT_RECORD *m, const ATTR_RECORD *a)
{
	return ntfs_attr_record_is_sane(m, a) && a->non_resident &&
			le16_to_cpu(a->mapping_pairs_offset) < le32_to_cpu(a->length);
}

// Looks up in ctx the extent of $MFT's unnamed attribute type holding vcn, checked to be
// editable: the look-up's error, or EIO for an extent that is not.
static errno_t ntfs_mft_extent_lookup(const ATTR_TYPE type, const VCN vcn,
		ntfs_attr_search_ctx *ctx)
{
	errno_t err = ntfs_attr_lookup(type, AT_UNNAMED, 0, vcn, nullptr, 0, ctx);
	// ENOENT is passed on unchanged; the callers turn it into EIO, since an extent of $MFT that
	// cannot be found is damage and not an ordinary miss.
	if (!err && !ntfs_mft_extent_is_editable(ctx->m, ctx->a))
		err = EIO;
	return err;
}

// Moves ctx from the just rebuilt last extent of type (which maps vcn last + 1 on) to the first,
// which holds the sizes. On failure (reported) ctx is back on the last extent, its highest vcn at
// last again, for the caller's rollback, or *lost is set when even that one is not found again.
static errno_t ntfs_mft_extent_first_find(ntfs_volume *vol, ntfs_attr_search_ctx *ctx,
		const ATTR_TYPE type, const VCN last, bool *lost)
{
	const bool is_bitmap = type == AT_BITMAP;
	*lost = false;
	// The rebuilt extent may sit in an extent record that the search context gives up when it is
	// reset. It has to be marked dirty first, or the new mapping pairs would be dropped with the
	// mapping.
	NInoSetMrecNeedsDirtying(ctx->ni);
	ntfs_attr_search_ctx_reinit(ctx);
	// The extent that starts at VCN 0 is the one that carries the allocated, data and initialized
	// sizes.
	errno_t err = ntfs_mft_extent_lookup(type, 0, ctx);
	if (!err)
		return 0;
	ntfs_error(vol->mp, is_bitmap ? "Failed to find first attribute extent of mft bitmap "
			"attribute." : "Failed to find first attribute extent of mft data attribute.");
	if (err == ENOENT)
		err = EIO;
	ntfs_attr_search_ctx_reinit(ctx);
	// The last extent already has its raised highest_vcn, so it is looked up by the first new VCN.
	const errno_t err2 = ntfs_attr_lookup(type, AT_UNNAMED, 0, last + 1, nullptr, 0, ctx);
	if (err2) {
		ntfs_error(vol->mp, is_bitmap ? "Failed to find last attribute extent of mft bitmap "
				"attribute (error %d).%s" : "Failed to find last attribute extent of mft "
				"data attribute (error %d).%s", err2, ntfs_es);
		*lost = true;
		return err;
	}
	// Only the highest VCN is put back here. Length and mapping pairs are still the new ones, for
	// the caller's undo path to restore.
	ctx->a->highest_vcn = cpu_to_sle64(last);
	return err;
}

// Rewrites the mapping pairs of the extent a (in m) of ni from the extent's lowest vcn to the
// end of ni's runlist, resizing the record to fit; *resized tells whether the record's length
// changed. The messages name the attribute as what ("mft bitmap" or "mft data"). 0, ENOTSUP
// (no room in the record), EIO or the resize's error.
static errno_t ntfs_mft_extent_mapping_pairs_rebuild(ntfs_volume *vol, ntfs_inode *ni,
		MFT_RECORD *m, ATTR_RECORD *a, const bool is_bitmap, bool *resized)
{
	const VCN lowest_vcn = sle64_to_cpu(a->lowest_vcn);
	const u32 mp_ofs = le16_to_cpu(a->mapping_pairs_offset);
	const u32 old_len = le32_to_cpu(a->length);
	unsigned mp_size;
	errno_t err;

	// The runlist must already hold the new clusters, and the element found has to be a real run
	// or a hole. Anything else means that runlist and attribute disagree in memory, and writing
	// mapping pairs from it would damage $MFT itself.
	ntfs_rl_element *rl = ntfs_rl_find_vcn_nolock(ni->rl.rl, lowest_vcn);
	if (!rl)
		panic("%s(): !rl\n", __FUNCTION__);
	if (!rl->length)
		panic("%s(): !rl->length\n", __FUNCTION__);
	if (rl->lcn < LCN_HOLE)
		panic("%s(): rl->lcn < LCN_HOLE\n", __FUNCTION__);
	// The last VCN of -1 asks for everything up to the end of the runlist, here and in the build
	// below, so both calls cover the same range.
	err = ntfs_get_size_for_mapping_pairs(vol, rl, lowest_vcn, -1, &mp_size);
	if (err) {
		ntfs_error(vol->mp, is_bitmap ? "Get size for mapping pairs failed for mft bitmap "
				"attribute extent." : "Get size for mapping pairs failed for mft data "
				"attribute extent.");
		return err;
	}
	err = ntfs_attr_record_resize(m, a, mp_ofs + mp_size);
	if (err) {
		// ENOTSUP keeps a full MFT record apart from a full volume, for which the two callers
		// return ENOSPC.
		if (err == ENOSPC) {
			ntfs_error(vol->mp, is_bitmap ? "Not enough space in this mft record to "
					"accomodate extended mft bitmap attribute extent.  Cannot "
					"handle this yet." : "Not enough space in this mft record to "
					"accomodate extended mft data attribute extent.  Cannot handle "
					"this yet.");
			return ENOTSUP;
		}
		ntfs_error(vol->mp, is_bitmap ? "Failed to resize attribute record for mft bitmap "
				"attribute." : "Failed to resize attribute record for mft data "
				"attribute.");
		return err;
	}
	*resized = le32_to_cpu(a->length) != old_len;
	// The room is taken from the record's length as it is after the resize, not from mp_size. A
	// failure here leaves the record resized, so callers must treat it as changed even on error.
	err = ntfs_mapping_pairs_build(vol, (s8 *)a + mp_ofs, le32_to_cpu(a->length) - mp_ofs, rl,
			lowest_vcn, -1, NULL);
	if (err) {
		ntfs_error(vol->mp, is_bitmap ? "Failed to build mapping pairs array for mft bitmap "
				"attribute (error %d)." : "Failed to build mapping pairs array of mft "
				"data attribute (error %d).", err);
		return EIO;
	}
	return 0;
}

// Puts the extent a (in m) back to old_len bytes and its mapping pairs to ni's runlist as it is
// now (already cut back); reports a failure with the rollback's trailing text.
static void ntfs_mft_extent_restore(ntfs_volume *vol, ntfs_inode *ni, MFT_RECORD *m,
		ATTR_RECORD *a, const u32 old_len)
{
	// Length first, then contents: the pairs are rebuilt into old_len - mp_ofs bytes, which were
	// enough for the same runlist before the growth.
	errno_t err = ntfs_attr_record_resize(m, a, old_len);
	if (err) {
		ntfs_error(vol->mp, "Failed to restore attribute record in error code path (error "
				"%d).%s", err, ntfs_es);
		NVolSetErrors(vol);
		return;
	}
	const VCN lowest_vcn = sle64_to_cpu(a->lowest_vcn);
	const u32 mp_ofs = le16_to_cpu(a->mapping_pairs_offset);
	ntfs_rl_element *rl = ntfs_rl_find_vcn_nolock(ni->rl.rl, lowest_vcn);
	// A missing runlist element is an ordinary error here, not a panic as in the rebuild, because
	// this already runs in an error path.
	err = rl ? ntfs_mapping_pairs_build(vol, (s8 *)a + mp_ofs, old_len - mp_ofs, rl,
			lowest_vcn, -1, NULL) : EIO;
	if (err) {
		ntfs_error(vol->mp, "Failed to restore mapping pairs array in error code path (error "
				"%d).%s", err, ntfs_es);
		NVolSetErrors(vol);
	}
}

// Adds one cluster to the MFT bitmap: first by lengthening its last run with the neighbouring
// cluster, else by allocating a cluster and merging it. Then the mapping pairs and allocated size
// in $MFT's record are brought in line. The runlist lock is held exclusive from start to end, so
// nobody sees the runlist between growth and rollback. The initialized size is left to
// ntfs_mft_bitmap_extend_initialized_nolock().
errno_t ntfs_mft_bitmap_extend_allocation_nolock(ntfs_volume *vol)
{
	ntfs_inode *mft_ni = vol->mft_ni, *mftbmp_ni = vol->mftbmp_ni, *lcnbmp_ni = vol->lcnbmp_ni;
	ntfs_attr_search_ctx *ctx = nullptr;
	MFT_RECORD *m = nullptr;
	ATTR_RECORD *a = nullptr;
	ntfs_rl_element *rl;
	u32 old_len = 0;
	bool resized = false, mp_rebuilt = false;
	errno_t err, err2;

	lck_rw_lock_exclusive(&mftbmp_ni->rl.lock);
	lck_spin_lock(&mftbmp_ni->size_lock);
	// The last allocated VCN: with 8192 bytes allocated and 4096-byte clusters it is 8191 >> 12 =
	// 1, and the new cluster becomes VCN 2.
	const VCN ll = (mftbmp_ni->allocated_size - 1) >> vol->cluster_size_shift;
	lck_spin_unlock(&mftbmp_ni->size_lock);
	err = ntfs_attr_find_vcn_nolock(mftbmp_ni, ll, &rl, nullptr);
	// The last run must be allocated and end exactly at ll, with the zero-length terminator right
	// behind it. The code below edits both elements in place and relies on that.
	if (err || !rl->length || rl->lcn < 0 || rl->vcn + rl->length != ll + 1 ||
			rl[1].length || rl[1].vcn != ll + 1) {
		ntfs_error(vol->mp, "Failed to determine last allocated cluster of mft bitmap "
				"attribute.");
		lck_rw_unlock_exclusive(&mftbmp_ni->rl.lock);
		return err ? err : EIO;
	}
	// The first cluster behind the last run: the one tried directly, and otherwise the hint for
	// the allocator.
	const LCN lcn = rl->lcn + rl->length;
	bool taken = false;
	// The cluster right after the last run lengthens that run, but only when it is a cluster
	// of the volume: past the end it has no bit in $Bitmap (or only a padding bit).
	if (lcn < vol->nr_clusters) {
		upl_t upl;
		upl_page_info_t *pl;
		u8 *kaddr;

		// Testing and setting the bit has to be one step against other allocators, so the volume's
		// cluster bitmap lock is exclusive. The inode lock taken after it is only shared, as the
		// bitmap's size does not change.
		lck_rw_lock_exclusive(&vol->lcnbmp_lock);
		err = vnode_get(lcnbmp_ni->vn);
		if (err) {
			ntfs_error(vol->mp, "Failed to get vnode for $Bitmap.");
			lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
			lck_rw_unlock_exclusive(&mftbmp_ni->rl.lock);
			return err;
		}
		lck_rw_lock_shared(&lcnbmp_ni->lock);
		// Byte lcn >> 3 of $Bitmap is split into a page and an offset in it. With 4096-byte pages,
		// cluster 40001 lies in byte 5000, so the page at 4096 is mapped and bit 1 of its byte 904
		// is tested.
		err = ntfs_page_map(lcnbmp_ni, (lcn >> 3) & ~(s64)NTFS_PAGE_MASK, &upl, &pl, &kaddr,
				true);
		if (err) {
			ntfs_error(vol->mp, "Failed to read from lcn bitmap.");
			lck_rw_unlock_shared(&lcnbmp_ni->lock);
			(void)vnode_put(lcnbmp_ni->vn);
			lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
			lck_rw_unlock_exclusive(&mftbmp_ni->rl.lock);
			return err;
		}
		u8 *byte = kaddr + ((lcn >> 3) & NTFS_PAGE_MASK);
		const u8 bit = (u8)(1u << (lcn & 7));
		if (*byte != 0xff && !(*byte & bit)) {
			*byte |= bit;
			if (--vol->nr_free_clusters < 0)
				vol->nr_free_clusters = 0;
			taken = true;
		}
		// The last argument tells whether the page was changed; it is dirtied only if the bit was
		// set here.
		ntfs_page_unmap(lcnbmp_ni, upl, pl, taken);
		lck_rw_unlock_shared(&lcnbmp_ni->lock);
		(void)vnode_put(lcnbmp_ni->vn);
		lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
	}
	if (taken) {
		// One more cluster in the last run moves the terminator by one VCN. No element is added,
		// so the array need not grow and this path has no merge that could fail.
		rl->length++;
		rl[1].vcn++;
	} else {
		ntfs_runlist tmp{};
		err = ntfs_cluster_alloc(vol, ll + 1, 1, lcn, DATA_ZONE, true, &tmp);
		if (err) {
			ntfs_error(vol->mp, "Failed to allocate a cluster for the mft bitmap.");
			lck_rw_unlock_exclusive(&mftbmp_ni->rl.lock);
			return err == ENOMEM || err == ENOSPC ? err : EIO;
		}
		// On success the clusters of tmp belong to the bitmap's runlist and tmp is not touched
		// again. On failure tmp is still separate, so its cluster and its array are both released
		// here.
		err = ntfs_rl_merge(&mftbmp_ni->rl, &tmp);
		if (err) {
			ntfs_error(vol->mp, "Failed to merge runlists for mft bitmap.");
			err2 = ntfs_cluster_free_from_rl(vol, tmp.rl, 0, -1, nullptr);
			if (err2) {
				ntfs_error(vol->mp, "Failed to release allocated cluster (error %d).%s",
						err2, ntfs_es);
				NVolSetErrors(vol);
			}
			OSFree(tmp.rl, tmp.alloc, ntfs_malloc_tag);
			lck_rw_unlock_exclusive(&mftbmp_ni->rl.lock);
			return err == ENOMEM ? ENOMEM : EIO;
		}
	}
	err = ntfs_mft_record_map(mft_ni, &m);
	if (err) {
		ntfs_error(vol->mp, "Failed to map mft record.");
		// The undo path unmaps the record only when m is set.
		m = nullptr;
		goto undo;
	}
	ctx = ntfs_attr_search_ctx_get(mft_ni, m);
	if (!ctx) {
		ntfs_error(vol->mp, "Failed to get search context.");
		err = ENOMEM;
		goto undo;
	}
	// The extent in the record still ends at ll, so it is the old last VCN that finds it.
	err = ntfs_mft_extent_lookup(AT_BITMAP, ll, ctx);
	if (err) {
		ntfs_error(vol->mp, "Failed to find last attribute extent of mft bitmap attribute.");
		if (err == ENOENT)
			err = EIO;
		goto undo;
	}
	a = ctx->a;
	old_len = le32_to_cpu(a->length);
	// Set before the call, because the rebuild can fail after it has already resized the record or
	// overwritten its mapping pairs; the undo path has to restore it in that case too.
	mp_rebuilt = true;
	err = ntfs_mft_extent_mapping_pairs_rebuild(vol, mftbmp_ni, ctx->m, a, true, &resized);
	if (err)
		goto undo;
	a->highest_vcn = cpu_to_sle64(ll + 1);
	// A lowest VCN other than 0 means that this is a later extent, which has no size fields, so
	// the context moves to the first one.
	if (a->lowest_vcn) {
		bool lost;
		err = ntfs_mft_extent_first_find(vol, ctx, AT_BITMAP, ll, &lost);
		// Without the last extent the new mapping pairs cannot be taken back. The cluster is
		// therefore kept: the runlist stays as it is and the size in memory follows it, while the
		// volume is marked as having errors.
		if (lost) {
			lck_spin_lock(&mftbmp_ni->size_lock);
			mftbmp_ni->allocated_size += vol->cluster_size;
			lck_spin_unlock(&mftbmp_ni->size_lock);
			ntfs_attr_search_ctx_put(ctx);
			ntfs_mft_record_unmap(mft_ni);
			lck_rw_unlock_exclusive(&mftbmp_ni->rl.lock);
			NVolSetErrors(vol);
			return err;
		}
		if (err)
			goto undo;
	}
	{
		ATTR_RECORD *fa = ctx->a;
		lck_spin_lock(&mftbmp_ni->size_lock);
		mftbmp_ni->allocated_size += vol->cluster_size;
		fa->allocated_size = cpu_to_sle64(mftbmp_ni->allocated_size);
		lck_spin_unlock(&mftbmp_ni->size_lock);
	}
	NInoSetMrecNeedsDirtying(ctx->ni);
	ntfs_attr_search_ctx_put(ctx);
	ntfs_mft_record_unmap(mft_ni);
	lck_rw_unlock_exclusive(&mftbmp_ni->rl.lock);
	return 0;
undo:
	// The order matters: the clusters are found through the runlist and must be freed before it is
	// cut, and the old mapping pairs are built from the runlist after the cut.
	err2 = ntfs_cluster_free(mftbmp_ni, ll + 1, -1, ctx, nullptr);
	if (err2 || (ctx && ctx->is_error)) {
		ntfs_error(vol->mp, "Failed to release allocated cluster in error code path (error "
				"%d).%s", err2 ? err2 : ctx->error, ntfs_es);
		NVolSetErrors(vol);
	}
	err2 = ntfs_rl_truncate_nolock(vol, &mftbmp_ni->rl, ll + 1);
	if (err2) {
		ntfs_error(vol->mp, "Failed to truncate attribute runlist s in error code path (error "
				"%d).%s", err2, ntfs_es);
		NVolSetErrors(vol);
	} else if (mp_rebuilt && ctx && !ctx->is_error) {
		// The attribute is taken from the context again, since freeing the clusters was given the
		// context and may have mapped records anew.
		a = ctx->a;
		// The highest VCN may be at ll already, either because it was not raised yet or because
		// ntfs_mft_extent_first_find() put it back.
		if (sle64_to_cpu(a->highest_vcn) == ll + 1)
			a->highest_vcn = cpu_to_sle64(ll);
		(void)resized;
		ntfs_mft_extent_restore(vol, mftbmp_ni, ctx->m, a, old_len);
		NInoSetMrecNeedsDirtying(ctx->ni);
	}
	if (ctx)
		ntfs_attr_search_ctx_put(ctx);
	if (m)
		ntfs_mft_record_unmap(mft_ni);
	lck_rw_unlock_exclusive(&mftbmp_ni->rl.lock);
	return err;
}

// Maps $MFT's base record (mft_is_locked: the caller holds the $MFT lock) and finds the extent of
// the unnamed attribute type holding vcn, checked to be an editable non-resident extent. On 0 the
// caller owns *m and *ctx. Reports the mapping and context failures; a failed look-up (EIO for
// ENOENT and damage) is left to the caller to report, with *m and *ctx still held.
static errno_t ntfs_mft_extent_find(ntfs_volume *vol, const ATTR_TYPE type, const VCN vcn,
		const bool mft_is_locked, MFT_RECORD **m, ntfs_attr_search_ctx **ctx, bool *held)
{
	ntfs_inode *mft_ni = vol->mft_ni;
	*held = false;
	*ctx = nullptr;
	errno_t err = ntfs_mft_record_map_ext(mft_ni, m, mft_is_locked);
	if (err) {
		ntfs_error(vol->mp, "Failed to map mft record.");
		return err;
	}
	*ctx = ntfs_attr_search_ctx_get(mft_ni, *m);
	if (!*ctx) {
		ntfs_error(vol->mp, "Failed to get search context.");
		ntfs_mft_record_unmap(mft_ni);
		return ENOMEM;
	}
	(*ctx)->is_mft_locked = mft_is_locked;
	*held = true;
	err = ntfs_mft_extent_lookup(type, vcn, *ctx);
	// With *held set even a failed look-up leaves the record mapped and the context allocated;
	// with it clear there is nothing to release. Callers test it before calling
	// ntfs_mft_extent_release().
	return err == ENOENT ? EIO : err;
}

// The context is put before the base record is unmapped, because it refers to that record. The
// record pointer is not needed, since the inode holds the mapping.
static void ntfs_mft_extent_release(ntfs_volume *vol, MFT_RECORD *, ntfs_attr_search_ctx *ctx)
{
	ntfs_attr_search_ctx_put(ctx);
	ntfs_mft_record_unmap(vol->mft_ni);
}

// Makes 8 more bytes of the MFT bitmap usable, which is room for 64 records, all marked free. The
// caller has made sure that the allocation covers them. The sizes are raised first and the bytes
// cleared afterwards; if the clearing fails the old sizes are put back and the write's error is
// returned.
errno_t ntfs_mft_bitmap_extend_initialized_nolock(ntfs_volume *vol)
{
	ntfs_inode *mftbmp_ni = vol->mftbmp_ni;
	ntfs_attr_search_ctx *ctx;
	MFT_RECORD *m;
	bool held;
	s64 old_data_size, old_init_size, init_size;
	errno_t err;

	// The $MFT lock is taken inside the mapping, so the caller must not hold it here.
	err = ntfs_mft_extent_find(vol, AT_BITMAP, 0, false, &m, &ctx, &held);
	if (err) {
		if (held) {
			ntfs_error(vol->mp, "Failed to find first attribute extent of mft bitmap "
					"attribute.");
			ntfs_mft_extent_release(vol, m, ctx);
		}
		return err;
	}
	ATTR_RECORD *a = ctx->a;
	bool data_grows = false;
	lck_spin_lock(&mftbmp_ni->size_lock);
	old_data_size = mftbmp_ni->data_size;
	old_init_size = mftbmp_ni->initialized_size;
	init_size = old_init_size + 8;
	mftbmp_ni->initialized_size = init_size;
	a->initialized_size = cpu_to_sle64(init_size);
	// The data size follows only if it would fall behind: from 8192 initialized and 8192 data
	// bytes both become 8200, but with 8256 data bytes that size stays.
	if (old_data_size < init_size) {
		mftbmp_ni->data_size = init_size;
		a->data_size = cpu_to_sle64(init_size);
		data_grows = true;
	}
	lck_spin_unlock(&mftbmp_ni->size_lock);
	// The UBC is resized after the spin lock is dropped, as the call may block.
	if (data_grows && !ubc_setsize(mftbmp_ni->vn, init_size))
		panic("%s(): !ubc_setsize(mftbmp_ni->vn, init_size)\n", __FUNCTION__);
	NInoSetMrecNeedsDirtying(ctx->ni);
	ntfs_mft_extent_release(vol, m, ctx);
	// This writes zeroes to the 8 new bytes. They must lie inside the initialized and data sizes
	// by now, which is why both were raised first.
	err = ntfs_attr_set(mftbmp_ni, old_init_size, 8, 0);
	if (!err)
		return 0;
	ntfs_error(vol->mp, "Failed to write to mft bitmap.");
	{
		errno_t err2 = ntfs_mft_record_map(vol->mft_ni, &m);
		if (err2) {
			ntfs_error(vol->mp, "Failed to map mft record in error code path (error %d).%s",
					err2, ntfs_es);
			NVolSetErrors(vol);
			return err;
		}
		ctx = ntfs_attr_search_ctx_get(vol->mft_ni, m);
		if (!ctx) {
			ntfs_error(vol->mp, "Failed to get search context.%s", ntfs_es);
			NVolSetErrors(vol);
			ntfs_mft_record_unmap(vol->mft_ni);
			return err;
		}
		err2 = ntfs_mft_extent_lookup(AT_BITMAP, 0, ctx);
		if (err2) {
			ntfs_error(vol->mp, "Failed to find first attribute extent of mft bitmap "
					"attribute in error code path (error %d).%s", err2, ntfs_es);
			NVolSetErrors(vol);
			ntfs_mft_extent_release(vol, m, ctx);
			return err;
		}
		a = ctx->a;
		bool restore_ubc = false;
		lck_spin_lock(&mftbmp_ni->size_lock);
		mftbmp_ni->initialized_size = old_init_size;
		a->initialized_size = cpu_to_sle64(old_init_size);
		// The UBC size was changed only if the data size grew above, so a difference from the old
		// data size tells that both have to go back.
		if (ubc_getsize(mftbmp_ni->vn) != old_data_size) {
			mftbmp_ni->data_size = old_data_size;
			a->data_size = cpu_to_sle64(old_data_size);
			restore_ubc = true;
		}
		lck_spin_unlock(&mftbmp_ni->size_lock);
		if (restore_ubc && !ubc_setsize(mftbmp_ni->vn, old_data_size))
			ntfs_error(vol->mp, "Failed to restore UBC size.  Leaving UBC size out of sync "
					"with attribute data size.");
		NInoSetMrecNeedsDirtying(ctx->ni);
		ntfs_mft_extent_release(vol, m, ctx);
	}
	// The failure of the write is what is returned, however the rollback went; a rollback that
	// fails marks the volume instead.
	return err;
}

// Adds clusters to $MFT/$DATA, about 16 records' worth or at least enough for one record, and
// updates the attribute in record 0. The caller holds the $MFT lock exclusive, so records are
// mapped here with mft_is_locked true. Only the allocated size changes; data and initialized size
// are the business of ntfs_mft_data_extend_initialized(). On failure clusters, runlist, size and
// mapping pairs are put back.
errno_t ntfs_mft_data_extend_allocation_nolock(ntfs_volume *vol)
{
	ntfs_inode *mft_ni = vol->mft_ni;
	ntfs_attr_search_ctx *ctx = nullptr;
	MFT_RECORD *m = nullptr;
	ntfs_runlist tmp{};
	bool held = false, resized = false, mp_rebuilt = false;
	u32 old_len = 0;
	errno_t err, err2;

	lck_spin_lock(&mft_ni->size_lock);
	const s64 old_alloc = mft_ni->allocated_size;
	lck_spin_unlock(&mft_ni->size_lock);
	const VCN ll = (old_alloc - 1) >> vol->cluster_size_shift;
	lck_rw_lock_exclusive(&mft_ni->rl.lock);
	LCN lcn = -1;
	{
		const ntfs_runlist &r = mft_ni->rl;
		// The last array element is the terminator, so the last run is the one before it, and at
		// least two elements must exist.
		const ntfs_rl_element *last = r.rl && r.elements >= 2 ? &r.rl[r.elements - 2] : nullptr;
		if (!last || !last->length || last->lcn < 0 || last->vcn + last->length != ll + 1 ||
				last[1].length || last[1].vcn != ll + 1) {
			ntfs_error(vol->mp, "Failed to determine last allocated cluster of mft data "
					"attribute.");
			lck_rw_unlock_exclusive(&mft_ni->rl.lock);
			return EIO;
		}
		lcn = last->lcn + last->length;
	}
	const s64 min_nr = ntfs_mft_record_clusters(vol);
	// Sixteen records at once save later growth: with 1024-byte records and 4096-byte clusters
	// this is 16384 >> 12 = 4 clusters. With 64 KiB clusters the shift gives 0, and the minimum of
	// one is used.
	s64 nr = ((s64)vol->mft_record_size << 4) >> vol->cluster_size_shift;
	if (!nr)
		nr = min_nr;
	// Record numbers have 32 bits, so the grown allocation must hold fewer than 2^32 records. If
	// the larger step would reach that, the minimum is tried before giving up.
	const auto too_many = [&](s64 clusters) {
		return (u64)(old_alloc + (clusters << vol->cluster_size_shift)) >>
				vol->mft_record_size_shift >= (u64)1 << 32;
	};
	if (too_many(nr)) {
		nr = min_nr;
		if (too_many(nr)) {
			ntfs_warning(vol->mp, "Cannot allocate mft record because the maximum number "
					"of inodes (2^32) has already been reached.");
			lck_rw_unlock_exclusive(&mft_ni->rl.lock);
			return ENOSPC;
		}
	}
	for (;;) {
		err = ntfs_cluster_alloc(vol, ll + 1, nr, lcn, MFT_ZONE, true, &tmp);
		// Only a full volume is worth a second try, and only if a smaller request is left. After
		// it nr equals min_nr, so the loop ends.
		if (err == ENOSPC && nr > min_nr) {
			nr = min_nr;
			continue;
		}
		break;
	}
	if (err) {
		ntfs_error(vol->mp, "Failed to allocate the minimal number of clusters (%lld) for "
				"the mft data attribute.", (long long)nr);
		lck_rw_unlock_exclusive(&mft_ni->rl.lock);
		return err == ENOSPC || err == ENOMEM ? err : EIO;
	}
	err = ntfs_rl_merge(&mft_ni->rl, &tmp);
	if (err) {
		lck_rw_unlock_exclusive(&mft_ni->rl.lock);
		ntfs_error(vol->mp, "Failed to merge runlists for mft data attribute.");
		err2 = ntfs_cluster_free_from_rl(vol, tmp.rl, 0, -1, nullptr);
		if (err2) {
			ntfs_error(vol->mp, "Failed to release allocated cluster(s) (error %d).%s",
					err2, ntfs_es);
			NVolSetErrors(vol);
		}
		OSFree(tmp.rl, tmp.alloc, ntfs_malloc_tag);
		return err == ENOMEM ? ENOMEM : EIO;
	}
	lck_spin_lock(&mft_ni->size_lock);
	// Runlist and allocated size change under the same exclusive runlist lock, so a reader holding
	// that lock shared finds them in agreement.
	mft_ni->allocated_size += nr << vol->cluster_size_shift;
	lck_spin_unlock(&mft_ni->size_lock);
	// Unlike in the bitmap's growth, the runlist lock has to be dropped before the record is
	// mapped: reading a buffer of $MFT translates its blocks through this very runlist.
	lck_rw_unlock_exclusive(&mft_ni->rl.lock);

	err = ntfs_mft_extent_find(vol, AT_DATA, ll, true, &m, &ctx, &held);
	if (err) {
		if (held)
			ntfs_error(vol->mp, "Failed to find last attribute extent of mft data "
					"attribute.");
		goto undo;
	}
	old_len = le32_to_cpu(ctx->a->length);
	mp_rebuilt = true;
	// Readers of the runlist (block mapping of $MFT's buffers) take its lock shared; only
	// this thread, under the exclusive $MFT lock, changes it.
	lck_rw_lock_shared(&mft_ni->rl.lock);
	err = ntfs_mft_extent_mapping_pairs_rebuild(vol, mft_ni, ctx->m, ctx->a, false, &resized);
	lck_rw_unlock_shared(&mft_ni->rl.lock);
	if (err)
		goto undo;
	// The new clusters are VCNs ll + 1 to ll + nr: with ll 63 and nr 4 the extent now ends at 67.
	ctx->a->highest_vcn = cpu_to_sle64(ll + nr);
	if (ctx->a->lowest_vcn) {
		bool lost;
		err = ntfs_mft_extent_first_find(vol, ctx, AT_DATA, ll, &lost);
		// The growth can no longer be undone in the record, so the runlist and the already raised
		// size in memory stay as they are, matching the new mapping pairs.
		if (lost) {
			ntfs_mft_extent_release(vol, m, ctx);
			NVolSetErrors(vol);
			return err;
		}
		if (err)
			goto undo;
	}
	lck_spin_lock(&mft_ni->size_lock);
	ctx->a->allocated_size = cpu_to_sle64(mft_ni->allocated_size);
	lck_spin_unlock(&mft_ni->size_lock);
	NInoSetMrecNeedsDirtying(ctx->ni);
	ntfs_mft_extent_release(vol, m, ctx);
	// The sizes are in record 0 already. $MFT is not marked DirtySizes: the inode sync would
	// map record 0 under the $MFT inode's own lock, which that mapping takes again.
	return 0;
undo:
	// The same order as in the bitmap's undo: free the clusters through the runlist, lower the
	// size, cut the runlist, then rebuild the old mapping pairs from it.
	lck_rw_lock_exclusive(&mft_ni->rl.lock);
	err2 = ntfs_cluster_free(mft_ni, ll + 1, -1, held ? ctx : nullptr, nullptr);
	if (err2 || (held && ctx->is_error)) {
		ntfs_error(vol->mp, "Failed to release allocated cluster(s) in error code path "
				"(error %d).%s", err2 ? err2 : ctx->error, ntfs_es);
		NVolSetErrors(vol);
	}
	lck_spin_lock(&mft_ni->size_lock);
	mft_ni->allocated_size -= nr << vol->cluster_size_shift;
	lck_spin_unlock(&mft_ni->size_lock);
	err2 = ntfs_rl_truncate_nolock(vol, &mft_ni->rl, ll + 1);
	if (err2) {
		ntfs_error(vol->mp, "Failed to truncate attribute runlist s in error code path (error "
				"%d).%s", err2, ntfs_es);
		NVolSetErrors(vol);
	} else if (mp_rebuilt && !ctx->is_error) {
		// mp_rebuilt is set only after the extent was found, so ctx is valid whenever this is
		// reached.
		if (sle64_to_cpu(ctx->a->highest_vcn) == ll + nr)
			ctx->a->highest_vcn = cpu_to_sle64(ll);
		ntfs_mft_extent_restore(vol, mft_ni, ctx->m, ctx->a, old_len);
		NInoSetMrecNeedsDirtying(ctx->ni);
	}
	lck_rw_unlock_exclusive(&mft_ni->rl.lock);
	(void)resized;
	if (held)
		ntfs_mft_extent_release(vol, m, ctx);
	return err;
}

// Writes an empty, unused record at mft_no and raises the initialized size to cover it.
// ntfs_mft_data_extend_initialized() calls it for one record after another under the exclusive
// $MFT lock, having raised the data size and the UBC size beforehand.
errno_t ntfs_mft_record_format(ntfs_volume *vol, const s64 mft_no, const s64 new_initialized_size)
{
	ntfs_inode *mft_ni = vol->mft_ni;
	vnode_t mft_vn = mft_ni->vn;
	buf_t buf = nullptr;
	caddr_t data = nullptr;
	daddr64_t blkno;
	u32 size, ofs;
	errno_t err, err2;

	// The bound is the UBC size, so the UBC must have been extended over the record before the
	// call.
	if (mft_no < 0 || (mft_no << vol->mft_record_size_shift) + vol->mft_record_size >
			ubc_getsize(mft_vn)) {
		ntfs_error(vol->mp, "Tried to format non-existing mft record 0x%llx.",
				(unsigned long long)mft_no);
		return ENOENT;
	}
	ntfs_mft_record_location(vol, (u64)mft_no, &blkno, &size, &ofs);
	// The buffer is read and not merely obtained: when it is a whole sector, its other records
	// have to survive the write.
	err = buf_meta_bread(mft_vn, blkno, (int)size, nullptr, &buf);
	if (err) {
		ntfs_error(vol->mp, "Failed to read buffer of mft record 0x%llx (error %d).",
				(unsigned long long)mft_no, err);
		if (buf)
			buf_brelse(buf);
		return err;
	}
	err = buf_map(buf, &data);
	if (!err && !data)
		err = EIO;
	if (err) {
		ntfs_error(vol->mp, "Failed to map buffer of mft record 0x%llx (error %d).",
				(unsigned long long)mft_no, err);
		buf_brelse(buf);
		return err;
	}
	err = ntfs_mft_record_lay_out(vol, mft_no, (MFT_RECORD *)(data + ofs));
	if (err) {
		ntfs_error(vol->mp, "Failed to lay out mft record 0x%llx (error %d).",
				(unsigned long long)mft_no, err);
		err2 = buf_unmap(buf);
		if (err2)
			ntfs_error(vol->mp, "Failed to unmap buffer of mft record 0x%llx in error code "
					"path (error %d).", (unsigned long long)mft_no, err2);
		buf_brelse(buf);
		return err;
	}
	err = buf_unmap(buf);
	if (err)
		ntfs_error(vol->mp, "Failed to unmap buffer of mft record 0x%llx (error %d).",
				(unsigned long long)mft_no, err);
	lck_spin_lock(&mft_ni->size_lock);
	// The new size may neither shrink the initialized data nor pass the data size; a caller
	// breaking that is stopped here.
	if (new_initialized_size < mft_ni->initialized_size ||
			new_initialized_size > mft_ni->data_size)
		panic("%s(): new_initialized_size < mft_ni->initialized_size || "
				"new_initialized_size > mft_ni->data_size\n", __FUNCTION__);
	// The size is raised before the buffer is queued, so the delayed write finds the record inside
	// the initialized data.
	mft_ni->initialized_size = new_initialized_size;
	lck_spin_unlock(&mft_ni->size_lock);
	err = buf_bdwrite(buf);
	if (err) {
		ntfs_error(vol->mp, "Failed to write buffer of mft record 0x%llx (error %d).  Run "
				"chkdsk.", (unsigned long long)mft_no, err);
		NVolSetErrors(vol);
	}
	// A failed delayed write is reported and marks the volume, but the record counts as formatted
	// since the size already includes it.
	return 0;
}

// Makes record mft_no part of $MFT's initialized data, growing the allocation and formatting
// every record from the old initialized end up to it. Caller holds mftbmp_lock exclusive and
// the $MFT lock shared. 0 with the $MFT lock shared again (*formatted tells whether records were
// formatted, the record itself among them), or an error with the $MFT lock released and the
// sizes back as they were (allocation added and records formatted stay).
static errno_t ntfs_mft_data_extend_initialized(ntfs_volume *vol, const s64 mft_no,
		bool *formatted)
{
	ntfs_inode *mft_ni = vol->mft_ni;
	vnode_t mft_vn = mft_ni->vn;
	// The byte position just behind the wanted record: for record 100 with 1024-byte records it is
	// 101 << 10 = 103424.
	const s64 target = (mft_no + 1) << vol->mft_record_size_shift;
	s64 old_init_size, old_data_size, added = 0;
	ntfs_attr_search_ctx *ctx;
	MFT_RECORD *m;
	bool held;
	errno_t err;

	*formatted = false;
	lck_spin_lock(&mft_ni->size_lock);
	bool done = mft_ni->initialized_size >= target;
	lck_spin_unlock(&mft_ni->size_lock);
	if (done)
		return 0;
	// A failed upgrade has already given up the shared lock. Another thread may have had the lock
	// in between, so the size is tested again under the exclusive one.
	if (!lck_rw_lock_shared_to_exclusive(&mft_ni->lock)) {
		lck_rw_lock_exclusive(&mft_ni->lock);
		lck_spin_lock(&mft_ni->size_lock);
		done = mft_ni->initialized_size >= target;
		lck_spin_unlock(&mft_ni->size_lock);
		if (done) {
			lck_rw_lock_exclusive_to_shared(&mft_ni->lock);
			return 0;
		}
	}
	// One round adds clusters for at least one record, and several may be needed when the wanted
	// record lies further behind the allocation.
	for (;;) {
		lck_spin_lock(&mft_ni->size_lock);
		const s64 alloc = mft_ni->allocated_size;
		lck_spin_unlock(&mft_ni->size_lock);
		if (alloc >= target)
			break;
		err = ntfs_mft_data_extend_allocation_nolock(vol);
		if (err) {
			ntfs_error(vol->mp, "Failed to extend mft data allocation.");
			lck_rw_unlock_exclusive(&mft_ni->lock);
			return err;
		}
	}
	lck_spin_lock(&mft_ni->size_lock);
	// Saved for the undo path, after the allocation has grown: that growth is kept even if the
	// formatting fails.
	old_init_size = mft_ni->initialized_size;
	old_data_size = mft_ni->data_size;
	lck_spin_unlock(&mft_ni->size_lock);
	// Data size and UBC size have to agree before either is changed, since the undo path sets both
	// back to the same saved value.
	if (old_data_size != ubc_getsize(mft_vn))
		panic("%s(): old_data_size != ubc_getsize(mft_ni->vn)\n", __FUNCTION__);
	for (;;) {
		lck_spin_lock(&mft_ni->size_lock);
		const s64 init = mft_ni->initialized_size;
		const s64 data = mft_ni->data_size;
		const s64 end = init + vol->mft_record_size;
		bool grow = data < end;
		if (init >= target) {
			lck_spin_unlock(&mft_ni->size_lock);
			break;
		}
		if (grow) {
			// Only records past the old data size are new to the volume's counters. With init and
			// data both 65536 and 1024-byte records, end is 66560 and added rises by 1; if data
			// was 66560 already, nothing is added.
			added += (end - data) >> vol->mft_record_size_shift;
			mft_ni->data_size = end;
		}
		lck_spin_unlock(&mft_ni->size_lock);
		if (grow && !ubc_setsize(mft_vn, end))
			panic("%s(): ubc_setsize() failed.\n", __FUNCTION__);
		// The first record behind the initialized data is formatted next, and the call itself
		// raises the initialized size to end, which moves the loop on.
		err = ntfs_mft_record_format(vol, init >> vol->mft_record_size_shift, end);
		if (err) {
			ntfs_error(vol->mp, "Failed to format mft record.");
			goto undo;
		}
	}
	// The sizes are written to record 0 once, after all records are formatted; until then only the
	// values in memory have changed, which the undo path can reset.
	err = ntfs_mft_extent_find(vol, AT_DATA, 0, true, &m, &ctx, &held);
	if (err) {
		if (held) {
			ntfs_error(vol->mp, "Failed to find first attribute extent of mft data "
					"attribute.");
			ntfs_mft_extent_release(vol, m, ctx);
		}
		goto undo;
	}
	{
		ATTR_RECORD *a = ctx->a;
		lck_spin_lock(&mft_ni->size_lock);
		a->initialized_size = cpu_to_sle64(mft_ni->initialized_size);
		a->data_size = cpu_to_sle64(mft_ni->data_size);
		const s64 data_size = mft_ni->data_size;
		lck_spin_unlock(&mft_ni->size_lock);
		vol->nr_mft_records = data_size >> vol->mft_record_size_shift;
		// The new records all count as free, the wanted one included; ntfs_mft_record_alloc()
		// takes it off the count afterwards.
		vol->nr_free_mft_records += added;
		if (vol->nr_free_mft_records > vol->nr_mft_records)
			panic("%s(): vol->nr_free_mft_records > vol->nr_mft_records\n", __FUNCTION__);
		NInoSetMrecNeedsDirtying(ctx->ni);
		ntfs_mft_extent_release(vol, m, ctx);
		(void)old_data_size; // record 0 holds the sizes; see the allocation growth
	}
	lck_spin_lock(&mft_ni->size_lock);
	{
		const s64 data = mft_ni->data_size, alloc = mft_ni->allocated_size;
		const s64 init = mft_ni->initialized_size;
		lck_spin_unlock(&mft_ni->size_lock);
		if (data != ubc_getsize(mft_vn))
			panic("%s(): mft_ni->data_size != ubc_getsize(mft_ni->vn)\n", __FUNCTION__);
		if (data > alloc)
			panic("%s(): mft_ni->data_size > mft_ni->allocated_size\n", __FUNCTION__);
		if (init > data)
			panic("%s(): mft_ni->initialized_size > mft_ni->data_size\n", __FUNCTION__);
	}
	// A downgrade lets nobody take the lock exclusive in between, so the caller goes on with the
	// sizes reached here.
	lck_rw_lock_exclusive_to_shared(&mft_ni->lock);
	*formatted = true;
	return 0;
undo:
	// The initialized size goes down first and the data size last, so that at no moment is more
	// initialized than there is data.
	lck_spin_lock(&mft_ni->size_lock);
	mft_ni->initialized_size = old_init_size;
	lck_spin_unlock(&mft_ni->size_lock);
	if (!ubc_setsize(mft_vn, old_data_size))
		panic("%s(): !ubc_setsize(mft_ni->vn, old_data_size)\n", __FUNCTION__);
	lck_spin_lock(&mft_ni->size_lock);
	mft_ni->data_size = old_data_size;
	lck_spin_unlock(&mft_ni->size_lock);
	lck_rw_unlock_exclusive(&mft_ni->lock);
	return err;
}

// ---------------------------------------------------------------------------------------------
// MFT record allocation and freeing

errno_t ntfs_mft_record_lay_out(ntfs_volume *vol, const s64 mft_no, MFT_RECORD *m)
{
	const u32 size = vol->mft_record_size;

	// The number must fit the 32-bit field in the record header. This is tested before the buffer
	// is touched, so on ERANGE the record is unchanged.
	if (mft_no < 0 || (u64)mft_no >= (u64)1 << 32)
		return ERANGE;
	// Zeroing everything also clears the flags and the base reference, so a laid-out record is not
	// in use and names no base record until the caller changes that.
	memset(m, 0, size);
	m->magic = cpu_to_le32(MAGIC_FILE);
	m->usa_ofs = cpu_to_le16(MFT_RECORD_USA_OFS);
	// One entry per 512-byte block plus the sequence number itself: 3 entries for a 1024-byte
	// record, which is what ntfs_mft_record_is_sane() demands.
	const u16 usa_count = (u16)(size / NTFS_BLOCK_SIZE + 1);
	m->usa_count = cpu_to_le16(usa_count);
	// The update sequence number, the array's first entry.
	*(le16 *)((u8 *)m + MFT_RECORD_USA_OFS) = cpu_to_le16(1);
	// Numbering starts at 1 because a sequence number of 0 is treated as unknown in references and
	// matches any record.
	m->sequence_number = cpu_to_le16(1);
	// The first attribute starts on the next multiple of 8 behind the array; adding 7 and clearing
	// the low three bits rounds up.
	const u16 attrs_offset = (u16)((MFT_RECORD_USA_OFS + 2 * usa_count + 7) & ~7u);
	m->attrs_offset = cpu_to_le16(attrs_offset);
	// An empty record uses its header and the 8 bytes of the end marker, the least that
	// ntfs_mft_record_is_sane() accepts.
	m->bytes_in_use = cpu_to_le32(attrs_offset + 8u);
	m->bytes_allocated = cpu_to_le32(size);
	*(le32 *)((u8 *)m + attrs_offset) = cpu_to_le32(AT_END);
	// The header field for the record's own number exists from NTFS 3.1 on; older volumes have it
	// left at zero.
	if (vol->major_ver > 3 || (vol->major_ver == 3 && vol->minor_ver))
		m->mft_record_number = cpu_to_le32((u32)mft_no);
	return 0;
}

// Finds a clear bit in the MFT bitmap, sets it and returns its number. The search runs from a
// starting point to the limit and then from the first allocatable record up to that starting
// point. ENOSPC means that no bit was free in that range, not that the volume is full: the caller
// then extends $MFT. The caller holds mftbmp_lock and the bitmap inode's lock exclusive.
errno_t ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(ntfs_volume *vol, ntfs_inode *base_ni,
		s64 *mft_no)
{
	ntfs_inode *mft_ni = vol->mft_ni, *mftbmp_ni = vol->mftbmp_ni;
	const s64 first = (s64)MFT_FIRST_ALLOC_RECORD;

	lck_spin_lock(&mft_ni->size_lock);
	// The limit is the allocated size, not the initialized one, so the record found may not be
	// formatted yet; ntfs_mft_data_extend_initialized() takes care of that.
	s64 limit = mft_ni->allocated_size >> vol->mft_record_size_shift;
	lck_spin_unlock(&mft_ni->size_lock);
	lck_spin_lock(&mftbmp_ni->size_lock);
	const s64 bits = mftbmp_ni->initialized_size << 3;
	lck_spin_unlock(&mftbmp_ni->size_lock);
	if (bits < limit)
		limit = bits;
	// An extent record is sought right behind its base record, so the two tend to lie close
	// together. Base records continue from where the last allocation stopped.
	s64 start = base_ni ? (s64)base_ni->mft_no + 1 : vol->mft_data_pos;
	if (start < first)
		start = first;
	if (start >= limit) {
		start = first;
		if (start >= limit)
			return ENOSPC;
	}
	s64 bit = start, end = limit;
	// If the first pass starts at the first allocatable record it already covers the whole range,
	// and no second one is needed.
	bool second_pass = start == first;
	for (;;) {
		while (bit < end) {
			const s64 page_ofs = (bit >> 3) & ~(s64)NTFS_PAGE_MASK;
			upl_t upl;
			upl_page_info_t *pl;
			u8 *kaddr;

			errno_t err = ntfs_page_map(mftbmp_ni, page_ofs, &upl, &pl, &kaddr, true);
			if (err) {
				ntfs_error(vol->mp, "Failed to read mft bitmap, aborting.");
				return err;
			}
			const s64 page_bits = (s64)NTFS_PAGE_SIZE << 3;
			const s64 page_end = end < (page_ofs << 3) + page_bits ? end :
					(page_ofs << 3) + page_bits;
			// Each byte is looked at once, from the bit at which the scan enters it: its
			// lowest clear bit counts only when it is not below that bit.
			while (bit < page_end) {
				const u8 byte = kaddr[(bit >> 3) - page_ofs];
				if (byte != 0xff) {
					unsigned j = 0;
					while (byte & (1u << j))
						j++;
					// With bit 13 and byte 0x1f the lowest clear bit is j = 5, so found is 8 + 5 =
					// 13 and is taken. With byte 0x17, j is 3, below the starting bit 5, so the
					// byte is left for the second pass, which finds record 11. The comparison with
					// end matters when the limit falls inside a byte.
					const s64 found = (bit & ~7ll) + j;
					if (j >= (unsigned)(bit & 7) && found < end) {
						if ((u64)found >= (u64)1 << 32) {
							ntfs_page_unmap(mftbmp_ni, upl, pl, false);
							return ENOSPC;
						}
						// The bit is set in the page while it is still mapped and the bitmap inode
						// is locked exclusive, so finding and claiming the record are one step.
						kaddr[(bit >> 3) - page_ofs] |= (u8)(1u << j);
						ntfs_page_unmap(mftbmp_ni, upl, pl, true);
						*mft_no = found;
						return 0;
					}
				}
				// Goes to the first bit of the next byte: 13 | 7 is 15, plus 1 is 16.
				bit = (bit | 7) + 1;
			}
			ntfs_page_unmap(mftbmp_ni, upl, pl, false);
		}
		if (second_pass)
			return ENOSPC;
		second_pass = true;
		// The second pass stops where the first one began, so it covers just the part that was
		// left out.
		end = start;
		bit = first;
	}
}

// The attribute after a in a record whose attributes were laid out here.
static ATTR_RECORD *ntfs_mft_next_attr(ATTR_RECORD *a)
{
	return (ATTR_RECORD *)((u8 *)a + le32_to_cpu(a->length));
}

static void *ntfs_mft_attr_value(ATTR_RECORD *a)
{
	return (u8 *)a + le16_to_cpu(a->value_offset);
}

// Inserts $STANDARD_INFORMATION at a: 48 bytes, or 72 with a security id; all four times t.
static void ntfs_standard_info_attribute_insert(MFT_RECORD *m, ATTR_RECORD *a,
		const u32 file_attributes, const u32 security_id, const struct timespec t)
{
	const u32 len = security_id ? STANDARD_INFORMATION_V3_SIZE : STANDARD_INFORMATION_V1_SIZE;
	// A record that was just laid out is expected to have room for its first attributes, so a
	// failed insertion is a programming error here and in the inserting functions below.
	if (ntfs_resident_attr_record_insert_internal(m, a, AT_STANDARD_INFORMATION, nullptr, 0,
			len))
		panic("%s(): Failed to insert standard information attribute.\n", __FUNCTION__);
	STANDARD_INFORMATION *si = (STANDARD_INFORMATION *)ntfs_mft_attr_value(a);
	const sle64 nt = utc2ntfs(t);
	si->creation_time = nt;
	si->last_data_change_time = nt;
	si->last_mft_change_time = nt;
	si->last_access_time = nt;
	si->file_attributes = cpu_to_le32(file_attributes);
	// The short form of 48 bytes has no such field; writing it would overrun the value.
	if (security_id)
		si->security_id = cpu_to_le32(security_id);
}

// Inserts $SECURITY_DESCRIPTOR at a with the default descriptor for va's type and the volume's
// version.
static void ntfs_sd_attribute_insert(ntfs_volume *vol, MFT_RECORD *m, ATTR_RECORD *a,
		struct vnode_attr *va)
{
	const bool is_dir = va->va_type == VDIR;
	const SDS_ENTRY *sds = vol->major_ver >= 2 ?
			(is_dir ? ntfs_dir_sds_entry : ntfs_file_sds_entry) :
			(is_dir ? ntfs_dir_sds_entry_old : ntfs_file_sds_entry_old);
	// The entry's length includes its SDS_ENTRY header. Only the descriptor behind the header goes
	// into the attribute.
	const u32 len = le32_to_cpu(sds->length) - (u32)sizeof(SDS_ENTRY);
	if (ntfs_resident_attr_record_insert_internal(m, a, AT_SECURITY_DESCRIPTOR, nullptr, 0,
			len))
		panic("%s(): Failed to insert security descriptor attribute.\n", __FUNCTION__);
	memcpy(ntfs_mft_attr_value(a), (const u8 *)sds + sizeof(SDS_ENTRY), len);
}

// Inserts the empty "$I30" index root at a.
static void ntfs_index_root_attribute_insert(ntfs_volume *vol, MFT_RECORD *m, ATTR_RECORD *a)
{
	// The value is the index root plus a single entry header, the end entry, which has no key.
	const u32 len = (u32)sizeof(INDEX_ROOT) + INDEX_ENTRY_HEADER_SIZE;
	if (ntfs_resident_attr_record_insert_internal(m, a, AT_INDEX_ROOT, I30, I30_LEN, len))
		panic("%s(): Failed to insert index root attribute.\n", __FUNCTION__);
	INDEX_ROOT *ir = (INDEX_ROOT *)ntfs_mft_attr_value(a);
	ir->type = cpu_to_le32(AT_FILENAME);
	ir->collation_rule = cpu_to_le32(COLLATION_FILENAME);
	ir->index_block_size = cpu_to_le32(vol->index_block_size);
	ir->clusters_per_index_block = vol->clusters_per_index_block;
	// Offset and length count from the start of the index header, not of the index root. The
	// allocated size equals the length, so the first name added to the directory has to enlarge
	// the value.
	ir->index.entries_offset = cpu_to_le32((u32)sizeof(INDEX_HEADER));
	ir->index.index_length = cpu_to_le32((u32)sizeof(INDEX_HEADER) + INDEX_ENTRY_HEADER_SIZE);
	ir->index.allocated_size = ir->index.index_length;
	ir->index.flags = 0;
	INDEX_ENTRY *ie = (INDEX_ENTRY *)((u8 *)&ir->index + sizeof(INDEX_HEADER));
	ie->indexed_file = 0;
	ie->length = cpu_to_le16(INDEX_ENTRY_HEADER_SIZE);
	ie->key_length = 0;
	ie->flags = cpu_to_le16(INDEX_ENTRY_END);
}

// The unnamed resident $DATA of a new non-directory at a: the device value for block and
// character devices, one zero byte for sockets, nothing otherwise.
static void ntfs_data_attribute_insert(MFT_RECORD *m, ATTR_RECORD *a, struct vnode_attr *va)
{
	const bool is_dev = va->va_type == VBLK || va->va_type == VCHR;
	const u32 len = is_dev ? (u32)sizeof(DEVICE_FILE_VALUE) : va->va_type == VSOCK ? 1 : 0;
	if (ntfs_resident_attr_record_insert_internal(m, a, AT_DATA, nullptr, 0, len))
		panic("%s(): Failed to insert data attribute.\n", __FUNCTION__);
	if (is_dev) {
		DEVICE_FILE_VALUE *dv = (DEVICE_FILE_VALUE *)ntfs_mft_attr_value(a);
		memcpy(dv->magic, va->va_type == VBLK ? NTFS_INTX_BLK_MAGIC : NTFS_INTX_CHR_MAGIC, 8);
		// The upper 8 bits of the device number are the major and the lower 24 the minor number:
		// 0x0e000002 gives 14 and 2. The cast to u32 comes first, so a negative value is not
		// sign-extended into the 64-bit fields.
		dv->major = cpu_to_le64((u64)(u32)va->va_rdev >> 24);
		dv->minor = cpu_to_le64((u64)(u32)va->va_rdev & 0xffffff);
	}
}

// The security id a new record of va's type carries: 0 when the volume stores descriptors in
// the records, else the volume's default (looked up once when not known yet; 0 when that fails).
static u32 ntfs_mft_new_security_id(ntfs_volume *vol, struct vnode_attr *va)
{
	if (NVolUseSDAttr(vol))
		return 0;
	const bool is_dir = va->va_type == VDIR;
	// At most two passes: the id is read, looked up if it is still 0, and read again. The spin
	// lock is dropped for the look-up, and a 0 on the second pass is returned, which makes the
	// caller store a descriptor in the record.
	for (int pass = 0;; pass++) {
		lck_spin_lock(&vol->security_id_lock);
		const u32 id = is_dir ? vol->default_dir_security_id : vol->default_file_security_id;
		lck_spin_unlock(&vol->security_id_lock);
		if (id || pass)
			return id;
		if (ntfs_default_security_id_init(vol, va))
			return 0;
	}
}

// Sets up the new base inode ni of the record m from va and the file attributes.
static void ntfs_mft_new_inode_setup(ntfs_volume *vol, ntfs_inode *ni, const MFT_RECORD *m,
		struct vnode_attr *va, const u32 file_attributes)
{
	ni->seq_no = le16_to_cpu(m->sequence_number);
	// Everyone gets full access less the mount's masks, dmask for directories and fmask for the
	// rest: an fmask of 022 gives 0755. Symbolic links keep 0777.
	ni->mode = 0777;
	if (va->va_type == VDIR) {
		ni->mode |= S_IFDIR;
		ni->mode &= (u16)~vol->dmask;
		NInoSetMstProtected(ni);
		// A directory inode stands for its "$I30" index and not for a data stream. The new
		// directory has only an index root, so the index block geometry stays at 0.
		ni->type = AT_INDEX_ALLOCATION;
		ni->name = I30;
		ni->name_len = I30_LEN;
		ni->vcn_size = 0;
		ni->collation_rule = 0;
		ni->vcn_size_shift = 0;
	} else {
		switch (va->va_type) {
		case VREG: ni->mode |= S_IFREG; break;
		case VBLK: ni->mode |= S_IFBLK; break;
		case VCHR: ni->mode |= S_IFCHR; break;
		case VLNK: ni->mode |= S_IFLNK; break;
		case VSOCK: ni->mode |= S_IFSOCK; break;
		case VFIFO: ni->mode |= S_IFIFO; break;
		default:
			panic("%s(): Should never have gotten here for va->va_type 0x%x.\n",
					__FUNCTION__, (unsigned)va->va_type);
		}
		if (va->va_type != VLNK)
			ni->mode &= (u16)~vol->fmask;
		if (va->va_type == VBLK || va->va_type == VCHR)
			ni->rdev = (u32)va->va_rdev;
		ni->type = AT_DATA;
	}
	ni->file_attributes = file_attributes;
	// Only directories can bring these bits here, because ntfs_mft_record_alloc() strips them for
	// other types; their $DATA would otherwise be described wrongly.
	if (file_attributes & (FILE_ATTR_COMPRESSED | FILE_ATTR_ENCRYPTED)) {
		if (va->va_type != VDIR)
			panic("%s(): !S_ISDIR(ni->mode) && (file_attributes & (FILE_ATTR_COMPRESSED "
					"| FILE_ATTR_ENCRYPTED))\n", __FUNCTION__);
		if (file_attributes & FILE_ATTR_COMPRESSED)
			NInoSetCompressed(ni);
		if (file_attributes & FILE_ATTR_ENCRYPTED)
			NInoSetEncrypted(ni);
	}
	if (file_attributes & FILE_ATTR_SPARSE)
		NInoSetSparse(ni);
	ni->creation_time = va->va_create_time;
	ni->last_data_change_time = va->va_create_time;
	ni->last_mft_change_time = va->va_create_time;
	ni->last_access_time = va->va_create_time;
	ntfs_inode_afpinfo_cache(ni, nullptr, 0);
	if (va->va_type == VLNK) {
		// These eight characters are the Finder type and creator of a symbolic link. They are only
		// cached here, and the dirty bit has them written later.
		memcpy(ni->finder_info, "slnkrhap", 8);
		NInoSetDirtyFinderInfo(ni);
	}
}

// Clears MFT_RECORD_IN_USE of record mft_no again when a failed allocation had already queued
// the record's buffer for writing. Caller holds the $MFT lock.
static void ntfs_mft_record_unuse(ntfs_volume *vol, const s64 mft_no)
{
	vnode_t mft_vn = vol->mft_ni->vn;
	buf_t buf = nullptr;
	caddr_t data = nullptr;
	daddr64_t blkno;
	u32 size, ofs;

	// The failed allocation has already given the buffer away with its delayed write, so it must
	// be read again before the flag can be cleared.
	ntfs_mft_record_location(vol, (u64)mft_no, &blkno, &size, &ofs);
	errno_t err = buf_meta_bread(mft_vn, blkno, (int)size, nullptr, &buf);
	if (err) {
		ntfs_error(vol->mp, "Failed to re-read buffer of mft record 0x%llx in error code path "
				"(error %d).%s", (unsigned long long)mft_no, err, ntfs_es);
		NVolSetErrors(vol);
		if (buf)
			buf_brelse(buf);
		return;
	}
	err = buf_map(buf, &data);
	if (err || !data) {
		ntfs_error(vol->mp, "Failed to re-map buffer of mft record 0x%llx in error code path "
				"(error %d).%s", (unsigned long long)mft_no, err ? err : EIO, ntfs_es);
		NVolSetErrors(vol);
		buf_brelse(buf);
		return;
	}
	MFT_RECORD *m = (MFT_RECORD *)(data + ofs);
	m->flags &= ~cpu_to_le16(MFT_RECORD_IN_USE);
	(void)buf_unmap(buf);
	err = buf_bdwrite(buf);
	if (err)
		ntfs_error(vol->mp, "Failed to write buffer of mft record 0x%llx in error code path "
				"(error %d).", (unsigned long long)mft_no, err);
}

// Allocates an MFT record and returns it mapped, with its inode. With va given it becomes the base
// record of a new file in the directory base_ni; with va null it becomes an extent record of
// base_ni. The steps are: claim a bit in the MFT bitmap, make sure the record is initialized, fill
// it, queue its buffer, then map it through its inode. A failure undoes them in reverse from the
// matching label.
errno_t ntfs_mft_record_alloc(ntfs_volume *vol, struct vnode_attr *va, struct componentname *cn,
		ntfs_inode *base_ni, ntfs_inode **new_ni, MFT_RECORD **new_m, ATTR_RECORD **new_a)
{
	if (!new_ni || !new_m || !new_a)
		panic("%s(): !new_ni || !new_m || !new_a\n", __FUNCTION__);
	if (!base_ni)
		panic("%s(): !base_ni\n", __FUNCTION__);
	ntfs_inode *mft_ni = vol->mft_ni, *mftbmp_ni = vol->mftbmp_ni, *ni = nullptr;
	vnode_t mft_vn = mft_ni->vn, mftbmp_vn = mftbmp_ni->vn;
	const bool is_base = va != nullptr;
	buf_t buf = nullptr;
	caddr_t data = nullptr;
	MFT_RECORD *m = nullptr, *nm = nullptr;
	ATTR_RECORD *a;
	daddr64_t blkno;
	u32 size, ofs;
	s64 bit = -1, old_data_pos = 0;
	bool formatted = false, counted = false, changed = false, written = false;
	errno_t err;

	// The locks nest as mftbmp_lock, then the bitmap inode's lock, then the $MFT lock. mftbmp_lock
	// also guards the search position and the record counters.
	lck_rw_lock_exclusive(&vol->mftbmp_lock);
	err = vnode_get(mft_vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for $MFT.");
		lck_rw_unlock_exclusive(&vol->mftbmp_lock);
		return err;
	}
	err = vnode_get(mftbmp_vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for $MFT/$Bitmap.");
		(void)vnode_put(mft_vn);
		lck_rw_unlock_exclusive(&vol->mftbmp_lock);
		return err;
	}
search:
	lck_rw_lock_exclusive(&mftbmp_ni->lock);
	err = ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(vol, is_base ? nullptr : base_ni, &bit);
	if (err == ENOSPC) {
		// No clear bit where the search may look: take the first record past $MFT's
		// initialized data when the bitmap covers it, else grow the bitmap by 64 records.
		lck_spin_lock(&mft_ni->size_lock);
		const s64 r = mft_ni->initialized_size >> vol->mft_record_size_shift;
		lck_spin_unlock(&mft_ni->size_lock);
		lck_spin_lock(&mftbmp_ni->size_lock);
		const s64 b = mftbmp_ni->initialized_size;
		const s64 b_alloc = mftbmp_ni->allocated_size;
		lck_spin_unlock(&mftbmp_ni->size_lock);
		// With 256 initialized records and a bitmap of 40 bytes, 256 < 320 and bit 256 is taken.
		// With 32 bytes all 256 bits are used up, so the bitmap grows and bit 8 * 32 = 256 is the
		// first of the new 64.
		if (r < 8 * b && b > 3)
			bit = r < (s64)MFT_FIRST_ALLOC_RECORD ? (s64)MFT_FIRST_ALLOC_RECORD : r;
		else {
			bit = 8 * b;
			// The allocation grows only when the 8 new bytes do not fit into it. With 4096-byte
			// clusters one added cluster serves 512 such steps.
			if (b_alloc < b + 8) {
				err = ntfs_mft_bitmap_extend_allocation_nolock(vol);
				if (err) {
					lck_rw_unlock_exclusive(&mftbmp_ni->lock);
					goto unl;
				}
			}
			err = ntfs_mft_bitmap_extend_initialized_nolock(vol);
			if (err) {
				lck_rw_unlock_exclusive(&mftbmp_ni->lock);
				goto unl;
			}
		}
		if ((u64)bit >= (u64)1 << 32) {
			ntfs_warning(vol->mp, "Cannot allocate mft record because the maximum number "
					"of inodes (2^32) has already been reached.");
			lck_rw_unlock_exclusive(&mftbmp_ni->lock);
			err = ENOSPC;
			goto unl;
		}
		// The successful search has set its bit itself; only a record picked in this branch still
		// needs it.
		err = ntfs_bitmap_set_bit(mftbmp_ni, bit);
		if (err) {
			ntfs_error(vol->mp, "Failed to allocate bit in mft bitmap.");
			lck_rw_unlock_exclusive(&mftbmp_ni->lock);
			goto unl;
		}
	} else if (err) {
		lck_rw_unlock_exclusive(&mftbmp_ni->lock);
		goto unl;
	}
	// mftbmp_lock stays held, so no other allocation can run between claiming the bit and
	// extending $MFT.
	lck_rw_unlock_exclusive(&mftbmp_ni->lock);
	lck_rw_lock_shared(&mft_ni->lock);
	err = ntfs_mft_data_extend_initialized(vol, bit, &formatted);
	if (err)
		goto clear_bit; // the $MFT lock is released
	old_data_pos = vol->mft_data_pos;
	vol->mft_data_pos = bit + 1;
	if (--vol->nr_free_mft_records < 0)
		vol->nr_free_mft_records = 0;
	counted = true;
	// The set bit now reserves the record, so other allocations may go on. The shared $MFT lock is
	// kept until the record is mapped or rolled back, and the mapping calls below are therefore
	// told that it is held.
	lck_rw_unlock_exclusive(&vol->mftbmp_lock);

	ntfs_mft_record_location(vol, (u64)bit, &blkno, &size, &ofs);
	err = buf_meta_bread(mft_vn, blkno, (int)size, nullptr, &buf);
	if (err) {
		ntfs_error(vol->mp, "Failed to read buffer of mft record 0x%llx (error %d).",
				(unsigned long long)bit, err);
		if (buf)
			buf_brelse(buf);
		buf = nullptr;
		goto rollback;
	}
	err = buf_map(buf, &data);
	if (!err && !data)
		err = EIO;
	if (err) {
		ntfs_error(vol->mp, "Failed to map buffer of mft record 0x%llx (error %d).",
				(unsigned long long)bit, err);
		buf_brelse(buf);
		buf = nullptr;
		goto rollback;
	}
	m = (MFT_RECORD *)(data + ofs);
	// A record formatted just now is known to be empty. An older one has to be examined first and
	// then laid out anew.
	if (!formatted) {
		// The bitmap and the record disagree. The bit is left set, so the record is not offered
		// again, and the search is repeated for another one.
		if (ntfs_is_file_record(m->magic) &&
				(le16_to_cpu(m->flags) & MFT_RECORD_IN_USE)) {
			ntfs_warning(vol->mp, "Mft record 0x%llx was marked free in mft bitmap but is "
					"marked used itself.  Marking it used in mft bitmap.  This "
					"indicates a corrupt file system.  Unmount and run chkdsk.",
					(unsigned long long)bit);
			(void)buf_unmap(buf);
			buf_brelse(buf);
			buf = nullptr;
			lck_rw_unlock_shared(&mft_ni->lock);
			lck_rw_lock_exclusive(&vol->mftbmp_lock);
			NVolSetErrors(vol);
			// The free count was lowered for this record and stays so, as the record is not free.
			// The flag is reset because the next round counts its own record.
			counted = false;
			goto search;
		}
		// The old sequence number survives the new layout, so references to the record's earlier
		// file can still be told apart from references to the new one.
		const u16 seq_no = le16_to_cpu(m->sequence_number);
		u16 usn = 0;
		const u16 usa_ofs = le16_to_cpu(m->usa_ofs);
		// The update sequence number is kept only from where it can lie in the record.
		if (usa_ofs < 510)
			memcpy(&usn, (u8 *)m + usa_ofs, sizeof(usn));
		usn = le16_to_cpu(usn);
		err = ntfs_mft_record_lay_out(vol, bit, m);
		if (err) {
			ntfs_error(vol->mp, "Failed to lay out allocated mft record 0x%llx.",
					(unsigned long long)bit);
			goto rollback;
		}
		if (seq_no)
			m->sequence_number = cpu_to_le16(seq_no);
		// The update sequence number is carried over too, except for 0 and 0xffff, where the 1
		// from the layout stays.
		if (usn && usn != 0xffff) {
			const le16 v = cpu_to_le16(usn);
			memcpy((u8 *)m + MFT_RECORD_USA_OFS, &v, sizeof(v));
		}
	}
	m->flags |= cpu_to_le16(MFT_RECORD_IN_USE);
	// From here on a rollback has to clear the in-use flag again and write the buffer, not just
	// release it.
	changed = true;
	if (is_base) {
		const bool is_dir = va->va_type == VDIR;
		// The new file inherits these attributes from its parent directory, which is what base_ni
		// is in this case.
		u32 fa = base_ni->file_attributes & (FILE_ATTR_SPARSE | FILE_ATTR_COMPRESSED |
				FILE_ATTR_NOT_CONTENT_INDEXED | FILE_ATTR_ENCRYPTED);
		if (is_dir)
			m->flags |= cpu_to_le16(MFT_RECORD_IS_DIRECTORY);
		else {
			// Only directories pass sparse, compressed and encrypted on to their
			// children's defaults: the $DATA of any other new file is resident, so none
			// of these describes it.
			fa &= ~(FILE_ATTR_COMPRESSED | FILE_ATTR_ENCRYPTED | FILE_ATTR_SPARSE);
			fa |= FILE_ATTR_ARCHIVE;
			if (va->va_type == VBLK || va->va_type == VCHR || va->va_type == VSOCK ||
					va->va_type == VFIFO)
				fa |= FILE_ATTR_SYSTEM;
		}
		// An id of 0 means that the record has to carry its own security descriptor, and the short
		// form of the standard information goes with it.
		const u32 security_id = ntfs_mft_new_security_id(vol, va);
		// The attributes are added in ascending order of type, as a record requires: standard
		// information, security descriptor if needed, then index root or data. Each one goes right
		// behind the one before.
		a = (ATTR_RECORD *)((u8 *)m + le16_to_cpu(m->attrs_offset));
		ntfs_standard_info_attribute_insert(m, a, fa, security_id, va->va_create_time);
		a = ntfs_mft_next_attr(a);
		if (!security_id) {
			ntfs_sd_attribute_insert(vol, m, a, va);
			a = ntfs_mft_next_attr(a);
		}
		if (is_dir)
			ntfs_index_root_attribute_insert(vol, m, a);
		else
			ntfs_data_attribute_insert(m, a, va);
		const ntfs_inode_key key = {(u64)bit, nullptr, 0, 0, 0};
		ni = ntfs_inode_hash_get(vol, &key);
		if (!ni) {
			ntfs_error(vol->mp, "Failed to allocate ntfs inode (ENOMEM).");
			err = ENOMEM;
			goto rollback;
		}
		// The record was free until now, so an inode found already set up under its number would
		// be a stale one.
		if (!NInoAlloc(ni))
			panic("%s(): !NInoAlloc(ni)\n", __FUNCTION__);
		ntfs_mft_new_inode_setup(vol, ni, m, va, fa);
		// The resulting mode and flags are handed back through va. SF_ARCHIVED is the reverse of
		// the archive attribute: a new file has the attribute and so not the flag.
		va->va_mode = ni->mode;
		va->va_flags = 0;
		if (fa & FILE_ATTR_READONLY)
			va->va_flags |= UF_IMMUTABLE;
		if (fa & FILE_ATTR_HIDDEN)
			va->va_flags |= UF_HIDDEN;
		if (!(fa & FILE_ATTR_ARCHIVE))
			va->va_flags |= SF_ARCHIVED;
		// The vnode is created while the buffer is still held, so a failure can take the record
		// back directly in that buffer.
		err = ntfs_inode_add_vnode_attr(ni, false, base_ni->vn, cn, false);
		if (err) {
			(void)ntfs_inode_reclaim(ni);
			ni = nullptr;
			goto rollback;
		}
		(void)buf_unmap(buf);
		// The buffer must be given up before the record is mapped, since the mapping reads the
		// same buffer and would wait for it. With buf null and written set, a later rollback goes
		// through ntfs_mft_record_unuse().
		err = buf_bdwrite(buf);
		buf = nullptr;
		written = true;
		if (err) {
			ntfs_error(vol->mp, "Failed to write buffer of mft record 0x%llx (error %d).  "
					"Run chkdsk.", (unsigned long long)bit, err);
			NVolSetErrors(vol);
			goto undo_inode;
		}
		err = ntfs_mft_record_map_ext(ni, &nm, true);
		if (err)
			goto undo_inode;
		lck_rw_unlock_shared(&mft_ni->lock);
		// Positions are computed anew from nm, which may be a private copy at another address than
		// the buffer filled above.
		a = (ATTR_RECORD *)((u8 *)nm + le16_to_cpu(nm->attrs_offset));
		if (le32_to_cpu(a->type) != AT_STANDARD_INFORMATION)
			panic("%s(): a->type != AT_STANDARD_INFORMATION\n", __FUNCTION__);
		a = ntfs_mft_next_attr(a);
		// The attribute behind the standard information is returned as the place where the caller
		// inserts the file name; the types stay in order only if everything from there on sorts
		// after it.
		if (le32_to_cpu(a->type) <= AT_FILENAME)
			panic("%s(): a->type <= AT_FILENAME\n", __FUNCTION__);
	} else {
		const u16 seq_no = le16_to_cpu(m->sequence_number);
		// The base reference has to be in the buffer before the mapping below, which refuses a
		// record that does not name base_ni as its base.
		m->base_mft_record = cpu_to_le64(MK_MREF(base_ni->mft_no, base_ni->seq_no));
		(void)buf_unmap(buf);
		err = buf_bdwrite(buf);
		buf = nullptr;
		written = true;
		if (err) {
			ntfs_error(vol->mp, "Failed to write buffer of mft record 0x%llx (error %d).  "
					"Run chkdsk.", (unsigned long long)bit, err);
			NVolSetErrors(vol);
			goto rollback;
		}
		err = ntfs_extent_mft_record_map_ext(base_ni, MK_MREF((u64)bit, seq_no), &ni, &nm,
				true);
		if (err) {
			ntfs_error(vol->mp, "Failed to map allocated mft record 0x%llx (error %d).",
					(unsigned long long)bit, err);
			ni = nullptr;
			goto rollback;
		}
		lck_rw_unlock_shared(&mft_ni->lock);
		a = (ATTR_RECORD *)((u8 *)nm + le16_to_cpu(nm->attrs_offset));
	}
	// The caller is going to add attributes, so the record is written at its unmap. The two
	// iocounts taken at the start can go, because the mapping holds one of its own on $MFT.
	NInoSetMrecNeedsDirtying(ni);
	(void)vnode_put(mftbmp_vn);
	(void)vnode_put(mft_vn);
	*new_ni = ni;
	*new_m = nm;
	*new_a = a;
	return 0;
undo_inode:
	{
		// The vnode is remembered first, as ni is not to be used once it is unlocked and its vnode
		// recycled.
		vnode_t vn = ni->vn;
		ntfs_inode_unlock_alloc(ni);
		(void)vnode_recycle(vn);
		(void)vnode_put(vn);
		ni = nullptr;
	}
rollback:
	// Three cases: the buffer is still held and changed, so the flag is cleared and the buffer
	// written; held but unchanged, so it is just released; or already queued, so it has to be read
	// again.
	if (buf) {
		if (changed)
			m->flags &= ~cpu_to_le16(MFT_RECORD_IN_USE);
		(void)buf_unmap(buf);
		if (changed) {
			errno_t err2 = buf_bdwrite(buf);
			if (err2)
				ntfs_error(vol->mp, "Failed to write buffer of mft record 0x%llx in "
						"error code path (error %d).",
						(unsigned long long)bit, err2);
		} else
			buf_brelse(buf);
	} else if (written)
		ntfs_mft_record_unuse(vol, bit);
	// The $MFT lock is dropped before mftbmp_lock is taken. An allocating thread takes them the
	// other way round, and holding one while waiting for the other could deadlock.
	lck_rw_unlock_shared(&mft_ni->lock);
	lck_rw_lock_exclusive(&vol->mftbmp_lock);
	vol->nr_free_mft_records++;
	// The search position only moves back, so that the released record is found again; if another
	// allocation has already set it lower, it stays.
	if (old_data_pos < vol->mft_data_pos)
		vol->mft_data_pos = old_data_pos;
clear_bit:
	{
		lck_rw_lock_shared(&mftbmp_ni->lock);
		errno_t err2 = ntfs_bitmap_clear_bit(mftbmp_ni, bit);
		lck_rw_unlock_shared(&mftbmp_ni->lock);
		if (err2) {
			ntfs_error(vol->mp, "Failed to clear bit in mft bitmap.%s", ntfs_es);
			NVolSetErrors(vol);
			// The record stays marked as used in the bitmap, so the increment made by the rollback
			// is taken back. An allocation that failed before it was counted has nothing to
			// correct.
			if (counted && --vol->nr_free_mft_records < 0)
				vol->nr_free_mft_records = 0;
		}
	}
unl:
	lck_rw_unlock_exclusive(&vol->mftbmp_lock);
	(void)vnode_put(mftbmp_vn);
	(void)vnode_put(mft_vn);
	return err;
}

// Detaches the extent inode ni from base_ni, marks its mapped record m unused and releases its bit
// in the MFT bitmap. The record is unmapped and the inode reclaimed here, so the caller may use
// neither afterwards. The bit is cleared last: once it is clear, another thread may allocate the
// record at once.
errno_t ntfs_extent_mft_record_free(ntfs_inode *base_ni, ntfs_inode *ni, MFT_RECORD *m)
{
	ntfs_volume *vol = ni->vol;
	const u64 mft_no = ni->mft_no;

	if (NInoAttr(ni))
		panic("%s(): NInoAttr(ni)\n", __FUNCTION__);
	// An nr_extents of -1 marks an extent inode; a base inode counts its extents from 0.
	if (ni->nr_extents != -1)
		panic("%s(): ni->nr_extents != -1\n", __FUNCTION__);
	if (base_ni->nr_extents <= 0)
		panic("%s(): base_ni->nr_extents <= 0\n", __FUNCTION__);
	lck_mtx_lock(&base_ni->extent_lock);
	{
		s32 i;
		for (i = 0; i < base_ni->nr_extents; i++)
			if (base_ni->extent_nis[i] == ni)
				break;
		if (i >= base_ni->nr_extents)
			panic("%s(): Extent mft_no 0x%llx is not attached to its base mft_no "
					"0x%llx.\n", __FUNCTION__, (unsigned long long)mft_no,
					(unsigned long long)base_ni->mft_no);
		// Closes the gap: with three extents and i = 0 two pointers move down, and for the last
		// extent the size is 0 and nothing moves.
		memmove(&base_ni->extent_nis[i], &base_ni->extent_nis[i + 1],
				(size_t)(base_ni->nr_extents - i - 1) * sizeof(ntfs_inode *));
		// With the last extent gone the array is freed and its size set to 0, so the next
		// attachment allocates a new one and does not copy from a freed one.
		if (!--base_ni->nr_extents) {
			OSFree(base_ni->extent_nis, base_ni->extent_alloc, ntfs_malloc_tag);
			base_ni->extent_nis = nullptr;
			base_ni->extent_alloc = 0;
		}
	}
	lck_mtx_unlock(&base_ni->extent_lock);
	m->flags &= ~cpu_to_le16(MFT_RECORD_IN_USE);
	// The number changes with each release, so old references to the record no longer match. It
	// wraps from 0xffff to 1, leaving out 0, which stands for unknown; a 0 already there is kept.
	u16 seq_no = le16_to_cpu(m->sequence_number);
	if (seq_no == 0xffff)
		seq_no = 1;
	else if (seq_no)
		seq_no++;
	m->sequence_number = cpu_to_le16(seq_no);
	NInoSetMrecNeedsDirtying(ni);
	// The unmap queues the changed record, and it has to come before the inode that holds the
	// mapping is reclaimed.
	ntfs_mft_record_unmap(ni);
	(void)ntfs_inode_reclaim(ni);

	ntfs_inode *mftbmp_ni = vol->mftbmp_ni;
	lck_rw_lock_exclusive(&vol->mftbmp_lock);
	errno_t err = vnode_get(mftbmp_ni->vn);
	if (err)
		ntfs_error(vol->mp, "Failed to get vnode for $MFT/$BITMAP.");
	else {
		lck_rw_lock_shared(&mftbmp_ni->lock);
		err = ntfs_bitmap_clear_bit(mftbmp_ni, (s64)mft_no);
		lck_rw_unlock_shared(&mftbmp_ni->lock);
		(void)vnode_put(mftbmp_ni->vn);
		if (!err) {
			// The count follows the bitmap: it rises only if the bit was really cleared.
			vol->nr_free_mft_records++;
			if (vol->nr_free_mft_records > vol->nr_mft_records)
				panic("%s(): vol->nr_free_mft_records > vol->nr_mft_records\n",
						__FUNCTION__);
		}
	}
	lck_rw_unlock_exclusive(&vol->mftbmp_lock);
	if (err) {
		ntfs_error(vol->mp, "Failed to mark extent mft record as unused in mft bitmap.%s",
				ntfs_es);
		NVolSetErrors(vol);
	}
	// Success is returned even if the bit could not be cleared. The extent is already detached by
	// then, and the record merely stays marked as used, so it is not handed out again.
	return 0;
}

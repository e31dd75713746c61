// MFT record access: mapping the base or extent record of an inode out of the $MFT vnode's
// buffer cache (a private copy when records are smaller than a sector), writing a changed record
// back by a delayed write at unmap or synchronously on request, attaching extent records to their
// base inode, the sanity check every mapped record passes, and the copy of the first records into
// $MFTMirr.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_layout.h"
#include "ntfs_types.h"

struct ntfs_inode;
struct ntfs_volume;

// Whether the record image m of size bytes (the volume's record size) has a header this system
// can work on: magic "FILE", bytes_allocated at most size, bytes_in_use at most bytes_allocated
// and large enough for the header and an end marker, the update sequence array (usa_ofs even,
// usa_count == size / 512 + 1) inside the header before attrs_offset, and attrs_offset a multiple
// of 8 inside bytes_in_use. Reports nothing; the mapping reports a failing record as corrupt.
bool ntfs_mft_record_is_sane(const MFT_RECORD *m, u32 size);

// Maps the base or extent record of ni (never an attribute or index inode: panic) and hands it
// back in *m, in the clear. mft_is_locked: the caller holds the $MFT inode's lock (record
// allocation), so it is not taken again. While mapped, ni holds an I/O reference on the $MFT
// vnode and either the busy buffer or, for records smaller than a sector, a private copy under
// ni->mrec_lock. 0; EINVAL once unmount has detached $MFT; ENOENT for a record beyond the end of
// $MFT; ENOMEM; EIO for a record that fails ntfs_mft_record_is_sane ("Run chkdsk.", NVolErrors);
// or the buffer cache's error. A failure leaves ni unmapped with nothing held.
errno_t ntfs_mft_record_map_ext(ntfs_inode *ni, MFT_RECORD **m, const bool mft_is_locked);
inline errno_t ntfs_mft_record_map(ntfs_inode *ni, MFT_RECORD **m)
{
	return ntfs_mft_record_map_ext(ni, m, false);
}

// Releases the mapped record of ni (panic when it is not mapped). When the MrecNeedsDirtying bit
// is set (tested and cleared here) the record's buffer goes to a delayed write, else it is
// released clean. A private copy is copied back into its sector buffer whether or not it was
// changed; when that buffer cannot be read or mapped again the changes are lost, reported with
// "Run chkdsk." and NVolErrors. Everything taken at map time is released in every case.
void ntfs_mft_record_unmap(ntfs_inode *ni);

// Maps the extent record named by mref (record number and sequence number; a sequence number of
// 0 is not checked) for base_ni and attaches its extent inode to base_ni's extent array (growing
// it four pointers at a time) if it is not attached yet. *ext_ni and *ext_m receive the extent
// inode and the mapped record. An extent record whose base_mft_record does not name base_ni, or
// whose sequence number differs from mref's, is corruption: EIO, and a newly got extent inode is
// not left attached. Otherwise the errors of ntfs_mft_record_map_ext, ENOMEM, or the inode cache's
// error.
errno_t ntfs_extent_mft_record_map_ext(ntfs_inode *base_ni, MFT_REF mref, ntfs_inode **ext_ni,
		MFT_RECORD **ext_m, const bool mft_is_locked);
inline errno_t ntfs_extent_mft_record_map(ntfs_inode *base_ni, MFT_REF mref, ntfs_inode **ext_ni,
		MFT_RECORD **ext_m)
{
	return ntfs_extent_mft_record_map_ext(base_ni, mref, ext_ni, ext_m, false);
}
// Unmaps an extent inode's record; the inode stays attached to its base inode.
inline void ntfs_extent_mft_record_unmap(ntfs_inode *ext_ni) { ntfs_mft_record_unmap(ext_ni); }

// Writes the record of ni (a base or extent inode; panic for an attribute inode) synchronously
// when its buffer is cached and marked for a delayed write; a record the caller holds mapped
// through a private copy (under mrec_lock) is copied into the buffer first, one another thread
// holds mapped is left to that thread's unmap. 0 also when nothing was cached or dirty; ENOTSUP
// (warning) without $MFT; or the error of getting the vnode, mapping or writing the buffer.
errno_t ntfs_mft_record_sync(ntfs_inode *ni);

// Stores the record image m (mft_record_size bytes, exactly as it goes to $MFT: the strategy
// routine passes it protected) as record rec_no of $MFTMirr, for every rec_no below
// vol->mftmirr_size (panic otherwise; any size the mirror's data holds), writing the mirror's
// buffer synchronously when sync is true, else asynchronously. The mirror's buffer is not read
// first: records sharing a sector are each copied in turn by the strategy routine. 0; ENOTSUP
// without $MFTMirr; EIO for a record past the mirror's initialized size; ENOMEM when no buffer
// can be had; or the error of the vnode, buffer mapping or write. A failure is reported with
// "Run chkdsk." and sets NVolErrors.
errno_t ntfs_mft_mirror_sync(ntfs_volume *vol, const s64 rec_no, const MFT_RECORD *m,
		const bool sync);

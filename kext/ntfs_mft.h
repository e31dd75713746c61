// MFT record access: mapping the base or extent record of an inode out of the $MFT vnode's
// buffer cache (a private copy when records are smaller than a sector), writing a changed record
// back by a delayed write at unmap or synchronously on request, attaching extent records to their
// base inode, the sanity check every mapped record passes, and the copy of the first records into
// $MFTMirr; record allocation and freeing, and the growth of $MFT and its bitmap.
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

// ---------------------------------------------------------------------------------------------
// MFT record allocation and freeing

struct vnode_attr;
struct componentname;

// Lays out a fresh record mft_no at m (mft_record_size bytes): zeroed, "FILE", the update
// sequence array at offset 48 with sequence number 1, sequence_number 1, attrs_offset just past
// the array (aligned to 8), an end marker, bytes_allocated the record size, and the record number
// stored on volumes of version 3.1 and later. 0, or ERANGE for a number of 2^32 or more.
errno_t ntfs_mft_record_lay_out(ntfs_volume *vol, const s64 mft_no, MFT_RECORD *m);

// Finds and sets a clear bit in the MFT bitmap: from the record after base_ni's (an extent
// record for base_ni), or from vol->mft_data_pos (base_ni NULL), at least record 24, then from 24
// up to that start; never beyond the records $MFT's allocation holds or the bitmap's initialized
// bits. Caller holds mftbmp_lock and the bitmap inode's lock exclusive. 0 with *mft_no, ENOSPC,
// or a bitmap page mapping error (nothing set).
errno_t ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(ntfs_volume *vol, ntfs_inode *base_ni,
		s64 *mft_no);

// Allocates an MFT record. With va: a new base record for a child of the directory base_ni of
// va->va_type (VREG, VDIR, VBLK, VCHR, VLNK, VSOCK, VFIFO), holding $STANDARD_INFORMATION (times
// from va->va_create_time), $SECURITY_DESCRIPTOR when no security id is used, and the empty "$I30"
// index root (directories) or a resident unnamed $DATA (24-byte device value, 1 byte for sockets,
// empty otherwise); *new_ni is the new inode, Locked and Alloc, with a vnode (cn its name) holding
// an iocount; va->va_mode and va->va_flags are set from it. Without va: an extent record of the
// base inode base_ni, attached to it. *new_m is the mapped record (the caller unmaps it) and
// *new_a where the next attribute goes (for a base record the one after $STANDARD_INFORMATION,
// for an extent record the end marker); the inode is marked MrecNeedsDirtying. Grows the MFT
// bitmap and $MFT as needed. Takes mftbmp_lock, the bitmap's and $MFT's locks itself. 0, ENOSPC,
// ENOMEM, ENOTSUP, EIO or a buffer or page error; a failure leaves the bitmap, the counters and
// the record as they were (a grown $MFT stays grown).
errno_t ntfs_mft_record_alloc(ntfs_volume *vol, struct vnode_attr *va, struct componentname *cn,
		ntfs_inode *base_ni, ntfs_inode **new_ni, MFT_RECORD **new_m, ATTR_RECORD **new_a);

// Frees the mapped extent record m of the extent inode ni of base_ni: detaches ni from base_ni,
// clears MFT_RECORD_IN_USE and advances the sequence number (0xFFFF becomes 1, 0 stays 0),
// unmaps the record (delayed write), reclaims ni and clears the record's bit in the MFT bitmap.
// Problems are reported (NVolErrors), never returned: 0.
errno_t ntfs_extent_mft_record_free(ntfs_inode *base_ni, ntfs_inode *ni, MFT_RECORD *m);

// ---------------------------------------------------------------------------------------------
// Growing the MFT (the caller holds mftbmp_lock exclusive)

// Adds one cluster to the MFT bitmap's allocation: the cluster after its last run when that one
// is free and inside the volume (the run grows), else one allocated in the data zone. Updates the
// runlist, the mapping pairs of the last extent in record 0 and allocated_size. Caller also holds
// the bitmap inode's lock exclusive. 0, ENOMEM, ENOSPC, ENOTSUP (the extent has no room for the
// longer mapping pairs) or EIO; a failure leaves everything as it was.
errno_t ntfs_mft_bitmap_extend_allocation_nolock(ntfs_volume *vol);

// Raises the MFT bitmap's initialized size (and its data size with it when needed) by 8 bytes
// and zeroes them. Caller also holds the bitmap inode's lock exclusive. 0, or an error with the
// sizes put back.
errno_t ntfs_mft_bitmap_extend_initialized_nolock(ntfs_volume *vol);

// Adds the clusters of 16 records (at least one record's, and fewer when that is refused) to
// $MFT/$DATA from the MFT zone; updates the runlist, the mapping pairs of its last extent and
// allocated_size. Caller also holds the $MFT inode's lock exclusive. 0, ENOMEM, ENOSPC, ENOTSUP
// or EIO; a failure leaves everything as it was.
errno_t ntfs_mft_data_extend_allocation_nolock(ntfs_volume *vol);

// Lays out record mft_no in $MFT's buffer cache (queued for a delayed write) and sets $MFT's
// initialized_size to new_initialized_size (between the current initialized size and the data
// size: panic otherwise). Caller holds the $MFT inode's lock exclusive. 0; ENOENT for a record
// past the $MFT vnode's cached size; or the error of reading, mapping or laying out the buffer.
errno_t ntfs_mft_record_format(ntfs_volume *vol, const s64 mft_no, const s64 new_initialized_size);

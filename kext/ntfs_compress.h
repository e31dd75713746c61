// Reading compressed data: classification of the compression blocks of a compressed $DATA
// attribute from its runlist, the LZNT1 decompressor, and the reader that fills a buffer (and
// optionally the pages of a page list) with the uncompressed data of a range.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_types.h"

struct ntfs_inode;
struct ntfs_volume;

// Kinds of a compression block, as ntfs_get_cb_type answers them (positive values are errors).
enum {
	NTFS_CB_SPARSE = -1,       // the block's first cluster is a hole: reads as zeroes
	NTFS_CB_COMPRESSED = -2,   // first cluster real, last a hole: an LZNT1 stream
	NTFS_CB_UNCOMPRESSED = -3, // the whole block is real: the data as stored
};

// Sub-block header bits of an LZNT1 stream.
constexpr u16 NTFS_SB_SIZE_MASK = 0x0FFF;         // sub-block length minus 3
constexpr u16 SUB_BLOCK_IS_COMPRESSED = 0x8000;    // token groups, else 4096 bytes as stored
constexpr u32 NTFS_SB_SIZE = 4096;                 // output bytes of one sub-block

// The kind of the compression block of the raw inode raw_ni that starts at byte ofs (a multiple
// of its compression_block_size): NTFS_CB_SPARSE, NTFS_CB_COMPRESSED, NTFS_CB_UNCOMPRESSED, or a
// positive error (the mapping error of a runlist fragment, or EIO) with "Failed (error %d, lcn
// %lld).". Takes raw_ni's rl.lock shared, exclusive while a fragment is mapped.
int ntfs_get_cb_type(ntfs_inode *raw_ni, s64 ofs);

// Decompresses the compression block cb (cb_size bytes as read from disk) and stores its output
// bytes dst_ofs .. dst_ofs + dst_len - 1 at dst (both multiples of 4096); output past the end
// of the stream is zeroed. With pl and pages_per_cb above 1, page cur_page of pl is the page at
// dst and the following pages follow it; valid pages are left untouched. Never reads outside cb
// nor writes outside dst. 0, or EOVERFLOW for a corrupt stream ("Compressed data is corrupt.
// Run chkdsk.", NVolErrors set).
errno_t ntfs_decompress(ntfs_volume *vol, u8 *dst, u32 dst_ofs, u32 dst_len, u8 *cb,
		u32 cb_size, upl_page_info_t *pl, int cur_page, int pages_per_cb);

// Fills count bytes at dst with the uncompressed data of the compressed attribute inode ni from
// byte ofs (ofs and count multiples of 4096, ofs not beyond the data size); raw_ni is the raw
// inode of the same attribute, through whose vnode the clusters are read (cluster_read with
// ioflags). Bytes past the initialized size read as zeroes. pl (optional): the page list whose
// pages dst maps; its valid pages are not written. The caller holds ni's and raw_ni's locks
// (shared at least). 0, ENOMEM, EIO, EOVERFLOW (corrupt data) or a read error; on error dst is
// partly written and the caller throws the pages away.
errno_t ntfs_read_compressed(ntfs_inode *ni, ntfs_inode *raw_ni, s64 ofs, int count, u8 *dst,
		upl_page_info_t *pl, int ioflags);

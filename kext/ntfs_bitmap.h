// Bitmap runs: setting or clearing a run of consecutive bits of a bitmap attribute ($Bitmap,
// the MFT's $BITMAP, an index's $BITMAP) page by page through the attribute inode's page cache,
// undoing its own partial work when a later page cannot be mapped. Bit b lives in byte b / 8 at
// bit b % 8 counted from the least significant bit.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_types.h"

struct ntfs_inode;

// Sets (value 1) or clears (value 0) the cnt bits from start_bit of the bitmap attribute inode ni.
// Takes no lock: the caller holds the lock guarding the bitmap and ni's lock. Every page touched
// is released dirty. 0, or a page mapping error: a failure on the first page changes nothing; a
// failure on a later page restores the bits already changed (only if that restore fails too is
// the bitmap left half-changed, reported, with NVolErrors set). is_rollback is true only for the
// routine's own undo call and silences its messages. Panics on a NULL ni, a negative start_bit or
// cnt, or a value above 1.
errno_t __ntfs_bitmap_set_bits_in_run(ntfs_inode *ni, const s64 start_bit, const s64 cnt,
		const u8 value, const bool is_rollback);

// __ntfs_bitmap_set_bits_in_run with messages.
inline errno_t ntfs_bitmap_set_bits_in_run(ntfs_inode *ni, const s64 start_bit, const s64 cnt,
		const u8 value)
{
	return __ntfs_bitmap_set_bits_in_run(ni, start_bit, cnt, value, false);
}

// Sets the cnt bits from start_bit.
inline errno_t ntfs_bitmap_set_run(ntfs_inode *ni, const s64 start_bit, const s64 cnt)
{
	return ntfs_bitmap_set_bits_in_run(ni, start_bit, cnt, 1);
}

// Clears the cnt bits from start_bit.
inline errno_t ntfs_bitmap_clear_run(ntfs_inode *ni, const s64 start_bit, const s64 cnt)
{
	return ntfs_bitmap_set_bits_in_run(ni, start_bit, cnt, 0);
}

// Sets bit number bit.
inline errno_t ntfs_bitmap_set_bit(ntfs_inode *ni, const s64 bit)
{
	return ntfs_bitmap_set_bits_in_run(ni, bit, 1, 1);
}

// Clears bit number bit.
inline errno_t ntfs_bitmap_clear_bit(ntfs_inode *ni, const s64 bit)
{
	return ntfs_bitmap_set_bits_in_run(ni, bit, 1, 0);
}

// Multi-sector transfer protection. Every record that spans several 512-byte blocks carries, in
// the last two bytes of each block, the update sequence number of its last write; the words
// that the stamps displace live in the update sequence array named by the record header. A
// block whose stamp differs from the number was not written together with the others.
#include "ntfs_mst.h"

// Whether the header describes an array that lies wholly inside the record and has one entry
// per 512-byte block plus the sequence number. On success *usa gives the array and *blocks the
// number of blocks. The size is judged before the header is read, so a record too small to
// hold a block is never looked at.
static bool ntfs_mst_layout_ok(const NTFS_RECORD *b, const u32 size, le16 **usa, u16 *blocks)
{
	if (!size || size & (NTFS_BLOCK_SIZE - 1))
		return false;
	const u16 usa_ofs = le16_to_cpu(b->usa_ofs);
	// A usa_count of 0 wraps to 0xFFFF blocks, which no record of a valid size matches.
	const u16 n = (u16)(le16_to_cpu(b->usa_count) - 1);
	if ((usa_ofs & 1) || usa_ofs < sizeof(NTFS_RECORD))
		return false;
	// The array has n + 1 entries, the sequence number first: all of them must be inside.
	if ((u32)usa_ofs + 2 * ((u32)n + 1) > size)
		return false;
	if (size >> NTFS_BLOCK_SIZE_SHIFT != n)
		return false;
	*usa = (le16 *)((u8 *)b + usa_ofs);
	*blocks = n;
	return true;
}

// The last 16-bit word of block i of the record.
static inline le16 *ntfs_mst_block_tail(NTFS_RECORD *b, u32 i)
{
	return (le16 *)((u8 *)b + (i << NTFS_BLOCK_SIZE_SHIFT) + NTFS_BLOCK_SIZE - sizeof(le16));
}

errno_t ntfs_mst_fixup_post_read(NTFS_RECORD *b, const u32 size)
{
	le16 *usa;
	u16 n;

	if (!ntfs_mst_layout_ok(b, size, &usa, &n))
		return 0;
	const le16 usn = usa[0];
	// Every block is checked before any is restored, so a torn record keeps its stamps.
	for (u32 i = 0; i < n; i++) {
		if (*ntfs_mst_block_tail(b, i) != usn) {
			b->magic = cpu_to_le32(MAGIC_BAAD);
			return EIO;
		}
	}
	for (u32 i = 0; i < n; i++)
		*ntfs_mst_block_tail(b, i) = usa[i + 1];
	return 0;
}

errno_t ntfs_mst_fixup_pre_write(NTFS_RECORD *b, const u32 size)
{
	le16 *usa;
	u16 n;

	if (!b || ntfs_is_baad_record(b->magic) || ntfs_is_hole_record(b->magic))
		return EINVAL;
	if (!ntfs_mst_layout_ok(b, size, &usa, &n))
		return EINVAL;
	// An array that covers a block's last word would have that block's stamp written over a
	// saved word, and the post-write would hand back a wrong word of the record: such a
	// damaged header is never stamped. An even offset always lies before its own block's last
	// word, so the array is clear of every last word when it ends by that word.
	const u32 usa_ofs = le16_to_cpu(b->usa_ofs);
	if (usa_ofs + 2 * ((u32)n + 1) > (usa_ofs & ~(NTFS_BLOCK_SIZE - 1)) + NTFS_BLOCK_SIZE - 2)
		return EINVAL;
	// The number runs from 1 to 0xFFFE: 0 and 0xFFFF are never written.
	u16 usn = (u16)(le16_to_cpu(usa[0]) + 1);
	if (usn == 0xFFFF || !usn)
		usn = 1;
	const le16 le_usn = cpu_to_le16(usn);
	usa[0] = le_usn;
	for (u32 i = 0; i < n; i++) {
		le16 *tail = ntfs_mst_block_tail(b, i);
		usa[i + 1] = *tail;
		*tail = le_usn;
	}
	return 0;
}

void ntfs_mst_fixup_post_write(NTFS_RECORD *b)
{
	le16 *usa = (le16 *)((u8 *)b + le16_to_cpu(b->usa_ofs));
	const u16 n = (u16)(le16_to_cpu(b->usa_count) - 1);

	for (u32 i = 0; i < n; i++)
		*ntfs_mst_block_tail(b, i) = usa[i + 1];
}

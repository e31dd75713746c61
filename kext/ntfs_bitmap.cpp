// Bitmap runs: setting or clearing a run of consecutive bits of a bitmap attribute through the
// attribute inode's page cache, one 4096-byte page at a time, with the partial change undone
// when a later page cannot be mapped.
#include "ntfs_bitmap.h"

#include "ntfs_debug.h"
#include "ntfs_inode.h"
#include "ntfs_page.h"
#include "ntfs_volume.h"

errno_t __ntfs_bitmap_set_bits_in_run(ntfs_inode *ni, const s64 start_bit, const s64 count,
		const u8 value, const bool is_rollback)
{
	s64 cnt = count;
	s64 ofs, end_ofs, size;
	upl_t upl;
	upl_page_info_t *pl;
	u8 *kaddr;
	unsigned pos, len;
	u8 bit;
	errno_t err;

	if (!ni)
		panic("%s(): !ni\n", __FUNCTION__);
	if (start_bit < 0)
		panic("%s(): start_bit < 0\n", __FUNCTION__);
	if (cnt < 0)
		panic("%s(): cnt < 0\n", __FUNCTION__);
	if (value > 1)
		panic("%s(): value > 1\n", __FUNCTION__);
	// A run past the bitmap's data would change bytes of the page that never reach the disk:
	// refuse it before anything is touched.
	lck_spin_lock(&ni->size_lock);
	size = ni->data_size;
	lck_spin_unlock(&ni->size_lock);
	if (cnt && (start_bit + cnt - 1) >> 3 >= size) {
		if (!is_rollback)
			ntfs_error(ni->vol->mp, "Bit run 0x%llx+0x%llx lies past the end of the bitmap "
					"(0x%llx bytes), aborting.", (unsigned long long)start_bit,
					(unsigned long long)cnt, (unsigned long long)size);
		return EINVAL;
	}
	ofs = (start_bit >> 3) & ~(s64)NTFS_PAGE_MASK;
	end_ofs = ((start_bit + (cnt ? cnt - 1 : 0)) >> 3) & ~(s64)NTFS_PAGE_MASK;
	err = ntfs_page_map(ni, ofs, &upl, &pl, &kaddr, true);
	if (err) {
		if (!is_rollback)
			ntfs_error(ni->vol->mp, "Failed to map first page (error %d), aborting.", err);
		return err;
	}
	pos = (unsigned)((start_bit >> 3) & NTFS_PAGE_MASK);
	// The bits of a partial first byte, one at a time.
	bit = (u8)(start_bit & 7);
	if (bit) {
		for (; cnt && bit < 8; bit++, cnt--) {
			if (value)
				kaddr[pos] |= (u8)(1 << bit);
			else
				kaddr[pos] &= (u8)~(1 << bit);
		}
		if (!cnt) {
			ntfs_page_unmap(ni, upl, pl, true);
			return 0;
		}
		pos++;
	}
	// Whole bytes of the first page.
	len = NTFS_PAGE_SIZE - pos;
	if ((s64)len > cnt >> 3)
		len = (unsigned)(cnt >> 3);
	memset(kaddr + pos, value ? 0xff : 0, len);
	cnt -= (s64)len << 3;
	pos += len;
	// Whole bytes of the following pages.
	while (ofs < end_ofs) {
		if (cnt <= 0)
			panic("%s(): cnt <= 0\n", __FUNCTION__);
		ntfs_page_unmap(ni, upl, pl, true);
		ofs += NTFS_PAGE_SIZE;
		err = ntfs_page_map(ni, ofs, &upl, &pl, &kaddr, true);
		if (err) {
			errno_t err2 = 0;

			if (is_rollback)
				return err;
			if (count - cnt)
				err2 = __ntfs_bitmap_set_bits_in_run(ni, start_bit, count - cnt,
						value ? 0 : 1, true);
			if (err2) {
				ntfs_error(ni->vol->mp, "Failed to map subsequent page (error %d) and "
						"rollback failed (error %d).  Aborting and leaving "
						"inconsistent metadata.  Unmount and run chkdsk.",
						err, err2);
				NVolSetErrors(ni->vol);
			} else
				ntfs_error(ni->vol->mp, "Failed to map subsequent page (error %d), "
						"aborting.", err);
			return err;
		}
		len = NTFS_PAGE_SIZE;
		if ((s64)len > cnt >> 3)
			len = (unsigned)(cnt >> 3);
		memset(kaddr, value ? 0xff : 0, len);
		cnt -= (s64)len << 3;
		pos = len;
	}
	// The low bits of a partial last byte.
	if (cnt) {
		if (cnt > 7)
			panic("%s(): cnt > 7\n", __FUNCTION__);
		bit = (u8)((1 << cnt) - 1);
		if (value)
			kaddr[pos] |= bit;
		else
			kaddr[pos] &= (u8)~bit;
	}
	ntfs_page_unmap(ni, upl, pl, true);
	return 0;
}

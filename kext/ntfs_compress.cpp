// Reading compressed data: the compression-block classifier (from the raw inode's runlist), the
// LZNT1 decompressor (bounded by both the stream and the destination, whatever the stream
// says), and ntfs_read_compressed, which fills a page-aligned buffer with the uncompressed data
// of a range, leaving the valid pages of a page list alone.
#include "ntfs_compress.h"

#include "ntfs_attr.h"
#include "ntfs_debug.h"
#include "ntfs_inode.h"
#include "ntfs_runlist.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

namespace {

constexpr u32 NTFS_CB_PAGE = 4096;

inline bool page_valid(upl_page_info_t *pl, int page)
{
	return pl && upl_valid_page(pl, page);
}

// Zeroes the pages [first, first + n) of the page-aligned buffer dst (page first at dst),
// leaving the valid ones of pl (when use_pl) alone.
void zero_pages(u8 *dst, u32 n, upl_page_info_t *pl, int first, bool use_pl)
{
	for (u32 i = 0; i < n; i++) {
		if (use_pl && page_valid(pl, first + (int)i))
			continue;
		memset(dst + (size_t)i * NTFS_CB_PAGE, 0, NTFS_CB_PAGE);
	}
}

// One compressed sub-block: token groups from in to in_end produce at most 4096 bytes at out.
// Returns false for a corrupt stream. The output beyond what the tokens produce is zeroed.
bool decompress_sub_block(const u8 *in, const u8 *in_end, u8 *out)
{
	u8 *const out_start = out;
	u8 *const out_end = out + NTFS_SB_SIZE;
	while (in < in_end) {
		const u8 tag = *in++;
		for (int k = 0; k < 8 && in < in_end; k++) {
			if (!(tag & (1u << k))) {
				if (out >= out_end)
					return false;
				*out++ = *in++;
				continue;
			}
			// A back reference: two bytes, after at least one byte of output.
			if (out == out_start || in_end - in < 2)
				return false;
			const u16 pt = (u16)(in[0] | in[1] << 8);
			in += 2;
			u32 i = (u32)(out - out_start) - 1;
			u32 lg = 0;
			while (i >= 16) {
				i >>= 1;
				lg++;
			}
			const u32 dist = (u32)(pt >> (12 - lg)) + 1;
			const u32 len = (u32)(pt & (0xFFFu >> lg)) + 3;
			if (dist > (u32)(out - out_start) || len > (u32)(out_end - out))
				return false;
			const u8 *src = out - dist;
			// Forwards, one byte at a time: the copy may overlap what it produces.
			for (u32 j = 0; j < len; j++)
				*out++ = *src++;
		}
	}
	memset(out, 0, (size_t)(out_end - out));
	return true;
}

} // namespace

errno_t ntfs_decompress(ntfs_volume *vol, u8 *dst, u32 dst_ofs, u32 dst_len, u8 *cb,
		u32 cb_size, upl_page_info_t *pl, int cur_page, int pages_per_cb)
{
	u8 *const dst_end = dst + dst_len;
	const u8 *const cb_end = cb + cb_size;
	const bool use_pl = pl && pages_per_cb > 1;
	u32 skip = dst_ofs / NTFS_SB_SIZE;
	const u8 *p = cb;
	u8 *d = dst;
	for (;;) {
		if (d >= dst_end)
			return 0;
		if (p >= cb_end)
			break;
		if (cb_end - p < 2)
			goto corrupt;
		{
			const u16 hdr = (u16)(p[0] | p[1] << 8);
			if (!hdr)
				break;
			if (!skip && dst_end - d < (ptrdiff_t)NTFS_SB_SIZE)
				goto corrupt;
			const u32 sb_len = (u32)(hdr & NTFS_SB_SIZE_MASK) + 3;
			if (cb_end - p < 6 || sb_len > (u32)(cb_end - p))
				goto corrupt;
			const u8 *const sb_end = p + sb_len;
			if (skip) {
				skip--;
				p = sb_end;
				continue;
			}
			if (use_pl) {
				const bool valid = page_valid(pl, cur_page);
				cur_page++;
				if (valid) {
					p = sb_end;
					d += NTFS_SB_SIZE;
					continue;
				}
			}
			if (!(hdr & SUB_BLOCK_IS_COMPRESSED)) {
				if (sb_len - 2 != NTFS_SB_SIZE)
					goto corrupt;
				memcpy(d, p + 2, NTFS_SB_SIZE);
			} else if (!decompress_sub_block(p + 2, sb_end, d))
				goto corrupt;
			d += NTFS_SB_SIZE;
			p = sb_end;
		}
	}
	// The stream ended: the rest of the block reads as zeroes.
	if (use_pl)
		zero_pages(d, (u32)(dst_end - d) / NTFS_CB_PAGE, pl, cur_page, true);
	else
		memset(d, 0, (size_t)(dst_end - d));
	return 0;
corrupt:
	ntfs_error(vol->mp, "Compressed data is corrupt.  Run chkdsk.");
	NVolSetErrors(vol);
	return EOVERFLOW;
}

int ntfs_get_cb_type(ntfs_inode *raw_ni, s64 ofs)
{
	ntfs_volume *vol = raw_ni->vol;
	const VCN start = ofs >> vol->cluster_size_shift;
	const VCN end = start + raw_ni->compression_block_clusters;
	VCN vcn = start;
	VCN mapped_vcn = -1;
	bool exclusive = false;
	LCN lcn;
	int ret;
	lck_rw_lock_shared(&raw_ni->rl.lock);
	for (;;) {
		s64 clusters = 0;
		lcn = ntfs_rl_vcn_to_lcn(raw_ni->rl.elements ? raw_ni->rl.rl : NULL, vcn, &clusters);
		if (lcn == LCN_HOLE) {
			ret = vcn == start ? NTFS_CB_SPARSE : NTFS_CB_COMPRESSED;
			break;
		}
		if (lcn >= 0) {
			if (vcn + clusters >= end || vcn == end - 1) {
				ret = NTFS_CB_UNCOMPRESSED;
				break;
			}
			// The first run ends inside the block: its last cluster decides.
			vcn = end - 1;
			continue;
		}
		if (!exclusive) {
			if (!lck_rw_lock_shared_to_exclusive(&raw_ni->rl.lock))
				lck_rw_lock_exclusive(&raw_ni->rl.lock);
			exclusive = true;
			continue;
		}
		if (lcn == LCN_NOT_MAPPED && mapped_vcn != vcn) {
			mapped_vcn = vcn;
			ret = ntfs_map_runlist_nolock(raw_ni, vcn, NULL);
			if (!ret)
				continue;
			break;
		}
		ret = EIO;
		break;
	}
	if (exclusive)
		lck_rw_unlock_exclusive(&raw_ni->rl.lock);
	else
		lck_rw_unlock_shared(&raw_ni->rl.lock);
	if (ret > 0)
		ntfs_error(vol->mp, "Failed (error %d, lcn %lld).", ret, (long long)lcn);
	return ret;
}

namespace {

// Reads len bytes of raw_ni at ofs into dst with one cluster_read through uio. 0 or an error,
// reported for a block of the given kind.
errno_t read_clusters(ntfs_inode *raw_ni, uio_t uio, s64 ofs, u8 *dst, u32 len, s64 filesize,
		int ioflags, bool compressed)
{
	ntfs_volume *vol = raw_ni->vol;
	uio_reset(uio, ofs, UIO_SYSSPACE, UIO_READ);
	errno_t err = uio_addiov(uio, CAST_USER_ADDR_T(dst), len);
	if (!err)
		err = cluster_read(raw_ni->vn, uio, filesize, ioflags);
	if (err) {
		ntfs_error(vol->mp, "Failed to read %scompressed compression block using "
				"cluster_read() (error %d).", compressed ? "" : "un", err);
		return err;
	}
	if (uio_resid(uio)) {
		ntfs_error(vol->mp, "Partial read when reading %scompressed compression block "
				"using cluster_read().", compressed ? "" : "un");
		return EIO;
	}
	return 0;
}

} // namespace

errno_t ntfs_read_compressed(ntfs_inode *ni, ntfs_inode *raw_ni, s64 ofs, int count, u8 *dst,
		upl_page_info_t *pl, int ioflags)
{
	ntfs_volume *vol = ni->vol;
	if (raw_ni->type != AT_DATA || !NInoCompressed(raw_ni) || !NInoNonResident(raw_ni) ||
			!NInoRaw(raw_ni) || NInoEncrypted(raw_ni))
		panic("%s(): Called for incorrect inode type.\n", __FUNCTION__);
	if ((ofs & (NTFS_CB_PAGE - 1)) || (count & (NTFS_CB_PAGE - 1)) || count < 0)
		panic("%s(): Called with offset 0x%llx and count 0x%x at least one of which is not a "
				"multiple of the system page size 0x%x.\n", __FUNCTION__,
				(unsigned long long)ofs, count, NTFS_CB_PAGE);
	lck_spin_lock(&ni->size_lock);
	const s64 data_size = ni->data_size;
	const s64 init_size = ni->initialized_size;
	const s64 alloc_size = ni->allocated_size;
	lck_spin_unlock(&ni->size_lock);
	if (ofs > data_size)
		panic("%s(): Called with offset 0x%llx which is beyond the data size 0x%llx.\n",
				__FUNCTION__, (unsigned long long)ofs, (unsigned long long)data_size);
	const u32 cb_size = raw_ni->compression_block_size;
	if (cb_size < NTFS_CB_PAGE || (cb_size & (cb_size - 1)))
		panic("%s(): Called for incorrect inode type.\n", __FUNCTION__);
	const int pages_per_cb = pl ? (int)(cb_size / NTFS_CB_PAGE) : 0;
	u8 *const dst_start = dst;
	// Past the initialized size everything reads as zeroes.
	s64 tail = -1;
	if (ofs + count > init_size) {
		s64 n = 0;
		if (ofs <= init_size)
			n = ((init_size + NTFS_CB_PAGE - 1) & ~(s64)(NTFS_CB_PAGE - 1)) - ofs;
		zero_pages(dst + n, (u32)((count - n) / NTFS_CB_PAGE), pl, (int)(n / NTFS_CB_PAGE),
				pl != NULL);
		count = (int)n;
		if (!count)
			return 0;
		if (init_size & (NTFS_CB_PAGE - 1))
			tail = init_size - ofs;
	}
	uio_t uio = NULL;
	u8 *cb = NULL;
	errno_t err = 0;
	while (count > 0) {
		const u32 cb_ofs = (u32)(ofs & (cb_size - 1));
		u32 len = cb_size - cb_ofs;
		if ((s64)len > count)
			len = (u32)count;
		const int cur_page = (int)((dst - dst_start) / NTFS_CB_PAGE);
		if (pl && pages_per_cb <= 1 && page_valid(pl, cur_page)) {
			len = NTFS_CB_PAGE;
			goto next;
		}
		{
			const int type = ntfs_get_cb_type(raw_ni, ofs - cb_ofs);
			if (type > 0) {
				err = type;
				goto fail;
			}
			const u32 npages = len / NTFS_CB_PAGE;
			if (type == NTFS_CB_SPARSE) {
				zero_pages(dst, npages, pl, cur_page, pl && pages_per_cb > 1);
				goto next;
			}
			if (!uio) {
				uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
				if (!uio) {
					ntfs_error(vol->mp, "Not enough memory to allocate uio.");
					err = ENOMEM;
					goto fail;
				}
			}
			if (type == NTFS_CB_UNCOMPRESSED) {
				if (pl && pages_per_cb > 1) {
					// Each run of pages that are not valid is read straight into place.
					u32 i = 0;
					while (i < npages) {
						if (page_valid(pl, cur_page + (int)i)) {
							i++;
							continue;
						}
						u32 j = i + 1;
						while (j < npages && !page_valid(pl, cur_page + (int)j))
							j++;
						err = read_clusters(raw_ni, uio,
								ofs + (s64)i * NTFS_CB_PAGE,
								dst + (size_t)i * NTFS_CB_PAGE,
								(j - i) * NTFS_CB_PAGE, alloc_size,
								ioflags, false);
						if (err)
							goto fail;
						i = j;
					}
				} else {
					err = read_clusters(raw_ni, uio, ofs, dst, len, alloc_size,
							ioflags, false);
					if (err)
						goto fail;
				}
				goto next;
			}
			// Compressed: the whole block is read and decompressed.
			if (!cb) {
				cb = (u8 *)OSMalloc(cb_size, ntfs_malloc_tag);
				if (!cb) {
					ntfs_error(vol->mp, "Not enough memory to allocate temporary "
							"buffer.");
					err = ENOMEM;
					goto fail;
				}
			}
			err = read_clusters(raw_ni, uio, ofs - cb_ofs, cb, cb_size, alloc_size,
					ioflags, true);
			if (err)
				goto fail;
			err = ntfs_decompress(vol, dst, cb_ofs, len, cb, cb_size, pl, cur_page,
					pages_per_cb);
			if (err) {
				ntfs_error(vol->mp, "Failed to decompress data (error %d).", err);
				goto fail;
			}
		}
next:
		ofs += len;
		dst += len;
		count -= (int)len;
	}
	if (tail >= 0) {
		const int page = (int)(tail / NTFS_CB_PAGE);
		if (!page_valid(pl, page)) {
			const size_t page_end = ((size_t)tail + NTFS_CB_PAGE) & ~(size_t)(NTFS_CB_PAGE - 1);
			memset(dst_start + tail, 0, page_end - (size_t)tail);
		}
	}
	if (uio)
		uio_free(uio);
	if (cb)
		OSFree(cb, cb_size, ntfs_malloc_tag);
	return 0;
fail:
	if (uio)
		uio_free(uio);
	if (cb)
		OSFree(cb, cb_size, ntfs_malloc_tag);
	ntfs_error(vol->mp, "Failed (error %d).", err);
	return err;
}

// Cluster allocation and freeing over $Bitmap: the next-fit search of the three allocation areas
// with the MFT zone kept back until the rest of the volume is full, the free-cluster count, and
// the freeing of a runlist range or of an attribute's vcn range.
#include "ntfs_lcnalloc.h"

#include "ntfs_attr.h"
#include "ntfs_bitmap.h"
#include "ntfs_debug.h"
#include "ntfs_inode.h"
#include "ntfs_page.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

// Codes of the search areas, also the bits of the mask of areas searched.
enum {
	NTFS_SEARCH_MFT_ZONE = 1,
	NTFS_SEARCH_DATA1 = 2,
	NTFS_SEARCH_DATA2 = 4,
	NTFS_SEARCH_ALL = 7,
};

static void ntfs_free_clusters_add(ntfs_volume *vol, s64 n)
{
	vol->nr_free_clusters += n;
	if (vol->nr_free_clusters > vol->nr_clusters)
		vol->nr_free_clusters = vol->nr_clusters;
}

static void ntfs_free_clusters_sub(ntfs_volume *vol, s64 n)
{
	vol->nr_free_clusters -= n;
	if (vol->nr_free_clusters < 0)
		vol->nr_free_clusters = 0;
}

// Whether the clusters [lcn, lcn + length) lie inside the volume: a damaged runlist must never
// change bits of another part of $Bitmap or of its slack past the last cluster.
static bool ntfs_run_in_volume(const ntfs_volume *vol, LCN lcn, s64 length)
{
	return lcn >= 0 && length >= 0 && lcn <= vol->nr_clusters &&
			length <= vol->nr_clusters - lcn;
}

static void ntfs_run_outside_volume(ntfs_volume *vol, const char *fn, VCN vcn, LCN lcn, s64 len)
{
	__ntfs_error(fn, vol->mp, "Run at vcn 0x%llx (lcn 0x%llx, length 0x%llx) lies outside the "
			"volume.  Run chkdsk.", (unsigned long long)vcn, (unsigned long long)lcn,
			(unsigned long long)len);
	NVolSetErrors(vol);
}

// Moves the remembered position of the area search_zone after an allocation that ended before
// cluster tc; zone_start is where this area's search began.
static void ntfs_zone_pos_update(ntfs_volume *vol, int search_zone, LCN tc, LCN zone_start)
{
	switch (search_zone) {
	case NTFS_SEARCH_MFT_ZONE:
		if (tc >= vol->mft_zone_end) {
			vol->mft_zone_pos = vol->mft_zone_end ? vol->mft_lcn : 0;
		} else if ((zone_start >= vol->mft_zone_pos || tc > vol->mft_zone_pos) &&
				tc >= vol->mft_lcn)
			vol->mft_zone_pos = tc;
		break;
	case NTFS_SEARCH_DATA1:
		if (tc >= vol->nr_clusters)
			vol->data1_zone_pos = vol->mft_zone_end;
		else if ((zone_start >= vol->data1_zone_pos || tc > vol->data1_zone_pos) &&
				tc >= vol->mft_zone_end)
			vol->data1_zone_pos = tc;
		break;
	case NTFS_SEARCH_DATA2:
		if (tc >= vol->mft_zone_start)
			vol->data2_zone_pos = 0;
		else if (zone_start >= vol->data2_zone_pos || tc > vol->data2_zone_pos)
			vol->data2_zone_pos = tc;
		break;
	}
}

errno_t ntfs_cluster_alloc(ntfs_volume *vol, const VCN start_vcn, const s64 count,
		const LCN start_lcn, const NTFS_CLUSTER_ALLOCATION_ZONES zone,
		const bool is_extension, ntfs_runlist *runlist)
{
	ntfs_inode *lcnbmp_ni;
	vnode_t lcnbmp_vn;
	ntfs_rl_element *rl = NULL;
	u32 rlsize = 0, rlpos = 0;
	s64 clusters = 0, bmp_size, data_size;
	LCN lcn, zone_start, zone_end, hint = start_lcn;
	upl_t upl = NULL;
	upl_page_info_t *pl = NULL;
	u8 *buf = NULL;
	bool need_writeback = false;
	int search_zone, done_zones = 0, pass = 1;
	errno_t err, err2;

	if (!vol)
		panic("%s(): !vol\n", __FUNCTION__);
	lcnbmp_ni = vol->lcnbmp_ni;
	if (!lcnbmp_ni)
		panic("%s(): !lcnbmp_ni\n", __FUNCTION__);
	if (start_vcn < 0)
		panic("%s(): start_vcn < 0\n", __FUNCTION__);
	if (count < 0)
		panic("%s(): count < 0\n", __FUNCTION__);
	if (start_lcn < -1)
		panic("%s(): start_lcn < -1\n", __FUNCTION__);
	if (zone > LAST_ZONE)
		panic("%s(): zone > LAST_ZONE\n", __FUNCTION__);
	if (!count) {
		if (runlist->rl)
			OSFree(runlist->rl, runlist->alloc, ntfs_malloc_tag);
		runlist->rl = NULL;
		runlist->elements = 0;
		runlist->alloc = 0;
		return 0;
	}
	lck_rw_lock_exclusive(&vol->lcnbmp_lock);
	lcnbmp_vn = lcnbmp_ni->vn;
	err = vnode_getwithref(lcnbmp_vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for $Bitmap.");
		lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
		return err;
	}
	lck_rw_lock_shared(&lcnbmp_ni->lock);
	// A hint past the volume cannot be searched from: it counts as none.
	if (hint >= vol->nr_clusters)
		hint = -1;
	// The first area, its start and its pass.
	if (hint == -1) {
		zone_start = zone == DATA_ZONE ? vol->data1_zone_pos : vol->mft_zone_pos;
		if (!zone_start)
			pass = 2;
	} else if (zone == DATA_ZONE && hint >= vol->mft_zone_start && hint < vol->mft_zone_end) {
		zone_start = vol->mft_zone_end;
		pass = 2;
	} else if (zone == MFT_ZONE && (hint < vol->mft_zone_start || hint >= vol->mft_zone_end)) {
		zone_start = vol->mft_zone_end ? vol->mft_lcn : 0;
		pass = 2;
	} else
		zone_start = hint;
	if (zone == MFT_ZONE) {
		zone_end = vol->mft_zone_end;
		search_zone = NTFS_SEARCH_MFT_ZONE;
	} else {
		done_zones |= NTFS_SEARCH_MFT_ZONE;
		if (zone_start >= vol->mft_zone_end) {
			zone_end = vol->nr_clusters;
			search_zone = NTFS_SEARCH_DATA1;
		} else {
			zone_end = vol->mft_zone_start;
			search_zone = NTFS_SEARCH_DATA2;
		}
	}
	lcn = zone_start;
	bmp_size = ubc_getsize(lcnbmp_vn);
	lck_spin_lock(&lcnbmp_ni->size_lock);
	data_size = lcnbmp_ni->data_size;
	lck_spin_unlock(&lcnbmp_ni->size_lock);
	if (bmp_size != data_size)
		panic("%s(): data_size != lcnbmp_ni->data_size\n", __FUNCTION__);
	for (;;) {
		// Scan one pass of the current area, [lcn, zone_end), page by page.
		for (;;) {
			s64 ofs, buf_size, bmp_pos, last;

			// The pass ends when the position has reached the bitmap's end or the
			// area's, before any page is mapped for it.
			if (lcn >= zone_end || lcn >> 3 >= bmp_size)
				break;
			if (upl) {
				ntfs_page_unmap(lcnbmp_ni, upl, pl, need_writeback);
				upl = NULL;
				need_writeback = false;
			}
			ofs = (lcn >> 3) & ~(s64)NTFS_PAGE_MASK;
			err = ntfs_page_map(lcnbmp_ni, ofs, &upl, &pl, &buf, true);
			if (err) {
				ntfs_error(vol->mp, "Failed to map page.");
				upl = NULL;
				goto out;
			}
			buf_size = bmp_size - ofs;
			if (buf_size > NTFS_PAGE_SIZE)
				buf_size = NTFS_PAGE_SIZE;
			bmp_pos = lcn - (ofs << 3);
			last = buf_size << 3;
			if (last > zone_end - (ofs << 3))
				last = zone_end - (ofs << 3);
			while (bmp_pos < last) {
				u8 *byte = buf + (bmp_pos >> 3);
				u8 bit = (u8)(1 << (bmp_pos & 7));
				LCN this_lcn;

				if (*byte == 0xff) {
					bmp_pos = (bmp_pos + 8) & ~(s64)7;
					continue;
				}
				if (*byte & bit) {
					bmp_pos++;
					continue;
				}
				if ((rlpos + 2) * sizeof(*rl) > rlsize) {
					ntfs_rl_element *rl2 = (ntfs_rl_element *)OSMalloc(
							rlsize + NTFS_RL_ALLOC_BLOCK, ntfs_malloc_tag);
					if (!rl2) {
						ntfs_error(vol->mp, "Failed to allocate memory.");
						err = ENOMEM;
						goto out;
					}
					if (rl) {
						memcpy(rl2, rl, rlsize);
						OSFree(rl, rlsize, ntfs_malloc_tag);
					}
					rl = rl2;
					rlsize += NTFS_RL_ALLOC_BLOCK;
				}
				*byte |= bit;
				ntfs_free_clusters_sub(vol, 1);
				need_writeback = true;
				this_lcn = (ofs << 3) + bmp_pos;
				if (rlpos && rl[rlpos - 1].lcn + rl[rlpos - 1].length == this_lcn)
					rl[rlpos - 1].length++;
				else {
					rl[rlpos].vcn = rlpos ? rl[rlpos - 1].vcn + rl[rlpos - 1].length
							: start_vcn;
					rl[rlpos].lcn = this_lcn;
					rl[rlpos].length = 1;
					rlpos++;
				}
				bmp_pos++;
				if (++clusters == count) {
					ntfs_zone_pos_update(vol, search_zone, this_lcn + 1, zone_start);
					err = 0;
					goto out;
				}
			}
			lcn = (ofs + buf_size) << 3;
		}
		if (pass == 1) {
			// The part of the area before the start of pass 1.
			pass = 2;
			zone_end = zone_start;
			switch (search_zone) {
			case NTFS_SEARCH_MFT_ZONE:
				lcn = vol->mft_zone_start;
				break;
			case NTFS_SEARCH_DATA1:
				lcn = vol->mft_zone_end;
				break;
			default:
				lcn = 0;
				break;
			}
			continue;
		}
		// Pass 2 is done: this area is searched.
		done_zones |= search_zone;
		while (done_zones != NTFS_SEARCH_ALL) {
			if (rlpos)
				ntfs_zone_pos_update(vol, search_zone,
						rl[rlpos - 1].lcn + rl[rlpos - 1].length, zone_start);
			pass = 1;
			if (search_zone == NTFS_SEARCH_DATA1) {
				search_zone = NTFS_SEARCH_DATA2;
				zone_start = vol->data2_zone_pos;
				zone_end = vol->mft_zone_start;
				if (!zone_start)
					pass = 2;
				if (zone_start >= zone_end) {
					vol->data2_zone_pos = zone_start = 0;
					pass = 2;
				}
			} else {
				// From the MFT zone or from data area 2.
				search_zone = NTFS_SEARCH_DATA1;
				zone_start = vol->data1_zone_pos;
				zone_end = vol->nr_clusters;
				if (zone_start == vol->mft_zone_end)
					pass = 2;
				if (zone_start >= zone_end) {
					vol->data1_zone_pos = zone_start = vol->mft_zone_end;
					pass = 2;
				}
			}
			if (zone_start != zone_end)
				break;
			// An empty area is searched at once.
			done_zones |= search_zone;
		}
		if (done_zones != NTFS_SEARCH_ALL) {
			lcn = zone_start;
			continue;
		}
		// Everything is searched. Data may eat into the MFT zone, half of it at a time.
		if (zone == MFT_ZONE || vol->mft_zone_start == vol->mft_zone_end) {
			err = ENOSPC;
			goto out;
		}
		{
			s64 s = vol->mft_zone_end - vol->mft_zone_start;

			zone_end = vol->mft_zone_end;
			if (s >= 2)
				vol->mft_zone_end = vol->mft_zone_start + s / 2;
			else
				vol->mft_zone_start = vol->mft_zone_end = vol->data2_zone_pos = 0;
			if (vol->mft_zone_pos >= vol->mft_zone_end)
				vol->mft_zone_pos = vol->mft_zone_end ? vol->mft_lcn : 0;
			vol->data1_zone_pos = zone_start = lcn = vol->mft_zone_end;
			search_zone = NTFS_SEARCH_DATA1;
			pass = 2;
			done_zones &= ~NTFS_SEARCH_DATA1;
		}
	}
out:
	if (rl) {
		rl[rlpos].vcn = rlpos ? rl[rlpos - 1].vcn + rl[rlpos - 1].length : start_vcn;
		rl[rlpos].lcn = is_extension ? LCN_ENOENT : LCN_NOT_MAPPED;
		rl[rlpos].length = 0;
	}
	if (upl)
		ntfs_page_unmap(lcnbmp_ni, upl, pl, need_writeback);
	if (!err) {
		const u8 shift = (u8)(vol->cluster_size_shift - vol->sector_size_shift);

		// The device's cached blocks of these clusters are stale now.
		for (u32 i = 0; i < rlpos; i++) {
			daddr64_t block = (daddr64_t)rl[i].lcn << shift;
			daddr64_t end = block + ((daddr64_t)rl[i].length << shift);

			if (rl[i].lcn < 0)
				continue;
			for (; block < end; block++)
				while (buf_invalblkno(vol->dev_vn, block, BUF_WAIT))
					;
		}
		lck_rw_unlock_shared(&lcnbmp_ni->lock);
		vnode_put(lcnbmp_vn);
		lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
		if (runlist->rl)
			OSFree(runlist->rl, runlist->alloc, ntfs_malloc_tag);
		runlist->rl = rl;
		runlist->elements = rlpos + 1;
		runlist->alloc = rlsize;
		return 0;
	}
	ntfs_error(vol->mp, "Failed to allocate clusters, aborting (error %d).", err);
	if (rl) {
		// The new runlist starts at start_vcn: undo from there (from vcn 0 nothing would be
		// found for an allocation that extends an attribute).
		err2 = ntfs_cluster_free_from_rl_nolock(vol, rl, start_vcn, -1, NULL);
		if (err2) {
			ntfs_error(vol->mp, "Failed to rollback (error %d).  Leaving inconsistent "
					"metadata!  Unmount and run chkdsk.", err2);
			NVolSetErrors(vol);
		}
		OSFree(rl, rlsize, ntfs_malloc_tag);
	}
	lck_rw_unlock_shared(&lcnbmp_ni->lock);
	vnode_put(lcnbmp_vn);
	lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
	return err;
}

errno_t ntfs_cluster_free_from_rl_nolock(ntfs_volume *vol, ntfs_rl_element *rl,
		const VCN start_vcn, s64 count, s64 *nr_freed)
{
	ntfs_inode *lcnbmp_ni = vol->lcnbmp_ni;
	s64 delta, to_free, real_freed = 0;
	errno_t err;

	if (!lcnbmp_ni)
		panic("%s(): !lcnbmp_ni\n", __FUNCTION__);
	if (start_vcn < 0)
		panic("%s(): start_vcn < 0\n", __FUNCTION__);
	if (count < -1)
		panic("%s(): count < -1\n", __FUNCTION__);
	if (nr_freed)
		*nr_freed = 0;
	rl = ntfs_rl_find_vcn_nolock(rl, start_vcn);
	// Nothing there, or the end of the runlist: nothing to free.
	if (!rl || !rl->length)
		return 0;
	if (rl->lcn < LCN_HOLE) {
		ntfs_error(vol->mp, "First runlist element has invalid lcn, aborting.");
		return EIO;
	}
	delta = start_vcn - rl->vcn;
	to_free = rl->length - delta;
	if (count >= 0 && to_free > count)
		to_free = count;
	if (rl->lcn >= 0) {
		if (!ntfs_run_in_volume(vol, rl->lcn + delta, to_free)) {
			ntfs_run_outside_volume(vol, __FUNCTION__, rl->vcn, rl->lcn, rl->length);
			return EIO;
		}
		err = ntfs_bitmap_clear_run(lcnbmp_ni, rl->lcn + delta, to_free);
		if (err) {
			ntfs_error(vol->mp, "Failed to clear first run (error %d), aborting.", err);
			return err;
		}
		real_freed = to_free;
		ntfs_free_clusters_add(vol, to_free);
	}
	if (count >= 0)
		count -= to_free;
	for (++rl; rl->length && count; rl++) {
		to_free = rl->length;
		if (count >= 0 && to_free > count)
			to_free = count;
		if (rl->lcn < LCN_HOLE) {
			ntfs_error(vol->mp, "Runlist element has invalid lcn %lld at vcn 0x%llx, not "
					"freeing.  Run chkdsk to recover the lost space.",
					(long long)rl->lcn, (unsigned long long)rl->vcn);
			NVolSetErrors(vol);
		} else if (rl->lcn >= 0) {
			if (!ntfs_run_in_volume(vol, rl->lcn, to_free))
				ntfs_run_outside_volume(vol, __FUNCTION__, rl->vcn, rl->lcn,
						rl->length);
			else {
				err = ntfs_bitmap_clear_run(lcnbmp_ni, rl->lcn, to_free);
				if (err) {
					ntfs_warning(vol->mp, "Failed to free clusters in subsequent "
							"run.  Run chkdsk to recover the lost space.");
					NVolSetErrors(vol);
				} else
					ntfs_free_clusters_add(vol, to_free);
				real_freed += to_free;
			}
		}
		if (count >= 0)
			count -= to_free;
	}
	if (nr_freed)
		*nr_freed = real_freed;
	if (count > 0) {
		// The runlist is shorter than the range its owner says it has.
		ntfs_error(vol->mp, "Runlist ends 0x%llx clusters before the end of the range to "
				"free.  Run chkdsk.", (unsigned long long)count);
		NVolSetErrors(vol);
		return EIO;
	}
	return 0;
}

// Takes lcnbmp_lock exclusive, a reference on the $Bitmap vnode and the $Bitmap inode's lock
// shared, in that order. 0 or the vnode's error (nothing held).
static errno_t ntfs_lcnbmp_lock(ntfs_volume *vol)
{
	errno_t err;

	lck_rw_lock_exclusive(&vol->lcnbmp_lock);
	err = vnode_getwithref(vol->lcnbmp_ni->vn);
	if (err) {
		ntfs_error(vol->mp, "Failed to get vnode for $Bitmap.");
		lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
		return err;
	}
	lck_rw_lock_shared(&vol->lcnbmp_ni->lock);
	return 0;
}

static void ntfs_lcnbmp_unlock(ntfs_volume *vol)
{
	lck_rw_unlock_shared(&vol->lcnbmp_ni->lock);
	vnode_put(vol->lcnbmp_ni->vn);
	lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
}

errno_t ntfs_cluster_free_from_rl(ntfs_volume *vol, ntfs_rl_element *rl, const VCN start_vcn,
		s64 count, s64 *nr_freed)
{
	errno_t err;

	if (nr_freed)
		*nr_freed = 0;
	err = ntfs_lcnbmp_lock(vol);
	if (err)
		return err;
	err = ntfs_cluster_free_from_rl_nolock(vol, rl, start_vcn, count, nr_freed);
	ntfs_lcnbmp_unlock(vol);
	return err;
}

// Frees (with is_rollback: sets again) the clusters of the element rl of ni's runlist from vcn,
// at most count of them (-1: to the element's end), keeping the free count; *to_free gets the
// vcns handled. 0, EIO (the run lies outside the volume) or the bitmap's error, reported unless
// is_rollback (first: the range's first element).
static errno_t ntfs_attr_run_free(ntfs_inode *ni, const ntfs_rl_element *rl, VCN vcn, s64 count,
		const bool is_rollback, const bool first, s64 *to_free)
{
	ntfs_volume *vol = ni->vol;
	const s64 delta = vcn - rl->vcn;
	s64 n = rl->length - delta;
	errno_t err;

	if (count >= 0 && n > count)
		n = count;
	*to_free = n;
	if (rl->lcn < 0)
		return 0;
	if (!ntfs_run_in_volume(vol, rl->lcn + delta, n)) {
		if (!is_rollback)
			ntfs_run_outside_volume(vol, "ntfs_cluster_free_nolock", rl->vcn, rl->lcn,
					rl->length);
		return EIO;
	}
	err = ntfs_bitmap_set_bits_in_run(vol->lcnbmp_ni, rl->lcn + delta, n, is_rollback ? 1 : 0);
	if (err) {
		if (is_rollback)
			return err;
		if (first)
			__ntfs_error("ntfs_cluster_free_nolock", vol->mp, "Failed to clear first run "
					"(error %d), aborting.", err);
		else
			__ntfs_error("ntfs_cluster_free_nolock", vol->mp, "Failed to clear "
					"subsequent run.");
		return err;
	}
	if (is_rollback)
		ntfs_free_clusters_sub(vol, n);
	else
		ntfs_free_clusters_add(vol, n);
	return 0;
}

errno_t ntfs_cluster_free_nolock(ntfs_inode *ni, const VCN start_vcn, s64 count,
		ntfs_attr_search_ctx *ctx, s64 *nr_freed, const bool is_rollback)
{
	ntfs_volume *vol = ni->vol;
	ntfs_inode *lcnbmp_ni = vol->lcnbmp_ni;
	ntfs_rl_element *rl;
	s64 to_free, total_freed = 0, real_freed = 0;
	errno_t err, err2;

	if (!lcnbmp_ni)
		panic("%s(): !lcnbmp_ni\n", __FUNCTION__);
	if (start_vcn < 0)
		panic("%s(): start_vcn < 0\n", __FUNCTION__);
	if (count < -1)
		panic("%s(): count < -1\n", __FUNCTION__);
	if (nr_freed)
		*nr_freed = 0;
	err = ntfs_attr_find_vcn_nolock(ni, start_vcn, &rl, ctx);
	if (err) {
		if (!is_rollback)
			ntfs_error(vol->mp, "Failed to find first runlist element (error %d), "
					"aborting.", err);
		return err;
	}
	if (rl->lcn < LCN_HOLE) {
		if (!is_rollback)
			ntfs_error(vol->mp, "First runlist element has invalid lcn, aborting.");
		return EIO;
	}
	err = ntfs_attr_run_free(ni, rl, start_vcn, count, is_rollback, true, &to_free);
	if (err)
		return err;
	if (rl->lcn >= 0)
		real_freed = to_free;
	if (count >= 0)
		count -= to_free;
	// The vcns passed over so far, holes included: what a rollback has to set again.
	total_freed = to_free;
	while (count) {
		VCN vcn;

		rl++;
		if (rl->lcn == LCN_ENOENT)
			break;
		if (rl->lcn == LCN_NOT_MAPPED) {
			vcn = rl->vcn;
			err = ntfs_attr_find_vcn_nolock(ni, vcn, &rl, ctx);
			if (err == ENOENT) {
				err = 0;
				break;
			}
			if (err) {
				if (!is_rollback)
					ntfs_error(vol->mp, "Failed to map runlist fragment or "
							"failed to find subsequent runlist element.");
				goto err;
			}
		} else
			vcn = rl->vcn;
		if (rl->lcn < LCN_HOLE || !rl->length) {
			if (!is_rollback)
				ntfs_error(vol->mp, "Runlist element has invalid lcn (0x%llx).",
						(unsigned long long)rl->lcn);
			err = EIO;
			goto err;
		}
		err = ntfs_attr_run_free(ni, rl, vcn, count, is_rollback, false, &to_free);
		if (err)
			goto err;
		if (rl->lcn >= 0)
			real_freed += to_free;
		if (count >= 0)
			count -= to_free;
		total_freed += to_free;
	}
	if (count > 0) {
		// The attribute ends before the range its caller asked for.
		if (!is_rollback) {
			ntfs_error(vol->mp, "Attribute of mft_no 0x%llx ends 0x%llx clusters before "
					"the end of the range to free.  Run chkdsk.",
					(unsigned long long)ni->mft_no, (unsigned long long)count);
			NVolSetErrors(vol);
		}
		err = EIO;
		goto err;
	}
	if (nr_freed)
		*nr_freed = real_freed;
	return 0;
err:
	if (is_rollback)
		return err;
	if (real_freed) {
		err2 = ntfs_cluster_free_nolock(ni, start_vcn, total_freed, ctx, NULL, true);
		if (err2) {
			ntfs_error(vol->mp, "Failed to rollback (error %d).  Leaving inconsistent "
					"metadata!  Unmount and run chkdsk.", err2);
			NVolSetErrors(vol);
		}
	}
	ntfs_error(vol->mp, "Aborting (error %d).", err);
	return err;
}

errno_t ntfs_cluster_free(ntfs_inode *ni, const VCN start_vcn, s64 count,
		ntfs_attr_search_ctx *ctx, s64 *nr_freed)
{
	ntfs_volume *vol;
	errno_t err;

	if (!ni)
		panic("%s(): !ni\n", __FUNCTION__);
	vol = ni->vol;
	if (nr_freed)
		*nr_freed = 0;
	err = ntfs_lcnbmp_lock(vol);
	if (err)
		return err;
	err = ntfs_cluster_free_nolock(ni, start_vcn, count, ctx, nr_freed, false);
	ntfs_lcnbmp_unlock(vol);
	return err;
}

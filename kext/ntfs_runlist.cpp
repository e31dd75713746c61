// Runlists and mapping pairs: growing and shrinking the element array, merging a decoded or newly
// allocated fragment into an attribute's runlist, vcn look-ups, truncation, counting allocated
// clusters, reading and writing the data a runlist describes straight through the device's
// buffer cache (the attribute list's way to disk), and the decoding, sizing and encoding of
// mapping pairs arrays. Nothing here takes a lock: callers hold the runlist's lock (exclusive to
// change it).
#include "ntfs_runlist.h"

#include "ntfs_debug.h"
#include "ntfs_layout.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

// Element array sizes, in bytes, rounded up to the allocation step. 0 when the count does not
// fit a 32-bit size (callers then report ENOMEM).
static uint32_t ntfs_rl_size(uint64_t elements)
{
	uint64_t size = elements * sizeof(ntfs_rl_element);
	size = (size + NTFS_RL_ALLOC_BLOCK - 1) & ~(uint64_t)(NTFS_RL_ALLOC_BLOCK - 1);
	if (size > 0x7fffffffu)
		return 0;
	return (uint32_t)size;
}

static inline void ntfs_rl_free_array(ntfs_rl_element *rl, uint32_t alloc)
{
	if (alloc)
		OSFree(rl, alloc, ntfs_malloc_tag);
}

void ntfs_rl_init(ntfs_runlist *runlist)
{
	runlist->rl = NULL;
	runlist->elements = 0;
	runlist->alloc = 0;
	lck_rw_init(&runlist->lock, ntfs_lock_grp, ntfs_lock_attr);
}

void ntfs_rl_deinit(ntfs_runlist *runlist)
{
	lck_rw_destroy(&runlist->lock, ntfs_lock_grp);
}

static inline void ntfs_rl_move(ntfs_rl_element *dst, const ntfs_rl_element *src, uint32_t count)
{
	if (count)
		memmove(dst, src, count * sizeof(ntfs_rl_element));
}

static inline void ntfs_rl_copy(ntfs_rl_element *dst, const ntfs_rl_element *src, uint32_t count)
{
	if (count)
		memcpy(dst, src, count * sizeof(ntfs_rl_element));
}

// Makes room for at least total elements without changing the element count, so that later
// growth up to total cannot fail.
static errno_t ntfs_rl_reserve(ntfs_runlist *runlist, uint64_t total)
{
	uint32_t new_size = ntfs_rl_size(total);
	if (!new_size && total)
		return ENOMEM;
	if (new_size <= runlist->alloc)
		return 0;
	ntfs_rl_element *new_rl = (ntfs_rl_element *)OSMalloc(new_size, ntfs_malloc_tag);
	if (!new_rl)
		return ENOMEM;
	if (runlist->alloc) {
		ntfs_rl_copy(new_rl, runlist->rl, runlist->elements);
		OSFree(runlist->rl, runlist->alloc, ntfs_malloc_tag);
	}
	runlist->rl = new_rl;
	runlist->alloc = new_size;
	return 0;
}

// Grows the runlist by count elements at its end. ENOMEM leaves it unchanged.
static errno_t ntfs_rl_inc(ntfs_runlist *runlist, uint32_t count)
{
	errno_t err = ntfs_rl_reserve(runlist, (uint64_t)runlist->elements + count);
	if (err)
		return err;
	runlist->elements += count;
	return 0;
}

// Opens count elements at pos, moving the elements from pos on up. ENOMEM leaves the runlist
// unchanged.
static errno_t ntfs_rl_ins(ntfs_runlist *runlist, uint32_t pos, uint32_t count)
{
	if (pos > runlist->elements)
		panic("%s(): pos > runlist->elements\n", __FUNCTION__);
	uint64_t total = (uint64_t)runlist->elements + count;
	uint32_t new_size = ntfs_rl_size(total);
	if (!new_size && total)
		return ENOMEM;
	if (new_size > runlist->alloc) {
		ntfs_rl_element *new_rl = (ntfs_rl_element *)OSMalloc(new_size, ntfs_malloc_tag);
		if (!new_rl)
			return ENOMEM;
		if (runlist->alloc) {
			ntfs_rl_copy(new_rl, runlist->rl, pos);
			ntfs_rl_copy(new_rl + pos + count, runlist->rl + pos, runlist->elements - pos);
			OSFree(runlist->rl, runlist->alloc, ntfs_malloc_tag);
		}
		runlist->rl = new_rl;
		runlist->alloc = new_size;
	} else if (count) {
		ntfs_rl_move(runlist->rl + pos + count, runlist->rl + pos, runlist->elements - pos);
	}
	runlist->elements += count;
	return 0;
}

// Lowers the element count to new_elements and gives back memory when that frees a whole step.
// Failing to get the smaller array is no error: the larger one is kept.
static void ntfs_rl_shrink(ntfs_runlist *runlist, uint32_t new_elements)
{
	if (new_elements > runlist->elements)
		panic("%s(): new_elements > runlist->elements\n", __FUNCTION__);
	if (!runlist->alloc || !runlist->rl)
		panic("%s(): !runlist->alloc || !runlist->rl\n", __FUNCTION__);
	uint32_t new_size = ntfs_rl_size(new_elements);
	if (new_size > runlist->alloc)
		panic("%s(): new_size > runlist->alloc\n", __FUNCTION__);
	if (new_size < runlist->alloc) {
		if (!new_size) {
			OSFree(runlist->rl, runlist->alloc, ntfs_malloc_tag);
			runlist->rl = NULL;
			runlist->alloc = 0;
		} else {
			ntfs_rl_element *new_rl = (ntfs_rl_element *)OSMalloc(new_size, ntfs_malloc_tag);
			if (new_rl) {
				ntfs_rl_copy(new_rl, runlist->rl, new_elements);
				OSFree(runlist->rl, runlist->alloc, ntfs_malloc_tag);
				runlist->rl = new_rl;
				runlist->alloc = new_size;
			}
		}
	}
	runlist->elements = new_elements;
}

static inline VCN ntfs_rl_end(const ntfs_rl_element *e)
{
	return e->vcn + e->length;
}

// Whether src, which follows dst, can be folded into dst.
static bool ntfs_rl_can_merge(const ntfs_rl_element *dst, const ntfs_rl_element *src)
{
	if (dst->lcn == LCN_NOT_MAPPED && src->lcn == LCN_NOT_MAPPED)
		return true;
	if (ntfs_rl_end(dst) != src->vcn)
		return false;
	if (dst->lcn >= 0 && src->lcn >= 0 && dst->lcn + dst->length == src->lcn)
		return true;
	if (dst->lcn == LCN_HOLE && src->lcn == LCN_HOLE)
		return true;
	return false;
}

static inline void __ntfs_rl_merge(ntfs_rl_element *dst, const ntfs_rl_element *src)
{
	dst->length += src->length;
}

static void ntfs_rl_case_check(const char *fn, ntfs_runlist *dst_runlist, const ntfs_rl_element *src,
		uint32_t s_size)
{
	if (!dst_runlist || !dst_runlist->rl || !src || !s_size)
		panic("%s(): !dst_runlist || !src || !s_size\n", fn);
}

// The source runs cover dst[loc] from its start to its end: they take its place.
static errno_t ntfs_rl_replace(ntfs_runlist *dst_runlist, ntfs_rl_element *src, uint32_t s_size,
		uint32_t loc)
{
	ntfs_rl_case_check(__FUNCTION__, dst_runlist, src, s_size);
	ntfs_rl_element *dst = dst_runlist->rl;
	uint32_t old_elements = dst_runlist->elements;
	bool left = loc > 0 && ntfs_rl_can_merge(&dst[loc - 1], &src[0]);
	bool right = loc + 1 < old_elements && ntfs_rl_can_merge(&src[s_size - 1], &dst[loc + 1]);
	int64_t delta = (int64_t)s_size - 1 - left - right;
	if (delta > 0) {
		errno_t err = ntfs_rl_inc(dst_runlist, (uint32_t)delta);
		if (err)
			return err;
		dst = dst_runlist->rl;
	}
	if (right)
		__ntfs_rl_merge(&src[s_size - 1], &dst[loc + 1]);
	if (left)
		__ntfs_rl_merge(&dst[loc - 1], &src[0]);
	uint32_t tail = loc + 1 + right;
	uint32_t marker = loc + s_size - left;
	uint32_t tail_count = old_elements - tail;
	ntfs_rl_move(&dst[marker], &dst[tail], tail_count);
	ntfs_rl_copy(&dst[loc], &src[left], s_size - left);
	if (tail_count && dst[marker].lcn == LCN_ENOENT)
		dst[marker].vcn = ntfs_rl_end(&dst[marker - 1]);
	if (delta < 0)
		dst_runlist->elements = (uint32_t)(old_elements + delta);
	return 0;
}

// The source runs start where dst[loc] starts (or dst[loc] is the end marker) but end before
// its end: they go in front of it, and it keeps only its remainder.
static errno_t ntfs_rl_insert(ntfs_runlist *dst_runlist, ntfs_rl_element *src, uint32_t s_size,
		uint32_t loc)
{
	ntfs_rl_case_check(__FUNCTION__, dst_runlist, src, s_size);
	ntfs_rl_element *dst = dst_runlist->rl;
	uint32_t old_elements = dst_runlist->elements;
	bool left = loc > 0 && ntfs_rl_can_merge(&dst[loc - 1], &src[0]);
	bool disc;
	if (loc == 0)
		disc = src[0].vcn > 0;
	else
		disc = src[0].vcn > ntfs_rl_end(&dst[loc - 1]);
	errno_t err = ntfs_rl_inc(dst_runlist, s_size - left + disc);
	if (err)
		return err;
	dst = dst_runlist->rl;
	VCN old_end = ntfs_rl_end(&dst[loc]);
	if (left)
		__ntfs_rl_merge(&dst[loc - 1], &src[0]);
	uint32_t after = loc + s_size - left + disc;
	ntfs_rl_move(&dst[after], &dst[loc], old_elements - loc);
	ntfs_rl_copy(&dst[loc + disc], &src[left], s_size - left);
	dst[after].vcn = ntfs_rl_end(&dst[after - 1]);
	if (dst[after].lcn == LCN_HOLE || dst[after].lcn == LCN_NOT_MAPPED)
		dst[after].length = old_end - dst[after].vcn;
	if (disc) {
		dst[loc].vcn = loc ? ntfs_rl_end(&dst[loc - 1]) : 0;
		dst[loc].lcn = LCN_NOT_MAPPED;
		dst[loc].length = dst[loc + 1].vcn - dst[loc].vcn;
	}
	return 0;
}

// The source runs start inside dst[loc] and reach its end: dst[loc] is cut where they start.
static errno_t ntfs_rl_append(ntfs_runlist *dst_runlist, ntfs_rl_element *src, uint32_t s_size,
		uint32_t loc)
{
	ntfs_rl_case_check(__FUNCTION__, dst_runlist, src, s_size);
	ntfs_rl_element *dst = dst_runlist->rl;
	uint32_t old_elements = dst_runlist->elements;
	bool right = loc + 1 < old_elements && ntfs_rl_can_merge(&src[s_size - 1], &dst[loc + 1]);
	errno_t err = ntfs_rl_inc(dst_runlist, s_size - right);
	if (err)
		return err;
	dst = dst_runlist->rl;
	if (right)
		__ntfs_rl_merge(&src[s_size - 1], &dst[loc + 1]);
	uint32_t tail = loc + 1 + right;
	uint32_t marker = loc + 1 + s_size;
	ntfs_rl_move(&dst[marker], &dst[tail], old_elements - tail);
	ntfs_rl_copy(&dst[loc + 1], src, s_size);
	dst[loc].length = dst[loc + 1].vcn - dst[loc].vcn;
	if (marker < dst_runlist->elements && dst[marker].lcn == LCN_ENOENT)
		dst[marker].vcn = ntfs_rl_end(&dst[marker - 1]);
	return 0;
}

// The source runs lie strictly inside dst[loc]: it is cut in two around them.
static errno_t ntfs_rl_split(ntfs_runlist *dst_runlist, ntfs_rl_element *src, uint32_t s_size,
		uint32_t loc)
{
	ntfs_rl_case_check(__FUNCTION__, dst_runlist, src, s_size);
	errno_t err = ntfs_rl_ins(dst_runlist, loc + 1, s_size + 1);
	if (err)
		return err;
	ntfs_rl_element *dst = dst_runlist->rl;
	ntfs_rl_copy(&dst[loc + 1], src, s_size);
	dst[loc].length = dst[loc + 1].vcn - dst[loc].vcn;
	uint32_t t = loc + 1 + s_size;
	dst[t].vcn = ntfs_rl_end(&dst[t - 1]);
	dst[t].lcn = dst[loc].lcn;
	dst[t].length = dst[t + 1].vcn - dst[t].vcn;
	return 0;
}

errno_t ntfs_rl_merge(ntfs_runlist *dst_runlist, ntfs_runlist *src_runlist)
{
	if (!src_runlist)
		panic("%s(): No %s runlist was supplied.\n", __FUNCTION__, "source");
	if (!dst_runlist)
		panic("%s(): No %s runlist was supplied.\n", __FUNCTION__, "destination");
	ntfs_rl_element *srl = src_runlist->rl;
	uint32_t s_elements = src_runlist->elements;
	if (!s_elements) {
		ntfs_rl_free_array(srl, src_runlist->alloc);
		return 0;
	}
	if (!dst_runlist->elements) {
		if (srl[0].vcn) {
			errno_t err = ntfs_rl_ins(src_runlist, 0, 1);
			if (err)
				return err;
			srl = src_runlist->rl;
			srl[0].vcn = 0;
			srl[0].lcn = LCN_NOT_MAPPED;
			srl[0].length = srl[1].vcn;
		}
		ntfs_rl_free_array(dst_runlist->rl, dst_runlist->alloc);
		dst_runlist->rl = src_runlist->rl;
		dst_runlist->elements = src_runlist->elements;
		dst_runlist->alloc = src_runlist->alloc;
		return 0;
	}
	// The first and last source runs that carry a mapping (leading and trailing not-mapped
	// runs and the end marker only describe what the fragment does not hold).
	uint32_t sstart = 0;
	while (sstart < s_elements && (!srl[sstart].length || srl[sstart].lcn < LCN_HOLE))
		sstart++;
	if (sstart >= s_elements) {
		// Nothing to add: a fragment that maps no cluster and no hole.
		ntfs_rl_free_array(srl, src_runlist->alloc);
		return 0;
	}
	uint32_t slast = s_elements - 1;
	uint32_t send = slast;
	while (send > 0 && srl[send].lcn < LCN_HOLE)
		send--;
	VCN s_vcn = srl[sstart].vcn;
	VCN s_end = ntfs_rl_end(&srl[send]);

	ntfs_rl_element *drl = dst_runlist->rl;
	uint32_t di = 0;
	while (drl[di].length && di + 1 < dst_runlist->elements && drl[di + 1].vcn <= s_vcn)
		di++;
	// The fragment must fall on a part of the destination that is not mapped, a hole, or its
	// end: merging it over allocated runs, or past the destination run it starts in, would
	// leave two mappings for one vcn.
	bool past = ntfs_rl_end(&drl[di]) < s_end &&
			!(di + 1 < dst_runlist->elements && !drl[di + 1].length &&
					drl[di + 1].lcn == LCN_ENOENT);
	if (drl[di].length && (drl[di].lcn >= 0 || past)) {
		ntfs_error(NULL, "Runlists overlap.  Cannot merge!");
		return ERANGE;
	}
	uint32_t ss = send - sstart + 1;
	bool start = drl[di].lcn < LCN_NOT_MAPPED || drl[di].vcn == s_vcn;
	bool finish = drl[di].lcn >= LCN_NOT_MAPPED && ntfs_rl_end(&drl[di]) <= s_end;
	if (finish && !drl[di].length && sstart + ss < s_elements)
		ss++; // the destination ends here: take the source's end too
	bool has_marker = srl[slast].lcn == LCN_ENOENT;
	VCN marker_vcn = has_marker ? srl[slast].vcn : 0;
	if (has_marker) {
		// Room for the end-marker fix-up below, so that it cannot fail once the runs are in.
		errno_t err = ntfs_rl_reserve(dst_runlist, (uint64_t)dst_runlist->elements + ss + 3);
		if (err) {
			ntfs_error(NULL, "Merge failed (error %d).", err);
			return err;
		}
	}
	errno_t err;
	if (start && finish)
		err = ntfs_rl_replace(dst_runlist, srl + sstart, ss, di);
	else if (start)
		err = ntfs_rl_insert(dst_runlist, srl + sstart, ss, di);
	else if (finish)
		err = ntfs_rl_append(dst_runlist, srl + sstart, ss, di);
	else
		err = ntfs_rl_split(dst_runlist, srl + sstart, ss, di);
	if (err) {
		ntfs_error(NULL, "Merge failed (error %d).", err);
		return err;
	}
	ntfs_rl_free_array(srl, src_runlist->alloc);
	if (has_marker) {
		drl = dst_runlist->rl;
		uint32_t ds = dst_runlist->elements - 1;
		if (drl[ds].vcn == marker_vcn) {
			drl[ds].lcn = LCN_ENOENT;
		} else if (drl[ds].vcn < marker_vcn) {
			// The destination stops short of the attribute's end: the rest is not mapped.
			uint32_t slots = 0;
			if (drl[ds].lcn == LCN_ENOENT && ds > 0) {
				ds--;
				slots = 1;
			}
			if (drl[ds].lcn != LCN_NOT_MAPPED) {
				if (!slots) {
					(void)ntfs_rl_inc(dst_runlist, 2); // reserved above
					drl = dst_runlist->rl;
					slots = 2;
				}
				drl[ds + 1].vcn = ntfs_rl_end(&drl[ds]);
				drl[ds + 1].lcn = LCN_NOT_MAPPED;
				ds++;
				slots--;
			}
			drl[ds].length = marker_vcn - drl[ds].vcn;
			if (!slots) {
				(void)ntfs_rl_inc(dst_runlist, 1); // reserved above
				drl = dst_runlist->rl;
			}
			drl[ds + 1].vcn = marker_vcn;
			drl[ds + 1].lcn = LCN_ENOENT;
			drl[ds + 1].length = 0;
			dst_runlist->elements = ds + 2;
		}
		// Give back what the reservation took beyond the final size.
		if (dst_runlist->alloc > ntfs_rl_size(dst_runlist->elements))
			ntfs_rl_shrink(dst_runlist, dst_runlist->elements);
	}
	return 0;
}

LCN ntfs_rl_vcn_to_lcn(const ntfs_rl_element *rl, VCN vcn, s64 *clusters)
{
	if (vcn < 0)
		panic("%s(): vcn < 0\n", __FUNCTION__);
	if (!rl)
		return LCN_NOT_MAPPED;
	if (vcn < rl[0].vcn)
		return LCN_ENOENT;
	for (; rl->length; rl++) {
		if (vcn < rl[1].vcn) {
			if (clusters)
				*clusters = rl->length - (vcn - rl->vcn);
			if (rl->lcn >= 0)
				return rl->lcn + (vcn - rl->vcn);
			return rl->lcn;
		}
	}
	if (clusters)
		*clusters = 0;
	if (rl->lcn < 0)
		return rl->lcn;
	return LCN_ENOENT;
}

ntfs_rl_element *ntfs_rl_find_vcn_nolock(ntfs_rl_element *rl, VCN vcn)
{
	if (vcn < 0)
		panic("%s(): vcn < 0\n", __FUNCTION__);
	if (!rl || vcn < rl[0].vcn)
		return NULL;
	for (; rl->length; rl++) {
		if (vcn < rl[1].vcn)
			return rl->lcn >= LCN_HOLE ? rl : NULL;
	}
	return rl->lcn == LCN_ENOENT ? rl : NULL;
}

errno_t ntfs_rl_truncate_nolock(ntfs_volume *vol, ntfs_runlist *runlist, s64 new_length)
{
	if (!runlist)
		panic("%s(): !runlist\n", __FUNCTION__);
	if ((!runlist->rl && runlist->alloc) || (runlist->rl && !runlist->alloc))
		panic("%s(): (!runlist->rl && runlist->alloc) || (runlist->rl && !runlist->alloc)\n",
				__FUNCTION__);
	if (new_length < 0)
		panic("%s(): new_length < 0\n", __FUNCTION__);
	mount_t mp = vol ? vol->mp : NULL;
	if (!new_length) {
		ntfs_rl_free_array(runlist->rl, runlist->alloc);
		runlist->rl = NULL;
		runlist->elements = 0;
		runlist->alloc = 0;
		return 0;
	}
	if (!runlist->elements) {
		errno_t err = ntfs_rl_inc(runlist, 2);
		if (err) {
			ntfs_error(mp, "Not enough memory to allocate runlist element buffer.");
			return err;
		}
		ntfs_rl_element *rl = runlist->rl;
		rl[0].vcn = 0;
		rl[0].lcn = LCN_HOLE;
		rl[0].length = new_length;
		rl[1].vcn = new_length;
		rl[1].lcn = LCN_ENOENT;
		rl[1].length = 0;
		return 0;
	}
	ntfs_rl_element *rl = runlist->rl;
	if (rl[runlist->elements - 1].length)
		panic("%s(): rl[runlist->elements - 1].length\n", __FUNCTION__);
	if (new_length < rl[0].vcn)
		panic("%s(): new_length < rl->vcn\n", __FUNCTION__);
	uint32_t i = 0;
	while (rl[i].length && i + 1 < runlist->elements && rl[i + 1].vcn <= new_length)
		i++;
	if (rl[i].length) {
		// new_length falls inside run i: cut it there and end the runlist after it.
		rl[i].length = new_length - rl[i].vcn;
		if (rl[i].length) {
			i++;
			rl[i].vcn = new_length;
			rl[i].length = 0;
		}
		rl[i].lcn = LCN_ENOENT;
		ntfs_rl_shrink(runlist, i + 1);
		return 0;
	}
	if (i + 1 != runlist->elements)
		panic("%s(): i + 1 != runlist->elements\n", __FUNCTION__);
	if (new_length > rl[i].vcn) {
		if (i > 0 && rl[i - 1].lcn == LCN_HOLE) {
			rl[i - 1].length = new_length - rl[i - 1].vcn;
		} else {
			errno_t err = ntfs_rl_inc(runlist, 1);
			if (err) {
				ntfs_error(mp, "Not enough memory to expand runlist element buffer.");
				return err;
			}
			rl = runlist->rl;
			rl[i].lcn = LCN_HOLE;
			rl[i].length = new_length - rl[i].vcn;
			i++;
			rl[i].length = 0;
		}
		rl[i].vcn = new_length;
	}
	rl[i].lcn = LCN_ENOENT;
	return 0;
}

s64 ntfs_rl_get_nr_real_clusters(ntfs_runlist *runlist, VCN start_vcn, s64 cnt)
{
	if (!runlist)
		panic("%s(): !runlist\n", __FUNCTION__);
	if (start_vcn < 0)
		panic("%s(): start_vcn < 0\n", __FUNCTION__);
	if (!runlist->elements || !runlist->rl || !cnt)
		return 0;
	ntfs_rl_element *rl = start_vcn ? ntfs_rl_find_vcn_nolock(runlist->rl, start_vcn) : runlist->rl;
	if (!rl || !rl->length)
		return 0;
	s64 count = 0;
	if (rl->lcn >= 0) {
		s64 delta = rl->length - (start_vcn - rl->vcn);
		if (cnt >= 0 && delta >= cnt)
			return cnt;
		count = delta;
	} else if (cnt >= 0 && ntfs_rl_end(rl) >= start_vcn + cnt) {
		return 0;
	}
	VCN end = cnt >= 0 ? start_vcn + cnt : -1;
	for (rl++; rl->length; rl++) {
		if (end >= 0 && rl->vcn >= end)
			break;
		if (rl->lcn >= 0) {
			s64 n = rl->length;
			if (end >= 0 && ntfs_rl_end(rl) > end)
				n = end - rl->vcn;
			count += n;
		}
	}
	return count;
}

// ---------------------------------------------------------------------------------------------
// Runlist-described data through the device

// Whether a run of clusters lies wholly inside the volume. A damaged runlist must not make us
// read or write device sectors past the volume (the backup boot sector lives there), nor
// overflow the block arithmetic.
static bool ntfs_rl_run_in_volume(const ntfs_volume *vol, LCN lcn, s64 length)
{
	return lcn >= 0 && length > 0 && lcn < vol->nr_clusters && length <= vol->nr_clusters - lcn;
}

static errno_t ntfs_rl_beyond_volume(ntfs_volume *vol, const char *fn, const ntfs_rl_element *rl)
{
	__ntfs_error(fn, vol->mp, "Run at vcn 0x%llx (lcn 0x%llx, length 0x%llx) lies outside the "
			"volume.  Run chkdsk.", (unsigned long long)rl->vcn,
			(unsigned long long)rl->lcn, (unsigned long long)rl->length);
	NVolSetErrors(vol);
	return EIO;
}

errno_t ntfs_rl_read(ntfs_volume *vol, ntfs_runlist *runlist, u8 *dst, s64 size,
		s64 initialized_size)
{
	mount_t mp = vol ? vol->mp : NULL;
	if (!vol || !runlist || !dst || size <= 0 || initialized_size < 0 ||
			initialized_size > size) {
		ntfs_error(mp, "Received invalid arguments.");
		return EINVAL;
	}
	if (!initialized_size) {
		memset(dst, 0, (size_t)size);
		return 0;
	}
	ntfs_rl_element *rl = runlist->rl;
	if (!rl) {
		ntfs_error(mp, "Cannot read attribute list since runlist is missing.");
		return EIO;
	}
	const u32 sector_size = vol->sector_size;
	const unsigned shift = vol->cluster_size_shift - vol->sector_size_shift;
	u8 *p = dst;
	u8 *const init_end = dst + initialized_size;
	for (; rl->length && p < init_end; rl++) {
		if (rl->lcn < 0) {
			ntfs_error(mp, "Runlist is invalid, not mapped, or sparse.  Cannot read data.");
			return EIO;
		}
		if (!ntfs_rl_run_in_volume(vol, rl->lcn, rl->length))
			return ntfs_rl_beyond_volume(vol, __FUNCTION__, rl);
		daddr64_t block = (daddr64_t)rl->lcn << shift;
		const daddr64_t end = (daddr64_t)(rl->lcn + rl->length) << shift;
		for (; block < end && p < init_end; block++) {
			buf_t bp = NULL;
			caddr_t kaddr = NULL;
			errno_t err = buf_meta_bread(vol->dev_vn, block, (int)sector_size, NULL, &bp);
			if (err) {
				// Without memory for a buffer the cache hands back none.
				ntfs_error(mp, "buf_meta_bread() failed (error %d).  Cannot read data.",
						err);
				if (bp)
					buf_brelse(bp);
				return err;
			}
			err = buf_map(bp, &kaddr);
			if (err) {
				ntfs_error(mp, "buf_map() failed (error %d).  Cannot read data.", err);
				buf_brelse(bp);
				return err;
			}
			size_t n = sector_size;
			if ((s64)n > init_end - p)
				n = (size_t)(init_end - p);
			memcpy(p, kaddr, n);
			p += n;
			err = buf_unmap(bp);
			if (err)
				ntfs_error(mp, "buf_unmap() failed (error %d).", err);
			buf_brelse(bp);
		}
	}
	// What the runs did not cover of the initialized part, and everything after it, is zero.
	memset(p, 0, (size_t)(dst + size - p));
	return 0;
}

errno_t ntfs_rl_write(ntfs_volume *vol, const u8 *src, s64 size, ntfs_runlist *runlist,
		s64 ofs, s64 cnt)
{
	mount_t mp = vol ? vol->mp : NULL;
	if (!vol || !src || size <= 0 || !runlist || !runlist->elements || !runlist->rl ||
			ofs < 0 || cnt < 0 || ofs > size || cnt > size - ofs) {
		ntfs_error(mp, "Received invalid arguments.");
		return EINVAL;
	}
	const s64 stop = cnt ? ofs + cnt : size;
	// Whole sectors: the first one is rewritten from its start in src.
	ofs &= ~(s64)vol->sector_size_mask;
	// An offset at the end of src on a sector boundary leaves nothing to write (and may lie
	// at the end of the allocation).
	if (ofs >= stop)
		return 0;
	VCN vcn = ofs >> vol->cluster_size_shift;
	ntfs_rl_element *rl = ntfs_rl_find_vcn_nolock(runlist->rl, vcn);
	// Refuse a range that is not wholly on clusters of the volume before anything is written:
	// a hole, a part not mapped, or a range running past the runlist's end (the source is
	// larger than the allocation, which only a damaged attribute gives) would otherwise lose
	// the bytes that have nowhere to go while the write reports success.
	const VCN end_vcn = (VCN)(((u64)stop + vol->cluster_size_mask) >> vol->cluster_size_shift);
	if (!rl || !rl->length) {
		ntfs_error(mp, "Runlist is invalid, not mapped, or sparse.  Cannot write data.");
		return EIO;
	}
	for (const ntfs_rl_element *e = rl; e->vcn < end_vcn; e++) {
		if (!e->length || e->lcn < 0) {
			ntfs_error(mp, "Runlist is invalid, not mapped, or sparse.  Cannot write "
					"data.");
			return EIO;
		}
		if (!ntfs_rl_run_in_volume(vol, e->lcn, e->length))
			return ntfs_rl_beyond_volume(vol, __FUNCTION__, e);
	}
	const u32 sector_size = vol->sector_size;
	const unsigned shift = vol->cluster_size_shift - vol->sector_size_shift;
	s64 ofs_in_cluster = ofs & vol->cluster_size_mask;
	s64 pos = ofs; // the byte of src that starts the next sector
	errno_t err;
	for (;;) {
		LCN lcn = ntfs_rl_vcn_to_lcn(rl, vcn, NULL);
		daddr64_t block = (daddr64_t)((lcn << vol->cluster_size_shift) + ofs_in_cluster) >>
				vol->sector_size_shift;
		const daddr64_t end = (daddr64_t)(lcn + 1) << shift;
		for (; block < end; block++) {
			buf_t bp = buf_getblk(vol->dev_vn, block, (int)sector_size, 0, 0, BLK_META);
			if (!bp) {
				// A buffer shortage under memory pressure, not a broken invariant.
				ntfs_error(mp, "buf_getblk() failed (no buffer available).");
				err = ENOMEM;
				goto err;
			}
			caddr_t kaddr = NULL;
			err = buf_map(bp, &kaddr);
			if (err) {
				ntfs_error(mp, "buf_map() failed (error %d).", err);
				buf_brelse(bp);
				err = EIO;
				goto err;
			}
			s64 left = size - pos;
			if (left >= (s64)sector_size) {
				memcpy(kaddr, src + pos, sector_size);
			} else {
				memcpy(kaddr, src + pos, (size_t)left);
				memset(kaddr + left, 0, sector_size - (size_t)left);
			}
			err = buf_unmap(bp);
			if (err)
				ntfs_error(mp, "buf_unmap() failed (error %d).", err);
			err = buf_bwrite(bp);
			if (err) {
				ntfs_error(mp, "buf_bwrite() failed (error %d).", err);
				err = EIO;
				goto err;
			}
			pos += sector_size;
			if (pos >= stop)
				return 0;
		}
		ofs_in_cluster = 0;
		vcn++;
		if (vcn >= rl[1].vcn)
			rl++;
	}
err:
	ntfs_error(mp, "Failed to update attribute list attribute on disk due to i/o error on "
			"buffer write.  Leaving inconsistent metadata.  Run chkdsk.");
	NVolSetErrors(vol);
	return err;
}

// ---------------------------------------------------------------------------------------------
// Mapping pairs

// Reads a little-endian two's complement number of len bytes (len > 0) at p. The top byte is
// sign-extended; a number of more than 8 bytes keeps its low 64 bits.
static s64 ntfs_mp_read_number(const u8 *p, unsigned len)
{
	u64 v = (u64)(s64)(s8)p[len - 1];
	for (unsigned i = len - 1; i > 0; i--)
		v = (v << 8) | p[i - 1];
	return (s64)v;
}

static errno_t ntfs_mp_corrupt(mount_t mp, const char *fn)
{
	__ntfs_error(fn, mp, "Corrupt mapping pairs array in non-resident attribute.");
	return EIO;
}

errno_t ntfs_mapping_pairs_decompress(ntfs_volume *vol, const ATTR_RECORD *a,
		ntfs_runlist *runlist)
{
	mount_t mp = vol ? vol->mp : NULL;
	if (!a || !a->non_resident || sle64_to_cpu(a->lowest_vcn) < (VCN)0) {
		ntfs_error(mp, "Invalid arguments.");
		return EINVAL;
	}
	const u8 *buf = (const u8 *)a + le16_to_cpu(a->mapping_pairs_offset);
	const u8 *attr_end = (const u8 *)a + le32_to_cpu(a->length);
	if (buf < (const u8 *)a || buf > attr_end) {
		ntfs_error(mp, "Corrupt attribute.");
		return EIO;
	}
	VCN vcn = sle64_to_cpu(a->lowest_vcn);
	VCN highest_vcn = sle64_to_cpu(a->highest_vcn);
	if (!vcn && buf < attr_end && !*buf) {
		// An empty array describes an attribute without clusters, and only that.
		if (highest_vcn != -1)
			return ntfs_mp_corrupt(mp, __FUNCTION__);
		return 0;
	}
	uint32_t rlsize = NTFS_RL_ALLOC_BLOCK;
	ntfs_rl_element *rl = (ntfs_rl_element *)OSMalloc(rlsize, ntfs_malloc_tag);
	if (!rl)
		return ENOMEM;
	uint32_t rlpos = 0;
	if (vcn) {
		rl[0].vcn = 0;
		rl[0].lcn = LCN_NOT_MAPPED;
		rl[0].length = vcn;
		rlpos = 1;
	}
	errno_t err;
	LCN lcn = 0;
	while (buf < attr_end && *buf) {
		if ((uint64_t)(rlpos + 3) * sizeof(ntfs_rl_element) > rlsize) {
			uint64_t bigger = (uint64_t)rlsize + NTFS_RL_ALLOC_BLOCK;
			ntfs_rl_element *rl2 = bigger <= 0x7fffffffu ?
					(ntfs_rl_element *)OSMalloc((uint32_t)bigger, ntfs_malloc_tag) : NULL;
			if (!rl2) {
				err = ENOMEM;
				goto free_out;
			}
			ntfs_rl_copy(rl2, rl, rlpos);
			OSFree(rl, rlsize, ntfs_malloc_tag);
			rl = rl2;
			rlsize = (uint32_t)bigger;
		}
		rl[rlpos].vcn = vcn;
		unsigned len_bytes = *buf & 0xf;
		unsigned lcn_bytes = (*buf >> 4) & 0xf;
		if (!len_bytes) {
			ntfs_error(mp, "Missing length entry in mapping pairs array.");
			goto invalid_length;
		}
		if (buf + len_bytes >= attr_end)
			goto corrupt;
		s64 length = ntfs_mp_read_number(buf + 1, len_bytes);
		// A zero-length run would read as the runlist's end wherever it is stored.
		if (length <= 0)
			goto invalid_length;
		VCN next_vcn;
		if (__builtin_add_overflow(vcn, length, &next_vcn) || next_vcn - 1 > highest_vcn)
			goto corrupt;
		vcn = next_vcn;
		if (!lcn_bytes) {
			rl[rlpos].lcn = LCN_HOLE;
		} else {
			if (buf + len_bytes + lcn_bytes >= attr_end)
				goto corrupt;
			s64 delta = ntfs_mp_read_number(buf + 1 + len_bytes, lcn_bytes);
			LCN next_lcn;
			if (__builtin_add_overflow(lcn, delta, &next_lcn))
				goto corrupt;
			if (next_lcn < LCN_HOLE) {
				ntfs_error(mp, "Invalid LCN < -1 in mapping pairs array.");
				err = EIO;
				goto free_out;
			}
			// The run's clusters must be countable: every user adds the length to the lcn
			// (merging, encoding, cluster freeing), and no volume reaches this far.
			LCN lcn_end;
			if (__builtin_add_overflow(next_lcn, length, &lcn_end))
				goto corrupt;
			lcn = next_lcn;
			rl[rlpos].lcn = lcn;
		}
		rl[rlpos].length = length;
		rlpos++;
		buf += 1 + len_bytes + lcn_bytes;
	}
	if (buf >= attr_end || vcn - 1 != highest_vcn)
		goto corrupt;
	LCN end_lcn;
	if (!sle64_to_cpu(a->lowest_vcn)) {
		// The first extent knows where the attribute ends.
		s64 allocated_size = sle64_to_cpu(a->allocated_size);
		s64 max_cluster = (allocated_size >> vol->cluster_size_shift) +
				((allocated_size & vol->cluster_size_mask) ? 1 : 0) - 1;
		if (highest_vcn < max_cluster) {
			rl[rlpos].vcn = vcn;
			rl[rlpos].lcn = LCN_NOT_MAPPED;
			rl[rlpos].length = max_cluster - highest_vcn;
			vcn += rl[rlpos].length;
			rlpos++;
		} else if (highest_vcn > max_cluster) {
			ntfs_error(mp, "Corrupt attribute.  deltaxcn = 0x%llx, max_cluster = 0x%llx",
					(unsigned long long)highest_vcn, (unsigned long long)max_cluster);
			goto corrupt;
		}
		end_lcn = LCN_ENOENT;
	} else {
		end_lcn = LCN_NOT_MAPPED;
	}
	rl[rlpos].vcn = vcn;
	rl[rlpos].lcn = end_lcn;
	rl[rlpos].length = 0;
	rlpos++;
	if (!runlist->elements) {
		ntfs_rl_free_array(runlist->rl, runlist->alloc);
		runlist->rl = rl;
		runlist->elements = rlpos;
		runlist->alloc = rlsize;
		return 0;
	}
	{
		ntfs_runlist src = {};
		src.rl = rl;
		src.elements = rlpos;
		src.alloc = rlsize;
		err = ntfs_rl_merge(runlist, &src);
		if (!err)
			return 0;
		ntfs_error(mp, "Failed to merge runlists.");
		// A failed merge leaves the source with us; it may have been moved to a larger array.
		rl = src.rl;
		rlsize = src.alloc;
		goto free_out;
	}
invalid_length:
	ntfs_error(mp, "Invalid length in mapping pairs array.");
	err = EIO;
	goto free_out;
corrupt:
	err = ntfs_mp_corrupt(mp, __FUNCTION__);
free_out:
	OSFree(rl, rlsize, ntfs_malloc_tag);
	return err;
}

int ntfs_get_nr_significant_bytes(s64 n)
{
	s64 l = n;
	int i = 0;
	s8 j;
	do {
		l >>= 8;
		i++;
	} while (l != 0 && l != -1);
	j = (s8)((n >> (8 * (i - 1))) & 0xff);
	if ((n < 0 && j >= 0) || (n > 0 && j < 0))
		i++;
	return i;
}

int ntfs_write_significant_bytes(s8 *dst, const s8 *dst_max, s64 n)
{
	s64 l = n;
	int i = 0;
	s8 j;
	do {
		if (dst > dst_max)
			return -ENOSPC;
		*dst++ = (s8)(l & 0xff);
		l >>= 8;
		i++;
	} while (l != 0 && l != -1);
	j = (s8)((n >> (8 * (i - 1))) & 0xff);
	if (n < 0 && j >= 0) {
		if (dst > dst_max)
			return -ENOSPC;
		*dst = (s8)-1;
		i++;
	} else if (n > 0 && j < 0) {
		if (dst > dst_max)
			return -ENOSPC;
		*dst = 0;
		i++;
	}
	return i;
}

// The run to encode next, cut to the requested vcn range: its first vcn, length and lcn (for
// the first run, the part from first_vcn on).
struct ntfs_mp_run {
	VCN vcn;
	s64 length;
	LCN lcn;
	bool last; // the run holds last_vcn
};

// Checks one element and works out the part of it to encode, from vcn on. EINVAL for a
// not-mapped run, EIO for any other damage.
static errno_t ntfs_mp_next_run(const ntfs_rl_element *rl, VCN vcn, VCN last_vcn,
		ntfs_mp_run *run)
{
	if (rl->length < 0 || rl->lcn < LCN_HOLE)
		return rl->lcn == LCN_NOT_MAPPED ? EINVAL : EIO;
	VCN end = ntfs_rl_end(rl);
	run->last = false;
	if (last_vcn >= 0 && end > last_vcn) {
		run->last = true;
		end = last_vcn + 1;
	}
	run->vcn = vcn;
	run->length = end - vcn;
	run->lcn = rl->lcn >= 0 ? rl->lcn + (vcn - rl->vcn) : rl->lcn;
	return 0;
}

// Finds the element holding first_vcn. EINVAL when first_vcn lies before the runlist or past
// its end.
static errno_t ntfs_mp_find_start(const ntfs_rl_element **rlp, VCN first_vcn)
{
	const ntfs_rl_element *rl = *rlp;
	while (rl->length && first_vcn >= rl[1].vcn)
		rl++;
	if (first_vcn < rl->vcn || (!rl->length && first_vcn > rl->vcn))
		return EINVAL;
	*rlp = rl;
	return 0;
}

static void ntfs_mp_check_args(const char *fn, const ntfs_rl_element *rl, VCN first_vcn,
		VCN last_vcn)
{
	if (first_vcn < 0)
		panic("%s(): first_vcn < 0\n", fn);
	if (last_vcn < -1)
		panic("%s(): last_vcn < -1\n", fn);
	if (last_vcn >= 0 && first_vcn > last_vcn)
		panic("%s(): last_vcn >= 0 && first_vcn > last_vcn\n", fn);
	if (!rl) {
		if (first_vcn)
			panic("%s(): first_vcn\n", fn);
		if (last_vcn > 0)
			panic("%s(): last_vcn > 0\n", fn);
	}
}

errno_t ntfs_get_size_for_mapping_pairs(ntfs_volume *vol, const ntfs_rl_element *rl,
		VCN first_vcn, VCN last_vcn, unsigned *mp_size)
{
	ntfs_mp_check_args(__FUNCTION__, rl, first_vcn, last_vcn);
	if (!rl) {
		*mp_size = 1;
		return 0;
	}
	errno_t err = ntfs_mp_find_start(&rl, first_vcn);
	if (err)
		return err;
	bool holes_have_lcn = vol->major_ver < 3;
	u64 size = 1;
	LCN prev_lcn = 0;
	for (bool first = true; rl->length; rl++, first = false) {
		ntfs_mp_run run;
		err = ntfs_mp_next_run(rl, first ? first_vcn : rl->vcn, last_vcn, &run);
		if (err)
			return err;
		size += 1 + ntfs_get_nr_significant_bytes(run.length);
		if (run.lcn >= 0 || holes_have_lcn) {
			size += ntfs_get_nr_significant_bytes(run.lcn - prev_lcn);
			prev_lcn = run.lcn;
		}
		if (run.last)
			break;
	}
	if (size > 0xffffffffu)
		return EIO;
	*mp_size = (unsigned)size;
	return 0;
}

errno_t ntfs_mapping_pairs_build(ntfs_volume *vol, s8 *dst, unsigned dst_len,
		const ntfs_rl_element *rl, VCN first_vcn, VCN last_vcn, VCN *stop_vcn)
{
	ntfs_mp_check_args(__FUNCTION__, rl, first_vcn, last_vcn);
	if (dst_len < 1)
		panic("%s(): dst_len < 1\n", __FUNCTION__);
	if (!rl) {
		if (stop_vcn)
			*stop_vcn = 0;
		dst[0] = 0;
		return 0;
	}
	errno_t err = ntfs_mp_find_start(&rl, first_vcn);
	if (err)
		return err;
	bool holes_have_lcn = vol->major_ver < 3;
	const s8 *dst_max = dst + dst_len - 1;
	LCN prev_lcn = 0;
	// The first vcn not yet encoded: where a continuation must start.
	VCN vcn = first_vcn;
	errno_t ret = 0;
	for (bool first = true; rl->length; rl++, first = false) {
		ntfs_mp_run run;
		err = ntfs_mp_next_run(rl, first ? first_vcn : rl->vcn, last_vcn, &run);
		if (err)
			return err;
		int len_len = ntfs_write_significant_bytes(dst + 1, dst_max, run.length);
		if (len_len < 0) {
			ret = ENOSPC;
			break;
		}
		int lcn_len = 0;
		if (run.lcn >= 0 || holes_have_lcn) {
			lcn_len = ntfs_write_significant_bytes(dst + 1 + len_len, dst_max,
					run.lcn - prev_lcn);
			if (lcn_len < 0) {
				ret = ENOSPC;
				break;
			}
		}
		// The next header (or the terminating 0) must fit as well.
		if (dst + 1 + len_len + lcn_len > dst_max) {
			ret = ENOSPC;
			break;
		}
		if (run.lcn >= 0 || holes_have_lcn)
			prev_lcn = run.lcn;
		*dst = (s8)((lcn_len << 4) | len_len);
		dst += 1 + len_len + lcn_len;
		vcn = run.vcn + run.length;
		if (run.last)
			break;
	}
	if (stop_vcn)
		*stop_vcn = vcn;
	*dst = 0;
	return ret;
}

// Cluster allocation and freeing: every cluster an attribute gets comes from ntfs_cluster_alloc,
// which searches $Bitmap in three areas (the MFT zone, data area 1 above it, data area 2 below
// it) from each area's remembered position, keeps the MFT zone for $MFT's growth until the rest
// of the volume is full, and hands back a runlist; the freeing routines clear the bits of a
// runlist range or of an attribute's vcn range. Both keep vol->nr_free_clusters.
//
// Lock order: the caller's inode and runlist locks (mftbmp_lock and the MFT bitmap's locks
// before all of these), then lcnbmp_lock exclusive, the $Bitmap vnode reference, the $Bitmap
// inode's lock shared, and its size lock only to read the size.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_runlist.h"
#include "ntfs_types.h"

struct ntfs_volume;
struct ntfs_inode;
struct ntfs_attr_search_ctx;

// Allocation zones.
enum NTFS_CLUSTER_ALLOCATION_ZONES {
	FIRST_ZONE = 0,
	MFT_ZONE = 0,  // only for the growth of $MFT/$DATA
	DATA_ZONE = 1, // every other allocation
	LAST_ZONE = 1,
};

// Allocates count clusters for the vcns from start_vcn, preferring clusters from start_lcn on
// (-1: no preference; a start_lcn at or past the last cluster counts as none), in zone. Takes
// lcnbmp_lock and the $Bitmap locks itself. On success the runlist's old array (if any) is freed
// and replaced by the new runlist: one element per run of adjacent clusters, vcns contiguous from
// start_vcn, ended by a terminator whose lcn is LCN_ENOENT with is_extension and LCN_NOT_MAPPED
// otherwise; count 0 leaves it empty. The device's cached blocks of the clusters are invalidated.
// Errors: ENOSPC (not enough free clusters in the areas the zone may use), ENOMEM, or the error
// of mapping a $Bitmap page or getting its vnode; on failure the bitmap, the free count and the
// caller's runlist are as they were (unless the rollback fails: reported, NVolErrors).
errno_t ntfs_cluster_alloc(ntfs_volume *vol, const VCN start_vcn, const s64 count,
		const LCN start_lcn, const NTFS_CLUSTER_ALLOCATION_ZONES zone,
		const bool is_extension, ntfs_runlist *runlist);

// Frees the allocated clusters of the element array rl from start_vcn for count clusters (-1: to
// the end of the runlist); holes count toward the range. The caller holds lcnbmp_lock exclusive,
// a reference on the $Bitmap vnode and the $Bitmap inode's lock shared. nr_freed (optional) gets
// the clusters freed. Damaged later elements are reported and skipped (NVolErrors); a failed
// clear of a later run is reported, not undone (NVolErrors). 0, EIO (the first element holds an
// invalid lcn, or the runlist ends before count clusters: corruption, NVolErrors) or the error of
// clearing the first run. A start_vcn outside the runlist frees nothing and returns 0.
errno_t ntfs_cluster_free_from_rl_nolock(ntfs_volume *vol, ntfs_rl_element *rl,
		const VCN start_vcn, s64 count, s64 *nr_freed);

// ntfs_cluster_free_from_rl_nolock taking lcnbmp_lock, the $Bitmap vnode reference and the
// $Bitmap inode's lock itself; also the error of getting that vnode.
errno_t ntfs_cluster_free_from_rl(ntfs_volume *vol, ntfs_rl_element *rl, const VCN start_vcn,
		s64 count, s64 *nr_freed);

// Frees the clusters of the non-resident attribute inode ni from start_vcn for count clusters
// (-1: to the end of the attribute), mapping runlist fragments as needed with the caller's
// search context ctx (may be NULL; handed back valid). The caller holds ni's runlist lock
// exclusive and the $Bitmap locks as for ntfs_cluster_free_from_rl_nolock. With is_rollback the
// bits are set again instead of cleared, nothing is printed and nothing is rolled back. On any
// failure the clusters already freed are set again (a failed rollback is reported: NVolErrors).
// 0, EIO (an invalid lcn, or the attribute ends before count clusters: corruption, NVolErrors),
// ENOMEM, or a bitmap or runlist mapping error.
errno_t ntfs_cluster_free_nolock(ntfs_inode *ni, const VCN start_vcn, s64 count,
		ntfs_attr_search_ctx *ctx, s64 *nr_freed, const bool is_rollback);

// ntfs_cluster_free_nolock (not a rollback) taking lcnbmp_lock, the $Bitmap vnode reference and
// the $Bitmap inode's lock itself; also the error of getting that vnode. The caller holds ni's
// runlist lock exclusive.
errno_t ntfs_cluster_free(ntfs_inode *ni, const VCN start_vcn, s64 count,
		ntfs_attr_search_ctx *ctx, s64 *nr_freed);

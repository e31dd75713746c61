// Runlists: the in-memory map from an attribute's virtual clusters (vcn) to the volume's logical
// clusters (lcn), and the mapping pairs array that stores a runlist in a non-resident attribute
// record. The runlist types live here because inodes, attribute search, cluster allocation and
// attribute resizing all share them.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_types.h"

struct ntfs_volume;
struct ATTR_RECORD;

// Negative lcn values are codes, never cluster numbers.
constexpr LCN LCN_HOLE = -1;       // a sparse run: no clusters allocated, reads as zeroes
constexpr LCN LCN_NOT_MAPPED = -2; // not decoded from its extent yet; end of a partial runlist
constexpr LCN LCN_ENOENT = -3;     // beyond the attribute's end; end of a complete runlist
constexpr LCN LCN_ENOMEM = -4;     // result only: mapping the runlist ran out of memory
constexpr LCN LCN_EIO = -5;        // result only: mapping the runlist failed otherwise

// One run. length is 0 only in the terminator, whose vcn is the end of the described range.
struct ntfs_rl_element {
	VCN vcn;
	LCN lcn;
	s64 length;
};
static_assert(sizeof(ntfs_rl_element) == 24);

// The container. rl is null exactly when alloc is 0; alloc is the array's byte size, a multiple
// of 1024 that holds at least elements elements (it may hold more after elements were dropped).
// elements counts the terminator; 0 means empty.
struct ntfs_runlist {
	ntfs_rl_element *rl;
	uint32_t elements;
	uint32_t alloc;
	lck_rw_t lock; // guards the runlist when it is embedded in an inode
};

// Growable element arrays grow and shrink in steps of this many bytes.
#define NTFS_RL_ALLOC_BLOCK 1024u

// Sets an empty runlist and creates its lock in the extension's lock group.
void ntfs_rl_init(ntfs_runlist *runlist);
// Destroys the lock only; the owner frees rl (size alloc) with ntfs_malloc_tag.
void ntfs_rl_deinit(ntfs_runlist *runlist);

// Merges the fragment src into dst. 0, ENOMEM or ERANGE (the fragment overlaps allocated runs
// of dst, or reaches past the unmapped run or hole it starts in). On success the source array
// belongs to dst or has been freed, and src is stale (its fields are left as they were: do not
// free its array again). On failure both runlists are as they were and the caller still owns
// the source array.
errno_t ntfs_rl_merge(ntfs_runlist *dst, ntfs_runlist *src);

// The lcn of vcn, or an lcn code (LCN_NOT_MAPPED without an array, LCN_ENOENT before the first
// element or at/after a complete runlist's end). clusters, when given, receives the clusters
// left in the run from vcn (0 at the terminator).
LCN ntfs_rl_vcn_to_lcn(const ntfs_rl_element *rl, VCN vcn, s64 *clusters);

// The element holding vcn when its lcn is a cluster number or LCN_HOLE; the terminator when it
// is LCN_ENOENT and vcn is at or past it; otherwise null (not mapped, or no array).
ntfs_rl_element *ntfs_rl_find_vcn_nolock(ntfs_rl_element *rl, VCN vcn);

// Cuts or extends (with a trailing hole) the runlist to new_length clusters, ending it with an
// LCN_ENOENT terminator; 0 clusters makes it empty. 0 or ENOMEM (runlist unchanged).
errno_t ntfs_rl_truncate_nolock(ntfs_volume *vol, ntfs_runlist *runlist, s64 new_length);

// Clusters with a real lcn in [start_vcn, start_vcn + cnt), or to the end when cnt < 0.
s64 ntfs_rl_get_nr_real_clusters(ntfs_runlist *runlist, VCN start_vcn, s64 cnt);

// Runlist-described data, straight through the volume's device vnode (dev_vn) one sector at a
// time; used for a base inode's non-resident attribute list under attr_list_rl's lock. Runs must
// lie inside the volume (nr_clusters): one outside is reported as damage ("Run chkdsk.",
// NVolErrors) and EIO, before any sector of it is read or written.

// Fills dst[0, size) from the runs from vcn 0 on: the first initialized_size bytes from disk,
// the rest (and whatever of them the runs do not reach) zero. 0, EINVAL, EIO (no array, or a
// hole or unmapped run met before initialized_size bytes are in) or the buffer cache's error
// (ENOMEM when no buffer is available).
errno_t ntfs_rl_read(ntfs_volume *vol, ntfs_runlist *runlist, u8 *dst, s64 size,
		s64 initialized_size);

// Writes src[ofs, ofs + cnt) (to the end of src when cnt is 0) synchronously to the clusters
// holding those bytes, in whole sectors taken from src (the part of a sector past src's end is
// written as zeroes); ofs at the end of src on a sector boundary writes nothing. 0, EINVAL, EIO
// or ENOMEM:
// - EIO with nothing written and the volume not marked: the range meets a hole, an unmapped
//   run or the runlist's end (the runlist does not cover the data);
// - EIO or ENOMEM (no buffer available) after a failed sector: what came before it is on disk,
//   the volume is marked as having errors.
errno_t ntfs_rl_write(ntfs_volume *vol, const u8 *src, s64 size, ntfs_runlist *runlist,
		s64 ofs, s64 cnt);

// Mapping pairs.

// Decodes the mapping pairs array of the non-resident record a and merges the runs into
// runlist. 0, EINVAL, EIO (damaged array; runlist untouched), ENOMEM or the merge's error.
errno_t ntfs_mapping_pairs_decompress(ntfs_volume *vol, const ATTR_RECORD *a,
		ntfs_runlist *runlist);

// Bytes needed to encode the vcns [first_vcn, last_vcn] of rl (last_vcn -1: to the end),
// terminating 0 included. 0, EINVAL or EIO.
errno_t ntfs_get_size_for_mapping_pairs(ntfs_volume *vol, const ntfs_rl_element *rl,
		VCN first_vcn, VCN last_vcn, unsigned *mp_size);

// Encodes [first_vcn, last_vcn] of rl into dst[0, dst_len). 0, ENOSPC (what fits is written and
// terminated), EINVAL or EIO. stop_vcn, when given, receives the first vcn not encoded (the
// terminator's vcn, last_vcn + 1, or where the pair that did not fit starts; never below
// first_vcn), from which a continuation in another extent starts.
errno_t ntfs_mapping_pairs_build(ntfs_volume *vol, s8 *dst, unsigned dst_len,
		const ntfs_rl_element *rl, VCN first_vcn, VCN last_vcn, VCN *stop_vcn);

// Bytes needed to store n as a sign-extending little-endian number (at least 1).
int ntfs_get_nr_significant_bytes(s64 n);
// Writes n that way at dst, never past dst_max (the last writable byte): the count, or -ENOSPC.
int ntfs_write_significant_bytes(s8 *dst, const s8 *dst_max, s64 n);

// The in-memory inode: one record type for base inodes (files and directories), attribute
// inodes (streams), index inodes, raw views of streams and extent records, all found through
// one cache by ntfs_inode_key. Holds the cached sizes (under size_lock), the NIno state bits
// with their atomic accessors, the cached times, mode and Finder information, the runlist,
// the attribute list and the extent and attribute-inode arrays.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kpi/kernel.h"
#include "ntfs_layout.h"
#include "ntfs_runlist.h"
#include "ntfs_types.h"

struct ntfs_volume;
struct ntfs_dirhint;

struct ntfs_inode {
	ntfs_list_link<ntfs_inode> hash_link; // chain of the inode's hash bucket
	ntfs_volume *vol;
	vnode_t vn;          // NULL until the vnode is created; extent inodes never get one
	s32 nr_refs;         // long-term references the extension holds on the vnode (atomic)
	s32 nr_opens;        // opens of the base inode not yet closed (atomic)
	lck_rw_t lock;       // shared to read contents or metadata, exclusive to change them
	u32 block_size;      // I/O unit: sector size, MFT record size, or index block size
	u8 block_size_shift;
	lck_spin_t size_lock; // guards the four sizes; innermost lock of the system
	s64 allocated_size;
	s64 data_size;
	s64 initialized_size; // 0 <= initialized_size <= data_size <= allocated_size
	u32 state;            // NIno bits
	u64 mft_no;           // MFT record number (48 bits used)
	u16 seq_no;
	u32 link_count;       // 0: unlinked (attribute inodes: 0 once the stream is to be removed)
	uid_t uid;
	gid_t gid;
	u16 mode;             // POSIX file type and permission bits
	u32 rdev;             // block and character devices: major << 24 | minor
	u32 file_attributes;  // FILE_ATTR_* in CPU order
	struct timespec creation_time;
	struct timespec last_data_change_time;
	struct timespec last_mft_change_time;
	struct timespec last_access_time;
	struct timespec backup_time; // valid while ValidBackupTime is set
	u8 finder_info[32];          // on-disk byte order; valid while ValidFinderInfo is set
	ATTR_TYPE type;              // attribute type the inode reads and writes
	ntfschar *name;              // shared static name (by address), private copy, or NULL
	u32 name_len;                // in UTF-16 units
	ntfs_runlist rl;
	// The mapped MFT record: mrec set exactly while mapped, with exactly one of mrec_buf and
	// mrec_dbuf (the private copy of a record smaller than a sector, under mrec_lock).
	ntfs_inode *mrec_mft_ni;
	lck_mtx_t mrec_lock;
	buf_t mrec_buf;
	u8 *mrec_dbuf;
	MFT_RECORD *mrec;
	// The in-memory $ATTRIBUTE_LIST of a base inode.
	u32 attr_list_size;
	u32 attr_list_alloc; // a multiple of 1024
	u8 *attr_list;
	ntfs_runlist attr_list_rl;
	union {
		s64 compressed_size; // compressed or sparse attributes; -1 when none
		s64 highest_set_bit; // index inodes: highest index block in use, -1 when unset
	};
	union {
		u32 compression_block_size; // 0 when not compressed
		u32 vcn_size;               // index inodes: bytes per index VCN
	};
	union {
		struct {
			u8 compression_block_size_shift;
			u8 compression_block_clusters;
		};
		u32 collation_rule; // index inodes: COLLATION_* of $INDEX_ROOT
	};
	u8 vcn_size_shift;   // index inodes: log2 of vcn_size
	u8 nr_dirhints;      // directory index inodes: attached hints, at most 32
	u16 dirhint_tag;     // directory index inodes: last readdir tag handed out
	ntfs_tailq_head<ntfs_dirhint> dirhints; // most recently used first
	lck_mtx_t extent_lock;   // guards nr_extents, extent_alloc, extent_nis
	s32 nr_extents;          // base inode: attached extent inodes; -1 on the other kinds
	u32 extent_alloc;        // bytes allocated for extent_nis (steps of 32)
	lck_mtx_t attr_nis_lock; // guards nr_attr_nis, attr_nis_alloc, attr_nis
	s32 nr_attr_nis;         // base inode: attached attribute and index inodes
	u32 attr_nis_alloc;      // bytes allocated for attr_nis (steps of 32)
	union {
		ntfs_inode **extent_nis; // base inode: its extent inodes
		ntfs_inode *base_ni;     // extent, attribute and index inodes: the base inode
	};
	union {
		ntfs_inode **attr_nis;          // base inode: its attribute and index inodes
		lck_mtx_t *base_attr_nis_lock;  // attribute and index inodes: the base's attr_nis_lock
	};
	ntfs_list_link<ntfs_inode> inodes_link; // the volume's list of its inodes
};

// The look-up key of the inode cache, built on the caller's stack.
struct ntfs_inode_key {
	u64 mft_no;     // MFT record number, sequence number stripped
	ntfschar *name; // attribute name (ignored when type is 0)
	u32 name_len;   // in units
	ATTR_TYPE type; // 0 for a base or extent inode, else the attribute type
	u32 raw;        // non-zero for the raw view of the stream
};

// Bit numbers of the NIno state bits. Bit 13 is not used; bit 8 has two names.
enum {
	NI_Locked = 0,
	NI_Alloc = 1,
	NI_Deleted = 2,
	NI_Reclaim = 3,
	NI_AttrList = 4,
	NI_AttrListNonResident = 5,
	NI_Attr = 6,
	NI_MstProtected = 7,
	NI_NonResident = 8,
	NI_IndexAllocPresent = NI_NonResident,
	NI_Compressed = 9,
	NI_Encrypted = 10,
	NI_Sparse = 11,
	NI_SparseDisabled = 12,
	NI_MrecNeedsDirtying = 14,
	NI_Raw = 15,
	NI_DirtyTimes = 16,
	NI_DirtyFileAttributes = 17,
	NI_DirtySizes = 18,
	NI_DirtySetFileBits = 19,
	NI_ValidBackupTime = 20,
	NI_DirtyBackupTime = 21,
	NI_ValidFinderInfo = 22,
	NI_DirtyFinderInfo = 23,
};

// Any of the dirty bits: the inode has metadata to write back.
constexpr u32 NI_DIRTY_MASK = (1u << NI_DirtyTimes) | (1u << NI_DirtyFileAttributes) |
			      (1u << NI_DirtySizes) | (1u << NI_DirtySetFileBits) |
			      (1u << NI_DirtyBackupTime) | (1u << NI_DirtyFinderInfo);
static_assert(NI_DIRTY_MASK == 0xAF0000);

// Accessors of the NIno bits: NIno<Bit> tests, NInoSet<Bit> sets, NInoClear<Bit> clears,
// NInoTestClear<Bit> clears and returns whether the bit was set. Changes are atomic.
#define NTFS_NINO_TEST(flag)                                                                     \
	inline bool NIno##flag(const ntfs_inode *ni)                                             \
	{                                                                                        \
		return ntfs_state_test(&ni->state, 1u << NI_##flag);                              \
	}
#define NTFS_NINO_SET(flag)                                                                      \
	inline void NInoSet##flag(ntfs_inode *ni) { ntfs_state_set(&ni->state, 1u << NI_##flag); }
#define NTFS_NINO_CLEAR(flag)                                                                    \
	inline void NInoClear##flag(ntfs_inode *ni)                                              \
	{                                                                                        \
		ntfs_state_clear(&ni->state, 1u << NI_##flag);                                    \
	}
#define NTFS_NINO_TEST_CLEAR(flag)                                                               \
	inline bool NInoTestClear##flag(ntfs_inode *ni)                                          \
	{                                                                                        \
		return ntfs_state_test_clear(&ni->state, 1u << NI_##flag);                        \
	}

NTFS_NINO_TEST(Locked)
NTFS_NINO_TEST(Alloc)
NTFS_NINO_TEST(Deleted)
NTFS_NINO_SET(Deleted)
NTFS_NINO_TEST(Reclaim)
NTFS_NINO_SET(Reclaim)
NTFS_NINO_TEST(AttrList)
NTFS_NINO_SET(AttrList)
NTFS_NINO_CLEAR(AttrList)
NTFS_NINO_SET(AttrListNonResident)
NTFS_NINO_TEST(Attr)
NTFS_NINO_SET(Attr)
NTFS_NINO_TEST(MstProtected)
NTFS_NINO_SET(MstProtected)
NTFS_NINO_TEST(NonResident)
NTFS_NINO_SET(NonResident)
NTFS_NINO_TEST(IndexAllocPresent)
NTFS_NINO_SET(IndexAllocPresent)
NTFS_NINO_CLEAR(IndexAllocPresent)
NTFS_NINO_TEST(Compressed)
NTFS_NINO_SET(Compressed)
NTFS_NINO_TEST(Encrypted)
NTFS_NINO_SET(Encrypted)
NTFS_NINO_TEST(Sparse)
NTFS_NINO_SET(Sparse)
NTFS_NINO_CLEAR(Sparse)
NTFS_NINO_TEST(SparseDisabled)
NTFS_NINO_SET(SparseDisabled)
NTFS_NINO_SET(MrecNeedsDirtying)
NTFS_NINO_TEST_CLEAR(MrecNeedsDirtying)
NTFS_NINO_TEST(Raw)
NTFS_NINO_SET(Raw)
NTFS_NINO_SET(DirtyTimes)
NTFS_NINO_TEST_CLEAR(DirtyTimes)
NTFS_NINO_SET(DirtyFileAttributes)
NTFS_NINO_TEST_CLEAR(DirtyFileAttributes)
NTFS_NINO_SET(DirtySizes)
NTFS_NINO_TEST_CLEAR(DirtySizes)
NTFS_NINO_SET(DirtySetFileBits)
NTFS_NINO_TEST_CLEAR(DirtySetFileBits)
NTFS_NINO_TEST(ValidBackupTime)
NTFS_NINO_SET(ValidBackupTime)
NTFS_NINO_SET(DirtyBackupTime)
NTFS_NINO_CLEAR(DirtyBackupTime)
NTFS_NINO_TEST_CLEAR(DirtyBackupTime)
NTFS_NINO_TEST(ValidFinderInfo)
NTFS_NINO_SET(ValidFinderInfo)
NTFS_NINO_SET(DirtyFinderInfo)
NTFS_NINO_CLEAR(DirtyFinderInfo)
NTFS_NINO_TEST_CLEAR(DirtyFinderInfo)

#undef NTFS_NINO_TEST
#undef NTFS_NINO_SET
#undef NTFS_NINO_CLEAR
#undef NTFS_NINO_TEST_CLEAR

// Clears Locked and Alloc in one atomic step (publication of a new inode, or its reclaim).
inline void NInoClearAllocLocked(ntfs_inode *ni)
{
	ntfs_state_clear(&ni->state, (1u << NI_Locked) | (1u << NI_Alloc));
}

// True when any dirty bit is set.
inline bool NInoDirty(const ntfs_inode *ni) { return ntfs_state_test(&ni->state, NI_DIRTY_MASK); }

// The inode of a vnode: its file system node.
inline ntfs_inode *NTFS_I(vnode_t vn) { return (ntfs_inode *)vnode_fsnode(vn); }

// ---------------------------------------------------------------------------------------------
// Reading a base inode, Finder information, names and parents.

struct ntfs_attr_search_ctx;
struct AFPINFO;

// The largest regular file that can be a symbolic link (its Finder type 'slnk', creator 'rhap').
constexpr s64 NTFS_MAX_SYMLINK_SIZE = 1024;
// Bytes of the UTF-8 name buffer of ntfs_inode_get_name_and_parent_mref, the NUL included.
constexpr u32 NTFS_INODE_NAME_SIZE = 1024;
// The most ancestors a directory can have: a path of NTFS holds at most 32767 units, so at most
// half as many names. A longer walk is going round a loop.
constexpr u32 NTFS_MAX_ANCESTRY_DEPTH = 16384;
// Finder information that says nothing.
inline constexpr u8 ntfs_empty_finder_info[32] = {};

// Sets the archive bit of the base inode ni (marking its file attributes dirty) when a change of
// its contents or names asks for it: never for a directory (unless encrypted) or a core system
// file (records up to $UpCase on volumes before version 2, up to $Extend since).
void ntfs_inode_set_archive(ntfs_inode *ni);

// Fills a new base inode (Locked and Alloc, mft_no and the initial values set, not yet visible
// to anyone but its creator) from its MFT record: mode, times and file attributes, the attribute
// list, the sizes of its unnamed $DATA (files; directories keep 0), Interix special files, the
// Finder information of its AFP_AfpInfo stream and the symbolic-link test. Called only by
// ntfs_inode_get, before the vnode exists. 0 or an error; a damaged record is reported ("Run
// chkdsk.", NVolErrors unless ENOTSUP or ENOMEM) and the caller reclaims the inode.
errno_t ntfs_inode_read(ntfs_inode *ni);

// Backup times: seconds since 2000-01-01 UTC in a signed 32-bit value.
// ntfs_ad2utc: the kernel time of a stored backup time (nanoseconds 0).
inline struct timespec ntfs_ad2utc(const s32 t)
{
	struct timespec ts{};
	ts.tv_sec = (time_t)((s64)t + NTFS_AD_EPOCH_OFFSET);
	return ts;
}
// ntfs_utc2ad: the stored form of a kernel time (nanoseconds dropped). Before the earliest
// representable second it is AFPINFO_BACKUP_TIME_NEVER; past the latest (2068-01-19 03:14:07
// UTC) it is 0x7FFFFFFF rather than a wrapped, earlier date.
inline s32 ntfs_utc2ad(const struct timespec ts)
{
	const s64 t = (s64)ts.tv_sec - NTFS_AD_EPOCH_OFFSET;
	if (t < (s64)INT32_MIN)
		return AFPINFO_BACKUP_TIME_NEVER;
	if (t > (s64)INT32_MAX)
		return INT32_MAX;
	return (s32)t;
}

// Fills the uncached ones of backup_time and finder_info (sets ValidBackupTime and
// ValidFinderInfo) from the size bytes of an AFP_AfpInfo value at afp, or with the defaults
// (never backed up, all-zero Finder information) when afp is NULL or the value is not a valid
// record (then with a warning). The 60-byte form other systems write is read like the 64-byte
// one. Mirrors the hidden attribute into the invisible flag, or the other way round (setting
// DirtyFileAttributes).
void ntfs_inode_afpinfo_cache(ntfs_inode *ni, const AFPINFO *afp, const u32 size);
// Makes both cached values valid, reading the AFP_AfpInfo stream when either is not yet valid.
// 0 or an error (ENOENT when the stream does not exist), with a message.
errno_t ntfs_inode_afpinfo_read(ntfs_inode *ni);
// Writes the cached backup time and Finder information to the AFP_AfpInfo stream, creating it
// (resident, 64 bytes) when needed, or marks the stream for removal when both are at their
// defaults. Caller holds the base inode's lock exclusive. Consumes DirtyBackupTime and
// DirtyFinderInfo. 0 or an error; an encrypted inode is left alone and answers 0.
errno_t ntfs_inode_afpinfo_write(ntfs_inode *ni);
// Copies the dirty ones of the cached values (test-and-clearing their Dirty bits) into the
// mapped AFP_AfpInfo value afp of size bytes (at least the 32 bytes of Finder information past
// its header). The stored Finder information never carries the invisible flag.
void ntfs_inode_afpinfo_sync(AFPINFO *afp, const u32 size, ntfs_inode *ni);
// True when the cached Finder information, the invisible flag ignored, is all zero. Requires
// ValidFinderInfo.
bool ntfs_finder_info_is_unused(ntfs_inode *ni);

// The name and parent of ni (a base inode, or an attribute inode whose base is used), whose
// lock the caller holds. With two or more links the link is chosen by the parent reference in
// *parent_mref (when have_parent; a zero sequence number matches any; name must then be given)
// and by the name the vnode carries in the name cache (when name is NULL); when no link
// matches, the first usable one is taken. DOS names are never chosen. On 0, *parent_mref is the
// chosen name's parent_directory and name (optional, 1024 bytes) its NUL-terminated UTF-8.
// ENOENT for an unlinked inode, EIO for a damaged $FILE_NAME, or another error.
errno_t ntfs_inode_get_name_and_parent_mref(ntfs_inode *ni, bool have_parent,
		MFT_REF *parent_mref, char *name);
// Whether parent_ni is an ancestor of ni: walks from ni towards the root, holding at most one
// ancestor (locked shared, with an iocount) at a time. 0 with *is_parent 1 when it is met, 0
// when the root is reached; EINVAL when forbid_ni (optional) is met; ENOENT when an ancestor
// has been deleted; EIO when the walk is too long, meets a record that is its own parent or
// goes round a cycle (damage, reported); or another error.
errno_t ntfs_inode_is_parent(ntfs_inode *parent_ni, ntfs_inode *ni, bool *is_parent,
		ntfs_inode *forbid_ni);
// Checks every $FILE_NAME of the base MFT record that ctx (reinitialised here) searches, and
// tells whether one of them has $Extend (record 11) as its parent. 0 with *is_system set, EIO
// for a damaged $FILE_NAME or a link count that does not match them, or a look-up error.
errno_t ntfs_inode_is_extended_system(ntfs_attr_search_ctx *ctx, bool *is_system);

// ---------------------------------------------------------------------------------------------
// Getting inodes through the cache, their vnodes, attribute, index, raw and extent inodes, and
// the end of an inode's life with the write-back of its metadata.

struct componentname;

// Options of the attribute-inode getter (the kernel's extended-attribute flag values): 0 gets the
// attribute, creating it empty and resident when missing; XATTR_CREATE creates it (EEXIST when
// it exists); XATTR_REPLACE gets it only when it exists (ENOENT otherwise). An AFP_Resource
// $DATA stream of size 0 counts as missing for both.
#ifndef XATTR_CREATE
#define XATTR_CREATE 0x0002
#endif
#ifndef XATTR_REPLACE
#define XATTR_REPLACE 0x0004
#endif
static_assert(XATTR_CREATE == 2 && XATTR_REPLACE == 4);

// The vnode type of ni: VREG for attribute, index and raw inodes, else IFTOVT of its mode.
enum vtype ntfs_inode_get_vtype(ntfs_inode *ni);

// Creates ni's vnode (its type from ntfs_inode_get_vtype, its size data_size for regular files,
// directories and links) and stores it in ni->vn with its one iocount, tagged VT_OTHER. dvp and
// cnp are the parent and the component name of a look-up (both optional; no_parent makes the
// vnode parentless even with a dvp); MAKEENTRY is consumed from cnp (the creation enters the
// name). is_system marks the vnode as a system file. 0 or the error of vnode_create.
errno_t ntfs_inode_add_vnode_attr(ntfs_inode *ni, bool is_system, vnode_t dvp,
		struct componentname *cnp, bool no_parent);

// The base inode of record mft_no of vol, read on first use. lock is LCK_RW_TYPE_SHARED or
// LCK_RW_TYPE_EXCLUSIVE (0 only for an inode known to be cached): on success *nni is locked as
// asked and carries an iocount on its vnode, which the caller drops with vnode_put after
// unlocking. dvp and cnp (optional) are the parent and the name of a look-up, used to keep the
// vnode's identity and the name cache up to date; is_system marks a system file's vnode. A
// directory comes with the sizes of its $I30 allocation. ENOENT for an unlinked inode, EIO
// (with "Run chkdsk.") when the record is cached as another file's extent record, ENOMEM, or the
// error of reading the record. Sleeps.
errno_t ntfs_inode_get(ntfs_volume *vol, u64 mft_no, bool is_system, lck_rw_type_t lock,
		ntfs_inode **nni, vnode_t dvp, struct componentname *cnp);

// The index inode (type AT_INDEX_ALLOCATION, the given name) of base_ni, read from its
// $INDEX_ROOT, $INDEX_ALLOCATION and $BITMAP on first use and attached to base_ni. Returned
// unlocked with an iocount on its vnode (the caller drops it with vnode_put). base_ni must have
// a vnode. 0, ENOENT (the index is being removed), ENOMEM, EDEADLK (base_ni is being
// reclaimed), ENOTSUP (an index block size outside 512..4096) or EIO (a corrupt index, with
// "Run chkdsk.").
errno_t ntfs_index_inode_get(ntfs_inode *base_ni, ntfschar *name, u32 name_len, bool is_system,
		ntfs_inode **idx_ni);
// The reading half of ntfs_index_inode_get for a new (Alloc) index inode idx_ni of base_ni:
// fills its sizes and geometry and attaches it to base_ni. 0 or an error as above.
errno_t ntfs_index_inode_read(ntfs_inode *base_ni, ntfs_inode *idx_ni);

// The cached attribute inode (type, name, raw view or not) of base_ni with an iocount on its
// vnode, or ENOENT; nothing is read or created.
errno_t ntfs_attr_inode_lookup(ntfs_inode *base_ni, ATTR_TYPE type, ntfschar *name, u32 name_len,
		bool raw, ntfs_inode **nni);
// The attribute inode (type, name, raw view or not) of base_ni, read on first use and attached to
// base_ni; options 0, XATTR_CREATE or XATTR_REPLACE as above (a missing attribute is created
// empty and resident, a removed one is re-linked and truncated to 0). lock is 0, shared or
// exclusive as in ntfs_inode_get; on success *nni is locked as asked and carries an iocount on
// its vnode. base_ni must have a vnode; type may not be AT_INDEX_ALLOCATION (index inodes come
// from ntfs_index_inode_get). 0, ENOENT, EEXIST, ENOMEM, ENOTSUP, EDEADLK (base_ni is being
// reclaimed) or EIO (corruption, with "Run chkdsk."). Sleeps; may change base_ni's MFT record.
errno_t ntfs_attr_inode_get_or_create(ntfs_inode *base_ni, ATTR_TYPE type, ntfschar *name,
		u32 name_len, bool is_system, bool raw, int options, lck_rw_type_t lock,
		ntfs_inode **nni);
// An existing attribute of base_ni (XATTR_REPLACE, not raw).
inline errno_t ntfs_attr_inode_get(ntfs_inode *base_ni, ATTR_TYPE type, ntfschar *name,
		u32 name_len, bool is_system, lck_rw_type_t lock, ntfs_inode **nni)
{
	return ntfs_attr_inode_get_or_create(base_ni, type, name, name_len, is_system, false,
			XATTR_REPLACE, lock, nni);
}
// The raw view of ni's own attribute (ni is a base or attribute inode, never a raw one).
errno_t ntfs_raw_inode_get(ntfs_inode *ni, lck_rw_type_t lock, ntfs_inode **nni);
// The reading half of ntfs_attr_inode_get_or_create for a new (Alloc) attribute or raw inode ni
// of base_ni (for a raw inode base_ni is the inode whose view it is): fills its sizes and flags
// from the attribute record (creating it as options allow) and attaches it to the base inode.
errno_t ntfs_attr_inode_read_or_create(ntfs_inode *base_ni, ntfs_inode *ni, int options);

// The extent inode of the extent record mref of base_ni: a new one is published at once (no
// read, no vnode) with the sequence number of mref and base_ni as its base; the caller (extent
// record mapping) attaches it to base_ni's extent list and checks the record's base reference.
// EIO with "Run chkdsk." when mref's sequence number (if not 0) differs from the cached inode's,
// or when the record is cached as a base, attribute or other file's extent inode; ENOMEM.
errno_t ntfs_extent_inode_get(ntfs_inode *base_ni, MFT_REF mref, ntfs_inode **ext_ni);

// Ends ni's life: reclaims its attached attribute and index inodes first (recycling their
// vnodes, waiting for busy ones for ever), takes ni out of the cache (Reclaim and Deleted, then
// wakes the sleepers), detaches it from its vnode and frees it. NULL is ignored. Returns 0.
errno_t ntfs_inode_reclaim(ntfs_inode *ni);
// Releases everything ni owns (extent inodes, its place in its base's attr_nis, runlists,
// attribute list, directory hints, name copy, locks, its place in the volume's list) and frees
// it; the last inode of a volume awaiting its postponed release releases the volume record.
// Called only by ntfs_inode_reclaim.
void ntfs_inode_free(ntfs_inode *ni);

// Writes ni back: its cached data (ntfs_inode_data_sync), its dirty times, file attributes and
// sizes into $STANDARD_INFORMATION and every parent directory entry, and (unless
// skip_mft_record_sync) its MFT records. ioflags may carry IO_SYNC. Called without ni's lock.
// 0, ENOENT (ni was deleted) or the first error.
errno_t ntfs_inode_sync(ntfs_inode *ni, int ioflags, bool skip_mft_record_sync);
// Pushes ni's dirty data (buffers of $MFT and $MFTMirr; the cluster layer's and the page cache's
// dirty pages of other inodes) to the disk, waiting with IO_SYNC. Takes ni's lock shared. 0,
// ENOTSUP for non-resident compressed or encrypted data, or the push's error.
errno_t ntfs_inode_data_sync(ntfs_inode *ni, int ioflags);
// Writes a dirty base inode's times and file attributes into its $STANDARD_INFORMATION and its
// times, file attributes and sizes into the directory entries naming it in every parent. Takes
// ni's lock shared (only while its record is mapped), then each parent exclusive. Transient
// failures put the dirty bits back; 0, ENOMEM or an error after "Run chkdsk.".
errno_t ntfs_inode_sync_to_mft_record(ntfs_inode *ni);

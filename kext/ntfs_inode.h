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

// The record of one mounted NTFS volume: device and geometry, system-file inodes, free
// counters, allocator zones, upcase and attribute-definition tables, name and UUID, the six
// volume locks, and the state word of NVol bits with their atomic accessors. The kernel's mount
// owns it through its private-data slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kpi/kernel.h"
#include "ntfs_layout.h"
#include "ntfs_types.h"

struct ntfs_inode;

// Values a new volume record starts with.
constexpr u16 NTFS_DEFAULT_FMASK = 0022;
constexpr u16 NTFS_DEFAULT_DMASK = 0022;
constexpr u8 NTFS_DEFAULT_MFT_ZONE_MULTIPLIER = 1;
// on_errors bits; only ON_ERRORS_FAIL_DIRTY takes effect: a system file that fails its check
// fails a read-write mount.
constexpr u8 ON_ERRORS_CONTINUE = 0x04;
constexpr u8 ON_ERRORS_FAIL_DIRTY = 0x20;
constexpr u8 NTFS_DEFAULT_ON_ERRORS = ON_ERRORS_CONTINUE | ON_ERRORS_FAIL_DIRTY;
static_assert(NTFS_DEFAULT_ON_ERRORS == 0x24);
// Records of $MFT mirrored in $MFTMirr.
constexpr u32 NTFS_MFTMIRR_SIZE = 4;

struct ntfs_volume {
	mount_t mp;      // the kernel mount; NULL once unmount hands the record to the release
	s32 dev;         // device number of the block device
	vnode_t dev_vn;  // the device vnode
	u64 nr_blocks;   // device size in device blocks
	u32 state;       // NVol bits
	uid_t uid;       // owner of every inode: 0
	gid_t gid;       // group of every inode: 0
	u16 fmask;       // permission bits removed from regular files
	u16 dmask;       // permission bits removed from directories
	u8 mft_zone_multiplier; // 1 = 1/8, 2 = 1/4, 3 = 3/8, 4 = 1/2 of the clusters
	u8 on_errors;           // ON_ERRORS_* bits
	// Geometry from the boot sector.
	u32 sector_size;
	u32 sector_size_mask;
	u8 sector_size_shift;
	u32 cluster_size;
	u32 cluster_size_mask;
	u8 cluster_size_shift;
	u32 mft_record_size;
	u32 mft_record_size_mask;
	u8 mft_record_size_shift;
	u64 mft_recs_per_sector_mask; // sector_size / mft_record_size - 1, or 0
	u8 clusters_per_index_block;
	u32 index_block_size;
	u32 index_block_size_mask;
	u8 index_block_size_shift;
	LCN mft_lcn;
	LCN mftmirr_lcn;
	u64 serial_no;
	// Tables.
	u32 upcase_len;     // entries of upcase
	ntfschar *upcase;   // the volume's $UpCase or the shared default table
	s32 attrdef_size;   // bytes of attrdef
	ATTR_DEF *attrdef;  // copy of $AttrDef
	char *vol_name;     // NUL-terminated decomposed UTF-8; "" without a name
	u32 vol_name_size;  // bytes allocated for vol_name
	u8 uuid[16];        // valid only with NVolHasGUID
	// Allocation positions.
	s64 mft_data_pos;   // MFT record at which the next bitmap search starts
	LCN mft_zone_start;
	LCN mft_zone_end;
	LCN mft_zone_pos;
	LCN data1_zone_pos;
	LCN data2_zone_pos;
	// System files and counters.
	ntfs_inode *mft_ni;
	ntfs_inode *mftbmp_ni;
	lck_rw_t mftbmp_lock; // MFT bitmap, mft_data_pos, nr_mft_records, nr_free_mft_records
	s64 nr_mft_records;
	s64 nr_free_mft_records;
	ntfs_inode *mftmirr_ni;
	u32 mftmirr_size;
	ntfs_inode *logfile_ni;
	ntfs_inode *lcnbmp_ni;
	lck_rw_t lcnbmp_lock; // $Bitmap, nr_free_clusters, the zone fields
	s64 nr_clusters;
	s64 nr_free_clusters;
	ntfs_inode *vol_ni;
	u16 vol_flags;        // VOLUME_* flags as on disk
	u8 major_ver;
	u8 minor_ver;
	lck_mtx_t rename_lock; // renames between two different directories
	ntfs_inode *root_ni;
	ntfs_inode *secure_ni;
	ntfs_inode *secure_sds_ni;
	ntfs_inode *secure_sdh_ni;
	ntfs_inode *secure_sii_ni;
	lck_rw_t secure_lock;
	u32 next_security_id;
	u32 default_dir_security_id;
	u32 default_file_security_id;
	lck_spin_t security_id_lock; // the two default security ids
	ntfs_inode *extend_ni;
	ntfs_inode *objid_ni;
	ntfs_inode *objid_o_ni;
	ntfs_inode *quota_ni;
	ntfs_inode *quota_q_ni;
	ntfs_inode *usnjrnl_ni;
	ntfs_inode *usnjrnl_max_ni;
	ntfs_inode *usnjrnl_j_ni;
	ntfs_list_head<ntfs_inode> inodes; // every inode of the volume
	lck_mtx_t inodes_lock; // inodes, and the hand-over of NVolPostponedRelease
};

// Bit numbers of the NVol state bits; bits 11 to 31 stay 0.
enum {
	NV_Errors = 0,
	NV_CaseSensitive = 1,
	NV_LogFileEmpty = 2,
	NV_QuotaOutOfDate = 3,
	NV_UsnJrnlStamped = 4,
	NV_SparseEnabled = 5,
	NV_CompressionEnabled = 6,
	NV_ReadOnly = 7,
	NV_UseSDAttr = 8,
	NV_PostponedRelease = 9,
	NV_HasGUID = 10,
};

// NVol<Bit> tests (1 when set), NVolSet<Bit> sets, NVolClear<Bit> clears; changes are atomic.
#define NTFS_NVOL_TEST(flag)                                                                     \
	inline bool NVol##flag(const ntfs_volume *vol)                                           \
	{                                                                                        \
		return ntfs_state_test(&vol->state, 1u << NV_##flag);                             \
	}
#define NTFS_NVOL_SET(flag)                                                                      \
	inline void NVolSet##flag(ntfs_volume *vol)                                              \
	{                                                                                        \
		ntfs_state_set(&vol->state, 1u << NV_##flag);                                     \
	}
#define NTFS_NVOL_CLEAR(flag)                                                                    \
	inline void NVolClear##flag(ntfs_volume *vol)                                            \
	{                                                                                        \
		ntfs_state_clear(&vol->state, 1u << NV_##flag);                                   \
	}

NTFS_NVOL_TEST(Errors)
NTFS_NVOL_SET(Errors)
NTFS_NVOL_TEST(CaseSensitive)
NTFS_NVOL_SET(CaseSensitive)
NTFS_NVOL_TEST(LogFileEmpty)
NTFS_NVOL_SET(LogFileEmpty)
NTFS_NVOL_TEST(QuotaOutOfDate)
NTFS_NVOL_SET(QuotaOutOfDate)
NTFS_NVOL_TEST(UsnJrnlStamped)
NTFS_NVOL_SET(UsnJrnlStamped)
NTFS_NVOL_TEST(SparseEnabled)
NTFS_NVOL_TEST(CompressionEnabled)
NTFS_NVOL_SET(CompressionEnabled)
NTFS_NVOL_TEST(ReadOnly)
NTFS_NVOL_SET(ReadOnly)
NTFS_NVOL_TEST(UseSDAttr)
NTFS_NVOL_SET(UseSDAttr)
NTFS_NVOL_TEST(PostponedRelease)
NTFS_NVOL_SET(PostponedRelease)
NTFS_NVOL_CLEAR(PostponedRelease)
NTFS_NVOL_TEST(HasGUID)
NTFS_NVOL_SET(HasGUID)

#undef NTFS_NVOL_TEST
#undef NTFS_NVOL_SET
#undef NTFS_NVOL_CLEAR

// The volume of a mount: its private data; NULL before mount has set it and after unmount
// has cleared it.
inline ntfs_volume *NTFS_MP(mount_t mp) { return (ntfs_volume *)vfs_fsprivate(mp); }

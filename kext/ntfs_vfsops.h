// Module-wide state of the extension and its registration with the kernel: the lock group, lock
// attributes and memory tag every module uses, the global mutex ntfs_lock with the shared tables
// it guards (default upcase table, compression buffer), the volume operation table, module start
// and stop, and the set-up and tear-down of a new volume record's template values and locks.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_types.h"

struct ntfs_volume;

// Lock group attributes, lock group and lock attributes: every lock of the extension is created
// in ntfs_lock_grp with ntfs_lock_attr.
extern lck_grp_attr_t *ntfs_lock_grp_attr;
extern lck_grp_t *ntfs_lock_grp;
extern lck_attr_t *ntfs_lock_attr;
// The tag of every allocation of the extension; every free passes the allocated size and it.
extern OSMallocTag ntfs_malloc_tag;

// Guards the four shared-table globals below; never held together with another lock.
extern lck_mtx_t ntfs_lock;
// The default upcase table (65536 units, 131072 bytes) shared by all volumes, and its holders.
extern ntfschar *ntfs_default_upcase;
extern s64 ntfs_default_upcase_users;
// The compression buffer (65536 bytes) and the number of volumes with compression enabled.
extern u8 *ntfs_compression_buffer;
extern s64 ntfs_compression_users;
constexpr u32 NTFS_DEFAULT_UPCASE_SIZE = 65536 * sizeof(ntfschar);
constexpr u32 NTFS_COMPRESSION_BUFFER_SIZE = 65536;

// The registration handle the kernel gave at registration.
extern vfstable_t ntfs_vfstable;
// The volume operation table.
extern struct vfsops ntfs_vfsops;

// The maintainers' address, and the sentence that messages of unimplemented paths end with.
extern const char ntfs_dev_email[];
extern const char ntfs_please_email[];

// The file system type name, the name of the lock group and memory tag, the extension's identity.
#define NTFS_FS_NAME "kelvra"
#define NTFS_LOCK_NAME "com.tevrin.filesystems.ntfs"
#define NTFS_KEXT_ID "com.tevrin.ntfsext"
#define NTFS_VERSION "3.14.3"

// Module start and stop; both arguments are ignored. Return KERN_SUCCESS or KERN_FAILURE.
kern_return_t ntfs_module_start(kmod_info_t *ki, void *data);
kern_return_t ntfs_module_stop(kmod_info_t *ki, void *data);

// Zero-fills a new volume record, sets its template values (mp, dev, dev_vn, masks 022, MFT zone
// multiplier 1, on_errors 0x24) and initialises its six locks in the fixed order: mftbmp_lock,
// lcnbmp_lock, rename_lock, secure_lock, security_id_lock, inodes_lock.
void ntfs_volume_template_init(ntfs_volume *vol, mount_t mp, s32 dev, vnode_t dev_vn);
// Destroys the six locks in the same order as they were initialised.
void ntfs_volume_locks_destroy(ntfs_volume *vol);

// Boot sector, volume geometry and allocator zones.
struct NTFS_BOOT_SECTOR;

// Reads device block 0 through vol->dev_vn's buffer cache (one buffer of the mount's device
// block size, marked B_NOCACHE) with cred, and checks it. 0 with *buf the busy buffer and *bs
// its mapped data: the caller unmaps (buf_unmap) and releases (buf_brelse) it. Otherwise the
// read's error, or EIO for a sector that is not a usable NTFS boot sector; the messages are
// reported and the buffer is already released. Only the primary boot sector is read.
int ntfs_boot_sector_read(ntfs_volume *vol, kauth_cred_t cred, buf_t *buf, NTFS_BOOT_SECTOR **bs);
// 1 when b is an NTFS boot sector this driver accepts, else 0. A wrong checksum or end marker
// only warns (through mp, which may be NULL).
int ntfs_boot_sector_is_valid(mount_t mp, const NTFS_BOOT_SECTOR *b);
// Fills the geometry of vol (sector, cluster, MFT record and index block sizes with their masks
// and shifts, nr_clusters, mft_lcn, mftmirr_lcn, mftmirr_size, serial_no) from b, a sector that
// passed ntfs_boot_sector_is_valid. Needs vol->mp for the device block size. 0, ENOTSUP (a
// geometry this driver cannot handle) or EINVAL (an impossible volume: 2^32 clusters or more,
// $MFT or $MFTMirr outside [0, nr_clusters)), with the reason reported.
int ntfs_boot_sector_parse(ntfs_volume *vol, const NTFS_BOOT_SECTOR *b);
// Sets the MFT zone and the allocator's starting positions (mft_zone_start, mft_zone_end,
// mft_zone_pos, data1_zone_pos, data2_zone_pos) and mft_data_pos from the parsed geometry and
// vol->mft_zone_multiplier. Cannot fail.
void ntfs_setup_allocators(ntfs_volume *vol);


// System files checked and loaded after $MFT: $MFTMirr, the hibernation state, $Secure and the
// files of $Extend. Each returns 0 or an error with its message reported; what a loader attached
// before failing stays attached until unmount. The mount's system-file sequence calls them.

// Gets $MFTMirr (record 1), checks its sizes and attaches it as vol->mftmirr_ni. Sets
// vol->mftmirr_size to the records its data holds (at least NTFS_MFTMIRR_SIZE), so that every
// one of them is kept in step with $MFT and checked. EIO for sizes that are not whole clusters
// and records.
errno_t ntfs_mft_mirror_load(ntfs_volume *vol);
// Compares the vol->mftmirr_size first records of $MFT with $MFTMirr (each in use record whole,
// over its bytes in use) and checks the mirror's place against the boot sector. 0, EIO for a
// difference, a torn in-use record or a misplaced mirror, ENOMEM, or a read error.
errno_t ntfs_mft_mirror_check(ntfs_volume *vol);
// *is_hibernated = 1 when Windows left the volume hibernated (a root hiberfil.sys shorter than
// 4096 bytes or whose first page is not all zero), else 0. 0 or an error.
errno_t ntfs_windows_hibernation_status_check(ntfs_volume *vol, int *is_hibernated);
// Attaches $Secure (record 9) and, when it is the in-use "$Secure", its $SDS stream, $SDH and
// $SII indexes, and sets vol->next_security_id; sets NVolUseSDAttr.
errno_t ntfs_secure_load(ntfs_volume *vol);
// Attaches $Extend/$ObjId and its $O index when present (nothing when absent).
errno_t ntfs_objid_load(ntfs_volume *vol);
// Attaches $Extend/$Quota and its $Q index; when absent sets NVolQuotaOutOfDate.
errno_t ntfs_quota_load(ntfs_volume *vol);
// Attaches $Extend/$UsnJrnl with its $Max and $J streams and checks the $Max header; sets
// NVolUsnJrnlStamped when there is nothing to stamp (no journal, its deletion under way, or
// nothing logged since the last stamp).
errno_t ntfs_usnjrnl_load(ntfs_volume *vol);

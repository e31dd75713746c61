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


// ---------------------------------------------------------------------------------------------
// Mount, remount and unmount; the system files; the volume-level operations.

struct ntfs_inode;
struct vfs_attr;
struct vfsstatfs;

// The mount(2) argument record the mount command builds (20 bytes, page-aligned): the kernel
// takes device_path itself (the type is a local-volume type) and hands the driver the user
// address of major_ver. The option word sits at the first 8-byte boundary after the two
// version bytes, offset 16.
struct ntfs_mount_options {
	u64 device_path; // user address of the NUL-terminated device path
	u8 major_ver;    // 1
	u8 minor_ver;    // 0
	u8 gap[6];       // alignment, not read
	u32 option_flags;
} __attribute__((__packed__));
static_assert(sizeof(ntfs_mount_options) == 20);
static_assert(offsetof(ntfs_mount_options, option_flags) == 16);
constexpr u8 NTFS_MOUNT_OPTIONS_MAJOR_VER = 1;
constexpr u8 NTFS_MOUNT_OPTIONS_MINOR_VER = 0;
// option_flags: names compare case-sensitively.
constexpr u32 NTFS_MOUNT_CASE_SENSITIVE = 0x1;

// The kernel's mount entry. A new mount copies in the options, builds the volume record, reads
// the boot sector, bootstraps $MFT, loads the system files and counts the free space; a browsable
// mount is always read-only (read-write needs MNT_DONTBROWSE). An update goes to ntfs_remount.
// 0 or an error; a failed new mount has torn down everything it built (through ntfs_unmount with
// MNT_FORCE) and dropped the extension retain.
int ntfs_mount(mount_t mp, vnode_t dev_vn, user_addr_t data, vfs_context_t context);
// Update of a mounted volume with option word opts: EINVAL when it would change the case
// sensitivity, EROFS for read-only to read-write, read-write to read-only syncs and clears the
// dirty flag (left set on a volume with errors). Drops the retain the update's mount call took.
int ntfs_remount(mount_t mp, u32 opts);
// The kernel's unmount entry (also the teardown of a failed mount, with MNT_FORCE): flushes and
// recycles the vnodes, clears the dirty flag (unless the volume has errors), detaches the system
// inodes and releases the volume record now, or leaves it to the last inode free when inodes are
// still alive (NVolPostponedRelease). EBUSY or vflush's error leave the volume mounted.
int ntfs_unmount(mount_t mp, int mntflags, vfs_context_t context);
// Frees vol (its shared-table uses, attrdef, upcase, vol_name, locks, memory) and drops the
// extension retain. Called once its mount is gone: by ntfs_unmount, or by the free of the last
// inode when NVolPostponedRelease was set.
void ntfs_do_postponed_release(ntfs_volume *vol);
// DKIOCSETBLOCKSIZE on dev_vn with write access; on success the mount's device block size and
// the device vnode's file system block size become blocksize. 0 or ENXIO.
int ntfs_blocksize_set(mount_t mp, vnode_t dev_vn, u32 blocksize, vfs_context_t context);
// vnode_iterate callback of unmount: recycles vn; always VNODE_RETURNED.
int ntfs_unmount_callback_recycle(vnode_t vn, void *arg);
// Drops the system base inode held in *ni (and the reference it holds on parent_ni, may be
// NULL): its long-term vnode reference and nr_refs; recycles its vnode (or reclaims a vnode-less
// inode) and clears *ni. Nothing when *ni is NULL.
void ntfs_unmount_inode_detach(ntfs_inode **ni, ntfs_inode *parent_ni);
// The same for an attribute or index inode: the reference on its base inode is given back.
void ntfs_unmount_attr_inode_detach(ntfs_inode **ni);

// Builds $MFT's inode by hand from record 0 read straight from the device, then maps all of
// $MFT/$DATA's extents (later ones through $MFT's own vnode); stores it as vol->mft_ni with a
// long-term reference. 0 or an error, reported; "  $MFT is corrupt.  Run chkdsk." on damage.
int ntfs_mft_inode_get(ntfs_volume *vol);
// Loads and checks the other system files in their fixed order, attaching each to vol. A problem
// of the policy table warns and sets NVolErrors on a read-only mount, fails a read-write one.
// Whatever was attached when it fails stays for unmount to detach.
int ntfs_system_inodes_get(ntfs_volume *vol);
// Gets record mft_no as a system base inode (shared lock, vnode parent parent_vn, may be NULL)
// and keeps it in *ni with a long-term vnode reference and one nr_refs (plus one on the parent's
// inode). 0, or the error with *ni NULL and "Failed to load inode 0x%llx." reported.
int ntfs_inode_attach(ntfs_volume *vol, u64 mft_no, ntfs_inode **ni, vnode_t parent_vn);
// The same for the attribute inode (type, name, name_len) of base_ni; base_ni gets the extra
// nr_refs.
int ntfs_attr_inode_attach(ntfs_inode *base_ni, ATTR_TYPE type, ntfschar *name, u32 name_len,
		ntfs_inode **ni);
// The same for the index inode (name, name_len) of base_ni, without taking an inode lock.
int ntfs_index_inode_attach(ntfs_inode *base_ni, ntfschar *name, u32 name_len, ntfs_inode **ni);
// $UpCase into vol->upcase (sharing the default table when it matches it); any failure falls
// back to the default table with a message and returns 0.
int ntfs_upcase_load(ntfs_volume *vol);
// $AttrDef into vol->attrdef and attrdef_size. 0 or an error, reported.
int ntfs_attrdef_load(ntfs_volume *vol);
// Attaches $Volume into vol->vol_ni and reads its flags, version, name and GUID. 0 or an error;
// vol_ni stays attached on failure.
int ntfs_volume_load(ntfs_volume *vol);

// The root vnode with an iocount in *vpp; the error (and *vpp NULL) when vnode_get fails.
int ntfs_root(mount_t mp, vnode_t *vpp, vfs_context_t context);
// The vnode of MFT record ino with an iocount: 2 (the kernel's root number) and 5 give the root;
// other numbers below 16 ENOENT.
int ntfs_vget(mount_t mp, u64 ino, vnode_t *vpp, vfs_context_t context);
// Syncs every inode of a read-write volume, $MFTMirr and $MFT last; waitfor MNT_WAIT waits for
// the writes. 0 or the first error (EIO wins over ENOTSUP).
int ntfs_sync(mount_t mp, int waitfor, vfs_context_t context);
// Volume attributes (counts, capabilities, times of the root, name, UUID).
int ntfs_getattr(mount_t mp, struct vfs_attr *fsa, vfs_context_t context);
// Only the volume name can be set, by the superuser or the mount's owner (else EACCES).
int ntfs_setattr(mount_t mp, struct vfs_attr *fsa, vfs_context_t context);
// Sets the $VOLUME_NAME of $Volume to the NUL-terminated UTF-8 name (an empty name removes it).
// 0 or an error; vol_name unchanged on failure.
int ntfs_volume_rename(ntfs_volume *vol, const char *name);
// Writes flags (16 bits) into $Volume's $VOLUME_INFORMATION and vol_flags; nothing when equal.
int ntfs_volume_flags_write(ntfs_volume *vol, u16 flags);
// vol_flags | (flags & VOLUME_FLAGS_MASK) and vol_flags & ~(flags & VOLUME_FLAGS_MASK), written.
int ntfs_volume_flags_set(ntfs_volume *vol, u16 flags);
int ntfs_volume_flags_clear(ntfs_volume *vol, u16 flags);
// The set bits among the first nr_bits of the bitmap attribute of vn, counted by whole 4096-byte
// pages; a page that cannot be read (EIO) counts as all set. 0 with *res, or an error.
int ntfs_get_nr_set_bits(vnode_t vn, s64 nr_bits, s64 *res);
// nr_free_clusters from $Bitmap, under lcnbmp_lock.
int ntfs_set_nr_free_clusters(ntfs_volume *vol);
// nr_mft_records and nr_free_mft_records from $MFT's size and its bitmap, under mftbmp_lock.
int ntfs_set_nr_mft_records(ntfs_volume *vol);
// Fills the mount's statfs record sfs from the volume's counts and geometry.
void ntfs_statfs(ntfs_volume *vol, struct vfsstatfs *sfs);
// Set bits of a 32-bit word.
inline u32 ntfs_popcount32(u32 v)
{
	v = v - ((v >> 1) & 0x55555555);
	v = (v & 0x33333333) + ((v >> 2) & 0x33333333);
	return (((v + (v >> 4)) & 0x0F0F0F0F) * 0x01010101) >> 24;
}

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

// Module-wide state of the extension and its registration with the kernel: the lock group,
// lock attributes and memory tag, the global mutex and the shared tables it guards, the volume
// operation table and the registration entry, module start and stop, the extension's module
// record, the template values and locks of a new volume record, and the boot sector with the
// volume geometry and allocator zones derived from it.
#include "ntfs_vfsops.h"

#include "ntfs_debug.h"
#include "ntfs_hash.h"
#include "ntfs_layout.h"
#include "ntfs_secure.h"
#include "ntfs_vnops.h"
#include "ntfs_volume.h"

lck_grp_attr_t *ntfs_lock_grp_attr;
lck_grp_t *ntfs_lock_grp;
lck_attr_t *ntfs_lock_attr;
OSMallocTag ntfs_malloc_tag;

lck_mtx_t ntfs_lock;
ntfschar *ntfs_default_upcase;
s64 ntfs_default_upcase_users;
u8 *ntfs_compression_buffer;
s64 ntfs_compression_users;

vfstable_t ntfs_vfstable;

// The maintainers' support address, a setting of the build.
#ifndef NTFS_DEV_EMAIL
#define NTFS_DEV_EMAIL "kelvra-devel@tevrin.example"
#endif
const char ntfs_dev_email[] = NTFS_DEV_EMAIL;
const char ntfs_please_email[] = "Please email " NTFS_DEV_EMAIL
		" and say that you saw this message.  Thank you.";

// The volume operations, in the kernel's slot order. The volume handlers join as they are
// written; an empty slot is an operation the kernel does not get from this file system.
struct vfsops ntfs_vfsops = {
	/* .vfs_mount = */ NULL,
	/* .vfs_start = */ NULL,
	/* .vfs_unmount = */ NULL,
	/* .vfs_root = */ NULL,
	/* .vfs_quotactl = */ NULL,
	/* .vfs_getattr = */ NULL,
	/* .vfs_sync = */ NULL,
	/* .vfs_vget = */ NULL,
	/* .vfs_fhtovp = */ NULL,
	/* .vfs_vptofh = */ NULL,
	/* .vfs_init = */ NULL,
	/* .vfs_sysctl = */ NULL,
	/* .vfs_setattr = */ NULL,
	/* .vfs_reserved = */ {},
};

// The registration entry: a thread-safe local volume that locks its own nodes, takes a type
// number from the kernel, is 64-bit ready and stores extended attributes natively.
static struct vfs_fsentry ntfs_vfsentry = {
	&ntfs_vfsops,
	1,
	ntfs_vnodeopv_desc_list,
	0,
	NTFS_FS_NAME,
	VFS_TBLTHREADSAFE | VFS_TBLFSNODELOCK | VFS_TBLNOTYPENUM | VFS_TBLLOCALVOL |
			VFS_TBL64BITREADY | VFS_TBLNATIVEXATTR,
	{NULL, NULL},
};
static_assert((VFS_TBLTHREADSAFE | VFS_TBLFSNODELOCK | VFS_TBLNOTYPENUM | VFS_TBLLOCALVOL |
		VFS_TBL64BITREADY | VFS_TBLNATIVEXATTR) == 0x7B);

// Frees whichever of the memory tag, lock attributes, lock group and lock group attributes
// exist, in that order, clearing each global.
static void ntfs_module_globals_free(void)
{
	if (ntfs_malloc_tag) {
		OSMalloc_Tagfree(ntfs_malloc_tag);
		ntfs_malloc_tag = NULL;
	}
	if (ntfs_lock_attr) {
		lck_attr_free(ntfs_lock_attr);
		ntfs_lock_attr = NULL;
	}
	if (ntfs_lock_grp) {
		lck_grp_free(ntfs_lock_grp);
		ntfs_lock_grp = NULL;
	}
	if (ntfs_lock_grp_attr) {
		lck_grp_attr_free(ntfs_lock_grp_attr);
		ntfs_lock_grp_attr = NULL;
	}
}

kern_return_t ntfs_module_start(kmod_info_t *ki __unused, void *data __unused)
{
	errno_t err;

	printf("NTFS driver " NTFS_VERSION " [Flags: R/W].\n");
	if (ntfs_lock_grp_attr || ntfs_lock_grp || ntfs_lock_attr || ntfs_malloc_tag)
		panic("%s(): Lock(s) and/or malloc tag already initialized.\n", __FUNCTION__);
	ntfs_lock_grp_attr = lck_grp_attr_alloc_init();
	if (ntfs_lock_grp_attr)
		ntfs_lock_grp = lck_grp_alloc_init(NTFS_LOCK_NAME, ntfs_lock_grp_attr);
	if (ntfs_lock_grp)
		ntfs_lock_attr = lck_attr_alloc_init();
	if (!ntfs_lock_attr) {
		printf("NTFS: Failed to allocate a lock element.\n");
		goto dealloc;
	}
	ntfs_malloc_tag = OSMalloc_Tagalloc(NTFS_LOCK_NAME, OSMT_DEFAULT);
	if (!ntfs_malloc_tag) {
		printf("NTFS: OSMalloc_Tagalloc() failed.\n");
		goto dealloc;
	}
	lck_mtx_init(&ntfs_lock, ntfs_lock_grp, ntfs_lock_attr);
	ntfs_debug_init();
	err = ntfs_default_sds_entries_init();
	if (err)
		goto debug_deinit;
	err = ntfs_inode_hash_init();
	if (err)
		goto sds_deinit;
	err = vfs_fsadd(&ntfs_vfsentry, &ntfs_vfstable);
	if (err) {
		ntfs_error(NULL, "vfs_fsadd() failed (error %d).", (int)err);
		goto hash_deinit;
	}
	return KERN_SUCCESS;
hash_deinit:
	ntfs_inode_hash_deinit();
sds_deinit:
	ntfs_default_sds_entries_deinit();
debug_deinit:
	ntfs_debug_deinit();
	lck_mtx_destroy(&ntfs_lock, ntfs_lock_grp);
dealloc:
	ntfs_module_globals_free();
	printf("NTFS: Failed to register the NTFS driver.\n");
	return KERN_FAILURE;
}

kern_return_t ntfs_module_stop(kmod_info_t *ki __unused, void *data __unused)
{
	errno_t err;

	if (!ntfs_lock_grp_attr || !ntfs_lock_grp || !ntfs_lock_attr || !ntfs_malloc_tag)
		panic("%s(): Lock(s) and/or malloc tag not yet initialized.\n", __FUNCTION__);
	err = vfs_fsremove(ntfs_vfstable);
	if (err) {
		if (err == EBUSY)
			printf("NTFS: Failed to unregister the NTFS driver because there are "
					"mounted NTFS volumes.\n");
		else
			printf("NTFS: Failed to unregister the NTFS driver because "
					"vfs_fsremove() failed (error %d).\n", (int)err);
		return KERN_FAILURE;
	}
	ntfs_vfstable = NULL;
	ntfs_inode_hash_deinit();
	ntfs_default_sds_entries_deinit();
	ntfs_debug_deinit();
	lck_mtx_destroy(&ntfs_lock, ntfs_lock_grp);
	ntfs_module_globals_free();
	return KERN_SUCCESS;
}

// The extension's module record: the loader finds it under its well-known symbol.
KMOD_EXPLICIT_DECL(NTFS_KEXT_ID, NTFS_VERSION, ntfs_module_start, ntfs_module_stop);

void ntfs_volume_template_init(ntfs_volume *vol, mount_t mp, s32 dev, vnode_t dev_vn)
{
	bzero(vol, sizeof(*vol));
	vol->mp = mp;
	vol->dev = dev;
	vol->dev_vn = dev_vn;
	vol->fmask = NTFS_DEFAULT_FMASK;
	vol->dmask = NTFS_DEFAULT_DMASK;
	vol->mft_zone_multiplier = NTFS_DEFAULT_MFT_ZONE_MULTIPLIER;
	vol->on_errors = NTFS_DEFAULT_ON_ERRORS;
	lck_rw_init(&vol->mftbmp_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_rw_init(&vol->lcnbmp_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_mtx_init(&vol->rename_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_rw_init(&vol->secure_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_spin_init(&vol->security_id_lock, ntfs_lock_grp, ntfs_lock_attr);
	lck_mtx_init(&vol->inodes_lock, ntfs_lock_grp, ntfs_lock_attr);
}

void ntfs_volume_locks_destroy(ntfs_volume *vol)
{
	lck_rw_destroy(&vol->mftbmp_lock, ntfs_lock_grp);
	lck_rw_destroy(&vol->lcnbmp_lock, ntfs_lock_grp);
	lck_mtx_destroy(&vol->rename_lock, ntfs_lock_grp);
	lck_rw_destroy(&vol->secure_lock, ntfs_lock_grp);
	lck_spin_destroy(&vol->security_id_lock, ntfs_lock_grp);
	lck_mtx_destroy(&vol->inodes_lock, ntfs_lock_grp);
}

// The NTFS boot sector at mount: reading block 0 of the device through the device vnode's buffer
// cache, checking that it is an NTFS boot sector this driver can use, deriving the volume's
// geometry from it, and setting up the starting positions of the cluster allocator's zones. The
// driver only ever reads the boot sector; it never writes one.

// The largest MFT record the driver handles: one page of the system.
static constexpr u32 NTFS_BOOT_PAGE_SIZE = 4096;

// Index of the lowest set bit of a non-zero value: log2 of a power of two.
static inline u8 ntfs_boot_lowest_bit(u32 v)
{
	return v ? (u8)__builtin_ctz(v) : 0;
}

static inline bool ntfs_boot_is_power_of_2(u32 v)
{
	return v && !(v & (v - 1));
}

// A clusters-per-record byte (MFT records or index blocks) read as unsigned: 0xE1 to 0xF7 give
// 2^31 down to 2^9 bytes, or a power of two of clusters from 1 to 64.
static bool ntfs_boot_record_size_is_valid(u8 v)
{
	if (v >= 0xE1 && v <= 0xF7)
		return true;
	return v >= 1 && v <= 64 && ntfs_boot_is_power_of_2(v);
}

int ntfs_boot_sector_is_valid(mount_t mp, const NTFS_BOOT_SECTOR *b)
{
	u32 sum, i;
	u16 bps;
	u8 spc;

	// The checksum covers the 20 little-endian words before it; 0 means it was never set.
	if (le32_to_cpu(b->checksum)) {
		const u8 *p = (const u8 *)b;

		for (sum = 0, i = 0; i < offsetof(NTFS_BOOT_SECTOR, checksum); i += 4)
			sum += le32_to_cpup(p + i);
		if (sum != le32_to_cpu(b->checksum))
			ntfs_warning(mp, "Invalid boot sector checksum.");
	}
	if (le64_to_cpu(b->oem_id) != NTFS_SB_MAGIC)
		return 0;
	bps = le16_to_cpu(b->bytes_per_sector);
	if (bps < 0x100 || bps > 0x1000)
		return 0;
	spc = b->sectors_per_cluster;
	if (!ntfs_boot_is_power_of_2(spc) || spc > 128)
		return 0;
	if ((u32)bps * spc > 0x10000)
		return 0;
	if (le16_to_cpu(b->reserved_sectors) || le16_to_cpu(b->root_entries) ||
			le16_to_cpu(b->sectors) || le16_to_cpu(b->sectors_per_fat) ||
			le32_to_cpu(b->large_sectors) || b->fats)
		return 0;
	if (!ntfs_boot_record_size_is_valid((u8)b->clusters_per_mft_record) ||
			!ntfs_boot_record_size_is_valid((u8)b->clusters_per_index_block))
		return 0;
	if (le16_to_cpu(b->end_of_sector_marker) != NTFS_BOOT_SECTOR_END_MARKER)
		ntfs_warning(mp, "Invalid end of sector marker.");
	return 1;
}

int ntfs_boot_sector_read(ntfs_volume *vol, kauth_cred_t cred, buf_t *buf,
		NTFS_BOOT_SECTOR **bs)
{
	mount_t mp = vol->mp;
	buf_t bp = NULL;
	caddr_t data = NULL;
	u32 blocksize;
	int err, err2;
	bool mapped = false;

	// One device block holds the whole boot sector: mount never leaves the device block size
	// below 512 bytes, and a smaller one would still be read in one 512-byte transfer.
	blocksize = (u32)vfs_devblocksize(mp);
	if (blocksize < sizeof(NTFS_BOOT_SECTOR))
		blocksize = sizeof(NTFS_BOOT_SECTOR);
	err = buf_meta_bread(vol->dev_vn, 0, (int)blocksize, cred, &bp);
	if (bp)
		buf_setflags(bp, B_NOCACHE);
	if (err) {
		ntfs_error(mp, "Unable to read %s boot sector (error %d).", "primary", err);
		goto fail;
	}
	err = buf_map(bp, &data);
	if (err) {
		ntfs_error(mp, "Failed to map buffer of primary boot sector (error %d).", err);
		goto fail;
	}
	mapped = true;
	if (!ntfs_boot_sector_is_valid(mp, (const NTFS_BOOT_SECTOR *)data)) {
		ntfs_error(mp, "Primary boot sector is invalid.");
		err = EIO;
		goto fail;
	}
	*buf = bp;
	*bs = (NTFS_BOOT_SECTOR *)data;
	return 0;
fail:
	// The backup boot sectors are never consulted.
	ntfs_error(mp, "Mount option errors=recover not used.  Aborting without trying to "
			"recover.");
	if (mapped) {
		err2 = buf_unmap(bp);
		if (err2)
			ntfs_error(mp, "Failed to unmap buffer of primary boot sector (error %d).",
					err2);
	}
	if (bp)
		buf_brelse(bp);
	return err;
}

// Whether the first cluster of $MFT or $MFTMirr (what names it) lies inside the volume; reports
// it for the calling function when not. The comparison is unsigned: a negative cluster number
// lies outside the volume as surely as one past its end, and would send the MFT reads and the
// allocator's zones there.
static bool ntfs_boot_lcn_is_inside(const char *function, ntfs_volume *vol, const char *what,
		LCN lcn)
{
	if ((u64)lcn < (u64)vol->nr_clusters)
		return true;
	__ntfs_error(function, vol->mp, "%s LCN (%lld, 0x%llx) is beyond end of volume.  Weird.",
			what, (long long)lcn, (unsigned long long)lcn);
	return false;
}

int ntfs_boot_sector_parse(ntfs_volume *vol, const NTFS_BOOT_SECTOR *b)
{
	mount_t mp = vol->mp;
	s64 ll;
	u32 devblocksize;
	u8 sectors_per_cluster_shift;
	s8 clusters_per_mft_record, clusters_per_index_block;

	vol->sector_size = le16_to_cpu(b->bytes_per_sector);
	vol->sector_size_mask = vol->sector_size - 1;
	vol->sector_size_shift = ntfs_boot_lowest_bit(vol->sector_size);
	devblocksize = (u32)vfs_devblocksize(mp);
	if (vol->sector_size < devblocksize) {
		ntfs_error(mp, "Sector size (%u) is smaller than the device block size (%d).  This "
				"is not supported.  Sorry.", vol->sector_size, (int)devblocksize);
		return ENOTSUP;
	}
	// Sectors, clusters, records and index blocks are all addressed by shifts and masks, which
	// a sector size that is not a power of two would silently get wrong.
	if (!ntfs_boot_is_power_of_2(vol->sector_size)) {
		ntfs_error(mp, "Sector size (%u) is not a power of two.  This is not supported.  "
				"Sorry.", vol->sector_size);
		return ENOTSUP;
	}
	sectors_per_cluster_shift = ntfs_boot_lowest_bit(b->sectors_per_cluster);
	vol->cluster_size = vol->sector_size << sectors_per_cluster_shift;
	vol->cluster_size_mask = vol->cluster_size - 1;
	vol->cluster_size_shift = ntfs_boot_lowest_bit(vol->cluster_size);
	if (vol->cluster_size < vol->sector_size) {
		ntfs_error(mp, "Cluster size (%u) is smaller than the sector size (%u).  This is not "
				"supported.  Sorry.", vol->cluster_size, vol->sector_size);
		return ENOTSUP;
	}
	clusters_per_mft_record = b->clusters_per_mft_record;
	if (clusters_per_mft_record > 0)
		vol->mft_record_size = (u32)clusters_per_mft_record * vol->cluster_size;
	else
		vol->mft_record_size = 1u << -clusters_per_mft_record;
	vol->mft_record_size_mask = vol->mft_record_size - 1;
	vol->mft_record_size_shift = ntfs_boot_lowest_bit(vol->mft_record_size);
	if (vol->mft_record_size < vol->sector_size)
		vol->mft_recs_per_sector_mask = ((u64)1 << (vol->sector_size_shift -
				vol->mft_record_size_shift)) - 1;
	else
		vol->mft_recs_per_sector_mask = 0;
	if (vol->mft_record_size > NTFS_BOOT_PAGE_SIZE) {
		ntfs_error(mp, "Mft record size (%u) exceeds the PAGE_SIZE on your system (%u).  "
				"This is not supported.  Sorry.", vol->mft_record_size,
				NTFS_BOOT_PAGE_SIZE);
		return ENOTSUP;
	}
	clusters_per_index_block = b->clusters_per_index_block;
	if (clusters_per_index_block > 0) {
		vol->index_block_size = (u32)clusters_per_index_block * vol->cluster_size;
		vol->clusters_per_index_block = (u8)clusters_per_index_block;
	} else {
		// Index roots count blocks of a cluster or more in clusters, and smaller ones in
		// 512-byte units whatever the sector size, as the formatters write them; the volume's
		// count goes into the index roots of new directories.
		vol->index_block_size = 1u << -clusters_per_index_block;
		if (vol->index_block_size >= vol->cluster_size)
			vol->clusters_per_index_block =
					(u8)(vol->index_block_size >> vol->cluster_size_shift);
		else
			vol->clusters_per_index_block =
					(u8)(vol->index_block_size >> NTFS_BLOCK_SIZE_SHIFT);
	}
	vol->index_block_size_mask = vol->index_block_size - 1;
	vol->index_block_size_shift = ntfs_boot_lowest_bit(vol->index_block_size);
	if (vol->index_block_size < vol->sector_size) {
		ntfs_error(mp, "Index block size (%u) is smaller than the sector size (%u).  This is "
				"not supported.  Sorry.", vol->index_block_size, vol->sector_size);
		return ENOTSUP;
	}
	ll = sle64_to_cpu(b->number_of_sectors) >> sectors_per_cluster_shift;
	if ((u64)ll >= (u64)1 << 32) {
		ntfs_error(mp, "Volume specifies 64-bit clusters but only 32-bit clusters are allowed "
				"by Microsoft Windows.  Weird.");
		return EINVAL;
	}
	vol->nr_clusters = ll;
	if (!ntfs_boot_lcn_is_inside(__FUNCTION__, vol, "MFT", sle64_to_cpu(b->mft_lcn)) ||
			!ntfs_boot_lcn_is_inside(__FUNCTION__, vol, "MFTMirr",
				sle64_to_cpu(b->mftmirr_lcn)))
		return EINVAL;
	vol->mft_lcn = sle64_to_cpu(b->mft_lcn);
	vol->mftmirr_lcn = sle64_to_cpu(b->mftmirr_lcn);
	vol->mftmirr_size = NTFS_MFTMIRR_SIZE;
	vol->serial_no = le64_to_cpu(b->volume_serial_number);
	return 0;
}

void ntfs_setup_allocators(ntfs_volume *vol)
{
	s64 mft_zone_size, fresh_mft_lcn;
	u32 cs = vol->cluster_size;

	switch (vol->mft_zone_multiplier) {
	case 2:
		mft_zone_size = vol->nr_clusters >> 2;
		break;
	case 3:
		mft_zone_size = (vol->nr_clusters + (vol->nr_clusters >> 1)) >> 2;
		break;
	case 4:
		mft_zone_size = vol->nr_clusters >> 1;
		break;
	default:
		mft_zone_size = vol->nr_clusters >> 3;
		break;
	}
	vol->mft_zone_start = vol->mft_zone_pos = vol->mft_lcn;
	// Where a freshly formatted volume puts $MFT: a zone starting there also takes in the start
	// of the volume, which holds nothing but the boot area.
	fresh_mft_lcn = (8192 + 2 * cs - 1) / cs;
	if (fresh_mft_lcn * cs < 16384)
		fresh_mft_lcn = (16384 + cs - 1) / cs;
	if (vol->mft_zone_start <= fresh_mft_lcn)
		vol->mft_zone_start = 0;
	// The zone must end inside the volume; this terminates because mft_lcn < nr_clusters.
	vol->mft_zone_end = vol->mft_lcn + mft_zone_size;
	while (vol->mft_zone_end >= vol->nr_clusters) {
		mft_zone_size >>= 1;
		vol->mft_zone_end = vol->mft_lcn + mft_zone_size;
	}
	vol->data1_zone_pos = vol->mft_zone_end;
	vol->data2_zone_pos = 0;
	vol->mft_data_pos = 24;
}

// Module-wide state of the extension and its registration with the kernel: the lock group,
// lock attributes and memory tag, the global mutex and the shared tables it guards, the volume
// operation table and the registration entry, module start and stop, the extension's module
// record, and the template values and locks of a new volume record.
#include "ntfs_vfsops.h"

#include "ntfs_debug.h"
#include "ntfs_hash.h"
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

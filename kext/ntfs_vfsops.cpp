// Module-wide state of the extension: the lock group, lock attributes, memory tag, the global
// mutex and the shared tables it guards, and the support address of the messages.
#include "ntfs_vfsops.h"

#include "ntfs_debug.h"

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

// Temporary bodies for routines that one module declares and another already calls, while the
// owning module's real body has not landed yet. Each stops the kernel with "<name>(): not built
// yet", so no caller can mistake one for success. A module that lands a routine removes its
// temporary body from here; the file is empty once every module is built.
#include "kpi/kernel.h"

#include "ntfs_attr.h"
#include "ntfs_inode.h"

errno_t ntfs_attr_resize(ntfs_inode *, s64, ntfs_index_context *)
{
	panic("ntfs_attr_resize(): not built yet");
}

errno_t ntfs_extent_inode_get(ntfs_inode *, MFT_REF, ntfs_inode **)
{
	panic("ntfs_extent_inode_get(): not built yet");
}

errno_t ntfs_inode_reclaim(ntfs_inode *)
{
	panic("ntfs_inode_reclaim(): not built yet");
}

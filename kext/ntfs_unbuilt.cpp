// Temporary bodies of routines that are declared but not built yet: each stops the kernel with
// its name, never a pretended success. Whoever lands the real body deletes its entry here.
#include "kpi/kernel.h"
#include "ntfs_mft.h"

errno_t ntfs_mft_record_alloc(ntfs_volume *, struct vnode_attr *, struct componentname *,
		ntfs_inode *, ntfs_inode **, MFT_RECORD **, ATTR_RECORD **)
{
	panic("%s(): not built yet\n", "ntfs_mft_record_alloc");
}

errno_t ntfs_extent_mft_record_free(ntfs_inode *, ntfs_inode *, MFT_RECORD *)
{
	panic("%s(): not built yet\n", "ntfs_extent_mft_record_free");
}

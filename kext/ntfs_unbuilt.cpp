// Temporary bodies of routines that are declared but not built yet: each stops the kernel, so
// nothing can mistake one for a working routine. Whoever builds a routine deletes its body here.
#include "kpi/kernel.h"
#include "ntfs_attr.h"
#include "ntfs_index.h"

errno_t ntfs_attr_make_non_resident(ntfs_inode *)
{
	panic("ntfs_attr_make_non_resident(): not built yet");
}

errno_t ntfs_index_move_root_to_allocation_block(ntfs_index_context *)
{
	panic("ntfs_index_move_root_to_allocation_block(): not built yet");
}

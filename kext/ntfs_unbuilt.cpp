// Temporary bodies of routines that are declared but not built yet. Each stops the kernel with
// "<name>(): not built yet" (never a fake success); the module that builds the real routine
// deletes its temporary body here.
#include "kpi/kernel.h"
#include "ntfs_attr.h"
#include "ntfs_attr_list.h"

errno_t ntfs_attr_list_is_needed(ntfs_inode *, ATTR_LIST_ENTRY *, bool *)
{
	panic("%s(): not built yet\n", __FUNCTION__);
}

errno_t ntfs_attr_list_add(ntfs_inode *, MFT_RECORD *, ntfs_attr_search_ctx *)
{
	panic("%s(): not built yet\n", __FUNCTION__);
}

errno_t ntfs_attr_list_delete(ntfs_inode *, ntfs_attr_search_ctx *)
{
	panic("%s(): not built yet\n", __FUNCTION__);
}

void ntfs_attr_list_entries_delete(ntfs_inode *, ATTR_LIST_ENTRY *, ATTR_LIST_ENTRY *)
{
	panic("%s(): not built yet\n", __FUNCTION__);
}

errno_t ntfs_attr_list_sync_shrink(ntfs_inode *, const u32, ntfs_attr_search_ctx *)
{
	panic("%s(): not built yet\n", __FUNCTION__);
}

errno_t ntfs_attr_list_sync_extend(ntfs_inode *, MFT_RECORD *, u32, ntfs_attr_search_ctx *)
{
	panic("%s(): not built yet\n", __FUNCTION__);
}

errno_t ntfs_attr_record_move(ntfs_attr_search_ctx *)
{
	panic("%s(): not built yet\n", __FUNCTION__);
}

errno_t ntfs_attr_record_move_for_attr_list_attribute(ntfs_attr_search_ctx *, ATTR_LIST_ENTRY *,
		ntfs_attr_search_ctx *, bool *)
{
	panic("%s(): not built yet\n", __FUNCTION__);
}

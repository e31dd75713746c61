// Temporary bodies of routines that are declared but not built yet: each stops the kernel, so
// nothing can mistake one for a working routine. Whoever builds a routine deletes its body here.
#include "kpi/kernel.h"
#include "ntfs_attr.h"
#include "ntfs_attr_list.h"
#include "ntfs_index.h"

errno_t ntfs_attr_list_add(ntfs_inode *, MFT_RECORD *, ntfs_attr_search_ctx *)
{
	panic("ntfs_attr_list_add(): not built yet");
}

errno_t ntfs_attr_list_delete(ntfs_inode *, ntfs_attr_search_ctx *)
{
	panic("ntfs_attr_list_delete(): not built yet");
}

void ntfs_attr_list_entries_delete(ntfs_inode *, ATTR_LIST_ENTRY *, ATTR_LIST_ENTRY *)
{
	panic("ntfs_attr_list_entries_delete(): not built yet");
}

errno_t ntfs_attr_list_is_needed(ntfs_inode *, ATTR_LIST_ENTRY *, bool *)
{
	panic("ntfs_attr_list_is_needed(): not built yet");
}

errno_t ntfs_attr_list_sync_extend(ntfs_inode *, MFT_RECORD *, u32, ntfs_attr_search_ctx *)
{
	panic("ntfs_attr_list_sync_extend(): not built yet");
}

errno_t ntfs_attr_list_sync_shrink(ntfs_inode *, const u32, ntfs_attr_search_ctx *)
{
	panic("ntfs_attr_list_sync_shrink(): not built yet");
}

errno_t ntfs_attr_make_non_resident(ntfs_inode *)
{
	panic("ntfs_attr_make_non_resident(): not built yet");
}

errno_t ntfs_attr_record_move(ntfs_attr_search_ctx *)
{
	panic("ntfs_attr_record_move(): not built yet");
}

errno_t ntfs_index_move_root_to_allocation_block(ntfs_index_context *)
{
	panic("ntfs_index_move_root_to_allocation_block(): not built yet");
}

// Temporary bodies of routines whose modules are still being written: each panics, so that a
// caller reaching one is seen at once and never mistaken for a success. Each goes when its real
// body lands.
#include "ntfs_attr.h"
#include "ntfs_dir.h"
#include "ntfs_index.h"

errno_t ntfs_dir_entry_add(ntfs_inode *, const FILENAME_ATTR *, const u32, const leMFT_REF)
{
	panic("ntfs_dir_entry_add(): not built yet");
}

errno_t ntfs_dir_entry_delete(ntfs_inode *, ntfs_inode *, const FILENAME_ATTR *, const u32)
{
	panic("ntfs_dir_entry_delete(): not built yet");
}

errno_t ntfs_dir_is_empty(ntfs_inode *)
{
	panic("ntfs_dir_is_empty(): not built yet");
}

errno_t ntfs_index_entry_delete(ntfs_index_context *)
{
	panic("ntfs_index_entry_delete(): not built yet");
}

errno_t ntfs_index_move_root_to_allocation_block(ntfs_index_context *)
{
	panic("ntfs_index_move_root_to_allocation_block(): not built yet");
}

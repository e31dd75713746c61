// Temporary bodies for routines that one module declares and another already calls, while the
// owning module's real body has not landed yet. Each stops the kernel with "<name>(): not built
// yet", so no caller can mistake one for success. A module that lands a routine removes its
// temporary body from here; the file is empty once every module is built.
#include "kpi/kernel.h"

#include "ntfs_attr.h"
#include "ntfs_index.h"
#include "ntfs_inode.h"
#include "ntfs_mft.h"
#include "ntfs_page.h"

errno_t ntfs_attr_resize(ntfs_inode *, s64, ntfs_index_context *)
{
	panic("ntfs_attr_resize(): not built yet");
}

errno_t ntfs_attr_set_initialized_size(ntfs_inode *, s64)
{
	panic("ntfs_attr_set_initialized_size(): not built yet");
}

errno_t ntfs_attr_extend_initialized(ntfs_inode *, const s64)
{
	panic("ntfs_attr_extend_initialized(): not built yet");
}

errno_t ntfs_resident_attr_read(ntfs_inode *, const s64, const u32, u8 *)
{
	panic("ntfs_resident_attr_read(): not built yet");
}

errno_t ntfs_resident_attr_write(ntfs_inode *, u8 *, u32, const s64)
{
	panic("ntfs_resident_attr_write(): not built yet");
}

#include "ntfs_vfsops.h"

errno_t ntfs_attr_set(ntfs_inode *, s64, const s64, const u8)
{
	panic("ntfs_attr_set(): not built yet");
}

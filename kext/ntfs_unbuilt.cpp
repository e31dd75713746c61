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

#include "ntfs_vfsops.h"

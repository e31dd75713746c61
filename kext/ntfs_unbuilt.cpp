// Temporary bodies of routines that are declared but not built yet: each stops the kernel so
// that a caller reaching one is noticed at once. Whoever builds a routine deletes its body here.
#include "ntfs_attr.h"
#include "ntfs_inode.h"

errno_t ntfs_attr_record_delete(ntfs_inode *, ntfs_attr_search_ctx *)
{
	panic("%s(): not built yet\n", __FUNCTION__);
}

errno_t ntfs_resident_attr_record_insert(ntfs_inode *, ntfs_attr_search_ctx *, const ATTR_TYPE,
		const ntfschar *, const u8, const void *, const u32)
{
	panic("%s(): not built yet\n", __FUNCTION__);
}

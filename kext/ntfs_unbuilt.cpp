// Temporary bodies for routines that one module declares and another already calls, while the
// owning module's real body has not landed yet. Each stops the kernel with "<name>(): not built
// yet", so no caller can mistake one for success. A module that lands a routine removes its
// temporary body from here; the file is empty once every module is built.
#include "kpi/kernel.h"

#include "ntfs_attr.h"
#include "ntfs_mft.h"
#include "ntfs_page.h"

errno_t ntfs_attr_lookup(const ATTR_TYPE, const ntfschar *, const u32, const VCN, const void *,
			 const u32, ntfs_attr_search_ctx *)
{
	panic("ntfs_attr_lookup(): not built yet");
}
ntfs_attr_search_ctx *ntfs_attr_search_ctx_get(ntfs_inode *, MFT_RECORD *)
{
	panic("ntfs_attr_search_ctx_get(): not built yet");
}
void ntfs_attr_search_ctx_put(ntfs_attr_search_ctx *)
{
	panic("ntfs_attr_search_ctx_put(): not built yet");
}
errno_t ntfs_mft_record_map_ext(ntfs_inode *, MFT_RECORD **, const bool)
{
	panic("ntfs_mft_record_map_ext(): not built yet");
}
void ntfs_mft_record_unmap(ntfs_inode *) { panic("ntfs_mft_record_unmap(): not built yet"); }
errno_t ntfs_page_map_ext(ntfs_inode *, s64, upl_t *, upl_page_info_t **, u8 **, const bool,
			  const bool)
{
	panic("ntfs_page_map_ext(): not built yet");
}
void ntfs_page_unmap(ntfs_inode *, upl_t, upl_page_info_t *, const bool)
{
	panic("ntfs_page_unmap(): not built yet");
}

#include "ntfs_dir.h"
#include "ntfs_inode.h"
#include "ntfs_vfsops.h"

int ntfs_inode_attach(ntfs_volume *, u64, ntfs_inode **, vnode_t)
{
	panic("ntfs_inode_attach(): not built yet");
}
int ntfs_attr_inode_attach(ntfs_inode *, ATTR_TYPE, ntfschar *, u32, ntfs_inode **)
{
	panic("ntfs_attr_inode_attach(): not built yet");
}
int ntfs_index_inode_attach(ntfs_inode *, ntfschar *, u32, ntfs_inode **)
{
	panic("ntfs_index_inode_attach(): not built yet");
}
errno_t ntfs_inode_get(ntfs_volume *, u64, bool, lck_rw_type_t, ntfs_inode **, vnode_t,
		       struct componentname *)
{
	panic("ntfs_inode_get(): not built yet");
}
errno_t ntfs_lookup_inode_by_name(ntfs_inode *, const ntfschar *, const u32, MFT_REF *,
				  ntfs_found_name **)
{
	panic("ntfs_lookup_inode_by_name(): not built yet");
}
errno_t ntfs_attr_set(ntfs_inode *, s64, const s64, const u8)
{
	panic("ntfs_attr_set(): not built yet");
}

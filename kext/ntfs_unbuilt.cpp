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

ntfs_attr_search_ctx *ntfs_attr_search_ctx_get(ntfs_inode *, MFT_RECORD *)
{
	panic("ntfs_attr_search_ctx_get(): not built yet");
}

void ntfs_attr_search_ctx_reinit(ntfs_attr_search_ctx *)
{
	panic("ntfs_attr_search_ctx_reinit(): not built yet");
}

void ntfs_attr_search_ctx_put(ntfs_attr_search_ctx *)
{
	panic("ntfs_attr_search_ctx_put(): not built yet");
}

errno_t ntfs_attr_lookup(const ATTR_TYPE, const ntfschar *, const u32, const VCN, const void *,
		const u32, ntfs_attr_search_ctx *)
{
	panic("ntfs_attr_lookup(): not built yet");
}

LCN ntfs_attr_vcn_to_lcn_nolock(ntfs_inode *, const VCN, const bool, s64 *)
{
	panic("ntfs_attr_vcn_to_lcn_nolock(): not built yet");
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

bool ntfs_attr_list_entry_is_sane(const u8 *, u32, const ATTR_LIST_ENTRY *)
{
	panic("ntfs_attr_list_entry_is_sane(): not built yet");
}

errno_t ntfs_attr_map_runlist(ntfs_inode *)
{
	panic("ntfs_attr_map_runlist(): not built yet");
}

errno_t ntfs_attr_set(ntfs_inode *, s64, const s64, const u8)
{
	panic("ntfs_attr_set(): not built yet");
}

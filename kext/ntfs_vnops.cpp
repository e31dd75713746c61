// The vnode operation table of the extension. Slots without a handler of the extension get the
// kernel's default handlers; the extension's handlers join the table as they are written.
#include "ntfs_vnops.h"

#include "buf_setfilter.h"
#include "ntfs_page.h"

int (**ntfs_vnodeop_p)(void *);

// Handlers are stored as VOPFUNC; the detour through void (*)(void) marks the cast as meant.
#define NTFS_VOP(fn) ((VOPFUNC)(void (*)(void))(fn))

struct vnodeopv_entry_desc ntfs_vnodeop_entries[] = {
	{&vnop_default_desc, NTFS_VOP(vn_default_error)},
	{&vnop_bwrite_desc, NTFS_VOP(vn_bwrite)},
	{&vnop_revoke_desc, NTFS_VOP(nop_revoke)},
	{&vnop_advlock_desc, NTFS_VOP(err_advlock)},
	{&vnop_copyfile_desc, NTFS_VOP(err_copyfile)},
	{NULL, NULL},
};

struct vnodeopv_desc ntfs_vnodeopv_desc = {&ntfs_vnodeop_p, ntfs_vnodeop_entries};

struct vnodeopv_desc *ntfs_vnodeopv_desc_list[1] = {&ntfs_vnodeopv_desc};

// The vnode operations of the extension: the operation vector the kernel builds at registration
// from ntfs_vnodeop_entries, and its descriptor list handed to vfs_fsadd.
#pragma once

#include "kpi/kernel.h"

// The vector the kernel builds at registration (NULL while the type is not registered); every
// vnode of the extension is created with it.
extern int (**ntfs_vnodeop_p)(void *);
// The {descriptor, handler} pairs, ending in a pair of NULLs.
extern struct vnodeopv_entry_desc ntfs_vnodeop_entries[];
// The one descriptor of the vector, as the registration entry lists it.
extern struct vnodeopv_desc ntfs_vnodeopv_desc;
extern struct vnodeopv_desc *ntfs_vnodeopv_desc_list[1];

// Directories: name look-up in a directory's $I30 index by its own walk down the B+tree (the
// root read from the MFT record, the blocks through the page cache).
#pragma once

#include "kpi/kernel.h"
#include "ntfs_index_layout.h"
#include "ntfs_types.h"

struct ntfs_inode;

// Looks the name (uname_len UTF-16 units) up in the base directory inode dir_ni, whose lock the
// caller holds. On 0, *mref is the MFT reference of the entry found and *res_name is NULL when
// that entry matches uname exactly and is not a DOS name, else a new ntfs_found_name (a DOS-name
// hit or a case-insensitive match) that the caller frees with OSFree(sizeof(ntfs_found_name)).
// ENOENT: no entry matches, *res_name left as the caller set it. Any other error (EIO with
// "Run chkdsk." and NVolErrors for damage) leaves nothing allocated to the caller.
errno_t ntfs_lookup_inode_by_name(ntfs_inode *dir_ni, const ntfschar *uname, const u32 uname_len,
				  MFT_REF *mref, ntfs_found_name **res_name);

// The in-memory inode's life cycle and its reading: getting base, attribute, index, raw and
// extent inodes through the inode cache and giving them vnodes, reading a base inode from its
// MFT record, Finder information and backup times from the AFP_AfpInfo stream, the names and
// parents of an inode, and reclaim, free and metadata write-back.
#include "ntfs_inode.h"

#include "kpi/kernel.h"
#include "ntfs_debug.h"
#include "ntfs_hash.h"
#include "ntfs_layout.h"
#include "ntfs_types.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

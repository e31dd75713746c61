// MFT record access: mapping and unmapping base and extent records through the $MFT vnode's
// buffer cache, the record sanity check, synchronous record write-back and the $MFTMirr copy.
#include "ntfs_mft.h"

#include "kpi/kernel.h"
#include "ntfs_attr.h"
#include "ntfs_debug.h"
#include "ntfs_inode.h"
#include "ntfs_volume.h"

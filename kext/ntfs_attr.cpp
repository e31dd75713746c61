// Attribute records and attribute search: record checks, search contexts, the look-up through
// MFT records and attribute lists, runlist fragments mapped on demand and vcn translation, the
// initialized size, resident attribute data and the byte-range fill.
#include "ntfs_attr.h"

#include "kpi/kernel.h"
#include "ntfs_debug.h"
#include "ntfs_inode.h"
#include "ntfs_mft.h"
#include "ntfs_volume.h"

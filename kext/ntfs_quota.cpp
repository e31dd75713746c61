// $Quota out-of-date marking on a read-write mount.
#include "ntfs_quota.h"

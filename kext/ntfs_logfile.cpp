// $LogFile check at mount and emptying on a read-write mount.
#include "ntfs_logfile.h"

// $UsnJrnl stamping on a read-write mount.
#include "ntfs_usnjrnl.h"

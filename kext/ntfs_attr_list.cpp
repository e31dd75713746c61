// Attribute lists: creating a base inode's $ATTRIBUTE_LIST, testing whether it is still needed,
// deleting it, removing entries from the in-memory copy and writing that copy back after it
// shrank or grew.
#include "ntfs_attr_list.h"

#include "ntfs_attr.h"

// Directory name look-up: a walk down a directory's $I30 B+tree of its own, from the index
// root in the MFT record through the index blocks in the page cache.
#include "ntfs_dir.h"

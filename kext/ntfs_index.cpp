// Index B+trees: the contexts that hold one node each along a descent path (set-up, linking,
// locking, relocking and release), the loading and validation of a node's entries, and the
// look-up and iteration that position a context in collation order.
#include "ntfs_index.h"

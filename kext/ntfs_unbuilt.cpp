// Temporary bodies of routines whose modules are still being written: each panics, so that a
// caller reaching one is seen at once and never mistaken for a success. Each goes when its real
// body lands.
#include "ntfs_attr.h"

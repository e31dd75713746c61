// Kernel memory under tags. Every allocation belongs to a tag and every free passes the size
// that was allocated (a wrong size, an unknown address or a double free panics). Freeing a tag
// that still has live allocations reports each one in the log and panics, so a test fails on a
// leak. The test controls can make allocations fail transiently (countdown, one in N, seeded).
#pragma once

#include "kpi/types.h"

typedef struct OSMallocTag_ *OSMallocTag;

#define OSMT_DEFAULT 0x00
#define OSMT_PAGEABLE 0x01

// Returns a new tag named str (copied), or NULL when memory is short. Never sleeps for long.
OSMallocTag OSMalloc_Tagalloc(const char *str, uint32_t flags);
// Frees the tag. Panics, after listing them in the log, if allocations of the tag are live.
void OSMalloc_Tagfree(OSMallocTag tag);
// Returns size bytes (uninitialised) or NULL, when memory is short or a failure is injected.
void *OSMalloc(uint32_t size, OSMallocTag tag);
// Same as OSMalloc; it never blocks.
void *OSMalloc_noblock(uint32_t size, OSMallocTag tag);
// Frees addr, which OSMalloc returned for tag with exactly size bytes.
void OSFree(void *addr, uint32_t size, OSMallocTag tag);

// Hash tables of list heads. hashinit makes a zeroed table of one pointer per bucket, with the
// largest power of two of buckets not above elements (at least one), stores the bucket count
// minus one in *hashmask and returns the table, or NULL when memory is short (or a failure is
// injected). hashdestroy frees it, given the same mask. type is a malloc type (M_TEMP); it only
// labels the memory.
#define M_TEMP 80
void *hashinit(int elements, int type, u_long *hashmask);
void hashdestroy(void *hashtbl, int type, u_long hashmask);

// The kernel's target number of vnodes, which sizes the file systems' inode hash tables.
extern int desiredvnodes;

// Path name components as the kernel hands them to a file system: struct componentname, the
// operation codes and flag bits, and the name cache calls (cache_lookup, cache_enter, the purges).
#pragma once

#include "kpi/types.h"

// The operation a look-up prepares for (cn_nameiop).
#define LOOKUP 0
#define CREATE 1
#define DELETE 2
#define RENAME 3
#define OPMASK 3

// cn_flags: flags of the whole look-up...
#define LOCKLEAF 0x00000004
#define LOCKPARENT 0x00000008
#define WANTPARENT 0x00000010
#define NOCACHE 0x00000020
#define FOLLOW 0x00000040
#define NOFOLLOW 0x00000000
#define MODMASK 0x000000fc
// ...and flags of the component at hand.
#define HASBUF 0x00000400
#define SAVENAME 0x00000800
#define SAVESTART 0x00001000
#define ISDOTDOT 0x00002000   // the component is ".."
#define MAKEENTRY 0x00004000  // the result may be entered into the name cache
#define ISLASTCN 0x00008000   // the component is the last one of the path
#define ISSYMLINK 0x00010000
#define ISWHITEOUT 0x00020000
#define DOWHITEOUT 0x00040000
#define WILLBEDIR 0x00080000
#define ISUNICODE 0x00100000
#define ISOPEN 0x00200000
#define NOCROSSMOUNT 0x00400000
#define CN_NBMOUNTLOOK 0x01000000
#define DONOTAUTH 0x02000000

// One component of a path. cn_nameptr points into the caller's path buffer: the name is
// cn_namelen bytes of UTF-8 and is NOT NUL-terminated. cn_hash is the kernel's hash of the name;
// 0 means "not computed" and the name cache computes it itself.
struct componentname {
  uint32_t cn_nameiop;       // LOOKUP, CREATE, DELETE or RENAME
  uint32_t cn_flags;         // the flag bits above
  vfs_context_t cn_context;  // the caller's context
  char *cn_pnbuf;            // the whole path buffer (may be NULL)
  int cn_pnlen;              // its size
  char *cn_nameptr;          // the component
  int cn_namelen;            // its length in bytes
  uint32_t cn_hash;          // hash of the component, or 0
  uint32_t cn_consume;       // bytes a file system consumed beyond the component (unused)
};

// The name cache. It maps (directory vnode, name) to a vnode, or, for a negative entry, to
// "known not to exist". Names are compared byte for byte. The cache never holds "." or "..":
// entering either is ignored and looking either up is a miss. Entries hold no reference on their
// vnodes; an entry goes away when either vnode is reclaimed, purged or renamed. None of these
// calls takes a file system lock or calls into a file system; they may be called with any of the
// file system's own locks held and never sleep for long.

// Looks up cnp in dvp. Returns -1 on a positive hit with *vpp set and an I/O reference (iocount)
// taken on it, which the caller drops with vnode_put; ENOENT on a negative hit (*vpp NULL); 0 on a
// miss (*vpp NULL). As the kernel does: without MAKEENTRY in cn_flags the entry found is removed
// and the call misses; a negative entry met by a CREATE or RENAME is removed and the call misses
// (the name is about to exist); a hit whose vnode is being recycled is removed and misses.
int cache_lookup(vnode_t dvp, vnode_t *vpp, struct componentname *cnp);
// Enters vp under (dvp, cnp's name); vp NULL enters a negative entry. An existing entry of that
// name is replaced. A dvp or vp that is being recycled, ".", "..", an empty name and a name over
// 255 bytes are ignored, as is a vp created with VNFS_CANTCACHE.
void cache_enter(vnode_t dvp, vnode_t vp, struct componentname *cnp);
// Removes every entry that leads to vp and every entry held under vp as a directory. The vnode's
// own name and parent (vnode_getname, vnode_getparent) are kept.
void cache_purge(vnode_t vp);
// Removes the negative entries held under the directory dvp.
void cache_purge_negatives(vnode_t dvp);

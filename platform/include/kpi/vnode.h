// Vnodes: the kernel's handle on a file, directory, device or stream of a mounted file system.
// Their types and tags, the creation record, the two reference counts and the life cycle the
// kernel drives (inactive, recycle, reclaim), the identity the kernel keeps for each vnode (parent
// and name), the vnode attribute record of getattr/setattr/create, and the I/O flag words.
//
// Life cycle, as the kernel drives it:
// - A vnode carries an I/O count (vnode_get/vnode_getwithvid/vnode_put: short-term, held across
//   an operation) and a use count (vnode_ref/vnode_rele: long-term, e.g. an open file, or a child
//   vnode whose parent it is). A vnode made by vnode_create starts with one I/O count.
// - When both counts drop to 0 and the vnode was created, given a use count or changed since its
//   last inactive call, the kernel calls VNOP_INACTIVE, on the thread that dropped the last one,
//   inside that vnode_put/vnode_rele, with one I/O count held for the call (the vnode may be
//   referenced again meanwhile, or recycled from inside the call). I/O counts alone (a look-up,
//   a stat) do not make it run again.
// - A child's parent link (vnfs_dvp, VNODE_UPDATE_PARENT) holds a use count on the parent, so a
//   directory stays active, and counts in vnode_isinuse, while vnodes name it as their parent.
// - A vnode that is recycled (vnode_recycle, vflush, reuse of a free vnode by vnode_create) is
//   reclaimed once it has no references: VNOP_INACTIVE first if it was active, then VNOP_RECLAIM,
//   synchronously inside the call that dropped the last reference (even when that call is made
//   from inside another vnode's reclaim). No other operation of the vnode runs during reclaim, and
//   a reclaimed vnode's identity number changes, so vnode_getwithvid with the old number fails.
//   After reclaim the vnode is dead: it belongs to no mount and its operations fail with EBADF
//   until its last reference goes and the kernel reuses it.
// - The kernel holds none of its own locks while it calls into the file system.
#pragma once

#include "kpi/types.h"
#include "kpi/namei.h"
#include <ctime>
#include <sys/stat.h> // the S_IF* mode bits, whose values the kernel shares

#ifndef S_IFWHT
#define S_IFWHT 0160000
#endif

enum vtype {
  VNON = 0,
  VREG = 1,
  VDIR = 2,
  VBLK = 3,
  VCHR = 4,
  VLNK = 5,
  VSOCK = 6,
  VFIFO = 7,
  VBAD = 8,
  VSTR = 9,
  VCPLX = 10
};

// Vnode tags: which file system a vnode belongs to, for diagnostics only.
enum vtagtype {
  VT_NON, VT_UFS, VT_NFS, VT_MFS, VT_MSDOSFS, VT_LFS, VT_LOFS, VT_FDESC, VT_PORTAL, VT_NULL,
  VT_UMAP, VT_KERNFS, VT_PROCFS, VT_AFS, VT_ISOFS, VT_MOCKFS, VT_HFS, VT_ZFS, VT_DEVFS, VT_WEBDAV,
  VT_UDF, VT_AFP, VT_CDDA, VT_CIFS, VT_OTHER
};

// File type bits of a mode <-> vnode type.
extern enum vtype iftovt_tab[];
extern int vttoif_tab[];
#define IFTOVT(mode) (iftovt_tab[((mode) & S_IFMT) >> 12])
#define VTTOIF(indx) (vttoif_tab[(int)(indx)])
#define MAKEIMODE(indx, mode) (int)(VTTOIF(indx) | (mode))

// The vnode operation vector: a table of handlers indexed by operation (kpi/vnode_if.h).
typedef int (*VOPFUNC)(void *);

// ---------------------------------------------------------------------------------------------
// Creation.

#define VNCREATE_FLAVOR 0
#define VCREATESIZE sizeof(struct vnode_fsparam)

// vnfs_flags
#define VNFS_NOCACHE 0x01    // do not enter the name into the name cache
#define VNFS_CANTCACHE 0x02  // the vnode may never be entered into the name cache
#define VNFS_ADDFSREF 0x04   // the file system holds a reference (vnode_removefsref drops it)

struct vnode_fsparam {
  mount_t vnfs_mp;              // the mount the vnode belongs to
  enum vtype vnfs_vtype;        // its type
  const char *vnfs_str;         // name of the file system (diagnostics)
  vnode_t vnfs_dvp;             // the parent directory, or NULL
  void *vnfs_fsnode;            // the file system's node
  int (**vnfs_vops)(void *);    // the operation vector (as built by vfs_fsadd)
  int vnfs_markroot;            // the vnode is the root of its mount
  int vnfs_marksystem;          // the vnode is a system file (vflush SKIPSYSTEM skips it)
  dev_t vnfs_rdev;              // the device number of a VBLK or VCHR vnode
  off_t vnfs_filesize;          // the file size the unified buffer cache starts with
  struct componentname *vnfs_cnp; // the name the vnode is known by, or NULL
  uint32_t vnfs_flags;          // VNFS_*
};

// Creates a vnode. flavor must be VNCREATE_FLAVOR and size VCREATESIZE (else EINVAL). The vnode
// is returned in *vpp with one I/O count (drop it with vnode_put), its parent set to vnfs_dvp
// (which gets a use count for as long as it is the parent) and its name taken from vnfs_cnp.
// With vnfs_dvp and vnfs_cnp given, MAKEENTRY in cn_flags and neither VNFS_NOCACHE nor
// VNFS_CANTCACHE, the name is entered into the name cache. When the vnode table is full the least
// recently used free vnode is reclaimed to make room (its file system's VNOP_RECLAIM runs on this
// thread, with no kernel lock held); when no vnode is free the table grows past its bound rather
// than failing. May sleep. Failure (EINVAL, ENOMEM) leaves *vpp NULL and nothing changed.
errno_t vnode_create(uint32_t flavor, uint32_t size, void *data, vnode_t *vpp);

// ---------------------------------------------------------------------------------------------
// References.

// Takes an I/O count on a vnode the caller already holds a reference on (an I/O count or a use
// count), or that its file system knows to be alive (its node still points to it: the vnode may
// be idle on the free list). Fails with ENOENT, at once and without waiting, when the vnode is
// being reclaimed or is dead. Never sleeps for long.
int vnode_get(vnode_t vp);
// Takes an I/O count on a vnode the caller holds no reference on, identified by its identity
// number read earlier (vnode_vid). Fails with ENOENT when the vnode has been reclaimed since (its
// number changed) or is being reclaimed, waiting for a reclaim in progress to end first. A vnode
// only marked for recycling (vnode_recycle while referenced) is still given out: its reclaim
// follows the last reference, this one included.
int vnode_getwithvid(vnode_t vp, uint32_t vid);
// Same as vnode_get, for a caller that holds a use count.
int vnode_getwithref(vnode_t vp);
// Drops an I/O count. The last reference runs VNOP_INACTIVE and, for a recycled vnode,
// VNOP_RECLAIM on this thread before returning. Returns 0.
int vnode_put(vnode_t vp);
// Takes a use count; the caller holds an I/O count. Fails with ENOENT on a vnode being reclaimed.
int vnode_ref(vnode_t vp);
// Drops a use count; the last reference behaves as in vnode_put.
void vnode_rele(vnode_t vp);
// Marks the vnode for reclaim. Without references it is reclaimed at once (returns 1); otherwise
// it is reclaimed when the last reference goes (returns 0). The caller typically holds an I/O count
// and drops it with vnode_put afterwards.
int vnode_recycle(vnode_t vp);
// Non-zero when the use count is above refcnt (the caller's own long-term references).
int vnode_isinuse(vnode_t vp, int refcnt);
// Drops the file system's reference taken with VNFS_ADDFSREF (from VNOP_RECLAIM); 0 or EINVAL
// when there is none. vnode_addfsref takes it.
int vnode_removefsref(vnode_t vp);
int vnode_addfsref(vnode_t vp);
// The identity number: changes each time the vnode is reclaimed (and reused).
uint32_t vnode_vid(vnode_t vp);

// ---------------------------------------------------------------------------------------------
// Identity: the parent and the name the kernel keeps for a vnode, independent of the name cache.

#define VNODE_UPDATE_PARENT 0x01 // set the parent to dvp (NULL clears it)
#define VNODE_UPDATE_NAME 0x02   // set the name to name/name_len (NULL clears it)
#define VNODE_UPDATE_CACHE 0x04  // purge the vnode's name cache entries
#define VNODE_UPDATE_PURGE 0x08  // same, with the entries under the vnode as a directory

// Changes the parent and/or the name of vp as flags ask. The new parent gets a use count and the
// old one loses it (dropping it may run the old parent's inactive and reclaim on this thread).
// name_hashval is the name's hash, 0 to have it computed. The caller holds an I/O count on vp and
// any reference on dvp. Never fails; a dvp that is being reclaimed is not taken (the parent is
// cleared instead).
void vnode_update_identity(vnode_t vp, vnode_t dvp, const char *name, int name_len,
                           uint32_t name_hashval, int flags);
// The parent with an I/O count (drop it with vnode_put), or NULL.
vnode_t vnode_getparent(vnode_t vp);
// The name as a NUL-terminated string held until vnode_putname, or NULL. The string stays valid
// even if the vnode is renamed meanwhile.
const char *vnode_getname(vnode_t vp);
void vnode_putname(const char *name);

// ---------------------------------------------------------------------------------------------
// Accessors and predicates. They read fields that change only under the kernel's control and
// never sleep.

void *vnode_fsnode(vnode_t vp);
// Detaches the file system's node (from VNOP_RECLAIM).
void vnode_clearfsnode(vnode_t vp);
mount_t vnode_mount(vnode_t vp);
enum vtype vnode_vtype(vnode_t vp);
int vnode_tag(vnode_t vp);
int vnode_settag(vnode_t vp, int tag);
dev_t vnode_specrdev(vnode_t vp);
int vnode_isreg(vnode_t vp);
int vnode_isdir(vnode_t vp);
int vnode_islnk(vnode_t vp);
int vnode_isfifo(vnode_t vp);
int vnode_isblk(vnode_t vp);
int vnode_ischr(vnode_t vp);
int vnode_issystem(vnode_t vp);
int vnode_isvroot(vnode_t vp);
int vnode_isnocache(vnode_t vp);
void vnode_setnocache(vnode_t vp);
void vnode_clearnocache(vnode_t vp);
int vnode_isnoreadahead(vnode_t vp);
void vnode_setnoreadahead(vnode_t vp);
void vnode_clearnoreadahead(vnode_t vp);
// Non-zero once the vnode is marked for reclaim, being reclaimed or dead.
int vnode_isrecycled(vnode_t vp);

// Writes in progress on a vnode (the buffer cache counts them): startwrite before issuing one,
// writedone when it completes; waitforwrites sleeps until at most output_target remain (0 on
// success; EBUSY never: it waits).
void vnode_startwrite(vnode_t vp);
void vnode_writedone(vnode_t vp);
int vnode_waitforwrites(vnode_t vp, int output_target, int slpflag, int slptimeout,
                        const char *msg);

// Iterates over the vnodes of a mount (see vnode_iterate in kpi/mount.h).
#define VNODE_RELOAD 0x01
#define VNODE_WAIT 0x02
#define VNODE_WRITEABLE 0x04
#define VNODE_WITHID 0x08
#define VNODE_NOLOCK_INTERNAL 0x10
#define VNODE_NODEAD 0x20
#define VNODE_NOSUSPEND 0x40
#define VNODE_ITERATE_ALL 0x80
#define VNODE_ITERATE_ACTIVE 0x100
#define VNODE_ITERATE_INACTIVE 0x200
// Return values of the iteration callout.
#define VNODE_RETURNED 0      // done with the vnode; the iterator drops its I/O count
#define VNODE_RETURNED_DONE 1 // same, and stop
#define VNODE_CLAIMED 2       // the callout dropped (or kept) the I/O count itself
#define VNODE_CLAIMED_DONE 3  // same, and stop

// ---------------------------------------------------------------------------------------------
// Operation flags.

// I/O flags of read, write, fsync, page-in/out and cluster I/O.
#define IO_UNIT 0x0001
#define IO_APPEND 0x0002
#define IO_SYNC 0x0004
#define IO_NODELOCKED 0x0008
#define IO_NDELAY 0x0010
#define IO_NOZEROFILL 0x0020
#define IO_TAILZEROFILL 0x0040
#define IO_HEADZEROFILL 0x0080
#define IO_NOZEROVALID 0x0100
#define IO_NOZERODIRTY 0x0200
#define IO_CLOSE 0x0400
#define IO_NOCACHE 0x0800
#define IO_RAOFF 0x1000
#define IO_DEFWRITE 0x2000
#define IO_PASSIVE 0x4000
#define IO_NOAUTH 0x8000
#define IO_NODIRECT 0x10000
#define IO_ENCRYPTED 0x20000
#define IO_RETURN_ON_THROTTLE 0x40000
#define IO_SINGLE_WRITER 0x80000
#define IO_SYSCALL_DISPATCH 0x100000
#define IO_SWAP_DISPATCH 0x200000
#define IO_SKIP_ENCRYPTION 0x400000
#define IO_EVTONLY 0x800000

// Block map flags.
#define VNODE_READ 0x01
#define VNODE_WRITE 0x02
#define VNODE_BLOCKMAP_NO_TRACK 0x04

// Remove flags.
#define VNODE_REMOVE_NODELETEBUSY 0x0001
#define VNODE_REMOVE_SKIP_NAMESPACE_EVENT 0x0002
#define VNODE_REMOVE_NO_AUDIT_PATH 0x0004

// Readdir flags.
#define VNODE_READDIR_EXTENDED 0x0001
#define VNODE_READDIR_REQSEEKOFF 0x0002
#define VNODE_READDIR_SEEKOFF32 0x0004
#define VNODE_READDIR_NAMEMAX 0x0008

// Named stream operations.
enum nsoperation { NS_OPEN, NS_CREATE, NS_DELETE };

// Open flags that reach a file system's open and close (the kernel's values).
#ifndef FREAD
#define FREAD 0x0001
#define FWRITE 0x0002
#endif

// ---------------------------------------------------------------------------------------------
// The vnode attribute record of getattr, setattr and the create operations. va_active says what
// the caller asks for (or sets); the file system marks in va_supported what it answered.

#define VNOVAL (-1)

#define VNODE_ATTR_BIT(n) (1ULL << (n))
#define VNODE_ATTR_va_rdev VNODE_ATTR_BIT(0)
#define VNODE_ATTR_va_nlink VNODE_ATTR_BIT(1)
#define VNODE_ATTR_va_total_size VNODE_ATTR_BIT(2)
#define VNODE_ATTR_va_total_alloc VNODE_ATTR_BIT(3)
#define VNODE_ATTR_va_data_size VNODE_ATTR_BIT(4)
#define VNODE_ATTR_va_data_alloc VNODE_ATTR_BIT(5)
#define VNODE_ATTR_va_iosize VNODE_ATTR_BIT(6)
#define VNODE_ATTR_va_uid VNODE_ATTR_BIT(7)
#define VNODE_ATTR_va_gid VNODE_ATTR_BIT(8)
#define VNODE_ATTR_va_mode VNODE_ATTR_BIT(9)
#define VNODE_ATTR_va_flags VNODE_ATTR_BIT(10)
#define VNODE_ATTR_va_acl VNODE_ATTR_BIT(11)
#define VNODE_ATTR_va_create_time VNODE_ATTR_BIT(12)
#define VNODE_ATTR_va_access_time VNODE_ATTR_BIT(13)
#define VNODE_ATTR_va_modify_time VNODE_ATTR_BIT(14)
#define VNODE_ATTR_va_change_time VNODE_ATTR_BIT(15)
#define VNODE_ATTR_va_backup_time VNODE_ATTR_BIT(16)
#define VNODE_ATTR_va_fileid VNODE_ATTR_BIT(17)
#define VNODE_ATTR_va_linkid VNODE_ATTR_BIT(18)
#define VNODE_ATTR_va_parentid VNODE_ATTR_BIT(19)
#define VNODE_ATTR_va_fsid VNODE_ATTR_BIT(20)
#define VNODE_ATTR_va_filerev VNODE_ATTR_BIT(21)
#define VNODE_ATTR_va_gen VNODE_ATTR_BIT(22)
#define VNODE_ATTR_va_encoding VNODE_ATTR_BIT(23)
#define VNODE_ATTR_va_type VNODE_ATTR_BIT(24)
#define VNODE_ATTR_va_name VNODE_ATTR_BIT(25)
#define VNODE_ATTR_va_uuuid VNODE_ATTR_BIT(26)
#define VNODE_ATTR_va_guuid VNODE_ATTR_BIT(27)
#define VNODE_ATTR_va_nchildren VNODE_ATTR_BIT(28)
#define VNODE_ATTR_va_dirlinkcount VNODE_ATTR_BIT(29)
#define VNODE_ATTR_va_addedtime VNODE_ATTR_BIT(30)

#define VATTR_INIT(v) do { (v)->va_supported = (v)->va_active = 0ULL; (v)->va_vaflags = 0; } while (0)
#define VATTR_SET_ACTIVE(v, a) ((v)->va_active |= VNODE_ATTR_##a)
#define VATTR_SET_SUPPORTED(v, a) ((v)->va_supported |= VNODE_ATTR_##a)
#define VATTR_IS_SUPPORTED(v, a) ((v)->va_supported & VNODE_ATTR_##a)
#define VATTR_CLEAR_ACTIVE(v, a) ((v)->va_active &= ~VNODE_ATTR_##a)
#define VATTR_CLEAR_SUPPORTED(v, a) ((v)->va_supported &= ~VNODE_ATTR_##a)
#define VATTR_IS_ACTIVE(v, a) ((v)->va_active & VNODE_ATTR_##a)
#define VATTR_ALL_SUPPORTED(v) (((v)->va_active & (v)->va_supported) == (v)->va_active)
#define VATTR_INACTIVE_SUPPORTED(v) do { (v)->va_active &= ~(v)->va_supported; (v)->va_supported = 0; } while (0)
#define VATTR_SET(v, a, x) do { (v)->a = (x); VATTR_SET_ACTIVE(v, a); } while (0)
#define VATTR_WANTED(v, a) VATTR_SET_ACTIVE(v, a)
#define VATTR_RETURN(v, a, x) do { (v)->a = (x); VATTR_SET_SUPPORTED(v, a); } while (0)
#define VATTR_NOT_RETURNED(v, a) (VATTR_IS_ACTIVE(v, a) && !VATTR_IS_SUPPORTED(v, a))

// va_vaflags
#define VA_UTIMES_NULL 0x010000
#define VA_EXCLUSIVE 0x020000
#define VA_NOINHERIT 0x040000
#define VA_NOAUTH 0x080000

// File flags of chflags(2) and va_flags, the platform's values.
#define UF_IMMUTABLE 0x00000002
#define UF_HIDDEN 0x00008000
#define SF_ARCHIVED 0x00010000
#define SF_IMMUTABLE 0x00020000

struct kauth_acl;
typedef struct { unsigned char data[16]; } kpi_guid_t;

struct vnode_attr {
  uint64_t va_supported;
  uint64_t va_active;
  int va_vaflags;
  dev_t va_rdev;
  uint64_t va_nlink;
  uint64_t va_total_size;
  uint64_t va_total_alloc;
  uint64_t va_data_size;
  uint64_t va_data_alloc;
  uint32_t va_iosize;
  uid_t va_uid;
  gid_t va_gid;
  mode_t va_mode;
  uint32_t va_flags;
  struct kauth_acl *va_acl;
  struct timespec va_create_time;
  struct timespec va_access_time;
  struct timespec va_modify_time;
  struct timespec va_change_time;
  struct timespec va_backup_time;
  uint64_t va_fileid;
  uint64_t va_linkid;
  uint64_t va_parentid;
  uint32_t va_fsid;
  uint64_t va_filerev;
  uint32_t va_gen;
  uint32_t va_encoding;
  enum vtype va_type;
  char *va_name;        // a buffer of MAXPATHLEN bytes the caller provides
  kpi_guid_t va_uuuid;
  kpi_guid_t va_guuid;
  uint64_t va_nchildren;
  uint64_t va_dirlinkcount;
  struct timespec va_addedtime;
};

// Mounts and file system types: the registration record a file system hands to vfs_fsadd, its
// volume operation table, the mount record's accessors, the statfs and I/O attribute records, the
// volume attribute record of getattr/setattr, the mount flags, vflush and vnode_iterate.
#pragma once

#include "kpi/types.h"
#include "kpi/vnode.h"
#include "kpi/vnode_if.h"
#include <ctime>
// The host's <sys/types.h> defines a Linux fsid_t, and <sys/param.h> a Linux MAXPATHLEN; both are
// read first and the kernel's own definitions replace them, whichever order a file includes
// headers in (their guards keep them from being read again).
#include <sys/types.h>
#include <sys/param.h>

#undef MAXPATHLEN
#define MAXPATHLEN 1024
#define MFSNAMELEN 15     // longest file system type name (without the NUL)
#define MFSTYPENAMELEN 16 // with the NUL

typedef struct kpi_fsid { int32_t val[2]; } kpi_fsid_t;
#define fsid_t kpi_fsid_t

typedef struct vfstable *vfstable_t;
struct vfsconf;
struct vfs_attr;

// ---------------------------------------------------------------------------------------------
// Mount flags (vfs_flags). The user-visible ones a mount(2) caller may pass...
#define MNT_RDONLY 0x00000001
#define MNT_SYNCHRONOUS 0x00000002
#define MNT_NOEXEC 0x00000004
#define MNT_NOSUID 0x00000008
#define MNT_NODEV 0x00000010
#define MNT_UNION 0x00000020
#define MNT_ASYNC 0x00000040
#define MNT_CPROTECT 0x00000080
#define MNT_EXPORTED 0x00000100
#define MNT_REMOVABLE 0x00000200
#define MNT_QUARANTINE 0x00000400
#define MNT_LOCAL 0x00001000
#define MNT_QUOTA 0x00002000
#define MNT_ROOTFS 0x00004000
#define MNT_DOVOLFS 0x00008000
#define MNT_DONTBROWSE 0x00100000
#define MNT_IGNORE_OWNERSHIP 0x00200000
#define MNT_AUTOMOUNTED 0x00400000
#define MNT_JOURNALED 0x00800000
#define MNT_NOUSERXATTR 0x01000000
#define MNT_DEFWRITE 0x02000000
#define MNT_MULTILABEL 0x04000000
#define MNT_NOATIME 0x10000000
#define MNT_SNAPSHOT 0x40000000
#define MNT_STRICTATIME 0x80000000
// ...and the commands of one mount(2) or unmount(2) call, never kept in the mount's flags.
#define MNT_UPDATE 0x00010000
#define MNT_NOBLOCK 0x00020000
#define MNT_RELOAD 0x00040000
#define MNT_FORCE 0x00080000
#define MNT_CMDFLAGS (MNT_UPDATE | MNT_NOBLOCK | MNT_RELOAD | MNT_FORCE)

// Wait arguments of the sync operation.
#define MNT_WAIT 1
#define MNT_NOWAIT 2
#define MNT_DWAIT 4

// ---------------------------------------------------------------------------------------------
// The volume operation table, in the kernel's slot order.
struct vfsops {
  int (*vfs_mount)(mount_t mp, vnode_t devvp, user_addr_t data, vfs_context_t context);
  int (*vfs_start)(mount_t mp, int flags, vfs_context_t context);
  int (*vfs_unmount)(mount_t mp, int mntflags, vfs_context_t context);
  int (*vfs_root)(mount_t mp, vnode_t *vpp, vfs_context_t context);
  int (*vfs_quotactl)(mount_t mp, int cmds, uid_t uid, caddr_t arg, vfs_context_t context);
  int (*vfs_getattr)(mount_t mp, struct vfs_attr *attr, vfs_context_t context);
  int (*vfs_sync)(mount_t mp, int waitfor, vfs_context_t context);
  int (*vfs_vget)(mount_t mp, uint64_t ino, vnode_t *vpp, vfs_context_t context);
  int (*vfs_fhtovp)(mount_t mp, int fhlen, unsigned char *fhp, vnode_t *vpp,
                    vfs_context_t context);
  int (*vfs_vptofh)(vnode_t vp, int *fhlen, unsigned char *fhp, vfs_context_t context);
  int (*vfs_init)(struct vfsconf *conf);
  int (*vfs_sysctl)(int *name, u_int namelen, user_addr_t oldp, size_t *oldlenp,
                    user_addr_t newp, size_t newlen, vfs_context_t context);
  int (*vfs_setattr)(mount_t mp, struct vfs_attr *attr, vfs_context_t context);
  void *vfs_reserved[7];
};

// Registration flags (vfe_flags).
#define VFS_TBLTHREADSAFE 0x0001
#define VFS_TBLFSNODELOCK 0x0002
#define VFS_TBLNOTYPENUM 0x0008   // the kernel assigns the type number
#define VFS_TBLLOCALVOL 0x0010    // a local volume: the kernel copies in the device path itself
#define VFS_TBL64BITREADY 0x0020
#define VFS_TBLNATIVEXATTR 0x0040
#define VFS_TBLDIRLINKS 0x0080
#define VFS_TBLUNMOUNT_PREFLIGHT 0x0100
#define VFS_TBLGENERICMNTARGS 0x0200
#define VFS_TBLREADDIR_EXTENDED 0x0400
#define VFS_TBLNOMACLABEL 0x1000
#define VFS_TBLVNOP_PAGEINV2 0x2000
#define VFS_TBLVNOP_PAGEOUTV2 0x4000
#define VFS_TBLVNOP_NOUPDATEID_RENAME 0x8000

// The registration record.
struct vfs_fsentry {
  struct vfsops *vfe_vfsops;             // the volume operations
  int vfe_vopcnt;                        // number of entries of vfe_opvdescs
  struct vnodeopv_desc **vfe_opvdescs;   // the vnode operation vector descriptors
  int vfe_fstypenum;                     // historic type number (ignored with VFS_TBLNOTYPENUM)
  char vfe_fsname[MFSNAMELEN];           // the type name, NUL-terminated
  uint32_t vfe_flags;                    // VFS_TBL*
  void *vfe_reserv[2];                   // must be NULL
};

// Registers a file system type. Builds each vnode operation vector of vfe_opvdescs (allocated
// here, stored through opv_desc_vector_p; slots the descriptor table does not list get the
// handler paired with vnop_default_desc, or vn_default_error when there is none) and stores the
// type's handle in *handle. Calls vfs_init when the table has one. Errors: EINVAL (no name, a
// name too long, no operations, reserved words set, a descriptor not known to the kernel), EEXIST
// (the name is registered), ENOMEM; on error nothing is registered and no vector is stored.
// Must not be called with a lock held that a mount path takes.
errno_t vfs_fsadd(struct vfs_fsentry *vfe, vfstable_t *handle);
// Unregisters a type: EBUSY (16) while any mount of the type exists (the type stays registered
// and fully usable), EINVAL for an unknown handle; 0 after freeing its vectors (and clearing the
// vector pointers the registration filled).
errno_t vfs_fsremove(vfstable_t handle);

// ---------------------------------------------------------------------------------------------
// The statfs record of a mount: the kernel fills the names and flags; the file system the sizes
// and counts (at mount and when asked for its attributes).
struct vfsstatfs {
  uint32_t f_bsize;      // fundamental block size
  size_t f_iosize;       // optimal transfer size
  uint64_t f_blocks;     // total blocks
  uint64_t f_bfree;      // free blocks
  uint64_t f_bavail;     // blocks available to a non-superuser
  uint64_t f_bused;      // used blocks
  uint64_t f_files;      // total file nodes
  uint64_t f_ffree;      // free file nodes
  fsid_t f_fsid;         // file system id
  uid_t f_owner;         // who mounted it
  uint64_t f_flags;      // a copy of the mount flags
  char f_fstypename[MFSTYPENAMELEN];
  char f_mntonname[MAXPATHLEN];
  char f_mntfromname[MAXPATHLEN];
  uint32_t f_fssubtype;
  void *f_reserved[2];
};

// I/O attributes of a mount (the device's limits and block size).
struct vfsioattr {
  uint32_t io_maxreadcnt;
  uint32_t io_maxwritecnt;
  uint32_t io_segreadcnt;
  uint32_t io_segwritecnt;
  uint32_t io_maxsegreadsize;
  uint32_t io_maxsegwritesize;
  uint32_t io_devblocksize;
  uint32_t io_flags;
  void *io_reserved[2];
};

// ---------------------------------------------------------------------------------------------
// Accessors of the mount record. They never sleep and take no file system lock. The flag
// changes are atomic with respect to each other.

void *vfs_fsprivate(mount_t mp);
void vfs_setfsprivate(mount_t mp, void *mntdata);
// The mount flags (MNT_* without the command bits).
uint64_t vfs_flags(mount_t mp);
// Sets or clears flags; command bits (MNT_CMDFLAGS) are ignored.
void vfs_setflags(mount_t mp, uint64_t flags);
void vfs_clearflags(mount_t mp, uint64_t flags);
int vfs_isrdonly(mount_t mp);
int vfs_isrdwr(mount_t mp);
// During a mount call: an update (MNT_UPDATE), a reload (MNT_RELOAD), an update that makes a
// read-only mount writable. During an unmount call: vfs_isforce.
int vfs_isupdate(mount_t mp);
int vfs_isreload(mount_t mp);
int vfs_iswriteupgrade(mount_t mp);
int vfs_isforce(mount_t mp);
int vfs_issynchronous(mount_t mp);
int vfs_isunmount(mount_t mp);
// The statfs record; the file system may write its size and count fields.
struct vfsstatfs *vfs_statfs(mount_t mp);
// The device block size of the mount (from the device at mount, or as vfs_setioattr set it).
int vfs_devblocksize(mount_t mp);
void vfs_ioattr(mount_t mp, struct vfsioattr *ioattrp);
void vfs_setioattr(mount_t mp, struct vfsioattr *ioattrp);
// Asks the kernel to handle advisory locks of the mount itself.
void vfs_setlocklocal(mount_t mp);
// The kernel's type number of the mount's file system type.
int vfs_typenum(mount_t mp);
// Copies the type name into buf (MFSNAMELEN + 1 bytes).
void vfs_name(mount_t mp, char *buf);
// The device vnode a local volume was mounted from, or NULL.
vnode_t vfs_devvp(mount_t mp);
// The root vnode through the file system's root operation, with an I/O count; 0 or its error.
int VFS_ROOT(mount_t mp, vnode_t *vpp, vfs_context_t ctx);
// The volume attributes through the file system's getattr operation (ENOTSUP without one).
int VFS_GETATTR(mount_t mp, struct vfs_attr *attr, vfs_context_t ctx);
// The vnode of an inode number through the file system's vget operation, with an I/O count
// (ENOTSUP without one).
int VFS_VGET(mount_t mp, uint64_t ino, vnode_t *vpp, vfs_context_t ctx);
// The file system's sync operation (0 without one).
int VFS_SYNC(mount_t mp, int waitfor, vfs_context_t ctx);

// Re-reads the block size of a device vnode from its device (after DKIOCSETBLOCKSIZE).
void set_fsblocksize(vnode_t vp);

// ---------------------------------------------------------------------------------------------
// Flushing and iterating the vnodes of a mount.

#define SKIPSYSTEM 0x0001  // leave vnodes marked system
#define FORCECLOSE 0x0002  // reclaim vnodes in use too
#define WRITECLOSE 0x0004  // only vnodes open for writing
#define SKIPSWAP 0x0008
#define SKIPROOT 0x0010    // leave the root vnode

// Reclaims every vnode of the mount that has no use count (skipvp, system vnodes with SKIPSYSTEM
// and the root with SKIPROOT excepted), repeating while that frees more (a child's reclaim drops
// its parent's use count). Vnodes still in use are reclaimed anyway with FORCECLOSE (after the
// operations running on them end; they become dead vnodes that keep their references) and make
// the result EBUSY (16) without it, the other vnodes still being flushed. Calls the file system's
// VNOP_INACTIVE/VNOP_RECLAIM on this thread with no kernel lock held. May sleep.
int vflush(mount_t mp, vnode_t skipvp, int flags);
// Calls callout(vp, arg) for every vnode of the mount that can take an I/O count (vnodes being
// reclaimed or dead are skipped), holding that I/O count across the call; VNODE_RETURNED(_DONE)
// makes the iterator drop it afterwards, VNODE_CLAIMED(_DONE) leaves that to the callout; the
// _DONE forms stop the iteration. Vnodes created during the iteration may or may not be visited.
// VNODE_ITERATE_ACTIVE visits only vnodes with a use count, VNODE_ITERATE_INACTIVE only those
// without. Returns 0. No kernel lock is held across the callout.
int vnode_iterate(mount_t mp, int flags, int (*callout)(vnode_t, void *), void *arg);

// ---------------------------------------------------------------------------------------------
// The volume attribute record of the getattr and setattr volume operations.

typedef uint32_t attrgroup_t;
typedef struct attribute_set {
  attrgroup_t commonattr;
  attrgroup_t volattr;
  attrgroup_t dirattr;
  attrgroup_t fileattr;
  attrgroup_t forkattr;
} attribute_set_t;

typedef uint32_t vol_capabilities_set_t[4];
#define VOL_CAPABILITIES_FORMAT 0
#define VOL_CAPABILITIES_INTERFACES 1
#define VOL_CAPABILITIES_RESERVED1 2
#define VOL_CAPABILITIES_RESERVED2 3
typedef struct vol_capabilities_attr {
  vol_capabilities_set_t capabilities;
  vol_capabilities_set_t valid;
} vol_capabilities_attr_t;

#define VOL_CAP_FMT_PERSISTENTOBJECTIDS 0x00000001
#define VOL_CAP_FMT_SYMBOLICLINKS 0x00000002
#define VOL_CAP_FMT_HARDLINKS 0x00000004
#define VOL_CAP_FMT_JOURNAL 0x00000008
#define VOL_CAP_FMT_JOURNAL_ACTIVE 0x00000010
#define VOL_CAP_FMT_NO_ROOT_TIMES 0x00000020
#define VOL_CAP_FMT_SPARSE_FILES 0x00000040
#define VOL_CAP_FMT_ZERO_RUNS 0x00000080
#define VOL_CAP_FMT_CASE_SENSITIVE 0x00000100
#define VOL_CAP_FMT_CASE_PRESERVING 0x00000200
#define VOL_CAP_FMT_FAST_STATFS 0x00000400
#define VOL_CAP_FMT_2TB_FILESIZE 0x00000800
#define VOL_CAP_FMT_OPENDENYMODES 0x00001000
#define VOL_CAP_FMT_HIDDEN_FILES 0x00002000
#define VOL_CAP_FMT_PATH_FROM_ID 0x00004000

#define VOL_CAP_INT_SEARCHFS 0x00000001
#define VOL_CAP_INT_ATTRLIST 0x00000002
#define VOL_CAP_INT_NFSEXPORT 0x00000004
#define VOL_CAP_INT_READDIRATTR 0x00000008
#define VOL_CAP_INT_EXCHANGEDATA 0x00000010
#define VOL_CAP_INT_COPYFILE 0x00000020
#define VOL_CAP_INT_ALLOCATE 0x00000040
#define VOL_CAP_INT_VOL_RENAME 0x00000080
#define VOL_CAP_INT_ADVLOCK 0x00000100
#define VOL_CAP_INT_FLOCK 0x00000200
#define VOL_CAP_INT_EXTENDED_SECURITY 0x00000400
#define VOL_CAP_INT_USERACCESS 0x00000800
#define VOL_CAP_INT_MANLOCK 0x00001000
#define VOL_CAP_INT_NAMEDSTREAMS 0x00002000
#define VOL_CAP_INT_EXTENDED_ATTR 0x00004000

typedef struct vol_attributes_attr {
  attribute_set_t validattr;
  attribute_set_t nativeattr;
} vol_attributes_attr_t;

struct vfs_attr {
  uint64_t f_supported;
  uint64_t f_active;
  uint64_t f_objcount;
  uint64_t f_filecount;
  uint64_t f_dircount;
  uint64_t f_maxobjcount;
  uint32_t f_bsize;
  size_t f_iosize;
  uint64_t f_blocks;
  uint64_t f_bfree;
  uint64_t f_bavail;
  uint64_t f_bused;
  uint64_t f_files;
  uint64_t f_ffree;
  fsid_t f_fsid;
  uid_t f_owner;
  vol_capabilities_attr_t f_capabilities;
  vol_attributes_attr_t f_attributes;
  struct timespec f_create_time;
  struct timespec f_modify_time;
  struct timespec f_access_time;
  struct timespec f_backup_time;
  uint32_t f_fssubtype;
  char *f_vol_name;      // a buffer of MAXPATHLEN bytes the kernel provides
  uint16_t f_signature;
  uint16_t f_carbon_fsid;
  unsigned char f_uuid[16];
};

#define VFSATTR_f_objcount (1LL << 0)
#define VFSATTR_f_filecount (1LL << 1)
#define VFSATTR_f_dircount (1LL << 2)
#define VFSATTR_f_maxobjcount (1LL << 3)
#define VFSATTR_f_bsize (1LL << 4)
#define VFSATTR_f_iosize (1LL << 5)
#define VFSATTR_f_blocks (1LL << 6)
#define VFSATTR_f_bfree (1LL << 7)
#define VFSATTR_f_bavail (1LL << 8)
#define VFSATTR_f_bused (1LL << 9)
#define VFSATTR_f_files (1LL << 10)
#define VFSATTR_f_ffree (1LL << 11)
#define VFSATTR_f_fsid (1LL << 12)
#define VFSATTR_f_owner (1LL << 13)
#define VFSATTR_f_capabilities (1LL << 14)
#define VFSATTR_f_attributes (1LL << 15)
#define VFSATTR_f_create_time (1LL << 16)
#define VFSATTR_f_modify_time (1LL << 17)
#define VFSATTR_f_access_time (1LL << 18)
#define VFSATTR_f_backup_time (1LL << 19)
#define VFSATTR_f_fssubtype (1LL << 20)
#define VFSATTR_f_vol_name (1LL << 21)
#define VFSATTR_f_signature (1LL << 22)
#define VFSATTR_f_carbon_fsid (1LL << 23)
#define VFSATTR_f_uuid (1LL << 24)

#define VFSATTR_INIT(s) ((s)->f_supported = (s)->f_active = 0LL)
#define VFSATTR_SET_SUPPORTED(s, a) ((s)->f_supported |= VFSATTR_##a)
#define VFSATTR_IS_SUPPORTED(s, a) ((s)->f_supported & VFSATTR_##a)
#define VFSATTR_CLEAR_ACTIVE(s, a) ((s)->f_active &= ~VFSATTR_##a)
#define VFSATTR_IS_ACTIVE(s, a) ((s)->f_active & VFSATTR_##a)
#define VFSATTR_ALL_SUPPORTED(s) (((s)->f_active & (s)->f_supported) == (s)->f_active)
#define VFSATTR_WANTED(s, a) ((s)->f_active |= VFSATTR_##a)
#define VFSATTR_RETURN(s, a, x) do { (s)->a = (x); VFSATTR_SET_SUPPORTED(s, a); } while (0)

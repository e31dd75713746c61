// The vnode operations: one descriptor per operation (vnop_*_desc), the argument record each
// handler receives (struct vnop_*_args), the tables from which vfs_fsadd builds a file system's
// operation vector, the kernel's default handlers, and the VNOP_* calls that dispatch through a
// vnode's vector.
//
// A file system lists {descriptor, handler} pairs in a vnodeopv_entry_desc array ending in a pair
// of NULLs, and hands a vnodeopv_desc naming that array and the address of its vector pointer to
// vfs_fsadd, which allocates the vector, fills every listed slot, and points every other slot at
// the handler of vnop_default_desc (vn_default_error when even that is missing).
//
// Handlers are stored as VOPFUNC but must have the exact type int (*)(struct vnop_X_args *) of the
// operation they serve (the dispatch calls them through that type). The handler paired with
// vnop_default_desc serves any operation and is called as int (*)(void *): it must have that
// type (vn_default_error has).
//
// Every VNOP_* call: the caller holds an I/O count on each vnode argument (or, for
// VNOP_INACTIVE/VNOP_RECLAIM, the kernel itself does); the call takes no kernel lock around the
// handler; the result is the handler's (0 or a BSD error). A call on a dead vnode fails with EBADF
// without reaching a file system (except VNOP_RECLAIM/VNOP_INACTIVE, which the kernel alone makes).
#pragma once

#include "kpi/types.h"
#include "kpi/vnode.h"
#include <sys/time.h>

typedef uint32_t upl_offset_t;
typedef uint32_t upl_size_t;

struct flock;
// The attribute list of getattrlist(2) and readdirattr: which attributes of each group to return.
#define ATTR_BIT_MAP_COUNT 5
struct attrlist {
  uint16_t bitmapcount; // ATTR_BIT_MAP_COUNT
  uint16_t reserved;    // 0
  uint32_t commonattr;
  uint32_t volattr;
  uint32_t dirattr;
  uint32_t fileattr;
  uint32_t forkattr;
};
struct searchstate;

struct vnodeop_desc {
  int vdesc_offset;        // the slot of the operation in every vector
  const char *vdesc_name;  // "vnop_lookup", ...
  int vdesc_flags;
};

struct vnodeopv_entry_desc {
  struct vnodeop_desc *opve_op;
  VOPFUNC opve_impl;
};

struct vnodeopv_desc {
  int (***opv_desc_vector_p)(void *);       // where vfs_fsadd stores the built vector
  struct vnodeopv_entry_desc *opv_desc_ops; // the pairs, ending in {NULL, NULL}
};

// The descriptors, in slot order. VNOP_NUMOPS is the length of every vector.
#define VNOP_DESCRIPTORS(X)                                                                    \
  X(default) X(lookup) X(create) X(whiteout) X(mknod) X(open) X(close) X(access) X(getattr)     \
  X(setattr) X(read) X(write) X(ioctl) X(select) X(exchange) X(revoke) X(mmap) X(mnomap)        \
  X(fsync) X(remove) X(link) X(rename) X(mkdir) X(rmdir) X(symlink) X(readdir) X(readdirattr)   \
  X(readlink) X(inactive) X(reclaim) X(pathconf) X(advlock) X(allocate) X(pagein) X(pageout)    \
  X(searchfs) X(copyfile) X(getxattr) X(setxattr) X(removexattr) X(listxattr) X(blktooff)        \
  X(offtoblk) X(blockmap) X(strategy) X(bwrite) X(getnamedstream) X(makenamedstream)            \
  X(removenamedstream)

enum vnop_slot {
#define KPI_VNOP_SLOT(name) VNOP_SLOT_##name,
  VNOP_DESCRIPTORS(KPI_VNOP_SLOT)
#undef KPI_VNOP_SLOT
  VNOP_NUMOPS
};

#define KPI_VNOP_DESC_DECL(name) extern struct vnodeop_desc vnop_##name##_desc;
VNOP_DESCRIPTORS(KPI_VNOP_DESC_DECL)
#undef KPI_VNOP_DESC_DECL

// All descriptors in slot order (VNOP_NUMOPS of them).
extern struct vnodeop_desc *vfs_op_descs[];

// ---------------------------------------------------------------------------------------------
// Argument records. a_desc is the operation's descriptor; a_context the caller's context.

struct vnop_generic_args { struct vnodeop_desc *a_desc; };

struct vnop_lookup_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_dvp;
  vnode_t *a_vpp;
  struct componentname *a_cnp;
  vfs_context_t a_context;
};

struct vnop_create_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_dvp;
  vnode_t *a_vpp;
  struct componentname *a_cnp;
  struct vnode_attr *a_vap;
  vfs_context_t a_context;
};

struct vnop_whiteout_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_dvp;
  struct componentname *a_cnp;
  int a_flags;
  vfs_context_t a_context;
};

struct vnop_mknod_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_dvp;
  vnode_t *a_vpp;
  struct componentname *a_cnp;
  struct vnode_attr *a_vap;
  vfs_context_t a_context;
};

struct vnop_open_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  int a_mode;
  vfs_context_t a_context;
};

struct vnop_close_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  int a_fflag;
  vfs_context_t a_context;
};

struct vnop_access_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  int a_action;
  vfs_context_t a_context;
};

struct vnop_getattr_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  struct vnode_attr *a_vap;
  vfs_context_t a_context;
};

struct vnop_setattr_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  struct vnode_attr *a_vap;
  vfs_context_t a_context;
};

struct vnop_read_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  struct uio *a_uio;
  int a_ioflag;
  vfs_context_t a_context;
};

struct vnop_write_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  struct uio *a_uio;
  int a_ioflag;
  vfs_context_t a_context;
};

struct vnop_ioctl_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  u_long a_command;
  caddr_t a_data;
  int a_fflag;
  vfs_context_t a_context;
};

struct vnop_select_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  int a_which;
  int a_fflags;
  void *a_wql;
  vfs_context_t a_context;
};

struct vnop_exchange_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_fvp;
  vnode_t a_tvp;
  int a_options;
  vfs_context_t a_context;
};

struct vnop_revoke_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  int a_flags;
  vfs_context_t a_context;
};

struct vnop_mmap_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  int a_fflags;
  vfs_context_t a_context;
};

struct vnop_mnomap_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  vfs_context_t a_context;
};

struct vnop_fsync_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  int a_waitfor; // MNT_WAIT or MNT_NOWAIT
  vfs_context_t a_context;
};

struct vnop_remove_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_dvp;
  vnode_t a_vp;
  struct componentname *a_cnp;
  int a_flags;
  vfs_context_t a_context;
};

struct vnop_link_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  vnode_t a_tdvp;
  struct componentname *a_cnp;
  vfs_context_t a_context;
};

struct vnop_rename_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_fdvp;
  vnode_t a_fvp;
  struct componentname *a_fcnp;
  vnode_t a_tdvp;
  vnode_t a_tvp;
  struct componentname *a_tcnp;
  vfs_context_t a_context;
};

struct vnop_mkdir_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_dvp;
  vnode_t *a_vpp;
  struct componentname *a_cnp;
  struct vnode_attr *a_vap;
  vfs_context_t a_context;
};

struct vnop_rmdir_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_dvp;
  vnode_t a_vp;
  struct componentname *a_cnp;
  vfs_context_t a_context;
};

struct vnop_symlink_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_dvp;
  vnode_t *a_vpp;
  struct componentname *a_cnp;
  struct vnode_attr *a_vap;
  char *a_target;
  vfs_context_t a_context;
};

struct vnop_readdir_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  struct uio *a_uio;
  int a_flags;
  int *a_eofflag;
  int *a_numdirent;
  vfs_context_t a_context;
};

struct vnop_readdirattr_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  struct attrlist *a_alist;
  struct uio *a_uio;
  uint32_t a_maxcount;
  uint32_t a_options;
  uint32_t *a_newstate;
  int *a_eofflag;
  uint32_t *a_actualcount;
  vfs_context_t a_context;
};

struct vnop_readlink_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  struct uio *a_uio;
  vfs_context_t a_context;
};

struct vnop_inactive_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  vfs_context_t a_context;
};

struct vnop_reclaim_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  vfs_context_t a_context;
};

struct vnop_pathconf_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  int a_name;
  int32_t *a_retval;
  vfs_context_t a_context;
};

struct vnop_advlock_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  caddr_t a_id;
  int a_op;
  struct flock *a_fl;
  int a_flags;
  vfs_context_t a_context;
  struct timespec *a_timeout;
};

struct vnop_allocate_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  off_t a_length;
  uint32_t a_flags;
  off_t *a_bytesallocated;
  off_t a_offset;
  vfs_context_t a_context;
};

struct vnop_pagein_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  upl_t a_pl;
  upl_offset_t a_pl_offset;
  off_t a_f_offset;
  size_t a_size;
  int a_flags;
  vfs_context_t a_context;
};

struct vnop_pageout_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  upl_t a_pl;
  upl_offset_t a_pl_offset;
  off_t a_f_offset;
  size_t a_size;
  int a_flags;
  vfs_context_t a_context;
};

struct vnop_searchfs_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  void *a_searchparams1;
  void *a_searchparams2;
  struct attrlist *a_searchattrs;
  uint32_t a_maxmatches;
  struct timeval *a_timelimit;
  struct attrlist *a_returnattrs;
  uint32_t *a_nummatches;
  uint32_t a_scriptcode;
  uint32_t a_options;
  struct uio *a_uio;
  struct searchstate *a_searchstate;
  vfs_context_t a_context;
};

struct vnop_copyfile_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_fvp;
  vnode_t a_tdvp;
  vnode_t a_tvp;
  struct componentname *a_tcnp;
  int a_mode;
  int a_flags;
  vfs_context_t a_context;
};

struct vnop_getxattr_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  const char *a_name;
  uio_t a_uio;
  size_t *a_size;
  int a_options;
  vfs_context_t a_context;
};

struct vnop_setxattr_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  const char *a_name;
  uio_t a_uio;
  int a_options;
  vfs_context_t a_context;
};

struct vnop_removexattr_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  const char *a_name;
  int a_options;
  vfs_context_t a_context;
};

struct vnop_listxattr_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  uio_t a_uio;
  size_t *a_size;
  int a_options;
  vfs_context_t a_context;
};

struct vnop_blktooff_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  daddr64_t a_lblkno;
  off_t *a_offset;
};

struct vnop_offtoblk_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  off_t a_offset;
  daddr64_t *a_lblkno;
};

struct vnop_blockmap_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  off_t a_foffset;
  size_t a_size;
  daddr64_t *a_bpn;   // device block (in the device's block size), -1 for a hole
  size_t *a_run;      // bytes contiguous from a_foffset, may be NULL
  void *a_poff;       // offset into the physical block, may be NULL
  int a_flags;        // VNODE_READ, VNODE_WRITE
  vfs_context_t a_context;
};

struct vnop_strategy_args {
  struct vnodeop_desc *a_desc;
  struct buf *a_bp;
};

struct vnop_bwrite_args {
  struct vnodeop_desc *a_desc;
  buf_t a_bp;
};

struct vnop_getnamedstream_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  vnode_t *a_svpp;
  const char *a_name;
  enum nsoperation a_operation;
  int a_flags;
  vfs_context_t a_context;
};

struct vnop_makenamedstream_args {
  struct vnodeop_desc *a_desc;
  vnode_t *a_svpp;
  vnode_t a_vp;
  const char *a_name;
  int a_flags;
  vfs_context_t a_context;
};

struct vnop_removenamedstream_args {
  struct vnodeop_desc *a_desc;
  vnode_t a_vp;
  vnode_t a_svp;
  const char *a_name;
  int a_flags;
  vfs_context_t a_context;
};

// ---------------------------------------------------------------------------------------------
// The kernel's default handlers.

// Any operation a file system does not serve: ENOTSUP (45).
int vn_default_error(void *ap);
// Revoke: nothing to do, 0.
int nop_revoke(struct vnop_revoke_args *ap);
// Advisory locks: ENOTSUP (the kernel handles them itself on mounts that ask vfs_setlocklocal).
int err_advlock(struct vnop_advlock_args *ap);
// Copyfile: ENOTSUP.
int err_copyfile(struct vnop_copyfile_args *ap);
// Readdirattr: reports no entries and not at the end (*a_actualcount = 0, *a_eofflag = 0); 0.
int nop_readdirattr(struct vnop_readdirattr_args *ap);
// Allocate: allocates nothing (*a_bytesallocated = 0 when given); 0.
int nop_allocate(struct vnop_allocate_args *ap);
// Searchfs: ENOTSUP.
int err_searchfs(struct vnop_searchfs_args *ap);
// The default bwrite: writes the buffer through the buffer cache (buf_bwrite). Provided by the
// buffer cache (platform/vfs/buf*).
int vn_bwrite(struct vnop_bwrite_args *ap);

// ---------------------------------------------------------------------------------------------
// Dispatch.

errno_t VNOP_LOOKUP(vnode_t dvp, vnode_t *vpp, struct componentname *cnp, vfs_context_t ctx);
errno_t VNOP_CREATE(vnode_t dvp, vnode_t *vpp, struct componentname *cnp, struct vnode_attr *vap,
                    vfs_context_t ctx);
errno_t VNOP_WHITEOUT(vnode_t dvp, struct componentname *cnp, int flags, vfs_context_t ctx);
errno_t VNOP_MKNOD(vnode_t dvp, vnode_t *vpp, struct componentname *cnp, struct vnode_attr *vap,
                   vfs_context_t ctx);
errno_t VNOP_OPEN(vnode_t vp, int mode, vfs_context_t ctx);
errno_t VNOP_CLOSE(vnode_t vp, int fflag, vfs_context_t ctx);
errno_t VNOP_ACCESS(vnode_t vp, int action, vfs_context_t ctx);
errno_t VNOP_GETATTR(vnode_t vp, struct vnode_attr *vap, vfs_context_t ctx);
errno_t VNOP_SETATTR(vnode_t vp, struct vnode_attr *vap, vfs_context_t ctx);
errno_t VNOP_READ(vnode_t vp, struct uio *uio, int ioflag, vfs_context_t ctx);
errno_t VNOP_WRITE(vnode_t vp, struct uio *uio, int ioflag, vfs_context_t ctx);
errno_t VNOP_IOCTL(vnode_t vp, u_long command, caddr_t data, int fflag, vfs_context_t ctx);
errno_t VNOP_SELECT(vnode_t vp, int which, int fflags, void *wql, vfs_context_t ctx);
errno_t VNOP_EXCHANGE(vnode_t fvp, vnode_t tvp, int options, vfs_context_t ctx);
errno_t VNOP_REVOKE(vnode_t vp, int flags, vfs_context_t ctx);
errno_t VNOP_MMAP(vnode_t vp, int fflags, vfs_context_t ctx);
errno_t VNOP_MNOMAP(vnode_t vp, vfs_context_t ctx);
errno_t VNOP_FSYNC(vnode_t vp, int waitfor, vfs_context_t ctx);
errno_t VNOP_REMOVE(vnode_t dvp, vnode_t vp, struct componentname *cnp, int flags,
                    vfs_context_t ctx);
errno_t VNOP_LINK(vnode_t vp, vnode_t tdvp, struct componentname *cnp, vfs_context_t ctx);
errno_t VNOP_RENAME(vnode_t fdvp, vnode_t fvp, struct componentname *fcnp, vnode_t tdvp,
                    vnode_t tvp, struct componentname *tcnp, vfs_context_t ctx);
errno_t VNOP_MKDIR(vnode_t dvp, vnode_t *vpp, struct componentname *cnp, struct vnode_attr *vap,
                   vfs_context_t ctx);
errno_t VNOP_RMDIR(vnode_t dvp, vnode_t vp, struct componentname *cnp, vfs_context_t ctx);
errno_t VNOP_SYMLINK(vnode_t dvp, vnode_t *vpp, struct componentname *cnp,
                     struct vnode_attr *vap, char *target, vfs_context_t ctx);
errno_t VNOP_READDIR(vnode_t vp, struct uio *uio, int flags, int *eofflag, int *numdirent,
                     vfs_context_t ctx);
errno_t VNOP_READDIRATTR(vnode_t vp, struct attrlist *alist, struct uio *uio, uint32_t maxcount,
                         uint32_t options, uint32_t *newstate, int *eofflag,
                         uint32_t *actualcount, vfs_context_t ctx);
errno_t VNOP_READLINK(vnode_t vp, struct uio *uio, vfs_context_t ctx);
errno_t VNOP_INACTIVE(vnode_t vp, vfs_context_t ctx);
errno_t VNOP_RECLAIM(vnode_t vp, vfs_context_t ctx);
errno_t VNOP_PATHCONF(vnode_t vp, int name, int32_t *retval, vfs_context_t ctx);
errno_t VNOP_ADVLOCK(vnode_t vp, caddr_t id, int op, struct flock *fl, int flags,
                     vfs_context_t ctx, struct timespec *timeout);
errno_t VNOP_ALLOCATE(vnode_t vp, off_t length, uint32_t flags, off_t *bytesallocated,
                      off_t offset, vfs_context_t ctx);
errno_t VNOP_PAGEIN(vnode_t vp, upl_t pl, upl_offset_t pl_offset, off_t f_offset, size_t size,
                    int flags, vfs_context_t ctx);
errno_t VNOP_PAGEOUT(vnode_t vp, upl_t pl, upl_offset_t pl_offset, off_t f_offset, size_t size,
                     int flags, vfs_context_t ctx);
errno_t VNOP_SEARCHFS(vnode_t vp, void *searchparams1, void *searchparams2,
                      struct attrlist *searchattrs, uint32_t maxmatches,
                      struct timeval *timelimit, struct attrlist *returnattrs,
                      uint32_t *nummatches, uint32_t scriptcode, uint32_t options,
                      struct uio *uio, struct searchstate *searchstate, vfs_context_t ctx);
errno_t VNOP_COPYFILE(vnode_t fvp, vnode_t tdvp, vnode_t tvp, struct componentname *tcnp,
                      int mode, int flags, vfs_context_t ctx);
errno_t VNOP_GETXATTR(vnode_t vp, const char *name, uio_t uio, size_t *size, int options,
                      vfs_context_t ctx);
errno_t VNOP_SETXATTR(vnode_t vp, const char *name, uio_t uio, int options, vfs_context_t ctx);
errno_t VNOP_REMOVEXATTR(vnode_t vp, const char *name, int options, vfs_context_t ctx);
errno_t VNOP_LISTXATTR(vnode_t vp, uio_t uio, size_t *size, int options, vfs_context_t ctx);
errno_t VNOP_BLKTOOFF(vnode_t vp, daddr64_t lblkno, off_t *offset);
errno_t VNOP_OFFTOBLK(vnode_t vp, off_t offset, daddr64_t *lblkno);
errno_t VNOP_BLOCKMAP(vnode_t vp, off_t foffset, size_t size, daddr64_t *bpn, size_t *run,
                      void *poff, int flags, vfs_context_t ctx);
// Dispatches through the vector of the buffer's vnode (buf_vnode).
errno_t VNOP_STRATEGY(struct buf *bp);
errno_t VNOP_BWRITE(buf_t bp);
errno_t VNOP_GETNAMEDSTREAM(vnode_t vp, vnode_t *svpp, const char *name,
                            enum nsoperation operation, int flags, vfs_context_t ctx);
errno_t VNOP_MAKENAMEDSTREAM(vnode_t vp, vnode_t *svpp, const char *name, int flags,
                             vfs_context_t ctx);
errno_t VNOP_REMOVENAMEDSTREAM(vnode_t vp, vnode_t svp, const char *name, int flags,
                               vfs_context_t ctx);

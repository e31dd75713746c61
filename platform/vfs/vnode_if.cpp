// Vnode operation dispatch: the operation descriptors, the kernel's default handlers, the
// builder of operation vectors from a file system's descriptor tables, the vector of dead
// vnodes, and the VNOP_* calls. Each call builds its argument record and calls the handler in
// the vnode's vector through the handler's own type (handlers are stored type-erased).
#include "vfs/vfs_internal.h"

// Each operation in the list becomes one global descriptor. For lookup it is vnop_lookup_desc =
// {VNOP_SLOT_lookup, "vnop_lookup", 0}, and its slot number is the index build_vector uses to
// place a handler.
#define KPI_VNOP_DESC_DEF(name) \
  struct vnodeop_desc vnop_##name##_desc = {VNOP_SLOT_##name, "vnop_" #name, 0};
// The list is expanded here and again for vfs_op_descs, so an operation added to it gains a
// descriptor and a table entry together. Its position in the list must equal its slot number, or
// build_vector rejects tables that name it.
VNOP_DESCRIPTORS(KPI_VNOP_DESC_DEF)
#undef KPI_VNOP_DESC_DEF

struct vnodeop_desc *vfs_op_descs[] = {
#define KPI_VNOP_DESC_REF(name) &vnop_##name##_desc,
    VNOP_DESCRIPTORS(KPI_VNOP_DESC_REF)
#undef KPI_VNOP_DESC_REF
};
// Catches a list and a slot count that have drifted apart, but not two operations in the wrong
// order; that shows up only when build_vector compares descriptor addresses.
static_assert(sizeof(vfs_op_descs) / sizeof(vfs_op_descs[0]) == VNOP_NUMOPS);

// ---------------------------------------------------------------------------------------------
// Default handlers.

int vn_default_error(void *) { return ENOTSUP; }
// Takes its operation's own record type rather than void *, so vop_call reaches it through the
// cast. It is not installed by itself: a slot missing from a file system's table gets the vector's
// default entry, not this.
int nop_revoke(struct vnop_revoke_args *) { return 0; }
int err_advlock(struct vnop_advlock_args *) { return ENOTSUP; }
int err_copyfile(struct vnop_copyfile_args *) { return ENOTSUP; }
// Both outputs are optional and are set before success is returned, so a caller that passed them
// does not read stale values.
int nop_readdirattr(struct vnop_readdirattr_args *ap) {
  if (ap->a_actualcount) *ap->a_actualcount = 0;
  if (ap->a_eofflag) *ap->a_eofflag = 0;
  return 0;
}
// Success here comes with zero bytes allocated, so a caller must look at the count and not only at
// the return code.
int nop_allocate(struct vnop_allocate_args *ap) {
  if (ap->a_bytesallocated) *ap->a_bytesallocated = 0;
  return 0;
}
int err_searchfs(struct vnop_searchfs_args *) { return ENOTSUP; }

namespace {

// Dead vnodes: every operation fails with EBADF, except close, inactive and reclaim, which
// succeed (a descriptor of a forcibly unmounted file can still be closed).
int dead_ebadf(void *) { return EBADF; }
// Success matters most for reclaim, whose failure makes reclaim_internal panic.
int dead_nullop(void *) { return 0; }

// One static array shared by all dead vnodes: reclaim_internal points v_op here once the file
// system's reclaim has run. It does not come from build_vector, so it must not be given to
// delete[].
VOPFUNC g_dead_vector[VNOP_NUMOPS];

// The constructor runs during static initialization. Until then the slots are null, so no
// operation may be dispatched through this vector earlier.
struct dead_vector_init {
  dead_vector_init() {
    // The loop has to come first, as the three assignments after it override single slots. It also
    // sets the default slot, which is why vop_call recognizes dead_ebadf as a default entry but
    // needs its own test for dead_nullop.
    for (auto &slot : g_dead_vector) slot = dead_ebadf;
    g_dead_vector[VNOP_SLOT_close] = dead_nullop;
    g_dead_vector[VNOP_SLOT_inactive] = dead_nullop;
    g_dead_vector[VNOP_SLOT_reclaim] = dead_nullop;
  }
} g_dead_vector_init;

// Calls the handler of slot in vp's vector with its argument record. The generic handlers (the
// vector's default entry, which serves any operation, and the kernel's own) take void *; every
// other handler is called through the type of its operation.
template <class A> int vop_call(vnode_t vp, int slot, A *a) {
  // The vector pointer is read once, so the handler and the default entry it is compared with come
  // from the same vector even though reclaim_internal replaces v_op. No vnode lock is taken here;
  // the caller's reference has to keep the vnode from being reclaimed during the call.
  VOPFUNC *vec = vp->v_op;
  // There is no null check because build_vector and dead_vector_init both leave every slot filled.
  VOPFUNC f = vec[slot];
  // Calling a function through a pointer of another type is undefined in C++, so handlers that
  // really take void * must be told apart by address. If a table has no mknod entry, that slot
  // holds the same pointer as the default slot, the first test matches, and the record is passed
  // as void *.
  if (f == vec[VNOP_SLOT_default] || f == vn_default_error || f == dead_ebadf ||
      f == dead_nullop)
    return f(a);
  // Restores the type the handler had before it was stored. This is valid only if the function in
  // this slot was declared as int (A *), for example int (struct vnop_read_args *) in the read
  // slot; the compiler cannot check that.
  return reinterpret_cast<int (*)(A *)>(f)(a);
}

} // namespace

namespace sk::vfs {

// Callers get the shared array itself, not a copy, so a write through this pointer would change
// the behaviour of every dead vnode.
VOPFUNC *dead_vector() { return g_dead_vector; }

// Works in three passes: clear all slots, lay the table's handlers over them, then fill the gaps
// with the default. On success the caller owns the new array; on failure *vectorp is left
// untouched.
int build_vector(const struct vnodeopv_entry_desc *entries, VOPFUNC **vectorp) {
  VOPFUNC *vec = new (std::nothrow) VOPFUNC[VNOP_NUMOPS];
  if (!vec) return ENOMEM;
  // new[] leaves the pointers uninitialized, and null is the mark by which the last pass finds
  // slots the table did not set.
  for (int i = 0; i < VNOP_NUMOPS; i++) vec[i] = nullptr;
  // A null opve_op ends the table. A null table counts as empty and gives a vector in which every
  // slot is vn_default_error.
  for (const struct vnodeopv_entry_desc *e = entries; e && e->opve_op; e++) {
    int off = e->opve_op->vdesc_offset;
    // The range tests must precede the index into vfs_op_descs. The last test demands the very
    // descriptor object registered for that slot, so a copy with a valid offset is refused too.
    if (off < 0 || off >= VNOP_NUMOPS || vfs_op_descs[off] != e->opve_op) {
      delete[] vec;
      return EINVAL;
    }
    // When an operation is listed twice the later handler wins; an entry with a null handler
    // changes nothing.
    if (e->opve_impl) vec[off] = e->opve_impl;
  }
  // Chosen only after the whole table is read, so the default entry may stand anywhere in it. With
  // a table of default = D and lookup = L, lookup keeps L and all other slots become D; without a
  // default entry, they and the default slot itself become vn_default_error.
  VOPFUNC dflt = vec[VNOP_SLOT_default] ? vec[VNOP_SLOT_default] : vn_default_error;
  for (int i = 0; i < VNOP_NUMOPS; i++)
    if (!vec[i]) vec[i] = dflt;
  *vectorp = vec;
  return 0;
}

} // namespace sk::vfs

// ---------------------------------------------------------------------------------------------
// Dispatch.

errno_t VNOP_LOOKUP(vnode_t dvp, vnode_t *vpp, struct componentname *cnp, vfs_context_t ctx) {
  // The initializers are positional, so their order must follow the record's declaration,
  // descriptor first. The record lives on this stack frame, so a handler must not keep its address
  // after returning; the same holds for the calls below.
  struct vnop_lookup_args a = {&vnop_lookup_desc, dvp, vpp, cnp, ctx};
  // The directory's vector is used because the vnode being looked for is the result and is not
  // known yet.
  return vop_call(dvp, VNOP_SLOT_lookup, &a);
}

errno_t VNOP_CREATE(vnode_t dvp, vnode_t *vpp, struct componentname *cnp, struct vnode_attr *vap,
                    vfs_context_t ctx) {
  struct vnop_create_args a = {&vnop_create_desc, dvp, vpp, cnp, vap, ctx};
  return vop_call(dvp, VNOP_SLOT_create, &a);
}

errno_t VNOP_WHITEOUT(vnode_t dvp, struct componentname *cnp, int flags, vfs_context_t ctx) {
  struct vnop_whiteout_args a = {&vnop_whiteout_desc, dvp, cnp, flags, ctx};
  return vop_call(dvp, VNOP_SLOT_whiteout, &a);
}

errno_t VNOP_MKNOD(vnode_t dvp, vnode_t *vpp, struct componentname *cnp, struct vnode_attr *vap,
                   vfs_context_t ctx) {
  struct vnop_mknod_args a = {&vnop_mknod_desc, dvp, vpp, cnp, vap, ctx};
  return vop_call(dvp, VNOP_SLOT_mknod, &a);
}

errno_t VNOP_OPEN(vnode_t vp, int mode, vfs_context_t ctx) {
  struct vnop_open_args a = {&vnop_open_desc, vp, mode, ctx};
  return vop_call(vp, VNOP_SLOT_open, &a);
}

errno_t VNOP_CLOSE(vnode_t vp, int fflag, vfs_context_t ctx) {
  struct vnop_close_args a = {&vnop_close_desc, vp, fflag, ctx};
  // On a dead vnode this returns 0 where VNOP_READ, for example, returns EBADF.
  return vop_call(vp, VNOP_SLOT_close, &a);
}

errno_t VNOP_ACCESS(vnode_t vp, int action, vfs_context_t ctx) {
  struct vnop_access_args a = {&vnop_access_desc, vp, action, ctx};
  return vop_call(vp, VNOP_SLOT_access, &a);
}

errno_t VNOP_GETATTR(vnode_t vp, struct vnode_attr *vap, vfs_context_t ctx) {
  struct vnop_getattr_args a = {&vnop_getattr_desc, vp, vap, ctx};
  return vop_call(vp, VNOP_SLOT_getattr, &a);
}

errno_t VNOP_SETATTR(vnode_t vp, struct vnode_attr *vap, vfs_context_t ctx) {
  struct vnop_setattr_args a = {&vnop_setattr_desc, vp, vap, ctx};
  return vop_call(vp, VNOP_SLOT_setattr, &a);
}

errno_t VNOP_READ(vnode_t vp, struct uio *uio, int ioflag, vfs_context_t ctx) {
  struct vnop_read_args a = {&vnop_read_desc, vp, uio, ioflag, ctx};
  return vop_call(vp, VNOP_SLOT_read, &a);
}

errno_t VNOP_WRITE(vnode_t vp, struct uio *uio, int ioflag, vfs_context_t ctx) {
  struct vnop_write_args a = {&vnop_write_desc, vp, uio, ioflag, ctx};
  return vop_call(vp, VNOP_SLOT_write, &a);
}

errno_t VNOP_IOCTL(vnode_t vp, u_long command, caddr_t data, int fflag, vfs_context_t ctx) {
  struct vnop_ioctl_args a = {&vnop_ioctl_desc, vp, command, data, fflag, ctx};
  return vop_call(vp, VNOP_SLOT_ioctl, &a);
}

errno_t VNOP_SELECT(vnode_t vp, int which, int fflags, void *wql, vfs_context_t ctx) {
  struct vnop_select_args a = {&vnop_select_desc, vp, which, fflags, wql, ctx};
  return vop_call(vp, VNOP_SLOT_select, &a);
}

errno_t VNOP_EXCHANGE(vnode_t fvp, vnode_t tvp, int options, vfs_context_t ctx) {
  struct vnop_exchange_args a = {&vnop_exchange_desc, fvp, tvp, options, ctx};
  // Only the first vnode selects the handler; tvp is merely passed along, so the handler must be
  // able to deal with both.
  return vop_call(fvp, VNOP_SLOT_exchange, &a);
}

errno_t VNOP_REVOKE(vnode_t vp, int flags, vfs_context_t ctx) {
  struct vnop_revoke_args a = {&vnop_revoke_desc, vp, flags, ctx};
  // A file system gets nop_revoke only by naming it in its table; with neither that nor a default
  // entry, this returns ENOTSUP.
  return vop_call(vp, VNOP_SLOT_revoke, &a);
}

errno_t VNOP_MMAP(vnode_t vp, int fflags, vfs_context_t ctx) {
  struct vnop_mmap_args a = {&vnop_mmap_desc, vp, fflags, ctx};
  return vop_call(vp, VNOP_SLOT_mmap, &a);
}

errno_t VNOP_MNOMAP(vnode_t vp, vfs_context_t ctx) {
  struct vnop_mnomap_args a = {&vnop_mnomap_desc, vp, ctx};
  return vop_call(vp, VNOP_SLOT_mnomap, &a);
}

errno_t VNOP_FSYNC(vnode_t vp, int waitfor, vfs_context_t ctx) {
  struct vnop_fsync_args a = {&vnop_fsync_desc, vp, waitfor, ctx};
  return vop_call(vp, VNOP_SLOT_fsync, &a);
}

errno_t VNOP_REMOVE(vnode_t dvp, vnode_t vp, struct componentname *cnp, int flags,
                    vfs_context_t ctx) {
  struct vnop_remove_args a = {&vnop_remove_desc, dvp, vp, cnp, flags, ctx};
  // Dispatched on the directory, not on the vnode being removed.
  return vop_call(dvp, VNOP_SLOT_remove, &a);
}

errno_t VNOP_LINK(vnode_t vp, vnode_t tdvp, struct componentname *cnp, vfs_context_t ctx) {
  struct vnop_link_args a = {&vnop_link_desc, vp, tdvp, cnp, ctx};
  // Goes through the vector of the existing vnode, unlike create and remove, which use the
  // directory's.
  return vop_call(vp, VNOP_SLOT_link, &a);
}

errno_t VNOP_RENAME(vnode_t fdvp, vnode_t fvp, struct componentname *fcnp, vnode_t tdvp,
                    vnode_t tvp, struct componentname *tcnp, vfs_context_t ctx) {
  struct vnop_rename_args a = {&vnop_rename_desc, fdvp, fvp, fcnp, tdvp, tvp, tcnp, ctx};
  // The source directory's vector serves the whole rename; the target directory and target vnode
  // are seen only by the handler.
  return vop_call(fdvp, VNOP_SLOT_rename, &a);
}

errno_t VNOP_MKDIR(vnode_t dvp, vnode_t *vpp, struct componentname *cnp, struct vnode_attr *vap,
                   vfs_context_t ctx) {
  struct vnop_mkdir_args a = {&vnop_mkdir_desc, dvp, vpp, cnp, vap, ctx};
  return vop_call(dvp, VNOP_SLOT_mkdir, &a);
}

errno_t VNOP_RMDIR(vnode_t dvp, vnode_t vp, struct componentname *cnp, vfs_context_t ctx) {
  struct vnop_rmdir_args a = {&vnop_rmdir_desc, dvp, vp, cnp, ctx};
  return vop_call(dvp, VNOP_SLOT_rmdir, &a);
}

errno_t VNOP_SYMLINK(vnode_t dvp, vnode_t *vpp, struct componentname *cnp,
                     struct vnode_attr *vap, char *target, vfs_context_t ctx) {
  struct vnop_symlink_args a = {&vnop_symlink_desc, dvp, vpp, cnp, vap, target, ctx};
  return vop_call(dvp, VNOP_SLOT_symlink, &a);
}

errno_t VNOP_READDIR(vnode_t vp, struct uio *uio, int flags, int *eofflag, int *numdirent,
                     vfs_context_t ctx) {
  struct vnop_readdir_args a = {&vnop_readdir_desc, vp, uio, flags, eofflag, numdirent, ctx};
  // vn_default_error and dead_ebadf do not touch eofflag or numdirent, so a caller must check the
  // error before reading them.
  return vop_call(vp, VNOP_SLOT_readdir, &a);
}

errno_t VNOP_READDIRATTR(vnode_t vp, struct attrlist *alist, struct uio *uio, uint32_t maxcount,
                         uint32_t options, uint32_t *newstate, int *eofflag,
                         uint32_t *actualcount, vfs_context_t ctx) {
  struct vnop_readdirattr_args a = {&vnop_readdirattr_desc, vp, alist, uio, maxcount, options,
                                    newstate, eofflag, actualcount, ctx};
  return vop_call(vp, VNOP_SLOT_readdirattr, &a);
}

errno_t VNOP_READLINK(vnode_t vp, struct uio *uio, vfs_context_t ctx) {
  struct vnop_readlink_args a = {&vnop_readlink_desc, vp, uio, ctx};
  return vop_call(vp, VNOP_SLOT_readlink, &a);
}

// Called by idle_locked with an I/O count of 1 held for the call, and by reclaim_internal just
// before reclaim. Both have released vnode_lock and both ignore the result.
errno_t VNOP_INACTIVE(vnode_t vp, vfs_context_t ctx) {
  struct vnop_inactive_args a = {&vnop_inactive_desc, vp, ctx};
  return vop_call(vp, VNOP_SLOT_inactive, &a);
}

// An error here is fatal, because reclaim_internal panics on it. A table with neither a reclaim
// nor a default entry leads to vn_default_error, hence ENOTSUP and a panic, so a file system has
// to supply a handler that returns 0.
errno_t VNOP_RECLAIM(vnode_t vp, vfs_context_t ctx) {
  struct vnop_reclaim_args a = {&vnop_reclaim_desc, vp, ctx};
  return vop_call(vp, VNOP_SLOT_reclaim, &a);
}

errno_t VNOP_PATHCONF(vnode_t vp, int name, int32_t *retval, vfs_context_t ctx) {
  struct vnop_pathconf_args a = {&vnop_pathconf_desc, vp, name, retval, ctx};
  return vop_call(vp, VNOP_SLOT_pathconf, &a);
}

errno_t VNOP_ADVLOCK(vnode_t vp, caddr_t id, int op, struct flock *fl, int flags,
                     vfs_context_t ctx, struct timespec *timeout) {
  struct vnop_advlock_args a = {&vnop_advlock_desc, vp, id, op, fl, flags, ctx, timeout};
  return vop_call(vp, VNOP_SLOT_advlock, &a);
}

errno_t VNOP_ALLOCATE(vnode_t vp, off_t length, uint32_t flags, off_t *bytesallocated,
                      off_t offset, vfs_context_t ctx) {
  struct vnop_allocate_args a = {&vnop_allocate_desc, vp, length, flags, bytesallocated, offset,
                                 ctx};
  return vop_call(vp, VNOP_SLOT_allocate, &a);
}

errno_t VNOP_PAGEIN(vnode_t vp, upl_t pl, upl_offset_t pl_offset, off_t f_offset, size_t size,
                    int flags, vfs_context_t ctx) {
  struct vnop_pagein_args a = {&vnop_pagein_desc, vp, pl, pl_offset, f_offset, size, flags, ctx};
  return vop_call(vp, VNOP_SLOT_pagein, &a);
}

errno_t VNOP_PAGEOUT(vnode_t vp, upl_t pl, upl_offset_t pl_offset, off_t f_offset, size_t size,
                     int flags, vfs_context_t ctx) {
  struct vnop_pageout_args a = {&vnop_pageout_desc, vp, pl, pl_offset, f_offset, size, flags,
                                ctx};
  return vop_call(vp, VNOP_SLOT_pageout, &a);
}

errno_t VNOP_SEARCHFS(vnode_t vp, void *searchparams1, void *searchparams2,
                      struct attrlist *searchattrs, uint32_t maxmatches,
                      struct timeval *timelimit, struct attrlist *returnattrs,
                      uint32_t *nummatches, uint32_t scriptcode, uint32_t options,
                      struct uio *uio, struct searchstate *searchstate, vfs_context_t ctx) {
  struct vnop_searchfs_args a = {&vnop_searchfs_desc, vp, searchparams1, searchparams2,
                                 searchattrs, maxmatches, timelimit, returnattrs, nummatches,
                                 scriptcode, options, uio, searchstate, ctx};
  return vop_call(vp, VNOP_SLOT_searchfs, &a);
}

errno_t VNOP_COPYFILE(vnode_t fvp, vnode_t tdvp, vnode_t tvp, struct componentname *tcnp,
                      int mode, int flags, vfs_context_t ctx) {
  struct vnop_copyfile_args a = {&vnop_copyfile_desc, fvp, tdvp, tvp, tcnp, mode, flags, ctx};
  // The source vnode picks the handler, although the copy is made in tdvp.
  return vop_call(fvp, VNOP_SLOT_copyfile, &a);
}

errno_t VNOP_GETXATTR(vnode_t vp, const char *name, uio_t uio, size_t *size, int options,
                      vfs_context_t ctx) {
  struct vnop_getxattr_args a = {&vnop_getxattr_desc, vp, name, uio, size, options, ctx};
  return vop_call(vp, VNOP_SLOT_getxattr, &a);
}

errno_t VNOP_SETXATTR(vnode_t vp, const char *name, uio_t uio, int options, vfs_context_t ctx) {
  struct vnop_setxattr_args a = {&vnop_setxattr_desc, vp, name, uio, options, ctx};
  return vop_call(vp, VNOP_SLOT_setxattr, &a);
}

errno_t VNOP_REMOVEXATTR(vnode_t vp, const char *name, int options, vfs_context_t ctx) {
  struct vnop_removexattr_args a = {&vnop_removexattr_desc, vp, name, options, ctx};
  return vop_call(vp, VNOP_SLOT_removexattr, &a);
}

errno_t VNOP_LISTXATTR(vnode_t vp, uio_t uio, size_t *size, int options, vfs_context_t ctx) {
  struct vnop_listxattr_args a = {&vnop_listxattr_desc, vp, uio, size, options, ctx};
  return vop_call(vp, VNOP_SLOT_listxattr, &a);
}

errno_t VNOP_BLKTOOFF(vnode_t vp, daddr64_t lblkno, off_t *offset) {
  // This record and that of VNOP_OFFTOBLK carry no context, so their handlers are not told on
  // whose behalf they run.
  struct vnop_blktooff_args a = {&vnop_blktooff_desc, vp, lblkno, offset};
  return vop_call(vp, VNOP_SLOT_blktooff, &a);
}

errno_t VNOP_OFFTOBLK(vnode_t vp, off_t offset, daddr64_t *lblkno) {
  struct vnop_offtoblk_args a = {&vnop_offtoblk_desc, vp, offset, lblkno};
  return vop_call(vp, VNOP_SLOT_offtoblk, &a);
}

errno_t VNOP_BLOCKMAP(vnode_t vp, off_t foffset, size_t size, daddr64_t *bpn, size_t *run,
                      void *poff, int flags, vfs_context_t ctx) {
  struct vnop_blockmap_args a = {&vnop_blockmap_desc, vp, foffset, size, bpn, run, poff, flags,
                                 ctx};
  return vop_call(vp, VNOP_SLOT_blockmap, &a);
}

errno_t VNOP_GETNAMEDSTREAM(vnode_t vp, vnode_t *svpp, const char *name,
                            enum nsoperation operation, int flags, vfs_context_t ctx) {
  struct vnop_getnamedstream_args a = {&vnop_getnamedstream_desc, vp, svpp, name, operation,
                                       flags, ctx};
  return vop_call(vp, VNOP_SLOT_getnamedstream, &a);
}

errno_t VNOP_MAKENAMEDSTREAM(vnode_t vp, vnode_t *svpp, const char *name, int flags,
                             vfs_context_t ctx) {
  // The record has svpp before vp, the reverse of this call's parameters and of the record in
  // VNOP_GETNAMEDSTREAM.
  struct vnop_makenamedstream_args a = {&vnop_makenamedstream_desc, svpp, vp, name, flags, ctx};
  return vop_call(vp, VNOP_SLOT_makenamedstream, &a);
}

errno_t VNOP_REMOVENAMEDSTREAM(vnode_t vp, vnode_t svp, const char *name, int flags,
                               vfs_context_t ctx) {
  struct vnop_removenamedstream_args a = {&vnop_removenamedstream_desc, vp, svp, name, flags,
                                          ctx};
  // The vector is that of the file owning the stream, not of the stream vnode svp.
  return vop_call(vp, VNOP_SLOT_removenamedstream, &a);
}

// The dispatch of buffer operations (VNOP_STRATEGY, VNOP_BWRITE) lives with the buffer
// accessors it needs, in vnode_if_buf.cpp; these are its calls into the vector.
namespace sk::vfs {
// vop_call is local to this file, so these two wrappers give other files a way in. They pass on
// the caller's record as it is, so the caller must have filled in all of it, descriptor included.
int call_strategy(vnode_t vp, struct vnop_strategy_args *a) {
  return vop_call(vp, VNOP_SLOT_strategy, a);
}
int call_bwrite(vnode_t vp, struct vnop_bwrite_args *a) {
  return vop_call(vp, VNOP_SLOT_bwrite, a);
}
} // namespace sk::vfs

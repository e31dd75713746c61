// The system calls of a process: arguments copied in from its user memory, the path walked,
// the caller authorised, the read-only and cross-device refusals made, then the vnode
// operation called and the results copied out.
#include "bsd_internal.h"

#include "kpi/time.h"
#include "kpi/uio.h"
#include "sk/vfs.h"

#include <cstring>
#include <sys/time.h>

namespace sk::bsd {

// Carries out file calls on two kinds of object: a vnode of a mounted file system, and a directory
// of the kernel's own namespace, which has a NULL vnode and only a path. Calls by path use
// lookup_path and finish with nameidone; calls by descriptor use an fdref, whose destructor gives
// back what fd_vnode took. EJUSTRETURN from a lookup means that the last component is missing but
// may be created, so creating calls go on and others report ENOENT. Both routes meet in shared
// helpers that check first, call the vnode operation, then mark the touched vnodes changed. The
// vn_ functions serve callers that already hold vnodes.
int copyin_path(user_addr_t upath, std::string *out) {
  std::vector<char> buf(MAXPATHLEN);
  size_t done = 0;
  int err = copyinstr(upath, buf.data(), buf.size(), &done);
  if (err) return err;
  if (buf[0] == 0) return ENOENT;
  out->assign(buf.data());
  return 0;
}

} // namespace sk::bsd

namespace sk {

using namespace sk::bsd;

namespace {

vfs_context_t cur_ctx() { return vfs_context_current(); }

// Looks path up from dirfd for a call: the object (with an I/O count, or NULL for a directory of
// the kernel's namespace) in nd->obj.
int lookup_path(int dirfd, user_addr_t upath, uint32_t nameiop, uint32_t flags,
                nameidata *nd) {
  std::string path;
  int err = copyin_path(upath, &path);
  if (err) return err;
  // An early return above leaves nd as it was constructed, and callers still run nameidone on it,
  // so nameidone has to accept a nameidata that was never walked.
  nd->nameiop = nameiop;
  nd->flags = flags;
  nd->ctx = cur_ctx();
  err = start_place(dirfd, &nd->start);
  if (err) return err;
  return namei(path.c_str(), nd);
}

// A componentname for the last component of nd, in buf.
void last_cn(const nameidata &nd, uint32_t nameiop, char *buf, struct componentname *cn) {
  // buf must have room for 256 bytes, up to 255 of name and the ending zero. cn keeps pointers
  // into buf rather than a copy, so buf has to live until the vnode operation that takes cn has
  // returned.
  size_t len = nd.last.size() < 255 ? nd.last.size() : 255;
  memcpy(buf, nd.last.data(), len);
  buf[len] = 0;
  memset(cn, 0, sizeof(*cn));
  cn->cn_nameiop = nameiop;
  cn->cn_flags = ISLASTCN | MAKEENTRY;
  cn->cn_context = nd.ctx;
  cn->cn_pnbuf = buf;
  cn->cn_pnlen = 256;
  cn->cn_nameptr = buf;
  cn->cn_namelen = (int)len;
}

// A NULL vnode, a directory of the kernel's namespace, counts as read-only. That lets callers
// refuse it with EROFS without a NULL test of their own. A vnode without a mount counts as
// writable.
bool rdonly(vnode_t vp) { return !vp || (vnode_mount(vp) && vfs_isrdonly(vnode_mount(vp))); }

// The caller owns vp (as presented), or is the super-user: 0, else EPERM.
int owner_or_su(vnode_t vp, vfs_context_t ctx) {
  if (vfs_context_issuser(ctx)) return 0;
  struct vnode_attr va;
  VATTR_INIT(&va);
  VATTR_WANTED(&va, va_uid);
  int err = getattr_presented(vp, &va, ctx);
  if (err) return err;
  uid_t uid = kauth_cred_getuid(vfs_context_ucred(ctx));
  // Where ownership is ignored, the caller's own uid plays no part: the test below passes when the
  // owner that getattr_presented reports is SK_UNKNOWNUID.
  if (ownership_ignored(vp)) uid = SK_UNKNOWNUID;
  // An owner the file system does not report is treated as somebody else's, so the answer is EPERM
  // and not success.
  return VATTR_IS_SUPPORTED(&va, va_uid) && va.va_uid == uid ? 0 : EPERM;
}

// Removing vp from dvp: write and search on dvp, and the sticky bit's rule.
int may_delete(vnode_t dvp, vnode_t vp, vfs_context_t ctx) {
  int err = vn_access(dvp, SK_W_OK | SK_X_OK, ctx);
  if (err) return err;
  struct vnode_attr va;
  VATTR_INIT(&va);
  VATTR_WANTED(&va, va_mode);
  VATTR_WANTED(&va, va_flags);
  err = getattr_presented(dvp, &va, ctx);
  if (err) return err;
  // owner_or_su gives 0 for allowed, so the refusal needs both calls to fail: the caller owns
  // neither the object nor the directory. In a directory of mode 1777 owned by uid 0, uid 501 may
  // remove its own file (the first call gives 0) but not one of uid 502 (both give EPERM).
  if (VATTR_IS_SUPPORTED(&va, va_mode) && (va.va_mode & S_ISVTX) && owner_or_su(vp, ctx) &&
      owner_or_su(dvp, ctx))
    return EPERM;
  struct vnode_attr vb;
  VATTR_INIT(&vb);
  VATTR_WANTED(&vb, va_flags);
  // There is no super-user exception here: an immutable object has to have its flag cleared before
  // anyone can remove or rename it. A file system that reports no flags passes.
  if (getattr_presented(vp, &vb, ctx) == 0 && VATTR_IS_SUPPORTED(&vb, va_flags) &&
      (vb.va_flags & (UF_IMMUTABLE | SF_IMMUTABLE)))
    return EPERM;
  return 0;
}

// Calls VNOP_SETATTR with va on vp after the read-only check; marks vp changed.
int setattr_checked(vnode_t vp, struct vnode_attr *va, vfs_context_t ctx) {
  if (rdonly(vp)) return EROFS;
  int err = VNOP_SETATTR(vp, va, ctx);
  // Marked whatever the result, so that a change made in part before an error is noticed too.
  sk::vnode_set_changed(vp);
  return err;
}

// The vnode of descriptor fd with an I/O count (EBADF, or EISDIR-free: a namespace directory
// gives vp NULL), and the file for its mode.
struct fdref {
  // fp is the reference taken by fd_get. vp is set only once its I/O count is held, so the
  // destructor does not put a count that was not obtained.
  file *fp = nullptr;
  vnode_t vp = nullptr;
  // The I/O count goes back before the file reference, because releasing the file may be what
  // closes the vnode.
  ~fdref() {
    if (vp) vnode_put(vp);
    if (fp) file_release(fp);
  }
};
// Success with r->vp NULL means a directory of the kernel's namespace, so callers must test vp
// before using it. After an error r may be partly filled; its destructor cleans that up, which is
// why callers can simply return.
int fd_vnode(int fd, fdref *r) {
  int err = fd_get(fd, &r->fp);
  if (err) return err;
  if (r->fp->vp) {
    err = vnode_getwithref(r->fp->vp);
    // Any failure to get the vnode is reported as a bad descriptor. r->vp is still NULL here, so
    // only the file reference is released.
    if (err) return EBADF;
    r->vp = r->fp->vp;
  }
  return 0;
}

int copyout_stat(const bsd_stat &sb, user_addr_t usb) { return copyout(&sb, usb, sizeof(sb)); }

// With follow false a link in the last place is described itself, not its target. The result is
// copied out while nd still holds the object, and nameidone runs on success and failure alike.
int stat_common(int dirfd, user_addr_t path, user_addr_t sb, bool follow) {
  nameidata nd;
  int err = lookup_path(dirfd, path, LOOKUP, follow ? FOLLOW : 0, &nd);
  if (!err) {
    bsd_stat st;
    if (nd.obj.vp)
      err = vn_stat(nd.obj.vp, &st, nd.ctx);
    else
      namespace_stat(nd.obj.path, &st);
    if (!err) err = copyout_stat(st, sb);
  }
  nameidone(&nd);
  return err == EJUSTRETURN ? ENOENT : err;
}

// buf includes room for the ending zero, so a name of exactly SK_XATTR_MAXNAMELEN bytes fits and
// one byte more gives ENAMETOOLONG. An empty name is EINVAL here, whereas an empty path in
// copyin_path is ENOENT.
int copyin_xattr_name(user_addr_t uname, char *buf /* SK_XATTR_MAXNAMELEN + 1 */) {
  size_t done = 0;
  int err = copyinstr(uname, buf, SK_XATTR_MAXNAMELEN + 1, &done);
  if (err == ENAMETOOLONG) return ENAMETOOLONG;
  if (err) return err;
  if (!buf[0]) return EINVAL;
  return 0;
}

int getxattr_vp(vnode_t vp, user_addr_t uname, user_addr_t value, user_size_t size,
                uint32_t position, int options, user_ssize_t *done) {
  *done = 0;
  char name[SK_XATTR_MAXNAMELEN + 1];
  int err = copyin_xattr_name(uname, name);
  if (err) return err;
  vfs_context_t ctx = cur_ctx();
  size_t need = 0;
  // A zero value address asks only for the size: the attribute's length goes to *done and nothing
  // is copied out.
  if (value == 0) {
    err = vn_getxattr(vp, name, nullptr, 0, position, options, ctx, &need);
    if (!err) *done = (user_ssize_t)need;
    return err;
  }
  // Room for what the attribute holds, at most what the caller offers.
  err = vn_getxattr(vp, name, nullptr, 0, position, options, ctx, &need);
  if (err) return err;
  size_t room = size < need ? (size_t)size : need;
  if (strcmp(name, SK_XATTR_RESOURCEFORK_NAME) != 0) room = (size_t)size < need ? size : need;
  // An ordinary attribute is returned whole or not at all, while the resource fork may be read in
  // pieces. With 100 bytes held and 40 offered, an ordinary name gives ERANGE and the resource
  // fork gives 40 bytes, from position on.
  if ((size_t)size < need && strcmp(name, SK_XATTR_RESOURCEFORK_NAME) != 0) return ERANGE;
  // The extra byte keeps buf.data() from being NULL when room is 0; a NULL buffer is how the calls
  // above ask for the size only.
  std::vector<char> buf(room + 1);
  size_t got = 0;
  err = vn_getxattr(vp, name, buf.data(), room, position, options, ctx, &got);
  if (err) return err;
  err = copyout(buf.data(), value, got);
  if (!err) *done = (user_ssize_t)got;
  return err;
}

// Works in two passes: the first learns the size of the list, the second fills a kernel buffer of
// that size. A zero namebuf stops after the first pass and reports the size.
int listxattr_vp(vnode_t vp, user_addr_t namebuf, user_size_t size, int options,
                 user_ssize_t *done) {
  *done = 0;
  vfs_context_t ctx = cur_ctx();
  size_t need = 0;
  int err = vn_listxattr(vp, nullptr, 0, options, ctx, &need);
  if (err || namebuf == 0) {
    if (!err) *done = (user_ssize_t)need;
    return err;
  }
  // A list that does not fit is refused whole, so the caller does not see a cut name. The kernel
  // buffer is sized by need and not by size, so a large size from the caller costs no memory.
  if (size < need) return ERANGE;
  std::vector<char> buf(need + 1);
  size_t got = 0;
  err = vn_listxattr(vp, buf.data(), need, options, ctx, &got);
  if (err) return err;
  err = copyout(buf.data(), namebuf, got);
  if (!err) *done = (user_ssize_t)got;
  return err;
}

int setxattr_vp(vnode_t vp, user_addr_t uname, user_addr_t value, user_size_t size,
                uint32_t position, int options) {
  char name[SK_XATTR_MAXNAMELEN + 1];
  int err = copyin_xattr_name(uname, name);
  if (err) return err;
  if (rdonly(vp)) return EROFS;
  // size comes from the caller and sets the allocation below, so it is bounded first. The limit is
  // 64 * 1048576 = 67108864 bytes; exactly that many are still accepted.
  if (size > (64u << 20)) return E2BIG;
  std::vector<char> buf(size + 1);
  err = copyin(value, buf.data(), size);
  if (err) return err;
  return vn_setxattr(vp, name, buf.data(), size, position, options, cur_ctx());
}

int removexattr_vp(vnode_t vp, user_addr_t uname, int options) {
  char name[SK_XATTR_MAXNAMELEN + 1];
  int err = copyin_xattr_name(uname, name);
  if (err) return err;
  return vn_removexattr(vp, name, options, cur_ctx());
}

// Entries of a directory of the kernel's namespace: ".", "..", then the next component of every
// mount-on path beneath it, each once.
int namespace_dirents(const std::string &path, off_t *offset, std::vector<char> *out,
                      size_t room) {
  std::vector<std::string> names{".", ".."};
  // The ending slash makes the comparison stop at a whole component: with path "/a" the prefix is
  // "/a/", which "/ab" does not match. The root already ends in one and must not get a second.
  std::string prefix = path == "/" ? "/" : path + "/";
  for (mount_t mp : sk::mounts()) {
    std::string mp_path = canonical(vfs_statfs(mp)->f_mntonname);
    // The length test also skips a volume mounted on path itself, which has no component left to
    // list.
    if (mp_path.size() <= prefix.size() || mp_path.compare(0, prefix.size(), prefix) != 0)
      continue;
    // Only the first component below path is kept. For path "/v", mounts on "/v/x" and "/v/y/z"
    // give the entries "x" and "y", though nothing is mounted on "/v/y" itself.
    std::string next = mp_path.substr(prefix.size());
    next = next.substr(0, next.find('/'));
    bool seen = false;
    for (auto &n : names) seen = seen || n == next;
    if (!seen) names.push_back(next);
  }
  // The offset counts entries, not bytes. names is built anew on each call, so an offset means the
  // same entry only while the set of mounts stays the same.
  for (size_t i = (size_t)*offset; i < names.size(); i++) {
    size_t nl = names[i].size() > 255 ? 255 : names[i].size();
    // A record is 8 bytes of header, the name and its ending zero, rounded up to a multiple of 4.
    // A 3-byte name gives (8 + 3 + 1 + 3) & ~3 = 12, and a 4-byte name gives 16.
    size_t reclen = (8 + nl + 1 + 3) & ~(size_t)3;
    // Records are not split. Stopping here leaves *offset at the entry that did not fit, so the
    // next call starts with it.
    if (out->size() + reclen > room) break;
    // Zeroing the record supplies the name's ending zero and clears the padding, all of which is
    // copied out to the process.
    bsd_dirent de{};
    de.d_fileno = (uint32_t)(i + 2);
    de.d_reclen = (uint16_t)reclen;
    de.d_type = SK_DT_DIR;
    de.d_namlen = (uint8_t)nl;
    memcpy(de.d_name, names[i].data(), nl);
    const char *p = reinterpret_cast<const char *>(&de);
    out->insert(out->end(), p, p + reclen);
    *offset = (off_t)(i + 1);
  }
  return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Working directory.

int sys_chdir(user_addr_t path) {
  nameidata nd;
  int err = lookup_path(SK_AT_FDCWD, path, LOOKUP, FOLLOW, &nd);
  // A NULL vnode without an error is a directory of the kernel's namespace, so it skips the type,
  // access and reference steps and becomes a working directory known by its path alone.
  if (!err && nd.obj.vp && !vnode_isdir(nd.obj.vp)) err = ENOTDIR;
  if (!err && nd.obj.vp) err = vn_access(nd.obj.vp, SK_X_OK, nd.ctx);
  // The working directory needs a use count of its own, since nameidone drops the I/O count from
  // the lookup. It is taken before the table is touched, so a failure leaves the old directory in
  // place.
  if (!err && nd.obj.vp) err = vnode_ref(nd.obj.vp);
  if (!err) {
    fdtable *t = fdt_of(proc_self());
    // The vnode and its path change together under the lock, so that another thread of the process
    // cannot pair the new one with the old other. The old vnode is released after unlocking, as
    // that may call into its file system.
    t->lock.lock();
    vnode_t old = t->cwd;
    t->cwd = nd.obj.vp;
    t->cwdpath = nd.obj.path;
    t->lock.unlock();
    if (old) vnode_rele(old);
  }
  nameidone(&nd);
  return err == EJUSTRETURN ? ENOENT : err;
}

// Does what sys_chdir does, but with the vnode and the path stored in the open file instead of a
// fresh lookup. The early returns need no cleanup, because the fdref gives back its counts.
int sys_fchdir(int fd) {
  fdref r;
  int err = fd_vnode(fd, &r);
  if (err) return err;
  if (r.vp && !vnode_isdir(r.vp)) return ENOTDIR;
  if (r.vp) {
    err = vn_access(r.vp, SK_X_OK, cur_ctx());
    if (!err) err = vnode_ref(r.vp);
    if (err) return err;
  }
  fdtable *t = fdt_of(proc_self());
  t->lock.lock();
  vnode_t old = t->cwd;
  t->cwd = r.vp;
  // The path is the one stored when the descriptor was opened; it is not worked out again here.
  t->cwdpath = r.fp->path;
  t->lock.unlock();
  if (old) vnode_rele(old);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Opening and closing.

int sys_openat(int dirfd, user_addr_t upath, int flags, int mode, int *fd) {
  *fd = -1;
  if ((flags & SK_O_ACCMODE) == SK_O_ACCMODE) return EINVAL;
  // Adding 1 turns the access modes 0, 1 and 2 (read, write, both) into the bit values 1, 2 and 3,
  // so FREAD and FWRITE can be tested separately. The other flag bits are carried over unchanged.
  const int fmode = (flags & ~SK_O_ACCMODE) | ((flags & SK_O_ACCMODE) + 1);
  bool follow = !(flags & (SK_O_NOFOLLOW | SK_O_SYMLINK));
  uint32_t nameiop = LOOKUP;
  uint32_t nflags = 0;
  if (flags & SK_O_CREAT) {
    nameiop = CREATE;
    nflags |= WANTPARENT;
    // An exclusive create must fail if the name exists in any form. Without this a link in the
    // last place would be followed, and a file could be created at its target.
    if (flags & SK_O_EXCL) follow = false;
  }
  if (follow) nflags |= FOLLOW;
  nameidata nd;
  int err = lookup_path(dirfd, upath, nameiop, nflags, &nd);
  if (err == EJUSTRETURN) {
    // A new regular file.
    err = 0;
    // A path such as "new/" names a directory, and this branch creates only regular files.
    if (nd.trailing_slash) err = EISDIR;
    if (!err) err = vn_access(nd.parent.vp, SK_W_OK | SK_X_OK, nd.ctx);
    if (!err) {
      char buf[256];
      struct componentname cn;
      last_cn(nd, CREATE, buf, &cn);
      struct vnode_attr va;
      VATTR_INIT(&va);
      VATTR_SET(&va, va_type, VREG);
      // Only permission bits are kept, and the sticky bit is removed: a mode of 01777 becomes
      // 0777.
      VATTR_SET(&va, va_mode, (mode_t)(mode & 07777 & ~S_ISVTX));
      vnode_t vp = nullptr;
      err = VNOP_CREATE(nd.parent.vp, &vp, &cn, &va, nd.ctx);
      sk::vnode_set_changed(nd.parent.vp);
      if (!err && !vp) err = EIO;
      // Stored in nd.obj, the new vnode goes through the same checks and vn_open as one that was
      // found, and nameidone gives back its count if any of them fails.
      if (!err) nd.obj.vp = vp;
    }
  } else if (!err && (flags & SK_O_CREAT) && (flags & SK_O_EXCL)) {
    err = EEXIST;
  }
  // Reached with a link when the walk was told not to follow. SK_O_SYMLINK asks for the link
  // itself and passes; SK_O_NOFOLLOW alone ends in ELOOP.
  if (!err && nd.obj.vp && vnode_islnk(nd.obj.vp) && !(flags & SK_O_SYMLINK)) err = ELOOP;
  if (!err && (flags & SK_O_DIRECTORY) && nd.obj.vp && !vnode_isdir(nd.obj.vp)) err = ENOTDIR;
  // Directories of the kernel's namespace can be opened for reading only.
  if (!err && !nd.obj.vp && (fmode & FWRITE)) err = EISDIR;
  if (!err && nd.obj.vp) err = vn_open(nd.obj.vp, fmode, nd.ctx);
  if (err) {
    nameidone(&nd);
    return err;
  }
  vnode_t vp = nd.obj.vp;
  // Truncation waits until vn_open has accepted the mode, so that a refused open leaves the file's
  // data alone. If truncating fails, vn_close undoes the open with the same fmode.
  if ((flags & SK_O_TRUNC) && (fmode & FWRITE) && vp && vnode_isreg(vp)) {
    struct vnode_attr va;
    VATTR_INIT(&va);
    VATTR_SET(&va, va_data_size, 0);
    err = setattr_checked(vp, &va, nd.ctx);
    if (err) {
      vn_close(vp, fmode, nd.ctx);
      nameidone(&nd);
      return err;
    }
  }
  file *fp = new file;
  fp->vp = vp;
  fp->fflag = fmode;
  fp->path = nd.obj.path;
  nd.obj.vp = nullptr; // the open's use count stays with the file; the I/O count goes
  // With nd.obj.vp cleared, this is the one place that returns the I/O count; nameidone below
  // would otherwise return it a second time.
  if (vp) vnode_put(vp);
  nameidone(&nd);
  err = fd_install(fp, fd);
  // No descriptor was given out, so the only reference is dropped here.
  if (err) file_release(fp);
  return err;
}

int sys_open(user_addr_t path, int flags, int mode, int *fd) {
  return sys_openat(SK_AT_FDCWD, path, flags, mode, fd);
}

// The slot is emptied under the lock, so of two threads closing the same descriptor only one gets
// the file and the other gets EBADF. The release comes after unlocking, since it may close the
// vnode; a duplicate or a call in progress holds its own reference.
int sys_close(int fd) {
  fdtable *t = fdt_of(proc_self());
  t->lock.lock();
  if (fd < 0 || (size_t)fd >= t->files.size() || !t->files[(size_t)fd]) {
    t->lock.unlock();
    return EBADF;
  }
  file *fp = t->files[(size_t)fd];
  t->files[(size_t)fd] = nullptr;
  t->lock.unlock();
  file_release(fp);
  return 0;
}

// The reference taken by fd_get passes to the new slot and is released only if installing fails.
// Both descriptors then share one file, and with it the offset and the open flags.
int sys_dup(int fd, int *newfd) {
  file *fp = nullptr;
  int err = fd_get(fd, &fp);
  if (err) return err;
  err = fd_install(fp, newfd);
  if (err) file_release(fp);
  return err;
}

// ---------------------------------------------------------------------------------------------
// Reading and writing.

namespace {

// Common body of the four read and write calls. With use_offset the given offset is used and the
// file's own is neither read nor moved; without it the transfer starts at the file's offset and
// advances it.
int rw_common(int fd, user_addr_t buf, user_size_t nbyte, off_t offset, bool use_offset,
              bool write, user_ssize_t *done) {
  *done = 0;
  fdref r;
  int err = fd_vnode(fd, &r);
  if (err) return err;
  if (!(r.fp->fflag & (write ? FWRITE : FREAD))) return EBADF;
  if (!r.vp || vnode_isdir(r.vp)) return EISDIR;
  if (use_offset && offset < 0) return EINVAL;
  // The count moved is returned as a signed number, so a size that would be negative when signed
  // is refused.
  if ((user_ssize_t)nbyte < 0) return EINVAL;
  vfs_context_t ctx = cur_ctx();
  // Held over the whole transfer, so that two threads sharing the file do not start at the same
  // offset. Each way out below has to unlock it. Transfers at a given offset do not need it.
  if (!use_offset) r.fp->lock.lock();
  off_t off = use_offset ? offset : r.fp->offset;
  uio_t uio = uuio(buf, nbyte, off, write ? UIO_WRITE : UIO_READ);
  if (!uio) {
    if (!use_offset) r.fp->lock.unlock();
    return ENOMEM;
  }
  int ioflag = 0;
  if (write && (r.fp->fflag & SK_O_APPEND)) ioflag |= IO_APPEND;
  err = write ? VNOP_WRITE(r.vp, uio, ioflag, ctx) : VNOP_READ(r.vp, uio, ioflag, ctx);
  // uio_resid is what was left undone: 100 bytes asked with 60 left means 40 moved.
  user_ssize_t moved = (user_ssize_t)nbyte - uio_resid(uio);
  // When appending, the file system chooses where the data goes, so the new offset is read from
  // the uio. Otherwise it is the start plus the bytes moved, which is also right after a partial
  // transfer.
  if (!use_offset) r.fp->offset = (write && (ioflag & IO_APPEND)) ? uio_offset(uio) : off + moved;
  uio_free(uio);
  if (!use_offset) r.fp->lock.unlock();
  // Done after a failed write too, since part of the data may have gone in.
  if (write) sk::vnode_set_changed(r.vp);
  // Bytes moved before an error are reported as moved.
  if (err && moved > 0 && err != EFAULT) err = 0;
  *done = moved;
  return err;
}

} // namespace

int sys_read(int fd, user_addr_t buf, user_size_t nbyte, user_ssize_t *done) {
  return rw_common(fd, buf, nbyte, 0, false, false, done);
}
int sys_pread(int fd, user_addr_t buf, user_size_t nbyte, off_t offset, user_ssize_t *done) {
  return rw_common(fd, buf, nbyte, offset, true, false, done);
}
int sys_write(int fd, user_addr_t buf, user_size_t nbyte, user_ssize_t *done) {
  return rw_common(fd, buf, nbyte, 0, false, true, done);
}
int sys_pwrite(int fd, user_addr_t buf, user_size_t nbyte, off_t offset, user_ssize_t *done) {
  return rw_common(fd, buf, nbyte, offset, true, true, done);
}

int sys_lseek(int fd, off_t offset, int whence, off_t *result) {
  fdref r;
  int err = fd_vnode(fd, &r);
  if (err) return err;
  // Keeps the offset steady between reading it for SK_SEEK_CUR and storing the sum, against reads
  // and writes on the same file.
  r.fp->lock.lock();
  off_t base = 0;
  if (whence == SK_SEEK_CUR) {
    base = r.fp->offset;
  } else if (whence == SK_SEEK_END) {
    if (r.vp) {
      struct vnode_attr va;
      VATTR_INIT(&va);
      VATTR_WANTED(&va, va_data_size);
      err = VNOP_GETATTR(r.vp, &va, cur_ctx());
      base = (off_t)va.va_data_size;
    }
  } else if (whence != SK_SEEK_SET) {
    err = EINVAL;
  }
  // The first test runs before the sum is formed, so the addition in the second cannot overflow.
  // With base at INT64_MAX - 5 and offset 10, base is above INT64_MAX - 10 and the call gives
  // EINVAL. An offset beyond the end of the file is allowed.
  if (!err && ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0)) err = EINVAL;
  if (!err) {
    r.fp->offset = base + offset;
    *result = r.fp->offset;
  }
  r.fp->lock.unlock();
  return err;
}

int sys_fsync(int fd) {
  fdref r;
  int err = fd_vnode(fd, &r);
  // A directory of the kernel's namespace has nothing to write out; err is 0 then, so the call
  // succeeds.
  if (err || !r.vp) return err;
  return VNOP_FSYNC(r.vp, MNT_WAIT, cur_ctx());
}

// ---------------------------------------------------------------------------------------------
// Attributes.

int sys_stat(user_addr_t path, user_addr_t sb) { return stat_common(SK_AT_FDCWD, path, sb, true); }
int sys_lstat(user_addr_t path, user_addr_t sb) {
  return stat_common(SK_AT_FDCWD, path, sb, false);
}
int sys_fstatat(int dirfd, user_addr_t path, user_addr_t sb, int flag) {
  // Unknown flag bits are refused rather than ignored.
  if (flag & ~SK_AT_SYMLINK_NOFOLLOW) return EINVAL;
  return stat_common(dirfd, path, sb, !(flag & SK_AT_SYMLINK_NOFOLLOW));
}

int sys_fstat(int fd, user_addr_t sb) {
  fdref r;
  int err = fd_vnode(fd, &r);
  if (err) return err;
  bsd_stat st;
  if (r.vp)
    err = vn_stat(r.vp, &st, cur_ctx());
  else
    namespace_stat(r.fp->path, &st);
  if (err) return err;
  return copyout_stat(st, sb);
}

int sys_access(user_addr_t path, int amode) {
  if (amode & ~(SK_R_OK | SK_W_OK | SK_X_OK)) return EINVAL;
  nameidata nd;
  int err = lookup_path(SK_AT_FDCWD, path, LOOKUP, FOLLOW, &nd);
  if (!err) err = vn_access(nd.obj.vp, amode, nd.ctx);
  nameidone(&nd);
  return err == EJUSTRETURN ? ENOENT : err;
}

// ---------------------------------------------------------------------------------------------
// Directories and links.

int sys_getdirentries(int fd, user_addr_t buf, u_int nbytes, user_addr_t basep,
                      user_ssize_t *done) {
  *done = 0;
  fdref r;
  int err = fd_vnode(fd, &r);
  if (err) return err;
  if (!(r.fp->fflag & FREAD)) return EBADF;
  if (r.vp && !vnode_isdir(r.vp)) return EINVAL;
  // Held until the new offset is stored, so that two readers of one descriptor do not get the same
  // entries.
  r.fp->lock.lock();
  // The position at which this block of entries starts, kept for basep because the file's offset
  // moves on below.
  off_t before = r.fp->offset;
  if (!r.vp) {
    std::vector<char> out;
    off_t off = before;
    namespace_dirents(r.fp->path, &off, &out, nbytes);
    err = copyout(out.data(), buf, out.size());
    // The offset moves only once the entries have reached the process; after a failed copy the
    // next call returns the same entries again.
    if (!err) {
      r.fp->offset = off;
      *done = (user_ssize_t)out.size();
    }
  } else {
    uio_t uio = uuio(buf, nbytes, before, UIO_READ);
    if (!uio) {
      r.fp->lock.unlock();
      return ENOMEM;
    }
    int eof = 0, num = 0;
    err = VNOP_READDIR(r.vp, uio, 0, &eof, &num, cur_ctx());
    if (!err) {
      *done = (user_ssize_t)nbytes - uio_resid(uio);
      // The file system sets the next position in the uio. It need not be the old offset plus the
      // bytes returned, so it is taken as it stands and not computed as in rw_common.
      r.fp->offset = uio_offset(uio);
    }
    uio_free(uio);
  }
  r.fp->lock.unlock();
  if (!err && basep) {
    long b = (long)before;
    err = copyout(&b, basep, sizeof(b));
  }
  return err;
}

int sys_readlink(user_addr_t path, user_addr_t buf, user_size_t bufsize, user_ssize_t *done) {
  *done = 0;
  nameidata nd;
  // No FOLLOW here: the walk has to end at the link itself, since its target is what is being
  // read.
  int err = lookup_path(SK_AT_FDCWD, path, LOOKUP, 0, &nd);
  if (!err && (!nd.obj.vp || !vnode_islnk(nd.obj.vp))) err = EINVAL;
  if (!err) err = vn_access(nd.obj.vp, SK_R_OK, nd.ctx);
  if (!err) {
    uio_t uio = uuio(buf, bufsize, 0, UIO_READ);
    if (!uio) err = ENOMEM;
    if (!err) {
      err = VNOP_READLINK(nd.obj.vp, uio, nd.ctx);
      if (!err) *done = (user_ssize_t)bufsize - uio_resid(uio);
      uio_free(uio);
    }
  }
  nameidone(&nd);
  return err == EJUSTRETURN ? ENOENT : err;
}

// ---------------------------------------------------------------------------------------------
// Extended attributes.

namespace {

// Runs f on the vnode at path while nd holds its I/O count. The count is gone when this returns,
// so f must not keep the vnode. f is not called with NULL.
template <class F> int with_path_vnode(user_addr_t path, int options, F &&f) {
  nameidata nd;
  int err = lookup_path(SK_AT_FDCWD, path, LOOKUP,
                        (options & SK_XATTR_NOFOLLOW) ? 0 : FOLLOW, &nd);
  if (!err && !nd.obj.vp) err = ENOTSUP; // the kernel's own directories have none
  if (!err) err = f(nd.obj.vp);
  nameidone(&nd);
  return err == EJUSTRETURN ? ENOENT : err;
}

// The descriptor form of with_path_vnode, with the same terms for f; the fdref holds the vnode
// until f has returned.
template <class F> int with_fd_vnode(int fd, F &&f) {
  fdref r;
  int err = fd_vnode(fd, &r);
  if (err) return err;
  if (!r.vp) return ENOTSUP;
  return f(r.vp);
}

} // namespace

int sys_getxattr(user_addr_t path, user_addr_t name, user_addr_t value, user_size_t size,
                 uint32_t position, int options, user_ssize_t *done) {
  *done = 0;
  return with_path_vnode(path, options, [&](vnode_t vp) {
    return getxattr_vp(vp, name, value, size, position, options, done);
  });
}
int sys_fgetxattr(int fd, user_addr_t name, user_addr_t value, user_size_t size,
                  uint32_t position, int options, user_ssize_t *done) {
  *done = 0;
  return with_fd_vnode(fd, [&](vnode_t vp) {
    return getxattr_vp(vp, name, value, size, position, options, done);
  });
}
int sys_listxattr(user_addr_t path, user_addr_t namebuf, user_size_t size, int options,
                  user_ssize_t *done) {
  *done = 0;
  return with_path_vnode(path, options, [&](vnode_t vp) {
    return listxattr_vp(vp, namebuf, size, options, done);
  });
}
int sys_flistxattr(int fd, user_addr_t namebuf, user_size_t size, int options,
                   user_ssize_t *done) {
  *done = 0;
  return with_fd_vnode(fd,
                       [&](vnode_t vp) { return listxattr_vp(vp, namebuf, size, options, done); });
}
int sys_setxattr(user_addr_t path, user_addr_t name, user_addr_t value, user_size_t size,
                 uint32_t position, int options) {
  return with_path_vnode(path, options, [&](vnode_t vp) {
    return setxattr_vp(vp, name, value, size, position, options);
  });
}
int sys_fsetxattr(int fd, user_addr_t name, user_addr_t value, user_size_t size,
                  uint32_t position, int options) {
  return with_fd_vnode(
      fd, [&](vnode_t vp) { return setxattr_vp(vp, name, value, size, position, options); });
}
int sys_removexattr(user_addr_t path, user_addr_t name, int options) {
  return with_path_vnode(path, options,
                         [&](vnode_t vp) { return removexattr_vp(vp, name, options); });
}
int sys_fremovexattr(int fd, user_addr_t name, int options) {
  return with_fd_vnode(fd, [&](vnode_t vp) { return removexattr_vp(vp, name, options); });
}

// ---------------------------------------------------------------------------------------------
// Volumes.

int sys_statfs(user_addr_t path, user_addr_t buf) {
  nameidata nd;
  int err = lookup_path(SK_AT_FDCWD, path, LOOKUP, FOLLOW, &nd);
  if (!err && !nd.obj.vp) err = EINVAL; // no file system holds the kernel's own directories
  bsd_statfs sf;
  if (!err) err = vn_statfs(vnode_mount(nd.obj.vp), &sf, nd.ctx);
  // The mount is reached through the vnode, so the vnode is let go only after vn_statfs. Copying
  // out needs neither.
  nameidone(&nd);
  if (!err) err = copyout(&sf, buf, sizeof(sf));
  return err == EJUSTRETURN ? ENOENT : err;
}

int sys_fstatfs(int fd, user_addr_t buf) {
  fdref r;
  int err = fd_vnode(fd, &r);
  if (err) return err;
  if (!r.vp) return EINVAL;
  bsd_statfs sf;
  err = vn_statfs(vnode_mount(r.vp), &sf, cur_ctx());
  if (!err) err = copyout(&sf, buf, sizeof(sf));
  return err;
}

int sys_getfsstat(user_addr_t buf, int bufsize, int flags, int *count) {
  *count = 0;
  if (flags != 0 && flags != SK_MNT_WAIT && flags != SK_MNT_NOWAIT) return EINVAL;
  // Works on a list taken once, so the count and the records of one call come from the same set of
  // mounts.
  std::vector<mount_t> all = sk::mounts();
  if (!buf) {
    *count = (int)all.size();
    return 0;
  }
  // Only whole records count: room for two and a half gives 2. A zero or negative bufsize gives 0,
  // and nothing is copied out. More mounts than room is not an error; *count tells how many were
  // written.
  size_t room = bufsize > 0 ? (size_t)bufsize / sizeof(bsd_statfs) : 0;
  int n = 0;
  for (mount_t mp : all) {
    if ((size_t)n >= room) break;
    bsd_statfs sf;
    vn_statfs(mp, &sf, cur_ctx());
    int err = copyout(&sf, buf + (user_addr_t)n * sizeof(sf), sizeof(sf));
    if (err) return err;
    n++;
  }
  *count = n;
  return 0;
}

int sys_pathconf(user_addr_t path, int name, long *value) {
  nameidata nd;
  int err = lookup_path(SK_AT_FDCWD, path, LOOKUP, FOLLOW, &nd);
  if (!err && !nd.obj.vp) err = EINVAL;
  if (!err) err = vn_pathconf(nd.obj.vp, name, value, nd.ctx);
  nameidone(&nd);
  return err == EJUSTRETURN ? ENOENT : err;
}

int sys_fpathconf(int fd, int name, long *value) {
  fdref r;
  int err = fd_vnode(fd, &r);
  if (err) return err;
  if (!r.vp) return EINVAL;
  return vn_pathconf(r.vp, name, value, cur_ctx());
}

int sys_mount(user_addr_t type, user_addr_t dir, int flags, user_addr_t data) {
  char fstype[MFSNAMELEN + 1];
  size_t done = 0;
  int err = copyinstr(type, fstype, sizeof(fstype), &done);
  if (err) return err;
  std::string path;
  err = copyin_path(dir, &path);
  if (err) return err;
  vfs_context_t ctx = cur_ctx();
  // Comes after the copying in, so a bad address is reported before a lack of privilege.
  if (!vfs_context_issuser(ctx)) return EPERM;
  // The mount-on path: an existing directory, or a new name in the kernel's own namespace.
  nameidata nd;
  // Filled in by hand and not through lookup_path, because the path string is needed again below
  // if the walk finds nothing.
  nd.ctx = ctx;
  nd.flags = FOLLOW;
  err = start_place(SK_AT_FDCWD, &nd.start);
  if (err) return err;
  err = namei(path.c_str(), &nd);
  std::string on;
  if (!err) {
    if (nd.obj.vp && !vnode_isdir(nd.obj.vp)) err = ENOTDIR;
    on = nd.obj.path;
  }
  nameidone(&nd);
  if (err == ENOENT && path[0] == '/') {
    // A new path in the kernel's own namespace: the deepest existing directory above it must
    // be one of the kernel's (no file system holds it).
    std::string c = canonical(path.c_str()), p = c;
    // Drops one component at a time until a directory exists. For "/a/b/c" with neither "/a" nor
    // "/a/b" present, the walk reaches "/"; if that has no vnode the mount goes on "/a/b/c". If
    // "/a" exists on a mounted volume the loop stops there and ENOENT stands.
    while (p != "/") {
      size_t s = p.rfind('/');
      p = s == 0 ? "/" : p.substr(0, s);
      nameidata pd;
      pd.ctx = ctx;
      pd.flags = FOLLOW;
      int perr = namei(p.c_str(), &pd);
      bool ours = !perr && !pd.obj.vp;
      nameidone(&pd);
      // This ancestor is missing as well, so go one further up. p gets shorter each time and ends
      // at "/", which ends the loop.
      if (perr == ENOENT) continue;
      if (ours) {
        err = 0;
        on = c;
      }
      break;
    }
  }
  if (err) return err == EJUSTRETURN ? ENOENT : err;
  // The cast through uint32_t keeps a flag in bit 31 from being sign-extended: 0x80000000 stays
  // that value in 64 bits and does not turn into 0xffffffff80000000.
  return sk::mount(fstype, nullptr, on.c_str(), (uint64_t)(uint32_t)flags, data, ctx);
}

int sys_unmount(user_addr_t path, int flags) {
  nameidata nd;
  int err = lookup_path(SK_AT_FDCWD, path, LOOKUP, FOLLOW, &nd);
  mount_t mp = nullptr;
  if (!err) {
    // Only the root of a mounted volume names it; a path to something inside the volume is EINVAL.
    if (nd.obj.vp && vnode_isvroot(nd.obj.vp))
      mp = vnode_mount(nd.obj.vp);
    else
      err = EINVAL;
  }
  // Dropped before unmounting, so that this call's own hold on the root vnode does not keep the
  // volume busy.
  nameidone(&nd);
  if (err) return err == EJUSTRETURN ? ENOENT : err;
  vfs_context_t ctx = cur_ctx();
  // Besides the super-user, the user recorded as the owner of the mount may unmount it.
  if (!vfs_context_issuser(ctx) && kauth_cred_getuid(vfs_context_ucred(ctx)) != vfs_statfs(mp)->f_owner)
    return EPERM;
  return sk::unmount(mp, flags & MNT_FORCE, ctx);
}

// ---------------------------------------------------------------------------------------------
// The changing calls.

namespace {

// Creates the last component of path with make(dvp, cn, &vp) after the checks every creation
// shares.
template <class F> int create_common(user_addr_t path, F &&make) {
  nameidata nd;
  int err = lookup_path(SK_AT_FDCWD, path, CREATE, WANTPARENT, &nd);
  if (!err) {
    // The name exists already. On a read-only volume EROFS is the answer; a directory of the
    // kernel's namespace, with no vnode, gives EEXIST.
    err = nd.obj.vp && rdonly(nd.obj.vp) ? EROFS : EEXIST;
  } else if (err == EJUSTRETURN) {
    err = vn_access(nd.parent.vp, SK_W_OK | SK_X_OK, nd.ctx);
    if (!err) {
      char buf[256];
      struct componentname cn;
      last_cn(nd, CREATE, buf, &cn);
      vnode_t vp = nullptr;
      // make receives the directory, the name and a place for the new vnode. It may leave that
      // place NULL, as sys_link does; a vnode put there is released below, since these calls
      // return no object.
      err = make(nd.parent.vp, &cn, &vp, nd.ctx);
      sk::vnode_set_changed(nd.parent.vp);
      if (vp) vnode_put(vp);
    }
  }
  nameidone(&nd);
  return err;
}

// Removes vp, found as cn in dvp, after the checks every removal shares; marks both changed.
int remove_found(vnode_t dvp, vnode_t vp, struct componentname *cn, bool dir, vfs_context_t ctx) {
  // The order decides which error is seen: read-only first, then the wrong kind of object, then a
  // mount point, and permission last. The caller keeps its counts on both vnodes, as they are
  // still marked after the operation.
  int err = 0;
  if (rdonly(vp)) err = EROFS;
  else if (dir && !vnode_isdir(vp)) err = ENOTDIR;
  else if (!dir && vnode_isdir(vp)) err = EPERM;
  else if (vnode_isvroot(vp) || vnode_mount(vp) != vnode_mount(dvp)) err = EBUSY;
  if (!err) err = may_delete(dvp, vp, ctx);
  if (err) return err;
  err = dir ? VNOP_RMDIR(dvp, vp, cn, ctx) : VNOP_REMOVE(dvp, vp, cn, 0, ctx);
  sk::vnode_set_changed(dvp);
  // The removed object is marked too, because it may live on under another link or an open
  // descriptor with a changed link count.
  sk::vnode_set_changed(vp);
  return err;
}

// Removes the last component of path (a directory with dir).
int remove_path(user_addr_t path, bool dir) {
  nameidata nd;
  int err = lookup_path(SK_AT_FDCWD, path, DELETE, WANTPARENT, &nd);
  if (!err) {
    // These names do not stand for an entry that can be removed from its parent, so they are
    // refused before a vnode operation sees them. An object or a parent without a vnode belongs to
    // the kernel's namespace and gives EROFS.
    if (nd.last == ".") err = EINVAL;
    else if (nd.last == "..") err = ENOTEMPTY;
    else if (!nd.obj.vp || !nd.parent.vp) err = EROFS;
    if (!err) {
      char buf[256];
      struct componentname cn;
      last_cn(nd, DELETE, buf, &cn);
      // The name is about to go, so the file system is not asked to enter it in the name cache.
      cn.cn_flags &= ~MAKEENTRY;
      err = remove_found(nd.parent.vp, nd.obj.vp, &cn, dir, nd.ctx);
    }
  }
  nameidone(&nd);
  return err == EJUSTRETURN ? ENOENT : err;
}

// A change of attributes of the object at path (following links unless nofollow).
template <class F> int setattr_path(user_addr_t path, bool follow, F &&change) {
  nameidata nd;
  int err = lookup_path(SK_AT_FDCWD, path, LOOKUP, follow ? FOLLOW : 0, &nd);
  // rdonly is true for NULL, so change is called only with a real vnode.
  if (!err) err = rdonly(nd.obj.vp) ? EROFS : change(nd.obj.vp, nd.ctx);
  nameidone(&nd);
  return err == EJUSTRETURN ? ENOENT : err;
}

template <class F> int setattr_fd(int fd, F &&change) {
  fdref r;
  int err = fd_vnode(fd, &r);
  if (err) return err;
  if (rdonly(r.vp)) return EROFS;
  return change(r.vp, cur_ctx());
}

// check tells whether write access is still to be tested. Passing FWRITE makes vn_setattr skip
// that test, which suits a descriptor already opened for writing.
int do_truncate(vnode_t vp, off_t length, vfs_context_t ctx, bool check) {
  // Tested before the cast below, which would turn -1 into a huge unsigned size.
  if (length < 0) return EINVAL;
  struct vnode_attr va;
  VATTR_INIT(&va);
  VATTR_SET(&va, va_data_size, (uint64_t)length);
  return vn_setattr(vp, &va, check ? 0 : FWRITE, ctx);
}

int do_utimes(vnode_t vp, user_addr_t times, vfs_context_t ctx) {
  struct vnode_attr va;
  VATTR_INIT(&va);
  if (times) {
    struct timeval tv[2];
    int err = copyin(times, tv, sizeof(tv));
    if (err) return err;
    // Microseconds become nanoseconds: a tv_usec of 250000 is stored as 250000000.
    VATTR_SET(&va, va_access_time, (timespec{tv[0].tv_sec, tv[0].tv_usec * 1000}));
    VATTR_SET(&va, va_modify_time, (timespec{tv[1].tv_sec, tv[1].tv_usec * 1000}));
  } else {
    // The clock is read once, so both times are set to the same value.
    struct timespec now;
    nanotime(&now);
    VATTR_SET(&va, va_access_time, now);
    VATTR_SET(&va, va_modify_time, now);
    // Tells vn_setattr that the times are the present, for which write access is enough when the
    // caller is not the owner.
    va.va_vaflags |= VA_UTIMES_NULL;
  }
  return vn_setattr(vp, &va, 0, ctx);
}

int do_chmod(vnode_t vp, int mode, vfs_context_t ctx) {
  struct vnode_attr va;
  VATTR_INIT(&va);
  // Keeps the permission, set-id and sticky bits and drops a file type: 0100644 becomes 0644.
  VATTR_SET(&va, va_mode, (mode_t)(mode & 07777));
  return vn_setattr(vp, &va, 0, ctx);
}

int do_chown(vnode_t vp, int uid, int gid, vfs_context_t ctx) {
  struct vnode_attr va;
  VATTR_INIT(&va);
  // An id of -1 means leave it as it is. If both are -1 nothing is active, and the call succeeds
  // without a permission check.
  if (uid != -1) VATTR_SET(&va, va_uid, (uid_t)uid);
  if (gid != -1) VATTR_SET(&va, va_gid, (gid_t)gid);
  if (!va.va_active) return 0;
  return vn_setattr(vp, &va, 0, ctx);
}

int do_chflags(vnode_t vp, uint32_t flags, vfs_context_t ctx) {
  struct vnode_attr va;
  VATTR_INIT(&va);
  VATTR_SET(&va, va_flags, flags);
  return vn_setattr(vp, &va, 0, ctx);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The changing calls on vnodes: the checks of the path calls, for callers that hold the
// directory (the FUSE bridge).

namespace {

// A componentname for name (at most 255 bytes) in buf.
int name_cn(const char *name, uint32_t nameiop, uint32_t flags, vfs_context_t ctx, char *buf,
            struct componentname *cn) {
  size_t len = strlen(name);
  if (len == 0) return ENOENT;
  // 255 bytes is the longest name that fits buf with its ending zero, so buf must have 256 bytes.
  // It must also outlive cn, which points into it.
  if (len > 255) return ENAMETOOLONG;
  memcpy(buf, name, len + 1);
  memset(cn, 0, sizeof(*cn));
  cn->cn_nameiop = nameiop;
  cn->cn_flags = ISLASTCN | flags;
  cn->cn_context = ctx;
  cn->cn_pnbuf = buf;
  cn->cn_pnlen = 256;
  cn->cn_nameptr = buf;
  cn->cn_namelen = (int)len;
  return 0;
}

bool dot_name(const char *name) { return !strcmp(name, ".") || !strcmp(name, ".."); }

// The name name in dvp for a change: *vpp the object (I/O count), or NULL when a CREATE or
// RENAME target is missing.
int change_lookup(vnode_t dvp, const char *name, uint32_t nameiop, vfs_context_t ctx,
                  vnode_t *vpp) {
  *vpp = nullptr;
  if (!vnode_isdir(dvp)) return ENOTDIR;
  int err = vn_lookup(dvp, name, strlen(name), nameiop, NOCACHE, ctx, vpp);
  // A missing target is success with *vpp left NULL, which is how vn_create, vn_link and vn_rename
  // tell that the name is free.
  if (err == EJUSTRETURN) return 0;
  // Success without a vnode would be read as a free name by the callers, so it is turned into an
  // error.
  if (!err && !*vpp) return EIO;
  return err;
}

// A file system that cannot answer counts as case-sensitive, so two names of one file are then
// left alone by the rename calls.
bool same_file_case_sensitive(vnode_t vp, vfs_context_t ctx) {
  int v = 1;
  return VNOP_PATHCONF(vp, SK_PC_CASE_SENSITIVE, &v, ctx) != 0 || v != 0;
}

} // namespace

// Tests the active attributes group by group and makes a single change at the end, so a request
// refused for one attribute changes none of them. An fflag with FWRITE says that the right to
// write was settled when the file was opened.
int vn_setattr(vnode_t vp, struct vnode_attr *va, int fflag, vfs_context_t ctx) {
  if (rdonly(vp)) return EROFS;
  int err = 0;
  if (VATTR_IS_ACTIVE(va, va_data_size)) {
    if (vnode_isdir(vp)) return EISDIR;
    if (!vnode_isreg(vp)) return EINVAL;
    if (!(fflag & FWRITE)) err = vn_access(vp, SK_W_OK, ctx);
    if (err) return err;
  }
  if (VATTR_IS_ACTIVE(va, va_mode) && (err = owner_or_su(vp, ctx))) return err;
  if (VATTR_IS_ACTIVE(va, va_access_time) || VATTR_IS_ACTIVE(va, va_modify_time) ||
      VATTR_IS_ACTIVE(va, va_create_time)) {
    err = owner_or_su(vp, ctx);
    // Setting the times to now needs only write access.
    if (err && (va->va_vaflags & VA_UTIMES_NULL)) err = vn_access(vp, SK_W_OK, ctx);
    if (err) return err;
  }
  if (VATTR_IS_ACTIVE(va, va_uid) || VATTR_IS_ACTIVE(va, va_gid)) {
    struct vnode_attr cur;
    VATTR_INIT(&cur);
    VATTR_WANTED(&cur, va_uid);
    VATTR_WANTED(&cur, va_gid);
    err = getattr_presented(vp, &cur, ctx);
    if (err) return err;
    if (!vfs_context_issuser(ctx)) {
      err = owner_or_su(vp, ctx);
      if (err) return err;
      // An owner without privilege may name the present uid but not give the file away. The group
      // may stay as it is or become one the caller belongs to: from group 20 to group 80 only as a
      // member of 80.
      if (VATTR_IS_ACTIVE(va, va_uid) && va->va_uid != cur.va_uid) return EPERM;
      int member = 0;
      if (VATTR_IS_ACTIVE(va, va_gid))
        kauth_cred_ismember_gid(vfs_context_ucred(ctx), va->va_gid, &member);
      if (VATTR_IS_ACTIVE(va, va_gid) && va->va_gid != cur.va_gid && !member) return EPERM;
    }
  }
  if (VATTR_IS_ACTIVE(va, va_flags)) {
    err = owner_or_su(vp, ctx);
    if (err) return err;
    // The present flags are needed to see which bits would change. With 0x00020000 set, asking for
    // 0x00020001 differs only in the low half and passes; asking for 0 would clear a system flag
    // and is EPERM for an ordinary owner.
    struct vnode_attr cur;
    VATTR_INIT(&cur);
    VATTR_WANTED(&cur, va_flags);
    err = VNOP_GETATTR(vp, &cur, ctx);
    if (err) return err;
    // The system flags (the upper half) are the super-user's.
    if (!vfs_context_issuser(ctx) && ((cur.va_flags ^ va->va_flags) & 0xffff0000u)) return EPERM;
  }
  return setattr_checked(vp, va, ctx);
}

int vn_create(vnode_t dvp, const char *name, struct vnode_attr *va, const char *target,
              vfs_context_t ctx, vnode_t *vpp) {
  *vpp = nullptr;
  if (!VATTR_IS_ACTIVE(va, va_type)) return EINVAL;
  const enum vtype type = va->va_type;
  if (type != VREG && type != VDIR && type != VLNK && type != VFIFO && type != VSOCK &&
      type != VCHR && type != VBLK)
    return EINVAL;
  // A link must have a target and nothing else may have one.
  if ((type == VLNK) != (target != nullptr)) return EINVAL;
  // Both names exist in a directory already, so this is the same answer as for any other existing
  // name.
  if (dot_name(name)) return EEXIST;
  vnode_t vp;
  int err = change_lookup(dvp, name, CREATE, ctx, &vp);
  if (err) return err;
  if (vp) {
    vnode_put(vp);
    return EEXIST;
  }
  if ((type == VCHR || type == VBLK) && !vfs_context_issuser(ctx)) return EPERM;
  char buf[256];
  struct componentname cn;
  err = name_cn(name, CREATE, MAKEENTRY, ctx, buf, &cn);
  if (err) return err;
  // Types other than regular file, directory and link go to VNOP_MKNOD, which reads the kind from
  // va. The list of types above keeps unknown ones from getting here.
  switch (type) {
  case VREG: err = VNOP_CREATE(dvp, &vp, &cn, va, ctx); break;
  case VDIR: err = VNOP_MKDIR(dvp, &vp, &cn, va, ctx); break;
  case VLNK: err = VNOP_SYMLINK(dvp, &vp, &cn, va, const_cast<char *>(target), ctx); break;
  default: err = VNOP_MKNOD(dvp, &vp, &cn, va, ctx); break;
  }
  sk::vnode_set_changed(dvp);
  if (!err && !vp) err = EIO;
  // A vnode that came with an error is given back, so the caller owns an I/O count only when this
  // returns 0.
  if (err) {
    if (vp) vnode_put(vp);
    return err;
  }
  *vpp = vp;
  return 0;
}

int vn_remove(vnode_t dvp, const char *name, bool dir, vfs_context_t ctx) {
  if (!strcmp(name, ".")) return EINVAL;
  if (!strcmp(name, "..")) return ENOTEMPTY;
  vnode_t vp;
  int err = change_lookup(dvp, name, DELETE, ctx, &vp);
  if (err) return err;
  if (!vp) return ENOENT;
  char buf[256];
  struct componentname cn;
  err = name_cn(name, DELETE, 0, ctx, buf, &cn);
  if (!err) err = remove_found(dvp, vp, &cn, dir, ctx);
  // Put only now, because remove_found still marks vp changed after the removal.
  vnode_put(vp);
  return err;
}

int vn_rename(vnode_t fdvp, const char *fname, vnode_t tdvp, const char *tname,
              vfs_context_t ctx, bool noreplace) {
  if (dot_name(fname) || dot_name(tname)) return EINVAL;
  if (vnode_mount(fdvp) != vnode_mount(tdvp)) return EXDEV;
  vnode_t fvp = nullptr, tvp = nullptr;
  // The source is looked up with DELETE and must exist; the target uses RENAME and may be missing,
  // which leaves tvp NULL.
  int err = change_lookup(fdvp, fname, DELETE, ctx, &fvp);
  if (!err && !fvp) err = ENOENT;
  if (!err) err = change_lookup(tdvp, tname, RENAME, ctx, &tvp);
  if (!err && noreplace && tvp) err = EEXIST;
  // A child on another mount than its directory means that a volume is mounted on that name, so
  // the rename would cross volumes.
  if (!err && (vnode_mount(fvp) != vnode_mount(fdvp) ||
               (tvp && vnode_mount(tvp) != vnode_mount(tdvp))))
    err = EXDEV;
  if (!err && (rdonly(fvp) || rdonly(tdvp))) err = EROFS;
  if (!err && tvp) {
    if (vnode_isdir(fvp) && !vnode_isdir(tvp)) err = ENOTDIR;
    else if (!vnode_isdir(fvp) && vnode_isdir(tvp)) err = EISDIR;
  }
  if (!err && (vnode_isvroot(fvp) || (tvp && vnode_isvroot(tvp)))) err = EBUSY;
  if (!err) err = may_delete(fdvp, fvp, ctx);
  // Replacing a target removes it, so the same rules as for a removal apply to it. With no target,
  // or with the source itself as target, only the right to change the directory is needed.
  if (!err && tvp && tvp != fvp) err = may_delete(tdvp, tvp, ctx);
  if (!err && (!tvp || tvp == fvp)) err = vn_access(tdvp, SK_W_OK | SK_X_OK, ctx);
  // Two names of one file: nothing to do, unless the names may differ only in case on a
  // case-insensitive volume, which the file system renames.
  bool nothing = !err && fvp == tvp && (fdvp != tdvp || same_file_case_sensitive(fvp, ctx));
  char fbuf[256], tbuf[256];
  struct componentname fcn, tcn;
  if (!err && !nothing) err = name_cn(fname, DELETE, 0, ctx, fbuf, &fcn);
  if (!err && !nothing) err = name_cn(tname, RENAME, 0, ctx, tbuf, &tcn);
  if (!err && !nothing) {
    // Also reached with fvp equal to tvp, as when "a" becomes "A" in one directory of a
    // case-insensitive volume: one file is found under both names, yet the entry has to be
    // rewritten.
    err = VNOP_RENAME(fdvp, fvp, &fcn, tdvp, tvp, &tcn, ctx);
    sk::vnode_set_changed(fdvp);
    sk::vnode_set_changed(fvp);
    sk::vnode_set_changed(tdvp);
    if (tvp) sk::vnode_set_changed(tvp);
  }
  if (tvp) vnode_put(tvp);
  if (fvp) vnode_put(fvp);
  return err;
}

int vn_link(vnode_t vp, vnode_t tdvp, const char *name, vfs_context_t ctx) {
  // Directories get no second name, whoever asks.
  if (vnode_isdir(vp)) return EPERM;
  if (vnode_mount(vp) != vnode_mount(tdvp)) return EXDEV;
  if (dot_name(name)) return EEXIST;
  vnode_t tvp;
  int err = change_lookup(tdvp, name, CREATE, ctx, &tvp);
  if (err) return err;
  if (tvp) {
    vnode_put(tvp);
    return EEXIST;
  }
  if (rdonly(vp)) return EROFS;
  char buf[256];
  struct componentname cn;
  err = name_cn(name, CREATE, MAKEENTRY, ctx, buf, &cn);
  if (err) return err;
  err = VNOP_LINK(vp, tdvp, &cn, ctx);
  sk::vnode_set_changed(tdvp);
  // The linked file is marked as well as the directory, as its link count has changed.
  sk::vnode_set_changed(vp);
  return err;
}

int sys_mkdir(user_addr_t path, int mode) {
  return create_common(path, [&](vnode_t dvp, struct componentname *cn, vnode_t *vpp,
                                 vfs_context_t ctx) {
    struct vnode_attr va;
    VATTR_INIT(&va);
    VATTR_SET(&va, va_type, VDIR);
    VATTR_SET(&va, va_mode, (mode_t)(mode & 07777));
    return VNOP_MKDIR(dvp, vpp, cn, &va, ctx);
  });
}

int sys_symlink(user_addr_t target, user_addr_t path) {
  std::string t;
  // The target is stored as text and not looked up, so it may name something that does not exist.
  // An empty one fails with ENOENT in copyin_path.
  int err = copyin_path(target, &t);
  if (err) return err;
  return create_common(path, [&](vnode_t dvp, struct componentname *cn, vnode_t *vpp,
                                 vfs_context_t ctx) {
    struct vnode_attr va;
    VATTR_INIT(&va);
    VATTR_SET(&va, va_type, VLNK);
    VATTR_SET(&va, va_mode, (mode_t)0755);
    return VNOP_SYMLINK(dvp, vpp, cn, &va, t.data(), ctx);
  });
}

int sys_mknod(user_addr_t path, int mode, int dev) {
  enum vtype type = IFTOVT((mode_t)mode);
  if (type != VCHR && type != VBLK && type != VFIFO && type != VSOCK && type != VREG)
    return EINVAL;
  // Only a FIFO may be made here without being the super-user; even a regular file needs that
  // through this call.
  if (type != VFIFO && !vfs_context_issuser(cur_ctx())) return EPERM;
  return create_common(path, [&](vnode_t dvp, struct componentname *cn, vnode_t *vpp,
                                 vfs_context_t ctx) {
    struct vnode_attr va;
    VATTR_INIT(&va);
    VATTR_SET(&va, va_type, type);
    VATTR_SET(&va, va_mode, (mode_t)(mode & 07777));
    // The device number means something only for device nodes, so it is left inactive for the
    // other types.
    if (type == VCHR || type == VBLK) VATTR_SET(&va, va_rdev, (dev_t)dev);
    return VNOP_MKNOD(dvp, vpp, cn, &va, ctx);
  });
}

int sys_rmdir(user_addr_t path) { return remove_path(path, true); }

int sys_unlink(user_addr_t path) { return remove_path(path, false); }

int sys_rename(user_addr_t from, user_addr_t to) {
  nameidata fnd, tnd;
  int err = lookup_path(SK_AT_FDCWD, from, DELETE, WANTPARENT, &fnd);
  if (err) {
    nameidone(&fnd);
    return err == EJUSTRETURN ? ENOENT : err;
  }
  if (fnd.last == "." || fnd.last == ".." || !fnd.obj.vp || !fnd.parent.vp) err = EINVAL;
  if (!err) {
    // Skipped when the source was refused. tnd then stays as constructed, and nameidone still runs
    // on it at the end.
    err = lookup_path(SK_AT_FDCWD, to, RENAME, WANTPARENT, &tnd);
    if (err == EJUSTRETURN) err = 0;
    if (!err && (tnd.last == "." || tnd.last == ".." || !tnd.parent.vp)) err = EINVAL;
  }
  if (!err && vnode_mount(fnd.obj.vp) != vnode_mount(tnd.parent.vp)) err = EXDEV;
  // A target on another mount than its parent is the root of a mounted volume, which cannot be
  // replaced.
  if (!err && tnd.obj.vp && vnode_mount(tnd.obj.vp) != vnode_mount(tnd.parent.vp)) err = EXDEV;
  if (!err && (rdonly(fnd.obj.vp) || rdonly(tnd.parent.vp))) err = EROFS;
  if (!err && tnd.obj.vp) {
    if (vnode_isdir(fnd.obj.vp) && !vnode_isdir(tnd.obj.vp)) err = ENOTDIR;
    else if (!vnode_isdir(fnd.obj.vp) && vnode_isdir(tnd.obj.vp)) err = EISDIR;
  }
  if (!err && vnode_isvroot(fnd.obj.vp)) err = EBUSY;
  if (!err) err = may_delete(fnd.parent.vp, fnd.obj.vp, fnd.ctx);
  // An existing target is about to be removed, so it must pass the rules of a removal; a free name
  // needs only write and search on its directory.
  if (!err && tnd.obj.vp) err = may_delete(tnd.parent.vp, tnd.obj.vp, tnd.ctx);
  if (!err && !tnd.obj.vp) err = vn_access(tnd.parent.vp, SK_W_OK | SK_X_OK, tnd.ctx);
  if (!err && fnd.obj.vp == tnd.obj.vp &&
      (fnd.parent.vp != tnd.parent.vp || same_file_case_sensitive(fnd.obj.vp, fnd.ctx))) {
    // The same file under two names: nothing to do (on a case-insensitive volume the names
    // may differ only in case, a rename the file system makes).
    nameidone(&fnd);
    nameidone(&tnd);
    return 0;
  }
  if (!err) {
    char fbuf[256], tbuf[256];
    struct componentname fcn, tcn;
    last_cn(fnd, DELETE, fbuf, &fcn);
    last_cn(tnd, RENAME, tbuf, &tcn);
    // The old name is going away and the new one is not yet in place, so neither is offered to the
    // name cache.
    fcn.cn_flags &= ~MAKEENTRY;
    tcn.cn_flags &= ~MAKEENTRY;
    err = VNOP_RENAME(fnd.parent.vp, fnd.obj.vp, &fcn, tnd.parent.vp, tnd.obj.vp, &tcn,
                      fnd.ctx);
    sk::vnode_set_changed(fnd.parent.vp);
    sk::vnode_set_changed(fnd.obj.vp);
    sk::vnode_set_changed(tnd.parent.vp);
    if (tnd.obj.vp) sk::vnode_set_changed(tnd.obj.vp);
  }
  nameidone(&fnd);
  nameidone(&tnd);
  return err;
}

int sys_link(user_addr_t from, user_addr_t to) {
  nameidata fnd;
  // Links are not followed, so linking to a symbolic link gives that link a second name and not
  // its target.
  int err = lookup_path(SK_AT_FDCWD, from, LOOKUP, 0, &fnd);
  if (err) {
    nameidone(&fnd);
    return err == EJUSTRETURN ? ENOENT : err;
  }
  if (!fnd.obj.vp) err = EPERM;
  else if (vnode_isdir(fnd.obj.vp)) err = EPERM;
  vnode_t vp = fnd.obj.vp;
  if (!err) {
    // fnd keeps vp held until create_common has returned. The unnamed parameter stays NULL as
    // linking makes no new vnode, and create_common marks the directory while this marks the file.
    // As the name is looked up first, an existing one gives EEXIST before EXDEV can arise.
    err = create_common(to, [&](vnode_t dvp, struct componentname *cn, vnode_t *,
                                vfs_context_t ctx) {
      if (vnode_mount(dvp) != vnode_mount(vp)) return EXDEV;
      if (rdonly(vp)) return EROFS;
      int e = VNOP_LINK(vp, dvp, cn, ctx);
      sk::vnode_set_changed(vp);
      return e;
    });
  }
  nameidone(&fnd);
  return err;
}

int sys_truncate(user_addr_t path, off_t length) {
  return setattr_path(path, true,
                      [&](vnode_t vp, vfs_context_t ctx) { return do_truncate(vp, length, ctx, true); });
}

int sys_ftruncate(int fd, off_t length) {
  fdref r;
  int err = fd_vnode(fd, &r);
  if (err) return err;
  // The right to write was decided when the descriptor was opened, so do_truncate is told not to
  // check it again. A file whose mode has since lost write permission can still be truncated
  // through it.
  if (!(r.fp->fflag & FWRITE)) return EINVAL;
  if (!r.vp) return EINVAL;
  if (rdonly(r.vp)) return EROFS;
  return do_truncate(r.vp, length, cur_ctx(), false);
}

int sys_utimes(user_addr_t path, user_addr_t times) {
  return setattr_path(path, true,
                      [&](vnode_t vp, vfs_context_t ctx) { return do_utimes(vp, times, ctx); });
}
int sys_futimes(int fd, user_addr_t times) {
  return setattr_fd(fd, [&](vnode_t vp, vfs_context_t ctx) { return do_utimes(vp, times, ctx); });
}
int sys_chmod(user_addr_t path, int mode) {
  return setattr_path(path, true,
                      [&](vnode_t vp, vfs_context_t ctx) { return do_chmod(vp, mode, ctx); });
}
int sys_fchmod(int fd, int mode) {
  return setattr_fd(fd, [&](vnode_t vp, vfs_context_t ctx) { return do_chmod(vp, mode, ctx); });
}
int sys_chown(user_addr_t path, int uid, int gid) {
  return setattr_path(path, true,
                      [&](vnode_t vp, vfs_context_t ctx) { return do_chown(vp, uid, gid, ctx); });
}
int sys_lchown(user_addr_t path, int uid, int gid) {
  // The one path call for attributes here that does not follow a link in the last place, so the
  // link's own owner and group change.
  return setattr_path(path, false,
                      [&](vnode_t vp, vfs_context_t ctx) { return do_chown(vp, uid, gid, ctx); });
}
int sys_fchown(int fd, int uid, int gid) {
  return setattr_fd(fd,
                    [&](vnode_t vp, vfs_context_t ctx) { return do_chown(vp, uid, gid, ctx); });
}
int sys_chflags(user_addr_t path, uint32_t flags) {
  return setattr_path(path, true,
                      [&](vnode_t vp, vfs_context_t ctx) { return do_chflags(vp, flags, ctx); });
}
int sys_fchflags(int fd, uint32_t flags) {
  return setattr_fd(fd,
                    [&](vnode_t vp, vfs_context_t ctx) { return do_chflags(vp, flags, ctx); });
}

} // namespace sk

// The vnode layer under the system calls, also used by the kernel host's FUSE bridge: open and
// close paired with the vnode operations, reads and writes, stat with the ownership presentation,
// directory entries, symbolic links, extended attributes (the kernel's own "com.apple.system."
// names kept from file systems), the resource fork, pathconf, statfs and the volume attributes,
// and the callers' credentials.
#include "bsd_internal.h"

#include "kpi/uio.h"
#include "sk/testctl.h"
#include "sk/vfs.h"

#include <cstring>

namespace sk::bsd {

// The length leaves out the literal's terminating NUL, so this is a prefix test:
// "com.apple.system.Security" matches, and so does the bare prefix itself.
bool xattr_protected(const char *name) {
  return strncmp(name, "com.apple.system.", sizeof("com.apple.system.") - 1) == 0;
}

// Builds a directory's stat from the path alone, with no vnode or file system call. Fields not set
// below stay zero, so the owner is uid 0 and the times are zero.
void namespace_stat(const std::string &path, bsd_stat *sb) {
  memset(sb, 0, sizeof(*sb));
  sb->st_mode = S_IFDIR | 0755;
  sb->st_nlink = 2;
  uint64_t h = 1469598103934665603ULL;
  for (char c : path) h = (h ^ (unsigned char)c) * 1099511628211ULL;
  // The number is a hash of the path, so the same path gets the same inode on each call. Setting
  // the low bit makes it odd, hence never zero and never equal to the 2 kept for "/".
  sb->st_ino = path == "/" ? 2 : (h | 1);
  sb->st_blksize = 4096;
}

} // namespace sk::bsd

namespace sk {

using namespace sk::bsd;

// Each caller has a process of its own that carries the credentials. Supplementary groups are set
// only for a non-null list with a positive count; otherwise whatever proc_create set up stands.
caller::caller(uid_t uid, gid_t gid, const gid_t *groups, int ngroups, pid_t pid)
    : proc_(proc_create(pid, uid, gid, "caller")) {
  if (groups && ngroups > 0) proc_set_groups(proc_, groups, ngroups);
}

caller::~caller() {
  // Open files are closed while the process still exists, since closing them works through it;
  // destroying it first would leave nothing to close them from.
  proc_close_all(proc_);
  proc_destroy(proc_);
}

vfs_context_t caller::ctx() const { return proc_context(proc_); }

namespace {

// Shared by both opens. On success the vnode holds one more use reference and the file system has
// seen one VNOP_OPEN, and vn_close undoes both. On failure neither is left behind.
int open_common(vnode_t vp, int fmode, vfs_context_t ctx, bool check) {
  // An open must ask for reading or writing, except an event-only open, which may ask for neither.
  if (!(fmode & (FREAD | FWRITE)) && !(fmode & SK_O_EVTONLY)) return EINVAL;
  if ((fmode & FWRITE) && vnode_isdir(vp)) return EISDIR;
  if (vnode_islnk(vp) && !(fmode & SK_O_SYMLINK)) return ELOOP;
  int amode = 0;
  if (fmode & FREAD) amode |= SK_R_OK;
  // Truncation changes the file, so it needs write permission even when the descriptor itself is
  // opened for reading.
  if (fmode & (FWRITE | SK_O_TRUNC)) amode |= SK_W_OK;
  // An event-only open leaves amode at 0, and the check then falls back to SK_F_OK, which asks for
  // no read or write right.
  int err = check ? vn_access(vp, amode ? amode : SK_F_OK, ctx) : 0;
  if (err) return err;
  if ((fmode & FWRITE) && vnode_mount(vp) && vfs_isrdonly(vnode_mount(vp))) return EROFS;
  err = VNOP_OPEN(vp, fmode, ctx);
  if (err) return err;
  err = vnode_ref(vp);
  if (err) {
    // The file system already counts this open, so a failed reference must be balanced with a
    // close using the same fmode.
    VNOP_CLOSE(vp, fmode, ctx);
    return err;
  }
  return 0;
}

} // namespace

int vn_open(vnode_t vp, int fmode, vfs_context_t ctx) { return open_common(vp, fmode, ctx, true); }

// Skips the permission check because the file's own mode may deny its creator: a file created as
// 0444 with a writing descriptor must still open. The directory, symlink and read-only mount
// checks still apply.
int vn_open_created(vnode_t vp, int fmode, vfs_context_t ctx) {
  return open_common(vp, fmode, ctx, false);
}

// Undoes one successful open. The fmode should be the one given at open, since the file system
// receives it and FWRITE selects the change mark.
int vn_close(vnode_t vp, int fmode, vfs_context_t ctx) {
  // The I/O reference keeps the vnode usable during VNOP_CLOSE. If it can't be had, the file
  // system call is skipped and 0 is returned, but the use reference from open is still dropped.
  int gerr = vnode_getwithref(vp);
  int err = gerr ? 0 : VNOP_CLOSE(vp, fmode, ctx);
  if (fmode & FWRITE) sk::vnode_set_changed(vp);
  // The use reference goes first, while the I/O reference taken above still holds the vnode; the
  // put then comes last.
  vnode_rele(vp);
  if (!gerr) vnode_put(vp);
  return err;
}

// The count in done is set even when the read fails, so a caller can see a partial transfer. With
// len 100 and a residual of 30, done is 70 whatever the error.
int vn_read(vnode_t vp, void *buf, size_t len, off_t offset, int ioflag, vfs_context_t ctx,
            size_t *done) {
  *done = 0;
  if (vnode_isdir(vp)) return EISDIR;
  if (offset < 0) return EINVAL;
  // A zero-length read ends here without reaching the file system, but only after the directory
  // and offset checks have had their say.
  if (len == 0) return 0;
  uio_t uio = kuio(buf, len, offset, UIO_READ);
  if (!uio) return ENOMEM;
  int err = VNOP_READ(vp, uio, ioflag, ctx);
  *done = len - (size_t)uio_resid(uio);
  uio_free(uio);
  return err;
}

// Mirrors vn_read, with the read-only mount check added. A zero-length write isn't cut short here:
// it goes on to the file system.
int vn_write(vnode_t vp, const void *buf, size_t len, off_t offset, int ioflag,
             vfs_context_t ctx, size_t *done) {
  *done = 0;
  if (vnode_isdir(vp)) return EISDIR;
  if (vnode_mount(vp) && vfs_isrdonly(vnode_mount(vp))) return EROFS;
  if (offset < 0) return EINVAL;
  uio_t uio = kuio(const_cast<void *>(buf), len, offset, UIO_WRITE);
  if (!uio) return ENOMEM;
  int err = VNOP_WRITE(vp, uio, ioflag, ctx);
  *done = len - (size_t)uio_resid(uio);
  uio_free(uio);
  // Done even after an error, because part of the data may have been written before the failure.
  sk::vnode_set_changed(vp);
  return err;
}

int vn_getattr(vnode_t vp, struct vnode_attr *va, vfs_context_t ctx) {
  return getattr_presented(vp, va, ctx);
}

// Asks for all the attributes in one call, then converts them. The sb is left untouched if that
// call fails, and attributes the file system doesn't support get fallbacks where one is given
// below.
int vn_stat(vnode_t vp, bsd_stat *sb, vfs_context_t ctx) {
  struct vnode_attr va;
  VATTR_INIT(&va);
  VATTR_WANTED(&va, va_fsid);
  VATTR_WANTED(&va, va_fileid);
  VATTR_WANTED(&va, va_mode);
  VATTR_WANTED(&va, va_nlink);
  VATTR_WANTED(&va, va_uid);
  VATTR_WANTED(&va, va_gid);
  VATTR_WANTED(&va, va_rdev);
  VATTR_WANTED(&va, va_total_size);
  VATTR_WANTED(&va, va_data_size);
  VATTR_WANTED(&va, va_total_alloc);
  VATTR_WANTED(&va, va_iosize);
  VATTR_WANTED(&va, va_access_time);
  VATTR_WANTED(&va, va_modify_time);
  VATTR_WANTED(&va, va_change_time);
  VATTR_WANTED(&va, va_create_time);
  VATTR_WANTED(&va, va_flags);
  VATTR_WANTED(&va, va_gen);
  int err = getattr_presented(vp, &va, ctx);
  if (err) return err;
  memset(sb, 0, sizeof(*sb));
  mount_t mp = vnode_mount(vp);
  // Without a file system id of its own, the device number comes from the first word of the
  // mount's fsid, or is 0 for a vnode with no mount.
  sb->st_dev = VATTR_IS_SUPPORTED(&va, va_fsid) ? (int32_t)va.va_fsid
               : mp                              ? vfs_statfs(mp)->f_fsid.val[0]
                                                 : 0;
  sb->st_ino = va.va_fileid;
  // The type bits come from the vnode, not from va_mode, whose own type bits are masked off. The
  // two can therefore never be mixed in st_mode.
  mode_t type = (mode_t)VTTOIF(vnode_vtype(vp));
  sb->st_mode = (uint16_t)(type | (va.va_mode & ~S_IFMT));
  sb->st_nlink = VATTR_IS_SUPPORTED(&va, va_nlink) ? (uint16_t)va.va_nlink : 1;
  sb->st_uid = va.va_uid;
  sb->st_gid = va.va_gid;
  sb->st_rdev = (vnode_vtype(vp) == VCHR || vnode_vtype(vp) == VBLK) ? (int32_t)va.va_rdev : 0;
  sb->st_atimespec = va.va_access_time;
  sb->st_mtimespec = va.va_modify_time;
  sb->st_ctimespec = va.va_change_time;
  sb->st_birthtimespec = va.va_create_time;
  sb->st_size = (int64_t)(VATTR_IS_SUPPORTED(&va, va_data_size) ? va.va_data_size
                                                                : va.va_total_size);
  // Allocation is counted in 512-byte units, rounded up: 4097 bytes give (4097 + 511) / 512 = 9
  // blocks.
  sb->st_blocks = (int64_t)((va.va_total_alloc + 511) / 512);
  sb->st_blksize = VATTR_IS_SUPPORTED(&va, va_iosize) ? (int32_t)va.va_iosize : 4096;
  sb->st_flags = va.va_flags;
  // The generation number is the super-user's to see.
  sb->st_gen = vfs_context_issuser(ctx) ? va.va_gen : 0;
  return 0;
}

// The offset is both input and output: the caller passes back what it got to continue the listing.
// A file system error leaves it unchanged, though bytes still tells how much was copied.
int vn_readdir(vnode_t vp, off_t *offset, void *buf, size_t len, vfs_context_t ctx,
               size_t *bytes, int *eof) {
  *bytes = 0;
  *eof = 0;
  if (!vnode_isdir(vp)) return ENOTDIR;
  if (len < 12) return EINVAL;
  int err = vn_access(vp, SK_R_OK, ctx);
  if (err) return err;
  uio_t uio = kuio(buf, len, *offset, UIO_READ);
  if (!uio) return ENOMEM;
  int num = 0;
  err = VNOP_READDIR(vp, uio, 0, eof, &num, ctx);
  *bytes = len - (size_t)uio_resid(uio);
  if (!err) *offset = uio_offset(uio);
  uio_free(uio);
  return err;
}

// The result is counted, not terminated: no NUL is added here, so the caller must use len.
int vn_readlink(vnode_t vp, char *buf, size_t buflen, vfs_context_t ctx, size_t *len) {
  *len = 0;
  if (!vnode_islnk(vp)) return EINVAL;
  int err = vn_access(vp, SK_R_OK, ctx);
  if (err) return err;
  uio_t uio = kuio(buf, buflen, 0, UIO_READ);
  if (!uio) return ENOMEM;
  err = VNOP_READLINK(vp, uio, ctx);
  *len = buflen - (size_t)uio_resid(uio);
  uio_free(uio);
  return err;
}

// With a null buf this is a size query; otherwise size is the number of bytes copied. It stays 0
// when a check or the query fails.
int vn_getxattr(vnode_t vp, const char *name, void *buf, size_t buflen, uint32_t position,
                int options, vfs_context_t ctx, size_t *size) {
  *size = 0;
  if (!name || !*name) return EINVAL;
  if (strlen(name) > SK_XATTR_MAXNAMELEN) return ENAMETOOLONG;
  // Reading a protected name looks just like a missing attribute, whereas setting or removing one
  // is refused with EPERM.
  if (xattr_protected(name)) return ENOATTR;
  // Only the resource fork can be read from the middle; any other attribute must be read from
  // position 0.
  if (position != 0 && strcmp(name, SK_XATTR_RESOURCEFORK_NAME) != 0) return EINVAL;
  int err = vn_access(vp, SK_R_OK, ctx);
  if (err) return err;
  // The vnode has already been chosen, so whether to follow a link no longer matters and the flag
  // is kept from the file system.
  options &= ~SK_XATTR_NOFOLLOW;
  if (!buf) {
    size_t sz = 0;
    err = VNOP_GETXATTR(vp, name, nullptr, &sz, options, ctx);
    if (!err) *size = sz;
    return err;
  }
  uio_t uio = kuio(buf, buflen, position, UIO_READ);
  if (!uio) return ENOMEM;
  err = VNOP_GETXATTR(vp, name, uio, nullptr, options, ctx);
  *size = buflen - (size_t)uio_resid(uio);
  uio_free(uio);
  return err;
}

int vn_listxattr(vnode_t vp, char *buf, size_t buflen, int options, vfs_context_t ctx,
                 size_t *size) {
  *size = 0;
  int err = vn_access(vp, SK_R_OK, ctx);
  if (err) return err;
  options &= ~SK_XATTR_NOFOLLOW;
  // The whole list is read into the kernel first so that the kernel's own names can be taken
  // out of it (and out of the size the caller is told).
  size_t need = 0;
  err = VNOP_LISTXATTR(vp, nullptr, &need, options, ctx);
  if (err) return err;
  // The list can grow between the size query and the read, so ERANGE leads to a new query and
  // another read. After four retries a further ERANGE is returned to the caller.
  for (int tries = 0;; tries++) {
    // The extra byte keeps the vector non-empty, with a real data pointer, when the list has no
    // names.
    std::vector<char> all(need + 1);
    uio_t uio = kuio(all.data(), need, 0, UIO_READ);
    if (!uio) return ENOMEM;
    err = VNOP_LISTXATTR(vp, uio, nullptr, options, ctx);
    size_t got = need - (size_t)uio_resid(uio);
    uio_free(uio);
    if (err == ERANGE && tries < 4) {
      // The list grew meanwhile.
      need = 0;
      err = VNOP_LISTXATTR(vp, nullptr, &need, options, ctx);
      if (err) return err;
      continue;
    }
    if (err) return err;
    std::string out;
    // Names lie end to end, each with its NUL. For "a", a protected name and "b", out becomes
    // "a\0b\0", 4 bytes. The strnlen bound stops the scan at got if the last NUL is absent.
    for (size_t i = 0; i < got;) {
      size_t n = strnlen(all.data() + i, got - i);
      std::string name(all.data() + i, n);
      i += n + 1;
      if (!name.empty() && !xattr_protected(name.c_str())) {
        out += name;
        out.push_back('\0');
      }
    }
    if (!buf) {
      *size = out.size();
      return 0;
    }
    // The filtered size is what must fit, so a buffer too small for the raw list can still do. On
    // ERANGE nothing is copied and size stays 0.
    if (out.size() > buflen) return ERANGE;
    memcpy(buf, out.data(), out.size());
    *size = out.size();
    return 0;
  }
}

int vn_setxattr(vnode_t vp, const char *name, const void *buf, size_t len, uint32_t position,
                int options, vfs_context_t ctx) {
  if (!name || !*name) return EINVAL;
  if (strlen(name) > SK_XATTR_MAXNAMELEN) return ENAMETOOLONG;
  // Create demands that the attribute be absent and replace that it exist, so the pair can't be
  // met together.
  if ((options & (SK_XATTR_CREATE | SK_XATTR_REPLACE)) == (SK_XATTR_CREATE | SK_XATTR_REPLACE))
    return EINVAL;
  if (vnode_mount(vp) && vfs_isrdonly(vnode_mount(vp))) return EROFS;
  if (xattr_protected(name)) return EPERM;
  int err = vn_access(vp, SK_W_OK, ctx);
  if (err) return err;
  uio_t uio = kuio(const_cast<void *>(buf), len, position, UIO_WRITE);
  if (!uio) return ENOMEM;
  err = VNOP_SETXATTR(vp, name, uio, options & ~SK_XATTR_NOFOLLOW, ctx);
  uio_free(uio);
  // As in vn_write, this runs whatever the outcome, since a failed call may have changed
  // something.
  sk::vnode_set_changed(vp);
  return err;
}

// Makes the same checks in the same order as vn_setxattr, so a read-only mount gives EROFS even
// for a protected name.
int vn_removexattr(vnode_t vp, const char *name, int options, vfs_context_t ctx) {
  if (!name || !*name) return EINVAL;
  if (strlen(name) > SK_XATTR_MAXNAMELEN) return ENAMETOOLONG;
  if (vnode_mount(vp) && vfs_isrdonly(vnode_mount(vp))) return EROFS;
  if (xattr_protected(name)) return EPERM;
  int err = vn_access(vp, SK_W_OK, ctx);
  if (err) return err;
  err = VNOP_REMOVEXATTR(vp, name, options & ~SK_XATTR_NOFOLLOW, ctx);
  sk::vnode_set_changed(vp);
  return err;
}

// On success the stream vnode is passed on with the reference the file system gave it; nothing is
// released here. On any failure svpp is null.
int vn_rsrcfork(vnode_t vp, vfs_context_t ctx, vnode_t *svpp) {
  *svpp = nullptr;
  if (!vnode_isreg(vp)) return EPERM;
  vnode_t svp = nullptr;
  int err = VNOP_GETNAMEDSTREAM(vp, &svp, SK_XATTR_RESOURCEFORK_NAME, NS_OPEN, 0, ctx);
  if (err) return err;
  // A file system that reports success but gives no stream is treated as having no resource fork,
  // so callers needn't test for null after a 0.
  if (!svp) return ENOATTR;
  *svpp = svp;
  return 0;
}

int vn_pathconf(vnode_t vp, int name, long *value, vfs_context_t ctx) {
  *value = 0;
  // Names outside the known range are refused here and don't reach the file system.
  if (name < SK_PC_LINK_MAX || name > SK_PC_XATTR_SIZE_BITS) return EINVAL;
  int32_t v = 0;
  int err = VNOP_PATHCONF(vp, name, &v, ctx);
  if (err) return err;
  *value = v;
  return 0;
}

int vn_volattr(mount_t mp, struct vfs_attr *attr, vfs_context_t ctx) {
  // Clears what an earlier use may have left, so the supported bits afterwards come from this
  // call. The caller chooses the wanted attributes beforehand.
  attr->f_supported = 0;
  return VFS_GETATTR(mp, attr, ctx);
}

// First refreshes the statistics kept on the mount, then builds the caller's copy from them. The
// refresh therefore also changes what later readers of vfs_statfs see.
int vn_statfs(mount_t mp, bsd_statfs *sf, vfs_context_t ctx) {
  struct vfsstatfs *vs = vfs_statfs(mp);
  struct vfs_attr va;
  memset(&va, 0, sizeof(va));
  VFSATTR_INIT(&va);
  VFSATTR_WANTED(&va, f_bsize);
  VFSATTR_WANTED(&va, f_iosize);
  VFSATTR_WANTED(&va, f_blocks);
  VFSATTR_WANTED(&va, f_bfree);
  VFSATTR_WANTED(&va, f_bavail);
  VFSATTR_WANTED(&va, f_files);
  VFSATTR_WANTED(&va, f_ffree);
  VFSATTR_WANTED(&va, f_fssubtype);
  // A failed query isn't an error for the caller: the values already on the mount are reported and
  // the call returns 0. Likewise, a field the file system doesn't support keeps its earlier value.
  if (VFS_GETATTR(mp, &va, ctx) == 0) {
    if (VFSATTR_IS_SUPPORTED(&va, f_bsize)) vs->f_bsize = va.f_bsize;
    if (VFSATTR_IS_SUPPORTED(&va, f_iosize)) vs->f_iosize = va.f_iosize;
    if (VFSATTR_IS_SUPPORTED(&va, f_blocks)) vs->f_blocks = va.f_blocks;
    if (VFSATTR_IS_SUPPORTED(&va, f_bfree)) vs->f_bfree = va.f_bfree;
    if (VFSATTR_IS_SUPPORTED(&va, f_bavail)) vs->f_bavail = va.f_bavail;
    if (VFSATTR_IS_SUPPORTED(&va, f_files)) vs->f_files = va.f_files;
    if (VFSATTR_IS_SUPPORTED(&va, f_ffree)) vs->f_ffree = va.f_ffree;
    if (VFSATTR_IS_SUPPORTED(&va, f_fssubtype)) vs->f_fssubtype = va.f_fssubtype;
  }
  memset(sf, 0, sizeof(*sf));
  sf->f_bsize = vs->f_bsize;
  sf->f_iosize = (int32_t)vs->f_iosize;
  sf->f_blocks = vs->f_blocks;
  sf->f_bfree = vs->f_bfree;
  sf->f_bavail = vs->f_bavail;
  sf->f_files = vs->f_files;
  sf->f_ffree = vs->f_ffree;
  sf->f_fsid = vs->f_fsid;
  sf->f_owner = vs->f_owner;
  sf->f_type = (uint32_t)vfs_typenum(mp);
  // Command flags describe a mount request rather than the state of the volume, so they are masked
  // out.
  sf->f_flags = (uint32_t)(vfs_flags(mp) & ~(uint64_t)MNT_CMDFLAGS);
  sf->f_fssubtype = vs->f_fssubtype;
  vfs_name(mp, sf->f_fstypename);
  memcpy(sf->f_mntonname, vs->f_mntonname, sizeof(sf->f_mntonname));
  memcpy(sf->f_mntfromname, vs->f_mntfromname, sizeof(sf->f_mntfromname));
  // The names are copied as raw bytes, so the last byte is forced to zero to guarantee
  // termination.
  sf->f_mntonname[MAXPATHLEN - 1] = 0;
  sf->f_mntfromname[MAXPATHLEN - 1] = 0;
  return 0;
}

int vn_vget(mount_t mp, uint64_t ino, vfs_context_t ctx, vnode_t *vpp) {
  return VFS_VGET(mp, ino, vpp, ctx);
}

} // namespace sk

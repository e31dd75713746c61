// getattrlist(2) and getdirentriesattr(2): attributes asked for by an attribute list, packed as
// the platform packs them (a 32-bit length, then each attribute in bit order, 4-byte aligned,
// variable-length ones as references to data after the fixed part); the directory form passes
// the list to the file system's readdirattr.
#include "bsd_internal.h"

#include "kpi/uio.h"

#include <cstring>

// sys_getdirentriesattr reads the caller's list into the platform's own struct and hands it to the
// file system, while the other two calls read it into sk_attrlist. Callers pass one layout to all
// three, so the sizes have to agree.
static_assert(sizeof(sk_attrlist) == sizeof(struct attrlist));

namespace sk {

using namespace sk::bsd;

namespace {

// The bits pack() accepts in each group. A bit outside these masks fails the whole call with
// EINVAL, since a skipped attribute would shift everything after it in the record. A bit added
// here needs a matching line in pack(), placed in bit order.
constexpr uint32_t common_ok =
    SK_ATTR_CMN_NAME | SK_ATTR_CMN_DEVID | SK_ATTR_CMN_FSID | SK_ATTR_CMN_OBJTYPE |
    SK_ATTR_CMN_OBJTAG | SK_ATTR_CMN_OBJID | SK_ATTR_CMN_OBJPERMANENTID | SK_ATTR_CMN_PAROBJID |
    SK_ATTR_CMN_SCRIPT | SK_ATTR_CMN_CRTIME | SK_ATTR_CMN_MODTIME | SK_ATTR_CMN_CHGTIME |
    SK_ATTR_CMN_ACCTIME | SK_ATTR_CMN_BKUPTIME | SK_ATTR_CMN_FNDRINFO | SK_ATTR_CMN_OWNERID |
    SK_ATTR_CMN_GRPID | SK_ATTR_CMN_ACCESSMASK | SK_ATTR_CMN_FLAGS | SK_ATTR_CMN_FILEID |
    SK_ATTR_CMN_PARENTID | SK_ATTR_CMN_RETURNED_ATTRS;
constexpr uint32_t vol_ok =
    SK_ATTR_VOL_INFO | SK_ATTR_VOL_FSTYPE | SK_ATTR_VOL_SIGNATURE | SK_ATTR_VOL_SIZE |
    SK_ATTR_VOL_SPACEFREE | SK_ATTR_VOL_SPACEAVAIL | SK_ATTR_VOL_MINALLOCATION |
    SK_ATTR_VOL_ALLOCATIONCLUMP | SK_ATTR_VOL_IOBLOCKSIZE | SK_ATTR_VOL_OBJCOUNT |
    SK_ATTR_VOL_FILECOUNT | SK_ATTR_VOL_DIRCOUNT | SK_ATTR_VOL_MAXOBJCOUNT |
    SK_ATTR_VOL_MOUNTPOINT | SK_ATTR_VOL_NAME | SK_ATTR_VOL_MOUNTFLAGS |
    SK_ATTR_VOL_MOUNTEDDEVICE | SK_ATTR_VOL_ENCODINGSUSED | SK_ATTR_VOL_CAPABILITIES |
    SK_ATTR_VOL_UUID | SK_ATTR_VOL_ATTRIBUTES;
constexpr uint32_t dir_ok = SK_ATTR_DIR_LINKCOUNT | SK_ATTR_DIR_ENTRYCOUNT | SK_ATTR_DIR_MOUNTSTATUS;
constexpr uint32_t file_ok = SK_ATTR_FILE_LINKCOUNT | SK_ATTR_FILE_TOTALSIZE |
                             SK_ATTR_FILE_ALLOCSIZE | SK_ATTR_FILE_IOBLOCKSIZE |
                             SK_ATTR_FILE_DEVTYPE | SK_ATTR_FILE_DATALENGTH |
                             SK_ATTR_FILE_DATAALLOCSIZE | SK_ATTR_FILE_RSRCLENGTH |
                             SK_ATTR_FILE_RSRCALLOCSIZE;

// The packed record: fixed part, then variable data.
struct packer {
  std::vector<char> fixed, var;
  // pos is where the reference sits in fixed, varoff where its data starts in var. The distance
  // between them is unknown until the fixed part is complete, so finish() fills it in.
  struct ref {
    size_t pos, varoff, len;
  };
  std::vector<ref> refs;
  // Appends n bytes and pads with zeros to a multiple of four, which keeps the next attribute
  // aligned: a 6-byte value takes 8 bytes.
  void put(const void *p, size_t n) {
    const char *c = static_cast<const char *>(p);
    fixed.insert(fixed.end(), c, c + n);
    while (fixed.size() % 4) fixed.push_back(0);
  }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void ts(const struct timespec &t) { put(&t, sizeof(t)); }
  void str(const std::string &s) {
    // The recorded length counts the terminating NUL but not the padding: "ab" is reported as 3
    // bytes and takes 4 in var. The position must be noted before put() grows fixed.
    refs.push_back({fixed.size(), var.size(), s.size() + 1});
    sk_attrreference r{0, (uint32_t)(s.size() + 1)};
    put(&r, sizeof(r));
    var.insert(var.end(), s.begin(), s.end());
    var.push_back(0);
    while (var.size() % 4) var.push_back(0);
  }
  // The whole record: the length word, the fixed part with its references resolved, the data.
  std::vector<char> finish() {
    std::vector<char> out(4);
    for (const ref &r : refs) {
      // The offset counts from the reference itself, not from the start of the record. With the
      // name "abc" followed by one 32-bit value, fixed is 12 bytes and the reference is at 0, so
      // the offset is 12 and the record is 4 + 12 + 4 = 20 bytes.
      int32_t off = (int32_t)(fixed.size() - r.pos + r.varoff);
      memcpy(fixed.data() + r.pos, &off, 4);
    }
    out.insert(out.end(), fixed.begin(), fixed.end());
    out.insert(out.end(), var.begin(), var.end());
    // The length word counts itself as well as both parts.
    uint32_t len = (uint32_t)out.size();
    memcpy(out.data(), &len, 4);
    return out;
  }
};

std::string name_of(vnode_t vp, const std::string &path) {
  // The name held by the vnode is preferred and must be given back with vnode_putname once copied.
  // Without one, the last component of the path serves: "/a/b" gives "b".
  const char *n = vnode_getname(vp);
  std::string s;
  if (n) {
    s = n;
    vnode_putname(n);
  } else {
    size_t p = path.rfind('/');
    s = p == std::string::npos ? path : path.substr(p + 1);
  }
  return s;
}

int pack(vnode_t vp, const std::string &path, const sk_attrlist &al, uint32_t options,
         vfs_context_t ctx, std::vector<char> *out) {
  (void)options;
  // Checks the list before any file system call, then fetches the attributes once and appends the
  // requested ones in bit order within each group: common, volume, then directory or file. The
  // caller holds the count on vp, and out is written only on success.
  if (al.bitmapcount != SK_ATTR_BIT_MAP_COUNT) return EINVAL;
  if ((al.commonattr & ~common_ok) || (al.volattr & ~vol_ok) || (al.dirattr & ~dir_ok) ||
      (al.fileattr & ~file_ok) || al.forkattr)
    return EINVAL;
  // Volume attributes need the VOL_INFO bit and the root vnode of a volume, and cannot be combined
  // with directory or file attributes. Common attributes may go with them.
  if (al.volattr && (!(al.volattr & SK_ATTR_VOL_INFO) || !vnode_isvroot(vp) || al.dirattr ||
                     al.fileattr))
    return EINVAL;
  mount_t mp = vnode_mount(vp);
  struct vnode_attr va;
  VATTR_INIT(&va);
  // Everything the groups below may need is requested at once, whatever the list names, so one
  // call to the file system is enough.
  VATTR_WANTED(&va, va_fsid);
  VATTR_WANTED(&va, va_fileid);
  VATTR_WANTED(&va, va_parentid);
  VATTR_WANTED(&va, va_mode);
  VATTR_WANTED(&va, va_nlink);
  VATTR_WANTED(&va, va_uid);
  VATTR_WANTED(&va, va_gid);
  VATTR_WANTED(&va, va_flags);
  VATTR_WANTED(&va, va_rdev);
  VATTR_WANTED(&va, va_gen);
  VATTR_WANTED(&va, va_create_time);
  VATTR_WANTED(&va, va_modify_time);
  VATTR_WANTED(&va, va_change_time);
  VATTR_WANTED(&va, va_access_time);
  VATTR_WANTED(&va, va_backup_time);
  VATTR_WANTED(&va, va_total_size);
  VATTR_WANTED(&va, va_total_alloc);
  VATTR_WANTED(&va, va_data_size);
  VATTR_WANTED(&va, va_data_alloc);
  VATTR_WANTED(&va, va_iosize);
  VATTR_WANTED(&va, va_nchildren);
  VATTR_WANTED(&va, va_encoding);
  // Goes through the presented form, so owner and group read as the unknown ids on a mount that
  // ignores ownership.
  int err = getattr_presented(vp, &va, ctx);
  if (err) return err;
  const bool dir = vnode_isdir(vp);
  // A file system that does not supply va_fsid gets the first word of its mount's fsid as the
  // device number.
  uint32_t dev = VATTR_IS_SUPPORTED(&va, va_fsid) ? va.va_fsid
                                                  : (uint32_t)vfs_statfs(mp)->f_fsid.val[0];
  packer p;
  uint32_t cm = al.commonattr;
  // The set of attributes returned, one word per group, without the RETURNED_ATTRS bit itself. The
  // directory word is zero for a file and the file word zero for a directory, matching the branch
  // taken below. It goes ahead of every other attribute, the name included.
  uint32_t ret[5] = {cm & ~(uint32_t)SK_ATTR_CMN_RETURNED_ATTRS, al.volattr, dir ? al.dirattr : 0,
                     dir ? 0 : al.fileattr, 0};
  if (cm & SK_ATTR_CMN_RETURNED_ATTRS) p.put(ret, sizeof(ret));
  struct vfs_attr vfa;
  // Cleared first so that volume fields the file system leaves alone are packed as zeros.
  memset(&vfa, 0, sizeof(vfa));
  std::vector<char> volname(MAXPATHLEN, 0);
  // The volume is asked only when its attributes are wanted or when the name of its root is,
  // because the root is presented under the volume's name.
  if ((cm & SK_ATTR_CMN_NAME && vnode_isvroot(vp)) || al.volattr) {
    VFSATTR_INIT(&vfa);
    vfa.f_active = ~0ULL;
    // The file system writes the name into this buffer, so volname must outlive the uses of vfa
    // below.
    vfa.f_vol_name = volname.data();
    // On failure no field counts as supported, which makes the root's name fall back to name_of().
    // The call itself still goes on.
    if (VFS_GETATTR(mp, &vfa, ctx) != 0) vfa.f_supported = 0;
  }
  if (cm & SK_ATTR_CMN_NAME)
    p.str(vnode_isvroot(vp) && VFSATTR_IS_SUPPORTED(&vfa, f_vol_name) ? std::string(volname.data())
                                                                      : name_of(vp, path));
  if (cm & SK_ATTR_CMN_DEVID) p.u32(dev);
  if (cm & SK_ATTR_CMN_FSID) p.put(&vfs_statfs(mp)->f_fsid, 8);
  if (cm & SK_ATTR_CMN_OBJTYPE) p.u32((uint32_t)vnode_vtype(vp));
  if (cm & SK_ATTR_CMN_OBJTAG) p.u32((uint32_t)vnode_tag(vp));
  // An object id is two 32-bit words: the low half of the file id, then a generation of 0. FILEID
  // and PARENTID below carry the full 64 bits.
  if (cm & SK_ATTR_CMN_OBJID) {
    p.u32((uint32_t)va.va_fileid);
    p.u32(0);
  }
  if (cm & SK_ATTR_CMN_OBJPERMANENTID) {
    p.u32((uint32_t)va.va_fileid);
    p.u32(0);
  }
  if (cm & SK_ATTR_CMN_PAROBJID) {
    p.u32((uint32_t)va.va_parentid);
    p.u32(0);
  }
  if (cm & SK_ATTR_CMN_SCRIPT) p.u32(VATTR_IS_SUPPORTED(&va, va_encoding) ? va.va_encoding : 0);
  if (cm & SK_ATTR_CMN_CRTIME) p.ts(va.va_create_time);
  if (cm & SK_ATTR_CMN_MODTIME) p.ts(va.va_modify_time);
  if (cm & SK_ATTR_CMN_CHGTIME) p.ts(va.va_change_time);
  if (cm & SK_ATTR_CMN_ACCTIME) p.ts(va.va_access_time);
  if (cm & SK_ATTR_CMN_BKUPTIME) p.ts(va.va_backup_time);
  if (cm & SK_ATTR_CMN_FNDRINFO) {
    // The result of the read is ignored: a file without Finder information yields the 32 zero
    // bytes set here, and the attribute keeps its fixed size.
    char fi[32] = {};
    uio_t uio = kuio(fi, sizeof(fi), 0, UIO_READ);
    if (!uio) return ENOMEM;
    (void)VNOP_GETXATTR(vp, SK_XATTR_FINDERINFO_NAME, uio, nullptr, 0, ctx);
    uio_free(uio);
    p.put(fi, sizeof(fi));
  }
  if (cm & SK_ATTR_CMN_OWNERID) p.u32(va.va_uid);
  if (cm & SK_ATTR_CMN_GRPID) p.u32(va.va_gid);
  // The type bits are removed, leaving permissions and the set-id and sticky bits; the type is
  // reported by OBJTYPE.
  if (cm & SK_ATTR_CMN_ACCESSMASK) p.u32(va.va_mode & ~S_IFMT);
  if (cm & SK_ATTR_CMN_FLAGS) p.u32(va.va_flags);
  if (cm & SK_ATTR_CMN_FILEID) p.u64(va.va_fileid);
  if (cm & SK_ATTR_CMN_PARENTID) p.u64(va.va_parentid);

  if (uint32_t v = al.volattr) {
    // The sizes below are block counts times this unit. The mount's own block size stands in when
    // the file system reports none.
    uint64_t bs = vfa.f_bsize ? vfa.f_bsize : vfs_statfs(mp)->f_bsize;
    if (v & SK_ATTR_VOL_FSTYPE) p.u32((uint32_t)vfs_typenum(mp));
    if (v & SK_ATTR_VOL_SIGNATURE) p.u32(vfa.f_signature);
    if (v & SK_ATTR_VOL_SIZE) p.u64(vfa.f_blocks * bs);
    if (v & SK_ATTR_VOL_SPACEFREE) p.u64(vfa.f_bfree * bs);
    if (v & SK_ATTR_VOL_SPACEAVAIL) p.u64(vfa.f_bavail * bs);
    if (v & SK_ATTR_VOL_MINALLOCATION) p.u64(bs);
    if (v & SK_ATTR_VOL_ALLOCATIONCLUMP) p.u64(bs);
    if (v & SK_ATTR_VOL_IOBLOCKSIZE) p.u32((uint32_t)(vfa.f_iosize ? vfa.f_iosize : bs));
    if (v & SK_ATTR_VOL_OBJCOUNT) p.u32((uint32_t)vfa.f_objcount);
    if (v & SK_ATTR_VOL_FILECOUNT) p.u32((uint32_t)vfa.f_filecount);
    if (v & SK_ATTR_VOL_DIRCOUNT) p.u32((uint32_t)vfa.f_dircount);
    if (v & SK_ATTR_VOL_MAXOBJCOUNT) p.u32((uint32_t)vfa.f_maxobjcount);
    if (v & SK_ATTR_VOL_MOUNTPOINT) p.str(vfs_statfs(mp)->f_mntonname);
    if (v & SK_ATTR_VOL_NAME) p.str(volname.data());
    // Bits that are commands to mount(2) rather than state of the mount are masked out.
    if (v & SK_ATTR_VOL_MOUNTFLAGS) p.u32((uint32_t)(vfs_flags(mp) & ~(uint64_t)MNT_CMDFLAGS));
    if (v & SK_ATTR_VOL_MOUNTEDDEVICE) p.str(vfs_statfs(mp)->f_mntfromname);
    if (v & SK_ATTR_VOL_ENCODINGSUSED) p.u64(0);
    if (v & SK_ATTR_VOL_CAPABILITIES) p.put(&vfa.f_capabilities, sizeof(vfa.f_capabilities));
    if (v & SK_ATTR_VOL_UUID) p.put(vfa.f_uuid, sizeof(vfa.f_uuid));
    if (v & SK_ATTR_VOL_ATTRIBUTES) p.put(&vfa.f_attributes, sizeof(vfa.f_attributes));
  }
  if (dir) {
    uint32_t d = al.dirattr;
    if (d & SK_ATTR_DIR_LINKCOUNT) p.u32((uint32_t)va.va_nlink);
    if (d & SK_ATTR_DIR_ENTRYCOUNT) p.u32((uint32_t)va.va_nchildren);
    // Set when a mount sits on this path and vp is not the root of a volume, so vp is the covered
    // directory. The root of the mounted volume itself reports 0.
    if (d & SK_ATTR_DIR_MOUNTSTATUS) p.u32(mount_at(path) && !vnode_isvroot(vp) ? 1u : 0u);
  } else {
    uint32_t f = al.fileattr;
    uint64_t rsrc = 0;
    if (f & (SK_ATTR_FILE_RSRCLENGTH | SK_ATTR_FILE_RSRCALLOCSIZE | SK_ATTR_FILE_TOTALSIZE |
             SK_ATTR_FILE_ALLOCSIZE)) {
      size_t sz = 0;
      // With no uio the call returns just the size of the fork. Other types, and files where the
      // query fails, count as having an empty one.
      if (vnode_isreg(vp) &&
          VNOP_GETXATTR(vp, SK_XATTR_RESOURCEFORK_NAME, nullptr, &sz, 0, ctx) == 0)
        rsrc = sz;
    }
    // Rounds up to whole 4096-byte units: 5000 gives 8192, 4096 stays 4096 and 0 stays 0.
    uint64_t rsrc_alloc = (rsrc + 4095) / 4096 * 4096;
    if (f & SK_ATTR_FILE_LINKCOUNT) p.u32((uint32_t)va.va_nlink);
    if (f & SK_ATTR_FILE_TOTALSIZE) p.u64(va.va_data_size + rsrc);
    if (f & SK_ATTR_FILE_ALLOCSIZE) p.u64(va.va_total_alloc + rsrc_alloc);
    if (f & SK_ATTR_FILE_IOBLOCKSIZE) p.u32(va.va_iosize);
    if (f & SK_ATTR_FILE_DEVTYPE)
      p.u32((vnode_vtype(vp) == VCHR || vnode_vtype(vp) == VBLK) ? (uint32_t)va.va_rdev : 0);
    if (f & SK_ATTR_FILE_DATALENGTH) p.u64(va.va_data_size);
    // Falls back to the total allocation when the file system does not report the data fork's
    // share.
    if (f & SK_ATTR_FILE_DATAALLOCSIZE)
      p.u64(VATTR_IS_SUPPORTED(&va, va_data_alloc) ? va.va_data_alloc : va.va_total_alloc);
    if (f & SK_ATTR_FILE_RSRCLENGTH) p.u64(rsrc);
    if (f & SK_ATTR_FILE_RSRCALLOCSIZE) p.u64(rsrc_alloc);
  }
  *out = p.finish();
  return 0;
}

int copyout_packed(const std::vector<char> &rec, user_addr_t buf, user_size_t bufsize,
                   uint32_t options) {
  // There must be room for at least the length word, which is written in every successful case.
  if (bufsize < 4) return ERANGE;
  // A record too long for the buffer is cut, not refused. For 100 bytes and a buffer of 60, 60 are
  // copied; the length word says 60, or 100 with REPORT_FULLSIZE, which tells the caller how much
  // to allocate.
  size_t n = rec.size() < bufsize ? rec.size() : (size_t)bufsize;
  std::vector<char> out(rec.begin(), rec.begin() + (long)n);
  uint32_t len = (options & SK_FSOPT_REPORT_FULLSIZE) ? (uint32_t)rec.size() : (uint32_t)n;
  memcpy(out.data(), &len, 4);
  return copyout(out.data(), buf, out.size());
}

} // namespace

int sys_getattrlist(user_addr_t path, user_addr_t alist, user_addr_t buf, user_size_t bufsize,
                    uint32_t options) {
  sk_attrlist al;
  int err = copyin(alist, &al, sizeof(al));
  if (err) return err;
  nameidata nd;
  std::string p;
  err = copyin_path(path, &p);
  if (err) return err;
  nd.ctx = vfs_context_current();
  // Links in the last component are followed unless the caller asks otherwise.
  nd.flags = (options & SK_FSOPT_NOFOLLOW) ? 0 : FOLLOW;
  err = start_place(SK_AT_FDCWD, &nd.start);
  if (err) return err;
  err = namei(p.c_str(), &nd);
  std::vector<char> rec;
  if (!err && !nd.obj.vp) err = ENOTSUP; // the kernel's own directories
  if (!err) err = pack(nd.obj.vp, nd.obj.path, al, options, nd.ctx, &rec);
  // Runs after a failed walk too: namei clears its results at the start, so there is either
  // something to drop or nothing. The record is already a copy, so the vnode is not needed for the
  // copy out.
  nameidone(&nd);
  // EJUSTRETURN is an internal answer for a missing name and must not reach the caller.
  if (err) return err == EJUSTRETURN ? ENOENT : err;
  return copyout_packed(rec, buf, bufsize, options);
}

int sys_fgetattrlist(int fd, user_addr_t alist, user_addr_t buf, user_size_t bufsize,
                     uint32_t options) {
  sk_attrlist al;
  int err = copyin(alist, &al, sizeof(al));
  if (err) return err;
  file *fp = nullptr;
  err = fd_get(fd, &fp);
  if (err) return err;
  std::vector<char> rec;
  if (!fp->vp) err = ENOTSUP;
  // The reference on fp keeps the open file; the I/O count taken here keeps the vnode usable while
  // pack() runs. Both are dropped before the copy out.
  if (!err) err = vnode_getwithref(fp->vp);
  if (!err) {
    err = pack(fp->vp, fp->path, al, options, vfs_context_current(), &rec);
    vnode_put(fp->vp);
  }
  file_release(fp);
  if (err) return err;
  return copyout_packed(rec, buf, bufsize, options);
}

int sys_getdirentriesattr(int fd, user_addr_t alist, user_addr_t buf, user_size_t bufsize,
                          user_addr_t count, user_addr_t basep, user_addr_t newstate,
                          uint32_t options, int *eof) {
  *eof = 0;
  struct attrlist al;
  int err = copyin(alist, &al, sizeof(al));
  if (err) return err;
  uint32_t maxcount = 0;
  err = copyin(count, &maxcount, sizeof(maxcount));
  if (err) return err;
  // Volume attributes make no sense per entry. The other groups are left for the file system to
  // judge.
  if (al.bitmapcount != ATTR_BIT_MAP_COUNT || al.volattr) return EINVAL;
  file *fp = nullptr;
  err = fd_get(fd, &fp);
  if (err) return err;
  if (!(fp->fflag & FREAD)) err = EBADF;
  else if (!fp->vp || !vnode_isdir(fp->vp)) err = ENOTDIR;
  if (!err) err = vnode_getwithref(fp->vp);
  if (err) {
    file_release(fp);
    return err;
  }
  // Held across the read so that two callers sharing this open file cannot start from the same
  // offset.
  fp->lock.lock();
  off_t before = fp->offset;
  uio_t uio = uuio(buf, bufsize, before, UIO_READ);
  uint32_t state = 0, actual = 0;
  int eofflag = 0;
  if (!uio) err = ENOMEM;
  if (!err)
    err = VNOP_READDIRATTR(fp->vp, &al, uio, maxcount, options, &state, &eofflag, &actual,
                           vfs_context_current());
  // The offset moves on only after a successful read, to where the file system left the uio.
  if (!err) fp->offset = uio_offset(uio);
  if (uio) uio_free(uio);
  // Must come before file_release(), which may free fp and the lock inside it.
  fp->lock.unlock();
  vnode_put(fp->vp);
  file_release(fp);
  if (err) return err;
  uint32_t b32 = (uint32_t)before;
  // count works both ways: the most entries wanted on the way in, the number returned on the way
  // out. basep receives the low 32 bits of the offset before the read.
  err = copyout(&actual, count, sizeof(actual));
  if (!err && basep) err = copyout(&b32, basep, sizeof(b32));
  if (!err && newstate) err = copyout(&state, newstate, sizeof(state));
  // Reported last, so a failed copy out leaves the end flag at 0.
  if (!err) *eof = eofflag;
  return err;
}

} // namespace sk

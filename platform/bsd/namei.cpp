// Path look-up (namei): the walk over components with the name cache and the look-up protocol
// (LOOKUP/CREATE/DELETE/RENAME, ISLASTCN, MAKEENTRY, ISDOTDOT), mount crossing both ways over the
// kernel's namespace of mount-on paths, symbolic links followed where the call asks (ELOOP past
// SK_MAXSYMLINKS), the resource fork path "file/..namedfork/rsrc", and the authorisation from
// the mode bits that every step and call uses.
#include "bsd_internal.h"

#include "kpi/uio.h"
#include "sk/vfs.h"

#include <cstring>

namespace sk::bsd {

// ---------------------------------------------------------------------------------------------
// The namespace of mount-on paths.

std::string canonical(const char *path) {
  // Works on the text alone, without looking at links: "//a/./b/../c/" gives "/a/c". A ".." at the
  // root is dropped, and a relative path is taken as starting at the root.
  std::vector<std::string> parts;
  const char *p = path;
  while (*p) {
    while (*p == '/') p++;
    const char *s = p;
    while (*p && *p != '/') p++;
    std::string c(s, (size_t)(p - s));
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
  }
  std::string out;
  for (auto &c : parts) out += "/" + c;
  return out.empty() ? "/" : out;
}

namespace {

std::string join(const std::string &dir, const std::string &name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent_of(const std::string &path) {
  size_t s = path.rfind('/');
  if (s == std::string::npos || s == 0) return "/";
  return path.substr(0, s);
}

// Canonical on both sides, so mounts can be matched against walk paths by plain string comparison.
std::string mount_path(mount_t mp) { return canonical(vfs_statfs(mp)->f_mntonname); }

} // namespace

mount_t mount_at(const std::string &path) {
  for (mount_t mp : sk::mounts())
    if (mount_path(mp) == path) return mp;
  return nullptr;
}

bool namespace_dir(const std::string &path) {
  if (path == "/") return true;
  // The added slash makes the match end at a component: a mount on "/mnt/a" makes "/mnt" a
  // namespace directory, but not "/mn". The mount-on path itself does not count.
  std::string prefix = path + "/";
  for (mount_t mp : sk::mounts())
    if (mount_path(mp).compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

void place_put(place &p) {
  if (p.vp) vnode_put(p.vp);
  // Cleared so that a second put of the same place does nothing.
  p.vp = nullptr;
}

int place_dup(const place &from, place *to) {
  if (from.vp) {
    // Counted before to is written, so a failure leaves to as it was.
    int err = vnode_get(from.vp);
    if (err) return err;
  }
  to->vp = from.vp;
  to->path = from.path;
  return 0;
}

namespace {

// The root of mp (canonical mount-on path path) as a place.
int mount_root(mount_t mp, const std::string &path, vfs_context_t ctx, place *out) {
  vnode_t vp = nullptr;
  int err = VFS_ROOT(mp, &vp, ctx);
  if (err) return err;
  out->vp = vp;
  out->path = path;
  return 0;
}

int root_place(vfs_context_t ctx, place *out) {
  // With nothing mounted on "/", the root is a namespace directory without a vnode.
  out->vp = nullptr;
  out->path = "/";
  if (mount_t mp = mount_at("/")) return mount_root(mp, "/", ctx, out);
  return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Authorisation.

bool ownership_ignored(vnode_t vp) {
  mount_t mp = vnode_mount(vp);
  return mp && (vfs_flags(mp) & MNT_IGNORE_OWNERSHIP);
}

int getattr_presented(vnode_t vp, struct vnode_attr *va, vfs_context_t ctx) {
  int err = VNOP_GETATTR(vp, va, ctx);
  if (err) return err;
  if (ownership_ignored(vp)) {
    // Replaced after the file system has answered, and only where the caller asked for the field.
    if (VATTR_IS_ACTIVE(va, va_uid)) VATTR_RETURN(va, va_uid, (uid_t)SK_UNKNOWNUID);
    if (VATTR_IS_ACTIVE(va, va_gid)) VATTR_RETURN(va, va_gid, (gid_t)SK_UNKNOWNGID);
  }
  return 0;
}

} // namespace sk::bsd

namespace sk {

using namespace sk::bsd;

int vn_access(vnode_t vp, int amode, vfs_context_t ctx) {
  // Namespace directories may be searched and read by anyone but not written.
  if (!vp) return (amode & SK_W_OK) ? EROFS : 0;
  if ((amode & SK_W_OK) && vnode_mount(vp) && vfs_isrdonly(vnode_mount(vp))) {
    // Devices, FIFOs and sockets are not written on the volume.
    enum vtype t = vnode_vtype(vp);
    if (t != VCHR && t != VBLK && t != VFIFO && t != VSOCK) return EROFS;
  }
  if (amode == SK_F_OK) return 0;
  struct vnode_attr va;
  VATTR_INIT(&va);
  VATTR_WANTED(&va, va_mode);
  VATTR_WANTED(&va, va_uid);
  VATTR_WANTED(&va, va_gid);
  VATTR_WANTED(&va, va_flags);
  int err = getattr_presented(vp, &va, ctx);
  if (err) return err;
  // A file system that gives no mode grants nothing except to the superuser.
  mode_t mode = VATTR_IS_SUPPORTED(&va, va_mode) ? va.va_mode : 0;
  // Stands before the superuser test, so an immutable file refuses writing to the superuser too.
  if ((amode & SK_W_OK) && VATTR_IS_SUPPORTED(&va, va_flags) &&
      (va.va_flags & (UF_IMMUTABLE | SF_IMMUTABLE)))
    return EPERM;
  kauth_cred_t cred = vfs_context_ucred(ctx);
  if (kauth_cred_issuser(cred)) {
    // The superuser passes everything except executing a non-directory that has no execute bit at
    // all.
    if ((amode & SK_X_OK) && !vnode_isdir(vp) && !(mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
      return EACCES;
    return 0;
  }
  uid_t uid = kauth_cred_getuid(cred);
  // The owner is presented as this same id, so the comparison below succeeds and every ordinary
  // caller gets the owner's bits: 7 for mode 0754.
  if (ownership_ignored(vp)) uid = SK_UNKNOWNUID;
  int bits;
  if (VATTR_IS_SUPPORTED(&va, va_uid) && uid == va.va_uid) {
    // One class alone decides. An owner facing mode 0077 gets 0 and is refused, though others
    // would be let in.
    bits = (mode >> 6) & 7;
  } else {
    int member = 0;
    if (VATTR_IS_SUPPORTED(&va, va_gid)) kauth_cred_ismember_gid(cred, va.va_gid, &member);
    bits = member ? (mode >> 3) & 7 : mode & 7;
  }
  // Every requested bit must be granted: a request of 6 against group bits 4 leaves 4, which is
  // not 6, so EACCES.
  if ((amode & bits & 7) != (amode & 7)) return EACCES;
  return 0;
}

} // namespace sk

namespace sk::bsd {

namespace {

bool is_dot(const char *n, size_t len) { return len == 1 && n[0] == '.'; }
bool is_dotdot(const char *n, size_t len) { return len == 2 && n[0] == '.' && n[1] == '.'; }

// One component in a directory vnode, through the name cache and VNOP_LOOKUP. Search
// permission on dvp first. "." is never looked up here.
int lookup_one(vnode_t dvp, const char *name, size_t len, uint32_t nameiop, uint32_t cnflags,
               vfs_context_t ctx, vnode_t *vpp) {
  *vpp = nullptr;
  if (len == 0) return ENOENT;
  if (len > 255) return ENAMETOOLONG;
  if (!vnode_isdir(dvp)) return ENOTDIR;
  int err = vn_access(dvp, SK_X_OK, ctx);
  if (err) return err;
  // The name may be a slice of a longer path, so it is copied and terminated here. The length
  // check above leaves room for the NUL.
  char buf[256];
  memcpy(buf, name, len);
  buf[len] = 0;
  struct componentname cn{};
  cn.cn_nameiop = nameiop;
  cn.cn_flags = cnflags;
  cn.cn_context = ctx;
  cn.cn_pnbuf = buf;
  cn.cn_pnlen = (int)sizeof(buf);
  cn.cn_nameptr = buf;
  cn.cn_namelen = (int)len;
  // ".." goes straight to the file system and skips the name cache.
  if (is_dotdot(name, len)) {
    cn.cn_flags |= ISDOTDOT;
  } else {
    vnode_t vp = nullptr;
    // The cache answers -1 for a hit, with a count on vp, ENOENT for a name known to be missing,
    // and 0 when the file system has to be asked.
    int r = cache_lookup(dvp, &vp, &cn);
    if (r == -1) {
      *vpp = vp;
      return 0;
    }
    if (r == ENOENT) return ENOENT;
  }
  err = VNOP_LOOKUP(dvp, vpp, &cn, ctx);
  if (err) {
    if (*vpp) vnode_put(*vpp);
    *vpp = nullptr;
    return err;
  }
  if (!*vpp) return ENOENT;
  return 0;
}

int dotdot(const place &cur, vfs_context_t ctx, place *next);

// The directory a mount on path covers: the place of path without entering the mount.
int covered_place(const std::string &path, vfs_context_t ctx, place *out) {
  nameidata nd;
  nd.ctx = ctx;
  // Stops only at the last component; mounts higher up in the path are still entered.
  nd.flags = NOCROSSMOUNT;
  int err = namei(path.c_str(), &nd);
  if (err) return err;
  *out = nd.obj;
  // The count has moved to out, so nd must forget the vnode before nameidone() drops what is left.
  nd.obj = {};
  nameidone(&nd);
  return 0;
}

int dotdot(const place &cur, vfs_context_t ctx, place *next) {
  // The root is its own parent. Otherwise there are three cases: a namespace directory goes up by
  // its path, a mount's root goes up from the directory it covers, and any other directory asks
  // its file system for "..".
  if (cur.path == "/") return place_dup(cur, next);
  if (!cur.vp) {
    std::string p = parent_of(cur.path);
    if (mount_t mp = mount_at(p)) return mount_root(mp, p, ctx, next);
    next->vp = nullptr;
    next->path = p;
    return 0;
  }
  if (vnode_isvroot(cur.vp)) {
    // At a mount's root: cross to the covered directory, then take its parent.
    place cov;
    int err = covered_place(cur.path, ctx, &cov);
    if (err) return err;
    // If the covered place is the same root again, the recursion below would not end, so the walk
    // stays where it is.
    if (cov.vp && vnode_isvroot(cov.vp) && cov.vp == cur.vp) {
      place_put(cov);
      return place_dup(cur, next);
    }
    // For a mount on "/Volumes/K" with nothing mounted on "/", the covered place has no vnode, so
    // its parent is found from the path as "/Volumes".
    err = dotdot(cov, ctx, next);
    place_put(cov);
    return err;
  }
  vnode_t vp = nullptr;
  int err = lookup_one(cur.vp, "..", 2, LOOKUP, ISDOTDOT, ctx, &vp);
  if (err) return err;
  next->vp = vp;
  next->path = parent_of(cur.path);
  return 0;
}

// Reads a symbolic link's target.
int read_link(vnode_t vp, vfs_context_t ctx, std::string *target) {
  std::vector<char> buf(MAXPATHLEN);
  uio_t uio = kuio(buf.data(), buf.size(), 0, UIO_READ);
  if (!uio) return ENOMEM;
  int err = VNOP_READLINK(vp, uio, ctx);
  // The target is not NUL-terminated; its length is what the read used up of the buffer.
  size_t got = buf.size() - (size_t)uio_resid(uio);
  uio_free(uio);
  if (err) return err;
  target->assign(buf.data(), got);
  return 0;
}

// One step from cur over name.
int step(const place &cur, const std::string &name, bool islast, nameidata *nd, place *next) {
  if (name == ".") {
    if (cur.vp && !vnode_isdir(cur.vp)) return ENOTDIR;
    return place_dup(cur, next);
  }
  if (name == "..") {
    if (cur.vp && !vnode_isdir(cur.vp)) return ENOTDIR;
    if (cur.vp) {
      // Checked here because at a mount's root the look-up of ".." happens in a different
      // directory from cur.
      int err = vn_access(cur.vp, SK_X_OK, nd->ctx);
      if (err) return err;
    }
    return dotdot(cur, nd->ctx, next);
  }
  if (name.size() > 255) return ENAMETOOLONG;
  // Components before the last are plain look-ups whatever the caller intends to do with the last
  // one.
  const uint32_t op = islast ? nd->nameiop : LOOKUP;
  std::string np = join(cur.path, name);
  const bool cross = !(islast && (nd->flags & NOCROSSMOUNT));
  if (!cur.vp) {
    // Mounts are tried before plain namespace directories, since one mount may lie below another's
    // mount-on path.
    mount_t mp = mount_at(np);
    if (mp && cross) return mount_root(mp, np, nd->ctx, next);
    // Without crossing, a mount-on path names the directory the mount covers.
    if (mp || namespace_dir(np)) {
      next->vp = nullptr;
      next->path = np;
      return 0;
    }
    // Nothing can be created or removed in the kernel's namespace, hence EROFS rather than ENOENT
    // for these operations.
    if (islast && op != LOOKUP) return EROFS;
    return ENOENT;
  }
  uint32_t cnflags = islast ? ISLASTCN : 0;
  // A name about to be deleted or renamed is not entered in the cache, where it would soon be
  // stale.
  if (!(nd->flags & NOCACHE) && !(islast && (op == DELETE || op == RENAME)))
    cnflags |= MAKEENTRY;
  vnode_t vp = nullptr;
  int err = lookup_one(cur.vp, name.data(), name.size(), op, cnflags, nd->ctx, &vp);
  // A missing last name is the expected case here. EJUSTRETURN tells namei to hand back the
  // parent, unless the volume is read-only.
  if (islast && (op == CREATE || op == RENAME) && (err == EJUSTRETURN || err == ENOENT)) {
    if (vfs_isrdonly(vnode_mount(cur.vp))) return EROFS;
    return EJUSTRETURN;
  }
  if (err) return err;
  if (islast && (op == DELETE || op == RENAME) && vfs_isrdonly(vnode_mount(vp))) {
    vnode_put(vp);
    return EROFS;
  }
  next->vp = vp;
  next->path = np;
  if (cross && vnode_isdir(vp)) {
    mount_t mp = mount_at(np);
    // A directory that already belongs to the mount at this path is not entered again.
    if (mp && mp != vnode_mount(vp)) {
      place root;
      err = mount_root(mp, np, nd->ctx, &root);
      // Dropped whether or not the root was obtained; next then holds the root or nothing.
      vnode_put(vp);
      next->vp = nullptr;
      if (err) return err;
      *next = root;
    }
  }
  return 0;
}

} // namespace

int namei(const char *path, nameidata *nd) {
  // The start's count is owned by cur from here on, and every exit either drops it or passes it to
  // the results.
  place cur = nd->start;
  nd->start = {};
  nd->obj = {};
  nd->parent = {};
  if (!path || !*path) {
    place_put(cur);
    return ENOENT;
  }
  if (!nd->ctx) nd->ctx = vfs_context_current();
  std::string rest = path;
  size_t pos = 0;
  int links = 0;
  int err = 0;
  // An absolute path ignores the starting place.
  if (rest[0] == '/') {
    place_put(cur);
    err = root_place(nd->ctx, &cur);
    if (err) return err;
  }
  for (;;) {
    while (pos < rest.size() && rest[pos] == '/') pos++;
    if (pos == rest.size()) {
      // The whole path named where the walk stands (the root, or after a link to it).
      if (nd->nameiop != LOOKUP && (!cur.vp || vfs_isrdonly(vnode_mount(cur.vp)))) {
        place_put(cur);
        return nd->nameiop == CREATE ? EEXIST : EROFS;
      }
      nd->last = ".";
      if (nd->flags & WANTPARENT) {
        // cur becomes both object and parent here, so it needs a second count for nameidone() to
        // drop.
        err = place_dup(cur, &nd->parent);
        if (err) {
          place_put(cur);
          return err;
        }
      }
      nd->obj = cur;
      return 0;
    }
    size_t end = rest.find('/', pos);
    // For "a/b//" at b, end is 3 and after is 5, the full length, so b is last and slash is true.
    // For "a/b" it is last with slash false.
    if (end == std::string::npos) end = rest.size();
    std::string name = rest.substr(pos, end - pos);
    size_t after = end;
    while (after < rest.size() && rest[after] == '/') after++;
    const bool islast = after == rest.size();
    const bool slash = islast && end < rest.size();

    place next;
    if (name == "..namedfork" && cur.vp && !vnode_isdir(cur.vp)) {
      // "file/..namedfork/rsrc": the resource fork, as the last component only.
      size_t e2 = rest.find('/', after);
      if (e2 == std::string::npos) e2 = rest.size();
      // Exactly "rsrc" must follow, with nothing behind it. "file/..namedfork" alone gives
      // ENOTDIR; another name or a trailing slash gives ENOENT.
      if (islast || rest.substr(after, e2 - after) != "rsrc" || e2 != rest.size()) {
        place_put(cur);
        return islast ? ENOTDIR : ENOENT;
      }
      if (!vnode_isreg(cur.vp)) {
        place_put(cur);
        return ENOTDIR;
      }
      vnode_t svp = nullptr;
      err = vn_rsrcfork(cur.vp, nd->ctx, &svp);
      if (err) {
        place_put(cur);
        return err == ENOATTR ? ENOENT : err;
      }
      nd->last = "rsrc";
      nd->obj.vp = svp;
      nd->obj.path = cur.path + "/..namedfork/rsrc";
      if (nd->flags & WANTPARENT)
        nd->parent = cur;
      else
        place_put(cur);
      return 0;
    }
    err = step(cur, name, islast, nd, &next);
    // The parent is returned even without WANTPARENT, as the caller needs it to create the name.
    // Its count moves from cur to nd.
    if (err == EJUSTRETURN) {
      nd->obj.vp = nullptr;
      nd->obj.path = join(cur.path, name);
      nd->last = name;
      nd->trailing_slash = slash;
      nd->parent = cur;
      return EJUSTRETURN;
    }
    if (err) {
      place_put(cur);
      return err;
    }
    // A link in the last place is followed on FOLLOW or when a slash comes after it, since the
    // slash demands a directory.
    if (next.vp && vnode_islnk(next.vp) && (!islast || (nd->flags & FOLLOW) || slash)) {
      // Counted over the whole walk, so links that lead to each other end in ELOOP.
      if (++links > SK_MAXSYMLINKS) {
        place_put(next);
        place_put(cur);
        return ELOOP;
      }
      std::string target;
      err = read_link(next.vp, nd->ctx, &target);
      place_put(next);
      if (!err && target.empty()) err = ENOENT;
      if (!err && target.size() + (rest.size() - end) >= MAXPATHLEN) err = ENAMETOOLONG;
      if (err) {
        place_put(cur);
        return err;
      }
      // The target replaces the part already walked: at l in "a/l/c" with target "x/y", rest
      // becomes "x/y/c". cur is still the directory holding the link, so a relative target starts
      // from there.
      rest = target + rest.substr(end);
      pos = 0;
      if (rest[0] == '/') {
        place_put(cur);
        err = root_place(nd->ctx, &cur);
        if (err) return err;
      }
      continue;
    }
    if (islast) {
      if (slash && next.vp && !vnode_isdir(next.vp)) {
        place_put(next);
        place_put(cur);
        return ENOTDIR;
      }
      nd->obj = next;
      nd->last = name;
      nd->trailing_slash = slash;
      if (nd->flags & WANTPARENT)
        nd->parent = cur;
      else
        place_put(cur);
      return 0;
    }
    // A file in the middle of a path is an error unless a fork name seems to follow; the next
    // round then examines that name exactly.
    if (next.vp && !vnode_isdir(next.vp) &&
        rest.compare(after, sizeof("..namedfork") - 1, "..namedfork") != 0) {
      place_put(next);
      place_put(cur);
      return ENOTDIR;
    }
    // Dropped only now that next has its own count.
    place_put(cur);
    cur = next;
    pos = after;
  }
}

void nameidone(nameidata *nd) {
  place_put(nd->obj);
  place_put(nd->parent);
  place_put(nd->start);
}

uio_t kuio(void *buf, size_t len, off_t off, int rw) {
  uio_t uio = uio_create(1, off, UIO_SYSSPACE, rw);
  if (!uio) return nullptr;
  // A length of 0 gives a uio with no buffer attached, which is valid and has nothing left to
  // transfer.
  if (len && uio_addiov(uio, CAST_USER_ADDR_T(buf), len) != 0) {
    uio_free(uio);
    return nullptr;
  }
  return uio;
}

uio_t uuio(user_addr_t buf, user_size_t len, off_t off, int rw) {
  uio_t uio = uio_create(1, off, UIO_USERSPACE64, rw);
  if (!uio) return nullptr;
  if (len && uio_addiov(uio, buf, len) != 0) {
    uio_free(uio);
    return nullptr;
  }
  return uio;
}

} // namespace sk::bsd

namespace sk {

using namespace sk::bsd;

int vn_lookup(vnode_t dvp, const char *name, size_t namelen, uint32_t nameiop, uint32_t flags,
              vfs_context_t ctx, vnode_t *vpp) {
  *vpp = nullptr;
  // Takes a single component, so a slash is refused. Unlike namei it neither crosses mounts nor
  // follows links.
  if (namelen == 0) return EINVAL;
  if (namelen > 255) return ENAMETOOLONG;
  if (memchr(name, '/', namelen)) return EINVAL;
  if (!vnode_isdir(dvp)) return ENOTDIR;
  // "." and the ".." of a volume's root both give dvp itself with another count, so this call
  // stays inside the volume.
  if (is_dot(name, namelen) || (is_dotdot(name, namelen) && vnode_isvroot(dvp))) {
    int err = vn_access(dvp, SK_X_OK, ctx);
    if (err) return err;
    err = vnode_get(dvp);
    if (err) return err;
    *vpp = dvp;
    return 0;
  }
  // NOCACHE is a request to this layer; it is stripped and expressed as a missing MAKEENTRY.
  uint32_t cnflags = ISLASTCN | (flags & ~(uint32_t)NOCACHE);
  if (!(flags & NOCACHE)) cnflags |= MAKEENTRY;
  int err = lookup_one(dvp, name, namelen, nameiop, cnflags, ctx, vpp);
  if ((nameiop == CREATE || nameiop == RENAME) && (err == EJUSTRETURN || err == ENOENT)) {
    if (vfs_isrdonly(vnode_mount(dvp))) return EROFS;
    // Creating a name needs write permission on the directory. EJUSTRETURN then means the name is
    // free and may be made.
    err = vn_access(dvp, SK_W_OK, ctx);
    return err ? err : EJUSTRETURN;
  }
  if (!err && (nameiop == DELETE || nameiop == RENAME) && vfs_isrdonly(vnode_mount(dvp))) {
    vnode_put(*vpp);
    *vpp = nullptr;
    return EROFS;
  }
  return err;
}

int vn_namei(vnode_t dvp, const char *path, bool follow, vfs_context_t ctx, vnode_t *vpp) {
  *vpp = nullptr;
  nameidata nd;
  nd.ctx = ctx;
  nd.flags = follow ? FOLLOW : 0;
  if (dvp) {
    // namei drops the count of its start, so it gets one of its own and the caller's count on dvp
    // is untouched.
    int err = vnode_get(dvp);
    if (err) return err;
    nd.start.vp = dvp;
    mount_t mp = vnode_mount(dvp);
    nd.start.path = mp ? canonical(vfs_statfs(mp)->f_mntonname) : "/";
  }
  int err = namei(path, &nd);
  if (err) {
    nameidone(&nd);
    return err == EJUSTRETURN ? ENOENT : err;
  }
  if (!nd.obj.vp) {
    nameidone(&nd);
    return ENOENT; // a directory of the kernel's namespace has no vnode
  }
  *vpp = nd.obj.vp;
  // Forgotten here so that nameidone() leaves the count, which now belongs to the caller.
  nd.obj.vp = nullptr;
  nameidone(&nd);
  return 0;
}

} // namespace sk

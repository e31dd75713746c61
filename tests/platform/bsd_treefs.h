// treefs: an in-memory tree file system for the system-call layer's tests: directories, regular
// files, symbolic links and extended attributes with their own mode, owner, group and flags,
// registered as type "bsdtree" and driven by the stand-in as a real file system is. Lookup
// enters names in the name cache as MAKEENTRY asks and answers EJUSTRETURN for a missing last
// component of a CREATE or RENAME; the changing operations answer ENOTSUP (as the extension does
// today) but are counted, so a test can tell whether a call reached the file system.
//
//   bt::treefs fs;                                  // an empty root (0755, uid 0)
//   fs.add_dir("/d", 0700, 501, 20);
//   fs.add_file("/d/f", "data", 0640, 501, 20);
//   fs.add_link("/l", "d/f");
//   ASSERT_EQ(0, fs.mount("/mnt/t", 0));            // unmounted by the destructor
#pragma once

#include "kpi/kernel.h"
#include "sk/syscalls.h"
#include "sk/testctl.h"
#include "sk/user.h"
#include "sk/vfs.h"
#include "support/user_proc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bt {

// Serves a tree of tnodes to the mount system. treefs owns the nodes and is built before mounting;
// mounting passes the address of the treefs to tf_vfs_mount, which stores it as the mount's
// private data, so that each operation finds the tree through fs_of and its node through tn.
// Lookups go down the children maps and call treefs::get, which joins a node to a vnode until
// tf_reclaim parts them. Nodes outlive their vnodes, so counters and attributes can still be read
// after an unmount.
struct tnode {
  std::string name;
  enum vtype type = VREG;
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
  uint32_t flags = 0;
  std::string data; // file content or link target
  std::map<std::string, std::string> xattrs;
  std::map<std::string, tnode *> children;
  tnode *parent = nullptr;
  uint64_t ino = 0;
  vnode_t vp = nullptr;
  uint32_t vid = 0;
  std::atomic<int> inactives{0}, opens{0}, closes{0};
};

class treefs;

// Null until treefs_register hands treefs_opv to vfs_fsadd, which fills in the vector; get passes
// it to each vnode it creates.
inline int (**treefs_vnodeop_p)(void *) = nullptr;

inline treefs *fs_of(mount_t mp) { return static_cast<treefs *>(vfs_fsprivate(mp)); }
inline tnode *tn(vnode_t vp) { return static_cast<tnode *>(vnode_fsnode(vp)); }

class treefs {
public:
  treefs() {
    root_ = node_new("", VDIR, 0755, 0, 0);
    // The root is its own parent, so ".." at the top resolves to the root again in tf_lookup and
    // tf_readdir.
    root_->parent = root_;
  }
  ~treefs() {
    // mp_ is set only while mounted. The forced unmount has to run here, before the members are
    // destroyed, because reclaiming the vnodes still writes to the tnodes.
    if (mp_) {
      EXPECT_EQ(0, unmount(MNT_FORCE));
    }
  }
  treefs(const treefs &) = delete;
  treefs &operator=(const treefs &) = delete;

  tnode *add_dir(const std::string &path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0) {
    return add(path, VDIR, mode, uid, gid, "");
  }
  tnode *add_file(const std::string &path, const std::string &data, mode_t mode = 0644,
                  uid_t uid = 0, gid_t gid = 0) {
    return add(path, VREG, mode, uid, gid, data);
  }
  tnode *add_link(const std::string &path, const std::string &target) {
    return add(path, VLNK, 0755, 0, 0, target);
  }
  // Walks an absolute path from the root, starting after the leading slash: "/d/f" takes "d" from
  // positions 1 to 2, then "f" from 3 to 4. "/" gives the root. Links are not followed, and a
  // missing component makes at() throw std::out_of_range.
  tnode *node(const std::string &path) {
    tnode *n = root_;
    size_t pos = 1;
    while (pos < path.size()) {
      size_t e = path.find('/', pos);
      if (e == std::string::npos) e = path.size();
      n = n->children.at(path.substr(pos, e - pos));
      pos = e + 1;
    }
    return n;
  }
  tnode *root() { return root_; }

  // Mounts the tree on mnton through sk::mount (as the kernel process) with flags.
  int mount(const char *mnton, uint64_t flags);
  int unmount(int flags) {
    proc_t old = sk::set_current_proc(nullptr);
    int err = sk::unmount(mp_, flags, vfs_context_current());
    sk::set_current_proc(old);
    // After a failed unmount mp_ stays set, so the destructor tries again with force.
    if (!err) mp_ = nullptr;
    return err;
  }
  mount_t mp() const { return mp_; }

  // Calls of each operation (by descriptor offset).
  uint64_t calls(const vnodeop_desc &d) const { return calls_[d.vdesc_offset].load(); }
  // Sums the calls that would change the tree. None of these has its own entry in treefs_entries,
  // so they are counted in tf_default, and a refused attempt counts as well.
  uint64_t change_calls() const {
    uint64_t n = 0;
    for (auto *d : {&vnop_create_desc, &vnop_mknod_desc, &vnop_setattr_desc, &vnop_write_desc,
                    &vnop_remove_desc, &vnop_link_desc, &vnop_rename_desc, &vnop_mkdir_desc,
                    &vnop_rmdir_desc, &vnop_symlink_desc, &vnop_setxattr_desc,
                    &vnop_removexattr_desc})
      n += calls(*d);
    return n;
  }
  void count(int slot) { calls_[slot]++; }

  // The vnode of n with an I/O count (made on first use, named after n under its parent).
  int get(tnode *n, vnode_t dvp, struct componentname *cnp, vnode_t *vpp) {
    // Held through vnode_create, so two threads looking up the same node can't each make a vnode
    // for it.
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The node keeps no reference on its vnode, so the pointer may be stale. The vid saved with it
    // tells whether the vnode has been recycled; if so, a new one is made below.
    if (n->vp && vnode_getwithvid(n->vp, n->vid) == 0) {
      *vpp = n->vp;
      return 0;
    }
    struct vnode_fsparam p = {};
    p.vnfs_mp = mp_;
    p.vnfs_vtype = n->type;
    p.vnfs_str = "bsdtree";
    p.vnfs_dvp = n == root_ ? nullptr : dvp;
    p.vnfs_fsnode = n;
    p.vnfs_vops = treefs_vnodeop_p;
    p.vnfs_markroot = n == root_;
    p.vnfs_cnp = n == root_ ? nullptr : cnp;
    p.vnfs_filesize = (off_t)n->data.size();
    // Only a lookup that asked for MAKEENTRY lets the name into the cache. The root, "." and ".."
    // come with a null cnp and so enter nothing.
    p.vnfs_flags = cnp && (cnp->cn_flags & MAKEENTRY) ? 0 : VNFS_NOCACHE;
    int err = vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &p, vpp);
    if (err) return err;
    n->vp = *vpp;
    // Read while the new I/O count still keeps the vnode from being recycled, so pointer and vid
    // belong together.
    n->vid = vnode_vid(*vpp);
    return 0;
  }

  mount_t mp_ = nullptr;

private:
  tnode *node_new(const std::string &name, enum vtype t, mode_t mode, uid_t uid, gid_t gid) {
    nodes_.push_back(std::make_unique<tnode>());
    tnode *n = nodes_.back().get();
    n->name = name;
    n->type = t;
    n->mode = mode;
    n->uid = uid;
    n->gid = gid;
    // The size is taken after the push: the root gets 1 + 1 = 2, the next node 3. Numbers are not
    // used twice, as nodes are never removed.
    n->ino = nodes_.size() + 1; // the root is 2
    return n;
  }
  tnode *add(const std::string &path, enum vtype t, mode_t mode, uid_t uid, gid_t gid,
             const std::string &data) {
    // Splits at the last slash: "/d/f" gives parent "/d" and name "f", while "/d" has its slash at
    // 0 and goes under the root. The path must start with a slash and its parent must already
    // exist; a missing parent throws before a node is made.
    size_t s = path.rfind('/');
    tnode *dir = s == 0 ? root_ : node(path.substr(0, s));
    tnode *n = node_new(path.substr(s + 1), t, mode, uid, gid);
    n->data = data;
    n->parent = dir;
    // Adding a name again replaces the entry, but the earlier node stays in nodes_, so pointers to
    // it remain valid.
    dir->children[n->name] = n;
    return n;
  }

  // Owns every node. Each is allocated separately so that its address holds while the vector
  // grows; parent, children and the vnodes all keep raw pointers.
  std::vector<std::unique_ptr<tnode>> nodes_;
  tnode *root_;
  std::recursive_mutex lock_;
  std::atomic<uint64_t> calls_[VNOP_NUMOPS] = {};
};

// ---------------------------------------------------------------------------------------------
// The operations.

template <class A> inline treefs *fs_a(A *ap, vnode_t vp) {
  treefs *fs = fs_of(vnode_mount(vp));
  // Counts on entry, so calls that go on to fail are included.
  fs->count(ap->a_desc->vdesc_offset);
  return fs;
}

inline int tf_lookup(struct vnop_lookup_args *ap) {
  treefs *fs = fs_a(ap, ap->a_dvp);
  tnode *d = tn(ap->a_dvp);
  struct componentname *cnp = ap->a_cnp;
  // The length comes from cn_namelen because the component may be followed by the rest of the path
  // rather than a terminator.
  std::string name(cnp->cn_nameptr, (size_t)cnp->cn_namelen);
  *ap->a_vpp = nullptr;
  if (name == ".") return fs->get(d, nullptr, nullptr, ap->a_vpp);
  // The parent's vnode may have been reclaimed; get then makes a new one without a parent vnode or
  // name.
  if (name == "..") return fs->get(d->parent, nullptr, nullptr, ap->a_vpp);
  auto it = d->children.find(name);
  if (it == d->children.end()) {
    if ((cnp->cn_flags & ISLASTCN) && (cnp->cn_nameiop == CREATE || cnp->cn_nameiop == RENAME))
      return EJUSTRETURN;
    // A null vnode makes a negative entry: later lookups of this name may be answered from the
    // cache without reaching or counting here.
    if (cnp->cn_flags & MAKEENTRY) cache_enter(ap->a_dvp, nullptr, cnp);
    return ENOENT;
  }
  return fs->get(it->second, ap->a_dvp, cnp, ap->a_vpp);
}

inline int tf_getattr(struct vnop_getattr_args *ap) {
  fs_a(ap, ap->a_vp);
  tnode *n = tn(ap->a_vp);
  struct vnode_attr *va = ap->a_vap;
  VATTR_RETURN(va, va_type, n->type);
  VATTR_RETURN(va, va_mode, (mode_t)(VTTOIF(n->type) | n->mode));
  VATTR_RETURN(va, va_uid, n->uid);
  VATTR_RETURN(va, va_gid, n->gid);
  VATTR_RETURN(va, va_flags, n->flags);
  // Every child counts, not just subdirectories: a directory holding three files reports 5.
  VATTR_RETURN(va, va_nlink, (uint64_t)(n->type == VDIR ? 2 + n->children.size() : 1));
  VATTR_RETURN(va, va_data_size, (uint64_t)n->data.size());
  VATTR_RETURN(va, va_total_size, (uint64_t)n->data.size());
  // Rounds up to whole 4096-byte blocks: 0 stays 0, 1 gives 4096 and 4097 gives 8192.
  VATTR_RETURN(va, va_total_alloc, (uint64_t)((n->data.size() + 4095) / 4096 * 4096));
  VATTR_RETURN(va, va_fileid, n->ino);
  VATTR_RETURN(va, va_iosize, 4096u);
  return 0;
}

inline int tf_read(struct vnop_read_args *ap) {
  fs_a(ap, ap->a_vp);
  tnode *n = tn(ap->a_vp);
  off_t off = uio_offset(ap->a_uio);
  // Reading at or past the end succeeds with nothing moved, which the caller sees as end of file.
  // It also keeps the subtraction below from wrapping.
  if (off >= (off_t)n->data.size()) return 0;
  size_t len = n->data.size() - (size_t)off;
  if ((user_ssize_t)len > uio_resid(ap->a_uio)) len = (size_t)uio_resid(ap->a_uio);
  return uiomove(n->data.data() + off, (int)len, ap->a_uio);
}

inline int tf_readlink(struct vnop_readlink_args *ap) {
  fs_a(ap, ap->a_vp);
  tnode *n = tn(ap->a_vp);
  size_t len = n->data.size();
  // A target longer than the buffer is cut short without an error, and no terminator is added.
  if ((user_ssize_t)len > uio_resid(ap->a_uio)) len = (size_t)uio_resid(ap->a_uio);
  return uiomove(n->data.data(), (int)len, ap->a_uio);
}

// Entries ".", "..", then the children in name order; the offset counts entries.
inline int tf_readdir(struct vnop_readdir_args *ap) {
  fs_a(ap, ap->a_vp);
  tnode *d = tn(ap->a_vp);
  // The list is rebuilt on each call, so an offset is an index into the tree as it is now; a
  // changed set of children shifts the entries after it.
  std::vector<std::pair<std::string, tnode *>> all{{".", d}, {"..", d->parent}};
  for (auto &c : d->children) all.push_back(c);
  off_t i = uio_offset(ap->a_uio);
  int n = 0;
  for (; i < (off_t)all.size(); i++) {
    const std::string &name = all[(size_t)i].first;
    // Eight header bytes, the name and its terminator, rounded up to a multiple of 4: "f" needs 10
    // and takes 12, "abcd" needs 13 and takes 16.
    size_t reclen = (8 + name.size() + 1 + 3) & ~(size_t)3;
    // Entries are never split. If not even the first fits, the call returns 0 with no entries and
    // the end flag clear.
    if ((user_ssize_t)reclen > uio_resid(ap->a_uio)) break;
    sk::bsd_dirent de{};
    de.d_fileno = (uint32_t)all[(size_t)i].second->ino;
    de.d_reclen = (uint16_t)reclen;
    de.d_type = all[(size_t)i].second->type == VDIR ? SK_DT_DIR
                : all[(size_t)i].second->type == VLNK ? SK_DT_LNK : SK_DT_REG;
    de.d_namlen = (uint8_t)name.size();
    memcpy(de.d_name, name.data(), name.size());
    off_t save = uio_offset(ap->a_uio);
    int err = uiomove(reinterpret_cast<const char *>(&de), (int)reclen, ap->a_uio);
    if (err) return err;
    // uiomove moved the offset on by bytes; this puts it back to counting entries. After "." it
    // goes from 0 to 12 and is then set to 1.
    uio_setoffset(ap->a_uio, save + 1);
    n++;
  }
  if (ap->a_eofflag) *ap->a_eofflag = i >= (off_t)all.size();
  if (ap->a_numdirent) *ap->a_numdirent = n;
  return 0;
}

inline int tf_open(struct vnop_open_args *ap) {
  fs_a(ap, ap->a_vp);
  tn(ap->a_vp)->opens++;
  return 0;
}
inline int tf_close(struct vnop_close_args *ap) {
  fs_a(ap, ap->a_vp);
  tn(ap->a_vp)->closes++;
  return 0;
}
inline int tf_inactive(struct vnop_inactive_args *ap) {
  // The node is null once tf_reclaim has cleared it. Neither this operation nor reclaim goes
  // through fs_a, so calls() stays at 0 for both.
  if (tnode *n = tn(ap->a_vp)) n->inactives++;
  return 0;
}
inline int tf_reclaim(struct vnop_reclaim_args *ap) {
  // Cuts the link in both directions: the node will get a new vnode on its next lookup, and the
  // dying vnode no longer leads to the node.
  if (tnode *n = tn(ap->a_vp)) n->vp = nullptr;
  vnode_clearfsnode(ap->a_vp);
  return 0;
}

inline int tf_getxattr(struct vnop_getxattr_args *ap) {
  fs_a(ap, ap->a_vp);
  tnode *n = tn(ap->a_vp);
  auto it = n->xattrs.find(ap->a_name);
  if (it == n->xattrs.end()) return ENOATTR;
  // Without a uio the caller is asking only for the size.
  if (!ap->a_uio) {
    *ap->a_size = it->second.size();
    return 0;
  }
  // A value is copied whole or not at all; a short buffer gets ERANGE.
  if (uio_resid(ap->a_uio) < (user_ssize_t)it->second.size()) return ERANGE;
  return uiomove(it->second.data(), (int)it->second.size(), ap->a_uio);
}

inline int tf_listxattr(struct vnop_listxattr_args *ap) {
  fs_a(ap, ap->a_vp);
  tnode *n = tn(ap->a_vp);
  std::string all;
  // Each name is followed by a zero byte, so "a" and "bc" make a list of 5 bytes.
  for (auto &x : n->xattrs) {
    all += x.first;
    all.push_back('\0');
  }
  if (!ap->a_uio) {
    *ap->a_size = all.size();
    return 0;
  }
  if (uio_resid(ap->a_uio) < (user_ssize_t)all.size()) return ERANGE;
  return uiomove(all.data(), (int)all.size(), ap->a_uio);
}

inline int tf_pathconf(struct vnop_pathconf_args *ap) {
  fs_a(ap, ap->a_vp);
  if (ap->a_name == SK_PC_NAME_MAX) {
    *ap->a_retval = 255;
    return 0;
  }
  return EINVAL;
}

// Every other operation: counted, ENOTSUP.
inline int tf_default(void *ap) {
  auto *g = static_cast<struct vnop_generic_args *>(ap);
  // Every argument record starts with the descriptor and then a vnode (or a vnode pointer's
  // owner); the records of the changing calls all have a vnode second.
  struct rec {
    struct vnodeop_desc *d;
    vnode_t vp;
  };
  vnode_t vp = static_cast<rec *>(ap)->vp;
  // A null vnode, or one without a mount, has no treefs to count on, but the call is still
  // refused.
  if (vp && vnode_mount(vp)) fs_of(vnode_mount(vp))->count(g->a_desc->vdesc_offset);
  return ENOTSUP;
}

// Operations not listed fall to the default entry, so adding a changing operation here takes it
// away from tf_default; its handler must then call fs_a to keep change_calls right. The null pair
// ends the table.
inline struct vnodeopv_entry_desc treefs_entries[] = {
    {&vnop_default_desc, (VOPFUNC)tf_default},
    {&vnop_lookup_desc, (VOPFUNC)tf_lookup},
    {&vnop_getattr_desc, (VOPFUNC)tf_getattr},
    {&vnop_read_desc, (VOPFUNC)tf_read},
    {&vnop_readlink_desc, (VOPFUNC)tf_readlink},
    {&vnop_readdir_desc, (VOPFUNC)tf_readdir},
    {&vnop_open_desc, (VOPFUNC)tf_open},
    {&vnop_close_desc, (VOPFUNC)tf_close},
    {&vnop_inactive_desc, (VOPFUNC)tf_inactive},
    {&vnop_reclaim_desc, (VOPFUNC)tf_reclaim},
    {&vnop_getxattr_desc, (VOPFUNC)tf_getxattr},
    {&vnop_listxattr_desc, (VOPFUNC)tf_listxattr},
    {&vnop_pathconf_desc, (VOPFUNC)tf_pathconf},
    {nullptr, nullptr},
};
inline struct vnodeopv_desc treefs_opv = {&treefs_vnodeop_p, treefs_entries};
inline struct vnodeopv_desc *treefs_opv_list[1] = {&treefs_opv};

inline int tf_vfs_mount(mount_t mp, vnode_t, user_addr_t data, vfs_context_t) {
  treefs *fs = nullptr;
  // data is the address of a treefs pointer, mapped by treefs::mount, and not of the tree itself.
  int err = copyin(data, &fs, sizeof(fs));
  if (err) return err;
  fs->mp_ = mp;
  // Must be set before tf_vfs_root or any vnode operation runs, since they reach the tree through
  // fs_of.
  vfs_setfsprivate(mp, fs);
  return 0;
}
inline int tf_vfs_unmount(mount_t mp, int flags, vfs_context_t) {
  // Without MNT_FORCE, vnodes still in use make vflush fail, and the unmount with it.
  return vflush(mp, nullptr, (flags & MNT_FORCE) ? FORCECLOSE : 0);
}
inline int tf_vfs_root(mount_t mp, vnode_t *vpp, vfs_context_t) {
  treefs *fs = fs_of(mp);
  return fs->get(fs->root(), nullptr, nullptr, vpp);
}
inline int tf_vfs_getattr(mount_t, struct vfs_attr *a, vfs_context_t) {
  // Fixed figures that don't follow the tree's content: 1000 blocks of 4096 bytes, 400 of them
  // free.
  VFSATTR_RETURN(a, f_bsize, 4096u);
  VFSATTR_RETURN(a, f_blocks, 1000u);
  VFSATTR_RETURN(a, f_bfree, 400u);
  VFSATTR_RETURN(a, f_bavail, 400u);
  return 0;
}
inline struct vfsops treefs_vfsops = [] {
  struct vfsops o = {};
  o.vfs_mount = tf_vfs_mount;
  o.vfs_unmount = tf_vfs_unmount;
  o.vfs_root = tf_vfs_root;
  o.vfs_getattr = tf_vfs_getattr;
  return o;
}();

inline void treefs_register() {
  static std::once_flag once;
  // Runs once per process however many trees are mounted. A failed assertion just returns from the
  // lambda, so registration is not tried again.
  std::call_once(once, [] {
    struct vfs_fsentry e = {};
    e.vfe_vfsops = &treefs_vfsops;
    // Must match the length of treefs_opv_list.
    e.vfe_vopcnt = 1;
    e.vfe_opvdescs = treefs_opv_list;
    strcpy(e.vfe_fsname, "bsdtree");
    e.vfe_flags = VFS_TBLTHREADSAFE | VFS_TBLNOTYPENUM | VFS_TBL64BITREADY;
    vfstable_t h;
    ASSERT_EQ(0, vfs_fsadd(&e, &h));
  });
}

inline int treefs::mount(const char *mnton, uint64_t flags) {
  treefs_register();
  proc_t old = sk::set_current_proc(nullptr);
  treefs *self = this;
  // Maps the local pointer as user memory so that the copyin in tf_vfs_mount can read it. It is
  // needed only during the call and is unmapped whether or not the mount succeeds.
  user_addr_t rec = sk_user_map(&self, sizeof(self));
  int err = sk::mount("bsdtree", nullptr, mnton, flags, rec, vfs_context_current());
  sk_user_unmap(rec);
  sk::set_current_proc(old);
  return err;
}

using kt::user_proc;

} // namespace bt

// tinyfs: the tiny file system of the stand-in's tests (see tinyfs.h): registration of its two
// types, its volume operations, one handler per vnode operation that routes to the instance's
// hook or its default behaviour, and those defaults.
#include "support/tinyfs.h"

#include "sk/dev.h"
#include "sk/user.h"

#include <cstring>
#include <string>

namespace kt {
namespace {

// Implements a small file system with one root directory and numbered files of equal size,
// registered as tinyfs, with its data on a block device, and as tinymemfs, with its data in
// memory. Both types share one entry table and one vfsops; a vnode operation goes through handler
// to the instance found by its mount, and dispatch there runs a test's hook or default_op. Nodes
// last as long as the instance while their vnodes come and go, which get_node and the reclaim
// operation settle under lock_. Registration has to come before a mount, because it sets up the
// operation vectors that make_vnode hands out.
int (**g_tiny_vnodeop_p)(void *);
int (**g_tinymem_vnodeop_p)(void *);
// Guards both type handles, so concurrent calls cannot add or remove the same type twice.
std::mutex g_reg_lock;
vfstable_t g_tiny_handle = nullptr;
vfstable_t g_tinymem_handle = nullptr;
// Guards g_mount_hook alone. vfs_mount holds it just long enough to copy the hook, so a running
// hook may set another one.
std::mutex g_mount_hook_lock;
tinyfs_mount_hook g_mount_hook;

// The vnode an operation is addressed to (the one whose mount finds the instance).
template <class A> vnode_t subject(A *ap) { return ap->a_vp; }
// Operations on a name go by their directory, rename by the source directory, exchange and
// copyfile by the source vnode. Records that carry a buffer go by the buffer's vnode. Without a
// specialisation a_vp is used, so a record lacking that member needs one here.
template <> vnode_t subject(struct vnop_lookup_args *ap) { return ap->a_dvp; }
template <> vnode_t subject(struct vnop_create_args *ap) { return ap->a_dvp; }
template <> vnode_t subject(struct vnop_whiteout_args *ap) { return ap->a_dvp; }
template <> vnode_t subject(struct vnop_mknod_args *ap) { return ap->a_dvp; }
template <> vnode_t subject(struct vnop_mkdir_args *ap) { return ap->a_dvp; }
template <> vnode_t subject(struct vnop_symlink_args *ap) { return ap->a_dvp; }
template <> vnode_t subject(struct vnop_remove_args *ap) { return ap->a_dvp; }
template <> vnode_t subject(struct vnop_rmdir_args *ap) { return ap->a_dvp; }
template <> vnode_t subject(struct vnop_rename_args *ap) { return ap->a_fdvp; }
template <> vnode_t subject(struct vnop_exchange_args *ap) { return ap->a_fvp; }
template <> vnode_t subject(struct vnop_copyfile_args *ap) { return ap->a_fvp; }
template <> vnode_t subject(struct vnop_strategy_args *ap) { return buf_vnode(ap->a_bp); }
template <> vnode_t subject(struct vnop_bwrite_args *ap) { return buf_vnode(ap->a_bp); }

// A gives subject() the record's type, and Slot is the index under which dispatch counts the call
// and finds the hook. After vfs_unmount has cleared the mount's private pointer the answer is
// ENXIO.
template <class A, int Slot> int handler(A *ap) {
  tinyfs *fs = tinyfs::of(vnode_mount(subject(ap)));
  if (!fs) return ENXIO;
  return fs->dispatch(Slot, ap);
}

// A name added here needs a matching vnop_ descriptor, vnop_ argument record and VNOP_SLOT_
// constant, since g_entries pastes all three together.
#define TINY_OPS(X)                                                                            \
  X(lookup) X(create) X(whiteout) X(mknod) X(open) X(close) X(access) X(getattr) X(setattr)     \
  X(read) X(write) X(ioctl) X(select) X(exchange) X(revoke) X(mmap) X(mnomap) X(fsync)          \
  X(remove) X(link) X(rename) X(mkdir) X(rmdir) X(symlink) X(readdir) X(readdirattr)            \
  X(readlink) X(inactive) X(reclaim) X(pathconf) X(advlock) X(allocate) X(pagein) X(pageout)    \
  X(searchfs) X(copyfile) X(getxattr) X(setxattr) X(removexattr) X(listxattr) X(blktooff)       \
  X(offtoblk) X(blockmap) X(strategy) X(bwrite) X(getnamedstream) X(makenamedstream)            \
  X(removenamedstream)

// The first entry answers for operations that are not listed, and the null pair ends the table.
struct vnodeopv_entry_desc g_entries[] = {
    {&vnop_default_desc, (VOPFUNC)vn_default_error},
#define TINY_ENTRY(name)                                                                       \
  {&vnop_##name##_desc, (VOPFUNC)handler<struct vnop_##name##_args, VNOP_SLOT_##name>},
    TINY_OPS(TINY_ENTRY)
#undef TINY_ENTRY
    {nullptr, nullptr},
};

// The entries are shared, but each type gets its own vector, and make_vnode picks the one that
// belongs to the mount.
struct vnodeopv_desc g_tiny_opv = {&g_tiny_vnodeop_p, g_entries};
struct vnodeopv_desc g_tinymem_opv = {&g_tinymem_vnodeop_p, g_entries};
struct vnodeopv_desc *g_tiny_opv_list[1] = {&g_tiny_opv};
struct vnodeopv_desc *g_tinymem_opv_list[1] = {&g_tinymem_opv};

int vfs_sync_nop(mount_t, int, vfs_context_t) { return 0; }

// Members are set by position, so the null entries keep the places of operations this file system
// leaves out.
struct vfsops g_vfsops = {
    tinyfs::vfs_mount, nullptr, tinyfs::vfs_unmount, tinyfs::vfs_root, nullptr, nullptr,
    vfs_sync_nop, tinyfs::vfs_vget, nullptr, nullptr, nullptr, nullptr, nullptr, {},
};

bool is_mem(mount_t mp) {
  char name[MFSNAMELEN + 1];
  vfs_name(mp, name);
  return strcmp(name, "tinymemfs") == 0;
}

// Parses a decimal file number; false for anything else (leading zeros included).
bool parse_index(const char *s, int len, uint32_t *out) {
  // Nine digits reach at most 999999999, which fits 32 bits. "12" gives 1 * 10 + 2 = 12 and "0"
  // gives 0, while "007" is refused because file 7 would otherwise have several names.
  if (len <= 0 || len > 9 || (len > 1 && s[0] == '0')) return false;
  uint32_t v = 0;
  for (int i = 0; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (uint32_t)(s[i] - '0');
  }
  *out = v;
  return true;
}

} // namespace

int tinyfs_register() {
  std::lock_guard<std::mutex> g(g_reg_lock);
  // A type is added only while its handle is null, so repeated calls succeed without adding it
  // again. If the second type fails, the first stays registered.
  if (!g_tiny_handle) {
    struct vfs_fsentry e = {};
    e.vfe_vfsops = &g_vfsops;
    e.vfe_vopcnt = 1;
    e.vfe_opvdescs = g_tiny_opv_list;
    strcpy(e.vfe_fsname, "tinyfs");
    e.vfe_flags = VFS_TBLTHREADSAFE | VFS_TBLFSNODELOCK | VFS_TBLNOTYPENUM | VFS_TBLLOCALVOL |
                  VFS_TBL64BITREADY;
    int err = vfs_fsadd(&e, &g_tiny_handle);
    if (err) return err;
  }
  if (!g_tinymem_handle) {
    struct vfs_fsentry e = {};
    e.vfe_vfsops = &g_vfsops;
    e.vfe_vopcnt = 1;
    e.vfe_opvdescs = g_tinymem_opv_list;
    strcpy(e.vfe_fsname, "tinymemfs");
    // VFS_TBLLOCALVOL is left out here because this type mounts without a device, and its mount
    // data is a bare tinyfs_args.
    e.vfe_flags = VFS_TBLTHREADSAFE | VFS_TBLFSNODELOCK | VFS_TBLNOTYPENUM | VFS_TBL64BITREADY;
    int err = vfs_fsadd(&e, &g_tinymem_handle);
    if (err) return err;
  }
  return 0;
}

int tinyfs_unregister() {
  std::lock_guard<std::mutex> g(g_reg_lock);
  // Both removals are tried and the first error is returned; a type that could not be removed
  // keeps its handle for a later call.
  int first = 0;
  if (g_tiny_handle) {
    int err = vfs_fsremove(g_tiny_handle);
    if (!err) g_tiny_handle = nullptr;
    else first = err;
  }
  if (g_tinymem_handle) {
    int err = vfs_fsremove(g_tinymem_handle);
    if (!err) g_tinymem_handle = nullptr;
    else if (!first) first = err;
  }
  return first;
}

vfstable_t tinyfs_handle() {
  std::lock_guard<std::mutex> g(g_reg_lock);
  return g_tiny_handle;
}

void tinyfs_set_mount_hook(tinyfs_mount_hook hook) {
  std::lock_guard<std::mutex> g(g_mount_hook_lock);
  g_mount_hook = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// Instances.

tinyfs *tinyfs::of(mount_t mp) { return mp ? static_cast<tinyfs *>(vfs_fsprivate(mp)) : nullptr; }

tinyfs::~tinyfs() = default;

int tinyfs::mount(const tinyfs_args &args, const char *devpath, const char *mnton,
                  uint64_t flags, tinyfs **out) {
  *out = nullptr;
  // Mount data for tinyfs begins with the user address of the device path, which the mount path
  // consumes, so vfs_mount finds tinyfs_args at its data address for both types.
  struct record {
    uint64_t devpath;
    tinyfs_args args;
  } rec = {};
  std::string path = devpath ? devpath : "";
  user_addr_t upath = 0, urec = 0;
  int err;
  mount_t mp = nullptr;
  if (devpath) {
    // The extra byte maps the terminating zero as well.
    upath = sk_user_map(path.data(), path.size() + 1);
    rec.devpath = upath;
    rec.args = args;
    urec = sk_user_map(&rec, sizeof(rec));
    err = sk::mount("tinyfs", nullptr, mnton, flags, urec, vfs_context_current(), &mp);
  } else {
    tinyfs_args a = args;
    urec = sk_user_map(&a, sizeof(a));
    err = sk::mount("tinymemfs", nullptr, mnton, flags, urec, vfs_context_current(), &mp);
  }
  if (upath) sk_user_unmap(upath);
  sk_user_unmap(urec);
  if (!err) *out = of(mp);
  return err;
}

// After a success vfs_unmount has deleted this instance, so the caller must not use it again.
int tinyfs::unmount(int flags) { return sk::unmount(mp_, flags, vfs_context_current()); }

// A device-backed instance leaves mem_ empty and gets null for every index.
uint8_t *tinyfs::memory(uint32_t i) { return i < mem_.size() ? mem_[i].data() : nullptr; }

int tinyfs::root(vnode_t *vpp) { return get_node(&root_node_, nullptr, vpp); }

int tinyfs::get(uint32_t i, vnode_t *vpp, struct componentname *cnp) {
  *vpp = nullptr;
  if (i >= nodes_.size()) return ENOENT;
  return get_node(&nodes_[i], cnp, vpp);
}

int tinyfs::make_vnode(tinyfs_node *n, struct componentname *cnp, vnode_t *vpp) {
  std::string name = n->index < 0 ? "" : std::to_string(n->index);
  // Callers without a component name, such as get() from vfs_vget, still get a vnode named by its
  // number. Both name and own have to live until vnode_create returns.
  struct componentname own = {};
  own.cn_nameiop = LOOKUP;
  own.cn_nameptr = name.data();
  own.cn_namelen = (int)name.size();
  bool enter = cnp && (cnp->cn_flags & MAKEENTRY);
  struct vnode_fsparam p = {};
  p.vnfs_mp = mp_;
  p.vnfs_vtype = n->index < 0 ? VDIR : VREG;
  p.vnfs_str = "tinyfs";
  p.vnfs_dvp = n->index < 0 ? nullptr : rootvp_;
  p.vnfs_fsnode = n;
  p.vnfs_vops = is_mem(mp_) ? g_tinymem_vnodeop_p : g_tiny_vnodeop_p;
  p.vnfs_markroot = n->index < 0;
  p.vnfs_filesize = n->index < 0 ? 0 : (off_t)args_.file_size;
  p.vnfs_cnp = n->index < 0 ? nullptr : (cnp ? cnp : &own);
  // The reference added by VNFS_ADDFSREF is the one the reclaim operation drops with
  // vnode_removefsref.
  p.vnfs_flags = VNFS_ADDFSREF | (enter ? 0 : VNFS_NOCACHE);
  int err = vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &p, vpp);
  // Clearing the flag tells the caller that the name is already in the cache.
  if (!err && enter) cnp->cn_flags &= ~MAKEENTRY;
  return err;
}

int tinyfs::get_node(tinyfs_node *n, struct componentname *cnp, vnode_t *vpp) {
  *vpp = nullptr;
  std::unique_lock<std::mutex> g(lock_);
  // A node is being created, has a vnode, or has none, and each turn handles one of these. lock_
  // is released around vnode_getwithvid and vnode_create because a reclaim may run meanwhile and
  // takes lock_ itself; creating keeps other threads from making a second vnode in that gap.
  for (;;) {
    if (n->creating) {
      cv_.wait(g);
      continue;
    }
    if (n->vp) {
      vnode_t vp = n->vp;
      uint32_t vid = n->vid;
      g.unlock();
      // The id was read under lock_ together with the pointer, so this fails when the vnode has
      // since been recycled, even for another file.
      if (vnode_getwithvid(vp, vid) == 0) {
        if (cnp && (cnp->cn_flags & MAKEENTRY) && n->index >= 0) {
          cache_enter(rootvp_, vp, cnp);
          cnp->cn_flags &= ~MAKEENTRY;
        }
        *vpp = vp;
        return 0;
      }
      g.lock();
      // Both values are compared again because another thread may have stored a new vnode while
      // the lock was free.
      if (n->vp == vp && n->vid == vid) n->vp = nullptr; // reclaimed meanwhile
      continue;
    }
    n->creating = true;
    g.unlock();
    vnode_t vp = nullptr;
    int err = make_vnode(n, cnp, &vp);
    g.lock();
    n->creating = false;
    if (!err) {
      n->vp = vp;
      n->vid = vnode_vid(vp);
    }
    // Waiters are woken after a failure too; they find creating false and try for themselves.
    cv_.notify_all();
    if (!err) *vpp = vp;
    return err;
  }
}

int tinyfs::dispatch(int slot, void *ap) {
  calls_[slot]++;
  std::function<int(void *)> h;
  {
    // The hook is copied so that it runs without the lock and may change hooks itself.
    std::lock_guard<std::mutex> g(hooks_lock_);
    h = hooks_[slot];
  }
  return h ? h(ap) : default_op(slot, ap);
}

int tinyfs::dflt(void *ap) {
  // A hook calls this to fall back on the default. The slot comes from the descriptor at the head
  // of the record, and going straight to default_op neither counts the call again nor re-enters
  // the hook.
  auto *desc = static_cast<struct vnop_generic_args *>(ap)->a_desc;
  return default_op(desc->vdesc_offset, ap);
}

// ---------------------------------------------------------------------------------------------
// Default operations.

int tinyfs::default_op(int slot, void *ap) {
  switch (slot) {
  case VNOP_SLOT_lookup: {
    auto *a = static_cast<struct vnop_lookup_args *>(ap);
    struct componentname *cnp = a->a_cnp;
    *a->a_vpp = nullptr;
    if (a->a_dvp != rootvp_) return ENOTDIR;
    bool dot = cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.';
    // The root is the only directory and so its own parent. It needs a fresh reference because the
    // caller puts the result.
    if (dot || (cnp->cn_flags & ISDOTDOT)) {
      int err = vnode_get(a->a_dvp);
      if (!err) *a->a_vpp = a->a_dvp;
      return err;
    }
    // -1 is a hit with a_vpp filled and referenced, ENOENT a cached absence, and 0 means the name
    // still has to be looked for.
    int r = cache_lookup(a->a_dvp, a->a_vpp, cnp);
    if (r == -1) return 0;
    if (r == ENOENT) return ENOENT;
    uint32_t i;
    if (parse_index(cnp->cn_nameptr, cnp->cn_namelen, &i) && i < nodes_.size())
      return get_node(&nodes_[i], cnp, a->a_vpp);
    // For the last component of a create or rename, EJUSTRETURN tells the caller that the name is
    // free to be used.
    if ((cnp->cn_flags & ISLASTCN) && (cnp->cn_nameiop == CREATE || cnp->cn_nameiop == RENAME))
      return EJUSTRETURN;
    // Entering a null vnode caches the absence, so the next look-up ends at cache_lookup.
    if ((cnp->cn_flags & MAKEENTRY) && cnp->cn_nameiop != CREATE)
      cache_enter(a->a_dvp, nullptr, cnp);
    return ENOENT;
  }
  case VNOP_SLOT_open:
  case VNOP_SLOT_close:
  case VNOP_SLOT_access:
  case VNOP_SLOT_fsync:
  case VNOP_SLOT_mmap:
  case VNOP_SLOT_mnomap:
  case VNOP_SLOT_inactive:
    return 0;
  case VNOP_SLOT_ioctl:
    return ENOTTY;
  case VNOP_SLOT_getattr: {
    auto *a = static_cast<struct vnop_getattr_args *>(ap);
    tinyfs_node *n = node(a->a_vp);
    if (!n) return EINVAL;
    struct vnode_attr *va = a->a_vap;
    bool dir = n->index < 0;
    VATTR_RETURN(va, va_type, dir ? VDIR : VREG);
    VATTR_RETURN(va, va_mode, (mode_t)(dir ? (S_IFDIR | 0755) : (S_IFREG | 0644)));
    VATTR_RETURN(va, va_nlink, 1);
    VATTR_RETURN(va, va_data_size, dir ? 0 : args_.file_size);
    // File 3 gets id 19 and the root 2; vfs_vget turns the ids back the same way.
    VATTR_RETURN(va, va_fileid, dir ? 2 : (uint64_t)n->index + 16);
    return 0;
  }
  case VNOP_SLOT_read:
  case VNOP_SLOT_write: {
    auto *a = static_cast<struct vnop_read_args *>(ap); // the write record has the same layout
    tinyfs_node *n = node(a->a_vp);
    if (!n || n->index < 0) return EISDIR;
    bool wr = slot == VNOP_SLOT_write;
    off_t off = uio_offset(a->a_uio);
    user_ssize_t resid = uio_resid(a->a_uio);
    if (off < 0) return EINVAL;
    // Files have a fixed size: at or past the end a read moves nothing and succeeds, while a write
    // of one byte or more is refused.
    if ((uint64_t)off >= args_.file_size) return wr && resid > 0 ? EFBIG : 0;
    // With file_size 8192, offset 8000 and 500 bytes asked for, len is 192: a read is cut to that,
    // a write fails with EFBIG before moving anything.
    size_t len = (size_t)std::min<uint64_t>((uint64_t)resid, args_.file_size - (uint64_t)off);
    if (wr && (uint64_t)resid > args_.file_size - (uint64_t)off) return EFBIG;
    if (devvp_) {
      // uiomove takes its direction from the uio, so the same call fills tmp before a device write
      // and empties it after a device read.
      std::vector<uint8_t> tmp(len);
      sk::dev_iovec iov = {tmp.data(), len};
      uint64_t at = extent_start((uint32_t)n->index) + (uint64_t)off;
      if (wr) {
        int err = uiomove(reinterpret_cast<const char *>(tmp.data()), (int)len, a->a_uio);
        if (err) return err;
        return sk::dev_io(vnode_specrdev(devvp_), sk::dev_io_write, at, &iov, 1);
      }
      int err = sk::dev_io(vnode_specrdev(devvp_), 0, at, &iov, 1);
      if (err) return err;
      return uiomove(reinterpret_cast<const char *>(tmp.data()), (int)len, a->a_uio);
    }
    return uiomove(reinterpret_cast<const char *>(mem_[(size_t)n->index].data() + off), (int)len,
                   a->a_uio);
  }
  // With a block_size of 4096 block 3 starts at 12288; VNOP_SLOT_offtoblk is the inverse and
  // rounds down.
  case VNOP_SLOT_blktooff: {
    auto *a = static_cast<struct vnop_blktooff_args *>(ap);
    *a->a_offset = (off_t)a->a_lblkno * args_.block_size;
    return 0;
  }
  case VNOP_SLOT_offtoblk: {
    auto *a = static_cast<struct vnop_offtoblk_args *>(ap);
    *a->a_lblkno = a->a_offset / args_.block_size;
    return 0;
  }
  case VNOP_SLOT_blockmap: {
    auto *a = static_cast<struct vnop_blockmap_args *>(ap);
    tinyfs_node *n = node(a->a_vp);
    if (!n || n->index < 0 || a->a_foffset < 0) return EINVAL;
    if ((uint64_t)a->a_foffset >= args_.file_size) return EFBIG;
    uint32_t bs = devvp_ ? (uint32_t)vfs_devblocksize(mp_) : 512;
    // With 512-byte blocks a position of 8892 gives block 17 and offset 188. The run is cut at the
    // end of the file, and outputs passed as null are skipped.
    uint64_t at = extent_start((uint32_t)n->index) + (uint64_t)a->a_foffset;
    if (a->a_bpn) *a->a_bpn = (daddr64_t)(at / bs);
    if (a->a_run)
      *a->a_run = (size_t)std::min<uint64_t>(a->a_size, args_.file_size - (uint64_t)a->a_foffset);
    if (a->a_poff) *static_cast<int *>(a->a_poff) = (int)(at % bs);
    return 0;
  }
  case VNOP_SLOT_strategy: {
    auto *a = static_cast<struct vnop_strategy_args *>(ap);
    // For a device-backed file buf_strategy takes over the buffer and its completion, so
    // buf_biodone is not called here.
    if (devvp_) return buf_strategy(devvp_, a);
    buf_t bp = a->a_bp;
    tinyfs_node *n = node(buf_vnode(bp));
    uint64_t off = (uint64_t)buf_lblkno(bp) * args_.block_size;
    uint32_t count = buf_count(bp);
    auto *data = reinterpret_cast<uint8_t *>(buf_dataptr(bp));
    int err = 0;
    if (!n || n->index < 0) err = EIO;
    else if (buf_flags(bp) & B_READ) {
      uint8_t *src = mem_[(size_t)n->index].data();
      // Bytes past the end read as zeroes: with 1000-byte files and 512-byte blocks, block 1
      // yields 488 file bytes and 24 zeroes. A write reaching past the end is refused whole.
      for (uint32_t k = 0; k < count; k++)
        data[k] = off + k < args_.file_size ? src[off + k] : 0;
    } else if (off + count > args_.file_size) {
      err = EIO;
    } else {
      memcpy(mem_[(size_t)n->index].data() + off, data, count);
    }
    // The error has to be set before buf_biodone, which wakes whoever waits for the buffer and so
    // must run on failure too.
    if (err) buf_seterror(bp, err);
    buf_biodone(bp);
    return err;
  }
  case VNOP_SLOT_reclaim: {
    auto *a = static_cast<struct vnop_reclaim_args *>(ap);
    tinyfs_node *n = node(a->a_vp);
    if (n) {
      std::lock_guard<std::mutex> g(lock_);
      // get_node may have given the node a newer vnode already, and that one must stay.
      if (n->vp == a->a_vp) n->vp = nullptr;
      cv_.notify_all();
    }
    vnode_clearfsnode(a->a_vp);
    vnode_removefsref(a->a_vp);
    return 0;
  }
  default:
    return vn_default_error(ap);
  }
}

// ---------------------------------------------------------------------------------------------
// Volume operations.

int tinyfs::vfs_mount(mount_t mp, vnode_t devvp, user_addr_t data, vfs_context_t) {
  tinyfs_mount_hook hook;
  {
    std::lock_guard<std::mutex> g(g_mount_hook_lock);
    hook = g_mount_hook;
  }
  // The hook also runs for updates, and an error from it ends the call before anything is
  // allocated.
  if (hook) {
    int err = hook(mp, devvp, data);
    if (err) return err;
  }
  if (vfs_isupdate(mp)) return 0;
  tinyfs_args args;
  int err = copyin(data, &args, sizeof(args));
  if (err) return err;
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 3000 & 2999 is 2992
  // and is refused.
  if (args.nfiles > (1u << 16) || args.file_size == 0 || args.block_size == 0 ||
      (args.block_size & (args.block_size - 1)))
    return EINVAL;
  auto *fs = new tinyfs();
  fs->mp_ = mp;
  fs->devvp_ = devvp;
  fs->args_ = args;
  // Vnodes keep pointers to these elements, so the vector must not be resized afterwards.
  fs->nodes_.resize(args.nfiles);
  for (uint32_t i = 0; i < args.nfiles; i++) fs->nodes_[i].index = (int)i;
  if (!devvp) fs->mem_.assign(args.nfiles, std::vector<uint8_t>(args.file_size));
  // This comes before the root vnode is made, because operations on that vnode find the instance
  // through the mount.
  vfs_setfsprivate(mp, fs);
  vnode_t root = nullptr;
  err = fs->get_node(&fs->root_node_, nullptr, &root);
  if (err) {
    vfs_setfsprivate(mp, nullptr);
    delete fs;
    return err;
  }
  // The use reference keeps the root for the life of the mount. It is taken while the I/O
  // reference from get_node is still held, and that one is then given back.
  vnode_ref(root);
  fs->rootvp_ = root;
  vnode_put(root);
  struct vfsstatfs *sf = vfs_statfs(mp);
  sf->f_bsize = args.block_size;
  sf->f_blocks = args.nfiles * args.file_size / args.block_size;
  sf->f_files = args.nfiles + 1;
  return 0;
}

int tinyfs::vfs_unmount(mount_t mp, int flags, vfs_context_t) {
  tinyfs *fs = of(mp);
  if (!fs) return 0;
  bool force = (flags & MNT_FORCE) != 0;
  // The root is skipped since the mount itself holds it. A busy file stops a plain unmount here,
  // with the instance still whole.
  int err = vflush(mp, nullptr, SKIPROOT | (force ? FORCECLOSE : 0));
  if (err && !force) return err;
  // One use reference is the mount's own, so only more than one means that somebody else uses the
  // root.
  if (!force && vnode_isinuse(fs->rootvp_, 1)) return EBUSY;
  vnode_t root = fs->rootvp_;
  vnode_recycle(root);
  vnode_rele(root);
  // The root must have gone through reclaim before the delete, because reclaim reaches its node
  // and lock_ through the instance.
  vflush(mp, nullptr, FORCECLOSE);
  vfs_setfsprivate(mp, nullptr);
  delete fs;
  return 0;
}

int tinyfs::vfs_root(mount_t mp, vnode_t *vpp, vfs_context_t) {
  tinyfs *fs = of(mp);
  *vpp = nullptr;
  int err = vnode_get(fs->rootvp_);
  if (!err) *vpp = fs->rootvp_;
  return err;
}

int tinyfs::vfs_vget(mount_t mp, uint64_t ino, vnode_t *vpp, vfs_context_t ctx) {
  tinyfs *fs = of(mp);
  if (ino == 2) return vfs_root(mp, vpp, ctx);
  if (ino < 16) return ENOENT;
  // Id 19 gives file 3, and get() answers ENOENT for a number past the last file.
  return fs->get((uint32_t)(ino - 16), vpp);
}

} // namespace kt

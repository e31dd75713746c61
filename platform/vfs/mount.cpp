// Mounts: the mount record and its accessors, the kernel side of mount(2) and unmount(2)
// (copying the device path of a local-volume type in from the argument record, opening the device
// vnode, update mounts, forced unmounts), vflush and vnode_iterate, and fake mounts for tests.
#include "vfs/vfs_internal.h"
#include "sk/dev.h"

#include <cstring>

namespace sk::vfs {
namespace {

// Under mount_lock, in mount order; immortal, like every record of the VFS.
std::vector<mount_t> &g_mounts = *new std::vector<mount_t>;
// One condition variable serves every mount, so a waiter must test its own mount's flag again
// after each wakeup. It is used with mount_lock held.
host::condvar &g_mount_cv = *new host::condvar; // a mount's MNTL_BUSY cleared

// The flags a caller of mount(2) may set. A new mount drops all others; an update keeps the others
// from the mount's current flags, so a caller can neither set nor clear them.
constexpr uint64_t kUserFlags = MNT_RDONLY | MNT_SYNCHRONOUS | MNT_NOEXEC | MNT_NOSUID |
                                MNT_NODEV | MNT_UNION | MNT_ASYNC | MNT_CPROTECT |
                                MNT_QUARANTINE | MNT_DONTBROWSE | MNT_IGNORE_OWNERSHIP |
                                MNT_AUTOMOUNTED | MNT_JOURNALED | MNT_NOUSERXATTR |
                                MNT_DEFWRITE | MNT_MULTILABEL | MNT_NOATIME | MNT_SNAPSHOT |
                                MNT_STRICTATIME;

// Exact string comparison without path normalization: "/a" and "/a/" are two different mount
// points. The caller holds mount_lock.
mount_t find_mount_locked(const char *mnton) {
  for (mount_t mp : g_mounts)
    if (mp->mnt_on == mnton) return mp;
  return nullptr;
}

// Compares addresses only and never reads through mp, so callers can test a pointer whose mount
// may already be deleted before they look at its flags.
bool mount_known_locked(mount_t mp) {
  for (mount_t m : g_mounts)
    if (m == mp) return true;
  return false;
}

void refresh_statfs_flags(mount_t mp) {
  mp->mnt_vfsstat.f_flags = mp->mnt_flag.load(std::memory_order_relaxed);
}

// Builds a record that is not yet on the list, so the caller either publishes it or deletes it.
// Without a context the owner is 0. The I/O limits are defaults: a device's block size or
// vfs_setioattr can replace them later.
mount_t mount_new(vfstable *vt, const char *mnton, const char *from, vfs_context_t ctx) {
  mount_t mp = new struct mount();
  mp->mnt_vtable = vt;
  mp->mnt_on = mnton;
  struct vfsstatfs &sf = mp->mnt_vfsstat;
  kern_strlcpy(sf.f_fstypename, vt->vt_name.c_str(), sizeof(sf.f_fstypename));
  kern_strlcpy(sf.f_mntonname, mnton, sizeof(sf.f_mntonname));
  kern_strlcpy(sf.f_mntfromname, from ? from : vt->vt_name.c_str(), sizeof(sf.f_mntfromname));
  kauth_cred_t cred = ctx ? vfs_context_ucred(ctx) : nullptr;
  sf.f_owner = cred ? kauth_cred_getuid(cred) : 0;
  sf.f_bsize = 512;
  sf.f_iosize = 1 << 20;
  struct vfsioattr &io = mp->mnt_ioattr;
  io.io_maxreadcnt = io.io_maxwritecnt = 1 << 20;
  io.io_segreadcnt = io.io_segwritecnt = 256;
  io.io_maxsegreadsize = io.io_maxsegwritesize = 1 << 20;
  io.io_devblocksize = 512;
  return mp;
}

// Waits until no mount call runs on mp and claims it (mount_lock held).
void mount_busy_locked(mount_t mp) {
  while (mp->mnt_lflag & MNTL_BUSY) g_mount_cv.wait(mount_lock());
  // The wait returns with mount_lock held again, so the last test and this claim are one step and
  // two callers cannot both claim the mount.
  mp->mnt_lflag |= MNTL_BUSY;
}

void mount_unbusy_locked(mount_t mp) {
  mp->mnt_lflag &= ~MNTL_BUSY;
  g_mount_cv.broadcast();
}

// Drops a vnode this file created for the mount (device vnode), closing it when opened.
void devvp_release(vnode_t devvp, int fflag, bool opened, vfs_context_t ctx) {
  // Close comes first, while the use count still holds the vnode. fflag must be the value the
  // device was opened with.
  if (opened) VNOP_CLOSE(devvp, fflag, ctx);
  vnode_rele(devvp);
}

// Panics when a vnode still belongs to a mount about to be deleted, since its v_mount would then
// point to freed memory. Reclaims in progress are waited for first, so that vnodes on their way
// out are not counted.
void check_no_vnodes(mount_t mp, const char *when) {
  host::mutex &vl = vnode_lock();
  vl.lock();
  wait_reclaims_locked(mp);
  uint64_t n = mp->mnt_nvnodes;
  vl.unlock();
  if (n) panic("%s: dangling vnode: %llu vnode(s) of the %s mount on %s remain", when,
               (unsigned long long)n, mp->mnt_vtable->vt_name.c_str(), mp->mnt_on.c_str());
}

// Copies the device path of a local-volume mount in from the first word of the record.
int copyin_devpath(user_addr_t data, char *path, size_t size) {
  // The record starts with an 8-byte user pointer to the path, not with the path itself, hence two
  // copies: the pointer, then the string it points to.
  uint64_t uptr = 0;
  int err = copyin(data, &uptr, sizeof(uptr));
  if (err) return err;
  size_t done = 0;
  return copyinstr((user_addr_t)uptr, path, size, &done);
}

// Runs with the mount claimed (MNTL_BUSY) but without mount_lock, so the file system may block or
// call accessors that take that lock.
int mount_update(mount_t mp, uint64_t flags, user_addr_t data, vfs_context_t ctx) {
  vfstable *vt = mp->mnt_vtable;
  user_addr_t fsdata = data;
  if (vt->vt_flags & VFS_TBLLOCALVOL) {
    char path[MAXPATHLEN];
    int err = copyin_devpath(data, path, sizeof(path));
    if (err) return err;
    // An update cannot move a mount to another device: the path is looked up only to confirm that
    // it names the device already mounted.
    if (sk::dev_lookup(path) != (mp->mnt_devvp ? mp->mnt_devvp->v_rdev : NODEV)) return EINVAL;
    // Skips the pointer word; the file system sees only its own arguments.
    fsdata = data + 8;
  }
  uint64_t old = mp->mnt_flag.load();
  uint64_t want = flags & kUserFlags;
  // Example: a mount with RDONLY and NOEXEC is updated with only NOSUID. Then want is NOSUID and
  // wantrdwr is true, so the call runs with NOSUID and RDONLY. Success clears RDONLY and leaves
  // NOSUID; failure brings back RDONLY and NOEXEC.
  bool wantrdwr = (old & MNT_RDONLY) && !(want & MNT_RDONLY);
  // The new user flags apply during the call, except that a read-only mount stays read-only
  // until the file system accepted the upgrade.
  uint64_t during = (old & ~kUserFlags) | want | (wantrdwr ? MNT_RDONLY : 0);
  mp->mnt_flag.store(during);
  // Together with the RDONLY bit kept above, this makes vfs_iswriteupgrade true for the length of
  // the vfs_mount call.
  mp->mnt_kern_flag.store(wantrdwr ? MNTC_WANTRDWR : 0);
  mp->mnt_cmdflag.store(flags & (MNT_UPDATE | MNT_RELOAD | MNT_FORCE));
  int err = vt->vt_ops->vfs_mount ? vt->vt_ops->vfs_mount(mp, mp->mnt_devvp, fsdata, ctx) : ENOTSUP;
  mp->mnt_cmdflag.store(0);
  mp->mnt_kern_flag.store(0);
  // Restores the whole word, which also undoes flags the file system changed during the failed
  // call.
  if (err) mp->mnt_flag.store(old);
  else if (wantrdwr) mp->mnt_flag.fetch_and(~(uint64_t)MNT_RDONLY);
  refresh_statfs_flags(mp);
  return err;
}

// Reserves the mount point and device on the list first, then opens the device and calls the file
// system without mount_lock. A failure after that point takes the record off the list again before
// freeing it.
int mount_new_call(vfstable *vt, const char *devpath, const char *mnton, uint64_t flags,
                   user_addr_t data, vfs_context_t ctx, mount_t *mpp) {
  host::mutex &ml = mount_lock();
  vnode_t devvp = nullptr;
  char path[MAXPATHLEN];
  user_addr_t fsdata = data;
  const char *from = devpath;
  int fflag = FREAD | ((flags & MNT_RDONLY) ? 0 : FWRITE);
  bool local = (vt->vt_flags & VFS_TBLLOCALVOL) != 0;
  if (local) {
    // A local-volume type takes its device path from the argument record, so a second path from
    // the caller is refused.
    if (devpath) return EINVAL;
    int err = copyin_devpath(data, path, sizeof(path));
    if (err) return err;
    fsdata = data + 8;
    from = path;
    err = sk::devvp_get(path, &devvp);
    if (err) return err;
    // The device vnode is held by the mount for its life (a use count).
    vnode_ref(devvp);
    // Dropped only after the use count is taken, so the vnode is never without a hold in between.
    vnode_put(devvp);
  }

  mount_t mp = mount_new(vt, mnton, from, ctx);
  ml.lock();
  // The search and the push_back below share one hold of mount_lock; otherwise two racing mounts
  // of the same path or device could both find it free.
  bool busy = find_mount_locked(mnton) != nullptr;
  for (mount_t m : g_mounts)
    if (devvp && m->mnt_devvp == devvp) busy = true;
  if (busy) {
    ml.unlock();
    delete mp;
    // The device is not open yet at this point, so only the use count goes back.
    if (devvp) vnode_rele(devvp);
    return EBUSY;
  }
  mp->mnt_devvp = devvp;
  mp->mnt_devfflag = fflag;
  // The record becomes visible already claimed: an update or unmount waits until this call is
  // done, and sync_mount returns EBUSY.
  mp->mnt_lflag = MNTL_BUSY | MNTL_MOUNTED;
  g_mounts.push_back(mp);
  vt->vt_refcount++;
  ml.unlock();

  bool opened = false;
  int err = 0;
  if (devvp) {
    err = VNOP_OPEN(devvp, fflag, ctx);
    opened = err == 0;
    if (!err) {
      // If the ioctl fails or reports 0, the default block size of 512 stays.
      uint32_t bs = 0;
      if (VNOP_IOCTL(devvp, DKIOCGETBLOCKSIZE, (caddr_t)&bs, 0, ctx) == 0 && bs)
        mp->mnt_ioattr.io_devblocksize = bs;
    }
  }
  if (!err) {
    // Set before vfs_mount so that vfs_isrdonly and the other flag accessors give the right answer
    // inside it.
    mp->mnt_flag.store(flags & kUserFlags);
    refresh_statfs_flags(mp);
    // MNT_UPDATE is left out, so vfs_isupdate and vfs_isreload are false throughout a first mount.
    mp->mnt_cmdflag.store(flags & (MNT_RELOAD | MNT_FORCE));
    err = vt->vt_ops->vfs_mount ? vt->vt_ops->vfs_mount(mp, devvp, fsdata, ctx) : ENOTSUP;
    mp->mnt_cmdflag.store(0);
    // A file system that refuses the mount must have got rid of its vnodes by now, because the
    // record is deleted below.
    if (err) check_no_vnodes(mp, "mount");
  }
  if (!err && vt->vt_ops->vfs_start) vt->vt_ops->vfs_start(mp, 0, ctx);

  ml.lock();
  if (err) {
    for (size_t i = 0; i < g_mounts.size(); i++)
      if (g_mounts[i] == mp) {
        g_mounts.erase(g_mounts.begin() + (long)i);
        break;
      }
    vt->vt_refcount--;
    mount_unbusy_locked(mp);
    ml.unlock();
    // When the open itself failed, opened is false and only the use count is dropped.
    if (devvp) devvp_release(devvp, fflag, opened, ctx);
    delete mp;
    return err;
  }
  // Picks up flags the file system changed with vfs_setflags since the earlier refresh.
  refresh_statfs_flags(mp);
  mount_unbusy_locked(mp);
  ml.unlock();
  if (mpp) *mpp = mp;
  return 0;
}

} // namespace
} // namespace sk::vfs

using namespace sk::vfs;

// ---------------------------------------------------------------------------------------------
// Accessors.

void *vfs_fsprivate(mount_t mp) { return mp->mnt_data.load(std::memory_order_acquire); }
// The release store pairs with the acquire load in vfs_fsprivate: a thread that sees the new
// pointer also sees what was written to the data before it was set.
void vfs_setfsprivate(mount_t mp, void *mntdata) {
  mp->mnt_data.store(mntdata, std::memory_order_release);
}
uint64_t vfs_flags(mount_t mp) { return mp->mnt_flag.load(std::memory_order_relaxed); }
// Command bits are masked out here and in vfs_clearflags; the command of the running call is kept
// in mnt_cmdflag instead.
void vfs_setflags(mount_t mp, uint64_t flags) {
  mp->mnt_flag.fetch_or(flags & ~(uint64_t)MNT_CMDFLAGS);
}
void vfs_clearflags(mount_t mp, uint64_t flags) {
  mp->mnt_flag.fetch_and(~(flags & ~(uint64_t)MNT_CMDFLAGS));
}
int vfs_isrdonly(mount_t mp) { return (vfs_flags(mp) & MNT_RDONLY) != 0; }
int vfs_isrdwr(mount_t mp) { return !vfs_isrdonly(mp); }
int vfs_isupdate(mount_t mp) { return (mp->mnt_cmdflag.load() & MNT_UPDATE) != 0; }
// Needs both bits: MNT_RELOAD on a first mount does not count as a reload.
int vfs_isreload(mount_t mp) {
  return (mp->mnt_cmdflag.load() & (MNT_UPDATE | MNT_RELOAD)) == (MNT_UPDATE | MNT_RELOAD);
}
// True only while vfs_mount handles a change from read-only to read-write; mnt_kern_flag is zeroed
// once that call returns.
int vfs_iswriteupgrade(mount_t mp) {
  return vfs_isrdonly(mp) && (mp->mnt_kern_flag.load() & MNTC_WANTRDWR);
}
// Holds during a forced mount, update or vfs_unmount call. It is not yet set during the sync that
// unmount runs first.
int vfs_isforce(mount_t mp) { return (mp->mnt_cmdflag.load() & MNT_FORCE) != 0; }
int vfs_issynchronous(mount_t mp) { return (vfs_flags(mp) & MNT_SYNCHRONOUS) != 0; }
// mnt_lflag is guarded by mount_lock, unlike the atomic flag words, so this accessor has to take
// the lock.
int vfs_isunmount(mount_t mp) {
  host::mutex &ml = mount_lock();
  ml.lock();
  int r = (mp->mnt_lflag & MNTL_UNMOUNTING) != 0;
  ml.unlock();
  return r;
}
struct vfsstatfs *vfs_statfs(mount_t mp) { return &mp->mnt_vfsstat; }
int vfs_devblocksize(mount_t mp) { return (int)mp->mnt_ioattr.io_devblocksize; }
void vfs_ioattr(mount_t mp, struct vfsioattr *ioattrp) { *ioattrp = mp->mnt_ioattr; }
// Replaces the whole structure; to change one limit, read the current values with vfs_ioattr
// first.
void vfs_setioattr(mount_t mp, struct vfsioattr *ioattrp) { mp->mnt_ioattr = *ioattrp; }
void vfs_setlocklocal(mount_t mp) {
  host::mutex &ml = mount_lock();
  ml.lock();
  mp->mnt_lflag |= MNTL_LOCKLOCAL;
  ml.unlock();
}
int vfs_typenum(mount_t mp) { return mp->mnt_vtable->vt_typenum; }
// buf must have room for MFSNAMELEN + 1 bytes.
void vfs_name(mount_t mp, char *buf) {
  kern_strlcpy(buf, mp->mnt_vtable->vt_name.c_str(), MFSNAMELEN + 1);
}
vnode_t vfs_devvp(mount_t mp) { return mp->mnt_devvp; }

int VFS_ROOT(mount_t mp, vnode_t *vpp, vfs_context_t ctx) {
  *vpp = nullptr;
  if (!mp->mnt_vtable->vt_ops->vfs_root) return ENOTSUP;
  return mp->mnt_vtable->vt_ops->vfs_root(mp, vpp, ctx);
}

int VFS_GETATTR(mount_t mp, struct vfs_attr *attr, vfs_context_t ctx) {
  if (!mp->mnt_vtable->vt_ops->vfs_getattr) return ENOTSUP;
  return mp->mnt_vtable->vt_ops->vfs_getattr(mp, attr, ctx);
}

int VFS_VGET(mount_t mp, uint64_t ino, vnode_t *vpp, vfs_context_t ctx) {
  *vpp = nullptr;
  if (!mp->mnt_vtable->vt_ops->vfs_vget) return ENOTSUP;
  return mp->mnt_vtable->vt_ops->vfs_vget(mp, ino, vpp, ctx);
}

int VFS_SYNC(mount_t mp, int waitfor, vfs_context_t ctx) {
  // Having no sync operation counts as success, whereas the other wrappers return ENOTSUP for a
  // missing one.
  if (!mp->mnt_vtable->vt_ops->vfs_sync) return 0;
  return mp->mnt_vtable->vt_ops->vfs_sync(mp, waitfor, ctx);
}

namespace sk {

int vfs_vget(mount_t mp, uint64_t ino, vnode_t *vpp, vfs_context_t ctx) {
  return VFS_VGET(mp, ino, vpp, ctx);
}

int vfs_getattr(mount_t mp, struct vfs_attr *attr, vfs_context_t ctx) {
  return VFS_GETATTR(mp, attr, ctx);
}

} // namespace sk

// ---------------------------------------------------------------------------------------------
// vflush and vnode_iterate.

namespace {

// A vnode seen under vnode_lock, without any count on it. The walker must take the lock again and
// compare v_id before use: a different id means the vnode was recycled since.
struct vref {
  vnode_t vp;
  uint32_t vid;
};

// Copies the list so that callers can drop vnode_lock between vnodes. Vnodes added later are not
// in the copy.
std::vector<vref> snapshot(mount_t mp) {
  std::vector<vref> v;
  host::mutex &vl = vnode_lock();
  vl.lock();
  v.reserve(mp->mnt_nvnodes);
  for (vnode *vp = mp->mnt_vnodes; vp; vp = vp->v_mntnext)
    v.push_back({vp, vp->v_id.load(std::memory_order_relaxed)});
  vl.unlock();
  return v;
}

// Needs vnode_lock. With WRITECLOSE only regular files are considered.
bool skipped(vnode_t vp, vnode_t skipvp, int flags) {
  uint32_t f = vp->v_flag.load(std::memory_order_relaxed);
  if (vp == skipvp) return true;
  if ((flags & SKIPSYSTEM) && (f & VSYSTEM)) return true;
  if ((flags & SKIPROOT) && (f & VROOT)) return true;
  if ((flags & WRITECLOSE) && vp->v_type != VREG) return true;
  return false;
}

} // namespace

// Makes passes over fresh snapshots until one reclaims nothing, since a reclaim may let go of
// further vnodes. Example: of three vnodes one is in use. The first pass reclaims two, the second
// makes no progress, and the count of 1 gives EBUSY; with FORCECLOSE all three go and the result
// is 0.
int vflush(mount_t mp, vnode_t skipvp, int flags) {
  drain_deferred_reles();
  host::mutex &vl = vnode_lock();
  for (;;) {
    bool progress = false;
    for (const vref &r : snapshot(mp)) {
      vnode_t vp = r.vp;
      vl.lock();
      if (vp->v_id.load(std::memory_order_relaxed) != r.vid || vp->v_mount != mp ||
          (vp->v_lflag & (VL_DEAD | VL_REUSE)) || skipped(vp, skipvp, flags)) {
        vl.unlock();
        continue;
      }
      if (vp->v_lflag & VL_TERMINATE) {
        // Another thread reclaims it: wait for the end, it counts as flushed.
        while ((vp->v_lflag & VL_TERMINATE) && vp->v_id.load(std::memory_order_relaxed) == r.vid)
          vnode_cv().wait(vl);
        vl.unlock();
        progress = true;
        continue;
      }
      // Not counted as progress, or the loop would never end; the count after the loop finds it.
      if (vp->v_usecount > 0 && !(flags & FORCECLOSE)) {
        vl.unlock();
        continue;
      }
      // Marked before draining, so that new users are turned away while the existing ones finish.
      // The reclaim then runs without vnode_lock.
      terminate_locked(vp);
      wait_drain_locked(vp);
      vl.unlock();
      reclaim(vp);
      progress = true;
    }
    if (!progress) break;
  }
  // Counts afresh instead of adding up the passes, so a vnode that appeared during the flush also
  // makes it busy.
  int busy = 0;
  vl.lock();
  wait_reclaims_locked(mp);
  for (vnode *vp = mp->mnt_vnodes; vp; vp = vp->v_mntnext)
    if (!skipped(vp, skipvp, flags)) busy++;
  vl.unlock();
  return busy ? EBUSY : 0;
}

// Visits the vnodes of one snapshot and skips those that were recycled or are being reclaimed.
// Returns 0 even if the callout ended the walk early.
int vnode_iterate(mount_t mp, int flags, int (*callout)(vnode_t, void *), void *arg) {
  host::mutex &vl = vnode_lock();
  for (const vref &r : snapshot(mp)) {
    vnode_t vp = r.vp;
    vl.lock();
    if (vp->v_id.load(std::memory_order_relaxed) != r.vid || vp->v_mount != mp ||
        (vp->v_lflag & (VL_TERMINATE | VL_DEAD | VL_REUSE)) ||
        ((flags & VNODE_ITERATE_ACTIVE) && vp->v_usecount == 0) ||
        ((flags & VNODE_ITERATE_INACTIVE) && vp->v_usecount > 0)) {
      vl.unlock();
      continue;
    }
    // Keeps the vnode from being reclaimed while the callout runs without vnode_lock.
    iocount_take_locked(vp);
    vl.unlock();
    int ret = callout(vp, arg);
    // After a CLAIMED result the callout owns the I/O count and must put it itself. The two DONE
    // results end the walk.
    if (ret == VNODE_RETURNED || ret == VNODE_RETURNED_DONE) vnode_put(vp);
    if (ret == VNODE_RETURNED_DONE || ret == VNODE_CLAIMED_DONE) break;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// mount(2), unmount(2) and the test controls.

namespace sk {

int mount(const char *fstype, const char *devpath, const char *mnton, uint64_t flags,
          user_addr_t data, vfs_context_t ctx, mount_t *mpp) {
  if (mpp) *mpp = nullptr;
  if (!fstype || !mnton || !*mnton) return EINVAL;
  if (strlen(mnton) >= MAXPATHLEN || (devpath && strlen(devpath) >= MAXPATHLEN))
    return ENAMETOOLONG;
  if (!ctx) ctx = vfs_context_current();
  host::mutex &ml = mount_lock();
  ml.lock();
  vfstable *vt = find_type_locked(fstype);
  if (!vt) {
    ml.unlock();
    return ENODEV;
  }
  if (flags & MNT_UPDATE) {
    mount_t mp = find_mount_locked(mnton);
    // The type must match the existing mount, and fake mounts are refused because no file system
    // was ever mounted on them.
    if (!mp || mp->mnt_vtable != vt || (mp->mnt_lflag & MNTL_FAKE)) {
      ml.unlock();
      return EINVAL;
    }
    mount_busy_locked(mp);
    if (!(mp->mnt_lflag & MNTL_MOUNTED)) {
      mount_unbusy_locked(mp);
      ml.unlock();
      return EINVAL;
    }
    ml.unlock();
    int err = mount_update(mp, flags, data, ctx);
    ml.lock();
    mount_unbusy_locked(mp);
    ml.unlock();
    if (!err && mpp) *mpp = mp;
    return err;
  }
  ml.unlock();
  return mount_new_call(vt, devpath, mnton, flags, data, ctx, mpp);
}

// Never waits for another call: a busy or unmounting mount gives EBUSY. As that is tested under
// the same hold of mount_lock, the claim below succeeds at once.
int sync_mount(mount_t mp, int waitfor, vfs_context_t ctx) {
  if (!ctx) ctx = vfs_context_current();
  host::mutex &ml = mount_lock();
  ml.lock();
  if (!mp || !mount_known_locked(mp) || (mp->mnt_lflag & MNTL_FAKE) ||
      !(mp->mnt_lflag & MNTL_MOUNTED)) {
    ml.unlock();
    return EINVAL;
  }
  if (mp->mnt_lflag & (MNTL_BUSY | MNTL_UNMOUNTING)) {
    ml.unlock();
    return EBUSY;
  }
  if (vfs_isrdonly(mp)) {
    ml.unlock();
    return EROFS;
  }
  mount_busy_locked(mp);
  ml.unlock();
  vfstable *vt = mp->mnt_vtable;
  int err = vt->vt_ops->vfs_sync ? vt->vt_ops->vfs_sync(mp, waitfor, ctx) : 0;
  ml.lock();
  mount_unbusy_locked(mp);
  ml.unlock();
  return err;
}

int unmount(mount_t mp, int flags, vfs_context_t ctx) {
  if (!ctx) ctx = vfs_context_current();
  host::mutex &ml = mount_lock();
  ml.lock();
  if (!mp || !mount_known_locked(mp) || (mp->mnt_lflag & MNTL_FAKE)) {
    ml.unlock();
    return EINVAL;
  }
  // A second unmount fails at once, while a running mount, update or sync is waited for below.
  if (mp->mnt_lflag & MNTL_UNMOUNTING) {
    ml.unlock();
    return EBUSY;
  }
  mount_busy_locked(mp);
  if (!(mp->mnt_lflag & MNTL_MOUNTED)) {
    mount_unbusy_locked(mp);
    ml.unlock();
    return EINVAL;
  }
  mp->mnt_lflag |= MNTL_UNMOUNTING;
  ml.unlock();

  vfstable *vt = mp->mnt_vtable;
  // The result is not used; whether the unmount goes on is up to vfs_unmount.
  if (!vfs_isrdonly(mp) && vt->vt_ops->vfs_sync) vt->vt_ops->vfs_sync(mp, MNT_WAIT, ctx);
  mp->mnt_cmdflag.store(flags & MNT_FORCE);
  int err = vt->vt_ops->vfs_unmount ? vt->vt_ops->vfs_unmount(mp, flags, ctx) : 0;
  mp->mnt_cmdflag.store(0);
  // The file system refused: clearing the flag makes the mount usable again, and a later unmount
  // can retry.
  if (err) {
    ml.lock();
    mp->mnt_lflag &= ~MNTL_UNMOUNTING;
    mount_unbusy_locked(mp);
    ml.unlock();
    return err;
  }
  check_no_vnodes(mp, "unmount");
  // The device of a completed mount is open, hence true. The record is still on the list here, so
  // a new mount of the same device gets EBUSY until the close is done.
  if (mp->mnt_devvp)
    devvp_release(mp->mnt_devvp, mp->mnt_devfflag, true, ctx);

  ml.lock();
  for (size_t i = 0; i < g_mounts.size(); i++)
    if (g_mounts[i] == mp) {
      g_mounts.erase(g_mounts.begin() + (long)i);
      break;
    }
  vt->vt_refcount--;
  mp->mnt_lflag &= ~MNTL_MOUNTED;
  mount_unbusy_locked(mp);
  ml.unlock();
  delete mp;
  return 0;
}

// Takes no hold on the mount: the pointer is good only as long as the caller knows that nobody
// unmounts it.
mount_t mount_lookup(const char *mnton) {
  host::mutex &ml = mount_lock();
  ml.lock();
  mount_t mp = mnton ? find_mount_locked(mnton) : nullptr;
  ml.unlock();
  return mp;
}

std::vector<mount_t> mounts() {
  host::mutex &ml = mount_lock();
  ml.lock();
  std::vector<mount_t> v = g_mounts;
  ml.unlock();
  return v;
}

mount_t fake_mount(const char *fstype) {
  host::mutex &ml = mount_lock();
  ml.lock();
  vfstable *vt = fstype ? find_type_locked(fstype) : nullptr;
  if (!vt) {
    ml.unlock();
    return nullptr;
  }
  // Guarded by mount_lock and shared by all types, so no path is repeated: two fake mounts of a
  // type "x" could be /fake/x/1 and /fake/x/2.
  static int fake_serial = 0;
  std::string on = "/fake/" + vt->vt_name + "/" + std::to_string(++fake_serial);
  mount_t mp = mount_new(vt, on.c_str(), nullptr, nullptr);
  // Never busy, as no file system operation is called here.
  mp->mnt_lflag = MNTL_FAKE | MNTL_MOUNTED;
  g_mounts.push_back(mp);
  vt->vt_refcount++;
  ml.unlock();
  return mp;
}

void fake_unmount(mount_t mp) {
  if (!mp) return;
  check_no_vnodes(mp, "fake_unmount");
  host::mutex &ml = mount_lock();
  ml.lock();
  bool found = false;
  for (size_t i = 0; i < g_mounts.size(); i++)
    if (g_mounts[i] == mp && (mp->mnt_lflag & MNTL_FAKE)) {
      g_mounts.erase(g_mounts.begin() + (long)i);
      found = true;
      break;
    }
  // Only a listed fake mount is removed; one made by mount has a file system and maybe a device to
  // shut down, which is the work of unmount.
  if (found) mp->mnt_vtable->vt_refcount--;
  ml.unlock();
  if (found) delete mp;
}

} // namespace sk

// Device vnodes: one VBLK vnode per block device of the device table (platform/dev), belonging
// to no mount, whose operations go straight to the device: open, close, the disk ioctls, the
// strategy of its buffers, an identity block map in device blocks, and fsync of its buffers.
// The last close of a device writes its delayed buffers and drops all of them, so that what is
// opened next under that device number (numbers are reused) is read from its own image.
#include "vfs/vfs_internal.h"
#include "sk/dev.h"

#include <unordered_map>

// The buffer cache may not be linked in; a device vnode then has no buffers to flush, and its
// strategy cannot be reached.
vnode_t buf_vnode(buf_t bp) __attribute__((weak));
void buf_flushdirtyblks(vnode_t vp, int wait, int flags, const char *msg) __attribute__((weak));
int buf_invalidateblks(vnode_t vp, int flags, int slpflag, int slptimeo) __attribute__((weak));

namespace sk::vfs {
namespace {

host::mutex &g_spec_lock = *new host::mutex;
std::unordered_map<dev_t, vnode_t> &g_devvps = *new std::unordered_map<dev_t, vnode_t>;

uint32_t blocksize_of(vnode_t vp) {
  uint32_t bs = vp->v_specsize.load(std::memory_order_relaxed);
  if (!bs) bs = sk::dev_blocksize(vp->v_rdev);
  return bs ? bs : 512;
}

int spec_open(struct vnop_open_args *ap) { return sk::dev_open(ap->a_vp->v_rdev, ap->a_mode); }
int spec_close(struct vnop_close_args *ap) {
  int err = sk::dev_close(ap->a_vp->v_rdev, ap->a_fflag);
  if (!err && sk::dev_open_count(ap->a_vp->v_rdev) == 0 && buf_invalidateblks)
    (void)buf_invalidateblks(ap->a_vp, BUF_WRITE_DATA, 0, 0);
  return err;
}
int spec_ioctl(struct vnop_ioctl_args *ap) {
  return sk::dev_ioctl(ap->a_vp->v_rdev, ap->a_command, ap->a_data, ap->a_fflag);
}
int spec_strategy(struct vnop_strategy_args *ap) {
  vnode_t vp = buf_vnode(ap->a_bp);
  return sk::dev_strategy(vp->v_rdev, ap->a_bp);
}
int spec_blockmap(struct vnop_blockmap_args *ap) {
  uint32_t bs = blocksize_of(ap->a_vp);
  if (ap->a_bpn) *ap->a_bpn = ap->a_foffset / bs;
  if (ap->a_run) *ap->a_run = ap->a_size;
  if (ap->a_poff) *static_cast<int *>(ap->a_poff) = (int)(ap->a_foffset % bs);
  return 0;
}
int spec_blktooff(struct vnop_blktooff_args *ap) {
  *ap->a_offset = (off_t)ap->a_lblkno * blocksize_of(ap->a_vp);
  return 0;
}
int spec_offtoblk(struct vnop_offtoblk_args *ap) {
  *ap->a_lblkno = ap->a_offset / blocksize_of(ap->a_vp);
  return 0;
}
int spec_fsync(struct vnop_fsync_args *ap) {
  if (buf_flushdirtyblks) buf_flushdirtyblks(ap->a_vp, ap->a_waitfor == MNT_WAIT, 0, "spec_fsync");
  return 0;
}
int spec_nop(struct vnop_inactive_args *) { return 0; }
int spec_reclaim(struct vnop_reclaim_args *) { return 0; }

struct vnodeopv_entry_desc spec_entries[] = {
    {&vnop_default_desc, (VOPFUNC)vn_default_error},
    {&vnop_open_desc, (VOPFUNC)spec_open},
    {&vnop_close_desc, (VOPFUNC)spec_close},
    {&vnop_ioctl_desc, (VOPFUNC)spec_ioctl},
    {&vnop_strategy_desc, (VOPFUNC)spec_strategy},
    {&vnop_blockmap_desc, (VOPFUNC)spec_blockmap},
    {&vnop_blktooff_desc, (VOPFUNC)spec_blktooff},
    {&vnop_offtoblk_desc, (VOPFUNC)spec_offtoblk},
    {&vnop_fsync_desc, (VOPFUNC)spec_fsync},
    {&vnop_inactive_desc, (VOPFUNC)spec_nop},
    {&vnop_reclaim_desc, (VOPFUNC)spec_reclaim},
    {nullptr, nullptr},
};

VOPFUNC *spec_vector() {
  static VOPFUNC *vec = [] {
    VOPFUNC *v = nullptr;
    if (build_vector(spec_entries, &v)) panic("specfs: cannot build the device vnode operations");
    return v;
  }();
  return vec;
}

} // namespace

void spec_forget(vnode_t vp) {
  g_spec_lock.lock();
  auto it = g_devvps.find(vp->v_rdev);
  if (it != g_devvps.end() && it->second == vp) g_devvps.erase(it);
  g_spec_lock.unlock();
}

} // namespace sk::vfs

using namespace sk::vfs;

void set_fsblocksize(vnode_t vp) {
  if (vp && vp->v_type == VBLK) vp->v_specsize.store(sk::dev_blocksize(vp->v_rdev));
}

namespace sk {

int devvp_get_dev(dev_t dev, vnode_t *vpp) {
  *vpp = nullptr;
  if (dev == NODEV || sk::dev_blocksize(dev) == 0) return ENOENT;
  for (;;) {
    g_spec_lock.lock();
    auto it = g_devvps.find(dev);
    if (it != g_devvps.end()) {
      vnode_t vp = it->second;
      uint32_t vid = vnode_vid(vp);
      g_spec_lock.unlock();
      if (vnode_getwithvid(vp, vid) == 0) {
        *vpp = vp;
        return 0;
      }
      // Being reclaimed: its reclaim forgets it; look again (yield so the reclaim can end).
      host::yield();
      continue;
    }
    g_spec_lock.unlock();

    struct vnode_fsparam p = {};
    p.vnfs_vtype = VBLK;
    p.vnfs_str = "spec";
    p.vnfs_vops = spec_vector();
    p.vnfs_rdev = dev;
    p.vnfs_flags = VNFS_NOCACHE | VNFS_CANTCACHE;
    vnode_t vp = nullptr;
    int err = vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &p, &vp);
    if (err) return err;
    vp->v_specsize.store(sk::dev_blocksize(dev));
    g_spec_lock.lock();
    if (g_devvps.count(dev)) {
      // Another thread made the vnode of this device first: use that one.
      g_spec_lock.unlock();
      vnode_recycle(vp);
      vnode_put(vp);
      continue;
    }
    g_devvps[dev] = vp;
    g_spec_lock.unlock();
    *vpp = vp;
    return 0;
  }
}

int devvp_get(const char *path, vnode_t *vpp) {
  *vpp = nullptr;
  if (!path) return EINVAL;
  dev_t dev = sk::dev_lookup(path);
  if (dev == NODEV) return ENOENT;
  return devvp_get_dev(dev, vpp);
}

} // namespace sk

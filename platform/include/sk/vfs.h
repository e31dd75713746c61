// Test controls and the stand-in's own entry points of the VFS core: the kernel side of mount(2)
// and unmount(2), the registry of file system types (listing, look-up by name, fake mounts), the
// vnode table (its bound, counts, reference counts of one vnode), device vnodes, and the
// per-vnode slots and hooks that the buffer cache and the unified buffer cache use. Only the
// stand-in and tests include this header; the extension never does.
#pragma once

#include "kpi/types.h"
#include "kpi/mount.h"
#include "kpi/vnode.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sk {

// ---------------------------------------------------------------------------------------------
// mount(2) and unmount(2).

// Mounts a file system of type fstype on the (symbolic) mount-on path mnton, as mount(2) does,
// and returns the mount in *mpp (may be NULL). flags are MNT_* (MNT_UPDATE updates the mount on
// mnton). data is the user address (copyin space of the calling thread's process) of the
// argument record.
// - A type registered with VFS_TBLLOCALVOL: the first 8 bytes of the record are the user address
//   of the NUL-terminated device path, which the kernel copies in, finds in the device table
//   (platform/dev), opens as a VBLK device vnode (read-only with MNT_RDONLY), and hands to the
//   file system's mount operation together with the user address of byte 8 of the record. devpath
//   must be NULL. An update re-reads the path and must name the mounted device (EINVAL).
// - Any other type: no device vnode; data goes to the mount operation unchanged; devpath (may be
//   NULL) becomes f_mntfromname.
// Errors: ENODEV (no such type), EFAULT (the record or the path is not readable), ENAMETOOLONG
// (path of MAXPATHLEN bytes or more), ENOENT (no device by that path), EBUSY (the device is
// already mounted, or mnton is in use), EINVAL (an update without a mount on mnton, or a bad
// argument), the device's open error, or the file system's own error. A failed new mount leaves
// nothing behind: the device vnode is closed and released and the mount record is freed; a failed
// update restores the flags the mount had. The file system's mount operation runs on this thread
// with no kernel lock held. Concurrent mounts and unmounts of one mount-on path are serialised.
int mount(const char *fstype, const char *devpath, const char *mnton, uint64_t flags,
          user_addr_t data, vfs_context_t ctx, mount_t *mpp = nullptr);
// Unmounts mp as unmount(2): syncs a writable mount (VFS_SYNC with MNT_WAIT; its error does not
// stop the unmount), calls the file system's unmount operation with flags (MNT_FORCE), and on
// success closes and releases the device vnode and frees the mount record. The file system must
// have flushed every vnode of the mount; a vnode left behind panics ("dangling vnode"). EBUSY when
// an unmount of mp is already running; EINVAL for a mount that is not mounted. On error the mount
// stays mounted and working.
int unmount(mount_t mp, int flags, vfs_context_t ctx);
// What the kernel's syncer does to each mount every half minute: VFS_SYNC(mp, waitfor) of a
// writable mount, unless a mount call (mount, update, unmount) runs on it now (EBUSY: the next
// round will do). EINVAL for a mount that is not mounted; EROFS for a read-only one; otherwise the
// file system's answer.
int sync_mount(mount_t mp, int waitfor, vfs_context_t ctx);
// The interval of the syncer's rounds.
constexpr int syncer_interval_seconds = 30;
// The mount on mnton, or NULL.
mount_t mount_lookup(const char *mnton);
// Every mount, in mount order.
std::vector<mount_t> mounts();

// The file system's vget operation: the vnode of file number ino with an I/O count in *vpp, as
// the kernel's VFS_VGET calls it (no kernel lock held). ENOTSUP when the type has none.
int vfs_vget(mount_t mp, uint64_t ino, vnode_t *vpp, vfs_context_t ctx);
// The file system's getattr volume operation on attr (f_active says what is asked, f_supported
// what was answered), as the kernel's VFS_GETATTR calls it. ENOTSUP when the type has none.
int vfs_getattr(mount_t mp, struct vfs_attr *attr, vfs_context_t ctx);

// ---------------------------------------------------------------------------------------------
// The registry of file system types.

struct vfs_type_info {
  std::string name;
  int typenum;
  uint32_t flags;        // the registration's VFS_TBL* flags
  int mounts;            // mounts of the type now (fake ones included)
  int vectors;           // vnode operation vectors built for it
};
// The registered types, in registration order.
std::vector<vfs_type_info> vfs_types();
// The type registered under name: true with *info filled (info may be NULL), false otherwise.
bool vfs_type_lookup(const char *name, vfs_type_info *info = nullptr);
// Adds a mount record of the registered type fstype without calling the file system (a mount
// the registry counts, for tests of unregistration); NULL for an unknown type. fake_unmount
// removes it (it must have no vnodes).
mount_t fake_mount(const char *fstype);
void fake_unmount(mount_t mp);

// ---------------------------------------------------------------------------------------------
// The vnode table.

// The soft bound of the table (0, the default, follows the kernel variable desiredvnodes). At the
// bound, vnode_create reuses the least recently used free vnode (reclaiming it first; dead vnodes
// are reused before live ones). Returns the old setting (0 when it followed desiredvnodes);
// vnode_limit gives the bound in force.
size_t vnode_set_limit(size_t limit);
size_t vnode_limit();

struct vnode_stats {
  uint64_t vnodes;       // vnode records in the table (live, free or dead)
  uint64_t free;         // of them, on the free list (no references)
  uint64_t created;      // vnode_create successes
  uint64_t reused;       // creations that reclaimed a free vnode to reuse it
  uint64_t inactives;    // VNOP_INACTIVE calls made
  uint64_t reclaims;     // VNOP_RECLAIM calls made
};
vnode_stats vnode_get_stats();

// The counts of one vnode, read under the table's lock (for assertions in tests).
int vnode_iocount(vnode_t vp);
int vnode_usecount(vnode_t vp);
// Marks vp as changed since its last inactive call, so that VNOP_INACTIVE runs when its last
// reference goes (the system calls do this after a change through a vnode they hold only an I/O
// count on; a use count marks it by itself). The caller holds a reference.
void vnode_set_changed(vnode_t vp);
// Non-zero once vp is dead (reclaimed).
int vnode_isdead(vnode_t vp);
// Vnodes of a mount (not dead).
std::vector<vnode_t> mount_vnodes(mount_t mp);

// Entries in the name cache (positive and negative).
size_t namecache_entries();
// The bound of the name cache (default 16384 entries; the oldest entries go first beyond it).
size_t namecache_set_limit(size_t limit);

// ---------------------------------------------------------------------------------------------
// Device vnodes.

// The VBLK vnode of the device attached at path (platform/dev), with an I/O count; created on
// first use, one per device. 0, or ENOENT (no such device).
int devvp_get(const char *path, vnode_t *vpp);
// The same by device number.
int devvp_get_dev(dev_t dev, vnode_t *vpp);

// ---------------------------------------------------------------------------------------------
// Slots of other layers in every vnode, and their hooks.

// A pointer-sized slot owned by the unified buffer cache, and one owned by the buffer cache (its
// per-vnode lists). Both start NULL; the VFS never reads them. The caller serialises its own use.
void **vnode_ubc_slot(vnode_t vp);
void **vnode_buf_slot(vnode_t vp);
// The file size the vnode was created with (vnfs_filesize).
off_t vnode_initial_size(vnode_t vp);

// Per-vnode hooks of a layer. created: after vnode_create made vp (no lock held; before the
// file system sees the vnode). flush: at reclaim, before VNOP_INACTIVE/VNOP_RECLAIM, while the
// file system still has its node: push and drop the layer's cached data (may call the vnode's
// strategy or page-out). destroy: after VNOP_RECLAIM: free the layer's per-vnode state. Each may
// be NULL. Called with no kernel lock held, on the reclaiming thread.
struct vnode_layer_hooks {
  void (*created)(vnode_t vp);
  void (*flush)(vnode_t vp);
  void (*destroy)(vnode_t vp);
};
enum vnode_layer { vnode_layer_ubc = 0, vnode_layer_buf = 1, vnode_layer_count = 2 };
// Installs (or, with NULL, removes) the hooks of a layer. At reclaim the unified buffer cache's
// flush runs before the buffer cache's; the buffer cache's sk::buf_vnode_reclaim runs as its flush
// when no hooks are installed for it and it is linked in.
void vnode_set_layer_hooks(vnode_layer layer, const vnode_layer_hooks *hooks);
// The unified buffer cache says whether vp has dirty pages (read without locks by the reuse of
// free vnodes, which takes only clean ones: see vnode_create).
void vnode_set_dirty_pages(vnode_t vp, bool dirty);

} // namespace sk

// Private structures of the VFS core: the vnode and mount records, the registry entry of a file
// system type, and the two locks that guard them. Shared by the registry, mount, vnode, name
// cache and device vnode sources of platform/vfs; nothing outside the VFS core includes it.
//
// Locking: one lock (vnode_lock) guards every vnode's counts, state and lists, the mounts' vnode
// lists and the name cache, so that a reference taken from the name cache or an identity number
// is consistent with the vnode's state; one lock (mount_lock) guards the registry and the mount
// list, taken before vnode_lock when both are needed. Neither is ever held while the VFS calls
// into a file system or another layer.
#pragma once

#include "kpi/kernel.h"
#include "host/host.h"
#include "sk/vfs.h"

#include <atomic>
#include <string>
#include <vector>

struct ncentry;
struct vname;

// vnode lflag (state, under vnode_lock)
#define VL_MARKTERM 0x0001     // recycle asked: reclaim when the last reference goes
#define VL_TERMINATE 0x0002    // reclaim in progress (its owner runs it)
#define VL_DEAD 0x0004         // reclaimed: a dead vnode
#define VL_NEEDINACTIVE 0x0008 // referenced since the last VNOP_INACTIVE
#define VL_REUSE 0x0010        // being taken over by vnode_create

// vnode flag (attributes; read without the lock)
#define VROOT 0x0001
#define VSYSTEM 0x0002
#define VNOCACHE_DATA 0x0004
#define VRAOFF 0x0008
#define VFSREF 0x0010      // the file system holds its reference (VNFS_ADDFSREF)
#define VCANTCACHE 0x0020  // never entered into the name cache

struct vnode {
  std::atomic<uint32_t> v_id{0};   // identity number: bumped at each reclaim
  std::atomic<uint32_t> v_flag{0}; // V* attribute bits
  // Under vnode_lock:
  int v_iocount = 0;
  int v_usecount = 0;
  uint32_t v_lflag = 0;
  int v_numoutput = 0;
  vnode_t v_parent = nullptr;  // holds a use count on the parent
  vname *v_name = nullptr;
  ncentry *v_nclinks = nullptr;    // name cache entries that lead to this vnode
  ncentry *v_ncchildren = nullptr; // name cache entries held under this vnode as directory
  ncentry *v_ncnegatives = nullptr; // its negative entries (names known not to exist), apart
  vnode *v_mntnext = nullptr, *v_mntprev = nullptr;
  vnode *v_freenext = nullptr, *v_freeprev = nullptr;
  bool v_onfree = false;
  // Set at creation (and cleared at reclaim, under vnode_lock); read by reference holders:
  enum vtype v_type = VNON;
  int v_tag = VT_NON;
  mount_t v_mount = nullptr;
  VOPFUNC *v_op = nullptr;
  void *v_data = nullptr;
  dev_t v_rdev = 0;
  off_t v_initsize = 0;
  std::atomic<uint32_t> v_specsize{0}; // device vnodes: the device's block size
  std::atomic<bool> v_dirtypages{false}; // the page cache holds dirty pages (set by it)
  // Slots of other layers.
  void *v_ubcinfo = nullptr;
  void *v_bufinfo = nullptr;
};

// mount lflag (under mount_lock)
#define MNTL_BUSY 0x0001       // a mount, update or unmount call is running
#define MNTL_UNMOUNTING 0x0002 // inside the unmount operation
#define MNTL_FAKE 0x0004       // a fake mount of the test controls
#define MNTL_LOCKLOCAL 0x0008  // the kernel handles advisory locks
#define MNTL_MOUNTED 0x0010    // on the mount list

// mount cmdflag (during one mount or unmount call)
#define MNTC_WANTRDWR 0x0001

struct vfstable;

struct mount {
  vfstable *mnt_vtable = nullptr;
  std::atomic<void *> mnt_data{nullptr};
  std::atomic<uint64_t> mnt_flag{0};
  std::atomic<uint64_t> mnt_cmdflag{0}; // MNT_UPDATE/RELOAD/FORCE of the call in progress
  std::atomic<uint32_t> mnt_kern_flag{0}; // MNTC_*
  uint32_t mnt_lflag = 0;                 // MNTL_*, under mount_lock
  struct vfsstatfs mnt_vfsstat{};
  struct vfsioattr mnt_ioattr{};          // io_devblocksize is the device block size
  vnode_t mnt_devvp = nullptr;
  int mnt_devfflag = 0; // the open flags of the device vnode (FREAD, FWRITE)
  std::string mnt_on;
  // Under vnode_lock:
  vnode *mnt_vnodes = nullptr;
  uint64_t mnt_nvnodes = 0;
};

struct vfsconf {
  char vfc_name[MFSNAMELEN + 1];
  int vfc_typenum;
  uint32_t vfc_flags;
};

struct vfstable {
  struct vfsops *vt_ops = nullptr;
  struct vfsconf vt_conf{};
  std::string vt_name;
  int vt_typenum = 0;
  uint32_t vt_flags = 0;
  int vt_refcount = 0; // mounts of the type (under mount_lock)
  std::vector<VOPFUNC *> vt_vectors;
  std::vector<int (***)(void *)> vt_vector_ptrs;
};

namespace sk::vfs {

host::mutex &vnode_lock();
host::mutex &mount_lock();
// Broadcast whenever a vnode's reclaim ends, its I/O count drains, or its writes complete.
host::condvar &vnode_cv();

// Builds an operation vector from a descriptor's entries (see vfs_fsadd). 0, EINVAL or ENOMEM.
int build_vector(const struct vnodeopv_entry_desc *entries, VOPFUNC **vectorp);
// The vector of dead vnodes.
VOPFUNC *dead_vector();
// Calls the strategy or bwrite handler of vp's vector.
int call_strategy(vnode_t vp, struct vnop_strategy_args *a);
int call_bwrite(vnode_t vp, struct vnop_bwrite_args *a);

// Looks a registered type up by name (mount_lock held).
vfstable *find_type_locked(const char *name);

// The vnode life cycle, for the mount code. Each is called without any lock held.
// Claims the reclaim of vp (vnode_lock held): sets VL_TERMINATE and takes it off the free list.
void terminate_locked(vnode_t vp);
// Reclaims vp, whose reclaim the caller claimed (terminate_locked) and whose I/O count drained.
void reclaim(vnode_t vp);
// Drops the use counts deferred to the kernel thread now (vflush does, before it looks at
// the counts of a mount's vnodes).
void drain_deferred_reles();
// Takes an I/O count (vnode_lock held) on a vnode that is not being reclaimed, possibly idle.
void iocount_take_locked(vnode_t vp);
// Waits (vnode_lock held) until no vnode of mp is in a reclaim run by another thread (a reuse
// by vnode_create, a recycle): such a vnode leaves the mount's list when its reclaim ends.
void wait_reclaims_locked(mount_t mp);
// Waits (vnode_lock held) until vp's I/O count is 0.
void wait_drain_locked(vnode_t vp);

// The name cache, with vnode_lock held.
void cache_purge_locked(vnode_t vp, bool children);
void cache_enter_locked(vnode_t dvp, vnode_t vp, const char *name, int len);

// Vnode names: reference-counted strings (vnode_lock held).
vname *name_make(const char *name, int len);
void name_release_locked(vname *n);
const char *name_str(vname *n);

// Device vnodes: forget vp when it is reclaimed.
void spec_forget(vnode_t vp);

// Drops a use count taken by the kernel itself (a child's hold on its parent).
void rele_internal(vnode_t vp);

} // namespace sk::vfs

// tinyfs: a tiny file system for the kernel stand-in's own tests, registered with vfs_fsadd like
// a real one and driven by the stand-in exactly as the extension is: a root directory holding the
// files "0", "1", ... "N-1", each a fixed contiguous extent of a block device (or of memory), with
// every vnode operation overridable by the test.
//
// Two types are registered by kt::tinyfs_register():
// - "tinyfs": a local-volume type (VFS_TBLLOCALVOL, as the extension registers itself). Its
//   mount(2) argument record is {u64 user address of the device path; struct tinyfs_args}; the
//   kernel opens the device and hands the mount operation the user address of the tinyfs_args.
//   File i occupies bytes [first_byte + i * file_size, + file_size) of the device.
// - "tinymemfs": no device; its record is a struct tinyfs_args; files live in memory.
//
// Typical use:
//   kt::tinyfs_register();
//   dev_t dev; sk::dev_attach("/dev/tiny0", image_path, 512, 0, &dev);
//   kt::tinyfs *fs = nullptr;
//   ASSERT_EQ(0, kt::tinyfs::mount({.nfiles = 4, .file_size = 1 << 20}, "/dev/tiny0", "/mnt/t",
//                                  0, &fs));
//   fs->hook(vnop_strategy_desc, [&](vnop_strategy_args *ap) { ...; return fs->dflt(ap); });
//   vnode_t vp; ASSERT_EQ(0, fs->get(2, &vp));      // file "2" with an I/O count
//   ... buf_bread(vp, 0, 4096, NOCRED, &bp) reaches the strategy hook ...
//   vnode_put(vp);
//   ASSERT_EQ(0, fs->unmount(0));                   // frees fs
//
// Default behaviour of the operations (what dflt() does):
// - lookup: "." (the directory itself), ".." of the root (itself), a decimal file number below
//   nfiles (its vnode, named and entered in the name cache as MAKEENTRY asks); any other name
//   ENOENT (negative entry with MAKEENTRY, unless CREATE), or EJUSTRETURN for the last component
//   of a CREATE or RENAME. Answers from the name cache first.
// - open, close, fsync, mmap, mnomap, inactive: 0. access: 0. ioctl: ENOTTY.
// - getattr: type, mode (0644 files, 0755 root), size, fileid (root 2, file i: i + 16), nlink 1.
// - read, write: straight to the device (pread/pwrite through sk::dev_io) or memory, clipped to
//   the file size (writes past it fail with EFBIG).
// - blockmap: the file's extent in device blocks (run to the end of the extent); blktooff and
//   offtoblk: blocks of block_size bytes. strategy: buf_strategy on the device vnode (device
//   mode) or a copy to or from memory (memory mode), always finished with buf_biodone.
// - reclaim: detaches the node (vnode_clearfsnode, vnode_removefsref) so that the next get()
//   creates a fresh vnode.
// - every other operation: ENOTSUP (the kernel's default entry).
// The volume operations: mount (see above; the mount hook may refuse it), unmount (vflush of all
// but the root, EBUSY when something is still in use unless MNT_FORCE, then the root), root, sync
// (0), vget (the file number as the inode number).
//
// Hooks replace an operation for one mounted instance; they run on the calling thread with no
// kernel lock held, and may call dflt() to get the default behaviour. calls(desc) counts how
// often an operation was called (hooked or not).
#pragma once

#include "kpi/kernel.h"
#include "sk/vfs.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace kt {

// The file system's part of the mount argument record.
struct tinyfs_args {
  uint32_t nfiles = 4;          // files "0" .. "nfiles-1"
  uint32_t block_size = 4096;   // file system block size (blktooff/offtoblk)
  uint64_t file_size = 65536;   // bytes of each file
  uint64_t first_byte = 0;      // device byte where file 0 starts (device mode)
};

// Registers "tinyfs" and "tinymemfs" (once per process; later calls do nothing). 0 or the error
// of vfs_fsadd.
int tinyfs_register();
// Unregisters both types; the vfs_fsremove error (EBUSY while mounted) of the first that fails.
int tinyfs_unregister();
// The registration handle of "tinyfs" (NULL when not registered).
vfstable_t tinyfs_handle();

// Called at the start of every tinyfs mount operation (new or update) with the arguments the
// kernel passed; a non-zero result fails the mount with it. Empty: none.
using tinyfs_mount_hook = std::function<int(mount_t mp, vnode_t devvp, user_addr_t data)>;
void tinyfs_set_mount_hook(tinyfs_mount_hook hook);

// The node behind a vnode of a tinyfs volume.
struct tinyfs_node {
  int index;              // -1 for the root, else the file number
  vnode_t vp = nullptr;   // its vnode, while it has one
  uint32_t vid = 0;
  bool creating = false;
};

class tinyfs {
public:
  // Mounts a new instance: over the device at devpath (type "tinyfs"), or in memory when devpath
  // is NULL ("tinymemfs"). Builds the argument record in user memory of the current process and
  // calls sk::mount. 0 with *out, or the mount's error.
  static int mount(const tinyfs_args &args, const char *devpath, const char *mnton,
                   uint64_t flags, tinyfs **out);
  // The instance of a tinyfs mount.
  static tinyfs *of(mount_t mp);

  // sk::unmount of this instance; on success the instance is freed.
  int unmount(int flags);

  mount_t mp() const { return mp_; }
  vnode_t devvp() const { return devvp_; }
  const tinyfs_args &args() const { return args_; }
  // The root vnode / file i's vnode with an I/O count (drop it with vnode_put). get() creates the
  // vnode on first use with the root as parent, named by its number. ENOENT for i >= nfiles.
  int root(vnode_t *vpp);
  int get(uint32_t i, vnode_t *vpp, struct componentname *cnp = nullptr);
  tinyfs_node *node(vnode_t vp) const { return static_cast<tinyfs_node *>(vnode_fsnode(vp)); }
  // Memory backing of file i (memory mode only; file_size bytes).
  uint8_t *memory(uint32_t i);
  // Device byte offset of file i's extent.
  uint64_t extent_start(uint32_t i) const { return args_.first_byte + i * args_.file_size; }

  // Replaces operation desc for this instance; an empty function restores the default.
  template <class A> void hook(struct vnodeop_desc &desc, std::function<int(A *)> fn) {
    std::lock_guard<std::mutex> g(hooks_lock_);
    if (fn) hooks_[desc.vdesc_offset] = [fn](void *ap) { return fn(static_cast<A *>(ap)); };
    else hooks_[desc.vdesc_offset] = nullptr;
  }
  template <class F> void hook(struct vnodeop_desc &desc, F fn) {
    hook(desc, std::function(fn));
  }
  void unhook(struct vnodeop_desc &desc) { hook<void>(desc, std::function<int(void *)>()); }
  // The default behaviour of the operation whose argument record ap is.
  int dflt(void *ap);
  template <class A> int dflt(A *ap) { return dflt(static_cast<void *>(ap)); }
  // Calls of an operation so far.
  uint64_t calls(const struct vnodeop_desc &desc) const {
    return calls_[desc.vdesc_offset].load();
  }

  // Internal: the dispatcher of the registered handlers.
  int dispatch(int slot, void *ap);
  // Internal: the volume operations.
  static int vfs_mount(mount_t mp, vnode_t devvp, user_addr_t data, vfs_context_t ctx);
  static int vfs_unmount(mount_t mp, int flags, vfs_context_t ctx);
  static int vfs_root(mount_t mp, vnode_t *vpp, vfs_context_t ctx);
  static int vfs_vget(mount_t mp, uint64_t ino, vnode_t *vpp, vfs_context_t ctx);

private:
  tinyfs() = default;
  ~tinyfs();
  int make_vnode(tinyfs_node *n, struct componentname *cnp, vnode_t *vpp);
  int get_node(tinyfs_node *n, struct componentname *cnp, vnode_t *vpp);
  int default_op(int slot, void *ap);

  mount_t mp_ = nullptr;
  vnode_t devvp_ = nullptr;
  tinyfs_args args_;
  tinyfs_node root_node_{-1};
  std::vector<tinyfs_node> nodes_;
  std::vector<std::vector<uint8_t>> mem_;
  vnode_t rootvp_ = nullptr; // held with a use count while mounted
  std::mutex lock_;
  std::condition_variable cv_;
  mutable std::mutex hooks_lock_;
  std::function<int(void *)> hooks_[VNOP_NUMOPS];
  std::atomic<uint64_t> calls_[VNOP_NUMOPS] = {};
};

} // namespace kt

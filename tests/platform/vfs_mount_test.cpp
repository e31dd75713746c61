// mount(2) and unmount(2) in the kernel stand-in, over tinyfs: a local-volume type gets its device
// path copied in from the first word of the argument record and the user address of byte 8; bad
// records and paths fail cleanly (EFAULT, ENAMETOOLONG, ENOENT, ...) and leave nothing behind;
// busy devices and mount points; update mounts and their flags; unmount refused while busy and
// forced, with operations in progress finishing before the reclaim.
#include "support/fixtures.h"
#include "support/deadline.h"
#include "support/tinyfs.h"

#include "sk/dev.h"
#include "sk/testctl.h"
#include "sk/user.h"
#include "sk/vfs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// An image file attached as a block device for one test.
class test_device {
public:
  test_device(const std::string &name, uint32_t sector = 512, uint64_t bytes = 1 << 20)
      : name_(name) {
    path_ = kt::temp_dir() + "/" + name.substr(name.rfind('/') + 1) + ".img";
    {
      std::ofstream f(path_, std::ios::binary | std::ios::trunc);
      std::vector<char> zero(bytes);
      f.write(zero.data(), (std::streamsize)zero.size());
    }
    EXPECT_EQ(0, sk::dev_attach(name.c_str(), path_.c_str(), sector, sk::dev_nosync, &dev_));
  }
  ~test_device() { EXPECT_EQ(0, sk::dev_detach(dev_)); }
  dev_t dev() const { return dev_; }
  const char *name() const { return name_.c_str(); }

private:
  std::string name_, path_;
  dev_t dev_ = NODEV;
};

// The record of a tinyfs mount, mapped into the current process's user memory.
struct user_record {
  struct {
    uint64_t devpath;
    kt::tinyfs_args args;
  } rec = {};
  std::string path;
  user_addr_t upath = 0, urec = 0;
  explicit user_record(const std::string &p, kt::tinyfs_args a = {}) : path(p) {
    upath = sk_user_map(path.data(), path.size() + 1);
    rec.devpath = upath;
    rec.args = a;
    urec = sk_user_map(&rec, sizeof(rec));
  }
  ~user_record() {
    sk_user_unmap(urec);
    sk_user_unmap(upath);
  }
};

struct mount_calls {
  std::mutex m;
  int calls = 0;
  vnode_t devvp = nullptr;
  user_addr_t data = 0;
  bool update = false, writeupgrade = false, rdonly = false;
  int answer = 0;
};

class VfsMount : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(0, kt::tinyfs_register());
    kt::tinyfs_set_mount_hook([this](mount_t mp, vnode_t devvp, user_addr_t data) {
      std::lock_guard<std::mutex> g(calls.m);
      calls.calls++;
      calls.devvp = devvp;
      calls.data = data;
      calls.update = vfs_isupdate(mp);
      calls.writeupgrade = vfs_iswriteupgrade(mp);
      calls.rdonly = vfs_isrdonly(mp);
      return calls.answer;
    });
  }
  void TearDown() override { kt::tinyfs_set_mount_hook(nullptr); }
  int tinyfs_mounts() {
    sk::vfs_type_info info;
    EXPECT_TRUE(sk::vfs_type_lookup("tinyfs", &info));
    return info.mounts;
  }
  mount_calls calls;
};

TEST_F(VfsMount, LocalVolumeGetsTheDevicePathFromTheRecord) {
  test_device d("/dev/vfsmnt-a", 4096);
  kt::tinyfs_args args;
  args.nfiles = 3;
  args.file_size = 8192;
  user_record r(d.name(), args);
  mount_t mp = nullptr;
  ASSERT_EQ(0, sk::mount("tinyfs", nullptr, "/mnt/a", 0, r.urec, vfs_context_current(), &mp));
  ASSERT_NE(nullptr, mp);
  EXPECT_EQ(1, calls.calls);
  ASSERT_NE(nullptr, calls.devvp);
  EXPECT_TRUE(vnode_isblk(calls.devvp));
  EXPECT_EQ(d.dev(), vnode_specrdev(calls.devvp));
  EXPECT_EQ(r.urec + 8, calls.data);
  EXPECT_EQ(calls.devvp, vfs_devvp(mp));
  EXPECT_EQ(4096, vfs_devblocksize(mp));
  struct vfsstatfs *sf = vfs_statfs(mp);
  EXPECT_STREQ("/dev/vfsmnt-a", sf->f_mntfromname);
  EXPECT_STREQ("/mnt/a", sf->f_mntonname);
  EXPECT_STREQ("tinyfs", sf->f_fstypename);
  EXPECT_EQ(0u, sf->f_owner);
  // The file system read the rest of the record at byte 8.
  kt::tinyfs *fs = kt::tinyfs::of(mp);
  EXPECT_EQ(3u, fs->args().nfiles);
  EXPECT_EQ(8192u, fs->args().file_size);
  EXPECT_EQ(mp, sk::mount_lookup("/mnt/a"));
  EXPECT_EQ(1, tinyfs_mounts());
  EXPECT_EQ(EBUSY, sk::dev_detach(d.dev())); // the mount keeps the device open
  ASSERT_EQ(0, fs->unmount(0));
  EXPECT_EQ(nullptr, sk::mount_lookup("/mnt/a"));
  EXPECT_EQ(0, tinyfs_mounts());
}

TEST_F(VfsMount, BadRecordsAndPathsFailAndLeaveNothing) {
  test_device d("/dev/vfsmnt-b");
  std::string long_path(MAXPATHLEN + 10, 'a'); // never NUL-terminated within the copy
  user_addr_t ulong = sk_user_map(long_path.data(), long_path.size());
  uint64_t word_long = ulong, word_bad = 0x7000;
  user_addr_t urec_long = sk_user_map(&word_long, sizeof(word_long));
  user_addr_t urec_badptr = sk_user_map(&word_bad, sizeof(word_bad));
  uint32_t half = 0;
  user_addr_t urec_half = sk_user_map(&half, sizeof(half)); // the first word is cut short
  user_record no_device("/dev/vfsmnt-none");
  user_record good(d.name());
  struct {
    const char *what;
    const char *type;
    const char *devpath;
    user_addr_t data;
    int err;
  } cases[] = {
      {"record not mapped", "tinyfs", nullptr, 0x5000, EFAULT},
      {"null record", "tinyfs", nullptr, 0, EFAULT},
      {"first word cut short", "tinyfs", nullptr, urec_half, EFAULT},
      {"path pointer not mapped", "tinyfs", nullptr, urec_badptr, EFAULT},
      {"path without its end", "tinyfs", nullptr, urec_long, ENAMETOOLONG},
      {"no such device", "tinyfs", nullptr, no_device.urec, ENOENT},
      {"device path passed beside the record", "tinyfs", d.name(), good.urec, EINVAL},
      {"no such type", "nosuchfs", nullptr, good.urec, ENODEV},
  };
  size_t mounts_before = sk::mounts().size();
  for (auto &c : cases) {
    mount_t mp = reinterpret_cast<mount_t>(1);
    EXPECT_EQ(c.err, sk::mount(c.type, c.devpath, "/mnt/b", 0, c.data, vfs_context_current(), &mp))
        << c.what;
    EXPECT_EQ(nullptr, mp) << c.what;
    EXPECT_EQ(mounts_before, sk::mounts().size()) << c.what;
    EXPECT_EQ(0, tinyfs_mounts()) << c.what;
  }
  EXPECT_EQ(0, calls.calls); // the file system was never asked
  sk_user_unmap(urec_half);
  sk_user_unmap(urec_badptr);
  sk_user_unmap(urec_long);
  sk_user_unmap(ulong);
}

TEST_F(VfsMount, FailedMountClosesTheDeviceAndFreesTheMount) {
  test_device d("/dev/vfsmnt-c");
  user_record r(d.name());
  calls.answer = EIO;
  mount_t mp = nullptr;
  EXPECT_EQ(EIO, sk::mount("tinyfs", nullptr, "/mnt/c", 0, r.urec, vfs_context_current(), &mp));
  EXPECT_EQ(nullptr, mp);
  EXPECT_EQ(nullptr, sk::mount_lookup("/mnt/c"));
  EXPECT_EQ(0, tinyfs_mounts());
  calls.answer = 0;
  // The device was closed: the same device mounts again.
  ASSERT_EQ(0, sk::mount("tinyfs", nullptr, "/mnt/c", 0, r.urec, vfs_context_current(), &mp));
  ASSERT_EQ(0, sk::unmount(mp, 0, vfs_context_current()));
}

TEST_F(VfsMount, BusyDeviceAndMountPoint) {
  test_device d("/dev/vfsmnt-d");
  user_record r(d.name());
  mount_t mp = nullptr, other = nullptr;
  ASSERT_EQ(0, sk::mount("tinyfs", nullptr, "/mnt/d", 0, r.urec, vfs_context_current(), &mp));
  EXPECT_EQ(EBUSY, sk::mount("tinyfs", nullptr, "/mnt/d2", 0, r.urec, vfs_context_current(),
                             &other)); // the device is mounted
  kt::tinyfs_args a;
  user_addr_t ua = sk_user_map(&a, sizeof(a));
  EXPECT_EQ(EBUSY, sk::mount("tinymemfs", nullptr, "/mnt/d", 0, ua, vfs_context_current(),
                             &other)); // the mount point is taken
  sk_user_unmap(ua);
  EXPECT_EQ(1, tinyfs_mounts());
  ASSERT_EQ(0, sk::unmount(mp, 0, vfs_context_current()));
  EXPECT_EQ(EINVAL, sk::unmount(mp, 0, vfs_context_current())); // not mounted any more
}

TEST_F(VfsMount, UpdateMountsSeeTheirFlagsAndFailuresRestoreThem) {
  test_device d("/dev/vfsmnt-e");
  user_record r(d.name());
  mount_t mp = nullptr;
  ASSERT_EQ(0, sk::mount("tinyfs", nullptr, "/mnt/e", MNT_RDONLY | MNT_DONTBROWSE, r.urec,
                         vfs_context_current(), &mp));
  EXPECT_TRUE(vfs_isrdonly(mp));
  EXPECT_FALSE(calls.update);

  // Read-only to read-write, refused by the file system: the mount stays as it was.
  calls.answer = EROFS;
  EXPECT_EQ(EROFS, sk::mount("tinyfs", nullptr, "/mnt/e", MNT_UPDATE | MNT_NOATIME, r.urec,
                             vfs_context_current(), nullptr));
  EXPECT_TRUE(calls.update);
  EXPECT_TRUE(calls.writeupgrade);
  EXPECT_TRUE(calls.rdonly); // still read-only while the file system decides
  EXPECT_EQ(r.urec + 8, calls.data);
  EXPECT_EQ((uint64_t)(MNT_RDONLY | MNT_DONTBROWSE), vfs_flags(mp));
  EXPECT_FALSE(vfs_isupdate(mp));

  // Accepted: read-write with the new flags.
  calls.answer = 0;
  ASSERT_EQ(0, sk::mount("tinyfs", nullptr, "/mnt/e", MNT_UPDATE | MNT_NOATIME, r.urec,
                         vfs_context_current(), nullptr));
  EXPECT_EQ((uint64_t)MNT_NOATIME, vfs_flags(mp));
  EXPECT_TRUE(vfs_isrdwr(mp));
  EXPECT_EQ((uint64_t)MNT_NOATIME, vfs_statfs(mp)->f_flags);

  // Read-write to read-only: read-only during the call, no upgrade.
  ASSERT_EQ(0, sk::mount("tinyfs", nullptr, "/mnt/e", MNT_UPDATE | MNT_RDONLY, r.urec,
                         vfs_context_current(), nullptr));
  EXPECT_TRUE(calls.rdonly);
  EXPECT_FALSE(calls.writeupgrade);
  EXPECT_TRUE(vfs_isrdonly(mp));

  // An update must name a mounted mount point and its own device.
  test_device other("/dev/vfsmnt-e2");
  user_record r2(other.name());
  EXPECT_EQ(EINVAL, sk::mount("tinyfs", nullptr, "/mnt/e", MNT_UPDATE, r2.urec,
                              vfs_context_current(), nullptr));
  EXPECT_EQ(EINVAL, sk::mount("tinyfs", nullptr, "/mnt/none", MNT_UPDATE, r.urec,
                              vfs_context_current(), nullptr));
  ASSERT_EQ(0, sk::unmount(mp, 0, vfs_context_current()));
}

// The syncer's call: writable mounts only, never while a mount call runs on the mount (it waits
// for the next round rather than for the call), nothing for a mount that is gone.
TEST_F(VfsMount, TheSyncerSyncsWritableMountsThatNoMountCallHolds) {
  test_device d("/dev/vfsmnt-sync");
  user_record r(d.name());
  mount_t mp = nullptr;
  ASSERT_EQ(0, sk::mount("tinyfs", nullptr, "/mnt/sync", MNT_DONTBROWSE, r.urec,
                         vfs_context_current(), &mp));
  EXPECT_EQ(0, sk::sync_mount(mp, MNT_NOWAIT, nullptr));
  // An update in progress holds the mount: the syncer does not wait for it.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  kt::tinyfs_set_mount_hook([&](mount_t, vnode_t, user_addr_t) {
    entered.set_value();
    released.wait();
    return 0;
  });
  std::thread update([&] {
    EXPECT_EQ(0, sk::mount("tinyfs", nullptr, "/mnt/sync", MNT_UPDATE | MNT_RDONLY, r.urec,
                           vfs_context_current(), nullptr));
  });
  entered.get_future().wait();
  EXPECT_EQ(EBUSY, sk::sync_mount(mp, MNT_NOWAIT, nullptr));
  release.set_value();
  update.join();
  kt::tinyfs_set_mount_hook(nullptr);
  EXPECT_EQ(EROFS, sk::sync_mount(mp, MNT_NOWAIT, nullptr));
  ASSERT_EQ(0, sk::unmount(mp, 0, vfs_context_current()));
  EXPECT_EQ(EINVAL, sk::sync_mount(mp, MNT_NOWAIT, nullptr));
}

TEST_F(VfsMount, UnmountIsRefusedWhileAFileIsInUseUnlessForced) {
  kt::tinyfs *fs = nullptr;
  ASSERT_EQ(0, kt::tinyfs::mount({}, nullptr, "/mnt/f", 0, &fs));
  mount_t mp = fs->mp();
  vnode_t vp = nullptr, idle = nullptr;
  ASSERT_EQ(0, fs->get(1, &vp));
  ASSERT_EQ(0, vnode_ref(vp)); // an open file
  vnode_put(vp);
  ASSERT_EQ(0, fs->get(2, &idle));
  vnode_put(idle);
  EXPECT_EQ(EBUSY, sk::unmount(mp, 0, vfs_context_current()));
  // Still mounted and working; the idle file was flushed.
  EXPECT_EQ(mp, sk::mount_lookup("/mnt/f"));
  EXPECT_TRUE(sk::vnode_isdead(idle));
  vnode_t again = nullptr;
  ASSERT_EQ(0, fs->get(2, &again));
  vnode_put(again);
  // Forced: the file in use is reclaimed, and its holder keeps a dead vnode.
  ASSERT_EQ(0, sk::unmount(mp, MNT_FORCE, vfs_context_current()));
  EXPECT_TRUE(sk::vnode_isdead(vp));
  EXPECT_EQ(nullptr, vnode_mount(vp));
  EXPECT_EQ(ENOENT, vnode_get(vp));
  EXPECT_EQ(1, sk::vnode_usecount(vp));
  vnode_rele(vp); // no file system is called any more
  EXPECT_EQ(nullptr, sk::mount_lookup("/mnt/f"));
}

TEST_F(VfsMount, ForcedUnmountWaitsForOperationsInProgress) {
  kt::tinyfs *fs = nullptr;
  ASSERT_EQ(0, kt::tinyfs::mount({}, nullptr, "/mnt/g", 0, &fs));
  std::mutex mu;
  std::condition_variable cv;
  bool in_op = false, release = false;
  std::vector<std::string> order;
  fs->hook(vnop_getattr_desc, [&](struct vnop_getattr_args *) {
    std::unique_lock<std::mutex> g(mu);
    in_op = true;
    cv.notify_all();
    kt::wait_cv(cv, g, [&] { return release; });
    order.push_back("getattr-end");
    return 0;
  });
  fs->hook(vnop_reclaim_desc, [&](struct vnop_reclaim_args *ap) {
    {
      std::lock_guard<std::mutex> g(mu);
      order.push_back(std::string("reclaim:") + (vnode_isvroot(ap->a_vp) ? "root" : "file"));
    }
    return fs->dflt(ap);
  });
  vnode_t vp = nullptr;
  ASSERT_EQ(0, fs->get(0, &vp));
  std::thread user([&] {
    struct vnode_attr va;
    VATTR_INIT(&va);
    EXPECT_EQ(0, VNOP_GETATTR(vp, &va, vfs_context_current()));
    vnode_put(vp);
  });
  {
    std::unique_lock<std::mutex> g(mu);
    kt::wait_cv(cv, g, [&] { return in_op; });
  }
  std::thread unmounter([&] { EXPECT_EQ(0, fs->unmount(MNT_FORCE)); });
  for (int i = 0; i < 1000; i++) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  user.join();
  unmounter.join();
  ASSERT_EQ(3u, order.size());
  EXPECT_EQ("getattr-end", order[0]);
  EXPECT_EQ("reclaim:file", order[1]);
  EXPECT_EQ("reclaim:root", order[2]);
}

// A file system whose unmount forgets its vnodes.
int leaky_reclaim(struct vnop_reclaim_args *) { return 0; }
int (**leaky_vnodeop_p)(void *);
struct vnodeopv_entry_desc leaky_entries[] = {
    {&vnop_default_desc, (VOPFUNC)vn_default_error},
    {&vnop_reclaim_desc, (VOPFUNC)leaky_reclaim},
    {nullptr, nullptr}};
struct vnodeopv_desc leaky_opv = {&leaky_vnodeop_p, leaky_entries};
struct vnodeopv_desc *leaky_opv_list[1] = {&leaky_opv};
int leaky_mount(mount_t, vnode_t, user_addr_t, vfs_context_t) { return 0; }
int leaky_unmount(mount_t, int, vfs_context_t) { return 0; }

TEST_F(VfsMount, UnmountLeavingVnodesBehindPanics) {
  static struct vfsops ops = {};
  ops.vfs_mount = leaky_mount;
  ops.vfs_unmount = leaky_unmount;
  struct vfs_fsentry e = {};
  e.vfe_vfsops = &ops;
  e.vfe_vopcnt = 1;
  e.vfe_opvdescs = leaky_opv_list;
  strcpy(e.vfe_fsname, "vt_leaky");
  e.vfe_flags = VFS_TBLNOTYPENUM;
  static vfstable_t h = nullptr; // registered once; each run leaves its broken mount behind
  if (!h) {
    ASSERT_EQ(0, vfs_fsadd(&e, &h));
  }
  static int run = 0;
  std::string on = "/mnt/leaky" + std::to_string(++run);
  mount_t mp = nullptr;
  ASSERT_EQ(0, sk::mount("vt_leaky", nullptr, on.c_str(), 0, 0, vfs_context_current(), &mp));
  struct vnode_fsparam p = {};
  p.vnfs_mp = mp;
  p.vnfs_vtype = VREG;
  p.vnfs_vops = leaky_vnodeop_p;
  p.vnfs_flags = VNFS_NOCACHE;
  vnode_t vp = nullptr;
  ASSERT_EQ(0, vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &p, &vp));
  vnode_put(vp);
  {
    sk::panic_throws pt;
    EXPECT_THROW(sk::unmount(mp, 0, vfs_context_current()), sk::kernel_panic);
  }
  EXPECT_NE(std::string::npos, sk::last_panic_text().find("dangling vnode"));
  // The kernel stopped there: the mount and its vnode stay as they were.
  EXPECT_EQ(mp, vnode_mount(vp));
}

} // namespace

// The vnode life cycle as the kernel drives it: inactive when both counts reach zero (on the
// thread that dropped the last one), reclaim of recycled vnodes inside the last put (also nested
// in another vnode's reclaim), identity numbers that make stale look-ups fail, no operation
// running during reclaim, reference misuse caught, and the bounded table that reuses the least
// recently used free vnode; the count of writes in progress and its waiters.
#include "vfs_probe.h"
#include "support/deadline.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <future>

using namespace vfstest;

namespace {

TEST(VnodeLifecycle, InactiveRunsOnLastReferenceOnThatThread) {
  probe_node n{"f"};
  probe_mount m;
  vnode_t vp = make_vnode(m.mp(), &n);
  ASSERT_NE(vp, nullptr);
  ASSERT_EQ(0, vnode_ref(vp));
  vnode_put(vp); // a use count remains
  EXPECT_EQ(0, n.inactives.load());

  std::thread t([&] {
    ASSERT_EQ(0, vnode_get(vp));
    vnode_rele(vp); // an I/O count remains
    EXPECT_EQ(0, n.inactives.load());
    vnode_put(vp);  // the last reference
  });
  std::thread::id tid = t.get_id();
  t.join();
  EXPECT_EQ(1, n.inactives.load());
  EXPECT_EQ(tid, n.inactive_thread);
  EXPECT_EQ(0, n.reclaims.load()); // inactive is not reclaim: the vnode stays cached
  EXPECT_FALSE(sk::vnode_isdead(vp));

  // An I/O count alone (a look-up, a stat) does not make it run again...
  ASSERT_EQ(0, vnode_get(vp));
  vnode_put(vp);
  EXPECT_EQ(1, n.inactives.load());
  // ...a use count does, and so does a change.
  ASSERT_EQ(0, vnode_get(vp));
  ASSERT_EQ(0, vnode_ref(vp));
  vnode_rele(vp);
  vnode_put(vp);
  EXPECT_EQ(2, n.inactives.load());
  ASSERT_EQ(0, vnode_get(vp));
  sk::vnode_set_changed(vp);
  vnode_put(vp);
  EXPECT_EQ(3, n.inactives.load());
}

TEST(VnodeLifecycle, RecycleReclaimsWhenTheLastReferenceGoes) {
  probe_node n{"f"};
  probe_mount m;
  vnode_t vp = make_vnode(m.mp(), &n);
  uint32_t vid = vnode_vid(vp);
  EXPECT_EQ(0, vnode_recycle(vp)); // referenced: only marked
  EXPECT_TRUE(vnode_isrecycled(vp));
  EXPECT_EQ(0, n.reclaims.load());
  // Still usable until the reference goes.
  EXPECT_EQ(0, vnode_get(vp));
  vnode_put(vp);
  EXPECT_EQ(0, n.reclaims.load());
  vnode_put(vp);
  EXPECT_EQ(1, n.reclaims.load());
  EXPECT_EQ((std::vector<std::string>{"inactive:f", "reclaim:f", "reclaim-end:f"}), take_events());
  EXPECT_TRUE(sk::vnode_isdead(vp));
  EXPECT_NE(vid, vnode_vid(vp));
  EXPECT_EQ(ENOENT, vnode_getwithvid(vp, vid));
  EXPECT_EQ(ENOENT, vnode_get(vp));
  EXPECT_EQ(nullptr, vnode_mount(vp));
  EXPECT_EQ(nullptr, vnode_fsnode(vp));
  EXPECT_EQ(0u, sk::mount_vnodes(m.mp()).size());
}

TEST(VnodeLifecycle, RecycleOfAnIdleVnodeReclaimsAtOnce) {
  probe_node n{"f"};
  probe_mount m;
  vnode_t vp = make_vnode(m.mp(), &n);
  vnode_put(vp);
  EXPECT_EQ(1, n.inactives.load());
  take_events();
  EXPECT_EQ(1, vnode_recycle(vp));
  EXPECT_EQ(1, n.reclaims.load());
  // Already inactive and not referenced since: no second inactive.
  EXPECT_EQ((std::vector<std::string>{"reclaim:f", "reclaim-end:f"}), take_events());
  EXPECT_EQ(0, vnode_recycle(vp)); // dead: nothing more
  EXPECT_EQ(1, n.reclaims.load());
}

TEST(VnodeLifecycle, ReclaimNestsInsideAnotherReclaim) {
  probe_node a{"a"}, b{"b"};
  probe_mount m;
  vnode_t va = make_vnode(m.mp(), &a);
  vnode_t vb = make_vnode(m.mp(), &b);
  // a's reclaim drops the last reference of b, which is recycled: b's reclaim runs inside.
  vnode_recycle(vb);
  a.on_reclaim = [&](vnode_t) { vnode_put(vb); };
  vnode_recycle(va);
  take_events();
  vnode_put(va);
  EXPECT_EQ((std::vector<std::string>{"inactive:a", "reclaim:a", "inactive:b", "reclaim:b",
                                      "reclaim-end:b", "reclaim-end:a"}),
            take_events());
  EXPECT_TRUE(sk::vnode_isdead(va));
  EXPECT_TRUE(sk::vnode_isdead(vb));
}

TEST(VnodeLifecycle, InactiveMayRecycleItsOwnVnode) {
  // A file system that finds a deleted file in inactive recycles the vnode there; the reclaim
  // follows on the same thread once inactive returns.
  probe_node n{"f"};
  probe_mount m;
  vnode_t vp = make_vnode(m.mp(), &n);
  n.on_inactive = [](vnode_t v) { vnode_recycle(v); };
  vnode_put(vp);
  EXPECT_EQ((std::vector<std::string>{"inactive:f", "reclaim:f", "reclaim-end:f"}), take_events());
  EXPECT_EQ(std::this_thread::get_id(), n.reclaim_thread);
}

TEST(VnodeLifecycle, GetWithVidWaitsForAReclaimInProgressThenFails) {
  probe_node n{"f"};
  probe_mount m;
  vnode_t vp = make_vnode(m.mp(), &n);
  uint32_t vid = vnode_vid(vp);
  std::mutex mu;
  std::condition_variable cv;
  bool in_reclaim = false, getter_started = false;
  n.on_reclaim = [&](vnode_t) {
    std::unique_lock<std::mutex> g(mu);
    in_reclaim = true;
    cv.notify_all();
    kt::wait_cv(cv, g, [&] { return getter_started; });
    g.unlock();
    // Give the getter every chance to return early if it does not wait.
    for (int i = 0; i < 100; i++) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  vnode_recycle(vp);
  std::thread reclaimer([&] { vnode_put(vp); });
  {
    std::unique_lock<std::mutex> g(mu);
    kt::wait_cv(cv, g, [&] { return in_reclaim; });
  }
  // vnode_get (no identity) does not wait: it fails at once.
  EXPECT_EQ(ENOENT, vnode_get(vp));
  int result = -100;
  std::thread getter([&] {
    {
      std::lock_guard<std::mutex> g(mu);
      getter_started = true;
    }
    cv.notify_all();
    result = vnode_getwithvid(vp, vid);
    record("getter-returned");
  });
  reclaimer.join();
  getter.join();
  EXPECT_EQ(ENOENT, result);
  std::vector<std::string> e = take_events();
  auto end = std::find(e.begin(), e.end(), "reclaim-end:f");
  auto ret = std::find(e.begin(), e.end(), "getter-returned");
  ASSERT_NE(end, e.end());
  ASSERT_NE(ret, e.end());
  EXPECT_LT(end - e.begin(), ret - e.begin());
}

// Once a vnode's record has been reused for another file, the old identity number finds
// nothing: a caller holding the pointer from before cannot reach the new file through it.
TEST(VnodeLifecycle, GetWithVidFailsOnceTheRecordServesAnotherFile) {
  probe_node a{"a"}, b{"b"};
  probe_mount m;
  vnode_t va = make_vnode(m.mp(), &a);
  ASSERT_NE(va, nullptr);
  const uint32_t old_vid = vnode_vid(va);
  vnode_put(va);
  ASSERT_EQ(1, vnode_recycle(va)); // reclaimed now: a dead record at the free list's head
  EXPECT_EQ(ENOENT, vnode_getwithvid(va, old_vid));
  size_t old_limit = sk::vnode_set_limit(sk::vnode_get_stats().vnodes);
  vnode_t vb = make_vnode(m.mp(), &b);
  sk::vnode_set_limit(old_limit);
  ASSERT_EQ(va, vb) << "the dead record was not the one reused";
  EXPECT_NE(old_vid, vnode_vid(vb));
  EXPECT_EQ(ENOENT, vnode_getwithvid(va, old_vid));
  EXPECT_EQ(ENOENT, vnode_getwithvid(vb, old_vid));
  ASSERT_EQ(0, vnode_getwithvid(vb, vnode_vid(vb)));
  EXPECT_EQ(&b, node_of(vb));
  vnode_put(vb);
  vnode_put(vb);
  vflush(m.mp(), nullptr, FORCECLOSE); // before the nodes go
}

TEST(VnodeLifecycle, NoOperationRunsDuringReclaim) {
  probe_node n{"f"};
  probe_mount m;
  vnode_t vp = make_vnode(m.mp(), &n);
  uint32_t vid = vnode_vid(vp);
  vnode_put(vp);
  std::atomic<bool> stop{false};
  std::atomic<int> ops{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; t++)
    users.emplace_back([&] {
      while (!stop) {
        if (vnode_getwithvid(vp, vid) != 0) break; // reclaimed
        struct vnode_attr va;
        VATTR_INIT(&va);
        EXPECT_EQ(0, VNOP_GETATTR(vp, &va, vfs_context_current()));
        ops++;
        vnode_put(vp);
      }
    });
  while (ops.load() < 200) std::this_thread::yield();
  ASSERT_EQ(0, vnode_get(vp));
  vnode_recycle(vp);
  vnode_put(vp);
  stop = true;
  for (auto &t : users) t.join();
  EXPECT_EQ(1, n.reclaims.load());
  EXPECT_EQ(0, n.ops_during_reclaim.load());
}

TEST(VnodeLifecycle, ReferenceMisusePanics) {
  probe_node n{"f"};
  probe_mount m;
  vnode_t vp = make_vnode(m.mp(), &n);
  vnode_put(vp);
  sk::panic_throws pt;
  EXPECT_THROW(vnode_put(vp), sk::kernel_panic);  // no I/O count
  EXPECT_THROW(vnode_rele(vp), sk::kernel_panic); // no use count
  EXPECT_THROW(vnode_ref(vp), sk::kernel_panic);  // no reference to add a use count to
}

TEST(VnodeLifecycle, ParentHoldsAUseCountUntilTheChildIsReclaimed) {
  probe_node d{"d"}, c{"c"}, d2{"d2"};
  probe_mount m;
  vnode_t dvp = make_vnode(m.mp(), &d, {.type = VDIR});
  make_opts o;
  o.dvp = dvp;
  vnode_t cvp = make_vnode(m.mp(), &c, o);
  EXPECT_EQ(1, sk::vnode_usecount(dvp));
  EXPECT_TRUE(vnode_isinuse(dvp, 0));
  EXPECT_FALSE(vnode_isinuse(dvp, 1));
  vnode_t p = vnode_getparent(cvp);
  EXPECT_EQ(dvp, p);
  EXPECT_EQ(2, sk::vnode_iocount(dvp));
  vnode_put(p);
  vnode_put(dvp);
  EXPECT_EQ(0, d.inactives.load()); // the child's use count keeps the directory active

  // Moving the child to another parent moves the use count.
  vnode_t d2vp = make_vnode(m.mp(), &d2, {.type = VDIR});
  vnode_update_identity(cvp, d2vp, nullptr, 0, 0, VNODE_UPDATE_PARENT);
  EXPECT_EQ(1, d.inactives.load()); // the old parent went idle
  EXPECT_EQ(1, sk::vnode_usecount(d2vp));
  vnode_put(d2vp);

  // Reclaiming the child gives the parent's use count back.
  vnode_recycle(cvp);
  vnode_put(cvp);
  EXPECT_EQ(0, sk::vnode_usecount(d2vp));
  EXPECT_EQ(1, d2.inactives.load());
  EXPECT_EQ(nullptr, vnode_getparent(cvp));
}

TEST(VnodeLifecycle, NamesOutliveRenames) {
  probe_node n{"f"};
  probe_mount m;
  std::string s = "first";
  struct componentname c = cn(s);
  make_opts o;
  o.cnp = &c;
  vnode_t vp = make_vnode(m.mp(), &n, o);
  const char *name = vnode_getname(vp);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ("first", name);
  vnode_update_identity(vp, nullptr, "second-and-longer", 6, 0, VNODE_UPDATE_NAME);
  EXPECT_STREQ("first", name); // the caller's copy stays valid
  const char *now = vnode_getname(vp);
  EXPECT_STREQ("second", now);
  vnode_putname(now);
  vnode_putname(name);
  vnode_update_identity(vp, nullptr, nullptr, 0, 0, VNODE_UPDATE_NAME);
  EXPECT_EQ(nullptr, vnode_getname(vp));
  vnode_put(vp);
}

TEST(VnodeLifecycle, CreationRecordsItsParameters) {
  probe_node n{"f"};
  probe_mount m;
  struct vnode_fsparam p = {};
  p.vnfs_mp = m.mp();
  p.vnfs_vtype = VBLK;
  p.vnfs_fsnode = &n;
  p.vnfs_vops = probe_vnodeop_p;
  p.vnfs_markroot = 1;
  p.vnfs_marksystem = 1;
  p.vnfs_rdev = 0x1234;
  p.vnfs_filesize = 4096;
  p.vnfs_flags = VNFS_ADDFSREF | VNFS_NOCACHE;
  vnode_t vp = nullptr;
  ASSERT_EQ(0, vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &p, &vp));
  EXPECT_EQ(VBLK, vnode_vtype(vp));
  EXPECT_TRUE(vnode_isblk(vp));
  EXPECT_FALSE(vnode_isreg(vp));
  EXPECT_TRUE(vnode_isvroot(vp));
  EXPECT_TRUE(vnode_issystem(vp));
  EXPECT_EQ((dev_t)0x1234, vnode_specrdev(vp));
  EXPECT_EQ(m.mp(), vnode_mount(vp));
  EXPECT_EQ(&n, vnode_fsnode(vp));
  EXPECT_EQ(4096, sk::vnode_initial_size(vp));
  EXPECT_EQ(1, sk::vnode_iocount(vp));
  EXPECT_EQ(0, sk::vnode_usecount(vp));
  EXPECT_FALSE(vnode_isnocache(vp));
  vnode_setnocache(vp);
  vnode_setnoreadahead(vp);
  EXPECT_TRUE(vnode_isnocache(vp));
  EXPECT_TRUE(vnode_isnoreadahead(vp));
  EXPECT_EQ(0, vnode_settag(vp, VT_OTHER));
  EXPECT_EQ(VT_OTHER, vnode_tag(vp));
  EXPECT_EQ(0, vnode_removefsref(vp));
  EXPECT_EQ(EINVAL, vnode_removefsref(vp));
  vnode_put(vp);

  vnode_t bad = nullptr;
  EXPECT_EQ(EINVAL, vnode_create(1, VCREATESIZE, &p, &bad));
  EXPECT_EQ(EINVAL, vnode_create(VNCREATE_FLAVOR, VCREATESIZE - 1, &p, &bad));
  p.vnfs_vops = nullptr;
  EXPECT_EQ(EINVAL, vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &p, &bad));
  EXPECT_EQ(nullptr, bad);
}

TEST(VnodeLifecycle, ModeTypeTables) {
  struct {
    mode_t mode;
    enum vtype type;
  } cases[] = {{S_IFREG, VREG}, {S_IFDIR, VDIR},  {S_IFBLK, VBLK},   {S_IFCHR, VCHR},
               {S_IFLNK, VLNK}, {S_IFSOCK, VSOCK}, {S_IFIFO, VFIFO}, {0, VNON}};
  for (auto &c : cases) {
    EXPECT_EQ(c.type, IFTOVT(c.mode | 0644)) << std::oct << c.mode;
    if (c.type != VNON) {
      EXPECT_EQ((int)c.mode, VTTOIF(c.type));
    }
  }
}

TEST(VnodeLifecycle, FullTableReusesTheLeastRecentlyUsedFreeVnode) {
  std::vector<std::unique_ptr<probe_node>> nodes;
  auto node = [&](size_t k) -> probe_node * {
    while (nodes.size() <= k) nodes.push_back(std::make_unique<probe_node>(std::to_string(nodes.size())));
    return nodes[k].get();
  };
  probe_mount m;
  // Three vnodes go idle in the order 0, 1, 2: they join the free list's tail in that order.
  vnode_t v[3];
  for (int i = 0; i < 3; i++) v[i] = make_vnode(m.mp(), node(i));
  const uint32_t vid0 = vnode_vid(v[0]);
  for (int i = 0; i < 3; i++) vnode_put(v[i]);
  sk::vnode_stats before = sk::vnode_get_stats();
  size_t old_limit = sk::vnode_set_limit(before.vnodes);

  // Make vnodes (and keep them) until vnode 0 is reclaimed for reuse. Older free vnodes go first;
  // while free ones exist the table never grows; 1 and 2 follow 0.
  std::vector<vnode_t> held;
  size_t i = 3;
  for (; i < before.free + 3 && node(0)->reclaims.load() == 0; i++) {
    sk::vnode_stats s = sk::vnode_get_stats();
    ASSERT_GT(s.free, 0u);
    held.push_back(make_vnode(m.mp(), node(i)));
    EXPECT_EQ(s.vnodes, sk::vnode_get_stats().vnodes);
    EXPECT_EQ(0, node(1)->reclaims.load());
  }
  ASSERT_EQ(1, node(0)->reclaims.load());
  EXPECT_EQ(v[0], held.back()); // the record of vnode 0 now serves the new vnode
  EXPECT_EQ(ENOENT, vnode_getwithvid(v[0], vid0)) << "the old identity reaches the new file";
  EXPECT_GT(sk::vnode_get_stats().reused, before.reused);
  held.push_back(make_vnode(m.mp(), node(i)));
  EXPECT_EQ(1, node(1)->reclaims.load());
  EXPECT_EQ(0, node(2)->reclaims.load());
  sk::vnode_set_limit(old_limit);
  for (vnode_t vp : held) vnode_put(vp);
  vflush(m.mp(), nullptr, FORCECLOSE); // before the nodes go
}

// Reuse happens inside vnode_create, that is inside a file system call that may hold its locks:
// a free vnode with dirty pages (whose reclaim would page out into the file system) is passed
// over, and the use count a reused vnode held on its parent is dropped by a kernel thread, so the
// parent's inactive call never runs inside vnode_create.
TEST(VnodeLifecycle, ReuseInsideCreateNeitherPagesOutNorRunsAParentsInactive) {
  probe_mount m;
  probe_node parent("parent"), dirty("dirty"), child("child");
  make_opts dir;
  dir.type = VDIR;
  vnode_t pvp = make_vnode(m.mp(), &parent, dir);
  make_opts in_parent;
  in_parent.dvp = pvp;
  vnode_t dvp = make_vnode(m.mp(), &dirty);
  sk::vnode_set_dirty_pages(dvp, true); // as the page cache says when it holds dirty pages
  vnode_t cvp = make_vnode(m.mp(), &child, in_parent);
  vnode_put(pvp); // the parent is now held by its child's use count only
  vnode_put(dvp); // free in the order: dirty, child
  vnode_put(cvp);
  const int parent_idle = parent.inactives.load();
  sk::vnode_stats before = sk::vnode_get_stats();
  size_t old_limit = sk::vnode_set_limit(before.vnodes);
  std::thread::id caller = std::this_thread::get_id();
  // Older free vnodes (of earlier tests) go first: make vnodes until the child's is taken.
  std::vector<std::unique_ptr<probe_node>> more;
  std::vector<vnode_t> held;
  for (size_t i = 0; i < before.free + 2 && child.reclaims.load() == 0; i++) {
    more.push_back(std::make_unique<probe_node>("more"));
    held.push_back(make_vnode(m.mp(), more.back().get()));
  }
  EXPECT_EQ(0, dirty.reclaims.load()) << "a vnode with dirty pages was reclaimed for reuse";
  ASSERT_EQ(1, child.reclaims.load()) << "the clean free vnode serves a new one";
  EXPECT_EQ(cvp, held.back());
  // The parent's last use count goes on the kernel thread.
  kt::wait_until([&] { return parent.inactives.load() != parent_idle; });
  EXPECT_EQ(parent_idle + 1, parent.inactives.load());
  EXPECT_NE(caller, parent.inactive_thread);
  sk::vnode_set_dirty_pages(dvp, false);
  sk::vnode_set_limit(old_limit);
  for (vnode_t vp : held) vnode_put(vp);
  vflush(m.mp(), nullptr, FORCECLOSE); // before the nodes go
}

// The write accounting that buffer writes and file systems wait on (vnode_startwrite,
// vnode_writedone, vnode_waitforwrites): a waiter wakes as soon as the count of writes in
// progress reaches its target, whatever it is.
struct wait_case {
  int outstanding; // writes started before the wait
  int target;      // the waiter's output target
};

// A waiter for a target above one used to sleep on until the count fell to one, so it hung
// while the remaining writes were still in flight. The deadline below only bounds a hang.
TEST(VnodeWrites, WaiterWakesWhenTheCountReachesItsTarget) {
  const wait_case cases[] = {{1, 0}, {3, 1}, {3, 2}, {5, 3}, {8, 6}};
  for (const wait_case &c : cases) {
    SCOPED_TRACE("outstanding " + std::to_string(c.outstanding) + ", target " +
                 std::to_string(c.target));
    probe_node n("w"); // outlives the mount, whose flush reclaims the vnode
    probe_mount m;
    vnode_t vp = make_vnode(m.mp(), &n);
    ASSERT_NE(nullptr, vp);
    for (int i = 0; i < c.outstanding; i++) vnode_startwrite(vp);

    std::promise<void> started;
    auto waiter = std::async(std::launch::async, [vp, &c, &started] {
      started.set_value();
      return vnode_waitforwrites(vp, c.target, 0, 0, "vnode_writes");
    });
    // Let the waiter go to sleep first (were it late, it would find the count at its target and
    // the case would pass without showing anything, never fail wrongly).
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Complete exactly the writes above the target; the rest stay in flight.
    for (int i = c.target; i < c.outstanding; i++) vnode_writedone(vp);
    bool woke = waiter.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(woke) << "vnode_waitforwrites still waits with the count at its target";
    // Finish the remaining writes (this also frees a waiter that did not wake).
    for (int i = 0; i < c.target; i++) vnode_writedone(vp);
    EXPECT_EQ(0, waiter.get());
    vnode_put(vp);
  }
}

// Already at or below the target: no wait at all.
TEST(VnodeWrites, NoWaitWhenAlreadyAtTheTarget) {
  probe_node n("x");
  probe_mount m;
  vnode_t vp = make_vnode(m.mp(), &n);
  ASSERT_NE(nullptr, vp);
  EXPECT_EQ(0, vnode_waitforwrites(vp, 0, 0, 0, "vnode_writes"));
  vnode_startwrite(vp);
  vnode_startwrite(vp);
  EXPECT_EQ(0, vnode_waitforwrites(vp, 2, 0, 0, "vnode_writes"));
  vnode_writedone(vp);
  vnode_writedone(vp);
  EXPECT_EQ(0, vnode_waitforwrites(vp, 0, 0, 0, "vnode_writes"));
  vnode_put(vp);
}

} // namespace

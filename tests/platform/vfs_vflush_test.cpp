// vflush and vnode_iterate over the vnodes of one mount: each skip flag, EBUSY without force when
// a vnode is in use, FORCECLOSE, children released before their parents, waiting for operations
// in progress, use counts refused during a forced flush, the data written before the inactive
// and reclaim calls of a forced reclaim; the iterator's references, its stop and claim answers
// and its filters.
#include "vfs_probe.h"
#include "ubc_testing.h"
#include "support/deadline.h"

#include <algorithm>
#include <condition_variable>
#include <future>

using namespace vfstest;

namespace {

// A mount with a root, a system vnode, a plain file and a directory with a child; each vnode
// idle unless the case holds it.
struct population {
  probe_node root{"root"}, sys{"sys"}, file{"file"}, dir{"dir"}, child{"child"};
  mount_t mp;
  vnode_t vroot, vsys, vfile, vdir, vchild;
  ~population() { vflush(mp, nullptr, FORCECLOSE); } // before the nodes go
  explicit population(mount_t m) : mp(m) {
    vroot = make_vnode(mp, &root, {.type = VDIR, .root = true});
    vsys = make_vnode(mp, &sys, {.system = true});
    vfile = make_vnode(mp, &file);
    vdir = make_vnode(mp, &dir, {.type = VDIR});
    make_opts o;
    o.dvp = vdir;
    vchild = make_vnode(mp, &child, o);
    for (vnode_t vp : {vroot, vsys, vfile, vdir, vchild}) vnode_put(vp);
  }
  probe_node *by_name(const std::string &n) {
    for (probe_node *p : {&root, &sys, &file, &dir, &child})
      if (p->name == n) return p;
    return nullptr;
  }
  vnode_t vnode_of(const std::string &n) {
    if (n == "root") return vroot;
    if (n == "sys") return vsys;
    if (n == "file") return vfile;
    if (n == "dir") return vdir;
    return vchild;
  }
};

TEST(Vflush, FlagsSkipsAndBusyVnodes) {
  struct {
    const char *what;
    int flags;
    const char *busy;   // vnode held with a use count, or ""
    const char *skipvp; // vnode passed as skipvp, or ""
    int result;
    std::vector<std::string> kept; // vnodes still alive afterwards
  } cases[] = {
      {"everything idle", 0, "", "", 0, {}},
      {"skip system", SKIPSYSTEM, "", "", 0, {"sys"}},
      {"skip root", SKIPROOT, "", "", 0, {"root"}},
      {"skip both", SKIPSYSTEM | SKIPROOT, "", "", 0, {"root", "sys"}},
      {"skip one vnode", 0, "", "file", 0, {"file"}},
      {"busy file", 0, "file", "", EBUSY, {"file"}},
      {"busy child keeps its parent", 0, "child", "", EBUSY, {"dir", "child"}},
      {"busy but skipped", SKIPSYSTEM, "sys", "", 0, {"sys"}},
      {"busy file forced", FORCECLOSE, "file", "", 0, {}},
      {"busy child forced", FORCECLOSE | SKIPROOT, "child", "", 0, {"root"}},
  };
  for (auto &c : cases) {
    probe_mount m;
    population p(m.mp());
    std::string busy = c.busy, skip = c.skipvp;
    vnode_t held = nullptr;
    if (!busy.empty()) {
      held = p.vnode_of(busy);
      ASSERT_EQ(0, vnode_get(held));
      ASSERT_EQ(0, vnode_ref(held));
      vnode_put(held);
    }
    vnode_t skipvp = skip.empty() ? nullptr : p.vnode_of(skip);
    EXPECT_EQ(c.result, vflush(m.mp(), skipvp, c.flags)) << c.what;
    for (std::string n : {"root", "sys", "file", "dir", "child"}) {
      bool kept = std::find(c.kept.begin(), c.kept.end(), n) != c.kept.end();
      EXPECT_EQ(kept ? 0 : 1, p.by_name(n)->reclaims.load()) << c.what << ": " << n;
      EXPECT_EQ(!kept, (bool)sk::vnode_isdead(p.vnode_of(n))) << c.what << ": " << n;
    }
    if (held) {
      if (c.flags & FORCECLOSE) {
        // Reclaimed while in use: its inactive ran before its reclaim, and the holder keeps a
        // dead vnode.
        EXPECT_EQ(2, p.by_name(busy)->inactives.load()) << c.what;
        EXPECT_EQ(1, sk::vnode_usecount(held)) << c.what;
      }
      vnode_rele(held);
    }
  }
}

TEST(Vflush, WaitsForAnOperationInProgress) {
  probe_node n{"f"};
  probe_mount m;
  vnode_t vp = make_vnode(m.mp(), &n);
  std::mutex mu;
  std::condition_variable cv;
  bool in_op = false, release = false;
  n.on_getattr = [&](vnode_t) {
    std::unique_lock<std::mutex> g(mu);
    in_op = true;
    cv.notify_all();
    kt::wait_cv(cv, g, [&] { return release; });
    record("getattr-end");
  };
  std::thread user([&] {
    struct vnode_attr va;
    VATTR_INIT(&va);
    VNOP_GETATTR(vp, &va, vfs_context_current());
    vnode_put(vp);
  });
  {
    std::unique_lock<std::mutex> g(mu);
    kt::wait_cv(cv, g, [&] { return in_op; });
  }
  int result = -1;
  std::thread flusher([&] { result = vflush(m.mp(), nullptr, 0); });
  for (int i = 0; i < 1000; i++) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  user.join();
  flusher.join();
  EXPECT_EQ(0, result);
  std::vector<std::string> e = take_events();
  auto at = [&](const std::string &s) { return std::find(e.begin(), e.end(), s) - e.begin(); };
  EXPECT_LT(at("getattr-end"), at("reclaim:f"));
  EXPECT_EQ(1, n.reclaims.load());
}

// A forced flush waits for the I/O count another thread holds; meanwhile that thread cannot
// take a new use count (ENOENT), so nothing keeps the vnode alive past its reclaim.
TEST(Vflush, ForcedFlushRefusesUseCountsWhileItWaitsForAnIoCount) {
  probe_node n{"f"};
  probe_mount m;
  vnode_t vp = make_vnode(m.mp(), &n); // this thread holds its I/O count
  ASSERT_NE(vp, nullptr);
  ASSERT_EQ(0, vnode_ref(vp));
  std::future<int> flush =
      std::async(std::launch::async, [&] { return vflush(m.mp(), nullptr, FORCECLOSE); });
  kt::wait_until([&] { return vnode_isrecycled(vp) != 0; }); // the flush has claimed it
  EXPECT_EQ(ENOENT, vnode_ref(vp));
  EXPECT_EQ(1, sk::vnode_usecount(vp));
  EXPECT_EQ(0, n.reclaims.load()) << "reclaimed under an I/O count";
  vnode_put(vp);
  EXPECT_EQ(0, kt::get_within(flush));
  EXPECT_EQ(1, n.reclaims.load());
  EXPECT_TRUE(sk::vnode_isdead(vp));
  EXPECT_EQ(1, sk::vnode_usecount(vp)); // only the use count taken before the flush
  vnode_rele(vp);
}

// A forced reclaim of a vnode in use with dirty pages and delayed buffers does what the kernel
// does: first the data goes to the disk (pages pushed, buffers written), then the inactive call,
// then the reclaim.
TEST(Vflush, ForcedReclaimWritesTheDataBeforeInactiveAndReclaim) {
  using kt_ubc::PG;
  std::mutex mu; // before the volume: its hooks may still run while it unmounts
  std::vector<std::string> ev;
  auto note = [&](const std::string &what) {
    std::lock_guard<std::mutex> g(mu);
    ev.push_back(what);
  };
  kt_ubc::volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  kt::tinyfs *fs = v.fs;
  fs->hook(vnop_strategy_desc, [&, fs](vnop_strategy_args *ap) {
    if (!(buf_flags(ap->a_bp) & B_READ)) note("write");
    return fs->dflt(ap);
  });
  fs->hook(vnop_inactive_desc, [&, fs](vnop_inactive_args *ap) {
    note("inactive");
    return fs->dflt(ap);
  });
  fs->hook(vnop_reclaim_desc, [&, fs](vnop_reclaim_args *ap) {
    note("reclaim");
    return fs->dflt(ap);
  });
  const std::vector<uint8_t> pages = kt_ubc::fill(2 * PG, 3);
  ASSERT_EQ(kt_ubc::write_at(vp, 0, pages, IO_DEFWRITE), 0);
  ASSERT_EQ(sk::ubc_dirty_pages(vp), 2u);
  buf_t bp = buf_getblk(vp, 8, PG, 0, 0, 0);
  ASSERT_NE(bp, nullptr);
  memset(reinterpret_cast<void *>(buf_dataptr(bp)), 0x5B, PG);
  ASSERT_EQ(buf_bdwrite(bp), 0);
  bool delayed = false;
  ASSERT_TRUE(sk::buf_is_cached(vp, 8, &delayed) && delayed);
  ASSERT_EQ(0, vnode_ref(vp)); // in use: only a forced flush reclaims it
  vnode_put(vp);
  v.vps[0] = nullptr;
  {
    std::lock_guard<std::mutex> g(mu);
    ev.clear();
  }

  EXPECT_EQ(0, vflush(fs->mp(), nullptr, SKIPROOT | FORCECLOSE));
  std::vector<std::string> got;
  {
    std::lock_guard<std::mutex> g(mu);
    got = ev;
  }
  auto first = [&](const std::string &s) { return std::find(got.begin(), got.end(), s) - got.begin(); };
  auto last_write = std::find(got.rbegin(), got.rend(), "write");
  ASSERT_NE(last_write, got.rend()) << "nothing written";
  ASSERT_LT(first("inactive"), static_cast<long>(got.size()));
  ASSERT_LT(first("reclaim"), static_cast<long>(got.size()));
  EXPECT_LT(got.rend() - last_write - 1, first("inactive")) << testing::PrintToString(got);
  EXPECT_LT(first("inactive"), first("reclaim")) << testing::PrintToString(got);
  EXPECT_EQ(v.disk(0, 0, 2 * PG), pages);
  EXPECT_EQ(v.disk(0, 8 * PG, PG), std::vector<uint8_t>(PG, 0x5B));
  EXPECT_TRUE(sk::vnode_isdead(vp));
  vnode_rele(vp);
}

int count_callout(vnode_t vp, void *arg) {
  auto *seen = static_cast<std::vector<std::pair<vnode_t, int>> *>(arg);
  seen->push_back({vp, sk::vnode_iocount(vp)});
  return VNODE_RETURNED;
}

TEST(VnodeIterate, VisitsWithAnIoCountAndHonoursItsAnswers) {
  probe_mount m;
  population p(m.mp());
  std::vector<std::pair<vnode_t, int>> seen;
  ASSERT_EQ(0, vnode_iterate(m.mp(), 0, count_callout, &seen));
  EXPECT_EQ(5u, seen.size());
  for (auto &s : seen) EXPECT_EQ(1, s.second); // the iterator's own count
  for (vnode_t vp : {p.vroot, p.vsys, p.vfile, p.vdir, p.vchild})
    EXPECT_EQ(0, sk::vnode_iocount(vp)); // and it gave them back

  // Filters: only the directory has a use count (its child).
  seen.clear();
  vnode_iterate(m.mp(), VNODE_ITERATE_ACTIVE, count_callout, &seen);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(p.vdir, seen[0].first);
  seen.clear();
  vnode_iterate(m.mp(), VNODE_ITERATE_INACTIVE, count_callout, &seen);
  EXPECT_EQ(4u, seen.size());

  // Stop after the first; claim keeps the count with the callout.
  int visits = 0;
  vnode_iterate(m.mp(), 0, [](vnode_t, void *a) {
    ++*static_cast<int *>(a);
    return VNODE_RETURNED_DONE;
  }, &visits);
  EXPECT_EQ(1, visits);
  std::vector<vnode_t> claimed;
  vnode_iterate(m.mp(), 0, [](vnode_t vp, void *a) {
    static_cast<std::vector<vnode_t> *>(a)->push_back(vp);
    return VNODE_CLAIMED_DONE;
  }, &claimed);
  ASSERT_EQ(1u, claimed.size());
  EXPECT_EQ(1, sk::vnode_iocount(claimed[0]));
  vnode_put(claimed[0]);

  // Recycling from the callout (as an unmount does) reclaims each vnode when the iterator lets
  // go of it; dead vnodes are not visited again.
  vnode_iterate(m.mp(), 0, [](vnode_t vp, void *) {
    vnode_recycle(vp);
    return VNODE_RETURNED;
  }, nullptr);
  for (probe_node *n : {&p.root, &p.sys, &p.file, &p.child}) EXPECT_EQ(1, n->reclaims.load());
  EXPECT_EQ(1, p.dir.reclaims.load()); // its child's reclaim released its last use count
  seen.clear();
  vnode_iterate(m.mp(), 0, count_callout, &seen);
  EXPECT_TRUE(seen.empty());
}

} // namespace

// The pager over tinyfs: touches of a mapping fault missing pages in with one page-in, stores
// dirty them; pressure pushes dirty pages through the page-out operation, which may refuse (as a
// busy inode does) and then sees the same pages again at the next pressure; a page-out or
// page-in that leaves its list held is cleaned up after; busy pages are skipped, never waited
// for; the page-out never waits for the file system's lock; the background pager brings page
// memory back to its bound; and a reclaim waits for a page-out in progress.
#include "ubc_testing.h"
#include "support/deadline.h"

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace kt_ubc;

namespace {

// Fixture for the tests below. Each builds its own volume, gets pages into the cache through a
// mapping or a delayed write, and calls the pager directly, so pushes happen at a known point;
// only the background test also turns the pager's own thread work on. Hooks stand in for the file
// system's page-in, page-out or reclaim to record calls, refuse them or hold them up.
class Pager : public UbcTest {};

// Owns one mapping of a vnode for a scope. The tests declare it after their volume, so reverse
// destruction order unmaps it before the volume goes away. The constructor uses EXPECT because
// ASSERT returns from the function, which a constructor does not allow.
struct mapping {
  sk::pager_mapping *m = nullptr;
  explicit mapping(vnode_t vp) { EXPECT_EQ(sk::pager_map(vp, &m), 0); }
  ~mapping() { sk::pager_unmap(m); }
  int load(off_t off, size_t len, std::vector<uint8_t> *out) {
    // The 0xEE filler keeps bytes the touch failed to write from passing as zeroes or file data.
    out->assign(len, 0xEE);
    return sk::pager_touch(m, off, len, out->data(), false);
  }
  // Takes the data by value to have a writable buffer: loads and stores go through the same call,
  // and its last argument picks the direction.
  int store(off_t off, std::vector<uint8_t> data) {
    return sk::pager_touch(m, off, data.size(), data.data(), true);
  }
};

// The arguments one hooked call was given, copied out so that a test can compare them after the
// call has returned.
struct io_call {
  off_t off;
  size_t size;
  int flags;
};

TEST_F(Pager, TouchesFaultMissingPagesInWithOnePagein) {
  std::vector<io_call> pageins; // before the volume: its hooks may run until it is unmounted
  volume v(16 * PG, 1);
  v.fs->hook(vnop_pagein_desc, [&](vnop_pagein_args *ap) {
    pageins.push_back({ap->a_f_offset, ap->a_size, ap->a_flags});
    return cluster_pagein_ext(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset,
                              static_cast<int>(ap->a_size), ubc_getsize(ap->a_vp), ap->a_flags,
                              nullptr, nullptr);
  });
  mapping m(v.vp());
  std::vector<uint8_t> got;
  // Bytes 100 up to 2 * PG + 200 lie in pages 0, 1 and 2, so the single page-in must be rounded
  // out to offset 0 and size 3 * PG.
  ASSERT_EQ(m.load(100, 2 * PG + 100, &got), 0);
  EXPECT_EQ(got, v.original(0, 100, 2 * PG + 100));
  ASSERT_EQ(pageins.size(), 1u);
  EXPECT_EQ(pageins[0].off, 0);
  EXPECT_EQ(pageins[0].size, 3 * PG);
  EXPECT_EQ(pageins[0].flags, 0) << "the kernel never passes the file system's own bit";
  ASSERT_EQ(m.load(0, 3 * PG, &got), 0);
  EXPECT_EQ(pageins.size(), 1u) << "valid pages are not paged in again";
  EXPECT_EQ(sk::ubc_get_stats().pageins, 1u);
  EXPECT_EQ(sk::ubc_dirty_pages(v.vp()), 0u);
}

TEST_F(Pager, StoresDirtyPagesAndPressurePushesThem) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  vnode_setnoreadahead(vp); // exactly the pages touched are resident
  mapping m(vp);
  std::vector<uint8_t> data = fill(PG + 200, 4); // the end of page 0, page 1, page 2's start
  // The store ends at 2 * PG + 100, so pages 0 and 2 are only partly overwritten, yet each counts
  // as a whole dirty page.
  ASSERT_EQ(m.store(PG - 100, data), 0);
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 3u);
  // A store changes only the cached page; the disk keeps the old bytes until pressure pushes them.
  EXPECT_EQ(v.disk(0, PG - 100, data.size()), v.original(0, PG - 100, data.size()));
  sk::pressure_result r = sk::pager_pressure(sk::pressure_push_dirty);
  EXPECT_EQ(r.pushed, 3u);
  EXPECT_EQ(r.refused, 0u);
  EXPECT_EQ(v.fs->calls(vnop_pageout_desc), 1u);
  EXPECT_EQ(v.disk(0, PG - 100, data.size()), data);
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 0u);
  EXPECT_EQ(sk::ubc_resident_pages(vp), 3u);
  // Eviction takes only clean pages, so all three can go now that the push has cleaned them. The
  // load below then has to come from the disk.
  r = sk::pager_pressure(sk::pressure_evict_clean);
  EXPECT_EQ(r.evicted, 3u);
  EXPECT_EQ(sk::ubc_resident_pages(vp), 0u);
  std::vector<uint8_t> got;
  ASSERT_EQ(m.load(PG - 100, data.size(), &got), 0);
  EXPECT_EQ(got, data) << "paged in again from the disk";
}

TEST_F(Pager, RefusedPageoutsStayDirtyAndAreOfferedAgain) {
  std::vector<io_call> pageouts;
  // Counts down in the hook: the first two page-outs are refused and the third goes through.
  int refusals = 2;
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  v.fs->hook(vnop_pageout_desc, [&](vnop_pageout_args *ap) {
    pageouts.push_back({ap->a_f_offset, ap->a_size, ap->a_flags});
    if (refusals > 0) {
      // What a file system whose inode is busy does: abort without dumping, ENXIO.
      refusals--;
      // Aborting without the dump flag gives the pages back still dirty, so the next pressure
      // finds them again. Free-on-empty releases the list once its last page is aborted, which the
      // final check for zero lists relies on.
      ubc_upl_abort_range(ap->a_pl, ap->a_pl_offset, static_cast<upl_size_t>(ap->a_size),
                          UPL_ABORT_FREE_ON_EMPTY);
      return ENXIO;
    }
    return cluster_pageout_ext(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset,
                               static_cast<int>(ap->a_size), ubc_getsize(ap->a_vp), ap->a_flags,
                               nullptr, nullptr);
  });
  mapping m(vp);
  std::vector<uint8_t> data = fill(3 * PG, 5);
  ASSERT_EQ(m.store(4 * PG, data), 0);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // Asking for eviction in the same call shows that a page whose push was refused is not
    // dropped, which would lose the stored data.
    sk::pressure_result r = sk::pager_pressure(sk::pressure_push_dirty | sk::pressure_evict_clean);
    EXPECT_EQ(r.refused, 3u);
    EXPECT_EQ(r.pushed, 0u);
    EXPECT_EQ(r.evicted, 0u) << "dirty pages are never evicted";
    EXPECT_EQ(sk::ubc_dirty_pages(vp), 3u);
    EXPECT_EQ(v.disk(0, 4 * PG, 3 * PG), v.original(0, 4 * PG, 3 * PG));
  }
  sk::pressure_result r = sk::pager_pressure(sk::pressure_push_dirty);
  EXPECT_EQ(r.pushed, 3u);
  ASSERT_EQ(pageouts.size(), 3u);
  for (const io_call &c : pageouts) {
    EXPECT_EQ(c.off, 4 * PG) << "the same pages each time";
    EXPECT_EQ(c.size, 3 * PG);
    EXPECT_EQ(c.flags, 0);
  }
  EXPECT_EQ(v.disk(0, 4 * PG, 3 * PG), data);
  // Errors count page-out calls, two here, while the refused field above counts pages, three in
  // each round.
  EXPECT_EQ(sk::ubc_get_stats().pageout_errors, 2u);
  EXPECT_EQ(sk::ubc_get_stats().upls, 0u);
}

TEST_F(Pager, ListsLeftHeldByTheFileSystemAreReleased) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  // Both hooks return an error without committing or aborting the page list they were given, so
  // the pager itself has to release it; otherwise the pages would stay busy and the list would
  // leak.
  v.fs->hook(vnop_pageout_desc, [](vnop_pageout_args *) { return EIO; });
  v.fs->hook(vnop_pagein_desc, [](vnop_pagein_args *) { return EIO; });
  mapping m(vp);
  std::vector<uint8_t> got;
  EXPECT_EQ(m.load(0, 10, &got), EIO);
  EXPECT_FALSE(sk::ubc_page(vp, 0).resident) << "the unfilled page is thrown away";
  ASSERT_EQ(write_at(vp, 2 * PG, fill(PG, 1), IO_DEFWRITE), 0);
  sk::pressure_result r = sk::pager_pressure(sk::pressure_push_dirty);
  EXPECT_EQ(r.refused, 1u);
  EXPECT_TRUE(sk::ubc_page(vp, 2 * PG).dirty);
  EXPECT_FALSE(sk::ubc_page(vp, 2 * PG).busy);
  EXPECT_EQ(sk::ubc_get_stats().upls, 0u);
  EXPECT_TRUE(sk::log_contains("page-in of vnode"));
  EXPECT_TRUE(sk::log_contains("page-out of vnode"));
}

TEST_F(Pager, PageinErrorsAndTouchesPastTheEnd) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  mapping m(vp);
  std::vector<uint8_t> got;
  // Only the device range behind file page 3 fails, and the failed page must not stay resident, or
  // a later touch would find it valid.
  sk::dev_fail_range(v.dev(), sk::dev_op_read, v.at(0, 3 * PG), PG);
  EXPECT_EQ(m.load(3 * PG, 10, &got), EIO);
  EXPECT_FALSE(sk::ubc_page(vp, 3 * PG).resident);
  sk::dev_fail_off(v.dev());
  // The new size leaves 10 file bytes in page 5. ubc_setsize returns nonzero on success, hence the
  // NE.
  ASSERT_NE(ubc_setsize(vp, 5 * PG + 10), 0);
  EXPECT_EQ(m.load(5 * PG, PG, &got), 0) << "the last page is mapped whole";
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 10, got.end()), std::vector<uint8_t>(PG - 10, 0));
  // This touch starts inside the last page but runs to 6 * PG + 100, beyond its end, so it fails
  // although its first bytes are mapped.
  EXPECT_EQ(m.load(5 * PG + 100, PG, &got), EFAULT);
  EXPECT_EQ(m.store(6 * PG, fill(1, 0)), EFAULT);
  EXPECT_EQ(m.load(-1, 1, &got), EFAULT);
}

TEST_F(Pager, PressureSkipsBusyPagesWithoutWaiting) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  ASSERT_EQ(write_at(vp, 0, fill(3 * PG, 2), IO_DEFWRITE), 0);
  upl_t upl;
  // The list holds page 1 busy between dirty pages 0 and 2, which splits the push into two runs of
  // one page each.
  ASSERT_EQ(ubc_create_upl(vp, PG, PG, &upl, nullptr, UPL_SET_LITE), KERN_SUCCESS);
  sk::pressure_result r = sk::pager_pressure(sk::pressure_push_dirty);
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(r.pushed, 2u);
  EXPECT_EQ(v.fs->calls(vnop_pageout_desc), 2u) << "runs end at the busy page";
  EXPECT_TRUE(sk::ubc_page(vp, PG).dirty);
  // An abort without flags frees page 1 and leaves it dirty, so the next pressure has exactly that
  // page to push.
  ubc_upl_abort(upl, 0);
  r = sk::pager_pressure(sk::pressure_push_dirty);
  EXPECT_EQ(r.pushed, 1u);
  EXPECT_EQ(v.disk(0, 0, 3 * PG), fill(3 * PG, 2));
}

TEST_F(Pager, PageoutNeverWaitsForTheFileSystemLock) {
  lck_grp_t *grp = lck_grp_alloc_init("ubc-test", nullptr);
  lck_rw_t inode_lock;
  lck_rw_init(&inode_lock, grp, nullptr);
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  // A page-out that only tries the inode's lock, as the extension's does.
  v.fs->hook(vnop_pageout_desc, [&](vnop_pageout_args *ap) {
    // A blocking lock here would deadlock the test: the writer keeps the lock until release is
    // set, and this thread sets it only after the pressure call returns.
    if (!lck_rw_try_lock(&inode_lock, LCK_RW_TYPE_SHARED)) {
      ubc_upl_abort_range(ap->a_pl, ap->a_pl_offset, static_cast<upl_size_t>(ap->a_size),
                          UPL_ABORT_FREE_ON_EMPTY);
      return ENXIO;
    }
    int e = cluster_pageout_ext(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset,
                                static_cast<int>(ap->a_size), ubc_getsize(ap->a_vp),
                                ap->a_flags, nullptr, nullptr);
    lck_rw_unlock_shared(&inode_lock);
    return e;
  });
  mapping m(vp);
  ASSERT_EQ(m.store(0, fill(2 * PG, 6)), 0);
  // A writer holds the lock exclusive on another thread while the pressure comes.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  // Sets held only once it has the lock exclusive, so the pressure below is certain to meet a
  // taken lock. Waiting on the condition variable gives up mu but not the inode lock.
  std::thread writer([&] {
    lck_rw_lock_exclusive(&inode_lock);
    {
      std::unique_lock<std::mutex> g(mu);
      held = true;
      cv.notify_all();
      kt::wait_cv(cv, g, [&] { return release; });
    }
    lck_rw_unlock_exclusive(&inode_lock);
  });
  {
    std::unique_lock<std::mutex> g(mu);
    kt::wait_cv(cv, g, [&] { return held; });
  }
  sk::pressure_result r = sk::pager_pressure(sk::pressure_push_dirty);
  EXPECT_EQ(r.refused, 2u);
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 2u);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  }
  writer.join();
  r = sk::pager_pressure(sk::pressure_push_dirty);
  EXPECT_EQ(r.pushed, 2u);
  EXPECT_EQ(v.disk(0, 0, 2 * PG), fill(2 * PG, 6));
  // The hook refers to the local lock, and the mapping and volume are torn down after this point,
  // so it must be removed before the lock is destroyed. The lock in turn goes before its group.
  v.fs->unhook(vnop_pageout_desc);
  lck_rw_destroy(&inode_lock, grp);
  lck_grp_free(grp);
}

TEST_F(Pager, BackgroundPagerBringsMemoryBackToTheBound) {
  sk::ubc_set_limit(1 << 20); // 256 frames
  sk::pager_set_background(true);
  volume v(512 * PG, 1);
  vnode_t vp = v.vp();
  mapping m(vp);
  std::vector<uint8_t> data = fill(512 * PG, 7);
  // Eight stores of 64 pages dirty 512 pages, twice the bound, so the pager must push and evict
  // for memory to fit again.
  for (size_t off = 0; off < data.size(); off += 64 * PG)
    ASSERT_EQ(m.store(static_cast<off_t>(off),
                      std::vector<uint8_t>(data.begin() + off, data.begin() + off + 64 * PG)),
              0);
  sk::pager_drain();
  // Pushes whatever is still dirty after the first drain. The counts depend on how far the
  // background pager got, so they are ignored; the second drain lets it finish before the
  // statistics are read.
  sk::pressure_result r = sk::pager_pressure(sk::pressure_push_dirty);
  (void)r;
  sk::pager_drain();
  sk::ubc_stats st = sk::ubc_get_stats();
  EXPECT_EQ(st.dirty, 0u);
  EXPECT_EQ(st.overcommitted, 0u) << "pages past the bound went back once clean";
  EXPECT_LE(st.resident, 256u);
  EXPECT_GT(v.fs->calls(vnop_pageout_desc), 0u);
  EXPECT_EQ(v.disk(0, 0, data.size()), data);
}

TEST_F(Pager, ReclaimWaitsForAPageoutInProgress) {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags and the order list are shared between threads and guarded by mu. in_pageout tells
  // the test that the push has started; go lets it continue.
  bool in_pageout = false, go = false;
  std::vector<std::string> order;
  volume v(16 * PG, 2);
  vnode_t vp = v.vp(1);
  v.fs->hook(vnop_pageout_desc, [&](vnop_pageout_args *ap) {
    {
      std::unique_lock<std::mutex> g(mu);
      // Only the first page-out stops here; a later one finds in_pageout set and passes straight
      // through.
      if (!in_pageout) {
        in_pageout = true;
        cv.notify_all();
        kt::wait_cv(cv, g, [&] { return go; });
      }
      order.push_back("pageout");
    }
    return cluster_pageout_ext(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset,
                               static_cast<int>(ap->a_size), ubc_getsize(ap->a_vp), ap->a_flags,
                               nullptr, nullptr);
  });
  v.fs->hook(vnop_reclaim_desc, [&](vnop_reclaim_args *ap) {
    {
      std::lock_guard<std::mutex> g(mu);
      order.push_back("reclaim");
    }
    return v.fs->dflt(ap);
  });
  ASSERT_EQ(write_at(vp, 0, fill(2 * PG, 8), IO_DEFWRITE), 0);
  // The pager holds no reference on the vnode while it pushes.
  std::thread pager([] { sk::pager_pressure(sk::pressure_push_dirty); });
  {
    std::unique_lock<std::mutex> g(mu);
    kt::wait_cv(cv, g, [&] { return in_pageout; });
  }
  EXPECT_EQ(sk::vnode_iocount(vp), 1) << "only the test's own";
  std::atomic<bool> reclaimed{false};
  std::thread reclaimer([&] {
    // The recycle only marks the vnode while the test's reference is held; the put drops that
    // reference and lets the reclaim start, which must then wait for the page-out.
    vnode_recycle(vp);
    vnode_put(vp);
    reclaimed = true;
  });
  // The reclaimer thread gives up this reference, so the volume must no longer keep the pointer.
  v.vps[1] = nullptr;
  // The yields give the reclaimer a chance to run too early. A reclaim before go is set would also
  // show up as the first entry in order, since the page-out adds its entry only after the wait.
  for (int i = 0; i < 100; i++) std::this_thread::yield();
  EXPECT_FALSE(reclaimed);
  {
    std::lock_guard<std::mutex> g(mu);
    go = true;
    cv.notify_all();
  }
  pager.join();
  reclaimer.join();
  // Stops the test here if nothing was recorded, because front and back are undefined on an empty
  // vector.
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "pageout");
  EXPECT_EQ(order.back(), "reclaim");
  EXPECT_EQ(v.disk(1, 0, 2 * PG), fill(2 * PG, 8));
  EXPECT_EQ(sk::ubc_get_stats().resident, 0u);
}

} // namespace

// The cache size and msync over tinyfs: shrinking drops the pages past the end and zeroes the
// tail of the last one without any I/O; msync pushes dirty pages through the file system's
// page-out in runs, synchronously when asked, drops pages when asked, and leaves the pages of a
// refused or failed page-out dirty; a vnode's reclaim offers its dirty pages once more and frees
// every page.
#include "ubc_testing.h"

#include <mutex>
#include <thread>

using namespace kt_ubc;

namespace {

// Both fixtures are empty and only split the test names. What the tests lean on is UbcTest's
// SetUp: with the background pager off, a dirty page stays dirty until the test itself pushes or
// drops it, so exact page and call counts can be checked.
class UbcSize : public UbcTest {};
class Msync : public UbcTest {};

struct pageout_call {
  off_t off;
  size_t size;
  int flags;
};

// Records every page-out of v's file system and passes it to the cluster layer.
struct pageout_log {
  // Guards calls only; refuse is read and changed outside the lock and is atomic for that reason.
  std::mutex m;
  std::vector<pageout_call> calls;
  std::atomic<int> refuse{0}; // page-outs still to refuse with ENXIO (as a busy inode would)

  kt::tinyfs *fs;
  // The hook captures this, so it must go before the log does. Declare a log after its volume: it
  // is then destroyed first, while fs is still mounted.
  ~pageout_log() { fs->unhook(vnop_pageout_desc); }
  explicit pageout_log(volume &v) : fs(v.fs) {
    // Stands in for the page-out hook that volume installs, which is why it ends in the same
    // cluster_pageout_ext call. A call is recorded before it may be refused, so take() counts
    // refusals too.
    v.fs->hook(vnop_pageout_desc, [this](vnop_pageout_args *ap) {
      {
        std::lock_guard<std::mutex> g(m);
        calls.push_back({ap->a_f_offset, ap->a_size, ap->a_flags});
      }
      if (refuse > 0) {
        refuse--;
        // Without UPL_NOCOMMIT the page-out must finish the page range itself, so a refusal has to
        // abort it or the pages would stay busy. With the flag that job is the caller's.
        if (!(ap->a_flags & UPL_NOCOMMIT))
          ubc_upl_abort_range(ap->a_pl, ap->a_pl_offset, static_cast<upl_size_t>(ap->a_size),
                              UPL_ABORT_FREE_ON_EMPTY);
        return ENXIO;
      }
      return cluster_pageout_ext(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset,
                                 static_cast<int>(ap->a_size), ubc_getsize(ap->a_vp),
                                 ap->a_flags, nullptr, nullptr);
    });
  }
  // Empties the log as it returns it, so each take() shows just the calls since the one before.
  std::vector<pageout_call> take() {
    std::lock_guard<std::mutex> g(m);
    std::vector<pageout_call> r;
    r.swap(calls);
    return r;
  }
};

// Makes pages [first, first + n) of vp dirty in the cache (left for later, not pushed).
void dirty_pages(vnode_t vp, int first, int n, uint8_t seed) {
  // The pattern starts at the first page written, so the disk at first * PG compares equal to
  // fill(n * PG, seed). A failed ASSERT here leaves only this helper, not the test.
  ASSERT_EQ(write_at(vp, first * PG, fill(n * PG, seed), IO_DEFWRITE), 0);
}

TEST_F(UbcSize, ShrinkDropsAndZeroesWithoutIO) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> got;
  // IO_RAOFF keeps read-ahead from caching more than pages 0 to 3, which the residency checks and
  // the read count at the end depend on.
  ASSERT_EQ(read_at(vp, 0, 4 * PG, &got, -1, IO_RAOFF), 0);
  dirty_pages(vp, 3, 1, 7);
  sk::dev_counters before = sk::dev_get_counters(v.dev());
  uint64_t strategies = v.fs->calls(vnop_strategy_desc);

  // ubc_setsize returns nonzero for success, the reverse of the errno calls around it. The new end
  // is 4196: page 1 keeps its first 100 bytes and has the other 3996 zeroed, while pages 2 and 3
  // go.
  ASSERT_NE(ubc_setsize(vp, PG + 100), 0);
  EXPECT_EQ(ubc_getsize(vp), PG + 100);
  EXPECT_TRUE(sk::ubc_page(vp, 0).valid);
  EXPECT_TRUE(sk::ubc_page(vp, PG).valid);
  EXPECT_FALSE(sk::ubc_page(vp, 2 * PG).resident);
  EXPECT_FALSE(sk::ubc_page(vp, 3 * PG).resident) << "a dirty page past the end goes too";
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 0u);
  sk::dev_counters after = sk::dev_get_counters(v.dev());
  EXPECT_EQ(after.reads, before.reads);
  EXPECT_EQ(after.writes, before.writes);
  EXPECT_EQ(v.fs->calls(vnop_strategy_desc), strategies);
  EXPECT_EQ(v.fs->calls(vnop_pageout_desc), 0u);

  // Grown again, the cached last page shows zeroes past the old end; the page after it comes
  // from the disk again.
  ASSERT_NE(ubc_setsize(vp, 3 * PG), 0);
  ASSERT_EQ(read_at(vp, 0, 3 * PG, &got, -1, IO_RAOFF), 0);
  std::vector<uint8_t> want = v.original(0, 0, 3 * PG);
  std::fill(want.begin() + PG + 100, want.begin() + 2 * PG, 0);
  EXPECT_EQ(got, want);
  // Pages 0 and 1 come from the cache, so page 2 alone costs a device read.
  EXPECT_EQ(sk::dev_get_counters(v.dev()).reads, before.reads + 1);
}

TEST_F(UbcSize, SizesAtTheEdges) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  EXPECT_EQ(ubc_getsize(vp), 16 * PG) << "starts as the vnode's creation size";
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(vp, 0, 2 * PG, &got, -1, IO_RAOFF), 0);
  ASSERT_NE(ubc_setsize(vp, 2 * PG), 0);
  EXPECT_EQ(sk::ubc_resident_pages(vp), 2u) << "a page-aligned end keeps whole pages";
  ASSERT_NE(ubc_setsize(vp, 0), 0);
  EXPECT_EQ(sk::ubc_resident_pages(vp), 0u);
  ASSERT_NE(ubc_setsize(vp, 1ll << 40), 0);
  EXPECT_EQ(ubc_getsize(vp), 1ll << 40);
  // A refused size returns 0 and leaves the old size in place.
  EXPECT_EQ(ubc_setsize(vp, -1), 0);
  EXPECT_EQ(ubc_getsize(vp), 1ll << 40);
  vnode_t dev = v.fs->devvp();
  EXPECT_EQ(ubc_setsize(dev, PG), 0) << "a device vnode has no page cache";
  EXPECT_EQ(ubc_getsize(dev), 0);
  EXPECT_EQ(ubc_msync(dev, 0, PG, nullptr, UBC_PUSHDIRTY), EINVAL);
}

TEST_F(UbcSize, ShrinkSleepsWhileAPagePastTheEndIsBusy) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  upl_t upl;
  // The page list holds page 4 busy until it is committed, so a shrink to two pages can't take
  // that page away yet.
  ASSERT_EQ(ubc_create_upl(vp, 4 * PG, PG, &upl, nullptr, UPL_SET_LITE), KERN_SUCCESS);
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_NE(ubc_setsize(vp, 2 * PG), 0);
    done = true;
  });
  // Waiting for the sleeper to be counted makes the check of done meaningful; without it the
  // thread might simply not have started.
  kt_dev::wait_for([] { return sk::ubc_get_stats().sleepers == 1; });
  EXPECT_FALSE(done);
  // Handing the page back dirty means the woken shrink has a changed page to discard, not just a
  // clean one.
  ASSERT_EQ(ubc_upl_commit_range(upl, 0, PG, UPL_COMMIT_SET_DIRTY | UPL_COMMIT_FREE_ON_EMPTY),
            KERN_SUCCESS);
  t.join();
  EXPECT_FALSE(sk::ubc_page(vp, 4 * PG).resident);
}

TEST_F(Msync, PushesDirtyRunsThroughPageout) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  pageout_log log(v);
  dirty_pages(vp, 0, 3, 1);
  // Pages 3 and 4 are not dirty, so the gap splits the push into two runs: 0 to 2, and 5.
  dirty_pages(vp, 5, 1, 2);
  EXPECT_EQ(v.disk(0, 0, 3 * PG), v.original(0, 0, 3 * PG)) << "nothing written yet";
  off_t resid = -1;
  ASSERT_EQ(ubc_msync(vp, 0, ubc_getsize(vp), &resid, UBC_PUSHDIRTY), 0);
  // After a full success resid holds the end of the range, not a count of bytes left.
  EXPECT_EQ(resid, ubc_getsize(vp));
  auto calls = log.take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].off, 0);
  EXPECT_EQ(calls[0].size, 3 * PG);
  EXPECT_EQ(calls[0].flags, 0);
  EXPECT_EQ(calls[1].off, 5 * PG);
  EXPECT_EQ(calls[1].size, PG);
  EXPECT_EQ(v.disk(0, 0, 3 * PG), fill(3 * PG, 1));
  EXPECT_EQ(v.disk(0, 5 * PG, PG), fill(PG, 2));
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 0u);
  EXPECT_EQ(sk::ubc_resident_pages(vp), 4u) << "pushed pages stay cached, clean";
  EXPECT_EQ(sk::ubc_get_stats().upls, 0u);
}

TEST_F(Msync, SyncPageoutsReachStableStorage) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  pageout_log log(v);
  dirty_pages(vp, 2, 2, 3);
  uint64_t syncs = sk::dev_get_counters(v.dev()).syncs;
  ASSERT_EQ(ubc_msync(vp, 0, 16 * PG, nullptr, UBC_PUSHDIRTY | UBC_SYNC), 0);
  auto calls = log.take();
  ASSERT_EQ(calls.size(), 1u);
  // UBC_SYNC reaches the file system as UPL_IOSYNC; the plain push in the test before passes 0.
  EXPECT_EQ(calls[0].flags, UPL_IOSYNC);
  EXPECT_GT(sk::dev_get_counters(v.dev()).syncs, syncs);
}

TEST_F(Msync, InvalidateDropsPagesAndWithoutAPushTheirChanges) {
  struct inval_case {
    const char *name;
    int flags;
    bool on_disk; // the dirty data reached the disk
  } cases[] = {
      {"invalidate only", UBC_INVALIDATE, false},
      {"push and invalidate", UBC_PUSHDIRTY | UBC_INVALIDATE, true},
      {"push all and invalidate", UBC_PUSHALL | UBC_INVALIDATE, true},
  };
  for (const inval_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh volume for each case puts the original pattern back on the disk, which the on_disk
    // check compares against.
    volume v(16 * PG, 1);
    vnode_t vp = v.vp();
    std::vector<uint8_t> got;
    // Pages 0 and 1 are cached clean and 2 and 3 dirty, so the invalidate has both kinds to drop.
    ASSERT_EQ(read_at(vp, 0, 2 * PG, &got, -1, IO_RAOFF), 0);
    dirty_pages(vp, 2, 2, 9);
    ASSERT_EQ(ubc_msync(vp, 0, 16 * PG, nullptr, c.flags), 0);
    EXPECT_EQ(sk::ubc_resident_pages(vp), 0u);
    EXPECT_EQ(v.disk(0, 2 * PG, 2 * PG), c.on_disk ? fill(2 * PG, 9) : v.original(0, 2 * PG, 2 * PG));
    // Reading back shows which copy survived: after a bare invalidate the old disk bytes return,
    // not the ones written to the cache.
    ASSERT_EQ(read_at(vp, 2 * PG, 2 * PG, &got), 0);
    EXPECT_EQ(got, v.disk(0, 2 * PG, 2 * PG));
  }
}

TEST_F(Msync, RefusedOrFailedPageoutsLeavePagesDirty) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  pageout_log log(v);
  dirty_pages(vp, 0, 1, 4);
  dirty_pages(vp, 4, 2, 5);
  // The first run is refused (busy inode), the second fails on the device.
  log.refuse = 1;
  // Only page 4 is made to fail, yet its run covers pages 4 and 5 and both stay dirty, giving 1 +
  // 2 = 3 below.
  sk::dev_fail_range(v.dev(), sk::dev_op_write, v.at(0, 4 * PG), PG);
  off_t resid = -1;
  // The first error is the one returned. The walk still goes on to the second run, hence two
  // logged calls and two page-out errors.
  EXPECT_EQ(ubc_msync(vp, 0, 16 * PG, &resid, UBC_PUSHDIRTY | UBC_INVALIDATE), ENXIO);
  EXPECT_EQ(resid, 0) << "where the first failure was";
  EXPECT_EQ(log.take().size(), 2u);
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 3u) << "nothing lost";
  EXPECT_EQ(sk::ubc_resident_pages(vp), 3u) << "invalidate keeps what it could not push";
  EXPECT_EQ(sk::ubc_get_stats().pageout_errors, 2u);
  sk::dev_fail_off(v.dev());
  // Offered again, they go.
  ASSERT_EQ(ubc_msync(vp, 0, 16 * PG, &resid, UBC_PUSHDIRTY), 0);
  EXPECT_EQ(v.disk(0, 0, PG), fill(PG, 4));
  EXPECT_EQ(v.disk(0, 4 * PG, 2 * PG), fill(2 * PG, 5));
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 0u);
}

TEST_F(Msync, BadRanges) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  off_t resid = 123;
  EXPECT_EQ(ubc_msync(vp, -1, PG, &resid, UBC_PUSHDIRTY), EINVAL);
  // The second and third arguments are the begin and end of the range, not an offset and a length,
  // so this end lies before its begin.
  EXPECT_EQ(ubc_msync(vp, 2 * PG, PG, &resid, UBC_PUSHDIRTY), EINVAL);
  EXPECT_EQ(ubc_msync(nullptr, 0, PG, &resid, UBC_PUSHDIRTY), EINVAL);
  EXPECT_EQ(ubc_msync(vp, PG, PG, &resid, UBC_PUSHDIRTY), 0) << "an empty range";
  EXPECT_EQ(resid, PG);
}

TEST_F(UbcSize, ReclaimPushesDirtyPagesAndFreesThePages) {
  volume v(16 * PG, 2);
  pageout_log log(v);
  vnode_t vp = v.vp(1);
  dirty_pages(vp, 1, 2, 6);
  uint64_t resident = sk::ubc_get_stats().resident;
  ASSERT_EQ(resident, 2u);
  // The test still holds its reference here, so the reclaim waits for the vnode_put that drops it.
  vnode_recycle(vp);
  vnode_put(vp);
  // Clearing the slot keeps ~volume from putting the same vnode a second time.
  v.vps[1] = nullptr;
  EXPECT_EQ(log.take().size(), 1u);
  EXPECT_EQ(v.disk(1, PG, 2 * PG), fill(2 * PG, 6));
  EXPECT_EQ(sk::ubc_get_stats().resident, 0u);
  EXPECT_EQ(sk::ubc_get_stats().dropped_dirty, 0u);
}

TEST_F(UbcSize, ReclaimDropsWhatNoPageoutTakesAndSaysSo) {
  volume v(16 * PG, 2);
  pageout_log log(v);
  // Far more refusals than the reclaim makes attempts, so no retry gets through.
  log.refuse = 1000;
  vnode_t vp = v.vp(1);
  dirty_pages(vp, 0, 1, 6);
  vnode_recycle(vp);
  vnode_put(vp);
  v.vps[1] = nullptr;
  EXPECT_GE(log.take().size(), 2u) << "a refusal is retried";
  EXPECT_EQ(sk::ubc_get_stats().resident, 0u);
  EXPECT_EQ(sk::ubc_get_stats().dropped_dirty, 1u);
  // Error 6 is ENXIO, the value the log's hook returns for a refusal.
  EXPECT_TRUE(sk::log_contains("reclaimed with 1 dirty pages that no page-out took (error 6)"));
}

} // namespace

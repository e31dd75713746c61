// The buffer cache on block device vnodes (I/O straight to the device): reads from the image and
// from the cache, failed reads that still hand back a buffer, delayed writes that reach the
// image only when flushed, failed writes that lose nothing, invalidation that waits out a busy
// buffer, injected buffer shortages, sizes that change, memory pressure, block size changes and
// the reclaim hook, buf_sync_all (failed writes kept, busy buffers waited for), and exclusive
// ownership under concurrency.
#include "dev_testing.h"

#include "sk/vfs.h"

#include <future>
#include <thread>

using namespace kt_dev;

namespace {

// A scratch device and its device vnode; the vnode's buffers are dropped at the end.
struct devvp {
  scratch s;
  vnode_t vp = nullptr;
  explicit devvp(uint64_t size, uint32_t sector = 512, uint32_t flags = sk::dev_nosync)
      : s(size, sector, flags) {
    EXPECT_EQ(sk::devvp_get(s.name.c_str(), &vp), 0);
  }
  ~devvp() {
    if (!vp) return;
    sk::buf_vnode_reclaim(vp);
    vnode_recycle(vp);
    vnode_put(vp);
  }
  devvp(const devvp &) = delete;
  devvp &operator=(const devvp &) = delete;
  sk::dev_counters counters() const { return sk::dev_get_counters(s.dev); }
};

std::vector<uint8_t> data_of(buf_t bp) {
  caddr_t p = nullptr;
  EXPECT_EQ(buf_map(bp, &p), 0);
  std::vector<uint8_t> v(reinterpret_cast<uint8_t *>(p), reinterpret_cast<uint8_t *>(p) + buf_count(bp));
  EXPECT_EQ(buf_unmap(bp), 0);
  return v;
}

void fill(buf_t bp, uint8_t byte) {
  memset(reinterpret_cast<void *>(buf_dataptr(bp)), byte, buf_count(bp));
}

class BufDevice : public DevTest {};

TEST_F(BufDevice, ReadsComeFromTheImageThenFromTheCache) {
  devvp d(64 * 1024);
  buf_t bp = nullptr;
  ASSERT_EQ(buf_meta_bread(d.vp, 3, 1024, nullptr, &bp), 0);
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(data_of(bp), pattern(3 * 512, 1024));
  EXPECT_EQ(buf_fromcache(bp), 0);
  EXPECT_EQ(buf_vnode(bp), d.vp);
  EXPECT_EQ(buf_lblkno(bp), 3);
  EXPECT_EQ(buf_size(bp), 1024u);
  EXPECT_EQ(buf_device(bp), d.s.dev);
  EXPECT_TRUE(buf_flags(bp) & B_META);
  buf_brelse(bp);

  ASSERT_EQ(buf_bread(d.vp, 3, 1024, nullptr, &bp), 0);
  EXPECT_EQ(buf_fromcache(bp), 1);
  EXPECT_EQ(data_of(bp), pattern(3 * 512, 1024));
  buf_brelse(bp);
  EXPECT_EQ(d.counters().reads, 1u);
  EXPECT_EQ(d.counters().bytes_read, 1024u);
  EXPECT_EQ(sk::buf_count_vnode(d.vp), 1u);

  // B_NOCACHE: the buffer goes at release and the next read is from the device.
  ASSERT_EQ(buf_meta_bread(d.vp, 3, 1024, nullptr, &bp), 0);
  buf_setflags(bp, B_NOCACHE);
  buf_brelse(bp);
  EXPECT_FALSE(sk::buf_is_cached(d.vp, 3));
  ASSERT_EQ(buf_meta_bread(d.vp, 3, 1024, nullptr, &bp), 0);
  EXPECT_EQ(buf_fromcache(bp), 0);
  buf_brelse(bp);
  EXPECT_EQ(d.counters().reads, 2u);
}

TEST_F(BufDevice, AFailedReadHandsBackABufferAndIsTriedAgain) {
  devvp d(64 * 1024);
  sk::dev_fail_range(d.s.dev, sk::dev_op_read, 8 * 512, 512);
  buf_t bp = nullptr;
  EXPECT_EQ(buf_meta_bread(d.vp, 8, 512, nullptr, &bp), EIO);
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(buf_error(bp), EIO);
  buf_brelse(bp);
  EXPECT_FALSE(sk::buf_is_cached(d.vp, 8));
  EXPECT_EQ(sk::buf_count_vnode(d.vp), 0u);

  // Its neighbours read fine, and so does the block once the device heals.
  ASSERT_EQ(buf_meta_bread(d.vp, 7, 512, nullptr, &bp), 0);
  buf_brelse(bp);
  sk::dev_fail_off(d.s.dev);
  ASSERT_EQ(buf_meta_bread(d.vp, 8, 512, nullptr, &bp), 0);
  EXPECT_EQ(data_of(bp), pattern(8 * 512, 512));
  buf_brelse(bp);
  EXPECT_EQ(d.counters().failures, 1u);
  EXPECT_EQ(d.counters().reads, 2u);
}

TEST_F(BufDevice, DelayedWritesReachTheImageOnlyWhenFlushed) {
  devvp d(64 * 1024, 512, 0); // real syncs, counted
  for (daddr64_t blk : {2, 5, 6}) {
    buf_t bp = buf_getblk(d.vp, blk, 512, 0, 0, BLK_META);
    ASSERT_NE(bp, nullptr);
    fill(bp, static_cast<uint8_t>(0xD0 + blk));
    EXPECT_EQ(buf_bdwrite(bp), 0);
  }
  bool delayed = false;
  EXPECT_TRUE(sk::buf_is_cached(d.vp, 5, &delayed));
  EXPECT_TRUE(delayed);
  EXPECT_EQ(sk::buf_get_stats().delayed, 3u);
  EXPECT_EQ(d.counters().writes, 0u);
  EXPECT_EQ(d.s.bytes(0, 8 * 512), pattern(0, 8 * 512));

  // A delayed buffer read again comes from the cache, with the new data, still delayed.
  buf_t bp = nullptr;
  ASSERT_EQ(buf_meta_bread(d.vp, 5, 512, nullptr, &bp), 0);
  EXPECT_TRUE(buf_flags(bp) & B_DELWRI);
  EXPECT_EQ(data_of(bp), std::vector<uint8_t>(512, 0xD5));
  buf_brelse(bp);

  buf_flushdirtyblks(d.vp, 1, 0, "test");
  sk::dev_counters c = d.counters();
  EXPECT_EQ(c.writes, 3u);
  EXPECT_EQ(c.bytes_written, 3u * 512);
  EXPECT_EQ(c.syncs, 1u); // one flush of the device for the three writes
  std::vector<uint8_t> want = pattern(0, 8 * 512);
  for (int blk : {2, 5, 6}) std::fill(want.begin() + blk * 512, want.begin() + blk * 512 + 512, 0xD0 + blk);
  EXPECT_EQ(d.s.bytes(0, 8 * 512), want);
  EXPECT_TRUE(sk::buf_is_cached(d.vp, 5, &delayed));
  EXPECT_FALSE(delayed);
  EXPECT_EQ(sk::buf_get_stats().delayed, 0u);

  // Nothing left to write: a second flush does no I/O.
  buf_flushdirtyblks(d.vp, 1, 0, "test");
  EXPECT_EQ(d.counters().writes, 3u);
  EXPECT_EQ(d.counters().syncs, 1u);
}

TEST_F(BufDevice, WritesNowAndInTheBackground) {
  devvp d(64 * 1024, 512, 0);
  buf_t bp = buf_getblk(d.vp, 1, 1024, 0, 0, BLK_WRITE);
  fill(bp, 0x11);
  EXPECT_EQ(buf_bwrite(bp), 0);
  EXPECT_EQ(d.s.bytes(512, 1024), std::vector<uint8_t>(1024, 0x11));
  EXPECT_EQ(d.counters().syncs, 1u); // a synchronous write is on stable storage

  bp = buf_getblk(d.vp, 9, 512, 0, 0, BLK_WRITE);
  fill(bp, 0x22);
  EXPECT_EQ(buf_bawrite(bp), 0);
  EXPECT_EQ(d.s.bytes(9 * 512, 512), std::vector<uint8_t>(512, 0x22));
  EXPECT_EQ(d.counters().syncs, 1u);
  EXPECT_EQ(d.counters().writes, 2u);
  // Both stay cached and clean, and are free again.
  bool delayed = true;
  EXPECT_TRUE(sk::buf_is_cached(d.vp, 9, &delayed));
  EXPECT_FALSE(delayed);
  bp = buf_getblk(d.vp, 9, 512, 0, 0, BLK_READ);
  EXPECT_EQ(buf_fromcache(bp), 1);
  EXPECT_EQ(data_of(bp), std::vector<uint8_t>(512, 0x22));
  buf_brelse(bp);

  // vn_bwrite, the default bwrite operation, is buf_bwrite.
  bp = buf_getblk(d.vp, 12, 512, 0, 0, BLK_WRITE);
  fill(bp, 0x33);
  struct vnop_bwrite_args a = {&vnop_bwrite_desc, bp};
  EXPECT_EQ(vn_bwrite(&a), 0);
  EXPECT_EQ(d.s.bytes(12 * 512, 512), std::vector<uint8_t>(512, 0x33));
}

// Injected write errors come back as EIO; the data stays in the cache as a delayed write and
// reaches the image once the device works again.
TEST_F(BufDevice, AFailedWriteLosesNothing) {
  devvp d(64 * 1024);
  sk::dev_fail_after(d.s.dev, sk::dev_op_write, 0, 0);
  buf_t bp = buf_getblk(d.vp, 4, 512, 0, 0, BLK_META);
  fill(bp, 0x44);
  EXPECT_EQ(buf_bwrite(bp), EIO);
  bool delayed = false;
  EXPECT_TRUE(sk::buf_is_cached(d.vp, 4, &delayed));
  EXPECT_TRUE(delayed);

  bp = buf_getblk(d.vp, 5, 512, 0, 0, BLK_META);
  fill(bp, 0x55);
  EXPECT_EQ(buf_bawrite(bp), 0); // issued; its failure keeps it delayed
  EXPECT_TRUE(sk::buf_is_cached(d.vp, 5, &delayed));
  EXPECT_TRUE(delayed);

  buf_flushdirtyblks(d.vp, 1, 0, "test");
  EXPECT_EQ(sk::buf_get_stats().delayed, 2u);
  EXPECT_EQ(buf_invalidateblks(d.vp, BUF_WRITE_DATA, 0, 0), EIO);
  EXPECT_EQ(sk::buf_count_vnode(d.vp), 2u); // kept with their data
  EXPECT_EQ(d.s.bytes(4 * 512, 1024), pattern(4 * 512, 1024));

  sk::dev_fail_off(d.s.dev);
  ASSERT_EQ(buf_meta_bread(d.vp, 4, 512, nullptr, &bp), 0);
  EXPECT_EQ(data_of(bp), std::vector<uint8_t>(512, 0x44));
  buf_brelse(bp);
  EXPECT_EQ(buf_invalidateblks(d.vp, BUF_WRITE_DATA, 0, 0), 0);
  EXPECT_EQ(sk::buf_count_vnode(d.vp), 0u);
  std::vector<uint8_t> want(512, 0x44);
  want.insert(want.end(), 512, 0x55);
  EXPECT_EQ(d.s.bytes(4 * 512, 1024), want);
}

TEST_F(BufDevice, InvalidateDropsDelayedDataWhenAskedTo) {
  devvp d(64 * 1024);
  for (daddr64_t blk = 0; blk < 4; ++blk) {
    buf_t bp = nullptr;
    ASSERT_EQ(buf_meta_bread(d.vp, blk, 512, nullptr, &bp), 0);
    fill(bp, 0x99);
    if (blk == 1) buf_bdwrite(bp);
    else buf_brelse(bp);
  }
  buf_t bp = buf_getblk(d.vp, 9, 512, 0, 0, 0); // not metadata
  fill(bp, 0x98);
  buf_bdwrite(bp);
  EXPECT_EQ(buf_invalidateblks(d.vp, BUF_SKIP_META, 0, 0), 0);
  EXPECT_EQ(sk::buf_count_vnode(d.vp), 4u);
  EXPECT_FALSE(sk::buf_is_cached(d.vp, 9));
  EXPECT_EQ(buf_invalblkno(d.vp, 1, 0), 0);
  EXPECT_FALSE(sk::buf_is_cached(d.vp, 1));
  EXPECT_EQ(buf_invalblkno(d.vp, 1, 0), 0); // not cached: nothing to do
  EXPECT_EQ(buf_invalidateblks(d.vp, 0, 0, 0), 0);
  EXPECT_EQ(sk::buf_count_vnode(d.vp), 0u);
  EXPECT_EQ(d.counters().writes, 0u);
  EXPECT_EQ(d.s.bytes(0, 16 * 512), pattern(0, 16 * 512));
}

TEST_F(BufDevice, InvalblknoWaitsOutABusyBuffer) {
  devvp d(64 * 1024);
  buf_t bp = nullptr;
  ASSERT_EQ(buf_meta_bread(d.vp, 6, 512, nullptr, &bp), 0);
  fill(bp, 0x66);
  std::atomic<bool> done{false};
  std::atomic<errno_t> nowait{-1}, waited{-1};
  std::thread t([&] {
    nowait = buf_invalblkno(d.vp, 6, 0);
    waited = buf_invalblkno(d.vp, 6, BUF_WAIT);
    done = true;
  });
  wait_for([&] { return nowait.load() != -1; });
  EXPECT_EQ(nowait.load(), EBUSY);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load()); // still waiting for the owner
  buf_bdwrite(bp);
  t.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_FALSE(sk::buf_is_cached(d.vp, 6));
  EXPECT_EQ(sk::buf_get_stats().delayed, 0u);
  EXPECT_EQ(d.s.bytes(6 * 512, 512), pattern(6 * 512, 512));
}

TEST_F(BufDevice, AskingForABufferTheThreadHoldsPanics) {
  devvp d(64 * 1024);
  buf_t bp = buf_getblk(d.vp, 2, 512, 0, 0, BLK_META);
  EXPECT_THROW(buf_getblk(d.vp, 2, 512, 0, 0, BLK_META), sk::kernel_panic);
  EXPECT_THROW(buf_invalblkno(d.vp, 2, BUF_WAIT), sk::kernel_panic);
  buf_brelse(bp);
  EXPECT_THROW(buf_brelse(bp), sk::kernel_panic); // no longer ours
}

TEST_F(BufDevice, AnotherThreadWaitsForTheOwner) {
  devvp d(64 * 1024);
  buf_t bp = buf_getblk(d.vp, 2, 512, 0, 0, BLK_META);
  fill(bp, 0x12);
  std::atomic<int> got{0};
  std::thread t([&] {
    // A timed wait gives up (no buffer), an unbounded one gets it after the release.
    EXPECT_EQ(buf_getblk(d.vp, 2, 512, 0, 2, BLK_META), nullptr);
    got = 1;
    buf_t b2 = nullptr;
    EXPECT_EQ(buf_meta_bread(d.vp, 2, 512, nullptr, &b2), 0);
    EXPECT_EQ(data_of(b2), std::vector<uint8_t>(512, 0x12));
    buf_brelse(b2);
    got = 2;
  });
  wait_for([&] { return got.load() == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(got.load(), 1);
  buf_bdwrite(bp);
  t.join();
  EXPECT_EQ(got.load(), 2);
}

TEST_F(BufDevice, InjectedShortageGivesNoBuffer) {
  devvp d(64 * 1024);
  sk::buf_fail_nth(2);
  buf_t bp = buf_getblk(d.vp, 0, 512, 0, 0, BLK_META);
  ASSERT_NE(bp, nullptr);
  buf_brelse(bp);
  bp = reinterpret_cast<buf_t>(1);
  EXPECT_EQ(buf_meta_bread(d.vp, 1, 512, nullptr, &bp), ENOMEM);
  EXPECT_EQ(bp, nullptr);
  EXPECT_EQ(sk::buf_failures_injected(), 1u);
  ASSERT_EQ(buf_meta_bread(d.vp, 1, 512, nullptr, &bp), 0); // once only
  buf_brelse(bp);

  sk::buf_fail_one_in(1, 3);
  EXPECT_EQ(buf_getblk(d.vp, 3, 512, 0, 0, 0), nullptr);
  EXPECT_EQ(buf_bread(d.vp, 3, 512, nullptr, &bp), ENOMEM);
  sk::buf_fail_off();
  EXPECT_NE(bp = buf_getblk(d.vp, 3, 512, 0, 0, 0), nullptr);
  buf_brelse(bp);
  EXPECT_EQ(d.counters().reads, 1u);
}

TEST_F(BufDevice, OnlyValidAsksTheCacheAlone) {
  devvp d(64 * 1024);
  EXPECT_EQ(buf_getblk(d.vp, 4, 512, 0, 0, BLK_META | BLK_ONLYVALID), nullptr);
  buf_t bp = buf_getblk(d.vp, 4, 512, 0, 0, BLK_META);
  buf_brelse(bp); // never read nor written: not valid, not kept
  EXPECT_EQ(buf_getblk(d.vp, 4, 512, 0, 0, BLK_META | BLK_ONLYVALID), nullptr);
  ASSERT_EQ(buf_meta_bread(d.vp, 4, 512, nullptr, &bp), 0);
  buf_brelse(bp);
  bp = buf_getblk(d.vp, 4, 512, 0, 0, BLK_META | BLK_ONLYVALID);
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(buf_fromcache(bp), 1);
  buf_brelse(bp);
  // Another size with BLK_ONLYVALID: the cached buffer as it is.
  bp = buf_getblk(d.vp, 4, 1024, 0, 0, BLK_META | BLK_ONLYVALID);
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(buf_size(bp), 512u);
  buf_brelse(bp);
  EXPECT_EQ(d.counters().reads, 1u);
}

TEST_F(BufDevice, AnotherSizeWritesTheDelayedBufferFirst) {
  devvp d(64 * 1024);
  buf_t bp = buf_getblk(d.vp, 2, 512, 0, 0, BLK_META);
  fill(bp, 0xAB);
  buf_bdwrite(bp);
  ASSERT_EQ(buf_meta_bread(d.vp, 2, 2048, nullptr, &bp), 0);
  EXPECT_EQ(buf_size(bp), 2048u);
  std::vector<uint8_t> want(512, 0xAB);
  std::vector<uint8_t> rest = pattern(3 * 512, 1536);
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(data_of(bp), want);
  buf_brelse(bp);
  EXPECT_EQ(d.counters().writes, 1u);
  EXPECT_EQ(sk::buf_count_vnode(d.vp), 1u);
}

// Memory pressure: clean buffers are reclaimed oldest first; delayed ones are written by the
// cache's own thread, never lost, and the caller never waits for them.
TEST_F(BufDevice, PressureReclaimsCleanBuffersAndWritesDelayedOnes) {
  sk::buf_set_limit(1 << 20);
  devvp d(4 << 20);
  sk::buf_stats before = sk::buf_get_stats();
  for (daddr64_t blk = 0; blk < 1024; ++blk) { // 2 MiB of clean 2 KiB buffers
    buf_t bp = nullptr;
    ASSERT_EQ(buf_meta_bread(d.vp, blk * 4, 2048, nullptr, &bp), 0);
    buf_brelse(bp);
  }
  sk::buf_stats st = sk::buf_get_stats();
  EXPECT_GE(st.reclaimed - before.reclaimed, 512u);
  EXPECT_LE(st.bytes, size_t(1) << 20);
  EXPECT_EQ(st.overcommitted, before.overcommitted);
  EXPECT_FALSE(sk::buf_is_cached(d.vp, 0));    // the oldest went first
  EXPECT_TRUE(sk::buf_is_cached(d.vp, 1023 * 4)); // the newest stayed

  for (daddr64_t blk = 0; blk < 1024; ++blk) { // 2 MiB of delayed writes
    buf_t bp = buf_getblk(d.vp, blk * 4, 2048, 0, 0, BLK_META);
    ASSERT_NE(bp, nullptr);
    fill(bp, static_cast<uint8_t>(blk));
    buf_bdwrite(bp);
  }
  sk::buf_drain();
  st = sk::buf_get_stats();
  EXPECT_GT(st.overcommitted, before.overcommitted);
  EXPECT_GT(st.pressure_writes, before.pressure_writes);
  buf_flushdirtyblks(d.vp, 1, 0, "test");
  for (daddr64_t blk = 0; blk < 1024; blk += 97) {
    SCOPED_TRACE(blk);
    EXPECT_EQ(d.s.bytes(blk * 2048, 2048), std::vector<uint8_t>(2048, static_cast<uint8_t>(blk)));
  }
  EXPECT_EQ(d.counters().writes, 1024u); // each exactly once
  sk::buf_vnode_reclaim(d.vp);
  sk::buf_set_limit(32 << 20);
}

TEST_F(BufDevice, ABlockSizeChangePushesAndDropsDeviceBuffers) {
  devvp d(64 * 1024);
  buf_t bp = buf_getblk(d.vp, 3, 512, 0, 0, BLK_META);
  fill(bp, 0x3C);
  buf_bdwrite(bp);
  ASSERT_EQ(buf_meta_bread(d.vp, 1, 512, nullptr, &bp), 0);
  buf_brelse(bp);
  uint32_t bs = 4096;
  ASSERT_EQ(VNOP_IOCTL(d.vp, DKIOCSETBLOCKSIZE, reinterpret_cast<caddr_t>(&bs), FWRITE,
                       vfs_context_kernel()),
            0);
  EXPECT_EQ(sk::buf_count_vnode(d.vp), 0u);
  EXPECT_EQ(d.s.bytes(3 * 512, 512), std::vector<uint8_t>(512, 0x3C)); // at its old place
  // Block 1 is now the second 4 KiB of the device.
  ASSERT_EQ(buf_meta_bread(d.vp, 1, 4096, nullptr, &bp), 0);
  EXPECT_EQ(data_of(bp), pattern(4096, 4096));
  buf_brelse(bp);
  uint64_t count = 0;
  ASSERT_EQ(VNOP_IOCTL(d.vp, DKIOCGETBLOCKCOUNT, reinterpret_cast<caddr_t>(&count), 0,
                       vfs_context_kernel()),
            0);
  EXPECT_EQ(count, 16u);
}

TEST_F(BufDevice, ReclaimHookWritesEverythingAndForgetsTheVnode) {
  devvp d(64 * 1024);
  for (daddr64_t blk = 0; blk < 8; ++blk) {
    buf_t bp = buf_getblk(d.vp, blk, 512, 0, 0, BLK_META);
    fill(bp, 0x70);
    if (blk % 2) buf_bdwrite(bp);
    else buf_bwrite(bp);
  }
  sk::buf_vnode_reclaim(d.vp);
  EXPECT_EQ(sk::buf_count_vnode(d.vp), 0u);
  EXPECT_EQ(d.s.bytes(0, 8 * 512), std::vector<uint8_t>(8 * 512, 0x70));
  EXPECT_EQ(d.counters().writes, 8u);
}

TEST_F(BufDevice, SyncAllWritesEveryVnodesDelayedBuffers) {
  devvp a(64 * 1024, 512, 0), b(64 * 1024, 512, 0);
  for (devvp *d : {&a, &b}) {
    buf_t bp = buf_getblk(d->vp, 7, 512, 0, 0, BLK_META);
    fill(bp, 0x5E);
    buf_bdwrite(bp);
  }
  EXPECT_EQ(sk::buf_sync_all(1), 0);
  for (devvp *d : {&a, &b}) {
    EXPECT_EQ(d->s.bytes(7 * 512, 512), std::vector<uint8_t>(512, 0x5E));
    EXPECT_EQ(d->counters().syncs, 1u);
  }
  EXPECT_EQ(sk::buf_get_stats().delayed, 0u);
}

// A device write that fails: buf_sync_all with wait says so (EIO) and the buffer stays a
// delayed write with its data, written by the next sync once the device works.
TEST_F(BufDevice, SyncAllReportsAFailedWriteAndKeepsTheBufferDelayed) {
  devvp d(64 * 1024);
  buf_t bp = buf_getblk(d.vp, 7, 512, 0, 0, BLK_META);
  fill(bp, 0x3C);
  buf_bdwrite(bp);
  sk::dev_fail_after(d.s.dev, sk::dev_op_write, 0, 0);
  EXPECT_EQ(sk::buf_sync_all(1), EIO);
  bool delayed = false;
  EXPECT_TRUE(sk::buf_is_cached(d.vp, 7, &delayed));
  EXPECT_TRUE(delayed);
  EXPECT_EQ(sk::buf_get_stats().delayed, 1u);
  EXPECT_EQ(d.s.bytes(7 * 512, 512), pattern(7 * 512, 512));
  sk::dev_fail_off(d.s.dev);
  EXPECT_EQ(sk::buf_sync_all(1), 0);
  EXPECT_EQ(d.s.bytes(7 * 512, 512), std::vector<uint8_t>(512, 0x3C));
  EXPECT_EQ(sk::buf_get_stats().delayed, 0u);
}

// A delayed buffer that another thread holds busy: buf_sync_all with wait waits for its release
// and then writes what the holder left in it.
TEST_F(BufDevice, SyncAllWaitsForABufferAnotherThreadHolds) {
  devvp d(64 * 1024);
  buf_t bp = buf_getblk(d.vp, 9, 512, 0, 0, BLK_META);
  fill(bp, 0x10);
  buf_bdwrite(bp);
  std::atomic<bool> held{false}, release{false};
  std::future<void> holder = std::async(std::launch::async, [&] {
    buf_t b = buf_getblk(d.vp, 9, 512, 0, 0, BLK_META); // still delayed, now busy here
    held = true;
    wait_for([&] { return release.load(); });
    fill(b, 0x11);
    buf_bdwrite(b);
  });
  wait_for([&] { return held.load(); });
  std::atomic<bool> synced{false};
  std::future<errno_t> sync = std::async(std::launch::async, [&] {
    errno_t e = sk::buf_sync_all(1);
    synced = true;
    return e;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(synced.load()) << "returned while the buffer was still busy and delayed";
  release = true;
  kt::get_within(holder);
  EXPECT_EQ(kt::get_within(sync), 0);
  EXPECT_EQ(d.s.bytes(9 * 512, 512), std::vector<uint8_t>(512, 0x11));
  bool delayed = true;
  EXPECT_TRUE(sk::buf_is_cached(d.vp, 9, &delayed));
  EXPECT_FALSE(delayed);
}

TEST_F(BufDevice, ChangingTheBoundKeepsTheBuffersInUse) {
  devvp d(64 * 1024);
  buf_t held = buf_getblk(d.vp, 1, 4096, 0, 0, BLK_META);
  fill(held, 0x61);
  buf_t bp = buf_getblk(d.vp, 9, 2048, 0, 0, BLK_META);
  fill(bp, 0x62);
  buf_bdwrite(bp);
  ASSERT_EQ(buf_meta_bread(d.vp, 20, 512, nullptr, &bp), 0);
  buf_brelse(bp); // clean: dropped when the bound changes
  sk::buf_set_limit(3 << 20);
  EXPECT_EQ(sk::buf_limit(), size_t(3) << 20);
  EXPECT_FALSE(sk::buf_is_cached(d.vp, 20));
  EXPECT_EQ(data_of(held), std::vector<uint8_t>(4096, 0x61));
  buf_bdwrite(held);
  ASSERT_EQ(buf_meta_bread(d.vp, 9, 2048, nullptr, &bp), 0);
  EXPECT_EQ(data_of(bp), std::vector<uint8_t>(2048, 0x62));
  buf_brelse(bp);
  buf_t fresh = buf_getblk(d.vp, 30, 4096, 0, 0, BLK_META); // from the new arena
  buf_brelse(fresh);
  EXPECT_EQ(buf_invalidateblks(d.vp, BUF_WRITE_DATA, 0, 0), 0);
  EXPECT_EQ(sk::buf_get_stats().bytes, 0u);
  EXPECT_EQ(d.s.bytes(512, 4096), std::vector<uint8_t>(4096, 0x61));
  EXPECT_EQ(d.s.bytes(9 * 512, 2048), std::vector<uint8_t>(2048, 0x62));
  sk::buf_set_limit(32 << 20);
}

// A volume made by mkntfs, read through the cache of its device vnode: the boot sector is
// NTFS's, and the device reports the volume's size in blocks.
TEST_F(BufDevice, ReadsTheBootSectorOfARealVolume) {
  std::string img = kt::make_volume("16M", {});
  ASSERT_FALSE(img.empty());
  dev_t dev = NODEV;
  ASSERT_EQ(sk::dev_attach("/dev/bootdisk0s1", img.c_str(), 512, sk::dev_rdonly, &dev), 0);
  vnode_t vp = nullptr;
  ASSERT_EQ(sk::devvp_get("/dev/bootdisk0s1", &vp), 0);
  uint64_t blocks = 0;
  ASSERT_EQ(VNOP_IOCTL(vp, DKIOCGETBLOCKCOUNT, reinterpret_cast<caddr_t>(&blocks), 0,
                       vfs_context_kernel()),
            0);
  EXPECT_EQ(blocks, (16u << 20) / 512);
  buf_t bp = nullptr;
  ASSERT_EQ(buf_meta_bread(vp, 0, 512, nullptr, &bp), 0);
  std::vector<uint8_t> boot = data_of(bp);
  buf_setflags(bp, B_NOCACHE);
  buf_brelse(bp);
  EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "NTFS    ");
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);
  EXPECT_EQ(boot, kt::read_file_range(img, 0, 512));
  EXPECT_EQ(sk::buf_count_vnode(vp), 0u);
  vnode_recycle(vp);
  vnode_put(vp);
}

// Threads that each take a buffer, add one to a counter in it and give it back (delayed) never
// lose an increment: one owner at a time.
TEST_F(BufDevice, OneOwnerAtATime) {
  devvp d(64 * 1024);
  constexpr int threads = 8, rounds = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        daddr64_t blk = (t + i) % 3;
        buf_t bp = nullptr;
        ASSERT_EQ(buf_meta_bread(d.vp, blk, 512, nullptr, &bp), 0);
        uint32_t *n = reinterpret_cast<uint32_t *>(buf_dataptr(bp));
        uint32_t v = *n;
        std::this_thread::yield();
        *n = v + 1;
        if (i % 7 == 0) buf_bwrite(bp);
        else buf_bdwrite(bp);
      }
    });
  for (auto &t : ts) t.join();
  uint64_t total = 0;
  for (daddr64_t blk = 0; blk < 3; ++blk) {
    buf_t bp = nullptr;
    ASSERT_EQ(buf_meta_bread(d.vp, blk, 512, nullptr, &bp), 0);
    uint32_t base;
    std::vector<uint8_t> p = pattern(blk * 512, 4);
    memcpy(&base, p.data(), 4);
    total += *reinterpret_cast<uint32_t *>(buf_dataptr(bp)) - base;
    buf_brelse(bp);
  }
  EXPECT_EQ(total, uint64_t(threads) * rounds);
}

} // namespace

namespace {

// The data of block 3 of vp (1024 bytes), read through the cache.
std::vector<uint8_t> block3(vnode_t vp) {
  buf_t bp = nullptr;
  EXPECT_EQ(buf_meta_bread(vp, 3, 1024, nullptr, &bp), 0);
  if (!bp) return {};
  std::vector<uint8_t> v = data_of(bp);
  buf_brelse(bp);
  return v;
}

} // namespace

// Device numbers are used again once a device is detached: the last close of a device drops its
// buffers (delayed ones written first), so the next device under the number reads its own image;
// a close that leaves the device open keeps them.
TEST_F(BufDevice, TheLastCloseDropsTheBuffersOfADeviceNumberUsedAgain) {
  vfs_context_t ctx = vfs_context_current();
  dev_t first = NODEV;
  {
    scratch a(64 * 1024);
    first = a.dev;
    vnode_t vp = nullptr;
    ASSERT_EQ(sk::devvp_get(a.name.c_str(), &vp), 0);
    ASSERT_EQ(VNOP_OPEN(vp, FREAD | FWRITE, ctx), 0);
    ASSERT_EQ(VNOP_OPEN(vp, FREAD, ctx), 0);
    EXPECT_EQ(block3(vp), pattern(3 * 512, 1024));
    buf_t bp = nullptr;
    ASSERT_EQ(buf_meta_bread(vp, 5, 1024, nullptr, &bp), 0);
    fill(bp, 0x5A);
    ASSERT_EQ(buf_bdwrite(bp), 0);
    EXPECT_EQ(VNOP_CLOSE(vp, FREAD, ctx), 0);
    EXPECT_EQ(sk::buf_count_vnode(vp), 2u) << "the device is still open";
    EXPECT_EQ(VNOP_CLOSE(vp, FREAD | FWRITE, ctx), 0);
    EXPECT_EQ(sk::buf_count_vnode(vp), 0u);
    EXPECT_EQ(a.bytes(5 * 512, 1024), std::vector<uint8_t>(1024, 0x5A));
    vnode_put(vp);
  }
  scratch b(64 * 1024);
  ASSERT_EQ(b.dev, first) << "the number is used again";
  {
    std::vector<uint8_t> other(64 * 1024, 0xC3);
    std::ofstream(b.path, std::ios::binary)
        .write(reinterpret_cast<const char *>(other.data()), static_cast<std::streamsize>(other.size()));
  }
  vnode_t vp = nullptr;
  ASSERT_EQ(sk::devvp_get(b.name.c_str(), &vp), 0);
  ASSERT_EQ(VNOP_OPEN(vp, FREAD, ctx), 0);
  EXPECT_EQ(block3(vp), std::vector<uint8_t>(1024, 0xC3));
  EXPECT_EQ(VNOP_CLOSE(vp, FREAD, ctx), 0);
  vnode_put(vp);
}

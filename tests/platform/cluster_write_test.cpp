// Cluster writes over tinyfs: data kept dirty in the cache until pushed, partial pages read
// below the old end of file and zeroed past it, head and tail zero fill with the flags that
// spare valid, dirty or absent pages, synchronous and no-cache writes, write-behind of the
// clusters a sequential writer has left, device errors that keep the data, faults in the
// caller's memory (also inside a page the write covers whole), and copies between a uio and
// resident pages.
#include "ubc_testing.h"

#include "sk/user.h"

using namespace kt_ubc;

namespace {

class ClusterWrite : public UbcTest {};

// Reads a range back through cluster_read with the file size given as exactly off + len, so the
// result does not depend on the current cache size. A page that is absent would be fetched from
// the device, so this shows contents and not residency; IO_RAOFF keeps the helper from pulling in
// pages beyond the range.
std::vector<uint8_t> cached(vnode_t vp, off_t off, size_t len) {
  std::vector<uint8_t> got;
  EXPECT_EQ(read_at(vp, off, len, &got, off + static_cast<off_t>(len), IO_RAOFF), 0);
  return got;
}

TEST_F(ClusterWrite, WritesStayCachedUntilPushed) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> data = fill(3 * PG, 1);
  ASSERT_EQ(write_at(vp, PG, data, IO_DEFWRITE), 0);
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 3u);
  EXPECT_EQ(v.disk(0, PG, 3 * PG), v.original(0, PG, 3 * PG));
  EXPECT_EQ(sk::dev_get_counters(v.dev()).reads, 0u) << "whole pages need no read";
  EXPECT_EQ(cached(vp, PG, 3 * PG), data);
  // Sampled after the read back, so the difference below counts the push alone: pages 1 to 3 are
  // adjacent and leave as one buffer. The second push must leave the count as it is, since the
  // first one cleaned all three pages.
  uint64_t strategies = v.fs->calls(vnop_strategy_desc);
  ASSERT_EQ(cluster_push_ext(vp, 0, nullptr, nullptr), 0);
  EXPECT_EQ(v.fs->calls(vnop_strategy_desc), strategies + 1) << "one buffer for the run";
  EXPECT_EQ(v.disk(0, PG, 3 * PG), data);
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 0u);
  EXPECT_EQ(sk::ubc_resident_pages(vp), 3u);
  ASSERT_EQ(cluster_push_ext(vp, 0, nullptr, nullptr), 0);
  EXPECT_EQ(v.fs->calls(vnop_strategy_desc), strategies + 1) << "nothing left to push";
}

TEST_F(ClusterWrite, PartialPagesReadBelowTheOldEndAndZeroPastIt) {
  // One write that leaves at least one page partly covered. device_reads is the number of reads
  // the write itself may cause: a page needs one if some of its bytes lie below old_eof and are
  // not overwritten. With the end at 3 * PG + 20 and the write at 3 * PG + 50, 20 old bytes must
  // be fetched; with the end at 2 * PG, page 5 holds nothing old and is not read.
  struct partial_case {
    const char *name;
    off_t off;
    size_t len;
    off_t old_eof;
    uint64_t device_reads;
  } cases[] = {
      {"inside the file", 50, 100, 16 * PG, 1},
      {"across the old end", 3 * PG + 50, 100, 3 * PG + 20, 1},
      {"past the old end", 5 * PG + 10, 100, 2 * PG, 0},
      {"two partial pages, read in one transfer", 6 * PG + 4000, 200, 16 * PG, 1},
  };
  for (const partial_case &c : cases) {
    SCOPED_TRACE(c.name);
    volume v(16 * PG, 1);
    vnode_t vp = v.vp();
    // Lowers the cache's idea of the file size but leaves the device's bytes past it alone, so old
    // contents showing up there instead of zeroes would be noticed. ubc_setsize returns nonzero on
    // success, unlike the cluster calls.
    ASSERT_NE(ubc_setsize(vp, c.old_eof), 0);
    std::vector<uint8_t> data = fill(c.len, 9);
    off_t new_eof = std::max<off_t>(c.old_eof, c.off + static_cast<off_t>(c.len));
    ASSERT_EQ(write_at(vp, c.off, data, IO_DEFWRITE, c.old_eof, new_eof), 0);
    EXPECT_EQ(ubc_getsize(vp), new_eof) << "the cache size follows the new end";
    EXPECT_EQ(sk::dev_get_counters(v.dev()).reads, c.device_reads);
    // The pages the write touched: the old bytes below the old end, zeroes after, the data.
    off_t first = c.off & ~off_t(PG - 1);
    // Rounds up to a page boundary. For the write at 6 * PG + 4000 of 200 bytes the end is 7 * PG
    // + 104, which gives 8 * PG, so pages 6 and 7 are both compared.
    off_t last = (c.off + static_cast<off_t>(c.len) + PG - 1) & ~off_t(PG - 1);
    std::vector<uint8_t> want = v.original(0, first, last - first);
    // Zeroes go in before the data is laid over them. For the end at 3 * PG + 20 this clears from
    // byte 20 of page 3, and the data then covers bytes 50 to 149, leaving bytes 20 to 49 as a
    // zeroed gap. When old_eof is 16 * PG the loop does not run.
    for (off_t o = std::max(first, c.old_eof); o < last; o++) want[o - first] = 0;
    std::copy(data.begin(), data.end(), want.begin() + (c.off - first));
    // Puts the cache size at the end of the touched pages, so the whole pages can be compared and
    // pushed. It grows the size in the two rows that cross or pass the old end and shrinks it in
    // the other two.
    ASSERT_NE(ubc_setsize(vp, last), 0);
    EXPECT_EQ(cached(vp, first, last - first), want);
    ASSERT_EQ(cluster_push_ext(vp, 0, nullptr, nullptr), 0);
    // On the disk up to the file's end (rounded up to 512 bytes).
    off_t ondisk = std::min<off_t>(last, (new_eof + 511) & ~off_t(511));
    // Only the part up to the rounded end is compared, which may be shorter than want. For a new
    // end of 3 * PG + 150 that is the first 512 bytes of page 3.
    std::vector<uint8_t> disk = v.disk(0, first, ondisk - first);
    EXPECT_TRUE(std::equal(disk.begin(), disk.end(), want.begin()));
  }
}

TEST_F(ClusterWrite, ZeroFillSparesValidDirtyOrAbsentPagesAsAsked) {
  enum { zeroed, kept, absent_page };
  // The pages are listed in file order, and the state each has before the write is set up the same
  // way for every row, so only flags decides the outcome.
  struct zero_case {
    const char *name;
    int flags;
    int page1, page2, page3; // valid clean, valid dirty, absent before the write
  } cases[] = {
      {"zero fill", IO_HEADZEROFILL, zeroed, zeroed, zeroed},
      {"spare valid", IO_HEADZEROFILL | IO_NOZEROVALID, kept, kept, zeroed},
      {"spare dirty", IO_HEADZEROFILL | IO_NOZERODIRTY, zeroed, kept, zeroed},
      {"spare absent", IO_HEADZEROFILL | IO_NOZEROFILL, zeroed, zeroed, absent_page},
      {"no zero fill asked", 0, kept, kept, absent_page},
  };
  for (const zero_case &c : cases) {
    SCOPED_TRACE(c.name);
    volume v(16 * PG, 1);
    vnode_t vp = v.vp();
    std::vector<uint8_t> got;
    // Read-ahead is off because page 3 has to be absent when the write starts; it could otherwise
    // be fetched along with page 1.
    ASSERT_EQ(read_at(vp, PG, PG, &got, -1, IO_RAOFF), 0);
    std::vector<uint8_t> dirty = fill(PG, 4);
    ASSERT_EQ(write_at(vp, 2 * PG, dirty, IO_DEFWRITE), 0);
    // Write page 4 with the head zero fill reaching back to page 1.
    std::vector<uint8_t> data = fill(PG, 5);
    kuio u(data.data(), PG, 4 * PG, UIO_WRITE);
    // The head offset is PG and the write starts at 4 * PG, so the range to zero is exactly pages
    // 1 to 3. The old and new ends are both 16 * PG, which keeps the end of file out of the
    // result.
    ASSERT_EQ(cluster_write_ext(vp, u, 16 * PG, 16 * PG, PG, 0, c.flags | IO_DEFWRITE, nullptr,
                                nullptr),
              0);
    int expect[] = {c.page1, c.page2, c.page3};
    // The entry for page 3 is empty because it has no earlier contents; no row expects that page
    // to be kept, so the entry is not compared.
    std::vector<uint8_t> before[] = {v.original(0, PG, PG), dirty, {}};
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i + 1);
      // The state is taken before cached() is called, and the absent case leaves the loop body
      // early, because reading the page back would make it resident.
      sk::ubc_page_state st = sk::ubc_page(vp, (i + 1) * PG);
      if (expect[i] == absent_page) {
        EXPECT_FALSE(st.resident);
        continue;
      }
      ASSERT_TRUE(st.valid);
      EXPECT_EQ(cached(vp, (i + 1) * PG, PG),
                expect[i] == zeroed ? std::vector<uint8_t>(PG, 0) : before[i]);
      // Zeroing dirties a page. A page that was kept retains its earlier state: page 1 is clean
      // from its read, page 2 (i == 1) is dirty from its own write.
      EXPECT_EQ(st.dirty, expect[i] == zeroed || i == 1);
    }
    EXPECT_EQ(cached(vp, 4 * PG, PG), data);
  }
}

TEST_F(ClusterWrite, TailZeroFillAndTheNewEndOfFile) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  ASSERT_NE(ubc_setsize(vp, 2 * PG), 0);
  std::vector<uint8_t> data = fill(100, 6);
  kuio u(data.data(), data.size(), 2 * PG + 10, UIO_WRITE);
  // The old end is a page boundary, so page 2 needs no read even though only 100 of its bytes are
  // written. Bytes 0 to 9 before the data are zeroed as well as the tail up to 5 * PG, which makes
  // pages 2, 3 and 4 dirty.
  ASSERT_EQ(cluster_write_ext(vp, u, 2 * PG, 5 * PG, 0, 5 * PG,
                              IO_TAILZEROFILL | IO_DEFWRITE, nullptr, nullptr),
            0);
  EXPECT_EQ(ubc_getsize(vp), 5 * PG);
  std::vector<uint8_t> want(3 * PG, 0);
  std::copy(data.begin(), data.end(), want.begin() + 10);
  EXPECT_EQ(cached(vp, 2 * PG, 3 * PG), want);
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 3u);
  EXPECT_EQ(sk::dev_get_counters(v.dev()).reads, 0u) << "all of it lies past the old end";

  // A write does not go past the new end it is given.
  std::vector<uint8_t> more = fill(2 * PG, 7);
  kuio w(more.data(), more.size(), 5 * PG, UIO_WRITE);
  ASSERT_EQ(cluster_write_ext(vp, w, 5 * PG, 6 * PG, 0, 0, IO_DEFWRITE, nullptr, nullptr), 0);
  // The call returned 0 although only one of the two pages fitted below 6 * PG. A caller learns of
  // such a short write from the residual count, not from the return value.
  EXPECT_EQ(uio_resid(w), static_cast<user_ssize_t>(PG));
  EXPECT_EQ(ubc_getsize(vp), 6 * PG);
}

TEST_F(ClusterWrite, SyncAndNoCacheWritesGoThroughAtOnce) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> a = fill(2 * PG, 1), b = fill(2 * PG, 2);
  uint64_t syncs = sk::dev_get_counters(v.dev()).syncs;
  ASSERT_EQ(write_at(vp, 0, a, IO_SYNC), 0);
  EXPECT_EQ(v.disk(0, 0, 2 * PG), a);
  EXPECT_GT(sk::dev_get_counters(v.dev()).syncs, syncs) << "on stable storage";
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 0u);
  EXPECT_EQ(sk::ubc_resident_pages(vp), 2u);
  // The two pages of the synchronous write are still resident here, so an unchanged count of 2
  // afterwards means the no-cache write left none of its own.
  ASSERT_EQ(write_at(vp, 4 * PG, b, IO_NOCACHE), 0);
  EXPECT_EQ(v.disk(0, 4 * PG, 2 * PG), b);
  EXPECT_EQ(sk::ubc_resident_pages(vp), 2u) << "no-cache pages are not kept";
}

TEST_F(ClusterWrite, WriteBehindPushesTheClustersLeftBehind) {
  for (int flags : {0, IO_DEFWRITE}) {
    SCOPED_TRACE(flags);
    volume v(4 << 20, 1);
    vnode_t vp = v.vp();
    std::vector<uint8_t> data = fill(3 << 20, 3);
    // Twelve writes of 256 KiB fill three 1 MiB clusters. The third is complete after the last
    // write, but no write has moved past it, so its 256 pages stay dirty.
    for (size_t off = 0; off < data.size(); off += 256 << 10) {
      std::vector<uint8_t> part(data.begin() + off, data.begin() + off + (256 << 10));
      ASSERT_EQ(write_at(vp, static_cast<off_t>(off), part, flags), 0);
    }
    // The disk and the dirty count are only settled once those threads are done; checking earlier
    // would race with them.
    sk::ubc_wait_io(); // write-behind runs on the I/O threads
    std::vector<uint8_t> disk = v.disk(0, 0, 3 << 20);
    std::vector<uint8_t> orig = v.original(0, 0, 3 << 20);
    if (flags == 0) {
      EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + (2 << 20), data.begin()))
          << "the two clusters behind the writer are on the disk";
      EXPECT_EQ(sk::ubc_dirty_pages(vp), 256u) << "the last one is still being filled";
    } else {
      EXPECT_EQ(disk, orig) << "deferred: nothing written";
      EXPECT_EQ(sk::ubc_dirty_pages(vp), 768u);
    }
    ASSERT_EQ(cluster_push_ext(vp, IO_SYNC, nullptr, nullptr), 0);
    EXPECT_EQ(v.disk(0, 0, 3 << 20), data);
  }
}

TEST_F(ClusterWrite, DeviceErrorsKeepTheDataDirty) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> a = fill(4 * PG, 8);
  ASSERT_EQ(write_at(vp, 0, a, IO_DEFWRITE), 0);
  // The fault stays armed until dev_fail_off, so it hits both the push and the later IO_SYNC
  // write.
  sk::dev_fail_after(v.dev(), sk::dev_op_write, 0, 0);
  EXPECT_EQ(cluster_push_ext(vp, 0, nullptr, nullptr), EIO);
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 4u);
  std::vector<uint8_t> b = fill(PG, 9);
  EXPECT_EQ(write_at(vp, 8 * PG, b, IO_SYNC), EIO);
  EXPECT_TRUE(sk::ubc_page(vp, 8 * PG).dirty) << "a failed write-through stays dirty";
  EXPECT_EQ(cached(vp, 8 * PG, PG), b);
  sk::dev_fail_off(v.dev());
  // A single push retries both leftovers: pages 0 to 3 from the failed push and page 8 from the
  // failed synchronous write.
  ASSERT_EQ(cluster_push_ext(vp, 0, nullptr, nullptr), 0);
  EXPECT_EQ(v.disk(0, 0, 4 * PG), a);
  EXPECT_EQ(v.disk(0, 8 * PG, PG), b);
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 0u);
}

TEST_F(ClusterWrite, FailedWriteBehindLeavesThePagesDirtyForTheNextPush) {
  volume v(4 << 20, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> data = fill(3 << 20, 5);
  sk::dev_fail_after(v.dev(), sk::dev_op_write, 0, 0);
  for (size_t off = 0; off < data.size(); off += 1 << 20)
    ASSERT_EQ(write_at(vp, static_cast<off_t>(off),
                       std::vector<uint8_t>(data.begin() + off, data.begin() + off + (1 << 20))),
              0)
        << "write-behind errors do not fail the writes";
  sk::ubc_wait_io();
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 768u);
  // The device is still failing, and an explicit push does report it, while the writes above
  // returned 0. The data is still complete in the cache, so the next push can succeed.
  EXPECT_EQ(cluster_push_ext(vp, 0, nullptr, nullptr), EIO);
  sk::dev_fail_off(v.dev());
  ASSERT_EQ(cluster_push_ext(vp, 0, nullptr, nullptr), 0);
  EXPECT_EQ(v.disk(0, 0, 3 << 20), data);
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 0u);
}

TEST_F(ClusterWrite, FaultingUserMemoryWritesWhatCameBefore) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> buf = fill(2 * PG, 3);
  user_addr_t ua = sk_user_map(buf.data(), buf.size());
  uio_t u = uio_create(2, PG, UIO_USERSPACE, UIO_WRITE);
  uio_addiov(u, ua, 2 * PG);
  uio_addiov(u, ua + 64 * PG, PG); // not mapped
  EXPECT_EQ(cluster_write_ext(vp, u, 16 * PG, 16 * PG, 0, 0, IO_DEFWRITE, nullptr, nullptr),
            EFAULT);
  // The offset moved from PG by the 2 * PG that arrived, even though the call returned EFAULT. The
  // caller has to use the uio to see how much was taken.
  EXPECT_EQ(uio_offset(u), 3 * PG);
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 2u);
  EXPECT_FALSE(sk::ubc_page(vp, 3 * PG).resident) << "the page of the fault was never touched";
  EXPECT_EQ(cached(vp, PG, 2 * PG), buf);
  uio_free(u);
  sk_user_unmap(ua);
}

TEST_F(ClusterWrite, ArgumentsAndEdges) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> buf(PG);
  kuio r(buf.data(), PG, 0, UIO_READ);
  EXPECT_EQ(cluster_write_ext(vp, r, 0, PG, 0, 0, 0, nullptr, nullptr), EINVAL) << "a read uio";
  kuio w(buf.data(), PG, 0, UIO_WRITE);
  EXPECT_EQ(cluster_write_ext(v.fs->devvp(), w, 0, PG, 0, 0, 0, nullptr, nullptr), EINVAL);
  EXPECT_EQ(cluster_push_ext(v.fs->devvp(), 0, nullptr, nullptr), EINVAL);
  // No uio: zero fill alone.
  ASSERT_EQ(cluster_write_ext(vp, nullptr, 16 * PG, 2 * PG + 100, 2 * PG, 0,
                              IO_HEADZEROFILL | IO_DEFWRITE, nullptr, nullptr),
            0);
  EXPECT_EQ(ubc_getsize(vp), 16 * PG) << "a smaller new end does not shrink the cache";
  // Without a uio the zeroes run from the head offset, 2 * PG, to the new end 100 bytes further
  // on. The remaining 3996 bytes of the page must still be the file's own.
  std::vector<uint8_t> want = v.original(0, 2 * PG, PG);
  std::fill(want.begin(), want.begin() + 100, 0);
  EXPECT_EQ(cached(vp, 2 * PG, PG), want);
}

TEST_F(ClusterWrite, CopiesReachOnlyResidentValidPages) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(vp, 0, 2 * PG, &got, -1, IO_RAOFF), 0);
  // Out: stops at page 2, which is not cached.
  std::vector<uint8_t> out(3 * PG);
  {
    kuio u(out.data(), out.size(), 100, UIO_READ);
    // resid is both input and output: the bytes wanted, then the bytes left over. Starting at
    // offset 100, pages 0 and 1 supply 2 * PG - 100 = 8092 bytes, so 4196 of 12288 remain;
    // stopping short still returns 0.
    int resid = 3 * PG;
    ASSERT_EQ(cluster_copy_ubc_data(vp, u, &resid, 0), 0);
    EXPECT_EQ(resid, static_cast<int>(3 * PG - (2 * PG - 100)));
    out.resize(2 * PG - 100);
    EXPECT_EQ(out, v.original(0, 100, 2 * PG - 100));
  }
  // In: marks dirty only when asked; a busy page stops the copy.
  std::vector<uint8_t> in = fill(PG, 2);
  {
    kuio u(in.data(), 200, 0, UIO_WRITE);
    int resid = 200;
    ASSERT_EQ(cluster_copy_ubc_data(vp, u, &resid, 1), 0);
    EXPECT_EQ(resid, 0);
    EXPECT_TRUE(sk::ubc_page(vp, 0).dirty);
    EXPECT_FALSE(sk::ubc_page(vp, PG).dirty);
  }
  upl_t upl;
  // The upl holds page 1 busy until the abort below. The page is resident and valid, so being busy
  // is the only thing that can stop this copy.
  ASSERT_EQ(ubc_create_upl(vp, PG, PG, &upl, nullptr, UPL_SET_LITE), KERN_SUCCESS);
  {
    kuio u(in.data(), PG, PG, UIO_WRITE);
    int resid = PG;
    ASSERT_EQ(cluster_copy_ubc_data(vp, u, &resid, 1), 0);
    EXPECT_EQ(resid, static_cast<int>(PG)) << "busy: nothing copied, nothing waited for";
  }
  ubc_upl_abort(upl, 0);
  std::vector<uint8_t> want = v.original(0, 0, PG);
  std::copy(in.begin(), in.begin() + 200, want.begin());
  EXPECT_EQ(cached(vp, 0, PG), want);
  // The one read is the initial fill of pages 0 and 1; neither the miss on page 2 nor the busy
  // page caused another.
  EXPECT_EQ(sk::dev_get_counters(v.dev()).reads, 1u) << "copies never read from disk";
}

// A fault in the caller's memory inside a page the write was to cover whole: the page never
// becomes valid with memory that never held the file's data; the bytes after the fault keep
// what the file had there (zeroes past the old end), or the page is dropped when that read fails.
TEST_F(ClusterWrite, FaultInsideAWholePageKeepsTheFileDataAfterIt) {
  struct tcase {
    const char *name;
    off_t old_eof;    // the file size before the write
    bool file_data;   // the page of the fault lies below it
  };
  const tcase cases[] = {
      {"below the old end", 16 * PG, true},
      {"past the old end", 2 * PG, false},
  };
  constexpr size_t arrived = 100; // bytes of the page of the fault that were copied
  for (const tcase &c : cases) {
    SCOPED_TRACE(c.name);
    volume v(16 * PG, 1);
    vnode_t vp = v.vp();
    // The two vectors add up to 2 * PG starting at PG, so the write begins and ends on page
    // boundaries and has no partial page to read up front. The fault is what first makes the old
    // contents of page 2 necessary.
    std::vector<uint8_t> buf = fill(PG + arrived, 7);
    user_addr_t ua = sk_user_map(buf.data(), buf.size());
    uio_t u = uio_create(2, PG, UIO_USERSPACE, UIO_WRITE);
    uio_addiov(u, ua, PG + arrived);
    // Not mapped: the copy faults 100 bytes into file page 2, which the write covers whole.
    uio_addiov(u, ua + 64 * PG, PG - arrived);
    EXPECT_EQ(cluster_write_ext(vp, u, c.old_eof, 16 * PG, 0, 0, IO_DEFWRITE, nullptr, nullptr),
              EFAULT);
    // The 100 bytes that arrived before the fault count as written, so the offset ends inside page
    // 2 and not at its start.
    EXPECT_EQ(uio_offset(u), static_cast<off_t>(2 * PG + arrived));
    std::vector<uint8_t> want(buf.begin() + PG, buf.end());
    // The other 3996 bytes are what the file held there. In the second row the old end is exactly
    // the start of page 2, so they must be zeroes even though the device has other bytes at that
    // place.
    std::vector<uint8_t> rest = c.file_data ? v.original(0, 2 * PG + arrived, PG - arrived)
                                            : std::vector<uint8_t>(PG - arrived, 0);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(cached(vp, PG, PG), std::vector<uint8_t>(buf.begin(), buf.begin() + PG));
    EXPECT_EQ(cached(vp, 2 * PG, PG), want);
    ASSERT_EQ(cluster_push_ext(vp, IO_SYNC, nullptr, nullptr), 0);
    EXPECT_EQ(v.disk(0, 2 * PG, PG), want) << "what reaches the disk is the merged page";
    uio_free(u);
    sk_user_unmap(ua);
  }
}

TEST_F(ClusterWrite, FaultInsideAWholePageWhoseReadFailsDropsThatPage) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> buf = fill(PG + 100, 9);
  user_addr_t ua = sk_user_map(buf.data(), buf.size());
  uio_t u = uio_create(2, PG, UIO_USERSPACE, UIO_WRITE);
  uio_addiov(u, ua, PG + 100);
  uio_addiov(u, ua + 64 * PG, PG - 100); // the write ends on a page boundary: no read first
  sk::dev_fail_after(v.dev(), sk::dev_op_read, 0, 0);
  // The only read this write needs is the one that would complete page 2 after the fault, and it
  // fails. The caller still gets EFAULT, the first error, and not the EIO of that read.
  EXPECT_EQ(cluster_write_ext(vp, u, 16 * PG, 16 * PG, 0, 0, IO_DEFWRITE, nullptr, nullptr),
            EFAULT);
  sk::dev_fail_off(v.dev());
  EXPECT_TRUE(sk::ubc_page(vp, PG).dirty) << "the whole page before the fault is written";
  EXPECT_FALSE(sk::ubc_page(vp, 2 * PG).resident) << "no page made valid from stale memory";
  // Page 1 is the only dirty page left to push. Page 2 was dropped with its 100 copied bytes, so
  // the push has nothing to write over the file's data there.
  ASSERT_EQ(cluster_push_ext(vp, IO_SYNC, nullptr, nullptr), 0);
  EXPECT_EQ(v.disk(0, 2 * PG, PG), v.original(0, 2 * PG, PG)) << "the disk keeps its data";
  uio_free(u);
  sk_user_unmap(ua);
}

} // namespace

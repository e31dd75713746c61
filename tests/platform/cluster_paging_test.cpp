// Page-in and page-out of page lists through the cluster layer over tinyfs, as a file system's
// paging operations call them: commit or not, valid pages left alone, read-ahead of sequential
// page-ins, the end of the file,
// argument checks, device errors, the completion callback of protected records (which changes
// the data on its way and leaves the cache in the clear), and lists whose mapping is a copy.
#include "ubc_testing.h"

using namespace kt_ubc;

namespace {

class ClusterPaging : public UbcTest {};

struct list {
  upl_t upl = nullptr;
  upl_page_info_t *pl = nullptr;
  list(vnode_t vp, off_t off, int size, int flags = UPL_SET_LITE) {
    EXPECT_EQ(ubc_create_upl(vp, off, size, &upl, &pl, flags), KERN_SUCCESS);
  }
  std::vector<uint8_t> mapped(size_t off, size_t len) {
    vm_offset_t a;
    EXPECT_EQ(ubc_upl_map(upl, &a), KERN_SUCCESS);
    auto *m = reinterpret_cast<uint8_t *>(a);
    std::vector<uint8_t> r(m + off, m + off + len);
    ubc_upl_unmap(upl);
    return r;
  }
};

TEST_F(ClusterPaging, PageinFillsWhatIsNotValidAndCommits) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  ASSERT_EQ(write_at(vp, PG, fill(PG, 3), IO_DEFWRITE), 0); // page 1 dirty in the cache
  list l(vp, 0, 3 * PG);
  ASSERT_EQ(cluster_pagein_ext(vp, l.upl, 0, 0, 3 * PG, 16 * PG, 0, nullptr, nullptr), 0);
  EXPECT_EQ(sk::ubc_get_stats().upls, 0u) << "committed and freed";
  EXPECT_TRUE(sk::ubc_page(vp, 0).valid);
  EXPECT_FALSE(sk::ubc_page(vp, 0).dirty);
  EXPECT_TRUE(sk::ubc_page(vp, PG).dirty) << "a valid page is left as it is";
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(vp, 0, 3 * PG, &got, -1, IO_RAOFF), 0);
  std::vector<uint8_t> want = v.original(0, 0, 3 * PG);
  std::vector<uint8_t> d = fill(PG, 3);
  std::copy(d.begin(), d.end(), want.begin() + PG);
  EXPECT_EQ(got, want);
}

// A pager that pages a file in one page at a time, as a file system walking its bitmap does,
// gets read-ahead as a sequential reader does: windows of up to a MiB per device read. Not on a
// vnode marked for no read-ahead, and not when the page-in has a completion callback (the
// read-ahead transfers could not run it).
int null_cb(buf_t, void *) { return 0; }

TEST_F(ClusterPaging, SequentialPageinsReadAhead) {
  enum mode { ra, no_ra, with_callback };
  auto device_reads = [](mode md) {
    const off_t size = 2 << 20;
    volume v(size, 1);
    vnode_t vp = v.vp();
    if (md == no_ra) vnode_setnoreadahead(vp);
    for (off_t off = 0; off < size; off += PG) {
      list l(vp, off, PG);
      if (upl_valid_page(l.pl, 0)) {
        ubc_upl_abort_range(l.upl, 0, PG, UPL_ABORT_FREE_ON_EMPTY);
        continue;
      }
      EXPECT_EQ(cluster_pagein_ext(vp, l.upl, 0, off, PG, size, 0,
                                   md == with_callback ? null_cb : nullptr, nullptr),
                0);
    }
    std::vector<uint8_t> got;
    EXPECT_EQ(read_at(vp, 0, size, &got, -1, IO_RAOFF), 0);
    EXPECT_EQ(got, v.original(0, 0, size));
    sk::dev_counters dc = sk::dev_get_counters(v.dev());
    EXPECT_EQ(dc.bytes_read, static_cast<uint64_t>(size)) << "nothing read twice or past the end";
    EXPECT_EQ(sk::ubc_get_stats().upls, 0u);
    return dc.reads;
  };
  EXPECT_LE(device_reads(ra), 16u);
  EXPECT_EQ(device_reads(no_ra), 512u);
  EXPECT_EQ(device_reads(with_callback), 512u);
}

TEST_F(ClusterPaging, NoCommitLeavesTheListToTheCaller) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  list l(vp, 2 * PG, 2 * PG);
  ASSERT_EQ(cluster_pagein_ext(vp, l.upl, PG, 3 * PG, PG, 16 * PG, UPL_NOCOMMIT | UPL_IOSYNC,
                               nullptr, nullptr),
            0);
  EXPECT_TRUE(sk::ubc_page(vp, 3 * PG).busy);
  EXPECT_FALSE(upl_valid_page(l.pl, 1)) << "the snapshot still says what the page was";
  EXPECT_EQ(l.mapped(PG, PG), v.original(0, 3 * PG, PG));
  ASSERT_EQ(ubc_upl_commit_range(l.upl, 0, 2 * PG, UPL_COMMIT_FREE_ON_EMPTY), KERN_SUCCESS);
  EXPECT_TRUE(sk::ubc_page(vp, 2 * PG).valid);
  EXPECT_TRUE(sk::ubc_page(vp, 3 * PG).valid);
}

TEST_F(ClusterPaging, TheEndOfTheFile) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  const off_t size = PG + 100;
  {
    list l(vp, 0, 4 * PG);
    ASSERT_EQ(cluster_pagein_ext(vp, l.upl, 0, 0, 4 * PG, size, UPL_NOCOMMIT, nullptr, nullptr),
              0);
    std::vector<uint8_t> want = v.original(0, 0, size);
    want.resize(4 * PG, 0);
    EXPECT_EQ(l.mapped(0, 4 * PG), want) << "zeroes past the end, whole pages too";
    ASSERT_EQ(ubc_upl_abort(l.upl, UPL_ABORT_DUMP_PAGES), KERN_SUCCESS);
  }
  {
    list l(vp, 0, 4 * PG);
    ASSERT_EQ(cluster_pagein_ext(vp, l.upl, 0, 0, 4 * PG, size, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(sk::ubc_page(vp, PG).valid);
    EXPECT_FALSE(sk::ubc_page(vp, 2 * PG).resident) << "pages past the end are aborted";
    EXPECT_EQ(sk::ubc_get_stats().upls, 0u);
  }
  // A page-out writes up to the end rounded to 512 bytes, and leaves the rest of the disk alone.
  ASSERT_EQ(write_at(vp, 0, fill(2 * PG, 4), IO_DEFWRITE, size, 2 * PG), 0);
  {
    list l(vp, 0, 3 * PG, UPL_UBC_PAGEOUT);
    EXPECT_FALSE(upl_page_present(l.pl, 2));
    ASSERT_EQ(cluster_pageout_ext(vp, l.upl, 0, 0, 3 * PG, size, 0, nullptr, nullptr), 0);
  }
  std::vector<uint8_t> want = fill(2 * PG, 4);
  std::vector<uint8_t> disk = v.disk(0, 0, 2 * PG);
  EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + PG + 512, want.begin()));
  std::vector<uint8_t> orig = v.original(0, PG + 512, PG - 512);
  EXPECT_TRUE(std::equal(disk.begin() + PG + 512, disk.end(), orig.begin()));
  EXPECT_TRUE(sk::ubc_page(vp, PG).dirty == false);
}

TEST_F(ClusterPaging, BadRequestsAreRefusedAndAborted) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  struct bad {
    const char *name;
    upl_offset_t upl_off;
    off_t f_off;
    int size;
    off_t filesize;
  } cases[] = {
      {"at the end of the file", 0, 4 * PG, PG, 4 * PG},
      {"misaligned file offset", 0, 100, PG, 16 * PG},
      {"misaligned list offset", 100, 0, PG, 16 * PG},
      {"no size", 0, 0, 0, 16 * PG},
      {"past the list", PG, 0, 2 * PG, 16 * PG},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool out : {false, true}) {
      list l(vp, 8 * PG, 2 * PG);
      int e = out ? cluster_pageout_ext(vp, l.upl, c.upl_off, c.f_off, c.size, c.filesize, 0,
                                        nullptr, nullptr)
                  : cluster_pagein_ext(vp, l.upl, c.upl_off, c.f_off, c.size, c.filesize, 0,
                                       nullptr, nullptr);
      EXPECT_EQ(e, EINVAL);
      ubc_upl_abort(l.upl, 0); // whatever the refusal left
      EXPECT_EQ(sk::ubc_get_stats().upls, 0u);
      EXPECT_EQ(sk::ubc_resident_pages(vp), 0u);
    }
  }
}

TEST_F(ClusterPaging, DeviceErrorsAbortWithoutLosingData) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  ASSERT_EQ(write_at(vp, 0, fill(2 * PG, 6), IO_DEFWRITE), 0);
  sk::dev_fail_after(v.dev(), sk::dev_op_read | sk::dev_op_write, 0, 0);
  {
    list l(vp, 0, 4 * PG);
    EXPECT_EQ(cluster_pagein_ext(vp, l.upl, 0, 0, 4 * PG, 16 * PG, 0, nullptr, nullptr), EIO);
  }
  EXPECT_TRUE(sk::ubc_page(vp, 0).dirty);
  EXPECT_FALSE(sk::ubc_page(vp, 2 * PG).resident);
  {
    list l(vp, 0, 2 * PG);
    EXPECT_EQ(cluster_pageout_ext(vp, l.upl, 0, 0, 2 * PG, 16 * PG, UPL_IOSYNC, nullptr, nullptr),
              EIO);
  }
  EXPECT_EQ(sk::ubc_dirty_pages(vp), 2u);
  EXPECT_EQ(sk::ubc_get_stats().upls, 0u);
  sk::dev_fail_off(v.dev());
  list l(vp, 0, 2 * PG);
  ASSERT_EQ(cluster_pageout_ext(vp, l.upl, 0, 0, 2 * PG, 16 * PG, 0, nullptr, nullptr), 0);
  EXPECT_EQ(v.disk(0, 0, 2 * PG), fill(2 * PG, 6));
}

// What a file system does for records protected on disk: each 512-byte record of the page is
// stored with its first byte inverted; the caller protects before a page-out and the callback
// restores after it; after a page-in the callback removes the protection.
void protect(uint8_t *p, size_t len) {
  for (size_t i = 0; i < len; i += 512) p[i] = static_cast<uint8_t>(~p[i]);
}
int unprotect_cb(buf_t bp, void *arg) {
  ++*static_cast<int *>(arg);
  caddr_t a;
  buf_map(bp, &a);
  protect(reinterpret_cast<uint8_t *>(a), buf_count(bp));
  buf_unmap(bp);
  return 0;
}

TEST_F(ClusterPaging, ProtectedRecordsTravelProtectedAndStayClearInTheCache) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> clear = fill(2 * PG, 8);
  // Scatter the two pages in memory so that the callback needs the contiguous copy.
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(vp, PG, PG, &got, -1, IO_RAOFF), 0);
  ASSERT_EQ(read_at(vp, 3 * PG, PG, &got, -1, IO_RAOFF), 0);
  ASSERT_EQ(read_at(vp, 0, PG, &got, -1, IO_RAOFF), 0);
  ASSERT_EQ(ubc_msync(vp, PG, 2 * PG, nullptr, UBC_INVALIDATE), 0);
  list w(vp, 0, 2 * PG, UPL_SET_LITE | UPL_WILL_MODIFY);
  vm_offset_t a;
  ASSERT_EQ(ubc_upl_map(w.upl, &a), KERN_SUCCESS);
  memcpy(reinterpret_cast<void *>(a), clear.data(), clear.size());
  protect(reinterpret_cast<uint8_t *>(a), clear.size());
  ASSERT_EQ(ubc_upl_unmap(w.upl), KERN_SUCCESS);
  int calls = 0;
  uint64_t bounced = sk::ubc_get_stats().bounced;
  ASSERT_EQ(cluster_pageout_ext(vp, w.upl, 0, 0, 2 * PG, 16 * PG, UPL_NOCOMMIT | UPL_IOSYNC,
                                unprotect_cb, &calls),
            0);
  EXPECT_EQ(calls, 1);
  EXPECT_GT(sk::ubc_get_stats().bounced, bounced) << "the pages were not adjacent";
  ASSERT_EQ(ubc_upl_commit_range(w.upl, 0, 2 * PG,
                                 UPL_COMMIT_CLEAR_DIRTY | UPL_COMMIT_FREE_ON_EMPTY),
            KERN_SUCCESS);
  std::vector<uint8_t> on_disk = clear;
  protect(on_disk.data(), on_disk.size());
  EXPECT_EQ(v.disk(0, 0, 2 * PG), on_disk);
  ASSERT_EQ(read_at(vp, 0, 2 * PG, &got, -1, IO_RAOFF), 0);
  EXPECT_EQ(got, clear) << "the cache holds the records in the clear";
  // Read back through a page-in with the callback.
  ASSERT_EQ(ubc_msync(vp, 0, 2 * PG, nullptr, UBC_INVALIDATE), 0);
  list r(vp, 0, 2 * PG);
  ASSERT_EQ(cluster_pagein_ext(vp, r.upl, 0, 0, 2 * PG, 16 * PG, 0, unprotect_cb, &calls), 0);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(read_at(vp, 0, 2 * PG, &got, -1, IO_RAOFF), 0);
  EXPECT_EQ(got, clear);
}

TEST_F(ClusterPaging, PageoutOfAMappedCopyWritesWhatTheMappingHolds) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(vp, PG, PG, &got, -1, IO_RAOFF), 0); // page 1 first: the list is scattered
  list l(vp, 0, 2 * PG, UPL_SET_LITE | UPL_WILL_MODIFY);
  vm_offset_t a;
  ASSERT_EQ(ubc_upl_map(l.upl, &a), KERN_SUCCESS);
  std::vector<uint8_t> data = fill(2 * PG, 9);
  memcpy(reinterpret_cast<void *>(a), data.data(), data.size());
  // Still mapped: the page-out takes the mapping's bytes.
  ASSERT_EQ(cluster_pageout_ext(vp, l.upl, 0, 0, 2 * PG, 16 * PG, UPL_NOCOMMIT, nullptr, nullptr),
            0);
  ASSERT_EQ(ubc_upl_unmap(l.upl), KERN_SUCCESS);
  ASSERT_EQ(ubc_upl_commit(l.upl), KERN_SUCCESS);
  EXPECT_EQ(v.disk(0, 0, 2 * PG), data);
}

} // namespace

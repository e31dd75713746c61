// Review tests of the cache layer: a cluster write whose user memory faults inside a page that
// was to be written whole must not leave that page valid with memory that never held the file's
// data; the bytes after the fault keep what the file had there (zeroes past the old end).
#include "ubc_testing.h"

#include "sk/user.h"

using namespace kt_ubc;

namespace {

class ReviewCache : public UbcTest {};

std::vector<uint8_t> cached(vnode_t vp, off_t off, size_t len) {
  std::vector<uint8_t> got;
  EXPECT_EQ(read_at(vp, off, len, &got, off + static_cast<off_t>(len), IO_RAOFF), 0);
  return got;
}

TEST_F(ReviewCache, FaultInsideAWholePageKeepsTheFileDataAfterIt) {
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
    std::vector<uint8_t> buf = fill(PG + arrived, 7);
    user_addr_t ua = sk_user_map(buf.data(), buf.size());
    uio_t u = uio_create(2, PG, UIO_USERSPACE, UIO_WRITE);
    uio_addiov(u, ua, PG + arrived);
    // Not mapped: the copy faults 100 bytes into file page 2, which the write covers whole.
    uio_addiov(u, ua + 64 * PG, PG - arrived);
    EXPECT_EQ(cluster_write_ext(vp, u, c.old_eof, 16 * PG, 0, 0, IO_DEFWRITE, nullptr, nullptr),
              EFAULT);
    EXPECT_EQ(uio_offset(u), static_cast<off_t>(2 * PG + arrived));
    std::vector<uint8_t> want(buf.begin() + PG, buf.end());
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

TEST_F(ReviewCache, FaultInsideAWholePageWhoseReadFailsDropsThatPage) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> buf = fill(PG + 100, 9);
  user_addr_t ua = sk_user_map(buf.data(), buf.size());
  uio_t u = uio_create(2, PG, UIO_USERSPACE, UIO_WRITE);
  uio_addiov(u, ua, PG + 100);
  uio_addiov(u, ua + 64 * PG, PG - 100); // the write ends on a page boundary: no read first
  sk::dev_fail_after(v.dev(), sk::dev_op_read, 0, 0);
  EXPECT_EQ(cluster_write_ext(vp, u, 16 * PG, 16 * PG, 0, 0, IO_DEFWRITE, nullptr, nullptr),
            EFAULT);
  sk::dev_fail_off(v.dev());
  EXPECT_TRUE(sk::ubc_page(vp, PG).dirty) << "the whole page before the fault is written";
  EXPECT_FALSE(sk::ubc_page(vp, 2 * PG).resident) << "no page made valid from stale memory";
  ASSERT_EQ(cluster_push_ext(vp, IO_SYNC, nullptr, nullptr), 0);
  EXPECT_EQ(v.disk(0, 2 * PG, PG), v.original(0, 2 * PG, PG)) << "the disk keeps its data";
  uio_free(u);
  sk_user_unmap(ua);
}

} // namespace

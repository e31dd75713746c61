// Cluster transfers over pages scattered in memory: a 1 MiB read or write whose pages are not
// adjacent reaches the device as one vectored call with the bytes right, synchronously and
// through read-ahead and write-behind; an injected device error fails the whole transfer
// without losing data; a strategy that maps such a buffer sees its bytes contiguous and its
// changes reach the pages.
#include "ubc_testing.h"

#include "kpi/errno.h"

#include <cstring>

using namespace kt_ubc;

namespace {

class ClusterVectored : public UbcTest {};

constexpr size_t MIB = 1 << 20;
constexpr uint32_t NPG = MIB / PG;

// A volume of two 2 MiB files whose free page frames alternate with used ones: the cache is
// bounded to 2 MiB, file 1 fills it and every other page of file 1 is thrown away, so the next
// 256 pages made (for file 0) lie one frame apart.
struct scattered {
  volume v{2 * MIB, 2};
  scattered() {
    sk::ubc_set_limit(2 * MIB);
    std::vector<uint8_t> got;
    EXPECT_EQ(read_at(v.vp(1), 0, 2 * MIB, &got, -1, IO_RAOFF), 0);
    for (uint32_t i = 0; i < 2 * NPG; i += 2)
      EXPECT_EQ(ubc_msync(v.vp(1), off_t(i) * PG, off_t(i + 1) * PG, nullptr, UBC_INVALIDATE),
                0);
    sk::dev_reset_counters(v.dev());
  }
};

TEST_F(ClusterVectored, ScatteredReadIsOneVectoredDeviceCall) {
  scattered s;
  uint64_t bounced = sk::ubc_get_stats().bounced;
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(s.v.vp(0), 0, MIB, &got, -1, IO_RAOFF), 0);
  EXPECT_EQ(got, s.v.original(0, 0, MIB));
  sk::dev_counters c = sk::dev_get_counters(s.v.dev());
  EXPECT_EQ(c.calls, 1u);
  EXPECT_EQ(c.reads, 1u);
  EXPECT_EQ(c.bytes_read, MIB);
  EXPECT_EQ(c.pieces, NPG) << "every page a piece of its own: the frames alternate";
  EXPECT_EQ(sk::ubc_get_stats().bounced, bounced) << "read in place, no bounce copy";
}

TEST_F(ClusterVectored, ScatteredWriteIsOneVectoredDeviceCall) {
  scattered s;
  std::vector<uint8_t> data = fill(MIB, 7);
  ASSERT_EQ(write_at(s.v.vp(0), 0, data, IO_SYNC), 0);
  sk::dev_counters c = sk::dev_get_counters(s.v.dev());
  EXPECT_EQ(c.calls, 1u);
  EXPECT_EQ(c.writes, 1u);
  EXPECT_EQ(c.reads, 0u) << "whole pages: nothing read before the write";
  EXPECT_EQ(c.bytes_written, MIB);
  EXPECT_EQ(c.pieces, NPG);
  EXPECT_EQ(s.v.disk(0, 0, MIB), data);
  EXPECT_EQ(s.v.disk(0, MIB, MIB), s.v.original(0, MIB, MIB)) << "nothing written past it";
  EXPECT_EQ(sk::ubc_dirty_pages(s.v.vp(0)), 0u);
}

TEST_F(ClusterVectored, ReadAheadAndWriteBehindStayVectored) {
  scattered s;
  // A streaming read: the second half comes from read-ahead on the cache's I/O threads.
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(s.v.vp(0), 0, 2 * MIB, &got), 0);
  EXPECT_EQ(got, s.v.original(0, 0, 2 * MIB));
  sk::ubc_wait_io();
  sk::dev_counters c = sk::dev_get_counters(s.v.dev());
  EXPECT_EQ(c.bytes_read, c.calls * MIB) << "only whole 1 MiB reads";
  EXPECT_GT(c.pieces, c.calls);
  // Writes that move past a MiB push the one before through write-behind.
  sk::dev_reset_counters(s.v.dev());
  std::vector<uint8_t> data = fill(2 * MIB, 3);
  ASSERT_EQ(write_at(s.v.vp(0), 0, data), 0);
  ASSERT_EQ(ubc_msync(s.v.vp(0), 0, 2 * MIB, nullptr, UBC_PUSHALL | UBC_SYNC), 0);
  c = sk::dev_get_counters(s.v.dev());
  EXPECT_EQ(c.writes, 2u);
  EXPECT_EQ(c.bytes_written, 2 * MIB);
  EXPECT_EQ(s.v.disk(0, 0, 2 * MIB), data);
}

// Injected device errors on a scattered transfer, by direction.
TEST_F(ClusterVectored, DeviceErrorsFailTheWholeTransferAndLoseNothing) {
  struct row {
    const char *name;
    bool write;
  };
  for (const row &r : {row{"read", false}, row{"write", true}}) {
    SCOPED_TRACE(r.name);
    scattered s;
    vnode_t vp = s.v.vp(0);
    std::vector<uint8_t> data = fill(MIB, 11);
    // One sector in the middle of the MiB fails.
    sk::dev_fail_range(s.v.dev(), r.write ? sk::dev_op_write : sk::dev_op_read,
                       s.v.at(0, MIB / 2), 512);
    std::vector<uint8_t> got;
    if (r.write) {
      EXPECT_EQ(write_at(vp, 0, data, IO_SYNC), EIO);
      EXPECT_EQ(sk::ubc_dirty_pages(vp), NPG) << "the data stays in the cache to retry";
    } else {
      EXPECT_EQ(read_at(vp, 0, MIB, &got, -1, IO_RAOFF), EIO);
      EXPECT_EQ(sk::ubc_resident_pages(vp), 0u) << "no page of a failed read stays";
    }
    sk::dev_counters c = sk::dev_get_counters(s.v.dev());
    EXPECT_EQ(c.calls, 0u) << "an injected fault stops the call before the host";
    EXPECT_EQ(c.failures, 1u) << "one device call for the whole MiB";
    EXPECT_EQ(s.v.disk(0, 0, MIB), s.v.original(0, 0, MIB)) << "a failed write moves nothing";
    sk::dev_fail_off(s.v.dev());
    if (r.write) {
      ASSERT_EQ(ubc_msync(vp, 0, MIB, nullptr, UBC_PUSHALL | UBC_SYNC), 0);
      EXPECT_EQ(s.v.disk(0, 0, MIB), data);
    } else {
      ASSERT_EQ(read_at(vp, 0, MIB, &got, -1, IO_RAOFF), 0);
      EXPECT_EQ(got, s.v.original(0, 0, MIB));
    }
  }
}

// A strategy that maps a scattered buffer before a write (as a file system protecting records
// does) works on a contiguous copy; its changes reach the device and the pages.
TEST_F(ClusterVectored, MappedScatteredBufferIsContiguousAndWrittenBack) {
  scattered s;
  vnode_t vp = s.v.vp(0);
  std::vector<uint8_t> data = fill(MIB, 5);
  bool contiguous = false;
  s.v.fs->hook(vnop_strategy_desc, [&](vnop_strategy_args *ap) {
    buf_t bp = ap->a_bp;
    if (!(buf_flags(bp) & B_READ)) {
      caddr_t a = nullptr;
      EXPECT_EQ(buf_map(bp, &a), 0);
      contiguous = buf_count(bp) == MIB && memcmp(a, data.data(), MIB) == 0;
      a[0] = 0x5A; // the first byte of the first page
      a[MIB - 1] = 0x5B; // the last byte of the last page
      EXPECT_EQ(buf_unmap(bp), 0);
    }
    return s.v.fs->dflt(ap);
  });
  ASSERT_EQ(write_at(vp, 0, data, IO_SYNC), 0);
  s.v.fs->unhook(vnop_strategy_desc);
  EXPECT_TRUE(contiguous);
  std::vector<uint8_t> want = data;
  want[0] = 0x5A;
  want[MIB - 1] = 0x5B;
  EXPECT_EQ(s.v.disk(0, 0, MIB), want);
  EXPECT_EQ(sk::dev_get_counters(s.v.dev()).pieces, 1u) << "the mapped copy went in one piece";
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(vp, 0, MIB, &got, -1, IO_RAOFF), 0);
  EXPECT_EQ(got, want) << "the pages hold what the strategy wrote";
}

} // namespace

// Cluster reads over tinyfs: data straight from the device into the cache and out, cache hits,
// one strategy call per contiguous MiB, read-ahead of sequential reads, holes and the bytes past
// the initialized and the given size as zeroes, fragmented extents, device errors that surface
// as EIO without losing a page, completion callbacks (also over scattered pages), no-cache reads
// and the argument checks.
#include "ubc_testing.h"

#include "sk/user.h"

#include <mutex>

using namespace kt_ubc;

namespace {

class ClusterRead : public UbcTest {};

struct strategy_call {
  int32_t flags;
  daddr64_t lblkno, blkno;
  uint32_t count;
};

// Records the buffers the cluster layer hands to v's strategy.
struct strategy_log {
  std::mutex m;
  std::vector<strategy_call> calls;
  kt::tinyfs *fs;
  ~strategy_log() { fs->unhook(vnop_strategy_desc); }
  explicit strategy_log(volume &v) : fs(v.fs) {
    fs->hook(vnop_strategy_desc, [this](vnop_strategy_args *ap) {
      {
        std::lock_guard<std::mutex> g(m);
        calls.push_back({buf_flags(ap->a_bp), buf_lblkno(ap->a_bp), buf_blkno(ap->a_bp),
                         buf_count(ap->a_bp)});
      }
      return fs->dflt(ap);
    });
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return calls.size();
  }
};

TEST_F(ClusterRead, FromTheDeviceOnceThenFromTheCache) {
  volume v(4 << 20, 1);
  strategy_log log(v);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(v.vp(), 0, 4 << 20, &got, -1, IO_RAOFF), 0);
  EXPECT_EQ(got, v.original(0, 0, 4 << 20));
  // One buffer per MiB, straight to the device.
  ASSERT_EQ(log.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    const strategy_call &c = log.calls[i];
    EXPECT_EQ(c.flags & (B_CLUSTER | B_READ), B_CLUSTER | B_READ);
    EXPECT_EQ(c.lblkno, static_cast<daddr64_t>(i * 256));
    EXPECT_EQ(c.blkno, static_cast<daddr64_t>(v.at(0, i << 20) / 512));
    EXPECT_EQ(c.count, 1u << 20);
  }
  sk::dev_counters dc = sk::dev_get_counters(v.dev());
  EXPECT_EQ(dc.reads, 4u);
  EXPECT_EQ(dc.bytes_read, 4u << 20);
  // Again, and in pieces: no device I/O at all.
  ASSERT_EQ(read_at(v.vp(), 12345, 100000, &got), 0);
  EXPECT_EQ(got, v.original(0, 12345, 100000));
  EXPECT_EQ(log.size(), 4u);
  EXPECT_EQ(sk::dev_get_counters(v.dev()).reads, 4u);
  sk::ubc_stats st = sk::ubc_get_stats();
  EXPECT_EQ(st.misses, 1024u);
  EXPECT_GE(st.hits, 25u);
}

TEST_F(ClusterRead, SequentialReadsReadAhead) {
  auto device_reads = [](int flags) {
    volume v(2 << 20, 1);
    std::vector<uint8_t> got, all;
    for (off_t off = 0; off < (2 << 20); off += 64 << 10) {
      EXPECT_EQ(read_at(v.vp(), off, 64 << 10, &got, -1, flags), 0);
      all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(all, v.original(0, 0, 2 << 20));
    sk::dev_counters dc = sk::dev_get_counters(v.dev());
    EXPECT_EQ(dc.bytes_read, 2u << 20) << "nothing read twice, nothing past the end";
    return dc.reads;
  };
  uint64_t without = device_reads(IO_RAOFF);
  uint64_t with = device_reads(0);
  EXPECT_EQ(without, 32u);
  EXPECT_LE(with, 8u);
}

TEST_F(ClusterRead, ReadAheadErrorsLoseNothingAndSurfaceWhenTheDataIsAskedFor) {
  volume v(4 << 20, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> got;
  // The first MiB reads fine; what read-ahead fetches after it fails on the device.
  sk::dev_fail_range(v.dev(), sk::dev_op_read, v.at(0, 1 << 20), 1 << 20);
  ASSERT_EQ(read_at(vp, 0, 1 << 20, &got), 0);
  EXPECT_EQ(got, v.original(0, 0, 1 << 20));
  sk::ubc_wait_io();
  EXPECT_FALSE(sk::ubc_page(vp, 1 << 20).resident) << "a failed read-ahead keeps no page";
  EXPECT_EQ(sk::ubc_get_stats().busy, 0u);
  EXPECT_EQ(read_at(vp, 1 << 20, 64 << 10, &got), EIO) << "asked for, the error surfaces";
  sk::dev_fail_off(v.dev());
  ASSERT_EQ(read_at(vp, 1 << 20, 64 << 10, &got), 0);
  EXPECT_EQ(got, v.original(0, 1 << 20, 64 << 10));
}

TEST_F(ClusterRead, HolesAndBytesPastTheSizesReadAsZeroes) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  // Pages 1 and 2 are a hole; the data is initialized up to 5 pages + 100 bytes (the file
  // system answers a hole from there, as one does for the uninitialized end of a file).
  const off_t init = 5 * PG + 100;
  v.fs->hook(vnop_blockmap_desc, [&](vnop_blockmap_args *ap) {
    off_t o = ap->a_foffset;
    size_t run;
    if (o >= PG && o < 3 * PG) {
      *ap->a_bpn = -1;
      run = static_cast<size_t>(3 * PG - o);
    } else if (o >= init) {
      *ap->a_bpn = -1;
      run = static_cast<size_t>(16 * PG - o);
    } else {
      *ap->a_bpn = static_cast<daddr64_t>(v.at(0, static_cast<uint64_t>(o)) / 512);
      run = static_cast<size_t>((o < PG ? PG : init) - o);
    }
    if (ap->a_run) *ap->a_run = std::min(run, ap->a_size);
    return 0;
  });
  const off_t size = 7 * PG + 50;
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(vp, 0, 8 * PG, &got, size), 0);
  ASSERT_EQ(got.size(), static_cast<size_t>(size)) << "the read stops at the size given";
  std::vector<uint8_t> want = v.original(0, 0, static_cast<size_t>(size));
  std::fill(want.begin() + PG, want.begin() + 3 * PG, 0);
  std::fill(want.begin() + init, want.end(), 0);
  EXPECT_EQ(got, want);
  // The cached last page holds zeroes past that size.
  ASSERT_EQ(read_at(vp, 7 * PG, PG, &got, 8 * PG), 0);
  EXPECT_EQ(got, std::vector<uint8_t>(PG, 0));
  EXPECT_EQ(sk::dev_get_counters(v.dev()).bytes_read, static_cast<uint64_t>(PG + init - 3 * PG))
      << "only mapped, initialized bytes come from the device";
}

TEST_F(ClusterRead, FragmentedExtentsAreAssembled) {
  volume v(64 * PG, 1);
  vnode_t vp = v.vp();
  // Every 512-byte sector of the file sits where its neighbour's would be (sectors swapped in
  // pairs): 8 extents per page, each starting inside a page.
  auto where = [&](uint64_t o) { return v.at(0, ((o / 512) ^ 1) * 512 + o % 512); };
  v.fs->hook(vnop_blockmap_desc, [&](vnop_blockmap_args *ap) {
    uint64_t o = static_cast<uint64_t>(ap->a_foffset);
    *ap->a_bpn = static_cast<daddr64_t>(where(o) / 512);
    if (ap->a_run) *ap->a_run = std::min<size_t>(512 - o % 512, ap->a_size);
    return 0;
  });
  strategy_log log(v);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(vp, 1000, 20 * PG, &got, -1, IO_RAOFF), 0);
  std::vector<uint8_t> want;
  for (uint64_t o = 1000; o < 1000 + 20 * PG; o++) want.push_back(kt_dev::pattern_byte(where(o)));
  EXPECT_EQ(got, want);
  EXPECT_EQ(log.size(), (20 * PG + PG) / 512) << "one buffer per extent";
  for (const strategy_call &c : log.calls) EXPECT_NE(c.lblkno, c.blkno);
}

TEST_F(ClusterRead, DeviceErrorsSurfaceAsEIOWithoutLosingPages) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(vp, 0, 2 * PG, &got, -1, IO_RAOFF), 0);
  ASSERT_EQ(write_at(vp, 4 * PG, fill(2 * PG, 3), IO_DEFWRITE), 0);
  sk::dev_fail_range(v.dev(), sk::dev_op_read, v.at(0, 2 * PG), 2 * PG);
  EXPECT_EQ(read_at(vp, 0, 8 * PG, &got, -1, IO_RAOFF), EIO);
  EXPECT_EQ(got, v.original(0, 0, 2 * PG)) << "what came before the failure is transferred";
  EXPECT_TRUE(sk::ubc_page(vp, 0).valid);
  EXPECT_TRUE(sk::ubc_page(vp, PG).valid);
  EXPECT_FALSE(sk::ubc_page(vp, 2 * PG).resident) << "nothing half-read stays";
  EXPECT_FALSE(sk::ubc_page(vp, 3 * PG).resident);
  EXPECT_TRUE(sk::ubc_page(vp, 4 * PG).dirty);
  EXPECT_TRUE(sk::ubc_page(vp, 5 * PG).dirty);
  EXPECT_EQ(sk::ubc_get_stats().busy, 0u);
  sk::dev_fail_off(v.dev());
  ASSERT_EQ(read_at(vp, 0, 8 * PG, &got, -1, IO_RAOFF), 0);
  std::vector<uint8_t> want = v.original(0, 0, 8 * PG);
  std::vector<uint8_t> w = fill(2 * PG, 3);
  std::copy(w.begin(), w.end(), want.begin() + 4 * PG);
  EXPECT_EQ(got, want);
}

// A completion callback that records what it saw and stamps the first byte of the transfer.
struct callback_probe {
  int calls = 0;
  int32_t flags = 0;
  daddr64_t lblkno = -1;
  uint32_t count = 0;
  errno_t error = 0;
  int result = 0;
  std::vector<uint8_t> data;
  static int fn(buf_t bp, void *arg) {
    auto *p = static_cast<callback_probe *>(arg);
    p->calls++;
    p->flags = buf_flags(bp);
    p->lblkno = buf_lblkno(bp);
    p->count = buf_count(bp);
    p->error = buf_error(bp);
    caddr_t a;
    EXPECT_EQ(buf_map(bp, &a), 0);
    p->data.assign(a, a + buf_count(bp));
    a[0] = static_cast<char>(0xAB);
    buf_unmap(bp);
    return p->result;
  }
};

int read_cb(vnode_t vp, off_t off, size_t len, std::vector<uint8_t> *out, callback_probe *p) {
  out->assign(len, 0);
  kuio u(out->data(), len, off, UIO_READ);
  int e = cluster_read_ext(vp, u, ubc_getsize(vp), IO_RAOFF, callback_probe::fn, p);
  out->resize(len - static_cast<size_t>(uio_resid(u)));
  return e;
}

TEST_F(ClusterRead, CallbackSeesTheWholeTransferAndMayChangeIt) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  callback_probe p;
  std::vector<uint8_t> got;
  ASSERT_EQ(read_cb(vp, 2 * PG + 10, 3 * PG, &got, &p), 0);
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(p.flags & (B_CLUSTER | B_READ), B_CLUSTER | B_READ);
  EXPECT_EQ(p.lblkno, 2);
  EXPECT_EQ(p.count, 4 * PG);
  EXPECT_EQ(p.data, v.original(0, 2 * PG, 4 * PG));
  std::vector<uint8_t> want = v.original(0, 2 * PG + 10, 3 * PG);
  EXPECT_EQ(got, want) << "the stamp is before the bytes asked for";
  ASSERT_EQ(read_at(vp, 2 * PG, 1, &got), 0);
  EXPECT_EQ(got[0], 0xAB) << "the cache keeps what the callback left";

  // A failing callback fails the read, and nothing of it is cached.
  callback_probe bad;
  bad.result = EBADMSG;
  ASSERT_EQ(read_cb(vp, 8 * PG, PG, &got, &bad), EBADMSG);
  EXPECT_FALSE(sk::ubc_page(vp, 8 * PG).resident);
  // A device error stays the error, and the callback still sees the transfer end.
  callback_probe dev;
  dev.result = 77;
  sk::dev_fail_range(v.dev(), sk::dev_op_read, v.at(0, 9 * PG), PG);
  ASSERT_EQ(read_cb(vp, 9 * PG, PG, &got, &dev), EIO);
  EXPECT_EQ(dev.calls, 1);
  EXPECT_EQ(dev.error, EIO);
}

TEST_F(ClusterRead, CallbackOverScatteredPagesSeesThemContiguous) {
  sk::ubc_set_limit(1 << 20); // 256 frames
  volume v(256 * PG, 2);
  std::vector<uint8_t> got;
  // Fill the page memory, then free every other frame.
  ASSERT_EQ(read_at(v.vp(1), 0, 256 * PG, &got, -1, IO_RAOFF), 0);
  for (int i = 0; i < 256; i += 2)
    ASSERT_EQ(ubc_msync(v.vp(1), i * PG, (i + 1) * PG, nullptr, UBC_INVALIDATE), 0);
  uint64_t bounced = sk::ubc_get_stats().bounced;
  strategy_log log(v);
  callback_probe p;
  ASSERT_EQ(read_cb(v.vp(0), 0, 8 * PG, &got, &p), 0);
  EXPECT_GT(sk::ubc_get_stats().bounced, bounced);
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(p.data, v.original(0, 0, 8 * PG));
  std::vector<uint8_t> want = v.original(0, 0, 8 * PG);
  want[0] = 0xAB;
  EXPECT_EQ(got, want);
  EXPECT_EQ(log.size(), 1u) << "the bounce copy still goes to the device in one piece";
  // Without a callback the same scattered pages are read in place: one buffer of pieces.
  ASSERT_EQ(ubc_msync(v.vp(0), 0, 8 * PG, nullptr, UBC_INVALIDATE), 0);
  size_t before = log.size();
  bounced = sk::ubc_get_stats().bounced;
  ASSERT_EQ(read_at(v.vp(0), 0, 8 * PG, &got, -1, IO_RAOFF), 0);
  EXPECT_EQ(got, v.original(0, 0, 8 * PG));
  EXPECT_EQ(log.size() - before, 1u);
  EXPECT_EQ(sk::ubc_get_stats().bounced, bounced);
}

TEST_F(ClusterRead, NoCacheReadsKeepNothingNew) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> got;
  ASSERT_EQ(read_at(vp, PG, PG, &got, -1, IO_RAOFF), 0);
  ASSERT_EQ(read_at(vp, 0, 4 * PG, &got, -1, IO_NOCACHE), 0);
  EXPECT_EQ(got, v.original(0, 0, 4 * PG));
  EXPECT_EQ(sk::ubc_resident_pages(vp), 1u) << "only the page cached before";
  vnode_setnocache(vp);
  ASSERT_EQ(read_at(vp, 8 * PG, PG, &got), 0);
  vnode_clearnocache(vp);
  EXPECT_EQ(sk::ubc_resident_pages(vp), 1u);
}

TEST_F(ClusterRead, FaultingUserMemoryStopsTheRead) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> buf(2 * PG);
  user_addr_t ua = sk_user_map(buf.data(), buf.size());
  uio_t u = uio_create(1, 0, UIO_USERSPACE, UIO_READ);
  uio_addiov(u, ua, 3 * PG); // one page more than is mapped
  EXPECT_EQ(cluster_read(vp, u, 16 * PG, IO_RAOFF), EFAULT);
  EXPECT_EQ(uio_resid(u), static_cast<user_ssize_t>(3 * PG)) << "the faulting vector is untouched";
  EXPECT_EQ(sk::ubc_resident_pages(vp), 3u) << "what was read stays cached";
  uio_free(u);
  sk_user_unmap(ua);
}

TEST_F(ClusterRead, ArgumentsAndEdges) {
  volume v(16 * PG, 1);
  vnode_t vp = v.vp();
  std::vector<uint8_t> buf(PG);
  {
    kuio u(buf.data(), PG, 0, UIO_WRITE);
    EXPECT_EQ(cluster_read(vp, u, 16 * PG, 0), EINVAL) << "a write uio";
  }
  {
    kuio u(buf.data(), PG, 0, UIO_READ);
    uio_setoffset(u, -static_cast<off_t>(PG));
    EXPECT_EQ(cluster_read(vp, u, 16 * PG, 0), EINVAL);
  }
  {
    kuio u(buf.data(), PG, 16 * PG, UIO_READ);
    EXPECT_EQ(cluster_read(vp, u, 16 * PG, 0), 0);
    EXPECT_EQ(uio_resid(u), static_cast<user_ssize_t>(PG)) << "at the end: nothing";
  }
  {
    kuio u(buf.data(), PG, 0, UIO_READ);
    EXPECT_EQ(cluster_read(v.fs->devvp(), u, 16 * PG, 0), EINVAL) << "no page cache";
  }
  EXPECT_EQ(v.fs->calls(vnop_strategy_desc), 0u);
}

} // namespace

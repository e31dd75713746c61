// Block devices: the device table, the disk ioctls, vectored I/O straight to the image file,
// read-only devices, fault injection, counters and syncs, and the device I/O of a buffer.
#include "dev_testing.h"

#include "kpi/vnode.h"

#include <algorithm>
#include <functional>

using namespace kt_dev;

namespace {

// Drives the sk::dev_* calls against scratch images and checks both the returned codes and the
// bytes that end up in the image file. Each image starts with a pattern that depends on the
// offset, so comparing the file with pattern() shows which bytes moved and which stayed. The
// helpers below wrap a one-piece dev_io or an ioctl. Block size, fault rules and counters are kept
// per device, so tests that need a clean count build a fresh scratch, whose destructor detaches it
// unless dev was set to NODEV.
constexpr uint64_t MiB = 1 << 20;

uint32_t get_bs(dev_t d) {
  uint32_t v = 0;
  EXPECT_EQ(sk::dev_ioctl(d, DKIOCGETBLOCKSIZE, reinterpret_cast<caddr_t>(&v), 0), 0);
  return v;
}

uint64_t get_count(dev_t d) {
  uint64_t v = 0;
  EXPECT_EQ(sk::dev_ioctl(d, DKIOCGETBLOCKCOUNT, reinterpret_cast<caddr_t>(&v), 0), 0);
  return v;
}

// Returns the error instead of expecting success, so refused sizes can be tested too. The ioctl
// gets the address of the by-value parameter, and FWRITE where the two getters pass 0.
errno_t set_bs(dev_t d, uint32_t v) {
  return sk::dev_ioctl(d, DKIOCSETBLOCKSIZE, reinterpret_cast<caddr_t>(&v), FWRITE);
}

// The length of the read is out.size(), so the caller must size the vector first.
errno_t read_at(dev_t d, uint64_t off, std::vector<uint8_t> &out) {
  sk::dev_iovec v{out.data(), out.size()};
  return sk::dev_io(d, 0, off, &v, 1);
}

// The data comes by value because the iovec needs a mutable pointer. Extra flags such as
// dev_io_sync are or-ed into the write flag.
errno_t write_at(dev_t d, uint64_t off, std::vector<uint8_t> data, int extra = 0) {
  sk::dev_iovec v{data.data(), data.size()};
  return sk::dev_io(d, sk::dev_io_write | extra, off, &v, 1);
}

class DevDevice : public DevTest {};

TEST_F(DevDevice, IoctlsReportAndChangeTheBlockSize) {
  scratch s(MiB + 1000, 512); // a ragged tail: the device ends at the last whole sector
  EXPECT_EQ(sk::dev_size(s.dev), MiB + 512);
  EXPECT_EQ(get_bs(s.dev), 512u);
  // 1000 extra bytes hold one whole sector and 488 bytes that are cut off, so the count is 2048 +
  // 1 = 2049.
  EXPECT_EQ(get_count(s.dev), (MiB + 512) / 512);

  EXPECT_EQ(set_bs(s.dev, 4096), 0);
  EXPECT_EQ(get_bs(s.dev), 4096u);
  EXPECT_EQ(get_count(s.dev), MiB / 4096); // whole blocks only
  EXPECT_EQ(set_bs(s.dev, 512), 0);
  EXPECT_EQ(get_bs(s.dev), 512u);

  uint32_t junk = 0;
  EXPECT_EQ(sk::dev_ioctl(s.dev, 0x20006416u, reinterpret_cast<caddr_t>(&junk), 0), ENOTTY);
  EXPECT_EQ(sk::dev_ioctl(NODEV, DKIOCGETBLOCKSIZE, reinterpret_cast<caddr_t>(&junk), 0), ENXIO);
}

TEST_F(DevDevice, SetBlockSizeRefusesSizesTheDeviceCannotUse) {
  scratch s(MiB, 2048);
  // Four of these are below the 2048-byte sector. 3000 is not a multiple of it, 6144 is three
  // sectors but no power of two, and 131072 is above the 65536 accepted below.
  for (uint32_t bad : {0u, 256u, 512u, 1024u, 3000u, 6144u, 131072u}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(set_bs(s.dev, bad), EINVAL);
    // A refused size must leave the old one in force.
    EXPECT_EQ(get_bs(s.dev), 2048u);
  }
  EXPECT_EQ(set_bs(s.dev, 65536), 0);
  EXPECT_EQ(get_count(s.dev), MiB / 65536);
}

TEST_F(DevDevice, VectoredIoGoesStraightToTheImage) {
  scratch s(64 * 1024);
  // Three pieces of odd lengths, starting inside sector 3 and crossing into sector 5.
  std::vector<uint8_t> a(100, 0xA1), b(700, 0xB2), c(13, 0xC3);
  sk::dev_iovec w[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  // Byte 1576. The 813 bytes written run to 2388, so the first and the last sector touched are
  // both partial.
  const uint64_t off = 3 * 512 + 40;
  ASSERT_EQ(sk::dev_io(s.dev, sk::dev_io_write, off, w, 3), 0);

  std::vector<uint8_t> want = pattern(0, 64 * 1024);
  std::fill(want.begin() + off, want.begin() + off + 100, 0xA1);
  std::fill(want.begin() + off + 100, want.begin() + off + 800, 0xB2);
  std::fill(want.begin() + off + 800, want.begin() + off + 813, 0xC3);
  // Comparing the whole image also proves that the neighbours within the partial sectors kept
  // their pattern.
  EXPECT_EQ(s.bytes(0, 64 * 1024), want);

  // Read back across the same range into differently cut pieces.
  std::vector<uint8_t> x(1), y(812), z(200);
  // The first two pieces take 1 + 812 = 813 bytes, just the written range; the last 200 must still
  // be pattern bytes.
  sk::dev_iovec r[3] = {{x.data(), 1}, {y.data(), 812}, {z.data(), 200}};
  ASSERT_EQ(sk::dev_io(s.dev, 0, off, r, 3), 0);
  std::vector<uint8_t> got(x);
  got.insert(got.end(), y.begin(), y.end());
  got.insert(got.end(), z.begin(), z.end());
  EXPECT_EQ(got, std::vector<uint8_t>(want.begin() + off, want.begin() + off + 1013));

  sk::dev_counters cn = sk::dev_get_counters(s.dev);
  // A vectored call counts as one operation however many pieces it has, and the byte counters take
  // the exact length, not whole sectors.
  EXPECT_EQ(cn.writes, 1u);
  EXPECT_EQ(cn.reads, 1u);
  EXPECT_EQ(cn.bytes_written, 813u);
  EXPECT_EQ(cn.bytes_read, 1013u);
}

TEST_F(DevDevice, IoOutsideTheDeviceFailsAndMovesNothing) {
  scratch s(8192);
  std::vector<uint8_t> buf(1024);
  // Starts at 7680 and would end at 8704, past 8192. The first half would fit, yet the whole
  // request fails.
  EXPECT_EQ(read_at(s.dev, 8192 - 512, buf), EIO);
  EXPECT_EQ(write_at(s.dev, 8192 - 512, std::vector<uint8_t>(1024, 0xEE)), EIO);
  // Offset plus length wraps round 2^64 to 923, which a plain end-of-range comparison would take
  // as inside the device.
  EXPECT_EQ(write_at(s.dev, ~0ull - 100, std::vector<uint8_t>(1024, 0xEE)), EIO);
  EXPECT_EQ(s.bytes(0, 8192), pattern(0, 8192));
  // Refused requests count as failures and not as writes.
  EXPECT_EQ(sk::dev_get_counters(s.dev).failures, 3u);
  EXPECT_EQ(sk::dev_get_counters(s.dev).writes, 0u);
  std::vector<uint8_t> last(512);
  EXPECT_EQ(read_at(s.dev, 8192 - 512, last), 0);
  EXPECT_EQ(last, pattern(8192 - 512, 512));
}

TEST_F(DevDevice, ReadOnlyDeviceRefusesWritesAndDetachWaitsForClose) {
  scratch s(8192, 512, sk::dev_rdonly);
  EXPECT_EQ(write_at(s.dev, 0, std::vector<uint8_t>(512, 1)), EROFS);
  EXPECT_EQ(sk::dev_open(s.dev, FREAD | FWRITE), EROFS);
  ASSERT_EQ(sk::dev_open(s.dev, FREAD), 0);
  // The open from the line before still holds the device, so it can go only after the matching
  // close.
  EXPECT_EQ(sk::dev_detach(s.dev), EBUSY);
  EXPECT_EQ(sk::dev_close(s.dev, FREAD), 0);
  EXPECT_EQ(sk::dev_detach(s.dev), 0);
  EXPECT_EQ(sk::dev_lookup(s.name.c_str()), NODEV);
  EXPECT_EQ(sk::dev_detach(s.dev), ENXIO);
  EXPECT_EQ(sk::dev_open(s.dev, FREAD), ENXIO);
  // Already detached by hand; NODEV keeps the destructor from detaching again.
  s.dev = NODEV;
  // Detaching drops the device, not its image file.
  EXPECT_EQ(kt::read_file_range(s.path, 0, 512), pattern(0, 512));
}

TEST_F(DevDevice, AttachChecksNameImageAndSectorSize) {
  scratch s(8192);
  EXPECT_EQ(sk::dev_lookup(s.name.c_str()), s.dev);
  EXPECT_EQ(sk::dev_name(s.dev), s.name);
  EXPECT_EQ(sk::dev_image(s.dev), s.path);
  dev_t d = NODEV;
  EXPECT_EQ(sk::dev_attach(s.name.c_str(), s.path.c_str(), 512, 0, &d), EEXIST);
  EXPECT_EQ(sk::dev_attach("/dev/disk99", (kt::temp_dir() + "/none.img").c_str(), 512, 0, &d),
            ENOENT);
  for (uint32_t bad : {0u, 256u, 768u, 131072u})
    EXPECT_EQ(sk::dev_attach("/dev/disk98", s.path.c_str(), bad, 0, &d), EINVAL) << bad;
  EXPECT_EQ(sk::dev_attach("/dev/disk97", kt::temp_dir().c_str(), 512, 0, &d), EISDIR);
  // A refused attach must not leave its name in the table.
  EXPECT_EQ(sk::dev_lookup("/dev/disk98"), NODEV);
  // A second name on the same image is a second device.
  ASSERT_EQ(sk::dev_attach("/dev/disk96", s.path.c_str(), 4096, sk::dev_rdonly, &d), 0);
  EXPECT_NE(d, s.dev);
  EXPECT_EQ(sk::dev_blocksize(d), 4096u);
  // No scratch owns this second device, so the test detaches it itself.
  EXPECT_EQ(sk::dev_detach(d), 0);
}

// One read or write of 512 bytes at a sector.
struct op {
  bool write;
  uint64_t sector;
  errno_t want;
};

// A rule and the I/O that follows it. arm sets the rule on a fresh device, then ops run in order,
// and each wants 0 or the injected error.
struct fault_case {
  const char *name;
  std::function<void(dev_t)> arm;
  std::vector<op> ops;
};

TEST_F(DevDevice, FaultRulesFailExactlyTheChosenIo) {
  const errno_t X = EIO;
  std::vector<fault_case> cases = {
      {"reads after two, once",
       [](dev_t d) { sk::dev_fail_after(d, sk::dev_op_read, 2, 1); },
       {{false, 0, 0}, {true, 1, 0}, {false, 1, 0}, {false, 2, X}, {false, 3, 0}}},
      {"every write from the first",
       [](dev_t d) { sk::dev_fail_after(d, sk::dev_op_write, 0, 0); },
       {{true, 0, X}, {false, 0, 0}, {true, 5, X}, {true, 9, X}}},
      {"reads and writes after one, twice, as ENXIO",
       [](dev_t d) { sk::dev_fail_after(d, sk::dev_op_read | sk::dev_op_write, 1, 2, ENXIO); },
       {{false, 0, 0}, {true, 0, ENXIO}, {false, 0, ENXIO}, {true, 0, 0}}},
      {"a byte range",
       [](dev_t d) { sk::dev_fail_range(d, sk::dev_op_read | sk::dev_op_write, 3 * 512 + 511, 2); },
       {{false, 2, 0}, {false, 3, X}, {true, 4, X}, {false, 5, 0}, {true, 2, 0}}},
      {"off again",
       [](dev_t d) {
         // Arms a rule that would fail every read, so the successes below can only come from
         // turning it off.
         sk::dev_fail_after(d, sk::dev_op_read, 0, 0);
         sk::dev_fail_off(d);
       },
       {{false, 0, 0}, {true, 0, 0}}},
  };
  // In the first case the write between the reads does not use up the count: reads of sectors 0
  // and 1 pass, sector 2 fails once, sector 3 passes. The byte range covers 2047 and 2048, the
  // last byte of sector 3 and the first of sector 4, so both sectors fail and their neighbours do
  // not.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch s(16 * 512);
    c.arm(s.dev);
    uint64_t fails = 0;
    for (size_t i = 0; i < c.ops.size(); ++i) {
      const op &o = c.ops[i];
      SCOPED_TRACE(i);
      std::vector<uint8_t> buf(512, 0x5A);
      errno_t e = o.write ? write_at(s.dev, o.sector * 512, buf) : read_at(s.dev, o.sector * 512, buf);
      EXPECT_EQ(e, o.want);
      if (e) ++fails;
      // A failed write leaves the sector as it was.
      if (o.write && e) {
        // Comparing with the pattern works because no case writes a sector successfully before a
        // write to it fails.
        EXPECT_EQ(s.bytes(o.sector * 512, 512), pattern(o.sector * 512, 512));
      }
    }
    EXPECT_EQ(sk::dev_get_counters(s.dev).failures, fails);
  }
}

TEST_F(DevDevice, OneInNIsSeededAndReplayable) {
  scratch s(4 * 512);
  // Arming the rule again with a seed restarts its sequence, which is why run(7) gives the same
  // 200 results twice on one device.
  auto run = [&](uint64_t seed) {
    sk::dev_fail_one_in(s.dev, sk::dev_op_read, 3, seed);
    std::vector<bool> failed;
    std::vector<uint8_t> buf(512);
    for (int i = 0; i < 200; ++i) failed.push_back(read_at(s.dev, 0, buf) != 0);
    return failed;
  };
  std::vector<bool> a = run(7), b = run(7), c = run(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  size_t n = std::count(a.begin(), a.end(), true);
  EXPECT_GT(n, 30u); // about a third of 200
  EXPECT_LT(n, 110u);
  // One in one means each chosen operation fails, so a single read is enough to see it.
  sk::dev_fail_one_in(s.dev, sk::dev_op_read, 1, 0);
  std::vector<uint8_t> buf(512);
  EXPECT_EQ(read_at(s.dev, 0, buf), EIO);
  EXPECT_EQ(write_at(s.dev, 0, buf), 0); // writes were not chosen
}

TEST_F(DevDevice, ResetTurnsEveryFaultAndShortageOff) {
  scratch a(8192), b(8192);
  sk::dev_fail_after(a.dev, sk::dev_op_read, 0, 0);
  sk::dev_fail_one_in(b.dev, sk::dev_op_write, 1, 9);
  {
    sk::buf_fail_scope scope;
    sk::buf_fail_one_in(1, 1);
    EXPECT_EQ(buf_getblk(reinterpret_cast<vnode_t>(&a), 0, 512, 0, 0, 0), nullptr);
  }
  EXPECT_EQ(sk::buf_failures_injected(), 1u);
  std::vector<uint8_t> buf(512);
  // The faults must be seen working before the reset, or the successes after it would prove
  // nothing.
  EXPECT_EQ(read_at(a.dev, 0, buf), EIO);
  EXPECT_EQ(write_at(b.dev, 0, buf), EIO);
  sk::devbuf_reset_controls();
  EXPECT_EQ(read_at(a.dev, 0, buf), 0);
  EXPECT_EQ(write_at(b.dev, 0, buf), 0);
}

TEST_F(DevDevice, SynchronousWritesAndFlushesReachStableStorage) {
  scratch s(64 * 1024, 512, 0); // real fdatasync
  // A synchronous write flushes by itself, hence one sync with no dev_sync call. The two plain
  // writes after it add none, and one dev_sync then covers both.
  ASSERT_EQ(write_at(s.dev, 0, std::vector<uint8_t>(512, 1), sk::dev_io_sync), 0);
  EXPECT_EQ(sk::dev_get_counters(s.dev).syncs, 1u);
  ASSERT_EQ(write_at(s.dev, 512, std::vector<uint8_t>(512, 2)), 0);
  ASSERT_EQ(write_at(s.dev, 1024, std::vector<uint8_t>(512, 3)), 0);
  EXPECT_EQ(sk::dev_get_counters(s.dev).syncs, 1u);
  EXPECT_EQ(sk::dev_sync(s.dev), 0);
  EXPECT_EQ(sk::dev_get_counters(s.dev).syncs, 2u);
  EXPECT_EQ(sk::dev_sync(s.dev), 0); // nothing written since: no second flush
  EXPECT_EQ(sk::dev_sync_all(), 0);
  EXPECT_EQ(sk::dev_get_counters(s.dev).syncs, 2u);
  // A scan that waited for its writes syncs as a synchronous write would.
  ASSERT_EQ(write_at(s.dev, 1536, std::vector<uint8_t>(512, 5)), 0);
  EXPECT_EQ(sk::dev_sync_waited(s.dev), 0);
  EXPECT_EQ(sk::dev_get_counters(s.dev).syncs, 3u);
  ASSERT_EQ(write_at(s.dev, 1536, std::vector<uint8_t>(512, 2)), 0);
  EXPECT_EQ(sk::dev_sync(s.dev), 0);

  // A flush that fails keeps the device unsynced, so the next one tries again.
  ASSERT_EQ(write_at(s.dev, 0, std::vector<uint8_t>(512, 4)), 0);
  sk::dev_fail_after(s.dev, sk::dev_op_sync, 0, 1);
  EXPECT_EQ(sk::dev_sync(s.dev), EIO);
  EXPECT_EQ(sk::dev_sync(s.dev), 0);
  sk::dev_counters c = sk::dev_get_counters(s.dev);
  // One from the synchronous write, three from the syncs after later writes, and one from the
  // retry. The failed flush counts as a failure, not as a sync.
  EXPECT_EQ(c.syncs, 5u);
  EXPECT_EQ(c.writes, 6u);
  EXPECT_EQ(c.failures, 1u);
  sk::dev_reset_counters(s.dev);
  EXPECT_EQ(sk::dev_get_counters(s.dev).writes, 0u);
}

// A device with a write cache, as the kernel host attaches images: a synchronous write is in
// the image when it returns, but only a flush (dev_sync) takes it to stable storage, and a
// failed flush leaves it to the next one.
TEST_F(DevDevice, AWriteCacheReachesStableStorageAtTheFlush) {
  scratch s(64 * 1024, 512, sk::dev_wcache);
  ASSERT_EQ(write_at(s.dev, 512, std::vector<uint8_t>(512, 7), sk::dev_io_sync), 0);
  EXPECT_EQ(s.bytes(512, 512), std::vector<uint8_t>(512, 7));
  EXPECT_EQ(sk::dev_sync_waited(s.dev), 0);
  // Neither the synchronous write nor dev_sync_waited flushes here, unlike on the device without
  // this flag.
  EXPECT_EQ(sk::dev_get_counters(s.dev).syncs, 0u);
  sk::dev_fail_after(s.dev, sk::dev_op_sync, 0, 1);
  EXPECT_EQ(sk::dev_sync(s.dev), EIO);
  EXPECT_EQ(sk::dev_sync(s.dev), 0);
  EXPECT_EQ(sk::dev_get_counters(s.dev).syncs, 1u);
  EXPECT_EQ(sk::dev_sync(s.dev), 0); // nothing written since
  EXPECT_EQ(sk::dev_get_counters(s.dev).syncs, 1u);
}

// The device I/O of a buffer: block numbers in the current block size, data straight into and
// out of the buffer's memory, completion with buf_biodone.
TEST_F(DevDevice, StrategyOfABufferUsesTheCurrentBlockSize) {
  scratch s(64 * 1024);
  std::vector<uint8_t> mem(4096, 0);
  buf_t bp = buf_alloc(nullptr);
  ASSERT_NE(bp, nullptr);
  buf_setdataptr(bp, reinterpret_cast<uintptr_t>(mem.data()));
  // The count is the length to transfer; the size is the memory behind it. Only 1024 of the 4096
  // bytes are filled, from block 5 at byte 2560.
  buf_setcount(bp, 1024);
  buf_setsize(bp, 4096);
  buf_setlblkno(bp, 5);
  buf_setflags(bp, B_READ);
  EXPECT_EQ(sk::dev_strategy(s.dev, bp), 0);
  EXPECT_EQ(buf_biowait(bp), 0);
  EXPECT_EQ(std::vector<uint8_t>(mem.begin(), mem.begin() + 1024), pattern(5 * 512, 1024));
  EXPECT_EQ(buf_resid(bp), 0u);
  buf_free(bp);

  ASSERT_EQ(set_bs(s.dev, 4096), 0);
  bp = buf_alloc(nullptr);
  std::fill(mem.begin(), mem.end(), 0x77);
  buf_setdataptr(bp, reinterpret_cast<uintptr_t>(mem.data()));
  buf_setcount(bp, 4096);
  buf_setlblkno(bp, 2); // bytes 8192..12287 now
  EXPECT_EQ(sk::dev_strategy(s.dev, bp), 0);
  EXPECT_EQ(buf_biowait(bp), 0);
  buf_free(bp);
  EXPECT_EQ(s.bytes(8192, 4096), std::vector<uint8_t>(4096, 0x77));
  // With blocks still taken as 512 bytes, block 2 would cover 1024 to 5119 and spoil this range.
  EXPECT_EQ(s.bytes(4096, 4096), pattern(4096, 4096));

  // Failures come back in the buffer, with nothing moved.
  sk::dev_fail_after(s.dev, sk::dev_op_read, 0, 1);
  bp = buf_alloc(nullptr);
  std::fill(mem.begin(), mem.end(), 0);
  buf_setdataptr(bp, reinterpret_cast<uintptr_t>(mem.data()));
  buf_setcount(bp, 4096);
  buf_setlblkno(bp, 0);
  buf_setflags(bp, B_READ);
  // The same error shows in the return value, in buf_biowait and in buf_error, and the residual
  // equals the full count because nothing moved.
  EXPECT_EQ(sk::dev_strategy(s.dev, bp), EIO);
  EXPECT_EQ(buf_biowait(bp), EIO);
  EXPECT_EQ(buf_error(bp), EIO);
  EXPECT_EQ(buf_resid(bp), 4096u);
  buf_free(bp);
  EXPECT_EQ(mem, std::vector<uint8_t>(4096, 0));
}

} // namespace

// The buffer cache on file vnodes, over tinyfs: reads and writes through the vnode's strategy,
// buf_strategy's block mapping (kept, run by run, holes, errors), completion filters that see
// the data before the buffer completes, strategies that write another vnode's buffers (also on
// the cache's own pressure thread), strategies that fail without finishing the buffer, delayed
// buffers written at unmount, buf_sync_all waiting for writes that complete later, completion
// callbacks, and misuse that panics.
#include "dev_testing.h"

#include "support/tinyfs.h"

using namespace kt_dev;

namespace {

constexpr uint32_t BS = 4096;

// A tinyfs volume over a scratch device: files of file_size bytes back to back from byte 0.
struct volume {
  scratch s;
  kt::tinyfs *fs = nullptr;
  std::vector<vnode_t> vps;

  explicit volume(uint64_t file_size = 64 * 1024, uint32_t flags = sk::dev_nosync)
      : s(4 * file_size, 512, flags) {
    EXPECT_EQ(kt::tinyfs_register(), 0);
    static std::atomic<int> seq{0};
    std::string mnt = "/mnt/buf" + std::to_string(seq++);
    kt::tinyfs_args a;
    a.nfiles = 4;
    a.block_size = BS;
    a.file_size = file_size;
    EXPECT_EQ(kt::tinyfs::mount(a, s.name.c_str(), mnt.c_str(), 0, &fs), 0);
    for (uint32_t i = 0; fs && i < 4; ++i) {
      vnode_t vp = nullptr;
      EXPECT_EQ(fs->get(i, &vp), 0);
      vps.push_back(vp);
    }
  }
  ~volume() {
    if (!fs) return;
    for (vnode_t vp : vps) vnode_put(vp);
    EXPECT_EQ(fs->unmount(0), 0);
  }
  volume(const volume &) = delete;
  volume &operator=(const volume &) = delete;

  // Device bytes of file i's logical block blk.
  uint64_t at(uint32_t i, daddr64_t blk) const { return fs->extent_start(i) + blk * BS; }
  std::vector<uint8_t> image(uint32_t i, daddr64_t blk, size_t len = BS) const {
    return s.bytes(at(i, blk), len);
  }
};

uint8_t *mem(buf_t bp) { return reinterpret_cast<uint8_t *>(buf_dataptr(bp)); }

std::vector<uint8_t> data_of(buf_t bp) { return std::vector<uint8_t>(mem(bp), mem(bp) + buf_count(bp)); }

// What a file system's own filter installer does: only on a busy buffer, through the fields of
// the buffer record and buf_setflags.
void install_filter(buf_t bp, buf_iodone_t fn, void *ctx) {
  if (!(bp->b_lflags & BL_BUSY)) return;
  bp->b_iodone = fn;
  bp->b_transaction = ctx;
  buf_setflags(bp, B_FILTER);
}

class BufStrategy : public DevTest {};

TEST_F(BufStrategy, ReadsAndWritesGoThroughTheVnodesStrategy) {
  volume v;
  vnode_t vp = v.vps[2];
  buf_t bp = nullptr;
  ASSERT_EQ(buf_meta_bread(vp, 1, BS, nullptr, &bp), 0);
  EXPECT_EQ(data_of(bp), pattern(v.at(2, 1), BS));
  EXPECT_EQ(buf_blkno(bp), static_cast<daddr64_t>(v.at(2, 1) / 512)); // mapped and kept
  EXPECT_EQ(buf_device(bp), v.s.dev);
  buf_brelse(bp);
  EXPECT_EQ(v.fs->calls(vnop_strategy_desc), 1u);
  uint64_t maps = v.fs->calls(vnop_blockmap_desc);
  EXPECT_GE(maps, 1u);

  ASSERT_EQ(buf_meta_bread(vp, 1, BS, nullptr, &bp), 0);
  EXPECT_EQ(buf_fromcache(bp), 1);
  memset(mem(bp), 0x2B, BS);
  buf_bdwrite(bp);
  EXPECT_EQ(v.fs->calls(vnop_strategy_desc), 1u);
  EXPECT_EQ(v.image(2, 1), pattern(v.at(2, 1), BS));

  buf_flushdirtyblks(vp, 1, 0, "test");
  EXPECT_EQ(v.fs->calls(vnop_strategy_desc), 2u);
  EXPECT_EQ(v.fs->calls(vnop_blockmap_desc), maps); // the kept mapping served the write
  EXPECT_EQ(v.image(2, 1), std::vector<uint8_t>(BS, 0x2B));
  sk::dev_counters c = sk::dev_get_counters(v.s.dev);
  EXPECT_EQ(c.reads, 1u);
  EXPECT_EQ(c.writes, 1u);
  EXPECT_EQ(c.bytes_written, BS);
  // The neighbouring files are untouched.
  EXPECT_EQ(v.image(1, 15), pattern(v.at(1, 15), BS));
  EXPECT_EQ(v.image(3, 0), pattern(v.at(3, 0), BS));
}

// The filter pair of a file system that protects records on their way to the disk: the
// strategy scrambles the data before a write and its filter restores it after; a read's filter
// unscrambles what the device returned. The disk holds scrambled bytes, the cache clear ones.
struct scrambler {
  std::atomic<int> filtered{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> busy_in_filter{true};
  std::atomic<bool> saw_device_data{true};
  std::vector<uint8_t> expect_read; // what the device holds, when a read's filter checks it
  errno_t fail_reads = 0;

  static void flip(buf_t bp) {
    for (uint32_t i = 0; i < buf_count(bp); ++i) mem(bp)[i] ^= 0xFF;
  }
  static void filter(buf_t bp, void *ctx) {
    auto *s = static_cast<scrambler *>(ctx);
    ++s->filtered;
    if (s->returned) s->saw_device_data = false; // ran after the caller got the buffer
    if (!(bp->b_lflags & BL_BUSY)) s->busy_in_filter = false;
    if ((buf_flags(bp) & B_READ) && !s->expect_read.empty() && data_of(bp) != s->expect_read)
      s->saw_device_data = false;
    if ((buf_flags(bp) & B_READ) && s->fail_reads) {
      buf_seterror(bp, s->fail_reads);
      return;
    }
    flip(bp);
  }
};

TEST_F(BufStrategy, ACompletionFilterRunsBeforeTheBufferCompletes) {
  volume v;
  vnode_t vp = v.vps[0];
  scrambler sc;
  v.fs->hook(vnop_strategy_desc, [&](vnop_strategy_args *ap) {
    buf_t bp = ap->a_bp;
    if (!(buf_flags(bp) & B_READ)) scrambler::flip(bp);
    install_filter(bp, scrambler::filter, &sc);
    return v.fs->dflt(ap);
  });

  buf_t bp = buf_getblk(vp, 3, BS, 0, 0, BLK_META);
  memset(mem(bp), 0x0F, BS);
  ASSERT_EQ(buf_bwrite(bp), 0);
  EXPECT_EQ(sc.filtered.load(), 1);
  EXPECT_EQ(v.image(0, 3), std::vector<uint8_t>(BS, 0xF0)); // scrambled on the disk
  bp = buf_getblk(vp, 3, BS, 0, 0, BLK_META | BLK_ONLYVALID);
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(data_of(bp), std::vector<uint8_t>(BS, 0x0F)); // clear in the cache
  EXPECT_EQ(bp->b_iodone, nullptr);                        // the filter is gone after use
  EXPECT_FALSE(buf_flags(bp) & B_FILTER);
  buf_brelse(bp);

  ASSERT_EQ(buf_invalblkno(vp, 3, BUF_WAIT), 0);
  sc.expect_read = std::vector<uint8_t>(BS, 0xF0);
  ASSERT_EQ(buf_meta_bread(vp, 3, BS, nullptr, &bp), 0);
  sc.returned = true;
  EXPECT_EQ(sc.filtered.load(), 2);
  EXPECT_EQ(data_of(bp), std::vector<uint8_t>(BS, 0x0F));
  buf_brelse(bp);
  EXPECT_TRUE(sc.busy_in_filter.load());
  EXPECT_TRUE(sc.saw_device_data.load());

  // A filter that finds the data damaged fails the read; the buffer is not kept.
  sc.returned = false;
  sc.expect_read = pattern(v.at(0, 4), BS);
  sc.fail_reads = EIO;
  ASSERT_EQ(buf_meta_bread(vp, 4, BS, nullptr, &bp), EIO);
  EXPECT_EQ(buf_error(bp), EIO);
  buf_brelse(bp);
  EXPECT_FALSE(sk::buf_is_cached(vp, 4));
  EXPECT_TRUE(sc.saw_device_data.load());
}

// A strategy that copies every record it writes into another vnode's buffers, as a mirror: the
// nested use of the cache works for synchronous, asynchronous and delayed writes alike.
struct mirror {
  volume &v;
  std::atomic<int> copies{0};
  void arm() {
    v.fs->hook(vnop_strategy_desc, [this](vnop_strategy_args *ap) {
      buf_t bp = ap->a_bp;
      if (buf_vnode(bp) == v.vps[0] && !(buf_flags(bp) & B_READ)) {
        buf_t m = buf_getblk(v.vps[1], buf_lblkno(bp), BS, 0, 0, BLK_META);
        if (!m) return v.fs->dflt(ap);
        memcpy(mem(m), mem(bp), BS);
        errno_t e = (buf_flags(bp) & B_ASYNC) ? buf_bawrite(m) : buf_bwrite(m);
        if (e == 0) ++copies;
      }
      return v.fs->dflt(ap);
    });
  }
};

TEST_F(BufStrategy, AStrategyMayWriteAnotherVnodesBuffers) {
  volume v;
  mirror mr{v};
  mr.arm();
  vnode_t vp = v.vps[0];
  for (daddr64_t blk : {3, 4, 5}) {
    buf_t bp = buf_getblk(vp, blk, BS, 0, 0, BLK_META);
    memset(mem(bp), static_cast<int>(0x30 + blk), BS);
    errno_t e = blk == 3 ? buf_bwrite(bp) : blk == 4 ? buf_bawrite(bp) : buf_bdwrite(bp);
    EXPECT_EQ(e, 0);
  }
  EXPECT_EQ(mr.copies.load(), 2);
  buf_flushdirtyblks(vp, 1, 0, "test");
  EXPECT_EQ(mr.copies.load(), 3);
  for (daddr64_t blk : {3, 4, 5}) {
    SCOPED_TRACE(blk);
    EXPECT_EQ(v.image(0, blk), std::vector<uint8_t>(BS, 0x30 + blk));
    EXPECT_EQ(v.image(1, blk), std::vector<uint8_t>(BS, 0x30 + blk));
  }
}

// Under memory pressure the cache's own thread writes the delayed buffers, through the same
// strategy, which again uses the cache for the mirror: nothing deadlocks and nothing is lost.
TEST_F(BufStrategy, PressureWritesGoThroughTheStrategyToo) {
  sk::buf_set_limit(1 << 20);
  volume v(4 << 20);
  mirror mr{v};
  mr.arm();
  vnode_t vp = v.vps[0];
  sk::buf_stats before = sk::buf_get_stats();
  constexpr daddr64_t n = 600; // 2.3 MiB of delayed writes
  for (daddr64_t blk = 0; blk < n; ++blk) {
    buf_t bp = buf_getblk(vp, blk, BS, 0, 0, BLK_META);
    ASSERT_NE(bp, nullptr);
    memset(mem(bp), static_cast<int>(blk & 0xff), BS);
    buf_bdwrite(bp);
  }
  sk::buf_drain();
  EXPECT_GT(sk::buf_get_stats().pressure_writes, before.pressure_writes);
  buf_flushdirtyblks(vp, 1, 0, "test");
  EXPECT_EQ(mr.copies.load(), n);
  for (daddr64_t blk = 0; blk < n; blk += 37) {
    SCOPED_TRACE(blk);
    EXPECT_EQ(v.image(0, blk), std::vector<uint8_t>(BS, static_cast<uint8_t>(blk)));
    EXPECT_EQ(v.image(1, blk), std::vector<uint8_t>(BS, static_cast<uint8_t>(blk)));
  }
  sk::buf_set_limit(32 << 20);
}

// Block maps that split a buffer, leave holes in it or fail.
struct map_case {
  const char *name;
  // Maps [off, off + size) of file 2: device byte, run; -1 for a hole; an error to fail with.
  std::function<errno_t(volume &, off_t off, size_t size, int64_t *dev, size_t *run)> map;
  errno_t read_error;
  std::function<std::vector<uint8_t>(volume &)> read_data; // when the read succeeds
  errno_t write_error;
  // Where a successful write of 0xE7 bytes lands: the pieces (device byte, length).
  std::function<std::vector<std::pair<uint64_t, size_t>>(volume &)> written = nullptr;
};

TEST_F(BufStrategy, BufStrategyMapsRunByRun) {
  // Block 1 of file 2, in 1 KiB runs placed in reverse order in file 3's extent.
  auto reversed = [](volume &v, off_t off, size_t, int64_t *dev, size_t *run) {
    off_t in = off - BS;
    *dev = static_cast<int64_t>(v.fs->extent_start(3) + (3 - in / 1024) * 1024);
    *run = 1024;
    return 0;
  };
  auto holey = [](volume &v, off_t off, size_t size, int64_t *dev, size_t *run) {
    off_t in = off - BS;
    if (in < 1024) { *dev = static_cast<int64_t>(v.at(2, 1)); *run = 1024; }
    else if (in < 3072) { *dev = -1; *run = 2048; }
    else { *dev = static_cast<int64_t>(v.at(2, 1) + 3072); *run = size; }
    return 0;
  };
  // Block 1 of file 2 in 256-byte runs, each at the start of its own KiB of file 3's extent.
  auto scattered = [](volume &v, off_t off, size_t, int64_t *dev, size_t *run) {
    off_t in = off - BS;
    *dev = static_cast<int64_t>(v.fs->extent_start(3) + (in / 256) * 1024);
    *run = 256;
    return 0;
  };
  std::vector<map_case> cases = {
      {"reversed runs", reversed, 0,
       [](volume &v) {
         std::vector<uint8_t> d;
         for (int k = 0; k < 4; ++k) {
           auto p = pattern(v.fs->extent_start(3) + (3 - k) * 1024, 1024);
           d.insert(d.end(), p.begin(), p.end());
         }
         return d;
       },
       0,
       [](volume &v) {
         return std::vector<std::pair<uint64_t, size_t>>{{v.fs->extent_start(3), BS}};
       }},
      {"sixteen scattered runs", scattered, 0,
       [](volume &v) {
         std::vector<uint8_t> d;
         for (int k = 0; k < 16; ++k) {
           auto p = pattern(v.fs->extent_start(3) + k * 1024, 256);
           d.insert(d.end(), p.begin(), p.end());
         }
         return d;
       },
       0,
       [](volume &v) {
         std::vector<std::pair<uint64_t, size_t>> w;
         for (int k = 0; k < 16; ++k) w.push_back({v.fs->extent_start(3) + k * 1024, 256});
         return w;
       }},
      {"a hole in the middle", holey, 0,
       [](volume &v) {
         auto d = pattern(v.at(2, 1), BS);
         std::fill(d.begin() + 1024, d.begin() + 3072, 0);
         return d;
       },
       EIO},
      {"no mapping", [](volume &, off_t, size_t, int64_t *, size_t *) { return ENXIO; }, ENXIO,
       nullptr, ENXIO},
      {"an empty run",
       [](volume &v, off_t, size_t, int64_t *dev, size_t *run) {
         *dev = static_cast<int64_t>(v.at(2, 1));
         *run = 0;
         return 0;
       },
       EIO, nullptr, EIO},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    volume v;
    vnode_t vp = v.vps[2];
    v.fs->hook(vnop_blockmap_desc, [&](vnop_blockmap_args *ap) {
      int64_t dev = 0;
      size_t run = 0;
      errno_t e = c.map(v, ap->a_foffset, ap->a_size, &dev, &run);
      if (e) return e;
      *ap->a_bpn = dev < 0 ? -1 : dev / 512;
      if (ap->a_run) *ap->a_run = run;
      return 0;
    });
    buf_t bp = nullptr;
    EXPECT_EQ(buf_meta_bread(vp, 1, BS, nullptr, &bp), c.read_error);
    if (c.read_error == 0) {
      EXPECT_EQ(data_of(bp), c.read_data(v));
      EXPECT_EQ(buf_blkno(bp), buf_lblkno(bp)); // a split mapping is not kept
    }
    buf_brelse(bp);

    std::vector<uint8_t> before = v.s.bytes(0, 4 * 64 * 1024);
    bp = buf_getblk(vp, 1, BS, 0, 0, BLK_META);
    memset(mem(bp), 0xE7, BS);
    EXPECT_EQ(buf_bwrite(bp), c.write_error);
    if (c.write_error) {
      bool delayed = false;
      EXPECT_TRUE(sk::buf_is_cached(vp, 1, &delayed)); // kept for a later write
      EXPECT_TRUE(delayed);
      EXPECT_EQ(v.s.bytes(0, 4 * 64 * 1024), before); // nothing of it was written
      EXPECT_EQ(buf_invalblkno(vp, 1, 0), 0);
    } else {
      // Each run landed where the map put it, and nothing else changed.
      std::vector<uint8_t> want = before;
      for (auto [at, len] : c.written(v))
        std::fill(want.begin() + static_cast<long>(at), want.begin() + static_cast<long>(at + len),
                  0xE7);
      EXPECT_EQ(v.s.bytes(0, 4 * 64 * 1024), want);
    }
  }
}

TEST_F(BufStrategy, AStrategyThatFailsWithoutFinishingIsFinishedForIt) {
  volume v;
  vnode_t vp = v.vps[1];
  v.fs->hook(vnop_strategy_desc, [](vnop_strategy_args *) { return ENXIO; });
  buf_t bp = nullptr;
  EXPECT_EQ(buf_meta_bread(vp, 2, BS, nullptr, &bp), ENXIO);
  ASSERT_NE(bp, nullptr);
  buf_brelse(bp);
  bp = buf_getblk(vp, 2, BS, 0, 0, BLK_META);
  EXPECT_EQ(buf_bwrite(bp), ENXIO);
  v.fs->unhook(vnop_strategy_desc);
  buf_flushdirtyblks(vp, 1, 0, "test"); // the kept write goes out now
  EXPECT_EQ(v.image(1, 2), std::vector<uint8_t>(BS, 0));
}

TEST_F(BufStrategy, UnmountWritesTheDelayedBuffersOfItsVnodes) {
  auto v = std::make_unique<volume>();
  std::string path = v->s.path;
  uint64_t at = v->at(3, 2);
  buf_t bp = buf_getblk(v->vps[3], 2, BS, 0, 0, BLK_META);
  memset(mem(bp), 0x5D, BS);
  buf_bdwrite(bp);
  EXPECT_EQ(sk::buf_get_stats().delayed, 1u);
  dev_t dev = v->s.dev;
  v->s.dev = NODEV; // keep the device for a look after the unmount
  v.reset();
  EXPECT_EQ(sk::buf_get_stats().delayed, 0u);
  EXPECT_EQ(kt::read_file_range(path, at, BS), std::vector<uint8_t>(BS, 0x5D));
  sk::dev_detach(dev);
}

// buf_sync_all with wait returns only once its writes have completed, even when the strategy
// finishes them later on another thread (as a device's completion does).
TEST_F(BufStrategy, SyncAllWithWaitReturnsAfterItsWritesComplete) {
  std::mutex mu; // before the volume: the hook may still run while it unmounts
  std::vector<std::thread> completions;
  std::atomic<int> completing{0};
  volume v;
  kt::tinyfs *fs = v.fs;
  fs->hook(vnop_strategy_desc, [&, fs](vnop_strategy_args *ap) {
    if (buf_flags(ap->a_bp) & B_READ) return fs->dflt(ap);
    vnop_strategy_args copy = *ap;
    std::lock_guard<std::mutex> g(mu);
    completions.emplace_back([&, fs, copy]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the write is slow
      ++completing; // the write and its completion follow
      fs->dflt(&copy);
    });
    return 0;
  });
  for (uint32_t i = 0; i < 3; ++i) {
    buf_t bp = buf_getblk(v.vps[i], 4, BS, 0, 0, BLK_META);
    memset(mem(bp), 0x61 + i, BS);
    buf_bdwrite(bp);
  }
  EXPECT_EQ(sk::buf_sync_all(1), 0);
  EXPECT_EQ(completing.load(), 3) << "returned before its writes completed";
  EXPECT_EQ(sk::buf_get_stats().delayed, 0u);
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(v.image(i, 4), std::vector<uint8_t>(BS, static_cast<uint8_t>(0x61 + i)));
  fs->unhook(vnop_strategy_desc);
  std::lock_guard<std::mutex> g(mu);
  for (std::thread &t : completions) t.join();
}

TEST_F(BufStrategy, ACallbackTakesOverTheBufferAtCompletion) {
  volume v;
  std::vector<uint8_t> m(BS);
  struct seen {
    std::atomic<int> calls{0};
    std::vector<uint8_t> data;
  } s;
  buf_t bp = buf_alloc(v.vps[2]);
  buf_setdataptr(bp, reinterpret_cast<uintptr_t>(m.data()));
  buf_setcount(bp, BS);
  buf_setsize(bp, BS);
  buf_setlblkno(bp, 3);
  buf_setflags(bp, B_READ | B_CLUSTER);
  ASSERT_EQ(buf_setcallback(
                bp,
                [](buf_t b, void *ctx) {
                  auto *x = static_cast<seen *>(ctx);
                  x->data = data_of(b);
                  ++x->calls;
                  buf_free(b);
                },
                &s),
            0);
  EXPECT_EQ(VNOP_STRATEGY(bp), 0);
  EXPECT_EQ(s.calls.load(), 1);
  EXPECT_EQ(s.data, pattern(v.at(2, 3), BS));
  EXPECT_EQ(sk::buf_count_vnode(v.vps[2]), 0u); // never in the cache
}

TEST_F(BufStrategy, MisuseOfTheCachePanics) {
  volume v;
  buf_t bp = buf_getblk(v.vps[0], 0, BS, 0, 0, BLK_META);
  EXPECT_THROW(buf_setflags(bp, B_DELWRI), sk::kernel_panic);
  EXPECT_THROW(buf_setdataptr(bp, 0), sk::kernel_panic);
  EXPECT_EQ(buf_setcallback(bp, nullptr, nullptr), EINVAL);
  buf_brelse(bp);
  EXPECT_THROW(buf_getblk(v.vps[0], 0, 0, 0, 0, 0), sk::kernel_panic);
  EXPECT_THROW(buf_getblk(v.vps[0], 0, (1 << 20) + 1, 0, 0, 0), sk::kernel_panic);
  for (auto give_back : {+[](buf_t b) { buf_brelse(b); }, +[](buf_t b) { buf_bdwrite(b); },
                         +[](buf_t b) { buf_bawrite(b); }, +[](buf_t b) { buf_bwrite(b); }})
    EXPECT_THROW(give_back(nullptr), sk::kernel_panic); // a caller that got no buffer
  buf_t a = buf_alloc(nullptr);
  buf_biodone(a);
  EXPECT_THROW(buf_biodone(a), sk::kernel_panic);
  buf_free(a);
}

} // namespace

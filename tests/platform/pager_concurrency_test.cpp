// The page cache under concurrent use, for ThreadSanitizer and for correctness: writers rewriting
// their files page by page, readers and a mapping checking that every page they see is whole
// (the disk's, or one complete version a writer wrote), msync and memory pressure pushing and
// evicting, the background pager working against a small bound, and a thread moving a file's
// cache size up and down. At the end every file holds exactly its last version on disk.
#include "ubc_testing.h"

#include <random>
#include <thread>

using namespace kt_ubc;

namespace {

class PagerConcurrency : public UbcTest {};

constexpr uint32_t kFilePages = 128;      // 512 KiB per file
constexpr uint32_t kFiles = 4;            // 0, 1 written; 2, 3 only read
constexpr int kRounds = 12;

// Version r of page p of file f: a header naming it, then bytes that depend on all three.
std::vector<uint8_t> version(uint32_t f, int r, uint32_t p) {
  std::vector<uint8_t> v = fill(PG, static_cast<uint8_t>(f * 31 + r * 7 + p));
  v[0] = 0xA5;
  v[1] = static_cast<uint8_t>(f);
  v[2] = static_cast<uint8_t>(r);
  v[3] = static_cast<uint8_t>(p);
  return v;
}

// File 3's cache size goes down to kCut and up again: its page there may show the zeroes the
// shrink left past kCut until it is evicted and read again.
constexpr off_t kCut = (kFilePages / 3) * PG + 100;

// Whether bytes (a whole page p of file f) are the disk's original or one complete version.
bool whole(const volume &v, uint32_t f, uint32_t p, const uint8_t *bytes) {
  std::vector<uint8_t> got(bytes, bytes + PG);
  std::vector<uint8_t> orig = v.original(f, uint64_t(p) * PG, PG);
  if (got == orig) return true;
  if (f == 3 && p == kCut / PG) {
    std::fill(orig.begin() + kCut % PG, orig.end(), 0);
    return got == orig;
  }
  if (got[0] != 0xA5 || got[1] != f || got[3] != static_cast<uint8_t>(p)) return false;
  return got == version(f, got[2], p);
}

TEST_F(PagerConcurrency, EveryPageSeenIsWholeAndTheLastVersionsReachTheDisk) {
  sk::ubc_set_limit(1 << 20); // 256 frames for 512 pages of files
  sk::pager_set_background(true);
  volume v(uint64_t(kFilePages) * PG, kFiles);
  std::atomic<int> writers_left{2};
  std::atomic<uint64_t> bad{0}, checked{0};

  auto writer = [&](uint32_t f) {
    std::mt19937 rng(f + 1);
    for (int r = 1; r <= kRounds; r++) {
      // The pages of the file in runs of 1 to 16 pages, in a shuffled order of runs.
      for (uint32_t p = 0; p < kFilePages;) {
        uint32_t n = std::min<uint32_t>(1 + rng() % 16, kFilePages - p);
        std::vector<uint8_t> data;
        for (uint32_t k = 0; k < n; k++) {
          std::vector<uint8_t> page = version(f, r, p + k);
          data.insert(data.end(), page.begin(), page.end());
        }
        int flags = (rng() % 4 == 0) ? IO_SYNC : (rng() % 2 ? IO_DEFWRITE : 0);
        EXPECT_EQ(write_at(v.vp(f), p * PG, data, flags, kFilePages * PG, kFilePages * PG), 0);
        p += n;
      }
      if (r % 3 == 0) {
        EXPECT_EQ(cluster_push_ext(v.vp(f), 0, nullptr, nullptr), 0);
      }
    }
    writers_left--;
  };

  auto reader = [&](int seed) {
    std::mt19937 rng(100 + seed);
    // At least one pass, so a reader scheduled only after the writers finished still checks.
    do {
      uint32_t f = rng() % kFiles;
      uint32_t p = rng() % kFilePages;
      uint32_t n = std::min<uint32_t>(1 + rng() % 32, kFilePages - p);
      std::vector<uint8_t> got;
      // File 3's cache size moves: read it at its full size whatever the cache says.
      off_t size = f == 3 ? off_t(kFilePages) * PG : off_t(-1);
      EXPECT_EQ(read_at(v.vp(f), p * PG, n * PG, &got, size, rng() % 3 ? 0 : IO_RAOFF), 0);
      if (got.size() != n * PG) {
        bad++;
        ADD_FAILURE() << "short read of file " << f << " page " << p << ": " << got.size();
        continue;
      }
      for (uint32_t k = 0; k < n; k++)
        if (!whole(v, f, p + k, got.data() + k * PG)) {
          bad++;
          const uint8_t *b = got.data() + k * PG;
          ADD_FAILURE() << "file " << f << " page " << p + k << " header " << int(b[0]) << " "
                        << int(b[1]) << " " << int(b[2]) << " " << int(b[3]);
        }
      checked += n;
    } while (writers_left > 0);
  };

  auto mapper = [&] {
    sk::pager_mapping *m = nullptr;
    ASSERT_EQ(sk::pager_map(v.vp(2), &m), 0);
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(8 * PG);
    while (writers_left > 0) {
      uint32_t p = rng() % (kFilePages - 8);
      EXPECT_EQ(sk::pager_touch(m, p * PG, buf.size(), buf.data(), false), 0);
      for (uint32_t k = 0; k < 8; k++)
        if (!whole(v, 2, p + k, buf.data() + k * PG)) {
          bad++;
          ADD_FAILURE() << "mapped page " << p + k;
        }
    }
    sk::pager_unmap(m);
  };

  auto presser = [&] {
    int i = 0;
    while (writers_left > 0) {
      if (i++ % 2) {
        sk::pager_pressure(sk::pressure_push_dirty | sk::pressure_evict_clean);
      } else {
        for (uint32_t f = 0; f < 2; f++)
          EXPECT_EQ(ubc_msync(v.vp(f), 0, kFilePages * PG, nullptr, UBC_PUSHDIRTY), 0);
      }
      std::this_thread::yield();
    }
  };

  auto resizer = [&] {
    int i = 0;
    while (writers_left > 0) {
      EXPECT_NE(ubc_setsize(v.vp(3), i++ % 2 ? off_t(kFilePages) * PG : kCut), 0);
      std::this_thread::yield();
    }
    EXPECT_NE(ubc_setsize(v.vp(3), kFilePages * PG), 0);
  };

  std::vector<std::thread> threads;
  threads.emplace_back(writer, 0);
  threads.emplace_back(writer, 1);
  threads.emplace_back(reader, 0);
  threads.emplace_back(reader, 1);
  threads.emplace_back(mapper);
  threads.emplace_back(presser);
  threads.emplace_back(resizer);
  for (std::thread &t : threads) t.join();
  sk::pager_drain();

  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(checked.load(), 0u);
  for (uint32_t f = 0; f < 2; f++) {
    ASSERT_EQ(cluster_push_ext(v.vp(f), IO_SYNC, nullptr, nullptr), 0);
    ASSERT_EQ(ubc_msync(v.vp(f), 0, kFilePages * PG, nullptr, UBC_PUSHDIRTY | UBC_SYNC), 0);
    std::vector<uint8_t> want;
    for (uint32_t p = 0; p < kFilePages; p++) {
      std::vector<uint8_t> page = version(f, kRounds, p);
      want.insert(want.end(), page.begin(), page.end());
    }
    EXPECT_EQ(v.disk(f, 0, kFilePages * PG), want) << "file " << f;
  }
  for (uint32_t f = 2; f < kFiles; f++)
    EXPECT_EQ(v.disk(f, 0, kFilePages * PG), v.original(f, 0, kFilePages * PG));
  sk::ubc_stats st = sk::ubc_get_stats();
  EXPECT_EQ(st.busy, 0u);
  EXPECT_EQ(st.upls, 0u);
  EXPECT_EQ(st.dirty, 0u);
}

} // namespace

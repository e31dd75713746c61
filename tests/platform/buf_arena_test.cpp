// The buffer cache's buddy arena: blocks of every order, no overlap, accounting, and buddies
// merging back into whole MiB blocks whatever the order of frees.
#include "vfs/buf_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr size_t MiB = 1 << 20;

TEST(BufArena, RoundsTheRegionAndTheBlocks) {
  std::unique_ptr<sk::arena> a(sk::arena::create(MiB + 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->capacity(), 2 * MiB);
  EXPECT_EQ(a->largest_free(), MiB);
  struct {
    uint32_t size;
    size_t block;
  } cases[] = {{1, 512}, {512, 512}, {513, 1024}, {1024, 1024}, {3000, 4096},
               {4096, 4096}, {65537, 131072}, {MiB, MiB}};
  for (auto c : cases) {
    SCOPED_TRACE(c.size);
    sk::arena_block b = a->alloc(c.size);
    ASSERT_EQ(b.owner, a.get());
    EXPECT_EQ(size_t(1) << b.order, c.block);
    EXPECT_EQ(a->in_use(), c.block);
    a->free(b);
    EXPECT_EQ(a->in_use(), 0u);
  }
  EXPECT_EQ(a->alloc(0).owner, nullptr);
  EXPECT_EQ(a->alloc(MiB + 1).owner, nullptr);
  EXPECT_EQ(a->largest_free(), MiB);
}

// Fills the arena with random sizes, checks that no two blocks overlap (each holds its own
// pattern), frees in random order, and expects every MiB whole again.
TEST(BufArena, BlocksNeverOverlapAndBuddiesMerge) {
  std::unique_ptr<sk::arena> a(sk::arena::create(4 * MiB));
  ASSERT_TRUE(a);
  std::mt19937 rng(12345);
  std::vector<sk::arena_block> live;
  size_t want_used = 0;
  for (int i = 0; i < 5000; ++i) {
    uint32_t size = 512u << (rng() % 6); // 512 .. 16384
    sk::arena_block b = a->alloc(size);
    if (!b.owner) break;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.addr) % std::min<size_t>(size_t(1) << b.order, 4096),
              0u);
    memset(b.addr, static_cast<int>(live.size() & 0xff), size_t(1) << b.order);
    live.push_back(b);
    want_used += size_t(1) << b.order;
  }
  EXPECT_EQ(a->in_use(), want_used);
  EXPECT_GT(want_used, 3 * MiB); // the arena filled up before the loop ended
  for (size_t i = 0; i < live.size(); ++i) {
    const sk::arena_block &b = live[i];
    size_t n = size_t(1) << b.order;
    bool intact = std::all_of(b.addr, b.addr + n, [&](char c) {
      return static_cast<unsigned char>(c) == (i & 0xff);
    });
    ASSERT_TRUE(intact) << "block " << i << " was overwritten by another";
  }
  std::shuffle(live.begin(), live.end(), rng);
  for (auto &b : live) a->free(b);
  EXPECT_EQ(a->in_use(), 0u);
  // Four whole MiB blocks again.
  for (int i = 0; i < 4; ++i) EXPECT_NE(a->alloc(MiB).owner, nullptr) << i;
  EXPECT_EQ(a->alloc(512).owner, nullptr);
}

TEST(BufArena, AFullArenaSaysSoUntilABlockComesBack) {
  std::unique_ptr<sk::arena> a(sk::arena::create(MiB));
  std::vector<sk::arena_block> v;
  for (int i = 0; i < 256; ++i) v.push_back(a->alloc(4096));
  EXPECT_EQ(a->largest_free(), 0u);
  EXPECT_EQ(a->alloc(512).owner, nullptr);
  a->free(v[17]);
  EXPECT_EQ(a->largest_free(), 4096u);
  EXPECT_EQ(a->alloc(8192).owner, nullptr); // its buddy is still in use
  sk::arena_block b = a->alloc(4096);
  EXPECT_EQ(b.addr, v[17].addr);
  v[17] = b;
  for (auto &x : v) a->free(x);
  EXPECT_EQ(a->largest_free(), MiB);
}

} // namespace

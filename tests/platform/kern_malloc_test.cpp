// Memory tags: accounting, checks on every free, the leak report at tag free, and the
// transient failure injection that OSMalloc and the lock allocations obey.
#include "kern_testing.h"

#include <algorithm>
#include <string>
#include <vector>

using kt_kern::KernTest;

namespace {

// Frees its tag at scope end. A test must free every block under the tag first: the tag free would
// panic, and an exception leaving this destructor terminates the program.
struct tag_holder {
  OSMallocTag tag = OSMalloc_Tagalloc("kern-test-tag", OSMT_DEFAULT);
  ~tag_holder() {
    if (tag != nullptr) OSMalloc_Tagfree(tag);
  }
};

} // namespace

TEST_F(KernTest, TagCountsLiveAllocations) {
  tag_holder h;
  ASSERT_NE(h.tag, nullptr);
  EXPECT_EQ(sk::tag_find("kern-test-tag"), h.tag);
  void *a = OSMalloc(100, h.tag);
  void *b = OSMalloc_noblock(28, h.tag);
  void *z = OSMalloc(0, h.tag);
  ASSERT_TRUE(a && b && z);
  // The zero-byte block counts as a live allocation and needs its own free with size 0, but adds
  // nothing to the bytes: 100 + 28 + 0 = 128.
  EXPECT_EQ(sk::tag_live_count(h.tag), 3u);
  EXPECT_EQ(sk::tag_live_bytes(h.tag), 128u);
  OSFree(a, 100, h.tag);
  OSFree(b, 28, h.tag);
  OSFree(z, 0, h.tag);
  EXPECT_EQ(sk::tag_live_count(h.tag), 0u);
  EXPECT_EQ(sk::tag_live_bytes(h.tag), 0u);
}

// Each bad free panics with a message naming the fault, and leaves the allocation intact.
TEST_F(KernTest, BadFreesPanic) {
  tag_holder h, other;
  void *p = OSMalloc(64, h.tag);
  void *q = OSMalloc(8, h.tag);
  OSFree(q, 8, h.tag); // q is now a freed address
  int on_stack = 0;
  struct bad_free {
    const char *name;
    void *addr;
    uint32_t size;
    OSMallocTag tag;
    const char *expect;
  } cases[] = {
      {"wrong size", p, 63, h.tag, "freed with size 63 but allocated with size 64"},
      {"double free", q, 8, h.tag, "is not a live allocation"},
      {"never allocated", &on_stack, 4, h.tag, "is not a live allocation"},
      {"wrong tag", p, 64, other.tag, "but allocated under tag"},
      {"null address", nullptr, 4, h.tag, "NULL address"},
  };
  for (const bad_free &c : cases) {
    SCOPED_TRACE(c.name);
    // Caught by hand rather than with EXPECT_THROW so that the message can be compared too. A
    // missing panic is recorded without ending the loop.
    try {
      OSFree(c.addr, c.size, c.tag);
      ADD_FAILURE() << "no panic";
    } catch (const sk::kernel_panic &e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
  }
  // Only p is still live, since q was properly freed before the loop. The correct free after this
  // shows that the refused ones did not disturb p, and lets the tag go.
  EXPECT_EQ(sk::tag_live_count(h.tag), 1u);
  OSFree(p, 64, h.tag);
}

TEST_F(KernTest, TagFreeWithLiveAllocationsReportsAndPanics) {
  OSMallocTag tag = OSMalloc_Tagalloc("leaky", OSMT_DEFAULT);
  void *a = OSMalloc(10, tag);
  void *b = OSMalloc(20, tag);
  EXPECT_THROW(OSMalloc_Tagfree(tag), sk::kernel_panic);
  std::vector<std::string> log = sk::log_take();
  // Four lines are expected: a heading, one line per live block in allocation order, and the panic
  // itself. The size is asserted because the indexing below depends on it.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "OSMalloc_Tagfree(): tag \"leaky\" has 2 live allocations (30 bytes):");
  EXPECT_NE(log[1].find("of 10 bytes"), std::string::npos) << log[1];
  EXPECT_NE(log[2].find("of 20 bytes"), std::string::npos) << log[2];
  EXPECT_EQ(log[3], "panic: OSMalloc_Tagfree(): tag \"leaky\" freed with 2 live allocations (30 bytes)");
  // The tag survived the panic: clean up and free it for real.
  OSFree(a, 10, tag);
  OSFree(b, 20, tag);
  OSMalloc_Tagfree(tag);
  EXPECT_EQ(sk::tag_find("leaky"), nullptr);
}

TEST_F(KernTest, FailNthFailsOnceThenRecovers) {
  tag_holder h;
  sk::alloc_fail_scope off;
  // Counting starts at this call, so of five allocations the third, got[2], returns null and the
  // other four stay live.
  sk::alloc_fail_nth(3);
  std::vector<void *> got;
  for (int i = 0; i < 5; i++) got.push_back(OSMalloc(16, h.tag));
  EXPECT_NE(got[0], nullptr);
  EXPECT_NE(got[1], nullptr);
  EXPECT_EQ(got[2], nullptr);
  EXPECT_NE(got[3], nullptr);
  EXPECT_NE(got[4], nullptr);
  EXPECT_EQ(sk::alloc_failures_injected(), 1u);
  EXPECT_EQ(sk::tag_live_count(h.tag), 4u);
  for (void *p : got)
    if (p) OSFree(p, 16, h.tag);
}

// Every allocating kernel call counts in the same sequence, so a start-up routine's failure
// paths can be walked one allocation at a time.
TEST_F(KernTest, InjectionCoversTagAndLockAllocations) {
  sk::alloc_fail_scope off;
  struct step {
    const char *name;
    // True means the allocation returned null. Each routine frees what it got, so it can be run
    // twice without leaving anything behind.
    bool (*fails)();
  } steps[] = {
      {"lck_grp_attr_alloc_init", [] {
         lck_grp_attr_t *a = lck_grp_attr_alloc_init();
         lck_grp_attr_free(a);
         return a == nullptr;
       }},
      {"lck_grp_alloc_init", [] {
         lck_grp_t *g = lck_grp_alloc_init("g", nullptr);
         lck_grp_free(g);
         return g == nullptr;
       }},
      {"lck_attr_alloc_init", [] {
         lck_attr_t *a = lck_attr_alloc_init();
         lck_attr_free(a);
         return a == nullptr;
       }},
      {"lck_mtx_alloc_init", [] {
         lck_mtx_t *m = lck_mtx_alloc_init(nullptr, nullptr);
         if (m) lck_mtx_free(m, nullptr);
         return m == nullptr;
       }},
      {"OSMalloc_Tagalloc", [] {
         OSMallocTag t = OSMalloc_Tagalloc("t", 0);
         if (t) OSMalloc_Tagfree(t);
         return t == nullptr;
       }},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.name);
    // Armed again for each step, as an injected failure is used up by the first allocation. The
    // second call runs under the same setting and must succeed.
    sk::alloc_fail_nth(1);
    EXPECT_TRUE(s.fails());
    EXPECT_FALSE(s.fails()); // transient
  }
}

TEST_F(KernTest, OneInNIsSeededAndReplayable) {
  tag_holder h;
  sk::alloc_fail_scope off;
  // Setting the seed restarts both the sequence and the counters, so each run sees exactly 400
  // attempts; the frees are not counted.
  auto pattern = [&](uint64_t seed) {
    sk::alloc_fail_one_in(4, seed);
    std::vector<bool> failed;
    for (int i = 0; i < 400; i++) {
      void *p = OSMalloc(8, h.tag);
      failed.push_back(p == nullptr);
      if (p) OSFree(p, 8, h.tag);
    }
    EXPECT_EQ(sk::alloc_attempts(), 400u);
    return failed;
  };
  std::vector<bool> a = pattern(7), b = pattern(7), c = pattern(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // The injected count belongs to the latest run only, so it is compared with c, which is
  // initialised last.
  EXPECT_EQ(static_cast<uint64_t>(std::count(c.begin(), c.end(), true)),
            sk::alloc_failures_injected());
  size_t n = std::count(a.begin(), a.end(), true);
  // One in four of 400 is about 100. The bounds are wide, and the fixed seed gives the same count
  // on each run.
  EXPECT_GT(n, 50u); // about 100 of 400
  EXPECT_LT(n, 150u);
  sk::alloc_fail_off();
  void *p = OSMalloc(8, h.tag);
  EXPECT_NE(p, nullptr);
  OSFree(p, 8, h.tag);
}

TEST_F(KernTest, HashinitRoundsDownToPowerOfTwoAndIsAccounted) {
  OSMallocTag kt = nullptr;
  struct tc {
    int elements;
    // The mask is the bucket count less one: 10 elements round down to 8 buckets, mask 7. The last
    // case holds only while desiredvnodes lies between 16384 and 32767.
    u_long mask;
  } cases[] = {{1, 0}, {2, 1}, {10, 7}, {16, 15}, {desiredvnodes, 16383}};
  for (const tc &c : cases) {
    SCOPED_TRACE(c.elements);
    // A value that matches no expected mask, so a hashinit that failed to store one would be
    // noticed.
    u_long mask = 12345;
    void **tbl = static_cast<void **>(hashinit(c.elements, M_TEMP, &mask));
    ASSERT_NE(tbl, nullptr);
    EXPECT_EQ(mask, c.mask);
    // The bound is inclusive because there are mask + 1 buckets; even mask 0 has one bucket to
    // check.
    for (u_long i = 0; i <= mask; i++) ASSERT_EQ(tbl[i], nullptr);
    kt = sk::tag_find("kernel.hashinit");
    ASSERT_NE(kt, nullptr);
    EXPECT_EQ(sk::tag_live_bytes(kt), (mask + 1) * sizeof(void *));
    hashdestroy(tbl, M_TEMP, mask);
    EXPECT_EQ(sk::tag_live_count(kt), 0u);
  }
  sk::alloc_fail_scope off;
  sk::alloc_fail_nth(1);
  u_long mask = 0;
  EXPECT_EQ(hashinit(64, M_TEMP, &mask), nullptr);
}

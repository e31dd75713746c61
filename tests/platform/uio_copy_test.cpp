// copyin, copyout and copyinstr against the simulated user address space: every byte must be
// mapped, at and across the edges of mappings, adjacent mappings join, and a fault copies
// nothing.
#include "kern_testing.h"
#include "sk/user.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using kt_kern::KernTest;

class CopyTest : public KernTest {
protected:
  void TearDown() override {
    sk_user_unmap_all(proc_selfpid());
    KernTest::TearDown();
  }
};

TEST_F(CopyTest, EveryByteMustBeMapped) {
  char mem[64];
  for (int i = 0; i < 64; i++) mem[i] = static_cast<char>('A' + i % 26);
  user_addr_t base = sk_user_map(mem, sizeof mem);
  ASSERT_NE(base, 0u);
  EXPECT_EQ(base % 4096, 0u);

  struct range {
    int64_t start; // relative to the mapping's base
    size_t len;
    int want;
  } cases[] = {
      {0, 64, 0},       {10, 1, 0},       {63, 1, 0},       // inside
      {-1, 1, EFAULT},  {-1, 2, EFAULT},  {-4096, 4096, EFAULT}, // before the start, into it
      {0, 65, EFAULT},  {63, 2, EFAULT},  {64, 1, EFAULT},  // past the end
      {-1, 66, EFAULT}, {4096, 1, EFAULT},                   // around it; the guard page
  };
  for (const range &c : cases) {
    user_addr_t ua = base + static_cast<user_addr_t>(c.start);
    std::string dst(c.len, '#');
    EXPECT_EQ(copyin(ua, dst.data(), c.len), c.want) << c.start << "+" << c.len;
    if (c.want == 0) {
      EXPECT_EQ(dst, std::string(mem + c.start, c.len));
    } else {
      EXPECT_EQ(dst, std::string(c.len, '#')) << "a failed copyin wrote the kernel buffer";
    }

    char before[64];
    memcpy(before, mem, sizeof mem);
    std::string src(c.len, '*');
    EXPECT_EQ(copyout(src.data(), ua, c.len), c.want) << c.start << "+" << c.len;
    if (c.want != 0) {
      EXPECT_EQ(memcmp(before, mem, sizeof mem), 0) << "a failed copyout wrote";
    }
    memcpy(mem, before, sizeof mem);
  }
  char byte;
  EXPECT_EQ(copyin(0, &byte, 1), EFAULT); // NULL is never mapped
  EXPECT_EQ(copyout(&byte, 0, 1), EFAULT);
  EXPECT_EQ(copyin(0, &byte, 0), 0); // nothing to copy
  EXPECT_EQ(copyin(~user_addr_t{0}, &byte, 2), EFAULT); // wraps around
}

TEST_F(CopyTest, AdjacentMappingsJoinAndGapsFault) {
  char a[16], b[16], c[16];
  memset(a, 'a', sizeof a);
  memset(b, 'b', sizeof b);
  memset(c, 'c', sizeof c);
  const user_addr_t at = 0x700000000000 - 0x100000;
  ASSERT_EQ(sk_user_map_at(at, a, 16), 0);
  ASSERT_EQ(sk_user_map_at(at + 16, b, 16), 0);
  ASSERT_EQ(sk_user_map_at(at + 40, c, 16), 0); // 8 unmapped bytes between b and c
  EXPECT_EQ(sk_user_map_at(at + 8, c, 16), EEXIST);
  EXPECT_EQ(sk_user_map_at(at - 8, c, 9), EEXIST);
  EXPECT_EQ(sk_user_map_at(0, c, 16), EINVAL);
  EXPECT_EQ(sk_user_map_at(at + 100, nullptr, 16), EINVAL);
  EXPECT_EQ(sk_user_mapping_count(), 3u);

  char dst[32];
  ASSERT_EQ(copyin(at + 8, dst, 16), 0);
  EXPECT_EQ(std::string(dst, 16), "aaaaaaaabbbbbbbb");
  ASSERT_EQ(copyout("XXXX", at + 14, 4), 0);
  EXPECT_EQ(std::string(a + 14, 2), "XX");
  EXPECT_EQ(std::string(b, 2), "XX");
  EXPECT_EQ(copyin(at + 24, dst, 24), EFAULT); // runs through the gap
  EXPECT_EQ(copyout("ZZZZZZZZZZZZZZZZ", at + 24, 24), EFAULT);
  EXPECT_EQ(std::string(b + 8, 8), "bbbbbbbb") << "nothing is copied when any byte faults";

  // After an unmap the range faults; the host memory is the caller's and left alone.
  ASSERT_EQ(sk_user_unmap(at + 16), 0);
  EXPECT_EQ(sk_user_unmap(at + 16), ENOENT);
  EXPECT_EQ(copyin(at + 8, dst, 16), EFAULT);
  EXPECT_EQ(copyin(at, dst, 16), 0);
}

TEST_F(CopyTest, FreshMappingsKeepAGuardPage) {
  char a[4096], b[10], c[10];
  user_addr_t ua = sk_user_map(a, sizeof a);
  user_addr_t ub = sk_user_map(b, sizeof b);
  ASSERT_NE(ua, 0u);
  ASSERT_NE(ub, 0u);
  EXPECT_GE(ub, ua + sizeof a + 4096);
  char byte;
  EXPECT_EQ(copyin(ua + sizeof a, &byte, 1), EFAULT);
  EXPECT_EQ(copyin(ub - 1, &byte, 1), EFAULT);
  // A fresh mapping steers clear of one placed where the next fresh one would go.
  ASSERT_EQ(sk_user_map_at(ub + 4096 + 4096, c, sizeof c), 0);
  user_addr_t ud = sk_user_map(c, sizeof c);
  ASSERT_NE(ud, 0u);
  const user_addr_t placed = ub + 8192;
  EXPECT_TRUE(ud >= placed + 4096 + 4096 || ud + sizeof c + 4096 <= placed) << std::hex << ud;
  EXPECT_EQ(sk_user_map(nullptr, 10), 0u);
  EXPECT_EQ(sk_user_map(c, 0), 0u);
}

TEST_F(CopyTest, EachProcessHasItsOwnSpace) {
  char mine[8] = "kernel", theirs[8] = "user";
  user_addr_t k = sk_user_map(mine, sizeof mine);
  user_addr_t u = sk_user_map_pid(777, theirs, sizeof theirs);
  char dst[8];
  {
    sk::as_user as(501, 20, 777);
    EXPECT_EQ(copyin(u, dst, 8), 0);
    EXPECT_STREQ(dst, "user");
    if (k != u) {
      EXPECT_EQ(copyin(k, dst, 8), EFAULT);
    }
    EXPECT_EQ(sk_user_mapping_count(), 1u);
  }
  EXPECT_EQ(copyin(k, dst, 8), 0);
  EXPECT_STREQ(dst, "kernel");
  sk_user_unmap_all(777);
  sk::as_user as(501, 20, 777);
  EXPECT_EQ(copyin(u, dst, 8), EFAULT);
}

TEST_F(CopyTest, CopyinstrStopsAtTheNulOrTheLimit) {
  char a[8], b[8];
  memcpy(a, "abcdefgh", 8);
  memcpy(b, "ij\0klmno", 8);
  const user_addr_t at = 0x600000000000;
  ASSERT_EQ(sk_user_map_at(at, a, 8), 0);
  ASSERT_EQ(sk_user_map_at(at + 8, b, 8), 0); // the string runs across two mappings

  struct strcase {
    user_addr_t start;
    size_t len;
    int want;
    size_t done;
    const char *text;
  } cases[] = {
      {at, 64, 0, 11, "abcdefghij"},        // NUL in the second mapping
      {at + 9, 64, 0, 2, "j"},              // NUL right after one byte
      {at + 10, 64, 0, 1, ""},              // empty string
      {at, 11, 0, 11, "abcdefghij"},        // exactly room for the NUL
      {at, 10, ENAMETOOLONG, 10, nullptr},  // one byte short
      {at, 0, ENAMETOOLONG, 0, nullptr},    // no room at all
      {at + 11, 64, EFAULT, 5, nullptr},    // "klmno" then the end of the mappings
      {at - 1, 64, EFAULT, 0, nullptr},     // starts unmapped
      {0, 64, EFAULT, 0, nullptr},
  };
  for (const strcase &c : cases) {
    char dst[64];
    memset(dst, '#', sizeof dst);
    size_t done = 999;
    EXPECT_EQ(copyinstr(c.start, dst, c.len, &done), c.want) << c.start - at << "+" << c.len;
    EXPECT_EQ(done, c.done) << c.start - at << "+" << c.len;
    if (c.text != nullptr) {
      EXPECT_STREQ(dst, c.text);
    }
    EXPECT_EQ(dst[c.done], '#') << "wrote past what it reports";
  }
  char dst[16];
  EXPECT_EQ(copyinstr(at, dst, sizeof dst, nullptr), 0); // done may be NULL
}

TEST_F(CopyTest, ConcurrentCopiesAndUnmaps) {
  // Copies on several threads while other mappings come and go: every copy of the stable
  // mapping succeeds with the right bytes, none of the vanishing one touches freed memory.
  static char stable[256];
  for (int i = 0; i < 256; i++) stable[i] = static_cast<char>(i);
  user_addr_t s = sk_user_map(stable, sizeof stable);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++)
    readers.emplace_back([&] {
      char dst[256];
      while (!stop.load()) {
        if (copyin(s, dst, sizeof dst) != 0 || memcmp(dst, stable, sizeof dst) != 0) bad++;
      }
    });
  for (int i = 0; i < 2000; i++) {
    std::vector<char> mem(128, 'v');
    user_addr_t v = sk_user_map(mem.data(), mem.size());
    char dst[128];
    if (copyin(v, dst, sizeof dst) != 0) bad++;
    sk_user_unmap(v);
    if (copyin(v, dst, sizeof dst) != EFAULT) bad++;
  }
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

} // namespace

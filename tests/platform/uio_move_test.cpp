// uio: vectors, residual and offset accounting, uiomove in both directions across several
// vectors, reset, duplicate, and user-space uios that go through copyin/copyout.
#include "kern_testing.h"
#include "sk/user.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using kt_kern::KernTest;

// uio_addiov takes addresses as user_addr_t even for kernel space, and uio_curriovbase hands them
// back in that form, so both sides of a comparison go through here.
user_addr_t kaddr(const void *p) { return CAST_USER_ADDR_T(p); }

// Frees the uio at scope end, so a failing assertion does not leak it.
struct uio_holder {
  uio_t u;
  explicit uio_holder(uio_t x) : u(x) {}
  // Runs for a null uio as well, when a create or duplicate failed and the ASSERT after it left
  // the test.
  ~uio_holder() { uio_free(u); }
};

class UioTest : public KernTest {};

TEST_F(UioTest, ReadScattersAcrossVectorsInPieces) {
  char a[4], b[1], c[8];
  memset(a, '.', sizeof a);
  memset(c, '.', sizeof c);
  // UIO_READ makes uiomove copy from the kernel buffer into the vectors. The start offset of 1000
  // lets the offset checks tell an advance from a plain byte count.
  uio_holder h(uio_create(3, 1000, UIO_SYSSPACE, UIO_READ));
  ASSERT_NE(h.u, nullptr);
  ASSERT_EQ(uio_addiov(h.u, kaddr(a), sizeof a), 0);
  ASSERT_EQ(uio_addiov(h.u, kaddr(b), 0), 0); // an empty vector is passed over
  ASSERT_EQ(uio_addiov(h.u, kaddr(c), sizeof c), 0);
  EXPECT_EQ(uio_resid(h.u), 12);
  EXPECT_EQ(uio_iovcnt(h.u), 3);
  EXPECT_EQ(uio_rw(h.u), UIO_READ);
  EXPECT_FALSE(uio_isuserspace(h.u));

  const char *src = "0123456789ABCDEF";
  // Four bytes fill a, b takes none and two go to c. The vector count falls from 3 to 1 because
  // both the used-up and the empty vector are passed, leaving 12 - 6 = 6 bytes at offset 1006.
  ASSERT_EQ(uiomove(src, 6, h.u), 0);
  EXPECT_EQ(std::string(a, 4), "0123");
  EXPECT_EQ(std::string(c, 2), "45");
  EXPECT_EQ(uio_resid(h.u), 6);
  EXPECT_EQ(uio_offset(h.u), 1006);
  EXPECT_EQ(uio_iovcnt(h.u), 1);
  EXPECT_EQ(uio_curriovbase(h.u), kaddr(c + 2));
  EXPECT_EQ(uio_curriovlen(h.u), 6u);

  // Asking for more than is left moves only the residual count.
  ASSERT_EQ(uiomove(src + 6, 100, h.u), 0);
  // The 100 asked for is cut to the 6 left. That limit also keeps the copy inside src, which has
  // only 10 characters after the first 6.
  EXPECT_EQ(std::string(c, 8), "456789AB");
  EXPECT_EQ(uio_resid(h.u), 0);
  EXPECT_EQ(uio_offset(h.u), 1012);
  EXPECT_EQ(uio_iovcnt(h.u), 0);
  // With no vector left there is no current one, so base and length both read as 0.
  EXPECT_EQ(uio_curriovbase(h.u), 0u);
  EXPECT_EQ(uio_curriovlen(h.u), 0u);
  // A used-up uio moves nothing and succeeds.
  EXPECT_EQ(uiomove(src, 4, h.u), 0);
  EXPECT_EQ(uio_offset(h.u), 1012);
}

TEST_F(UioTest, WriteGathersFromVectorsIntoTheKernelBuffer) {
  char a[] = "hello ", b[] = "world";
  uio_holder h(uio_create(2, 0, UIO_SYSSPACE, UIO_WRITE));
  // Lengths 6 and 5 leave out the terminating NULs, so the strings join; the zeroed dst supplies
  // the final one.
  ASSERT_EQ(uio_addiov(h.u, kaddr(a), 6), 0);
  ASSERT_EQ(uio_addiov(h.u, kaddr(b), 5), 0);
  char dst[16] = {};
  ASSERT_EQ(uiomove(dst, 8, h.u), 0);
  // Only 11 - 8 = 3 bytes remain, so this call moves 3 of the 8 it asks for and still returns 0.
  ASSERT_EQ(uiomove(dst + 8, 8, h.u), 0);
  EXPECT_STREQ(dst, "hello world");
  EXPECT_STREQ(a, "hello "); // the uio's memory is only read
  EXPECT_EQ(uio_offset(h.u), 11);
  EXPECT_EQ(uio_resid(h.u), 0);
}

TEST_F(UioTest, SetResidLimitsTransfersWithoutMovingVectors) {
  char buf[10];
  memset(buf, '.', sizeof buf);
  uio_holder h(uio_create(1, 0, UIO_SYSSPACE, UIO_READ));
  ASSERT_EQ(uio_addiov(h.u, kaddr(buf), sizeof buf), 0);
  uio_setresid(h.u, 3);
  EXPECT_EQ(uio_resid(h.u), 3);
  // The residual is a separate limit: lowering it to 3 does not shorten the vector, which still
  // has room for 10.
  EXPECT_EQ(uio_curriovlen(h.u), 10u);
  ASSERT_EQ(uiomove("abcdef", 6, h.u), 0);
  EXPECT_EQ(std::string(buf, 4), "abc.");
  EXPECT_EQ(uio_resid(h.u), 0);
  // A count above what the vectors hold moves only what they hold.
  uio_setresid(h.u, 1000);
  // The vector has 10 - 3 = 7 bytes left, so "0123456" is copied and the offset ends at 3 + 7 = 10
  // despite the residual of 1000.
  ASSERT_EQ(uiomove("0123456789", 10, h.u), 0);
  EXPECT_EQ(std::string(buf, 10), "abc0123456");
  EXPECT_EQ(uio_offset(h.u), 10);
  // A negative count is taken as 0.
  uio_setresid(h.u, -5);
  EXPECT_EQ(uio_resid(h.u), 0);
}

TEST_F(UioTest, ResetEmptiesAndKeepsTheSlotCount) {
  char buf[4];
  uio_holder h(uio_create(2, 7, UIO_SYSSPACE, UIO_READ));
  EXPECT_EQ(uio_addiov(h.u, kaddr(buf), 2), 0);
  EXPECT_EQ(uio_addiov(h.u, kaddr(buf + 2), 2), 0);
  EXPECT_EQ(uio_addiov(h.u, kaddr(buf), 1), -1); // full: nothing changes
  EXPECT_EQ(uio_resid(h.u), 4);
  ASSERT_EQ(uiomove("xy", 2, h.u), 0);

  // Comes after a partial move on purpose: the leftover residual, the current vector and the old
  // offset must all be gone, while the two slots stay usable.
  uio_reset(h.u, 50, UIO_USERSPACE64, UIO_WRITE);
  EXPECT_EQ(uio_offset(h.u), 50);
  EXPECT_EQ(uio_resid(h.u), 0);
  EXPECT_EQ(uio_iovcnt(h.u), 0);
  EXPECT_EQ(uio_rw(h.u), UIO_WRITE);
  EXPECT_TRUE(uio_isuserspace(h.u));
  // These addresses are not mapped. uio_addiov only records them; a fault can show up no earlier
  // than uiomove.
  EXPECT_EQ(uio_addiov(h.u, 0x1000, 10), 0);
  EXPECT_EQ(uio_addiov(h.u, 0x2000, 10), 0);
  EXPECT_EQ(uio_addiov(h.u, 0x3000, 10), -1);
  EXPECT_EQ(uio_resid(h.u), 20);
  // A physical space makes uio_create return null, but uio_reset has no return value for that and
  // panics.
  EXPECT_THROW(uio_reset(h.u, 0, UIO_PHYS_SYSSPACE, UIO_READ), sk::kernel_panic);
}

TEST_F(UioTest, CreateRefusesBadArguments) {
  struct bad {
    int iovcount;
    off_t offset;
    int space;
    int rw;
  } cases[] = {
      {-1, 0, UIO_SYSSPACE, UIO_READ},         {UIO_MAXIOV + 1, 0, UIO_SYSSPACE, UIO_READ},
      {1, -1, UIO_SYSSPACE, UIO_READ},         {1, 0, UIO_PHYS_USERSPACE, UIO_READ},
      {1, 0, UIO_PHYS_SYSSPACE, UIO_READ},     {1, 0, UIO_PHYS_USERSPACE32, UIO_READ},
      {1, 0, UIO_PHYS_USERSPACE64, UIO_READ},  {1, 0, 12, UIO_READ},
      {1, 0, UIO_SYSSPACE, 2},                 {1, 0, UIO_SYSSPACE, -1},
  };
  // Each row breaks one argument and keeps the others valid, so a null result points at that
  // argument.
  for (const bad &c : cases) {
    uio_t u = uio_create(c.iovcount, c.offset, c.space, c.rw);
    EXPECT_EQ(u, nullptr) << c.iovcount << " " << c.offset << " " << c.space << " " << c.rw;
    // u is null when the refusal works, so this also checks that uio_free accepts null.
    uio_free(u);
  }
  // Every space the kernel names as virtual is accepted; the user ones are user space.
  struct good {
    int space;
    bool user;
  } spaces[] = {{UIO_USERSPACE, true},   {UIO_USERISPACE, true},   {UIO_SYSSPACE, false},
                {UIO_USERSPACE32, true}, {UIO_USERISPACE32, true}, {UIO_USERSPACE64, true},
                {UIO_USERISPACE64, true}, {UIO_SYSSPACE32, false}};
  for (const good &g : spaces) {
    // A count of 0 is allowed and gives a uio without slots, so every uio_addiov on it must fail.
    uio_holder h(uio_create(0, 0, g.space, UIO_READ));
    ASSERT_NE(h.u, nullptr) << g.space;
    EXPECT_EQ(uio_isuserspace(h.u) != 0, g.user) << g.space;
    EXPECT_EQ(uio_addiov(h.u, 0x1000, 1), -1); // no slot at all
  }
  // The limit itself is accepted; one above it is refused in the first table.
  uio_holder max(uio_create(UIO_MAXIOV, 0, UIO_SYSSPACE, UIO_READ));
  EXPECT_NE(max.u, nullptr);
}

TEST_F(UioTest, AllocationFailureGivesNull) {
  sk::alloc_fail_scope scope;
  sk::alloc_fail_nth(1);
  EXPECT_EQ(uio_create(1, 0, UIO_SYSSPACE, UIO_READ), nullptr);
  // Succeeds without disarming anything, as the armed failure was spent on the create before. It
  // has to be armed again for the duplicate.
  uio_holder h(uio_create(1, 0, UIO_SYSSPACE, UIO_READ));
  ASSERT_NE(h.u, nullptr);
  sk::alloc_fail_nth(1);
  EXPECT_EQ(uio_duplicate(h.u), nullptr);
}

TEST_F(UioTest, UpdateAdvancesAndPanicsPastTheVector) {
  char buf[8];
  uio_holder h(uio_create(3, 0, UIO_SYSSPACE, UIO_READ));
  uio_addiov(h.u, kaddr(buf), 3);
  uio_addiov(h.u, kaddr(buf), 0);
  uio_addiov(h.u, kaddr(buf + 3), 5);
  uio_update(h.u, 2);
  EXPECT_EQ(uio_curriovbase(h.u), kaddr(buf + 2));
  EXPECT_EQ(uio_curriovlen(h.u), 1u);
  EXPECT_EQ(uio_resid(h.u), 6);
  EXPECT_EQ(uio_offset(h.u), 2);
  uio_update(h.u, 1); // used up: the empty vector after it is skipped too
  EXPECT_EQ(uio_iovcnt(h.u), 1);
  EXPECT_EQ(uio_curriovbase(h.u), kaddr(buf + 3));
  // An update may not go past the current vector, which has 5 bytes left here; 6 panics before any
  // count changes.
  EXPECT_THROW(uio_update(h.u, 6), sk::kernel_panic);
  EXPECT_EQ(uio_resid(h.u), 5); // the refused update changed nothing
  uio_update(h.u, 5);
  EXPECT_EQ(uio_resid(h.u), 0);
  // No vector is left, so even one byte is too many. Unlike uiomove, uio_update does not cut the
  // count down.
  EXPECT_THROW(uio_update(h.u, 1), sk::kernel_panic);
}

TEST_F(UioTest, DuplicateIsIndependent) {
  char a[4] = {}, b[4] = {};
  uio_holder h(uio_create(2, 10, UIO_SYSSPACE, UIO_READ));
  uio_addiov(h.u, kaddr(a), 4);
  uio_addiov(h.u, kaddr(b), 4);
  ASSERT_EQ(uiomove("1234", 4, h.u), 0); // first vector used up before the copy
  // The copy takes over the current position, not the starting one: offset 10 + 4 = 14 with one
  // vector left.
  uio_holder d(uio_duplicate(h.u));
  ASSERT_NE(d.u, nullptr);
  EXPECT_EQ(uio_offset(d.u), 14);
  EXPECT_EQ(uio_resid(d.u), 4);
  EXPECT_EQ(uio_iovcnt(d.u), 1);
  ASSERT_EQ(uiomove("wxyz", 4, d.u), 0);
  // Both uios describe the same memory, so the bytes land in b; only the position and counts are
  // separate.
  EXPECT_EQ(std::string(b, 4), "wxyz");
  EXPECT_EQ(uio_resid(h.u), 4); // the original is untouched
  EXPECT_EQ(uio_offset(h.u), 14);
}

TEST_F(UioTest, BadArgumentsOfUiomove) {
  char buf[4];
  uio_holder h(uio_create(1, 0, UIO_SYSSPACE, UIO_READ));
  uio_addiov(h.u, kaddr(buf), 4);
  EXPECT_EQ(uiomove("abcd", -1, h.u), EINVAL);
  EXPECT_EQ(uiomove(nullptr, 4, h.u), EFAULT);
  EXPECT_EQ(uiomove("abcd", 4, nullptr), EINVAL);
  // None of the refused calls used up any of the uio, so the uiomove64 below can still fill all of
  // buf.
  EXPECT_EQ(uio_resid(h.u), 4);
  uio_holder null_vec(uio_create(1, 0, UIO_SYSSPACE, UIO_READ));
  uio_addiov(null_vec.u, 0, 4);
  // A null vector base is reported as a fault when bytes are to be moved, while a length of 0
  // succeeds without looking at it.
  EXPECT_EQ(uiomove("abcd", 4, null_vec.u), EFAULT);
  EXPECT_EQ(uiomove("abcd", 0, null_vec.u), 0);
  // uiomove64 takes the kernel buffer as an address.
  ASSERT_EQ(uiomove64(static_cast<addr64_t>(reinterpret_cast<uintptr_t>("wxyz")), 4, h.u), 0);
  EXPECT_EQ(std::string(buf, 4), "wxyz");
}

TEST_F(UioTest, UserSpaceGoesThroughTheProcessMappings) {
  char first[4] = {}, second[4] = {};
  user_addr_t u1 = sk_user_map(first, sizeof first);
  user_addr_t u2 = sk_user_map(second, sizeof second);
  ASSERT_NE(u1, 0u);
  ASSERT_NE(u2, 0u);
  {
    uio_holder h(uio_create(2, 0, UIO_USERSPACE64, UIO_READ));
    uio_addiov(h.u, u1, 4);
    uio_addiov(h.u, u2, 4);
    ASSERT_EQ(uiomove("abcdefgh", 8, h.u), 0);
    EXPECT_EQ(std::string(first, 4), "abcd");
    EXPECT_EQ(std::string(second, 4), "efgh");
  }
  {
    // The second vector faults: the first stays moved and accounted, the second is untouched.
    ASSERT_EQ(sk_user_unmap(u2), 0);
    // Clears the "efgh" left by the block above, so a stray write to the second buffer would show.
    memset(second, '.', sizeof second);
    uio_holder h(uio_create(2, 0, UIO_USERSPACE, UIO_READ));
    uio_addiov(h.u, u1, 4);
    uio_addiov(h.u, u2, 4);
    EXPECT_EQ(uiomove("ABCDEFGH", 8, h.u), EFAULT);
    EXPECT_EQ(std::string(first, 4), "ABCD");
    EXPECT_EQ(std::string(second, 4), "....");
    EXPECT_EQ(uio_resid(h.u), 4);
    EXPECT_EQ(uio_offset(h.u), 4);
    // The uio stops exactly at the vector that faulted, with residual and offset matching the 4
    // bytes that did arrive.
    EXPECT_EQ(uio_curriovbase(h.u), u2);
  }
  {
    // UIO_WRITE reverses the copy: dst receives the "ABCD" that the block above left in first.
    uio_holder h(uio_create(1, 0, UIO_USERSPACE32, UIO_WRITE));
    uio_addiov(h.u, u1, 4);
    char dst[5] = {};
    ASSERT_EQ(uiomove(dst, 4, h.u), 0);
    EXPECT_STREQ(dst, "ABCD");
  }
  // Another process does not see this one's mappings.
  {
    // Acts as process 4242 until the scope ends; u1 was mapped for the test's own process, so here
    // it faults.
    sk::as_user other(501, 20, 4242);
    uio_holder h(uio_create(1, 0, UIO_USERSPACE, UIO_READ));
    uio_addiov(h.u, u1, 4);
    EXPECT_EQ(uiomove("zzzz", 4, h.u), EFAULT);
  }
  EXPECT_EQ(std::string(first, 4), "ABCD");
  EXPECT_EQ(sk_user_unmap(u1), 0);
}

} // namespace

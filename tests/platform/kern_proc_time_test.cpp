// Processes, credentials and vfs contexts per thread; the wall clock the test controls set and
// freeze; uptime.
#include "kern_testing.h"

using kt_kern::KernTest;

TEST_F(KernTest, ThreadsStartAsKernelProcess) {
  EXPECT_EQ(proc_selfpid(), 0);
  EXPECT_EQ(proc_self(), sk::proc_kernel());
  EXPECT_TRUE(kauth_cred_issuser(kauth_cred_get()));
  vfs_context_t k = vfs_context_kernel();
  EXPECT_EQ(vfs_context_proc(k), sk::proc_kernel());
  EXPECT_TRUE(vfs_context_issuser(k));
  EXPECT_TRUE(vfs_context_is64bit(k));
}

TEST_F(KernTest, AsUserChangesOnlyTheCallingThread) {
  {
    sk::as_user u(501, 20, 4242);
    EXPECT_EQ(proc_selfpid(), 4242);
    EXPECT_EQ(proc_pid(proc_self()), 4242);
    vfs_context_t ctx = vfs_context_current();
    EXPECT_EQ(vfs_context_proc(ctx), u.proc());
    EXPECT_EQ(kauth_cred_getuid(vfs_context_ucred(ctx)), 501u);
    EXPECT_EQ(kauth_cred_getgid(vfs_context_ucred(ctx)), 20u);
    EXPECT_FALSE(vfs_context_issuser(ctx));
    // A new thread does not inherit its creator's identity: it starts as process 0 with superuser
    // rights while the creator is still user 501.
    std::thread([] {
      EXPECT_EQ(proc_selfpid(), 0);
      EXPECT_TRUE(vfs_context_issuser(vfs_context_current()));
    }).join();
    // A created context keeps the caller's identity after the caller changes.
    vfs_context_t copy = vfs_context_create(nullptr);
    ASSERT_NE(copy, nullptr);
    // Null puts this thread back on the kernel process, uid 0, while the copy still answers 501.
    // The user's process is set again before the scope ends.
    sk::set_current_proc(nullptr);
    EXPECT_EQ(kauth_cred_getuid(vfs_context_ucred(copy)), 501u);
    EXPECT_EQ(kauth_cred_getuid(vfs_context_ucred(vfs_context_current())), 0u);
    sk::set_current_proc(u.proc());
    EXPECT_EQ(vfs_context_rele(copy), 0);
  }
  EXPECT_EQ(proc_selfpid(), 0);
  EXPECT_EQ(sk::run_as(99, 99, [] { return kauth_cred_getuid(kauth_cred_get()); }), 99u);
  // Only a context obtained from a create call may be released; the thread's current one is not
  // the caller's to give up, so this panics.
  EXPECT_THROW(vfs_context_rele(vfs_context_current()), sk::kernel_panic);
}

TEST_F(KernTest, WallClockSetFrozenAdvancedReleased) {
  struct timespec set = {1700000000, 123456789};
  sk::clock_set_wall(set, true);
  struct timespec a, b;
  struct timeval tv;
  nanotime(&a);
  nanotime(&b);
  microtime(&tv);
  EXPECT_EQ(a.tv_sec, set.tv_sec);
  EXPECT_EQ(a.tv_nsec, set.tv_nsec);
  EXPECT_EQ(b.tv_nsec, a.tv_nsec);
  EXPECT_EQ(tv.tv_sec, set.tv_sec);
  // Microseconds are truncated, not rounded: 123456789 ns gives 123456 and drops the last 789 ns.
  EXPECT_EQ(tv.tv_usec, 123456);
  // 123456789 + 900000000 = 1023456789 ns, so one second is carried and 23456789 ns remain.
  sk::clock_advance_wall(900000000); // crosses a second
  nanotime(&a);
  EXPECT_EQ(a.tv_sec, set.tv_sec + 1);
  EXPECT_EQ(a.tv_nsec, 23456789);
  // Running from a set time: never before it.
  sk::clock_set_wall(set, false);
  nanotime(&a);
  EXPECT_TRUE(a.tv_sec > set.tv_sec || (a.tv_sec == set.tv_sec && a.tv_nsec >= set.tv_nsec));
  // The clock is running, so an exact match cannot be expected; a minute leaves room for a slow
  // machine.
  EXPECT_LT(a.tv_sec, set.tv_sec + 60);
  sk::clock_release_wall();
  nanotime(&a);
  EXPECT_GT(a.tv_sec, 1600000000); // the host's clock again
}

TEST_F(KernTest, UptimeIsMonotonicAndUnaffectedByWallClock) {
  struct timespec u1, u2;
  nanouptime(&u1);
  // A wall clock frozen at zero would pull uptime backwards if uptime were derived from it.
  sk::clock_set_wall({0, 0}, true);
  nanouptime(&u2);
  EXPECT_TRUE(u2.tv_sec > u1.tv_sec || (u2.tv_sec == u1.tv_sec && u2.tv_nsec >= u1.tv_nsec));
  struct timeval tv;
  microuptime(&tv);
  // Only whole seconds are compared, because a timeval has no nanoseconds to set against u2.
  EXPECT_GE(tv.tv_sec, u2.tv_sec);
  EXPECT_LT(tv.tv_usec, 1000000);
}

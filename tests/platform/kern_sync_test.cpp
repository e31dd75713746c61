// Sleep and wake-up: the interlock is dropped while asleep and retaken (or not, with PDROP),
// timeouts report EWOULDBLOCK, wakeup wakes all and wakeup_one one sleeper, no wake-up is lost
// between the caller's check and its sleep. And the atomics return the old value.
#include "kern_testing.h"

#include <atomic>
#include <vector>

using kt_kern::KernTest;
using kt_kern::test_group;
using kt_kern::wait_for;

namespace {

// The group is declared before the mutex, so it exists when the mutex is initialised and is freed
// after the mutex is destroyed. The reverse order would trip the group's check for remaining
// locks.
struct mtx_fixture {
  test_group g;
  lck_mtx_t m;
  mtx_fixture() { lck_mtx_init(&m, g.grp, nullptr); }
  ~mtx_fixture() { lck_mtx_destroy(&m, g.grp); }
};

} // namespace

TEST_F(KernTest, MsleepDropsInterlockAndRetakesUnlessPdrop) {
  for (int pri : {PINOD, PINOD | PDROP}) {
    SCOPED_TRACE(pri);
    mtx_fixture f;
    int chan = 0;
    bool woke = false;
    std::thread t([&] {
      // Waiting for the sleeper first ensures that the wake-up has someone to reach.
      wait_for([&] { return sk::sleepers(&chan) == 1; });
      lck_mtx_lock(&f.m); // possible only because the sleeper dropped it
      woke = true;
      wakeup(&chan);
      lck_mtx_unlock(&f.m);
    });
    lck_mtx_lock(&f.m);
    int rc = 0;
    // The flag, not the return from msleep, decides that the wait is over. It is written under the
    // mutex, so the PDROP pass must lock again before the condition is read.
    while (!woke && rc == 0) {
      rc = msleep(&chan, &f.m, pri, "test", nullptr);
      if (pri & PDROP) {
        EXPECT_FALSE(sk::mtx_owned(&f.m));
        lck_mtx_lock(&f.m);
      } else {
        EXPECT_TRUE(sk::mtx_owned(&f.m));
      }
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(woke);
    lck_mtx_unlock(&f.m);
    t.join();
  }
}

TEST_F(KernTest, MsleepTimesOut) {
  mtx_fixture f;
  struct tc {
    int pri;
    struct timespec ts;
  } cases[] = {{PINOD, {0, 2000000}}, {PINOD | PDROP, {0, 1000}}, {PINOD, {-1, 0}}};
  int chan = 0;
  for (tc &c : cases) {
    lck_mtx_lock(&f.m);
    EXPECT_EQ(msleep(&chan, &f.m, c.pri, "timeout", &c.ts), EWOULDBLOCK);
    // The kernel interface uses Darwin's number, which differs from that of hosts such as Linux,
    // where it is 11.
    EXPECT_EQ(EWOULDBLOCK, 35);
    // PDROP holds on a timeout too: the mutex comes back unlocked, so the unlock below is
    // conditional. The negative timeout in the last case also expires instead of sleeping forever.
    EXPECT_EQ(sk::mtx_owned(&f.m), (c.pri & PDROP) == 0);
    if (sk::mtx_owned(&f.m)) lck_mtx_unlock(&f.m);
  }
  EXPECT_EQ(sk::sleepers(&chan), 0u);
  // Without an interlock.
  struct timespec ts = {0, 1000};
  EXPECT_EQ(msleep(&chan, nullptr, PINOD, "timeout", &ts), EWOULDBLOCK);
}

TEST_F(KernTest, WakeupWakesAllWakeupOneWakesOne) {
  constexpr unsigned n = 4;
  int chan = 0, other = 0;
  std::atomic<unsigned> woken{0};
  std::vector<std::thread> ts;
  for (unsigned i = 0; i < n; i++)
    ts.emplace_back([&] {
      EXPECT_EQ(msleep(&chan, nullptr, PINOD, "w", nullptr), 0);
      woken++;
    });
  // All four must be asleep before any wake-up is sent; a thread arriving later would miss it and
  // the join would hang.
  wait_for([&] { return sk::sleepers(&chan) == n; });
  wakeup(&other); // another channel wakes nobody
  EXPECT_EQ(sk::sleepers(&chan), n);
  wakeup_one(reinterpret_cast<caddr_t>(&chan));
  // Each thread counts itself only after msleep returns, so this waits for the single wake-up to
  // take full effect before the remaining three are checked.
  wait_for([&] { return woken.load() == 1; });
  EXPECT_EQ(sk::sleepers(&chan), n - 1);
  wakeup(&chan);
  for (auto &t : ts) t.join();
  EXPECT_EQ(woken.load(), n);
  EXPECT_EQ(sk::sleepers(&chan), 0u);
}

// The check-then-sleep pattern under the interlock never misses a wake-up: a hang here is the
// failure.
TEST_F(KernTest, PingPongLosesNoWakeup) {
  mtx_fixture f;
  int turn = 0;
  constexpr int rounds = 2000;
  // Both players read and change turn only under the mutex, and msleep releases it without a gap
  // in which the other's wakeup could go unseen.
  auto player = [&](int me) {
    for (int i = 0; i < rounds; i++) {
      lck_mtx_lock(&f.m);
      while (turn != me) msleep(&turn, &f.m, PINOD, "pong", nullptr);
      turn = 1 - me;
      wakeup(&turn);
      lck_mtx_unlock(&f.m);
    }
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  // Each of the 4000 moves flips turn, an even number, so it ends where it began.
  EXPECT_EQ(turn, 0);
}

TEST_F(KernTest, MsleepMisusePanics) {
  mtx_fixture f;
  lck_spin_t s;
  lck_spin_init(&s, f.g.grp, nullptr);
  int chan = 0;
  EXPECT_THROW(msleep(&chan, &f.m, PINOD, "x", nullptr), sk::kernel_panic); // mutex not held
  lck_spin_lock(&s);
  // Sleeping is refused while any spin lock is held, even one not passed as the interlock. The
  // panic leaves it locked, hence the unlock that follows.
  EXPECT_THROW(msleep(&chan, nullptr, PINOD, "x", nullptr), sk::kernel_panic);
  lck_spin_unlock(&s);
  lck_spin_destroy(&s, f.g.grp);
  EXPECT_EQ(sk::sleepers(&chan), 0u);
}

TEST_F(KernTest, AtomicsReturnOldValue) {
  volatile uint32_t w = 0x0f;
  EXPECT_EQ(OSBitOrAtomic(0xf0, &w), 0x0fu);
  EXPECT_EQ(w, 0xffu);
  EXPECT_EQ(OSBitAndAtomic(~0x3u, &w), 0xffu);
  EXPECT_EQ(w, 0xfcu);
  EXPECT_TRUE(OSCompareAndSwap(0xfc, 1, &w));
  // The first swap already stored 1, so the comparison with 0xfc fails and w keeps its value.
  EXPECT_FALSE(OSCompareAndSwap(0xfc, 2, &w));
  EXPECT_EQ(w, 1u);
  volatile int32_t i = 5;
  EXPECT_EQ(OSIncrementAtomic(&i), 5);
  EXPECT_EQ(OSDecrementAtomic(&i), 6);
  EXPECT_EQ(OSAddAtomic(-10, &i), 5);
  EXPECT_EQ(i, -5);
  // A value beyond 32 bits, so that an operation working on only the low half would be caught.
  volatile int64_t l = int64_t{1} << 40;
  EXPECT_EQ(OSAddAtomic64(1, &l), int64_t{1} << 40);
  EXPECT_EQ(OSIncrementAtomic64(&l), (int64_t{1} << 40) + 1);
  EXPECT_EQ(OSDecrementAtomic64(&l), (int64_t{1} << 40) + 2);

  // Concurrent bit setting loses no bit.
  volatile uint32_t bits = 0;
  std::vector<std::thread> ts;
  // b is captured by value because the loop changes it while threads start; bits is shared. A
  // plain read-modify-write could overwrite a neighbour's bit.
  for (int b = 0; b < 32; b++) ts.emplace_back([&, b] { OSBitOrAtomic(1u << b, &bits); });
  for (auto &t : ts) t.join();
  EXPECT_EQ(bits, 0xffffffffu);
}

// Without a continuation the call comes back to its caller.
TEST_F(KernTest, ThreadBlockReturns) { EXPECT_EQ(thread_block(THREAD_CONTINUE_NULL), 0); }

// Kernel locks: owner tracking and assertions, no recursion, try-lock that never waits, the
// upgrade that drops the lock when it fails (by contention or forced), the atomic downgrade,
// and mutual exclusion under load.
#include "kern_testing.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using kt_kern::KernTest;
using kt_kern::test_group;
using kt_kern::wait_for;

namespace {

// Checks the lock calls from one thread and from several, using sk:: probes that report holds,
// readers and waiters. Where order matters, threads are lined up by polling an atomic flag or
// sk::rw_waiters, so the next step starts only when the other thread has reached its place. Misuse
// is expected to throw sk::kernel_panic and to leave the lock as it was. This fixture pairs a
// read-write lock with its group; the lock is destroyed in the destructor's body, before the group
// member goes.
struct rw_fixture {
  test_group g;
  lck_rw_t rw;
  rw_fixture() { lck_rw_init(&rw, g.grp, nullptr); }
  ~rw_fixture() { lck_rw_destroy(&rw, g.grp); }
};

// Holds rw in a mode on another thread until released.
struct holder {
  lck_rw_t *rw;
  // held is set by the thread once it has the lock; release is set by drop() to let it go.
  std::atomic<bool> held{false}, release{false};
  std::thread t;
  // Returns only when the thread holds the lock, so the caller can test against it at once.
  holder(lck_rw_t *l, lck_rw_type_t type) : rw(l) {
    t = std::thread([this, type] {
      if (type == LCK_RW_TYPE_SHARED)
        lck_rw_lock_shared(rw);
      else
        lck_rw_lock_exclusive(rw);
      held = true;
      wait_for([&] { return release.load(); });
      // Holds are tracked per thread, so the thread that took the lock must also be the one to
      // drop it.
      lck_rw_done(rw);
    });
    wait_for([&] { return held.load(); });
  }
  // May be called early and again by the destructor; the joinable check makes the second call do
  // nothing.
  void drop() {
    release = true;
    if (t.joinable()) t.join();
  }
  ~holder() { drop(); }
};

} // namespace

TEST_F(KernTest, RwOwnerTrackingFollowsEveryTransition) {
  rw_fixture f;
  EXPECT_EQ(sk::locks_held(), 0u);
  lck_rw_lock_shared(&f.rw);
  EXPECT_TRUE(sk::rw_held_shared(&f.rw));
  EXPECT_FALSE(sk::rw_held_exclusive(&f.rw));
  lck_rw_assert(&f.rw, LCK_RW_ASSERT_SHARED);
  lck_rw_assert(&f.rw, LCK_RW_ASSERT_HELD);
  // Held shared is not enough for the exclusive assertion, which panics.
  EXPECT_THROW(lck_rw_assert(&f.rw, LCK_RW_ASSERT_EXCLUSIVE), sk::kernel_panic);
  // Another thread does not hold it.
  std::thread([&] {
    // The probes answer for the calling thread, so the main thread's shared hold does not show
    // here.
    EXPECT_FALSE(sk::rw_held_shared(&f.rw));
    lck_rw_assert(&f.rw, LCK_RW_ASSERT_NOTHELD);
  }).join();
  // The only reader has nobody to wait for, so the upgrade succeeds at once.
  ASSERT_TRUE(lck_rw_lock_shared_to_exclusive(&f.rw));
  EXPECT_TRUE(sk::rw_held_exclusive(&f.rw));
  lck_rw_assert(&f.rw, LCK_RW_ASSERT_EXCLUSIVE);
  lck_rw_lock_exclusive_to_shared(&f.rw);
  EXPECT_TRUE(sk::rw_held_shared(&f.rw));
  // lck_rw_done works out the mode held and returns it, here shared after the downgrade.
  EXPECT_EQ(lck_rw_done(&f.rw), static_cast<lck_rw_type_t>(LCK_RW_TYPE_SHARED));
  lck_rw_lock_exclusive(&f.rw);
  EXPECT_EQ(lck_rw_done(&f.rw), static_cast<lck_rw_type_t>(LCK_RW_TYPE_EXCLUSIVE));
  EXPECT_EQ(sk::locks_held(), 0u);
  lck_rw_assert(&f.rw, LCK_RW_ASSERT_NOTHELD);
}

// Asking again for a lock the thread holds panics (the kernel would deadlock), as do unlocks
// of locks the thread does not hold.
TEST_F(KernTest, MisuseOfLocksPanics) {
  rw_fixture f;
  lck_mtx_t m;
  lck_spin_t s;
  lck_mtx_init(&m, f.g.grp, nullptr);
  lck_spin_init(&s, f.g.grp, nullptr);
  // One misuse as three steps: hold sets up the state, again must panic, release undoes hold. The
  // steps are plain function pointers, whose lambdas cannot capture, so the locks come in as
  // arguments.
  struct misuse {
    const char *name;
    void (*hold)(rw_fixture &, lck_mtx_t *, lck_spin_t *);   // nullptr: hold nothing
    void (*again)(rw_fixture &, lck_mtx_t *, lck_spin_t *);
    void (*release)(rw_fixture &, lck_mtx_t *, lck_spin_t *); // nullptr: nothing to undo
    // Part of the panic message, so that a panic for some other reason does not pass.
    const char *expect;
  } cases[] = {
      {"shared then shared", [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_lock_shared(&f.rw); },
       [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_lock_shared(&f.rw); },
       [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_done(&f.rw); }, "already held"},
      {"shared then exclusive", [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_lock_shared(&f.rw); },
       [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_lock_exclusive(&f.rw); },
       [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_done(&f.rw); }, "already held"},
      {"exclusive then try", [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_lock_exclusive(&f.rw); },
       [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_try_lock(&f.rw, LCK_RW_TYPE_SHARED); },
       [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_done(&f.rw); }, "already held"},
      {"mutex twice", [](rw_fixture &, lck_mtx_t *m, lck_spin_t *) { lck_mtx_lock(m); },
       [](rw_fixture &, lck_mtx_t *m, lck_spin_t *) { lck_mtx_lock(m); },
       [](rw_fixture &, lck_mtx_t *m, lck_spin_t *) { lck_mtx_unlock(m); }, "already owned"},
      {"spin twice", [](rw_fixture &, lck_mtx_t *, lck_spin_t *s) { lck_spin_lock(s); },
       [](rw_fixture &, lck_mtx_t *, lck_spin_t *s) { lck_spin_lock(s); },
       [](rw_fixture &, lck_mtx_t *, lck_spin_t *s) { lck_spin_unlock(s); }, "already owned"},
      {"unlock shared not held", nullptr,
       [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_unlock_shared(&f.rw); }, nullptr,
       "not held shared"},
      {"unlock exclusive held shared", [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_lock_shared(&f.rw); },
       [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_unlock_exclusive(&f.rw); },
       [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_done(&f.rw); }, "not held exclusive"},
      {"upgrade not held", nullptr,
       [](rw_fixture &f, lck_mtx_t *, lck_spin_t *) { lck_rw_lock_shared_to_exclusive(&f.rw); },
       nullptr, "not held shared"},
      {"mutex unlock not owned", nullptr,
       [](rw_fixture &, lck_mtx_t *m, lck_spin_t *) { lck_mtx_unlock(m); }, nullptr, "not owned"},
      {"destroy held mutex", [](rw_fixture &, lck_mtx_t *m, lck_spin_t *) { lck_mtx_lock(m); },
       [](rw_fixture &, lck_mtx_t *m, lck_spin_t *) { lck_mtx_destroy(m, nullptr); },
       [](rw_fixture &, lck_mtx_t *m, lck_spin_t *) { lck_mtx_unlock(m); }, "is held"},
  };
  // In "unlock exclusive held shared", the shared hold is taken, the wrong unlock panics, and
  // lck_rw_done must then still find the shared hold. A panic that dropped or damaged the hold
  // would make the release step or the count after it fail.
  for (const misuse &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hold) c.hold(f, &m, &s);
    try {
      c.again(f, &m, &s);
      ADD_FAILURE() << "no panic";
    } catch (const sk::kernel_panic &e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
    if (c.release) c.release(f, &m, &s);
    // Each case must end with nothing held, since all of them share the same three locks.
    EXPECT_EQ(sk::locks_held(), 0u);
  }
  lck_spin_destroy(&s, f.g.grp);
  lck_mtx_destroy(&m, f.g.grp);
}

TEST_F(KernTest, UninitialisedAndDestroyedLocksPanic) {
  test_group g;
  // Zeroed but never initialised; using it must panic rather than pass for a free lock.
  lck_rw_t rw{};
  EXPECT_THROW(lck_rw_lock_shared(&rw), sk::kernel_panic);
  lck_rw_init(&rw, g.grp, nullptr);
  lck_rw_destroy(&rw, g.grp);
  try {
    lck_rw_lock_exclusive(&rw);
    ADD_FAILURE() << "no panic";
  } catch (const sk::kernel_panic &e) {
    // A destroyed lock is told apart from one that was never set up, by the message.
    EXPECT_NE(std::string(e.what()).find("destroyed"), std::string::npos) << e.what();
  }
}

TEST_F(KernTest, GroupFreeWithLiveLocksPanics) {
  lck_grp_t *grp = lck_grp_alloc_init("busy", nullptr);
  lck_mtx_t m;
  lck_mtx_init(&m, grp, nullptr);
  // The refused free must leave the group intact: the mutex is still destroyed against it, and it
  // is then freed for good.
  EXPECT_THROW(lck_grp_free(grp), sk::kernel_panic);
  lck_mtx_destroy(&m, grp);
  lck_grp_free(grp);
}

// try-lock returns at once, whatever another thread holds.
TEST_F(KernTest, TryLockNeverWaits) {
  rw_fixture f;
  struct tc {
    lck_rw_type_t held, tried;
    bool expect;
  } cases[] = {
      {LCK_RW_TYPE_SHARED, LCK_RW_TYPE_SHARED, true},
      {LCK_RW_TYPE_SHARED, LCK_RW_TYPE_EXCLUSIVE, false},
      {LCK_RW_TYPE_EXCLUSIVE, LCK_RW_TYPE_SHARED, false},
      {LCK_RW_TYPE_EXCLUSIVE, LCK_RW_TYPE_EXCLUSIVE, false},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + "/" + std::to_string(c.tried));
    // Lives for one round. Its destructor releases the other thread's hold after the main thread
    // has dropped its own.
    holder h(&f.rw, c.held);
    boolean_t got = lck_rw_try_lock(&f.rw, c.tried);
    EXPECT_EQ(got != 0, c.expect);
    if (got) {
      // Only shared on shared gets here, and the probe must then report a shared hold for this
      // thread.
      EXPECT_EQ(c.tried == LCK_RW_TYPE_SHARED, sk::rw_held_shared(&f.rw));
      lck_rw_done(&f.rw);
    }
  }
  // Free: both types succeed.
  for (lck_rw_type_t t : {LCK_RW_TYPE_SHARED, LCK_RW_TYPE_EXCLUSIVE}) {
    ASSERT_TRUE(lck_rw_try_lock(&f.rw, t));
    lck_rw_done(&f.rw);
  }
  // Mutex and spin lock the same way.
  lck_mtx_t m;
  lck_mtx_init(&m, f.g.grp, nullptr);
  std::atomic<bool> held{false}, release{false};
  std::thread t([&] {
    lck_mtx_lock(&m);
    held = true;
    wait_for([&] { return release.load(); });
    lck_mtx_unlock(&m);
  });
  wait_for([&] { return held.load(); });
  // Must come back false while the other thread still holds the mutex; that thread lets go only
  // after release is set below.
  EXPECT_FALSE(lck_mtx_try_lock(&m));
  release = true;
  t.join();
  ASSERT_TRUE(lck_mtx_try_lock(&m));
  EXPECT_TRUE(sk::mtx_owned(&m));
  lck_mtx_unlock(&m);
  lck_mtx_destroy(&m, f.g.grp);
}

// A forced upgrade failure returns false having dropped the lock: another thread can then take
// it exclusive.
TEST_F(KernTest, FailedUpgradeDropsTheLock) {
  rw_fixture f;
  sk::upgrade_fail_always();
  lck_rw_lock_shared(&f.rw);
  EXPECT_FALSE(lck_rw_lock_shared_to_exclusive(&f.rw));
  EXPECT_FALSE(sk::rw_held_shared(&f.rw));
  // The hold must be gone both from this thread's own count and from the lock's reader count.
  EXPECT_EQ(sk::locks_held(), 0u);
  EXPECT_EQ(sk::rw_readers(&f.rw), 0u);
  bool other_got = false;
  std::thread([&] {
    // An exclusive try would fail if the failed upgrade had left a reader behind.
    other_got = lck_rw_try_lock(&f.rw, LCK_RW_TYPE_EXCLUSIVE);
    if (other_got) lck_rw_unlock_exclusive(&f.rw);
  }).join();
  EXPECT_TRUE(other_got);
  EXPECT_EQ(sk::upgrade_failures_injected(), 1u);
  sk::upgrade_fail_off();
  // With the forced failure off, the same steps succeed, so the failure above came from the
  // injection.
  lck_rw_lock_shared(&f.rw);
  EXPECT_TRUE(lck_rw_lock_shared_to_exclusive(&f.rw));
  lck_rw_unlock_exclusive(&f.rw);
}

// Two readers upgrading at once: the first waits for the second to leave; the second fails and
// has dropped its hold, which lets the first through.
TEST_F(KernTest, ConcurrentUpgradeOneWinsOneDrops) {
  rw_fixture f;
  lck_rw_lock_shared(&f.rw);
  std::atomic<bool> other_shared{false};
  boolean_t first = FALSE;
  std::thread t([&] {
    lck_rw_lock_shared(&f.rw);
    other_shared = true;
    // Waiting for one waiter fixes the order: the main thread is already queued for its upgrade
    // when this one asks.
    wait_for([&] { return sk::rw_waiters(&f.rw) == 1; }); // main thread waits to upgrade
    first = lck_rw_lock_shared_to_exclusive(&f.rw);
    if (first) lck_rw_unlock_exclusive(&f.rw);
  });
  wait_for([&] { return other_shared.load(); });
  // Blocks until the other reader leaves. If that thread's failed upgrade kept its shared hold,
  // each would wait for the other.
  boolean_t second = lck_rw_lock_shared_to_exclusive(&f.rw);
  t.join();
  EXPECT_TRUE(second); // main asked first
  EXPECT_FALSE(first);
  EXPECT_TRUE(sk::rw_held_exclusive(&f.rw));
  lck_rw_unlock_exclusive(&f.rw);
}

TEST_F(KernTest, UpgradeStressOneInNIsSeeded) {
  rw_fixture f;
  auto pattern = [&](uint64_t seed) {
    // Arming with a seed restarts the sequence, so equal seeds give equal runs of 300.
    sk::upgrade_fail_one_in(3, seed);
    std::vector<bool> ok;
    for (int i = 0; i < 300; i++) {
      lck_rw_lock_shared(&f.rw);
      // One thread alone has no contention, so each failure here is an injected one.
      bool up = lck_rw_lock_shared_to_exclusive(&f.rw);
      ok.push_back(up);
      // After a failed upgrade nothing is held, and an unlock would panic.
      if (up) lck_rw_unlock_exclusive(&f.rw);
      EXPECT_EQ(sk::locks_held(), 0u);
    }
    return ok;
  };
  std::vector<bool> a = pattern(1), b = pattern(1), c = pattern(2);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  size_t fails = std::count(a.begin(), a.end(), false);
  EXPECT_GT(fails, 50u); // about 100 of 300
  EXPECT_LT(fails, 150u);
  sk::upgrade_fail_off();
}

// After the downgrade a waiting writer still cannot get in while the downgrader reads.
TEST_F(KernTest, DowngradeIsAtomic) {
  rw_fixture f;
  // A plain int, guarded by the lock alone: written under exclusive holds and read under the
  // shared one.
  int value = 0;
  lck_rw_lock_exclusive(&f.rw);
  std::atomic<bool> writer_done{false};
  std::thread w([&] {
    lck_rw_lock_exclusive(&f.rw);
    value = 2;
    lck_rw_unlock_exclusive(&f.rw);
    writer_done = true;
  });
  // The writer must be queued before the downgrade, or there would be nobody to slip in.
  wait_for([&] { return sk::rw_waiters(&f.rw) == 1; });
  value = 1;
  lck_rw_lock_exclusive_to_shared(&f.rw);
  EXPECT_TRUE(sk::rw_held_shared(&f.rw));
  // Gives the writer plenty of chances to run. Had the downgrade let go of the lock in between,
  // value would be 2 by now.
  for (int i = 0; i < 1000; i++) std::this_thread::yield();
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(writer_done.load());
  EXPECT_EQ(sk::rw_waiters(&f.rw), 1u);
  lck_rw_unlock_shared(&f.rw);
  w.join();
  EXPECT_EQ(value, 2);
}

// A reader blocked behind a writer gets in at the writer's downgrade, while the downgrader still
// holds the lock shared (no writer waits, so nothing holds the reader off).
TEST_F(KernTest, DowngradeLetsABlockedReaderIn) {
  rw_fixture f;
  lck_rw_lock_exclusive(&f.rw);
  std::atomic<bool> reader_in{false}, reader_release{false};
  std::future<void> r = std::async(std::launch::async, [&] {
    lck_rw_lock_shared(&f.rw);
    reader_in = true;
    wait_for([&] { return reader_release.load(); });
    lck_rw_unlock_shared(&f.rw);
  });
  wait_for([&] { return sk::rw_waiters(&f.rw) == 1; });
  EXPECT_FALSE(reader_in.load());
  lck_rw_lock_exclusive_to_shared(&f.rw);
  wait_for([&] { return reader_in.load(); }); // a lost wake-up fails here
  EXPECT_TRUE(sk::rw_held_shared(&f.rw));
  // The downgrader and the reader that was let in.
  EXPECT_EQ(sk::rw_readers(&f.rw), 2u);
  reader_release = true;
  kt::get_within(r);
  lck_rw_unlock_shared(&f.rw);
}

// A writer waiting for the readers to leave holds off new shared lockers (blocking and trying
// alike), so a stream of readers cannot starve it; the held-off reader gets in after it.
TEST_F(KernTest, AWaitingWriterHoldsOffNewReaders) {
  rw_fixture f;
  lck_rw_lock_shared(&f.rw);
  // A separate mutex for the list. Each note is made while the tested lock is held, so the list
  // follows the order in which the threads got in.
  std::mutex order_lock;
  std::vector<std::string> order;
  auto note = [&](const char *who) {
    std::lock_guard<std::mutex> g(order_lock);
    order.push_back(who);
  };
  std::future<void> w = std::async(std::launch::async, [&] {
    lck_rw_lock_exclusive(&f.rw);
    note("writer");
    lck_rw_unlock_exclusive(&f.rw);
  });
  wait_for([&] { return sk::rw_waiters(&f.rw) == 1; });
  // Runs on another thread because the main one already holds the lock shared, and asking again
  // would panic.
  std::future<boolean_t> tried = std::async(std::launch::async, [&] {
    boolean_t got = lck_rw_try_lock(&f.rw, LCK_RW_TYPE_SHARED);
    if (got) lck_rw_unlock_shared(&f.rw);
    return got;
  });
  // Refused although the lock is only held shared; with no writer waiting, the same try succeeds
  // in TryLockNeverWaits.
  EXPECT_FALSE(kt::get_within(tried));
  std::future<void> r = std::async(std::launch::async, [&] {
    lck_rw_lock_shared(&f.rw);
    note("reader");
    lck_rw_unlock_shared(&f.rw);
  });
  wait_for([&] { return sk::rw_waiters(&f.rw) == 2; }); // the new reader waits too
  EXPECT_EQ(sk::rw_readers(&f.rw), 1u);
  // The last reader leaves, which lets the writer in first and the held-off reader after it.
  lck_rw_unlock_shared(&f.rw);
  kt::get_within(w);
  kt::get_within(r);
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

// Readers share, writers exclude everyone: counters checked under heavy mixed load.
TEST_F(KernTest, ReadWriteExclusionUnderLoad) {
  rw_fixture f;
  // How many threads are inside in each mode. A writer must find both at zero, and a reader must
  // find no writer.
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> bad{false};
  // Not atomic on purpose of the test: it changes only under an exclusive hold.
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        // With 2000 rounds, each thread does each kind 500 times, and the offset t makes
        // neighbouring threads start on different kinds.
        int kind = (i + t) % 4; // 0 write, 1 upgrade, 2 write then downgrade, 3 read
        if (kind == 0 || kind == 2) {
          lck_rw_lock_exclusive(&f.rw);
        } else {
          lck_rw_lock_shared(&f.rw);
          // The failed upgrade has already dropped the lock, so the round ends without
          // lck_rw_done.
          if (kind == 1 && !lck_rw_lock_shared_to_exclusive(&f.rw)) continue;
        }
        bool excl = sk::rw_held_exclusive(&f.rw);
        if (excl) {
          if (writers.fetch_add(1) != 0 || readers.load() != 0) bad = true;
          counter++;
          if (kind == 2) {
            // The writer count must fall before the downgrade, because other readers may enter
            // right after it and would take this thread for a writer.
            writers.fetch_sub(1);
            lck_rw_lock_exclusive_to_shared(&f.rw);
            readers.fetch_add(1);
            excl = false;
          }
        } else {
          readers.fetch_add(1);
          if (writers.load() != 0) bad = true;
        }
        // The counts go down before the lock is dropped; the other way round, the next holder
        // could see a stale count and report a clash.
        if (excl) writers.fetch_sub(1); else readers.fetch_sub(1);
        lck_rw_done(&f.rw);
      }
    });
  for (auto &th : ts) th.join();
  EXPECT_FALSE(bad.load());
  // Shows that the exclusive path really ran. Kinds 0 and 2 alone add 6 x 1000 = 6000, and
  // successful upgrades come on top.
  EXPECT_GT(counter, 0);
}

TEST_F(KernTest, MutexExcludesUnderLoad) {
  test_group g;
  lck_mtx_t m;
  lck_spin_t s;
  lck_mtx_init(&m, g.grp, nullptr);
  lck_spin_init(&s, g.grp, nullptr);
  // Plain variables, each guarded by its own lock, so an increment lost to a race shows in the
  // totals.
  long a = 0, b = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; i++) {
        lck_mtx_lock(&m);
        a++;
        lck_mtx_unlock(&m);
        lck_spin_lock(&s);
        b++;
        lck_spin_unlock(&s);
      }
    });
  for (auto &th : ts) th.join();
  // Four threads of 5000 rounds each, read only after the joins.
  EXPECT_EQ(a, 20000);
  EXPECT_EQ(b, 20000);
  lck_spin_destroy(&s, g.grp);
  lck_mtx_destroy(&m, g.grp);
}

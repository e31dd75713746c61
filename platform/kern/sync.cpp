// Sleep and wake-up on wait channels, the scheduler's yield and the atomics. Sleepers are kept
// in buckets hashed by channel address; each sleeper waits on its own condition variable, so a
// wakeup_one wakes exactly one chosen sleeper (the one that slept first). The bucket lock is
// taken before the caller's mutex is dropped, so a wakeup that follows the caller's unlock can
// never be lost.
#include "kpi/sync.h"

#include "host/host.h"
#include "kern/kern_internal.h"
#include "kpi/errno.h"
#include "kpi/log.h"
#include "sk/testctl.h"

namespace {

struct sleeper {
  const void *chan;
  host::condvar cv;
  bool woken = false;
  sleeper *prev = nullptr;
  sleeper *next = nullptr;
};

struct bucket {
  host::mutex m;
  sleeper *head = nullptr; // oldest first
  sleeper *tail = nullptr;
};

constexpr unsigned nbuckets = 256;

bucket &bucket_of(const void *chan) {
  static bucket table[nbuckets];
  uintptr_t a = reinterpret_cast<uintptr_t>(chan);
  return table[sk::mix64(a) % nbuckets];
}

void unlink(bucket &b, sleeper *s) {
  if (s->prev) s->prev->next = s->next; else b.head = s->next;
  if (s->next) s->next->prev = s->prev; else b.tail = s->prev;
  s->prev = s->next = nullptr;
}

} // namespace

int msleep(void *chan, lck_mtx_t *mtx, int pri, const char *wmesg, struct timespec *ts) {
  (void)wmesg;
  if (sk::spin_hold_count() != 0) panic("msleep(): sleeping while holding a spin lock");
  if (mtx != nullptr && !sk::mtx_owned(mtx))
    panic("msleep(): mutex %p not owned by the caller", static_cast<void *>(mtx));
  // A zero or absent timeout sleeps until woken.
  // A negative one has expired already.
  uint64_t deadline = 0;
  if (ts != nullptr && (ts->tv_sec != 0 || ts->tv_nsec != 0)) {
    deadline = host::monotonic_ns();
    if (ts->tv_sec >= 0 && ts->tv_nsec >= 0)
      deadline += static_cast<uint64_t>(ts->tv_sec) * 1000000000u +
                  static_cast<uint64_t>(ts->tv_nsec);
  }
  bucket &b = bucket_of(chan);
  sleeper s;
  s.chan = chan;
  b.m.lock();
  s.prev = b.tail;
  if (b.tail) b.tail->next = &s; else b.head = &s;
  b.tail = &s;
  if (mtx != nullptr) lck_mtx_unlock(mtx);
  int result = 0;
  while (!s.woken) {
    if (deadline == 0) {
      s.cv.wait(b.m);
    } else if (!s.cv.wait_until(b.m, deadline) && !s.woken) {
      result = EWOULDBLOCK;
      break;
    }
  }
  unlink(b, &s);
  b.m.unlock();
  if (mtx != nullptr && (pri & PDROP) == 0) lck_mtx_lock(mtx);
  return result;
}

namespace {

// Wakes the sleepers of chan, oldest first: all of them, or only the first.
void wake(const void *chan, bool all) {
  bucket &b = bucket_of(chan);
  b.m.lock();
  for (sleeper *s = b.head; s != nullptr; s = s->next) {
    if (s->chan != chan || s->woken) continue;
    s->woken = true;
    s->cv.signal();
    if (!all) break;
  }
  b.m.unlock();
}

} // namespace

void wakeup(void *chan) { wake(chan, true); }
void wakeup_one(caddr_t chan) { wake(chan, false); }

int thread_block(thread_continue_t continuation) {
  host::yield();
  if (continuation != THREAD_CONTINUE_NULL) continuation(nullptr, 0);
  return 0;
}

namespace sk {

unsigned sleepers(const void *chan) {
  bucket &b = bucket_of(chan);
  unsigned n = 0;
  b.m.lock();
  for (sleeper *s = b.head; s != nullptr; s = s->next)
    if (s->chan == chan && !s->woken) n++;
  b.m.unlock();
  return n;
}

} // namespace sk

// --- atomics: each returns the value before the operation -------------------------------------

uint32_t OSBitOrAtomic(uint32_t mask, volatile uint32_t *address) {
  return __atomic_fetch_or(address, mask, __ATOMIC_SEQ_CST);
}
uint32_t OSBitAndAtomic(uint32_t mask, volatile uint32_t *address) {
  return __atomic_fetch_and(address, mask, __ATOMIC_SEQ_CST);
}
int32_t OSIncrementAtomic(volatile int32_t *address) {
  return __atomic_fetch_add(address, 1, __ATOMIC_SEQ_CST);
}
int32_t OSDecrementAtomic(volatile int32_t *address) {
  return __atomic_fetch_sub(address, 1, __ATOMIC_SEQ_CST);
}
int32_t OSAddAtomic(int32_t amount, volatile int32_t *address) {
  return __atomic_fetch_add(address, amount, __ATOMIC_SEQ_CST);
}
int64_t OSAddAtomic64(int64_t amount, volatile int64_t *address) {
  return __atomic_fetch_add(address, amount, __ATOMIC_SEQ_CST);
}
int64_t OSIncrementAtomic64(volatile int64_t *address) {
  return __atomic_fetch_add(address, 1, __ATOMIC_SEQ_CST);
}
int64_t OSDecrementAtomic64(volatile int64_t *address) {
  return __atomic_fetch_sub(address, 1, __ATOMIC_SEQ_CST);
}
boolean_t OSCompareAndSwap(uint32_t oldv, uint32_t newv, volatile uint32_t *address) {
  return __atomic_compare_exchange_n(address, &oldv, newv, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)
             ? TRUE
             : FALSE;
}

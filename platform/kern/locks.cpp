// Kernel locks: groups and attributes, read-write locks, mutexes and spin locks, built on the
// host's mutex and condition variable inside the opaque storage the extension embeds. None is
// recursive: a thread that asks again for a lock it holds panics instead of deadlocking. Every
// thread keeps a short record of the locks it holds (thread-local, no shared state), which
// answers the ownership queries and assertions; an uncontended lock or unlock costs one host
// mutex round trip and that record, with no allocation and no global lock.
//
// Read-write locks prefer writers: a waiting writer or upgrader holds new readers back. A
// shared-to-exclusive upgrade that cannot be granted (another upgrade is pending, or the test
// controls force a failure) drops the shared hold and returns false.
#include "kpi/locks.h"

#include "host/host.h"
#include "kern/kern_internal.h"
#include "kpi/libkern.h"
#include "kpi/log.h"
#include "sk/testctl.h"

#include <atomic>
#include <new>

namespace sk {

// Gives the calling thread a nonzero number on its first call and the same number from then on.
// The shared counter starts at 0 and 1 is added, so the first thread gets 1 and 0 stays free to
// mean "no owner". Relaxed order is enough because only uniqueness matters.
uint64_t thread_token() {
  static std::atomic<uint64_t> next{0};
  thread_local uint64_t token = 0;
  if (token == 0) token = next.fetch_add(1, std::memory_order_relaxed) + 1;
  return token;
}

namespace {

constexpr unsigned max_holds = 64;

// Entries 0 to n-1 are the current holds in the order they were taken, with lck and kind as
// parallel arrays. spins counts those entries whose kind is hold_spin, so push and pop must keep
// it in step.
struct hold_record {
  const void *lck[max_holds];
  uint8_t kind[max_holds];
  unsigned n = 0;
  unsigned spins = 0;
};
thread_local hold_record holds;

} // namespace

void hold_push(const void *lck, hold_kind kind) {
  hold_record &h = holds;
  // Checked before the write, since index max_holds would be past the end of both arrays.
  if (h.n == max_holds) panic("kernel locks: thread holds more than %u locks", max_holds);
  h.lck[h.n] = lck;
  h.kind[h.n] = kind;
  h.n++;
  if (kind == hold_spin) h.spins++;
}

// Removes the newest record of lck and returns its kind, or 0 if this thread has none. Locks may
// be released in any order: with A, B, C held, popping B moves C from slot 2 to slot 1 and n goes
// from 3 to 2.
uint8_t hold_pop(const void *lck) {
  hold_record &h = holds;
  for (unsigned i = h.n; i-- > 0;) {
    if (h.lck[i] != lck) continue;
    uint8_t kind = h.kind[i];
    for (unsigned j = i + 1; j < h.n; j++) {
      h.lck[j - 1] = h.lck[j];
      h.kind[j - 1] = h.kind[j];
    }
    h.n--;
    if (kind == hold_spin) h.spins--;
    return kind;
  }
  return 0;
}

// Returns the kind of this thread's hold, or 0 for none, so no hold_kind value may be 0. It
// compares addresses only and never reads the lock itself.
uint8_t hold_find(const void *lck) {
  const hold_record &h = holds;
  for (unsigned i = h.n; i-- > 0;)
    if (h.lck[i] == lck) return h.kind[i];
  return 0;
}

// Rewrites the kind in place, so the record keeps its position. The spins count is not touched,
// which limits this to switches between the shared and exclusive kinds.
void hold_change(const void *lck, hold_kind kind) {
  hold_record &h = holds;
  for (unsigned i = h.n; i-- > 0;) {
    if (h.lck[i] == lck) {
      h.kind[i] = kind;
      return;
    }
  }
}

unsigned hold_count() { return holds.n; }
unsigned spin_hold_count() { return holds.spins; }

} // namespace sk

namespace {

constexpr uint32_t rw_magic = 0x4b4c5752;   // live read-write lock
constexpr uint32_t mtx_magic = 0x4b4c544d;  // live mutex
constexpr uint32_t spin_magic = 0x4b4c5053; // live spin lock
constexpr uint32_t dead_magic = 0xdeadbeef; // destroyed

struct rw_impl {
  host::mutex m;
  host::condvar readers_cv; // readers wait here
  host::condvar writers_cv; // writers and the upgrader wait here
  uint32_t magic;
  uint32_t readers;         // shared holders
  uint32_t writer;          // 1 while held exclusive
  // While this is set, new readers and writers are refused, so the count of readers can only fall
  // until the upgrader gets its turn.
  uint32_t want_upgrade;    // an upgrader waits for the other readers to leave
  uint32_t readers_waiting;
  // A waiter stays counted until it has woken and retaken m, so new readers are still held back
  // between the signal and the writer's return.
  uint32_t writers_waiting; // not counting the upgrader
  std::atomic<uint64_t> owner; // exclusive holder's thread token
  lck_grp_t *grp;
};
// The implementation is constructed directly in the caller's opaque bytes, so it must fit there in
// both size and alignment.
static_assert(sizeof(rw_impl) <= sizeof(lck_rw_t) && alignof(rw_impl) <= alignof(lck_rw_t),
              "lck_rw_t storage too small");

struct mtx_impl {
  host::mutex m;
  uint32_t magic;
  // 0 while free. It is written only by the thread holding m but read without m by the ownership
  // checks. That works because a thread can find its own token here only if it stored it itself.
  std::atomic<uint64_t> owner;
  lck_grp_t *grp;
};
static_assert(sizeof(mtx_impl) <= sizeof(lck_mtx_t) && alignof(mtx_impl) <= alignof(lck_mtx_t),
              "lck_mtx_t storage too small");
// Spin locks use the same implementation as mutexes; only the magic value and the recorded hold
// kind tell them apart.
static_assert(sizeof(mtx_impl) <= sizeof(lck_spin_t) &&
                  alignof(mtx_impl) <= alignof(lck_spin_t),
              "lck_spin_t storage too small");

// The count is the number of locks initialised with the group and not yet destroyed. A lock may
// have no group.
void grp_add(lck_grp_t *grp) {
  if (grp != nullptr) __atomic_fetch_add(&grp->grp_refcnt, 1, __ATOMIC_RELAXED);
}
void grp_sub(lck_grp_t *grp) {
  if (grp != nullptr) __atomic_fetch_sub(&grp->grp_refcnt, 1, __ATOMIC_RELAXED);
}

// Turns the public lock into its implementation, panicking with the caller's name if it is not
// live. The magic value is tested before anything touches r->m, which exists only after
// lck_rw_init().
rw_impl *rw_of(lck_rw_t *lck, const char *fn) {
  if (lck == nullptr) panic("%s(): NULL lock", fn);
  rw_impl *r = reinterpret_cast<rw_impl *>(lck->opaque);
  if (r->magic != rw_magic)
    panic("%s(): %p is not an initialised read-write lock (%s)", fn, static_cast<void *>(lck),
          r->magic == dead_magic ? "destroyed" : "never initialised");
  return r;
}

// Takes the opaque storage, not the public type, so one function serves both kinds. The expected
// magic value also catches a mutex passed to a spin lock call, or the reverse.
mtx_impl *mtx_of(void *lck, uint32_t magic, const char *fn) {
  if (lck == nullptr) panic("%s(): NULL lock", fn);
  mtx_impl *m = static_cast<mtx_impl *>(lck);
  if (m->magic != magic)
    panic("%s(): %p is not an initialised %s (%s)", fn, lck,
          magic == mtx_magic ? "mutex" : "spin lock",
          m->magic == dead_magic ? "destroyed" : "never initialised");
  return m;
}

// Even a second shared hold is refused: if a writer were waiting, this thread would wait for the
// writer while the writer waited for this thread's first hold.
void check_not_held(const void *lck, const char *fn) {
  uint8_t k = sk::hold_find(lck);
  if (k != 0)
    panic("%s(): lock %p already held by this thread (%s): locking it again would deadlock", fn,
          lck, k == sk::hold_rw_exclusive ? "exclusive" : k == sk::hold_rw_shared ? "shared" : "owned");
}

// Called with r->m held, after readers dropped.
void rw_readers_left(rw_impl *r) {
  // Only the last reader to leave wakes anybody, because neither an upgrader nor a writer can go
  // on while readers remain.
  if (r->readers != 0) return;
  if (r->want_upgrade)
    r->writers_cv.broadcast(); // the upgrader is among the waiters
  else if (r->writers_waiting != 0)
    r->writers_cv.signal();
}

// Returns null both for an injected failure and for a real one, so callers handle the two alike.
// The braces value-initialise the object, which starts a group's lock count at 0.
template <class T> T *alloc_obj() {
  if (sk::alloc_should_fail()) return nullptr;
  void *p = host::mem_alloc(sizeof(T));
  if (p == nullptr) return nullptr;
  return new (p) T{};
}

} // namespace

// --- groups and attributes ---------------------------------------------------------------------

lck_grp_attr_t *lck_grp_attr_alloc_init(void) { return alloc_obj<lck_grp_attr_t>(); }
void lck_grp_attr_free(lck_grp_attr_t *attr) { host::mem_free(attr); }

lck_grp_t *lck_grp_alloc_init(const char *grp_name, lck_grp_attr_t *) {
  lck_grp_t *g = alloc_obj<lck_grp_t>();
  // A name too long for the field is cut to fit and still terminated; a null name becomes an empty
  // one.
  if (g != nullptr) kern_strlcpy(g->grp_name, grp_name != nullptr ? grp_name : "", sizeof(g->grp_name));
  return g;
}

void lck_grp_free(lck_grp_t *grp) {
  if (grp == nullptr) return;
  // Each live lock keeps a pointer to its group and lowers this count when destroyed, so freeing
  // the group earlier would leave those pointers dangling.
  uint64_t n = __atomic_load_n(&grp->grp_refcnt, __ATOMIC_RELAXED);
  if (n != 0)
    panic("lck_grp_free(): lock group \"%s\" freed with %llu locks not destroyed", grp->grp_name,
          static_cast<unsigned long long>(n));
  host::mem_free(grp);
}

lck_attr_t *lck_attr_alloc_init(void) { return alloc_obj<lck_attr_t>(); }
void lck_attr_free(lck_attr_t *attr) { host::mem_free(attr); }

// --- read-write locks ---------------------------------------------------------------------------

void lck_rw_init(lck_rw_t *lck, lck_grp_t *grp, lck_attr_t *) {
  if (lck == nullptr) panic("lck_rw_init(): NULL lock");
  // The empty braces zero the counters and flags, so the lock starts free. The magic value is set
  // afterwards to mark it live.
  rw_impl *r = new (lck->opaque) rw_impl{};
  r->magic = rw_magic;
  r->grp = grp;
  grp_add(grp);
}

void lck_rw_destroy(lck_rw_t *lck, lck_grp_t *) {
  rw_impl *r = rw_of(lck, "lck_rw_destroy");
  r->m.lock();
  bool busy = r->readers || r->writer || r->want_upgrade || r->readers_waiting ||
              r->writers_waiting;
  // Released before the panic, because a test can catch a panic and carry on, and the mutex must
  // not stay locked.
  r->m.unlock();
  if (busy) panic("lck_rw_destroy(): lock %p is held or waited for", static_cast<void *>(lck));
  // Copied out first, since the implementation's members must not be read once its destructor has
  // run.
  lck_grp_t *grp = r->grp;
  r->~rw_impl();
  r->magic = dead_magic;
  grp_sub(grp);
}

void lck_rw_lock_shared(lck_rw_t *lck) {
  rw_impl *r = rw_of(lck, "lck_rw_lock_shared");
  check_not_held(lck, "lck_rw_lock_shared");
  r->m.lock();
  // Tested again after every wakeup, since another thread may have taken the lock before this one
  // got m back. Counting waiting writers here is what stops a steady flow of readers from starving
  // them.
  while (r->writer || r->want_upgrade || r->writers_waiting) {
    r->readers_waiting++;
    r->readers_cv.wait(r->m);
    r->readers_waiting--;
  }
  r->readers++;
  r->m.unlock();
  sk::hold_push(lck, sk::hold_rw_shared);
}

void lck_rw_lock_exclusive(lck_rw_t *lck) {
  rw_impl *r = rw_of(lck, "lck_rw_lock_exclusive");
  check_not_held(lck, "lck_rw_lock_exclusive");
  r->m.lock();
  // writers_waiting is not tested, so writers have no fixed order among themselves: whichever gets
  // m while the lock is free takes it.
  while (r->writer || r->readers || r->want_upgrade) {
    r->writers_waiting++;
    r->writers_cv.wait(r->m);
    r->writers_waiting--;
  }
  r->writer = 1;
  r->owner.store(sk::thread_token(), std::memory_order_relaxed);
  r->m.unlock();
  sk::hold_push(lck, sk::hold_rw_exclusive);
}

void lck_rw_unlock_shared(lck_rw_t *lck) {
  rw_impl *r = rw_of(lck, "lck_rw_unlock_shared");
  if (sk::hold_find(lck) != sk::hold_rw_shared)
    panic("lck_rw_unlock_shared(): lock %p not held shared by this thread",
          static_cast<void *>(lck));
  sk::hold_pop(lck);
  r->m.lock();
  r->readers--;
  rw_readers_left(r);
  r->m.unlock();
}

void lck_rw_unlock_exclusive(lck_rw_t *lck) {
  rw_impl *r = rw_of(lck, "lck_rw_unlock_exclusive");
  if (sk::hold_find(lck) != sk::hold_rw_exclusive)
    panic("lck_rw_unlock_exclusive(): lock %p not held exclusive by this thread",
          static_cast<void *>(lck));
  sk::hold_pop(lck);
  r->m.lock();
  r->writer = 0;
  r->owner.store(0, std::memory_order_relaxed);
  // One writer is woken if any waits, as only one can proceed. Otherwise all readers are woken, as
  // they can share. Readers passed over here get their turn when a later exclusive unlock finds no
  // writer waiting.
  if (r->writers_waiting != 0)
    r->writers_cv.signal();
  else if (r->readers_waiting != 0)
    r->readers_cv.broadcast();
  r->m.unlock();
}

lck_rw_type_t lck_rw_done(lck_rw_t *lck) {
  (void)rw_of(lck, "lck_rw_done");
  // The mode comes from this thread's own record, so the caller need not remember how it took the
  // lock.
  switch (sk::hold_find(lck)) {
  case sk::hold_rw_shared:
    lck_rw_unlock_shared(lck);
    return LCK_RW_TYPE_SHARED;
  case sk::hold_rw_exclusive:
    lck_rw_unlock_exclusive(lck);
    return LCK_RW_TYPE_EXCLUSIVE;
  default:
    panic("lck_rw_done(): lock %p not held by this thread", static_cast<void *>(lck));
  }
}

// On TRUE no other thread has held the lock exclusive in between, so what was read under the
// shared hold still stands. On FALSE the lock is no longer held at all, and the caller must take
// it again and recheck what it read.
boolean_t lck_rw_lock_shared_to_exclusive(lck_rw_t *lck) {
  rw_impl *r = rw_of(lck, "lck_rw_lock_shared_to_exclusive");
  if (sk::hold_find(lck) != sk::hold_rw_shared)
    panic("lck_rw_lock_shared_to_exclusive(): lock %p not held shared by this thread",
          static_cast<void *>(lck));
  bool forced = sk::upgrade_should_fail();
  r->m.lock();
  // Our own hold comes off first, so readers counts only the others. With three readers it drops
  // to 2, and the upgrade waits for those two to leave.
  r->readers--;
  if (forced || r->want_upgrade) {
    // Another upgrader is ahead of us (or the test controls say so): give the lock up.
    rw_readers_left(r);
    r->m.unlock();
    sk::hold_pop(lck);
    return FALSE;
  }
  r->want_upgrade = 1;
  while (r->readers != 0) r->writers_cv.wait(r->m);
  // The flag is cleared and writer set without releasing m in between, so no other thread can see
  // the lock as free.
  r->want_upgrade = 0;
  r->writer = 1;
  r->owner.store(sk::thread_token(), std::memory_order_relaxed);
  r->m.unlock();
  sk::hold_change(lck, sk::hold_rw_exclusive);
  return TRUE;
}

void lck_rw_lock_exclusive_to_shared(lck_rw_t *lck) {
  rw_impl *r = rw_of(lck, "lck_rw_lock_exclusive_to_shared");
  if (sk::hold_find(lck) != sk::hold_rw_exclusive)
    panic("lck_rw_lock_exclusive_to_shared(): lock %p not held exclusive by this thread",
          static_cast<void *>(lck));
  r->m.lock();
  r->writer = 0;
  r->owner.store(0, std::memory_order_relaxed);
  // Set rather than incremented: an exclusive hold rules out other readers, so the count was 0.
  r->readers = 1;
  // With a writer waiting, woken readers would only go back to sleep. That writer is signalled
  // when the last reader leaves.
  if (r->readers_waiting != 0 && r->writers_waiting == 0) r->readers_cv.broadcast();
  r->m.unlock();
  sk::hold_change(lck, sk::hold_rw_shared);
}

// Never waits for the lock to become free, but panics if this thread already holds it in either
// mode. A shared attempt also fails when a writer is merely waiting, even if only readers hold the
// lock.
boolean_t lck_rw_try_lock(lck_rw_t *lck, lck_rw_type_t type) {
  rw_impl *r = rw_of(lck, "lck_rw_try_lock");
  check_not_held(lck, "lck_rw_try_lock");
  if (type != LCK_RW_TYPE_SHARED && type != LCK_RW_TYPE_EXCLUSIVE)
    panic("lck_rw_try_lock(): invalid lock type %u", type);
  bool got = false;
  r->m.lock();
  if (type == LCK_RW_TYPE_SHARED) {
    if (!r->writer && !r->want_upgrade && !r->writers_waiting) {
      r->readers++;
      got = true;
    }
  } else if (!r->writer && !r->readers && !r->want_upgrade) {
    // This can overtake a writer that was signalled but has not yet run; that writer tests its
    // condition again and goes back to waiting.
    r->writer = 1;
    r->owner.store(sk::thread_token(), std::memory_order_relaxed);
    got = true;
  }
  r->m.unlock();
  if (got)
    sk::hold_push(lck, type == LCK_RW_TYPE_SHARED ? sk::hold_rw_shared : sk::hold_rw_exclusive);
  return got ? TRUE : FALSE;
}

void lck_rw_assert(lck_rw_t *lck, unsigned int type) {
  (void)rw_of(lck, "lck_rw_assert");
  // Only this thread's holds count, so LCK_RW_ASSERT_NOTHELD passes while another thread has the
  // lock.
  uint8_t k = sk::hold_find(lck);
  bool ok;
  switch (type) {
  case LCK_RW_ASSERT_SHARED: ok = k == sk::hold_rw_shared; break;
  case LCK_RW_ASSERT_EXCLUSIVE: ok = k == sk::hold_rw_exclusive; break;
  case LCK_RW_ASSERT_HELD: ok = k != 0; break;
  case LCK_RW_ASSERT_NOTHELD: ok = k == 0; break;
  default: panic("lck_rw_assert(): invalid assertion type %u", type);
  }
  if (!ok)
    panic("lck_rw_assert(): lock %p assertion 0x%x failed (held %s)", static_cast<void *>(lck),
          type, k == sk::hold_rw_shared ? "shared" : k == sk::hold_rw_exclusive ? "exclusive" : "not");
}

// --- mutexes and spin locks ---------------------------------------------------------------------

namespace {

void m_init(void *storage, uint32_t magic, lck_grp_t *grp) {
  mtx_impl *m = new (storage) mtx_impl{};
  m->magic = magic;
  m->grp = grp;
  grp_add(grp);
}

void m_destroy(void *lck, uint32_t magic, const char *fn) {
  mtx_impl *m = mtx_of(lck, magic, fn);
  if (m->owner.load(std::memory_order_relaxed) != 0) panic("%s(): lock %p is held", fn, lck);
  lck_grp_t *grp = m->grp;
  m->~mtx_impl();
  m->magic = dead_magic;
  grp_sub(grp);
}

// The owner test comes before the host mutex is locked, because afterwards a thread asking for its
// own lock would already be stuck.
void m_lock(void *lck, uint32_t magic, sk::hold_kind kind, const char *fn) {
  mtx_impl *m = mtx_of(lck, magic, fn);
  uint64_t self = sk::thread_token();
  if (m->owner.load(std::memory_order_relaxed) == self)
    panic("%s(): lock %p already owned by this thread: locking it again would deadlock", fn, lck);
  m->m.lock();
  m->owner.store(self, std::memory_order_relaxed);
  sk::hold_push(lck, kind);
}

// False means that the host mutex could not be taken at once. A lock this thread already owns is a
// panic, not a false.
bool m_try_lock(void *lck, uint32_t magic, sk::hold_kind kind, const char *fn) {
  mtx_impl *m = mtx_of(lck, magic, fn);
  uint64_t self = sk::thread_token();
  if (m->owner.load(std::memory_order_relaxed) == self)
    panic("%s(): lock %p already owned by this thread", fn, lck);
  if (!m->m.try_lock()) return false;
  m->owner.store(self, std::memory_order_relaxed);
  sk::hold_push(lck, kind);
  return true;
}

void m_unlock(void *lck, uint32_t magic, const char *fn) {
  mtx_impl *m = mtx_of(lck, magic, fn);
  if (m->owner.load(std::memory_order_relaxed) != sk::thread_token())
    panic("%s(): lock %p not owned by this thread", fn, lck);
  sk::hold_pop(lck);
  // The owner must be cleared while the host mutex is still held. Done after the unlock, it could
  // wipe out the token of the next thread to take the lock.
  m->owner.store(0, std::memory_order_relaxed);
  m->m.unlock();
}

} // namespace

void lck_mtx_init(lck_mtx_t *lck, lck_grp_t *grp, lck_attr_t *) {
  if (lck == nullptr) panic("lck_mtx_init(): NULL lock");
  m_init(lck->opaque, mtx_magic, grp);
}
void lck_mtx_destroy(lck_mtx_t *lck, lck_grp_t *) {
  // A null lock is passed on as null storage, so that mtx_of() reports it under this function's
  // name. The other wrappers do the same.
  m_destroy(lck ? lck->opaque : nullptr, mtx_magic, "lck_mtx_destroy");
}
void lck_mtx_lock(lck_mtx_t *lck) {
  m_lock(lck ? lck->opaque : nullptr, mtx_magic, sk::hold_mtx, "lck_mtx_lock");
}
void lck_mtx_unlock(lck_mtx_t *lck) {
  m_unlock(lck ? lck->opaque : nullptr, mtx_magic, "lck_mtx_unlock");
}
boolean_t lck_mtx_try_lock(lck_mtx_t *lck) {
  return m_try_lock(lck ? lck->opaque : nullptr, mtx_magic, sk::hold_mtx, "lck_mtx_try_lock")
             ? TRUE
             : FALSE;
}

lck_mtx_t *lck_mtx_alloc_init(lck_grp_t *grp, lck_attr_t *attr) {
  lck_mtx_t *l = alloc_obj<lck_mtx_t>();
  if (l != nullptr) lck_mtx_init(l, grp, attr);
  return l;
}
void lck_mtx_free(lck_mtx_t *lck, lck_grp_t *grp) {
  // Destroying comes first, so a null, dead or held lock panics before its memory is given back.
  lck_mtx_destroy(lck, grp);
  host::mem_free(lck);
}

void lck_mtx_assert(lck_mtx_t *lck, unsigned int type) {
  mtx_impl *m = mtx_of(lck ? lck->opaque : nullptr, mtx_magic, "lck_mtx_assert");
  // Ownership is read from the lock itself, not from the thread's hold records. A mutex held by
  // another thread counts as not owned.
  bool owned = m->owner.load(std::memory_order_relaxed) == sk::thread_token();
  bool ok;
  switch (type) {
  case LCK_MTX_ASSERT_OWNED: ok = owned; break;
  case LCK_MTX_ASSERT_NOTOWNED: ok = !owned; break;
  default: panic("lck_mtx_assert(): invalid assertion type %u", type);
  }
  if (!ok)
    panic("lck_mtx_assert(): mutex %p is %sowned by this thread", static_cast<void *>(lck),
          owned ? "" : "not ");
}

// A contended spin lock waits on the host mutex just as a mutex does. What differs is that its
// holds are also counted in spin_hold_count().
void lck_spin_init(lck_spin_t *lck, lck_grp_t *grp, lck_attr_t *) {
  if (lck == nullptr) panic("lck_spin_init(): NULL lock");
  m_init(lck->opaque, spin_magic, grp);
}
void lck_spin_destroy(lck_spin_t *lck, lck_grp_t *) {
  m_destroy(lck ? lck->opaque : nullptr, spin_magic, "lck_spin_destroy");
}
void lck_spin_lock(lck_spin_t *lck) {
  m_lock(lck ? lck->opaque : nullptr, spin_magic, sk::hold_spin, "lck_spin_lock");
}
void lck_spin_unlock(lck_spin_t *lck) {
  m_unlock(lck ? lck->opaque : nullptr, spin_magic, "lck_spin_unlock");
}
boolean_t lck_spin_try_lock(lck_spin_t *lck) {
  return m_try_lock(lck ? lck->opaque : nullptr, spin_magic, sk::hold_spin, "lck_spin_try_lock")
             ? TRUE
             : FALSE;
}

// --- test-control queries ----------------------------------------------------------------------

namespace sk {

// These queries look only at the calling thread's records and do not check that the lock is live,
// so a lock this thread does not hold gives false, not a panic.
bool rw_held_shared(lck_rw_t *lck) { return hold_find(lck) == hold_rw_shared; }
bool rw_held_exclusive(lck_rw_t *lck) { return hold_find(lck) == hold_rw_exclusive; }
// Mutex and spin lock holds are recorded under the address of the opaque storage, so this lookup
// needs opaque to sit at the very start of the lock type.
bool mtx_owned(lck_mtx_t *lck) { return hold_find(lck) == hold_mtx; }
bool spin_owned(lck_spin_t *lck) { return hold_find(lck) == hold_spin; }
unsigned locks_held() { return hold_count(); }

// Counts an upgrader as a waiter too: two readers, one writer and an upgrader give 4. The value
// can be out of date as soon as m is released.
unsigned rw_waiters(lck_rw_t *lck) {
  rw_impl *r = rw_of(lck, "sk::rw_waiters");
  r->m.lock();
  unsigned n = r->readers_waiting + r->writers_waiting + r->want_upgrade;
  r->m.unlock();
  return n;
}

// A thread waiting to upgrade is not included, as it gave up its place in the count before it
// began to wait.
unsigned rw_readers(lck_rw_t *lck) {
  rw_impl *r = rw_of(lck, "sk::rw_readers");
  r->m.lock();
  unsigned n = r->readers;
  r->m.unlock();
  return n;
}

} // namespace sk

// The buffer cache: buffers keyed by (vnode, logical block), each busy with one owner thread or
// idle on a clean or a delayed-write LRU list; reads and writes through the vnode's strategy
// (device vnodes: straight to the device); buf_strategy's block mapping for file systems;
// completion with filters and callbacks; invalidation and flushing per vnode; memory from a
// pre-populated arena with a bound (clean buffers are reclaimed under pressure, delayed ones
// written by the cache's own thread). One mutex guards all cache state; it is never held while
// a file system routine or a device runs.
#include "kpi/buf.h"

#include "host/host.h"
#include "kpi/errno.h"
#include "kpi/libkern.h"
#include "kpi/log.h"
#include "kpi/vnode.h"
#include "kpi/vnode_if.h"
#include "sk/dev.h"
#include "vfs/buf_arena.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sk {
void buf_dev_blocksize_changing(dev_t dev);
bool buf_wants_sync(buf_t bp);
} // namespace sk

namespace {

constexpr uint32_t max_bufsize = 1u << 20;
constexpr size_t default_limit = 32u << 20;

// Private state bits (bufrec::pflags).
constexpr uint32_t pf_cached = 0x01;    // in the hash and its vnode's list
constexpr uint32_t pf_valid = 0x02;     // data matches the disk or is a pending delayed write
constexpr uint32_t pf_fromcache = 0x04; // the last getblk found it valid
constexpr uint32_t pf_alloc = 0x08;     // from buf_alloc (caller's memory, not cached)
constexpr uint32_t pf_done = 0x10;      // the current I/O is done
constexpr uint32_t pf_call = 0x20;      // b_iodone is a buf_setcallback routine
constexpr uint32_t pf_nosync = 0x40;    // a synchronous write whose caller syncs the device later
constexpr uint32_t pf_counted = 0x80;   // a write counted on its vnode (vnode_startwrite)
constexpr uint32_t pf_devvp = 0x100;    // the vnode is a block device vnode
// Copies of B_DELWRI and B_META that scans may read under the cache mutex while another thread
// owns the buffer (the owner changes b_flags without the mutex).
constexpr uint32_t pf_delwri = 0x200;
constexpr uint32_t pf_meta = 0x400;

uintptr_t self() {
  static thread_local char token;
  return reinterpret_cast<uintptr_t>(&token);
}

struct bufrec : buf {
  vnode_t vp = nullptr;
  daddr64_t lblkno = 0, blkno = 0;
  uint32_t bufsize = 0, bcount = 0, resid = 0;
  errno_t error = 0;
  dev_t dev = NODEV;
  char *data = nullptr;
  const sk::dev_iovec *vec = nullptr; // buf_setvec: the memory as pieces (nvec of them)
  uint32_t nvec = 0;
  char *flat = nullptr; // the pieces' contiguous copy while a caller maps them
  uint32_t pflags = 0;
  uintptr_t owner = 0;
  sk::arena_block mem;
  uint64_t stamp = 0; // pass marker of flush and invalidate scans
  bufrec *hnext = nullptr;
  bufrec *lprev = nullptr, *lnext = nullptr; // clean or dirty LRU list
  bufrec *vprev = nullptr, *vnext = nullptr; // the vnode's list
  int lru = 0;                               // 0 none, 1 clean, 2 dirty
};

bufrec *rec(buf_t bp) { return static_cast<bufrec *>(bp); }

// The pieces of a buffer in one piece of memory, for callers that need its bytes contiguous
// (buf_map, buf_dataptr); put back into the pieces by unflatten. Only its owner calls these.
char *flatten(bufrec *b) {
  if (b->nvec == 0 || b->flat) return b->data;
  b->flat = new char[b->bcount ? b->bcount : 1];
  size_t at = 0;
  for (uint32_t i = 0; i < b->nvec && at < b->bcount; i++) {
    size_t l = std::min(b->vec[i].len, size_t(b->bcount) - at);
    memcpy(b->flat + at, b->vec[i].base, l);
    at += l;
  }
  b->data = b->flat;
  return b->data;
}

void unflatten(bufrec *b) {
  if (!b->flat) return;
  size_t at = 0;
  for (uint32_t i = 0; i < b->nvec && at < b->bcount; i++) {
    size_t l = std::min(b->vec[i].len, size_t(b->bcount) - at);
    memcpy(b->vec[i].base, b->flat + at, l);
    at += l;
  }
  b->data = static_cast<char *>(b->vec[0].base);
  delete[] b->flat;
  b->flat = nullptr;
}

// Calls fn(address, length) for the memory of bytes [off, off + len) of a buffer, piece by
// piece (one call for a buffer without pieces).
template <class Fn> void for_pieces(bufrec *b, size_t off, size_t len, Fn fn) {
  if (b->nvec == 0 || b->flat) {
    if (len) fn(b->data + off, len);
    return;
  }
  size_t at = 0;
  for (uint32_t i = 0; i < b->nvec && len > 0; i++) {
    size_t pl = b->vec[i].len;
    if (off < at + pl) {
      size_t within = off > at ? off - at : 0;
      size_t l = std::min(pl - within, len);
      fn(static_cast<char *>(b->vec[i].base) + within, l);
      off += l;
      len -= l;
    }
    at += pl;
  }
}

struct lru_list {
  bufrec *head = nullptr, *tail = nullptr;
  uint64_t n = 0;
};

struct vnlist {
  bufrec *head = nullptr;
  uint64_t n = 0;
};

constexpr int ncv = 64;

struct cache {
  host::mutex mtx;
  host::condvar cv[ncv]; // waiters for a buffer (busy or in I/O), hashed by key
  std::vector<bufrec *> buckets;
  uint64_t nbuf = 0;
  std::unordered_map<vnode_t, vnlist> vnodes;
  lru_list clean, dirty;
  std::vector<bufrec *> pool;
  sk::arena *arena = nullptr;
  std::vector<sk::arena *> retired;
  size_t limit = default_limit;
  uint64_t gen = 0;
  sk::buf_stats st{};

  // No-buffer injection.
  std::atomic<int> fail_mode{0}; // 0 off, 1 nth, 2 one in n
  uint64_t fail_n = 0, fail_rng = 0;
  std::atomic<uint64_t> failures{0};

  // The pressure writer.
  host::thread *cleaner = nullptr;
  host::condvar cleaner_cv, idle_cv;
  uint64_t kicks = 0;
  bool cleaning = false;
};

cache &C() {
  static cache *c = new cache; // never destroyed: the pressure thread may outlive main
  return *c;
}

struct locked {
  locked() { C().mtx.lock(); }
  ~locked() { C().mtx.unlock(); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;
};

size_t keyhash(vnode_t vp, daddr64_t blk) {
  uint64_t h = reinterpret_cast<uintptr_t>(vp) * 0x9e3779b97f4a7c15ull ^
               static_cast<uint64_t>(blk) * 0xc2b2ae3d27d4eb4full;
  return static_cast<size_t>(h ^ (h >> 29));
}

host::condvar &cv_of(vnode_t vp, daddr64_t blk) { return C().cv[keyhash(vp, blk) % ncv]; }
host::condvar &cv_of(bufrec *b) { return cv_of(b->vp, b->lblkno); }

// Waits on cv for at most ticks (10 ms each; 0: for ever). False when the time ran out.
bool wait_ticks(host::condvar &cv, int ticks, uint64_t deadline) {
  if (ticks <= 0) {
    cv.wait(C().mtx);
    return true;
  }
  return cv.wait_until(C().mtx, deadline) || host::monotonic_ns() < deadline;
}

uint64_t deadline_of(int ticks) {
  return ticks > 0 ? host::monotonic_ns() + static_cast<uint64_t>(ticks) * 10000000ull : 0;
}

// ---- hash, vnode lists, LRU lists (cache mutex held) ----

bufrec *hash_find(vnode_t vp, daddr64_t blk) {
  cache &c = C();
  if (c.buckets.empty()) return nullptr;
  for (bufrec *b = c.buckets[keyhash(vp, blk) & (c.buckets.size() - 1)]; b; b = b->hnext)
    if (b->vp == vp && b->lblkno == blk) return b;
  return nullptr;
}

void hash_grow() {
  cache &c = C();
  size_t n = c.buckets.empty() ? 4096 : c.buckets.size() * 2;
  std::vector<bufrec *> nb(n, nullptr);
  for (bufrec *head : c.buckets) {
    while (head) {
      bufrec *next = head->hnext;
      size_t i = keyhash(head->vp, head->lblkno) & (n - 1);
      head->hnext = nb[i];
      nb[i] = head;
      head = next;
    }
  }
  c.buckets.swap(nb);
}

void hash_insert(bufrec *b) {
  cache &c = C();
  if (c.nbuf + 1 > c.buckets.size()) hash_grow();
  size_t i = keyhash(b->vp, b->lblkno) & (c.buckets.size() - 1);
  b->hnext = c.buckets[i];
  c.buckets[i] = b;
  ++c.nbuf;
}

void hash_remove(bufrec *b) {
  cache &c = C();
  bufrec **pp = &c.buckets[keyhash(b->vp, b->lblkno) & (c.buckets.size() - 1)];
  while (*pp != b) pp = &(*pp)->hnext;
  *pp = b->hnext;
  b->hnext = nullptr;
  --c.nbuf;
}

void vn_insert(bufrec *b) {
  vnlist &l = C().vnodes[b->vp];
  b->vprev = nullptr;
  b->vnext = l.head;
  if (l.head) l.head->vprev = b;
  l.head = b;
  ++l.n;
}

void vn_remove(bufrec *b) {
  auto it = C().vnodes.find(b->vp);
  vnlist &l = it->second;
  if (b->vprev) b->vprev->vnext = b->vnext;
  else l.head = b->vnext;
  if (b->vnext) b->vnext->vprev = b->vprev;
  b->vprev = b->vnext = nullptr;
  if (--l.n == 0) C().vnodes.erase(it);
}

void lru_remove(bufrec *b) {
  if (b->lru == 0) return;
  lru_list &l = b->lru == 1 ? C().clean : C().dirty;
  if (b->lprev) b->lprev->lnext = b->lnext;
  else l.head = b->lnext;
  if (b->lnext) b->lnext->lprev = b->lprev;
  else l.tail = b->lprev;
  b->lprev = b->lnext = nullptr;
  b->lru = 0;
  --l.n;
}

void lru_append(bufrec *b) {
  int which = (b->pflags & pf_delwri) ? 2 : ((b->b_flags & B_LOCKED) ? 0 : 1);
  if (which == 0) return;
  lru_list &l = which == 1 ? C().clean : C().dirty;
  b->lprev = l.tail;
  b->lnext = nullptr;
  if (l.tail) l.tail->lnext = b;
  else l.head = b;
  l.tail = b;
  b->lru = which;
  ++l.n;
}

// ---- memory ----

void free_mem(bufrec *b) {
  cache &c = C();
  if (b->mem.owner) {
    sk::arena *a = b->mem.owner;
    a->free(b->mem);
    if (a != c.arena && a->in_use() == 0) {
      for (size_t i = 0; i < c.retired.size(); ++i)
        if (c.retired[i] == a) {
          c.retired.erase(c.retired.begin() + static_cast<long>(i));
          delete a;
          break;
        }
    }
  } else if (b->data) {
    host::mem_free(b->data);
  }
  c.st.bytes -= b->bufsize;
  b->mem = sk::arena_block{};
  b->data = nullptr;
}

void drop(bufrec *b);
void kick_cleaner();

// Memory for a buffer of size bytes: the arena, then the arena after reclaiming clean idle
// buffers, then the host's heap past the bound (and the pressure writer is woken).
bool alloc_mem(bufrec *b, uint32_t size) {
  cache &c = C();
  if (!c.arena) {
    c.arena = sk::arena::create(c.limit);
    if (!c.arena) return false;
  }
  sk::arena_block blk = c.arena->alloc(size);
  while (!blk.owner && c.clean.head) {
    drop(c.clean.head);
    ++c.st.reclaimed;
    blk = c.arena->alloc(size);
  }
  if (blk.owner) {
    b->mem = blk;
    b->data = blk.addr;
  } else {
    b->data = static_cast<char *>(host::mem_alloc(size));
    if (!b->data) return false;
    ++c.st.overcommitted;
    if (c.dirty.head) kick_cleaner();
  }
  c.st.bytes += size;
  return true;
}

// ---- records ----

bufrec *new_rec() {
  cache &c = C();
  bufrec *b;
  if (!c.pool.empty()) {
    b = c.pool.back();
    c.pool.pop_back();
  } else {
    b = new bufrec(); // value-initialized: the struct buf fields start at zero too
  }
  return b;
}

void free_rec(bufrec *b) {
  *b = bufrec{};
  C().pool.push_back(b);
}

// Removes a buffer from the cache and frees it. The buffer is idle or owned by the caller.
void drop(bufrec *b) {
  cache &c = C();
  if (b->pflags & pf_cached) {
    hash_remove(b);
    vn_remove(b);
    lru_remove(b);
    if (b->pflags & pf_delwri) --c.st.delayed;
    --c.st.buffers;
  }
  host::condvar &cv = cv_of(b);
  free_mem(b);
  free_rec(b);
  cv.broadcast();
}

// Makes a busy buffer idle (or drops it). Cache mutex held.
void release_locked(bufrec *b) {
  cache &c = C();
  if (b->pflags & pf_alloc) {
    b->b_lflags &= ~BL_BUSY;
    b->owner = 0;
    cv_of(b).broadcast();
    return;
  }
  bool delwri = b->pflags & pf_delwri;
  if (!delwri && (!(b->pflags & pf_valid) || b->error || (b->b_flags & B_NOCACHE))) {
    drop(b);
    return;
  }
  b->b_flags &= ~(B_READ | B_ASYNC | B_NOCACHE | B_FUA | B_FILTER);
  b->b_iodone = nullptr;
  b->b_transaction = nullptr;
  b->error = 0;
  b->pflags &= ~(pf_nosync | pf_call);
  b->b_lflags &= ~BL_BUSY;
  b->owner = 0;
  lru_append(b);
  (void)c;
  cv_of(b).broadcast();
}

void set_delwri(bufrec *b) {
  if (!(b->pflags & pf_delwri)) {
    b->b_flags |= B_DELWRI;
    b->pflags |= pf_delwri;
    if (b->pflags & pf_cached) ++C().st.delayed;
  }
  b->pflags |= pf_valid;
}

void clear_delwri(bufrec *b) {
  if (b->pflags & pf_delwri) {
    b->b_flags &= ~B_DELWRI;
    b->pflags &= ~pf_delwri;
    if (b->pflags & pf_cached) --C().st.delayed;
  }
}

// Takes an idle cached buffer for the calling thread. Cache mutex held.
void take(bufrec *b) {
  lru_remove(b);
  b->b_lflags |= BL_BUSY;
  b->owner = self();
}

bool injected_shortage() {
  cache &c = C();
  int mode = c.fail_mode.load(std::memory_order_relaxed);
  if (mode == 0) return false;
  locked l;
  bool fail = false;
  if (c.fail_mode.load() == 1) {
    if (c.fail_n > 0 && --c.fail_n == 0) {
      fail = true;
      c.fail_mode.store(0);
    }
  } else if (c.fail_mode.load() == 2) {
    uint64_t z = (c.fail_rng += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    fail = (z ^ (z >> 31)) % c.fail_n == 0;
  }
  if (fail) c.failures.fetch_add(1);
  return fail;
}

// ---- I/O ----

// Starts the I/O of a busy buffer whose B_READ and flags are set. No cache lock held.
void issue(bufrec *b) {
  bool count_write = false;
  {
    locked l;
    b->pflags &= ~pf_done;
    b->error = 0;
    b->resid = b->bcount;
    if (b->b_flags & B_READ) {
      ++C().st.reads;
    } else {
      ++C().st.writes;
      count_write = !(b->pflags & pf_alloc);
      if (count_write) b->pflags |= pf_counted;
    }
  }
  if (count_write) vnode_startwrite(b->vp);
  if (b->pflags & pf_devvp) {
    sk::dev_strategy(b->dev, b);
    return;
  }
  errno_t e = VNOP_STRATEGY(b);
  if (e != 0) {
    bool done;
    {
      locked l;
      done = b->pflags & pf_done;
    }
    if (!done) {
      // A strategy that failed without finishing the buffer: finish it here, or its owner
      // would wait for ever.
      b->error = e;
      buf_biodone(b);
    }
  }
}

// Waits for the I/O of a buffer the caller owns. Returns its error.
errno_t wait_io(bufrec *b) {
  locked l;
  while (!(b->pflags & pf_done)) cv_of(b).wait(C().mtx);
  return b->error;
}

// Writes a buffer the caller owns and waits; on failure the data stays as a delayed write. The
// buffer stays owned. Returns the write's error.
errno_t write_owned(bufrec *b, bool devsync) {
  {
    locked l;
    clear_delwri(b);
    b->b_flags &= ~(B_READ | B_ASYNC);
    if (!devsync) b->pflags |= pf_nosync;
  }
  issue(b);
  errno_t e = wait_io(b);
  locked l;
  b->pflags &= ~pf_nosync;
  if (e) set_delwri(b);
  return e;
}

// ---- the pressure writer ----

void cleaner_main(void *) {
  cache &c = C();
  c.mtx.lock();
  for (;;) {
    while (c.kicks == 0) {
      c.cleaning = false;
      c.idle_cv.broadcast();
      c.cleaner_cv.wait(c.mtx);
    }
    c.cleaning = true;
    c.kicks = 0;
    // Write the oldest quarter of the delayed buffers (at least 16): enough to give memory
    // back without flushing everything at the first sign of pressure.
    uint64_t budget = c.dirty.n / 4 < 16 ? 16 : c.dirty.n / 4;
    while (budget-- > 0 && c.dirty.head) {
      bufrec *b = c.dirty.head;
      take(b);
      clear_delwri(b);
      b->b_flags &= ~B_READ;
      b->b_flags |= B_ASYNC;
      ++c.st.pressure_writes;
      c.mtx.unlock();
      issue(b); // an asynchronous write: its completion releases it
      c.mtx.lock();
    }
  }
}

void kick_cleaner() {
  cache &c = C();
  ++c.kicks;
  if (!c.cleaner) {
    c.cleaner = host::thread_start(cleaner_main, nullptr);
    if (!c.cleaner) {
      c.kicks = 0;
      return;
    }
  }
  c.cleaner_cv.signal();
}

// ---- scans over one vnode ----

// Devices written by a scan whose writes skipped their own sync: synced once at the end, as far
// as a synchronous write would have been.
void note_dev(std::vector<dev_t> &devs, dev_t d) {
  if (d == NODEV) return;
  for (dev_t x : devs)
    if (x == d) return;
  devs.push_back(d);
}

void sync_devs(const std::vector<dev_t> &devs) {
  for (dev_t d : devs) sk::dev_sync_waited(d);
}

// The logical blocks of vp's buffers that pick accepts, in ascending order (writes go out in
// device order as far as the file's layout allows). Cache mutex held.
template <class Pick> std::vector<daddr64_t> snapshot(vnode_t vp, Pick pick) {
  std::vector<daddr64_t> blks;
  auto it = C().vnodes.find(vp);
  if (it == C().vnodes.end()) return blks;
  blks.reserve(it->second.n);
  for (bufrec *b = it->second.head; b; b = b->vnext)
    if (pick(b)) blks.push_back(b->lblkno);
  std::sort(blks.begin(), blks.end());
  return blks;
}

// Writes every delayed buffer of vp that is delayed when the flush starts (later ones belong to
// a later flush). wait: busy buffers are waited for and the writes do not sync the device one by
// one; the devices written are noted in devs for the caller to sync once. Returns the first
// write error.
errno_t flush_vnode(vnode_t vp, bool wait, std::vector<dev_t> &devs) {
  cache &c = C();
  errno_t first = 0;
  c.mtx.lock();
  std::vector<daddr64_t> blks = snapshot(vp, [](bufrec *x) { return (x->pflags & pf_delwri) != 0; });
  for (daddr64_t blk : blks) {
    for (;;) {
      bufrec *b = hash_find(vp, blk);
      if (!b || !(b->pflags & pf_delwri)) break;
      if (b->b_lflags & BL_BUSY) {
        if (!wait || b->owner == self()) break;
        cv_of(b).wait(c.mtx);
        continue;
      }
      take(b);
      if (!wait) {
        clear_delwri(b);
        b->b_flags &= ~B_READ;
        b->b_flags |= B_ASYNC;
        c.mtx.unlock();
        issue(b); // its completion releases it
        c.mtx.lock();
        break;
      }
      c.mtx.unlock();
      errno_t e = write_owned(b, false);
      c.mtx.lock();
      if (e && !first) first = e;
      note_dev(devs, b->dev);
      release_locked(b);
      break;
    }
  }
  c.mtx.unlock();
  return first;
}

// Drops the buffers of vp that skip() does not spare, waiting for busy ones (slptimeo as in
// buf_invalidateblks). write: delayed buffers are written first; lose: a failed write drops the
// data too (reported in the log), else the buffer stays. Returns the first error.
template <class Skip>
int invalidate_vnode(vnode_t vp, bool write, bool lose, int slptimeo, Skip skip) {
  cache &c = C();
  errno_t first = 0;
  std::vector<dev_t> devs;
  c.mtx.lock();
  uint64_t stamp = ++c.gen; // marks the buffers this pass keeps
  auto pick = [&](bufrec *x) { return x->stamp != stamp && !skip(x); };
  for (;;) {
    std::vector<daddr64_t> blks = snapshot(vp, pick);
    if (blks.empty()) break;
    for (daddr64_t blk : blks) {
      for (;;) {
        bufrec *b = hash_find(vp, blk);
        if (!b || !pick(b)) break;
        if (b->b_lflags & BL_BUSY) {
          if (b->owner == self()) {
            c.mtx.unlock();
            panic("buf_invalidateblks: vnode %p block %lld is busy on the calling thread",
                  static_cast<void *>(vp), static_cast<long long>(blk));
          }
          if (!wait_ticks(cv_of(b), slptimeo, deadline_of(slptimeo))) {
            c.mtx.unlock();
            sync_devs(devs);
            return EWOULDBLOCK;
          }
          continue;
        }
        take(b);
        if (write && (b->pflags & pf_delwri)) {
          c.mtx.unlock();
          errno_t e = write_owned(b, false);
          c.mtx.lock();
          note_dev(devs, b->dev);
          if (e) {
            if (!first) first = e;
            if (!lose) {
              b->stamp = stamp;
              release_locked(b);
              break;
            }
            kern_printf("buf: lost delayed write of vnode %p block %lld (error %d)\n",
                        static_cast<void *>(vp), static_cast<long long>(blk), e);
          }
        }
        drop(b);
        break;
      }
    }
  }
  c.mtx.unlock();
  sync_devs(devs);
  return first;
}

void check_size(int size) {
  if (size <= 0 || static_cast<uint32_t>(size) > max_bufsize)
    panic("buf_getblk: size %d out of range", size);
}

} // namespace

// =============================================================================================
// Getting buffers.

buf_t buf_getblk(vnode_t vp, daddr64_t blkno, int size, int slpflag, int slptimeo,
                 int operation) {
  (void)slpflag;
  if (!vp) panic("buf_getblk: NULL vnode");
  check_size(size);
  if (injected_shortage()) return nullptr;
  uint32_t usize = static_cast<uint32_t>(size);
  bool onlyvalid = static_cast<uint32_t>(operation) & BLK_ONLYVALID;
  bool isdev = vnode_isblk(vp);
  dev_t rdev = isdev ? vnode_specrdev(vp) : NODEV;
  cache &c = C();
  uint64_t dl = deadline_of(slptimeo);
  c.mtx.lock();
  for (;;) {
    bufrec *b = hash_find(vp, blkno);
    if (b) {
      if (b->b_lflags & BL_BUSY) {
        if (b->owner == self()) {
          c.mtx.unlock();
          panic("buf_getblk: vnode %p block %lld is already busy on the calling thread",
                static_cast<void *>(vp), static_cast<long long>(blkno));
        }
        if (!wait_ticks(cv_of(vp, blkno), slptimeo, dl)) {
          c.mtx.unlock();
          return nullptr;
        }
        continue;
      }
      if (onlyvalid && !(b->pflags & pf_valid)) {
        c.mtx.unlock();
        return nullptr;
      }
      take(b);
      if (b->bufsize != usize && !onlyvalid) {
        // Another size: push a delayed write, then make the buffer anew.
        if (b->pflags & pf_delwri) {
          c.mtx.unlock();
          errno_t e = write_owned(b, true);
          c.mtx.lock();
          if (e) {
            release_locked(b);
            c.mtx.unlock();
            return nullptr;
          }
        }
        drop(b);
        continue;
      }
      if (b->pflags & pf_valid) {
        b->pflags |= pf_fromcache;
        ++c.st.hits;
      } else {
        b->pflags &= ~pf_fromcache;
      }
      if (operation & BLK_META) {
        b->b_flags |= B_META;
        b->pflags |= pf_meta;
      }
      c.mtx.unlock();
      return b;
    }
    if (onlyvalid) {
      c.mtx.unlock();
      return nullptr;
    }
    b = new_rec();
    if (!alloc_mem(b, usize)) {
      free_rec(b);
      c.mtx.unlock();
      return nullptr;
    }
    b->vp = vp;
    b->lblkno = blkno;
    b->blkno = blkno;
    b->bufsize = usize;
    b->bcount = usize;
    b->dev = rdev;
    b->pflags = pf_cached | (isdev ? pf_devvp : 0) | ((operation & BLK_META) ? pf_meta : 0);
    b->b_flags = (operation & BLK_META) ? B_META : 0;
    b->b_lflags = BL_BUSY;
    b->owner = self();
    hash_insert(b);
    vn_insert(b);
    ++c.st.buffers;
    ++c.st.misses;
    c.mtx.unlock();
    memset(b->data, 0, usize);
    return b;
  }
}

static errno_t bread_common(vnode_t vp, daddr64_t blkno, int size, buf_t *bpp, int op) {
  buf_t bp = buf_getblk(vp, blkno, size, 0, 0, op);
  *bpp = bp;
  if (!bp) return ENOMEM;
  bufrec *b = rec(bp);
  if (b->pflags & pf_valid) return 0;
  b->b_flags |= B_READ;
  issue(b);
  errno_t e = wait_io(b);
  return e;
}

errno_t buf_meta_bread(vnode_t vp, daddr64_t blkno, int size, kauth_cred_t cred, buf_t *bpp) {
  (void)cred;
  return bread_common(vp, blkno, size, bpp, BLK_META | BLK_READ);
}

errno_t buf_bread(vnode_t vp, daddr64_t blkno, int size, kauth_cred_t cred, buf_t *bpp) {
  (void)cred;
  return bread_common(vp, blkno, size, bpp, BLK_READ);
}

buf_t buf_alloc(vnode_t vp) {
  bool isdev = vp && vnode_isblk(vp);
  dev_t rdev = isdev ? vnode_specrdev(vp) : NODEV;
  locked l;
  bufrec *b = new_rec();
  b->vp = vp;
  b->dev = rdev;
  b->pflags = pf_alloc | (isdev ? pf_devvp : 0);
  b->b_lflags = BL_BUSY;
  b->owner = self();
  return b;
}

void buf_free(buf_t bp) {
  bufrec *b = rec(bp);
  if (!(b->pflags & pf_alloc)) panic("buf_free: buffer %p is not from buf_alloc", (void *)bp);
  unflatten(b);
  locked l;
  free_rec(b);
}

errno_t buf_setcallback(buf_t bp, buf_iodone_t callback, void *transaction) {
  bufrec *b = rec(bp);
  if (!(b->pflags & pf_alloc)) return EINVAL;
  b->b_iodone = callback;
  b->b_transaction = transaction;
  if (callback) b->pflags |= pf_call;
  else b->pflags &= ~pf_call;
  return 0;
}

// =============================================================================================
// Giving buffers back.

static void check_owned(bufrec *b, const char *fn) {
  if (!b) panic("%s: NULL buffer", fn);
  if (!(b->b_lflags & BL_BUSY) || b->owner == 0)
    panic("%s: buffer %p is not busy", fn, static_cast<void *>(b));
}

errno_t buf_bwrite(buf_t bp) {
  bufrec *b = rec(bp);
  check_owned(b, "buf_bwrite");
  bool async = b->b_flags & B_ASYNC;
  {
    locked l;
    clear_delwri(b);
    b->b_flags &= ~B_READ;
  }
  issue(b);
  if (async) return 0;
  errno_t e = wait_io(b);
  locked l;
  if (e && !(b->pflags & pf_alloc)) set_delwri(b);
  release_locked(b);
  return e;
}

errno_t buf_bdwrite(buf_t bp) {
  bufrec *b = rec(bp);
  check_owned(b, "buf_bdwrite");
  if (b->pflags & pf_alloc) panic("buf_bdwrite: buffer %p is not cached", (void *)bp);
  locked l;
  set_delwri(b);
  release_locked(b);
  return 0;
}

errno_t buf_bawrite(buf_t bp) {
  check_owned(rec(bp), "buf_bawrite");
  rec(bp)->b_flags |= B_ASYNC;
  return buf_bwrite(bp);
}

void buf_brelse(buf_t bp) {
  bufrec *b = rec(bp);
  check_owned(b, "buf_brelse");
  if (b->pflags & pf_alloc) panic("buf_brelse: buffer %p is from buf_alloc", (void *)bp);
  locked l;
  release_locked(b);
}

// =============================================================================================
// I/O.

void buf_biodone(buf_t bp) {
  bufrec *b = rec(bp);
  if (b->b_flags & B_FILTER) {
    buf_iodone_t fn = b->b_iodone;
    void *arg = b->b_transaction;
    b->b_iodone = nullptr;
    b->b_transaction = nullptr;
    b->b_flags &= ~B_FILTER;
    if (fn) fn(bp, arg);
  }
  // What a caller changed in the contiguous copy of the pieces goes back into them.
  unflatten(b);
  bool wr = !(b->b_flags & B_READ);
  cache &c = C();
  c.mtx.lock();
  if (b->pflags & pf_done) {
    c.mtx.unlock();
    panic("buf_biodone: buffer %p completed twice", static_cast<void *>(bp));
  }
  if (b->pflags & pf_counted) {
    b->pflags &= ~pf_counted;
    c.mtx.unlock();
    vnode_writedone(b->vp);
    c.mtx.lock();
  }
  b->pflags |= pf_done;
  if (!b->error && !(b->pflags & pf_alloc)) b->pflags |= pf_valid;
  if (b->pflags & pf_call) {
    buf_iodone_t fn = b->b_iodone;
    void *arg = b->b_transaction;
    b->pflags &= ~pf_call;
    b->b_iodone = nullptr;
    b->b_transaction = nullptr;
    c.mtx.unlock();
    fn(bp, arg);
    return;
  }
  if ((b->b_flags & B_ASYNC) && !(b->pflags & pf_alloc)) {
    if (wr && b->error) set_delwri(b);
    release_locked(b);
  } else {
    cv_of(b).broadcast();
  }
  c.mtx.unlock();
}

errno_t buf_biowait(buf_t bp) { return wait_io(rec(bp)); }

namespace {

// One run of a buffer's block map: bytes [off, off + len) of the buffer at device block bn
// (-1: a hole).
struct run_t {
  size_t off, len;
  daddr64_t bn;
};

// The runs of one buffer: a few inline (the usual case, no allocation per I/O), more on the heap.
class run_list {
public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  run_t &operator[](size_t i) { return i < inline_n ? fixed_[i] : more_[i - inline_n]; }
  run_t &back() { return (*this)[n_ - 1]; }
  void push_back(const run_t &r) {
    if (n_ < inline_n) fixed_[n_] = r;
    else more_.push_back(r);
    ++n_;
  }

private:
  static constexpr size_t inline_n = 8;
  run_t fixed_[inline_n];
  std::vector<run_t> more_;
  size_t n_ = 0;
};

// Maps the whole buffer before any I/O, so that a write that cannot be placed moves nothing.
// Contiguous runs are joined. Returns 0 or the error of the mapping.
errno_t map_runs(bufrec *b, bool rd, uint64_t bs, run_list &runs) {
  off_t foff = 0;
  errno_t e = VNOP_BLKTOOFF(b->vp, b->lblkno, &foff);
  size_t done = 0;
  while (e == 0 && done < b->bcount) {
    daddr64_t bn = -1;
    size_t run = 0;
    e = VNOP_BLOCKMAP(b->vp, foff + static_cast<off_t>(done), b->bcount - done, &bn, &run,
                      nullptr, rd ? VNODE_READ : VNODE_WRITE, nullptr);
    if (e) break;
    if (run == 0 || bn < -1) return EIO;
    if (bn == -1 && !rd) return EIO; // a write into a hole: nowhere to put the data
    if (run > b->bcount - done) run = b->bcount - done;
    if (!runs.empty()) {
      run_t &p = runs.back();
      bool joins = bn == -1 ? p.bn == -1
                            : p.bn != -1 && static_cast<uint64_t>(p.bn) * bs + p.len ==
                                                static_cast<uint64_t>(bn) * bs;
      if (joins) {
        p.len += run;
        done += run;
        continue;
      }
    }
    runs.push_back({done, run, bn});
    done += run;
  }
  return e;
}

} // namespace

errno_t buf_strategy(vnode_t devvp, void *ap) {
  buf_t bp = static_cast<struct vnop_strategy_args *>(ap)->a_bp;
  bufrec *b = rec(bp);
  dev_t dev = vnode_specrdev(devvp);
  b->dev = dev;
  if (b->bcount > 0 && b->blkno != b->lblkno) return sk::dev_strategy(dev, bp);
  bool rd = b->b_flags & B_READ;
  errno_t e = 0;
  size_t done = 0;
  if (b->bcount > 0) {
    uint64_t bs = sk::dev_blocksize(dev);
    run_list runs;
    e = bs ? map_runs(b, rd, bs, runs) : ENXIO;
    if (e == 0 && runs.size() == 1 && runs[0].bn != -1) b->blkno = runs[0].bn; // keep it
    bool sync = !rd && sk::buf_wants_sync(bp);
    for (size_t i = 0; e == 0 && i < runs.size(); ++i) {
      run_t &r = runs[i];
      if (r.bn == -1) {
        for_pieces(b, r.off, r.len, [](char *m, size_t l) { memset(m, 0, l); });
      } else {
        sk::dev_iovec one;
        std::vector<sk::dev_iovec> many;
        sk::dev_iovec *v = &one;
        int nv = 0;
        for_pieces(b, r.off, r.len, [&](char *m, size_t l) {
          if (nv == 1) many.push_back(one);
          if (nv >= 1) many.push_back({m, l});
          else one = {m, l};
          nv++;
        });
        if (nv > 1) v = many.data();
        int fl = rd ? 0 : sk::dev_io_write;
        if (sync && i + 1 == runs.size()) fl |= sk::dev_io_sync;
        e = sk::dev_io(dev, fl, static_cast<uint64_t>(r.bn) * bs, v, nv);
      }
      if (e == 0) done = r.off + r.len;
    }
  }
  b->resid = b->bcount - static_cast<uint32_t>(done);
  if (e) b->error = e;
  buf_biodone(bp);
  return e;
}

int vn_bwrite(struct vnop_bwrite_args *ap) { return buf_bwrite(ap->a_bp); }

// =============================================================================================
// Accessors.

vnode_t buf_vnode(buf_t bp) { return rec(bp)->vp; }
int32_t buf_flags(buf_t bp) { return bp->b_flags; }

void buf_setflags(buf_t bp, int32_t flags) {
  int32_t ok = B_READ | B_ASYNC | B_NOCACHE | B_LOCKED | B_FUA | B_FILTER;
  if (rec(bp)->pflags & pf_alloc) ok |= B_CLUSTER | B_PAGEIO | B_META;
  if (flags & ~ok) panic("buf_setflags: flags 0x%x are not the caller's to set", flags & ~ok);
  bp->b_flags |= flags;
}

void buf_clearflags(buf_t bp, int32_t flags) {
  int32_t ok = B_READ | B_ASYNC | B_NOCACHE | B_LOCKED | B_FUA | B_FILTER;
  if (rec(bp)->pflags & pf_alloc) ok |= B_CLUSTER | B_PAGEIO | B_META;
  if (flags & ~ok) panic("buf_clearflags: flags 0x%x are not the caller's to clear", flags & ~ok);
  bp->b_flags &= ~flags;
}

uint32_t buf_count(buf_t bp) { return rec(bp)->bcount; }
uint32_t buf_size(buf_t bp) { return rec(bp)->bufsize; }
uint32_t buf_resid(buf_t bp) { return rec(bp)->resid; }
void buf_setresid(buf_t bp, uint32_t resid) { rec(bp)->resid = resid; }
daddr64_t buf_lblkno(buf_t bp) { return rec(bp)->lblkno; }
daddr64_t buf_blkno(buf_t bp) { return rec(bp)->blkno; }

errno_t buf_setblkno(buf_t bp, daddr64_t blkno) {
  rec(bp)->blkno = blkno;
  return 0;
}

uintptr_t buf_dataptr(buf_t bp) { return reinterpret_cast<uintptr_t>(flatten(rec(bp))); }
errno_t buf_error(buf_t bp) { return rec(bp)->error; }
void buf_seterror(buf_t bp, errno_t error) { rec(bp)->error = error; }

void buf_clear(buf_t bp) {
  bufrec *b = rec(bp);
  if (b->data) for_pieces(b, 0, b->bcount, [](char *m, size_t l) { memset(m, 0, l); });
}

int buf_fromcache(buf_t bp) { return (rec(bp)->pflags & pf_fromcache) ? 1 : 0; }
dev_t buf_device(buf_t bp) { return rec(bp)->dev; }

errno_t buf_map(buf_t bp, caddr_t *io_addr) {
  *io_addr = flatten(rec(bp));
  return 0;
}

errno_t buf_unmap(buf_t) { return 0; }

static bufrec *alloc_only(buf_t bp, const char *fn) {
  bufrec *b = rec(bp);
  if (!(b->pflags & pf_alloc)) panic("%s: buffer %p is not from buf_alloc", fn, (void *)bp);
  return b;
}

void buf_setdataptr(buf_t bp, uintptr_t data) {
  alloc_only(bp, "buf_setdataptr")->data = reinterpret_cast<char *>(data);
}
void buf_setcount(buf_t bp, uint32_t count) { alloc_only(bp, "buf_setcount")->bcount = count; }

namespace sk {

void buf_setvec(buf_t bp, const dev_iovec *iov, uint32_t n) {
  bufrec *b = alloc_only(bp, "buf_setvec");
  unflatten(b);
  b->vec = n ? iov : nullptr;
  b->nvec = n;
  if (n) b->data = static_cast<char *>(iov[0].base);
}

uint32_t buf_vec(buf_t bp, const dev_iovec **iov) {
  bufrec *b = rec(bp);
  if (b->nvec == 0 || b->flat) return 0;
  *iov = b->vec;
  return b->nvec;
}

} // namespace sk
void buf_setsize(buf_t bp, uint32_t size) { alloc_only(bp, "buf_setsize")->bufsize = size; }

void buf_setlblkno(buf_t bp, daddr64_t lblkno) {
  bufrec *b = alloc_only(bp, "buf_setlblkno");
  b->lblkno = lblkno;
  b->blkno = lblkno;
}

// =============================================================================================
// Per-vnode operations.

errno_t buf_invalblkno(vnode_t vp, daddr64_t lblkno, int flags) {
  cache &c = C();
  c.mtx.lock();
  for (;;) {
    bufrec *b = hash_find(vp, lblkno);
    if (!b) break;
    if (b->b_lflags & BL_BUSY) {
      if (b->owner == self()) {
        c.mtx.unlock();
        panic("buf_invalblkno: vnode %p block %lld is busy on the calling thread",
              static_cast<void *>(vp), static_cast<long long>(lblkno));
      }
      if (!(flags & BUF_WAIT)) {
        c.mtx.unlock();
        return EBUSY;
      }
      cv_of(vp, lblkno).wait(c.mtx);
      continue;
    }
    drop(b);
    break;
  }
  c.mtx.unlock();
  return 0;
}

int buf_invalidateblks(vnode_t vp, int flags, int slpflag, int slptimeo) {
  (void)slpflag;
  bool skip_meta = flags & BUF_SKIP_META;
  return invalidate_vnode(vp, flags & BUF_WRITE_DATA, false, slptimeo, [skip_meta](bufrec *b) {
    return skip_meta && (b->pflags & pf_meta);
  });
}

void buf_flushdirtyblks(vnode_t vp, int wait, int flags, const char *msg) {
  (void)msg;
  if (flags != 0) panic("buf_flushdirtyblks: unknown flags 0x%x", flags);
  std::vector<dev_t> devs;
  flush_vnode(vp, wait != 0, devs);
  sync_devs(devs);
}

// =============================================================================================
// Controls and hooks of the stand-in.

namespace sk {

bool buf_wants_sync(buf_t bp) {
  return !(bp->b_flags & (B_READ | B_ASYNC)) && !(rec(bp)->pflags & pf_nosync);
}

void buf_dev_blocksize_changing(dev_t dev) {
  std::vector<vnode_t> vps;
  {
    locked l;
    for (auto &kv : C().vnodes)
      if (kv.second.head && (kv.second.head->pflags & pf_devvp) && kv.second.head->dev == dev)
        vps.push_back(kv.first);
  }
  for (vnode_t vp : vps)
    invalidate_vnode(vp, true, true, 0, [](bufrec *b) { return b->owner == self(); });
}

void buf_fail_nth(uint64_t n) {
  cache &c = C();
  locked l;
  c.fail_n = n;
  c.failures.store(0);
  c.fail_mode.store(n ? 1 : 0);
}

void buf_fail_one_in(uint64_t n, uint64_t seed) {
  cache &c = C();
  locked l;
  c.fail_n = n;
  c.fail_rng = seed;
  c.failures.store(0);
  c.fail_mode.store(n ? 2 : 0);
}

void buf_fail_off() {
  locked l;
  C().fail_mode.store(0);
}

uint64_t buf_failures_injected() { return C().failures.load(); }

void buf_set_limit(size_t bytes) {
  cache &c = C();
  size_t mib = size_t(1) << 20;
  bytes = bytes < mib ? mib : (bytes + mib - 1) / mib * mib;
  locked l;
  c.limit = bytes;
  while (c.clean.head) drop(c.clean.head);
  if (c.arena) {
    if (c.arena->in_use() == 0) delete c.arena;
    else c.retired.push_back(c.arena);
    c.arena = nullptr; // made again, at the new size, by the next allocation
  }
}

size_t buf_limit() {
  locked l;
  return C().limit;
}

buf_stats buf_get_stats() {
  locked l;
  return C().st;
}

uint64_t buf_count_vnode(vnode_t vp) {
  locked l;
  auto it = C().vnodes.find(vp);
  return it == C().vnodes.end() ? 0 : it->second.n;
}

bool buf_is_cached(vnode_t vp, daddr64_t lblkno, bool *delayed) {
  locked l;
  bufrec *b = hash_find(vp, lblkno);
  bool valid = b && (b->pflags & pf_valid);
  if (delayed) *delayed = valid && (b->pflags & pf_delwri);
  return valid;
}

void buf_drain() {
  cache &c = C();
  locked l;
  while (c.kicks > 0 || c.cleaning) c.idle_cv.wait(c.mtx);
}

void buf_vnode_reclaim(vnode_t vp) {
  invalidate_vnode(vp, true, true, 0, [](bufrec *) { return false; });
}

errno_t buf_sync_all(int wait) {
  std::vector<vnode_t> vps;
  {
    locked l;
    std::unordered_set<vnode_t> seen;
    for (auto &kv : C().vnodes)
      for (bufrec *b = kv.second.head; b; b = b->vnext)
        if ((b->pflags & pf_delwri) && seen.insert(kv.first).second) vps.push_back(kv.first);
  }
  errno_t first = 0;
  std::vector<dev_t> devs;
  for (vnode_t vp : vps) {
    errno_t e = flush_vnode(vp, wait != 0, devs);
    if (e && !first) first = e;
  }
  if (wait) {
    errno_t e = dev_sync_all();
    if (e && !first) first = e;
  }
  return first;
}

} // namespace sk

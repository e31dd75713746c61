// Private structures of the unified buffer cache, shared by its sources (ubc.cpp: page memory,
// per-vnode caches, sizes, msync, the vnode hooks; upl.cpp: page lists; cluster.cpp: cluster
// I/O; pager.cpp: page-out runs, pressure, mappings). Nothing outside them includes it.
//
// Locking: one mutex (state::mtx) guards every page's state, every vnode's cache, the page lists'
// bookkeeping and the page memory. It is never held while the cache calls into a file system,
// the device, or uiomove. A page's bytes belong to whoever holds the page busy (exclusive) or,
// while it is valid and not busy, to the threads holding it (shared holds, for copies out).
//
// Invariants: a resident page that is not busy is valid; a clean, valid, idle page of the
// current arena is on the LRU list; a free frame is on its arena's free lists.
#pragma once

#include "kpi/kernel.h"
#include "kpi/cluster.h"
#include "kpi/ubc.h"
#include "host/host.h"
#include "sk/pager.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

namespace sk::ubc {

constexpr uint32_t pgsize = 4096;
constexpr int pgshift = 12;
constexpr uint32_t max_pages = 256; // 1 MiB: the largest page list and transfer
constexpr uint32_t chunk_pages = 256;
constexpr int max_order = 8;        // largest free block: 2^8 frames

// page::flags
constexpr uint32_t pg_valid = 0x01;
constexpr uint32_t pg_dirty = 0x02;
constexpr uint32_t pg_busy = 0x04;
constexpr uint32_t pg_cldirty = 0x08; // dirtied by cluster_write: cluster_push writes it
constexpr uint32_t pg_heap = 0x10;    // memory of the host's heap, past the bound

// page::queue
constexpr uint8_t q_none = 0, q_lru = 1, q_free = 2;

// upl_page_info::upl_flags
constexpr uint32_t pl_present = 0x1, pl_valid = 0x2, pl_dirty = 0x4;

struct arena;
struct info;
struct chunk;

struct page {
  char *data = nullptr;
  info *owner = nullptr;  // the vnode cache holding it, or nullptr when free
  chunk *ch = nullptr;    // its slot's chunk in owner
  arena *ar = nullptr;    // nullptr for heap pages
  uint64_t index = 0;     // page number in the file
  uint32_t frame = 0;     // frame number in ar
  uint32_t flags = 0;
  uint32_t holds = 0;     // shared holds (copies out in progress)
  uintptr_t busy_by = 0;  // thread token of whoever made it busy
  page *prev = nullptr, *next = nullptr; // LRU list or free list
  uint8_t queue = q_none;
  int8_t order = -1;      // head of a free block: its order
};

// A region of page frames, allocated and touched up front, with a buddy allocator.
struct arena {
  char *mem = nullptr;    // as allocated (host::mem_alloc_pages of nframes pages)
  char *base = nullptr;   // page-aligned: mem
  uint32_t nframes = 0;
  uint32_t nfree = 0;
  std::vector<page> pages;
  page *freehead[max_order + 1] = {};

  static arena *create(size_t bytes); // nullptr when the host has no memory
  ~arena();
  // Takes up to want frames, as contiguous as the free blocks allow, into out (in ascending
  // frame order within each block). Returns how many it took.
  uint32_t take(uint32_t want, page **out);
  // Gives one frame back (merging buddies).
  void give(page *p);
  void push(uint32_t frame, int order);
  void unlink(page *p);
  void give_range(uint32_t first, uint32_t end); // [first, end) of one block, no merging
};

struct chunk {
  page *pg[chunk_pages] = {};
  uint32_t count = 0;
  uint32_t ndirty = 0;
  uint32_t ncldirty = 0;
};

// The page cache of one vnode (its UBC slot points here).
struct info {
  vnode_t vp = nullptr;
  // The cache size: changed under the mutex, read without it (file systems ask for it under
  // their spin locks, where no sleeping lock may be taken).
  std::atomic<off_t> size{0};
  std::map<uint64_t, chunk *> chunks;
  uint64_t cache_key = ~0ull;
  chunk *cache_chunk = nullptr;
  uint64_t npages = 0, ndirty = 0, ncldirty = 0;
  bool terminating = false; // the vnode is being reclaimed: the pager keeps away
  int pins = 0;             // pager runs working on it
  int iterating = 0;        // for_pages walks in progress: empty chunks stay until they end
  bool has_empty = false;   // an empty chunk waits for the walks to end
  off_t ra_next = 0;        // where a sequential read would start next
  int inflight = 0;         // asynchronous transfers (read-ahead, write-behind) in flight
  uint32_t ra_pages = 0;    // read-ahead window: grows while reads stay sequential
  uint64_t ra_end = 0;      // read-ahead has been scheduled up to this page
  uint64_t wb_cluster = ~0ull; // the 1 MiB cluster writes are filling
  info *prev = nullptr, *next = nullptr; // all caches
};

// A page list: made by ubc_create_upl, or by the cache itself for its own transfers.
struct upl_rec {
  info *inf = nullptr;
  vnode_t vp = nullptr;
  uint64_t index0 = 0;   // file page of slot 0
  uint32_t npages = 0;
  uint32_t pending = 0;  // pages not yet committed or aborted
  int flags = 0;
  int refs = 0;          // the holder's reference plus the kernel's own while it uses it
  bool released = false; // the holder's reference is gone (freed when empty, or whole)
  bool counted = false;  // counted in ubc_stats::upls
  char *map = nullptr;   // mapped address
  char *bounce = nullptr;// the contiguous copy behind map, when the pages are scattered
  page *pages[max_pages] = {};
  upl_page_info pl[max_pages] = {};
};

struct stats {
  uint64_t evicted = 0, hits = 0, misses = 0, cluster_ios = 0, cluster_bytes = 0, bounced = 0,
           pageins = 0, pageouts = 0, pageout_errors = 0, dropped_dirty = 0;
};

constexpr int ncv = 64;

struct state {
  host::mutex mtx;
  host::condvar cv[ncv]; // sleepers for a page, hashed by (cache, page number)
  int waiters[ncv] = {};
  arena *cur = nullptr;  // the arena of the current bound
  std::vector<arena *> retired;
  size_t limit = size_t(64) << 20;
  page *lru_head = nullptr, *lru_tail = nullptr;
  uint64_t nlru = 0;
  uint64_t resident = 0, dirty = 0, busy = 0, heap_pages = 0, upls = 0, sleepers = 0;
  info *infos = nullptr;
  std::vector<upl_rec *> upl_pool;
  std::vector<page *> heap_recs;
  std::vector<char *> bounce_pool;
  stats st;
  // The background pager.
  host::thread *pager = nullptr;
  host::condvar pager_cv, idle_cv;
  bool pager_kicked = false, pager_running = false, background = true;
};

state &S();

// ---- everything below: state::mtx held unless said otherwise ----

// Holds state::mtx (from construction unless told otherwise) and releases it when it goes out of
// scope, also when a panic unwinds as an exception in tests.
struct locked {
  explicit locked(bool take = true) : held(take) {
    if (take) S().mtx.lock();
  }
  ~locked() {
    if (held) S().mtx.unlock();
  }
  void lock() {
    S().mtx.lock();
    held = true;
  }
  void unlock() {
    held = false;
    S().mtx.unlock();
  }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;
  bool held;
};

uintptr_t self();

// The cache of vp, made on first use for a vnode type that has one (create); nullptr otherwise.
info *info_of(vnode_t vp, bool create);
page *lookup(info *inf, uint64_t index);
// Sleeps until the page (inf, index) may have changed. Panics when the page is busy for the
// calling thread itself.
void wait_page(info *inf, uint64_t index, page *p);
void wake_page(info *inf, uint64_t index);

// k new pages for inf at [index, index + k) (absent there now): inserted busy for the calling
// thread, not valid, with memory as contiguous as possible; zeroed when zero is set. Evicts clean
// pages or goes past the bound as needed. Returns how many it made (fewer only when the host has
// no memory).
uint32_t make_pages(info *inf, uint64_t index, uint32_t k, bool zero, page **out);
// Makes a resident page busy for the calling thread (it is idle and valid); unbusy ends that
// (settling the page and waking its sleepers).
void take_busy(page *p);
void unbusy(page *p, bool to_head = false);
// Ends one shared hold (a copy out of the page is done).
void release_hold(page *p);
// The first resident page of inf in [lo, hi) with flag set (pg_dirty or pg_cldirty), skipping
// chunks that have none; nullptr when there is none.
page *find_flagged(info *inf, uint64_t lo, uint64_t hi, uint32_t flag);
// Ends a busy or hold state change: puts the page where its state says (LRU, dirty, or gone).
void settle(page *p);
// Removes a page from its cache and frees its memory (it is busy for the caller or idle).
void drop_page(page *p);
void set_dirty(page *p, bool cluster);
void clear_dirty(page *p);
void lru_touch(page *p, bool to_head);
// Evicts clean idle pages, least recently used first, until n frames of the bound are free
// (pages past the bound met on the way go too); returns how many pages went.
uint64_t evict(uint64_t n);
// Evicts every clean idle page that lies past the bound (heap pages, pages of an old bound).
uint64_t evict_overcommitted();
// Wakes the background pager when memory is short and pages are dirty.
void maybe_kick_pager();
// Iterates inf's resident pages with index in [lo, hi) in order: f(page*) -> false stops.
template <class F> void for_pages(info *inf, uint64_t lo, uint64_t hi, F f);

// Page lists.
upl_rec *upl_get(info *inf, uint64_t index0, uint32_t npages, int flags);
// Fills u's slots with pages [index0, index0 + npages): resident ones busy (waiting for busy
// ones unless UPL_NOBLOCK), absent ones made; UPL_RET_ONLY_DIRTY / UPL_RET_ONLY_ABSENT leave the
// others out. Returns 0 or KERN_RESOURCE_SHORTAGE (nothing held then).
int upl_fill(upl_rec *u, bool zero_new);
// Releases slot i of u: commit (valid, dirty per flags) or abort (per flags). Returns true when
// the page was pending. commit_cluster with UPL_COMMIT_SET_DIRTY marks the page cluster-dirty.
constexpr int commit_cluster = 0x10000;
bool upl_commit_page(upl_rec *u, uint32_t i, int flags);
bool upl_abort_page(upl_rec *u, uint32_t i, int flags);
// Commits or aborts the pending pages of slots [first, end), then frees the list when flags ask
// for it and nothing is pending.
void upl_commit_slots(upl_rec *u, uint32_t first, uint32_t end, int flags);
void upl_abort_slots(upl_rec *u, uint32_t first, uint32_t end, int flags);
// Drops a reference on u; frees it when none is left.
void upl_unref(upl_rec *u);
// Copies a bounce mapping into the pages of slots [first, end) that are pending (no lock needed:
// the pages are busy for u's holder).
void upl_sync_from_map(upl_rec *u, uint32_t first, uint32_t end);
void upl_sync_to_map(upl_rec *u, uint32_t first, uint32_t end);

// Contiguous scratch memory of up to 1 MiB for bounce copies (no lock held for these, except
// bounce_put_locked).
char *bounce_get();
void bounce_put(char *b);
void bounce_put_locked(char *b);

// ---- cluster transfers (no lock held) ----

// Moves pages pg[0..n) (busy for the caller; file pages idx0, idx0 + 1, ...) from or to the
// disk through VNOP_BLOCKMAP and VNOP_STRATEGY. Reads fill bytes past filesize with zeroes;
// writes stop at filesize rounded up to 512. sync: a write that reaches stable storage.
// pageio: B_PAGEIO buffers. Calls cb once for the transfer. Returns 0 or the first error.
int transfer(vnode_t vp, page **pg, uint32_t n, uint64_t idx0, off_t filesize, bool rd,
             bool sync, bool pageio, cluster_callback_t cb, void *arg);
// Pushes the cluster-dirty pages of inf in [lo, hi) that are not busy through the strategy;
// async: hands the transfers to the I/O threads (write-behind) instead of waiting for them, else
// first waits for the asynchronous transfers in flight.
int push_cluster_dirty(info *inf, uint64_t lo, uint64_t hi, bool sync, cluster_callback_t cb,
                       void *arg, bool async);
// Sleeps until inf has no asynchronous transfer in flight (mutex held).
void wait_inflight(info *inf);

// ---- page-out runs (no lock held) ----

struct pageout_tally {
  uint64_t pushed = 0, refused = 0, skipped = 0;
  int first_error = 0;
  off_t first_error_off = -1;
};
// Offers the dirty pages of inf in [lo, hi) to VNOP_PAGEOUT in runs. wait_busy: sleep for busy
// pages (msync, reclaim) instead of skipping them (pressure). stop_if_terminating: the pager's
// runs, which leave a vnode being reclaimed alone. The caller keeps inf alive (an I/O count on
// its vnode, the reclaim itself, or a pin).
void pageout_range(info *inf, uint64_t lo, uint64_t hi, bool wait_busy, bool sync,
                   bool stop_if_terminating, pageout_tally *t);

// The background pager's thread body and the hook of the vnode layer.
void pager_main(void *);
void install_hooks();

// Erases inf's empty chunks (no walk in progress).
void compact(info *inf);

// f may drop the page it is given (and others) but must not release the mutex.
template <class F> void for_pages(info *inf, uint64_t lo, uint64_t hi, F f) {
  if (lo >= hi) return;
  inf->iterating++;
  bool stop = false;
  for (auto it = inf->chunks.lower_bound(lo / chunk_pages); !stop && it != inf->chunks.end();
       ++it) {
    uint64_t base = it->first * chunk_pages;
    if (base >= hi) break;
    chunk *c = it->second;
    uint32_t s = lo > base ? static_cast<uint32_t>(lo - base) : 0;
    for (uint32_t i = s; i < chunk_pages && base + i < hi; i++) {
      page *p = c->pg[i];
      if (p && !f(p)) {
        stop = true;
        break;
      }
    }
  }
  if (--inf->iterating == 0 && inf->has_empty) compact(inf);
}

} // namespace sk::ubc

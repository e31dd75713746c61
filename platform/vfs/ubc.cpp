// The unified buffer cache's core: page memory (a pre-populated arena of 4096-byte frames with a
// buddy allocator, so that the pages of one transfer sit next to each other; clean pages evicted
// least recently used first; the host's heap past the bound as a last resort), the page cache
// of each vnode (pages by page number in chunks of 256), the sizes, msync, the vnode layer hooks
// that flush and free a vnode's pages at reclaim, and the test controls of the cache.
#include "vfs/ubc_internal.h"

#include "kpi/errno.h"
#include "kpi/log.h"
#include "sk/vfs.h"

#include <cstring>
#include <mutex>

namespace sk::ubc {

// Caches file data in page frames shared among vnodes, with one state object whose mutex guards
// the pages and lists. make_pages takes frames from the current arena, evicting or falling back to
// the heap, and enters them busy in a vnode's chunks. When a page is released, settle decides
// whether it joins the LRU, stays off it or is dropped. A thread that meets a busy page sleeps in
// wait_page, which gives up the mutex, so it must look the page up again. At reclaim one hook
// writes dirty pages out and a second removes the cache.
state &S() {
  static state *s = new state; // never destroyed: the pager thread may outlive main
  return *s;
}

// The address of a thread-local byte identifies the running thread. It is never zero, so busy_by
// can use 0 for no owner.
uintptr_t self() {
  static thread_local char token;
  return reinterpret_cast<uintptr_t>(&token);
}

// =============================================================================================
// Arenas.

arena *arena::create(size_t bytes) {
  // Rounds down to whole frames but makes at least one. Frame numbers are 32 bits wide, hence the
  // refusal of larger counts.
  size_t n = bytes / pgsize;
  if (n == 0) n = 1;
  if (n > 0xffffffffull) return nullptr;
  char *mem = static_cast<char *>(host::mem_alloc_pages(n * pgsize));
  if (!mem) return nullptr;
  auto *a = new arena;
  a->mem = mem;
  a->base = mem;
  memset(a->base, 0, n * pgsize); // touch every frame now, not on the I/O path
  a->nframes = static_cast<uint32_t>(n);
  // Sized once and never grown: lists, chunks and callers keep pointers to these records.
  a->pages.resize(n);
  for (uint32_t f = 0; f < a->nframes; f++) {
    page &p = a->pages[f];
    p.data = a->base + size_t(f) * pgsize;
    p.ar = a;
    p.frame = f;
  }
  a->give_range(0, a->nframes);
  return a;
}

arena::~arena() { host::mem_free_pages(mem, size_t(nframes) * pgsize); }

// Only the first frame of a free block is marked q_free and carries the order; the others are
// covered by it. nfree counts frames, not blocks, so an order 3 block adds 8.
void arena::push(uint32_t frame, int order) {
  page *p = &pages[frame];
  p->queue = q_free;
  p->order = static_cast<int8_t>(order);
  p->prev = nullptr;
  p->next = freehead[order];
  if (p->next) p->next->prev = p;
  freehead[order] = p;
  nfree += 1u << order;
}

// The page must be the head of a free block, because its order picks the list to fix and the
// amount taken off nfree.
void arena::unlink(page *p) {
  int o = p->order;
  if (p->prev) p->prev->next = p->next;
  else freehead[o] = p->next;
  if (p->next) p->next->prev = p->prev;
  p->prev = p->next = nullptr;
  p->queue = q_none;
  p->order = -1;
  nfree -= 1u << o;
}

// Splits [first, end) into the largest blocks that are aligned to their own size and still fit.
// Frames 3 to 7, for example, become frame 3 alone and then one block of four at 4, if max_order
// allows it.
void arena::give_range(uint32_t first, uint32_t end) {
  while (first < end) {
    int o = max_order;
    while (o > 0 && ((first & ((1u << o) - 1)) != 0 || first + (1u << o) > end)) o--;
    push(first, o);
    first += 1u << o;
  }
}

// Returns one frame and merges it with its buddy for as long as the buddy is a free block of the
// same order. Freeing frame 5 while 4 is free gives a pair at 4, whose buddy is then the pair at
// 6.
void arena::give(page *p) {
  uint32_t f = p->frame;
  int o = 0;
  while (o < max_order) {
    uint32_t b = f ^ (1u << o);
    // The last blocks of an arena may have a buddy beyond its end, for which there is no record.
    if (b >= nframes) break;
    page *bp = &pages[b];
    if (bp->queue != q_free || bp->order != o) break;
    unlink(bp);
    f &= ~(1u << o);
    o++;
  }
  push(f, o);
}

// Prefers one block that covers the whole request, so the pages are adjacent in memory. For 5
// frames it looks for order 3 first, uses 5 of the 8 and gives the last 3 back. May return fewer
// than wanted when the arena runs out.
uint32_t arena::take(uint32_t want, page **out) {
  uint32_t got = 0;
  while (got < want) {
    uint32_t need = want - got;
    int o_need = 0;
    while (o_need < max_order && (1u << o_need) < need) o_need++;
    int o = -1;
    for (int k = o_need; k <= max_order; k++)
      if (freehead[k]) {
        o = k;
        break;
      }
    // No block is big enough: use the largest smaller one and go round again for the rest.
    if (o < 0)
      for (int k = o_need - 1; k >= 0; k--)
        if (freehead[k]) {
          o = k;
          break;
        }
    if (o < 0) break;
    page *h = freehead[o];
    uint32_t f = h->frame;
    unlink(h);
    uint32_t size = 1u << o;
    uint32_t use = size < need ? size : need;
    for (uint32_t i = 0; i < use; i++) out[got++] = &pages[f + i];
    if (use < size) give_range(f + use, f + size);
  }
  return got;
}

namespace {

// Created on first use. If creation fails cur stays null, make_pages goes to the heap, and the
// next call tries again.
arena *current_arena() {
  state &s = S();
  if (!s.cur) s.cur = arena::create(s.limit);
  return s.cur;
}

// Frees a retired arena once nothing of it is in use (a may be gone already: it is only
// looked at when it is still on the retired list).
void release_retired(arena *a) {
  state &s = S();
  for (size_t i = 0; i < s.retired.size(); i++)
    if (s.retired[i] == a) {
      if (a->nfree != a->nframes) return;
      s.retired.erase(s.retired.begin() + static_cast<long>(i));
      delete a;
      return;
    }
}

// ---- LRU ----

void lru_remove(page *p) {
  // The same prev and next links serve the arena free lists and the LRU, so a page may be on one
  // of them at most; queue tells which. Pages not on the LRU are left alone.
  state &s = S();
  if (p->queue != q_lru) return;
  if (p->prev) p->prev->next = p->next;
  else s.lru_head = p->next;
  if (p->next) p->next->prev = p->prev;
  else s.lru_tail = p->prev;
  p->prev = p->next = nullptr;
  p->queue = q_none;
  s.nlru--;
}

// The page must be on no queue. Eviction walks from the head, so the head goes first and the tail
// is the most recently used end.
void lru_insert(page *p, bool at_head) {
  state &s = S();
  if (at_head) {
    p->prev = nullptr;
    p->next = s.lru_head;
    if (s.lru_head) s.lru_head->prev = p;
    else s.lru_tail = p;
    s.lru_head = p;
  } else {
    p->next = nullptr;
    p->prev = s.lru_tail;
    if (s.lru_tail) s.lru_tail->next = p;
    else s.lru_head = p;
    s.lru_tail = p;
  }
  p->queue = q_lru;
  s.nlru++;
}

// Different pages can hash to the same slot. That is why wake_page broadcasts and why a woken
// thread must check its page again.
size_t cv_slot(info *inf, uint64_t index) {
  uint64_t h = reinterpret_cast<uintptr_t>(inf) * 0x9e3779b97f4a7c15ull ^
               index * 0xc2b2ae3d27d4eb4full;
  return static_cast<size_t>((h ^ (h >> 29)) % ncv);
}

chunk *chunk_of(info *inf, uint64_t index, bool create) {
  uint64_t key = index / chunk_pages;
  // Remembers the last chunk used, so runs of nearby pages skip the map search. Code that deletes
  // a chunk has to clear this memory if it points there, as drop_page and compact do.
  if (inf->cache_key == key && inf->cache_chunk) return inf->cache_chunk;
  auto it = inf->chunks.find(key);
  chunk *c = nullptr;
  if (it != inf->chunks.end()) {
    c = it->second;
  } else if (create) {
    c = new chunk;
    inf->chunks.emplace(key, c);
  }
  if (c) {
    inf->cache_key = key;
    inf->cache_chunk = c;
  }
  return c;
}

// The slot must be empty: an existing page would be overwritten and the counts would drift.
void insert_page(info *inf, uint64_t index, page *p) {
  chunk *c = chunk_of(inf, index, true);
  c->pg[index % chunk_pages] = p;
  c->count++;
  p->owner = inf;
  p->ch = c;
  p->index = index;
  inf->npages++;
  S().resident++;
}

// Frees a page record's memory (it belongs to no cache any more).
void free_frame(page *p) {
  state &s = S();
  p->owner = nullptr;
  p->ch = nullptr;
  p->flags = 0;
  p->holds = 0;
  p->busy_by = 0;
  if (!p->ar) {
    // A heap page loses its data, but its record is kept in heap_recs for make_pages to reuse.
    host::mem_free(p->data);
    p->data = nullptr;
    s.heap_pages--;
    s.heap_recs.push_back(p);
    return;
  }
  arena *a = p->ar;
  a->give(p);
  // Must come last: if this was the last frame in use of a retired arena, the arena goes and the
  // page record with it.
  release_retired(a);
}

} // namespace

// Deletes the empty chunks that drop_page had to leave behind during an iteration. Must not run
// while one is still walking the map.
void compact(info *inf) {
  inf->has_empty = false;
  for (auto it = inf->chunks.begin(); it != inf->chunks.end();) {
    if (it->second->count == 0) {
      if (inf->cache_chunk == it->second) {
        inf->cache_chunk = nullptr;
        inf->cache_key = ~0ull;
      }
      delete it->second;
      it = inf->chunks.erase(it);
    } else {
      ++it;
    }
  }
}

// =============================================================================================
// Pages.

page *lookup(info *inf, uint64_t index) {
  chunk *c = chunk_of(inf, index, false);
  return c ? c->pg[index % chunk_pages] : nullptr;
}

// Sleeps until the page's slot is woken, with the mutex released meanwhile. The page may be gone
// on return, so callers start over from a lookup and never reuse p. A thread waiting for a page it
// holds busy itself would sleep forever, hence the panic.
void wait_page(info *inf, uint64_t index, page *p) {
  state &s = S();
  // (The callers' guards release the mutex when the panic unwinds in tests.)
  if (p && (p->flags & pg_busy) && p->busy_by == self()) {
    panic("ubc: page %llu of vnode %p is already busy on the calling thread",
          static_cast<unsigned long long>(index), static_cast<void *>(inf->vp));
  }
  size_t k = cv_slot(inf, index);
  s.waiters[k]++;
  s.sleepers++;
  s.cv[k].wait(s.mtx);
  s.sleepers--;
  s.waiters[k]--;
}

void wake_page(info *inf, uint64_t index) {
  state &s = S();
  if (s.sleepers == 0) return;
  size_t k = cv_slot(inf, index);
  if (s.waiters[k]) s.cv[k].broadcast();
}

void lru_touch(page *p, bool to_head) {
  if (p->queue != q_lru) return;
  lru_remove(p);
  lru_insert(p, to_head);
}

void set_dirty(page *p, bool cluster) {
  state &s = S();
  if (!(p->flags & pg_dirty)) {
    p->flags |= pg_dirty;
    // The vnode layer is told only when the count leaves zero here, and when it returns to zero in
    // clear_dirty.
    if (p->owner->ndirty++ == 0) sk::vnode_set_dirty_pages(p->owner->vp, true);
    p->ch->ndirty++;
    s.dirty++;
    // Dirty pages stay off the LRU, so eviction does not meet them; settle puts them back once
    // they are clean.
    lru_remove(p);
  }
  if (cluster && !(p->flags & pg_cldirty)) {
    p->flags |= pg_cldirty;
    p->owner->ncldirty++;
    p->ch->ncldirty++;
  }
}

void clear_dirty(page *p) {
  state &s = S();
  // Both flags are cleared, each with its own counts. The page must still have its owner and
  // chunk, so this runs before free_frame.
  if (p->flags & pg_cldirty) {
    p->flags &= ~pg_cldirty;
    p->owner->ncldirty--;
    p->ch->ncldirty--;
  }
  if (p->flags & pg_dirty) {
    p->flags &= ~pg_dirty;
    if (--p->owner->ndirty == 0) sk::vnode_set_dirty_pages(p->owner->vp, false);
    p->ch->ndirty--;
    s.dirty--;
  }
}

// Removes a page from its cache whatever its state, discarding dirty data without writing it.
// Callers that care about busy pages, holds or unsaved data check first.
void drop_page(page *p) {
  state &s = S();
  info *inf = p->owner;
  uint64_t index = p->index;
  clear_dirty(p);
  lru_remove(p);
  if (p->flags & pg_busy) s.busy--;
  chunk *c = p->ch;
  c->pg[index % chunk_pages] = nullptr;
  c->count--;
  inf->npages--;
  s.resident--;
  if (c->count == 0) {
    // Erasing the chunk would break the walk over the map, so it is only noted as empty for
    // compact.
    if (inf->iterating > 0) {
      inf->has_empty = true;
    } else {
      inf->chunks.erase(index / chunk_pages);
      if (inf->cache_chunk == c) {
        inf->cache_chunk = nullptr;
        inf->cache_key = ~0ull;
      }
      delete c;
    }
  }
  free_frame(p);
  // Uses the saved owner and index because the record has been reset. Sleepers then look the page
  // up again and find it gone.
  wake_page(inf, index);
}

// The page must not be busy already, or the busy count would be raised twice for one page.
void take_busy(page *p) {
  lru_remove(p);
  p->flags |= pg_busy;
  p->busy_by = self();
  S().busy++;
}

void unbusy(page *p, bool to_head) {
  info *inf = p->owner;
  uint64_t index = p->index;
  p->flags &= ~pg_busy;
  p->busy_by = 0;
  S().busy--;
  settle(p);
  // (settle may have freed the page: it then belongs to no cache)
  if (to_head && p->owner == inf && p->queue == q_lru) lru_touch(p, true);
  wake_page(inf, index);
}

void release_hold(page *p) {
  // Only the last hold has an effect: the page moves to the recently used end and settle decides
  // where it belongs.
  if (--p->holds > 0) return;
  info *inf = p->owner;
  uint64_t index = p->index;
  lru_touch(p, false);
  settle(p);
  wake_page(inf, index);
}

// Finds the first page in [lo, hi) with the flag, which must be pg_dirty or pg_cldirty since only
// those have counts per chunk. Chunks with a zero count are skipped whole. With 256 pages a chunk,
// lo = 300 starts at slot 44 of chunk 1.
page *find_flagged(info *inf, uint64_t lo, uint64_t hi, uint32_t flag) {
  if (lo >= hi) return nullptr;
  for (auto it = inf->chunks.lower_bound(lo / chunk_pages); it != inf->chunks.end(); ++it) {
    uint64_t base = it->first * chunk_pages;
    if (base >= hi) return nullptr;
    chunk *c = it->second;
    if ((flag == pg_dirty ? c->ndirty : c->ncldirty) == 0) continue;
    uint32_t s = lo > base ? static_cast<uint32_t>(lo - base) : 0;
    for (uint32_t i = s; i < chunk_pages && base + i < hi; i++) {
      page *p = c->pg[i];
      if (p && (p->flags & flag)) return p;
    }
  }
  return nullptr;
}

// Puts a page where its flags say it belongs, after it stops being busy or held. Busy pages are
// left alone, invalid ones dropped, dirty ones kept off the LRU. Held clean pages do sit on the
// LRU, and the eviction loops skip them by their holds.
void settle(page *p) {
  state &s = S();
  if (p->flags & pg_busy) return;
  if (!(p->flags & pg_valid)) {
    drop_page(p);
    return;
  }
  if (p->flags & pg_dirty) {
    lru_remove(p);
    return;
  }
  if (p->holds > 0) {
    if (p->queue != q_lru) lru_insert(p, false);
    return;
  }
  // Clean and idle: heap pages and pages of an old bound are the first to go (at the next
  // allocation that needs memory, or when the pager runs).
  if (!p->ar || p->ar != s.cur) {
    if (p->queue == q_lru) lru_remove(p);
    lru_insert(p, true);
    return;
  }
  if (p->queue != q_lru) lru_insert(p, false);
}

// Frees up to n frames of the current arena, oldest first, and returns the number of pages
// dropped, which may be higher because heap and retired pages do not count towards n.
uint64_t evict(uint64_t n) {
  state &s = S();
  uint64_t done = 0, frames = 0;
  page *p = s.lru_head;
  while (p && frames < n) {
    // Read before the drop, which clears the links of p.
    page *next = p->next;
    if (p->holds == 0 && !(p->flags & (pg_busy | pg_dirty))) {
      // Pages past the bound go along the way but give the bound no frame.
      if (p->ar && p->ar == s.cur) frames++;
      drop_page(p);
      done++;
      s.st.evicted++;
    }
    p = next;
  }
  return done;
}

// Gives back only memory outside the current arena. Pages on the LRU are neither busy nor dirty,
// so holds are all that needs checking.
uint64_t evict_overcommitted() {
  state &s = S();
  uint64_t done = 0;
  page *p = s.lru_head;
  while (p) {
    page *next = p->next;
    if ((!p->ar || p->ar != s.cur) && p->holds == 0) {
      drop_page(p);
      done++;
      s.st.evicted++;
    }
    p = next;
  }
  return done;
}

// Makes up to k pages at index and after it; the slots must be empty and out must have room for k.
// They come back busy on the calling thread and not yet valid. The result can be below k, and then
// the pages cover just the front of the range.
uint32_t make_pages(info *inf, uint64_t index, uint32_t k, bool zero, page **out) {
  state &s = S();
  arena *a = current_arena();
  uint32_t got = 0;
  if (a) {
    // Evicts only the shortfall: for 8 pages with 3 frames free it asks for 5.
    if (a->nfree < k) evict(k - a->nfree);
    got = a->take(k, out);
  }
  while (got < k) {
    page *p;
    if (!s.heap_recs.empty()) {
      p = s.heap_recs.back();
      s.heap_recs.pop_back();
    } else {
      p = new page;
    }
    p->data = static_cast<char *>(host::mem_alloc(pgsize));
    if (!p->data) {
      s.heap_recs.push_back(p);
      break;
    }
    p->ar = nullptr;
    s.heap_pages++;
    out[got++] = p;
  }
  for (uint32_t i = 0; i < got; i++) {
    page *p = out[i];
    p->flags = pg_busy;
    p->busy_by = self();
    p->holds = 0;
    p->queue = q_none;
    p->order = -1;
    if (zero) memset(p->data, 0, pgsize);
    insert_page(inf, index + i, p);
    s.busy++;
  }
  maybe_kick_pager();
  return got;
}

// Wakes the pager when heap pages exist, or when there is dirty data while both free frames and
// LRU pages are under a sixteenth of the arena. For 64 MiB of 4096-byte frames that is fewer than
// 1024 of each.
void maybe_kick_pager() {
  state &s = S();
  if (!s.background || s.pager_kicked) return;
  bool short_mem = s.heap_pages > 0 || (s.dirty > 0 && s.cur &&
                                        s.cur->nfree < s.cur->nframes / 16 &&
                                        s.nlru < s.cur->nframes / 16);
  if (!short_mem) return;
  s.pager_kicked = true;
  if (!s.pager) {
    s.pager = host::thread_start(pager_main, nullptr);
    if (!s.pager) {
      // Without a thread the request is withdrawn, so that a later call tries again.
      s.pager_kicked = false;
      return;
    }
  }
  s.pager_cv.signal();
}

// =============================================================================================
// Bounce memory.

char *bounce_get() {
  state &s = S();
  {
    locked l;
    if (!s.bounce_pool.empty()) {
      char *b = s.bounce_pool.back();
      s.bounce_pool.pop_back();
      s.st.bounced++;
      return b;
    }
    s.st.bounced++;
  }
  // Allocated with the mutex released. The result may be null, and only a fresh buffer is zeroed;
  // one from the pool keeps its old contents.
  char *b = static_cast<char *>(host::mem_alloc(size_t(max_pages) * pgsize));
  if (b) memset(b, 0, size_t(max_pages) * pgsize);
  return b;
}

// For callers that already hold the mutex; bounce_put takes it. Up to four buffers are kept for
// reuse.
void bounce_put_locked(char *b) {
  if (!b) return;
  state &s = S();
  if (s.bounce_pool.size() < 4) s.bounce_pool.push_back(b);
  else host::mem_free(b);
}

void bounce_put(char *b) {
  locked l;
  bounce_put_locked(b);
}

// =============================================================================================
// Caches of vnodes.

namespace {

void ubc_flush_hook(vnode_t vp);
void ubc_destroy_hook(vnode_t vp);

const sk::vnode_layer_hooks g_hooks = {nullptr, ubc_flush_hook, ubc_destroy_hook};

bool has_cache(vnode_t vp) {
  enum vtype t = vnode_vtype(vp);
  return t == VREG || t == VDIR || t == VLNK;
}

} // namespace

void install_hooks() {
  static std::once_flag once;
  std::call_once(once, [] { sk::vnode_set_layer_hooks(sk::vnode_layer_ubc, &g_hooks); });
}

// Finds the cache of a vnode, or makes it when create is set and the vnode is a file, directory or
// link. Creation links into the shared list, so it needs the mutex; a plain lookup does not.
info *info_of(vnode_t vp, bool create) {
  if (!vp) return nullptr;
  void **slot = sk::vnode_ubc_slot(vp);
  info *inf = static_cast<info *>(__atomic_load_n(slot, __ATOMIC_ACQUIRE));
  if (inf || !create || !has_cache(vp)) return inf;
  state &s = S();
  install_hooks();
  inf = new info;
  inf->vp = vp;
  off_t initial = sk::vnode_initial_size(vp);
  inf->size.store(initial > 0 ? initial : 0);
  inf->next = s.infos;
  if (s.infos) s.infos->prev = inf;
  s.infos = inf;
  // Stored last with release order, so a lookup without the mutex sees a completely filled in
  // record.
  __atomic_store_n(slot, static_cast<void *>(inf), __ATOMIC_RELEASE);
  return inf;
}

namespace {

// Drops every page of inf, waiting for busy ones and holds. Returns the dirty pages dropped.
uint64_t drop_all(info *inf) {
  uint64_t dirty = 0;
  // Waiting releases the mutex and the cache can change meanwhile, so each pass starts again from
  // page 0 until one meets no busy or held page.
  for (;;) {
    page *busy = nullptr;
    for_pages(inf, 0, ~0ull, [&](page *p) {
      if ((p->flags & pg_busy) || p->holds > 0) {
        busy = p;
        return false;
      }
      if (p->flags & pg_dirty) dirty++;
      drop_page(p);
      return true;
    });
    if (!busy) break;
    wait_page(inf, busy->index, busy);
  }
  return dirty;
}

void ubc_flush_hook(vnode_t vp) {
  state &s = S();
  locked g(false);
  g.lock();
  info *inf = info_of(vp, false);
  if (!inf) {
    g.unlock();
    return;
  }
  inf->terminating = true;
  // Waits for users that have the cache pinned, releasing the mutex between checks so that they
  // can finish.
  while (inf->pins > 0) {
    s.idle_cv.broadcast();
    g.unlock();
    host::sleep_ns(100000);
    g.lock();
  }
  bool any_dirty = inf->ndirty > 0;
  g.unlock();
  pageout_tally t;
  if (any_dirty) {
    // The file system still has its node: give it each dirty page once more, retrying a
    // refusal (a busy inode) a few times before the data has to go.
    for (int attempt = 0; attempt < 5; attempt++) {
      t = pageout_tally{};
      pageout_range(inf, 0, ~0ull, true, false, false, &t);
      // Only a pass with refused pages whose first error is ENXIO is repeated, at most five passes
      // in all; any other outcome would gain nothing from a retry.
      if (t.refused == 0 || t.first_error != ENXIO) break;
      host::sleep_ns(1000000);
    }
  }
  g.lock();
  uint64_t lost = drop_all(inf);
  if (lost) s.st.dropped_dirty += lost;
  g.unlock();
  if (lost)
    kern_printf("ubc: vnode %p reclaimed with %llu dirty pages that no page-out took (error %d)\n",
                static_cast<void *>(vp), static_cast<unsigned long long>(lost), t.first_error);
}

void ubc_destroy_hook(vnode_t vp) {
  state &s = S();
  locked g(false);
  g.lock();
  info *inf = info_of(vp, false);
  if (!inf) {
    g.unlock();
    return;
  }
  inf->terminating = true;
  // Pages may have been made since the flush hook ran. They are dropped without another page-out,
  // and dirty ones are counted as lost.
  uint64_t lost = drop_all(inf);
  s.st.dropped_dirty += lost;
  compact(inf);
  if (inf->prev) inf->prev->next = inf->next;
  else s.infos = inf->next;
  if (inf->next) inf->next->prev = inf->prev;
  // The slot is emptied before the record is deleted, so a later lookup cannot find freed memory.
  __atomic_store_n(sk::vnode_ubc_slot(vp), static_cast<void *>(nullptr), __ATOMIC_RELEASE);
  delete inf;
  g.unlock();
  if (lost)
    kern_printf("ubc: vnode %p freed with %llu dirty pages made after its last flush\n",
                static_cast<void *>(vp), static_cast<unsigned long long>(lost));
}

} // namespace

} // namespace sk::ubc

using namespace sk::ubc;

// =============================================================================================
// Sizes.

off_t ubc_getsize(vnode_t vp) {
  if (!vp) return 0;
  // No lock: callers may hold spin locks. The cache cannot go while they hold the vnode.
  info *inf = info_of(vp, false);
  if (inf) return inf->size.load();
  enum vtype t = vnode_vtype(vp);
  if (t != VREG && t != VDIR && t != VLNK) return 0;
  // A vnode without a cache yet reports the size that info_of would start it with.
  off_t sz = sk::vnode_initial_size(vp);
  return sz > 0 ? sz : 0;
}

int ubc_setsize(vnode_t vp, off_t size) {
  if (!vp || size < 0) return 0;
  // Growing takes no lock (file systems grow sizes under their spin locks); only a shrink, which
  // drops pages and may sleep for busy ones, does.
  if (info *inf = info_of(vp, false)) {
    off_t cur = inf->size.load();
    while (size >= cur)
      if (inf->size.compare_exchange_weak(cur, size)) return 1;
  }
  state &s = S();
  locked l;
  info *inf = info_of(vp, true);
  if (!inf) return 0;
  off_t old = inf->size.load();
  inf->size.store(size);
  if (size >= old) return 1;
  // First page wholly past the end. For size 5000, pages from 2 on are dropped, and page 1 is
  // zeroed from byte 904, so that growing the file again does not bring old bytes back.
  uint64_t keep = (static_cast<uint64_t>(size) + pgsize - 1) >> pgshift;
  // Drop the pages wholly past the new end.
  for (;;) {
    page *busy = nullptr;
    for_pages(inf, keep, ~0ull, [&](page *p) {
      if ((p->flags & pg_busy) || p->holds > 0) {
        busy = p;
        return false;
      }
      drop_page(p);
      return true;
    });
    if (!busy) break;
    wait_page(inf, busy->index, busy);
  }
  // Zero the tail of the last, partial page.
  uint32_t tail = static_cast<uint32_t>(size & (pgsize - 1));
  if (tail) {
    for (;;) {
      page *p = lookup(inf, keep - 1);
      if (!p) break;
      if ((p->flags & pg_busy) || p->holds > 0) {
        wait_page(inf, keep - 1, p);
        // The page may have been dropped or replaced during the wait, so look it up again.
        continue;
      }
      memset(p->data + tail, 0, pgsize - tail);
      break;
    }
  }
  (void)s;
  return 1;
}

upl_size_t ubc_upl_maxbufsize(void) { return max_pages * pgsize; }

// =============================================================================================
// msync.

errno_t ubc_msync(vnode_t vp, off_t beg_off, off_t end_off, off_t *resid_off, int flags) {
  if (resid_off) *resid_off = beg_off;
  if (!vp || beg_off < 0 || beg_off > end_off) return EINVAL;
  info *inf;
  {
    locked l;
    inf = info_of(vp, true);
  }
  if (!inf) return EINVAL;
  // The range widens to whole pages: bytes 5000 to 9000 cover pages 1 and 2, as lo is 1 and hi is
  // 3.
  uint64_t lo = static_cast<uint64_t>(beg_off) >> pgshift;
  uint64_t hi = (static_cast<uint64_t>(end_off) + pgsize - 1) >> pgshift;
  pageout_tally t;
  bool push = flags & (UBC_PUSHDIRTY | UBC_PUSHALL);
  if (push) pageout_range(inf, lo, hi, true, (flags & UBC_SYNC) != 0, false, &t);
  if (flags & UBC_INVALIDATE) {
    locked l;
    for (;;) {
      page *busy = nullptr;
      for_pages(inf, lo, hi, [&](page *p) {
        if ((p->flags & pg_busy) || p->holds > 0) {
          busy = p;
          return false;
        }
        // Without a push flag, invalidation discards dirty pages too.
        if (push && (p->flags & pg_dirty)) return true; // its push failed: keep the data
        drop_page(p);
        return true;
      });
      if (!busy) break;
      wait_page(inf, busy->index, busy);
    }
  }
  if (resid_off) *resid_off = t.first_error ? t.first_error_off : end_off;
  return t.first_error;
}

// =============================================================================================
// Test controls.

namespace sk {

void ubc_set_limit(size_t bytes) {
  size_t mib = size_t(1) << 20;
  // Rounds up to whole MiB with a minimum of one, so 1.5 MiB becomes 2.
  bytes = bytes < mib ? mib : (bytes + mib - 1) / mib * mib;
  state &s = S();
  locked l;
  s.limit = bytes;
  arena *old = s.cur;
  s.cur = nullptr;
  if (old) {
    // Listed as retired before any page is dropped, since free_frame deletes an arena only when it
    // finds it on this list.
    s.retired.push_back(old);
    // Clean idle pages of the old memory go now; the rest when they are released.
    page *p = s.lru_head;
    while (p) {
      page *next = p->next;
      if (p->ar == old && p->holds == 0) {
        drop_page(p);
        s.st.evicted++;
      }
      p = next;
    }
    // Covers an arena that had nothing in use, where no drop could trigger the release. It may
    // already be gone, which is fine because only its address is compared first.
    release_retired(old);
  }
  current_arena(); // allocated and touched now, not on the first I/O
}

size_t ubc_limit() {
  locked l;
  return S().limit;
}

ubc_stats ubc_get_stats() {
  state &s = S();
  locked l;
  ubc_stats r{};
  r.resident = s.resident;
  r.dirty = s.dirty;
  r.busy = s.busy;
  r.frames = s.cur ? s.cur->nframes : s.limit / pgsize;
  r.free_frames = s.cur ? s.cur->nfree : r.frames;
  r.overcommitted = s.heap_pages;
  // Frames still in use in retired arenas count as memory past the bound, like heap pages.
  for (arena *a : s.retired) r.overcommitted += a->nframes - a->nfree;
  r.upls = s.upls;
  r.sleepers = s.sleepers;
  r.evicted = s.st.evicted;
  r.hits = s.st.hits;
  r.misses = s.st.misses;
  r.cluster_ios = s.st.cluster_ios;
  r.cluster_bytes = s.st.cluster_bytes;
  r.bounced = s.st.bounced;
  r.pageins = s.st.pageins;
  r.pageouts = s.st.pageouts;
  r.pageout_errors = s.st.pageout_errors;
  r.dropped_dirty = s.st.dropped_dirty;
  return r;
}

void ubc_reset_counters() {
  locked l;
  S().st = stats{};
}

ubc_page_state ubc_page(vnode_t vp, off_t off) {
  ubc_page_state r{};
  if (off < 0) return r;
  locked l;
  info *inf = info_of(vp, false);
  page *p = inf ? lookup(inf, static_cast<uint64_t>(off) >> pgshift) : nullptr;
  if (!p) return r;
  r.resident = true;
  r.valid = p->flags & pg_valid;
  r.dirty = p->flags & pg_dirty;
  r.busy = p->flags & pg_busy;
  return r;
}

uint64_t ubc_resident_pages(vnode_t vp) {
  locked l;
  info *inf = info_of(vp, false);
  return inf ? inf->npages : 0;
}

uint64_t ubc_dirty_pages(vnode_t vp) {
  locked l;
  info *inf = info_of(vp, false);
  return inf ? inf->ndirty : 0;
}

void ubc_reset_controls() {
  // Skipped when the bound is already 64 MiB, because setting it replaces the arena and drops its
  // idle pages. The mutex must not be held here, as the calls take it themselves.
  if (ubc_limit() != (size_t(64) << 20)) ubc_set_limit(size_t(64) << 20);
  pager_set_background(true);
  ubc_reset_counters();
  ubc_create_fail_nth(0);
}

} // namespace sk

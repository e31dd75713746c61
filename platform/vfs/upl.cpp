// Page lists (UPLs): a run of one vnode's pages held busy for one holder, with the snapshot of
// each page's state the holder queries, a kernel mapping (the pages themselves when they sit
// next to each other in memory, else a contiguous copy written back at unmap, commit or abort),
// and the commit and abort rules that decide what the cache keeps. The cache's own transfers
// (cluster I/O, page-out runs, faults) use the same records.
#include "vfs/ubc_internal.h"

#include "kpi/errno.h"

#include <atomic>
#include <cstring>

namespace sk::ubc {

// Takes a record from the pool, or allocates one, with a single reference that belongs to the
// holder. A pooled record still carries its last user's values, so every field is set again here.
// Only the first npages slots are cleared; later ones may be stale, which is why loops over slots
// must stop at npages.
upl_rec *upl_get(info *inf, uint64_t index0, uint32_t npages, int flags) {
  state &s = S();
  upl_rec *u;
  if (!s.upl_pool.empty()) {
    u = s.upl_pool.back();
    s.upl_pool.pop_back();
  } else {
    u = new upl_rec;
  }
  u->inf = inf;
  u->vp = inf->vp;
  u->index0 = index0;
  u->npages = npages;
  u->pending = 0;
  u->flags = flags;
  u->refs = 1;
  u->released = false;
  u->counted = false;
  u->map = nullptr;
  u->bounce = nullptr;
  for (uint32_t i = 0; i < npages; i++) {
    u->pages[i] = nullptr;
    u->pl[i].upl_flags = 0;
  }
  return u;
}

// Runs under the mutex. The last reference returns a bounce copy still attached and recycles the
// record, keeping up to 64 in the pool. Pages are not released here: whoever drops the last
// reference must have committed or aborted them first, or they would stay busy.
void upl_unref(upl_rec *u) {
  state &s = S();
  if (--u->refs > 0) return;
  if (u->counted) s.upls--;
  if (u->bounce) bounce_put_locked(u->bounce);
  u->bounce = nullptr;
  u->map = nullptr;
  u->inf = nullptr;
  if (s.upl_pool.size() < 64) s.upl_pool.push_back(u);
  else delete u;
}

namespace {

// Releases every pending page of u (a failed fill): absent ones go, resident ones stay as they
// were.
void release_all(upl_rec *u) {
  for (uint32_t i = 0; i < u->npages; i++) upl_abort_page(u, i, 0);
}

} // namespace

// Walks the slots in order. A slot that the flags exclude stays null with zero upl_flags and is
// not counted in pending, so commit, abort and the copies pass over it.
int upl_fill(upl_rec *u, bool zero_new) {
  info *inf = u->inf;
  bool nowait = u->flags & UPL_NOBLOCK;
  bool only_dirty = u->flags & UPL_RET_ONLY_DIRTY;
  bool only_absent = u->flags & UPL_RET_ONLY_ABSENT;
  for (uint32_t i = 0; i < u->npages; i++) {
    for (;;) {
      uint64_t idx = u->index0 + i;
      page *p = lookup(inf, idx);
      if (p) {
        if (only_absent) break;
        if ((p->flags & pg_busy) || p->holds > 0) {
          // With UPL_NOBLOCK a busy or held page is left out of the list, and the fill still
          // succeeds.
          if (nowait) break;
          wait_page(inf, idx, p);
          // The page may have been dropped or replaced during the sleep, so p is stale and the
          // index must be looked up again.
          continue;
        }
        if (only_dirty && !(p->flags & pg_dirty)) break;
        take_busy(p);
        u->pages[i] = p;
        u->pl[i].upl_flags = pl_present | pl_valid | ((p->flags & pg_dirty) ? pl_dirty : 0);
        u->pending++;
        break;
      }
      if (only_dirty) break;
      // Neighbouring absent pages are made in one call so that their memory can be contiguous,
      // which lets ubc_upl_map avoid a copy.
      uint32_t run = 1;
      while (i + run < u->npages && !lookup(inf, idx + run)) run++;
      uint32_t got = make_pages(inf, idx, run, zero_new, &u->pages[i]);
      // New pages are present but not valid until a commit declares their contents good.
      for (uint32_t j = 0; j < got; j++) u->pl[i + j].upl_flags = pl_present;
      u->pending += got;
      if (got < run) {
        release_all(u);
        return KERN_RESOURCE_SHORTAGE;
      }
      // Skips the slots just filled. With i = 2 and run = 3, slots 2 to 4 are done, i becomes 4,
      // and the outer loop goes on at 5.
      i += run - 1;
      break;
    }
  }
  return KERN_SUCCESS;
}

void upl_sync_from_map(upl_rec *u, uint32_t first, uint32_t end) {
  if (!u->bounce) return;
  for (uint32_t i = first; i < end && i < u->npages; i++)
    if (u->pages[i]) memcpy(u->pages[i]->data, u->bounce + size_t(i) * pgsize, pgsize);
}

void upl_sync_to_map(upl_rec *u, uint32_t first, uint32_t end) {
  if (!u->bounce) return;
  for (uint32_t i = first; i < end && i < u->npages; i++)
    if (u->pages[i]) memcpy(u->bounce + size_t(i) * pgsize, u->pages[i]->data, pgsize);
}

// A slot is released at most once: its pointer is cleared, so a repeated or overlapping commit
// returns false and leaves pending alone.
bool upl_commit_page(upl_rec *u, uint32_t i, int flags) {
  page *p = i < u->npages ? u->pages[i] : nullptr;
  if (!p) return false;
  // Must come before the slot is cleared, because the copy skips null slots and the holder's
  // writes through a bounce mapping would be lost.
  upl_sync_from_map(u, i, i + 1);
  u->pages[i] = nullptr;
  u->pending--;
  p->flags |= pg_valid;
  // Setting dirty wins when both flags are given; with neither, the page keeps the dirty state it
  // had.
  if (flags & UPL_COMMIT_SET_DIRTY) set_dirty(p, (flags & commit_cluster) != 0);
  else if (flags & UPL_COMMIT_CLEAR_DIRTY) clear_dirty(p);
  unbusy(p, (flags & UPL_COMMIT_INACTIVATE) != 0);
  return true;
}

bool upl_abort_page(upl_rec *u, uint32_t i, int flags) {
  page *p = i < u->npages ? u->pages[i] : nullptr;
  if (!p) return false;
  // A page that never became valid is dropped whatever the flags say, since a resident page that
  // is not busy must be valid.
  bool dump = (flags & UPL_ABORT_DUMP_PAGES) || !(p->flags & pg_valid);
  if (!dump) upl_sync_from_map(u, i, i + 1);
  u->pages[i] = nullptr;
  u->pending--;
  if (dump) {
    drop_page(p);
    return true;
  }
  unbusy(p);
  return true;
}

namespace {

// The released mark makes sure the holder's reference is dropped only once. After this call u may
// be gone, so callers must not touch it again if they passed the free flag.
void maybe_free(upl_rec *u, int flags, int free_flag) {
  if ((flags & free_flag) && u->pending == 0 && !u->released) {
    u->released = true;
    upl_unref(u);
  }
}

} // namespace

void upl_commit_slots(upl_rec *u, uint32_t first, uint32_t end, int flags) {
  for (uint32_t i = first; i < end && i < u->npages; i++) upl_commit_page(u, i, flags);
  maybe_free(u, flags, UPL_COMMIT_FREE_ON_EMPTY);
}

void upl_abort_slots(upl_rec *u, uint32_t first, uint32_t end, int flags) {
  for (uint32_t i = first; i < end && i < u->npages; i++) upl_abort_page(u, i, flags);
  maybe_free(u, flags, UPL_ABORT_FREE_ON_EMPTY);
}

namespace {

upl_rec *rec(upl_t upl) { return reinterpret_cast<upl_rec *>(upl); }

// The slots a byte range of a list covers; false when the range is outside it.
bool slots_of(upl_rec *u, upl_offset_t offset, upl_size_t size, uint32_t *first, uint32_t *end) {
  // Widened to 64 bits so the sum cannot wrap. Partly covered pages count whole: offset 6144 with
  // size 4096 ends at 10240, giving first = 1 and end = 3, so slots 1 and 2.
  uint64_t lo = offset, hi = uint64_t(offset) + size;
  if (hi > uint64_t(u->npages) * pgsize) return false;
  *first = static_cast<uint32_t>(lo >> pgshift);
  *end = static_cast<uint32_t>((hi + pgsize - 1) >> pgshift);
  return true;
}

} // namespace

} // namespace sk::ubc

using namespace sk::ubc;

namespace {
// Countdown of ubc_create_fail_nth: the call that takes it from 1 to 0 fails.
std::atomic<uint64_t> create_fail_countdown{0};

bool create_fail_now() {
  uint64_t n = create_fail_countdown.load(std::memory_order_relaxed);
  while (n != 0) {
    // A failed exchange reloads n, so racing callers each take their own step and just one sees
    // the 1. Zero means off and is never decremented.
    if (create_fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
      return n == 1;
  }
  return false;
}
} // namespace

void sk::ubc_create_fail_nth(uint64_t n) { create_fail_countdown.store(n); }

kern_return_t ubc_create_upl(vnode_t vp, off_t f_offset, int bufsize, upl_t *uplp,
                             upl_page_info_t **plp, int uplflags) {
  if (plp) *plp = nullptr;
  if (!uplp) return KERN_INVALID_ARGUMENT;
  *uplp = nullptr;
  // The size limit matches the fixed slot arrays of a record, max_pages entries.
  if (!vp || f_offset < 0 || (f_offset & (pgsize - 1)) || bufsize <= 0 ||
      static_cast<uint32_t>(bufsize) > max_pages * pgsize)
    return KERN_INVALID_ARGUMENT;
  if (create_fail_now()) return KERN_RESOURCE_SHORTAGE;
  // Rounds up to whole pages: 5000 bytes give 9095 >> 12 = 2.
  uint32_t n = (static_cast<uint32_t>(bufsize) + pgsize - 1) >> pgshift;
  state &s = S();
  locked l;
  info *inf = info_of(vp, true);
  if (!inf) return KERN_INVALID_ARGUMENT;
  upl_rec *u = upl_get(inf, static_cast<uint64_t>(f_offset) >> pgshift, n, uplflags);
  u->counted = true;
  s.upls++;
  int r;
  try {
    // New pages are zeroed, so the holder never sees what a reused frame held before.
    r = upl_fill(u, true);
  } catch (...) {
    // A panic made visible to a test: give back what the list holds so far.
    upl_abort_slots(u, 0, u->npages, 0);
    upl_unref(u);
    throw;
  }
  // upl_fill has already given its pages back, so only the record is left to release.
  if (r != KERN_SUCCESS) {
    upl_unref(u);
    return r;
  }
  *uplp = reinterpret_cast<upl_t>(u);
  // The array lives inside the record and must not be used once the list is freed.
  if (plp) *plp = u->pl;
  return KERN_SUCCESS;
}

upl_page_info_t *ubc_upl_pageinfo(upl_t upl) { return upl ? rec(upl)->pl : nullptr; }

// Like the two queries below, reads the snapshot taken when the list was filled; later commits and
// aborts do not update it.
boolean_t upl_page_present(upl_page_info_t *pl, int index) {
  return pl && index >= 0 && (pl[index].upl_flags & pl_present) ? TRUE : FALSE;
}

boolean_t upl_valid_page(upl_page_info_t *pl, int index) {
  return pl && index >= 0 && (pl[index].upl_flags & pl_valid) ? TRUE : FALSE;
}

boolean_t upl_dirty_page(upl_page_info_t *pl, int index) {
  return pl && index >= 0 && (pl[index].upl_flags & pl_dirty) ? TRUE : FALSE;
}

kern_return_t ubc_upl_map(upl_t upl, vm_offset_t *addr) {
  if (!upl || !addr) return KERN_INVALID_ARGUMENT;
  upl_rec *u = rec(upl);
  // The list and its pages belong to the calling thread: no lock is needed to look at them.
  if (u->map) return KERN_FAILURE;
  bool contiguous = u->npages > 0;
  // An empty slot also breaks contiguity, as the mapping must have an address for every page of
  // the list.
  for (uint32_t i = 0; i < u->npages && contiguous; i++) {
    if (!u->pages[i]) contiguous = false;
    else if (i > 0 && u->pages[i]->data != u->pages[i - 1]->data + pgsize) contiguous = false;
  }
  if (contiguous) {
    u->map = u->pages[0]->data;
  } else {
    char *b = bounce_get();
    if (!b) return KERN_RESOURCE_SHORTAGE;
    for (uint32_t i = 0; i < u->npages; i++) {
      char *dst = b + size_t(i) * pgsize;
      // Empty slots read as zeroes, and nothing written to them is copied back.
      if (u->pages[i]) memcpy(dst, u->pages[i]->data, pgsize);
      else memset(dst, 0, pgsize);
    }
    u->bounce = b;
    u->map = b;
  }
  *addr = reinterpret_cast<vm_offset_t>(u->map);
  return KERN_SUCCESS;
}

kern_return_t ubc_upl_unmap(upl_t upl) {
  if (!upl) return KERN_INVALID_ARGUMENT;
  upl_rec *u = rec(upl);
  if (!u->map) return KERN_FAILURE;
  char *b = u->bounce;
  // Has to run while u->bounce is still set, since the copy does nothing without it. Slots already
  // committed were copied then and are null now.
  if (b) upl_sync_from_map(u, 0, u->npages);
  u->bounce = nullptr;
  u->map = nullptr;
  if (b) bounce_put(b);
  return KERN_SUCCESS;
}

kern_return_t ubc_upl_commit_range(upl_t upl, upl_offset_t offset, upl_size_t size, int flags) {
  if (!upl) return KERN_INVALID_ARGUMENT;
  upl_rec *u = rec(upl);
  uint32_t first, end;
  if (!slots_of(u, offset, size, &first, &end)) return KERN_INVALID_ARGUMENT;
  locked l;
  // Strips the cache's private bit, so a caller outside it cannot mark pages cluster-dirty.
  upl_commit_slots(u, first, end, flags & ~commit_cluster);
  return KERN_SUCCESS;
}

kern_return_t ubc_upl_abort_range(upl_t upl, upl_offset_t offset, upl_size_t size, int flags) {
  if (!upl) return KERN_INVALID_ARGUMENT;
  upl_rec *u = rec(upl);
  uint32_t first, end;
  if (!slots_of(u, offset, size, &first, &end)) return KERN_INVALID_ARGUMENT;
  locked l;
  upl_abort_slots(u, first, end, flags);
  return KERN_SUCCESS;
}

kern_return_t ubc_upl_commit(upl_t upl) {
  if (!upl) return KERN_INVALID_ARGUMENT;
  upl_rec *u = rec(upl);
  locked l;
  upl_commit_slots(u, 0, u->npages, 0);
  if (!u->released) {
    u->released = true;
    upl_unref(u);
  }
  return KERN_SUCCESS;
}

kern_return_t ubc_upl_abort(upl_t upl, int flags) {
  if (!upl) return KERN_INVALID_ARGUMENT;
  upl_rec *u = rec(upl);
  locked l;
  // The free flag is masked out so that u survives this call and can be read below, where the
  // holder's reference is dropped in any case.
  upl_abort_slots(u, 0, u->npages, flags & ~UPL_ABORT_FREE_ON_EMPTY);
  if (!u->released) {
    u->released = true;
    upl_unref(u);
  }
  return KERN_SUCCESS;
}

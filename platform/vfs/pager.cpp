// The pager: runs of dirty pages offered to the file system's page-out operation (for msync,
// memory pressure and reclaim), the background thread that pushes dirty pages when page memory
// runs short, the pressure control of the tests, and memory mappings whose touches fault missing
// pages in through the file system's page-in operation.
//
// The pager never waits for a file system lock (the page-out operation only tries the inode's
// lock and refuses when it is busy) and holds no I/O count on the vnodes it pushes in the
// background: the pages it hands to a page-out are busy, so a reclaim of the vnode waits in the
// cache's flush until the page-out has returned, and a vnode being reclaimed is left alone.
#include "vfs/ubc_internal.h"

#include "kpi/errno.h"
#include "kpi/log.h"

#include <cstring>
#include <vector>

namespace sk::ubc {

namespace {

// Hands the remaining pending pages of a list the file system left held back to the cache
// (keeping their state) and drops the holder's reference it did not give up.
void finish_list(upl_rec *u, const char *what) {
  uint32_t left = u->pending;
  if (left) {
    for (uint32_t i = 0; i < u->npages; i++) upl_abort_page(u, i, UPL_ABORT_ERROR);
    kern_printf("ubc: %s of vnode %p left %u pages of its page list held\n", what,
                static_cast<void *>(u->vp), left);
  }
  if (!u->released) {
    u->released = true;
    upl_unref(u);
  }
  upl_unref(u);
}

} // namespace

void pageout_range(info *inf, uint64_t lo, uint64_t hi, bool wait_busy, bool sync,
                   bool stop_if_terminating, pageout_tally *t) {
  state &s = S();
  locked g(false);
  vnode_t vp = inf->vp;
  uint64_t idx = lo;
  g.lock();
  while (idx < hi) {
    if (stop_if_terminating && inf->terminating) break;
    page *p = find_flagged(inf, idx, hi, pg_dirty);
    if (!p) break;
    if ((p->flags & pg_busy) || p->holds > 0) {
      if (wait_busy) {
        wait_page(inf, p->index, p);
      } else {
        t->skipped++;
        idx = p->index + 1;
      }
      continue;
    }
    uint64_t start = p->index;
    upl_rec *u = upl_get(inf, start, max_pages, UPL_UBC_PAGEOUT);
    uint32_t n = 0;
    while (n < max_pages && start + n < hi) {
      page *q = lookup(inf, start + n);
      if (!q || !(q->flags & pg_dirty) || (q->flags & pg_busy) || q->holds > 0) break;
      take_busy(q);
      u->pages[n] = q;
      u->pl[n].upl_flags = pl_present | pl_valid | pl_dirty;
      n++;
    }
    u->npages = n;
    u->pending = n;
    u->counted = true;
    u->refs = 2; // the file system's, and ours until it has returned
    s.upls++;
    s.st.pageouts++;
    g.unlock();
    errno_t e = VNOP_PAGEOUT(vp, reinterpret_cast<upl_t>(u), 0,
                             static_cast<off_t>(start << pgshift), size_t(n) * pgsize,
                             sync ? UPL_IOSYNC : 0, vfs_context_current());
    g.lock();
    finish_list(u, "page-out");
    if (e) {
      s.st.pageout_errors++;
      t->refused += n;
      if (!t->first_error) {
        t->first_error = e;
        t->first_error_off = static_cast<off_t>(start << pgshift);
      }
    } else {
      t->pushed += n;
    }
    idx = start + n;
  }
  g.unlock();
}

namespace {

// The caches with dirty pages that the pager may work on, pinned.
std::vector<info *> pin_dirty() {
  state &s = S();
  std::vector<info *> v;
  for (info *inf = s.infos; inf; inf = inf->next)
    if (inf->ndirty > 0 && !inf->terminating) {
      inf->pins++;
      v.push_back(inf);
    }
  return v;
}

void push_all(std::vector<info *> &v, pageout_tally *t) {
  for (info *inf : v) {
    pageout_range(inf, 0, ~0ull, false, false, true, t);
    locked l;
    inf->pins--;
  }
}

} // namespace

void pager_main(void *) {
  state &s = S();
  locked g(false);
  g.lock();
  for (;;) {
    while (!s.pager_kicked) {
      s.pager_running = false;
      s.idle_cv.broadcast();
      s.pager_cv.wait(s.mtx);
    }
    s.pager_kicked = false;
    s.pager_running = true;
    std::vector<info *> v = pin_dirty();
    g.unlock();
    pageout_tally t;
    push_all(v, &t);
    g.lock();
    evict_overcommitted();
  }
}

} // namespace sk::ubc

using namespace sk::ubc;

namespace sk {

struct pager_mapping {
  vnode_t vp;
};

int pager_map(vnode_t vp, pager_mapping **out) {
  *out = nullptr;
  {
    locked l;
    if (!info_of(vp, true)) return EINVAL;
  }
  int e = vnode_ref(vp);
  if (e) return e;
  *out = new pager_mapping{vp};
  return 0;
}

void pager_unmap(pager_mapping *m) {
  if (!m) return;
  vnode_rele(m->vp);
  delete m;
}

int pager_touch(pager_mapping *m, off_t off, size_t len, void *buf, bool write) {
  if (!m || off < 0) return EFAULT;
  vnode_t vp = m->vp;
  state &s = S();
  locked g(false);
  auto *b = static_cast<char *>(buf);
  off_t pos = off, end = off + static_cast<off_t>(len);
  int refaults = 0;
  while (pos < end) {
    g.lock();
    info *inf = info_of(vp, true);
    off_t limit = (inf->size.load() + pgsize - 1) & ~off_t(pgsize - 1);
    if (pos >= limit) {
      g.unlock();
      return EFAULT;
    }
    uint64_t idx = static_cast<uint64_t>(pos) >> pgshift;
    page *p = lookup(inf, idx);
    if (p && ((p->flags & pg_busy) || (write && p->holds > 0))) {
      wait_page(inf, idx, p);
      g.unlock();
      continue;
    }
    if (!p) {
      // A fault: one page-in over this page and the missing pages after it in the range.
      uint64_t last = (static_cast<uint64_t>(end < limit ? end : limit) + pgsize - 1) >> pgshift;
      uint32_t n = 1;
      while (n < max_pages && idx + n < last && !lookup(inf, idx + n)) n++;
      upl_rec *u = upl_get(inf, idx, n, 0);
      u->counted = true;
      s.upls++;
      if (upl_fill(u, true) != KERN_SUCCESS) {
        upl_unref(u);
        g.unlock();
        return ENOMEM;
      }
      u->refs = 2;
      s.st.pageins++;
      g.unlock();
      int e = vnode_get(vp);
      if (!e) {
        e = VNOP_PAGEIN(vp, reinterpret_cast<upl_t>(u), 0, static_cast<off_t>(idx << pgshift),
                        size_t(n) * pgsize, 0, vfs_context_current());
        vnode_put(vp);
      }
      g.lock();
      finish_list(u, "page-in");
      page *q = lookup(inf, idx);
      bool ok = q && (q->flags & pg_valid);
      g.unlock();
      // A page that was filled but evicted again at once is simply faulted again.
      if (!ok && (e || ++refaults > 8)) return e ? e : EIO;
      continue;
    }
    if (write) take_busy(p);
    else p->holds++;
    g.unlock();
    size_t within = static_cast<size_t>(pos & (pgsize - 1));
    size_t n = pgsize - within;
    if (static_cast<off_t>(n) > end - pos) n = static_cast<size_t>(end - pos);
    if (write) memcpy(p->data + within, b, n);
    else memcpy(b, p->data + within, n);
    g.lock();
    if (write) {
      set_dirty(p, false);
      unbusy(p);
    } else {
      release_hold(p);
    }
    g.unlock();
    pos += static_cast<off_t>(n);
    b += n;
  }
  return 0;
}

pressure_result pager_pressure(unsigned what) {
  pressure_result r{};
  if (what & pressure_push_dirty) {
    std::vector<info *> v;
    {
      locked l;
      v = pin_dirty();
    }
    pageout_tally t;
    push_all(v, &t);
    {
      // Pages past the bound go back once clean, whoever cleaned them: the background pager
      // skips pages this push holds and may have gone idle meanwhile.
      locked l;
      evict_overcommitted();
    }
    r.pushed = t.pushed;
    r.refused = t.refused;
    r.skipped = t.skipped;
  }
  if (what & pressure_evict_clean) {
    locked l;
    r.evicted = evict(~0ull);
  }
  return r;
}

bool pager_set_background(bool on) {
  locked l;
  bool old = S().background;
  S().background = on;
  return old;
}

void pager_drain() {
  state &s = S();
  locked l;
  while (s.pager_kicked || s.pager_running) s.idle_cv.wait(s.mtx);
}

} // namespace sk

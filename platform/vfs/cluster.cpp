// Cluster I/O: file data moved between the device and the unified buffer cache. A transfer is a
// run of busy pages; the file system's block map turns it into extents, each extent becomes one
// cluster buffer handed to the file system's strategy, straight to or from the page memory (pages
// not adjacent in memory travel as the buffer's pieces, in one vectored device call); holes and
// the bytes past the file size read as zeroes. On top: reads through the cache with read-ahead,
// writes with read-before-write of partial pages, zero fill and write-behind, page-in and
// page-out of page lists, the push of what writes left dirty, and copies between a uio and
// resident pages.
#include "vfs/ubc_internal.h"

#include "kpi/errno.h"
#include "sk/dev.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace sk::ubc {

namespace {

constexpr int max_pieces = 64;

// The buffers of one transfer in flight and their outcome.
struct tx;
struct piece {
  tx *t = nullptr;
  buf_t bp = nullptr;
  bool done = false;
  std::vector<sk::dev_iovec> iov; // the buffer's pieces when its pages are scattered
};

// The memory of one transfer: bytes [k * pgsize, (k + 1) * pgsize) are page pg[k]'s, or, with
// flat, the transfer's bytes in one contiguous block.
struct xmem {
  page **pg = nullptr;
  char *flat = nullptr;
};

// Zeroes bytes [off, off + len) of a transfer's memory.
void zero_mem(const xmem &m, size_t off, size_t len) {
  if (m.flat) {
    memset(m.flat + off, 0, len);
    return;
  }
  while (len > 0) {
    size_t within = off & (pgsize - 1), l = pgsize - within;
    if (l > len) l = len;
    memset(m.pg[off >> pgshift]->data + within, 0, l);
    off += l;
    len -= l;
  }
}

// The pieces of memory of bytes [off, off + len) of a transfer, adjacent pages joined.
void pieces_of(const xmem &m, size_t off, size_t len, std::vector<sk::dev_iovec> &out) {
  out.clear();
  if (m.flat) {
    out.push_back({m.flat + off, len});
    return;
  }
  while (len > 0) {
    size_t within = off & (pgsize - 1), l = pgsize - within;
    if (l > len) l = len;
    char *a = m.pg[off >> pgshift]->data + within;
    if (!out.empty() && static_cast<char *>(out.back().base) + out.back().len == a)
      out.back().len += l;
    else
      out.push_back({a, l});
    off += l;
    len -= l;
  }
}

struct tx {
  host::mutex m;
  host::condvar cv;
  int outstanding = 0;
  errno_t err = 0;
  piece pieces[max_pieces];
  int npieces = 0;
  uint64_t ios = 0, bytes = 0;
};

void piece_done(buf_t bp, void *arg) {
  auto *pc = static_cast<piece *>(arg);
  errno_t e = buf_error(bp);
  if (!e && buf_resid(bp) != 0) e = EIO;
  tx *t = pc->t;
  t->m.lock();
  pc->done = true;
  if (e && !t->err) t->err = e;
  if (--t->outstanding == 0) t->cv.broadcast();
  t->m.unlock();
}

// Waits for every buffer of t and gives them back.
void wait_all(tx *t) {
  t->m.lock();
  while (t->outstanding > 0) t->cv.wait(t->m);
  t->m.unlock();
  for (int i = 0; i < t->npieces; i++) buf_free(t->pieces[i].bp);
  t->npieces = 0;
}

// Hands one extent, bytes [off, off + len) of the transfer's memory m, to the strategy.
void issue_piece(vnode_t vp, off_t foff, const xmem &m, size_t off, size_t len, daddr64_t bn,
                 bool rd, int32_t bflags, tx *t) {
  if (t->npieces == max_pieces) wait_all(t);
  buf_t bp = buf_alloc(vp);
  if (!bp) {
    t->m.lock();
    if (!t->err) t->err = ENOMEM;
    t->m.unlock();
    return;
  }
  piece *pc = &t->pieces[t->npieces++];
  pc->t = t;
  pc->bp = bp;
  pc->done = false;
  buf_setflags(bp, B_CLUSTER | bflags | (rd ? B_READ : 0));
  pieces_of(m, off, len, pc->iov);
  buf_setdataptr(bp, reinterpret_cast<uintptr_t>(pc->iov[0].base));
  if (pc->iov.size() > 1)
    sk::buf_setvec(bp, pc->iov.data(), static_cast<uint32_t>(pc->iov.size()));
  buf_setcount(bp, static_cast<uint32_t>(len));
  buf_setsize(bp, static_cast<uint32_t>(len));
  // The logical block is the page the data starts in. A piece that starts inside a page and
  // whose page number happens to equal its device block would look unmapped to buf_strategy
  // (which would then map it again from the page's start): it carries the next page's number.
  daddr64_t lbn = foff >> pgshift;
  if ((foff & (pgsize - 1)) && lbn == bn) lbn++;
  buf_setlblkno(bp, lbn);
  buf_setblkno(bp, bn);
  buf_setcallback(bp, piece_done, pc);
  t->m.lock();
  t->outstanding++;
  t->m.unlock();
  t->ios++;
  t->bytes += len;
  errno_t e = VNOP_STRATEGY(bp);
  if (e) {
    t->m.lock();
    bool done = pc->done;
    t->m.unlock();
    if (!done) {
      // A strategy that failed without finishing the buffer: finish it here.
      buf_seterror(bp, e);
      buf_biodone(bp);
    }
  }
}

// Maps the bytes [foff, foff + len), held at byte base of the transfer's memory m, through the
// file system's block map and hands each extent on disk to got(foff, offset in m, len, blkno);
// holes of a read become zeroes here. The first need bytes must be moved; the rest (a write
// rounded up past the file size) only where the block map allows. Returns 0 or the error (a
// write into a hole is EIO: nowhere to put it).
template <class Got>
int map_extents(vnode_t vp, off_t foff, const xmem &m, size_t base, size_t need, size_t len,
                bool rd, Got got) {
  size_t done = 0;
  vfs_context_t ctx = vfs_context_current();
  while (done < len) {
    daddr64_t bn = -1;
    size_t run = 0;
    int e = VNOP_BLOCKMAP(vp, foff + static_cast<off_t>(done), len - done, &bn, &run, nullptr,
                          rd ? VNODE_READ : VNODE_WRITE, ctx);
    if (e || run == 0) {
      if (done >= need) return 0;
      return e ? e : EIO;
    }
    if (run > len - done) run = len - done;
    if (bn == -1) {
      if (!rd) {
        if (done >= need) return 0;
        return EIO;
      }
      zero_mem(m, base + done, run);
    } else {
      got(foff + static_cast<off_t>(done), base + done, run, bn);
    }
    done += run;
  }
  return 0;
}

// Maps and issues the bytes [foff, foff + len) held at byte base of m (see map_extents).
int issue_range(vnode_t vp, off_t foff, const xmem &m, size_t base, size_t need, size_t len,
                bool rd, int32_t bflags, tx *t) {
  return map_extents(vp, foff, m, base, need, len, rd,
                     [&](off_t o, size_t at, size_t l, daddr64_t bn) {
                       issue_piece(vp, o, m, at, l, bn, rd, bflags, t);
                     });
}

bool adjacent(page *a, page *b) { return b->data == a->data + pgsize; }

} // namespace

int transfer(vnode_t vp, page **pg, uint32_t n, uint64_t idx0, off_t filesize, bool rd,
             bool sync, bool pageio, cluster_callback_t cb, void *arg) {
  if (n == 0) return 0;
  off_t start = static_cast<off_t>(idx0 << pgshift);
  size_t total = size_t(n) * pgsize;
  size_t avail = 0;
  if (filesize > start)
    avail = static_cast<uint64_t>(filesize - start) < total ? static_cast<size_t>(filesize - start)
                                                            : total;
  size_t maxlen = avail;
  if (!rd) {
    maxlen = (avail + 511) & ~size_t(511);
    if (maxlen > total) maxlen = total;
  }
  bool contiguous = true;
  for (uint32_t i = 1; i < n && contiguous; i++) contiguous = adjacent(pg[i - 1], pg[i]);
  char *bounce = nullptr;
  if (cb && !contiguous) {
    // The callback needs the transfer's bytes in one piece.
    bounce = bounce_get();
    if (!bounce) return ENOMEM;
    if (!rd)
      for (uint32_t i = 0; i < n; i++)
        memcpy(bounce + size_t(i) * pgsize, pg[i]->data, pgsize);
  }
  int32_t bflags = (pageio ? B_PAGEIO : 0) | (!rd && !sync ? B_ASYNC : 0);
  // The whole run is one stretch of the file: each extent is one buffer, whether its pages are
  // adjacent in memory or not.
  xmem m{pg, bounce};
  tx t;
  int err = 0;
  if (maxlen) err = issue_range(vp, start, m, 0, avail, maxlen, rd, bflags, &t);
  if (rd && maxlen < total) zero_mem(m, maxlen, total - maxlen);
  wait_all(&t);
  if (!err) err = t.err;
  if (cb) {
    buf_t cbp = buf_alloc(vp);
    if (!cbp) {
      if (!err) err = ENOMEM;
    } else {
      buf_setflags(cbp, B_CLUSTER | (rd ? B_READ : 0) | (pageio ? B_PAGEIO : 0));
      buf_setdataptr(cbp, reinterpret_cast<uintptr_t>(bounce ? bounce : pg[0]->data));
      buf_setcount(cbp, static_cast<uint32_t>(total));
      buf_setsize(cbp, static_cast<uint32_t>(total));
      buf_setlblkno(cbp, static_cast<daddr64_t>(idx0));
      if (err) buf_seterror(cbp, err);
      int r = cb(cbp, arg);
      buf_free(cbp);
      if (!err && r) err = r;
    }
  }
  if (bounce) {
    for (uint32_t k = 0; k < n; k++) memcpy(pg[k]->data, bounce + size_t(k) * pgsize, pgsize);
    bounce_put(bounce);
  }
  {
    locked l;
    S().st.cluster_ios += t.ios;
    S().st.cluster_bytes += t.bytes;
  }
  return err;
}

namespace {

// ---- asynchronous transfers: read-ahead and write-behind ----
//
// The extents are mapped on the calling thread (which holds the file system's locks, as the
// block map expects); the buffers go to the strategy from an I/O thread, as a device would
// complete them on its own, so that the caller copies the next cluster meanwhile. The pages stay
// busy (owned by the I/O, not by the caller's thread) until the I/O thread releases them. The
// one write thread hands its finished jobs to a completion thread, which settles their pages
// under the cache's mutex, so that the next write goes to the device without waiting for that
// mutex (the writer holds it often, for the pages it fills).

struct extent {
  off_t foff;
  size_t off; // in the job's pages
  size_t len;
  daddr64_t bn;
};

struct job {
  info *inf = nullptr;
  vnode_t vp = nullptr;
  bool rd = false;
  std::vector<extent> ext;
  page *pg[max_pages] = {};
  uint32_t n = 0;
  errno_t err = 0;             // the outcome of a finished write, for the completion thread
  uint64_t ios = 0, bytes = 0;
};

// One queue of reads served by several threads (reads of one file run in parallel on the
// host) and one of writes served by one thread (the host serialises writes to a file anyway).
struct io_workers {
  host::mutex m;
  host::condvar cv;
  std::vector<job *> queue; // FIFO: taken from the front
  size_t head = 0;
  std::atomic<int> queued{0}; // jobs waiting (read without the mutex by spinning workers)
  std::atomic<int> spinning{0}; // workers looking for a job before they sleep
  int idle = 0;               // workers asleep on cv
  int threads = 0;
  int max_threads = 1;
};

struct io_pools {
  io_workers rd, wr, done; // done: finished writes whose pages are still to settle
  host::mutex pool_m;
  std::vector<job *> pool;
  io_pools() { rd.max_threads = 3; }
};

io_pools &P() {
  static io_pools *p = new io_pools; // never destroyed: its threads outlive main
  return *p;
}

// The mapping half of issue_range: extents to issue later instead of buffers now.
int map_range(vnode_t vp, off_t foff, const xmem &m, size_t need, size_t len, bool rd,
              std::vector<extent> &out) {
  return map_extents(vp, foff, m, 0, need, len, rd,
                     [&](off_t o, size_t at, size_t l, daddr64_t bn) {
                       out.push_back({o, at, l, bn});
                     });
}

void post(io_workers &w, job *j);

// Releases the pages of a finished job (see transfer_async) and gives the job back.
void finish_job(job *j, errno_t err, uint64_t ios, uint64_t bytes) {
  {
    locked g;
    for (uint32_t k = 0; k < j->n; k++) {
      page *p = j->pg[k];
      if (j->rd) {
        if (err) {
          drop_page(p);
          continue;
        }
        p->flags |= pg_valid;
      } else if (!err) {
        clear_dirty(p);
      }
      unbusy(p);
    }
    S().st.cluster_ios += ios;
    S().st.cluster_bytes += bytes;
    if (--j->inf->inflight == 0) wake_page(j->inf, ~0ull);
  }
  j->ext.clear();
  P().pool_m.lock();
  P().pool.push_back(j);
  P().pool_m.unlock();
}

constexpr uint64_t spin_ns = 200 * 1000;

void worker_main(void *arg) {
  io_workers &w = *static_cast<io_workers *>(arg);
  for (;;) {
    // A streaming reader queues the next job within microseconds: look for a while before
    // going to sleep (a sleep and wake-up cost more than the look), but only briefly, so that a
    // reader fed at the pace of a slower consumer does not keep a processor busy.
    w.spinning.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t until = host::monotonic_ns() + spin_ns;
    for (int spin = 0; w.queued.load(std::memory_order_acquire) == 0; spin++) {
      if ((spin & 63) == 63 && host::monotonic_ns() >= until) break;
      host::yield();
    }
    w.spinning.fetch_sub(1, std::memory_order_acq_rel);
    w.m.lock();
    while (w.head == w.queue.size()) {
      w.idle++;
      w.cv.wait(w.m);
      w.idle--;
    }
    w.queued.fetch_sub(1, std::memory_order_relaxed);
    job *j = w.queue[w.head++];
    if (w.head == w.queue.size()) {
      w.queue.clear();
      w.head = 0;
    }
    w.m.unlock();
    if (&w == &P().done) {
      finish_job(j, j->err, j->ios, j->bytes);
      continue;
    }
    tx t;
    xmem m{j->pg, nullptr};
    for (const extent &e : j->ext)
      issue_piece(j->vp, e.foff, m, e.off, e.len, e.bn, j->rd, j->rd ? 0 : B_ASYNC, &t);
    wait_all(&t);
    if (j->rd) {
      finish_job(j, t.err, t.ios, t.bytes);
    } else {
      j->err = t.err;
      j->ios = t.ios;
      j->bytes = t.bytes;
      post(P().done, j);
    }
  }
}

// Queues j for w's threads, starting one when none is free.
void post(io_workers &w, job *j) {
  w.m.lock();
  w.queue.push_back(j);
  w.queued.fetch_add(1, std::memory_order_release);
  bool start_thread = w.threads < w.max_threads && w.idle == 0;
  if (start_thread) w.threads++;
  // A wake-up costs the caller more than the copy of a few pages: none while the workers still
  // looking will take every job waiting (one that stops looking rechecks the queue under the
  // mutex before it sleeps).
  bool wake = w.idle > 0 &&
              w.queued.load(std::memory_order_relaxed) > w.spinning.load(std::memory_order_acquire);
  w.m.unlock();
  if (wake) w.cv.signal();
  if (start_thread && !host::thread_start(worker_main, &w)) {
    w.m.lock();
    w.threads--;
    w.m.unlock();
  }
}

// Marks the busy pages pg[0..n) of inf as the I/O's (no longer their thread's) and counts the
// transfer in flight; io_unclaim undoes it. Mutex held.
void io_claim(info *inf, page **pg, uint32_t n) {
  for (uint32_t k = 0; k < n; k++) pg[k]->busy_by = 0;
  inf->inflight++;
}

void io_unclaim(info *inf, page **pg, uint32_t n) {
  for (uint32_t k = 0; k < n; k++) pg[k]->busy_by = self();
  if (--inf->inflight == 0) wake_page(inf, ~0ull);
}

// Maps the run pg[0..n) (busy, claimed with io_claim; file pages idx0, ...) and hands its I/O
// to an I/O thread, which releases the pages when it is done: read pages become valid (or go,
// on an error), written ones clean (or stay dirty). No lock held. False when the mapping
// failed: the caller unclaims the pages and still owns them.
bool transfer_async(info *inf, page **pg, uint32_t n, uint64_t idx0, off_t filesize, bool rd) {
  io_pools &pools = P();
  io_workers &w = rd ? pools.rd : pools.wr;
  job *j = nullptr;
  pools.pool_m.lock();
  if (!pools.pool.empty()) {
    j = pools.pool.back();
    pools.pool.pop_back();
  }
  pools.pool_m.unlock();
  if (!j) j = new job;
  off_t start = static_cast<off_t>(idx0 << pgshift);
  size_t total = size_t(n) * pgsize;
  size_t avail = filesize > start && static_cast<uint64_t>(filesize - start) < total
                     ? static_cast<size_t>(filesize - start)
                     : (filesize > start ? total : 0);
  size_t maxlen = rd ? avail : std::min(total, (avail + 511) & ~size_t(511));
  int err = 0;
  xmem m{pg, nullptr};
  if (maxlen) err = map_range(inf->vp, start, m, avail, maxlen, rd, j->ext);
  if (rd && maxlen < total) zero_mem(m, maxlen, total - maxlen);
  if (err) {
    j->ext.clear();
    pools.pool_m.lock();
    pools.pool.push_back(j);
    pools.pool_m.unlock();
    return false;
  }
  j->inf = inf;
  j->vp = inf->vp;
  j->rd = rd;
  j->n = n;
  for (uint32_t k = 0; k < n; k++) j->pg[k] = pg[k];
  post(w, j);
  return true;
}

} // namespace

void wait_inflight(info *inf) {
  while (inf->inflight > 0) wait_page(inf, ~0ull, nullptr);
}

int push_cluster_dirty(info *inf, uint64_t lo, uint64_t hi, bool sync, cluster_callback_t cb,
                       void *arg, bool async) {
  locked g(false);
  int first = 0;
  uint64_t idx = lo;
  page *run[max_pages];
  if (!async) {
    // Whatever write-behind has in flight is part of what this push must have written.
    g.lock();
    wait_inflight(inf);
    g.unlock();
  }
  while (idx < hi) {
    g.lock();
    page *p = find_flagged(inf, idx, hi, pg_cldirty);
    while (p && ((p->flags & pg_busy) || p->holds > 0))
      p = find_flagged(inf, p->index + 1, hi, pg_cldirty);
    if (!p) {
      g.unlock();
      break;
    }
    uint64_t start = p->index;
    uint32_t n = 0;
    while (n < max_pages && start + n < hi) {
      page *q = lookup(inf, start + n);
      if (!q || !(q->flags & pg_cldirty) || (q->flags & pg_busy) || q->holds > 0) break;
      take_busy(q);
      run[n++] = q;
    }
    off_t fsize = inf->size.load();
    bool go_async = async && !cb;
    if (go_async) io_claim(inf, run, n);
    g.unlock();
    if (go_async) {
      if (transfer_async(inf, run, n, start, fsize, false)) {
        idx = start + n;
        continue;
      }
      g.lock();
      io_unclaim(inf, run, n);
      g.unlock();
    }
    int e = transfer(inf->vp, run, n, start, fsize, false, sync, false, cb, arg);
    g.lock();
    for (uint32_t k = 0; k < n; k++) {
      if (!e) clear_dirty(run[k]);
      unbusy(run[k]);
    }
    g.unlock();
    if (e && !first) first = e;
    idx = start + n;
  }
  return first;
}

namespace {

// Moves the bytes [from, to) of the file between pages pg[0..n) (pg[0] holds file page idx0)
// and the uio, in the uio's direction, one uiomove per run of pages adjacent in memory.
int copy_uio(page **pg, uint32_t n, uint64_t idx0, off_t from, off_t to, uio_t uio) {
  off_t off = from;
  while (off < to) {
    uint32_t i = static_cast<uint32_t>((static_cast<uint64_t>(off) >> pgshift) - idx0);
    if (i >= n) return EINVAL;
    uint32_t within = static_cast<uint32_t>(off & (pgsize - 1));
    char *ptr = pg[i]->data + within;
    size_t len = pgsize - within;
    if (static_cast<off_t>(len) > to - off) len = static_cast<size_t>(to - off);
    while (off + static_cast<off_t>(len) < to && i + 1 < n && adjacent(pg[i], pg[i + 1])) {
      i++;
      size_t more = static_cast<size_t>(to - off) - len;
      len += more < pgsize ? more : pgsize;
    }
    int e = uiomove(ptr, static_cast<int>(len), uio);
    if (e) return e;
    off += static_cast<off_t>(len);
  }
  return 0;
}

info *cache_of(vnode_t vp) {
  locked l;
  return info_of(vp, true);
}

} // namespace

} // namespace sk::ubc

using namespace sk::ubc;

// =============================================================================================
// Reads.

namespace {

// Read-ahead of a sequential reader: the pages of [from, from + window) that are absent are
// made and read by the I/O threads, 1 MiB per transfer, while the reader copies what it asked
// for. The window doubles with each sequential read, from 64 KiB to 8 MiB. Mutex held; dropped
// while mapping.
constexpr uint32_t max_ra_pages = 8 * max_pages;

void read_ahead(info *inf, off_t from, off_t filesize, locked &g) {
  uint32_t w = inf->ra_pages ? inf->ra_pages * 2 : 16;
  inf->ra_pages = w < max_ra_pages ? w : max_ra_pages;
  uint64_t eof_page = (static_cast<uint64_t>(filesize) + pgsize - 1) >> pgshift;
  uint64_t idx = (static_cast<uint64_t>(from) + pgsize - 1) >> pgshift;
  uint64_t end = std::min<uint64_t>(idx + inf->ra_pages, eof_page);
  // What an earlier call scheduled needs no second look.
  if (inf->ra_end > idx && inf->ra_end <= end) idx = inf->ra_end;
  page *pg[max_pages];
  while (idx < end) {
    if (lookup(inf, idx)) {
      idx++;
      continue;
    }
    uint32_t cnt = 1;
    while (cnt < max_pages && idx + cnt < end && !lookup(inf, idx + cnt)) cnt++;
    uint32_t got = make_pages(inf, idx, cnt, false, pg);
    if (got == 0) break;
    S().st.misses += got;
    io_claim(inf, pg, got);
    g.unlock();
    bool queued = transfer_async(inf, pg, got, idx, filesize, true);
    g.lock();
    if (!queued) {
      io_unclaim(inf, pg, got);
      for (uint32_t k = 0; k < got; k++) drop_page(pg[k]);
      break;
    }
    idx += got;
  }
  inf->ra_end = idx;
}

} // namespace

int cluster_read_ext(vnode_t vp, struct uio *uio, off_t filesize, int xflags,
                     cluster_callback_t callback, void *callback_arg) {
  if (!vp || !uio || uio_rw(uio) != UIO_READ) return EINVAL;
  info *inf = cache_of(vp);
  if (!inf) return EINVAL;
  if (uio_offset(uio) < 0) return EINVAL;
  state &s = S();
  locked g(false);
  bool nocache = (xflags & IO_NOCACHE) || vnode_isnocache(vp);
  // Read-ahead needs no callback (the I/O threads run none) and caching.
  bool ra_ok = !(xflags & IO_RAOFF) && !vnode_isnoreadahead(vp) && !callback && !nocache;
  page *pg[max_pages];
  if (uio_resid(uio) > 0 && uio_offset(uio) < filesize) {
    off_t off = uio_offset(uio);
    off_t end = off + uio_resid(uio);
    if (end > filesize || end < off) end = filesize;
    g.lock();
    if (ra_ok && off == inf->ra_next) {
      read_ahead(inf, end, filesize, g);
    } else {
      inf->ra_pages = 0;
      inf->ra_end = 0;
    }
    g.unlock();
  }
  while (uio_resid(uio) > 0 && uio_offset(uio) < filesize) {
    off_t off = uio_offset(uio);
    off_t end = off + uio_resid(uio);
    if (end > filesize || end < off) end = filesize;
    uint64_t idx = static_cast<uint64_t>(off) >> pgshift;
    uint64_t last = static_cast<uint64_t>(end - 1) >> pgshift;
    uint32_t n = last - idx + 1 < max_pages ? static_cast<uint32_t>(last - idx + 1) : max_pages;
    g.lock();
    page *p = lookup(inf, idx);
    if (p && (p->flags & pg_busy)) {
      wait_page(inf, idx, p);
      g.unlock();
      continue;
    }
    if (p) {
      // Cached: hold the run of valid idle pages and copy them out.
      uint32_t cnt = 0;
      while (cnt < n) {
        page *q = lookup(inf, idx + cnt);
        if (!q || (q->flags & pg_busy)) break;
        q->holds++;
        pg[cnt++] = q;
      }
      s.st.hits += cnt;
      g.unlock();
      off_t to = static_cast<off_t>((idx + cnt) << pgshift);
      if (to > end) to = end;
      int e = copy_uio(pg, cnt, idx, off, to, uio);
      g.lock();
      for (uint32_t k = 0; k < cnt; k++) release_hold(pg[k]);
      inf->ra_next = uio_offset(uio);
      g.unlock();
      if (e) return e;
      continue;
    }
    // Missing: read the run of absent pages the request needs.
    uint32_t cnt = 1;
    while (cnt < n && !lookup(inf, idx + cnt)) cnt++;
    uint32_t got = make_pages(inf, idx, cnt, false, pg);
    if (got == 0) {
      g.unlock();
      return ENOMEM;
    }
    cnt = got;
    s.st.misses += cnt;
    g.unlock();
    int e = transfer(vp, pg, cnt, idx, filesize, true, false, false, callback, callback_arg);
    if (e) {
      g.lock();
      for (uint32_t k = 0; k < cnt; k++) drop_page(pg[k]);
      g.unlock();
      return e;
    }
    off_t to = static_cast<off_t>((idx + cnt) << pgshift);
    if (to > end) to = end;
    e = copy_uio(pg, cnt, idx, off, to, uio);
    g.lock();
    for (uint32_t k = 0; k < cnt; k++) {
      pg[k]->flags |= pg_valid;
      if (nocache) drop_page(pg[k]);
      else unbusy(pg[k]);
    }
    inf->ra_next = uio_offset(uio);
    g.unlock();
    if (e) return e;
  }
  return 0;
}

int cluster_read(vnode_t vp, struct uio *uio, off_t filesize, int xflags) {
  return cluster_read_ext(vp, uio, filesize, xflags, nullptr, nullptr);
}

// =============================================================================================
// Writes.

namespace {

struct span {
  off_t lo = 0, hi = 0; // [lo, hi), empty when lo >= hi
  bool empty() const { return lo >= hi; }
};

span clip(span a, off_t lo, off_t hi) {
  span r{a.lo > lo ? a.lo : lo, a.hi < hi ? a.hi : hi};
  return r;
}

} // namespace

int cluster_write_ext(vnode_t vp, struct uio *uio, off_t oldEOF, off_t newEOF, off_t headOff,
                      off_t tailOff, int xflags, cluster_callback_t callback,
                      void *callback_arg) {
  if (!vp || (uio && uio_rw(uio) != UIO_WRITE)) return EINVAL;
  info *inf = cache_of(vp);
  if (!inf) return EINVAL;
  state &s = S();
  locked g(false);
  // Without a uio the write is an empty one at the new end: zero fill alone.
  off_t off = uio ? uio_offset(uio) : newEOF;
  if (off < 0 || newEOF < 0) return EINVAL;
  off_t wend = uio ? off + uio_resid(uio) : off;
  if (wend > newEOF) wend = newEOF > off ? newEOF : off;
  span data{off, wend};
  span zh{}, zt{};
  if ((xflags & IO_HEADZEROFILL) && headOff < off) zh = clip(span{headOff, off}, 0, newEOF);
  if ((xflags & IO_TAILZEROFILL) && tailOff > wend) zt = clip(span{wend, tailOff}, 0, newEOF);
  {
    locked l;
    if (newEOF > inf->size.load()) inf->size.store(newEOF);
  }
  off_t r0 = data.lo, r1 = data.hi;
  if (!zh.empty() && zh.lo < r0) r0 = zh.lo;
  if (!zt.empty() && zt.hi > r1) r1 = zt.hi;
  if (r0 >= r1) return 0;
  bool sync = xflags & IO_SYNC;
  bool nocache = (xflags & IO_NOCACHE) || vnode_isnocache(vp);
  bool now = sync || nocache;
  uint64_t pidx = static_cast<uint64_t>(r0) >> pgshift;
  uint64_t pend = (static_cast<uint64_t>(r1) + pgsize - 1) >> pgshift;
  int err = 0;
  bool modify[max_pages], need_read[max_pages], written[max_pages], whole[max_pages];
  page *run[max_pages];
  while (pidx < pend && !err) {
    uint32_t n = pend - pidx < max_pages ? static_cast<uint32_t>(pend - pidx) : max_pages;
    g.lock();
    upl_rec *u = upl_get(inf, pidx, n, 0);
    if (upl_fill(u, false) != KERN_SUCCESS) {
      upl_unref(u);
      g.unlock();
      return ENOMEM;
    }
    g.unlock();
    off_t wlo = static_cast<off_t>(pidx << pgshift);
    off_t whi = wlo + static_cast<off_t>(size_t(n) * pgsize);
    span wdata = clip(data, wlo, whi);
    // What each page gets: data, zero fill, a read of what it had.
    for (uint32_t i = 0; i < n; i++) {
      off_t pb = wlo + static_cast<off_t>(size_t(i) * pgsize), pe = pb + pgsize;
      bool was_valid = u->pl[i].upl_flags & pl_valid;
      bool was_dirty = u->pl[i].upl_flags & pl_dirty;
      bool zero_ok = !((xflags & IO_NOZEROVALID) && was_valid) &&
                     !((xflags & IO_NOZERODIRTY) && was_dirty) &&
                     !((xflags & IO_NOZEROFILL) && !was_valid);
      span d = clip(data, pb, pe), h = clip(zh, pb, pe), t = clip(zt, pb, pe);
      if (!zero_ok) h = t = span{};
      modify[i] = !d.empty() || !h.empty() || !t.empty();
      written[i] = false;
      need_read[i] = false;
      whole[i] = false;
      if (!was_valid && modify[i]) {
        // Bytes of the page nobody gives a value: read them if the file has them.
        off_t covered = (d.empty() ? 0 : d.hi - d.lo) + (h.empty() ? 0 : h.hi - h.lo) +
                        (t.empty() ? 0 : t.hi - t.lo);
        if (covered < static_cast<off_t>(pgsize) && pb < oldEOF) need_read[i] = true;
        else if (covered < static_cast<off_t>(pgsize)) memset(u->pages[i]->data, 0, pgsize);
        else whole[i] = true; // every byte is given: neither read nor zeroed first
      }
    }
    // Reads before the write, in runs.
    for (uint32_t i = 0; i < n && !err;) {
      if (!need_read[i]) {
        i++;
        continue;
      }
      uint32_t j = i;
      while (j < n && need_read[j]) run[j - i] = u->pages[j], j++;
      err = transfer(vp, run, j - i, pidx + i, oldEOF, true, false, false, callback,
                     callback_arg);
      i = j;
    }
    if (err) {
      g.lock();
      upl_abort_slots(u, 0, n, 0);
      upl_unref(u);
      g.unlock();
      return err;
    }
    // The data, then the zero fill.
    off_t copied_to = wdata.lo;
    if (!wdata.empty()) {
      off_t before = uio_offset(uio);
      err = copy_uio(u->pages, n, pidx, wdata.lo, wdata.hi, uio);
      copied_to = wdata.lo + (uio_offset(uio) - before);
    }
    if (err && copied_to > wlo && copied_to < whi) {
      // The copy stopped inside a page that was to be given whole: the rest of it holds no
      // data yet. Give it what the file has there (zeroes past the old end), keeping the bytes
      // that did arrive; if that read fails the page goes, so stale memory never turns valid.
      uint32_t i = static_cast<uint32_t>((copied_to - wlo) >> pgshift);
      off_t pb = wlo + static_cast<off_t>(size_t(i) * pgsize);
      if (whole[i] && copied_to > pb) {
        size_t keep = static_cast<size_t>(copied_to - pb);
        std::vector<char> saved(u->pages[i]->data, u->pages[i]->data + keep);
        int e = 0;
        if (pb < oldEOF)
          e = transfer(vp, &u->pages[i], 1, pidx + i, oldEOF, true, false, false, callback,
                       callback_arg);
        else
          memset(u->pages[i]->data, 0, pgsize);
        if (e) modify[i] = false;
        else memcpy(u->pages[i]->data, saved.data(), keep);
      }
    }
    for (uint32_t i = 0; i < n; i++) {
      off_t pb = wlo + static_cast<off_t>(size_t(i) * pgsize), pe = pb + pgsize;
      // After a failed copy only the pages before the fault change (zero fill included).
      if (err && pb >= copied_to) modify[i] = false;
      if (!modify[i]) continue;
      bool was_valid = u->pl[i].upl_flags & pl_valid;
      bool was_dirty = u->pl[i].upl_flags & pl_dirty;
      bool zero_ok = !((xflags & IO_NOZEROVALID) && was_valid) &&
                     !((xflags & IO_NOZERODIRTY) && was_dirty) &&
                     !((xflags & IO_NOZEROFILL) && !was_valid);
      if (!zero_ok) continue;
      for (span z : {clip(zh, pb, pe), clip(zt, pb, pe)})
        if (!z.empty())
          memset(u->pages[i]->data + (z.lo - pb), 0, static_cast<size_t>(z.hi - z.lo));
    }
    // Written through now when asked.
    if (now && !err) {
      for (uint32_t i = 0; i < n;) {
        if (!modify[i]) {
          i++;
          continue;
        }
        uint32_t j = i;
        while (j < n && modify[j]) run[j - i] = u->pages[j], j++;
        off_t fsize;
        {
          locked l;
          fsize = inf->size.load();
        }
        int e = transfer(vp, run, j - i, pidx + i, fsize, false, sync, false, callback,
                         callback_arg);
        if (!e)
          for (uint32_t k = i; k < j; k++) written[k] = true;
        else if (!err)
          err = e;
        i = j;
      }
    }
    g.lock();
    for (uint32_t i = 0; i < n; i++) {
      page *p = u->pages[i];
      if (!p) continue;
      bool was_valid = u->pl[i].upl_flags & pl_valid;
      if (!modify[i]) {
        // Untouched: a valid page stays as it was; a page made for nothing goes.
        if (was_valid) upl_commit_page(u, i, 0);
        else upl_abort_page(u, i, UPL_ABORT_DUMP_PAGES);
      } else if (written[i]) {
        upl_commit_page(u, i, UPL_COMMIT_CLEAR_DIRTY);
        if (nocache) {
          page *q = lookup(inf, pidx + i);
          if (q && !(q->flags & (pg_busy | pg_dirty)) && q->holds == 0) drop_page(q);
        }
      } else {
        upl_commit_page(u, i, UPL_COMMIT_SET_DIRTY | commit_cluster);
      }
    }
    upl_unref(u);
    uint64_t prev = inf->wb_cluster;
    off_t last_byte = (wdata.empty() ? whi : wdata.hi) - 1;
    uint64_t cl = static_cast<uint64_t>(last_byte) >> 20;
    inf->wb_cluster = cl;
    bool short_mem = s.heap_pages > 0;
    g.unlock();
    if (err) break;
    // Write-behind: push the clusters the writes have moved past.
    if (!now && !(xflags & IO_DEFWRITE) && prev != ~0ull && prev != cl) {
      uint64_t lo = prev * (1u << (20 - pgshift)), hi;
      if (cl > prev) hi = cl * (1u << (20 - pgshift));
      else hi = lo + (1u << (20 - pgshift));
      push_cluster_dirty(inf, lo, hi, false, callback, callback_arg, true);
    }
    // Page memory past its bound: write this vnode's pending pages so they can go.
    if (short_mem && !now)
      push_cluster_dirty(inf, 0, ~0ull, false, callback, callback_arg, false);
    pidx += n;
  }
  if (!err && (xflags & IO_CLOSE))
    err = push_cluster_dirty(inf, 0, ~0ull, sync, callback, callback_arg, false);
  return err;
}

// =============================================================================================
// Page-in and page-out of page lists.

namespace {

// A page-in or page-out request on a list: slots [first, end), of which those before eof_slot
// hold file pages below the end of the file; slot i holds file page fpage0 + (i - first).
struct request {
  uint32_t first = 0, end = 0, eof_slot = 0;
  uint64_t fpage0 = 0;
};

// Checks a request. A bad one is aborted with abort_flags (unless the caller commits itself)
// and gives EINVAL.
int prepare(upl_rec *u, upl_offset_t upl_offset, off_t f_offset, int size, off_t filesize,
            bool commit, int abort_flags, request *r) {
  uint64_t hi = uint64_t(upl_offset) + (size > 0 ? static_cast<uint64_t>(size) : 0);
  if (f_offset < 0 || f_offset >= filesize || size <= 0 || (upl_offset & (pgsize - 1)) ||
      (f_offset & (pgsize - 1)) || hi > uint64_t(u->npages) * pgsize) {
    if (commit && u->npages > 0) {
      uint32_t a = upl_offset >> pgshift;
      uint64_t b = (hi + pgsize - 1) >> pgshift;
      locked l;
      upl_abort_slots(u, a < u->npages ? a : u->npages,
                      b < u->npages ? static_cast<uint32_t>(b) : u->npages, abort_flags);
    }
    return EINVAL;
  }
  r->first = upl_offset >> pgshift;
  r->end = static_cast<uint32_t>((hi + pgsize - 1) >> pgshift);
  r->fpage0 = static_cast<uint64_t>(f_offset) >> pgshift;
  uint64_t eof_page = (static_cast<uint64_t>(filesize) + pgsize - 1) >> pgshift;
  r->eof_slot = r->end;
  if (r->fpage0 + (r->end - r->first) > eof_page)
    r->eof_slot = r->first + static_cast<uint32_t>(eof_page - r->fpage0);
  return 0;
}

// Transfers the runs of slots of [r.first, r.eof_slot) that want() picks.
template <class Want>
int transfer_slots(vnode_t vp, upl_rec *u, const request &r, off_t filesize, bool rd, bool sync,
                   cluster_callback_t cb, void *arg, Want want) {
  page *run[max_pages];
  int err = 0;
  for (uint32_t i = r.first; i < r.eof_slot && !err;) {
    if (!want(i)) {
      i++;
      continue;
    }
    uint32_t j = i;
    while (j < r.eof_slot && want(j)) run[j - i] = u->pages[j], j++;
    err = transfer(vp, run, j - i, r.fpage0 + (i - r.first), filesize, rd, sync, true, cb, arg);
    i = j;
  }
  return err;
}

// Read-ahead of a sequential pager, as cluster reads have it: a page-in that starts where the
// last page-in or the last read-ahead window ended schedules the next window after its own pages.
// Only without a callback (the I/O threads run none) and on cached, read-ahead vnodes.
void pagein_read_ahead(vnode_t vp, off_t f_offset, int size, off_t filesize) {
  if (vnode_isnoreadahead(vp) || vnode_isnocache(vp)) return;
  info *inf = cache_of(vp);
  if (!inf) return;
  off_t end = f_offset + size;
  if (end > filesize) end = filesize;
  uint64_t page0 = static_cast<uint64_t>(f_offset) >> pgshift;
  locked g;
  if (f_offset == inf->ra_next || (inf->ra_end && page0 == inf->ra_end)) {
    read_ahead(inf, end, filesize, g);
  } else {
    inf->ra_pages = 0;
    inf->ra_end = 0;
  }
  inf->ra_next = end;
}

} // namespace

int cluster_pagein_ext(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset, int size,
                       off_t filesize, int flags, cluster_callback_t callback,
                       void *callback_arg) {
  if (!vp || !upl) return EINVAL;
  upl_rec *u = reinterpret_cast<upl_rec *>(upl);
  bool commit = !(flags & UPL_NOCOMMIT);
  request r;
  int err = prepare(u, upl_offset, f_offset, size, filesize, commit,
                    UPL_ABORT_ERROR | UPL_ABORT_FREE_ON_EMPTY, &r);
  if (err) return err;
  upl_sync_from_map(u, r.first, r.end);
  err = transfer_slots(vp, u, r, filesize, true, false, callback, callback_arg, [u](uint32_t i) {
    return u->pages[i] && !(u->pl[i].upl_flags & pl_valid);
  });
  for (uint32_t i = r.eof_slot; i < r.end; i++)
    if (u->pages[i] && !(u->pl[i].upl_flags & pl_valid)) memset(u->pages[i]->data, 0, pgsize);
  upl_sync_to_map(u, r.first, r.end);
  if (commit) {
    locked l;
    if (err) {
      upl_abort_slots(u, r.first, r.end, UPL_ABORT_ERROR | UPL_ABORT_FREE_ON_EMPTY);
    } else {
      upl_commit_slots(u, r.first, r.eof_slot, 0);
      upl_abort_slots(u, r.eof_slot, r.end, UPL_ABORT_ERROR | UPL_ABORT_FREE_ON_EMPTY);
    }
  }
  if (!err && !callback) pagein_read_ahead(vp, f_offset, size, filesize);
  return err;
}

int cluster_pageout_ext(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset,
                        int size, off_t filesize, int flags, cluster_callback_t callback,
                        void *callback_arg) {
  if (!vp || !upl) return EINVAL;
  upl_rec *u = reinterpret_cast<upl_rec *>(upl);
  bool commit = !(flags & UPL_NOCOMMIT);
  request r;
  int err = prepare(u, upl_offset, f_offset, size, filesize, commit, UPL_ABORT_FREE_ON_EMPTY,
                    &r);
  if (err) return err;
  upl_sync_from_map(u, r.first, r.end);
  err = transfer_slots(vp, u, r, filesize, false, (flags & UPL_IOSYNC) != 0, callback,
                       callback_arg, [u](uint32_t i) { return u->pages[i] != nullptr; });
  upl_sync_to_map(u, r.first, r.end);
  if (commit) {
    locked l;
    if (err) {
      upl_abort_slots(u, r.first, r.end, UPL_ABORT_FREE_ON_EMPTY);
    } else {
      // Pages past the end of the file are not written: they stay as they are.
      upl_commit_slots(u, r.first, r.eof_slot, UPL_COMMIT_CLEAR_DIRTY);
      upl_abort_slots(u, r.eof_slot, r.end, UPL_ABORT_FREE_ON_EMPTY);
    }
  }
  return err;
}

// =============================================================================================
// Push and copies.

int cluster_push_ext(vnode_t vp, int flags, cluster_callback_t callback, void *callback_arg) {
  if (!vp) return EINVAL;
  info *inf = cache_of(vp);
  if (!inf) return EINVAL;
  return push_cluster_dirty(inf, 0, ~0ull, (flags & IO_SYNC) != 0, callback, callback_arg,
                            false);
}

int cluster_copy_ubc_data(vnode_t vp, struct uio *uio, int *io_resid, int mark_dirty) {
  if (!vp || !uio || !io_resid) return EINVAL;
  info *inf = cache_of(vp);
  if (!inf) return EINVAL;
  state &s = S();
  locked g(false);
  int n = *io_resid;
  bool wr = uio_rw(uio) == UIO_WRITE;
  int err = 0;
  while (n > 0 && uio_resid(uio) > 0) {
    off_t off = uio_offset(uio);
    if (off < 0) {
      err = EINVAL;
      break;
    }
    uint64_t idx = static_cast<uint64_t>(off) >> pgshift;
    g.lock();
    page *p = lookup(inf, idx);
    if (!p || (p->flags & pg_busy) || !(p->flags & pg_valid) || (wr && p->holds > 0)) {
      g.unlock();
      break;
    }
    if (wr) take_busy(p);
    else p->holds++;
    s.st.hits++;
    g.unlock();
    uint32_t within = static_cast<uint32_t>(off & (pgsize - 1));
    int len = static_cast<int>(pgsize - within);
    if (len > n) len = n;
    err = uiomove(p->data + within, len, uio);
    int moved = static_cast<int>(uio_offset(uio) - off);
    g.lock();
    if (wr) {
      if (mark_dirty && moved > 0) set_dirty(p, false);
      unbusy(p);
    } else {
      release_hold(p);
    }
    g.unlock();
    n -= moved;
    if (err || moved < len) break;
  }
  *io_resid = n;
  return err;
}

namespace sk {

void ubc_wait_io() {
  locked g;
  for (;;) {
    info *busy = nullptr;
    for (info *inf = S().infos; inf && !busy; inf = inf->next)
      if (inf->inflight > 0) busy = inf;
    if (!busy) return;
    wait_inflight(busy);
  }
}

} // namespace sk

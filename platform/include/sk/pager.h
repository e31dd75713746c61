// Test controls of the unified buffer cache and its pager: the bound of page memory, counters and
// per-page state, memory mappings of a file whose pages a test touches (faulting missing pages
// in through VNOP_PAGEIN, dirtying them on writes), and memory pressure (evict clean pages, push
// dirty ones through VNOP_PAGEOUT). Only the stand-in and tests include this header; the
// extension never does.
//
// The pager never waits for a file system lock: it calls VNOP_PAGEOUT (which may refuse, e.g.
// with ENXIO while the inode is busy) and leaves refused pages dirty to be offered again at the
// next pressure or msync. It holds no I/O count on the vnodes it pushes: the pages it has handed
// to a page-out are busy, and a vnode's reclaim waits for them before it goes on.
#pragma once

#include "kpi/types.h"

#include <cstddef>
#include <cstdint>

namespace sk {

// ---------------------------------------------------------------------------------------------
// Page memory.

// The bound of page memory (default 64 MiB; at least 1 MiB, rounded up to whole MiB). The memory
// is allocated and touched here (the default one at the first use). When it is full, clean pages are
// evicted (least recently used first); when none can be, pages are taken from the host past the
// bound (counted in overcommitted) and the background pager is woken to push dirty pages. Those
// pages go back to the host as soon as they are clean. Lowering the bound evicts what it can of
// the old memory at once; pages still busy or dirty move over when they are released.
void ubc_set_limit(size_t bytes);
size_t ubc_limit();

struct ubc_stats {
  uint64_t resident;      // pages in vnodes' caches now
  uint64_t dirty;         // of them, dirty
  uint64_t busy;          // of them, busy (in page lists or in cluster transfers)
  uint64_t frames;        // pages the bound holds
  uint64_t free_frames;   // of them, not in use
  uint64_t overcommitted; // pages in use past the bound now
  uint64_t upls;          // page lists alive (made by ubc_create_upl or the kernel)
  uint64_t sleepers;      // threads sleeping for a busy page now
  uint64_t evicted;       // clean pages evicted for memory or by pressure
  uint64_t hits;          // pages cluster reads found valid
  uint64_t misses;        // pages cluster reads had to read
  uint64_t cluster_ios;   // buffers handed to VNOP_STRATEGY by the cluster layer
  uint64_t cluster_bytes; // their bytes
  uint64_t bounced;       // transfers or mappings that went through a contiguous bounce copy
  uint64_t pageins;       // VNOP_PAGEIN calls made by the pager
  uint64_t pageouts;      // VNOP_PAGEOUT calls made by msync, pressure and reclaim
  uint64_t pageout_errors;// of them, failed or refused
  uint64_t dropped_dirty; // dirty pages thrown away at reclaim because no page-out took them
};
ubc_stats ubc_get_stats();
// Zeroes the event counters (evicted ... dropped_dirty); the gauges stay.
void ubc_reset_counters();

// The state of the page of vp that holds byte offset off.
struct ubc_page_state {
  bool resident;
  bool valid;
  bool dirty;
  bool busy;
};
ubc_page_state ubc_page(vnode_t vp, off_t off);
// Pages of vp's cache now, and of them dirty.
uint64_t ubc_resident_pages(vnode_t vp);
uint64_t ubc_dirty_pages(vnode_t vp);

// ---------------------------------------------------------------------------------------------
// Mappings.

struct pager_mapping;
// Maps vp's pages as a memory mapping of the file would: takes a use count on vp (the caller
// holds an I/O count) and returns the mapping in *out. EINVAL when vp has no page cache, or the
// vnode_ref error.
int pager_map(vnode_t vp, pager_mapping **out);
// Ends the mapping: drops its use count (which may run the vnode's inactive and reclaim on this
// thread). Dirty pages stay cached and dirty.
void pager_unmap(pager_mapping *m);
// Touches len bytes at file offset off through the mapping, as loads (write false: copies them
// into buf) or stores (write true: copies buf into the pages, which become dirty). A page that
// is not valid is first filled with one VNOP_PAGEIN over it (flags 0: the file system commits
// or aborts the list); the calling thread holds no kernel lock meanwhile. Returns 0, EFAULT
// when the range reaches past the cache size (nothing past it is touched), or the page-in's
// error (EIO when it returned 0 but left the page not valid). Bytes before a failing page stay
// touched.
int pager_touch(pager_mapping *m, off_t off, size_t len, void *buf, bool write);

// ---------------------------------------------------------------------------------------------
// Pressure.

constexpr unsigned pressure_push_dirty = 0x1;  // offer every dirty page to VNOP_PAGEOUT
constexpr unsigned pressure_evict_clean = 0x2; // then evict every clean page not in use

struct pressure_result {
  uint64_t pushed;   // pages whose page-out succeeded
  uint64_t refused;  // pages whose page-out failed or was refused (they stay dirty)
  uint64_t skipped;  // dirty pages left alone because they were busy
  uint64_t evicted;  // clean pages evicted
};
// Applies pressure now, on the calling thread: pushes in runs of up to 1 MiB of consecutive
// dirty pages, one VNOP_PAGEOUT (flags 0) per run, never waiting for a busy page; pages past the
// bound that are clean afterwards go back to the host. The caller must hold no lock a page-out
// might try.
pressure_result pager_pressure(unsigned what);

// Waits until no asynchronous transfer (read-ahead, write-behind) is in flight.
void ubc_wait_io();

// The background pager (woken when page memory runs short while pages are dirty): on by
// default. Returns the previous setting. pager_drain waits until it is idle.
bool pager_set_background(bool on);
void pager_drain();

// No page list to be had: the n-th next ubc_create_upl (1 = the very next) fails with
// KERN_RESOURCE_SHORTAGE, once, holding nothing; 0 turns the injection off. For the callers'
// resource-failure paths.
void ubc_create_fail_nth(uint64_t n);

// Bound back to its default, background pager on, counters zeroed, injections off.
void ubc_reset_controls();

} // namespace sk

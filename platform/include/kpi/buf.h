// The buffer cache: fixed-size blocks of a vnode kept in kernel memory, keyed by (vnode, logical
// block). A file system reads its metadata through it (buf_meta_bread), changes it in place and
// writes it back now (buf_bwrite), later (buf_bdwrite) or in the background (buf_bawrite).
//
// Rules every caller relies on:
// - A buffer handed out by buf_getblk, buf_bread or buf_meta_bread is busy: owned by the calling
//   thread alone until it gives it back with buf_brelse, buf_bwrite, buf_bdwrite or buf_bawrite.
//   Another thread asking for the same block sleeps until then. Asking for a block the calling
//   thread already holds busy is a deadlock; the stand-in panics instead.
// - A read that fails still hands back its buffer (with buf_error set); the caller releases it
//   and the next read of the block goes to the disk again.
// - A read or write of a file vnode's buffer goes through that vnode's VNOP_STRATEGY; of a block
//   device vnode's buffer straight to the device (block numbers in device blocks). A strategy
//   routine finishes every buffer it is given with buf_biodone, also on failure. It may map
//   blocks, use the cache for other vnodes and install a completion filter: no lock of the cache
//   is held while a file system routine runs.
// - Delayed writes stay in the cache until buf_flushdirtyblks, a sync, the vnode's reclaim, or
//   memory pressure (then a kernel thread writes them) pushes them. A write that fails keeps the
//   buffer's data cached and marked for delayed write, so nothing is lost; the error goes to the
//   writer.
// - I/O completes on the thread that issues it (the stand-in's devices are synchronous); an
//   asynchronous write's buffer is released by the cache when it completes.
#pragma once

#include "kpi/types.h"

typedef void (*buf_iodone_t)(buf_t bp, void *arg);

// The part of the kernel's buffer record that a file system may reach directly: the lock flags,
// the completion routine and its context, and the flag word (a completion filter installer reads
// the busy bit and swaps the routine while it owns the buffer). Everything else is private to
// the cache and reached through the accessors below.
struct buf {
  uint32_t b_lflags;            // BL_* bits
  int32_t b_flags;              // B_* bits (change them with buf_setflags/buf_clearflags)
  buf_iodone_t b_iodone;        // completion routine (a filter when B_FILTER is set)
  void *b_transaction;          // its context
};

// b_lflags
#define BL_BUSY 0x00000001 // owned by a thread

// b_flags, buf_flags, buf_setflags (the platform's values)
#define B_WRITE 0x00000000
#define B_READ 0x00000001    // the I/O reads (else writes)
#define B_ASYNC 0x00000002   // nobody waits for the I/O; the cache releases the buffer at its end
#define B_NOCACHE 0x00000004 // drop the buffer from the cache when it is released
#define B_DELWRI 0x00000008  // delayed write: changed in memory, not yet on disk
#define B_LOCKED 0x00000010  // kept in memory (never reclaimed under pressure)
#define B_CLUSTER 0x00000040 // a buffer of the cluster I/O layer (memory of a page list)
#define B_PAGEIO 0x00000080  // a page-in or page-out
#define B_META 0x00000100    // metadata
#define B_FUA 0x00000400     // write through the device's cache
#define B_FILTER 0x00400000  // b_iodone is a filter: buf_biodone calls it, then completes

// buf_getblk operation
#define BLK_READ 0x01               // the caller means to read the block
#define BLK_WRITE 0x02              // the caller means to write it
#define BLK_META 0x10               // a metadata buffer (B_META)
#define BLK_ONLYVALID 0x80000000    // only a buffer already valid in the cache; NULL otherwise

// buf_invalblkno flags
#define BUF_WAIT 0x01 // wait for a busy buffer instead of failing with EBUSY

// buf_invalidateblks flags
#define BUF_WRITE_DATA 0x0001 // write delayed buffers before dropping them
#define BUF_SKIP_META 0x0002  // leave metadata buffers alone

// ---------------------------------------------------------------------------------------------
// Getting buffers.

// Returns the busy buffer of (vp, blkno), of size bytes (1 to 1 MiB), from the cache or new.
// Sleeps while another thread holds it busy (slptimeo > 0: at most that many ticks of 10 ms,
// then NULL). A new buffer holds zeroes and is not valid: the caller fills it or reads it. A
// cached buffer of another size is first written if delayed (NULL when that write fails; the
// data stays cached), then dropped and made anew, except with BLK_ONLYVALID, which hands back
// the cached buffer as it is (the caller checks buf_size).
// With BLK_ONLYVALID, a block not valid in the cache gives NULL without any I/O. NULL also when
// no buffer can be had (memory exhausted, or injected by the test controls): a resource failure
// the caller must handle. Never writes another buffer on the caller's thread (pressure writes
// run on the cache's own thread), so the caller may hold any of its locks.
buf_t buf_getblk(vnode_t vp, daddr64_t blkno, int size, int slpflag, int slptimeo, int operation);
// buf_getblk(..., BLK_META) and, unless the buffer is valid, a read through the vnode's strategy
// (device vnodes: the device) waiting for its end. Returns 0 or the read's error; *bpp is the
// busy buffer in both cases (the caller releases it; a failed buffer is dropped at release).
// When no buffer can be had at all, *bpp is NULL and the result is ENOMEM. May sleep; calls the
// file system's strategy routine on this thread with no cache lock held.
errno_t buf_meta_bread(vnode_t vp, daddr64_t blkno, int size, kauth_cred_t cred, buf_t *bpp);
// The same for a data buffer (BLK_READ).
errno_t buf_bread(vnode_t vp, daddr64_t blkno, int size, kauth_cred_t cred, buf_t *bpp);

// Buffers outside the cache, for I/O layers that bring their own memory (cluster I/O): busy,
// owned by the caller, with no memory, count or blocks until set. buf_free gives one back (it
// must not be in flight). buf_alloc returns NULL only when memory is exhausted.
buf_t buf_alloc(vnode_t vp);
void buf_free(buf_t bp);
// Installs a completion callback on a buffer of buf_alloc: buf_biodone then calls it instead of
// completing the buffer, and the callback owns the buffer from then on. 0, or EINVAL on a
// cached buffer.
errno_t buf_setcallback(buf_t bp, buf_iodone_t callback, void *transaction);

// ---------------------------------------------------------------------------------------------
// Giving buffers back. Each takes a busy buffer the caller owns and ends that ownership.

// Writes the buffer through its vnode's strategy. Without B_ASYNC it waits for the write, then
// releases the buffer and returns the write's error (a failed write leaves the data cached and
// marked for delayed write). With B_ASYNC it returns 0 once the write is issued.
errno_t buf_bwrite(buf_t bp);
// Marks the buffer for delayed write and releases it. Returns 0. Never sleeps.
errno_t buf_bdwrite(buf_t bp);
// buf_bwrite with B_ASYNC. Returns 0, or the error of a write that could not be issued.
errno_t buf_bawrite(buf_t bp);
// Releases the buffer: it stays cached (LRU) unless it is not valid, failed, or has B_NOCACHE
// without a delayed write pending; then it is dropped. Wakes a thread waiting for it. A kept
// buffer loses B_READ, B_ASYNC, B_NOCACHE, B_FUA, B_FILTER, its completion routine and its
// error. Never sleeps. A NULL buffer (a caller that got none) panics.
void buf_brelse(buf_t bp);

// ---------------------------------------------------------------------------------------------
// I/O, for strategy routines.

// Device I/O of a file vnode's buffer on the block device devvp (ap: the strategy routine's
// struct vnop_strategy_args). When the buffer's physical block is not yet mapped (buf_blkno
// equals buf_lblkno), it is mapped through the buffer vnode's VNOP_BLKTOOFF and VNOP_BLOCKMAP
// (flags VNODE_READ or VNODE_WRITE, no context) before any I/O: a mapping in one run is kept in
// buf_blkno for later I/O, one in several runs is done run by run, holes read as zeroes, and a
// write with a hole (or a failed or empty mapping) fails whole, with nothing written. Always
// finishes the buffer with buf_biodone; returns 0 or the error that the buffer got. Called on
// the strategy's thread; takes no lock of the caller's.
errno_t buf_strategy(vnode_t devvp, void *ap);
// Ends the I/O of a buffer: a B_FILTER routine is cleared and called first (it sees the data and
// may set the error), then the buffer is done: a waiter wakes, an asynchronous buffer is
// released, a buf_setcallback routine is called instead. Calling it twice for one I/O panics.
void buf_biodone(buf_t bp);
// Waits until the buffer's I/O is done; returns its error.
errno_t buf_biowait(buf_t bp);

// ---------------------------------------------------------------------------------------------
// Accessors. They read or change fields of a buffer the caller owns (busy) and never sleep.

vnode_t buf_vnode(buf_t bp);
int32_t buf_flags(buf_t bp);
// Sets or clears flags among B_READ, B_ASYNC, B_NOCACHE, B_LOCKED, B_FUA and B_FILTER; of a
// buffer of buf_alloc also B_CLUSTER, B_PAGEIO and B_META. Others panic: they are the cache's.
void buf_setflags(buf_t bp, int32_t flags);
void buf_clearflags(buf_t bp, int32_t flags);
uint32_t buf_count(buf_t bp);  // bytes of the transfer
uint32_t buf_size(buf_t bp);   // bytes of memory
uint32_t buf_resid(buf_t bp);  // bytes of the transfer not done
void buf_setresid(buf_t bp, uint32_t resid);
daddr64_t buf_lblkno(buf_t bp);
daddr64_t buf_blkno(buf_t bp);
errno_t buf_setblkno(buf_t bp, daddr64_t blkno);
uintptr_t buf_dataptr(buf_t bp);
errno_t buf_error(buf_t bp);
void buf_seterror(buf_t bp, errno_t error);
// Zero-fills the buffer's count bytes.
void buf_clear(buf_t bp);
// Non-zero when the last buf_getblk found the buffer valid in the cache.
int buf_fromcache(buf_t bp);
// The device the buffer's I/O goes to: the device of a device vnode's buffer, else the device
// of the last buf_strategy, else NODEV.
dev_t buf_device(buf_t bp);
// The buffer's memory. Buffer memory is always mapped: buf_map gives its address (0), buf_unmap
// returns 0.
errno_t buf_map(buf_t bp, caddr_t *io_addr);
errno_t buf_unmap(buf_t bp);
// For buffers of buf_alloc only (panic otherwise): their memory, count, size and blocks.
void buf_setdataptr(buf_t bp, uintptr_t data);
void buf_setcount(buf_t bp, uint32_t count);
void buf_setsize(buf_t bp, uint32_t size);
void buf_setlblkno(buf_t bp, daddr64_t lblkno);

// ---------------------------------------------------------------------------------------------
// Per-vnode operations. They may sleep and call the vnode's strategy with no cache lock held.

// Drops the cached buffer of (vp, lblkno), delayed write or not. A busy buffer: with BUF_WAIT
// waits until it is released (however long), else EBUSY. 0 when the block is not (or no longer)
// cached. The caller must not hold that buffer busy itself (panic).
errno_t buf_invalblkno(vnode_t vp, daddr64_t lblkno, int flags);
// Drops every cached buffer of vp, waiting for busy ones (slptimeo > 0: at most that many ticks
// each, then EWOULDBLOCK, with the remaining buffers left alone). With BUF_WRITE_DATA delayed
// buffers are written first; one whose write fails is kept (with its data) and the first such
// error is returned once the rest are done. With BUF_SKIP_META metadata buffers stay.
int buf_invalidateblks(vnode_t vp, int flags, int slpflag, int slptimeo);
// Writes every delayed buffer of vp through its strategy. wait non-zero: waits for busy buffers
// and for the writes to reach stable storage (busy buffers of the calling thread are skipped);
// zero: skips busy buffers. flags must be 0 (others panic); msg names the waiter (diagnostics).
// Failed writes stay delayed (see above).
void buf_flushdirtyblks(vnode_t vp, int wait, int flags, const char *msg);

// Cluster I/O: reads and writes of file data through the unified buffer cache (kpi/ubc.h). The
// cluster layer finds the file's extents with the file system's VNOP_BLOCKMAP and moves the data
// with cluster buffers handed to the file system's VNOP_STRATEGY, straight between the device and
// the cached pages.
//
// Rules every caller relies on:
// - The caller is the file system, inside one of its vnode operations: it holds an I/O count on
//   vp and whatever locks of its own it needs. The cluster layer calls VNOP_BLOCKMAP of vp on the
//   calling thread, and VNOP_STRATEGY there too, except for read-ahead and write-behind, whose
//   buffers (already mapped) go to the strategy from the cache's I/O threads, as a device
//   completes I/O on its own; no kernel lock is held across either call. It never calls
//   VNOP_PAGEIN or VNOP_PAGEOUT, so it never waits for the file system's own locks.
// - Read-ahead and write-behind pages stay busy until their I/O is done: a reader of them waits,
//   a reclaim of the vnode waits, cluster_push_ext and ubc_msync wait; their errors leave
//   read-ahead pages absent and write-behind pages dirty (the next push reports the error).
// - Extents: the block map gives, for a byte offset, a device block (in the device's block
//   size) and the bytes that follow contiguously; block -1 is a hole and reads as zeroes (a write
//   into a hole fails with EIO). Bytes at or past the file size given to a call read as zeroes.
// - Buffers: each transfer is one or more buffers of devbuf's records (buf_alloc) with B_CLUSTER
//   set, B_READ for reads and B_PAGEIO for page-in and page-out; the logical block is the 4096-
//   byte page of the file where the buffer's data starts, the physical block is mapped already,
//   and the memory is the cached pages themselves. A transfer of up to 1 MiB whose extent is
//   contiguous on disk goes to the strategy as one buffer (one device call) unless its pages
//   are scattered in memory.
// - Completion callback: a call given a callback (and its argument) calls it once per transfer,
//   after all of that transfer's buffers are done, with a buffer that describes the whole
//   transfer: B_CLUSTER (and B_READ for a read), logical block = first page, count = bytes moved
//   (page-rounded), memory = the transfer's bytes, contiguous (buf_map), buf_error = the device
//   error if any. The callback may change the data (it sees the bytes written, and what it
//   leaves is what the cache keeps); it must not release the buffer. A device error stays the
//   transfer's error; otherwise the callback's non-zero result becomes it.
// - Errors leave nothing half-valid: pages a failed read was filling are thrown away, valid and
//   dirty pages are never lost.
// - Offsets are byte offsets of the file; sizes are off_t, transfers up to ubc_upl_maxbufsize.
#pragma once

#include "kpi/types.h"
#include "kpi/buf.h"
#include "kpi/ubc.h"

// The completion callback of a cluster transfer (see above).
typedef int (*cluster_callback_t)(buf_t bp, void *arg);

// Reads uio_resid bytes at uio_offset of vp into the uio, through the cache: valid pages are
// copied, missing ones read from disk (in transfers of up to 1 MiB; when reads are sequential
// the pages after the request are read ahead asynchronously, up to 8 MiB ahead, unless
// IO_RAOFF, IO_NOCACHE, a callback, or the vnode is marked no-read-ahead) and kept cached (with IO_NOCACHE, or a vnode marked no-cache, the pages read
// are dropped once copied). The read stops at filesize: bytes at or past it are not transferred
// (the uio keeps them in its residual count). Sleeps while a page it needs is busy. Returns 0,
// EINVAL (vp has no page cache, a negative offset), the uiomove error (EFAULT; the bytes before
// it stay transferred), or the I/O or callback error (the uio then reflects what was
// transferred before the failing transfer).
int cluster_read_ext(vnode_t vp, struct uio *uio, off_t filesize, int xflags,
                     cluster_callback_t callback, void *callback_arg);
// cluster_read_ext without a callback.
int cluster_read(vnode_t vp, struct uio *uio, off_t filesize, int xflags);

// Writes uio_resid bytes at uio_offset from the uio into vp's cache, not past newEOF, and
// raises the cache size to newEOF when that is larger. oldEOF is the file size before the write:
// a page the write covers only in part and that is not valid is read first where it lies below
// oldEOF and zeroed beyond it. Zero fill: with IO_HEADZEROFILL the bytes [headOff, uio_offset)
// and with IO_TAILZEROFILL the bytes [end of the write, tailOff) are zeroed as well; that zero
// fill leaves alone pages that are valid (IO_NOZEROVALID), dirty (IO_NOZERODIRTY) or not
// resident (IO_NOZEROFILL). With a NULL uio the call only zero-fills, as if an empty write were
// made at newEOF (the usual way to zero [headOff, newEOF) when a file grows). The written pages become dirty and reach the disk through the
// strategy: at once with IO_SYNC (waiting for stable storage) or IO_NOCACHE (then dropped),
// with IO_CLOSE every pending page of the vnode after this write, otherwise by cluster_push_ext,
// ubc_msync, page-out or write-behind (each 1 MiB cluster the writes have moved past is pushed
// asynchronously, unless IO_DEFWRITE). IO_UNIT and IO_APPEND are the file system's business and change nothing
// here. Sleeps while a page it needs is busy. Returns 0, EINVAL (no page cache, a negative
// offset), the uiomove error (EFAULT: the bytes before it are written), or the error of a read
// before write or of the IO_SYNC/IO_NOCACHE push (the written pages then stay dirty).
int cluster_write_ext(vnode_t vp, struct uio *uio, off_t oldEOF, off_t newEOF, off_t headOff,
                      off_t tailOff, int xflags, cluster_callback_t callback,
                      void *callback_arg);

// Fills the pages of page list upl from upl_offset (size bytes, from file offset f_offset) with
// the file's data; bytes at or past filesize are zeroes. Pages that were valid when the list was
// made are left as they are. Unless flags has UPL_NOCOMMIT the range is then committed (the
// pages read become valid and clean; whole pages past the end of the file are aborted with
// UPL_ABORT_ERROR) or, on failure, aborted with UPL_ABORT_ERROR (pages not valid are thrown
// away, valid ones kept). UPL_IOSYNC changes nothing (reads are always waited for); other bits
// are ignored. Returns 0, EINVAL (NULL list, f_offset negative or at or past filesize,
// misaligned offsets, a range outside the list) or the I/O or callback error.
int cluster_pagein_ext(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset, int size,
                       off_t filesize, int flags, cluster_callback_t callback,
                       void *callback_arg);
// Writes the pages of page list upl from upl_offset (size bytes) to file offset f_offset, not
// past filesize (the last partial page is written up to filesize rounded up to 512 bytes).
// Unless flags has UPL_NOCOMMIT the range is then committed clean, or on failure aborted with
// UPL_ABORT_FREE_ON_EMPTY only (the pages stay cached and dirty). UPL_IOSYNC makes the write
// reach stable storage before the call returns. Returns 0, EINVAL (as for page-in) or the I/O
// or callback error.
int cluster_pageout_ext(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset,
                        int size, off_t filesize, int flags, cluster_callback_t callback,
                        void *callback_arg);

// Waits for vp's write-behind in flight, then writes every page of vp that cluster_write_ext
// left dirty (and that is not busy elsewhere) through the strategy, in transfers of up to
// 1 MiB. IO_SYNC: the data is on stable storage
// when the call returns. Returns 0, EINVAL (no page cache) or the first I/O or callback error
// (the pages that failed stay dirty; the others are still written).
int cluster_push_ext(vnode_t vp, int flags, cluster_callback_t callback, void *callback_arg);

// Copies between the uio and the pages of vp that are resident and valid, from uio_offset, up
// to *io_resid bytes, in the uio's direction (UIO_READ: pages to uio; UIO_WRITE: uio to pages,
// which become dirty when mark_dirty is set). Stops at the first page that is not resident, not
// valid or busy: *io_resid receives the bytes not copied (0 when all were). Never reads from
// disk; never sleeps except in uiomove. Returns 0, EINVAL (no page cache) or the uiomove error.
int cluster_copy_ubc_data(vnode_t vp, struct uio *uio, int *io_resid, int mark_dirty);

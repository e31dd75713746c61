// The unified buffer cache: one page cache per file vnode, in 4096-byte pages, whose size follows
// the file size the file system sets; page lists (UPLs) that hand a file system a run of a
// vnode's pages to fill, change, write or throw away; and msync, which pushes dirty pages to disk
// through the file system's page-out operation and drops cached pages.
//
// Rules every caller relies on:
// - A vnode of type VREG, VDIR or VLNK has a page cache; its size starts as the vnode's creation
//   size (vnfs_filesize) and changes only through ubc_setsize. Other vnodes have none: the calls
//   below fail on them as documented.
// - Each page of a vnode's cache is absent, or resident and then valid (it holds the file's data)
//   or not yet valid (just made for a page list, its contents undefined until filled), and clean
//   or dirty. A dirty page reaches the disk only through the file system's VNOP_PAGEOUT (called
//   by ubc_msync and by the pager under memory pressure) or, for data written by cluster_write,
//   through cluster_push (kpi/cluster.h). A page-out that fails or is refused (the inode is
//   busy, the data cannot be written) leaves the page dirty and it is offered again later.
// - A page held in a page list is busy: every other page list, cluster I/O call, msync or size
//   change that needs it sleeps until the list commits or aborts it. Waiting for a page that the
//   calling thread itself holds busy is a deadlock; the stand-in panics instead.
// - Page memory comes from a pre-populated arena with a bound (sk/pager.h); clean pages are
//   evicted least recently used first when it is full. None of these calls ever waits for a file
//   system lock; none holds a kernel lock while it calls into the file system.
// - Pages are freed when the vnode is reclaimed: dirty ones are first offered to VNOP_PAGEOUT.
#pragma once

#include "kpi/types.h"
#include "kpi/vnode_if.h"

#ifndef KERN_INVALID_ARGUMENT
#define KERN_INVALID_ARGUMENT 4
#endif
#ifndef KERN_RESOURCE_SHORTAGE
#define KERN_RESOURCE_SHORTAGE 6
#endif

// The per-page information of a page list: what each page was when the list was made. Reached
// only through upl_valid_page, upl_dirty_page and upl_page_present.
struct upl_page_info {
  uint32_t upl_flags; // private to the cache
};
typedef struct upl_page_info upl_page_info_t;

// ---------------------------------------------------------------------------------------------
// Sizes.

// The cache size of vp (the file size it follows); 0 for a vnode without a page cache. Takes no
// lock and never sleeps: callable under a spin lock.
off_t ubc_getsize(vnode_t vp);
// Sets the cache size of vp. Growing only records the size (once the vnode's cache exists, that
// takes no lock either). Shrinking drops every page wholly at or beyond the new size (dirty ones
// too: their data is past the end of the file) and zeroes the bytes from the new size to the
// end of its last, partial page when that page is resident, all without I/O; it sleeps while a
// page it must drop or zero is busy. Returns non-zero on success, 0 for a vnode without a page
// cache or a negative size (nothing changed).
int ubc_setsize(vnode_t vp, off_t size);

// The largest page list (and cluster I/O transfer) the kernel makes: 1 MiB.
upl_size_t ubc_upl_maxbufsize(void);

// ---------------------------------------------------------------------------------------------
// msync.

#define UBC_PUSHDIRTY 0x01  // write the dirty pages of the range through VNOP_PAGEOUT
#define UBC_PUSHALL 0x02    // the same (the cache keeps no other kind of page to push)
#define UBC_INVALIDATE 0x04 // then drop the range's pages; without a push, dirty ones are dropped
#define UBC_SYNC 0x08       // the page-outs are synchronous (UPL_IOSYNC): the data is on stable
                            // storage when the call returns

// Works on the pages of vp that overlap [beg_off, end_off): pushes the dirty ones in runs of up
// to ubc_upl_maxbufsize bytes, one VNOP_PAGEOUT per run (the caller holds an I/O count on vp and
// none of the locks the file system's page-out tries; the page-out commits or aborts the list),
// then, with UBC_INVALIDATE, drops the range's pages; a page whose push failed stays cached and
// dirty. Sleeps while a page of the range is busy. Returns 0, EINVAL (no page cache, beg_off
// negative or above end_off) or the first page-out error (the other runs are still pushed). When
// resid_off is not NULL it receives end_off on success, else the offset of the first failed run.
errno_t ubc_msync(vnode_t vp, off_t beg_off, off_t end_off, off_t *resid_off, int flags);

// ---------------------------------------------------------------------------------------------
// Page lists.

// Creation flags. UPL_SET_LITE is accepted (and expected) but changes nothing here.
#define UPL_RET_ONLY_DIRTY 0x00000020  // only pages resident and dirty enter the list
#define UPL_NOBLOCK 0x00000010         // pages busy elsewhere are left out instead of waited for
#define UPL_RET_ONLY_ABSENT 0x00000100 // only pages not resident enter the list
#define UPL_SET_LITE 0x00000400
#define UPL_WILL_MODIFY 0x00800000     // the caller means to change the pages
#define UPL_UBC_MSYNC (UPL_RET_ONLY_DIRTY | UPL_SET_LITE)
#define UPL_UBC_PAGEOUT (UPL_RET_ONLY_DIRTY | UPL_SET_LITE)
#define UPL_UBC_PAGEIN (UPL_RET_ONLY_ABSENT | UPL_SET_LITE)

// Commit flags.
#define UPL_COMMIT_FREE_ON_EMPTY 0x1 // free the list once every page of it is committed/aborted
#define UPL_COMMIT_CLEAR_DIRTY 0x2   // the pages are clean now
#define UPL_COMMIT_SET_DIRTY 0x4     // the pages are dirty now (wins over CLEAR_DIRTY)
#define UPL_COMMIT_INACTIVATE 0x8    // the pages are the first to be evicted

// Abort flags.
#define UPL_ABORT_ERROR 0x4          // the pages could not be filled
#define UPL_ABORT_FREE_ON_EMPTY 0x8  // free the list once every page of it is committed/aborted
#define UPL_ABORT_DUMP_PAGES 0x10    // throw the pages away, dirty or not

// Page-in and page-out flags (VNOP_PAGEIN, VNOP_PAGEOUT, cluster_pagein_ext/pageout_ext).
// Bit 0x80 belongs to the file system: the kernel never sets it and passes it through.
#define UPL_IOSYNC 0x1   // synchronous I/O
#define UPL_NOCOMMIT 0x2 // the caller commits or aborts the list itself

// Makes a page list over the bufsize bytes of vp's cache from f_offset (a multiple of 4096;
// bufsize is rounded up to whole pages, 1 to ubc_upl_maxbufsize bytes) and stores it in *uplp
// and its page information array (one entry per page) in *plp (plp may be NULL). Every page of
// the range enters the list busy: a resident page as it is (waiting for it while it is busy
// elsewhere), an absent one made anew, zero-filled and not valid (pages past the cache size
// too: the first page of an empty file can be filled this way); uplflags may restrict the list
// to dirty or absent pages (the others are left out and reported not present). Returns
// KERN_SUCCESS, KERN_INVALID_ARGUMENT (NULL uplp, no page cache, a misaligned or negative
// offset, a size out of range) or KERN_RESOURCE_SHORTAGE (no memory at all); on failure *uplp
// is NULL and nothing is held. May sleep. The list belongs to the caller until it is committed
// or aborted whole (or freed when empty); it may be handed to another thread.
kern_return_t ubc_create_upl(vnode_t vp, off_t f_offset, int bufsize, upl_t *uplp,
                             upl_page_info_t **plp, int uplflags);
// The page information array of upl.
upl_page_info_t *ubc_upl_pageinfo(upl_t upl);
// Whether page index of a list was present in it, valid, dirty, when the list was made.
boolean_t upl_page_present(upl_page_info_t *pl, int index);
boolean_t upl_valid_page(upl_page_info_t *pl, int index);
boolean_t upl_dirty_page(upl_page_info_t *pl, int index);

// Maps the whole list into kernel memory: *addr is the address of its first page, the others
// follow contiguously (page slots left out of the list read as zeroes and their writes are
// lost). Changes made through the mapping are in the pages by the time they are unmapped,
// committed, aborted or written by cluster_pageout_ext. KERN_FAILURE when the list is already
// mapped, KERN_INVALID_ARGUMENT for NULL arguments. Never sleeps.
kern_return_t ubc_upl_map(upl_t upl, vm_offset_t *addr);
// Ends the mapping. KERN_FAILURE when the list is not mapped.
kern_return_t ubc_upl_unmap(upl_t upl);

// Releases the pages of the list that overlap [offset, offset + size) (offsets within the list):
// each becomes valid, its dirty state changes as flags say (unchanged without either dirty
// flag), it stops being busy and sleepers wake. Pages already released are skipped. With
// UPL_COMMIT_FREE_ON_EMPTY the list is freed when this releases its last page (the caller must
// not use it or its page information afterwards). KERN_INVALID_ARGUMENT for a NULL list or a
// range outside it. Never sleeps.
kern_return_t ubc_upl_commit_range(upl_t upl, upl_offset_t offset, upl_size_t size, int flags);
// Releases the pages of the range without validating them: a page that is not valid, and with
// UPL_ABORT_DUMP_PAGES any page, is thrown away; a valid one keeps its contents and its dirty
// state (so an aborted page-out loses nothing). UPL_ABORT_FREE_ON_EMPTY as for commits.
kern_return_t ubc_upl_abort_range(upl_t upl, upl_offset_t offset, upl_size_t size, int flags);
// Commits (with no flags) or aborts every page not yet released, then frees the list.
kern_return_t ubc_upl_commit(upl_t upl);
kern_return_t ubc_upl_abort(upl_t upl, int flags);

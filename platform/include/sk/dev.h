// The stand-in's block devices and the controls of the buffer cache: the device table (a device
// is an image file or a real block device attached under a name such as "/dev/disk7s1"), the
// entry points that device vnodes and the buffer cache use, device fault injection and I/O
// counters, and the buffer cache's test controls and the hooks the VFS calls at reclaim and
// sync. Only the stand-in and tests include this header; the extension never does.
//
// Faults and injected buffer shortages cost one relaxed atomic load when off; random choices are
// seeded and replayable (the same seed and the same sequence of I/O give the same failures).
#pragma once

#include "kpi/types.h"
#include "kpi/buf.h"

#include <cstddef>
#include <cstdint>
#include <string>

#ifndef NODEV
#define NODEV ((dev_t)-1)
#endif

namespace sk {

// ---------------------------------------------------------------------------------------------
// The device table.

// Attach flags.
constexpr uint32_t dev_rdonly = 0x1; // open the image read-only: writes fail with EROFS
constexpr uint32_t dev_nosync = 0x2; // count syncs but skip fdatasync (scratch images in tests)
// The device has a volatile write cache, as disks do: a synchronous write completes once the
// device has it (the host's page cache of the image, which outlives the process), and reaches
// stable storage at the next dev_sync, the flush of the cache.
constexpr uint32_t dev_wcache = 0x4;

// Attaches image (a file or a block device) as the block device name. sector_size is the
// device's physical sector size and its first block size: a power of two from 512 to 65536
// (EINVAL otherwise). The device's size is the image's size, rounded down to whole sectors.
// Returns 0 with *devp, or EEXIST (the name is taken), ENOENT/EACCES/... (the image), EINVAL.
errno_t dev_attach(const char *name, const char *image, uint32_t sector_size, uint32_t flags,
                   dev_t *devp);
// Detaches a device: pending delayed buffers of its device vnodes should be gone (the VFS
// reclaims device vnodes first). EBUSY while it is open, ENXIO for an unknown device.
errno_t dev_detach(dev_t dev);
// The device attached under name, or NODEV.
dev_t dev_lookup(const char *name);
// The name and the image path of a device ("" for an unknown one).
std::string dev_name(dev_t dev);
std::string dev_image(dev_t dev);
// Current block size and size in bytes (0 for an unknown device).
uint32_t dev_blocksize(dev_t dev);
uint64_t dev_size(dev_t dev);

// ---------------------------------------------------------------------------------------------
// Entry points for the device vnodes of the VFS. None holds a lock while it returns to the
// caller, none calls a file system.

// Open and close of a device vnode (counted; detach refuses while open). ENXIO for an unknown
// device, EROFS when fflag has FWRITE on a read-only device.
errno_t dev_open(dev_t dev, int fflag);
errno_t dev_close(dev_t dev, int fflag);
// Opens of the device not closed yet (0 for an unknown device).
int dev_open_count(dev_t dev);
// The disk ioctls of kpi/disk.h; ENOTTY for others, ENXIO for an unknown device.
errno_t dev_ioctl(dev_t dev, unsigned long cmd, caddr_t data, int fflag);
// The device I/O of a buffer: buf_count bytes at block buf_blkno (device blocks of the current
// block size) from or into the buffer's memory, then buf_biodone. Returns the buffer's error.
// An I/O that does not lie wholly inside the device fails with EIO and moves nothing.
errno_t dev_strategy(dev_t dev, buf_t bp);

// One piece of a vectored device transfer.
struct dev_iovec {
  void *base;
  size_t len;
};
constexpr int dev_io_write = 0x1; // write (else read)
constexpr int dev_io_sync = 0x2;  // a write that reaches stable storage before returning
                                  // (that the device has, when it has a write cache)
// Moves the pieces from or to byte offset off of the device, in one positioned vectored call of
// the host, straight from or into the pieces' memory. 0, or EIO (outside the device, a host
// failure, an injected fault), EROFS (write on a read-only device), ENXIO (unknown device).
errno_t dev_io(dev_t dev, int flags, uint64_t off, const dev_iovec *iov, int iovcnt);
// A buffer of buf_alloc whose memory is the pieces iov[0..n) in order (their lengths add up to
// its count): the cluster layer's transfers over pages that are not adjacent in memory. The
// device strategy moves the pieces in one vectored call. iov must stay valid until the buffer is
// freed. buf_map and buf_dataptr give a contiguous copy of the pieces, made at the first call
// and copied back into them when the I/O completes (or, made later, when the buffer is freed);
// buf_clear clears the pieces. n = 0 takes the pieces away.
void buf_setvec(buf_t bp, const dev_iovec *iov, uint32_t n);
// The pieces of bp and their number; 0 when it has none or its contiguous copy is in use.
uint32_t buf_vec(buf_t bp, const dev_iovec **iov);
// Pushes the device's written data to stable storage (when there are unsynced writes).
errno_t dev_sync(dev_t dev);
// What a synchronous write does after its transfer, for writes made without it (a scan that
// waits for its writes and syncs once at the end): dev_sync, except on a device with a write
// cache, where their completion is enough.
errno_t dev_sync_waited(dev_t dev);
// dev_sync of every attached device with unsynced writes; the first error.
errno_t dev_sync_all();

// ---------------------------------------------------------------------------------------------
// Fault injection and counters, per device. One rule per device: each call replaces the last.

constexpr unsigned dev_op_read = 0x1;
constexpr unsigned dev_op_write = 0x2;
constexpr unsigned dev_op_sync = 0x4;

// Lets `after` I/Os of the kinds in ops succeed, then fails the next `count` of them (0: every
// later one, until changed).
void dev_fail_after(dev_t dev, unsigned ops, uint64_t after, uint64_t count, errno_t error = 5);
// Fails each I/O of the kinds in ops with probability 1/n (n = 1: all), from a generator seeded
// with seed.
void dev_fail_one_in(dev_t dev, unsigned ops, uint64_t n, uint64_t seed, errno_t error = 5);
// Fails every I/O of the kinds in ops that touches a byte of [first_byte, first_byte + nbytes)
// (and every sync, when ops has dev_op_sync).
void dev_fail_range(dev_t dev, unsigned ops, uint64_t first_byte, uint64_t nbytes,
                    errno_t error = 5);
void dev_fail_off(dev_t dev);

// Successful device operations and their bytes; failures counts failed ones (host or injected).
struct dev_counters {
  uint64_t reads;
  uint64_t writes;
  uint64_t bytes_read;
  uint64_t bytes_written;
  uint64_t syncs;
  uint64_t failures;
  uint64_t calls;  // I/O calls of the host issued (reads and writes, failed ones too)
  uint64_t pieces; // memory pieces those calls moved (more than calls: vectored I/O)
};
dev_counters dev_get_counters(dev_t dev);
void dev_reset_counters(dev_t dev);

// ---------------------------------------------------------------------------------------------
// The buffer cache.

// No buffer available: the n-th next buf_getblk, buf_bread or buf_meta_bread (1 = the very next)
// gets none, once; or each gets none with probability 1/n from a generator seeded with seed.
void buf_fail_nth(uint64_t n);
void buf_fail_one_in(uint64_t n, uint64_t seed);
void buf_fail_off();
// Shortages injected since the last buf_fail_nth or buf_fail_one_in (each resets the count).
uint64_t buf_failures_injected();

// Turns injected shortages off when it goes out of scope.
struct buf_fail_scope {
  buf_fail_scope() = default;
  ~buf_fail_scope() { buf_fail_off(); }
  buf_fail_scope(const buf_fail_scope &) = delete;
  buf_fail_scope &operator=(const buf_fail_scope &) = delete;
};

// Every control of this header back to its default: no buffer shortage, no device faults. The
// bound of buffer memory, the counters and the attached devices stay as they are.
void devbuf_reset_controls();

// The bound of buffer memory (default 32 MiB, at least 1 MiB, rounded up to whole MiB). The
// memory is allocated and touched at the first use after a change. When it is full, clean
// buffers are reclaimed (least recently used first) and delayed ones are written by the cache's
// own thread; until those writes free memory, buffers are allocated past the bound rather than
// making a caller wait. Lowering the bound below what is in use reclaims what it can.
void buf_set_limit(size_t bytes);
size_t buf_limit();

struct buf_stats {
  uint64_t buffers;          // buffers in the cache
  uint64_t bytes;            // their memory
  uint64_t delayed;          // of them, marked for delayed write
  uint64_t hits;             // buf_getblk found the block valid in the cache
  uint64_t misses;           // buf_getblk made a new buffer
  uint64_t reads;            // reads issued to a strategy or device
  uint64_t writes;           // writes issued
  uint64_t reclaimed;        // clean buffers dropped under pressure
  uint64_t pressure_writes;  // delayed buffers written by the cache's thread
  uint64_t overcommitted;    // buffers allocated past the bound
};
buf_stats buf_get_stats();
// Buffers of vp in the cache; whether (vp, lblkno) is cached and valid, and if it is delayed.
uint64_t buf_count_vnode(vnode_t vp);
bool buf_is_cached(vnode_t vp, daddr64_t lblkno, bool *delayed = nullptr);
// Waits until the cache's thread has no pressure writes left to do.
void buf_drain();

// Hooks of the VFS. Call them with no lock held: they run strategy routines on this thread.
// Before VNOP_RECLAIM of any vnode (file or device): writes vp's delayed buffers (a failed write
// is reported in the kernel log and its data dropped, as the vnode goes), waits for busy ones and
// drops all of them.
void buf_vnode_reclaim(vnode_t vp);
// sync(2): writes every delayed buffer of every vnode; with wait, waits for busy ones and for
// stable storage. Returns the first write error (the buffer stays delayed).
errno_t buf_sync_all(int wait);

} // namespace sk

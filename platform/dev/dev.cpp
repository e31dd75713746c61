// Block devices of the stand-in: image files (or real block devices) attached under a device
// name, with a settable block size, the disk ioctls, positioned vectored I/O straight from the
// caller's memory (a buffer's scattered pages in one call), fdatasync for synchronous writes and
// flushes, seeded fault injection and I/O counters. Devices are numbered makedev(1, n); the
// table is looked up on every I/O without blocking on any other device's work.
#include "sk/dev.h"

#include "host/file.h"
#include "host/host.h"
#include "kpi/disk.h"
#include "kpi/errno.h"
#include "kpi/log.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace sk {

// The buffer cache's side of a block size change, and whether a buffer's write must reach
// stable storage before it completes (platform/vfs/buf.cpp).
void buf_dev_blocksize_changing(dev_t dev);
bool buf_wants_sync(buf_t bp);

namespace {

constexpr dev_t dev_major = 1;
constexpr int open_write = 0x2; // FWRITE

// One rule per device; setting a new one replaces the old. The ops mask picks the kinds of
// operation it applies to, and mode decides which fields below are used.
struct fault_rule {
  unsigned ops = 0;
  int mode = 0; // 0 off, 1 after/count, 2 one in n, 3 byte range
  errno_t error = EIO;
  uint64_t after = 0, count = 0;   // mode 1: successes left, failures left (0: unlimited)
  bool unlimited = false;
  uint64_t n = 0, rng = 0;         // mode 2
  uint64_t first = 0, nbytes = 0;  // mode 3
};

// Held through shared pointers by the table and by each call in progress, so the descriptor stays
// open until the last of them lets go, even after a detach.
struct device {
  std::string name, image;
  int fd = -1;
  bool rdonly = false, nosync = false, wcache = false;
  uint32_t sector_size = 512;
  uint64_t size = 0;
  dev_t dev = NODEV;
  // The unit for block numbers in dev_strategy and the ioctls. It starts at the sector size and
  // can change while attached; dev_io works in bytes and ignores it.
  std::atomic<uint32_t> bsize{512};
  std::atomic<int> opens{0};
  // Set by writes and cleared by a sync, so a sync with nothing written since the last one costs
  // no host call.
  std::atomic<bool> unsynced{false};

  // Lets I/O skip the mutex when no rule is set. The rule itself, with its counters and random
  // state, is read and changed under fault_mtx.
  std::atomic<bool> faulting{false};
  host::mutex fault_mtx;
  fault_rule fault;

  std::atomic<uint64_t> reads{0}, writes{0}, bytes_read{0}, bytes_written{0}, syncs{0},
      failures{0}, calls{0}, pieces{0};

  ~device() {
    if (fd >= 0) host::file_close(fd);
  }
};

struct table {
  host::mutex mtx;
  std::vector<std::shared_ptr<device>> slots; // index = minor number
};

table &tab() {
  static table *t = new table; // never destroyed: I/O may still run while the process exits
  return *t;
}

struct table_lock {
  table_lock() { tab().mtx.lock(); }
  ~table_lock() { tab().mtx.unlock(); }
};

// The table lock covers just the lookup. The returned reference keeps the device alive for the
// caller's I/O, which runs unlocked. An unknown number or an empty slot gives null.
std::shared_ptr<device> find(dev_t dev) {
  if (dev == NODEV || (dev >> 24) != dev_major) return nullptr;
  size_t minor = dev & 0xffffff;
  table_lock l;
  if (minor >= tab().slots.size()) return nullptr;
  return tab().slots[minor];
}

bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Advances the state and returns a mixed value, so a given seed yields the same sequence of faults
// for the same sequence of matching operations.
uint64_t splitmix(uint64_t &state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The injected error for one operation of kind op on [off, off + len), or 0.
errno_t injected(device &d, unsigned op, uint64_t off, uint64_t len) {
  if (!d.faulting.load(std::memory_order_relaxed)) return 0;
  d.fault_mtx.lock();
  fault_rule &f = d.fault;
  errno_t e = 0;
  if (f.mode != 0 && (f.ops & op)) {
    switch (f.mode) {
    case 1:
      // With after 2 and count 1, two operations pass, the third fails and brings count to 0, and
      // the rule turns itself off. With unlimited set, all matching operations fail from the third
      // on.
      if (f.after > 0) {
        --f.after;
      } else if (f.unlimited || f.count > 0) {
        if (!f.unlimited && --f.count == 0) f.mode = 0;
        e = f.error;
      }
      break;
    case 2:
      // The state advances only for operations in the mask, so other traffic doesn't disturb the
      // sequence. The divisor can't be zero, since dev_fail_one_in turns n 0 into mode 0.
      if (splitmix(f.rng) % f.n == 0) e = f.error;
      break;
    case 3:
      // Ranges are half open: a rule on 4096 with 512 bytes misses a write at 4608 but hits one of
      // 1024 bytes at 3584. A sync has no range, so it fails whenever the mask includes it.
      if (op == dev_op_sync || (off < f.first + f.nbytes && f.first < off + len)) e = f.error;
      break;
    }
  }
  d.fault_mtx.unlock();
  return e;
}

void set_rule(dev_t dev, const fault_rule &r) {
  auto d = find(dev);
  if (!d) return;
  d->fault_mtx.lock();
  // Counters and random state come in with the copied rule, so setting the same rule again starts
  // it afresh.
  d->fault = r;
  d->faulting.store(r.mode != 0, std::memory_order_relaxed);
  d->fault_mtx.unlock();
}

errno_t do_sync(device &d) {
  // The flag is taken before the sync, not after, so a write that arrives during the sync sets it
  // again and isn't forgotten.
  if (!d.unsynced.exchange(false)) return 0;
  errno_t e = injected(d, dev_op_sync, 0, 0);
  // With nosync the host call is left out, but injected faults and the sync counter work as usual.
  if (e == 0 && !d.nosync) e = host::file_datasync(d.fd);
  if (e != 0) {
    // The data still isn't known to be on stable storage, so the flag goes back and the next sync
    // tries again instead of reporting success.
    d.unsynced.store(true);
    d.failures.fetch_add(1, std::memory_order_relaxed);
    return e;
  }
  d.syncs.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// What a synchronous write needs after its transfer: a sync, unless the device has a write
// cache (its having the data is enough).
errno_t sync_written(device &d) { return d.wcache ? 0 : do_sync(d); }

errno_t do_io(device &d, int flags, uint64_t off, const dev_iovec *iov, int iovcnt) {
  bool wr = flags & dev_io_write;
  uint64_t len = 0;
  for (int i = 0; i < iovcnt; ++i) len += iov[i].len;
  // An empty request succeeds before any other check, so it can't fail on a read-only device, use
  // up a fault or change a counter.
  if (len == 0) return 0;
  errno_t e = 0;
  if (wr && d.rdonly) {
    e = EROFS;
  } else if (off > d.size || len > d.size - off) {
    e = EIO;
  } else {
    e = injected(d, wr ? dev_op_write : dev_op_read, off, len);
  }
  if (e == 0) {
    // The pieces go to the host call without being copied, which relies on both structs being laid
    // out alike. A difference in size stops the build.
    static_assert(sizeof(dev_iovec) == sizeof(host::io_vec));
    auto *hv = reinterpret_cast<const host::io_vec *>(iov);
    d.calls.fetch_add(1, std::memory_order_relaxed);
    d.pieces.fetch_add(static_cast<uint64_t>(iovcnt), std::memory_order_relaxed);
    if (wr) {
      // Set before the transfer, so a write that fails partway still leaves the device needing a
      // sync.
      d.unsynced.store(true);
      e = host::file_pwritev(d.fd, hv, iovcnt, off);
    } else {
      e = host::file_preadv(d.fd, hv, iovcnt, off);
    }
  }
  if (e != 0) {
    d.failures.fetch_add(1, std::memory_order_relaxed);
    return e;
  }
  if (wr) {
    d.writes.fetch_add(1, std::memory_order_relaxed);
    d.bytes_written.fetch_add(len, std::memory_order_relaxed);
    // The write is already counted by now. If the sync then fails, its error is returned and
    // do_sync counts the failure.
    if (flags & dev_io_sync) return sync_written(d);
  } else {
    d.reads.fetch_add(1, std::memory_order_relaxed);
    d.bytes_read.fetch_add(len, std::memory_order_relaxed);
  }
  return 0;
}

} // namespace

// Opens and measures the image before taking the table lock, so slow host calls don't hold up
// lookups. If a later step fails, dropping d closes the descriptor.
errno_t dev_attach(const char *name, const char *image, uint32_t sector_size, uint32_t flags,
                   dev_t *devp) {
  if (!name || !*name || !image || !power_of_two(sector_size) || sector_size < 512 ||
      sector_size > 65536)
    return EINVAL;
  auto d = std::make_shared<device>();
  d->name = name;
  d->image = image;
  d->rdonly = flags & dev_rdonly;
  d->nosync = flags & dev_nosync;
  d->wcache = flags & dev_wcache;
  d->sector_size = sector_size;
  d->bsize.store(sector_size);
  errno_t e = host::file_open(image, !d->rdonly, &d->fd);
  if (e != 0) return e;
  bool blockdev = false;
  uint64_t bytes = 0;
  e = host::file_size(d->fd, &bytes, &blockdev);
  if (e != 0) return e;
  // A partial sector at the end is left out: an image of 1000 bytes with 512-byte sectors has size
  // 512.
  d->size = bytes / sector_size * sector_size;
  table_lock l;
  auto &slots = tab().slots;
  size_t minor = slots.size();
  // Finds the lowest free slot and checks for a duplicate name in one pass. It doesn't stop at the
  // free slot, because the same name may sit further on.
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] && slots[i]->name == d->name) return EEXIST;
    if (!slots[i] && minor == slots.size()) minor = i;
  }
  if (minor == slots.size()) slots.emplace_back();
  // The major number sits above the low 24 bits that hold the slot index, so slot 3 gives
  // 0x1000003. A detached device's number can be given to a later one.
  d->dev = (dev_major << 24) | static_cast<dev_t>(minor);
  slots[minor] = d;
  *devp = d->dev;
  return 0;
}

errno_t dev_detach(dev_t dev) {
  if (dev == NODEV || (dev >> 24) != dev_major) return ENXIO;
  size_t minor = dev & 0xffffff;
  table_lock l;
  auto &slots = tab().slots;
  if (minor >= slots.size() || !slots[minor]) return ENXIO;
  // Only dev_open counts as use here. Calls through dev_io don't raise the count, and the shared
  // reference protects those still running.
  if (slots[minor]->opens.load() > 0) return EBUSY;
  slots[minor].reset(); // the descriptor closes when the last I/O in flight lets go of it
  return 0;
}

dev_t dev_lookup(const char *name) {
  if (!name) return NODEV;
  table_lock l;
  for (auto &d : tab().slots)
    if (d && d->name == name) return d->dev;
  return NODEV;
}

std::string dev_name(dev_t dev) {
  auto d = find(dev);
  return d ? d->name : std::string();
}

std::string dev_image(dev_t dev) {
  auto d = find(dev);
  return d ? d->image : std::string();
}

uint32_t dev_blocksize(dev_t dev) {
  auto d = find(dev);
  return d ? d->bsize.load() : 0;
}

uint64_t dev_size(dev_t dev) {
  auto d = find(dev);
  return d ? d->size : 0;
}

errno_t dev_open(dev_t dev, int fflag) {
  auto d = find(dev);
  if (!d) return ENXIO;
  if ((fflag & open_write) && d->rdonly) return EROFS;
  d->opens.fetch_add(1);
  return 0;
}

errno_t dev_close(dev_t dev, int fflag) {
  (void)fflag;
  auto d = find(dev);
  if (!d) return ENXIO;
  int old = d->opens.load();
  // A failed exchange reloads old, so the loop retries with the current count. A close without a
  // matching open leaves it at 0 rather than going negative.
  while (old > 0 && !d->opens.compare_exchange_weak(old, old - 1)) {
  }
  return 0;
}

int dev_open_count(dev_t dev) {
  auto d = find(dev);
  return d ? d->opens.load() : 0;
}

errno_t dev_ioctl(dev_t dev, unsigned long cmd, caddr_t data, int fflag) {
  (void)fflag;
  auto d = find(dev);
  if (!d) return ENXIO;
  switch (cmd) {
  case DKIOCGETBLOCKSIZE:
    *reinterpret_cast<uint32_t *>(data) = d->bsize.load();
    return 0;
  case DKIOCGETBLOCKCOUNT:
    *reinterpret_cast<uint64_t *>(data) = d->size / d->bsize.load();
    // Counted in the current block size and rounded down, so after a change from 512 to 4096 a
    // 10240-byte device reports 2 blocks instead of 20.
    return 0;
  case DKIOCSETBLOCKSIZE: {
    uint32_t v = *reinterpret_cast<uint32_t *>(data);
    // A block can't be smaller than the device's sector. Both are powers of two, so any accepted
    // size is a whole number of sectors.
    if (!power_of_two(v) || v < d->sector_size || v > 65536) return EINVAL;
    if (v != d->bsize.load()) {
      // Cached device blocks are numbered in the old size: push and drop them first.
      buf_dev_blocksize_changing(dev);
      d->bsize.store(v);
    }
    return 0;
  }
  default:
    return ENOTTY;
  }
}

errno_t dev_io(dev_t dev, int flags, uint64_t off, const dev_iovec *iov, int iovcnt) {
  auto d = find(dev);
  if (!d) return ENXIO;
  return do_io(*d, flags, off, iov, iovcnt);
}

// Turns a buffer's block number into a byte offset and completes the buffer on every path,
// including an unknown device. The error is both returned and stored in the buffer.
errno_t dev_strategy(dev_t dev, buf_t bp) {
  errno_t e = 0;
  auto d = find(dev);
  uint32_t count = buf_count(bp);
  if (!d) {
    e = ENXIO;
  } else if (count > 0) {
    daddr64_t blk = buf_blkno(bp);
    uint64_t bs = d->bsize.load();
    // Bounding blk first keeps the multiplication by bs from overflowing. A block just at the end
    // passes here, and do_io then rejects it by its byte range.
    if (blk < 0 || static_cast<uint64_t>(blk) > d->size / bs) {
      e = EIO;
      d->failures.fetch_add(1, std::memory_order_relaxed);
    } else {
      int32_t fl = buf_flags(bp);
      int io = (fl & B_READ) ? 0 : (dev_io_write | (buf_wants_sync(bp) ? dev_io_sync : 0));
      const dev_iovec *pieces = nullptr;
      uint32_t n = buf_vec(bp, &pieces);
      if (n > 0) {
        // Pages scattered in memory: one vectored call straight from them.
        e = do_io(*d, io, static_cast<uint64_t>(blk) * bs, pieces, static_cast<int>(n));
      } else {
        dev_iovec v{reinterpret_cast<void *>(buf_dataptr(bp)), count};
        e = do_io(*d, io, static_cast<uint64_t>(blk) * bs, &v, 1);
      }
    }
  }
  // Residual and error must be in place before buf_biodone, which ends the I/O and may let others
  // use the buffer. After it, bp isn't touched again.
  buf_setresid(bp, e ? count : 0);
  if (e) buf_seterror(bp, e);
  buf_biodone(bp);
  return e;
}

// Flushes even a device with a write cache, unlike dev_sync_waited, which returns 0 for such a
// device without syncing.
errno_t dev_sync(dev_t dev) {
  auto d = find(dev);
  if (!d) return ENXIO;
  return do_sync(*d);
}

errno_t dev_sync_waited(dev_t dev) {
  auto d = find(dev);
  if (!d) return ENXIO;
  return sync_written(*d);
}

errno_t dev_sync_all() {
  // References are collected under the lock and synced after it is released, so a slow flush
  // doesn't block lookups, and a device detached meanwhile stays valid.
  std::vector<std::shared_ptr<device>> all;
  {
    table_lock l;
    for (auto &d : tab().slots)
      if (d) all.push_back(d);
  }
  errno_t first = 0;
  for (auto &d : all) {
    errno_t e = do_sync(*d);
    // One failing device doesn't keep the others from being synced; the first error is the one
    // reported.
    if (e && !first) first = e;
  }
  return first;
}

void dev_fail_after(dev_t dev, unsigned ops, uint64_t after, uint64_t count, errno_t error) {
  fault_rule r;
  r.ops = ops;
  r.mode = 1;
  r.error = error;
  r.after = after;
  r.count = count;
  // A count of 0 means failing without end, so it is turned into a flag; otherwise it would look
  // like a count already used up.
  r.unlimited = count == 0;
  set_rule(dev, r);
}

void dev_fail_one_in(dev_t dev, unsigned ops, uint64_t n, uint64_t seed, errno_t error) {
  fault_rule r;
  r.ops = ops;
  // An n of 0 switches injection off, as does an empty range in dev_fail_range. An n of 1 makes
  // each matching operation fail.
  r.mode = n ? 2 : 0;
  r.error = error;
  r.n = n;
  r.rng = seed;
  set_rule(dev, r);
}

void dev_fail_range(dev_t dev, unsigned ops, uint64_t first_byte, uint64_t nbytes,
                    errno_t error) {
  fault_rule r;
  r.ops = ops;
  r.mode = nbytes ? 3 : 0;
  r.error = error;
  r.first = first_byte;
  r.nbytes = nbytes;
  set_rule(dev, r);
}

void dev_fail_off(dev_t dev) { set_rule(dev, fault_rule{}); }

void devbuf_reset_controls() {
  buf_fail_off();
  // The numbers are gathered first because dev_fail_off looks the device up again and takes the
  // same table lock.
  std::vector<dev_t> all;
  {
    table_lock l;
    for (auto &d : tab().slots)
      if (d) all.push_back(d->dev);
  }
  for (dev_t d : all) dev_fail_off(d);
}

// An unknown device gives all zeros. The counters are read one by one, so while I/O runs they may
// not belong to the same moment.
dev_counters dev_get_counters(dev_t dev) {
  dev_counters c{};
  auto d = find(dev);
  if (!d) return c;
  c.reads = d->reads.load();
  c.writes = d->writes.load();
  c.bytes_read = d->bytes_read.load();
  c.bytes_written = d->bytes_written.load();
  c.syncs = d->syncs.load();
  c.failures = d->failures.load();
  c.calls = d->calls.load();
  c.pieces = d->pieces.load();
  return c;
}

// Clears the counters alone: the fault rule, the open count and the need for a sync stay as they
// are.
void dev_reset_counters(dev_t dev) {
  auto d = find(dev);
  if (!d) return;
  d->reads = 0;
  d->writes = 0;
  d->bytes_read = 0;
  d->bytes_written = 0;
  d->syncs = 0;
  d->failures = 0;
  d->calls = 0;
  d->pieces = 0;
}

} // namespace sk

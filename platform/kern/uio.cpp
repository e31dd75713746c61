// Transfer descriptors (uio): vectors, offset and residual accounting, and uiomove, which copies
// with memmove for kernel-space uios and through copyin/copyout for user-space ones.
#include "kpi/uio.h"

#include "kern/kern_internal.h"
#include "kpi/errno.h"
#include "kpi/libkern.h"
#include "kpi/log.h"

#include <limits>
#include <new>
#include <vector>

namespace {

// make stamps this into a new uio and uio_free zeroes it before the delete; check panics on
// anything else.
constexpr uint32_t uio_magic = 0x55494f21; // "UIO!"

struct iov {
  user_addr_t base;
  user_size_t len;
};

} // namespace

// Vectors before cur are used up, and the current one is shortened in place as bytes move. resid
// is counted separately from the vector lengths and is never negative, which the unsigned casts
// below rely on.
struct uio {
  uint32_t magic;
  int space;
  int rw;
  off_t offset;
  user_ssize_t resid;
  int maxiov;
  size_t cur; // index of the current vector
  std::vector<iov> iovs;
};

namespace {

bool space_valid(int space) {
  switch (space) {
  case UIO_USERSPACE:
  case UIO_USERISPACE:
  case UIO_SYSSPACE:
  case UIO_USERSPACE32:
  case UIO_USERISPACE32:
  case UIO_USERSPACE64:
  case UIO_USERISPACE64:
  case UIO_SYSSPACE32:
    return true;
  default:
    return false;
  }
}

// Everything but the two system spaces counts as user space, so the value must have passed
// space_valid first.
bool space_is_user(int space) { return space != UIO_SYSSPACE && space != UIO_SYSSPACE32; }

// Every entry point checks its uio: a freed or foreign pointer is a caller bug worth stopping at.
void check(uio_t u, const char *fn) {
  if (u->magic != uio_magic) panic("%s(): %p is not a live uio", fn, static_cast<void *>(u));
}

// Reserves all maxiov slots up front, so that later calls within that limit never allocate. Any
// allocation failure, including one forced by the test controls, comes back as nullptr.
uio *make(int maxiov, off_t offset, int space, int rw) {
  if (sk::alloc_should_fail()) return nullptr;
  uio *u = new (std::nothrow) uio{uio_magic, space, rw, offset, 0, maxiov, 0, {}};
  if (u == nullptr) return nullptr;
  try {
    u->iovs.reserve(static_cast<size_t>(maxiov));
  } catch (const std::bad_alloc &) {
    delete u;
    return nullptr;
  }
  return u;
}

// Moves the current index past vectors that have nothing left.
void skip_empty(uio *u) {
  while (u->cur < u->iovs.size() && u->iovs[u->cur].len == 0) u->cur++;
}

// Accounts count bytes moved out of the current vector (count <= its length).
void advance(uio *u, user_size_t count) {
  iov &v = u->iovs[u->cur];
  v.base += count;
  v.len -= count;
  // Adding as unsigned avoids signed overflow near the largest off_t.
  u->offset = static_cast<off_t>(static_cast<uint64_t>(u->offset) + count);
  // uio_setresid may have put resid below the vector lengths, so it stops at 0: resid 10 with
  // count 30 gives 0, not -20.
  u->resid =
      count >= static_cast<user_size_t>(u->resid) ? 0 : u->resid - static_cast<user_ssize_t>(count);
}

} // namespace

uio_t uio_create(int iovcount, off_t offset, int spacetype, int iodirection) {
  if (iovcount < 0 || iovcount > UIO_MAXIOV || offset < 0 || !space_valid(spacetype) ||
      (iodirection != UIO_READ && iodirection != UIO_WRITE))
    return nullptr;
  return make(iovcount, offset, spacetype, iodirection);
}

int uio_addiov(uio_t u, user_addr_t baseaddr, user_size_t length) {
  if (u == nullptr) return -1;
  check(u, __func__);
  // Used-up vectors still occupy slots until uio_reset clears them.
  if (u->iovs.size() >= static_cast<size_t>(u->maxiov)) return -1;
  constexpr auto max = static_cast<user_size_t>(std::numeric_limits<user_ssize_t>::max());
  // Subtracting from the maximum, rather than adding to resid, keeps the test itself from
  // overflowing.
  if (length > max - static_cast<user_size_t>(u->resid)) return -1;
  u->iovs.push_back({baseaddr, length}); // within the reserved capacity: cannot throw
  u->resid += static_cast<user_ssize_t>(length);
  return 0;
}

void uio_reset(uio_t u, off_t offset, int spacetype, int iodirection) {
  if (u == nullptr) return;
  check(u, __func__);
  // Bad arguments panic here, while uio_create answers them with nullptr.
  if (offset < 0 || !space_valid(spacetype) ||
      (iodirection != UIO_READ && iodirection != UIO_WRITE))
    panic("uio_reset(): invalid offset %lld, space %d or direction %d",
          static_cast<long long>(offset), spacetype, iodirection);
  // clear() keeps the vector's capacity, so maxiov and the no-throw push in uio_addiov still hold.
  u->iovs.clear();
  u->cur = 0;
  u->offset = offset;
  u->resid = 0;
  u->space = spacetype;
  u->rw = iodirection;
}

void uio_free(uio_t u) {
  if (u == nullptr) return;
  check(u, __func__);
  u->magic = 0;
  delete u;
}

uio_t uio_duplicate(uio_t u) {
  if (u == nullptr) return nullptr;
  check(u, __func__);
  uio *d = make(u->maxiov, u->offset, u->space, u->rw);
  if (d == nullptr) return nullptr;
  // Only the unused vectors are copied, and the copy's cur starts at 0. With maxiov 4, three
  // vectors and cur 1, the copy holds two and can take two more.
  d->iovs.assign(u->iovs.begin() + static_cast<std::ptrdiff_t>(u->cur), u->iovs.end());
  d->resid = u->resid;
  return d;
}

off_t uio_offset(uio_t u) {
  if (u == nullptr) return 0;
  check(u, __func__);
  return u->offset;
}

void uio_setoffset(uio_t u, off_t offset) {
  if (u == nullptr) return;
  check(u, __func__);
  u->offset = offset;
}

user_ssize_t uio_resid(uio_t u) {
  if (u == nullptr) return 0;
  check(u, __func__);
  return u->resid;
}

void uio_setresid(uio_t u, user_ssize_t resid) {
  if (u == nullptr) return;
  check(u, __func__);
  // The vectors are left alone, so resid may end up below or above their total; uiomove64 stops at
  // whichever runs out first.
  u->resid = resid < 0 ? 0 : resid;
}

int uio_rw(uio_t u) {
  if (u == nullptr) return -1;
  check(u, __func__);
  return u->rw;
}

int uio_isuserspace(uio_t u) {
  if (u == nullptr) return 0;
  check(u, __func__);
  return space_is_user(u->space) ? 1 : 0;
}

int uio_iovcnt(uio_t u) {
  if (u == nullptr) return 0;
  check(u, __func__);
  return static_cast<int>(u->iovs.size() - u->cur);
}

user_addr_t uio_curriovbase(uio_t u) {
  if (u == nullptr) return 0;
  check(u, __func__);
  return u->cur < u->iovs.size() ? u->iovs[u->cur].base : 0;
}

user_size_t uio_curriovlen(uio_t u) {
  if (u == nullptr) return 0;
  check(u, __func__);
  return u->cur < u->iovs.size() ? u->iovs[u->cur].len : 0;
}

void uio_update(uio_t u, user_size_t count) {
  if (u == nullptr) return;
  check(u, __func__);
  if (count != 0) {
    // One update cannot span two vectors, and any nonzero count after the last vector panics.
    if (u->cur >= u->iovs.size() || count > u->iovs[u->cur].len)
      panic("uio_update(): count %llu is more than the current vector's %llu bytes",
            static_cast<unsigned long long>(count),
            static_cast<unsigned long long>(uio_curriovlen(u)));
    advance(u, count);
  }
  // Runs for a zero count too, so uio_update(u, 0) steps over empty vectors.
  skip_empty(u);
}

// Moves up to n bytes across the vectors. With vectors of 4 and 10 bytes and n 8, it copies 4,
// then 4, leaving 6 in the second and resid down by 8. Running out of resid or vectors still
// returns 0, so callers learn of a short move from uio_resid.
int uiomove64(const addr64_t cp, int n, uio_t u) {
  if (n < 0) return EINVAL;
  if (u == nullptr) return EINVAL;
  check(u, __func__);
  auto *kbuf = reinterpret_cast<char *>(static_cast<uintptr_t>(cp));
  user_size_t want = static_cast<user_size_t>(n);
  if (static_cast<user_size_t>(u->resid) < want) want = static_cast<user_size_t>(u->resid);
  const bool user = space_is_user(u->space);
  while (want > 0) {
    skip_empty(u);
    if (u->cur >= u->iovs.size()) break;
    iov &v = u->iovs[u->cur];
    user_size_t chunk = v.len < want ? v.len : want;
    // Tested inside the loop, so a move of zero bytes accepts a null buffer.
    if (kbuf == nullptr) return EFAULT;
    if (user) {
      // UIO_READ fills the uio's memory from kbuf; UIO_WRITE drains it into kbuf.
      int err = u->rw == UIO_READ ? copyout(kbuf, v.base, chunk) : copyin(v.base, kbuf, chunk);
      // Returning before advance leaves the failed chunk uncounted, while earlier chunks stay
      // counted.
      if (err != 0) return err;
    } else {
      if (v.base == 0) return EFAULT;
      auto *mem = reinterpret_cast<char *>(static_cast<uintptr_t>(v.base));
      if (u->rw == UIO_READ)
        memmove(mem, kbuf, chunk);
      else
        memmove(kbuf, mem, chunk);
    }
    advance(u, chunk);
    kbuf += chunk;
    want -= chunk;
  }
  skip_empty(u);
  return 0;
}

int uiomove(const char *cp, int n, uio_t u) {
  return uiomove64(static_cast<addr64_t>(reinterpret_cast<uintptr_t>(cp)), n, u);
}

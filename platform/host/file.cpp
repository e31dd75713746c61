// Host files over Linux: open, size, positioned vectored reads and writes, fdatasync, and the
// translation of Linux error numbers into the kernel's.
#include "host/file.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace host {

int bsd_errno(int e) {
  // Numbers 1 to 34 are the same on both systems, except that Linux has EAGAIN where BSD has
  // EDEADLK.
  if (e == EAGAIN) return 35;
  if (e >= 1 && e <= 34) return e;
  switch (e) {
  case EDEADLK: return 11;
  case ENAMETOOLONG: return 63;
  case ENOLCK: return 77;
  case ENOSYS: return 78;
  case ENOTEMPTY: return 66;
  case ELOOP: return 62;
  case EOPNOTSUPP: return 45;
  case EOVERFLOW: return 84;
  case ENOBUFS: return 55;
  case ETIMEDOUT: return 60;
  case ESTALE: return 70;
  case EDQUOT: return 69;
  case ENOMEDIUM: return 6; // no medium: the device is not configured (ENXIO)
  default: return 5;        // EIO
  }
}

int file_open(const char *path, bool writable, int *fd) {
  for (;;) {
    int r = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (r >= 0) {
      *fd = r;
      return 0;
    }
    if (errno != EINTR) return bsd_errno(errno);
  }
}

void file_close(int fd) { ::close(fd); }

int file_size(int fd, uint64_t *size, bool *is_blockdev) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return bsd_errno(errno);
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return bsd_errno(errno);
    *size = bytes;
    *is_blockdev = true;
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return 19; // ENODEV: neither an image file nor a disk
  *size = static_cast<uint64_t>(st.st_size);
  *is_blockdev = false;
  return 0;
}

// Moves the vector forward over done bytes; returns the new count of pieces left.
static int advance(struct iovec *v, int n, size_t done, int *first) {
  while (done > 0 && *first < n) {
    struct iovec &cur = v[*first];
    if (done >= cur.iov_len) {
      done -= cur.iov_len;
      cur.iov_len = 0;
      ++*first;
    } else {
      cur.iov_base = static_cast<char *>(cur.iov_base) + done;
      cur.iov_len -= done;
      done = 0;
    }
  }
  while (*first < n && v[*first].iov_len == 0) ++*first;
  return n - *first;
}

template <bool Write>
static int transfer(int fd, const io_vec *iov, int iovcnt, uint64_t off) {
  // The kernel limits one call to IOV_MAX pieces; work in windows of that many.
  constexpr int window = IOV_MAX < 1024 ? IOV_MAX : 1024;
  struct iovec v[window];
  int base = 0;
  while (base < iovcnt) {
    int n = iovcnt - base < window ? iovcnt - base : window;
    for (int i = 0; i < n; ++i) {
      v[i].iov_base = iov[base + i].base;
      v[i].iov_len = iov[base + i].len;
    }
    int first = 0;
    advance(v, n, 0, &first);
    while (first < n) {
      ssize_t r = Write ? ::pwritev(fd, v + first, n - first, static_cast<off_t>(off))
                        : ::preadv(fd, v + first, n - first, static_cast<off_t>(off));
      if (r < 0) {
        if (errno == EINTR) continue;
        return bsd_errno(errno);
      }
      if (r == 0) return 5; // EIO: the file ended (or could not grow) inside the transfer
      off += static_cast<uint64_t>(r);
      advance(v, n, static_cast<size_t>(r), &first);
    }
    base += n;
  }
  return 0;
}

int file_preadv(int fd, const io_vec *iov, int iovcnt, uint64_t off) {
  return transfer<false>(fd, iov, iovcnt, off);
}

int file_pwritev(int fd, const io_vec *iov, int iovcnt, uint64_t off) {
  return transfer<true>(fd, iov, iovcnt, off);
}

int file_datasync(int fd) {
  for (;;) {
    if (::fdatasync(fd) == 0) return 0;
    if (errno != EINTR) return bsd_errno(errno);
  }
}

} // namespace host

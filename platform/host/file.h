// Host files for the stand-in's block devices: an image file or a real block device, opened
// once, read and written with positioned vectored I/O straight from the caller's memory (never
// mapped), and flushed to stable storage on request. Errors come back as the kernel's (BSD)
// error numbers; the Linux values never leave this layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// One piece of a vectored transfer.
struct io_vec {
  void *base;
  size_t len;
};

// Opens path for reading, or for reading and writing. On success *fd is the descriptor.
// Returns 0 or a BSD error number (ENOENT, EACCES, EROFS, EISDIR, ...).
int file_open(const char *path, bool writable, int *fd);
// Closes a descriptor that file_open returned.
void file_close(int fd);
// Size in bytes of an open regular file or block device; *is_blockdev tells which it is.
int file_size(int fd, uint64_t *size, bool *is_blockdev);
// Reads the pieces in order from byte off, all of them: short transfers and interruptions are
// retried. Reaching the end of the file before the pieces are full is EIO. No piece may have a
// null base with a non-zero length. Returns 0 or a BSD error number.
int file_preadv(int fd, const io_vec *iov, int iovcnt, uint64_t off);
// Writes the pieces in order at byte off, all of them, with the same retry rules.
int file_pwritev(int fd, const io_vec *iov, int iovcnt, uint64_t off);
// Pushes the file's written data to stable storage (fdatasync).
int file_datasync(int fd);

// The BSD error number for a Linux one (EIO for values the kernel has no name for).
int bsd_errno(int linux_errno);

} // namespace host

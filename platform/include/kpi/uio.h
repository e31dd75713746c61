// Data transfer descriptors (uio) and the copies between kernel and user memory.
//
// A uio describes a scatter/gather transfer: a list of (address, length) vectors, the file
// offset the transfer starts at, the residual byte count, the address space the vectors live in
// and the direction. A kernel-space uio (UIO_SYSSPACE) holds kernel addresses and is copied with
// memcpy; a user-space uio holds addresses of the current process's user address space and is
// copied through copyin/copyout, which check every byte against that process's mappings.
//
// A uio belongs to one thread at a time; none of these calls takes a lock of the caller's, none
// sleeps except where noted, and none touches the extension's memory tags.
#pragma once

#include "kpi/types.h"

// Address spaces (the kernel's values). The 32- and 64-bit user spaces and the user
// instruction spaces all name the current process's user address space here. The physical
// spaces are not offered: uio_create refuses them.
#define UIO_USERSPACE 0
#define UIO_USERISPACE 1
#define UIO_SYSSPACE 2
#define UIO_PHYS_USERSPACE 3
#define UIO_PHYS_SYSSPACE 4
#define UIO_USERSPACE32 5
#define UIO_USERISPACE32 6
#define UIO_PHYS_USERSPACE32 7
#define UIO_USERSPACE64 8
#define UIO_USERISPACE64 9
#define UIO_PHYS_USERSPACE64 10
#define UIO_SYSSPACE32 11

// Directions. UIO_READ moves data from the kernel buffer handed to uiomove into the uio's
// memory (a read(2)); UIO_WRITE moves it from the uio's memory into that buffer.
#define UIO_READ 0
#define UIO_WRITE 1

// Most vectors one uio may hold.
#define UIO_MAXIOV 1024

// Returns a uio with room for iovcount vectors (0 to UIO_MAXIOV), none of them added yet, at
// offset with resid 0. NULL when an argument is out of range (iovcount, an unknown or physical
// space, a direction other than UIO_READ/UIO_WRITE, a negative offset) or memory is short (the
// test controls' allocation failures, sk/testctl.h, apply here and in uio_duplicate).
// May sleep for memory. The caller frees it with uio_free.
uio_t uio_create(int iovcount, off_t offset, int spacetype, int iodirection);

// Appends one vector of length bytes at baseaddr (a kernel address cast to user_addr_t for a
// kernel-space uio) and adds length to the residual count. Returns 0, or -1 (nothing changed)
// when every slot is used, uio is NULL, or the residual count would pass the largest
// user_ssize_t.
int uio_addiov(uio_t uio, user_addr_t baseaddr, user_size_t length);

// Empties the uio (no vectors, resid 0) and gives it a new offset, space and direction; the
// number of slots stays what uio_create gave. Arguments uio_create would refuse panic.
void uio_reset(uio_t uio, off_t offset, int spacetype, int iodirection);

// Frees a uio from uio_create or uio_duplicate. NULL is ignored.
void uio_free(uio_t uio);

// Returns a new uio holding the same remaining vectors, offset, residual count, space and
// direction (independent of the original from then on), or NULL when memory is short.
uio_t uio_duplicate(uio_t uio);

off_t uio_offset(uio_t uio);
void uio_setoffset(uio_t uio, off_t offset);

// The residual count: bytes still to move. uiomove never moves more than this, nor more than
// the remaining vectors hold.
user_ssize_t uio_resid(uio_t uio);
// Sets the residual count and nothing else: the vectors are not moved. A count below what the
// vectors hold limits later transfers; a count above it lets them move only what the vectors
// hold. A negative count is stored as 0.
void uio_setresid(uio_t uio, user_ssize_t resid);

int uio_rw(uio_t uio);
// Non-zero for a uio whose vectors are user addresses.
int uio_isuserspace(uio_t uio);
// Vectors not yet used up (counting the current one).
int uio_iovcnt(uio_t uio);
// The current vector's remaining base and length; 0 and 0 when no vector is left.
user_addr_t uio_curriovbase(uio_t uio);
user_size_t uio_curriovlen(uio_t uio);

// Records that count bytes of the current vector were moved by the caller: the vector's base
// advances and its length drops by count, the offset grows and the residual count drops by
// count (never below 0), and used-up vectors are skipped. count 0 only skips empty vectors. A
// count above the current vector's length is a caller bug: panic.
void uio_update(uio_t uio, user_size_t count);

// Moves min(n, uio_resid) bytes between the kernel buffer cp and the uio's memory, in the
// uio's direction (UIO_READ: cp -> uio; UIO_WRITE: uio -> cp, writing cp although it is
// declared const, as the kernel's prototype has it), across as many vectors as needed, and
// updates the uio as uio_update does. Returns 0, EINVAL for a negative n or a NULL uio, or
// EFAULT when a vector's memory is not mapped (user space) or is NULL (kernel space), or cp is
// NULL; the vectors moved before the fault stay moved and accounted, the faulting vector is not
// touched. A user-space uio may sleep as copyin/copyout do.
int uiomove(const char *cp, int n, uio_t uio);
// The same with the kernel buffer given as an address (a kernel virtual address here, as the
// stand-in has no physical memory).
int uiomove64(const addr64_t cp, int n, uio_t uio);

// Copies between the kernel and the current process's user address space (sk/user.h maps host
// memory into it). Every byte of [uaddr, uaddr + len) must lie in the process's mappings,
// possibly across adjacent ones; otherwise EFAULT (14) and nothing is copied. Address 0 is never
// mapped. len 0 succeeds without touching anything. May sleep (a page fault could); the caller
// must not hold a spin lock.
int copyin(const user_addr_t uaddr, void *kaddr, size_t len);
int copyout(const void *kaddr, user_addr_t uaddr, size_t len);
// Copies a NUL-terminated string of at most len bytes (the NUL included) from user memory.
// Returns 0 with *done (when not NULL) = bytes copied including the NUL; ENAMETOOLONG when no
// NUL was found within len bytes (len bytes copied, *done = len); EFAULT when an unmapped byte
// comes before the NUL (*done = bytes copied before it).
int copyinstr(const user_addr_t uaddr, void *kaddr, size_t len, size_t *done);

// Test controls of the simulated user address spaces: which host memory a process sees as its
// user memory, reached by copyin/copyout and user-space uios (kpi/uio.h).
//
// Each process (by pid, see kpi/kauth.h) has its own user address space, empty at first. A
// mapping makes len bytes of host memory at ptr visible at a user address; the host memory stays
// the caller's and must outlive the mapping. Address 0 is never mapped. Mappings of one process
// never overlap. All calls are thread-safe and never sleep for long; a copy in progress finishes
// before an unmap of its range returns.
#pragma once

#include "kpi/types.h"

// Maps [ptr, ptr + len) into the current process's user address space at a fresh address and
// returns it; fresh mappings are page-aligned and separated from each other by at least one
// unmapped page, so the bytes just outside a mapping always fault. Returns USER_ADDR_NULL when
// ptr is NULL or len is 0.
user_addr_t sk_user_map(void *ptr, size_t len);
// The same in the address space of process pid.
user_addr_t sk_user_map_pid(pid_t pid, void *ptr, size_t len);
// Maps [ptr, ptr + len) at exactly uaddr in the current process (to build adjacent mappings).
// Returns 0, EINVAL (ptr NULL, len 0, uaddr 0 or the range wraps) or EEXIST (it would overlap
// a mapping).
int sk_user_map_at(user_addr_t uaddr, void *ptr, size_t len);
// Removes the current process's mapping that starts at uaddr. Returns 0 or ENOENT.
int sk_user_unmap(user_addr_t uaddr);
// Removes every mapping of process pid (its end).
void sk_user_unmap_all(pid_t pid);
// Number of mappings of the current process.
size_t sk_user_mapping_count(void);

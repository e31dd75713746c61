// Basic kernel types of the stand-in: the integer widths and handle types that the extension's
// interfaces use. Names that a Linux header also defines (off_t, mode_t, pid_t, ...) are given
// the same underlying type so that a test can include both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdarg>

typedef int errno_t;
typedef int boolean_t;
typedef int kern_return_t;
#define KERN_SUCCESS 0
#define KERN_FAILURE 5

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef long off_t;
typedef long ssize_t;
typedef unsigned int mode_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned long dev_t;

typedef int64_t daddr64_t;
typedef uint64_t addr64_t;
typedef uint64_t user_addr_t;
typedef int64_t user_ssize_t;
typedef uint64_t user_size_t;
typedef uintptr_t vm_offset_t;
typedef uintptr_t vm_address_t;
typedef uint64_t vm_size_t;
typedef char *caddr_t;
typedef uint32_t u_int32_t;
typedef uint16_t u_int16_t;
typedef uint8_t u_int8_t;
typedef uint64_t u_int64_t;
typedef unsigned int u_int;
typedef unsigned long u_long;

#define USER_ADDR_NULL ((user_addr_t)0)
#define CAST_USER_ADDR_T(a) ((user_addr_t)(uintptr_t)(a))
#define CAST_DOWN(type, addr) ((type)(uintptr_t)(addr))

// Opaque handles. Their structures are the stand-in's own.
typedef struct proc *proc_t;
typedef struct ucred *kauth_cred_t;
typedef struct vfs_context *vfs_context_t;
typedef struct mount *mount_t;
typedef struct vnode *vnode_t;
typedef struct buf *buf_t;
typedef struct uio *uio_t;
typedef struct upl *upl_t;
typedef struct thread *thread_t;

#if defined(KELVRA_KEXT) && !defined(__unused)
#define __unused __attribute__((unused))
#endif
#define __printflike(fmt, va) __attribute__((format(printf, fmt, va)))

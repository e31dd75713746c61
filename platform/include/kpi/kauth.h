// Processes, credentials and the vfs context that carries them into file system calls.
#pragma once

#include "kpi/types.h"

// The current process's id (the stand-in's process table, not Linux's).
int proc_selfpid(void);
proc_t proc_self(void);
int proc_pid(proc_t p);
// Whether p runs with 64-bit user addresses (always true here).
int proc_is64bit(proc_t p);

uid_t kauth_cred_getuid(kauth_cred_t cred);
gid_t kauth_cred_getgid(kauth_cred_t cred);
// Non-zero for the super-user (uid 0).
int kauth_cred_issuser(kauth_cred_t cred);
kauth_cred_t kauth_cred_get(void);
// Whether gid is the credential's group or one of its supplementary groups (*resultp 1 or 0);
// returns 0.
int kauth_cred_ismember_gid(kauth_cred_t cred, gid_t gid, int *resultp);

// A vfs context names the process and credential of a call.
vfs_context_t vfs_context_create(vfs_context_t ctx);
int vfs_context_rele(vfs_context_t ctx);
vfs_context_t vfs_context_current(void);
vfs_context_t vfs_context_kernel(void);
proc_t vfs_context_proc(vfs_context_t ctx);
kauth_cred_t vfs_context_ucred(vfs_context_t ctx);
int vfs_context_issuser(vfs_context_t ctx);
int vfs_context_is64bit(vfs_context_t ctx);

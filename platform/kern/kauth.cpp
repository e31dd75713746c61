// Processes, credentials and vfs contexts. The stand-in's process model is minimal: a process
// is a pid, a name and one credential; every thread has a current process (the kernel process,
// pid 0 and uid 0, unless a test or the system-call layer sets another). vfs_context_current is
// a per-thread context that follows the thread's current process.
#include "kpi/kauth.h"

#include "host/host.h"
#include "kpi/libkern.h"
#include "kpi/log.h"
#include "sk/testctl.h"

#include <new>

struct ucred {
  uid_t uid;
  gid_t gid;
  int ngroups = 0;      // supplementary groups (besides gid)
  gid_t groups[16] = {};
};

struct vfs_context {
  proc_t proc;
  kauth_cred_t cred;
  uint32_t magic; // marks contexts made by vfs_context_create, which rele frees
};

struct proc {
  pid_t pid;
  char name[32];
  ucred cred;
  vfs_context ctx{nullptr, nullptr, 0}; // the process's own context (sk::proc_context)
  void *fd = nullptr;                   // the system-call layer's per-process state
};

namespace {

constexpr uint32_t ctx_created = 0x43545843;

proc kernel_proc{0, "kernel_task", {0, 0}};
void (*g_exit_hook)(proc_t) = nullptr;
vfs_context kernel_ctx{&kernel_proc, &kernel_proc.cred, 0};

thread_local proc_t current = &kernel_proc;
thread_local vfs_context current_ctx{&kernel_proc, &kernel_proc.cred, 0};

} // namespace

int proc_selfpid(void) { return current->pid; }
proc_t proc_self(void) { return current; }
int proc_pid(proc_t p) { return p != nullptr ? p->pid : -1; }
int proc_is64bit(proc_t) { return 1; }

uid_t kauth_cred_getuid(kauth_cred_t cred) { return cred->uid; }
gid_t kauth_cred_getgid(kauth_cred_t cred) { return cred->gid; }
int kauth_cred_issuser(kauth_cred_t cred) { return cred->uid == 0 ? 1 : 0; }
int kauth_cred_ismember_gid(kauth_cred_t cred, gid_t gid, int *resultp) {
  int member = cred->gid == gid;
  for (int i = 0; !member && i < cred->ngroups; i++) member = cred->groups[i] == gid;
  *resultp = member;
  return 0;
}
kauth_cred_t kauth_cred_get(void) { return &current->cred; }

vfs_context_t vfs_context_create(vfs_context_t ctx) {
  if (ctx == nullptr) ctx = vfs_context_current();
  void *p = host::mem_alloc(sizeof(vfs_context));
  if (p == nullptr) return nullptr;
  return new (p) vfs_context{ctx->proc, ctx->cred, ctx_created};
}

int vfs_context_rele(vfs_context_t ctx) {
  if (ctx == nullptr) return EINVAL;
  if (ctx->magic != ctx_created)
    panic("vfs_context_rele(): context %p was not made by vfs_context_create",
          static_cast<void *>(ctx));
  ctx->magic = 0;
  host::mem_free(ctx);
  return 0;
}

vfs_context_t vfs_context_current(void) {
  current_ctx.proc = current;
  current_ctx.cred = &current->cred;
  return &current_ctx;
}

vfs_context_t vfs_context_kernel(void) { return &kernel_ctx; }
proc_t vfs_context_proc(vfs_context_t ctx) { return ctx->proc; }
kauth_cred_t vfs_context_ucred(vfs_context_t ctx) { return ctx->cred; }
int vfs_context_issuser(vfs_context_t ctx) { return kauth_cred_issuser(ctx->cred); }
int vfs_context_is64bit(vfs_context_t ctx) { return proc_is64bit(ctx->proc); }

namespace sk {

proc_t proc_kernel() { return &kernel_proc; }

proc_t proc_create(pid_t pid, uid_t uid, gid_t gid, const char *name) {
  void *mem = host::mem_alloc(sizeof(proc));
  if (mem == nullptr) panic("sk::proc_create(): out of memory");
  proc_t p = new (mem) proc{pid, {}, {uid, gid}};
  p->ctx = vfs_context{p, &p->cred, 0};
  kern_strlcpy(p->name, name != nullptr ? name : "", sizeof(p->name));
  return p;
}

void proc_destroy(proc_t p) {
  if (p == nullptr || p == &kernel_proc) return;
  if (p == current) panic("sk::proc_destroy(): process %d is the calling thread's", p->pid);
  if (p->fd != nullptr && g_exit_hook != nullptr) g_exit_hook(p);
  p->~proc();
  host::mem_free(p);
}

void proc_set_groups(proc_t p, const gid_t *groups, int ngroups) {
  if (ngroups < 0) ngroups = 0;
  if (ngroups > 16) ngroups = 16;
  for (int i = 0; i < ngroups; i++) p->cred.groups[i] = groups[i];
  p->cred.ngroups = ngroups;
}

vfs_context_t proc_context(proc_t p) {
  if (p == &kernel_proc) return &kernel_ctx;
  return &p->ctx;
}

void **proc_fd_slot(proc_t p) { return &p->fd; }

void proc_set_exit_hook(void (*hook)(proc_t)) { g_exit_hook = hook; }

proc_t set_current_proc(proc_t p) {
  proc_t old = current;
  current = p != nullptr ? p : &kernel_proc;
  return old;
}

} // namespace sk

// Per-process descriptor tables and working directories: descriptors allocated lowest first,
// open files shared by dup with a reference count, the last close paired with the open's
// VNOP_CLOSE, and everything closed at a process's end.
#include "bsd_internal.h"

#include "sk/testctl.h"

#include <new>

namespace sk::bsd {

namespace {

void proc_exit(proc_t p) { sk::proc_close_all(p); }

host::mutex g_tables_lock; // guards the creation of a process's table

} // namespace

fdtable *fdt_of(proc_t p) {
  void **slot = sk::proc_fd_slot(p);
  g_tables_lock.lock();
  // The table is made on first use, under the lock so that two threads of a process cannot each
  // make one. The exit hook is set at the same time, as from then on there is something to close.
  if (!*slot) {
    sk::proc_set_exit_hook(proc_exit);
    *slot = new (std::nothrow) fdtable;
  }
  auto *t = static_cast<fdtable *>(*slot);
  g_tables_lock.unlock();
  if (!t) panic("sk::bsd::fdt_of(): out of memory");
  return t;
}

void file_release(file *fp) {
  // Only the caller that takes the count from 1 to 0 goes on to close and free.
  if (fp->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (fp->vp) (void)vn_close(fp->vp, fp->fflag, vfs_context_current());
  delete fp;
}

int fd_get(int fd, file **fpp) {
  *fpp = nullptr;
  fdtable *t = fdt_of(proc_self());
  t->lock.lock();
  if (fd < 0 || (size_t)fd >= t->files.size() || !t->files[(size_t)fd]) {
    t->lock.unlock();
    return EBADF;
  }
  file *fp = t->files[(size_t)fd];
  // Taken under the table lock, so a close in another thread cannot free the file between finding
  // it and counting it.
  fp->refs.fetch_add(1, std::memory_order_relaxed);
  t->lock.unlock();
  *fpp = fp;
  return 0;
}

int fd_install(file *fp, int *fd) {
  fdtable *t = fdt_of(proc_self());
  t->lock.lock();
  size_t i = 0;
  while (i < t->files.size() && t->files[i]) i++;
  // On EMFILE the table has taken nothing, and the reference stays with the caller.
  if (i >= SK_OPEN_MAX) {
    t->lock.unlock();
    return EMFILE;
  }
  if (i == t->files.size()) t->files.push_back(nullptr);
  t->files[i] = fp;
  t->lock.unlock();
  *fd = (int)i;
  return 0;
}

int start_place(int dirfd, place *p) {
  p->vp = nullptr;
  p->path = "/";
  if (dirfd == SK_AT_FDCWD) {
    fdtable *t = fdt_of(proc_self());
    t->lock.lock();
    vnode_t cwd = t->cwd;
    std::string path = t->cwdpath;
    // The count is taken under the lock, before another thread can replace the working directory
    // and drop its use count.
    int err = cwd ? vnode_getwithref(cwd) : 0;
    t->lock.unlock();
    if (err) return err;
    p->vp = cwd;
    p->path = path;
    return 0;
  }
  file *fp = nullptr;
  int err = fd_get(dirfd, &fp);
  if (err) return err;
  if (fp->vp && !vnode_isdir(fp->vp)) err = ENOTDIR;
  if (!err && fp->vp) err = vnode_getwithref(fp->vp);
  if (!err) {
    p->vp = fp->vp;
    p->path = fp->path;
  }
  file_release(fp);
  return err;
}

} // namespace sk::bsd

namespace sk {

using namespace sk::bsd;

void proc_close_all(proc_t p) {
  void **slot = proc_fd_slot(p);
  auto *t = static_cast<fdtable *>(*slot);
  if (!t) return;
  t->lock.lock();
  std::vector<file *> files;
  // The table is emptied under the lock and the files released after it, so VNOP_CLOSE does not
  // run with the lock held.
  files.swap(t->files);
  vnode_t cwd = t->cwd;
  t->cwd = nullptr;
  t->cwdpath = "/";
  t->lock.unlock();
  for (file *fp : files)
    if (fp) file_release(fp);
  if (cwd) vnode_rele(cwd);
  if (p != proc_self()) {
    // The process is ending: its table goes with it.
    g_tables_lock.lock();
    *slot = nullptr;
    g_tables_lock.unlock();
    delete t;
  }
}

int proc_open_count(proc_t p) {
  // Reads the slot directly, so asking does not create a table.
  auto *t = static_cast<fdtable *>(*proc_fd_slot(p));
  if (!t) return 0;
  t->lock.lock();
  int n = 0;
  for (file *fp : t->files)
    if (fp) n++;
  t->lock.unlock();
  return n;
}

} // namespace sk

// Private helpers of the system-call layer, shared by its sources: the open file and
// descriptor table records, the path walk (namei) and its result, the kernel's namespace of
// mount-on paths, and small uio helpers. Nothing outside platform/bsd includes it.
#pragma once

#include "sk/syscalls.h"
#include "kpi/kernel.h"
#include "host/host.h"

#include <atomic>
#include <string>
#include <vector>

namespace sk::bsd {

// Where a walk stands: a vnode with an I/O count (the caller's to drop), or NULL for a
// directory of the kernel's namespace above the mounts; path is the canonical path of the place
// ("/" rooted, no "." or "..", no trailing slash but for "/").
struct place {
  vnode_t vp = nullptr;
  std::string path = "/";
};
void place_put(place &p);
// Another I/O count on p's vnode (ENOENT when it is going away).
int place_dup(const place &from, place *to);

// An open file: the vnode (with the use count of the open, NULL for a directory of the kernel's
// namespace), the open mode (FREAD/FWRITE and the SK_O_* bits), the offset, the path it was
// opened by (for relative look-ups).
struct file {
  vnode_t vp = nullptr;
  int fflag = 0;
  off_t offset = 0;
  std::string path;
  host::mutex lock; // guards offset
  std::atomic<int> refs{1};
};
// Drops a reference; the last closes (VNOP_CLOSE, use count dropped) and frees.
void file_release(file *fp);

// A process's descriptors and working directory (cwd holds a use count, NULL for the
// namespace's own directories).
struct fdtable {
  host::mutex lock;
  std::vector<file *> files;
  vnode_t cwd = nullptr;
  std::string cwdpath = "/";
};
fdtable *fdt_of(proc_t p);
// The file of descriptor fd with a reference of the caller's (file_release), or EBADF.
int fd_get(int fd, file **fpp);
// Installs fp (whose reference passes to the table) at the lowest free descriptor.
int fd_install(file *fp, int *fd);

// The starting place of a look-up relative to dirfd (SK_AT_FDCWD: the working directory).
int start_place(int dirfd, place *p);

// namei. flags: FOLLOW (follow a symbolic link in the last component), WANTPARENT (return the
// parent too), NOCROSSMOUNT (do not enter a mount at the last component), plus NOCACHE.
struct nameidata {
  uint32_t nameiop = LOOKUP;
  uint32_t flags = 0;
  vfs_context_t ctx = nullptr;
  place start; // taken over by namei (its I/O count dropped)
  // Results: the object (vp NULL for a missing last component of CREATE/RENAME, or a
  // namespace directory), the parent with WANTPARENT, the last component's name.
  place obj;
  place parent;
  std::string last;
  bool trailing_slash = false;
};
int namei(const char *path, nameidata *nd);
// Drops what namei returned.
void nameidone(nameidata *nd);

// The mount whose mount-on path is path (canonical), or NULL; whether path is a directory of
// the kernel's namespace (the root or a directory above some mount-on path).
mount_t mount_at(const std::string &path);
bool namespace_dir(const std::string &path);
std::string canonical(const char *path);

// Copies a user path in (ENAMETOOLONG, EFAULT, ENOENT for an empty one).
int copyin_path(user_addr_t upath, std::string *out);

// A kernel-space uio over one buffer; NULL when memory is short.
uio_t kuio(void *buf, size_t len, off_t off, int rw);
// A user-space uio over one buffer of the current process.
uio_t uuio(user_addr_t buf, user_size_t len, off_t off, int rw);

// The presented attributes (ownership rules applied), for auth and stat.
int getattr_presented(vnode_t vp, struct vnode_attr *va, vfs_context_t ctx);
bool ownership_ignored(vnode_t vp);

// The stat record of a directory of the kernel's namespace.
void namespace_stat(const std::string &path, bsd_stat *sb);

// Names the kernel keeps for itself.
bool xattr_protected(const char *name);

} // namespace sk::bsd

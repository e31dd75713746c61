// Vnodes and their life cycle: the bounded vnode table with its free list (least recently used
// first, dead vnodes before live ones), creation with reuse, the I/O and use counts, inactive and
// reclaim as the kernel drives them, recycling, identity (parent and name), accessors and the
// per-vnode slots of the caches. Every state change happens under vnode_lock; every call into a
// file system or another layer happens with no lock held.
#include "vfs/vfs_internal.h"
#include "sk/dev.h"

#include <cstring>
#include <new>

// The buffer cache may not be linked in (the stand-in's own tests of vnodes use none); its
// reclaim hook is then skipped.
namespace sk {
void buf_vnode_reclaim(vnode_t vp) __attribute__((weak));
}

enum vtype iftovt_tab[16] = {VNON, VFIFO, VCHR, VNON, VDIR, VNON, VBLK, VNON,
                             VREG, VNON, VLNK, VNON, VSOCK, VNON, VNON, VBAD};
int vttoif_tab[9] = {0, S_IFREG, S_IFDIR, S_IFBLK, S_IFCHR, S_IFLNK, S_IFSOCK, S_IFIFO, S_IFMT};

// A vnode's name: a string shared by the vnode and the callers of vnode_getname.
struct vname {
  int refs;
  int len;
  char str[1];
};

namespace sk::vfs {

namespace {

host::mutex &g_vnode_lock = *new host::mutex;
host::condvar &g_vnode_cv = *new host::condvar;

// All vnode records ever made; never freed (a stale pointer stays safe to look at, and its
// identity number tells that it changed).
std::vector<vnode *> &g_table = *new std::vector<vnode *>;
size_t g_limit = 0; // 0: desiredvnodes
vnode *g_free_head = nullptr, *g_free_tail = nullptr;
uint64_t g_nfree = 0;
uint32_t g_next_vid = 1;
sk::vnode_stats g_stats{};

std::atomic<const sk::vnode_layer_hooks *> g_hooks[sk::vnode_layer_count];

size_t limit_locked() { return g_limit ? g_limit : (size_t)(desiredvnodes > 0 ? desiredvnodes : 1); }

void free_remove_locked(vnode *vp) {
  if (!vp->v_onfree) return;
  if (vp->v_freeprev) vp->v_freeprev->v_freenext = vp->v_freenext;
  else g_free_head = vp->v_freenext;
  if (vp->v_freenext) vp->v_freenext->v_freeprev = vp->v_freeprev;
  else g_free_tail = vp->v_freeprev;
  vp->v_freenext = vp->v_freeprev = nullptr;
  vp->v_onfree = false;
  g_nfree--;
}

void free_add_tail_locked(vnode *vp) {
  if (vp->v_onfree) free_remove_locked(vp);
  vp->v_freeprev = g_free_tail;
  vp->v_freenext = nullptr;
  if (g_free_tail) g_free_tail->v_freenext = vp;
  else g_free_head = vp;
  g_free_tail = vp;
  vp->v_onfree = true;
  g_nfree++;
}

void free_add_head_locked(vnode *vp) {
  if (vp->v_onfree) free_remove_locked(vp);
  vp->v_freenext = g_free_head;
  vp->v_freeprev = nullptr;
  if (g_free_head) g_free_head->v_freeprev = vp;
  else g_free_tail = vp;
  g_free_head = vp;
  vp->v_onfree = true;
  g_nfree++;
}

void mount_add_locked(mount_t mp, vnode *vp) {
  vp->v_mntprev = nullptr;
  vp->v_mntnext = mp->mnt_vnodes;
  if (mp->mnt_vnodes) mp->mnt_vnodes->v_mntprev = vp;
  mp->mnt_vnodes = vp;
  mp->mnt_nvnodes++;
}

void mount_remove_locked(vnode *vp) {
  mount_t mp = vp->v_mount;
  if (!mp) return;
  if (vp->v_mntprev) vp->v_mntprev->v_mntnext = vp->v_mntnext;
  else mp->mnt_vnodes = vp->v_mntnext;
  if (vp->v_mntnext) vp->v_mntnext->v_mntprev = vp->v_mntprev;
  vp->v_mntnext = vp->v_mntprev = nullptr;
  mp->mnt_nvnodes--;
}

// Claims the reclaim of vp (vnode_lock held): no one else starts it, no new reference is given
// out, and the vnode leaves the free list so that vnode_create cannot take it over.
void begin_terminate_locked(vnode *vp) {
  vp->v_lflag |= VL_TERMINATE;
  free_remove_locked(vp);
}

// The common end of dropping a reference: called with vnode_lock held after a count was
// decremented; returns with it released. Runs inactive and reclaim as the counts ask.
void idle_locked(vnode *vp) {
  for (;;) {
    if (vp->v_iocount > 0 || vp->v_usecount > 0) {
      if (vp->v_iocount == 0 && (vp->v_lflag & VL_TERMINATE)) g_vnode_cv.broadcast();
      g_vnode_lock.unlock();
      return;
    }
    if (vp->v_lflag & VL_DEAD) {
      free_add_head_locked(vp);
      g_vnode_lock.unlock();
      return;
    }
    if (vp->v_lflag & (VL_TERMINATE | VL_REUSE)) {
      // Whoever set it owns the reclaim and waits for the counts to drain.
      g_vnode_cv.broadcast();
      g_vnode_lock.unlock();
      return;
    }
    if (vp->v_lflag & VL_NEEDINACTIVE) {
      vp->v_lflag &= ~VL_NEEDINACTIVE;
      vp->v_iocount = 1; // held by the kernel for the call
      g_stats.inactives++;
      g_vnode_lock.unlock();
      VNOP_INACTIVE(vp, vfs_context_current());
      g_vnode_lock.lock();
      vp->v_iocount--;
      continue;
    }
    if (vp->v_lflag & VL_MARKTERM) {
      begin_terminate_locked(vp);
      g_vnode_lock.unlock();
      reclaim(vp);
      return;
    }
    free_add_tail_locked(vp);
    g_vnode_lock.unlock();
    return;
  }
}

// Use counts dropped by a kernel thread: the parents of vnodes reclaimed for reuse (under
// vnode_lock). The thread starts with the first one.
std::vector<vnode_t> *g_deferred = nullptr;
host::condvar *g_deferred_cv = nullptr;
int g_deferred_running = 0; // being dropped now

void deferred_main(void *) {
  for (;;) {
    g_vnode_lock.lock();
    while (g_deferred->empty()) g_deferred_cv->wait(g_vnode_lock);
    g_vnode_lock.unlock();
    drain_deferred_reles();
  }
}

void defer_rele_locked(vnode_t vp) {
  if (!g_deferred) {
    g_deferred = new std::vector<vnode_t>();
    g_deferred_cv = new host::condvar();
    if (!host::thread_start(deferred_main, nullptr))
      panic("vnode: cannot start the thread that drops deferred use counts");
  }
  g_deferred->push_back(vp);
  g_deferred_cv->signal();
}

// Reclaims vp and, with reuse, keeps it off the free list for the caller. vp has VL_TERMINATE
// set by the caller and no I/O count.
void reclaim_internal(vnode *vp, bool reuse) {
  g_vnode_lock.lock();
  bool need_inactive = (vp->v_lflag & VL_NEEDINACTIVE) || vp->v_usecount > 0;
  vp->v_lflag &= ~VL_NEEDINACTIVE;
  free_remove_locked(vp);
  cache_purge_locked(vp, true);
  g_vnode_lock.unlock();

  vfs_context_t ctx = vfs_context_current();
  for (int layer = 0; layer < sk::vnode_layer_count; layer++) {
    const sk::vnode_layer_hooks *h = g_hooks[layer].load(std::memory_order_acquire);
    if (h && h->flush) h->flush(vp);
    else if (!h && layer == sk::vnode_layer_buf && sk::buf_vnode_reclaim)
      sk::buf_vnode_reclaim(vp);
  }
  if (need_inactive) {
    g_vnode_lock.lock();
    g_stats.inactives++;
    g_vnode_lock.unlock();
    VNOP_INACTIVE(vp, ctx);
  }
  g_vnode_lock.lock();
  g_stats.reclaims++;
  g_vnode_lock.unlock();
  int err = VNOP_RECLAIM(vp, ctx);
  if (err) panic("vnode reclaim: the file system's reclaim of vnode %p failed (error %d)", vp, err);
  for (int layer = 0; layer < sk::vnode_layer_count; layer++) {
    const sk::vnode_layer_hooks *h = g_hooks[layer].load(std::memory_order_acquire);
    if (h && h->destroy) h->destroy(vp);
  }
  if (vp->v_type == VBLK || vp->v_type == VCHR) spec_forget(vp);

  g_vnode_lock.lock();
  vnode_t parent = vp->v_parent;
  vp->v_parent = nullptr;
  if (vp->v_name) {
    name_release_locked(vp->v_name);
    vp->v_name = nullptr;
  }
  cache_purge_locked(vp, true); // entries the reclaim itself may have made
  mount_remove_locked(vp);
  vp->v_mount = nullptr;
  vp->v_op = dead_vector();
  vp->v_data = nullptr;
  vp->v_type = VBAD;
  vp->v_tag = VT_NON;
  vp->v_flag.store(0, std::memory_order_relaxed);
  vp->v_dirtypages.store(false, std::memory_order_relaxed);
  vp->v_id.store(g_next_vid++, std::memory_order_release);
  vp->v_lflag = (vp->v_lflag & VL_REUSE) | VL_DEAD;
  if (!reuse && vp->v_iocount == 0 && vp->v_usecount == 0) free_add_head_locked(vp);
  g_vnode_cv.broadcast();
  if (parent && reuse) {
    // Reused inside vnode_create, that is inside a file system call that may hold its locks:
    // the parent's last use count would run its inactive call there. A kernel thread drops it.
    // One that is not the last (a directory still open or named by other vnodes) goes here: no
    // call can follow from it, and a walk of a large directory reuses a vnode per name.
    if (parent->v_usecount > 1) parent->v_usecount--;
    else defer_rele_locked(parent);
    parent = nullptr;
  }
  g_vnode_lock.unlock();
  if (parent) rele_internal(parent);
}

// A vnode record for vnode_create (vnode_lock held on entry and exit; may drop it to reclaim).
vnode *vnode_alloc_locked() {
  for (;;) {
    if (g_table.size() < limit_locked() || !g_free_head) {
      vnode *vp = new vnode();
      g_table.push_back(vp);
      return vp;
    }
    // A live free vnode is reclaimed here, inside the caller's file system call: one with dirty
    // pages would be paged out from there, into a file system that may hold the very locks its
    // page-out takes. Only clean ones are taken; when the first ones are all dirty the table
    // grows past its limit until write-behind has cleaned them.
    vnode *vp = g_free_head;
    for (int looked = 0; vp && !(vp->v_lflag & VL_DEAD) &&
                         (vp->v_dirtypages.load(std::memory_order_relaxed) ||
                          (vp->v_lflag & VL_NEEDINACTIVE));
         looked++)
      vp = looked < 64 ? vp->v_freenext : nullptr;
    if (!vp) {
      vp = new vnode();
      g_table.push_back(vp);
      return vp;
    }
    free_remove_locked(vp);
    if (vp->v_lflag & VL_DEAD) return vp;
    // A live free vnode: reclaim it here (it has no references) and take it over.
    vp->v_lflag |= VL_TERMINATE | VL_REUSE;
    g_stats.reused++;
    g_vnode_lock.unlock();
    reclaim_internal(vp, true);
    g_vnode_lock.lock();
    if (vp->v_iocount == 0 && vp->v_usecount == 0) return vp;
    // Someone took a reference to the dead vnode meanwhile (vnode_get fails on it, so only a
    // holder of an older count): leave it to them.
    vp->v_lflag &= ~VL_REUSE;
  }
}

void check_ref(vnode *vp, const char *what) {
  if (!vp) panic("%s: NULL vnode", what);
}

} // namespace

host::mutex &vnode_lock() { return g_vnode_lock; }
host::condvar &vnode_cv() { return g_vnode_cv; }

void reclaim(vnode_t vp) { reclaim_internal(vp, false); }

void drain_deferred_reles() {
  g_vnode_lock.lock();
  for (;;) {
    if (g_deferred && !g_deferred->empty()) {
      vnode_t vp = g_deferred->back();
      g_deferred->pop_back();
      g_deferred_running++;
      g_vnode_lock.unlock();
      rele_internal(vp);
      g_vnode_lock.lock();
      g_deferred_running--;
      g_vnode_cv.broadcast();
    } else if (g_deferred_running > 0) {
      g_vnode_cv.wait(g_vnode_lock); // another thread is dropping one: it counts too
    } else {
      break;
    }
  }
  g_vnode_lock.unlock();
}

// An I/O count alone (a look-up, a stat) does not make the vnode need its inactive call again:
// only a use count, a creation or a change does (vnode_ref, vnode_create, sk::vnode_set_changed).
void iocount_take_locked(vnode_t vp) {
  if (vp->v_iocount == 0 && vp->v_usecount == 0) free_remove_locked(vp);
  vp->v_iocount++;
}

void terminate_locked(vnode_t vp) { begin_terminate_locked(vp); }

void wait_reclaims_locked(mount_t mp) {
  for (;;) {
    bool reclaiming = false;
    for (vnode *vp = mp->mnt_vnodes; vp && !reclaiming; vp = vp->v_mntnext)
      reclaiming = (vp->v_lflag & (VL_TERMINATE | VL_REUSE)) != 0;
    if (!reclaiming) return;
    g_vnode_cv.wait(g_vnode_lock);
  }
}

void wait_drain_locked(vnode_t vp) {
  while (vp->v_iocount > 0) g_vnode_cv.wait(g_vnode_lock);
}

void rele_internal(vnode_t vp) {
  g_vnode_lock.lock();
  if (vp->v_usecount <= 0) {
    g_vnode_lock.unlock();
    panic("vnode_rele: vnode %p has no use count", vp);
  }
  vp->v_usecount--;
  idle_locked(vp);
}

vname *name_make(const char *name, int len) {
  if (!name) return nullptr;
  if (len <= 0) len = (int)strlen(name);
  void *mem = ::operator new(sizeof(vname) + (size_t)len, std::nothrow);
  if (!mem) return nullptr;
  vname *n = static_cast<vname *>(mem);
  n->refs = 1;
  n->len = len;
  memcpy(n->str, name, (size_t)len);
  n->str[len] = '\0';
  return n;
}

void name_release_locked(vname *n) {
  if (n && --n->refs == 0) ::operator delete(n);
}

const char *name_str(vname *n) { return n ? n->str : nullptr; }

} // namespace sk::vfs

using namespace sk::vfs;

// ---------------------------------------------------------------------------------------------
// Creation.

errno_t vnode_create(uint32_t flavor, uint32_t size, void *data, vnode_t *vpp) {
  if (!vpp) return EINVAL;
  *vpp = nullptr;
  if (flavor != VNCREATE_FLAVOR || size != VCREATESIZE || !data) return EINVAL;
  auto *p = static_cast<struct vnode_fsparam *>(data);
  if (!p->vnfs_vops || p->vnfs_vtype < VNON || p->vnfs_vtype > VCPLX) return EINVAL;

  vname *name = nullptr;
  if (p->vnfs_cnp && p->vnfs_cnp->cn_nameptr && p->vnfs_cnp->cn_namelen > 0) {
    name = name_make(p->vnfs_cnp->cn_nameptr, p->vnfs_cnp->cn_namelen);
    if (!name) return ENOMEM;
  }

  g_vnode_lock.lock();
  vnode *vp = vnode_alloc_locked();
  vp->v_iocount = 1;
  vp->v_usecount = 0;
  vp->v_lflag = VL_NEEDINACTIVE;
  vp->v_numoutput = 0;
  uint32_t flags = 0;
  if (p->vnfs_markroot) flags |= VROOT;
  if (p->vnfs_marksystem) flags |= VSYSTEM;
  if (p->vnfs_flags & VNFS_ADDFSREF) flags |= VFSREF;
  if (p->vnfs_flags & VNFS_CANTCACHE) flags |= VCANTCACHE;
  vp->v_flag.store(flags, std::memory_order_relaxed);
  vp->v_type = p->vnfs_vtype;
  vp->v_tag = VT_NON;
  vp->v_op = p->vnfs_vops;
  vp->v_data = p->vnfs_fsnode;
  vp->v_rdev = (p->vnfs_vtype == VBLK || p->vnfs_vtype == VCHR) ? p->vnfs_rdev : 0;
  vp->v_initsize = p->vnfs_filesize;
  vp->v_specsize.store(0, std::memory_order_relaxed);
  vp->v_ubcinfo = nullptr;
  vp->v_bufinfo = nullptr;
  vp->v_name = name;
  vp->v_parent = nullptr;
  vp->v_mount = p->vnfs_mp;
  if (p->vnfs_mp) mount_add_locked(p->vnfs_mp, vp);
  vnode_t dvp = p->vnfs_dvp;
  if (dvp && dvp != vp && !(dvp->v_lflag & (VL_TERMINATE | VL_DEAD | VL_REUSE))) {
    dvp->v_usecount++;
    dvp->v_lflag |= VL_NEEDINACTIVE;
    vp->v_parent = dvp;
  }
  struct componentname *cnp = p->vnfs_cnp;
  if (vp->v_parent && cnp && (cnp->cn_flags & MAKEENTRY) &&
      !(p->vnfs_flags & (VNFS_NOCACHE | VNFS_CANTCACHE)))
    cache_enter_locked(dvp, vp, cnp->cn_nameptr, cnp->cn_namelen);
  g_stats.created++;
  g_vnode_lock.unlock();

  for (int layer = 0; layer < sk::vnode_layer_count; layer++) {
    const sk::vnode_layer_hooks *h = g_hooks[layer].load(std::memory_order_acquire);
    if (h && h->created) h->created(vp);
  }
  *vpp = vp;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// References.

int vnode_get(vnode_t vp) {
  check_ref(vp, "vnode_get");
  g_vnode_lock.lock();
  if (vp->v_lflag & (VL_TERMINATE | VL_DEAD | VL_REUSE)) {
    g_vnode_lock.unlock();
    return ENOENT;
  }
  iocount_take_locked(vp);
  g_vnode_lock.unlock();
  return 0;
}

int vnode_getwithref(vnode_t vp) { return vnode_get(vp); }

namespace sk {
void vnode_set_dirty_pages(vnode_t vp, bool dirty) {
  if (vp) vp->v_dirtypages.store(dirty, std::memory_order_relaxed);
}

void vnode_set_changed(vnode_t vp) {
  check_ref(vp, "sk::vnode_set_changed");
  g_vnode_lock.lock();
  if (!(vp->v_lflag & VL_DEAD)) vp->v_lflag |= VL_NEEDINACTIVE;
  g_vnode_lock.unlock();
}
} // namespace sk

int vnode_getwithvid(vnode_t vp, uint32_t vid) {
  check_ref(vp, "vnode_getwithvid");
  g_vnode_lock.lock();
  while ((vp->v_lflag & (VL_TERMINATE | VL_REUSE)) &&
         vp->v_id.load(std::memory_order_relaxed) == vid)
    g_vnode_cv.wait(g_vnode_lock);
  if (vp->v_id.load(std::memory_order_relaxed) != vid || (vp->v_lflag & (VL_DEAD | VL_TERMINATE | VL_REUSE))) {
    g_vnode_lock.unlock();
    return ENOENT;
  }
  iocount_take_locked(vp);
  g_vnode_lock.unlock();
  return 0;
}

int vnode_put(vnode_t vp) {
  check_ref(vp, "vnode_put");
  g_vnode_lock.lock();
  if (vp->v_iocount <= 0) {
    g_vnode_lock.unlock();
    panic("vnode_put: vnode %p has no I/O count", vp);
  }
  vp->v_iocount--;
  idle_locked(vp);
  return 0;
}

int vnode_ref(vnode_t vp) {
  check_ref(vp, "vnode_ref");
  g_vnode_lock.lock();
  if (vp->v_iocount <= 0 && vp->v_usecount <= 0) {
    g_vnode_lock.unlock();
    panic("vnode_ref: vnode %p is not referenced by the caller", vp);
  }
  if (vp->v_lflag & (VL_TERMINATE | VL_DEAD)) {
    g_vnode_lock.unlock();
    return ENOENT;
  }
  vp->v_usecount++;
  vp->v_lflag |= VL_NEEDINACTIVE;
  g_vnode_lock.unlock();
  return 0;
}

void vnode_rele(vnode_t vp) {
  check_ref(vp, "vnode_rele");
  rele_internal(vp);
}

int vnode_recycle(vnode_t vp) {
  check_ref(vp, "vnode_recycle");
  g_vnode_lock.lock();
  if (vp->v_lflag & (VL_TERMINATE | VL_DEAD | VL_REUSE)) {
    g_vnode_lock.unlock();
    return 0;
  }
  vp->v_lflag |= VL_MARKTERM;
  if (vp->v_iocount > 0 || vp->v_usecount > 0) {
    g_vnode_lock.unlock();
    return 0;
  }
  begin_terminate_locked(vp);
  g_vnode_lock.unlock();
  reclaim(vp);
  return 1;
}

int vnode_isinuse(vnode_t vp, int refcnt) {
  g_vnode_lock.lock();
  int r = vp->v_usecount > refcnt;
  g_vnode_lock.unlock();
  return r;
}

int vnode_removefsref(vnode_t vp) {
  uint32_t old = vp->v_flag.fetch_and(~(uint32_t)VFSREF, std::memory_order_acq_rel);
  return (old & VFSREF) ? 0 : EINVAL;
}

int vnode_addfsref(vnode_t vp) {
  uint32_t old = vp->v_flag.fetch_or(VFSREF, std::memory_order_acq_rel);
  return (old & VFSREF) ? EEXIST : 0;
}

uint32_t vnode_vid(vnode_t vp) { return vp->v_id.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------------------------
// Identity.

void vnode_update_identity(vnode_t vp, vnode_t dvp, const char *name, int name_len,
                           uint32_t /*name_hashval*/, int flags) {
  vname *newname = nullptr;
  if ((flags & VNODE_UPDATE_NAME) && name) {
    newname = name_make(name, name_len);
    if (!newname) flags &= ~VNODE_UPDATE_NAME; // the old name stays rather than none
  }
  vnode_t oldparent = nullptr;
  g_vnode_lock.lock();
  if (flags & VNODE_UPDATE_NAME) {
    name_release_locked(vp->v_name);
    vp->v_name = newname;
  }
  if (flags & VNODE_UPDATE_PARENT) {
    if (dvp != vp->v_parent) {
      oldparent = vp->v_parent;
      vp->v_parent = nullptr;
      if (dvp && dvp != vp && !(dvp->v_lflag & (VL_TERMINATE | VL_DEAD | VL_REUSE))) {
        dvp->v_usecount++;
        dvp->v_lflag |= VL_NEEDINACTIVE;
        vp->v_parent = dvp;
      }
    }
  }
  if (flags & (VNODE_UPDATE_CACHE | VNODE_UPDATE_PURGE))
    cache_purge_locked(vp, (flags & VNODE_UPDATE_PURGE) != 0);
  g_vnode_lock.unlock();
  if (oldparent) rele_internal(oldparent);
}

vnode_t vnode_getparent(vnode_t vp) {
  g_vnode_lock.lock();
  vnode_t dvp = vp->v_parent;
  if (dvp && !(dvp->v_lflag & (VL_TERMINATE | VL_DEAD | VL_REUSE))) iocount_take_locked(dvp);
  else dvp = nullptr;
  g_vnode_lock.unlock();
  return dvp;
}

const char *vnode_getname(vnode_t vp) {
  g_vnode_lock.lock();
  vname *n = vp->v_name;
  if (n) n->refs++;
  g_vnode_lock.unlock();
  return name_str(n);
}

void vnode_putname(const char *name) {
  if (!name) return;
  vname *n = reinterpret_cast<vname *>(const_cast<char *>(name) - offsetof(vname, str));
  g_vnode_lock.lock();
  name_release_locked(n);
  g_vnode_lock.unlock();
}

// ---------------------------------------------------------------------------------------------
// Accessors.

void *vnode_fsnode(vnode_t vp) { return vp->v_data; }
void vnode_clearfsnode(vnode_t vp) { vp->v_data = nullptr; }
mount_t vnode_mount(vnode_t vp) { return vp->v_mount; }
enum vtype vnode_vtype(vnode_t vp) { return vp->v_type; }
int vnode_tag(vnode_t vp) { return vp->v_tag; }
int vnode_settag(vnode_t vp, int tag) {
  vp->v_tag = tag;
  return 0;
}
dev_t vnode_specrdev(vnode_t vp) { return vp->v_rdev; }
int vnode_isreg(vnode_t vp) { return vp->v_type == VREG; }
int vnode_isdir(vnode_t vp) { return vp->v_type == VDIR; }
int vnode_islnk(vnode_t vp) { return vp->v_type == VLNK; }
int vnode_isfifo(vnode_t vp) { return vp->v_type == VFIFO; }
int vnode_isblk(vnode_t vp) { return vp->v_type == VBLK; }
int vnode_ischr(vnode_t vp) { return vp->v_type == VCHR; }

static int flag_is(vnode_t vp, uint32_t f) {
  return (vp->v_flag.load(std::memory_order_relaxed) & f) != 0;
}

int vnode_issystem(vnode_t vp) { return flag_is(vp, VSYSTEM); }
int vnode_isvroot(vnode_t vp) { return flag_is(vp, VROOT); }
int vnode_isnocache(vnode_t vp) { return flag_is(vp, VNOCACHE_DATA); }
void vnode_setnocache(vnode_t vp) { vp->v_flag.fetch_or(VNOCACHE_DATA); }
void vnode_clearnocache(vnode_t vp) { vp->v_flag.fetch_and(~(uint32_t)VNOCACHE_DATA); }
int vnode_isnoreadahead(vnode_t vp) { return flag_is(vp, VRAOFF); }
void vnode_setnoreadahead(vnode_t vp) { vp->v_flag.fetch_or(VRAOFF); }
void vnode_clearnoreadahead(vnode_t vp) { vp->v_flag.fetch_and(~(uint32_t)VRAOFF); }

int vnode_isrecycled(vnode_t vp) {
  g_vnode_lock.lock();
  int r = (vp->v_lflag & (VL_MARKTERM | VL_TERMINATE | VL_DEAD)) != 0;
  g_vnode_lock.unlock();
  return r;
}

void vnode_startwrite(vnode_t vp) {
  g_vnode_lock.lock();
  vp->v_numoutput++;
  g_vnode_lock.unlock();
}

void vnode_writedone(vnode_t vp) {
  g_vnode_lock.lock();
  if (vp->v_numoutput <= 0) {
    g_vnode_lock.unlock();
    panic("vnode_writedone: vnode %p has no write in progress", vp);
  }
  // Waiters may wait for any target (vnode_waitforwrites), not only for the last write or two.
  --vp->v_numoutput;
  g_vnode_cv.broadcast();
  g_vnode_lock.unlock();
}

int vnode_waitforwrites(vnode_t vp, int output_target, int, int, const char *) {
  g_vnode_lock.lock();
  while (vp->v_numoutput > output_target) g_vnode_cv.wait(g_vnode_lock);
  g_vnode_lock.unlock();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Test controls and the slots of other layers.

namespace sk {

size_t vnode_set_limit(size_t limit) {
  g_vnode_lock.lock();
  size_t old = g_limit;
  g_limit = limit;
  g_vnode_lock.unlock();
  return old;
}

size_t vnode_limit() {
  g_vnode_lock.lock();
  size_t l = limit_locked();
  g_vnode_lock.unlock();
  return l;
}

vnode_stats vnode_get_stats() {
  g_vnode_lock.lock();
  vnode_stats s = g_stats;
  s.vnodes = g_table.size();
  s.free = g_nfree;
  g_vnode_lock.unlock();
  return s;
}

int vnode_iocount(vnode_t vp) {
  g_vnode_lock.lock();
  int n = vp->v_iocount;
  g_vnode_lock.unlock();
  return n;
}

int vnode_usecount(vnode_t vp) {
  g_vnode_lock.lock();
  int n = vp->v_usecount;
  g_vnode_lock.unlock();
  return n;
}

int vnode_isdead(vnode_t vp) {
  g_vnode_lock.lock();
  int r = (vp->v_lflag & VL_DEAD) != 0;
  g_vnode_lock.unlock();
  return r;
}

std::vector<vnode_t> mount_vnodes(mount_t mp) {
  std::vector<vnode_t> v;
  g_vnode_lock.lock();
  for (vnode *vp = mp->mnt_vnodes; vp; vp = vp->v_mntnext) v.push_back(vp);
  g_vnode_lock.unlock();
  return v;
}

void **vnode_ubc_slot(vnode_t vp) { return &vp->v_ubcinfo; }
void **vnode_buf_slot(vnode_t vp) { return &vp->v_bufinfo; }
off_t vnode_initial_size(vnode_t vp) { return vp->v_initsize; }

void vnode_set_layer_hooks(vnode_layer layer, const vnode_layer_hooks *hooks) {
  if (layer < 0 || layer >= vnode_layer_count) return;
  g_hooks[layer].store(hooks, std::memory_order_release);
}

} // namespace sk

// The name cache: (directory vnode, name) -> vnode, or a negative entry for a name known not to
// exist. Entries hold no references; each is linked into one of its directory's two lists (its
// positive entries, its negative ones: a create purges the negatives without walking the rest)
// and its vnode's list so that purging either vnode finds its entries, and into one list in age
// order so that the oldest go first when the cache is full. Guarded by vnode_lock, like the vnodes whose counts a
// hit takes; never calls a file system.
#include "vfs/vfs_internal.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

struct ncentry {
  vnode_t nc_dvp = nullptr;
  vnode_t nc_vp = nullptr; // NULL: negative entry
  std::string nc_name;
  ncentry *nc_child_next = nullptr, *nc_child_prev = nullptr; // in nc_dvp->v_ncchildren or v_ncnegatives
  ncentry *nc_link_next = nullptr, *nc_link_prev = nullptr;   // in nc_vp->v_nclinks
  ncentry *nc_age_next = nullptr, *nc_age_prev = nullptr;     // oldest first
};

namespace sk::vfs {
namespace {

struct nckey {
  vnode_t dvp;
  std::string_view name;
  bool operator==(const nckey &o) const { return dvp == o.dvp && name == o.name; }
};

struct nckey_hash {
  size_t operator()(const nckey &k) const {
    return std::hash<std::string_view>()(k.name) ^ (std::hash<const void *>()(k.dvp) * 31);
  }
};

std::unordered_map<nckey, ncentry *, nckey_hash> &g_map =
    *new std::unordered_map<nckey, ncentry *, nckey_hash>;
ncentry *g_age_head = nullptr, *g_age_tail = nullptr;
size_t g_limit = 16384;

constexpr int kNameMax = 255;

bool is_dot_or_dotdot(const char *name, int len) {
  return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

// The directory list that e belongs in.
ncentry *&child_head(ncentry *e) {
  return e->nc_vp ? e->nc_dvp->v_ncchildren : e->nc_dvp->v_ncnegatives;
}

void entry_delete_locked(ncentry *e) {
  g_map.erase(nckey{e->nc_dvp, e->nc_name});
  if (e->nc_child_prev) e->nc_child_prev->nc_child_next = e->nc_child_next;
  else child_head(e) = e->nc_child_next;
  if (e->nc_child_next) e->nc_child_next->nc_child_prev = e->nc_child_prev;
  if (e->nc_vp) {
    if (e->nc_link_prev) e->nc_link_prev->nc_link_next = e->nc_link_next;
    else e->nc_vp->v_nclinks = e->nc_link_next;
    if (e->nc_link_next) e->nc_link_next->nc_link_prev = e->nc_link_prev;
  }
  if (e->nc_age_prev) e->nc_age_prev->nc_age_next = e->nc_age_next;
  else g_age_head = e->nc_age_next;
  if (e->nc_age_next) e->nc_age_next->nc_age_prev = e->nc_age_prev;
  else g_age_tail = e->nc_age_prev;
  delete e;
}

ncentry *find_locked(vnode_t dvp, const char *name, int len) {
  auto it = g_map.find(nckey{dvp, std::string_view(name, (size_t)len)});
  return it == g_map.end() ? nullptr : it->second;
}

bool usable_name(const struct componentname *cnp) {
  return cnp && cnp->cn_nameptr && cnp->cn_namelen > 0 && cnp->cn_namelen <= kNameMax &&
         !is_dot_or_dotdot(cnp->cn_nameptr, cnp->cn_namelen);
}

bool vnode_gone(vnode_t vp) { return (vp->v_lflag & (VL_TERMINATE | VL_DEAD | VL_REUSE)) != 0; }

} // namespace

void cache_enter_locked(vnode_t dvp, vnode_t vp, const char *name, int len) {
  if (!dvp || !name || len <= 0 || len > kNameMax || is_dot_or_dotdot(name, len)) return;
  if (vnode_gone(dvp) || (vp && vnode_gone(vp))) return;
  if (vp && (vp->v_flag.load(std::memory_order_relaxed) & VCANTCACHE)) return;
  if (ncentry *old = find_locked(dvp, name, len)) entry_delete_locked(old);
  if (g_limit == 0) return;
  while (g_map.size() >= g_limit && g_age_head) entry_delete_locked(g_age_head);
  auto *e = new ncentry();
  e->nc_dvp = dvp;
  e->nc_vp = vp;
  e->nc_name.assign(name, (size_t)len);
  ncentry *&head = child_head(e);
  e->nc_child_next = head;
  if (head) head->nc_child_prev = e;
  head = e;
  if (vp) {
    e->nc_link_next = vp->v_nclinks;
    if (vp->v_nclinks) vp->v_nclinks->nc_link_prev = e;
    vp->v_nclinks = e;
  }
  e->nc_age_prev = g_age_tail;
  if (g_age_tail) g_age_tail->nc_age_next = e;
  else g_age_head = e;
  g_age_tail = e;
  g_map.emplace(nckey{dvp, e->nc_name}, e);
}

void cache_purge_locked(vnode_t vp, bool children) {
  while (vp->v_nclinks) entry_delete_locked(vp->v_nclinks);
  if (children) {
    while (vp->v_ncchildren) entry_delete_locked(vp->v_ncchildren);
    while (vp->v_ncnegatives) entry_delete_locked(vp->v_ncnegatives);
  }
}

} // namespace sk::vfs

using namespace sk::vfs;

int cache_lookup(vnode_t dvp, vnode_t *vpp, struct componentname *cnp) {
  *vpp = nullptr;
  if (!dvp || !usable_name(cnp)) return 0;
  host::mutex &lock = vnode_lock();
  lock.lock();
  ncentry *e = find_locked(dvp, cnp->cn_nameptr, cnp->cn_namelen);
  if (!e) {
    lock.unlock();
    return 0;
  }
  if (!(cnp->cn_flags & MAKEENTRY)) {
    entry_delete_locked(e);
    lock.unlock();
    return 0;
  }
  vnode_t vp = e->nc_vp;
  if (!vp) {
    if (cnp->cn_nameiop == CREATE || cnp->cn_nameiop == RENAME) {
      entry_delete_locked(e);
      lock.unlock();
      return 0;
    }
    lock.unlock();
    return ENOENT;
  }
  if (vnode_gone(vp)) {
    entry_delete_locked(e);
    lock.unlock();
    return 0;
  }
  iocount_take_locked(vp);
  lock.unlock();
  *vpp = vp;
  return -1;
}

void cache_enter(vnode_t dvp, vnode_t vp, struct componentname *cnp) {
  if (!usable_name(cnp)) return;
  host::mutex &lock = vnode_lock();
  lock.lock();
  cache_enter_locked(dvp, vp, cnp->cn_nameptr, cnp->cn_namelen);
  lock.unlock();
}

void cache_purge(vnode_t vp) {
  if (!vp) return;
  host::mutex &lock = vnode_lock();
  lock.lock();
  cache_purge_locked(vp, true);
  lock.unlock();
}

void cache_purge_negatives(vnode_t dvp) {
  if (!dvp) return;
  host::mutex &lock = vnode_lock();
  lock.lock();
  while (dvp->v_ncnegatives) entry_delete_locked(dvp->v_ncnegatives);
  lock.unlock();
}

namespace sk {

size_t namecache_entries() {
  host::mutex &lock = vnode_lock();
  lock.lock();
  size_t n = g_map.size();
  lock.unlock();
  return n;
}

size_t namecache_set_limit(size_t limit) {
  host::mutex &lock = vnode_lock();
  lock.lock();
  size_t old = g_limit;
  g_limit = limit;
  while (g_map.size() > g_limit && g_age_head) entry_delete_locked(g_age_head);
  lock.unlock();
  return old;
}

} // namespace sk

// A probe file system for the VFS core's tests: a registered type ("vfsprobe") whose vnodes are
// made directly by the test on a fake mount, each over a probe_node that records the inactive
// and reclaim calls it gets (how many, on which thread, in which order) and can run a test's code
// inside them. Used where the tests need precise control over vnodes rather than a volume.
#pragma once

#include "kpi/kernel.h"
#include "sk/testctl.h"
#include "sk/vfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vfstest {

struct probe_node {
  explicit probe_node(std::string n = "") : name(std::move(n)) {}
  std::string name;
  std::atomic<int> inactives{0};
  std::atomic<int> reclaims{0};
  std::atomic<int> ops{0};         // probe operations (getattr) running now
  std::atomic<int> ops_during_reclaim{0};
  std::thread::id inactive_thread;
  std::thread::id reclaim_thread;
  std::function<void(vnode_t)> on_inactive;
  std::function<void(vnode_t)> on_reclaim;
  std::function<void(vnode_t)> on_getattr;
};

// Order of inactive and reclaim events of all probe nodes: "inactive:<name>", "reclaim:<name>",
// "reclaim-end:<name>".
inline std::mutex &events_lock() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string> &events() {
  static std::vector<std::string> e;
  return e;
}
inline void record(const std::string &what) {
  std::lock_guard<std::mutex> g(events_lock());
  events().push_back(what);
}
inline std::vector<std::string> take_events() {
  std::lock_guard<std::mutex> g(events_lock());
  std::vector<std::string> e;
  e.swap(events());
  return e;
}

inline probe_node *node_of(vnode_t vp) { return static_cast<probe_node *>(vnode_fsnode(vp)); }

inline int probe_inactive(struct vnop_inactive_args *ap) {
  probe_node *n = node_of(ap->a_vp);
  if (!n) return 0;
  n->inactive_thread = std::this_thread::get_id();
  n->inactives++;
  record("inactive:" + n->name);
  if (n->on_inactive) n->on_inactive(ap->a_vp);
  return 0;
}

inline int probe_reclaim(struct vnop_reclaim_args *ap) {
  probe_node *n = node_of(ap->a_vp);
  if (!n) return 0;
  n->reclaim_thread = std::this_thread::get_id();
  if (n->ops.load()) n->ops_during_reclaim++;
  record("reclaim:" + n->name);
  if (n->on_reclaim) n->on_reclaim(ap->a_vp);
  record("reclaim-end:" + n->name);
  n->reclaims++;
  vnode_clearfsnode(ap->a_vp);
  return 0;
}

inline int probe_getattr(struct vnop_getattr_args *ap) {
  probe_node *n = node_of(ap->a_vp);
  if (!n) return EINVAL;
  n->ops++;
  if (n->on_getattr) n->on_getattr(ap->a_vp);
  n->ops--;
  return 0;
}

inline int probe_default(void *) { return 77; }

inline int (**probe_vnodeop_p)(void *) = nullptr;
inline struct vnodeopv_entry_desc probe_entries[] = {
    {&vnop_default_desc, (VOPFUNC)probe_default},
    {&vnop_inactive_desc, (VOPFUNC)probe_inactive},
    {&vnop_reclaim_desc, (VOPFUNC)probe_reclaim},
    {&vnop_getattr_desc, (VOPFUNC)probe_getattr},
    {nullptr, nullptr},
};
inline struct vnodeopv_desc probe_opv = {&probe_vnodeop_p, probe_entries};
inline struct vnodeopv_desc *probe_opv_list[1] = {&probe_opv};
inline int probe_vfs_mount(mount_t, vnode_t, user_addr_t, vfs_context_t) { return 0; }
inline struct vfsops probe_vfsops = [] {
  struct vfsops o = {};
  o.vfs_mount = probe_vfs_mount;
  return o;
}();

// Registers the probe type once per process.
inline void probe_register() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct vfs_fsentry e = {};
    e.vfe_vfsops = &probe_vfsops;
    e.vfe_vopcnt = 1;
    e.vfe_opvdescs = probe_opv_list;
    strcpy(e.vfe_fsname, "vfsprobe");
    e.vfe_flags = VFS_TBLTHREADSAFE | VFS_TBLNOTYPENUM | VFS_TBL64BITREADY;
    vfstable_t h;
    ASSERT_EQ(0, vfs_fsadd(&e, &h));
  });
}

struct make_opts {
  enum vtype type = VREG;
  vnode_t dvp = nullptr;
  bool root = false;
  bool system = false;
  struct componentname *cnp = nullptr;
  uint32_t flags = VNFS_NOCACHE;
};

// A vnode over n on mp, with the one I/O count of its creation.
inline vnode_t make_vnode(mount_t mp, probe_node *n, const make_opts &o = {}) {
  struct vnode_fsparam p = {};
  p.vnfs_mp = mp;
  p.vnfs_vtype = o.type;
  p.vnfs_str = "vfsprobe";
  p.vnfs_dvp = o.dvp;
  p.vnfs_fsnode = n;
  p.vnfs_vops = probe_vnodeop_p;
  p.vnfs_markroot = o.root;
  p.vnfs_marksystem = o.system;
  p.vnfs_cnp = o.cnp;
  p.vnfs_flags = o.flags;
  vnode_t vp = nullptr;
  EXPECT_EQ(0, vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &p, &vp));
  return vp;
}

// A component name over a string the caller keeps alive.
inline struct componentname cn(const std::string &name, uint32_t flags = MAKEENTRY | ISLASTCN,
                               uint32_t op = LOOKUP) {
  struct componentname c = {};
  c.cn_nameiop = op;
  c.cn_flags = flags;
  c.cn_nameptr = const_cast<char *>(name.c_str());
  c.cn_namelen = (int)name.size();
  return c;
}

// A fake mount of the probe type, emptied (every vnode force-flushed) and removed at the end of
// the test.
class probe_mount {
public:
  probe_mount() {
    probe_register();
    mp_ = sk::fake_mount("vfsprobe");
    take_events();
  }
  ~probe_mount() {
    vflush(mp_, nullptr, FORCECLOSE);
    sk::fake_unmount(mp_);
  }
  probe_mount(const probe_mount &) = delete;
  probe_mount &operator=(const probe_mount &) = delete;
  mount_t mp() const { return mp_; }

private:
  mount_t mp_;
};

} // namespace vfstest

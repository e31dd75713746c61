// The registry of file system types: vfs_fsadd builds a type's vnode operation vectors from its
// descriptor tables and records it; vfs_fsremove refuses while mounts of the type exist. Also the
// test controls that list the types, look one up by name, and add fake mounts of a type.
#include "vfs/vfs_internal.h"

#include <cstring>
#include <memory>

namespace sk::vfs {
namespace {

// Keeps the list of registered file system types behind the mount lock, which every function named
// _locked expects its caller to hold. Registration validates the entry and builds the operation
// vectors before taking the lock, then checks name and number, publishes the vectors through the
// descriptors' pointers and lists the record, and runs the type's init once the lock is released.
// Removal undoes this under the same lock. The queries copy details out while holding it, so no
// record pointer leaves through them.
host::mutex &g_mount_lock = *new host::mutex;
// Immortal, so that the records stay reachable (and usable) through the process's exit.
std::vector<vfstable *> &g_types = *new std::vector<vfstable *>;
// Only moves forward, skipping numbers claimed explicitly: with 32 and 33 taken, the next type
// gets 34 and the counter becomes 35.
int g_next_typenum = 32; // numbers the kernel hands out (VFS_TBLNOTYPENUM)

bool typenum_taken_locked(int n) {
  for (vfstable *t : g_types)
    if (t->vt_typenum == n) return true;
  return false;
}

bool handle_known_locked(vfstable *h) {
  for (vfstable *t : g_types)
    if (t == h) return true;
  return false;
}

} // namespace

host::mutex &mount_lock() { return g_mount_lock; }

vfstable *find_type_locked(const char *name) {
  for (vfstable *t : g_types)
    if (t->vt_name == name) return t;
  return nullptr;
}

} // namespace sk::vfs

using namespace sk::vfs;

errno_t vfs_fsadd(struct vfs_fsentry *vfe, vfstable_t *handle) {
  if (!vfe || !handle || !vfe->vfe_vfsops) return EINVAL;
  size_t namelen = strnlen(vfe->vfe_fsname, MFSNAMELEN);
  // strnlen stops at MFSNAMELEN, so that result means the name has no terminator inside its field.
  if (namelen == 0 || namelen >= MFSNAMELEN) return EINVAL;
  if (vfe->vfe_reserv[0] || vfe->vfe_reserv[1]) return EINVAL;
  if (vfe->vfe_vopcnt <= 0 || !vfe->vfe_opvdescs) return EINVAL;
  for (int i = 0; i < vfe->vfe_vopcnt; i++) {
    struct vnodeopv_desc *d = vfe->vfe_opvdescs[i];
    if (!d || !d->opv_desc_vector_p || !d->opv_desc_ops) return EINVAL;
  }

  auto t = std::make_unique<vfstable>();
  t->vt_ops = vfe->vfe_vfsops;
  t->vt_name.assign(vfe->vfe_fsname, namelen);
  t->vt_flags = vfe->vfe_flags;
  for (int i = 0; i < vfe->vfe_vopcnt; i++) {
    VOPFUNC *vec = nullptr;
    int err = build_vector(vfe->vfe_opvdescs[i]->opv_desc_ops, &vec);
    if (err) {
      // No descriptor pointer has been written yet, so freeing the vectors built so far undoes
      // everything.
      for (VOPFUNC *v : t->vt_vectors) delete[] v;
      return err;
    }
    t->vt_vectors.push_back(vec);
    t->vt_vector_ptrs.push_back(vfe->vfe_opvdescs[i]->opv_desc_vector_p);
  }

  host::mutex &ml = mount_lock();
  ml.lock();
  int err = 0;
  // Checked under the same lock hold that later lists the record, so two threads cannot both
  // register one name or number.
  if (find_type_locked(t->vt_name.c_str())) err = EEXIST;
  if (!err) {
    if (vfe->vfe_flags & VFS_TBLNOTYPENUM) {
      while (typenum_taken_locked(g_next_typenum)) g_next_typenum++;
      t->vt_typenum = g_next_typenum++;
    } else if (typenum_taken_locked(vfe->vfe_fstypenum)) {
      err = EEXIST;
    } else {
      t->vt_typenum = vfe->vfe_fstypenum;
    }
  }
  if (err) {
    ml.unlock();
    for (VOPFUNC *v : t->vt_vectors) delete[] v;
    return err;
  }
  kern_strlcpy(t->vt_conf.vfc_name, t->vt_name.c_str(), sizeof(t->vt_conf.vfc_name));
  t->vt_conf.vfc_typenum = t->vt_typenum;
  t->vt_conf.vfc_flags = t->vt_flags;
  // Published only after the last check that can fail; a refused type never changes its
  // descriptors' pointers.
  for (size_t i = 0; i < t->vt_vectors.size(); i++) *t->vt_vector_ptrs[i] = t->vt_vectors[i];
  // From here the list owns the record, until vfs_fsremove deletes it.
  vfstable *raw = t.release();
  g_types.push_back(raw);
  ml.unlock();

  // Called unlocked, so an init that takes the mount lock does not deadlock.
  if (raw->vt_ops->vfs_init) raw->vt_ops->vfs_init(&raw->vt_conf);
  *handle = raw;
  return 0;
}

errno_t vfs_fsremove(vfstable_t handle) {
  host::mutex &ml = mount_lock();
  ml.lock();
  // The handle is only compared by address until it is found in the list, so a stale one is
  // refused without being read.
  if (!handle || !handle_known_locked(handle)) {
    ml.unlock();
    return EINVAL;
  }
  if (handle->vt_refcount > 0) {
    ml.unlock();
    return EBUSY;
  }
  for (size_t i = 0; i < g_types.size(); i++)
    if (g_types[i] == handle) {
      g_types.erase(g_types.begin() + (long)i);
      break;
    }
  for (size_t i = 0; i < handle->vt_vectors.size(); i++) {
    // Cleared only while it still holds this type's vector; a value stored there since by another
    // registration survives.
    if (*handle->vt_vector_ptrs[i] == handle->vt_vectors[i]) *handle->vt_vector_ptrs[i] = nullptr;
    delete[] handle->vt_vectors[i];
  }
  ml.unlock();
  delete handle;
  return 0;
}

namespace sk {

static vfs_type_info info_of(const vfstable *t) {
  return vfs_type_info{t->vt_name, t->vt_typenum, t->vt_flags, t->vt_refcount,
                       (int)t->vt_vectors.size()};
}

std::vector<vfs_type_info> vfs_types() {
  std::vector<vfs_type_info> v;
  host::mutex &ml = mount_lock();
  ml.lock();
  for (vfstable *t : g_types) v.push_back(info_of(t));
  ml.unlock();
  return v;
}

bool vfs_type_lookup(const char *name, vfs_type_info *info) {
  host::mutex &ml = mount_lock();
  ml.lock();
  vfstable *t = name ? find_type_locked(name) : nullptr;
  if (t && info) *info = info_of(t);
  ml.unlock();
  return t != nullptr;
}

} // namespace sk

// The shared set-ups of the extension's state for tests: module globals, geometry-only volume
// records, attached devices and the extension's log lines (see kext_globals.h).
#include "support/kext_globals.h"

#include "ntfs_debug.h"
#include "ntfs_vfsops.h"
#include "sk/dev.h"
#include "sk/testctl.h"
#include "sk/vfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace kt {

// The old globals are saved in the initialiser list, before the body overwrites them. Objects
// whose lives overlap must be destroyed in reverse order, or the globals end up pointing at freed
// objects.
KextGlobals::KextGlobals(const char *name)
    : saved_grp_attr_(ntfs_lock_grp_attr), saved_grp_(ntfs_lock_grp), saved_attr_(ntfs_lock_attr),
      saved_tag_(ntfs_malloc_tag)
{
	ntfs_lock_grp_attr = grp_attr_ = lck_grp_attr_alloc_init();
	ntfs_lock_grp = grp_ = lck_grp_alloc_init(name, grp_attr_);
	ntfs_lock_attr = attr_ = lck_attr_alloc_init();
	ntfs_malloc_tag = tag_ = OSMalloc_Tagalloc(name, OSMT_DEFAULT);
	EXPECT_TRUE(ok()) << "setting up the module globals " << name;
	ntfs_debug_init();
}

KextGlobals::~KextGlobals()
{
	ntfs_debug_deinit();
	EXPECT_EQ(0u, sk::tag_live_count(tag_)) << "allocations of the test's tag were left";
	if (!sk::tag_live_count(tag_))
		OSMalloc_Tagfree(tag_);
	lck_attr_free(attr_);
	lck_grp_free(grp_);
	lck_grp_attr_free(grp_attr_);
	ntfs_lock_grp_attr = saved_grp_attr_;
	ntfs_lock_grp = saved_grp_;
	ntfs_lock_attr = saved_attr_;
	ntfs_malloc_tag = saved_tag_;
}

// Sizes of 512 and 4096 give masks 511 and 4095 and shifts 9 and 12. Neither size may be zero, as
// __builtin_ctz(0) is undefined. Other fields of the record keep their values.
void set_geometry(ntfs_volume *v, uint32_t sector_size, uint32_t cluster_size, unsigned major)
{
	v->sector_size = sector_size;
	v->sector_size_mask = sector_size - 1;
	v->sector_size_shift = (u8)__builtin_ctz(sector_size);
	v->cluster_size = cluster_size;
	v->cluster_size_mask = cluster_size - 1;
	v->cluster_size_shift = (u8)__builtin_ctz(cluster_size);
	v->major_ver = (u8)major;
	v->minor_ver = major >= 3 ? 1 : 2;
}

AttachedDevice::AttachedDevice(const std::string &image_path, uint32_t sector_size,
			       uint32_t flags, bool with_vnode)
    : image(image_path)
{
	static std::atomic<int> next{100};
	seq = next++;
	name = "/dev/disk" + std::to_string(seq) + "s1";
	EXPECT_EQ(0, sk::dev_attach(name.c_str(), image.c_str(), sector_size, flags, &dev)) << image;
	// EXPECT_EQ does not stop the constructor, so dev is tested before a vnode is asked for.
	if (dev != NODEV && with_vnode) {
		EXPECT_EQ(0, sk::devvp_get(name.c_str(), &vp));
	}
}

AttachedDevice::~AttachedDevice()
{
	// The vnode goes before its device is detached. Its buffers are dropped while the reference is
	// still held, and vnode_put gives that reference up last.
	if (vp) {
		sk::buf_vnode_reclaim(vp);
		vnode_recycle(vp);
		vnode_put(vp);
	}
	if (dev != NODEV) {
		sk::dev_fail_off(dev);
		EXPECT_EQ(0, sk::dev_detach(dev));
	}
}

std::vector<std::string> take_ntfs_log()
{
	std::vector<std::string> out;
	// rfind with position 0 matches only at the start of a line. Lines without the prefix are
	// discarded, and a later call cannot get them back.
	for (const std::string &l : sk::log_take())
		if (l.rfind("NTFS-fs ", 0) == 0)
			out.push_back(l);
	return out;
}

} // namespace kt

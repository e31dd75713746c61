// Helpers of the tests of the extension's module-wide services: the lock group, lock attributes,
// memory tag and error reporter set up for one test in objects of the test's own (the globals it
// replaces are put back afterwards), and a small file system type of the test for mounts the
// kernel only counts.
#pragma once

#include <gtest/gtest.h>

#include "sk/testctl.h"
#include "sk/vfs.h"

#include "ntfs_debug.h"
#include "ntfs_vfsops.h"

#include <string>

namespace module_test {

// The module-wide globals a module start makes, in a group and tag named name, for the life of
// the object. The destructor fails the test when allocations of the tag are left, and the lock
// group's free panics when a lock made in it was not destroyed.
class ScopedGlobals {
public:
	explicit ScopedGlobals(const char *name)
	    : saved_grp_attr_(ntfs_lock_grp_attr), saved_grp_(ntfs_lock_grp),
	      saved_attr_(ntfs_lock_attr), saved_tag_(ntfs_malloc_tag)
	{
		ntfs_lock_grp_attr = lck_grp_attr_alloc_init();
		ntfs_lock_grp = lck_grp_alloc_init(name, ntfs_lock_grp_attr);
		ntfs_lock_attr = lck_attr_alloc_init();
		ntfs_malloc_tag = tag_ = OSMalloc_Tagalloc(name, OSMT_DEFAULT);
		EXPECT_TRUE(ntfs_lock_grp_attr && ntfs_lock_grp && ntfs_lock_attr && tag_);
		ntfs_debug_init();
	}
	~ScopedGlobals()
	{
		ntfs_debug_deinit();
		EXPECT_EQ(0u, sk::tag_live_count(tag_)) << "allocations of the test's tag were left";
		if (!sk::tag_live_count(tag_))
			OSMalloc_Tagfree(tag_);
		lck_attr_free(ntfs_lock_attr);
		lck_grp_free(ntfs_lock_grp);
		lck_grp_attr_free(ntfs_lock_grp_attr);
		ntfs_lock_grp_attr = saved_grp_attr_;
		ntfs_lock_grp = saved_grp_;
		ntfs_lock_attr = saved_attr_;
		ntfs_malloc_tag = saved_tag_;
	}
	ScopedGlobals(const ScopedGlobals &) = delete;
	ScopedGlobals &operator=(const ScopedGlobals &) = delete;

	OSMallocTag tag() const { return tag_; }

private:
	lck_grp_attr_t *saved_grp_attr_;
	lck_grp_t *saved_grp_;
	lck_attr_t *saved_attr_;
	OSMallocTag saved_tag_;
	OSMallocTag tag_ = nullptr;
};

// A file system type of the test, registered under name for the life of the object, with a
// vnode operation vector of the given pairs (the default handler answers ENOTSUP).
class ScopedType {
public:
	explicit ScopedType(const char *name, vnodeopv_entry_desc *entries = nullptr)
	{
		desc_ = {&vnodeop_p_, entries ? entries : default_entries_};
		desc_list_[0] = &desc_;
		vfs_fsentry e = {&vfsops_, 1, desc_list_, 0, "", VFS_TBLNOTYPENUM, {}};
		kern_strlcpy(e.vfe_fsname, name, sizeof(e.vfe_fsname));
		EXPECT_EQ(0, vfs_fsadd(&e, &table_)) << "registering " << name;
	}
	~ScopedType()
	{
		if (table_) {
			EXPECT_EQ(0, vfs_fsremove(table_));
		}
	}
	ScopedType(const ScopedType &) = delete;
	ScopedType &operator=(const ScopedType &) = delete;

	int (**vnodeop_p() const)(void *) { return vnodeop_p_; }

private:
	vnodeopv_entry_desc default_entries_[2] = {{&vnop_default_desc, vn_default_error},
						  {nullptr, nullptr}};
	int (**vnodeop_p_)(void *) = nullptr;
	vnodeopv_desc desc_{};
	vnodeopv_desc *desc_list_[1] = {};
	struct vfsops vfsops_ = {};
	vfstable_t table_ = nullptr;
};

} // namespace module_test

// Helpers of the tests of the extension's module-wide services: a small file system type of the
// test for mounts the kernel only counts. (The module globals for one test are set up by
// kt::KextGlobals in support/kext_globals.h.)
#pragma once

#include <gtest/gtest.h>

#include "sk/testctl.h"
#include "sk/vfs.h"

#include "ntfs_vfsops.h"

#include <string>

namespace module_test {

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

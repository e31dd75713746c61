// Module start and stop through the extension loader: the start line, the registration of
// kelvra with its flags and vnode operation vector, stop undoing everything (the memory tag is
// freed, so nothing it allocated is left), a start that fails at each of its steps leaving every
// global as before with the failure lines, stop refused while a mount of the type exists, and
// the panics of a start or stop in the wrong state.
#include <gtest/gtest.h>

#include "sk/kextload.h"
#include "sk/testctl.h"
#include "sk/vfs.h"

#include "module_test_support.h"
#include "ntfs_hash.h"
#include "ntfs_secure.h"
#include "ntfs_vfsops.h"
#include "ntfs_vnops.h"

#include <memory>
#include <string>
#include <vector>

namespace {

const char kStartLine[] = "NTFS driver 3.14.3 [Flags: R/W].";
const char kRegisterFailed[] = "NTFS: Failed to register the NTFS driver.";

// Every global start sets, as one comparable value.
struct module_globals {
	lck_grp_attr_t *grp_attr;
	lck_grp_t *grp;
	lck_attr_t *attr;
	OSMallocTag tag;
	vfstable_t table;
	SDS_ENTRY *sds[4];
	void *hash_table;
	u_long hash_mask;
	int (**vnodeop_p)(void *);

	static module_globals now()
	{
		return {ntfs_lock_grp_attr, ntfs_lock_grp, ntfs_lock_attr, ntfs_malloc_tag,
			ntfs_vfstable,
			{ntfs_file_sds_entry, ntfs_dir_sds_entry, ntfs_file_sds_entry_old,
				ntfs_dir_sds_entry_old},
			ntfs_inode_hash_table, ntfs_inode_hash_mask, ntfs_vnodeop_p};
	}
	bool all_clear() const
	{
		return !grp_attr && !grp && !attr && !tag && !table && !sds[0] && !sds[1] && !sds[2] &&
		       !sds[3] && !hash_table && !hash_mask && !vnodeop_p;
	}
};

uint64_t hashinit_live()
{
	OSMallocTag t = sk::tag_find("kernel.hashinit");
	return t ? sk::tag_live_count(t) : 0;
}

class Module : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(module_globals::now().all_clear()) << "another test left the module set up";
		ASSERT_FALSE(sk::vfs_type_lookup("kelvra"));
		live_before_ = sk::malloc_live_count();
		hash_before_ = hashinit_live();
		sk::log_clear();
	}
	void TearDown() override
	{
		OSKextLoadTag tag = sk_kext_find("com.tevrin.ntfsext");
		if (tag != kOSKextInvalidLoadTag) {
			EXPECT_EQ(kOSReturnSuccess, sk_kext_unload(tag));
		}
		EXPECT_TRUE(module_globals::now().all_clear());
		EXPECT_FALSE(sk::vfs_type_lookup("kelvra"));
		EXPECT_EQ(live_before_, sk::malloc_live_count());
		EXPECT_EQ(hash_before_, hashinit_live());
	}

	// Loads, checks the registration and unloads again.
	void load_and_unload()
	{
		ASSERT_EQ(kOSReturnSuccess, sk_kext_load(&kmod_info));
		ASSERT_TRUE(sk::vfs_type_lookup("kelvra"));
		ASSERT_EQ(kOSReturnSuccess, sk_kext_unload(kmod_info.id));
		EXPECT_TRUE(module_globals::now().all_clear());
	}

	uint64_t live_before_ = 0;
	uint64_t hash_before_ = 0;
};

TEST_F(Module, DeclaresItsIdentity)
{
	EXPECT_STREQ("com.tevrin.ntfsext", kmod_info.name);
	EXPECT_STREQ("3.14.3", kmod_info.version);
	EXPECT_EQ(&ntfs_module_start, kmod_info.start);
	EXPECT_EQ(&ntfs_module_stop, kmod_info.stop);
}

TEST_F(Module, StartRegistersAndStopUndoesEverything)
{
	ASSERT_EQ(kOSReturnSuccess, sk_kext_load(&kmod_info));
	EXPECT_EQ(std::vector<std::string>{kStartLine}, sk::log_lines());

	sk::vfs_type_info info;
	ASSERT_TRUE(sk::vfs_type_lookup("kelvra", &info));
	EXPECT_EQ(0x7Bu, info.flags);
	EXPECT_EQ(1, info.vectors);
	EXPECT_EQ(0, info.mounts);
	ASSERT_NE(nullptr, ntfs_vnodeop_p);
	// Slots the table does not fill answer as the kernel's default does.
	EXPECT_EQ(ENOTSUP, ntfs_vnodeop_p[VNOP_SLOT_whiteout](nullptr));

	EXPECT_STREQ("com.tevrin.filesystems.ntfs", ntfs_lock_grp->grp_name);
	EXPECT_EQ(ntfs_malloc_tag, sk::tag_find("com.tevrin.filesystems.ntfs"));
	// The default security descriptors are the only allocation of the tag.
	EXPECT_EQ(1u, sk::tag_live_count(ntfs_malloc_tag));
	EXPECT_EQ(384u, sk::tag_live_bytes(ntfs_malloc_tag));
	// The inode hash: a power of two of buckets, at most desiredvnodes, all empty.
	ASSERT_NE(nullptr, ntfs_inode_hash_table);
	u_long buckets = ntfs_inode_hash_mask + 1;
	EXPECT_EQ(0u, buckets & ntfs_inode_hash_mask);
	EXPECT_LE(buckets, (u_long)desiredvnodes);
	EXPECT_GT(2 * buckets, (u_long)desiredvnodes);
	for (u_long i = 0; i < buckets; i++)
		ASSERT_EQ(nullptr, ntfs_inode_hash_table[i].lh_first);
	EXPECT_EQ(hash_before_ + 1, hashinit_live());

	sk::log_clear();
	ASSERT_EQ(kOSReturnSuccess, sk_kext_unload(kmod_info.id));
	EXPECT_TRUE(sk::log_lines().empty());
	EXPECT_TRUE(module_globals::now().all_clear());
	EXPECT_FALSE(sk::vfs_type_lookup("kelvra"));
	EXPECT_EQ(nullptr, sk::tag_find("com.tevrin.filesystems.ntfs"));

	// And again: stop left nothing that a second start would trip over.
	load_and_unload();
}

TEST_F(Module, FailedStartsLeaveEveryGlobalAsBefore)
{
	// The allocations of start, in order: group attributes, group, lock attributes, memory
	// tag, default security descriptors, inode hash table.
	struct Case {
		uint64_t nth;
		std::vector<std::string> lines;
	} cases[] = {
		{1, {kStartLine, "NTFS: Failed to allocate a lock element.", kRegisterFailed}},
		{2, {kStartLine, "NTFS: Failed to allocate a lock element.", kRegisterFailed}},
		{3, {kStartLine, "NTFS: Failed to allocate a lock element.", kRegisterFailed}},
		{4, {kStartLine, "NTFS: OSMalloc_Tagalloc() failed.", kRegisterFailed}},
		{5, {kStartLine, "NTFS-fs error (pid 0): ntfs_default_sds_entries_init(): Failed to "
				     "allocate memory for the default $Secure/$DATA/$SDS entries.",
			    kRegisterFailed}},
		{6, {kStartLine, "NTFS-fs error (pid 0): ntfs_inode_hash_init(): Failed to allocate "
				     "ntfs inode hash table.",
			    kRegisterFailed}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("allocation " + std::to_string(c.nth) + " fails");
		sk::alloc_fail_scope scope;
		sk::log_clear();
		sk::alloc_fail_nth(c.nth);
		EXPECT_EQ(kOSKextReturnStartStopError, sk_kext_load(&kmod_info));
		EXPECT_EQ(1u, sk::alloc_failures_injected());
		sk::alloc_fail_off();
		EXPECT_EQ(c.lines, sk::log_lines());
		EXPECT_TRUE(module_globals::now().all_clear());
		EXPECT_FALSE(sk::vfs_type_lookup("kelvra"));
		EXPECT_EQ(kOSKextInvalidLoadTag, sk_kext_find("com.tevrin.ntfsext"));
		EXPECT_EQ(live_before_, sk::malloc_live_count());
		EXPECT_EQ(hash_before_, hashinit_live());
		load_and_unload();
	}
	// Past the last allocation, start succeeds.
	sk::alloc_fail_scope scope;
	sk::alloc_fail_nth(7);
	load_and_unload();
	EXPECT_EQ(0u, sk::alloc_failures_injected());
}

TEST_F(Module, RegistrationFailureUndoesFromTheInodeHash)
{
	// Another file system has taken the name.
	auto other = std::make_unique<module_test::ScopedType>("kelvra");
	sk::log_clear();
	EXPECT_EQ(kOSKextReturnStartStopError, sk_kext_load(&kmod_info));
	EXPECT_EQ((std::vector<std::string>{kStartLine,
			  "NTFS-fs error (pid 0): ntfs_module_start(): vfs_fsadd() failed (error 17).",
			  kRegisterFailed}),
		  sk::log_lines());
	EXPECT_TRUE(module_globals::now().all_clear());
	EXPECT_EQ(live_before_, sk::malloc_live_count());
	EXPECT_EQ(hash_before_, hashinit_live());
	other.reset();
	load_and_unload();
}

TEST_F(Module, StopRefusedWhileAMountOfTheTypeExists)
{
	ASSERT_EQ(kOSReturnSuccess, sk_kext_load(&kmod_info));
	module_globals before = module_globals::now();
	mount_t mp = sk::fake_mount("kelvra");
	ASSERT_NE(nullptr, mp);
	sk::log_clear();

	EXPECT_EQ(KERN_FAILURE, ntfs_module_stop(&kmod_info, nullptr));
	EXPECT_EQ(kOSKextReturnStartStopError, sk_kext_unload(kmod_info.id));
	const std::string busy = "NTFS: Failed to unregister the NTFS driver because there are "
				 "mounted NTFS volumes.";
	EXPECT_EQ((std::vector<std::string>{busy, busy}), sk::log_lines());
	// Still registered and fully set up.
	sk::vfs_type_info info;
	ASSERT_TRUE(sk::vfs_type_lookup("kelvra", &info));
	EXPECT_EQ(1, info.mounts);
	module_globals after = module_globals::now();
	EXPECT_EQ(0, memcmp(&before, &after, sizeof(before)));
	EXPECT_EQ(1u, sk::tag_live_count(ntfs_malloc_tag));

	sk::fake_unmount(mp);
	sk::log_clear();
	EXPECT_EQ(kOSReturnSuccess, sk_kext_unload(kmod_info.id));
	EXPECT_TRUE(sk::log_lines().empty());
}

TEST_F(Module, RetainsKeepTheLoaderFromStopping)
{
	ASSERT_EQ(kOSReturnSuccess, sk_kext_load(&kmod_info));
	// What a volume record holds until it is released.
	ASSERT_EQ(kOSReturnSuccess, OSKextRetainKextWithLoadTag(kmod_info.id));
	sk::log_clear();
	EXPECT_EQ(kOSKextReturnInUse, sk_kext_unload(kmod_info.id));
	EXPECT_TRUE(sk::log_lines().empty()) << "stop must not have run";
	EXPECT_TRUE(sk::vfs_type_lookup("kelvra"));
	EXPECT_NE(nullptr, ntfs_malloc_tag);
	ASSERT_EQ(kOSReturnSuccess, OSKextReleaseKextWithLoadTag(kmod_info.id));
	EXPECT_EQ(kOSReturnSuccess, sk_kext_unload(kmod_info.id));
}

TEST_F(Module, StartWhenSetUpAndStopWhenNotPanic)
{
	sk::panic_throws throws;
	try {
		ntfs_module_stop(&kmod_info, nullptr);
		ADD_FAILURE() << "stop without start did not panic";
	} catch (const sk::kernel_panic &p) {
		EXPECT_EQ("ntfs_module_stop(): Lock(s) and/or malloc tag not yet initialized.\n",
			  p.message());
	}
	ASSERT_EQ(kOSReturnSuccess, sk_kext_load(&kmod_info));
	module_globals before = module_globals::now();
	try {
		ntfs_module_start(&kmod_info, nullptr);
		ADD_FAILURE() << "a second start did not panic";
	} catch (const sk::kernel_panic &p) {
		EXPECT_EQ("ntfs_module_start(): Lock(s) and/or malloc tag already initialized.\n",
			  p.message());
	}
	module_globals after = module_globals::now();
	EXPECT_EQ(0, memcmp(&before, &after, sizeof(before)));
	EXPECT_TRUE(sk::vfs_type_lookup("kelvra"));
}

} // namespace

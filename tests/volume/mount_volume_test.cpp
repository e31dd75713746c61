// Mounting real volumes through the kernel's mount path: every volume of the standard fixture set
// and the Windows-made volumes, read-only. The free space, name, serial and version agree with
// the independent tools; a browsable mount is read-only; the options, remount refusals, vget of
// the root and of reserved records, busy and forced unmounts and the volume attributes; nothing
// of the extension stays allocated or retained.
#include "mount_cases.h"

#include "support/mount_harness.h"

#include "ntfs_hash.h"
#include "ntfs_inode.h"

#include "sk/kextload.h"

#include <functional>
#include <set>
#include <sstream>

using namespace mount_test;

namespace {

class MountOf : public kt::ModuleTest<::testing::TestWithParam<VolumeCase>> {};

TEST_P(MountOf, ReadOnlyAgreesWithTheTools)
{
	std::string image = GetParam().image();
	ASSERT_FALSE(image.empty());
	auto info = ntfsinfo_fields(image);
	auto fs = fsstat_fields(image);
	{
		kt::VolumeMount m(image, kt::MountSpec::ro());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		ntfs_volume *vol = m.vol;
		EXPECT_TRUE(vfs_isrdonly(m.mp));
		EXPECT_TRUE(vfs_flags(m.mp) & MNT_IGNORE_OWNERSHIP);
		EXPECT_TRUE(NVolReadOnly(vol));
		EXPECT_FALSE(NVolErrors(vol)) << ::testing::PrintToString(m.log);
		struct vfsstatfs *sfs = vfs_statfs(m.mp);
		EXPECT_EQ((uint64_t)field(info, "Free Clusters"), sfs->f_bfree);
		EXPECT_EQ((uint64_t)field(info, "Free Clusters"), sfs->f_bavail);
		EXPECT_EQ((uint64_t)field(info, "Volume Size in Clusters"), sfs->f_blocks);
		EXPECT_EQ((uint32_t)field(info, "Cluster Size"), sfs->f_bsize);
		EXPECT_EQ(info["Volume Name"], std::string(vol->vol_name));
		EXPECT_EQ((unsigned long long)field(fs, "Volume Serial Number", 16), vol->serial_no);
		std::string version = info["Volume Version"];
		EXPECT_EQ(version, std::to_string(vol->major_ver) + "." +
				std::to_string(vol->minor_ver));
		EXPECT_EQ((uint32_t)vol->major_ver << 8 | vol->minor_ver, sfs->f_fssubtype);
		EXPECT_TRUE(m.logged("NTFS volume name " + info["Volume Name"] + ", version " +
				version + "."));
		EXPECT_TRUE(m.lines_with("NTFS-fs error").empty()) << ::testing::PrintToString(m.log);
		ASSERT_EQ(0, m.unmount());
	}
	EXPECT_EQ(0, disk_volume_flags(image) & VOLUME_IS_DIRTY);
}

INSTANTIATE_TEST_SUITE_P(Volumes, MountOf, ::testing::ValuesIn(volume_cases()),
		[](const auto &info) { return info.param.label; });

class Mount : public kt::ModuleTest<::testing::Test> {};

// Read-write access needs nobrowse: a browsable mount is read-only whatever was asked.
TEST_F(Mount, BrowsableMountIsReadOnly)
{
	std::string image = kt::fixture_copy("empty-c4096.img");
	kt::MountSpec spec;
	spec.rdonly_flag = false;
	kt::VolumeMount m(image, spec);
	ASSERT_EQ(0, m.err);
	EXPECT_TRUE(vfs_isrdonly(m.mp));
	EXPECT_TRUE(NVolReadOnly(m.vol));
	EXPECT_FALSE(m.vol->vol_flags & VOLUME_IS_DIRTY);
}

// The device block size is raised to a sector of the volume; compression needs clusters of at
// most 4096 bytes, and the shared compression buffer lives exactly while such a volume does.
TEST_F(Mount, SectorAndClusterSizes)
{
	struct Case {
		const char *fixture;
		int devblocksize;
		bool compression;
	} cases[] = {
		{"empty-c4096.img", 512, true},
		{"empty-c4096-s4096.img", 4096, true},
		{"empty-c8192.img", 512, false},
		{"empty-c65536.img", 512, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.fixture);
		kt::VolumeMount m(kt::fixture(c.fixture), kt::MountSpec::ro());
		ASSERT_EQ(0, m.err);
		EXPECT_EQ(c.devblocksize, vfs_devblocksize(m.mp));
		EXPECT_EQ(c.compression, NVolCompressionEnabled(m.vol));
		EXPECT_EQ(c.compression, ntfs_compression_buffer != nullptr);
		EXPECT_EQ(c.compression ? 1 : 0, ntfs_compression_users);
		// The default upcase table stays only for volumes that share it.
		EXPECT_EQ(m.vol->upcase == ntfs_default_upcase ? 1 : 0, ntfs_default_upcase_users);
	}
	EXPECT_EQ(nullptr, ntfs_compression_buffer);
	EXPECT_EQ(nullptr, ntfs_default_upcase);
}

TEST_F(Mount, CaseSensitivityFollowsTheOptionWord)
{
	std::string image = kt::fixture("empty-c4096.img");
	struct Case {
		uint8_t major, minor;
		uint32_t opts;
		bool sensitive;
	} cases[] = {
		{1, 0, 0, false},
		{1, 0, NTFS_MOUNT_CASE_SENSITIVE, true},
		{1, 5, NTFS_MOUNT_CASE_SENSITIVE, true},
		{2, 0, NTFS_MOUNT_CASE_SENSITIVE, false},
		{0, 0, NTFS_MOUNT_CASE_SENSITIVE, false},
	};
	for (const Case &c : cases) {
		kt::MountSpec spec;
		spec.major_ver = c.major;
		spec.minor_ver = c.minor;
		spec.option_flags = c.opts;
		kt::VolumeMount m(image, spec);
		ASSERT_EQ(0, m.err);
		EXPECT_EQ(c.sensitive, NVolCaseSensitive(m.vol)) << int(c.major) << "." << int(c.minor);
	}
}

TEST_F(Mount, RemountCannotUpgradeOrChangeCaseSensitivity)
{
	std::string image = kt::fixture_copy("empty-c4096.img");
	kt::VolumeMount m(image, kt::MountSpec::ro());
	ASSERT_EQ(0, m.err);
	EXPECT_EQ(EROFS, m.update(MNT_DONTBROWSE));
	EXPECT_TRUE(vfs_isrdonly(m.mp));
	EXPECT_EQ(EINVAL, m.update(MNT_RDONLY, NTFS_MOUNT_CASE_SENSITIVE));
	EXPECT_TRUE(m.logged("Cannot change case sensitivity semantics via remount.  You need to "
			"unmount and then mount again with the desired options."));
	EXPECT_EQ(0, m.update(MNT_RDONLY));
	// Each update's retain was given back: only the volume's own one is held.
	EXPECT_EQ(1, sk_kext_retain_count(sk_kext_find(NTFS_KEXT_ID)));
}

TEST_F(Mount, VgetOfTheRootAndOfReservedRecords)
{
	kt::VolumeMount m(kt::fixture("populated.img"), kt::MountSpec::ro());
	ASSERT_EQ(0, m.err);
	vnode_t root = nullptr, vp = nullptr;
	ASSERT_EQ(0, ntfs_root(m.mp, &root, vfs_context_current()));
	EXPECT_EQ(m.vol->root_ni->vn, root);
	for (uint64_t ino : {2, 5}) {
		ASSERT_EQ(0, ntfs_vget(m.mp, ino, &vp, vfs_context_current())) << ino;
		EXPECT_EQ(root, vp) << ino;
		vnode_put(vp);
	}
	sk::log_clear();
	for (uint64_t ino : {0, 1, 3, 6, 11, 15}) {
		EXPECT_EQ(ENOENT, ntfs_vget(m.mp, ino, &vp, vfs_context_current())) << ino;
		EXPECT_EQ(nullptr, vp);
	}
	EXPECT_TRUE(kt::take_ntfs_log().empty());
	vnode_put(root);
}

TEST_F(Mount, UnmountWithABusyVnodeIsRefusedUntilForced)
{
	kt::VolumeMount m(kt::fixture("populated.img"), kt::MountSpec::ro());
	ASSERT_EQ(0, m.err);
	// A record past the files of $Extend (which are system files) holds an ordinary file or
	// directory.
	vnode_t vp = nullptr;
	uint64_t ino = 64;
	for (; ino < 128 && ntfs_vget(m.mp, ino, &vp, vfs_context_current()); ino++)
		;
	ASSERT_NE(nullptr, vp);
	ASSERT_EQ(0, vnode_ref(vp));
	vnode_put(vp);
	EXPECT_EQ(EBUSY, m.unmount());
	EXPECT_TRUE(m.mounted());
	EXPECT_TRUE(m.logged("Cannot unmount (vflush() returned error 16).  Are there open files "
			"keeping the volume busy?"));
	ASSERT_EQ(0, m.unmount(MNT_FORCE));
	vnode_rele(vp);
}

// An inode that outlives its mount keeps the volume record (and the extension) until it goes: the
// unmount leaves the release to the last inode's free.
TEST_F(Mount, LastInodeReleasesTheVolumeAfterUnmount)
{
	kt::VolumeMount m(kt::fixture("populated.img"), kt::MountSpec::ro());
	ASSERT_EQ(0, m.err);
	ntfs_volume *vol = m.vol;
	// An inode of the cache without a vnode, as one still being read would be.
	ntfs_inode_key key = {100, nullptr, 0, 0, 0};
	ntfs_inode *ni = ntfs_inode_hash_get(vol, &key);
	ASSERT_NE(nullptr, ni);
	ASSERT_EQ(nullptr, ni->vn);
	ASSERT_EQ(0, m.unmount(MNT_FORCE));
	EXPECT_TRUE(NVolPostponedRelease(vol));
	OSKextLoadTag tag = sk_kext_find(NTFS_KEXT_ID);
	EXPECT_EQ(1, sk_kext_retain_count(tag));
	EXPECT_EQ(kOSKextReturnInUse, module_.unload());
	EXPECT_GT(module_.extra_allocations(), 0);
	// The last inode's end frees the record and drops its retain.
	EXPECT_EQ(0, ntfs_inode_reclaim(ni));
	EXPECT_EQ(0, sk_kext_retain_count(tag));
}

TEST_F(Mount, UnmountWithABusyRootIsRefused)
{
	kt::VolumeMount m(kt::fixture("empty-c4096.img"), kt::MountSpec::ro());
	ASSERT_EQ(0, m.err);
	vnode_t root = nullptr;
	ASSERT_EQ(0, ntfs_root(m.mp, &root, vfs_context_current()));
	ASSERT_EQ(0, vnode_ref(root));
	vnode_put(root);
	EXPECT_EQ(EBUSY, m.unmount());
	EXPECT_TRUE(m.logged("root vnode is busy"));
	vnode_rele(root);
	EXPECT_EQ(0, m.unmount());
}

TEST_F(Mount, AttributesOfTheVolume)
{
	std::string image = kt::windows_journal_volume();
	kt::VolumeMount m(image, kt::MountSpec::ro());
	ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
	ntfs_volume *vol = m.vol;
	struct vfs_attr fsa;
	char name[MAXPATHLEN] = {};
	memset(&fsa, 0, sizeof(fsa));
	fsa.f_vol_name = name;
	fsa.f_active = VFSATTR_f_vol_name | VFSATTR_f_uuid | VFSATTR_f_capabilities |
			VFSATTR_f_attributes | VFSATTR_f_backup_time;
	ASSERT_EQ(0, ntfs_getattr(m.mp, &fsa, vfs_context_current()));
	EXPECT_STREQ("Test volume", name);
	EXPECT_TRUE(NVolHasGUID(vol));
	EXPECT_TRUE(VFSATTR_IS_SUPPORTED(&fsa, f_uuid));
	EXPECT_EQ(0, memcmp(fsa.f_uuid, vol->uuid, 16));
	uint64_t used = (uint64_t)(vol->nr_mft_records - vol->nr_free_mft_records);
	EXPECT_EQ(used, fsa.f_objcount);
	EXPECT_EQ(used / 4, fsa.f_dircount);
	EXPECT_EQ(used - used / 4, fsa.f_filecount);
	EXPECT_EQ((uint64_t)vol->nr_free_clusters, fsa.f_bfree);
	EXPECT_EQ(0x2ECFu, fsa.f_capabilities.capabilities[VOL_CAPABILITIES_FORMAT]);
	EXPECT_EQ(0x6382u, fsa.f_capabilities.capabilities[VOL_CAPABILITIES_INTERFACES]);
	EXPECT_EQ(0x4E54, fsa.f_signature);
	EXPECT_EQ(0x301u, fsa.f_fssubtype);
	EXPECT_EQ(vol->root_ni->creation_time.tv_sec, fsa.f_create_time.tv_sec);
	// The backup time comes from the root's Finder information, read on first need.
	EXPECT_TRUE(VFSATTR_IS_SUPPORTED(&fsa, f_backup_time));
	EXPECT_TRUE(NInoValidBackupTime(vol->root_ni));
	EXPECT_EQ(vol->root_ni->backup_time.tv_sec, fsa.f_backup_time.tv_sec);
	// A read-only volume has nothing to sync; renaming needs what is not built yet and says so.
	EXPECT_EQ(0, ntfs_sync(m.mp, MNT_WAIT, vfs_context_current()));
	memset(&fsa, 0, sizeof(fsa));
	kern_strlcpy(name, "Test volume", sizeof(name));
	fsa.f_vol_name = name;
	fsa.f_active = VFSATTR_f_vol_name;
	EXPECT_EQ(0, ntfs_setattr(m.mp, &fsa, vfs_context_current()));
	kern_strlcpy(name, "Renamed", sizeof(name));
	EXPECT_EQ(ENOTSUP, ntfs_setattr(m.mp, &fsa, vfs_context_current()));
	EXPECT_STREQ("Test volume", vol->vol_name);

	// A volume made by mkntfs has no GUID.
	kt::VolumeMount e(kt::fixture("empty-c4096.img"), kt::MountSpec::ro());
	ASSERT_EQ(0, e.err);
	EXPECT_FALSE(NVolHasGUID(e.vol));
}

} // namespace

// Read-write mounts of real volumes: the dirty flag is set on disk while mounted and clear after a
// clean unmount, remounting read-only leaves the volume clean, and the volume passes every checker
// that accepted it before; a damaged volume is refused read-write where the damage is seen, and
// never left with damage the checker did not see before.
#include "mount_cases.h"

#include "ntfs_inode.h"
#include "sk/dev.h"
#include "sk/kextload.h"
#include "sk/vfs.h"

using namespace mount_test;

namespace {

class MountReadWrite : public kt::ModuleTest<::testing::TestWithParam<VolumeCase>> {};

class MountReadWriteOnce : public kt::ModuleTest<::testing::Test> {};

class MountDamagedReadWrite : public kt::ModuleTest<::testing::TestWithParam<Damage>> {};

TEST_P(MountReadWrite, MarksDirtyAndUnmountsClean)
{
	std::string image = GetParam().image();
	ASSERT_FALSE(image.empty());
	long long flags_before = disk_volume_flags(image);
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		EXPECT_FALSE(vfs_isrdonly(m.mp));
		EXPECT_FALSE(NVolReadOnly(m.vol));
		EXPECT_TRUE(m.vol->vol_flags & VOLUME_IS_DIRTY);
		ASSERT_EQ(0, ntfs_sync(m.mp, MNT_WAIT, vfs_context_current()));
		EXPECT_EQ(flags_before | VOLUME_IS_DIRTY, disk_volume_flags(image));
		ASSERT_EQ(0, m.unmount());
	}
	EXPECT_EQ(flags_before, disk_volume_flags(image));
	std::string report;
	EXPECT_EQ(0, fsck(image, &report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Volumes, MountReadWrite, ::testing::ValuesIn(volume_cases()),
		[](const auto &info) { return info.param.label; });

TEST_F(MountReadWriteOnce, RemountReadOnlyLeavesTheVolumeClean)
{
	std::string image = kt::fixture_copy("populated.img");
	kt::VolumeMount m(image, kt::MountSpec::rw());
	ASSERT_EQ(0, m.err);
	ASSERT_EQ(0, m.update(MNT_RDONLY | MNT_DONTBROWSE));
	EXPECT_TRUE(NVolReadOnly(m.vol));
	EXPECT_TRUE(vfs_isrdonly(m.mp));
	EXPECT_EQ(0, disk_volume_flags(image) & VOLUME_IS_DIRTY);
	// Once read-only, always read-only.
	EXPECT_EQ(EROFS, m.update(MNT_DONTBROWSE));
	EXPECT_TRUE(m.logged("Remounting read/write is not supported"));
	EXPECT_TRUE(vfs_isrdonly(m.mp));
	ASSERT_EQ(0, m.unmount());
	std::string report;
	EXPECT_EQ(0, fsck(image, &report)) << report;
	EXPECT_EQ(0, disk_volume_flags(image) & VOLUME_IS_DIRTY);
}

// Every independent checker that accepted the volume before a read-write mount accepts it after
// (a few of them fail on some volumes whatever wrote them, so the pristine volume is the
// baseline).
TEST_F(MountReadWriteOnce, PassesEveryChecker)
{
	for (const VolumeCase &c : volume_cases()) {
		if (c.label != "populated" && c.label != "windows_lastaccess")
			continue;
		SCOPED_TRACE(c.label);
		std::string image = c.image();
		ASSERT_FALSE(image.empty());
		std::set<std::string> before = check_failures(image);
		{
			kt::VolumeMount m(image, kt::MountSpec::rw());
			ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
			ASSERT_EQ(0, m.unmount());
		}
		for (const std::string &f : check_failures(image))
			EXPECT_TRUE(before.count(f)) << f << " fails after the read-write mount";
	}
}

// A volume with errors stays marked dirty on disk when remounted read-only.
TEST_F(MountReadWriteOnce, RemountReadOnlyKeepsADirtyVolumeDirty)
{
	std::string image = kt::fixture_copy("bad-dirty.img");
	kt::VolumeMount m(image, kt::MountSpec::rw());
	ASSERT_EQ(0, m.err);
	EXPECT_TRUE(NVolErrors(m.vol));
	ASSERT_EQ(0, m.update(MNT_RDONLY | MNT_DONTBROWSE));
	EXPECT_TRUE(m.logged("Volume has errors.  Leaving volume marked dirty.  Run chkdsk."));
	EXPECT_TRUE(NVolReadOnly(m.vol));
	EXPECT_EQ(VOLUME_IS_DIRTY, disk_volume_flags(image) & VOLUME_IS_DIRTY);
}

// The flag writer writes only what changes, and only the flags it may change; the dirty flag it
// set at mount is cleared at unmount.
TEST_F(MountReadWriteOnce, VolumeFlagWrites)
{
	std::string image = kt::fixture_copy("empty-c4096.img");
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		ntfs_volume *vol = m.vol;
		dev_t dev = (dev_t)vol->dev;
		ASSERT_EQ(0, ntfs_sync(m.mp, MNT_WAIT, vfs_context_current()));
		u16 flags = vol->vol_flags;
		EXPECT_EQ(VOLUME_IS_DIRTY, flags);
		sk::dev_reset_counters(dev);
		EXPECT_EQ(0, ntfs_volume_flags_write(vol, flags));
		EXPECT_EQ(0, ntfs_volume_flags_set(vol, 0x0100));
		EXPECT_EQ(0, ntfs_volume_flags_clear(vol, 0x0100));
		EXPECT_EQ(flags, vol->vol_flags);
		ASSERT_EQ(0, ntfs_sync(m.mp, MNT_WAIT, vfs_context_current()));
		EXPECT_EQ(0u, sk::dev_get_counters(dev).bytes_written);
		EXPECT_EQ(0, ntfs_volume_flags_set(vol, VOLUME_MODIFIED_BY_CHKDSK | 0x0100));
		EXPECT_EQ(flags | VOLUME_MODIFIED_BY_CHKDSK, vol->vol_flags);
		ASSERT_EQ(0, ntfs_sync(m.mp, MNT_WAIT, vfs_context_current()));
		EXPECT_EQ(flags | VOLUME_MODIFIED_BY_CHKDSK, disk_volume_flags(image));
		EXPECT_EQ(0, ntfs_volume_flags_clear(vol, VOLUME_MODIFIED_BY_CHKDSK));
		ASSERT_EQ(0, m.unmount());
	}
	EXPECT_EQ(0, disk_volume_flags(image));
}

TEST_F(MountReadWriteOnce, MftWithAnAttributeList)
{
	std::string image = kt::fixture_copy("empty-c4096.img");
	std::string cmd = "python3 " + kt::shq(std::string(KELVRA_TEST_DATA) +
			"/damage_system_files.py") + " " + kt::shq(image) + " mft-list " +
			kt::shq(KELVRA_SHARED_TOOLS);
	ASSERT_EQ(0, kt::run(cmd + " 2>&1")) << cmd;
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		EXPECT_TRUE(NInoAttrList(m.vol->mft_ni));
		ASSERT_EQ(0, m.unmount());
	}
	std::string report;
	EXPECT_EQ(0, fsck(image, &report)) << report;
}

TEST_P(MountDamagedReadWrite, RefusedOrLeftNoWorse)
{
	const Damage &d = GetParam();
	std::string image = kt::fixture_copy(d.fixture);
	ASSERT_FALSE(image.empty());
	std::set<std::string> before = fsck_errors(image);
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		EXPECT_EQ(d.rw_err, m.err) << ::testing::PrintToString(m.log);
		if (m.mounted()) {
			EXPECT_EQ(0, m.unmount());
		}
		if (d.rw_line) {
			EXPECT_TRUE(m.logged(d.rw_line)) << ::testing::PrintToString(m.log);
		}
		if (d.rw_err) {
			EXPECT_TRUE(m.logged("Mount failed (error " + std::to_string(d.rw_err) + ")."));
		}
	}
	std::set<std::string> after = fsck_errors(image);
	for (const std::string &e : after)
		EXPECT_TRUE(before.count(e)) << "new damage: " << e;
	// A volume that came dirty stays dirty for chkdsk to see.
	if (std::string(d.fixture) == "bad-dirty.img") {
		EXPECT_EQ(VOLUME_IS_DIRTY, disk_volume_flags(image) & VOLUME_IS_DIRTY);
	}
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MountDamagedReadWrite, ::testing::ValuesIn(kDamages),
		damage_name);

} // namespace

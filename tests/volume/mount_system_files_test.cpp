// The $MFT bootstrap and the system files on volumes damaged where a mount reads first: an
// attribute list in $MFT's record 0 (valid, with an entry shorter than its head, with a name past
// its entry, with the wrong sequence number), $MFT/$DATA claiming more clusters than its runs
// map, an $AttrDef of absurd size, a volume GUID whose value reaches past its attribute, and a
// volume that reaches past the end of its device. Each is mounted or refused with its message,
// never read past a record or looped on.
#include "support/fixtures.h"
#include "support/mount_harness.h"

#include "ntfs_inode.h"
#include "sk/kextload.h"
#include "sk/vfs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A private copy of a fixture damaged by damage_system_files.py.
std::string damaged(const std::string &fixture, const std::string &kind)
{
	std::string image = kt::fixture_copy(fixture);
	std::string cmd = "python3 " + kt::shq(std::string(KELVRA_TEST_DATA) +
			"/damage_system_files.py") + " " + kt::shq(image) + " " + kind + " " +
			kt::shq(KELVRA_SHARED_TOOLS);
	EXPECT_EQ(0, kt::run(cmd + " 2>&1")) << cmd;
	return image;
}

const char kCorrupt[] = "  $MFT is corrupt.  Run chkdsk.";

class MountSystemFiles : public kt::ModuleTest<::testing::Test> {};

TEST_F(MountSystemFiles, MftWithAnAttributeListMounts)
{
	std::string image = damaged("empty-c4096.img", "mft-list");
	kt::VolumeMount m(image, kt::MountSpec::ro());
	ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
	EXPECT_TRUE(NInoAttrList(m.vol->mft_ni));
	EXPECT_EQ(4u * 32, m.vol->mft_ni->attr_list_size);
	EXPECT_FALSE(NVolErrors(m.vol));
}

// Every entry before the first $DATA one is checked whole before it is read or skipped.
TEST_F(MountSystemFiles, MalformedAttributeListEntriesAreCorruption)
{
	for (const char *kind : {"mft-list-short", "mft-list-name", "mft-list-seq"}) {
		SCOPED_TRACE(kind);
		kt::VolumeMount m(damaged("empty-c4096.img", kind), kt::MountSpec::ro());
		EXPECT_EQ(EIO, m.err);
		EXPECT_TRUE(m.logged(std::string("ntfs_mft_inode_get(): Could not find first extent of "
				"$DATA attribute in attribute list.") + kCorrupt))
				<< ::testing::PrintToString(m.log);
		EXPECT_TRUE(m.logged("Mount failed (error 5)."));
	}
}

// $MFT/$DATA claims twice the clusters of its runs: the extent walk ends with an error instead of
// asking for the missing extent for ever.
TEST_F(MountSystemFiles, IncompleteMftRunlistIsRefused)
{
	kt::VolumeMount m(damaged("empty-c4096.img", "mft-alloc-double"), kt::MountSpec::ro());
	EXPECT_EQ(EIO, m.err);
	EXPECT_TRUE(m.logged("Failed to load the complete runlist for $MFT/$DATA.  Driver bug or "
			"corrupt $MFT.  Run chkdsk.") ||
			m.logged("Corrupt attribute extent would cause endless loop, aborting."))
			<< ::testing::PrintToString(m.log);
}

// An attribute list that names the first extent again where the next one should be: the walk
// would find the same extent for ever, and stops instead.
TEST_F(MountSystemFiles, MftExtentWalkThatDoesNotAdvanceIsRefused)
{
	kt::VolumeMount m(damaged("empty-c4096.img", "mft-list-repeat"), kt::MountSpec::ro());
	EXPECT_EQ(EIO, m.err);
	EXPECT_TRUE(m.logged(std::string("ntfs_mft_inode_get(): Corrupt attribute extent would cause "
			"endless loop, aborting.") + kCorrupt)) << ::testing::PrintToString(m.log);
}

// A size from a damaged record never decides how much the mount allocates.
TEST_F(MountSystemFiles, HugeAttrDefIsRefused)
{
	kt::VolumeMount m(damaged("empty-c4096.img", "attrdef-huge"), kt::MountSpec::ro());
	EXPECT_EQ(EINVAL, m.err);
	EXPECT_TRUE(m.logged("ntfs_attrdef_load(): Failed to initialize attribute definitions table."));
	EXPECT_TRUE(m.logged("Failed to load system files (error 22)."));
}

// The volume GUID is taken only from a whole value: one reaching past its attribute record is
// damage to $Volume (refused with "Run chkdsk."), one too short for a GUID is no GUID.
TEST_F(MountSystemFiles, VolumeGuidMustBeWhole)
{
	for (const char *kind : {"objid-long", "objid-short"}) {
		SCOPED_TRACE(kind);
		std::string image = kt::windows_journal_volume();
		std::string cmd = "python3 " + kt::shq(std::string(KELVRA_TEST_DATA) +
				"/damage_system_files.py") + " " + kt::shq(image) + " " + kind + " " +
				kt::shq(KELVRA_SHARED_TOOLS);
		ASSERT_EQ(0, kt::run(cmd + " 2>&1")) << cmd;
		kt::VolumeMount m(image, kt::MountSpec::ro());
		if (std::string(kind) == "objid-long") {
			EXPECT_EQ(EIO, m.err);
			EXPECT_TRUE(m.logged("Run chkdsk.")) << ::testing::PrintToString(m.log);
			continue;
		}
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		EXPECT_FALSE(NVolHasGUID(m.vol));
		EXPECT_STREQ("Test volume", m.vol->vol_name);
	}
}

// A volume larger than its device would lose what is written past the device's end: it is
// mounted read-only with a warning even when read-write was asked for.
TEST_F(MountSystemFiles, VolumePastTheEndOfItsDeviceIsReadOnly)
{
	std::string image = kt::fixture_copy("populated.img");
	ASSERT_EQ(0, kt::run("truncate -s 60M " + kt::shq(image)));
	kt::VolumeMount m(image, kt::MountSpec::rw());
	ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
	EXPECT_TRUE(vfs_isrdonly(m.mp));
	EXPECT_TRUE(NVolReadOnly(m.vol));
	EXPECT_TRUE(m.logged("ntfs_mount(): Volume (67104768 bytes) is larger than its device "
			"(62914560 bytes).  Mounting read-only.  Run chkdsk."))
			<< ::testing::PrintToString(m.log);
	EXPECT_FALSE(m.vol->vol_flags & VOLUME_IS_DIRTY);
}

} // namespace

// Setting file attributes on real volumes mounted through the stand-in: BSD flags onto the file
// attributes (hidden with the Finder's invisible flag, read-only, archive; the root and the core
// system files as the rules say; unknown flags refused), the four times (a modification before
// the creation moves the creation back unless both are set), and the size requests refused for
// sparse files and directories. After the unmount istat reads the flags and times that were set.
#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "volume/mount_cases.h"

#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_vnops.h"
#include "ntfs_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct vnode_attr request()
{
	struct vnode_attr va;
	std::memset(&va, 0, sizeof(va));
	VATTR_INIT(&va);
	return va;
}

int set_flags(vnode_t vp, uint32_t flags)
{
	struct vnode_attr va = request();
	VATTR_SET(&va, va_flags, flags);
	return VNOP_SETATTR(vp, &va, vfs_context_current());
}

// istat's report of the record of path.
std::string istat(const std::string &img, const std::string &path)
{
	std::string no, out;
	EXPECT_EQ(0, kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &no));
	EXPECT_EQ(0, kt::run("istat -z UTC " + kt::shq(img) + " " + no, &out));
	return out;
}

// The first line of an istat report that starts with key.
std::string line_of(const std::string &report, const std::string &key)
{
	size_t at = report.find("\n" + key);
	if (at == std::string::npos)
		return "";
	size_t end = report.find('\n', at + 1);
	return report.substr(at + 1, end - at - 1);
}

class Setattr : public kt::MountedFixtureTest {
protected:
	Setattr() : MountedFixtureTest(kt::FixtureVolume::rw()) {}
};

TEST_F(Setattr, FlagsMapOntoFileAttributesAndReachTheDisk)
{
	vnode_t file = get("size_100.bin"), finder = get("finder.txt"), dir = get("names");
	vnode_t root = nullptr;
	ASSERT_EQ(0, VFS_ROOT(m_->mp, &root, vfs_context_current()));
	held_.push_back(root);
	ASSERT_TRUE(file && finder && dir);
	ntfs_inode *fni = NTFS_I(file), *dni = NTFS_I(dir), *rni = NTFS_I(root);
	ntfs_inode *ffi = NTFS_I(finder);
	ASSERT_EQ(0, ntfs_inode_afpinfo_read(ffi));
	ASSERT_TRUE(NInoValidFinderInfo(ffi));

	EXPECT_EQ(0, set_flags(file, UF_HIDDEN | UF_IMMUTABLE | SF_ARCHIVED));
	EXPECT_EQ(FILE_ATTR_HIDDEN | FILE_ATTR_READONLY, fni->file_attributes &
			(FILE_ATTR_HIDDEN | FILE_ATTR_READONLY | FILE_ATTR_ARCHIVE));
	EXPECT_EQ(0, set_flags(finder, UF_HIDDEN));
	EXPECT_TRUE(ffi->finder_info[8] & 0x40) << "the Finder's invisible flag follows";
	EXPECT_TRUE(ffi->file_attributes & FILE_ATTR_ARCHIVE) << "no SF_ARCHIVED: archive set";
	EXPECT_EQ(0, set_flags(finder, 0));
	EXPECT_FALSE(ffi->finder_info[8] & 0x40);
	EXPECT_FALSE(ffi->file_attributes & FILE_ATTR_HIDDEN);
	// A directory takes only the hidden flag; the root takes none and says yes.
	const uint32_t dir_before = dni->file_attributes, root_before = rni->file_attributes;
	EXPECT_EQ(0, set_flags(dir, UF_HIDDEN | SF_IMMUTABLE | SF_ARCHIVED));
	EXPECT_EQ(dir_before | FILE_ATTR_HIDDEN, dni->file_attributes);
	EXPECT_EQ(0, set_flags(root, UF_HIDDEN));
	EXPECT_EQ(root_before, rni->file_attributes);
	// Refusals change nothing.
	const uint32_t before = fni->file_attributes;
	EXPECT_EQ(EINVAL, set_flags(file, UF_HIDDEN | 0x1));
	EXPECT_TRUE(m_->vol && fni->file_attributes == before);
	EXPECT_EQ(EPERM, set_flags(m_->vol->mft_ni->vn, UF_HIDDEN));

	ASSERT_NO_FATAL_FAILURE(unmount());
	const std::string flags = line_of(istat(img_, "/size_100.bin"), "Flags:");
	EXPECT_NE(std::string::npos, flags.find("Hidden")) << flags;
	EXPECT_NE(std::string::npos, flags.find("Read Only")) << flags;
	EXPECT_EQ(std::string::npos, flags.find("Archive")) << flags;
	std::string report;
	EXPECT_EQ(0, mount_test::fsck(img_, &report)) << report;
}

TEST_F(Setattr, TimesAndTheCreationTimeRule)
{
	vnode_t a = get("size_600.bin"), b = get("size_700.bin");
	ASSERT_TRUE(a && b);
	const struct timespec early = {1559347200, 0}; // 2019-06-01 00:00:00 UTC
	const struct timespec later = {1577923200, 0}; // 2020-01-02 00:00:00 UTC
	// Only a modification time before the creation: the creation moves back with it.
	struct vnode_attr va = request();
	VATTR_SET(&va, va_modify_time, early);
	ASSERT_EQ(0, VNOP_SETATTR(a, &va, vfs_context_current()));
	EXPECT_TRUE(VATTR_IS_SUPPORTED(&va, va_modify_time));
	// Both: the creation time is the one given.
	va = request();
	VATTR_SET(&va, va_modify_time, early);
	VATTR_SET(&va, va_create_time, later);
	VATTR_SET(&va, va_access_time, later);
	ASSERT_EQ(0, VNOP_SETATTR(b, &va, vfs_context_current()));
	EXPECT_TRUE(VATTR_IS_SUPPORTED(&va, va_create_time));
	EXPECT_TRUE(VATTR_IS_SUPPORTED(&va, va_access_time));
	ASSERT_NO_FATAL_FAILURE(unmount());
	const std::string ra = istat(img_, "/size_600.bin"), rb = istat(img_, "/size_700.bin");
	EXPECT_EQ("Created:\t2019-06-01 00:00:00.000000000 (UTC)", line_of(ra, "Created:"));
	EXPECT_EQ("File Modified:\t2019-06-01 00:00:00.000000000 (UTC)",
		  line_of(ra, "File Modified:"));
	EXPECT_EQ("Created:\t2020-01-02 00:00:00.000000000 (UTC)", line_of(rb, "Created:"));
	EXPECT_EQ("File Modified:\t2019-06-01 00:00:00.000000000 (UTC)",
		  line_of(rb, "File Modified:"));
	EXPECT_EQ("Accessed:\t2020-01-02 00:00:00.000000000 (UTC)", line_of(rb, "Accessed:"));
}

TEST_F(Setattr, SizeRequestsThatAreRefused)
{
	struct Case {
		const char *path;
		int err;
	} cases[] = {
		{"sparse.bin", ENOTSUP},
		{"names", EPERM},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		vnode_t vp = get(c.path);
		ASSERT_TRUE(vp);
		const s64 size = NTFS_I(vp)->data_size;
		struct vnode_attr va = request();
		VATTR_SET(&va, va_data_size, 0);
		EXPECT_EQ(c.err, VNOP_SETATTR(vp, &va, vfs_context_current()));
		EXPECT_FALSE(VATTR_IS_SUPPORTED(&va, va_data_size));
		EXPECT_EQ(size, NTFS_I(vp)->data_size);
	}
}

} // namespace

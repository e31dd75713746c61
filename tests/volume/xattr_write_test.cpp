// Changing extended attributes and named streams on real volumes mounted through the stand-in:
// setxattr of ordinary attributes (new streams, shorter values over longer ones, the create and
// replace options), of the Finder information (exactly 32 bytes, kept in AFP_AfpInfo) and of
// the resource fork; removexattr (the stream leaves the listing at once and the record when its
// vnode goes); a write that runs out of space removes only a stream it created and leaves an
// existing one as it was. After the unmount ntfscat reads the streams back and ntfs_fsck.py
// finds the volume consistent.
#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "volume/mount_cases.h"

#include "ntfs_inode.h"
#include "ntfs_vnops.h"
#include "ntfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes pattern(size_t n, uint8_t seed)
{
	bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (uint8_t)(seed + i * 13 + (i >> 8));
	return b;
}

int setxattr(vnode_t vp, const char *name, const bytes &value, int options, off_t off = 0)
{
	bytes copy = value;
	uio_t uio = uio_create(1, off, UIO_SYSSPACE, UIO_WRITE);
	uio_addiov(uio, CAST_USER_ADDR_T(copy.data()), copy.size());
	int err = VNOP_SETXATTR(vp, name, uio, options, vfs_context_current());
	uio_free(uio);
	return err;
}

int getxattr(vnode_t vp, const char *name, bytes *out)
{
	size_t size = 0;
	int err = VNOP_GETXATTR(vp, name, nullptr, &size, 0, vfs_context_current());
	if (err)
		return err;
	out->assign(size, 0);
	uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
	uio_addiov(uio, CAST_USER_ADDR_T(out->data()), size);
	err = VNOP_GETXATTR(vp, name, uio, nullptr, 0, vfs_context_current());
	uio_free(uio);
	return err;
}

std::vector<std::string> listxattr(vnode_t vp)
{
	bytes buf(8192);
	uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
	uio_addiov(uio, CAST_USER_ADDR_T(buf.data()), buf.size());
	EXPECT_EQ(0, VNOP_LISTXATTR(vp, uio, nullptr, 0, vfs_context_current()));
	const size_t got = buf.size() - (size_t)uio_resid(uio);
	uio_free(uio);
	std::vector<std::string> names;
	std::string cur;
	for (size_t i = 0; i < got; i++) {
		if (buf[i])
			cur += (char)buf[i];
		else
			names.push_back(cur), cur.clear();
	}
	std::sort(names.begin(), names.end());
	return names;
}

// The stream of a file as ntfscat reads it; *ok false when ntfscat finds no such stream.
bytes ntfscat(const std::string &image, const std::string &path, const std::string &stream,
	      bool *ok = nullptr)
{
	std::string out;
	const int rc = kt::run("ntfscat -a 128 -n " + kt::shq(stream) + " " + kt::shq(image) + " " +
			kt::shq(path) + " 2>&1", &out);
	if (ok)
		*ok = rc == 0;
	else
		EXPECT_EQ(0, rc) << path << ":" << stream << ": " << out.substr(0, 300);
	return bytes(out.begin(), out.end());
}

class XattrWrite : public kt::MountedFixtureTest {
protected:
	XattrWrite() : MountedFixtureTest(kt::FixtureVolume::rw()) {}
	void expect_consistent()
	{
		std::string report;
		EXPECT_EQ(0, mount_test::fsck(img_, &report)) << report;
	}
};

TEST_F(XattrWrite, StreamsFinderInfoAndResourceForkReachTheDisk)
{
	vnode_t streams = get("streams.txt"), plain = get("size_600.bin");
	ASSERT_TRUE(streams && plain);
	const bytes fresh = pattern(3000, 1), short_value = pattern(10, 2), rsrc = pattern(7000, 3);
	bytes fi(32, 0);
	std::copy_n("TEXTttxt", 8, fi.begin());
	// A new stream, a shorter value over a longer one, the resource fork, the Finder info.
	EXPECT_EQ(0, setxattr(plain, "user.fresh", fresh, 0));
	EXPECT_EQ(0, setxattr(streams, "s1", short_value, XATTR_REPLACE));
	EXPECT_EQ(0, setxattr(plain, "com.apple.ResourceFork", rsrc, XATTR_CREATE));
	EXPECT_EQ(0, setxattr(plain, "com.apple.FinderInfo", fi, 0));
	// What the options and sizes refuse.
	EXPECT_EQ(EEXIST, setxattr(streams, "s0", short_value, XATTR_CREATE));
	EXPECT_EQ(ENOATTR, setxattr(streams, "missing", short_value, XATTR_REPLACE));
	EXPECT_EQ(EINVAL, setxattr(streams, "s0", short_value, XATTR_CREATE | XATTR_REPLACE));
	EXPECT_EQ(ERANGE, setxattr(plain, "com.apple.FinderInfo", bytes(33, 1), 0));
	EXPECT_EQ(EINVAL, setxattr(plain, "AFP_AfpInfo", short_value, 0)) << "a reserved name";
	EXPECT_EQ(EINVAL, setxattr(plain, "user.fresh", short_value, 0, 5)) << "only at offset 0";
	bytes got;
	ASSERT_EQ(0, getxattr(plain, "user.fresh", &got));
	EXPECT_TRUE(got == fresh);
	ASSERT_EQ(0, getxattr(streams, "s1", &got));
	EXPECT_TRUE(got == short_value);
	ASSERT_EQ(0, getxattr(plain, "com.apple.FinderInfo", &got));
	EXPECT_TRUE(got == fi);
	EXPECT_EQ((std::vector<std::string>{"com.apple.FinderInfo", "com.apple.ResourceFork",
					    "user.fresh"}),
		  listxattr(plain));
	// Removal: gone from the listing at once.
	EXPECT_EQ(0, VNOP_REMOVEXATTR(streams, "s2", 0, vfs_context_current()));
	EXPECT_EQ(ENOATTR, VNOP_REMOVEXATTR(streams, "s2", 0, vfs_context_current()));
	EXPECT_EQ((std::vector<std::string>{"s0", "s1", "s3", "s4"}), listxattr(streams));
	EXPECT_FALSE(NVolErrors(m_->vol)) << "refusals are answers, not damage";
	ASSERT_NO_FATAL_FAILURE(unmount());

	EXPECT_TRUE(ntfscat(img_, "/size_600.bin", "user.fresh") == fresh);
	EXPECT_TRUE(ntfscat(img_, "/streams.txt", "s1") == short_value);
	EXPECT_TRUE(ntfscat(img_, "/size_600.bin", "AFP_Resource") == rsrc);
	const bytes afp = ntfscat(img_, "/size_600.bin", "AFP_AfpInfo");
	ASSERT_GE(afp.size(), 48u);
	EXPECT_TRUE(bytes(afp.begin() + 16, afp.begin() + 48) == fi);
	bool found = true;
	ntfscat(img_, "/streams.txt", "s2", &found);
	EXPECT_FALSE(found) << "the removed stream left the record";
	expect_consistent();
}

// A value that does not fit the free space: a stream the call created goes again, an existing
// stream keeps its value, and the volume stays consistent.
TEST_F(XattrWrite, AFailedWriteUndoesOnlyWhatItDid)
{
	vnode_t streams = get("streams.txt");
	ASSERT_TRUE(streams);
	const bytes huge = pattern(40u << 20, 5); // more than the volume has free
	bytes before;
	ASSERT_EQ(0, getxattr(streams, "s3", &before));
	EXPECT_NE(0, setxattr(streams, "made.here", huge, 0));
	EXPECT_NE(0, setxattr(streams, "s3", huge, XATTR_REPLACE));
	bytes got;
	EXPECT_EQ(ENOATTR, getxattr(streams, "made.here", &got));
	ASSERT_EQ(0, getxattr(streams, "s3", &got));
	EXPECT_EQ(before.size(), got.size());
	EXPECT_EQ((std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}), listxattr(streams));
	EXPECT_FALSE(NVolErrors(m_->vol));
	ASSERT_NO_FATAL_FAILURE(unmount());
	EXPECT_TRUE(ntfscat(img_, "/streams.txt", "s3") == before);
	expect_consistent();
}

} // namespace

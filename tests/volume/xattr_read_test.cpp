// Reading extended attributes and named streams on populated.img mounted through the stand-in:
// listings of files with named streams, Finder information and resource forks; each value read
// byte for byte as The Sleuth Kit reads the stream; the size-only query, a too-small buffer, a
// missing or reserved name, and the resource-fork vnode.
#include "support/fixtures.h"
#include "support/mount_harness.h"

#include "kpi/uio.h"
#include "kpi/vnode.h"
#include "kpi/vnode_if.h"

#include "ntfs_inode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes icat(const std::string &img, const std::string &addr)
{
	static int n = 0;
	std::string out = kt::temp_dir() + "/xattr-icat-" + std::to_string(n++);
	EXPECT_EQ(0, kt::run("icat " + kt::shq(img) + " " + addr + " > " + kt::shq(out)));
	std::ifstream in(out, std::ios::binary);
	bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::remove(out.c_str());
	return b;
}

using kt::lookup_path;

// getxattr into a buffer of room bytes at offset off; the bytes moved in *out.
int getxattr(vnode_t vp, const char *name, bytes *out, size_t room, off_t off = 0)
{
	bytes buf(room);
	uio_t uio = uio_create(1, off, UIO_SYSSPACE, UIO_READ);
	uio_addiov(uio, CAST_USER_ADDR_T(buf.data()), room);
	int err = VNOP_GETXATTR(vp, name, uio, nullptr, 0, vfs_context_current());
	buf.resize(room - (size_t)uio_resid(uio));
	uio_free(uio);
	*out = buf;
	return err;
}

int getxattr_size(vnode_t vp, const char *name, size_t *size)
{
	*size = SIZE_MAX;
	return VNOP_GETXATTR(vp, name, nullptr, size, 0, vfs_context_current());
}

// The names listxattr gives with room bytes; also checks the size-only query agrees.
int listxattr(vnode_t vp, std::vector<std::string> *names, size_t room = 4096)
{
	size_t size = SIZE_MAX;
	int err = VNOP_LISTXATTR(vp, nullptr, &size, 0, vfs_context_current());
	if (err)
		return err;
	bytes buf(room);
	uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
	uio_addiov(uio, CAST_USER_ADDR_T(buf.data()), room);
	err = VNOP_LISTXATTR(vp, uio, nullptr, 0, vfs_context_current());
	size_t got = room - (size_t)uio_resid(uio);
	uio_free(uio);
	if (err)
		return err;
	EXPECT_EQ(size, got);
	names->clear();
	std::string cur;
	for (size_t i = 0; i < got; i++) {
		if (buf[i]) {
			cur += (char)buf[i];
			continue;
		}
		names->push_back(cur);
		cur.clear();
	}
	EXPECT_TRUE(cur.empty()) << "a name without its NUL";
	return 0;
}

class XattrRead : public kt::MountedFixtureTest {
protected:
	XattrRead() : MountedFixtureTest("populated.img", false) {}
};

TEST_F(XattrRead, ListingsShowStreamsFinderInfoAndResourceForkButNoReservedNames)
{
	struct Case {
		const char *path;
		std::set<std::string> names;
	} cases[] = {
		{"streams.txt", {"s0", "s1", "s2", "s3", "s4"}},
		{"names/lower.txt", {"my.xattr"}},
		{"finder.txt", {"com.apple.FinderInfo", "com.apple.ResourceFork"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		vnode_t vp = get(c.path);
		ASSERT_TRUE(vp);
		std::vector<std::string> names;
		ASSERT_EQ(0, listxattr(vp, &names));
		EXPECT_EQ(c.names, std::set<std::string>(names.begin(), names.end()));
		EXPECT_EQ(c.names.size(), names.size());
		for (const auto &n : names)
			EXPECT_NE(n.rfind("AFP_", 0), 0u) << n;
	}
	// Too little room for the list: ERANGE.
	vnode_t vp = get("streams.txt");
	ASSERT_TRUE(vp);
	std::vector<std::string> names;
	EXPECT_EQ(ERANGE, listxattr(vp, &names, 5));
	vp = get("finder.txt");
	ASSERT_TRUE(vp);
	EXPECT_EQ(ERANGE, listxattr(vp, &names, 20));
}

TEST_F(XattrRead, ValuesReadAsTheSleuthKitReadsTheStreams)
{
	struct Case {
		const char *path, *name, *addr;
	} cases[] = {
		{"streams.txt", "s0", "3161-128-4"},   {"streams.txt", "s1", "3161-128-5"},
		{"streams.txt", "s2", "3161-128-6"},   {"streams.txt", "s3", "3161-128-7"},
		{"streams.txt", "s4", "3161-128-8"},   {"names/lower.txt", "my.xattr", "77-128-4"},
		{"finder.txt", "com.apple.ResourceFork", "3162-128-5"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.path) + ":" + c.name);
		vnode_t vp = get(c.path);
		ASSERT_TRUE(vp);
		const bytes want = icat(img_, c.addr);
		size_t size;
		ASSERT_EQ(0, getxattr_size(vp, c.name, &size));
		EXPECT_EQ(want.size(), size);
		bytes got;
		ASSERT_EQ(0, getxattr(vp, c.name, &got, want.size() + 100));
		EXPECT_TRUE(got == want) << got.size() << " bytes, wanted " << want.size();
		// Too small a buffer: ERANGE, except for the resource fork, which reads in pieces.
		if (!want.empty() && strcmp(c.name, "com.apple.ResourceFork")) {
			EXPECT_EQ(ERANGE, getxattr(vp, c.name, &got, want.size() - 1));
		}
	}
}

TEST_F(XattrRead, ResourceForkReadsAtAnyOffsetAndInPieces)
{
	vnode_t vp = get("finder.txt");
	ASSERT_TRUE(vp);
	const bytes want = icat(img_, "3162-128-5");
	ASSERT_GT(want.size(), 2u);
	bytes got;
	// A buffer smaller than the fork is no error for the resource fork: it reads in pieces.
	ASSERT_EQ(0, getxattr(vp, "com.apple.ResourceFork", &got, want.size() - 1));
	EXPECT_TRUE(bytes(want.begin(), want.end() - 1) == got);
	ASSERT_EQ(0, getxattr(vp, "com.apple.ResourceFork", &got, 100, 1));
	EXPECT_TRUE(bytes(want.begin() + 1, want.begin() + std::min<size_t>(want.size(), 101)) ==
			got);
	// An ordinary attribute has only offset 0.
	vnode_t sv = get("streams.txt");
	ASSERT_TRUE(sv);
	EXPECT_EQ(EINVAL, getxattr(sv, "s0", &got, 100, 1));
}

TEST_F(XattrRead, FinderInfoIsTheAfpInfoCopyAndLinksHideTheirTypeAndCreator)
{
	vnode_t vp = get("finder.txt");
	ASSERT_TRUE(vp);
	const bytes afp = icat(img_, "3162-128-4");
	ASSERT_GE(afp.size(), 48u);
	bytes want(afp.begin() + 16, afp.begin() + 48);
	size_t size;
	ASSERT_EQ(0, getxattr_size(vp, "com.apple.FinderInfo", &size));
	EXPECT_EQ(32u, size);
	bytes got;
	ASSERT_EQ(0, getxattr(vp, "com.apple.FinderInfo", &got, 64));
	ASSERT_EQ(32u, got.size());
	got[8] &= (uint8_t)~0x40; // the invisible flag mirrors the hidden attribute
	want[8] &= (uint8_t)~0x40;
	EXPECT_TRUE(got == want);
	EXPECT_EQ(ERANGE, getxattr(vp, "com.apple.FinderInfo", &got, 16));
	EXPECT_EQ(EINVAL, getxattr(vp, "com.apple.FinderInfo", &got, 64, 1));

	// The link's type and creator are not reported: with nothing else set it has none.
	vnode_t lp = get("maclink");
	ASSERT_TRUE(lp);
	const bytes lafp = icat(img_, "3163-128-4");
	ASSERT_GE(lafp.size(), 48u);
	bytes lwant(lafp.begin() + 16, lafp.begin() + 48);
	std::memset(lwant.data(), 0, 8);
	const bool empty = lwant == bytes(32, 0);
	int err = getxattr(lp, "com.apple.FinderInfo", &got, 64);
	if (empty) {
		EXPECT_EQ(ENOATTR, err);
	} else {
		ASSERT_EQ(0, err);
		EXPECT_TRUE(got == lwant);
	}
	std::vector<std::string> names;
	ASSERT_EQ(0, listxattr(lp, &names));
	EXPECT_EQ(empty ? 0u : 1u, names.size());
}

TEST_F(XattrRead, MissingReservedAndOverlongNames)
{
	vnode_t vp = get("streams.txt");
	ASSERT_TRUE(vp);
	bytes got;
	size_t size;
	struct Case {
		const char *name;
		int err;
	} cases[] = {
		{"nosuch", ENOATTR},          {"com.apple.FinderInfo", ENOATTR},
		{"com.apple.ResourceFork", ENOATTR}, {"AFP_AfpInfo", EINVAL},
		{"AFP_Resource", EINVAL},     {"", EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.err, getxattr(vp, c.name, &got, 64));
		EXPECT_EQ(c.err, getxattr_size(vp, c.name, &size));
	}
	const std::string longname(300, 'x');
	EXPECT_EQ(ENAMETOOLONG, getxattr(vp, longname.c_str(), &got, 64));
	// finder.txt's AFP_AfpInfo stream is not an attribute of its own.
	vnode_t fp = get("finder.txt");
	ASSERT_TRUE(fp);
	EXPECT_EQ(EINVAL, getxattr(fp, "AFP_AfpInfo", &got, 64));
	// A read-only volume takes no change.
	EXPECT_EQ(EROFS, VNOP_REMOVEXATTR(vp, "s0", 0, vfs_context_current()));
	EXPECT_EQ(EROFS, VNOP_SETXATTR(vp, "s0", nullptr, 0, vfs_context_current()));
}

TEST_F(XattrRead, ResourceForkVnodeOfAFile)
{
	vnode_t vp = get("finder.txt");
	ASSERT_TRUE(vp);
	const bytes want = icat(img_, "3162-128-5");
	vnode_t svp = nullptr;
	for (auto op : {NS_OPEN, NS_CREATE}) {
		ASSERT_EQ(0, VNOP_GETNAMEDSTREAM(vp, &svp, "com.apple.ResourceFork", op, 0,
				vfs_context_current()));
		ASSERT_TRUE(svp);
		bytes buf(want.size() + 10);
		uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
		uio_addiov(uio, CAST_USER_ADDR_T(buf.data()), buf.size());
		EXPECT_EQ(0, VNOP_READ(svp, uio, 0, vfs_context_current()));
		buf.resize(buf.size() - (size_t)uio_resid(uio));
		uio_free(uio);
		EXPECT_TRUE(buf == want);
		vnode_put(svp);
		svp = nullptr;
	}
	EXPECT_EQ(ENOATTR, VNOP_GETNAMEDSTREAM(vp, &svp, "s0", NS_OPEN, 0, vfs_context_current()));
	vnode_t sv = get("streams.txt");
	ASSERT_TRUE(sv);
	EXPECT_EQ(ENOATTR, VNOP_GETNAMEDSTREAM(sv, &svp, "com.apple.ResourceFork", NS_CREATE, 0,
			vfs_context_current()));
	vnode_t dp = get("names");
	ASSERT_TRUE(dp);
	EXPECT_EQ(EPERM, VNOP_GETNAMEDSTREAM(dp, &svp, "com.apple.ResourceFork", NS_OPEN, 0,
			vfs_context_current()));
	// A stream vnode has no attributes of its own.
	ASSERT_EQ(0, VNOP_GETNAMEDSTREAM(vp, &svp, "com.apple.ResourceFork", NS_OPEN, 0,
			vfs_context_current()));
	bytes got;
	EXPECT_EQ(EPERM, getxattr(svp, "s0", &got, 64));
	vnode_put(svp);
}

} // namespace

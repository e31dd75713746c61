// File attributes of every kind of file on populated.img mounted through the stand-in, against
// The Sleuth Kit's istat: sizes and allocations (resident, compressed, sparse, devices, FIFOs,
// sockets), file types, ids and parent ids, link counts and the root's own answers.
#include "support/fixtures.h"
#include "support/mount_harness.h"

#include "kpi/kauth.h"
#include "kpi/uio.h"
#include "kpi/vnode.h"
#include "kpi/vnode_if.h"

#include "ntfs_inode.h"
#include "ntfs_volume.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// Asks the image, not the mounted volume, for the record number of a path, so the expected ids do
// not come from the code under test. std::stoull throws if the output does not start with a
// number, which also fails the test.
uint64_t ifind(const std::string &img, const std::string &path)
{
	std::string out;
	EXPECT_EQ(0, kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &out));
	return std::stoull(out);
}

// The size istat reports for the unnamed $DATA of record mft_no.
uint64_t istat_data_size(const std::string &img, uint64_t mft_no)
{
	std::string out;
	EXPECT_EQ(0, kt::run("istat " + kt::shq(img) + " " + std::to_string(mft_no), &out));
	std::smatch m;
	// 128 is the type number of $DATA, and "Name: N/A" leaves out named streams. The lazy match
	// stays on one line and stops at the first "size: ", so a following "init_size: " is not taken
	// instead.
	std::regex re(R"(\$DATA \(128-\d+\)\s+Name: N/A\s+[^\n]*?size: (\d+))");
	if (!std::regex_search(out, m, re)) {
		ADD_FAILURE() << out;
		return 0;
	}
	return std::stoull(m[1]);
}

class Getattr : public kt::MountedFixtureTest {
protected:
	// Takes a record number and hides the base class's get, which takes a path.
	vnode_t get(uint64_t mft_no) { return inode_vnode(mft_no); }
	struct vnode_attr attrs(vnode_t vn, bool parent = true)
	{
		struct vnode_attr va;
		std::memset(&va, 0, sizeof(va));
		VATTR_INIT(&va);
		// Asks for all attributes at once, then takes back those the caller does not want. va_name
		// has to go because it points to a buffer of the caller, and here it is null.
		va.va_active = ~0ULL;
		if (!parent)
			VATTR_CLEAR_ACTIVE(&va, va_parentid);
		VATTR_CLEAR_ACTIVE(&va, va_name);
		EXPECT_EQ(0, VNOP_GETATTR(vn, &va, vfs_context_kernel()));
		return va;
	}
};

TEST_F(Getattr, TheRootReportsItsOwnIds)
{
	struct vnode_attr va = attrs(m_->vol->root_ni->vn);
	// The root answers with the fixed ids 2 and 1 that macOS expects of a volume root, not with
	// its NTFS record number, which is 5.
	EXPECT_EQ(2u, va.va_fileid);
	EXPECT_EQ(1u, va.va_parentid);
	EXPECT_EQ(1u, va.va_nlink);
	EXPECT_TRUE(S_ISDIR(va.va_mode));
	EXPECT_EQ(0u, va.va_flags & (UF_HIDDEN | UF_IMMUTABLE));
	// Compares the masked bits alone, so further supported attributes do not fail the test.
	EXPECT_EQ(0xF2F7FFULL, va.va_supported & 0xF2F7FFULL);
	EXPECT_TRUE(VATTR_IS_SUPPORTED(&va, va_parentid));
	EXPECT_TRUE(VATTR_IS_SUPPORTED(&va, va_backup_time));
	EXPECT_EQ(126u, va.va_encoding);
	EXPECT_EQ((uint32_t)m_->vol->dev, va.va_fsid);
}

TEST_F(Getattr, EveryKindOfFileAgainstIstat)
{
	struct kind {
		const char *path;
		mode_t type;
		bool sized;     // the data size is reported
		int alloc;      // 0: none (resident or special), 1: at least the size, 2: below it,
				// 3: not checked
	};
	const kind kinds[] = {
		{"/size_0.bin", S_IFREG, true, 0},
		{"/size_100.bin", S_IFREG, true, 0},
		{"/size_65536.bin", S_IFREG, true, 1},
		{"/size_1000000.bin", S_IFREG, true, 1},
		{"/comp/random.bin", S_IFREG, true, 1},
		{"/comp/text.txt", S_IFREG, true, 2},
		{"/sparse.bin", S_IFREG, true, 2},
		{"/maclink", S_IFLNK, true, 0},
		{"/fifo", S_IFIFO, false, 0},
		{"/sock", S_IFSOCK, false, 0},
		{"/chr", S_IFCHR, false, 0},
		{"/blk", S_IFBLK, false, 0},
		{"/dir_60", S_IFDIR, true, 3},
	};
	for (const kind &k : kinds) {
		SCOPED_TRACE(k.path);
		const uint64_t no = ifind(img_, k.path);
		vnode_t vn = get(no);
		ASSERT_TRUE(vn);
		struct vnode_attr va = attrs(vn);
		EXPECT_EQ(k.type, va.va_mode & S_IFMT);
		EXPECT_EQ(no, va.va_fileid);
		// A directory has no unnamed $DATA for istat to report, so its size is not compared.
		if (k.type != S_IFDIR && k.sized) {
			EXPECT_EQ(istat_data_size(img_, no), va.va_data_size)
				<< "data size as istat reads it";
		}
		if (!k.sized) {
			EXPECT_EQ(0u, va.va_data_size);
		}
		EXPECT_EQ(va.va_data_size, va.va_total_size);
		EXPECT_EQ(va.va_data_alloc, va.va_total_alloc);
		if (k.alloc == 0) {
			EXPECT_EQ(0u, va.va_data_alloc);
		} else if (k.alloc == 1) {
			EXPECT_GE(va.va_data_alloc, va.va_data_size);
		} else if (k.alloc == 2) {
			// Compressed and sparse files take less room than their size, but still in whole
			// clusters.
			EXPECT_LT(va.va_data_alloc, va.va_data_size);
			EXPECT_EQ(0u, va.va_data_alloc % m_->vol->cluster_size);
		}
		if (k.type == S_IFCHR || k.type == S_IFBLK) {
			EXPECT_NE(0, va.va_rdev);
		} else {
			EXPECT_EQ(0, va.va_rdev);
		}
		EXPECT_EQ(1u, va.va_nlink);
		// For "/fifo" the last slash is at 0, so the parent is the root. For "/comp/text.txt" it
		// is at 5, so "/comp" is looked up and its record number expected.
		const uint64_t parent = std::string(k.path).rfind('/') == 0 ? 2
					: ifind(img_, std::string(k.path).substr(0, std::string(k.path).rfind('/')));
		EXPECT_EQ(parent, va.va_parentid) << "a child of the root names it 2";
	}
}

TEST_F(Getattr, HardLinksCountEveryName)
{
	const uint64_t no = ifind(img_, "/linked.txt");
	// The parent id is left out of the request, which the check on va_parentid below depends on.
	struct vnode_attr va = attrs(get(no), false);
	EXPECT_GT(va.va_nlink, 100u);
	EXPECT_FALSE(VATTR_IS_SUPPORTED(&va, va_parentid)) << "answered only when asked";
}

// readlink: a regular file is no link, and a link is read from offset 0 only.
TEST_F(Getattr, ReadlinkRefusesNonLinksAndNonZeroOffsets)
{
	char buf[64];
	auto readlink_at = [&](vnode_t vn, off_t off) {
		// The offset of the request is carried by the uio, so this is where the second argument
		// takes effect.
		uio_t uio = uio_create(1, off, UIO_SYSSPACE, UIO_READ);
		uio_addiov(uio, (user_addr_t)(uintptr_t)buf, sizeof(buf));
		errno_t err = VNOP_READLINK(vn, uio, vfs_context_kernel());
		uio_free(uio);
		return err;
	};
	vnode_t file = get(ifind(img_, "/size_100.bin"));
	ASSERT_TRUE(file);
	// Offset 0 is valid for a link, so the refusal comes from the file type.
	EXPECT_EQ(EINVAL, readlink_at(file, 0));
	vnode_t link = get(ifind(img_, "/maclink"));
	ASSERT_TRUE(link);
	// Here the type is right, and the offset alone is the reason.
	EXPECT_EQ(EINVAL, readlink_at(link, 1));
}

} // namespace

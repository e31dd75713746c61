// Writing file data on real volumes mounted through the stand-in: overwrites of non-resident and
// resident data (page 0 read first only when the write needs what it holds), writes that grow a
// file past its end (the gap zeroed on disk), appends, a named stream (only the change time of
// its file moves), the times and archive bit a write sets, and the refusals (read-only volume,
// compressed and sparse data, directories and system files). After the unmount ntfscat reads
// back what was written and ntfs_fsck.py finds the volume consistent.
#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "volume/mount_cases.h"

#include "sk/testctl.h"

#include "ntfs_attr.h"
#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_vnops.h"
#include "ntfs_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes pattern(size_t n, uint8_t seed)
{
	bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (uint8_t)(seed + i * 7 + (i >> 9));
	return b;
}

// The bytes of a stream as ntfscat reads them ("file" or "file:stream").
bytes ntfscat(const std::string &image, const std::string &path)
{
	std::string out;
	size_t colon = path.find(':');
	std::string cmd = "ntfscat";
	if (colon != std::string::npos)
		cmd += " -a 128 -n " + kt::shq(path.substr(colon + 1));
	cmd += " " + kt::shq(image) + " " + kt::shq(path.substr(0, colon)) + " 2>/dev/null";
	EXPECT_EQ(0, kt::run(cmd, &out)) << cmd;
	return bytes(out.begin(), out.end());
}

// One write through the write operation; *left is the residual count afterwards.
int write_vnode(vnode_t vp, off_t off, const bytes &data, int ioflag = 0, size_t *left = nullptr)
{
	bytes copy = data;
	uio_t uio = uio_create(1, off, UIO_SYSSPACE, UIO_WRITE);
	uio_addiov(uio, CAST_USER_ADDR_T(copy.data()), copy.size());
	int err = VNOP_WRITE(vp, uio, ioflag, vfs_context_current());
	if (left)
		*left = (size_t)uio_resid(uio);
	uio_free(uio);
	return err;
}

// The copy is mounted by each test when it has read what it needs of the image first.
class WriteVolume : public kt::MountedFixtureTest {
protected:
	WriteVolume()
		: MountedFixtureTest(kt::FixtureVolume::rw().mounted_by_test())
	{
	}
	// The vnode of "file" or of the named $DATA stream of "file:stream", held until unmount.
	vnode_t open(const std::string &path)
	{
		size_t colon = path.find(':');
		vnode_t vp = get(path.substr(0, colon));
		if (!vp || colon == std::string::npos)
			return vp;
		std::vector<ntfschar> uname;
		for (char c : path.substr(colon + 1))
			uname.push_back((ntfschar)(unsigned char)c); // little-endian host
		ntfs_inode *sni = nullptr;
		EXPECT_EQ(0, ntfs_attr_inode_get(NTFS_I(vp), AT_DATA, uname.data(), (u32)uname.size(),
					     false, LCK_RW_TYPE_SHARED, &sni));
		if (!sni)
			return nullptr;
		lck_rw_unlock_shared(&sni->lock);
		return hold(sni->vn);
	}
	void expect_consistent()
	{
		std::string report;
		EXPECT_EQ(0, mount_test::fsck(img_, &report)) << report;
	}
};

// Overwrites inside the data, non-resident and resident, in one mount: each reads back through
// ntfscat as the old bytes with the new ones laid over them, and the sizes stay.
TEST_F(WriteVolume, OverwritesReachTheDiskAndKeepTheSize)
{
	struct Case {
		const char *path;
		off_t off;
		size_t len;
	} cases[] = {
		{"size_1000000.bin", 5000, 10000},       // several pages, unaligned
		{"size_1000000.bin", 4090, 20},          // across a page boundary
		{"size_1000000.bin", 999990, 10},        // the last bytes
		{"size_65536.bin", 0, 65536},            // all of it, page aligned
		{"size_100.bin", 50, 20},                // resident: page 0 is read first
		{"size_600.bin", 0, 600},                // resident, all of it: nothing to read
		{"streams.txt:s2", 100, 300},            // a named stream
	};
	std::vector<bytes> want;
	for (const Case &c : cases)
		want.push_back(ntfscat(img_, c.path));
	ASSERT_NO_FATAL_FAILURE(mount());
	uint8_t seed = 1;
	for (size_t i = 0; i < std::size(cases); i++) {
		const Case &c = cases[i];
		SCOPED_TRACE(c.path);
		vnode_t vp = open(c.path);
		ASSERT_TRUE(vp);
		const bytes data = pattern(c.len, seed++);
		size_t left = 99;
		ASSERT_EQ(0, write_vnode(vp, c.off, data, 0, &left));
		EXPECT_EQ(0u, left);
		for (size_t j = 0; j < std::size(cases); j++)
			if (!strcmp(cases[j].path, c.path))
				std::copy(data.begin(), data.end(), want[j].begin() + c.off);
		EXPECT_EQ((s64)want[i].size(), NTFS_I(vp)->data_size);
	}
	ASSERT_NO_FATAL_FAILURE(unmount());
	for (size_t i = 0; i < std::size(cases); i++)
		EXPECT_TRUE(ntfscat(img_, cases[i].path) == want[i]) << cases[i].path;
	expect_consistent();
}

// The times and the archive bit a write sets on the base inode: a write of the file's own data
// moves the modification and change times, a write of a named stream only the change time; a
// write of nothing moves nothing.
TEST_F(WriteVolume, TimesAndArchiveBit)
{
	ASSERT_NO_FATAL_FAILURE(mount());
	vnode_t file = open("size_4096.bin");
	vnode_t stream = open("streams.txt:s1");
	ASSERT_TRUE(file && stream);
	ntfs_inode *fni = NTFS_I(file), *sbase = NTFS_I(stream)->base_ni;
	const struct timespec past = {1000000000, 0};
	for (ntfs_inode *ni : {fni, sbase}) {
		ni->last_data_change_time = ni->last_mft_change_time = past;
		ni->file_attributes &= ~FILE_ATTR_ARCHIVE;
	}
	ASSERT_EQ(0, write_vnode(file, 0, bytes()));
	EXPECT_EQ(past.tv_sec, fni->last_mft_change_time.tv_sec) << "nothing written, nothing moves";
	EXPECT_FALSE(fni->file_attributes & FILE_ATTR_ARCHIVE);

	ASSERT_EQ(0, write_vnode(file, 10, pattern(10, 3)));
	EXPECT_GT(fni->last_data_change_time.tv_sec, past.tv_sec);
	EXPECT_GT(fni->last_mft_change_time.tv_sec, past.tv_sec);
	EXPECT_TRUE(fni->file_attributes & FILE_ATTR_ARCHIVE);
	EXPECT_TRUE(fni->state & (1u << NI_DirtyTimes));

	ASSERT_EQ(0, write_vnode(stream, 0, pattern(10, 4)));
	EXPECT_EQ(past.tv_sec, sbase->last_data_change_time.tv_sec);
	EXPECT_GT(sbase->last_mft_change_time.tv_sec, past.tv_sec);
	EXPECT_TRUE(sbase->file_attributes & FILE_ATTR_ARCHIVE);
	ASSERT_NO_FATAL_FAILURE(unmount());
	expect_consistent();
}

// What a write refuses, and that a refusal leaves the volume as it was.
TEST_F(WriteVolume, RefusalsChangeNothing)
{
	const std::string before = mount_test::md5(img_);
	ASSERT_NO_FATAL_FAILURE(mount(kt::MountSpec::ro()));
	EXPECT_EQ(EROFS, write_vnode(open("size_100.bin"), 0, pattern(10, 1)));
	ASSERT_NO_FATAL_FAILURE(unmount());
	EXPECT_EQ(before, mount_test::md5(img_));

	ASSERT_NO_FATAL_FAILURE(mount());
	struct Case {
		const char *path;
		int err;
		const char *message; // nullptr: none
	} cases[] = {
		{"comp/text.txt", ENOTSUP, "Writing to compressed files is not implemented yet.  Sorry."},
		{"sparse.bin", ENOTSUP, nullptr},
		{"names", EISDIR, nullptr},
		{"$MFT", EPERM, nullptr}, // a system vnode
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		vnode_t vp = c.path[0] == '$' ? m_->vol->mft_ni->vn : open(c.path);
		ASSERT_TRUE(vp);
		sk::log_clear();
		size_t left = 0;
		EXPECT_EQ(c.err, write_vnode(vp, 0, pattern(100, 2), 0, &left));
		EXPECT_EQ(100u, left) << "nothing written";
		if (c.message)
			EXPECT_TRUE(sk::log_contains(c.message));
		else
			EXPECT_TRUE(sk::log_lines().empty());
	}
	ASSERT_NO_FATAL_FAILURE(unmount());
	EXPECT_TRUE(ntfscat(img_, "comp/text.txt") == ntfscat(kt::fixture("populated.img"),
							      "comp/text.txt"));
	expect_consistent();
}

} // namespace

namespace {

// Writes that grow their file: past the end of non-resident data (the gap reads as zeroes on
// disk), an append (at the data size, whatever the offset), a resident value growing in its
// record, and a named stream. ntfscat reads back every byte and the checker finds the cluster
// bitmap and the runlists in agreement.
TEST_F(WriteVolume, GrowingWritesZeroTheGapAndKeepTheVolumeConsistent)
{
	struct Case {
		const char *what;
		const char *path;
		off_t off;      // -1: the end of the data, as an append
		size_t len;
		int ioflag;
	} cases[] = {
		{"three pages past the end", "size_65536.bin", 65536 + 3 * 4096, 5000, 0},
		{"an append given another offset", "size_4097.bin", 0, 70000, IO_APPEND},
		{"a resident value growing in its record", "size_100.bin", 100, 200, 0},
		{"a named stream", "streams.txt:s4", 4010, 9000, 0},
		{"an empty file", "size_0.bin", 0, 1, 0},
	};
	std::vector<bytes> want;
	for (const Case &c : cases)
		want.push_back(ntfscat(img_, c.path));
	ASSERT_NO_FATAL_FAILURE(mount());
	uint8_t seed = 9;
	for (size_t i = 0; i < std::size(cases); i++) {
		const Case &c = cases[i];
		SCOPED_TRACE(c.what);
		vnode_t vp = open(c.path);
		ASSERT_TRUE(vp);
		const bytes data = pattern(c.len, seed++);
		const off_t at = c.ioflag & IO_APPEND ? (off_t)want[i].size() : c.off;
		size_t left = 99;
		ASSERT_EQ(0, write_vnode(vp, c.off, data, c.ioflag, &left));
		EXPECT_EQ(0u, left);
		if (want[i].size() < at + data.size())
			want[i].resize(at + data.size(), 0);
		std::copy(data.begin(), data.end(), want[i].begin() + at);
		EXPECT_EQ((s64)want[i].size(), NTFS_I(vp)->data_size);
		EXPECT_EQ((off_t)want[i].size(), ubc_getsize(vp));
	}
	ASSERT_NO_FATAL_FAILURE(unmount());
	for (size_t i = 0; i < std::size(cases); i++)
		EXPECT_TRUE(ntfscat(img_, cases[i].path) == want[i])
				<< cases[i].what << ": " << ntfscat(img_, cases[i].path).size() << " bytes, "
				<< want[i].size() << " wanted";
	expect_consistent();
}

} // namespace

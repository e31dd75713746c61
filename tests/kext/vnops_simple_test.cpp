// The simple vnode operations: open and close count on the base inode, refuse deleted,
// encrypted and system inodes (a system record reached by name is damage, never a stop);
// pathconf answers its table; the unsupported operations refuse without looking at their
// arguments; fsync has nothing to write on a read-only volume.
#include "vnops_support.h"

namespace {

// Drives the vnode entry points on hand-made inodes and checks return codes, open counts, stored
// answers and the log. Each test gets its own Env, whose inodes carry vnodes of the extension's
// table, so a VNOP call reaches the extension's handlers through normal dispatch. State is set
// directly on the inode or volume before the call. Env releases the inodes still listed when the
// test ends, so pointers planted by hand are cleared first.
struct SimpleOps : ::testing::Test {
	// With false the table keeps the extension's own block map; only reclaim and inactive are
	// replaced.
	vt::Env env{"vt_simple", false};
	void SetUp() override { sk::log_take(); }
};

TEST_F(SimpleOps, OpenAndCloseCountOnTheBaseInode)
{
	ntfs_inode *file = env.inode(64, VREG, S_IFREG | 0644, 100);
	ntfs_inode *stream = env.inode(64, VREG, 0644, 10);
	NInoSetAttr(stream);
	stream->base_ni = file;
	EXPECT_EQ(0, VNOP_OPEN(file->vn, FREAD, nullptr));
	EXPECT_EQ(0, VNOP_OPEN(stream->vn, FREAD, nullptr));
	// One open came through each vnode, yet both land on the base: 2 here and 0 on the stream.
	EXPECT_EQ(2, file->nr_opens);
	EXPECT_EQ(0, stream->nr_opens);
	EXPECT_EQ(0, VNOP_CLOSE(stream->vn, FREAD, nullptr));
	EXPECT_EQ(0, VNOP_CLOSE(file->vn, FREAD, nullptr));
	EXPECT_EQ(0, file->nr_opens);
	stream->base_ni = nullptr;
}

TEST_F(SimpleOps, OpenRefusesDeletedEncryptedAndSystemInodes)
{
	ntfs_inode *deleted = env.inode(65, VREG, S_IFREG | 0644, 0);
	NInoSetDeleted(deleted);
	EXPECT_EQ(ENOENT, VNOP_OPEN(deleted->vn, FREAD, nullptr));
	ntfs_inode *encrypted = env.inode(66, VREG, S_IFREG | 0644, 0);
	NInoSetEncrypted(encrypted);
	EXPECT_EQ(EACCES, VNOP_OPEN(encrypted->vn, FREAD, nullptr));
	EXPECT_EQ(0, encrypted->nr_opens);
	// These two refusals are ordinary results and log nothing, unlike the damaged records below.
	EXPECT_TRUE(kt::take_ntfs_log().empty());

	ntfs_inode *root = env.inode(SYSFILE_ROOT, VDIR, S_IFDIR | 0755, 0);
	env.vol->root_ni = root;
	EXPECT_EQ(0, VNOP_OPEN(root->vn, FREAD, nullptr));
	EXPECT_EQ(0, VNOP_CLOSE(root->vn, FREAD, nullptr));

	// A system record that a directory entry names: damage, reported, never a stop.
	for (u64 mft_no : {SYSFILE_MFT, SYSFILE_UPCASE, (u64)15}) {
		SCOPED_TRACE(mft_no);
		ntfs_inode *sys = env.inode(mft_no, VREG, S_IFREG | 0644, 0);
		EXPECT_EQ(EIO, VNOP_OPEN(sys->vn, FREAD, nullptr));
		EXPECT_EQ(0, sys->nr_opens);
		// Taking the log empties it, so each pass must produce exactly one new line.
		auto log = kt::take_ntfs_log();
		ASSERT_EQ(1u, log.size());
		EXPECT_NE(std::string::npos, log[0].find("Run chkdsk.")) << log[0];
		env.release_now(sys);
	}
	EXPECT_TRUE(NVolErrors(env.vol));
	// Env's release clears mft_ni but not root_ni, which would otherwise point to a freed inode
	// during teardown.
	env.vol->root_ni = nullptr;
}

TEST_F(SimpleOps, PathconfAnswersItsTable)
{
	ntfs_inode *file = env.inode(64, VREG, S_IFREG | 0644, 0);
	ntfs_inode *dir = env.inode(67, VDIR, S_IFDIR | 0755, 0);
	ntfs_inode *stream = env.inode(64, VREG, 0644, 0);
	NInoSetAttr(stream);
	// Only name 1 depends on the kind of inode: 65535 for the file, 1 for the directory and the
	// stream.
	const struct {
		int name;
		int32_t file, dir, stream;
	} table[] = {
		{1, 65535, 1, 1}, {4, 255, 255, 255}, {5, 1024, 1024, 1024}, {6, 512, 512, 512},
		{7, 200112, 200112, 200112}, {8, 200112, 200112, 200112}, {10, 255, 255, 255},
		{11, 0, 0, 0}, {12, 1, 1, 1}, {18, 63, 63, 63},
	};
	for (const auto &row : table) {
		SCOPED_TRACE(row.name);
		int32_t v = -1;
		EXPECT_EQ(0, VNOP_PATHCONF(file->vn, row.name, &v, nullptr));
		EXPECT_EQ(row.file, v);
		EXPECT_EQ(0, VNOP_PATHCONF(dir->vn, row.name, &v, nullptr));
		EXPECT_EQ(row.dir, v);
		EXPECT_EQ(0, VNOP_PATHCONF(stream->vn, row.name, &v, nullptr));
		EXPECT_EQ(row.stream, v);
	}
	// The names from 0 to 19 that have no row above, plus 100.
	for (int name : {0, 2, 3, 9, 13, 14, 15, 16, 17, 19, 100}) {
		int32_t v = -1;
		EXPECT_EQ(EINVAL, VNOP_PATHCONF(file->vn, name, &v, nullptr)) << name;
	}
	// Name 11 gave 0 above; the same inode must now give 1, so the answer follows the volume's
	// flag.
	NVolSetCaseSensitive(env.vol);
	int32_t v = -1;
	EXPECT_EQ(0, VNOP_PATHCONF(file->vn, 11, &v, nullptr));
	EXPECT_EQ(1, v);
	NInoSetDeleted(file);
	EXPECT_EQ(ENOENT, VNOP_PATHCONF(file->vn, 4, &v, nullptr));
}

TEST_F(SimpleOps, UnsupportedOperationsRefuseAndMappingNeedsNothing)
{
	ntfs_inode *file = env.inode(64, VREG, S_IFREG | 0644, 0);
	vnode_t vp = file->vn;
	EXPECT_EQ(ENOTSUP, VNOP_ACCESS(vp, 0, nullptr));
	EXPECT_EQ(ENOTSUP, VNOP_IOCTL(vp, 0x1234, nullptr, 0, nullptr));
	EXPECT_EQ(ENOTSUP, VNOP_SELECT(vp, 0, 0, nullptr, nullptr));
	EXPECT_EQ(ENOTSUP, VNOP_EXCHANGE(vp, vp, 0, nullptr));
	// A nonzero start value, so the 0 checked below must have been stored by the call.
	off_t allocated = 77;
	EXPECT_EQ(ENOTSUP, VNOP_ALLOCATE(vp, 4096, 0, &allocated, 0, nullptr));
	EXPECT_EQ(0, allocated) << "the kernel's no-op handler ran first";
	EXPECT_EQ(0, VNOP_MMAP(vp, FREAD, nullptr));
	EXPECT_EQ(0, VNOP_MNOMAP(vp, nullptr));
	EXPECT_EQ(ENOTSUP, VNOP_SEARCHFS(vp, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
					 nullptr, 0, 0, nullptr, nullptr, nullptr));
	NVolSetReadOnly(env.vol);
	EXPECT_EQ(0, VNOP_FSYNC(vp, MNT_WAIT, nullptr));
}

} // namespace

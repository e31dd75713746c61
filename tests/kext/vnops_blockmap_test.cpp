// Block mapping and the block/offset conversions: the refusals of the block map (read-only
// volume, deleted inode, offsets past the end or off the sector grid, and inodes whose data is
// not stored where a device block could name it: resident, compressed or encrypted data is a
// hole for a read and refused otherwise, never a block derived from the file offset), reads
// past the initialized size as holes, and the record-sized logical blocks of $MFT.
#include "vnops_support.h"

namespace {

struct Mapping {
	int err;
	daddr64_t bpn;
	size_t run;
};

Mapping map(ntfs_inode *ni, off_t ofs, size_t size, int flags)
{
	Mapping m = {0, -7, 7};
	m.err = VNOP_BLOCKMAP(ni->vn, ofs, size, &m.bpn, &m.run, nullptr, flags, nullptr);
	return m;
}

struct BlockMap : ::testing::Test {
	vt::Env env{"vt_blockmap", false};
	void SetUp() override { sk::log_take(); }
	// A file of 10000 bytes (16 KiB allocated) of which the first 6000 are initialized.
	ntfs_inode *file(bool nonresident = true)
	{
		ntfs_inode *ni = env.inode(70, VREG, S_IFREG | 0644, 10000);
		ni->allocated_size = 16384;
		ni->initialized_size = 6000;
		if (nonresident)
			NInoSetNonResident(ni);
		return ni;
	}
};

struct InodeKind {
	const char *name;
	bool nonresident, compressed, encrypted;
};

TEST_F(BlockMap, DataNotStoredInBlocksIsAHoleForAReadAndRefusedOtherwise)
{
	const InodeKind kinds[] = {
		{"resident", false, false, false},
		{"compressed", true, true, false},
		{"encrypted", true, false, true},
	};
	for (const InodeKind &k : kinds) {
		SCOPED_TRACE(k.name);
		ntfs_inode *ni = file(k.nonresident);
		if (k.compressed)
			NInoSetCompressed(ni);
		if (k.encrypted)
			NInoSetEncrypted(ni);
		Mapping m = map(ni, 4096, 4096, VNODE_READ);
		EXPECT_EQ(0, m.err);
		EXPECT_EQ(-1, m.bpn);
		EXPECT_EQ(4096u, m.run);
		for (int flags : {VNODE_WRITE, 0}) {
			m = map(ni, 4096, 4096, flags);
			EXPECT_EQ(EINVAL, m.err) << "flags " << flags;
			EXPECT_EQ(-7, m.bpn) << "no block is handed out";
			auto log = kt::take_ntfs_log();
			ASSERT_EQ(1u, log.size());
			EXPECT_NE(std::string::npos,
				  log[0].find("Called for inode 0x46, which is resident, compressed, or "
					      "encrypted and VNOP_BLOCKMAP() does not make sense for such "
					      "inodes.  Returning error: EINVAL."))
				<< log[0];
		}
		env.release_now(ni);
	}
}

TEST_F(BlockMap, ReadsAtOrPastTheInitializedSizeAreHolesToTheEndOfTheData)
{
	ntfs_inode *ni = file();
	// At the initialized size itself the offset need not be sector aligned.
	for (off_t ofs : {6000L, 6144L, 8192L}) {
		Mapping m = map(ni, ofs, 1 << 20, VNODE_READ);
		EXPECT_EQ(0, m.err) << ofs;
		EXPECT_EQ(-1, m.bpn) << ofs;
		EXPECT_EQ((size_t)(10000 - ofs), m.run) << ofs;
	}
	// The run is capped at the request.
	Mapping m = map(ni, 8192, 512, VNODE_READ);
	EXPECT_EQ(512u, m.run);
	EXPECT_TRUE(kt::take_ntfs_log().empty());
}

struct Refusal {
	const char *name;
	off_t ofs;
	int flags;
	int err;
	const char *message; // "" for none
};

TEST_F(BlockMap, RefusalsWithTheirErrorsAndMessages)
{
	ntfs_inode *ni = file();
	const Refusal cases[] = {
		{"read at the data size", 10240, VNODE_READ, ERANGE,
		 "Called for inode 0x46, size 0x1000, byte offset 0x2800, for read operation, which is "
		 "beyond the end of the inode data size 0x2710.  Returning error: ERANGE."},
		{"unspecified at the data size", 10240, 0, ERANGE, "for unspecified operation"},
		{"write at the allocated size", 16384, VNODE_WRITE, ERANGE,
		 "for write operation, which is beyond the end of the inode allocated size 0x4000."},
		{"negative offset", -4096, VNODE_READ, ERANGE, "byte offset 0xfffffffffffff000"},
		{"off the sector grid", 1000, VNODE_READ, EINVAL,
		 "Called for inode 0x46, byte offset 0x3e8.  This is not a multiple of the physical "
		 "block size 512 thus the mapping cannot be performed.  Returning error: EINVAL."},
	};
	for (const Refusal &c : cases) {
		SCOPED_TRACE(c.name);
		Mapping m = map(ni, c.ofs, 4096, c.flags);
		EXPECT_EQ(c.err, m.err);
		EXPECT_EQ(-7, m.bpn);
		auto log = kt::take_ntfs_log();
		ASSERT_EQ(1u, log.size());
		EXPECT_NE(std::string::npos, log[0].find(c.message)) << log[0];
	}

	// Nothing asked: nothing done.
	EXPECT_EQ(0, VNOP_BLOCKMAP(ni->vn, 1000, 4096, nullptr, nullptr, nullptr, VNODE_READ,
				   nullptr));
	// A deleted inode.
	NInoSetDeleted(ni);
	EXPECT_EQ(ENOENT, map(ni, 0, 4096, VNODE_READ).err);
	// A write on a read-only volume, before anything else is looked at.
	NVolSetReadOnly(env.vol);
	EXPECT_EQ(EROFS, map(ni, 0, 4096, VNODE_WRITE).err);
	auto log = kt::take_ntfs_log();
	ASSERT_EQ(1u, log.size());
	EXPECT_NE(std::string::npos, log[0].find("Called for VNODE_WRITE but mount is read-only."));
	// A directory.
	ntfs_inode *dir = env.inode(71, VDIR, S_IFDIR | 0755, 0);
	EXPECT_EQ(EINVAL, map(dir, 0, 4096, VNODE_READ).err);
}

TEST_F(BlockMap, LogicalBlocksAreRecordsForMftAndPagesForEveryOtherInode)
{
	ntfs_inode *mft = env.mft_inode(64 * 1024, 0);
	ntfs_inode *ni = file();
	off_t ofs = -1;
	daddr64_t blk = -1;
	ASSERT_EQ(0, VNOP_BLKTOOFF(mft->vn, 3, &ofs));
	EXPECT_EQ(3072, ofs);
	ASSERT_EQ(0, VNOP_OFFTOBLK(mft->vn, 3072, &blk));
	EXPECT_EQ(3, blk);
	ASSERT_EQ(0, VNOP_BLKTOOFF(ni->vn, 3, &ofs));
	EXPECT_EQ(3 * 4096, ofs);
	ASSERT_EQ(0, VNOP_OFFTOBLK(ni->vn, 3 * 4096 + 100, &blk));
	EXPECT_EQ(3, blk);

	struct vnop_blktooff_args b = {&vnop_blktooff_desc, nullptr, 3, &ofs};
	EXPECT_EQ(EINVAL, ntfs_vnop_blktooff(&b));
	struct vnop_offtoblk_args o = {&vnop_offtoblk_desc, nullptr, 3, &blk};
	EXPECT_EQ(EINVAL, ntfs_vnop_offtoblk(&o));
	ntfs_inode *dir = env.inode(71, VDIR, S_IFDIR | 0755, 0);
	EXPECT_EQ(EINVAL, VNOP_BLKTOOFF(dir->vn, 3, &ofs));
	EXPECT_EQ(EINVAL, VNOP_OFFTOBLK(dir->vn, 3, &blk));
}

// A file of 4 KiB clusters (sectors of 512 bytes) with the runlist
// vcn 0-1 at lcn 100, vcn 2 a hole, vcn 3-5 at lcn 200, ending at vcn 6; 24000 bytes of data,
// 17000 initialized.
ntfs_inode *runlist_file(vt::Env &env)
{
	ntfs_inode *ni = env.inode(72, VREG, S_IFREG | 0644, 24000);
	NInoSetNonResident(ni);
	ni->allocated_size = 6 * 4096;
	ni->initialized_size = 17000;
	ni->rl.alloc = NTFS_RL_ALLOC_BLOCK;
	ni->rl.rl = (ntfs_rl_element *)OSMalloc(ni->rl.alloc, ntfs_malloc_tag);
	const ntfs_rl_element runs[] = {{0, 100, 2}, {2, LCN_HOLE, 1}, {3, 200, 3}, {6, LCN_ENOENT, 0}};
	std::memcpy(ni->rl.rl, runs, sizeof(runs));
	ni->rl.elements = 4;
	return ni;
}

TEST_F(BlockMap, RunsComeFromTheRunlistAndReadsStopAtTheInitializedSize)
{
	ntfs_inode *ni = runlist_file(env);
	struct Case {
		off_t ofs;
		int flags;
		daddr64_t bpn;
		size_t run;
	} cases[] = {
		// Inside the first run: the rest of the run.
		{0, VNODE_READ, 100 * 8, 8192},
		{4096 + 512, VNODE_READ, 100 * 8 + 9, 8192 - 4608},
		// The hole: a hole's run.
		{8192, VNODE_READ, -1, 4096},
		// The second run passes the initialized size: a read stops there, a write does not.
		{12288, VNODE_READ, 200 * 8, 17000 - 12288},
		{12288, VNODE_WRITE, 200 * 8, 3 * 4096},
		// Past the initialized size a read is a hole up to the end of the data.
		{17408, VNODE_READ, -1, 24000 - 17408},
		{20480, VNODE_WRITE, 200 * 8 + 16, 4096},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.ofs);
		SCOPED_TRACE(c.flags);
		Mapping m = map(ni, c.ofs, 1 << 20, c.flags);
		EXPECT_EQ(0, m.err);
		EXPECT_EQ(c.bpn, m.bpn);
		EXPECT_EQ(c.run, m.run);
	}
	EXPECT_TRUE(kt::take_ntfs_log().empty());
	// A write mapping of the hole works but warns.
	Mapping m = map(ni, 8192, 4096, VNODE_WRITE);
	EXPECT_EQ(0, m.err);
	EXPECT_EQ(-1, m.bpn);
	auto log = kt::take_ntfs_log();
	ASSERT_EQ(1u, log.size());
	EXPECT_NE(std::string::npos, log[0].find("Returning hole but flags specify VNODE_WRITE."));
}

TEST_F(BlockMap, AVcnPastTheRunlistIsOutOfRange)
{
	ntfs_inode *ni = runlist_file(env);
	// The record says more is allocated than the runlist holds.
	ni->allocated_size = 8 * 4096;
	Mapping m = map(ni, 6 * 4096, 4096, VNODE_WRITE);
	EXPECT_EQ(ERANGE, m.err);
	EXPECT_EQ(-7, m.bpn);
	auto log = kt::take_ntfs_log();
	ASSERT_EQ(1u, log.size());
	EXPECT_NE(std::string::npos, log[0].find("Returning error: ERANGE.")) << log[0];
}

} // namespace

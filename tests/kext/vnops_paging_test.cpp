// Page access, page-in and page-out over the page cache: pages mapped, grabbed and given back
// as the callers ask; index blocks written stamped and kept in the clear in the cache (a free
// block with another magic written as it is, a block whose fixups cannot be applied failing
// the page-out with nothing written and the pages still dirty), read back with the stamps
// checked (a torn block left "BAAD" for the index code); non-resident data written through the
// cluster layer with the archive bit and times set; page-outs that cannot write now (a busy
// inode) or ever (read-only, sparse, encrypted, compressed, a directory) leave the pages dirty.
#include "vnops_support.h"

#include "ntfs_mst.h"
#include "sk/pager.h"

#include <atomic>
#include <thread>

namespace {

using vt::bytes;
using vt::linear_base;

constexpr int64_t DATA_BASE = 128 * 1024;

// Whether the page at ofs of vn's cache is resident and dirty (the page is left as it was).
bool page_dirty(vnode_t vn, off_t ofs)
{
	upl_t upl = nullptr;
	upl_page_info_t *pl = nullptr;
	if (ubc_create_upl(vn, ofs, 4096, &upl, &pl, UPL_RET_ONLY_DIRTY | UPL_SET_LITE) !=
			KERN_SUCCESS)
		return false;
	const bool dirty = upl_page_present(pl, 0);
	ubc_upl_abort(upl, 0);
	return dirty;
}

// Writes bytes into the cache at ofs (whole pages), leaving them dirty.
void cache_write(ntfs_inode *ni, off_t ofs, const bytes &b)
{
	for (size_t done = 0; done < b.size(); done += 4096) {
		upl_t upl;
		upl_page_info_t *pl;
		u8 *kaddr;
		ASSERT_EQ(0, ntfs_page_grab(ni, ofs + (off_t)done, &upl, &pl, &kaddr, true));
		std::memcpy(kaddr, b.data() + done, 4096);
		ntfs_page_unmap(ni, upl, pl, true);
	}
}

// The cached page at ofs (read from disk when it is not cached).
bytes cache_read(ntfs_inode *ni, off_t ofs)
{
	upl_t upl;
	upl_page_info_t *pl;
	u8 *kaddr;
	EXPECT_EQ(0, ntfs_page_map(ni, ofs, &upl, &pl, &kaddr, false));
	if (!upl)
		return {};
	bytes b(kaddr, kaddr + 4096);
	ntfs_page_unmap(ni, upl, pl, false);
	return b;
}

int push(ntfs_inode *ni)
{
	return ubc_msync(ni->vn, 0, ubc_getsize(ni->vn), nullptr, UBC_PUSHDIRTY | UBC_SYNC);
}
int drop_cache(ntfs_inode *ni)
{
	return ubc_msync(ni->vn, 0, ubc_getsize(ni->vn), nullptr, UBC_INVALIDATE);
}

struct Paging : ::testing::Test {
	vt::Env env{"vt_paging", true};
	void SetUp() override { sk::log_take(); }

	// A non-resident regular file of size bytes, all initialized, at DATA_BASE.
	ntfs_inode *file(s64 size)
	{
		ntfs_inode *ni = env.inode(70, VREG, S_IFREG | 0644, size);
		NInoSetNonResident(ni);
		linear_base()[ni] = DATA_BASE;
		return ni;
	}
};

TEST_F(Paging, IndexBlocksAreStampedOnDiskAndStayInTheClearInTheCache)
{
	constexpr u32 BLK = 2048;
	ntfs_inode *idx = env.index_inode(4 * BLK, BLK, DATA_BASE);
	std::vector<bytes> blocks = {vt::make_record(MAGIC_INDX, BLK, 0x10), bytes(BLK, 0x5A),
				     vt::make_record(MAGIC_INDX, BLK, 0x30),
				     vt::make_record(MAGIC_INDX, BLK, 0x40)};
	bytes all;
	for (const bytes &b : blocks)
		all.insert(all.end(), b.begin(), b.end());
	cache_write(idx, 0, all);
	ASSERT_EQ(0, push(idx));
	EXPECT_FALSE(page_dirty(idx->vn, 0));
	EXPECT_FALSE(page_dirty(idx->vn, 4096));

	bytes disk = vt::read_image(env.image, DATA_BASE, 4 * BLK);
	for (int i : {0, 2, 3}) {
		SCOPED_TRACE(i);
		EXPECT_TRUE(vt::is_stamped(disk.data() + i * BLK, BLK));
		bytes copy(disk.begin() + i * BLK, disk.begin() + (i + 1) * BLK);
		ASSERT_EQ(0, ntfs_mst_fixup_post_read((NTFS_RECORD *)copy.data(), BLK));
		EXPECT_EQ(vt::without_usa(blocks[i]), vt::without_usa(copy));
	}
	EXPECT_EQ(blocks[1], bytes(disk.begin() + BLK, disk.begin() + 2 * BLK))
		<< "a free block is written as it is";
	// The cached pages are in the clear.
	bytes cached = cache_read(idx, 0);
	bytes cached2 = cache_read(idx, 4096);
	cached.insert(cached.end(), cached2.begin(), cached2.end());
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(vt::without_usa(blocks[i].data(), BLK), vt::without_usa(cached.data() + i * BLK, BLK))
			<< i;

	// Read back from disk: the stamps are checked and removed; a torn block stays "BAAD".
	ASSERT_EQ(0, drop_cache(idx));
	vt::write_image(env.image, DATA_BASE + 3 * BLK + 512 + 510, {0x99, 0x99});
	bytes page1 = cache_read(idx, 4096);
	ASSERT_EQ(4096u, page1.size());
	EXPECT_EQ(vt::without_usa(blocks[2]), vt::without_usa(page1.data(), BLK));
	EXPECT_EQ(MAGIC_BAAD, (u32)vt::get16(page1.data(), BLK) | (u32)vt::get16(page1.data(), BLK + 2) << 16);
	bytes page0 = cache_read(idx, 0);
	EXPECT_EQ(vt::without_usa(blocks[0]), vt::without_usa(page0.data(), BLK));
	EXPECT_TRUE(kt::take_ntfs_log().empty());
}

TEST_F(Paging, OnlyWholeIndexBlocksBelowTheInitializedSizeAreCheckedAfterARead)
{
	constexpr u32 BLK = 2048;
	ntfs_inode *idx = env.index_inode(2 * BLK, BLK, DATA_BASE);
	idx->initialized_size = BLK + 1024; // the second block straddles it
	bytes disk;
	std::vector<bytes> blocks;
	for (int i = 0; i < 2; i++) {
		bytes b = vt::make_record(MAGIC_INDX, BLK, (uint8_t)(0x70 + i));
		blocks.push_back(b);
		ASSERT_EQ(0, ntfs_mst_fixup_pre_write((NTFS_RECORD *)b.data(), BLK));
		disk.insert(disk.end(), b.begin(), b.end());
	}
	vt::write_image(env.image, DATA_BASE, disk);
	bytes page = cache_read(idx, 0);
	ASSERT_EQ(4096u, page.size());
	EXPECT_EQ(vt::without_usa(blocks[0]), vt::without_usa(page.data(), BLK));
	EXPECT_EQ(bytes(disk.begin() + BLK, disk.begin() + BLK + 1024),
		  bytes(page.begin() + BLK, page.begin() + BLK + 1024))
		<< "the straddling block is left as read";
}

TEST_F(Paging, AnIndexBlockWhoseFixupsCannotBeAppliedFailsThePageOutAndLosesNothing)
{
	constexpr u32 BLK = 2048;
	ntfs_inode *idx = env.index_inode(2 * BLK, BLK, DATA_BASE);
	bytes good = vt::make_record(MAGIC_INDX, BLK, 0x10);
	bytes bad = vt::make_record(MAGIC_INDX, BLK, 0x20);
	vt::put16(bad.data(), 4, 0x7FF0); // the update sequence array lies outside the block
	bytes page = good;
	page.insert(page.end(), bad.begin(), bad.end());
	cache_write(idx, 0, page);
	EXPECT_EQ(EINVAL, push(idx));
	EXPECT_TRUE(page_dirty(idx->vn, 0)) << "the page is offered again later";
	EXPECT_EQ(bytes(2 * BLK, 0), vt::read_image(env.image, DATA_BASE, 2 * BLK));
	bytes cached = cache_read(idx, 0);
	ASSERT_EQ(4096u, cached.size());
	EXPECT_EQ(vt::without_usa(good), vt::without_usa(cached.data(), BLK))
		<< "the block stamped before the failure is back in the clear";
	EXPECT_EQ(bad, bytes(cached.begin() + BLK, cached.end()));
	auto log = kt::take_ntfs_log();
	ASSERT_FALSE(log.empty());
	EXPECT_NE(std::string::npos,
		  log[0].find("Failed to apply mst fixups (mft_no 0x28, type 0xa0, offset 0x800)."))
		<< log[0];
	// Repaired in memory, it is written at the next push.
	cache_write(idx, 0, bytes(2 * BLK, 0));
	EXPECT_EQ(0, push(idx));
}

TEST_F(Paging, NonResidentDataIsWrittenAndTheFileIsMarkedChanged)
{
	ntfs_inode *ni = file(3 * 4096);
	bytes data(3 * 4096);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (uint8_t)(i * 7);
	sk::clock_set_wall({2000000000, 123456789});
	cache_write(ni, 0, data);
	ASSERT_EQ(0, push(ni));
	sk::clock_release_wall();
	EXPECT_EQ(data, vt::read_image(env.image, DATA_BASE, data.size()));
	EXPECT_TRUE(ni->file_attributes & FILE_ATTR_ARCHIVE);
	EXPECT_EQ(2000000000, ni->last_data_change_time.tv_sec);
	EXPECT_EQ(123456700, ni->last_data_change_time.tv_nsec);
	EXPECT_EQ(ni->last_data_change_time.tv_sec, ni->last_mft_change_time.tv_sec);
	EXPECT_EQ(ni->last_data_change_time.tv_nsec, ni->last_mft_change_time.tv_nsec);
	EXPECT_TRUE(NInoDirty(ni));

	// A system file keeps its archive bit and times.
	ntfs_inode *sys = env.inode(SYSFILE_BITMAP, VREG, S_IFREG | 0644, 4096, 0, true);
	NInoSetNonResident(sys);
	linear_base()[sys] = DATA_BASE + 64 * 1024;
	cache_write(sys, 0, bytes(4096, 0xAB));
	ASSERT_EQ(0, push(sys));
	EXPECT_EQ(bytes(4096, 0xAB), vt::read_image(env.image, DATA_BASE + 64 * 1024, 4096));
	EXPECT_FALSE(sys->file_attributes & FILE_ATTR_ARCHIVE);
	EXPECT_EQ(0, sys->last_data_change_time.tv_sec);
}

TEST_F(Paging, APageOutNeverWaitsForABusyInodeAndTheDataIsWrittenLater)
{
	ntfs_inode *ni = file(4096);
	cache_write(ni, 0, bytes(4096, 0x77));
	std::atomic<int> stage{0};
	std::thread writer([&] {
		lck_rw_lock_exclusive(&ni->lock);
		stage = 1;
		while (stage != 2)
			std::this_thread::yield();
		lck_rw_unlock_exclusive(&ni->lock);
	});
	while (stage != 1)
		std::this_thread::yield();
	EXPECT_EQ(ENXIO, push(ni));
	EXPECT_TRUE(page_dirty(ni->vn, 0));
	stage = 2;
	writer.join();
	EXPECT_EQ(bytes(4096, 0), vt::read_image(env.image, DATA_BASE, 4096));
	ASSERT_EQ(0, push(ni));
	EXPECT_EQ(bytes(4096, 0x77), vt::read_image(env.image, DATA_BASE, 4096));
	EXPECT_TRUE(kt::take_ntfs_log().empty()) << "a busy inode is not an error";
}

struct Refused {
	const char *name;
	void (*set)(ntfs_inode *, ntfs_volume *);
	int err;
};

TEST_F(Paging, PageOutsThatCannotWriteLeaveThePagesDirty)
{
	const Refused cases[] = {
		{"read-only volume", [](ntfs_inode *, ntfs_volume *v) { NVolSetReadOnly(v); }, EROFS},
		{"sparse", [](ntfs_inode *ni, ntfs_volume *) { NInoSetSparse(ni); }, ENOTSUP},
		{"encrypted", [](ntfs_inode *ni, ntfs_volume *) { NInoSetEncrypted(ni); }, EACCES},
		{"compressed", [](ntfs_inode *ni, ntfs_volume *) { NInoSetCompressed(ni); }, ENOTSUP},
	};
	for (const Refused &c : cases) {
		SCOPED_TRACE(c.name);
		ntfs_inode *ni = file(4096);
		cache_write(ni, 0, bytes(4096, 0x31));
		c.set(ni, env.vol);
		EXPECT_EQ(c.err, push(ni));
		EXPECT_TRUE(page_dirty(ni->vn, 0));
		EXPECT_EQ(bytes(4096, 0), vt::read_image(env.image, DATA_BASE, 4096));
		// Drop the pages so that the reclaim does not offer them again.
		ASSERT_EQ(0, ubc_msync(ni->vn, 0, 4096, nullptr, UBC_INVALIDATE));
		ntfs_state_clear(&env.vol->state, 1u << NV_ReadOnly);
		env.release_now(ni);
		sk::log_take();
	}
}

TEST_F(Paging, PageInRefusalsAbortTheList)
{
	ntfs_inode *dir = env.inode(71, VDIR, S_IFDIR | 0755, 4096);
	ntfs_inode *deleted = file(4096);
	NInoSetDeleted(deleted);
	ntfs_inode *encrypted = env.inode(72, VREG, S_IFREG | 0644, 4096);
	NInoSetNonResident(encrypted);
	NInoSetEncrypted(encrypted);
	const struct {
		ntfs_inode *ni;
		int err;
	} cases[] = {{dir, EISDIR}, {deleted, ENOENT}, {encrypted, EACCES}};
	for (const auto &c : cases) {
		upl_t upl = nullptr;
		upl_page_info_t *pl = nullptr;
		ASSERT_EQ(KERN_SUCCESS, ubc_create_upl(c.ni->vn, 0, 4096, &upl, &pl, UPL_UBC_PAGEIN));
		EXPECT_EQ(c.err, VNOP_PAGEIN(c.ni->vn, upl, 0, 0, 4096, 0, nullptr));
		// The list is gone: a new one over the page can be made at once.
		ASSERT_EQ(KERN_SUCCESS, ubc_create_upl(c.ni->vn, 0, 4096, &upl, &pl, UPL_UBC_PAGEIN));
		EXPECT_FALSE(upl_valid_page(pl, 0));
		ubc_upl_abort(upl, UPL_ABORT_DUMP_PAGES);
	}
	EXPECT_EQ(EINVAL, ntfs_pagein(dir, 0, 4096, nullptr, 0, 0));
}

// A page-in as the kernel makes it, committed by the file system.
int kernel_pagein(ntfs_inode *ni, off_t ofs)
{
	upl_t upl = nullptr;
	upl_page_info_t *pl = nullptr;
	EXPECT_EQ(KERN_SUCCESS, ubc_create_upl(ni->vn, ofs, 4096, &upl, &pl, UPL_UBC_PAGEIN));
	return VNOP_PAGEIN(ni->vn, upl, 0, ofs, 4096, 0, nullptr);
}

TEST_F(Paging, APageInSetsTheAccessTimeAsAReadWould)
{
	sk::clock_set_wall({1900000000, 987654321});
	ntfs_inode *ni = file(4096);
	ASSERT_EQ(0, kernel_pagein(ni, 0));
	EXPECT_EQ(1900000000, ni->last_access_time.tv_sec);
	EXPECT_EQ(987654300, ni->last_access_time.tv_nsec);
	EXPECT_TRUE(NInoDirty(ni));
	ASSERT_EQ(0, drop_cache(ni));

	// Not on a mount without access times, a read-only volume or a system file.
	ni->last_access_time = {};
	vfs_setflags(env.mp, MNT_NOATIME);
	ASSERT_EQ(0, kernel_pagein(ni, 0));
	vfs_clearflags(env.mp, MNT_NOATIME);
	ASSERT_EQ(0, drop_cache(ni));
	NVolSetReadOnly(env.vol);
	ASSERT_EQ(0, kernel_pagein(ni, 0));
	ntfs_state_clear(&env.vol->state, 1u << NV_ReadOnly);
	EXPECT_EQ(0, ni->last_access_time.tv_sec);
	ntfs_inode *sys = env.inode(SYSFILE_UPCASE, VREG, S_IFREG | 0644, 4096, 0, true);
	NInoSetNonResident(sys);
	linear_base()[sys] = DATA_BASE;
	ASSERT_EQ(0, kernel_pagein(sys, 0));
	EXPECT_EQ(0, sys->last_access_time.tv_sec);
	sk::clock_release_wall();
}

TEST_F(Paging, MappingAPageReadsItOnceAndGrabbingNeverReads)
{
	ntfs_inode *ni = file(2 * 4096 + 100);
	bytes disk(3 * 4096, 0x42);
	vt::write_image(env.image, DATA_BASE, disk);
	sk::dev_reset_counters(env.dev());
	EXPECT_EQ(bytes(4096, 0x42), cache_read(ni, 4096));
	EXPECT_EQ(1u, sk::dev_get_counters(env.dev()).reads);
	EXPECT_EQ(bytes(4096, 0x42), cache_read(ni, 4096));
	EXPECT_EQ(1u, sk::dev_get_counters(env.dev()).reads) << "a valid page is not read again";
	// The last page is read up to the end of the data and zero past it.
	bytes last = cache_read(ni, 8192);
	EXPECT_EQ(bytes(100, 0x42), bytes(last.begin(), last.begin() + 100));
	EXPECT_EQ(bytes(4096 - 100, 0), bytes(last.begin() + 100, last.end()));

	ASSERT_EQ(0, drop_cache(ni));
	sk::dev_reset_counters(env.dev());
	upl_t upl;
	upl_page_info_t *pl;
	u8 *kaddr;
	ASSERT_EQ(0, ntfs_page_grab(ni, 0, &upl, &pl, &kaddr, true));
	EXPECT_EQ(0u, sk::dev_get_counters(env.dev()).reads);
	ntfs_page_dump(ni, upl, pl);
	EXPECT_EQ(bytes(4096, 0x42), cache_read(ni, 0)) << "a dumped page leaves nothing behind";

	// Past the end of the data: refused with the message.
	sk::log_take();
	upl = (upl_t)1;
	EXPECT_EQ(EINVAL, ntfs_page_map(ni, 3 * 4096, &upl, &pl, &kaddr, false));
	EXPECT_EQ(nullptr, upl);
	auto log = kt::take_ntfs_log();
	ASSERT_EQ(1u, log.size());
	EXPECT_NE(std::string::npos,
		  log[0].find("Offset 0x3000 is outside the end of the attribute (0x2064)."))
		<< log[0];
}

TEST_F(Paging, NoPageListToBeHadIsAResourceFailure)
{
	ntfs_inode *ni = file(4096);
	upl_t upl = (upl_t)1;
	upl_page_info_t *pl;
	u8 *kaddr;
	sk::ubc_create_fail_nth(1);
	EXPECT_EQ(ENOMEM, ntfs_page_map(ni, 0, &upl, &pl, &kaddr, false));
	EXPECT_EQ(nullptr, upl);
	auto log = kt::take_ntfs_log();
	ASSERT_EQ(1u, log.size());
	EXPECT_NE(std::string::npos, log[0].find("Failed to get page (error 6).")) << log[0];
	// Nothing is held: the page can be mapped at once.
	ASSERT_EQ(0, ntfs_page_map(ni, 0, &upl, &pl, &kaddr, false));
	ntfs_page_unmap(ni, upl, pl, false);
}

TEST_F(Paging, PageZeroOfAnEmptyFileCanBeGrabbedButNotOfOtherInodes)
{
	ntfs_inode *empty = file(0);
	upl_t upl;
	upl_page_info_t *pl;
	u8 *kaddr;
	ASSERT_EQ(0, ntfs_page_grab(empty, 0, &upl, &pl, &kaddr, true));
	ntfs_page_dump(empty, upl, pl);
	ntfs_inode *dir = env.inode(71, VDIR, S_IFDIR | 0755, 0);
	EXPECT_EQ(EINVAL, ntfs_page_grab(dir, 0, &upl, &pl, &kaddr, true));
	EXPECT_EQ(EINVAL, ntfs_page_grab(empty, 4096, &upl, &pl, &kaddr, true));
}

TEST_F(Paging, ACleanPageOfANoCacheVnodeIsDroppedAtUnmap)
{
	ntfs_inode *ni = file(4096);
	vt::write_image(env.image, DATA_BASE, bytes(4096, 0x61));
	EXPECT_EQ(bytes(4096, 0x61), cache_read(ni, 0));
	vnode_setnocache(ni->vn);
	vt::write_image(env.image, DATA_BASE, bytes(4096, 0x62));
	EXPECT_EQ(bytes(4096, 0x61), cache_read(ni, 0)) << "cached before no-cache was set";
	vt::write_image(env.image, DATA_BASE, bytes(4096, 0x63));
	EXPECT_EQ(bytes(4096, 0x63), cache_read(ni, 0)) << "dropped at the last unmap";
	vnode_clearnocache(ni->vn);
}

} // namespace

// Block I/O of $MFT through the strategy routine and its completion filter: records are stamped
// only on their way to the disk and every cached copy stays in the clear; a torn record among
// several is caught without losing the others; records past the initialized size read as
// zeroes without I/O; out-of-range buffers and records whose fixups cannot be applied fail
// whole with nothing written. Also the installer of completion filters.
#include "vnops_support.h"

#include "ntfs_mst.h"

namespace {

using vt::bytes;
using vt::linear_base;

constexpr uint32_t REC = 1024;
constexpr int64_t MFT_BASE = 64 * 1024; // where $MFT's data lies on the scratch device

// Four records per 4096-byte buffer: records are smaller than the buffer.
struct MftBlockIo : ::testing::Test {
	vt::Env env{"vt_blockio", true};
	ntfs_inode *mft = nullptr;

	void SetUp() override
	{
		mft = env.mft_inode(16 * REC, MFT_BASE);
		sk::log_take();
	}

	// Buffer of records [first, first + 4) of $MFT, busy.
	buf_t get(daddr64_t first) { return buf_getblk(mft->vn, first, 4 * REC, 0, 0, BLK_META); }

	void fill(buf_t bp, const std::vector<bytes> &recs)
	{
		caddr_t p;
		ASSERT_EQ(0, buf_map(bp, &p));
		for (size_t i = 0; i < recs.size(); i++)
			std::memcpy(p + i * REC, recs[i].data(), REC);
		buf_unmap(bp);
	}
	bytes contents(buf_t bp)
	{
		caddr_t p;
		EXPECT_EQ(0, buf_map(bp, &p));
		bytes b((uint8_t *)p, (uint8_t *)p + buf_count(bp));
		buf_unmap(bp);
		return b;
	}
	bytes disk(int64_t rec, size_t n = 1)
	{
		return vt::read_image(env.image, MFT_BASE + rec * REC, n * REC);
	}
};

TEST_F(MftBlockIo, WrittenRecordsAreStampedOnDiskAndStayInTheClearInTheCache)
{
	const std::vector<bytes> recs = {vt::make_record(MAGIC_FILE, REC, 0x11),
					 vt::make_record(MAGIC_BAAD, REC, 0x22),
					 vt::make_record(MAGIC_FILE, REC, 0x33),
					 bytes(REC, 0)};
	buf_t bp = get(4);
	ASSERT_NE(nullptr, bp);
	fill(bp, recs);
	ASSERT_EQ(0, buf_bwrite(bp));

	bytes on_disk = disk(4, 4);
	for (int i : {0, 2}) {
		const uint8_t *r = on_disk.data() + i * REC;
		EXPECT_TRUE(vt::is_stamped(r, REC)) << "record " << i;
		bytes copy(r, r + REC);
		ASSERT_EQ(0, ntfs_mst_fixup_post_read((NTFS_RECORD *)copy.data(), REC));
		EXPECT_EQ(vt::without_usa(recs[i]), vt::without_usa(copy)) << "record " << i << " comes back as it was written";
	}
	// A record that is not "FILE" goes out unchanged, and so does an empty one.
	EXPECT_EQ(recs[1], bytes(on_disk.begin() + REC, on_disk.begin() + 2 * REC));
	EXPECT_EQ(recs[3], bytes(on_disk.begin() + 3 * REC, on_disk.end()));

	// The cached buffer holds the records in the clear.
	bp = buf_getblk(mft->vn, 4, 4 * REC, 0, 0, BLK_META | BLK_ONLYVALID);
	ASSERT_NE(nullptr, bp);
	bytes cached = contents(bp);
	buf_brelse(bp);
	for (size_t i = 0; i < recs.size(); i++)
		EXPECT_EQ(vt::without_usa(recs[i]), vt::without_usa(cached.data() + i * REC, REC))
			<< "record " << i;
	EXPECT_TRUE(kt::take_ntfs_log().empty());
}

TEST_F(MftBlockIo, ATornRecordFailsTheReadAndTheOthersAreStillRestored)
{
	std::vector<bytes> recs;
	bytes stamped;
	for (int i = 0; i < 4; i++) {
		bytes r = vt::make_record(MAGIC_FILE, REC, (uint8_t)(0x40 + i));
		recs.push_back(r);
		ASSERT_EQ(0, ntfs_mst_fixup_pre_write((NTFS_RECORD *)r.data(), REC));
		stamped.insert(stamped.end(), r.begin(), r.end());
	}
	// Record 9 (the second of the buffer) was torn: its second block has an older stamp.
	vt::put16(stamped.data(), REC + 512 + 510, 0x7777);
	vt::write_image(env.image, MFT_BASE + 8 * REC, stamped);

	buf_t bp = nullptr;
	EXPECT_EQ(EIO, buf_meta_bread(mft->vn, 8, 4 * REC, nullptr, &bp));
	ASSERT_NE(nullptr, bp);
	bytes got = contents(bp);
	buf_brelse(bp);
	for (int i : {0, 2, 3})
		EXPECT_EQ(vt::without_usa(recs[i]), vt::without_usa(got.data() + i * REC, REC))
			<< "record " << 8 + i << " is restored";
	EXPECT_EQ(MAGIC_BAAD, vt::get16(got.data(), REC) | (uint32_t)vt::get16(got.data(), REC + 2) << 16);
	auto log = kt::take_ntfs_log();
	ASSERT_EQ(1u, log.size());
	EXPECT_NE(std::string::npos,
		  log[0].find("Multi sector transfer error detected in mft_no 0x9 (error 5).  Run chkdsk"))
		<< log[0];

	// A whole set of records reads back in the clear.
	vt::put16(stamped.data(), REC + 512 + 510, vt::get16(stamped.data(), REC + 0x28));
	vt::write_image(env.image, MFT_BASE + 8 * REC, stamped);
	ASSERT_EQ(0, buf_meta_bread(mft->vn, 8, 4 * REC, nullptr, &bp));
	got = contents(bp);
	buf_brelse(bp);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(vt::without_usa(recs[i]), vt::without_usa(got.data() + i * REC, REC));
}

TEST_F(MftBlockIo, RecordsPastTheInitializedSizeReadAsZeroesWithoutIo)
{
	lck_spin_lock(&mft->size_lock);
	mft->initialized_size = 8 * REC;
	lck_spin_unlock(&mft->size_lock);
	vt::write_image(env.image, MFT_BASE + 12 * REC, bytes(4 * REC, 0xEE));
	sk::dev_reset_counters(env.dev());
	buf_t bp = nullptr;
	ASSERT_EQ(0, buf_meta_bread(mft->vn, 12, 4 * REC, nullptr, &bp));
	EXPECT_EQ(bytes(4 * REC, 0), contents(bp));
	buf_brelse(bp);
	EXPECT_EQ(0u, sk::dev_get_counters(env.dev()).reads);
}

TEST_F(MftBlockIo, RecordsPastTheEndOfTheDeviceFailWithEio)
{
	// $MFT's runs reach past the end of the device (a volume longer than its device).
	linear_base()[mft] = (1 << 20) - 2 * REC;
	buf_t bp = nullptr;
	EXPECT_EQ(EIO, buf_meta_bread(mft->vn, 0, 4 * REC, nullptr, &bp));
	ASSERT_NE(nullptr, bp);
	buf_brelse(bp);
}

struct OutOfRange {
	const char *name;
	bool write;
	daddr64_t first;
	const char *word;
};

TEST_F(MftBlockIo, BuffersOutsideTheAttributeFailWithEioAndTheMessage)
{
	lck_spin_lock(&mft->size_lock);
	mft->initialized_size = 8 * REC;
	lck_spin_unlock(&mft->size_lock);
	const OutOfRange cases[] = {
		{"read at the data size", false, 16, "read"},
		{"write at the initialized size", true, 8, "write"},
	};
	for (const OutOfRange &c : cases) {
		SCOPED_TRACE(c.name);
		sk::dev_reset_counters(env.dev());
		buf_t bp = nullptr;
		if (c.write) {
			bp = get(c.first);
			ASSERT_NE(nullptr, bp);
			fill(bp, {vt::make_record(MAGIC_FILE, REC, 1)});
			buf_setflags(bp, B_NOCACHE);
			EXPECT_EQ(EIO, buf_bwrite(bp));
			// The failed write keeps the buffer as a delayed write; drop it.
			EXPECT_EQ(0, buf_invalblkno(mft->vn, c.first, BUF_WAIT));
		} else {
			EXPECT_EQ(EIO, buf_meta_bread(mft->vn, c.first, 4 * REC, nullptr, &bp));
			buf_brelse(bp);
		}
		EXPECT_EQ(0u, sk::dev_get_counters(env.dev()).calls);
		auto log = kt::take_ntfs_log();
		ASSERT_EQ(1u, log.size());
		EXPECT_NE(std::string::npos,
			  log[0].find(std::string("Trying to ") + c.word +
				      " buffer for $MFT/$DATA which is out of range, aborting."))
			<< log[0];
	}
}

TEST_F(MftBlockIo, ARecordWhoseFixupsCannotBeAppliedFailsTheWriteWithNothingWritten)
{
	bytes bad = vt::make_record(MAGIC_FILE, REC, 0x55);
	vt::put16(bad.data(), 6, 7); // an update sequence array of the wrong length
	const std::vector<bytes> recs = {vt::make_record(MAGIC_FILE, REC, 0x44), bad};
	buf_t bp = get(0);
	ASSERT_NE(nullptr, bp);
	fill(bp, recs);
	sk::dev_reset_counters(env.dev());
	EXPECT_EQ(EIO, buf_bwrite(bp));
	EXPECT_EQ(0u, sk::dev_get_counters(env.dev()).writes);
	EXPECT_EQ(bytes(4 * REC, 0), disk(0, 4));
	// The record stamped before the failing one is back in the clear in the cache.
	bp = buf_getblk(mft->vn, 0, 4 * REC, 0, 0, BLK_META | BLK_ONLYVALID);
	ASSERT_NE(nullptr, bp);
	bytes cached = contents(bp);
	EXPECT_EQ(vt::without_usa(recs[0]), vt::without_usa(cached.data(), REC));
	EXPECT_EQ(bad, bytes(cached.begin() + REC, cached.begin() + 2 * REC));
	buf_brelse(bp);
	EXPECT_EQ(0, buf_invalblkno(mft->vn, 0, BUF_WAIT));
	auto log = kt::take_ntfs_log();
	ASSERT_FALSE(log.empty());
	EXPECT_NE(std::string::npos,
		  log[0].find("Failed to apply mst fixups (mft_no 0x0, type 0x80, offset 0x0)."))
		<< log[0];
}

TEST(BufSetfilter, InstallsOnBusyBuffersOnlyAndHandsBackWhatWasThere)
{
	auto filter = [](buf_t, void *) {};
	auto other = [](buf_t, void *) {};
	int ctx_a = 0, ctx_b = 0;

	struct buf idle = {};
	idle.b_iodone = other;
	idle.b_transaction = &ctx_a;
	buf_iodone_t old = nullptr;
	void *old_ctx = nullptr;
	buf_setfilter_new(&idle, filter, &ctx_b, &old, &old_ctx);
	EXPECT_EQ((buf_iodone_t)other, idle.b_iodone);
	EXPECT_EQ(&ctx_a, idle.b_transaction);
	EXPECT_EQ(nullptr, old);
	EXPECT_EQ(nullptr, old_ctx);
	EXPECT_EQ(0, idle.b_flags & B_FILTER);

	kt::KextGlobals g("vt_setfilter");
	buf_t bp = buf_alloc(nullptr);
	ASSERT_NE(nullptr, bp);
	ASSERT_TRUE(bp->b_lflags & BL_BUSY);
	buf_setfilter_new(bp, filter, &ctx_b, &old, &old_ctx);
	EXPECT_EQ((buf_iodone_t)filter, bp->b_iodone);
	EXPECT_EQ(&ctx_b, bp->b_transaction);
	EXPECT_EQ(nullptr, old);
	EXPECT_EQ(nullptr, old_ctx);
	EXPECT_TRUE(buf_flags(bp) & B_FILTER);
	// A second filter hands back the first; NULL out-arguments are allowed.
	buf_setfilter_new(bp, other, nullptr, &old, nullptr);
	EXPECT_EQ((buf_iodone_t)filter, old);
	EXPECT_EQ((buf_iodone_t)other, bp->b_iodone);
	buf_free(bp);
}

} // namespace

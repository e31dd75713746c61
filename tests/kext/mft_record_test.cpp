// MFT record access on crafted records: mapping up to the end of $MFT, the header checks that a
// mapped record passes, write-back only of records marked for it, records smaller than a sector
// held in private copies (several of one sector at once, lost changes reported), synchronous
// record write-back, the $MFTMirr copy for every mirrored record, and the unmounted volume.
#include "mft_test_support.h"

#include <functional>
#include <string>
#include <vector>

using namespace mftt;

namespace {

bool log_has(const std::vector<std::string> &log, const std::string &needle)
{
	for (const std::string &l : log)
		if (l.find(needle) != std::string::npos)
			return true;
	return false;
}

// Counts the transfers the strategy routine of $MFT's or $MFTMirr's file sees, and fails reads
// of $MFT on request.
struct StrategyWatch {
	explicit StrategyWatch(MftVolume &v) : v_(v)
	{
		v.fs->hook(vnop_strategy_desc, [this](struct vnop_strategy_args *ap) {
			buf_t bp = ap->a_bp;
			const bool mft = buf_vnode(bp) == v_.mft_ni->vn;
			const bool read = buf_flags(bp) & B_READ;
			if (read) {
				(mft ? reads : mirr_reads)++;
				last_read_blkno = buf_lblkno(bp);
				last_read_size = buf_count(bp);
				if (mft && fail_reads) {
					buf_seterror(bp, EIO);
					buf_biodone(bp);
					return EIO;
				}
			} else
				(mft ? writes : mirr_writes)++;
			return v_.fs->dflt(ap);
		});
	}
	~StrategyWatch() { v_.fs->unhook(vnop_strategy_desc); }
	MftVolume &v_;
	int reads = 0, writes = 0, mirr_reads = 0, mirr_writes = 0;
	bool fail_reads = false;
	daddr64_t last_read_blkno = -1;
	u32 last_read_size = 0;
};

Bytes simple_record(u32 size, u8 marker = 0x5A)
{
	return make_record(size, {resident_attr(AT_STANDARD_INFORMATION, u"", Bytes(48, marker))});
}

TEST(MftRecordMap, MapsEveryRecordUpToTheEndOfTheMft)
{
	MftVolume v(512, 1024, 32);
	v.put(31, simple_record(1024));
	ntfs_inode *last = v.inode(31);
	MFT_RECORD *m = nullptr;
	ASSERT_EQ(0, ntfs_mft_record_map(last, &m));
	EXPECT_EQ(m, last->mrec);
	EXPECT_EQ(v.mft_ni, last->mrec_mft_ni);
	EXPECT_NE(nullptr, last->mrec_buf);
	EXPECT_EQ(nullptr, last->mrec_dbuf);
	EXPECT_TRUE(ntfs_is_file_record(m->magic));
	ntfs_mft_record_unmap(last);
	EXPECT_EQ(nullptr, last->mrec);
	EXPECT_EQ(nullptr, last->mrec_buf);
	EXPECT_EQ(nullptr, last->mrec_mft_ni);

	ntfs_inode *beyond = v.inode(32);
	EXPECT_EQ(ENOENT, ntfs_mft_record_map(beyond, &m));
	auto log = kt::take_ntfs_log();
	EXPECT_TRUE(log_has(log, "ntfs_mft_record_map_ext(): Attempt to read mft record 0x20, "
				 "which is beyond the end of the mft."));
	EXPECT_EQ(nullptr, beyond->mrec);
	EXPECT_EQ(0u, sk::locks_held());
	EXPECT_FALSE(NVolErrors(&v.vol));
}

// Every header that the record code cannot work on safely is refused as corrupt, with nothing
// left held; one case per check.
TEST(MftRecordMap, RefusesRecordsWhoseHeaderIsNotWhole)
{
	struct Case {
		const char *what;
		std::function<void(Bytes &)> damage;
	};
	const std::vector<Case> cases = {
		{"a torn record (BAAD)", [](Bytes &r) { put32(r, 0, MAGIC_BAAD); }},
		{"no magic", [](Bytes &r) { put32(r, 0, 0); }},
		{"bytes_allocated above the record size", [](Bytes &r) { put32(r, 28, 2048); }},
		{"bytes_in_use above bytes_allocated", [](Bytes &r) { put32(r, 24, 1032); }},
		{"bytes_in_use without room for the end marker", [](Bytes &r) { put32(r, 24, 60); }},
		{"attrs_offset not a multiple of 8", [](Bytes &r) { put16(r, 20, 60); }},
		{"attrs_offset past bytes_in_use", [](Bytes &r) { put16(r, 20, 1016); }},
		{"attrs_offset inside the update sequence array", [](Bytes &r) { put16(r, 20, 48); }},
		{"usa_ofs odd", [](Bytes &r) { put16(r, 4, 49); }},
		{"usa_ofs inside the record magic", [](Bytes &r) { put16(r, 4, 2); }},
		{"update sequence array running past the header",
		 [](Bytes &r) { put16(r, 4, 52); }},
		{"usa_count not one per 512 bytes plus one", [](Bytes &r) { put16(r, 6, 2); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		MftVolume v(512, 1024, 8);
		Bytes r = simple_record(1024);
		c.damage(r);
		v.put(3, r);
		ntfs_inode *ni = v.inode(3);
		MFT_RECORD *m = nullptr;
		const uint64_t live = sk::tag_live_count(v.globals.tag());
		EXPECT_EQ(EIO, ntfs_mft_record_map(ni, &m));
		auto log = kt::take_ntfs_log();
		EXPECT_TRUE(log_has(log, "Mft record 0x3 is corrupt.  Run chkdsk."));
		EXPECT_TRUE(NVolErrors(&v.vol));
		EXPECT_EQ(nullptr, ni->mrec);
		EXPECT_EQ(nullptr, ni->mrec_buf);
		EXPECT_EQ(0u, sk::locks_held());
		EXPECT_EQ(live, sk::tag_live_count(v.globals.tag()));
		// The buffer was given back: the record maps once repaired on disk and read again.
		v.drop_cache();
		v.put(3, simple_record(1024));
		ASSERT_EQ(0, ntfs_mft_record_map(ni, &m));
		ntfs_mft_record_unmap(ni);
	}
}

TEST(MftRecordMap, RefusesAttributeInodesAndUnmapsOfUnmappedRecords)
{
	MftVolume v(512, 1024, 8);
	sk::panic_throws pt;
	ntfs_inode *ni = v.inode(3);
	EXPECT_THROW(ntfs_mft_record_unmap(ni), sk::kernel_panic);
	NInoSetAttr(ni);
	MFT_RECORD *m = nullptr;
	try {
		(void)ntfs_mft_record_map(ni, &m);
		ADD_FAILURE() << "no panic";
	} catch (const sk::kernel_panic &p) {
		EXPECT_STREQ("ntfs_mft_record_map_ext(): Called for attribute inode.\n", p.what());
	}
	try {
		(void)ntfs_mft_record_sync(ni);
		ADD_FAILURE() << "no panic";
	} catch (const sk::kernel_panic &p) {
		EXPECT_STREQ("ntfs_mft_record_sync(): Called for attribute inode.\n", p.what());
	}
	ni->state = 0;
}

TEST(MftRecordMap, AfterUnmountHasDetachedTheMftEveryMappingFails)
{
	MftVolume v(512, 1024, 8);
	v.put(5, simple_record(1024));
	ntfs_inode *ni = v.inode(5);
	ntfs_inode *mft_ni = v.vol.mft_ni;
	v.vol.mft_ni = nullptr;
	MFT_RECORD *m = nullptr;
	EXPECT_EQ(EINVAL, ntfs_mft_record_map(ni, &m));
	EXPECT_TRUE(log_has(kt::take_ntfs_log(), "The volume is being unmounted, bailing out (you "
				"can ignore any errors following this one)."));
	EXPECT_EQ(ENOTSUP, ntfs_mft_record_sync(ni));
	EXPECT_TRUE(log_has(kt::take_ntfs_log(), "NTFS-fs warning (device"));
	v.vol.mft_ni = mft_ni;
}

TEST(MftRecordMap, OnlyRecordsMarkedForItAreWrittenBack)
{
	MftVolume v(512, 1024, 8);
	v.put(4, simple_record(1024, 0x11));
	StrategyWatch w(v);
	ntfs_inode *ni = v.inode(4);
	MFT_RECORD *m = nullptr;

	// Changed but not marked: the buffer is released clean and never written.
	ASSERT_EQ(0, ntfs_mft_record_map(ni, &m));
	((u8 *)m)[1000] = 0xEE;
	ntfs_mft_record_unmap(ni);
	EXPECT_EQ(0, ntfs_mft_record_sync(ni));
	v.flush();
	EXPECT_EQ(0, w.writes);
	EXPECT_EQ(0, v.disk(4)[1000]);

	// Marked: a delayed write, which the synchronous write-back pushes at once.
	ASSERT_EQ(0, ntfs_mft_record_map(ni, &m));
	((u8 *)m)[1001] = 0xDD;
	NInoSetMrecNeedsDirtying(ni);
	ntfs_mft_record_unmap(ni);
	EXPECT_EQ(0, w.writes);
	EXPECT_EQ(0, ntfs_mft_record_sync(ni));
	EXPECT_EQ(1, w.writes);
	EXPECT_EQ(0xDD, v.disk(4)[1001]);
	// Written once: the buffer is clean now, and a record not in the cache costs no I/O.
	EXPECT_EQ(0, ntfs_mft_record_sync(ni));
	EXPECT_EQ(1, w.writes);
	v.drop_cache();
	const int reads = w.reads;
	EXPECT_EQ(0, ntfs_mft_record_sync(ni));
	EXPECT_EQ(reads, w.reads);
	EXPECT_EQ(1, w.writes);
}

TEST(MftRecordMap, AFailedReadLeavesNothingMapped)
{
	MftVolume v(512, 1024, 8);
	v.put(2, simple_record(1024));
	StrategyWatch w(v);
	w.fail_reads = true;
	ntfs_inode *ni = v.inode(2);
	MFT_RECORD *m = nullptr;
	EXPECT_EQ(EIO, ntfs_mft_record_map(ni, &m));
	EXPECT_TRUE(log_has(kt::take_ntfs_log(), "Failed to read buffer of mft record 0x2 (error 5)."));
	EXPECT_EQ(nullptr, ni->mrec);
	EXPECT_EQ(0u, sk::locks_held());
	w.fail_reads = false;
	ASSERT_EQ(0, ntfs_mft_record_map(ni, &m));
	ntfs_mft_record_unmap(ni);
}

// 1024-byte records on 4096-byte sectors: private copies of one record each.
TEST(MftRecordDoubleBuffer, RecordsOfOneSectorAreMappedTogetherAndEachGoesBackAlone)
{
	MftVolume v(4096, 1024, 16);
	for (u64 n = 4; n < 8; n++)
		v.put(n, simple_record(1024, (u8)n));
	StrategyWatch w(v);
	ntfs_inode *r7 = v.inode(7);
	MFT_RECORD *m7 = nullptr;
	ASSERT_EQ(0, ntfs_mft_record_map(r7, &m7));
	EXPECT_EQ(4, w.last_read_blkno);
	EXPECT_EQ(4096u, w.last_read_size);
	EXPECT_EQ(nullptr, r7->mrec_buf);
	ASSERT_NE(nullptr, r7->mrec_dbuf);
	EXPECT_EQ(0, std::memcmp(m7, v.disk(7), 1024)); // the copy is of the record at 3072
	ntfs_mft_record_unmap(r7);

	ntfs_inode *r4 = v.inode(4), *r5 = v.inode(5);
	MFT_RECORD *m4 = nullptr, *m5 = nullptr;
	ASSERT_EQ(0, ntfs_mft_record_map(r4, &m4));
	ASSERT_EQ(0, ntfs_mft_record_map(r5, &m5)); // the sector is not held by r4
	((u8 *)m4)[900] = 0x44;
	((u8 *)m5)[900] = 0x55;
	NInoSetMrecNeedsDirtying(r4);
	NInoSetMrecNeedsDirtying(r5);
	ntfs_mft_record_unmap(r5);
	ntfs_mft_record_unmap(r4);
	EXPECT_EQ(0, ntfs_mft_record_sync(r4));
	EXPECT_EQ(0x44, v.disk(4)[900]);
	EXPECT_EQ(0x55, v.disk(5)[900]);
	EXPECT_EQ(0, v.disk(6)[900]);
	EXPECT_EQ(0u, sk::locks_held());
}

TEST(MftRecordDoubleBuffer, ChangesLostWhenTheSectorCannotBeReadAgainAreReported)
{
	MftVolume v(4096, 1024, 16);
	v.put(5, simple_record(1024));
	StrategyWatch w(v);
	ntfs_inode *ni = v.inode(5);
	MFT_RECORD *m = nullptr;
	const uint64_t live = sk::tag_live_count(v.globals.tag());
	ASSERT_EQ(0, ntfs_mft_record_map(ni, &m));
	((u8 *)m)[900] = 0x99;
	NInoSetMrecNeedsDirtying(ni);
	v.drop_cache();
	w.fail_reads = true;
	ntfs_mft_record_unmap(ni);
	auto log = kt::take_ntfs_log();
	ASSERT_EQ(1u, log.size());
	EXPECT_NE(std::string::npos, log[0].find("Failed to read buffer of mft record 0x5 (error 5, "
						 "buf="));
	EXPECT_NE(std::string::npos, log[0].find(").  Run chkdsk."));
	EXPECT_TRUE(NVolErrors(&v.vol));
	EXPECT_EQ(nullptr, ni->mrec);
	EXPECT_EQ(nullptr, ni->mrec_dbuf);
	EXPECT_EQ(0u, sk::locks_held());
	EXPECT_EQ(live, sk::tag_live_count(v.globals.tag()));
	w.fail_reads = false;
	v.flush();
	EXPECT_EQ(0, v.disk(5)[900]);
	EXPECT_EQ(0, w.writes);
}

// The synchronous write-back runs without the mapper's mutex: a record that another holder has
// in a private copy is not copied half-changed into the buffer; it reaches the buffer at unmap.
TEST(MftRecordDoubleBuffer, SyncLeavesAPrivateCopyToItsHolder)
{
	MftVolume v(4096, 1024, 16);
	v.put(6, simple_record(1024));
	v.put(7, simple_record(1024));
	StrategyWatch w(v);
	ntfs_inode *ni = v.inode(6), *other = v.inode(7);
	MFT_RECORD *m = nullptr, *mo = nullptr;
	// Dirty the sector through record 7, then hold record 6 changed but unfinished.
	ASSERT_EQ(0, ntfs_mft_record_map(other, &mo));
	((u8 *)mo)[800] = 0x77;
	NInoSetMrecNeedsDirtying(other);
	ntfs_mft_record_unmap(other);
	ASSERT_EQ(0, ntfs_mft_record_map(ni, &m));
	((u8 *)m)[800] = 0x66;
	EXPECT_EQ(0, ntfs_mft_record_sync(ni));
	EXPECT_EQ(1, w.writes);
	EXPECT_EQ(0x77, v.disk(7)[800]);
	EXPECT_EQ(0, v.disk(6)[800]);
	NInoSetMrecNeedsDirtying(ni);
	ntfs_mft_record_unmap(ni);
	EXPECT_EQ(0, ntfs_mft_record_sync(ni));
	EXPECT_EQ(0x66, v.disk(6)[800]);
}

// $MFTMirr holds a whole cluster of records: 8 at 8 KiB clusters with 1 KiB records, and as
// many as its data holds otherwise; every one of them is mirrored.
TEST(MftMirror, EveryMirroredRecordReachesTheMirror)
{
	struct Geometry {
		u32 sector, record, cluster, mirrored;
	};
	for (const Geometry g : {Geometry{512, 1024, 4096, 4}, Geometry{512, 1024, 8192, 8},
			Geometry{4096, 1024, 65536, 64}, Geometry{4096, 4096, 65536, 16}}) {
		SCOPED_TRACE(std::to_string(g.record) + "-byte records, " +
				std::to_string(g.mirrored) + " mirrored");
		MftVolume v(g.sector, g.record, g.mirrored + 4, g.mirrored, g.cluster);
		StrategyWatch w(v);
		for (u32 n = 0; n < g.mirrored; n++) {
			Bytes r = simple_record(g.record, (u8)(n + 1));
			ASSERT_EQ(0, ntfs_mft_mirror_sync(&v.vol, n, (const MFT_RECORD *)r.data(),
					n % 2 == 0));
		}
		v.flush();
		for (u32 n = 0; n < g.mirrored; n++)
			EXPECT_EQ(simple_record(g.record, (u8)(n + 1)), v.get(n, 1)) << "record " << n;
		EXPECT_EQ(0, w.mirr_reads); // the mirror is never read first
		EXPECT_FALSE(NVolErrors(&v.vol));
		EXPECT_TRUE(kt::take_ntfs_log().empty());
	}
}

TEST(MftMirror, RefusalsAreReportedAndMarkTheVolume)
{
	MftVolume v(512, 1024, 8, 4);
	Bytes r = simple_record(1024);
	const MFT_RECORD *m = (const MFT_RECORD *)r.data();

	// The mirror's data initialized for three records only.
	lck_spin_lock(&v.mirr_ni->size_lock);
	v.mirr_ni->initialized_size = 3 * 1024;
	lck_spin_unlock(&v.mirr_ni->size_lock);
	EXPECT_EQ(0, ntfs_mft_mirror_sync(&v.vol, 2, m, true));
	EXPECT_FALSE(NVolErrors(&v.vol));
	EXPECT_EQ(EIO, ntfs_mft_mirror_sync(&v.vol, 3, m, true));
	auto log = kt::take_ntfs_log();
	ASSERT_EQ(2u, log.size());
	EXPECT_TRUE(log_has(log, "ntfs_mft_mirror_sync(): Write past the initialized size of mft "
				 "mirror."));
	EXPECT_TRUE(log_has(log, "Failed to synchronize mft mirror (error code 5).  Volume will be "
				 "left marked dirty on unmount.  Run chkdsk."));
	EXPECT_TRUE(NVolErrors(&v.vol));

	{
		sk::panic_throws pt;
		try {
			(void)ntfs_mft_mirror_sync(&v.vol, 4, m, true);
			ADD_FAILURE() << "no panic";
		} catch (const sk::kernel_panic &p) {
			EXPECT_STREQ("ntfs_mft_mirror_sync(): rec_no >= vol->mftmirr_size\n", p.what());
		}
		lck_rw_unlock_shared(&v.mirr_ni->lock);
	}

	ntfs_inode *mirr_ni = v.vol.mftmirr_ni;
	v.vol.mftmirr_ni = nullptr;
	EXPECT_EQ(ENOTSUP, ntfs_mft_mirror_sync(&v.vol, 0, m, true));
	EXPECT_TRUE(log_has(kt::take_ntfs_log(), "Umount time mft mirror syncing is not implemented "
				"yet.  "));
	v.vol.mftmirr_ni = mirr_ni;
	EXPECT_EQ(0u, sk::locks_held());
}

} // namespace

// The boot sector checks and geometry on crafted sectors, swept over every value of the fields
// that choose sizes (bytes per sector, sectors per cluster, the MFT record and index block size
// bytes), the checksum with its wrap-around, and the allocator zones for volume sizes, cluster
// sizes, $MFT positions and every kind of zone multiplier.
#include "support/kext_globals.h"
#include "kpi/kernel.h"
#include "ntfs_debug.h"
#include "ntfs_layout.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"
#include "sk/testctl.h"
#include "sk/vfs.h"
#include "support/tinyfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The extension's lock group, tag and error reporter, and a mount whose device block size the
// test sets, for the life of one test.
class BootSector : public ::testing::Test {
public:
	void SetUp() override
	{
		ASSERT_EQ(0, kt::tinyfs_register());
		mp_ = sk::fake_mount("tinyfs");
		ASSERT_NE(nullptr, mp_);
		set_devblocksize(512);
		vol_ = std::make_unique<ntfs_volume>();
		vol_->mp = mp_;
		sk::log_clear();
	}
	void TearDown() override { sk::fake_unmount(mp_); }
	void set_devblocksize(uint32_t size)
	{
		struct vfsioattr io;
		vfs_ioattr(mp_, &io);
		io.io_devblocksize = size;
		vfs_setioattr(mp_, &io);
	}
	// The extension's lines of the log since the last call.
	std::vector<std::string> take_log() { return kt::take_ntfs_log(); }
	std::string error(const char *fn, const std::string &msg)
	{
		return std::string("NTFS-fs error (device tinyfs, pid 0): ") + fn + "(): " + msg;
	}

	kt::KextGlobals globals_{"com.tevrin.filesystems.ntfs.boot"};
	sk::panic_throws panics_;
	mount_t mp_ = nullptr;
	std::unique_ptr<ntfs_volume> vol_;
};

// A valid sector as mkntfs writes it for 16 MiB with 4096-byte clusters.
struct Sector {
	uint8_t b[512] = {};
	Sector()
	{
		memcpy(b + 3, "NTFS    ", 8);
		put(0x0B, 512, 2);
		b[0x0D] = 8;
		put(0x28, 32767, 8);
		put(0x30, 4, 8);
		put(0x38, 2047, 8);
		b[0x40] = 0xF6;
		b[0x44] = 1;
		put(0x48, 0x34F5EE1202469FF7ull, 8);
		put(0x1FE, 0xAA55, 2);
	}
	void put(size_t off, uint64_t v, int bytes)
	{
		for (int i = 0; i < bytes; i++)
			b[off + i] = (uint8_t)(v >> (8 * i));
	}
	uint32_t sum() const
	{
		uint32_t s = 0;
		for (size_t i = 0; i < 0x50; i += 4)
			s += (uint32_t)b[i] | (uint32_t)b[i + 1] << 8 | (uint32_t)b[i + 2] << 16 |
					(uint32_t)b[i + 3] << 24;
		return s;
	}
	const NTFS_BOOT_SECTOR *bs() const { return (const NTFS_BOOT_SECTOR *)b; }
};

// The record size a clusters-per-record byte gives; 0 when the byte is not one of the
// accepted encodings.
uint64_t encoded_size(uint8_t v, uint32_t cluster_size)
{
	if (v >= 0xE1 && v <= 0xF7)
		return 1ull << (256 - v);
	if (v == 1 || v == 2 || v == 4 || v == 8 || v == 16 || v == 32 || v == 64)
		return (uint64_t)v * cluster_size;
	return 0;
}

// Every bytes-per-sector and sectors-per-cluster pair: accepted exactly when the sector is
// 256 to 4096 bytes, the count a power of two up to 128 and the cluster at most 65536 bytes;
// parsing then takes powers of two not below the device block size, whose sizes and shifts
// agree.
TEST_F(BootSector, SectorAndClusterSizes)
{
	set_devblocksize(256);
	for (unsigned spc = 0; spc < 256; spc++) {
		for (unsigned bps = 0; bps <= 8192; bps++) {
			Sector s;
			s.put(0x0B, bps, 2);
			s.b[0x0D] = (uint8_t)spc;
			// Keep $MFT and $MFTMirr inside whatever cluster count results.
			s.put(0x28, 1ull << 24, 8);
			s.put(0x38, 2, 8);
			bool pow2 = spc && !(spc & (spc - 1));
			bool valid = bps >= 256 && bps <= 4096 && pow2 && spc <= 128 &&
					bps * spc <= 65536;
			ASSERT_EQ(valid ? 1 : 0, ntfs_boot_sector_is_valid(nullptr, s.bs()))
					<< bps << " x " << spc;
			if (!valid)
				continue;
			int err = ntfs_boot_sector_parse(vol_.get(), s.bs());
			take_log();
			bool bps_pow2 = !(bps & (bps - 1));
			if (!bps_pow2) {
				ASSERT_EQ(ENOTSUP, err) << bps;
				continue;
			}
			// 1024-byte records: several to a sector of 2048 or 4096 bytes.
			ASSERT_EQ(0, err) << bps << " x " << spc;
			const ntfs_volume &v = *vol_;
			ASSERT_EQ(bps, v.sector_size);
			ASSERT_EQ(bps - 1, v.sector_size_mask);
			ASSERT_EQ(bps, 1u << v.sector_size_shift);
			ASSERT_EQ(bps * spc, v.cluster_size);
			ASSERT_EQ(bps * spc - 1, v.cluster_size_mask);
			ASSERT_EQ(bps * spc, 1u << v.cluster_size_shift);
			ASSERT_EQ((int64_t)(1ull << 24) / spc, v.nr_clusters);
			ASSERT_EQ(bps > 1024 ? bps / 1024 - 1 : 0, v.mft_recs_per_sector_mask);
		}
	}
	// The largest cluster: 4096-byte sectors, 16 a cluster.
	Sector s;
	s.put(0x0B, 4096, 2);
	s.b[0x0D] = 16;
	s.put(0x38, 2, 8);
	ASSERT_EQ(1, ntfs_boot_sector_is_valid(nullptr, s.bs()));
	set_devblocksize(4096);
	ASSERT_EQ(0, ntfs_boot_sector_parse(vol_.get(), s.bs()));
	EXPECT_EQ(65536u, vol_->cluster_size);
	EXPECT_EQ(16u, vol_->cluster_size_shift);
	s.b[0x0D] = 32;
	EXPECT_EQ(0, ntfs_boot_sector_is_valid(nullptr, s.bs()));
}

// Every value of a size byte (offset off) with clusters of cluster bytes over 512- and
// 4096-byte sectors: accepted exactly as the encoding says; a parse that refuses the size
// (refusal(size, sector) names its message, "" for a size that is fine) logs just that,
// otherwise check(v, size, sector) looks at the geometry.
template <class Refusal, class Check>
void sweep_size_byte(BootSector &t, size_t off, uint32_t cluster, Refusal refusal, Check check)
{
	for (uint32_t sector : {512u, 4096u}) {
		t.set_devblocksize(sector);
		for (unsigned v = 0; v < 256; v++) {
			SCOPED_TRACE(testing::Message() << "sector " << sector << " byte " << v);
			Sector s;
			s.put(0x0B, sector, 2);
			s.b[0x0D] = (uint8_t)(cluster / sector);
			s.put(0x38, 2, 8);
			s.b[off] = (uint8_t)v;
			uint64_t size = encoded_size((uint8_t)v, cluster);
			ASSERT_EQ(size ? 1 : 0, ntfs_boot_sector_is_valid(nullptr, s.bs()));
			if (!size)
				continue;
			int err = ntfs_boot_sector_parse(t.vol_.get(), s.bs());
			std::vector<std::string> log = t.take_log();
			std::string why = refusal(size, sector);
			if (!why.empty()) {
				ASSERT_EQ(ENOTSUP, err);
				ASSERT_EQ(std::vector<std::string>{t.error("ntfs_boot_sector_parse", why +
						"  This is not supported.  Sorry.")}, log);
				continue;
			}
			ASSERT_EQ(0, err);
			ASSERT_TRUE(log.empty());
			check(v, size, sector);
		}
	}
}

// MFT records with 4096-byte clusters: their size, or the refusal of records above a page.
TEST_F(BootSector, EveryMftRecordSizeByte)
{
	sweep_size_byte(*this, 0x40, 4096, [](uint64_t size, uint32_t) {
		return size <= 4096 ? std::string() : "Mft record size (" + std::to_string(size) +
				") exceeds the PAGE_SIZE on your system (4096).";
	}, [&](unsigned, uint64_t size, uint32_t sector) {
		ASSERT_EQ(size, vol_->mft_record_size);
		ASSERT_EQ(size - 1, vol_->mft_record_size_mask);
		ASSERT_EQ(size, 1ull << vol_->mft_record_size_shift);
		ASSERT_EQ(size < sector ? sector / size - 1 : 0, vol_->mft_recs_per_sector_mask);
	});
}

// Index blocks with 8192-byte clusters: their size and the count kept for new index roots
// (clusters, or 512-byte units for blocks smaller than a cluster), or the refusal of blocks
// smaller than a sector.
TEST_F(BootSector, EveryIndexBlockSizeByte)
{
	sweep_size_byte(*this, 0x44, 8192, [](uint64_t size, uint32_t sector) {
		return size >= sector ? std::string() : "Index block size (" + std::to_string(size) +
				") is smaller than the sector size (" + std::to_string(sector) + ").";
	}, [&](unsigned v, uint64_t size, uint32_t) {
		ASSERT_EQ(size, vol_->index_block_size);
		ASSERT_EQ(size - 1, vol_->index_block_size_mask);
		ASSERT_EQ(size, 1ull << vol_->index_block_size_shift);
		// A size given as a power of two counts in clusters when it is a cluster or more.
		uint8_t count = v < 128 ? (uint8_t)v
				: (uint8_t)(size >= 8192 ? size / 8192 : size / 512);
		ASSERT_EQ(count, vol_->clusters_per_index_block);
	});
}

// The checksum is the wrapping sum of the 20 words before it; 0 is never checked. A mismatch
// warns and the sector is still accepted.
TEST_F(BootSector, Checksum)
{
	Sector s;
	// Words that overflow 32 bits when added.
	s.put(0x18, 0xFFFFFFF0u, 4);
	s.put(0x1C, 0xFFFFFF00u, 4);
	s.put(0x24, 0x80000000u, 4);
	uint32_t sum = s.sum();
	const std::string warn = "NTFS-fs warning (pid 0): ntfs_boot_sector_is_valid(): Invalid boot "
				 "sector checksum.";
	struct Row {
		uint32_t checksum;
		bool warns;
	} rows[] = {{0, false}, {sum, false}, {sum + 1, true}, {sum ^ 0x80000000u, true}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.checksum);
		s.put(0x50, r.checksum, 4);
		EXPECT_EQ(1, ntfs_boot_sector_is_valid(nullptr, s.bs()));
		EXPECT_EQ(r.warns ? std::vector<std::string>{warn} : std::vector<std::string>{},
				take_log());
	}
}

// The remaining fields: serial number, mirror size and the cluster numbers, and the refusals
// of cluster counts and cluster numbers that cannot be.
TEST_F(BootSector, ClusterCountsAndNumbers)
{
	Sector s;
	ASSERT_EQ(0, ntfs_boot_sector_parse(vol_.get(), s.bs()));
	EXPECT_EQ(0x34F5EE1202469FF7ull, vol_->serial_no);
	EXPECT_EQ(4u, vol_->mftmirr_size);
	EXPECT_EQ(4095, vol_->nr_clusters);
	EXPECT_EQ(4, vol_->mft_lcn);
	EXPECT_EQ(2047, vol_->mftmirr_lcn);

	const std::string weird = "Volume specifies 64-bit clusters but only 32-bit clusters are "
				  "allowed by Microsoft Windows.  Weird.";
	struct Row {
		int64_t sectors, mft_lcn, mftmirr_lcn;
		int err;
		std::string msg;
	} rows[] = {
		{(1ll << 35) - 1, 4, 2047, 0, ""},
		{1ll << 35, 4, 2047, EINVAL, weird},
		{INT64_MAX, 4, 2047, EINVAL, weird},
		{-1, 4, 2047, EINVAL, weird},
		{INT64_MIN, 4, 2047, EINVAL, weird},
		// Fewer sectors than a cluster: no cluster can hold $MFT.
		{7, 0, 0, EINVAL, "MFT LCN (0, 0x0) is beyond end of volume.  Weird."},
		{8, 0, 0, 0, ""},
		{32767, -2, 2047, EINVAL,
			"MFT LCN (-2, 0xfffffffffffffffe) is beyond end of volume.  Weird."},
		{32767, 4, INT64_MIN,
			EINVAL, "MFTMirr LCN (-9223372036854775808, 0x8000000000000000) is beyond end "
			"of volume.  Weird."},
		{32767, 4094, 4094, 0, ""},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.sectors << " " << r.mft_lcn << " " << r.mftmirr_lcn);
		s.put(0x28, (uint64_t)r.sectors, 8);
		s.put(0x30, (uint64_t)r.mft_lcn, 8);
		s.put(0x38, (uint64_t)r.mftmirr_lcn, 8);
		ASSERT_EQ(1, ntfs_boot_sector_is_valid(nullptr, s.bs()));
		EXPECT_EQ(r.err, ntfs_boot_sector_parse(vol_.get(), s.bs()));
		std::vector<std::string> want;
		if (!r.msg.empty())
			want.push_back(error("ntfs_boot_sector_parse", r.msg));
		EXPECT_EQ(want, take_log());
		if (!r.err) {
			EXPECT_EQ(r.sectors >> 3, vol_->nr_clusters);
			EXPECT_EQ(r.mft_lcn, vol_->mft_lcn);
			EXPECT_EQ(r.mftmirr_lcn, vol_->mftmirr_lcn);
		}
	}
}

// The MFT zone: its size from the multiplier, its start (0 when $MFT sits where a fresh format
// puts it or before), its end halved into the volume; the positions start at its edges.
TEST(BootZones, SizesPositionsAndMultipliers)
{
	struct Row {
		uint32_t cluster_size;
		int64_t nr_clusters, mft_lcn;
		uint8_t multiplier;
		int64_t start, end;
	} rows[] = {
		{4096, 1 << 24, 3 << 18, 1, 3 << 18, 11 << 18},
		// With 4096-byte clusters a fresh format puts $MFT at cluster 4.
		{4096, 1 << 24, 4, 1, 0, 4 + (1 << 21)},
		{4096, 1 << 24, 3, 1, 0, 3 + (1 << 21)},
		{4096, 1 << 24, 5, 1, 5, 5 + (1 << 21)},
		// 10 clusters, $MFT at 9: the zone of 1 cluster halves to none.
		{4096, 10, 9, 1, 9, 9},
		{4096, 1, 0, 1, 0, 0},
		// The fresh-format position for other cluster sizes: 32, 16, 8, 2, 2, 2.
		{512, 1 << 20, 32, 1, 0, 32 + (1 << 17)},
		{512, 1 << 20, 33, 1, 33, 33 + (1 << 17)},
		{1024, 1 << 20, 16, 1, 0, 16 + (1 << 17)},
		{1024, 1 << 20, 17, 1, 17, 17 + (1 << 17)},
		{2048, 1 << 20, 8, 1, 0, 8 + (1 << 17)},
		{2048, 1 << 20, 9, 1, 9, 9 + (1 << 17)},
		{8192, 1 << 20, 2, 1, 0, 2 + (1 << 17)},
		{8192, 1 << 20, 3, 1, 3, 3 + (1 << 17)},
		{32768, 1 << 20, 2, 1, 0, 2 + (1 << 17)},
		{65536, 1 << 20, 3, 1, 3, 3 + (1 << 17)},
		// Multipliers: 1/8, 1/4, 3/8, 1/2; anything else counts as 1.
		{4096, 1 << 20, 1 << 16, 2, 1 << 16, (1 << 16) + (1 << 18)},
		{4096, 1 << 20, 1 << 16, 3, 1 << 16, (1 << 16) + (3 << 17)},
		{4096, 1 << 20, 1 << 16, 4, 1 << 16, (1 << 16) + (1 << 19)},
		{4096, 1 << 20, 1 << 16, 0, 1 << 16, (1 << 16) + (1 << 17)},
		{4096, 1 << 20, 1 << 16, 5, 1 << 16, (1 << 16) + (1 << 17)},
		{4096, 1 << 20, 1 << 16, 255, 1 << 16, (1 << 16) + (1 << 17)},
		// 3/8 of an odd count: (n + n / 2) / 4 rounded down.
		{4096, 1001, 100, 3, 100, 100 + 375},
		// Halved until it ends inside: 500, 250, 125, then 62.
		{4096, 1000, 900, 4, 900, 962},
		{4096, 4294967295, 0, 4, 0, 2147483647},
		{4096, 4294967295, 4294967294, 2, 4294967294, 4294967294},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.cluster_size << " " << r.nr_clusters << " "
				<< r.mft_lcn << " x" << (int)r.multiplier);
		auto vol = std::make_unique<ntfs_volume>();
		vol->cluster_size = r.cluster_size;
		vol->nr_clusters = r.nr_clusters;
		vol->mft_lcn = r.mft_lcn;
		vol->mft_zone_multiplier = r.multiplier;
		// Whatever the fields held before is replaced.
		vol->mft_zone_pos = vol->data1_zone_pos = vol->data2_zone_pos = 12345;
		vol->mft_data_pos = 12345;
		ntfs_setup_allocators(vol.get());
		EXPECT_EQ(r.start, vol->mft_zone_start);
		EXPECT_EQ(r.end, vol->mft_zone_end);
		EXPECT_LT(vol->mft_zone_end, r.nr_clusters);
		EXPECT_EQ(r.mft_lcn, vol->mft_zone_pos);
		EXPECT_EQ(r.end, vol->data1_zone_pos);
		EXPECT_EQ(0, vol->data2_zone_pos);
		EXPECT_EQ(24, vol->mft_data_pos);
	}
}

} // namespace

// Damaged and unusual boot sectors on a real volume, one field changed at a time: each is
// refused (or accepted after a warning) with its exact kernel log lines and error, never with a
// crash, and the boot sector buffer never stays in the cache. Also failing device reads, a
// missing buffer, and the backup boot sector, which is never read.
#include "boot_harness.h"

#include "support/rawvol.h"

#include <climits>

using namespace boot_test;

namespace {

class BootDamage : public ::testing::Test {
protected:
	KernelGlobals globals_;
	sk::panic_throws panics_;
};

std::vector<uint8_t> le(uint64_t v, int bytes)
{
	std::vector<uint8_t> b;
	for (int i = 0; i < bytes; i++)
		b.push_back((uint8_t)(v >> (8 * i)));
	return b;
}

struct Patch {
	uint64_t off;
	std::vector<uint8_t> bytes;
};

// One expected log line: error ('e') or warning ('w') of a function.
struct Line {
	char kind;
	const char *fn;
	std::string msg;
};

constexpr const char *kInvalid = "Primary boot sector is invalid.";
constexpr const char *kRecover = "Mount option errors=recover not used.  Aborting without trying "
				 "to recover.";

// Lines of a read refused for an invalid sector, after the given warnings.
std::vector<Line> invalid(std::vector<Line> before = {})
{
	before.push_back({'e', "ntfs_boot_sector_read", kInvalid});
	before.push_back({'e', "ntfs_boot_sector_read", kRecover});
	return before;
}

std::vector<Line> parse_error(const std::string &msg)
{
	return {{'e', "ntfs_boot_sector_parse", msg}};
}

struct Damage {
	const char *label;
	const char *fixture;
	std::vector<Patch> patches;
	int read_err;
	int parse_err; // -1: parse not reached
	std::vector<Line> lines;
};

void PrintTo(const Damage &d, std::ostream *os) { *os << d.label; }

// empty-c4096.img: 512-byte sectors, 8 sectors per cluster, 32767 sectors (4095 clusters),
// $MFT at cluster 4, $MFTMirr at 2047, checksum 0. empty-c4096-s4096.img: 4096-byte sectors,
// one per cluster, 4095 sectors.
const char *const kC4096 = "empty-c4096.img";
const char *const kS4096 = "empty-c4096-s4096.img";

std::vector<Damage> damage_cases()
{
	const std::string unsupported = "  This is not supported.  Sorry.";
	return {
		{"oem_id", kC4096, {{0x03, {'N', 'T', 'F', 'X'}}}, EIO, -1, invalid()},
		{"oem_id_zero", kC4096, {{0x03, le(0, 8)}}, EIO, -1, invalid()},
		{"bytes_per_sector_255", kC4096, {{0x0B, le(255, 2)}}, EIO, -1, invalid()},
		{"bytes_per_sector_4097", kC4096, {{0x0B, le(4097, 2)}}, EIO, -1, invalid()},
		{"bytes_per_sector_8192", kC4096, {{0x0B, le(8192, 2)}}, EIO, -1, invalid()},
		{"sectors_per_cluster_0", kC4096, {{0x0D, {0}}}, EIO, -1, invalid()},
		{"sectors_per_cluster_3", kC4096, {{0x0D, {3}}}, EIO, -1, invalid()},
		{"sectors_per_cluster_0x81", kC4096, {{0x0D, {0x81}}}, EIO, -1, invalid()},
		// 1024 x 128 bytes per cluster is past 65536.
		{"cluster_131072", kC4096, {{0x0B, le(1024, 2)}, {0x0D, {128}}}, EIO, -1, invalid()},
		// 4096 x 32 likewise; 4096 x 16 = 65536 is accepted.
		{"cluster_131072_s4096", kS4096, {{0x0D, {32}}}, EIO, -1, invalid()},
		{"reserved_sectors", kC4096, {{0x0E, le(1, 2)}}, EIO, -1, invalid()},
		{"fats", kC4096, {{0x10, {2}}}, EIO, -1, invalid()},
		{"root_entries", kC4096, {{0x11, le(512, 2)}}, EIO, -1, invalid()},
		{"sectors", kC4096, {{0x13, le(1, 2)}}, EIO, -1, invalid()},
		{"sectors_per_fat", kC4096, {{0x16, le(9, 2)}}, EIO, -1, invalid()},
		{"large_sectors", kC4096, {{0x20, le(32767, 4)}}, EIO, -1, invalid()},
		{"mft_record_0", kC4096, {{0x40, {0x00}}}, EIO, -1, invalid()},
		{"mft_record_3", kC4096, {{0x40, {0x03}}}, EIO, -1, invalid()},
		{"mft_record_0x80", kC4096, {{0x40, {0x80}}}, EIO, -1, invalid()},
		{"mft_record_0xE0", kC4096, {{0x40, {0xE0}}}, EIO, -1, invalid()},
		{"mft_record_0xF8", kC4096, {{0x40, {0xF8}}}, EIO, -1, invalid()},
		{"index_block_0", kC4096, {{0x44, {0x00}}}, EIO, -1, invalid()},
		{"index_block_0xF8", kC4096, {{0x44, {0xF8}}}, EIO, -1, invalid()},
		{"index_block_128", kC4096, {{0x44, {0x80}}}, EIO, -1, invalid()},
		// A wrong checksum only warns, also before a refusal.
		{"checksum_wrong", kC4096, {{0x50, le(0x12345678, 4)}}, 0, 0,
			{{'w', "ntfs_boot_sector_is_valid", "Invalid boot sector checksum."}}},
		{"checksum_wrong_and_oem_id", kC4096, {{0x50, le(1, 4)}, {0x03, le(0, 4)}}, EIO, -1,
			invalid({{'w', "ntfs_boot_sector_is_valid", "Invalid boot sector checksum."}})},
		{"end_marker", kC4096, {{0x1FE, le(0x55AA, 2)}}, 0, 0,
			{{'w', "ntfs_boot_sector_is_valid", "Invalid end of sector marker."}}},
		// Valid sectors with a geometry that cannot be used.
		{"sector_256", kC4096, {{0x0B, le(256, 2)}}, 0, ENOTSUP,
			parse_error("Sector size (256) is smaller than the device block size (512)." +
					unsupported)},
		{"sector_768", kC4096, {{0x0B, le(768, 2)}}, 0, ENOTSUP,
			parse_error("Sector size (768) is not a power of two." + unsupported)},
		{"mft_record_8192", kC4096, {{0x40, {0xF3}}}, 0, ENOTSUP,
			parse_error("Mft record size (8192) exceeds the PAGE_SIZE on your system "
					"(4096)." + unsupported)},
		{"mft_record_2_clusters", kC4096, {{0x40, {0x02}}}, 0, ENOTSUP,
			parse_error("Mft record size (8192) exceeds the PAGE_SIZE on your system "
					"(4096)." + unsupported)},
		{"mft_record_2G", kC4096, {{0x40, {0xE1}}}, 0, ENOTSUP,
			parse_error("Mft record size (2147483648) exceeds the PAGE_SIZE on your system "
					"(4096)." + unsupported)},
		{"index_block_512_s4096", kS4096, {{0x44, {0xF7}}}, 0, ENOTSUP,
			parse_error("Index block size (512) is smaller than the sector size (4096)." +
					unsupported)},
		// Cluster counts of 2^32 and more, or negative.
		{"sectors_2p35", kC4096, {{0x28, le(1ull << 35, 8)}}, 0, EINVAL,
			parse_error("Volume specifies 64-bit clusters but only 32-bit clusters are "
					"allowed by Microsoft Windows.  Weird.")},
		{"sectors_negative", kC4096, {{0x28, le((uint64_t)-8, 8)}}, 0, EINVAL,
			parse_error("Volume specifies 64-bit clusters but only 32-bit clusters are "
					"allowed by Microsoft Windows.  Weird.")},
		// $MFT and $MFTMirr outside [0, nr_clusters).
		{"mft_lcn_minus_1", kC4096, {{0x30, le((uint64_t)-1, 8)}}, 0, EINVAL,
			parse_error("MFT LCN (-1, 0xffffffffffffffff) is beyond end of volume.  Weird.")},
		{"mft_lcn_min", kC4096, {{0x30, le((uint64_t)LLONG_MIN, 8)}}, 0, EINVAL,
			parse_error("MFT LCN (-9223372036854775808, 0x8000000000000000) is beyond end of "
					"volume.  Weird.")},
		{"mft_lcn_nr_clusters", kC4096, {{0x30, le(4095, 8)}}, 0, EINVAL,
			parse_error("MFT LCN (4095, 0xfff) is beyond end of volume.  Weird.")},
		{"mft_lcn_2p62", kC4096, {{0x30, le(1ull << 62, 8)}}, 0, EINVAL,
			parse_error("MFT LCN (4611686018427387904, 0x4000000000000000) is beyond end of "
					"volume.  Weird.")},
		{"mftmirr_lcn_minus_1", kC4096, {{0x38, le((uint64_t)-1, 8)}}, 0, EINVAL,
			parse_error("MFTMirr LCN (-1, 0xffffffffffffffff) is beyond end of volume.  "
					"Weird.")},
		{"mftmirr_lcn_minus_4096", kC4096, {{0x38, le((uint64_t)-4096, 8)}}, 0, EINVAL,
			parse_error("MFTMirr LCN (-4096, 0xfffffffffffff000) is beyond end of volume.  "
					"Weird.")},
		{"mftmirr_lcn_nr_clusters", kC4096, {{0x38, le(4095, 8)}}, 0, EINVAL,
			parse_error("MFTMirr LCN (4095, 0xfff) is beyond end of volume.  Weird.")},
		// 128 sectors of 512 bytes: 255 clusters, so $MFTMirr at 2047 is past the end.
		{"cluster_65536", kC4096, {{0x0D, {128}}}, 0, EINVAL,
			parse_error("MFTMirr LCN (2047, 0x7ff) is beyond end of volume.  Weird.")},
	};
}

class BootDamageOf : public BootDamage, public ::testing::WithParamInterface<Damage> {};

TEST_P(BootDamageOf, RefusedOrWarnedExactly)
{
	const Damage &d = GetParam();
	std::string image = kt::fixture_copy(d.fixture);
	ASSERT_FALSE(image.empty());
	for (const Patch &p : d.patches)
		patch(image, p.off, p.bytes.data(), p.bytes.size());
	BootRun r = run_boot(image);
	EXPECT_EQ(d.read_err, r.read_err);
	EXPECT_EQ(d.parse_err, r.parse_err);
	EXPECT_FALSE(r.block0_cached);
	EXPECT_EQ(512u, r.bytes_read);
	std::vector<std::string> want;
	for (const Line &l : d.lines)
		want.push_back(l.kind == 'e' ? r.error(l.fn, l.msg) : r.warning(l.fn, l.msg));
	EXPECT_EQ(want, r.log);
}

INSTANTIATE_TEST_SUITE_P(Fields, BootDamageOf, ::testing::ValuesIn(damage_cases()),
		[](const ::testing::TestParamInfo<Damage> &i) { return std::string(i.param.label); });

// The sectors that pass have the geometry their fields say.
TEST_F(BootDamage, AcceptedOddSectorsGiveTheirGeometry)
{
	struct Case {
		const char *label;
		const char *fixture;
		std::vector<Patch> patches;
		uint32_t mft_record_size;
		uint64_t recs_per_sector_mask;
		int64_t nr_clusters, mft_lcn, mft_zone_end;
	} cases[] = {
		// A correct non-zero checksum passes silently.
		{"checksum_right", kC4096, {}, 1024, 0, 4095, 4, 515},
		// 1024-byte records in 4096-byte sectors: four records a sector.
		{"records_1024_s4096", kS4096, {{0x40, {0xF6}}}, 1024, 3, 4095, 4, 515},
		{"records_512_s4096", kS4096, {{0x40, {0xF7}}}, 512, 7, 4095, 4, 515},
		{"records_4096", kC4096, {{0x40, {0xF4}}}, 4096, 0, 4095, 4, 515},
		// $MFT in the last cluster: the zone halves down to nothing.
		{"mft_last_cluster", kC4096, {{0x30, le(4094, 8)}}, 1024, 0, 4095, 4094, 4094},
		{"clusters_2p32_minus_1", kC4096, {{0x28, le((1ull << 35) - 8, 8)}}, 1024, 0,
			4294967295, 4, 4 + (4294967295 >> 3)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		std::string image = kt::fixture_copy(c.fixture);
		for (const Patch &p : c.patches)
			patch(image, p.off, p.bytes.data(), p.bytes.size());
		if (std::string(c.label) == "checksum_right") {
			std::vector<uint8_t> b = kt::read_file_range(image, 0, 0x50);
			uint32_t sum = 0;
			for (size_t i = 0; i < b.size(); i += 4)
				sum += kt::get_le32(b, i);
			ASSERT_NE(0u, sum);
			std::vector<uint8_t> s = le(sum, 4);
			patch(image, 0x50, s.data(), s.size());
		}
		BootRun r = run_boot(image);
		ASSERT_EQ(0, r.read_err);
		ASSERT_EQ(0, r.parse_err);
		EXPECT_TRUE(r.log.empty()) << r.log.front();
		EXPECT_EQ(c.mft_record_size, r.vol->mft_record_size);
		EXPECT_EQ(c.mft_record_size - 1, r.vol->mft_record_size_mask);
		EXPECT_EQ(c.mft_record_size, 1u << r.vol->mft_record_size_shift);
		EXPECT_EQ(c.recs_per_sector_mask, r.vol->mft_recs_per_sector_mask);
		EXPECT_EQ(c.nr_clusters, r.vol->nr_clusters);
		EXPECT_EQ(c.mft_lcn, r.vol->mft_lcn);
		EXPECT_EQ(c.mft_zone_end, r.vol->mft_zone_end);
	}
}

// A failing read of block 0 and a buffer that cannot be had are reported with their error; the
// buffer of a failed read is released and not kept.
TEST_F(BootDamage, DeviceFailuresAreReported)
{
	struct Case {
		const char *label;
		std::function<void(dev_t)> fault;
		int err;
	} cases[] = {
		{"read_error", [](dev_t d) { sk::dev_fail_range(d, sk::dev_op_read, 0, 512); }, EIO},
		{"read_enxio", [](dev_t d) { sk::dev_fail_range(d, sk::dev_op_read, 100, 1, ENXIO); },
			ENXIO},
		{"no_buffer", [](dev_t) { sk::buf_fail_nth(1); }, ENOMEM},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		BootRun r = run_boot(kt::fixture(kC4096), BootOptions::faults(c.fault));
		sk::buf_fail_off();
		EXPECT_EQ(c.err, r.read_err);
		EXPECT_EQ(-1, r.parse_err);
		EXPECT_FALSE(r.block0_cached);
		EXPECT_EQ(r.read_refusal("Unable to read primary boot sector (error " +
				std::to_string(c.err) + ")."), r.log);
	}
}

// Only the primary boot sector counts: a damaged one is refused although the backup at the
// volume's end is intact, and a damaged backup changes nothing.
TEST_F(BootDamage, TheBackupBootSectorIsNeverRead)
{
	std::string image = kt::fixture_copy(kC4096);
	ASSERT_EQ(32767u, kt::get_le64(kt::read_file_range(image, 0, 512), 0x28));
	// The backup in the last sector matches the primary.
	ASSERT_EQ(kt::read_file_range(image, 0, 512), kt::read_file_range(image, 32767ull * 512, 512));
	patch(image, 0x03, le(0, 8).data(), 8);
	BootRun r = run_boot(image);
	EXPECT_EQ(EIO, r.read_err);
	EXPECT_EQ(r.read_refusal(kInvalid), r.log);
	EXPECT_EQ(512u, r.bytes_read);

	BootRun b = run_boot(kt::fixture("bad-backup-boot.img"));
	EXPECT_EQ(0, b.read_err);
	EXPECT_EQ(0, b.parse_err);
	EXPECT_TRUE(b.log.empty());
	EXPECT_EQ(512u, b.bytes_read);
}

} // namespace

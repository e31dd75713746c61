// The geometry and allocator zones that the boot sector gives on volumes made by mkntfs (every
// cluster size from 512 to 65536 bytes, 512- and 4096-byte sectors, a few volume sizes) and by
// Windows, checked against what ntfsinfo and The Sleuth Kit's fsstat report for the same image;
// and the refusal of the volumes whose cluster size is stored encoded (128 KiB and 2 MiB).
#include "boot_harness.h"

#include "support/rawvol.h"

using namespace boot_test;

namespace {

class BootGeometry : public ::testing::Test {
protected:
	KernelGlobals globals_;
};

struct VolumeCase {
	const char *label;
	std::function<std::string()> image;
};

void PrintTo(const VolumeCase &c, std::ostream *os) { *os << c.label; }

std::vector<VolumeCase> volume_cases()
{
	std::vector<VolumeCase> v;
	for (const char *name : {"empty-c512.img", "empty-c1024.img", "empty-c2048.img",
			"empty-c4096.img", "empty-c8192.img", "empty-c16384.img", "empty-c32768.img",
			"empty-c65536.img", "empty-c4096-s4096.img"})
		v.push_back({name, [name] { return kt::fixture(name); }});
	// Further sizes and sector sizes, made here: label, size, mkntfs options.
	struct Made {
		const char *label, *size;
		std::vector<std::string> opts;
	};
	for (const Made &m : std::vector<Made>{
			{"1G-c4096", "1G", {"-c", "4096"}},
			{"3G-c1024", "3G", {"-c", "1024"}},
			{"16M-c8192-s4096", "16M", {"-c", "8192", "-s", "4096"}},
			{"64M-c65536-s4096", "64M", {"-c", "65536", "-s", "4096"}},
			{"64M-c2048-s2048", "64M", {"-c", "2048", "-s", "2048"}}})
		v.push_back({m.label, [m] { return kt::make_volume(m.size, m.opts); }});
	v.push_back({"windows-lastaccess", [] {
		return windows_volume("ntfs-lastaccess.raw.gz", 128, 518144);
	}});
	return v;
}

class BootGeometryOf : public BootGeometry, public ::testing::WithParamInterface<VolumeCase> {};

// Every geometry field and zone position agrees with both tools; masks and shifts agree with
// the sizes; nothing is logged and block 0 is read once, in one device block, and not kept.
TEST_P(BootGeometryOf, AgreesWithNtfsinfoAndFsstat)
{
	std::string image = GetParam().image();
	ASSERT_FALSE(image.empty());
	auto ni = ntfsinfo_fields(image);
	auto fs = fsstat_fields(image);
	BootRun r = run_boot(image);
	ASSERT_EQ(0, r.read_err);
	ASSERT_EQ(0, r.parse_err);
	EXPECT_EQ(0, r.unmap_err);
	EXPECT_TRUE(r.log.empty()) << r.log.front();
	EXPECT_FALSE(r.block0_cached);
	EXPECT_EQ(512u, r.devblocksize);
	EXPECT_EQ(512u, r.bytes_read);
	const ntfs_volume &v = *r.vol;

	EXPECT_EQ(field(ni, "Sector Size"), v.sector_size);
	EXPECT_EQ(field(fs, "Sector Size"), v.sector_size);
	EXPECT_EQ(field(ni, "Cluster Size"), v.cluster_size);
	EXPECT_EQ(field(fs, "Cluster Size"), v.cluster_size);
	EXPECT_EQ(field(ni, "MFT Record Size"), v.mft_record_size);
	EXPECT_EQ(field(fs, "Size of MFT Entries"), v.mft_record_size);
	EXPECT_EQ(field(ni, "Index Block Size"), v.index_block_size);
	EXPECT_EQ(field(fs, "Size of Index Records"), v.index_block_size);
	EXPECT_EQ(field(ni, "Volume Size in Clusters"), v.nr_clusters);
	EXPECT_EQ(range_end(fs, "Total Cluster Range") + 1, v.nr_clusters);
	EXPECT_EQ(field(ni, "LCN of Data Attribute for FILE_MFT"), v.mft_lcn);
	EXPECT_EQ(field(fs, "First Cluster of MFT"), v.mft_lcn);
	EXPECT_EQ(field(ni, "LCN of Data Attribute for File_MFTMirr"), v.mftmirr_lcn);
	EXPECT_EQ(field(fs, "First Cluster of MFT Mirror"), v.mftmirr_lcn);
	// Four records are mirrored whatever the cluster size (ntfsinfo counts a whole cluster).
	EXPECT_EQ(4u, v.mftmirr_size);
	EXPECT_EQ((unsigned long long)field(fs, "Volume Serial Number", 16), v.serial_no);

	// ntfsinfo sets up the zones with its default multiplier, which counts as 1.
	EXPECT_EQ(field(ni, "MFT Zone Start"), v.mft_zone_start);
	EXPECT_EQ(field(ni, "MFT Zone End"), v.mft_zone_end);
	EXPECT_EQ(field(ni, "MFT Zone Position"), v.mft_zone_pos);
	EXPECT_EQ(field(ni, "Current Position in First Data Zone"), v.data1_zone_pos);
	EXPECT_EQ(field(ni, "Current Position in Second Data Zone"), v.data2_zone_pos);
	EXPECT_EQ(field(ni, "MFT Data Position"), v.mft_data_pos);

	EXPECT_EQ(v.sector_size - 1, v.sector_size_mask);
	EXPECT_EQ(v.sector_size, 1u << v.sector_size_shift);
	EXPECT_EQ(v.cluster_size - 1, v.cluster_size_mask);
	EXPECT_EQ(v.cluster_size, 1u << v.cluster_size_shift);
	EXPECT_EQ(v.mft_record_size - 1, v.mft_record_size_mask);
	EXPECT_EQ(v.mft_record_size, 1u << v.mft_record_size_shift);
	EXPECT_EQ(v.index_block_size - 1, v.index_block_size_mask);
	EXPECT_EQ(v.index_block_size, 1u << v.index_block_size_shift);
	// No mkntfs or Windows volume has records smaller than its sectors.
	EXPECT_EQ(0u, v.mft_recs_per_sector_mask);
	// Index blocks of a cluster or more count in clusters, smaller ones in 512-byte units, as
	// the formatter wrote it into the root directory's index root.
	if (v.index_block_size >= v.cluster_size)
		EXPECT_EQ(v.index_block_size / v.cluster_size, v.clusters_per_index_block);
	else
		EXPECT_EQ(v.index_block_size / 512, v.clusters_per_index_block);
	std::vector<uint8_t> root = kt::RawVolume(image).attr_value(SYSFILE_ROOT, AT_INDEX_ROOT, u"$I30");
	EXPECT_EQ(kt::get_le32(root, 8), v.index_block_size);
	EXPECT_EQ(root.at(12), v.clusters_per_index_block);
}

INSTANTIATE_TEST_SUITE_P(Volumes, BootGeometryOf, ::testing::ValuesIn(volume_cases()),
		[](const ::testing::TestParamInfo<VolumeCase> &i) {
			std::string s = i.param.label;
			for (char &c : s)
				if (!isalnum((unsigned char)c))
					c = '_';
			return s;
		});

// A device whose blocks are as large as the volume's 4096-byte sectors reads block 0 in one
// 4096-byte block and accepts the volume; one with 4096-byte blocks under a 512-byte-sector
// volume is refused as unsupported.
TEST_F(BootGeometry, DeviceBlockSizeAgainstSectorSize)
{
	BootRun big = run_boot(kt::fixture("empty-c4096-s4096.img"), BootOptions::device_sector(4096));
	ASSERT_EQ(0, big.read_err);
	EXPECT_EQ(0, big.parse_err);
	EXPECT_EQ(4096u, big.devblocksize);
	EXPECT_EQ(4096u, big.bytes_read);
	EXPECT_EQ(4096u, big.vol->sector_size);
	EXPECT_TRUE(big.log.empty());

	BootRun small = run_boot(kt::fixture("empty-c4096.img"), BootOptions::device_sector(4096));
	ASSERT_EQ(0, small.read_err);
	EXPECT_EQ(ENOTSUP, small.parse_err);
	EXPECT_FALSE(small.block0_cached);
	EXPECT_EQ(std::vector<std::string>{small.error("ntfs_boot_sector_parse",
			"Sector size (512) is smaller than the device block size (4096).  This is not "
			"supported.  Sorry.")}, small.log);
}

// The zone multiplier sizes the MFT zone on a real volume: 1/8, 1/4, 3/8, 1/2 of the clusters,
// any other value as 1. The zone starts at $MFT, which Windows placed well inside the volume.
TEST_F(BootGeometry, ZoneMultipliersOnAVolume)
{
	std::string image = windows_volume("ntfs-lastaccess.raw.gz", 128, 518144);
	// 64767 clusters of 4096 bytes, $MFT at cluster 21589.
	struct Row {
		uint8_t multiplier;
		int64_t zone_end;
	} rows[] = {
		{0, 21589 + 8095},
		{1, 21589 + 8095},
		{2, 21589 + 16191},
		{3, 21589 + 24287},
		{4, 21589 + 32383},
		{9, 21589 + 8095},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(testing::Message() << "multiplier " << (int)row.multiplier);
		BootRun r = run_boot(image, BootOptions::multiplier(row.multiplier));
		ASSERT_EQ(0, r.parse_err);
		ASSERT_EQ(64767, r.vol->nr_clusters);
		EXPECT_EQ(21589, r.vol->mft_zone_start);
		EXPECT_EQ(21589, r.vol->mft_zone_pos);
		EXPECT_EQ(row.zone_end, r.vol->mft_zone_end);
		EXPECT_EQ(row.zone_end, r.vol->data1_zone_pos);
		EXPECT_EQ(0, r.vol->data2_zone_pos);
		EXPECT_EQ(24, r.vol->mft_data_pos);
	}
}

// Cluster sizes of 128 KiB and more are stored encoded in the sectors-per-cluster byte; such
// volumes (by Windows and by mkntfs) are not NTFS boot sectors this driver accepts.
TEST_F(BootGeometry, EncodedClusterSizesAreRefused)
{
	struct Case {
		const char *label;
		std::function<std::string()> image;
		uint8_t encoded;
	} cases[] = {
		{"windows 2 MiB", [] { return windows_volume("ntfs-2m.raw.gz", 128, 2091008); }, 0xF4},
		{"mkntfs 128 KiB", [] { return kt::make_volume("64M", {"-c", "131072"}); }, 0xF8},
		{"mkntfs 2 MiB", [] { return kt::make_volume("1G", {"-c", "2097152"}); }, 0xF4},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		std::string image = c.image();
		ASSERT_FALSE(image.empty());
		ASSERT_EQ(c.encoded, kt::read_file_range(image, 0x0D, 1)[0]);
		BootRun r = run_boot(image);
		EXPECT_EQ(EIO, r.read_err);
		EXPECT_EQ(-1, r.parse_err);
		EXPECT_FALSE(r.block0_cached);
		EXPECT_EQ(r.read_refusal("Primary boot sector is invalid."), r.log);
	}
}

} // namespace

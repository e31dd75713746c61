// The I/O path on real volumes mounted read-write through the stand-in: $MFTMirr holds exactly
// what $MFT holds for every record the mirror has room for after a mount and unmount; bytes
// changed through a memory mapping of a resident file, a non-resident file and a directory's
// index blocks reach the disk through page-out, as The Sleuth Kit then reads them, and the
// volume still checks clean; a mapped write past a file's initialized size is not lost: the gap
// is zeroed and the initialized size raised.
#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "support/rawvol.h"

#include "sk/pager.h"
#include "sk/testctl.h"

#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_page.h"
#include "ntfs_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes The Sleuth Kit reads for an attribute ("66", "99-160").
bytes icat(const std::string &img, const std::string &addr)
{
	static int n = 0;
	std::string out = kt::temp_dir() + "/vnops-icat-" + std::to_string(n++);
	EXPECT_EQ(0, kt::run("icat " + kt::shq(img) + " " + addr + " > " + kt::shq(out)));
	return slurp(out);
}

uint64_t ifind(const std::string &img, const std::string &path)
{
	std::string out;
	EXPECT_EQ(0, kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &out));
	return std::stoull(out);
}

void expect_checks_clean(const std::string &img)
{
	std::string out;
	EXPECT_EQ(0, kt::run(std::string(KELVRA_SHARED_TOOLS) + "/ntfs_fsck.py " + kt::shq(img) +
				     " 2>&1",
			     &out))
		<< out;
}

// Every record $MFTMirr has room for equals the one in $MFT, byte for byte as stored.
void expect_mirror_matches(const std::string &img)
{
	kt::RawVolume rv(img);
	bytes mirr = rv.attr_value(SYSFILE_MFTMIRR, AT_DATA);
	const size_t n = mirr.size() / rv.mft_record_size;
	ASSERT_GE(n, 4u);
	for (size_t i = 0; i < n; i++) {
		bytes m = rv.mft_record_raw(i);
		EXPECT_TRUE(std::equal(m.begin(), m.end(), mirr.begin() + i * rv.mft_record_size))
			<< img << ": record " << i << " of " << n;
	}
}

class VolumeIo : public ::testing::Test {
protected:
	void TearDown() override { EXPECT_EQ(0, module_.extra_allocations()); }
	kt::KelvraModule module_;
};

TEST_F(VolumeIo, TheMirrorHoldsWhatMftHoldsAfterAReadWriteMount)
{
	for (const char *name : {"empty-c4096.img", "empty-c16384.img", "empty-c4096-s4096.img"}) {
		SCOPED_TRACE(name);
		std::string img = kt::fixture_copy(name);
		kt::MountSpec spec = kt::MountSpec::rw();
		if (std::string(name).find("s4096") != std::string::npos)
			spec.dev_sector = 4096;
		{
			kt::VolumeMount m(img, spec);
			ASSERT_EQ(0, m.err);
			EXPECT_EQ(0, m.unmount());
			EXPECT_FALSE(m.logged("mirror")) << "no mirror write failed";
		}
		expect_mirror_matches(img);
		expect_checks_clean(img);
	}
}

// Writes data at off of record mft_no's unnamed $DATA through a memory mapping of its vnode.
void mapped_write(ntfs_volume *vol, uint64_t mft_no, off_t off, const std::string &data)
{
	ntfs_inode *ni = nullptr;
	ASSERT_EQ(0, ntfs_inode_get(vol, mft_no, false, LCK_RW_TYPE_SHARED, &ni, nullptr, nullptr));
	lck_rw_unlock_shared(&ni->lock);
	sk::pager_mapping *pm = nullptr;
	ASSERT_EQ(0, sk::pager_map(ni->vn, &pm));
	std::string copy = data;
	EXPECT_EQ(0, sk::pager_touch(pm, off, copy.size(), copy.data(), true));
	sk::pager_unmap(pm);
	vnode_put(ni->vn);
}

TEST_F(VolumeIo, MappedChangesOfResidentNonResidentAndIndexDataReachTheDisk)
{
	std::string img = kt::fixture_copy("populated.img");
	const uint64_t res = ifind(img, "/size_100.bin");
	const uint64_t nonres = ifind(img, "/size_65536.bin");
	const uint64_t dir = ifind(img, "/dir_60");
	bytes res_data = icat(img, std::to_string(res));
	bytes nonres_data = icat(img, std::to_string(nonres));
	bytes index = icat(img, std::to_string(dir) + "-160");
	ASSERT_EQ(100u, res_data.size());
	ASSERT_EQ(65536u, nonres_data.size());
	ASSERT_EQ(12288u, index.size());
	kt::RawVolume rv0(img);
	const uint32_t blk = rv0.index_block_size;
	std::memcpy(res_data.data() + 10, "resident", 8);
	std::memcpy(nonres_data.data() + 4090, "across-a-page", 13);
	std::memcpy(nonres_data.data() + 60000, "near-the-end", 12);
	// A mark in the unused tail of the second index block, away from the sector ends.
	bytes block1(index.begin() + blk, index.begin() + 2 * blk);
	ASSERT_TRUE(kt::RawVolume::unfix(block1));
	const uint32_t used = 0x18 + kt::get_le32(block1, 0x18 + 4);
	uint32_t mark = (used + 64 + 511) & ~511u;
	mark += 100;
	ASSERT_LT(mark + 8, blk);
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		mapped_write(m.vol, res, 10, "resident");
		mapped_write(m.vol, nonres, 4090, "across-a-page");
		mapped_write(m.vol, nonres, 60000, "near-the-end");

		ntfs_inode *dir_ni = nullptr, *idx_ni = nullptr;
		ASSERT_EQ(0, ntfs_inode_get(m.vol, dir, false, LCK_RW_TYPE_SHARED, &dir_ni, nullptr,
					    nullptr));
		lck_rw_unlock_shared(&dir_ni->lock);
		ASSERT_EQ(0, ntfs_index_inode_get(dir_ni, I30, 4, false, &idx_ni));
		lck_rw_lock_exclusive(&idx_ni->lock);
		upl_t upl;
		upl_page_info_t *pl;
		u8 *kaddr;
		const off_t page_ofs = blk & ~(off_t)4095;
		ASSERT_EQ(0, ntfs_page_map(idx_ni, page_ofs, &upl, &pl, &kaddr, true));
		std::memcpy(kaddr + (blk - page_ofs) + mark, "KELVRA!!", 8);
		ntfs_page_unmap(idx_ni, upl, pl, true);
		lck_rw_unlock_exclusive(&idx_ni->lock);
		vnode_put(idx_ni->vn);
		vnode_put(dir_ni->vn);

		sk::ubc_reset_counters();
		EXPECT_EQ(0, m.unmount());
		EXPECT_EQ(0u, sk::ubc_get_stats().dropped_dirty) << "every dirty page was written";
	}
	EXPECT_EQ(res_data, icat(img, std::to_string(res)));
	EXPECT_EQ(nonres_data, icat(img, std::to_string(nonres)));
	bytes after = icat(img, std::to_string(dir) + "-160");
	ASSERT_EQ(12288u, after.size());
	bytes b1(after.begin() + blk, after.begin() + 2 * blk);
	ASSERT_TRUE(kt::RawVolume::unfix(b1)) << "the block was written stamped";
	EXPECT_EQ(0, std::memcmp(b1.data() + mark, "KELVRA!!", 8));
	b1.erase(b1.begin() + mark, b1.begin() + mark + 8);
	block1.erase(block1.begin() + mark, block1.begin() + mark + 8);
	// Apart from the mark and the update sequence number, the block is as it was.
	const uint16_t usa_ofs = kt::get_le16(block1, 4), usa_n = kt::get_le16(block1, 6);
	std::fill(b1.begin() + usa_ofs, b1.begin() + usa_ofs + 2 * usa_n, 0);
	std::fill(block1.begin() + usa_ofs, block1.begin() + usa_ofs + 2 * usa_n, 0);
	EXPECT_EQ(block1, b1);
	expect_checks_clean(img);
	expect_mirror_matches(img);
}

// The byte offset in the image of the initialized_size field of record mft_no's unnamed $DATA.
uint64_t init_size_field(const std::string &img, uint64_t mft_no)
{
	kt::RawVolume rv(img);
	kt::RawAttr mft = rv.find_attr(SYSFILE_MFT, AT_DATA);
	kt::RawAttr data = rv.find_attr(mft_no, AT_DATA);
	EXPECT_TRUE(data.non_resident);
	const uint64_t rec_ofs = mft_no * rv.mft_record_size;
	const int64_t vcn = (int64_t)(rec_ofs / rv.cluster_size);
	for (const kt::RawRun &r : mft.runs)
		if (vcn >= r.vcn && vcn < r.vcn + r.length)
			return (uint64_t)(r.lcn + (vcn - r.vcn)) * rv.cluster_size +
					rec_ofs % rv.cluster_size + data.offset + 0x38;
	ADD_FAILURE() << "record " << mft_no << " is not mapped";
	return 0;
}

TEST_F(VolumeIo, AMappedWritePastTheInitializedSizeIsNotLost)
{
	std::string img = kt::fixture_copy("populated.img");
	const uint64_t ino = ifind(img, "/size_65536.bin");
	bytes before = icat(img, std::to_string(ino));
	ASSERT_EQ(65536u, before.size());
	// Only the first 8192 bytes count as written; the clusters after them hold old data.
	const uint64_t field = init_size_field(img, ino);
	ASSERT_LT(field % 512, 502u) << "the field does not meet a sector's stamped word";
	{
		std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
		f.seekp((std::streamoff)field);
		const uint8_t v[8] = {0x00, 0x20, 0, 0, 0, 0, 0, 0};
		f.write((const char *)v, 8);
	}
	{
		kt::RawVolume rv(img);
		ASSERT_EQ(8192, rv.find_attr(ino, AT_DATA).initialized_size);
	}
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		mapped_write(m.vol, ino, 40000, "past-init");
		sk::ubc_reset_counters();
		EXPECT_EQ(0, m.unmount());
		EXPECT_EQ(0u, sk::ubc_get_stats().dropped_dirty) << "every dirty page was written";
	}
	bytes expected(before.begin(), before.begin() + 8192);
	expected.resize(65536, 0);
	std::memcpy(expected.data() + 40000, "past-init", 9);
	EXPECT_EQ(expected, icat(img, std::to_string(ino)));
	kt::RawVolume rv(img);
	kt::RawAttr a = rv.find_attr(ino, AT_DATA);
	EXPECT_GE(a.initialized_size, 40009);
	// The gap was written as zeroes: the old data is gone from the disk too.
	bytes gap = rv.read_runs(a.runs, 8192, 40000 - 8192);
	EXPECT_EQ(bytes(40000 - 8192, 0), gap);
	expect_checks_clean(img);
}

} // namespace

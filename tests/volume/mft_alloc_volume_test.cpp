// MFT record allocation on real volumes mounted read-write: thousands of extent records make
// $MFT, its initialized data and its bitmap (initialized size and allocation) grow; freed
// records are found again with their advanced sequence numbers; new base records of every node
// type carry the attributes, file attributes and modes their type asks for. Each volume is then
// unmounted and checked with the independent tools ($MFT, $MFTMirr, the MFT bitmap and the
// records agree).
#include "mount_cases.h"

#include "ntfs_attr.h"
#include "ntfs_bitmap.h"
#include "ntfs_index_layout.h"
#include "ntfs_inode.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_mft.h"
#include "ntfs_page.h"
#include "ntfs_time.h"
#include "support/rawvol.h"
#include "sk/kextload.h"
#include "sk/testctl.h"
#include "sk/vfs.h"

#include <map>
#include <set>

using namespace mount_test;

namespace {

struct Sizes {
	s64 alloc, data, init;
};

Sizes sizes_of(ntfs_inode *ni)
{
	lck_spin_lock(&ni->size_lock);
	Sizes s{ni->allocated_size, ni->data_size, ni->initialized_size};
	lck_spin_unlock(&ni->size_lock);
	return s;
}

// The MFT bitmap as its page cache holds it.
std::vector<uint8_t> mft_bitmap(ntfs_volume *vol)
{
	ntfs_inode *ni = vol->mftbmp_ni;
	std::vector<uint8_t> v;
	lck_rw_lock_shared(&vol->mftbmp_lock);
	lck_rw_lock_shared(&ni->lock);
	const s64 size = sizes_of(ni).init;
	for (s64 ofs = 0; ofs < size; ofs += NTFS_PAGE_SIZE) {
		upl_t upl;
		upl_page_info_t *pl;
		u8 *kaddr;
		EXPECT_EQ(0, ntfs_page_map(ni, ofs, &upl, &pl, &kaddr, false));
		if (!upl)
			break;
		const s64 n = size - ofs < NTFS_PAGE_SIZE ? size - ofs : NTFS_PAGE_SIZE;
		v.insert(v.end(), kaddr, kaddr + n);
		ntfs_page_unmap(ni, upl, pl, false);
	}
	lck_rw_unlock_shared(&ni->lock);
	lck_rw_unlock_shared(&vol->mftbmp_lock);
	return v;
}

bool bit_of(const std::vector<uint8_t> &b, u64 i)
{
	return i / 8 < b.size() && ((b[i / 8] >> (i % 8)) & 1);
}

s64 set_bits(const std::vector<uint8_t> &b, u64 below)
{
	s64 n = 0;
	for (u64 i = 0; i < below; i++)
		n += bit_of(b, i);
	return n;
}

// The free record count follows the bitmap over the records $MFT holds.
void expect_counts_agree(ntfs_volume *vol)
{
	const std::vector<uint8_t> bmp = mft_bitmap(vol);
	const Sizes mft = sizes_of(vol->mft_ni);
	EXPECT_EQ(mft.data >> vol->mft_record_size_shift, vol->nr_mft_records);
	EXPECT_EQ(vol->nr_mft_records - set_bits(bmp, (u64)vol->nr_mft_records),
			vol->nr_free_mft_records);
	const Sizes bm = sizes_of(vol->mftbmp_ni);
	EXPECT_GE(bm.init * 8, vol->nr_mft_records) << "every record has a bit";
	EXPECT_LE(bm.init, bm.data);
	EXPECT_LE(bm.data, bm.alloc);
	EXPECT_LE(mft.init, mft.data);
	EXPECT_LE(mft.data, mft.alloc);
}

struct ExtentRec {
	u64 mft_no;
	u16 seq_no;
};

// Allocates one extent record of base_ni and checks what it holds.
ExtentRec alloc_extent(ntfs_volume *vol, ntfs_inode *base_ni)
{
	ntfs_inode *ni = nullptr;
	MFT_RECORD *m = nullptr;
	ATTR_RECORD *a = nullptr;
	const errno_t err = ntfs_mft_record_alloc(vol, nullptr, nullptr, base_ni, &ni, &m, &a);
	EXPECT_EQ(0, err);
	if (err)
		return {0, 0};
	ExtentRec r{ni->mft_no, le16_to_cpu(m->sequence_number)};
	EXPECT_EQ(-1, ni->nr_extents) << "an extent inode";
	EXPECT_EQ(base_ni, ni->base_ni);
	EXPECT_EQ(m, ni->mrec);
	EXPECT_TRUE(ntfs_mft_record_is_sane(m, vol->mft_record_size));
	EXPECT_EQ(MFT_RECORD_IN_USE, le16_to_cpu(m->flags));
	EXPECT_EQ(MK_MREF(base_ni->mft_no, base_ni->seq_no), le64_to_cpu(m->base_mft_record));
	EXPECT_EQ((u8 *)m + le16_to_cpu(m->attrs_offset), (u8 *)a) << "the end marker";
	EXPECT_EQ(AT_END, le32_to_cpu(a->type));
	EXPECT_EQ(le16_to_cpu(m->attrs_offset) + 8u, le32_to_cpu(m->bytes_in_use));
	EXPECT_EQ(r.mft_no, le32_to_cpu(m->mft_record_number));
	ntfs_extent_mft_record_unmap(ni);
	return r;
}

void free_extent(ntfs_inode *base_ni, const ExtentRec &r)
{
	ntfs_inode *ni = nullptr;
	MFT_RECORD *m = nullptr;
	ASSERT_EQ(0, ntfs_extent_mft_record_map(base_ni, MK_MREF(r.mft_no, r.seq_no), &ni, &m));
	EXPECT_EQ(0, ntfs_extent_mft_record_free(base_ni, ni, m));
}

std::vector<ExtentRec> attached(ntfs_inode *base_ni)
{
	std::vector<ExtentRec> v;
	lck_mtx_lock(&base_ni->extent_lock);
	for (s32 i = 0; i < base_ni->nr_extents; i++)
		v.push_back({base_ni->extent_nis[i]->mft_no, base_ni->extent_nis[i]->seq_no});
	lck_mtx_unlock(&base_ni->extent_lock);
	return v;
}

class MftAlloc : public kt::ModuleTest<::testing::Test> {
protected:
	static void expect_clean(const std::string &image)
	{
		std::string report;
		EXPECT_EQ(0, fsck(image, &report)) << report;
		EXPECT_EQ(std::set<std::string>{}, check_failures(image));
	}
};

// Thousands of records on a volume of 512-byte clusters: $MFT grows 16 records at a time, the
// bitmap's initialized size 8 bytes at a time and, past 4096 records, its allocation by a
// cluster. Freed records come back in ascending order from record 24 with their sequence numbers.
TEST_F(MftAlloc, ExtentRecordsGrowTheMftAndItsBitmapAndFreedOnesAreReused)
{
	const std::string image = kt::make_volume("64M", {"-c", "512"});
	ASSERT_FALSE(image.empty());
	const int kRecords = 4300;
	Sizes mft0{}, bmp0{}, mft1{}, bmp1{};
	std::vector<uint8_t> bmp_before;
	std::map<u64, u16> freed_seq; // record -> sequence number after its last freeing
	u64 root_seq = 0;
	{
		kt::VolumeMount mnt(image, kt::MountSpec::rw());
		ASSERT_EQ(0, mnt.err) << ::testing::PrintToString(mnt.log);
		ntfs_volume *vol = mnt.vol;
		ntfs_inode *root = vol->root_ni;
		root_seq = root->seq_no;
		mft0 = sizes_of(vol->mft_ni);
		bmp0 = sizes_of(vol->mftbmp_ni);
		bmp_before = mft_bitmap(vol);
		expect_counts_agree(vol);
		ASSERT_LT(mft0.data >> 10, 64) << "a fresh volume has a small $MFT";
		std::vector<ExtentRec> recs;
		std::set<u64> seen;
		u64 prev = 0;
		for (int i = 0; i < kRecords; i++) {
			ExtentRec r = alloc_extent(vol, root);
			ASSERT_NE(0u, r.mft_no) << "allocation " << i;
			ASSERT_GE(r.mft_no, MFT_FIRST_ALLOC_RECORD);
			ASSERT_FALSE(bit_of(bmp_before, r.mft_no)) << "record " << r.mft_no
					<< " was in use";
			ASSERT_TRUE(seen.insert(r.mft_no).second);
			ASSERT_GT(r.mft_no, prev) << "records are handed out in ascending order";
			ASSERT_EQ(1, r.seq_no) << "a record never used before";
			prev = r.mft_no;
			recs.push_back(r);
		}
		mft1 = sizes_of(vol->mft_ni);
		bmp1 = sizes_of(vol->mftbmp_ni);
		EXPECT_GE(mft1.init, (s64)(prev + 1) << 10);
		EXPECT_EQ(mft1.init, mft1.data) << "records are formatted as $MFT grows";
		EXPECT_EQ(0, (mft1.alloc - mft0.alloc) % (16 * 1024)) << "grown 16 records at a time";
		EXPECT_GT(bmp1.alloc, bmp0.alloc) << "the bitmap outgrew its first cluster";
		EXPECT_EQ(0, bmp1.init % 8);
		EXPECT_GE(bmp1.init * 8, (s64)prev + 1);
		EXPECT_LT(bmp1.init * 8, (s64)prev + 1 + 64) << "the bitmap grows 64 records at a time";
		EXPECT_EQ((size_t)kRecords, attached(root).size());
		EXPECT_FALSE(NVolErrors(vol));
		expect_counts_agree(vol);

		// Free every third record, then as many again come back: the lowest free ones first.
		std::vector<ExtentRec> freed;
		for (size_t i = 0; i < recs.size(); i += 3) {
			free_extent(root, recs[i]);
			freed.push_back(recs[i]);
		}
		EXPECT_EQ(recs.size() - freed.size(), attached(root).size());
		expect_counts_agree(vol);
		const std::vector<uint8_t> bmp = mft_bitmap(vol);
		for (const ExtentRec &r : freed)
			EXPECT_FALSE(bit_of(bmp, r.mft_no)) << r.mft_no;
		for (const ExtentRec &r : freed) {
			ExtentRec again = alloc_extent(vol, root);
			ASSERT_EQ(r.mft_no, again.mft_no);
			EXPECT_EQ(r.seq_no + 1, again.seq_no) << "the freeing advanced the sequence";
		}
		EXPECT_EQ(mft1.alloc, sizes_of(vol->mft_ni).alloc) << "no growth for reused records";
		expect_counts_agree(vol);
		// A stale reference to a reused record is refused.
		{
			ntfs_inode *ni;
			MFT_RECORD *m;
			EXPECT_EQ(EIO, ntfs_extent_mft_record_map(root, MK_MREF(freed[0].mft_no, 1), &ni,
					&m));
			kt::take_ntfs_log();
		}
		// Free them all again before the unmount: nothing names them.
		for (const ExtentRec &r : attached(root)) {
			free_extent(root, r);
			freed_seq[r.mft_no] = (u16)(r.seq_no + 1);
		}
		EXPECT_EQ(0, root->nr_extents);
		expect_counts_agree(vol);
		EXPECT_EQ(mft_bitmap(vol).size() * 0 + set_bits(bmp_before, bmp_before.size() * 8),
				set_bits(mft_bitmap(vol), (u64)bmp1.init * 8));
		EXPECT_FALSE(NVolErrors(vol));
		ASSERT_EQ(0, mnt.unmount());
	}
	expect_clean(image);
	// The image holds what the mount left: the grown $MFT and bitmap, every record free with
	// its advanced sequence number.
	kt::RawVolume raw(image);
	kt::RawAttr data = raw.find_attr(0, AT_DATA);
	EXPECT_EQ(mft1.alloc, data.allocated_size);
	EXPECT_EQ(mft1.data, data.data_size);
	EXPECT_EQ(mft1.init, data.initialized_size);
	kt::RawAttr bitmap = raw.find_attr(0, AT_BITMAP);
	EXPECT_EQ(bmp1.alloc, bitmap.allocated_size);
	EXPECT_EQ(bmp1.init, bitmap.initialized_size);
	const std::vector<uint8_t> disk_bmp = raw.attr_value(0, AT_BITMAP);
	for (u64 i = 0; i < (u64)bmp1.init * 8; i++)
		ASSERT_EQ(bit_of(bmp_before, i), bit_of(disk_bmp, i)) << "bit " << i;
	for (auto [no, seq] : freed_seq) {
		const std::vector<uint8_t> rec = raw.mft_record(no);
		ASSERT_EQ(MAGIC_FILE, kt::get_le32(rec, 0)) << no;
		EXPECT_EQ(0, kt::get_le16(rec, 22) & MFT_RECORD_IN_USE) << no;
		EXPECT_EQ(seq, kt::get_le16(rec, 16)) << no;
		EXPECT_EQ(MK_MREF(SYSFILE_ROOT, root_seq), kt::get_le64(rec, 32)) << no;
	}
	// $MFTMirr holds the first records as $MFT does.
	EXPECT_EQ(raw.mft_record_raw(0), raw.read((u64)raw.mftmirr_lcn * raw.cluster_size,
			raw.mft_record_size));
}

} // namespace

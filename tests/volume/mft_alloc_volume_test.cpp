// MFT record allocation on real volumes mounted read-write: thousands of extent records make
// $MFT, its initialized data and its bitmap (initialized size and allocation) grow; freed
// records are found again with their advanced sequence numbers; new base records of every node
// type carry the attributes, file attributes and modes their type asks for. Each volume is then
// unmounted and checked with the independent tools ($MFT, $MFTMirr, the MFT bitmap and the
// records agree).
#include "mount_cases.h"

#include "ntfs_attr.h"
#include "ntfs_bitmap.h"
#include "ntfs_hash.h"
#include "ntfs_index_layout.h"
#include "ntfs_inode.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_mft.h"
#include "ntfs_page.h"
#include "ntfs_secure.h"
#include "ntfs_time.h"
#include "support/rawvol.h"
#include "sk/kextload.h"
#include "sk/pager.h"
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
	u16 usn = 0; // the update sequence number the new record carries
};

// The update sequence number of record mft_no as $MFT's buffer cache holds it (records of at
// least a sector).
u16 cached_usn(ntfs_volume *vol, u64 mft_no)
{
	ntfs_inode *mft_ni = vol->mft_ni;
	buf_t buf = nullptr;
	caddr_t data = nullptr;
	u16 usn = 0;
	lck_rw_lock_shared(&mft_ni->lock);
	EXPECT_EQ(0, buf_meta_bread(mft_ni->vn, (daddr64_t)mft_no, (int)vol->mft_record_size,
			nullptr, &buf));
	if (buf && !buf_map(buf, &data) && data) {
		usn = (u16)((u8)data[48] | (u8)data[49] << 8);
		(void)buf_unmap(buf);
	}
	if (buf)
		buf_brelse(buf);
	lck_rw_unlock_shared(&mft_ni->lock);
	return usn;
}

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
	ExtentRec r{ni->mft_no, le16_to_cpu(m->sequence_number), 0};
	std::memcpy(&r.usn, (u8 *)m + 48, 2);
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
		int usns = 0;
		for (const ExtentRec &r : freed) {
			const u16 usn = cached_usn(vol, r.mft_no);
			ExtentRec again = alloc_extent(vol, root);
			ASSERT_EQ(r.mft_no, again.mft_no);
			EXPECT_EQ(r.seq_no + 1, again.seq_no) << "the freeing advanced the sequence";
			if (usn && usn != 0xffff) {
				EXPECT_EQ(usn, again.usn) << "a reused record keeps its update sequence";
				usns++;
			}
		}
		EXPECT_GT(usns, 0);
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

// Gives a new base record back as the deferred deletion of an unlinked file would: the record
// no longer in use with its sequence number advanced, the inode published and its vnode
// recycled, the record's bit cleared.
void release_base(ntfs_volume *, ntfs_inode *ni, MFT_RECORD *m)
{
	// As a failed creation leaves it: not in use, no link. The inactive handler run by the
	// last vnode_put releases the record (sequence number, bitmap bit, free count).
	m->flags &= ~cpu_to_le16(MFT_RECORD_IN_USE);
	NInoSetMrecNeedsDirtying(ni);
	ntfs_mft_record_unmap(ni);
	ni->link_count = 0;
	vnode_t vn = ni->vn;
	ntfs_inode_unlock_alloc(ni);
	(void)vnode_recycle(vn);
	(void)vnode_put(vn);
}

const struct timespec kCreated = {1700000000, 123456700};

struct NodeCase {
	const char *what;
	enum vtype type;
	dev_t rdev;
	u32 file_attributes;     // with a parent marked sparse, compressed, not content indexed
	u16 mode;
	u32 va_flags;
	u32 last_type;           // $DATA or $INDEX_ROOT
	std::vector<uint8_t> last_value;
};

std::vector<uint8_t> device_value(const char *magic, u64 major, u64 minor)
{
	std::vector<uint8_t> v(24, 0);
	std::memcpy(v.data(), magic, 8);
	for (int i = 0; i < 8; i++) {
		v[8 + i] = (uint8_t)(major >> (8 * i));
		v[16 + i] = (uint8_t)(minor >> (8 * i));
	}
	return v;
}

const u32 kInherited = FILE_ATTR_SPARSE | FILE_ATTR_COMPRESSED | FILE_ATTR_NOT_CONTENT_INDEXED;

const NodeCase kNodes[] = {
	// Sparse, compressed and encrypted stay with directories: the $DATA of every other new
	// file is resident.
	{"regular file", VREG, 0, FILE_ATTR_NOT_CONTENT_INDEXED | FILE_ATTR_ARCHIVE,
		S_IFREG | 0755, 0, AT_DATA, {}},
	{"directory", VDIR, 0, kInherited, S_IFDIR | 0755, SF_ARCHIVED, AT_INDEX_ROOT, {}},
	{"symbolic link", VLNK, 0, FILE_ATTR_NOT_CONTENT_INDEXED | FILE_ATTR_ARCHIVE,
		S_IFLNK | 0777, 0, AT_DATA, {}},
	{"character device", VCHR, (3 << 24) | 5,
		FILE_ATTR_NOT_CONTENT_INDEXED | FILE_ATTR_ARCHIVE | FILE_ATTR_SYSTEM,
		S_IFCHR | 0755, 0, AT_DATA, device_value("IntxCHR", 3, 5)},
	{"block device", VBLK, (8 << 24) | 0x10203,
		FILE_ATTR_NOT_CONTENT_INDEXED | FILE_ATTR_ARCHIVE | FILE_ATTR_SYSTEM,
		S_IFBLK | 0755, 0, AT_DATA, device_value("IntxBLK", 8, 0x10203)},
	{"socket", VSOCK, 0, FILE_ATTR_NOT_CONTENT_INDEXED | FILE_ATTR_ARCHIVE | FILE_ATTR_SYSTEM,
		S_IFSOCK | 0755, 0, AT_DATA, {0}},
	{"fifo", VFIFO, 0, FILE_ATTR_NOT_CONTENT_INDEXED | FILE_ATTR_ARCHIVE | FILE_ATTR_SYSTEM,
		S_IFIFO | 0755, 0, AT_DATA, {}},
};

// The empty "$I30" root of a new directory on a volume with the given index geometry.
std::vector<uint8_t> empty_index_root(u32 block_size, u8 clusters_per_block)
{
	std::vector<uint8_t> v(48, 0);
	v[0] = 0x30;
	v[4] = 1;
	for (int i = 0; i < 4; i++)
		v[8 + i] = (uint8_t)(block_size >> (8 * i));
	v[12] = clusters_per_block;
	v[16] = 16;
	v[20] = 32;
	v[24] = 32;
	v[40] = 16;
	v[44] = 2;
	return v;
}

// Checks the attributes of a new base record (in the clear) as the image or the mapped record
// holds it.
void expect_node_record(const std::vector<uint8_t> &rec, const NodeCase &c, u32 sd_length,
		const std::vector<uint8_t> &index_root)
{
	const std::vector<kt::RawAttr> attrs = kt::RawVolume::attributes(rec);
	ASSERT_EQ(3u, attrs.size());
	EXPECT_EQ(MFT_RECORD_IN_USE | (c.type == VDIR ? MFT_RECORD_IS_DIRECTORY : 0),
			kt::get_le16(rec, 22) | MFT_RECORD_IN_USE);
	const kt::RawAttr &si = attrs[0];
	EXPECT_EQ(AT_STANDARD_INFORMATION, si.type);
	EXPECT_FALSE(si.non_resident);
	ASSERT_EQ(48u, si.value_length);
	const u64 t = (u64)sle64_to_cpu(utc2ntfs(kCreated));
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(t, kt::get_le64(rec, si.value_offset + 8 * i)) << "time " << i;
	EXPECT_EQ(c.file_attributes, kt::get_le32(rec, si.value_offset + 32));
	EXPECT_EQ(AT_SECURITY_DESCRIPTOR, attrs[1].type);
	EXPECT_EQ(sd_length, attrs[1].value_length);
	const kt::RawAttr &last = attrs[2];
	EXPECT_EQ(c.last_type, last.type);
	EXPECT_FALSE(last.non_resident);
	EXPECT_EQ(0, last.flags) << "neither sparse nor compressed";
	const std::vector<uint8_t> &want = c.type == VDIR ? index_root : c.last_value;
	EXPECT_EQ(want, std::vector<uint8_t>(rec.begin() + last.value_offset,
			rec.begin() + last.value_offset + last.value_length));
	EXPECT_EQ(c.type == VDIR ? u"$I30" : u"", last.name);
}

TEST_F(MftAlloc, NewBaseRecordsCarryWhatTheirTypeAsksFor)
{
	const std::string image = kt::make_volume("16M", {});
	ASSERT_FALSE(image.empty());
	std::vector<std::pair<u64, const NodeCase *>> made;
	std::vector<uint8_t> index_root;
	u32 sd_length = 0;
	{
		kt::VolumeMount mnt(image, kt::MountSpec::rw());
		ASSERT_EQ(0, mnt.err) << ::testing::PrintToString(mnt.log);
		ntfs_volume *vol = mnt.vol;
		ntfs_inode *root = vol->root_ni;
		ASSERT_TRUE(NVolUseSDAttr(vol));
		index_root = empty_index_root(vol->index_block_size, vol->clusters_per_index_block);
		sd_length = le32_to_cpu(ntfs_file_sds_entry->length) - 20;
		const u32 saved = root->file_attributes;
		root->file_attributes |= kInherited;
		u64 prev = 0;
		std::vector<std::pair<ntfs_inode *, MFT_RECORD *>> held;
		for (const NodeCase &c : kNodes) {
			SCOPED_TRACE(c.what);
			struct vnode_attr va{};
			va.va_type = c.type;
			va.va_rdev = c.rdev;
			va.va_create_time = kCreated;
			ntfs_inode *ni = nullptr;
			MFT_RECORD *m = nullptr;
			ATTR_RECORD *a = nullptr;
			ASSERT_EQ(0, ntfs_mft_record_alloc(vol, &va, nullptr, root, &ni, &m, &a));
			EXPECT_GE(ni->mft_no, MFT_FIRST_ALLOC_RECORD);
			if (prev) {
				EXPECT_EQ(prev + 1, ni->mft_no) << "the record after the last one";
			}
			prev = ni->mft_no;
			EXPECT_TRUE(NInoAlloc(ni));
			EXPECT_TRUE(NInoLocked(ni));
			ASSERT_NE(nullptr, ni->vn);
			EXPECT_EQ(m, ni->mrec);
			EXPECT_EQ(c.mode, ni->mode);
			EXPECT_EQ(c.mode, va.va_mode);
			EXPECT_EQ(c.va_flags, va.va_flags);
			EXPECT_EQ(c.file_attributes, ni->file_attributes);
			EXPECT_EQ(le16_to_cpu(m->sequence_number), ni->seq_no);
			EXPECT_EQ(c.type == VDIR, NInoSparse(ni));
			EXPECT_EQ(c.type == VDIR, NInoCompressed(ni));
			EXPECT_EQ(c.type == VDIR ? AT_INDEX_ALLOCATION : AT_DATA, ni->type);
			EXPECT_EQ((u32)(c.type == VCHR || c.type == VBLK ? c.rdev : 0), ni->rdev);
			EXPECT_EQ(kCreated.tv_sec, ni->creation_time.tv_sec);
			EXPECT_EQ(kCreated.tv_nsec, ni->last_access_time.tv_nsec);
			if (c.type == VLNK)
				EXPECT_EQ(0, std::memcmp(ni->finder_info, "slnkrhap", 8));
			else
				EXPECT_TRUE(ntfs_finder_info_is_unused(ni));
			EXPECT_EQ(AT_SECURITY_DESCRIPTOR, le32_to_cpu(a->type))
					<< "the $FILE_NAME goes before what follows $STANDARD_INFORMATION";
			std::vector<uint8_t> rec((u8 *)m, (u8 *)m + vol->mft_record_size);
			EXPECT_TRUE(ntfs_mft_record_is_sane(m, vol->mft_record_size));
			expect_node_record(rec, c, sd_length, index_root);
			made.push_back({ni->mft_no, &c});
			held.push_back({ni, m});
		}
		root->file_attributes = saved;
		for (auto [ni, m] : held)
			release_base(vol, ni, m);
		expect_counts_agree(vol);
		EXPECT_FALSE(NVolErrors(vol));
		ASSERT_EQ(0, mnt.unmount());
	}
	expect_clean(image);
	// The records reached the disk whole (fixups and all) before their release.
	kt::RawVolume raw(image);
	for (auto [no, c] : made) {
		SCOPED_TRACE(c->what);
		const std::vector<uint8_t> rec = raw.mft_record(no);
		EXPECT_EQ(0, kt::get_le16(rec, 22) & MFT_RECORD_IN_USE);
		EXPECT_EQ(2, kt::get_le16(rec, 16)) << "released once";
		expect_node_record(rec, *c, sd_length, index_root);
	}
}

// With every cluster taken, the allocation that needs $MFT to grow fails with ENOSPC and leaves
// the bitmap, the counters and the sizes as they were; once clusters are free again it works.
TEST_F(MftAlloc, AFullVolumeGivesEnospcAndLeavesNothingBehind)
{
	const std::string image = kt::make_volume("16M", {});
	ASSERT_FALSE(image.empty());
	{
		kt::VolumeMount mnt(image, kt::MountSpec::rw());
		ASSERT_EQ(0, mnt.err) << ::testing::PrintToString(mnt.log);
		ntfs_volume *vol = mnt.vol;
		ntfs_inode *root = vol->root_ni;
		ntfs_runlist all{};
		ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, vol->nr_free_clusters, -1, DATA_ZONE, false,
				&all));
		ASSERT_EQ(0, vol->nr_free_clusters);
		errno_t err = 0;
		int made = 0;
		sk::log_clear();
		while (made < 200) {
			const std::vector<uint8_t> bmp = mft_bitmap(vol);
			const Sizes mft = sizes_of(vol->mft_ni);
			const s64 pos = vol->mft_data_pos, nr_free = vol->nr_free_mft_records;
			ntfs_inode *ni;
			MFT_RECORD *m;
			ATTR_RECORD *a;
			err = ntfs_mft_record_alloc(vol, nullptr, nullptr, root, &ni, &m, &a);
			if (err) {
				EXPECT_EQ(bmp, mft_bitmap(vol));
				const Sizes now = sizes_of(vol->mft_ni);
				EXPECT_EQ(mft.alloc, now.alloc);
				EXPECT_EQ(mft.data, now.data);
				EXPECT_EQ(mft.init, now.init);
				EXPECT_EQ(pos, vol->mft_data_pos);
				EXPECT_EQ(nr_free, vol->nr_free_mft_records);
				break;
			}
			ntfs_extent_mft_record_unmap(ni);
			made++;
		}
		EXPECT_EQ(ENOSPC, err);
		EXPECT_LT(made, 200);
		EXPECT_TRUE(sk::log_contains("Failed to allocate the minimal number of clusters ("));
		EXPECT_TRUE(sk::log_contains("Failed to extend mft data allocation."));
		kt::take_ntfs_log();
		expect_counts_agree(vol);
		EXPECT_FALSE(NVolErrors(vol));
		ASSERT_EQ(0, ntfs_cluster_free_from_rl(vol, all.rl, 0, -1, nullptr));
		OSFree(all.rl, all.alloc, ntfs_malloc_tag);
		// Room again: the record that could not be had now comes.
		alloc_extent(vol, root);
		for (const ExtentRec &r : attached(root))
			free_extent(root, r);
		expect_counts_agree(vol);
		EXPECT_FALSE(NVolErrors(vol));
		ASSERT_EQ(0, mnt.unmount());
	}
	expect_clean(image);
}

// Lock upgrades that fail (another thread upgrading first) make the growth take the $MFT lock
// afresh; the records come all the same.
TEST_F(MftAlloc, FailedLockUpgradesStillGrowTheMft)
{
	const std::string image = kt::make_volume("16M", {});
	ASSERT_FALSE(image.empty());
	{
		kt::VolumeMount mnt(image, kt::MountSpec::rw());
		ASSERT_EQ(0, mnt.err);
		ntfs_volume *vol = mnt.vol;
		const Sizes before = sizes_of(vol->mft_ni);
		sk::upgrade_fail_always();
		for (int i = 0; i < 100; i++)
			alloc_extent(vol, vol->root_ni);
		EXPECT_GT(sk::upgrade_failures_injected(), 0u);
		sk::upgrade_fail_off();
		EXPECT_GT(sizes_of(vol->mft_ni).init, before.init + 90 * 1024);
		for (const ExtentRec &r : attached(vol->root_ni))
			free_extent(vol->root_ni, r);
		expect_counts_agree(vol);
		ASSERT_EQ(0, mnt.unmount());
	}
	expect_clean(image);
}

// A record whose bit is clear but which is in use is reported, keeps its bit, and the search
// goes on past it.
TEST_F(MftAlloc, ARecordInUseDespiteAClearBitIsSkipped)
{
	const std::string image = kt::make_volume("16M", {});
	ASSERT_FALSE(image.empty());
	u64 victim = 0;
	{
		kt::RawVolume raw(image);
		for (u64 n = MFT_FIRST_ALLOC_RECORD; n < raw.mft_record_count() && !victim; n++)
			if (kt::get_le16(raw.mft_record(n), 22) & MFT_RECORD_IN_USE)
				victim = n;
		ASSERT_NE(0u, victim) << "mkntfs puts $Extend's files at 24 and on";
	}
	{
		kt::VolumeMount mnt(image, kt::MountSpec::rw());
		ASSERT_EQ(0, mnt.err);
		ntfs_volume *vol = mnt.vol;
		lck_rw_lock_exclusive(&vol->mftbmp_lock);
		lck_rw_lock_shared(&vol->mftbmp_ni->lock);
		ASSERT_EQ(0, ntfs_bitmap_clear_bit(vol->mftbmp_ni, (s64)victim));
		lck_rw_unlock_shared(&vol->mftbmp_ni->lock);
		vol->nr_free_mft_records++;
		vol->mft_data_pos = (s64)victim;
		lck_rw_unlock_exclusive(&vol->mftbmp_lock);
		sk::log_clear();
		ExtentRec r = alloc_extent(vol, vol->root_ni);
		EXPECT_NE(victim, r.mft_no);
		EXPECT_GT(r.mft_no, victim);
		char want[200];
		snprintf(want, sizeof(want), "Mft record 0x%llx was marked free in mft bitmap but is "
				"marked used itself.  Marking it used in mft bitmap.  This indicates a "
				"corrupt file system.  Unmount and run chkdsk.",
				(unsigned long long)victim);
		EXPECT_TRUE(sk::log_contains(want));
		EXPECT_TRUE(NVolErrors(vol));
		EXPECT_TRUE(bit_of(mft_bitmap(vol), victim));
		free_extent(vol->root_ni, r);
		expect_counts_agree(vol);
		ASSERT_EQ(0, mnt.unmount());
	}
	kt::RawVolume raw(image);
	EXPECT_TRUE(bit_of(raw.attr_value(0, AT_BITMAP), victim));
	EXPECT_TRUE(kt::get_le16(raw.mft_record(victim), 22) & MFT_RECORD_IN_USE);
}

// Memory that runs out at any allocation inside a new base record's making: each failure gives
// an error and leaves the bitmap and the counters as they were.
TEST_F(MftAlloc, EveryFailedMemoryAllocationIsRolledBack)
{
	const std::string image = kt::make_volume("16M", {});
	ASSERT_FALSE(image.empty());
	{
		kt::VolumeMount mnt(image, kt::MountSpec::rw());
		ASSERT_EQ(0, mnt.err);
		ntfs_volume *vol = mnt.vol;
		bool done = false;
		int failures = 0;
		for (u64 nth = 1; nth < 400 && !done; nth++) {
			SCOPED_TRACE(nth);
			const std::vector<uint8_t> bmp = mft_bitmap(vol);
			const s64 nr_free = vol->nr_free_mft_records, pos = vol->mft_data_pos;
			const s64 nr_records = vol->nr_mft_records;
			struct vnode_attr va{};
			va.va_type = VREG;
			va.va_create_time = kCreated;
			ntfs_inode *ni = nullptr;
			MFT_RECORD *m = nullptr;
			ATTR_RECORD *a = nullptr;
			errno_t err;
			{
				sk::alloc_fail_scope scope;
				sk::alloc_fail_nth(nth);
				err = ntfs_mft_record_alloc(vol, &va, nullptr, vol->root_ni, &ni, &m, &a);
				done = !sk::alloc_failures_injected();
			}
			if (err) {
				failures++;
				EXPECT_EQ(ENOMEM, err);
				EXPECT_EQ(bmp, mft_bitmap(vol));
				// A grown $MFT stays grown: its new records are free ones.
				EXPECT_EQ(nr_free + vol->nr_mft_records - nr_records,
						vol->nr_free_mft_records);
				EXPECT_EQ(pos, vol->mft_data_pos);
				continue;
			}
			release_base(vol, ni, m);
		}
		EXPECT_TRUE(done);
		EXPECT_GT(failures, 0);
		kt::take_ntfs_log();
		expect_counts_agree(vol);
		EXPECT_FALSE(NVolErrors(vol));
		ASSERT_EQ(0, mnt.unmount());
	}
	expect_clean(image);
}

struct BitmapRun {
	LCN lcn;
	s64 length;
};

std::vector<BitmapRun> mftbmp_runs(ntfs_volume *vol)
{
	std::vector<BitmapRun> v;
	ntfs_inode *ni = vol->mftbmp_ni;
	lck_rw_lock_shared(&ni->rl.lock);
	for (u32 i = 0; i + 1 < ni->rl.elements; i++)
		v.push_back({ni->rl.rl[i].lcn, ni->rl.rl[i].length});
	lck_rw_unlock_shared(&ni->rl.lock);
	return v;
}

bool lcn_in_use(ntfs_volume *vol, LCN lcn)
{
	ntfs_inode *ni = vol->lcnbmp_ni;
	lck_rw_lock_shared(&ni->lock);
	upl_t upl;
	upl_page_info_t *pl;
	u8 *kaddr;
	EXPECT_EQ(0, ntfs_page_map(ni, (lcn >> 3) & ~(s64)NTFS_PAGE_MASK, &upl, &pl, &kaddr, false));
	const bool used = (kaddr[(lcn >> 3) & NTFS_PAGE_MASK] >> (lcn & 7)) & 1;
	ntfs_page_unmap(ni, upl, pl, false);
	lck_rw_unlock_shared(&ni->lock);
	return used;
}

// The MFT bitmap's allocation grows by one cluster: by the cluster right after its last run when
// that one is free, else by a cluster from the allocator; never by a cluster past the volume's
// end, even when $Bitmap's padding bit for it is clear.
TEST_F(MftAlloc, TheBitmapGrowsByTheNextClusterOnlyInsideTheVolume)
{
	const std::string image = kt::make_volume("16M", {});
	ASSERT_FALSE(image.empty());
	s64 final_alloc = 0;
	{
		kt::VolumeMount mnt(image, kt::MountSpec::rw());
		ASSERT_EQ(0, mnt.err);
		ntfs_volume *vol = mnt.vol;
		const std::vector<BitmapRun> runs = mftbmp_runs(vol);
		ASSERT_FALSE(runs.empty());
		const LCN next = runs.back().lcn + runs.back().length;
		ASSERT_LT(next, vol->nr_clusters);
		const s64 free_before = vol->nr_free_clusters;
		const s64 alloc_before = sizes_of(vol->mftbmp_ni).alloc;
		auto grow = [&] {
			lck_rw_lock_exclusive(&vol->mftbmp_lock);
			lck_rw_lock_exclusive(&vol->mftbmp_ni->lock);
			const errno_t err = ntfs_mft_bitmap_extend_allocation_nolock(vol);
			lck_rw_unlock_exclusive(&vol->mftbmp_ni->lock);
			lck_rw_unlock_exclusive(&vol->mftbmp_lock);
			return err;
		};
		// Make the cluster after the last run free (it may hold another file's data on a
		// fresh volume: take it from under nobody by making sure nothing else is there).
		if (lcn_in_use(vol, next))
			GTEST_SKIP() << "cluster " << next << " after the bitmap is in use here";
		// That cluster as the volume's last one plus one: it must not be taken.
		const s64 nr_clusters = vol->nr_clusters;
		lck_rw_lock_exclusive(&vol->lcnbmp_lock);
		vol->nr_clusters = next;
		lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
		const errno_t err = grow();
		lck_rw_lock_exclusive(&vol->lcnbmp_lock);
		vol->nr_clusters = nr_clusters;
		lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
		EXPECT_FALSE(lcn_in_use(vol, next)) << "the cluster past the end stays free";
		std::vector<BitmapRun> now = mftbmp_runs(vol);
		if (err) {
			EXPECT_EQ(ENOSPC, err);
			EXPECT_EQ(runs.size(), now.size());
			EXPECT_EQ(alloc_before, sizes_of(vol->mftbmp_ni).alloc);
			EXPECT_EQ(free_before, vol->nr_free_clusters);
		} else {
			ASSERT_EQ(runs.size() + 1, now.size()) << "a run of its own";
			EXPECT_EQ(1, now.back().length);
			EXPECT_NE(now.back().lcn, next);
			EXPECT_TRUE(lcn_in_use(vol, now.back().lcn));
			EXPECT_EQ(alloc_before + vol->cluster_size, sizes_of(vol->mftbmp_ni).alloc);
			EXPECT_EQ(free_before - 1, vol->nr_free_clusters);
		}
		// Inside the volume the free cluster after the last run lengthens that run.
		const std::vector<BitmapRun> before = mftbmp_runs(vol);
		const LCN after = before.back().lcn + before.back().length;
		if (!lcn_in_use(vol, after)) {
			const s64 free_now = vol->nr_free_clusters;
			ASSERT_EQ(0, grow());
			now = mftbmp_runs(vol);
			ASSERT_EQ(before.size(), now.size()) << "no new run";
			EXPECT_EQ(before.back().length + 1, now.back().length);
			EXPECT_TRUE(lcn_in_use(vol, after));
			EXPECT_EQ(free_now - 1, vol->nr_free_clusters);
		}
		final_alloc = sizes_of(vol->mftbmp_ni).alloc;
		EXPECT_FALSE(NVolErrors(vol));
		ASSERT_EQ(0, mnt.unmount());
	}
	expect_clean(image);
	kt::RawVolume raw(image);
	EXPECT_EQ(final_alloc, raw.find_attr(0, AT_BITMAP).allocated_size);
}

struct Geometry {
	const char *label;
	const char *size;
	std::vector<std::string> mkntfs;
	uint32_t dev_sector;
	int records;
};

void PrintTo(const Geometry &g, std::ostream *os) { *os << g.label; }

class MftAllocOn : public kt::ModuleTest<::testing::TestWithParam<Geometry>> {};

// On every cluster size and on 4096-byte sectors (records sharing a sector) $MFT grows by the
// clusters of 16 records, or by one cluster when that holds more, and freed records come back.
TEST_P(MftAllocOn, TheMftGrowsByItsStepAndRecordsComeBack)
{
	const Geometry &g = GetParam();
	const std::string image = kt::make_volume(g.size, g.mkntfs);
	ASSERT_FALSE(image.empty());
	{
		kt::MountSpec spec = kt::MountSpec::rw();
		spec.dev_sector = g.dev_sector;
		kt::VolumeMount mnt(image, spec);
		ASSERT_EQ(0, mnt.err) << ::testing::PrintToString(mnt.log);
		ntfs_volume *vol = mnt.vol;
		ntfs_inode *root = vol->root_ni;
		const Sizes mft0 = sizes_of(vol->mft_ni);
		s64 step = ((s64)vol->mft_record_size << 4) >> vol->cluster_size_shift;
		if (!step) {
			step = (s64)vol->mft_record_size >> vol->cluster_size_shift;
			if (!step)
				step = 1;
		}
		step <<= vol->cluster_size_shift;
		std::vector<ExtentRec> recs;
		for (int i = 0; i < g.records; i++) {
			recs.push_back(alloc_extent(vol, root));
			ASSERT_NE(0u, recs.back().mft_no);
		}
		const Sizes mft1 = sizes_of(vol->mft_ni);
		EXPECT_GT(mft1.alloc, mft0.alloc);
		EXPECT_EQ(0, (mft1.alloc - mft0.alloc) % step) << "step " << step;
		EXPECT_GE(mft1.init, (s64)(recs.back().mft_no + 1) * vol->mft_record_size);
		expect_counts_agree(vol);
		for (size_t i = 0; i < recs.size(); i += 2)
			free_extent(root, recs[i]);
		for (size_t i = 0; i < recs.size(); i += 2) {
			const ExtentRec r = alloc_extent(vol, root);
			EXPECT_EQ(recs[i].mft_no, r.mft_no);
			EXPECT_EQ(recs[i].seq_no + 1, r.seq_no);
		}
		EXPECT_EQ(mft1.alloc, sizes_of(vol->mft_ni).alloc);
		for (const ExtentRec &r : attached(root))
			free_extent(root, r);
		expect_counts_agree(vol);
		EXPECT_FALSE(NVolErrors(vol));
		ASSERT_EQ(0, mnt.unmount());
	}
	std::string report;
	EXPECT_EQ(0, fsck(image, &report)) << report;
	std::set<std::string> failed = check_failures(image);
	// 7-Zip refuses every volume of 4096-byte sectors, fresh from mkntfs too.
	if (g.dev_sector == 4096)
		failed.erase("7zz");
	EXPECT_EQ(std::set<std::string>{}, failed);
}

INSTANTIATE_TEST_SUITE_P(Geometries, MftAllocOn, ::testing::Values(
	Geometry{"c1024", "16M", {"-c", "1024"}, 512, 150},
	Geometry{"c4096", "16M", {"-c", "4096"}, 512, 300},
	Geometry{"c65536_s4096", "64M", {"-c", "65536", "-s", "4096"}, 4096, 300},
	Geometry{"c8192_s4096", "32M", {"-c", "8192", "-s", "4096"}, 4096, 200}),
	[](const ::testing::TestParamInfo<Geometry> &i) { return std::string(i.param.label); });

// A page list that cannot be had at any step of an allocation that grows the bitmap and $MFT
// (the bitmap search, the bitmap's zeroing, $Bitmap for the new clusters): the error comes back
// and the bitmap, the counters and the search position are as they were.
TEST_F(MftAlloc, EveryUnmappablePageIsRolledBack)
{
	const std::string image = kt::make_volume("16M", {});
	ASSERT_FALSE(image.empty());
	{
		kt::VolumeMount mnt(image, kt::MountSpec::rw());
		ASSERT_EQ(0, mnt.err);
		ntfs_volume *vol = mnt.vol;
		ntfs_inode *root = vol->root_ni;
		int failures = 0, made = 0;
		// Enough records that the bitmap's initialized size and $MFT grow under the failures.
		for (u64 nth = 1; made < 80; nth = nth % 6 + 1) {
			const std::vector<uint8_t> bmp = mft_bitmap(vol);
			const s64 nr_free = vol->nr_free_mft_records, pos = vol->mft_data_pos;
			const s64 nr_records = vol->nr_mft_records;
			ntfs_inode *ni;
			MFT_RECORD *m;
			ATTR_RECORD *a;
			sk::ubc_create_fail_nth(nth);
			const errno_t err = ntfs_mft_record_alloc(vol, nullptr, nullptr, root, &ni, &m,
					&a);
			sk::ubc_create_fail_nth(0);
			if (err) {
				failures++;
				const std::vector<uint8_t> now = mft_bitmap(vol);
				ASSERT_LE(bmp.size(), now.size());
				EXPECT_EQ(bmp, std::vector<uint8_t>(now.begin(), now.begin() + bmp.size()));
				for (size_t i = bmp.size(); i < now.size(); i++)
					EXPECT_EQ(0, now[i]) << "grown bitmap bytes are zero";
				EXPECT_EQ(nr_free + vol->nr_mft_records - nr_records,
						vol->nr_free_mft_records);
				EXPECT_EQ(pos, vol->mft_data_pos);
				continue;
			}
			ntfs_extent_mft_record_unmap(ni);
			made++;
		}
		EXPECT_GT(failures, 0);
		kt::take_ntfs_log();
		for (const ExtentRec &r : attached(root))
			free_extent(root, r);
		expect_counts_agree(vol);
		EXPECT_FALSE(NVolErrors(vol));
		ASSERT_EQ(0, mnt.unmount());
	}
	expect_clean(image);
}

// With fewer free clusters than 16 records need, $MFT grows by one record's clusters (one
// 4096-byte cluster here) until no cluster it may use is left.
TEST_F(MftAlloc, WithFewClustersLeftTheMftGrowsByTheSmallestStep)
{
	const std::string image = kt::make_volume("16M", {"-c", "4096"});
	ASSERT_FALSE(image.empty());
	{
		kt::VolumeMount mnt(image, kt::MountSpec::rw());
		ASSERT_EQ(0, mnt.err);
		ntfs_volume *vol = mnt.vol;
		ntfs_inode *root = vol->root_ni;
		ASSERT_EQ(4096u, vol->cluster_size);
		ntfs_runlist most{};
		ASSERT_EQ(0, ntfs_cluster_alloc(vol, 0, vol->nr_free_clusters - 2, -1, DATA_ZONE,
				false, &most));
		ASSERT_EQ(2, vol->nr_free_clusters);
		std::vector<s64> allocs{sizes_of(vol->mft_ni).alloc};
		errno_t err = 0;
		for (int i = 0; i < 100 && !err; i++) {
			ntfs_inode *ni;
			MFT_RECORD *m;
			ATTR_RECORD *a;
			err = ntfs_mft_record_alloc(vol, nullptr, nullptr, root, &ni, &m, &a);
			if (err)
				break;
			ntfs_extent_mft_record_unmap(ni);
			const s64 now = sizes_of(vol->mft_ni).alloc;
			if (now != allocs.back())
				allocs.push_back(now);
		}
		EXPECT_EQ(ENOSPC, err);
		EXPECT_GE(allocs.size(), 2u) << "the growth came in the smallest step";
		for (size_t i = 1; i < allocs.size(); i++)
			EXPECT_EQ(4096, allocs[i] - allocs[i - 1]) << "growth " << i;
		EXPECT_GE(vol->nr_free_clusters, 0);
		kt::take_ntfs_log();
		ASSERT_EQ(0, ntfs_cluster_free_from_rl(vol, most.rl, 0, -1, nullptr));
		OSFree(most.rl, most.alloc, ntfs_malloc_tag);
		for (const ExtentRec &r : attached(root))
			free_extent(root, r);
		expect_counts_agree(vol);
		EXPECT_FALSE(NVolErrors(vol));
		ASSERT_EQ(0, mnt.unmount());
	}
	expect_clean(image);
}

} // namespace

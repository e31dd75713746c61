// Resident attribute data and sizes on crafted records: reads zero-filled past the initialized
// data, writes cut at the value's end and never raising the initialized size past the data size,
// the refusal of a converted attribute, the record written back, and the initialized size
// recorded in memory and in resident and non-resident records (with a directory's index sizes
// mirrored into the directory).
#include "mft_test_support.h"

#include <string>
#include <vector>

using namespace mftt;

namespace {

constexpr u32 kRec = 1024;

bool log_has(const std::vector<std::string> &log, const std::string &needle)
{
	for (const std::string &l : log)
		if (l.find(needle) != std::string::npos)
			return true;
	return false;
}

Bytes pattern(size_t n)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (u8)(i * 7 + 1);
	return b;
}

// Record 5 holding a resident unnamed $DATA of value_len bytes (room for room bytes), its base
// inode standing for the stream.
struct ResidentFile {
	ResidentFile(MftVolume &v, u32 value_len, u32 room = 0) : v_(v)
	{
		Bytes a = resident_attr(AT_DATA, u"", pattern(room > value_len ? room : value_len));
		put32(a, 16, value_len);
		v.put(5, make_record(kRec, {resident_attr(AT_STANDARD_INFORMATION, u"", Bytes(48, 0)),
				a}));
		ni = v.inode(5);
		ni->type = AT_DATA;
		ni->name = AT_UNNAMED;
		ni->data_size = ni->initialized_size = value_len;
		ni->allocated_size = align8(room > value_len ? room : value_len);
	}
	// The value as the record on disk holds it, after the delayed writes are pushed.
	Bytes disk_value()
	{
		v_.flush();
		const Bytes rec = v_.get(5);
		const u32 ofs = le16_to_cpu(((const MFT_RECORD *)rec.data())->attrs_offset) +
				align8(24 + 48);
		const u32 len = rec[ofs + 16] | rec[ofs + 17] << 8 | rec[ofs + 18] << 16;
		const u32 vofs = ofs + (rec[ofs + 20] | rec[ofs + 21] << 8);
		return Bytes(rec.begin() + vofs, rec.begin() + vofs + len);
	}
	MftVolume &v_;
	ntfs_inode *ni = nullptr;
};

TEST(ResidentData, ReadsZeroFillPastTheInitializedData)
{
	MftVolume v(512, kRec, 8);
	ResidentFile f(v, 300);
	Bytes buf(4096, 0xCC);
	ASSERT_EQ(0, ntfs_resident_attr_read(f.ni, 0, 4096, buf.data()));
	EXPECT_EQ(pattern(300), Bytes(buf.begin(), buf.begin() + 300));
	EXPECT_EQ(Bytes(3796, 0), Bytes(buf.begin() + 300, buf.end()));

	f.ni->initialized_size = 100;
	buf.assign(64, 0xCC);
	ASSERT_EQ(0, ntfs_resident_attr_read(f.ni, 80, 64, buf.data()));
	const Bytes p100 = pattern(100);
	EXPECT_EQ(Bytes(p100.begin() + 80, p100.end()), Bytes(buf.begin(), buf.begin() + 20));
	EXPECT_EQ(Bytes(44, 0), Bytes(buf.begin() + 20, buf.end()));
	buf.assign(64, 0xCC);
	ASSERT_EQ(0, ntfs_resident_attr_read(f.ni, 200, 64, buf.data()));
	EXPECT_EQ(Bytes(64, 0), buf);
	EXPECT_EQ(nullptr, f.ni->mrec);
	EXPECT_EQ(0u, sk::locks_held());
}

TEST(ResidentData, WritesStayInsideTheValue)
{
	MftVolume v(512, kRec, 8);
	ResidentFile f(v, 300);
	const Bytes in(100, 0xAB);
	ASSERT_EQ(0, ntfs_resident_attr_write(f.ni, (u8 *)in.data(), 100, 250));
	EXPECT_TRUE(log_has(kt::take_ntfs_log(), "Truncating resident write."));
	Bytes want = pattern(300);
	std::fill(want.begin() + 250, want.end(), 0xAB);
	EXPECT_EQ(want, f.disk_value()); // written back, and the value kept its length
	EXPECT_EQ(300, f.ni->data_size);

	EXPECT_EQ(EINVAL, ntfs_resident_attr_write(f.ni, (u8 *)in.data(), 1, 301));
	EXPECT_TRUE(log_has(kt::take_ntfs_log(), "Cannot write past end of resident attribute."));
	EXPECT_EQ(want, f.disk_value());
	EXPECT_EQ(0u, sk::locks_held());
}

TEST(ResidentData, WritesRaiseTheInitializedSizeButNeverPastTheDataSize)
{
	MftVolume v(512, kRec, 8);
	ResidentFile f(v, 300);
	f.ni->initialized_size = 100;
	const Bytes in(50, 0x11);
	ASSERT_EQ(0, ntfs_resident_attr_write(f.ni, (u8 *)in.data(), 50, 200));
	EXPECT_EQ(250, f.ni->initialized_size);
	EXPECT_EQ(300, f.ni->data_size);
	// A data size already lowered below the value (a shrink in progress).
	f.ni->data_size = 260;
	ASSERT_EQ(0, ntfs_resident_attr_write(f.ni, (u8 *)in.data(), 50, 240));
	EXPECT_EQ(260, f.ni->initialized_size);
	EXPECT_EQ(260, f.ni->data_size);
}

TEST(ResidentData, AConvertedAttributeIsRetriedTheNonResidentWay)
{
	MftVolume v(512, kRec, 8);
	ResidentFile f(v, 300);
	NInoSetNonResident(f.ni);
	Bytes buf(16);
	EXPECT_EQ(EAGAIN, ntfs_resident_attr_read(f.ni, 0, 16, buf.data()));
	EXPECT_EQ(EAGAIN, ntfs_resident_attr_write(f.ni, buf.data(), 16, 0));
	EXPECT_EQ(nullptr, f.ni->mrec);
	EXPECT_TRUE(kt::take_ntfs_log().empty());
	// A missing attribute is damage: EIO.
	ntfs_inode *other = v.inode(6);
	v.put(6, make_record(kRec, {resident_attr(AT_STANDARD_INFORMATION, u"", Bytes(48, 0))}));
	other->type = AT_DATA;
	other->name = AT_UNNAMED;
	EXPECT_EQ(EIO, ntfs_resident_attr_read(other, 0, 16, buf.data()));
}

TEST(InitializedSize, AResidentValueGrowsWithZeroes)
{
	MftVolume v(512, kRec, 8);
	ResidentFile f(v, 10, 40);
	ASSERT_EQ(0, ntfs_attr_extend_initialized(f.ni, 40));
	Bytes want = pattern(10);
	want.resize(40, 0);
	EXPECT_EQ(want, f.disk_value());
	EXPECT_EQ(40, f.ni->data_size);
	EXPECT_EQ(40, f.ni->initialized_size);
}

// Record 7 holding a non-resident unnamed $DATA of 64 KiB allocated.
struct NonResidentFile {
	explicit NonResidentFile(MftVolume &v, s64 data, s64 init, ATTR_TYPE type = AT_DATA,
			std::u16string_view name = u"") : v_(v)
	{
		Bytes pairs;
		add_pair(pairs, 16, 100);
		pairs.push_back(0);
		v.put(7, make_record(kRec, {resident_attr(AT_STANDARD_INFORMATION, u"", Bytes(48, 0)),
				nonresident_attr(type, name, 0, 15, pairs, 65536, data, init)}));
		ni = v.inode(7);
		ni->type = type;
		ni->name = AT_UNNAMED;
		NInoSetNonResident(ni);
		ni->allocated_size = 65536;
		ni->data_size = data;
		ni->initialized_size = init;
	}
	// allocated, data and initialized size of the record on disk.
	std::vector<s64> disk_sizes()
	{
		v_.flush();
		const Bytes rec = v_.get(7);
		const u32 ofs = le16_to_cpu(((const MFT_RECORD *)rec.data())->attrs_offset) +
				align8(24 + 48);
		std::vector<s64> out;
		for (u32 f : {40u, 48u, 56u}) {
			s64 x = 0;
			for (int i = 7; i >= 0; i--)
				x = x << 8 | rec[ofs + f + i];
			out.push_back(x);
		}
		return out;
	}
	MftVolume &v_;
	ntfs_inode *ni = nullptr;
};

TEST(InitializedSize, TheNewSizeReachesMemoryAndTheRecord)
{
	MftVolume v(512, kRec, 8);
	NonResidentFile f(v, 20000, 5000);
	ASSERT_EQ(0, ntfs_attr_set_initialized_size(f.ni, 12000));
	EXPECT_EQ(12000, f.ni->initialized_size);
	EXPECT_EQ(20000, f.ni->data_size);
	EXPECT_EQ((std::vector<s64>{65536, 20000, 12000}), f.disk_sizes());
	EXPECT_FALSE(NInoTestClearDirtySizes(f.ni));
	// Past the data size: the data size grows with it (and the directory entries follow).
	ASSERT_EQ(0, ntfs_attr_set_initialized_size(f.ni, 30000));
	EXPECT_EQ(30000, f.ni->data_size);
	EXPECT_EQ((std::vector<s64>{65536, 30000, 30000}), f.disk_sizes());
	EXPECT_TRUE(NInoTestClearDirtySizes(f.ni));
	// A negative size writes what memory holds, changing nothing in memory.
	f.ni->initialized_size = 25000;
	ASSERT_EQ(0, ntfs_attr_set_initialized_size(f.ni, -1));
	EXPECT_EQ(25000, f.ni->initialized_size);
	EXPECT_EQ((std::vector<s64>{65536, 30000, 25000}), f.disk_sizes());
	EXPECT_TRUE(kt::take_ntfs_log().empty());
}

TEST(InitializedSize, ADirectoryIndexMirrorsItsSizesIntoTheDirectory)
{
	MftVolume v(512, kRec, 8);
	NonResidentFile f(v, 8192, 4096, AT_INDEX_ALLOCATION, u"$I30");
	ntfs_inode *dir = f.ni;
	// The index inode is an attribute inode of the directory.
	ntfs_inode *idx = (ntfs_inode *)OSMalloc(sizeof(ntfs_inode), ntfs_malloc_tag);
	std::memset((void *)idx, 0, sizeof(*idx));
	__ntfs_inode_init(&v.vol, idx);
	idx->mft_no = 7;
	NInoSetAttr(idx);
	NInoSetNonResident(idx);
	idx->type = AT_INDEX_ALLOCATION;
	idx->name = I30;
	idx->name_len = I30_LEN;
	idx->base_ni = dir;
	idx->nr_extents = -1;
	idx->allocated_size = 65536;
	idx->data_size = 8192;
	idx->initialized_size = 4096;
	dir->type = AT_UNUSED;
	dir->mode = S_IFDIR | 0755;
	ASSERT_EQ(0, ntfs_attr_set_initialized_size(idx, 12288));
	EXPECT_EQ(12288, idx->initialized_size);
	EXPECT_EQ(12288, idx->data_size);
	EXPECT_EQ(12288, dir->initialized_size);
	EXPECT_EQ(12288, dir->data_size);
	EXPECT_EQ((std::vector<s64>{65536, 12288, 12288}), f.disk_sizes());
	EXPECT_FALSE(NInoTestClearDirtySizes(dir));
	EXPECT_FALSE(NInoTestClearDirtySizes(idx));
	ntfs_inode_discard(idx);
}

TEST(InitializedSize, HolesAreNeverInstantiated)
{
	MftVolume v(512, kRec, 8);
	NonResidentFile f(v, 20000, 20000);
	NInoSetSparse(f.ni);
	EXPECT_EQ(ENOTSUP, ntfs_attr_instantiate_holes(f.ni, 0, 8192, nullptr, false));
}

} // namespace

// Attribute record editing past the base record on real volumes (mkntfs, a file written by
// ntfs-3g, mounted read-write through the stand-in): named streams inserted until the base
// record is full spread over an attribute list and new extent records; streams deleted free the
// extent records they had alone and keep the list in step, the list itself going with the last
// attribute outside the base record; the unnamed $DATA of a full record without a list becomes
// non-resident after the list is made. Each step is unmounted, read back by ntfscat and the raw
// records, and checked by the independent checkers.
#include "mount_cases.h"

#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "support/ntfs_names.h"
#include "support/rawvol.h"

#include "ntfs_attr.h"
#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_mft.h"
#include "ntfs_page.h"
#include "ntfs_volume.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace mount_test;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (uint8_t)(seed * 31 + i * 7 + i / 13);
	return b;
}

// The stream as ntfscat reads it; *rc its exit status.
Bytes ntfscat(const std::string &image, uint64_t n, const std::string &stream, int *rc = nullptr)
{
	std::string out;
	std::string cmd = "ntfscat -f -i " + std::to_string(n) + " -a 0x80 ";
	if (!stream.empty())
		cmd += "-n " + kt::shq(stream) + " ";
	const int r = kt::run(cmd + kt::shq(image) + " 2>/dev/null", &out);
	if (rc)
		*rc = r;
	return Bytes(out.begin(), out.end());
}

bool has_attr(const std::string &image, uint64_t n, uint32_t type)
{
	kt::RawVolume rv(image);
	for (const kt::RawAttr &a : kt::RawVolume::attributes(rv.mft_record(n)))
		if (a.type == type)
			return true;
	return false;
}

// Records of the volume whose base reference names record n (its extent records).
std::vector<uint64_t> extent_records(const std::string &image, uint64_t n)
{
	kt::RawVolume rv(image);
	std::vector<uint64_t> out;
	for (uint64_t r = 16; r < rv.mft_record_count(); r++) {
		Bytes rec;
		try {
			rec = rv.mft_record(r);
		} catch (const std::exception &) {
			continue;
		}
		if (kt::get_le32(rec, 0) == MAGIC_FILE && (kt::get_le16(rec, 22) & MFT_RECORD_IN_USE) &&
				(kt::get_le64(rec, 32) & 0xFFFFFFFFFFFFull) == n)
			out.push_back(r);
	}
	return out;
}

std::string stream_name(int i)
{
	char b[16];
	snprintf(b, sizeof(b), "s%02d", i);
	return b;
}

std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// A mounted volume with the file "f" looked up and its lock held exclusive.
struct MountedFile {
	explicit MountedFile(const std::string &image) : vm(image, kt::MountSpec::rw())
	{
		EXPECT_EQ(0, vm.err);
		if (vm.err)
			return;
		EXPECT_EQ(0, kt::lookup_path(vm.mp, "f", &vp));
		if (!vp)
			return;
		ni = NTFS_I(vp);
		lck_rw_lock_exclusive(&ni->lock);
	}
	// Unlocks, puts the vnode and unmounts; the extension's error lines, if any.
	std::vector<std::string> finish()
	{
		if (ni)
			lck_rw_unlock_exclusive(&ni->lock);
		if (vp)
			vnode_put(vp);
		ni = nullptr;
		vp = nullptr;
		EXPECT_EQ(0, vm.unmount());
		return vm.lines_with("NTFS-fs error");
	}
	~MountedFile()
	{
		if (ni)
			finish();
	}
	kt::VolumeMount vm;
	vnode_t vp = nullptr;
	ntfs_inode *ni = nullptr;
};

errno_t insert_stream(ntfs_inode *ni, const std::string &name, const Bytes &value)
{
	const kt::name_units nm = kt::le_units(u16(name));
	MFT_RECORD *m = nullptr;
	errno_t err = ntfs_mft_record_map(ni, &m);
	if (err)
		return err;
	ntfs_attr_search_ctx *ctx = ntfs_attr_search_ctx_get(ni, m);
	err = ntfs_attr_lookup(AT_DATA, nm.data(), (u32)nm.size(), 0, nullptr, 0, ctx);
	EXPECT_EQ(ENOENT, err) << name;
	err = ntfs_resident_attr_record_insert(ni, ctx, AT_DATA, nm.data(), (u8)nm.size(),
			value.data(), (u32)value.size());
	if (!err) {
		// The context is on the new record, wherever it went.
		EXPECT_EQ(AT_DATA, le32_to_cpu(ctx->a->type));
		EXPECT_EQ(value.size(), le32_to_cpu(ctx->a->value_length));
		EXPECT_EQ(0, memcmp((u8 *)ctx->a + le16_to_cpu(ctx->a->value_offset), value.data(),
				value.size()));
	}
	ntfs_attr_search_ctx_put(ctx);
	NInoSetMrecNeedsDirtying(ni);
	ntfs_mft_record_unmap(ni);
	return err;
}

errno_t delete_stream(ntfs_inode *ni, const std::string &name)
{
	const kt::name_units nm = kt::le_units(u16(name));
	MFT_RECORD *m = nullptr;
	errno_t err = ntfs_mft_record_map(ni, &m);
	if (err)
		return err;
	ntfs_attr_search_ctx *ctx = ntfs_attr_search_ctx_get(ni, m);
	err = ntfs_attr_lookup(AT_DATA, nm.data(), (u32)nm.size(), 0, nullptr, 0, ctx);
	if (!err)
		err = ntfs_attr_record_delete(ni, ctx);
	ntfs_attr_search_ctx_put(ctx);
	NInoSetMrecNeedsDirtying(ni);
	ntfs_mft_record_unmap(ni);
	return err;
}

TEST(AttrEditLists, StreamsSpreadOverExtentRecordsAndComeBack)
{
	const std::string image = kt::make_volume("16M", {});
	ASSERT_FALSE(image.empty());
	kt::with_ntfs3g(image, "printf 'hello, world' > \"$mnt/f\"");
	const std::set<std::string> failing_before = check_failures(image);
	constexpr int kStreams = 30;
	uint64_t n = 0;
	{
		kt::KelvraModule mod;
		ASSERT_TRUE(mod.ok());
		MountedFile f(image);
		ASSERT_TRUE(f.ni);
		n = f.ni->mft_no;
		int list_at = -1;
		for (int i = 0; i < kStreams; i++) {
			ASSERT_EQ(0, insert_stream(f.ni, stream_name(i), pattern(60 + i, (uint8_t)i)));
			if (list_at < 0 && NInoAttrList(f.ni))
				list_at = i;
		}
		// 30 streams of about 100 bytes cannot share a 1024-byte record.
		EXPECT_GE(list_at, 0);
		EXPECT_GT(f.ni->nr_extents, 0);
		// Deleting every other stream frees the extent records they had alone.
		for (int i = 0; i < kStreams; i += 2)
			ASSERT_EQ(0, delete_stream(f.ni, stream_name(i))) << i;
		EXPECT_TRUE(NInoAttrList(f.ni));
		const std::vector<std::string> errors = f.finish();
		EXPECT_TRUE(errors.empty()) << errors[0];
	}
	std::string report;
	EXPECT_EQ(0, fsck(image, &report)) << report;
	EXPECT_EQ(failing_before, check_failures(image));
	EXPECT_TRUE(has_attr(image, n, AT_ATTRIBUTE_LIST));
	const size_t extents = extent_records(image, n).size();
	EXPECT_GT(extents, 0u);
	EXPECT_LE(extents, (size_t)kStreams / 2);
	for (int i = 0; i < kStreams; i++) {
		int rc = 0;
		const Bytes got = ntfscat(image, n, stream_name(i), &rc);
		if (i % 2) {
			EXPECT_EQ(pattern(60 + i, (uint8_t)i), got) << stream_name(i);
		} else {
			EXPECT_NE(0, rc) << stream_name(i) << " is still there";
		}
	}
	EXPECT_EQ(Bytes({'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'}),
			ntfscat(image, n, ""));

	// The rest go too, and with them the extent records they had alone.
	{
		kt::KelvraModule mod;
		ASSERT_TRUE(mod.ok());
		MountedFile f(image);
		ASSERT_TRUE(f.ni);
		for (int i = 1; i < kStreams; i += 2)
			ASSERT_EQ(0, delete_stream(f.ni, stream_name(i))) << i;
		const std::vector<std::string> errors = f.finish();
		EXPECT_TRUE(errors.empty()) << errors[0];
	}
	EXPECT_EQ(0, fsck(image, &report)) << report;
	EXPECT_EQ(failing_before, check_failures(image));
	// What the list's creation moved out of the base record (its $FILE_NAME first) stays in
	// extent records, so the list stays; every record a stream had is gone.
	EXPECT_TRUE(has_attr(image, n, AT_ATTRIBUTE_LIST));
	{
		kt::RawVolume rv(image);
		for (uint64_t e : extent_records(image, n)) {
			const std::vector<kt::RawAttr> attrs = kt::RawVolume::attributes(rv.mft_record(e));
			EXPECT_FALSE(attrs.empty()) << "extent record " << e << " left empty";
			for (const kt::RawAttr &a : attrs)
				EXPECT_FALSE(a.type == AT_DATA && !a.name.empty())
						<< "a stream left in extent record " << e;
		}
	}
	for (int i = 0; i < kStreams; i++) {
		int rc = 0;
		ntfscat(image, n, stream_name(i), &rc);
		EXPECT_NE(0, rc) << stream_name(i) << " is still there";
	}
	EXPECT_EQ(Bytes({'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'}),
			ntfscat(image, n, ""));
}

TEST(AttrEditLists, TheListGoesWithTheLastAttributeOutsideTheBaseRecord)
{
	const std::string image = kt::make_volume("16M", {});
	ASSERT_FALSE(image.empty());
	kt::with_ntfs3g(image, "printf 'hello, world' > \"$mnt/f\"");
	const std::set<std::string> failing_before = check_failures(image);
	Bytes big;
	uint64_t n = 0;
	{
		kt::KelvraModule mod;
		ASSERT_TRUE(mod.ok());
		MountedFile f(image);
		ASSERT_TRUE(f.ni);
		n = f.ni->mft_no;
		// A stream one record larger than the free space: the list fits beside the record's
		// attributes without moving any, and the stream gets an extent record of its own.
		MFT_RECORD *m = nullptr;
		ASSERT_EQ(0, ntfs_mft_record_map(f.ni, &m));
		const u32 free = le32_to_cpu(m->bytes_allocated) - le32_to_cpu(m->bytes_in_use);
		ntfs_mft_record_unmap(f.ni);
		ASSERT_GE(free, 256u);
		big = pattern(free, 11);
		ASSERT_EQ(0, insert_stream(f.ni, "big", big));
		EXPECT_TRUE(NInoAttrList(f.ni));
		EXPECT_EQ(1, f.ni->nr_extents);
		const std::vector<std::string> errors = f.finish();
		EXPECT_TRUE(errors.empty()) << errors[0];
	}
	std::string report;
	EXPECT_EQ(0, fsck(image, &report)) << report;
	EXPECT_EQ(failing_before, check_failures(image));
	EXPECT_TRUE(has_attr(image, n, AT_ATTRIBUTE_LIST));
	EXPECT_EQ(1u, extent_records(image, n).size());
	EXPECT_EQ(big, ntfscat(image, n, "big"));
	{
		kt::KelvraModule mod;
		ASSERT_TRUE(mod.ok());
		MountedFile f(image);
		ASSERT_TRUE(f.ni);
		ASSERT_EQ(0, delete_stream(f.ni, "big"));
		EXPECT_FALSE(NInoAttrList(f.ni));
		const std::vector<std::string> errors = f.finish();
		EXPECT_TRUE(errors.empty()) << errors[0];
	}
	EXPECT_EQ(0, fsck(image, &report)) << report;
	EXPECT_EQ(failing_before, check_failures(image));
	EXPECT_FALSE(has_attr(image, n, AT_ATTRIBUTE_LIST));
	EXPECT_EQ(std::vector<uint64_t>{}, extent_records(image, n));
	int rc = 0;
	ntfscat(image, n, "big", &rc);
	EXPECT_NE(0, rc);
	EXPECT_EQ(Bytes({'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'}),
			ntfscat(image, n, ""));
}

TEST(AttrEditLists, UnnamedDataOfAFullRecordBecomesNonResidentThroughAList)
{
	const std::string image = kt::make_volume("16M", {});
	ASSERT_FALSE(image.empty());
	kt::with_ntfs3g(image, "printf 'abcde' > \"$mnt/f\"");
	const std::set<std::string> failing_before = check_failures(image);
	const Bytes written = pattern(3000, 9);
	Bytes fill;
	uint64_t n = 0;
	{
		kt::KelvraModule mod;
		ASSERT_TRUE(mod.ok());
		MountedFile f(image);
		ASSERT_TRUE(f.ni);
		n = f.ni->mft_no;
		// One stream takes all but 16 bytes of the record: the 40 bytes the non-resident
		// header needs beyond the resident one are not there.
		MFT_RECORD *m = nullptr;
		ASSERT_EQ(0, ntfs_mft_record_map(f.ni, &m));
		const u32 free = le32_to_cpu(m->bytes_allocated) - le32_to_cpu(m->bytes_in_use);
		ntfs_mft_record_unmap(f.ni);
		ASSERT_GE(free, 64u);
		fill = pattern(free - 48, 7);
		ASSERT_EQ(0, insert_stream(f.ni, "fill", fill));
		ASSERT_EQ(0, ntfs_mft_record_map(f.ni, &m));
		EXPECT_EQ(16u, le32_to_cpu(m->bytes_allocated) - le32_to_cpu(m->bytes_in_use));
		ntfs_mft_record_unmap(f.ni);
		ASSERT_FALSE(NInoAttrList(f.ni));

		ASSERT_EQ(0, ntfs_attr_make_non_resident(f.ni));
		EXPECT_TRUE(NInoNonResident(f.ni));
		EXPECT_TRUE(NInoAttrList(f.ni));
		upl_t upl = nullptr;
		upl_page_info_t *pl = nullptr;
		u8 *kaddr = nullptr;
		ASSERT_EQ(0, ntfs_page_map(f.ni, 0, &upl, &pl, &kaddr, true));
		EXPECT_EQ(0, memcmp(kaddr, "abcde", 5));
		ntfs_page_unmap(f.ni, upl, pl, false);
		// Grow it to 3000 bytes within its cluster and write them through the page cache.
		lck_spin_lock(&f.ni->size_lock);
		const s64 alloc = f.ni->allocated_size;
		lck_spin_unlock(&f.ni->size_lock);
		ASSERT_GE(alloc, 4096);
		ASSERT_EQ(0, ntfs_attr_set_initialized_size(f.ni, 3000));
		ASSERT_EQ(0, ntfs_page_map(f.ni, 0, &upl, &pl, &kaddr, true));
		memcpy(kaddr, written.data(), written.size());
		ntfs_page_unmap(f.ni, upl, pl, true);
		const std::vector<std::string> errors = f.finish();
		EXPECT_TRUE(errors.empty()) << errors[0];
	}
	std::string report;
	EXPECT_EQ(0, fsck(image, &report)) << report;
	EXPECT_EQ(failing_before, check_failures(image));
	EXPECT_TRUE(has_attr(image, n, AT_ATTRIBUTE_LIST));
	EXPECT_EQ(written, ntfscat(image, n, ""));
	EXPECT_EQ(fill, ntfscat(image, n, "fill"));
}

} // namespace

// Attribute data on mounted real volumes (a private copy of populated.img, mounted read-write
// through the stand-in): a resident write into a file's MFT record, and a byte-range fill of a
// non-resident file through its page cache, both seen on disk by The Sleuth Kit's icat after the
// unmount, with the volume passing the structural checker.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "support/rawvol.h"

#include "ntfs_attr.h"
#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_volume.h"

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The first in-use file record (16 or above) whose unnamed $DATA is resident (or not) with at
// least min_len bytes; 0 when none.
uint64_t find_file(const kt::RawVolume &rv, bool resident, uint64_t min_len, uint64_t *len)
{
	for (uint64_t n = 16; n < rv.mft_record_count(); n++) {
		std::vector<uint8_t> rec;
		try {
			rec = rv.mft_record(n);
		} catch (const std::exception &) {
			continue;
		}
		if (kt::get_le32(rec, 0) != MAGIC_FILE || kt::get_le16(rec, 22) != MFT_RECORD_IN_USE ||
				kt::get_le64(rec, 32))
			continue;
		for (const kt::RawAttr &a : kt::RawVolume::attributes(rec)) {
			if (a.type == AT_ATTRIBUTE_LIST)
				break;
			if (a.type != AT_DATA || !a.name.empty() || a.non_resident == resident)
				continue;
			const uint64_t l = resident ? a.value_length : (uint64_t)a.data_size;
			if (l >= min_len && (resident || (a.flags == 0 && a.initialized_size == a.data_size))) {
				*len = l;
				return n;
			}
		}
	}
	return 0;
}

Bytes icat(const std::string &image, uint64_t n)
{
	std::string out;
	EXPECT_EQ(0, kt::run("icat " + kt::shq(image) + " " + std::to_string(n), &out));
	return Bytes(out.begin(), out.end());
}

void expect_checker_clean(const std::string &image)
{
	std::string out;
	EXPECT_EQ(0, kt::run("python3 " + kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/ntfs_fsck.py") +
			" " + kt::shq(image), &out)) << out;
}

TEST(AttrDataMount, AResidentWriteReachesTheDisk)
{
	const std::string image = kt::fixture_copy("populated.img");
	uint64_t len = 0, n = 0;
	{
		kt::RawVolume rv(image);
		n = find_file(rv, true, 16, &len);
	}
	ASSERT_NE(0u, n);
	const Bytes before = icat(image, n);
	ASSERT_EQ(len, before.size());
	Bytes patch(len);
	for (size_t i = 0; i < len; i++)
		patch[i] = (uint8_t)(0xA0 + i % 17);
	{
		kt::KelvraModule mod;
		ASSERT_TRUE(mod.ok());
		kt::VolumeMount vm(image, kt::MountSpec::rw());
		ASSERT_EQ(0, vm.err);
		ntfs_inode *ni = nullptr;
		ASSERT_EQ(0, ntfs_inode_get(vm.vol, n, false, LCK_RW_TYPE_EXCLUSIVE, &ni, nullptr,
				nullptr));
		Bytes read(len + 8, 0xEE);
		EXPECT_EQ(0, ntfs_resident_attr_read(ni, 0, (u32)len + 8, read.data()));
		EXPECT_EQ(before, Bytes(read.begin(), read.begin() + (std::ptrdiff_t)len));
		EXPECT_EQ(Bytes(8, 0), Bytes(read.end() - 8, read.end()));
		EXPECT_EQ(0, ntfs_resident_attr_write(ni, patch.data(), (u32)len, 0));
		lck_rw_unlock_exclusive(&ni->lock);
		vnode_put(ni->vn);
		EXPECT_EQ(0, vm.unmount());
		EXPECT_FALSE(vm.logged("NTFS-fs error")) << vm.log.back();
	}
	EXPECT_EQ(patch, icat(image, n));
	expect_checker_clean(image);
}

TEST(AttrDataMount, AByteRangeFillReachesTheDisk)
{
	const std::string image = kt::fixture_copy("populated.img");
	uint64_t len = 0, n = 0;
	{
		kt::RawVolume rv(image);
		n = find_file(rv, false, 3 * 4096 + 100, &len);
	}
	ASSERT_NE(0u, n);
	Bytes want = icat(image, n);
	ASSERT_EQ(len, want.size());
	// From inside the first page to inside the fourth: a partial, two whole and a partial page.
	const s64 ofs = 4000, cnt = 3 * 4096 + 50;
	std::fill(want.begin() + ofs, want.begin() + ofs + cnt, 0x5A);
	{
		kt::KelvraModule mod;
		ASSERT_TRUE(mod.ok());
		kt::VolumeMount vm(image, kt::MountSpec::rw());
		ASSERT_EQ(0, vm.err);
		ntfs_inode *ni = nullptr;
		ASSERT_EQ(0, ntfs_inode_get(vm.vol, n, false, LCK_RW_TYPE_EXCLUSIVE, &ni, nullptr,
				nullptr));
		EXPECT_EQ(0, ntfs_attr_set(ni, ofs, cnt, 0x5A));
		EXPECT_EQ(ESPIPE, ntfs_attr_set(ni, (s64)len - 10, 11, 0x11));
		lck_rw_unlock_exclusive(&ni->lock);
		vnode_put(ni->vn);
		EXPECT_EQ(0, vm.unmount());
	}
	EXPECT_EQ(want, icat(image, n));
	expect_checker_clean(image);
}

} // namespace

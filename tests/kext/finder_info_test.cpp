// Finder information and backup times of an inode on crafted AFP_AfpInfo values: the conversions
// between the stored seconds since 2000 and the kernel's time (clamped at both ends), the forms
// of the record that are read (64 bytes, the 60 bytes other systems write, longer) and those that
// fall back to the defaults, the mirroring of the hidden attribute and the invisible flag, the
// copy of dirty values into a record, and the emptiness test.
#include <gtest/gtest.h>

#include "support/kext_globals.h"
#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// 2000-01-01 00:00:00 UTC in seconds since 1970.
constexpr s64 kEpoch2000 = 946684800;

// The stored value is a signed count, so negative values are times before 2000. The "never" value
// is the smallest one: 946684800 - 2147483648 = -1200798848.
TEST(BackupTime, StoredSecondsConvertFrom2000)
{
	struct Case {
		s32 stored;
		s64 unix_seconds;
	} cases[] = {
		{0, kEpoch2000},
		{-1, kEpoch2000 - 1},
		{1, kEpoch2000 + 1},
		{INT32_MAX, kEpoch2000 + INT32_MAX},         // 2068-01-19 03:14:07
		{AFPINFO_BACKUP_TIME_NEVER, -1200798848},    // 1931-12-13 20:45:52, never
	};
	for (const Case &c : cases) {
		const struct timespec ts = ntfs_ad2utc(c.stored);
		EXPECT_EQ(c.unix_seconds, (s64)ts.tv_sec) << c.stored;
		EXPECT_EQ(0, ts.tv_nsec) << c.stored;
	}
}

// The difference from 2000 must be clamped in 64 bits before it is narrowed. One second past the
// upper limit is 2147483648, which cut to 32 bits would become -2147483648, the value for "never".
TEST(BackupTime, KernelTimesClampToWhatThirtyTwoBitsHold)
{
	struct Case {
		s64 unix_seconds;
		long nsec;
		s32 stored;
	} cases[] = {
		{kEpoch2000, 0, 0},
		{kEpoch2000 - 1, 0, -1},                      // 1999-12-31 23:59:59
		{kEpoch2000, 999999999, 0},                   // nanoseconds dropped
		{-1200798848, 0, AFPINFO_BACKUP_TIME_NEVER},  // the earliest second: never
		{-1200798849, 0, AFPINFO_BACKUP_TIME_NEVER},  // before it: never
		{-(s64)1 << 40, 0, AFPINFO_BACKUP_TIME_NEVER},
		{kEpoch2000 + INT32_MAX, 0, INT32_MAX},       // 2068-01-19 03:14:07
		{kEpoch2000 + INT32_MAX + 1, 0, INT32_MAX},   // a second later does not wrap to 1931
		{kEpoch2000 + ((s64)1 << 33), 0, INT32_MAX},
		{(s64)1 << 40, 0, INT32_MAX},
	};
	for (const Case &c : cases) {
		// Zeroed first, so that no member is left indeterminate.
		struct timespec ts{};
		ts.tv_sec = (time_t)c.unix_seconds;
		ts.tv_nsec = c.nsec;
		EXPECT_EQ(c.stored, ntfs_utc2ad(ts)) << c.unix_seconds;
	}
}

// An AFP_AfpInfo value of size bytes (at least 64 allocated) with the given Finder information
// and backup time.
std::vector<u8> afpinfo(u32 size, s32 backup, const char *type_creator, u8 flags_byte8 = 0,
			u32 signature = AFPINFO_SIGNATURE, u32 version = AFPINFO_VERSION)
{
	// Even for a size of 0 the buffer holds a whole AFPINFO, because the fields below are written
	// regardless. The size under test is what the caller passes on along with the buffer, not the
	// buffer's length.
	std::vector<u8> v(size < sizeof(AFPINFO) ? sizeof(AFPINFO) : size, 0);
	AFPINFO *afp = (AFPINFO *)v.data();
	afp->signature = cpu_to_le32(signature);
	afp->version = cpu_to_le32(version);
	afp->backup_time = cpu_to_sle32(backup);
	// The string must have at least 8 bytes, four for the type and four for the creator; with
	// nullptr both stay zero.
	if (type_creator)
		memcpy(afp->finder_info, type_creator, 8);
	afp->finder_info[FINDER_INFO_FLAGS_OFFSET] = flags_byte8;
	return v;
}

// The inode starts zeroed, with neither value valid nor dirty, and each test fills it through
// ntfs_inode_afpinfo_cache().
class FinderInfo : public ::testing::Test {
protected:
	void SetUp() override
	{
		vol_ = std::make_unique<ntfs_volume>();
		ni_ = std::make_unique<ntfs_inode>();
		ni_->vol = vol_.get();
		// warned_invalid() looks for this number in the log line.
		ni_->mft_no = 0x40;
		kt::take_ntfs_log();
	}

	// The explicit length keeps zero bytes, so an unset type and creator compare equal to a string
	// of eight zeros.
	static std::string finder_type(const ntfs_inode *ni)
	{
		return std::string((const char *)ni->finder_info, 8);
	}
	static bool invisible(const u8 *fi)
	{
		return fi[FINDER_INFO_FLAGS_OFFSET] & FINDER_FLAG_INVISIBLE_BYTE8;
	}
	// Takes the log as it searches, so call it once after each step that may warn. Both the text
	// and the inode's number must be in the same line.
	bool warned_invalid()
	{
		for (const std::string &l : kt::take_ntfs_log())
			if (l.find("contains invalid data (wrong signature, wrong version, or wrong "
				   "size), ignoring and using defaults.") != std::string::npos &&
			    l.find("mft_no 0x40") != std::string::npos)
				return true;
		return false;
	}

	kt::KextGlobals globals_{"com.tevrin.filesystems.ntfs.finder"};
	std::unique_ptr<ntfs_volume> vol_;
	std::unique_ptr<ntfs_inode> ni_;
};

// 60 bytes is the smallest size read and 59 the largest refused for its size. A bad signature or
// version is refused even at the full 64 bytes.
TEST_F(FinderInfo, RecordFormsThatAreReadAndThoseThatFallBackToDefaults)
{
	struct Case {
		const char *what;
		u32 size;
		u32 signature, version;
		bool valid;
	} cases[] = {
		{"the 64-byte record", 64, AFPINFO_SIGNATURE, AFPINFO_VERSION, true},
		{"the 60-byte record of other systems", 60, AFPINFO_SIGNATURE, AFPINFO_VERSION, true},
		{"a longer stream", 100, AFPINFO_SIGNATURE, AFPINFO_VERSION, true},
		{"a page of stream", 4096, AFPINFO_SIGNATURE, AFPINFO_VERSION, true},
		{"59 bytes", 59, AFPINFO_SIGNATURE, AFPINFO_VERSION, false},
		{"48 bytes", 48, AFPINFO_SIGNATURE, AFPINFO_VERSION, false},
		{"0 bytes", 0, AFPINFO_SIGNATURE, AFPINFO_VERSION, false},
		{"a wrong signature", 64, 0x00504642, AFPINFO_VERSION, false},
		{"a wrong version", 64, AFPINFO_SIGNATURE, 0x00020000, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		*ni_ = ntfs_inode{};
		// The inode was reset because valid cached values are kept: without that, the first case's
		// values would answer for all later ones. The reset also cleared the volume and the
		// number, so both are set again.
		ni_->vol = vol_.get();
		ni_->mft_no = 0x40;
		std::vector<u8> v = afpinfo(c.size, 3600, "TEXTttxt", 0, c.signature, c.version);
		ntfs_inode_afpinfo_cache(ni_.get(), (const AFPINFO *)v.data(), c.size);
		// Both values become valid even when the record is refused, since the defaults count as
		// cached values too.
		EXPECT_TRUE(NInoValidBackupTime(ni_.get()));
		EXPECT_TRUE(NInoValidFinderInfo(ni_.get()));
		// A good record gives 946684800 + 3600; a refused one gives the time for "never", not
		// zero.
		EXPECT_EQ(c.valid ? kEpoch2000 + 3600 : -1200798848, (s64)ni_->backup_time.tv_sec);
		EXPECT_EQ(c.valid ? std::string("TEXTttxt") : std::string(8, '\0'),
			  finder_type(ni_.get()));
		EXPECT_EQ(!c.valid, warned_invalid());
	}
}

// A null record means that there is none, which is normal and logs nothing. The 0-byte case above
// passes a pointer and does warn.
TEST_F(FinderInfo, NoRecordGivesTheDefaultsSilently)
{
	ntfs_inode_afpinfo_cache(ni_.get(), nullptr, 0);
	EXPECT_TRUE(NInoValidBackupTime(ni_.get()));
	EXPECT_TRUE(NInoValidFinderInfo(ni_.get()));
	EXPECT_EQ(AFPINFO_BACKUP_TIME_NEVER, ntfs_utc2ad(ni_->backup_time));
	EXPECT_EQ(0, memcmp(ni_->finder_info, ntfs_empty_finder_info, 32));
	EXPECT_TRUE(ntfs_finder_info_is_unused(ni_.get()));
	EXPECT_TRUE(kt::take_ntfs_log().empty());
}

// The second record differs in both values, so taking over either one would show. Loading a record
// again must not overwrite what the inode already holds.
TEST_F(FinderInfo, ValidCachedValuesAreKept)
{
	std::vector<u8> first = afpinfo(64, 100, "slnkrhap");
	ntfs_inode_afpinfo_cache(ni_.get(), (const AFPINFO *)first.data(), 64);
	std::vector<u8> second = afpinfo(64, 200, "TEXTttxt");
	ntfs_inode_afpinfo_cache(ni_.get(), (const AFPINFO *)second.data(), 64);
	EXPECT_EQ(kEpoch2000 + 100, (s64)ni_->backup_time.tv_sec);
	EXPECT_EQ("slnkrhap", finder_type(ni_.get()));
}

TEST_F(FinderInfo, HiddenAttributeAndInvisibleFlagMirrorEachOther)
{
	// A hidden file shows the invisible flag, though the stored copy lacks it.
	ni_->file_attributes = FILE_ATTR_HIDDEN;
	std::vector<u8> v = afpinfo(64, 0, "TEXTttxt");
	ntfs_inode_afpinfo_cache(ni_.get(), (const AFPINFO *)v.data(), 64);
	EXPECT_TRUE(invisible(ni_->finder_info));
	// Only the cached copy gained the flag, so there is nothing to write back.
	EXPECT_FALSE(NInoDirty(ni_.get()));

	// A stored invisible flag makes the file hidden, to be written back.
	*ni_ = ntfs_inode{};
	// The reset cleared the valid marks, without which the next record would be ignored, and the
	// hidden attribute, which must now come from the record alone.
	ni_->vol = vol_.get();
	v = afpinfo(64, 0, "TEXTttxt", FINDER_FLAG_INVISIBLE_BYTE8);
	ntfs_inode_afpinfo_cache(ni_.get(), (const AFPINFO *)v.data(), 64);
	EXPECT_TRUE(ni_->file_attributes & FILE_ATTR_HIDDEN);
	EXPECT_TRUE(ntfs_state_test(&ni_->state, 1u << NI_DirtyFileAttributes));
}

// The two values have separate dirty marks. Each sync here has at most one of them set, to show
// that it writes that value, leaves the other alone and clears the mark.
TEST_F(FinderInfo, SyncCopiesOnlyDirtyValuesAndNeverStoresTheInvisibleFlag)
{
	// Makes both values valid with defaults; the lines below then change them directly, without a
	// dirty mark.
	ntfs_inode_afpinfo_cache(ni_.get(), nullptr, 0);
	memcpy(ni_->finder_info, "TEXTttxt", 8);
	// The extra bit 0x01 shows that only the invisible flag is masked out of the stored byte, not
	// the whole byte.
	ni_->finder_info[FINDER_INFO_FLAGS_OFFSET] = FINDER_FLAG_INVISIBLE_BYTE8 | 0x01;
	ni_->backup_time.tv_sec = kEpoch2000 + 7;

	// Nothing dirty: the record is left as it is.
	std::vector<u8> v = afpinfo(64, 55, "abcdefgh");
	ntfs_inode_afpinfo_sync((AFPINFO *)v.data(), 64, ni_.get());
	// Compares the whole buffer, so a write to any field of the record would show.
	EXPECT_EQ(afpinfo(64, 55, "abcdefgh"), v);

	NInoSetDirtyFinderInfo(ni_.get());
	ntfs_inode_afpinfo_sync((AFPINFO *)v.data(), 64, ni_.get());
	// Points into the vector, which must not be resized while this is in use.
	const AFPINFO *afp = (const AFPINFO *)v.data();
	EXPECT_EQ(0, memcmp(afp->finder_info, "TEXTttxt", 8));
	EXPECT_EQ(0x01, afp->finder_info[FINDER_INFO_FLAGS_OFFSET]);
	// The cached time is already 7 seconds past 2000, but it is not marked dirty, so the record
	// keeps its 55.
	EXPECT_EQ(55, sle32_to_cpu(afp->backup_time));
	// The flag left out of the record lives on as the hidden attribute.
	EXPECT_TRUE(ni_->file_attributes & FILE_ATTR_HIDDEN);
	EXPECT_TRUE(invisible(ni_->finder_info)); // the cached copy keeps it
	EXPECT_FALSE(ntfs_state_test(&ni_->state, 1u << NI_DirtyFinderInfo));

	NInoSetDirtyBackupTime(ni_.get());
	ntfs_inode_afpinfo_sync((AFPINFO *)v.data(), 64, ni_.get());
	EXPECT_EQ(7, sle32_to_cpu(afp->backup_time));
	EXPECT_FALSE(ntfs_state_test(&ni_->state, 1u << NI_DirtyBackupTime));
}

// The clamping must also hold on the way into a record. 2100 lies 3155760000 seconds after 2000,
// more than INT32_MAX, and 1900 lies 3155673600 before it, below INT32_MIN.
TEST_F(FinderInfo, SyncClampsBackupTimesPast2068)
{
	ntfs_inode_afpinfo_cache(ni_.get(), nullptr, 0);
	std::vector<u8> v = afpinfo(64, 0, nullptr);
	const AFPINFO *afp = (const AFPINFO *)v.data();
	struct Case {
		s64 unix_seconds;
		s32 stored;
	} cases[] = {
		{kEpoch2000 + INT32_MAX + 1, INT32_MAX},
		{4102444800, INT32_MAX}, // 2100-01-01
		{-2208988800, AFPINFO_BACKUP_TIME_NEVER}, // 1900-01-01
	};
	for (const Case &c : cases) {
		ni_->backup_time.tv_sec = (time_t)c.unix_seconds;
		// Needed on every pass, because the sync before it cleared the mark.
		NInoSetDirtyBackupTime(ni_.get());
		ntfs_inode_afpinfo_sync((AFPINFO *)v.data(), 64, ni_.get());
		EXPECT_EQ(c.stored, sle32_to_cpu(afp->backup_time)) << c.unix_seconds;
	}
}

// The invisible flag only mirrors the hidden attribute, so on its own it gives no reason to keep a
// record.
TEST_F(FinderInfo, UnusedIgnoresOnlyTheInvisibleFlag)
{
	ntfs_inode_afpinfo_cache(ni_.get(), nullptr, 0);
	ni_->finder_info[FINDER_INFO_FLAGS_OFFSET] = FINDER_FLAG_INVISIBLE_BYTE8;
	EXPECT_TRUE(ntfs_finder_info_is_unused(ni_.get()));
	ni_->finder_info[FINDER_INFO_FLAGS_OFFSET] |= 0x01;
	EXPECT_FALSE(ntfs_finder_info_is_unused(ni_.get()));
	ni_->finder_info[FINDER_INFO_FLAGS_OFFSET] = 0;
	// With the flags byte cleared, the last of the 32 bytes is the only one set, which shows that
	// the test reaches the end of the array.
	ni_->finder_info[31] = 1;
	EXPECT_FALSE(ntfs_finder_info_is_unused(ni_.get()));
}

} // namespace

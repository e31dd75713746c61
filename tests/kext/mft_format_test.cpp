// Laying out and formatting new MFT records on crafted volumes: the header of a fresh record for
// each record size and volume version, formatting a record in $MFT's buffer cache (its
// neighbours in a shared sector left alone, the initialized size raised), and the refusals.
#include "mft_test_support.h"

#include <string>
#include <vector>

using namespace mftt;

namespace {

// Builds the value from single bytes, low byte first, so the check does not depend on host byte
// order or alignment: bytes 0x34 0x12 read as 0x1234.
u16 get16(const Bytes &b, size_t o) { return (u16)(b[o] | b[o + 1] << 8); }
u32 get32(const Bytes &b, size_t o) { return get16(b, o) | (u32)get16(b, o + 2) << 16; }

struct LayOutCase {
	const char *what;
	u32 record_size;
	u8 major, minor;
	s64 mft_no;
	// Both follow from the record size. The array at offset 48 has one u16 per 512 bytes plus one,
	// and attributes start at the next multiple of 8 after it: 1024 bytes give 3 entries, 48 + 6 =
	// 54, rounded up to 56; 4096 give 9, 48 + 18 = 66, rounded up to 72.
	u16 usa_count, attrs_offset;
	u32 stored_number; // mft_record_number as written
};

void PrintTo(const LayOutCase &c, std::ostream *os) { *os << c.what; }

class MftLayOut : public ::testing::TestWithParam<LayOutCase> {};

TEST_P(MftLayOut, AFreshRecordHasExactlyItsHeaderAndAnEndMarker)
{
	const LayOutCase &c = GetParam();
	MftVolume v(512, c.record_size, 4);
	v.vol.major_ver = c.major;
	v.vol.minor_ver = c.minor;
	// The nonzero fill makes stale bytes visible: the zero check at the end passes only if the
	// layout clears the whole record itself.
	Bytes r(c.record_size, 0xA5);
	ASSERT_EQ(0, ntfs_mft_record_lay_out(&v.vol, c.mft_no, (MFT_RECORD *)r.data()));
	EXPECT_EQ(MAGIC_FILE, get32(r, 0));
	EXPECT_EQ(48, get16(r, 4));
	EXPECT_EQ(c.usa_count, get16(r, 6));
	EXPECT_EQ(1, get16(r, 48)) << "update sequence number";
	EXPECT_EQ(1, get16(r, 16)) << "sequence number";
	EXPECT_EQ(0, get16(r, 18)) << "link count";
	EXPECT_EQ(c.attrs_offset, get16(r, 20));
	EXPECT_EQ(0, get16(r, 22)) << "flags";
	// The bytes in use cover the 4-byte end marker and 4 bytes of padding, which keeps the total a
	// multiple of 8: 56 + 8 = 64.
	EXPECT_EQ(c.attrs_offset + 8u, get32(r, 24));
	EXPECT_EQ(c.record_size, get32(r, 28));
	EXPECT_EQ(c.stored_number, get32(r, 44));
	EXPECT_EQ(AT_END, get32(r, c.attrs_offset));
	EXPECT_TRUE(ntfs_mft_record_is_sane((MFT_RECORD *)r.data(), c.record_size));
	// Everything else is zero.
	for (u32 i = 0; i < c.record_size; i++) {
		// Skips just the fields checked above. Bytes 8 to 15, 32 to 43 and the update sequence
		// array after its first entry stay in the zero check, as does everything behind the end
		// marker.
		if (i < 8 || (i >= 16 && i < 32) || (i >= 44 && i < 50) ||
				(i >= c.attrs_offset && i < c.attrs_offset + 4u))
			continue;
		ASSERT_EQ(0, r[i]) << "byte " << i;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, MftLayOut, ::testing::Values(
	LayOutCase{"1024-byte record of a 3.1 volume", 1024, 3, 1, 0x1234, 3, 56, 0x1234},
	LayOutCase{"4096-byte record of a 3.1 volume", 4096, 3, 1, 77, 9, 72, 77},
	LayOutCase{"3.0 volumes store no record number", 1024, 3, 0, 0x1234, 3, 56, 0},
	LayOutCase{"1.2 volumes store no record number", 1024, 1, 2, 0x1234, 3, 56, 0},
	LayOutCase{"later major versions store it", 1024, 4, 0, 99, 3, 56, 99},
	LayOutCase{"the last record number there is", 1024, 3, 1, 0xffffffffll, 3, 56,
		0xffffffffu}));

TEST(MftLayOutRefusal, RecordNumbersOfTwoToTheThirtySecondAreRefused)
{
	MftVolume v(512, 1024, 4);
	Bytes r(1024, 0xA5);
	// One more than the largest number accepted in the cases above; the header field has 32 bits,
	// so this one would be stored as 0.
	EXPECT_EQ(ERANGE, ntfs_mft_record_lay_out(&v.vol, 1ll << 32, (MFT_RECORD *)r.data()));
	EXPECT_EQ(Bytes(1024, 0xA5), r) << "a refused record is left alone";
}

struct FormatCase {
	const char *what;
	u32 sector_size, record_size;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.what; }

class MftFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(MftFormat, FormatsOneRecordAndRaisesTheInitializedSize)
{
	const FormatCase &c = GetParam();
	const u32 rs = c.record_size;
	MftVolume v(c.sector_size, rs, 32);
	v.vol.major_ver = 3;
	v.vol.minor_ver = 1;
	// Records 16 on hold old bytes; $MFT is initialized up to record 16.
	for (u64 n = 16; n < 32; n++)
		std::memset(v.disk(n), (int)(0x40 + n), rs);
	// Record 16 is thus the first one past the initialized size, and each call below extends that
	// size by exactly one record.
	v.mft_ni->initialized_size = 16 * (s64)rs;
	// The lock is taken here, by the caller, and stays held over both calls and the reads of the
	// size between them.
	lck_rw_lock_exclusive(&v.mft_ni->lock);
	ASSERT_EQ(0, ntfs_mft_record_format(&v.vol, 16, 17 * (s64)rs));
	EXPECT_EQ(17 * (s64)rs, v.mft_ni->initialized_size);
	ASSERT_EQ(0, ntfs_mft_record_format(&v.vol, 17, 18 * (s64)rs));
	EXPECT_EQ(18 * (s64)rs, v.mft_ni->initialized_size);
	lck_rw_unlock_exclusive(&v.mft_ni->lock);
	// Formatting changes cached buffers, so they are written out before the disk contents are
	// compared.
	v.flush();
	Bytes want(rs);
	for (u64 n : {16, 17}) {
		// The layout overwrites the whole buffer, so it can be reused for each record.
		ASSERT_EQ(0, ntfs_mft_record_lay_out(&v.vol, (s64)n, (MFT_RECORD *)want.data()));
		EXPECT_EQ(want, v.get(n)) << "record " << n;
	}
	// With 4096-byte sectors and 1024-byte records, 16 to 19 share one sector, so 18 and 19 are
	// neighbours in the buffer that was written, while 20 begins the next sector.
	for (u64 n : {18, 19, 20})
		EXPECT_EQ(Bytes(rs, (u8)(0x40 + n)), v.get(n)) << "record " << n << " untouched";
	EXPECT_TRUE(kt::take_ntfs_log().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MftFormat, ::testing::Values(
	FormatCase{"records of a sector each", 512, 1024},
	FormatCase{"4096-byte records", 512, 4096},
	FormatCase{"four records share a sector", 4096, 1024}));

TEST(MftFormatRefusal, ARecordPastTheEndOfTheMftIsRefused)
{
	MftVolume v(512, 1024, 32);
	v.mft_ni->initialized_size = 16 * 1024;
	std::memset(v.disk(31), 0x77, 1024);
	lck_rw_lock_exclusive(&v.mft_ni->lock);
	// The 32 records are numbered 0 to 31, so 32 is the first that does not exist. The larger size
	// passed along must not be applied on failure.
	EXPECT_EQ(ENOENT, ntfs_mft_record_format(&v.vol, 32, 33 * 1024));
	lck_rw_unlock_exclusive(&v.mft_ni->lock);
	EXPECT_EQ(16 * 1024, v.mft_ni->initialized_size);
	auto log = kt::take_ntfs_log();
	ASSERT_EQ(1u, log.size());
	EXPECT_NE(std::string::npos,
			log[0].find("ntfs_mft_record_format(): Tried to format non-existing mft "
				    "record 0x20."));
}

TEST(MftFormatRefusal, ARecordThatCannotBeReadIsLeftAsItWas)
{
	MftVolume v(512, 1024, 32);
	v.mft_ni->initialized_size = 16 * 1024;
	std::memset(v.disk(16), 0x77, 1024);
	// Only reads fail. The buffer gets its error and is completed before the return, since whoever
	// waits for the transfer would otherwise not be woken.
	v.fs->hook(vnop_strategy_desc, [&](struct vnop_strategy_args *ap) {
		buf_t bp = ap->a_bp;
		if (buf_flags(bp) & B_READ) {
			buf_seterror(bp, EIO);
			buf_biodone(bp);
			return EIO;
		}
		// Writes still go through, so a buffer wrongly left dirty would reach the disk and show up
		// in the comparison below.
		return v.fs->dflt(ap);
	});
	lck_rw_lock_exclusive(&v.mft_ni->lock);
	EXPECT_EQ(EIO, ntfs_mft_record_format(&v.vol, 16, 17 * 1024));
	lck_rw_unlock_exclusive(&v.mft_ni->lock);
	v.fs->unhook(vnop_strategy_desc);
	EXPECT_EQ(16 * 1024, v.mft_ni->initialized_size);
	// Pushes out anything still dirty, so the comparison also covers changes that had got no
	// further than the cache.
	v.flush();
	EXPECT_EQ(Bytes(1024, 0x77), v.get(16));
	auto log = kt::take_ntfs_log();
	ASSERT_FALSE(log.empty());
	EXPECT_NE(std::string::npos, log[0].find("Failed to read buffer of mft record 0x10 (error "
						  "5)."));
}

} // namespace

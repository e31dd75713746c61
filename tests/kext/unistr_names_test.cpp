// NTFS name comparison, name collation and the upcase tables: the default table that the
// system generates, and the volume's own $UpCase as mkntfs wrote it (which differs from the
// default in more than a hundred entries, so neither may stand in for the other).
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/ntfs_names.h"

#include "ntfs_unistr.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using name_t = kt::name_units;
constexpr auto N = kt::le_units;

constexpr auto default_table = kt::default_upcase;

// The $UpCase of the populated volume, read by The Sleuth Kit.
std::vector<ntfschar> volume_table()
{
	const std::string img = kt::fixture("populated.img");
	const std::string out = kt::temp_dir() + "/upcase.bin";
	EXPECT_EQ(0, kt::run("icat " + kt::shq(img) + " 10 > " + kt::shq(out)));
	std::ifstream in(out, std::ios::binary);
	std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_EQ(NTFS_DEFAULT_UPCASE_LEN * sizeof(ntfschar), b.size());
	std::vector<ntfschar> t(b.size() / 2);
	for (size_t i = 0; i < t.size(); i++)
		t[i] = cpu_to_le16((u16)(b[2 * i] | (b[2 * i + 1] << 8)));
	return t;
}

u16 up(const std::vector<ntfschar> &t, u16 c) { return le16_to_cpu(t[c]); }

// ---------------------------------------------------------------------------------------------
// The default table

TEST(UpcaseTable, DefaultRows)
{
	const auto t = default_table();
	const struct {
		u16 c, upper;
	} cases[] = {
		{0x0061, 0x0041}, {0x007A, 0x005A}, {0x0041, 0x0041}, {0x007B, 0x007B}, // ASCII
		{0x00E0, 0x00C0}, {0x00F7, 0x00F7}, {0x00FE, 0x00DE}, {0x00FF, 0x0178}, // Latin-1
		{0x0101, 0x0100}, {0x0100, 0x0100}, {0x012F, 0x012E}, {0x0130, 0x0130}, // case pairs
		{0x0131, 0x0131}, {0x0180, 0x0243}, {0x01C6, 0x01C4}, {0x01DD, 0x018E},
		{0x023A, 0x2C65}, {0x023E, 0x2C66}, // set rows that map a capital to its small form
		{0x03C2, 0x03A3}, {0x03C3, 0x03A3}, {0x03AC, 0x0386}, {0x03CC, 0x038C}, // Greek
		{0x0430, 0x0410}, {0x0450, 0x0400}, {0x0461, 0x0460}, {0x0561, 0x0531}, // Cyrillic, Armenian
		{0x04D1, 0x04D0}, {0x04EB, 0x04EA}, {0x04ED, 0x04EC}, // the out-of-order skip rows
		{0x1E01, 0x1E00}, {0x1F00, 0x1F08}, {0x1F70, 0x1FBA}, {0x1FB3, 0x1FBC},
		{0x1FE5, 0x1FEC}, {0x1FFC, 0x1FF3}, {0x2170, 0x2160}, {0x24D0, 0x24B6},
		{0x2C30, 0x2C00}, {0x2D00, 0x10A0}, {0x2D25, 0x10C5}, {0x2D26, 0x2D26},
		{0xFF41, 0xFF21}, {0xFF5A, 0xFF3A}, {0xFF5B, 0xFF5B}, {0xFFFF, 0xFFFF},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.upper, up(t, c.c)) << std::hex << c.c;
}

// The mount generates the table once and compares it with each volume's $UpCase, so the
// generator must be the same every time and leave nothing of a previous content behind.
TEST(UpcaseTable, GeneratorOverwritesWholeTable)
{
	std::vector<ntfschar> t(NTFS_DEFAULT_UPCASE_LEN, cpu_to_le16(0xBEEF));
	ntfs_upcase_table_generate(t.data(), (int)(NTFS_DEFAULT_UPCASE_LEN * sizeof(ntfschar)));
	EXPECT_EQ(default_table(), t);
	size_t changed = 0;
	for (u32 c = 0; c < NTFS_DEFAULT_UPCASE_LEN; c++)
		changed += up(t, (u16)c) != c;
	// The lower-case letters of the scripts the rows cover.
	EXPECT_EQ(874u, changed);
}

// A table shorter than the default is filled as far as it goes, and nothing past its end is
// written.
TEST(UpcaseTable, ShortTableIsNeverOverrun)
{
	std::vector<ntfschar> buf(0x200, cpu_to_le16(0xBEEF));
	ntfs_upcase_table_generate(buf.data(), 0x100 * (int)sizeof(ntfschar));
	EXPECT_EQ(0x0041, up(buf, 0x61));
	EXPECT_EQ(0x00DE, up(buf, 0xFE));
	EXPECT_EQ(0x0178, up(buf, 0xFF));
	for (size_t i = 0x100; i < buf.size(); i++)
		ASSERT_EQ(0xBEEF, le16_to_cpu(buf[i])) << std::hex << i;
}

// mkntfs writes a newer table than the default: the two differ in more than a hundred
// entries, in both directions (letters that only one of them upcases).
TEST(UpcaseTable, VolumeTableDiffersFromDefault)
{
	const auto def = default_table();
	const auto vol = volume_table();
	ASSERT_EQ(def.size(), vol.size());
	size_t diff = 0;
	for (size_t i = 0; i < def.size(); i++)
		diff += def[i] != vol[i];
	RecordProperty("differing_entries", (int)diff);
	EXPECT_GT(diff, 100u);
	EXPECT_EQ(0x0370, up(vol, 0x0371)); // only the volume upcases Greek heta
	EXPECT_EQ(0x0371, up(def, 0x0371));
	EXPECT_EQ(0x03C2, up(vol, 0x03C2)); // only the default upcases final sigma
	EXPECT_EQ(0x03A3, up(def, 0x03C2));
	for (u16 c = 0; c < 0x80; c++) // they agree on ASCII
		ASSERT_EQ(up(def, c), up(vol, c)) << c;
}

// ---------------------------------------------------------------------------------------------
// Comparison

TEST(NameCompare, Ucsncmp)
{
	const auto t = default_table();
	const struct {
		std::u16string a, b;
		size_t n;
		int exact, ignoring_case;
	} cases[] = {
		{u"abc", u"abc", 3, 0, 0},
		{u"abc", u"abd", 3, -1, -1},
		{u"abd", u"abc", 3, 1, 1},
		{u"abc", u"ABC", 3, 1, 0},
		{u"ABC", u"abd", 3, -1, -1},
		{u"abc", u"abd", 2, 0, 0},		  // only n units count
		{std::u16string(u"a\0x", 3), std::u16string(u"a\0y", 3), 3, 0, 0}, // stops at a shared 0
		{std::u16string(u"a\0", 2), u"ab", 2, -1, -1},
		{u"\u7FFF", u"\u8000", 1, -1, -1},		  // units are unsigned
		{u"\uFFFF", u"\u0001", 1, 1, 1},
		{u"", u"", 0, 0, 0},
	};
	for (const auto &c : cases) {
		const auto a = N(c.a), b = N(c.b);
		EXPECT_EQ(c.exact, ntfs_ucsncmp(a.data(), b.data(), c.n)) << (int)(&c - cases);
		EXPECT_EQ(c.ignoring_case,
			  ntfs_ucsncasecmp(a.data(), b.data(), c.n, t.data(), (u32)t.size()))
			<< (int)(&c - cases);
	}
}

// Equality under both case rules, against the default table and the volume's own.
TEST(NameCompare, EqualityUnderBothTables)
{
	const auto def = default_table();
	const auto vol = volume_table();
	const struct {
		std::u16string a, b;
		bool exact, def_ci, vol_ci;
	} cases[] = {
		{u"README", u"README", true, true, true},
		{u"README", u"readme", false, true, true},
		{u"README", u"READM", false, false, false}, // lengths differ
		{u"README", u"README ", false, false, false},
		{u"CaseDup", u"CASEDUP", false, true, true},
		{u"\u00e9-accent", u"\u00c9-ACCENT", false, true, true},
		{u"\u03a9mega", u"\u03c9MEGA", false, true, true},
		{u"\u0371", u"\u0370", false, false, true}, // the volume's table is newer
		{u"\u03c2", u"\u03a3", false, true, false}, // only the default upcases final sigma
		{u"\u0250", u"\u2c6f", false, false, true},
		{u"\u00df", u"SS", false, false, false}, // no unit becomes two
		{u"", u"", true, true, true},
	};
	for (const auto &c : cases) {
		const auto a = N(c.a), b = N(c.b);
		const int i = (int)(&c - cases);
		EXPECT_EQ(c.exact, ntfs_are_names_equal(a.data(), a.size(), b.data(), b.size(), true,
							def.data(), (u32)def.size()))
			<< i;
		EXPECT_EQ(c.def_ci, ntfs_are_names_equal(a.data(), a.size(), b.data(), b.size(), false,
							 def.data(), (u32)def.size()))
			<< i;
		EXPECT_EQ(c.vol_ci, ntfs_are_names_equal(a.data(), a.size(), b.data(), b.size(), false,
							 vol.data(), (u32)vol.size()))
			<< i;
		EXPECT_EQ(c.vol_ci, ntfs_are_names_equal(b.data(), b.size(), a.data(), a.size(), false,
							 vol.data(), (u32)vol.size()))
			<< i;
	}
}

// A unit at or beyond the table's length is its own upper case.
TEST(NameCompare, UnitsBeyondTableAreThemselves)
{
	const auto t = default_table();
	const auto a = N(u"\u00e9t\u00e9"), b = N(u"\u00c9T\u00c9");
	EXPECT_TRUE(ntfs_are_names_equal(a.data(), 3, b.data(), 3, false, t.data(), 0x100));
	EXPECT_FALSE(ntfs_are_names_equal(a.data(), 3, b.data(), 3, false, t.data(), 0x80));
	EXPECT_FALSE(ntfs_are_names_equal(a.data(), 3, b.data(), 3, false, t.data(), 0));
	EXPECT_EQ(1, ntfs_ucsncasecmp(a.data(), b.data(), 3, t.data(), 0xE9));
	EXPECT_EQ(0, ntfs_ucsncasecmp(a.data(), b.data(), 3, t.data(), 0xEA));
	EXPECT_EQ(1, ntfs_collate_names(a.data(), 3, b.data(), 3, 1, false, t.data(), 0x80));
	EXPECT_EQ(0, ntfs_collate_names(a.data(), 3, b.data(), 3, 1, false, t.data(), 0x100));
}

TEST(NameCompare, UpcaseNameInPlace)
{
	const auto t = default_table();
	auto n = N(u"mixed \u00e9\u03c9\u0430 \u2d00!z");
	ntfs_upcase_name(n.data(), (u32)n.size() - 1, t.data(), (u32)t.size());
	EXPECT_EQ(N(u"MIXED \u00c9\u03a9\u0410 \u10a0!z"), n); // the last unit is outside the length
}

// ---------------------------------------------------------------------------------------------
// Collation

TEST(NameCollate, OrderAndWildcards)
{
	const auto t = default_table();
	const int E = 42; // err_val is passed through as given
	const struct {
		std::u16string a, b;
		int ignoring_case, exact;
	} cases[] = {
		{u"abc", u"abc", 0, 0},
		{u"abc", u"ab", 1, 1},
		{u"ab", u"abc", -1, -1},
		{u"abc", u"ABD", -1, 1}, // upcased: C < D; exact: 'a' > 'A'
		{u"ABC", u"abc", 0, -1},
		{u"abc", u"ABC", 0, 1},
		{u"b", u"AAAA", 1, 1},
		{u"_", u"a", 1, -1}, // '_' (0x5F) sorts after 'A' (0x41) but before 'a' (0x61)
		{u"\u00e9", u"\u00c9", 0, 1},
		{u"\u8000", u"\u7FFF", 1, 1},
		// Wildcards in the first name answer err_val; the stored name is never examined.
		{u"a*", u"ab", E, E},
		{u"ab", u"a*", 1, 1}, // not err_val; '*' is 0x2A, below 'B' and 'b'
		{u"ab?", u"ab", E, E}, // found in the tail of the longer first name
		{u"ab", u"ab?", -1, -1},
		{u"\"", u"x", E, E},
		{u"<", u"x", E, E},
		{u">", u"x", E, E},
		{u"?", u"", E, E},
		{u"a:b", u"a:b", 0, 0}, // other characters NTFS refuses are not wildcards here
		{u"a|b", u"a|b", 0, 0},
		{std::u16string(u"\x01", 1), u"x", -1, -1},
		{u"a", u"b*", -1, -1}, // decided before the first name reaches a wildcard
	};
	for (const auto &c : cases) {
		const auto a = N(c.a), b = N(c.b);
		const int i = (int)(&c - cases);
		EXPECT_EQ(c.ignoring_case, ntfs_collate_names(a.data(), (u32)a.size(), b.data(),
							      (u32)b.size(), E, false, t.data(),
							      (u32)t.size()))
			<< i;
		EXPECT_EQ(c.exact, ntfs_collate_names(a.data(), (u32)a.size(), b.data(), (u32)b.size(),
						      E, true, t.data(), (u32)t.size()))
			<< i;
	}
}

// The order depends on the table: the volume's $UpCase makes heta equal to its capital,
// which the default table orders apart.
TEST(NameCollate, VolumeTableDecides)
{
	const auto def = default_table();
	const auto vol = volume_table();
	const auto a = N(u"x\u0371"), b = N(u"X\u0370");
	EXPECT_EQ(1, ntfs_collate_names(a.data(), 2, b.data(), 2, 1, false, def.data(), (u32)def.size()));
	EXPECT_EQ(0, ntfs_collate_names(a.data(), 2, b.data(), 2, 1, false, vol.data(), (u32)vol.size()));
	EXPECT_EQ(1, ntfs_collate_names(a.data(), 2, b.data(), 2, 1, true, vol.data(), (u32)vol.size()));
}

} // namespace

// Conversions between the kernel's decomposed UTF-8 names and the precomposed UTF-16 names
// NTFS stores: normalisation both ways, the private-use mapping of the characters NTFS refuses,
// the 255-unit limit, the buffers handed out (every one freed with its size: the test's memory
// tag must be empty after each test), and the failure messages.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/kext_globals.h"
#include "support/ntfs_names.h"

#include "sk/testctl.h"

#include "ntfs_debug.h"
#include "ntfs_layout.h"
#include "ntfs_mst.h"
#include "ntfs_unistr.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

#include <cstring>
#include <fstream>
#include <regex>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using name_t = kt::name_units;
constexpr auto N = kt::le_units;

std::string str(const u8 *p, size_t n) { return std::string((const char *)p, n); }

// The log lines of the error reporter for one function.
std::vector<std::string> errors_of(const std::string &function)
{
	std::vector<std::string> out;
	for (const std::string &l : sk::log_lines()) {
		const std::string key = "): " + function + "(): ";
		size_t at = l.find(key);
		if (l.rfind("NTFS-fs error (", 0) == 0 && at != std::string::npos)
			out.push_back(l.substr(at + key.size()));
	}
	return out;
}

class Utf8Names : public ::testing::Test {
protected:
	// The converters allocate under the extension's tag and report through the extension's
	// error reporter: both are set up here as the module start would, and put back after.
	void SetUp() override
	{
		globals_ = std::make_unique<kt::KextGlobals>("com.tevrin.filesystems.ntfs.test");
		ASSERT_TRUE(globals_->ok());
		vol_ = std::make_unique<ntfs_volume>();
		sk::log_clear();
	}
	void TearDown() override
	{
		EXPECT_EQ(0u, sk::tag_live_count(globals_->tag())) << "a conversion left memory allocated";
		globals_.reset();
	}

	// Converts to NTFS into a buffer the converter allocates; frees it and returns the units.
	int to_ntfs(const std::string &utf8, name_t *out)
	{
		ntfschar *name = nullptr;
		size_t size = 0;
		int r = utf8_to_ntfs(vol_.get(), (const u8 *)utf8.data(), utf8.size(), &name, &size);
		if (r < 0) {
			EXPECT_EQ(nullptr, name);
			return r;
		}
		EXPECT_EQ(NTFS_MAX_NAME_LEN * sizeof(ntfschar), size);
		if (out)
			out->assign(name, name + r);
		OSFree(name, (u32)size, ntfs_malloc_tag);
		return r;
	}

	// Converts to UTF-8 into an allocated buffer; checks its size and NUL, frees it.
	int to_utf8(const name_t &units, std::string *out)
	{
		u8 *s = nullptr;
		size_t size = 0;
		int r = ntfs_to_utf8(vol_.get(), units.data(), units.size() * sizeof(ntfschar), &s, &size);
		if (r < 0) {
			EXPECT_EQ(nullptr, s);
			return r;
		}
		EXPECT_EQ((size_t)r + 1, size);
		EXPECT_EQ(0, s[r]);
		if (out)
			*out = str(s, (size_t)r);
		OSFree(s, (u32)size, ntfs_malloc_tag);
		return r;
	}

	std::unique_ptr<kt::KextGlobals> globals_;
	std::unique_ptr<ntfs_volume> vol_;
};

// Names reach the disk precomposed and come back decomposed, as the kernel hands them over.
TEST_F(Utf8Names, NormalisationBothWays)
{
	const struct {
		const char *nfd;
		std::u16string on_disk;
	} cases[] = {
		{"e\xCC\x81-accent", u"\u00e9-accent"},
		{"A\xCC\x8A" "ngstr" "o\xCC\x88" "m", u"\u00c5ngstr\u00f6m"},
		{"\xCE\xA9mega", u"\u03a9mega"},
		{"\xC3\x9F-eszett", u"\u00df-eszett"}, // nothing to decompose
		{"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", u"\u65e5\u672c\u8a9e"},
		{"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", u"\ud55c"}, // Hangul jamo compose
		{"smile \xF0\x9F\x98\x80", u"smile \xd83d\xde00"},   // a surrogate pair on disk
		{"plain.txt", u"plain.txt"},
	};
	for (const auto &c : cases) {
		name_t units;
		ASSERT_EQ((int)c.on_disk.size(), to_ntfs(c.nfd, &units)) << c.nfd;
		EXPECT_EQ(N(c.on_disk), units) << c.nfd;
		std::string back;
		ASSERT_EQ((int)strlen(c.nfd), to_utf8(units, &back)) << c.nfd;
		EXPECT_EQ(std::string(c.nfd), back);
	}
	EXPECT_TRUE(sk::log_lines().empty());
}

// The characters an NTFS name cannot hold travel in the private-use range U+F001-U+F029, and a
// space or period that ends a name does too.
TEST_F(Utf8Names, PrivateUseMappingBothWays)
{
	const struct {
		std::string utf8;
		std::u16string on_disk;
	} cases[] = {
		{"a:b", u"a\uf022b"},	     {"a*b", u"a\uf021b"},
		{"why?", u"why\uf025"},	     {"\"q\"", u"\uf020q\uf020"},
		{"<t>", u"\uf023t\uf024"},   {"back\\slash", u"back\uf026slash"},
		{"pi|pe", u"pi\uf027pe"},    {"\x01" "c", u"\uf001c"},
		{"c\x1f", u"c\uf01f"},	     {"end ", u"end\uf028"},
		{"end.", u"end\uf029"},	     {"mid. dle x", u"mid. dle x"},
		{" lead", u" lead"},	     {".hidden", u".hidden"},
	};
	for (const auto &c : cases) {
		name_t units;
		ASSERT_EQ((int)c.on_disk.size(), to_ntfs(c.utf8, &units)) << c.utf8;
		EXPECT_EQ(N(c.on_disk), units) << c.utf8;
		std::string back;
		ASSERT_GE(to_utf8(units, &back), 0) << c.utf8;
		EXPECT_EQ(c.utf8, back);
	}
}

// The names ntfs-3g stored in a directory, read from the volume: each converts to decomposed
// UTF-8 and back to exactly the units on disk, except that a stored name ending in a real
// period comes back, once converted, with the private-use period.
TEST_F(Utf8Names, NamesOnVolumeRoundTrip)
{
	const std::string img = kt::fixture("populated.img");
	std::string mft_no;
	ASSERT_EQ(0, kt::run("ifind -n /names " + kt::shq(img), &mft_no));
	const std::string dir = std::to_string(std::stoul(mft_no));
	std::string istat;
	ASSERT_EQ(0, kt::run("istat " + kt::shq(img) + " " + dir, &istat));
	std::smatch m;
	ASSERT_TRUE(std::regex_search(istat, m, std::regex("\\$INDEX_ALLOCATION \\(160-([0-9]+)\\)")));
	const std::string out = kt::temp_dir() + "/names-index.bin";
	ASSERT_EQ(0, kt::run("icat " + kt::shq(img) + " " + dir + "-160-" + m[1].str() + " > " +
			     kt::shq(out)));
	std::ifstream in(out, std::ios::binary);
	std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	ASSERT_EQ(4096u, b.size());
	ASSERT_EQ(0, ntfs_mst_fixup_post_read((NTFS_RECORD *)b.data(), 4096));

	std::vector<name_t> names;
	const INDEX_HEADER *ih = (const INDEX_HEADER *)(b.data() + 24);
	for (size_t p = 24 + le32_to_cpu(ih->entries_offset); p + 16 <= b.size();) {
		const INDEX_ENTRY *ie = (const INDEX_ENTRY *)(b.data() + p);
		if (le16_to_cpu(ie->flags) & INDEX_ENTRY_END)
			break;
		const u8 *key = b.data() + p + 16;
		const u8 len = key[64];
		name_t n(len);
		memcpy(n.data(), key + 66, 2 * len);
		names.push_back(n);
		p += le16_to_cpu(ie->length);
	}
	ASSERT_EQ(13u, names.size());

	bool saw_nfd = false, saw_long = false, saw_period = false;
	for (const name_t &n : names) {
		std::string utf8;
		ASSERT_GT(to_utf8(n, &utf8), 0);
		name_t back;
		ASSERT_EQ((int)n.size(), to_ntfs(utf8, &back)) << utf8;
		if (utf8 == "trailing.") {
			saw_period = true;
			EXPECT_EQ(N(u"trailing\uf029"), back);
			continue;
		}
		EXPECT_EQ(n, back) << utf8;
		saw_nfd |= utf8 == "e\xCC\x81-accent";
		saw_long |= n.size() == 255;
	}
	EXPECT_TRUE(saw_nfd);
	EXPECT_TRUE(saw_long);
	EXPECT_TRUE(saw_period);
}

// 255 units is the longest name; one more fails, is reported, and leaves nothing allocated.
TEST_F(Utf8Names, LongestName)
{
	std::string e_acute;
	for (int i = 0; i < 255; i++)
		e_acute += "e\xCC\x81";
	std::string emoji;
	for (int i = 0; i < 127; i++)
		emoji += "\xF0\x9F\x98\x80";
	const struct {
		std::string utf8;
		int result;
	} cases[] = {
		{std::string(255, 'x'), 255},
		{std::string(256, 'x'), -ENAMETOOLONG},
		{std::string(1000, 'x'), -ENAMETOOLONG},
		{e_acute, 255},		       // 765 bytes that compose to 255 units
		{e_acute + "e", -ENAMETOOLONG},
		{emoji + "x", 255},	       // 127 surrogate pairs and one unit
		{emoji + "\xF0\x9F\x98\x80", -ENAMETOOLONG},
		{"", 0},
	};
	for (const auto &c : cases) {
		sk::log_clear();
		name_t units;
		EXPECT_EQ(c.result, to_ntfs(c.utf8, &units)) << c.utf8.size();
		EXPECT_EQ(c.result < 0 ? 1u : 0u, errors_of("utf8_to_ntfs").size()) << c.utf8.size();
	}
}

// The input is length-delimited, not NUL-terminated: the failure message shows exactly its
// bytes and never reads past them.
TEST_F(Utf8Names, FailureMessageShowsOnlyTheInput)
{
	const std::string name(256, 'x');
	const std::string padded = name + "ZZZZ"; // what lies beyond the input
	ntfschar *out = nullptr;
	size_t size = 0;
	EXPECT_EQ(-ENAMETOOLONG, utf8_to_ntfs(vol_.get(), (const u8 *)padded.data(), 256, &out, &size));
	EXPECT_EQ(nullptr, out);
	auto lines = errors_of("utf8_to_ntfs");
	ASSERT_EQ(1u, lines.size());
	EXPECT_EQ("Failed to convert decomposed, NUL terminated, UTF-8 input string '" + name +
			  "' (size 256) to NTFS string (error 63, res_size 510, ntfs_size 510).",
		  lines[0]);

	// An input buffer of exactly its size (the sanitizer build catches any read past it).
	sk::log_clear();
	std::unique_ptr<u8[]> exact(new u8[3]{0xE2, 0x82, 0x28}); // broken UTF-8, no NUL after
	EXPECT_EQ(-EINVAL, utf8_to_ntfs(vol_.get(), exact.get(), 3, &out, &size));
	lines = errors_of("utf8_to_ntfs");
	ASSERT_EQ(1u, lines.size());
	EXPECT_EQ("Failed to convert decomposed, NUL terminated, UTF-8 input string '\xE2\x82\x28' "
		  "(size 3) to NTFS string (error 22, res_size 0, ntfs_size 510).",
		  lines[0]);
}

TEST_F(Utf8Names, InvalidInputIsRefused)
{
	const struct {
		std::string utf8;
		int result;
	} cases[] = {
		{"\xFF", -EINVAL},
		{"ab\xC3", -EINVAL},		 // truncated sequence
		{"\xC0\xAF", -EINVAL},		 // overlong '/'
		{"\xED\xA0\x80", -EINVAL},	 // an encoded surrogate
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.result, to_ntfs(c.utf8, nullptr)) << c.utf8;
	EXPECT_EQ(4u, errors_of("utf8_to_ntfs").size());

	const name_t bad[] = {N(u"a\xd800"), N(u"\xdc00z"), N(std::u16string(u"a\0b", 3))};
	for (const name_t &n : bad) {
		sk::log_clear();
		EXPECT_EQ(-EINVAL, to_utf8(n, nullptr));
		auto lines = errors_of("ntfs_to_utf8");
		ASSERT_EQ(1u, lines.size());
		EXPECT_EQ("Failed to convert NTFS input string to decomposed, NUL terminated, UTF-8 "
			  "string (error 22).",
			  lines[0]);
	}
}

// With the caller's buffer nothing is allocated and the caller's pointer and size stay.
TEST_F(Utf8Names, CallersBuffers)
{
	ntfschar ubuf[10];
	ntfschar *u = ubuf;
	size_t usize = sizeof(ubuf);
	EXPECT_EQ(10, utf8_to_ntfs(vol_.get(), (const u8 *)"0123456789", 10, &u, &usize));
	EXPECT_EQ(ubuf, u);
	EXPECT_EQ(sizeof(ubuf), usize);
	EXPECT_EQ(N(u"0123456789"), name_t(ubuf, ubuf + 10));
	EXPECT_EQ(-ENAMETOOLONG, utf8_to_ntfs(vol_.get(), (const u8 *)"0123456789A", 11, &u, &usize));
	EXPECT_EQ(ubuf, u);

	const name_t n = N(u"\u00e9t\u00e9"); // 7 bytes decomposed
	u8 sbuf[8];
	u8 *s = sbuf;
	size_t ssize = sizeof(sbuf);
	EXPECT_EQ(7, ntfs_to_utf8(vol_.get(), n.data(), n.size() * 2, &s, &ssize));
	EXPECT_EQ(sbuf, s);
	EXPECT_EQ(sizeof(sbuf), ssize);
	EXPECT_EQ("e\xCC\x81te\xCC\x81", std::string((const char *)sbuf));
	ssize = 7; // no room for the NUL
	sk::log_clear();
	EXPECT_EQ(-ENAMETOOLONG, ntfs_to_utf8(vol_.get(), n.data(), n.size() * 2, &s, &ssize));
	EXPECT_EQ(sbuf, s);
	EXPECT_EQ(1u, errors_of("ntfs_to_utf8").size());

	// An empty name becomes the empty string in a one-byte buffer.
	std::string empty = "unchanged";
	EXPECT_EQ(0, to_utf8(name_t(), &empty));
	EXPECT_EQ("", empty);
}

// A failed allocation of the output buffer is reported and leaves the caller's pointers alone.
TEST_F(Utf8Names, AllocationFailure)
{
	ntfschar *u = nullptr;
	size_t usize = 0;
	sk::alloc_fail_nth(1);
	EXPECT_EQ(-ENOMEM, utf8_to_ntfs(vol_.get(), (const u8 *)"abc", 3, &u, &usize));
	EXPECT_EQ(nullptr, u);
	EXPECT_EQ(0u, usize);
	ASSERT_EQ(1u, errors_of("utf8_to_ntfs").size());
	EXPECT_EQ("Failed to allocate memory for output string.", errors_of("utf8_to_ntfs")[0]);

	const name_t n = N(u"abc");
	u8 *s = nullptr;
	size_t ssize = 0;
	sk::alloc_fail_nth(1);
	EXPECT_EQ(-ENOMEM, ntfs_to_utf8(vol_.get(), n.data(), 6, &s, &ssize));
	sk::alloc_fail_off();
	EXPECT_EQ(nullptr, s);
	EXPECT_EQ(0u, ssize);
	ASSERT_EQ(1u, errors_of("ntfs_to_utf8").size());
	EXPECT_EQ("Failed to allocate memory for output string.", errors_of("ntfs_to_utf8")[0]);
}

} // namespace

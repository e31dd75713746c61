// Collation rules: a table of cases per rule, the rules that are supported, the broken
// invariants that stop the kernel, and the order of real indexes written by mkntfs and ntfs-3g
// (directories, $Secure, $Quota), which every rule must reproduce entry by entry.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/ntfs_names.h"

#include "sk/testctl.h"

#include "ntfs_collate.h"
#include "ntfs_index_layout.h"
#include "ntfs_layout.h"
#include "ntfs_mst.h"
#include "ntfs_unistr.h"
#include "ntfs_volume.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr auto default_table = kt::default_upcase;

// A FILENAME_ATTR key holding the name (the fixed part zeroed but for the length).
bytes fn_key(std::u16string_view name)
{
	bytes k(sizeof(FILENAME_ATTR) + 2 * name.size());
	k[offsetof(FILENAME_ATTR, file_name_length)] = (uint8_t)name.size();
	for (size_t i = 0; i < name.size(); i++) {
		k[sizeof(FILENAME_ATTR) + 2 * i] = (uint8_t)name[i];
		k[sizeof(FILENAME_ATTR) + 2 * i + 1] = (uint8_t)(name[i] >> 8);
	}
	return k;
}

bytes ulongs(std::initializer_list<uint32_t> v)
{
	bytes b;
	for (uint32_t x : v)
		for (int i = 0; i < 4; i++)
			b.push_back((uint8_t)(x >> (8 * i)));
	return b;
}

class Collate : public ::testing::Test {
protected:
	void SetUp() override
	{
		table_ = default_table();
		vol_ = std::make_unique<ntfs_volume>();
		vol_->upcase = table_.data();
		vol_->upcase_len = (u32)table_.size();
	}
	int collate(u32 rule, const bytes &a, const bytes &b)
	{
		return ntfs_collate(vol_.get(), cpu_to_le32(rule), a.data(), (int)a.size(), b.data(),
				    (int)b.size());
	}
	std::vector<ntfschar> table_;
	std::unique_ptr<ntfs_volume> vol_;
};

// Binary keys; the SID rule is the same comparison.
TEST_F(Collate, BinaryAndSid)
{
	const struct {
		bytes a, b;
		int result;
	} cases[] = {
		{{0x61, 0x62, 0x63}, {0x61, 0x62, 0x63, 0x64}, -1}, // equal prefix, first shorter
		{{0x61, 0x62, 0x63, 0x64}, {0x61, 0x62, 0x63}, 1},
		{{0x61, 0x62, 0x64}, {0x61, 0x62, 0x63, 0x64}, 1},  // first difference decides
		{{0x80}, {0x7F}, 1},				     // bytes are unsigned
		{{0x7F}, {0x80}, -1},
		{{0x01, 0x02}, {0x01, 0x02}, 0},
		{{}, {}, 0},
		{{}, {0x00}, -1},
		{{0x00}, {}, 1},
		{{0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}, // S-1-5-...
		 {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00}, 1},
	};
	for (u32 rule : {COLLATION_BINARY, COLLATION_NTOFS_SID}) {
		for (const auto &c : cases)
			EXPECT_EQ(c.result, collate(rule, c.a, c.b)) << rule << " case " << (&c - cases);
	}
}

// Arrays of u32, compared as unsigned numbers; the three rules share the comparison.
TEST_F(Collate, Ulongs)
{
	const struct {
		bytes a, b;
		int result;
	} cases[] = {
		{ulongs({1, 0xFFFFFFFF}), ulongs({2}), -1},
		{ulongs({5}), ulongs({5, 0}), -1},
		{ulongs({5, 0}), ulongs({5}), 1},
		{ulongs({0x80000000}), ulongs({1}), 1}, // unsigned
		{ulongs({0x00B32451, 0x101}), ulongs({0xF80312F0, 0x100}), -1},
		{ulongs({7, 8}), ulongs({7, 8}), 0},
		{ulongs({7, 9}), ulongs({7, 8}), 1},
		{ulongs({0x100}), ulongs({0x0FF}), 1}, // numbers, not bytes: 00 01 00 00 > FF 00 00 00
		{{}, {}, 0},
		{{}, ulongs({0}), -1},
	};
	for (u32 rule : {COLLATION_NTOFS_ULONG, COLLATION_NTOFS_SECURITY_HASH, COLLATION_NTOFS_ULONGS}) {
		for (const auto &c : cases)
			EXPECT_EQ(c.result, collate(rule, c.a, c.b)) << rule << " case " << (&c - cases);
	}
}

// File names: ignoring case first; names equal ignoring case are ordered by their raw units.
TEST_F(Collate, FileNames)
{
	const struct {
		std::u16string a, b;
		int result;
	} cases[] = {
		{u"abc", u"ABD", -1}, // the case-insensitive pass decides
		{u"ABD", u"abc", 1},
		{u"abc", u"ABC", 1},  // equal ignoring case: 0x61 > 0x41
		{u"ABC", u"abc", -1},
		{u"CaseDup", u"CASEDUP", 1},
		{u"CASEDUP", u"CaseDup", -1},
		{u"casedup", u"CaseDup", 1},
		{u"abc", u"abc", 0},
		{u"a", u"B", -1}, // 'a' > 'B' exactly, but not ignoring case
		{u"B", u"a", 1},
		{u"ab", u"abc", -1},
		{u"\u00e9", u"\u00c9", 1},
		{u"\u00e9", u"f", 1}, // upcased 0xC9 > 'F'
		{u"a*", u"ab", 1},   // a wildcard in the sought name collates after
		{u"", u"a", -1},
		{u"", u"", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.result, collate(COLLATION_FILENAME, fn_key(c.a), fn_key(c.b)))
			<< "case " << (&c - cases);
}

// The comparison uses only the name: the rest of the fixed part does not count.
TEST_F(Collate, FileNameIgnoresFixedPart)
{
	bytes a = fn_key(u"same"), b = fn_key(u"same");
	memset(a.data(), 0xFF, 64); // parent reference, times, sizes, attributes
	a[65] = FILENAME_DOS;
	EXPECT_EQ(0, collate(COLLATION_FILENAME, a, b));
	EXPECT_EQ(0, collate(COLLATION_FILENAME, b, a));
}

// A key whose stored name length claims more units than the key holds (a damaged entry): the
// comparison stays inside the key, as if the name ended there. The sanitizer build would
// catch a read past these exactly-sized buffers.
TEST_F(Collate, FileNameNeverReadsPastKey)
{
	bytes full = fn_key(u"ab");
	std::unique_ptr<u8[]> damaged(new u8[full.size()]);
	memcpy(damaged.get(), full.data(), full.size());
	damaged[offsetof(FILENAME_ATTR, file_name_length)] = 200;
	const int len = (int)full.size();
	EXPECT_EQ(0, ntfs_collate(vol_.get(), cpu_to_le32(COLLATION_FILENAME), damaged.get(), len,
				  full.data(), len));
	bytes longer = fn_key(u"abc");
	EXPECT_EQ(-1, ntfs_collate(vol_.get(), cpu_to_le32(COLLATION_FILENAME), damaged.get(), len,
				   longer.data(), (int)longer.size()));
	EXPECT_EQ(1, ntfs_collate(vol_.get(), cpu_to_le32(COLLATION_FILENAME), longer.data(),
				  (int)longer.size(), damaged.get(), len));
}

TEST(CollateRules, Supported)
{
	const struct {
		u32 rule;
		bool supported;
	} cases[] = {
		{0x00, true},  {0x01, true},  {0x02, false}, {0x03, false},	  {0x0F, false},
		{0x10, true},  {0x11, true},  {0x12, true},  {0x13, true},	  {0x14, false},
		{0x20, false}, {0x100, false}, {0x80000000, false}, {0xFFFFFFFF, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.supported, ntfs_is_collation_rule_supported(cpu_to_le32(c.rule)))
			<< std::hex << c.rule;
}

// Every rule or key that the callers must never pass stops the kernel with the failed
// condition.
TEST_F(Collate, BrokenInvariantsPanic)
{
	sk::panic_throws throws;
	const bytes k4 = ulongs({1}), k5 = {1, 2, 3, 4, 5}, fn = fn_key(u"x");
	const bytes short_fn(sizeof(FILENAME_ATTR) - 1);
	const struct {
		u32 rule;
		const bytes *a, *b;
		const char *text;
	} cases[] = {
		{COLLATION_UNICODE_STRING, &k4, &k4, "ntfs_collate(): cr == COLLATION_UNICODE_STRING\n"},
		{0x80000000, &k4, &k4, "ntfs_collate(): i < 0\n"},
		{0xFFFFFFFF, &k4, &k4, "ntfs_collate(): i < 0\n"},
		{0x03, &k4, &k4, "ntfs_collate(): i < 0x10\n"},
		{0x0F, &k4, &k4, "ntfs_collate(): i < 0x10\n"},
		{0x14, &k4, &k4, "ntfs_collate(): i > 3\n"},
		{0x7FFFFFFF, &k4, &k4, "ntfs_collate(): i > 3\n"},
		{COLLATION_FILENAME, &short_fn, &fn,
		 "ntfs_collate_filename(): data1_len < sizeof(FILENAME_ATTR)\n"},
		{COLLATION_FILENAME, &fn, &short_fn,
		 "ntfs_collate_filename(): data2_len < sizeof(FILENAME_ATTR)\n"},
		{COLLATION_NTOFS_ULONG, &k5, &k4,
		 "ntfs_collate_ntofs_ulongs(): data1_len & (sizeof(u32) - 1)\n"},
		{COLLATION_NTOFS_ULONGS, &k5, &k5, // the first key is checked first
		 "ntfs_collate_ntofs_ulongs(): data1_len & (sizeof(u32) - 1)\n"},
		{COLLATION_NTOFS_SECURITY_HASH, &k4, &k5,
		 "ntfs_collate_ntofs_ulongs(): data2_len & (sizeof(u32) - 1)\n"},
	};
	for (const auto &c : cases) {
		try {
			collate(c.rule, *c.a, *c.b);
			ADD_FAILURE() << "no panic for rule " << std::hex << c.rule;
		} catch (const sk::kernel_panic &p) {
			EXPECT_EQ(c.text, p.message());
		}
	}
}

// ---------------------------------------------------------------------------------------------
// Real indexes

bytes slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The entries' keys of one node (the END entry left out), from its INDEX_HEADER at hdr.
std::vector<bytes> node_keys(const bytes &b, size_t hdr)
{
	std::vector<bytes> keys;
	const INDEX_HEADER *ih = (const INDEX_HEADER *)(b.data() + hdr);
	const size_t end = hdr + le32_to_cpu(ih->index_length);
	for (size_t p = hdr + le32_to_cpu(ih->entries_offset); p + 16 <= end;) {
		const INDEX_ENTRY *ie = (const INDEX_ENTRY *)(b.data() + p);
		if (le16_to_cpu(ie->flags) & INDEX_ENTRY_END)
			break;
		const size_t kl = le16_to_cpu(ie->key_length);
		keys.emplace_back(b.begin() + (long)p + 16, b.begin() + (long)(p + 16 + kl));
		p += le16_to_cpu(ie->length);
	}
	return keys;
}

struct RealIndex {
	u32 rule = 0;
	std::vector<std::vector<bytes>> nodes;
};

// The root and every block of the index named name of a file, read by The Sleuth Kit.
RealIndex read_index(const std::string &img, const std::string &path, const std::string &name)
{
	RealIndex ix;
	std::string out;
	EXPECT_EQ(0, kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &out)) << path;
	const std::string rec = std::to_string(std::stoul(out));
	std::string istat;
	EXPECT_EQ(0, kt::run("istat " + kt::shq(img) + " " + rec, &istat));
	const std::string tmp = kt::temp_dir() + "/index.bin";
	std::smatch m;
	std::string qname;
	for (char ch : name)
		qname += ch == '$' ? std::string("\\$") : std::string(1, ch);
	EXPECT_TRUE(std::regex_search(istat, m, std::regex("\\$INDEX_ROOT \\(144-([0-9]+)\\) +Name: " + qname + " ")))
		<< path << " " << name;
	if (m.empty())
		return ix;
	EXPECT_EQ(0, kt::run("icat " + kt::shq(img) + " " + rec + "-144-" + m[1].str() + " > " + kt::shq(tmp)));
	bytes root = slurp(tmp);
	EXPECT_GE(root.size(), 32u);
	ix.rule = le32_to_cpup(root.data() + 4);
	ix.nodes.push_back(node_keys(root, 16));
	if (std::regex_search(istat, m, std::regex("\\$INDEX_ALLOCATION \\(160-([0-9]+)\\) +Name: " + qname + " "))) {
		EXPECT_EQ(0, kt::run("icat " + kt::shq(img) + " " + rec + "-160-" + m[1].str() + " > " + kt::shq(tmp)));
		bytes alloc = slurp(tmp);
		const u32 bs = le32_to_cpup(root.data() + 8);
		for (size_t off = 0; off + bs <= alloc.size(); off += bs) {
			bytes blk(alloc.begin() + (long)off, alloc.begin() + (long)(off + bs));
			if (le32_to_cpup(blk.data()) != MAGIC_INDX)
				continue;
			EXPECT_EQ(0, ntfs_mst_fixup_post_read((NTFS_RECORD *)blk.data(), bs));
			ix.nodes.push_back(node_keys(blk, 24));
		}
	}
	return ix;
}

// Read the volume's $UpCase (it differs from the default table).
std::vector<ntfschar> volume_table(const std::string &img)
{
	const std::string out = kt::temp_dir() + "/upcase.bin";
	EXPECT_EQ(0, kt::run("icat " + kt::shq(img) + " 10 > " + kt::shq(out)));
	bytes b = slurp(out);
	std::vector<ntfschar> t(b.size() / 2);
	for (size_t i = 0; i < t.size(); i++)
		t[i] = cpu_to_le16((u16)le16_to_cpup(b.data() + 2 * i));
	return t;
}

// In every node of these indexes each entry collates before the next under the rule stored in
// the index root, after it the other way round, and equal to itself.
TEST(CollateRealIndexes, EveryNodeIsInOrder)
{
	const std::string img = kt::fixture("populated.img");
	ASSERT_FALSE(img.empty());
	std::vector<ntfschar> upcase = volume_table(img);
	ASSERT_EQ(NTFS_DEFAULT_UPCASE_LEN, upcase.size());
	auto vol = std::make_unique<ntfs_volume>();
	vol->upcase = upcase.data();
	vol->upcase_len = (u32)upcase.size();

	const struct {
		const char *path, *name;
		u32 rule;
		size_t min_pairs;
	} cases[] = {
		{"/", "$I30", COLLATION_FILENAME, 20},
		{"/names", "$I30", COLLATION_FILENAME, 12}, // CASEDUP, CaseDup, casedup side by side
		{"/dir_3000", "$I30", COLLATION_FILENAME, 2800},
		{"/links", "$I30", COLLATION_FILENAME, 110},
		{"/$Secure", "$SDH", COLLATION_NTOFS_SECURITY_HASH, 1},
		{"/$Secure", "$SII", COLLATION_NTOFS_ULONG, 1},
		{"/$Extend/$Quota", "$Q", COLLATION_NTOFS_ULONG, 1},
		{"/$Extend/$Quota", "$O", COLLATION_NTOFS_SID, 0},
		{"/$Extend/$ObjId", "$O", COLLATION_NTOFS_ULONGS, 0},
	};
	for (const auto &c : cases) {
		RealIndex ix = read_index(img, c.path, c.name);
		ASSERT_EQ(c.rule, ix.rule) << c.path << " " << c.name;
		ASSERT_TRUE(ntfs_is_collation_rule_supported(cpu_to_le32(ix.rule)));
		size_t pairs = 0;
		for (const auto &keys : ix.nodes) {
			for (size_t i = 0; i < keys.size(); i++) {
				const bytes &a = keys[i];
				ASSERT_EQ(0, ntfs_collate(vol.get(), cpu_to_le32(ix.rule), a.data(), (int)a.size(),
							  a.data(), (int)a.size()));
				if (i + 1 == keys.size())
					continue;
				const bytes &b = keys[i + 1];
				ASSERT_EQ(-1, ntfs_collate(vol.get(), cpu_to_le32(ix.rule), a.data(),
							   (int)a.size(), b.data(), (int)b.size()))
					<< c.path << " " << c.name << " entry " << i;
				ASSERT_EQ(1, ntfs_collate(vol.get(), cpu_to_le32(ix.rule), b.data(),
							  (int)b.size(), a.data(), (int)a.size()))
					<< c.path << " " << c.name << " entry " << i;
				pairs++;
			}
		}
		EXPECT_GE(pairs, c.min_pairs) << c.path << " " << c.name;
	}
}

} // namespace

// The five stream names that Services for Macintosh reserves: their shared constants, and the
// test that recognises them under the volume's case rule (and only when the lengths match).
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/ntfs_names.h"

#include "ntfs_sfm.h"
#include "ntfs_unistr.h"
#include "ntfs_volume.h"

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using name_t = kt::name_units;
constexpr auto N = kt::le_units;

class SfmNames : public ::testing::Test {
protected:
	void SetUp() override
	{
		table_ = kt::default_upcase();
		vol_ = std::make_unique<ntfs_volume>();
		vol_->upcase = table_.data();
		vol_->upcase_len = (u32)table_.size();
	}
	bool is_sfm(std::u16string_view s)
	{
		const name_t n = N(s);
		return ntfs_is_sfm_name(vol_.get(), n.data(), (u32)n.size());
	}
	std::vector<ntfschar> table_;
	std::unique_ptr<ntfs_volume> vol_;
};

// The constants hold the names as UTF-16 little-endian units followed by a zero unit.
TEST(SfmConstants, Contents)
{
	const struct {
		const ntfschar *name;
		u32 len;
		std::u16string text;
	} cases[] = {
		{NTFS_SFM_AFPINFO_NAME, NTFS_SFM_AFPINFO_NAME_LEN, u"AFP_AfpInfo"},
		{NTFS_SFM_DESKTOP_NAME, NTFS_SFM_DESKTOP_NAME_LEN, u"AFP_DeskTop"},
		{NTFS_SFM_IDINDEX_NAME, NTFS_SFM_IDINDEX_NAME_LEN, u"AFP_IdIndex"},
		{NTFS_SFM_RESOURCEFORK_NAME, NTFS_SFM_RESOURCEFORK_NAME_LEN, u"AFP_Resource"},
		{NTFS_SFM_COMMENTS_NAME, NTFS_SFM_COMMENTS_NAME_LEN, u"Comments"},
	};
	std::set<const ntfschar *> addresses;
	for (const auto &c : cases) {
		ASSERT_EQ(c.text.size(), c.len);
		const u8 *b = (const u8 *)c.name;
		for (u32 i = 0; i < c.len; i++) {
			EXPECT_EQ((u8)c.text[i], b[2 * i]) << i;
			EXPECT_EQ(0, b[2 * i + 1]) << i;
		}
		EXPECT_EQ(0, c.name[c.len]);
		addresses.insert(c.name);
	}
	EXPECT_EQ(5u, addresses.size());
}

TEST_F(SfmNames, RecognisedUnderEachCaseRule)
{
	const struct {
		std::u16string name;
		bool insensitive, sensitive;
	} cases[] = {
		{u"AFP_AfpInfo", true, true},
		{u"AFP_DeskTop", true, true},
		{u"AFP_IdIndex", true, true},
		{u"AFP_Resource", true, true},
		{u"Comments", true, true},
		{u"afp_resource", true, false},
		{u"AFP_RESOURCE", true, false},
		{u"afp_afpinfo", true, false},
		{u"AFP_Desktop", true, false},
		{u"COMMENTS", true, false},
		{u"AFP_Resource1", false, false}, // a unit more
		{u"AFP_Resourc", false, false},   // a unit less
		{u"AFP_AfpInfo ", false, false},
		{u"Comment", false, false},
		{u"Commentsx", false, false},
		{u"AFP_Resource\uf029", false, false},
		{u"AFP_", false, false},
		{u"$I30", false, false},
		{u"com.apple.ResourceFork", false, false},
		{u"s0", false, false},
		{u"", false, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.insensitive, is_sfm(c.name)) << (int)(&c - cases);
	NVolSetCaseSensitive(vol_.get());
	for (const auto &c : cases)
		EXPECT_EQ(c.sensitive, is_sfm(c.name)) << (int)(&c - cases);
}

// A name stored in the constants' own memory, with a shorter length, is not the name.
TEST_F(SfmNames, LengthMustMatch)
{
	EXPECT_TRUE(ntfs_is_sfm_name(vol_.get(), NTFS_SFM_RESOURCEFORK_NAME, 12));
	EXPECT_FALSE(ntfs_is_sfm_name(vol_.get(), NTFS_SFM_RESOURCEFORK_NAME, 11));
	EXPECT_FALSE(ntfs_is_sfm_name(vol_.get(), NTFS_SFM_AFPINFO_NAME, 12)); // with its zero unit
	EXPECT_FALSE(ntfs_is_sfm_name(vol_.get(), NTFS_SFM_COMMENTS_NAME, 0));
}

// The streams on the populated volume: the Finder information and resource fork that ntfs-3g
// wrote are reserved names, the file's other streams are not.
TEST_F(SfmNames, StreamsOnVolume)
{
	const std::string img = kt::fixture("populated.img");
	ASSERT_FALSE(img.empty());
	std::set<std::string> reserved, other;
	for (const char *path : {"/finder.txt", "/streams.txt", "/names/lower.txt"}) {
		std::string mft_no, istat;
		ASSERT_EQ(0, kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &mft_no));
		ASSERT_EQ(0, kt::run("istat " + kt::shq(img) + " " + std::to_string(std::stoul(mft_no)),
				     &istat));
		const std::regex re("\\$DATA \\(128-[0-9]+\\) +Name: ([^ ]+) ");
		for (std::sregex_iterator it(istat.begin(), istat.end(), re), end; it != end; ++it) {
			const std::string name = (*it)[1];
			if (name == "N/A")
				continue;
			const std::u16string u(name.begin(), name.end()); // ASCII names
			(is_sfm(u) ? reserved : other).insert(name);
		}
	}
	EXPECT_EQ((std::set<std::string>{"AFP_AfpInfo", "AFP_Resource"}), reserved);
	EXPECT_EQ((std::set<std::string>{"s0", "s1", "s2", "s3", "s4", "my.xattr"}), other);
}

} // namespace

// The default security descriptor entries: the 384-byte block and its four entries byte for byte
// (descriptor header, ACL, the one ACE, the Everyone SIDs), their hashes, the hash and rotation
// helpers, and the failure to allocate the block.
#include <gtest/gtest.h>

#include "sk/testctl.h"

#include "support/kext_globals.h"
#include "ntfs_secure.h"
#include "ntfs_vfsops.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

class DefaultSds : public ::testing::Test {
protected:
	void SetUp() override { sk::log_clear(); }
	void TearDown() override { ntfs_default_sds_entries_deinit(); }

	kt::KextGlobals globals_{"com.tevrin.filesystems.ntfs.secure"};
	OSMallocTag tag_ = globals_.tag();
};

// The expected 92 bytes of one entry, written out from the format rather than from the code.
std::vector<u8> expected_entry(u32 hash, u16 control, u8 ace_flags)
{
	const u8 everyone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
	std::vector<u8> e(92, 0);
	auto put16 = [&](size_t at, u16 v) { e[at] = (u8)v; e[at + 1] = (u8)(v >> 8); };
	auto put32 = [&](size_t at, u32 v) {
		for (int i = 0; i < 4; i++)
			e[at + i] = (u8)(v >> (8 * i));
	};
	put32(0, hash);   // hash
	put32(4, 0);      // security id
	put32(16, 92);    // length
	const size_t sd = 20;
	e[sd + 0] = 1;    // revision
	put16(sd + 2, control);
	put32(sd + 4, 48); // owner
	put32(sd + 8, 60); // group
	put32(sd + 12, 0); // no SACL
	put32(sd + 16, 20); // DACL
	e[sd + 20] = 2;    // ACL revision
	put16(sd + 22, 28); // ACL size
	put16(sd + 24, 1);  // one ACE
	e[sd + 28] = 0;     // access allowed
	e[sd + 29] = ace_flags;
	put16(sd + 30, 20);
	put32(sd + 32, 0x001F01FF);
	memcpy(&e[sd + 36], everyone, 12);
	memcpy(&e[sd + 48], everyone, 12);
	memcpy(&e[sd + 60], everyone, 12);
	return e;
}

TEST_F(DefaultSds, BlockHoldsTheFourEntriesByteForByte)
{
	ASSERT_EQ(0, ntfs_default_sds_entries_init());
	EXPECT_EQ(1u, sk::tag_live_count(tag_));
	EXPECT_EQ(384u, sk::tag_live_bytes(tag_));
	const u8 *block = (const u8 *)ntfs_file_sds_entry;
	struct Case {
		const char *what;
		SDS_ENTRY *entry;
		size_t offset;
		u32 hash;
		u16 control;
		u8 ace_flags;
	} cases[] = {
		{"file", ntfs_file_sds_entry, 0, 0x038B02A3, 0x9404, 0},
		{"directory", ntfs_dir_sds_entry, 96, 0x038B0363, 0x9404, 3},
		{"file, old form", ntfs_file_sds_entry_old, 192, 0x038A62A3, 0x8004, 0},
		{"directory, old form", ntfs_dir_sds_entry_old, 288, 0x038A6363, 0x8004, 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ((const void *)(block + c.offset), (const void *)c.entry);
		std::vector<u8> got(block + c.offset, block + c.offset + 96);
		std::vector<u8> want = expected_entry(c.hash, c.control, c.ace_flags);
		want.resize(96, 0); // the step's padding stays zero
		EXPECT_EQ(want, got);
		const SECURITY_DESCRIPTOR_RELATIVE *sd =
				(const SECURITY_DESCRIPTOR_RELATIVE *)(block + c.offset + 20);
		EXPECT_EQ(c.hash, ntfs_security_hash(sd, 72));
		EXPECT_EQ(c.hash, le32_to_cpu(c.entry->hash));
	}
}

TEST_F(DefaultSds, AllocationFailureReportsAndLeavesNothing)
{
	sk::alloc_fail_scope scope;
	sk::alloc_fail_nth(1);
	EXPECT_EQ(ENOMEM, ntfs_default_sds_entries_init());
	EXPECT_EQ(nullptr, ntfs_file_sds_entry);
	EXPECT_EQ(nullptr, ntfs_dir_sds_entry);
	EXPECT_EQ(nullptr, ntfs_file_sds_entry_old);
	EXPECT_EQ(nullptr, ntfs_dir_sds_entry_old);
	EXPECT_EQ(0u, sk::tag_live_count(tag_));
	EXPECT_EQ(std::vector<std::string>{"NTFS-fs error (pid 0): ntfs_default_sds_entries_init(): "
				"Failed to allocate memory for the default $Secure/$DATA/$SDS entries."},
			sk::log_lines());
	// A later attempt succeeds.
	sk::alloc_fail_off();
	EXPECT_EQ(0, ntfs_default_sds_entries_init());
	EXPECT_NE(nullptr, ntfs_dir_sds_entry_old);
}

TEST_F(DefaultSds, DeinitFreesAndClearsAndMayRepeat)
{
	ASSERT_EQ(0, ntfs_default_sds_entries_init());
	ntfs_default_sds_entries_deinit();
	EXPECT_EQ(0u, sk::tag_live_count(tag_));
	EXPECT_EQ(nullptr, ntfs_file_sds_entry);
	EXPECT_EQ(nullptr, ntfs_dir_sds_entry_old);
	ntfs_default_sds_entries_deinit();
	EXPECT_EQ(0u, sk::tag_live_count(tag_));
}

TEST(SecurityHash, WordsRotateAndTrailingBytesAreIgnored)
{
	struct Case {
		std::vector<u8> bytes;
		u32 length;
		u32 hash;
	} cases[] = {
		{std::vector<u8>(72, 0), 72, 0},
		{{1, 0, 0, 0}, 4, 1},
		{{1, 0, 0, 0, 2, 0, 0, 0}, 8, 10},                    // rol(1, 3) + 2
		{{0, 0, 0, 0x80, 0, 0, 0, 0}, 8, 4},                  // the top bit wraps round
		{{0x78, 0x56, 0x34, 0x12}, 4, 0x12345678},            // little-endian words
		{{1, 0, 0, 0, 0xff, 0xff, 0xff}, 7, 1},                // a partial word is ignored
		{{1, 0, 0, 0, 0xff, 0xff, 0xff}, 3, 0},                // no complete word
		{{0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0}, 8, 0},          // rol(~0, 3) + 1 wraps to 0
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.hash, ntfs_security_hash((const SECURITY_DESCRIPTOR_RELATIVE *)c.bytes.data(),
						   c.length))
				<< c.length << " bytes";
}

TEST(SecurityHash, Rotation)
{
	struct Case {
		u32 word;
		unsigned shift;
		u32 result;
	} cases[] = {
		{0x80000001, 1, 0x00000003}, {0x12345678, 0, 0x12345678}, {0x12345678, 32, 0x12345678},
		{0x12345678, 4, 0x23456781}, {0x00000001, 31, 0x80000000}, {0xF0000000, 3, 0x80000007},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.result, ntfs_rol32(c.word, c.shift)) << c.word << " by " << c.shift;
}

} // namespace

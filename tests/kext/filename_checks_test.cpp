// The $FILE_NAME checks of an inode's record on crafted MFT records in memory: whether a record
// lives in $Extend, with every damage the check refuses (link counts, flags, the indexed mark, a
// value too short for its fixed part or for its name, a value at an odd offset) answered with
// EIO and its message, never a read past the value.
#include <gtest/gtest.h>

#include "support/kext_globals.h"
#include "ntfs_attr.h"
#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_unistr.h"
#include "ntfs_volume.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// SetUp gives the volume the matching shift of 10, so the two must change together.
constexpr u32 kRecordSize = 1024;

// One resident attribute record: type, value, flags and resident flags.
struct Attr {
	// filename() and record() pass this on as a host-order number; record() does the conversion to
	// little-endian.
	u32 type;
	std::vector<u8> value;
	u16 flags = 0;
	u8 resident_flags = 0;
};

// Builds the value alone, without an attribute header. The fixed part is 66 bytes, so "file" gives
// 66 + 2 * 4 = 74 bytes, with the name length in byte 0x40, the byte that the damage cases edit.
std::vector<u8> filename_value(u64 parent, const std::u16string &name, u8 space)
{
	std::vector<u8> v(sizeof(FILENAME_ATTR) + 2 * name.size(), 0);
	FILENAME_ATTR *fn = (FILENAME_ATTR *)v.data();
	// The parent's record number, cut to 16 bits, doubles as its sequence number.
	fn->parent_directory = MK_LE_MREF(parent, (u16)parent);
	// The length is a single byte, so names must stay within 255 units; 256 would be stored as 0.
	fn->file_name_length = (u8)name.size();
	fn->filename_type = space;
	for (size_t i = 0; i < name.size(); i++)
		fn->file_name[i] = cpu_to_le16((u16)name[i]);
	return v;
}

// The result passes every check as it stands: no attribute flags, and the indexed mark that a name
// must carry. Damage is made by editing a copy of it.
Attr filename(u64 parent, const std::u16string &name, u8 space = FILENAME_POSIX)
{
	return {AT_FILENAME, filename_value(parent, name, space), 0, RESIDENT_ATTR_IS_INDEXED};
}

// A base MFT record in the clear holding $STANDARD_INFORMATION and the attributes, with no slack
// after the end marker beyond the record's size.
std::vector<u8> record(u16 link_count, const std::vector<Attr> &attrs)
{
	// Fields not set below stay zero, which makes each attribute resident and unnamed.
	std::vector<u8> r(kRecordSize, 0);
	MFT_RECORD *m = (MFT_RECORD *)r.data();
	m->magic = cpu_to_le32(MAGIC_FILE);
	m->usa_ofs = cpu_to_le16(MFT_RECORD_USA_OFS);
	// One entry for the update sequence number and one for each 512-byte sector: 1024 / 512 + 1 =
	// 3.
	m->usa_count = cpu_to_le16(kRecordSize / 512 + 1);
	m->sequence_number = cpu_to_le16(1);
	m->link_count = cpu_to_le16(link_count);
	// The same 56 is the starting offset of the loop below and of the walk in the odd-offset test.
	m->attrs_offset = cpu_to_le16(56);
	m->flags = cpu_to_le16(MFT_RECORD_IN_USE);
	m->bytes_allocated = cpu_to_le32(kRecordSize);
	// Attributes are written in the order given, and NTFS keeps them in ascending order of type,
	// so $STANDARD_INFORMATION comes first and callers pass only types that sort after it. All of
	// them plus 8 bytes for the end must fit in kRecordSize.
	std::vector<Attr> all = {{AT_STANDARD_INFORMATION, std::vector<u8>(48, 0)}};
	all.insert(all.end(), attrs.begin(), attrs.end());
	u32 ofs = 56;
	u16 instance = 0;
	for (const Attr &x : all) {
		// Attribute records are 8-byte aligned: a sum of 98 becomes 104, while 72 stays 72. The
		// value length below keeps the unrounded size.
		const u32 len = (u32)((ATTR_RECORD_RESIDENT_SIZE + x.value.size() + 7) & ~7ul);
		ATTR_RECORD *a = (ATTR_RECORD *)(r.data() + ofs);
		a->type = cpu_to_le32(x.type);
		a->length = cpu_to_le32(len);
		a->flags = cpu_to_le16(x.flags);
		a->instance = cpu_to_le16(instance++);
		a->value_length = cpu_to_le32((u32)x.value.size());
		a->value_offset = cpu_to_le16(ATTR_RECORD_RESIDENT_SIZE);
		a->resident_flags = x.resident_flags;
		memcpy(r.data() + ofs + ATTR_RECORD_RESIDENT_SIZE, x.value.data(), x.value.size());
		ofs += len;
	}
	*(le32 *)(r.data() + ofs) = cpu_to_le32(AT_END);
	// The end marker takes 4 bytes and is padded to 8 to keep the used size aligned.
	m->bytes_in_use = cpu_to_le32(ofs + 8);
	// Must be above every instance number handed out in the loop.
	m->next_attr_instance = cpu_to_le16(instance);
	return r;
}

// Holds just enough of a volume and a base inode for the attribute search to run on a record in
// memory.
class ExtendedSystem : public ::testing::Test {
protected:
	void SetUp() override
	{
		upcase_.resize(NTFS_DEFAULT_UPCASE_LEN);
		// The size is passed in bytes, not in characters.
		ntfs_upcase_table_generate(upcase_.data(), (int)(upcase_.size() * sizeof(ntfschar)));
		vol_ = std::make_unique<ntfs_volume>();
		vol_->mft_record_size = kRecordSize;
		vol_->mft_record_size_shift = 10;
		vol_->upcase = upcase_.data();
		vol_->upcase_len = (u32)upcase_.size();
		ni_ = std::make_unique<ntfs_inode>();
		ni_->vol = vol_.get();
		ni_->mft_no = 0x30;
		ni_->nr_extents = 0;
		// Drops lines logged earlier, so that a test sees only those of its own checks.
		kt::take_ntfs_log();
	}

	// Runs the check on the record; the log lines it made are in log_.
	errno_t check(std::vector<u8> &rec, bool *is_system)
	{
		// A fresh context for each call makes the search begin at the record's first attribute.
		ntfs_attr_search_ctx ctx;
		ntfs_attr_search_ctx_init(&ctx, ni_.get(), (MFT_RECORD *)rec.data());
		const errno_t err = ntfs_inode_is_extended_system(&ctx, is_system);
		log_ = kt::take_ntfs_log();
		return err;
	}
	// Matches a part of a line, so the prefix that the logger puts before the message does not
	// matter.
	bool logged(const std::string &text) const
	{
		for (const std::string &l : log_)
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}

	// Declared first and therefore destroyed last, after the volume and the inode.
	kt::KextGlobals globals_{"com.tevrin.filesystems.ntfs.fncheck"};
	std::vector<ntfschar> upcase_;
	std::unique_ptr<ntfs_volume> vol_;
	std::unique_ptr<ntfs_inode> ni_;
	std::vector<std::string> log_;
};

// A long name and its DOS name count as two links, and one parent in $Extend is enough, even if it
// is not the first name's.
TEST_F(ExtendedSystem, ParentsAndLinkCountsOfWholeNames)
{
	struct Case {
		const char *what;
		u16 links;
		std::vector<Attr> names;
		bool is_system;
	} cases[] = {
		{"a name in $Extend", 1, {filename(SYSFILE_EXTEND, u"$Quota")}, true},
		{"a name in the root", 1, {filename(SYSFILE_ROOT, u"file")}, false},
		{"a long and a short name", 2,
		 {filename(SYSFILE_ROOT, u"long file name", FILENAME_WIN32),
		  filename(SYSFILE_ROOT, u"LONGFI~1", FILENAME_DOS)},
		 false},
		{"the second of two links in $Extend", 2,
		 {filename(SYSFILE_ROOT, u"a"), filename(SYSFILE_EXTEND, u"b")}, true},
		{"an empty name", 1, {filename(SYSFILE_ROOT, u"")}, false},
	};
	for (Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<u8> rec = record(c.links, c.names);
		// Starts as the opposite of the expected answer, so a check that returns 0 without storing
		// a result fails.
		bool is_system = !c.is_system;
		EXPECT_EQ(0, check(rec, &is_system));
		EXPECT_EQ(c.is_system, is_system);
		EXPECT_TRUE(log_.empty());
	}
}

// Every case returns EIO, so the message is what tells which check refused the record. The length
// cases sit right at the limits: 0x41 is one byte short of the 66-byte fixed part, and raising the
// length of "file" from 4 to 5 asks for 76 bytes of a 74-byte value.
TEST_F(ExtendedSystem, DamagedNamesAndLinkCountsAreRefused)
{
	// Applies one edit to an otherwise good name, so that no other damage can be the cause of the
	// refusal.
	auto with = [](std::function<void(Attr &)> edit) {
		Attr a = filename(SYSFILE_ROOT, u"file");
		edit(a);
		return a;
	};
	struct Case {
		const char *what;
		u16 links;
		std::vector<Attr> names;
		const char *message;
	} cases[] = {
		{"a link count of 0", 0, {filename(SYSFILE_ROOT, u"file")}, "Hard link count is zero."},
		{"more links than names", 2, {filename(SYSFILE_ROOT, u"file")},
		 "Hard link count does not match number of filename attributes."},
		{"fewer links than names", 1,
		 {filename(SYSFILE_ROOT, u"a"), filename(SYSFILE_ROOT, u"b")},
		 "Hard link count does not match number of filename attributes."},
		{"flags on a name", 1, {with([](Attr &a) { a.flags = ATTR_IS_SPARSE; })},
		 "Filename has invalid flags."},
		{"a name not indexed", 1, {with([](Attr &a) { a.resident_flags = 0; })},
		 "Filename is not indexed."},
		{"a value shorter than the fixed part", 1,
		 {with([](Attr &a) { a.value.resize(0x41); })}, "Filename attribute is corrupt."},
		{"a name one unit longer than the value holds", 1,
		 {with([](Attr &a) { a.value[0x40]++; })}, "Filename attribute is corrupt."},
		{"a name of 255 units in a value of 66 bytes", 1,
		 {with([](Attr &a) {
			 // The fixed part is whole here, but 255 units would need 66 + 510 = 576 bytes.
			 a.value.resize(sizeof(FILENAME_ATTR));
			 a.value[0x40] = 255;
		 })},
		 "Filename attribute is corrupt."},
		{"a bad name after a good one in $Extend's sibling", 2,
		 {filename(SYSFILE_ROOT, u"a"), with([](Attr &a) { a.value.resize(0x40); })},
		 "Filename attribute is corrupt."},
	};
	for (Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<u8> rec = record(c.links, c.names);
		bool is_system = true;
		EXPECT_EQ(EIO, check(rec, &is_system));
		EXPECT_TRUE(logged(c.message));
	}
}

// The name is otherwise good and lies in $Extend, so without the offset check the call would
// succeed.
TEST_F(ExtendedSystem, ValueAtAnOddOffsetIsNeverReadAsAName)
{
	std::vector<u8> rec = record(1, {filename(SYSFILE_EXTEND, u"file")});
	// Shift the value one byte on inside its record.
	for (ATTR_RECORD *a = (ATTR_RECORD *)(rec.data() + 56); le32_to_cpu(a->type) != AT_END;
	     a = (ATTR_RECORD *)((u8 *)a + le32_to_cpu(a->length))) {
		if (le32_to_cpu(a->type) != AT_FILENAME)
			continue;
		const u32 vlen = le32_to_cpu(a->value_length);
		u8 *v = (u8 *)a + ATTR_RECORD_RESIDENT_SIZE;
		// The ranges overlap, hence memmove. The 74-byte value leaves 6 bytes of padding in its
		// record, so after the move it still ends inside the attribute and only its odd offset is
		// wrong.
		memmove(v + 1, v, vlen);
		a->value_offset = cpu_to_le16(ATTR_RECORD_RESIDENT_SIZE + 1);
	}
	bool is_system = false;
	EXPECT_EQ(EIO, check(rec, &is_system));
}

} // namespace

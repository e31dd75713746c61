// Attribute definitions and in-record editing on crafted bytes: the $AttrDef look-up and checks
// (bounds, the attribute list's own limit, a table cut short), and the editors of one MFT record
// (gap opening, record and value resizing, bare resident insertion, removal) with their
// refusals, checked for bytes_in_use, 8-byte alignment, order and untouched bytes; and a seeded
// random sequence of edits compared with a model of the record's attributes.
#include "mft_test_support.h"

#include "sk/testctl.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace mftt;

namespace {

constexpr u32 kRec = 1024;

MFT_RECORD *M(Bytes &r) { return (MFT_RECORD *)r.data(); }
u32 in_use(const Bytes &r) { return le32_to_cpu(((const MFT_RECORD *)r.data())->bytes_in_use); }
u32 attrs_ofs(const Bytes &r) { return le16_to_cpu(((const MFT_RECORD *)r.data())->attrs_offset); }
ATTR_RECORD *at(Bytes &r, u32 ofs) { return (ATTR_RECORD *)(r.data() + ofs); }
u32 get32(const Bytes &b, size_t o) { return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | (u32)b[o + 3] << 24; }
u16 get16(const Bytes &b, size_t o) { return (u16)(b[o] | b[o + 1] << 8); }

// The records of r from attrs_offset as byte strings, after checking that every one is whole
// and 8-byte aligned and that bytes_in_use ends just after the end marker. Fails the test and
// returns what it has so far otherwise.
std::vector<Bytes> records_of(Bytes &r)
{
	std::vector<Bytes> out;
	u32 ofs = attrs_ofs(r);
	for (;;) {
		EXPECT_EQ(0u, ofs & 7) << "record at " << ofs;
		EXPECT_LE(ofs + 8, in_use(r));
		if (ofs + 8 > in_use(r))
			return out;
		ATTR_RECORD *a = at(r, ofs);
		EXPECT_TRUE(ntfs_attr_record_is_sane(M(r), a)) << "record at " << ofs;
		if (le32_to_cpu(a->type) == AT_END) {
			EXPECT_EQ(ofs + 8, in_use(r));
			return out;
		}
		const u32 len = le32_to_cpu(a->length);
		EXPECT_EQ(0u, len & 7);
		if (!len || !ntfs_attr_record_is_sane(M(r), a))
			return out;
		out.emplace_back(r.begin() + ofs, r.begin() + ofs + len);
		ofs += len;
	}
}

Bytes val(size_t n, u8 v) { return Bytes(n, v); }

// Whether the first n bytes of a and b agree, bytes_in_use (which the edits change) aside.
bool same_head(const Bytes &a, const Bytes &b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if ((i < 24 || i >= 28) && a[i] != b[i])
			return false;
	return true;
}

// A record holding $STANDARD_INFORMATION, a $FILE_NAME and a named $DATA (stream "ab").
Bytes sample()
{
	return make_record(kRec, {resident_attr(AT_STANDARD_INFORMATION, u"", val(48, 0x11), 0),
			resident_attr(AT_FILENAME, u"", val(74, 0x22), 1),
			resident_attr(AT_DATA, u"ab", val(5, 0x33), 2)});
}

// Offsets of the three records of sample().
constexpr u32 kA0 = 56, kA1 = kA0 + 72, kA2 = kA1 + 104, kEnd = kA2 + 40;

TEST(AttrEditRecord, SampleLayoutIsAsTheTestsAssume)
{
	Bytes r = sample();
	ASSERT_EQ(kA0, attrs_ofs(r));
	ASSERT_EQ(3u, records_of(r).size());
	ASSERT_EQ(kEnd + 8, in_use(r));
	EXPECT_EQ(AT_END, get32(r, kEnd));
}

// ---------------------------------------------------------------------------------------------
// Opening a gap

TEST(AttrEditRecord, MakeSpaceOpensAZeroedRoundedGapAndShiftsTheRest)
{
	struct Case {
		u32 pos, size, gap;
	} cases[] = {
		{kA0, 13, 16}, {kA1, 24, 24}, {kA2, 1, 8}, {kEnd, 100, 104}, {kA1, 8, 8},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("pos " + std::to_string(c.pos) + " size " + std::to_string(c.size));
		Bytes r = sample();
		const Bytes before = r;
		ASSERT_EQ(0, ntfs_attr_record_make_space(M(r), at(r, c.pos), c.size));
		EXPECT_EQ(kEnd + 8 + c.gap, in_use(r));
		EXPECT_EQ(c.gap, get32(r, c.pos + 4));
		for (u32 i = c.pos; i < c.pos + c.gap; i++) {
			if (i < c.pos + 4 || i >= c.pos + 8) {
				ASSERT_EQ(0, r[i]) << "gap byte " << i;
			}
		}
		// Everything before stays, everything from the position on moved up by the gap.
		EXPECT_TRUE(same_head(before, r, c.pos));
		EXPECT_TRUE(std::equal(before.begin() + c.pos, before.begin() + kEnd + 8,
				r.begin() + c.pos + c.gap));
	}
}

TEST(AttrEditRecord, MakeSpaceTakesExactlyTheFreeBytesAndRefusesOneMore)
{
	const u32 free = kRec - (kEnd + 8);
	for (const u32 size : {free - 7, free + 1}) {
		// free - 7 rounds up to exactly the free bytes; free + 1 rounds up past them.
		Bytes r = sample();
		const Bytes before = r;
		const errno_t err = ntfs_attr_record_make_space(M(r), at(r, kA1), size);
		if (size < free) {
			EXPECT_EQ(0, err);
			EXPECT_EQ(kRec, in_use(r));
			EXPECT_EQ(3u + 1, records_of(r).size());
		} else {
			EXPECT_EQ(ENOSPC, err);
			EXPECT_EQ(before, r);
		}
	}
}

TEST(AttrEditRecord, EditorsRefuseBadPositionsAndLeaveTheRecordAlone)
{
	struct Case {
		const char *what;
		u32 pos;
	} cases[] = {
		{"inside the header", 48},
		{"misaligned", kA1 + 4},
		{"past the end marker", kEnd + 8},
		{"far past bytes_in_use", kRec - 8},
		{"past the record", kRec + 64},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes r = sample();
		r.resize(kRec + 128, 0); // room so that far positions are addressable
		const Bytes before = r;
		ATTR_RECORD *a = at(r, c.pos);
		EXPECT_EQ(EINVAL, ntfs_attr_record_make_space(M(r), a, 16));
		EXPECT_EQ(EINVAL, ntfs_resident_attr_record_insert_internal(M(r), a, AT_DATA, nullptr, 0, 8));
		EXPECT_EQ(EINVAL, ntfs_attr_record_resize(M(r), a, 64));
		EXPECT_EQ(EINVAL, ntfs_resident_attr_value_resize(M(r), a, 8));
		ntfs_attr_record_delete_internal(M(r), a);
		EXPECT_FALSE(ntfs_attr_record_is_only_one(M(r), a));
		EXPECT_EQ(before, r);
	}
	// A zero-sized gap would write a length of 0 over the record at the position.
	Bytes r = sample();
	const Bytes before = r;
	EXPECT_EQ(EINVAL, ntfs_attr_record_make_space(M(r), at(r, kA1), 0));
	EXPECT_EQ(before, r);
}

// ---------------------------------------------------------------------------------------------
// Resizing records and values, removing records

TEST(AttrEditRecord, RecordResizeTable)
{
	struct Case {
		u32 pos, new_size;
		errno_t err;
		u32 new_len; // the record's length afterwards (0: removed)
		bool whole;  // the records are whole afterwards (a shrink cuts the value)
	} cases[] = {
		{kA1, 104, 0, 104, true},    // its own length: nothing happens
		{kA1, 100, 0, 104, true},    // rounds to its own length
		{kA1, 201, 0, 208, true},    // grows
		{kA1, 24, 0, 24, false},     // shrinks to a bare header
		{kA2, 40 + kRec - (kEnd + 8), 0, 40 + kRec - (kEnd + 8), true}, // every free byte
		{kA2, 41 + kRec - (kEnd + 8), ENOSPC, 40, true},
		{kA0, 16, EINVAL, 72, true}, // below a resident header
		{kA1, 0, 0, 0, true},        // removes the record's bytes
		{kEnd, 64, EINVAL, 0, true}, // the end marker is not a record
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("pos " + std::to_string(c.pos) + " new size " + std::to_string(c.new_size));
		Bytes r = sample();
		const Bytes before = r;
		const u32 old_len = c.pos == kEnd ? 0 : get32(r, c.pos + 4);
		ASSERT_EQ(c.err, ntfs_attr_record_resize(M(r), at(r, c.pos), c.new_size));
		if (c.err || c.new_len == old_len) {
			EXPECT_EQ(before, r);
			continue;
		}
		EXPECT_EQ(kEnd + 8 - old_len + c.new_len, in_use(r));
		// What comes before the record, and its head but the length, are kept.
		EXPECT_TRUE(same_head(before, r, c.pos));
		const u32 keep = std::min(old_len, c.new_len);
		if (keep) {
			EXPECT_TRUE(std::equal(before.begin() + c.pos, before.begin() + c.pos + 4,
					r.begin() + c.pos));
			EXPECT_TRUE(std::equal(before.begin() + c.pos + 8, before.begin() + c.pos + keep,
					r.begin() + c.pos + 8));
		}
		if (c.new_len) {
			EXPECT_EQ(c.new_len, get32(r, c.pos + 4));
			for (u32 i = c.pos + old_len; i < c.pos + c.new_len; i++)
				ASSERT_EQ(0, r[i]) << "grown byte " << i;
		}
		EXPECT_TRUE(std::equal(before.begin() + c.pos + old_len, before.begin() + kEnd + 8,
				r.begin() + c.pos + c.new_len));
		if (c.whole)
			records_of(r);
	}
}

TEST(AttrEditRecord, ValueResizeZeroesGrowthAndKeepsTheRecordAligned)
{
	struct Case {
		u32 new_value;
		errno_t err;
		u32 rec_len;
	} cases[] = {
		{5, 0, 40}, {8, 0, 40}, {9, 0, 48}, {0, 0, 32}, {1, 0, 40}, {300, 0, 336},
		{kRec - (kEnd + 8) + 8, 0, kRec - (kEnd + 8) + 40},
		{kRec - (kEnd + 8) + 9, ENOSPC, 40},
		{0xFFFFFFF0u, ENOSPC, 40},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("value " + std::to_string(c.new_value));
		Bytes r = sample();
		const Bytes before = r;
		ASSERT_EQ(c.err, ntfs_resident_attr_value_resize(M(r), at(r, kA2), c.new_value));
		if (c.err) {
			EXPECT_EQ(before, r);
			continue;
		}
		ATTR_RECORD *a = at(r, kA2);
		EXPECT_EQ(c.rec_len, le32_to_cpu(a->length));
		EXPECT_EQ(c.new_value, le32_to_cpu(a->value_length));
		EXPECT_EQ(32, le16_to_cpu(a->value_offset));
		for (u32 i = 0; i < c.new_value; i++)
			ASSERT_EQ(i < 5 ? 0x33 : 0, r[kA2 + 32 + i]) << "value byte " << i;
		EXPECT_EQ(kA2 + c.rec_len + 8, in_use(r));
		EXPECT_EQ(AT_END, get32(r, kA2 + c.rec_len));
		ASSERT_EQ(3u, records_of(r).size());
	}
}

TEST(AttrEditRecord, ValueResizeRefusesNonResidentRecords)
{
	Bytes pairs;
	add_pair(pairs, 4, 100);
	pairs.push_back(0);
	Bytes r = make_record(kRec, {resident_attr(AT_STANDARD_INFORMATION, u"", val(48, 1)),
			nonresident_attr(AT_DATA, u"", 0, 3, pairs, 16384, 16384, 16384)});
	const Bytes before = r;
	EXPECT_EQ(EINVAL, ntfs_resident_attr_value_resize(M(r), at(r, kA0 + 72), 16));
	EXPECT_EQ(before, r);
	// A non-resident record is not shrunk below its header either.
	EXPECT_EQ(EINVAL, ntfs_attr_record_resize(M(r), at(r, kA0 + 72), 56));
	EXPECT_EQ(before, r);
}

TEST(AttrEditRecord, DeleteInternalRemovesOneRecordAndNothingElse)
{
	for (const u32 pos : {kA0, kA1, kA2}) {
		Bytes r = sample();
		std::vector<Bytes> recs = records_of(r);
		const size_t idx = pos == kA0 ? 0 : pos == kA1 ? 1 : 2;
		const u32 len = (u32)recs[idx].size();
		ntfs_attr_record_delete_internal(M(r), at(r, pos));
		recs.erase(recs.begin() + (long)idx);
		EXPECT_EQ(recs, records_of(r));
		EXPECT_EQ(kEnd + 8 - len, in_use(r));
	}
	// The end marker stays.
	Bytes r = sample();
	const Bytes before = r;
	ntfs_attr_record_delete_internal(M(r), at(r, kEnd));
	EXPECT_EQ(before, r);
}

TEST(AttrEditRecord, IsOnlyOne)
{
	Bytes one = make_record(kRec, {resident_attr(AT_DATA, u"", val(10, 1))});
	EXPECT_TRUE(ntfs_attr_record_is_only_one(M(one), at(one, kA0)));
	Bytes r = sample();
	EXPECT_FALSE(ntfs_attr_record_is_only_one(M(r), at(r, kA0)));
	EXPECT_FALSE(ntfs_attr_record_is_only_one(M(r), at(r, kA2))); // last, but not first
	Bytes none = make_record(kRec, {});
	EXPECT_FALSE(ntfs_attr_record_is_only_one(M(none), at(none, kA0)));
	// A length that runs past bytes_in_use is not read past it.
	put32(one, kA0 + 4, kRec);
	EXPECT_FALSE(ntfs_attr_record_is_only_one(M(one), at(one, kA0)));
}

// ---------------------------------------------------------------------------------------------
// Bare resident insertion

TEST(AttrEditRecord, ResidentInsertLaysOutNameAndValue)
{
	struct Case {
		u32 type;
		std::u16string name;
		u32 value_len;
		u16 value_offset;
		u32 rec_len;
		u8 resident_flags;
	} cases[] = {
		{AT_DATA, u"", 0, 24, 24, 0},
		{AT_DATA, u"abc", 10, 32, 48, 0},
		{AT_DATA, u"abcd", 8, 32, 40, 0},
		{AT_DATA, u"abcde", 1, 40, 48, 0},
		{AT_FILENAME, u"", 66, 24, 96, RESIDENT_ATTR_IS_INDEXED},
		{AT_INDEX_ROOT, u"$I30", 48, 32, 80, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.type) + " name length " + std::to_string(c.name.size()));
		Bytes r = sample();
		put16(r, 40, 7); // next_attr_instance
		const std::vector<ntfschar> name = N(c.name);
		ASSERT_EQ(0, ntfs_resident_attr_record_insert_internal(M(r), at(r, kA2), c.type,
				name.data(), (u8)name.size(), c.value_len));
		ATTR_RECORD *a = at(r, kA2);
		EXPECT_EQ(c.type, le32_to_cpu(a->type));
		EXPECT_EQ(c.rec_len, le32_to_cpu(a->length));
		EXPECT_EQ(0, a->non_resident);
		EXPECT_EQ(c.name.size(), a->name_length);
		EXPECT_EQ(24, le16_to_cpu(a->name_offset));
		EXPECT_EQ(0, le16_to_cpu(a->flags));
		EXPECT_EQ(7, le16_to_cpu(a->instance));
		EXPECT_EQ(8, get16(r, 40));
		EXPECT_EQ(c.value_len, le32_to_cpu(a->value_length));
		EXPECT_EQ(c.value_offset, le16_to_cpu(a->value_offset));
		EXPECT_EQ(c.resident_flags, a->resident_flags);
		for (size_t i = 0; i < c.name.size(); i++)
			EXPECT_EQ((u16)c.name[i], get16(r, kA2 + 24 + 2 * i));
		for (u32 i = c.value_offset; i < c.rec_len; i++)
			ASSERT_EQ(0, r[kA2 + i]) << "value byte " << i;
		const std::vector<Bytes> recs = records_of(r);
		ASSERT_EQ(4u, recs.size());
		EXPECT_EQ(AT_DATA, get32(recs[3], 0)); // the record that was there follows
		EXPECT_EQ(kEnd + 8 + c.rec_len, in_use(r));
	}
}

TEST(AttrEditRecord, ResidentInsertInstancesAreConsecutiveAndWrap)
{
	Bytes r = sample();
	put16(r, 40, 0xFFFE);
	for (const u16 want : {0xFFFE, 0xFFFF, 0x0000, 0x0001}) {
		ASSERT_EQ(0, ntfs_resident_attr_record_insert_internal(M(r), at(r, kA0), AT_EA, nullptr,
				0, 4));
		EXPECT_EQ(want, le16_to_cpu(at(r, kA0)->instance));
		EXPECT_EQ((u16)(want + 1), get16(r, 40));
	}
	EXPECT_EQ(7u, records_of(r).size());
}

TEST(AttrEditRecord, ResidentInsertRefusesWhatDoesNotFit)
{
	const u32 free = kRec - (kEnd + 8);
	struct Case {
		u8 name_len;
		u32 value_len;
		errno_t err;
	} cases[] = {
		{0, free - 24, 0}, {0, free - 23, ENOSPC}, {4, free - 32, 0}, {4, free - 31, ENOSPC},
		{0, 0xFFFFFFFFu, ENOSPC}, {255, 0xFFFFFE00u, ENOSPC},
	};
	std::vector<ntfschar> name(255, cpu_to_le16('x'));
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.name_len) + "/" + std::to_string(c.value_len));
		Bytes r = sample();
		const Bytes before = r;
		ASSERT_EQ(c.err, ntfs_resident_attr_record_insert_internal(M(r), at(r, kA1), AT_DATA,
				name.data(), c.name_len, c.value_len));
		if (c.err)
			EXPECT_EQ(before, r);
		else
			EXPECT_EQ(kRec, in_use(r));
	}
}

// ---------------------------------------------------------------------------------------------
// A seeded random sequence of edits against a model of the record's attributes

TEST(AttrEditRecord, RandomEditsAgreeWithAModel)
{
	for (const u32 size : {1024u, 4096u}) {
		std::mt19937 rng(size * 7919u);
		std::vector<Bytes> model;
		Bytes r = make_record(size, model);
		u16 next_instance = 0;
		put16(r, 40, 0);
		for (int step = 0; step < 3000; step++) {
			SCOPED_TRACE("size " + std::to_string(size) + " step " + std::to_string(step));
			const u32 used = in_use(r);
			const u32 free = size - used;
			// Offsets of the model's records.
			std::vector<u32> ofs;
			u32 o = attrs_ofs(r);
			for (const Bytes &b : model) {
				ofs.push_back(o);
				o += (u32)b.size();
			}
			const size_t idx = model.empty() ? 0 : rng() % (model.size() + 1);
			const int op = model.empty() ? 0 : (int)(rng() % 4);
			if (op == 0) { // insert before idx (or at the end marker)
				const u8 name_len = (u8)(rng() % 6);
				const u32 value_len = rng() % 200;
				std::u16string name;
				for (int i = 0; i < name_len; i++)
					name.push_back((char16_t)('a' + rng() % 26));
				const std::vector<ntfschar> nm = N(name);
				const u32 pos = idx < model.size() ? ofs[idx] : o;
				const errno_t err = ntfs_resident_attr_record_insert_internal(M(r), at(r, pos),
						AT_DATA, nm.data(), name_len, value_len);
				Bytes rec = resident_attr(AT_DATA, name, Bytes(value_len, 0), next_instance);
				if (rec.size() > free) {
					ASSERT_EQ(ENOSPC, err);
					continue;
				}
				ASSERT_EQ(0, err);
				next_instance++;
				// The value gets a pattern, in the record and in the model, so that later
				// moves of the bytes are seen.
				const u32 vofs = get16(rec, 20);
				for (u32 i = 0; i < value_len; i++)
					r[pos + vofs + i] = rec[vofs + i] = (u8)(step + i);
				model.insert(model.begin() + (long)std::min(idx, model.size()), rec);
			} else if (idx == model.size()) {
				continue;
			} else if (op == 1) { // remove
				ntfs_attr_record_delete_internal(M(r), at(r, ofs[idx]));
				model.erase(model.begin() + (long)idx);
			} else { // resize the value
				Bytes &rec = model[idx];
				const u32 vofs = get16(rec, 20);
				const u32 old_v = get32(rec, 16);
				const u32 new_v = rng() % 300;
				const u32 new_len = align8(vofs + new_v);
				const errno_t err = ntfs_resident_attr_value_resize(M(r), at(r, ofs[idx]), new_v);
				if (new_len > rec.size() && new_len - rec.size() > free) {
					ASSERT_EQ(ENOSPC, err);
					continue;
				}
				ASSERT_EQ(0, err);
				Bytes grown(new_len, 0);
				std::copy(rec.begin(), rec.begin() + vofs + std::min(old_v, new_v), grown.begin());
				put32(grown, 4, new_len);
				put32(grown, 16, new_v);
				rec = grown;
			}
			ASSERT_EQ(model, records_of(r));
			ASSERT_EQ(next_instance, get16(r, 40));
		}
	}
}

// ---------------------------------------------------------------------------------------------
// $AttrDef

// A table of entries (type, flags, min, max), ended by a type-0 entry unless told otherwise.
std::vector<ATTR_DEF> attrdef(std::initializer_list<std::tuple<u32, u32, s64, s64>> entries,
		bool terminated = true)
{
	std::vector<ATTR_DEF> t;
	for (const auto &[type, flags, min, max] : entries) {
		ATTR_DEF d{};
		d.type = cpu_to_le32(type);
		d.flags = cpu_to_le32(flags);
		d.min_size = cpu_to_sle64(min);
		d.max_size = cpu_to_sle64(max);
		t.push_back(d);
	}
	if (terminated)
		t.push_back(ATTR_DEF{});
	return t;
}

struct AttrDefVol {
	explicit AttrDefVol(std::vector<ATTR_DEF> t, s32 size = -1) : table(std::move(t))
	{
		vol.attrdef = table.data();
		vol.attrdef_size = size >= 0 ? size : (s32)(table.size() * sizeof(ATTR_DEF));
	}
	std::vector<ATTR_DEF> table;
	ntfs_volume vol{};
};

AttrDefVol standard_table()
{
	return AttrDefVol(attrdef({
		{AT_STANDARD_INFORMATION, ATTR_DEF_RESIDENT, 48, 72},
		{AT_ATTRIBUTE_LIST, 0, 0, -1},
		{AT_FILENAME, ATTR_DEF_RESIDENT | ATTR_DEF_INDEXABLE, 68, 578},
		{AT_OBJECT_ID, ATTR_DEF_RESIDENT, 0, 256},
		{AT_DATA, 0, 0, -1},
		{AT_INDEX_ROOT, ATTR_DEF_RESIDENT, 0, -1},
		{AT_INDEX_ALLOCATION, 0, 0, -1},
		{AT_EA, 0, 0, 0x10000},
		{0x80000000u, 0, 0, 0}, // a type above 0x7fffffff is compared unsigned
	}));
}

TEST(AttrDef, FindWalksTheSortedTable)
{
	AttrDefVol t = standard_table();
	struct Case {
		u32 type;
		int index; // -1: none
	} cases[] = {
		{AT_STANDARD_INFORMATION, 0}, {AT_FILENAME, 2}, {AT_DATA, 4}, {AT_EA, 7},
		{0x80000000u, 8}, {AT_VOLUME_NAME, -1}, {0x05, -1}, {AT_END, -1}, {AT_BITMAP, -1},
	};
	for (const Case &c : cases) {
		const ATTR_DEF *d = ntfs_attr_find_in_attrdef(&t.vol, c.type);
		if (c.index < 0)
			EXPECT_EQ(nullptr, d) << std::hex << c.type;
		else
			EXPECT_EQ(&t.table[(size_t)c.index], d) << std::hex << c.type;
	}
}

TEST(AttrDef, FindReadsOnlyWholeEntriesInsideTheTable)
{
	// No terminator, and the size cuts the last entry: it is not read.
	AttrDefVol t(attrdef({{AT_STANDARD_INFORMATION, 0, 0, 0}, {AT_DATA, 0, 0, 0}}, false),
			(s32)(sizeof(ATTR_DEF) + sizeof(ATTR_DEF) - 1));
	EXPECT_NE(nullptr, ntfs_attr_find_in_attrdef(&t.vol, AT_STANDARD_INFORMATION));
	EXPECT_EQ(nullptr, ntfs_attr_find_in_attrdef(&t.vol, AT_DATA));
	t.vol.attrdef_size = 2 * sizeof(ATTR_DEF);
	EXPECT_NE(nullptr, ntfs_attr_find_in_attrdef(&t.vol, AT_DATA));
	// A type-0 entry ends the table even when entries follow.
	AttrDefVol z(attrdef({{AT_STANDARD_INFORMATION, 0, 0, 0}, {0, 0, 0, 0}, {AT_DATA, 0, 0, 0}}));
	EXPECT_EQ(nullptr, ntfs_attr_find_in_attrdef(&z.vol, AT_DATA));
	t.vol.attrdef_size = 0;
	EXPECT_EQ(nullptr, ntfs_attr_find_in_attrdef(&t.vol, AT_STANDARD_INFORMATION));
	t.vol.attrdef_size = -5;
	EXPECT_EQ(nullptr, ntfs_attr_find_in_attrdef(&t.vol, AT_STANDARD_INFORMATION));
}

TEST(AttrDef, SizeBoundsAndResidencyChecks)
{
	AttrDefVol t = standard_table();
	struct Case {
		u32 type;
		s64 size;
		errno_t bounds;
	} cases[] = {
		{AT_STANDARD_INFORMATION, 47, ERANGE}, {AT_STANDARD_INFORMATION, 48, 0},
		{AT_STANDARD_INFORMATION, 72, 0}, {AT_STANDARD_INFORMATION, 73, ERANGE},
		{AT_FILENAME, 68, 0}, {AT_FILENAME, 579, ERANGE},
		{AT_DATA, 0, 0}, {AT_DATA, 1ll << 50, 0},         // min 0 and max -1: no bounds
		{AT_ATTRIBUTE_LIST, 0x40000, 0}, {AT_ATTRIBUTE_LIST, 0x40001, ERANGE},
		{AT_EA, 0x10000, 0}, {AT_EA, 0x10001, ERANGE},
		{0x80000000u, 12345, 0},                            // both bounds 0
		{AT_VOLUME_NAME, 10, ENOENT}, {AT_BITMAP, 0, ENOENT},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.bounds, ntfs_attr_size_bounds_check(&t.vol, c.type, c.size))
				<< std::hex << c.type << " " << std::dec << c.size;
	// The attribute list's own limit is applied without the table.
	AttrDefVol empty(attrdef({}));
	EXPECT_EQ(ERANGE, ntfs_attr_size_bounds_check(&empty.vol, AT_ATTRIBUTE_LIST, 0x40001));
	EXPECT_EQ(ENOENT, ntfs_attr_size_bounds_check(&empty.vol, AT_ATTRIBUTE_LIST, 0x40000));

	struct Res {
		u32 type;
		errno_t non_resident, resident;
	} res[] = {
		{AT_STANDARD_INFORMATION, EPERM, 0}, {AT_FILENAME, EPERM, 0}, {AT_DATA, 0, 0},
		{AT_INDEX_ALLOCATION, 0, EPERM}, {AT_ATTRIBUTE_LIST, 0, 0}, {AT_VOLUME_NAME, ENOENT, 0},
		{AT_BITMAP, ENOENT, 0},
	};
	for (const Res &c : res) {
		EXPECT_EQ(c.non_resident, ntfs_attr_can_be_non_resident(&t.vol, c.type)) << std::hex << c.type;
		EXPECT_EQ(c.resident, ntfs_attr_can_be_resident(&t.vol, c.type)) << std::hex << c.type;
	}
}

TEST(AttrDef, BrokenInvariantsPanic)
{
	AttrDefVol t = standard_table();
	sk::panic_throws throws;
	struct Case {
		const char *text;
		std::function<void()> call;
	} cases[] = {
		{"ntfs_attr_find_in_attrdef(): !type\n", [&] { ntfs_attr_find_in_attrdef(&t.vol, 0); }},
		{"ntfs_attr_size_bounds_check(): size < 0\n",
				[&] { ntfs_attr_size_bounds_check(&t.vol, AT_DATA, -1); }},
		{"ntfs_attr_find_in_attrdef(): !vol->attrdef\n", [&] {
			ntfs_volume none{};
			ntfs_attr_can_be_non_resident(&none, AT_DATA);
		}},
	};
	for (const Case &c : cases) {
		try {
			c.call();
			ADD_FAILURE() << "no panic: " << c.text;
		} catch (const sk::kernel_panic &p) {
			EXPECT_EQ(c.text, p.message());
		}
	}
	sk::log_clear();
}

} // namespace

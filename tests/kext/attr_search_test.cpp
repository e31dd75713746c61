// Attribute search on crafted records: the insertion points of failed searches in one record,
// names, values and iteration, every damaged attribute record refused as corruption, the walk of
// an attribute list into extent records (steering by lowest vcn, entries whose instance is not
// there, stale and foreign extent references, the extent array growing), and the runlist
// fragments mapped on demand with the caller's context handed back.
#include "mft_test_support.h"

#include <functional>
#include <string>
#include <vector>

using namespace mftt;

namespace {

constexpr u32 kRec = 1024;

bool log_has(const std::vector<std::string> &log, const std::string &needle)
{
	for (const std::string &l : log)
		if (l.find(needle) != std::string::npos)
			return true;
	return false;
}

Bytes value(size_t n, u8 v) { return Bytes(n, v); }

u32 attr_type(const ATTR_RECORD *a) { return le32_to_cpu(a->type); }

std::u16string attr_name(const ATTR_RECORD *a)
{
	std::u16string s;
	const u8 *p = (const u8 *)a + le16_to_cpu(a->name_offset);
	for (u32 i = 0; i < a->name_length; i++)
		s.push_back((char16_t)(p[2 * i] | p[2 * i + 1] << 8));
	return s;
}

// A mapped record of one inode with a search context in the test's frame.
struct Mapped {
	Mapped(MftVolume &v, u64 n, const Bytes &rec) : v_(v)
	{
		v.put(n, rec);
		ni = v.inode(n);
		EXPECT_EQ(0, ntfs_mft_record_map(ni, &m));
		ntfs_attr_search_ctx_init(&ctx, ni, m);
	}
	~Mapped()
	{
		ntfs_attr_search_ctx_reinit(&ctx);
		if (ni->mrec)
			ntfs_mft_record_unmap(ni);
	}
	errno_t find(u32 type, const ntfschar *name = nullptr, u32 name_len = 0,
			const Bytes *val = nullptr)
	{
		return ntfs_attr_lookup(type, name, name_len, 0, val ? val->data() : nullptr,
				val ? (u32)val->size() : 0, &ctx);
	}
	MftVolume &v_;
	ntfs_inode *ni = nullptr;
	MFT_RECORD *m = nullptr;
	ntfs_attr_search_ctx ctx{};
};

TEST(AttrSearchRecord, FailedSearchesStopAtTheInsertionPoint)
{
	MftVolume v(512, kRec, 16);
	const Bytes rec = make_record(kRec, {
		resident_attr(AT_STANDARD_INFORMATION, u"", value(48, 1)),
		resident_attr(AT_FILENAME, u"", value(70, 2)),
		resident_attr(AT_DATA, u"Beta", value(8, 3)),
		resident_attr(AT_DATA, u"Delta", value(8, 4)),
		resident_attr(AT_INDEX_ROOT, u"$I30", value(32, 5)),
		resident_attr(AT_BITMAP, u"", value(8, 0x10)),
		resident_attr(AT_BITMAP, u"", value(12, 0x10)),
		resident_attr(AT_BITMAP, u"", value(8, 0x20)),
	});
	Mapped r(v, 3, rec);
	auto beta = N(u"Beta"), alpha = N(u"Alpha"), charlie = N(u"Charlie"), lower = N(u"beta");

	EXPECT_EQ(ENOENT, r.find(AT_END));
	EXPECT_EQ(AT_END, attr_type(r.ctx.a));
	ntfs_attr_search_ctx_reinit(&r.ctx);
	EXPECT_EQ(ENOENT, r.find(AT_OBJECT_ID));
	EXPECT_EQ(AT_DATA, attr_type(r.ctx.a)); // the first record sorting after 0x40
	ntfs_attr_search_ctx_reinit(&r.ctx);
	// The unnamed $DATA would sort first: the named record is where it goes.
	EXPECT_EQ(ENOENT, r.find(AT_DATA, AT_UNNAMED, 0));
	EXPECT_EQ(u"Beta", attr_name(r.ctx.a));
	ntfs_attr_search_ctx_reinit(&r.ctx);
	EXPECT_EQ(0, r.find(AT_DATA));
	EXPECT_EQ(u"Beta", attr_name(r.ctx.a));
	EXPECT_EQ(0, r.find(AT_DATA)); // a repeated search continues after the match
	EXPECT_EQ(u"Delta", attr_name(r.ctx.a));
	ntfs_attr_search_ctx_reinit(&r.ctx);
	EXPECT_EQ(ENOENT, r.find(AT_DATA, alpha.data(), 5));
	EXPECT_EQ(u"Beta", attr_name(r.ctx.a));
	ntfs_attr_search_ctx_reinit(&r.ctx);
	EXPECT_EQ(ENOENT, r.find(AT_DATA, charlie.data(), 7));
	EXPECT_EQ(u"Delta", attr_name(r.ctx.a));
	ntfs_attr_search_ctx_reinit(&r.ctx);
	EXPECT_EQ(0, r.find(AT_DATA, beta.data(), 4));
	ntfs_attr_search_ctx_reinit(&r.ctx);
	EXPECT_EQ(0, r.find(AT_DATA, lower.data(), 4)); // case-insensitive volume

	// Values: a prefix of a stored value sorts before it; a longer value goes on.
	const Bytes v8(8, 0x10), v4(4, 0x10), v10(10, 0x10), v12(12, 0x10), v0f(8, 0x0F);
	ntfs_attr_search_ctx_reinit(&r.ctx);
	EXPECT_EQ(0, r.find(AT_BITMAP, AT_UNNAMED, 0, &v8));
	EXPECT_EQ(8u, le32_to_cpu(r.ctx.a->value_length));
	ntfs_attr_search_ctx_reinit(&r.ctx);
	EXPECT_EQ(ENOENT, r.find(AT_BITMAP, AT_UNNAMED, 0, &v4));
	EXPECT_EQ(8u, le32_to_cpu(r.ctx.a->value_length));
	ntfs_attr_search_ctx_reinit(&r.ctx);
	EXPECT_EQ(ENOENT, r.find(AT_BITMAP, AT_UNNAMED, 0, &v10));
	EXPECT_EQ(12u, le32_to_cpu(r.ctx.a->value_length));
	ntfs_attr_search_ctx_reinit(&r.ctx);
	EXPECT_EQ(0, r.find(AT_BITMAP, AT_UNNAMED, 0, &v12));
	ntfs_attr_search_ctx_reinit(&r.ctx);
	EXPECT_EQ(ENOENT, r.find(AT_BITMAP, AT_UNNAMED, 0, &v0f));
	EXPECT_EQ(8u, le32_to_cpu(r.ctx.a->value_length));

	// Iteration over every record, then ENOENT at the end marker.
	ntfs_attr_search_ctx_reinit(&r.ctx);
	r.ctx.is_iteration = 1;
	std::vector<u32> types;
	while (ntfs_attr_find_in_mft_record(0, nullptr, 0, nullptr, 0, &r.ctx) == 0)
		types.push_back(attr_type(r.ctx.a));
	EXPECT_EQ((std::vector<u32>{0x10, 0x30, 0x80, 0x80, 0x90, 0xB0, 0xB0, 0xB0}), types);
	EXPECT_EQ(AT_END, attr_type(r.ctx.a));
	EXPECT_EQ(ENOENT, ntfs_attr_find_in_mft_record(0, nullptr, 0, nullptr, 0, &r.ctx));
	EXPECT_TRUE(kt::take_ntfs_log().empty());
	EXPECT_FALSE(NVolErrors(&v.vol));
}

TEST(AttrSearchRecord, NamesDifferingInCaseDoNotMatchOnACaseSensitiveVolume)
{
	MftVolume v(512, kRec, 16);
	NVolSetCaseSensitive(&v.vol);
	Mapped r(v, 3, make_record(kRec, {resident_attr(AT_DATA, u"Beta", value(8, 3))}));
	auto lower = N(u"beta"), exact = N(u"Beta");
	EXPECT_EQ(ENOENT, r.find(AT_DATA, lower.data(), 4));
	ntfs_attr_search_ctx_reinit(&r.ctx);
	EXPECT_EQ(0, r.find(AT_DATA, exact.data(), 4));
}

// Every attribute record that does not lie whole in its record is refused, whether the search
// matches it or passes over it.
TEST(AttrSearchRecord, DamagedAttributeRecordsAreCorruption)
{
	struct Case {
		const char *what;
		std::function<void(Bytes &, u32 ofs)> damage; // ofs: the damaged $DATA record
	};
	const std::vector<Case> cases = {
		{"length 0", [](Bytes &r, u32 o) { put32(r, o + 4, 0); }},
		{"length not a multiple of 8", [](Bytes &r, u32 o) { put32(r, o + 4, 36); }},
		{"length below the resident header", [](Bytes &r, u32 o) { put32(r, o + 4, 16); }},
		{"length below the non-resident header",
		 [](Bytes &r, u32 o) { r[o + 8] = 1; put16(r, o + 32, 64); }},
		{"ending past bytes_in_use", [](Bytes &r, u32 o) { put32(r, o + 4, 1024 - o); }},
		{"name past the record", [](Bytes &r, u32 o) { r[o + 9] = 20; }},
		{"odd name offset", [](Bytes &r, u32 o) { r[o + 9] = 1; put16(r, o + 10, 25); }},
		{"value past the record", [](Bytes &r, u32 o) { put32(r, o + 16, 40); }},
		{"value offset not a multiple of 8", [](Bytes &r, u32 o) { put16(r, o + 20, 26); }},
		{"mapping pairs offset past the record",
		 [](Bytes &r, u32 o) { r[o + 8] = 1; put32(r, o + 4, 72); put16(r, o + 32, 72); }},
		{"mapping pairs offset inside the header",
		 [](Bytes &r, u32 o) { r[o + 8] = 1; put32(r, o + 4, 72); put16(r, o + 32, 40); }},
	};
	for (const Case &c : cases) {
		for (const bool passed_over : {false, true}) {
			SCOPED_TRACE(std::string(c.what) + (passed_over ? ", passed over" : ", matched"));
			MftVolume v(512, kRec, 16);
			Bytes rec = make_record(kRec, {
				resident_attr(AT_STANDARD_INFORMATION, u"", value(48, 1)),
				resident_attr(AT_DATA, u"", value(8, 3)),
				resident_attr(AT_DATA, u"", value(8, 3)),
			});
			const u32 si_len = align8(24 + 48);
			const u32 data_ofs = le16_to_cpu(((MFT_RECORD *)rec.data())->attrs_offset) + si_len;
			// A record long enough for the non-resident cases.
			c.damage(rec, data_ofs);
			Mapped r(v, 3, rec);
			const errno_t err = passed_over ? r.find(AT_INDEX_ROOT) : r.find(AT_DATA);
			EXPECT_EQ(EIO, err);
			EXPECT_TRUE(log_has(kt::take_ntfs_log(), "Inode is corrupt.  Run chkdsk."));
			EXPECT_TRUE(NVolErrors(&v.vol));
		}
	}
}

// ---------------------------------------------------------------------------------------------
// Attribute lists

// Base record 8 with an attribute list naming $STANDARD_INFORMATION in the base record and three
// extents of the unnamed $DATA (vcns 0, 100 and 200, each 100 clusters) in records 9, 10, 11.
struct ListedFile {
	explicit ListedFile(MftVolume &v, std::vector<Bytes> extra_entries = {}) : v_(v)
	{
		Bytes list;
		auto add = [&](const Bytes &e) { list.insert(list.end(), e.begin(), e.end()); };
		add(list_entry(AT_STANDARD_INFORMATION, u"", 0, 8, 1, 0));
		for (int i = 0; i < 3; i++)
			add(list_entry(AT_DATA, u"", 100 * i, 9 + i, 1, 0));
		for (const Bytes &e : extra_entries)
			add(e);
		entries = list;
		v.put(8, make_record(kRec, {
			resident_attr(AT_STANDARD_INFORMATION, u"", value(48, 1), 0),
			resident_attr(AT_ATTRIBUTE_LIST, u"", list, 1),
		}));
		for (int i = 0; i < 3; i++) {
			Bytes pairs;
			add_pair(pairs, 100, 1000 * (i + 1));
			pairs.push_back(0);
			v.put(9 + i, make_record(kRec, {nonresident_attr(AT_DATA, u"", 100 * i,
					100 * i + 99, pairs, 300 * 4096, 300 * 4096, 300 * 4096, 0)},
					1, MK_MREF(8, 1)));
		}
		ni = v.inode(8);
		ni->type = AT_DATA;
		ni->name = AT_UNNAMED;
		ni->name_len = 0;
		NInoSetAttrList(ni);
		NInoSetNonResident(ni);
		ni->allocated_size = ni->data_size = ni->initialized_size = 300 * 4096;
		ni->attr_list_alloc = 1024;
		ni->attr_list = (u8 *)OSMalloc(1024, ntfs_malloc_tag);
		std::memcpy(ni->attr_list, list.data(), list.size());
		ni->attr_list_size = (u32)list.size();
		EXPECT_EQ(0, ntfs_mft_record_map(ni, &m));
		ntfs_attr_search_ctx_init(&ctx, ni, m);
	}
	~ListedFile()
	{
		ntfs_attr_search_ctx_reinit(&ctx);
		if (ni->mrec)
			ntfs_mft_record_unmap(ni);
	}
	MftVolume &v_;
	Bytes entries;
	ntfs_inode *ni = nullptr;
	MFT_RECORD *m = nullptr;
	ntfs_attr_search_ctx ctx{};
};

TEST(AttrSearchList, LowestVcnSteersTheWalkToTheExtentHoldingIt)
{
	MftVolume v(512, kRec, 16);
	ListedFile f(v);
	struct Case {
		VCN lowest;
		u64 record;
	};
	for (const Case c : {Case{0, 9}, Case{99, 9}, Case{100, 10}, Case{150, 10}, Case{250, 11},
			Case{5000, 11}}) {
		SCOPED_TRACE("lowest vcn " + std::to_string(c.lowest));
		ntfs_attr_search_ctx_reinit(&f.ctx);
		ASSERT_EQ(0, ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, c.lowest, nullptr, 0, &f.ctx));
		EXPECT_EQ(c.record, f.ctx.ni->mft_no);
		EXPECT_EQ(f.ni, f.ctx.base_ni);
		EXPECT_EQ(f.ctx.ni->mrec, f.ctx.m);
		EXPECT_EQ(AT_DATA, attr_type(f.ctx.a));
		EXPECT_EQ(100 * (s64)(c.record - 9), sle64_to_cpu(f.ctx.a->lowest_vcn));
	}
	// Each extent record attached once, and unmapped again by the rewind.
	EXPECT_EQ(3, f.ni->nr_extents);
	ntfs_attr_search_ctx_reinit(&f.ctx);
	for (s32 i = 0; i < f.ni->nr_extents; i++)
		EXPECT_EQ(nullptr, f.ni->extent_nis[i]->mrec);
	// A walk without a vcn visits the extents in turn.
	std::vector<u64> seen;
	while (ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, 0, nullptr, 0, &f.ctx) == 0)
		seen.push_back(f.ctx.ni->mft_no);
	EXPECT_EQ((std::vector<u64>{9, 10, 11}), seen);
	EXPECT_EQ(f.ni, f.ctx.ni); // back in the base record after ENOENT
	EXPECT_TRUE(kt::take_ntfs_log().empty());
}

TEST(AttrSearchList, FailedSearchesLeaveBothInsertionPoints)
{
	MftVolume v(512, kRec, 16);
	ListedFile f(v);
	// $FILE_NAME is neither listed nor in the base record: the list insertion point is the
	// first $DATA entry, the record's is after $ATTRIBUTE_LIST (the end marker).
	EXPECT_EQ(ENOENT, ntfs_attr_lookup(AT_FILENAME, nullptr, 0, 0, nullptr, 0, &f.ctx));
	EXPECT_EQ(f.ni, f.ctx.ni);
	EXPECT_EQ(f.m, f.ctx.m);
	EXPECT_EQ(f.ctx.a, f.ctx.base_a);
	EXPECT_EQ(AT_END, attr_type(f.ctx.a));
	ASSERT_NE(nullptr, f.ctx.al_entry);
	EXPECT_EQ(AT_DATA, le32_to_cpu(f.ctx.al_entry->type));
	EXPECT_EQ(0, sle64_to_cpu(f.ctx.al_entry->lowest_vcn));
	// Past every entry: the list's end; the end marker search lands on the base record's.
	ntfs_attr_search_ctx_reinit(&f.ctx);
	EXPECT_EQ(ENOENT, ntfs_attr_lookup(AT_BITMAP, nullptr, 0, 0, nullptr, 0, &f.ctx));
	EXPECT_EQ((u8 *)f.ni->attr_list + f.ni->attr_list_size, (u8 *)f.ctx.al_entry);
	EXPECT_EQ(AT_END, attr_type(f.ctx.a));
	ntfs_attr_search_ctx_reinit(&f.ctx);
	EXPECT_EQ(ENOENT, ntfs_attr_lookup(AT_END, nullptr, 0, 0, nullptr, 0, &f.ctx));
	EXPECT_EQ(AT_END, attr_type(f.ctx.a));
	EXPECT_EQ(f.m, f.ctx.m);
	EXPECT_EQ(nullptr, f.ctx.base_ni);
}

TEST(AttrSearchList, AnEntryWhoseInstanceIsNotInItsRecordIsPassedOver)
{
	MftVolume v(512, kRec, 16);
	// A named stream listed in record 9 under an instance that record does not hold, then the
	// same stream in the base record... listed after it, so the walk goes on to it.
	ListedFile f(v, {list_entry(AT_BITMAP, u"", 0, 9, 1, 7), list_entry(AT_BITMAP, u"", 0, 8, 1, 5)});
	// Put the $BITMAP with instance 5 into the base record.
	ntfs_attr_search_ctx_reinit(&f.ctx);
	ntfs_mft_record_unmap(f.ni);
	v.put(8, make_record(kRec, {
		resident_attr(AT_STANDARD_INFORMATION, u"", value(48, 1), 0),
		resident_attr(AT_ATTRIBUTE_LIST, u"", f.entries, 1),
		resident_attr(AT_BITMAP, u"", value(8, 0xB), 5),
	}));
	v.drop_cache();
	ASSERT_EQ(0, ntfs_mft_record_map(f.ni, &f.m));
	ntfs_attr_search_ctx_init(&f.ctx, f.ni, f.m);
	ASSERT_EQ(0, ntfs_attr_lookup(AT_BITMAP, AT_UNNAMED, 0, 0, nullptr, 0, &f.ctx));
	EXPECT_EQ(8u, f.ctx.ni->mft_no);
	EXPECT_EQ(5, le16_to_cpu(f.ctx.a->instance));
	EXPECT_TRUE(kt::take_ntfs_log().empty());
	EXPECT_FALSE(NVolErrors(&v.vol));
}

TEST(AttrSearchList, StaleAndForeignExtentReferencesAreRefused)
{
	{
		MftVolume v(512, kRec, 16);
		ListedFile f(v, {list_entry(AT_BITMAP, u"", 0, 12, 9, 0)});
		v.put(12, make_record(kRec, {resident_attr(AT_BITMAP, u"", value(8, 1))}, 3,
				MK_MREF(8, 1)));
		EXPECT_EQ(EIO, ntfs_attr_lookup(AT_BITMAP, AT_UNNAMED, 0, 0, nullptr, 0, &f.ctx));
		auto log = kt::take_ntfs_log();
		EXPECT_TRUE(log_has(log, "Found stale extent mft reference!  Corrupt file system.  "
					 "Run chkdsk."));
		EXPECT_TRUE(log_has(log, "Failed to map extent mft record 0xc of base inode 0x8. "
					 "Unmount and run chkdsk."));
		EXPECT_EQ(f.ni, f.ctx.ni);
		EXPECT_EQ(0, f.ni->nr_extents);
		EXPECT_TRUE(NVolErrors(&v.vol));
	}
	{
		// Record 12 is an extent of record 13, not of 8: never attached to 8.
		MftVolume v(512, kRec, 16);
		ListedFile f(v, {list_entry(AT_BITMAP, u"", 0, 12, 1, 0)});
		v.put(12, make_record(kRec, {resident_attr(AT_BITMAP, u"", value(8, 1))}, 1,
				MK_MREF(13, 1)));
		EXPECT_EQ(EIO, ntfs_attr_lookup(AT_BITMAP, AT_UNNAMED, 0, 0, nullptr, 0, &f.ctx));
		auto log = kt::take_ntfs_log();
		EXPECT_TRUE(log_has(log, "Extent mft record 0xc names base mft record 0xd, not 0x8.  "
					 "Run chkdsk."));
		EXPECT_EQ(0, f.ni->nr_extents);
		EXPECT_EQ(f.ni, f.ctx.ni);
		EXPECT_TRUE(NVolErrors(&v.vol));
	}
	{
		// A base record mapped as an extent of another file (base reference 0).
		MftVolume v(512, kRec, 16);
		ListedFile f(v, {list_entry(AT_BITMAP, u"", 0, 12, 1, 0)});
		v.put(12, make_record(kRec, {resident_attr(AT_BITMAP, u"", value(8, 1))}));
		EXPECT_EQ(EIO, ntfs_attr_lookup(AT_BITMAP, AT_UNNAMED, 0, 0, nullptr, 0, &f.ctx));
		EXPECT_EQ(0, f.ni->nr_extents);
	}
}

// Each damage makes the entry unsound, and a search that walks over it fails as corruption.
TEST(AttrSearchList, DamagedListEntriesAreCorruption)
{
	struct Case {
		const char *what;
		std::function<void(Bytes &)> damage; // on the fourth entry (the last $DATA)
	};
	const std::vector<Case> cases = {
		{"length 0", [](Bytes &e) { put16(e, 4, 0); }},
		{"length not a multiple of 8", [](Bytes &e) { put16(e, 4, 26); }},
		{"length below the entry's head", [](Bytes &e) { put16(e, 4, 16); }},
		{"length past the list", [](Bytes &e) { put16(e, 4, 64); }},
		{"name past the entry", [](Bytes &e) { e[6] = 8; }},
		{"odd name offset", [](Bytes &e) { e[6] = 1; e[7] = 25; }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		MftVolume v(512, kRec, 16);
		ListedFile f(v);
		Bytes list(f.ni->attr_list, f.ni->attr_list + f.ni->attr_list_size);
		Bytes e(list.end() - 32, list.end());
		c.damage(e);
		std::memcpy(f.ni->attr_list + f.ni->attr_list_size - 32, e.data(), 32);
		EXPECT_FALSE(ntfs_attr_list_entry_is_sane(f.ni->attr_list, f.ni->attr_list_size,
				(const ATTR_LIST_ENTRY *)(f.ni->attr_list + f.ni->attr_list_size - 32)));
		EXPECT_EQ(EIO, ntfs_attr_lookup(AT_BITMAP, AT_UNNAMED, 0, 0, nullptr, 0, &f.ctx));
		EXPECT_TRUE(log_has(kt::take_ntfs_log(), "Base inode 0x8 contains corrupt attribute "
					"list attribute. Unmount and run chkdsk."));
		EXPECT_TRUE(NVolErrors(&v.vol));
		EXPECT_EQ(f.ni, f.ctx.ni);
	}
}

TEST(AttrSearchList, TheExtentArrayGrowsFourPointersAtATime)
{
	MftVolume v(512, kRec, 24);
	std::vector<Bytes> extra;
	for (int i = 0; i < 3; i++)
		extra.push_back(list_entry(AT_BITMAP, u"", 0, 12 + i, 1, 0));
	ListedFile f(v, extra);
	for (int i = 0; i < 3; i++)
		v.put(12 + i, make_record(kRec, {resident_attr(AT_BITMAP, u"", value(8, (u8)i))}, 1,
				MK_MREF(8, 1)));
	ntfs_attr_search_ctx_reinit(&f.ctx);
	int found = 0;
	while (ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, 0, nullptr, 0, &f.ctx) == 0)
		found++;
	EXPECT_EQ(3, found);
	EXPECT_EQ(3, f.ni->nr_extents);
	EXPECT_EQ(32u, f.ni->extent_alloc);
	ntfs_attr_search_ctx_reinit(&f.ctx);
	while (ntfs_attr_lookup(AT_BITMAP, AT_UNNAMED, 0, 0, nullptr, 0, &f.ctx) == 0)
		found++;
	EXPECT_EQ(6, found);
	EXPECT_EQ(6, f.ni->nr_extents);
	EXPECT_EQ(64u, f.ni->extent_alloc);
	for (s32 i = 0; i < f.ni->nr_extents; i++)
		EXPECT_EQ(9u + (u64)i, f.ni->extent_nis[i]->mft_no);
}

// ---------------------------------------------------------------------------------------------
// Runlists on demand

TEST(AttrRunlist, TheWholeRunlistIsReadExtentAfterExtent)
{
	MftVolume v(512, kRec, 16);
	ListedFile f(v);
	ntfs_attr_search_ctx_reinit(&f.ctx);
	ntfs_mft_record_unmap(f.ni);
	ASSERT_EQ(0, ntfs_attr_map_runlist(f.ni));
	ASSERT_EQ(4u, f.ni->rl.elements);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(100 * i, f.ni->rl.rl[i].vcn);
		EXPECT_EQ(1000 * (i + 1), f.ni->rl.rl[i].lcn);
		EXPECT_EQ(100, f.ni->rl.rl[i].length);
	}
	EXPECT_EQ(LCN_ENOENT, f.ni->rl.rl[3].lcn);
	EXPECT_EQ(0u, sk::locks_held());
	ASSERT_EQ(0, ntfs_mft_record_map(f.ni, &f.m));
	ntfs_attr_search_ctx_init(&f.ctx, f.ni, f.m);
}

TEST(AttrRunlist, ABrokenExtentChainIsCorruption)
{
	MftVolume v(512, kRec, 16);
	ListedFile f(v);
	ntfs_attr_search_ctx_reinit(&f.ctx);
	ntfs_mft_record_unmap(f.ni);
	// The second extent claims to start at vcn 120.
	Bytes pairs;
	add_pair(pairs, 80, 2000);
	pairs.push_back(0);
	v.put(10, make_record(kRec, {nonresident_attr(AT_DATA, u"", 120, 199, pairs, 0, 0, 0, 0)}, 1,
			MK_MREF(8, 1)));
	EXPECT_EQ(EIO, ntfs_attr_map_runlist(f.ni));
	auto log = kt::take_ntfs_log();
	EXPECT_TRUE(log_has(log, "Inode 0x8 contains corrupt attribute extent, run chkdsk."));
	EXPECT_TRUE(log_has(log, "ntfs_attr_map_runlist(): Failed (error 5)."));
	EXPECT_TRUE(NVolErrors(&v.vol));
	EXPECT_EQ(0u, sk::locks_held());
	ASSERT_EQ(0, ntfs_mft_record_map(f.ni, &f.m));
	ntfs_attr_search_ctx_init(&f.ctx, f.ni, f.m);
}

TEST(AttrRunlist, VcnsAreTranslatedMappingOnlyTheFragmentTheyNeed)
{
	MftVolume v(512, kRec, 16);
	ListedFile f(v);
	ntfs_attr_search_ctx_reinit(&f.ctx);
	ntfs_mft_record_unmap(f.ni);
	for (const bool write_locked : {false, true}) {
		SCOPED_TRACE(write_locked ? "write locked" : "shared");
		if (f.ni->rl.alloc)
			OSFree(f.ni->rl.rl, f.ni->rl.alloc, ntfs_malloc_tag);
		f.ni->rl.rl = nullptr;
		f.ni->rl.alloc = f.ni->rl.elements = 0;
		write_locked ? lck_rw_lock_exclusive(&f.ni->rl.lock) : lck_rw_lock_shared(&f.ni->rl.lock);
		s64 clusters = 0;
		EXPECT_EQ(2000 + 50, ntfs_attr_vcn_to_lcn_nolock(f.ni, 150, write_locked, &clusters));
		EXPECT_EQ(50, clusters);
		// Only the second extent was decoded.
		EXPECT_EQ(LCN_NOT_MAPPED, ntfs_rl_vcn_to_lcn(f.ni->rl.rl, 50, nullptr));
		EXPECT_EQ(1000 + 50, ntfs_attr_vcn_to_lcn_nolock(f.ni, 50, write_locked, nullptr));
		EXPECT_EQ(3000 + 99, ntfs_attr_vcn_to_lcn_nolock(f.ni, 299, write_locked, nullptr));
		EXPECT_EQ(LCN_ENOENT, ntfs_attr_vcn_to_lcn_nolock(f.ni, 300, write_locked, nullptr));
		EXPECT_EQ(write_locked, sk::rw_held_exclusive(&f.ni->rl.lock));
		EXPECT_EQ(!write_locked, sk::rw_held_shared(&f.ni->rl.lock));
		write_locked ? lck_rw_unlock_exclusive(&f.ni->rl.lock)
			     : lck_rw_unlock_shared(&f.ni->rl.lock);
		EXPECT_TRUE(kt::take_ntfs_log().empty());
	}
	// The same with every upgrade failing: the lock is taken again and the answer is the same.
	if (f.ni->rl.alloc)
		OSFree(f.ni->rl.rl, f.ni->rl.alloc, ntfs_malloc_tag);
	f.ni->rl.rl = nullptr;
	f.ni->rl.alloc = f.ni->rl.elements = 0;
	sk::upgrade_fail_always();
	lck_rw_lock_shared(&f.ni->rl.lock);
	EXPECT_EQ(3000 + 1, ntfs_attr_vcn_to_lcn_nolock(f.ni, 201, false, nullptr));
	EXPECT_TRUE(sk::rw_held_shared(&f.ni->rl.lock));
	lck_rw_unlock_shared(&f.ni->rl.lock);
	sk::upgrade_fail_off();

	// Nothing allocated: no runlist needed and nothing reported.
	ntfs_inode *empty = v.inode(14);
	NInoSetNonResident(empty);
	empty->type = AT_DATA;
	empty->name = AT_UNNAMED;
	lck_rw_lock_shared(&empty->rl.lock);
	EXPECT_EQ(LCN_ENOENT, ntfs_attr_vcn_to_lcn_nolock(empty, 0, false, nullptr));
	lck_rw_unlock_shared(&empty->rl.lock);
	lck_rw_lock_exclusive(&empty->rl.lock);
	ntfs_rl_element *run = nullptr;
	EXPECT_EQ(ENOENT, ntfs_attr_find_vcn_nolock(empty, 0, &run, nullptr));
	lck_rw_unlock_exclusive(&empty->rl.lock);
	EXPECT_TRUE(kt::take_ntfs_log().empty());
	ASSERT_EQ(0, ntfs_mft_record_map(f.ni, &f.m));
	ntfs_attr_search_ctx_init(&f.ctx, f.ni, f.m);
}

// The caller's context on the first extent is handed back on it (its record mapped again) after
// the fragment of the third extent was mapped through it.
TEST(AttrRunlist, TheCallersContextIsHandedBackWhereItWas)
{
	MftVolume v(512, kRec, 16);
	ListedFile f(v);
	ASSERT_EQ(0, ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, 0, nullptr, 0, &f.ctx));
	ntfs_inode *first = f.ctx.ni;
	ASSERT_EQ(9u, first->mft_no);
	const size_t a_ofs = (size_t)((u8 *)f.ctx.a - (u8 *)f.ctx.m);
	lck_rw_lock_exclusive(&f.ni->rl.lock);
	ntfs_rl_element *run = nullptr;
	ASSERT_EQ(0, ntfs_attr_find_vcn_nolock(f.ni, 250, &run, &f.ctx));
	EXPECT_EQ(200, run->vcn);
	EXPECT_EQ(3000, run->lcn);
	// On its own record the context is used as it is.
	ASSERT_EQ(0, ntfs_attr_find_vcn_nolock(f.ni, 10, &run, &f.ctx));
	EXPECT_EQ(1000, run->lcn);
	lck_rw_unlock_exclusive(&f.ni->rl.lock);
	EXPECT_FALSE(f.ctx.is_error);
	EXPECT_EQ(first, f.ctx.ni);
	EXPECT_EQ(first->mrec, f.ctx.m);
	EXPECT_EQ(a_ofs, (size_t)((u8 *)f.ctx.a - (u8 *)f.ctx.m));
	EXPECT_EQ(0, sle64_to_cpu(f.ctx.a->lowest_vcn));
	// Extents 10 and 11 are unmapped again.
	for (s32 i = 0; i < f.ni->nr_extents; i++) {
		if (f.ni->extent_nis[i] != first) {
			EXPECT_EQ(nullptr, f.ni->extent_nis[i]->mrec);
		}
	}
	// The search goes on from there.
	ASSERT_EQ(0, ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, 0, nullptr, 0, &f.ctx));
	EXPECT_EQ(10u, f.ctx.ni->mft_no);
}

TEST(AttrRunlist, AResidentRecordReachedThroughTheListIsCorruption)
{
	MftVolume v(512, kRec, 16);
	ListedFile f(v);
	v.put(10, make_record(kRec, {resident_attr(AT_DATA, u"", value(8, 1))}, 1, MK_MREF(8, 1)));
	ntfs_attr_search_ctx_reinit(&f.ctx);
	ntfs_mft_record_unmap(f.ni);
	lck_rw_lock_exclusive(&f.ni->rl.lock);
	EXPECT_EQ(EIO, ntfs_map_runlist_nolock(f.ni, 150, nullptr));
	lck_rw_unlock_exclusive(&f.ni->rl.lock);
	EXPECT_TRUE(log_has(kt::take_ntfs_log(), "Run chkdsk."));
	EXPECT_TRUE(NVolErrors(&v.vol));
	EXPECT_EQ(0u, sk::locks_held());
	ASSERT_EQ(0, ntfs_mft_record_map(f.ni, &f.m));
	ntfs_attr_search_ctx_init(&f.ctx, f.ni, f.m);
}

} // namespace

namespace {

// An extent reference without a sequence number is not checked: the extent inode takes the
// record's own; once attached it is found again through the base inode's array.
TEST(AttrSearchList, AnExtentReferenceWithoutSequenceNumberTakesTheRecords)
{
	MftVolume v(512, kRec, 16);
	v.put(8, make_record(kRec, {resident_attr(AT_STANDARD_INFORMATION, u"", Bytes(48, 1))}));
	v.put(12, make_record(kRec, {resident_attr(AT_BITMAP, u"", Bytes(8, 1))}, 7, MK_MREF(8, 1)));
	ntfs_inode *base = v.inode(8);
	ntfs_inode *ext = nullptr;
	MFT_RECORD *m = nullptr;
	ASSERT_EQ(0, ntfs_extent_mft_record_map(base, MK_MREF(12, 0), &ext, &m));
	EXPECT_EQ(7, ext->seq_no);
	EXPECT_EQ(ext->mrec, m);
	ntfs_extent_mft_record_unmap(ext);
	ASSERT_EQ(1, base->nr_extents);
	EXPECT_EQ(ext, base->extent_nis[0]);
	ntfs_inode *again = nullptr;
	ASSERT_EQ(0, ntfs_extent_mft_record_map(base, MK_MREF(12, 7), &again, &m));
	EXPECT_EQ(ext, again);
	ntfs_extent_mft_record_unmap(again);
	// A reference of another sequence number is stale, and leaves the attached inode alone.
	EXPECT_EQ(EIO, ntfs_extent_mft_record_map(base, MK_MREF(12, 6), &again, &m));
	EXPECT_EQ(1, base->nr_extents);
	EXPECT_EQ(nullptr, ext->mrec);
	EXPECT_EQ(0u, sk::locks_held());
}

} // namespace

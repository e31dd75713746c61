// Attribute lists on crafted records: whether a list is still needed (with every kind of damaged
// entry refused as corruption), entries removed from the in-memory list with its buffer kept or
// shrunk, a list created in a base record that has room for it (also one longer than 1024 bytes
// in a 4 KiB record with many named streams), written back after it shrank and after it grew in
// place, and deleted again, the caller's search context kept on its attribute throughout.
#include "mft_test_support.h"

#include "ntfs_attr_list.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace mftt;

namespace {

Bytes value(size_t n, u8 v) { return Bytes(n, v); }

bool log_has(const std::vector<std::string> &log, const std::string &needle)
{
	for (const std::string &l : log)
		if (l.find(needle) != std::string::npos)
			return true;
	return false;
}

// A base inode whose in-memory list is the given bytes (allocated in 1024-byte steps).
void give_list(ntfs_inode *ni, const Bytes &list, u32 alloc = 0)
{
	if (!alloc)
		alloc = std::max(1024u, ((u32)list.size() + 1023) & ~1023u);
	NInoSetAttrList(ni);
	ni->attr_list_alloc = alloc;
	ni->attr_list = (u8 *)OSMalloc(alloc, ntfs_malloc_tag);
	std::memset(ni->attr_list, 0, alloc);
	if (!list.empty())
		std::memcpy(ni->attr_list, list.data(), list.size());
	ni->attr_list_size = (u32)list.size();
}

Bytes cat(const std::vector<Bytes> &parts)
{
	Bytes b;
	for (const Bytes &p : parts)
		b.insert(b.end(), p.begin(), p.end());
	return b;
}

std::u16string stream_name(int i)
{
	std::u16string s = u"s";
	s += (char16_t)(u'a' + i / 26 % 26);
	s += (char16_t)(u'a' + i % 26);
	s += u"xy"; // five units: a 40-byte entry
	return s;
}

// The attribute records of a mapped record, in order.
std::vector<ATTR_RECORD *> records(MFT_RECORD *m)
{
	std::vector<ATTR_RECORD *> v;
	u8 *p = (u8 *)m + le16_to_cpu(m->attrs_offset);
	while (le32_to_cpu(((ATTR_RECORD *)p)->type) != AT_END) {
		v.push_back((ATTR_RECORD *)p);
		p += le32_to_cpu(((ATTR_RECORD *)p)->length);
	}
	return v;
}

ATTR_RECORD *find_list_record(MFT_RECORD *m)
{
	for (ATTR_RECORD *a : records(m))
		if (le32_to_cpu(a->type) == AT_ATTRIBUTE_LIST)
			return a;
	return nullptr;
}

Bytes resident_value(const ATTR_RECORD *a)
{
	const u8 *v = (const u8 *)a + le16_to_cpu(a->value_offset);
	return Bytes(v, v + le32_to_cpu(a->value_length));
}

// The record image without the instance numbers (a list record's creation and deletion takes
// one).
Bytes without_instances(MFT_RECORD *m)
{
	Bytes b((u8 *)m, (u8 *)m + le32_to_cpu(m->bytes_in_use));
	put16(b, 40, 0);
	for (ATTR_RECORD *a : records(m))
		put16(b, (size_t)((u8 *)a - (u8 *)m) + 14, 0);
	return b;
}

// One base record mapped with a search context in the test's frame.
struct Base {
	Base(MftVolume &v, u64 n, const Bytes &rec) : v_(v)
	{
		v.put(n, rec);
		ni = v.inode(n);
		EXPECT_EQ(0, ntfs_mft_record_map(ni, &m));
		ntfs_attr_search_ctx_init(&ctx, ni, m);
	}
	~Base()
	{
		ntfs_attr_search_ctx_reinit(&ctx);
		if (ni->mrec)
			ntfs_mft_record_unmap(ni);
	}
	MftVolume &v_;
	ntfs_inode *ni = nullptr;
	MFT_RECORD *m = nullptr;
	ntfs_attr_search_ctx ctx{};
};

TEST(AttrListNeeded, OnlyAnEntryNamingAnotherRecordKeepsTheList)
{
	struct Case {
		const char *what;
		Bytes list;
		int skip; // index of the entry to skip, or -1
		bool needed;
	};
	const Bytes si = list_entry(AT_STANDARD_INFORMATION, u"", 0, 5, 1, 0);
	const Bytes fn = list_entry(AT_FILENAME, u"", 0, 5, 1, 1);
	const Bytes data_ext = list_entry(AT_DATA, u"", 0, 9, 3, 0);
	const Bytes stale_base = list_entry(AT_DATA, u"abc", 0, 5, 2, 2); // other sequence number
	const Case cases[] = {
		{"every entry in the base record", cat({si, fn}), -1, false},
		{"an entry in an extent record", cat({si, fn, data_ext}), -1, true},
		{"the only outside entry skipped", cat({si, fn, data_ext}), 2, false},
		{"a base entry skipped, the outside one kept", cat({si, data_ext}), 0, true},
		{"the base record number with another sequence number", cat({si, stale_base}), -1,
			true},
		{"an empty list", Bytes{}, -1, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		MftVolume v(512, 1024, 16);
		ntfs_inode *ni = v.inode(5);
		give_list(ni, c.list);
		ATTR_LIST_ENTRY *skip = nullptr;
		if (c.skip >= 0) {
			u32 ofs = 0;
			for (int i = 0; i < c.skip; i++)
				ofs += le16_to_cpu(((ATTR_LIST_ENTRY *)(ni->attr_list + ofs))->length);
			skip = (ATTR_LIST_ENTRY *)(ni->attr_list + ofs);
		}
		bool needed = !c.needed;
		EXPECT_EQ(0, ntfs_attr_list_is_needed(ni, skip, &needed));
		EXPECT_EQ(c.needed, needed);
		EXPECT_FALSE(NVolErrors(&v.vol));
		EXPECT_TRUE(kt::take_ntfs_log().empty());
	}
}

TEST(AttrListNeeded, DamagedEntriesAreCorruption)
{
	const Bytes si = list_entry(AT_STANDARD_INFORMATION, u"", 0, 5, 1, 0);
	struct Case {
		const char *what;
		Bytes list;
	};
	auto with_length = [&](u16 len) {
		Bytes e = list_entry(AT_DATA, u"", 0, 5, 1, 1);
		put16(e, 4, len);
		return cat({si, e});
	};
	Bytes name_outside = list_entry(AT_DATA, u"ab", 0, 5, 1, 1);
	name_outside[6] = 10; // 20 bytes of name from 26 in a 32-byte entry
	const Case cases[] = {
		{"length 0", with_length(0)},
		{"length shorter than the head", with_length(24)},
		{"length not a multiple of 8", with_length(36)},
		{"length past the list", with_length(40)},
		{"head past the list", cat({si, Bytes(16, 0)})},
		{"name outside the entry", cat({si, name_outside})},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		MftVolume v(512, 1024, 16);
		ntfs_inode *ni = v.inode(5);
		give_list(ni, c.list);
		bool needed = true;
		EXPECT_EQ(EIO, ntfs_attr_list_is_needed(ni, nullptr, &needed));
		EXPECT_FALSE(needed);
		EXPECT_TRUE(NVolErrors(&v.vol));
		EXPECT_TRUE(log_has(kt::take_ntfs_log(), "Attribute list attribute of mft_no 0x5 is "
				"corrupt.  Unmount and run chkdsk."));
	}
}

TEST(AttrListEntries, RemovalShrinksTheBufferInWholeKibibytes)
{
	struct Case {
		const char *what;
		u32 size, alloc;   // the list before
		u32 remove_at;     // offset of the removed 32-byte entry
		u32 new_alloc;
		bool new_buffer;
	};
	const Case cases[] = {
		{"1040 bytes in 2048: a new 1024-byte buffer", 1040, 2048, 64, 1024, true},
		{"1000 bytes in 1024: the buffer kept", 1000, 1024, 64, 1024, false},
		{"the entry before the last of 1000 bytes", 1000, 1024, 928, 1024, false},
		{"the first entry of 2080 bytes in 3072", 2080, 3072, 0, 2048, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		MftVolume v(512, 1024, 16);
		ntfs_inode *ni = v.inode(5);
		// 32-byte entries, the last one longer (a longer name) to make up the size.
		Bytes list;
		u32 i = 0;
		for (; list.size() + 32 <= c.size && (c.size - list.size() - 32 == 0 ||
				c.size - list.size() - 32 >= 40); i++)
			list = cat({list, list_entry(AT_DATA, u"", 0, 9 + i, 1, (u16)i)});
		if (list.size() < c.size) {
			const std::u16string name((c.size - list.size() - 26) / 2, u'n');
			list = cat({list, list_entry(AT_DATA, name, 0, 9 + i, 1, (u16)i)});
		}
		ASSERT_EQ(c.size, list.size());
		give_list(ni, list, c.alloc);
		u8 *old = ni->attr_list;
		ntfs_attr_list_entry_delete(ni, (ATTR_LIST_ENTRY *)(ni->attr_list + c.remove_at));
		Bytes want = list;
		want.erase(want.begin() + c.remove_at, want.begin() + c.remove_at + 32);
		EXPECT_EQ(c.size - 32, ni->attr_list_size);
		EXPECT_EQ(c.new_alloc, ni->attr_list_alloc);
		EXPECT_EQ(c.new_buffer, ni->attr_list != old);
		EXPECT_EQ(want, Bytes(ni->attr_list, ni->attr_list + ni->attr_list_size));
	}
}

TEST(AttrListEntries, RangesAreRemovedWhole)
{
	MftVolume v(512, 1024, 16);
	ntfs_inode *ni = v.inode(5);
	Bytes list;
	for (u32 i = 0; i < 8; i++)
		list = cat({list, list_entry(AT_DATA, i & 1 ? u"abcde" : u"", 0, 9 + i, 1, (u16)i)});
	give_list(ni, list);
	// Entries 2 to 4 (32 + 40 + 32 bytes from byte 72).
	ntfs_attr_list_entries_delete(ni, (ATTR_LIST_ENTRY *)(ni->attr_list + 72),
			(ATTR_LIST_ENTRY *)(ni->attr_list + 176));
	Bytes want = list;
	want.erase(want.begin() + 72, want.begin() + 176);
	EXPECT_EQ(want, Bytes(ni->attr_list, ni->attr_list + ni->attr_list_size));
}

// A base record of streams that leaves room for its list; ctx_on is the type of the record the
// caller's context points at.
struct ListCase {
	const char *what;
	u32 record_size;
	int streams;
	ATTR_TYPE ctx_on;
};

class AttrListCreate : public ::testing::TestWithParam<ListCase> {};

TEST_P(AttrListCreate, AResidentListNamesEveryRecordAndCanBeDeletedAgain)
{
	const ListCase &c = GetParam();
	MftVolume v(512, c.record_size, 16, 4, 4096);
	std::vector<Bytes> attrs;
	u16 inst = 0;
	attrs.push_back(resident_attr(AT_STANDARD_INFORMATION, u"", value(48, 1), inst++));
	attrs.push_back(resident_attr(AT_FILENAME, u"", value(74, 2), inst++));
	attrs.push_back(resident_attr(AT_DATA, u"", value(5, 3), inst++));
	for (int i = 0; i < c.streams; i++)
		attrs.push_back(resident_attr(AT_DATA, stream_name(i), value(1, 0), inst++));
	attrs.push_back(resident_attr(AT_BITMAP, u"abc", value(8, 4), inst++));
	Base b(v, 7, make_record(c.record_size, attrs));
	const Bytes before = without_instances(b.m);
	const u32 in_use_before = le32_to_cpu(b.m->bytes_in_use);

	// The caller's context on one of the records.
	ntfs_attr_search_ctx_init(&b.ctx, b.ni, b.m);
	ASSERT_EQ(0, ntfs_attr_lookup(c.ctx_on, nullptr, 0, 0, nullptr, 0, &b.ctx));
	const Bytes ctx_record((u8 *)b.ctx.a, (u8 *)b.ctx.a + le32_to_cpu(b.ctx.a->length));

	ASSERT_EQ(0, ntfs_attr_list_add(b.ni, b.m, &b.ctx));
	EXPECT_TRUE(kt::take_ntfs_log().empty());
	ASSERT_TRUE(NInoAttrList(b.ni));
	const u32 want_size = 32 * 3 + 40 * (u32)c.streams + 32;
	EXPECT_EQ(want_size, b.ni->attr_list_size);
	EXPECT_EQ((want_size + 1023) & ~1023u, b.ni->attr_list_alloc);
	ATTR_RECORD *al_a = find_list_record(b.m);
	ASSERT_NE(nullptr, al_a);
	EXPECT_FALSE(al_a->non_resident);
	EXPECT_EQ(Bytes(b.ni->attr_list, b.ni->attr_list + b.ni->attr_list_size),
			resident_value(al_a));
	EXPECT_EQ(in_use_before + le32_to_cpu(al_a->length), le32_to_cpu(b.m->bytes_in_use));
	// Right after $STANDARD_INFORMATION, every entry as this system writes it.
	EXPECT_EQ(AT_ATTRIBUTE_LIST, le32_to_cpu(records(b.m)[1]->type));
	u32 ofs = 0;
	size_t i = 0;
	for (ATTR_RECORD *a : records(b.m)) {
		if (a == al_a)
			continue;
		SCOPED_TRACE("entry " + std::to_string(i));
		ASSERT_LT(ofs, b.ni->attr_list_size);
		const ATTR_LIST_ENTRY *e = (const ATTR_LIST_ENTRY *)(b.ni->attr_list + ofs);
		EXPECT_EQ(a->type, e->type);
		EXPECT_EQ(a->name_length == 5 ? 40 : 32, le16_to_cpu(e->length));
		EXPECT_EQ(a->name_length, e->name_length);
		EXPECT_EQ(26, e->name_offset);
		EXPECT_EQ(0, sle64_to_cpu(e->lowest_vcn));
		EXPECT_EQ(MK_MREF(7, 1), le64_to_cpu(e->mft_reference));
		EXPECT_EQ(a->instance, e->instance);
		EXPECT_EQ(0, memcmp((u8 *)e + 26, (u8 *)a + le16_to_cpu(a->name_offset),
				2u * a->name_length));
		for (u32 p = 26 + 2u * e->name_length; p < le16_to_cpu(e->length); p++)
			EXPECT_EQ(0, ((const u8 *)e)[p]) << "padding byte " << p;
		ofs += le16_to_cpu(e->length);
		i++;
	}
	EXPECT_EQ(b.ni->attr_list_size, ofs);
	// The context still on its record, with its entry and the base record filled in.
	EXPECT_EQ(ctx_record, Bytes((u8 *)b.ctx.a, (u8 *)b.ctx.a + le32_to_cpu(b.ctx.a->length)));
	ASSERT_NE(nullptr, b.ctx.al_entry);
	EXPECT_EQ(b.ctx.a->type, b.ctx.al_entry->type);
	EXPECT_EQ(b.ctx.a->instance, b.ctx.al_entry->instance);
	EXPECT_EQ(b.ni, b.ctx.base_ni);
	EXPECT_EQ(b.m, b.ctx.base_m);
	// Searches go through the list now.
	ntfs_attr_search_ctx_reinit(&b.ctx);
	ASSERT_EQ(0, ntfs_attr_lookup(AT_BITMAP, nullptr, 0, 0, nullptr, 0, &b.ctx));
	EXPECT_EQ(8u, le32_to_cpu(b.ctx.a->value_length));

	// Nothing outside the base record: not needed, and deleting it restores the record.
	bool needed = true;
	EXPECT_EQ(0, ntfs_attr_list_is_needed(b.ni, nullptr, &needed));
	EXPECT_FALSE(needed);
	ntfs_attr_search_ctx_reinit(&b.ctx);
	ASSERT_EQ(0, ntfs_attr_list_delete(b.ni, &b.ctx));
	EXPECT_FALSE(NInoAttrList(b.ni));
	EXPECT_EQ(nullptr, b.ni->attr_list);
	EXPECT_EQ(0u, b.ni->attr_list_size);
	EXPECT_EQ(0u, b.ni->attr_list_alloc);
	EXPECT_EQ(before, without_instances(b.m));
	EXPECT_TRUE(kt::take_ntfs_log().empty());
	EXPECT_FALSE(NVolErrors(&v.vol));
}

INSTANTIATE_TEST_SUITE_P(Records, AttrListCreate, ::testing::Values(
		ListCase{"a few streams, context on the unnamed data", 1024, 3, AT_DATA},
		ListCase{"context on the first record", 1024, 2, AT_STANDARD_INFORMATION},
		ListCase{"context on the last record", 1024, 4, AT_BITMAP},
		// 35 five-unit names: a list of 1528 bytes, beyond one 1024-byte buffer.
		ListCase{"a 4 KiB record with 35 named streams", 4096, 35, AT_BITMAP},
		ListCase{"a 2 KiB record with 12 named streams", 2048, 12, AT_FILENAME}),
		[](const ::testing::TestParamInfo<ListCase> &i) {
			return "r" + std::to_string(i.param.record_size) + "_s" +
					std::to_string(i.param.streams) + "_t" +
					std::to_string(i.param.ctx_on);
		});

TEST(AttrListCreate, AnExistingListIsRefused)
{
	MftVolume v(512, 1024, 16);
	const Bytes list = list_entry(AT_STANDARD_INFORMATION, u"", 0, 7, 1, 0);
	Base b(v, 7, make_record(1024, {
		resident_attr(AT_STANDARD_INFORMATION, u"", value(48, 1), 0),
		resident_attr(AT_ATTRIBUTE_LIST, u"", list, 1),
	}));
	const Bytes before((u8 *)b.m, (u8 *)b.m + 1024);
	EXPECT_EQ(EIO, ntfs_attr_list_add(b.ni, b.m, nullptr));
	EXPECT_TRUE(log_has(kt::take_ntfs_log(),
			"Failed to add attribute list attribute as it already exists."));
	EXPECT_EQ(before, Bytes((u8 *)b.m, (u8 *)b.m + 1024));
	EXPECT_FALSE(NInoAttrList(b.ni));
	EXPECT_EQ(0u, b.ni->attr_list_alloc);
}

// A base record with a resident list made by ntfs_attr_list_add.
struct Listed : Base {
	Listed(MftVolume &v, int streams)
		: Base(v, 7, make(streams))
	{
		EXPECT_EQ(0, ntfs_attr_list_add(ni, m, nullptr));
	}
	static Bytes make(int streams)
	{
		std::vector<Bytes> attrs;
		u16 inst = 0;
		attrs.push_back(resident_attr(AT_STANDARD_INFORMATION, u"", value(48, 1), inst++));
		attrs.push_back(resident_attr(AT_FILENAME, u"", value(74, 2), inst++));
		for (int i = 0; i < streams; i++)
			attrs.push_back(resident_attr(AT_DATA, stream_name(2 * i), value(3, 5),
					inst++));
		attrs.push_back(resident_attr(AT_BITMAP, u"", value(8, 4), inst++));
		return make_record(1024, attrs);
	}
	Bytes list() const { return Bytes(ni->attr_list, ni->attr_list + ni->attr_list_size); }
	// The offset of the entry of record a in the in-memory list.
	u32 entry_of(const ATTR_RECORD *a) const
	{
		u32 ofs = 0;
		while (ofs < ni->attr_list_size) {
			const ATTR_LIST_ENTRY *e = (const ATTR_LIST_ENTRY *)(ni->attr_list + ofs);
			if (e->instance == a->instance && e->type == a->type)
				return ofs;
			ofs += le16_to_cpu(e->length);
		}
		ADD_FAILURE() << "no entry";
		return 0;
	}
};

ATTR_RECORD *stream(MFT_RECORD *m, int i)
{
	int n = 0;
	for (ATTR_RECORD *a : records(m))
		if (le32_to_cpu(a->type) == AT_DATA && a->name_length && n++ == i)
			return a;
	return nullptr;
}

TEST(AttrListSync, AShrunkResidentListIsWrittenBackFromTheChangedEntry)
{
	MftVolume v(512, 1024, 16);
	Listed f(v, 4);
	ASSERT_TRUE(NInoAttrList(f.ni));
	// Remove the second stream: its record, then its entry, then write back.
	ATTR_RECORD *a = stream(f.m, 1);
	const u32 ofs = f.entry_of(a);
	ntfs_attr_record_delete_internal(f.m, a);
	ntfs_attr_list_entry_delete(f.ni, (ATTR_LIST_ENTRY *)(f.ni->attr_list + ofs));
	ASSERT_EQ(0, ntfs_attr_list_sync_shrink(f.ni, ofs, &f.ctx));
	ATTR_RECORD *al_a = find_list_record(f.m);
	ASSERT_NE(nullptr, al_a);
	EXPECT_EQ(f.list(), resident_value(al_a));
	EXPECT_EQ(align8(24 + f.ni->attr_list_size), le32_to_cpu(al_a->length));
	// Every remaining stream is found through the list.
	for (int i : {0, 2, 3}) {
		ntfs_attr_search_ctx_reinit(&f.ctx);
		auto n = N(stream_name(2 * i));
		EXPECT_EQ(0, ntfs_attr_lookup(AT_DATA, n.data(), (u32)n.size(), 0, nullptr, 0,
				&f.ctx)) << i;
	}
	ntfs_attr_search_ctx_reinit(&f.ctx);
	auto gone = N(stream_name(2));
	EXPECT_EQ(ENOENT, ntfs_attr_lookup(AT_DATA, gone.data(), (u32)gone.size(), 0, nullptr, 0,
			&f.ctx));
	// The same size written again from the start changes nothing.
	const Bytes rec((u8 *)f.m, (u8 *)f.m + 1024);
	ntfs_attr_search_ctx_reinit(&f.ctx);
	EXPECT_EQ(0, ntfs_attr_list_sync(f.ni, 0, &f.ctx));
	EXPECT_EQ(rec, Bytes((u8 *)f.m, (u8 *)f.m + 1024));
	EXPECT_TRUE(kt::take_ntfs_log().empty());
}

TEST(AttrListSync, AGrownResidentListIsWrittenInPlaceAndTheContextFollows)
{
	MftVolume v(512, 1024, 16);
	Listed f(v, 2);
	// A new stream record after the list, and its entry inserted in the in-memory list.
	ntfs_attr_search_ctx_init(&f.ctx, f.ni, f.m);
	auto n = N(u"sbbxy");
	ASSERT_EQ(ENOENT, ntfs_attr_find_in_mft_record(AT_DATA, n.data(), (u32)n.size(), nullptr,
			0, &f.ctx));
	ASSERT_EQ(0, ntfs_resident_attr_record_insert_internal(f.m, f.ctx.a, AT_DATA, n.data(),
			(u8)n.size(), 3));
	ATTR_RECORD *na = f.ctx.a;
	const Bytes new_record((u8 *)na, (u8 *)na + le32_to_cpu(na->length));
	// The entry goes before the first entry that sorts after it.
	u32 ins = 0;
	for (u32 o = 0; o < f.ni->attr_list_size;) {
		const ATTR_LIST_ENTRY *e = (const ATTR_LIST_ENTRY *)(f.ni->attr_list + o);
		if (le32_to_cpu(e->type) == AT_BITMAP || (le32_to_cpu(e->type) == AT_DATA &&
				e->name_length && memcmp((u8 *)e + 26, n.data(), 10) > 0)) {
			ins = o;
			break;
		}
		o += le16_to_cpu(e->length);
	}
	const Bytes entry = list_entry(AT_DATA, u"sbbxy", 0, 7, 1, le16_to_cpu(na->instance));
	Bytes grown = f.list();
	grown.insert(grown.begin() + ins, entry.begin(), entry.end());
	ASSERT_LE(grown.size(), f.ni->attr_list_alloc);
	std::memcpy(f.ni->attr_list, grown.data(), grown.size());
	f.ni->attr_list_size = (u32)grown.size();
	// The caller's context on the new record, which lies after the list record.
	ntfs_attr_search_ctx ctx;
	ntfs_attr_search_ctx_init(&ctx, f.ni, f.m);
	ctx.a = na;
	ASSERT_EQ(0, ntfs_attr_list_sync_extend(f.ni, f.m, ins, &ctx));
	ATTR_RECORD *al_a = find_list_record(f.m);
	ASSERT_NE(nullptr, al_a);
	EXPECT_FALSE(al_a->non_resident);
	EXPECT_EQ(grown, resident_value(al_a));
	EXPECT_EQ(new_record, Bytes((u8 *)ctx.a, (u8 *)ctx.a + le32_to_cpu(ctx.a->length)));
	EXPECT_EQ(f.ni, ctx.ni);
	ntfs_attr_search_ctx_reinit(&f.ctx);
	EXPECT_EQ(0, ntfs_attr_lookup(AT_DATA, n.data(), (u32)n.size(), 0, nullptr, 0, &f.ctx));
	EXPECT_EQ(ctx.a, f.ctx.a);
	EXPECT_TRUE(kt::take_ntfs_log().empty());
}

TEST(AttrListSync, AListRecordThatIsMissingIsCorruption)
{
	MftVolume v(512, 1024, 16);
	Listed f(v, 1);
	ATTR_RECORD *al_a = find_list_record(f.m);
	ASSERT_NE(nullptr, al_a);
	ntfs_attr_record_delete_internal(f.m, al_a);
	EXPECT_EQ(EIO, ntfs_attr_list_sync_shrink(f.ni, 0, &f.ctx));
	EXPECT_TRUE(NVolErrors(&v.vol));
	EXPECT_TRUE(log_has(kt::take_ntfs_log(), "Failed to find attribute list attribute in base "
			"mft_no 0x7 (error 2).  Unmount and run chkdsk."));
	ntfs_attr_search_ctx_reinit(&f.ctx);
	EXPECT_EQ(EIO, ntfs_attr_list_delete(f.ni, &f.ctx));
	EXPECT_TRUE(NInoAttrList(f.ni));
	EXPECT_EQ(ENOENT, ntfs_attr_list_sync_extend(f.ni, f.m, 0, nullptr));
	EXPECT_TRUE(log_has(kt::take_ntfs_log(), "Failed to look up attribute list attribute in "
			"base mft_no 0x7 (error 2)."));
}

} // namespace

namespace {

// A record move is refused before anything changes when the context's list entry is not a whole
// entry of the list.
TEST(AttrRecordMove, AnEntryOutsideTheListIsRefused)
{
	MftVolume v(512, 1024, 16);
	Listed f(v, 2);
	ASSERT_TRUE(NInoAttrList(f.ni));
	ATTR_RECORD *a = stream(f.m, 1);
	const u32 ofs = f.entry_of(a);
	struct Case {
		const char *what;
		s64 entry_ofs; // from the list's start
		u16 length;    // written into the entry when it lies inside (0: left alone)
	};
	const Case cases[] = {
		{"past the list's end", (s64)f.ni->attr_list_size, 0},
		{"not on an 8-byte boundary", (s64)ofs + 4, 0},
		{"a length shorter than the head", (s64)ofs, 24},
		{"a length past the list", (s64)ofs, 4096},
	};
	const Bytes rec((u8 *)f.m, (u8 *)f.m + 1024);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const Bytes list = f.list();
		ntfs_attr_search_ctx ctx;
		ntfs_attr_search_ctx_init(&ctx, f.ni, f.m);
		ctx.a = a;
		ctx.base_ni = f.ni;
		ctx.base_m = f.m;
		ctx.al_entry = (ATTR_LIST_ENTRY *)(f.ni->attr_list + c.entry_ofs);
		if (c.length) {
			const le16 len = cpu_to_le16(c.length);
			std::memcpy(f.ni->attr_list + c.entry_ofs + 4, &len, 2);
		}
		EXPECT_EQ(EIO, ntfs_attr_record_move(&ctx));
		EXPECT_TRUE(log_has(kt::take_ntfs_log(), "Attribute list attribute of mft_no 0x7 is "
				"corrupt.  Unmount and run chkdsk."));
		EXPECT_EQ(rec, Bytes((u8 *)f.m, (u8 *)f.m + 1024));
		EXPECT_EQ(f.ni, ctx.ni);
		EXPECT_EQ(a, ctx.a);
		if (c.length)
			std::memcpy(f.ni->attr_list, list.data(), list.size());
	}
	EXPECT_TRUE(NVolErrors(&v.vol));
}

} // namespace

// Attribute lists on real volumes mounted read-write: a file whose named streams (written by
// ntfs-3g) fill its base record gets an attribute list, with records moved out to extent records
// until the list fits; records move to further extent records; the list grows with many more
// streams, from resident to non-resident and over several clusters; after a remount (the list
// read back from disk) the streams go again, the list shrinks, gives its clusters back and is
// deleted when nothing lies outside the base record any more. After each step the volume is
// unmounted and checked with the independent tools, and every stream is read back by ntfs-3g.
#include "mount_cases.h"

#include "ntfs_attr.h"
#include "ntfs_attr_list.h"
#include "ntfs_inode.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_mft.h"
#include "support/ntfs_names.h"
#include "sk/kextload.h"
#include "sk/testctl.h"
#include "sk/vfs.h"

#include <algorithm>
#include <map>
#include <set>

using namespace mount_test;

namespace {

using Bytes_t = std::vector<uint8_t>;

uint64_t record_of(const std::string &img, const std::string &path)
{
	std::string out;
	EXPECT_EQ(0, kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &out)) << path;
	return out.empty() ? 0 : std::stoull(out);
}

std::string istat(const std::string &img, uint64_t rec)
{
	std::string out;
	kt::run("istat " + kt::shq(img) + " " + std::to_string(rec) + " 2>&1", &out);
	return out;
}

std::string sname(int i)
{
	char b[16];
	snprintf(b, sizeof(b), "s%03d", i);
	return b;
}
std::string svalue(int i) { return "v" + std::to_string(i * 7919); }

kt::name_units units(const std::string &s)
{
	return kt::le_units(std::u16string(s.begin(), s.end()));
}

// The base inode of a file, locked exclusive, with its base record mapped.
struct Held {
	Held(ntfs_volume *vol, uint64_t rec)
	{
		EXPECT_EQ(0, ntfs_inode_get(vol, rec, false, LCK_RW_TYPE_EXCLUSIVE, &ni, nullptr,
				nullptr));
		if (ni) {
			EXPECT_EQ(0, ntfs_mft_record_map(ni, &m));
		}
	}
	~Held()
	{
		if (m) {
			NInoSetMrecNeedsDirtying(ni);
			ntfs_mft_record_unmap(ni);
		}
		if (ni) {
			lck_rw_unlock_exclusive(&ni->lock);
			vnode_put(ni->vn);
		}
	}
	bool ok() const { return ni && m; }
	ntfs_inode *ni = nullptr;
	MFT_RECORD *m = nullptr;
};

// The value of the resident stream name of ni found through the search (the list when there is
// one), and the record holding it; "" and 0 when it is not found.
std::pair<std::string, u64> read_stream(Held &h, const std::string &name)
{
	ntfs_attr_search_ctx ctx;
	ntfs_attr_search_ctx_init(&ctx, h.ni, h.m);
	auto n = units(name);
	std::pair<std::string, u64> r{"", 0};
	if (!ntfs_attr_lookup(AT_DATA, n.data(), (u32)n.size(), 0, nullptr, 0, &ctx) &&
			!ctx.a->non_resident) {
		const u8 *v = (const u8 *)ctx.a + le16_to_cpu(ctx.a->value_offset);
		r = {std::string(v, v + le32_to_cpu(ctx.a->value_length)), ctx.ni->mft_no};
	}
	ntfs_attr_search_ctx_reinit(&ctx);
	return r;
}

// Adds the resident streams (name, value) to h.ni, which has a list, together in one new extent
// record, and writes the grown list back (the way a resident insert into a full base record
// goes, for one stream).
void add_streams(ntfs_volume *vol, Held &h,
		const std::vector<std::pair<std::string, std::string>> &add)
{
	ntfs_inode *ni = h.ni;
	ntfs_inode *eni = nullptr;
	MFT_RECORD *em = nullptr;
	ATTR_RECORD *ea = nullptr;
	ASSERT_EQ(0, ntfs_mft_record_alloc(vol, nullptr, nullptr, ni, &eni, &em, &ea));
	const u64 ext_no = eni->mft_no;
	const u16 ext_seq = le16_to_cpu(em->sequence_number);
	std::vector<le16> instances;
	for (const auto &[name, val] : add) {
		auto n = units(name);
		ntfs_attr_search_ctx ectx;
		ntfs_attr_search_ctx_init(&ectx, eni, em);
		ASSERT_EQ(ENOENT, ntfs_attr_find_in_mft_record(AT_DATA, n.data(), (u32)n.size(),
				nullptr, 0, &ectx));
		ASSERT_EQ(0, ntfs_resident_attr_record_insert_internal(em, ectx.a, AT_DATA, n.data(),
				(u8)n.size(), (u32)val.size()));
		memcpy((u8 *)ectx.a + le16_to_cpu(ectx.a->value_offset), val.data(), val.size());
		instances.push_back(ectx.a->instance);
	}
	NInoSetMrecNeedsDirtying(eni);
	ntfs_extent_mft_record_unmap(eni);
	u32 first = ni->attr_list_size;
	for (size_t k = 0; k < add.size(); k++) {
		auto n = units(add[k].first);
		ntfs_attr_search_ctx ctx;
		ntfs_attr_search_ctx_init(&ctx, ni, h.m);
		ASSERT_EQ(ENOENT, ntfs_attr_lookup(AT_DATA, n.data(), (u32)n.size(), 0, nullptr, 0,
				&ctx));
		const u32 ins = (u32)((u8 *)ctx.al_entry - ni->attr_list);
		ntfs_attr_search_ctx_reinit(&ctx);
		first = std::min(first, ins);
		const u32 len = ntfs_attr_list_entry_size((u32)n.size());
		const u32 new_size = ni->attr_list_size + len;
		if (new_size > ni->attr_list_alloc) {
			const u32 alloc = (new_size + 1023) & ~1023u;
			u8 *al = (u8 *)OSMalloc(alloc, ntfs_malloc_tag);
			ASSERT_NE(nullptr, al);
			memcpy(al, ni->attr_list, ni->attr_list_size);
			OSFree(ni->attr_list, ni->attr_list_alloc, ntfs_malloc_tag);
			ni->attr_list = al;
			ni->attr_list_alloc = alloc;
		}
		memmove(ni->attr_list + ins + len, ni->attr_list + ins, ni->attr_list_size - ins);
		ATTR_LIST_ENTRY *e = (ATTR_LIST_ENTRY *)(ni->attr_list + ins);
		memset(e, 0, len);
		e->type = cpu_to_le32(AT_DATA);
		e->length = cpu_to_le16((u16)len);
		e->name_length = (u8)n.size();
		e->name_offset = 26;
		e->mft_reference = MK_LE_MREF(ext_no, ext_seq);
		e->instance = instances[k];
		memcpy((u8 *)e + 26, n.data(), 2 * n.size());
		ni->attr_list_size = new_size;
	}
	ASSERT_EQ(0, ntfs_attr_list_sync_extend(ni, h.m, first, nullptr));
}

void add_stream(ntfs_volume *vol, Held &h, const std::string &name, const std::string &val)
{
	add_streams(vol, h, {{name, val}});
}

// Removes the stream name of h.ni, which lies alone in an extent record or in the base record,
// with its list entry, writing the list back (or deleting it when nothing lies outside the base
// record any more). Returns whether the list is still there.
bool remove_stream(Held &h, const std::string &name)
{
	ntfs_inode *ni = h.ni;
	ntfs_attr_search_ctx ctx;
	ntfs_attr_search_ctx_init(&ctx, ni, h.m);
	auto n = units(name);
	EXPECT_EQ(0, ntfs_attr_lookup(AT_DATA, n.data(), (u32)n.size(), 0, nullptr, 0, &ctx));
	const u32 ofs = (u32)((u8 *)ctx.al_entry - ni->attr_list);
	if (ctx.ni != ni) {
		EXPECT_TRUE(ntfs_attr_record_is_only_one(ctx.m, ctx.a));
		EXPECT_EQ(0, ntfs_extent_mft_record_free(ni, ctx.ni, ctx.m));
		ctx.ni = ni;
		ctx.m = h.m;
	} else
		ntfs_attr_record_delete_internal(ctx.m, ctx.a);
	ntfs_attr_list_entry_delete(ni, (ATTR_LIST_ENTRY *)(ni->attr_list + ofs));
	bool needed = true;
	EXPECT_EQ(0, ntfs_attr_list_is_needed(ni, nullptr, &needed));
	ntfs_attr_search_ctx_init(&ctx, ni, h.m);
	if (!needed) {
		EXPECT_EQ(0, ntfs_attr_list_delete(ni, &ctx));
		return false;
	}
	EXPECT_EQ(0, ntfs_attr_list_sync_shrink(ni, ofs, &ctx));
	return true;
}

struct ListVolume {
	const char *label;
	std::vector<std::string> mkntfs;
	uint32_t dev_sector;
	int streams; // written by ntfs-3g: as many as the base record holds without a list
};

void PrintTo(const ListVolume &v, std::ostream *os) { *os << v.label; }

class AttrListVolume : public kt::ModuleTest<::testing::TestWithParam<ListVolume>> {
protected:
	// The image checks clean and ntfs-3g reads the file's data and every stream in streams.
	static void expect_clean(const std::string &image, const std::set<int> &streams)
	{
		std::string report;
		EXPECT_EQ(0, fsck(image, &report)) << report;
		std::string body = "test \"$(cat \"$mnt/f\")\" = hello";
		for (int i : streams)
			body += " && test \"$(cat \"$mnt/f:" + sname(i) + "\")\" = " + svalue(i);
		kt::with_ntfs3g(image, body);
	}
	// ntfs_check.sh's failing verdicts, without 7zz's on 4096-byte sectors (it refuses even a
	// fresh volume of them).
	std::set<std::string> failures(const std::string &image) const
	{
		std::set<std::string> f = check_failures(image);
		if (GetParam().dev_sector == 4096)
			f.erase("7zz");
		return f;
	}
	kt::MountSpec spec() const
	{
		kt::MountSpec s = kt::MountSpec::rw();
		s.dev_sector = GetParam().dev_sector;
		return s;
	}
};

TEST_P(AttrListVolume, AListIsCreatedGrowsShrinksAndGoes)
{
	const ListVolume &p = GetParam();
	const std::string image = kt::make_volume("32M", p.mkntfs);
	ASSERT_FALSE(image.empty());
	std::string body = "printf hello > \"$mnt/f\"";
	for (int i = 0; i < p.streams; i++)
		body += " && printf " + svalue(i) + " > \"$mnt/f:" + sname(i) + "\"";
	kt::with_ntfs3g(image, body);
	const uint64_t rec = record_of(image, "/f");
	ASSERT_NE(0u, rec);
	ASSERT_EQ(std::string::npos, istat(image, rec).find("$ATTRIBUTE_LIST"))
			<< "ntfs-3g made a list already; fewer streams";
	std::set<int> streams;
	for (int i = 0; i < p.streams; i++)
		streams.insert(i);

	// 1. The list: records move out until it fits the base record.
	{
		kt::VolumeMount mnt(image, spec());
		ASSERT_EQ(0, mnt.err) << ::testing::PrintToString(mnt.log);
		Held h(mnt.vol, rec);
		ASSERT_TRUE(h.ok());
		ASSERT_FALSE(NInoAttrList(h.ni));
		// The caller's context on a stream in the middle.
		const int mid = p.streams / 2;
		ntfs_attr_search_ctx ctx;
		ntfs_attr_search_ctx_init(&ctx, h.ni, h.m);
		auto n = units(sname(mid));
		ASSERT_EQ(0, ntfs_attr_lookup(AT_DATA, n.data(), (u32)n.size(), 0, nullptr, 0, &ctx));
		ASSERT_EQ(0, ntfs_attr_list_add(h.ni, h.m, &ctx));
		EXPECT_EQ(std::vector<std::string>{}, kt::take_ntfs_log());
		ASSERT_TRUE(NInoAttrList(h.ni));
		ASSERT_FALSE(ctx.is_error);
		EXPECT_EQ(svalue(mid), std::string((char *)ctx.a + le16_to_cpu(ctx.a->value_offset),
				le32_to_cpu(ctx.a->value_length)));
		EXPECT_EQ(ctx.ni->mft_no, MREF_LE(ctx.al_entry->mft_reference));
		EXPECT_EQ(ctx.a->instance, ctx.al_entry->instance);
		EXPECT_EQ(h.ni, ctx.base_ni);
		ntfs_attr_search_ctx_reinit(&ctx);
		bool needed = false;
		EXPECT_EQ(0, ntfs_attr_list_is_needed(h.ni, nullptr, &needed));
		EXPECT_TRUE(needed) << "records moved out";
		std::set<u64> homes;
		for (int i : streams) {
			auto [v, home] = read_stream(h, sname(i));
			EXPECT_EQ(svalue(i), v) << sname(i);
			homes.insert(home);
		}
		EXPECT_GT(homes.size(), 1u);
		// 2. A record left in the base record moves on to an extent record of its own.
		int moved_from_base = -1;
		for (int i : streams)
			if (read_stream(h, sname(i)).second == h.ni->mft_no) {
				moved_from_base = i;
				break;
			}
		if (moved_from_base >= 0) {
			ntfs_attr_search_ctx_init(&ctx, h.ni, h.m);
			n = units(sname(moved_from_base));
			ASSERT_EQ(0, ntfs_attr_lookup(AT_DATA, n.data(), (u32)n.size(), 0, nullptr, 0,
					&ctx));
			lck_rw_lock_shared(&h.ni->attr_list_rl.lock);
			ASSERT_EQ(0, ntfs_attr_record_move(&ctx));
			lck_rw_unlock_shared(&h.ni->attr_list_rl.lock);
			EXPECT_NE(h.ni, ctx.ni);
			EXPECT_EQ(ctx.m, ctx.ni->mrec) << "the new record stays mapped";
			EXPECT_EQ(svalue(moved_from_base), std::string((char *)ctx.a +
					le16_to_cpu(ctx.a->value_offset), le32_to_cpu(ctx.a->value_length)));
			const u64 new_home = ctx.ni->mft_no;
			ntfs_attr_search_ctx_reinit(&ctx);
			EXPECT_EQ(new_home, read_stream(h, sname(moved_from_base)).second);
			// The resident list value in the base record says the same.
			ntfs_attr_search_ctx_init(&ctx, h.ni, h.m);
			ASSERT_EQ(0, ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, 0, nullptr, 0,
					&ctx));
			if (!ctx.a->non_resident) {
				EXPECT_EQ(0, memcmp((u8 *)ctx.a + le16_to_cpu(ctx.a->value_offset),
						h.ni->attr_list, h.ni->attr_list_size));
			}
			ntfs_attr_search_ctx_reinit(&ctx);
		}
		EXPECT_FALSE(NVolErrors(mnt.vol));
	}
	expect_clean(image, streams);
	{
		std::string st = istat(image, rec);
		EXPECT_NE(std::string::npos, st.find("$ATTRIBUTE_LIST")) << st;
	}

	// 3. Many more streams: the list grows past what the base record holds and over
	// clusters.
	const int more = 160;
	{
		kt::VolumeMount mnt(image, spec());
		ASSERT_EQ(0, mnt.err) << ::testing::PrintToString(mnt.log);
		Held h(mnt.vol, rec);
		ASSERT_TRUE(h.ok());
		ASSERT_TRUE(NInoAttrList(h.ni));
		bool was_resident = true, became_non_resident = false;
		for (int i = p.streams; i < p.streams + more; i++) {
			add_stream(mnt.vol, h, sname(i), svalue(i));
			if (HasFatalFailure())
				return;
			streams.insert(i);
			ntfs_attr_search_ctx ctx;
			ntfs_attr_search_ctx_init(&ctx, h.ni, h.m);
			ASSERT_EQ(0, ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, 0, nullptr, 0,
					&ctx));
			if (ctx.a->non_resident) {
				became_non_resident |= was_resident;
				was_resident = false;
				EXPECT_EQ((s64)h.ni->attr_list_size, sle64_to_cpu(ctx.a->data_size));
				EXPECT_EQ((s64)h.ni->attr_list_size,
						sle64_to_cpu(ctx.a->initialized_size));
				EXPECT_GE(sle64_to_cpu(ctx.a->allocated_size),
						(s64)h.ni->attr_list_size);
			} else {
				EXPECT_TRUE(was_resident) << "a non-resident list never returns";
				EXPECT_EQ(h.ni->attr_list_size, le32_to_cpu(ctx.a->value_length));
			}
		}
		EXPECT_TRUE(became_non_resident);
		EXPECT_GT((s64)h.ni->attr_list_size, (s64)mnt.vol->cluster_size)
				<< "the list spans clusters";
		for (int i : streams)
			EXPECT_EQ(svalue(i), read_stream(h, sname(i)).first) << sname(i);
		EXPECT_EQ(std::vector<std::string>{}, kt::take_ntfs_log());
		EXPECT_FALSE(NVolErrors(mnt.vol));
	}
	expect_clean(image, streams);
	EXPECT_EQ(std::set<std::string>{}, failures(image));

	// 4. After a remount (the list read from its clusters) the streams go: the list shrinks,
	// gives clusters back, and is deleted with the last record outside the base record.
	long long free_before = -1, free_after = -1;
	{
		kt::VolumeMount mnt(image, spec());
		ASSERT_EQ(0, mnt.err) << ::testing::PrintToString(mnt.log);
		free_before = mnt.vol->nr_free_clusters;
		Held h(mnt.vol, rec);
		ASSERT_TRUE(h.ok());
		ASSERT_TRUE(NInoAttrList(h.ni));
		for (int i = p.streams + more - 1; i >= p.streams; i--) {
			ASSERT_TRUE(remove_stream(h, sname(i))) << sname(i);
			streams.erase(i);
		}
		EXPECT_GT(mnt.vol->nr_free_clusters, free_before) << "the list gave clusters back";
		// Then every stream that lives outside the base record: the list stays as long as
		// another record (the name, the security descriptor, the data) lies outside too.
		bool others_outside = false;
		for (u32 ofs = 0; ofs < h.ni->attr_list_size;) {
			const ATTR_LIST_ENTRY *e = (const ATTR_LIST_ENTRY *)(h.ni->attr_list + ofs);
			if (MREF_LE(e->mft_reference) != h.ni->mft_no &&
					!(le32_to_cpu(e->type) == AT_DATA && e->name_length))
				others_outside = true;
			ofs += le16_to_cpu(e->length);
		}
		bool listed = true;
		for (int i = 0; i < p.streams && listed; i++) {
			if (read_stream(h, sname(i)).second == h.ni->mft_no)
				continue;
			listed = remove_stream(h, sname(i));
			streams.erase(i);
		}
		EXPECT_EQ(others_outside, listed);
		EXPECT_EQ(others_outside, NInoAttrList(h.ni));
		for (int i : streams)
			EXPECT_EQ(svalue(i), read_stream(h, sname(i)).first) << sname(i);
		EXPECT_EQ(std::vector<std::string>{}, kt::take_ntfs_log());
		EXPECT_FALSE(NVolErrors(mnt.vol));
		free_after = mnt.vol->nr_free_clusters;
	}
	EXPECT_GT(free_after, free_before);
	expect_clean(image, streams);
	EXPECT_EQ(std::set<std::string>{}, failures(image));
}

// A file with room in its base record: the list is created there with nothing moved, takes one
// stream in an extent record, and is deleted with it; the record is then as ntfs-3g wrote it
// (the instance numbers aside).
TEST_P(AttrListVolume, AListThatIsNoLongerNeededIsDeleted)
{
	const ListVolume &p = GetParam();
	const std::string image = kt::make_volume("32M", p.mkntfs);
	ASSERT_FALSE(image.empty());
	kt::with_ntfs3g(image, "printf hello > \"$mnt/f\" && printf " + svalue(0) + " > \"$mnt/f:" +
			sname(0) + "\" && printf " + svalue(1) + " > \"$mnt/f:" + sname(1) + "\"");
	const uint64_t rec = record_of(image, "/f");
	ASSERT_NE(0u, rec);
	const std::string before = istat(image, rec);
	{
		kt::VolumeMount mnt(image, spec());
		ASSERT_EQ(0, mnt.err) << ::testing::PrintToString(mnt.log);
		Held h(mnt.vol, rec);
		ASSERT_TRUE(h.ok());
		const u32 in_use = le32_to_cpu(h.m->bytes_in_use);
		ASSERT_EQ(0, ntfs_attr_list_add(h.ni, h.m, nullptr));
		bool needed = true;
		EXPECT_EQ(0, ntfs_attr_list_is_needed(h.ni, nullptr, &needed));
		EXPECT_FALSE(needed) << "nothing moved";
		EXPECT_EQ(0u, h.ni->nr_extents);
		add_stream(mnt.vol, h, sname(2), svalue(2));
		if (HasFatalFailure())
			return;
		EXPECT_EQ(0, ntfs_attr_list_is_needed(h.ni, nullptr, &needed));
		EXPECT_TRUE(needed);
		EXPECT_EQ(svalue(2), read_stream(h, sname(2)).first);
		EXPECT_FALSE(remove_stream(h, sname(2)));
		EXPECT_FALSE(NInoAttrList(h.ni));
		EXPECT_EQ(in_use, le32_to_cpu(h.m->bytes_in_use));
		for (int i : {0, 1})
			EXPECT_EQ(svalue(i), read_stream(h, sname(i)).first);
		EXPECT_EQ(std::vector<std::string>{}, kt::take_ntfs_log());
		EXPECT_FALSE(NVolErrors(mnt.vol));
	}
	expect_clean(image, {0, 1});
	const std::string after = istat(image, rec);
	EXPECT_EQ(std::string::npos, after.find("$ATTRIBUTE_LIST")) << after;
}

INSTANTIATE_TEST_SUITE_P(Volumes, AttrListVolume, ::testing::Values(
		ListVolume{"c4096", {}, 512, 16},
		ListVolume{"c512", {"-c", "512"}, 512, 16},
		ListVolume{"c4096_r4096", {"-s", "4096"}, 4096, 90}),
		[](const ::testing::TestParamInfo<ListVolume> &i) { return i.param.label; });


// A record that shares its extent record with another moves to an extent record of its own:
// the record it left is unmapped, the context follows the record, the other stays found, and
// the base record's resident list says where each lives.
TEST_P(AttrListVolume, ARecordLeavesASharedExtentRecord)
{
	const ListVolume &p = GetParam();
	const std::string image = kt::make_volume("32M", p.mkntfs);
	ASSERT_FALSE(image.empty());
	kt::with_ntfs3g(image, "printf hello > \"$mnt/f\" && printf " + svalue(0) + " > \"$mnt/f:" +
			sname(0) + "\"");
	const uint64_t rec = record_of(image, "/f");
	ASSERT_NE(0u, rec);
	{
		kt::VolumeMount mnt(image, spec());
		ASSERT_EQ(0, mnt.err) << ::testing::PrintToString(mnt.log);
		Held h(mnt.vol, rec);
		ASSERT_TRUE(h.ok());
		ASSERT_EQ(0, ntfs_attr_list_add(h.ni, h.m, nullptr));
		add_streams(mnt.vol, h, {{sname(1), svalue(1)}, {sname(2), svalue(2)},
				{sname(3), svalue(3)}});
		if (HasFatalFailure())
			return;
		const u64 shared = read_stream(h, sname(2)).second;
		ASSERT_NE(h.ni->mft_no, shared);
		for (int i : {1, 3})
			EXPECT_EQ(shared, read_stream(h, sname(i)).second);
		ntfs_attr_search_ctx ctx;
		ntfs_attr_search_ctx_init(&ctx, h.ni, h.m);
		auto n = units(sname(2));
		ASSERT_EQ(0, ntfs_attr_lookup(AT_DATA, n.data(), (u32)n.size(), 0, nullptr, 0, &ctx));
		ntfs_inode *old_ni = ctx.ni;
		ASSERT_EQ(shared, old_ni->mft_no);
		lck_rw_lock_shared(&h.ni->attr_list_rl.lock);
		ASSERT_EQ(0, ntfs_attr_record_move(&ctx));
		lck_rw_unlock_shared(&h.ni->attr_list_rl.lock);
		EXPECT_EQ(nullptr, old_ni->mrec) << "the record it left is unmapped";
		EXPECT_NE(old_ni, ctx.ni);
		EXPECT_NE(h.ni, ctx.ni);
		EXPECT_EQ(ctx.m, ctx.ni->mrec);
		EXPECT_TRUE(ntfs_attr_record_is_only_one(ctx.m, ctx.a));
		EXPECT_EQ(svalue(2), std::string((char *)ctx.a + le16_to_cpu(ctx.a->value_offset),
				le32_to_cpu(ctx.a->value_length)));
		EXPECT_EQ(ctx.ni->mft_no, MREF_LE(ctx.al_entry->mft_reference));
		EXPECT_EQ(ctx.a->instance, ctx.al_entry->instance);
		const u64 own = ctx.ni->mft_no;
		ntfs_attr_search_ctx_reinit(&ctx);
		EXPECT_EQ(own, read_stream(h, sname(2)).second);
		for (int i : {1, 3})
			EXPECT_EQ(std::make_pair(svalue(i), shared), read_stream(h, sname(i)));
		ntfs_attr_search_ctx_init(&ctx, h.ni, h.m);
		ASSERT_EQ(0, ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, 0, nullptr, 0, &ctx));
		ASSERT_FALSE(ctx.a->non_resident);
		EXPECT_EQ(Bytes_t(h.ni->attr_list, h.ni->attr_list + h.ni->attr_list_size),
				Bytes_t((u8 *)ctx.a + le16_to_cpu(ctx.a->value_offset),
					(u8 *)ctx.a + le16_to_cpu(ctx.a->value_offset) +
					le32_to_cpu(ctx.a->value_length)));
		ntfs_attr_search_ctx_reinit(&ctx);
		EXPECT_EQ(std::vector<std::string>{}, kt::take_ntfs_log());
		EXPECT_FALSE(NVolErrors(mnt.vol));
	}
	expect_clean(image, {0, 1, 2, 3});
}

} // namespace

namespace {

// The record image of h without its instance numbers and next instance (an undo gives the
// records it moves back new ones).
Bytes_t record_without_instances(const Held &h)
{
	MFT_RECORD *m = h.m;
	Bytes_t b((u8 *)m, (u8 *)m + le32_to_cpu(m->bytes_in_use));
	b[40] = b[41] = 0;
	for (u32 ofs = le16_to_cpu(m->attrs_offset); ofs + 8 <= b.size();) {
		const ATTR_RECORD *a = (const ATTR_RECORD *)(b.data() + ofs);
		if (le32_to_cpu(a->type) == AT_END)
			break;
		b[ofs + 14] = b[ofs + 15] = 0;
		ofs += le32_to_cpu(a->length);
	}
	return b;
}

// Memory running out at each allocation in turn while a list is made (one file each) and while a
// record moves: every failure leaves the base record as it was, with no list and no extent
// record left behind, and the volume checks clean afterwards.
TEST_P(AttrListVolume, FailuresLeaveTheRecordsAsTheyWere)
{
	const ListVolume &p = GetParam();
	const std::string image = kt::make_volume("32M", p.mkntfs);
	ASSERT_FALSE(image.empty());
	// The allocation that fails for each file; the last one is never reached.
	const uint64_t fail_at[] = {1, 2, 3, 4, 6, 9, 14, 22, 35, 60, 120, 1000000};
	const int kFiles = (int)std::size(fail_at);
	std::string body = "true";
	for (int f = 0; f < kFiles; f++) {
		const std::string path = "\"$mnt/g" + std::to_string(f);
		body += " && printf hello > " + path + "\"";
		for (int i = 0; i < p.streams; i++)
			body += " && printf " + svalue(i) + " > " + path + ":" + sname(i) + "\"";
	}
	kt::with_ntfs3g(image, body);
	std::vector<uint64_t> recs;
	for (int f = 0; f < kFiles; f++)
		recs.push_back(record_of(image, "/g" + std::to_string(f)));
	int failed = 0, succeeded_after_failure = 0, move_failed = 0;
	{
		kt::VolumeMount mnt(image, spec());
		ASSERT_EQ(0, mnt.err) << ::testing::PrintToString(mnt.log);
		for (int f = 0; f < kFiles; f++) {
			SCOPED_TRACE("allocation " + std::to_string(fail_at[f]));
			Held h(mnt.vol, recs[f]);
			ASSERT_TRUE(h.ok());
			const Bytes_t before = record_without_instances(h);
			errno_t err;
			uint64_t injected;
			{
				sk::alloc_fail_scope scope;
				sk::alloc_fail_nth(fail_at[f]);
				err = ntfs_attr_list_add(h.ni, h.m, nullptr);
				injected = sk::alloc_failures_injected();
			}
			kt::take_ntfs_log();
			if (err) {
				EXPECT_EQ(1u, injected);
				failed++;
				EXPECT_FALSE(NInoAttrList(h.ni));
				EXPECT_EQ(0u, h.ni->attr_list_alloc);
				EXPECT_EQ(0u, h.ni->attr_list_rl.elements);
				EXPECT_EQ(before, record_without_instances(h));
			} else {
				EXPECT_TRUE(NInoAttrList(h.ni));
				succeeded_after_failure += injected != 0;
				// A record of the base record moves on, with memory running out at
				// each allocation of the move in turn.
				for (int n = 1; n < 8; n++) {
					int i = 0;
					while (i < p.streams &&
							read_stream(h, sname(i)).second != h.ni->mft_no)
						i++;
					if (i == p.streams)
						break;
					ntfs_attr_search_ctx ctx;
					ntfs_attr_search_ctx_init(&ctx, h.ni, h.m);
					auto nm = units(sname(i));
					ASSERT_EQ(0, ntfs_attr_lookup(AT_DATA, nm.data(), (u32)nm.size(), 0,
							nullptr, 0, &ctx));
					const Bytes_t list(h.ni->attr_list,
							h.ni->attr_list + h.ni->attr_list_size);
					const Bytes_t rec_before = record_without_instances(h);
					{
						sk::alloc_fail_scope scope;
						sk::alloc_fail_nth((uint64_t)n);
						lck_rw_lock_shared(&h.ni->attr_list_rl.lock);
						err = ntfs_attr_record_move(&ctx);
						lck_rw_unlock_shared(&h.ni->attr_list_rl.lock);
					}
					kt::take_ntfs_log();
					if (err) {
						move_failed++;
						EXPECT_EQ(h.ni, ctx.ni);
						EXPECT_EQ(rec_before, record_without_instances(h));
						EXPECT_EQ(list, Bytes_t(h.ni->attr_list, h.ni->attr_list +
								h.ni->attr_list_size));
					}
					ntfs_attr_search_ctx_reinit(&ctx);
					EXPECT_EQ(svalue(i), read_stream(h, sname(i)).first);
				}
			}
			for (int i = 0; i < p.streams; i++)
				EXPECT_EQ(svalue(i), read_stream(h, sname(i)).first) << sname(i);
		}
		EXPECT_FALSE(NVolErrors(mnt.vol));
	}
	EXPECT_GT(failed, 0);
	EXPECT_GT(move_failed, 0);
	std::string report;
	EXPECT_EQ(0, fsck(image, &report)) << report;
	body = "true";
	for (int f = 0; f < kFiles; f++)
		for (int i = 0; i < p.streams; i++)
			body += " && test \"$(cat \"$mnt/g" + std::to_string(f) + ":" + sname(i) +
					"\")\" = " + svalue(i);
	kt::with_ntfs3g(image, body);
	RecordProperty("failed_creations", failed);
	RecordProperty("failed_moves", move_failed);
	(void)succeeded_after_failure;
}

} // namespace

// Record mapping and attribute search over every record of real volumes (mkntfs and ntfs-3g's
// populated.img, a Windows-made volume): each in-use base record maps, its attributes are found
// by the search in record order or through its attribute list in list order (the 120-link file),
// and agree with what The Sleuth Kit's istat lists (type, instance, name); the runlist of every
// non-resident unnamed $DATA, read extent after extent (the 900-run file), covers the clusters
// istat lists. $MFT is served from the image's records (fixups removed) by an in-memory file.
#include "kext/mft_test_support.h"

#include "boot_harness.h"
#include "support/fixtures.h"
#include "support/ntfs_names.h"
#include "support/rawvol.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace mftt;

namespace {

// The UTF-8 spelling of a name, as istat prints it.
std::string utf8(const std::u16string &s)
{
	const kt::name_units n = kt::le_units(s);
	return kt::utf8_of(n.data(), n.size());
}

std::u16string attr_name(const ATTR_RECORD *a)
{
	std::u16string s;
	const u8 *p = (const u8 *)a + le16_to_cpu(a->name_offset);
	for (u32 i = 0; i < a->name_length; i++)
		s.push_back((char16_t)(p[2 * i] | p[2 * i + 1] << 8));
	return s;
}

// One attribute as istat lists it: type, instance, name ("" for N/A), and for non-resident
// attributes the clusters it lists.
struct IstatAttr {
	uint32_t type = 0;
	uint32_t id = 0;
	std::string name;
	bool non_resident = false;
	std::vector<int64_t> clusters;
};

std::map<uint64_t, std::vector<IstatAttr>> istat_all(const std::string &image,
		const std::vector<uint64_t> &records)
{
	const std::string dir = kt::temp_dir() + "/istat-" + std::to_string(records.size()) + "-" +
			std::to_string(std::hash<std::string>()(image));
	std::string list;
	for (uint64_t n : records)
		list += std::to_string(n) + "\n";
	{
		std::ofstream f(dir + ".list");
		f << list;
	}
	const std::string cmd = "mkdir -p " + kt::shq(dir) + " && xargs -P8 -I{} sh -c 'istat " +
			kt::shq(image) + " {} > " + kt::shq(dir) + "/{}.txt' < " +
			kt::shq(dir + ".list");
	EXPECT_EQ(0, kt::run(cmd)) << cmd;
	std::map<uint64_t, std::vector<IstatAttr>> out;
	for (uint64_t n : records) {
		std::ifstream f(dir + "/" + std::to_string(n) + ".txt");
		std::string line;
		bool in_attrs = false;
		std::vector<IstatAttr> &attrs = out[n];
		while (std::getline(f, line)) {
			if (line.rfind("Attributes:", 0) == 0) {
				in_attrs = true;
				continue;
			}
			if (!in_attrs)
				continue;
			if (line.rfind("Type: ", 0) == 0) {
				IstatAttr a;
				const size_t lp = line.find(" ("), dash = line.find('-', lp),
					     rp = line.find(')', lp);
				a.type = (uint32_t)std::stoul(line.substr(lp + 2, dash - lp - 2));
				a.id = (uint32_t)std::stoul(line.substr(dash + 1, rp - dash - 1));
				const size_t np = line.find("Name: ", rp) + 6;
				const size_t ne = line.find("   ", np);
				a.name = line.substr(np, ne - np);
				if (a.name == "N/A")
					a.name.clear();
				a.non_resident = line.find("Non-Resident", ne) != std::string::npos;
				attrs.push_back(a);
			} else if (!attrs.empty() && attrs.back().non_resident) {
				std::istringstream s(line);
				int64_t c;
				while (s >> c)
					attrs.back().clusters.push_back(c);
			}
		}
	}
	return out;
}

struct Found {
	uint64_t record;
	uint32_t type;
	uint32_t instance;
	std::string name;
	bool continuation = false; // a non-resident extent after the first
	bool operator<(const Found &o) const
	{
		return std::tie(record, type, instance, name) <
				std::tie(o.record, o.type, o.instance, o.name);
	}
};

// Loads every record of the image into an in-memory $MFT and checks the search on each in-use
// base record against istat.
void check_image(const std::string &image, bool expect_list, size_t expect_long_runlist)
{
	kt::RawVolume rv(image);
	const uint64_t count = rv.mft_record_count();
	MftVolume v(rv.sector_size, rv.mft_record_size, (u32)count, 4, rv.cluster_size);
	std::vector<uint64_t> bases;
	for (uint64_t n = 0; n < count; n++) {
		std::vector<uint8_t> rec;
		try {
			rec = rv.mft_record(n);
		} catch (const std::exception &) {
			continue; // never written (zeroes), or beyond what the raw reader follows
		}
		std::memcpy(v.disk(n), rec.data(), rec.size());
		const MFT_RECORD *m = (const MFT_RECORD *)rec.data();
		if (ntfs_is_file_record(m->magic) && (le16_to_cpu(m->flags) & MFT_RECORD_IN_USE) &&
				!le64_to_cpu(m->base_mft_record))
			bases.push_back(n);
	}
	ASSERT_GT(bases.size(), 16u);
	auto istat = istat_all(image, bases);
	size_t with_list = 0, runlists = 0, longest = 0;
	for (uint64_t n : bases) {
		SCOPED_TRACE("record " + std::to_string(n));
		const MFT_RECORD *dm = (const MFT_RECORD *)v.disk(n);
		ntfs_inode *ni = v.inode(n, le16_to_cpu(dm->sequence_number));
		MFT_RECORD *m = nullptr;
		ASSERT_EQ(0, ntfs_mft_record_map(ni, &m));
		ntfs_attr_search_ctx ctx;
		ntfs_attr_search_ctx_init(&ctx, ni, m);
		// The attribute list, as the inode read would load it.
		if (ntfs_attr_lookup(AT_ATTRIBUTE_LIST, nullptr, 0, 0, nullptr, 0, &ctx) == 0) {
			const std::vector<uint8_t> al = rv.attr_value(n, AT_ATTRIBUTE_LIST);
			ni->attr_list_alloc = (u32)((al.size() + 1023) & ~(size_t)1023);
			ni->attr_list = (u8 *)OSMalloc(ni->attr_list_alloc, ntfs_malloc_tag);
			std::memcpy(ni->attr_list, al.data(), al.size());
			ni->attr_list_size = (u32)al.size();
			NInoSetAttrList(ni);
			with_list++;
		}
		ntfs_attr_search_ctx_reinit(&ctx);
		std::set<Found> ours;
		s64 data_allocated = -1, data_size = 0;
		if (!NInoAttrList(ni)) {
			ctx.is_iteration = 1;
			while (ntfs_attr_find_in_mft_record(0, nullptr, 0, nullptr, 0, &ctx) == 0)
				ours.insert({n, le32_to_cpu(ctx.a->type), le16_to_cpu(ctx.a->instance),
						utf8(attr_name(ctx.a))});
			EXPECT_EQ(AT_END, le32_to_cpu(ctx.a->type));
			ctx.is_iteration = 0;
		} else {
			// Every listed attribute is found in turn, in list order, in the record and
			// with the instance its entry names.
			std::vector<Found> listed;
			for (u32 ofs = 0; ofs < ni->attr_list_size;) {
				const ATTR_LIST_ENTRY *e = (const ATTR_LIST_ENTRY *)(ni->attr_list + ofs);
				ASSERT_TRUE(ntfs_attr_list_entry_is_sane(ni->attr_list, ni->attr_list_size, e));
				std::u16string name;
				const u8 *p = (const u8 *)e + e->name_offset;
				for (u32 i = 0; i < e->name_length; i++)
					name.push_back((char16_t)(p[2 * i] | p[2 * i + 1] << 8));
				listed.push_back({MREF_LE(e->mft_reference), le32_to_cpu(e->type),
						le16_to_cpu(e->instance), utf8(name)});
				ofs += le16_to_cpu(e->length);
			}
			std::vector<Found> walked;
			std::set<uint32_t> types;
			for (const Found &f : listed)
				types.insert(f.type);
			for (uint32_t t : types) {
				ntfs_attr_search_ctx_reinit(&ctx);
				errno_t err;
				while ((err = ntfs_attr_lookup(t, nullptr, 0, 0, nullptr, 0, &ctx)) == 0)
					walked.push_back({ctx.ni->mft_no, le32_to_cpu(ctx.a->type),
							le16_to_cpu(ctx.a->instance),
							utf8(attr_name(ctx.a)),
							ctx.a->non_resident &&
								sle64_to_cpu(ctx.a->lowest_vcn) != 0});
				EXPECT_EQ(ENOENT, err);
			}
			std::vector<Found> listed_sorted = listed;
			std::stable_sort(listed_sorted.begin(), listed_sorted.end(),
					[](const Found &a, const Found &b) { return a.type < b.type; });
			EXPECT_EQ(listed_sorted.size(), walked.size());
			for (size_t i = 0; i < std::min(walked.size(), listed_sorted.size()); i++) {
				EXPECT_EQ(listed_sorted[i].record, walked[i].record) << i;
				EXPECT_EQ(listed_sorted[i].instance, walked[i].instance) << i;
				EXPECT_EQ(listed_sorted[i].name, walked[i].name) << i;
			}
			ours.insert(walked.begin(), walked.end());
			// The list's own record is in the base record.
			ntfs_attr_search_ctx_reinit(&ctx);
			ASSERT_EQ(0, ntfs_attr_lookup(AT_ATTRIBUTE_LIST, nullptr, 0, 0, nullptr, 0, &ctx));
			ours.insert({n, AT_ATTRIBUTE_LIST, le16_to_cpu(ctx.a->instance), ""});
		}
		ntfs_attr_search_ctx_reinit(&ctx);
		if (ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, 0, nullptr, 0, &ctx) == 0 &&
				ctx.a->non_resident && !sle64_to_cpu(ctx.a->lowest_vcn))
		{
			data_allocated = sle64_to_cpu(ctx.a->allocated_size);
			data_size = sle64_to_cpu(ctx.a->data_size);
		}
		ntfs_attr_search_ctx_reinit(&ctx);
		ntfs_mft_record_unmap(ni);

		// What istat lists: an attribute spread over extents once; through an attribute list
		// its own numbering instead of the instances, so there type and name only.
		const bool listed = NInoAttrList(ni);
		std::multiset<std::tuple<uint32_t, uint32_t, std::string>> theirs, mine;
		const IstatAttr *istat_data = nullptr;
		for (const IstatAttr &a : istat[n]) {
			theirs.insert({a.type, listed ? 0 : a.id, a.name});
			if (a.type == AT_DATA && a.name.empty() && a.non_resident)
				istat_data = &a;
		}
		for (const Found &f : ours)
			if (!f.continuation)
				mine.insert({f.type, listed ? 0 : f.instance, f.name});
		EXPECT_EQ(theirs, mine);

		// The runlist of the unnamed $DATA, read through the extents, against istat's clusters.
		if (data_allocated > 0 && istat_data) {
			ni->type = AT_DATA;
			ni->name = AT_UNNAMED;
			ni->name_len = 0;
			NInoSetNonResident(ni);
			ni->allocated_size = data_allocated;
			ASSERT_EQ(0, ntfs_attr_map_runlist(ni));
			std::vector<int64_t> clusters;
			for (u32 i = 0; i < ni->rl.elements && ni->rl.rl[i].length; i++) {
				const ntfs_rl_element &r = ni->rl.rl[i];
				for (s64 k = 0; k < r.length; k++)
					clusters.push_back(r.lcn == LCN_HOLE ? 0 : r.lcn + k);
			}
			// Compared over the clusters of the data size (istat lists zeroes past it).
			const size_t n_data = (size_t)((data_size + rv.cluster_size - 1) / rv.cluster_size);
			ASSERT_GE(clusters.size(), n_data);
			ASSERT_GE(istat_data->clusters.size(), n_data);
			clusters.resize(n_data);
			std::vector<int64_t> listed(istat_data->clusters.begin(),
					istat_data->clusters.begin() + (std::ptrdiff_t)n_data);
			size_t first = 0;
			while (first < n_data && clusters[first] == listed[first])
				first++;
			EXPECT_EQ(n_data, first) << "first difference at cluster " << first;
			runlists++;
			longest = std::max<size_t>(longest, ni->rl.elements);
		}
	}
	EXPECT_EQ(expect_list, with_list > 0);
	EXPECT_GT(runlists, 0u);
	EXPECT_GE(longest, expect_long_runlist);
	EXPECT_FALSE(NVolErrors(&v.vol));
	EXPECT_TRUE(kt::take_ntfs_log().empty());
}

TEST(AttrSearchImage, EveryRecordOfThePopulatedVolumeAgreesWithIstat)
{
	check_image(kt::fixture("populated.img"), true, 800);
}

TEST(AttrSearchImage, EveryRecordOfAWindowsVolumeAgreesWithIstat)
{
	check_image(boot_test::windows_volume("ntfs-lastaccess.raw.gz", 128, 518144), false, 1);
}

} // namespace

// Mapping pairs written by an independent writer: the $DATA extents of a file in about 900
// fragments spread over several MFT records, of a sparse file and of $MFT itself, read raw from
// populated.img, decode to runlists whose clusters The Sleuth Kit's istat lists the same way,
// in whatever order the extents are decoded; the arrays built from those runlists are the ones
// on disk and decode back to the same runlists.
#include "runlist_support.h"

#include "support/fixtures.h"
#include "support/rawvol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace rlt;

namespace {

using Bytes = std::vector<uint8_t>;

// One extent of an attribute: its MFT record in the clear and the attribute record in it.
struct Extent {
	uint64_t mft_no;
	Bytes rec;
	kt::RawAttr attr;
	const ATTR_RECORD *a() const { return (const ATTR_RECORD *)(rec.data() + attr.offset); }
	// The mapping pairs array as stored, its terminating 0 included.
	Bytes mapping_pairs() const
	{
		size_t off = attr.offset + kt::get_le16(rec, attr.offset + 0x20);
		size_t end = attr.offset + attr.length;
		size_t p = off;
		while (p < end && rec[p])
			p += 1 + (rec[p] & 0xF) + (rec[p] >> 4);
		return Bytes(rec.begin() + (long)off, rec.begin() + (long)std::min(p + 1, end));
	}
};

uint64_t inode_of(const std::string &img, const std::string &path)
{
	std::string out;
	EXPECT_EQ(kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &out), 0);
	return std::stoull(out);
}

// The clusters istat lists for the unnamed $DATA of inode n (0 for a hole).
std::vector<LCN> istat_clusters(const std::string &img, uint64_t n)
{
	std::string out;
	kt::run("istat " + kt::shq(img) + " " + std::to_string(n), &out);
	std::istringstream in(out);
	std::string line;
	std::vector<LCN> lcns;
	bool in_data = false;
	while (std::getline(in, line)) {
		if (line.rfind("Type: ", 0) == 0) {
			in_data = line.rfind("Type: $DATA (128-", 0) == 0 &&
					line.find("Name: N/A") != std::string::npos;
			continue;
		}
		if (!in_data)
			continue;
		std::istringstream nums(line);
		LCN l;
		while (nums >> l)
			lcns.push_back(l);
	}
	return lcns;
}

// Every extent of the unnamed $DATA of record n: from its attribute list when it has one, in
// the list's order, else the record's own.
std::vector<Extent> data_extents(const kt::RawVolume &rv, uint64_t n)
{
	std::vector<uint64_t> records;
	Bytes base = rv.mft_record(n);
	bool has_list = false;
	for (const kt::RawAttr &a : kt::RawVolume::attributes(base))
		has_list |= a.type == 0x20;
	if (has_list) {
		Bytes list = rv.attr_value(n, 0x20);
		for (size_t p = 0; p + 0x1A <= list.size();) {
			uint32_t type = kt::get_le32(list, p);
			uint16_t len = kt::get_le16(list, p + 4);
			if (!len)
				break;
			if (type == 0x80 && list[p + 6] == 0) {
				uint64_t rec = kt::get_le64(list, p + 0x10) & 0xFFFFFFFFFFFFull;
				if (std::find(records.begin(), records.end(), rec) == records.end())
					records.push_back(rec);
			}
			p += len;
		}
	} else {
		records.push_back(n);
	}
	std::vector<Extent> out;
	for (uint64_t r : records) {
		Bytes rec = rv.mft_record(r);
		for (const kt::RawAttr &a : kt::RawVolume::attributes(rec))
			if (a.type == 0x80 && a.name.empty() && a.non_resident)
				out.push_back({r, rec, a});
	}
	std::sort(out.begin(), out.end(), [](const Extent &x, const Extent &y) {
		return x.attr.lowest_vcn < y.attr.lowest_vcn;
	});
	return out;
}

// Each vcn's lcn with holes as istat shows them (0).
std::vector<LCN> as_listed(const ntfs_runlist &r, VCN clusters)
{
	std::vector<LCN> v = per_vcn(r, clusters);
	for (LCN &l : v)
		if (l == LCN_HOLE)
			l = 0;
	return v;
}

struct Case {
	const char *path; // in the image, or "" for $MFT
	size_t min_runs;
	bool sparse;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << (*c.path ? c.path : "$MFT");
}

class MappingPairsVolume : public RunlistTest, public ::testing::WithParamInterface<Case> {};

TEST_P(MappingPairsVolume, DecodeAgreesWithIstatAndEncodesBack)
{
	const Case &c = GetParam();
	std::string img = kt::fixture("populated.img");
	ASSERT_FALSE(img.empty());
	kt::RawVolume rv(img);
	uint64_t n = *c.path ? inode_of(img, c.path) : 0;
	std::vector<Extent> extents = data_extents(rv, n);
	ASSERT_FALSE(extents.empty());
	ASSERT_EQ(extents[0].attr.lowest_vcn, 0);
	Volume vol(rv.cluster_size, 3);
	VCN clusters = extents[0].attr.allocated_size / rv.cluster_size;

	// In the order on disk.
	Runlist rl;
	for (const Extent &e : extents)
		ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), e.a(), rl.get()), 0) << e.mft_no;
	ASSERT_EQ(check_runlist(rl.r), "");
	Elems runs = rl.elems();
	EXPECT_EQ(runs.back(), (ntfs_rl_element{clusters, LCN_ENOENT, 0}));
	for (size_t i = 0; i + 1 < runs.size(); i++)
		ASSERT_GE(runs[i].lcn, LCN_HOLE) << "element " << i;
	EXPECT_GE(runs.size() - 1, c.min_runs);
	size_t holes = (size_t)std::count_if(runs.begin(), runs.end(),
			[](const ntfs_rl_element &e) { return e.lcn == LCN_HOLE; });
	EXPECT_EQ(holes > 0, c.sparse);

	// The independent reader sees the same clusters. (For $MFT it lists the whole allocation,
	// showing the clusters past the data size as 0.)
	std::vector<LCN> listed = istat_clusters(img, n);
	VCN data_clusters = (extents[0].attr.data_size + rv.cluster_size - 1) / rv.cluster_size;
	ASSERT_GE((VCN)listed.size(), data_clusters);
	ASSERT_LE((VCN)listed.size(), clusters);
	std::vector<LCN> ours = as_listed(rl.r, (VCN)listed.size());
	for (VCN v = data_clusters; v < (VCN)listed.size(); v++) {
		EXPECT_EQ(listed[(size_t)v], 0) << "vcn " << v;
		EXPECT_GT(ours[(size_t)v], 0) << "vcn " << v;
		listed[(size_t)v] = ours[(size_t)v];
	}
	EXPECT_EQ(ours, listed);

	// Backwards and shuffled, the extents make the same runlist.
	std::vector<const Extent *> order;
	for (const Extent &e : extents)
		order.push_back(&e);
	std::reverse(order.begin(), order.end());
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("order " + std::to_string(round));
		Runlist other;
		for (const Extent *e : order)
			ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), e->a(), other.get()), 0);
		EXPECT_EQ(other.elems(), runs);
		EXPECT_EQ(check_runlist(other.r), "");
		std::mt19937_64 rng((uint64_t)round + 1);
		std::shuffle(order.begin(), order.end(), rng);
	}

	// Each extent's array built from the runlist is the one on disk.
	for (const Extent &e : extents) {
		SCOPED_TRACE("extent in record " + std::to_string(e.mft_no));
		unsigned size = 0;
		ASSERT_EQ(ntfs_get_size_for_mapping_pairs(vol.get(), rl->rl, e.attr.lowest_vcn,
				e.attr.highest_vcn, &size), 0);
		Bytes built(size);
		VCN stop = -1;
		ASSERT_EQ(ntfs_mapping_pairs_build(vol.get(), (s8 *)built.data(), size, rl->rl,
				e.attr.lowest_vcn, e.attr.highest_vcn, &stop), 0);
		EXPECT_EQ(stop, e.attr.highest_vcn + 1);
		EXPECT_EQ(built, e.mapping_pairs());
	}

	// The whole runlist in one array decodes back to itself.
	unsigned size = 0;
	ASSERT_EQ(ntfs_get_size_for_mapping_pairs(vol.get(), rl->rl, 0, -1, &size), 0);
	// The record's bytes exactly: no slack after it for a read past its end to land in.
	std::vector<uint64_t> words((64 + size + 7) / 8, 0);
	ATTR_RECORD *a = (ATTR_RECORD *)words.data();
	memcpy(a, extents[0].a(), 64);
	a->length = cpu_to_le32((u32)((64 + size + 7) / 8 * 8));
	a->mapping_pairs_offset = cpu_to_le16(64);
	a->highest_vcn = cpu_to_sle64(clusters - 1);
	ASSERT_EQ(ntfs_mapping_pairs_build(vol.get(), (s8 *)words.data() + 64, size, rl->rl, 0, -1,
			nullptr), 0);
	Runlist back;
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), a, back.get()), 0);
	EXPECT_EQ(back.elems(), runs);
}

INSTANTIATE_TEST_SUITE_P(Populated, MappingPairsVolume,
		::testing::Values(Case{"/fragmented.bin", 500, false}, Case{"/sparse.bin", 20, true},
				Case{"", 1, false}),
		[](const ::testing::TestParamInfo<Case> &info) {
			std::string p = info.param.path;
			if (p.empty())
				return std::string("MFT");
			std::string name;
			for (char ch : p.substr(1))
				if (isalnum((unsigned char)ch))
					name += ch;
			return name;
		});

} // namespace

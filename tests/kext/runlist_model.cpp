// Runlists against a simple model on random, seeded inputs: an attribute's clusters kept as one
// lcn per vcn. Its extents are merged into a runlist in random order (as mapping them on demand
// does), re-merging a mapped extent is refused or changes nothing, clusters are appended as the
// allocator hands them out, and truncation, look-ups and cluster counts agree with the model.
#include "runlist_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace rlt;

namespace {

using Model = std::vector<LCN>; // lcn (or LCN_HOLE) of each vcn of the attribute

// A random attribute: runs of 1 to 8 clusters, about one in five a hole, and some runs that
// continue the previous run on disk (so that merging has something to join).
Model random_model(std::mt19937_64 &rng, VCN clusters)
{
	Model m;
	LCN next = 1000;
	while ((VCN)m.size() < clusters) {
		s64 len = std::min<s64>(1 + (s64)(rng() % 8), clusters - (VCN)m.size());
		unsigned kind = (unsigned)(rng() % 10);
		LCN lcn;
		if (kind < 2)
			lcn = LCN_HOLE;
		else if (kind < 4 && !m.empty() && m.back() >= 0)
			lcn = m.back() + 1; // continues physically
		else
			lcn = next + (LCN)(rng() % 50);
		for (s64 i = 0; i < len; i++)
			m.push_back(lcn < 0 ? lcn : lcn + i);
		next += 100;
	}
	return m;
}

// The maximal runs of the model over [lo, hi).
Elems runs_of(const Model &m, VCN lo, VCN hi)
{
	Elems out;
	for (VCN v = lo; v < hi; v++) {
		LCN l = m[(size_t)v];
		if (!out.empty()) {
			ntfs_rl_element &b = out.back();
			bool joins = (l == LCN_HOLE && b.lcn == LCN_HOLE) ||
					(l >= 0 && b.lcn >= 0 && b.lcn + b.length == l);
			if (joins) {
				b.length++;
				continue;
			}
		}
		out.push_back({v, l, 1});
	}
	return out;
}

// The runlist that decoding the extent [lo, hi) gives, for an attribute of n clusters.
Elems extent_source(const Model &m, VCN lo, VCN hi)
{
	VCN n = (VCN)m.size();
	Elems e;
	if (lo)
		e.push_back({0, LCN_NOT_MAPPED, lo});
	for (auto &r : runs_of(m, lo, hi))
		e.push_back(r);
	if (lo == 0) {
		if (hi < n)
			e.push_back({hi, LCN_NOT_MAPPED, n - hi});
		e.push_back({n, LCN_ENOENT, 0});
	} else {
		e.push_back({hi, LCN_NOT_MAPPED, 0});
	}
	return e;
}

// Extent boundaries at random vcns, runs cut in two where a boundary falls inside one.
std::vector<std::pair<VCN, VCN>> random_extents(std::mt19937_64 &rng, VCN n)
{
	std::vector<VCN> cuts = {0, n};
	unsigned count = (unsigned)(rng() % 6);
	for (unsigned i = 0; i < count; i++)
		cuts.push_back(1 + (VCN)(rng() % (uint64_t)(n - 1)));
	std::sort(cuts.begin(), cuts.end());
	cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
	std::vector<std::pair<VCN, VCN>> out;
	for (size_t i = 0; i + 1 < cuts.size(); i++)
		out.push_back({cuts[i], cuts[i + 1]});
	return out;
}

// Every look-up of the runlist agrees with the model: the lcn of each vcn in [0, limit), the
// clusters left in its run, the element found, and the end codes past the known end.
void expect_lookups(const ntfs_runlist &r, const std::vector<LCN> &want, VCN end_vcn,
		LCN end_code)
{
	for (VCN v = 0; v < (VCN)want.size(); v++) {
		s64 left = -1;
		LCN l = ntfs_rl_vcn_to_lcn(r.rl, v, &left);
		ASSERT_EQ(l, want[(size_t)v]) << "vcn " << v;
		ASSERT_GE(left, 1) << "vcn " << v;
		ASSERT_LE(v + left, (VCN)want.size()) << "vcn " << v;
		for (s64 j = 1; j < left; j++) {
			LCN lj = want[(size_t)(v + j)];
			ASSERT_EQ(lj, l >= 0 ? l + j : l) << "run from vcn " << v << " is not uniform";
		}
		ntfs_rl_element *e = ntfs_rl_find_vcn_nolock(r.rl, v);
		if (l >= LCN_HOLE) {
			ASSERT_NE(e, nullptr) << "vcn " << v;
			ASSERT_TRUE(v >= e->vcn && v < e->vcn + e->length) << "vcn " << v;
		} else {
			ASSERT_EQ(e, nullptr) << "vcn " << v;
		}
	}
	s64 left = -1;
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(r.rl, end_vcn, &left), end_code);
	EXPECT_EQ(left, 0);
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(r.rl, end_vcn + 7, nullptr), end_code);
}

s64 model_real(const Model &m, VCN start, s64 cnt)
{
	s64 n = 0;
	VCN end = cnt < 0 ? (VCN)m.size() : std::min<VCN>((VCN)m.size(), start + cnt);
	for (VCN v = start; v < end; v++)
		n += m[(size_t)v] >= 0;
	return n;
}

class RunlistModel : public RunlistTest {};

TEST_F(RunlistModel, ExtentsMergedInAnyOrderBuildTheWholeRunlist)
{
	for (uint64_t seed = 1; seed <= 300; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		std::mt19937_64 rng(seed);
		VCN n = 2 + (VCN)(rng() % 200);
		Model m = random_model(rng, n);
		auto extents = random_extents(rng, n);
		std::shuffle(extents.begin(), extents.end(), rng);

		Runlist dst;
		std::vector<bool> mapped((size_t)n, false);
		bool first_mapped = false;
		VCN known_end = 0; // the terminator's vcn before the first extent is in
		for (auto [lo, hi] : extents) {
			ASSERT_EQ(merge_into(dst, extent_source(m, lo, hi)), 0);
			for (VCN v = lo; v < hi; v++)
				mapped[(size_t)v] = true;
			first_mapped |= lo == 0;
			known_end = std::max(known_end, hi);
			ASSERT_EQ(check_runlist(dst.r), "");
			VCN end = first_mapped ? n : known_end;
			std::vector<LCN> want((size_t)end);
			for (VCN v = 0; v < end; v++)
				want[(size_t)v] = mapped[(size_t)v] ? m[(size_t)v] : LCN_NOT_MAPPED;
			expect_lookups(dst.r, want, end, first_mapped ? LCN_ENOENT : LCN_NOT_MAPPED);
			if (HasFatalFailure())
				return;
		}
		// Complete: the runs are the model's, with nothing left unmapped.
		EXPECT_EQ(per_vcn(dst.r, n), m);
		for (uint32_t i = 0; i + 1 < dst->elements; i++)
			EXPECT_GE(dst->rl[i].lcn, LCN_HOLE);

		// Every mapped extent again: refused when it starts with clusters, and in any case
		// the runlist maps every vcn as before.
		for (auto [lo, hi] : extents) {
			Elems src = extent_source(m, lo, hi);
			Elems before = dst.elems();
			errno_t err = merge_into(dst, src);
			if (m[(size_t)lo] >= 0) {
				EXPECT_EQ(err, ERANGE);
			}
			if (err) {
				EXPECT_EQ(dst.elems(), before);
			}
			EXPECT_EQ(check_runlist(dst.r), "");
			EXPECT_EQ(per_vcn(dst.r, n), m);
		}
		sk::log_clear();
	}
}

TEST_F(RunlistModel, AppendTruncateAndCount)
{
	for (uint64_t seed = 1; seed <= 300; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		std::mt19937_64 rng(seed);
		Model m = random_model(rng, 1 + (VCN)(rng() % 100));
		Runlist dst;
		ASSERT_EQ(merge_into(dst, extent_source(m, 0, (VCN)m.size())), 0);
		for (int step = 0; step < 30; step++) {
			VCN n = (VCN)m.size();
			switch (rng() % 3) {
			case 0: { // clusters from the allocator, at the end
				s64 len = 1 + (s64)(rng() % 5);
				bool contiguous = n > 0 && m.back() >= 0 && rng() % 2;
				LCN lcn = contiguous ? m.back() + 1 : 5000 + (LCN)(rng() % 1000) * 20;
				uint32_t before = dst->elements;
				ASSERT_EQ(merge_into(dst, {{n, lcn, len}, {n + len, LCN_ENOENT, 0}}),
						0);
				for (s64 i = 0; i < len; i++)
					m.push_back(lcn + i);
				if (contiguous) {
					EXPECT_EQ(dst->elements, before) << "the last run was not lengthened";
				}
				break;
			}
			case 1: { // truncation, shorter or longer
				VCN to = (VCN)(rng() % (uint64_t)(n + 10));
				ASSERT_EQ(ntfs_rl_truncate_nolock(nullptr, dst.get(), to), 0);
				m.resize((size_t)to, LCN_HOLE);
				if (!to) {
					EXPECT_EQ(dst->elements, 0u);
					EXPECT_EQ(dst->rl, nullptr);
					// Start again from one run, as a first allocation would.
					m = {7, 8, 9};
					ASSERT_EQ(merge_into(dst, {{0, 7, 3}, {3, LCN_ENOENT, 0}}), 0);
				}
				break;
			}
			default: { // counts of real clusters in a random range
				VCN start = (VCN)(rng() % (uint64_t)(n + 3));
				s64 cnt = (s64)(rng() % (uint64_t)(n + 3)) - 1;
				EXPECT_EQ(ntfs_rl_get_nr_real_clusters(dst.get(), start, cnt),
						start >= n ? 0 : model_real(m, start, cnt))
						<< start << "+" << cnt;
				break;
			}
			}
			ASSERT_EQ(check_runlist(dst.r), "");
			ASSERT_EQ(per_vcn(dst.r, (VCN)m.size()), m);
			ASSERT_EQ(dst->rl[dst->elements - 1].vcn, (VCN)m.size());
			ASSERT_EQ(dst->rl[dst->elements - 1].lcn, LCN_ENOENT);
			ASSERT_EQ(dst->alloc, rounded(dst->elements));
		}
	}
}

} // namespace

// Runlist operations on crafted runlists: the merge cases (and their refusals), vcn look-ups,
// truncation, counting allocated clusters, array growth and shrinkage in 1024-byte steps, and
// running out of memory half-way.
#include "runlist_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace rlt;

namespace {

// The same two codes serve as terminators: a last element of length 0 with NM marks a partial
// runlist whose tail is still unknown, while END marks a complete one.
constexpr LCN NM = LCN_NOT_MAPPED;
constexpr LCN HOLE = LCN_HOLE;
constexpr LCN END = LCN_ENOENT;

// Each element in the tables reads as vcn, lcn, length. {10, 40, 3} puts vcns 10 to 12 at clusters
// 40 to 42.
struct MergeCase {
	const char *name;
	Elems dst, src;
	errno_t err;
	Elems want; // the destination afterwards (on failure: unchanged)
	// False for an empty destination: padded() would then build one from the front runs alone,
	// which have no terminator.
	bool pad = true; // whether the case still means the same with runs put in front
};

const std::vector<MergeCase> &merge_cases()
{
	// Runs join only when they touch both in vcn and in lcn. After {0, 5, 10} the next vcn is 10
	// and the next cluster 15, so {10, 15, 3} joins into {0, 5, 13}, but {20, 15, 5} stays apart
	// behind a not-mapped run for vcns 10 to 19. New clusters may replace not-mapped runs and
	// holes. ERANGE is expected where the source covers vcns that are already allocated, or
	// reaches out of the not-mapped run it starts in.
	static const std::vector<MergeCase> cases = {
		{"source starting at vcn 5 into an empty runlist", {}, {{5, 20, 3}, {8, END, 0}}, 0,
				{{0, NM, 5}, {5, 20, 3}, {8, END, 0}}, false},
		{"source at vcn 0 into an empty runlist", {}, {{0, 20, 3}, {3, NM, 0}}, 0,
				{{0, 20, 3}, {3, NM, 0}}, false},
		{"empty source", {{0, 5, 10}, {10, END, 0}}, {}, 0, {{0, 5, 10}, {10, END, 0}}},
		{"new clusters continuing the last run physically", {{0, 5, 10}, {10, END, 0}},
				{{10, 15, 3}, {13, END, 0}}, 0, {{0, 5, 13}, {13, END, 0}}},
		{"new clusters elsewhere", {{0, 5, 10}, {10, END, 0}}, {{10, 40, 3}, {13, END, 0}}, 0,
				{{0, 5, 10}, {10, 40, 3}, {13, END, 0}}},
		{"new clusters past the end leave a not-mapped gap", {{0, 5, 10}, {10, END, 0}},
				{{20, 7, 5}, {25, END, 0}}, 0,
				{{0, 5, 10}, {10, NM, 10}, {20, 7, 5}, {25, END, 0}}},
		{"new clusters past the end continuing the last run physically keep the gap",
				{{0, 5, 10}, {10, END, 0}}, {{20, 15, 5}, {25, END, 0}}, 0,
				{{0, 5, 10}, {10, NM, 10}, {20, 15, 5}, {25, END, 0}}},
		{"later extent continuing a partial runlist physically keeps the gap",
				{{0, 5, 10}, {10, NM, 0}}, {{0, NM, 20}, {20, 15, 5}, {25, NM, 0}}, 0,
				{{0, 5, 10}, {10, NM, 10}, {20, 15, 5}, {25, NM, 0}}},
		{"allocated run at the start of an allocated run", {{0, 5, 10}, {10, 9, 10}, {20, END, 0}},
				{{0, NM, 10}, {10, 30, 5}, {15, NM, 0}}, ERANGE,
				{{0, 5, 10}, {10, 9, 10}, {20, END, 0}}},
		{"fragment inside an allocated run", {{0, 5, 100}, {100, END, 0}},
				{{0, NM, 40}, {40, 9, 10}, {50, NM, 0}}, ERANGE, {{0, 5, 100}, {100, END, 0}}},
		{"hole fragment over an allocated run", {{0, 5, 100}, {100, END, 0}},
				{{0, HOLE, 10}, {10, NM, 0}}, ERANGE, {{0, 5, 100}, {100, END, 0}}},
		{"fragment reaching past the not-mapped run it starts in",
				{{0, NM, 10}, {10, 5, 10}, {20, END, 0}}, {{0, 7, 15}, {15, NM, 0}}, ERANGE,
				{{0, NM, 10}, {10, 5, 10}, {20, END, 0}}},
		{"first extent covering the gap before a later extent",
				{{0, NM, 100}, {100, 3, 50}, {150, NM, 0}},
				{{0, 5, 100}, {100, NM, 200}, {300, END, 0}}, 0,
				{{0, 5, 100}, {100, 3, 50}, {150, NM, 150}, {300, END, 0}}},
		{"first extent without a not-mapped tail before clusters merged at the end",
				{{0, NM, 100}, {100, 7, 10}, {110, END, 0}},
				{{0, 5, 60}, {60, 9, 40}, {100, END, 0}}, 0,
				{{0, 5, 60}, {60, 9, 40}, {100, 7, 10}, {110, END, 0}}},
		{"first extent after the last one", {{0, NM, 20}, {20, 50, 10}, {30, NM, 0}},
				{{0, 5, 10}, {10, NM, 20}, {30, END, 0}}, 0,
				{{0, 5, 10}, {10, NM, 10}, {20, 50, 10}, {30, END, 0}}},
		{"middle extent replacing a gap, merging on both sides",
				{{0, 5, 10}, {10, NM, 10}, {20, 25, 10}, {30, END, 0}},
				{{0, NM, 10}, {10, 15, 10}, {20, NM, 0}}, 0, {{0, 5, 30}, {30, END, 0}}},
		{"middle extent replacing a gap, merging on the left",
				{{0, 5, 10}, {10, NM, 10}, {20, 9, 10}, {30, END, 0}},
				{{0, NM, 10}, {10, 15, 10}, {20, NM, 0}}, 0,
				{{0, 5, 20}, {20, 9, 10}, {30, END, 0}}},
		{"extent at the end of a gap", {{0, 5, 10}, {10, NM, 90}, {100, END, 0}},
				{{0, NM, 50}, {50, 7, 50}, {100, NM, 0}}, 0,
				{{0, 5, 10}, {10, NM, 40}, {50, 7, 50}, {100, END, 0}}},
		{"extent at the start of a gap", {{0, 5, 10}, {10, NM, 90}, {100, END, 0}},
				{{0, NM, 10}, {10, 70, 20}, {30, NM, 0}}, 0,
				{{0, 5, 10}, {10, 70, 20}, {30, NM, 70}, {100, END, 0}}},
		{"extent inside a gap", {{0, 5, 10}, {10, NM, 90}, {100, END, 0}},
				{{0, NM, 40}, {40, 70, 20}, {60, NM, 0}}, 0,
				{{0, 5, 10}, {10, NM, 30}, {40, 70, 20}, {60, NM, 40}, {100, END, 0}}},
		{"next extent right after a partial runlist", {{0, 5, 10}, {10, NM, 0}},
				{{0, NM, 10}, {10, 7, 5}, {15, NM, 0}}, 0, {{0, 5, 10}, {10, 7, 5}, {15, NM, 0}}},
		{"later extent after a partial runlist", {{0, 5, 10}, {10, NM, 0}},
				{{0, NM, 20}, {20, 7, 5}, {25, NM, 0}}, 0,
				{{0, 5, 10}, {10, NM, 10}, {20, 7, 5}, {25, NM, 0}}},
		{"clusters at the start of a hole", {{0, HOLE, 100}, {100, END, 0}},
				{{0, 50, 10}, {10, END, 0}}, 0, {{0, 50, 10}, {10, HOLE, 90}, {100, END, 0}}},
		{"clusters inside a hole", {{0, HOLE, 100}, {100, END, 0}}, {{40, 50, 10}, {50, END, 0}},
				0, {{0, HOLE, 40}, {40, 50, 10}, {50, HOLE, 50}, {100, END, 0}}},
		{"clusters past a trailing hole", {{0, 5, 5}, {5, HOLE, 5}, {10, END, 0}},
				{{7, 9, 8}, {15, END, 0}}, 0,
				{{0, 5, 5}, {5, HOLE, 2}, {7, 9, 8}, {15, END, 0}}},
		{"source that maps nothing", {{0, 5, 10}, {10, NM, 0}},
				{{0, NM, 20}, {20, NM, 0}}, 0, {{0, 5, 10}, {10, NM, 0}}},
	};
	return cases;
}

// The case with k unmergeable one-cluster runs put in front of the destination.
MergeCase padded(const MergeCase &c, size_t k)
{
	// Takes its argument by value, so the shared case table is never changed. Lcns stay as they
	// are; only the vcns move up to make room for the front runs.
	auto shift = [k](Elems e) {
		for (auto &x : e)
			x.vcn += (VCN)k;
		return e;
	};
	Elems front;
	// The lcns go up by 2 for runs of one cluster, so a run at 1000000 ends before the next at
	// 1000002 and no two can join. They also lie far from every lcn in the case table, so the last
	// front run can't join the case's first run.
	for (size_t i = 0; i < k; i++)
		front.push_back({(VCN)i, (LCN)(1000000 + 2 * i), 1});
	MergeCase p = c;
	p.dst = front;
	for (auto &x : shift(c.dst))
		p.dst.push_back(x);
	p.src = shift(c.src);
	// A leading not-mapped run has to go on starting at vcn 0, so it is widened rather than moved.
	// With k = 39, {0, NM, 20} is first shifted to {39, NM, 20} and then becomes {0, NM, 59},
	// which still ends where the next element begins.
	if (!p.src.empty() && p.src[0].lcn == NM) {
		p.src[0].vcn = 0;
		p.src[0].length += (s64)k;
	}
	// The front runs must come through the merge untouched, so they lead the expected result as
	// well.
	p.want = front;
	for (auto &x : shift(c.want))
		p.want.push_back(x);
	return p;
}

class RunlistMerge : public RunlistTest {};

TEST_F(RunlistMerge, CasesGiveTheExpectedRunlist)
{
	for (const MergeCase &c : merge_cases()) {
		SCOPED_TRACE(c.name);
		Runlist dst(c.dst);
		Runlist src(c.src);
		// The array leaves src here, since a successful merge takes it over; if src still owned
		// it, its destructor would free it a second time.
		ntfs_runlist s = src.release();
		errno_t err = ntfs_rl_merge(dst.get(), &s);
		EXPECT_EQ(err, c.err);
		// After a refusal the source still belongs to the caller. It has to be unchanged, and it
		// must be freed here or the leak check in TearDown fails.
		if (err) {
			EXPECT_EQ(Elems(s.rl, s.rl + s.elements), c.src);
			free_runlist(&s);
		}
		EXPECT_EQ(dst.elems(), c.want);
		EXPECT_EQ(check_runlist(dst.r), "");
		if (c.err == ERANGE) {
			EXPECT_TRUE(sk::log_contains("ntfs_rl_merge(): Runlists overlap.  Cannot merge!"));
		}
		// Without this, the overlap message of one case could satisfy the log check of a later
		// one.
		sk::log_clear();
	}
}

// With the destination's array full, every growth needs a new array: a failed allocation
// leaves both runlists as they were, and the merge succeeds once memory is there again.
TEST_F(RunlistMerge, OutOfMemoryLeavesBothRunlistsUnchanged)
{
	uint64_t failures = 0;
	for (const MergeCase &c : merge_cases()) {
		// Refused cases are left out because the code below accepts no error but ENOMEM.
		if (!c.pad || c.err)
			continue;
		SCOPED_TRACE(c.name);
		// Brings the destination to exactly 42 elements. At 24 bytes each that is 1008 of the 1024
		// bytes, and a 43rd would need 1032. A case with 3 elements therefore gets 39 front runs.
		MergeCase p = padded(c, 1024 / sizeof(ntfs_rl_element) - c.dst.size());
		ASSERT_EQ(p.dst.size() * sizeof(ntfs_rl_element) / 1024, 0u);
		ASSERT_GT((p.dst.size() + 1) * sizeof(ntfs_rl_element), 1024u);
		Runlist dst(p.dst);
		Runlist src(p.src);
		ntfs_runlist s = src.release();
		// Armed only after both runlists are built, so that the first allocation to fail is one
		// made by the merge and not one made by the test's own setup.
		sk::alloc_fail_nth(1);
		errno_t err = ntfs_rl_merge(dst.get(), &s);
		failures += sk::alloc_failures_injected();
		sk::alloc_fail_off();
		// A merge that needs no larger array can succeed at once, for example when a filled gap
		// joins its neighbours and the element count drops. Such cases go straight to the final
		// checks.
		if (err) {
			EXPECT_EQ(err, ENOMEM);
			EXPECT_EQ(dst.elems(), p.dst);
			EXPECT_EQ(Elems(s.rl, s.rl + s.elements), p.src);
			EXPECT_TRUE(sk::log_contains("Merge failed (error 12)."));
			// Retries with the very same source, which works only if the failed attempt neither
			// freed nor altered it.
			err = ntfs_rl_merge(dst.get(), &s);
			ASSERT_EQ(err, 0);
		}
		EXPECT_EQ(dst.elems(), p.want);
		EXPECT_EQ(check_runlist(dst.r), "");
		// A result of 43 elements takes 1032 bytes and so must have a 2048-byte array, while one
		// of 42 or fewer stays at 1024.
		EXPECT_EQ(dst->alloc, rounded(dst->elements));
	}
	// Keeps the test from passing without testing anything: at least six allocations must really
	// have failed.
	EXPECT_GT(failures, 5u);
}

TEST_F(RunlistMerge, MissingRunlistPanics)
{
	Runlist dst({{0, 5, 1}, {1, END, 0}});
	// The fixture makes panics throw. They are caught by hand because the message matters: it
	// shows which of the two arguments was found missing.
	try {
		ntfs_rl_merge(dst.get(), nullptr);
		FAIL() << "no panic";
	} catch (const sk::kernel_panic &p) {
		EXPECT_EQ(p.message(), "ntfs_rl_merge(): No source runlist was supplied.\n");
	}
	ntfs_runlist s{};
	try {
		ntfs_rl_merge(nullptr, &s);
		FAIL() << "no panic";
	} catch (const sk::kernel_panic &p) {
		EXPECT_EQ(p.message(), "ntfs_rl_merge(): No destination runlist was supplied.\n");
	}
}

class RunlistLookup : public RunlistTest {};

TEST_F(RunlistLookup, VcnToLcnAndFindVcn)
{
	// Partial runlist (not mapped at both ends) and a complete one.
	const Elems partial = {{0, NM, 10}, {10, 100, 5}, {15, HOLE, 5}, {20, NM, 0}};
	const Elems complete = {{0, 100, 5}, {5, HOLE, 5}, {10, 300, 2}, {12, END, 0}};
	// Starts at vcn 5, so vcn 4 lies before the first element.
	const Elems offset = {{5, 100, 5}, {10, END, 0}};
	struct Case {
		const Elems *rl;
		VCN vcn;
		LCN lcn;
		s64 clusters;
		int found; // index of the element found, -1 for none
	};
	// The cluster count is what remains of the run from the given vcn on: vcn 14 in {10, 100, 5}
	// gives lcn 104 and 1 cluster. Finding an element fails for not-mapped vcns but works for
	// holes. Past the end, a complete runlist yields its terminator, a partial one nothing.
	const Case cases[] = {
		{&partial, 0, NM, 10, -1},     {&partial, 9, NM, 1, -1},
		{&partial, 10, 100, 5, 1},     {&partial, 14, 104, 1, 1},
		{&partial, 15, HOLE, 5, 2},    {&partial, 19, HOLE, 1, 2},
		{&partial, 20, NM, 0, -1},     {&partial, 1000, NM, 0, -1},
		{&complete, 3, 103, 2, 0},     {&complete, 11, 301, 1, 2},
		{&complete, 12, END, 0, 3},    {&complete, 99, END, 0, 3},
		{&offset, 4, END, -7, -1},     {&offset, 5, 100, 5, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("vcn " + std::to_string(c.vcn));
		Runlist r(*c.rl);
		// A value no run could give. The look-up of vcn 4 in the offset runlist expects it back,
		// which shows that the count is not written there.
		s64 clusters = -7;
		EXPECT_EQ(ntfs_rl_vcn_to_lcn(r->rl, c.vcn, &clusters), c.lcn);
		EXPECT_EQ(clusters, c.clusters);
		EXPECT_EQ(ntfs_rl_vcn_to_lcn(r->rl, c.vcn, nullptr), c.lcn);
		ntfs_rl_element *e = ntfs_rl_find_vcn_nolock(r->rl, c.vcn);
		EXPECT_EQ(e, c.found < 0 ? nullptr : r->rl + c.found);
	}
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(nullptr, 0, nullptr), NM);
	EXPECT_EQ(ntfs_rl_find_vcn_nolock(nullptr, 0), nullptr);
	Runlist r(complete);
	EXPECT_THROW(ntfs_rl_vcn_to_lcn(r->rl, -1, nullptr), sk::kernel_panic);
	EXPECT_THROW(ntfs_rl_find_vcn_nolock(r->rl, -1), sk::kernel_panic);
}

TEST_F(RunlistLookup, RealClusterCounts)
{
	Runlist r({{0, 100, 5}, {5, HOLE, 5}, {10, NM, 5}, {15, 300, 10}, {25, END, 0}});
	struct Case {
		VCN start;
		s64 cnt;
		s64 want;
	};
	// A count of -1 means up to the end. Only allocated clusters are counted: start 4 with count
	// 12 covers vcns 4 to 15, of which just 4 and 15 are allocated, giving 2. A start inside the
	// not-mapped run gives 0 even if allocated vcns follow within the count, as with {10, 8},
	// whereas a start in the hole before it passes over that run, as {5, -1} gives 10.
	const Case cases[] = {
		{0, -1, 15}, {0, 0, 0},   {0, 3, 3},   {2, -1, 13}, {2, 3, 3},   {2, 10, 3},
		{4, 12, 2},  {5, 5, 0},   {5, -1, 10}, {7, 10, 2},  {16, 4, 4},  {16, 100, 9},
		{10, 8, 0},  {25, -1, 0}, {30, 5, 0},  {24, -1, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.cnt));
		EXPECT_EQ(ntfs_rl_get_nr_real_clusters(r.get(), c.start, c.cnt), c.want);
	}
	Runlist empty;
	EXPECT_EQ(ntfs_rl_get_nr_real_clusters(empty.get(), 0, -1), 0);
	EXPECT_THROW(ntfs_rl_get_nr_real_clusters(r.get(), -1, 1), sk::kernel_panic);
	EXPECT_THROW(ntfs_rl_get_nr_real_clusters(nullptr, 0, 1), sk::kernel_panic);
}

class RunlistTruncate : public RunlistTest {};

TEST_F(RunlistTruncate, Cases)
{
	const Elems base = {{0, 100, 5}, {5, HOLE, 5}, {10, 300, 10}, {20, END, 0}};
	struct Case {
		const char *name;
		Elems before;
		s64 new_length;
		Elems want;
	};
	// Growing appends a hole or widens a trailing one: {5, HOLE, 5} taken to length 30 becomes {5,
	// HOLE, 25}. A trailing not-mapped run is kept as it is, with the hole placed after it.
	// Whatever is left ends in END, so truncating a partial runlist makes it a complete one.
	const std::vector<Case> cases = {
		{"to nothing", base, 0, {}},
		{"inside a run", base, 13, {{0, 100, 5}, {5, HOLE, 5}, {10, 300, 3}, {13, END, 0}}},
		{"at the start of a run", base, 10, {{0, 100, 5}, {5, HOLE, 5}, {10, END, 0}}},
		{"at the start of the first run", base, 3, {{0, 100, 3}, {3, END, 0}}},
		{"at the end", base, 20, base},
		{"past the end", base, 25,
				{{0, 100, 5}, {5, HOLE, 5}, {10, 300, 10}, {20, HOLE, 5}, {25, END, 0}}},
		{"past a trailing hole", {{0, 100, 5}, {5, HOLE, 5}, {10, END, 0}}, 30,
				{{0, 100, 5}, {5, HOLE, 25}, {30, END, 0}}},
		{"past a trailing not-mapped run", {{0, 100, 5}, {5, NM, 5}, {10, END, 0}}, 16,
				{{0, 100, 5}, {5, NM, 5}, {10, HOLE, 6}, {16, END, 0}}},
		{"past the end of a partial runlist", {{0, 100, 5}, {5, NM, 0}}, 9,
				{{0, 100, 5}, {5, HOLE, 4}, {9, END, 0}}},
		{"a partial runlist at its end", {{0, 100, 5}, {5, NM, 0}}, 5,
				{{0, 100, 5}, {5, END, 0}}},
		{"a partial runlist inside a not-mapped run", {{0, NM, 10}, {10, 7, 5}, {15, NM, 0}}, 4,
				{{0, NM, 4}, {4, END, 0}}},
		{"an empty runlist", {}, 7, {{0, HOLE, 7}, {7, END, 0}}},
		{"an empty runlist to nothing", {}, 0, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Runlist r(c.before);
		EXPECT_EQ(ntfs_rl_truncate_nolock(nullptr, r.get(), c.new_length), 0);
		EXPECT_EQ(r.elems(), c.want);
		EXPECT_EQ(check_runlist(r.r), "");
		// check_runlist() accepts a runlist without elements that still holds an array, so the
		// release of the array is checked separately.
		if (c.want.empty()) {
			EXPECT_EQ(r->rl, nullptr);
			EXPECT_EQ(r->alloc, 0u);
		}
	}
}

// Shrinking gives back whole 1024-byte steps; growing when memory is short fails with the
// runlist as it was.
TEST_F(RunlistTruncate, ArraySizeFollowsTheElements)
{
	Elems big;
	// With the terminator this makes 101 elements or 2424 bytes, which round up to 3072.
	for (int i = 0; i < 100; i++)
		big.push_back({i, 1000 + 2 * i, 1});
	big.push_back({100, END, 0});
	Runlist r(big);
	ASSERT_EQ(r->alloc, 3072u);
	// Leaves 60 runs and the terminator: 61 elements take 1464 bytes, so one 1024-byte step is
	// given back.
	EXPECT_EQ(ntfs_rl_truncate_nolock(nullptr, r.get(), 60), 0);
	EXPECT_EQ(r->elements, 61u);
	EXPECT_EQ(r->alloc, 2048u);
	EXPECT_EQ(ntfs_rl_truncate_nolock(nullptr, r.get(), 2), 0);
	EXPECT_EQ(r->alloc, 1024u);
	EXPECT_EQ(r.elems(), (Elems{{0, 1000, 1}, {1, 1002, 1}, {2, END, 0}}));

	// A failed allocation of the smaller array keeps the larger one.
	Runlist r2(big);
	sk::alloc_fail_nth(1);
	// Eleven elements would fit in 1024 bytes. The smaller array is only a saving, so the call
	// still succeeds and the element count drops while the allocation stays.
	EXPECT_EQ(ntfs_rl_truncate_nolock(nullptr, r2.get(), 10), 0);
	sk::alloc_fail_off();
	EXPECT_EQ(r2->elements, 11u);
	EXPECT_EQ(r2->alloc, 3072u);
	EXPECT_EQ(check_runlist(r2.r), "");

	// 42 elements fill 1024 bytes: one more needs a new array.
	Elems full(big.begin(), big.begin() + 41);
	full.push_back({41, END, 0});
	Runlist r3(full);
	ASSERT_EQ(r3->alloc, 1024u);
	sk::alloc_fail_nth(1);
	// Going from 41 to 50 adds the hole {41, HOLE, 9} as a 43rd element, so the growth can't be
	// done in place.
	EXPECT_EQ(ntfs_rl_truncate_nolock(nullptr, r3.get(), 50), ENOMEM);
	sk::alloc_fail_off();
	EXPECT_EQ(r3.elems(), full);
	EXPECT_TRUE(sk::log_contains("Not enough memory to expand runlist element buffer."));
	EXPECT_EQ(ntfs_rl_truncate_nolock(nullptr, r3.get(), 50), 0);
	EXPECT_EQ(r3->elements, 43u);
	EXPECT_EQ(r3->alloc, 2048u);

	// Without an array to expand, the first one has to be allocated, and this path logs a
	// different message.
	Runlist empty;
	sk::alloc_fail_nth(1);
	EXPECT_EQ(ntfs_rl_truncate_nolock(nullptr, empty.get(), 5), ENOMEM);
	sk::alloc_fail_off();
	EXPECT_EQ(empty->elements, 0u);
	EXPECT_EQ(empty->rl, nullptr);
	EXPECT_TRUE(sk::log_contains("Not enough memory to allocate runlist element buffer."));
}

TEST_F(RunlistTruncate, BrokenCallersPanic)
{
	Runlist r({{5, 100, 5}, {10, END, 0}});
	EXPECT_THROW(ntfs_rl_truncate_nolock(nullptr, nullptr, 1), sk::kernel_panic);
	EXPECT_THROW(ntfs_rl_truncate_nolock(nullptr, r.get(), -1), sk::kernel_panic);
	// Length 3 lies before the first element, which starts at vcn 5.
	EXPECT_THROW(ntfs_rl_truncate_nolock(nullptr, r.get(), 3), sk::kernel_panic);
	// A plain copy that shares the array with r, which remains its owner, so odd must not be
	// freed. An array with a recorded size of 0 contradicts itself.
	ntfs_runlist odd = r.r;
	odd.alloc = 0;
	EXPECT_THROW(ntfs_rl_truncate_nolock(nullptr, &odd, 7), sk::kernel_panic);
	// The last element has length 5 instead of 0, so there is no terminator to be found on the way
	// to vcn 20.
	Runlist unterminated({{0, 100, 5}, {5, 200, 5}});
	EXPECT_THROW(ntfs_rl_truncate_nolock(nullptr, unterminated.get(), 20), sk::kernel_panic);
}

TEST_F(RunlistTest, InitAndDeinit)
{
	ntfs_runlist r;
	// Filled with garbage first, so that the zeros checked below can only come from
	// ntfs_rl_init().
	memset(&r, 0xA5, sizeof r);
	ntfs_rl_init(&r);
	EXPECT_EQ(r.rl, nullptr);
	EXPECT_EQ(r.elements, 0u);
	EXPECT_EQ(r.alloc, 0u);
	// Taking the lock shows that init set it up too; it is released again before deinit.
	lck_rw_lock_exclusive(&r.lock);
	EXPECT_TRUE(sk::rw_held_exclusive(&r.lock));
	lck_rw_unlock_exclusive(&r.lock);
	ntfs_rl_deinit(&r);
}

} // namespace

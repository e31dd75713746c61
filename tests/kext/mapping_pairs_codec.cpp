// Mapping pairs on crafted attribute records: the number encoding, the encoding of runs and
// holes on new and old volumes, sizing and building (whole, from a vcn inside a run, cut at a
// last vcn, into buffers too small), decoding of extents, and the refusal of damaged arrays with
// the caller's runlist left as it was (also runs reaching past the largest lcn).
#include "runlist_support.h"

#include "ntfs_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

using namespace rlt;

namespace {

constexpr LCN NM = LCN_NOT_MAPPED;
constexpr LCN HOLE = LCN_HOLE;
constexpr LCN END = LCN_ENOENT;

using Bytes = std::vector<uint8_t>;


Bytes build_all(ntfs_volume *vol, const Elems &rl, VCN first = 0, VCN last = -1)
{
	unsigned size = 0;
	EXPECT_EQ(ntfs_get_size_for_mapping_pairs(vol, rl.data(), first, last, &size), 0);
	Bytes out(size + 8, 0xEE);
	VCN stop = -5;
	EXPECT_EQ(ntfs_mapping_pairs_build(vol, (s8 *)out.data(), size, rl.data(), first, last, &stop),
			0);
	EXPECT_EQ(out[size], 0xEE) << "wrote past the sized length";
	out.resize(size);
	return out;
}

class MappingPairs : public RunlistTest {};

TEST_F(MappingPairs, SignificantBytes)
{
	struct Case {
		s64 n;
		Bytes bytes;
	};
	const Case cases[] = {
		{0, {0x00}},
		{1, {0x01}},
		{127, {0x7F}},
		{128, {0x80, 0x00}},
		{200, {0xC8, 0x00}},
		{255, {0xFF, 0x00}},
		{256, {0x00, 0x01}},
		{0x1000, {0x00, 0x10}},
		{0x10000, {0x00, 0x00, 0x01}},
		{0x7FFF, {0xFF, 0x7F}},
		{0x8000, {0x00, 0x80, 0x00}},
		{-1, {0xFF}},
		{-128, {0x80}},
		{-129, {0x7F, 0xFF}},
		{-256, {0x00, 0xFF}},
		{-0x8000, {0x00, 0x80}},
		{-0x8001, {0xFF, 0x7F, 0xFF}},
		{LLONG_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
		{LLONG_MIN, {0, 0, 0, 0, 0, 0, 0, 0x80}},
		{0x80000000LL, {0, 0, 0, 0x80, 0}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.n));
		EXPECT_EQ(ntfs_get_nr_significant_bytes(c.n), (int)c.bytes.size());
		Bytes buf(12, 0xEE);
		s8 *dst = (s8 *)buf.data() + 1;
		EXPECT_EQ(ntfs_write_significant_bytes(dst, dst + 9, c.n), (int)c.bytes.size());
		EXPECT_EQ(Bytes(buf.begin() + 1, buf.begin() + 1 + c.bytes.size()), c.bytes);
		EXPECT_EQ(buf[0], 0xEE);
		EXPECT_EQ(buf[1 + c.bytes.size()], 0xEE);
		// One byte short of room: refused, nothing past the last writable byte.
		Bytes small(c.bytes.size() + 2, 0xEE);
		s8 *s = (s8 *)small.data() + 1;
		EXPECT_EQ(ntfs_write_significant_bytes(s, s + c.bytes.size() - 2, c.n), -ENOSPC);
		EXPECT_EQ(small[c.bytes.size()], 0xEE);
	}
}

// The runs as written on new and old volumes, and their decoding back.
TEST_F(MappingPairs, EncodingOfRunsAndHoles)
{
	struct Case {
		const char *name;
		unsigned major;
		Elems rl;
		Bytes mp;
	};
	const std::vector<Case> cases = {
		{"two runs, far apart", 3, {{0, 0x10000, 0x10}, {0x10, 0x20000, 0x1000}, {0x1010, END, 0}},
				{0x31, 0x10, 0x00, 0x00, 0x01, 0x32, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00}},
		{"200 clusters need two length bytes", 3, {{0, 5, 200}, {200, END, 0}},
				{0x12, 0xC8, 0x00, 0x05, 0x00}},
		{"a run before the previous one", 3, {{0, 300, 2}, {2, 100, 3}, {5, END, 0}},
				{0x21, 0x02, 0x2C, 0x01, 0x21, 0x03, 0x38, 0xFF, 0x00}},
		{"a hole on a new volume", 3,
				{{0, 100, 4}, {4, HOLE, 3}, {7, 110, 2}, {9, END, 0}},
				{0x11, 0x04, 0x64, 0x01, 0x03, 0x11, 0x02, 0x0A, 0x00}},
		{"a hole on an old volume", 1,
				{{0, 100, 4}, {4, HOLE, 3}, {7, 110, 2}, {9, END, 0}},
				{0x11, 0x04, 0x64, 0x11, 0x03, 0x9B, 0x11, 0x02, 0x6F, 0x00}},
		{"a leading hole on a new volume", 3, {{0, HOLE, 16}, {16, 1, 16}, {32, END, 0}},
				{0x01, 0x10, 0x11, 0x10, 0x01, 0x00}},
		{"lcn 0", 3, {{0, 0, 1}, {1, END, 0}}, {0x11, 0x01, 0x00, 0x00}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Volume vol(4096, c.major);
		EXPECT_EQ(build_all(vol.get(), c.rl), c.mp);
		VCN n = c.rl.back().vcn;
		Record rec(c.mp, 0, n - 1, n * 4096);
		Runlist out;
		ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), rec.a(), out.get()), 0);
		EXPECT_EQ(out.elems(), c.rl);
		EXPECT_EQ(check_runlist(out.r), "");
	}
}

TEST_F(MappingPairs, EmptyRunlist)
{
	Volume vol;
	unsigned size = 0;
	EXPECT_EQ(ntfs_get_size_for_mapping_pairs(vol.get(), nullptr, 0, -1, &size), 0);
	EXPECT_EQ(size, 1u);
	EXPECT_EQ(ntfs_get_size_for_mapping_pairs(vol.get(), nullptr, 0, 0, &size), 0);
	EXPECT_EQ(size, 1u);
	s8 buf[2] = {0x55, 0x55};
	VCN stop = -5;
	EXPECT_EQ(ntfs_mapping_pairs_build(vol.get(), buf, 1, nullptr, 0, -1, &stop), 0);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(buf[1], 0x55);
	EXPECT_EQ(stop, 0);
	// A runlist with nothing but its end, from its end.
	Elems end_only = {{0, END, 0}};
	EXPECT_EQ(build_all(vol.get(), end_only), Bytes{0x00});
	// The array of an attribute without clusters decodes to nothing.
	Record rec({0x00}, 0, -1, 0);
	Runlist out;
	EXPECT_EQ(ntfs_mapping_pairs_decompress(vol.get(), rec.a(), out.get()), 0);
	EXPECT_EQ(out->elements, 0u);
	EXPECT_EQ(out->rl, nullptr);
}

// Ranges that start inside a run or end before the runlist does, on new and old volumes (where
// a partial hole carries lcn bytes too): the array describes exactly the range.
TEST_F(MappingPairs, PartialRanges)
{
	const Elems rl = {{0, 100, 10}, {10, HOLE, 10}, {20, 300, 10}, {30, END, 0}};
	struct Case {
		VCN first, last;
		Elems decoded; // the runs the array describes
		VCN stop;
	};
	const Case cases[] = {
		{0, -1, {{0, 100, 10}, {10, HOLE, 10}, {20, 300, 10}}, 30},
		{5, -1, {{5, 105, 5}, {10, HOLE, 10}, {20, 300, 10}}, 30},
		{15, -1, {{15, HOLE, 5}, {20, 300, 10}}, 30},
		{0, 24, {{0, 100, 10}, {10, HOLE, 10}, {20, 300, 5}}, 25},
		{3, 5, {{3, 103, 3}}, 6},
		{20, 29, {{20, 300, 10}}, 30},
		{20, 20, {{20, 300, 1}}, 21},
		{30, -1, {}, 30},
	};
	for (unsigned major : {3u, 1u})
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last) + " on version " +
				std::to_string(major));
		Volume vol(4096, major);
		unsigned size = 0;
		ASSERT_EQ(ntfs_get_size_for_mapping_pairs(vol.get(), rl.data(), c.first, c.last, &size), 0);
		Bytes buf(size);
		VCN stop = -5;
		ASSERT_EQ(ntfs_mapping_pairs_build(vol.get(), (s8 *)buf.data(), size, rl.data(), c.first,
				c.last, &stop), 0);
		EXPECT_EQ(stop, c.stop);
		if (c.decoded.empty()) {
			EXPECT_EQ(buf, Bytes{0});
			continue;
		}
		Record rec(buf, c.first, c.stop - 1, c.first ? 0 : c.stop * 4096);
		Runlist out;
		ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), rec.a(), out.get()), 0);
		Elems want;
		if (c.first)
			want.push_back({0, NM, c.first});
		for (auto &e : c.decoded)
			want.push_back(e);
		want.push_back({c.stop, c.first ? NM : END, 0});
		EXPECT_EQ(out.elems(), want);
	}
}

// Building into every buffer length from 1 up: each output is a valid, terminated prefix of the
// whole array, and stop_vcn tells where a continuation has to start.
TEST_F(MappingPairs, BuildingIntoSmallBuffers)
{
	Volume vol;
	const Elems rl = {{0, 1000, 300}, {300, HOLE, 5}, {305, 70000, 2}, {307, 12, 1},
			{308, 0x123456789LL, 1000}, {1308, END, 0}};
	for (VCN first : {(VCN)0, (VCN)150}) {
		Bytes whole = build_all(vol.get(), rl, first);
		VCN prev_stop = first;
		for (unsigned len = 1; len <= whole.size() + 2; len++) {
			SCOPED_TRACE("first " + std::to_string(first) + ", " + std::to_string(len) + " bytes");
			Bytes buf(len + 4, 0xEE);
			VCN stop = -5;
			errno_t err = ntfs_mapping_pairs_build(vol.get(), (s8 *)buf.data(), len, rl.data(),
					first, -1, &stop);
			EXPECT_EQ(err, len >= whole.size() ? 0 : ENOSPC);
			EXPECT_EQ(buf[len], 0xEE);
			EXPECT_GE(stop, prev_stop);
			prev_stop = stop;
			EXPECT_GE(stop, first);
			// The output is the whole array's pairs up to stop_vcn, then a 0.
			size_t used = 0;
			while (buf[used])
				used += 1 + (buf[used] & 0xF) + (buf[used] >> 4);
			EXPECT_LT(used, len);
			EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + used, whole.begin()));
			if (used) {
				Record rec(Bytes(buf.begin(), buf.begin() + used + 1), first, stop - 1,
						first ? 0 : stop * 4096);
				Runlist out;
				ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), rec.a(), out.get()), 0);
				EXPECT_EQ(out->rl[out->elements - 1].vcn, stop);
			} else {
				EXPECT_EQ(stop, first);
			}
		}
		EXPECT_EQ(prev_stop, 1308);
	}
}

TEST_F(MappingPairs, SizingAndBuildingRefuseBadRunlists)
{
	Volume vol;
	struct Case {
		const char *name;
		Elems rl;
		VCN first;
		errno_t err;
	};
	const std::vector<Case> cases = {
		{"start past the end", {{0, 5, 10}, {10, END, 0}}, 11, EINVAL},
		{"start before the runlist", {{5, 5, 10}, {15, END, 0}}, 2, EINVAL},
		{"a run not mapped", {{0, 5, 10}, {10, NM, 10}, {20, 7, 3}, {23, END, 0}}, 0, EINVAL},
		{"an end code inside", {{0, 5, 10}, {10, END, 10}, {20, 7, 3}, {23, END, 0}}, 0, EIO},
		{"a negative length", {{0, 5, 10}, {10, 9, -3}, {7, END, 0}}, 0, EIO},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		unsigned size = 77;
		EXPECT_EQ(ntfs_get_size_for_mapping_pairs(vol.get(), c.rl.data(), c.first, -1, &size), c.err);
		EXPECT_EQ(size, 77u);
		Bytes buf(64, 0xEE);
		EXPECT_EQ(ntfs_mapping_pairs_build(vol.get(), (s8 *)buf.data(), 64, c.rl.data(), c.first, -1,
				nullptr), c.err);
	}
	Elems rl = {{0, 5, 10}, {10, END, 0}};
	unsigned size;
	s8 buf[8];
	const std::pair<VCN, VCN> bad_ranges[] = {{-1, -1}, {0, -2}, {5, 4}};
	for (auto [first, last] : bad_ranges) {
		EXPECT_THROW(ntfs_get_size_for_mapping_pairs(vol.get(), rl.data(), first, last, &size),
				sk::kernel_panic);
		EXPECT_THROW(ntfs_mapping_pairs_build(vol.get(), buf, 8, rl.data(), first, last, nullptr),
				sk::kernel_panic);
	}
	EXPECT_THROW(ntfs_mapping_pairs_build(vol.get(), buf, 0, rl.data(), 0, -1, nullptr),
			sk::kernel_panic);
	EXPECT_THROW(ntfs_get_size_for_mapping_pairs(vol.get(), nullptr, 1, -1, &size),
			sk::kernel_panic);
	EXPECT_THROW(ntfs_mapping_pairs_build(vol.get(), buf, 8, nullptr, 0, 1, nullptr),
			sk::kernel_panic);
	EXPECT_EQ(sk::last_panic_text(), "ntfs_mapping_pairs_build(): last_vcn > 0\n");
}

TEST_F(MappingPairs, DecodingExtents)
{
	Volume vol;
	// An extent from vcn 100: not mapped before it, and not known to end.
	Record later({0x21, 0x05, 0x00, 0x10, 0x01, 0x03, 0x00}, 100, 107, 0);
	Runlist a;
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), later.a(), a.get()), 0);
	EXPECT_EQ(a.elems(), (Elems{{0, NM, 100}, {100, 0x1000, 5}, {105, HOLE, 3}, {108, NM, 0}}));
	// The first extent of an attribute of 120 clusters: the rest is not mapped up to its end.
	Record first({0x11, 0x64, 0x20, 0x00}, 0, 99, 120 * 4096 - 100);
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), first.a(), a.get()), 0);
	EXPECT_EQ(a.elems(), (Elems{{0, 0x20, 100}, {100, 0x1000, 5}, {105, HOLE, 3}, {108, NM, 12},
				{120, END, 0}}));
	EXPECT_EQ(check_runlist(a.r), "");
	// Lengths and deltas of more than 8 bytes keep their low 64 bits.
	Record wide({0x09, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x77, 0x00}, 0, 4, 5 * 4096);
	Runlist b;
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), wide.a(), b.get()), 0);
	EXPECT_EQ(b.elems(), (Elems{{0, HOLE, 5}, {5, END, 0}}));
	// Many runs: the decoder's array grows past its first 1024 bytes.
	Bytes many;
	for (int i = 0; i < 100; i++)
		many.insert(many.end(), {0x11, 0x01, 0x02});
	many.push_back(0);
	Record big(many, 0, 99, 100 * 4096);
	Runlist c;
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), big.a(), c.get()), 0);
	EXPECT_EQ(c->elements, 101u);
	EXPECT_EQ(c->alloc, 3072u);
	EXPECT_EQ(c->rl[99].lcn, 200);
}

// Damaged arrays are refused and the runlist they were to go into stays as it was.
TEST_F(MappingPairs, DamagedArraysAreRefused)
{
	Volume vol;
	struct Case {
		const char *name;
		Bytes mp;
		VCN lowest, highest;
		s64 allocated;
		int length; // of the record, -1: right after the array
		errno_t err;
		const char *message;
		const char *absent = nullptr; // a message that must not appear
	};
	const char *corrupt = "Corrupt mapping pairs array in non-resident attribute.";
	const char *length = "Invalid length in mapping pairs array.";
	const std::vector<Case> cases = {
		{"zero-length run", {0x11, 0x02, 0x05, 0x11, 0x00, 0x05, 0x11, 0x02, 0x05, 0x00}, 0, 3,
				4 * 4096, -1, EIO, length},
		{"zero-length hole", {0x01, 0x00, 0x11, 0x02, 0x05, 0x00}, 0, 1, 2 * 4096, -1, EIO,
				length},
		{"negative length", {0x11, 0xFE, 0x05, 0x00}, 0, 1, 2 * 4096, -1, EIO, length},
		{"missing length", {0x10, 0x05, 0x00}, 0, 0, 4096, -1, EIO,
				"Missing length entry in mapping pairs array."},
		{"lcn below -1", {0x11, 0x02, 0x05, 0x11, 0x02, 0xF9, 0x00}, 0, 3, 4 * 4096, -1, EIO,
				"Invalid LCN < -1 in mapping pairs array."},
		{"runs past highest_vcn", {0x11, 0x02, 0x05, 0x11, 0x02, 0x05, 0x00}, 0, 2, 4 * 4096, -1,
				EIO, corrupt},
		{"decoding stops at the run past highest_vcn", {0x11, 0x05, 0x05, 0x10, 0x05, 0x00}, 0,
				2, 4 * 4096, -1, EIO, corrupt, "Missing length entry"},
		{"runs short of highest_vcn", {0x11, 0x02, 0x05, 0x00}, 0, 2, 4 * 4096, -1, EIO, corrupt},
		{"huge run then a zero byte", {0x18, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x05, 0x00}, 0, 3,
				4 * 4096, -1, EIO, corrupt},
		{"vcn overflow", {0x18, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x05, 0x11, 0x01,
				0x05, 0x00}, 1, LLONG_MAX, 0, -1, EIO, corrupt},
		{"lcn overflow", {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x11, 0x01,
				0x01, 0x00}, 7, 8, 0, -1, EIO, corrupt},
		{"length bytes reach the record's end", {0x03, 0x10, 0x00}, 0, 0, 4096, 64 + 3, EIO,
				corrupt},
		{"delta bytes reach the record's end", {0x21, 0x10, 0x00, 0x01}, 0, 15, 16 * 4096, 64 + 3,
				EIO, corrupt},
		{"no terminating zero in the record", {0x11, 0x10, 0x01}, 0, 15, 16 * 4096, 64 + 3, EIO,
				corrupt},
		{"empty array that claims clusters", {0x00}, 0, 5, 6 * 4096, -1, EIO, corrupt},
		{"empty array that claims vcn 0", {0x00}, 0, 0, 4096, -1, EIO, corrupt},
		{"empty array at the record's end", {}, 0, -1, 0, 64, EIO, corrupt},
		{"more clusters than allocated", {0x11, 0x10, 0x01, 0x00}, 0, 15, 8 * 4096, -1, EIO,
				"Corrupt attribute.  deltaxcn = 0xf, max_cluster = 0x7"},
		{"array past the record", {0x11, 0x10, 0x01, 0x00}, 0, 15, 16 * 4096, 60, EIO,
				"Corrupt attribute."},
	};
	const Elems before = {{0, NM, 200}, {200, 0x500, 4}, {204, NM, 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Record rec(c.mp, c.lowest, c.highest, c.allocated, c.length);
		Runlist empty;
		EXPECT_EQ(ntfs_mapping_pairs_decompress(vol.get(), rec.a(), empty.get()), c.err);
		EXPECT_EQ(empty->elements, 0u);
		EXPECT_EQ(empty->rl, nullptr);
		Runlist partial(before);
		EXPECT_EQ(ntfs_mapping_pairs_decompress(vol.get(), rec.a(), partial.get()), c.err);
		EXPECT_EQ(partial.elems(), before);
		EXPECT_TRUE(sk::log_contains(c.message)) << "no \"" << c.message << "\"";
		if (c.absent) {
			EXPECT_FALSE(sk::log_contains(c.absent)) << c.absent;
		}
		sk::log_clear();
	}
}

TEST_F(MappingPairs, DecodingArgumentsAndFailures)
{
	Volume vol;
	Runlist r;
	EXPECT_EQ(ntfs_mapping_pairs_decompress(vol.get(), nullptr, r.get()), EINVAL);
	Record resident({0x11, 0x01, 0x01, 0x00}, 0, 0, 4096);
	resident.a()->non_resident = 0;
	EXPECT_EQ(ntfs_mapping_pairs_decompress(vol.get(), resident.a(), r.get()), EINVAL);
	Record negative({0x11, 0x01, 0x01, 0x00}, -1, 0, 4096);
	EXPECT_EQ(ntfs_mapping_pairs_decompress(vol.get(), negative.a(), r.get()), EINVAL);
	EXPECT_TRUE(sk::log_contains("ntfs_mapping_pairs_decompress(): Invalid arguments."));

	// Out of memory, for the first array and for a larger one.
	Bytes many;
	for (int i = 0; i < 60; i++)
		many.insert(many.end(), {0x11, 0x01, 0x02});
	many.push_back(0);
	Record big(many, 0, 59, 60 * 4096);
	for (uint64_t nth : {1, 2}) {
		sk::alloc_fail_nth(nth);
		EXPECT_EQ(ntfs_mapping_pairs_decompress(vol.get(), big.a(), r.get()), ENOMEM);
		sk::alloc_fail_off();
		EXPECT_EQ(r->elements, 0u);
	}

	// An extent over one already mapped: the merge refuses it and nothing changes.
	Record ext({0x11, 0x04, 0x10, 0x00}, 10, 13, 0);
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), ext.a(), r.get()), 0);
	Elems mapped = r.elems();
	EXPECT_EQ(ntfs_mapping_pairs_decompress(vol.get(), ext.a(), r.get()), ERANGE);
	EXPECT_EQ(r.elems(), mapped);
	EXPECT_TRUE(sk::log_contains("Failed to merge runlists."));
}

// Random runlists, encoded whole and as a chain of extents that each fill a record of random
// size, decode back to the same runlist whatever order the extents are decoded in.
TEST_F(MappingPairs, RandomRoundTrips)
{
	for (uint64_t seed = 1; seed <= 200; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		std::mt19937_64 rng(seed);
		unsigned major = rng() % 4 ? 3 : 1;
		Volume vol(512u << (rng() % 8), major);
		Elems rl;
		VCN vcn = 0;
		LCN lcn = 0;
		unsigned runs = 1 + (unsigned)(rng() % 120);
		for (unsigned i = 0; i < runs; i++) {
			s64 len = 1 + (s64)(rng() % (rng() % 2 ? 20 : 100000));
			LCN l;
			if (rng() % 5 == 0 && (rl.empty() || rl.back().lcn != HOLE)) {
				l = HOLE;
			} else {
				s64 jump = (s64)(rng() % 3000000) - 1000000;
				l = std::max<LCN>(0, lcn + jump);
				if (!rl.empty() && rl.back().lcn >= 0 && l == rl.back().lcn + rl.back().length)
					l++; // keep the runs apart
				lcn = l;
			}
			rl.push_back({vcn, l, len});
			vcn += len;
		}
		rl.push_back({vcn, END, 0});
		s64 allocated = vcn * vol.v.cluster_size;

		Bytes whole = build_all(vol.get(), rl);
		Record one(whole, 0, vcn - 1, allocated);
		Runlist back;
		ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), one.a(), back.get()), 0);
		ASSERT_EQ(back.elems(), rl);

		// The chain of extents.
		std::vector<Record> extents;
		VCN from = 0;
		while (from < vcn) {
			unsigned len = 8 + (unsigned)(rng() % 60);
			Bytes buf(len);
			VCN stop = -1;
			errno_t err = ntfs_mapping_pairs_build(vol.get(), (s8 *)buf.data(), len, rl.data(),
					from, -1, &stop);
			ASSERT_TRUE(err == 0 || err == ENOSPC) << err;
			if (stop == from)
				continue; // nothing fitted: try a larger record
			extents.emplace_back(buf, from, stop - 1, from ? 0 : allocated);
			from = stop;
		}
		std::shuffle(extents.begin(), extents.end(), rng);
		Runlist merged;
		for (Record &e : extents)
			ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), e.a(), merged.get()), 0);
		EXPECT_EQ(merged.elems(), rl);
		// The merged runlist encodes to the same array as the original.
		EXPECT_EQ(build_all(vol.get(), merged.elems()), whole);
		EXPECT_EQ(check_runlist(merged.r), "");
	}
}

// A run whose last cluster would lie past the largest lcn cannot be on any volume; taking it in
// would make the merge of the next extent (which adds the run's length to its lcn to see whether
// the runs join) overflow. It is refused as damage; a run ending exactly at the largest lcn is
// still decoded.
TEST_F(MappingPairs, RunsWhoseClustersPassTheLargestLcnAreRefused)
{
	Volume vol;
	const s64 alloc = 20 * 4096;
	// 10 clusters at lcn 0x7ffffffffffffff8: the run would end 2 past the largest lcn.
	Record overflowing({0x81, 0x0A, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 0, 9,
			alloc);
	// 10 clusters at lcn 0x7ffffffffffffff5: the run ends at the largest lcn.
	Record at_the_top({0x81, 0x0A, 0xF5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 0, 9,
			alloc);
	// The attribute's second extent: 10 clusters at lcn 5.
	Record second({0x11, 0x0A, 0x05, 0x00}, 10, 19, 0);

	Runlist rl;
	EXPECT_EQ(ntfs_mapping_pairs_decompress(vol.get(), overflowing.a(), rl.get()), EIO);
	EXPECT_TRUE(sk::log_contains("Corrupt mapping pairs array in non-resident attribute."));
	EXPECT_EQ(rl->elements, 0u);
	EXPECT_EQ(rl->rl, nullptr);
	// Refused into a runlist that already holds the second extent too, which stays as it was.
	Runlist partial;
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), second.a(), partial.get()), 0);
	const Elems before = partial.elems();
	EXPECT_EQ(ntfs_mapping_pairs_decompress(vol.get(), overflowing.a(), partial.get()), EIO);
	EXPECT_EQ(partial.elems(), before);
	sk::log_clear();

	// The extents merge in either order when the first one ends at the top.
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), at_the_top.a(), rl.get()), 0);
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), second.a(), rl.get()), 0);
	EXPECT_EQ(rl.elems(), (Elems{{0, 0x7ffffffffffffff5, 10}, {10, 5, 10}, {20, LCN_ENOENT, 0}}));
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol.get(), at_the_top.a(), partial.get()), 0);
	EXPECT_EQ(partial.elems(), rl.elems());
	EXPECT_EQ(check_runlist(rl.r), "");
	EXPECT_FALSE(sk::log_contains("Corrupt"));
}

} // namespace

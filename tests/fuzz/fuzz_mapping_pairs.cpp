// Fuzz target: mapping pairs arrays of non-resident attribute records. Each input describes up
// to three extents (the record's lowest and highest vcn, allocated size and array bytes) on a
// volume of some cluster size and version. Every extent is decoded on its own and compared with
// a reference decoder written here; the extents are then merged one after another into one
// runlist; every decoded runlist is re-encoded with the sizing and building routines and
// decoded again to the same runs.
#include "fuzz_support.h"

#include "ntfs_layout.h"
#include "ntfs_runlist.h"
#include "ntfs_volume.h"

#include <optional>

namespace {

using Elems = std::vector<ntfs_rl_element>;

bool same(const Elems &a, const Elems &b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (a[i].vcn != b[i].vcn || a[i].lcn != b[i].lcn || a[i].length != b[i].length)
			return false;
	return true;
}

Elems elems(const ntfs_runlist &r)
{
	return Elems(r.rl, r.rl + r.elements);
}

// The runlist's structure: array and size agree, runs contiguous from vcn 0, only the last
// element has length 0 and carries an end code, no end code mid-list.
void check_runlist(const ntfs_runlist &r)
{
	FZ_CHECK((r.rl == nullptr) == (r.alloc == 0));
	FZ_CHECK(r.alloc % NTFS_RL_ALLOC_BLOCK == 0);
	FZ_CHECK((uint64_t)r.elements * sizeof(ntfs_rl_element) <= r.alloc);
	if (!r.elements)
		return;
	FZ_CHECK(r.rl[0].vcn == 0);
	for (uint32_t i = 0; i + 1 < r.elements; i++) {
		FZ_CHECK(r.rl[i].length > 0);
		FZ_CHECK(r.rl[i].lcn >= LCN_NOT_MAPPED);
		FZ_CHECK(r.rl[i].vcn + r.rl[i].length == r.rl[i + 1].vcn);
	}
	const ntfs_rl_element &t = r.rl[r.elements - 1];
	FZ_CHECK(t.length == 0);
	FZ_CHECK(t.lcn == LCN_NOT_MAPPED || t.lcn == LCN_ENOENT);
}

// Runs with equal meaning next to each other joined (contiguous clusters, holes, unmapped), so
// that two encodings of the same map compare equal.
Elems normalized(const Elems &in)
{
	Elems out;
	for (const ntfs_rl_element &e : in) {
		if (!out.empty() && e.length && out.back().length) {
			ntfs_rl_element &p = out.back();
			bool joins = p.lcn < 0 ? p.lcn == e.lcn : e.lcn == p.lcn + p.length;
			if (joins) {
				p.length += e.length;
				continue;
			}
		}
		out.push_back(e);
	}
	return out;
}

struct Extent {
	VCN lowest = 0;
	VCN highest = -1;
	s64 allocated = 0;
	std::vector<uint8_t> mp;
};

s64 read_number(const uint8_t *p, unsigned len)
{
	// Sign-extended little-endian; only the low eight bytes of a longer field count.
	uint64_t v = 0;
	unsigned n = len < 8 ? len : 8;
	for (unsigned i = 0; i < n; i++)
		v |= (uint64_t)p[i] << (8 * i);
	if (len < 8 && (p[len - 1] & 0x80))
		v |= ~(uint64_t)0 << (8 * len);
	return (s64)v;
}

// Sum of the run lengths of an array as far as it reads as pairs (used to make the headers of
// crafted extents agree with their arrays, so that the fuzzer reaches the decoded paths).
s64 sum_lengths(const std::vector<uint8_t> &mp)
{
	s64 sum = 0;
	size_t i = 0;
	while (i < mp.size() && mp[i]) {
		unsigned lb = mp[i] & 0xf, cb = mp[i] >> 4;
		if (!lb || i + 1 + lb + cb > mp.size())
			break;
		s64 l = read_number(&mp[i + 1], lb);
		if (l <= 0 || __builtin_add_overflow(sum, l, &sum))
			break;
		i += 1 + lb + cb;
	}
	return sum;
}

// The runs an extent decodes to on its own, or nothing when its array is damaged.
std::optional<Elems> reference_decode(const Extent &x, unsigned cluster_shift)
{
	// The record's zero padding after the array (to a multiple of 8) is part of what is read.
	std::vector<uint8_t> mp = x.mp;
	mp.resize((64 + mp.size() + 7) / 8 * 8 - 64, 0);
	const size_t end = mp.size();
	if (!x.lowest && end && !mp[0]) {
		if (x.highest != -1)
			return std::nullopt;
		return Elems{};
	}
	Elems rl;
	VCN vcn = x.lowest;
	if (vcn)
		rl.push_back({0, LCN_NOT_MAPPED, vcn});
	LCN lcn = 0;
	size_t i = 0;
	while (i < end && mp[i]) {
		unsigned lb = mp[i] & 0xf, cb = mp[i] >> 4;
		if (!lb || i + lb >= end)
			return std::nullopt;
		s64 length = read_number(&mp[i + 1], lb);
		VCN next;
		if (length <= 0 || __builtin_add_overflow(vcn, length, &next) || next - 1 > x.highest)
			return std::nullopt;
		LCN run_lcn = LCN_HOLE;
		if (cb) {
			if (i + lb + cb >= end)
				return std::nullopt;
			if (__builtin_add_overflow(lcn, read_number(&mp[i + 1 + lb], cb), &lcn) ||
					lcn < LCN_HOLE)
				return std::nullopt;
			// A run whose last cluster number overflows is refused too.
			LCN lcn_end;
			if (__builtin_add_overflow(lcn, length, &lcn_end))
				return std::nullopt;
			run_lcn = lcn;
		}
		rl.push_back({vcn, run_lcn, length});
		vcn = next;
		i += 1 + lb + cb;
	}
	if (i >= end || vcn - 1 != x.highest)
		return std::nullopt;
	LCN end_code = LCN_NOT_MAPPED;
	if (!x.lowest) {
		s64 mask = ((s64)1 << cluster_shift) - 1;
		s64 max_cluster = (x.allocated >> cluster_shift) + ((x.allocated & mask) ? 1 : 0) - 1;
		if (x.highest > max_cluster)
			return std::nullopt;
		if (x.highest < max_cluster) {
			rl.push_back({vcn, LCN_NOT_MAPPED, max_cluster - x.highest});
			vcn += max_cluster - x.highest;
		}
		end_code = LCN_ENOENT;
	}
	rl.push_back({vcn, end_code, 0});
	return rl;
}

// A non-resident record of the extent: header, the array at offset 64, record length rounded
// up to 8 as records are.
// The record's bytes exactly (8-byte aligned words, no slack after the record), so that the
// sanitizer sees a read past its end.
std::vector<uint64_t> make_record(const Extent &x)
{
	size_t len = (64 + x.mp.size() + 7) / 8 * 8;
	std::vector<uint64_t> words(len / 8, 0);
	ATTR_RECORD *a = (ATTR_RECORD *)words.data();
	a->type = cpu_to_le32(0x80);
	a->length = cpu_to_le32((u32)len);
	a->non_resident = 1;
	a->lowest_vcn = cpu_to_sle64(x.lowest);
	a->highest_vcn = cpu_to_sle64(x.highest);
	a->mapping_pairs_offset = cpu_to_le16(64);
	a->allocated_size = cpu_to_sle64(x.allocated);
	a->data_size = cpu_to_sle64(x.allocated);
	a->initialized_size = cpu_to_sle64(x.allocated);
	if (!x.mp.empty())
		memcpy((uint8_t *)words.data() + 64, x.mp.data(), x.mp.size());
	return words;
}

void free_runlist(ntfs_runlist *r)
{
	if (r->alloc)
		OSFree(r->rl, r->alloc, ntfs_malloc_tag);
	*r = ntfs_runlist{};
}

// Decodes x into r (which may hold runs already). The result of the decode.
errno_t decode(ntfs_volume *vol, const Extent &x, ntfs_runlist *r)
{
	std::vector<uint64_t> rec = make_record(x);
	return ntfs_mapping_pairs_decompress(vol, (const ATTR_RECORD *)rec.data(), r);
}

// Encodes [lowest, highest] of the decoded runs and decodes that again: the same map. On a
// volume that stores holes without an lcn, the minimal encoding is never longer than the input.
void round_trip(ntfs_volume *vol, const Extent &x, const Elems &decoded)
{
	if (decoded.empty() || x.highest < x.lowest)
		return;
	unsigned size = 0;
	errno_t err = ntfs_get_size_for_mapping_pairs(vol, decoded.data(), x.lowest, x.highest, &size);
	FZ_CHECK(err == 0);
	FZ_CHECK(size >= 1);
	std::vector<uint8_t> buf(size + 16, 0xEE);
	VCN stop = -5;
	err = ntfs_mapping_pairs_build(vol, (s8 *)buf.data(), size, decoded.data(), x.lowest,
			x.highest, &stop);
	FZ_CHECK(err == 0);
	FZ_CHECK(buf[size - 1] == 0);
	for (size_t i = size; i < buf.size(); i++)
		FZ_CHECK(buf[i] == 0xEE);
	FZ_CHECK(stop == x.highest + 1);
	if (vol->major_ver >= 3)
		FZ_CHECK(size <= (64 + x.mp.size() + 7) / 8 * 8 - 64);
	// One byte short: ENOSPC, terminated, and where it stopped lies inside the range.
	if (size > 1) {
		std::vector<uint8_t> small(size + 8, 0xEE);
		VCN s2 = -5;
		err = ntfs_mapping_pairs_build(vol, (s8 *)small.data(), size - 1, decoded.data(),
				x.lowest, x.highest, &s2);
		FZ_CHECK(err == ENOSPC);
		FZ_CHECK(s2 >= x.lowest && s2 <= x.highest);
		FZ_CHECK(small[size - 1] == 0xEE);
	}
	Extent y = x;
	y.mp.assign(buf.begin(), buf.begin() + size);
	ntfs_runlist r2{};
	err = decode(vol, y, &r2);
	FZ_CHECK(err == 0);
	check_runlist(r2);
	FZ_CHECK(same(normalized(elems(r2)), normalized(decoded)));
	free_runlist(&r2);
}

// The value of vcn in a list of elements (an lcn or code), as ntfs_rl_vcn_to_lcn would give it.
LCN lcn_at(const Elems &rl, VCN vcn)
{
	for (const ntfs_rl_element &e : rl)
		if (e.length && vcn >= e.vcn && vcn - e.vcn < e.length)
			return e.lcn >= 0 ? e.lcn + (vcn - e.vcn) : e.lcn;
	return LCN_ENOENT;
}

// Every mapped run of from (a real lcn or a hole) reads the same in r, at its first and last vcn.
void check_mapped_in(const Elems &from, const ntfs_runlist &r)
{
	for (const ntfs_rl_element &e : from) {
		if (!e.length || e.lcn < LCN_HOLE)
			continue;
		for (VCN v : {e.vcn, e.vcn + e.length - 1}) {
			LCN want = e.lcn >= 0 ? e.lcn + (v - e.vcn) : e.lcn;
			FZ_CHECK(ntfs_rl_vcn_to_lcn(r.rl, v, nullptr) == want);
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fz::init_globals();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fz::Reader in(data, size);
	const uint8_t flags = in.u8();
	const unsigned cluster_shift = 9 + (flags & 7);
	const bool old_volume = flags & 8;
	const bool derive = flags & 16;
	const unsigned n_extents = 1 + (in.u8() % 3);

	ntfs_volume *vol = new ntfs_volume();
	vol->cluster_size = 1u << cluster_shift;
	vol->cluster_size_mask = vol->cluster_size - 1;
	vol->cluster_size_shift = (u8)cluster_shift;
	vol->sector_size = 512;
	vol->sector_size_mask = 511;
	vol->sector_size_shift = 9;
	vol->major_ver = old_volume ? 1 : 3;
	vol->minor_ver = old_volume ? 2 : 1;
	vol->nr_clusters = (s64)1 << 32;

	std::vector<Extent> xs(n_extents);
	for (Extent &x : xs) {
		x.lowest = (VCN)in.u16();
		x.highest = (VCN)in.u64();
		x.allocated = (s64)in.u64();
		x.mp = in.bytes(in.u16() % 512);
	}
	if (derive) {
		// Headers that agree with the arrays: consecutive extents from vcn 0, and an
		// allocated size covering them plus a little.
		VCN next = 0;
		for (Extent &x : xs) {
			x.lowest = next;
			// next stays below 2^40, so only a sum past that can overflow here.
			const s64 len = sum_lengths(x.mp);
			x.highest = len > ((s64)1 << 40) ? next - 1 : next + len - 1;
			if (x.highest < next - 1 || x.highest > ((s64)1 << 40))
				x.highest = next - 1;
			next = x.highest + 1;
		}
		xs[0].allocated = (next + (xs[0].allocated & 0xff)) << cluster_shift;
	}
	// The order in which the extents are merged.
	const bool reversed = flags & 32;

	// Each extent on its own, against the reference and through a round trip.
	for (const Extent &x : xs) {
		std::optional<Elems> want = reference_decode(x, cluster_shift);
		ntfs_runlist r{};
		errno_t err = decode(vol, x, &r);
		FZ_CHECK(err == 0 || err == EIO);
		check_runlist(r);
		FZ_CHECK((err == 0) == want.has_value());
		if (!err) {
			FZ_CHECK(same(elems(r), *want));
			round_trip(vol, x, elems(r));
		} else {
			FZ_CHECK(r.elements == 0 && r.rl == nullptr);
		}
		free_runlist(&r);
	}

	// All extents merged into one runlist: a failed merge changes nothing, a successful one
	// keeps what was mapped and adds what the extent maps.
	ntfs_runlist all{};
	for (unsigned k = 0; k < n_extents; k++) {
		const Extent &x = xs[reversed ? n_extents - 1 - k : k];
		Elems before = elems(all);
		std::optional<Elems> alone = reference_decode(x, cluster_shift);
		errno_t err = decode(vol, x, &all);
		FZ_CHECK(err == 0 || err == EIO || err == ERANGE);
		check_runlist(all);
		if (err) {
			FZ_CHECK(same(elems(all), before));
			continue;
		}
		FZ_CHECK(alone.has_value());
		check_mapped_in(before, all);
		check_mapped_in(*alone, all);
	}
	if (all.elements) {
		// The whole runlist encodes and decodes to itself from vcn 0.
		VCN end = all.rl[all.elements - 1].vcn;
		Elems e = elems(all);
		bool complete = true;
		for (const ntfs_rl_element &el : e)
			if (el.length && el.lcn == LCN_NOT_MAPPED)
				complete = false;
		if (complete && end > 0 && end < ((s64)1 << 40) && e.back().lcn == LCN_ENOENT) {
			unsigned sz = 0;
			FZ_CHECK(ntfs_get_size_for_mapping_pairs(vol, e.data(), 0, -1, &sz) == 0);
			Extent y;
			y.lowest = 0;
			y.highest = end - 1;
			y.allocated = end << cluster_shift;
			y.mp.assign(sz, 0);
			FZ_CHECK(ntfs_mapping_pairs_build(vol, (s8 *)y.mp.data(), sz, e.data(), 0, -1,
					nullptr) == 0);
			ntfs_runlist r2{};
			FZ_CHECK(decode(vol, y, &r2) == 0);
			FZ_CHECK(same(normalized(elems(r2)), normalized(e)));
			FZ_CHECK(lcn_at(e, 0) == ntfs_rl_vcn_to_lcn(r2.rl, 0, nullptr));
			free_runlist(&r2);
		}
	}
	free_runlist(&all);
	delete vol;
	fz::end_input();
	return 0;
}

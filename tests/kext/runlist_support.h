// Helpers for the runlist and mapping pairs tests: runlists built from element tables in kernel
// memory (as the extension allocates them), a structural check of a runlist, a per-cluster view
// to compare runlists with a model, and a volume record with just the geometry the code reads.
#pragma once

#include "ntfs_layout.h"
#include "ntfs_runlist.h"
#include "ntfs_volume.h"
#include "ntfs_vfsops.h"

#include "sk/testctl.h"
#include "support/kext_globals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

static inline bool operator==(const ntfs_rl_element &a, const ntfs_rl_element &b)
{
	return a.vcn == b.vcn && a.lcn == b.lcn && a.length == b.length;
}

static inline void PrintTo(const ntfs_rl_element &e, std::ostream *os)
{
	*os << "{" << e.vcn << ", " << e.lcn << ", " << e.length << "}";
}

namespace rlt {

using Elems = std::vector<ntfs_rl_element>;

// The extension's memory tag, lock group and error reporter for one test, set up as the module
// start would and put back afterwards; freeing the tag at the end checks that nothing is left.
class KernelGlobals : public kt::KextGlobals {
public:
	KernelGlobals() : kt::KextGlobals("com.tevrin.filesystems.ntfs.runlist") {}
};

// Bytes the runlist code allocates for n elements.
inline uint32_t rounded(size_t n)
{
	size_t b = n * sizeof(ntfs_rl_element);
	return (uint32_t)((b + 1023) / 1024 * 1024);
}

// A runlist that owns its kernel-allocated array; filled from a table of elements.
struct Runlist {
	ntfs_runlist r{};

	Runlist() = default;
	explicit Runlist(const Elems &e) { set(e); }
	~Runlist() { clear(); }
	Runlist(const Runlist &) = delete;
	Runlist &operator=(const Runlist &) = delete;

	void clear()
	{
		if (r.alloc)
			OSFree(r.rl, r.alloc, ntfs_malloc_tag);
		r.rl = nullptr;
		r.alloc = 0;
		r.elements = 0;
	}
	void set(const Elems &e)
	{
		clear();
		if (e.empty())
			return;
		r.alloc = rounded(e.size());
		r.rl = (ntfs_rl_element *)OSMalloc(r.alloc, ntfs_malloc_tag);
		memcpy(r.rl, e.data(), e.size() * sizeof(ntfs_rl_element));
		r.elements = (uint32_t)e.size();
	}
	// Hands the array over (to a merge that takes it): this object forgets it.
	ntfs_runlist release()
	{
		ntfs_runlist out = r;
		r = ntfs_runlist{};
		return out;
	}
	Elems elems() const { return Elems(r.rl, r.rl + r.elements); }
	ntfs_runlist *operator->() { return &r; }
	ntfs_runlist *get() { return &r; }
};

// Frees a runlist container's array that no Runlist owns.
inline void free_runlist(ntfs_runlist *r)
{
	if (r->alloc)
		OSFree(r->rl, r->alloc, ntfs_malloc_tag);
	*r = ntfs_runlist{};
}

// Merges a copy of the elements into dst, as a decoder or the allocator hands a fragment over:
// the merge takes the array on success, and a failed merge leaves it to be freed here.
inline errno_t merge_into(Runlist &dst, const Elems &src_elems)
{
	Runlist src(src_elems);
	ntfs_runlist s = src.release();
	errno_t err = ntfs_rl_merge(dst.get(), &s);
	if (err)
		free_runlist(&s);
	return err;
}

// Everything a runlist must satisfy: array and size agree, runs are contiguous from the first
// element, only the last element has length 0 and it carries an end code. "" when it holds.
inline std::string check_runlist(const ntfs_runlist &r)
{
	if ((r.rl == nullptr) != (r.alloc == 0))
		return "rl and alloc disagree";
	if (r.alloc % 1024)
		return "alloc is not a multiple of 1024";
	if ((uint64_t)r.elements * sizeof(ntfs_rl_element) > r.alloc)
		return "elements do not fit alloc";
	if (!r.elements)
		return "";
	for (uint32_t i = 0; i + 1 < r.elements; i++) {
		const ntfs_rl_element &e = r.rl[i];
		if (e.length <= 0)
			return "element " + std::to_string(i) + " has length " + std::to_string(e.length);
		if (e.vcn + e.length != r.rl[i + 1].vcn)
			return "element " + std::to_string(i + 1) + " is not contiguous";
		if (e.lcn < LCN_NOT_MAPPED)
			return "element " + std::to_string(i) + " has end code " + std::to_string(e.lcn);
	}
	const ntfs_rl_element &t = r.rl[r.elements - 1];
	if (t.length != 0)
		return "last element has length " + std::to_string(t.length);
	if (t.lcn != LCN_NOT_MAPPED && t.lcn != LCN_ENOENT)
		return "terminator has lcn " + std::to_string(t.lcn);
	return "";
}

// The lcn of every vcn in [0, end) as the runlist gives it (real lcns, LCN_HOLE, LCN_NOT_MAPPED;
// vcns past the terminator get the terminator's code).
inline std::vector<LCN> per_vcn(const ntfs_runlist &r, VCN end)
{
	std::vector<LCN> out((size_t)end, LCN_NOT_MAPPED);
	if (!r.elements)
		return out;
	uint32_t i = 0;
	for (VCN v = 0; v < end; v++) {
		while (r.rl[i].length && v >= r.rl[i].vcn + r.rl[i].length)
			i++;
		const ntfs_rl_element &e = r.rl[i];
		if (!e.length || v < e.vcn)
			out[(size_t)v] = e.length ? LCN_NOT_MAPPED : e.lcn;
		else
			out[(size_t)v] = e.lcn >= 0 ? e.lcn + (v - e.vcn) : e.lcn;
	}
	return out;
}

// A volume record with the geometry that the runlist code reads.
struct Volume {
	ntfs_volume v{};
	explicit Volume(unsigned cluster_size = 4096, unsigned major = 3)
	{
		memset(&v, 0, sizeof v);
		kt::set_geometry(&v, 512, cluster_size, major);
	}
	ntfs_volume *get() { return &v; }
};

// Per test: the kernel globals exist, panics throw, the log starts empty, and every kernel
// allocation made by the test is freed by its end.
class RunlistTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		globals_ = std::make_unique<KernelGlobals>();
		sk::reset_controls();
		sk::set_panic_mode(sk::panic_mode::throw_exception);
	}
	void TearDown() override
	{
		sk::reset_controls();
		EXPECT_EQ(sk::tag_live_count(ntfs_malloc_tag), 0u) << "kernel memory leaked";
		globals_.reset();
	}
	std::unique_ptr<KernelGlobals> globals_;
};

// A non-resident attribute record holding the given mapping pairs bytes at offset 64; the
// record ends right after them (rounded up to 8) unless its length is given.
struct Record {
	// Exactly the record's bytes (or the array's, when it reaches past the record), with no
	// slack after them, so that the sanitizer sees a read of a byte past the end. The heap
	// gives at least 8-byte alignment.
	std::vector<uint8_t> bytes;
	ATTR_RECORD *a() { return (ATTR_RECORD *)bytes.data(); }

	Record(const std::vector<uint8_t> &mp, VCN lowest, VCN highest, s64 allocated_size, int length = -1)
	{
		size_t len = length >= 0 ? (size_t)length : (64 + mp.size() + 7) / 8 * 8;
		bytes.assign(std::max<size_t>(len, 64 + mp.size()), 0);
		uint8_t *p = bytes.data();
		ATTR_RECORD *r = a();
		r->type = cpu_to_le32(0x80);
		r->length = cpu_to_le32((u32)len);
		r->non_resident = 1;
		r->lowest_vcn = cpu_to_sle64(lowest);
		r->highest_vcn = cpu_to_sle64(highest);
		r->mapping_pairs_offset = cpu_to_le16(64);
		r->allocated_size = cpu_to_sle64(allocated_size);
		r->data_size = cpu_to_sle64(allocated_size);
		r->initialized_size = cpu_to_sle64(allocated_size);
		std::copy(mp.begin(), mp.end(), p + 64);
	}
};

} // namespace rlt

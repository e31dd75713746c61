// Helpers of the tests that read and write runlist-described data on real volumes: an image of
// the standard fixture set attached as a block device with its device vnode, a volume record
// with that image's geometry and device, an attribute's runlist decoded by the extension from
// all its extents (following the attribute list), the same attribute's clusters as the
// independent raw reader finds them, and the kernel log lines of the extension.
#pragma once

#include "runlist_support.h"

#include "sk/dev.h"
#include "sk/vfs.h"
#include "support/fixtures.h"
#include "support/kext_globals.h"
#include "support/rawvol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace rlio {

using Bytes = std::vector<uint8_t>;

// A private copy of a fixture image attached as a block device (block size = its sector size),
// with the device vnode the extension reads and writes through. At the end the vnode's buffers
// are written and dropped, the vnode is released and the device detached.
struct Device : kt::AttachedDevice {
	explicit Device(const std::string &fixture, uint32_t sector_size = 512, bool copy = true)
	    : kt::AttachedDevice(copy ? kt::fixture_copy(fixture) : kt::fixture(fixture), sector_size,
				 copy ? sk::dev_nosync : sk::dev_rdonly, true)
	{
	}

	// The image's bytes now (the device writes straight to it).
	Bytes bytes(uint64_t off, size_t len) const { return kt::read_file_range(image, off, len); }
	Bytes all() const { return bytes(0, (size_t)sk::dev_size(dev)); }
	sk::dev_counters counters() const { return sk::dev_get_counters(dev); }
};

// A volume record with the geometry of rv (as its boot sector gives it) on the device d.
struct Volume {
	ntfs_volume v{};
	Volume(const kt::RawVolume &rv, const Device &d)
	{
		memset(&v, 0, sizeof v);
		v.dev_vn = d.vp;
		kt::set_geometry(&v, rv.sector_size, rv.cluster_size);
		v.nr_clusters = rv.total_sectors / (rv.cluster_size / rv.sector_size);
	}
	ntfs_volume *get() { return &v; }
};

// One extent of an attribute: its MFT record in the clear and the attribute record in it.
struct Extent {
	uint64_t mft_no;
	Bytes rec;
	kt::RawAttr attr;
	const ATTR_RECORD *a() const { return (const ATTR_RECORD *)(rec.data() + attr.offset); }
};

// Every non-resident extent of the attribute (type, unnamed) of record n, in vcn order: through
// the record's attribute list when it has one (and the attribute is not the list itself).
inline std::vector<Extent> extents(const kt::RawVolume &rv, uint64_t n, uint32_t type)
{
	std::vector<uint64_t> records{n};
	Bytes base = rv.mft_record(n);
	std::vector<kt::RawAttr> attrs = kt::RawVolume::attributes(base);
	bool listed = type != 0x20 && std::any_of(attrs.begin(), attrs.end(),
			[](const kt::RawAttr &a) { return a.type == 0x20; });
	if (listed) {
		Bytes list = rv.attr_value(n, 0x20);
		for (size_t p = 0; p + 0x1A <= list.size();) {
			uint16_t len = kt::get_le16(list, p + 4);
			if (!len)
				break;
			uint64_t rec = kt::get_le64(list, p + 0x10) & 0xFFFFFFFFFFFFull;
			if (kt::get_le32(list, p) == type && list[p + 6] == 0 &&
					std::find(records.begin(), records.end(), rec) == records.end())
				records.push_back(rec);
			p += len;
		}
	}
	std::vector<Extent> out;
	for (uint64_t r : records) {
		Bytes rec = r == n ? base : rv.mft_record(r);
		for (const kt::RawAttr &a : kt::RawVolume::attributes(rec))
			if (a.type == type && a.name.empty() && a.non_resident)
				out.push_back({r, rec, a});
	}
	std::sort(out.begin(), out.end(), [](const Extent &x, const Extent &y) {
		return x.attr.lowest_vcn < y.attr.lowest_vcn;
	});
	return out;
}

// An attribute as the tests need it: its sizes, the runlist the extension decodes from its
// extents, and each cluster's lcn as the raw reader decodes the same extents (-1: a hole).
struct Attr {
	int64_t data_size = 0, initialized_size = 0, allocated_size = 0;
	rlt::Runlist rl;
	std::vector<int64_t> lcns;

	// Byte offset in the image of byte off of the attribute (-1 inside a hole).
	int64_t image_offset(uint64_t off, uint32_t cluster_size) const
	{
		int64_t lcn = lcns.at((size_t)(off / cluster_size));
		return lcn < 0 ? -1 : lcn * cluster_size + (int64_t)(off % cluster_size);
	}
};

inline void load_attr(const kt::RawVolume &rv, ntfs_volume *vol, uint64_t n, uint32_t type,
		Attr *out)
{
	std::vector<Extent> ex = extents(rv, n, type);
	ASSERT_FALSE(ex.empty()) << "record " << n << " type " << type;
	ASSERT_EQ(ex[0].attr.lowest_vcn, 0);
	out->data_size = ex[0].attr.data_size;
	out->initialized_size = ex[0].attr.initialized_size;
	out->allocated_size = ex[0].attr.allocated_size;
	out->lcns.assign((size_t)(out->allocated_size / rv.cluster_size), -1);
	for (const Extent &e : ex) {
		ASSERT_EQ(ntfs_mapping_pairs_decompress(vol, e.a(), out->rl.get()), 0) << e.mft_no;
		for (const kt::RawRun &r : e.attr.runs)
			for (int64_t i = 0; i < r.length; i++)
				out->lcns.at((size_t)(r.vcn + i)) = r.lcn < 0 ? -1 : r.lcn + i;
	}
	ASSERT_EQ(rlt::check_runlist(out->rl.r), "");
}

// The record number of a path, by The Sleuth Kit's ifind.
inline uint64_t inode_of(const std::string &img, const std::string &path)
{
	std::string out;
	EXPECT_EQ(kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &out), 0) << path;
	return out.empty() ? 0 : std::stoull(out);
}

// What icat reads of an attribute ("N" or "N-TYPE").
inline Bytes icat(const std::string &img, const std::string &addr)
{
	std::string out;
	EXPECT_EQ(kt::run("icat " + kt::shq(img) + " " + addr, &out), 0) << addr;
	return Bytes(out.begin(), out.end());
}

// A device, its geometry and one attribute of one record, with the image and the attribute's
// data (by icat) as they were before the test touched them.
struct Scene {
	std::unique_ptr<Device> d;
	std::unique_ptr<kt::RawVolume> rv;
	std::unique_ptr<Volume> vol;
	Attr at;
	uint64_t n = 0;
	std::string addr; // "N-TYPE", for icat
	Bytes image, data;

	// path is looked up by ifind; "" takes record. copy: a private, writable copy of the image.
	void load(const char *fixture, uint32_t sector, const char *path, uint64_t record,
			uint32_t type, bool copy = true)
	{
		d = std::make_unique<Device>(fixture, sector, copy);
		rv = std::make_unique<kt::RawVolume>(d->image);
		ASSERT_EQ(rv->sector_size, sector);
		vol = std::make_unique<Volume>(*rv, *d);
		n = *path ? inode_of(d->image, path) : record;
		addr = std::to_string(n) + "-" + std::to_string(type);
		ASSERT_NO_FATAL_FAILURE(load_attr(*rv, vol->get(), n, type, &at));
		if (copy)
			image = d->all();
		// Not checked here: icat refuses some damaged attributes, and tests that compare with
		// the data see an empty one.
		std::string out;
		kt::run("icat " + kt::shq(d->image) + " " + addr + " 2>/dev/null", &out);
		data.assign(out.begin(), out.end());
		sk::dev_reset_counters(d->dev);
		sk::log_clear();
	}
	uint32_t cs() const { return rv->cluster_size; }
	uint32_t ss() const { return rv->sector_size; }
};

// Names of table cases: their name field.
struct ByName {
	template <class P> std::string operator()(const ::testing::TestParamInfo<P> &info) const
	{
		return info.param.name;
	}
};

// The extension's log lines taken from the captured kernel log, and the line one of its
// functions makes without a mount.
inline std::vector<std::string> ntfs_log() { return kt::take_ntfs_log(); }

inline std::string error_line(const std::string &fn, const std::string &msg)
{
	return "NTFS-fs error (pid " + std::to_string(proc_selfpid()) + "): " + fn + "(): " + msg;
}

// A recognisable pattern for writes: different in every byte position and per seed.
inline Bytes pattern(size_t len, uint8_t seed)
{
	Bytes b(len);
	for (size_t i = 0; i < len; i++)
		b[i] = (uint8_t)((i * 131 + (i >> 9) * 17 + seed) | 1);
	return b;
}

} // namespace rlio

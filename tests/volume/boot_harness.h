// Running the boot sector routines on real volumes as a mount does: the image is attached as a
// block device, the kernel mounts it (opening the device vnode and taking the mount's device
// block size from the device), and inside that mount call the boot sector is read, parsed and
// released and the allocator zones are set up. The mount is then refused, so nothing stays
// behind. Also the readers of the independent tools' reports (ntfsinfo -m, fsstat) that the
// results are checked against.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_debug.h"
#include "ntfs_layout.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"
#include "sk/dev.h"
#include "sk/testctl.h"
#include "sk/vfs.h"
#include "support/fixtures.h"
#include "support/kext_globals.h"
#include "support/tinyfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace boot_test {

// The extension's lock group, lock attributes, tag and error reporter, as the module start
// makes them, for the life of one test.
class KernelGlobals : public kt::KextGlobals {
public:
	KernelGlobals() : kt::KextGlobals("com.tevrin.filesystems.ntfs.boot") {}
};

// What one boot sector pass at mount gave.
struct BootRun {
	int read_err = -1;          // ntfs_boot_sector_read
	int parse_err = -1;         // ntfs_boot_sector_parse (-1: not reached)
	int unmap_err = -1;         // the caller's buf_unmap of the handed-back buffer
	bool block0_cached = true;  // block 0 still in the device's cache after the release
	uint32_t devblocksize = 0;  // the mount's device block size
	uint64_t bytes_read = 0;    // bytes the device read during the pass
	std::string device;         // the device path the mount was made from
	std::unique_ptr<ntfs_volume> vol = std::make_unique<ntfs_volume>();
	std::vector<std::string> log; // the extension's log lines ("NTFS-fs ...")

	// "NTFS-fs error (device D, pid 0): fn(): msg" for this run's device.
	std::string error(const std::string &fn, const std::string &msg) const
	{
		return "NTFS-fs error (device " + device + ", pid 0): " + fn + "(): " + msg;
	}
	std::string warning(const std::string &fn, const std::string &msg) const
	{
		return "NTFS-fs warning (device " + device + ", pid 0): " + fn + "(): " + msg;
	}
	// The two lines of every refused read, after the reason.
	std::vector<std::string> read_refusal(const std::string &reason) const
	{
		return {error("ntfs_boot_sector_read", reason),
			error("ntfs_boot_sector_read", "Mount option errors=recover not used.  "
					"Aborting without trying to recover.")};
	}
};

// Options of one pass.
struct BootOptions {
	uint32_t dev_sector = 512;      // the device's physical sector (and first block) size
	uint8_t zone_multiplier = 1;    // the volume's mft_zone_multiplier
	// Called with the device once it is attached, before the mount (fault injection).
	std::function<void(dev_t)> before;

	static BootOptions device_sector(uint32_t size)
	{
		BootOptions o;
		o.dev_sector = size;
		return o;
	}
	static BootOptions multiplier(uint8_t m)
	{
		BootOptions o;
		o.zone_multiplier = m;
		return o;
	}
	static BootOptions faults(std::function<void(dev_t)> f)
	{
		BootOptions o;
		o.before = std::move(f);
		return o;
	}
};

// Attaches image under a fresh device name and runs read, parse, release and zone set-up inside
// a kernel mount of it, as the mount of the extension orders them.
inline BootRun run_boot(const std::string &image, const BootOptions &opt = {})
{
	BootRun r;
	kt::AttachedDevice d(image, opt.dev_sector, sk::dev_rdonly, false);
	r.device = d.name;
	std::string mnton = "/Volumes/boot" + std::to_string(d.seq);
	dev_t dev = d.dev;
	if (dev == NODEV)
		return r;
	EXPECT_EQ(0, kt::tinyfs_register());
	if (opt.before)
		opt.before(dev);
	sk::dev_reset_counters(dev);
	kt::tinyfs_set_mount_hook([&](mount_t mp, vnode_t devvp, user_addr_t) -> int {
		ntfs_volume *vol = r.vol.get();
		vol->mp = mp;
		vol->dev_vn = devvp;
		vol->mft_zone_multiplier = opt.zone_multiplier;
		r.devblocksize = (uint32_t)vfs_devblocksize(mp);
		buf_t bp = nullptr;
		NTFS_BOOT_SECTOR *bs = nullptr;
		r.read_err = ntfs_boot_sector_read(vol, kauth_cred_get(), &bp, &bs);
		if (!r.read_err) {
			EXPECT_NE(nullptr, bp);
			EXPECT_EQ((void *)buf_dataptr(bp), (void *)bs);
			r.parse_err = ntfs_boot_sector_parse(vol, bs);
			r.unmap_err = buf_unmap(bp);
			buf_brelse(bp);
			if (!r.parse_err)
				ntfs_setup_allocators(vol);
		}
		r.block0_cached = sk::buf_is_cached(devvp, 0);
		// Refuse the mount: the pass is done and nothing is to be left mounted.
		return ECANCELED;
	});
	sk::log_clear();
	kt::tinyfs *fs = nullptr;
	EXPECT_EQ(ECANCELED, kt::tinyfs::mount({}, r.device.c_str(), mnton.c_str(), MNT_RDONLY, &fs));
	kt::tinyfs_set_mount_hook(nullptr);
	r.log = kt::take_ntfs_log();
	r.bytes_read = sk::dev_get_counters(dev).bytes_read;
	return r; // d switches injected faults off and detaches the device
}

// "Key: value" lines of a tool's report; the first occurrence of a key wins.
inline std::map<std::string, std::string> report_fields(const std::string &cmd)
{
	std::string out;
	EXPECT_EQ(0, kt::run(cmd + " 2>/dev/null", &out)) << cmd;
	std::map<std::string, std::string> m;
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);) {
		size_t c = line.find(": ");
		if (c == std::string::npos)
			continue;
		size_t b = line.find_first_not_of(" \t");
		std::string key = line.substr(b, c - b);
		if (!m.count(key))
			m[key] = line.substr(c + 2);
	}
	return m;
}

inline std::map<std::string, std::string> ntfsinfo_fields(const std::string &image)
{
	return report_fields("ntfsinfo -m -f " + kt::shq(image));
}

inline std::map<std::string, std::string> fsstat_fields(const std::string &image)
{
	return report_fields("fsstat -f ntfs " + kt::shq(image));
}

// A field as a number (base 10, or 16 for hex); fails the test when it is missing.
inline long long field(const std::map<std::string, std::string> &m, const std::string &key,
		int base = 10)
{
	auto it = m.find(key);
	if (it == m.end()) {
		ADD_FAILURE() << "no field \"" << key << "\"";
		return -1;
	}
	return (long long)std::stoull(it->second, nullptr, base);
}

// The last number of a "lo - hi" range field.
inline long long range_end(const std::map<std::string, std::string> &m, const std::string &key)
{
	auto it = m.find(key);
	if (it == m.end()) {
		ADD_FAILURE() << "no field \"" << key << "\"";
		return -1;
	}
	return std::stoll(it->second.substr(it->second.rfind(' ') + 1));
}

// A partition of one of the Windows-made disk images, cut out into a temporary file.
inline std::string windows_volume(const std::string &gz, uint64_t start, uint64_t count)
{
	static std::atomic<int> seq{0};
	std::string out = kt::temp_dir() + "/win" + std::to_string(seq++) + ".img";
	std::string cmd = "zcat " + kt::shq(std::string(KELVRA_SHARED_FIXTURES) + "/windows/" + gz) +
			" | dd of=" + kt::shq(out) + " bs=512 skip=" + std::to_string(start) +
			" count=" + std::to_string(count) + " conv=sparse iflag=fullblock status=none";
	EXPECT_EQ(0, kt::run(cmd)) << cmd;
	return out;
}

// Overwrites bytes of an image file at off.
inline void patch(const std::string &image, uint64_t off, const void *bytes, size_t len)
{
	std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
	ASSERT_TRUE(f.good()) << image;
	f.seekp((std::streamoff)off);
	f.write((const char *)bytes, (std::streamsize)len);
	ASSERT_TRUE(f.good());
}

} // namespace boot_test

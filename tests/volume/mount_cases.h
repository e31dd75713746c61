// The volumes the mount tests run on (every volume of the standard fixture set, the Windows-made
// volumes, the damaged fixtures with what a mount of each must report) and the independent
// checkers' verdicts on an image.
#pragma once

#include "boot_harness.h"

#include "support/fixtures.h"
#include "support/mount_harness.h"

#include <atomic>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace mount_test {

using namespace boot_test;

struct VolumeCase {
	std::string label;
	std::function<std::string()> image; // a private copy, which the test may change
};

inline void PrintTo(const VolumeCase &c, std::ostream *os) { *os << c.label; }

inline std::vector<VolumeCase> volume_cases()
{
	std::vector<VolumeCase> v;
	for (const char *name : {"empty-c512.img", "empty-c1024.img", "empty-c2048.img",
			"empty-c4096.img", "empty-c8192.img", "empty-c16384.img", "empty-c32768.img",
			"empty-c65536.img", "empty-c4096-s4096.img", "populated.img", "v12.img"}) {
		std::string label = name;
		label = label.substr(0, label.size() - 4);
		for (char &c : label)
			if (c == '-')
				c = '_';
		v.push_back({label, [name] { return kt::fixture_copy(name); }});
	}
	v.push_back({"windows_lastaccess",
		[] { return windows_volume("ntfs-lastaccess.raw.gz", 128, 518144); }});
	v.push_back({"windows_ramslack",
		[] { return windows_volume("ntfs-ramslack.raw.gz", 128, 2091008); }});
	v.push_back({"windows_journal", kt::windows_journal_volume});
	return v;
}

// The volume flags as ntfsinfo reads them from the image.
inline long long disk_volume_flags(const std::string &image)
{
	return field(ntfsinfo_fields(image), "Volume Flags", 16);
}

// ntfs_fsck.py's verdict and report.
inline int fsck(const std::string &image, std::string *report)
{
	return kt::run("python3 " + kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/ntfs_fsck.py") +
			" " + kt::shq(image) + " 2>&1", report);
}

// The checkers' verdicts of ntfs_check.sh that are not OK (the first word of each line). The
// checkers' outputs stay in the process's temporary folder, which goes at exit.
inline std::set<std::string> check_failures(const std::string &image)
{
	static std::atomic<int> seq{0};
	const std::string out_dir = kt::temp_dir() + "/ntfs-check-" + std::to_string(seq++);
	std::string out;
	kt::run("bash " + kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/ntfs_check.sh") + " " +
			kt::shq(image) + " " + kt::shq(out_dir) + " 2>&1", &out);
	std::set<std::string> failed;
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);)
		if (line.find(" FAIL") != std::string::npos)
			failed.insert(line.substr(0, line.find(' ')));
	return failed;
}

inline std::string md5(const std::string &image)
{
	std::string out;
	kt::run("md5sum " + kt::shq(image), &out);
	return out.substr(0, 32);
}

// The ERROR lines of ntfs_fsck.py.
inline std::set<std::string> fsck_errors(const std::string &image)
{
	std::string out;
	kt::run("python3 " + kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/ntfs_fsck.py") + " " +
			kt::shq(image) + " 2>&1", &out);
	std::set<std::string> errors;
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);)
		if (line.rfind("ERROR", 0) == 0)
			errors.insert(line);
	return errors;
}

struct Damage {
	const char *fixture;
	int rw_err;              // the read-write mount's result
	bool errors;             // the read-only mount marks the volume as having errors
	const char *ro_line;     // a line of the read-only mount (nullptr: no error or warning)
	const char *rw_line;     // a line of the read-write mount
};

inline void PrintTo(const Damage &d, std::ostream *os) { *os << d.fixture; }

inline const Damage kDamages[] = {
	{"bad-mirr-stale.img", EIO, true,
		"$MFTMirr does not match $MFT.  Will not be able to remount read-write.  Run ntfsfix "
		"and/or chkdsk.",
		"$MFTMirr does not match $MFT.  Run ntfsfix and/or chkdsk."},
	{"bad-dirty.img", 0, true, "NTFS volume is dirty.  You should unmount it and run chkdsk.",
		"Volume has errors.  Leaving volume marked dirty.  Run chkdsk."},
	{"bad-logfile-rstr.img", EROFS, true,
		"$LogFile is not clean.  Will not be able to remount read-write.  Mount in Windows.",
		"$LogFile is not clean.  Mount in Windows."},
	// Damage inside ordinary files: nothing the mount reads.
	{"bad-attr-len.img", 0, false, nullptr, nullptr},
	{"bad-backup-boot.img", 0, false, nullptr, nullptr},
	{"bad-bitmap-clear.img", 0, false, nullptr, nullptr},
	{"bad-bitmap-set.img", 0, false, nullptr, nullptr},
	{"bad-dangling.img", 0, false, nullptr, nullptr},
	{"bad-fn-parent.img", 0, false, nullptr, nullptr},
	{"bad-idx-order.img", 0, false, nullptr, nullptr},
	{"bad-idx-usa.img", 0, false, nullptr, nullptr},
	{"bad-init-gt-size.img", 0, false, nullptr, nullptr},
	{"bad-link-count.img", 0, false, nullptr, nullptr},
	{"bad-mft-magic.img", 0, false, nullptr, nullptr},
	{"bad-mftbmp-clear.img", 0, false, nullptr, nullptr},
	{"bad-not-in-use.img", 0, false, nullptr, nullptr},
	{"bad-rec-usa.img", 0, false, nullptr, nullptr},
	{"bad-res-len.img", 0, false, nullptr, nullptr},
	{"bad-root-order.img", 0, false, nullptr, nullptr},
	{"bad-run-beyond.img", 0, false, nullptr, nullptr},
	{"bad-run-overlap.img", 0, false, nullptr, nullptr},
	{"bad-seq-no.img", 0, false, nullptr, nullptr},
	{"bad-size-gt-alloc.img", 0, false, nullptr, nullptr},
	{"bad-upcase.img", 0, false, nullptr, nullptr},
};

// The test name of a damage: the fixture's name without "bad-" and ".img".
inline std::string damage_name(const ::testing::TestParamInfo<Damage> &info)
{
	std::string n = info.param.fixture;
	n = n.substr(4, n.size() - 8);
	for (char &c : n)
		if (c == '-')
			c = '_';
	return n;
}

} // namespace mount_test

// Mounting every damaged volume of the standard fixture set, read-only and read-write: never a
// crash or a hang, a read-only mount never changes a byte of the image, a read-write mount and
// unmount adds no damage the checker did not see before, and where the damage lies in what the
// mount reads it is reported with "Run chkdsk." (or the system-file policy's own advice) and
// the volume is marked as having errors or refused read-write.
#include "support/fixtures.h"
#include "support/mount_harness.h"

#include "sk/kextload.h"
#include "sk/vfs.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

std::string md5(const std::string &image)
{
	std::string out;
	kt::run("md5sum " + kt::shq(image), &out);
	return out.substr(0, 32);
}

// The ERROR lines of ntfs_fsck.py.
std::set<std::string> fsck_errors(const std::string &image)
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

void PrintTo(const Damage &d, std::ostream *os) { *os << d.fixture; }

const Damage kDamages[] = {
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

class MountDamaged : public ::testing::TestWithParam<Damage> {
protected:
	void TearDown() override
	{
		EXPECT_EQ(0, module_.extra_allocations());
		EXPECT_EQ(0, sk_kext_retain_count(sk_kext_find(NTFS_KEXT_ID)));
		EXPECT_TRUE(sk::mounts().empty());
	}
	kt::KelvraModule module_;
};

TEST_P(MountDamaged, ReadOnly)
{
	const Damage &d = GetParam();
	std::string image = kt::fixture_copy(d.fixture);
	ASSERT_FALSE(image.empty());
	std::string before = md5(image);
	{
		kt::VolumeMount m(image, kt::MountSpec::ro());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		EXPECT_EQ(d.errors, NVolErrors(m.vol));
		if (d.ro_line) {
			EXPECT_TRUE(m.logged(d.ro_line)) << ::testing::PrintToString(m.log);
		} else {
			EXPECT_TRUE(m.lines_with("NTFS-fs").empty()) << ::testing::PrintToString(m.log);
		}
		EXPECT_EQ(0, m.unmount());
	}
	EXPECT_EQ(before, md5(image)) << "a read-only mount changed the image";
}

TEST_P(MountDamaged, ReadWrite)
{
	const Damage &d = GetParam();
	std::string image = kt::fixture_copy(d.fixture);
	ASSERT_FALSE(image.empty());
	std::set<std::string> before = fsck_errors(image);
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		EXPECT_EQ(d.rw_err, m.err) << ::testing::PrintToString(m.log);
		if (m.mounted()) {
			EXPECT_EQ(0, m.unmount());
		}
		if (d.rw_line) {
			EXPECT_TRUE(m.logged(d.rw_line)) << ::testing::PrintToString(m.log);
		}
		if (d.rw_err) {
			EXPECT_TRUE(m.logged("Mount failed (error " + std::to_string(d.rw_err) + ")."));
		}
	}
	std::set<std::string> after = fsck_errors(image);
	for (const std::string &e : after)
		EXPECT_TRUE(before.count(e)) << "new damage: " << e;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MountDamaged, ::testing::ValuesIn(kDamages),
		[](const auto &info) {
			std::string n = info.param.fixture;
			n = n.substr(4, n.size() - 8);
			for (char &c : n)
				if (c == '-')
					c = '_';
			return n;
		});

} // namespace

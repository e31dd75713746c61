// The journals and system files a mount checks and a read-write mount keeps in step, on real
// volumes (mkntfs, and Windows-made ones) checked with the independent tools: $LogFile emptied
// (and its refusals: version 2.0, an unclean shutdown, a bogus restart page), $UsnJrnl stamped,
// the quota defaults entry marked out of date, $MFTMirr equal to $MFT for every record it holds
// (a whole cluster of them), the hibernation check, and the next security id from $SII (and a
// cycle of its child pointers refused).
#include "support/fixtures.h"
#include "support/mount_harness.h"

#include "kpi/time.h"
#include "ntfs_time.h"
#include "ntfs_volume.h"
#include "sk/kextload.h"
#include "sk/vfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Runs this suite's volume tool (journal_tool.py) with args; the test fails on a non-zero exit.
void tool(const std::string &args)
{
	std::string cmd = "NTFSIMG_DIR=" + kt::shq(KELVRA_SHARED_TOOLS) + " python3 " +
			  kt::shq(std::string(KELVRA_SCRIPTS) + "/../tests/volume/journal_tool.py") +
			  " " + args;
	ASSERT_EQ(0, kt::run(cmd)) << cmd;
}

// Applies one of the shared image tool's corruptions.
void corrupt(const std::string &image, const std::string &kind)
{
	std::string cmd = "python3 " + kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/ntfsimg.py") +
			  " " + kt::shq(image) + " corrupt " + kind;
	ASSERT_EQ(0, kt::run(cmd)) << cmd;
}

// A copy of a standard fixture in this process's temporary folder.
std::string copy_of(const std::string &name) { return kt::fixture_copy(name); }

// The Windows volume with $UsnJrnl (ntfs.tgz), cut out of its 64 GiB disk once per process;
// each call gives a private copy.
std::string windows_journal_volume()
{
	static std::string cut;
	const std::string dir = kt::temp_dir();
	if (cut.empty()) {
		std::string cmd = "tar xzf " +
				  kt::shq(std::string(KELVRA_SHARED_FIXTURES) + "/windows/ntfs.tgz") +
				  " -C " + kt::shq(dir);
		EXPECT_EQ(0, kt::run(cmd)) << cmd;
		cut = dir + "/journals-win.img";
		tool("cut " + kt::shq(dir + "/ntfs.raw") + " " + kt::shq(cut) + " 2048 134211584");
		kt::run("rm -f " + kt::shq(dir + "/ntfs.raw"));
	}
	static int seq = 0;
	std::string out = dir + "/journals-win" + std::to_string(seq++) + ".img";
	EXPECT_EQ(0, kt::run("cp --sparse=always " + kt::shq(cut) + " " + kt::shq(out)));
	return out;
}

// The Windows volume with a v1.1 $LogFile of two clean restart pages (ntfs-lastaccess).
std::string windows_logfile_volume()
{
	static int seq = 0;
	std::string out = kt::temp_dir() + "/journals-la" + std::to_string(seq++) + ".img";
	std::string cmd = "zcat " +
			  kt::shq(std::string(KELVRA_SHARED_FIXTURES) + "/windows/ntfs-lastaccess.raw.gz") +
			  " | dd of=" + kt::shq(out) +
			  " bs=512 skip=128 count=518144 conv=sparse iflag=fullblock status=none";
	EXPECT_EQ(0, kt::run(cmd)) << cmd;
	return out;
}

// The bytes of a stream as ntfscat reads them (attribute type and name optional).
std::vector<uint8_t> ntfscat(const std::string &image, const std::string &path, int type = 0,
			     const std::string &name = "")
{
	std::string out;
	std::string cmd = "ntfscat";
	if (type)
		cmd += " -a " + std::to_string(type);
	if (!name.empty())
		cmd += " -n " + kt::shq(name);
	cmd += " " + kt::shq(image) + " " + kt::shq(path) + " 2>/dev/null";
	EXPECT_EQ(0, kt::run(cmd, &out)) << cmd;
	return std::vector<uint8_t>(out.begin(), out.end());
}

uint64_t le(const std::vector<uint8_t> &b, size_t at, unsigned bytes)
{
	uint64_t v = 0;
	for (unsigned i = 0; i < bytes && at + i < b.size(); i++)
		v |= (uint64_t)b[at + i] << (8 * i);
	return v;
}

// The data size that ntfsinfo gives for the stream name of the file at path.
int64_t ntfsinfo_data_size(const std::string &image, const std::string &path,
			   const std::string &name)
{
	std::string out;
	std::string cmd = "ntfsinfo -F " + kt::shq(path) + " " + kt::shq(image) + " 2>/dev/null";
	EXPECT_EQ(0, kt::run(cmd, &out)) << cmd;
	size_t at = out.find("Attribute name:\t\t '" + name + "'");
	if (at == std::string::npos)
		return -1;
	at = out.find("Data size:", at);
	if (at == std::string::npos)
		return -1;
	return std::stoll(out.substr(out.find_first_of("0123456789", at)));
}

// The version and flags of the quota defaults entry, read from the $Q index root by ntfscat.
struct QuotaDefaults {
	uint32_t version = 0, flags = 0;
	bool found = false;
};
QuotaDefaults quota_defaults(const std::string &image)
{
	std::vector<uint8_t> r = ntfscat(image, "$Extend/$Quota", 0x90, "$Q");
	QuotaDefaults q;
	if (r.size() < 32)
		return q;
	size_t e = 16 + le(r, 16, 4), end = 16 + le(r, 20, 4);
	while (e + 16 <= end && e + 16 <= r.size()) {
		const uint64_t len = le(r, e + 8, 2), flags = le(r, e + 12, 2);
		if (flags & 2 || !len)
			break;
		if (le(r, e + 10, 2) == 4 && le(r, e + 16, 4) == 1) {
			const size_t d = e + le(r, e, 2);
			q.version = (uint32_t)le(r, d, 4);
			q.flags = (uint32_t)le(r, d + 4, 4);
			q.found = true;
			break;
		}
		e += len;
	}
	return q;
}

// Geometry from the boot sector, for the raw comparisons of $MFT with $MFTMirr.
struct Geometry {
	uint64_t cluster = 0, mft_lcn = 0, mirr_lcn = 0, record = 0;
};
Geometry geometry(const std::string &image)
{
	std::vector<uint8_t> b = kt::read_file_range(image, 0, 512);
	Geometry g;
	g.cluster = le(b, 11, 2) * b[13];
	g.mft_lcn = le(b, 0x30, 8);
	g.mirr_lcn = le(b, 0x38, 8);
	const int8_t c = (int8_t)b[0x40];
	g.record = c > 0 ? c * g.cluster : 1ull << -c;
	return g;
}

// The data size of the unnamed $DATA of record rec, as ntfsinfo gives it.
int64_t unnamed_data_size(const std::string &image, int rec)
{
	std::string out;
	kt::run("ntfsinfo -i " + std::to_string(rec) + " " + kt::shq(image) +
			" 2>/dev/null | sed -n '/attribute \\$DATA/,$p' | grep -i -m1 'Data size:' |"
			" awk '{print $3}'",
		&out);
	return out.empty() ? -1 : std::stoll(out);
}

// The records $MFTMirr holds.
uint32_t mirror_records(const std::string &image)
{
	return (uint32_t)(unnamed_data_size(image, 1) / geometry(image).record);
}

// Every record $MFTMirr holds is byte for byte the one in $MFT ($MFT's first records lie in
// its first run on these volumes).
void expect_mirror_in_step(const std::string &image, uint32_t n)
{
	Geometry g = geometry(image);
	ASSERT_GE(n, 4u);
	const size_t rs = g.record;
	std::vector<uint8_t> mft = kt::read_file_range(image, g.mft_lcn * g.cluster, n * rs);
	std::vector<uint8_t> mirr = kt::read_file_range(image, g.mirr_lcn * g.cluster, n * rs);
	for (uint32_t i = 0; i < n; i++)
		EXPECT_EQ(0, memcmp(&mft[i * rs], &mirr[i * rs], rs)) << "record " << i;
}

// $LogFile holds nothing but 0xff bytes, for the whole of its data.
void expect_logfile_empty(const std::string &image)
{
	std::vector<uint8_t> lf = ntfscat(image, "$LogFile");
	ASSERT_FALSE(lf.empty());
	EXPECT_EQ(unnamed_data_size(image, 2), (int64_t)lf.size());
	size_t bad = 0;
	for (uint8_t c : lf)
		bad += c != 0xFF;
	EXPECT_EQ(0u, bad) << "of " << lf.size();
}

void expect_fsck_clean(const std::string &image)
{
	std::string out;
	int rc = kt::run("python3 " + kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/ntfs_fsck.py") +
				 " " + kt::shq(image) + " 2>&1",
			 &out);
	EXPECT_EQ(0, rc) << out;
}

class JournalFiles : public ::testing::Test {
protected:
	void TearDown() override
	{
		EXPECT_EQ(0, module_.extra_allocations());
		EXPECT_TRUE(sk::mounts().empty());
	}
	kt::KelvraModule module_;
};

// mkntfs gives $MFTMirr a whole cluster (at least four records) and fills it: every record it
// holds is checked at mount and kept in step, and the all-0xFF journal is known empty.
TEST_F(JournalFiles, MirrorHoldsAWholeClusterOfRecordsKeptInStep)
{
	struct Case {
		const char *image;
		uint32_t records;
	};
	const Case cases[] = {
		{"empty-c512.img", 4},   {"empty-c4096.img", 4},   {"empty-c8192.img", 8},
		{"empty-c16384.img", 16}, {"empty-c65536.img", 64}, {"empty-c4096-s4096.img", 4},
		{"populated.img", 4},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.image);
		std::string img = copy_of(c.image);
		EXPECT_EQ(c.records, mirror_records(img));
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		EXPECT_EQ(c.records, m.vol->mftmirr_size);
		EXPECT_TRUE(NVolLogFileEmpty(m.vol));
		ASSERT_EQ(0, m.unmount());
		expect_mirror_in_step(img, c.records);
		expect_logfile_empty(img);
		expect_fsck_clean(img);
	}
}

// A difference in a mirror record past the boot sector's four is found: the mount is read-only
// with the warning, and a read-write mount fails.
TEST_F(JournalFiles, MirrorRecordsPastTheFourthAreCompared)
{
	std::string img = copy_of("empty-c8192.img");
	tool("mirror-flip " + kt::shq(img) + " 6");
	{
		kt::VolumeMount m(img, kt::MountSpec::ro());
		ASSERT_EQ(0, m.err);
		EXPECT_TRUE(m.logged("$MFT and $MFTMirr (record 6) do not match.  Run chkdsk."));
		EXPECT_TRUE(NVolErrors(m.vol));
	}
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		EXPECT_EQ(EIO, m.err);
		EXPECT_TRUE(m.logged("$MFTMirr does not match $MFT"));
	}
	// A difference past a record's bytes in use is not one.
	img = copy_of("empty-c8192.img");
	corrupt(img, "mirr-slack");
	kt::VolumeMount m(img, kt::MountSpec::rw());
	EXPECT_EQ(0, m.err);
	EXPECT_FALSE(m.logged("do not match"));
}

// A Windows journal of version 1.1 with two clean restart pages: a read-only mount leaves it,
// a read-write mount empties it.
TEST_F(JournalFiles, CleanWindowsJournalIsEmptiedOnlyByAReadWriteMount)
{
	std::string img = windows_logfile_volume();
	const std::vector<uint8_t> before = ntfscat(img, "$LogFile");
	ASSERT_EQ(0, memcmp(before.data(), "RSTR", 4));
	{
		kt::VolumeMount m(img, kt::MountSpec::ro());
		ASSERT_EQ(0, m.err);
		EXPECT_FALSE(NVolLogFileEmpty(m.vol));
		EXPECT_FALSE(m.logged("$LogFile"));
	}
	EXPECT_EQ(before, ntfscat(img, "$LogFile"));
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		EXPECT_TRUE(NVolLogFileEmpty(m.vol));
		ASSERT_EQ(0, m.unmount());
	}
	std::vector<uint8_t> after = ntfscat(img, "$LogFile");
	EXPECT_EQ(before.size(), after.size());
	expect_logfile_empty(img);
	expect_mirror_in_step(img, 4);
	expect_fsck_clean(img);
	// Mounted again, the journal is found empty.
	kt::VolumeMount m(img, kt::MountSpec::rw());
	ASSERT_EQ(0, m.err);
	EXPECT_TRUE(NVolLogFileEmpty(m.vol));
}

// Journals this system must not empty: the volume mounts read-only with the warning, a
// read-write mount fails with EROFS, and the journal is left as it was.
TEST_F(JournalFiles, UnusableJournalsKeepTheVolumeReadOnly)
{
	struct Case {
		const char *kind;
		bool windows;
		const char *reason; // logged by the check, or "" when only the verdict is
	};
	const Case cases[] = {
		{"logfile-v2", true,
		 "$LogFile version 2.0 is not supported.  (This driver supports version 1.1 only.)"},
		{"logfile-unclean", true, ""},
		{"logfile-rstr", false, "Did not find any restart pages in $LogFile and it was not empty."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.kind);
		std::string img = c.windows ? windows_logfile_volume() : copy_of("empty-c4096.img");
		corrupt(img, c.kind);
		const std::vector<uint8_t> before = ntfscat(img, "$LogFile");
		{
			kt::VolumeMount m(img, kt::MountSpec::rw());
			EXPECT_EQ(EROFS, m.err);
			EXPECT_TRUE(m.logged("$LogFile is not clean.  Mount in Windows."));
			if (*c.reason) {
				EXPECT_TRUE(m.logged(c.reason));
			}
		}
		{
			kt::VolumeMount m(img, kt::MountSpec::ro());
			ASSERT_EQ(0, m.err);
			EXPECT_TRUE(m.logged("$LogFile is not clean"));
			EXPECT_FALSE(NVolLogFileEmpty(m.vol));
		}
		EXPECT_EQ(before, ntfscat(img, "$LogFile"));
	}
}

// The Windows volume with a change journal: a read-write mount stamps $Max (a new journal id,
// the current time, and the lowest valid USN at the end of $J), leaves its sizes, and a later
// mount finds nothing to stamp.
TEST_F(JournalFiles, ChangeJournalIsStampedOncePerChange)
{
	std::string img = windows_journal_volume();
	const std::vector<uint8_t> max0 = ntfscat(img, "$Extend/$UsnJrnl", 0x80, "$Max");
	ASSERT_GE(max0.size(), 32u);
	const int64_t j_size = ntfsinfo_data_size(img, "$Extend/$UsnJrnl", "$J");
	ASSERT_GT(j_size, 0);
	ASSERT_NE((uint64_t)j_size, le(max0, 24, 8)); // something was logged since the last stamp
	struct timespec t0, t1;
	nanotime(&t0);
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		EXPECT_TRUE(NVolUsnJrnlStamped(m.vol));
		ASSERT_EQ(0, m.unmount());
	}
	nanotime(&t1);
	const std::vector<uint8_t> max1 = ntfscat(img, "$Extend/$UsnJrnl", 0x80, "$Max");
	ASSERT_EQ(max0.size(), max1.size());
	EXPECT_EQ(le(max0, 0, 8), le(max1, 0, 8));   // maximum size
	EXPECT_EQ(le(max0, 8, 8), le(max1, 8, 8));   // allocation delta
	EXPECT_EQ((uint64_t)j_size, le(max1, 24, 8)); // lowest valid USN
	const int64_t id = (int64_t)le(max1, 16, 8);
	EXPECT_GE(id, (int64_t)sle64_to_cpu(utc2ntfs(t0)) - 10000000);
	EXPECT_LE(id, (int64_t)sle64_to_cpu(utc2ntfs(t1)));
	EXPECT_EQ(j_size, ntfsinfo_data_size(img, "$Extend/$UsnJrnl", "$J"));
	expect_logfile_empty(img);
	expect_mirror_in_step(img, 4);
	expect_fsck_clean(img);
	// Nothing was logged since: the loader finds it stamped and the id stays.
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		EXPECT_TRUE(NVolUsnJrnlStamped(m.vol));
		ASSERT_EQ(0, m.unmount());
	}
	EXPECT_EQ(max1, ntfscat(img, "$Extend/$UsnJrnl", 0x80, "$Max"));
}

// A change journal the loader refuses fails a read-write mount and is only warned about on a
// read-only one; one being deleted, or with nothing logged since its last stamp, is not
// stamped.
TEST_F(JournalFiles, ChangeJournalsThatAreNotStamped)
{
	struct Case {
		const char *what;
		std::string edit; // journal_tool.py command and arguments after the image
		const char *message; // "" when the volume mounts read-write
	};
	const Case cases[] = {
		{"deletion under way", "vol-flags 0x10", ""},
		{"$Max of 24 bytes", "max-len 24",
		 "Found corrupt $UsnJrnl/$DATA/$Max attribute (size is 0x18 but should be at least "
		 "0x20 bytes)."},
		{"allocation delta above the maximum size", "max-set 8 0x4000000",
		 "Allocation delta (0x4000000) exceeds maximum size (0x2000000).  $UsnJrnl is "
		 "corrupt."},
		{"lowest valid USN past the end of $J", "max-set 24 0x5000",
		 "$UsnJrnl has lowest valid usn (0x5000) which is out of bounds (0x4f58).  $UsnJrnl is "
		 "corrupt."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string img = windows_journal_volume();
		tool(c.edit.substr(0, c.edit.find(' ')) + " " + kt::shq(img) +
		     c.edit.substr(c.edit.find(' ')));
		const std::vector<uint8_t> max0 = ntfscat(img, "$Extend/$UsnJrnl", 0x80, "$Max");
		{
			kt::VolumeMount m(img, kt::MountSpec::rw());
			if (*c.message) {
				EXPECT_EQ(EIO, m.err);
				EXPECT_TRUE(m.logged(c.message));
				EXPECT_TRUE(m.logged("Failed to load $UsnJrnl.  Run chkdsk."));
			} else {
				ASSERT_EQ(0, m.err);
				EXPECT_TRUE(NVolUsnJrnlStamped(m.vol));
				ASSERT_EQ(0, m.unmount());
			}
		}
		EXPECT_EQ(max0, ntfscat(img, "$Extend/$UsnJrnl", 0x80, "$Max"));
		if (*c.message) {
			kt::VolumeMount m(img, kt::MountSpec::ro());
			EXPECT_EQ(0, m.err);
			EXPECT_TRUE(m.logged(c.message));
			EXPECT_TRUE(m.logged("Failed to load $UsnJrnl"));
		}
	}
}

// The quota defaults entry is marked out of date only when quotas are in use and it is not
// marked yet; an entry of another version fails the read-write mount and stays as it was.
TEST_F(JournalFiles, QuotaDefaultsAreMarkedOutOfDateWhenQuotasAreInUse)
{
	struct Case {
		uint32_t flags, version;
		int rw_err;
		uint32_t after;
	};
	const Case cases[] = {
		{0x10, 2, 0, 0x210},    // tracking
		{0x40, 2, 0, 0x240},    // enforcement
		{0x1, 2, 0, 0x1},       // default limits only: quotas not in use
		{0x210, 2, 0, 0x210},   // already marked
		{0x10, 1, EIO, 0x10},   // a version this system does not know
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.flags << " v" << c.version);
		std::string img = copy_of("empty-c4096.img");
		tool("quota " + kt::shq(img) + " " + std::to_string(c.flags) + " " +
		     std::to_string(c.version));
		ASSERT_EQ(c.flags, quota_defaults(img).flags);
		{
			kt::VolumeMount m(img, kt::MountSpec::rw());
			EXPECT_EQ(c.rw_err, m.err);
			if (!m.err) {
				EXPECT_TRUE(NVolQuotaOutOfDate(m.vol));
				ASSERT_EQ(0, m.unmount());
			} else {
				EXPECT_TRUE(m.logged("Quota defaults entry version 0x1 is not supported."));
				EXPECT_TRUE(m.logged("Failed to mark quotas out of date.  Run chkdsk."));
			}
		}
		QuotaDefaults q = quota_defaults(img);
		ASSERT_TRUE(q.found);
		EXPECT_EQ(c.after, q.flags);
		EXPECT_EQ(c.version, q.version);
		if (!c.rw_err)
			expect_fsck_clean(img);
	}
}

// A root hiberfil.sys that Windows left: shorter than a page, or a first page that is not all
// zero, keeps the volume read-only; an all-zero first page does not.
TEST_F(JournalFiles, HibernatedWindowsKeepsTheVolumeReadOnly)
{
	struct Case {
		const char *what;
		std::string content;
		bool hibernated;
	};
	const Case cases[] = {
		{"hibr signature", std::string("hibr") + std::string(8188, '\0'), true},
		{"wake signature", std::string("wake") + std::string(8188, '\0'), true},
		{"100 bytes", std::string(100, '\0'), true},
		{"a stray word in the first page", std::string(4000, '\0') + "x" + std::string(4191, '\0'),
		 true},
		{"1 MiB whose first page is zero", std::string(4096, '\0') + std::string(1044480, 'z'),
		 false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string img = copy_of("empty-c4096.img");
		std::string src = kt::temp_dir() + "/hiberfil-src";
		{
			std::ofstream f(src, std::ios::binary | std::ios::trunc);
			f.write(c.content.data(), (std::streamsize)c.content.size());
		}
		ASSERT_EQ(0, kt::run("ntfscp " + kt::shq(img) + " " + kt::shq(src) +
				     " hiberfil.sys >/dev/null 2>&1"));
		{
			kt::VolumeMount m(img, kt::MountSpec::rw());
			EXPECT_EQ(c.hibernated ? EROFS : 0, m.err);
			EXPECT_EQ(c.hibernated, m.logged("Windows is hibernated.  Run chkdsk."));
		}
		kt::VolumeMount m(img, kt::MountSpec::ro());
		EXPECT_EQ(0, m.err);
		EXPECT_EQ(c.hibernated, m.logged("Windows is hibernated"));
	}
}

// The next security id follows the last key of $SII: one past the last of the Windows volume's
// index block (0x10f); a cycle of child pointers there is a corrupt index that fails the mount.
TEST_F(JournalFiles, NextSecurityIdComesFromTheLastSiiKey)
{
	std::string img = windows_journal_volume();
	{
		kt::VolumeMount m(img, kt::MountSpec::ro());
		ASSERT_EQ(0, m.err);
		EXPECT_EQ(0x110u, m.vol->next_security_id);
		EXPECT_TRUE(NVolUseSDAttr(m.vol));
		EXPECT_NE(nullptr, m.vol->secure_sii_ni);
	}
	{
		// mkntfs's $SII is a root without blocks.
		kt::VolumeMount m(kt::fixture("empty-c4096.img"), kt::MountSpec::ro());
		ASSERT_EQ(0, m.err);
		std::vector<uint8_t> r = ntfscat(kt::fixture("empty-c4096.img"), "$Secure", 0x90, "$SII");
		uint32_t last = 0;
		size_t e = 16 + le(r, 16, 4);
		while (e + 16 <= r.size() && !(le(r, e + 12, 2) & 2)) {
			last = (uint32_t)le(r, e + 16, 4);
			e += le(r, e + 8, 2);
		}
		ASSERT_GE(last, 0x100u);
		EXPECT_EQ(last + 1, m.vol->next_security_id);
	}
	tool("sii-cycle " + kt::shq(img));
	for (bool rw : {false, true}) {
		kt::VolumeMount m(img, rw ? kt::MountSpec::rw() : kt::MountSpec::ro());
		EXPECT_EQ(EIO, m.err);
		EXPECT_TRUE(m.logged("Corrupt index.  Aborting lookup."));
		EXPECT_TRUE(m.logged("Failed to determine next security_id (error 5)."));
	}
}

} // namespace

// Reading base inodes of real volumes through the extension's own calls on a mounted image: every
// in-use record of populated.img gives the type, sizes, link count, file attributes and times
// that the raw reader finds and The Sleuth Kit's istat reports for a sample of every kind of
// file; Finder information of the AFP_AfpInfo files and the 'slnk'/'rhap' symbolic link; Interix
// devices, FIFOs and sockets; names and parents of files, the ancestry walk; and damaged
// records (attribute list sizes, $FILE_NAME bounds, parents that loop, a missing $DATA outside
// and inside $Extend) refused as corruption without a crash.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/kext_globals.h"
#include "support/mount_harness.h"
#include "support/rawvol.h"

#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_time.h"
#include "ntfs_volume.h"

#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kt::get_le16;
using kt::get_le32;
using kt::get_le64;

// An inode got through the cache, locked shared; released (unlocked, iocount dropped) at the end.
struct HeldInode {
	// Stays null after a failed get, so the destructor then has nothing to release.
	ntfs_inode *ni = nullptr;
	// Overwritten by the constructor with the result of the get; a test checks it before it
	// touches ni.
	int err = -1;
	HeldInode(ntfs_volume *vol, u64 mft_no)
	{
		err = ntfs_inode_get(vol, mft_no, false, LCK_RW_TYPE_SHARED, &ni, nullptr, nullptr);
		// Clearing ni ties the release to success alone: the destructor looks at ni, not at err.
		if (err)
			ni = nullptr;
	}
	// Expects the shared lock to be held still. A test that drops the lock for a walk through the
	// parents must take it again before the object goes out of scope, or this unlocks a lock that
	// is not held.
	~HeldInode()
	{
		if (ni) {
			lck_rw_unlock_shared(&ni->lock);
			vnode_put(ni->vn);
		}
	}
	// A copy would unlock and put the same inode a second time.
	HeldInode(const HeldInode &) = delete;
	HeldInode &operator=(const HeldInode &) = delete;
};

// What the raw reader finds in a base record.
struct RawInode {
	bool in_use = false, is_base = false, is_dir = false;
	uint16_t seq = 0, links = 0;
	uint32_t file_attributes = 0;
	int64_t times[4] = {}; // creation, data change, MFT change, access (NTFS time)
	// Tells a record without an unnamed $DATA from one whose $DATA is empty; data_size is 0 in
	// both.
	bool has_data = false;
	int64_t data_size = 0;
};

// Parses the record without the extension, as the expected side of the comparison. Only this one
// record is scanned: an attribute list is not followed into other records. A record that cannot be
// used comes back with in_use false, which makes the caller skip it.
RawInode raw_inode(const kt::RawVolume &rv, uint64_t n)
{
	RawInode r;
	std::vector<uint8_t> rec = rv.mft_record_raw(n);
	// 0x454C4946 is "FILE" read as a little-endian number. unfix puts back the sector ends that
	// the update sequence replaced, so it has to succeed before any other field is read.
	if (get_le32(rec, 0) != 0x454C4946 || !kt::RawVolume::unfix(rec))
		return r;
	// Bit 0 of the flags is "in use", bit 1 is "directory".
	const uint16_t flags = get_le16(rec, 0x16);
	r.in_use = flags & 1;
	r.is_dir = flags & 2;
	// An extension record holds the reference of its base record here; a base record holds 0.
	r.is_base = get_le64(rec, 0x20) == 0;
	r.seq = get_le16(rec, 0x10);
	r.links = get_le16(rec, 0x12);
	for (const kt::RawAttr &a : kt::RawVolume::attributes(rec)) {
		// $STANDARD_INFORMATION: four 8-byte times at 0, 8, 16 and 24 of the value, then the file
		// attributes at 0x20.
		if (a.type == 0x10 && !a.non_resident) {
			for (int i = 0; i < 4; i++)
				r.times[i] = (int64_t)get_le64(rec, a.value_offset + 8 * i);
			r.file_attributes = get_le32(rec, a.value_offset + 0x20);
		}
		// Only the piece of a non-resident $DATA that starts at VCN 0 carries the sizes of the
		// whole attribute; later pieces are passed over.
		if (a.type == 0x80 && a.name.empty() && !r.has_data &&
		    (!a.non_resident || a.lowest_vcn == 0)) {
			r.has_data = true;
			r.data_size = a.non_resident ? a.data_size : a.value_length;
		}
	}
	return r;
}

// Converts with the extension's own ntfs2utc, so a match shows that the right field was read, not
// that the conversion is right. The comparison with istat checks the seconds independently.
bool same_time(const struct timespec &ts, int64_t ntfs_time)
{
	const struct timespec want = ntfs2utc(cpu_to_sle64(ntfs_time));
	return ts.tv_sec == want.tv_sec && ts.tv_nsec == want.tv_nsec;
}

// The fields of istat's report that the inode must agree with.
struct IstatReport {
	// Set once a link count and all four times have been parsed; the other fields mean nothing
	// while it is false.
	bool ok = false, is_dir = false;
	int links = -1;
	int64_t times[4] = {}; // seconds since 1970 of Created, File Modified, MFT Modified, Accessed
	// Stays -1 when istat lists no unnamed $DATA, which makes the caller skip the size check.
	int64_t data_size = -1; // unnamed $DATA
};

// Parses up to the whole seconds; the fraction and zone that follow are ignored. Text that is no
// date gives INT64_MIN, which no time of the image matches.
int64_t parse_utc(const std::string &s)
{
	// The Sleuth Kit prints the time 0 (1970-01-01) this way.
	if (s.rfind("0000-00-00 00:00:00", 0) == 0)
		return 0;
	struct tm tm{};
	if (!strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm))
		return INT64_MIN;
	// timegm takes the fields as UTC whatever the time zone of the test machine, matching the
	// TZ=UTC that istat is run with.
	return (int64_t)timegm(&tm);
}

// Runs istat once and picks the fields out line by line. A non-zero exit or a report lacking the
// links or a time leaves ok false.
IstatReport istat(const std::string &image, uint64_t n)
{
	IstatReport r;
	std::string out;
	if (kt::run("TZ=UTC istat " + kt::shq(image) + " " + std::to_string(n), &out) != 0)
		return r;
	std::istringstream in(out);
	std::string line;
	// The $FILE_NAME section of the report repeats the same time labels, so times count only while
	// this is set. The next heading that starts with '$' clears it.
	bool in_si = false;
	int time_nr = 0;
	const char *time_names[4] = {"Created:", "File Modified:", "MFT Modified:", "Accessed:"};
	while (std::getline(in, line)) {
		if (line == "Allocated Directory")
			r.is_dir = true;
		if (line.rfind("Links: ", 0) == 0)
			r.links = std::stoi(line.substr(7));
		if (line.rfind("$STANDARD_INFORMATION Attribute Values", 0) == 0)
			in_si = true;
		else if (line.rfind("$", 0) == 0)
			in_si = false;
		// The times are taken strictly in the order of time_names: a label is looked for only
		// after the one before it was found, and time_nr == 4 then means that none is missing.
		if (in_si && time_nr < 4 && line.rfind(time_names[time_nr], 0) == 0) {
			r.times[time_nr++] = parse_utc(line.substr(line.find('\t') + 1));
		}
		// 128 is 0x80, the type of $DATA, and "N/A" is how an attribute without a name is listed.
		// The first match wins.
		if (line.rfind("Type: $DATA (128-", 0) == 0 && line.find("Name: N/A") !=
		    std::string::npos && r.data_size < 0) {
			const size_t p = line.find("size: ");
			if (p != std::string::npos)
				r.data_size = std::stoll(line.substr(p + 6));
		}
	}
	r.ok = r.links >= 0 && time_nr == 4;
	return r;
}

// The record number of a path of the image, from The Sleuth Kit's listing.
std::map<std::string, uint64_t> listing(const std::string &image)
{
	std::map<std::string, uint64_t> names;
	std::string out;
	// The exit status is not looked at: a failed run gives an empty map, and record_of then
	// reports every path asked for.
	kt::run("fls -r -p -u " + kt::shq(image), &out);
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line)) {
		// "r/r 3162-128-2:<tab>finder.txt"; named streams have a second ':'.
		const size_t tab = line.find('\t');
		const size_t sp = line.find(' ');
		// A line whose text after the first space is not a number is dropped too, for instance a
		// deleted entry, which has a '*' there.
		if (tab == std::string::npos || sp == std::string::npos || line.find(':', tab) !=
		    std::string::npos || !isdigit((unsigned char)line[sp + 1]))
			continue;
		// stoull stops at the first '-', so "3162-128-2" gives record 3162. Keys start with '/',
		// unlike the paths that fls prints.
		names["/" + line.substr(tab + 1)] = std::stoull(line.substr(sp + 1));
	}
	return names;
}

// The record of path in a listing (0, with a failure, when it is not there).
uint64_t record_of(const std::map<std::string, uint64_t> &names, const std::string &path)
{
	auto it = names.find(path);
	EXPECT_NE(names.end(), it) << path;
	return it == names.end() ? 0 : it->second;
}

// A private copy of an image, its listing, and the extension loaded.
class ImageCopy : public ::testing::Test {
protected:
	// Run from SetUp of the derived fixtures; a fatal failure here makes gtest skip the test body.
	// The listing is taken once, before the image is patched: the patches rewrite records in
	// place, so the record numbers stay valid.
	void copy(const std::string &src)
	{
		ASSERT_FALSE(src.empty());
		// Counts over all tests of the process, so no test gets the file of an earlier one.
		static int copies = 0;
		image_ = kt::temp_dir() + "/inode_copy" + std::to_string(copies++) + ".img";
		ASSERT_EQ(0, kt::run("cp --sparse=always " + kt::shq(src) + " " + kt::shq(image_)));
		names_ = listing(image_);
		ASSERT_TRUE(module_.ok());
	}
	uint64_t rec(const std::string &path) { return record_of(names_, path); }

	std::string image_;
	std::map<std::string, uint64_t> names_;
	kt::KelvraModule module_;
};

// Shares one image and its listing among the tests of the suite, while each test loads the
// extension and mounts for itself. The mounts are read-only, so no test changes what the next one
// reads.
class PopulatedInodes : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		image_ = new std::string(kt::fixture("populated.img"));
		names_ = new std::map<std::string, uint64_t>(listing(*image_));
	}
	static void TearDownTestSuite()
	{
		delete image_;
		delete names_;
	}
	void SetUp() override
	{
		ASSERT_FALSE(image_->empty());
		ASSERT_TRUE(module_.ok());
		mount_ = std::make_unique<kt::VolumeMount>(*image_, kt::MountSpec::ro());
		ASSERT_EQ(0, mount_->err);
		vol_ = mount_->vol;
	}
	uint64_t rec(const std::string &path) { return record_of(*names_, path); }

	static std::string *image_;
	static std::map<std::string, uint64_t> *names_;
	kt::KelvraModule module_;
	// Declared after module_ and therefore destroyed before it: the volume is unmounted while the
	// extension is still loaded.
	std::unique_ptr<kt::VolumeMount> mount_;
	// Borrowed from mount_ and valid only as long as that mount lives.
	ntfs_volume *vol_ = nullptr;
};
std::string *PopulatedInodes::image_;
std::map<std::string, uint64_t> *PopulatedInodes::names_;

TEST_F(PopulatedInodes, EveryInUseRecordReadsAsTheRawRecordSays)
{
	kt::RawVolume rv(*image_);
	int checked = 0;
	for (uint64_t n = 0; n < rv.mft_record_count(); n++) {
		const RawInode r = raw_inode(rv, n);
		// Extension records have no inode of their own to get; their attributes belong to the base
		// record.
		if (!r.in_use || !r.is_base)
			continue;
		SCOPED_TRACE("mft record " + std::to_string(n));
		HeldInode h(vol_, n);
		// A record in use without a link is not a file, and the get has to say so with ENOENT
		// rather than hand out an inode.
		if (!r.links) {
			EXPECT_EQ(ENOENT, h.err);
			continue;
		}
		ASSERT_EQ(0, h.err);
		ntfs_inode *ni = h.ni;
		checked++;
		EXPECT_EQ(r.seq, ni->seq_no);
		EXPECT_EQ(r.links, ni->link_count);
		EXPECT_EQ(r.is_dir, S_ISDIR(ni->mode));
		// $MFT's inode comes from the mount's bootstrap, which takes only its times.
		if (n != SYSFILE_MFT) {
			EXPECT_EQ(r.file_attributes & ~FILE_ATTR_HIDDEN,
				  ni->file_attributes & ~FILE_ATTR_HIDDEN);
		}
		EXPECT_TRUE(same_time(ni->creation_time, r.times[0]));
		EXPECT_TRUE(same_time(ni->last_data_change_time, r.times[1]));
		EXPECT_TRUE(same_time(ni->last_mft_change_time, r.times[2]));
		EXPECT_TRUE(same_time(ni->last_access_time, r.times[3]));
		// A directory has its sizes from its index rather than from $DATA, so the raw $DATA size
		// says nothing about them.
		if (!r.is_dir) {
			EXPECT_EQ(r.has_data ? r.data_size : 0, ni->data_size);
			// The order that holds for the sizes of any attribute: 0 <= initialized <= data <=
			// allocated.
			EXPECT_LE(0, ni->initialized_size);
			EXPECT_LE(ni->initialized_size, ni->data_size);
			EXPECT_LE(ni->data_size, ni->allocated_size);
		}
	}
	// Keeps the test from passing without having compared anything, for example if every record
	// were skipped.
	EXPECT_GT(checked, 3000);
}

TEST_F(PopulatedInodes, EveryKindOfFileAgreesWithIstat)
{
	std::vector<uint64_t> sample;
	// The system files from $MFT up to $Extend. The reserved records after them have no links and
	// would give ENOENT.
	for (uint64_t n = 0; n <= SYSFILE_EXTEND; n++)
		sample.push_back(n);
	for (const char *p : {"/finder.txt", "/maclink", "/linked.txt", "/chr", "/blk", "/fifo",
			      "/sock", "/intx_symlink", "/sparse.bin", "/fragmented.bin", "/dir_5",
			      "/dir_3000", "/links", "/comp", "/names", "/tiny/aa"})
		sample.push_back(rec(p));
	for (uint64_t n : sample) {
		SCOPED_TRACE("mft record " + std::to_string(n));
		const IstatReport r = istat(*image_, n);
		ASSERT_TRUE(r.ok);
		HeldInode h(vol_, n);
		ASSERT_EQ(0, h.err);
		EXPECT_EQ(r.links, (int)h.ni->link_count);
		EXPECT_EQ(r.is_dir, S_ISDIR(h.ni->mode));
		// The Sleuth Kit prints times before 1970 (mkntfs leaves some system files at
		// 1601-01-01) wrapped; the raw reader's test covers those.
		const struct timespec *times[4] = {&h.ni->creation_time,
				&h.ni->last_data_change_time, &h.ni->last_mft_change_time,
				&h.ni->last_access_time};
		for (int i = 0; i < 4; i++) {
			if (times[i]->tv_sec >= 0) {
				EXPECT_EQ(r.times[i], (int64_t)times[i]->tv_sec) << "time " << i;
			}
		}
		if (!r.is_dir && r.data_size >= 0) {
			EXPECT_EQ(r.data_size, h.ni->data_size);
		}
	}
}

TEST_F(PopulatedInodes, SpecialFilesGetTheirTypes)
{
	struct Case {
		const char *path;
		mode_t type;
		// The major number sits in the top byte and the minor in the low 24 bits: device 8,1 is
		// (8u << 24) | 1 = 0x08000001. It is 0 for everything that is not a device.
		u32 rdev;
	} cases[] = {
		{"/chr", S_IFCHR, (1u << 24) | 3},
		{"/blk", S_IFBLK, (8u << 24) | 1},
		{"/fifo", S_IFIFO, 0},
		{"/sock", S_IFSOCK, 0},
		{"/maclink", S_IFLNK, 0},
		{"/intx_symlink", S_IFREG, 0}, // an ntfs-3g link is a regular file here
		{"/finder.txt", S_IFREG, 0},
		{"/sparse.bin", S_IFREG, 0},
		{"/dir_60", S_IFDIR, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		HeldInode h(vol_, rec(c.path));
		ASSERT_EQ(0, h.err);
		EXPECT_EQ(c.type, (mode_t)(h.ni->mode & S_IFMT));
		EXPECT_EQ(c.rdev, h.ni->rdev);
		// A symbolic link gets 0777 whatever the masks of the mount are: 0xA1FF is S_IFLNK
		// (0xA000) plus 0777 (0x1FF). Directories lose the bits of dmask, and the other types
		// those of fmask.
		if (c.type == S_IFLNK)
			EXPECT_EQ(0xA1FF, h.ni->mode);
		else if (c.type == S_IFDIR)
			EXPECT_EQ(S_IFDIR | (0777 & ~vol_->dmask), h.ni->mode);
		else
			EXPECT_EQ(c.type | (0777 & ~vol_->fmask), h.ni->mode);
	}
}

TEST_F(PopulatedInodes, FinderInformationComesFromAfpInfo)
{
	struct Case {
		const char *path;
		// Four bytes of type, then four of creator. They are compared with memcmp over 8 bytes
		// because the file without Finder information has zeros there, which would end a string at
		// once.
		const char *type_creator;
	} cases[] = {
		{"/finder.txt", "TEXTttxt"},
		{"/maclink", "slnkrhap"},
		{"/size_100.bin", "\0\0\0\0\0\0\0\0"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		HeldInode h(vol_, rec(c.path));
		ASSERT_EQ(0, h.err);
		ASSERT_EQ(0, ntfs_inode_afpinfo_read(h.ni));
		EXPECT_EQ(0, memcmp(h.ni->finder_info, c.type_creator, 8));
		// Backup times count seconds from 2000-01-01, which is 946684800 in Unix time, and "never"
		// is the smallest 32-bit value: 946684800 - 2147483648 = -1200798848.
		EXPECT_EQ(-1200798848, (int64_t)h.ni->backup_time.tv_sec); // never backed up
	}
}

TEST_F(PopulatedInodes, NamesAndParents)
{
	struct Case {
		const char *path;
		const char *name;
		// nullptr stands for the root directory.
		const char *parent;
	} cases[] = {
		{"/finder.txt", "finder.txt", nullptr},
		{"/dir_60", "dir_60", nullptr},
		{"/dir_5/entry_000001_b", "entry_000001_b", "/dir_5"},
		{"/tiny/aa", "aa", "/tiny"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		HeldInode h(vol_, rec(c.path));
		ASSERT_EQ(0, h.err);
		char name[NTFS_INODE_NAME_SIZE] = {};
		MFT_REF parent = 0;
		ASSERT_EQ(0, ntfs_inode_get_name_and_parent_mref(h.ni, false, &parent, name));
		EXPECT_STREQ(c.name, name);
		// MREF takes the record number out of the reference; the sequence number in its upper 16
		// bits is not compared.
		EXPECT_EQ(c.parent ? rec(c.parent) : SYSFILE_ROOT, MREF(parent));
	}

	// The 120 links: the wanted parent picks the link in that directory.
	HeldInode linked(vol_, rec("/linked.txt"));
	ASSERT_EQ(0, linked.err);
	char name[NTFS_INODE_NAME_SIZE] = {};
	// With true as the second argument parent goes both ways: in, it names the wanted directory;
	// out, it is the parent of the name that was chosen. It therefore has to be set again before
	// each call.
	MFT_REF parent = MK_MREF(rec("/links"), 0);
	ASSERT_EQ(0, ntfs_inode_get_name_and_parent_mref(linked.ni, true, &parent, name));
	EXPECT_EQ(rec("/links"), MREF(parent));
	// Any of the 120 names in /links is a right answer, so only the 17 characters they share are
	// compared.
	EXPECT_EQ(0, strncmp(name, "hard_link_number_", 17)) << name;
	parent = MK_MREF(SYSFILE_ROOT, 0);
	ASSERT_EQ(0, ntfs_inode_get_name_and_parent_mref(linked.ni, true, &parent, name));
	EXPECT_STREQ("linked.txt", name);
	// A parent that holds none of its names: the first usable name is taken.
	parent = MK_MREF(rec("/dir_5"), 0);
	ASSERT_EQ(0, ntfs_inode_get_name_and_parent_mref(linked.ni, true, &parent, name));
	// Which name comes first depends on the order in the record, so both directories that hold a
	// link are accepted.
	EXPECT_TRUE(MREF(parent) == SYSFILE_ROOT || MREF(parent) == rec("/links"));
}

TEST_F(PopulatedInodes, TheNameAVnodeCarriesPicksTheLink)
{
	HeldInode links(vol_, rec("/links"));
	ASSERT_EQ(0, links.err);
	// linked.txt as a look-up in /links would get it: the vnode carries that link's name
	// and parent.
	char nm[] = "hard_link_number_007_with_long_name";
	struct componentname cn{};
	cn.cn_nameiop = LOOKUP;
	cn.cn_nameptr = nm;
	cn.cn_namelen = (int)strlen(nm);
	ntfs_inode *ni = nullptr;
	// The directory's vnode and the component name are the two arguments that the other gets leave
	// null; they give the new vnode its parent and name.
	ASSERT_EQ(0, ntfs_inode_get(vol_, rec("/linked.txt"), false, LCK_RW_TYPE_SHARED, &ni,
			links.ni->vn, &cn));
	MFT_REF parent = 0;
	// No parent is asked for (false), yet /links must come out and not the root: the parent that
	// the vnode carries decides. The name is not wanted, hence the nullptr.
	EXPECT_EQ(0, ntfs_inode_get_name_and_parent_mref(ni, false, &parent, nullptr));
	EXPECT_EQ(rec("/links"), MREF(parent));
	// ntfs_inode_is_parent takes the locks of the inodes it walks over, so neither may be held
	// here. The iocounts stay and keep both inodes alive.
	lck_rw_unlock_shared(&ni->lock);
	lck_rw_unlock_shared(&links.ni->lock);
	// The walk takes the cached parent first, then the names.
	bool is_parent = false;
	EXPECT_EQ(0, ntfs_inode_is_parent(links.ni, ni, &is_parent, nullptr));
	EXPECT_TRUE(is_parent);
	// Reset, so that the result of the first walk cannot pass for that of the second.
	is_parent = false;
	EXPECT_EQ(0, ntfs_inode_is_parent(vol_->root_ni, ni, &is_parent, nullptr));
	EXPECT_TRUE(is_parent);
	// The last argument is an inode that the walk must not meet. /links lies on the way from the
	// file to the root, so the walk ends with EINVAL.
	EXPECT_EQ(EINVAL, ntfs_inode_is_parent(vol_->root_ni, ni, &is_parent, links.ni));
	// Taken again for the destructor of links, which unlocks it. ni is not in a HeldInode, so its
	// iocount is dropped by hand below.
	lck_rw_lock_shared(&links.ni->lock);
	vnode_put(ni->vn);
	EXPECT_FALSE(NVolErrors(vol_));
}

TEST_F(PopulatedInodes, AncestryWalksToTheRoot)
{
	HeldInode dir5(vol_, rec("/dir_5"));
	HeldInode dir60(vol_, rec("/dir_60"));
	ASSERT_EQ(0, dir5.err);
	ASSERT_EQ(0, dir60.err);
	ntfs_inode *root = vol_->root_ni;
	ASSERT_NE(nullptr, root);
	// Walks take each ancestor's lock shared: let go of ours first.
	lck_rw_unlock_shared(&dir5.ni->lock);
	lck_rw_unlock_shared(&dir60.ni->lock);
	// Starts out true, so the check below shows that the call really wrote false.
	bool is_parent = true;
	// Both directories lie directly in the root: the walk from dir_5 gets to the top without
	// meeting dir_60, which is a plain "no" and not an error.
	EXPECT_EQ(0, ntfs_inode_is_parent(dir60.ni, dir5.ni, &is_parent, nullptr));
	EXPECT_FALSE(is_parent);
	HeldInode file(vol_, rec("/dir_5/entry_000001_b"));
	ASSERT_EQ(0, file.err);
	lck_rw_unlock_shared(&file.ni->lock);
	EXPECT_EQ(0, ntfs_inode_is_parent(dir5.ni, file.ni, &is_parent, nullptr));
	EXPECT_TRUE(is_parent);
	EXPECT_EQ(0, ntfs_inode_is_parent(root, file.ni, &is_parent, nullptr));
	EXPECT_TRUE(is_parent);
	// dir_5 is the forbidden inode and is the file's own parent, so the walk meets it at the first
	// step.
	EXPECT_EQ(EINVAL, ntfs_inode_is_parent(dir60.ni, file.ni, &is_parent, dir5.ni));
	// Each HeldInode unlocks when the test ends, so all three locks have to be held again by then.
	lck_rw_lock_shared(&file.ni->lock);
	lck_rw_lock_shared(&dir5.ni->lock);
	lck_rw_lock_shared(&dir60.ni->lock);
	EXPECT_FALSE(NVolErrors(vol_));
}

// ---------------------------------------------------------------------------------------------
// Damaged records, patched into a private copy of populated.img.

// Changes MFT record n of the image in place: the record in the clear is handed to edit, then
// written back with its fixups applied again.
void patch_record(const std::string &image, uint64_t n,
		  const std::function<void(std::vector<uint8_t> &)> &edit)
{
	kt::RawVolume rv(image);
	const kt::RawAttr mft = rv.find_attr(0, 0x80);
	std::vector<uint8_t> rec = rv.mft_record(n);
	edit(rec);
	// Read after the edit. usa_count is one more than the number of sectors, since the first entry
	// is the update sequence number itself.
	const uint16_t usa_ofs = get_le16(rec, 4), usa_count = get_le16(rec, 6);
	// Saves the last two bytes of each 512-byte sector in the array, then puts the sequence number
	// in their place; the other way round the original bytes would be lost. A 1024-byte record has
	// usa_count 3, so bytes 510 and 1022 are handled.
	for (size_t i = 1; i < usa_count; i++) {
		const size_t end = i * 512 - 2;
		rec[usa_ofs + 2 * i] = rec[end];
		rec[usa_ofs + 2 * i + 1] = rec[end + 1];
		rec[end] = rec[usa_ofs];
		rec[end + 1] = rec[usa_ofs + 1];
	}
	// Byte offset of the record within $MFT. The loop finds the run that holds it: with 4096-byte
	// clusters, a run at VCN 16 starts at byte 65536, and a record at 70656 lies 5120 bytes after
	// the start of the run's first cluster on disk.
	const uint64_t pos = n * rv.mft_record_size;
	for (const kt::RawRun &r : mft.runs) {
		const uint64_t start = (uint64_t)r.vcn * rv.cluster_size;
		// A record that crosses from one run into the next fits neither, and ends in the FAIL
		// below instead of being written over foreign clusters.
		const uint64_t len = (uint64_t)r.length * rv.cluster_size;
		if (pos < start || pos + rec.size() > start + len)
			continue;
		// Opened for reading and writing both, which keeps the rest of the image; output alone
		// would truncate it.
		std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
		f.seekp((std::streamoff)((uint64_t)r.lcn * rv.cluster_size + pos - start));
		f.write((const char *)rec.data(), (std::streamsize)rec.size());
		ASSERT_TRUE(f.good());
		return;
	}
	FAIL() << "record " << n << " is not inside one run of $MFT";
}

void put_le16(std::vector<uint8_t> &b, size_t off, uint16_t v)
{
	// at() throws for an offset outside the record, so a wrong offset in a test case cannot write
	// past the buffer.
	b.at(off) = (uint8_t)v;
	b.at(off + 1) = (uint8_t)(v >> 8);
}
void put_le32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b.at(off + i) = (uint8_t)(v >> (8 * i));
}
void put_le64(std::vector<uint8_t> &b, size_t off, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		b.at(off + i) = (uint8_t)(v >> (8 * i));
}

// The offset (in the record) of the first attribute record of the type.
size_t attr_offset(const std::vector<uint8_t> &rec, uint32_t type)
{
	// Looks in this record only. When nothing is found the 0 returned is the record header, but
	// the test has failed by then.
	for (const kt::RawAttr &a : kt::RawVolume::attributes(rec))
		if (a.type == type)
			return a.offset;
	ADD_FAILURE() << "no attribute of type " << type;
	return 0;
}

// The tests all take the same path for each case: unmount, patch the copy, mount it again, get the
// inode, then look at the log and the error mark of the volume. The record numbers come from the
// listing made before any damage.
class DamagedInodes : public ImageCopy {
protected:
	void SetUp() override { copy(kt::fixture("populated.img")); }
	// Mounts the patched copy read-only.
	void mount()
	{
		// make_unique mounts before the assignment lets go of an older mount, so a test resets
		// mount_ first. It has to do that anyway before it patches the image.
		mount_ = std::make_unique<kt::VolumeMount>(image_, kt::MountSpec::ro());
		ASSERT_EQ(0, mount_->err);
		vol_ = mount_->vol;
		// The volume must start unmarked and, after the line below, with an empty log; whatever is
		// found later then comes from the damaged record.
		ASSERT_FALSE(NVolErrors(vol_));
		kt::take_ntfs_log();
	}
	bool logged(const std::string &text)
	{
		for (const std::string &l : log_)
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}
	void take_log()
	{
		std::vector<std::string> l = kt::take_ntfs_log();
		log_.insert(log_.end(), l.begin(), l.end());
	}

	// Belongs to the derived class and so goes before the module_ of ImageCopy: unmounted first,
	// unloaded after.
	std::unique_ptr<kt::VolumeMount> mount_;
	ntfs_volume *vol_ = nullptr;
	// Collected by take_log and searched by logged. It is cleared for every case, so a message of
	// one case cannot satisfy the next.
	std::vector<std::string> log_;
};

TEST_F(DamagedInodes, AttributeListSizesOutOfOrderOrTooLargeAreCorruption)
{
	const uint64_t linked = rec("/linked.txt");
	struct Case {
		const char *what;
		// Written to 0x28, 0x30 and 0x38 of the attribute. Each of the first three cases breaks 0
		// <= init <= size <= alloc at one place. The last has three equal sizes, which are in
		// order, so only the limit on the size of a list (0x80000 is 512 KiB) can refuse it.
		int64_t alloc, size, init;
	} cases[] = {
		{"initialized past data", 4096, 3968, 4000},
		{"data past allocated", 4096, 8192, 3968},
		{"negative initialized", 4096, 3968, -8},
		{"larger than any list", 0x80000, 0x80000, 0x80000},
	};
	kt::RawVolume rv(image_);
	const std::vector<uint8_t> pristine = rv.mft_record(linked);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The image must not be mounted while it is rewritten: the mount could go on using the
		// record it has already read.
		mount_.reset();
		patch_record(image_, linked, [&](std::vector<uint8_t> &r) {
			// The copy still carries the damage of the case before, so each case starts from the
			// record as it was.
			r = pristine;
			const size_t a = attr_offset(r, 0x20);
			ASSERT_EQ(1, r.at(a + 8)); // non-resident
			put_le64(r, a + 0x28, (uint64_t)c.alloc);
			put_le64(r, a + 0x30, (uint64_t)c.size);
			put_le64(r, a + 0x38, (uint64_t)c.init);
		});
		mount();
		log_.clear();
		{
			// Kept in a block of its own so that an inode that was got is released before the
			// mount goes away.
			HeldInode h(vol_, linked);
			EXPECT_EQ(EIO, h.err);
		}
		take_log();
		EXPECT_TRUE(logged("Run chkdsk."));
		EXPECT_TRUE(NVolErrors(vol_));
	}
}

TEST_F(DamagedInodes, FileNamesWhoseNameDoesNotFitTheirValueAreCorruption)
{
	const uint64_t finder = rec("/finder.txt");
	struct Case {
		const char *what;
		std::function<void(std::vector<uint8_t> &, size_t)> edit;
	} cases[] = {
		{"a name one unit past the value", [](std::vector<uint8_t> &r, size_t a) {
			 // Offset 0x14 of a resident attribute gives the offset of its value, and byte 0x40 of
			 // a $FILE_NAME the length of the name in 2-byte units. "finder.txt" has 10 units and
			 // a value of 66 + 20 = 86 bytes; with 11 units the name would need 88.
			 const uint16_t vofs = get_le16(r, a + 0x14);
			 r.at(a + vofs + 0x40) = (uint8_t)(r.at(a + vofs + 0x40) + 1);
		 }},
		{"a value shorter than the fixed part", [](std::vector<uint8_t> &r, size_t a) {
			 // The fixed part of a $FILE_NAME takes 0x42 bytes, so a value of 0x40 ends before the
			 // name can begin.
			 put_le32(r, a + 0x10, 0x40);
		 }},
		{"a name of 255 units", [](std::vector<uint8_t> &r, size_t a) {
			 // The largest length the byte can hold: 66 + 510 = 576 bytes, far more than the value
			 // has.
			 r.at(a + get_le16(r, a + 0x14) + 0x40) = 255;
		 }},
	};
	kt::RawVolume rv(image_);
	const std::vector<uint8_t> pristine = rv.mft_record(finder);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		mount_.reset();
		patch_record(image_, finder, [&](std::vector<uint8_t> &r) {
			r = pristine;
			c.edit(r, attr_offset(r, 0x30));
		});
		mount();
		log_.clear();
		{
			HeldInode h(vol_, finder);
			ASSERT_EQ(0, h.err); // its $DATA is there: the names are not looked at
			char name[NTFS_INODE_NAME_SIZE];
			MFT_REF parent = 0;
			EXPECT_EQ(EIO, ntfs_inode_get_name_and_parent_mref(h.ni, false, &parent,
					name));
		}
		take_log();
		EXPECT_TRUE(logged("Found corrupt filename attribute in mft_no"));
		EXPECT_TRUE(NVolErrors(vol_));
	}
}

TEST_F(DamagedInodes, MissingDataIsAllowedOnlyUnderExtend)
{
	const uint64_t aa = rec("/tiny/aa");
	kt::RawVolume rv(image_);
	const std::vector<uint8_t> pristine = rv.mft_record(aa);
	// The unnamed $DATA (the record's last attribute) becomes a $PROPERTY_SET.
	auto drop_data = [](std::vector<uint8_t> &r) {
		// The loop leaves the offset of the last attribute. Being last, it can get the higher type
		// 0xF0 without breaking the ascending order of types in the record.
		size_t a = 0;
		for (const kt::RawAttr &x : kt::RawVolume::attributes(r))
			a = x.offset;
		ASSERT_EQ(0x80u, get_le32(r, a));
		put_le32(r, a, 0xF0);
	};
	auto fn = [](std::vector<uint8_t> &r) { return attr_offset(r, 0x30); };
	struct Case {
		const char *what;
		// Applied after drop_data, so each case starts from a record that has lost its $DATA; the
		// names then decide whether that is allowed.
		std::function<void(std::vector<uint8_t> &)> edit;
		int err;
		const char *message;
	} cases[] = {
		{"an ordinary file", [](std::vector<uint8_t> &) {}, EIO, "Data attribute is missing."},
		{"a file under $Extend", [&](std::vector<uint8_t> &r) {
			 const size_t a = fn(r);
			 // The first 8 bytes of a $FILE_NAME are the reference of the parent directory.
			 // Pointing them at $Extend is all that turns the failure into a success.
			 put_le64(r, a + get_le16(r, a + 0x14), MK_MREF(SYSFILE_EXTEND, SYSFILE_EXTEND));
		 }, 0, nullptr},
		{"more links than names", [](std::vector<uint8_t> &r) { put_le16(r, 0x12, 2); }, EIO,
		 "Hard link count does not match number of filename attributes."},
		{"a name not indexed", [&](std::vector<uint8_t> &r) { r.at(fn(r) + 0x16) = 0; }, EIO,
		 "Filename is not indexed."},
		{"a name past its value", [&](std::vector<uint8_t> &r) {
			 const size_t a = fn(r);
			 r.at(a + get_le16(r, a + 0x14) + 0x40) = 0xFF;
		 }, EIO, "Filename attribute is corrupt."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		mount_.reset();
		patch_record(image_, aa, [&](std::vector<uint8_t> &r) {
			r = pristine;
			drop_data(r);
			c.edit(r);
		});
		mount();
		log_.clear();
		{
			HeldInode h(vol_, aa);
			EXPECT_EQ(c.err, h.err);
			if (!h.err) {
				// Without a $DATA there is nothing to take sizes from, so both are 0.
				EXPECT_EQ(0, h.ni->data_size);
				EXPECT_EQ(0, h.ni->allocated_size);
			}
		}
		take_log();
		if (c.message) {
			EXPECT_TRUE(logged(c.message));
			EXPECT_TRUE(NVolErrors(vol_));
		}
	}
}

TEST_F(DamagedInodes, RecordsRefusedOrReadAsTheFormatAllows)
{
	// The offset of the unnamed attribute of the type.
	auto unnamed = [](std::vector<uint8_t> &r, uint32_t type) {
		for (const kt::RawAttr &a : kt::RawVolume::attributes(r))
			if (a.type == type && a.name.empty())
				return (size_t)a.offset;
		ADD_FAILURE() << "no unnamed attribute of type " << type;
		return (size_t)0;
	};
	struct Case {
		const char *what;
		const char *path;
		// In the sparse case offset 0x20 is the start of the mapping pairs. At 64 they begin where
		// the compressed size should be, as that field takes bytes 64 to 71 of the header.
		std::function<void(std::vector<uint8_t> &)> edit;
		int err;
		const char *message;
		mode_t type; // when read
	} cases[] = {
		{"a device value of another magic", "/chr", [&](std::vector<uint8_t> &r) {
			 const size_t a = unnamed(r, 0x80);
			 // Changes a byte of the magic at the start of the data. The value then no longer
			 // describes a device, and the file is read as a regular one without any error.
			 r.at(a + get_le16(r, a + 0x14) + 4) = 'X';
		 }, 0, nullptr, S_IFREG},
		{"a system file of two bytes", "/sock", [&](std::vector<uint8_t> &r) {
			 const size_t a = unnamed(r, 0x80);
			 // The length of the value is what changes: with 2 bytes the file is not taken for a
			 // socket any more but for a regular file.
			 put_le32(r, a + 0x10, 2);
		 }, 0, nullptr, S_IFREG},
		{"a sparse record without room for its compressed size", "/sparse.bin",
		 [&](std::vector<uint8_t> &r) { put_le16(r, unnamed(r, 0x80) + 0x20, 64); }, EIO,
		 "Compressed or sparse data attribute is too short for its header.", 0},
		{"a non-resident attribute list flagged sparse", "/linked.txt",
		 [&](std::vector<uint8_t> &r) { put_le16(r, unnamed(r, 0x20) + 0x0C, 0x8000); }, EIO,
		 "Non-resident attribute list attribute is encrypted/sparse.  Not allowed.", 0},
		{"a compressed attribute list", "/linked.txt",
		 [&](std::vector<uint8_t> &r) { put_le16(r, unnamed(r, 0x20) + 0x0C, 0x0001); }, EIO,
		 "Attribute list attribute is compressed.  Not allowed.", 0},
		{"standard information too short for its times", "/finder.txt",
		 [&](std::vector<uint8_t> &r) { put_le32(r, unnamed(r, 0x10) + 0x10, 32); }, EIO,
		 "Standard information attribute is corrupt.", 0},
		{"data sizes out of order", "/fragmented.bin", [&](std::vector<uint8_t> &r) {
			 const size_t a = unnamed(r, 0x80);
			 // Initialized size one past the data size, which breaks the order of the sizes.
			 put_le64(r, a + 0x38, get_le64(r, a + 0x30) + 1);
		 }, EIO, "Invalid sizes for mft_no", 0},
		{"a link count of 0", "/finder.txt", [](std::vector<uint8_t> &r) { put_le16(r, 0x12, 0); },
		 ENOENT, "Inode had been deleted.", 0},
		{"a record not in use", "/finder.txt",
		 [](std::vector<uint8_t> &r) { put_le16(r, 0x16, 0); }, ENOENT,
		 "Inode is not in use.", 0},
	};
	kt::RawVolume rv(image_);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const uint64_t n = rec(c.path);
		// Read anew for each case; it is undamaged because the end of every round writes the
		// record back.
		const std::vector<uint8_t> pristine = rv.mft_record(n);
		mount_.reset();
		patch_record(image_, n, [&](std::vector<uint8_t> &r) { c.edit(r); });
		mount();
		log_.clear();
		{
			HeldInode h(vol_, n);
			EXPECT_EQ(c.err, h.err);
			if (!h.err) {
				EXPECT_EQ(c.type, (mode_t)(h.ni->mode & S_IFMT));
			}
		}
		take_log();
		if (c.message) {
			EXPECT_TRUE(logged(c.message));
			EXPECT_TRUE(logged("Run chkdsk."));
			EXPECT_TRUE(NVolErrors(vol_));
		} else {
			// Unusual contents that the format allows must not mark the volume as damaged.
			EXPECT_FALSE(NVolErrors(vol_));
		}
		// Unmounted before the record is restored. Several cases use the same file, and others use
		// different ones, so no damage may stay behind in the copy.
		mount_.reset();
		patch_record(image_, n, [&](std::vector<uint8_t> &r) { r = pristine; });
	}
}

TEST_F(DamagedInodes, ParentsThatLoopAreCorruption)
{
	const uint64_t dir5 = rec("/dir_5"), dir60 = rec("/dir_60");
	// Returns an edit that gives every $FILE_NAME of the record the same new parent, so no name is
	// left that leads to the real one.
	auto set_parent = [](uint64_t parent) {
		return [parent](std::vector<uint8_t> &r) {
			for (const kt::RawAttr &a : kt::RawVolume::attributes(r))
				if (a.type == 0x30)
					put_le64(r, a.value_offset, MK_MREF(parent, 1));
		};
	};
	kt::RawVolume rv(image_);
	const std::vector<uint8_t> pristine5 = rv.mft_record(dir5);
	const std::vector<uint8_t> pristine60 = rv.mft_record(dir60);
	struct Case {
		const char *what;
		// In the first case dir_5 names itself. In the second dir_5 leads to dir_60 and dir_60
		// back to dir_5, so the root is never reached and the walk has to notice that it goes
		// round.
		uint64_t parent_of_5, parent_of_60;
		const char *message;
	} cases[] = {
		{"its own parent", dir5, SYSFILE_ROOT, "is its own parent."},
		{"a loop of two", dir60, dir5, "form a loop."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		mount_.reset();
		patch_record(image_, dir5, [&](std::vector<uint8_t> &r) {
			r = pristine5;
			set_parent(c.parent_of_5)(r);
		});
		// Rewritten in both cases, so that dir_60 does not keep the parent of the previous one.
		patch_record(image_, dir60, [&](std::vector<uint8_t> &r) {
			r = pristine60;
			set_parent(c.parent_of_60)(r);
		});
		mount();
		log_.clear();
		{
			HeldInode h(vol_, dir5);
			ASSERT_EQ(0, h.err);
			lck_rw_unlock_shared(&h.ni->lock);
			// Starts out true: even when the walk fails with EIO it must have written false.
			bool is_parent = true;
			EXPECT_EQ(EIO, ntfs_inode_is_parent(vol_->root_ni, h.ni, &is_parent, nullptr));
			EXPECT_FALSE(is_parent);
			lck_rw_lock_shared(&h.ni->lock);
		}
		take_log();
		EXPECT_TRUE(logged(c.message));
		EXPECT_TRUE(NVolErrors(vol_));
	}
}

// ---------------------------------------------------------------------------------------------
// AFP_AfpInfo streams of other forms, written by ntfs-3g into a volume of their own.

// The AFP_AfpInfo value: size bytes, the header's signature and version, the backup time and the
// Finder type and creator.
std::string afp_bytes(size_t size, uint32_t signature, int32_t backup, const char *type_creator)
{
	// Everything not set below stays zero. size must be at least 24, as the type and creator take
	// bytes 16 to 23.
	std::string v(size, '\0');
	auto put32 = [&](size_t off, uint32_t x) {
		for (int i = 0; i < 4; i++)
			v[off + i] = (char)(x >> (8 * i));
	};
	put32(0, signature);
	put32(4, AFPINFO_VERSION);
	put32(12, (uint32_t)backup);
	// Copies exactly 8 bytes, so type_creator needs four characters for each of the two codes.
	memcpy(&v[16], type_creator, 8);
	return v;
}

// The volume with one file for each form, made once per process.
const std::string &afpinfo_volume()
{
	// Stays empty until the volume is fully made. After a failure the empty string is returned,
	// which ImageCopy::copy refuses, and the next call tries again.
	static std::string image;
	if (!image.empty())
		return image;
	std::string img = kt::make_volume("16M", {});
	if (img.empty())
		return image;
	const std::string dir = kt::temp_dir() + "/afp_src";
	const std::string mnt = kt::temp_dir() + "/afp_mnt";
	kt::run("mkdir -p " + kt::shq(dir));
	struct File {
		const char *name;
		std::string data, afp;
	} files[] = {
		// A possible symbolic link whose stream is too big to be resident.
		{"biglink", "size_100.bin", afp_bytes(4096, AFPINFO_SIGNATURE, 0, "slnkrhap")},
		// The 60-byte form other systems write.
		{"short60.txt", "x", afp_bytes(60, AFPINFO_SIGNATURE, 3600, "TEXTttxt")},
		// A 64-byte stream with a header this system does not know.
		{"badhdr.txt", "x", afp_bytes(64, 0x12345678, 0, "ABCDEFGH")},
		// A larger file with a non-resident stream: loaded on first use.
		{"big.bin", std::string(2000, 'b'), afp_bytes(4096, AFPINFO_SIGNATURE, 60,
							    "BINAmine")},
	};
	// With set -e the first failing command ends the script, and the trap unmounts the volume in
	// that case too, as well as at the normal end.
	std::string script = "set -e; . " + kt::shq(std::string(KELVRA_SHARED_TOOLS) +
						   "/ntfs3g_mount.sh") + "; n3g_mount " +
			     kt::shq(img) + " " + kt::shq(mnt) + "; trap 'n3g_umount " +
			     kt::shq(mnt) + "' EXIT; ";
	for (const File &f : files) {
		const std::string data = dir + "/" + f.name, afp = data + ".afp";
		// The temporary stream is destroyed at the end of the statement, which closes the file
		// before the script copies it.
		std::ofstream(data, std::ios::binary) << f.data;
		std::ofstream(afp, std::ios::binary) << f.afp;
		// The file is copied first and its stream written after it, through the name
		// "file:AFP_AfpInfo".
		script += "cp " + kt::shq(data) + " " + kt::shq(mnt + "/" + f.name) + "; cat " +
			  kt::shq(afp) + " > " + kt::shq(mnt + "/" + f.name + ":AFP_AfpInfo") + "; ";
	}
	std::string log;
	if (kt::run("bash -c " + kt::shq(script) + " 2>&1", &log) != 0) {
		ADD_FAILURE() << "populating the AfpInfo volume failed:\n" << log;
		return image;
	}
	image = img;
	return image;
}

class AfpInfoForms : public ImageCopy {
protected:
	void SetUp() override { copy(afpinfo_volume()); }
};

TEST_F(AfpInfoForms, EachFormIsReadOrFallsBackToDefaults)
{
	kt::VolumeMount mount(image_, kt::MountSpec::ro());
	ASSERT_EQ(0, mount.err);
	// Discards what the mount logged, so that the checks below see only messages from reading the
	// streams.
	kt::take_ntfs_log();
	{
		// Read at once: only 64 bytes of its 4096 are wanted, all of them initialized.
		HeldInode h(mount.vol, rec("/biglink"));
		ASSERT_EQ(0, h.err);
		EXPECT_EQ(0xA1FF, h.ni->mode);
		EXPECT_EQ(0, memcmp(h.ni->finder_info, "slnkrhap", 8));
		// A backup time of 0 is 2000-01-01 00:00:00 UTC, 946684800 in Unix time.
		EXPECT_EQ(946684800, (int64_t)h.ni->backup_time.tv_sec);
	}
	{
		HeldInode h(mount.vol, rec("/short60.txt"));
		ASSERT_EQ(0, h.err);
		// Already loaded by the get: ntfs_inode_afpinfo_read is not called for this file.
		EXPECT_TRUE(NInoValidFinderInfo(h.ni));
		EXPECT_EQ(0, memcmp(h.ni->finder_info, "TEXTttxt", 8));
		EXPECT_EQ(946684800 + 3600, (int64_t)h.ni->backup_time.tv_sec);
	}
	// Neither the large nor the 60-byte form deserves a warning. The call also empties the log for
	// the next file.
	EXPECT_TRUE(kt::take_ntfs_log().empty());
	{
		HeldInode h(mount.vol, rec("/badhdr.txt"));
		ASSERT_EQ(0, h.err);
		// An unknown header makes the whole stream count for nothing: "ABCDEFGH" must not show up,
		// and the get still succeeds.
		EXPECT_EQ(0, memcmp(h.ni->finder_info, ntfs_empty_finder_info, 32));
		EXPECT_EQ(AFPINFO_BACKUP_TIME_NEVER, ntfs_utc2ad(h.ni->backup_time));
		bool warned = false;
		for (const std::string &l : kt::take_ntfs_log())
			warned |= l.find("contains invalid data") != std::string::npos;
		EXPECT_TRUE(warned);
	}
	{
		HeldInode h(mount.vol, rec("/big.bin"));
		ASSERT_EQ(0, h.err);
		// For this file the get leaves the Finder information unread, and the explicit call below
		// loads it.
		EXPECT_FALSE(NInoValidFinderInfo(h.ni));
		ASSERT_EQ(0, ntfs_inode_afpinfo_read(h.ni));
		EXPECT_EQ(0, memcmp(h.ni->finder_info, "BINAmine", 8));
		EXPECT_EQ(946684800 + 60, (int64_t)h.ni->backup_time.tv_sec);
	}
	EXPECT_FALSE(NVolErrors(mount.vol));
}

TEST_F(AfpInfoForms, WritingRepairsABadHeaderOfTheRightSize)
{
	const uint64_t n = rec("/badhdr.txt");
	{
		kt::VolumeMount mount(image_, kt::MountSpec::rw());
		ASSERT_EQ(0, mount.err);
		ntfs_inode *ni = nullptr;
		ASSERT_EQ(0, ntfs_inode_get(mount.vol, n, false, LCK_RW_TYPE_EXCLUSIVE, &ni, nullptr,
				nullptr));
		// Only type and creator are changed. The backup time keeps the default it got when the bad
		// header was read, and it is expected again in the stream below.
		memcpy(ni->finder_info, "TEXTttxt", 8);
		// Marks the Finder information as changed, so the write has something to do; both happen
		// under the exclusive lock.
		NInoSetDirtyFinderInfo(ni);
		EXPECT_EQ(0, ntfs_inode_afpinfo_write(ni));
		lck_rw_unlock_exclusive(&ni->lock);
		vnode_put(ni->vn);
		// Unmounted before The Sleuth Kit reads the image, so that everything written is in the
		// file by then.
		ASSERT_EQ(0, mount.unmount());
	}
	// The stream's attribute address ("N-128-K") from The Sleuth Kit's listing.
	std::string addr;
	ASSERT_EQ(0, kt::run("fls -u " + kt::shq(image_) + " | sed -n 's/^r\\/r \\([0-9-]*\\):\\t"
			     "badhdr.txt:AFP_AfpInfo$/\\1/p'", &addr));
	// Removes the newline after the address, which would otherwise split the icat command in two.
	while (!addr.empty() && isspace((unsigned char)addr.back()))
		addr.pop_back();
	// Also catches an empty address, which is what the pipeline gives, with exit status 0, when
	// the stream is not listed.
	ASSERT_EQ(std::to_string(n), addr.substr(0, addr.find('-')));
	std::string out;
	ASSERT_EQ(0, kt::run("icat " + kt::shq(image_) + " " + addr + " | od -An -tx1 -v", &out));
	std::string want;
	// The full 64 bytes expected: known signature and version, backup time "never", the new type
	// and creator, zeros elsewhere.
	const std::string afp = afp_bytes(64, AFPINFO_SIGNATURE, AFPINFO_BACKUP_TIME_NEVER,
					  "TEXTttxt");
	char hex[4];
	for (size_t i = 0; i < afp.size(); i++) {
		snprintf(hex, sizeof(hex), "%02x", (unsigned char)afp[i]);
		want += hex;
	}
	std::string got;
	// od puts spaces and newlines between the bytes; with only the hex digits kept, both strings
	// have the same form.
	for (char c : out)
		if (isxdigit((unsigned char)c))
			got += c;
	EXPECT_EQ(want, got);
}

} // namespace

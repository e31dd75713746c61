// Name look-up and reading on real volumes mounted through the stand-in: every file of
// populated.img (resident, non-resident, sparse, fragmented, the files ntfs-3g compressed, the
// hard links) and its named streams read byte for byte as The Sleuth Kit reads them, as do the
// compressed files Windows wrote; reads at and past the end, of directories and of system files;
// the access time a read sets or leaves; look-up of ".", "..", case-insensitive and DOS names,
// the hidden system files, and the answers for missing names by operation.
#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "volume/boot_harness.h"

#include "sk/testctl.h"

#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_vnops.h"
#include "ntfs_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bytes icat(const std::string &img, const std::string &addr)
{
	static int n = 0;
	std::string out = kt::temp_dir() + "/lookupread-icat-" + std::to_string(n++);
	EXPECT_EQ(0, kt::run("icat " + kt::shq(img) + " " + addr + " > " + kt::shq(out)));
	bytes b = slurp(out);
	std::remove(out.c_str());
	return b;
}

using kt::lookup;
using kt::lookup_path;

// Reads len bytes from off through the read operation in pieces of chunk bytes.
int read_vnode(vnode_t vp, bytes *out, off_t off = 0, size_t len = SIZE_MAX,
		size_t chunk = 100000, int ioflag = 0)
{
	out->clear();
	for (;;) {
		size_t want = std::min(chunk, len - out->size());
		if (!want)
			return 0;
		bytes buf(want);
		uio_t uio = uio_create(1, off, UIO_SYSSPACE, UIO_READ);
		uio_addiov(uio, CAST_USER_ADDR_T(buf.data()), want);
		int err = VNOP_READ(vp, uio, ioflag, vfs_context_current());
		size_t got = want - (size_t)uio_resid(uio);
		uio_free(uio);
		if (err)
			return err;
		out->insert(out->end(), buf.begin(), buf.begin() + got);
		off += (off_t)got;
		if (!got)
			return 0;
	}
}

// The regular files and their $DATA streams that fls lists (no system files, no orphans):
// path -> icat address.
std::map<std::string, std::string> data_streams(const std::string &img)
{
	std::string out;
	EXPECT_EQ(0, kt::run("fls -r -p " + kt::shq(img), &out));
	std::map<std::string, std::string> m;
	std::stringstream ss(out);
	std::string line;
	while (std::getline(ss, line)) {
		if (line.rfind("r/r ", 0) != 0)
			continue;
		size_t tab = line.find('\t');
		std::string addr = line.substr(4, tab - 5);
		std::string path = line.substr(tab + 1);
		if (path[0] == '$' || path.find("/$") != std::string::npos ||
				addr.find("-128-") == std::string::npos)
			continue;
		m[path] = addr;
	}
	return m;
}

// Reads the stream named in path ("file" or "file:stream") of the mount.
int read_stream(mount_t mp, const std::string &path, bytes *out, size_t chunk = 100000)
{
	size_t colon = path.find(':');
	vnode_t vp;
	int err = lookup_path(mp, path.substr(0, colon), &vp);
	if (err)
		return err;
	if (colon == std::string::npos) {
		err = read_vnode(vp, out, 0, SIZE_MAX, chunk);
		vnode_put(vp);
		return err;
	}
	std::string sname = path.substr(colon + 1);
	std::vector<ntfschar> uname;
	for (char c : sname)
		uname.push_back((ntfschar)(unsigned char)c); // little-endian host
	ntfs_inode *ni = NTFS_I(vp), *sni = nullptr;
	err = ntfs_attr_inode_get(ni, AT_DATA, uname.data(), (u32)uname.size(), false,
			LCK_RW_TYPE_SHARED, &sni);
	if (!err) {
		lck_rw_unlock_shared(&sni->lock);
		err = read_vnode(sni->vn, out, 0, SIZE_MAX, chunk);
		vnode_put(sni->vn);
	}
	vnode_put(vp);
	return err;
}

class LookupRead : public ::testing::Test {
protected:
	void TearDown() override { EXPECT_EQ(0, module_.extra_allocations()); }
	kt::KelvraModule module_;
};

TEST_F(LookupRead, EveryFileAndStreamOfPopulatedReadsAsTheSleuthKitReadsIt)
{
	const std::string img = kt::fixture("populated.img");
	auto streams = data_streams(img);
	kt::VolumeMount m(img);
	ASSERT_EQ(0, m.err);
	int checked = 0, compressed = 0;
	for (const auto &[path, addr] : streams) {
		if (path.rfind("dir_3000/", 0) == 0 || path.rfind("dir_60/", 0) == 0)
			continue; // thousands of small files: dir_5 stands for them
		if (path.find("intx_") == 0 || path == "blk" || path == "chr" || path == "fifo" ||
				path == "sock" || path == "maclink")
			continue; // special files and symbolic links
		SCOPED_TRACE(path);
		bytes got;
		ASSERT_EQ(0, read_stream(m.mp, path, &got));
		EXPECT_TRUE(got == icat(img, addr)) << path << ": " << got.size() << " bytes";
		checked++;
		compressed += path.rfind("comp/", 0) == 0;
	}
	EXPECT_GE(checked, 40);
	EXPECT_EQ(compressed, 4);
	EXPECT_EQ(0, m.unmount());
}

TEST_F(LookupRead, CompressedFilesReadInAnyPiecesAndFromTheCache)
{
	const std::string img = kt::fixture("populated.img");
	auto streams = data_streams(img);
	kt::VolumeMount m(img);
	ASSERT_EQ(0, m.err);
	for (const char *name : {"comp/mixed.bin", "comp/random.bin", "comp/text.txt",
				 "comp/zeros.bin"}) {
		SCOPED_TRACE(name);
		bytes want = icat(img, streams[name]);
		vnode_t vp;
		ASSERT_EQ(0, lookup_path(m.mp, name, &vp));
		ntfs_inode *ni = NTFS_I(vp);
		EXPECT_TRUE(NInoCompressed(ni) && NInoNonResident(ni));
		// Odd pieces starting in the middle of compression blocks, then everything again from
		// the cache, then without caching.
		for (size_t chunk : {(size_t)4097, (size_t)70001, (size_t)1 << 20}) {
			bytes got;
			ASSERT_EQ(0, read_vnode(vp, &got, 0, SIZE_MAX, chunk));
			EXPECT_TRUE(got == want) << chunk;
		}
		if (want.size() > 70000) {
			bytes got;
			ASSERT_EQ(0, read_vnode(vp, &got, 65536 + 123, 5000, 5000, IO_NOCACHE));
			EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + 65536 + 123));
		}
		bytes past;
		EXPECT_EQ(0, read_vnode(vp, &past, (off_t)want.size(), 100));
		EXPECT_TRUE(past.empty());
		vnode_put(vp);
	}
	EXPECT_EQ(0, m.unmount());
}

TEST_F(LookupRead, CompressedFilesWrittenByWindowsRead)
{
	const std::string img = boot_test::windows_volume("ntfs-ramslack.raw.gz", 128, 2091008);
	auto streams = data_streams(img);
	kt::VolumeMount m(img);
	ASSERT_EQ(0, m.err);
	int compressed = 0;
	for (const auto &[path, addr] : streams) {
		if (path.find(':') != std::string::npos)
			continue;
		vnode_t vp;
		if (lookup_path(m.mp, path, &vp))
			continue;
		ntfs_inode *ni = NTFS_I(vp);
		const bool comp = NInoCompressed(ni) && NInoNonResident(ni);
		vnode_put(vp);
		if (!comp)
			continue;
		SCOPED_TRACE(path);
		bytes got;
		ASSERT_EQ(0, read_stream(m.mp, path, &got));
		EXPECT_TRUE(got == icat(img, addr)) << got.size();
		if (++compressed >= 20)
			break;
	}
	EXPECT_GE(compressed, 1);
	EXPECT_EQ(0, m.unmount());
	std::remove(img.c_str());
}

TEST_F(LookupRead, ReadsRefusedAndEmpty)
{
	const std::string img = kt::fixture("populated.img");
	kt::VolumeMount m(img);
	ASSERT_EQ(0, m.err);
	vnode_t vp;
	bytes got;
	ASSERT_EQ(0, lookup_path(m.mp, "tiny", &vp));
	EXPECT_EQ(EISDIR, read_vnode(vp, &got));
	vnode_put(vp);
	// A resident file of 700 bytes from offset 100 with a count of 4096: 600 bytes.
	ASSERT_EQ(0, lookup_path(m.mp, "size_700.bin", &vp));
	bytes all;
	ASSERT_EQ(0, read_vnode(vp, &all));
	ASSERT_EQ(700u, all.size());
	ASSERT_EQ(0, read_vnode(vp, &got, 100, 4096, 4096));
	EXPECT_EQ(600u, got.size());
	EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + 100));
	ASSERT_EQ(0, read_vnode(vp, &got, 700, 10));
	EXPECT_TRUE(got.empty());
	vnode_put(vp);
	// $MFT's vnode is a system vnode.
	EXPECT_EQ(EPERM, read_vnode(m.vol->mft_ni->vn, &got, 0, 10));
	EXPECT_EQ(0, m.unmount());
}

TEST_F(LookupRead, AccessTimeFollowsTheRead)
{
	for (bool noatime : {false, true}) {
		SCOPED_TRACE(noatime ? "noatime" : "atime");
		std::string img = kt::fixture_copy("populated.img");
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		if (noatime)
			vfs_setflags(m.mp, MNT_NOATIME);
		vnode_t vp;
		ASSERT_EQ(0, lookup_path(m.mp, "size_4097.bin", &vp));
		ntfs_inode *ni = NTFS_I(vp);
		const struct timespec before = ni->last_access_time;
		bytes got;
		// Nothing transferred: the time stays.
		ASSERT_EQ(0, read_vnode(vp, &got, 4097, 10));
		EXPECT_EQ(before.tv_sec, ni->last_access_time.tv_sec);
		EXPECT_EQ(before.tv_nsec, ni->last_access_time.tv_nsec);
		ASSERT_EQ(0, read_vnode(vp, &got, 0, 10));
		if (noatime)
			EXPECT_EQ(before.tv_sec, ni->last_access_time.tv_sec);
		else
			EXPECT_GT(ni->last_access_time.tv_sec, before.tv_sec);
		EXPECT_EQ(ni->last_access_time.tv_nsec % 100, 0);
		vnode_put(vp);
		EXPECT_EQ(0, m.unmount());
	}
	// Read-only: never.
	kt::VolumeMount m(kt::fixture("populated.img"));
	ASSERT_EQ(0, m.err);
	vnode_t vp;
	ASSERT_EQ(0, lookup_path(m.mp, "size_4097.bin", &vp));
	const struct timespec before = NTFS_I(vp)->last_access_time;
	bytes got;
	ASSERT_EQ(0, read_vnode(vp, &got));
	EXPECT_EQ(before.tv_sec, NTFS_I(vp)->last_access_time.tv_sec);
	vnode_put(vp);
	EXPECT_EQ(0, m.unmount());
}

TEST_F(LookupRead, LookUpNames)
{
	const std::string img = kt::fixture("populated.img");
	kt::VolumeMount m(img);
	ASSERT_EQ(0, m.err);
	vnode_t root, vp, vp2;
	ASSERT_EQ(0, VFS_ROOT(m.mp, &root, vfs_context_current()));
	// ".": the directory itself with a new iocount; for RENAME EISDIR.
	ASSERT_EQ(0, lookup(root, ".", &vp));
	EXPECT_EQ(root, vp);
	vnode_put(vp);
	EXPECT_EQ(EISDIR, lookup(root, ".", &vp, RENAME));
	// "..": of a directory found by name (its parent known), and of one whose parent the
	// kernel does not know (got by record number).
	ASSERT_EQ(0, lookup(root, "tiny", &vp, LOOKUP, MAKEENTRY));
	ASSERT_EQ(0, lookup(vp, "..", &vp2));
	EXPECT_EQ(root, vp2);
	vnode_put(vp2);
	const u64 tiny_no = NTFS_I(vp)->mft_no;
	ASSERT_EQ(0, lookup(vp, "aa", &vp2));
	vnode_put(vp2);
	vnode_put(vp);
	{
		// A directory got again by record number after its vnode was recycled: ".." and a
		// case-insensitive name still resolve.
		ASSERT_EQ(0, lookup_path(m.mp, "comp", &vp));
		const u64 comp_no = NTFS_I(vp)->mft_no;
		ASSERT_EQ(0, lookup(vp, "text.txt", &vp2));
		const u64 text_no = NTFS_I(vp2)->mft_no;
		vnode_put(vp2);
		ASSERT_NE(comp_no, tiny_no);
		vnode_recycle(vp); // reclaimed once released: the kernel forgets its parent link
		vnode_put(vp);
		ntfs_inode *ni = nullptr;
		ASSERT_EQ(0, ntfs_inode_get(m.vol, comp_no, false, LCK_RW_TYPE_SHARED, &ni, nullptr,
				nullptr));
		lck_rw_unlock_shared(&ni->lock);
		ASSERT_EQ(0, lookup(ni->vn, "..", &vp2));
		EXPECT_EQ(root, vp2);
		vnode_put(vp2);
		ASSERT_EQ(0, lookup(ni->vn, "TEXT.TXT", &vp2));
		EXPECT_EQ(text_no, NTFS_I(vp2)->mft_no);
		vnode_put(vp2);
		vnode_put(ni->vn);
	}
	// The system files are hidden: ENOENT, and a negative entry for a plain LOOKUP.
	for (const char *name : {"$MFT", "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "$Bitmap",
				 "$Boot", "$BadClus", "$Secure", "$UpCase", "$Extend", "$mft"}) {
		SCOPED_TRACE(name);
		EXPECT_EQ(ENOENT, lookup(root, name, &vp));
		EXPECT_EQ(nullptr, vp);
	}
	// Case-insensitive: found, and named with the stored spelling.
	ASSERT_EQ(0, lookup(root, "SIZE_700.BIN", &vp));
	ASSERT_EQ(0, lookup(root, "size_700.bin", &vp2));
	EXPECT_EQ(vp, vp2);
	const char *name = vnode_getname(vp);
	ASSERT_NE(nullptr, name);
	EXPECT_STREQ("size_700.bin", name);
	vnode_putname(name);
	vnode_put(vp2);
	vnode_put(vp);
	// A name that ntfs-3g stored with a final period, which the Services for Macintosh rules
	// would spell with a stand-in: found as it is listed, and named so.
	// (No ASSERT here: the root's reference must reach the unmount.)
	vp = nullptr;
	EXPECT_EQ(0, lookup_path(m.mp, "names/trailing.", &vp));
	if (vp) {
		bytes got;
		EXPECT_EQ(0, read_vnode(vp, &got));
		EXPECT_EQ("trailing.", std::string(got.begin(), got.end()));
		const char *n = vnode_getname(vp);
		EXPECT_STREQ("trailing.", n ? n : "(none)");
		if (n)
			vnode_putname(n);
		vnode_put(vp);
	}
	EXPECT_EQ(ENOENT, lookup_path(m.mp, "names/trailing", &vp));
	for (const char *p : {"names/TRAILING.", "names/ leading space"}) {
		vp = nullptr;
		EXPECT_EQ(0, lookup_path(m.mp, p, &vp)) << p;
		if (vp)
			vnode_put(vp);
	}
	// A regular file as an intermediate component.
	EXPECT_EQ(ENOTDIR, lookup(root, "size_600.bin", &vp, LOOKUP, MAKEENTRY));
	// Missing last components by operation.
	EXPECT_EQ(EJUSTRETURN, lookup(root, "no-such-file", &vp, CREATE));
	EXPECT_EQ(EJUSTRETURN, lookup(root, "no-such-file", &vp, RENAME));
	EXPECT_EQ(ENOENT, lookup(root, "no-such-file", &vp, DELETE));
	EXPECT_EQ(ENOENT, lookup(root, "no-such-file", &vp));
	EXPECT_EQ(ENOENT, lookup(root, "no-such-file", &vp)); // now from the negative entry
	// A name of more than 255 UTF-16 units.
	sk::log_clear();
	EXPECT_EQ(ENAMETOOLONG, lookup(root, std::string(300, 'a'), &vp));
	vnode_put(root);
	EXPECT_EQ(0, m.unmount());
}

} // namespace

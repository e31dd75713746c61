// Real volumes used through the system calls, as a process would: populated.img (written by
// ntfs-3g) mounted read-only through the stand-in, then stat, open/read, getdirentries,
// readlink, getxattr/listxattr, the resource fork by its "..namedfork/rsrc" path and statfs,
// each compared with what The Sleuth Kit reads from the image; EROFS for every change; the
// ownership presentation; ".." across the mount's root. A volume made for the purpose adds a
// look-up by a DOS (8.3) name and a loop of symbolic links.
#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "support/user_proc.h"

#include "sk/syscalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using kt::user_proc;

bytes icat(const std::string &img, const std::string &addr)
{
	static int n = 0;
	std::string out = kt::temp_dir() + "/sys-icat-" + std::to_string(n++);
	EXPECT_EQ(0, kt::run("icat " + kt::shq(img) + " " + addr + " > " + kt::shq(out)));
	std::ifstream in(out, std::ios::binary);
	bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::remove(out.c_str());
	return b;
}

struct stat_result {
	int err;
	sk::bsd_stat st;
};

stat_result do_stat(user_proc &u, const std::string &path, bool follow = true)
{
	stat_result r{};
	user_addr_t sb = u.buf(&r.st, sizeof(r.st));
	r.err = follow ? sk::sys_stat(u.str(path), sb) : sk::sys_lstat(u.str(path), sb);
	return r;
}

// The whole content of path read through open/read in pieces of chunk bytes.
int read_path(user_proc &u, const std::string &path, bytes *out, size_t chunk = 65536)
{
	int fd = -1;
	int err = sk::sys_open(u.str(path), SK_O_RDONLY, 0, &fd);
	if (err)
		return err;
	out->clear();
	bytes buf(chunk);
	user_addr_t ub = u.buf(buf.data(), buf.size());
	for (;;) {
		user_ssize_t n = 0;
		err = sk::sys_read(fd, ub, buf.size(), &n);
		if (err || n <= 0)
			break;
		out->insert(out->end(), buf.begin(), buf.begin() + n);
	}
	EXPECT_EQ(0, sk::sys_close(fd));
	return err;
}

// Every name of a directory through getdirentries with a buffer of room bytes.
int list_dir(user_proc &u, const std::string &path, std::vector<std::string> *names,
	     size_t room = 512)
{
	int fd = -1;
	int err = sk::sys_open(u.str(path), SK_O_RDONLY, 0, &fd);
	if (err)
		return err;
	bytes buf(room);
	user_addr_t ub = u.buf(buf.data(), buf.size());
	names->clear();
	for (int guard = 0; guard < 100000; guard++) {
		user_ssize_t n = 0;
		err = sk::sys_getdirentries(fd, ub, (u_int)buf.size(), 0, &n);
		if (err || n == 0)
			break;
		for (user_ssize_t off = 0; off < n;) {
			auto *de = reinterpret_cast<sk::bsd_dirent *>(buf.data() + off);
			names->emplace_back(de->d_name, de->d_namlen);
			off += de->d_reclen;
		}
	}
	EXPECT_EQ(0, sk::sys_close(fd));
	return err;
}

class SyscallsOnPopulated : public kt::MountedFixtureTest {
protected:
	SyscallsOnPopulated() : MountedFixtureTest("populated.img", false) {}
	std::string at(const std::string &rel) const { return m_->mnton + "/" + rel; }
};

TEST_F(SyscallsOnPopulated, StatAndReadAgreeWithTheImage)
{
	user_proc u(501, 20);
	for (const char *name : {"size_0.bin", "size_700.bin", "size_4097.bin", "size_1000000.bin",
				 "comp/text.txt", "comp/mixed.bin", "sparse.bin", "fragmented.bin"}) {
		SCOPED_TRACE(name);
		auto r = do_stat(u, at(name));
		ASSERT_EQ(0, r.err);
		EXPECT_EQ(S_IFREG, r.st.st_mode & S_IFMT);
		const bytes want = icat(img_, std::to_string(r.st.st_ino));
		EXPECT_EQ((int64_t)want.size(), r.st.st_size);
		bytes got;
		ASSERT_EQ(0, read_path(u, at(name), &got, 40000));
		EXPECT_TRUE(got == want) << got.size() << " bytes read, " << want.size() << " wanted";
	}
	// pread at an offset past a chunk boundary.
	int fd = -1;
	ASSERT_EQ(0, sk::sys_open(u.str(at("size_1000000.bin")), SK_O_RDONLY, 0, &fd));
	auto r = do_stat(u, at("size_1000000.bin"));
	const bytes want = icat(img_, std::to_string(r.st.st_ino));
	char b[100];
	user_ssize_t n = 0;
	ASSERT_EQ(0, sk::sys_pread(fd, u.buf(b, sizeof(b)), sizeof(b), 654321, &n));
	ASSERT_EQ(100, n);
	EXPECT_TRUE(bytes(b, b + 100) == bytes(want.begin() + 654321, want.begin() + 654421));
	EXPECT_EQ(0, sk::sys_close(fd));
	// A directory is not read as a file.
	ASSERT_EQ(0, sk::sys_open(u.str(at("names")), SK_O_RDONLY, 0, &fd));
	EXPECT_EQ(EISDIR, sk::sys_read(fd, u.buf(b, sizeof(b)), sizeof(b), &n));
	EXPECT_EQ(0, sk::sys_close(fd));
}

TEST_F(SyscallsOnPopulated, ListingsGiveEveryNameOnceEvenWithASmallBuffer)
{
	user_proc u(0, 0);
	std::vector<std::string> names;
	ASSERT_EQ(0, list_dir(u, at("dir_3000"), &names, 300));
	std::multiset<std::string> seen(names.begin(), names.end());
	EXPECT_EQ(3002u, names.size());
	EXPECT_EQ(1u, seen.count("."));
	EXPECT_EQ(1u, seen.count(".."));
	std::set<std::string> unique(names.begin(), names.end());
	EXPECT_EQ(names.size(), unique.size()) << "a name was repeated";
	// Each listed name can be looked up and is what fls calls it.
	std::string fls;
	ASSERT_EQ(0, kt::run("fls " + kt::shq(img_) + " " +
				     std::to_string(do_stat(u, at("dir_3000")).st.st_ino),
			     &fls));
	size_t fls_names = 0;
	for (size_t p = 0; (p = fls.find("entry_", p)) != std::string::npos; p++)
		fls_names++;
	EXPECT_EQ(3000u, fls_names);
	for (size_t i = 2; i < names.size(); i += 97)
		EXPECT_EQ(0, do_stat(u, at("dir_3000/" + names[i])).err) << names[i];
}

TEST_F(SyscallsOnPopulated, LinksStreamsAndTheResourceFork)
{
	user_proc u(0, 0);
	// The macOS-style link reads as a link and is followed by stat.
	auto l = do_stat(u, at("maclink"), false);
	ASSERT_EQ(0, l.err);
	EXPECT_EQ(S_IFLNK, l.st.st_mode & S_IFMT);
	char buf[256];
	user_ssize_t n = 0;
	ASSERT_EQ(0, sk::sys_readlink(u.str(at("maclink")), u.buf(buf, sizeof(buf)), sizeof(buf), &n));
	EXPECT_EQ("size_100.bin", std::string(buf, (size_t)n));
	EXPECT_EQ(do_stat(u, at("size_100.bin")).st.st_ino, do_stat(u, at("maclink")).st.st_ino);
	// ntfs-3g's own links are regular files.
	EXPECT_EQ(S_IFREG, do_stat(u, at("intx_symlink"), false).st.st_mode & S_IFMT);
	EXPECT_EQ(EINVAL, sk::sys_readlink(u.str(at("intx_symlink")), u.buf(buf, sizeof(buf)),
					   sizeof(buf), &n));

	// Extended attributes by their macOS names.
	ASSERT_EQ(0, sk::sys_listxattr(u.str(at("finder.txt")), u.buf(buf, sizeof(buf)), sizeof(buf),
				       0, &n));
	std::set<std::string> names;
	for (user_ssize_t i = 0; i < n;) {
		std::string s(buf + i);
		names.insert(s);
		i += (user_ssize_t)s.size() + 1;
	}
	EXPECT_EQ((std::set<std::string>{"com.apple.FinderInfo", "com.apple.ResourceFork"}), names);
	const std::string finder = at("finder.txt");
	const auto fino = std::to_string(do_stat(u, finder).st.st_ino);
	const bytes rsrc = icat(img_, fino + "-128-5");
	ASSERT_GT(rsrc.size(), 1000u);
	bytes got(rsrc.size() + 10);
	ASSERT_EQ(0, sk::sys_getxattr(u.str(finder), u.str("com.apple.ResourceFork"),
				      u.buf(got.data(), got.size()), got.size(), 0, 0, &n));
	got.resize((size_t)n);
	EXPECT_TRUE(got == rsrc);
	// At an offset: the resource fork alone takes one.
	got.assign(100, 0);
	ASSERT_EQ(0, sk::sys_getxattr(u.str(finder), u.str("com.apple.ResourceFork"),
				      u.buf(got.data(), got.size()), got.size(), 1000, 0, &n));
	EXPECT_TRUE(bytes(got.begin(), got.begin() + n) ==
		    bytes(rsrc.begin() + 1000, rsrc.begin() + 1100));
	bytes fi(32);
	ASSERT_EQ(0, sk::sys_getxattr(u.str(finder), u.str("com.apple.FinderInfo"),
				      u.buf(fi.data(), fi.size()), fi.size(), 0, 0, &n));
	EXPECT_EQ(32, n);
	EXPECT_EQ("TEXTttxt", std::string(fi.begin(), fi.begin() + 8));
	// The resource fork as a file.
	bytes fork;
	ASSERT_EQ(0, read_path(u, finder + "/..namedfork/rsrc", &fork, 777));
	EXPECT_TRUE(fork == rsrc);
	auto fs = do_stat(u, finder + "/..namedfork/rsrc");
	ASSERT_EQ(0, fs.err);
	EXPECT_EQ((int64_t)rsrc.size(), fs.st.st_size);
	EXPECT_EQ(ENOENT, do_stat(u, at("size_100.bin/..namedfork/rsrc")).err);
	EXPECT_EQ(ENOENT, do_stat(u, finder + "/..namedfork/data").err);
	// A named stream of another name, read whole.
	const auto sino = std::to_string(do_stat(u, at("streams.txt")).st.st_ino);
	const bytes s3 = icat(img_, sino + "-128-7");
	got.assign(s3.size(), 0);
	ASSERT_EQ(0, sk::sys_getxattr(u.str(at("streams.txt")), u.str("s3"),
				      u.buf(got.data(), got.size()), got.size(), 0, 0, &n));
	EXPECT_TRUE(got == s3);
}

TEST_F(SyscallsOnPopulated, StatfsAndPathconf)
{
	user_proc u(0, 0);
	sk::bsd_statfs sf{};
	ASSERT_EQ(0, sk::sys_statfs(u.str(at("names")), u.buf(&sf, sizeof(sf))));
	EXPECT_STREQ("kelvra", sf.f_fstypename);
	EXPECT_EQ(m_->mnton, sf.f_mntonname);
	EXPECT_TRUE(sf.f_flags & MNT_RDONLY);
	EXPECT_TRUE(sf.f_flags & MNT_IGNORE_OWNERSHIP);
	// The size and free space as fsstat reads them.
	std::string out;
	ASSERT_EQ(0, kt::run("fsstat " + kt::shq(img_) + " | grep -E 'Cluster Size|Total Cluster Range'",
			     &out));
	ASSERT_NE(std::string::npos, out.find("Cluster Size: "));
	uint64_t cluster = std::stoull(out.substr(out.find("Cluster Size: ") + 14));
	uint64_t last = std::stoull(out.substr(out.find(" - ", out.find("Total Cluster Range")) + 3));
	EXPECT_EQ(cluster, sf.f_bsize);
	EXPECT_EQ(last + 1, sf.f_blocks);
	EXPECT_LE(sf.f_bfree, sf.f_blocks);
	long v = 0;
	ASSERT_EQ(0, sk::sys_pathconf(u.str(at("names")), SK_PC_NAME_MAX, &v));
	EXPECT_EQ(255, v);
}

TEST_F(SyscallsOnPopulated, ReadOnlyIgnoredOwnershipAndTheMountRoot)
{
	user_proc u(1234, 1234);
	// Everything shows uid and gid 99; any caller reads.
	auto r = do_stat(u, at("size_100.bin"));
	ASSERT_EQ(0, r.err);
	EXPECT_EQ(99u, r.st.st_uid);
	EXPECT_EQ(99u, r.st.st_gid);
	EXPECT_EQ(0, sk::sys_access(u.str(at("size_100.bin")), SK_R_OK));
	// Every change: EROFS.
	int fd = -1;
	EXPECT_EQ(EROFS, sk::sys_open(u.str(at("size_100.bin")), SK_O_RDWR, 0, &fd));
	EXPECT_EQ(EROFS, sk::sys_open(u.str(at("new.txt")), SK_O_RDWR | SK_O_CREAT, 0644, &fd));
	EXPECT_EQ(EROFS, sk::sys_mkdir(u.str(at("newdir")), 0755));
	EXPECT_EQ(EROFS, sk::sys_unlink(u.str(at("size_100.bin"))));
	EXPECT_EQ(EROFS, sk::sys_rmdir(u.str(at("tiny"))));
	EXPECT_EQ(EROFS, sk::sys_rename(u.str(at("size_0.bin")), u.str(at("size_0.moved"))));
	EXPECT_EQ(EROFS, sk::sys_symlink(u.str("x"), u.str(at("sl"))));
	EXPECT_EQ(EROFS, sk::sys_link(u.str(at("size_0.bin")), u.str(at("hl"))));
	EXPECT_EQ(EROFS, sk::sys_truncate(u.str(at("size_100.bin")), 0));
	EXPECT_EQ(EROFS, sk::sys_chmod(u.str(at("size_100.bin")), 0600));
	EXPECT_EQ(EROFS, sk::sys_utimes(u.str(at("size_100.bin")), 0));
	char v[] = "v";
	EXPECT_EQ(EROFS, sk::sys_setxattr(u.str(at("size_100.bin")), u.str("x"), u.buf(v, 1), 1, 0, 0));
	EXPECT_EQ(EROFS, sk::sys_access(u.str(at("size_100.bin")), SK_W_OK));
	// ".." at the mount's root leaves the volume for the directory it covers.
	auto top = do_stat(u, at(".."));
	ASSERT_EQ(0, top.err);
	auto root = do_stat(u, m_->mnton);
	EXPECT_NE(root.st.st_dev, top.st.st_dev);
	EXPECT_EQ(2u, root.st.st_ino);
	const std::string base = m_->mnton.substr(m_->mnton.rfind('/') + 1);
	ASSERT_EQ(0, sk::sys_chdir(u.str(at("names"))));
	EXPECT_EQ(do_stat(u, at("size_100.bin")).st.st_ino,
		  do_stat(u, "../../" + base + "/size_100.bin").st.st_ino);
	ASSERT_EQ(0, sk::sys_chdir(u.str("/")));
}

TEST_F(SyscallsOnPopulated, AttributeListsOfAFileAndOfTheVolume)
{
	user_proc u(0, 0);
	const std::string finder = at("finder.txt");
	const auto ino = do_stat(u, finder).st.st_ino;
	const bytes rsrc = icat(img_, std::to_string(ino) + "-128-5");
	const bytes data = icat(img_, std::to_string(ino));
	sk_attrlist al{};
	al.bitmapcount = SK_ATTR_BIT_MAP_COUNT;
	al.commonattr = SK_ATTR_CMN_NAME | SK_ATTR_CMN_OBJTYPE | SK_ATTR_CMN_FNDRINFO |
			SK_ATTR_CMN_OWNERID | SK_ATTR_CMN_FILEID;
	al.fileattr = SK_ATTR_FILE_TOTALSIZE | SK_ATTR_FILE_DATALENGTH | SK_ATTR_FILE_RSRCLENGTH;
	std::vector<char> buf(512);
	ASSERT_EQ(0, sk::sys_getattrlist(u.str(finder), u.buf(&al, sizeof(al)),
					 u.buf(buf.data(), buf.size()), buf.size(), 0));
	size_t pos = 4;
	auto u32 = [&] { uint32_t v; memcpy(&v, buf.data() + pos, 4); pos += 4; return v; };
	auto u64 = [&] { uint64_t v; memcpy(&v, buf.data() + pos, 8); pos += 8; return v; };
	int32_t name_off;
	memcpy(&name_off, buf.data() + pos, 4);
	EXPECT_STREQ("finder.txt", buf.data() + pos + name_off);
	pos += 8;
	EXPECT_EQ((uint32_t)VREG, u32());
	EXPECT_EQ("TEXTttxt", std::string(buf.data() + pos, 8));
	pos += 32;
	EXPECT_EQ(99u, u32());
	EXPECT_EQ(ino, u64());
	EXPECT_EQ(data.size() + rsrc.size(), u64());
	EXPECT_EQ(data.size(), u64());
	EXPECT_EQ(rsrc.size(), u64());

	// The volume: its mount point and the size statfs gives.
	sk::bsd_statfs sf{};
	ASSERT_EQ(0, sk::sys_statfs(u.str(m_->mnton), u.buf(&sf, sizeof(sf))));
	sk_attrlist vl{};
	vl.bitmapcount = SK_ATTR_BIT_MAP_COUNT;
	vl.volattr = SK_ATTR_VOL_INFO | SK_ATTR_VOL_SIZE | SK_ATTR_VOL_MOUNTPOINT;
	ASSERT_EQ(0, sk::sys_getattrlist(u.str(m_->mnton), u.buf(&vl, sizeof(vl)),
					 u.buf(buf.data(), buf.size()), buf.size(), 0));
	pos = 4;
	EXPECT_EQ((uint64_t)sf.f_blocks * sf.f_bsize, u64());
	memcpy(&name_off, buf.data() + pos, 4);
	EXPECT_EQ(m_->mnton, std::string(buf.data() + pos + name_off));
	// Listing with attributes is the extension's readdirattr, which answers what it answers.
	int fd = -1, eof = 0;
	ASSERT_EQ(0, sk::sys_open(u.str(at("tiny")), SK_O_RDONLY, 0, &fd));
	uint32_t count = 4, base = 0, state = 0;
	EXPECT_EQ(ENOTSUP, sk::sys_getdirentriesattr(fd, u.buf(&al, sizeof(al)),
						     u.buf(buf.data(), buf.size()), buf.size(),
						     u.buf(&count, 4), u.buf(&base, 4),
						     u.buf(&state, 4), 0, &eof));
	EXPECT_EQ(0, sk::sys_close(fd));
}

// A volume written by ntfs-3g for the look-ups populated.img lacks: a file with a DOS name, and
// macOS-style symbolic links (Finder type 'slnk', creator 'rhap') that loop.
TEST(SyscallsOnVolume, DosNamesAndLinkLoops)
{
	kt::KelvraModule module;
	std::string img = kt::make_volume("16M", {});
	kt::with_ntfs3g(img,
			"(cd \"$mnt\" && printf 'long name data' > 'Long File Name.txt' && "
			"setfattr -n system.ntfs_dos_name -v 'LONGFI~1.TXT' 'Long File Name.txt' && "
			"printf kernel > 'Long File Name.txt:com.apple.system.Security' && "
			"printf mine > 'Long File Name.txt:user.note' && "
			"python3 -c " +
				kt::shq("import sys\n"
					"def link(name, target):\n"
					"    open(name, 'wb').write(target.encode())\n"
					"    afp = bytearray(60); afp[0:4] = b'AFP\\0'\n"
					"    afp[4:8] = (0x00010000).to_bytes(4, 'little')\n"
					"    afp[16:20] = b'slnk'; afp[20:24] = b'rhap'\n"
					"    open(name + ':AFP_AfpInfo', 'wb').write(bytes(afp))\n"
					"link('loopA', 'loopB'); link('loopB', 'loopA')\n"
					"link('toname', 'LONGFI~1.TXT')\n") + ")");
	kt::VolumeMount m(img);
	ASSERT_EQ(0, m.err);
	{
		user_proc u(0, 0);
		const std::string at = m.mnton + "/";
		auto longname = do_stat(u, at + "Long File Name.txt");
		ASSERT_EQ(0, longname.err);
		auto dos = do_stat(u, at + "LONGFI~1.TXT");
		ASSERT_EQ(0, dos.err) << "the DOS name is not found";
		EXPECT_EQ(longname.st.st_ino, dos.st.st_ino);
		EXPECT_EQ(longname.st.st_ino, do_stat(u, at + "longfi~1.txt").st.st_ino);
		bytes data;
		ASSERT_EQ(0, read_path(u, at + "LONGFI~1.TXT", &data));
		EXPECT_EQ("long name data", std::string(data.begin(), data.end()));
		// Listings give the long name only.
		std::vector<std::string> names;
		ASSERT_EQ(0, list_dir(u, m.mnton, &names));
		EXPECT_EQ(1, std::count(names.begin(), names.end(), "Long File Name.txt"));
		EXPECT_EQ(0, std::count(names.begin(), names.end(), "LONGFI~1.TXT"));
		// The kernel's own attribute names are kept from processes.
		char xb[256];
		user_ssize_t xn = 0;
		ASSERT_EQ(0, sk::sys_listxattr(u.str(at + "LONGFI~1.TXT"), u.buf(xb, sizeof(xb)),
					       sizeof(xb), 0, &xn));
		EXPECT_EQ(std::string("user.note", sizeof("user.note")), std::string(xb, (size_t)xn));
		EXPECT_EQ(ENOATTR, sk::sys_getxattr(u.str(at + "Long File Name.txt"),
						    u.str("com.apple.system.Security"), 0, 0, 0, 0,
						    &xn));
		ASSERT_EQ(0, sk::sys_getxattr(u.str(at + "Long File Name.txt"), u.str("user.note"),
					      u.buf(xb, sizeof(xb)), sizeof(xb), 0, 0, &xn));
		EXPECT_EQ("mine", std::string(xb, (size_t)xn));
		// A link to the DOS name is followed.
		EXPECT_EQ(longname.st.st_ino, do_stat(u, at + "toname").st.st_ino);
		// The loop.
		EXPECT_EQ(S_IFLNK, do_stat(u, at + "loopA", false).st.st_mode & S_IFMT);
		EXPECT_EQ(ELOOP, do_stat(u, at + "loopA").err);
		int fd = -1;
		EXPECT_EQ(ELOOP, sk::sys_open(u.str(at + "loopB"), SK_O_RDONLY, 0, &fd));
		char buf[64];
		user_ssize_t n = 0;
		ASSERT_EQ(0, sk::sys_readlink(u.str(at + "loopA"), u.buf(buf, sizeof(buf)), sizeof(buf),
					      &n));
		EXPECT_EQ("loopB", std::string(buf, (size_t)n));
	}
	EXPECT_EQ(0, m.unmount());
}

// rename(2) of a name to itself in another letter case renames it on a case-insensitive volume
// (the look-up of the new name finds the same file); between two hard links of one file it does
// nothing, as between any two names of one file.
TEST(SyscallsOnVolume, RenamesBetweenNamesOfOneFile)
{
	kt::KelvraModule module;
	std::string img = kt::make_volume("16M", {});
	kt::with_ntfs3g(img, "(cd \"$mnt\" && printf data > readme && printf l > one && ln one two)");
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		user_proc u(0, 0);
		const std::string at = m.mnton + "/";
		EXPECT_EQ(0, sk::sys_rename(u.str(at + "readme"), u.str(at + "README")));
		EXPECT_EQ(0, sk::sys_rename(u.str(at + "one"), u.str(at + "two")));
		std::vector<std::string> names;
		ASSERT_EQ(0, list_dir(u, m.mnton, &names));
		std::sort(names.begin(), names.end());
		EXPECT_EQ((std::vector<std::string>{".", "..", "README", "one", "two"}), names);
		bytes data;
		ASSERT_EQ(0, read_path(u, at + "readme", &data));
		EXPECT_EQ("data", std::string(data.begin(), data.end()));
		EXPECT_EQ(0, m.unmount());
	}
	std::string out;
	ASSERT_EQ(0, kt::run("fls " + kt::shq(img), &out));
	EXPECT_NE(std::string::npos, out.find("\tREADME\n")) << out;
	EXPECT_EQ(std::string::npos, out.find("\treadme\n")) << out;
}

// Names another system stored with characters that this system writes in their stand-in form (a
// final period, '?', ':') are listed as stored, and can be opened, renamed and removed by that
// spelling.
TEST(SyscallsOnVolume, NamesStoredWithStandInCharactersCanBeRenamedAndRemoved)
{
	kt::KelvraModule module;
	std::string img = kt::make_volume("16M", {});
	kt::with_ntfs3g(img, "(cd \"$mnt\" && printf a > 'gone.' && printf b > 'what?' && "
			     "printf c > 'over.' && printf d > 'src')");
	{
		kt::VolumeMount m(img, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		user_proc u(0, 0);
		const std::string at = m.mnton + "/";
		EXPECT_EQ(0, sk::sys_unlink(u.str(at + "gone.")));
		EXPECT_EQ(0, sk::sys_rename(u.str(at + "what?"), u.str(at + "renamed")));
		EXPECT_EQ(0, sk::sys_rename(u.str(at + "src"), u.str(at + "over."))); // replaces it
		std::vector<std::string> names;
		ASSERT_EQ(0, list_dir(u, m.mnton, &names));
		std::sort(names.begin(), names.end());
		EXPECT_EQ((std::vector<std::string>{".", "..", "over.", "renamed"}), names);
		bytes data;
		ASSERT_EQ(0, read_path(u, at + "over.", &data));
		EXPECT_EQ("d", std::string(data.begin(), data.end()));
		EXPECT_EQ(0, m.unmount());
	}
	std::string out;
	ASSERT_EQ(0, kt::run("fls -u " + kt::shq(img), &out)); // the names in use
	EXPECT_EQ(std::string::npos, out.find("gone.")) << out;
	EXPECT_EQ(std::string::npos, out.find("what")) << out;
	EXPECT_NE(std::string::npos, out.find("\trenamed\n")) << out;
	EXPECT_EQ(0, kt::run("python3 " + kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/ntfs_fsck.py") + " " +
			     kt::shq(img) + " >/dev/null"));
}

} // namespace

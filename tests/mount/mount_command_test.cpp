// The mount command run in-process over the stand-in: device-path tidying, option combinations
// and the flags and argument record they give, usage and mount-point errors, the loader absent,
// failing or killed, the type already registered, and real mounts of a fixture image.
#include "libc/libc.h"
#include "mount/mount_kelvra.h"

#include "support/fixtures.h"
#include "support/kext_globals.h"
#include "support/mount_harness.h"

#include "kpi/kernel.h"
#include "sk/vfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Result {
	int status;
	std::string err; // everything written to the standard error
};

// Runs mount_kelvra with args (argv[0] "mount_kelvra" added) and captures its standard error.
Result run_cmd(const std::vector<std::string> &args)
{
	std::vector<std::vector<char>> store;
	store.push_back({'m', 'o', 'u', 'n', 't', '_', 'k', 'e', 'l', 'v', 'r', 'a', '\0'});
	for (const std::string &a : args)
		store.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
	std::vector<char *> argv;
	for (auto &s : store)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	testing::internal::CaptureStderr();
	int status = mount_kelvra_main((int)store.size(), argv.data());
	return {status, testing::internal::GetCapturedStderr()};
}

std::string real(const std::string &p)
{
	char *r = ::realpath(p.c_str(), nullptr);
	std::string s = r ? r : p;
	free(r);
	return s;
}

// A fresh folder under the process's temporary folder.
std::string fresh_dir(const std::string &name)
{
	static int seq = 0;
	std::string d = kt::temp_dir() + "/" + name + std::to_string(++seq);
	EXPECT_EQ(0, ::mkdir(d.c_str(), 0755));
	return real(d);
}

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
	std::ofstream(path) << text;
	::chmod(path.c_str(), mode);
}

bool exists(const std::string &p)
{
	struct stat st;
	return ::stat(p.c_str(), &st) == 0;
}

const std::string kUsage = "usage: mount_kelvra [-s] [-o options] special-device filesystem-node\n";

// ---------------------------------------------------------------------------------------------

TEST(MountCommandTidy, DevicePaths)
{
	struct Case {
		std::string in, out;
	} cases[] = {
		{"//dev///disk2s1/", "/dev/disk2s1"},
		{"/", "/"},
		{"///", "/"},
		{"disk2s1", "disk2s1"},
		{"disk2s1//", "disk2s1"},
		{"/dev/disk2s1", "/dev/disk2s1"},
		{"", ""},
		{std::string(2000, 'x'), std::string(1023, 'x')},
		// Runs of slashes count once towards the limit.
		{std::string(1500, '/') + std::string(2000, 'y'), "/" + std::string(1022, 'y')},
		// The cut can leave a trailing slash, which is dropped.
		{std::string(1022, 'z') + "//a", std::string(1022, 'z')},
	};
	for (const Case &c : cases) {
		std::vector<char> buf(c.in.c_str(), c.in.c_str() + c.in.size() + 1);
		mount_kelvra_tidy_device(buf.data());
		EXPECT_EQ(c.out, std::string(buf.data())) << "input of " << c.in.size() << " bytes: "
							 << c.in.substr(0, 40);
	}
}

TEST(MountCommandLibc, GetmntoptsAlternateWordAndSilentMode)
{
	const libc::mntopt table[] = {
		{"ro", 0, 0x1, 0},
		{"browse", 1, 0x100000, 0},
		{"extra", 0, 0x4, 1},
		{"size", 0, 0x8, 0},
		{nullptr, 0, 0, 0},
	};
	int flags = 0x40, alt = 0;
	libc::mntoptparse_t mp = libc::getmntopts("ro,noextra,extra,size=5,nobrowse", table,
			&flags, &alt);
	ASSERT_NE(nullptr, mp);
	libc::freemntopts(mp);
	EXPECT_EQ(0x40 | 0x1 | 0x8 | 0x100000, flags);
	EXPECT_EQ(0x4, alt);

	// Silent: unknown options are skipped, the known ones still apply.
	libc::getmnt_silent = 1;
	flags = 0;
	mp = libc::getmntopts("bogus,ro", table, &flags, &alt);
	libc::getmnt_silent = 0;
	ASSERT_NE(nullptr, mp);
	libc::freemntopts(mp);
	EXPECT_EQ(0x1, flags);

	libc::vfsconf vfc;
	EXPECT_EQ(-1, libc::getvfsbyname("no-such-type", &vfc));
	EXPECT_EQ(2, libc::errnum);
	EXPECT_STREQ("No such file or directory", libc::strerror(2));
	EXPECT_STREQ("Operation not supported", libc::strerror(45));
	EXPECT_STREQ("File name too long", libc::strerror(63));
	EXPECT_STREQ("Unknown error: 999", libc::strerror(999));
}

TEST(MountCommandUsage, OperandsAndLettersGiveTheUsageLine)
{
	std::string mnt = fresh_dir("mnt");
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
		{{}, kUsage},
		{{"/dev/disk2s1"}, kUsage},
		{{"/dev/disk2s1", mnt, "extra"}, kUsage},
		{{"-h", "/dev/disk2s1", mnt}, kUsage},
		{{"-?", "/dev/disk2s1", mnt}, kUsage},
		{{"-x", "/dev/disk2s1", mnt}, "mount_kelvra: illegal option -- x\n" + kUsage},
		{{"-s", "-o"}, "mount_kelvra: option requires an argument -- o\n" + kUsage},
		// Options after the first operand are operands (no reordering).
		{{"/dev/disk2s1", mnt, "-s"}, kUsage},
	};
	for (const Case &c : cases) {
		Result r = run_cmd(c.args);
		EXPECT_EQ(64, r.status) << c.args.size();
		EXPECT_EQ(c.err, r.err);
	}
}

TEST(MountCommandUsage, MountPointErrors)
{
	std::string dir = fresh_dir("mp");
	std::string file = dir + "/plain";
	write_file(file, "x");
	Result r = run_cmd({"/dev/disk2s1", dir + "/missing"});
	EXPECT_EQ(64, r.status);
	EXPECT_EQ("mount_kelvra: " + dir + "/missing: No such file or directory\n", r.err);

	// The part that failed: the resolved prefix and the missing component.
	r = run_cmd({"/dev/disk2s1", dir + "/./missing//deeper/mnt"});
	EXPECT_EQ(64, r.status);
	EXPECT_EQ("mount_kelvra: " + dir + "/missing: No such file or directory\n", r.err);

	// A path through a regular file.
	r = run_cmd({"/dev/disk2s1", file + "/mnt"});
	EXPECT_EQ(64, r.status);
	EXPECT_EQ("mount_kelvra: " + file + "/mnt: Not a directory\n", r.err);

	r = run_cmd({"/dev/disk2s1", file});
	EXPECT_EQ(64, r.status);
	EXPECT_EQ("mount_kelvra: " + file + ": not a directory\n", r.err);

	// The resolved path is the one reported.
	r = run_cmd({"/dev/disk2s1", dir + "//./plain"});
	EXPECT_EQ(64, r.status);
	EXPECT_EQ("mount_kelvra: " + file + ": not a directory\n", r.err);
}

TEST(MountCommandUsage, UnsupportedOptionIsRefused)
{
	std::string mnt = fresh_dir("mnt");
	Result r = run_cmd({"-o", "ro,bogus", "/dev/disk2s1", mnt});
	EXPECT_EQ(1, r.status);
	EXPECT_EQ("mount_kelvra: -o bogus: option not supported\n", r.err);
	r = run_cmd({"-o", "nobogus=3", "/dev/disk2s1", mnt});
	EXPECT_EQ(1, r.status);
	EXPECT_EQ("mount_kelvra: -o nobogus=3: option not supported\n", r.err);
}

// ---------------------------------------------------------------------------------------------
// A recording file system registered as "kelvra": its mount operation keeps the flags and the
// argument record it was called with and refuses with ENOTSUP, so nothing stays mounted.

struct Seen {
	int calls = 0;
	uint64_t flags = 0;
	uint8_t rec[12] = {}; // bytes 8..19 of the record
	std::string from;
};
Seen g_seen;

int rec_mount(mount_t mp, vnode_t, user_addr_t data, vfs_context_t)
{
	g_seen.calls++;
	g_seen.flags = vfs_flags(mp);
	g_seen.from = vfs_statfs(mp)->f_mntfromname;
	if (copyin(data, g_seen.rec, sizeof(g_seen.rec)))
		memset(g_seen.rec, 0xee, sizeof(g_seen.rec));
	return ENOTSUP;
}
int (**rec_vnodeop_p)(void *);
struct vnodeopv_entry_desc rec_entries[] = {
	{&vnop_default_desc, (VOPFUNC)vn_default_error}, {nullptr, nullptr}};
struct vnodeopv_desc rec_opv = {&rec_vnodeop_p, rec_entries};
struct vnodeopv_desc *rec_opv_list[1] = {&rec_opv};

vfstable_t register_recorder()
{
	static struct vfsops ops = {};
	ops.vfs_mount = rec_mount;
	struct vfs_fsentry e = {};
	e.vfe_vfsops = &ops;
	e.vfe_vopcnt = 1;
	e.vfe_opvdescs = rec_opv_list;
	strcpy(e.vfe_fsname, "kelvra");
	e.vfe_flags = VFS_TBLNOTYPENUM | VFS_TBLLOCALVOL;
	vfstable_t h = nullptr;
	EXPECT_EQ(0, vfs_fsadd(&e, &h));
	return h;
}

// A loader in a private root folder that leaves its arguments in a file and exits 0 (or runs
// body, a shell script's text, when given).
struct LoaderRoot {
	std::string dir, args_file;
	explicit LoaderRoot(const std::string &body = "")
	{
		dir = fresh_dir("root");
		args_file = dir + "/loader.args";
		EXPECT_EQ(0, ::mkdir((dir + "/sbin").c_str(), 0755));
		if (body != "-")
			write_file(dir + "/sbin/kextload",
					"#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + args_file +
							"'\n" + body + "\nexit 0\n",
					0755);
		libc::set_root(dir);
	}
	~LoaderRoot() { libc::set_root(""); }
};

class MountCommandRecorded : public testing::Test {
protected:
	void SetUp() override
	{
		g_seen = Seen{};
		image = kt::temp_dir() + "/dev" + std::to_string(getpid()) + ".img";
		write_file(image, std::string(1 << 20, '\0'));
		dev = std::make_unique<kt::AttachedDevice>(image, 512, 0u, false);
		mnt = fresh_dir("mnt");
	}
	void TearDown() override
	{
		if (handle) {
			EXPECT_EQ(0, vfs_fsremove(handle));
		}
		EXPECT_TRUE(sk::mounts().empty());
	}
	std::string image, mnt;
	std::unique_ptr<kt::AttachedDevice> dev;
	vfstable_t handle = nullptr;
};

TEST_F(MountCommandRecorded, OptionsGiveTheFlagsAndTheRecord)
{
	handle = register_recorder();
	LoaderRoot loader; // must not run: the type is registered
	struct Case {
		std::vector<std::string> opts;
		uint64_t flags;
		uint32_t option_flags;
	} cases[] = {
		{{}, 0, 0},
		{{"-o", "ro,nobrowse"}, MNT_RDONLY | MNT_DONTBROWSE, 0},
		{{"-o", "rw"}, 0, 0},
		{{"-o", "ro,rw"}, 0, 0},
		{{"-o", "rdonly"}, MNT_RDONLY, 0},
		{{"-o", "nobrowse,browse"}, 0, 0},
		{{"-o", "ro", "-o", "noexec,nosuid"}, MNT_RDONLY | MNT_NOEXEC | MNT_NOSUID, 0},
		{{"-o", "nodev,noatime,noowners"}, MNT_NODEV | MNT_NOATIME | MNT_IGNORE_OWNERSHIP, 0},
		{{"-o", "noperm,owners"}, 0, 0},
		{{"-o", "union,quarantine,protect"}, MNT_UNION | MNT_QUARANTINE | MNT_CPROTECT, 0},
		{{"-o", "automounted,defwrite,async"}, MNT_AUTOMOUNTED | MNT_DEFWRITE | MNT_ASYNC, 0},
		{{"-o", "sync,auto,userquota,groupquota"}, MNT_SYNCHRONOUS, 0},
		{{"-o", "RO,NoBrowse"}, MNT_RDONLY | MNT_DONTBROWSE, 0},
		{{"-o", "noro"}, 0, 0},
		{{"-o", "norw"}, MNT_RDONLY, 0},
		{{"-s"}, 0, NTFS_MOUNT_CASE_SENSITIVE},
		{{"-s", "-s"}, 0, NTFS_MOUNT_CASE_SENSITIVE},
		{{"-so", "ro"}, MNT_RDONLY, NTFS_MOUNT_CASE_SENSITIVE},
		{{"-o", "nobrowse", "-s", "--"}, MNT_DONTBROWSE, NTFS_MOUNT_CASE_SENSITIVE},
	};
	for (const Case &c : cases) {
		std::string label;
		for (const std::string &a : c.opts)
			label += a + " ";
		g_seen = Seen{};
		std::vector<std::string> args = c.opts;
		args.push_back(dev->name);
		args.push_back(mnt);
		Result r = run_cmd(args);
		EXPECT_EQ(71, r.status) << label;
		EXPECT_EQ("mount_kelvra: " + dev->name + " on " + mnt + ": Operation not supported\n",
				r.err)
				<< label;
		ASSERT_EQ(1, g_seen.calls) << label;
		EXPECT_EQ(c.flags, g_seen.flags) << label;
		EXPECT_EQ(dev->name, g_seen.from) << label;
		EXPECT_EQ(1, g_seen.rec[0]) << label;
		EXPECT_EQ(0, g_seen.rec[1]) << label;
		uint32_t of;
		memcpy(&of, g_seen.rec + 8, 4);
		EXPECT_EQ(c.option_flags, of) << label;
	}
	EXPECT_FALSE(exists(loader.args_file)) << "the loader ran although the type is registered";
}

TEST_F(MountCommandRecorded, DevicePathIsTidiedBeforeTheKernelSeesIt)
{
	handle = register_recorder();
	// /dev/diskNs1 written with doubled and trailing slashes.
	std::string messy = "/" + dev->name;
	for (size_t i = messy.size(); i-- > 1;)
		if (messy[i] == '/')
			messy.insert(i, "//");
	messy += "/";
	Result r = run_cmd({"-o", "ro", messy, mnt});
	EXPECT_EQ(71, r.status);
	EXPECT_EQ("mount_kelvra: " + dev->name + " on " + mnt + ": Operation not supported\n", r.err);
	EXPECT_EQ(1, g_seen.calls);
	EXPECT_EQ(dev->name, g_seen.from);

	// A device the kernel does not know: the mount(2) error names the tidied path.
	r = run_cmd({"//dev//nodisk//", mnt});
	EXPECT_EQ(71, r.status);
	EXPECT_EQ("mount_kelvra: /dev/nodisk on " + mnt + ": No such file or directory\n", r.err);
}

// ---------------------------------------------------------------------------------------------
// The loader: the type is not registered when the command starts.

TEST_F(MountCommandRecorded, LoaderAbsentFailingOrKilled)
{
	ASSERT_FALSE(sk::vfs_type_lookup("kelvra"));
	const std::string fail = "mount_kelvra: Failed to load NTFS file system kext.\n";
	struct Case {
		std::string body; // "-": no loader at all
		std::string err;
	} cases[] = {
		{"-", "mount_kelvra: execv /sbin/kextload failed: No such file or directory\n"
		      "mount_kelvra: /sbin/kextload command failed: No such file or directory\n" +
				fail},
		{"exit 5", "mount_kelvra: /sbin/kextload command failed: Input/output error\n" + fail},
		{"kill -9 $$", "mount_kelvra: /sbin/kextload command aborted by signal 9.\n" + fail},
		// It ran and succeeded but registered nothing.
		{"", fail},
	};
	for (const Case &c : cases) {
		LoaderRoot loader(c.body);
		Result r = run_cmd({"-o", "ro", dev->name, mnt});
		EXPECT_EQ(71, r.status) << c.body;
		EXPECT_EQ(c.err, r.err) << c.body;
	}
	// A loader file that is not executable.
	LoaderRoot loader("");
	::chmod((loader.dir + "/sbin/kextload").c_str(), 0644);
	Result r = run_cmd({dev->name, mnt});
	EXPECT_EQ(71, r.status);
	EXPECT_EQ("mount_kelvra: execv /sbin/kextload failed: Permission denied\n"
		  "mount_kelvra: /sbin/kextload command failed: Permission denied\n" +
				  fail,
			r.err);
}

TEST_F(MountCommandRecorded, LoaderGetsTheFixedArgumentsOnly)
{
	LoaderRoot loader("");
	// Text a shell would act on reaches neither the loader nor a shell.
	std::string marker = loader.dir + "/pwned";
	std::string dev_arg = "/dev/x;touch " + marker + ";$(touch " + marker + ")";
	Result r = run_cmd({"-o", "ro", dev_arg, mnt});
	EXPECT_EQ(71, r.status);
	std::ifstream in(loader.args_file);
	std::stringstream ss;
	ss << in.rdbuf();
	EXPECT_EQ(loader.dir + "/Library/Extensions/kelvra.kext\n", ss.str());
	EXPECT_FALSE(exists(marker));
}

TEST_F(MountCommandRecorded, LoaderFailsButTheTypeGotRegisteredMeanwhile)
{
	// The loader waits for the type to be registered by someone else, then fails; the command
	// asks the registry again and mounts.
	LoaderRoot loader("");
	std::string flag = loader.dir + "/registered";
	write_file(loader.dir + "/sbin/kextload",
			"#!/bin/sh\necho \"$1\" > '" + loader.args_file + "'\ni=0\nwhile [ ! -e '" + flag + "' ] && [ $i -lt 600 ]; do sleep 0.05; "
			"i=$((i+1)); done\nexit 3\n",
			0755);
	std::atomic<bool> stop{false};
	std::thread registrar([&] {
		// Registers once the loader is running (its argument file exists).
		for (int i = 0; i < 3000 && !stop && !exists(loader.args_file); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		handle = register_recorder();
		write_file(flag, "");
	});
	Result r = run_cmd({"-o", "ro", dev->name, mnt});
	stop = true;
	registrar.join();
	EXPECT_EQ(71, r.status);
	EXPECT_EQ("mount_kelvra: /sbin/kextload command failed: No such process\n"
		  "mount_kelvra: " + dev->name + " on " + mnt + ": Operation not supported\n",
			r.err);
	EXPECT_EQ(1, g_seen.calls);
	EXPECT_EQ((uint64_t)MNT_RDONLY, g_seen.flags);
}

// ---------------------------------------------------------------------------------------------
// Real mounts of a fixture image through the command, with the extension loaded in-process (so
// no loader runs).

using MountCommandReal = kt::ModuleTest<testing::Test>;

// Unmounts whatever is mounted on mnton when it goes, even when the test failed half-way.
struct UnmountAtEnd {
	std::string mnton;
	~UnmountAtEnd()
	{
		mount_t mp = sk::mount_lookup(mnton.c_str());
		if (mp && sk::unmount(mp, 0, nullptr) != 0)
			sk::unmount(mp, MNT_FORCE, nullptr);
	}
};

TEST_F(MountCommandReal, MountsReadOnlyAndReadWrite)
{
	ASSERT_TRUE(module_.ok());
	std::string image = kt::fixture_copy("populated.img");
	kt::AttachedDevice dev(image, 512, 0u, false);
	ASSERT_NE(NODEV, dev.dev);
	std::string mnt = fresh_dir("vol");
	LoaderRoot loader; // must not run
	struct Case {
		std::vector<std::string> opts;
		bool rdonly;
		bool case_sensitive;
	} cases[] = {
		{{}, true, false},
		{{"-o", "ro"}, true, false},
		// rw alone: browsable, so the driver mounts read-only.
		{{"-o", "rw"}, true, false},
		{{"-o", "nobrowse"}, false, false},
		{{"-s", "-o", "rw,nobrowse"}, false, true},
	};
	for (const Case &c : cases) {
		std::string label;
		for (const std::string &a : c.opts)
			label += a + " ";
		UnmountAtEnd guard{mnt};
		std::vector<std::string> args = c.opts;
		args.push_back(dev.name);
		args.push_back(mnt);
		Result r = run_cmd(args);
		ASSERT_EQ(0, r.status) << label << r.err;
		EXPECT_EQ("", r.err) << label;
		mount_t mp = sk::mount_lookup(mnt.c_str());
		ASSERT_NE(nullptr, mp) << label;
		EXPECT_EQ(c.rdonly, vfs_isrdonly(mp) != 0) << label;
		ntfs_volume *vol = NTFS_MP(mp);
		ASSERT_NE(nullptr, vol);
		EXPECT_EQ(c.case_sensitive, NVolCaseSensitive(vol) != 0) << label;
		vnode_t root = nullptr;
		ASSERT_EQ(0, VFS_ROOT(mp, &root, nullptr)) << label;
		vnode_put(root);
		EXPECT_EQ(0, sk::unmount(mp, 0, nullptr)) << label;
		EXPECT_EQ(nullptr, sk::mount_lookup(mnt.c_str())) << label;
	}
	EXPECT_FALSE(exists(loader.args_file));
	// The volume is still consistent for an independent reader.
	std::string out;
	EXPECT_EQ(0, kt::run("ntfsls -f " + kt::shq(image) + " >/dev/null 2>&1"));

	// A second mount of a mounted device is refused by the kernel with the command's line.
	UnmountAtEnd guard{mnt};
	ASSERT_EQ(0, run_cmd({dev.name, mnt}).status);
	std::string mnt2 = fresh_dir("vol");
	Result r = run_cmd({dev.name, mnt2});
	EXPECT_EQ(71, r.status);
	EXPECT_EQ("mount_kelvra: " + dev.name + " on " + mnt2 + ": Resource busy\n", r.err);
}

} // namespace

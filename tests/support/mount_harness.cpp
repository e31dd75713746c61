// Loading the extension and mounting images through the stand-in's mount path for tests (see
// mount_harness.h).
#include "support/mount_harness.h"

#include "support/fixtures.h"

#include "ntfs_inode.h"

#include "sk/dev.h"
#include "sk/kextload.h"
#include "sk/testctl.h"
#include "sk/user.h"
#include "sk/vfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <cstdlib>
#include <cstring>

// Loads the extension, mounts images through sk::mount and gives tests a mounted volume together
// with the vnodes they hold. KelvraModule has to exist first; VolumeMount then attaches the image
// as a device and mounts it, and MountedFixtureTest owns both and keeps its vnodes in held_.
// Teardown runs the other way, vnodes put, volume unmounted, device detached, extension unloaded,
// because each layer rests on the one before it. The kernel log is cleared before a mount or
// unmount call and collected after it, so log in VolumeMount gathers the lines of its own calls.
extern "C" kmod_info_t kmod_info;

namespace kt {

KelvraModule::KelvraModule()
{
	EXPECT_EQ(kOSReturnSuccess, sk_kext_load(&kmod_info)) << "loading the extension";
	loaded_ = sk_kext_find(NTFS_KEXT_ID) != kOSKextInvalidLoadTag && ntfs_malloc_tag;
	if (loaded_)
		start_count_ = sk::tag_live_count(ntfs_malloc_tag);
}

// The difference is signed, so fewer allocations than at the start give a negative number and not
// a huge one: 12 at the start and 15 now give 3, 12 and 11 give -1.
int64_t KelvraModule::extra_allocations() const
{
	if (!loaded_ || !ntfs_malloc_tag)
		return 0;
	return (int64_t)sk::tag_live_count(ntfs_malloc_tag) - (int64_t)start_count_;
}

OSReturn KelvraModule::unload()
{
	if (!loaded_)
		return kOSReturnSuccess;
	// With no retain left every volume record is gone, and so must be their memory.
	if (sk_kext_retain_count(kmod_info.id) == 0) {
		// This has to run before the unload clears loaded_, because from then on
		// extra_allocations() returns 0 whatever was left.
		EXPECT_EQ(0, extra_allocations()) << "allocations of the extension were left";
	}
	OSReturn r = sk_kext_unload(kmod_info.id);
	// A refused unload leaves loaded_ set, so the destructor tries again; after a success further
	// calls return at the top.
	if (r == kOSReturnSuccess)
		loaded_ = false;
	return r;
}

KelvraModule::~KelvraModule()
{
	if (loaded_) {
		OSReturn r = unload();
		EXPECT_EQ(kOSReturnSuccess, r) << "unloading the extension";
	}
}

VolumeMount::VolumeMount(const std::string &img, const MountSpec &spec) : image(img), spec_(spec)
{
	dev_ = std::make_unique<AttachedDevice>(image, spec.dev_sector,
			spec.device_rdonly ? sk::dev_rdonly : 0u, false);
	device = dev_->name;
	mnton = "/Volumes/kelvra" + std::to_string(dev_->seq);
	// Without a device err keeps its initial -1 and mp stays null, so a test that checks err sees
	// the failure.
	if (dev_->dev == NODEV)
		return;
	if (spec.before_mount)
		spec.before_mount(dev_->dev);
	// rdonly_flag and nobrowse are ignored when read_write is set; with all three false flags
	// stays 0.
	uint64_t flags = 0;
	if (spec.read_write)
		flags |= MNT_DONTBROWSE;
	else {
		if (spec.rdonly_flag)
			flags |= MNT_RDONLY;
		if (spec.nobrowse)
			flags |= MNT_DONTBROWSE;
	}
	err = call_mount(flags, spec.option_flags, spec.major_ver, spec.minor_ver);
	if (!err) {
		mp = sk::mount_lookup(mnton.c_str());
		vol = mp ? NTFS_MP(mp) : nullptr;
		EXPECT_NE(nullptr, vol);
	}
}

int VolumeMount::call_mount(uint64_t flags, uint32_t option_flags, uint8_t major, uint8_t minor)
{
	// The record and the path as the mount command lays them out, in page-aligned memory.
	void *page = std::aligned_alloc(4096, 4096);
	memset(page, 0, 4096);
	char path[256];
	memset(path, 0, sizeof(path));
	// At most 255 bytes are copied, so the zeroed last byte always ends the string.
	strncpy(path, device.c_str(), sizeof(path) - 1);
	// The record holds the user address of the path, so the path is mapped first, and both
	// mappings stay until sk::mount has returned.
	user_addr_t upath = sk_user_map(path, sizeof(path));
	ntfs_mount_options *o = (ntfs_mount_options *)page;
	o->device_path = upath;
	o->major_ver = major;
	o->minor_ver = minor;
	o->option_flags = option_flags;
	user_addr_t uopts = sk_user_map(page, 4096);
	sk::log_clear();
	mount_t m = nullptr;
	int e = sk::mount(NTFS_FS_NAME, nullptr, mnton.c_str(), flags, uopts,
			vfs_context_current(), &m);
	for (const std::string &l : sk::log_take())
		log.push_back(l);
	sk_user_unmap(uopts);
	sk_user_unmap(upath);
	std::free(page);
	return e;
}

// The result is only returned: err keeps the constructor's value, and mp and vol stay as they
// were.
int VolumeMount::update(uint64_t flags, uint32_t option_flags)
{
	if (!mp)
		return EINVAL;
	int e = call_mount(flags | MNT_UPDATE, option_flags, NTFS_MOUNT_OPTIONS_MAJOR_VER,
			NTFS_MOUNT_OPTIONS_MINOR_VER);
	return e;
}

int VolumeMount::unmount(int flags)
{
	if (!mp)
		return EINVAL;
	sk::log_clear();
	int e = sk::unmount(mp, flags, vfs_context_current());
	for (const std::string &l : sk::log_take())
		log.push_back(l);
	// After a refused unmount mp and vol still point at the live mount, which lets the destructor
	// try again with MNT_FORCE.
	if (!e) {
		mp = nullptr;
		vol = nullptr;
	}
	return e;
}

std::vector<std::string> VolumeMount::lines_with(const std::string &text) const
{
	std::vector<std::string> out;
	for (const std::string &l : log)
		if (l.find(text) != std::string::npos)
			out.push_back(l);
	return out;
}

// The whole partition of the Windows disk inside ntfs.tgz (64 GiB, sparse), cut out without
// reading its holes.
std::string windows_journal_volume()
{
	std::string dir = temp_dir();
	std::string raw = dir + "/ntfs.raw";
	static std::atomic<int> seq{0};
	std::string out = dir + "/win-journal" + std::to_string(seq++) + ".img";
	std::string cmd = "test -e " + shq(raw) + " || tar xzf " +
			shq(std::string(KELVRA_SHARED_FIXTURES) + "/windows/ntfs.tgz") + " -C " +
			shq(dir);
	EXPECT_EQ(0, run(cmd)) << cmd;
	// The script takes start and length in 512-byte sectors: 2048 makes s 1048576, and 134211584
	// makes n 68716331008 bytes. ftruncate sets the full size first, so whatever is not written
	// stays a hole. SEEK_DATA and SEEK_HOLE then step through the data extents, clamped to e,
	// copying at most 1 MiB at a time to the source offset less s. When SEEK_DATA fails no data is
	// left and the loop ends.
	cmd = "python3 -c " + shq(
		"import os,sys\n"
		"fi=os.open(sys.argv[1],os.O_RDONLY);fo=os.open(sys.argv[2],os.O_WRONLY|os.O_CREAT,0o644)\n"
		"s=int(sys.argv[3])*512;n=int(sys.argv[4])*512;e=s+n;os.ftruncate(fo,n);p=s\n"
		"while p<e:\n"
		"  try: d=os.lseek(fi,p,os.SEEK_DATA)\n"
		"  except OSError: break\n"
		"  if d>=e: break\n"
		"  h=min(os.lseek(fi,d,os.SEEK_HOLE),e)\n"
		"  while d<h:\n"
		"    k=min(h-d,1<<20);os.pwrite(fo,os.pread(fi,k,d),d-s);d+=k\n"
		"  p=h\n") + " " + shq(raw) + " " + shq(out) + " 2048 134211584";
	EXPECT_EQ(0, run(cmd)) << cmd;
	return out;
}

VolumeMount::~VolumeMount()
{
	if (mp && unmount(0) != 0) {
		EXPECT_EQ(0, unmount(MNT_FORCE)) << "forced unmount of " << image;
	}
	dev_.reset();
}

FixtureVolume FixtureVolume::rw(const std::string &name)
{
	FixtureVolume v;
	// The name is captured by value because the lambda runs later, in SetUp, when the argument is
	// gone.
	v.make_image = [name] { return fixture_copy(name); };
	v.spec = MountSpec::rw();
	return v;
}

MountedFixtureTest::MountedFixtureTest(std::string name, bool copy)
{
	volume_.make_image = [name, copy] { return copy ? fixture_copy(name) : fixture(name); };
}

MountedFixtureTest::MountedFixtureTest(FixtureVolume volume) : volume_(std::move(volume))
{
	if (!volume_.make_image)
		volume_.make_image = [] { return fixture_copy("populated.img"); };
}

void MountedFixtureTest::SetUp()
{
	img_ = volume_.make_image();
	if (volume_.mount_in_setup) {
		ASSERT_NO_FATAL_FAILURE(mount());
	}
}

void MountedFixtureTest::mount()
{
	mount(volume_.spec);
}

void MountedFixtureTest::mount(const MountSpec &spec)
{
	// The new mount is built before the assignment destroys an earlier one, so a test that
	// remounts img_ calls unmount() first.
	m_ = std::make_unique<VolumeMount>(img_, spec);
	ASSERT_EQ(0, m_->err);
}

void MountedFixtureTest::put_all()
{
	for (vnode_t vp : held_)
		vnode_put(vp);
	// An emptied list makes a second call do nothing, which unmount() followed by TearDown()
	// relies on.
	held_.clear();
}

void MountedFixtureTest::unmount()
{
	put_all();
	ASSERT_EQ(0, m_->unmount());
	m_.reset();
}

void MountedFixtureTest::TearDown()
{
	put_all();
	if (m_) {
		EXPECT_EQ(0, m_->unmount());
	}
	// ~VolumeMount forces the unmount if the plain one was refused, so the count below is taken
	// with the mount object gone.
	m_.reset();
	EXPECT_EQ(0, module_.extra_allocations());
}

vnode_t MountedFixtureTest::get(const std::string &path)
{
	vnode_t vp = nullptr;
	EXPECT_EQ(0, lookup_path(m_->mp, path, &vp)) << path;
	return hold(vp);
}

vnode_t MountedFixtureTest::inode_vnode(uint64_t mft_no)
{
	ntfs_inode *ni = nullptr;
	EXPECT_EQ(0, ntfs_inode_get(m_->vol, mft_no, false, LCK_RW_TYPE_SHARED, &ni, nullptr,
				    nullptr));
	if (!ni)
		return nullptr;
	// The shared lock goes, so that later operations can lock the inode as they need, while the
	// vnode's reference passes to hold().
	lck_rw_unlock_shared(&ni->lock);
	return hold(ni->vn);
}

vnode_t MountedFixtureTest::hold(vnode_t vp)
{
	if (vp)
		held_.push_back(vp);
	return vp;
}

int lookup(vnode_t dvp, const std::string &name, vnode_t *vpp, uint32_t op, uint32_t flags)
{
	// cn_nameptr needs writable characters, so it points into a local copy that lives until the
	// operation returns.
	std::string copy = name;
	struct componentname cn = {};
	cn.cn_nameiop = op;
	cn.cn_flags = flags | (name == ".." ? ISDOTDOT : 0);
	cn.cn_context = vfs_context_current();
	cn.cn_nameptr = copy.data();
	cn.cn_namelen = (int)copy.size();
	*vpp = nullptr;
	return VNOP_LOOKUP(dvp, vpp, &cn, vfs_context_current());
}

int lookup_path(mount_t mp, const std::string &path, vnode_t *vpp)
{
	vnode_t dvp;
	int err = VFS_ROOT(mp, &dvp, vfs_context_current());
	if (err)
		return err;
	std::stringstream ss(path);
	std::string comp;
	std::vector<std::string> comps;
	while (std::getline(ss, comp, '/'))
		if (!comp.empty())
			comps.push_back(comp);
	// Each step trades the directory's reference for that of its child, also when the look-up
	// fails, so only the final vnode stays referenced. "/a//b/" is looked up as a, then b with
	// ISLASTCN, and an empty path gives the root.
	for (size_t i = 0; i < comps.size(); i++) {
		vnode_t vp;
		err = lookup(dvp, comps[i], &vp, LOOKUP,
				(i + 1 == comps.size() ? ISLASTCN : 0) | MAKEENTRY);
		vnode_put(dvp);
		if (err)
			return err;
		dvp = vp;
	}
	*vpp = dvp;
	return 0;
}

} // namespace kt

// Mounting real volumes through the stand-in as the mount command would: the extension is loaded
// through the extension loader (its module start registers kelvra), the image is attached as a
// block device, and mount(2) is called for type "kelvra" with an ntfs_mount_options record in the
// test process's user memory. Every object undoes what it did when it goes, even when the test
// failed half-way: the mount is unmounted (forcibly when a plain unmount is refused), the device
// detached, the extension unloaded with a check that its memory tag holds nothing more than after
// its start.
#pragma once

#include "kpi/kernel.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"
#include "support/kext_globals.h"

#include "sk/kextload.h"
#include "sk/vfs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kt {

// The extension loaded for the life of the object (at most one at a time in a process). The
// destructor unloads it; when allocations of its tag are left beyond the ones its start made,
// the test fails (and the unload still happens so that later tests start clean).
class KelvraModule {
public:
	KelvraModule();
	~KelvraModule();
	KelvraModule(const KelvraModule &) = delete;
	KelvraModule &operator=(const KelvraModule &) = delete;

	bool ok() const { return loaded_; }
	// Allocations of the extension's tag beyond those of its start (0 once every volume is gone).
	int64_t extra_allocations() const;
	// Unloads now (checking first, when no retain is held, that nothing of the extension is
	// left); the result of the loader (kOSReturnSuccess, kOSKextReturnInUse, ...).
	OSReturn unload();

private:
	bool loaded_ = false;
	uint64_t start_count_ = 0;
};

// A test fixture (over Base: ::testing::Test or ::testing::TestWithParam<T>) with the extension
// loaded for each test; at its end no mount is left, no volume record holds the extension and
// nothing of it stays allocated.
template <class Base> class ModuleTest : public Base {
protected:
	void TearDown() override
	{
		EXPECT_TRUE(sk::mounts().empty());
		EXPECT_EQ(0, sk_kext_retain_count(sk_kext_find(NTFS_KEXT_ID)));
		EXPECT_EQ(0, module_.extra_allocations());
	}
	KelvraModule module_;
};

// How to mount.
struct MountSpec {
	bool read_write = false;     // no MNT_RDONLY, and MNT_DONTBROWSE (nobrowse)
	bool nobrowse = false;       // MNT_DONTBROWSE on a read-only request too
	bool rdonly_flag = true;     // for read_write == false: pass MNT_RDONLY (else only omit nobrowse)
	uint32_t option_flags = 0;   // NTFS_MOUNT_CASE_SENSITIVE
	uint8_t major_ver = NTFS_MOUNT_OPTIONS_MAJOR_VER;
	uint8_t minor_ver = NTFS_MOUNT_OPTIONS_MINOR_VER;
	uint32_t dev_sector = 512;   // the device's block size
	bool device_rdonly = false;  // attach the device read-only
	std::function<void(dev_t)> before_mount; // called with the device before mount(2) (faults)

	static MountSpec rw()
	{
		MountSpec s;
		s.read_write = true;
		return s;
	}
	static MountSpec ro() { return MountSpec{}; }
};

// One mount of an image. Needs a KelvraModule alive for its whole life (declare the module
// first). After construction err is mount(2)'s result; on success mp and vol are the mount and
// its volume record. The kernel log of the mount call is in log (all lines, not only the
// extension's error lines).
class VolumeMount {
public:
	VolumeMount(const std::string &image, const MountSpec &spec = {});
	~VolumeMount();
	VolumeMount(const VolumeMount &) = delete;
	VolumeMount &operator=(const VolumeMount &) = delete;

	bool mounted() const { return mp != nullptr; }
	// unmount(2) with flags (MNT_FORCE); on success the mount is gone. The log lines of the call
	// are appended to log.
	int unmount(int flags = 0);
	// mount(2) with MNT_UPDATE and the new flags (MNT_RDONLY, MNT_DONTBROWSE) and option word.
	int update(uint64_t flags, uint32_t option_flags = 0);
	// Lines of log that contain text.
	std::vector<std::string> lines_with(const std::string &text) const;
	bool logged(const std::string &text) const { return !lines_with(text).empty(); }

	int err = -1;
	mount_t mp = nullptr;
	ntfs_volume *vol = nullptr;
	std::string image;
	std::string device;
	std::string mnton;
	std::vector<std::string> log;

private:
	int call_mount(uint64_t flags, uint32_t option_flags, uint8_t major, uint8_t minor);

	MountSpec spec_;
	std::unique_ptr<AttachedDevice> dev_;
};

// One look-up of name in dvp through the look-up operation (ISDOTDOT for ".."); the result vnode
// (with an iocount) in *vpp.
int lookup(vnode_t dvp, const std::string &name, vnode_t *vpp, uint32_t op = LOOKUP,
	   uint32_t flags = ISLASTCN | MAKEENTRY);
// Looks a path of components up from the mount's root, one look-up per component; the vnode
// holds an iocount.
int lookup_path(mount_t mp, const std::string &path, vnode_t *vpp);

// What a MountedFixtureTest mounts: the image it makes for each test, how it mounts it, and
// whether SetUp mounts it or the test does (with mount()) when it has looked at the image first.
struct FixtureVolume {
	std::function<std::string()> make_image; // empty: a private copy of populated.img
	MountSpec spec = MountSpec::ro();
	bool mount_in_setup = true;

	// A private copy of the fixture image name, mounted read-write.
	static FixtureVolume rw(const std::string &name = "populated.img");
	// The same, mounted by the test rather than by SetUp.
	FixtureVolume mounted_by_test() const
	{
		FixtureVolume v = *this;
		v.mount_in_setup = false;
		return v;
	}
};

// A test fixture with one mount of a fixture image (read-only by default, of a private copy when
// copy is set, so that nothing a test does reaches the cached fixture) and the vnodes a test
// holds; at its end the vnodes are put, the volume unmounted and nothing of the extension is
// left allocated.
class MountedFixtureTest : public ::testing::Test {
protected:
	explicit MountedFixtureTest(std::string name = "populated.img", bool copy = true);
	explicit MountedFixtureTest(FixtureVolume volume);
	void SetUp() override;
	void TearDown() override;
	// Mounts img_ with the given mount settings (the fixture's own without any); a failure when it fails.
	void mount();
	void mount(const MountSpec &spec);
	// Puts the held vnodes and unmounts (a failure when the unmount is refused).
	void unmount();
	// Puts the held vnodes.
	void put_all();
	// The vnode of path (looked up from the root), held until the test ends or unmounts; NULL
	// (and a failure) when it cannot be had.
	vnode_t get(const std::string &path);
	// The vnode of record mft_no (its inode's lock dropped), held until the test ends; NULL
	// (and a failure) when it cannot be had.
	vnode_t inode_vnode(uint64_t mft_no);
	// Keeps the I/O reference the caller got on vp until the test ends; vp (NULL stays NULL).
	vnode_t hold(vnode_t vp);

	KelvraModule module_;
	std::string img_;
	std::unique_ptr<VolumeMount> m_;
	std::vector<vnode_t> held_;

private:
	FixtureVolume volume_;
};

// The partition of the Windows disk in ntfs.tgz (64 GiB sparse: $UsnJrnl, a volume GUID), cut out
// into a fresh private file without reading its holes.
std::string windows_journal_volume();

// The last component name s (which must outlive the result) for a changing vnode operation op
// (CREATE, DELETE, RENAME), as a test calls the operations directly.
inline struct componentname name_of(std::string &s, uint32_t op)
{
	struct componentname cn = {};
	cn.cn_nameiop = op;
	cn.cn_flags = ISLASTCN;
	cn.cn_context = vfs_context_current();
	cn.cn_nameptr = s.data();
	cn.cn_namelen = (int)s.size();
	return cn;
}

} // namespace kt

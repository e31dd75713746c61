// Mounts refused before the system files are read: a device that holds no NTFS volume, a device
// whose blocks are larger than the volume's sectors, and option records of other versions. Each
// refusal leaves nothing behind: no mount, no allocation of the extension, no retain on it.
#include "support/fixtures.h"
#include "support/mount_harness.h"

#include "sk/kextload.h"
#include "sk/vfs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// An image of size bytes of zeroes.
std::string zero_image(size_t size)
{
	std::string path = kt::temp_dir() + "/zero" + std::to_string(size) + ".img";
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.seekp((std::streamoff)size - 1);
	f.put('\0');
	return path;
}

class MountRefusal : public kt::ModuleTest<::testing::Test> {};

TEST_F(MountRefusal, DeviceWithoutNtfsIsNotAnNtfsVolume)
{
	std::string img = zero_image(4 << 20);
	for (bool rw : {false, true}) {
		kt::VolumeMount m(img, rw ? kt::MountSpec::rw() : kt::MountSpec::ro());
		EXPECT_EQ(EIO, m.err);
		EXPECT_FALSE(m.mounted());
		EXPECT_TRUE(m.logged("ntfs_boot_sector_read(): Primary boot sector is invalid."));
		EXPECT_TRUE(m.logged("ntfs_mount(): Not an NTFS volume."));
		EXPECT_TRUE(m.logged("ntfs_mount(): Mount failed (error 5)."));
	}
}

TEST_F(MountRefusal, DeviceBlocksLargerThanTheSectorsAreUnsupported)
{
	kt::MountSpec spec;
	spec.dev_sector = 4096;
	kt::VolumeMount m(kt::fixture("empty-c4096.img"), spec);
	EXPECT_EQ(ENOTSUP, m.err);
	EXPECT_TRUE(m.logged("Sector size (512) is smaller than the device block size (4096)."));
	EXPECT_TRUE(m.logged("ntfs_mount(): Unsupported NTFS file system."));
	EXPECT_TRUE(m.logged("ntfs_mount(): Mount failed (error 45)."));
}

// The version bytes of the argument record: newer minor versions and other major versions only
// warn (the refusal that follows comes from the empty device).
TEST_F(MountRefusal, OptionVersionsOnlyWarn)
{
	std::string img = zero_image(1 << 20);
	struct Case {
		uint8_t major, minor;
		const char *warning;
	} cases[] = {
		{0, 0, nullptr},
		{1, 0, nullptr},
		{1, 5, "Your version of /sbin/mount_kelvra is newer than this driver, ignoring any "
		       "new options."},
		{2, 0, "Your version of /sbin/mount_kelvra is not compatible with this driver, "
		       "ignoring NTFS specific mount options."},
	};
	for (const Case &c : cases) {
		kt::MountSpec spec;
		spec.major_ver = c.major;
		spec.minor_ver = c.minor;
		kt::VolumeMount m(img, spec);
		EXPECT_EQ(EIO, m.err);
		EXPECT_EQ(c.warning != nullptr, m.logged("mount_kelvra")) << int(c.major) << "."
									 << int(c.minor);
		if (c.warning) {
			EXPECT_TRUE(m.logged(std::string("ntfs_mount(): ") + c.warning));
		}
	}
}

} // namespace

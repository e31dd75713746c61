// Mounting every damaged volume of the standard fixture set read-only: never a crash or a hang,
// never a byte of the image changed, and where the damage lies in what the mount reads it is
// reported with "Run chkdsk." (or the system-file policy's own advice) and the volume is marked
// as having errors.
#include "mount_cases.h"

#include "sk/kextload.h"
#include "sk/vfs.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

using namespace mount_test;

namespace {

class MountDamaged : public kt::ModuleTest<::testing::TestWithParam<Damage>> {};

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

INSTANTIATE_TEST_SUITE_P(Fixtures, MountDamaged, ::testing::ValuesIn(kDamages),
		damage_name);

} // namespace

// The template of a new volume record: every field zero but the template values (mount,
// device, device vnode, permission masks 022, MFT zone multiplier 1, error policy 0x24), the six
// locks created in the extension's lock group and usable, and destroyed again so the group can
// be freed.
#include <gtest/gtest.h>

#include "sk/testctl.h"

#include "support/kext_globals.h"
#include "ntfs_vfsops.h"
#include "ntfs_volume.h"

#include <cstring>
#include <memory>

namespace {

TEST(VolumeTemplate, TemplateValuesOverAZeroedRecord)
{
	kt::KextGlobals globals("com.tevrin.filesystems.ntfs.volume");
	auto vol = std::make_unique<ntfs_volume>();
	memset((void *)vol.get(), 0xA5, sizeof(*vol)); // whatever the memory held before
	mount_t mp = (mount_t)0x1000;
	vnode_t dev_vn = (vnode_t)0x2000;
	ntfs_volume_template_init(vol.get(), mp, -3, dev_vn);

	EXPECT_EQ(mp, vol->mp);
	EXPECT_EQ(-3, vol->dev);
	EXPECT_EQ(dev_vn, vol->dev_vn);
	EXPECT_EQ(0022, vol->fmask);
	EXPECT_EQ(0022, vol->dmask);
	EXPECT_EQ(1, vol->mft_zone_multiplier);
	EXPECT_EQ(0x24, vol->on_errors);
	EXPECT_EQ(0u, vol->state);
	EXPECT_EQ(0u, vol->uid);
	EXPECT_EQ(0u, vol->gid);
	// The permission bits files and directories get.
	EXPECT_EQ(0755u, 0777u & ~vol->fmask);
	EXPECT_EQ(0755u, 0777u & ~vol->dmask);
	EXPECT_EQ(nullptr, vol->upcase);
	EXPECT_EQ(nullptr, vol->vol_name);
	EXPECT_EQ(nullptr, vol->mft_ni);
	EXPECT_EQ(nullptr, vol->inodes.lh_first);
	EXPECT_EQ(0, vol->nr_free_clusters + vol->nr_clusters + vol->mft_data_pos);
	EXPECT_EQ(0u, vol->default_dir_security_id + vol->default_file_security_id);

	// Every lock works, in its kind.
	lck_rw_lock_exclusive(&vol->mftbmp_lock);
	lck_rw_lock_exclusive(&vol->lcnbmp_lock);
	lck_mtx_lock(&vol->rename_lock);
	lck_rw_lock_shared(&vol->secure_lock);
	lck_mtx_lock(&vol->inodes_lock);
	lck_spin_lock(&vol->security_id_lock);
	EXPECT_EQ(6u, sk::locks_held());
	EXPECT_TRUE(sk::rw_held_exclusive(&vol->mftbmp_lock));
	EXPECT_TRUE(sk::rw_held_shared(&vol->secure_lock));
	EXPECT_TRUE(sk::spin_owned(&vol->security_id_lock));
	lck_spin_unlock(&vol->security_id_lock);
	lck_mtx_unlock(&vol->inodes_lock);
	lck_rw_unlock_shared(&vol->secure_lock);
	lck_mtx_unlock(&vol->rename_lock);
	lck_rw_unlock_exclusive(&vol->lcnbmp_lock);
	lck_rw_unlock_exclusive(&vol->mftbmp_lock);
	EXPECT_EQ(0u, sk::locks_held());

	// The group is freed by the globals' destructor, which panics if a lock is left.
	ntfs_volume_locks_destroy(vol.get());
}

} // namespace

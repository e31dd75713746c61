// Fuzz target: the boot sector check, the geometry parse and the allocator zones on arbitrary
// sectors, under a mount whose device block size (512 to 4096) and MFT zone multiplier come from
// the input. An accepted geometry must be self-consistent (sizes powers of two with matching
// masks and shifts, the device block no larger than a sector, $MFT and $MFTMirr inside the
// volume) and the zones must lie inside the volume.
#include "fuzz_support.h"

#include "ntfs_layout.h"
#include "ntfs_volume.h"
#include "sk/vfs.h"

namespace {

// A file system type of our own, only so that the kernel gives us a mount record whose device
// block size we set; it is never asked to mount anything.
mount_t fuzz_mount()
{
	static mount_t mp = nullptr;
	if (mp)
		return mp;
	static int (**vnodeop_p)(void *) = nullptr;
	static vnodeopv_entry_desc entries[2] = {{&vnop_default_desc, vn_default_error},
						 {nullptr, nullptr}};
	static vnodeopv_desc desc = {&vnodeop_p, entries};
	static vnodeopv_desc *desc_list[1] = {&desc};
	static struct vfsops ops = {};
	static vfstable_t table = nullptr;
	vfs_fsentry e = {&ops, 1, desc_list, 0, "", VFS_TBLNOTYPENUM, {}};
	kern_strlcpy(e.vfe_fsname, "bootfuzz", sizeof(e.vfe_fsname));
	FZ_CHECK(vfs_fsadd(&e, &table) == 0);
	mp = sk::fake_mount("bootfuzz");
	FZ_CHECK(mp != nullptr);
	return mp;
}

void set_devblocksize(mount_t mp, u32 size)
{
	struct vfsioattr io;
	vfs_ioattr(mp, &io);
	io.io_devblocksize = size;
	vfs_setioattr(mp, &io);
}

bool pow2(u64 v)
{
	return v && !(v & (v - 1));
}

// size, mask and shift describe the same power of two.
void check_size(u64 size, u64 mask, unsigned shift)
{
	FZ_CHECK(pow2(size));
	FZ_CHECK(mask == size - 1);
	FZ_CHECK(shift < 64 && ((u64)1 << shift) == size);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fz::init_globals();
	fuzz_mount();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fz::Reader in(data, size);
	const uint8_t opts = in.u8();
	const u32 devblocksize = 512u << (opts & 3);
	const u8 multiplier = (u8)((opts >> 2) & 7); // 0 and 5-7 are not valid settings
	std::vector<uint8_t> sector = in.bytes(sizeof(NTFS_BOOT_SECTOR));
	sector.resize(sizeof(NTFS_BOOT_SECTOR), 0);
	const NTFS_BOOT_SECTOR *bs = (const NTFS_BOOT_SECTOR *)sector.data();
	const std::vector<uint8_t> saved = sector;

	mount_t mp = fuzz_mount();
	set_devblocksize(mp, devblocksize);

	int valid = ntfs_boot_sector_is_valid(mp, bs);
	FZ_CHECK(valid == 0 || valid == 1);
	FZ_CHECK(ntfs_boot_sector_is_valid(nullptr, bs) == valid);
	if (valid) {
		FZ_CHECK(!memcmp(sector.data() + 3, "NTFS    ", 8));
		ntfs_volume *vol = new ntfs_volume();
		vol->mp = mp;
		vol->mft_zone_multiplier = multiplier;
		int err = ntfs_boot_sector_parse(vol, bs);
		FZ_CHECK(err == 0 || err == ENOTSUP || err == EINVAL);
		if (!err) {
			check_size(vol->sector_size, vol->sector_size_mask, vol->sector_size_shift);
			FZ_CHECK(vol->sector_size == le16_to_cpu(bs->bytes_per_sector));
			FZ_CHECK(vol->sector_size >= devblocksize);
			check_size(vol->cluster_size, vol->cluster_size_mask, vol->cluster_size_shift);
			FZ_CHECK(vol->cluster_size >= vol->sector_size);
			check_size(vol->mft_record_size, vol->mft_record_size_mask,
					vol->mft_record_size_shift);
			check_size(vol->index_block_size, vol->index_block_size_mask,
					vol->index_block_size_shift);
			FZ_CHECK(vol->index_block_size >= vol->sector_size);
			FZ_CHECK(vol->nr_clusters >= 0 && vol->nr_clusters < ((s64)1 << 32));
			FZ_CHECK(vol->nr_clusters ==
					(sle64_to_cpu(bs->number_of_sectors) >>
					 (vol->cluster_size_shift - vol->sector_size_shift)));
			FZ_CHECK(vol->mft_lcn >= 0 && vol->mft_lcn < vol->nr_clusters);
			FZ_CHECK(vol->mftmirr_lcn >= 0 && vol->mftmirr_lcn < vol->nr_clusters);
			FZ_CHECK(vol->serial_no == le64_to_cpu(bs->volume_serial_number));

			ntfs_setup_allocators(vol);
			FZ_CHECK(vol->mft_zone_start >= 0 && vol->mft_zone_start <= vol->mft_lcn);
			FZ_CHECK(vol->mft_zone_pos == vol->mft_lcn);
			FZ_CHECK(vol->mft_zone_end >= vol->mft_lcn);
			FZ_CHECK(vol->mft_zone_end < vol->nr_clusters);
			FZ_CHECK(vol->data1_zone_pos == vol->mft_zone_end);
			FZ_CHECK(vol->data2_zone_pos == 0);
			FZ_CHECK(vol->mft_data_pos == 24);
			// The zone never takes more than half the volume.
			FZ_CHECK(vol->mft_zone_end - vol->mft_lcn <= (vol->nr_clusters >> 1));
		}
		delete vol;
	}
	FZ_CHECK(sector == saved); // the checks only read the sector
	fz::end_input();
	return 0;
}

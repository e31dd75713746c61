// Fuzz target: mounting a damaged small volume. A 2 MiB volume made by mkntfs at start-up is
// changed by the input (a list of byte patches aimed at the boot sector, the first MFT records,
// the $MFTMirr records or anywhere) and mounted through the kernel's mount path, read-only or
// read-write as the input's first byte says, then unmounted. Whatever the damage: no panic, no
// sanitizer report, the mount either succeeds (and then unmounts) or fails with an error, and
// nothing of the extension stays allocated or retained afterwards.
#include "fuzz_support.h"

#include "ntfs_volume.h"
#include "sk/dev.h"
#include "sk/kextload.h"
#include "sk/user.h"
#include "sk/vfs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

extern "C" kmod_info_t kmod_info;

namespace {

constexpr size_t kImageSize = 2 << 20;
std::vector<uint8_t> pristine;
std::string image_dir, image_path;
uint64_t start_allocations;
// Byte offsets of the regions the patches aim at.
uint64_t mft_ofs, mftmirr_ofs;

void make_base_image()
{
	char dir[] = "/tmp/kelvra-fuzz-mount-XXXXXX";
	FZ_CHECK(mkdtemp(dir) != nullptr);
	image_dir = dir;
	image_path = image_dir + "/base.img";
	// libFuzzer ends its runs with exit(), so the scratch image goes with the process.
	atexit([] {
		unlink(image_path.c_str());
		rmdir(image_dir.c_str());
	});
	int fd = open(image_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	FZ_CHECK(fd >= 0);
	FZ_CHECK(ftruncate(fd, kImageSize) == 0);
	close(fd);
	std::string cmd = "mkntfs -F -Q -T -q -L fuzz '" + image_path + "' >/dev/null 2>&1";
	FZ_CHECK(system(cmd.c_str()) == 0);
	pristine.resize(kImageSize);
	fd = open(image_path.c_str(), O_RDONLY);
	FZ_CHECK(fd >= 0 && pread(fd, pristine.data(), kImageSize, 0) == (ssize_t)kImageSize);
	close(fd);
	const NTFS_BOOT_SECTOR *bs = (const NTFS_BOOT_SECTOR *)pristine.data();
	uint64_t cluster = (uint64_t)le16_to_cpu(bs->bytes_per_sector) * bs->sectors_per_cluster;
	mft_ofs = (uint64_t)sle64_to_cpu(bs->mft_lcn) * cluster;
	mftmirr_ofs = (uint64_t)sle64_to_cpu(bs->mftmirr_lcn) * cluster;
	FZ_CHECK(mft_ofs < kImageSize && mftmirr_ofs < kImageSize);
}

// Applies the input's patches: each is a region byte, a 16-bit offset in it, a length byte (1
// to 8) and the bytes.
std::vector<uint8_t> mutated(fz::Reader &in)
{
	std::vector<uint8_t> img = pristine;
	for (int i = 0; i < 64 && in.n; i++) {
		uint8_t region = in.u8();
		uint32_t ofs = in.u16();
		uint8_t len = (uint8_t)(in.u8() % 8 + 1);
		uint64_t base;
		switch (region & 3) {
		case 0:
			base = 0;
			ofs %= 512;
			break;
		case 1:
			base = mft_ofs;
			ofs %= 16 * 1024;
			break;
		case 2:
			base = mftmirr_ofs;
			ofs %= 4 * 1024;
			break;
		default:
			base = 0;
			ofs = (uint32_t)((((uint64_t)ofs << 5) | (region >> 3)) % kImageSize);
			break;
		}
		std::vector<uint8_t> b = in.bytes(len);
		for (size_t k = 0; k < b.size() && base + ofs + k < kImageSize; k++)
			img[base + ofs + k] = b[k];
	}
	return img;
}

int do_mount(const char *devname, const char *mnton, uint64_t flags, mount_t *mp)
{
	alignas(4096) static uint8_t page[4096];
	static char path[64];
	memset(page, 0, sizeof(page));
	memset(path, 0, sizeof(path));
	strncpy(path, devname, sizeof(path) - 1);
	user_addr_t upath = sk_user_map(path, sizeof(path));
	ntfs_mount_options *o = (ntfs_mount_options *)page;
	o->device_path = upath;
	o->major_ver = 1;
	user_addr_t uopts = sk_user_map(page, sizeof(page));
	int err = sk::mount(NTFS_FS_NAME, nullptr, mnton, flags, uopts, vfs_context_current(), mp);
	sk_user_unmap(uopts);
	sk_user_unmap(upath);
	return err;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	make_base_image();
	FZ_CHECK(sk_kext_load(&kmod_info) == kOSReturnSuccess);
	start_allocations = sk::tag_live_count(ntfs_malloc_tag);
	sk::log_clear();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fz::Reader in(data, size);
	const uint8_t mode = in.u8();
	std::vector<uint8_t> img = mutated(in);
	int fd = open(image_path.c_str(), O_WRONLY);
	FZ_CHECK(fd >= 0 && pwrite(fd, img.data(), img.size(), 0) == (ssize_t)img.size());
	close(fd);

	dev_t dev = NODEV;
	FZ_CHECK(sk::dev_attach("/dev/disk9s1", image_path.c_str(), 512, 0, &dev) == 0);
	mount_t mp = nullptr;
	uint64_t flags = (mode & 1) ? MNT_DONTBROWSE : MNT_RDONLY;
	int err = do_mount("/dev/disk9s1", "/Volumes/fuzz", flags, &mp);
	if (!err) {
		FZ_CHECK(mp != nullptr);
		vnode_t root = nullptr;
		if (VFS_ROOT(mp, &root, vfs_context_current()) == 0)
			vnode_put(root);
		if (sk::unmount(mp, 0, vfs_context_current()) != 0)
			FZ_CHECK(sk::unmount(mp, MNT_FORCE, vfs_context_current()) == 0);
	}
	FZ_CHECK(sk::mounts().empty());
	FZ_CHECK(sk_kext_retain_count(kmod_info.id) == 0);
	FZ_CHECK(sk::tag_live_count(ntfs_malloc_tag) == start_allocations);
	FZ_CHECK(sk::dev_detach(dev) == 0);
	sk::log_clear();
	return 0;
}

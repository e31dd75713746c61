// Benchmark of the extension's read path in process (no FUSE): sequential reads of a contiguous
// file (written by ntfs-3g on an empty volume) through VNOP_READ on a kelvra mount over the
// stand-in, beside a plain memcpy of the same amount in the same access pattern (from a buffer
// as large as the file into one request-sized buffer) for warm reads, and beside a pread of the
// file's bytes from the image for cold reads (each on a fresh mount, so the page cache is empty).
// Printed as bandwidths and ratios; the target is warm reads at least 50% of memcpy.
//
// Usage: read_bench [--size MiB] [--chunk KiB] [--reps n] [--dir path] [--drop-host-cache]
//   --size   file size (default 1024 MiB)
//   --chunk  request size (default 1024 KiB)
//   --reps   measurements of each kind, ours and the baseline in turn (default 3); the best
//            time of each is reported
//   --dir    where the image goes (default: the test support's temporary folder)
//   --drop-host-cache  ask the host to drop the image from its page cache before each cold
//            read (posix_fadvise), so that cold reads come from the disk on both sides
#include "kpi/kernel.h"
#include "kpi/uio.h"
#include "kpi/vnode_if.h"
#include "sk/pager.h"
#include "sk/testctl.h"
#include "support/fixtures.h"
#include "support/mount_harness.h"

#include "istat_extents.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

double now()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
			.count();
}

void drop_host_cache(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY);
	if (fd >= 0) {
		fdatasync(fd);
		posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
		close(fd);
	}
}

// One sequential read of the whole file through VNOP_READ; false on an error or a short read.
bool read_all(vnode_t vp, uint64_t size, std::vector<char> &buf)
{
	for (uint64_t off = 0; off < size;) {
		uio_t uio = uio_create(1, (off_t)off, UIO_SYSSPACE, UIO_READ);
		uio_addiov(uio, (user_addr_t)(uintptr_t)buf.data(), buf.size());
		errno_t err = VNOP_READ(vp, uio, 0, vfs_context_kernel());
		uint64_t got = buf.size() - (uint64_t)uio_resid(uio);
		uio_free(uio);
		if (err || got == 0) {
			fprintf(stderr, "read at %llu failed (error %d)\n", (unsigned long long)off,
					err);
			return false;
		}
		off += got;
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	uint64_t size_mib = 1024, chunk_kib = 1024;
	int reps = 3;
	bool drop = false;
	std::string dir;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--size" && i + 1 < argc)
			size_mib = strtoull(argv[++i], nullptr, 10);
		else if (a == "--chunk" && i + 1 < argc)
			chunk_kib = strtoull(argv[++i], nullptr, 10);
		else if (a == "--reps" && i + 1 < argc)
			reps = atoi(argv[++i]);
		else if (a == "--dir" && i + 1 < argc)
			dir = argv[++i];
		else if (a == "--drop-host-cache")
			drop = true;
		else {
			fprintf(stderr, "usage: %s [--size MiB] [--chunk KiB] [--reps n] [--dir path] "
					"[--drop-host-cache]\n", argv[0]);
			return 2;
		}
	}
	if (!size_mib || !chunk_kib || reps < 1)
		return 2;
	if (dir.empty())
		dir = kt::temp_dir();
	const uint64_t size = size_mib << 20;
	const std::string image = dir + "/read_bench.img";
	const std::string vol_size = std::to_string(size_mib + 128) + "M";
	if (kt::run("bash " + kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/mkimg.sh") + " " +
			kt::shq(image) + " " + vol_size + " >/dev/null 2>&1")) {
		fprintf(stderr, "mkimg.sh failed\n");
		return 1;
	}
	// The file, written once by ntfs-3g on the empty volume (one extent).
	{
		const std::string script =
				"set -e; source " +
				kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/ntfs3g_mount.sh") +
				"; mnt=$(mktemp -d " + kt::shq(dir + "/mnt.XXXXXX") +
				"); trap 'mountpoint -q \"$mnt\" && umount \"$mnt\"; rmdir \"$mnt\"; rm -f \"$mnt.n3g.log\"' EXIT; "
				"n3g_mount " + kt::shq(image) + " \"$mnt\"; dd if=/dev/urandom "
				"of=\"$mnt/big.bin\" bs=1M count=" + std::to_string(size_mib) +
				" status=none; n3g_umount \"$mnt\"";
		if (kt::run("timeout 600 bash -c " + kt::shq(script) + " 2>&1")) {
			fprintf(stderr, "writing the file through ntfs-3g failed (as root?)\n");
			unlink(image.c_str());
			return 1;
		}
	}
	sk::set_panic_mode(sk::panic_mode::abort);
	kt::KelvraModule module;
	if (!module.ok())
		return 1;
	// The page cache holds the whole file for the warm reads.
	sk::ubc_set_limit((size_t)size + (64u << 20));

	std::vector<char> buf(chunk_kib << 10);
	uint64_t rec = 0, cluster_size = 0;
	double best_warm = 1e9, best_cold = 1e9, best_memcpy = 1e9, best_pread = 1e9;
	{
		kt::VolumeMount m(image, kt::MountSpec::ro());
		if (m.err) {
			fprintf(stderr, "mount failed (error %d)\n", m.err);
			return 1;
		}
		cluster_size = m.vol->cluster_size;
		vnode_t vp = nullptr;
		if (kt::lookup_path(m.mp, "/big.bin", &vp)) {
			fprintf(stderr, "/big.bin not found\n");
			return 1;
		}
		vnode_attr va;
		VATTR_INIT(&va);
		VATTR_WANTED(&va, va_fileid);
		VATTR_WANTED(&va, va_data_size);
		if (VNOP_GETATTR(vp, &va, vfs_context_kernel()) || va.va_data_size != size) {
			fprintf(stderr, "unexpected size of /big.bin\n");
			vnode_put(vp);
			return 1;
		}
		rec = va.va_fileid;
		bool ok = read_all(vp, size, buf); // fills the cache
		std::vector<char> src(size);
		memset(src.data(), 1, src.size());
		for (int r = 0; ok && r < reps; r++) {
			double t = now();
			ok = read_all(vp, size, buf);
			best_warm = std::min(best_warm, now() - t);
			t = now();
			for (uint64_t off = 0; off < size; off += buf.size())
				memcpy(buf.data(), src.data() + off,
				       (size_t)std::min<uint64_t>(buf.size(), size - off));
			best_memcpy = std::min(best_memcpy, now() - t);
		}
		vnode_put(vp);
		if (!ok)
			return 1;
	}
	auto ext = bench::istat_extents(image, rec, cluster_size);
	int fd = open(image.c_str(), O_RDONLY);
	for (int r = 0; r < reps; r++) {
		if (drop)
			drop_host_cache(image);
		double t = now();
		{
			kt::VolumeMount m(image, kt::MountSpec::ro());
			vnode_t vp = nullptr;
			if (m.err || kt::lookup_path(m.mp, "/big.bin", &vp))
				return 1;
			t = now(); // the mount itself is not part of the read
			bool ok = read_all(vp, size, buf);
			best_cold = std::min(best_cold, now() - t);
			vnode_put(vp);
			if (!ok)
				return 1;
		}
		if (drop)
			drop_host_cache(image);
		t = now();
		for (auto &e : ext)
			for (uint64_t o = 0; o < e.second; o += buf.size()) {
				size_t n = (size_t)std::min<uint64_t>(buf.size(), e.second - o);
				if (pread(fd, buf.data(), n, (off_t)(e.first + o)) != (ssize_t)n)
					return 1;
			}
		best_pread = std::min(best_pread, now() - t);
	}
	close(fd);
	unlink(image.c_str());
	const double gib = (double)size / (1u << 30);
	printf("read_bench: %llu MiB file in %zu extent(s), %llu KiB requests, best of %d\n",
			(unsigned long long)size_mib, ext.size(), (unsigned long long)chunk_kib, reps);
	printf("read, warm cache   %8.2f GiB/s  memcpy %8.2f GiB/s  ratio %5.2f (target 0.50 %s)\n",
			gib / best_warm, gib / best_memcpy, best_memcpy / best_warm,
			best_memcpy / best_warm >= 0.5 ? "met" : "MISSED");
	printf("read, cold cache   %8.2f GiB/s  pread  %8.2f GiB/s  ratio %5.2f\n",
			gib / best_cold, gib / best_pread, best_pread / best_cold);
	return 0;
}

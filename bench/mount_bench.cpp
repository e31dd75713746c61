// Benchmark of mount and unmount: a 1 TiB volume made by mkimg.sh (sparse, empty), mounted and
// unmounted read-only and read-write through the kernel's mount path, against the time a plain
// pread of its $Bitmap takes (the clusters that the free-space count has to read at mount).
// Printed as times and as ratios to the $Bitmap read; the target is at most 2.
//
// Usage: mount_bench [--size SIZE] [--reps n] [--dir path]
//   --size   volume size as mkimg.sh takes it (default 1T)
//   --reps   measurements of each kind (default 5); the best time of each is reported
//   --dir    where the image goes (default: the test support's temporary folder)
#include "kpi/kernel.h"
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

} // namespace

int main(int argc, char **argv)
{
	std::string size = "1T", dir;
	int reps = 5;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--size" && i + 1 < argc)
			size = argv[++i];
		else if (a == "--reps" && i + 1 < argc)
			reps = atoi(argv[++i]);
		else if (a == "--dir" && i + 1 < argc)
			dir = argv[++i];
		else {
			fprintf(stderr, "usage: %s [--size SIZE] [--reps n] [--dir path]\n", argv[0]);
			return 2;
		}
	}
	if (dir.empty())
		dir = kt::temp_dir();
	std::string image = dir + "/mount_bench.img";
	if (kt::run("bash " + kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/mkimg.sh") + " " +
			kt::shq(image) + " " + size + " >/dev/null 2>&1")) {
		fprintf(stderr, "mkimg.sh failed\n");
		return 1;
	}
	sk::set_panic_mode(sk::panic_mode::abort);
	kt::KelvraModule module;
	if (!module.ok())
		return 1;

	// Geometry from a first mount, which also warms the host's cache of the image.
	uint64_t cluster_size = 0;
	{
		kt::VolumeMount m(image, kt::MountSpec::ro());
		if (m.err) {
			fprintf(stderr, "mount failed (error %d)\n", m.err);
			return 1;
		}
		cluster_size = m.vol->cluster_size;
	}
	uint64_t bmp_size = 0;
	auto ext = bench::istat_extents(image, 6, cluster_size, &bmp_size); // $Bitmap
	std::vector<uint8_t> buf(1 << 20);
	int fd = open(image.c_str(), O_RDONLY);
	double best_bmp = 1e9, best_ro = 1e9, best_rw = 1e9;
	for (int r = 0; r < reps; r++) {
		double t = now();
		uint64_t left = bmp_size;
		for (auto &e : ext)
			for (uint64_t o = 0; o < e.second && left; o += buf.size()) {
				size_t n = (size_t)std::min<uint64_t>({buf.size(), e.second - o, left});
				if (pread(fd, buf.data(), n, (off_t)(e.first + o)) != (ssize_t)n)
					return 1;
				left -= n;
			}
		best_bmp = std::min(best_bmp, now() - t);

		t = now();
		{
			kt::VolumeMount m(image, kt::MountSpec::ro());
			if (m.err || m.unmount())
				return 1;
		}
		best_ro = std::min(best_ro, now() - t);

		t = now();
		{
			kt::VolumeMount m(image, kt::MountSpec::rw());
			if (m.err || m.unmount())
				return 1;
		}
		best_rw = std::min(best_rw, now() - t);
	}
	close(fd);
	printf("volume %s, $Bitmap %llu bytes in %zu extents\n", size.c_str(),
			(unsigned long long)bmp_size, ext.size());
	printf("read $Bitmap (pread)       %8.2f ms\n", best_bmp * 1e3);
	printf("mount+unmount read-only    %8.2f ms  %5.2fx\n", best_ro * 1e3, best_ro / best_bmp);
	printf("mount+unmount read-write   %8.2f ms  %5.2fx\n", best_rw * 1e3, best_rw / best_bmp);
	return 0;
}

// Benchmark of cluster I/O through the unified buffer cache: sequential reads and writes of one
// 1 GiB file of tinyfs over an image, with the page cache cold and warm, beside plain pread and
// pwrite of the same image and a plain memcpy of the same amount, in the same run, printed as
// ratios; and the peak memory of each phase beside the page cache's bound.
//
// Usage: cluster_bench [--size MiB] [--bound MiB] [--small-bound MiB] [--chunk KiB]
//                      [--dir path] [--drop-host-cache] [--reps n] [--only read|write]
//   --size          file size (default 1024 MiB)
//   --bound         page cache bound for the warm-cache runs (default: size + 64 MiB)
//   --small-bound   a second, smaller bound for the cold runs that must evict (default 256 MiB)
//   --chunk         request size (default 1024 KiB)
//   --dir           where the image goes (default: the test support's temporary folder)
//   --drop-host-cache  ask the host to drop the image from its page cache before each cold
//                   read (posix_fadvise), so that cold reads come from the disk on both sides
//   --reps          measurements of each kind, ours and the baseline in turn (default 3); the
//                   best time of each is reported
//   --only read|write  run only the read or only the write passes
// Targets: warm reads at least 50% of memcpy, cold reads at least 80% of pread, writes at least
// 70% of pwrite, peak memory within the bound plus the benchmark's own buffers.
#include "kpi/kernel.h"
#include "sk/dev.h"
#include "sk/pager.h"
#include "support/fixtures.h"
#include "support/tinyfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t PG = 4096;

struct options {
  uint64_t size = 1024ull << 20;
  uint64_t bound = 0;
  uint64_t small_bound = 256ull << 20;
  size_t chunk = 1 << 20;
  std::string dir;
  bool drop_host_cache = false;
  int reps = 3;
  std::string only; // "read" or "write": run only those phases
};

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Peak resident memory since the last reset, in MiB (Linux: VmHWM, reset through clear_refs).
double peak_rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double rss_now_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

void die(const char *what, int e) {
  std::fprintf(stderr, "cluster_bench: %s failed (%d)\n", what, e);
  std::exit(1);
}

void drop_host_cache(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

double gib_per_s(uint64_t bytes, double secs) { return double(bytes) / secs / double(1ull << 30); }

// Plain I/O of the image: sequential pread or pwrite of size bytes in chunks.
double plain(const std::string &path, uint64_t size, size_t chunk, bool write) {
  int fd = ::open(path.c_str(), write ? O_RDWR : O_RDONLY);
  if (fd < 0) die("open", errno);
  std::vector<char> buf(chunk, 'x');
  double t0 = now();
  for (uint64_t off = 0; off < size; off += chunk) {
    ssize_t n = write ? ::pwrite(fd, buf.data(), chunk, static_cast<off_t>(off))
                      : ::pread(fd, buf.data(), chunk, static_cast<off_t>(off));
    if (n != static_cast<ssize_t>(chunk)) die(write ? "pwrite" : "pread", errno);
  }
  double t = now() - t0;
  ::close(fd);
  return t;
}

// memcpy of size bytes out of a source region of `region` bytes into one chunk-sized buffer,
// the access pattern of a warm cluster read.
double memcpy_time(uint64_t size, size_t chunk) {
  size_t region = 256u << 20;
  std::vector<char> src(region, 1), dst(chunk, 0);
  double t0 = now();
  for (uint64_t done = 0; done < size; done += chunk)
    std::memcpy(dst.data(), src.data() + (done % region), chunk);
  double t = now() - t0;
  if (dst[0] != 1) die("memcpy", 0);
  return t;
}

// Sequential cluster reads or writes of the whole file through kernel-space uios.
double cluster_pass(vnode_t vp, uint64_t size, size_t chunk, bool write) {
  std::vector<char> buf(chunk, 'y');
  double t0 = now();
  for (uint64_t off = 0; off < size; off += chunk) {
    uio_t u = uio_create(1, static_cast<off_t>(off), UIO_SYSSPACE, write ? UIO_WRITE : UIO_READ);
    uio_addiov(u, CAST_USER_ADDR_T(buf.data()), chunk);
    int e = write ? cluster_write_ext(vp, u, static_cast<off_t>(size), static_cast<off_t>(size),
                                      0, 0, 0, nullptr, nullptr)
                  : cluster_read(vp, u, static_cast<off_t>(size), 0);
    if (e || uio_resid(u) != 0) die(write ? "cluster_write_ext" : "cluster_read", e);
    uio_free(u);
  }
  if (write) {
    int e = cluster_push_ext(vp, 0, nullptr, nullptr);
    if (e) die("cluster_push_ext", e);
  }
  return now() - t0;
}

struct volume {
  kt::tinyfs *fs = nullptr;
  vnode_t vp = nullptr;
  volume(const std::string &devname, uint64_t size) {
    static int seq = 0;
    kt::tinyfs_args a;
    a.nfiles = 1;
    a.block_size = PG;
    a.file_size = size;
    std::string mnt = "/mnt/bench" + std::to_string(seq++);
    int e = kt::tinyfs::mount(a, devname.c_str(), mnt.c_str(), 0, &fs);
    if (e) die("mount", e);
    e = fs->get(0, &vp);
    if (e) die("vnode", e);
  }
  ~volume() {
    vnode_put(vp);
    int e = fs->unmount(0);
    if (e) die("unmount", e);
  }
};

void row(const char *what, uint64_t bytes, double ours, double base, const char *base_name,
         double target, double peak, uint64_t bound) {
  double ratio = base / ours;
  std::printf("%-34s %7.2f GiB/s  %-7s %7.2f GiB/s  ratio %5.2f (target %.2f%s)  peak %6.0f MiB "
              "(bound %llu MiB)\n",
              what, gib_per_s(bytes, ours), base_name, gib_per_s(bytes, base), ratio, target,
              ratio >= target ? "" : " MISSED", peak,
              static_cast<unsigned long long>(bound >> 20));
}

} // namespace

int main(int argc, char **argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char * {
      if (i + 1 >= argc) die(a.c_str(), EINVAL);
      return argv[++i];
    };
    if (a == "--size") o.size = std::strtoull(next(), nullptr, 10) << 20;
    else if (a == "--bound") o.bound = std::strtoull(next(), nullptr, 10) << 20;
    else if (a == "--small-bound") o.small_bound = std::strtoull(next(), nullptr, 10) << 20;
    else if (a == "--chunk") o.chunk = std::strtoull(next(), nullptr, 10) << 10;
    else if (a == "--dir") o.dir = next();
    else if (a == "--drop-host-cache") o.drop_host_cache = true;
    else if (a == "--reps") o.reps = std::atoi(next());
    else if (a == "--only") o.only = next();
    else {
      std::fprintf(stderr, "usage: %s [--size MiB] [--bound MiB] [--small-bound MiB] "
                           "[--chunk KiB] [--dir path] [--drop-host-cache] [--reps n]\n", argv[0]);
      return 2;
    }
  }
  if (o.chunk < PG || o.size % o.chunk) die("--chunk must divide --size", EINVAL);
  if (!o.bound) o.bound = o.size + (64ull << 20);
  std::string dir = o.dir.empty() ? kt::temp_dir() : o.dir;
  std::string image = dir + "/cluster_bench.img";
  sk::pager_set_background(true);

  std::printf("cluster_bench: %llu MiB file, %zu KiB requests, image %s%s\n",
              static_cast<unsigned long long>(o.size >> 20), o.chunk >> 10, image.c_str(),
              o.drop_host_cache ? ", host cache dropped before cold reads" : "");
  // The image, written once with plain pwrite (that write is the first write baseline).
  {
    std::ofstream(image, std::ios::binary | std::ios::trunc).close();
    if (::truncate(image.c_str(), static_cast<off_t>(o.size))) die("truncate", errno);
  }
  (void)plain(image, o.size, o.chunk, true);

  if (kt::tinyfs_register()) die("register", 0);
  dev_t dev;
  if (sk::dev_attach("/dev/benchdisk0", image.c_str(), 512, sk::dev_nosync, &dev))
    die("attach", 0);

  // Each measurement is taken o.reps times, ours and the baseline in turn (the host may be busy
  // with other work); the best time of each is reported.
  auto evict_all = [] { (void)sk::pager_pressure(sk::pressure_evict_clean); };
  bool reads = o.only != "write", writes = o.only != "read";

  // Cold reads: the page cache emptied before each pass; plain pread in turn.
  auto cold_reads = [&](volume &v, const char *name, uint64_t bound) {
    double t_pread = 1e30, t_cold = 1e30, peak = 0;
    for (int r = 0; r < o.reps; r++) {
      if (o.drop_host_cache) drop_host_cache(image);
      t_pread = std::min(t_pread, plain(image, o.size, o.chunk, false));
      evict_all();
      if (o.drop_host_cache) drop_host_cache(image);
      reset_peak();
      t_cold = std::min(t_cold, cluster_pass(v.vp, o.size, o.chunk, false));
      peak = std::max(peak, peak_rss_mib());
    }
    row(name, o.size, t_cold, t_pread, "pread", 0.8, peak, bound);
  };
  // Writes of the whole file (the pages cached before, or evicted first), then plain pwrite.
  auto write_passes = [&](volume &v, const char *name, uint64_t bound, bool cold) {
    double t_pwrite = 1e30, t_write = 1e30, peak = 0;
    for (int r = 0; r < o.reps; r++) {
      if (cold) evict_all();
      reset_peak();
      t_write = std::min(t_write, cluster_pass(v.vp, o.size, o.chunk, true));
      peak = std::max(peak, peak_rss_mib());
      t_pwrite = std::min(t_pwrite, plain(image, o.size, o.chunk, true));
    }
    row(name, o.size, t_write, t_pwrite, "pwrite", 0.7, peak, bound);
  };

  // Large bound: the whole file fits, so a second pass is a warm cache.
  {
    sk::ubc_set_limit(o.bound); // allocates and touches the page memory before the timing
    volume v("/dev/benchdisk0", o.size);
    if (reads) {
      cold_reads(v, "read, cold cache", o.bound);
      double t_memcpy = 1e30, t_warm = 1e30, peak_warm = 0;
      for (int r = 0; r < o.reps; r++) {
        reset_peak();
        t_warm = std::min(t_warm, cluster_pass(v.vp, o.size, o.chunk, false));
        peak_warm = std::max(peak_warm, peak_rss_mib());
        t_memcpy = std::min(t_memcpy, memcpy_time(o.size, o.chunk));
      }
      row("read, warm cache", o.size, t_warm, t_memcpy, "memcpy", 0.5, peak_warm, o.bound);
    }
    if (writes) {
      if (!reads) (void)cluster_pass(v.vp, o.size, o.chunk, false); // cache the file first
      write_passes(v, "write, warm cache", o.bound, false);
    }
    sk::ubc_stats st = sk::ubc_get_stats();
    std::printf("  cache: %llu pages resident, %llu strategy buffers for %llu MiB, %llu bounced\n",
                static_cast<unsigned long long>(st.resident),
                static_cast<unsigned long long>(st.cluster_ios),
                static_cast<unsigned long long>(st.cluster_bytes >> 20),
                static_cast<unsigned long long>(st.bounced));
  }
  // Small bound: every pass must evict as it goes.
  {
    sk::ubc_set_limit(o.small_bound);
    volume v("/dev/benchdisk0", o.size);
    double base_rss = rss_now_mib();
    if (reads) cold_reads(v, "read, cold cache, small bound", o.small_bound);
    if (writes) write_passes(v, "write, cold cache, small bound", o.small_bound, true);
    sk::ubc_stats st = sk::ubc_get_stats();
    std::printf("  cache: %llu evicted, %llu past the bound now; resident memory before the "
                "passes %.0f MiB\n",
                static_cast<unsigned long long>(st.evicted),
                static_cast<unsigned long long>(st.overcommitted), base_rss);
  }
  sk::dev_detach(dev);
  ::unlink(image.c_str());
  return 0;
}

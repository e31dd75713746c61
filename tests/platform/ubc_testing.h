// Helpers of the unified buffer cache, page list, cluster I/O and pager tests: a tinyfs volume
// over a scratch device whose page-in and page-out go through the cluster layer (as a real file
// system's do), kernel-space uios over test buffers, and a fixture that puts the cache's and the
// devices' controls back to their defaults around each test.
#pragma once

#include "dev_testing.h"

#include "kpi/kernel.h"
#include "sk/pager.h"
#include "support/tinyfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kt_ubc {

constexpr uint32_t PG = 4096;

// A scratch image holding kt_dev's pattern, attached under a name of its own ("/dev/ubcdiskN":
// these tests make many devices, so they keep out of the names other tests use).
struct scratch {
  std::string path, name;
  dev_t dev = NODEV;
  scratch(uint64_t size, uint32_t sector) {
    static std::atomic<int> seq{0};
    int n = seq++;
    path = kt::temp_dir() + "/ubc" + std::to_string(n) + ".img";
    name = "/dev/ubcdisk" + std::to_string(n);
    std::vector<uint8_t> bytes = kt_dev::pattern(0, size);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(size));
    EXPECT_EQ(sk::dev_attach(name.c_str(), path.c_str(), sector, sk::dev_nosync, &dev), 0);
  }
  ~scratch() {
    if (dev != NODEV) sk::dev_detach(dev);
  }
  scratch(const scratch &) = delete;
  scratch &operator=(const scratch &) = delete;
  std::vector<uint8_t> bytes(uint64_t off, size_t len) const {
    return kt::read_file_range(path, off, len);
  }
};

// A tinyfs volume over a scratch device with the pattern of kt_dev: nfiles files of file_size
// bytes back to back from byte 0 (file i at byte i * file_size). Page-in and page-out call
// cluster_pagein_ext/cluster_pageout_ext with the cache size as the file size, unless a test
// hooks them itself.
struct volume {
  scratch s;
  kt::tinyfs *fs = nullptr;
  std::vector<vnode_t> vps;

  explicit volume(uint64_t file_size = 256 * 1024, uint32_t nfiles = 2,
                  uint32_t sector = 512)
      : s(nfiles * file_size, sector) {
    EXPECT_EQ(kt::tinyfs_register(), 0);
    static std::atomic<int> seq{0};
    std::string mnt = "/mnt/ubc" + std::to_string(seq++);
    kt::tinyfs_args a;
    a.nfiles = nfiles;
    a.block_size = PG;
    a.file_size = file_size;
    EXPECT_EQ(kt::tinyfs::mount(a, s.name.c_str(), mnt.c_str(), 0, &fs), 0);
    if (!fs) return;
    fs->hook(vnop_pagein_desc, [](vnop_pagein_args *ap) {
      return cluster_pagein_ext(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset,
                                static_cast<int>(ap->a_size), ubc_getsize(ap->a_vp),
                                ap->a_flags, nullptr, nullptr);
    });
    fs->hook(vnop_pageout_desc, [](vnop_pageout_args *ap) {
      return cluster_pageout_ext(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset,
                                 static_cast<int>(ap->a_size), ubc_getsize(ap->a_vp),
                                 ap->a_flags, nullptr, nullptr);
    });
    for (uint32_t i = 0; i < nfiles; ++i) {
      vnode_t vp = nullptr;
      EXPECT_EQ(fs->get(i, &vp), 0);
      vps.push_back(vp);
    }
  }
  ~volume() {
    if (!fs) return;
    for (vnode_t vp : vps)
      if (vp) vnode_put(vp);
    EXPECT_EQ(fs->unmount(0), 0);
  }
  volume(const volume &) = delete;
  volume &operator=(const volume &) = delete;

  vnode_t vp(uint32_t i = 0) const { return vps[i]; }
  dev_t dev() const { return s.dev; }
  // Device byte of file i's byte off.
  uint64_t at(uint32_t i, uint64_t off) const { return fs->extent_start(i) + off; }
  // The bytes of file i on the image (what the disk holds now).
  std::vector<uint8_t> disk(uint32_t i, uint64_t off, size_t len) const {
    return s.bytes(at(i, off), len);
  }
  // What file i held on the disk when the volume was made.
  std::vector<uint8_t> original(uint32_t i, uint64_t off, size_t len) const {
    return kt_dev::pattern(at(i, off), len);
  }
};

// A kernel-space uio over buf for one transfer at off.
struct kuio {
  uio_t u;
  kuio(void *buf, size_t len, off_t off, int rw) {
    u = uio_create(1, off, UIO_SYSSPACE, rw);
    uio_addiov(u, CAST_USER_ADDR_T(buf), len);
  }
  ~kuio() { uio_free(u); }
  kuio(const kuio &) = delete;
  kuio &operator=(const kuio &) = delete;
  operator uio_t() const { return u; }
};

// cluster_read of len bytes at off; the bytes read in *out (resized to what was transferred).
inline int read_at(vnode_t vp, off_t off, size_t len, std::vector<uint8_t> *out,
                   off_t filesize = -1, int flags = 0) {
  out->assign(len, 0xEE);
  kuio u(out->data(), len, off, UIO_READ);
  int e = cluster_read(vp, u, filesize < 0 ? ubc_getsize(vp) : filesize, flags);
  out->resize(len - static_cast<size_t>(uio_resid(u)));
  return e;
}

// cluster_write_ext of data at off within a file of size eof (old and new end of file).
inline int write_at(vnode_t vp, off_t off, const std::vector<uint8_t> &data, int flags = 0,
                    off_t old_eof = -1, off_t new_eof = -1) {
  std::vector<uint8_t> copy = data;
  kuio u(copy.data(), copy.size(), off, UIO_WRITE);
  off_t size = ubc_getsize(vp);
  off_t o = old_eof < 0 ? size : old_eof;
  off_t n = new_eof < 0 ? std::max<off_t>(size, off + static_cast<off_t>(data.size())) : new_eof;
  return cluster_write_ext(vp, u, o, n, 0, 0, flags, nullptr, nullptr);
}

inline std::vector<uint8_t> fill(size_t len, uint8_t seed) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 12));
  return v;
}

// Every test starts and ends with panics throwing, the log empty, no device faults, the page
// cache at its default bound and the background pager off (tests apply pressure themselves).
class UbcTest : public ::testing::Test {
protected:
  void SetUp() override {
    sk::reset_controls();
    sk::set_panic_mode(sk::panic_mode::throw_exception);
    sk::ubc_reset_controls();
    sk::pager_set_background(false);
  }
  void TearDown() override {
    sk::ubc_reset_controls();
    sk::reset_controls();
  }
};

} // namespace kt_ubc

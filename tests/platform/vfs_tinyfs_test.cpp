// tinyfs, the test file system, works as its header promises: files are extents of the device
// (bytes land where the extent says, through read/write and through the buffer cache's strategy
// and block map) or of memory; hooks replace an operation and can fall back to the default; vget
// and root answer; vnodes are found again or made anew after reclaim.
#include "support/fixtures.h"
#include "support/tinyfs.h"

#include "sk/dev.h"
#include "sk/vfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

int rw(vnode_t vp, bool write, off_t off, void *buf, size_t len) {
  uio_t uio = uio_create(1, off, UIO_SYSSPACE, write ? UIO_WRITE : UIO_READ);
  uio_addiov(uio, CAST_USER_ADDR_T(buf), len);
  int err = write ? VNOP_WRITE(vp, uio, 0, vfs_context_current())
                  : VNOP_READ(vp, uio, 0, vfs_context_current());
  uio_free(uio);
  return err;
}

TEST(Tinyfs, FilesAreExtentsOfTheDevice) {
  ASSERT_EQ(0, kt::tinyfs_register());
  std::string image = kt::temp_dir() + "/tinyfs-extent.img";
  {
    std::ofstream f(image, std::ios::binary | std::ios::trunc);
    std::vector<char> zero(64 * 1024);
    f.write(zero.data(), (std::streamsize)zero.size());
  }
  dev_t dev;
  ASSERT_EQ(0, sk::dev_attach("/dev/tinyfs-extent", image.c_str(), 512, sk::dev_nosync, &dev));
  kt::tinyfs_args args;
  args.nfiles = 2;
  args.file_size = 8192;
  args.first_byte = 4096;
  kt::tinyfs *fs = nullptr;
  ASSERT_EQ(0, kt::tinyfs::mount(args, "/dev/tinyfs-extent", "/mnt/tinyfs-extent", 0, &fs));
  vnode_t vp = nullptr;
  ASSERT_EQ(0, fs->get(1, &vp));

  char hello[] = "hello";
  ASSERT_EQ(0, rw(vp, true, 100, hello, 5));
  std::vector<uint8_t> disk = kt::read_file_range(image, 4096 + 8192 + 100, 5);
  EXPECT_EQ(0, memcmp(disk.data(), "hello", 5));
  char back[6] = {};
  ASSERT_EQ(0, rw(vp, false, 100, back, 5));
  EXPECT_STREQ("hello", back);
  EXPECT_EQ(EFBIG, rw(vp, true, 8190, hello, 5)); // past the extent

  // The buffer cache reads the file's block through the strategy, mapped by the block map.
  buf_t bp = nullptr;
  ASSERT_EQ(0, buf_bread(vp, 0, 4096, nullptr, &bp));
  EXPECT_EQ(0, memcmp(reinterpret_cast<char *>(buf_dataptr(bp)) + 100, "hello", 5));
  buf_brelse(bp);
  EXPECT_EQ(1u, fs->calls(vnop_strategy_desc));
  EXPECT_GE(fs->calls(vnop_blockmap_desc), 1u);

  // A hook replaces an operation and may fall back to the default.
  int seen = 0;
  fs->hook(vnop_blockmap_desc, [&](struct vnop_blockmap_args *ap) {
    seen++;
    return fs->dflt(ap);
  });
  ASSERT_EQ(0, buf_bread(vp, 1, 4096, nullptr, &bp));
  buf_brelse(bp);
  EXPECT_EQ(1, seen);
  fs->unhook(vnop_blockmap_desc);
  daddr64_t bn = 0;
  size_t run = 0;
  ASSERT_EQ(0, VNOP_BLOCKMAP(vp, 512, 4096, &bn, &run, nullptr, VNODE_READ, vfs_context_current()));
  EXPECT_EQ((4096 + 8192 + 512) / 512, bn);
  EXPECT_EQ(4096u, run);
  EXPECT_EQ(1, seen);

  vnode_put(vp);
  ASSERT_EQ(0, fs->unmount(0));
  EXPECT_EQ(0, sk::dev_detach(dev));
}

TEST(Tinyfs, MemoryFilesRootVgetAndVnodesMadeAnew) {
  ASSERT_EQ(0, kt::tinyfs_register());
  kt::tinyfs_args args;
  args.nfiles = 3;
  args.file_size = 8192;
  kt::tinyfs *fs = nullptr;
  ASSERT_EQ(0, kt::tinyfs::mount(args, nullptr, "/mnt/tinyfs-mem", 0, &fs));
  vnode_t vp = nullptr;
  ASSERT_EQ(0, fs->get(2, &vp));
  buf_t bp = buf_getblk(vp, 1, 4096, 0, 0, BLK_WRITE);
  ASSERT_NE(nullptr, bp);
  memset(reinterpret_cast<void *>(buf_dataptr(bp)), 0xAB, 4096);
  ASSERT_EQ(0, buf_bwrite(bp));
  EXPECT_EQ(0xAB, fs->memory(2)[4096]);
  EXPECT_EQ(0, fs->memory(2)[4095]);
  uint8_t byte = 0;
  ASSERT_EQ(0, rw(vp, false, 8191, &byte, 1));
  EXPECT_EQ(0xAB, byte);

  vnode_t root = nullptr, got = nullptr;
  ASSERT_EQ(0, VFS_ROOT(fs->mp(), &root, vfs_context_current()));
  EXPECT_TRUE(vnode_isvroot(root));
  EXPECT_TRUE(vnode_isdir(root));
  vnode_t parent = vnode_getparent(vp);
  EXPECT_EQ(root, parent);
  vnode_put(parent);
  vnode_put(root);
  EXPECT_EQ(ENOENT, fs->get(3, &got));

  // The same file gives the same vnode while it lives, and a new one after its reclaim.
  ASSERT_EQ(0, fs->get(2, &got));
  EXPECT_EQ(vp, got);
  vnode_put(got);
  uint32_t vid = vnode_vid(vp);
  vnode_recycle(vp);
  vnode_put(vp);
  ASSERT_EQ(0, fs->get(2, &got));
  EXPECT_FALSE(got == vp && vnode_vid(got) == vid);
  EXPECT_EQ(fs->node(got)->vp, got);
  vnode_put(got);
  ASSERT_EQ(0, fs->unmount(0));
}

} // namespace

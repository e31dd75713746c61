// The system-call layer over the in-test tree file system: path look-up (mount crossing both
// ways, "..", symbolic links and ELOOP, the name cache), authorisation from the mode bits and
// with ownership ignored, EROFS for every change on a read-only mount, EXDEV, EFAULT with
// nothing changed, descriptors paired with open and close, and the inactive discipline.
#include "bsd_treefs.h"

#include <array>
#include <functional>

using bt::treefs;
using kt::user_proc;

namespace {

struct stat_result {
  int err;
  sk::bsd_stat st;
};

stat_result do_stat(user_proc &u, const std::string &path, bool follow = true) {
  stat_result r{};
  user_addr_t sb = u.buf(&r.st, sizeof(r.st));
  r.err = follow ? sk::sys_stat(u.str(path), sb) : sk::sys_lstat(u.str(path), sb);
  return r;
}

int open_path(user_proc &u, const std::string &path, int flags, int *fd) {
  return sk::sys_open(u.str(path), flags, 0644, fd);
}

std::string read_all(user_proc &u, int fd) {
  std::string out;
  char buf[7];
  user_addr_t ub = u.buf(buf, sizeof(buf));
  for (;;) {
    user_ssize_t n = 0;
    EXPECT_EQ(0, sk::sys_read(fd, ub, sizeof(buf), &n));
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  return out;
}

// A tree with a few of everything, mounted at /t.
struct tree_fixture : ::testing::Test {
  treefs fs;
  void SetUp() override {
    fs.add_dir("/d", 0755, 501, 20);
    fs.add_file("/d/f", "hello, world", 0644, 501, 20);
    fs.add_dir("/d/sub");
    fs.add_file("/d/sub/g", "gee");
    fs.add_link("/rel", "d/f");
    fs.add_link("/abs", "/t/d/sub/g");
    fs.add_link("/up", "../t/d");
    fs.add_link("/loop1", "loop2");
    fs.add_link("/loop2", "loop1");
    fs.add_link("/dangling", "nothing");
    ASSERT_EQ(0, fs.mount("/t", 0));
  }
};

TEST_F(tree_fixture, OpenReadSeekAndStat) {
  user_proc u(501, 20);
  int fd = -1;
  ASSERT_EQ(0, open_path(u, "/t/d/f", SK_O_RDONLY, &fd));
  EXPECT_EQ(0, fd); // the lowest free descriptor
  EXPECT_EQ("hello, world", read_all(u, fd));
  off_t pos = -1;
  EXPECT_EQ(0, sk::sys_lseek(fd, -5, SK_SEEK_END, &pos));
  EXPECT_EQ(7, pos);
  EXPECT_EQ("world", read_all(u, fd));
  EXPECT_EQ(EINVAL, sk::sys_lseek(fd, -100, SK_SEEK_CUR, &pos));
  EXPECT_EQ(EINVAL, sk::sys_lseek(fd, 0, 7, &pos));
  char b[5] = {};
  user_ssize_t n = 0;
  EXPECT_EQ(0, sk::sys_pread(fd, u.buf(b, 5), 5, 0, &n));
  EXPECT_EQ(5, n);
  EXPECT_EQ("hello", std::string(b, 5));
  EXPECT_EQ(EINVAL, sk::sys_pread(fd, u.buf(b, 5), 5, -1, &n));
  // Writing a descriptor opened for reading.
  EXPECT_EQ(EBADF, sk::sys_write(fd, u.buf(b, 5), 5, &n));

  sk::bsd_stat st{};
  ASSERT_EQ(0, sk::sys_fstat(fd, u.buf(&st, sizeof(st))));
  EXPECT_EQ(S_IFREG | 0644, st.st_mode);
  EXPECT_EQ(12, st.st_size);
  EXPECT_EQ(501u, st.st_uid);
  EXPECT_EQ(20u, st.st_gid);
  EXPECT_EQ(fs.node("/d/f")->ino, st.st_ino);
  EXPECT_EQ(0, sk::sys_close(fd));
  EXPECT_EQ(EBADF, sk::sys_close(fd));
  EXPECT_EQ(EBADF, sk::sys_read(fd, u.buf(b, 5), 5, &n));

  auto r = do_stat(u, "/t//d/./sub/../f");
  ASSERT_EQ(0, r.err);
  EXPECT_EQ(fs.node("/d/f")->ino, r.st.st_ino);
  EXPECT_EQ(ENOTDIR, do_stat(u, "/t/d/f/x").err);
  EXPECT_EQ(ENOTDIR, do_stat(u, "/t/d/f/").err);
  EXPECT_EQ(ENOENT, do_stat(u, "/t/d/none").err);
  EXPECT_EQ(ENOENT, do_stat(u, "").err);
  EXPECT_EQ(ENOENT, do_stat(u, "/nowhere").err);
  EXPECT_EQ(ENAMETOOLONG, do_stat(u, "/t/" + std::string(256, 'a')).err);
  EXPECT_EQ(ENAMETOOLONG, do_stat(u, "/t/" + std::string(MAXPATHLEN, 'a')).err);
}

TEST_F(tree_fixture, DescriptorsAreSharedByDupAndClosedWithTheProcess) {
  bt::tnode *f = fs.node("/d/f");
  {
    user_proc u(0, 0);
    int fd = -1, fd2 = -1, fd3 = -1;
    ASSERT_EQ(0, open_path(u, "/t/d/f", SK_O_RDONLY, &fd));
    ASSERT_EQ(0, sk::sys_dup(fd, &fd2));
    EXPECT_EQ(1, fd2);
    char b[5];
    user_ssize_t n = 0;
    ASSERT_EQ(0, sk::sys_read(fd, u.buf(b, 5), 5, &n));
    off_t pos = 0;
    EXPECT_EQ(0, sk::sys_lseek(fd2, 0, SK_SEEK_CUR, &pos));
    EXPECT_EQ(5, pos); // one open file, one offset
    EXPECT_EQ(0, sk::sys_close(fd));
    EXPECT_EQ(1, f->opens.load());
    EXPECT_EQ(0, f->closes.load()); // the duplicate keeps it open
    ASSERT_EQ(0, open_path(u, "/t/d/f", SK_O_RDONLY, &fd3));
    EXPECT_EQ(0, fd3); // the freed descriptor is reused
    EXPECT_EQ(2, sk::proc_open_count(u.proc()));
    EXPECT_EQ(EBADF, sk::sys_dup(7, &fd));
  } // the process ends with two descriptors open
  EXPECT_EQ(2, f->opens.load());
  EXPECT_EQ(2, f->closes.load());
  EXPECT_EQ(0, sk::vnode_usecount(f->vp));
}

TEST_F(tree_fixture, OpenRefusals) {
  user_proc u(0, 0);
  int fd = -1;
  EXPECT_EQ(EISDIR, open_path(u, "/t/d", SK_O_RDWR, &fd));
  EXPECT_EQ(ENOTDIR, open_path(u, "/t/d/f", SK_O_RDONLY | SK_O_DIRECTORY, &fd));
  EXPECT_EQ(ELOOP, open_path(u, "/t/rel", SK_O_RDONLY | SK_O_NOFOLLOW, &fd));
  EXPECT_EQ(EINVAL, open_path(u, "/t/d/f", 3, &fd));
  EXPECT_EQ(EEXIST, open_path(u, "/t/d/f", SK_O_RDWR | SK_O_CREAT | SK_O_EXCL, &fd));
  // A new file reaches the file system's create, which refuses today.
  EXPECT_EQ(ENOTSUP, open_path(u, "/t/d/new", SK_O_RDWR | SK_O_CREAT, &fd));
  EXPECT_EQ(1u, fs.calls(vnop_create_desc));
  // The link itself, with O_SYMLINK.
  ASSERT_EQ(0, open_path(u, "/t/rel", SK_O_RDONLY | SK_O_SYMLINK, &fd));
  sk::bsd_stat st{};
  ASSERT_EQ(0, sk::sys_fstat(fd, u.buf(&st, sizeof(st))));
  EXPECT_EQ(S_IFLNK, st.st_mode & S_IFMT);
  EXPECT_EQ(0, sk::sys_close(fd));
}

TEST_F(tree_fixture, SymbolicLinksAreFollowedWhereTheCallAsks) {
  user_proc u(0, 0);
  EXPECT_EQ(fs.node("/d/f")->ino, do_stat(u, "/t/rel").st.st_ino);
  EXPECT_EQ(fs.node("/rel")->ino, do_stat(u, "/t/rel", false).st.st_ino);
  EXPECT_EQ(fs.node("/d/sub/g")->ino, do_stat(u, "/t/abs").st.st_ino);
  // A link in the middle of a path is always followed, lstat or not.
  EXPECT_EQ(fs.node("/d/sub")->ino, do_stat(u, "/t/up/sub", false).st.st_ino);
  // ".." in a link's target leaves the mount through its root and comes back in.
  EXPECT_EQ(fs.node("/d")->ino, do_stat(u, "/t/up").st.st_ino);
  EXPECT_EQ(ELOOP, do_stat(u, "/t/loop1").err);
  EXPECT_EQ(0, do_stat(u, "/t/loop1", false).err);
  EXPECT_EQ(ELOOP, do_stat(u, "/t/loop1/x", false).err);
  EXPECT_EQ(ENOENT, do_stat(u, "/t/dangling").err);
  EXPECT_EQ(0, do_stat(u, "/t/dangling", false).err);
  // A trailing slash follows the link.
  EXPECT_EQ(fs.node("/d")->ino, do_stat(u, "/t/up/", false).st.st_ino);

  char buf[64];
  user_ssize_t n = 0;
  ASSERT_EQ(0, sk::sys_readlink(u.str("/t/up"), u.buf(buf, sizeof(buf)), sizeof(buf), &n));
  EXPECT_EQ("../t/d", std::string(buf, (size_t)n));
  ASSERT_EQ(0, sk::sys_readlink(u.str("/t/up"), u.buf(buf, 3), 3, &n));
  EXPECT_EQ(3, n); // truncated, as readlink(2) does
  EXPECT_EQ(EINVAL, sk::sys_readlink(u.str("/t/d/f"), u.buf(buf, sizeof(buf)), sizeof(buf), &n));
}

TEST(BsdLookup, LinkChainsLongerThanTheLimitAreLoops) {
  treefs fs;
  fs.add_file("/target", "x");
  // l0 -> target, li -> l(i-1): following lN costs N + 1 links.
  fs.add_link("/l0", "target");
  for (int i = 1; i <= SK_MAXSYMLINKS; i++)
    fs.add_link("/l" + std::to_string(i), "l" + std::to_string(i - 1));
  ASSERT_EQ(0, fs.mount("/c", 0));
  user_proc u(0, 0);
  std::string at_limit = "/c/l" + std::to_string(SK_MAXSYMLINKS - 1);
  std::string past = "/c/l" + std::to_string(SK_MAXSYMLINKS);
  EXPECT_EQ(fs.node("/target")->ino, do_stat(u, at_limit).st.st_ino);
  EXPECT_EQ(ELOOP, do_stat(u, past).err);
}

TEST(BsdLookup, DotDotAtAMountRootCrossesToTheCoveredDirectory) {
  treefs outer, inner;
  outer.add_dir("/sub");
  outer.add_dir("/sub/mnt");
  outer.add_file("/sub/file", "outer");
  inner.add_file("/in", "inner");
  ASSERT_EQ(0, outer.mount("/o", 0));
  ASSERT_EQ(0, inner.mount("/o/sub/mnt", 0));
  user_proc u(0, 0);
  // Entering the inner mount, and leaving it by "..".
  EXPECT_EQ(inner.node("/in")->ino, do_stat(u, "/o/sub/mnt/in").st.st_ino);
  auto root = do_stat(u, "/o/sub/mnt");
  EXPECT_EQ(2u, root.st.st_ino);
  EXPECT_EQ(outer.node("/sub")->ino, do_stat(u, "/o/sub/mnt/..").st.st_ino);
  EXPECT_EQ(outer.node("/sub/file")->ino, do_stat(u, "/o/sub/mnt/../file").st.st_ino);
  EXPECT_EQ(2u, do_stat(u, "/o/sub/mnt/../..").st.st_ino); // the outer root
  // Above the outer mount: the kernel's own directories.
  auto top = do_stat(u, "/o/..");
  ASSERT_EQ(0, top.err);
  EXPECT_EQ(S_IFDIR | 0755, top.st.st_mode);
  EXPECT_EQ(do_stat(u, "/").st.st_ino, top.st.st_ino);
  EXPECT_EQ(do_stat(u, "/").st.st_ino, do_stat(u, "/../..").st.st_ino);
  // From a working directory inside the inner mount.
  ASSERT_EQ(0, sk::sys_chdir(u.str("/o/sub/mnt")));
  EXPECT_EQ(inner.node("/in")->ino, do_stat(u, "in").st.st_ino);
  EXPECT_EQ(outer.node("/sub/file")->ino, do_stat(u, "../file").st.st_ino);
  ASSERT_EQ(0, sk::sys_chdir(u.str("..")));
  EXPECT_EQ(outer.node("/sub/file")->ino, do_stat(u, "file").st.st_ino);
  ASSERT_EQ(0, sk::sys_chdir(u.str("/")));
  // The inner mount is busy while a process works in it.
  ASSERT_EQ(0, sk::sys_chdir(u.str("/o/sub/mnt")));
  EXPECT_EQ(EBUSY, inner.unmount(0));
  ASSERT_EQ(0, sk::sys_chdir(u.str("/")));
  ASSERT_EQ(0, inner.unmount(0));
}

TEST_F(tree_fixture, TheNameCacheAnswersRepeatedLookupsButNeverDotOrDotDot) {
  user_proc u(0, 0);
  ASSERT_EQ(0, do_stat(u, "/t/d/sub/g").err);
  uint64_t lookups = fs.calls(vnop_lookup_desc);
  ASSERT_EQ(0, do_stat(u, "/t/d/sub/g").err);
  EXPECT_EQ(lookups, fs.calls(vnop_lookup_desc)); // every component from the cache
  // ".." always reaches the file system, with ISDOTDOT.
  ASSERT_EQ(0, do_stat(u, "/t/d/sub/..").err);
  EXPECT_EQ(lookups + 1, fs.calls(vnop_lookup_desc));
  // A missing name is cached as missing.
  EXPECT_EQ(ENOENT, do_stat(u, "/t/d/nope").err);
  uint64_t after = fs.calls(vnop_lookup_desc);
  EXPECT_EQ(ENOENT, do_stat(u, "/t/d/nope").err);
  EXPECT_EQ(after, fs.calls(vnop_lookup_desc));
}

TEST_F(tree_fixture, LookupsAndStatsNeverRunInactiveAgain) {
  user_proc u(0, 0);
  bt::tnode *g = fs.node("/d/sub/g");
  ASSERT_EQ(0, do_stat(u, "/t/d/sub/g").err);
  int after_first = g->inactives.load(); // the new vnode's first trip to idle
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(0, do_stat(u, "/t/d/sub/g").err);
    ASSERT_EQ(0, do_stat(u, "/t/d/sub/g", false).err);
    EXPECT_EQ(0, sk::sys_access(u.str("/t/d/sub/g"), SK_R_OK));
  }
  EXPECT_EQ(after_first, g->inactives.load());
  // An open and its close do.
  int fd = -1;
  ASSERT_EQ(0, open_path(u, "/t/d/sub/g", SK_O_RDONLY, &fd));
  ASSERT_EQ(0, sk::sys_close(fd));
  EXPECT_EQ(after_first + 1, g->inactives.load());
  EXPECT_EQ(1, g->opens.load());
  EXPECT_EQ(1, g->closes.load());
}

TEST(BsdPermissions, ModeBitsDecide) {
  treefs fs;
  fs.add_dir("/priv", 0750, 501, 20);
  fs.add_file("/priv/f", "secret", 0640, 501, 20);
  fs.add_file("/wo", "w", 0222, 501, 20);
  fs.add_file("/ro", "r", 0444, 501, 20);
  fs.add_file("/imm", "i", 0666, 501, 20)->flags = UF_IMMUTABLE;
  ASSERT_EQ(0, fs.mount("/p", 0));
  struct row {
    uid_t uid;
    gid_t gid;
    const char *path;
    int flags;
    int result;
  };
  const row rows[] = {
      {501, 20, "/p/priv/f", SK_O_RDONLY, 0},        // owner
      {502, 20, "/p/priv/f", SK_O_RDONLY, 0},        // group
      {502, 20, "/p/priv/f", SK_O_WRONLY, EACCES},   // group has no write
      {503, 30, "/p/priv/f", SK_O_RDONLY, EACCES},   // others cannot search /priv
      {501, 20, "/p/wo", SK_O_RDONLY, EACCES},       // the owner's bits, not the others'
      {503, 30, "/p/ro", SK_O_RDWR, EACCES},
      {0, 0, "/p/ro", SK_O_RDWR, ENOTSUP},           // the super-user passes: the write open
                                                     // reaches the file system's... open
      {501, 20, "/p/imm", SK_O_WRONLY, EPERM},       // immutable
      {0, 0, "/p/imm", SK_O_WRONLY, EPERM},
  };
  for (const row &r : rows) {
    user_proc u(r.uid, r.gid);
    int fd = -1;
    int err = open_path(u, r.path, r.flags, &fd);
    int want = r.result == ENOTSUP ? 0 : r.result; // the tree accepts every open
    EXPECT_EQ(want, err) << r.uid << " " << r.path << " " << r.flags;
    if (!err) sk::sys_close(fd);
  }
  user_proc su(0, 0);
  // The super-user executes only what has an execute bit.
  EXPECT_EQ(EACCES, sk::sys_access(su.str("/p/ro"), SK_X_OK));
  EXPECT_EQ(0, sk::sys_access(su.str("/p/priv"), SK_X_OK | SK_W_OK));
}

TEST(BsdPermissions, SupplementaryGroupsCountForTheVnodeLayer) {
  treefs fs;
  fs.add_file("/g", "g", 0040, 501, 77);
  ASSERT_EQ(0, fs.mount("/sg", 0));
  vnode_t root = nullptr, vp = nullptr;
  ASSERT_EQ(0, VFS_ROOT(fs.mp(), &root, vfs_context_kernel()));
  const gid_t groups[] = {12, 77};
  sk::caller member(600, 12, groups, 2), stranger(600, 12);
  ASSERT_EQ(0, sk::vn_lookup(root, "g", 1, LOOKUP, 0, member.ctx(), &vp));
  EXPECT_EQ(0, sk::vn_access(vp, SK_R_OK, member.ctx()));
  EXPECT_EQ(EACCES, sk::vn_access(vp, SK_R_OK, stranger.ctx()));
  EXPECT_EQ(EACCES, sk::vn_open(vp, FREAD, stranger.ctx()));
  ASSERT_EQ(0, sk::vn_open(vp, FREAD, member.ctx()));
  char b[4];
  size_t got = 0;
  EXPECT_EQ(0, sk::vn_read(vp, b, sizeof(b), 0, 0, member.ctx(), &got));
  EXPECT_EQ(1u, got);
  EXPECT_EQ(0, sk::vn_close(vp, FREAD, member.ctx()));
  vnode_put(vp);
  vnode_put(root);
}

TEST(BsdPermissions, IgnoredOwnershipShowsAndChecksUid99) {
  treefs fs;
  fs.add_file("/mine", "m", 0600, 501, 20);
  fs.add_file("/grouponly", "g", 0060, 501, 20);
  ASSERT_EQ(0, fs.mount("/io", MNT_IGNORE_OWNERSHIP));
  for (uid_t uid : {501u, 502u, 999u}) {
    user_proc u(uid, 20);
    auto r = do_stat(u, "/io/mine");
    ASSERT_EQ(0, r.err);
    EXPECT_EQ((uint32_t)SK_UNKNOWNUID, r.st.st_uid);
    EXPECT_EQ((uint32_t)SK_UNKNOWNGID, r.st.st_gid);
    // Every caller is the owner: the owner's bits apply to everyone.
    EXPECT_EQ(0, sk::sys_access(u.str("/io/mine"), SK_R_OK | SK_W_OK)) << uid;
    EXPECT_EQ(EACCES, sk::sys_access(u.str("/io/grouponly"), SK_R_OK)) << uid;
  }
  user_proc su(0, 0);
  EXPECT_EQ(0, sk::sys_access(su.str("/io/grouponly"), SK_R_OK));
}

// Every changing call, by path, against the tree mounted at dir.
struct change_call {
  const char *what;
  std::function<int(user_proc &, const std::string &dir)> call;
  bool reaches_a_change = true; // on a writable mount it calls a changing vnode operation
};
std::vector<change_call> change_calls() {
  return {
      {"open for writing", [](user_proc &u, const std::string &d) {
         int fd;
         return open_path(u, d + "/f", SK_O_WRONLY, &fd);
       }, false},
      {"open to create", [](user_proc &u, const std::string &d) {
         int fd;
         return open_path(u, d + "/new", SK_O_RDWR | SK_O_CREAT, &fd);
       }},
      {"open to truncate", [](user_proc &u, const std::string &d) {
         int fd;
         return open_path(u, d + "/f", SK_O_RDWR | SK_O_TRUNC, &fd);
       }},
      {"mkdir", [](user_proc &u, const std::string &d) { return sk::sys_mkdir(u.str(d + "/nd"), 0755); }},
      {"rmdir", [](user_proc &u, const std::string &d) { return sk::sys_rmdir(u.str(d + "/dir")); }},
      {"unlink", [](user_proc &u, const std::string &d) { return sk::sys_unlink(u.str(d + "/f")); }},
      {"rename", [](user_proc &u, const std::string &d) {
         return sk::sys_rename(u.str(d + "/f"), u.str(d + "/f2"));
       }},
      {"link", [](user_proc &u, const std::string &d) {
         return sk::sys_link(u.str(d + "/f"), u.str(d + "/f3"));
       }},
      {"symlink", [](user_proc &u, const std::string &d) {
         return sk::sys_symlink(u.str("f"), u.str(d + "/sl"));
       }},
      {"mknod", [](user_proc &u, const std::string &d) {
         return sk::sys_mknod(u.str(d + "/fifo"), S_IFIFO | 0644, 0);
       }},
      {"truncate", [](user_proc &u, const std::string &d) { return sk::sys_truncate(u.str(d + "/f"), 1); }},
      {"utimes", [](user_proc &u, const std::string &d) { return sk::sys_utimes(u.str(d + "/f"), 0); }},
      {"chmod", [](user_proc &u, const std::string &d) { return sk::sys_chmod(u.str(d + "/f"), 0600); }},
      {"chown", [](user_proc &u, const std::string &d) { return sk::sys_chown(u.str(d + "/f"), 1, 1); }},
      {"chflags", [](user_proc &u, const std::string &d) {
         return sk::sys_chflags(u.str(d + "/f"), UF_HIDDEN);
       }},
      {"setxattr", [](user_proc &u, const std::string &d) {
         static char v[] = "v";
         return sk::sys_setxattr(u.str(d + "/f"), u.str("user.x"), u.buf(v, 1), 1, 0, 0);
       }},
      {"removexattr", [](user_proc &u, const std::string &d) {
         return sk::sys_removexattr(u.str(d + "/f"), u.str("user.x"), 0);
       }},
  };
}

void fill(treefs &fs) {
  fs.add_file("/f", "content");
  fs.add_dir("/dir");
}

TEST(BsdChanges, EveryChangeOnAReadOnlyMountIsEROFSBeforeTheFileSystemIsAsked) {
  treefs fs;
  fill(fs);
  ASSERT_EQ(0, fs.mount("/ro", MNT_RDONLY));
  user_proc u(0, 0);
  for (const change_call &c : change_calls()) EXPECT_EQ(EROFS, c.call(u, "/ro")) << c.what;
  EXPECT_EQ(0u, fs.change_calls());
  EXPECT_EQ(EROFS, sk::sys_access(u.str("/ro/f"), SK_W_OK));
  EXPECT_EQ(0, sk::sys_access(u.str("/ro/f"), SK_R_OK));
  // The descriptor calls too.
  int fd = -1;
  ASSERT_EQ(0, open_path(u, "/ro/f", SK_O_RDONLY, &fd));
  EXPECT_EQ(EROFS, sk::sys_fchmod(fd, 0600));
  EXPECT_EQ(EROFS, sk::sys_futimes(fd, 0));
  EXPECT_EQ(EROFS, sk::sys_fchflags(fd, 0));
  EXPECT_EQ(EROFS, sk::sys_fchown(fd, 1, 1));
  EXPECT_EQ(EINVAL, sk::sys_ftruncate(fd, 0)); // not open for writing
  static char v[] = "v";
  EXPECT_EQ(EROFS, sk::sys_fsetxattr(fd, u.str("user.x"), u.buf(v, 1), 1, 0, 0));
  EXPECT_EQ(EROFS, sk::sys_fremovexattr(fd, u.str("user.x"), 0));
  EXPECT_EQ(0, sk::sys_close(fd));
  EXPECT_EQ(0u, fs.change_calls());
  // The kernel's own directories are read-only too.
  EXPECT_EQ(EROFS, sk::sys_mkdir(u.str("/newtop"), 0755));
}

TEST(BsdChanges, OnAWritableMountEachChangeReachesItsVnodeOperation) {
  treefs fs;
  fill(fs);
  ASSERT_EQ(0, fs.mount("/rw", 0));
  user_proc u(0, 0);
  for (const change_call &c : change_calls()) {
    uint64_t before = fs.change_calls();
    EXPECT_EQ(c.reaches_a_change ? ENOTSUP : 0, c.call(u, "/rw")) << c.what;
    EXPECT_EQ(before + (c.reaches_a_change ? 1 : 0), fs.change_calls()) << c.what;
  }
}

TEST(BsdChanges, RenameAndLinkAcrossMountsAreEXDEV) {
  treefs a, b;
  a.add_file("/f", "a");
  b.add_dir("/d");
  ASSERT_EQ(0, a.mount("/xa", 0));
  ASSERT_EQ(0, b.mount("/xb", 0));
  user_proc u(0, 0);
  EXPECT_EQ(EXDEV, sk::sys_rename(u.str("/xa/f"), u.str("/xb/d/f")));
  EXPECT_EQ(EXDEV, sk::sys_link(u.str("/xa/f"), u.str("/xb/d/f")));
  EXPECT_EQ(0u, a.change_calls() + b.change_calls());
}

TEST(BsdChanges, RefusalsOfDotDotAndOfMountRoots) {
  treefs fs;
  fill(fs);
  ASSERT_EQ(0, fs.mount("/m", 0));
  user_proc u(0, 0);
  EXPECT_EQ(EINVAL, sk::sys_rmdir(u.str("/m/dir/.")));
  EXPECT_EQ(ENOTEMPTY, sk::sys_rmdir(u.str("/m/dir/..")));
  EXPECT_EQ(ENOTDIR, sk::sys_rmdir(u.str("/m/f")));
  EXPECT_EQ(EPERM, sk::sys_unlink(u.str("/m/dir")));
  EXPECT_EQ(EEXIST, sk::sys_mkdir(u.str("/m/dir"), 0755));
  EXPECT_EQ(0u, fs.change_calls());
  // Changing needs write permission on the directory.
  user_proc other(700, 700);
  EXPECT_EQ(EACCES, sk::sys_unlink(other.str("/m/f")));
  EXPECT_EQ(EACCES, sk::sys_mkdir(other.str("/m/x"), 0755));
  EXPECT_EQ(EPERM, sk::sys_chmod(other.str("/m/f"), 0777));
  EXPECT_EQ(0u, fs.change_calls());
}

// The changing calls on vnodes (what the FUSE bridge uses): the refusals of the path calls,
// each change reaching its operation, and the vnodes changed getting their inactive call (a
// removed file's deletion happens there).
TEST(BsdChanges, VnodeLevelChangesCheckAsThePathCallsDo) {
  treefs fs;
  fill(fs);
  fs.add_file("/ro", "r", 0444);
  fs.add_dir("/sticky", 01777);
  fs.add_file("/sticky/theirs", "t", 0666, 501, 20);
  ASSERT_EQ(0, fs.mount("/vn", 0));
  vnode_t root = nullptr;
  ASSERT_EQ(0, VFS_ROOT(fs.mp(), &root, vfs_context_kernel()));
  vnode_t sticky = nullptr, ro = nullptr;
  sk::caller su(0, 0), other(700, 700);
  ASSERT_EQ(0, sk::vn_lookup(root, "sticky", 6, LOOKUP, 0, su.ctx(), &sticky));
  ASSERT_EQ(0, sk::vn_lookup(root, "ro", 2, LOOKUP, 0, su.ctx(), &ro));
  auto va_of = [](enum vtype t) {
    struct vnode_attr va;
    VATTR_INIT(&va);
    VATTR_SET(&va, va_type, t);
    VATTR_SET(&va, va_mode, (mode_t)0644);
    return va;
  };
  vnode_t vp = nullptr;
  struct vnode_attr reg = va_of(VREG), dev = va_of(VCHR), dir = va_of(VDIR);
  // Refused before the file system is asked.
  EXPECT_EQ(EEXIST, sk::vn_create(root, "f", &reg, nullptr, su.ctx(), &vp));
  EXPECT_EQ(EEXIST, sk::vn_create(root, "..", &dir, nullptr, su.ctx(), &vp));
  EXPECT_EQ(EACCES, sk::vn_create(root, "new", &reg, nullptr, other.ctx(), &vp));
  EXPECT_EQ(EPERM, sk::vn_create(sticky, "dev", &dev, nullptr, other.ctx(), &vp));
  EXPECT_EQ(EINVAL, sk::vn_create(root, "l", &reg, "target", su.ctx(), &vp));
  EXPECT_EQ(ENOTDIR, sk::vn_remove(root, "f", true, su.ctx()));
  EXPECT_EQ(EPERM, sk::vn_remove(root, "dir", false, su.ctx()));
  EXPECT_EQ(EINVAL, sk::vn_remove(root, ".", true, su.ctx()));
  EXPECT_EQ(ENOTEMPTY, sk::vn_remove(root, "..", true, su.ctx()));
  EXPECT_EQ(ENOENT, sk::vn_remove(root, "missing", false, su.ctx()));
  EXPECT_EQ(EACCES, sk::vn_remove(root, "f", false, other.ctx()));
  EXPECT_EQ(EPERM, sk::vn_remove(sticky, "theirs", false, other.ctx()));
  EXPECT_EQ(EISDIR, sk::vn_rename(root, "f", root, "dir", su.ctx()));
  EXPECT_EQ(ENOTDIR, sk::vn_rename(root, "dir", root, "f", su.ctx()));
  EXPECT_EQ(EINVAL, sk::vn_rename(root, "f", root, "..", su.ctx()));
  EXPECT_EQ(EEXIST, sk::vn_rename(root, "f", root, "dir", su.ctx(), true));
  EXPECT_EQ(EPERM, sk::vn_link(sticky, root, "dirlink", su.ctx()));
  EXPECT_EQ(EEXIST, sk::vn_link(ro, root, "f", su.ctx()));
  struct vnode_attr size;
  VATTR_INIT(&size);
  VATTR_SET(&size, va_data_size, (uint64_t)0);
  EXPECT_EQ(EACCES, sk::vn_setattr(ro, &size, 0, other.ctx()));
  struct vnode_attr mode;
  VATTR_INIT(&mode);
  VATTR_SET(&mode, va_mode, (mode_t)0777);
  EXPECT_EQ(EPERM, sk::vn_setattr(ro, &mode, 0, other.ctx()));
  EXPECT_EQ(0u, fs.change_calls());
  // Allowed ones reach the file system (which answers ENOTSUP to every change).
  EXPECT_EQ(ENOTSUP, sk::vn_create(root, "new", &reg, nullptr, su.ctx(), &vp));
  EXPECT_EQ(ENOTSUP, sk::vn_rename(root, "f", root, "g", su.ctx()));
  EXPECT_EQ(ENOTSUP, sk::vn_rename(root, "f", root, "g", su.ctx(), true));
  EXPECT_EQ(ENOTSUP, sk::vn_link(ro, root, "ro2", su.ctx()));
  // Through a descriptor open for writing a size change needs no write permission.
  EXPECT_EQ(ENOTSUP, sk::vn_setattr(ro, &size, FWRITE, other.ctx()));
  // A just-created file opens for what its creator asked, whatever its mode.
  EXPECT_EQ(EACCES, sk::vn_open(ro, FWRITE, other.ctx()));
  ASSERT_EQ(0, sk::vn_open_created(ro, FWRITE, other.ctx()));
  EXPECT_EQ(0, sk::vn_close(ro, FWRITE, other.ctx()));
  EXPECT_EQ(5u, fs.change_calls());
  // A removal marks the removed file for its inactive call, run when its last count goes.
  bt::tnode *f = fs.node("/f");
  vnode_t fvp = nullptr;
  ASSERT_EQ(0, sk::vn_lookup(root, "f", 1, LOOKUP, 0, su.ctx(), &fvp));
  vnode_put(fvp);
  const int idle = f->inactives.load();
  EXPECT_EQ(ENOTSUP, sk::vn_remove(root, "f", false, su.ctx()));
  EXPECT_EQ(idle + 1, f->inactives.load());
  vnode_put(ro);
  vnode_put(sticky);
  vnode_put(root);
}

TEST_F(tree_fixture, BadUserAddressesAreEFAULTWithNothingChanged) {
  user_proc u(0, 0);
  const user_addr_t bad = 0x10; // never mapped
  sk::bsd_stat st{};
  EXPECT_EQ(EFAULT, sk::sys_stat(bad, u.buf(&st, sizeof(st))));
  EXPECT_EQ(EFAULT, sk::sys_stat(u.str("/t/d/f"), bad));
  int fd = -1;
  EXPECT_EQ(EFAULT, sk::sys_open(bad, SK_O_RDONLY, 0, &fd));
  ASSERT_EQ(0, open_path(u, "/t/d/f", SK_O_RDONLY, &fd));
  user_ssize_t n = 0;
  EXPECT_EQ(EFAULT, sk::sys_read(fd, bad, 4, &n));
  off_t pos = -1;
  EXPECT_EQ(0, sk::sys_lseek(fd, 0, SK_SEEK_CUR, &pos));
  EXPECT_EQ(0, pos); // the offset did not move
  EXPECT_EQ(EFAULT, sk::sys_fstat(fd, bad));
  EXPECT_EQ(EFAULT, sk::sys_fgetxattr(fd, bad, 0, 0, 0, 0, &n));
  EXPECT_EQ(EFAULT, sk::sys_fsetxattr(fd, u.str("user.x"), bad, 4, 0, 0));
  EXPECT_EQ(EFAULT, sk::sys_mkdir(bad, 0755));
  EXPECT_EQ(EFAULT, sk::sys_rename(u.str("/t/d/f"), bad));
  EXPECT_EQ(0, sk::sys_close(fd));
  ASSERT_EQ(0, open_path(u, "/t/d", SK_O_RDONLY, &fd));
  EXPECT_EQ(EFAULT, sk::sys_getdirentries(fd, bad, 4096, 0, &n));
  EXPECT_EQ(EFAULT, sk::sys_getdirentries(fd, u.buf(&st, sizeof(st)), sizeof(st), bad, &n));
  EXPECT_EQ(0, sk::sys_close(fd));
  EXPECT_EQ(0u, fs.change_calls());
}

TEST_F(tree_fixture, DirectoryEntriesResumeWhereTheyStopped) {
  user_proc u(0, 0);
  int fd = -1;
  ASSERT_EQ(0, open_path(u, "/t", SK_O_RDONLY, &fd));
  std::vector<std::string> names;
  char buf[24]; // one entry at a time
  long base = -1;
  for (int guard = 0; guard < 100; guard++) {
    user_ssize_t n = 0;
    ASSERT_EQ(0, sk::sys_getdirentries(fd, u.buf(buf, sizeof(buf)), sizeof(buf),
                                       u.buf(&base, sizeof(base)), &n));
    if (n == 0) break;
    for (user_ssize_t off = 0; off < n;) {
      auto *de = reinterpret_cast<sk::bsd_dirent *>(buf + off);
      names.emplace_back(de->d_name, de->d_namlen);
      off += de->d_reclen;
    }
  }
  EXPECT_EQ((std::vector<std::string>{".", "..", "abs", "d", "dangling", "loop1", "loop2", "rel",
                                      "up"}),
            names);
  EXPECT_EQ(0, sk::sys_close(fd));

  // The kernel's own directories list the next component of each mount-on path.
  ASSERT_EQ(0, open_path(u, "/", SK_O_RDONLY, &fd));
  char big[512];
  user_ssize_t n = 0;
  ASSERT_EQ(0, sk::sys_getdirentries(fd, u.buf(big, sizeof(big)), sizeof(big), 0, &n));
  bool found = false;
  for (user_ssize_t off = 0; off < n;) {
    auto *de = reinterpret_cast<sk::bsd_dirent *>(big + off);
    found = found || std::string(de->d_name, de->d_namlen) == "t";
    off += de->d_reclen;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(0, sk::sys_close(fd));
}

TEST_F(tree_fixture, ExtendedAttributesHideTheKernelsOwnNames) {
  bt::tnode *f = fs.node("/d/f");
  f->xattrs["user.colour"] = "blue";
  f->xattrs["com.apple.system.Security"] = "kernel";
  user_proc u(0, 0);
  char buf[64];
  user_ssize_t n = 0;
  ASSERT_EQ(0, sk::sys_listxattr(u.str("/t/d/f"), 0, 0, 0, &n));
  EXPECT_EQ((user_ssize_t)sizeof("user.colour"), n); // the size excludes hidden names
  ASSERT_EQ(0, sk::sys_listxattr(u.str("/t/d/f"), u.buf(buf, sizeof(buf)), sizeof(buf), 0, &n));
  EXPECT_EQ(std::string("user.colour", sizeof("user.colour")), std::string(buf, (size_t)n));
  EXPECT_EQ(ERANGE, sk::sys_listxattr(u.str("/t/d/f"), u.buf(buf, 4), 4, 0, &n));
  ASSERT_EQ(0, sk::sys_getxattr(u.str("/t/d/f"), u.str("user.colour"), u.buf(buf, sizeof(buf)),
                                sizeof(buf), 0, 0, &n));
  EXPECT_EQ("blue", std::string(buf, (size_t)n));
  ASSERT_EQ(0, sk::sys_getxattr(u.str("/t/d/f"), u.str("user.colour"), 0, 0, 0, 0, &n));
  EXPECT_EQ(4, n);
  EXPECT_EQ(ERANGE, sk::sys_getxattr(u.str("/t/d/f"), u.str("user.colour"), u.buf(buf, 2), 2, 0,
                                     0, &n));
  EXPECT_EQ(ENOATTR, sk::sys_getxattr(u.str("/t/d/f"), u.str("com.apple.system.Security"),
                                      u.buf(buf, sizeof(buf)), sizeof(buf), 0, 0, &n));
  EXPECT_EQ(ENOATTR, sk::sys_getxattr(u.str("/t/d/f"), u.str("user.none"), 0, 0, 0, 0, &n));
  EXPECT_EQ(EINVAL, sk::sys_getxattr(u.str("/t/d/f"), u.str("user.colour"), 0, 0, 3, 0, &n));
  EXPECT_EQ(ENAMETOOLONG, sk::sys_getxattr(u.str("/t/d/f"), u.str(std::string(200, 'x')), 0, 0,
                                           0, 0, &n));
  static char v[] = "v";
  EXPECT_EQ(EPERM, sk::sys_setxattr(u.str("/t/d/f"), u.str("com.apple.system.x"), u.buf(v, 1), 1,
                                    0, 0));
  EXPECT_EQ(EPERM, sk::sys_removexattr(u.str("/t/d/f"), u.str("com.apple.system.Security"), 0));
  EXPECT_EQ(0u, fs.change_calls());
  // Through a link, and not with SK_XATTR_NOFOLLOW.
  ASSERT_EQ(0, sk::sys_getxattr(u.str("/t/rel"), u.str("user.colour"), 0, 0, 0, 0, &n));
  EXPECT_EQ(ENOATTR, sk::sys_getxattr(u.str("/t/rel"), u.str("user.colour"), 0, 0, 0,
                                      SK_XATTR_NOFOLLOW, &n));
}

TEST_F(tree_fixture, StatfsPathconfAndMounts) {
  user_proc u(501, 20);
  sk::bsd_statfs sf{};
  ASSERT_EQ(0, sk::sys_statfs(u.str("/t/d/f"), u.buf(&sf, sizeof(sf))));
  EXPECT_STREQ("bsdtree", sf.f_fstypename);
  EXPECT_STREQ("/t", sf.f_mntonname);
  EXPECT_EQ(4096u, sf.f_bsize);
  EXPECT_EQ(1000u, sf.f_blocks);
  EXPECT_EQ(400u, sf.f_bavail);
  EXPECT_EQ(EINVAL, sk::sys_statfs(u.str("/"), u.buf(&sf, sizeof(sf))));
  long v = 0;
  ASSERT_EQ(0, sk::sys_pathconf(u.str("/t/d"), SK_PC_NAME_MAX, &v));
  EXPECT_EQ(255, v);
  EXPECT_EQ(EINVAL, sk::sys_pathconf(u.str("/t/d"), 999, &v));
  int count = 0;
  ASSERT_EQ(0, sk::sys_getfsstat(0, 0, SK_MNT_NOWAIT, &count));
  EXPECT_GE(count, 1);
  // Only the super-user mounts; unmounting a path that is not a mount is EINVAL.
  EXPECT_EQ(EPERM, sk::sys_mount(u.str("bsdtree"), u.str("/t2"), 0, 0));
  EXPECT_EQ(EINVAL, sk::sys_unmount(u.str("/t/d"), 0));
  EXPECT_EQ(EPERM, sk::sys_unmount(u.str("/t"), 0));
}

TEST(BsdMount, MountAndUnmountThroughTheCalls) {
  bt::treefs_register();
  treefs fs;
  fs.add_file("/f", "x");
  user_proc su(0, 0);
  treefs *self = &fs;
  user_addr_t rec = su.buf(&self, sizeof(self));
  ASSERT_EQ(0, sk::sys_mount(su.str("bsdtree"), su.str("/sys/m//"), 0, rec));
  EXPECT_EQ(0, do_stat(su, "/sys/m/f").err);
  EXPECT_EQ(0, do_stat(su, "/sys").err); // the kernel's directory above the mount
  EXPECT_EQ(ENOTDIR, sk::sys_mount(su.str("bsdtree"), su.str("/sys/m/f"), 0, rec));
  ASSERT_EQ(0, sk::sys_unmount(su.str("/sys/m"), 0));
  fs.mp_ = nullptr;
  EXPECT_EQ(ENOENT, do_stat(su, "/sys/m/f").err);
}

} // namespace

namespace {

// Reads the fields of a packed attribute record in order.
struct unpacker {
  const char *base;
  size_t pos = 4;
  uint32_t length() const {
    uint32_t v;
    memcpy(&v, base, 4);
    return v;
  }
  template <class T> T get() {
    T v;
    memcpy(&v, base + pos, sizeof(T));
    pos += (sizeof(T) + 3) & ~(size_t)3;
    return v;
  }
  std::string str() {
    const char *at = base + pos;
    auto r = get<sk_attrreference>();
    return std::string(at + r.attr_dataoffset, r.attr_length - 1);
  }
};

TEST(BsdAttrlist, CommonAndFileAttributesInBitOrder) {
  treefs fs;
  fs.add_file("/file.txt", "twelve bytes", 0640, 501, 20);
  fs.add_dir("/dir");
  ASSERT_EQ(0, fs.mount("/al", MNT_IGNORE_OWNERSHIP));
  user_proc u(501, 20);
  sk_attrlist al{};
  al.bitmapcount = SK_ATTR_BIT_MAP_COUNT;
  al.commonattr = SK_ATTR_CMN_RETURNED_ATTRS | SK_ATTR_CMN_NAME | SK_ATTR_CMN_OBJTYPE |
                  SK_ATTR_CMN_OWNERID | SK_ATTR_CMN_ACCESSMASK | SK_ATTR_CMN_FILEID;
  al.fileattr = SK_ATTR_FILE_LINKCOUNT | SK_ATTR_FILE_DATALENGTH;
  al.dirattr = SK_ATTR_DIR_LINKCOUNT;
  char buf[256] = {};
  ASSERT_EQ(0, sk::sys_getattrlist(u.str("/al/file.txt"), u.buf(&al, sizeof(al)),
                                   u.buf(buf, sizeof(buf)), sizeof(buf), 0));
  unpacker p{buf};
  auto ret = p.get<std::array<uint32_t, 5>>();
  EXPECT_EQ(al.commonattr & ~(uint32_t)SK_ATTR_CMN_RETURNED_ATTRS, ret[0]);
  EXPECT_EQ(0u, ret[2]); // no directory attributes for a file
  EXPECT_EQ(al.fileattr, ret[3]);
  EXPECT_EQ("file.txt", p.str());
  EXPECT_EQ((uint32_t)VREG, p.get<uint32_t>());
  EXPECT_EQ((uint32_t)SK_UNKNOWNUID, p.get<uint32_t>());
  EXPECT_EQ(0640u, p.get<uint32_t>());
  EXPECT_EQ(fs.node("/file.txt")->ino, p.get<uint64_t>());
  EXPECT_EQ(1u, p.get<uint32_t>());
  EXPECT_EQ(12u, p.get<uint64_t>());
  EXPECT_GE(p.length(), p.pos); // the name's data follows the fixed part
  // Too small a buffer: truncated, the full size reported when asked.
  char small[16] = {};
  ASSERT_EQ(0, sk::sys_getattrlist(u.str("/al/file.txt"), u.buf(&al, sizeof(al)),
                                   u.buf(small, sizeof(small)), sizeof(small),
                                   SK_FSOPT_REPORT_FULLSIZE));
  EXPECT_EQ(p.length(), unpacker{small}.length());
  // Refusals: a bad bitmap count, an unknown bit, volume attributes away from the root.
  sk_attrlist bad = al;
  bad.bitmapcount = 4;
  EXPECT_EQ(EINVAL, sk::sys_getattrlist(u.str("/al/file.txt"), u.buf(&bad, sizeof(bad)),
                                        u.buf(buf, sizeof(buf)), sizeof(buf), 0));
  bad = al;
  bad.forkattr = 1;
  EXPECT_EQ(EINVAL, sk::sys_getattrlist(u.str("/al/file.txt"), u.buf(&bad, sizeof(bad)),
                                        u.buf(buf, sizeof(buf)), sizeof(buf), 0));
  sk_attrlist vol{};
  vol.bitmapcount = SK_ATTR_BIT_MAP_COUNT;
  vol.volattr = SK_ATTR_VOL_INFO | SK_ATTR_VOL_SIZE | SK_ATTR_VOL_MOUNTPOINT;
  EXPECT_EQ(EINVAL, sk::sys_getattrlist(u.str("/al/dir"), u.buf(&vol, sizeof(vol)),
                                        u.buf(buf, sizeof(buf)), sizeof(buf), 0));
  ASSERT_EQ(0, sk::sys_getattrlist(u.str("/al"), u.buf(&vol, sizeof(vol)), u.buf(buf, sizeof(buf)),
                                   sizeof(buf), 0));
  unpacker v{buf};
  EXPECT_EQ(1000u * 4096u, v.get<uint64_t>());
  EXPECT_EQ("/al", v.str());
  EXPECT_EQ(EFAULT, sk::sys_getattrlist(u.str("/al/file.txt"), 0x10, u.buf(buf, sizeof(buf)),
                                        sizeof(buf), 0));
  // The directory form is the file system's readdirattr, which the tree does not have.
  int fd = -1, eof = 0;
  ASSERT_EQ(0, open_path(u, "/al", SK_O_RDONLY, &fd));
  uint32_t count = 10, base = 0, state = 0;
  EXPECT_EQ(ENOTSUP, sk::sys_getdirentriesattr(fd, u.buf(&al, sizeof(al)), u.buf(buf, sizeof(buf)),
                                               sizeof(buf), u.buf(&count, 4), u.buf(&base, 4),
                                               u.buf(&state, 4), 0, &eof));
  EXPECT_EQ(1u, fs.calls(vnop_readdirattr_desc));
  EXPECT_EQ(0, sk::sys_close(fd));
}

} // namespace

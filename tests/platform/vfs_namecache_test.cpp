// The name cache: positive hits hand out an I/O count, negative entries answer ENOENT, misses 0;
// "." and ".." are never held; entries go with purges, with reclaim of either vnode, with look-ups
// that do not want them, and with age when the cache is full; vnode creation enters the name when
// the component asks; and a file system's look-up served from the cache through VNOP_LOOKUP.
#include "vfs_probe.h"

#include "support/tinyfs.h"

using namespace vfstest;

namespace {

struct dir_and_files {
  probe_node d{"d"}, a{"a"}, b{"b"};
  mount_t mp;
  vnode_t dvp, avp, bvp;
  explicit dir_and_files(mount_t m) : mp(m) {
    dvp = make_vnode(mp, &d, {.type = VDIR});
    make_opts o;
    o.dvp = dvp;
    avp = make_vnode(mp, &a, o);
    bvp = make_vnode(mp, &b, o);
  }
  ~dir_and_files() {
    for (vnode_t vp : {avp, bvp, dvp})
      if (sk::vnode_iocount(vp)) vnode_put(vp);
    vflush(mp, nullptr, FORCECLOSE); // before the nodes go
  }
};

int lookup(vnode_t dvp, const std::string &name, vnode_t *vpp, uint32_t flags = MAKEENTRY,
           uint32_t op = LOOKUP) {
  struct componentname c = cn(name, flags, op);
  return cache_lookup(dvp, vpp, &c);
}

void enter(vnode_t dvp, vnode_t vp, const std::string &name) {
  struct componentname c = cn(name);
  cache_enter(dvp, vp, &c);
}

TEST(NameCache, PositiveHitsNegativeEntriesAndMisses) {
  probe_mount m;
  dir_and_files f(m.mp());
  enter(f.dvp, f.avp, "alpha");
  enter(f.dvp, nullptr, "ghost");
  vnode_t vp = nullptr;
  int before = sk::vnode_iocount(f.avp);
  EXPECT_EQ(-1, lookup(f.dvp, "alpha", &vp));
  EXPECT_EQ(f.avp, vp);
  EXPECT_EQ(before + 1, sk::vnode_iocount(f.avp));
  vnode_put(vp);
  EXPECT_EQ(ENOENT, lookup(f.dvp, "ghost", &vp));
  EXPECT_EQ(nullptr, vp);
  EXPECT_EQ(0, lookup(f.dvp, "nothing", &vp));
  EXPECT_EQ(0, lookup(f.dvp, "alph", &vp)); // names compare whole, byte for byte
  EXPECT_EQ(0, lookup(f.dvp, "ALPHA", &vp));
  EXPECT_EQ(0, lookup(f.avp, "alpha", &vp)); // per directory

  // A name entered again replaces its entry.
  enter(f.dvp, f.bvp, "alpha");
  EXPECT_EQ(-1, lookup(f.dvp, "alpha", &vp));
  EXPECT_EQ(f.bvp, vp);
  vnode_put(vp);
  enter(f.dvp, f.avp, "ghost");
  EXPECT_EQ(-1, lookup(f.dvp, "ghost", &vp));
  vnode_put(vp);
}

TEST(NameCache, LookUpsThatDoNotWantAnEntryRemoveIt) {
  probe_mount m;
  dir_and_files f(m.mp());
  vnode_t vp = nullptr;
  struct {
    const char *what;
    vnode_t target; // NULL: a negative entry
    uint32_t flags, op;
  } cases[] = {
      {"positive without MAKEENTRY", f.avp, ISLASTCN, LOOKUP},
      {"negative without MAKEENTRY", nullptr, ISLASTCN, LOOKUP},
      {"negative met by CREATE", nullptr, MAKEENTRY | ISLASTCN, CREATE},
      {"negative met by RENAME", nullptr, MAKEENTRY | ISLASTCN, RENAME},
  };
  for (auto &c : cases) {
    enter(f.dvp, c.target, "n");
    EXPECT_EQ(0, lookup(f.dvp, "n", &vp, c.flags, c.op)) << c.what;
    EXPECT_EQ(nullptr, vp) << c.what;
    EXPECT_EQ(0, lookup(f.dvp, "n", &vp)) << c.what << ": the entry is gone";
  }
  // DELETE of a negative name still answers ENOENT.
  enter(f.dvp, nullptr, "n");
  EXPECT_EQ(ENOENT, lookup(f.dvp, "n", &vp, MAKEENTRY | ISLASTCN, DELETE));
}

TEST(NameCache, NeverHoldsDotOrDotDot) {
  probe_mount m;
  dir_and_files f(m.mp());
  size_t before = sk::namecache_entries();
  enter(f.dvp, f.dvp, ".");
  enter(f.avp, f.dvp, "..");
  enter(f.dvp, nullptr, "..");
  EXPECT_EQ(before, sk::namecache_entries());
  vnode_t vp = nullptr;
  EXPECT_EQ(0, lookup(f.dvp, ".", &vp));
  EXPECT_EQ(0, lookup(f.avp, "..", &vp));
  EXPECT_EQ(0, lookup(f.dvp, "..", &vp));
  // Names that merely start with dots are ordinary.
  enter(f.dvp, f.avp, "..a");
  EXPECT_EQ(-1, lookup(f.dvp, "..a", &vp));
  vnode_put(vp);
}

TEST(NameCache, PurgesRemoveWhatTheyName) {
  probe_mount m;
  dir_and_files f(m.mp());
  enter(f.dvp, f.avp, "a1");
  enter(f.dvp, f.avp, "a2");
  enter(f.dvp, f.bvp, "b1");
  enter(f.dvp, nullptr, "neg1");
  enter(f.dvp, nullptr, "neg2");
  enter(f.avp, f.bvp, "under-a"); // as if a were a directory
  vnode_t vp = nullptr;

  // A name entered again changes sides: a negative entry made positive stays, a positive one
  // made negative goes.
  enter(f.dvp, nullptr, "made-positive");
  enter(f.dvp, f.bvp, "made-positive");
  enter(f.dvp, f.bvp, "made-negative");
  enter(f.dvp, nullptr, "made-negative");
  size_t before = sk::namecache_entries();
  cache_purge_negatives(f.dvp);
  EXPECT_EQ(before - 3, sk::namecache_entries());
  EXPECT_EQ(0, lookup(f.dvp, "neg1", &vp));
  EXPECT_EQ(0, lookup(f.dvp, "neg2", &vp));
  EXPECT_EQ(0, lookup(f.dvp, "made-negative", &vp));
  EXPECT_EQ(-1, lookup(f.dvp, "made-positive", &vp));
  vnode_put(vp);
  EXPECT_EQ(-1, lookup(f.dvp, "b1", &vp));
  vnode_put(vp);

  cache_purge(f.avp); // entries leading to a, and those under a
  EXPECT_EQ(0, lookup(f.dvp, "a1", &vp));
  EXPECT_EQ(0, lookup(f.dvp, "a2", &vp));
  EXPECT_EQ(0, lookup(f.avp, "under-a", &vp));
  EXPECT_EQ(-1, lookup(f.dvp, "b1", &vp));
  vnode_put(vp);
}

TEST(NameCache, ReclaimOfEitherVnodeRemovesTheEntry) {
  probe_mount m;
  dir_and_files f(m.mp());
  enter(f.dvp, f.avp, "a");
  enter(f.dvp, f.bvp, "b");
  enter(f.dvp, nullptr, "neg");
  size_t before = sk::namecache_entries();
  vnode_recycle(f.avp);
  vnode_put(f.avp);
  EXPECT_EQ(before - 1, sk::namecache_entries());
  vnode_t vp = nullptr;
  EXPECT_EQ(0, lookup(f.dvp, "a", &vp));
  // The directory goes: everything under it goes.
  vnode_recycle(f.bvp);
  vnode_put(f.bvp);
  vnode_recycle(f.dvp);
  vnode_put(f.dvp);
  EXPECT_TRUE(sk::vnode_isdead(f.dvp));
  EXPECT_EQ(before - 3, sk::namecache_entries());
}

TEST(NameCache, HitOnAnIdleVnodeTakesItBack) {
  probe_mount m;
  dir_and_files f(m.mp());
  enter(f.dvp, f.avp, "a");
  vnode_put(f.avp);
  EXPECT_EQ(1, f.a.inactives.load());
  vnode_t vp = nullptr;
  ASSERT_EQ(-1, lookup(f.dvp, "a", &vp));
  EXPECT_EQ(1, sk::vnode_iocount(vp));
  // It was taken off the free list: a full table cannot reuse it while it is held.
  vnode_put(vp);
  EXPECT_EQ(1, f.a.inactives.load()); // a look-up alone does not run inactive again
}

TEST(NameCache, CreationEntersTheNameWhenAsked) {
  probe_node d{"d"}, a{"a"}, b{"b"}, c{"c"};
  probe_mount m;
  vnode_t dvp = make_vnode(m.mp(), &d, {.type = VDIR});
  std::string na = "na", nb = "nb", nc = "nc";
  struct componentname ca = cn(na), cb = cn(nb), cc = cn(nc);
  make_opts o;
  o.dvp = dvp;
  o.flags = 0;
  o.cnp = &ca;
  vnode_t avp = make_vnode(m.mp(), &a, o); // MAKEENTRY, no NOCACHE: entered
  o.flags = VNFS_NOCACHE;
  o.cnp = &cb;
  vnode_t bvp = make_vnode(m.mp(), &b, o);
  o.flags = VNFS_CANTCACHE;
  o.cnp = &cc;
  vnode_t cvp = make_vnode(m.mp(), &c, o);
  vnode_t vp = nullptr;
  EXPECT_EQ(-1, lookup(dvp, "na", &vp));
  EXPECT_EQ(avp, vp);
  vnode_put(vp);
  EXPECT_EQ(0, lookup(dvp, "nb", &vp));
  EXPECT_EQ(0, lookup(dvp, "nc", &vp));
  // Every vnode is named after its component.
  const char *name = vnode_getname(bvp);
  EXPECT_STREQ("nb", name);
  vnode_putname(name);
  // A vnode that can't be cached never is.
  enter(dvp, cvp, "nc");
  EXPECT_EQ(0, lookup(dvp, "nc", &vp));
  for (vnode_t v : {avp, bvp, cvp, dvp}) vnode_put(v);
}

TEST(NameCache, OldestEntriesGoWhenFull) {
  probe_mount m;
  dir_and_files f(m.mp());
  size_t old = sk::namecache_set_limit(sk::namecache_entries() + 2);
  enter(f.dvp, f.avp, "first");
  enter(f.dvp, f.bvp, "second");
  enter(f.dvp, nullptr, "third");
  vnode_t vp = nullptr;
  EXPECT_EQ(0, lookup(f.dvp, "first", &vp));
  EXPECT_EQ(-1, lookup(f.dvp, "second", &vp));
  vnode_put(vp);
  EXPECT_EQ(ENOENT, lookup(f.dvp, "third", &vp));
  sk::namecache_set_limit(old);
}

TEST(NameCache, FileSystemLookUpIsServedFromTheCache) {
  ASSERT_EQ(0, kt::tinyfs_register());
  kt::tinyfs *fs = nullptr;
  ASSERT_EQ(0, kt::tinyfs::mount({}, nullptr, "/mnt/namecache", 0, &fs));
  vnode_t root = nullptr;
  ASSERT_EQ(0, fs->root(&root));
  vfs_context_t ctx = vfs_context_current();
  std::string two = "2", missing = "missing";

  struct componentname c = cn(two, MAKEENTRY | ISLASTCN);
  vnode_t vp = nullptr;
  ASSERT_EQ(0, VNOP_LOOKUP(root, &vp, &c, ctx));
  uint64_t created = sk::vnode_get_stats().created;
  vnode_put(vp);
  vnode_t again = nullptr;
  EXPECT_EQ(-1, lookup(root, "2", &again)); // entered by the vnode's creation
  EXPECT_EQ(vp, again);
  vnode_put(again);
  c = cn(two, MAKEENTRY | ISLASTCN);
  ASSERT_EQ(0, VNOP_LOOKUP(root, &again, &c, ctx));
  EXPECT_EQ(vp, again);
  EXPECT_EQ(created, sk::vnode_get_stats().created);
  vnode_put(again);

  // A missing name leaves a negative entry for a plain look-up, none for a create.
  struct componentname cm = cn(missing, MAKEENTRY | ISLASTCN, CREATE);
  EXPECT_EQ(EJUSTRETURN, VNOP_LOOKUP(root, &vp, &cm, ctx));
  EXPECT_EQ(0, lookup(root, "missing", &vp));
  cm = cn(missing, MAKEENTRY | ISLASTCN, LOOKUP);
  EXPECT_EQ(ENOENT, VNOP_LOOKUP(root, &vp, &cm, ctx));
  EXPECT_EQ(ENOENT, lookup(root, "missing", &vp));
  vnode_put(root);
  ASSERT_EQ(0, fs->unmount(0));
  EXPECT_EQ(0, lookup(root, "missing", &vp)); // the directory is gone, and its entries
}

} // namespace

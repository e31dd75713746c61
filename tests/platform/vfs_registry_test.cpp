// The registry of file system types: operation vectors built from descriptor tables (listed
// slots, the default entry, vn_default_error when there is none), refused registrations, type
// numbers and look-up by name, unregistration refused while mounted, and the kernel's default
// vnode handlers.
#include "vfs_probe.h"

#include "support/tinyfs.h"

using namespace vfstest;

namespace {

// The three handlers return distinct values, also different from ENOTSUP, so the result of a VNOP
// call tells which function its slot holds.
int h_lookup(struct vnop_lookup_args *) { return 1001; }
int h_read(struct vnop_read_args *) { return 1002; }
int h_default(void *) { return 1003; }
int h_inactive(struct vnop_inactive_args *) { return 0; }
// make_with gives its vnodes no fsnode, so there is nothing to free here; the handler only
// detaches the vnode from its file system data.
int h_reclaim(struct vnop_reclaim_args *ap) {
  vnode_clearfsnode(ap->a_vp);
  return 0;
}
int vfs_mount_nop(mount_t, vnode_t, user_addr_t, vfs_context_t) { return 0; }

struct vfsops g_ops = [] {
  struct vfsops o = {};
  o.vfs_mount = vfs_mount_nop;
  return o;
}();

// One registration of a test type, removed at the end of the test.
struct test_type {
  // Null until add() succeeds; the registration stores the built vector here through desc.
  int (**vector)(void *) = nullptr;
  std::vector<struct vnodeopv_entry_desc> entries;
  struct vnodeopv_desc desc = {};
  // list points to desc, and desc to vector and entries, all inside this object. A copied or moved
  // test_type would still point into the old one, so keep each where it was built.
  struct vnodeopv_desc *list[1] = {&desc};
  struct vfs_fsentry fe = {};
  vfstable_t handle = nullptr;

  test_type(const char *name, std::vector<struct vnodeopv_entry_desc> e, uint32_t flags) {
    entries = std::move(e);
    // The null pair ends the table, so callers leave it out and {} still makes a valid, empty
    // table. It must be appended before entries.data() is taken below, as push_back may move the
    // storage.
    entries.push_back({nullptr, nullptr});
    desc = {&vector, entries.data()};
    fe.vfe_vfsops = &g_ops;
    fe.vfe_vopcnt = 1;
    fe.vfe_opvdescs = list;
    // The name and its NUL must fit the field.
    strcpy(fe.vfe_fsname, name);
    fe.vfe_flags = flags;
  }
  // Separate from the constructor so that a test can change fe first, as the refusal cases and the
  // fixed type numbers do.
  int add() { return vfs_fsadd(&fe, &handle); }
  // A test that removes the type itself, or whose add() was refused, must set handle to null so
  // that nothing is removed here. Mounts of the type must be gone by now: removal answers EBUSY
  // while one exists, and the result is not checked.
  ~test_type() {
    if (handle) vfs_fsremove(handle);
  }
};

// The vnode comes back with the I/O count of its creation, which the caller drops with vnode_put.
vnode_t make_with(mount_t mp, int (**vector)(void *)) {
  struct vnode_fsparam p = {};
  p.vnfs_mp = mp;
  p.vnfs_vtype = VREG;
  p.vnfs_vops = vector;
  p.vnfs_flags = VNFS_NOCACHE;
  vnode_t vp = nullptr;
  EXPECT_EQ(0, vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &p, &vp));
  return vp;
}

TEST(VfsRegistry, VectorTakesListedSlotsAndTheDefaultEntryElsewhere) {
  test_type with_default("vt_dflt",
                         {{&vnop_default_desc, (VOPFUNC)h_default},
                          {&vnop_lookup_desc, (VOPFUNC)h_lookup},
                          {&vnop_read_desc, (VOPFUNC)h_read},
                          {&vnop_inactive_desc, (VOPFUNC)h_inactive},
                          {&vnop_reclaim_desc, (VOPFUNC)h_reclaim}},
                         VFS_TBLNOTYPENUM);
  test_type without_default("vt_nodflt",
                            {{&vnop_lookup_desc, (VOPFUNC)h_lookup},
                             {&vnop_inactive_desc, (VOPFUNC)h_inactive},
                             {&vnop_reclaim_desc, (VOPFUNC)h_reclaim}},
                            VFS_TBLNOTYPENUM);
  ASSERT_EQ(0, with_default.add());
  ASSERT_EQ(0, without_default.add());
  ASSERT_NE(nullptr, with_default.vector);
  ASSERT_NE(nullptr, without_default.vector);

  mount_t m1 = sk::fake_mount("vt_dflt");
  mount_t m2 = sk::fake_mount("vt_nodflt");
  vnode_t v1 = make_with(m1, with_default.vector);
  vnode_t v2 = make_with(m2, without_default.vector);
  vfs_context_t ctx = vfs_context_current();
  struct componentname c = cn("x");
  vnode_t out = nullptr;
  // Neither table lists fsync, so v1 reaches h_default (1003) and v2 vn_default_error (ENOTSUP).
  // Read is listed for v1 only: 1002 against ENOTSUP.
  struct {
    vnode_t vp;
    int lookup, read, fsync;
  } cases[] = {{v1, 1001, 1002, 1003}, {v2, 1001, ENOTSUP, ENOTSUP}};
  for (auto &k : cases) {
    EXPECT_EQ(k.lookup, VNOP_LOOKUP(k.vp, &out, &c, ctx));
    EXPECT_EQ(k.read, VNOP_READ(k.vp, nullptr, 0, ctx));
    EXPECT_EQ(k.fsync, VNOP_FSYNC(k.vp, MNT_WAIT, ctx));
  }
  // Every slot is filled.
  for (int i = 0; i < VNOP_NUMOPS; i++) {
    EXPECT_NE(nullptr, with_default.vector[i]) << vfs_op_descs[i]->vdesc_name;
    EXPECT_NE(nullptr, without_default.vector[i]) << vfs_op_descs[i]->vdesc_name;
  }
  // Write is in neither table; comparing the pointers shows which function fills the slot without
  // calling it.
  EXPECT_EQ((VOPFUNC)vn_default_error, without_default.vector[VNOP_SLOT_write]);
  EXPECT_EQ((VOPFUNC)h_default, with_default.vector[VNOP_SLOT_write]);
  // Order matters: drop the creation counts, flush the vnodes, remove the mounts, and only then
  // unregister, which is refused while a mount exists.
  vnode_put(v1);
  vnode_put(v2);
  vflush(m1, nullptr, FORCECLOSE);
  vflush(m2, nullptr, FORCECLOSE);
  sk::fake_unmount(m1);
  sk::fake_unmount(m2);

  // Unregistering clears the vector pointer the registration filled.
  ASSERT_EQ(0, vfs_fsremove(with_default.handle));
  with_default.handle = nullptr;
  EXPECT_EQ(nullptr, with_default.vector);
}

TEST(VfsRegistry, DescriptorsAreNamedAndNumberedBySlot) {
  for (int i = 0; i < VNOP_NUMOPS; i++) {
    // Position and offset must agree, because the VNOP_SLOT_ numbers index both this table and the
    // operation vectors.
    EXPECT_EQ(i, vfs_op_descs[i]->vdesc_offset);
    EXPECT_EQ(0, strncmp(vfs_op_descs[i]->vdesc_name, "vnop_", 5));
  }
  EXPECT_STREQ("vnop_lookup", vnop_lookup_desc.vdesc_name);
  EXPECT_STREQ("vnop_removenamedstream", vnop_removenamedstream_desc.vdesc_name);
}

TEST(VfsRegistry, BadRegistrationsAreRefusedAndLeaveNothing) {
  // Slot and name match the real read descriptor and only the address differs, so a registry that
  // compared just those two would wrongly accept it.
  struct vnodeop_desc stranger = {VNOP_SLOT_read, "vnop_read", 0}; // not the kernel's descriptor
  struct {
    const char *what;
    const char *name;
    std::vector<struct vnodeopv_entry_desc> entries;
    int vopcnt;
    // Puts a non-null pointer in the first reserved word.
    bool reserved;
    int err;
  } cases[] = {
      {"empty name", "", {{&vnop_lookup_desc, (VOPFUNC)h_lookup}}, 1, false, EINVAL},
      {"name of 15 bytes", "abcdefghijklmno", {}, 1, false, EINVAL},
      {"no vectors", "vt_novec", {}, 0, false, EINVAL},
      {"reserved words set", "vt_resv", {}, 1, true, EINVAL},
      {"unknown descriptor", "vt_unknown", {{&stranger, (VOPFUNC)h_read}}, 1, false, EINVAL},
      {"name taken", "vfsprobe", {}, 1, false, EEXIST},
  };
  // Makes "vfsprobe" a taken name, and does so before the count below so that the count includes
  // it.
  probe_register();
  size_t types_before = sk::vfs_types().size();
  for (auto &c : cases) {
    test_type t("x", c.entries, VFS_TBLNOTYPENUM);
    memset(t.fe.vfe_fsname, 0, sizeof(t.fe.vfe_fsname));
    // Copies at most the size of the field and adds no NUL, so a name that fills it reaches the
    // registry unterminated. The empty name copies nothing and leaves zeros.
    memcpy(t.fe.vfe_fsname, c.name, std::min(strlen(c.name), sizeof(t.fe.vfe_fsname)));
    // With a count of 0 the list pointer is still set, so it is the count that gets refused.
    t.fe.vfe_vopcnt = c.vopcnt;
    if (c.reserved) t.fe.vfe_reserv[0] = &t;
    EXPECT_EQ(c.err, t.add()) << c.what;
    EXPECT_EQ(nullptr, t.vector) << c.what;
    t.handle = nullptr;
  }
  EXPECT_EQ(types_before, sk::vfs_types().size());
}

TEST(VfsRegistry, TypeNumbersFlagsAndLookUpByName) {
  test_type a("vt_a", {}, VFS_TBLNOTYPENUM | VFS_TBLLOCALVOL | VFS_TBLNATIVEXATTR);
  test_type b("vt_b", {}, VFS_TBLNOTYPENUM);
  test_type fixed("vt_fixed", {}, 0);
  // Without VFS_TBLNOTYPENUM the type keeps the number given here. clash asks for 7 too and gets
  // EEXIST although its name is free.
  fixed.fe.vfe_fstypenum = 7;
  test_type clash("vt_clash", {}, 0);
  clash.fe.vfe_fstypenum = 7;
  ASSERT_EQ(0, a.add());
  ASSERT_EQ(0, b.add());
  ASSERT_EQ(0, fixed.add());
  EXPECT_EQ(EEXIST, clash.add());
  clash.handle = nullptr;

  sk::vfs_type_info ia, ib, ifx;
  ASSERT_TRUE(sk::vfs_type_lookup("vt_a", &ia));
  ASSERT_TRUE(sk::vfs_type_lookup("vt_b", &ib));
  ASSERT_TRUE(sk::vfs_type_lookup("vt_fixed", &ifx));
  EXPECT_FALSE(sk::vfs_type_lookup("vt_none"));
  EXPECT_NE(ia.typenum, ib.typenum);
  EXPECT_EQ(7, ifx.typenum);
  EXPECT_EQ((uint32_t)(VFS_TBLNOTYPENUM | VFS_TBLLOCALVOL | VFS_TBLNATIVEXATTR), ia.flags);
  EXPECT_EQ(1, ia.vectors);
  EXPECT_EQ(0, ia.mounts);
  mount_t mp = sk::fake_mount("vt_a");
  ASSERT_NE(nullptr, mp);
  EXPECT_EQ(ia.typenum, vfs_typenum(mp));
  char name[MFSNAMELEN + 1];
  vfs_name(mp, name);
  EXPECT_STREQ("vt_a", name);
  EXPECT_STREQ("vt_a", vfs_statfs(mp)->f_fstypename);
  // The info is a snapshot, so it is fetched again to see the mount count go from 0 to 1.
  ASSERT_TRUE(sk::vfs_type_lookup("vt_a", &ia));
  EXPECT_EQ(1, ia.mounts);
  sk::fake_unmount(mp);
  bool listed = false;
  for (auto &t : sk::vfs_types()) listed |= t.name == "vt_b";
  EXPECT_TRUE(listed);
}

TEST(VfsRegistry, UnregistrationIsRefusedWhileMounted) {
  test_type t("vt_busy", {}, VFS_TBLNOTYPENUM);
  ASSERT_EQ(0, t.add());
  mount_t m1 = sk::fake_mount("vt_busy");
  // With two mounts, the refusal must last until the second is gone, not just the first.
  mount_t m2 = sk::fake_mount("vt_busy");
  EXPECT_EQ(EBUSY, vfs_fsremove(t.handle));
  EXPECT_TRUE(sk::vfs_type_lookup("vt_busy")); // still registered and usable
  // A refused removal must leave the vector in place, since vnodes of the mounted file systems are
  // called through it.
  EXPECT_NE(nullptr, t.vector);
  sk::fake_unmount(m1);
  EXPECT_EQ(EBUSY, vfs_fsremove(t.handle));
  sk::fake_unmount(m2);
  EXPECT_EQ(0, vfs_fsremove(t.handle));
  EXPECT_FALSE(sk::vfs_type_lookup("vt_busy"));
  EXPECT_EQ(EINVAL, vfs_fsremove(t.handle)); // gone
  t.handle = nullptr;
}

TEST(VfsRegistry, UnregistrationIsRefusedWhileARealMountExists) {
  ASSERT_EQ(0, kt::tinyfs_register());
  kt::tinyfs *fs = nullptr;
  ASSERT_EQ(0, kt::tinyfs::mount({}, nullptr, "/mnt/registry-busy", 0, &fs));
  EXPECT_EQ(EBUSY, kt::tinyfs_unregister());
  EXPECT_TRUE(sk::vfs_type_lookup("tinymemfs"));
  ASSERT_EQ(0, fs->unmount(0));
  EXPECT_EQ(0, kt::tinyfs_unregister());
  EXPECT_FALSE(sk::vfs_type_lookup("tinymemfs"));
  // Leaves tinyfs registered, as it was before the removal.
  EXPECT_EQ(0, kt::tinyfs_register());
}

TEST(VfsRegistry, DefaultHandlers) {
  // The nines are start values: a zero afterwards proves that the handler wrote the output.
  uint32_t count = 9;
  int eof = 9;
  struct vnop_readdirattr_args rda = {};
  rda.a_actualcount = &count;
  rda.a_eofflag = &eof;
  EXPECT_EQ(0, nop_readdirattr(&rda));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(0, eof);
  off_t allocated = 9;
  struct vnop_allocate_args aa = {};
  aa.a_bytesallocated = &allocated;
  EXPECT_EQ(0, nop_allocate(&aa));
  EXPECT_EQ(0, allocated);
  struct vnop_revoke_args ra = {};
  EXPECT_EQ(0, nop_revoke(&ra));
  struct vnop_advlock_args la = {};
  EXPECT_EQ(ENOTSUP, err_advlock(&la));
  struct vnop_copyfile_args ca = {};
  EXPECT_EQ(ENOTSUP, err_copyfile(&ca));
  struct vnop_searchfs_args sa = {};
  EXPECT_EQ(ENOTSUP, err_searchfs(&sa));
  // The literal pins the number behind ENOTSUP, and the null argument shows that the handler does
  // not read its arguments.
  EXPECT_EQ(45, vn_default_error(nullptr));
}

} // namespace

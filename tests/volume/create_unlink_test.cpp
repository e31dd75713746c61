// Creating and removing names on real volumes mounted through the stand-in: what create, mknod,
// mkdir and symlink refuse before anything is allocated (types, device numbers, target lengths),
// what unlink and rmdir refuse (directories, read-only and core system files, attribute inodes,
// busy files under a Carbon-style delete) and what link refuses (directories, read-only,
// offline and system files, too many names), each leaving the volume unchanged.
#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "volume/mount_cases.h"

#include "sk/testctl.h"

#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_vnops.h"
#include "ntfs_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using kt::name_of;

// The names of the copy are listed before it is mounted.
class CreateUnlink : public kt::MountedFixtureTest {
protected:
	// The mount is left to SetUp, because the names must be read from the image before the driver
	// has it.
	CreateUnlink()
		: MountedFixtureTest(kt::FixtureVolume::rw().mounted_by_test())
	{
	}
	// The order matters: the base class comes first, then fls reads the image as it was, then the
	// image is mounted. Each step is wrapped in an ASSERT, so a failed mount stops here and no
	// test goes on with a null root_.
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(MountedFixtureTest::SetUp());
		ASSERT_EQ(0, kt::run("fls -r -p " + kt::shq(img_), &names_before_));
		ASSERT_NO_FATAL_FAILURE(mount());
		ASSERT_EQ(0, VFS_ROOT(m_->mp, &root_, vfs_context_current()));
		// VFS_ROOT hands back a referenced vnode. The reference goes into held_, and root_ is a
		// plain copy of the pointer that owns nothing.
		held_.push_back(root_);
	}
	// The names of the volume are those it had and the checker finds nothing wrong.
	void expect_unchanged()
	{
		// Call this after unmount(): both tools read the image file, not the mounted volume. The
		// fls text is compared whole, record numbers included, so a name that moved to another
		// record shows up as well as one that came or went.
		std::string now, report;
		EXPECT_EQ(0, kt::run("fls -r -p " + kt::shq(img_), &now));
		EXPECT_EQ(names_before_, now);
		EXPECT_EQ(0, mount_test::fsck(img_, &report)) << report;
	}

	// What fls printed before the mount, kept as raw text for expect_unchanged.
	std::string names_before_;
	vnode_t root_ = nullptr;
};

// Requests refused before a record is allocated: no name appears and the volume stays
// consistent.
TEST_F(CreateUnlink, CreationsRefusedUpFront)
{
	struct Case {
		const char *what;
		// The log prints the type as its number: VBAD is 8 when the types are counted from VNON at
		// 0, hence the 0x8 in its message.
		enum vtype type;
		bool rdev;
		// A null pointer means no link at all, while "" is a link with an empty target. The word
		// "long" is a marker that the loop swaps for long_target.
		const char *target; // symlink when set
		int err;
		// Looked for as a part of the log, so text around it does not matter.
		const char *message;
	} cases[] = {
		{"a block device without a device number", VBLK, false, nullptr, EINVAL,
		 "va_type is VBLK but va_rdev is not specified!"},
		{"a character device without a device number", VCHR, false, nullptr, EINVAL,
		 "va_type is VCHR but va_rdev is not specified!"},
		{"a type no file system makes", VBAD, false, nullptr, ENOTSUP,
		 "Tried to create inode of type 0x8 which is not supported at present."},
		{"an empty link target", VLNK, false, "", EINVAL,
		 "Invalid symbolic link target length 0, returning EINVAL."},
		{"a link target of 1025 bytes", VLNK, false, "long", ENAMETOOLONG,
		 "Invalid symbolic link target length 1025, returning ENAMETOOLONG."},
	};
	const std::string long_target(1025, 'x');
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string name = "new_name";
		struct componentname cn = name_of(name, CREATE);
		struct vnode_attr va;
		// VATTR_INIT resets the masks and flags but not the values, so the whole structure is
		// zeroed first.
		std::memset(&va, 0, sizeof(va));
		VATTR_INIT(&va);
		// VATTR_SET stores the value and also marks the field as given. The device rows leave
		// va_rdev unmarked, which is what their messages complain about; the zero left by memset
		// does not count as a device number.
		VATTR_SET(&va, va_type, c.type);
		VATTR_SET(&va, va_mode, 0644);
		if (c.rdev)
			VATTR_SET(&va, va_rdev, 0x0103);
		vnode_t vp = nullptr;
		// Cleared for each case, so that a message logged by an earlier one cannot satisfy the
		// check below.
		sk::log_clear();
		int err;
		if (c.target) {
			// strcmp gives 0 just for "long", so the empty target passes through as it is. The
			// copy is needed because the call takes a writable char pointer.
			std::string t = strcmp(c.target, "long") ? c.target : long_target;
			err = VNOP_SYMLINK(root_, &vp, &cn, &va, t.data(), vfs_context_current());
		} else if (c.type == VBLK || c.type == VCHR || c.type == VBAD) {
			err = VNOP_MKNOD(root_, &vp, &cn, &va, vfs_context_current());
		} else {
			err = VNOP_CREATE(root_, &vp, &cn, &va, vfs_context_current());
		}
		EXPECT_EQ(c.err, err);
		// A refused call must hand out no vnode, so there is also no reference to drop here.
		EXPECT_EQ(nullptr, vp);
		EXPECT_TRUE(sk::log_contains(c.message));
	}
	ASSERT_NO_FATAL_FAILURE(unmount());
	expect_unchanged();
}

// Names that unlink and rmdir refuse to remove, checked in the order the refusals apply.
TEST_F(CreateUnlink, RemovalsRefused)
{
	vnode_t names = get("names"), file = get("names/lower.txt"), size0 = get("size_0.bin");
	ASSERT_TRUE(names && file && size0);
	// The setups below change this in-memory inode directly. Each has an undo that puts the old
	// value back, or the next row using lower.txt would be refused for the wrong reason.
	ntfs_inode *ni = NTFS_I(file);
	struct Case {
		const char *what;
		// Passed straight to the call with no look-up before it, so a row can pair vnodes that no
		// path would give, such as a directory as its own parent or a file as the parent.
		vnode_t dir, target;
		const char *name;
		// Reaches VNOP_REMOVE alone. The busy row needs both this flag and a raised nr_opens to
		// get EBUSY.
		int flags;
		bool rmdir;
		std::function<void()> setup, undo;
		int err;
	} cases[] = {
		{"unlink of a directory", root_, names, "names", 0, false, nullptr, nullptr, EPERM},
		{"a target that is its own parent", names, names, "names", 0, true, nullptr, nullptr,
		 EINVAL},
		{"a parent that is not a directory", file, size0, "size_0.bin", 0, false, nullptr,
		 nullptr, ENOTDIR},
		{"a read-only file", names, file, "lower.txt", 0, false,
		 [&] { ni->file_attributes |= FILE_ATTR_READONLY; },
		 [&] { ni->file_attributes &= ~FILE_ATTR_READONLY; }, EPERM},
		{"a reparse point", names, file, "lower.txt", 0, false,
		 [&] { ni->file_attributes |= FILE_ATTR_REPARSE_POINT; },
		 [&] { ni->file_attributes &= ~FILE_ATTR_REPARSE_POINT; }, ENOTSUP},
		{"an open file under a Carbon-style delete", names, file, "lower.txt",
		 VNODE_REMOVE_NODELETEBUSY, false, [&] { ni->nr_opens++; }, [&] { ni->nr_opens--; },
		 EBUSY},
		{"$MFT", root_, m_->vol->mft_ni->vn, "$MFT", 0, false, nullptr, nullptr, EPERM},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.setup)
			c.setup();
		std::string n = c.name;
		struct componentname cn = name_of(n, DELETE);
		const int err = c.rmdir ? VNOP_RMDIR(c.dir, c.target, &cn, vfs_context_current()) :
					  VNOP_REMOVE(c.dir, c.target, &cn, c.flags, vfs_context_current());
		// An EXPECT and not an ASSERT: the undo must still run after a mismatch.
		EXPECT_EQ(c.err, err);
		if (c.undo)
			c.undo();
	}
	ASSERT_NO_FATAL_FAILURE(unmount());
	expect_unchanged();
}

// Links refused before anything changes, in the order the refusals apply.
TEST_F(CreateUnlink, LinksRefused)
{
	vnode_t names = get("names"), file = get("names/lower.txt"), size0 = get("size_0.bin");
	ASSERT_TRUE(names && file && size0);
	// The undo of the link count row writes back 1, not a saved value, so lower.txt must have
	// exactly one name on the volume.
	ntfs_inode *ni = NTFS_I(file);
	struct Case {
		const char *what;
		vnode_t target, dir;
		// The row past 65535 names sets link_count to 0xFFFF, which is 65535, so the link asked
		// for would be number 65536.
		std::function<void()> setup, undo;
		int err;
	} cases[] = {
		{"into a file", file, size0, nullptr, nullptr, ENOTDIR},
		{"of a directory", names, root_, nullptr, nullptr, EPERM},
		{"of a read-only file", file, root_, [&] { ni->file_attributes |= FILE_ATTR_READONLY; },
		 [&] { ni->file_attributes &= ~FILE_ATTR_READONLY; }, EPERM},
		{"of an offline file", file, root_, [&] { ni->file_attributes |= FILE_ATTR_OFFLINE; },
		 [&] { ni->file_attributes &= ~FILE_ATTR_OFFLINE; }, EPERM},
		{"past 65535 names", file, root_, [&] { ni->link_count = 0xFFFF; },
		 [&] { ni->link_count = 1; }, EMLINK},
		{"of $MFT", m_->vol->mft_ni->vn, root_, nullptr, nullptr, EPERM},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.setup)
			c.setup();
		// One name serves all rows, since none may create it. A link that went through by mistake
		// would show as another_name in the fls listing.
		std::string n = "another_name";
		struct componentname cn = name_of(n, CREATE);
		EXPECT_EQ(c.err, VNOP_LINK(c.target, c.dir, &cn, vfs_context_current()));
		if (c.undo)
			c.undo();
	}
	ASSERT_NO_FATAL_FAILURE(unmount());
	expect_unchanged();
}

// Renames refused before anything changes, and a rename of a name to exactly itself.
TEST_F(CreateUnlink, RenamesRefusedOrWithoutChange)
{
	vnode_t names = get("names"), tiny = get("tiny"), size0 = get("size_0.bin");
	ASSERT_TRUE(names && tiny && size0);
	// The read-only and reparse rows alter size_0.bin here in memory and restore it, as the last
	// row renames the same file and expects 0.
	ntfs_inode *ni = NTFS_I(size0);
	struct Case {
		const char *what;
		// The source is fdir, from and fname; the destination is tdir, to and tname. A null "to"
		// says that the new name does not exist yet, as the kernel passes it after a look-up that
		// found nothing.
		vnode_t fdir, from;
		const char *fname;
		vnode_t tdir, to;
		const char *tname;
		std::function<void()> setup, undo;
		int err;
	} cases[] = {
		{"a file over a directory", root_, size0, "size_0.bin", root_, names, "names", nullptr,
		 nullptr, EISDIR},
		{"a directory over a file", root_, tiny, "tiny", root_, size0, "size_0.bin", nullptr,
		 nullptr, ENOTDIR},
		{"over its own directory", root_, size0, "size_0.bin", root_, root_, ".", nullptr,
		 nullptr, ENOTEMPTY},
		{"a directory onto itself as its own parent", tiny, tiny, ".", root_, nullptr, "new",
		 nullptr, nullptr, EINVAL},
		{"a read-only file", root_, size0, "size_0.bin", names, nullptr, "new",
		 [&] { ni->file_attributes |= FILE_ATTR_READONLY; },
		 [&] { ni->file_attributes &= ~FILE_ATTR_READONLY; }, EPERM},
		{"a reparse point", root_, size0, "size_0.bin", names, nullptr, "new",
		 [&] { ni->file_attributes |= FILE_ATTR_REPARSE_POINT; },
		 [&] { ni->file_attributes &= ~FILE_ATTR_REPARSE_POINT; }, ENOTSUP},
		{"$MFT", root_, m_->vol->mft_ni->vn, "$MFT", names, nullptr, "new", nullptr, nullptr,
		 EPERM},
		{"a name to exactly itself", root_, size0, "size_0.bin", root_, size0, "size_0.bin",
		 nullptr, nullptr, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.setup)
			c.setup();
		std::string fn = c.fname, tn = c.tname;
		// The two operations are those the kernel sets for a rename: DELETE for the name that goes
		// and RENAME for the one that comes.
		struct componentname fcn = name_of(fn, DELETE), tcn = name_of(tn, RENAME);
		EXPECT_EQ(c.err, VNOP_RENAME(c.fdir, c.from, &fcn, c.tdir, c.to, &tcn,
					     vfs_context_current()));
		if (c.undo)
			c.undo();
	}
	ASSERT_NO_FATAL_FAILURE(unmount());
	// The last row succeeds, so this listing is what shows that renaming a name to itself left the
	// directory alone.
	expect_unchanged();
}

} // namespace

namespace {

// What a shell session does to names, end to end on one mount: files, a directory, a symbolic
// link, a FIFO and a device are made, written, linked, renamed (across directories and in letter
// case only) and removed again; after the unmount the names ntfsls lists, the data ntfscat
// reads and the checker's verdict are as the session left them.
TEST_F(CreateUnlink, NamesComeAndGoOnARealVolume)
{
	auto attr = [](enum vtype type, int vaflags = 0) {
		struct vnode_attr va;
		std::memset(&va, 0, sizeof(va));
		VATTR_INIT(&va);
		VATTR_SET(&va, va_type, type);
		VATTR_SET(&va, va_mode, 0644);
		// va_vaflags has no mark of its own and is assigned directly. It must come after
		// VATTR_INIT, which clears it.
		va.va_vaflags = vaflags;
		return va;
	};
	auto make = [&](vnode_t dir, const char *name, enum vtype type, vnode_t *out,
			    int vaflags = 0) {
		std::string n = name;
		struct componentname cn = name_of(n, CREATE);
		struct vnode_attr va = attr(type, vaflags);
		// Without a device number the request would be refused with EINVAL, as
		// CreationsRefusedUpFront checks.
		if (type == VCHR)
			VATTR_SET(&va, va_rdev, (dev_t)0x0103);
		*out = nullptr;
		int err = type == VDIR ? VNOP_MKDIR(dir, out, &cn, &va, vfs_context_current()) :
			  type == VREG ? VNOP_CREATE(dir, out, &cn, &va, vfs_context_current()) :
					 VNOP_MKNOD(dir, out, &cn, &va, vfs_context_current());
		// A failed create leaves *out null and adds nothing. A create that opens an existing file
		// returns a further reference, which is held too.
		if (*out)
			held_.push_back(*out);
		return err;
	};
	vnode_t file, dir, inner, fifo, chr, again;
	ASSERT_EQ(0, make(root_, "new_file.txt", VREG, &file));
	ASSERT_EQ(0, make(root_, "newdir", VDIR, &dir));
	ASSERT_EQ(0, make(dir, "inner.bin", VREG, &inner));
	ASSERT_EQ(0, make(root_, "a_fifo", VFIFO, &fifo));
	ASSERT_EQ(0, make(root_, "a_chr", VCHR, &chr));
	// The kernel looks a name up before it creates it: names that differ only in case find
	// the file that exists.
	ASSERT_EQ(0, kt::lookup(root_, "NEW_FILE.TXT", &again, CREATE, ISLASTCN));
	EXPECT_EQ(file, again);
	vnode_put(again);
	EXPECT_EQ(0, make(root_, "new_file.txt", VREG, &again)) << "a non-exclusive create opens";
	EXPECT_EQ(file, again);
	EXPECT_EQ(EEXIST, make(root_, "new_file.txt", VREG, &again, VA_EXCLUSIVE));
	// Refused even without VA_EXCLUSIVE, unlike new_file.txt above: a system file is not opened by
	// a create.
	EXPECT_EQ(EEXIST, make(root_, "$Bitmap", VREG, &again));
	{
		std::string n = "a_link";
		struct componentname cn = name_of(n, CREATE);
		struct vnode_attr va = attr(VLNK);
		vnode_t lnk = nullptr;
		char target[] = "new_file.txt";
		ASSERT_EQ(0, VNOP_SYMLINK(root_, &lnk, &cn, &va, target, vfs_context_current()));
		held_.push_back(lnk);
	}
	const std::string text = "written through the new name\n";
	{
		std::vector<uint8_t> data(text.begin(), text.end());
		uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
		uio_addiov(uio, CAST_USER_ADDR_T(data.data()), data.size());
		// Written through the first name, before the link and the renames, so that ntfscat later
		// shows the data stayed with the file.
		ASSERT_EQ(0, VNOP_WRITE(file, uio, 0, vfs_context_current()));
		uio_free(uio);
	}
	{
		std::string n = "hard_link.txt";
		struct componentname cn = name_of(n, CREATE);
		ASSERT_EQ(0, VNOP_LINK(file, dir, &cn, vfs_context_current()));
		EXPECT_EQ(2u, NTFS_I(file)->link_count);
	}
	auto rename = [&](vnode_t fdir, vnode_t from, const char *fname, vnode_t tdir, vnode_t to,
			      const char *tname) {
		std::string fn = fname, tn = tname;
		struct componentname fcn = name_of(fn, DELETE), tcn = name_of(tn, RENAME);
		return VNOP_RENAME(fdir, from, &fcn, tdir, to, &tcn, vfs_context_current());
	};
	// With inner.bin moved to the root, hard_link.txt is the one name left in newdir.
	EXPECT_EQ(0, rename(dir, inner, "inner.bin", root_, nullptr, "moved.bin"));
	// The destination vnode is the file itself, since a look-up ignoring case finds it under the
	// new spelling. This must change the stored name, unlike a rename to the identical spelling.
	EXPECT_EQ(0, rename(root_, file, "new_file.txt", root_, file, "New_File.txt"))
			<< "a change of letter case only";
	// hard_link.txt is still inside, so the directory must be refused now and can go once that
	// name is removed below.
	EXPECT_EQ(ENOTEMPTY, ({
		std::string n = "newdir";
		struct componentname cn = name_of(n, DELETE);
		VNOP_RMDIR(root_, dir, &cn, vfs_context_current());
	}));
	{
		std::string n = "hard_link.txt";
		struct componentname cn = name_of(n, DELETE);
		ASSERT_EQ(0, VNOP_REMOVE(dir, file, &cn, 0, vfs_context_current()));
		// One of two names is gone; the file lives on as New_File.txt.
		EXPECT_EQ(1u, NTFS_I(file)->link_count);
	}
	{
		std::string n = "newdir";
		struct componentname cn = name_of(n, DELETE);
		ASSERT_EQ(0, VNOP_RMDIR(root_, dir, &cn, vfs_context_current()));
	}
	{
		std::string n = "a_fifo";
		struct componentname cn = name_of(n, DELETE);
		ASSERT_EQ(0, VNOP_REMOVE(root_, fifo, &cn, 0, vfs_context_current()));
	}
	// Read before the unmount, while the volume structure still belongs to a live mount.
	EXPECT_FALSE(NVolErrors(m_->vol));
	ASSERT_NO_FATAL_FAILURE(unmount());

	std::string ls;
	ASSERT_EQ(0, kt::run("ntfsls -f " + kt::shq(img_), &ls));
	// The newlines on both sides make this match whole lines, so a longer name containing the text
	// does not count.
	for (const char *present : {"New_File.txt", "moved.bin", "a_link", "a_chr"})
		EXPECT_NE(std::string::npos, ls.find(std::string("\n") + present + "\n")) << present;
	// The search is case-sensitive, so new_file.txt must be absent although New_File.txt is
	// listed.
	for (const char *gone : {"new_file.txt", "newdir", "a_fifo", "hard_link.txt"})
		EXPECT_EQ(std::string::npos, ls.find(std::string("\n") + gone + "\n")) << gone;
	std::string cat;
	ASSERT_EQ(0, kt::run("ntfscat " + kt::shq(img_) + " /New_File.txt", &cat));
	EXPECT_EQ(text, cat);
	std::string target;
	ASSERT_EQ(0, kt::run("ntfscat " + kt::shq(img_) + " /a_link", &target));
	// The link keeps the text it was made with; renaming its target to New_File.txt does not
	// rewrite it.
	EXPECT_EQ("new_file.txt", target);
	std::string report;
	EXPECT_EQ(0, mount_test::fsck(img_, &report)) << report;
}

} // namespace

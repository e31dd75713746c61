// The workload tester: a seeded random sequence of creates, writes at random offsets (past the
// end too), truncates, writes through a mapping, renames, links, unlinks, mkdirs, rmdirs,
// symlinks, extended attributes and fsyncs on a read-write mount of a fresh mkntfs volume,
// checked against an in-memory model as it runs (every answer, and the data read back) and,
// after the unmount, by ntfs_fsck.py and by ntfscat reading every file and stream the model
// holds. The tests run 3 seeds of 600 operations; KELVRA_WORKLOAD_SEEDS (a count of seeds) and
// KELVRA_WORKLOAD_OPS (operations per seed) make a long run.
//
// The fault variant runs the same workload while the device starts failing writes part-way (a
// window of failures, every write from some point on, or writes failing at random): a failing
// call must say so (an error, never success), and what it left behind is read back from the
// mount into the model, which must keep agreeing with every later answer; after the unmount the
// volume either checks clean and holds exactly what the model holds, or is still marked dirty
// with the extension having found errors, and every file whose data was fsync'ed (and not
// changed afterwards) still reads back intact from its record. Beside it: one write of the
// unmount failing, each in turn; every write failing from each write of the mount on; and the
// cases those runs found, on their own.
#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "support/rawvol.h"
#include "volume/mount_cases.h"

#include "sk/dev.h"
#include "sk/pager.h"
#include "sk/testctl.h"
#include "sk/vfs.h"

#include "ntfs_inode.h"
#include "ntfs_layout.h"
#include "ntfs_vnops.h"
#include "ntfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

unsigned env_or(const char *name, unsigned def)
{
	const char *v = std::getenv(name);
	return v && *v ? (unsigned)std::strtoul(v, nullptr, 10) : def;
}

std::string lower(std::string s)
{
	for (char &c : s)
		c = (char)std::tolower((unsigned char)c);
	return s;
}

// The model: inodes (files, symbolic links, directories) and the names that reach them. Names
// compare without case, as on the volume.
struct Inode {
	enum vtype type;
	bytes data;                          // file data, or a link's target
	std::map<std::string, bytes> xattrs; // stream name -> value
	unsigned links = 0;
	uint64_t mft_no = 0;                 // its record on the volume
	bool synced = false;                 // data fsync'ed and not changed since
};

struct Name {
	std::string spelling;
	int ino;
};

struct Model {
	std::vector<Inode> inodes;
	// directory inode -> lower-case name -> entry
	std::map<int, std::map<std::string, Name>> dirs;

	Name *find(int dir, const std::string &n)
	{
		auto d = dirs.find(dir);
		if (d == dirs.end())
			return nullptr;
		auto e = d->second.find(lower(n));
		return e == d->second.end() ? nullptr : &e->second;
	}
	// The model inode of a record, or -1.
	int by_mft(uint64_t mft_no) const
	{
		for (size_t i = 1; i < inodes.size(); i++)
			if (inodes[i].mft_no == mft_no && inodes[i].links)
				return (int)i;
		return -1;
	}
	int add(enum vtype type)
	{
		inodes.push_back({type, {}, {}, 0, 0, false});
		if (type == VDIR)
			dirs[(int)inodes.size() - 1];
		return (int)inodes.size() - 1;
	}
};

// Device write failures injected from one operation of a run on.
struct FaultCase {
	const char *label;
	enum { none, window, persistent, random, unmount } kind;
	uint64_t unmount_write = 0; // unmount: the one write of the unmount that fails
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.label; }

class Workload : public ::testing::Test {
protected:
	void TearDown() override
	{
		for (auto &[ino, vp] : dir_vn_)
			vnode_put(vp);
		dir_vn_.clear();
		if (m_) {
			EXPECT_EQ(0, m_->unmount());
		}
		m_.reset();
		EXPECT_EQ(0, module_.extra_allocations());
	}

	void run(unsigned seed, unsigned ops, const FaultCase &fault = {"none", FaultCase::none});

	kt::KelvraModule module_;
	std::unique_ptr<kt::VolumeMount> m_;
	std::map<int, vnode_t> dir_vn_; // directory inode of the model -> its vnode (held)
	uint64_t unmount_writes_ = 0;   // device writes of the last run's unmount
};

// The volume path of a model name in dir (directories are kept one level below the root).
std::string path_in(const std::map<int, std::string> &dir_path, int dir, const std::string &n)
{
	return dir_path.at(dir) + "/" + n;
}

uint64_t mft_of(vnode_t vp) { return NTFS_I(vp)->mft_no; }

// The dirty flag of $Volume as stored in the image (read raw: the tools refuse damaged volumes).
bool disk_dirty(const std::string &image)
{
	try {
		const std::vector<uint8_t> v = kt::RawVolume(image).attr_value(3, 0x70);
		return kt::get_le16(v, 10) & VOLUME_IS_DIRTY;
	} catch (const std::exception &e) {
		ADD_FAILURE() << "$Volume cannot be read: " << e.what();
		return true;
	}
}

// The dirty flag in $MFTMirr's copy of $Volume's record.
bool mirror_dirty(const std::string &image)
{
	try {
		kt::RawVolume rv(image);
		std::vector<uint8_t> rec = rv.read((uint64_t)rv.mftmirr_lcn * rv.cluster_size +
				3ull * rv.mft_record_size, rv.mft_record_size);
		if (!kt::RawVolume::unfix(rec))
			return false;
		for (const kt::RawAttr &a : kt::RawVolume::attributes(rec))
			if (a.type == 0x70 && !a.non_resident)
				return kt::get_le16(rec, a.value_offset + 10) & VOLUME_IS_DIRTY;
	} catch (const std::exception &) {
	}
	return false;
}

// The whole data of a file, or of a symbolic link's target, as the mount answers it.
std::optional<bytes> read_all(vnode_t vp)
{
	bytes got;
	for (;;) {
		bytes chunk(1 << 20);
		uio_t uio = uio_create(1, (off_t)got.size(), UIO_SYSSPACE, UIO_READ);
		uio_addiov(uio, CAST_USER_ADDR_T(chunk.data()), chunk.size());
		const int err = vnode_vtype(vp) == VLNK ? VNOP_READLINK(vp, uio, vfs_context_current())
							: VNOP_READ(vp, uio, 0, vfs_context_current());
		const size_t n = chunk.size() - (size_t)uio_resid(uio);
		uio_free(uio);
		if (err)
			return std::nullopt;
		got.insert(got.end(), chunk.begin(), chunk.begin() + (long)n);
		if (n == 0 || vnode_vtype(vp) == VLNK)
			return got;
	}
}

// A new regular file named n in dvp (with an iocount), or NULL after a test failure.
vnode_t create_file(vnode_t dvp, std::string n)
{
	struct componentname cn = kt::name_of(n, CREATE);
	struct vnode_attr va;
	std::memset(&va, 0, sizeof(va));
	VATTR_INIT(&va);
	VATTR_SET(&va, va_type, VREG);
	VATTR_SET(&va, va_mode, 0644);
	vnode_t vp = nullptr;
	EXPECT_EQ(0, VNOP_CREATE(dvp, &vp, &cn, &va, vfs_context_current())) << n;
	return vp;
}

// An extended attribute as the mount answers it (nullopt: there is none).
std::optional<bytes> get_xattr(vnode_t vp, const std::string &name)
{
	size_t size = 0;
	int err = VNOP_GETXATTR(vp, name.c_str(), nullptr, &size, 0, vfs_context_current());
	if (err)
		return std::nullopt;
	bytes v(size);
	uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
	uio_addiov(uio, CAST_USER_ADDR_T(v.data()), v.size());
	err = VNOP_GETXATTR(vp, name.c_str(), uio, &size, 0, vfs_context_current());
	v.resize(v.size() - (size_t)uio_resid(uio));
	uio_free(uio);
	if (err)
		return std::nullopt;
	return v;
}

void Workload::run(unsigned seed, unsigned ops, const FaultCase &fault)
{
	SCOPED_TRACE("seed " + std::to_string(seed) + ", faults " + fault.label);
	std::mt19937 rng(seed);
	auto pick = [&](unsigned n) { return (unsigned)(rng() % n); };
	const std::string image = kt::make_volume("64M", {});
	ASSERT_FALSE(image.empty());
	m_ = std::make_unique<kt::VolumeMount>(image, kt::MountSpec::rw());
	ASSERT_EQ(0, m_->err);
	Model model;
	const int root = model.add(VDIR);
	model.inodes[root].links = 1;
	vnode_t rvp;
	ASSERT_EQ(0, VFS_ROOT(m_->mp, &rvp, vfs_context_current()));
	dir_vn_[root] = rvp;
	model.inodes[root].mft_no = mft_of(rvp);
	std::map<int, std::string> dir_path = {{root, ""}};
	// Faults: from op fault_op on (when faulting), the device fails writes as the case says.
	std::mt19937 frng(seed * 7919u + (unsigned)fault.kind);
	const bool in_run = fault.kind != FaultCase::none && fault.kind != FaultCase::unmount;
	const unsigned fault_op = in_run ? ops / 4 + (unsigned)(frng() % (ops / 2 + 1)) : ops;
	bool faulting = false;
	unsigned failed_calls = 0;
	const dev_t dev = sk::dev_lookup(m_->device.c_str());
	ASSERT_NE(NODEV, dev);
	static const char *const pool[] = {"alpha", "Beta", "gamma.txt", "DELTA.bin", "epsilon",
		"zeta_with_a_longer_name_than_the_others", "eta", "Theta.dat", "iota", "kappa"};
	auto name_of = [&]() {
		std::string n = pool[pick(std::size(pool))];
		if (pick(3) == 0)
			for (char &c : n)
				c = (char)(pick(2) ? std::toupper((unsigned char)c) : std::tolower((unsigned char)c));
		return n;
	};
	auto any_dir = [&]() {
		auto it = dir_vn_.begin();
		std::advance(it, pick((unsigned)dir_vn_.size()));
		return it->first;
	};
	// A vnode of a name (an iocount the caller drops), through the look-up operation.
	auto get = [&](int dir, const std::string &n) {
		vnode_t vp = nullptr;
		EXPECT_EQ(0, kt::lookup(dir_vn_[dir], n, &vp)) << n;
		return vp;
	};
	// What the kernel's system calls do after a change: the vnodes changed get their inactive
	// run when their last reference goes.
	auto changed = [](vnode_t vp) {
		if (vp)
			sk::vnode_set_changed(vp);
	};
	// As the kernel does before it creates a name: look it up (without case here); whether the
	// volume has it must agree with the model, and an existing name is not created again.
	auto taken = [&](int dir, const std::string &n) {
		vnode_t vp = nullptr;
		const int err = kt::lookup(dir_vn_[dir], n, &vp, CREATE, ISLASTCN);
		if (vp)
			vnode_put(vp);
		EXPECT_TRUE(err == 0 || err == ENOENT || err == EJUSTRETURN) << n << ": " << err;
		const bool on_disk = err == 0;
		EXPECT_EQ(model.find(dir, n) != nullptr, on_disk) << n;
		return on_disk;
	};
	// A random existing name: its directory and entry.
	auto any_name = [&](int *dir, Name **e, enum vtype want) {
		std::vector<std::pair<int, Name *>> all;
		for (auto &[d, names] : model.dirs)
			for (auto &[k, v] : names)
				if (model.inodes[v.ino].type == want)
					all.push_back({d, &v});
		if (all.empty())
			return false;
		auto [d, v] = all[pick((unsigned)all.size())];
		*dir = d;
		*e = v;
		return true;
	};
	auto attr = [](enum vtype t) {
		struct vnode_attr va;
		std::memset(&va, 0, sizeof(va));
		VATTR_INIT(&va);
		VATTR_SET(&va, va_type, t);
		VATTR_SET(&va, va_mode, 0644);
		return va;
	};
	auto random_bytes = [&](size_t n) {
		bytes b(n);
		for (auto &c : b)
			c = (uint8_t)rng();
		return b;
	};
	// After a failed call, what the mount now holds takes the model's place: the content of an
	// inode (data, the streams the workload uses), and whether a name exists and what it names.
	auto resync_inode = [&](int ino, vnode_t vp) {
		Inode &in = model.inodes[ino];
		in.synced = false;
		if (in.type == VDIR)
			return;
		std::optional<bytes> d = read_all(vp);
		EXPECT_TRUE(d.has_value()) << "record " << in.mft_no << " cannot be read back";
		if (d)
			in.data = *d;
		if (in.type != VREG)
			return;
		in.xattrs.clear();
		for (int i = 0; i < 4; i++) {
			const std::string xn = "x" + std::to_string(i);
			if (std::optional<bytes> v = get_xattr(vp, xn))
				in.xattrs[xn] = *v;
		}
	};
	auto resync_name = [&](int dir, const std::string &n) {
		vnode_t vp = nullptr;
		const int err = kt::lookup(dir_vn_[dir], n, &vp);
		EXPECT_TRUE(err == 0 || err == ENOENT) << n << ": " << err;
		Name *e = model.find(dir, n);
		if (!vp) {
			if (e) {
				Inode &gone = model.inodes[e->ino];
				gone.links--;
				if (gone.type == VDIR && !gone.links) {
					EXPECT_TRUE(model.dirs[e->ino].empty()) << n;
					vnode_put(dir_vn_[e->ino]);
					dir_vn_.erase(e->ino);
					dir_path.erase(e->ino);
					model.dirs.erase(e->ino);
				}
				model.dirs[dir].erase(lower(n));
			}
			return;
		}
		int ino = model.by_mft(mft_of(vp));
		if (e && e->ino != ino)
			model.inodes[e->ino].links--;
		if (ino < 0) {
			ino = model.add(vnode_vtype(vp));
			model.inodes[ino].mft_no = mft_of(vp);
		}
		if (!e || e->ino != ino) {
			model.inodes[ino].links++;
			model.dirs[dir][lower(n)] = {n, ino};
		}
		if (model.inodes[ino].type == VDIR && !dir_vn_.count(ino)) {
			dir_vn_[ino] = vp;
			dir_path[ino] = dir_path.at(dir) + "/" + n;
			return;
		}
		resync_inode(ino, vp);
		vnode_put(vp);
	};
	auto reread = [&](int dir, const Name *e) {
		vnode_t vp = get(dir, e->spelling);
		if (vp) {
			resync_inode(e->ino, vp);
			vnode_put(vp);
		}
	};
	// A failed call while the device fails: the device's error reported (or a full volume),
	// nothing more to check now.
	auto failed = [&](int err) {
		EXPECT_TRUE(faulting) << "error " << err << " while the device works";
		EXPECT_TRUE(err == EIO || err == ENOSPC) << "a failed write answered " << err;
		failed_calls++;
	};
	for (unsigned op = 0; op < ops && !HasFatalFailure(); op++) {
		SCOPED_TRACE("op " + std::to_string(op));
		if (op == fault_op) {
			faulting = true;
			const uint64_t after = frng() % 40;
			switch (fault.kind) {
			case FaultCase::window:
				sk::dev_fail_after(dev, sk::dev_op_write | sk::dev_op_sync, after,
						   1 + frng() % 60);
				break;
			case FaultCase::persistent:
				sk::dev_fail_after(dev, sk::dev_op_write | sk::dev_op_sync, after, 0);
				break;
			case FaultCase::random:
				sk::dev_fail_one_in(dev, sk::dev_op_write | sk::dev_op_sync, 2 + frng() % 8,
						    frng());
				break;
			case FaultCase::none:
			case FaultCase::unmount:
				break;
			}
		}
		if (!faulting && NVolErrors(m_->vol)) {
			std::string lines;
			for (const std::string &l : sk::log_lines())
				lines += l + "\n";
			FAIL() << "the volume was marked as having errors before op " << op << ":\n"
			       << lines;
		}
		const unsigned what = pick(100);
		int dir;
		Name *e;
		if (what < 15) { // create a file, exclusively
			dir = any_dir();
			std::string n = name_of();
			if (taken(dir, n))
				continue;
			struct componentname cn = kt::name_of(n, CREATE);
			struct vnode_attr va = attr(VREG);
			va.va_vaflags = VA_EXCLUSIVE;
			vnode_t vp = nullptr;
			const int err = VNOP_CREATE(dir_vn_[dir], &vp, &cn, &va, vfs_context_current());
			changed(dir_vn_[dir]);
			changed(vp);
			if (model.find(dir, n)) {
				EXPECT_EQ(EEXIST, err) << n;
			} else if (err && faulting) {
				EXPECT_FALSE(vp) << n;
				failed(err);
				resync_name(dir, n);
			} else {
				ASSERT_EQ(0, err) << n;
				const int ino = model.add(VREG);
				model.inodes[ino].links = 1;
				model.inodes[ino].mft_no = mft_of(vp);
				model.dirs[dir][lower(n)] = {n, ino};
			}
			if (vp)
				vnode_put(vp);
		} else if (what < 35) { // write somewhere, past the end too
			if (!any_name(&dir, &e, VREG))
				continue;
			Inode &in = model.inodes[e->ino];
			const size_t off = pick((unsigned)in.data.size() + 70000);
			const bytes data = random_bytes(1 + pick(pick(4) ? 9000 : 300000));
			vnode_t vp = get(dir, e->spelling);
			ASSERT_TRUE(vp);
			bytes copy = data;
			uio_t uio = uio_create(1, (off_t)off, UIO_SYSSPACE, UIO_WRITE);
			uio_addiov(uio, CAST_USER_ADDR_T(copy.data()), copy.size());
			const int err = VNOP_WRITE(vp, uio, 0, vfs_context_current());
			changed(vp);
			const size_t left = (size_t)uio_resid(uio);
			uio_free(uio);
			vnode_put(vp);
			if (err == ENOSPC && !faulting)
				continue; // the volume is full: nothing written
			if (err && faulting) {
				// Nothing outside the range may have changed, and the file is no
				// shorter than it was.
				failed(err);
				const bytes old = in.data;
				reread(dir, e);
				EXPECT_GE(in.data.size(), std::min(old.size(), off));
				for (size_t i = 0; i < in.data.size(); i++)
					if (i < off || i >= off + data.size()) {
						const uint8_t was = i < old.size() ? old[i] : 0;
						if (in.data[i] != was) {
							ADD_FAILURE() << "a failed write changed byte " << i;
							break;
						}
					}
				continue;
			}
			ASSERT_EQ(0, err);
			ASSERT_EQ(0u, left);
			if (in.data.size() < off + data.size())
				in.data.resize(off + data.size(), 0);
			std::copy(data.begin(), data.end(), in.data.begin() + (long)off);
			in.synced = false;
		} else if (what < 42) { // truncate
			if (!any_name(&dir, &e, VREG))
				continue;
			Inode &in = model.inodes[e->ino];
			const size_t size = pick((unsigned)in.data.size() * 2 + 5000);
			vnode_t vp = get(dir, e->spelling);
			ASSERT_TRUE(vp);
			struct vnode_attr va;
			std::memset(&va, 0, sizeof(va));
			VATTR_INIT(&va);
			VATTR_SET(&va, va_data_size, size);
			const int err = VNOP_SETATTR(vp, &va, vfs_context_current());
			changed(vp);
			vnode_put(vp);
			if (err == ENOSPC && !faulting)
				continue;
			if (err && faulting) {
				// Either size, and the bytes both sizes hold unchanged.
				failed(err);
				const bytes old = in.data;
				reread(dir, e);
				const size_t common = std::min(old.size(), size);
				EXPECT_TRUE(in.data.size() == old.size() || in.data.size() == size)
						<< in.data.size() << " bytes, was " << old.size() << ", to be " << size;
				EXPECT_TRUE(in.data.size() >= common &&
					    std::equal(old.begin(), old.begin() + (long)common, in.data.begin()));
				continue;
			}
			ASSERT_EQ(0, err);
			in.data.resize(size, 0);
			in.synced = false;
		} else if (what < 47) { // a store through a mapping, inside the file
			if (!any_name(&dir, &e, VREG))
				continue;
			Inode &in = model.inodes[e->ino];
			if (in.data.empty())
				continue;
			const size_t off = pick((unsigned)in.data.size());
			bytes data = random_bytes(1 + pick((unsigned)std::min<size_t>(in.data.size() - off,
									      20000)));
			vnode_t vp = get(dir, e->spelling);
			ASSERT_TRUE(vp);
			sk::pager_mapping *pm = nullptr;
			ASSERT_EQ(0, sk::pager_map(vp, &pm));
			ASSERT_EQ(0, sk::pager_touch(pm, (off_t)off, data.size(), data.data(), true));
			sk::pager_unmap(pm);
			vnode_put(vp);
			std::copy(data.begin(), data.end(), in.data.begin() + (long)off);
			in.synced = false;
		} else if (what < 55) { // rename a file, possibly over another, possibly elsewhere
			if (!any_name(&dir, &e, VREG))
				continue;
			const int tdir = any_dir();
			std::string tn = name_of();
			Name *te = model.find(tdir, tn);
			if (te && model.inodes[te->ino].type != VREG)
				continue;
			Name src = *e;
			vnode_t fvp = get(dir, src.spelling);
			vnode_t tvp = te ? get(tdir, te->spelling) : nullptr;
			std::string fs = src.spelling;
			struct componentname fcn = kt::name_of(fs, DELETE), tcn = kt::name_of(tn, RENAME);
			const int err = VNOP_RENAME(dir_vn_[dir], fvp, &fcn, dir_vn_[tdir], tvp, &tcn,
					vfs_context_current());
			changed(dir_vn_[dir]);
			changed(dir_vn_[tdir]);
			changed(fvp);
			changed(tvp);
			if (fvp)
				vnode_put(fvp);
			if (tvp)
				vnode_put(tvp);
			if (err && faulting) {
				failed(err);
				resync_name(dir, src.spelling);
				resync_name(tdir, tn);
				continue;
			}
			ASSERT_EQ(0, err) << src.spelling << " -> " << tn;
			if (te && te->ino == src.ino && !(tdir == dir && lower(tn) == lower(src.spelling)))
				continue; // two links of one file: nothing changes
			if (te && te->ino != src.ino)
				model.inodes[te->ino].links--;
			model.dirs[dir].erase(lower(src.spelling));
			model.dirs[tdir][lower(tn)] = {tn, src.ino};
		} else if (what < 60) { // a hard link
			if (!any_name(&dir, &e, VREG))
				continue;
			const int tdir = any_dir();
			std::string tn = name_of();
			if (taken(tdir, tn))
				continue;
			vnode_t vp = get(dir, e->spelling);
			struct componentname cn = kt::name_of(tn, CREATE);
			const int err = VNOP_LINK(vp, dir_vn_[tdir], &cn, vfs_context_current());
			changed(vp);
			changed(dir_vn_[tdir]);
			vnode_put(vp);
			if (model.find(tdir, tn)) {
				EXPECT_EQ(EEXIST, err);
			} else if (err && faulting) {
				failed(err);
				resync_name(tdir, tn);
				resync_name(dir, e->spelling);
			} else {
				ASSERT_EQ(0, err);
				model.inodes[e->ino].links++;
				model.dirs[tdir][lower(tn)] = {tn, e->ino};
			}
		} else if (what < 70) { // unlink a file or a link
			const enum vtype t = pick(4) ? VREG : VLNK;
			if (!any_name(&dir, &e, t))
				continue;
			Name victim = *e;
			vnode_t vp = get(dir, victim.spelling);
			std::string n = victim.spelling;
			struct componentname cn = kt::name_of(n, DELETE);
			const int err = VNOP_REMOVE(dir_vn_[dir], vp, &cn, 0, vfs_context_current());
			changed(dir_vn_[dir]);
			changed(vp);
			vnode_put(vp);
			if (err && faulting) {
				failed(err);
				resync_name(dir, victim.spelling);
				continue;
			}
			ASSERT_EQ(0, err) << victim.spelling;
			model.inodes[victim.ino].links--;
			model.dirs[dir].erase(lower(victim.spelling));
		} else if (what < 74) { // mkdir, one level below the root
			std::string n = "dir_" + name_of();
			if (taken(root, n))
				continue;
			struct componentname cn = kt::name_of(n, CREATE);
			struct vnode_attr va = attr(VDIR);
			vnode_t vp = nullptr;
			const int err = VNOP_MKDIR(dir_vn_[root], &vp, &cn, &va, vfs_context_current());
			changed(dir_vn_[root]);
			changed(vp);
			if (model.find(root, n)) {
				EXPECT_EQ(EEXIST, err);
				if (vp)
					vnode_put(vp);
			} else if (err && faulting) {
				EXPECT_FALSE(vp) << n;
				failed(err);
				resync_name(root, n);
			} else {
				ASSERT_EQ(0, err);
				const int ino = model.add(VDIR);
				model.inodes[ino].links = 1;
				model.inodes[ino].mft_no = mft_of(vp);
				model.dirs[root][lower(n)] = {n, ino};
				dir_vn_[ino] = vp;
				dir_path[ino] = "/" + n;
			}
		} else if (what < 77) { // rmdir
			if (!any_name(&dir, &e, VDIR))
				continue;
			Name victim = *e;
			vnode_t vp = dir_vn_[victim.ino];
			std::string n = victim.spelling;
			struct componentname cn = kt::name_of(n, DELETE);
			const int err = VNOP_RMDIR(dir_vn_[dir], vp, &cn, vfs_context_current());
			changed(dir_vn_[dir]);
			changed(vp);
			if (!model.dirs[victim.ino].empty()) {
				EXPECT_EQ(ENOTEMPTY, err);
				continue;
			}
			if (err && faulting) {
				failed(err);
				resync_name(dir, victim.spelling);
				continue;
			}
			ASSERT_EQ(0, err);
			vnode_put(vp);
			dir_vn_.erase(victim.ino);
			dir_path.erase(victim.ino);
			model.dirs.erase(victim.ino);
			model.dirs[dir].erase(lower(victim.spelling));
			model.inodes[victim.ino].links = 0;
		} else if (what < 82) { // a symbolic link
			dir = any_dir();
			std::string n = "link_" + name_of();
			if (taken(dir, n))
				continue;
			std::string target = name_of() + "/" + std::to_string(pick(1000));
			struct componentname cn = kt::name_of(n, CREATE);
			struct vnode_attr va = attr(VLNK);
			vnode_t vp = nullptr;
			const int err = VNOP_SYMLINK(dir_vn_[dir], &vp, &cn, &va, target.data(),
					vfs_context_current());
			changed(dir_vn_[dir]);
			changed(vp);
			const uint64_t mft_no = vp ? mft_of(vp) : 0;
			if (vp)
				vnode_put(vp);
			if (model.find(dir, n)) {
				EXPECT_EQ(EEXIST, err);
			} else if (err && faulting) {
				failed(err);
				resync_name(dir, n);
			} else {
				ASSERT_EQ(0, err);
				const int ino = model.add(VLNK);
				model.inodes[ino].links = 1;
				model.inodes[ino].mft_no = mft_no;
				model.inodes[ino].data.assign(target.begin(), target.end());
				model.dirs[dir][lower(n)] = {n, ino};
			}
		} else if (what < 92) { // set or remove an extended attribute
			if (!any_name(&dir, &e, VREG))
				continue;
			Inode &in = model.inodes[e->ino];
			const std::string xn = "x" + std::to_string(pick(4));
			vnode_t vp = get(dir, e->spelling);
			if (pick(3)) {
				bytes v = random_bytes(pick(6000));
				bytes copy = v;
				uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
				uio_addiov(uio, CAST_USER_ADDR_T(copy.data()), copy.size());
				const int err = VNOP_SETXATTR(vp, xn.c_str(), uio, 0, vfs_context_current());
				changed(vp);
				uio_free(uio);
				if (err && faulting && err != ENOSPC) {
					failed(err);
					resync_inode(e->ino, vp);
				}
				vnode_put(vp);
				if (err) {
					ASSERT_TRUE(err == ENOSPC || faulting) << err;
					continue;
				}
				in.xattrs[xn] = v;
			} else {
				const int err = VNOP_REMOVEXATTR(vp, xn.c_str(), 0, vfs_context_current());
				changed(vp);
				if (err && faulting && in.xattrs.count(xn)) {
					failed(err);
					resync_inode(e->ino, vp);
					vnode_put(vp);
					continue;
				}
				vnode_put(vp);
				EXPECT_EQ(in.xattrs.count(xn) ? 0 : ENOATTR, err);
				in.xattrs.erase(xn);
			}
		} else if (what < 95 || (faulting && what < 98)) { // fsync (often, while faulting)
			if (!any_name(&dir, &e, VREG))
				continue;
			vnode_t vp = get(dir, e->spelling);
			const int err = VNOP_FSYNC(vp, MNT_WAIT, vfs_context_current());
			vnode_put(vp);
			if (err && faulting) {
				failed(err);
				model.inodes[e->ino].synced = false;
				continue;
			}
			EXPECT_EQ(0, err);
			model.inodes[e->ino].synced = err == 0;
		} else { // read a file back through the read operation
			if (!any_name(&dir, &e, VREG))
				continue;
			const Inode &in = model.inodes[e->ino];
			vnode_t vp = get(dir, e->spelling);
			bytes got(in.data.size() + 100);
			uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
			uio_addiov(uio, CAST_USER_ADDR_T(got.data()), got.size());
			EXPECT_EQ(0, VNOP_READ(vp, uio, 0, vfs_context_current()));
			got.resize(got.size() - (size_t)uio_resid(uio));
			uio_free(uio);
			vnode_put(vp);
			EXPECT_TRUE(got == in.data) << e->spelling << ": " << got.size() << " bytes, "
						    << in.data.size() << " in the model";
		}
	}
	if (!faulting) {
		EXPECT_FALSE(NVolErrors(m_->vol));
	}
	for (auto &[ino, vp] : dir_vn_)
		vnode_put(vp);
	dir_vn_.clear();
	// The faults go on through the unmount (a window may not be over yet).
	if (fault.kind == FaultCase::unmount) {
		faulting = true;
		sk::dev_fail_after(dev, sk::dev_op_write, fault.unmount_write, 1);
	}
	std::vector<std::string> lines = sk::log_lines();
	const bool errors_found = NVolErrors(m_->vol);
	const uint64_t writes_before = sk::dev_get_counters(dev).writes;
	ASSERT_EQ(0, m_->unmount());
	unmount_writes_ = sk::dev_get_counters(dev).writes - writes_before;
	lines.insert(lines.end(), m_->log.begin(), m_->log.end());
	const uint64_t dev_failures = sk::dev_get_counters(dev).failures;
	m_.reset();
	std::string report;
	const int verdict = mount_test::fsck(image, &report);
	const bool dirty = disk_dirty(image);
	auto log_text = [&]() {
		std::string t;
		for (const std::string &l : lines)
			t += l + "\n";
		return t;
	};
	if (faulting) {
		unsigned synced = 0;
		for (const Inode &in : model.inodes)
			synced += in.type == VREG && in.links && in.synced;
		std::printf("seed %u, faults %s from op %u: %llu device failures, %u failed calls, "
			    "%u files fsync'ed, volume %s\n", seed, fault.label, fault_op,
			    (unsigned long long)dev_failures, failed_calls, synced,
			    dirty ? "left dirty" : "clean");
	}
	if (dirty) {
		// Marked for chkdsk: only by an extension that knew of errors. Every file whose
		// data was fsync'ed and not changed since reads back intact from its record.
		EXPECT_TRUE(faulting) << "left dirty without faults:\n" << log_text();
		EXPECT_TRUE(errors_found || std::any_of(lines.begin(), lines.end(),
				[](const std::string &l) { return l.find("Run chkdsk.") != std::string::npos; }))
				<< "left dirty without errors found:\n" << log_text();
		for (const Inode &in : model.inodes) {
			if (in.type != VREG || !in.links || !in.synced)
				continue;
			std::string out;
			EXPECT_EQ(0, kt::run("icat " + kt::shq(image) + " " + std::to_string(in.mft_no) +
					" 2>/dev/null", &out)) << "record " << in.mft_no;
			EXPECT_TRUE(bytes(out.begin(), out.end()) == in.data)
					<< "record " << in.mft_no << ": " << out.size() << " bytes, "
					<< in.data.size() << " fsync'ed";
		}
		std::remove(image.c_str());
		return;
	}
	EXPECT_EQ(0, verdict) << report << (faulting ? "\nclean after faults:\n" + log_text() : "");
	// Every name, its data and its streams as an independent reader sees them.
	for (auto &[d, names] : model.dirs)
		for (auto &[k, v] : names) {
			const Inode &in = model.inodes[v.ino];
			if (in.type == VDIR)
				continue;
			const std::string path = path_in(dir_path, d, v.spelling);
			std::string out;
			EXPECT_EQ(0, kt::run("ntfscat " + kt::shq(image) + " " + kt::shq(path) +
					" 2>/dev/null", &out)) << path;
			EXPECT_TRUE(bytes(out.begin(), out.end()) == in.data) << path;
			for (auto &[xn, xv] : in.xattrs) {
				out.clear();
				EXPECT_EQ(0, kt::run("ntfscat -a 128 -n " + kt::shq(xn) + " " +
						kt::shq(image) + " " + kt::shq(path) + " 2>/dev/null",
						&out)) << path << ":" << xn;
				EXPECT_TRUE(bytes(out.begin(), out.end()) == xv)
						<< path << ":" << xn << ": " << out.size() << " bytes, "
						<< xv.size() << " in the model";
			}
		}
	std::remove(image.c_str());
}

TEST_F(Workload, SeededRandomOperationsAgreeWithTheModelAndTheReaders)
{
	const unsigned seeds = env_or("KELVRA_WORKLOAD_SEEDS", 3);
	const unsigned ops = env_or("KELVRA_WORKLOAD_OPS", 600);
	for (unsigned seed = 1; seed <= seeds && !HasFatalFailure(); seed++)
		run(seed, ops);
}

class WorkloadFaults : public Workload, public ::testing::WithParamInterface<FaultCase> {};

// A few seeds of a few hundred operations by default; KELVRA_WORKLOAD_SEEDS and
// KELVRA_WORKLOAD_OPS make a long run of these too.
TEST_P(WorkloadFaults, FailingDeviceWritesAreReportedAndNeverLeaveACleanCorruptVolume)
{
	const unsigned seeds = env_or("KELVRA_WORKLOAD_SEEDS", 2);
	const unsigned ops = env_or("KELVRA_WORKLOAD_OPS", 300);
	const unsigned first = env_or("KELVRA_WORKLOAD_FIRST_SEED", 1);
	for (unsigned seed = first; seed < first + seeds && !HasFatalFailure(); seed++)
		run(seed, ops, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Faults, WorkloadFaults,
	::testing::Values(FaultCase{"window", FaultCase::window},
			  FaultCase{"persistent", FaultCase::persistent},
			  FaultCase{"random", FaultCase::random}),
	[](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.label); });

// Cases the seeded runs found, kept on their own: what must already be on the disk when the
// device fails every write from some moment on.
TEST_F(Workload, WhatIsOnTheDiskWhenTheDeviceStopsWriting)
{
	const std::string image = kt::make_volume("64M", {});
	ASSERT_FALSE(image.empty());
	m_ = std::make_unique<kt::VolumeMount>(image, kt::MountSpec::rw());
	ASSERT_EQ(0, m_->err);
	// The dirty flag, as soon as the mount returns: written later (with other records) it
	// could follow changes it is meant to cover, and the volume would look clean.
	EXPECT_TRUE(disk_dirty(image));
	const uint64_t mft_records = kt::RawVolume(image).mft_record_count();
	// A new file in a part of $MFT that grew after the mount, written and fsync'ed: its
	// record can only be found through $MFT's own record.
	vnode_t rvp;
	ASSERT_EQ(0, VFS_ROOT(m_->mp, &rvp, vfs_context_current()));
	vnode_t vp = nullptr;
	uint64_t mft_no = 0;
	for (int i = 0; i < 200 && mft_no < mft_records + 4; i++) {
		if (vp)
			vnode_put(vp);
		vp = create_file(rvp, "f" + std::to_string(i));
		ASSERT_TRUE(vp);
		mft_no = mft_of(vp);
	}
	vnode_put(rvp);
	ASSERT_GE(mft_no, mft_records);
	bytes data(50000);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (uint8_t)(i * 7 + 3);
	bytes copy = data;
	uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
	uio_addiov(uio, CAST_USER_ADDR_T(copy.data()), copy.size());
	EXPECT_EQ(0, VNOP_WRITE(vp, uio, 0, vfs_context_current()));
	uio_free(uio);
	EXPECT_EQ(0, VNOP_FSYNC(vp, MNT_WAIT, vfs_context_current()));
	vnode_put(vp);
	const dev_t dev = sk::dev_lookup(m_->device.c_str());
	sk::dev_fail_after(dev, sk::dev_op_write | sk::dev_op_sync, 0, 0);
	EXPECT_EQ(0, m_->unmount());
	m_.reset();
	EXPECT_TRUE(disk_dirty(image));
	std::string out;
	EXPECT_EQ(0, kt::run("icat " + kt::shq(image) + " " + std::to_string(mft_no) + " 2>/dev/null",
			&out)) << "record " << mft_no;
	EXPECT_TRUE(bytes(out.begin(), out.end()) == data) << out.size() << " bytes";
	std::remove(image.c_str());
}

// Pages stored through a mapping and never synced, whose page-out fails when the kernel
// reclaims the file's vnode (as it does to reuse vnodes): they are gone, so the volume must not
// be marked clean later, even when the device works again by then.
TEST_F(Workload, DataLostToAFailedPageOutNeverLeavesTheVolumeMarkedClean)
{
	const std::string image = kt::make_volume("64M", {});
	ASSERT_FALSE(image.empty());
	m_ = std::make_unique<kt::VolumeMount>(image, kt::MountSpec::rw());
	ASSERT_EQ(0, m_->err);
	vnode_t rvp;
	ASSERT_EQ(0, VFS_ROOT(m_->mp, &rvp, vfs_context_current()));
	vnode_t vp = create_file(rvp, "mapped");
	vnode_put(rvp);
	ASSERT_TRUE(vp);
	bytes data(3 * 4096, 0x11);
	bytes copy = data;
	uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
	uio_addiov(uio, CAST_USER_ADDR_T(copy.data()), copy.size());
	EXPECT_EQ(0, VNOP_WRITE(vp, uio, 0, vfs_context_current()));
	uio_free(uio);
	EXPECT_EQ(0, VFS_SYNC(m_->mp, MNT_WAIT, vfs_context_current()));
	bytes stored(5000, 0x77);
	sk::pager_mapping *pm = nullptr;
	ASSERT_EQ(0, sk::pager_map(vp, &pm));
	ASSERT_EQ(0, sk::pager_touch(pm, 1000, stored.size(), stored.data(), true));
	sk::pager_unmap(pm);
	std::copy(stored.begin(), stored.end(), data.begin() + 1000);
	const dev_t dev = sk::dev_lookup(m_->device.c_str());
	sk::dev_fail_after(dev, sk::dev_op_write, 0, 0);
	(void)vnode_recycle(vp);
	vnode_put(vp);
	sk::dev_fail_off(dev);
	EXPECT_EQ(0, m_->unmount());
	m_.reset();
	if (!disk_dirty(image)) {
		std::string out;
		EXPECT_EQ(0, kt::run("ntfscat " + kt::shq(image) + " /mapped 2>/dev/null", &out));
		EXPECT_TRUE(bytes(out.begin(), out.end()) == data) << "marked clean without the stored data";
	}
	std::remove(image.c_str());
}

// The device fails every write from the k-th one of the mount on, for each k until the mount
// and a little work get through: the mount either fails cleanly or mounts, every call that
// cannot write says so, and the volume is never left marked clean over what did not reach it.
TEST_F(Workload, WritesFailingFromTheMountOnAreRefusedOrMarkTheVolume)
{
	for (uint64_t k = 0; k < 40 && !HasFatalFailure(); k++) {
		SCOPED_TRACE("writes fail from the mount's write " + std::to_string(k));
		const std::string image = kt::make_volume("64M", {});
		ASSERT_FALSE(image.empty());
		kt::MountSpec spec = kt::MountSpec::rw();
		spec.before_mount = [k](dev_t dev) {
			sk::dev_fail_after(dev, sk::dev_op_write | sk::dev_op_sync, k, 0);
		};
		m_ = std::make_unique<kt::VolumeMount>(image, spec);
		const dev_t dev = sk::dev_lookup(m_->device.c_str());
		bool all_written = false;
		if (m_->err == 0) {
			vnode_t rvp;
			ASSERT_EQ(0, VFS_ROOT(m_->mp, &rvp, vfs_context_current()));
			vnode_t vp = create_file(rvp, "file");
			vnode_put(rvp);
			ASSERT_TRUE(vp);
			bytes data(20000, 0x5a);
			uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
			uio_addiov(uio, CAST_USER_ADDR_T(data.data()), data.size());
			EXPECT_EQ(0, VNOP_WRITE(vp, uio, 0, vfs_context_current()));
			uio_free(uio);
			const int err = VNOP_FSYNC(vp, MNT_WAIT, vfs_context_current());
			vnode_put(vp);
			all_written = sk::dev_get_counters(dev).failures == 0;
			EXPECT_TRUE(err == 0 || !all_written) << err;
			EXPECT_EQ(0, m_->unmount());
		} else {
			EXPECT_EQ(EIO, m_->err);
		}
		all_written = sk::dev_get_counters(dev).failures == 0;
		m_.reset();
		// The mirror is written first: a failing write of $MFT's record right after it
		// leaves only the mirror's copy of the flag set, which every mount notices.
		if (!disk_dirty(image)) {
			std::set<std::string> errors = mount_test::fsck_errors(image);
			if (mirror_dirty(image))
				errors.erase("ERROR $MFTMirr record 3 differs from $MFT");
			EXPECT_TRUE(errors.empty()) << *errors.begin();
		}
		std::remove(image.c_str());
		if (all_written)
			break; // the mount, the work and the unmount wrote everything before write k
	}
}

// One write of the unmount fails, each in turn (a sample of them by default, every one when
// KELVRA_WORKLOAD_SEEDS is set): the volume is never marked clean over what that write lost.
TEST_F(Workload, EachFailingWriteOfTheUnmountLeavesTheVolumeCleanAndWholeOrMarkedDirty)
{
	const unsigned ops = 150;
	run(1, ops);
	ASSERT_FALSE(HasFailure());
	const uint64_t writes = unmount_writes_;
	ASSERT_GT(writes, 0u);
	const uint64_t step = std::getenv("KELVRA_WORKLOAD_SEEDS") ? 1 : std::max<uint64_t>(1, writes / 6);
	for (uint64_t k = 0; k < writes && !HasFatalFailure(); k += step)
		run(1, ops, {"unmount", FaultCase::unmount, k});
}

} // namespace

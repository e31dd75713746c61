// The workload tester: a seeded random sequence of creates, writes at random offsets (past the
// end too), truncates, writes through a mapping, renames, links, unlinks, mkdirs, rmdirs,
// symlinks, extended attributes and fsyncs on a read-write mount of a fresh mkntfs volume,
// checked against an in-memory model as it runs (every answer, and the data read back) and,
// after the unmount, by ntfs_fsck.py and by ntfscat reading every file and stream the model
// holds. The tests run 3 seeds of 600 operations; KELVRA_WORKLOAD_SEEDS (a count of seeds) and
// KELVRA_WORKLOAD_OPS (operations per seed) make a long run.
#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "volume/mount_cases.h"

#include "sk/pager.h"
#include "sk/testctl.h"
#include "sk/vfs.h"

#include "ntfs_inode.h"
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
	int add(enum vtype type)
	{
		inodes.push_back({type, {}, {}, 0});
		if (type == VDIR)
			dirs[(int)inodes.size() - 1];
		return (int)inodes.size() - 1;
	}
};

struct componentname cname(std::string &s, uint32_t op)
{
	struct componentname cn = {};
	cn.cn_nameiop = op;
	cn.cn_flags = ISLASTCN;
	cn.cn_context = vfs_context_current();
	cn.cn_nameptr = s.data();
	cn.cn_namelen = (int)s.size();
	return cn;
}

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

	void run(unsigned seed, unsigned ops);

	kt::KelvraModule module_;
	std::unique_ptr<kt::VolumeMount> m_;
	std::map<int, vnode_t> dir_vn_; // directory inode of the model -> its vnode (held)
};

// The volume path of a model name in dir (directories are kept one level below the root).
std::string path_in(const std::map<int, std::string> &dir_path, int dir, const std::string &n)
{
	return dir_path.at(dir) + "/" + n;
}

void Workload::run(unsigned seed, unsigned ops)
{
	SCOPED_TRACE("seed " + std::to_string(seed));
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
	std::map<int, std::string> dir_path = {{root, ""}};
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
	for (unsigned op = 0; op < ops && !HasFatalFailure(); op++) {
		SCOPED_TRACE("op " + std::to_string(op));
		if (NVolErrors(m_->vol)) {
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
			struct componentname cn = cname(n, CREATE);
			struct vnode_attr va = attr(VREG);
			va.va_vaflags = VA_EXCLUSIVE;
			vnode_t vp = nullptr;
			const int err = VNOP_CREATE(dir_vn_[dir], &vp, &cn, &va, vfs_context_current());
			changed(dir_vn_[dir]);
			changed(vp);
			if (model.find(dir, n)) {
				EXPECT_EQ(EEXIST, err) << n;
			} else {
				ASSERT_EQ(0, err) << n;
				const int ino = model.add(VREG);
				model.inodes[ino].links = 1;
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
			if (err == ENOSPC)
				continue; // the volume is full: nothing written
			ASSERT_EQ(0, err);
			ASSERT_EQ(0u, left);
			if (in.data.size() < off + data.size())
				in.data.resize(off + data.size(), 0);
			std::copy(data.begin(), data.end(), in.data.begin() + (long)off);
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
			if (err == ENOSPC)
				continue;
			ASSERT_EQ(0, err);
			in.data.resize(size, 0);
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
			struct componentname fcn = cname(fs, DELETE), tcn = cname(tn, RENAME);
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
			struct componentname cn = cname(tn, CREATE);
			const int err = VNOP_LINK(vp, dir_vn_[tdir], &cn, vfs_context_current());
			changed(vp);
			changed(dir_vn_[tdir]);
			vnode_put(vp);
			if (model.find(tdir, tn)) {
				EXPECT_EQ(EEXIST, err);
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
			struct componentname cn = cname(n, DELETE);
			ASSERT_EQ(0, VNOP_REMOVE(dir_vn_[dir], vp, &cn, 0, vfs_context_current()));
			changed(dir_vn_[dir]);
			changed(vp);
			vnode_put(vp);
			model.inodes[victim.ino].links--;
			model.dirs[dir].erase(lower(victim.spelling));
		} else if (what < 74) { // mkdir, one level below the root
			std::string n = "dir_" + name_of();
			if (taken(root, n))
				continue;
			struct componentname cn = cname(n, CREATE);
			struct vnode_attr va = attr(VDIR);
			vnode_t vp = nullptr;
			const int err = VNOP_MKDIR(dir_vn_[root], &vp, &cn, &va, vfs_context_current());
			changed(dir_vn_[root]);
			changed(vp);
			if (model.find(root, n)) {
				EXPECT_EQ(EEXIST, err);
				if (vp)
					vnode_put(vp);
			} else {
				ASSERT_EQ(0, err);
				const int ino = model.add(VDIR);
				model.inodes[ino].links = 1;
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
			struct componentname cn = cname(n, DELETE);
			const int err = VNOP_RMDIR(dir_vn_[dir], vp, &cn, vfs_context_current());
			changed(dir_vn_[dir]);
			changed(vp);
			if (!model.dirs[victim.ino].empty()) {
				EXPECT_EQ(ENOTEMPTY, err);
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
			struct componentname cn = cname(n, CREATE);
			struct vnode_attr va = attr(VLNK);
			vnode_t vp = nullptr;
			const int err = VNOP_SYMLINK(dir_vn_[dir], &vp, &cn, &va, target.data(),
					vfs_context_current());
			changed(dir_vn_[dir]);
			changed(vp);
			if (vp)
				vnode_put(vp);
			if (model.find(dir, n)) {
				EXPECT_EQ(EEXIST, err);
			} else {
				ASSERT_EQ(0, err);
				const int ino = model.add(VLNK);
				model.inodes[ino].links = 1;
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
				vnode_put(vp);
				if (err == ENOSPC)
					continue;
				ASSERT_EQ(0, err);
				in.xattrs[xn] = v;
			} else {
				const int err = VNOP_REMOVEXATTR(vp, xn.c_str(), 0, vfs_context_current());
				changed(vp);
				vnode_put(vp);
				EXPECT_EQ(in.xattrs.count(xn) ? 0 : ENOATTR, err);
				in.xattrs.erase(xn);
			}
		} else if (what < 95) { // fsync
			if (!any_name(&dir, &e, VREG))
				continue;
			vnode_t vp = get(dir, e->spelling);
			EXPECT_EQ(0, VNOP_FSYNC(vp, MNT_WAIT, vfs_context_current()));
			vnode_put(vp);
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
	EXPECT_FALSE(NVolErrors(m_->vol));
	for (auto &[ino, vp] : dir_vn_)
		vnode_put(vp);
	dir_vn_.clear();
	ASSERT_EQ(0, m_->unmount());
	m_.reset();
	std::string report;
	EXPECT_EQ(0, mount_test::fsck(image, &report)) << report;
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

} // namespace

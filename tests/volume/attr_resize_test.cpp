// Resizing attributes on real volumes mounted read-write through the stand-in: a non-resident
// $DATA shrunk and grown across cluster boundaries (clusters freed and allocated, sizes, the
// vnode's cache size, bytes past the initialized size reading as zeroes, data written into grown
// space through the page cache), a resident value grown and shrunk in its record, a sparse file
// truncated until no hole is left (its sparse state cleared), a compressed file refused, and a
// failure after the new data size reached the record. After each unmount the image is checked by
// the structural checker (the cluster bitmap against every runlist) and read back by ntfscat and
// The Sleuth Kit.
#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "support/rawvol.h"
#include "volume/mount_cases.h"

#include "ntfs_attr.h"
#include "ntfs_inode.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_layout.h"
#include "ntfs_vnops.h"
#include "ntfs_volume.h"
#include "sk/pager.h"
#include "sk/testctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using mount_test::fsck;

Bytes pattern(size_t n, unsigned seed)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (uint8_t)((i * 131 + seed * 7 + (i >> 9)) % 251);
	return b;
}

Bytes ntfscat(const std::string &image, const std::string &path)
{
	std::string out;
	EXPECT_EQ(0, kt::run("ntfscat -f " + kt::shq(image) + " " + kt::shq(path) + " 2>/dev/null",
			&out)) << path;
	return Bytes(out.begin(), out.end());
}

// istat's report of the record of path.
std::string istat(const std::string &img, const std::string &path)
{
	std::string no, out;
	EXPECT_EQ(0, kt::run("ifind -n " + kt::shq(path) + " " + kt::shq(img), &no));
	EXPECT_EQ(0, kt::run("istat " + kt::shq(img) + " " + no, &out));
	return out;
}

// The verdicts of ntfs_check.sh that are not OK, its outputs kept in the test's own folder.
std::vector<std::string> check_failures(const std::string &image)
{
	static int seq = 0;
	const std::string out_dir = kt::temp_dir() + "/check" + std::to_string(seq++);
	std::string out;
	kt::run("bash " + kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/ntfs_check.sh") + " " +
			kt::shq(image) + " " + kt::shq(out_dir) + " 2>&1", &out);
	std::vector<std::string> failed;
	size_t at = 0;
	while (at < out.size()) {
		size_t end = out.find('\n', at);
		if (end == std::string::npos)
			end = out.size();
		const std::string line = out.substr(at, end - at);
		if (line.find(" FAIL") != std::string::npos)
			failed.push_back(line);
		at = end + 1;
	}
	if (out.find("ntfs_fsck OK") == std::string::npos)
		failed.push_back("no verdict of ntfs_fsck: " + out);
	return failed;
}

void expect_clean(const std::string &image)
{
	std::string report;
	EXPECT_EQ(0, fsck(image, &report)) << report;
}

// A file of the mounted volume, its inode locked exclusive for the calls a writer makes.
class Held {
public:
	Held(kt::VolumeMount &m, const std::string &path)
	{
		EXPECT_EQ(0, kt::lookup_path(m.mp, path, &vp)) << path;
		if (vp) {
			ni = NTFS_I(vp);
			lck_rw_lock_exclusive(&ni->lock);
		}
	}
	~Held()
	{
		if (vp) {
			lck_rw_unlock_exclusive(&ni->lock);
			vnode_put(vp);
		}
	}
	Held(const Held &) = delete;
	Held &operator=(const Held &) = delete;
	s64 data_size()
	{
		lck_spin_lock(&ni->size_lock);
		s64 s = ni->data_size;
		lck_spin_unlock(&ni->size_lock);
		return s;
	}
	s64 allocated_size()
	{
		lck_spin_lock(&ni->size_lock);
		s64 s = ni->allocated_size;
		lck_spin_unlock(&ni->size_lock);
		return s;
	}
	vnode_t vp = nullptr;
	ntfs_inode *ni = nullptr;
};

s64 round_up(s64 v, s64 to) { return (v + to - 1) / to * to; }

struct Step {
	const char *what;
	s64 size;
};

class ResizeOf : public ::testing::TestWithParam<int> {
protected:
	void TearDown() override { EXPECT_EQ(0, module_.extra_allocations()); }
	kt::KelvraModule module_;
};

// A sequence of resizes of a non-resident file and of a resident one, checked after each step in
// memory and at the end on disk, on volumes of several cluster sizes.
TEST_P(ResizeOf, ShrinkAndGrowAcrossClusterBoundaries)
{
	const int cs = GetParam();
	const std::string image = kt::make_volume("48M", {"-c", std::to_string(cs)});
	ASSERT_FALSE(image.empty());
	const Bytes data = pattern(200000, 1), small = pattern(20, 2);
	const std::string dir = kt::temp_dir();
	{
		FILE *f = fopen((dir + "/resize_data").c_str(), "wb");
		ASSERT_TRUE(f);
		fwrite(data.data(), 1, data.size(), f);
		fclose(f);
		f = fopen((dir + "/resize_small").c_str(), "wb");
		ASSERT_TRUE(f);
		fwrite(small.data(), 1, small.size(), f);
		fclose(f);
	}
	kt::with_ntfs3g(image, "cp " + kt::shq(dir + "/resize_data") + " \"$mnt/data.bin\"; cp " +
			kt::shq(dir + "/resize_small") + " \"$mnt/small.txt\"; cp " + kt::shq(dir + "/resize_small") + " \"$mnt/grows.txt\"");
	const Step steps[] = {
		{"shrink by clusters", 150000},
		{"shrink inside the last cluster", 149999 - 4000 % cs},
		{"grow past the allocation", 300000},
		{"grow inside the allocation", 300000 + (cs - 300000 % cs) % cs},
		{"truncate to nothing", 0},
		{"grow from nothing", 50000},
		{"shrink to less than a cluster", 100},
		{"same size", 100},
		{"grow again", 120000},
	};
	Bytes want = data;
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		const s64 free_before = m.vol->nr_free_clusters;
		{
			Held h(m, "data.bin");
			ASSERT_TRUE(h.vp);
			ASSERT_TRUE(NInoNonResident(h.ni));
			for (const Step &s : steps) {
				SCOPED_TRACE(s.what);
				ASSERT_EQ(0, ntfs_attr_resize(h.ni, s.size, nullptr));
				want.resize((size_t)s.size, 0);
				EXPECT_EQ(s.size, h.data_size());
				EXPECT_EQ(s.size, ubc_getsize(h.vp));
				EXPECT_EQ(round_up(s.size, cs), h.allocated_size());
				EXPECT_LE(h.ni->initialized_size, s.size);
				EXPECT_EQ(free_before + (round_up((s64)data.size(), cs) -
						round_up(s.size, cs)) / cs, m.vol->nr_free_clusters);
			}
			// Data written into the grown part through the page cache: the bytes before it,
			// past the old initialized size, read as zeroes.
			ASSERT_EQ(0, ntfs_attr_extend_initialized(h.ni, 120000));
			ASSERT_EQ(0, ntfs_attr_set(h.ni, 90000, 20000, 0x77));
			std::fill(want.begin() + 90000, want.begin() + 110000, 0x77);
		}
		{
			Held h(m, "small.txt");
			ASSERT_TRUE(h.vp);
			ASSERT_FALSE(NInoNonResident(h.ni));
			ASSERT_EQ(0, ntfs_attr_resize(h.ni, 300, nullptr));
			EXPECT_EQ(300, h.data_size());
			EXPECT_EQ(300, ubc_getsize(h.vp));
			EXPECT_FALSE(NInoNonResident(h.ni));
			ASSERT_EQ(0, ntfs_attr_resize(h.ni, 7, nullptr));
			EXPECT_EQ(7, h.data_size());
			EXPECT_EQ(8, h.allocated_size());
		}
		{
			// Grown past what its record can hold, a resident value becomes non-resident
			// and the resize goes on in clusters.
			Held h(m, "grows.txt");
			ASSERT_TRUE(h.vp);
			ASSERT_FALSE(NInoNonResident(h.ni));
			ASSERT_EQ(0, ntfs_attr_resize(h.ni, 5000, nullptr));
			EXPECT_TRUE(NInoNonResident(h.ni));
			EXPECT_EQ(5000, h.data_size());
			EXPECT_EQ(5000, ubc_getsize(h.vp));
			EXPECT_EQ(round_up(5000, cs), h.allocated_size());
			ASSERT_EQ(0, ntfs_attr_extend_initialized(h.ni, 5000));
			ASSERT_EQ(0, ntfs_attr_set(h.ni, 4000, 1000, 0x42));
		}
		EXPECT_FALSE(sk::log_contains("NTFS-fs error")) << ::testing::PrintToString(
				sk::log_lines());
		EXPECT_EQ(0, m.unmount());
	}
	expect_clean(image);
	EXPECT_EQ(want, ntfscat(image, "data.bin"));
	EXPECT_EQ(Bytes(small.begin(), small.begin() + 7), ntfscat(image, "small.txt"));
	{
		Bytes grown = small;
		grown.resize(5000, 0);
		std::fill(grown.begin() + 4000, grown.end(), 0x42);
		EXPECT_EQ(grown, ntfscat(image, "grows.txt"));
	}
	const std::string report = istat(image, "/data.bin");
	EXPECT_NE(std::string::npos, report.find("size: 120000")) << report;
	EXPECT_EQ(std::vector<std::string>{}, check_failures(image));
}

INSTANTIATE_TEST_SUITE_P(Clusters, ResizeOf, ::testing::Values(512, 4096, 65536),
		[](const ::testing::TestParamInfo<int> &i) {
			return "c" + std::to_string(i.param);
		});

class ResizePopulated : public ::testing::Test {
protected:
	void SetUp() override
	{
		img_ = kt::fixture_copy("populated.img");
		ASSERT_FALSE(img_.empty());
	}
	void TearDown() override { EXPECT_EQ(0, module_.extra_allocations()); }
	kt::KelvraModule module_;
	std::string img_;
};

// sparse.bin holds 4096 bytes at the start of each of its 21 MiB: cut after the second block it
// keeps a hole and stays sparse; cut inside the first block it has none and becomes plain, its
// record losing the compressed size field.
TEST_F(ResizePopulated, ASparseFileWithoutHolesBecomesPlain)
{
	const Bytes before = ntfscat(img_, "sparse.bin");
	ASSERT_EQ((size_t)21 * 1048576, before.size());
	uint64_t mft_no = 0;
	{
		kt::VolumeMount m(img_, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		{
			Held h(m, "sparse.bin");
			ASSERT_TRUE(h.vp);
			mft_no = h.ni->mft_no;
			ASSERT_TRUE(NInoSparse(h.ni));
			const s64 cs = m.vol->cluster_size;
			ASSERT_EQ(0, ntfs_attr_resize(h.ni, 1048576 + 4096, nullptr));
			EXPECT_TRUE(NInoSparse(h.ni));
			EXPECT_EQ(2 * round_up(4096, cs), h.ni->compressed_size);
			ASSERT_EQ(0, ntfs_attr_resize(h.ni, 3000, nullptr));
			EXPECT_FALSE(NInoSparse(h.ni));
			EXPECT_FALSE(h.ni->file_attributes & FILE_ATTR_SPARSE);
			EXPECT_EQ(round_up(3000, cs), h.allocated_size());
		}
		EXPECT_EQ(0, m.unmount());
	}
	expect_clean(img_);
	EXPECT_EQ(Bytes(before.begin(), before.begin() + 3000), ntfscat(img_, "sparse.bin"));
	kt::RawVolume rv(img_);
	const kt::RawAttr a = rv.find_attr(mft_no, AT_DATA);
	EXPECT_FALSE(a.flags & ATTR_IS_SPARSE);
	EXPECT_EQ(3000, a.data_size);
	const Bytes rec = rv.mft_record(mft_no);
	EXPECT_EQ(64, kt::get_le16(rec, a.offset + 0x20)) << "mapping pairs offset";
}

// Resizing a compressed stream is refused with a warning; its sizes and cache size stay.
TEST_F(ResizePopulated, ACompressedFileIsRefused)
{
	kt::VolumeMount m(img_, kt::MountSpec::rw());
	ASSERT_EQ(0, m.err);
	{
		Held h(m, "comp/text.txt");
		ASSERT_TRUE(h.vp);
		ASSERT_TRUE(NInoCompressed(h.ni));
		const s64 size = h.data_size();
		EXPECT_EQ(ENOTSUP, ntfs_attr_resize(h.ni, 1000, nullptr));
		EXPECT_EQ(size, h.data_size());
		EXPECT_EQ(size, ubc_getsize(h.vp));
		EXPECT_TRUE(sk::log_contains("Changes in inode size are not supported yet for "
				"compressed attributes, ignoring."));
	}
	EXPECT_EQ(0, m.unmount());
	expect_clean(img_);
}

// The clusters cannot be freed (no page list for $Bitmap) after the new data size is in the
// record: the cache size stays at that size, the error is reported and the volume is marked
// as having errors; the file reads back at its new size and the volume stays consistent.
TEST_F(ResizePopulated, AFailureAfterTheNewSizeIsCommittedKeepsIt)
{
	const Bytes before = ntfscat(img_, "size_1000000.bin");
	ASSERT_EQ(1000000u, before.size());
	{
		kt::VolumeMount m(img_, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		{
			Held h(m, "size_1000000.bin");
			ASSERT_TRUE(h.vp);
			const s64 alloc = h.allocated_size();
			sk::ubc_create_fail_nth(1);
			EXPECT_EQ(EIO, ntfs_attr_resize(h.ni, 10000, nullptr));
			sk::ubc_create_fail_nth(0);
			EXPECT_EQ(10000, h.data_size());
			EXPECT_EQ(10000, ubc_getsize(h.vp));
			EXPECT_EQ(alloc, h.allocated_size());
			EXPECT_TRUE(NVolErrors(m.vol));
			EXPECT_TRUE(sk::log_contains("Failed to complete the resize of mft_no"))
					<< ::testing::PrintToString(sk::log_lines());
		}
		EXPECT_EQ(0, m.unmount());
	}
	EXPECT_EQ(Bytes(before.begin(), before.begin() + 10000), ntfscat(img_, "size_1000000.bin"));
	// The volume is left marked dirty for chkdsk; the structures themselves agree.
	for (const std::string &e : mount_test::fsck_errors(img_))
		EXPECT_NE(std::string::npos, e.find("dirty")) << e;
}

// Every free cluster of the volume taken, then every other one given back: what is free is single
// clusters, so an attribute that grows gets one run per cluster. release() gives back the rest.
class Fragmenter {
public:
	explicit Fragmenter(ntfs_volume *v) : vol(v)
	{
		for (;;) {
			ntfs_runlist rl{};
			if (ntfs_cluster_alloc(vol, 0, 256, -1, DATA_ZONE, false, &rl))
				break;
			runs.push_back(rl);
		}
		for (ntfs_runlist &rl : runs)
			for (VCN v = 0; v < 256; v += 2)
				EXPECT_EQ(0, ntfs_cluster_free_from_rl(vol, rl.rl, v, 1, nullptr));
	}
	~Fragmenter() { release(); }
	void release()
	{
		for (ntfs_runlist &rl : runs) {
			for (VCN v = 1; v < 256; v += 2)
				EXPECT_EQ(0, ntfs_cluster_free_from_rl(vol, rl.rl, v, 1, nullptr));
			OSFree(rl.rl, rl.alloc, ntfs_malloc_tag);
		}
		runs.clear();
	}
	ntfs_volume *vol;
	std::vector<ntfs_runlist> runs;
};

// The records other than the base record that record mft_no's attribute list names, for its
// unnamed $DATA (data true) or for its other attributes; empty without a list.
std::vector<uint64_t> extent_records(const std::string &image, uint64_t mft_no, bool data)
{
	kt::RawVolume rv(image);
	std::vector<uint64_t> recs;
	for (const kt::RawAttr &a : kt::RawVolume::attributes(rv.mft_record(mft_no))) {
		if (a.type != AT_ATTRIBUTE_LIST)
			continue;
		const Bytes al = rv.attr_value(mft_no, AT_ATTRIBUTE_LIST);
		for (size_t o = 0; o + 26 <= al.size();) {
			const uint16_t len = kt::get_le16(al, o + 4);
			if (!len)
				break;
			const uint64_t rec = kt::get_le64(al, o + 16) & 0xFFFFFFFFFFFFull;
			if (rec != mft_no && (kt::get_le32(al, o) == AT_DATA && !al[o + 6]) == data)
				recs.push_back(rec);
			o += len;
		}
	}
	return recs;
}

// A file grown on a volume whose free space is single clusters: its mapping pairs outgrow the
// base record, so it gets an attribute list and its pairs continue in extent records; the data
// written across those thousands of runs reads back; shrinking in steps removes the extent
// records again and finally the attribute list.
TEST(ResizeFragmented, MappingPairsContinueInExtentRecordsAndGoAgain)
{
	kt::KelvraModule module;
	const std::string image = kt::make_volume("16M", {"-c", "512"});
	ASSERT_FALSE(image.empty());
	kt::with_ntfs3g(image, "printf 'start' > \"$mnt/frag.bin\"; "
			"head -c 2043 /dev/zero >> \"$mnt/frag.bin\"");
	uint64_t mft_no = 0;
	const s64 big = 3000 * 512;
	Bytes want(2048, 0);
	std::memcpy(want.data(), "start", 5);
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		{
			Held h(m, "frag.bin");
			ASSERT_TRUE(h.vp);
			ASSERT_TRUE(NInoNonResident(h.ni));
			mft_no = h.ni->mft_no;
			{
				Fragmenter f(m.vol);
				ASSERT_GT(m.vol->nr_free_clusters, 3000);
				sk::log_clear(); // the fragmenter ran the volume out of space
				ASSERT_EQ(0, ntfs_attr_resize(h.ni, big, nullptr));
				EXPECT_TRUE(NInoAttrList(h.ni));
				EXPECT_EQ(big, h.allocated_size());
				f.release();
			}
			want.resize((size_t)big, 0);
			ASSERT_EQ(0, ntfs_attr_extend_initialized(h.ni, big));
			ASSERT_EQ(0, ntfs_attr_set(h.ni, 1000, big - 2000, 0x3C));
			std::fill(want.begin() + 1000, want.end() - 1000, 0x3C);
		}
		EXPECT_FALSE(sk::log_contains("NTFS-fs error")) << ::testing::PrintToString(
				sk::log_lines());
		EXPECT_EQ(0, m.unmount());
	}
	expect_clean(image);
	EXPECT_EQ(want, ntfscat(image, "frag.bin"));
	EXPECT_GT(extent_records(image, mft_no, true).size(), 4u);
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err);
		{
			Held h(m, "frag.bin");
			ASSERT_TRUE(h.vp);
			for (s64 size : {2000 * 512 + 100, 700 * 512, 3000}) {
				SCOPED_TRACE(size);
				ASSERT_EQ(0, ntfs_attr_resize(h.ni, size, nullptr));
				EXPECT_EQ(round_up(size, 512), h.allocated_size());
			}
		}
		EXPECT_FALSE(sk::log_contains("NTFS-fs error")) << ::testing::PrintToString(
				sk::log_lines());
		EXPECT_EQ(0, m.unmount());
	}
	expect_clean(image);
	want.resize(3000);
	EXPECT_EQ(want, ntfscat(image, "frag.bin"));
	EXPECT_EQ(0u, extent_records(image, mft_no, true).size());
	// The list stays only while other attributes live in extent records.
	kt::RawVolume rv(image);
	bool has_list = false;
	for (const kt::RawAttr &a : kt::RawVolume::attributes(rv.mft_record(mft_no)))
		has_list |= a.type == AT_ATTRIBUTE_LIST;
	EXPECT_EQ(has_list, !extent_records(image, mft_no, false).empty());
	EXPECT_EQ(std::vector<std::string>{}, check_failures(image));
}

// Allocation failures injected at each allocation in turn (until three rounds in a row see none)
// of a growth that needs an attribute list
// and extent records: each either succeeds or gives an error with the data size unchanged; the
// file is shrunk back after each round, and the volume checks clean at the end (the cluster
// bitmap agrees with every runlist: nothing allocated was lost or left half in place).
TEST(ResizeFragmented, AllocationFailuresDuringGrowthAreRolledBack)
{
	kt::KelvraModule module;
	const std::string image = kt::make_volume("16M", {"-c", "512"});
	ASSERT_FALSE(image.empty());
	kt::with_ntfs3g(image, "head -c 2048 /dev/zero | tr '\\0' 'k' > \"$mnt/frag.bin\"");
	const s64 big = 1500 * 512;
	int failed = 0, succeeded = 0, in_a_row = 0;
	{
		kt::VolumeMount m(image, kt::MountSpec::rw());
		ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
		{
			Held h(m, "frag.bin");
			ASSERT_TRUE(h.vp);
			const s64 free_start = m.vol->nr_free_clusters;
			for (uint64_t n = 1; n <= 400 && in_a_row < 3; n++) {
				SCOPED_TRACE(n);
				Fragmenter f(m.vol);
				errno_t err;
				{
					sk::alloc_fail_scope scope;
					sk::alloc_fail_nth(n);
					err = ntfs_attr_resize(h.ni, big, nullptr);
				}
				if (err) {
					failed++;
					in_a_row = 0;
					EXPECT_TRUE(err == ENOMEM || err == ENOSPC || err == EIO) << err;
					EXPECT_EQ(2048, h.data_size());
					EXPECT_EQ(2048, ubc_getsize(h.vp));
				} else {
					succeeded++;
					in_a_row++;
					EXPECT_EQ(big, h.data_size());
				}
				ASSERT_FALSE(NVolErrors(m.vol)) << ::testing::PrintToString(
						sk::log_lines());
				ASSERT_EQ(0, ntfs_attr_resize(h.ni, 2048, nullptr));
				EXPECT_EQ(2048, h.allocated_size());
				f.release();
				EXPECT_EQ(free_start, m.vol->nr_free_clusters);
			}
		}
		EXPECT_EQ(0, m.unmount());
	}
	EXPECT_GT(failed, 5);
	EXPECT_GT(succeeded, 0);
	expect_clean(image);
	EXPECT_EQ(Bytes(2048, 'k'), ntfscat(image, "frag.bin"));
}

// A damaged attribute list met while later extents are removed (an entry whose instance names no
// record of its extent record) is reported as corruption: EIO, the volume marked as having
// errors, no panic; the data size already in the record stays, and the cache size follows it.
TEST(ResizeFragmented, ADamagedAttributeListIsReportedNotFollowed)
{
	kt::KelvraModule module;
	const std::string image = kt::make_volume("16M", {"-c", "512"});
	ASSERT_FALSE(image.empty());
	kt::with_ntfs3g(image, "head -c 2048 /dev/zero | tr '\\0' 'k' > \"$mnt/frag.bin\"");
	kt::VolumeMount m(image, kt::MountSpec::rw());
	ASSERT_EQ(0, m.err) << ::testing::PrintToString(m.log);
	{
		Held h(m, "frag.bin");
		ASSERT_TRUE(h.vp);
		{
			Fragmenter f(m.vol);
			ASSERT_EQ(0, ntfs_attr_resize(h.ni, 1500 * 512, nullptr));
		}
		ASSERT_TRUE(NInoAttrList(h.ni));
		sk::log_clear();
		// The last $DATA entry of the in-memory list gets an instance no record has.
		ATTR_LIST_ENTRY *last = nullptr;
		for (u32 ofs = 0; ofs + sizeof(ATTR_LIST_ENTRY) <= h.ni->attr_list_size;) {
			ATTR_LIST_ENTRY *e = (ATTR_LIST_ENTRY *)(h.ni->attr_list + ofs);
			if (!e->length)
				break;
			if (le32_to_cpu(e->type) == AT_DATA && !e->name_length)
				last = e;
			ofs += le16_to_cpu(e->length);
		}
		ASSERT_TRUE(last);
		ASSERT_NE(0, sle64_to_cpu(last->lowest_vcn));
		last->instance = cpu_to_le16(0x7777);
		EXPECT_EQ(EIO, ntfs_attr_resize(h.ni, 2048, nullptr));
		EXPECT_TRUE(NVolErrors(m.vol));
		EXPECT_TRUE(sk::log_contains("is corrupt.  Unmount and run chkdsk."))
				<< ::testing::PrintToString(sk::log_lines());
		EXPECT_EQ(2048, h.data_size());
		EXPECT_EQ(2048, ubc_getsize(h.vp));
	}
	EXPECT_EQ(0, m.unmount());
}

} // namespace

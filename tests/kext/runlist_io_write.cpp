// Writing runlist-described data on private copies of real volumes: a pattern written over the
// clusters of a fragmented file, an attribute list and $UpCase on several cluster and sector
// sizes changes exactly the sectors that hold the range (taken whole from the source buffer,
// zero-padded past its end) and nothing else of the image, synchronously, as icat confirms;
// holes, unmapped parts and runs outside the volume are refused before anything is written;
// device write errors and buffer shortages stop the write with an error, mark the volume and
// lose nothing; bad arguments are refused.
#include "runlist_io_support.h"

#include "sk/testctl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace rlio;

namespace {

constexpr const char *kFragmented = "/fragmented.bin";
constexpr const char *kFailed = "Failed to update attribute list attribute on disk due to i/o "
		"error on buffer write.  Leaving inconsistent metadata.  Run chkdsk.";

// "" when the images are equal, else where they differ.
std::string diff(const Bytes &got, const Bytes &want)
{
	if (got.size() != want.size())
		return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
	size_t first = 0, count = 0;
	for (size_t i = 0; i < got.size(); i++)
		if (got[i] != want[i] && !count++)
			first = i;
	if (!count)
		return "";
	char buf[160];
	snprintf(buf, sizeof buf, "%zu bytes differ, first at image offset %zu (0x%02x, want 0x%02x)",
			count, first, got[first], want[first]);
	return buf;
}

// What a write of src[ofs, ofs + cnt) should do to the image and to the attribute's data (its
// first data_size bytes): the sectors from ofs's on, taken from src and zero past its end, up to
// the stop point or the attribute's allocated end; at most max_sectors of them.
struct Expected {
	Bytes image, data;
	uint64_t sectors = 0;
};

Expected expect_write(const Bytes &image, const Bytes &data, const Attr &at, uint32_t cs,
		uint32_t ss, const Bytes &src, int64_t ofs, int64_t cnt, uint64_t max_sectors = ~0ull)
{
	Expected e{image, data, 0};
	int64_t stop = cnt ? ofs + cnt : (int64_t)src.size();
	for (int64_t s = ofs / ss * ss; s < stop && s < at.allocated_size && e.sectors < max_sectors;
			s += ss, e.sectors++) {
		for (int64_t b = s; b < s + ss; b++) {
			uint8_t v = b < (int64_t)src.size() ? src[(size_t)b] : 0;
			e.image.at((size_t)at.image_offset((uint64_t)b, cs)) = v;
			if (b < (int64_t)e.data.size())
				e.data[(size_t)b] = v;
		}
	}
	return e;
}

// A position in an attribute: delta bytes from the start of fragment frag (element frag of the
// runlist), or from the data size when frag is -1.
struct Pos {
	int frag;
	int64_t delta;
	int64_t resolve(const Attr &at, uint32_t cs) const
	{
		if (frag >= 0 && (uint32_t)frag + 1 >= at.rl.r.elements) {
			ADD_FAILURE() << "no fragment " << frag;
			return -1;
		}
		return (frag < 0 ? at.data_size : at.rl.r.rl[frag].vcn * (int64_t)cs) + delta;
	}
};

struct WriteCase {
	const char *name;
	const char *fixture;
	uint32_t sector;
	const char *path; // or "" for record
	uint64_t record;
	uint32_t type;
	Pos ofs;
	int64_t cnt;
	int64_t src_size; // 0: the data size
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

class RunlistWriteVolume : public rlt::RunlistTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(RunlistWriteVolume, ChangesExactlyTheSectorsOfTheRange)
{
	const WriteCase &c = GetParam();
	Scene s;
	ASSERT_NO_FATAL_FAILURE(s.load(c.fixture, c.sector, c.path, c.record, c.type));
	Bytes src = pattern((size_t)(c.src_size ? c.src_size : s.at.data_size), 7);
	int64_t ofs = c.ofs.resolve(s.at, s.cs());
	ASSERT_GE(ofs, 0);
	Expected e = expect_write(s.image, s.data, s.at, s.cs(), s.ss(), src, ofs, c.cnt);
	ASSERT_GT(e.sectors, 0u);

	ASSERT_EQ(ntfs_rl_write(s.vol->get(), src.data(), (s64)src.size(), s.at.rl.get(), ofs,
			c.cnt), 0);
	// Synchronous: on the image now, nothing left delayed in the cache.
	EXPECT_EQ(sk::buf_get_stats().delayed, 0u);
	EXPECT_EQ(s.d->counters().writes, e.sectors);
	EXPECT_EQ(s.d->counters().bytes_written, e.sectors * s.ss());
	EXPECT_EQ(diff(s.d->all(), e.image), "");
	EXPECT_TRUE(icat(s.d->image, s.addr) == e.data) << "icat differs";
	EXPECT_EQ(ntfs_log(), std::vector<std::string>{});
	EXPECT_FALSE(NVolErrors(s.vol->get()));
	EXPECT_EQ(sk::tag_live_count(ntfs_malloc_tag), 1u); // the runlist's array only
}

INSTANTIATE_TEST_SUITE_P(Volumes, RunlistWriteVolume, ::testing::Values(
		WriteCase{"OneByte", "populated.img", 512, kFragmented, 0, 0x80, {0, 0}, 1, 0},
		WriteCase{"InsideOneSector", "populated.img", 512, kFragmented, 0, 0x80, {0, 700}, 100, 0},
		WriteCase{"AcrossAClusterEnd", "populated.img", 512, kFragmented, 0, 0x80, {0, 4000}, 200,
				0},
		WriteCase{"AcrossAFragmentEnd", "populated.img", 512, kFragmented, 0, 0x80, {5, -300},
				1000, 0},
		WriteCase{"OverManyFragments", "populated.img", 512, kFragmented, 0, 0x80, {10, 123},
				200000, 0},
		WriteCase{"ToTheEndOfTheSource", "populated.img", 512, kFragmented, 0, 0x80, {-1, -10001},
				0, 0},
		WriteCase{"ShortSourceZeroPadded", "populated.img", 512, kFragmented, 0, 0x80, {0, 4500},
				0, 5000},
		WriteCase{"AttributeListTail", "populated.img", 512, "/linked.txt", 0, 0x20, {0, 1000}, 0,
				0},
		WriteCase{"Clusters512", "empty-c512.img", 512, "", 10, 0x80, {0, 1000}, 3000, 0},
		WriteCase{"Clusters65536", "empty-c65536.img", 512, "", 10, 0x80, {0, 70000}, 1000, 0},
		WriteCase{"Sectors4096", "empty-c4096-s4096.img", 4096, "", 10, 0x80, {0, 5000}, 10000,
				0}),
		ByName());

class RunlistWrite : public rlt::RunlistTest {};

// Holes, parts not mapped yet and ranges past the runlist's end are refused before a single
// sector is written.
TEST_F(RunlistWrite, RangesOffTheClustersAreRefusedBeforeWriting)
{
	const std::string refused = error_line("ntfs_rl_write",
			"Runlist is invalid, not mapped, or sparse.  Cannot write data.");
	Scene s;
	ASSERT_NO_FATAL_FAILURE(s.load("populated.img", 512, "/sparse.bin", 0, 0x80));
	const ntfs_rl_element *hole = s.at.rl->rl;
	while (hole->length && hole->lcn != LCN_HOLE)
		hole++;
	ASSERT_NE(hole->length, 0);
	ASSERT_GT(hole->vcn, 0);
	Bytes src = pattern((size_t)s.at.data_size, 3);
	const int64_t hole_start = hole->vcn * s.cs();
	struct Range {
		int64_t ofs, cnt;
	};
	for (Range r : {Range{hole_start - 1000, 2000}, Range{hole_start, 10}, Range{0, 0}}) {
		SCOPED_TRACE("ofs " + std::to_string(r.ofs) + " cnt " + std::to_string(r.cnt));
		EXPECT_EQ(ntfs_rl_write(s.vol->get(), src.data(), (s64)src.size(), s.at.rl.get(), r.ofs,
				r.cnt), EIO);
		EXPECT_EQ(ntfs_log(), std::vector<std::string>{refused});
	}
	EXPECT_EQ(s.d->counters().writes, 0u);
	EXPECT_FALSE(NVolErrors(s.vol->get()));

	// The fragmented file with only its first extent decoded.
	uint64_t n = inode_of(s.d->image, kFragmented);
	std::vector<Extent> ex = extents(*s.rv, n, 0x80);
	rlt::Runlist part;
	ASSERT_EQ(ntfs_mapping_pairs_decompress(s.vol->get(), ex[0].a(), part.get()), 0);
	const int64_t mapped = (ex[0].attr.highest_vcn + 1) * s.cs();
	Bytes big = pattern((size_t)ex[0].attr.data_size, 5);
	EXPECT_EQ(ntfs_rl_write(s.vol->get(), big.data(), (s64)big.size(), part.get(), mapped - 512,
			1024), EIO);
	EXPECT_EQ(ntfs_log(), std::vector<std::string>{refused});
	EXPECT_EQ(s.d->counters().writes, 0u);
	// Starting where the runlist maps nothing, and running past the runlist's end (the source is
	// longer than the attribute's allocation), are refused the same way: no byte is dropped
	// while the write reports success.
	EXPECT_EQ(ntfs_rl_write(s.vol->get(), big.data(), (s64)big.size(), part.get(), mapped, 10),
			EIO);
	EXPECT_EQ(ntfs_log(), std::vector<std::string>{refused});
	Attr list;
	ASSERT_NO_FATAL_FAILURE(load_attr(*s.rv, s.vol->get(), n, 0x20, &list));
	Bytes longer = pattern((size_t)list.allocated_size + 1000, 5);
	for (Range r : {Range{list.allocated_size, 0}, Range{0, 0},
			Range{list.allocated_size - 100, 200}}) {
		SCOPED_TRACE("ofs " + std::to_string(r.ofs) + " cnt " + std::to_string(r.cnt));
		EXPECT_EQ(ntfs_rl_write(s.vol->get(), longer.data(), (s64)longer.size(),
				list.rl.get(), r.ofs, r.cnt), EIO);
		EXPECT_EQ(ntfs_log(), std::vector<std::string>{refused});
	}
	EXPECT_FALSE(NVolErrors(s.vol->get()));
	EXPECT_EQ(s.d->counters().writes, 0u);
	EXPECT_EQ(diff(s.d->all(), s.image), "");
}

// A run outside the volume (here over the backup boot sector) is damage: nothing is written,
// not even the runs before it, and the volume is marked.
TEST_F(RunlistWrite, RunsOutsideTheVolumeAreRefusedBeforeWriting)
{
	Scene s;
	ASSERT_NO_FATAL_FAILURE(s.load("empty-c4096.img", 512, "", 10, 0x80));
	const int64_t last = s.vol->v.nr_clusters - 1;
	rlt::Runlist crafted({{0, s.at.lcns[0], 1}, {1, last, 2}, {3, LCN_ENOENT, 0}});
	Bytes src = pattern(3 * s.cs(), 9);
	EXPECT_EQ(ntfs_rl_write(s.vol->get(), src.data(), (s64)src.size(), crafted.get(), 0, 0), EIO);
	char msg[200];
	snprintf(msg, sizeof msg, "Run at vcn 0x1 (lcn 0x%llx, length 0x2) lies outside the volume.  "
			"Run chkdsk.", (unsigned long long)last);
	EXPECT_EQ(ntfs_log(), std::vector<std::string>{error_line("ntfs_rl_write", msg)});
	EXPECT_TRUE(NVolErrors(s.vol->get()));
	EXPECT_EQ(s.d->counters().writes, 0u);
	EXPECT_EQ(diff(s.d->all(), s.image), "");
}

// A sector that cannot be written, or a buffer that cannot be had, stops the write: the sectors
// before it are on disk, the volume is marked, and (for a device error) the failed sector's
// data stays cached and reaches the disk at the next flush.
struct FaultCase {
	const char *name;
	int kind;       // 0: the device fails the kth write, 1: no buffer at the kth look-up
	uint64_t k;     // 0-based
	errno_t want;
	const char *message;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class RunlistWriteFaults : public rlt::RunlistTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RunlistWriteFaults, StopAtTheFailedSectorMarkTheVolumeAndLoseNothing)
{
	const FaultCase &c = GetParam();
	Scene s;
	ASSERT_NO_FATAL_FAILURE(s.load("populated.img", 512, kFragmented, 0, 0x80));
	Bytes src = pattern((size_t)s.at.data_size, 11);
	int64_t ofs = Pos{5, -1300}.resolve(s.at, s.cs());
	const int64_t cnt = 3000;
	Expected all = expect_write(s.image, s.data, s.at, s.cs(), s.ss(), src, ofs, cnt);
	ASSERT_GT(all.sectors, c.k + 1);
	if (c.kind == 0)
		sk::dev_fail_after(s.d->dev, sk::dev_op_write, c.k, 1, EIO);
	else
		sk::buf_fail_nth(c.k + 1);
	uint64_t panics = sk::panic_count();
	EXPECT_EQ(ntfs_rl_write(s.vol->get(), src.data(), (s64)src.size(), s.at.rl.get(), ofs, cnt),
			c.want);
	EXPECT_EQ(sk::panic_count(), panics);
	EXPECT_EQ(ntfs_log(), (std::vector<std::string>{error_line("ntfs_rl_write", c.message),
			error_line("ntfs_rl_write", kFailed)}));
	EXPECT_TRUE(NVolErrors(s.vol->get()));
	Expected part = expect_write(s.image, s.data, s.at, s.cs(), s.ss(), src, ofs, cnt, c.k);
	EXPECT_EQ(diff(s.d->all(), part.image), "");
	EXPECT_EQ(s.d->counters().writes, c.k);

	sk::dev_fail_off(s.d->dev);
	sk::buf_fail_off();
	if (c.kind == 0) {
		// The failed sector waits in the cache as a delayed write.
		buf_flushdirtyblks(s.d->vp, 1, 0, "rlio");
		Expected one_more = expect_write(s.image, s.data, s.at, s.cs(), s.ss(), src, ofs, cnt,
				c.k + 1);
		EXPECT_EQ(diff(s.d->all(), one_more.image), "");
	}
	// Nothing was left busy: the whole write goes through now.
	ASSERT_EQ(ntfs_rl_write(s.vol->get(), src.data(), (s64)src.size(), s.at.rl.get(), ofs, cnt),
			0);
	EXPECT_EQ(diff(s.d->all(), all.image), "");
	EXPECT_TRUE(icat(s.d->image, s.addr) == all.data);
}

INSTANTIATE_TEST_SUITE_P(Table, RunlistWriteFaults, ::testing::Values(
		FaultCase{"DeviceFailsFirstSector", 0, 0, EIO, "buf_bwrite() failed (error 5)."},
		FaultCase{"DeviceFailsInNextFragment", 0, 3, EIO, "buf_bwrite() failed (error 5)."},
		FaultCase{"NoBufferForFirstSector", 1, 0, ENOMEM,
				"buf_getblk() failed (no buffer available)."},
		FaultCase{"NoBufferLater", 1, 4, ENOMEM, "buf_getblk() failed (no buffer available)."}),
		ByName());

// Arguments: refusals, and the offsets at the end of the source.
struct ArgCase {
	const char *name;
	bool src, runlist, array;
	s64 size, ofs, cnt;
	errno_t want;
	uint64_t sectors; // written
};

void PrintTo(const ArgCase &c, std::ostream *os) { *os << c.name; }

class RunlistWriteArgs : public rlt::RunlistTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(RunlistWriteArgs, RefusedOrBoundedToTheSource)
{
	const ArgCase &c = GetParam();
	Scene s;
	ASSERT_NO_FATAL_FAILURE(s.load("empty-c4096.img", 512, "", 10, 0x80));
	// One cluster of $UpCase, so that an offset at the source's end is the allocation's end.
	rlt::Runlist rl;
	if (c.array)
		rl.set({{0, s.at.lcns[0], 1}, {1, LCN_ENOENT, 0}});
	Bytes src = pattern(4096, 13);
	EXPECT_EQ(ntfs_rl_write(s.vol->get(), c.src ? src.data() : nullptr, c.size,
			c.runlist ? rl.get() : nullptr, c.ofs, c.cnt), c.want);
	std::vector<std::string> want_log;
	if (c.want)
		want_log.push_back(error_line("ntfs_rl_write", "Received invalid arguments."));
	EXPECT_EQ(ntfs_log(), want_log);
	EXPECT_FALSE(NVolErrors(s.vol->get()));
	EXPECT_EQ(s.d->counters().writes, c.sectors);
	if (!c.want) {
		Attr one;
		one.allocated_size = 4096;
		one.lcns = {s.at.lcns[0]};
		Bytes head(src.begin(), src.begin() + c.size);
		Expected e = expect_write(s.image, {}, one, s.cs(), s.ss(), head, c.ofs, c.cnt);
		EXPECT_EQ(e.sectors, c.sectors);
		EXPECT_EQ(diff(s.d->all(), e.image), "");
	}
}

INSTANTIATE_TEST_SUITE_P(Table, RunlistWriteArgs, ::testing::Values(
		ArgCase{"NoSource", false, true, true, 4096, 0, 0, EINVAL, 0},
		ArgCase{"ZeroSize", true, true, true, 0, 0, 0, EINVAL, 0},
		ArgCase{"NegativeSize", true, true, true, -1, 0, 0, EINVAL, 0},
		ArgCase{"NoRunlist", true, false, true, 4096, 0, 0, EINVAL, 0},
		ArgCase{"EmptyRunlist", true, true, false, 4096, 0, 0, EINVAL, 0},
		ArgCase{"NegativeOffset", true, true, true, 4096, -1, 10, EINVAL, 0},
		ArgCase{"NegativeCount", true, true, true, 4096, 0, -1, EINVAL, 0},
		ArgCase{"PastTheSource", true, true, true, 4096, 4000, 97, EINVAL, 0},
		ArgCase{"OffsetPastTheSource", true, true, true, 4096, 4097, 0, EINVAL, 0},
		ArgCase{"UpToTheSourceEnd", true, true, true, 4096, 4000, 96, 0, 1},
		ArgCase{"AtTheEndOnASectorBoundary", true, true, true, 4096, 4096, 0, 0, 0},
		ArgCase{"AtTheEndInsideASector", true, true, true, 300, 300, 0, 0, 1}),
		ByName());

} // namespace

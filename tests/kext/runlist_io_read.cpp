// Reading runlist-described data from real volumes made by mkntfs and ntfs-3g: a file in about
// 900 fragments, attribute lists and $UpCase on every cluster size and on 4096-byte sectors read
// through the device's buffer cache the bytes icat reads, each sector once and nothing past the
// initialized size; holes, unmapped runs, runs outside the volume and bad arguments are refused;
// device errors and buffer shortages come back as errors, leaving nothing busy or allocated.
#include "runlist_io_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace rlio;

namespace {

class RunlistRead : public rlt::RunlistTest {};

// The file of about 900 fragments.
constexpr const char *kFragmented = "/fragmented.bin";

struct ReadCase {
	const char *fixture;
	uint32_t sector_size;
	const char *path; // looked up by ifind, or "" for record
	uint64_t record;
	uint32_t type;    // 0x80 $DATA, 0x20 the attribute list
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
	*os << c.fixture << " " << (*c.path ? c.path : std::to_string(c.record)) << " type " << c.type;
}

class RunlistReadVolume : public rlt::RunlistTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(RunlistReadVolume, ReadsWhatIcatReadsEachSectorOnce)
{
	const ReadCase &c = GetParam();
	Scene s;
	ASSERT_NO_FATAL_FAILURE(s.load(c.fixture, c.sector_size, c.path, c.record, c.type, false));
	Attr &at = s.at;
	ASSERT_EQ((int64_t)s.data.size(), at.data_size);
	ASSERT_EQ(at.initialized_size, at.data_size);

	// The whole allocation into a buffer that starts dirty: the data, then zeroes.
	Bytes got((size_t)at.allocated_size, 0xA5);
	ASSERT_EQ(ntfs_rl_read(s.vol->get(), s.at.rl.get(), got.data(), at.allocated_size,
			at.initialized_size), 0);
	EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), got.begin())) << "differs from icat";
	EXPECT_EQ(std::count(got.begin() + (long)s.data.size(), got.end(), 0),
			at.allocated_size - at.data_size) << "tail not zeroed";
	uint64_t sectors = ((uint64_t)at.initialized_size + c.sector_size - 1) / c.sector_size;
	EXPECT_EQ(s.d->counters().reads, sectors);
	EXPECT_EQ(s.d->counters().bytes_read, sectors * c.sector_size);
	EXPECT_EQ(ntfs_log(), std::vector<std::string>{});
	EXPECT_FALSE(NVolErrors(s.vol->get()));

	// Again, now from the cache, into a buffer of exactly the data size.
	Bytes again((size_t)at.data_size);
	ASSERT_EQ(ntfs_rl_read(s.vol->get(), s.at.rl.get(), again.data(), at.data_size,
			at.initialized_size), 0);
	EXPECT_TRUE(again == s.data);
	EXPECT_EQ(s.d->counters().reads, sectors);
}

INSTANTIATE_TEST_SUITE_P(Volumes, RunlistReadVolume, ::testing::Values(
		ReadCase{"populated.img", 512, kFragmented, 0, 0x80},
		ReadCase{"populated.img", 512, kFragmented, 0, 0x20},
		ReadCase{"populated.img", 512, "/linked.txt", 0, 0x20},
		ReadCase{"populated.img", 512, "", 0, 0x80},
		ReadCase{"empty-c512.img", 512, "", 10, 0x80},
		ReadCase{"empty-c2048.img", 512, "", 10, 0x80},
		ReadCase{"empty-c65536.img", 512, "", 10, 0x80},
		ReadCase{"empty-c4096-s4096.img", 4096, "", 10, 0x80},
		ReadCase{"empty-c4096-s4096.img", 4096, "", 6, 0x80}));

// Bytes from initialized_size on are zero and never read from the device.
TEST_F(RunlistRead, InitializedSizeBoundsWhatComesFromDisk)
{
	Scene s;
	ASSERT_NO_FATAL_FAILURE(s.load("populated.img", 512, kFragmented, 0, 0x80, false));
	Attr &at = s.at;
	const Bytes &file = s.data;
	const int64_t cs = s.cs();
	// Just past the first fragment as well: reads stop inside the next one.
	int64_t frag_end = at.rl->rl[1].vcn * cs;
	const int64_t size = 3 * cs + frag_end;
	for (int64_t init : {(int64_t)1, (int64_t)511, (int64_t)512, (int64_t)513, cs - 1, cs,
			cs + 1, frag_end + 700, size}) {
		SCOPED_TRACE("initialized_size " + std::to_string(init));
		sk::buf_vnode_reclaim(s.d->vp); // a cold cache, so the device counts every sector
		sk::dev_reset_counters(s.d->dev);
		Bytes got((size_t)size, 0xA5);
		ASSERT_EQ(ntfs_rl_read(s.vol->get(), at.rl.get(), got.data(), size, init), 0);
		EXPECT_TRUE(std::equal(got.begin(), got.begin() + init, file.begin()));
		EXPECT_EQ(std::count(got.begin() + init, got.end(), 0), size - init);
		EXPECT_EQ(s.d->counters().bytes_read, (uint64_t)(init + 511) / 512 * 512);
	}
	// initialized_size 0: all zero, no device I/O.
	sk::dev_reset_counters(s.d->dev);
	Bytes got(1000, 0xA5);
	ASSERT_EQ(ntfs_rl_read(s.vol->get(), at.rl.get(), got.data(), 1000, 0), 0);
	EXPECT_EQ(std::count(got.begin(), got.end(), 0), 1000);
	EXPECT_EQ(s.d->counters().reads, 0u);
	EXPECT_EQ(ntfs_log(), std::vector<std::string>{});
}

// A hole or a part of the runlist not mapped yet is refused once the read reaches it, and only
// then.
TEST_F(RunlistRead, HolesAndUnmappedRunsAreRefusedWhereTheReadMeetsThem)
{
	const std::string refused = error_line("ntfs_rl_read",
			"Runlist is invalid, not mapped, or sparse.  Cannot read data.");
	// The sparse file: its data up to the first hole reads; the whole of it does not.
	Scene s;
	ASSERT_NO_FATAL_FAILURE(s.load("populated.img", 512, "/sparse.bin", 0, 0x80, false));
	Attr &sp = s.at;
	ntfs_volume *vol = s.vol->get();
	const kt::RawVolume &rv = *s.rv;
	const ntfs_rl_element *hole = sp.rl->rl;
	while (hole->length && hole->lcn != LCN_HOLE)
		hole++;
	ASSERT_NE(hole->length, 0) << "no hole in the sparse file";
	ASSERT_GT(hole->vcn, 0) << "the sparse file starts with a hole";
	int64_t before_hole = hole->vcn * rv.cluster_size;
	Bytes got((size_t)sp.data_size, 0xA5);
	ASSERT_EQ(ntfs_rl_read(vol, sp.rl.get(), got.data(), sp.data_size, before_hole), 0);
	EXPECT_TRUE(std::equal(got.begin(), got.begin() + before_hole, s.data.begin()));
	EXPECT_EQ(ntfs_log(), std::vector<std::string>{});
	EXPECT_EQ(ntfs_rl_read(vol, sp.rl.get(), got.data(), sp.data_size, before_hole + 1),
			EIO);
	EXPECT_EQ(ntfs_log(), std::vector<std::string>{refused});

	// The fragmented file with only its first extent decoded: the rest is not mapped.
	uint64_t n = inode_of(s.d->image, kFragmented);
	std::vector<Extent> ex = extents(rv, n, 0x80);
	ASSERT_GT(ex.size(), 1u);
	rlt::Runlist part;
	ASSERT_EQ(ntfs_mapping_pairs_decompress(vol, ex[0].a(), part.get()), 0);
	int64_t mapped = (ex[0].attr.highest_vcn + 1) * rv.cluster_size;
	Bytes whole = icat(s.d->image, std::to_string(n));
	Bytes buf((size_t)mapped + 4096, 0xA5);
	ASSERT_EQ(ntfs_rl_read(vol, part.get(), buf.data(), mapped + 4096, mapped), 0);
	EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + mapped, whole.begin()));
	EXPECT_EQ(ntfs_rl_read(vol, part.get(), buf.data(), mapped + 4096, mapped + 1), EIO);
	EXPECT_EQ(ntfs_log(), std::vector<std::string>{refused});
	EXPECT_FALSE(NVolErrors(vol));
}

// A runlist that ends before initialized_size: the rest reads as zeroes.
TEST_F(RunlistRead, RunsEndingEarlyLeaveZeroes)
{
	Scene s;
	ASSERT_NO_FATAL_FAILURE(s.load("populated.img", 512, kFragmented, 0, 0x20, false));
	const int64_t cs = s.cs();
	ASSERT_EQ(s.at.allocated_size, cs);
	Bytes got(3 * cs, 0xA5);
	ASSERT_EQ(ntfs_rl_read(s.vol->get(), s.at.rl.get(), got.data(), (s64)got.size(),
			(s64)got.size()), 0);
	Bytes disk = s.d->bytes((uint64_t)(s.at.lcns[0] * cs), cs);
	EXPECT_TRUE(std::equal(disk.begin(), disk.end(), got.begin()));
	EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), got.begin()));
	EXPECT_EQ(std::count(got.begin() + cs, got.end(), 0), 2 * cs);
	EXPECT_EQ(s.d->counters().bytes_read, (uint64_t)cs);
}

// A run outside the volume is damage: refused before any sector is read, and the volume is
// marked as having errors.
TEST_F(RunlistRead, RunsOutsideTheVolumeAreRefused)
{
	Scene s;
	ASSERT_NO_FATAL_FAILURE(s.load("bad-run-beyond.img", 512, "/size_65536.bin", 0, 0x80, false));
	ntfs_volume *vol = s.vol->get();
	const ntfs_rl_element &r = s.at.rl->rl[0];
	ASSERT_GE(r.lcn, vol->nr_clusters);
	Bytes got((size_t)s.at.data_size);
	EXPECT_EQ(ntfs_rl_read(vol, s.at.rl.get(), got.data(), s.at.data_size,
			s.at.initialized_size), EIO);
	char msg[200];
	snprintf(msg, sizeof msg, "Run at vcn 0x0 (lcn 0x%llx, length 0x%llx) lies outside the "
			"volume.  Run chkdsk.", (unsigned long long)r.lcn, (unsigned long long)r.length);
	EXPECT_EQ(ntfs_log(), std::vector<std::string>{error_line("ntfs_rl_read", msg)});
	EXPECT_TRUE(NVolErrors(vol));
	EXPECT_EQ(s.d->counters().reads, 0u);

	// A run that starts inside and ends outside, with an allocated run before it: the read
	// stops at the bad run before reading any of it.
	const int64_t last = vol->nr_clusters - 1;
	rlt::Runlist crafted({{0, 100, 1}, {1, last, 2}, {3, LCN_ENOENT, 0}});
	Bytes buf(3 * s.cs());
	EXPECT_EQ(ntfs_rl_read(vol, crafted.get(), buf.data(), (s64)buf.size(), (s64)buf.size()),
			EIO);
	EXPECT_EQ(s.d->counters().bytes_read, s.cs());
}

struct ArgCase {
	const char *name;
	bool runlist, dst;
	s64 size, initialized_size;
	bool array; // the runlist has its element array
	errno_t want;
	const char *message; // "" for none
};

void PrintTo(const ArgCase &c, std::ostream *os) { *os << c.name; }

class RunlistReadArgs : public rlt::RunlistTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(RunlistReadArgs, RefusedOrAnsweredWithoutTheDevice)
{
	const ArgCase &c = GetParam();
	Device d("empty-c4096.img", 512, false);
	kt::RawVolume rv(d.image);
	Volume vol(rv, d);
	rlt::Runlist rl;
	if (c.array)
		rl.set({{0, 20, 2}, {2, LCN_ENOENT, 0}});
	Bytes buf(16384, 0xA5);
	sk::log_clear();
	EXPECT_EQ(ntfs_rl_read(vol.get(), c.runlist ? rl.get() : nullptr,
			c.dst ? buf.data() : nullptr, c.size, c.initialized_size), c.want);
	std::vector<std::string> want_log;
	if (*c.message)
		want_log.push_back(error_line("ntfs_rl_read", c.message));
	EXPECT_EQ(ntfs_log(), want_log);
	EXPECT_EQ(d.counters().reads, 0u);
	if (!c.want) {
		EXPECT_EQ(std::count(buf.begin(), buf.begin() + c.size, 0), c.size);
		EXPECT_EQ(std::count(buf.begin() + c.size, buf.end(), 0xA5), 16384 - c.size);
	}
}

constexpr const char *kInvalid = "Received invalid arguments.";

INSTANTIATE_TEST_SUITE_P(Table, RunlistReadArgs, ::testing::Values(
		ArgCase{"NoRunlist", false, true, 100, 100, true, EINVAL, kInvalid},
		ArgCase{"NoBuffer", true, false, 100, 100, true, EINVAL, kInvalid},
		ArgCase{"ZeroSize", true, true, 0, 0, true, EINVAL, kInvalid},
		ArgCase{"NegativeSize", true, true, -1, 0, true, EINVAL, kInvalid},
		ArgCase{"NegativeInitialized", true, true, 100, -1, true, EINVAL, kInvalid},
		ArgCase{"InitializedPastSize", true, true, 100, 101, true, EINVAL, kInvalid},
		ArgCase{"NothingInitialized", true, true, 5000, 0, true, 0, ""},
		ArgCase{"NothingInitializedNoArray", true, true, 5000, 0, false, 0, ""},
		ArgCase{"NoArray", true, true, 5000, 1, false, EIO,
				"Cannot read attribute list since runlist is missing."}),
		ByName());

// A sector the device cannot read, and a buffer the cache cannot give, end the read with that
// error; the buffer is not left busy and the next read gets everything.
struct FaultCase {
	const char *name;
	int kind;   // 0: device error on one sector, 1: no buffer on the nth look-up
	int frag;   // kind 0: the sector of byte off of this fragment fails (-1: off from the end)
	int64_t at; // that off, or the look-up number
	errno_t want;
	const char *message;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class RunlistReadFaults : public rlt::RunlistTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RunlistReadFaults, ErrorsComeBackAndNothingStaysBusy)
{
	const FaultCase &c = GetParam();
	Scene s;
	ASSERT_NO_FATAL_FAILURE(s.load("populated.img", 512, kFragmented, 0, 0x80, false));
	Attr &at = s.at;
	ntfs_volume *vol = s.vol->get();
	// The first few fragments are enough.
	const int64_t size = at.rl->rl[4].vcn * s.cs();
	int64_t at_byte = (c.frag < 0 ? size : at.rl->rl[c.frag].vcn * s.cs()) + c.at;
	if (c.kind == 0) {
		int64_t off = at.image_offset((uint64_t)at_byte, s.cs());
		ASSERT_GE(off, 0);
		sk::dev_fail_range(s.d->dev, sk::dev_op_read, (uint64_t)off, 1, EIO);
	} else {
		sk::buf_fail_nth((uint64_t)c.at);
	}
	uint64_t panics = sk::panic_count();
	uint64_t shortages = sk::buf_failures_injected();
	Bytes got((size_t)size);
	EXPECT_EQ(ntfs_rl_read(vol, at.rl.get(), got.data(), size, size), c.want);
	EXPECT_EQ(ntfs_log(), std::vector<std::string>{error_line("ntfs_rl_read", c.message)});
	EXPECT_EQ(sk::panic_count(), panics);
	EXPECT_FALSE(NVolErrors(vol));
	if (c.kind == 0) {
		EXPECT_EQ(s.d->counters().failures, 1u);
		EXPECT_EQ(s.d->counters().bytes_read, (uint64_t)at_byte / 512 * 512);
	} else {
		EXPECT_EQ(sk::buf_failures_injected(), shortages + 1);
	}

	sk::dev_fail_off(s.d->dev);
	sk::buf_fail_off();
	Bytes again((size_t)size);
	ASSERT_EQ(ntfs_rl_read(vol, at.rl.get(), again.data(), size, size), 0);
	EXPECT_TRUE(std::equal(again.begin(), again.end(), s.data.begin()));
	EXPECT_EQ(ntfs_log(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, RunlistReadFaults, ::testing::Values(
		FaultCase{"DeviceErrorFirstSector", 0, 0, 0, EIO,
				"buf_meta_bread() failed (error 5).  Cannot read data."},
		FaultCase{"DeviceErrorLaterFragment", 0, 2, 700, EIO,
				"buf_meta_bread() failed (error 5).  Cannot read data."},
		FaultCase{"DeviceErrorLastSector", 0, -1, -1, EIO,
				"buf_meta_bread() failed (error 5).  Cannot read data."},
		FaultCase{"NoBufferFirst", 1, 0, 1, ENOMEM,
				"buf_meta_bread() failed (error 12).  Cannot read data."},
		FaultCase{"NoBufferLater", 1, 0, 37, ENOMEM,
				"buf_meta_bread() failed (error 12).  Cannot read data."}),
		ByName());

// Under random buffer shortages every read either succeeds with the right data or fails with
// ENOMEM, and never panics.
TEST_F(RunlistRead, RandomBufferShortages)
{
	Scene s;
	ASSERT_NO_FATAL_FAILURE(s.load("populated.img", 512, "/linked.txt", 0, 0x20, false));
	Attr &at = s.at;
	ntfs_volume *vol = s.vol->get();
	const Bytes &list = s.data;
	int ok = 0, short_of_buffers = 0;
	for (uint64_t seed = 1; seed <= 40; seed++) {
		sk::buf_vnode_reclaim(s.d->vp);
		sk::buf_fail_one_in(4, seed);
		Bytes got((size_t)at.data_size, 0xA5);
		errno_t err = ntfs_rl_read(vol, at.rl.get(), got.data(), at.data_size,
				at.initialized_size);
		sk::buf_fail_off();
		if (err == 0) {
			ok++;
			EXPECT_TRUE(got == list) << "seed " << seed;
		} else {
			short_of_buffers++;
			EXPECT_EQ(err, ENOMEM) << "seed " << seed;
		}
	}
	EXPECT_GT(short_of_buffers, 0);
	EXPECT_GT(ok, 0);
	sk::log_clear();
	Bytes got((size_t)at.data_size);
	ASSERT_EQ(ntfs_rl_read(vol, at.rl.get(), got.data(), at.data_size, at.initialized_size), 0);
	EXPECT_TRUE(got == list);
}

} // namespace

// Attribute record editing on real volumes (mkntfs, a file written by ntfs-3g, mounted read-write
// through the stand-in): resident named streams inserted into a file's record, one value grown,
// one stream deleted, a named stream and the unnamed $DATA made non-resident and written through
// the page cache; after the unmount the independent readers (ntfscat, icat, the raw record) show
// what was written and the checkers find the volume consistent. Also the refusals that must leave
// everything as it was: a type $AttrDef keeps resident, a volume without free clusters, and a
// resident attribute too large for any record.
#include "mount_cases.h"

#include "support/fixtures.h"
#include "support/mount_harness.h"
#include "support/ntfs_names.h"
#include "support/rawvol.h"

#include "ntfs_attr.h"
#include "ntfs_inode.h"
#include "ntfs_lcnalloc.h"
#include "ntfs_layout.h"
#include "ntfs_mft.h"
#include "ntfs_page.h"
#include "ntfs_volume.h"

#include "sk/testctl.h"

#include <set>
#include <string>
#include <vector>

using namespace mount_test;

namespace {

using Bytes = std::vector<uint8_t>;

struct Geometry {
	std::string label, size;
	std::vector<std::string> mkntfs;
	uint32_t dev_sector;
};

void PrintTo(const Geometry &g, std::ostream *os) { *os << g.label; }

Bytes pattern(size_t n, uint8_t seed)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (uint8_t)(seed + i * 7 + i / 13);
	return b;
}

// The stream's bytes as ntfscat reads them from the image ("" name: the unnamed $DATA).
Bytes ntfscat(const std::string &image, uint64_t n, const std::string &stream)
{
	std::string out;
	std::string cmd = "ntfscat -f -i " + std::to_string(n) + " -a 0x80 ";
	if (!stream.empty())
		cmd += "-n " + kt::shq(stream) + " ";
	EXPECT_EQ(0, kt::run(cmd + kt::shq(image) + " 2>/dev/null", &out)) << stream;
	return Bytes(out.begin(), out.end());
}

Bytes icat(const std::string &image, uint64_t n)
{
	std::string out;
	EXPECT_EQ(0, kt::run("icat " + kt::shq(image) + " " + std::to_string(n), &out));
	return Bytes(out.begin(), out.end());
}

// The attribute record of record n with the type and name, as raw bytes of the record.
struct DiskAttr {
	bool found = false;
	kt::RawAttr a;
	Bytes bytes; // the attribute record
};

DiskAttr disk_attr(const std::string &image, uint64_t n, uint32_t type, const std::u16string &name)
{
	kt::RawVolume rv(image);
	const Bytes rec = rv.mft_record(n);
	for (const kt::RawAttr &a : kt::RawVolume::attributes(rec)) {
		if (a.type == type && a.name == name) {
			DiskAttr d;
			d.found = true;
			d.a = a;
			d.bytes.assign(rec.begin() + a.offset, rec.begin() + a.offset + a.length);
			return d;
		}
	}
	return {};
}

// A mapped base record of ni with a search context, released at the end of the scope.
struct Record {
	explicit Record(ntfs_inode *ni) : ni(ni)
	{
		EXPECT_EQ(0, ntfs_mft_record_map(ni, &m));
		if (m)
			ctx = ntfs_attr_search_ctx_get(ni, m);
	}
	~Record()
	{
		if (ctx)
			ntfs_attr_search_ctx_put(ctx);
		if (m) {
			NInoSetMrecNeedsDirtying(ni);
			ntfs_mft_record_unmap(ni);
		}
	}
	errno_t find(const kt::name_units &name)
	{
		ntfs_attr_search_ctx_reinit(ctx);
		return ntfs_attr_lookup(AT_DATA, name.data(), (u32)name.size(), 0, nullptr, 0, ctx);
	}
	ntfs_inode *ni;
	MFT_RECORD *m = nullptr;
	ntfs_attr_search_ctx *ctx = nullptr;
};

// Inserts the resident named $DATA stream with the value into ni's record.
void insert_stream(ntfs_inode *ni, const std::u16string &name, const Bytes &value)
{
	const kt::name_units nm = kt::le_units(name);
	Record r(ni);
	ASSERT_TRUE(r.ctx);
	ASSERT_EQ(ENOENT, r.find(nm));
	ASSERT_EQ(0, ntfs_resident_attr_record_insert(ni, r.ctx, AT_DATA, nm.data(), (u8)nm.size(),
			value.data(), (u32)value.size()));
	ATTR_RECORD *a = r.ctx->a;
	EXPECT_EQ(AT_DATA, le32_to_cpu(a->type));
	EXPECT_EQ(value.size(), le32_to_cpu(a->value_length));
	EXPECT_EQ(0, memcmp((u8 *)a + le16_to_cpu(a->value_offset), value.data(), value.size()));
	EXPECT_EQ(0u, le32_to_cpu(r.m->bytes_in_use) & 7);
	EXPECT_LE(le32_to_cpu(r.m->bytes_in_use), le32_to_cpu(r.m->bytes_allocated));
}

// Writes data at the start of ni's page 0 through the page cache (the page released dirty).
void write_page0(ntfs_inode *ni, const Bytes &data)
{
	upl_t upl = nullptr;
	upl_page_info_t *pl = nullptr;
	u8 *kaddr = nullptr;
	ASSERT_EQ(0, ntfs_page_map(ni, 0, &upl, &pl, &kaddr, true));
	memcpy(kaddr, data.data(), data.size());
	ntfs_page_unmap(ni, upl, pl, true);
}

// Page 0 of ni as its cache holds it, the first n bytes.
Bytes read_page0(ntfs_inode *ni, size_t n)
{
	upl_t upl = nullptr;
	upl_page_info_t *pl = nullptr;
	u8 *kaddr = nullptr;
	EXPECT_EQ(0, ntfs_page_map(ni, 0, &upl, &pl, &kaddr, false));
	if (!upl)
		return {};
	Bytes b(kaddr, kaddr + n);
	ntfs_page_unmap(ni, upl, pl, false);
	return b;
}

class AttrEditVolume : public ::testing::TestWithParam<Geometry> {};

const Bytes kFileData = {'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'};

TEST_P(AttrEditVolume, EditsOfAFileRecordReachTheDisk)
{
	const Geometry &g = GetParam();
	const std::string image = kt::make_volume(g.size, g.mkntfs);
	ASSERT_FALSE(image.empty());
	kt::with_ntfs3g(image, "printf 'hello, world' > \"$mnt/f\"");
	// Some readers cannot open some geometries at all (7zz and 4096-byte sectors): what they
	// say of the image before the edits is what they may say after them.
	const std::set<std::string> failing_before = check_failures(image);

	const Bytes one = pattern(17, 1), two = pattern(40, 2), two_grown = pattern(300, 3);
	const Bytes strm = pattern(100, 4), strm_written = pattern(100, 5);
	const Bytes file_written = {'H', 'E', 'L', 'L', 'O', ',', ' ', 'W', 'O', 'R', 'L', 'D'};
	uint64_t n = 0;
	u32 cluster_size = 0;
	{
		kt::KelvraModule mod;
		ASSERT_TRUE(mod.ok());
		kt::MountSpec spec = kt::MountSpec::rw();
		spec.dev_sector = g.dev_sector;
		kt::VolumeMount vm(image, spec);
		ASSERT_EQ(0, vm.err);
		cluster_size = vm.vol->cluster_size;
		vnode_t vp = nullptr;
		ASSERT_EQ(0, kt::lookup_path(vm.mp, "f", &vp));
		ntfs_inode *ni = NTFS_I(vp);
		n = ni->mft_no;
		lck_rw_lock_exclusive(&ni->lock);

		insert_stream(ni, u"one", one);
		insert_stream(ni, u"two", two);
		{
			// Grow the value of "two" in place and fill the new bytes.
			Record r(ni);
			ASSERT_EQ(0, r.find(kt::le_units(u"two")));
			ASSERT_EQ(0, ntfs_resident_attr_value_resize(r.m, r.ctx->a, 300));
			u8 *v = (u8 *)r.ctx->a + le16_to_cpu(r.ctx->a->value_offset);
			EXPECT_EQ(Bytes(two.begin(), two.end()), Bytes(v, v + 40));
			EXPECT_EQ(Bytes(260, 0), Bytes(v + 40, v + 300));
			memcpy(v, two_grown.data(), 300);
		}
		insert_stream(ni, u"gone", pattern(64, 6));
		{
			Record r(ni);
			ASSERT_EQ(0, r.find(kt::le_units(u"gone")));
			const u32 used = le32_to_cpu(r.m->bytes_in_use);
			const u32 len = le32_to_cpu(r.ctx->a->length);
			ASSERT_EQ(0, ntfs_attr_record_delete(ni, r.ctx));
			EXPECT_EQ(used - len, le32_to_cpu(r.m->bytes_in_use));
			EXPECT_EQ(ENOENT, r.find(kt::le_units(u"gone")));
		}
		insert_stream(ni, u"strm5", strm);

		// The named stream becomes non-resident and is written through its page cache.
		kt::name_units s5 = kt::le_units(u"strm5");
		ntfs_inode *sni = nullptr;
		ASSERT_EQ(0, ntfs_attr_inode_get(ni, AT_DATA, s5.data(), (u32)s5.size(), false,
				LCK_RW_TYPE_EXCLUSIVE, &sni));
		ASSERT_EQ(0, ntfs_attr_make_non_resident(sni));
		EXPECT_TRUE(NInoNonResident(sni));
		EXPECT_EQ((s64)cluster_size, sni->allocated_size);
		EXPECT_EQ(100, sni->data_size);
		EXPECT_EQ(100, sni->initialized_size);
		EXPECT_EQ(strm, read_page0(sni, 100)); // the value moved into the cache
		write_page0(sni, strm_written);
		lck_rw_unlock_exclusive(&sni->lock);
		vnode_put(sni->vn);

		// The unnamed $DATA is the base inode itself.
		ASSERT_EQ(0, ntfs_attr_make_non_resident(ni));
		EXPECT_TRUE(NInoNonResident(ni));
		EXPECT_EQ((s64)cluster_size, ni->allocated_size);
		EXPECT_EQ(kFileData, read_page0(ni, kFileData.size()));
		write_page0(ni, file_written);

		lck_rw_unlock_exclusive(&ni->lock);
		vnode_put(vp);
		EXPECT_EQ(0, vm.unmount());
		EXPECT_TRUE(vm.lines_with("NTFS-fs error").empty()) << vm.lines_with("NTFS-fs error")[0];
	}
	std::string report;
	EXPECT_EQ(0, fsck(image, &report)) << report;
	EXPECT_EQ(failing_before, check_failures(image));

	EXPECT_EQ(file_written, icat(image, n));
	EXPECT_EQ(file_written, ntfscat(image, n, ""));
	EXPECT_EQ(one, ntfscat(image, n, "one"));
	EXPECT_EQ(two_grown, ntfscat(image, n, "two"));
	EXPECT_EQ(strm_written, ntfscat(image, n, "strm5"));
	EXPECT_FALSE(disk_attr(image, n, AT_DATA, u"gone").found);

	const DiskAttr d = disk_attr(image, n, AT_DATA, u"");
	ASSERT_TRUE(d.found);
	EXPECT_TRUE(d.a.non_resident);
	EXPECT_EQ(12, d.a.data_size);
	EXPECT_EQ(12, d.a.initialized_size);
	EXPECT_EQ((int64_t)cluster_size, d.a.allocated_size);
	EXPECT_EQ(0, d.a.lowest_vcn);
	EXPECT_EQ(0, d.a.highest_vcn);
	const DiskAttr s = disk_attr(image, n, AT_DATA, u"strm5");
	ASSERT_TRUE(s.found);
	EXPECT_TRUE(s.a.non_resident);
	EXPECT_EQ(64, kt::get_le16(s.bytes, 10)); // name_offset: after the 64-byte header
	EXPECT_EQ(80, kt::get_le16(s.bytes, 32)); // mapping_pairs_offset: 64 + 10 rounded to 8
	EXPECT_EQ(0u, s.a.length & 7);
	EXPECT_EQ(100, s.a.data_size);
	ASSERT_EQ(1u, s.a.runs.size());
	EXPECT_EQ(1, s.a.runs[0].length);
	const DiskAttr r2 = disk_attr(image, n, AT_DATA, u"two");
	ASSERT_TRUE(r2.found);
	EXPECT_EQ(336u, r2.a.length); // 32 + 300 rounded up to 8
}

INSTANTIATE_TEST_SUITE_P(Geometries, AttrEditVolume,
		::testing::Values(Geometry{"c4096", "16M", {}, 512},
				Geometry{"c512", "16M", {"-c", "512"}, 512},
				Geometry{"c65536", "64M", {"-c", "65536"}, 512},
				Geometry{"s4096", "32M", {"-s", "4096"}, 4096}),
		[](const ::testing::TestParamInfo<Geometry> &i) { return i.param.label; });

// Refusals leave the file as it was: a type $AttrDef keeps resident, and no free clusters.
TEST(AttrEditVolumeRefusals, NonResidentConversionRefusedLeavesEverythingAlone)
{
	const std::string image = kt::make_volume("16M", {});
	ASSERT_FALSE(image.empty());
	kt::with_ntfs3g(image, "printf 'hello, world' > \"$mnt/f\"");
	uint64_t n = 0;
	{
		kt::KelvraModule mod;
		ASSERT_TRUE(mod.ok());
		kt::VolumeMount vm(image, kt::MountSpec::rw());
		ASSERT_EQ(0, vm.err);
		ntfs_volume *vol = vm.vol;
		vnode_t vp = nullptr;
		ASSERT_EQ(0, kt::lookup_path(vm.mp, "f", &vp));
		ntfs_inode *ni = NTFS_I(vp);
		n = ni->mft_no;
		lck_rw_lock_exclusive(&ni->lock);

		// $STANDARD_INFORMATION may not be non-resident.
		ntfs_inode *si = nullptr;
		ASSERT_EQ(0, ntfs_attr_inode_get(ni, AT_STANDARD_INFORMATION, AT_UNNAMED, 0, false,
				LCK_RW_TYPE_EXCLUSIVE, &si));
		EXPECT_EQ(EPERM, ntfs_attr_make_non_resident(si));
		EXPECT_FALSE(NInoNonResident(si));
		lck_rw_unlock_exclusive(&si->lock);
		vnode_put(si->vn);

		// A resident attribute no record could hold is refused before anything moves: no
		// attribute list is made for it.
		{
			const kt::name_units big = kt::le_units(u"big");
			const Bytes value(vol->mft_record_size, 0x42);
			Record r(ni);
			ASSERT_TRUE(r.ctx);
			ASSERT_EQ(ENOENT, r.find(big));
			const u32 used = le32_to_cpu(r.m->bytes_in_use);
			EXPECT_EQ(ENOSPC, ntfs_resident_attr_record_insert(ni, r.ctx, AT_DATA, big.data(),
					(u8)big.size(), value.data(), (u32)value.size()));
			EXPECT_EQ(used, le32_to_cpu(r.m->bytes_in_use));
			EXPECT_FALSE(NInoAttrList(ni));
		}

		// Take every free cluster, then ask for one more.
		ntfs_runlist all{};
		const s64 free_clusters = vol->nr_free_clusters;
		sk::log_clear();
		errno_t err = ENOSPC;
		for (s64 want = free_clusters; want > 0 && err == ENOSPC; want--)
			err = ntfs_cluster_alloc(vol, 0, want, -1, DATA_ZONE, true, &all);
		ASSERT_EQ(0, err);
		ntfs_runlist mft_zone{};
		// The MFT zone is used only when the data zone is full: the conversion must fail too
		// once both are.
		for (s64 want = vol->nr_free_clusters; want > 0; want--)
			if (!ntfs_cluster_alloc(vol, 0, want, -1, MFT_ZONE, true, &mft_zone))
				break;
		sk::log_clear();
		const s64 size_before = ni->data_size;
		EXPECT_EQ(ENOSPC, ntfs_attr_make_non_resident(ni));
		EXPECT_FALSE(NInoNonResident(ni));
		EXPECT_EQ(size_before, ni->data_size);
		EXPECT_EQ(0, ni->rl.elements);
		// The allocator reports its own failure; the conversion adds nothing.
		for (const std::string &l : sk::log_lines())
			EXPECT_EQ(std::string::npos, l.find("ntfs_attr_make_non_resident")) << l;
		// The file still reads as before.
		Bytes buf(kFileData.size());
		EXPECT_EQ(0, ntfs_resident_attr_read(ni, 0, (u32)buf.size(), buf.data()));
		EXPECT_EQ(kFileData, buf);
		for (ntfs_runlist *r : {&all, &mft_zone}) {
			if (r->elements) {
				EXPECT_EQ(0, ntfs_cluster_free_from_rl(vol, r->rl, 0, -1, nullptr));
			}
			if (r->rl)
				OSFree(r->rl, r->alloc, ntfs_malloc_tag);
		}
		EXPECT_EQ(free_clusters, vol->nr_free_clusters);

		lck_rw_unlock_exclusive(&ni->lock);
		vnode_put(vp);
		EXPECT_EQ(0, vm.unmount());
	}
	std::string report;
	EXPECT_EQ(0, fsck(image, &report)) << report;
	EXPECT_EQ(kFileData, icat(image, n));
	const DiskAttr d = disk_attr(image, n, AT_DATA, u"");
	ASSERT_TRUE(d.found);
	EXPECT_FALSE(d.a.non_resident);
}

} // namespace

// Multi-sector fixups on real records and on crafted headers: every MFT record and index block
// of a volume written by mkntfs and ntfs-3g passes the post-read check, a pre-write and
// post-write pair gives the record back byte for byte, torn blocks are caught before anything
// is restored, headers that do not describe a valid array are never trusted, and an array over
// the header or a block's last word is never stamped.
#include <gtest/gtest.h>

#include "support/fixtures.h"

#include "ntfs_layout.h"
#include "ntfs_mst.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

NTFS_RECORD *rec(bytes &b) { return reinterpret_cast<NTFS_RECORD *>(b.data()); }
NTFS_RECORD *rec(uint8_t *p) { return reinterpret_cast<NTFS_RECORD *>(p); }

uint16_t get16(const uint8_t *p, size_t off) { return (uint16_t)(p[off] | (p[off + 1] << 8)); }
uint32_t get32(const uint8_t *p, size_t off) { return get16(p, off) | ((uint32_t)get16(p, off + 2) << 16); }
void put16(uint8_t *p, size_t off, uint16_t v)
{
	p[off] = (uint8_t)v;
	p[off + 1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, size_t off, uint32_t v)
{
	put16(p, off, (uint16_t)v);
	put16(p, off + 2, (uint16_t)(v >> 16));
}

bytes slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Raw bytes of one attribute stream as stored, read by The Sleuth Kit (icat does not remove
// fixups: it copies the clusters).
bytes icat(const std::string &img, const std::string &addr)
{
	std::string out = kt::temp_dir() + "/icat-" + addr;
	EXPECT_EQ(0, kt::run("icat " + kt::shq(img) + " " + addr + " > " + kt::shq(out)));
	return slurp(out);
}

std::string tool_out(const std::string &cmd)
{
	std::string out;
	EXPECT_EQ(0, kt::run(cmd, &out)) << cmd;
	return out;
}

// A record in the clear: usa_ofs, usa_count, an update sequence number, and recognisable
// contents everywhere else.
bytes make_record(uint32_t size, uint16_t usa_ofs, uint16_t usn, uint32_t magic = MAGIC_FILE)
{
	bytes b(size);
	for (uint32_t i = 0; i < size; i++)
		b[i] = (uint8_t)(i * 7 + 3);
	put32(b.data(), 0, magic);
	put16(b.data(), 4, usa_ofs);
	put16(b.data(), 6, (uint16_t)(size / NTFS_BLOCK_SIZE + 1));
	put16(b.data(), usa_ofs, usn);
	// As a record read from disk holds them: the array's saved words equal the block tails.
	for (uint32_t i = 1; i <= size / NTFS_BLOCK_SIZE && usa_ofs + 2 * i + 1 < size; i++)
		put16(b.data(), usa_ofs + 2 * i, get16(b.data(), i * NTFS_BLOCK_SIZE - 2));
	return b;
}

// The stamps a record carries: the last word of every 512-byte block.
std::vector<uint16_t> tails(const bytes &b)
{
	std::vector<uint16_t> t;
	for (size_t off = NTFS_BLOCK_SIZE - 2; off < b.size(); off += NTFS_BLOCK_SIZE)
		t.push_back(get16(b.data(), off));
	return t;
}

// ---------------------------------------------------------------------------------------------
// Real volume

class MstVolume : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		img_ = new std::string(kt::fixture("populated.img"));
	}
	static void TearDownTestSuite()
	{
		delete img_;
		img_ = nullptr;
	}
	static std::string *img_;
};
std::string *MstVolume::img_;

// Geometry read by fsstat, the independent reader.
uint32_t fsstat_value(const std::string &img, const std::string &label)
{
	std::string out = tool_out("fsstat " + kt::shq(img));
	std::smatch m;
	std::regex re(label + ": ([0-9]+)");
	EXPECT_TRUE(std::regex_search(out, m, re)) << label;
	return m.empty() ? 0 : (uint32_t)std::stoul(m[1]);
}

// Every MFT record as stored passes the check, comes out exactly as the shared volume tool's
// own fixup code gives it, and a pre-write followed by a post-write (what every write-back
// does) leaves it in the clear byte for byte, with a fresh number on disk.
TEST_F(MstVolume, EveryMftRecordRoundTrips)
{
	ASSERT_FALSE(img_->empty());
	const uint32_t rs = fsstat_value(*img_, "Size of MFT Entries");
	ASSERT_EQ(1024u, rs);
	bytes mft = icat(*img_, "0");
	ASSERT_GE(mft.size(), 9000u * rs);
	const size_t nrec = mft.size() / rs;

	// The shared tool's Python reader removes the fixups of the same records independently.
	std::string clear_path = kt::temp_dir() + "/mft-clear.bin";
	std::string py = "import sys; sys.path.insert(0, sys.argv[1]); from ntfsimg import Img; "
			 "im = Img(sys.argv[2]); out = open(sys.argv[3], 'wb'); "
			 "[out.write(im.rec(n)) for n in range(int(sys.argv[4]))]";
	std::string copy = kt::fixture_copy("populated.img");
	ASSERT_EQ(0, kt::run("python3 -c " + kt::shq(py) + " " + kt::shq(KELVRA_SHARED_TOOLS) + " " +
			     kt::shq(copy) + " " + kt::shq(clear_path) + " " +
			     std::to_string(nrec)));
	bytes clear = slurp(clear_path);
	ASSERT_EQ(mft.size(), clear.size());

	size_t checked = 0;
	for (size_t n = 0; n < nrec; n++) {
		uint8_t *raw = mft.data() + n * rs;
		if (get32(raw, 0) != MAGIC_FILE)
			continue;
		checked++;
		bytes r(raw, raw + rs);
		const uint16_t usn = get16(r.data(), get16(r.data(), 4));
		ASSERT_EQ(0, ntfs_mst_fixup_post_read(rec(r), rs)) << "record " << n;
		ASSERT_TRUE(std::equal(r.begin(), r.end(), clear.begin() + n * rs)) << "record " << n;

		bytes before = r;
		ASSERT_EQ(0, ntfs_mst_fixup_pre_write(rec(r), rs)) << "record " << n;
		const uint16_t next = (uint16_t)(usn + 1) == 0xFFFF || (uint16_t)(usn + 1) == 0 ?
					      1 : (uint16_t)(usn + 1);
		for (uint16_t t : tails(r))
			ASSERT_EQ(next, t) << "record " << n;
		// What the disk now holds reads back as the same record.
		bytes on_disk = r;
		ntfs_mst_fixup_post_write(rec(r));
		before[get16(r.data(), 4)] = (uint8_t)next; // only the stored number changed
		before[get16(r.data(), 4) + 1] = (uint8_t)(next >> 8);
		ASSERT_EQ(before, r) << "record " << n;
		ASSERT_EQ(0, ntfs_mst_fixup_post_read(rec(on_disk), rs));
		ASSERT_EQ(before, on_disk) << "record " << n;
	}
	EXPECT_EQ(nrec, checked); // mkntfs formats every record of $MFT
}

// The index blocks of a directory of 3000 names: every block passes the check, and the names
// that the restored blocks hold are exactly the names that The Sleuth Kit lists. Thousands of
// entries cross the protected words, so a wrongly restored word would spoil some name.
TEST_F(MstVolume, IndexBlocksOfBigDirectoryRestoreEveryName)
{
	ASSERT_FALSE(img_->empty());
	const std::string mft_no = tool_out("ifind -n /dir_3000 " + kt::shq(*img_));
	const unsigned long dir = std::stoul(mft_no);
	const std::string istat = tool_out("istat " + kt::shq(*img_) + " " + std::to_string(dir));
	std::smatch m;
	ASSERT_TRUE(std::regex_search(istat, m, std::regex("\\$INDEX_ALLOCATION \\(160-([0-9]+)\\)")));
	const uint32_t ibs = fsstat_value(*img_, "Size of Index Records");
	ASSERT_EQ(4096u, ibs);
	bytes alloc = icat(*img_, std::to_string(dir) + "-160-" + m[1].str());
	ASSERT_GT(alloc.size(), 100u * ibs);

	std::set<std::u16string> names;
	size_t blocks = 0;
	for (size_t off = 0; off + ibs <= alloc.size(); off += ibs) {
		uint8_t *b = alloc.data() + off;
		if (get32(b, 0) != MAGIC_INDX)
			continue;
		blocks++;
		bytes stamped(b, b + ibs);
		ASSERT_EQ(0, ntfs_mst_fixup_post_read(rec(b), ibs)) << "block at " << off;
		// Walk the entries of the restored block.
		const size_t hdr = 24;
		size_t p = hdr + get32(b, hdr);
		const size_t end = hdr + get32(b, hdr + 4);
		ASSERT_LE(end, ibs);
		while (p + 16 <= end) {
			const uint16_t len = get16(b, p + 8);
			const uint16_t flags = get16(b, p + 12);
			ASSERT_GE(len, 16);
			if (flags & INDEX_ENTRY_END)
				break;
			const uint8_t nlen = b[p + 16 + 64];
			std::u16string name;
			for (unsigned i = 0; i < nlen; i++)
				name.push_back((char16_t)get16(b, p + 16 + 66 + 2 * i));
			names.insert(name);
			p += len;
		}
		// Protecting the restored block again gives the bytes read, but for the number.
		bytes again(b, b + ibs);
		ASSERT_EQ(0, ntfs_mst_fixup_pre_write(rec(again), ibs));
		const uint16_t usn = get16(stamped.data(), INDEX_BLOCK_USA_OFS);
		for (uint16_t t : tails(again))
			ASSERT_NE(usn, t);
		ntfs_mst_fixup_post_write(rec(again));
		put16(again.data(), INDEX_BLOCK_USA_OFS, usn);
		ASSERT_TRUE(std::equal(again.begin(), again.end(), b)) << "block at " << off;
	}
	EXPECT_EQ(alloc.size() / ibs, blocks);

	std::set<std::u16string> listed;
	std::istringstream fls(tool_out("fls -u " + kt::shq(*img_) + " " + std::to_string(dir)));
	for (std::string line; std::getline(fls, line);) {
		size_t tab = line.find('\t');
		ASSERT_NE(std::string::npos, tab);
		std::string n = line.substr(tab + 1);
		listed.insert(std::u16string(n.begin(), n.end())); // the names are ASCII
	}
	EXPECT_EQ(3000u, listed.size());
	EXPECT_EQ(listed, names);
}

// A write torn after its first block: the record read is refused, marked "BAAD", and nothing
// of it is restored, so the caller sees the damage as it is on disk.
TEST_F(MstVolume, TornBlockOfRealRecordsIsCaught)
{
	ASSERT_FALSE(img_->empty());
	const bytes mft = icat(*img_, "0");
	ASSERT_GE(mft.size(), 16u * 1024);
	const struct {
		size_t mft_no;
		uint32_t torn_block;
	} cases[] = {
		{0, 1}, // $MFT's own record, second block left from an older write
		{5, 0}, // the root directory's record, first block
	};
	for (const auto &c : cases) {
		bytes r(mft.begin() + c.mft_no * 1024, mft.begin() + (c.mft_no + 1) * 1024);
		ASSERT_EQ(MAGIC_FILE, get32(r.data(), 0));
		const size_t tail = c.torn_block * 512 + 510;
		put16(r.data(), tail, (uint16_t)(get16(r.data(), tail) - 1));
		bytes before = r;
		EXPECT_EQ(EIO, ntfs_mst_fixup_post_read(rec(r), 1024)) << c.mft_no;
		EXPECT_EQ(MAGIC_BAAD, get32(r.data(), 0));
		EXPECT_TRUE(std::equal(r.begin() + 4, r.end(), before.begin() + 4)) << c.mft_no;
		// A record marked torn is never stamped afresh for writing.
		bytes marked = r;
		EXPECT_EQ(EINVAL, ntfs_mst_fixup_pre_write(rec(r), 1024));
		EXPECT_EQ(marked, r);
	}
}

// ---------------------------------------------------------------------------------------------
// Crafted records

// A 1024-byte MFT record laid out as this system does (array at 48, three entries).
TEST(MstFixup, StampRestoreAndReadBack)
{
	bytes r = make_record(1024, 48, 5);
	const uint16_t w0 = get16(r.data(), 510), w1 = get16(r.data(), 1022);
	bytes clear = r;

	ASSERT_EQ(0, ntfs_mst_fixup_pre_write(rec(r), 1024));
	EXPECT_EQ(6, get16(r.data(), 48));
	EXPECT_EQ(w0, get16(r.data(), 50));
	EXPECT_EQ(w1, get16(r.data(), 52));
	EXPECT_EQ(6, get16(r.data(), 510));
	EXPECT_EQ(6, get16(r.data(), 1022));
	bytes stamped = r;

	ntfs_mst_fixup_post_write(rec(r));
	put16(clear.data(), 48, 6);
	EXPECT_EQ(clear, r);

	EXPECT_EQ(0, ntfs_mst_fixup_post_read(rec(stamped), 1024));
	EXPECT_EQ(clear, stamped);
}

// The number written next: it runs from 1 to 0xFFFE and never takes 0 or 0xFFFF.
TEST(MstFixup, SequenceNumberWraps)
{
	const struct {
		uint16_t stored, next;
	} cases[] = {{0, 1}, {1, 2}, {5, 6}, {0xFFFD, 0xFFFE}, {0xFFFE, 1}, {0xFFFF, 1}};
	for (const auto &c : cases) {
		bytes r = make_record(4096, INDEX_BLOCK_USA_OFS, c.stored, MAGIC_INDX);
		ASSERT_EQ(0, ntfs_mst_fixup_pre_write(rec(r), 4096)) << c.stored;
		EXPECT_EQ(c.next, get16(r.data(), INDEX_BLOCK_USA_OFS)) << c.stored;
		EXPECT_EQ(std::vector<uint16_t>(8, c.next), tails(r)) << c.stored;
	}
}

// Every block is checked before any is restored: with only the second block torn, the first
// keeps its stamp.
TEST(MstFixup, TornSecondBlockLeavesFirstStamped)
{
	bytes r = make_record(1024, 48, 5);
	ASSERT_EQ(0, ntfs_mst_fixup_pre_write(rec(r), 1024));
	put16(r.data(), 1022, 0x1234);
	bytes before = r;
	EXPECT_EQ(EIO, ntfs_mst_fixup_post_read(rec(r), 1024));
	EXPECT_EQ(MAGIC_BAAD, get32(r.data(), 0));
	EXPECT_EQ(6, get16(r.data(), 510));
	EXPECT_TRUE(std::equal(r.begin() + 4, r.end(), before.begin() + 4));
}

// Headers that describe no valid array: the post-read leaves the record alone (0) and the
// pre-write refuses it (EINVAL), both without touching a byte. The array has usa_count entries,
// the number included, so one whose last entry lies past the record is refused too.
TEST(MstFixup, InvalidLayoutsAreNeverTrusted)
{
	const struct {
		const char *what;
		uint32_t size;	   // the size the caller passes
		uint32_t buf;	   // the bytes the buffer really has
		uint16_t usa_ofs;
		int usa_count;	   // -1: as the size asks
	} cases[] = {
		{"odd usa_ofs", 1024, 1024, 49, -1},
		{"size not a multiple of 512", 1000, 1024, 48, 3},
		{"size of 0", 0, 1024, 48, 1},
		{"usa_count too small", 1024, 1024, 48, 2},
		{"usa_count too large", 1024, 1024, 48, 4},
		{"usa_count 0", 512, 512, 48, 0},
		{"array's last entry past the record", 1024, 1028, 1020, -1},
		{"array wholly past the record", 1024, 1100, 1030, -1},
		{"array's last entry past a one-block record", 512, 516, 510, -1},
	};
	for (const auto &c : cases) {
		bytes r = make_record(c.buf, c.usa_ofs < c.buf - 1 ? c.usa_ofs : 48, 5);
		put16(r.data(), 4, c.usa_ofs);
		put16(r.data(), 6, c.usa_count < 0 ? (uint16_t)(c.size / 512 + 1) : (uint16_t)c.usa_count);
		// Stamps that the check would find torn: any accepted layout would answer EIO.
		for (size_t off = 510; off < c.buf; off += 512)
			put16(r.data(), off, 0xBEEF);
		bytes before = r;
		EXPECT_EQ(0, ntfs_mst_fixup_post_read(rec(r), c.size)) << c.what;
		EXPECT_EQ(before, r) << c.what;
		EXPECT_EQ(EINVAL, ntfs_mst_fixup_pre_write(rec(r), c.size)) << c.what;
		EXPECT_EQ(before, r) << c.what;
	}
}

// The array may end exactly at the record's end: that layout is still checked (and here found
// torn), while two bytes further out it is not trusted.
TEST(MstFixup, ArrayEndingAtRecordEndIsChecked)
{
	for (uint16_t usa_ofs : {1018, 1020}) {
		bytes r = make_record(1028, 48, 5);
		put16(r.data(), 4, usa_ofs);
		put16(r.data(), 6, 3);
		put16(r.data(), 510, 0xBEEF);
		const errno_t want = usa_ofs == 1018 ? EIO : 0;
		EXPECT_EQ(want, ntfs_mst_fixup_post_read(rec(r), 1024)) << usa_ofs;
	}
}

// Records that must never be written with fresh stamps, and no record at all.
TEST(MstFixup, PreWriteRefusesBaadHoleAndNull)
{
	for (uint32_t magic : {MAGIC_BAAD, MAGIC_HOLE}) {
		bytes r = make_record(1024, 48, 5, magic);
		bytes before = r;
		EXPECT_EQ(EINVAL, ntfs_mst_fixup_pre_write(rec(r), 1024)) << std::hex << magic;
		EXPECT_EQ(before, r);
	}
	EXPECT_EQ(EINVAL, ntfs_mst_fixup_pre_write(nullptr, 1024));
}

// Several records in one buffer are handled one at a time at record-size steps, each with its
// own number.
TEST(MstFixup, RecordsOfOneBufferAreIndependent)
{
	bytes buf;
	const uint16_t usns[] = {7, 0xFFFE, 1, 300};
	for (uint16_t usn : usns) {
		bytes r = make_record(1024, 48, usn);
		buf.insert(buf.end(), r.begin(), r.end());
	}
	bytes clear = buf;
	for (size_t i = 0; i < 4; i++)
		ASSERT_EQ(0, ntfs_mst_fixup_pre_write(rec(buf.data() + i * 1024), 1024));
	// A tear in the third record only.
	bytes disk = buf;
	put16(disk.data(), 2 * 1024 + 1022, 0);
	const errno_t want[] = {0, 0, EIO, 0};
	for (size_t i = 0; i < 4; i++) {
		EXPECT_EQ(want[i], ntfs_mst_fixup_post_read(rec(disk.data() + i * 1024), 1024)) << i;
		ntfs_mst_fixup_post_write(rec(buf.data() + i * 1024));
	}
	for (size_t i = 0; i < 4; i++) {
		const uint16_t next = usns[i] == 0xFFFE ? 1 : (uint16_t)(usns[i] + 1);
		put16(clear.data() + i * 1024, 48, next);
	}
	EXPECT_EQ(clear, buf);
	EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + 2048, clear.begin()));
	EXPECT_TRUE(std::equal(disk.begin() + 3072, disk.end(), clear.begin() + 3072));
	EXPECT_EQ(MAGIC_BAAD, get32(disk.data() + 2048, 0));
}

// A record in the clear of size bytes, every byte distinct from its neighbours, with the given
// array position and the entry count that the size asks for.
bytes clear_record(uint32_t size, uint16_t usa_ofs)
{
	bytes r(size);
	for (size_t i = 0; i < size; i++)
		r[i] = (uint8_t)(i * 7 + 3);
	put16(r.data(), 0, (uint16_t)MAGIC_FILE);
	put16(r.data(), 2, (uint16_t)(MAGIC_FILE >> 16));
	put16(r.data(), 4, usa_ofs);
	put16(r.data(), 6, (uint16_t)(size / NTFS_BLOCK_SIZE + 1));
	return r;
}

// Arrays that reach into the header's first eight bytes: magic, usa_ofs, usa_count. Stamping
// them would rewrite usa_ofs or usa_count, and the post-write would then restore blocks from an
// array somewhere else, up to 0xFFFF blocks long.
TEST(MstFixup, ArrayOverTheHeaderIsRefused)
{
	for (uint32_t size : {512u, 1024u, 4096u}) {
		for (uint16_t usa_ofs : {0, 2, 4, 6}) {
			bytes r = clear_record(size, usa_ofs);
			// Stamps that an accepted layout would find whole or torn: either way it would
			// change bytes.
			for (size_t off = 510; off < size; off += 512)
				put16(r.data(), off, get16(r.data(), usa_ofs));
			const bytes before = r;
			const std::string what = std::to_string(size) + "/" + std::to_string(usa_ofs);
			EXPECT_EQ(0, ntfs_mst_fixup_post_read(rec(r), size)) << what;
			EXPECT_EQ(before, r) << what;
			ASSERT_EQ(EINVAL, ntfs_mst_fixup_pre_write(rec(r), size)) << what;
			EXPECT_EQ(before, r) << what;
		}
	}
}

// Where the array may lie. Clear of every block's last word (just after the header, or ending
// right before the first block's protected word) it stamps and restores the record byte for
// byte. Over a block's last word the stamp of that block would land on a saved word and the
// post-write would hand back a wrong word of the record: the pre-write refuses such a record
// untouched, so it is never written with a stamp missing.
TEST(MstFixup, ArrayPositionDecidesStamping)
{
	const struct {
		uint32_t size;
		uint16_t usa_ofs;
		bool stamped;
	} cases[] = {
		{512, 8, true},	    {1024, 8, true},	 {1024, 48, true},
		{1024, 504, true},  {4096, 40, true},	 {4096, 492, true},
		{1024, 506, false},  // entry 2 is the first block's last word
		{1024, 508, false},  // entries 1 and 2 straddle it
		{512, 508, false},   // entry 1 is the only block's last word
		{4096, 494, false},  // the last entries run over the first block's last word
		{1024, 1018, false}, // entry 2 is the second block's last word
	};
	for (const auto &c : cases) {
		const std::string what = std::to_string(c.size) + "/" + std::to_string(c.usa_ofs);
		bytes r = clear_record(c.size, c.usa_ofs);
		bytes clear = r;
		if (!c.stamped) {
			EXPECT_EQ(EINVAL, ntfs_mst_fixup_pre_write(rec(r), c.size)) << what;
			EXPECT_EQ(clear, r) << what;
			continue;
		}
		ASSERT_EQ(0, ntfs_mst_fixup_pre_write(rec(r), c.size)) << what;
		const uint16_t usn = get16(r.data(), c.usa_ofs);
		for (size_t off = 510; off < c.size; off += 512)
			EXPECT_EQ(usn, get16(r.data(), off)) << what << " at " << off;
		bytes disk = r;
		ntfs_mst_fixup_post_write(rec(r));
		// What a write leaves in the clear record: the new number, and the array holding
		// the words that the stamps displaced.
		put16(clear.data(), c.usa_ofs, usn);
		for (uint32_t i = 0; i < c.size / NTFS_BLOCK_SIZE; i++)
			put16(clear.data(), c.usa_ofs + 2 + 2 * i, get16(clear.data(), i * NTFS_BLOCK_SIZE + 510));
		EXPECT_EQ(clear, r) << what;
		EXPECT_EQ(0, ntfs_mst_fixup_post_read(rec(disk), c.size)) << what;
		EXPECT_EQ(clear, disk) << what;
	}
}

} // namespace

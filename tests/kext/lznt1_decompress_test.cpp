// The LZNT1 decompressor on crafted compression blocks: sub-blocks stored as they are, literals,
// back references at every split of the reference word (both ends of each range of positions),
// overlapping copies, streams ending early (a zero header or the end of the block), skipping
// sub-blocks for an output offset, and every kind of damage refused with EOVERFLOW, the volume
// marked as having errors, and nothing written outside the destination.
#include <gtest/gtest.h>

#include "support/kext_globals.h"

#include "ntfs_compress.h"
#include "ntfs_volume.h"

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Builds one compressed sub-block from tokens.
class SubBlock {
public:
	void literal(uint8_t c)
	{
		group();
		data_.push_back(c);
		out_.push_back(c);
		++ntok_;
	}
	// A back reference of len bytes from dist bytes back, encoded for the current position.
	void backref(uint32_t dist, uint32_t len)
	{
		group();
		uint32_t p = (uint32_t)out_.size();
		uint32_t i = p - 1, lg = 0;
		while (i >= 16) {
			i >>= 1;
			lg++;
		}
		uint16_t pt = (uint16_t)(((dist - 1) << (12 - lg)) | (len - 3));
		data_[tag_pos_] |= (uint8_t)(1u << (ntok_ % 8));
		data_.push_back((uint8_t)pt);
		data_.push_back((uint8_t)(pt >> 8));
		for (uint32_t k = 0; k < len; k++)
			out_.push_back(out_[out_.size() - dist]);
		++ntok_;
	}
	// Produces n bytes: literals of src for the first 1024, then copies of them (so that the
	// sub-block stays within its 4098 bytes).
	void fill(const bytes &src, uint32_t n)
	{
		while (out_.size() < n && out_.size() < 1024)
			literal(src[out_.size()]);
		while (out_.size() < n) {
			uint32_t p = (uint32_t)out_.size(), i = p - 1, lg = 0;
			while (i >= 16) {
				i >>= 1;
				lg++;
			}
			uint32_t len = std::min<uint32_t>((0xFFFu >> lg) + 3, n - p);
			if (len < 3) { // too short to copy: end with literals
				literal(src[p]);
				continue;
			}
			backref(1024, len);
		}
	}
	// A raw reference word, whatever it means.
	void raw_ref(uint16_t pt)
	{
		group();
		data_[tag_pos_] |= (uint8_t)(1u << (ntok_ % 8));
		data_.push_back((uint8_t)pt);
		data_.push_back((uint8_t)(pt >> 8));
		++ntok_;
	}
	// The sub-block with its header.
	bytes encode() const
	{
		bytes b(2);
		uint16_t hdr = (uint16_t)(0x8000 | ((data_.size() + 2 - 3) & 0xFFF));
		b[0] = (uint8_t)hdr;
		b[1] = (uint8_t)(hdr >> 8);
		b.insert(b.end(), data_.begin(), data_.end());
		return b;
	}
	// Its expected output: 4096 bytes, zero-filled past the tokens.
	bytes output() const
	{
		bytes o = out_;
		o.resize(4096, 0);
		return o;
	}
	bytes data_;

private:
	void group()
	{
		if (ntok_ % 8 == 0) {
			tag_pos_ = data_.size();
			data_.push_back(0);
		}
	}
	size_t tag_pos_ = 0;
	uint32_t ntok_ = 0;
	bytes out_;
};

bytes stored_sub_block(const bytes &data4096)
{
	bytes b = {0xFF, 0x3F}; // 4098 bytes, stored
	b.insert(b.end(), data4096.begin(), data4096.end());
	return b;
}

bytes pattern(size_t n, uint32_t seed)
{
	bytes b(n);
	for (size_t i = 0; i < n; i++) {
		seed = seed * 1103515245u + 12345u;
		b[i] = (uint8_t)(seed >> 16);
	}
	return b;
}

constexpr uint32_t kCbSize = 65536;

class Lznt1 : public ::testing::Test {
protected:
	void SetUp() override { vol_.mp = nullptr; }

	// Decompresses the stream (padded to a block of cb_size) into a guarded buffer of dst_len
	// bytes from dst_ofs; the guards on both sides must stay untouched.
	errno_t run(const bytes &stream, uint32_t dst_ofs = 0, uint32_t dst_len = kCbSize,
			uint32_t cb_size = kCbSize, uint8_t pad = 0)
	{
		cb_.assign(cb_size, pad);
		std::memcpy(cb_.data(), stream.data(), std::min<size_t>(stream.size(), cb_size));
		buf_.assign(dst_len + 2 * kGuard, 0xA5);
		errno_t err = ntfs_decompress(&vol_, buf_.data() + kGuard, dst_ofs, dst_len, cb_.data(),
				cb_size, nullptr, 0, 0);
		for (uint32_t i = 0; i < kGuard; i++) {
			EXPECT_EQ(buf_[i], 0xA5) << "written before the destination at " << i;
			EXPECT_EQ(buf_[kGuard + dst_len + i], 0xA5) << "written past the destination";
			if (buf_[i] != 0xA5 || buf_[kGuard + dst_len + i] != 0xA5)
				break;
		}
		return err;
	}
	bytes out(uint32_t from, uint32_t n) const
	{
		return bytes(buf_.begin() + kGuard + from, buf_.begin() + kGuard + from + n);
	}
	void expect_corrupt(const bytes &stream, const char *what)
	{
		vol_.state = 0;
		EXPECT_EQ(run(stream), EOVERFLOW) << what;
		EXPECT_TRUE(NVolErrors(&vol_)) << what;
	}

	static constexpr uint32_t kGuard = 64;
	kt::KextGlobals globals_{"com.tevrin.filesystems.ntfs.lznt1"};
	ntfs_volume vol_{};
	bytes cb_, buf_;
};

TEST_F(Lznt1, StoredSubBlocksAndEndOfStream)
{
	bytes a = pattern(4096, 1), b = pattern(4096, 2);
	bytes s = stored_sub_block(a), sb = stored_sub_block(b);
	s.insert(s.end(), sb.begin(), sb.end());
	// A zero header after two sub-blocks: 8192 bytes, then zeroes to the end of the block.
	ASSERT_EQ(run(s), 0);
	EXPECT_EQ(out(0, 4096), a);
	EXPECT_EQ(out(4096, 4096), b);
	EXPECT_EQ(out(8192, kCbSize - 8192), bytes(kCbSize - 8192, 0));
	EXPECT_FALSE(NVolErrors(&vol_));
	// Skipping the first sub-block for an output offset of 4096.
	ASSERT_EQ(run(s, 4096, 8192), 0);
	EXPECT_EQ(out(0, 4096), b);
	EXPECT_EQ(out(4096, 4096), bytes(4096, 0));
	// A stream that ends with the block's bytes, without a zero header.
	ASSERT_EQ(run(stored_sub_block(a), 0, 4096, 4098), 0);
	EXPECT_EQ(out(0, 4096), a);
	bytes full;
	for (int i = 0; i < 16; i++) {
		bytes p = stored_sub_block(pattern(4096, 10 + i));
		full.insert(full.end(), p.begin(), p.end());
	}
	// Sixteen stored sub-blocks do not fit into a 64 KiB block: corrupt, not an overrun.
	vol_.state = 0;
	EXPECT_EQ(run(full), EOVERFLOW);
}

TEST_F(Lznt1, LiteralsAndOverlappingCopy)
{
	// One literal, then distance 1, length 10: eleven copies of the byte.
	SubBlock sb;
	sb.literal('x');
	sb.backref(1, 10);
	ASSERT_EQ(run(sb.encode()), 0);
	EXPECT_EQ(out(0, 11), bytes(11, 'x'));
	EXPECT_EQ(out(11, 4096 - 11), bytes(4096 - 11, 0));
	// More than one token group, and a copy of the longest length for position 1.
	SubBlock l;
	for (int i = 0; i < 20; i++)
		l.literal((uint8_t)('a' + i));
	l.backref(20, 40);
	SubBlock m;
	m.literal(7);
	m.backref(1, 4095); // the longest copy that fits after one byte
	bytes s = l.encode(), ms = m.encode();
	s.insert(s.end(), ms.begin(), ms.end());
	ASSERT_EQ(run(s), 0);
	EXPECT_EQ(out(0, 4096), l.output());
	EXPECT_EQ(out(4096, 4096), bytes(4096, 7));
}

TEST_F(Lznt1, BackReferencesAtEveryWidth)
{
	// Positions at both ends of each range of the reference word's split, each with a
	// reference of the greatest distance there and of the greatest length that still fits.
	const uint32_t lows[] = {1, 17, 33, 65, 129, 257, 513, 1025, 2049};
	const uint32_t highs[] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4093};
	bytes lit = pattern(4096, 77);
	for (int w = 0; w < 9; w++) {
		for (uint32_t p : {lows[w], highs[w]}) {
			SubBlock sb;
			sb.fill(lit, p);
			uint32_t max_len = (0xFFFu >> w) + 3;
			uint32_t len = std::min(max_len, 4096 - p);
			sb.backref(p, len); // the farthest distance: to the first byte
			ASSERT_EQ(run(sb.encode()), 0) << "width " << 4 + w << " at " << p;
			EXPECT_EQ(out(0, 4096), sb.output()) << "width " << 4 + w << " at " << p;
		}
	}
	// At 16 bytes produced the distance still has 4 bits, at 17 it has 5: the same word means
	// different references.
	for (uint32_t p : {16u, 17u}) {
		SubBlock sb;
		for (uint32_t i = 0; i < p; i++)
			sb.literal(lit[i]);
		sb.raw_ref(0x7000); // 4 bits: distance 8, length 3; 5 bits: distance 15, length 3
		bytes o(lit.begin(), lit.begin() + p);
		uint32_t dist = p == 16 ? 8 : 15, len = 3;
		for (uint32_t k = 0; k < len; k++)
			o.push_back(o[o.size() - dist]);
		o.resize(4096, 0);
		ASSERT_EQ(run(sb.encode()), 0) << p;
		EXPECT_EQ(out(0, 4096), o) << p;
	}
}

TEST_F(Lznt1, CorruptStreamsAreRefused)
{
	{
		bytes s = stored_sub_block(pattern(4096, 3));
		s[0] = 0xFE; // a stored sub-block of 4095 data bytes
		expect_corrupt(s, "stored sub-block with a short length");
	}
	{
		SubBlock sb;
		sb.raw_ref(0);
		expect_corrupt(sb.encode(), "back reference as the first token");
	}
	{
		SubBlock sb;
		sb.literal(1);
		sb.literal(2);
		sb.raw_ref(0x2000); // distance 3 at position 2
		expect_corrupt(sb.encode(), "back reference before the sub-block's start");
	}
	{
		SubBlock sb;
		sb.literal(1);
		sb.backref(1, 4095);
		sb.literal(2); // the 4097th byte
		expect_corrupt(sb.encode(), "literal past 4096 bytes");
	}
	{
		SubBlock t;
		t.literal(5);
		t.backref(1, 4094);  // 4095 bytes produced
		t.raw_ref(0x0000);   // distance 1, length 3: one byte too many
		expect_corrupt(t.encode(), "copy past the sub-block's 4096 bytes");
	}
	{
		SubBlock sb;
		sb.literal(1);
		bytes e = sb.encode();
		// The tag says a reference follows, but only one byte of the sub-block is left.
		e[2] |= 0x02;
		e.push_back(0x00);
		e[0] = (uint8_t)(e.size() - 3);
		expect_corrupt(e, "back reference at the sub-block's last byte");
	}
	{
		bytes s = {0xFF, 0xBF, 1, 2, 3}; // a sub-block of 4098 bytes in a 4096-byte block
		vol_.state = 0;
		EXPECT_EQ(run(s, 0, 4096, 4096), EOVERFLOW);
		EXPECT_TRUE(NVolErrors(&vol_));
	}
	{
		// A block ending in a lone byte after a full sub-block: fewer than 6 bytes left.
		SubBlock sb;
		sb.literal(9);
		bytes e = sb.encode();
		vol_.state = 0;
		cb_.assign(e.size() + 1, 0);
		std::memcpy(cb_.data(), e.data(), e.size());
		cb_.back() = 0x41;
		buf_.assign(8192, 0);
		EXPECT_EQ(ntfs_decompress(&vol_, buf_.data(), 0, 8192, cb_.data(), (u32)cb_.size(),
					nullptr, 0, 0), EOVERFLOW);
	}
}

TEST_F(Lznt1, GarbageNeverOverruns)
{
	// Random streams: whatever the answer, nothing outside the buffers is touched (the guards
	// and the sanitizers check it).
	for (uint32_t seed = 1; seed <= 200; seed++) {
		bytes s = pattern(kCbSize, seed);
		errno_t err = run(s, (seed % 16) * 4096, 4096 * (1 + seed % 4));
		EXPECT_TRUE(err == 0 || err == EOVERFLOW) << seed;
	}
}

} // namespace

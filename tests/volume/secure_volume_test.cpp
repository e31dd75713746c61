// $Secure on volumes written by others (mkntfs, ntfs-3g and Windows): every $SDS entry's
// descriptor hashes to the hash stored with it (the extension's security hash), sits where its
// header says and is mirrored 256 KiB on; the $SII and $SDH index keys agree with the entries
// they point at, and both indexes list exactly the entries of $SDS, in key order within each node.
#include "boot_harness.h"

#include "ntfs_secure.h"
#include "support/rawvol.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

using namespace boot_test;

namespace {

constexpr uint64_t secure_mft_no = 9;
constexpr uint32_t sds_block = 256 * 1024; // each block of $SDS is followed by its mirror
constexpr uint32_t sds_header = 20;        // hash, security id, offset, length
constexpr uint32_t at_data = 0x80, at_index_root = 0x90, at_index_allocation = 0xA0,
		at_bitmap = 0xB0;
constexpr uint16_t entry_end = 2; // the last entry of a node: no key

struct SdsHeader {
	uint32_t hash = 0, security_id = 0;
	uint64_t offset = 0;
	uint32_t length = 0;
	bool operator==(const SdsHeader &) const = default;
};

SdsHeader header_at(const std::vector<uint8_t> &b, size_t off)
{
	return {kt::get_le32(b, off), kt::get_le32(b, off + 4), kt::get_le64(b, off + 8),
		kt::get_le32(b, off + 16)};
}

std::string describe(const SdsHeader &h)
{
	return "id " + std::to_string(h.security_id) + " at " + std::to_string(h.offset) +
			", length " + std::to_string(h.length);
}

// One entry of a view index: its key bytes and its data (an $SDS header for both indexes).
struct ViewEntry {
	std::vector<uint8_t> key;
	std::vector<uint8_t> data;
};

// The entries of one index node: the header at hdr in b, the node's bytes ending at end.
void node_entries(const std::vector<uint8_t> &b, size_t hdr, size_t end,
		std::vector<std::vector<ViewEntry>> &nodes)
{
	const size_t first = hdr + kt::get_le32(b, hdr);
	const size_t stop = std::min(end, hdr + kt::get_le32(b, hdr + 4));
	std::vector<ViewEntry> node;
	for (size_t at = first; at + 16 <= stop;) {
		const uint16_t data_offset = kt::get_le16(b, at), data_length = kt::get_le16(b, at + 2);
		const uint16_t length = kt::get_le16(b, at + 8), key_length = kt::get_le16(b, at + 10);
		const uint16_t flags = kt::get_le16(b, at + 12);
		if (length < 16 || at + length > stop) {
			ADD_FAILURE() << "index entry at " << at << " of length " << length
				      << " runs past its node";
			break;
		}
		if (flags & entry_end)
			break;
		if (16 + key_length > length || data_offset + data_length > length) {
			ADD_FAILURE() << "index entry at " << at << " has its key or data outside it";
			break;
		}
		node.push_back({std::vector<uint8_t>(b.begin() + at + 16, b.begin() + at + 16 + key_length),
			std::vector<uint8_t>(b.begin() + at + data_offset,
					b.begin() + at + data_offset + data_length)});
		at += length;
	}
	nodes.push_back(node);
}

// Every node of the view index named name of $Secure: the root, then each index block in use.
std::vector<std::vector<ViewEntry>> index_nodes(const kt::RawVolume &v, const std::u16string &name)
{
	std::vector<std::vector<ViewEntry>> nodes;
	const std::vector<uint8_t> root = v.attr_value(secure_mft_no, at_index_root, name);
	const uint32_t block_size = kt::get_le32(root, 8);
	node_entries(root, 16, root.size(), nodes);
	if (!(root[16 + 12] & 1)) // no index blocks
		return nodes;
	const std::vector<uint8_t> alloc = v.attr_value(secure_mft_no, at_index_allocation, name);
	const std::vector<uint8_t> bitmap = v.attr_value(secure_mft_no, at_bitmap, name);
	for (size_t n = 0; (n + 1) * block_size <= alloc.size(); n++) {
		if (n / 8 >= bitmap.size() || !(bitmap[n / 8] & (1u << (n % 8))))
			continue;
		std::vector<uint8_t> block(alloc.begin() + n * block_size,
				alloc.begin() + (n + 1) * block_size);
		EXPECT_EQ(kt::get_le32(block, 0), 0x58444E49u) << "index block " << n << " is no INDX";
		if (!kt::RawVolume::unfix(block)) {
			ADD_FAILURE() << "index block " << n << " is torn";
			continue;
		}
		node_entries(block, 24, block.size(), nodes);
	}
	return nodes;
}

// A volume on which ntfs-3g (with permissions) gave 300 files distinct owners and modes, so
// that $SDS holds that many descriptors and both indexes grow into index blocks. The mount is
// always undone, also when a step fails.
std::string many_descriptors()
{
	const std::string img = kt::make_volume("32M", {});
	if (img.empty())
		return "";
	const std::string mnt = kt::temp_dir() + "/secure-mnt";
	const std::string script =
		". " + kt::shq(std::string(KELVRA_SHARED_TOOLS) + "/ntfs3g_mount.sh") + " && " +
		"n3g_mount " + kt::shq(img) + " " + kt::shq(mnt) + " permissions && " +
		"trap 'n3g_umount " + kt::shq(mnt) + " || umount -l " + kt::shq(mnt) + "' EXIT && " +
		"for i in $(seq 0 299); do f=" + kt::shq(mnt) + "/f$i; : > $f && " +
		"chown $((1000 + i % 50)):$((2000 + i / 50)) $f && chmod $(printf %o $((i % 512))) $f " +
		"|| exit 1; done";
	EXPECT_EQ(0, kt::run("bash -c " + kt::shq(script))) << script;
	return img;
}

struct Image {
	const char *label;
	std::function<std::string()> path;
};

void PrintTo(const Image &c, std::ostream *os) { *os << c.label; }

class SecureOf : public ::testing::TestWithParam<Image> {};

TEST_P(SecureOf, EntriesHashAndIndexesAgree)
{
	const std::string path = GetParam().path();
	ASSERT_FALSE(path.empty());
	kt::RawVolume v(path);

	// $SDS: the entries of each primary block, one after the other at 16-byte steps.
	const std::vector<uint8_t> sds = v.attr_value(secure_mft_no, at_data, u"$SDS");
	std::map<uint32_t, SdsHeader> by_id;
	std::map<uint64_t, SdsHeader> by_offset;
	for (uint64_t pos = 0; pos + sds_header <= sds.size();) {
		const uint64_t in_block = pos % (2 * sds_block);
		if (in_block >= sds_block) { // a mirror block: its primary has been read
			pos += 2 * sds_block - in_block;
			continue;
		}
		// After the last entry of a block comes slack (zeroes from mkntfs, anything from
		// Windows): a header that does not give its own offset ends the block's entries. The
		// indexes below must then list exactly the entries found.
		const SdsHeader h = pos + sds_header <= pos - in_block + sds_block ? header_at(sds, pos)
										    : SdsHeader{};
		if (h.length == 0 || h.offset != pos) {
			pos += 2 * sds_block - in_block;
			continue;
		}
		SCOPED_TRACE(describe(h));
		ASSERT_GE(h.length, sds_header + sizeof(SECURITY_DESCRIPTOR_RELATIVE));
		ASSERT_LE(pos + h.length, pos - in_block + sds_block) << "an entry crossing its block";
		ASSERT_LE(pos + h.length, sds.size());
		std::vector<uint8_t> sd(sds.begin() + pos + sds_header, sds.begin() + pos + h.length);
		EXPECT_EQ(h.hash, ntfs_security_hash((const SECURITY_DESCRIPTOR_RELATIVE *)sd.data(),
				h.length - sds_header));
		if (pos + sds_block + h.length <= sds.size()) {
			EXPECT_TRUE(std::equal(sds.begin() + pos, sds.begin() + pos + h.length,
					sds.begin() + pos + sds_block)) << "the mirror differs";
		}
		EXPECT_TRUE(by_id.emplace(h.security_id, h).second) << "a security id used twice";
		by_offset.emplace(pos, h);
		pos += (h.length + 15) / 16 * 16;
	}
	ASSERT_FALSE(by_id.empty());

	// $SII: key = security id; data = the $SDS header of that entry.
	std::set<uint32_t> sii_ids;
	for (const auto &node : index_nodes(v, u"$SII")) {
		uint32_t prev = 0;
		for (size_t i = 0; i < node.size(); i++) {
			const ViewEntry &e = node[i];
			ASSERT_EQ(e.key.size(), 4u);
			ASSERT_GE(e.data.size(), sds_header);
			const uint32_t id = kt::get_le32(e.key, 0);
			const SdsHeader h = header_at(e.data, 0);
			SCOPED_TRACE("$SII " + describe(h));
			EXPECT_EQ(id, h.security_id);
			auto it = by_offset.find(h.offset);
			ASSERT_NE(it, by_offset.end()) << "no $SDS entry where $SII points";
			EXPECT_EQ(h, it->second);
			EXPECT_TRUE(i == 0 || id > prev) << "$SII keys out of order";
			prev = id;
			EXPECT_TRUE(sii_ids.insert(id).second) << "a security id listed twice";
		}
	}
	// $SDH: key = hash, security id; data = the $SDS header of that entry.
	std::set<uint32_t> sdh_ids;
	for (const auto &node : index_nodes(v, u"$SDH")) {
		std::tuple<uint32_t, uint32_t> prev{0, 0};
		for (size_t i = 0; i < node.size(); i++) {
			const ViewEntry &e = node[i];
			ASSERT_EQ(e.key.size(), 8u);
			ASSERT_GE(e.data.size(), sds_header);
			const uint32_t hash = kt::get_le32(e.key, 0), id = kt::get_le32(e.key, 4);
			const SdsHeader h = header_at(e.data, 0);
			SCOPED_TRACE("$SDH " + describe(h));
			EXPECT_EQ(hash, h.hash);
			EXPECT_EQ(id, h.security_id);
			auto it = by_offset.find(h.offset);
			ASSERT_NE(it, by_offset.end()) << "no $SDS entry where $SDH points";
			EXPECT_EQ(h, it->second);
			const std::tuple<uint32_t, uint32_t> key{hash, id};
			EXPECT_TRUE(i == 0 || key > prev) << "$SDH keys out of order";
			prev = key;
			EXPECT_TRUE(sdh_ids.insert(id).second) << "a security id listed twice";
		}
	}
	std::set<uint32_t> sds_ids;
	for (const auto &kv : by_id)
		sds_ids.insert(kv.first);
	EXPECT_EQ(sii_ids, sds_ids);
	EXPECT_EQ(sdh_ids, sds_ids);
}

INSTANTIATE_TEST_SUITE_P(Volumes, SecureOf,
		::testing::Values(Image{"populated", [] { return kt::fixture("populated.img"); }},
				Image{"empty_c4096", [] { return kt::fixture("empty-c4096.img"); }},
				Image{"empty_c512", [] { return kt::fixture("empty-c512.img"); }},
				Image{"empty_c65536_s4096",
					[] { return kt::make_volume("64M", {"-c", "65536", "-s", "4096"}); }},
				Image{"ntfs3g_many_descriptors", many_descriptors},
				Image{"windows_lastaccess", [] {
					return windows_volume("ntfs-lastaccess.raw.gz", 128, 518144);
				}}),
		[](const ::testing::TestParamInfo<Image> &i) { return std::string(i.param.label); });

} // namespace

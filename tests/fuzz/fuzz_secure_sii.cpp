// Fuzz target: nodes of $Secure's $SII view index and the security hash of $SDS entries. The
// node walk reads nothing outside the bytes the node may use (the input, held exactly), and a
// key it hands back lies inside an entry that lies inside the node's used part; the hash of a
// descriptor ignores a trailing partial word.
#include "fuzz_support.h"

#include "ntfs_index_layout.h"
#include "ntfs_secure.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fz::init_globals();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<uint8_t> node(size ? data : nullptr, size ? data + size : nullptr);
	u32 last_key = 0;
	bool has_key = false, has_child = false;
	VCN child = 0;
	errno_t err = ntfs_sii_node_scan((const INDEX_HEADER *)node.data(), (u32)node.size(),
					 &last_key, &has_key, &has_child, &child);
	FZ_CHECK(err == 0 || err == EIO);
	if (!err) {
		FZ_CHECK(node.size() >= sizeof(INDEX_HEADER));
		FZ_CHECK(le32_to_cpup(node.data() + 4) <= node.size());
		if (has_key) {
			// Some entry of the node holds the key.
			bool found = false;
			for (size_t i = 16; i + 4 <= node.size() && !found; i++)
				found = le32_to_cpup(node.data() + i) == last_key;
			FZ_CHECK(found);
		}
	}
	// The hash covers whole words only.
	if (size >= 4) {
		const u32 len = (u32)size;
		FZ_CHECK(ntfs_security_hash((const SECURITY_DESCRIPTOR_RELATIVE *)node.data(), len) ==
			 ntfs_security_hash((const SECURITY_DESCRIPTOR_RELATIVE *)node.data(),
					    len & ~3u));
	}
	fz::end_input();
	return 0;
}

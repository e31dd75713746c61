// The byte extents of a file's unnamed $DATA in an image, as The Sleuth Kit's istat lists its
// clusters (adjacent clusters joined), for benchmarks that read the same bytes without the
// extension.
#pragma once

#include "support/fixtures.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Extents (byte offset, length) of record rec's data; *size (when given) is the size istat
// reports for it.
inline std::vector<std::pair<uint64_t, uint64_t>> istat_extents(const std::string &image,
		uint64_t rec, uint64_t cluster_size, uint64_t *size = nullptr)
{
	std::string out;
	kt::run("istat -f ntfs " + kt::shq(image) + " " + std::to_string(rec), &out);
	std::istringstream in(out);
	std::vector<std::pair<uint64_t, uint64_t>> ext;
	bool data = false;
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("Type: ", 0) == 0) {
			data = line.find("$DATA") != std::string::npos;
			size_t s = line.find("size: ");
			if (data && size && s != std::string::npos)
				*size = std::stoull(line.substr(s + 6));
			continue;
		}
		if (!data)
			continue;
		std::istringstream nums(line);
		for (uint64_t c; nums >> c;) {
			if (!ext.empty() && ext.back().first + ext.back().second == c * cluster_size)
				ext.back().second += cluster_size;
			else
				ext.push_back({c * cluster_size, cluster_size});
		}
	}
	return ext;
}

} // namespace bench

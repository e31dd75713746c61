// Real NTFS volumes for tests, made at test time by the independent writer (mkntfs, ntfs-3g)
// through the shared volume tools, and cached by content under the build tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kt {

// The folder holding the standard fixture set of make_fixtures.sh (empty-c*.img, populated.img,
// v12.img, bad-*.img). Built once per tool version; concurrent test processes wait for the one
// that builds it. Fails the calling test (and returns "") when it cannot be built.
std::string fixture_dir();

// Path of one image of the standard set, e.g. fixture("populated.img").
std::string fixture(const std::string &name);

// A fresh private copy of an image of the standard set (sparse), in a temporary folder that
// lives as long as the process. Use it for tests that write.
std::string fixture_copy(const std::string &name);

// A new empty volume made by mkimg.sh with the given size ("16M") and mkntfs options.
std::string make_volume(const std::string &size, const std::vector<std::string> &mkntfs_opts);

// Runs the shell commands body on the image mounted by ntfs-3g, the mount point in $mnt, with a
// deadline of two minutes; the mount never outlives the commands, even when they fail. Fails
// the calling test when the mount or a command fails.
void with_ntfs3g(const std::string &image, const std::string &body);

// A temporary folder for this process, removed at exit.
std::string temp_dir();

// Runs a shell command; returns its exit status and, when out is not null, its standard output.
int run(const std::string &cmd, std::string *out = nullptr);

// Reads len bytes at off from a file; throws std::runtime_error on a short read.
std::vector<uint8_t> read_file_range(const std::string &path, uint64_t off, size_t len);

// Shell-quotes one argument.
std::string shq(const std::string &s);

} // namespace kt

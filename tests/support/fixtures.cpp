// Fixture volumes: the shared tools run once per content of the tools, under a file lock.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kt {

// Wraps s in single quotes, where the shell expands nothing. An inner quote closes the string,
// adds an escaped quote and reopens it, so it's becomes 'it'\''s'. An empty s gives '', still one
// argument.
std::string shq(const std::string &s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'') r += "'\\''";
    else r += c;
  }
  return r + "'";
}

// Captures standard output only, so callers that want the error text add 2>&1. Output is appended
// to what out already holds. The result is -1 when the pipe cannot be opened or a signal ends the
// shell.
int run(const std::string &cmd, std::string *out) {
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  size_t n;
  // Reads to the end even when out is null, so the command neither blocks on a full pipe nor
  // writes to a closed one.
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
    if (out) out->append(buf.data(), n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<uint8_t> read_file_range(const std::string &path, uint64_t off, size_t len) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::vector<uint8_t> v(len);
  ssize_t got = ::pread(fd, v.data(), len, (off_t)off);
  ::close(fd);
  if (got != (ssize_t)len) throw std::runtime_error("short read of " + path);
  return v;
}

static std::string tools_key() {
  // The cache key is the content of the tools that make the set.
  std::string all;
  for (const char *f : {"make_fixtures.sh", "mkimg.sh", "populate.py", "ntfsimg.py"}) {
    std::ifstream in(std::string(KELVRA_SHARED_TOOLS) + "/" + f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  uint64_t h = 1469598103934665603ull; // FNV-1a
  // The unsigned char keeps bytes from 0x80 up from being sign-extended into the high bits of h.
  for (unsigned char c : all) h = (h ^ c) * 1099511628211ull;
  char key[32];
  snprintf(key, sizeof key, "%016llx", (unsigned long long)h);
  return key;
}

// The mutex orders the threads of this process, the file lock orders processes. cached is set only
// on success, so after a failed build the next call tries again.
std::string fixture_dir() {
  static std::mutex mu;
  static std::string cached;
  std::lock_guard<std::mutex> g(mu);
  if (!cached.empty()) return cached;
  std::string root = KELVRA_FIXTURE_CACHE;
  fs::create_directories(root);
  std::string dir = root + "/" + tools_key();
  if (!fs::exists(dir + "/.done")) {
    // The lock file lies beside dir, because dir itself is removed and replaced during a build.
    int lk = ::open((dir + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lk < 0 || flock(lk, LOCK_EX) != 0) {
      ADD_FAILURE() << "cannot lock the fixture cache " << dir;
      return "";
    }
    // Checked again under the lock: another process may have finished the set while this one
    // waited.
    if (!fs::exists(dir + "/.done")) {
      std::string tmp = dir + ".tmp";
      fs::remove_all(tmp);
      std::string log;
      int rc = run("bash " + shq(std::string(KELVRA_SHARED_TOOLS) + "/make_fixtures.sh") + " " +
                       shq(tmp) + " 2>&1",
                   &log);
      if (rc != 0) {
        ::close(lk);
        ADD_FAILURE() << "make_fixtures.sh failed (" << rc << "):\n" << log;
        return "";
      }
      // A folder without .done is an unfinished leftover, and rename cannot replace a non-empty
      // one. .done is written last, so its presence means the set was moved into place.
      fs::remove_all(dir);
      fs::rename(tmp, dir);
      std::ofstream(dir + "/.done") << log;
    }
    ::close(lk);
  }
  cached = dir;
  return cached;
}

std::string fixture(const std::string &name) {
  std::string d = fixture_dir();
  return d.empty() ? "" : d + "/" + name;
}

std::string temp_dir() {
  static std::mutex mu;
  static std::string dir;
  std::lock_guard<std::mutex> g(mu);
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "kelvra-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    // Constructed after dir and so destroyed before it, which keeps dir readable here; the
    // error_code form reports a failed removal without throwing.
    static struct Cleanup {
      ~Cleanup() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
      }
    } cleanup;
  }
  return dir;
}

// Copies and new volumes share the counter, so two copies of one image get different names, such
// as 0-populated.img and 1-populated.img.
static std::string unique_name(const std::string &base) {
  static std::atomic<unsigned> n{0};
  return temp_dir() + "/" + std::to_string(n++) + "-" + base;
}

std::string fixture_copy(const std::string &name) {
  std::string src = fixture(name);
  if (src.empty()) return "";
  std::string dst = unique_name(name);
  if (run("cp --sparse=always " + shq(src) + " " + shq(dst)) != 0) {
    ADD_FAILURE() << "cannot copy " << src;
    return "";
  }
  return dst;
}

std::string make_volume(const std::string &size, const std::vector<std::string> &opts) {
  std::string img = unique_name("vol.img");
  std::string cmd = "bash " + shq(std::string(KELVRA_SHARED_TOOLS) + "/mkimg.sh") + " " +
                    shq(img) + " " + shq(size);
  for (auto &o : opts) cmd += " " + shq(o);
  std::string log;
  if (run(cmd + " 2>&1", &log) != 0) {
    ADD_FAILURE() << "mkimg.sh failed:\n" << log;
    return "";
  }
  return img;
}

// body goes into the script unquoted so that it can use $mnt. It must not end in a semicolon or a
// shell comment, since the unmount follows on the same line. The finished script is quoted once
// more as the single argument of bash -c.
void with_ntfs3g(const std::string &image, const std::string &body) {
  static std::atomic<int> seq{0};
  const std::string mnt = temp_dir() + "/ntfs3g" + std::to_string(seq++);
  const std::string script =
      "set -e; source " + shq(std::string(KELVRA_SHARED_TOOLS) + "/ntfs3g_mount.sh") +
      "; mnt=" + shq(mnt) + "; trap 'mountpoint -q \"$mnt\" && umount \"$mnt\"; true' EXIT; " +
      "n3g_mount " + shq(image) + " \"$mnt\"; " + body + "; n3g_umount \"$mnt\"";
  std::string log;
  if (run("timeout 120 bash -c " + shq(script) + " 2>&1", &log) != 0)
    ADD_FAILURE() << "ntfs-3g commands failed:\n" << body << "\n" << log;
}

} // namespace kt

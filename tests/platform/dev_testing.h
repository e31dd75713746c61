// Helpers of the block device and buffer cache tests: scratch images with a recognisable
// pattern, attached as devices for the life of a test, and a fixture that puts the device and
// buffer cache controls back to their defaults around each test.
#pragma once

#include "kpi/kernel.h"
#include "sk/dev.h"
#include "sk/testctl.h"
#include "support/fixtures.h"

#include "support/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kt_dev {

// The byte at offset off of a pattern image: different in every sector and within it.
inline uint8_t pattern_byte(uint64_t off) {
  return static_cast<uint8_t>((off >> 9) * 31 + (off & 511) * 7 + 1);
}

// A scratch image of size bytes holding the pattern, attached as a device under a fresh name;
// detached (and the file left to the temporary folder) at the end.
struct scratch {
  std::string path, name;
  dev_t dev = NODEV;

  explicit scratch(uint64_t size, uint32_t sector = 512, uint32_t flags = sk::dev_nosync) {
    static std::atomic<int> seq{0};
    int n = seq++;
    path = kt::temp_dir() + "/scratch" + std::to_string(n) + ".img";
    name = "/dev/disk" + std::to_string(40 + n) + "s1";
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = pattern_byte(i);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(size));
    errno_t e = sk::dev_attach(name.c_str(), path.c_str(), sector, flags, &dev);
    EXPECT_EQ(e, 0) << "attach " << path;
  }
  ~scratch() {
    if (dev != NODEV) sk::dev_detach(dev);
  }
  scratch(const scratch &) = delete;
  scratch &operator=(const scratch &) = delete;

  std::vector<uint8_t> bytes(uint64_t off, size_t len) const {
    return kt::read_file_range(path, off, len);
  }
};

inline std::vector<uint8_t> pattern(uint64_t off, size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = pattern_byte(off + i);
  return v;
}

// Every test starts and ends with panics throwing, the log empty, no buffer shortage and no
// device faults.
class DevTest : public ::testing::Test {
protected:
  void SetUp() override {
    sk::reset_controls();
    sk::set_panic_mode(sk::panic_mode::throw_exception);
    sk::devbuf_reset_controls();
  }
  void TearDown() override {
    sk::devbuf_reset_controls();
    sk::reset_controls();
  }
};

// Yields until pred() holds; a wait past the deadline fails the test (see support/deadline.h).
template <class P>
void wait_for(P pred, const char *file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
  kt::wait_until(pred, file, line);
}

} // namespace kt_dev

// A small raw reader of NTFS images for tests, written independently of the extension's
// structures: it reads fields at their byte offsets, so a test can compare the extension's
// packed structures with what this reader (and the external tools) find. It reads the boot
// sector geometry, MFT records through $MFT's own runs with the fixups removed, the attributes
// of a record, and attribute values (resident, or by their runs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kt {

// Little-endian reads at byte offsets of a buffer (bounds-checked; throw std::out_of_range).
uint16_t get_le16(const std::vector<uint8_t> &b, size_t off);
uint32_t get_le32(const std::vector<uint8_t> &b, size_t off);
uint64_t get_le64(const std::vector<uint8_t> &b, size_t off);

struct RawRun {
  int64_t vcn;
  int64_t lcn; // -1 for a hole
  int64_t length;
};

// One attribute record of an MFT record, as found at its byte offset.
struct RawAttr {
  uint32_t type = 0;
  uint32_t offset = 0; // of the record within the MFT record
  uint32_t length = 0;
  bool non_resident = false;
  std::u16string name;
  uint16_t flags = 0;
  // Resident form.
  uint32_t value_offset = 0; // within the MFT record (attribute offset added)
  uint32_t value_length = 0;
  // Non-resident form.
  int64_t lowest_vcn = 0, highest_vcn = 0;
  int64_t allocated_size = 0, data_size = 0, initialized_size = 0;
  std::vector<RawRun> runs;
};

class RawVolume {
 public:
  // Opens an image; throws std::runtime_error when the boot sector or $MFT is unusable.
  explicit RawVolume(const std::string &path);

  const std::string &path() const { return path_; }
  uint32_t sector_size = 0, cluster_size = 0, mft_record_size = 0, index_block_size = 0;
  int64_t total_sectors = 0, mft_lcn = 0, mftmirr_lcn = 0;
  uint64_t serial = 0;

  // Bytes of the image at a byte offset.
  std::vector<uint8_t> read(uint64_t off, size_t len) const;
  std::vector<uint8_t> boot_sector() const { return read(0, 512); }
  // Record n of $MFT as stored (fixups in place), and with the fixups removed (throws when a
  // 512-byte block's stamp does not match).
  std::vector<uint8_t> mft_record_raw(uint64_t n) const;
  std::vector<uint8_t> mft_record(uint64_t n) const;
  uint64_t mft_record_count() const;

  // Attribute records of a record in the clear, in their on-disk order (AT_END excluded).
  static std::vector<RawAttr> attributes(const std::vector<uint8_t> &rec);
  // The first attribute of the type and name ("" = unnamed) in record n; throws if none.
  RawAttr find_attr(uint64_t n, uint32_t type, const std::u16string &name = u"") const;
  // The value of an attribute of record n: resident bytes, or data_size bytes read by its
  // runs (holes read as zeroes). Attributes spread over several records by an attribute list
  // are not followed.
  std::vector<uint8_t> attr_value(uint64_t n, uint32_t type, const std::u16string &name = u"") const;
  // Reads the bytes [off, off + len) of a non-resident attribute's data through runs.
  std::vector<uint8_t> read_runs(const std::vector<RawRun> &runs, uint64_t off, size_t len) const;

  // Removes the fixups of one protected record in place; false when a stamp does not match.
  static bool unfix(std::vector<uint8_t> &rec);
  // Decodes a mapping pairs array starting at off in buf.
  static std::vector<RawRun> decode_runs(const std::vector<uint8_t> &buf, size_t off, size_t end,
                                         int64_t lowest_vcn);

 private:
  std::string path_;
  std::vector<RawRun> mft_runs_;
  int64_t mft_data_size_ = 0;
};

} // namespace kt
